// Filter expressions to checked trees or exact messages: the grammar, the
// carrying over of qualifiers, every primitive kind and the errors.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "bpf_test_util.h"
#include "filter/bpf_messages.h"

namespace {

using namespace tavix::bpfmsg;
using bpftest::Err;
using bpftest::Format;
using bpftest::Parse;

// One expression and its expected outcome. Parse returns a single string for either result, the
// dump of the tree or the wrapped message, so rows for accepted and refused texts can share a
// table.
struct Case {
    const char* text;
    std::string want;  // tree dump, or Err(message)
};

// Sets the parser up before each test and cleans it up afterwards. The null argument means that no
// handler is installed, and filter variables such as ${a} are then accepted without being looked
// up.
class ParserTest : public ::testing::Test {
protected:
    // A failed ASSERT here skips the test body, yet gtest still calls TearDown, so each init is
    // paired with one cleanup.
    void SetUp() override { ASSERT_EQ(BPFParserInit(nullptr), 1); }
    void TearDown() override { BPFParserCleanup(); }

    // EXPECT lets the remaining rows run after a mismatch, and the text is printed because all
    // rows report from the same line.
    static void Run(const std::vector<Case>& cases) {
        for (const auto& c : cases) EXPECT_EQ(Parse(c.text), c.want) << c.text;
    }
};

// "and" and "or" have equal precedence and join from the left, so "tcp or udp and not icmp" is
// (tcp or udp) and not icmp. "not" takes just the next primitive or group. Parentheses stay in the
// tree as GROUP nodes, which is why ((tcp)) dumps two of them.
TEST_F(ParserTest, GrammarJoinsFromTheLeftOnOneLevel) {
    // The message depends on where the operand is missing. If the text ends there, kEndsAfter
    // names the last token as it was written, "&&" rather than "and". If another token stands in
    // its place, kUnexpectedToken names that one. Text with no tokens at all gives kBadTree.
    Run({
        {"tcp and udp or icmp",
         "OR(AND(proto-only 0x1000 NULL, proto-only 0x2000 NULL), proto-only 0x8000 NULL)"},
        {"tcp or udp and not icmp",
         "AND(OR(proto-only 0x1000 NULL, proto-only 0x2000 NULL), NOT(proto-only 0x8000 NULL))"},
        {"not tcp and udp", "AND(NOT(proto-only 0x1000 NULL), proto-only 0x2000 NULL)"},
        {"not (tcp and udp)", "NOT(GROUP(AND(proto-only 0x1000 NULL, proto-only 0x2000 NULL)))"},
        {"! tcp || udp && icmp",
         "AND(OR(NOT(proto-only 0x1000 NULL), proto-only 0x2000 NULL), proto-only 0x8000 NULL)"},
        {"not ( not ( tcp ) )", "NOT(GROUP(NOT(GROUP(proto-only 0x1000 NULL))))"},
        {"((tcp))", "GROUP(GROUP(proto-only 0x1000 NULL))"},
        {"${a}and${b}", "AND(filtervar 0x0 FILTER_VAR \"a\", filtervar 0x0 FILTER_VAR \"b\")"},
        {"not not tcp", Err(Format(kUnexpectedToken, "not"))},
        {"tcp udp", Err(Format(kUnexpectedToken, "udp"))},
        {"host 1.2.3.4 )", Err(Format(kUnexpectedToken, ")"))},
        {"(tcp", Err(Format(kExpectedSymbol, 41))},
        // A missing operand is named, not left to the checker as a bad tree.
        {"tcp port 80 and", Err(Format(kEndsAfter, "and"))},
        {"host 10.0.0.1 or", Err(Format(kEndsAfter, "or"))},
        {"tcp &&", Err(Format(kEndsAfter, "&&"))},
        {"not", Err(Format(kEndsAfter, "not"))},
        {"tcp and !", Err(Format(kEndsAfter, "!"))},
        {"(tcp or", Err(Format(kEndsAfter, "or"))},
        {"(", Err(Format(kEndsAfter, "("))},
        {"tcp and )", Err(Format(kUnexpectedToken, ")"))},
        {"(tcp or) and udp", Err(Format(kUnexpectedToken, ")"))},
        {"and tcp", Err(Format(kUnexpectedToken, "and"))},
        {"tcp and or udp", Err(Format(kUnexpectedToken, "or"))},
        {"()", Err(Format(kUnexpectedToken, ")"))},
        {"", Err(kBadTree)},
        {" \t ", Err(kBadTree)},
    });
}

// A bare value takes its kind, direction and protocol from the primitive before it. In "tcp dst
// port 80 or 443 or udp port 53 or 54" the 443 inherits 0x1002, tcp with dst. "udp port 53" brings
// qualifiers of its own, so dst is dropped and 54 inherits 0x2008.
TEST_F(ParserTest, QualifiersCarryOverToBareValues) {
    Run({
        {"host 10.0.0.1 or 10.0.0.2", "OR(host 0x208 IPADDR \"10.0.0.1\", host 0x208 IPADDR \"10.0.0.2\")"},
        {"port 80 or 443", "OR(port 0x3008 NUMBER 80, port 0x3008 NUMBER 443)"},
        {"tcp port 80 or 443", "OR(port 0x1008 NUMBER 80, port 0x1008 NUMBER 443)"},
        {"tcp dst port 80 or 443 or udp port 53 or 54",
         "OR(OR(OR(port 0x1002 NUMBER 80, port 0x1002 NUMBER 443), port 0x2008 NUMBER 53), port 0x2008 NUMBER 54)"},
        {"ip6 host fe80::1 or fe80::2 or 10.0.0.1",
         "OR(OR(host 0x408 IP6ADDR \"fe80::1\", host 0x408 IP6ADDR \"fe80::2\"), host 0x208 IPADDR \"10.0.0.1\")"},
        {"src port 22 and dst host 10.0.0.1 or 10.0.0.2",
         "OR(AND(port 0x3001 NUMBER 22, host 0x202 IPADDR \"10.0.0.1\"), host 0x202 IPADDR \"10.0.0.2\")"},
        {"port 80 or portrange 1-2 or 3-4",
         "OR(OR(port 0x3008 NUMBER 80, portrange 0x3008 NUMBER_RANGE 1-2), portrange 0x3008 NUMBER_RANGE 3-4)"},
        {"less 10 or 20", "OR(less 0x0 NUMBER 10, less 0x0 NUMBER 20)"},
        {"(host 10.0.0.1 or 10.0.0.2) and (port 80 or 443)",
         "AND(GROUP(OR(host 0x208 IPADDR \"10.0.0.1\", host 0x208 IPADDR \"10.0.0.2\")), "
         "GROUP(OR(port 0x3008 NUMBER 80, port 0x3008 NUMBER 443)))"},
        {"src 10.0.0.1", "host 0x201 IPADDR \"10.0.0.1\""},
        {"10.1.2", "host 0x208 IPNET \"10.1.2\""},
        {"ip6 fe80::/10", "net 0x408 IP6NET \"fe80::/10\""},
        // Carried over before its kind is taken from the value: a host.
        {"fe80::/10", Err(Format(kInvalidIdType, "host", "IP6NET"))},
        // A value of another kind becomes a host; after a group the context
        // is back at its start.
        {"host 10.0.0.1 or 80", Err(Format(kInvalidIdType, "host", "NUMBER"))},
        {"(tcp port 80) or 443", Err(Format(kInvalidIdType, "host", "NUMBER"))},
        {"vlan 10 and 20", Err(Format(kInvalidIdType, "host", "NUMBER"))},
        {"tcp 80", Err(kUndefinedQualifier)},
    });
}

// In the dumped qualifiers the low digit is the direction: 1 for src, 2 for dst, 4 for "src and
// dst", and 8 for "src or dst" or none given. The bits above it are the protocol. A port without a
// protocol gets 0x3008, which is tcp 0x1000 and udp 0x2000 together. A host without one takes ip
// or ip6 from the address.
TEST_F(ParserTest, AddressesNetsAndPorts) {
    // Prefixes of 0 are refused here although the net converters accept them, and so are those
    // past the address width, such as 40 for IPv4 or 129 for IPv6. The same net can fail in two
    // ways: "hostrange 10.1.2" gets the hostrange message, but with "ip" in front the check of
    // value against protocol comes first. A reversed port range such as 100-10 is accepted and
    // keeps its order.
    Run({
        {"arp host 10.0.0.1", "host 0x808 IPADDR \"10.0.0.1\""},
        {"rarp host 10.0.0.1", "host 0x10008 IPADDR \"10.0.0.1\""},
        {"ether src 00:11:22:33:44:55", "host 0x101 HWADDR \"00:11:22:33:44:55\""},
        {"ip6 host fe80::1", "host 0x408 IP6ADDR \"fe80::1\""},
        {"host 10.1.2", "host 0x208 IPNET \"10.1.2\""},
        {"host 10.0.0.1-10.0.0.9", "host 0x208 IPADDR_RANGE \"10.0.0.1\"-\"10.0.0.9\""},
        {"hostrange 10.0.0.1-10.0.0.9", "hostrange 0x208 IPADDR_RANGE \"10.0.0.1\"-\"10.0.0.9\""},
        {"hostrange fe80::1-fe80::9", "hostrange 0x408 P6ADDR_RANGE \"fe80::1\"-\"fe80::9\""},
        {"tcp src and dst port 80", "port 0x1004 NUMBER 80"},
        {"src or dst host 10.0.0.1", "host 0x208 IPADDR \"10.0.0.1\""},
        {"dst and src net 10.1", "net 0x204 IPNET \"10.1\""},
        {"net 10", "net 0x208 NUMBER 10"},
        {"net 10.0.0.0 mask 255.0.0.0", "net 0x208 IPNET \"10.0.0.0 mask 255.0.0.0\""},
        {"arp net 10.0.0.0/8", "net 0x808 IPNET \"10.0.0.0/8\""},
        {"ip6 net 2001:db8::/32", "net 0x408 IP6NET \"2001:db8::/32\""},
        {"sctp port 80", "port 0x4008 NUMBER 80"},
        {"portrange 100-10", "portrange 0x3008 NUMBER_RANGE 100-10"},
        {"hostport 10.0.0.1 80-90", "hostport 0x3008 PAIR {IPADDR \"10.0.0.1\" port 80-90}"},
        {"hostport fe80::1-fe80::2 22", "hostport 0x3008 PAIR {P6ADDR_RANGE \"fe80::1\"-\"fe80::2\" port 22 type 1}"},
        {"udp hostport 10.0.0.1 53", "hostport 0x2008 PAIR {IPADDR \"10.0.0.1\" port 53 type 1}"},
        {"netport 10 80", "netport 0x3008 PAIR {IPNET \"10\" port 80 type 1}"},
        {"netport 10.1.0.0/16 1-1023", "netport 0x3008 PAIR {IPNET \"10.1.0.0/16\" port 1-1023}"},
        {"netport 2001:db8::/32 443", "netport 0x3008 PAIR {IP6NET \"2001:db8::/32\" port 443 type 1}"},

        {"host", Err(Format(kMissingId, "host"))},
        {"tcp host 10.0.0.1", Err(Format(kProtoIncompatible, "tcp", "host"))},
        {"ether host 10.0.0.1", Err(Format(kIdTypeWithProto, "IPADDR", "ether"))},
        {"hostrange 10.1.2", Err(Format(kHostrangeNet, "10.1.2"))},
        {"src hostrange 10.1.0.0/16", Err(Format(kHostrangeNet, "10.1.0.0/16"))},
        {"ip hostrange 10.1.2", Err(Format(kIdTypeWithProto, "IPNET", "ip"))},
        {"hostrange 10.0.0.1-", Err(Format(kExpectedSymbol, 1008))},
        {"net 0", Err(Format(kNetNumber, 0u))},
        {"net 256", Err(Format(kNetNumber, 256u))},
        {"net 10.0.0.0/0", Err(Format(kIp4Prefix, 0u))},
        {"net 10.0.0.0 mask 0.0.0.0", Err(kIp4ZeroMask)},
        {"net fe80::/0", Err(Format(kIp6Prefix, 0u))},
        {"net fe80::/129", Err(Format(kIp6Prefix, 129u))},
        {"ip6 net 10.0.0.0/8", Err(Format(kIdTypeWithProto, "IPNET", "ip6"))},
        {"ether net 10.0.0.0/8", Err(Format(kProtoIncompatible, "ether", "net"))},
        {"net", Err(Format(kIdTypeWithKind, "NULL", "net"))},
        {"port", Err(Format(kInvalidIdType, "port", "NULL"))},
        {"port 22-23", Err(Format(kInvalidIdType, "port", "NUMBER_RANGE"))},
        {"portrange 22", Err(Format(kInvalidIdType, "portrange", "NUMBER"))},
        {"portrange 10-70000", Err(Format(kPortRangeEnd, 70000u))},
        {"portrange 70000-1", Err(Format(kPortRangeStart, 70000u))},
        {"port 65536", Err(Format(kPortValue, 65536u))},
        {"portrange 1-", Err(Format(kExpectedSymbol, 1003))},
        {"icmp port 80", Err(Format(kProtoIncompatible, "icmp", "port"))},
        {"ip port 80", Err(Format(kProtoIncompatible, "ip", "port"))},
        {"hostport 10.0.0.1-fe80::1 80", Err(kHostportMixed)},
        {"ip hostport 10.0.0.1 53", Err(Format(kProtoIncompatible, "ip", "hostport"))},
        {"netport 10.0.0.0/40 80", Err(Format(kIp4Prefix, 40u))},
        // Refusals the grammar gives no message of its own.
        {"hostport 10.0.0.1", Err(Format(kExpectedSymbol, 1003))},
        {"hostport tcp", Err(Format(kExpectedSymbol, 1008))},
        {"hostport 10.0.0.1- 80", Err(Format(kExpectedSymbol, 1008))},
        {"netport", Err(Format(kExpectedSymbol, 1010))},
        {"netport 10 80-", Err(Format(kExpectedSymbol, 1003))},
    });
}

TEST_F(ParserTest, KeywordPrimitives) {
    // Most limits are tested on both sides: 16383 passes as a length and 16384 does not. Protocol
    // numbers depend on the qualifier, with 65535 accepted after ether but 300 refused after ip. A
    // number that does not fit 32 bits has a message of its own, which quotes the text. Protocol
    // names are checked against the qualifier too, so "arp" is valid after ether and refused after
    // ip. A leading backslash is dropped from the name.
    Run({
        {"less 16383", "less 0x0 NUMBER 16383"},
        {"greater 20", "greater 0x0 NUMBER 20"},
        {"len >= 100", "len 0x0 <undefined> >= 100"},
        {"len == 16383", "len 0x0 <undefined> = 16383"},
        {"less 100 and len > 60", "AND(less 0x0 NUMBER 100, len 0x0 <undefined> > 60)"},
        {"error", "error 0x0 NUMBER 7"},
        {"error toobig or error crc", "error 0x0 NUMBER 5"},
        {"error crc or error", "error 0x0 NUMBER 7"},
        {"error toosmall or tcp", "OR(error 0x0 NUMBER 2, proto-only 0x1000 NULL)"},
        {"not error crc or error toobig", "OR(NOT(error 0x0 NUMBER 4), error 0x0 NUMBER 1)"},
        {"host 10.0.0.1 and error crc or error toobig", "AND(host 0x208 IPADDR \"10.0.0.1\", error 0x0 NUMBER 5)"},
        {"broadcast", "broadcast 0x100 NULL"},
        {"ether broadcast", "broadcast 0x100 NULL"},
        {"ip broadcast", "broadcast 0x200 NULL"},
        {"multicast or ip multicast", "OR(multicast 0x100 NULL, multicast 0x200 NULL)"},
        {"ip6 multicast", "multicast 0x400 NULL"},
        {"ether multicast", "multicast 0x100 NULL"},
        {"${ web servers }", "filtervar 0x0 FILTER_VAR \"web servers\""},
        {"${a\tb }", "filtervar 0x0 FILTER_VAR \"a\tb\""},
        {"ip proto tcp", "proto 0x200 PROTO_NAME \"tcp\""},
        {"ip proto \\tcp", "proto 0x200 PROTO_NAME \"tcp\""},
        {"ether proto 0x0806", "proto 0x100 NUMBER 2054"},
        {"ether proto arp", "proto 0x100 PROTO_NAME \"arp\""},
        {"ip6 proto icmp6", "proto 0x400 PROTO_NAME \"icmp6\""},
        {"ip6 proto 255", "proto 0x400 NUMBER 255"},
        {"ether proto 65535", "proto 0x100 NUMBER 65535"},
        {"ether", "proto-only 0x100 NULL"},

        {"less", Err(Format(kExpectedSymbol, 1003))},
        {"less 16384", Err(Format(kLengthValue, "less", 16384u, 16383u))},
        {"greater 16384", Err(Format(kLengthValue, "greater", 16384u, 16383u))},
        {"less 4294967296", Err(Format(kInvalidNumber, "4294967296"))},
        {"len 100", Err(Format(kExpectedSymbol, 1029))},
        {"len >", Err(Format(kExpectedSymbol, 1003))},
        {"len < 16384", Err(Format(kLengthValue, "len", 16384u, 16383u))},
        {"len = 4294967296", Err(Format(kInvalidLength, "4294967296"))},
        {"ip6 broadcast", Err(Format(kUnexpectedToken, "broadcast"))},
        {"ip proto 300", Err(Format(kProtoNumber, "ip", 300u))},
        {"ether proto 70000", Err(Format(kProtoNumber, "ether", 70000u))},
        {"ip proto 4294967296", Err(Format(kProtoNumberRange, "4294967296"))},
        {"ip proto arp", Err(Format(kProtoName, "ip", "arp"))},
        {"ether proto tcp", Err(Format(kProtoName, "ether", "tcp"))},
        {"ip proto foo", Err(Format(kUnexpectedToken, "foo"))},
        {"ip proto (", Err(Format(kExpectedSymbol, 1003))},
        {"src", Err(kUndefinedQualifier)},
    });
}

// Levels of the same kind joined by "and" collapse into one node that lists them in order, and a
// "not" moves into the entry it precedes: "not vlan 10 and vlan 20" becomes [!10,20]. A level
// without a number is shown as *. A different kind, or an "or", starts a separate node. In "not
// not vlan" the inner "not" goes into the entry and the outer one stays as a NOT node.
TEST_F(ParserTest, VlanAndMplsLevels) {
    // A node holds at most eight levels, so the ninth vlan is refused. A negated level without a
    // number has to come last: [10,!*] is accepted, but "not vlan and vlan 10" is not. Values stop
    // at 4095 for vlan (12 bits) and 1048575 for mpls (20 bits). From 2147483648 on, one past
    // INT_MAX, the message quotes the text instead of naming that limit.
    Run({
        {"not vlan 10 and vlan 20", "vlan 0x0 MPLS_VLAN [!10,20]"},
        {"vlan and mpls", "AND(vlan 0x0 MPLS_VLAN [*], mpls 0x0 MPLS_VLAN [*])"},
        {"vlan 10 and vlan 20 or mpls 5", "OR(vlan 0x0 MPLS_VLAN [10,20], mpls 0x0 MPLS_VLAN [5])"},
        {"vlan 1 and not vlan 2 and vlan", "vlan 0x0 MPLS_VLAN [1,!2,*]"},
        {"vlan 10 and not vlan", "vlan 0x0 MPLS_VLAN [10,!*]"},
        {"not vlan 1 and tcp", "AND(vlan 0x0 MPLS_VLAN [!1], proto-only 0x1000 NULL)"},
        {"vlan and not tcp", "AND(vlan 0x0 MPLS_VLAN [*], NOT(proto-only 0x1000 NULL))"},
        {"not not vlan", "NOT(vlan 0x0 MPLS_VLAN [!*])"},
        {"not ${x} or vlan", "OR(NOT(filtervar 0x0 FILTER_VAR \"x\"), vlan 0x0 MPLS_VLAN [*])"},
        {"mpls 1048575", "mpls 0x0 MPLS_VLAN [1048575]"},
        {"vlan 4095 and vlan 0", "vlan 0x0 MPLS_VLAN [4095,0]"},

        {"vlan 1 and vlan 2 and vlan 3 and vlan 4 and vlan 5 and vlan 6 and vlan 7 and vlan 8 and vlan 9",
         Err(Format(kTooManyLevels, "vlan", 8))},
        {"not vlan and vlan 10", Err(Format(kNotLastLevel, "vlan"))},
        {"mpls and not mpls and mpls", Err(Format(kNotLastLevel, "mpls"))},
        {"vlan 4096", Err(Format(kVlanValue, 4095u))},
        {"mpls 1048576", Err(Format(kMplsValue, 1048575u))},
        // Read as 32 bits but kept in an int: 4294967295 must not become -1, "any".
        {"vlan 4294967295", Err(Format(kLevelTooLarge, "vlan", "4294967295"))},
        {"mpls 2147483648", Err(Format(kLevelTooLarge, "mpls", "2147483648"))},
        {"vlan 4294967296", Err(Format(kLevelTooLarge, "vlan", "4294967296"))},
    });
}

// The dump shows three forms. A named field, written tcp.name or tcp[name], is acc 1. A numeric
// offset compared with a number is acc 0, and one compared with an array literal is acc 2, where
// the literal stays in the tree as text. The length defaults to 1, which is why "tcp[13] = 256"
// does not fit.
TEST_F(ParserTest, DataAccessors) {
    // Masks and values are checked against the width they apply to. 0x1FF needs nine bits, so it
    // is refused as a mask on tcp[13:1]. 0x10F would fit the two bytes of tcp[12:2] but not the
    // mask 0xF0. Named fields bring their own widths: dscp takes 46 and refuses 64. An array
    // literal excludes a name, an explicit length and a mask. Over-long names and offsets are cut
    // in the message; the offset of many zeros ending in 13 is refused, not read as the 0 that its
    // cut text would give.
    Run({
        {"tcp.flags.syn = 1", "accessor 0x1000 ACC {acc 1 = off 0 len 0 mask 0x0 val 0x1 const \"flags.syn\"}"},
        {"tcp[srcport] = 80", "accessor 0x1000 ACC {acc 1 = off 0 len 0 mask 0x0 val 0x50 const \"srcport\"}"},
        {"tcp [ srcport ] != 80", "accessor 0x1000 ACC {acc 1 != off 0 len 0 mask 0x0 val 0x50 const \"srcport\"}"},
        {"tcp.flags & 0x12 = 0x12", "accessor 0x1000 ACC {acc 1 = off 0 len 0 mask 0x12 val 0x12 const \"flags\"}"},
        {"ip.ttl > 64", "accessor 0x200 ACC {acc 1 > off 0 len 0 mask 0x0 val 0x40 const \"ttl\"}"},
        {"ip.dsfield.dscp = 46", "accessor 0x200 ACC {acc 1 = off 0 len 0 mask 0x0 val 0x2E const \"dsfield.dscp\"}"},
        {"ip6.flow & 0xFFFFF = 5", "accessor 0x400 ACC {acc 1 = off 0 len 0 mask 0xFFFFF val 0x5 const \"flow\"}"},
        {"icmp.icmpcode <= 3", "accessor 0x8000 ACC {acc 1 <= off 0 len 0 mask 0x0 val 0x3 const \"icmpcode\"}"},
        {"tcp [ 13 : 1 ] = 1", "accessor 0x1000 ACC {acc 0 = off 13 len 1 mask 0x0 val 0x1 const \"\"}"},
        {"tcp[13:1] & 0x2 != 0", "accessor 0x1000 ACC {acc 0 != off 13 len 1 mask 0x2 val 0x0 const \"\"}"},
        {"udpdata[4:4] = 0xdeadbeef", "accessor 0x40000 ACC {acc 0 = off 4 len 4 mask 0x0 val 0xDEADBEEF const \"\"}"},
        {"ether[12:2] >= 0x600", "accessor 0x100 ACC {acc 0 >= off 12 len 2 mask 0x0 val 0x600 const \"\"}"},
        {"tcp[0] = x'00 50'", "accessor 0x1000 ACC {acc 2 = off 0 len 1 array \"x'00 50'\"}"},
        {"tcp[0x0d] = c'a'", "accessor 0x1000 ACC {acc 2 = off 13 len 1 array \"c'a'\"}"},
        {"sctpdata[2] = c'a\\'b'", "accessor 0x80000 ACC {acc 2 = off 2 len 1 array \"c'a\\'b'\"}"},

        {"tcp[13:3] = 1", Err(Format(kAccLength, "3"))},
        {"tcp[13:0x0] = 1", Err(Format(kAccLength, "0x0"))},
        {"tcp[4294967296] = 1", Err(Format(kAccOffset, "4294967296"))},
        {"tcp[13] & 2", Err(kRelOpMissing)},
        {"tcp[0] &", Err(kMaskMissing)},
        {"tcp[0] & x'01' = 1", Err(kMaskMissing)},
        {"tcp[0] & 4294967296 = 1", Err(Format(kMaskTooLarge, "4294967296"))},
        {"tcp[0] =", Err(kRValueMissing)},
        {"tcp[0] = 4294967296", Err(Format(kValueTooLarge, "4294967296"))},
        {"tcp.srcport = x'00 50'", Err(kArrayWithConst)},
        {"tcp[0:2] = x'00 50'", Err(kArrayWithLength)},
        {"tcp[13] & 1 = x'01'", Err(kArrayWithMask)},
        {"tcp[0] = c'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa'", Err(kArrayTooLarge)},
        {"tcp[0] = x'00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10'", Err(Format(kArrayTooLong, 16))},
        {"tcp[0] = c'abcdefghijklmnopq'", Err(Format(kArrayTooLong, 16))},
        {"tcp.flags.syn = 2", Err(Format(kAccConstValue, 2u, 2u, "flags.syn"))},
        {"ip.dsfield.dscp = 64", Err(Format(kAccConstValue, 64u, 64u, "dsfield.dscp"))},
        {"tcp.srcport = 65536", Err(Format(kAccConstValue, 65536u, 65536u, "srcport"))},
        {"ip6.flow & 0x100000 = 5", Err(Format(kAccConstMask, 0x100000u, "flow", 0xFFFFFu))},
        {"tcp.srcport & 0x10000 = 1", Err(Format(kAccConstMask, 0x10000u, "srcport", 0xFFFFu))},
        {"tcp[13:1] & 0x1FF = 2", Err(Format(kAccMaskWidth, 0x1FFu, 0x1FFu, 1u))},
        {"tcp[13] = 256", Err(Format(kAccValueWidth, 256u, 256u))},
        {"tcp[12:2] & 0xF0 = 0x10F", Err(Format(kAccValueWidth, 0x10Fu, 0x10Fu))},
        // Names before the table's first row and after its last are not found.
        {"ether.type = 1", Err(Format(kAccConstUnknown, "type", "ether"))},
        {"arp.op = 1", Err(Format(kAccConstUnknown, "op", "arp"))},
        {"udp.zz = 1", Err(Format(kAccConstUnknown, "zz", "udp"))},
        {"tcp.Srcport = 1", Err(Format(kAccConstUnknown, "Srcport", "tcp"))},
        {"tcp.aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa = 1",
         Err(Format(kAccConstUnknown, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "tcp"))},
        {"tcp[00000000000000000000000000000000000000000000000000000000000000000013] = 1",
         Err(Format(kAccOffset, "000000000000000000000000000000000000000000000000000000000000000"))},
    });
}

// Two limits apply in turn. A number past 32 bits is refused while it is read, and the message
// quotes its text because no 32-bit value could stand for it. One that fits, such as 70000, is
// then refused as a port above 65535. 0xFFFF is that upper bound and passes.
TEST_F(ParserTest, NumbersDoNotWrapAt32Bits) {
    Run({
        // A 64-bit strtoul reads 4294967376 without complaint; cut to 32
        // bits it would be port 80.
        {"port 4294967376", Err(Format(kInvalidNumber, "4294967376"))},
        {"portrange 1-4294967376", Err(Format(kInvalidNumber, "4294967376"))},
        {"hostport 10.0.0.1 4294967376", Err(Format(kPortNumberRange, "4294967376"))},
        {"netport 10 80-4294967376", Err(Format(kPortNumberRange, "4294967376"))},
        // The ports of hostport and netport are limited as port's are.
        {"hostport 10.0.0.1 70000", Err(Format(kPortValue, 70000u))},
        {"hostport 10.0.0.1 70000-1", Err(Format(kPortRangeStart, 70000u))},
        {"netport 10 80-70000", Err(Format(kPortRangeEnd, 70000u))},
        {"port 0xFFFF", "port 0x3008 NUMBER 65535"},
    });
}

TEST_F(ParserTest, NestingIsBounded) {
    std::string ok = std::string(50, '(') + "tcp" + std::string(50, ')');
    // rfind with position 0 can match at index 0 alone, so this asks whether the dump starts with
    // "GROUP(".
    EXPECT_EQ(Parse(ok.c_str()).rfind("GROUP(", 0), 0u);
    std::string nots;
    for (int i = 0; i < 50; ++i) nots += "not (";
    nots += "tcp" + std::string(50, ')');
    EXPECT_EQ(Parse(nots.c_str()).rfind("NOT(GROUP(", 0), 0u);
    // The parentheses are never closed, so the depth message also shows that parsing stops at the
    // bound and does not run on to the end of the text. Recursion 100000 levels deep could exhaust
    // the stack.
    std::string deep = std::string(100000, '(') + "tcp";
    EXPECT_EQ(Parse(deep.c_str()), Err(Format(kTooDeep, 100)));
    deep.clear();
    for (int i = 0; i < 100000; ++i) deep += "! (";
    EXPECT_EQ(Parse(deep.c_str()), Err(Format(kTooDeep, 100)));
    // Long chains are no nesting.
    std::string chain = "tcp";
    // Joining from the left makes this tree about 2000 nodes deep on its left side. The bound
    // therefore has to count open groups and not tree depth, and whatever walks the tree must cope
    // with such a chain.
    for (int i = 0; i < 2000; ++i) chain += " or udp";
    EXPECT_EQ(Parse(chain.c_str()).rfind("OR(OR(OR(", 0), 0u);
}

// An 8-byte buffer leaves seven characters and the terminator, so "missing" is the start of a
// longer message. The second parse reuses the buffer and must replace the earlier text completely.
TEST_F(ParserTest, MessagesAreCutToTheBuffer) {
    char err[8] = "xxxxxxx";
    EXPECT_EQ(ParseBPF("host", sizeof err, err), nullptr);
    EXPECT_STREQ(err, "missing");
    EXPECT_EQ(ParseBPF("tcp udp", sizeof err, err), nullptr);
    EXPECT_STREQ(err, "Unexpec");
    // Without a buffer the checker refuses every tree.
    EXPECT_EQ(ParseBPF("tcp", 0, nullptr), nullptr);
    // A null expression is refused with a message, unlike a parser that was not set up, which
    // leaves the buffer untouched.
    EXPECT_EQ(ParseBPF(nullptr, sizeof err, err), nullptr);
    EXPECT_STREQ(err, "Error c");
}

// All threads share the single set-up done by the fixture. The rows mix carried-over qualifiers,
// merged levels and error texts, which are the things that would leak from one parse into another
// if they were kept in shared state.
TEST_F(ParserTest, ParsesConcurrently) {
    const std::vector<Case> cases = {
        {"tcp dst port 80 or 443 or udp port 53 or 54",
         "OR(OR(OR(port 0x1002 NUMBER 80, port 0x1002 NUMBER 443), port 0x2008 NUMBER 53), port 0x2008 NUMBER 54)"},
        {"not vlan 10 and vlan 20", "vlan 0x0 MPLS_VLAN [!10,20]"},
        {"tcp[13:1] & 0x1FF = 2", Err(Format(kAccMaskWidth, 0x1FFu, 0x1FFu, 1u))},
        {"ip6.flow & 0xFFFFF = 5", "accessor 0x400 ACC {acc 1 = off 0 len 0 mask 0xFFFFF val 0x5 const \"flow\"}"},
        {"host 1.2.3.4 )", Err(Format(kUnexpectedToken, ")"))},
    };
    std::vector<std::thread> threads;
    // One counter per thread: each thread writes its own element, so no lock is needed. The vector
    // must not be resized while they run.
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        // t is copied because the loop changes it while the threads run. The rest is captured by
        // reference, which holds because the threads are joined before those locals go away.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i)
                for (const auto& c : cases)
                    if (Parse(c.text) != c.want) ++failures[t];
        });
    }
    // Joining first makes the counters complete and visible to this thread. Destroying a thread
    // that is still joinable would also end the program.
    for (auto& th : threads) th.join();
    for (int f : failures) EXPECT_EQ(f, 0);
}

// Uses a plain TEST because the fixture's set-up passes no handlers. The handler returns 1 for the
// one name it knows and 0 for others, and a 0 turns the variable into an error that names it.
TEST(ParserHandlers, FilterVariablesAskTheHandler) {
    // A lambda without captures converts to the plain function pointer that the struct holds.
    // Being static, the struct outlives the calls that may use it.
    static const BPFHandlers handlers = {[](const char* name) { return strcmp(name, "web servers") == 0 ? 1 : 0; }};
    ASSERT_EQ(BPFParserInit(&handlers), 1);
    // The handler compares the name exactly, so this passes just because the spaces inside the
    // braces are trimmed before it is asked.
    EXPECT_EQ(Parse("${ web servers } and tcp"),
              "AND(filtervar 0x0 FILTER_VAR \"web servers\", proto-only 0x1000 NULL)");
    EXPECT_EQ(Parse("tcp or ${ missing }"), Err(Format(kFilterUndefined, "missing")));
    BPFParserCleanup();
}

}  // namespace
