// bpf_printer.cpp - filter expression trees back into expression text.
//
// One pass over the tree into the caller's buffer, one blank between tokens;
// a writer that glues a token to the one before clears needSpace. A cut text
// is found once at the end from pos, which counts every byte asked for.
#include "bpf_printer.h"

#include <cstdarg>
#include <cstdio>

namespace {

// A recursive walk turns a filter expression tree into text: BPFNodeToString handles operators and
// groups and passes leaves to BPFPrimitiveToString, which picks a writer by primitive type. They
// share one BPFTextBuffer, whose needSpace flag decides whether the next token gets a blank in
// front. Writers ignore the result of an append, because a full buffer takes nothing more and
// BPFTreeToString tests for it at the end. A 0 from a writer therefore means a tree it cannot
// print, not a lack of room.
constexpr int32_t kNodeTypeUndefined = -1;
// A level of -1, read as unsigned, stands for the bare keyword without a number.
constexpr uint32_t kAnyLevel = 4294967295u;

// A pos at or beyond size marks the text as cut, and stays so because appends then return at once.
// needSpace starts at 0, so the first token has no blank before it.
struct BPFTextBuffer {
    char* out;
    uint32_t size;
    uint64_t pos;
    uint32_t needSpace;
    char* err;
    uint32_t errSize;
};

int BPFTextVAppend(BPFTextBuffer* buffer, const char* format, va_list args) __attribute__((format(printf, 2, 0)));

int BPFTextVAppend(BPFTextBuffer* buffer, const char* format, va_list args) {
    if (buffer->pos >= buffer->size) return 0;
    uint64_t room = buffer->size - buffer->pos;
    if (buffer->needSpace) {
        buffer->out[buffer->pos++] = ' ';
        --room;
        if (room == 0) {
            buffer->out[buffer->size - 1] = '\0';
            return 0;
        }
    }
    buffer->needSpace = 1;
    int length = std::vsnprintf(buffer->out + buffer->pos, room, format, args);
    if (length < 0) {
        buffer->out[buffer->size - 1] = '\0';
        buffer->pos = buffer->size;
        return 0;
    }
    // vsnprintf returns the full length even when it cut the text. With size 8 and "tcp" written,
    // "port" starts at 4 and brings pos to 8, which leaves no room for the NUL and counts as cut.
    buffer->pos += static_cast<uint32_t>(length);
    if (buffer->pos < buffer->size) return 1;
    buffer->out[buffer->size - 1] = '\0';
    return 0;
}

int BPFTextAppend(BPFTextBuffer* buffer, const char* format, ...) __attribute__((format(printf, 2, 3)));

int BPFTextAppend(BPFTextBuffer* buffer, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int result = BPFTextVAppend(buffer, format, args);
    va_end(args);
    return result;
}

uint32_t BPFNodeDirectionBits(uint32_t flags) { return flags & BPF_DIR_MASK; }

int Fail(BPFTextBuffer* buffer, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Returns 0 so that a writer can report and leave in one statement. Callers only pass the 0 on, so
// the message of the failing node is kept.
int Fail(BPFTextBuffer* buffer, const char* format, ...) {
    va_list args;
    va_start(args, format);
    if (buffer->err && buffer->errSize > 0) BPFSnprintfV(buffer->err, static_cast<int>(buffer->errSize), format, args);
    va_end(args);
    return 0;
}

int BPFValueToString(const BPFNode* node, BPFTextBuffer* buffer) {
    const BPFValue& value = node->value;
    switch (node->valueType) {
        case BPF_VAL_NULL:
            return 1;
        case BPF_VAL_NUMBER:
            BPFTextAppend(buffer, "%u", value.number);
            return 1;
        case BPF_VAL_NUMBER_RANGE:
            BPFTextAppend(buffer, "%u-%u", value.range.low, value.range.high);
            return 1;
        case BPF_VAL_IPADDR:
        case BPF_VAL_IPNET:
        case BPF_VAL_HWADDR:
        case BPF_VAL_IP6ADDR:
        case BPF_VAL_IP6NET:
        case BPF_VAL_STRING:
            // The precision stops the read after BPF_TEXT_SIZE - 1 bytes even when the text has no
            // NUL by then.
            BPFTextAppend(buffer, "%.*s", BPF_TEXT_SIZE - 1, value.text);
            return 1;
        case BPF_VAL_IPADDR_RANGE:
        case BPF_VAL_IP6ADDR_RANGE:
            BPFTextAppend(buffer, "%.*s-%.*s", BPF_TEXT_SIZE - 1, value.texts[0], BPF_TEXT_SIZE - 1, value.texts[1]);
            return 1;
        case BPF_VAL_PROTO_NAME: {
            // The bounded copy gives IsProtoName a terminated string. A name that is also a
            // keyword needs a backslash in filter syntax, as in "ip proto \tcp".
            char name[BPF_TEXT_SIZE];
            std::snprintf(name, sizeof name, "%.*s", BPF_TEXT_SIZE - 1, value.text);
            BPFTextAppend(buffer, IsProtoName(name) ? "\\%s" : "%s", name);
            return 1;
        }
        case BPF_VAL_PAIR: {
            const BPFPair& pair = value.pair;
            if (pair.addrType == BPF_VAL_IPADDR_RANGE || pair.addrType == BPF_VAL_IP6ADDR_RANGE)
                BPFTextAppend(buffer, "%.*s-%.*s", BPF_TEXT_SIZE - 1, pair.addrs[0], BPF_TEXT_SIZE - 1, pair.addrs[1]);
            else
                BPFTextAppend(buffer, "%.*s", BPF_TEXT_SIZE - 1, pair.addrs[0]);
            if (pair.portType == 2)
                BPFTextAppend(buffer, "%u-%u", pair.ports[0], pair.ports[1]);
            else
                BPFTextAppend(buffer, "%u", pair.ports[0]);
            return 1;
        }
        case BPF_VAL_FILTER_VAR:
            BPFTextAppend(buffer, "${%.*s}", BPF_TEXT_SIZE - 1, value.text);
            return 1;
        default:
            return Fail(buffer, "unrecognized primitive value: %u", static_cast<uint32_t>(node->valueType));
    }
}

int BPFErrorPrimitiveToString(const BPFNode* node, BPFTextBuffer* buffer) {
    uint32_t bits = node->value.number & BPF_ERROR_ALL;
    if (bits == BPF_ERROR_ALL) {
        BPFTextAppend(buffer, "error");
        return 1;
    }
    int written = 0;
    for (uint32_t bit : {BPF_ERROR_TOOBIG, BPF_ERROR_TOOSMALL, BPF_ERROR_CRC}) {
        if (!(bits & bit)) continue;
        if (written++) BPFTextAppend(buffer, "or");
        BPFTextAppend(buffer, "error %s", BPFGetErrorType(bit));
    }
    return 1;
}

int BPFVlanMplsToString(const BPFNode* node, BPFTextBuffer* buffer) {
    const char* word;
    if (node->primType == BPF_PRIM_VLAN)
        word = "vlan";
    else if (node->primType == BPF_PRIM_MPLS)
        word = "mpls";
    else
        return Fail(buffer, "unrecognized primitive type for mpls/vlan: %u", static_cast<uint32_t>(node->primType));
    const BPFLevels& levels = node->value.levels;
    // Clamped so that the loop stays within BPF_MAX_LEVELS whatever count says. Levels 100 and
    // any, the second negated, come out as "vlan 100 and !vlan".
    int32_t count = levels.count < 0 ? 0 : (levels.count > BPF_MAX_LEVELS ? BPF_MAX_LEVELS : levels.count);
    for (int32_t i = 0; i < count; ++i) {
        if (i > 0) BPFTextAppend(buffer, "and");
        if (levels.negated[i]) {
            BPFTextAppend(buffer, "!");
            buffer->needSpace = 0;
        }
        BPFTextAppend(buffer, "%s", word);
        uint32_t level = static_cast<uint32_t>(levels.level[i]);
        if (level != kAnyLevel) BPFTextAppend(buffer, "%u", level);
    }
    return 1;
}

// Writes protocol, bracket, optional mask and comparison. Offset 13 of tcp with length 1, mask 2
// and value 0 gives "tcp[13] & 0x2 != 0x0" when relOp reads "!=". Clearing needSpace glues the
// bracket to the protocol; it has to be cleared before each glued piece, because an append sets it
// again.
int BPFAccessorToString(const BPFNode* node, BPFTextBuffer* buffer) {
    if (!BPFHaveSingleProtocol(node->flags))
        return Fail(buffer, "invalid protocol for data accessor: dFlags: 0x%X", node->flags);
    const BPFAccessor& acc = node->value.acc;
    BPFTextAppend(buffer, "%s", BPFGetProtocol(node->flags));
    switch (acc.accType) {
        case BPF_ACC_OFFSET:
            buffer->needSpace = 0;
            BPFTextAppend(buffer, "[%u", acc.offset);
            buffer->needSpace = 0;
            // Lengths 0 and 1 both leave the length out, since a single byte is the default in
            // filter syntax; 2 at offset 12 gives "[12:2]".
            if (acc.length >= 2)
                BPFTextAppend(buffer, ":%u]", acc.length);
            else
                BPFTextAppend(buffer, "]");
            break;
        case BPF_ACC_CONST:
            buffer->needSpace = 0;
            BPFTextAppend(buffer, "[%.*s]", BPF_TEXT_SIZE - 1, acc.accConst);
            break;
        case BPF_ACC_ARRAY: {
            buffer->needSpace = 0;
            BPFTextAppend(buffer, "[%u", acc.offset);
            buffer->needSpace = 0;
            BPFTextAppend(buffer, "]");
            BPFTextAppend(buffer, "%s %.*s", BPFGetRelOpString(acc.relOp), BPF_TEXT_SIZE - 1, acc.arrayText);
            // The array text is the whole right side, so mask and rValue are not printed.
            return 1;
        }
        default:
            break;
    }
    if (acc.mask != 0) BPFTextAppend(buffer, "& 0x%X", acc.mask);
    BPFTextAppend(buffer, "%s 0x%X", BPFGetRelOpString(acc.relOp), acc.rValue);
    return 1;
}

int BPFLenToString(const BPFNode* node, BPFTextBuffer* buffer) {
    BPFTextAppend(buffer, "len");
    BPFTextAppend(buffer, "%s %u", BPFGetRelOpString(node->value.len.relOp), node->value.len.len);
    return 1;
}

int BPFPrimitiveToString(const BPFNode* node, BPFTextBuffer* buffer) {
    int32_t type = node->primType;
    switch (type) {
        case BPF_PRIM_PROTO:
            if (BPFHaveSingleProtocol(node->flags)) BPFTextAppend(buffer, "%s", BPFGetProtocol(node->flags));
            return 1;
        case BPF_PRIM_ERROR:
            return BPFErrorPrimitiveToString(node, buffer);
        case BPF_PRIM_ACCESSOR:
            return BPFAccessorToString(node, buffer);
        case BPF_PRIM_FILTERVAR:
            return BPFValueToString(node, buffer);
        case BPF_PRIM_VLAN:
        case BPF_PRIM_MPLS:
            return BPFVlanMplsToString(node, buffer);
        case BPF_PRIM_LEN:
            return BPFLenToString(node, buffer);
        default:
            break;
    }
    // The range test relies on the order of the BPF_PRIM constants: a value inserted between HOST
    // and GREATER is accepted as a keyword here.
    bool keyworded = (type >= BPF_PRIM_HOST && type <= BPF_PRIM_GREATER) || type == BPF_PRIM_BROADCAST ||
                     type == BPF_PRIM_MULTICAST || type == BPF_PRIM_PROTOCOL;
    if (!keyworded) return Fail(buffer, "unrecognized primitive type: %u", static_cast<uint32_t>(type));
    // Protocol and direction are optional and come in this order before the keyword, as in "tcp
    // dst port 80".
    if (BPFHaveSingleProtocol(node->flags)) BPFTextAppend(buffer, "%s", BPFGetProtocol(node->flags));
    if (BPFNodeDirectionBits(node->flags)) BPFTextAppend(buffer, "%s", BPFGetDirection(node->flags));
    BPFTextAppend(buffer, "%s", BPFGetPrimitiveType(type));
    return BPFValueToString(node, buffer);
}

// Parentheses come only from group nodes; none are added for precedence. An AND whose left child
// is a bare OR prints as "a or b and c", so the tree has to carry the group itself. A null child
// fails the whole conversion.
int BPFNodeToString(const BPFNode* node, BPFTextBuffer* buffer) {
    if (!node) return Fail(buffer, "invalid tree structure, null node");
    switch (node->nodeType) {
        case BPF_NODE_NOT:
            BPFTextAppend(buffer, "!");
            buffer->needSpace = 0;
            return BPFNodeToString(node->child, buffer);
        case BPF_NODE_AND:
        case BPF_NODE_OR:
            if (!BPFNodeToString(node->left, buffer)) return 0;
            BPFTextAppend(buffer, node->nodeType == BPF_NODE_AND ? "and" : "or");
            return BPFNodeToString(node->right, buffer);
        case BPF_NODE_GROUP:
            BPFTextAppend(buffer, "(");
            buffer->needSpace = 0;
            if (!BPFNodeToString(node->child, buffer)) return 0;
            // The child left needSpace set; clearing it keeps the closing parenthesis tight.
            buffer->needSpace = 0;
            BPFTextAppend(buffer, ")");
            return 1;
        case BPF_NODE_PRIMITIVE:
            return BPFPrimitiveToString(node, buffer);
        case kNodeTypeUndefined:
            return Fail(buffer, "node type undefined: %d", node->nodeType);
        default:
            return 1;
    }
}

}  // namespace

uint32_t BPFTreeToString(const BPFNode* tree, uint32_t outSize, char* out, uint32_t errSize, char* err) {
    // These cases return without a message in err.
    if (!tree || !out || outSize == 0) return 0;
    out[0] = '\0';
    BPFTextBuffer buffer{out, outSize, 0, 0, err, errSize};
    if (!BPFNodeToString(tree, &buffer)) return 0;
    // outSize has to cover the text and its NUL: eight characters need 9. On this failure out
    // still holds the part that fitted, terminated.
    if (buffer.pos >= buffer.size) return Fail(&buffer, "output buffer size exceeded: size = %u", outSize);
    return 1;
}
