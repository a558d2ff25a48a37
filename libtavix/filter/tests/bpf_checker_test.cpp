// The checker on trees as the REST service builds them from JSON (no
// scanner in between), and the data-accessor constant table.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bpf_test_util.h"
#include "filter/bpf_messages.h"

namespace {

using namespace tavix::bpfmsg;
using bpftest::Err;
using bpftest::Format;

// Builds one primitive node for the trees below. The caller owns the result until it hangs the
// node under a parent or hands the tree to FreeBPFTree. Without a fill the value stays as
// AllocBPFNode left it, which the cases read as number 0 or empty text.
BPFNode* Leaf(int32_t primType, uint32_t flags, int32_t valueType, const std::function<void(BPFValue&)>& fill = {}) {
    BPFNode* n = AllocBPFNode(BPF_NODE_PRIMITIVE);
    n->primType = primType;
    n->flags = flags;
    n->valueType = valueType;
    // An empty std::function tests false here; calling it would throw std::bad_function_call.
    if (fill) fill(n->value);
    return n;
}

BPFNode* Text(int32_t primType, uint32_t flags, int32_t valueType, const char* text) {
    // The full BPF_TEXT_SIZE is passed on purpose: a text that long or longer leaves no
    // terminating NUL. The case with 80 digits relies on this and expects the checker to cut the
    // text to 63 characters.
    return Leaf(primType, flags, valueType, [&](BPFValue& v) { strncpy(v.text, text, BPF_TEXT_SIZE); });
}

// Takes over the operands, so freeing the root frees them too. A null operand is allowed and
// produces the malformed trees that must end in kBadTree.
BPFNode* Join(int32_t type, BPFNode* a, BPFNode* b = nullptr) {
    BPFNode* n = AllocBPFNode(type);
    if (type == BPF_NODE_AND || type == BPF_NODE_OR) {
        n->left = a;
        n->right = b;
    } else {
        // Kinds other than AND and OR have one operand. Here b is not stored, so callers pass null
        // for it; a real node would be lost and leak.
        n->child = a;
    }
    return n;
}

// Builds an address and port pair. With portType 1 the cases use only low as the port; with 2, low
// and high bound a range, as in 1-65535. Other types, such as 3, are there to be refused.
BPFNode* Pair(int32_t primType, int32_t addrType, const char* addr, int32_t portType, uint32_t low, uint32_t high = 0) {
    return Leaf(primType, 0, BPF_VAL_PAIR, [&](BPFValue& v) {
        v.pair.addrType = addrType;
        v.pair.portType = portType;
        v.pair.ports[0] = low;
        v.pair.ports[1] = high;
        // One byte less than the field is copied, so unlike in Text the last byte keeps its value
        // from the allocation.
        strncpy(v.pair.addrs[0], addr, BPF_TEXT_SIZE - 1);
    });
}

// The count is separate from the vectors so that the two can disagree: a count of 9 with one level
// must be refused before anything trusts it. A level of -1 stands for any value and is dumped as
// "*", so {5, -1} with {0, 1} gives [5,!*].
BPFNode* Levels(int32_t primType, int32_t count, std::vector<int32_t> levels, std::vector<int32_t> negated = {}) {
    return Leaf(primType, 0, BPF_VAL_MPLS_VLAN, [&](BPFValue& v) {
        v.levels.count = count;
        // The bound is on the array, not on count, so a count of 9 does not make the helper itself
        // write past the levels.
        for (size_t i = 0; i < levels.size() && i < BPF_MAX_LEVELS; ++i) v.levels.level[i] = levels[i];
        for (size_t i = 0; i < negated.size() && i < BPF_MAX_LEVELS; ++i) v.levels.negated[i] = negated[i];
    });
}

// Puts a literal, with its kind letter and quotes, into an otherwise fixed tcp accessor at offset
// 0 with length 1, so that the literal alone decides the outcome of a case.
BPFNode* Array(const char* literal) {
    return Leaf(BPF_PRIM_ACCESSOR, BPF_PROTO_TCP, BPF_VAL_ACC, [&](BPFValue& v) {
        v.acc.accType = BPF_ACC_ARRAY;
        v.acc.length = 1;
        strncpy(v.acc.arrayText, literal, BPF_TEXT_SIZE);
    });
}

// The normalized tree's dump, or "ERR " and the message; frees the tree.
std::string Normalize(BPFNode* tree) {
    char err[256] = "";
    int ok = BPFNormalizeTree(tree, sizeof err, err);
    // The dump has to be taken before the tree is freed below. A refused tree is not dumped, since
    // it may lack children or hold values that make no sense.
    std::string out = ok ? tavix::DumpBPFTree(tree) : Err(err);
    // Success must also leave the message empty, so a stale or stray text fails the case even when
    // the dump is right.
    if (ok) {
        EXPECT_STREQ(err, "");
    }
    // The checker does not take the tree over, whether it accepts or refuses it, so it is freed on
    // both paths.
    FreeBPFTree(tree);
    return out;
}

// Expected dumps show the flags after defaulting: host 0x208 is BPF_DIR_SRC_OR_DST with
// BPF_PROTO_IP, and hostport 0x3008 is the same direction with tcp and udp. A primType of 0 marks
// a bare value, which takes primitive and flags from the one before it: after "not udp port", 53
// becomes port 0x2008. A group ends that context, so the bare number after it falls back to host
// and is refused.
TEST(Checker, NormalizesTreesFromOutside) {
    struct Case {
        const char* name;
        BPFNode* tree;
        std::string want;
    } cases[] = {
        {"bare value after host", Join(BPF_NODE_OR, Text(BPF_PRIM_HOST, 0, BPF_VAL_IPADDR, "10.0.0.1"),
                                       Text(0, 0, BPF_VAL_IPADDR, "10.0.0.2")),
         "OR(host 0x208 IPADDR \"10.0.0.1\", host 0x208 IPADDR \"10.0.0.2\")"},
        {"group resets the context",
         Join(BPF_NODE_OR, Join(BPF_NODE_GROUP, Leaf(BPF_PRIM_PORT, BPF_PROTO_TCP, BPF_VAL_NUMBER)),
              Leaf(0, 0, BPF_VAL_NUMBER)),
         Err(Format(kInvalidIdType, "host", "NUMBER"))},
        {"not keeps the context",
         Join(BPF_NODE_AND, Join(BPF_NODE_NOT, Leaf(BPF_PRIM_PORT, BPF_PROTO_UDP, BPF_VAL_NUMBER)),
              Leaf(0, 0, BPF_VAL_NUMBER, [](BPFValue& v) { v.number = 53; })),
         "AND(NOT(port 0x2008 NUMBER 0), port 0x2008 NUMBER 53)"},
        {"direction kept, protocol defaulted", Text(BPF_PRIM_NET, BPF_DIR_DST, BPF_VAL_IP6NET, "fe80::/10"),
         "net 0x402 IP6NET \"fe80::/10\""},
        {"optimizer marks and other bits are left alone", Leaf(BPF_PRIM_ERROR, 0x40000000u, BPF_VAL_NUMBER),
         "error 0x40000000 NUMBER 0"},
        {"unknown primitive passes unchanged", Leaf(99, 0x3, 77), "prim99 0x3 <undefined> {?}"},
        {"missing child", Join(BPF_NODE_AND, Leaf(BPF_PRIM_PROTO, BPF_PROTO_TCP, BPF_VAL_NULL), nullptr),
         Err(kBadTree)},
        {"group without child", Join(BPF_NODE_GROUP, nullptr), Err(kBadTree)},
        {"several protocols", Text(BPF_PRIM_HOST, BPF_PROTO_IP | BPF_PROTO_IP6, BPF_VAL_IPADDR, "10.0.0.1"),
         Err(Format(kIdTypeWithProto, "IPADDR", ""))},
        {"host of a number", Leaf(BPF_PRIM_HOST, 0, BPF_VAL_NUMBER), Err(Format(kInvalidIdType, "host", "NUMBER"))},
        {"ip host of a number", Leaf(BPF_PRIM_HOST, BPF_PROTO_IP, BPF_VAL_NUMBER),
         Err(Format(kIdTypeWithProto, "NUMBER", "ip"))},
        {"bare string", Text(0, 0, BPF_VAL_STRING, "x"), Err(Format(kInvalidIdType, "host", "STRING"))},
        {"string with a protocol", Text(0, BPF_PROTO_IP, BPF_VAL_STRING, "x"), Err(kUndefinedQualifier)},
        // A port named by a protocol would be read as a number later.
        {"port of a name", Text(BPF_PRIM_PORT, 0, BPF_VAL_PROTO_NAME, "tcp"),
         Err(Format(kInvalidIdType, "port", "PROTO_NAME"))},
        {"pair without pair", Leaf(BPF_PRIM_HOSTPORT, 0, BPF_VAL_NUMBER), Err(Format(kPairId, "NUMBER", "hostport"))},
        {"pair port type", Pair(BPF_PRIM_HOSTPORT, BPF_VAL_IPADDR, "10.0.0.1", 3, 80),
         Err(Format(kPairPortType, "IPADDR", "hostport"))},
        {"hostport of a net", Pair(BPF_PRIM_HOSTPORT, BPF_VAL_IPNET, "10", 1, 80),
         Err(Format(kPairHostType, "IPNET", "hostport"))},
        {"netport of an address", Pair(BPF_PRIM_NETPORT, BPF_VAL_IPADDR, "10.0.0.1", 1, 80),
         Err(Format(kPairNetType, "IPADDR", "netport"))},
        {"netport port", Pair(BPF_PRIM_NETPORT, BPF_VAL_IPNET, "10", 1, 65536), Err(Format(kPortValue, 65536u))},
        {"netport range start", Pair(BPF_PRIM_NETPORT, BPF_VAL_IP6NET, "fe80::/10", 2, 70000, 1),
         Err(Format(kPortRangeStart, 70000u))},
        {"hostport range end", Pair(BPF_PRIM_HOSTPORT, BPF_VAL_IP6ADDR, "fe80::1", 2, 1, 0xFFFFFFFFu),
         Err(Format(kPortRangeEnd, 0xFFFFFFFFu))},
        {"hostport passes", Pair(BPF_PRIM_HOSTPORT, BPF_VAL_IP6ADDR, "fe80::1", 2, 1, 65535),
         "hostport 0x3008 PAIR {IP6ADDR \"fe80::1\" port 1-65535}"},
        // Prefix lengths that no text of the scanner can hold.
        {"huge prefix", Text(BPF_PRIM_NET, 0, BPF_VAL_IPNET, "10.0.0.0/4294967295"), Err(kInvalidIpNet)},
        {"negative prefix", Text(BPF_PRIM_NET, 0, BPF_VAL_IPNET, "10.0.0.0/-1"), Err(kInvalidIpNet)},
        {"large prefix", Text(BPF_PRIM_NET, 0, BPF_VAL_IPNET, "10.0.0.0/99"), Err(Format(kIp4Prefix, 99u))},
        {"large ip6 prefix", Pair(BPF_PRIM_NETPORT, BPF_VAL_IP6NET, "fe80::/2147483647", 1, 80),
         Err(Format(kIp6Prefix, 2147483647u))},
        {"net of junk", Text(BPF_PRIM_NET, 0, BPF_VAL_IPNET, "10.x/8"), Err(kInvalidIpNet)},
        {"ip6 net without prefix", Text(BPF_PRIM_NET, 0, BPF_VAL_IP6NET, "fe80::"), Err(kInvalidIpNet)},
        {"levels count 0", Levels(BPF_PRIM_VLAN, 0, {}), Err(Format(kMissingId, "vlan"))},
        {"levels count 9", Levels(BPF_PRIM_MPLS, 9, {1}), Err(Format(kTooManyLevels, "mpls", 8))},
        {"negative level", Levels(BPF_PRIM_VLAN, 1, {-5}), Err(Format(kVlanValue, 4095u))},
        {"levels of a number", Leaf(BPF_PRIM_VLAN, 0, BPF_VAL_NUMBER), Err(Format(kInvalidIdType, "vlan", "NUMBER"))},
        {"negated any last", Levels(BPF_PRIM_MPLS, 2, {5, -1}, {0, 1}), "mpls 0x0 MPLS_VLAN [5,!*]"},
        {"array ending in a backslash", Array("c'ab\\"), Err(kArrayNoEndQuote)},
        {"array with an escaped end", Array("c'ab\\'"), Err(kArrayNoEndQuote)},
        {"array of no hex", Array("x'zz'"), Err(Format(kInvalidArray, "x'zz'"))},
        {"array byte too big", Array("x'100'"), Err(Format(kInvalidArray, "x'100'"))},
        {"array of no kind", Array("q'ab'"), Err(Format(kInvalidArray, "q'ab'"))},
        {"array after its quote", Array("x'01'02"), Err(kArrayNoEndQuote)},
        {"array passes", Array("x'01\t02 '"), "accessor 0x1000 ACC {acc 2 = off 0 len 1 array \"x'01\t02 '\"}"},
        {"unterminated texts are cut", Text(BPF_PRIM_HOST, 0, BPF_VAL_IPADDR, std::string(80, '1').c_str()),
         "host 0x208 IPADDR \"" + std::string(63, '1') + "\""},
        {"unterminated constant", Leaf(BPF_PRIM_ACCESSOR, BPF_PROTO_TCP, BPF_VAL_ACC, [](BPFValue& v) {
             v.acc.accType = BPF_ACC_CONST;
             // Fills the whole name and leaves no NUL. The message expects 63 letters, so the
             // checker has to end the string itself before it looks the name up or prints it.
             memset(v.acc.accConst, 'a', sizeof v.acc.accConst);
         }),
         Err(Format(kAccConstUnknown, std::string(63, 'a').c_str(), "tcp"))},
        {"constant with two protocols", Leaf(BPF_PRIM_ACCESSOR, BPF_PROTO_TCP | BPF_PROTO_UDP, BPF_VAL_ACC,
                                             [](BPFValue& v) {
                                                 v.acc.accType = BPF_ACC_CONST;
                                                 // A short name needs exactly one protocol as its
                                                 // prefix. With tcp and udp both set there is none to
                                                 // choose, so the lookup fails and the message
                                                 // carries an empty protocol name.
                                                 strcpy(v.acc.accConst, "srcport");
                                             }),
         Err(Format(kAccConstUnknown, "srcport", ""))},
        {"offset length 3", Leaf(BPF_PRIM_ACCESSOR, BPF_PROTO_TCP, BPF_VAL_ACC, [](BPFValue& v) { v.acc.length = 3; }),
         Err(Format(kAccByteLength, 3u))},
        {"unknown accessor kind", Leaf(BPF_PRIM_ACCESSOR, BPF_PROTO_TCP, BPF_VAL_ACC, [](BPFValue& v) { v.acc.accType = 7; }),
         "accessor 0x1000 ACC {acc 7 = off 0 len 0 mask 0x0 val 0x0 const \"\"}"},
        {"len of a number", Leaf(BPF_PRIM_LEN, 0, BPF_VAL_NUMBER), Err(Format(kInvalidIdType, "len", "NUMBER"))},
        {"proto without protocol", Leaf(BPF_PRIM_PROTOCOL, 0, BPF_VAL_NUMBER), Err(Format(kProtoNumber, "", 0u))},
        {"proto of tcp", Leaf(BPF_PRIM_PROTOCOL, BPF_PROTO_TCP, BPF_VAL_NUMBER),
         Err(Format(kProtoIncompatible, "tcp", "proto"))},
        {"proto of a range", Leaf(BPF_PRIM_PROTOCOL, BPF_PROTO_IP, BPF_VAL_NUMBER_RANGE),
         Err(Format(kInvalidIdType, "proto", "NUMBER_RANGE"))},
        {"ip6 broadcast", Leaf(BPF_PRIM_BROADCAST, BPF_PROTO_IP6, BPF_VAL_NULL),
         Err(Format(kProtoIncompatible, "ip6", "broadcast"))},
        {"multicast with an id", Text(BPF_PRIM_MULTICAST, 0, BPF_VAL_IPADDR, "1.2.3.4"),
         Err(Format(kContainsId, "multicast", "IPADDR"))},
        {"error without bits", Leaf(BPF_PRIM_ERROR, 0, BPF_VAL_NULL), Err(Format(kInvalidIdType, "error", "NULL"))},
        {"filter variable without handlers", Text(BPF_PRIM_FILTERVAR, 0, BPF_VAL_FILTER_VAR, "any"),
         "filtervar 0x0 FILTER_VAR \"any\""},
        {"direction on a bare protocol", Leaf(BPF_PRIM_PROTO, BPF_PROTO_TCP | BPF_DIR_SRC, BPF_VAL_NULL),
         Err(kUndefinedQualifier)},
    };
    // Normalize frees the tree of its row, so the table is good for a single pass.
    for (auto& c : cases) EXPECT_EQ(Normalize(c.tree), c.want) << c.name;
}

TEST(Checker, RefusesBadCallsAndNodeKinds) {
    // The marker text shows whether a refused call touched the buffer. Null tree, size 0 and null
    // buffer must all return 0 before anything is written.
    char err[32] = "keep";
    EXPECT_EQ(BPFNormalizeTree(nullptr, sizeof err, err), 0);
    EXPECT_STREQ(err, "keep");
    BPFNode* tree = Leaf(BPF_PRIM_PROTO, BPF_PROTO_TCP, BPF_VAL_NULL);
    EXPECT_EQ(BPFNormalizeTree(tree, 0, err), 0);
    EXPECT_STREQ(err, "keep");
    EXPECT_EQ(BPFNormalizeTree(tree, sizeof err, nullptr), 0);
    // The same tree is still usable after the refused calls, and a valid call replaces the marker
    // with an empty string.
    EXPECT_EQ(BPFNormalizeTree(tree, sizeof err, err), 1);
    EXPECT_STREQ(err, "");
    tree->nodeType = 9;
    EXPECT_EQ(BPFNormalizeTree(tree, sizeof err, err), 0);
    // The buffer holds 32 bytes, so at most 31 characters of the message fit before the NUL. For a
    // shorter message substr returns all of it.
    EXPECT_EQ(std::string(err), std::string(kBadNodeType).substr(0, sizeof err - 1));
    // Restores the kind the node was allocated with, so that FreeBPFTree meets a leaf and not the
    // unknown kind 9.
    tree->nodeType = BPF_NODE_PRIMITIVE;
    FreeBPFTree(tree);
}

// Normalizing works in place and is not rolled back. The left leaf is finished first, then the
// right one gets its default flags before its number is checked, so both keep their defaults
// although 70000 exceeds 65535 and the call fails.
TEST(Checker, KeepsDefaultsFilledInWhenItFailsPartWay) {
    BPFNode* tree = Join(BPF_NODE_AND, Text(BPF_PRIM_HOST, 0, BPF_VAL_IPADDR, "10.0.0.1"),
                         Leaf(BPF_PRIM_PORT, 0, BPF_VAL_NUMBER, [](BPFValue& v) { v.number = 70000; }));
    char err[128];
    EXPECT_EQ(BPFNormalizeTree(tree, sizeof err, err), 0);
    EXPECT_EQ(err, Format(kPortValue, 70000u));
    EXPECT_EQ(tree->left->flags, BPF_DIR_SRC_OR_DST | BPF_PROTO_IP);
    // A port without a protocol defaults to tcp and udp together, whereas the host above takes ip
    // from its address type.
    EXPECT_EQ(tree->right->flags, BPF_DIR_SRC_OR_DST | BPF_PROTO_TCP | BPF_PROTO_UDP);
    FreeBPFTree(tree);
}

// Wraps one leaf in 200000 levels that cycle through NOT, GROUP and OR. At that depth a walk with
// one call frame per level could exhaust the stack, and FreeBPFTree has to cope with the same
// tree.
TEST(Checker, WalksDeepTreesWithoutRecursion) {
    BPFNode* right = Leaf(BPF_PRIM_PROTO, BPF_PROTO_TCP, BPF_VAL_NULL);
    // On OR levels the deep chain goes to the right, behind a fresh udp leaf, so the walk must
    // come back from a left operand and then descend again. NOT and GROUP pass null as second
    // operand because Join would drop it.
    for (int i = 0; i < 200000; ++i)
        right = Join(i % 3 == 0 ? BPF_NODE_NOT : i % 3 == 1 ? BPF_NODE_GROUP : BPF_NODE_OR,
                     i % 3 == 2 ? Leaf(BPF_PRIM_PROTO, BPF_PROTO_UDP, BPF_VAL_NULL) : right, i % 3 == 2 ? right : nullptr);
    char err[64];
    EXPECT_EQ(BPFNormalizeTree(right, sizeof err, err), 1) << err;
    FreeBPFTree(right);
}

TEST(AccConst, TableIsSortedOnceAndSearchedWithinBounds) {
    // Several threads meet the unsorted table at once.
    std::vector<std::thread> threads;
    // Sized before the threads start, so the string addresses they receive stay valid and no two
    // threads write to the same one.
    std::vector<std::string> seen(4);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            BPFAccConstEnumerate(
                [](void* user, const AccConstDef* row, const AccConstDef* item) {
                    EXPECT_EQ(row, item);
                    *static_cast<std::string*>(user) += std::string(row->name) + " ";
                    // A nonzero result must not stop the enumeration: the checks below expect both
                    // the first and the last rows in the collected text.
                    return 7;
                },
                &seen[t]);
        });
    // Joining comes before any read of the strings, and a std::thread still joinable when
    // destroyed would end the process.
    for (auto& th : threads) th.join();
    for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
    EXPECT_EQ(g_bAccConstDefArraySorted, 1);
    // With a start position of 0, rfind can match only at the very beginning, which makes this a
    // prefix test.
    EXPECT_EQ(seen[0].rfind("icmp.icmpcode icmp.icmptype ip.dsfield ", 0), 0u);
    const std::string last = "udp.length udp.srcport ";
    EXPECT_EQ(seen[0].substr(seen[0].size() - last.size()), last);
    int rows = 0;
    // The lambda captures nothing, so its counter travels through the user pointer.
    EXPECT_EQ(BPFAccConstEnumerate([](void* user, const AccConstDef*, const AccConstDef*) { return ++*static_cast<int*>(user); }, &rows), 49);
    EXPECT_EQ(BPFAccConstEnumerate(nullptr, nullptr), 0);
    // Strictly ascending order also rules out duplicate names, which would leave it open which row
    // a search returns.
    for (int i = 1; i < g_nAccConstDefArraySize; ++i)
        EXPECT_LT(strcmp(g_AccConstDefArray[i - 1].name, g_AccConstDefArray[i].name), 0);

    const AccConstDef* flags = BPFGetAccConst("tcp.flags");
    ASSERT_NE(flags, nullptr);
    EXPECT_EQ(flags->offset, 12u);
    // In the TCP header the 16-bit word at byte 12 starts with the four bits of the data offset;
    // 0xFFF masks them out and keeps the twelve below.
    EXPECT_EQ(flags->mask, 0xFFFu);
    // Names are matched with regard to case.
    EXPECT_EQ(BPFGetAccConst("TCP.FLAGS"), nullptr);
    // Before the first row, after the last, and between rows.
    for (const char* name : {"", "aaa", "arp.op", "ether.type", "icmp.icmpcod", "zzz", "udp.srcportx", "tcp.flags.x"})
        EXPECT_EQ(BPFGetAccConst(name), nullptr) << name;
    // Comparing addresses shows that a lookup returns the row in the table itself, and that the
    // first and last rows are reachable too.
    for (int i = 0; i < g_nAccConstDefArraySize; ++i)
        EXPECT_EQ(BPFGetAccConst(g_AccConstDefArray[i].name), &g_AccConstDefArray[i]);
    EXPECT_EQ(BPFGetAccConst(nullptr), nullptr);

    // The shift is the number of bits below the field within the bytes read: SYN is 0x02 and gives
    // 1, CWR is 0x80 and gives 7, while the sequence number fills its bytes and gives 0.
    struct Shift {
        const char* name;
        uint32_t shift;
    } shifts[] = {{"tcp.data_offset", 4}, {"tcp.flags.syn", 1}, {"tcp.flags.cwr", 7}, {"tcp.flags.res", 1},
                  {"ip.flags", 5},        {"ip.dsfield.dscp", 2}, {"ip6.class", 4},   {"ip6.flow", 8},
                  {"tcp.seq", 0}};
    // The result is dereferenced unchecked, so a name added to this list must exist in the table.
    for (const auto& s : shifts) EXPECT_EQ(BPFGetAccConst(s.name)->shift, s.shift) << s.name;

    // The protocol name and a dot go in front of the short name, giving "tcp.flags.syn"; direction
    // bits are ignored when the protocol is picked.
    EXPECT_EQ(BPFGetAccConstWithProto("flags.syn", BPF_PROTO_TCP | BPF_DIR_SRC), BPFGetAccConst("tcp.flags.syn"));
    EXPECT_EQ(BPFGetAccConstWithProto("srcport", BPF_PROTO_TCP | BPF_PROTO_UDP), nullptr);
    EXPECT_EQ(BPFGetAccConstWithProto("srcport", 0), nullptr);
    // A name longer than any row must simply not be found, however the prefixed name is put
    // together.
    EXPECT_EQ(BPFGetAccConstWithProto(std::string(100, 'a').c_str(), BPF_PROTO_TCP), nullptr);

    const AccConstDef* flow = BPFGetAccConst("ip6.flow");
    // The flow label has 20 bits, so 0xFFFFF is the largest value and 0x100000 already needs a
    // 21st. Values and masks are given unshifted, although the field has a shift of 8.
    EXPECT_EQ(BPFAccConstVerifyRhsValue(flow, 0xFFFFF), 1);
    EXPECT_EQ(BPFAccConstVerifyRhsValue(flow, 0x100000), 0);
    EXPECT_EQ(BPFAccConstVerifyMaskValue(flow, 0xFFFFF), 1);
    // A mask of 0 selects no bits but still lies within the field, so it is accepted.
    EXPECT_EQ(BPFAccConstVerifyMaskValue(flow, 0), 1);
    EXPECT_EQ(BPFAccConstVerifyMaskValue(flow, 0x100000), 0);
    EXPECT_EQ(BPFAccConstVerifyRhsValue(nullptr, 0), 0);
    EXPECT_EQ(BPFAccConstVerifyMaskValue(nullptr, 0), 0);
    // A field of full 32-bit width must accept the largest uint32_t, so working out its limit may
    // not overflow.
    EXPECT_EQ(BPFAccConstVerifyRhsValue(BPFGetAccConst("tcp.ack"), 0xFFFFFFFF), 1);
}

}  // namespace
