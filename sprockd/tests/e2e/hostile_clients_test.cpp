// The real sprockd against clients that flood it, pipeline requests without
// reading, or stall in the middle of a message, while well-behaved clients
// (device library handles in child processes, or raw connections) go on
// being answered in their usual time and stay connected.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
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
using Clock = std::chrono::steady_clock;
using tavixtest::Bytes;
using tavixtest::Child;
using tavixtest::ReadMessage;
using tavixtest::SendBytes;
using tavixtest::Signal;
using tavixtest::TextFormat;
using tavixtest::WaitUntil;

// A round trip that takes longer than this is not the usual service. On an
// idle daemon it takes well under a millisecond, but a loaded machine can
// hold either process up for a good part of a second. A daemon that waited
// on a hostile client would hold the others up for at least the shortest of
// its give-up times (a partial message's, 3 s): half of that tells the two
// apart.
constexpr auto kUsualRoundTrip =
    std::chrono::milliseconds(std::min(kPartialMessageTimeoutMs, kClientQueueDeadlineMs) / 2);

// A handshake on a raw connection, answered: the time it took, or -1 ms when
// no answer came. The daemon's own 8-byte notifications may come first.
std::chrono::milliseconds RoundTrip(int fd, uint16_t requestId) {
    const auto start = Clock::now();
    if (!SendBytes(fd, tavixtest::WireHeader(TAVIX_MSG_HANDSHAKE, requestId, 8))) return -1ms;
    for (;;) {
        Bytes m = ReadMessage(fd);
        if (m.empty()) return -1ms;
        if (m.size() == 8) continue;
        if (tavixtest::CheckHandshakeReply(m, requestId) != "") return -1ms;
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    }
}

class HostileClients : public tavixtest::RunningDaemonTest {
protected:
    void SetUp() override { StartDaemon("hostile_clients_test", 100); }

    // A library handle in a child process that asks for the capabilities
    // over and over until stop is posted: every answer comes within the
    // usual time, and the handle is still connected at the end.
    std::unique_ptr<Child> wellBehaved(Signal& ready, Signal& stop, bool keepAlive) {
        return std::make_unique<Child>([&ready, &stop, keepAlive] {
            TavixHandle h{};
            ASSERT_EQ(keepAlive ? InitTavixEx(&h, 1) : InitTavix(&h), 1);
            std::atomic<int> events{0};
            SetTavixEventCallback(&h, &events, [](void* user, int, int) { ++*static_cast<std::atomic<int>*>(user); });
            ready.post();
            int rounds = 0;
            auto slowest = 0ms;
            while (!stop.posted()) {
                const auto start = Clock::now();
                ASSERT_EQ(UpdateCapabilities(&h, 1), 1) << "round " << rounds;
                slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start));
                ++rounds;
                std::this_thread::sleep_for(2ms);
            }
            EXPECT_LE(slowest, kUsualRoundTrip) << "over " << rounds << " rounds";
            EXPECT_GT(rounds, 10);
            EXPECT_EQ(UpdateCapabilities(&h, 1), 1) << "still connected";
            ShutdownTavix(&h);
        });
    }
};

TEST_F(HostileClients, AFloodOfForwardedEventsCutsNobodyOffAndTheWatchdogIsFed) {
    constexpr int kWellBehaved = 3;  // the first sends keep-alives, as the REST service does
    Signal ready, stop;
    std::vector<std::unique_ptr<Child>> clients;
    for (int i = 0; i < kWellBehaved; ++i) clients.push_back(wellBehaved(ready, stop, i == 0));
    for (int i = 0; i < kWellBehaved; ++i) ASSERT_TRUE(ready.wait());

    // 10,000 forwarded "layout activated" events in one write, from a client
    // that reads nothing meanwhile.
    int flooder = connectRaw();
    ASSERT_GE(flooder, 0);
    ASSERT_NE(RoundTrip(flooder, 1), -1ms);
    constexpr int kBurst = 10000;
    const Bytes one = tavixtest::WireForwardedEvent(TAVIX_MSG_LAYOUT_ACTIVATED);
    Bytes burst;
    for (int i = 0; i < kBurst; ++i) burst.insert(burst.end(), one.begin(), one.end());
    ASSERT_TRUE(SendBytes(flooder, burst));  // returns once the daemon has read most of it
    // The well-behaved clients keep asking while the daemon works through it.
    std::this_thread::sleep_for(1s);
    stop.post();
    for (auto& c : clients) EXPECT_EQ(c->wait(), 0);

    // The flooder was not dropped either: its pending notifications were
    // merged. Once it reads its backlog it is answered.
    EXPECT_FALSE(sink_->contains(SPROCKD_MSG_CLIENT_STALLED));
    size_t activations = 0;
    for (Bytes m; !(m = ReadMessage(flooder, 300ms)).empty();)
        activations += m == tavixtest::WireNotification(TAVIX_MSG_LAYOUT_ACTIVATED);
    EXPECT_GT(activations, 0u);
    EXPECT_LT(activations, static_cast<size_t>(kBurst)) << "pending copies were merged";
    EXPECT_NE(RoundTrip(flooder, 2), -1ms) << "the flooder's connection ended";

    // The watchdog has been fed all along.
    const std::string watchdog = root_->readFile("/dev/watchdog");
    EXPECT_NE(watchdog.find("expired=0"), std::string::npos) << watchdog;
}

TEST_F(HostileClients, AClientThatPipelinesRequestsBeforeReadingGetsEveryReplyInOrder) {
    int fd = connectRaw();
    ASSERT_GE(fd, 0);
    constexpr int kRequests = 1000;
    Bytes requests;
    for (int i = 1; i <= kRequests; ++i) {
        Bytes r = tavixtest::WireHeader(TAVIX_MSG_HANDSHAKE, static_cast<uint16_t>(i), 8);
        requests.insert(requests.end(), r.begin(), r.end());
    }
    ASSERT_TRUE(SendBytes(fd, requests));
    std::this_thread::sleep_for(500ms);  // the daemon answers into a socket nobody reads
    int answered = 0;
    while (answered < kRequests) {
        Bytes m = ReadMessage(fd);
        ASSERT_FALSE(m.empty()) << "the connection ended after " << answered << " replies";
        if (m.size() == 8) continue;
        ASSERT_EQ(tavixtest::CheckHandshakeReply(m, static_cast<uint16_t>(answered + 1)), "");
        ++answered;
    }
    EXPECT_NE(RoundTrip(fd, 4242), -1ms);
}

TEST_F(HostileClients, ClientsStalledInAMessageAreClosedAndNobodyElseWaits) {
    int steady = connectRaw();
    ASSERT_GE(steady, 0);
    ASSERT_NE(RoundTrip(steady, 1), -1ms);
    // Every other slot: a header that claims 8192 bytes, and 2 of them.
    Bytes stalledStart = tavixtest::WireHeader(TAVIX_MSG_HANDSHAKE, 9, TAVIX_MESSAGE_BUFFER_SIZE);
    stalledStart.resize(10, 0);
    std::vector<int> stalled;
    for (int i = 1; i < TAVIX_MAX_CLIENTS; ++i) {
        int fd = connectRaw();
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(SendBytes(fd, stalledStart));
        stalled.push_back(fd);
    }
    const auto start = Clock::now();

    // The steady client is answered throughout.
    std::atomic<bool> done{false};
    std::atomic<int> slowest{0}, failed{0}, rounds{0};
    std::thread asker([&] {
        for (uint16_t id = 2; !done; ++id) {
            auto t = RoundTrip(steady, id);
            if (t < 0ms) ++failed;
            slowest = std::max<int>(slowest, static_cast<int>(t.count()));
            ++rounds;
            std::this_thread::sleep_for(5ms);
        }
    });

    // A newcomer is let in once the stalled messages have timed out.
    int late = -1;
    const bool gotIn = WaitUntil([&] {
        if (late >= 0) {
            close(late);
            std::this_thread::sleep_for(50ms);
        }
        late = tavixtest::ConnectToDaemon();
        return late >= 0 && RoundTrip(late, 77) >= 0ms;
    }, 15s);
    EXPECT_TRUE(gotIn) << "no slot came free";
    if (late >= 0) raw_.push_back(late);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(kPartialMessageTimeoutMs) - 100ms);
    for (int fd : stalled) EXPECT_TRUE(gotIn && tavixtest::WaitForHangUp(fd, 5s));
    EXPECT_TRUE(sink_->contains(TextFormat(SPROCKD_MSG_PARTIAL_MESSAGE, kPartialMessageTimeoutMs / 1000)));
    done = true;
    asker.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_GT(rounds.load(), 10);
    EXPECT_LE(std::chrono::milliseconds(slowest.load()), kUsualRoundTrip);
}

}  // namespace
