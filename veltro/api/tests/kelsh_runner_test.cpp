// kelsh_runner_test.cpp - how the service starts the command shell: the
// arguments as words, the environment of its own, no inherited descriptors,
// exit statuses, the time-out, and the private script file.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kelsh_runner.h"
#include "temp_root.h"

using tavixtest::TempRoot;

namespace {

// Runs one command through RunKelsh and returns its outcome. The words leave out the program name:
// the probe finds the first of them at argv[1]. args is taken by value so that the closing null
// can be added here.
KelshOutcome Start(std::vector<const char*> args, uint32_t timeoutMs = 10000, const char* user = "admin",
                 const char* program = KELSH_PROBE_PROGRAM) {
    args.push_back(nullptr);
    // Taken after the push_back, which may move the array. The command holds pointers into args,
    // so it must not outlive this call.
    KelshCommand command{program, args.data(), user, "192.0.2.7", timeoutMs};
    return RunKelsh(&command);
}

// Picks the lines that start with prefix and strips it, in their order: "fd=0\nfd=1\n" with "fd="
// gives "0" and "1". A line that is only the prefix gives an empty string, which is how an empty
// argument shows up.
std::vector<std::string> Lines(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
    return out;
}

TEST(KelshRunner, ArgumentsAreWordsAndTheEnvironmentIsItsOwn) {
    TempRoot root;
    // Set in the parent only: a child that inherited the whole environment would report it and
    // break the exact comparison below.
    setenv("VELTRO_TEST_SECRET", "must-not-reach-the-shell", 1);
    // An ignored signal stays ignored across exec, so the "default" expected below shows that the
    // child had it reset.
    signal(SIGPIPE, SIG_IGN);  // as the service runs
    const int inherited = open("/dev/null", O_RDONLY);  // not close-on-exec
    // A number below 3 would pass for a standard stream and the descriptor check would prove
    // nothing.
    ASSERT_GE(inherited, 3);
    const std::string report = root.path("/report");
    // Quotes, an expansion and a command substitution: any step that went through a shell would
    // change the name.
    const char* user = "o'brien \"x\" $HOME;`id`";
    KelshOutcome outcome = Start({"report", report.c_str(), "two words", "$(id)", "a;b|c", "", "\"q\""}, 10000, user);
    // Closed only after the run, since it has to be open while the child starts.
    close(inherited);
    unsetenv("VELTRO_TEST_SECRET");
    ASSERT_TRUE(KelshSucceeded(outcome)) << outcome.result << " " << outcome.exitCode;

    const std::string text = root.readFile("/report");
    EXPECT_EQ(Lines(text, "arg="),
              (std::vector<std::string>{"report", report, "two words", "$(id)", "a;b|c", "", "\"q\""}));
    const std::vector<std::string> env = Lines(text, "env=");
    // Compared as a set because the order of the variables does not matter, but an extra or
    // missing one fails.
    EXPECT_EQ(std::set<std::string>(env.begin(), env.end()),
              (std::set<std::string>{std::string("USER=") + user, "SSH_CONNECTION=192.0.2.7 0",
                                     "PATH=" KELSH_SEARCH_PATH, "TAVIX_ROOT=" + root.dir()}));
    EXPECT_EQ(Lines(text, "fd="), (std::vector<std::string>{"0", "1", "2"}));
    EXPECT_EQ(Lines(text, "sigpipe="), std::vector<std::string>{"default"});
    // Leading its own group is what lets a time-out reach the shell's children too.
    EXPECT_EQ(Lines(text, "own-group="), std::vector<std::string>{"1"});
    // The probe's read returns 0, so standard input is at its end and a shell that reads it does
    // not wait.
    EXPECT_EQ(Lines(text, "stdin-empty="), std::vector<std::string>{"1"});
}

TEST(KelshRunner, WithoutARootTheShellGetsNone) {
    TempRoot root;
    const std::string report = root.path("/report");
    // Copied before unsetenv, which may invalidate the pointer from getenv. The variable must be
    // set at this point, as a string cannot be built from null.
    const std::string saved = getenv("TAVIX_ROOT");
    unsetenv("TAVIX_ROOT");
    KelshOutcome outcome = Start({"report", report.c_str()});
    // Put back before the assertion, which would leave the test early on failure.
    setenv("TAVIX_ROOT", saved.c_str(), 1);
    ASSERT_TRUE(KelshSucceeded(outcome));
    for (const std::string& variable : Lines(root.readFile("/report"), "env="))
        EXPECT_NE(variable.rfind("TAVIX_ROOT=", 0), 0u) << variable;
}

TEST(KelshRunner, OutcomesMapToSuccessOnlyForExitZero) {
    struct Case {
        std::vector<const char*> args;
        const char* program;
        int32_t result;
        int32_t exitCode;
        int32_t termSignal;
        const char* text;
    } cases[] = {
        {{"exit", "0"}, KELSH_PROBE_PROGRAM, KELSH_EXITED, 0, 0, "exit code 0"},
        {{"exit", "6"}, KELSH_PROBE_PROGRAM, KELSH_EXITED, 6, 0, "exit code 6"},
        {{"exit", "73"}, KELSH_PROBE_PROGRAM, KELSH_EXITED, 73, 0, "exit code 73"},
        {{"signal", "9"}, KELSH_PROBE_PROGRAM, KELSH_SIGNALLED, 0, 9, "signal 9"},
        {{"signal", "11"}, KELSH_PROBE_PROGRAM, KELSH_SIGNALLED, 0, 11, "signal 11"},
        {{"exit", "0"}, "/nonexistent/kelsh", KELSH_NOT_STARTED, 0, 0, "start failure"},
        {{"exit", "0"}, "no-such-shell-program", KELSH_NOT_STARTED, 0, 0, "start failure"},
        {{"exit", "0"}, "", KELSH_NOT_STARTED, 0, 0, "start failure"},
    };
    // A signalled or unstarted shell also has exitCode 0, so success needs both fields: signal 9
    // gives result KELSH_SIGNALLED with exitCode 0 and must not count as success.
    for (const Case& c : cases) {
        KelshOutcome outcome = Start(c.args, 10000, "admin", c.program);
        EXPECT_EQ(outcome.result, c.result) << c.program << " " << c.args[0] << " " << c.args[1];
        EXPECT_EQ(outcome.exitCode, c.exitCode) << c.args[1];
        EXPECT_EQ(outcome.termSignal, c.termSignal) << c.args[1];
        EXPECT_EQ(KelshSucceeded(outcome), c.result == KELSH_EXITED && c.exitCode == 0);
        char text[64];
        DescribeKelshOutcome(outcome, text, sizeof text);
        EXPECT_STREQ(text, c.text);
    }
}

// A shell that does not end in time is killed with what it started, and the
// caller is back at once.
TEST(KelshRunner, AShellPastItsTimeIsKilledWithItsGroup) {
    TempRoot root;
    // The shell and its child would sleep for 3 s: the caller is back well
    // before that, and nothing wakes after it.
    constexpr std::chrono::milliseconds kSleep(3000);
    const auto began = std::chrono::steady_clock::now();
    KelshOutcome outcome = Start({"sleep", "3000"}, 100);
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(outcome.result, KELSH_TIMED_OUT);
    EXPECT_FALSE(KelshSucceeded(outcome));
    // The limit is 100 ms and the bound 1500 ms, which leaves room for a slow machine yet is well
    // short of the full sleep.
    EXPECT_LT(took, kSleep / 2);
    // Signal 0 only asks whether the process exists. One that was killed but not waited for would
    // still be found.
    EXPECT_EQ(kill(outcome.pid, 0), -1) << "the shell was reaped";
    // Counted from the start of the run, so the scan comes at 3.5 s, after any survivor would have
    // written its file.
    std::this_thread::sleep_until(began + kSleep + std::chrono::milliseconds(500));
    // Neither the shell nor its child lived to wake up.
    DIR* dir = opendir(root.dir().c_str());
    ASSERT_NE(dir, nullptr);
    while (struct dirent* entry = readdir(dir)) EXPECT_NE(std::string(entry->d_name).rfind("woke.", 0), 0u);
    closedir(dir);
    // One that ends in time is not killed.
    outcome = Start({"sleep", "50"}, 5000);
    // This run does leave "woke." files in the root, so it has to come after the scan.
    EXPECT_TRUE(KelshSucceeded(outcome));
}

TEST(KelshRunner, TheProgramComesFromTheServiceEnvironment) {
    unsetenv(KELSH_PROGRAM_VARIABLE);
    EXPECT_STREQ(KelshProgram(), "kelsh");
    setenv(KELSH_PROGRAM_VARIABLE, "/opt/test/kelsh", 1);
    EXPECT_STREQ(KelshProgram(), "/opt/test/kelsh");
    // An empty value counts as unset and falls back to the plain name.
    setenv(KELSH_PROGRAM_VARIABLE, "", 1);
    EXPECT_STREQ(KelshProgram(), "kelsh");
    unsetenv(KELSH_PROGRAM_VARIABLE);
}

// Returns the permission bits without the file type, so 0100600 becomes 0600. It returns 0 when
// the path cannot be looked up, which the checks after removal read as gone. lstat does not follow
// a link, so a link would show its own mode.
mode_t ModeOf(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(ScriptFile, IsPrivateAndLeavesNothingBehind) {
    TempRoot root;
    root.makeDir("/tmp");
    ScriptFile file;
    ASSERT_TRUE(CreateScriptFile(&file, "export-layout"));
    // Copies, so that the paths can still be checked once the struct has been cleared or reused.
    const std::string dir = file.dir, path = file.path;
    EXPECT_EQ(dir.rfind(root.path("/tmp/veltro-"), 0), 0u) << dir;
    EXPECT_EQ(path, dir + "/export-layout.cli");
    EXPECT_EQ(ModeOf(dir), 0700u);
    EXPECT_EQ(ModeOf(path), 0600u);
    ASSERT_GE(file.fd, 0);
    EXPECT_EQ(write(file.fd, "x\n", 2), 2);
    EXPECT_EQ(CloseScriptFile(&file), 1);
    EXPECT_EQ(file.fd, -1);

    ScriptFile second;
    ASSERT_TRUE(CreateScriptFile(&second, "export-layout"));
    const std::string secondDir = second.dir;
    // The first directory still exists here, so the same prefix twice must not collide.
    EXPECT_NE(secondDir, dir) << "each request has a directory of its own";

    RemoveScriptFile(&file);
    // A second removal of the same struct must do no harm.
    RemoveScriptFile(&file);
    RemoveScriptFile(&second);
    EXPECT_EQ(ModeOf(path), 0u);
    EXPECT_EQ(ModeOf(dir), 0u);
    EXPECT_EQ(ModeOf(secondDir), 0u);

    // No "/tmp": nothing is made; a prefix cannot name another directory.
    ASSERT_EQ(rmdir(root.path("/tmp").c_str()), 0);
    EXPECT_FALSE(CreateScriptFile(&file, "import-layout"));
    EXPECT_EQ(file.fd, -1);
    root.makeDir("/tmp");
    // "/tmp" is back, so the refusal comes from the prefix and not from a missing directory.
    EXPECT_FALSE(CreateScriptFile(&file, "../import-layout"));
    DIR* tmp = opendir(root.path("/tmp").c_str());
    ASSERT_NE(tmp, nullptr);
    int entries = 0;
    while (struct dirent* entry = readdir(tmp)) entries += entry->d_name[0] != '.';
    closedir(tmp);
    // The refused call must not leave a half-made directory behind.
    EXPECT_EQ(entries, 0);
}

}  // namespace
