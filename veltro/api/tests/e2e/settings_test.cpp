// settings_test.cpp - the settings resources of the veltro program behind
// nginx, on the real daemon, switch board and authentication library in a
// temporary root: every resource read, changed and read back, refused values,
// and each change found where the shell reads it (the stored files, read
// through the same library calls) or where the daemon and the board act on
// it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

#include "app_context.h"
#include "child_process.h"
#include "veltro_root.h"

using namespace tavixtest;

namespace {

// Compared with the whole body, so a reply with anything added to it fails as well.
const std::string kOk = "{\"status\":\"ok\"}";

// Each test starts from known default files and checks a change twice: in the reply to a later
// GET, and in the stored file or the effect on the daemon or board.
class SettingsTest : public VeltroAppliance {
protected:
    // What a new appliance holds: the log daemon's and the time settings.
    void PrepareRoot() override {
        // Written with the library's own defaults, which the tests then expect to read, such as
        // the three log files and the time zone that a change must keep.
        OxLogConfig log;
        InitOxLogConfigDefaults(&log);
        ASSERT_EQ(WriteOxLogConfig(&log), 1);
        OxTimeConfig time;
        InitOxTimeConfigDefaults(&time);
        ASSERT_EQ(WriteOxTimeConfig(&time), 1);
    }
};

TEST_F(SettingsTest, TheSettingsResourceListsItsChildren) {
    EXPECT_EQ(Send("GET", "/api/settings").body,
              "{\"authentication\":{\"options\":[\"get\",\"put\"]},\"general\":{\"options\":[\"get\",\"put\"]},"
              "\"log\":{\"options\":[\"get\",\"put\"]},\"network\":{\"options\":[\"get\",\"put\"]}}");
}

TEST_F(SettingsTest, AuthenticationSettingsKeepTheSecretMasked) {
    // Properties without a value, here the RADIUS server and secret, are left out of the reply.
    // Kept in a variable because the last step must come back to exactly this.
    const std::string defaults =
        "{\"scheme\":\"Local\",\"defaultUserGroup\":\"0\",\"enableSessionTimeout\":\"1\","
        "\"sessionTimeoutMinutes\":\"15\",\"haveOxmsKey\":false,\"radiusPort\":\"1812\",\"radiusTimeout\":\"5\"}";
    EXPECT_EQ(Send("GET", "/api/settings/authentication").body, defaults);

    // enableSessionTimeout is sent as the number 0 on purpose. The request is accepted, but the
    // value is passed over, so the reply below still shows "1".
    EXPECT_EQ(Send("PUT", "/api/settings/authentication",
                   "{\"scheme\":\"RADIUS\",\"radiusServer\":\"10.1.2.3\",\"radiusSecret\":\"Sh4red-key\","
                   "\"sessionTimeoutMinutes\":\"30\",\"enableSessionTimeout\":0}")
                  .body,
              kOk);
    // The mask has eight characters and the secret ten, so not even its length is shown.
    const std::string radius =
        "{\"scheme\":\"RADIUS\",\"defaultUserGroup\":\"0\",\"enableSessionTimeout\":\"1\","
        "\"sessionTimeoutMinutes\":\"30\",\"haveOxmsKey\":false,\"radiusServer\":\"10.1.2.3\","
        "\"radiusPort\":\"1812\",\"radiusSecret\":\"********\",\"radiusTimeout\":\"5\"}";
    EXPECT_EQ(Send("GET", "/api/settings/authentication").body, radius) << "a number is not a setting";
    EXPECT_TRUE(sink->waitForText("admin(127.0.0.1) User changed authentication configuration"));

    // The reply sent back as it came keeps the stored secret.
    std::string back = radius;
    // 26 is the length of the member that is replaced, quotes and colon included.
    back.replace(back.find("\"enableSessionTimeout\":\"1\""), 26, "\"enableSessionTimeout\":\"0\"");
    // The copy also holds haveOxmsKey, which is no setting to be written; it is accepted here,
    // while the unknown key further down is refused.
    EXPECT_EQ(Send("PUT", "/api/settings/authentication", back).body, kOk);
    // The service shows only the mask, so whether the real secret survived can be seen only in the
    // stored file.
    AuthCfg stored{};
    ASSERT_EQ(ReadAuthCfgFile(&stored, nullptr), 1);
    char secret[AUTH_CFG_PROPERTY_VALUE_SIZE] = "";
    ASSERT_EQ(GetAuthCfgProperty(&stored, "radiusSecret", secret, sizeof secret), 1);
    EXPECT_STREQ(secret, "Sh4red-key");
    EXPECT_EQ(stored.flags & AUTH_CFG_SESSION_TIMEOUT, 0u) << "a string holding 0 is applied";
    // The mask itself must not have been stored in place of a secret.
    EXPECT_EQ(std::string(root->readFile("/var/auth/auth.cfg")).find("********"), std::string::npos);

    // Refused properties: nothing is written.
    for (const char* body : {"{\"radiusPort\":\"0\"}", "{\"radiusServer\":\"a b\"}", "{\"noSuchKey\":\"1\"}",
                             "{\"scheme\":\"Kerberos\"}", "{\"scheme\":"}) {
        EXPECT_EQ(Send("PUT", "/api/settings/authentication", body).status, 400) << body;
    }
    EXPECT_TRUE(sink->waitForText("Refused authentication setting \"noSuchKey\": not a valid value"));
    // The server from the earlier change is still there after all five refusals, one of them a
    // body that breaks off.
    EXPECT_NE(Send("GET", "/api/settings/authentication").body.find("\"radiusServer\":\"10.1.2.3\""),
              std::string::npos);

    // Only the scheme: every other property returns to its default.
    EXPECT_EQ(Send("PUT", "/api/settings/authentication", "{\"scheme\":\"Local\"}").body, kOk);
    EXPECT_EQ(Send("GET", "/api/settings/authentication").body, defaults);
    EXPECT_FALSE(sink->contains("Sh4red-key")) << "the secret is never logged";
}

// The right depends on the value and not only on the resource: the same user may set one group as
// the default and not another.
TEST_F(SettingsTest, OnlyAnAdministratorMakesAnAdministratorGroupTheDefault) {
    // Filled with the id of the group made for "op".
    unsigned operators = 0;
    const std::string op = SessionOfNewUser("op", 300, &operators);
    ASSERT_FALSE(op.empty());
    const std::string opsDefault = "{\"defaultUserGroup\":\"" + std::to_string(operators) + "\"}";
    // Succeeds first, so the 403 that follows is due to the administrator group and not to a
    // general lack of access.
    EXPECT_EQ(Request("PUT", "/api/settings/authentication", op, opsDefault).body, kOk);
    EXPECT_EQ(Request("PUT", "/api/settings/authentication", op, "{\"defaultUserGroup\":\"1\"}").status, 403);
    EXPECT_TRUE(sink->waitForText(
        "op(127.0.0.1) insufficient privileges to make administrator group 1 the default user group"));
    // The braces are cut off the request body, which leaves the bare member to look for in the
    // longer reply.
    EXPECT_NE(Send("GET", "/api/settings/authentication").body.find(opsDefault.substr(1, opsDefault.size() - 2)),
              std::string::npos)
        << "the refused change left the stored one";
    // The body that was refused above is accepted from an administrator.
    EXPECT_EQ(Send("PUT", "/api/settings/authentication", "{\"defaultUserGroup\":\"1\"}").body, kOk);
    EXPECT_NE(Send("GET", "/api/settings/authentication").body.find("\"defaultUserGroup\":\"1\""), std::string::npos);
}

// A key is exactly 200 bytes; one byte less or more is refused, and so is an empty body.
TEST_F(SettingsTest, TheKeyIsUploadedWholeOrNotAtAll) {
    EXPECT_EQ(Send("GET", "/api/oxmsKey").status, 404);
    const std::string key(200, 'k');
    // The order matters: the first three are refused while there is no key, then one is stored,
    // and the last must fail without harming it.
    struct Case {
        const char* method;
        std::string body;
        int status;
    } cases[] = {
        {"PUT", std::string(199, 'x'), 400},
        {"PUT", std::string(201, 'x'), 400},
        {"PUT", "", 400},
        {"POST", key, 200},
        {"PUT", std::string(201, 'y'), 400},
    };
    for (const Case& c : cases) {
        HttpResult r = Send(c.method, "/api/oxmsKey", c.body);
        EXPECT_EQ(r.status, c.status) << c.method << " of " << c.body.size() << " bytes\n" << r.headers;
    }
    // Still the "k" bytes: the upload of 201 "y" bytes neither replaced the file nor cut it short.
    EXPECT_EQ(root->readFile("/var/auth/AuthenticationServerKey.rdk"), key) << "a refused upload keeps the key";
    EXPECT_TRUE(sink->waitForText("admin(127.0.0.1) User uploaded OXMS key"));
    // The modification time differs from run to run, so only its form is checked.
    EXPECT_TRUE(std::regex_match(Send("GET", "/api/oxmsKey").body, std::regex("\\{\"size\":200,\"mod\":[0-9]+\\}")));
    // This member follows the uploaded file; the test has not changed any authentication setting.
    EXPECT_NE(Send("GET", "/api/settings/authentication").body.find("\"haveOxmsKey\":true"), std::string::npos);

    // A form upload: the first file is the key.
    const std::string form = "--XyZ\r\nContent-Disposition: form-data; name=\"key\"; filename=\"k.rdk\"\r\n"
                             "Content-Type: application/octet-stream\r\n\r\n" +
                             std::string(200, 'm') + "\r\n--XyZ--\r\n";
    // Built by hand because the request needs its own Content-Type header, whose boundary must
    // match the "--XyZ" lines in the body.
    HttpResult r = HttpExchange(nginx->port(),
                                HttpRequestText("PUT", "/api/oxmsKey",
                                                {admin, "Content-Type: multipart/form-data; boundary=XyZ"}, form));
    EXPECT_EQ(r.status, 200) << r.headers;
    // Only the content of the part is stored: the part's headers, the boundary lines and the line
    // break before the closing one are gone.
    EXPECT_EQ(root->readFile("/var/auth/AuthenticationServerKey.rdk"), std::string(200, 'm'));
}

// One resource feeds several places: the tooltip members go to general.cfg, the time members to
// the time configuration, and from there to the board and ntpd. The board numbers sources in its
// own way, so the setting 3 arrives there as source=1.
TEST_F(SettingsTest, GeneralSettingsReachTheDaemonAndTheBoard) {
    EXPECT_EQ(Send("GET", "/api/settings/general").body,
              "{\"showTooltipHelp\":true,\"tooltipHelpDelay\":500,\"timeSource\":0,\"groupId\":0,\"boxId\":0,"
              "\"pool1\":false,\"pool2\":false}");
    // 65545 is 65536 + 9 and reads back as 9: of a box id that is too large, the low bits are
    // kept. A time source is treated differently, see below.
    EXPECT_EQ(Send("PUT", "/api/settings/general",
                   "{\"showTooltipHelp\":false,\"tooltipHelpDelay\":750,\"timeSource\":3,\"groupId\":7,"
                   "\"boxId\":65545,\"ntpServer1\":\"ntp1.example.net\",\"pool1\":true,\"ntpServer2\":\"10.0.0.9\"}")
                  .body,
              kOk);
    EXPECT_EQ(Send("GET", "/api/settings/general").body,
              "{\"showTooltipHelp\":false,\"tooltipHelpDelay\":750,\"timeSource\":3,\"groupId\":7,\"boxId\":9,"
              "\"ntpServer1\":\"ntp1.example.net\",\"pool1\":true,\"ntpServer2\":\"10.0.0.9\",\"pool2\":false}");
    // The whole file is compared, so it holds the two tooltip settings and none of the time
    // settings sent with them.
    EXPECT_EQ(root->readFile("/var/veltro/general.cfg"), "showTooltipHelp=0\ntooltipHelpDelay=750\n");
    OxTimeConfig time{};
    ASSERT_EQ(ReadOxTimeConfig(&time), 1);
    EXPECT_EQ(time.sourceCount, 2);
    EXPECT_STREQ(time.tz, "CST6CDT5") << "the stored zone is kept";
    EXPECT_TRUE(sink->waitForText("Changed time and/or time source."));
    // Also while the daemon's start-up commands still fill the board's queue.
    EXPECT_TRUE(board->waitForCommand("0x80 time source=1 group=7 box=9")) << ::testing::PrintToString(board->commands());
    // The server name also has to reach the configuration that ntpd reads.
    EXPECT_NE(root->readFile("/var/hwconfig/ntpd.conf").find("ntp1.example.net"), std::string::npos);

    // One server given as the second is stored as the first.
    EXPECT_EQ(Send("PUT", "/api/settings/general", "{\"timeSource\":0,\"ntpServer2\":\"ntp2.example.net\"}").body, kOk);
    // The server is stored although source 0 does not use it, and the count falls from 2 to 1
    // because the request replaces both servers.
    ASSERT_EQ(ReadOxTimeConfig(&time), 1);
    EXPECT_EQ(time.sourceCount, 1);
    EXPECT_STREQ(time.ntp[0].host, "ntp2.example.net");

    // Refused NTP hosts change no stored setting, but the tooltip members
    // before them are already live; so are those before a syntax error.
    for (const char* host : {"bad host", "ntp..example", "-ntp.example", "ntp.example\\n", "999.1.1.1.1"}) {
        // The tooltip member comes first, so it is applied before the host is refused. The doubled
        // backslash leaves an escape in the JSON, so the host that the service sees ends in a real
        // line break.
        const std::string body = "{\"tooltipHelpDelay\":100,\"ntpServer1\":\"" + std::string(host) + "\"}";
        EXPECT_EQ(Send("PUT", "/api/settings/general", body).status, 400) << host;
    }
    EXPECT_TRUE(sink->waitForText("Refused time setting \"ntpServer1\": not a valid value"));
    // The body ends in the middle of a member; the 200 before the break is expected to be live at
    // the end of the test.
    EXPECT_EQ(Send("PUT", "/api/settings/general", "{\"tooltipHelpDelay\":200,\"timeSource\":").status, 400);
    // A time source is none (0), IEEE 1588 (1), GPS (2) or NTP (3); no other
    // number is stored as its low bits.
    for (const char* source : {"4", "9", "259", "4294967295", "-1"}) {
        // Cut to their low bits, some of these would look valid: 259 is 256 + 3 and would pass as
        // NTP. The server sent along must not be stored either.
        const std::string body = "{\"timeSource\":" + std::string(source) + ",\"ntpServer1\":\"ntp9.example.net\"}";
        EXPECT_EQ(Send("PUT", "/api/settings/general", body).status, 400) << source;
    }
    EXPECT_TRUE(sink->waitForText("Refused time setting \"timeSource\""));
    // Source and server are still those of the last accepted request, not a mix with a refused
    // one.
    ASSERT_EQ(ReadOxTimeConfig(&time), 1);
    EXPECT_EQ(time.source, 0);
    EXPECT_STREQ(time.ntp[0].host, "ntp2.example.net");
    // The requests with a bad time source had no tooltip member, so 200 is the last value that was
    // applied.
    EXPECT_NE(Send("GET", "/api/settings/general").body.find("\"tooltipHelpDelay\":200"), std::string::npos);
}

// Unlike the network settings, members that are left out here keep their stored values.
TEST_F(SettingsTest, LogSettingsAreMergedIntoTheStoredOnes) {
    // The ports and communities are not listed while they have no value; the hosts are, as empty
    // strings.
    EXPECT_EQ(Send("GET", "/api/settings/log").body,
              "{\"syslog_enabled\":false,\"syslog_host\":\"\",\"syslog_severity\":0,\"snmp_enabled\":false,"
              "\"snmp_host\":\"\",\"snmp_severity\":0}");
    // Port and severities are sent as strings. snmp_enabled is left out, to show that it stays
    // false although other SNMP members change.
    EXPECT_EQ(Send("PUT", "/api/settings/log",
                   "{\"syslog_enabled\":true,\"syslog_host\":\"logs.example.net\",\"syslog_port\":\"514\","
                   "\"syslog_severity\":\"3\",\"snmp_host\":\"2001:db8::5\",\"snmp_community\":\"pub-lic\","
                   "\"snmp_severity\":\"4\"}")
                  .body,
              kOk);
    // What went in as strings comes back as numbers, for example "514" as 514.
    const std::string stored =
        "{\"syslog_enabled\":true,\"syslog_host\":\"logs.example.net\",\"syslog_port\":514,\"syslog_severity\":3,"
        "\"snmp_enabled\":false,\"snmp_host\":\"2001:db8::5\",\"snmp_community\":\"pub-lic\",\"snmp_severity\":4}";
    EXPECT_EQ(Send("GET", "/api/settings/log").body, stored);
    EXPECT_TRUE(sink->waitForText("Changed remote logging settings."));
    EXPECT_TRUE(sink->waitForText("Reloading oxlogd configuration file")) << "the daemon was asked to reload";
    OxLogConfig log{};
    ASSERT_EQ(ReadOxLogConfig(&log), 1);
    // These settings are in the same file but not in this resource, so a change has to read the
    // file first and write them back.
    EXPECT_EQ(log.fileCount, 3u) << "the local appender settings are untouched";
    EXPECT_STREQ(log.syslogHost, "logs.example.net");

    // Only snmp_enabled, and a port as a number: the rest stays as stored.
    EXPECT_EQ(Send("PUT", "/api/settings/log", "{\"snmp_enabled\":true,\"syslog_port\":99}").body, kOk);
    // 20 is the length of the replaced member. The port stays 514 in the expected reply: 99 was
    // sent as a number and is passed over, while "99" as a string would be a value.
    std::string enabled = stored;
    enabled.replace(enabled.find("\"snmp_enabled\":false"), 20, "\"snmp_enabled\":true");
    EXPECT_EQ(Send("GET", "/api/settings/log").body, enabled);

    // "key" is the name that the log line must give. 65536 is one more than the highest port,
    // "51a" starts with digits but does not end with them, and the last community is 34 characters
    // long.
    struct Case {
        const char* member;
        const char* key;
    } refused[] = {
        {"\"syslog_port\":\"65536\"", "syslog_port"},   {"\"syslog_port\":\"51a\"", "syslog_port"},
        {"\"syslog_severity\":\"6\"", "syslog_severity"}, {"\"snmp_severity\":\"-1\"", "snmp_severity"},
        {"\"syslog_host\":\"a..b\"", "syslog_host"},     {"\"snmp_host\":\"x;reboot\"", "snmp_host"},
        {"\"snmp_community\":\"two words\"", "snmp_community"},
        {"\"snmp_community\":\"0123456789012345678901234567890123\"", "snmp_community"},
    };
    for (const Case& c : refused) {
        EXPECT_EQ(Send("PUT", "/api/settings/log", "{" + std::string(c.member) + "}").status, 400) << c.member;
        EXPECT_TRUE(sink->waitForText("Refused remote logging setting \"" + std::string(c.key) + "\"")) << c.key;
    }
    // None of the refused members left a trace, not even in the settings next to them.
    EXPECT_EQ(Send("GET", "/api/settings/log").body, enabled);

    // A new appliance has no settings file: it reads as the defaults, and
    // the first change writes it.
    const std::string path = root->path("/var/hwconfig/oxlogd.cfg");
    // Removed from the temporary root, not from the host: path() gives the place of the
    // appliance's file inside it.
    ASSERT_EQ(unlink(path.c_str()), 0);
    const std::string defaults =
        "{\"syslog_enabled\":false,\"syslog_host\":\"\",\"syslog_severity\":0,\"snmp_enabled\":false,"
        "\"snmp_host\":\"\",\"snmp_severity\":0}";
    EXPECT_EQ(Send("GET", "/api/settings/log").body, defaults);
    EXPECT_EQ(Send("PUT", "/api/settings/log", "{\"snmp_enabled\":true}").body, kOk);
    // Read through the library, which shows that the request created the file anew.
    ASSERT_EQ(ReadOxLogConfig(&log), 1);
    OxLogConfig expected;
    InitOxLogConfigDefaults(&expected);
    expected.snmp = 1;
    // Compares every byte, and so also the settings that the reply does not show. "expected"
    // starts uninitialised, so this relies on InitOxLogConfigDefaults filling all of it.
    EXPECT_EQ(std::memcmp(&log, &expected, sizeof log), 0) << "the defaults with the change";

    // A settings file that is there but cannot be read is an error.
    ASSERT_EQ(unlink(path.c_str()), 0);
    // A directory in the file's place cannot be read as a file even by root, whom a mere change of
    // permissions would not stop.
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    EXPECT_EQ(Send("GET", "/api/settings/log").body, "{}");
    // A change is merged into the stored settings, so without them it must fail; falling back to
    // the defaults would lose what the file held.
    EXPECT_EQ(Send("PUT", "/api/settings/log", "{\"snmp_enabled\":false}").status, 500);
    EXPECT_TRUE(sink->waitForText("Unable to read logging configuration"));
}

// A request stands for the whole record: what it does not name is gone afterwards, as the last
// step shows.
TEST_F(SettingsTest, NetworkSettingsReplaceTheStoredOnes) {
    // With nothing stored yet the reply is an empty object, not a list of defaults.
    EXPECT_EQ(Send("GET", "/api/settings/network").body, "{}");
    EXPECT_EQ(Send("PUT", "/api/settings/network",
                   "{\"dhcp\":false,\"ipaddr\":\"192.168.10.20\",\"netmask\":\"255.255.255.0\","
                   "\"gateway\":\"192.168.10.1\",\"dnsip1\":\"192.168.10.2\",\"ipv6\":true,\"ipv6dhcp\":false,"
                   "\"ipv6addr\":\"2001:db8::20\",\"ipv6prefix\":64,\"ipv6gateway\":\"2001:db8::1\","
                   "\"ipv6dnsip2\":\"2001:db8::53\",\"hostname\":\"tap-7.lab\"}")
                  .body,
              kOk);
    // The reply has its own fixed order, whatever the order of the request, and leaves out the two
    // name servers that were not given.
    EXPECT_EQ(Send("GET", "/api/settings/network").body,
              "{\"dhcp\":false,\"ipaddr\":\"192.168.10.20\",\"gateway\":\"192.168.10.1\","
              "\"netmask\":\"255.255.255.0\",\"dnsip1\":\"192.168.10.2\",\"ipv6\":true,\"ipv6dhcp\":false,"
              "\"ipv6addr\":\"2001:db8::20\",\"ipv6gateway\":\"2001:db8::1\",\"ipv6prefix\":64,"
              "\"ipv6dnsip2\":\"2001:db8::53\",\"hostname\":\"tap-7.lab\"}");
    NetworkCfg stored{};
    ASSERT_EQ(ReadNetworkCfg(&stored), 1);
    EXPECT_STREQ(stored.gatewayip, "192.168.10.1");
    EXPECT_STREQ(stored.ipv6dns2, "2001:db8::53");
    // The host name has a file of its own, written without a line break at the end.
    EXPECT_EQ(root->readFile("/var/hwconfig/hostname"), "tap-7.lab");

    struct Case {
        const char* body;
        const char* key;
    } refused[] = {
        {"{\"ipaddr\":\"192.168.10.256\"}", "ipaddr"},
        {"{\"ipaddr\":\"192.168.100.1001\"}", "ipaddr"},
        {"{\"netmask\":\"255.255.255\"}", "netmask"},
        {"{\"gateway\":\"010.1.1.1\"}", "gateway"},
        {"{\"dnsip2\":\"2001:db8::1\"}", "dnsip2"},
        {"{\"ipv6addr\":\"2001:db8::zz\"}", "ipv6addr"},
        {"{\"ipv6dnsip1\":\"10.0.0.1\"}", "ipv6dnsip1"},
        {"{\"ipv6prefix\":129}", "ipv6prefix"},
        {"{\"ipv6prefix\":-1}", "ipv6prefix"},
        {"{\"hostname\":\"tap_7\"}", "hostname"},
        {"{\"hostname\":\"tap\\nx\"}", "hostname"},
    };
    for (const Case& c : refused) {
        EXPECT_EQ(Send("PUT", "/api/settings/network", c.body).status, 400) << c.body;
        EXPECT_TRUE(sink->waitForText("Refused network setting \"" + std::string(c.key) + "\"")) << c.key;
    }
    ASSERT_EQ(ReadNetworkCfg(&stored), 1);
    EXPECT_STREQ(stored.ipaddr, "192.168.10.20") << "nothing refused was written";

    // Without a host name the stored one goes; the whole record is replaced.
    EXPECT_EQ(Send("PUT", "/api/settings/network", "{\"dhcp\":true}").body, kOk);
    // The three switches are listed even when they were not sent, as false; the addresses
    // disappear.
    EXPECT_EQ(Send("GET", "/api/settings/network").body, "{\"dhcp\":true,\"ipv6\":false,\"ipv6dhcp\":false}");
    EXPECT_FALSE(root->exists("/var/hwconfig/hostname"));
}

// The status is put together from system files, which the test writes into the temporary root, and
// from the interfaces of the machine it runs on.
TEST_F(SettingsTest, NetworkInfoShowsTheLiveStatus) {
    EXPECT_EQ(Send("GET", "/api/networkInfo").status, 500) << "no MAC address to read";
    root->writeFile("/sys/class/net/eth0/address", "00:11:22:33:44:55\n");
    // The kernel writes addresses here as hexadecimal with the bytes reversed on a little-endian
    // machine: 010AA8C0 is C0.A8.0A.01, that is 192.168.10.1. Destination and mask 0 make it the
    // default route.
    root->writeFile("/proc/net/route",
                    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
                    "eth0\t00000000\t010AA8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n");
    // One server of each family, because the reply has to name the family with every address.
    root->writeFile("/etc/resolv.conf", "nameserver 192.168.10.2\nnameserver 2001:db8::53\n");
    const std::string body = Send("GET", "/api/networkInfo").body;
    // The interface addresses are this host's own; the rest is the root's.
    EXPECT_TRUE(std::regex_match(
        body, std::regex("\\{(\"hostname\":\"[^\"]+\",)?\"macAddr\":\"00:11:22:33:44:55\","
                         "\"addrs\":\\[((\\{\"family\":4,\"ipaddr\":\"[0-9.]+\",\"netmask\":\"[0-9.]+\"\\}|"
                         "\\{\"family\":6,\"ipaddr\":\"[0-9a-f:]+\",\"prefix\":[0-9]+\\}),?)*\\],"
                         "\"gateway\":\"192.168.10.1\",(\"ipv6gateway\":\"[^\"]+\",)?"
                         "\"dnsServers\":\\[\\{\"family\":4,\"ipaddr\":\"192.168.10.2\"\\},"
                         "\\{\"family\":6,\"ipaddr\":\"2001:db8::53\"\\}\\]\\}")))
        << body;
}

TEST_F(SettingsTest, TheClockIsSetOnlyByHandAndAfter2000) {
    std::smatch m;
    const std::string now = Send("GET", "/api/time").body;
    ASSERT_TRUE(std::regex_match(now, m, std::regex("\\{\"time\":([0-9]+)\\}"))) << now;
    // Shows that the unit is milliseconds: a time in seconds would be a thousand times smaller and
    // fail.
    EXPECT_GT(std::stoull(m[1].str()), 1700000000000ull);

    // The time must be a string of milliseconds. 946684800000 is the very start of 2000 and still
    // refused, and 4294967296000 is 2^32 seconds, one more than 32 bits hold. Only the last row is
    // accepted, so the board's new time can come from no other.
    struct Case {
        const char* body;
        int status;
    } cases[] = {
        {"{\"time\":\"946684800000\"}", 400}, {"{\"time\":1800000000000}", 400}, {"{}", 400},
        {"{\"time\":\"18x\"}", 400},          {"{\"time\":\"4294967296000\"}", 400},
        {"{\"time\":", 400},                  {"{\"time\":\"1800000000123\"}", 200},
    };
    for (const Case& c : cases) EXPECT_EQ(Send("PUT", "/api/time", c.body).status, c.status) << c.body;
    // The board takes the absolute time at its next pulse (ns since 2000).
    const long long expected = (1800000000ll - 946684800ll) * 1000000000ll;
    // Asked again until it holds, as the time is taken later than the reply. The comparison is >=
    // because the clock goes on running, and 6 skips the text "clock=".
    EXPECT_TRUE(WaitUntil([&] {
        const std::string status = board->control("status");
        const size_t at = status.find("clock=");
        return at != std::string::npos && std::strtoll(status.c_str() + at + 6, nullptr, 10) >= expected;
    })) << board->control("status");

    EXPECT_EQ(Send("PUT", "/api/settings/general", "{\"timeSource\":2}").body, kOk);
    // The same body was accepted a moment ago; only the time source has changed, so the 403 is due
    // to that.
    EXPECT_EQ(Send("PUT", "/api/time", "{\"time\":\"1800000000123\"}").status, 403);
    EXPECT_TRUE(sink->waitForText("admin(127.0.0.1) Unable to set time when time source is not manual"));
}

}  // namespace
