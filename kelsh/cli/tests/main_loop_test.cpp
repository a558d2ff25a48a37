// The main loop in process, over a pipe and with the engine's clock and tick
// seams: clock steps restart the idle period, the end of the input ends the
// session and saves its history, a question that waits past the idle time-out
// ends the session after its command. The terminal itself is tested through
// the pty (pty_session_test.cpp).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "cli.h"
#include "child_process.h"
#include "cli_internal.h"
#include "session_fixture.h"
#include "temp_root.h"
#include "test_table.h"

namespace {

using clitest::Session;

constexpr time_t kStart = 100000;
std::atomic<int> g_calls{0};  // read by the thread that types late
int g_jumpAt = 0;
long g_jump = 0;
time_t g_firedAt = 0;

time_t ClockValue() {
    const int calls = g_calls.load();
    return kStart + calls + (g_jumpAt != 0 && calls >= g_jumpAt ? g_jump : 0);
}
// Every reading of the clock is one second later.
time_t FakeNow() {
    ++g_calls;
    return ClockValue();
}
int RecordIdle(PCLIStruct) {
    g_firedAt = ClockValue();
    return 1;
}

class Pipe {
public:
    Pipe() {
        int fds[2];
        if (::pipe(fds) == 0) {
            in_ = ::fdopen(fds[0], "r");
            write_ = fds[1];
        }
    }
    ~Pipe() {
        if (in_ != nullptr) std::fclose(in_);
        closeWrite();
    }
    FILE* in() const { return in_; }
    void send(const std::string& bytes) { (void)!::write(write_, bytes.data(), bytes.size()); }
    void closeWrite() {
        if (write_ >= 0) ::close(write_);
        write_ = -1;
    }

private:
    FILE* in_ = nullptr;
    int write_ = -1;
};

class CliMainLoop : public ::testing::Test {
protected:
    void SetUp() override {
        cli::SetTickMsForTesting(5);
        cli::SetClockForTesting(FakeNow);
        g_calls = 0;
        g_jumpAt = 0;
        g_jump = 0;
        g_firedAt = 0;
    }
    void TearDown() override {
        cli::SetClockForTesting(nullptr);
        cli::SetTickMsForTesting(1000);
        cli::ResetTerminateForTesting();
    }
};

TEST_F(CliMainLoop, ClockStepsRestartTheIdlePeriod) {
    struct Case {
        long jump;
        long minimumAfterJump;  // seconds from the jump to the time-out
        long maximumAfterJump;
    } cases[] = {
        {-1000, 5, 7},  // set back: a new period starts at the jump
        {100, 5, 7},    // more than a minute ahead: the same
        {30, 0, 1},     // within a minute: the old period has long run out
    };
    for (const Case& c : cases) {
        g_calls = 0;
        g_jumpAt = 4;
        g_jump = c.jump;
        g_firedAt = 0;
        Pipe pipe;
        Session s(nullptr, nullptr, "tester", pipe.in());
        cliSetIdleTimeout(s.get(), 5);
        cliSetIdleTimeoutCallback(s.get(), RecordIdle);
        ASSERT_EQ(cliRun(s.get()), 0);
        const time_t jumpedTo = kStart + g_jumpAt + c.jump;
        EXPECT_GE(g_firedAt - jumpedTo, c.minimumAfterJump) << c.jump;
        EXPECT_LE(g_firedAt - jumpedTo, c.maximumAfterJump) << c.jump;
        EXPECT_NE(s.out().find("Session terminating due to inactivity for 5 seconds"), std::string::npos);
    }
}

TEST_F(CliMainLoop, NoIdleTimeoutNeverEndsTheSession) {
    Pipe pipe;
    Session s(nullptr, nullptr, "tester", pipe.in());
    cliSetIdleTimeout(s.get(), 0);
    cliSetIdleTimeoutCallback(s.get(), RecordIdle);
    // Input arrives only after many idle ticks (and clock seconds).
    std::thread late([&] {
        EXPECT_TRUE(tavixtest::WaitUntil([] { return g_calls.load() > 20; }, std::chrono::seconds(30)));
        pipe.send("show ports\n");
        pipe.closeWrite();
    });
    EXPECT_EQ(cliRun(s.get()), 0);
    late.join();
    EXPECT_EQ(g_firedAt, 0);
    EXPECT_GT(g_calls, 10);
    EXPECT_NE(s.out().find("ports\n"), std::string::npos);
}

TEST_F(CliMainLoop, EndOfInputEndsTheSessionAndSavesItsHistory) {
    tavixtest::TempRoot root;
    root.makeDir("/var/kelsh");
    Pipe pipe;
    Session s(nullptr, root.path("/var/kelsh").c_str(), "frank", pipe.in());
    pipe.send("show ports eth0\nset a b\nshow ver");
    pipe.closeWrite();
    EXPECT_EQ(cliRun(s.get()), 0);
    std::string out = s.out();
    EXPECT_NE(out.find("ports [eth0]\n"), std::string::npos);
    EXPECT_NE(out.find("set a=b\n"), std::string::npos);
    EXPECT_EQ(out.find("version\n"), std::string::npos);  // typed, never run
    EXPECT_EQ(root.readFile("/var/kelsh/frank.history"), "show ports eth0\nset a b\n");
}

TEST_F(CliMainLoop, AQuestionThatWaitsPastTheIdleTimeoutEndsTheSessionAfterItsCommand) {
    Pipe pipe;
    Session s(nullptr, nullptr, "tester", pipe.in());
    cliSetIdleTimeout(s.get(), 5);
    pipe.send("ask\n");
    EXPECT_EQ(cliRun(s.get()), 0);
    std::string out = s.out();
    size_t answer = out.find("answer=-1\n");
    ASSERT_NE(answer, std::string::npos) << out;
    EXPECT_NE(out.find("\nSession terminating due to inactivity for 5 seconds\n", answer), std::string::npos);
}

TEST_F(CliMainLoop, ANonInteractiveSessionAnswersTheFirstChoiceWithoutAsking) {
    Pipe pipe;
    Session s(nullptr, nullptr, "tester", pipe.in());
    cliSetNonInteractive(s.get(), 1);
    pipe.send("ask\n");
    pipe.closeWrite();
    EXPECT_EQ(cliRun(s.get()), 0);
    std::string out = s.out();
    EXPECT_NE(out.find("answer=0\n"), std::string::npos);
    EXPECT_EQ(out.find("Proceed"), std::string::npos);
}

}  // namespace
