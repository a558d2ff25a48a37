// The real sprockd program in a temporary root: start-up and shutdown order,
// the second start after a crash, a second daemon on the same root, and the
// peer check on accept.
#include <gtest/gtest.h>

#include <poll.h>
#include <grp.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "ipc_objects.h"
#include "log_sink.h"
#include "scripted_daemon.h"
#include "socket_server.h"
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

// Test bodies start sprockd themselves on root_, so that each can decide when it runs, how it is
// killed and whether a second one joins it. The fixture supplies only the surroundings: the root,
// the board and the log sink.
class SprockdTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = tavixtest::MakeIpcFreeRoot();
        board_ = std::make_unique<tavixtest::SwitchboardProcess>(SWITCHBOARD_PROGRAM);
        sink_ = std::make_unique<tavixtest::LogSink>();
    }
    // System V objects outlive the processes that made them, so a daemon killed with SIGKILL or a
    // test ended by a failed ASSERT would leave them to the next test. This runs before the
    // members are destroyed, while root_ still exists.
    void TearDown() override { tavixtest::RemoveDaemonIpc(); }

    // A raw connection that was answered the handshake.
    static bool Handshakes(uint16_t requestId = 1) {
        int fd = tavixtest::ConnectToDaemon();
        if (fd < 0) return false;
        // The && chain skips the read when the send failed. The reply must equal the expected
        // bytes as a whole.
        bool ok = SendBytes(fd, tavixtest::WireHeader(TAVIX_MSG_HANDSHAKE, requestId, 8)) &&
                  ReadMessage(fd) == tavixtest::WireHandshakeReply(requestId);
        close(fd);
        return ok;
    }

    // Index of the first record at or after from whose text is text; -1 if none.
    int indexOf(const std::string& text, int from = 0) {
        // Works on a copy, so records that arrive during the search do not count. The whole text
        // must match, not a part of it.
        auto records = sink_->records();
        for (int i = from; i < static_cast<int>(records.size()); ++i)
            if (records[i].text() == text) return i;
        return -1;
    }

    // Members are destroyed in reverse order, so the root outlives the sink and the board.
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
    // The mask strips the file type bits. Owner and group may read and write, others may do
    // nothing.
    EXPECT_EQ(st.st_mode & 0777, 0660u);

    EXPECT_EQ(daemon.stop(SIGTERM), 0);
    EXPECT_TRUE(tavixtest::FindDaemonIpc().none());
    EXPECT_TRUE(root_->exists(TAVIX_SOCKET_PATH));

    const std::string lines[] = {
        TextFormat(SPROCKD_MSG_LISTENING, root_->path(TAVIX_SOCKET_PATH).c_str()),
        SPROCKD_MSG_SELECT_CANCELED,
        // The time-sync thread takes the link's mutex, which the SPI stop destroys.
        SPROCKD_MSG_STOP_TIME,
        SPROCKD_MSG_STOP_SPI,
        SPROCKD_MSG_STOP_PING,
        SPROCKD_MSG_STOP_WATCH,
        SPROCKD_MSG_STOP_SERVER,
    };
    // Log records can arrive after the daemon has exited, so the order is checked only once the
    // last line is there.
    ASSERT_TRUE(sink_->waitForText(SPROCKD_MSG_STOP_SERVER));
    int at = 0;
    for (const std::string& line : lines) {
        // Each search starts behind the previous match, and other records may stand between. If
        // the SPI line were record 4 and the time line record 5, the search for SPI would start at
        // 6 and give -1, which fails. A missing line leaves the position as it was, so the
        // remaining lines are still checked.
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
        // SIGKILL cannot be caught, so the daemon has no chance to clean up. A death by signal is
        // reported as 128 plus its number, here 137.
        EXPECT_EQ(crashed.stop(SIGKILL), 128 + SIGKILL);
    }
    // Without leftovers the second start would have nothing stale to remove and the test would
    // prove nothing.
    ASSERT_TRUE(tavixtest::FindDaemonIpc().all());
    sink_->clear();

    SprockdProcess daemon(SPROCKD_PROGRAM, *root_);
    ASSERT_TRUE(daemon.waitListening()) << daemon.standardError();
    EXPECT_TRUE(Handshakes());
    // The first attempt inside this one process fails on the stale objects, and the same process
    // is listening all the same after another attempt.
    EXPECT_NE(daemon.standardError().find(SPROCKD_MSG_INIT_SERVER_FAILED), std::string::npos);
    EXPECT_TRUE(sink_->contains(TextFormat(SPROCKD_MSG_NO_SEMAPHORE, IpcKeyPath().c_str(), 'S')));
    EXPECT_EQ(daemon.stop(SIGTERM), 0);
    EXPECT_TRUE(tavixtest::FindDaemonIpc().none());
}

// The process state letter of /proc/pid/stat; 0 when it cannot be read.
char ProcessState(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself hold spaces or a ')', so the last ')'
    // is the one that ends it. In "4711 (sprockd) Z 1" it is at index 13 and the state letter at
    // 15.
    size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// In both cases the creator's pid still exists when the next daemon starts, so a check that the
// pid is alive would wrongly find the objects in use.
TEST_F(SprockdTest, ObjectsOfACreatorThatNoLongerServesAreStale) {
    struct Case {
        const char* name;
        // Leaves the objects behind; returns the creator's pid.
        std::function<pid_t(std::unique_ptr<SprockdProcess>&)> leave;
    } cases[] = {
        {"a killed daemon not reaped yet",
         [&](std::unique_ptr<SprockdProcess>& crashed) {
             // Handed out through the reference so that the process object lives until the end of
             // the loop pass and the zombie remains while the next daemon starts.
             crashed = std::make_unique<SprockdProcess>(SPROCKD_PROGRAM, *root_);
             EXPECT_TRUE(crashed->waitListening()) << crashed->standardError();
             // A plain kill, because stop() returns the exit status and so has to reap the
             // process.
             kill(crashed->pid(), SIGKILL);
             // Dead, its descriptors closed, and not reaped.
             EXPECT_TRUE(tavixtest::WaitUntil([&] {
                 int fd = tavixtest::ConnectToDaemon();
                 if (fd >= 0) close(fd);
                 return fd < 0 && ProcessState(crashed->pid()) == 'Z';
             }));
             return crashed->pid();
         }},
        {"a running process attached to none of them (a reused pid)",
         [](std::unique_ptr<SprockdProcess>&) {
             // The test process is the creator here: its pid is alive, but after both detaches it
             // holds neither segment.
             SocketServer server;
             EXPECT_EQ(CreateIpcObjects(server), 1);
             shmdt(server.countsShm);
             shmdt(server.firmwareShm);
             return getpid();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<SprockdProcess> crashed;
        const pid_t creator = c.leave(crashed);
        ASSERT_TRUE(tavixtest::FindDaemonIpc().all());
        sink_->clear();
        {
            SprockdProcess daemon(SPROCKD_PROGRAM, *root_);
            ASSERT_TRUE(daemon.waitListening()) << daemon.standardError();
            EXPECT_TRUE(Handshakes());
            EXPECT_FALSE(sink_->contains(TextFormat(SPROCKD_MSG_IPC_IN_USE, IpcKeyPath().c_str(), static_cast<int>(creator))));
            EXPECT_EQ(daemon.stop(SIGTERM), 0);
        }
        EXPECT_TRUE(tavixtest::FindDaemonIpc().none());
    }
}

TEST_F(SprockdTest, ASecondDaemonOnTheSameRootLeavesTheFirstAlone) {
    SprockdProcess first(SPROCKD_PROGRAM, *root_);
    ASSERT_TRUE(first.waitListening()) << first.standardError();
    tavixtest::DaemonIpc before = tavixtest::FindDaemonIpc();

    SprockdProcess second(SPROCKD_PROGRAM, *root_);
    // No signal is sent: the second daemon has to give up by itself.
    EXPECT_EQ(second.wait(), 1);
    const int owner = static_cast<int>(first.pid());
    EXPECT_TRUE(sink_->contains(TextFormat(SPROCKD_MSG_IPC_IN_USE, IpcKeyPath().c_str(), owner)));

    // The first still has its objects and its socket file, and serves.
    tavixtest::DaemonIpc after = tavixtest::FindDaemonIpc();
    // Objects that were removed and made again would get new ids, so equal ids show that the
    // second daemon did not replace them.
    EXPECT_EQ(after.countsSem, before.countsSem);
    EXPECT_EQ(after.firmwareShm, before.firmwareShm);
    EXPECT_TRUE(Handshakes());
    EXPECT_EQ(first.stop(SIGTERM), 0);
}

TEST_F(SprockdTest, AnActiveImageThatCannotBeReadIsReplacedWithAnAlertAndAnError) {
    const std::string active = root_->path(TAP_ACTIVE_LAYOUT_PATH);
    const std::string complaint = TextFormat(SPROCKD_MSG_ACTIVE_UNREADABLE, active.c_str());
    enum class Kind { None, File, Fifo, Directory, DanglingLink };
    struct Case {
        const char* name;
        Kind kind;
        // The text of the file for File, the link's target for DanglingLink, unused otherwise.
        const char* content;
        bool complains;
    } cases[] = {
        {"no image yet", Kind::None, nullptr, false},
        {"an image damaged", Kind::File, "not a compiled layout", true},
        // None of these may hold up the start: an open of a FIFO waits for
        // a writer for ever.
        {"a FIFO", Kind::Fifo, nullptr, true},
        {"a directory", Kind::Directory, nullptr, true},
        {"a dangling link", Kind::DanglingLink, "gone", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh store; "/var/hwconfig" itself stays, it keys the IPC objects.
        tavixtest::RemoveTree(root_->path("/var/hwconfig/layouts"));
        // Alerts left by an earlier case carry the same complaint and would spoil the exact count
        // below. The result is ignored, since there may be no such file.
        unlink(root_->path("/var/hwconfig/alerts").c_str());
        root_->makeDir("/var/hwconfig/layouts");
        switch (c.kind) {
            case Kind::None:
                break;
            case Kind::File:
                root_->writeFile(TAP_ACTIVE_LAYOUT_PATH, c.content);
                break;
            case Kind::Fifo:
                ASSERT_EQ(mkfifo(active.c_str(), 0660), 0);
                break;
            case Kind::Directory:
                // Writing a file inside creates the directory and keeps it from being empty, so a
                // plain rmdir could not clear it.
                root_->writeFile(std::string(TAP_ACTIVE_LAYOUT_PATH) + "/inside", "x");
                break;
            case Kind::DanglingLink:
                // The relative target resolves beside the link. Creating a file through the link
                // would make layouts/gone, which the last check of the loop rules out.
                ASSERT_EQ(symlink(c.content, active.c_str()), 0);
                break;
        }
        sink_->clear();
        SprockdProcess daemon(SPROCKD_PROGRAM, *root_);
        ASSERT_TRUE(daemon.waitListening()) << daemon.standardError();
        EXPECT_FALSE(sink_->contains(SPROCKD_MSG_DEFAULT_FAILED));
        EXPECT_EQ(daemon.stop(SIGTERM), 0);

        // The default layout is active either way.
        char name[TAP_NAME_SIZE] = {};
        // Asked in the test process after the daemon has ended, so the answer rests on what the
        // start left on disk.
        EXPECT_EQ(GetActiveTapLayoutName(name), 1);
        EXPECT_STREQ(name, SPROCKD_DEFAULT_LAYOUT_NAME);
        bool errorLine = false;
        // Text and severity must match in the same record.
        for (const auto& r : sink_->records())
            errorLine |= r.text() == complaint && r.record.severity == LOG_SEV_ERROR;
        EXPECT_EQ(errorLine, c.complains);
        std::vector<std::string> alerts;
        EnumerateAlerts(&alerts, [](void* user, const AlertEntry* e) {
            static_cast<std::vector<std::string>*>(user)->push_back(e->message);
            return 1;
        });
        // Exactly one alert: a complaint raised twice in one start fails too.
        EXPECT_EQ(std::count(alerts.begin(), alerts.end(), complaint), c.complains ? 1 : 0);
        EXPECT_FALSE(root_->exists("/var/hwconfig/layouts/gone")) << "nothing made where a link pointed";
    }
}

// Without its switch board and without a log daemon the daemon cannot
// serve: it says why on standard error, leaves nothing behind and exits 1.
TEST(SprockdStart, WithoutItsSwitchBoardItSaysWhyAndExitsNonZero) {
    // No fixture here, since its SetUp would start the switch board. The IPC objects are therefore
    // removed by hand at the end.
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
    // Giving up root cannot be undone, so it happens in a child; failed checks there show as a
    // nonzero exit code.
    int code = tavixtest::RunInChild([] {
        // Groups go first, because after setuid the process may no longer change them. A
        // supplementary group that was kept could match the daemon's group and let the peer in.
        ASSERT_EQ(setgroups(0, nullptr), 0);
        ASSERT_EQ(setgid(kNobody), 0);
        ASSERT_EQ(setuid(kNobody), 0);
        int fd = tavixtest::ConnectToDaemon();
        // The kernel completes a connection before the daemon accepts it, so connecting succeeds
        // even for a peer that is then refused.
        ASSERT_GE(fd, 0);
        // The result is not checked, because the daemon may already have closed the connection.
        SendBytes(fd, tavixtest::WireHeader(TAVIX_MSG_HANDSHAKE, 1, 8));
        Bytes got;
        EXPECT_TRUE(tavixtest::WaitForHangUp(fd, std::chrono::seconds(5), &got));
        // A refused peer gets no bytes at all, not even an error reply.
        EXPECT_TRUE(got.empty());
    });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(sink_->waitForText(TextFormat(SPROCKD_MSG_PEER_REFUSED, unsigned{kNobody}, unsigned{kNobody})));
    // The parent is still root and is served, so the refusal concerned only that one connection.
    EXPECT_TRUE(Handshakes());
    EXPECT_EQ(daemon.stop(SIGTERM), 0);
}

}  // namespace
