// The run modes of kelsh as a table: arguments in, exit code and output out,
// against the real daemon in a temporary root.
#include "shell_fixture.h"

namespace {

using kelshtest::Hex;
using kelshtest::kAdmin;
using kelshtest::kAdminPassword;
using kelshtest::RunKelsh;

// Runs kelsh as a child process without a terminal and checks its exit code, both output streams
// and the messages that reach the log sink. Most invocations are rows of one table, run in order
// against a single daemon; the other tests need a cleared log, a closer look at the output, a
// stopped daemon or a board that is powered off. ShellTest builds a new root, sink, board and
// daemon for each test, so a test may stop or alter them without affecting the next.
struct ModeCase {
    const char* name;
    // Without the program name, which RunKelsh puts in front.
    std::vector<std::string> args;
    int code;
    const char* out;  // standard output contains it ("" : anything)
    const char* err;  // standard error contains it ("" : nothing is written there)
};

class RunModes : public kelshtest::ShellTest {};

TEST_F(RunModes, ExitCodesAndTheirTexts) {
    // The shell takes user and password as hex digits: "admin" is passed as 61646d696e.
    const std::string user = Hex(kAdmin);
    const std::vector<ModeCase> cases = {
        {"help", {"-help"}, 0, "  -cmdusage  Show a list of all CLI commands and usage information\n", ""},
        {"help, long form", {"--help"}, 0, "  -help | --help  Display this usage summary\n", ""},
        {"help with an argument", {"-help", "x"}, 64, "", "kelsh: Errors with command line arguments\n"},
        {"unknown option", {"-bogus"}, 64, "", "kelsh: Errors with command line arguments\n"},
        {"auth, right password", {"-auth", user, Hex(kAdminPassword)}, 0, "", ""},
        {"auth, wrong password", {"-auth", user, Hex("wrong")}, 67, "", "kelsh: No user\n"},
        {"auth, odd hex digits", {"-auth", user, "414"}, 67, "", "kelsh: No user\n"},
        {"auth, not hex", {"-auth", user, "zz"}, 67, "", "kelsh: No user\n"},
        {"auth, a control byte in the name", {"-auth", Hex("adm\x01in"), Hex(kAdminPassword)}, 67, "", "kelsh: No user\n"},
        {"auth, a NUL byte in the password", {"-auth", user, Hex(kAdminPassword) + "00" + Hex("x")}, 67, "",
         "kelsh: No user\n"},
        {"auth, missing password", {"-auth", user}, 64, "", "kelsh: Errors with command line arguments\n"},
        {"command tree", {"-cmdhelp"}, 0, "firmware-flash", ""},
        {"every description", {"-cmdusage"}, 0, "******************[ system power off ]******************", ""},
        {"export, no such layout", {"-exportlayout", "NoSuchLayout", root_->path("/var/x.txt")}, 7, "",
         "kelsh: Layout name is not defined\n"},
        {"export, wrong count", {"-exportlayout", "default"}, 64, "", "kelsh: Errors with command line arguments\n"},
        {"import, no such file", {"-importlayout", root_->path("/var/x.txt")}, 5, "",
         "kelsh: Import layout file is not found\n"},
        {"import, wrong count", {"-importlayout"}, 64, "", "kelsh: Errors with command line arguments\n"},
    };
    for (const auto& c : cases) {
        // The checks in the loop are expectations, not assertions, so one failing row does not
        // hide the later ones; the trace tells which row failed.
        SCOPED_TRACE(c.name);
        const kelshtest::RunResult r = RunKelsh(c.args);
        EXPECT_EQ(r.code, c.code) << r.out << r.err;
        if (*c.out != '\0') {
            EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        }
        if (*c.err != '\0') {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.err, "");
        }
    }
    // The log is checked once, after all rows have run, so the order of the messages plays no
    // part.
    EXPECT_TRUE(sink_->waitForText("User admin was authenticated"));
    EXPECT_TRUE(sink_->waitForText("User admin failed authentication"));
    // The standard error of a usage mistake is the same general text for every row; only the log
    // names the mistake, here the extra argument after -help and then the unknown option.
    EXPECT_TRUE(sink_->waitForText("kelsh: expected format: -help"));
    EXPECT_TRUE(sink_->waitForText("kelsh: unknown parameter: -bogus"));
    EXPECT_TRUE(sink_->waitForText("Layout export failed: Layout name is not defined"));
    EXPECT_TRUE(sink_->waitForText("Layout import failed: Import layout file is not found"));
}

TEST_F(RunModes, HelpAloneLogsNothing) {
    // Drops what was logged while the fixture started, so the emptiness check below concerns this
    // one run.
    sink_->clear();
    EXPECT_EQ(RunKelsh({"-help"}).code, 0);
    EXPECT_TRUE(sink_->records().empty());
}

TEST_F(RunModes, CommandTreeShowsIdsAndShortHelps) {
    const kelshtest::RunResult r = RunKelsh({"-cmdhelp"});
    ASSERT_EQ(r.code, 0);
    // Every row is listed, those of any mode and permission included.
    EXPECT_NE(r.out.find("Apply an uploaded firmware file"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Switch the switch board on"), std::string::npos);
    EXPECT_NE(r.out.find("190"), std::string::npos);
}

TEST_F(RunModes, WithoutTheDaemonEveryModeButHelpFailsWithResources) {
    // The stop is checked here, and the reset leaves a null pointer so that TearDown does not stop
    // the daemon a second time.
    EXPECT_EQ(daemon_->stop(SIGTERM), 0);
    daemon_.reset();
    // The credentials are the right ones, so the failure cannot come from a refused login.
    const kelshtest::RunResult r = RunKelsh({"-auth", Hex(kAdmin), Hex(kAdminPassword)});
    EXPECT_EQ(r.code, 71);
    EXPECT_NE(r.err.find("kelsh: Error accessing system resources\n"), std::string::npos) << r.err;
}

// The password leaves the command line before the shell does anything that
// can take time (here: 5 s of connection attempts to a daemon that is gone).
TEST_F(RunModes, AuthPasswordIsWipedFromTheCommandLine) {
    EXPECT_EQ(daemon_->stop(SIGTERM), 0);
    daemon_.reset();
    const std::string password = Hex(kAdminPassword);
    // RunKelsh returns only when the shell has ended, but the command line must be read while it
    // runs, hence a fork of its own.
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        execl(KELSH_PROGRAM, KELSH_PROGRAM, "-auth", Hex(kAdmin).c_str(), password.c_str(), nullptr);
        _exit(127);
    }
    // While the shell still runs (its command line names the user), and
    // before its connection attempts could have ended, the password is gone.
    const std::chrono::milliseconds attempts((TAVIX_CONNECT_ATTEMPTS - 1) * TAVIX_CONNECT_RETRY_MS);
    std::string cmdline;
    EXPECT_TRUE(tavixtest::WaitUntil([&] {
        cmdline = kelshtest::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
        // Just after the fork the entry still shows the test program, and after the shell's end it
        // reads as empty; neither holds the password, so the user name must be found as well.
        return cmdline.find(Hex(kAdmin)) != std::string::npos && cmdline.find(password) == std::string::npos;
    }, attempts)) << cmdline;
    int status = 0;
    waitpid(pid, &status, 0);
    // The same code as any run without the daemon; 127 would mean that the program was not
    // started.
    EXPECT_EQ(WEXITSTATUS(status), 71);
}

TEST_F(RunModes, ImportWhilePoweredOffExitsNineWithoutAlert) {
    ASSERT_TRUE(board_->ok("runstate 3")) << board_->control("runstate 3");
    TavixHandle handle{};
    ASSERT_EQ(InitTavix(&handle), 1);
    // The board's new state reaches the daemon with a delay, and the shell must already find it
    // there when it starts.
    ASSERT_TRUE(tavixtest::WaitUntil([&] {
        TapCapabilities caps{};
        return UpdateCapabilities(&handle, 1) && GetTapCapabilities(&handle, &caps) &&
               caps.runState == TAP_RUN_STATE_POWERED_OFF;
    }));
    ShutdownTavix(&handle);
    // This file is never created. The table expects code 5 for a missing file, so the 9 here also
    // shows that the power state is checked before the file.
    const kelshtest::RunResult r = RunKelsh({"-importlayout", root_->path("/var/none.txt")});
    EXPECT_EQ(r.code, 9);
    EXPECT_NE(r.err.find("kelsh: Lumora 1024 power is off\n"), std::string::npos) << r.err;
    EXPECT_TRUE(sink_->waitForText("Layout import is not allowed when Lumora 1024 is powered off"));
    EXPECT_FALSE(root_->exists("/var/hwconfig/alerts"));
}

}  // namespace
