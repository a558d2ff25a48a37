// The network, host name and remote logging settings commands on a terminal
// against the real daemon: each change writes exactly its field of the
// record and prints its restart hint, refused values write nothing, the
// displays show what was written, and the network restart runs the
// platform's script only when the question is answered "y".
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "kelsh.h"
#include "platform_stubs.h"
#include "shell_fixture.h"

namespace {

using kelshtest::kAdmin;
using tavixtest::RunTranscript;

// The hints double as the sign of success: a case that expects one fails if the command prints an
// error instead.
constexpr char kNetHint[] = "Restart the network to apply changes when finished.";
constexpr char kLogHint[] = "Restart the log to apply changes when finished.";

// A text field as the reader fills it: zero after the text.
template <size_t N>
void Put(char (&field)[N], const char* text) {
    // The tests compare whole records with memcmp, so bytes left from a longer earlier text would
    // count as a difference. Clearing first also makes Put with an empty text the same as a
    // cleared field, and copying at most N - 1 bytes keeps the final zero.
    std::memset(field, 0, N);
    std::strncpy(field, text, N - 1);
}

// One row of a table that is run in order against a single stored record. The changes add up, so a
// row's expected record depends on the rows before it, and moving or removing a row can alter what
// later checks and the final display must show.
struct NetCase {
    std::string command;
    std::string expect;                       // the text the command prints
    std::function<void(NetworkCfg&)> change;  // nullptr: nothing may be written
};

class NetworkSettings : public kelshtest::ShellTest {
protected:
    // Leaves the session at the "#" prompt, where the settings commands are typed. It uses EXPECT
    // because ASSERT cannot be used in a function that returns a value, so a failed login is
    // reported but the session is still returned.
    std::unique_ptr<tavixtest::PtySession> adminShell() {
        auto shell = startShell(kAdmin);
        EXPECT_TRUE(RunTranscript(*shell, {{"", "LUMORA>", true}, {"enable\r", "LUMORA#", true}}));
        return shell;
    }
};

TEST_F(NetworkSettings, EachIpv4AndIpv6ChangeWritesItsFieldAndRefusalsWriteNothing) {
    // The file and the expected record start out equal, with DHCP on, so that the first row, which
    // turns it off, is a real change.
    NetworkCfg expected{};
    expected.dhcp = 1;
    ASSERT_EQ(WriteNetworkCfg(&expected), 1);
    const std::string invalid4 = "Argument Error: invalid IPv4 format";
    const std::string invalid6 = "Argument Error: invalid IPv6 format";
    const std::string prefixRange = "Argument Error: expecting a number between 0 and 128";
    // Refused rows follow accepted ones on the same field, so a value that slipped through would
    // replace a known one. The prefix is 64 when 129, -1, 12a and a number too large for 64 bits
    // are tried, and must still be 64 after each; 128 then shows that the upper bound itself is
    // accepted. In the same way dns2 is set before it is cleared, so the clearing has something to
    // remove.
    const std::vector<NetCase> cases = {
        {"system network ipv4 dhcp disable", kNetHint, [](NetworkCfg& c) { c.dhcp = 0; }},
        {"system network ipv4 address 192.168.1.20", kNetHint, [](NetworkCfg& c) { Put(c.ipaddr, "192.168.1.20"); }},
        {"system network ipv4 subnet 255.255.255.0", kNetHint, [](NetworkCfg& c) { Put(c.netmask, "255.255.255.0"); }},
        {"system network ipv4 gateway 192.168.1.1", kNetHint, [](NetworkCfg& c) { Put(c.gatewayip, "192.168.1.1"); }},
        {"system network ipv4 dns1 8.8.8.8", kNetHint, [](NetworkCfg& c) { Put(c.dnsip, "8.8.8.8"); }},
        {"system network ipv4 dns2 9.9.9.9", kNetHint, [](NetworkCfg& c) { Put(c.dnsip2, "9.9.9.9"); }},
        {"system network ipv4 dns2 clear", kNetHint, [](NetworkCfg& c) { Put(c.dnsip2, ""); }},
        // Octal-looking groups, out-of-range groups, names and "clear" where
        // an address is required are refused before anything is written.
        {"system network ipv4 address 010.1.1.1", invalid4, nullptr},
        {"system network ipv4 address 300.1.1.1", invalid4, nullptr},
        {"system network ipv4 gateway gw.example.net", invalid4, nullptr},
        {"system network ipv4 subnet clear", invalid4, nullptr},
        {"system network ipv4 dhcp maybe", "unsupported value (maybe) with parameter (dhcp)", nullptr},
        {"system network ipv4 address 1.2.3.4 5.6.7.8", "Argument Error:", nullptr},
        {"system network ipv4 address ip=1.2.3.4", "for parameter (address value)",
         nullptr},
        {"system network ipv6 enable", kNetHint, [](NetworkCfg& c) { c.ipv6 = 1; }},
        {"system network ipv6 address 2001:db8::20", kNetHint, [](NetworkCfg& c) { Put(c.ipv6addr, "2001:db8::20"); }},
        {"system network ipv6 prefix 64", kNetHint, [](NetworkCfg& c) { c.ipv6prefix = 64; }},
        {"system network ipv6 prefix 129", prefixRange, nullptr},
        {"system network ipv6 prefix -1", prefixRange, nullptr},
        {"system network ipv6 prefix 12a", prefixRange, nullptr},
        {"system network ipv6 prefix 99999999999999999999", prefixRange, nullptr},
        {"system network ipv6 prefix 128", kNetHint, [](NetworkCfg& c) { c.ipv6prefix = 128; }},
        {"system network ipv6 gateway 2001:db8::1", kNetHint, [](NetworkCfg& c) { Put(c.ipv6gateway, "2001:db8::1"); }},
        {"system network ipv6 dns1 2001:4860::8888", kNetHint, [](NetworkCfg& c) { Put(c.ipv6dns, "2001:4860::8888"); }},
        {"system network ipv6 dns2 clear", kNetHint, [](NetworkCfg& c) { Put(c.ipv6dns2, ""); }},
        {"system network ipv6 address 192.168.1.20", invalid6, nullptr},
        {"system network ipv6 gateway 2001:db8::1::2", invalid6, nullptr},
        {"system network ipv6 enable now", "Argument Error:", nullptr},
    };
    auto shell = adminShell();
    for (const NetCase& c : cases) {
        // ASSERT stops at the first failure, since the rows that follow rely on both the prompt
        // and the record this row leaves behind.
        ASSERT_TRUE(RunTranscript(*shell, {{c.command + "\r", c.expect}})) << c.command;
        // The prompt marks the end of the command. Reading the file before it appears could catch
        // the state from before the write.
        ASSERT_TRUE(RunTranscript(*shell, {{"", "LUMORA#", true}})) << c.command;
        // A refused row leaves the expected record alone, so the comparison below then proves that
        // the file did not change.
        if (c.change) c.change(expected);
        NetworkCfg stored;
        ASSERT_EQ(ReadNetworkCfg(&stored), 1);
        // Comparing the whole record, not just the field in question, also catches a command that
        // alters a neighbouring field.
        EXPECT_EQ(std::memcmp(&stored, &expected, sizeof stored), 0) << c.command;
    }
    // The change lines name the setting and the value as typed; enabling
    // IPv6 writes none.
    EXPECT_TRUE(sink_->waitForText("Changed IPv4 network interface setting 'dns2' to clear"));
    // The prefix was changed after IPv6 was enabled, so waiting for this line first gives a line
    // about the enabling time to arrive before the loop looks for one.
    EXPECT_TRUE(sink_->waitForText("Changed IPv6 network interface setting 'prefix' to 128"));
    for (const auto& r : sink_->records()) EXPECT_EQ(r.text().find("setting 'enable'"), std::string::npos);

    ASSERT_TRUE(RunTranscript(*shell, {{"show network\r", "Active network settings"}, {"", "LUMORA#", true}}));
    const std::string shown = shell->screen().text();
    // Each family is matched as one block, which fixes the order of its lines and leaves no room
    // for others between them. The second DNS server is empty in both because the table cleared
    // it, and the prefix is 128 from the last accepted row.
    for (const char* line : {"IPv4 Settings\n  DHCP:                 Disabled\n  Address:              192.168.1.20\n"
                             "  Subnet mask:          255.255.255.0\n  Gateway:              192.168.1.1\n"
                             "  DNS server 1:         8.8.8.8\n  DNS server 2:\n",
                             "IPv6 Settings\n  DHCP:                 Disabled\n  Address:              2001:db8::20\n"
                             "  Subnet prefix length: 128\n  Gateway:              2001:db8::1\n"
                             "  DNS Server 1:         2001:4860::8888\n  DNS Server 2:\n"}) {
        EXPECT_NE(shown.find(line), std::string::npos) << line << "\n---\n" << shown;
    }

    // With DHCP on only the DHCP line of each family is shown.
    ASSERT_TRUE(RunTranscript(*shell, {{"system network ipv4 dhcp enable\r", kNetHint},
                                       {"system network ipv6 dhcp enable\r", kNetHint},
                                       {"system network ipv6 disable\r", kNetHint}}));
    ASSERT_TRUE(RunTranscript(*shell, {{"show network\r", "Active network settings"}, {"", "LUMORA#", true}}));
    // IPv6 was switched off after its DHCP was enabled, so its section has a single "IPv6
    // disabled" line where the DHCP state would be.
    EXPECT_NE(shell->screen().text().find("IPv4 Settings\n  DHCP:                 Enabled\nIPv6 Settings\n  IPv6 disabled\n"),
              std::string::npos)
        << shell->screen().text();
}

TEST_F(NetworkSettings, HostNameIsCheckedBeforeItIsStored) {
    auto shell = adminShell();
    // One good name is stored first and the refused ones follow: a character outside the allowed
    // set, a leading hyphen and a name=value form. The display at the end must still show the
    // first name, so none of them replaced it.
    ASSERT_TRUE(RunTranscript(*shell, {
        {"system network hostname tap-01.lab\r", kNetHint},
        {"system network hostname bad_name!\r", "Argument Error: invalid host name (bad_name!)"},
        {"system network hostname -lead.example\r", "Argument Error: invalid host name (-lead.example)"},
        {"system network hostname name=tap\r", "Argument Error"},
        {"show network\r", "Hostname:               tap-01.lab"},
    }));
    EXPECT_EQ(kelshtest::ReadFile(root_->path("/var/hwconfig/hostname")), "tap-01.lab");
    EXPECT_TRUE(sink_->waitForText("modified network interface hostname"));
    // An empty quoted name removes the stored one.
    ASSERT_TRUE(RunTranscript(*shell, {{"system network hostname \"\"\r", kNetHint}, {"", "LUMORA#", true}}));
    // A non-zero result means the file itself is gone; an empty file left behind would fail here.
    EXPECT_NE(access(root_->path("/var/hwconfig/hostname").c_str(), F_OK), 0);
}

TEST_F(NetworkSettings, RestartRunsTheScriptOnlyAfterYesAndEndsTheSession) {
    // The stubs must be in place before the restart is confirmed, so that it runs a script that
    // records its call and not the platform's own.
    tavixtest::InstallPlatformStubs(*root_);
    auto shell = adminShell();
    ASSERT_TRUE(RunTranscript(*shell, {
        {"system network restart\r", "Restarting will disconnect your session, continue restart?"},
        {"n\r", "LUMORA#", true},
    }));
    // The prompt has returned after "n", so the command is over and a call made by it would be
    // expected in the list by now.
    EXPECT_TRUE(tavixtest::PlatformCalls(*root_).empty());
    ASSERT_TRUE(RunTranscript(*shell, {
        {"system network restart\r", "continue restart?"},
        {"y\r", "Session terminated"},
    }));
    EXPECT_EQ(shell->waitExit(), 0);
    // The session can end before the script has recorded its call, so the test waits for the first
    // entry and then requires that there is exactly one.
    EXPECT_TRUE(tavixtest::WaitUntil([&] { return !tavixtest::PlatformCalls(*root_).empty(); }));
    const auto calls = tavixtest::PlatformCalls(*root_);
    ASSERT_EQ(calls.size(), 1u);
    // rfind with position 0 matches only at the start, so this checks the script's path and leaves
    // its arguments open.
    EXPECT_EQ(calls[0].rfind("/scripts/update_network_settings.sh", 0), 0u) << calls[0];
    EXPECT_TRUE(sink_->waitForText("restarting network interface"));
}

// The counterpart of NetCase for the log settings record: again the rows add up, and a null change
// means the file must stay as it was.
struct LogCase {
    std::string command;
    std::string expect;
    std::function<void(OxLogConfig&)> change;
};

TEST_F(NetworkSettings, RemoteLogAndSnmpSettingsAreCheckedWrittenAndShown) {
    OxLogConfig expected;
    InitOxLogConfigDefaults(&expected);
    ASSERT_EQ(WriteOxLogConfig(&expected), 1);
    // The rows below compare every byte with what ReadOxLogConfig returns, so the expected record
    // has to come from the same reader and not straight from the defaults.
    ASSERT_EQ(ReadOxLogConfig(&expected), 1);  // as the file gives it back
    // The rows end in the state shown further down. Port 514 survives 65536, one above the largest
    // 16-bit number, and 5x, until the last row sets 0, which is accepted. Severities are stored
    // as numbers, warn as 3 and error as 4. The community of 32 letters is refused for its length
    // alone, as its characters are ordinary.
    const std::vector<LogCase> cases = {
        {"system log remote enable", kLogHint, [](OxLogConfig& c) { c.syslog = 1; }},
        {"system log remote host logs.example.net", kLogHint, [](OxLogConfig& c) { Put(c.syslogHost, "logs.example.net"); }},
        {"system log remote port 514", kLogHint, [](OxLogConfig& c) { c.syslogPort = 514; }},
        {"system log remote port 65536", "unsupported value (65536) with Id (port)", nullptr},
        {"system log remote port 5x", "expecting (remote port)", nullptr},
        {"system log remote severity warn", kLogHint, [](OxLogConfig& c) { c.syslogThreshold = 3; }},
        {"system log remote severity loud", "unsupported value (loud), expecting (info|warn|error|fatal)", nullptr},
        {"system log remote host bad;host", "Argument Error: invalid host (bad;host)", nullptr},
        {"system log remote host two words", "Argument Error:", nullptr},
        {"system log remote disable", kLogHint, [](OxLogConfig& c) { c.syslog = 0; }},
        {"system log snmp enable", kLogHint, [](OxLogConfig& c) { c.snmp = 1; }},
        {"system log snmp host 10.0.0.9", kLogHint, [](OxLogConfig& c) { Put(c.snmpHost, "10.0.0.9"); }},
        {"system log snmp community tapwatch", kLogHint, [](OxLogConfig& c) { Put(c.snmpCommunity, "tapwatch"); }},
        {"system log snmp community \"two words\"", "Argument Error: invalid community (two words)", nullptr},
        {"system log snmp community " + std::string(32, 'c'), "Argument Error: invalid community", nullptr},
        {"system log snmp severity error", kLogHint, [](OxLogConfig& c) { c.snmpThreshold = 4; }},
        {"system log remote port 0", kLogHint, [](OxLogConfig& c) { c.syslogPort = 0; }},
    };
    auto shell = adminShell();
    for (const LogCase& c : cases) {
        ASSERT_TRUE(RunTranscript(*shell, {{c.command + "\r", c.expect}, {"", "LUMORA#", true}})) << c.command;
        if (c.change) c.change(expected);
        OxLogConfig stored;
        ASSERT_EQ(ReadOxLogConfig(&stored), 1);
        EXPECT_EQ(std::memcmp(&stored, &expected, sizeof stored), 0) << c.command;
    }
    EXPECT_TRUE(sink_->waitForText("updated remote log and SNMP settings"));
    ASSERT_TRUE(RunTranscript(*shell, {{"show log settings\r", "Community name:"}, {"", "LUMORA#", true}}));
    // Remote logging was enabled and later disabled, so it shows "No" but keeps its host and
    // severity: switching it off does not clear the other fields. The port is the 0 from the last
    // row.
    EXPECT_NE(shell->screen().text().find("Remote log settings:\n"
                                      "  Enabled:            No\n"
                                      "  Severity threshold: warn\n"
                                      "  Remote host name:   logs.example.net\n"
                                      "  Remote host port:   0\n"
                                      "SNMP settings:\n"
                                      "  Enabled:            Yes\n"
                                      "  Severity threshold: error\n"
                                      "  Remote host name:   10.0.0.9\n"
                                      "  Community name:     tapwatch\n"),
              std::string::npos)
        << shell->screen().text();
    ASSERT_TRUE(RunTranscript(*shell, {{"system log restart\r", "Restarting remote log and snmp"}, {"", "LUMORA#", true}}));
    EXPECT_TRUE(sink_->waitForText("Restarting remote log and snmp"));

    // A settings file that is there but cannot be read stops the log commands.
    const std::string path = root_->path("/var/hwconfig/oxlogd.cfg");
    // A directory under the file's name exists but cannot be read as a file. This also holds when
    // the tests run as root, whom permission bits would not stop.
    ASSERT_EQ(std::remove(path.c_str()), 0);
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    ASSERT_TRUE(RunTranscript(*shell, {
        {"show log settings\r", "Unable to read remote log and SNMP settings"},
        {"system log snmp enable\r", "Command Error: unable to read remote log and SNMP settings"},
    }));
}

// A new appliance has no log settings file: the shell shows the defaults the
// log daemon uses, and the first change writes the file.
TEST_F(NetworkSettings, MissingLogSettingsFileReadsAsTheDefaults) {
    const std::string path = root_->path("/var/hwconfig/oxlogd.cfg");
    // The result is ignored on purpose, because the file may not be there in the first place.
    std::remove(path.c_str());
    auto shell = adminShell();
    ASSERT_TRUE(RunTranscript(*shell, {{"show log settings\r", "Community name:"}, {"", "LUMORA#", true}}));
    EXPECT_NE(shell->screen().text().find("Remote log settings:\n"
                                          "  Enabled:            No\n"),
              std::string::npos)
        << shell->screen().text();
    // This is the difference from an unreadable file: a missing one is no error, so the message of
    // the previous test must not appear.
    EXPECT_EQ(shell->screen().text().find("Unable to read"), std::string::npos) << shell->screen().text();
    ASSERT_NE(access(path.c_str(), F_OK), 0) << "showing writes nothing";

    ASSERT_TRUE(RunTranscript(*shell, {{"system log remote host logs.example.net\r", kLogHint}, {"", "LUMORA#", true}}));
    OxLogConfig expected;
    InitOxLogConfigDefaults(&expected);
    Put(expected.syslogHost, "logs.example.net");
    OxLogConfig stored;
    ASSERT_EQ(ReadOxLogConfig(&stored), 1);
    // The first write must store a complete record. Comparing all of it shows that the defaults
    // went into the file along with the host, not just the field that was typed.
    EXPECT_EQ(std::memcmp(&stored, &expected, sizeof stored), 0) << "the defaults with the change";
}

}  // namespace
