// The real sprockd program in a temporary root: start-up and shutdown order,
// the second start after a crash, a second daemon on the same root, and the
// peer check on accept.
#include <gtest/gtest.h>

#include <poll.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "child_process.h"
#include "ipc_objects.h"
#include "log_sink.h"
#include "scripted_daemon.h"
#include "sprockd_process.h"
#include "switchboard_process.h"
#include "text_format.h"
#include "texts.h"

namespace {

using tavixtest::TextFormat;
using tavixtest::Bytes;
using tavixtest::ReadMessage;
using tavixtest::SendBytes;
using tavixtest::SprockdProcess;

class SprockdTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = tavixtest::MakeIpcFreeRoot();
        board_ = std::make_unique<tavixtest::SwitchboardProcess>(SWITCHBOARD_PROGRAM);
        sink_ = std::make_unique<tavixtest::LogSink>();
    }
    void TearDown() override { tavixtest::RemoveDaemonIpc(); }

    // A raw connection that was answered the handshake.
    static bool Handshakes(uint16_t requestId = 1) {
        int fd = tavixtest::ConnectToDaemon();
        if (fd < 0) return false;
        bool ok = SendBytes(fd, tavixtest::WireHeader(TAVIX_MSG_HANDSHAKE, requestId, 8)) &&
                  ReadMessage(fd) == tavixtest::WireHandshakeReply(requestId);
        close(fd);
        return ok;
    }

    // Index of the first record at or after from whose text is text; -1 if none.
    int indexOf(const std::string& text, int from = 0) {
        auto records = sink_->records();
        for (int i = from; i < static_cast<int>(records.size()); ++i)
            if (records[i].text() == text) return i;
        return -1;
    }

    std::unique_ptr<tavixtest::TempRoot> root_;
    std::unique_ptr<tavixtest::SwitchboardProcess> board_;  // the daemon's SPI peer
    std::unique_ptr<tavixtest::LogSink> sink_;
};

TEST_F(SprockdTest, ServesUntilSigtermThenShutsDownInOrder) {
    SprockdProcess daemon(SPROCKD_PROGRAM, *root_);
    ASSERT_TRUE(daemon.waitListening()) << daemon.standardError();
    EXPECT_TRUE(Handshakes());
    EXPECT_TRUE(tavixtest::FindDaemonIpc().all());
    struct stat st {};
    ASSERT_EQ(stat(root_->path(TAVIX_SOCKET_PATH).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);

    EXPECT_EQ(daemon.stop(SIGTERM), 0);
    EXPECT_TRUE(tavixtest::FindDaemonIpc().none());
    EXPECT_TRUE(root_->exists(TAVIX_SOCKET_PATH));

    const std::string lines[] = {
        TextFormat(SPROCKD_MSG_LISTENING, root_->path(TAVIX_SOCKET_PATH).c_str()),
        SPROCKD_MSG_SELECT_CANCELED,
        SPROCKD_MSG_STOP_PING,
        SPROCKD_MSG_STOP_SERVER,
    };
    ASSERT_TRUE(sink_->waitForText(SPROCKD_MSG_STOP_SERVER));
    int at = 0;
    for (const std::string& line : lines) {
        int found = indexOf(line, at);
        EXPECT_GE(found, at) << line;
        at = found < 0 ? at : found + 1;
    }

    // The next start replaces the socket file that was left.
    SprockdProcess next(SPROCKD_PROGRAM, *root_);
    ASSERT_TRUE(next.waitListening()) << next.standardError();
    EXPECT_TRUE(Handshakes());
    EXPECT_EQ(next.stop(SIGINT), 0);
}

TEST_F(SprockdTest, SecondAttemptAfterACrashRemovesTheStaleObjects) {
    {
        SprockdProcess crashed(SPROCKD_PROGRAM, *root_);
        ASSERT_TRUE(crashed.waitListening()) << crashed.standardError();
        EXPECT_EQ(crashed.stop(SIGKILL), 128 + SIGKILL);
    }
    ASSERT_TRUE(tavixtest::FindDaemonIpc().all());
    sink_->clear();

    SprockdProcess daemon(SPROCKD_PROGRAM, *root_);
    ASSERT_TRUE(daemon.waitListening()) << daemon.standardError();
    EXPECT_TRUE(Handshakes());
    EXPECT_NE(daemon.standardError().find(SPROCKD_MSG_INIT_SERVER_FAILED), std::string::npos);
    EXPECT_TRUE(sink_->contains(TextFormat(SPROCKD_MSG_NO_SEMAPHORE, IpcKeyPath().c_str(), 'S')));
    EXPECT_EQ(daemon.stop(SIGTERM), 0);
    EXPECT_TRUE(tavixtest::FindDaemonIpc().none());
}

TEST_F(SprockdTest, ASecondDaemonOnTheSameRootLeavesTheFirstAlone) {
    SprockdProcess first(SPROCKD_PROGRAM, *root_);
    ASSERT_TRUE(first.waitListening()) << first.standardError();
    tavixtest::DaemonIpc before = tavixtest::FindDaemonIpc();

    SprockdProcess second(SPROCKD_PROGRAM, *root_);
    EXPECT_EQ(second.wait(), 1);
    const int owner = static_cast<int>(first.pid());
    EXPECT_TRUE(sink_->contains(TextFormat(SPROCKD_MSG_IPC_IN_USE, IpcKeyPath().c_str(), owner)));

    // The first still has its objects and its socket file, and serves.
    tavixtest::DaemonIpc after = tavixtest::FindDaemonIpc();
    EXPECT_EQ(after.countsSem, before.countsSem);
    EXPECT_EQ(after.firmwareShm, before.firmwareShm);
    EXPECT_TRUE(Handshakes());
    EXPECT_EQ(first.stop(SIGTERM), 0);
}

// Without its switch board and without a log daemon the daemon cannot
// serve: it says why on standard error, leaves nothing behind and exits 1.
TEST(SprockdStart, WithoutItsSwitchBoardItSaysWhyAndExitsNonZero) {
    auto root = tavixtest::MakeIpcFreeRoot();
    SprockdProcess daemon(SPROCKD_PROGRAM, *root);
    EXPECT_EQ(daemon.wait(std::chrono::seconds(30)), 1);
    EXPECT_NE(daemon.standardError().find(std::string("ERROR None - ") + SPROCKD_MSG_NO_SPI_THREAD), std::string::npos)
        << daemon.standardError();
    EXPECT_TRUE(tavixtest::FindDaemonIpc().none());
    tavixtest::RemoveDaemonIpc();
}

TEST_F(SprockdTest, RefusesAPeerOutsideTheDaemonsUserAndGroup) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    SprockdProcess daemon(SPROCKD_PROGRAM, *root_);
    ASSERT_TRUE(daemon.waitListening()) << daemon.standardError();
    // Open the way through the file system, so that only the peer check stands.
    ASSERT_EQ(chmod(root_->dir().c_str(), 0755), 0);
    ASSERT_EQ(chmod(root_->path(TAVIX_SOCKET_PATH).c_str(), 0666), 0);

    constexpr uid_t kNobody = 65534;
    int code = tavixtest::RunInChild([] {
        ASSERT_EQ(setgroups(0, nullptr), 0);
        ASSERT_EQ(setgid(kNobody), 0);
        ASSERT_EQ(setuid(kNobody), 0);
        int fd = tavixtest::ConnectToDaemon();
        ASSERT_GE(fd, 0);
        SendBytes(fd, tavixtest::WireHeader(TAVIX_MSG_HANDSHAKE, 1, 8));
        Bytes got;
        EXPECT_TRUE(tavixtest::WaitForHangUp(fd, std::chrono::seconds(5), &got));
        EXPECT_TRUE(got.empty());
    });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(sink_->waitForText(TextFormat(SPROCKD_MSG_PEER_REFUSED, unsigned{kNobody}, unsigned{kNobody})));
    EXPECT_TRUE(Handshakes());
    EXPECT_EQ(daemon.stop(SIGTERM), 0);
}

}  // namespace
