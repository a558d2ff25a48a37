// Element builders and array primitives: each row is one call and the exact
// bytes (or code and text) it must leave in a fresh array.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "hwf_hex.h"
#include "tavix.h"

using namespace hwftest;

namespace {

// One array together with the context the builders write through. ctx points at err and a of the
// same object, so an Array is used where it was built and not copied. a is declared before ctx
// because members are initialised in declaration order and ctx takes the pointer.
struct Array {
    HwFilterArray *a;
    char err[128] = {};
    HwFltr ctx;
    // The defaults give 8 units of 20 compare words, a capacity of 160; tests that must run out of
    // capacity or room pass smaller numbers. The 1 in ctx is the first element id, so the first
    // test appended carries 0100 in its id field.
    explicit Array(int size = HWF_DEFAULT_ARRAY_SIZE, int units = 8, int words = 20)
        : a(HwFilter_AllocFilterArray(size, units, words)), ctx{err, sizeof err, 0, 1, a} {}
    // a is null when the allocation was refused, and BPFFreeFilter accepts that.
    ~Array() { BPFFreeFilter(a); }
};

const uint8_t kIp1[4] = {10, 0, 0, 1};
// Passed ahead of kIp1 in the address range row, so the expected bytes show that the two ends get
// sorted.
const uint8_t kIp9[4] = {10, 0, 0, 9};
// Four different bytes, so the expected values show which part of the address a mask keeps.
const uint8_t kIp1234[4] = {10, 1, 2, 3};
const uint8_t kMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
const uint8_t kIp6[16] = {0x20, 0x01, 0x0d, 0xb8, 0x00, 0x01, 0x00, 0x02, 0, 0, 0, 0, 0, 0, 0, 1};
const uint8_t kV16[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t kFF16[16] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                           0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// Tests as laid out by the builders, named for reuse in the rows below.
const std::string kTcpSrc80 = "06001400_01020100_04010000_0050_0000_ffff_0000";
// A test starts with 12 bytes that include its size, compare length, id, anchor, op and word
// offset. Two values and a mask follow, each as long as the compare length, and zeros pad the
// whole to a multiple of 4. Here 12 + 3 * 2 = 18 bytes become 20, the 14 (hex) in the size field.
// Size, id and offset are stored low byte first, while values and masks stay in packet order.
const std::string kTcpDst80 = "06001400_01020200_04010100_0050_0000_ffff_0000";
// The id is part of these bytes: the TCP pair has ids 1 and 2, this pair 3 and 4. The constants
// therefore fit only where the tests are appended in that order. Brackets and operators between
// them take no id.
const std::string kUdpSrc80 = "06001400_01020300_05010000_0050_0000_ffff_0000";
const std::string kUdpDst80 = "06001400_01020400_05010100_0050_0000_ffff_0000";

// Puts a space between elements and none before the first, the same form as the rows that write
// several elements in one string.
std::string Join(std::initializer_list<std::string> parts) {
    std::string s;
    for (const auto &p : parts) {
        s += (s.empty() ? "" : " ") + p;
    }
    return s;
}

struct BuilderCase {
    const char *name;
    // Gets the context of a fresh Array. The NullContext row ignores it and passes null itself,
    // which still lets the harness check that the array was not touched.
    std::function<int(HwFltr *)> call;
    int code;
    std::string elements;  // exact bytes of every element appended
    const char *message;   // what the error buffer holds afterwards
};

// Exact values for source and destination that lie side by side are merged into one longer test:
// port 80 on both sides is the single 4-byte value 0050_0050. Ranges and masked nets are not
// merged and become two tests joined by AND, each with its own id and offset.
class BuilderTable : public ::testing::TestWithParam<BuilderCase> {};

TEST_P(BuilderTable, AppendsExactBytes) {
    const BuilderCase &c = GetParam();
    Array arr;
    ASSERT_NE(arr.a, nullptr);
    EXPECT_EQ(c.call(&arr.ctx), c.code);
    // Compared after failures too: a row with a code other than 0 expects no elements, so a
    // refused call may not leave a half-built expression behind.
    EXPECT_EQ(ElementsHex(arr.a), Hex(c.elements));
    EXPECT_STREQ(arr.err, c.message);
}

// Zero flags for rows in which no level is negated. It has static storage, so the lambdas can use
// it without a capture and still convert to the call type.
const int32_t kNoNeg[8] = {};

// The parent argument decides the outer brackets, which matter because the parser joins operands
// from left to right without precedence. An OR of several tests is bracketed under AND and NOT but
// left bare under OR or at the top. An AND of several tests is bracketed under OR and NOT but left
// bare under AND or at the top. A single test gets none. Inner groups follow the same rule:
// RarpHostEitherAtTop leaves its AND bare but brackets the OR of the two addresses.
INSTANTIATE_TEST_SUITE_P(
    Builders, BuilderTable,
    ::testing::Values(
        BuilderCase{"TcpPortEitherAsAndOperand",
                    [](HwFltr *c) { return HwFltr_AddPort(c, HWFLTR_PARENT_AND, 80, HWFLTR_PORT_TCP, HWFLTR_DIR_SRC_OR_DST); },
                    0, Join({kOpen, kTcpSrc80, kOr, kTcpDst80, kClose}), ""},
        BuilderCase{"TcpPortEitherAsOrOperand",
                    [](HwFltr *c) { return HwFltr_AddPort(c, HWFLTR_PARENT_OR, 80, HWFLTR_PORT_TCP, HWFLTR_DIR_SRC_OR_DST); },
                    0, Join({kTcpSrc80, kOr, kTcpDst80}), ""},
        BuilderCase{"TcpPortEitherUnderNot",
                    [](HwFltr *c) { return HwFltr_AddPort(c, HWFLTR_PARENT_NOT, 80, HWFLTR_PORT_TCP, HWFLTR_DIR_SRC_OR_DST); },
                    0, Join({kOpen, kTcpSrc80, kOr, kTcpDst80, kClose}), ""},
        BuilderCase{"TcpPortBothIsOneFourByteTest",
                    [](HwFltr *c) { return HwFltr_AddPort(c, HWFLTR_PARENT_FREE, 80, HWFLTR_PORT_TCP, HWFLTR_DIR_SRC_AND_DST); },
                    0, "06001800_01040100_04010000_00500050_00000000_ffffffff", ""},
        BuilderCase{"TcpOrUdpPortEitherAtTop",
                    [](HwFltr *c) { return HwFltr_AddPort(c, HWFLTR_PARENT_FREE, 80, HWFLTR_PORT_TCP_UDP, HWFLTR_DIR_SRC_OR_DST); },
                    0, Join({kTcpSrc80, kOr, kTcpDst80, kOr, kUdpSrc80, kOr, kUdpDst80}), ""},
        BuilderCase{"TcpOrUdpPortEitherAsAndOperand",
                    [](HwFltr *c) { return HwFltr_AddPort(c, HWFLTR_PARENT_AND, 80, HWFLTR_PORT_TCP_UDP, HWFLTR_DIR_SRC_OR_DST); },
                    0, Join({kOpen, kTcpSrc80, kOr, kTcpDst80, kOr, kUdpSrc80, kOr, kUdpDst80, kClose}), ""},
        BuilderCase{"SctpDstPort",
                    [](HwFltr *c) { return HwFltr_AddPort(c, HWFLTR_PARENT_FREE, 0x1234, HWFLTR_PORT_SCTP, HWFLTR_DIR_DST); },
                    0, "06001400_01020100_06010100_1234_0000_ffff_0000", ""},
        BuilderCase{"PortRangeIsOrdered",
                    [](HwFltr *c) { return HwFltr_AddPortRange(c, HWFLTR_PARENT_FREE, 1000, 20, HWFLTR_PORT_TCP, HWFLTR_DIR_SRC); },
                    0, "06001400_01020100_04040000_0014_03e8_ffff_0000", ""},
        BuilderCase{"PortRangeBothIsTwoTests",
                    [](HwFltr *c) { return HwFltr_AddPortRange(c, HWFLTR_PARENT_OR, 20, 1000, HWFLTR_PORT_UDP, HWFLTR_DIR_SRC_AND_DST); },
                    0, Join({kOpen, "06001400_01020100_05040000_0014_03e8_ffff_0000", kAnd,
                             "06001400_01020200_05040100_0014_03e8_ffff_0000", kClose}), ""},
        BuilderCase{"Ip4HostSrc",
                    [](HwFltr *c) { return HwFltr_AddIp4Host(c, HWFLTR_PARENT_FREE, HWFLTR_ADDR_IP4, kIp1, HWFLTR_DIR_SRC); },
                    0, "06001800_01040100_02010600_0a000001_00000000_ffffffff", ""},
        BuilderCase{"Ip4HostBothIsOneEightByteTest",
                    [](HwFltr *c) { return HwFltr_AddIp4Host(c, HWFLTR_PARENT_FREE, HWFLTR_ADDR_IP4, kIp1, HWFLTR_DIR_SRC_AND_DST); },
                    0, "06002400_01080100_02010600_0a0000010a000001_0000000000000000_ffffffffffffffff", ""},
        // Both addresses in range: two range tests, never one 8-byte range.
        BuilderCase{"Ip4HostRangeBothIsTwoRangeTests",
                    [](HwFltr *c) { return HwFltr_AddIp4HostRange(c, HWFLTR_PARENT_FREE, HWFLTR_ADDR_IP4, kIp9, kIp1, HWFLTR_DIR_SRC_AND_DST); },
                    0, Join({"06001800_01040100_02040600_0a000001_0a000009_ffffffff", kAnd,
                             "06001800_01040200_02040800_0a000001_0a000009_ffffffff"}), ""},
        BuilderCase{"ArpHostSrcAsOrOperand",
                    [](HwFltr *c) { return HwFltr_AddIp4Host(c, HWFLTR_PARENT_OR, HWFLTR_ADDR_ARP, kIp1, HWFLTR_DIR_SRC); },
                    0, Join({kOpen, "06001400_01020100_0201ffff_0806_0000_ffff_0000", kAnd,
                             "06001800_01040200_0b010700_0a000001_00000000_ffffffff", kClose}), ""},
        BuilderCase{"RarpHostEitherAtTop",
                    [](HwFltr *c) { return HwFltr_AddIp4Host(c, HWFLTR_PARENT_FREE, HWFLTR_ADDR_RARP, kIp1, HWFLTR_DIR_SRC_OR_DST); },
                    0, Join({"06001400_01020100_0201ffff_8035_0000_ffff_0000", kAnd, kOpen,
                             "06001800_01040200_0b010700_0a000001_00000000_ffffffff", kOr,
                             "06001800_01040300_0b010c00_0a000001_00000000_ffffffff", kClose}), ""},
        BuilderCase{"Ip4NetPrefix8Src",
                    [](HwFltr *c) { return HwFltr_AddIp4Net(c, HWFLTR_PARENT_FREE, HWFLTR_ADDR_IP4, kIp1234, 8, HWFLTR_DIR_SRC); },
                    0, "06001400_01020100_02010600_0a00_0000_ff00_0000", ""},
        BuilderCase{"Ip4NetMiddleMaskHasLeadByte",
                    [](HwFltr *c) {
                        static const uint8_t mask[4] = {0, 255, 255, 0};
                        return HwFltr_AddIp4NetMask(c, HWFLTR_PARENT_FREE, HWFLTR_ADDR_IP4, kIp1234, mask, HWFLTR_DIR_SRC);
                    },
                    0, "06001800_01040100_02010600_00010200_00000000_00ffff00", ""},
        BuilderCase{"Ip4NetZeroMaskIsEmptyTest",
                    [](HwFltr *c) {
                        // With no mask bits there is nothing to compare, yet an element is still
                        // appended: the 12-byte start alone, with compare length 0 and no values
                        // or mask. The caller's expression thus keeps its operand.
                        static const uint8_t mask[4] = {};
                        return HwFltr_AddIp4NetMask(c, HWFLTR_PARENT_FREE, HWFLTR_ADDR_IP4, kIp1234, mask, HWFLTR_DIR_DST);
                    },
                    0, "06000c00_01000100_02010800", ""},
        BuilderCase{"Ip4NetBothIsTwoTests",
                    [](HwFltr *c) { return HwFltr_AddIp4Net(c, HWFLTR_PARENT_FREE, HWFLTR_ADDR_IP4, kIp1234, 16, HWFLTR_DIR_SRC_AND_DST); },
                    0, Join({"06001400_01020100_02010600_0a01_0000_ffff_0000", kAnd,
                             "06001400_01020200_02010800_0a01_0000_ffff_0000"}), ""},
        BuilderCase{"Ip4NetPrefixTooLong",
                    [](HwFltr *c) { return HwFltr_AddIp4Net(c, HWFLTR_PARENT_FREE, HWFLTR_ADDR_IP4, kIp1234, 33, HWFLTR_DIR_SRC); },
                    3, "", ""},
        BuilderCase{"Ip6HostDst",
                    [](HwFltr *c) { return HwFltr_AddIp6Host(c, HWFLTR_PARENT_FREE, kIp6, HWFLTR_DIR_DST); },
                    0, "06003c00_01100100_03010c00_20010db8000100020000000000000001_"
                       "00000000000000000000000000000000_ffffffffffffffffffffffffffffffff", ""},
        BuilderCase{"Ip6NetPrefix64Src",
                    [](HwFltr *c) { return HwFltr_AddIp6Net(c, HWFLTR_PARENT_FREE, kIp6, 64, HWFLTR_DIR_SRC); },
                    0, "06002400_01080100_03010400_20010db800010002_0000000000000000_ffffffffffffffff", ""},
        BuilderCase{"Ip6NetPrefixTooLong",
                    [](HwFltr *c) { return HwFltr_AddIp6Net(c, HWFLTR_PARENT_FREE, kIp6, 129, HWFLTR_DIR_SRC); },
                    3, "", ""},
        BuilderCase{"EtherHostEitherSourceFirst",
                    [](HwFltr *c) { return HwFltr_AddEtherHost(c, HWFLTR_PARENT_FREE, kMac, HWFLTR_DIR_SRC_OR_DST); },
                    0, Join({"06002000_01060100_01010300_001122334455_000000000000_ffffffffffff_0000", kOr,
                             "06002000_01060200_01010000_001122334455_000000000000_ffffffffffff_0000"}), ""},
        BuilderCase{"EtherHostBothIsOneTwelveByteTest",
                    [](HwFltr *c) { return HwFltr_AddEtherHost(c, HWFLTR_PARENT_FREE, kMac, HWFLTR_DIR_SRC_AND_DST); },
                    0, "06003000_010c0100_01010000_001122334455001122334455_000000000000000000000000_"
                       "ffffffffffffffffffffffff", ""},
        BuilderCase{"HostPortEitherAtTop",
                    [](HwFltr *c) {
                        // Source address goes with source port and destination with destination;
                        // the pairs are never mixed. Each AND pair is bracketed because an OR
                        // joins them, while the OR itself stays bare at the top. The null second
                        // address and second port 0 leave both tests as exact compares with an
                        // empty second value.
                        return HwFltr_AddIpHostRangePortRange(c, HWFLTR_PARENT_FREE, HWFLTR_FAMILY_IP4, HWFLTR_PORT_TCP, 0, 0,
                                                              HWFLTR_DIR_SRC_OR_DST, kIp1, nullptr, 80, 0);
                    },
                    0, Join({kOpen, "06001800_01040100_02010600_0a000001_00000000_ffffffff", kAnd,
                             "06001400_01020200_04010000_0050_0000_ffff_0000", kClose, kOr, kOpen,
                             "06001800_01040300_02010800_0a000001_00000000_ffffffff", kAnd,
                             "06001400_01020400_04010100_0050_0000_ffff_0000", kClose}), ""},
        BuilderCase{"NetPortRangeSrcAsAndOperand",
                    [](HwFltr *c) {
                        static const uint8_t mask[4] = {255, 0, 0, 0};
                        return HwFltr_AddIpNetPortRange(c, HWFLTR_PARENT_AND, HWFLTR_FAMILY_IP4, HWFLTR_PORT_UDP, 1,
                                                        HWFLTR_DIR_SRC, kIp1234, mask, 90, 80);
                    },
                    0, Join({"06001400_01020100_02010600_0a00_0000_ff00_0000", kAnd,
                             "06001400_01020200_05040000_0050_005a_ffff_0000"}), ""},
        BuilderCase{"IpProto", [](HwFltr *c) { return HwFltr_AddIpProto(c, 6); },
                    0, "06001400_01020100_02010400_0006_0000_00ff_0000", ""},
        BuilderCase{"Ip6Proto", [](HwFltr *c) { return HwFltr_AddIp6Proto(c, 17); },
                    0, "06001400_01020100_03010300_1100_0000_ff00_0000", ""},
        BuilderCase{"EtherProto", [](HwFltr *c) { return HwFltr_AddEtherProto(c, 0x86dd); },
                    0, "06001400_01020100_0201ffff_86dd_0000_ffff_0000", ""},
        BuilderCase{"EtherMulticastUnderNot", [](HwFltr *c) { return HwFltr_AddEtherMulticast(c, HWFLTR_PARENT_NOT); },
                    0, Join({kOpen, "06001400_01020100_01010000_0100_0000_0100_0000", kAnd, kNot,
                             "06002000_01060200_01010000_ffffffffffff_000000000000_ffffffffffff_0000", kClose}), ""},
        BuilderCase{"Ip4Broadcast", [](HwFltr *c) { return HwFltr_AddIp4Broadcast(c); },
                    0, "06001800_01040100_02010800_ffffffff_00000000_ffffffff", ""},
        BuilderCase{"Ip4Multicast", [](HwFltr *c) { return HwFltr_AddIp4Multicast(c); },
                    0, "06001400_01020100_02010800_e000_0000_f000_0000", ""},
        BuilderCase{"Ip6Multicast", [](HwFltr *c) { return HwFltr_AddIp6Multicast(c); },
                    0, "06001400_01020100_03010c00_ff00_0000_ff00_0000", ""},
        BuilderCase{"TwoVlanLevelsAtTop",
                    [](HwFltr *c) {
                        // Each level takes two tests, one for the tag type (0x8100 or 0x88a8) and
                        // one for the id under mask 0x0fff. The next level lies two words further
                        // on, so the offsets run 6, 7, then 8, 9. The ids 100 and 200 appear as
                        // 0064 and 00c8.
                        static const int32_t ids[2] = {100, 200};
                        return HwFltr_AddVlanTag(c, HWFLTR_PARENT_FREE, 2, ids, kNoNeg);
                    },
                    0, Join({"06001400_01020100_01050600_8100_88a8_ffff_0000", kAnd,
                             "06001400_01020200_01010700_0064_0000_0fff_0000", kAnd,
                             "06001400_01020300_01050800_8100_88a8_ffff_0000", kAnd,
                             "06001400_01020400_01010900_00c8_0000_0fff_0000"}), ""},
        BuilderCase{"AnyVlanIsTagTestAlone",
                    [](HwFltr *c) {
                        // An id of -1 accepts any id, so the id test is dropped and only the tag
                        // type is checked.
                        static const int32_t ids[1] = {-1};
                        return HwFltr_AddVlanTag(c, HWFLTR_PARENT_AND, 1, ids, kNoNeg);
                    },
                    0, "06001400_01020100_01050600_8100_88a8_ffff_0000", ""},
        BuilderCase{"NegatedVlanIdKeepsTagTest",
                    [](HwFltr *c) {
                        // Only the id test is negated. The tag test stays positive, so the result
                        // reads "tagged, but not with 0xabc"; a NOT over both would also let
                        // untagged frames match. The brackets keep the NOT and its AND together
                        // under the OR parent.
                        static const int32_t ids[1] = {0xabc}, neg[1] = {1};
                        return HwFltr_AddVlanTag(c, HWFLTR_PARENT_OR, 1, ids, neg);
                    },
                    0, Join({kOpen, "06001400_01020100_01050600_8100_88a8_ffff_0000", kAnd, kNot,
                             "06001400_01020200_01010700_0abc_0000_0fff_0000", kClose}), ""},
        BuilderCase{"VlanTooManyLevels",
                    [](HwFltr *c) {
                        // Nine levels are refused with code 3, no text and an empty array. The row
                        // brings its own flags because kNoNeg has only eight entries.
                        static const int32_t ids[9] = {-1, -1, -1, -1, -1, -1, -1, -1, -1}, neg[9] = {};
                        return HwFltr_AddVlanTag(c, HWFLTR_PARENT_FREE, 9, ids, neg);
                    },
                    3, "", ""},
        BuilderCase{"MplsLabelThenNegatedAny",
                    [](HwFltr *c) {
                        // A negated -1 at the second level means that no second label follows,
                        // which the bottom-of-stack bit of the first label tells. Label 100
                        // shifted left by 12 is 0x64000; adding the bit 0x100 gives 0x64100, and
                        // the mask fffff100 checks label and bit in one test.
                        static const int32_t labels[2] = {100, -1}, neg[2] = {0, 1};
                        return HwFltr_AddMplsLabel(c, HWFLTR_PARENT_FREE, 2, labels, neg);
                    },
                    0, Join({"06001400_01020100_01050600_8847_8848_ffff_0000", kAnd,
                             "06001800_01040200_01010700_00064100_00000000_fffff100"}), ""},
        BuilderCase{"NegatedAnyMplsAlone",
                    [](HwFltr *c) {
                        // With no label before it, a negated -1 means no MPLS at all, so the type
                        // test itself is negated. A NOT with one operand needs no brackets under
                        // AND.
                        static const int32_t labels[1] = {-1}, neg[1] = {1};
                        return HwFltr_AddMplsLabel(c, HWFLTR_PARENT_AND, 1, labels, neg);
                    },
                    0, Join({kNot, "06001400_01020100_01050600_8847_8848_ffff_0000"}), ""},
        BuilderCase{"NegatedMplsLabelThenLabel",
                    [](HwFltr *c) {
                        // The second label exists only if the first one's bottom-of-stack bit is
                        // clear. That check is a test of its own because the first label is
                        // negated: inside the NOT, the bit would be negated along with the label.
                        // Label 16 shifted left by 12 gives 00010000, two words after the first
                        // label.
                        static const int32_t labels[2] = {0xfffff, 16}, neg[2] = {1, 0};
                        return HwFltr_AddMplsLabel(c, HWFLTR_PARENT_FREE, 2, labels, neg);
                    },
                    0, Join({"06001400_01020100_01050600_8847_8848_ffff_0000", kAnd, kNot,
                             "06001800_01040200_01010700_fffff000_00000000_fffff000", kAnd,
                             "06001400_01020300_01010800_0000_0000_0100_0000", kAnd,
                             "06001800_01040400_01010900_00010000_00000000_fffff000"}), ""},
        BuilderCase{"PacketError", [](HwFltr *c) { return HwFltr_AddPacketError(c, 5); },
                    0, "06001400_01020100_00080000_0500_0000_ff00_0000", ""},
        BuilderCase{"PacketLenLargestAccepted",
                    [](HwFltr *c) { return HwFltr_AddPacketLen(c, HWFLTR_LEN_AT_MOST, 16383); },
                    0, "06001400_01020100_00060000_0000_3fff_ffff_0000", ""},
        BuilderCase{"PacketLenTooLarge",
                    [](HwFltr *c) { return HwFltr_AddPacketLen(c, HWFLTR_LEN_AT_MOST, 16384); },
                    3, "", "Packet length exceeds maximum size (16383)"},
        BuilderCase{"NullContext", [](HwFltr *) { return HwFltr_AddPort(nullptr, 1, 80, 1, 0); }, 3, "", ""},
        BuilderCase{"BadDirection", [](HwFltr *c) { return HwFltr_AddPort(c, 1, 80, 1, 4); }, 3, "", ""},
        BuilderCase{"BadPortProto", [](HwFltr *c) { return HwFltr_AddPort(c, 1, 80, 0, 0); }, 3, "", ""},
        BuilderCase{"BadAddrKind", [](HwFltr *c) { return HwFltr_AddIp4Host(c, 1, 0, kIp1, 0); }, 3, "", ""},
        BuilderCase{"MissingAddress", [](HwFltr *c) { return HwFltr_AddIp6Host(c, 1, nullptr, 0); }, 3, "", ""}),
    [](const ::testing::TestParamInfo<BuilderCase> &info) { return std::string(info.param.name); });

TEST(HwFilterArray, NewArrayHeader) {
    Array arr;
    // In order: 4 fixed bytes, 20 bytes used (just the header), size 0x0fe4 or 4068, three
    // counters at 0, capacity 0xa0 or 160 = 8 * 20, then the 8 and the 20 themselves.
    EXPECT_EQ(HeaderHex(arr.a), "01000200" "1400" "e40f" "0000" "0000" "0000" "a000" "08" "14" "00" "00");
}

TEST(HwFilterArray, SizesTheHeaderCannotDescribeAreRefused) {
    // 19 is one byte short of the header, 65536 no longer fits the 16-bit size field, and 256
    // units do not fit the single byte kept for them.
    EXPECT_EQ(HwFilter_AllocFilterArray(19, 8, 20), nullptr);
    EXPECT_EQ(HwFilter_AllocFilterArray(65536, 8, 20), nullptr);
    EXPECT_EQ(HwFilter_AllocFilterArray(100, 256, 20), nullptr);
}

TEST(HwFilterArray, PacketLenKinds) {
    // Indexed by kind, so the order must match the kind values 0 to 5. Strict comparisons are
    // built as the complement of a range: "> 100" has the same bounds 0 to 100 as "<= 100" and
    // differs only in the byte that is 07 in place of 06.
    const char *expected[] = {
        "06001400_01020100_00070000_0000_0064_ffff_0000",  // > 100
        "06001400_01020100_00070000_0064_ffff_ffff_0000",  // < 100
        "06001400_01020100_00060000_0064_ffff_ffff_0000",  // >= 100
        "06001400_01020100_00060000_0000_0064_ffff_0000",  // <= 100
        "06001400_01020100_00060000_0064_0064_ffff_0000",  // = 100
        "06001400_01020100_00070000_0064_0064_ffff_0000",  // != 100
    };
    for (int kind = 0; kind < 6; kind++) {
        Array arr;
        EXPECT_EQ(HwFltr_AddPacketLen(&arr.ctx, kind, 100), 0);
        EXPECT_EQ(ElementsHex(arr.a), Hex(expected[kind])) << "kind " << kind;
    }
    Array arr;
    // The first value past the last kind is refused, not taken as one of the others.
    EXPECT_EQ(HwFltr_AddPacketLen(&arr.ctx, 6, 100), 3);
}

TEST(HwFilterArray, SixteenByteTestAtEvenOffsetFitsAtOddOffsetFails) {
    Array arr;
    EXPECT_EQ(HwFltr_AddFilterElement(&arr.ctx, 1, HWFLTR_ANCHOR_ETHER, 1, 0, kV16, nullptr, kFF16, 16), 0);
    EXPECT_EQ(ElementsHex(arr.a), Hex("06003c00_01100100_01010000_0102030405060708090a0b0c0d0e0f10_"
                                      "00000000000000000000000000000000_ffffffffffffffffffffffffffffffff"));
    // Two bytes make one compare word, so 16 bytes cost 8.
    EXPECT_EQ(arr.a->cwUsed, 8);
    // An odd offset needs a lead byte: 1 + 16 = 17 bytes, rounded up to 18 to fill whole words.
    // That is over the limit of 16, although the value itself is not, and the message gives the
    // rounded length.
    EXPECT_EQ(HwFltr_AddFilterElement(&arr.ctx, 1, HWFLTR_ANCHOR_ETHER, 1, 1, kV16, nullptr, kFF16, 16), 3);
    EXPECT_STREQ(arr.err, "Test byte array exceeds maximum filter length (18 > 16)");
    EXPECT_EQ(arr.a->elementCount, 1);
}

TEST(HwFilterArray, OneByteTestAtOddOffsetHasLeadByte) {
    Array arr;
    const uint8_t v = 0x11, m = 0xff;
    // Byte 9 is the second half of word 4. The test therefore starts at word 4 with length 2, and
    // the lead byte is zero in both value and mask so that byte 8 has no effect.
    EXPECT_EQ(HwFltr_AddFilterElement(&arr.ctx, 1, HWFLTR_ANCHOR_L3, 1, 9, &v, nullptr, &m, 1), 0);
    EXPECT_EQ(ElementsHex(arr.a), Hex("06001400_01020100_02010400_0011_0000_00ff_0000"));
}

TEST(HwFilterArray, NegativeOffsetsStoreSignedWords) {
    Array arr;
    const uint8_t v = 0x11, m = 0xff;
    // Offset -1 rounds down to word -1, stored as ffff, and not towards zero, which would give
    // word 0. The word covers bytes -2 and -1, so the value sits in its second byte.
    EXPECT_EQ(HwFltr_AddFilterElement(&arr.ctx, 1, HWFLTR_ANCHOR_IP6, 1, -1, &v, nullptr, &m, 1), 0);
    EXPECT_EQ(ElementsHex(arr.a), Hex("06001400_01020100_0301ffff_0011_0000_00ff_0000"));
}

TEST(HwFilterArray, OffsetLimits) {
    Array arr;
    const uint8_t v = 1, m = 0xff;
    EXPECT_EQ(HwFltr_AddFilterElement(&arr.ctx, 1, HWFLTR_ANCHOR_PACKET, 1, 512, &v, nullptr, &m, 1), 0);
    EXPECT_STREQ(arr.err, "");
    EXPECT_EQ(HwFltr_AddFilterElement(&arr.ctx, 1, HWFLTR_ANCHOR_PACKET, 1, 513, &v, nullptr, &m, 1), 3);
    EXPECT_STREQ(arr.err, "Offset reference exceeds maximum supported byte offset (513 > 512)");
    // The next refusal gives no text, so the earlier message has to be cleared for the empty check
    // to mean anything.
    arr.err[0] = '\0';
    // How far an offset may go below zero depends on the anchor: -2 is refused from the Ethernet
    // anchor, while the EtherProto row holds a test at word -1 from the L3 anchor.
    EXPECT_EQ(HwFltr_AddFilterElement(&arr.ctx, 1, HWFLTR_ANCHOR_ETHER, 1, -2, &v, nullptr, &m, 1), 3);
    EXPECT_STREQ(arr.err, "");
    EXPECT_EQ(arr.a->elementCount, 1);
}

TEST(HwFilterArray, MissingOperandsAreInvalid) {
    Array arr;
    const uint8_t v[2] = {1, 2};
    // One fault per call: no value, no mask, a range without its second value, an unknown op and
    // an unknown anchor. The unchanged usedBytes afterwards shows that none of them wrote
    // anything.
    EXPECT_EQ(HwFltr_AddFilterElement(&arr.ctx, 1, 1, 1, 0, nullptr, nullptr, v, 2), 3);
    EXPECT_EQ(HwFltr_AddFilterElement(&arr.ctx, 1, 1, 1, 0, v, nullptr, nullptr, 2), 3);
    EXPECT_EQ(HwFltr_AddFilterElement(&arr.ctx, 1, 1, HWFLTR_OP_RANGE, 0, v, nullptr, v, 2), 3);
    EXPECT_EQ(HwFltr_AddFilterElement(&arr.ctx, 1, 1, 9, 0, v, nullptr, v, 2), 3);
    EXPECT_EQ(HwFltr_AddFilterElement(&arr.ctx, 1, 12, 1, 0, v, nullptr, v, 2), 3);
    EXPECT_EQ(arr.a->usedBytes, HWF_HEADER_SIZE);
    // Op 5 keeps the order of its two values; op 4 sorts them.
    const uint8_t hi[2] = {0x90, 0}, lo[2] = {0x10, 0}, m[2] = {0xff, 0xff};
    // These two tests get ids 1 and 2, so the five refused calls before them used up no id.
    EXPECT_EQ(HwFltr_AddFilterElement(&arr.ctx, 1, 1, HWFLTR_OP_EITHER, 0, hi, lo, m, 2), 0);
    EXPECT_EQ(HwFltr_AddFilterElement(&arr.ctx, 1, 1, HWFLTR_OP_RANGE, 0, hi, lo, m, 2), 0);
    EXPECT_EQ(ElementsHex(arr.a), Hex("06001400_01020100_01050000_9000_1000_ffff_0000 "
                                      "06001400_01020200_01040000_1000_9000_ffff_0000"));
}

TEST(HwFilterArray, CompareWordsUpToCapacityThenCode1) {
    // 1 unit of 3 words gives a capacity of 3. The 2-byte test takes one word and the 4-byte test
    // two, which fills it exactly.
    Array arr(HWF_DEFAULT_ARRAY_SIZE, 1, 3);
    const uint8_t v[4] = {}, m[4] = {0xff, 0xff, 0xff, 0xff};
    EXPECT_EQ(HwFltr_AddFilterElement(&arr.ctx, 1, 1, 1, 0, v, nullptr, m, 2), 0);
    EXPECT_EQ(HwFltr_AddFilterElement(&arr.ctx, 1, 1, 1, 0, v, nullptr, m, 4), 0);
    EXPECT_EQ(arr.a->cwUsed, 3);
    const std::string before = ElementsHex(arr.a);
    // A test of length 0 still costs at least one word, so it fails here with code 1. A failure
    // changes neither the elements nor cwUsed nor the next id, which lets a caller carry on with
    // the same context.
    EXPECT_EQ(HwFltr_AddFilterElement(&arr.ctx, 1, 1, 1, 0, v, nullptr, m, 0), 1);
    EXPECT_EQ(ElementsHex(arr.a), before);
    EXPECT_EQ(arr.a->cwUsed, 3);
    EXPECT_EQ(arr.ctx.nextElementId, 3);
}

TEST(HwFilterArray, RoomChecks) {
    // A logic element takes 4 bytes and a node element 8; each array here is one byte short, which
    // gives code 2.
    Array logic(HWF_HEADER_SIZE + 3);
    EXPECT_EQ(HwFltr_AddLogicElement(logic.a, HWFLTR_AND), 2);
    Array node(HWF_HEADER_SIZE + 7);
    EXPECT_EQ(HwFltr_AddNodeElement(node.a, 1), 2);
    // The refused node left all 7 bytes free, so a 4-byte element still fits.
    EXPECT_EQ(HwFltr_AddLogicElement(node.a, HWFLTR_OR), 0);
    // Only 3 bytes are left now, yet the answer is code 3 and not 2: the type is checked before
    // the room.
    EXPECT_EQ(HwFltr_AddLogicElement(node.a, HWFLTR_FILTER), 3);
    EXPECT_EQ(HwFltr_AddLogicElement(node.a, HWFLTR_NODE), 3);
    // Capacity is checked before room.
    Array tight(HWF_HEADER_SIZE + 4, 1, 0);
    const uint8_t v[2] = {}, m[2] = {};
    EXPECT_EQ(HwFltr_AddFilterElement(&tight.ctx, 1, 0, 1, 0, v, nullptr, m, 2), 1);
    // Capacity is plentiful, but a 2-byte test needs 20 bytes and only 19 are free.
    Array full(HWF_HEADER_SIZE + 19);
    EXPECT_EQ(HwFltr_AddFilterElement(&full.ctx, 1, 0, 1, 0, v, nullptr, m, 2), 2);
    EXPECT_EQ(full.a->usedBytes, HWF_HEADER_SIZE);
}

TEST(HwFilterArray, ElementCopyAndCost) {
    Array src;
    // The length test goes first so that the pointers below can rely on its 20 bytes: the host
    // test starts right after it.
    ASSERT_EQ(HwFltr_AddPacketLen(&src.ctx, HWFLTR_LEN_LESS, 64), 0);
    ASSERT_EQ(HwFltr_AddIp4Host(&src.ctx, 1, 1, kIp1, 0), 0);
    const uint8_t *len = reinterpret_cast<uint8_t *>(src.a) + HWF_HEADER_SIZE;
    const uint8_t *host = len + 20;
    const uint8_t close[4] = {5, 0, 4, 0}, andEl[4] = {1, 0, 4, 0}, node[8] = {7, 0, 8, 0, 1, 0, 0, 0};
    // A closing bracket costs one word, while AND and nodes cost none.
    EXPECT_EQ(HwFltr_GetElementCW(close, 0, 20), 1);
    EXPECT_EQ(HwFltr_GetElementCW(andEl, 0, 20), 0);
    EXPECT_EQ(HwFltr_GetElementCW(node, 0, 20), 0);
    EXPECT_EQ(HwFltr_GetElementCW(host, 1, 20), 2);
    // The second argument changes the price of a length test: nothing with 1, but with 2 a whole
    // unit, the 20 words given as third argument. The host test costs 4 / 2 = 2 words.
    EXPECT_EQ(HwFltr_GetElementCW(len, 1, 20), 0);
    EXPECT_EQ(HwFltr_GetElementCW(len, 2, 20), 20);

    // One unit of 20 words, which the copied length test uses up alone. The host copy then fails
    // for capacity, and the AND is refused with code 3 because only tests can be copied this way.
    // The copied element keeps its bytes, id included.
    Array dst(HWF_DEFAULT_ARRAY_SIZE, 1, 20);
    EXPECT_EQ(HwFltr_AddFilterElementCopy(dst.a, len, 2, 20), 0);
    EXPECT_EQ(dst.a->cwUsed, 20);
    EXPECT_EQ(HwFltr_AddFilterElementCopy(dst.a, host, 2, 20), 1);
    EXPECT_EQ(HwFltr_AddFilterElementCopy(dst.a, andEl, 2, 20), 3);
    EXPECT_EQ(ElementsHex(dst.a), Hex("06001400_01020100_00070000_0040_ffff_ffff_0000"));
}

TEST(HwFilterArray, MakeNetMask) {
    struct {
        // bits may exceed the address: 40 for 4 bytes is cut down to a full mask. 20 bits fill two
        // bytes and the upper half of the third, giving fffff000.
        int size, bits;
        const char *hex;
    } rows[] = {{4, 20, "fffff000"}, {4, 0, "00000000"}, {4, 40, "ffffffff"}, {4, 32, "ffffffff"},
                {16, 64, "ffffffffffffffff0000000000000000"}, {16, 1, "80000000000000000000000000000000"}};
    for (const auto &r : rows) {
        uint8_t mask[16];
        HwFltr_MakeNetMask(mask, r.size, r.bits);
        // Only the first r.size bytes are compared, since the rest of the buffer is not
        // initialised for the 4-byte rows.
        EXPECT_EQ(HexBytes(mask, r.size), r.hex) << r.bits;
    }
}

TEST(HwFilterArray, EmptyFilterIsMatchAllNodeFilter) {
    HwFilterArray *a = HwFilter_CreateEmptyFilter(HWF_DEFAULT_ARRAY_SIZE, 8, 20, 5);
    ASSERT_NE(a, nullptr);
    // Used is 0x38 = 56 bytes: the 20-byte header, two nodes of 8 and one test of 20. Both nodes
    // carry the 5 passed in, followed by 0 and 1. The test has an all-zero mask, so it matches
    // every packet.
    EXPECT_EQ(HeaderHex(a), "01000200" "3800" "e40f" "0100" "0200" "0100" "a000" "08" "14" "01" "00");
    EXPECT_EQ(ElementsHex(a), Hex("07000800_0500_0000 07000800_0500_0100 06001400_01020100_00010000_0000_0000_0000_0000"));
    BPFFreeFilter(a);
    // 30 bytes after the header hold both nodes but leave 14 for the 20-byte test. The caller gets
    // null and not a filter without its test.
    EXPECT_EQ(HwFilter_CreateEmptyFilter(HWF_HEADER_SIZE + 30, 8, 20, 5), nullptr);
    BPFFreeFilter(nullptr);
}

}  // namespace
