// Setting-text checks: host names, addresses, zone names and communities.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "tavix_validate.h"
#include "temp_root.h"

namespace {

// Runs tables of sample texts through the checks for host names, addresses, SNMP communities, time
// zone names and printable text, where 1 means accepted and 0 refused. A row holds one expected
// result per check, since a text can pass one and fail another. Only the zone test depends on
// outside state: it builds a small zone directory, points TZDIR at it before the checks and unsets
// it afterwards.
struct TextCase {
    const char* text;
    int hostName;
    int remoteHost;
    int community;
};

TEST(ValidateTest, HostsAddressesAndCommunities) {
    // One character over the limit of 63 for a single label.
    const std::string longLabel(64, 'a');
    // 63 + 63 + 63 + 61 characters and three dots make 253, the longest name accepted. The extra
    // "e" makes 254 while its label has only 62, so the total length alone is at fault.
    const std::string name253 = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                                std::string(61, 'd');
    const std::string name254 = name253 + "e";
    const TextCase cases[] = {
        {"ntp1.example.net", 1, 1, 1},
        {"a", 1, 1, 1},
        {"host-1", 1, 1, 1},
        {"-host", 0, 0, 1},
        {"host-", 0, 0, 1},
        {"ho_st", 0, 0, 1},
        {"two..dots", 0, 0, 1},
        {"trailing.", 0, 0, 1},
        {"", 0, 0, 0},
        {"with space", 0, 0, 0},
        {"10.0.0.1", 0, 1, 1},
        {"010.0.0.1", 0, 0, 1},  // the resolver would read it as octal
        {"10.0.0.256", 0, 0, 1},
        {"1host.2net", 1, 1, 1},
        {"fe80::1", 0, 1, 1},
        {"public;rm", 0, 0, 1},
        {"tab\there", 0, 0, 0},
        {longLabel.c_str(), 0, 0, 0},
        {name253.c_str(), 1, 1, 0},
        {name254.c_str(), 0, 0, 0},
    };
    for (const TextCase& c : cases) {
        EXPECT_EQ(IsValidHostNameText(c.text), c.hostName) << c.text;
        EXPECT_EQ(IsValidRemoteHostText(c.text), c.remoteHost) << c.text;
        EXPECT_EQ(IsValidSnmpCommunityText(c.text), c.community) << c.text;
    }
    EXPECT_EQ(IsValidHostNameText(nullptr), 0);
    // 31 characters are the longest community accepted.
    EXPECT_EQ(IsValidSnmpCommunityText(std::string(31, 'c').c_str()), 1);
    EXPECT_EQ(IsValidSnmpCommunityText(std::string(32, 'c').c_str()), 0);
}

TEST(ValidateTest, AddressesTakeNoOctalOrShortForms) {
    const struct {
        const char* text;
        int v4;
        int v6;
    } cases[] = {
        {"192.168.1.10", 1, 0}, {"010.1.1.1", 0, 0}, {"10.1", 0, 0},  {"0x0a.1.1.1", 0, 0},
        {"1.2.3.4 ", 0, 0},     {"::1", 0, 1},       {"2001:db8::", 0, 1}, {"::ffff:1.2.3.4", 0, 1},
        {"", 0, 0},             {"fe80::1%eth0", 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsValidIPv4AddressText(c.text), c.v4) << c.text;
        EXPECT_EQ(IsValidIPv6AddressText(c.text), c.v6) << c.text;
    }
}

TEST(ValidateTest, ZoneNamesMustNameAZoneFileAndNoPath) {
    tavixtest::TempRoot root;
    const std::string dir = root.dir() + "/zones";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "/Europe").c_str(), 0755), 0);
    std::ofstream(dir + "/UTC") << "TZif";
    std::ofstream(dir + "/Europe/Berlin") << "TZif";
    // This file really exists one level above the zones, so "../secret" must be refused for its
    // path and not because nothing is there.
    std::ofstream(root.dir() + "/secret") << "x";
    // Makes the result independent of the zones installed on the machine.
    ASSERT_EQ(setenv("TZDIR", dir.c_str(), 1), 0);
    const struct {
        const char* name;
        int ok;
    } cases[] = {
        {"UTC", 1},         {"Europe/Berlin", 1}, {"Europe", 0},          {"Europe/Paris", 0},
        {"../secret", 0},   {"Europe/../UTC", 0}, {"/UTC", 0},            {"./UTC", 0},
        {"", 0},            {"UTC ", 0},          {"Europe//Berlin", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(IsValidTimeZoneText(c.name), c.ok) << c.name;
    EXPECT_EQ(IsValidTimeZoneText(std::string(80, 'A').c_str()), 0);
    unsetenv("TZDIR");
}

TEST(ValidateTest, PrintableTexts) {
    EXPECT_EQ(IsPrintableText("plain text, with \"quotes\""), 1);
    // Bytes above 0x7F, here a UTF-8 letter, count as printable, while the control character 0x7F
    // does not.
    EXPECT_EQ(IsPrintableText("caf\xc3\xa9"), 1);
    EXPECT_EQ(IsPrintableText("line\nbreak"), 0);
    EXPECT_EQ(IsPrintableText("del\x7f"), 0);
    EXPECT_EQ(IsPrintableText(nullptr), 0);
}

}  // namespace
