// The filter engine: where each anchor lands in a frame, what each compare op
// means, how sequences and node filters evaluate, and that malformed arrays
// never match.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "filter_engine.h"
#include "tavix.h"
#include "test_frames.h"

using switchboard::FilterVerdict;
using tavixtest::FrameBuilder;

namespace {

const tavixtest::Mac kDst = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
const tavixtest::Mac kSrc = {0x00, 0x66, 0x77, 0x88, 0x99, 0xaa};
const tavixtest::Ip4 kA4 = {10, 0, 0, 1}, kB4 = {10, 0, 0, 2};
const tavixtest::Ip6 kA6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const tavixtest::Ip6 kB6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

// Leaves the frame open after the two addresses, so a caller can add VLAN tags before Type. An
// untagged frame then has its layer 3 header at 6 + 6 + 2 = 14.
FrameBuilder Eth() { return FrameBuilder().Ether(kDst, kSrc); }

// Takes the frame by value, so the caller's bytes are untouched. A length below the current size
// cuts the tail off; a larger one would append zero bytes instead.
std::vector<uint8_t> Truncated(std::vector<uint8_t> f, size_t length) {
    f.resize(length);
    return f;
}

// The headers take 14 + 20 + 20 = 54 bytes, with no IP or TCP options. Most verdict rows rely on
// this shape, and the default checksum and flag arguments play no part in what they test.
std::vector<uint8_t> TcpFrame(uint16_t sport, uint16_t dport) {
    return Eth().Type(0x0800).Ipv4(kA4, kB4, 6).Tcp(sport, dport).Build();
}

// Builds a plain array with the builders.
struct Plain {
    // Must stay declared before ctx, because members are initialised in declaration order and ctx
    // copies this pointer. The struct reads and frees the array through a, so ctx.array has to
    // remain the same pointer while builders run.
    HwFilterArray *a = HwFilter_AllocFilterArray(HWF_DEFAULT_ARRAY_SIZE, 8, 20);
    HwFltr ctx{nullptr, 0, 0, 1, a};
    // The struct owns the array. A copy would hold the same pointer and free it a second time, so
    // keep each Plain as a local and do not copy it.
    ~Plain() { BPFFreeFilter(a); }
    // The view spans the full a->size, not just the used bytes, and owns nothing, so it must not
    // outlive the struct.
    std::span<const uint8_t> bytes() const { return {reinterpret_cast<const uint8_t *>(a), a->size}; }
    FilterVerdict Run(const std::vector<uint8_t> &frame, uint8_t errors = 0) const {
        return switchboard::RunFilter(bytes(), {frame, errors});
    }
};

TEST(FilterEngineAnchors, WhereEachAnchorStarts) {
    struct Row {
        const char *name;
        // The starts add up from the headers before them. One VLAN tag adds 4, so IPv4 is at 14 +
        // 4 = 18, UDP at 18 + 20 = 38 and its payload at 38 + 8 = 46. In the options row, two
        // option words move TCP to 14 + 20 + 8 = 42, and three TCP option words put the payload at
        // 42 + 20 + 12 = 74.
        std::vector<uint8_t> frame;
        // By the rows, 2 and 3 are IPv4 and IPv6; 4, 5 and 6 are TCP, UDP and SCTP; 7, 8 and 9 are
        // their payloads; 10 is ICMP over IPv4 only; 11 is ARP or RARP. Anchors a row does not
        // list are not checked, so list an absent one with -1 if its absence matters.
        std::vector<std::pair<int, long>> expected;  // anchor, start (-1 absent)
        // Kept apart from the anchors because it has a value even when no layer 3 anchor exists:
        // the 10-byte frame still expects 14, which lies beyond its end. Do not take it as proof
        // that the bytes are there.
        long l3Start;
    } rows[] = {
        {"Ip4Tcp", TcpFrame(1, 2), {{2, 14}, {3, -1}, {4, 34}, {5, -1}, {7, 54}, {10, -1}, {11, -1}}, 14},
        {"Ip4OptionsTcpOptions", Eth().Type(0x0800).Ipv4(kA4, kB4, 6, 2).Tcp(1, 2, 2, 0, 0, 3).Build(),
         {{2, 14}, {4, 42}, {7, 74}}, 14},
        {"VlanIp4Udp", Eth().Vlan(100).Type(0x0800).Ipv4(kA4, kB4, 17).Udp(1, 2).Build(),
         {{2, 18}, {5, 38}, {8, 46}}, 18},
        {"QinQIp6Sctp", Eth().Vlan(7, 0x88a8).Vlan(100).Type(0x86dd).Ipv6(kA6, kB6, 132).Sctp(1, 2).Build(),
         {{2, -1}, {3, 22}, {6, 62}, {9, 74}}, 22},
        {"MplsTwoLabelsIp4Icmp",
         Eth().Type(0x8847).Mpls(100, false).Mpls(200, true).Ipv4(kA4, kB4, 1).Icmp(8, 0).Build(),
         {{2, 22}, {10, 42}, {4, -1}}, 22},
        {"Ip6Icmp6HasNoIcmpAnchor", Eth().Type(0x86dd).Ipv6(kA6, kB6, 58).Icmp(128, 0).Build(),
         {{3, 14}, {10, -1}}, 14},
        {"Arp", Eth().Type(0x0806).Arp(1, kSrc, kA4, kDst, kB4).Build(), {{11, 14}, {2, -1}}, 14},
        {"Rarp", Eth().Type(0x8035).Arp(3, kSrc, kA4, kDst, kB4).Build(), {{11, 14}}, 14},
        {"LaterFragmentHasNoTransport", Eth().Type(0x0800).Ipv4(kA4, kB4, 6, 0, 100).Tcp(1, 2).Build(),
         {{2, 14}, {4, -1}, {7, -1}}, 14},
        {"TruncatedIp4HasNoTransport", Truncated(Eth().Type(0x0800).Ipv4(kA4, kB4, 6).Tcp(1, 2).Build(), 30),
         {{2, 14}, {4, -1}}, 14},
        {"ShortFrame", std::vector<uint8_t>(10, 0), {{0, 0}, {1, 0}, {2, -1}, {3, -1}}, 14},
    };
    // All rows share one test body, so each check prints the row name; otherwise a failure would
    // not show which frame caused it.
    for (const Row &r : rows) {
        const auto a = switchboard::ResolveAnchors(r.frame);
        for (auto [anchor, start] : r.expected) {
            EXPECT_EQ(a.base[static_cast<size_t>(anchor)], start) << r.name << " anchor " << anchor;
        }
        EXPECT_EQ(a.l3Start, r.l3Start) << r.name;
    }
}

struct VerdictRow {
    const char *name;
    // Runs inside the test body on a fresh Plain, not when the table is built. It returns 0 on
    // success, and the first non-zero builder result otherwise.
    std::function<int(HwFltr *)> build;
    std::vector<uint8_t> frame;
    uint8_t errors;
    FilterVerdict expected;
};

class FilterEngineVerdicts : public ::testing::TestWithParam<VerdictRow> {};

TEST_P(FilterEngineVerdicts, Run) {
    const VerdictRow &r = GetParam();
    Plain p;
    // An assertion that stops the test, since a verdict from a half-built array would say nothing
    // about the engine.
    ASSERT_EQ(r.build(&p.ctx), 0);
    EXPECT_EQ(p.Run(r.frame, r.errors), r.expected);
}

const uint8_t kIpA[4] = {10, 0, 0, 1};
// The tests built by hand below compare 4, 1 or 2 bytes, so four bytes cover the longest. A longer
// test would need a longer array here.
const uint8_t kFF[4] = {0xff, 0xff, 0xff, 0xff};

// Accepts port 80 on either side, which is why the rows try it as destination and as source. The
// UDP row uses port 80 on both sides, so only the missing TCP anchor can make it fail.
int Port80(HwFltr *c) { return HwFltr_AddPort(c, HWFLTR_PARENT_FREE, 80, HWFLTR_PORT_TCP, HWFLTR_DIR_SRC_OR_DST); }

// The two range rows use values around the lower bound's byte order: 1500 lies within 1000 to
// 2000, while 0x03e7 is 999, one below it. Compared with the bytes swapped, the bounds become
// 59395 and 53255, an empty range, and the inside row would fail.
INSTANTIATE_TEST_SUITE_P(
    Ops, FilterEngineVerdicts,
    ::testing::Values(
        VerdictRow{"TcpPortDst", Port80, TcpFrame(1234, 80), 0, FilterVerdict::Match},
        VerdictRow{"TcpPortSrc", Port80, TcpFrame(80, 1234), 0, FilterVerdict::Match},
        VerdictRow{"TcpPortOther", Port80, TcpFrame(81, 1234), 0, FilterVerdict::NoMatch},
        VerdictRow{"TcpPortOnUdpAnchorAbsent", Port80, Eth().Type(0x0800).Ipv4(kA4, kB4, 17).Udp(80, 80).Build(), 0,
                   FilterVerdict::NoMatch},
        VerdictRow{"Ip4HostOnIp6AnchorAbsent",
                   [](HwFltr *c) { return HwFltr_AddIp4Host(c, 1, 1, kIpA, HWFLTR_DIR_SRC); },
                   Eth().Type(0x86dd).Ipv6(kA6, kB6, 6).Tcp(1, 2).Build(), 0, FilterVerdict::NoMatch},
        VerdictRow{"EtherTypeBehindVlanIsInnermost",
                   [](HwFltr *c) { return HwFltr_AddEtherProto(c, 0x0800); },
                   Eth().Vlan(5).Type(0x0800).Ipv4(kA4, kB4, 6).Tcp(1, 2).Build(), 0, FilterVerdict::Match},
        VerdictRow{"NegativeOffsetExistsWithoutIp",
                   [](HwFltr *c) { return HwFltr_AddEtherProto(c, 0x0806); },
                   Eth().Type(0x0806).Arp(1, kSrc, kA4, kDst, kB4).Build(), 0, FilterVerdict::Match},
        VerdictRow{"TestPastFrameEndIsFalse",
                   [](HwFltr *c) {
                       // Zero is the telling value here. The test wants bytes 58 to 61, which run
                       // past the end of the frame, and an engine that filled missing bytes with
                       // zeros would wrongly report them equal.
                       static const uint8_t zero[4] = {};
                       return HwFltr_AddFilterElement(c, 1, HWFLTR_ANCHOR_ETHER, HWFLTR_OP_EQUAL, 58, zero, nullptr, kFF, 4);
                   },
                   TcpFrame(1, 2), 0, FilterVerdict::NoMatch},
        VerdictRow{"TailByteNeedNotExist",
                   [](HwFltr *c) {
                       // The frame is 14 + 46 + 1 = 61 bytes, so offset 60 is its last byte. A
                       // bounds check that rounded the one-byte length up to four would ask for
                       // bytes 60 to 63 and wrongly reject the frame.
                       static const uint8_t v = 0xab;
                       return HwFltr_AddFilterElement(c, 1, HWFLTR_ANCHOR_ETHER, HWFLTR_OP_EQUAL, 60, &v, nullptr, kFF, 1);
                   },
                   Eth().Type(0x0800).Bytes(std::vector<uint8_t>(46, 0)).Bytes({0xab}).Build(), 0,
                   FilterVerdict::Match},
        VerdictRow{"RangeIsBigEndianInside",
                   [](HwFltr *c) { return HwFltr_AddPortRange(c, 1, 1000, 2000, HWFLTR_PORT_TCP, HWFLTR_DIR_DST); },
                   TcpFrame(1, 1500), 0, FilterVerdict::Match},
        VerdictRow{"RangeIsBigEndianBelow",
                   [](HwFltr *c) { return HwFltr_AddPortRange(c, 1, 1000, 2000, HWFLTR_PORT_TCP, HWFLTR_DIR_DST); },
                   TcpFrame(1, 0x03e7), 0, FilterVerdict::NoMatch},
        VerdictRow{"LessIsBigEndian",
                   [](HwFltr *c) {
                       // Offset 2 in the TCP header is the destination port. Read big-endian,
                       // 0x00ff is 255 and less than 256; read little-endian, the pair would be
                       // 65280 and 1, and the answer would flip.
                       static const uint8_t v[2] = {0x01, 0x00};
                       return HwFltr_AddFilterElement(c, 1, HWFLTR_ANCHOR_TCP, HWFLTR_OP_LESS, 2, v, nullptr, kFF, 2);
                   },
                   TcpFrame(1, 0x00ff), 0, FilterVerdict::Match},
        VerdictRow{"GreaterIsBigEndian",
                   [](HwFltr *c) {
                       // The same pair as the row above with the opposite op, so an engine that
                       // swapped the bytes would fail both rows.
                       static const uint8_t v[2] = {0x01, 0x00};
                       return HwFltr_AddFilterElement(c, 1, HWFLTR_ANCHOR_TCP, HWFLTR_OP_GREATER, 2, v, nullptr, kFF, 2);
                   },
                   TcpFrame(1, 0x00ff), 0, FilterVerdict::NoMatch},
        VerdictRow{"EitherValueQinQ",
                   [](HwFltr *c) {
                       // An id of -1 accepts whatever id the tag carries, here 1. The tag uses
                       // type 0x88a8, so the row also shows that the VLAN test accepts this type.
                       static const int32_t any[1] = {-1}, none[1] = {};
                       return HwFltr_AddVlanTag(c, 1, 1, any, none);
                   },
                   Eth().Vlan(1, 0x88a8).Type(0x0800).Ipv4(kA4, kB4, 6).Tcp(1, 2).Build(), 0, FilterVerdict::Match},
        VerdictRow{"VlanIdIgnoresPriority",
                   [](HwFltr *c) {
                       // The tag field holds 0xe000 | 100 = 0xe064. Its top three bits are the
                       // priority, 7, and its low twelve bits are the id, 100, so comparing all
                       // sixteen bits would miss.
                       static const int32_t id[1] = {100}, none[1] = {};
                       return HwFltr_AddVlanTag(c, 1, 1, id, none);
                   },
                   Eth().Vlan(0xe000 | 100).Type(0x0800).Ipv4(kA4, kB4, 6).Tcp(1, 2).Build(), 0, FilterVerdict::Match},
        VerdictRow{"LengthInside", [](HwFltr *c) { return HwFltr_AddPacketLen(c, HWFLTR_LEN_AT_MOST, 60); },
                   TcpFrame(1, 2), 0, FilterVerdict::Match},
        VerdictRow{"LengthOutside", [](HwFltr *c) { return HwFltr_AddPacketLen(c, HWFLTR_LEN_GREATER, 60); },
                   TcpFrame(1, 2), 0, FilterVerdict::NoMatch},
        VerdictRow{"ErrorBitShown", [](HwFltr *c) { return HwFltr_AddPacketError(c, HWFLTR_ERR_CRC | HWFLTR_ERR_TOOBIG); },
                   TcpFrame(1, 2), HWFLTR_ERR_TOOBIG, FilterVerdict::Match},
        VerdictRow{"ErrorBitNotShown", [](HwFltr *c) { return HwFltr_AddPacketError(c, HWFLTR_ERR_CRC); },
                   TcpFrame(1, 2), HWFLTR_ERR_TOOSMALL, FilterVerdict::NoMatch},
        VerdictRow{"MulticastIsNotBroadcast", [](HwFltr *c) { return HwFltr_AddEtherMulticast(c, 1); },
                   FrameBuilder().Ether({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, kSrc).Type(0x0806).Build(), 0,
                   FilterVerdict::NoMatch},
        VerdictRow{"MplsLabelAndBottom",
                   [](HwFltr *c) {
                       // Labels are listed outermost first, in the order of the Mpls calls on the
                       // frame. The second entry there carries the bottom-of-stack flag.
                       static const int32_t labels[2] = {100, 200}, none[2] = {};
                       return HwFltr_AddMplsLabel(c, 1, 2, labels, none);
                   },
                   Eth().Type(0x8847).Mpls(100, false).Mpls(200, true).Ipv4(kA4, kB4, 6).Tcp(1, 2).Build(), 0,
                   FilterVerdict::Match},
        // a OR b AND c reads (a OR b) AND c: true OR x AND false is false.
        VerdictRow{"LeftToRightOnePrecedence",
                   [](HwFltr *c) {
                       // With source port 1 and destination port 2 the three tests give true,
                       // false, false. If AND bound tighter, true OR (false AND false) would be
                       // true, so the expected NoMatch tells the two readings apart.
                       int rc = HwFltr_AddPort(c, 1, 1, HWFLTR_PORT_TCP, HWFLTR_DIR_SRC);
                       // Each step runs only while rc is 0, so the first failing builder call ends
                       // the chain and its code reaches the assertion in the test body.
                       rc = rc ? rc : HwFltr_AddLogicElement(c->array, HWFLTR_OR);
                       rc = rc ? rc : HwFltr_AddPort(c, 1, 9, HWFLTR_PORT_TCP, HWFLTR_DIR_SRC);
                       rc = rc ? rc : HwFltr_AddLogicElement(c->array, HWFLTR_AND);
                       return rc ? rc : HwFltr_AddPort(c, 1, 9, HWFLTR_PORT_TCP, HWFLTR_DIR_DST);
                   },
                   TcpFrame(1, 2), 0, FilterVerdict::NoMatch},
        VerdictRow{"NotAndGroup",
                   [](HwFltr *c) {
                       // Neither port is 80, so the port condition is false and NOT turns it into
                       // a match. The NOT goes in first because it applies to what follows it.
                       int rc = HwFltr_AddLogicElement(c->array, HWFLTR_NOT);
                       return rc ? rc : HwFltr_AddPort(c, HWFLTR_PARENT_NOT, 80, HWFLTR_PORT_TCP, HWFLTR_DIR_SRC_OR_DST);
                   },
                   TcpFrame(1, 2), 0, FilterVerdict::Match},
        VerdictRow{"DoubleNotCancels",
                   [](HwFltr *c) {
                       // The destination port is 2, so the test is true, then false, then true
                       // again. An engine that treated a run of NOTs as a single one would report
                       // NoMatch.
                       int rc = HwFltr_AddLogicElement(c->array, HWFLTR_NOT);
                       rc = rc ? rc : HwFltr_AddLogicElement(c->array, HWFLTR_NOT);
                       return rc ? rc : HwFltr_AddPort(c, HWFLTR_PARENT_NOT, 2, HWFLTR_PORT_TCP, HWFLTR_DIR_DST);
                   },
                   TcpFrame(1, 2), 0, FilterVerdict::Match}),
    [](const ::testing::TestParamInfo<VerdictRow> &info) { return std::string(info.param.name); });

// A node filter by hand: node 1 AND node 2, each node one test.
struct NodeFilter {
    HwFilterArray *a = HwFilter_AllocFilterArray(HWF_DEFAULT_ARRAY_SIZE, 8, 20);
    HwFltr ctx{nullptr, 0, 0, 1, a};
    // Writes the node part first, then one block per node holding a node header and its test. The
    // op joins the two node results; the ports are the destination ports that nodes 1 and 2 look
    // for.
    NodeFilter(int op, uint16_t port1, uint16_t port2) {
        HwFltr_AddNodeElement(a, 1);
        HwFltr_AddLogicElement(a, op);
        HwFltr_AddNodeElement(a, 2);
        for (int node = 1; node <= 2; node++) {
            // The same call that named the node in the node part now writes the header that opens
            // its block.
            HwFltr_AddNodeElement(a, node);
            // Sets the number of elements in this node's block to one. The count sits two bytes
            // before the end of the 8-byte node element, so this must come right after that
            // element is added: the port test moves usedBytes on, and the write would land inside
            // the test.
            reinterpret_cast<uint8_t *>(a)[a->usedBytes - 2] = 1;
            HwFltr_AddPort(&ctx, 1, node == 1 ? port1 : port2, HWFLTR_PORT_TCP, HWFLTR_DIR_DST);
        }
        // Set last, so these values stand whatever the add calls did to the counters. The node
        // part has 3 elements (node 1, op, node 2), the blocks have 4 (two headers and two tests),
        // and there are 2 nodes.
        a->nodeElementCount = 3;
        a->elementCount = 4;
        a->nodeCount = 2;
    }
    ~NodeFilter() { BPFFreeFilter(a); }
    FilterVerdict Run(const std::vector<uint8_t> &f) const {
        return switchboard::RunFilter({reinterpret_cast<const uint8_t *>(a), a->size}, {f, 0});
    }
};

TEST(FilterEngineNodes, NodePartCombinesNodes) {
    // The temporary filter lives until the end of the statement, after Run has returned its
    // verdict by value. The OR case puts the failing node first, so the second node has to be
    // evaluated too.
    EXPECT_EQ(NodeFilter(HWFLTR_AND, 80, 80).Run(TcpFrame(1, 80)), FilterVerdict::Match);
    EXPECT_EQ(NodeFilter(HWFLTR_AND, 80, 81).Run(TcpFrame(1, 80)), FilterVerdict::NoMatch);
    EXPECT_EQ(NodeFilter(HWFLTR_OR, 81, 80).Run(TcpFrame(1, 80)), FilterVerdict::Match);
}

TEST(FilterEngineNodes, EmptyFilterMatchesEveryFrame) {
    HwFilterArray *a = HwFilter_CreateEmptyFilter(HWF_DEFAULT_ARRAY_SIZE, 8, 20, 3);
    const std::span<const uint8_t> bytes{reinterpret_cast<const uint8_t *>(a), a->size};
    // A filter made by this call is valid without any test. A plain array that merely has no
    // elements is different: the Empty row further down expects it to be malformed.
    EXPECT_TRUE(switchboard::ValidateFilterArray(bytes));
    EXPECT_EQ(switchboard::RunFilter(bytes, {TcpFrame(1, 2), 0}), FilterVerdict::Match);
    // Three bytes cannot hold an Ethernet header, yet the frame matches, because no test asks for
    // any of its bytes.
    EXPECT_EQ(switchboard::RunFilter(bytes, {std::vector<uint8_t>(3, 0), 0}), FilterVerdict::Match);
    BPFFreeFilter(a);
}

// Each row damages a valid node filter (node 1 AND node 2) and must be refused.
TEST(FilterEngineMalformed, DamagedArraysNeverMatch) {
    struct Row {
        const char *name;
        // Offsets count from the array start: a 20-byte header, then the node part at 20 (node 1
        // for 8 bytes, op for 4, node 2 for 8), then node 1's block header at 40 and its test at
        // 48. Within an element, byte 2 is its size. Changing what NodeFilter writes moves these
        // targets, and a row could then damage something other than its name says.
        std::function<void(uint8_t *)> damage;
    } rows[] = {
        {"BadMagic", [](uint8_t *b) { b[2] = 3; }},
        {"UsedPastSize", [](uint8_t *b) { b[4] = 0xff; b[5] = 0xff; }},
        {"SizePastBuffer", [](uint8_t *b) { b[6] = 0xff; b[7] = 0xff; }},
        {"ZeroElementSize", [](uint8_t *b) { b[20 + 2] = 0; }},
        {"ElementPastUsed", [](uint8_t *b) { b[20 + 8 + 4 + 8 + 2] = 200; }},
        {"CountsDoNotAddUp", [](uint8_t *b) { b[10] = 5; }},
        {"UnknownNodeId", [](uint8_t *b) { b[20 + 4] = 9; }},
        {"NodeCountPastEnd", [](uint8_t *b) { b[20 + 20 + 6] = 9; }},
        {"TestLengthDisagreesWithSize", [](uint8_t *b) { b[20 + 20 + 8 + 5] = 4; }},
        {"AnchorAbove11", [](uint8_t *b) { b[20 + 20 + 8 + 8] = 12; }},
        {"UnknownOp", [](uint8_t *b) { b[20 + 20 + 8 + 9] = 9; }},
        // node 1, AND, node 2 becomes node 1, AND, AND, OR.
        {"OperatorWithoutRightSide",
         [](uint8_t *b) {
             // Two 4-byte operators exactly fill the 8 bytes of node 2 at offset 32, so everything
             // behind them stays in place.
             const uint8_t twoOps[8] = {HWFLTR_AND, 0, 4, 0, HWFLTR_OR, 0, 4, 0};
             std::memcpy(b + 32, twoOps, sizeof twoOps);
             // The node part now has four elements instead of three, so its count must follow.
             // Otherwise the array could be refused for its counts, and not for the operator
             // without an operand.
             b[8] = 4;
         }},
    };
    for (const Row &r : rows) {
        NodeFilter nf(HWFLTR_AND, 80, 80);
        // The damage goes into a copy. The original keeps its intact header for the destructor,
        // which passes it to BPFFreeFilter.
        std::vector<uint8_t> bytes(reinterpret_cast<uint8_t *>(nf.a), reinterpret_cast<uint8_t *>(nf.a) + nf.a->size);
        // Proves that the array was valid beforehand, so the refusal below comes from the row's
        // damage alone.
        ASSERT_TRUE(switchboard::ValidateFilterArray(bytes)) << r.name;
        r.damage(bytes.data());
        std::string why;
        EXPECT_FALSE(switchboard::ValidateFilterArray(bytes, &why)) << r.name;
        EXPECT_FALSE(why.empty()) << r.name;
        // Both nodes look for port 80 and the frame has it, so the undamaged filter would match.
        // Malformed must be returned as its own verdict, not folded into NoMatch.
        EXPECT_EQ(switchboard::RunFilter(bytes, {TcpFrame(1, 80), 0}), FilterVerdict::Malformed) << r.name;
    }
    EXPECT_EQ(switchboard::RunFilter({}, {TcpFrame(1, 80), 0}), FilterVerdict::Malformed);
}

TEST(FilterEngineMalformed, PlainArraySequences) {
    struct Row {
        const char *name;
        // The value -1 marks the place of the port test and is no element code; HWFLTR_NODE needs
        // its own builder call, and the rest go in as logic elements.
        std::vector<int> logic;  // elements appended around one TCP port test (-1)
    } rows[] = {
        {"Empty", {}},
        {"UnclosedGroup", {HWFLTR_OPEN, -1}},
        {"CloseWithoutOpen", {-1, HWFLTR_CLOSE}},
        {"TrailingOperator", {-1, HWFLTR_OR}},
        {"TwoTestsWithoutOperator", {-1, -1}},
        {"NodeInPlainArray", {-1, HWFLTR_AND, HWFLTR_NODE}},
    };
    for (const Row &r : rows) {
        Plain p;
        for (int e : r.logic) {
            if (e == -1) {
                HwFltr_AddPort(&p.ctx, 1, 80, HWFLTR_PORT_TCP, HWFLTR_DIR_DST);
            } else if (e == HWFLTR_NODE) {
                HwFltr_AddNodeElement(p.a, 1);
            } else {
                HwFltr_AddLogicElement(p.a, e);
            }
        }
        EXPECT_FALSE(switchboard::ValidateFilterArray(p.bytes())) << r.name;
        // The frame satisfies the port test, so an engine that evaluated as far as it could and
        // ignored the bad sequence would tend to answer Match and be caught.
        EXPECT_EQ(p.Run(TcpFrame(1, 80)), FilterVerdict::Malformed) << r.name;
    }
    // Opens and closes 65 groups around one test that is true for this frame. The sequence is
    // balanced, so what sets it apart from a valid one is its nesting depth.
    Plain deep;
    for (int i = 0; i < 65; i++) {
        HwFltr_AddLogicElement(deep.a, HWFLTR_OPEN);
    }
    HwFltr_AddPort(&deep.ctx, 1, 80, HWFLTR_PORT_TCP, HWFLTR_DIR_DST);
    for (int i = 0; i < 65; i++) {
        HwFltr_AddLogicElement(deep.a, HWFLTR_CLOSE);
    }
    EXPECT_EQ(deep.Run(TcpFrame(1, 80)), FilterVerdict::Malformed);
}

}  // namespace
