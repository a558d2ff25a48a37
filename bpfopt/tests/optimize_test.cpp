// The filter tree optimizer: expression texts and the trees it makes of them,
// printed; and the real optimizer behind a compile that asks for it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "filter/bpf_int.h"
#include "tavix.h"

namespace {

// Each test runs between one BPFParserInit and one BPFParserCleanup. If the init does not return
// 1, the ASSERT in SetUp keeps the test body from running.
class Optimize : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(BPFParserInit(nullptr), 1); }
    void TearDown() override { BPFParserCleanup(); }

    // Uses EXPECT because the fatal ASSERT macros compile only in functions returning void. A
    // failed parse therefore still returns NULL, and the caller must check for it. A returned tree
    // belongs to the caller, who frees it with FreeBPFTree.
    static BPFNode *Parse(const char *text) {
        char err[256] = "";
        BPFNode *t = ParseBPF(text, sizeof err, err);
        EXPECT_NE(t, nullptr) << text << ": " << err;
        return t;
    }
};

// These helpers rebuild the printed form of one node, so spacing and quoting must match
// DumpBPFTree exactly. The flags are passed as text and appear in the result as written.
std::string Net(const char *flags, const char *text) {
    return std::string("net ") + flags + " IPNET \"" + text + "\"";
}
std::string Net6(const char *flags, const char *text) {
    return std::string("net ") + flags + " IP6NET \"" + text + "\"";
}
// The offset counts from the start of the IP header. An IPv4 source address starts at byte 12 and
// a destination at 16, so the bytes after a shared /16 are at 14 and 18. An IPv6 source starts at
// 8, so the bytes after a shared /64 are at 16. The blank before the closing quote is part of the
// printed form.
std::string Bytes(const char *flags, int offset, const char *array) {
    return std::string("accessor ") + flags + " ACC {acc 2 = off " + std::to_string(offset) + " len 0 array \"" + array +
           "\"}";
}
std::string Host(const char *flags, const char *addr) { return std::string("host ") + flags + " IPADDR \"" + addr + "\""; }
std::string Port(const char *flags, int port) { return std::string("port ") + flags + " NUMBER " + std::to_string(port); }

// The name becomes the suffix of the generated test's name, so it must be unique in the table and
// hold only letters, digits and underscores.
struct Case {
    const char *name;
    const char *text;
    std::string tree;  // the optimized tree printed
};

class OptimizeTable : public Optimize, public ::testing::WithParamInterface<Case> {};

TEST_P(OptimizeTable, Rewrites) {
    const Case &c = GetParam();
    BPFNode *tree = Parse(c.text);
    ASSERT_NE(tree, nullptr);
    // The optimizer returns a separate tree, so a dump taken beforehand is what shows the input
    // unchanged, and both trees are freed.
    const std::string before = tavix::DumpBPFTree(tree);
    char err[128] = "";
    BPFNode *opt = BPFOptimizeTree(tree, sizeof err, err);
    ASSERT_NE(opt, nullptr) << err;
    EXPECT_EQ(tavix::DumpBPFTree(opt), c.tree);
    EXPECT_EQ(tavix::DumpBPFTree(tree), before);  // the caller's tree is only read
    EXPECT_STREQ(err, "");
    FreeBPFTree(opt);
    FreeBPFTree(tree);
}

const std::string kTwoHostsSrc = "GROUP(AND(OR(" + Bytes("0x200", 14, "x'02 03 '") + ", " +
                                 Bytes("0x200", 14, "x'09 09 '") + "), " + Net("0x201", "10.1.0.0/16") + "))";
const std::string kTwoHostsDst = "GROUP(AND(OR(" + Bytes("0x200", 18, "x'02 03 '") + ", " +
                                 Bytes("0x200", 18, "x'09 09 '") + "), " + Net("0x202", "10.1.0.0/16") + "))";

INSTANTIATE_TEST_SUITE_P(
    Texts, OptimizeTable,
    ::testing::Values(
        Case{"NoOrIsCopiedWithoutRootGroup", "(tcp and udp)", "AND(proto-only 0x1000 NULL, proto-only 0x2000 NULL)"},
        Case{"NoSharedWordUnchanged", "host 10.0.0.1 or host 11.0.0.1",
             "OR(" + Host("0x208", "10.0.0.1") + ", " + Host("0x208", "11.0.0.1") + ")"},
        Case{"TwoHostsShareAPrefix", "host 10.1.2.3 or host 10.1.9.9", "OR(" + kTwoHostsSrc + ", " + kTwoHostsDst + ")"},
        Case{"WholeChainInsideAGroup", "(host 10.1.2.3 or host 10.1.9.9) and tcp",
             "AND(GROUP(OR(" + kTwoHostsSrc + ", " + kTwoHostsDst + ")), proto-only 0x1000 NULL)"},
        Case{"SrcAndDstIsNeverReplaced", "src and dst host 10.1.2.3 or src and dst host 10.1.9.9",
             "OR(" + Host("0x204", "10.1.2.3") + ", " + Host("0x204", "10.1.9.9") + ")"},
        Case{"Ip6LongerSharedPrefixWins",
             "src host 2001:aaaa::3 or src host 2001:db8:1:2:1::1 or src host 2001:db8:1:2:2::1",
             "OR(host 0x401 IP6ADDR \"2001:aaaa::3\", GROUP(AND(OR(" +
                 Bytes("0x400", 16, "x'00 01 00 00 00 00 00 01 '") + ", " +
                 Bytes("0x400", 16, "x'00 02 00 00 00 00 00 01 '") + "), " +
                 Net6("0x401", "2001:0db8:0001:0002:0000:0000:0000:0000/64") + ")))"},
        Case{"HostPortsShareAnAddress", "dst hostport 10.0.0.1 80 or dst hostport 10.0.0.1 443",
             "AND(OR(GROUP(AND(" + Bytes("0x200", 18, "x'00 01 '") + ", " + Port("0x3002", 80) + ")), GROUP(AND(" +
                 Bytes("0x200", 18, "x'00 01 '") + ", " + Port("0x3002", 443) + "))), " +
                 Net("0x202", "10.0.0.0/16") + ")"},
        Case{"OthersKeepTheirPlaces", "host 10.1.2.3 or tcp or host 10.1.9.9",
             "OR(proto-only 0x1000 NULL, GROUP(OR(" + kTwoHostsSrc + ", " + kTwoHostsDst + ")))"}),
    [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

// Builds a primitive without the parser, so a test can choose flags and address texts freely. The
// text is copied without a length check and must fit value.text.
BPFNode *Prim(int32_t primType, int32_t valueType, uint32_t flags, const char *text) {
    BPFNode *n = AllocBPFNode(BPF_NODE_PRIMITIVE);
    n->primType = primType;
    n->valueType = valueType;
    n->flags = flags;
    std::strcpy(n->value.text, text);
    return n;
}

// The new node takes over both children, so freeing the root is enough. Either child may be NULL,
// which BrokenTrees uses.
BPFNode *Or(BPFNode *l, BPFNode *r) {
    BPFNode *n = AllocBPFNode(BPF_NODE_OR);
    n->left = l;
    n->right = r;
    return n;
}

// 300 does not fit in an address byte. The node stays with bit 31 added, 0x201 becoming
// 0x80000201, and a tree is still returned although err is filled, so a non-NULL result does not
// mean an empty err. The other host has no partner left and stays as it was.
TEST_F(Optimize, AddressThatDoesNotConvertIsMarkedAndKept) {
    BPFNode *tree = Or(Prim(BPF_PRIM_HOST, BPF_VAL_IPADDR, 0x201, "10.1.300.1"),
                       Prim(BPF_PRIM_HOST, BPF_VAL_IPADDR, 0x201, "10.1.2.3"));
    char err[128] = "";
    BPFNode *opt = BPFOptimizeTree(tree, sizeof err, err);
    ASSERT_NE(opt, nullptr);
    EXPECT_STREQ(err, "Optimizer error converting node to binary, ValueType: 3");
    EXPECT_EQ(tavix::DumpBPFTree(opt), "OR(" + Host("0x80000201", "10.1.300.1") + ", " + Host("0x201", "10.1.2.3") + ")");
    FreeBPFTree(opt);
    FreeBPFTree(tree);
}

// Bit 30 in a caller's tree is not the optimizer's own mark: a primitive that
// carries it and shares no prefix stays in the chain.
TEST_F(Optimize, CallersBit30DoesNotReplaceAPrimitive) {
    BPFNode *tree = Or(Or(Prim(BPF_PRIM_HOST, BPF_VAL_IPADDR, 0x40000201, "11.0.0.1"),
                          Prim(BPF_PRIM_HOST, BPF_VAL_IPADDR, 0x201, "10.1.2.3")),
                       Prim(BPF_PRIM_HOST, BPF_VAL_IPADDR, 0x201, "10.1.9.9"));
    char err[128] = "";
    BPFNode *opt = BPFOptimizeTree(tree, sizeof err, err);
    ASSERT_NE(opt, nullptr) << err;
    EXPECT_EQ(tavix::DumpBPFTree(opt), "OR(" + Host("0x40000201", "11.0.0.1") + ", " + kTwoHostsSrc + ")");
    FreeBPFTree(opt);
    FreeBPFTree(tree);
}

// A NULL tree gives NULL with no message, while a malformed tree gives NULL and a text naming the
// problem.
TEST_F(Optimize, BrokenTrees) {
    char err[128] = "";
    EXPECT_EQ(BPFOptimizeTree(nullptr, sizeof err, err), nullptr);
    EXPECT_STREQ(err, "");
    BPFNode *missing = Or(nullptr, Prim(BPF_PRIM_HOST, BPF_VAL_IPADDR, 0x201, "10.1.2.3"));
    EXPECT_EQ(BPFOptimizeTree(missing, sizeof err, err), nullptr);
    EXPECT_STREQ(err, "Optimizer internal error: invalid tree format");
    FreeBPFTree(missing);
    BPFNode *badType = AllocBPFNode(BPF_NODE_NOT);
    badType->child = AllocBPFNode(BPF_NODE_NOT);
    badType->child->nodeType = -1;
    EXPECT_EQ(BPFOptimizeTree(badType, sizeof err, err), nullptr);
    EXPECT_STREQ(err, "Optimizer unable to allocate tree");  // a kind outside 0 to 4 is not copied
    // Restores a valid kind so that FreeBPFTree does not meet the invalid one while walking the
    // tree.
    badType->child->nodeType = BPF_NODE_NOT;
    FreeBPFTree(badType);
}

// The compiler finds this binary's optimizer, and the optimized filter needs
// fewer compare words.
TEST_F(Optimize, CompileWithOptimizer) {
    const char *text = "host 10.1.2.3 or host 10.1.9.9";
    char err[128] = "";
    int code = -1;
    // The two calls differ only in the sixth argument, which turns the optimizer on. They share
    // err and code, so the later check of code covers the optimized compile.
    HwFilterArray *plain = BPFCompileFilter(text, HWF_DEFAULT_ARRAY_SIZE, 1, 8, 20, 0, 0, sizeof err, err, &code);
    HwFilterArray *opt = BPFCompileFilter(text, HWF_DEFAULT_ARRAY_SIZE, 1, 8, 20, 1, 0, sizeof err, err, &code);
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(opt, nullptr) << err;
    EXPECT_EQ(code, 0);
    // The counts fit 16-bit compare words: two hosts in two directions at two words each make 8.
    // Optimized, each direction needs one word for the shared 10.1 and one for each host's
    // remainder, so 2 x 3 = 6.
    EXPECT_EQ(plain->cwUsed, 8);
    EXPECT_EQ(opt->cwUsed, 6);
    BPFFreeFilter(opt);
    BPFFreeFilter(plain);
}

}  // namespace
