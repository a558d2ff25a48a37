// Log daemon and time settings files: exact lines, reading rules, round trips.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unistd.h>

#include "tavix.h"
#include "temp_root.h"

namespace {

using tavixtest::TempRoot;

// Both paths are used relative to the TempRoot, so the tests do not touch the real files of the
// machine.
constexpr const char kLogPath[] = "/var/hwconfig/oxlogd.cfg";
constexpr const char kTimePath[] = "/var/hwconfig/oxtime.cfg";

// Unlike the network settings, empty texts and zeros are written too, so the file lists every key.
// Each of the four groups ends with a blank line, and those count towards the seventeen.
TEST(OxLogConfig, DefaultsAreWrittenAsSeventeenLinesIntoANewFile) {
    TempRoot root;
    OxLogConfig config;
    InitOxLogConfigDefaults(&config);
    ASSERT_FALSE(root.exists(kLogPath));
    ASSERT_EQ(WriteOxLogConfig(&config), 1);
    EXPECT_EQ(root.readFile(kLogPath),
              "appender.console=1\n"
              "\n"
              "appender.file=1\n"
              "appender.file.compressed=1\n"
              "appender.file.files=3\n"
              "appender.file.size=131072\n"
              "\n"
              "appender.syslog=0\n"
              "appender.syslog.host=\n"
              "appender.syslog.port=0\n"
              "appender.syslog.threshold=0\n"
              "\n"
              "appender.snmp=0\n"
              "appender.snmp.host=\n"
              "appender.snmp.community=\n"
              "appender.snmp.threshold=0\n"
              "\n");
    OxLogConfig back;
    ASSERT_EQ(ReadOxLogConfig(&back), 1);
    // The structs match byte for byte only because both the defaults and the reader clear the
    // unused tails of the texts.
    EXPECT_EQ(std::memcmp(&back, &config, sizeof config), 0);
}

// A key missing from the file reads as 0 or empty, not as its default. Each case writes its own
// file and checks the fields that its lines should or should not have changed.
TEST(OxLogConfig, ReadingTakesOnlyWhatTheFileSays) {
    TempRoot root;
    std::string host300(300, 'h'), community40(40, 'c');
    struct Case {
        std::string content;
        void (*check)(const OxLogConfig&);
    } cases[] = {
        {"appender.syslog=1\n",
         [](const OxLogConfig& c) {
             // Comparing the whole struct shows that the single line changed nothing besides
             // syslog.
             OxLogConfig want{};
             want.syslog = 1;  // console and file 0 too, not their defaults
             EXPECT_EQ(std::memcmp(&c, &want, sizeof c), 0);
         }},
        {"appender.syslog.port=70000\nappender.syslog.threshold=-1\nappender.snmp.threshold=4\n",
         [](const OxLogConfig& c) {
             // The port keeps the low 16 bits: 70000 - 65536 = 4464. The thresholds are signed, so
             // -1 survives.
             EXPECT_EQ(c.syslogPort, 4464);
             EXPECT_EQ(c.syslogThreshold, -1);
             EXPECT_EQ(c.snmpThreshold, 4);
         }},
        {"appender.snmp.community=" + community40 + "\nappender.syslog.host=" + host300 + "\n",
         [](const OxLogConfig& c) {
             // Both texts are cut to what fits before the terminator: 40 characters become 31, and
             // 300 become 254.
             EXPECT_EQ(std::string(c.snmpCommunity), std::string(31, 'c'));
             EXPECT_EQ(std::string(c.syslogHost), std::string(254, 'h'));
         }},
        {"# appender.console=1\nappender.console =1\nappender.file=abc\nappender.file.size=  4096\nother=5\n",
         [](const OxLogConfig& c) {
             EXPECT_EQ(c.console, 0u);  // the key is not trimmed
             // A value that is no number gives 0, while blanks in front of a number are skipped,
             // so "  4096" still reads as 4096.
             EXPECT_EQ(c.file, 0u);
             EXPECT_EQ(c.fileSize, 4096u);
         }},
    };
    for (const auto& c : cases) {
        root.writeFile(kLogPath, c.content);
        OxLogConfig config;
        // The fill makes any field the reader leaves alone show up as a wrong value.
        std::memset(&config, 0xAA, sizeof config);
        ASSERT_EQ(ReadOxLogConfig(&config), 1) << c.content;
        c.check(config);
    }
    // Without a file the result is 0, but the struct is cleared all the same, so the caller does
    // not see old contents.
    unlink(root.path(kLogPath).c_str());
    OxLogConfig config;
    std::memset(&config, 0xAA, sizeof config);
    EXPECT_EQ(ReadOxLogConfig(&config), 0);
    EXPECT_EQ(config.console, 0u);
    EXPECT_EQ(config.snmpThreshold, 0);
}

TEST(OxLogConfig, ATextValueCannotAddLinesOfItsOwn) {
    TempRoot root;
    OxLogConfig config;
    InitOxLogConfigDefaults(&config);
    // The text is cut at the line break and the rest is dropped; the write still succeeds, where
    // WriteNetworkCfg would refuse. Had the second part reached the file, console would read back
    // as 0 instead of its default 1.
    std::snprintf(config.syslogHost, sizeof config.syslogHost, "logs.example\nappender.console=0");
    config.syslogThreshold = -2;
    ASSERT_EQ(WriteOxLogConfig(&config), 1);
    std::string file = root.readFile(kLogPath);
    EXPECT_NE(file.find("appender.syslog.host=logs.example\n"), std::string::npos) << file;
    EXPECT_NE(file.find("appender.syslog.threshold=-2\n"), std::string::npos) << file;
    OxLogConfig back;
    ASSERT_EQ(ReadOxLogConfig(&back), 1);
    EXPECT_EQ(back.console, 1u);
    EXPECT_STREQ(back.syslogHost, "logs.example");
    EXPECT_EQ(back.syslogThreshold, -2);
}

TEST(OxTimeConfig, WritingOneNtpSourceGivesSevenLines) {
    TempRoot root;
    OxTimeConfig config;
    InitOxTimeConfigDefaults(&config);
    EXPECT_STREQ(config.tz, "CST6CDT5");
    config.source = OXTIME_SOURCE_NTP;
    config.sourceCount = 1;
    config.groupId = 12;
    config.boxId = 31;
    config.ntp[0].type = 1;
    std::snprintf(config.ntp[0].host, sizeof config.ntp[0].host, "pool.ntp.test");
    // sourceCount is 1, so this second entry must not appear in the file although it is filled in.
    std::snprintf(config.ntp[1].host, sizeof config.ntp[1].host, "not written");
    ASSERT_EQ(WriteOxTimeConfig(&config), 1);
    EXPECT_EQ(root.readFile(kTimePath),
              "tz=CST6CDT5\n"
              "source=3\n"
              "groupId=12\n"
              "boxId=31\n"
              "ntp.sourceCount=1\n"
              "ntp.source0.type=1\n"
              "ntp.source0.host=pool.ntp.test\n");
    OxTimeConfig back;
    ASSERT_EQ(ReadOxTimeConfig(&back), 1);
    // The file does not carry the second host, so it is cleared in the original before the two
    // structs are compared byte by byte.
    std::memset(config.ntp[1].host, 0, sizeof config.ntp[1].host);
    EXPECT_EQ(std::memcmp(&back, &config, sizeof config), 0);
}

TEST(OxTimeConfig, ReadingRules) {
    TempRoot root;
    struct Case {
        std::string content;
        void (*check)(const OxTimeConfig&);
    } cases[] = {
        {"groupId=300\nboxId=511\nsource=258\n",
         [](const OxTimeConfig& c) {
             // One byte is kept of each number: 300 - 256 = 44, 511 - 256 = 255 and 258 - 256 = 2.
             EXPECT_EQ(c.groupId, 44);  // low 8 bits
             EXPECT_EQ(c.boxId, 255);
             EXPECT_EQ(c.source, 2);
         }},
        {"ntp.source2.host=ignored\nntp.source1.type=1\nntp.source1.host=b.test\nntp.source0.hostname=x\n",
         [](const OxTimeConfig& c) {
             // Index 2 is past the two entries and changes neither of them. The key must match to
             // its end, so "hostname" does not set the host of entry 0.
             EXPECT_EQ(c.ntp[1].type, 1);
             EXPECT_STREQ(c.ntp[1].host, "b.test");
             EXPECT_STREQ(c.ntp[0].host, "");
         }},
        {"ntp.sourceX.host=zero.test\nntp.sourceCount=2\nntp.source=5\n",
         [](const OxTimeConfig& c) {
             EXPECT_STREQ(c.ntp[0].host, "zero.test");  // an index that is no number gives 0
             // "ntp.sourceCount" begins like the keys of an entry but has to be taken as the
             // count. "ntp.source=5" has neither index nor field and leaves it at 2.
             EXPECT_EQ(c.sourceCount, 2);
         }},
        {"tz=" + std::string(100, 'Z') + "\n",
         [](const OxTimeConfig& c) { EXPECT_EQ(std::string(c.tz), std::string(79, 'Z')); }},
    };
    for (const auto& c : cases) {
        root.writeFile(kTimePath, c.content);
        OxTimeConfig config;
        // The strings checked above can be empty or end at the right place only if the reader
        // clears or terminates them itself.
        std::memset(&config, 0xAA, sizeof config);
        ASSERT_EQ(ReadOxTimeConfig(&config), 1) << c.content;
        c.check(config);
    }
}

}  // namespace
