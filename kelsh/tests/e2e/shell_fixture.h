// shell_fixture.h - the appliance in a temporary root for the shell's tests:
// the real sprockd and switch board, the help files, a first administrator,
// an accepted (or not yet accepted) agreement; and a runner for kelsh
// without a terminal that collects its exit code and output.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"
#include "log_sink.h"
#include "pty_driver.h"
#include "saved_objects.h"
#include "sprockd_process.h"
#include "switchboard_process.h"
#include "tavix.h"
#include "test_keys.h"

namespace kelshtest {

inline constexpr char kAdmin[] = "admin";
inline constexpr char kAdminPassword[] = "Adm1n-Secret";

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::string Hex(const std::string& text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

struct RunResult {
    int code = -1;
    std::string out;
    std::string err;
};

// Runs kelsh with the arguments, standard input from /dev/null, extra
// environment entries set; waits for its end.
inline RunResult RunKelsh(const std::vector<std::string>& args,
                          const std::vector<std::pair<std::string, std::string>>& env = {}) {
    char outName[] = "/tmp/tvkoXXXXXX";
    char errName[] = "/tmp/tvkeXXXXXX";
    const int outFd = mkstemp(outName);
    const int errFd = mkstemp(errName);
    RunResult result;
    const pid_t pid = fork();
    if (pid == 0) {
        const int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(outFd, 1);
        dup2(errFd, 2);
        for (const auto& [key, value] : env) setenv(key.c_str(), value.c_str(), 1);
        std::vector<char*> argv{const_cast<char*>(KELSH_PROGRAM)};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(KELSH_PROGRAM, argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = ReadFile(outName);
    result.err = ReadFile(errName);
    close(outFd);
    close(errFd);
    unlink(outName);
    unlink(errName);
    return result;
}

class ShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = tavixtest::MakeIpcFreeRoot();
        tavixtest::MakeStoreDirs(*root_);
        tavixtest::InstallTestPublicKey(*root_);
        root_->makeDir("/var/kelsh");
        root_->makeDir("/var/auth");
        root_->writeFile("/usr/share/kelsh/cmd_help.en", ReadFile(KELSH_HELP_DIR "/cmd_help.en"));
        root_->writeFile("/usr/share/kelsh/cmd_desc.en", ReadFile(KELSH_HELP_DIR "/cmd_desc.en"));
        root_->writeFile("/etc/defaults/EULA.txt", "TEST AGREEMENT\nThe appliance is used as its maker says.\n");
        root_->writeFile("/etc/defaults/EULAVersion.txt", "3\n");
        acceptAgreement();
        setenv("MUREN_FIRST_ADMIN_USER", kAdmin, 1);
        setenv("MUREN_FIRST_ADMIN_PASSWORD", kAdminPassword, 1);
        unsetenv("USER");
        unsetenv("SSH_CONNECTION");
        sink_ = std::make_unique<tavixtest::LogSink>();
        board_ = std::make_unique<tavixtest::SwitchboardProcess>(SWITCHBOARD_PROGRAM, boardArgs_);
        daemon_ = std::make_unique<tavixtest::SprockdProcess>(SPROCKD_PROGRAM, *root_);
        ASSERT_TRUE(daemon_->waitListening()) << daemon_->standardError();
        ASSERT_TRUE(board_->waitForCommand("0x81 layout")) << "the active layout reaches the board";
        // The shell reads the board's run state at start: wait for its report.
        TavixHandle handle{};
        ASSERT_EQ(InitTavix(&handle), 1);
        const bool reported = tavixtest::WaitUntil([&] {
            TapCapabilities caps{};
            return UpdateCapabilities(&handle, 1) && GetTapCapabilities(&handle, &caps) &&
                   caps.runState == TAP_RUN_STATE_POWERED_ON;
        });
        ShutdownTavix(&handle);
        ASSERT_TRUE(reported) << "the board reports that it runs";
    }

    void TearDown() override {
        if (daemon_) {
            EXPECT_EQ(daemon_->stop(SIGTERM), 0) << daemon_->standardError();
        }
        tavixtest::RemoveDaemonIpc();
    }

    void acceptAgreement() { root_->writeFile("/var/hwconfig/.eula_accept", "3"); }
    void withdrawAgreement() { std::remove(root_->path("/var/hwconfig/.eula_accept").c_str()); }

    // kelsh on a terminal; user names the session user (empty: login prompt).
    std::unique_ptr<tavixtest::PtySession> startShell(const std::string& user = "") {
        std::vector<std::pair<std::string, std::string>> env;
        if (!user.empty()) env.emplace_back("USER", user);
        return std::make_unique<tavixtest::PtySession>(std::vector<std::string>{KELSH_PROGRAM}, 80, 24, env);
    }

    // The switch board's options; a test that needs steady counts reports
    // sets them in its constructor.
    std::vector<std::string> boardArgs_{"--second-ms", "100"};
    std::unique_ptr<tavixtest::TempRoot> root_;
    std::unique_ptr<tavixtest::LogSink> sink_;
    std::unique_ptr<tavixtest::SwitchboardProcess> board_;
    std::unique_ptr<tavixtest::SprockdProcess> daemon_;
};

}  // namespace kelshtest
