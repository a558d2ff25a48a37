// status_test.cpp - the status resources of the veltro program behind nginx,
// on the real daemon and switch board in a temporary root: alerts, live and
// cumulative counters, the agreement, limits, permission sets and the snapshot.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "app_context.h"
#include "pty_driver.h"
#include "veltro_root.h"

using namespace tavixtest;

namespace {

// Sends HTTP requests through nginx in the administrator's session and compares each reply with
// exact JSON or with a regular expression where ids, times and counters vary. The fixture builds a
// new root for each test, lets PrepareRoot add files and only then starts the programs. Values
// that arrive from the daemon or the board after a delay are polled with WaitFor, which returns
// the last body on a timeout, so its result still has to be checked. Effects outside the reply are
// read from the board's command record, the log sink or a shell session. Tests that stop the
// daemon do so last, because nothing restarts it.
class StatusTest : public VeltroAppliance {
protected:
    // Runs after MakeRoot and before Start, so the file is there when the programs come up. The
    // snapshot test expects this value as "AB12CD", without the leading "00" and the newline.
    void PrepareRoot() override { root->writeFile("/var/auth/tapid", "00AB12CD\n"); }
};

// Matches one sample. The class [^{}]* lets counters be added after memfree but cannot cross a
// brace, so a match never swallows a second sample.
const std::string kSysmon = "\\{\"timestamp\":[0-9]+,\"sysmon\":\\{\"memfree\":[^{}]*\\}\\}";
const std::string kLivePort = "\\{\"id\":[0-9]+[^{}]*\\}";

TEST_F(StatusTest, AlertsAreListedReadAndCleared) {
    EXPECT_EQ(Send("GET", "/api/alerts").body, "[]");
    // WriteAlert runs in the test process, not through the API, so the list below shows that the
    // service sees alerts written by another process.
    ASSERT_EQ(WriteAlert(ALERT_SEV_WARNING, "%s", "fan slow"), 1);
    ASSERT_EQ(WriteAlert(ALERT_SEV_ERROR, "%s", "too hot"), 1);
    std::smatch m;
    const std::string list = Send("GET", "/api/alerts").body;
    // The ids are captured instead of fixed, and the whole body must match, which also pins the
    // order: the older alert comes first.
    ASSERT_TRUE(std::regex_match(list, m,
                                 std::regex("\\[\\{\"id\":([0-9]+),\"timestamp\":[0-9]+,\"severity\":1,\"message\":\"fan slow\"\\},"
                                            "\\{\"id\":([0-9]+),\"timestamp\":[0-9]+,\"severity\":2,\"message\":\"too hot\"\\}\\]")))
        << list;
    const std::string first = m[1].str(), second = m[2].str();
    EXPECT_TRUE(std::regex_match(Send("GET", "/api/alerts/" + second).body,
                                 std::regex("\\{\"id\":" + second + ",\"timestamp\":[0-9]+,\"severity\":2,\"message\":\"too hot\"\\}")));
    // Reading an unknown id is a 404, while deleting one further down still answers ok.
    EXPECT_EQ(Send("GET", "/api/alerts/999").status, 404);
    EXPECT_EQ(Send("DELETE", "/api/alerts/" + first).body, "{\"status\":\"ok\"}");
    EXPECT_EQ(Send("GET", "/api/alerts/" + first).status, 404);
    EXPECT_EQ(Send("DELETE", "/api/alerts/999").body, "{\"status\":\"ok\"}") << "no live alert has the id";
    // If second is 2, this asks for 4294967298, whose low 32 bits are 2 again. Cut to 32 bits, the
    // request would delete the live alert that the next line reads.
    EXPECT_EQ(Send("DELETE", "/api/alerts/" + std::to_string(4294967296ull + std::stoull(second))).status, 404);
    EXPECT_EQ(Send("GET", "/api/alerts/" + second).status, 200) << "an id past 32 bits is not cut down to another";
    EXPECT_EQ(Send("DELETE", "/api/alerts").body, "{\"status\":\"ok\"}");
    EXPECT_EQ(Send("GET", "/api/alerts").body, "[]");
}

TEST_F(StatusTest, LiveCountsFollowTheQuery) {
    // The daemon fills the ring about once a second; wait for three samples.
    const std::string three = WaitFor("/api/counts/live/sysmon?current=false&graphPoints=3",
                                      std::regex("\\[" + kSysmon + "," + kSysmon + "," + kSysmon + "\\]"));
    std::smatch m;
    // WaitFor may have timed out, so the match is asserted before the captures are used. With
    // three samples in the body, each group can only take one timestamp.
    ASSERT_TRUE(std::regex_match(three, m,
                                 std::regex("\\[\\{\"timestamp\":([0-9]+).*\\{\"timestamp\":([0-9]+).*"
                                            "\\{\"timestamp\":([0-9]+).*\\]")))
        << three;
    // Compared as numbers and strictly, so two samples with the same timestamp fail as well.
    EXPECT_LT(std::stoull(m[1].str()), std::stoull(m[2].str())) << "oldest first";
    EXPECT_LT(std::stoull(m[2].str()), std::stoull(m[3].str()));

    std::string allPorts;
    // Joins 24 port patterns with commas, so a reply with 23 or 25 ports does not match.
    for (int i = 0; i < 24; ++i) allPorts += (i ? "," : "") + kLivePort;
    // A portMask of 5 has bits 0 and 2 set and gives two ports; port 40 gives an empty list, not
    // an error. With current=1 the two requested points still come back, so "1" does not act as
    // true. Asking for 65537 or 0 points gives one sample. The two-point case relies on the wait
    // above having filled the ring.
    const struct {
        const char* path;
        std::string pattern;
    } cases[] = {
        {"/api/counts/live/ports", "\\[\\{\"timestamp\":[0-9]+,\"livePorts\":\\[" + allPorts + "\\]\\}\\]"},
        {"/api/counts/live/ports?portMask=5",
         "\\[\\{\"timestamp\":[0-9]+,\"livePorts\":\\[\\{\"id\":[0-9]+[^{}]*\\},\\{\"id\":[0-9]+[^{}]*\\}\\]\\}\\]"},
        {"/api/counts/live/ports/3", "\\[\\{\"timestamp\":[0-9]+,\"livePorts\":\\[" + kLivePort + "\\]\\}\\]"},
        {"/api/counts/live/ports/40", "\\[\\{\"timestamp\":[0-9]+,\"livePorts\":\\[\\]\\}\\]"},
        {"/api/counts/live/sysmon", "\\[" + kSysmon + "\\]"},
        {"/api/counts/live/sysmon?current=TRUE", "\\[" + kSysmon + "\\]"},
        {"/api/counts/live/sysmon?current=1&graphPoints=2", "\\[" + kSysmon + "," + kSysmon + "\\]"},
        {"/api/counts/live/sysmon?current=false&graphPoints=65537", "\\[" + kSysmon + "\\]"},
        {"/api/counts/live/sysmon?current=false&graphPoints=0", "\\[" + kSysmon + "\\]"},
    };
    for (const auto& c : cases) {
        const std::string body = Send("GET", c.path).body;
        EXPECT_TRUE(std::regex_match(body, std::regex(c.pattern))) << c.path << "\n" << body;
    }
}

TEST_F(StatusTest, CumulativeCountsAreReadAndCleared) {
    // The mask 6 has bits 1 and 2 set, so exactly two port objects are expected.
    std::string twoPorts = "\\[\\{\"id\":[0-9]+[^{}]*\\},\\{\"id\":[0-9]+[^{}]*\\}\\]";
    const std::string body = WaitFor("/api/counts/cumulative/ports?portMask=6", std::regex(twoPorts));
    EXPECT_TRUE(std::regex_match(body, std::regex(twoPorts))) << body;
    EXPECT_TRUE(std::regex_match(Send("GET", "/api/counts/cumulative/ports/0").body,
                                 std::regex("\\[\\{\"id\":[0-9]+[^{}]*\\}\\]")));
    // A port out of range reads as an empty list, but clearing it is refused with 400, and so is
    // clearing with a mask that selects no port.
    EXPECT_EQ(Send("GET", "/api/counts/cumulative/ports/40").body, "[]");
    EXPECT_EQ(Send("DELETE", "/api/counts/cumulative/ports/40").status, 400);
    EXPECT_EQ(Send("DELETE", "/api/counts/cumulative/ports?portMask=0").status, 400);
    EXPECT_EQ(Send("DELETE", "/api/counts/cumulative/ports/2").body, "{\"status\":\"ok\"}");
    EXPECT_EQ(Send("DELETE", "/api/counts/cumulative/ports?portMask=3").body, "{\"status\":\"ok\"}");
}

TEST_F(StatusTest, TheAgreementIsAcceptedButNeverRevoked) {
    // MakeRoot wrote this file as accepted. It is removed while the service is already running, so
    // the next reply shows that the state is not kept from start-up.
    unlink(root->path("/var/hwconfig/.eula_accept").c_str());
    EXPECT_EQ(Send("GET", "/api/eula").body, "{\"eulaAccepted\":false}");
    // The reply is ok although nothing changes, so only the GET that follows can tell whether the
    // value was taken. The same holds for the attempt to revoke below.
    EXPECT_EQ(Send("PUT", "/api/eula", "{\"eulaAccepted\":1}").body, "{\"status\":\"ok\"}");
    EXPECT_EQ(Send("GET", "/api/eula").body, "{\"eulaAccepted\":false}") << "a number is not a boolean";
    EXPECT_EQ(Send("PUT", "/api/eula", "{\"eulaAccepted\":true}").body, "{\"status\":\"ok\"}");
    EXPECT_EQ(Send("GET", "/api/eula").body, "{\"eulaAccepted\":true}");
    EXPECT_EQ(Send("PUT", "/api/eula", "{\"eulaAccepted\":false}").body, "{\"status\":\"ok\"}");
    EXPECT_EQ(Send("GET", "/api/eula").body, "{\"eulaAccepted\":true}");
    EXPECT_EQ(Send("PUT", "/api/eula", "{\"eulaAccepted\":").status, 400);
}

TEST_F(StatusTest, LimitsAndPermissionSets) {
    EXPECT_EQ(Send("GET", "/api/limits").body,
              "{\"MAX_FILTER_NAME\":32,\"MAX_FILTER_DESCRIPTION\":128,\"MAX_FILTER_RULE\":512,\"MAX_FILTERS\":96,"
              "\"MAX_RULE_NAME\":32,\"MAX_RULE_DESCRIPTION\":128,\"MAX_RULES\":96,\"MAX_PORT_NAME\":32,"
              "\"MAX_PROCESSOR_NAME\":24,\"MAX_LAYOUT_NAME\":32,\"MAX_LAYOUT_DESCRIPTION\":1024,\"MAX_LAYOUTS\":16,"
              "\"ruleTrimOffsets\":[64,128,192,256,384,512]}");
    // The expected text is built from the library's own table, so a new permission set needs no
    // change here, but a renamed or reordered JSON member does.
    const PermissionSetList* list = GetPermissionSetList();
    ASSERT_NE(list, nullptr);
    std::string expected = "[";
    for (uint32_t i = 0; i < list->count; ++i) {
        const PermissionSet& s = list->sets[i];
        expected += std::string(i ? "," : "") + "{\"id\":" + std::to_string(s.id) + ",\"name\":\"" + s.name +
                    "\",\"desc\":\"" + s.desc + "\",\"permissions\":" + std::to_string(s.permissions) + "}";
    }
    EXPECT_EQ(Send("GET", "/api/permissionSets").body, expected + "]");
    // The comparison above would also pass if set 500 were missing on both sides; the first
    // administrator depends on that set.
    EXPECT_NE(expected.find("\"id\":500,"), std::string::npos);
}

TEST_F(StatusTest, FactoryCleanIsHandedToTheDaemon) {
    EXPECT_EQ(Send("POST", "/api/factoryClean").body, "{\"status\":\"ok\"}");
    // Only the daemon stops; nginx and the service keep running and must turn the failed hand-over
    // into a 500 and a log line.
    daemon->stop(SIGTERM);
    const HttpResult r = Send("POST", "/api/factoryClean");
    EXPECT_EQ(r.status, 500) << "no daemon to take the request";
    EXPECT_TRUE(sink->waitForText("Unable to send Factory Clean request"));
}

TEST_F(StatusTest, TheSnapshotGathersTheStatusPage) {
    ASSERT_EQ(WriteAlert(ALERT_SEV_INFO, "%s", "booted"), 1);
    std::string states;
    for (int i = 0; i < 24; ++i) states += std::string(i ? "," : "") + "\\{\"sfpType\":[^{}]*\\}";
    const std::string body = Send("GET", "/api/snapshot").body;
    // The optional group makes firmware and version appear together or not at all. The states
    // pattern demands exactly 24 ports, and full matching fixes the order of the members.
    EXPECT_TRUE(std::regex_match(
        body, std::regex("\\{\"alerts\":\\[\\{\"id\":[0-9]+,\"timestamp\":[0-9]+,\"severity\":0,\"message\":\"booted\"\\}\\],"
                         "\"generalSettings\":\\{\"showTooltipHelp\":true,\"tooltipHelpDelay\":500\\},"
                         "\"capabilities\":\\{[^{}]*\\},"
                         "(\"firmware\":\\{[^{}]*\\},\"version\":\"[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+\",)?"
                         "\"faults\":\\[[^\\]]*\\],\"portState\":\\[" + states + "\\],"
                         "\"tapId\":\"AB12CD\",\"time\":[0-9]+\\}")))
        << body;
}

TEST_F(StatusTest, PowerIsReadAndChangedOnTheBoard) {
    const std::string ok = "{\"status\":\"ok\"}";
    // At once after the start, while the daemon's start-up commands still
    // fill the switch board's queue.
    EXPECT_EQ(Send("PUT", "/api/power", "{\"startSetting\":2}").body, ok);
    // Only startSetting was sent, so the command carries +loss and no +state.
    EXPECT_TRUE(board->waitForCommand("0x80 options +loss power-loss=2")) << ::testing::PrintToString(board->commands());
    const std::string on = "{\"runState\":2,\"startSetting\":2}";
    EXPECT_EQ(WaitFor("/api/power", on), on) << "the board reports what it took";
    // The shell shows the setting that the board took.
    PtySession shell({KELSH_PROGRAM}, 80, 24, {{"USER", "admin"}});
    EXPECT_TRUE(RunTranscript(shell, {{"show power\r", "AC Power Loss: always-on"}}));

    // One member is valid and the other is a string. The valid one is still applied: the command
    // has +state alone, and its power-loss=0 has no +loss beside it, so the start setting reads 2
    // afterwards.
    EXPECT_EQ(Send("PUT", "/api/power", "{\"runState\":3,\"startSetting\":\"1\"}").body, ok);
    EXPECT_TRUE(board->waitForCommand("0x80 options +state power-loss=0 power-state=3"))
        << "a string is not a setting: " << ::testing::PrintToString(board->commands());
    const std::string off = "{\"runState\":3,\"startSetting\":2}";
    EXPECT_EQ(WaitFor("/api/power", off), off);
    // Returns the board to the "on" state, which the check after the refused requests compares
    // with.
    EXPECT_EQ(Send("PUT", "/api/power", "{\"runState\":2}").body, ok);
    EXPECT_EQ(WaitFor("/api/power", on), on);

    EXPECT_EQ(Send("PUT", "/api/power", "{\"runState\":").status, 400);
    // Only the states and settings the board knows pass; the rest is
    // refused before anything reaches the board.
    const size_t optionsSent = board->countCommands("0x80 options");
    // 258 is 256 + 2, so cut to eight bits it would pass as run state 2; 256 would likewise become
    // 0. The last body pairs a valid run state with a bad setting and must be refused as a whole.
    for (const char* body : {"{\"runState\":4}", "{\"runState\":258}", "{\"runState\":0}",
                             "{\"startSetting\":3}", "{\"startSetting\":256}", "{\"runState\":2,\"startSetting\":7}"})
        EXPECT_EQ(Send("PUT", "/api/power", body).status, 400) << body;
    EXPECT_EQ(Send("GET", "/api/power").body, on);
    // An unchanged count shows that no part of a refused body was sent, which the unchanged power
    // reading alone would not prove.
    EXPECT_EQ(board->countCommands("0x80 options"), optionsSent);
    daemon->stop(SIGTERM);
    // Run state 3 was accepted earlier, so this 500 comes from the stopped daemon and not from the
    // value.
    EXPECT_EQ(Send("PUT", "/api/power", "{\"runState\":3}").status, 500) << "no daemon to take the options";
    EXPECT_TRUE(sink->waitForText("admin(127.0.0.1) Unable to set power options"));
}

}  // namespace
