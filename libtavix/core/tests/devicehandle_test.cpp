// devicehandle_test.cpp - the device handle against a scripted daemon:
// initialisation and shutdown, events, layout transactions, capabilities,
// device commands and the end-user agreement state.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <pthread.h>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/sem.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "child_process.h"
#include "core/daemonclient.h"
#include "core/licensesec.h"
#include "log_sink.h"
#include "process_state.h"
#include "scripted_daemon.h"
#include "test_keys.h"
#include "tavix.h"

namespace {

using namespace std::chrono_literals;
using tavixtest::Bytes;
using tavixtest::LogSink;
using tavixtest::ScriptedDaemon;
using tavixtest::ScriptedReply;
using tavixtest::WaitUntil;

// Filled by the library's receive thread and read by the test thread. size() takes the lock so
// WaitUntil can poll it; the tests read codes and userSeen directly only after the expected count
// has been seen and no further event is due.
struct Events {
    std::mutex mutex;
    std::vector<int> codes;
    void* userSeen = nullptr;
    size_t size() {
        std::lock_guard<std::mutex> lock(mutex);
        return codes.size();
    }
};

// userSeen keeps the pointer the library handed back, so a test can check that it is the one given
// to SetTavixEventCallback.
void CollectEvent_Callback(void* user, int event, int) {
    auto* e = static_cast<Events*>(user);
    std::lock_guard<std::mutex> lock(e->mutex);
    e->codes.push_back(event);
    e->userSeen = user;
}

// Start brings up the daemon, the log and the key but opens no handle, for tests that count
// resources, script the daemon first or need none. Init does the same, then opens h and registers
// the callback. An ASSERT inside these helpers only returns from the helper, so the test body goes
// on after such a failure.
class DeviceHandleTest : public ::testing::Test {
protected:
    // The timings are shared by the whole process, so they are set before a handle is opened.
    // Retries and the reboot delay are cut to keep tests quick, while the one-minute keep-alive
    // interval leaves no repeat to disturb the message counts.
    void SetUp() override {
        auto& t = tavix::ClientTimings();
        t.requestTimeoutMs = 3000;
        t.connectRetryMs = 1;
        t.keepAliveIntervalMs = 60000;
        t.rebootDelayMs = 0;
    }
    // Runs while the daemon, the sink and events still exist, so the receive thread is gone before
    // the members it may touch are destroyed. It also covers tests that never opened h, which is
    // why h starts zeroed.
    void TearDown() override {
        ShutdownTavix(&h);
        ShutdownTavix(&h);  // a second shutdown does nothing
    }
    // The daemon comes first because the key is installed under its root. With key false that root
    // has no public key, which is how a test makes initialisation fail before it connects.
    void Start(ScriptedDaemon::Options options = {}, bool key = true) {
        daemon = std::make_unique<ScriptedDaemon>(options);
        sink = std::make_unique<LogSink>();
        ASSERT_EQ(InitializeLog("devicehandle_test", nullptr), 1);
        if (key) tavixtest::InstallTestPublicKey(daemon->root());
    }
    void Init(uint32_t keepAlive = 0) {
        Start();
        ASSERT_EQ(InitTavixEx(&h, keepAlive), 1);
        SetTavixEventCallback(&h, &events, CollectEvent_Callback);
    }
    // Every message the receive thread read before this one has been handled.
    void RoundTrip() {
        // The length 8 is a bare header with no payload. The reply travels behind any notification
        // already sent on the same connection, so once the wait returns, a test can claim that an
        // event did not arrive.
        QueuedRequest* slot = TavixSendRequest(&h, TAVIX_MSG_RESTART_NETWORK, 8, nullptr);
        ASSERT_EQ(TavixWaitForResponse(&h, slot, nullptr, 0), 1);
    }
    std::unique_ptr<ScriptedDaemon> daemon;
    std::unique_ptr<LogSink> sink;
    TavixHandle h{};
    Events events;
};

TEST_F(DeviceHandleTest, InitAndShutdown) {
    Start();
    // The baselines are taken after Start, so threads and descriptors of the test's own helpers
    // are already counted. The handle without keep-alive may then add exactly one thread.
    const int threads = tavixtest::ThreadCount();
    const int fds = tavixtest::OpenFdCount();
    ASSERT_EQ(InitTavix(&h), 1);
    EXPECT_EQ(h.initialized, 1u);
    EXPECT_EQ(h.keepAlive, 0u);
    EXPECT_TRUE(tavix::HaveKeyContext());
    EXPECT_EQ(tavixtest::ThreadCount(), threads + 1);
    // The key file is installed and a context is already held, so this refusal comes from the
    // second context, not from a missing key.
    EXPECT_FALSE(LicenseSecInit(daemon->root().path(LICENSE_PUBLIC_KEY_FILE).c_str(), 0)) << "one context";

    ShutdownTavix(&h);
    EXPECT_EQ(h.initialized, 0u);
    EXPECT_FALSE(tavix::HaveKeyContext());
    EXPECT_EQ(tavixtest::ThreadCount(), threads);
    // The daemon's end may close slightly later than ours. Waiting until it has no client keeps
    // the descriptor count below from being taken too early.
    EXPECT_TRUE(daemon->waitForConnected(0));
    EXPECT_EQ(tavixtest::OpenFdCount(), fds);
    EXPECT_EQ(ReloadLogConfig(&h), 0) << "a shut-down handle sends nothing";
}

TEST_F(DeviceHandleTest, AShutDownHandleIsTheCallersStorageAgain) {
    // Once ShutdownTavix returns, the caller may free or reuse the handle's
    // storage: nothing the library does later may answer from it or send
    // through it.
    Init();
    // One successful read fills the cache first; otherwise the zeros after the shutdown could just
    // mean there was nothing to return.
    TapCapabilities caps;
    ASSERT_EQ(GetTapCapabilities(&h, &caps), 1);
    ShutdownTavix(&h);
    EXPECT_EQ(GetTapCapabilities(&h, &caps), 0) << "no cached record from a shut-down handle";
    TapHardwareCapabilities hw;
    EXPECT_EQ(GetHardwareCapabilities(&h, &hw), 0);
    char id[40];
    EXPECT_EQ(GetHardwareBoardId(&h, id), 0);

    // The storage now holds what looks like some live connection.
    int pair[2];
    // Whatever is written to pair[0] can be read from pair[1]. The sockets are non-blocking, so a
    // stray send could not hang the test.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
    std::vector<uint8_t> scratch(TAVIX_MESSAGE_BUFFER_SIZE);
    // The fake handle gets the fields a live one would have: initialized, connected, a valid
    // socket and a send buffer. If the library still kept a pointer to this storage, it would find
    // a usable connection and the bytes would show up at pair[1].
    std::memset(&h, 0, sizeof h);
    pthread_mutex_init(&h.apiMutex, nullptr);
    h.initialized = 1;
    h.socketClient.connected = 1;
    h.socketClient.socket = pair[0];
    h.socketClient.sendBuffer = scratch.data();
    ASSERT_EQ(WriteAlert(ALERT_SEV_INFO, "%s", "written after the shutdown"), 1);
    uint8_t got[16];
    // Both ends are still open, so -1 means that nothing is queued; a closed peer would have given
    // 0.
    EXPECT_EQ(recv(pair[1], got, sizeof got, MSG_DONTWAIT), -1) << "the alert was sent through the old storage";
    pthread_mutex_destroy(&h.apiMutex);
    // TearDown passes this storage to ShutdownTavix again. Zeroed, it reads as not initialised, so
    // the fake socket and the vector's memory are not taken for the library's own.
    std::memset(&h, 0, sizeof h);
    close(pair[0]);
    close(pair[1]);
}

TEST_F(DeviceHandleTest, InitFailuresLeaveNothingBehind) {
    Start(ScriptedDaemon::Options{}, false);
    const int threads = tavixtest::ThreadCount();
    const int fds = tavixtest::OpenFdCount();
    // The first failure comes early: the key is loaded before the daemon is contacted, so no
    // client is ever accepted.
    EXPECT_EQ(InitTavixEx(&h, 1), 0);
    EXPECT_TRUE(sink->waitForText("Error initializing LicenseSec library!"));
    EXPECT_EQ(daemon->acceptedClients(), 0) << "no key, no connection";

    tavixtest::InstallTestPublicKey(daemon->root());
    // The second failure comes late, with the key loaded and the connection made, so there is more
    // to undo: the context, the thread and the socket. The refusal is scripted for one handshake
    // only, which lets the third attempt succeed.
    daemon->scriptOnce(TAVIX_MSG_HANDSHAKE, ScriptedReply::Result(TAVIX_RESULT_FAILED));
    EXPECT_EQ(InitTavixEx(&h, 1), 0);
    EXPECT_TRUE(sink->waitForText("Handshake refused by sprockd"));
    EXPECT_EQ(h.initialized, 0u);
    EXPECT_FALSE(tavix::HaveKeyContext());
    EXPECT_EQ(tavixtest::ThreadCount(), threads);
    EXPECT_TRUE(daemon->waitForConnected(0));
    EXPECT_EQ(tavixtest::OpenFdCount(), fds);
    EXPECT_EQ(InitTavixEx(&h, 1), 1) << "and the next attempt starts afresh";
}

TEST_F(DeviceHandleTest, KeepAliveHandleSendsItsFirstAtOnce) {
    // SetUp's interval is 60000 ms, so a handle that waited one interval before its first message
    // would send it a minute late.
    Init(1);
    EXPECT_TRUE(daemon->waitFor(TAVIX_MSG_KEEP_ALIVE, 1));
}

TEST_F(DeviceHandleTest, EventCallbackCanBeClearedAndSet) {
    Init();
    daemon->notify(TAVIX_MSG_LAYOUT_ACTIVATED);
    ASSERT_TRUE(WaitUntil([&] { return events.size() == 1; }));
    EXPECT_EQ(events.codes[0], TAVIX_EVENT_LAYOUT_ACTIVATED);
    EXPECT_EQ(events.userSeen, &events);

    ClearTavixEventCallback(&h);
    daemon->notify(TAVIX_MSG_REBOOT);
    // Checking the count straight after notify could pass merely because the message had not
    // arrived yet. The round trip proves it was handled with no callback set.
    RoundTrip();
    EXPECT_EQ(events.size(), 1u);

    SetTavixEventCallback(&h, &events, CollectEvent_Callback);
    daemon->notify(TAVIX_MSG_FACTORY_RESET);
    // The second code being the factory reset also shows that the reboot event was dropped, not
    // held back until a callback was set again.
    ASSERT_TRUE(WaitUntil([&] { return events.size() == 2; }));
    EXPECT_EQ(events.codes[1], TAVIX_EVENT_FACTORY_RESET);
}

TEST_F(DeviceHandleTest, ForwardedEventsReachEveryClientTheSenderIncluded) {
    Init();
    // kind doubles as the row index, so kind + 1 is the running total of both forwarded messages
    // and events: kind 2 waits for the third of each.
    const struct {
        int kind;
        uint8_t inner;
        int event;
    } rows[] = {{0, TAVIX_MSG_LAYOUT_ACTIVATED, TAVIX_EVENT_LAYOUT_ACTIVATED},
                {1, TAVIX_MSG_CAPABILITIES_CHANGED, TAVIX_EVENT_CAPABILITIES_CHANGED},
                {2, TAVIX_MSG_NEW_ALERT, TAVIX_EVENT_NEW_ALERT}};
    for (const auto& r : rows) {
        ASSERT_EQ(SendForwardedEvent(&h, r.kind), 1) << r.kind;
        ASSERT_TRUE(daemon->waitFor(TAVIX_MSG_FORWARD_EVENT, static_cast<size_t>(r.kind + 1)));
        EXPECT_EQ(daemon->received().back().bytes, tavixtest::WireForwardedEvent(r.inner));
        // The event comes back to the sender through the daemon, so it is waited for separately
        // from the daemon's receipt of the message.
        ASSERT_TRUE(WaitUntil([&] { return events.size() == static_cast<size_t>(r.kind + 1); }));
        EXPECT_EQ(events.codes.back(), r.event);
    }
    // 3 and -1 lie just outside the valid kinds 0 to 2. They are refused before anything is sent,
    // so the count below stays at 3.
    for (int bad : {3, -1}) {
        EXPECT_EQ(SendForwardedEvent(&h, bad), 0);
        EXPECT_TRUE(sink->waitForText("Invalid event type: " + std::to_string(bad)));
    }
    EXPECT_EQ(daemon->count(TAVIX_MSG_FORWARD_EVENT), 3u);

    // Every alert this process writes is forwarded as a new-alert event.
    ASSERT_EQ(WriteAlert(ALERT_SEV_INFO, "%s", "a port dropped packets"), 1);
    ASSERT_TRUE(daemon->waitFor(TAVIX_MSG_FORWARD_EVENT, 4));
    EXPECT_EQ(daemon->received().back().bytes, tavixtest::WireForwardedEvent(TAVIX_MSG_NEW_ALERT));
}

TEST_F(DeviceHandleTest, CapabilitiesAreCachedUntilACapabilitiesEvent) {
    Start();
    Bytes caps(168);
    // The values wrap at 256 but none repeats within 168 bytes, so a shifted copy would show. Byte
    // 152 is 0xA0 + 152 = 312, which wraps to 0x38, the start of the board id expected below.
    for (size_t i = 0; i < caps.size(); ++i) caps[i] = static_cast<uint8_t>(0xA0 + i);
    daemon->setCapabilities(caps);
    ASSERT_EQ(InitTavix(&h), 1);
    SetTavixEventCallback(&h, &events, CollectEvent_Callback);

    TapCapabilities got;
    ASSERT_EQ(GetTapCapabilities(&h, &got), 1);
    EXPECT_EQ(std::memcmp(&got, caps.data(), 168), 0);
    ASSERT_EQ(GetTapCapabilities(&h, &got), 1);
    EXPECT_EQ(daemon->count(TAVIX_MSG_GET_CAPABILITIES), 1u) << "the second read uses the cache";

    TapHardwareCapabilities hw;
    ASSERT_EQ(GetHardwareCapabilities(&h, &hw), 1);
    // The hardware capabilities are the first 12 bytes of the same record, and like the board id
    // they are served from the cache without another request.
    EXPECT_EQ(std::memcmp(&hw, caps.data(), 12), 0);
    char id[40];
    ASSERT_EQ(GetHardwareBoardId(&h, id), 1);
    EXPECT_STREQ(id, "3839-3a3b-3c3d-3e3f-4041-4243-4445-4647");  // bytes 152-167
    EXPECT_EQ(daemon->count(TAVIX_MSG_GET_CAPABILITIES), 1u);

    // Byte 0 of the record is portCount.
    caps[0] = 12;
    daemon->setCapabilities(caps);
    daemon->notify(TAVIX_MSG_CAPABILITIES_CHANGED);
    // The cache must already be marked stale when the callback runs, since the read that follows
    // the event has to fetch the new record.
    ASSERT_TRUE(WaitUntil([&] { return events.size() == 1; }));
    EXPECT_EQ(events.codes[0], TAVIX_EVENT_CAPABILITIES_CHANGED);
    ASSERT_EQ(GetTapCapabilities(&h, &got), 1);
    EXPECT_EQ(got.portCount, 12);
    EXPECT_EQ(daemon->count(TAVIX_MSG_GET_CAPABILITIES), 2u);

    ASSERT_EQ(UpdateCapabilities(&h, 1), 1);
    EXPECT_EQ(daemon->count(TAVIX_MSG_GET_CAPABILITIES), 3u) << "force fetches again";

    // A failed fetch leaves the cache as it was.
    daemon->notify(TAVIX_MSG_CAPABILITIES_CHANGED);
    ASSERT_TRUE(WaitUntil([&] { return events.size() == 2; }));
    daemon->scriptOnce(TAVIX_MSG_GET_CAPABILITIES, ScriptedReply::Result(TAVIX_RESULT_FAILED));
    // The stale record is not passed off as current: the caller gets 0, though the old values
    // remain in the handle.
    EXPECT_EQ(GetTapCapabilities(&h, &got), 0);
    EXPECT_EQ(h.capabilities.portCount, 12);
    EXPECT_EQ(GetTapCapabilities(nullptr, &got), 0);
    EXPECT_EQ(GetHardwareBoardId(&h, nullptr), 0);
}

TEST_F(DeviceHandleTest, CapabilitiesEventDuringAFetchMakesItStale) {
    // The daemon changed its record while our request was on its way: the
    // reply may be the old record, so the next reader fetches again.
    Init();
    ScriptedReply r;
    // The notification goes out ahead of the reply, so it arrives while the fetch is still
    // pending.
    r.before = tavixtest::WireNotification(TAVIX_MSG_CAPABILITIES_CHANGED);
    daemon->scriptOnce(TAVIX_MSG_GET_CAPABILITIES, r);
    TapCapabilities got;
    // This fetch still succeeds, but its record stays marked stale. The second read therefore
    // fetches again, making 2 requests, and the third uses the cache, leaving the count at 2.
    ASSERT_EQ(GetTapCapabilities(&h, &got), 1);
    ASSERT_EQ(GetTapCapabilities(&h, &got), 1);
    EXPECT_EQ(daemon->count(TAVIX_MSG_GET_CAPABILITIES), 2u);
    ASSERT_EQ(GetTapCapabilities(&h, &got), 1);
    EXPECT_EQ(daemon->count(TAVIX_MSG_GET_CAPABILITIES), 2u);
}

TEST_F(DeviceHandleTest, FormatBoardId) {
    const struct {
        uint8_t first;
        uint8_t step;
        const char* text;
    } rows[] = {
        {0x00, 0, "0000-0000-0000-0000-0000-0000-0000-0000"},
        {0x01, 1, "0102-0304-0506-0708-090a-0b0c-0d0e-0f10"},
        {0xff, 0, "ffff-ffff-ffff-ffff-ffff-ffff-ffff-ffff"},
    };
    for (const auto& r : rows) {
        uint8_t id[16];
        for (int i = 0; i < 16; ++i) id[i] = static_cast<uint8_t>(r.first + r.step * i);
        // 16 bytes give 32 hex digits and 7 dashes, 39 characters, and the terminator makes 40.
        // The 41st byte is a guard that must keep its '#'.
        char text[41];
        std::memset(text, '#', sizeof text);
        FormatBoardId(text, id);
        EXPECT_STREQ(text, r.text);
        EXPECT_EQ(std::strlen(text), 39u);
        EXPECT_EQ(text[40], '#') << "40 bytes at most";
    }
    FormatBoardId(nullptr, nullptr);  // nothing happens
}

TEST_F(DeviceHandleTest, LayoutTransactionsSerialiseAndDieWithTheirHolder) {
    Init();
    EXPECT_EQ(BeginTavixLayoutTransaction(nullptr), 0);
    ASSERT_EQ(BeginTavixLayoutTransaction(&h), 1);
    // The semaphore stands at 1 when no transaction is open and at 0 while one is held.
    EXPECT_EQ(daemon->layoutSemaphoreValue(), 0);

    std::atomic<bool> second{false};
    // The other thread uses the same handle, so the transaction excludes threads sharing a handle
    // as well.
    std::thread other([&] {
        if (BeginTavixLayoutTransaction(&h)) {
            second = true;
            EndTavixLayoutTransaction(&h);
        }
    });
    // GETNCNT counts those blocked until the value rises. Without this wait, second could be false
    // simply because the thread had not started.
    EXPECT_TRUE(WaitUntil([&] { return semctl(h.layoutSemId, 0, GETNCNT) == 1; })) << "the other waits";
    EXPECT_FALSE(second.load()) << "the unit is taken";
    EndTavixLayoutTransaction(&h);
    other.join();
    EXPECT_TRUE(second.load());
    EXPECT_EQ(daemon->layoutSemaphoreValue(), 1);

    // A holder that dies inside its transaction gives the unit back.
    EXPECT_EQ(tavixtest::RunInChild([&] {
                  ASSERT_EQ(BeginTavixLayoutTransaction(&h), 1);
                  _exit(0);
              }),
              0);
    EXPECT_EQ(daemon->layoutSemaphoreValue(), 1);
    EXPECT_EQ(BeginTavixLayoutTransaction(&h), 1);
    EndTavixLayoutTransaction(&h);
}

// A signal that ends the wait for the unit fails the begin (0) and takes
// nothing; the holder's transaction goes on.
TEST_F(DeviceHandleTest, ASignalEndsTheWaitForATransactionWithZero) {
    Init();
    struct sigaction action {};
    // The handler must exist though it does nothing: an ignored signal would not interrupt the
    // wait, and the default action of SIGUSR2 would end the test process.
    action.sa_handler = [](int) {};
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR2, &action, &previous), 0);  // no SA_RESTART
    ASSERT_EQ(BeginTavixLayoutTransaction(&h), 1);
    // Starts at -1, so a 0 can only have come from the call.
    std::atomic<int> result{-1};
    std::thread other([&] { result = BeginTavixLayoutTransaction(&h); });
    // The signal must find the thread already blocked. Sent earlier, it would be used up before
    // the wait began, and join would hang because this thread holds the unit.
    EXPECT_TRUE(WaitUntil([&] { return semctl(h.layoutSemId, 0, GETNCNT) == 1; })) << "the other waits";
    pthread_kill(other.native_handle(), SIGUSR2);
    other.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(daemon->layoutSemaphoreValue(), 0) << "the holder keeps the unit";
    EndTavixLayoutTransaction(&h);
    EXPECT_EQ(daemon->layoutSemaphoreValue(), 1);
    // Signal handling belongs to the whole process, so it is put back for the tests that follow.
    sigaction(SIGUSR2, &previous, nullptr);
}

TEST_F(DeviceHandleTest, NotificationCommands) {
    Init();
    const struct {
        const char* name;
        int (*command)(TavixHandle*);
        uint8_t type;
    } rows[] = {
        {"ReloadLogConfig", ReloadLogConfig, TAVIX_MSG_RELOAD_LOG_CONFIG},
        {"ReloadTimeConfig", ReloadTimeConfig, TAVIX_MSG_RELOAD_TIME_CONFIG},
        {"RebootDevice", RebootDevice, TAVIX_MSG_REBOOT},
        {"FactoryReset", FactoryReset, TAVIX_MSG_FACTORY_RESET},
        {"FactoryClean", FactoryClean, TAVIX_MSG_FACTORY_CLEAN},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(r.command(&h), 1) << r.name;
        // Notifications get no reply, so the command can return before the daemon has read the
        // message. Each row has its own type, so a count of 1 is enough.
        ASSERT_TRUE(daemon->waitFor(r.type, 1)) << r.name;
        EXPECT_EQ(daemon->received().back().bytes, tavixtest::WireNotification(r.type)) << r.name;
        EXPECT_EQ(r.command(nullptr), 0) << r.name;
    }
}

TEST_F(DeviceHandleTest, TimeAndOptionsRequests) {
    Init();
    ASSERT_EQ(ManuallySetTime(&h, 0x65432100u), 1);
    // The call returns only after the daemon's reply, so the request is already recorded and needs
    // no waitFor.
    Bytes time = daemon->received().back().bytes;
    // The big-endian value at bytes 2 and 3 is taken from the message itself, so this check does
    // not pin it. The total of 12 is the 8-byte header plus 4 bytes of payload.
    EXPECT_EQ(tavixtest::CheckWireHeader(time, TAVIX_MSG_SET_TIME, TavixGetBE16(time.data() + 2), 12), "");
    EXPECT_EQ(Bytes(time.begin() + 8, time.end()), (Bytes{0x00, 0x21, 0x43, 0x65})) << "seconds little-endian";

    TapOptions options{};
    // validMask marks the power state as the one option being set.
    options.validMask = TAP_OPTION_POWER_STATE;
    options.powerState = TAP_RUN_STATE_POWERED_OFF;
    ASSERT_EQ(SetTapOptions(&h, options), 1);
    Bytes sent = daemon->received().back().bytes;
    EXPECT_EQ(tavixtest::CheckWireHeader(sent, TAVIX_MSG_SET_TAP_OPTIONS, TavixGetBE16(sent.data() + 2), 12), "");
    EXPECT_EQ(Bytes(sent.begin() + 8, sent.end()), (Bytes{0x02, 0x00, 0x03, 0x00}));

    // Two different failure results are scripted for the two requests; both reach the caller as 0,
    // each with its own log line.
    daemon->scriptOnce(TAVIX_MSG_SET_TIME, ScriptedReply::Result(TAVIX_RESULT_FAILED));
    EXPECT_EQ(ManuallySetTime(&h, 100), 0);
    EXPECT_TRUE(sink->waitForText("Unable to set the time."));
    daemon->scriptOnce(TAVIX_MSG_SET_TAP_OPTIONS, ScriptedReply::Result(TAVIX_RESULT_NO_RESOURCE));
    EXPECT_EQ(SetTapOptions(&h, options), 0);
    EXPECT_TRUE(sink->waitForText("Unable to set the options."));
    EXPECT_EQ(ManuallySetTime(nullptr, 0x65432100u), 0);
    EXPECT_EQ(SetTapOptions(nullptr, options), 0);
}

TEST_F(DeviceHandleTest, EndUserAgreement) {
    Start();
    // A trailing newline in either file does not matter. "123456" is cut to 1234 and so matches.
    // The last row guards against text that is not a number being read as 0 and then matching an
    // accepted "0".
    const struct {
        const char* version;   // nullptr: no file
        const char* accepted;  // nullptr: no file
        int result;
        const char* logged;
    } rows[] = {
        {"12\n", "12", 1, nullptr},
        {"12\n", nullptr, 0, nullptr},
        {"12", "11\n", 0, nullptr},
        {"123456", "1234", 1, nullptr},  // only the first 4 bytes count
        {nullptr, "12", 0, "Unable to read EULA version from file: /etc/defaults/EULAVersion.txt!"},
        {"none", "0", 0, "Unable to read EULA version from file: /etc/defaults/EULAVersion.txt!"},
    };
    // Both files are removed for each row, so a null column really means a missing file and not
    // one left by the row before.
    for (const auto& r : rows) {
        ::unlink(daemon->root().path(TAVIX_EULA_VERSION_FILE).c_str());
        ::unlink(daemon->root().path(TAVIX_EULA_ACCEPT_FILE).c_str());
        if (r.version) daemon->root().writeFile(TAVIX_EULA_VERSION_FILE, r.version);
        if (r.accepted) daemon->root().writeFile(TAVIX_EULA_ACCEPT_FILE, r.accepted);
        // The last two rows log the same text, so without clearing, the second could pass on the
        // first one's record.
        sink->clear();
        EXPECT_EQ(IsEULAAccepted(), r.result) << (r.version ? r.version : "-") << "/" << (r.accepted ? r.accepted : "-");
        // Records arrive in order: after this one, every earlier one is there.
        OutputLogU(LOG_SEV_INFO, LOG_CAT_NONE, "row done");
        ASSERT_TRUE(sink->waitForText("row done"));
        EXPECT_EQ(sink->contains("Unable to read EULA"), r.logged != nullptr);
        if (r.logged) {
            EXPECT_TRUE(sink->contains(r.logged));
        }
    }

    daemon->root().writeFile(TAVIX_EULA_VERSION_FILE, "12\n");
    ::unlink(daemon->root().path(TAVIX_EULA_ACCEPT_FILE).c_str());
    AcceptEULA();
    // The accepted version is written without the newline that the version file has.
    EXPECT_EQ(daemon->root().readFile(TAVIX_EULA_ACCEPT_FILE), "12");
    EXPECT_EQ(IsEULAAccepted(), 1);

    ::unlink(daemon->root().path(TAVIX_EULA_VERSION_FILE).c_str());
    // With no version to accept, the earlier acceptance is left as it was, neither emptied nor
    // removed. The message here has quotes around the path, so it cannot be confused with the one
    // logged by the table rows.
    AcceptEULA();
    EXPECT_TRUE(sink->waitForText("Unable to read EULA version from file: '/etc/defaults/EULAVersion.txt'!"));
    EXPECT_EQ(daemon->root().readFile(TAVIX_EULA_ACCEPT_FILE), "12");
}

TEST_F(DeviceHandleTest, ParserAsksTheFiltersStoreWhetherAReferencedFilterExists) {
    Init();
    // The filters directory is created under the daemon's root before the save, which stores the
    // filter there.
    daemon->root().makeDir("/var/hwconfig/filters");
    TapFilter filter{};
    std::strcpy(filter.name, "webservers");
    std::strcpy(filter.expression, "tcp port 80");
    uint32_t inUse = 0;
    ASSERT_EQ(SaveTapFilter(&filter, &inUse), 1);
    EXPECT_EQ(TavixFilterExists("webservers"), 1);
    EXPECT_EQ(TavixFilterExists("nosuch"), 0);

    char error[256] = "";
    // ${webservers} refers to the filter just saved, so parsing succeeds only if the lookup finds
    // it. The caller owns the returned tree and frees it.
    BPFNode* tree = ParseBPF("${webservers} and udp", sizeof error, error);
    EXPECT_NE(tree, nullptr) << error;
    FreeBPFTree(tree);
    // An unknown name fails the whole parse: no tree is returned, and the error buffer names the
    // missing filter.
    EXPECT_EQ(ParseBPF("${nosuch} and udp", sizeof error, error), nullptr);
    EXPECT_NE(std::strstr(error, "filter name (nosuch) is not defined"), nullptr) << error;
}

}  // namespace
