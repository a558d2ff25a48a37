// The device library's daemon client against the real sprockd program: the
// handshake and the IPC objects it names, requests answered, a broadcast
// reaching every client, the 17th client refused, a client that stops
// reading, and SIGTERM while clients are attached. The library keeps one
// connection per process, so every library client runs in a child process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "child_process.h"
#include "core/daemonclient.h"
#include "log_sink.h"
#include "scripted_daemon.h"
#include "socket_server.h"
#include "sprockd_process.h"
#include "text_format.h"
#include "texts.h"

namespace {

using tavixtest::TextFormat;
using namespace std::chrono_literals;
using tavixtest::Bytes;
using tavixtest::Child;
using tavixtest::ReadMessage;
using tavixtest::SendBytes;
using tavixtest::SprockdProcess;
using tavixtest::WaitUntil;

// A handle with only its connection part set up, and the events it saw.
class LibraryClient {
public:
    LibraryClient() {
        std::memset(&h_, 0, sizeof h_);
        h_.countersSemId = -1;
        h_.layoutSemId = -1;
        pthread_mutex_init(&h_.apiMutex, nullptr);
        h_.eventUserData = this;
        h_.eventCallback = [](void* self, int event, int) { static_cast<LibraryClient*>(self)->record(event); };
    }
    ~LibraryClient() {
        h_.initialized = 0;
        tavix::ShutdownSocketClient(&h_);
        pthread_mutex_destroy(&h_.apiMutex);
    }

    bool connect() {
        if (!tavix::InitSocketClient(&h_)) return false;
        h_.initialized = 1;
        return true;
    }

    // Request 3, answered with the daemon's capabilities record.
    bool capabilities(TapCapabilities* out) {
        QueuedRequest* slot = TavixSendRequest(&h_, TAVIX_MSG_GET_CAPABILITIES, 8, nullptr);
        return slot != nullptr && TavixWaitForResponse(&h_, slot, out, sizeof *out) == 1;
    }

    // Notification 135 carrying the inner notification type.
    bool forward(uint8_t innerType) {
        TavixForwardedEvent event;
        TavixFillMessageHeader(&event.outer, TAVIX_MSG_FORWARD_EVENT, 0, sizeof event);
        TavixFillMessageHeader(&event.inner, innerType, 0, sizeof event.inner);
        return tavix::SendNotification(&h_.socketClient, reinterpret_cast<const uint8_t*>(&event), sizeof event) == 1;
    }

    bool waitForEvent(int event, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, timeout, [&] { return std::count(events_.begin(), events_.end(), event) > 0; });
    }

    TavixHandle& handle() { return h_; }

private:
    void record(int event) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(event);
        cond_.notify_all();
    }

    TavixHandle h_;
    std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<int> events_;
};

// One byte through a pipe, to step parent and children in turn.
struct Signal {
    int fds[2];
    Signal() { EXPECT_EQ(pipe(fds), 0); }
    ~Signal() {
        close(fds[0]);
        close(fds[1]);
    }
    void post() { EXPECT_EQ(write(fds[1], "x", 1), 1); }
    bool wait(std::chrono::milliseconds timeout = 10s) {
        pollfd p = {fds[0], POLLIN, 0};
        char c;
        return poll(&p, 1, static_cast<int>(timeout.count())) == 1 && read(fds[0], &c, 1) == 1;
    }
    bool posted() {
        pollfd p = {fds[0], POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }
};

class LibraryClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = tavixtest::MakeIpcFreeRoot();
        sink_ = std::make_unique<tavixtest::LogSink>();
        ASSERT_EQ(InitializeLog("library_client_test", nullptr), 1);
        tavix::ClientTimings().connectRetryMs = 10;
        tavix::ClientTimings().requestTimeoutMs = 5000;
        daemon_ = std::make_unique<SprockdProcess>(SPROCKD_PROGRAM, *root_);
        ASSERT_TRUE(daemon_->waitListening()) << daemon_->standardError();
    }
    void TearDown() override {
        for (int fd : raw_) close(fd);
        if (daemon_) {
            EXPECT_EQ(daemon_->stop(SIGTERM), 0) << daemon_->standardError();
        }
        tavixtest::RemoveDaemonIpc();
    }

    int rawHandshaken(uint16_t requestId = 1) {
        int fd = tavixtest::ConnectToDaemon();
        EXPECT_GE(fd, 0);
        raw_.push_back(fd);
        EXPECT_TRUE(SendBytes(fd, tavixtest::WireHeader(TAVIX_MSG_HANDSHAKE, requestId, 8)));
        EXPECT_EQ(ReadMessage(fd), tavixtest::WireHandshakeReply(requestId));
        return fd;
    }

    std::unique_ptr<tavixtest::TempRoot> root_;
    std::unique_ptr<tavixtest::LogSink> sink_;
    std::unique_ptr<SprockdProcess> daemon_;
    std::vector<int> raw_;
};

TEST_F(LibraryClientTest, ConnectsToTheObjectsItNamesAndGetsAnswers) {
    EXPECT_EQ(tavixtest::RunInChild([] {
                  LibraryClient client;
                  ASSERT_TRUE(client.connect());
                  TavixHandle& h = client.handle();
                  EXPECT_EQ(h.countersSemId, tavixtest::FindDaemonIpc().countsSem);
                  EXPECT_EQ(h.layoutSemId, tavixtest::FindDaemonIpc().layoutSem);
                  ASSERT_NE(h.countersSegment, nullptr);
                  ASSERT_NE(h.firmwareSegment, nullptr);
                  EXPECT_EQ(static_cast<const HWCountsShared*>(h.countersSegment)->capacity, 1200);
                  for (int i = 0; i < 3; ++i) {
                      TapCapabilities caps;
                      std::memset(&caps, 0xEE, sizeof caps);
                      ASSERT_TRUE(client.capabilities(&caps)) << "request " << i;
                      // No switch board has reported yet: the record is zero.
                      EXPECT_EQ(caps.portCount, 0);
                      EXPECT_EQ(caps.runState, 0);
                  }
              }),
              0);
}

TEST_F(LibraryClientTest, ABroadcastReachesEveryClient) {
    constexpr int kClients = 3;
    Signal ready, done;
    std::vector<std::unique_ptr<Child>> children;
    for (int i = 0; i < kClients; ++i) {
        children.push_back(std::make_unique<Child>([&] {
            LibraryClient client;
            ASSERT_TRUE(client.connect());
            ready.post();
            EXPECT_TRUE(client.waitForEvent(TAVIX_EVENT_NEW_ALERT));
            done.wait();
        }));
    }
    for (int i = 0; i < kClients; ++i) ASSERT_TRUE(ready.wait());
    // The sender is a client too and gets its own copy.
    int sender = rawHandshaken();
    ASSERT_TRUE(SendBytes(sender, tavixtest::WireForwardedEvent(TAVIX_MSG_NEW_ALERT)));
    EXPECT_EQ(ReadMessage(sender), tavixtest::WireNotification(TAVIX_MSG_NEW_ALERT));
    for (int i = 0; i < kClients; ++i) done.post();
    for (auto& child : children) EXPECT_EQ(child->wait(), 0);
}

TEST_F(LibraryClientTest, TheSeventeenthClientIsRefusedUntilASlotIsFree) {
    for (int i = 0; i < TAVIX_MAX_CLIENTS; ++i) rawHandshaken(static_cast<uint16_t>(i + 1));
    EXPECT_EQ(tavixtest::RunInChild([] {
                  LibraryClient client;
                  EXPECT_FALSE(client.connect());
              }),
              0);
    EXPECT_TRUE(sink_->waitForText(TextFormat(SPROCKD_MSG_MAX_CLIENTS, TAVIX_MAX_CLIENTS)));
    close(raw_.back());
    raw_.pop_back();
    EXPECT_EQ(tavixtest::RunInChild([] {
                  LibraryClient client;
                  TapCapabilities caps;
                  // The freed slot is taken as soon as the daemon has seen the close.
                  ASSERT_TRUE(WaitUntil([&] { return client.connect(); }, 10s));
                  EXPECT_TRUE(client.capabilities(&caps));
              }),
              0);
}

TEST_F(LibraryClientTest, AClientThatStopsReadingDoesNotStallTheOthers) {
    int stalled = rawHandshaken();
    Signal stop;
    Child busy([&] {
        LibraryClient client;
        ASSERT_TRUE(client.connect());
        for (int round = 0; round < 200000 && !stop.posted(); ++round) {
            ASSERT_TRUE(client.forward(TAVIX_MSG_NEW_ALERT)) << "round " << round;
            TapCapabilities caps;
            ASSERT_TRUE(client.capabilities(&caps)) << "round " << round;
        }
        EXPECT_TRUE(stop.posted()) << "the stalled client was never dropped";
    });
    // The daemon hangs up on the client that does not read; its unread
    // messages stay queued here.
    bool hungUp = WaitUntil(
        [&] {
            pollfd p = {stalled, POLLRDHUP, 0};
            return poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
        },
        60s);
    stop.post();
    EXPECT_TRUE(hungUp);
    EXPECT_EQ(busy.wait(), 0);
    EXPECT_TRUE(sink_->waitForText(SPROCKD_MSG_CLIENT_STALLED));
}

TEST_F(LibraryClientTest, SigtermRemovesTheObjectsThatClientsHaveAttached) {
    Signal connected, stopped;
    Child client([&] {
        LibraryClient c;
        ASSERT_TRUE(c.connect());
        connected.post();
        ASSERT_TRUE(stopped.wait());
        TapCapabilities caps;
        EXPECT_FALSE(c.capabilities(&caps));  // the daemon is gone
    });
    ASSERT_TRUE(connected.wait());
    ASSERT_TRUE(tavixtest::FindDaemonIpc().all());
    EXPECT_EQ(daemon_->stop(SIGTERM), 0);
    daemon_.reset();
    EXPECT_TRUE(tavixtest::FindDaemonIpc().none());
    EXPECT_TRUE(root_->exists(TAVIX_SOCKET_PATH));
    stopped.post();
    EXPECT_EQ(client.wait(), 0);
}

}  // namespace
