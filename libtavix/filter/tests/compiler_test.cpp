// The filter compiler: expression texts and trees and the exact arrays they
// compile to (convert 0: the plain array; convert 1: the node filter), or the
// code and text of the failure. This binary defines its own BPFOptimizeTree,
// which replaces the program's optimizer, to drive the optimise step.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hwf_hex.h"
#include "tavix.h"

using namespace hwftest;

namespace {

// Compiles filter texts and hand-built trees and compares the elements produced, written as hex,
// or the failure code and text. CompileText rows go through the parser, while CompileTree rows
// start from a tree and so reach shapes the parser does not build; both are checked against
// strings assembled by T2 and Join. The Compile fixture sets up the parser first. The
// BPFOptimizeTree below is what the compiler calls and follows g_optimizerMode, so a test sets the
// mode before it compiles with the optimise argument at 1.
enum class OptimizerMode { Fail, FailWithMessage, ReturnUdp };
// A global because BPFOptimizeTree takes no argument that could carry it. It keeps its value from
// test to test, so a test that optimises sets it first.
OptimizerMode g_optimizerMode = OptimizerMode::Fail;

}  // namespace

// Defined outside the unnamed namespace and with C linkage, so that the library's call links to
// this function.
extern "C" BPFNode *BPFOptimizeTree(const BPFNode *, uint32_t errTextSize, char *errText) {
    switch (g_optimizerMode) {
    case OptimizerMode::FailWithMessage:
        BPFSnprintf(errText, static_cast<int>(errTextSize), "optimizer refused");
        return nullptr;
    case OptimizerMode::ReturnUdp: {
        char err[64];
        // Needs the parser set up, which the Compile fixture does. The tree is handed to the
        // compiler; the test does not see it and cannot free it.
        return ParseBPF("udp", sizeof err, err);
    }
    default:
        return nullptr;
    }
}

namespace {

class Compile : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(BPFParserInit(nullptr), 1); }
    void TearDown() override { BPFParserCleanup(); }
};

// Tests as the builders lay them out, named for the rows below.
const std::string kTcpSrc80 = "06001400_01020100_04010000_0050_0000_ffff_0000";
// The four port tests differ in the id that counts them from 1, in the protocol and in the
// direction; the value is 0x0050, which is port 80, under the mask ffff.
const std::string kTcpDst80 = "06001400_01020200_04010100_0050_0000_ffff_0000";
const std::string kUdpSrc80 = "06001400_01020300_05010000_0050_0000_ffff_0000";
const std::string kUdpDst80 = "06001400_01020400_05010100_0050_0000_ffff_0000";
// A port without a protocol means TCP or UDP and source or destination: four tests with three ORs
// between them, the seven elements the first row is named for.
const std::string kPort80 = kTcpSrc80 + " " + kOr + " " + kTcpDst80 + " " + kOr + " " + kUdpSrc80 + " " + kOr + " " + kUdpDst80;

// The id is the test's place in the output, counted from 1 over the tests and not over operators
// or brackets. In "port 80 and tcp" the four port tests take 1 to 4, so the tcp test is written as
// T2(5, ...).
std::string T2(int id, const std::string &rest) {
    // A 2-byte test: head, flags and L, the id, then anchor, op, offset and the slots.
    char head[32];
    std::snprintf(head, sizeof head, "06001400_0102%02x00_", id);
    return head + rest;
}

std::string Join(std::initializer_list<std::string> parts) {
    std::string s;
    for (const auto &p : parts) {
        s += (s.empty() ? "" : " ") + p;
    }
    return s;
}

struct TextCase {
    const char *name;
    const char *text;
    int convert;
    int code;
    std::string elements;  // exact elements of the result; "" when it fails
    const char *message;
};

class CompileText : public Compile, public ::testing::WithParamInterface<TextCase> {};

TEST_P(CompileText, Compiles) {
    const TextCase &c = GetParam();
    char err[256] = "";
    // Starts at -1, so that a success has to write the 0 itself.
    int code = -1;
    HwFilterArray *a = BPFCompileFilter(c.text, HWF_DEFAULT_ARRAY_SIZE, 1, 8, 20, 0, c.convert, sizeof err, err, &code);
    EXPECT_EQ(code, c.code);
    EXPECT_STREQ(err, c.message);
    if (c.code == 0) {
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(ElementsHex(a), Hex(c.elements));
        // The count is nonzero just when conversion was asked for, which tells the node filter
        // from the plain array.
        EXPECT_EQ(a->nodeElementCount != 0, c.convert != 0);
    } else {
        EXPECT_EQ(a, nullptr);
    }
    BPFFreeFilter(a);
}

// Some rows worked out: ip.dsfield.dscp is the upper six bits of its byte, so 46 shifts left by
// two to 184 (0xb8) under the mask 0xfc. "tcp[13] >= 2" becomes a range from 00 to ff, true when
// the byte is there, AND NOT "less than 2"; without the first test a packet too short to hold the
// byte would pass the negation. With convert 1, "not port 80" turns into four negated tests joined
// by AND, because not (a or b) equals not a and not b.
INSTANTIATE_TEST_SUITE_P(
    Texts, CompileText,
    ::testing::Values(
        TextCase{"PortAtTopSevenElements", "port 80", 0, 0, kPort80, ""},
        TextCase{"PortUnderNotBracketed", "not port 80", 0, 0, Join({kNot, kOpen, kPort80, kClose}), ""},
        TextCase{"PortAsAndOperandBracketed", "port 80 and tcp", 0, 0,
                 Join({kOpen, kPort80, kClose, kAnd, T2(5, "04010000_0000_0000_0000_0000")}), ""},
        TextCase{"NegatedPortAsNodeFilter", "not port 80", 1, 0,
                 Join({"07000800_0100_0000", "07000800_0100_0b00", kNot, kTcpSrc80, kAnd, kNot, kTcpDst80, kAnd, kNot,
                       kUdpSrc80, kAnd, kNot, kUdpDst80}), ""},
        TextCase{"IcmpAccessorAsOrOperand", "icmp[0] = 8 or tcp", 0, 0,
                 Join({kOpen, T2(1, "02010400_0001_0000_00ff_0000"), kAnd, T2(2, "0a010000_0800_0000_ff00_0000"),
                       kClose, kOr, T2(3, "04010000_0000_0000_0000_0000")}), ""},
        TextCase{"IcmpAccessorAsAndOperand", "icmp[0] = 8 and tcp", 0, 0,
                 Join({T2(1, "02010400_0001_0000_00ff_0000"), kAnd, T2(2, "0a010000_0800_0000_ff00_0000"), kAnd,
                       T2(3, "04010000_0000_0000_0000_0000")}), ""},
        // A negated comparison stands behind a test that its bytes exist.
        TextCase{"AtLeastIsGuardedNotLess", "tcp[13] >= 2", 0, 0,
                 Join({T2(1, "04040600_0000_00ff_00ff_0000"), kAnd, kNot, T2(2, "04020600_0002_0000_00ff_0000")}), ""},
        TextCase{"NotEqualIsGuardedNotEqual", "tcp[13] != 0", 0, 0,
                 Join({T2(1, "04040600_0000_00ff_00ff_0000"), kAnd, kNot, T2(2, "04010600_0000_0000_00ff_0000")}), ""},
        TextCase{"NegatedNotEqualConverts", "not tcp[13] != 0", 1, 0,
                 Join({"07000800_0100_0000", "07000800_0100_0400", kNot, T2(1, "04040600_0000_00ff_00ff_0000"), kOr,
                       T2(2, "04010600_0000_0000_00ff_0000")}), ""},
        TextCase{"ByteArrayAtLeastIsRangeUpToFF", "tcp[0] >= x'00 50'", 0, 0, T2(1, "04040000_0050_ffff_ffff_0000"), ""},
        TextCase{"ConstantFieldShiftsValueAndMask", "ip.dsfield.dscp = 46", 0, 0, T2(1, "02010000_00b8_0000_00fc_0000"), ""},
        TextCase{"FlagConstant", "tcp.flags.syn = 1", 0, 0, T2(1, "04010600_0002_0000_0002_0000"), ""},
        TextCase{"NetNumberSrc", "src net 10", 0, 0, T2(1, "02010600_0a00_0000_ff00_0000"), ""},
        TextCase{"NetNumberEither", "net 10", 0, 0,
                 Join({T2(1, "02010600_0a00_0000_ff00_0000"), kOr, T2(2, "02010800_0a00_0000_ff00_0000")}), ""},
        TextCase{"Icmp6NameUnderIp", "ip proto icmp6", 0, 0, T2(1, "02010400_003a_0000_00ff_0000"), ""},
        TextCase{"LessIsAtMost", "less 100", 0, 0, T2(1, "00060000_0000_0064_ffff_0000"), ""},
        TextCase{"LenNotEqual", "len != 60", 0, 0, T2(1, "00070000_003c_003c_ffff_0000"), ""},
        TextCase{"ErrorCrcIsHardwareBit1", "error crc", 0, 0, T2(1, "00080000_0100_0000_ff00_0000"), ""},
        TextCase{"NotNotVlanCancels", "not not vlan", 0, 0, T2(1, "01050600_8100_88a8_ffff_0000"), ""},
        TextCase{"NotNotVlanConverts", "not not vlan", 1, 0,
                 Join({"07000800_0100_0000", "07000800_0100_0100", T2(1, "01050600_8100_88a8_ffff_0000")}), ""},
        TextCase{"MplsLabelThenNegatedAny", "mpls 100 and not mpls", 0, 0,
                 Join({T2(1, "01050600_8847_8848_ffff_0000"), kAnd,
                       "06001800_01040200_01010700_00064100_00000000_fffff100"}), ""},
        TextCase{"HostRangeBothIsTwoRanges", "src and dst hostrange 10.0.0.1-10.0.0.9", 0, 0,
                 Join({"06001800_01040100_02040600_0a000001_0a000009_ffffffff", kAnd,
                       "06001800_01040200_02040800_0a000001_0a000009_ffffffff"}), ""},
        // An inner group's packet-length test stays in the node of that group.
        TextCase{"InnerGroupKeepsItsWideTest", "tcp port 80 and (host 10.0.0.1 or less 100)", 1, 0,
                 Join({"07000800_0100_0000", kAnd, "07000800_0200_0000", "07000800_0100_0300", kTcpSrc80, kOr,
                       kTcpDst80, "07000800_0200_0500", "06001800_01040300_02010600_0a000001_00000000_ffffffff", kOr,
                       "06001800_01040400_02010800_0a000001_00000000_ffffffff", kOr,
                       T2(5, "00060000_0000_0064_ffff_0000")}), ""},
        TextCase{"OffsetBeyondI16IsRefused", "ip[65534:2] = 1", 0, 3, "",
                 "Offset reference exceeds maximum supported byte offset (65534 > 512)"},
        TextCase{"OffsetBeyond32BitsIsRefused", "ip[4294967295] = 1", 1, 3, "",
                 "Offset reference exceeds maximum supported byte offset (4294967295 > 512)"},
        TextCase{"OffsetLimitAccepted", "ether[512] = 1", 0, 0, T2(1, "01010001_0100_0000_ff00_0000"), ""},
        TextCase{"BuilderMessageStands", "ether[1] = x'01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10'", 1, 3, "",
                 "Test byte array exceeds maximum filter length (18 > 16)"},
        TextCase{"FilterVariableNotExpanded", "${web}", 1, 4, "", "Internal error encountered while compiling filter"},
        TextCase{"ParseErrorKeepsParserText", "host 1.2.3.4 )", 1, 5, "", "Unexpected token: )"}),
    [](const ::testing::TestParamInfo<TextCase> &info) { return std::string(info.param.name); });

// A program that compiles before it set up the parser gets code 5 with the
// code's text, not an empty one.
TEST(CompileWithoutParser, FailsWithCodeFiveAndItsText) {
    int code = 0;
    char err[128] = "";
    // Uses plain TEST and not the fixture, because the parser must not be set up. The text itself
    // is valid, so code 5 comes from the missing set-up alone.
    EXPECT_EQ(BPFCompileFilter("tcp port 80", HWF_DEFAULT_ARRAY_SIZE, 1, 8, 20, 0, 1, sizeof err, err, &code), nullptr);
    EXPECT_EQ(code, 5);
    EXPECT_STREQ(err, "Parsing error with BPF expression");
}

TEST_F(Compile, NullAndBlankExpressions) {
    int code = 77;
    char err[64] = "";
    // A null text is turned away without touching code, which keeps its 77. The next call shows
    // that a null code pointer also gives no filter, even for a valid text.
    EXPECT_EQ(BPFCompileFilter(nullptr, HWF_DEFAULT_ARRAY_SIZE, 1, 8, 20, 0, 1, sizeof err, err, &code), nullptr);
    EXPECT_EQ(code, 77);
    EXPECT_EQ(BPFCompileFilter("tcp", HWF_DEFAULT_ARRAY_SIZE, 1, 8, 20, 0, 1, sizeof err, err, nullptr), nullptr);
    for (int convert = 0; convert < 2; convert++) {
        // A blank text succeeds with one node that holds a single test, the same with and without
        // conversion. The 9 passed here shows up as 0900 in the two node elements.
        HwFilterArray *a = BPFCompileFilter("   ", HWF_DEFAULT_ARRAY_SIZE, 9, 8, 20, 0, convert, sizeof err, err, &code);
        ASSERT_NE(a, nullptr);
        // The three elements compared below are 8, 8 and 20 bytes long, 36 of these 56.
        EXPECT_EQ(a->usedBytes, 56);
        EXPECT_EQ(a->nodeCount, 1);
        EXPECT_EQ(ElementsHex(a), Hex("07000800_0900_0000 07000800_0900_0100 06001400_01020100_00010000_0000_0000_0000_0000"));
        // A blank text does not write the code, so a caller cannot wait for a 0 here and has to
        // test the returned pointer.
        EXPECT_EQ(code, 77);
        BPFFreeFilter(a);
    }
}

TEST_F(Compile, SuccessWritesCodeZeroAndNodeFilterHeader) {
    int code = 77;
    char err[64] = "x";
    HwFilterArray *a = BPFCompileFilter("tcp port 80 or udp", HWF_DEFAULT_ARRAY_SIZE, 1, 8, 20, 0, 1, sizeof err, err, &code);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(code, 0);
    EXPECT_STREQ(err, "");
    EXPECT_EQ(HeaderHex(a).substr(0, 8), "01000200");
    EXPECT_NE(a->nodeElementCount, 0);
    EXPECT_EQ(a->cwUsed, 3);
    BPFFreeFilter(a);
}

TEST_F(Compile, CapacityExceeded) {
    int code = -1;
    char err[128] = "";
    EXPECT_EQ(BPFCompileFilter("host 10.0.0.1", HWF_DEFAULT_ARRAY_SIZE, 1, 1, 3, 0, 1, sizeof err, err, &code), nullptr);
    EXPECT_EQ(code, 1);
    EXPECT_STREQ(err, "Compiled BPF expression exceeds hardware capacity");
    // Four tests of 20 bytes are 80 bytes before any operator, more than the 60 allowed. The
    // limits 8 and 20 are the usual ones again, so the code is 2 and not 1.
    EXPECT_EQ(BPFCompileFilter("port 80", 60, 1, 8, 20, 0, 0, sizeof err, err, &code), nullptr);
    EXPECT_EQ(code, 2);
    EXPECT_STREQ(err, "Compiled BPF expression exceeds output buffer size");
}

// Trees the parser never builds but the REST service can, from JSON.
struct TreeBuilder {
    // Without the last two arguments the node only names a protocol. Fields not set here stay zero
    // from AllocBPFNode; rows that need more fill in value afterwards.
    BPFNode *Prim(uint32_t flags, int32_t primType = BPF_PRIM_PROTO, int32_t valueType = BPF_VAL_NULL) {
        BPFNode *n = AllocBPFNode(BPF_NODE_PRIMITIVE);
        n->primType = primType;
        n->valueType = valueType;
        n->flags = flags;
        return n;
    }
    BPFNode *Text(uint32_t flags, int32_t primType, int32_t valueType, const char *text) {
        BPFNode *n = Prim(flags, primType, valueType);
        std::strcpy(n->value.text, text);
        return n;
    }
    BPFNode *Op(int32_t type, BPFNode *l, BPFNode *r) {
        BPFNode *n = AllocBPFNode(type);
        n->left = l;
        n->right = r;
        return n;
    }
    BPFNode *Not(BPFNode *c) {
        BPFNode *n = AllocBPFNode(BPF_NODE_NOT);
        n->child = c;
        return n;
    }
};

// build is a plain function pointer, so the lambdas in the table cannot capture. The rows hold
// functions and not trees, so a tree is made inside its own test and freed there.
struct TreeCase {
    const char *name;
    BPFNode *(*build)(TreeBuilder &);
    int code;
    std::string elements;
    const char *message;
};

class CompileTree : public Compile, public ::testing::WithParamInterface<TreeCase> {};

TEST_P(CompileTree, Compiles) {
    const TreeCase &c = GetParam();
    TreeBuilder b;
    BPFNode *tree = c.build(b);
    char err[128] = "";
    int code = -1;
    // The compile does not take over the tree: the test frees it below, whatever the outcome.
    // Optimizer and conversion are off, so the elements follow the shape of the tree.
    HwFilterArray *a = BPFCompileFilterTree(tree, HWF_DEFAULT_ARRAY_SIZE, 1, 8, 20, 0, 0, sizeof err, err, &code);
    EXPECT_EQ(code, c.code);
    EXPECT_STREQ(err, c.message);
    if (c.code == 0) {
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(ElementsHex(a), Hex(c.elements));
    } else {
        EXPECT_EQ(a, nullptr);
    }
    BPFFreeFilter(a);
    FreeBPFTree(tree);
}

// The id is part of the string, so these three fit only where tcp, udp and ip are the first,
// second and third test of the output.
const std::string kTcp1 = T2(1, "04010000_0000_0000_0000_0000");
const std::string kUdp2 = T2(2, "05010000_0000_0000_0000_0000");
const std::string kIp3 = T2(3, "02010000_0000_0000_0000_0000");

// An operator that is the left operand of another is written without brackets, while one on the
// right or under a NOT gets them. Among the failing rows, a malformed tree is code 4, a value that
// is badly written or out of range is code 3, and the byte array that is too long is code 5.
INSTANTIATE_TEST_SUITE_P(
    Trees, CompileTree,
    ::testing::Values(
        TreeCase{"RightOperandOperatorIsBracketed",
                 [](TreeBuilder &b) {
                     return b.Op(BPF_NODE_OR, b.Prim(BPF_PROTO_TCP),
                                 b.Op(BPF_NODE_AND, b.Prim(BPF_PROTO_UDP), b.Prim(BPF_PROTO_IP)));
                 },
                 0, Join({kTcp1, kOr, kOpen, kUdp2, kAnd, kIp3, kClose}), ""},
        TreeCase{"NegatedOperatorIsBracketed",
                 [](TreeBuilder &b) { return b.Not(b.Op(BPF_NODE_AND, b.Prim(BPF_PROTO_TCP), b.Prim(BPF_PROTO_UDP))); },
                 0, Join({kNot, kOpen, kTcp1, kAnd, kUdp2, kClose}), ""},
        TreeCase{"LeftOperandOperatorNeedsNoBrackets",
                 [](TreeBuilder &b) {
                     return b.Op(BPF_NODE_OR, b.Op(BPF_NODE_AND, b.Prim(BPF_PROTO_TCP), b.Prim(BPF_PROTO_UDP)),
                                 b.Prim(BPF_PROTO_IP));
                 },
                 0, Join({kTcp1, kAnd, kUdp2, kOr, kIp3}), ""},
        TreeCase{"DoubleNotCancels", [](TreeBuilder &b) { return b.Not(b.Not(b.Prim(BPF_PROTO_TCP))); }, 0, kTcp1, ""},
        TreeCase{"NullTree", [](TreeBuilder &) -> BPFNode * { return nullptr; }, 4, "",
                 "internal error: invalid BPF tree format"},
        TreeCase{"MissingChild", [](TreeBuilder &b) { return b.Not(nullptr); }, 4, "",
                 "internal error: invalid BPF tree format"},
        TreeCase{"UnknownNodeType",
                 [](TreeBuilder &b) {
                     BPFNode *n = b.Prim(BPF_PROTO_TCP);
                     // Changed after allocation, so the node has the storage of a primitive and
                     // just its kind is unknown.
                     n->nodeType = 7;
                     return b.Not(n);
                 },
                 4, "", "internal error: invalid BPF tree node type"},
        TreeCase{"HostWithIpAndArp",
                 [](TreeBuilder &b) {
                     return b.Text(BPF_PROTO_IP | BPF_PROTO_ARP | BPF_DIR_SRC, BPF_PRIM_HOST, BPF_VAL_IPADDR, "10.0.0.1");
                 },
                 3, "", "Invalid argument encountered while compiling filter"},
        TreeCase{"BadIp4Address",
                 [](TreeBuilder &b) { return b.Text(BPF_PROTO_IP | BPF_DIR_SRC, BPF_PRIM_HOST, BPF_VAL_IPADDR, "10.0.0"); },
                 3, "", "Invalid IPv4 address format: 10.0.0"},
        TreeCase{"BadMacAddress",
                 [](TreeBuilder &b) { return b.Text(BPF_PROTO_ETHER | BPF_DIR_DST, BPF_PRIM_HOST, BPF_VAL_HWADDR, "00:11"); },
                 3, "", "Invalid hardware address format: 00:11"},
        TreeCase{"BadHostPortRange",
                 [](TreeBuilder &b) {
                     BPFNode *n = b.Prim(BPF_PROTO_TCP | BPF_DIR_SRC, BPF_PRIM_HOSTPORT, BPF_VAL_PAIR);
                     n->value.pair = {BPF_VAL_IP6ADDR_RANGE, 1, {80, 0}, {"fe80::1", "fe80::x"}};
                     return n;
                 },
                 3, "", "Invalid IPv6 address host range used with hostport: fe80::1-fe80::x"},
        TreeCase{"UnknownIpProtoName",
                 [](TreeBuilder &b) { return b.Text(BPF_PROTO_IP, BPF_PRIM_PROTOCOL, BPF_VAL_PROTO_NAME, "gre"); },
                 3, "", "Unrecognized IPv4 protocol name: gre"},
        TreeCase{"AccessorOnTwoProtocols",
                 [](TreeBuilder &b) {
                     // An accessor has to belong to one protocol. The ID in the message is the two
                     // protocol bits together, in decimal: 12288 = 4096 + 8192.
                     BPFNode *n = b.Prim(BPF_PROTO_TCP | BPF_PROTO_UDP, BPF_PRIM_ACCESSOR, BPF_VAL_ACC);
                     n->value.acc.length = 1;
                     return n;
                 },
                 3, "", "Unrecognized protocol used with data accessor: ID=12288"},
        // The byte-array converter refuses more than 16 bytes with its own text.
        TreeCase{"ByteArrayOfSeventeenBytes",
                 [](TreeBuilder &b) {
                     BPFNode *n = b.Prim(BPF_PROTO_TCP, BPF_PRIM_ACCESSOR, BPF_VAL_ACC);
                     n->value.acc.accType = BPF_ACC_ARRAY;
                     std::strcpy(n->value.acc.arrayText, "x'01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11'");
                     return n;
                 },
                 5, "", "byte array exceeds 16 bytes"},
        // Values that do not fit their field are refused, never cut.
        TreeCase{"PortBeyond16Bits",
                 [](TreeBuilder &b) {
                     BPFNode *n = b.Prim(BPF_PROTO_TCP | BPF_DIR_SRC, BPF_PRIM_PORT, BPF_VAL_NUMBER);
                     // The low 16 bits of 65616 are 80, so a value cut to its field would compile
                     // as port 80 without an error. The same goes for 65636 and 100 in the next
                     // row.
                     n->value.number = 65536 + 80;
                     return n;
                 },
                 3, "", "Invalid argument encountered while compiling filter"},
        TreeCase{"LessBeyond16Bits",
                 [](TreeBuilder &b) {
                     BPFNode *n = b.Prim(0, BPF_PRIM_LESS, BPF_VAL_NUMBER);
                     n->value.number = 65536 + 100;
                     return n;
                 },
                 3, "", "Packet length exceeds maximum size (16383)"},
        TreeCase{"FilterVariable", [](TreeBuilder &b) { return b.Text(0, BPF_PRIM_FILTERVAR, BPF_VAL_FILTER_VAR, "web"); },
                 4, "", "Internal error encountered while compiling filter"}),
    [](const ::testing::TestParamInfo<TreeCase> &info) { return std::string(info.param.name); });

// The same call fails twice, without and then with a text from the optimizer: the optimizer's text
// is kept, and where there is none the compile writes a general one. Both are code 6.
TEST_F(Compile, OptimizerFailureIsCode6) {
    char err[128] = "";
    int code = -1;
    g_optimizerMode = OptimizerMode::Fail;
    EXPECT_EQ(BPFCompileFilter("tcp", HWF_DEFAULT_ARRAY_SIZE, 1, 8, 20, 1, 1, sizeof err, err, &code), nullptr);
    EXPECT_EQ(code, 6);
    EXPECT_STREQ(err, "internal error encountered while optimizing filter");
    g_optimizerMode = OptimizerMode::FailWithMessage;
    EXPECT_EQ(BPFCompileFilter("tcp", HWF_DEFAULT_ARRAY_SIZE, 1, 8, 20, 1, 1, sizeof err, err, &code), nullptr);
    EXPECT_EQ(code, 6);
    EXPECT_STREQ(err, "optimizer refused");
}

TEST_F(Compile, OptimizedTreeIsCompiledInstead) {
    char err[128] = "";
    int code = -1;
    // The text says tcp but the optimizer returns udp, so a udp test in the result proves that the
    // optimizer's tree was the one compiled.
    g_optimizerMode = OptimizerMode::ReturnUdp;
    HwFilterArray *a = BPFCompileFilter("tcp", HWF_DEFAULT_ARRAY_SIZE, 1, 8, 20, 1, 0, sizeof err, err, &code);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(ElementsHex(a), Hex(T2(1, "05010000_0000_0000_0000_0000")));
    BPFFreeFilter(a);
}

}  // namespace
