// Expression tree records, copy and release, code names and the bounded formatter.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "filter/bpf_int.h"
#include "tavix.h"

namespace {

// Builds small expression trees by hand and checks the functions that size, allocate, copy,
// release and name their nodes, and the bounded formatter. Host makes a leaf, Unary and Binary put
// a parent above existing nodes, and from then on the parent owns them, so one FreeBPFTree on the
// root releases the whole tree. Copies are compared through DumpBPFTree for equal content and
// through node pointers for separate storage.
BPFNode* Host(const char* address) {
    BPFNode* n = AllocBPFNode(BPF_NODE_PRIMITIVE);
    n->primType = BPF_PRIM_HOST;
    n->valueType = BPF_VAL_IPADDR;
    n->flags = BPF_DIR_SRC_OR_DST | BPF_PROTO_IP;
    // Copies at most BPF_TEXT_SIZE - 1 characters; the last byte stays zero from AllocBPFNode, so
    // the text is terminated even when cut.
    strncpy(n->value.text, address, BPF_TEXT_SIZE - 1);
    return n;
}

BPFNode* Binary(int32_t type, BPFNode* left, BPFNode* right) {
    BPFNode* n = AllocBPFNode(type);
    n->left = left;
    n->right = right;
    return n;
}

BPFNode* Unary(int32_t type, BPFNode* child) {
    BPFNode* n = AllocBPFNode(type);
    n->child = child;
    return n;
}

TEST(BPFTree, NodeSizesFollowTheKind) {
    EXPECT_EQ(BPFNodeSize(BPF_NODE_NOT), offsetof(BPFNode, child) + sizeof(void*));
    EXPECT_EQ(BPFNodeSize(BPF_NODE_GROUP), BPFNodeSize(BPF_NODE_NOT));
    EXPECT_EQ(BPFNodeSize(BPF_NODE_AND), offsetof(BPFNode, right) + sizeof(void*));
    EXPECT_EQ(BPFNodeSize(BPF_NODE_OR), BPFNodeSize(BPF_NODE_AND));
    // The value takes 144 bytes. With 64 characters per address, the pair's addresses start at 16
    // and end at 16 + 2 * 64 = 144, which makes addrs[1][63] below the last byte of the value.
    EXPECT_EQ(BPFNodeSize(BPF_NODE_PRIMITIVE), offsetof(BPFNode, value) + 144);
    EXPECT_EQ(BPFNodeSize(5), 0u);
    EXPECT_EQ(BPFNodeSize(-1), 0u);
    EXPECT_EQ(AllocBPFNode(5), nullptr);
    EXPECT_EQ(AllocBPFNode(-1), nullptr);
    BPFNode* n = AllocBPFNode(BPF_NODE_PRIMITIVE);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->nodeType, BPF_NODE_PRIMITIVE);
    EXPECT_EQ(n->primType, 0);
    EXPECT_EQ(n->value.pair.addrs[1][63], 0);
    FreeBPFTree(n);
}

TEST(BPFTree, ValueFieldsSitWhereReadersLookForThem) {
    EXPECT_EQ(offsetof(BPFValue, texts[1]), 64u);
    EXPECT_EQ(offsetof(BPFAccessor, accConst), 24u);
    EXPECT_EQ(offsetof(BPFAccessor, arrayText), 16u);
    EXPECT_EQ(offsetof(BPFPair, addrs), 16u);
    EXPECT_EQ(offsetof(BPFLevels, negated), 36u);
}

TEST(BPFTree, CopyIsDeepAndEqual) {
    BPFNode* tree = Binary(BPF_NODE_AND, Unary(BPF_NODE_NOT, Host("10.0.0.1")),
                           Unary(BPF_NODE_GROUP, Binary(BPF_NODE_OR, Host("10.0.0.2"), Host("10.0.0.3"))));
    BPFNode* copy = CopyBPFTree(tree);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(tavix::DumpBPFTree(copy), tavix::DumpBPFTree(tree));
    EXPECT_NE(copy->left, tree->left);
    // This path goes through the group and the OR to a leaf, so the copy is seen to reach below
    // the first level.
    EXPECT_NE(copy->right->child->left, tree->right->child->left);
    // Changing the copy leaves the original alone.
    strcpy(copy->left->child->value.text, "1.1.1.1");
    EXPECT_STREQ(tree->left->child->value.text, "10.0.0.1");
    FreeBPFTree(copy);
    FreeBPFTree(tree);
    EXPECT_EQ(CopyBPFTree(nullptr), nullptr);
}

TEST(BPFTree, CopyFailsWholeOnANodeOfUnknownKind) {
    // The right subtree holds a node that cannot be copied: nothing of the
    // copy survives (the sanitizer build checks for leaks).
    BPFNode* bad = AllocBPFNode(BPF_NODE_NOT);
    BPFNode* tree = Binary(BPF_NODE_AND, Binary(BPF_NODE_OR, Host("10.0.0.1"), Host("10.0.0.2")), bad);
    // Set after allocation, because AllocBPFNode returns null for an unknown kind.
    bad->nodeType = 7;
    EXPECT_EQ(CopyBPFTree(tree), nullptr);
    // Put back so that FreeBPFTree walks a tree of known kinds.
    bad->nodeType = BPF_NODE_NOT;
    FreeBPFTree(tree);
}

TEST(BPFTree, FreeAcceptsMissingChildrenAndDeepTrees) {
    FreeBPFTree(nullptr);
    FreeBPFTree(Binary(BPF_NODE_AND, Host("10.0.0.1"), nullptr));
    FreeBPFTree(Binary(BPF_NODE_OR, nullptr, Host("10.0.0.1")));
    FreeBPFTree(Unary(BPF_NODE_GROUP, nullptr));
    // Deep trees in both directions, as a JSON client may send them: neither
    // copy nor release recurses.
    BPFNode* left = Host("10.0.0.1");
    BPFNode* right = Host("10.0.0.1");
    // Each pass puts two nodes above the old root, so 200000 passes give paths about 400000 nodes
    // long; a recursive walk would need a stack frame for each.
    for (int i = 0; i < 200000; ++i) {
        left = Binary(BPF_NODE_OR, Unary(i % 2 ? BPF_NODE_NOT : BPF_NODE_GROUP, left), Host("10.0.0.2"));
        right = Binary(BPF_NODE_AND, Host("10.0.0.2"), Unary(BPF_NODE_NOT, right));
    }
    BPFNode* copy = CopyBPFTree(left);
    ASSERT_NE(copy, nullptr);
    FreeBPFTree(copy);
    FreeBPFTree(left);
    FreeBPFTree(right);
}

TEST(BPFTree, GettersNameEveryCodeAndFallBack) {
    struct Case {
        // The fallback depends on the getter: an empty string for protocol, direction, primitive
        // and error, "=" for a comparison and "<undefined>" for a value type. Protocol and
        // direction each ignore the other's bits, but two protocols at once have no name.
        std::string got;
        const char* want;
    } cases[] = {
        {BPFGetProtocol(BPF_PROTO_TCP | BPF_DIR_SRC), "tcp"},
        {BPFGetProtocol(BPF_PROTO_SCTPDATA), "sctpdata"},
        {BPFGetProtocol(BPF_PROTO_RARP), "rarp"},
        {BPFGetProtocol(BPF_PROTO_TCP | BPF_PROTO_UDP), ""},
        {BPFGetProtocol(0), ""},
        {BPFGetDirection(1), "src"},
        {BPFGetDirection(2), "dst"},
        {BPFGetDirection(4 | BPF_PROTO_IP), "src and dst"},
        {BPFGetDirection(8), "src or dst"},
        {BPFGetDirection(3), ""},
        {BPFGetPrimitiveType(1), "host"},
        {BPFGetPrimitiveType(7), "portrange"},
        {BPFGetPrimitiveType(12), "filtervar"},
        {BPFGetPrimitiveType(17), "proto"},
        {BPFGetPrimitiveType(18), "len"},
        {BPFGetPrimitiveType(0), ""},
        {BPFGetPrimitiveType(11), ""},
        {BPFGetPrimitiveType(19), ""},
        {BPFGetPrimitiveType(-1), ""},
        {BPFGetErrorType(1), "toobig"},
        {BPFGetErrorType(2), "toosmall"},
        {BPFGetErrorType(4), "crc"},
        {BPFGetErrorType(7), ""},
        {BPFGetRelOpString(0), "="},
        {BPFGetRelOpString(1), "!="},
        {BPFGetRelOpString(5), ">="},
        {BPFGetRelOpString(9), "="},
        {BPFGetRelOpString(-1), "="},
        {BPFGetValueType(0), "NULL"},
        {BPFGetValueType(8), "P6ADDR_RANGE"},
        {BPFGetValueType(15), "FILTER_VAR"},
        {BPFGetValueType(16), "<undefined>"},
        {BPFGetValueType(-3), "<undefined>"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
    EXPECT_EQ(BPFHaveSingleProtocol(BPF_PROTO_TCP | BPF_PROTO_UDP), 0);
    EXPECT_EQ(BPFHaveSingleProtocol(BPF_PROTO_IP6), 1);
}

TEST(BPFSnprintf, CutsTerminatesAndReportsTheWholeLength) {
    char buf[8] = "xxxxxxx";
    // As with snprintf, the return value is the length of the full text: 6, while a size of 4
    // leaves room for "abc" and the zero.
    EXPECT_EQ(BPFSnprintf(buf, 4, "%s", "abcdef"), 6);
    EXPECT_STREQ(buf, "abc");
    strcpy(buf, "keep");
    // A size of zero or below, or a null buffer, returns 0 and writes nothing, so here the result
    // does not tell the length needed.
    EXPECT_EQ(BPFSnprintf(buf, 0, "%s", "abcdef"), 0);
    EXPECT_EQ(BPFSnprintf(buf, -5, "%s", "abcdef"), 0);
    EXPECT_STREQ(buf, "keep");
    EXPECT_EQ(BPFSnprintf(nullptr, 8, "%s", "abcdef"), 0);
    EXPECT_EQ(BPFSnprintf(buf, sizeof buf, "%d-%d", 1, 2), 3);
    EXPECT_STREQ(buf, "1-2");
}

}  // namespace
