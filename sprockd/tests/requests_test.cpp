// The dispatcher's rows for the clients' requests, spoken to byte by byte:
// what each answers while the daemon has no link to the switch board or no
// machinery behind the request yet, the checks of the pending layout,
// setting the clock, and the log daemon's reload signal.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "child_process.h"
#include "requests.h"
#include "saved_objects.h"
#include "server_fixture.h"
#include "spi_test_util.h"
#include "text_format.h"
#include "texts.h"

namespace {

using tavixtest::Bytes;
using tavixtest::ReadMessage;
using tavixtest::SendBytes;
using tavixtest::TextFormat;
using tavixtest::WireHeader;
using tavixtest::WireResponse;

using RequestsTest = sprockdtest::ServerTest;

Bytes Request(uint8_t type, uint16_t id, uint16_t length) {
    Bytes m = WireHeader(type, id, length);
    m.resize(length, 0);
    return m;
}

TEST_F(RequestsTest, RowsWithoutTheirMachineryAnswerFailure) {
    int fd = handshaken();
    struct Case {
        uint8_t type;
        uint16_t length;
        uint8_t replyType;
        uint32_t result;
    } cases[] = {
        {TAVIX_MSG_SET_TIME, 8, TAVIX_MSG_RESULT, TAVIX_RESULT_FAILED},
        {TAVIX_MSG_SET_TAP_OPTIONS, 12, TAVIX_MSG_RESULT, TAVIX_RESULT_NO_RESOURCE},
        {TAVIX_MSG_SET_TAP_OPTIONS, 9, TAVIX_MSG_RESULT, TAVIX_RESULT_FAILED},
        {TAVIX_MSG_RESET_NETWORK, 8, TAVIX_MSG_RESULT, TAVIX_RESULT_FAILED},
        {TAVIX_MSG_RESTART_NETWORK, 8, TAVIX_MSG_RESULT, TAVIX_RESULT_FAILED},
    };
    // Without a pending image there is nothing to activate. (Its log line is
    // looked for first: a burst of log records behind it could overflow the
    // sink's queue.)
    ASSERT_TRUE(SendBytes(fd, Request(TAVIX_MSG_ACTIVATE_LAYOUT, 100, 8)));
    EXPECT_EQ(ReadMessage(fd), WireResponse(TAVIX_MSG_ACTIVATE_LAYOUT_REPLY, 100, TAVIX_RESULT_NO_RESOURCE));
    EXPECT_TRUE(sink_->waitForText(SPROCKD_MSG_PENDING_UNREADABLE));
    uint16_t id = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " of " + std::to_string(c.length) + " bytes");
        ASSERT_TRUE(SendBytes(fd, Request(c.type, ++id, c.length)));
        EXPECT_EQ(ReadMessage(fd), WireResponse(c.replyType, id, c.result));
    }
}

// Notifications are never answered: a handshake sent behind them is the next
// thing the client reads. A reboot reaches every client as 131.
TEST_F(RequestsTest, NotificationsAreNotAnswered) {
    int fd = handshaken(1), other = handshaken(2);
    for (uint8_t type : {TAVIX_MSG_RELOAD_LOG_CONFIG, TAVIX_MSG_RELOAD_TIME_CONFIG})
        ASSERT_TRUE(SendBytes(fd, WireHeader(type, 0, 8)));
    ASSERT_TRUE(SendBytes(fd, WireHeader(TAVIX_MSG_REBOOT, 0, 8)));
    EXPECT_EQ(ReadMessage(fd), tavixtest::WireNotification(TAVIX_MSG_REBOOT));
    EXPECT_EQ(ReadMessage(other), tavixtest::WireNotification(TAVIX_MSG_REBOOT));
    ASSERT_TRUE(SendBytes(fd, WireHeader(TAVIX_MSG_HANDSHAKE, 7, 8)));
    EXPECT_EQ(ReadMessage(fd), tavixtest::WireHandshakeReply(7));
    EXPECT_TRUE(sink_->waitForText(SPROCKD_MSG_RELOAD_LOG));
    EXPECT_TRUE(sink_->waitForText(SPROCKD_MSG_RELOAD_TIME));
    EXPECT_TRUE(sink_->waitForText(SPROCKD_MSG_REBOOTING));
}

// A pending image is file input: one whose sections do not add up is refused
// before it could reach the switch board.
TEST_F(RequestsTest, ADamagedPendingLayoutIsRefused) {
    tavixtest::MakeStoreDirs(*root_);
    std::vector<uint8_t> bytes = tavixtest::MakeMinimalImage(3, "three");
    auto* image = reinterpret_cast<CompiledTapLayout*>(bytes.data());
    image->programCount = 1;  // a program record the image does not hold
    ASSERT_EQ(WriteCompiledTapLayout(root_->path(TAP_PENDING_LAYOUT_PATH).c_str(), image), 1);
    int fd = handshaken();
    ASSERT_TRUE(SendBytes(fd, Request(TAVIX_MSG_ACTIVATE_LAYOUT, 9, 8)));
    EXPECT_EQ(ReadMessage(fd), WireResponse(TAVIX_MSG_ACTIVATE_LAYOUT_REPLY, 9, TAVIX_RESULT_NO_RESOURCE));
    EXPECT_TRUE(sink_->waitForText(SPROCKD_MSG_PENDING_UNREADABLE));
    EXPECT_TRUE(sink_->waitForText("Pending layout refused: "));
}

// ---- Setting the clock (request 6) -----------------------------------------

class SetTimeTest : public sprockdtest::ServerTest {
protected:
    SpiLink* link() override { return &h_.link; }
    static Bytes SetTime(uint16_t id, uint32_t seconds) {
        Bytes m = Request(TAVIX_MSG_SET_TIME, id, 12);
        for (int i = 0; i < 4; ++i) m[8 + i] = static_cast<uint8_t>(seconds >> (8 * i));  // little-endian
        return m;
    }
    spitest::LinkHarness h_;
};

// The time goes to the link as the MCU's next-pulse time: the requested
// second plus one, in nanoseconds since 2000; times up to 2000 are refused.
TEST_F(SetTimeTest, ATimeAfter2000BecomesThePendingAbsoluteTime) {
    int fd = handshaken();
    ASSERT_TRUE(SendBytes(fd, SetTime(3, 946684800u)));
    EXPECT_EQ(ReadMessage(fd), WireResponse(TAVIX_MSG_RESULT, 3, TAVIX_RESULT_FAILED));
    EXPECT_TRUE(sink_->waitForText(SPROCKD_MSG_TIME_BEFORE_2000));
    EXPECT_EQ(h_.link.timeFlags, 0);

    ASSERT_TRUE(SendBytes(fd, SetTime(4, 946684801u)));
    EXPECT_EQ(ReadMessage(fd), WireResponse(TAVIX_MSG_RESULT, 4, TAVIX_RESULT_OK));
    pthread_mutex_lock(&h_.link.queueMutex);
    EXPECT_EQ(h_.link.timeValue, 2000000000u);
    EXPECT_EQ(h_.link.timeFlags, SPI_TIME_SEND_ABSOLUTE);
    pthread_mutex_unlock(&h_.link.queueMutex);
}

// ---- The log daemon's reload signal -------------------------------------

class LogReloadTest : public ::testing::Test {
protected:
    void SetUp() override { InitializeLog("sprockd", nullptr); }

    // A child process running under name that records a SIGHUP in a pipe.
    pid_t StartNamed(const char* name) {
        if (pipe(pipe_) != 0) return -1;
        pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_NAME, name);
            static int out;
            out = pipe_[1];
            signal(SIGHUP, [](int) {
                ssize_t ignored = write(out, "H", 1);
                (void)ignored;
            });
            ssize_t ignored = write(out, "R", 1);  // ready: the name and handler are set
            (void)ignored;
            for (;;) pause();
        }
        char ready = 0;
        if (read(pipe_[0], &ready, 1) != 1) return -1;
        child_ = pid;
        return pid;
    }
    bool GotHangUp() {
        char c = 0;
        pollfd p{pipe_[0], POLLIN, 0};
        return poll(&p, 1, 2000) == 1 && read(pipe_[0], &c, 1) == 1 && c == 'H';
    }
    void TearDown() override {
        if (child_ > 0) {
            kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
        }
    }
    void WritePidFile(const std::string& content) { root.writeFile("/var/run/oxlogd.pid", content); }

    tavixtest::TempRoot root;
    tavixtest::LogSink sink;
    int pipe_[2] = {-1, -1};
    pid_t child_ = -1;
};

TEST_F(LogReloadTest, SignalsTheLogDaemon) {
    pid_t pid = StartNamed(kLogDaemonProgram);
    ASSERT_GT(pid, 0);
    WritePidFile(std::to_string(pid) + "\n");
    SignalLogDaemonReload();
    EXPECT_TRUE(GotHangUp());
}

TEST_F(LogReloadTest, LeavesAnyOtherProcessAlone) {
    pid_t pid = StartNamed("bystander");
    ASSERT_GT(pid, 0);
    WritePidFile(std::to_string(pid));
    SignalLogDaemonReload();
    EXPECT_TRUE(sink.waitForText(TextFormat(SPROCKD_MSG_RELOAD_LOG_NOT_LOGD, static_cast<long>(pid), "/var/run/oxlogd.pid")));
    // Had it been signalled, its byte would be in the pipe ahead of this one.
    kill(pid, SIGUSR2);  // default action ends it; nothing was written meanwhile
    char c = 0;
    pollfd p{pipe_[0], POLLIN, 0};
    EXPECT_FALSE(poll(&p, 1, 0) == 1 && read(pipe_[0], &c, 1) == 1 && c == 'H');

    sink.clear();
    for (const char* content : {"0", "", "abc", "99999999999", "4194304999"}) {
        WritePidFile(content);
        SignalLogDaemonReload();
    }
    EXPECT_TRUE(sink.records().empty()) << "no valid process id: nothing sent, nothing logged";
}

}  // namespace
