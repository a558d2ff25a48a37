// bpf_tools.cpp - the filter editor's expression tools: "bpfParser" (text to
// a JSON tree and a test compile), "bpfSerializer" (a JSON tree back to
// text, checked and test-compiled) and "bpfConstants" (the data-accessor
// constants).
//
// The JSON form of a tree is written by WriteBPFNodeJSON and read back by
// ParseBPFTreeJSONHandler member for member; the builder keeps its frames in
// one fixed context and allocates a node only when its object ends.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bpf_printer.h"
#include "filter_compile.h"
#include "json.h"
#include "json_views.h"
#include "request_support.h"
#include "rest_handlers.h"

namespace {

using rest::Refuse;

// Counts the terminating NUL, so the longest expression the parser handler accepts is 1023 bytes.
// The serializer handler prints into a buffer of the same size.
constexpr uint32_t kExpressionSize = 1024;
constexpr uint32_t kErrorTextSize = 128;
constexpr uint32_t kTreeBodyMax = 64 * 1024;
constexpr int kFilterArraySize = HWF_DEFAULT_ARRAY_SIZE;
// Capacity assumed when the board reports none: 8 units of 20 words. The two defaults are replaced
// together or not at all.
constexpr int kDefaultUnits = 8;
constexpr int kDefaultWordsPerUnit = 20;
// Deepest nesting the builder accepts, counted in nodes from the root: the root takes frame 0, so
// a path of 32 nodes fits and a 33rd refuses the body.
constexpr int kTreeFrames = 32;
// Longest text that still leaves room for the NUL in a BPF_TEXT_SIZE slot. It is an int because it
// is passed as the precision of "%.*s".
constexpr int kTextMax = BPF_TEXT_SIZE - 1;
constexpr uint32_t kCompileStatusNoTree = 4;  // the tree could not be copied
constexpr uint32_t kCompileStatusVariable = 5;

// TreeBuildFrame state bits.
constexpr uint32_t kInLeft = 0x1;
constexpr uint32_t kInRight = 0x2;
// These two tell whether events belong to the node's "value" rather than to the node itself. The
// handler tests them before it looks at node members.
constexpr uint32_t kInValueObject = 0x10;
constexpr uint32_t kInValueArray = 0x20;
// The number and text bits record which slots of a two-element list are filled. They stay set
// until the frame is reset, so a third number or text in the same node is refused.
constexpr uint32_t kNumber1 = 0x1000;
constexpr uint32_t kNumber2 = 0x2000;
constexpr uint32_t kText1 = 0x4000;
constexpr uint32_t kText2 = 0x8000;
// Which list inside the value object is open. The end of an array clears all three, which is
// enough because lists inside the value object do not nest.
constexpr uint32_t kInAddrs = 0x10000;
constexpr uint32_t kInPorts = 0x20000;
constexpr uint32_t kInLevels = 0x40000;

// Filled only by a successful compile. WriteCompileTest and TestCompileFilterText start it at
// zero, and WriteCompileResult prints it only for status 0.
struct CompileTestResult {
    uint32_t length;
    uint32_t commands;
};

// One node object still being read. It gathers the members in whatever order they come, and left
// and right own finished subtrees until BuildNodeFromFrame moves them into a node. For a node with
// one child, the child waits in left.
struct TreeBuildFrame {
    uint32_t state;
    int32_t nodeType;
    int32_t primType;
    int32_t valueType;
    uint32_t flags;
    BPFValue value;
    uint32_t levelIndex;
    BPFNode* left;
    BPFNode* right;
};

// Parser state shared by all handler calls of one document. top is the index of the innermost open
// node object, 0 being the root. error is sticky: once set, later events are ignored, so the
// caller has to test it after the parse.
struct BPFTreeBuildContext {
    int32_t error;
    int32_t top;
    TreeBuildFrame frames[kTreeFrames];
};

// Value of the first "rule" parameter as a decimal number, its name matched without regard to
// case; 0 when there is no query, no such parameter or no value. A later duplicate is not looked
// at.
uint32_t GetRuleQueryParam(const HttpRequest* request) {
    QueryIterator iterator;
    if (!InitQueryIterator(request, &iterator)) return 0;
    CountedString name;
    while (NextQueryName(&iterator, &name)) {
        CountedString value{nullptr, 0};
        // The value is fetched before the name is tested, so the iterator takes name and value in
        // step for skipped parameters too.
        int hasValue = NextQueryValue(&iterator, &value);
        if (!CountedStringEqualsNoCase(&name, "rule")) continue;
        if (!hasValue || !value.text) return 0;
        // At most the first 15 characters take part in the number; the text is counted, so the
        // length has to be handed on.
        size_t length = value.length > 15 ? 15 : value.length;
        return static_cast<uint32_t>(ParseCountedUInt(value.text, length, 10));
    }
    return 0;
}

// A value text as a terminated copy; tree texts need not carry their NUL.
void CopyValueText(char (&destination)[BPF_TEXT_SIZE], const char* source) {
    // The precision stops the read after kTextMax bytes even if the source has no NUL, and
    // snprintf terminates the copy.
    std::snprintf(destination, sizeof destination, "%.*s", kTextMax, source);
}

// Compiles the tree as a trial and keeps only the figures. Returns 0 with result filled, or a
// nonzero status with result untouched. The work is done on a copy because resolving variables
// takes the tree by address and may change it, while the caller still prints or frees its own. The
// array and the copy are both released before returning.
int32_t CompileFilterTreeTest(const BPFNode* tree, CompileTestResult* result, uint32_t maxVarDepth,
                              TavixHandle* handle, uint32_t errSize, char* err) {
    TapHardwareCapabilities caps{};
    int units = kDefaultUnits;
    int words = kDefaultWordsPerUnit;
    // A board that states no filter units has not told its capacity yet.
    if (GetHardwareCapabilities(handle, &caps) && caps.filterUnitsPerPort && caps.filterWordsPerUnit) {
        // Both figures come from the board or both stay at the defaults; a board that reports
        // units but zero words per unit is tested with 8 and 20.
        units = caps.filterUnitsPerPort;
        words = caps.filterWordsPerUnit;
    }
    BPFNode* copy = CopyBPFTree(tree);
    if (!copy) {
        BPFSnprintf(err, static_cast<int>(errSize), "%s", "Unable to allocate tree");
        return kCompileStatusNoTree;
    }
    // Has to run before the compile, so that the compiler gets the tree with its variables
    // resolved. The copy is passed by address, so its root may be replaced, and what is freed
    // afterwards is whatever copy then points to.
    if (!ResolveFilterVarNodes(&copy, maxVarDepth, errSize, err)) {
        FreeBPFTree(copy);
        return kCompileStatusVariable;
    }
    int status = 0;
    HwFilterArray* array = BPFCompileFilterTree(copy, kFilterArraySize, 1, units, words, 0, 1,
                                                static_cast<int>(errSize), err, &status);
    if (array && status == 0) {
        // The figures have to be read here, before the array is freed below.
        result->length = array->usedBytes;
        result->commands = array->cwUsed;
    } else if (status == 0) {
        status = BPF_COMPILE_INTERNAL;  // no array is never a success
    }
    BPFFreeFilter(array);
    FreeBPFTree(copy);
    return status;
}

// Writes one result object: length and commands on success, status and message on failure, with
// "success" in both. Each member is followed by JSONWriteComma, the last one included, and a new
// member has to follow the same pattern.
void WriteCompileResult(OutputStream* stream, const CompileTestResult* result, int32_t status, const char* message) {
    JSONBeginObject(stream);
    JSONWriteKey(stream, "success");
    JSONWriteBool(stream, status == 0);
    JSONWriteComma(stream);
    if (status == 0) {
        JSONWriteKey(stream, "length");
        JSONWriteFormat(stream, "%u", result->length);
        JSONWriteComma(stream);
        JSONWriteKey(stream, "commands");
        JSONWriteFormat(stream, "%u", result->commands);
        JSONWriteComma(stream);
    } else {
        JSONWriteKey(stream, g_szStatus);
        JSONWriteFormat(stream, "%d", status);
        JSONWriteComma(stream);
        JSONWriteKey(stream, g_szMessage);
        JSONWriteString(stream, message);
        JSONWriteComma(stream);
    }
    JSONEndObject(stream);
}

// Tests the tree and writes the outcome as the value of a key the caller has already written. A
// nonzero ruleFlag allows a variable depth of 2, otherwise it is 1. err starts empty, so a failure
// that leaves no text gives an empty message.
void WriteCompileTest(OutputStream* stream, const BPFNode* tree, uint32_t ruleFlag, TavixHandle* handle) {
    CompileTestResult result{};
    char err[kErrorTextSize] = "";
    int32_t status = CompileFilterTreeTest(tree, &result, ruleFlag ? 2 : 1, handle, sizeof err, err);
    WriteCompileResult(stream, &result, status, err);
}

void WriteMemberText(OutputStream* stream, const char* key, const char* text) {
    char copy[BPF_TEXT_SIZE];
    CopyValueText(copy, text);
    JSONWriteKey(stream, key);
    JSONWriteString(stream, copy);
    JSONWriteComma(stream);
}

void WriteTextElement(OutputStream* stream, const char* text) {
    char copy[BPF_TEXT_SIZE];
    CopyValueText(copy, text);
    JSONWriteString(stream, copy);
    JSONWriteComma(stream);
}

// Writes accType, relOp and rValue for each accessor, then the members that belong to its kind.
// Word members are read back through the name table in TakeValueMember, so a name changed here has
// to change there too.
void WriteBPFAccessorJSON(OutputStream* stream, const BPFAccessor& acc) {
    JSONBeginObject(stream);
    WriteIntMember(stream, "accType", acc.accType);
    WriteIntMember(stream, "relOp", acc.relOp);
    WriteUIntMember(stream, "rValue", acc.rValue);
    switch (acc.accType) {
        case BPF_ACC_OFFSET:
            WriteUIntMember(stream, "offset", acc.offset);
            WriteUIntMember(stream, "length", acc.length);
            // Written as a signed number, so a mask of 0xFFFFFFFF appears as -1.
            WriteIntMember(stream, "mask", static_cast<int32_t>(acc.mask));
            break;
        case BPF_ACC_CONST:
            WriteMemberText(stream, "accConst", acc.accConst);
            WriteIntMember(stream, "mask", static_cast<int32_t>(acc.mask));
            break;
        case BPF_ACC_ARRAY:
            WriteUIntMember(stream, "offset", acc.offset);
            // This is the second "rValue" of the object, now as a string. The reader tells the two
            // apart by JSON type: the number goes to its word, the string to arrayText. Coming
            // later, the string overwrites whatever the number left in the bytes they share.
            WriteMemberText(stream, "rValue", acc.arrayText);
            WriteIntMember(stream, "mask", 0);
            break;
        default:
            break;
    }
    JSONEndObject(stream);
}

// Writes the stored count as it is but clamps the loop to 0..BPF_MAX_LEVELS, so a count out of
// range cannot make it read past the arrays. With a count of 2, two objects follow, each holding
// "level" and "not".
void WriteBPFLevelsJSON(OutputStream* stream, const BPFLevels& levels) {
    int32_t count = levels.count < 0 ? 0 : (levels.count > BPF_MAX_LEVELS ? BPF_MAX_LEVELS : levels.count);
    JSONBeginObject(stream);
    WriteIntMember(stream, "count", levels.count);
    JSONWriteKey(stream, "levels");
    JSONBeginArray(stream);
    for (int32_t i = 0; i < count; ++i) {
        JSONBeginObject(stream);
        WriteUIntMember(stream, "level", static_cast<uint32_t>(levels.level[i]));
        JSONWriteKey(stream, "not");
        JSONWriteBool(stream, levels.negated[i] != 0);
        JSONWriteComma(stream);
        JSONEndObject(stream);
        JSONWriteComma(stream);
    }
    JSONEndArray(stream);
    JSONWriteComma(stream);
    JSONEndObject(stream);
}

// The first port and the first address are written whatever the types say; the second ones appear
// only for port type 2 and for the two address range types. The reader relies on this order, since
// it fills the slots by position.
void WriteBPFPairJSON(OutputStream* stream, const BPFPair& pair) {
    JSONBeginObject(stream);
    WriteIntMember(stream, "addrType", pair.addrType);
    WriteIntMember(stream, "portType", pair.portType);
    JSONWriteKey(stream, "ports");
    JSONBeginArray(stream);
    JSONWriteFormat(stream, "%u", pair.ports[0]);
    JSONWriteComma(stream);
    if (pair.portType == 2) {
        JSONWriteFormat(stream, "%u", pair.ports[1]);
        JSONWriteComma(stream);
    }
    JSONEndArray(stream);
    JSONWriteComma(stream);
    JSONWriteKey(stream, "addrs");
    JSONBeginArray(stream);
    WriteTextElement(stream, pair.addrs[0]);
    if (pair.addrType == BPF_VAL_IPADDR_RANGE || pair.addrType == BPF_VAL_IP6ADDR_RANGE)
        WriteTextElement(stream, pair.addrs[1]);
    JSONEndArray(stream);
    JSONWriteComma(stream);
    JSONEndObject(stream);
}

void WriteBPFLenJSON(OutputStream* stream, const BPFLenValue& len) {
    JSONBeginObject(stream);
    WriteIntMember(stream, "relOp", len.relOp);
    WriteUIntMember(stream, "len", len.len);
    JSONEndObject(stream);
}

// The shape of the output follows valueType: a bare number, a string, a two-element array, an
// object, or null for other types. The reader gets no further hint, so it depends on the
// "valueType" member written before it.
void WriteBPFValueJSON(OutputStream* stream, const BPFNode* node) {
    const BPFValue& value = node->value;
    switch (node->valueType) {
        case BPF_VAL_NUMBER:
            JSONWriteFormat(stream, "%u", value.number);
            break;
        case BPF_VAL_NUMBER_RANGE:
            JSONBeginArray(stream);
            JSONWriteFormat(stream, "%u", value.range.low);
            JSONWriteComma(stream);
            JSONWriteFormat(stream, "%u", value.range.high);
            JSONWriteComma(stream);
            JSONEndArray(stream);
            break;
        case BPF_VAL_IPADDR:
        case BPF_VAL_IPNET:
        case BPF_VAL_HWADDR:
        case BPF_VAL_IP6ADDR:
        case BPF_VAL_IP6NET:
        case BPF_VAL_PROTO_NAME:
        case BPF_VAL_STRING:
        case BPF_VAL_FILTER_VAR: {
            char copy[BPF_TEXT_SIZE];
            CopyValueText(copy, value.text);
            JSONWriteString(stream, copy);
            break;
        }
        case BPF_VAL_IPADDR_RANGE:
        case BPF_VAL_IP6ADDR_RANGE:
            JSONBeginArray(stream);
            WriteTextElement(stream, value.texts[0]);
            WriteTextElement(stream, value.texts[1]);
            JSONEndArray(stream);
            break;
        case BPF_VAL_ACC:
            WriteBPFAccessorJSON(stream, value.acc);
            break;
        case BPF_VAL_MPLS_VLAN:
            WriteBPFLevelsJSON(stream, value.levels);
            break;
        case BPF_VAL_PAIR:
            WriteBPFPairJSON(stream, value.pair);
            break;
        case BPF_VAL_LEN:
            WriteBPFLenJSON(stream, value.len);
            break;
        default:
            JSONWriteNull(stream);
            break;
    }
}

// Walks the tree recursively, each child nested as an object in its parent. A missing child
// becomes null, which the reader accepts as a member but which leaves the slot empty, so building
// the parent then fails.
void WriteBPFNodeJSON(OutputStream* stream, const BPFNode* node) {
    if (!node) {
        JSONWriteNull(stream);
        return;
    }
    JSONBeginObject(stream);
    WriteIntMember(stream, "nodeType", node->nodeType);
    switch (node->nodeType) {
        case BPF_NODE_NOT:
        case BPF_NODE_GROUP:
            JSONWriteKey(stream, "child");
            WriteBPFNodeJSON(stream, node->child);
            JSONWriteComma(stream);
            break;
        case BPF_NODE_AND:
        case BPF_NODE_OR:
            JSONWriteKey(stream, "left");
            WriteBPFNodeJSON(stream, node->left);
            JSONWriteComma(stream);
            JSONWriteKey(stream, "right");
            WriteBPFNodeJSON(stream, node->right);
            JSONWriteComma(stream);
            break;
        case BPF_NODE_PRIMITIVE:
            WriteIntMember(stream, "primType", node->primType);
            // Has to precede "value". The reader uses valueType to decide which kind of value
            // object it is filling, and a bare number or string there does not set the type
            // itself.
            WriteIntMember(stream, "valueType", node->valueType);
            WriteUIntMember(stream, "flags", node->flags);
            JSONWriteKey(stream, "value");
            WriteBPFValueJSON(stream, node);
            JSONWriteComma(stream);
            break;
        default:
            break;
    }
    JSONEndObject(stream);
}

// ---- Building a tree from its JSON form ----

void SetWord(BPFValue& value, uint32_t index, uint32_t word) {
    // Writes the word by its position in the value, whichever member of the value is in use. There
    // is no bounds check, so callers have to keep index inside BPFValue. Index 3, for example,
    // covers bytes 12 to 15.
    std::memcpy(reinterpret_cast<unsigned char*>(&value) + 4 * index, &word, sizeof word);
}

// Clears the whole slot before copying, so that nothing of an earlier number or longer text stays
// behind the new one. offset counts bytes, unlike the word index of SetWord, and the full
// BPF_TEXT_SIZE bytes from there have to lie inside the value.
void SetText(BPFValue& value, uint32_t offset, const char* text) {
    char* destination = reinterpret_cast<char*>(&value) + offset;
    std::memset(destination, 0, BPF_TEXT_SIZE);
    std::snprintf(destination, BPF_TEXT_SIZE, "%.*s", kTextMax, text);
}

uint32_t GetWord(const BPFValue& value, uint32_t index) {
    uint32_t word;
    std::memcpy(&word, reinterpret_cast<const unsigned char*>(&value) + 4 * index, sizeof word);
    return word;
}

// Drops the frame's pointers without freeing them, so left and right must already be empty or
// handed over. The -1 marks a node whose "nodeType" has not been given.
void ResetTreeBuildFrame(TreeBuildFrame* frame) {
    std::memset(frame, 0, sizeof *frame);
    frame->nodeType = -1;
}

// The value is copied whole, whatever its kind, so the frame has to hold it in the same layout as
// the node. For BPF_VAL_NULL the node's value stays as AllocBPFNode left it.
void CopyTreeBuildPrimitive(const TreeBuildFrame* frame, BPFNode* node) {
    node->primType = frame->primType;
    node->valueType = frame->valueType;
    node->flags = frame->flags;
    if (frame->valueType != BPF_VAL_NULL) std::memcpy(&node->value, &frame->value, sizeof node->value);
}

// The node of a finished frame, or NULL for a node without its children or
// of an unknown type. The subtrees handed to the node leave the frame.
BPFNode* BuildNodeFromFrame(TreeBuildFrame* frame) {
    BPFNode* node = nullptr;
    switch (frame->nodeType) {
        case BPF_NODE_NOT:
        case BPF_NODE_GROUP:
            // A child given as "right" is refused here, because nodes of these types keep their
            // single child in left. On each failing return the frame still owns its subtrees, and
            // FreeTreeBuildStack releases them.
            if (!frame->left || frame->right) return nullptr;
            node = AllocBPFNode(frame->nodeType);
            if (!node) return nullptr;
            node->child = frame->left;
            frame->left = nullptr;
            return node;
        case BPF_NODE_AND:
        case BPF_NODE_OR:
            if (!frame->left || !frame->right) return nullptr;
            node = AllocBPFNode(frame->nodeType);
            if (!node) return nullptr;
            node->left = frame->left;
            node->right = frame->right;
            frame->left = frame->right = nullptr;
            return node;
        case BPF_NODE_PRIMITIVE:
            if (frame->left || frame->right) return nullptr;  // a leaf has no children
            node = AllocBPFNode(BPF_NODE_PRIMITIVE);
            if (node) CopyTreeBuildPrimitive(frame, node);
            return node;
        default:
            return nullptr;
    }
}

// Releases the subtrees that no node has taken over, from the root frame up to top. Frames above
// top need no visit, since theirs were moved out when their node was built. It also serves after a
// success, when the root's children have left frame 0.
void FreeTreeBuildStack(BPFTreeBuildContext* context) {
    for (int32_t i = 0; i <= context->top && i < kTreeFrames; ++i) {
        FreeBPFTree(context->frames[i].left);
        FreeBPFTree(context->frames[i].right);
        context->frames[i].left = context->frames[i].right = nullptr;
    }
}

// key may be null, as for events that carry no name; it then matches nothing.
bool Is(const char* key, const char* name) { return key && std::strcmp(key, name) == 0; }

// Reads 32 bits through the pointer, so it may be used only for event types whose value is an
// integer or a boolean.
uint32_t IntValue(const void* value) { return *static_cast<const uint32_t*>(value); }

// A number or text element of a two-slot array: numbers to words first and
// second, texts to the two text offsets; a third of either kind fails.
bool TakeArrayElement(TreeBuildFrame* frame, uint32_t type, const void* value, uint32_t word1, uint32_t word2,
                      uint32_t text1, uint32_t text2) {
    // Numbers and texts are counted apart. For the ports [80, 443], 80 goes to word1 and sets
    // kNumber1, 443 goes to word2 and sets kNumber2, and another number is refused.
    if (type == JSON_INT) {
        if (!(frame->state & kNumber1)) {
            frame->state |= kNumber1;
            SetWord(frame->value, word1, IntValue(value));
        } else if (!(frame->state & kNumber2)) {
            frame->state |= kNumber2;
            SetWord(frame->value, word2, IntValue(value));
        } else {
            return false;
        }
        return true;
    }
    if (type == JSON_STRING) {
        if (!(frame->state & kText1)) {
            frame->state |= kText1;
            SetText(frame->value, text1, static_cast<const char*>(value));
        } else if (!(frame->state & kText2)) {
            frame->state |= kText2;
            SetText(frame->value, text2, static_cast<const char*>(value));
        } else {
            return false;
        }
        return true;
    }
    // Anything else inside an element list would lose track of the nesting.
    return type != JSON_OBJECT && type != JSON_ARRAY;
}

// The first telling member of a value object settles its kind, and members of other kinds are no
// longer matched from then on. BPF_VAL_NULL means undecided.
bool GroupAllowed(const TreeBuildFrame* frame, int32_t type) {
    return frame->valueType == BPF_VAL_NULL || frame->valueType == type;
}

// A member inside the "value" object; false refuses the body.
bool TakeValueMember(TreeBuildFrame* frame, uint32_t type, const char* key, const void* value) {
    // Inside "levels" the names belong to the level being read, so this test has to come before
    // the others. Level i is kept in word 1 + i and its negation in word 9 + i, after the count in
    // word 0; the third level (index 2) uses words 3 and 11.
    if (frame->state & kInLevels) {
        if (Is(key, "level") && type == JSON_INT) {
            if (frame->levelIndex >= BPF_MAX_LEVELS) return false;
            SetWord(frame->value, 1 + frame->levelIndex, IntValue(value));
            return true;
        }
        if (Is(key, "not") && type == JSON_BOOL) {
            if (frame->levelIndex >= BPF_MAX_LEVELS) return false;
            SetWord(frame->value, 9 + frame->levelIndex, IntValue(value) ? 1 : 0);
            return true;
        }
        return type != JSON_OBJECT && type != JSON_ARRAY;
    }
    if (frame->state & (kInAddrs | kInPorts)) return false;  // members inside an element list
    if (GroupAllowed(frame, BPF_VAL_PAIR)) {
        if (type == JSON_INT && (Is(key, "addrType") || Is(key, "portType"))) {
            // Pair layout in words: address type in 0, port type in 1, the two ports in 2 and 3.
            // The address texts follow at offsetof(BPFPair, addrs).
            SetWord(frame->value, Is(key, "addrType") ? 0 : 1, IntValue(value));
            frame->valueType = BPF_VAL_PAIR;
            return true;
        }
        if (type == JSON_ARRAY && (Is(key, "addrs") || Is(key, "ports"))) {
            frame->state |= Is(key, "addrs") ? kInAddrs : kInPorts;
            frame->valueType = BPF_VAL_PAIR;
            return true;
        }
    }
    if (GroupAllowed(frame, BPF_VAL_ACC)) {
        // The position in this table is the word index in BPFAccessor, so the order has to match
        // the structure: "mask" at index 4 goes to word 4.
        static const char* const kWords[] = {"accType", "relOp", "offset", "length", "mask", "rValue"};
        if (type == JSON_INT) {
            for (uint32_t i = 0; i < 6; ++i) {
                if (!Is(key, kWords[i])) continue;
                // The array form's text lies over the mask: a mask given with
                // it (the writer's 0) must not clear the text's first bytes.
                if (i == 4 && frame->valueType == BPF_VAL_ACC && GetWord(frame->value, 0) == BPF_ACC_ARRAY)
                    return true;
                SetWord(frame->value, i, IntValue(value));
                // "relOp" (index 1) also occurs in length values, so alone it does not settle the
                // kind. Any other name of the table does.
                if (i != 1) frame->valueType = BPF_VAL_ACC;
                return true;
            }
        } else if (type == JSON_STRING && Is(key, "accConst")) {
            SetText(frame->value, offsetof(BPFAccessor, accConst), static_cast<const char*>(value));
            frame->valueType = BPF_VAL_ACC;
            return true;
        } else if (type == JSON_STRING && Is(key, "rValue")) {
            // A string "rValue" implies the array form, so the type word is set here too. The test
            // above that shields the text from a following mask reads this word.
            SetWord(frame->value, 0, BPF_ACC_ARRAY);
            SetText(frame->value, offsetof(BPFAccessor, arrayText), static_cast<const char*>(value));
            frame->valueType = BPF_VAL_ACC;
            return true;
        }
    }
    if (GroupAllowed(frame, BPF_VAL_MPLS_VLAN)) {
        if (type == JSON_INT && Is(key, "count")) {
            // The comparison is unsigned, so a negative count, seen as a huge number, is refused
            // as well.
            if (IntValue(value) > BPF_MAX_LEVELS) return false;
            SetWord(frame->value, 0, IntValue(value));
            frame->valueType = BPF_VAL_MPLS_VLAN;
            return true;
        }
        if (type == JSON_ARRAY && Is(key, "levels")) {
            frame->state |= kInLevels;
            frame->valueType = BPF_VAL_MPLS_VLAN;
            return true;
        }
    }
    // Reached for "relOp" only when the kind is already known to be BPF_VAL_LEN, since the
    // accessor branch takes that name while the kind is open. Here relOp is word 0 and len is word
    // 1, unlike the accessor, where relOp is word 1.
    if (GroupAllowed(frame, BPF_VAL_LEN) && type == JSON_INT && (Is(key, "relOp") || Is(key, "len"))) {
        SetWord(frame->value, Is(key, "relOp") ? 0 : 1, IntValue(value));
        return true;
    }
    // Unknown scalars are ignored; an unknown container would lose track of
    // where the value object ends.
    return type != JSON_OBJECT && type != JSON_ARRAY;
}

// Handles events from the opening of the value object to its end. Only one object level is open at
// a time apart from the entries of "levels", because members that would open another object are
// refused. That is why two flags suffice to tell which object an end belongs to.
bool TakeValueObjectEvent(TreeBuildFrame* frame, uint32_t event, uint32_t type, const char* key, const void* value) {
    switch (event) {
        case JSON_MEMBER:
            return TakeValueMember(frame, type, key, value);
        case JSON_ELEMENT:
            // Both lists share the slots: numbers go to the port words and strings to the address
            // texts, whichever of the two lists is open.
            if (frame->state & (kInAddrs | kInPorts))
                return TakeArrayElement(frame, type, value, 2, 3, offsetof(BPFPair, addrs),
                                        offsetof(BPFPair, addrs) + BPF_TEXT_SIZE);
            if (frame->state & kInLevels) return type != JSON_ARRAY;  // one object per level
            return type != JSON_OBJECT && type != JSON_ARRAY;
        case JSON_ARRAY_END:
            frame->state &= ~(kInAddrs | kInPorts | kInLevels);
            return true;
        case JSON_OBJECT_END:
            if (frame->state & kInLevels) {
                if (frame->levelIndex >= BPF_MAX_LEVELS) return false;
                // The index moves on at the end of a level's object, not at its members, so
                // "level" and "not" may come in either order and either may be missing. Two
                // objects leave levelIndex at 2.
                ++frame->levelIndex;
            } else {
                frame->state &= ~kInValueObject;
            }
            return true;
        default:
            return false;
    }
}

// Handles a value given as a plain array, which is how the two range kinds are written. Numbers go
// to words 0 and 1, texts to byte offsets 0 and BPF_TEXT_SIZE. An array of one element leaves the
// second slot zero.
bool TakeValueArrayEvent(TreeBuildFrame* frame, uint32_t event, uint32_t type, const void* value) {
    if (event == JSON_ARRAY_END) {
        frame->state &= ~kInValueArray;
        return true;
    }
    if (event != JSON_ELEMENT) return false;
    return TakeArrayElement(frame, type, value, 0, 1, 0, BPF_TEXT_SIZE);
}

// Takes a member of the node object itself. Objects and arrays are accepted only under names that
// some later event closes again, and an unknown number or string refuses the body, whereas unknown
// nulls, booleans and reals are passed over.
bool TakeNodeMember(BPFTreeBuildContext* context, TreeBuildFrame* frame, uint32_t type, const char* key,
                    const void* value) {
    switch (type) {
        case JSON_OBJECT:
            if (Is(key, "left") || Is(key, "child") || Is(key, "right")) {
                if (context->top + 1 >= kTreeFrames) return false;
                // The parent remembers which side is open, and TakeNodeObjectEnd uses it to place
                // the finished child. "child" counts as left. From here on events go to the new
                // frame, so the parent's state stays put until that frame is popped.
                frame->state |= Is(key, "right") ? kInRight : kInLeft;
                ++context->top;
                ResetTreeBuildFrame(&context->frames[context->top]);
                return true;
            }
            if (Is(key, "value")) {
                frame->state |= kInValueObject;
                return true;
            }
            return false;
        case JSON_ARRAY:
            if (!Is(key, "value")) return false;
            frame->state |= kInValueArray;
            return true;
        case JSON_INT:
            if (Is(key, "nodeType")) frame->nodeType = static_cast<int32_t>(IntValue(value));
            else if (Is(key, "primType")) frame->primType = static_cast<int32_t>(IntValue(value));
            else if (Is(key, "valueType")) frame->valueType = static_cast<int32_t>(IntValue(value));
            else if (Is(key, "flags")) frame->flags = IntValue(value);
            else if (Is(key, "value")) SetWord(frame->value, 0, IntValue(value));
            else return false;
            return true;
        case JSON_STRING:
            if (!Is(key, "value")) return false;
            SetText(frame->value, 0, static_cast<const char*>(value));
            return true;
        case JSON_NULL:
            // A null under another name, such as an absent "left", is accepted without effect.
            if (Is(key, "value")) frame->valueType = BPF_VAL_NULL;
            return true;
        default:
            return true;  // booleans and reals carry nothing here
    }
}

// Closes the innermost node: builds it, hangs it into the parent's open side and pops the frame.
// On failure top stays where it is, so FreeTreeBuildStack still reaches the unfinished frame's
// subtrees. The root is not built here but by the caller once the whole document has parsed.
bool TakeNodeObjectEnd(BPFTreeBuildContext* context) {
    if (context->top == 0) return true;  // the document's own end
    TreeBuildFrame* parent = &context->frames[context->top - 1];
    if (!(parent->state & (kInLeft | kInRight))) return false;
    BPFNode* node = BuildNodeFromFrame(&context->frames[context->top]);
    if (!node) return false;
    BPFNode** slot = (parent->state & kInLeft) ? &parent->left : &parent->right;
    if (*slot) {  // the same child given twice
        FreeBPFTree(node);
        return false;
    }
    *slot = node;
    --context->top;
    // Done last, so the parent can open its next child. For an AND node the first child sets and
    // clears kInLeft, then the second does the same with kInRight.
    parent->state &= ~(kInLeft | kInRight);
    return true;
}

// Routes each parser event by the state of the innermost frame. For {"nodeType":N,"child":{...}}
// the number lands in frame 0, "child" pushes frame 1, the inner members fill it, and the inner
// object end builds the node, stores it in frame 0 and pops. There is no way to stop the parser
// from here, so after an error the remaining events are swallowed.
void ParseBPFTreeJSONHandler(void* user, uint32_t event, uint32_t type, const char* key, const void* value) {
    auto* context = static_cast<BPFTreeBuildContext*>(user);
    if (context->error) return;
    if (context->top < 0 || context->top >= kTreeFrames) {
        context->error = 1;
        return;
    }
    TreeBuildFrame* frame = &context->frames[context->top];
    bool ok;
    if (event == JSON_DOCUMENT_OBJECT) {
        ok = true;
    } else if (event == JSON_DOCUMENT_ARRAY) {
        // The root has to be an object, since one node is one object.
        ok = false;
    } else if (frame->state & kInValueObject) {
        // The value states are tested before the node events, because members and object ends look
        // alike in both; otherwise the end of a value object would be taken for the end of its
        // node.
        ok = TakeValueObjectEvent(frame, event, type, key, value);
    } else if (frame->state & kInValueArray) {
        ok = TakeValueArrayEvent(frame, event, type, value);
    } else if (event == JSON_MEMBER) {
        ok = TakeNodeMember(context, frame, type, key, value);
    } else if (event == JSON_OBJECT_END) {
        ok = TakeNodeObjectEnd(context);
    } else {
        ok = false;
    }
    if (!ok) context->error = 1;
}

// Carries the stream through the untyped user pointer of the enumeration.
struct ConstantsWriter {
    OutputStream* stream;
};

// Called by BPFAccConstEnumerate for a row; adds one object with protocol and name to the array
// that the handler has open.
int WriteBPFAccConst(void* user, const AccConstDef* row, const AccConstDef*) {
    OutputStream* stream = static_cast<ConstantsWriter*>(user)->stream;
    JSONBeginObject(stream);
    WriteUIntMember(stream, "proto", row->protocol);
    JSONWriteKey(stream, "accConst");
    JSONWriteString(stream, row->name);
    JSONWriteComma(stream);
    JSONEndObject(stream);
    JSONWriteComma(stream);
    return 1;
}

}  // namespace

// Parses and test-compiles a text without writing any JSON. Returns 0 on success, otherwise a
// nonzero status with the reason in err. err has to be a real buffer, as it is read when parsing
// fails. The caller sets the variable depth itself, where the handlers derive it from the "rule"
// parameter.
int32_t TestCompileFilterText(const char* text, uint32_t maxVarDepth, TavixHandle* handle, uint32_t errSize,
                              char* err) {
    BPFNode* tree = ParseBPF(text, errSize, err);
    if (!tree) {
        // Fills in a general message when the parser returned no tree and gave no reason.
        if (!err[0]) BPFSnprintf(err, static_cast<int>(errSize), "%s", "Unable to parse filter");
        return BPF_COMPILE_INTERNAL;
    }
    CompileTestResult result{};
    int32_t status = CompileFilterTreeTest(tree, &result, maxVarDepth, handle, errSize, err);
    FreeBPFTree(tree);
    return status;
}

// The body check comes before BeginJSONResponse, since a refusal has to be made before the answer
// is begun.
void GetBpfConstantsHandler(HttpRequest* request, HttpResponse* response, AppContext*, WebSession*, UriParams*) {
    if (!IsBodyComplete(request)) {
        Refuse(response, 400);
        return;
    }
    OutputStream stream;
    BeginJSONResponse(response, &stream);
    JSONBeginArray(&stream);
    ConstantsWriter writer{&stream};
    BPFAccConstEnumerate(WriteBPFAccConst, &writer);
    JSONEndArray(&stream);
    EndJSONResponse(response, &stream);
}

// Answers with the tree and its test compile, or with the parser's message. A syntax error is a
// normal JSON answer with status "error"; refusals are kept for bodies that could not be taken in.
// A tree that parses but does not compile still has status "ok", and the failure shows inside
// "compile".
void PutBpfParserHandler(HttpRequest* request, HttpResponse* response, AppContext* context, WebSession*,
                         UriParams*) {
    if (!IsBodyComplete(request)) {
        Refuse(response, 400);
        return;
    }
    uint32_t ruleFlag = GetRuleQueryParam(request);
    // An expression longer than the buffer is refused rather than cut, so
    // that no shortened expression is ever checked in its place.
    char text[kExpressionSize];
    // A body of 1023 bytes passes and one of 1024 is refused, which leaves the last byte for the
    // NUL set after reading.
    if (request->contentLength >= sizeof text) {
        Refuse(response, 400);
        return;
    }
    int32_t length = ReadRequestBodyFull(request, reinterpret_cast<uint8_t*>(text), sizeof text - 1);
    if (length < 0) {
        Refuse(response, 400);
        return;
    }
    text[length] = '\0';
    char err[kErrorTextSize] = "";
    BPFNode* tree = ParseBPF(text, sizeof err, err);
    OutputStream stream;
    BeginJSONResponse(response, &stream);
    JSONBeginObject(&stream);
    if (tree) {
        JSONWriteKey(&stream, g_szStatus);
        JSONWriteString(&stream, "ok");
        JSONWriteComma(&stream);
        JSONWriteKey(&stream, "tree");
        WriteBPFNodeJSON(&stream, tree);
        JSONWriteComma(&stream);
        JSONWriteKey(&stream, "compile");
        WriteCompileTest(&stream, tree, ruleFlag, &context->tavixHandle);
        JSONWriteComma(&stream);
        // The tree serves both the JSON output and the compile test, so it is freed after the two.
        FreeBPFTree(tree);
    } else if (err[0]) {
        JSONWriteKey(&stream, g_szStatus);
        JSONWriteString(&stream, "error");
        JSONWriteComma(&stream);
        JSONWriteKey(&stream, g_szMessage);
        JSONWriteString(&stream, err);
        JSONWriteComma(&stream);
    }
    JSONEndObject(&stream);
    EndJSONResponse(response, &stream);
}

// Rebuilds the tree from the body, normalizes it, prints it and test-compiles it. Bad JSON or an
// incomplete tree is refused with 400. Once a root exists the answer is JSON, with "status"
// telling whether both normalizing and printing succeeded.
void PutBpfSerializerHandler(HttpRequest* request, HttpResponse* response, AppContext* context, WebSession*,
                             UriParams*) {
    if (!IsBodyComplete(request)) {
        Refuse(response, 400);
        return;
    }
    uint32_t ruleFlag = GetRuleQueryParam(request);
    uint32_t length = 0;
    uint8_t* body = ReadRequestBodyAlloc(request, &length, kTreeBodyMax);
    if (!body) {
        Refuse(response, 400);
        return;
    }
    auto* build = static_cast<BPFTreeBuildContext*>(std::calloc(1, sizeof(BPFTreeBuildContext)));
    if (!build) {
        std::free(body);
        Refuse(response, 503);
        return;
    }
    // calloc leaves nodeType at 0, so the root frame needs the -1 set explicitly. Later frames are
    // reset when they are pushed.
    ResetTreeBuildFrame(&build->frames[0]);
    uint32_t parsed = ParseJSON(reinterpret_cast<const char*>(body), length, ParseBPFTreeJSONHandler, build);
    // The body can go now, because the builder copied its numbers and texts into the frames.
    std::free(body);
    BPFNode* root = nullptr;
    // All three tests are needed: the parser can succeed on JSON that the handler rejected, and a
    // top other than 0 means a child was left open.
    if (parsed == JSON_OK && !build->error && build->top == 0) root = BuildNodeFromFrame(&build->frames[0]);
    // Must follow the building of the root, which takes its children out of frame 0, and precede
    // the free of the context that holds the pointers.
    FreeTreeBuildStack(build);
    std::free(build);
    if (!root) {
        Refuse(response, 400);
        return;
    }
    char err[kErrorTextSize] = "";
    char text[kExpressionSize];
    OutputStream stream;
    BeginJSONResponse(response, &stream);
    JSONBeginObject(&stream);
    // Runs before printing, so the text returned is that of the normalized tree. Its message is
    // written out at once, because the printer below uses the same err buffer.
    int normalized = BPFNormalizeTree(root, sizeof err, err);
    if (!normalized) {
        JSONWriteKey(&stream, g_szMessage);
        JSONWriteString(&stream, err);
        JSONWriteComma(&stream);
    }
    uint32_t printed = BPFTreeToString(root, sizeof text, text, sizeof err, err);
    // The compiler takes checked trees only: a tree from the browser that
    // failed the check is printed but never compiled.
    if (printed && normalized) {
        JSONWriteKey(&stream, "compile");
        WriteCompileTest(&stream, root, ruleFlag, &context->tavixHandle);
        JSONWriteComma(&stream);
    } else if (normalized) {
        JSONWriteKey(&stream, g_szMessage);
        JSONWriteString(&stream, err);
        JSONWriteComma(&stream);
    }
    JSONWriteKey(&stream, g_szStatus);
    JSONWriteString(&stream, normalized && printed ? "ok" : "error");
    JSONWriteComma(&stream);
    // The text is returned even when normalizing failed, so the answer can hold "error", a message
    // and a result together.
    if (printed) {
        JSONWriteKey(&stream, "result");
        JSONWriteString(&stream, text);
        JSONWriteComma(&stream);
    }
    JSONEndObject(&stream);
    EndJSONResponse(response, &stream);
}
