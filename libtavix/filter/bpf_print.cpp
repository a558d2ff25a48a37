// bpf_print.cpp - names of the filter tree's codes, the bounded formatter and
// the tree dump.
//
// The getters return the texts the language uses for each code; the REST
// service prints trees back into expression text with them. DumpBPFTree
// writes every field of a tree in one line, for tests and diagnostics.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "filter/bpf_int.h"
#include "tavix.h"

namespace {

struct ProtoName {
    uint32_t bit;
    const char* word;
};

// BPFGetProtocol walks this table from the top and returns the first equal entry, so each word
// must stay beside its own bit. The order carries no other meaning.
constexpr ProtoName kProtoNames[] = {
    {BPF_PROTO_ETHER, "ether"},     {BPF_PROTO_IP, "ip"},           {BPF_PROTO_IP6, "ip6"},
    {BPF_PROTO_ARP, "arp"},         {BPF_PROTO_TCP, "tcp"},         {BPF_PROTO_UDP, "udp"},
    {BPF_PROTO_SCTP, "sctp"},       {BPF_PROTO_ICMP, "icmp"},       {BPF_PROTO_RARP, "rarp"},
    {BPF_PROTO_TCPDATA, "tcpdata"}, {BPF_PROTO_UDPDATA, "udpdata"}, {BPF_PROTO_SCTPDATA, "sctpdata"},
};

// Indexed directly by the primitive type code, so the position of a name is its meaning. The empty
// strings at 0 and 11 hold their places; removing one would shift every later name down by one
// code.
constexpr const char* kPrimitiveNames[] = {
    "",     "host",  "hostrange", "hostport", "net",  "netport",   "port",      "portrange", "less", "greater",
    "error", "",     "filtervar", "vlan",     "mpls", "broadcast", "multicast", "proto",     "len",
};

// Indexed by the value type code, 0 to 15. A new name belongs at the index equal to its code, not
// simply at the end.
constexpr const char* kValueNames[] = {
    "NULL",   "NUMBER",     "NUMBER_RANGE", "IPADDR",     "IPADDR_RANGE", "IPNET", "HWADDR",    "IP6ADDR",
    "P6ADDR_RANGE", "IP6NET", "PROTO_NAME", "ACC",        "STRING",       "MPLS_VLAN", "PAIR", "FILTER_VAR",
};

constexpr const char* kRelOps[] = {"=", "!=", "<", ">", "<=", ">="};

}  // namespace

extern "C" {

// The whole masked value must equal one table entry. Flags that combine two of the listed
// protocols, such as ip with tcp, therefore match nothing and give "", as do flags with no
// protocol bit. Bits outside BPF_PROTO_MASK do not affect the result.
TAVIX_API const char* BPFGetProtocol(uint32_t flags) {
    uint32_t bits = flags & BPF_PROTO_MASK;
    for (const auto& p : kProtoNames)
        if (bits == p.bit) return p.word;
    return "";
}

// Relies on BPFGetProtocol returning an empty string, never null, for no match or several
// protocols.
TAVIX_API int BPFHaveSingleProtocol(uint32_t flags) { return BPFGetProtocol(flags)[0] != '\0' ? 1 : 0; }

TAVIX_API const char* BPFGetDirection(uint32_t flags) {
    switch (flags & BPF_DIR_MASK) {
        case BPF_DIR_SRC: return "src";
        case BPF_DIR_DST: return "dst";
        case BPF_DIR_SRC_AND_DST: return "src and dst";
        case BPF_DIR_SRC_OR_DST: return "src or dst";
        default: return "";
    }
}

// Valid codes are 0 to 18. A code outside that range gives the same "" as the two unnamed slots,
// so callers can test the first character without a null check.
TAVIX_API const char* BPFGetPrimitiveType(int32_t type) {
    if (type < 0 || type >= static_cast<int32_t>(std::size(kPrimitiveNames))) return "";
    return kPrimitiveNames[type];
}

// Expects one error bit at a time: the argument is compared unmasked, so two bits set together
// give "".
TAVIX_API const char* BPFGetErrorType(uint32_t bit) {
    switch (bit) {
        case BPF_ERROR_TOOBIG: return "toobig";
        case BPF_ERROR_TOOSMALL: return "toosmall";
        case BPF_ERROR_CRC: return "crc";
        default: return "";
    }
}

// Codes outside 0 to 5 read as "=", the same text as code 0, so the result alone cannot reveal a
// bad code.
TAVIX_API const char* BPFGetRelOpString(int32_t op) {
    if (op < 0 || op >= static_cast<int32_t>(std::size(kRelOps))) return "=";
    return kRelOps[op];
}

TAVIX_API const char* BPFGetValueType(int32_t type) {
    if (type < 0 || type >= static_cast<int32_t>(std::size(kValueNames))) return "<undefined>";
    return kValueNames[type];
}

// Returns the length the full text needs, not the length stored. With size 8 and a ten-character
// result, buf holds seven characters and a NUL, and 10 is returned. A result of at least size thus
// means the text was cut.
TAVIX_API int BPFSnprintfV(char* buf, int size, const char* format, va_list args) {
    if (buf == nullptr || size < 1) return 0;
    int n = vsnprintf(buf, static_cast<size_t>(size), format, args);
    // A formatting failure is reported as size, so the caller's check for truncation catches it
    // too, and buf still ends in a NUL.
    if (n < 0) {
        buf[size - 1] = '\0';
        return size;
    }
    return n;
}

TAVIX_API int BPFSnprintf(char* buf, int size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = BPFSnprintfV(buf, size, format, args);
    va_end(args);
    return n;
}

}  // extern "C"

namespace tavix {

namespace {

void Append(std::string& out, const char* format, ...) TAVIX_PRINTF(2, 3);
// One call adds at most 319 characters; anything longer is cut. Text fields from the tree go
// through AppendText instead, which has no such buffer.
void Append(std::string& out, const char* format, ...) {
    char piece[320];
    va_list args;
    va_start(args, format);
    BPFSnprintfV(piece, sizeof piece, format, args);
    va_end(args);
    out += piece;
}

// A text field printed in quotes, bounded by its field size even when a tree
// from outside left it unterminated.
void AppendText(std::string& out, const char* text) {
    out += '"';
    out.append(text, strnlen(text, BPF_TEXT_SIZE));
    out += '"';
}

// valueType decides which member of value is read. Each case that prints writes its own leading
// space, because the caller has just written the type name; a null value adds nothing.
void DumpValue(std::string& out, const BPFNode* node) {
    const BPFValue& v = node->value;
    switch (node->valueType) {
        case BPF_VAL_NULL:
            break;
        case BPF_VAL_NUMBER:
            Append(out, " %u", v.number);
            break;
        case BPF_VAL_NUMBER_RANGE:
            Append(out, " %u-%u", v.range.low, v.range.high);
            break;
        case BPF_VAL_IPADDR_RANGE:
        case BPF_VAL_IP6ADDR_RANGE:
            out += ' ';
            AppendText(out, v.texts[0]);
            out += '-';
            AppendText(out, v.texts[1]);
            break;
        case BPF_VAL_ACC:
            Append(out, " {acc %d %s off %u len %u", v.acc.accType, BPFGetRelOpString(v.acc.relOp), v.acc.offset,
                   v.acc.length);
            // An array accessor shows its array text in place of the mask, value and constant
            // name.
            if (v.acc.accType == BPF_ACC_ARRAY) {
                out += " array ";
                AppendText(out, v.acc.arrayText);
            } else {
                Append(out, " mask 0x%X val 0x%X const ", v.acc.mask, v.acc.rValue);
                AppendText(out, v.acc.accConst);
            }
            out += '}';
            break;
        case BPF_VAL_MPLS_VLAN: {
            const BPFLevels& l = v.levels;
            out += " [";
            // The count comes from the tree, so it is clamped before it bounds the array reads.
            int count = l.count < 0 ? 0 : (l.count > BPF_MAX_LEVELS ? BPF_MAX_LEVELS : l.count);
            for (int i = 0; i < count; ++i) {
                if (i > 0) out += ',';
                if (l.negated[i]) out += '!';
                // Level -1 stands for any level. Levels 5 and -1, the second negated, print as
                // [5,!*].
                if (l.level[i] == -1) out += '*';
                else Append(out, "%d", l.level[i]);
            }
            // A clamped count is still shown as stored: a count of -1 prints as [ count -1].
            if (l.count != count) Append(out, " count %d", l.count);
            out += ']';
            break;
        }
        case BPF_VAL_PAIR: {
            const BPFPair& p = v.pair;
            Append(out, " {%s ", BPFGetValueType(p.addrType));
            AppendText(out, p.addrs[0]);
            // The second address is printed only for the range types; for other types it is left
            // out.
            if (p.addrType == BPF_VAL_IPADDR_RANGE || p.addrType == BPF_VAL_IP6ADDR_RANGE) {
                out += '-';
                AppendText(out, p.addrs[1]);
            }
            // Port type 2 is a range and uses both ports, as in "port 80-90". Other types print
            // the first port and the raw type, as in "port 80 type 1". Both formats also close the
            // brace opened above.
            if (p.portType == 2) Append(out, " port %u-%u}", p.ports[0], p.ports[1]);
            else Append(out, " port %u type %d}", p.ports[0], p.portType);
            break;
        }
        case BPF_VAL_LEN:
            Append(out, " %s %u", BPFGetRelOpString(v.len.relOp), v.len.len);
            break;
        default:
            // Types that hold plain text share one output form. What remains prints {?} without
            // reading the value.
            if (IsTextValueType(node->valueType)) {
                out += ' ';
                AppendText(out, v.text);
            } else {
                out += " {?}";
            }
            break;
    }
}

}  // namespace

// Appends to out and recurses into the children, so one string collects the whole tree in reading
// order. A missing child prints as "null", which lets incomplete trees be dumped: an AND with no
// left side over a NOT with no child gives "AND(null, NOT(null))". Recursion goes as deep as the
// tree is nested.
void DumpBPFTree(std::string& out, const BPFNode* node) {
    if (node == nullptr) {
        out += "null";
        return;
    }
    switch (node->nodeType) {
        case BPF_NODE_NOT:
        case BPF_NODE_GROUP:
            out += node->nodeType == BPF_NODE_NOT ? "NOT(" : "GROUP(";
            DumpBPFTree(out, node->child);
            out += ')';
            return;
        case BPF_NODE_AND:
        case BPF_NODE_OR:
            out += node->nodeType == BPF_NODE_AND ? "AND(" : "OR(";
            DumpBPFTree(out, node->left);
            out += ", ";
            DumpBPFTree(out, node->right);
            out += ')';
            return;
        case BPF_NODE_PRIMITIVE: {
            // These two types get labels of their own before the name table is consulted.
            const char* kind = node->primType == BPF_PRIM_PROTO      ? "proto-only"
                               : node->primType == BPF_PRIM_ACCESSOR ? "accessor"
                                                                     : BPFGetPrimitiveType(node->primType);
            // A type without a name is printed by number, so a damaged or unknown code stays
            // visible in the dump.
            if (kind[0] == '\0') Append(out, "prim%d", node->primType);
            else out += kind;
            Append(out, " 0x%X %s", node->flags, BPFGetValueType(node->valueType));
            DumpValue(out, node);
            return;
        }
        default:
            // For an unknown node type only the code is printed, and no child pointer is followed.
            Append(out, "node%d", node->nodeType);
            return;
    }
}

std::string DumpBPFTree(const BPFNode* node) {
    std::string out;
    DumpBPFTree(out, node);
    return out;
}

}  // namespace tavix
