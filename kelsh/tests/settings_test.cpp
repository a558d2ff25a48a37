// Per-user settings and the event queue, in a temporary root.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "kelsh.h"
#include "temp_root.h"

namespace {

class UserSettings : public ::testing::Test {
protected:
    void SetUp() override { root_.makeDir("/var/kelsh"); }
    // Writes the content as the file of user "u" and loads it. The structure is not initialized
    // here, so values the file does not give must come from the loader's defaults.
    CliUserConfig load(const std::string& content) {
        root_.writeFile("/var/kelsh/u.cfg", content);
        CliUserConfig cfg;
        EXPECT_EQ(cliLoadUserConfig("u", &cfg), 1);
        return cfg;
    }
    tavixtest::TempRoot root_;
};

TEST_F(UserSettings, FileValuesAndDefaults) {
    struct Case {
        std::string content;
        uint32_t timeout;
        std::string tz;
        const char* language;
    };
    const std::string longTz(100, 'A');
    // A timeout that is not a number becomes 0 and not the default of 600, which applies only when
    // the file has no such line. A blank before the number is accepted, and unknown keys and
    // comments are skipped. A slash is allowed in a time zone such as ":Europe/Berlin", but "../"
    // is not.
    const std::vector<Case> cases = {
        {"timeout=0\n", 0, "", "en"},
        {"timeout=soon\n", 0, "", "en"},
        {"# a comment\n\ntimeout= 900\ntz=CET-1CEST\nlanguage=de\nother=1\n", 900, "CET-1CEST", "de"},
        {"Timeout=5\ntimeout\n", 0, "", "en"},
        {"tz=" + longTz + "\n", 600, std::string(79, 'A'), "en"},
        // A time zone or language that could leave its directory is dropped.
        {"tz=../../etc/passwd\nlanguage=../x\n", 600, "", "en"},
        {"tz=:Europe/Berlin\nlanguage=pt_BR\n", 600, ":Europe/Berlin", "pt_BR"},
    };
    for (const auto& c : cases) {
        const CliUserConfig cfg = load(c.content);
        EXPECT_EQ(cfg.timeout, c.timeout) << c.content;
        EXPECT_EQ(std::string(cfg.tz), c.tz) << c.content;
        EXPECT_STREQ(cfg.language, c.language) << c.content;
    }
    CliUserConfig missing;
    // A missing file is reported with 0, but the structure is filled with the defaults all the
    // same, so a caller can go on with it.
    EXPECT_EQ(cliLoadUserConfig("nobody", &missing), 0);
    EXPECT_EQ(missing.timeout, 600u);
}

TEST_F(UserSettings, LongTimeZoneIsCutTo79) {
    // 79 letters A and 21 letters B: the front part is kept, and none of the B's may remain.
    const std::string tz = std::string(79, 'A') + "BBBBBBBBBBBBBBBBBBBBB";
    const CliUserConfig cfg = load("tz=" + tz + "\n");
    EXPECT_EQ(std::string(cfg.tz), std::string(79, 'A'));
}

TEST_F(UserSettings, SaveAndLoadAgain) {
    CliUserConfig cfg;
    // Every field gets a value before three of them are changed, so nothing undefined is saved.
    cliSetDefaultUserConfig(&cfg);
    cfg.timeout = 1200;
    cliUtil_StrCopy(cfg.tz, "UTC0", sizeof cfg.tz);
    cliUtil_StrCopy(cfg.language, "fr", sizeof cfg.language);
    ASSERT_EQ(cliSaveUserConfig("v", &cfg), 1);
    EXPECT_EQ(root_.readFile("/var/kelsh/v.cfg"), "timeout=1200\ntz=UTC0\nlanguage=fr\n");
    CliUserConfig back;
    ASSERT_EQ(cliLoadUserConfig("v", &back), 1);
    EXPECT_EQ(back.timeout, 1200u);
    EXPECT_STREQ(back.tz, "UTC0");
    EXPECT_STREQ(back.language, "fr");
    // A user name that would name another directory reads and writes nothing.
    root_.writeFile("/var/x.cfg", "timeout=5\n");
    // The name "../x" would lead to the file just written, with its timeout of 5.
    for (const char* name : {"../x", "", ".hidden", "a/b"}) {
        EXPECT_EQ(cliSaveUserConfig(name, &cfg), 0) << name;
        EXPECT_EQ(cliLoadUserConfig(name, &back), 0) << name;
        // The structure still held 1200 from the load above. Reading 600 shows that a refused name
        // resets it to the defaults and that the 5 was not read.
        EXPECT_EQ(back.timeout, 600u) << name;
    }
}

// Three steps in order of precedence: the user's time zone, then the system's when the user's file
// has none, and at last no TZ at all.
TEST_F(UserSettings, UserTimeZoneOverridesTheSystemsOne) {
    root_.writeFile("/var/hwconfig/oxtime.cfg", "tz=CST6CDT5\nsource=0\n");
    // The global user name decides which settings file is read, here w.cfg.
    cliUtil_StrCopy(g_szUserName, "w", sizeof g_szUserName);
    root_.writeFile("/var/kelsh/w.cfg", "tz=UTC0\n");
    cliUtil_SetTimeZone();
    ASSERT_NE(std::getenv("TZ"), nullptr);
    EXPECT_STREQ(std::getenv("TZ"), "UTC0");
    root_.writeFile("/var/kelsh/w.cfg", "timeout=600\n");
    cliUtil_SetTimeZone();
    EXPECT_STREQ(std::getenv("TZ"), "CST6CDT5");
    std::remove(root_.path("/var/hwconfig/oxtime.cfg").c_str());
    // With both sources gone the variable has to be removed, otherwise the value from the call
    // before would stay in force.
    cliUtil_SetTimeZone();
    EXPECT_EQ(std::getenv("TZ"), nullptr);
}

// The queue is a global shared by the tests, so it is cleared first. The mutex lies inside it and
// must be initialized after the memset, which would wipe it.
TEST(EventQueue, EachCodeOnceAndAtMostSixteen) {
    std::memset(&g_Events, 0, sizeof g_Events);
    ASSERT_EQ(pthread_mutex_init(&g_Events.lock, nullptr), 0);
    PCLIStruct cli = cliCreate(g_cmdDefArray, g_nCmdDefSize, 0, nullptr, "en", nullptr, "", stdin, stdout, stderr);
    ASSERT_NE(cli, nullptr);
    for (int i = 0; i < 3; ++i) TavixEvent_Callback(cli, TAVIX_EVENT_LAYOUT_ACTIVATED, 0);
    EXPECT_EQ(g_Events.count, 1);
    // The activation event already holds the first slot, so fifteen more codes fit. Code 15 can
    // end up in the last slot only because the activation code is itself below 15 and is skipped
    // when its turn comes.
    for (int code = 0; code < 40; ++code) TavixEvent_Callback(cli, code, 0);
    EXPECT_EQ(g_Events.count, 16);
    EXPECT_EQ(g_Events.types[15], 15u);
    TavixEvent_Callback(cli, 0x105, 0);
    EXPECT_EQ(g_Events.count, 16) << "0x105 is queued as its low byte, 5, already there";
    // A flag and not a count: it is 1 with sixteen events queued.
    EXPECT_EQ(cli->eventsPending, 1);
    cliDestroy(cli);
    pthread_mutex_destroy(&g_Events.lock);
}

// A new session starts in user mode, so the first power-off records that. The second one follows
// configure mode and replaces the recorded value.
TEST(Modes, RestoreModeFollowsTheLastModeBeforePowerOff) {
    std::memset(&g_Events, 0, sizeof g_Events);
    PCLIStruct cli = cliCreate(g_cmdDefArray, g_nCmdDefSize, 0, nullptr, "en", nullptr, "", stdin, stdout, stderr);
    ASSERT_NE(cli, nullptr);
    cliUtil_ChangeMode(cli, CLI_MODE_POWER_OFF);
    EXPECT_EQ(g_Events.restoreMode, CLI_MODE_USER);
    cliUtil_ChangeMode(cli, CLI_MODE_CONFIGURE);
    cliUtil_ChangeMode(cli, CLI_MODE_POWER_OFF);
    EXPECT_EQ(g_Events.restoreMode, CLI_MODE_CONFIGURE);
    EXPECT_STREQ(cli->prompt, "LUMORA(power off)! ");
    cliDestroy(cli);
}

}  // namespace

namespace {

// The same command is given twice: from configure mode it only steps back to privileged mode, and
// from there it ends the session.
TEST(SessionCommands, ExitLeavesConfigureModeAndEndsTheSessionElsewhere) {
    std::memset(&g_Events, 0, sizeof g_Events);
    PCLIStruct cli = cliCreate(g_cmdDefArray, g_nCmdDefSize, 0, nullptr, "en", nullptr, "", stdin, stdout, stderr);
    ASSERT_NE(cli, nullptr);
    // A session without a terminal answers the question with "y".
    cliSetNonInteractive(cli, 1);
    cliSetQuiet(cli, 1);
    char err[256] = "";
    // Marks the layout as modified, so that leaving configure mode has unsaved changes to deal
    // with.
    g_bLayoutModified = 1;
    cliUtil_ChangeMode(cli, CLI_MODE_CONFIGURE);
    EXPECT_EQ(cmd_exit(cli, nullptr, 0, nullptr, err, sizeof err), CLI_OK);
    EXPECT_EQ(cliGetMode(cli), CLI_MODE_PRIVILEGED);
    EXPECT_EQ(g_bLayoutModified, 1) << "nothing is saved or discarded";
    EXPECT_EQ(cmd_exit(cli, nullptr, 0, nullptr, err, sizeof err), CLI_END_SESSION);
    // An array and not a literal, because argv needs writable characters.
    char word[] = "x";
    char* argv[] = {word};
    EXPECT_EQ(cmd_exit(cli, nullptr, 1, argv, err, sizeof err), CLI_ERR_ARGUMENTS);
    // The flag is global and would otherwise carry over into later tests.
    g_bLayoutModified = 0;
    cliDestroy(cli);
}

}  // namespace
