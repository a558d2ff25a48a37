// Network settings and host name files (exact lines, reading rules, refused
// values, failed writes), the live status over files under the root and a
// seam for the interface list, and requests 10 and 11 from the library.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "core/daemonclient.h"
#include "core/network.h"
#include "file_size_limit.h"
#include "log_sink.h"
#include "child_process.h"
#include "scripted_daemon.h"
#include "tavix.h"
#include "temp_root.h"
#include "test_keys.h"

namespace {

using tavixtest::LogSink;
using tavixtest::ScriptedDaemon;
using tavixtest::ScriptedReply;
using tavixtest::TempRoot;

// snprintf cuts the text to size - 1 bytes and terminates it, so an oversized literal ends up
// shortened, not written past the field.
void Set(char* field, size_t size, const char* text) { std::snprintf(field, size, "%s", text); }
// sizeof is taken of the argument itself, so field must be a char array; a pointer would give the
// pointer's size.
#define SET(field, text) Set(field, sizeof field, text)

// Starts from a zeroed struct because the tests compare whole structs with memcmp, which also
// looks at the bytes behind each terminator. Both DHCP switches stay 0. The other tests take this
// as their valid starting point and change one thing.
NetworkCfg FullCfg() {
    NetworkCfg c{};
    SET(c.ipaddr, "192.0.2.10");
    SET(c.netmask, "255.255.255.0");
    SET(c.gatewayip, "192.0.2.1");
    SET(c.dnsip, "192.0.2.53");
    SET(c.dnsip2, "198.51.100.53");
    c.ipv6 = 1;
    SET(c.ipv6addr, "2001:db8::10");
    c.ipv6prefix = 64;
    SET(c.ipv6gateway, "2001:db8::1");
    SET(c.ipv6dns, "2001:db8::53");
    SET(c.ipv6dns2, "2001:db8:1::53");
    return c;
}

// Each case goes the whole way round: write, compare the file byte for byte, read it back, compare
// the structs, then look for the log lines the write produced.
TEST(NetworkCfgFile, WritesTheKeysInOrderAndReadsThemBack) {
    TempRoot root;
    LogSink sink;
    InitializeLog("network_test", nullptr);
    struct Case {
        NetworkCfg cfg;
        const char* file;
        std::vector<const char*> logged;
    } cases[] = {
        {FullCfg(),
         "dhcp=off\nipaddr=192.0.2.10\nnetmask=255.255.255.0\ngatewayip=192.0.2.1\ndnsip=192.0.2.53\n"
         "dnsip2=198.51.100.53\nipv6=on\nipv6dhcp=off\nipv6addr=2001:db8::10\nipv6prefix=64\n"
         "ipv6gateway=2001:db8::1\nipv6dns=2001:db8::53\nipv6dns2=2001:db8:1::53\n",
         {"New network configuration was saved.", "IPv4 - DHCP: FALSE",
          "IPv4 - Address: 192.0.2.10, Netmask: 255.255.255.0, Gateway: 192.0.2.1",
          "IPv4 - DNS Servers: 192.0.2.53, 198.51.100.53", "IPv6 - DHCP: FALSE",
          "IPv6 - Address: 2001:db8::10/64, Gateway: 2001:db8::1", "IPv6 - DNS Servers: 2001:db8::53, 2001:db8:1::53"}},
        // Booleans always, texts only when set, a prefix of 0 not at all.
        {[] {
             // ipv6dhcp is kept in the file even while ipv6 is off, so the setting survives the
             // round trip, whereas the log sums the family up as "IPv6 - OFF".
             NetworkCfg c{};
             c.dhcp = 1;
             c.ipv6dhcp = 1;
             return c;
         }(),
         "dhcp=on\nipv6=off\nipv6dhcp=on\n", {"IPv4 - DHCP: TRUE", "IPv6 - OFF"}},
        {[] {
             // A name server without any address is accepted: each text is written by whether it
             // is set itself, not by whether its neighbours are.
             NetworkCfg c{};
             c.ipv6 = 1;
             c.ipv6dhcp = 1;
             SET(c.dnsip, "192.0.2.53");
             return c;
         }(),
         "dhcp=off\ndnsip=192.0.2.53\nipv6=on\nipv6dhcp=on\n", {"IPv6 - DHCP: TRUE"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // Without this, a line logged by an earlier case could satisfy the search for this one.
        sink.clear();
        ASSERT_EQ(WriteNetworkCfg(&c.cfg), 1);
        EXPECT_EQ(root.readFile(NETWORK_CFG_PATH), c.file);
        // Left uninitialised on purpose of the comparison below: memcmp can match only if the
        // reader sets every byte, including fields the file does not mention and the tails of the
        // texts.
        NetworkCfg back;
        ASSERT_EQ(ReadNetworkCfg(&back), 1);
        EXPECT_EQ(std::memcmp(&back, &c.cfg, sizeof back), 0);
        for (const char* line : c.logged) EXPECT_TRUE(sink.waitForText(line)) << line;
    }
}

// The reader reports 1 for any file it could open, whatever is in it. Lines without an equals sign
// and unknown keys are passed over, and fields that no line sets are zero.
TEST(NetworkCfgFile, ReadingToleratesAnythingAndCutsLongValues) {
    TempRoot root;
    NetworkCfg c;
    // A nonzero fill shows that the struct is cleared even when there is no file and the result is
    // 0.
    std::memset(&c, 0x55, sizeof c);
    EXPECT_EQ(ReadNetworkCfg(&c), 0) << "no file";
    const NetworkCfg zero{};
    EXPECT_EQ(std::memcmp(&c, &zero, sizeof c), 0) << "zeroed all the same";

    const std::string long40(40, '1');
    // The last line has neither an equals sign nor a line end, so it covers the end of the file as
    // well; ipv6addr must stay empty.
    root.writeFile(NETWORK_CFG_PATH,
                   "dhcp=On\n"                 // only "on" is on
                   "ipv6=on\n"
                   "garbage without equals\n"
                   "unknown=1\n"
                   "ipaddr=" + long40 + "\n"   // cut to 15
                   "ipv6prefix=48\n"
                   "netmask= 255.0.0.0\n"      // the value is the rest of the line, as it is
                   + std::string(127, 'x') + "gatewayip=10.0.0.1\n"  // a 127-byte line goes on as the next
                   "ipv6addr");
    ASSERT_EQ(ReadNetworkCfg(&c), 1);
    // The comparison is case-sensitive: "On" leaves dhcp at 0, while "on" in the next line sets
    // ipv6 to 1.
    EXPECT_EQ(c.dhcp, 0u);
    EXPECT_EQ(c.ipv6, 1u);
    EXPECT_EQ(std::string(c.ipaddr), long40.substr(0, 15));
    EXPECT_EQ(c.ipv6prefix, 48);
    // The leading blank is kept by the reader, which does not check addresses; that check belongs
    // to WriteNetworkCfg.
    EXPECT_EQ(std::string(c.netmask), " 255.0.0.0");
    EXPECT_EQ(std::string(c.gatewayip), "10.0.0.1");
    EXPECT_EQ(c.ipv6addr[0], '\0');
}

// A value that is not an address of its family, or would carry a line of
// its own into the file, is refused and the old file stays.
TEST(NetworkCfgFile, RefusesValuesThatAreNotAddresses) {
    TempRoot root;
    LogSink sink;
    InitializeLog("network_test", nullptr);
    NetworkCfg good = FullCfg();
    ASSERT_EQ(WriteNetworkCfg(&good), 1);
    // Taken after a successful write, so every refusal below can be held against a file that
    // really has content.
    const std::string before = root.readFile(NETWORK_CFG_PATH);
    // Each edit spoils one field of an otherwise valid configuration, so a refusal can come from
    // that field alone. The captureless lambdas convert to the plain function pointer.
    struct Case {
        const char* what;
        void (*edit)(NetworkCfg&);
    } cases[] = {
        {"line break", [](NetworkCfg& c) { SET(c.ipaddr, "1.2.3.4\ndhcp=on"); }},
        {"carriage return", [](NetworkCfg& c) { SET(c.gatewayip, "1.2.3.4\r"); }},
        {"tab", [](NetworkCfg& c) { SET(c.dnsip2, "1.2.3.4\t"); }},
        {"octet above 255", [](NetworkCfg& c) { SET(c.netmask, "255.255.256.0"); }},
        {"IPv6 in an IPv4 field", [](NetworkCfg& c) { SET(c.dnsip, "::1"); }},
        {"IPv4 in an IPv6 field", [](NetworkCfg& c) { SET(c.ipv6gateway, "192.0.2.1"); }},
        {"line break in IPv6", [](NetworkCfg& c) { SET(c.ipv6dns, "2001:db8::1\nipv6=off"); }},
        {"unterminated field", [](NetworkCfg& c) { std::memset(c.ipaddr, '1', sizeof c.ipaddr); }},
        {"name instead of address", [](NetworkCfg& c) { SET(c.ipv6addr, "gateway.example"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NetworkCfg bad = FullCfg();
        c.edit(bad);
        EXPECT_EQ(WriteNetworkCfg(&bad), 0);
        // One bad field refuses the whole configuration: none of the valid ones reach the file
        // either.
        EXPECT_EQ(root.readFile(NETWORK_CFG_PATH), before);
    }
    // The sink is not cleared between the cases, so this finds the refusal of either case that
    // edits ipaddr.
    EXPECT_TRUE(sink.waitForText("Refused network setting ipaddr: not a valid IPv4 address"));
    EXPECT_EQ(WriteNetworkCfg(nullptr), 0);
}

// A write that fails part way (file size limit) keeps the old file whole.
TEST(NetworkCfgFile, AFailedWriteKeepsTheOldFile) {
    TempRoot root;
    // Gives the file "dhcp=on", "ipv6=off" and "ipv6dhcp=off", 8 + 9 + 13 = 30 bytes with line
    // ends, which is below the limit of 40 set later.
    NetworkCfg small{};
    small.dhcp = 1;
    ASSERT_EQ(WriteNetworkCfg(&small), 1);
    const std::string before = root.readFile(NETWORK_CFG_PATH);
    {
        // The first three lines of the full configuration take 9 + 18 + 22 = 49 bytes, so the
        // write runs into the limit in its third line. The block ends the object's life before the
        // file is compared.
        tavixtest::ScopedFileSizeLimit limit(40);
        ASSERT_TRUE(limit.set());
        NetworkCfg full = FullCfg();
        EXPECT_EQ(WriteNetworkCfg(&full), 0);
    }
    EXPECT_EQ(root.readFile(NETWORK_CFG_PATH), before);
}

// An empty or null name means removal, and the result tells whether that worked: 0 while there is
// no file yet, 1 at the end when there is one.
TEST(HostnameFile, WrittenWithoutLineEndAndReadWithoutTrailingBlanks) {
    TempRoot root;
    char name[80];
    EXPECT_EQ(SetHostname(""), 0) << "nothing to remove";
    EXPECT_EQ(GetHostname(name, sizeof name), 0);
    ASSERT_EQ(SetHostname("tap-7.lab.example"), 1);
    EXPECT_EQ(root.readFile(NETWORK_HOSTNAME_PATH), "tap-7.lab.example");
    ASSERT_EQ(GetHostname(name, sizeof name), 1);
    EXPECT_STREQ(name, "tap-7.lab.example");
    // A name that does not fit is cut and still counts as success: size 6 leaves room for the five
    // bytes "tap-7" and the terminator.
    EXPECT_EQ(GetHostname(name, 6), 1);
    EXPECT_STREQ(name, "tap-7") << "at most size - 1 bytes";
    EXPECT_EQ(GetHostname(name, 0), 0);
    EXPECT_EQ(GetHostname(nullptr, 80), 0);

    // A file edited by hand usually ends in a newline, which SetHostname itself does not write;
    // the reader has to drop it.
    root.writeFile(NETWORK_HOSTNAME_PATH, "edited\n");
    ASSERT_EQ(GetHostname(name, sizeof name), 1);
    EXPECT_STREQ(name, "edited");
    // Nothing is left once the blanks are trimmed, and that is reported like a missing file.
    root.writeFile(NETWORK_HOSTNAME_PATH, "  \t\n");
    EXPECT_EQ(GetHostname(name, sizeof name), 0);

    EXPECT_EQ(SetHostname(nullptr), 1) << "removes the file";
    EXPECT_FALSE(root.exists(NETWORK_HOSTNAME_PATH));
}

TEST(HostnameFile, RefusesNamesThatAreNotHostNames) {
    TempRoot root;
    ASSERT_EQ(SetHostname("lumora"), 1);
    const std::string label63(63, 'a');
    // Three labels of 63 with a dot after each make 192, and 62 more give 254, one above the
    // longest name accepted. Each label is within its own limit, so only the total length can
    // cause the refusal.
    const std::string tooLong = label63 + "." + label63 + "." + label63 + "." + std::string(62, 'b');  // 254
    // The entries cover characters outside letters, digits, hyphen and dot, hyphens at either end,
    // empty labels, and the two lengths: label63 + "a" is a label of 64.
    for (const std::string& bad : {std::string("two words"), std::string("line\nbreak"), std::string("cr\r"),
                                   std::string("-lead"), std::string("trail-"), std::string("a..b"),
                                   std::string(".lead"), std::string("under_score"), label63 + "a", tooLong,
                                   std::string("semi;colon"), std::string("\x7f")}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(SetHostname(bad.c_str()), 0);
        EXPECT_EQ(root.readFile(NETWORK_HOSTNAME_PATH), "lumora");
    }
    // These sit right on the allowed side: a label of 63, a leading digit, a hyphen inside a
    // label, and 253 characters in total, since substr(1) takes one from the first label of
    // tooLong.
    for (const std::string& good : {label63, std::string("1tap"), std::string("a-b.c-d"), tooLong.substr(1)}) {
        SCOPED_TRACE(good);
        EXPECT_EQ(SetHostname(good.c_str()), 1);
    }
}

// ---- Live status ---------------------------------------------------------

// A made-up interface list for the seam.
class FakeInterfaces {
public:
    // A colon in the address picks IPv6 for both texts, so address and mask must be of the same
    // family. Call it before install(), which links the entries present at that moment.
    void add(const char* name, const char* address, const char* mask, unsigned flags = IFF_UP) {
        Entry& e = entries_.emplace_back();
        e.name = name;
        // The name is stored in the entry first because ifa_name points into that string; changing
        // the string later could leave the pointer stale.
        e.ifa.ifa_name = e.name.data();
        e.ifa.ifa_flags = flags;
        if (std::strchr(address, ':')) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&e.address);
            a->sin6_family = AF_INET6;
            inet_pton(AF_INET6, address, &a->sin6_addr);
            auto* m = reinterpret_cast<sockaddr_in6*>(&e.mask);
            m->sin6_family = AF_INET6;
            inet_pton(AF_INET6, mask, &m->sin6_addr);
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&e.address);
            a->sin_family = AF_INET;
            inet_pton(AF_INET, address, &a->sin_addr);
            auto* m = reinterpret_cast<sockaddr_in*>(&e.mask);
            m->sin_family = AF_INET;
            inet_pton(AF_INET, mask, &m->sin_addr);
        }
        e.ifa.ifa_addr = reinterpret_cast<sockaddr*>(&e.address);
        e.ifa.ifa_netmask = reinterpret_cast<sockaddr*>(&e.mask);
    }
    // ifa_addr stays null, as getifaddrs reports an interface that has no address. The code under
    // test must check for that before it reads the family.
    void addWithoutAddress(const char* name) {
        Entry& e = entries_.emplace_back();
        e.name = name;
        e.ifa.ifa_name = e.name.data();
    }
    // Walks the entries backwards so that each can point to the one after it; the last next is the
    // first entry, and the list keeps the order of the add calls. The replaced calls are shared by
    // the whole process until the fixture's TearDown puts the real ones back.
    void install() {
        ifaddrs* next = nullptr;
        for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
            it->ifa.ifa_next = next;
            next = &it->ifa;
        }
        s_head = next;
        auto& calls = tavix::NetworkSystemCalls();
        // The lambda captures nothing, so the list and the failure switch reach it through static
        // members. Installing another FakeInterfaces therefore replaces the list for everyone.
        calls.getInterfaceAddresses = [](ifaddrs** out) {
            if (s_fail) {
                errno = EACCES;
                return -1;
            }
            *out = s_head;
            return 0;
        };
        // The nodes live inside entries_ and were not allocated by getifaddrs, so there is nothing
        // to free here.
        calls.freeInterfaceAddresses = [](ifaddrs*) {};
        // A fixed name keeps the expected result independent of the machine that runs the test.
        calls.getHostName = [](char* name, size_t size) {
            std::snprintf(name, size, "%s", "running-name");
            return 0;
        };
    }
    static inline ifaddrs* s_head = nullptr;
    static inline bool s_fail = false;

private:
    // Holds everything its ifaddrs points to. sockaddr_storage is large enough and suitably
    // aligned for either family.
    struct Entry {
        std::string name;
        ifaddrs ifa{};
        sockaddr_storage address{};
        sockaddr_storage mask{};
    };
    // A list, because its elements stay where they are as more are added. A vector could move them
    // and leave the pointers inside each ifa aimed at the old places.
    std::list<Entry> entries_;
};

// The heading line of /proc/net/route. Used alone it stands for a table without routes.
constexpr const char kRouteTitles[] =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
// Destination and source of a default route in /proc/net/ipv6_route, each 32 hex digits and a
// prefix length. The first pair takes 32 + 1 + 2 + 1 = 36 characters, so substr(36) gives the
// source part alone.
const std::string kDefaultV6 = "00000000000000000000000000000000 00 00000000000000000000000000000000 00 ";

class NetworkStatusTest : public ::testing::Test {
protected:
    // Fills the list but leaves install() to each test, so a test can add entries first or install
    // a list of its own.
    void SetUp() override {
        InitializeLog("network_test", nullptr);
        root.writeFile("/sys/class/net/eth0/address", "02:fc:00:00:00:01\n");
        interfaces.add("lo", "127.0.0.1", "255.0.0.0", IFF_UP | IFF_LOOPBACK);
        interfaces.add("lo", "::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", IFF_UP | IFF_LOOPBACK);
        interfaces.addWithoutAddress("eth0");
        interfaces.add("eth0", "192.0.2.10", "255.255.254.0");
        interfaces.add("eth0", "fe80::2fc:ff:fe00:1", "ffff:ffff:ffff:ffff::");
        interfaces.add("eth0", "2001:db8::10", "ffff:ffff:ffff:ff80::");
    }
    // The table of calls outlives the fixture, while s_head points into entries that go away with
    // it. Restoring the real functions and the switch keeps one test from affecting the next.
    void TearDown() override {
        auto& calls = tavix::NetworkSystemCalls();
        calls = tavix::NetworkSystem{::getifaddrs, ::freeifaddrs, [](char* n, size_t s) { return ::gethostname(n, s); }};
        FakeInterfaces::s_fail = false;
    }
    TempRoot root;
    LogSink sink;
    FakeInterfaces interfaces;
};

TEST_F(NetworkStatusTest, ReadsAddressesGatewaysAndNameServers) {
    interfaces.install();
    // The first row has a destination other than 0 and is no default route. The gateway 010200C0
    // is a little-endian number: its bytes from the low end are C0, 00, 02, 01, which is
    // 192.0.2.1. The eth1 row is a second default route and comes too late.
    root.writeFile("/proc/net/route",
                   std::string(kRouteTitles) +
                       "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FEFFFF\t0\t0\t0\n"
                       "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
                       "eth1\t00000000\t01FFFFC6\t0003\t0\t0\t0\t00000000\t0\t0\t0\n");
    // The default route of eth1 stands before that of eth0, so taking the first match without
    // looking at the interface would give fe80::99. The lo row also has a zero destination but no
    // next hop.
    root.writeFile("/proc/net/ipv6_route",
                   "20010db8000000000000000000000000 40 " + kDefaultV6.substr(36) +
                       "00000000000000000000000000000000 00000100 00000001 00000000 00000001     eth0\n" +
                       kDefaultV6 + "fe800000000000000000000000000099 00000400 00000001 00000000 00000003     eth1\n" +
                       kDefaultV6 + "20010db8000000000000000000000001 00000400 00000002 00000000 00000003     eth0\n" +
                       kDefaultV6 + "00000000000000000000000000000000 ffffffff 00000001 00000000 00200200       lo\n");
    // One IPv6 server is in brackets, and they must be gone in the result. Five servers are listed
    // although four are kept, so the last one is dropped.
    root.writeFile("/etc/resolv.conf",
                   "# made by hand\nsearch lab.example\nnameserver 192.0.2.53\nnameserver [2001:db8::53]\n"
                   "nameserver 2001:db8:1::53\nnameserver 198.51.100.53\nnameserver 203.0.113.53\n");
    NetworkInfo info;
    ASSERT_EQ(QueryNetworkInfo(&info), 1);
    EXPECT_STREQ(info.mac, "02:fc:00:00:00:01") << "without the newline";
    EXPECT_STREQ(info.hostname, "running-name");
    ASSERT_EQ(info.addressCount, 2u) << "no loopback, no link-local, no entry without an address";
    EXPECT_EQ(info.addresses[0].family, static_cast<uint32_t>(AF_INET));
    EXPECT_STREQ(info.addresses[0].address, "192.0.2.10");
    EXPECT_STREQ(info.addresses[0].netmask, "255.255.254.0");
    EXPECT_EQ(info.addresses[0].prefixLength, 23u);
    EXPECT_EQ(info.addresses[1].family, static_cast<uint32_t>(AF_INET6));
    EXPECT_STREQ(info.addresses[1].address, "2001:db8::10");
    // Three full groups give 48 bits and ff80 adds 9, which makes 57: a length that ends inside a
    // byte.
    EXPECT_EQ(info.addresses[1].prefixLength, 57u);
    EXPECT_STREQ(info.ipv4Gateway, "192.0.2.1") << "the first default route, hex in host order";
    EXPECT_STREQ(info.ipv6Gateway, "2001:db8::1") << "the default route of eth0 only";
    ASSERT_EQ(info.dnsCount, 4u);
    const struct {
        uint32_t family;
        const char* address;
    } dns[] = {{AF_INET, "192.0.2.53"}, {AF_INET6, "2001:db8::53"}, {AF_INET6, "2001:db8:1::53"},
               {AF_INET, "198.51.100.53"}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(info.dnsServers[i].family, dns[i].family) << i;
        EXPECT_STREQ(info.dnsServers[i].address, dns[i].address) << i;
    }
}

TEST_F(NetworkStatusTest, LimitsAndMissingFiles) {
    // With the two usable addresses from SetUp this makes ten, more than the six that fit.
    for (int i = 0; i < 8; ++i) interfaces.add("eth0", ("10.0.0." + std::to_string(i + 1)).c_str(), "255.255.255.0");
    interfaces.install();
    NetworkInfo info;
    ASSERT_EQ(QueryNetworkInfo(&info), 1) << "no routing table, no resolver file";
    EXPECT_EQ(info.addressCount, 6u);
    // Slots 0 and 1 hold the addresses from SetUp, so slot 5 is the fourth one added here. The
    // link-local address takes up no slot.
    EXPECT_STREQ(info.addresses[5].address, "10.0.0.4");
    EXPECT_STREQ(info.ipv4Gateway, "");
    EXPECT_STREQ(info.ipv6Gateway, "");
    EXPECT_EQ(info.dnsCount, 0u);
    // A missing routing table is logged, yet the query still succeeds with an empty gateway.
    EXPECT_TRUE(sink.waitForText("Unable to open file '" + root.path("/proc/net/route") + "'"));
}

TEST_F(NetworkStatusTest, TheIpv6GatewayNeedsAnIpv6Address) {
    // Replaces the fixture's list, which has an IPv6 address on eth0. The route below is the one
    // that yields a gateway in the first status test, so the empty result comes from the missing
    // address.
    FakeInterfaces v4only;
    v4only.add("eth0", "192.0.2.10", "255.255.255.0");
    v4only.install();
    root.writeFile("/proc/net/route", kRouteTitles);
    root.writeFile("/proc/net/ipv6_route",
                   kDefaultV6 + "20010db8000000000000000000000001 00000400 00000002 00000000 00000003     eth0\n");
    NetworkInfo info;
    ASSERT_EQ(QueryNetworkInfo(&info), 1);
    EXPECT_STREQ(info.ipv6Gateway, "");
}

TEST_F(NetworkStatusTest, FailsWithoutMacOrInterfaceList) {
    interfaces.install();
    NetworkInfo info;
    FakeInterfaces::s_fail = true;
    EXPECT_EQ(QueryNetworkInfo(&info), 0);
    // 13 is the value of EACCES on Linux, which the fake call leaves in errno.
    EXPECT_TRUE(sink.waitForText("Unable to get network addresses: 13 - "));
    // The list has to work again here, otherwise the failures below would not show that the MAC
    // address is the cause.
    FakeInterfaces::s_fail = false;
    // A file that holds nothing but blanks fails the query just as the removed file does further
    // down.
    root.writeFile("/sys/class/net/eth0/address", " \n");
    EXPECT_EQ(QueryNetworkInfo(&info), 0);
    unlink(root.path("/sys/class/net/eth0/address").c_str());
    EXPECT_EQ(QueryNetworkInfo(&info), 0);
    EXPECT_EQ(QueryNetworkInfo(nullptr), 0);
}

TEST(NetworkHelpers, NetmaskToPrefixLength) {
    // The row 255, 0, 255, 0 expects 8 because counting ends at the first zero bit; adding up all
    // one bits would give 16. The last row has 16 bytes, the length of an IPv6 mask.
    const struct {
        std::vector<uint8_t> bytes;
        uint32_t bits;
    } rows[] = {{{255, 255, 255, 0}, 24}, {{255, 255, 254, 0}, 23}, {{0, 0, 0, 0}, 0}, {{255, 255, 255, 255}, 32},
                {{128, 0, 0, 0}, 1},      {{255, 0, 255, 0}, 8},    {std::vector<uint8_t>(16, 0xFF), 128}};
    for (const auto& r : rows) EXPECT_EQ(tavix::NetmaskToPrefixLength(r.bytes.data(), r.bytes.size()), r.bits);
}

// ---- Requests 10 and 11 --------------------------------------------------

class NetworkRequestsTest : public ::testing::Test {
protected:
    // The timings and the public key are in place before InitTavix, which needs the daemon and its
    // root to be there. A keep-alive interval of one minute lies far beyond a test's run, so the
    // last message received is the request just made.
    void SetUp() override {
        auto& t = tavix::ClientTimings();
        t.requestTimeoutMs = 3000;
        t.connectRetryMs = 1;
        t.keepAliveIntervalMs = 60000;
        daemon = std::make_unique<ScriptedDaemon>();
        sink = std::make_unique<LogSink>();
        ASSERT_EQ(InitializeLog("network_test", nullptr), 1);
        tavixtest::InstallTestPublicKey(daemon->root());
        ASSERT_EQ(InitTavix(&h), 1);
    }
    // Runs before the members are destroyed, so the daemon still exists while the client shuts
    // down.
    void TearDown() override { ShutdownTavix(&h); }
    std::unique_ptr<ScriptedDaemon> daemon;
    std::unique_ptr<LogSink> sink;
    TavixHandle h{};
};

TEST_F(NetworkRequestsTest, ResetAndRestartAnswerAsTheDaemonSays) {
    EXPECT_EQ(ResetNetworkCfgToDefaults(&h), 1);
    // The expected request id is taken from the received record itself, so the test does not
    // depend on how ids are numbered. An empty string means that the header matches.
    EXPECT_EQ(tavixtest::CheckWireHeader(daemon->received().back().bytes, TAVIX_MSG_RESET_NETWORK,
                                         daemon->received().back().requestId, 8), "");
    EXPECT_EQ(RestartNetworking(&h, 1), 1);
    EXPECT_EQ(daemon->received().back().type, TAVIX_MSG_RESTART_NETWORK);
    // The scripted failure is used up by one request; the calls before it get the daemon's normal
    // answer, which is success.
    daemon->scriptOnce(TAVIX_MSG_RESET_NETWORK, ScriptedReply::Result(TAVIX_RESULT_FAILED));
    EXPECT_EQ(ResetNetworkCfgToDefaults(&h), 0);
    daemon->scriptOnce(TAVIX_MSG_RESTART_NETWORK, ScriptedReply::Result(TAVIX_RESULT_FAILED));
    EXPECT_EQ(RestartNetworking(&h, 1), 0);
    EXPECT_EQ(ResetNetworkCfgToDefaults(nullptr), 0);
    EXPECT_TRUE(sink->waitForText("Unable to reset network config"));
    EXPECT_EQ(RestartNetworking(nullptr, 0), 0);
    EXPECT_TRUE(sink->waitForText("Unable to restart networking"));
}

// Without waiting, the reply frees the slot: far more than 16 restarts go
// through, and so does a request that waits afterwards.
TEST_F(NetworkRequestsTest, RestartsThatDoNotWaitGiveTheirSlotsBack) {
    // 48 is three times the 16 slots, so the loop cannot finish if slots are lost. The waiting
    // request after every eighth restart keeps the number in flight at nine or fewer, below the
    // limit.
    for (int i = 1; i <= 48; ++i) {
        ASSERT_EQ(RestartNetworking(&h, 0), 1) << i;
        if (i % 8 == 0) {
            // Replies come in order: once this one is in, the earlier ones were handled.
            ASSERT_EQ(ResetNetworkCfgToDefaults(&h), 1) << i;
        }
    }
    // A reply that comes only after the caller went is handled too: the
    // daemon holds it until the slot has been seen taken.
    daemon->scriptOnce(TAVIX_MSG_RESTART_NETWORK, ScriptedReply::Held());
    ASSERT_EQ(RestartNetworking(&h, 0), 1);
    // 48 restarts from the loop and this one make 49. Waiting for its arrival ensures that the
    // daemon holds the reply before the slot is examined.
    EXPECT_TRUE(daemon->waitFor(TAVIX_MSG_RESTART_NETWORK, 49));
    SocketClient& c = h.socketClient;
    // The mask is copied under queueMutex because the client changes it while handling replies;
    // the copy can then be compared without the lock.
    auto busy = [&c] {
        pthread_mutex_lock(&c.queueMutex);
        uint16_t mask = c.busyMask;
        pthread_mutex_unlock(&c.queueMutex);
        return mask;
    };
    EXPECT_NE(busy(), 0u) << "the late reply is still awaited";
    daemon->releaseHeld();
    // The reply is handled after releaseHeld() returns, so the mask is polled. Zero also shows
    // that the 48 earlier restarts left no slot behind.
    EXPECT_TRUE(tavixtest::WaitUntil([&] { return busy() == 0; }, std::chrono::seconds(3)))
        << "every slot is free again";
}

}  // namespace
