// daemonclient_test.cpp - the library's end of the daemon connection against
// a scripted daemon: handshake, request slots, replies, notifications,
// keep-alive, signals and a daemon that goes away.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "child_process.h"
#include "core/daemonclient.h"
#include "log_sink.h"
#include "process_state.h"
#include "scripted_daemon.h"
#include "tavix.h"

namespace {

using namespace std::chrono_literals;
using tavixtest::Bytes;
using tavixtest::LogSink;
using tavixtest::ScriptedDaemon;
using tavixtest::ScriptedReply;
using tavixtest::WaitUntil;

// A handle with only its connection part, as the device handle sets it up.
class BareHandle {
public:
    explicit BareHandle(uint32_t keepAlive = 0) {
        // Zeroing leaves pointers null and flags clear, but 0 is a valid System V semaphore id, so
        // the two ids need -1 to mean "not open".
        std::memset(&h, 0, sizeof h);
        h.countersSemId = -1;
        h.layoutSemId = -1;
        h.keepAlive = keepAlive;
        pthread_mutex_init(&h.apiMutex, nullptr);
    }
    // Also runs after a failed connect and after an explicit disconnect, so the shutdown has to
    // cope with a connection that is already down. The mutex goes last because the shutdown still
    // has the handle in use.
    ~BareHandle() {
        tavix::ShutdownSocketClient(&h);
        pthread_mutex_destroy(&h.apiMutex);
    }
    // The handle is marked initialised only after the handshake has succeeded; a failed connect
    // leaves the flag at 0.
    bool connect() {
        if (!tavix::InitSocketClient(&h)) return false;
        __atomic_store_n(&h.initialized, 1, __ATOMIC_RELEASE);  // the receive thread reads it
        return true;
    }
    void disconnect() {
        // Cleared before the connection is taken down, the reverse of the order in connect().
        __atomic_store_n(&h.initialized, 0, __ATOMIC_RELEASE);
        tavix::DisconnectSocketClient(&h);
    }
    // Bit i stands for request slot i. The receive thread clears bits when replies arrive, hence
    // the lock around the read.
    uint16_t busyMask() {
        pthread_mutex_lock(&h.socketClient.queueMutex);
        uint16_t m = h.socketClient.busyMask;
        pthread_mutex_unlock(&h.socketClient.queueMutex);
        return m;
    }
    TavixHandle h;
};

class DaemonClientTest : public ::testing::Test {
protected:
    // ClientTimings() hands out shared settings that tests change, so each test starts by setting
    // them again. The 60-second interval keeps keep-alive messages out of the recorded traffic,
    // and the 1 ms retry makes failing connects quick.
    void SetUp() override {
        auto& t = tavix::ClientTimings();
        t.requestTimeoutMs = 3000;
        t.connectRetryMs = 1;
        t.keepAliveIntervalMs = 60000;
    }
    // The daemon's root is the test's root; the log client is bound to it.
    void Start(ScriptedDaemon::Options options = {}) {
        daemon = std::make_unique<ScriptedDaemon>(options);
        sink = std::make_unique<LogSink>();
        ASSERT_EQ(InitializeLog("client_test", nullptr), 1);
    }
    // Starts the daemon and connects a client to it.
    BareHandle& Connect() {
        Start();
        client = std::make_unique<BareHandle>();
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and this
        // function has to return a reference.
        EXPECT_TRUE(client->connect());
        return *client;
    }
    // Members are destroyed in reverse order, so the client disconnects while the log sink and the
    // daemon still exist. Keep the client last.
    std::unique_ptr<ScriptedDaemon> daemon;
    std::unique_ptr<LogSink> sink;
    std::unique_ptr<BareHandle> client;
};

// Covers the whole life of a connection: the handshake is a bare 8-byte header with request id 1,
// after which both semaphores and both segments are open, and a disconnect puts each field back to
// its unset value.
TEST_F(DaemonClientTest, HandshakeOpensTheNamedIpcObjects) {
    BareHandle& b = Connect();
    ASSERT_TRUE(daemon->waitFor(TAVIX_MSG_HANDSHAKE, 1));
    auto got = daemon->received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, tavixtest::WireHeader(TAVIX_MSG_HANDSHAKE, 1, 8));
    EXPECT_GE(b.h.countersSemId, 0);
    EXPECT_GE(b.h.layoutSemId, 0);
    ASSERT_NE(b.h.countersSegment, nullptr);
    ASSERT_NE(b.h.firmwareSegment, nullptr);
    // The first two bytes of the counters segment are the ring capacity, so reading 1200 there
    // shows that the right segment was attached.
    uint16_t capacity;
    std::memcpy(&capacity, b.h.countersSegment, sizeof capacity);
    EXPECT_EQ(capacity, 1200) << "the counters segment is the daemon's";
    EXPECT_EQ(b.h.socketClient.connected, 1u);
    EXPECT_EQ(b.h.socketClient.nextRequestId, 2);

    b.disconnect();
    EXPECT_EQ(b.h.socketClient.socket, -1);
    EXPECT_EQ(b.h.countersSegment, nullptr);
    EXPECT_EQ(b.h.firmwareSegment, nullptr);
    EXPECT_EQ(b.h.countersSemId, -1);
    EXPECT_EQ(b.h.layoutSemId, -1);
    EXPECT_EQ(b.h.socketClient.connected, 0u);
    EXPECT_TRUE(daemon->waitForConnected(0));
}

// Each row spoils the handshake reply in one way and then checks that the failed connect left no
// socket, segment, thread or descriptor behind.
TEST_F(DaemonClientTest, RefusedHandshakesLeaveNothingBehind) {
    Start();
    struct Case {
        const char* name;
        ScriptedReply reply;
        const char* logged;  // "" when the failure logs nothing of its own
    };
    auto edited = [](std::function<void(Bytes&)> e) { return ScriptedReply::Edited(std::move(e)); };
    ScriptedReply hangUp = ScriptedReply::Silent();
    hangUp.hangUp = true;
    // Rows edit the raw reply, whose numbers are big-endian. The normal length 283 is 01 1b in
    // bytes 6 and 7, so one extra byte needs 1c in byte 7 to keep the length field true. Byte 3 is
    // the low half of the request id, the key path fills 252 bytes from offset 27, and byte 281 is
    // a project id. The number 110 in the "no reply" row is ETIMEDOUT.
    const Case cases[] = {
        {"284 bytes", edited([](Bytes& m) { m.push_back(0); m[7] = 0x1C; }),
         "Error receiving handshake response: length was [284], expected [283]"},
        {"result not 0", ScriptedReply::Result(TAVIX_RESULT_NO_RESOURCE), "Handshake refused by sprockd: result 11"},
        {"other requestId", edited([](Bytes& m) { m[3] = 9; }), ""},
        {"version 2", edited([](Bytes& m) { m[0] = 2; }), "Error, invalid version from server: 2"},
        {"key path without NUL", edited([](Bytes& m) { std::memset(m.data() + 27, 'a', 252); }),
         "Invalid IPC key path in handshake response"},
        {"length field 7", edited([](Bytes& m) { m[7] = 7; }), "Error receiving handshake response: "},
        {"no reply", ScriptedReply::Silent(), "Error receiving handshake response: 110-"},
        {"hang-up", hangUp, "Error receiving handshake response: "},
        {"unknown project id", edited([](Bytes& m) { m[281] = 'Q'; }), "Unable to open semaphore for </var/hwconfig:Q>"},
    };
    // The silent row runs into this time-out, so it is kept short.
    tavix::ClientTimings().requestTimeoutMs = 300;
    // Both baselines are taken after Start(), so that the daemon's and the log's own threads and
    // descriptors are already counted.
    const int threads = tavixtest::ThreadCount();
    const int fds = tavixtest::OpenFdCount();
    for (const auto& c : cases) {
        // Several rows share the start of their message, so text left over from an earlier row
        // could satisfy this one.
        sink->clear();
        daemon->scriptOnce(TAVIX_MSG_HANDSHAKE, c.reply);
        BareHandle b;
        EXPECT_FALSE(b.connect()) << c.name;
        if (*c.logged) {
            EXPECT_TRUE(sink->waitForText(c.logged, 2s)) << c.name;
        }
        EXPECT_EQ(b.h.socketClient.socket, -1) << c.name;
        EXPECT_EQ(b.h.socketClient.connected, 0u) << c.name;
        EXPECT_EQ(b.h.countersSegment, nullptr) << c.name;
        EXPECT_EQ(tavixtest::ThreadCount(), threads) << c.name;
        // The daemon's end of the connection closes once it sees ours close.
        EXPECT_TRUE(daemon->waitForConnected(0)) << c.name;
        // The descriptor count includes the daemon's end of the connection, so it settles only
        // after the wait above.
        EXPECT_EQ(tavixtest::OpenFdCount(), fds) << c.name;
    }
}

TEST_F(DaemonClientTest, MissingIpcObjects) {
    Start();
    daemon->removeIpcObject('M');
    {
        // The counters segment alone may be missing.
        BareHandle b;
        ASSERT_TRUE(b.connect());
        EXPECT_TRUE(sink->waitForText("Unable to open memory for </var/hwconfig:M>"));
        EXPECT_EQ(b.h.countersSegment, nullptr);
        EXPECT_NE(b.h.firmwareSegment, nullptr);
    }
    const struct {
        char object;
        const char* logged;
    } cases[] = {
        {'F', "Unable to open memory for </var/hwconfig:F>"},
        {'L', "Unable to open semaphore for </var/hwconfig:L>"},
        {'S', "Unable to open semaphore for </var/hwconfig:S>"},
    };
    // Removed objects stay removed, so the last row runs with all four gone and must still log the
    // one for 'S'. A client that stops at the first failure passes only if it tries 'S' before 'L'
    // and 'L' before 'F', so the order of the rows matters.
    for (const auto& c : cases) {
        daemon->removeIpcObject(c.object);
        BareHandle b;
        EXPECT_FALSE(b.connect()) << c.object;
        EXPECT_TRUE(sink->waitForText(c.logged)) << c.object;
    }
}

TEST_F(DaemonClientTest, NotificationBeforeTheHandshakeReplyIsSkipped) {
    Start();
    ScriptedReply r;
    // These bytes go out ahead of the reply, so the client meets type 130 where it waits for type
    // 65. It has to log that, read on and still finish the handshake.
    r.before = tavixtest::WireNotification(TAVIX_MSG_LAYOUT_ACTIVATED);
    daemon->scriptOnce(TAVIX_MSG_HANDSHAKE, r);
    BareHandle b;
    ASSERT_TRUE(b.connect());
    EXPECT_TRUE(sink->waitForText("Warning, received message type 130 when expecting 65"));
}

TEST_F(DaemonClientTest, NoDaemonFailsAfterAllAttempts) {
    // The daemon is created without its listening socket, so the connect finds no socket file and
    // fails with errno 2.
    Start(ScriptedDaemon::Options{true, false});
    const int threads = tavixtest::ThreadCount();
    const int fds = tavixtest::OpenFdCount();
    BareHandle b;
    EXPECT_FALSE(b.connect());
    EXPECT_TRUE(sink->waitForText("Error connecting to sprockd: 2-No such file or directory"));
    EXPECT_EQ(tavixtest::ThreadCount(), threads);
    EXPECT_EQ(tavixtest::OpenFdCount(), fds);
}

// The first part checks the rule by itself: a peer is accepted when it runs as root or as the
// caller's own user. Being root does not widen this, as the row 65534/0 shows. The second part
// runs a real listener under uid 65534.
TEST_F(DaemonClientTest, PeerOfAnotherUserIsRefused) {
    const struct {
        uid_t peer, self;
        bool trusted;
    } rows[] = {{0, 0, true}, {0, 1000, true}, {1000, 1000, true}, {1001, 1000, false}, {65534, 0, false}};
    for (const auto& r : rows) EXPECT_EQ(tavix::PeerIsTrusted(r.peer, r.self), r.trusted) << r.peer << "/" << r.self;

    // The table above needs no privileges and has already run when the skip returns from the test.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    Start(ScriptedDaemon::Options{true, false});
    // Someone else got to "/tmp/sprock.sock" first.
    const std::string path = daemon->socketPath();
    ::chmod(daemon->root().dir().c_str(), 0755);
    ::chmod(daemon->root().path("/tmp").c_str(), 01777);
    // The child writes a byte into this pipe once it listens, so the client does not try to
    // connect before there is a socket.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    if (child == 0) {
        // The group is dropped first, since after setuid the process would no longer be allowed to
        // change it.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, path.c_str());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) _exit(3);
        (void)!write(ready[1], "r", 1);
        pause();
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    BareHandle b;
    EXPECT_FALSE(b.connect());
    EXPECT_TRUE(sink->waitForText("Refusing sprockd socket: its peer runs as uid 65534"));
    // The child sits in pause() until it is killed; waitpid then reaps it so that no zombie stays
    // behind.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
}

// Works on a bare SocketClient with no connection, as building a header needs just the id counter.
// Id 0 marks a notification, so the counter goes from 65535 to 1, and a keep-alive gets id 0
// without using up a number.
TEST_F(DaemonClientTest, RequestIdsSkipZeroAndNotificationsTakeNone) {
    SocketClient c{};
    uint8_t buffer[8];
    c.nextRequestId = 65535;
    tavix::TavixInitRequestHeader(&c, buffer, TAVIX_MSG_SET_TIME, 12);
    EXPECT_EQ(TavixGetBE16(buffer + 2), 65535);
    EXPECT_EQ(c.nextRequestId, 1);
    tavix::TavixInitRequestHeader(&c, buffer, TAVIX_MSG_KEEP_ALIVE, 8);
    EXPECT_EQ(TavixGetBE16(buffer + 2), 0);
    EXPECT_EQ(c.nextRequestId, 1);
    tavix::TavixInitRequestHeader(&c, buffer, TAVIX_MSG_GET_CAPABILITIES, 8);
    EXPECT_EQ(TavixGetBE16(buffer + 2), 1);
    EXPECT_EQ(c.nextRequestId, 2);
    // Version, type, big-endian request id, and the length in the final bytes, which counts the 8
    // header bytes themselves.
    const uint8_t expected[8] = {1, TAVIX_MSG_GET_CAPABILITIES, 0, 1, 0, 0, 0, 8};
    EXPECT_EQ(std::memcmp(buffer, expected, 8), 0);
}

TEST_F(DaemonClientTest, RequestCarriesItsPayloadAndGetsItsResult) {
    BareHandle& b = Connect();
    const uint8_t seconds[4] = {0x78, 0x56, 0x34, 0x12};
    QueuedRequest* slot = TavixSendRequest(&b.h, TAVIX_MSG_SET_TIME, 12, seconds);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(TavixWaitForResponse(&b.h, slot, nullptr, 0), 1);
    auto got = daemon->received();
    // Entry 0 is the handshake with id 1, so this request is entry 1 and carries id 2.
    ASSERT_EQ(got.size(), 2u);
    Bytes expected = tavixtest::WireHeader(TAVIX_MSG_SET_TIME, 2, 12);
    // The payload follows the header exactly as the caller laid it out; the library does not swap
    // its bytes.
    expected.insert(expected.end(), seconds, seconds + 4);
    EXPECT_EQ(got[1].bytes, expected);

    // The wait reports any of these result codes as plain 0, and the slot has to be released just
    // as after a success.
    for (uint32_t result : {TAVIX_RESULT_FAILED, TAVIX_RESULT_HARDWARE_ERROR, TAVIX_RESULT_BAD_TYPE}) {
        daemon->scriptOnce(TAVIX_MSG_RESET_NETWORK, ScriptedReply::Result(result));
        slot = TavixSendRequest(&b.h, TAVIX_MSG_RESET_NETWORK, 8, nullptr);
        ASSERT_NE(slot, nullptr);
        EXPECT_EQ(TavixWaitForResponse(&b.h, slot, nullptr, 0), 0) << result;
    }
    EXPECT_EQ(b.busyMask(), 0) << "every answered slot is free again";

    // The send-buffer form of a request.
    uint8_t* buffer = TavixGetSendBuffer(&b.h);
    ASSERT_NE(buffer, nullptr);
    // The first 8 bytes are left for the header, which the send call fills in. Ids 1 to 5 went to
    // the handshake, the time request and the three resets, so the header expected below carries
    // id 6.
    std::memcpy(buffer + 8, "\x03\x01\x02\x00", 4);
    slot = TavixSendFilledRequest(&b.h, TAVIX_MSG_SET_TAP_OPTIONS, 12);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(TavixWaitForResponse(&b.h, slot, nullptr, 0), 1);
    ASSERT_TRUE(daemon->waitFor(TAVIX_MSG_SET_TAP_OPTIONS, 1));
    EXPECT_EQ(daemon->received().back().bytes,
              (Bytes{1, TAVIX_MSG_SET_TAP_OPTIONS, 0, 6, 0, 0, 0, 12, 3, 1, 2, 0}));
    EXPECT_EQ(pthread_mutex_trylock(&b.h.apiMutex), 0) << "the API mutex was given back";
    pthread_mutex_unlock(&b.h.apiMutex);
}

TEST_F(DaemonClientTest, CapabilitiesReplyDataAndShortReplies) {
    Start();
    Bytes caps(168);
    // Steps of 7 modulo 256 do not repeat within 168 bytes, so a reply copied from a wrong offset
    // cannot match.
    for (size_t i = 0; i < caps.size(); ++i) caps[i] = static_cast<uint8_t>(i * 7 + 1);
    daemon->setCapabilities(caps);
    BareHandle b;
    ASSERT_TRUE(b.connect());
    uint8_t out[168] = {};
    QueuedRequest* slot = TavixSendRequest(&b.h, TAVIX_MSG_GET_CAPABILITIES, 8, nullptr);
    ASSERT_EQ(TavixWaitForResponse(&b.h, slot, out, sizeof out), 1);
    EXPECT_EQ(Bytes(out, out + 168), caps);

    // Long enough that a quick failure caused by the short reply can be told from a wait that
    // simply ran out.
    tavix::ClientTimings().requestTimeoutMs = 2000;
    struct Case {
        const char* name;
        uint8_t type;
        uint16_t length;
        size_t want;
        const char* logged;
    } cases[] = {
        {"header only", TAVIX_MSG_RESET_NETWORK, 8, 0, "Reply of type 64 from sprockd is too short: 8 bytes"},
        {"reply 67 without its record", TAVIX_MSG_GET_CAPABILITIES, 16, 168, ""},
        {"reply 67 cut short", TAVIX_MSG_GET_CAPABILITIES, 100, 168, ""},
    };
    for (const auto& c : cases) {
        const uint16_t length = c.length;
        daemon->scriptOnce(c.type, ScriptedReply::Edited([length](Bytes& m) {
            // The length field is changed together with the size, so the message is framed
            // correctly and just its body is too short. A length of 100 becomes 00 64.
            m.resize(length);
            m[6] = static_cast<uint8_t>(length >> 8);
            m[7] = static_cast<uint8_t>(length);
        }));
        slot = TavixSendRequest(&b.h, c.type, 8, nullptr);
        ASSERT_NE(slot, nullptr);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(TavixWaitForResponse(&b.h, slot, c.want ? out : nullptr, c.want), 0) << c.name;
        const std::chrono::milliseconds timeout(tavix::ClientTimings().requestTimeoutMs);
        EXPECT_LT(std::chrono::steady_clock::now() - start, timeout) << c.name << ": failed by the reply, not a time-out";
        if (*c.logged) {
            EXPECT_TRUE(sink->waitForText(c.logged)) << c.name;
        }
    }
    // A reply that is too short still answers its request, so its slot must not stay busy.
    EXPECT_EQ(b.busyMask(), 0);
}

// A slot whose caller gave up stays reserved until its reply arrives. If it were freed at the
// time-out, a new request could take it while the old reply was still on its way.
TEST_F(DaemonClientTest, LateReplyFreesTheAbandonedSlot) {
    BareHandle& b = Connect();
    tavix::ClientTimings().requestTimeoutMs = 100;
    // The daemon keeps this reply back until releaseHeld(), so the time-out is certain to come
    // first.
    daemon->scriptOnce(TAVIX_MSG_GET_CAPABILITIES, ScriptedReply::Held());
    uint8_t out[168];
    QueuedRequest* slot = TavixSendRequest(&b.h, TAVIX_MSG_GET_CAPABILITIES, 8, nullptr);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(TavixWaitForResponse(&b.h, slot, out, sizeof out), 0);
    EXPECT_EQ(b.busyMask(), 1) << "the slot waits for its reply";
    daemon->releaseHeld();
    // Polled, because the receive thread frees the slot at a moment of its own.
    EXPECT_TRUE(WaitUntil([&] { return b.busyMask() == 0; })) << "the late reply freed it";
    EXPECT_EQ(slot->data, nullptr);

    // The freed slot serves again.
    tavix::ClientTimings().requestTimeoutMs = 3000;
    slot = TavixSendRequest(&b.h, TAVIX_MSG_GET_CAPABILITIES, 8, nullptr);
    EXPECT_EQ(TavixWaitForResponse(&b.h, slot, out, sizeof out), 1);

    // A caller asking for more than a reply carries is refused, and its slot
    // still comes back.
    uint8_t tooLarge[169];
    slot = TavixSendRequest(&b.h, TAVIX_MSG_GET_CAPABILITIES, 8, nullptr);
    EXPECT_EQ(TavixWaitForResponse(&b.h, slot, tooLarge, sizeof tooLarge), 0);
    EXPECT_TRUE(WaitUntil([&] { return b.busyMask() == 0; }));
}

TEST_F(DaemonClientTest, SixteenSlotsThenNone) {
    BareHandle& b = Connect();
    // script() stays in force for every request of this type, whereas scriptOnce() serves a single
    // one; here no request may be answered, so that the slots pile up.
    daemon->script(TAVIX_MSG_GET_CAPABILITIES, ScriptedReply::Silent());
    std::vector<QueuedRequest*> slots;
    for (int i = 0; i < TAVIX_REQUEST_QUEUE_SIZE; ++i) {
        slots.push_back(TavixSendRequest(&b.h, TAVIX_MSG_GET_CAPABILITIES, 8, nullptr));
        ASSERT_NE(slots.back(), nullptr) << i;
    }
    EXPECT_EQ(b.busyMask(), 0xFFFF);
    // With no slot left the send fails at once and does not wait for one to come free.
    EXPECT_EQ(TavixSendRequest(&b.h, TAVIX_MSG_GET_CAPABILITIES, 8, nullptr), nullptr);
    EXPECT_TRUE(daemon->waitFor(TAVIX_MSG_GET_CAPABILITIES, 16));
    EXPECT_EQ(daemon->count(TAVIX_MSG_GET_CAPABILITIES), 16u) << "the 17th was never sent";

    // A reply for one of them frees exactly that slot.
    daemon->sendToAll(tavixtest::WireResponse(TAVIX_MSG_CAPABILITIES_REPLY, 7, 0));
    tavix::ClientTimings().requestTimeoutMs = 100;
    // The reply may arrive before this wait begins; its result has to be kept in the slot until
    // the caller asks for it.
    EXPECT_EQ(TavixWaitForResponse(&b.h, slots[5], nullptr, 0), 1);
    EXPECT_EQ(b.busyMask(), 0xFFDF);
}

TEST_F(DaemonClientTest, SixteenCallersWaitAtOnce) {
    // If waiting held a lock, the callers would be answered one after another
    // and the later ones would time out.
    BareHandle& b = Connect();
    // Sixteen replies of 500 ms one after another would take 8 seconds, far beyond this time-out,
    // so all callers succeed only when their waits overlap.
    tavix::ClientTimings().requestTimeoutMs = 2500;
    daemon->script(TAVIX_MSG_SET_TIME, ScriptedReply::Delayed(500ms));
    std::atomic<int> ok{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < TAVIX_REQUEST_QUEUE_SIZE; ++i) {
        // i is captured by value, since the loop changes it while the threads are starting.
        callers.emplace_back([&, i] {
            const uint8_t seconds[4] = {static_cast<uint8_t>(i), 0, 0, 0x60};
            QueuedRequest* slot = TavixSendRequest(&b.h, TAVIX_MSG_SET_TIME, 12, seconds);
            if (slot != nullptr && TavixWaitForResponse(&b.h, slot, nullptr, 0)) ++ok;
        });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(ok.load(), TAVIX_REQUEST_QUEUE_SIZE);
    EXPECT_EQ(b.busyMask(), 0);
}

TEST_F(DaemonClientTest, ReplyForNoSlotIsDropped) {
    BareHandle& b = Connect();
    // Id 999 was not handed out. The client has to read the whole message before dropping it, or
    // the next reply would be parsed from the middle of this one.
    daemon->sendToAll(tavixtest::WireResponse(TAVIX_MSG_RESULT, 999, 0));
    EXPECT_TRUE(sink->waitForText("Unable to find queue match for RequestId: 999"));
    QueuedRequest* slot = TavixSendRequest(&b.h, TAVIX_MSG_RESTART_NETWORK, 8, nullptr);
    EXPECT_EQ(TavixWaitForResponse(&b.h, slot, nullptr, 0), 1) << "the stream stays in step";
}

// Filled by the callback on the receive thread and read by the test thread, so the mutex guards
// both events and lockFree.
struct EventLog {
    TavixHandle* h;
    std::mutex mutex;
    std::vector<int> events;
    bool lockFree = true;
};

void RecordEvent_Callback(void* user, int event, int unused) {
    auto* log = static_cast<EventLog*>(user);
    // No lock of the handle is held: both can be taken here.
    bool free = pthread_mutex_trylock(&log->h->apiMutex) == 0;
    if (free) pthread_mutex_unlock(&log->h->apiMutex);
    bool queueFree = pthread_mutex_trylock(&log->h->socketClient.queueMutex) == 0;
    if (queueFree) pthread_mutex_unlock(&log->h->socketClient.queueMutex);
    std::lock_guard<std::mutex> lock(log->mutex);
    // Once false, the flag stays false, so a single bad callback is enough to fail the test at the
    // end.
    log->lockFree = log->lockFree && free && queueFree && unused == 0;
    log->events.push_back(event);
}

// Call this before the daemon is told to notify, because the first callback already uses log.h.
void Listen(BareHandle& b, EventLog& log) {
    log.h = &b.h;
    b.h.eventCallback = RecordEvent_Callback;
    b.h.eventUserData = &log;
}

// Asks for exactly n events, so one too many fails as well. The lock is taken anew for each poll
// and the callback can get in between.
bool WaitForEvents(EventLog& log, size_t n) {
    return WaitUntil([&] {
        std::lock_guard<std::mutex> lock(log.mutex);
        return log.events.size() == n;
    });
}

TEST_F(DaemonClientTest, NotificationsBecomeEvents) {
    BareHandle& b = Connect();
    EventLog log;
    Listen(b, log);
    const struct {
        uint8_t type;
        int event;
    } rows[] = {
        {130, TAVIX_EVENT_LAYOUT_ACTIVATED}, {133, TAVIX_EVENT_CAPABILITIES_CHANGED}, {134, TAVIX_EVENT_NEW_ALERT},
        {132, TAVIX_EVENT_FACTORY_RESET},   {131, TAVIX_EVENT_REBOOT},       {136, TAVIX_EVENT_TIME_CHANGED},
        {137, TAVIX_EVENT_FIRMWARE_STATUS_CHANGED}, {138, TAVIX_EVENT_FAULTS_CHANGED},
        {139, TAVIX_EVENT_LAYOUTS_CHANGED}, {140, TAVIX_EVENT_RULES_CHANGED}, {141, TAVIX_EVENT_FILTERS_CHANGED},
    };
    std::vector<int> expected;
    // Set by hand, with no capabilities fetched, so that notification 133 has something to clear.
    b.h.capabilitiesValid = 1;
    for (const auto& r : rows) {
        daemon->notify(r.type);
        expected.push_back(r.event);
    }
    // Messages are handled in the order in which they arrive, so the events can be compared as a
    // sequence and not just counted.
    ASSERT_TRUE(WaitForEvents(log, expected.size()));
    EXPECT_EQ(log.events, expected);
    EXPECT_TRUE(log.lockFree);
    EXPECT_EQ(b.h.capabilitiesValid, 0u) << "133 drops the capabilities cache";

    // Types without an event reach no callback; the daemon's answer to 142 is one.
    ASSERT_EQ(TavixSendNotification(&b.h, TAVIX_MSG_FACTORY_CLEAN), 1);
    EXPECT_TRUE(sink->waitForText("Unhandled notification type: 64"));
    daemon->notify(TAVIX_MSG_KEEP_ALIVE);
    EXPECT_TRUE(sink->waitForText("Unhandled notification type: 143"));
    // Both log lines have appeared by now, so both messages have been handled and the count cannot
    // still grow because of them.
    std::lock_guard<std::mutex> lock(log.mutex);
    EXPECT_EQ(log.events.size(), expected.size());
}

TEST_F(DaemonClientTest, KeepAliveOnlyForAKeepAliveHandle) {
    Start();
    tavix::ClientTimings().keepAliveIntervalMs = 0;  // every pass of the receive thread
    {
        BareHandle b(0);
        ASSERT_TRUE(b.connect());
        EventLog log;
        Listen(b, log);
        // Five notifications make the receive thread run its loop. With an interval of 0, a
        // keep-alive would be due each time if the handle's flag were ignored.
        for (int i = 0; i < 5; ++i) daemon->notify(TAVIX_MSG_FAULTS_CHANGED);
        ASSERT_TRUE(WaitForEvents(log, 5));
        EXPECT_EQ(daemon->count(TAVIX_MSG_KEEP_ALIVE), 0u);
    }
    // Set before the second handle connects; waiting for three messages shows that the keep-alive
    // repeats.
    tavix::ClientTimings().keepAliveIntervalMs = 20;
    BareHandle b(1);
    ASSERT_TRUE(b.connect());
    ASSERT_TRUE(daemon->waitFor(TAVIX_MSG_KEEP_ALIVE, 3));
    for (const auto& m : daemon->received())
        if (m.type == TAVIX_MSG_KEEP_ALIVE) {
            EXPECT_EQ(m.bytes, tavixtest::WireNotification(TAVIX_MSG_KEEP_ALIVE));
        }
}

// Must be a real handler: SIG_IGN would not interrupt a blocking call, and the default action of
// SIGUSR1 ends the process.
void Ignore_Signal(int) {}

TEST_F(DaemonClientTest, SignalsEndNoWait) {
    BareHandle& b = Connect();
    struct sigaction sa {};
    sa.sa_handler = Ignore_Signal;  // no SA_RESTART: waits see EINTR
    sigaction(SIGUSR1, &sa, nullptr);

    // The 300 ms delay keeps the caller waiting through many rounds of the 5 ms signal loop.
    daemon->scriptOnce(TAVIX_MSG_SET_TIME, ScriptedReply::Delayed(300ms));
    std::atomic<bool> done{false};
    const pthread_t waiter = pthread_self();
    // Signals the waiting caller, the process as a whole and the receive thread, so each blocking
    // wait gets interrupted, wherever the process-wide signal lands.
    std::thread pester([&] {
        while (!done) {
            pthread_kill(waiter, SIGUSR1);
            ::kill(getpid(), SIGUSR1);
            pthread_kill(b.h.socketClient.recvThread, SIGUSR1);
            std::this_thread::sleep_for(5ms);
        }
    });
    const uint8_t seconds[4] = {0, 0, 0, 0x60};
    QueuedRequest* slot = TavixSendRequest(&b.h, TAVIX_MSG_SET_TIME, 12, seconds);
    EXPECT_EQ(TavixWaitForResponse(&b.h, slot, nullptr, 0), 1) << "a signal does not end the wait";
    // The flag has to be set before the join, as the signalling thread loops until it sees it.
    done = true;
    pester.join();

    // The receive thread still listens.
    slot = TavixSendRequest(&b.h, TAVIX_MSG_RESTART_NETWORK, 8, nullptr);
    EXPECT_EQ(TavixWaitForResponse(&b.h, slot, nullptr, 0), 1);
    EXPECT_FALSE(sink->contains("Select canceled"));
    signal(SIGUSR1, SIG_DFL);
}

TEST_F(DaemonClientTest, DaemonGoingAwayEndsTheReceiveThreadAndNotTheProgram) {
    Start();
    // With the default action a SIGPIPE would kill the test program, so reaching the end proves
    // that the sends suppress it.
    signal(SIGPIPE, SIG_DFL);  // a send into the closed socket must not raise it
    BareHandle b;
    ASSERT_TRUE(b.connect());
    // Counted after the connect and so including the receive thread, which is why the count is
    // expected to drop by one.
    const int threads = tavixtest::ThreadCount();
    daemon->hangUp();
    EXPECT_TRUE(sink->waitForText("Connection to sprockd lost"));
    EXPECT_TRUE(WaitUntil([&] { return tavixtest::ThreadCount() == threads - 1; })) << "the receive thread ended";
    EXPECT_EQ(TavixSendRequest(&b.h, TAVIX_MSG_RESTART_NETWORK, 8, nullptr), nullptr);
    EXPECT_EQ(TavixSendNotification(&b.h, TAVIX_MSG_RELOAD_LOG_CONFIG), 0);
    EXPECT_TRUE(sink->waitForText("Unable to send notification (128) to sprockd: 32 - Broken pipe"));
    // Losing the peer ends the receive thread but leaves the state for the owner to clean up, so
    // disconnect() is still needed.
    EXPECT_EQ(b.h.socketClient.connected, 1u) << "deaf, not disconnected";
    b.disconnect();
}

// With a wrong version or length the client cannot tell where the next message starts, so it stops
// reading and does not try to resynchronise. The length 7 is shorter than the 8-byte header that
// it is meant to include.
TEST_F(DaemonClientTest, UnframeableMessagesEndTheReceiveThread) {
    Start();
    const struct {
        const char* name;
        Bytes message;
        const char* logged;
    } cases[] = {
        {"version 2", tavixtest::WireHeader(TAVIX_MSG_LAYOUT_ACTIVATED, 0, 8, 2), "Error, invalid version from server: 2"},
        {"length 7", tavixtest::WireHeader(TAVIX_MSG_LAYOUT_ACTIVATED, 0, 7), "Invalid message length from sprockd: 7"},
        {"length 8193", tavixtest::WireHeader(TAVIX_MSG_RESULT, 3, 8193), "Invalid message length from sprockd: 8193"},
    };
    for (const auto& c : cases) {
        // Each row needs a new connection, because the receive thread of the previous one has
        // ended.
        BareHandle b;
        ASSERT_TRUE(b.connect());
        const int threads = tavixtest::ThreadCount();
        daemon->sendToAll(c.message);
        EXPECT_TRUE(sink->waitForText(c.logged)) << c.name;
        EXPECT_TRUE(WaitUntil([&] { return tavixtest::ThreadCount() == threads - 1; })) << c.name;
    }
}

// A disconnect must not destroy the semaphores under a caller that is still waiting on one, so it
// has to hold until the count of waiters is back at 0.
TEST_F(DaemonClientTest, DisconnectWaitsForCallersStillWaiting) {
    BareHandle& b = Connect();
    tavix::ClientTimings().requestTimeoutMs = 1500;
    daemon->script(TAVIX_MSG_SET_TIME, ScriptedReply::Silent());
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        const uint8_t seconds[4] = {0, 0, 0, 0x60};
        QueuedRequest* slot = TavixSendRequest(&b.h, TAVIX_MSG_SET_TIME, 12, seconds);
        EXPECT_EQ(TavixWaitForResponse(&b.h, slot, nullptr, 0), 0);
        returned = true;
    });
    ASSERT_TRUE(daemon->waitFor(TAVIX_MSG_SET_TIME, 1));
    // Seeing the request at the daemon proves just that it was sent. The waiters count shows that
    // the caller has entered its wait, which is the state the disconnect has to meet.
    ASSERT_TRUE(WaitUntil([&] {
        pthread_mutex_lock(&b.h.socketClient.queueMutex);
        bool waiting = b.h.socketClient.waiters == 1;
        pthread_mutex_unlock(&b.h.socketClient.queueMutex);
        return waiting;
    }));
    b.disconnect();
    // The waiter was in its wait when the disconnect began; the disconnect
    // returned only once it had left, before the semaphores were destroyed.
    EXPECT_EQ(b.h.socketClient.waiters, 0u);
    waiter.join();
    EXPECT_TRUE(returned.load());
}

TEST_F(DaemonClientTest, SocketPathThatDoesNotFitIsRefused) {
    Start();
    // A Unix socket path has room for 108 bytes on Linux. The slash, the 100 letters and
    // "/tmp/sprock.sock" already make 117, whatever the length of the test root.
    std::string longRoot = daemon->root().dir() + "/" + std::string(100, 'r');
    ::mkdir(longRoot.c_str(), 0755);
    setenv("TAVIX_ROOT", longRoot.c_str(), 1);
    BareHandle b;
    EXPECT_FALSE(b.connect());
    EXPECT_TRUE(sink->waitForText("Socket path too long: "));
    // Restored so that whatever still runs during teardown finds the daemon's root again.
    setenv("TAVIX_ROOT", daemon->root().dir().c_str(), 1);
}

}  // namespace
