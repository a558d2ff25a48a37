// The device library's handle against the real sprockd program: InitTavix
// and InitTavixEx attach the IPC objects the handshake names, requests are
// answered, a broadcast reaches every client's event callback, the 17th
// client is refused, a client that stops reading is dropped without
// stalling the others, and SIGTERM removes the IPC objects while clients are
// attached. A process holds at most one connected handle, so tests with
// several clients run each in a child process.
//
// The same table of exchanges runs against the scripted daemon that the
// library's own tests talk to and against sprockd, and holds both to the
// byte-level checks of the wire protocol.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/sem.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "child_process.h"
#include "core/daemonclient.h"
#include "daemon_fixture.h"
#include "log_sink.h"
#include "scripted_daemon.h"
#include "socket_server.h"
#include "sprockd_process.h"
#include "switchboard_process.h"
#include "test_keys.h"
#include "text_format.h"
#include "texts.h"

namespace {

using namespace std::chrono_literals;
using tavixtest::Bytes;
using tavixtest::Child;
using tavixtest::ReadMessage;
using tavixtest::SendBytes;
using tavixtest::Signal;
using tavixtest::TextFormat;
using tavixtest::WaitUntil;

// A device handle of this process and the events its callback saw. onEvent,
// when set, runs in the callback (on the receive thread) after recording.
class Handle {
public:
    Handle() = default;
    ~Handle() { ShutdownTavix(&h_); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    bool init(bool keepAlive = false) {
        if ((keepAlive ? InitTavixEx(&h_, 1) : InitTavix(&h_)) != 1) return false;
        SetTavixEventCallback(&h_, this, [](void* self, int event, int) { static_cast<Handle*>(self)->record(event); });
        return true;
    }

    // Waits until the callback has seen exactly these events, in this order.
    bool waitForEvents(const std::vector<int>& expected, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock<std::mutex> lock(mutex_);
        cond_.wait_for(lock, timeout, [&] { return events_.size() >= expected.size(); });
        return events_ == expected;
    }

    // Whether the daemon has shut down its end of the connection.
    bool peerHungUp() const {
        pollfd p = {h_.socketClient.socket, POLLRDHUP, 0};
        return poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
    }

    TavixHandle* operator->() { return &h_; }
    TavixHandle* get() { return &h_; }

    std::function<void(int)> onEvent;

private:
    void record(int event) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back(event);
            cond_.notify_all();
        }
        if (onEvent) onEvent(event);
    }

    TavixHandle h_{};
    std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<int> events_;
};

class LibraryClientTest : public tavixtest::RunningDaemonTest {
protected:
    // A keep-alive handle sends one on every receive pass.
    void SetUp() override { StartDaemon("library_client_test", 1); }

    // A raw connection whose handshake was answered.
    int rawHandshaken(uint16_t requestId) {
        int fd = connectRaw();
        EXPECT_GE(fd, 0);
        EXPECT_TRUE(SendBytes(fd, tavixtest::WireHeader(TAVIX_MSG_HANDSHAKE, requestId, 8)));
        EXPECT_EQ(tavixtest::CheckHandshakeReply(ReadMessage(fd), requestId), "");
        return fd;
    }
};

TEST_F(LibraryClientTest, InitAttachesTheObjectsTheHandshakeNamesAndRequestsAreAnswered) {
    for (bool keepAlive : {false, true}) {
        SCOPED_TRACE(keepAlive ? "InitTavixEx with keep-alive" : "InitTavix");
        Handle h;
        ASSERT_TRUE(h.init(keepAlive));
        const tavixtest::DaemonIpc ipc = tavixtest::FindDaemonIpc();
        EXPECT_EQ(h->countersSemId, ipc.countsSem);
        EXPECT_EQ(h->layoutSemId, ipc.layoutSem);
        ASSERT_NE(h->countersSegment, nullptr);
        ASSERT_NE(h->firmwareSegment, nullptr);
        EXPECT_EQ(static_cast<const HWCountsShared*>(h->countersSegment)->capacity, 1200);

        // Request 3, asked afresh each time.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(UpdateCapabilities(h.get(), 1), 1) << "request " << i;
        TapCapabilities caps;
        std::memset(&caps, 0xEE, sizeof caps);
        ASSERT_EQ(GetTapCapabilities(h.get(), &caps), 1);
        // No switch board has reported yet: the record is zero.
        EXPECT_EQ(caps.portCount, 0);
        EXPECT_EQ(caps.runState, 0);

        // The daemon's layout-transaction semaphore holds the one unit.
        ASSERT_EQ(BeginTavixLayoutTransaction(h.get()), 1);
        EXPECT_EQ(semctl(h->layoutSemId, 0, GETVAL), 0);
        EndTavixLayoutTransaction(h.get());
        EXPECT_EQ(semctl(h->layoutSemId, 0, GETVAL), 1);
    }
    // The keep-alives of the second handle were taken, not refused.
    EXPECT_FALSE(sink_->contains(TextFormat(SPROCKD_MSG_BAD_TYPE, static_cast<unsigned char>(TAVIX_MSG_KEEP_ALIVE))));
}

// At start the link waits out the MCU's start delay of one second with the
// host version and the time settings queued (and the active layout, when
// there is one): the queue's three items are soon full. Tap options sent in
// that second wait for room and are not refused.
TEST_F(LibraryClientTest, TapOptionsSentAtStartReachTheBoard) {
    Handle h;
    ASSERT_TRUE(h.init());
    for (uint8_t setting : {1, 2, 0}) {
        TapOptions options{};
        options.validMask = TAP_OPTION_AC_POWER_LOSS;
        options.acPowerLossSetting = setting;
        EXPECT_EQ(SetTapOptions(h.get(), options), 1) << static_cast<int>(setting);
    }
    EXPECT_TRUE(board_->waitForCommand("0x80 options +loss power-loss=0"));
    EXPECT_EQ(board_->countCommands("0x80 options +loss"), 3u) << ::testing::PrintToString(board_->commands());
}

TEST_F(LibraryClientTest, AForwardedEventReachesEveryClientsCallback) {
    constexpr int kClients = 3;  // the first one forwards
    const std::vector<int> expected = {TAVIX_EVENT_LAYOUT_ACTIVATED, TAVIX_EVENT_CAPABILITIES_CHANGED,
                                       TAVIX_EVENT_NEW_ALERT};
    Signal ready, go;
    std::vector<std::unique_ptr<Child>> children;
    for (int i = 0; i < kClients; ++i) {
        children.push_back(std::make_unique<Child>([&, i] {
            Handle h;
            ASSERT_TRUE(h.init());
            ready.post();
            if (i == 0) {
                ASSERT_TRUE(go.wait());
                for (int kind = 0; kind < 3; ++kind) ASSERT_EQ(SendForwardedEvent(h.get(), kind), 1) << kind;
            }
            EXPECT_TRUE(h.waitForEvents(expected)) << "client " << i;
        }));
    }
    for (int i = 0; i < kClients; ++i) ASSERT_TRUE(ready.wait());
    go.post();
    for (auto& child : children) EXPECT_EQ(child->wait(), 0);
}

TEST_F(LibraryClientTest, TheSeventeenthClientIsRefusedUntilASlotIsFree) {
    for (int i = 0; i < TAVIX_MAX_CLIENTS; ++i) rawHandshaken(static_cast<uint16_t>(i + 1));
    {
        Handle refused;
        EXPECT_FALSE(refused.init());
    }
    EXPECT_TRUE(sink_->waitForText(TextFormat(SPROCKD_MSG_MAX_CLIENTS, TAVIX_MAX_CLIENTS)));
    // The daemon closes the connection before or after the request went out.
    EXPECT_TRUE(WaitUntil([&] {
        return sink_->contains("Error sending handshake request: ") ||
               sink_->contains("Error receiving handshake response: ");
    }));

    close(raw_.back());
    raw_.pop_back();
    Handle late;
    // The freed slot is taken as soon as the daemon has seen the close.
    ASSERT_TRUE(WaitUntil([&] { return late.init(); }, 10s));
    EXPECT_EQ(UpdateCapabilities(late.get(), 1), 1);
}

TEST_F(LibraryClientTest, AClientThatStopsReadingIsDroppedAndTheOthersAreServed) {
    // A program whose event callback does not return: its receive thread
    // reads nothing more, and what the daemon sends it piles up.
    Signal stalledReady;
    Child stalled([&] {
        std::atomic<bool> release{false};
        std::atomic<bool> blocked{false};
        Handle h;
        h.onEvent = [&](int) {
            if (!blocked.exchange(true)) WaitUntil([&] { return release.load(); }, 60s);
        };
        ASSERT_TRUE(h.init());
        stalledReady.post();
        EXPECT_TRUE(WaitUntil([&] { return h.peerHungUp(); }, 60s)) << "the daemon never dropped the client";
        release = true;
        EXPECT_TRUE(blocked.load());
        EXPECT_EQ(UpdateCapabilities(h.get(), 1), 0) << "a dropped client is not served";
    });
    ASSERT_TRUE(stalledReady.wait());
    // Forwarded alerts that differ from each other are not merged, so they
    // fill the stalled client's queue; the sender reads each back.
    int busy = rawHandshaken(1);
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t round = 0; !sink_->contains(SPROCKD_MSG_CLIENT_STALLED); ++round) {
        ASSERT_LT(std::chrono::steady_clock::now() - start, 40s) << "round " << round;
        Bytes body(512, 0);
        std::memcpy(body.data(), &round, sizeof round);
        ASSERT_TRUE(SendBytes(busy, tavixtest::WireForwardedEvent(TAVIX_MSG_NEW_ALERT, body)));
        Bytes m;
        do m = ReadMessage(busy);  // the daemon's own notifications may come between
        while (m.size() == 8);
        ASSERT_EQ(m.size(), 8u + body.size()) << "round " << round;
    }
    EXPECT_EQ(stalled.wait(), 0);

    // The daemon goes on serving new clients.
    Handle after;
    ASSERT_TRUE(after.init());
    EXPECT_EQ(UpdateCapabilities(after.get(), 1), 1);
}

TEST_F(LibraryClientTest, SigtermRemovesTheObjectsThatAClientHasAttached) {
    Handle h;
    ASSERT_TRUE(h.init());
    ASSERT_TRUE(tavixtest::FindDaemonIpc().all());
    EXPECT_EQ(daemon_->stop(SIGTERM), 0);
    daemon_.reset();
    EXPECT_TRUE(tavixtest::FindDaemonIpc().none());
    EXPECT_TRUE(root_->exists(TAVIX_SOCKET_PATH));
    // The daemon is gone: a request fails when its send fails.
    EXPECT_EQ(UpdateCapabilities(h.get(), 1), 0);
}

// ---- One statement of the protocol for both daemons ------------------------

using Checker = std::function<std::string(const Bytes&)>;

struct Exchange {
    std::string name;
    Bytes send;
    std::vector<Checker> replies;  // each message expected back, in order
    bool closes;                   // the daemon then closes the connection
};

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Checker Handshake(uint16_t id) {
    return [id](const Bytes& m) { return tavixtest::CheckHandshakeReply(m, id); };
}
Checker Result(uint16_t id, uint32_t result) {
    return [id, result](const Bytes& m) { return tavixtest::CheckWireResponse(m, TAVIX_MSG_RESULT, id, result); };
}
Checker Notification(uint8_t type) {
    return [type](const Bytes& m) { return tavixtest::CheckWireHeader(m, type, 0, 8); };
}

// Any result, in the reply that answers this request.
Checker ReplyTo(uint8_t requestType, uint16_t id) {
    return [requestType, id](const Bytes& m) {
        return tavixtest::CheckWireHeader(m, tavixtest::WireReplyTypeFor(requestType), id, 16);
    };
}

// What the library sends and what is refused. Requests that reboot or reset
// the appliance are left out; every other request is answered by its reply
// type (the result depends on the appliance's state, and the time of request
// 6, 0, is refused), and the two reloads are not answered.
std::vector<Exchange> Exchanges() {
    using namespace tavixtest;
    Bytes overlong = WireForwardedEvent(TAVIX_MSG_NEW_ALERT);
    overlong[15] = 9;  // the inner length runs past what the message carries
    std::vector<Exchange> requests;
    for (uint8_t type : {TAVIX_MSG_ACTIVATE_LAYOUT, TAVIX_MSG_BEGIN_FIRMWARE_TRANSFER, TAVIX_MSG_CANCEL_FIRMWARE_TRANSFER,
                         TAVIX_MSG_SET_TIME, TAVIX_MSG_SET_TAP_OPTIONS, TAVIX_MSG_APPLY_FIRMWARE,
                         TAVIX_MSG_RESET_NETWORK, TAVIX_MSG_RESTART_NETWORK}) {
        const uint16_t id = static_cast<uint16_t>(0x100 + type);
        const uint16_t length = WireRequestLength(type);
        Bytes request = WireHeader(type, id, length);
        request.resize(length, 0);
        requests.push_back({"request " + std::to_string(type), request, {ReplyTo(type, id)}, false});
    }
    for (uint8_t type : {TAVIX_MSG_RELOAD_LOG_CONFIG, TAVIX_MSG_RELOAD_TIME_CONFIG})
        requests.push_back({"notification " + std::to_string(type), WireNotification(type), {}, false});
    std::vector<Exchange> exchanges = {
        {"handshake", WireHeader(TAVIX_MSG_HANDSHAKE, 7, WireRequestLength(TAVIX_MSG_HANDSHAKE)), {Handshake(7)}, false},
        {"handshake with id 65535", WireHeader(TAVIX_MSG_HANDSHAKE, 0xFFFF, 8), {Handshake(0xFFFF)}, false},
        {"capabilities",
         WireHeader(TAVIX_MSG_GET_CAPABILITIES, 5, WireRequestLength(TAVIX_MSG_GET_CAPABILITIES)),
         {[](const Bytes& m) { return CheckCapabilitiesReply(m, 5); }},
         false},
        {"two requests in one send",
         Concat({WireHeader(TAVIX_MSG_GET_CAPABILITIES, 2, 8), WireHeader(TAVIX_MSG_HANDSHAKE, 3, 8)}),
         {[](const Bytes& m) { return CheckCapabilitiesReply(m, 2); }, Handshake(3)},
         false},
        {"keep-alive is not answered", WireNotification(TAVIX_MSG_KEEP_ALIVE), {}, false},
        {"forwarded layout activated", WireForwardedEvent(TAVIX_MSG_LAYOUT_ACTIVATED),
         {Notification(TAVIX_MSG_LAYOUT_ACTIVATED)}, false},
        {"forwarded capabilities changed", WireForwardedEvent(TAVIX_MSG_CAPABILITIES_CHANGED),
         {Notification(TAVIX_MSG_CAPABILITIES_CHANGED)}, false},
        {"forwarded new alert", WireForwardedEvent(TAVIX_MSG_NEW_ALERT), {Notification(TAVIX_MSG_NEW_ALERT)}, false},
        {"forwarded reboot is not passed on", WireForwardedEvent(TAVIX_MSG_REBOOT), {}, false},
        {"forwarded event longer than it carries", overlong, {}, false},
        {"version 2", WireHeader(TAVIX_MSG_HANDSHAKE, 9, 8, 2), {Result(9, TAVIX_RESULT_BAD_VERSION)}, true},
        {"length 7", WireHeader(TAVIX_MSG_HANDSHAKE, 3, 7), {}, true},
        {"length 8193", WireHeader(TAVIX_MSG_HANDSHAKE, 3, 8193), {}, true},
        {"type 0", WireHeader(0, 4, 8), {Result(4, TAVIX_RESULT_BAD_TYPE)}, true},
        {"type 8, no request", WireHeader(8, 4, 8), {Result(4, TAVIX_RESULT_BAD_TYPE)}, true},
        {"reply type 64 from a client", WireResponse(TAVIX_MSG_RESULT, 6, 0), {Result(6, TAVIX_RESULT_BAD_TYPE)}, true},
        {"notification 130 from a client", WireNotification(TAVIX_MSG_LAYOUT_ACTIVATED),
         {Result(0, TAVIX_RESULT_BAD_TYPE)}, true},
        {"type 200", WireHeader(200, 6, 8), {Result(6, TAVIX_RESULT_BAD_TYPE)}, true},
        {"unknown type with a body", Concat({WireHeader(99, 6, 12), Bytes(4, 0xAA)}),
         {Result(6, TAVIX_RESULT_BAD_TYPE)}, true},
    };
    exchanges.insert(exchanges.end(), requests.begin(), requests.end());
    return exchanges;
}

// Runs every exchange on a fresh connection to the daemon of the current
// root. A handshake sent behind each exchange marks where its answers end:
// a connection that stays answers it, one that closes ends before it.
void HoldsToTheStatement() {
    constexpr uint16_t kProbeId = 0x7A7A;
    for (const Exchange& e : Exchanges()) {
        SCOPED_TRACE(e.name);
        int fd = tavixtest::ConnectToDaemon();
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(SendBytes(fd, e.send));
        SendBytes(fd, tavixtest::WireHeader(TAVIX_MSG_HANDSHAKE, kProbeId, 8));  // fails once the daemon has closed
        std::vector<Bytes> got;
        bool closed = false;
        for (;;) {
            Bytes m = ReadMessage(fd);
            if (m.empty()) {
                closed = tavixtest::WaitForHangUp(fd, 1s);
                EXPECT_TRUE(closed) << "neither an answer nor a close";
                break;
            }
            if (tavixtest::CheckHandshakeReply(m, kProbeId).empty()) break;
            got.push_back(m);
        }
        close(fd);
        EXPECT_EQ(closed, e.closes);
        EXPECT_EQ(got.size(), e.replies.size()) << "messages back";
        for (size_t i = 0; i < std::min(got.size(), e.replies.size()); ++i)
            EXPECT_EQ(e.replies[i](got[i]), "") << "message " << i;
    }
}

TEST(WireStatement, HoldsForTheScriptedDaemon) {
    tavixtest::ScriptedDaemon daemon;
    HoldsToTheStatement();
}

TEST_F(LibraryClientTest, WireStatementHoldsForSprockd) {
    // Once the switch board runs: its first report is broadcast (133) to
    // every client, and a request that waits for room in the board's queue
    // during the start would see that notification before its reply.
    ASSERT_TRUE(board_->waitForCommand("0x80 time")) << ::testing::PrintToString(board_->commands());
    Handle h;
    ASSERT_TRUE(h.init());
    ASSERT_TRUE(tavixtest::WaitUntil([&] {
        TapCapabilities caps{};
        return UpdateCapabilities(h.get(), 1) && GetTapCapabilities(h.get(), &caps) && caps.runState != 0;
    })) << "the board reports";
    HoldsToTheStatement();
}

}  // namespace
