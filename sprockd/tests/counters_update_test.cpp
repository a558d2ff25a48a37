// counters_update_test.cpp - the SPI thread's counts and capabilities updates
// on a real server: logs, the over-subscription alert and the notifications
// follow only once the units and the server mutex are given back, and a
// reader that keeps its unit does not stall the update.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/sem.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "counters.h"
#include "daemon_signals.h"
#include "ipc_objects.h"
#include "log_sink.h"
#include "scripted_daemon.h"
#include "socket_server.h"
#include "sprockd_process.h"
#include "texts.h"

namespace {

using tavixtest::Bytes;

// The tests feed hand-built RX packets to the counts update and check the shared segment, one
// connected client, the log and the alerts file. RunCountsUpdate writes the segment and notes in a
// CountsEffects what is still to be told; DeliverCountsEffects then logs, raises the alert and
// broadcasts. Calling the two apart lets a test look in between, while UpdateCounts does the whole
// exchange in one call.
constexpr uint64_t kT0 = 1700000000000ull;
constexpr uint8_t kTool = 1;

// An RX packet of type 1.
struct Rx {
    std::array<uint8_t, spi::kPacketSize> bytes{};
    Rx& faults(uint16_t bits) {
        spi::Put16(bytes.data(), spi::kRxFaults, bits);
        return *this;
    }
    // Sets the tool mode in both the port states and the port's counts record. Ports count from 1
    // and records from 0, so port 3 lies two PortCountsSample sizes past the SysmonValues.
    Rx& toolDrops(int port, uint32_t dropped) {
        bytes[spi::kRxPortStates + spi::kPortStateSize * static_cast<size_t>(port - 1)] = kTool;
        uint8_t* r = &bytes[spi::kRxPayload + sizeof(SysmonValues) + sizeof(PortCountsSample) * static_cast<size_t>(port - 1)];
        r[0] = kTool;
        spi::Put32(r, 18, dropped);  // tool port: dropped at 18
        return *this;
    }
};

// What the new-alert hook saw: the counters semaphore's value while the
// alerts file was locked.
int g_iUnitsAtAlert = -1;
int g_iCountsSemId = -1;
void RecordUnits_Callback(void*) { g_iUnitsAtAlert = semctl(g_iCountsSemId, 0, GETVAL); }

struct AlertsSeen {
    std::vector<std::string> texts;
    std::vector<int> severities;
};
int CollectAlert_Callback(void* user, const AlertEntry* entry) {
    auto* seen = static_cast<AlertsSeen*>(user);
    seen->texts.emplace_back(entry->message);
    seen->severities.push_back(entry->flags & ALERT_FLAG_SEVERITY_MASK);
    return 1;
}

class CountsUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = tavixtest::MakeIpcFreeRoot();
        sink_ = std::make_unique<tavixtest::LogSink>();
        ASSERT_EQ(InitializeLog("sprockd", nullptr), 1);
        g_bSprockUpdateFirmware = 0;
        ASSERT_EQ(InitSocketServer(server_, TAVIX_SOCKET_PATH), 1);
        client_ = tavixtest::ConnectToDaemon();
        ASSERT_GE(client_, 0);
        ASSERT_EQ(AcceptClient(server_), 1);
        g_iCountsSemId = server_.countsSemId;
        g_iUnitsAtAlert = -1;
        SetOnNewAlertCallback(nullptr, RecordUnits_Callback);
    }
    // Runs even after a failed assertion in SetUp, hence the check on client_. The hook goes first
    // because it reads the server's semaphore.
    void TearDown() override {
        SetOnNewAlertCallback(nullptr, nullptr);
        if (client_ >= 0) close(client_);
        ShutdownSocketServer(server_);
    }

    // The notifications that have reached the client so far, without waiting:
    // a broadcast is in the client's socket once its send returned.
    std::vector<uint8_t> arrived() {
        // Reading consumes the messages, so each call returns only what came since the one before.
        // The zero poll timeout ends the loop on an empty socket, and a message without a whole
        // 8-byte header ends it too.
        std::vector<uint8_t> types;
        pollfd p{client_, POLLIN, 0};
        while (poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) {
            Bytes m = tavixtest::ReadMessage(client_);
            if (m.size() < 8) break;
            types.push_back(m[1]);
        }
        return types;
    }

    // For updates that must give the units back: the result says whether the report was stored,
    // and units not returned fail the test here.
    bool run(const Rx& rx, uint64_t now, CountsEffects& fx) {
        bool returned = false;
        const bool stored = RunCountsUpdate(server_, held_, rx.bytes.data(), now, fx, returned);
        EXPECT_TRUE(returned);
        return stored;
    }

    std::unique_ptr<tavixtest::TempRoot> root_;
    std::unique_ptr<tavixtest::LogSink> sink_;
    SocketServer server_;
    TmpCounts held_;
    int client_ = -1;
};

TEST_F(CountsUpdate, AlertLogsAndNotificationsWaitUntilTheSegmentIsReleased) {
    // Three reports at t0, then three more two hours later: a fault is raised,
    // tool port 3 begins to drop, and the clock jump clears the ring.
    CountsEffects fx;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(run(Rx(), kT0, fx));
    for (int i = 0; i < 3; ++i) {
        // Cleared for each report, so that after the loop fx holds the third report's effects
        // alone.
        fx = CountsEffects();
        // Only the third report counts drops, 4 of them, so the over-subscription falls into the
        // update whose delivery is held back.
        ASSERT_TRUE(run(Rx().faults(TAP_FAULT_SYSTEM_FAN).toolDrops(3, i == 2 ? 4 : 0), kT0 + 7200000, fx));
        if (i < 2) DeliverCountsEffects(server_, fx, true);
    }
    EXPECT_EQ(arrived(), (std::vector<uint8_t>{TAVIX_MSG_FAULTS_CHANGED})) << "only the first report's fault";
    ASSERT_TRUE(fx.timeChanged);
    // A port's bit is its number less one: port 3 gives 1 << 2, which is 4.
    ASSERT_EQ(fx.overSubscribed, 1u << 2);

    // The third update has written the segment; nothing of it has gone out.
    EXPECT_TRUE(arrived().empty());
    AlertsSeen seen;
    EnumerateAlerts(&seen, CollectAlert_Callback);
    EXPECT_TRUE(seen.texts.empty());
    EXPECT_FALSE(sink_->contains("Time changed"));

    DeliverCountsEffects(server_, fx, true);
    EXPECT_EQ(arrived(), (std::vector<uint8_t>{TAVIX_MSG_TIME_CHANGED, TAVIX_MSG_NEW_ALERT}));
    EnumerateAlerts(&seen, CollectAlert_Callback);
    ASSERT_EQ(seen.texts.size(), 1u);
    EXPECT_EQ(seen.texts[0], "Port 3 is over-subscribed and has dropped packets");
    EXPECT_EQ(seen.severities[0], ALERT_SEV_ERROR);
    EXPECT_EQ(g_iUnitsAtAlert, TAVIX_COUNTERS_SEM_UNITS) << "the alerts file is locked only once the units are back";
    EXPECT_TRUE(sink_->waitForText("Port 3 is over-subscribed and has dropped packets"));
    EXPECT_TRUE(sink_->waitForText(SPROCKD_MSG_TIME_CHANGED));
    EXPECT_TRUE(sink_->waitForText("System fan fault detected!"));
    // One sample is left, in slot 1: next is one past oldest, and slot 0, filled before the jump,
    // is out of the range.
    EXPECT_EQ(server_.countsShm->oldest, 1);
    EXPECT_EQ(server_.countsShm->next, 2);
}

// The last argument of DeliverCountsEffects says whether the units went back. With false the log
// line is still written but the broadcast is withheld and not made up for later: the second
// delivery yields a single message.
TEST_F(CountsUpdate, FaultBroadcastFollowsOnlyWhenTheUnitsWentBack) {
    CountsEffects fx;
    ASSERT_TRUE(run(Rx().faults(TAP_FAULT_OVER_TEMPERATURE), kT0, fx));
    DeliverCountsEffects(server_, fx, false);
    EXPECT_TRUE(arrived().empty());
    EXPECT_TRUE(sink_->waitForText("Over temperature fault detected!"));

    fx = CountsEffects();
    ASSERT_TRUE(run(Rx(), kT0 + 1000, fx));
    DeliverCountsEffects(server_, fx, true);
    EXPECT_EQ(arrived(), (std::vector<uint8_t>{TAVIX_MSG_FAULTS_CHANGED}));
    EXPECT_TRUE(sink_->waitForText("Over temperature fault cleared."));
}

// The test holds one unit itself, in the same thread that calls UpdateCounts, so the unit cannot
// come back during the call. The update has to give up by itself for the test to go on.
TEST_F(CountsUpdate, ReaderThatKeepsItsUnitCostsOneReportNotTheExchange) {
    sembuf one{0, -1, SEM_UNDO};
    ASSERT_EQ(semop(server_.countsSemId, &one, 1), 0);
    UpdateCounts(server_, Rx().faults(TAP_FAULT_SYSTEM_POWER).bytes.data());
    EXPECT_TRUE(sink_->waitForText(SPROCKD_MSG_COUNTS_NO_UNITS));
    EXPECT_EQ(server_.countsShm->valid, 0) << "the report was dropped";
    EXPECT_EQ(server_.countsShm->faults, 0);
    EXPECT_EQ(semctl(server_.countsSemId, 0, GETVAL), TAVIX_COUNTERS_SEM_UNITS - 1) << "the units taken went back";
    EXPECT_TRUE(arrived().empty());

    // The operation keeps SEM_UNDO, so giving the unit back also cancels the undo that the kernel
    // noted for the -1.
    one.sem_op = 1;
    ASSERT_EQ(semop(server_.countsSemId, &one, 1), 0);
    UpdateCounts(server_, Rx().faults(TAP_FAULT_SYSTEM_POWER).bytes.data());
    EXPECT_EQ(server_.countsShm->valid, 1);
    EXPECT_EQ(server_.countsShm->faults, TAP_FAULT_SYSTEM_POWER);
    EXPECT_NE(server_.countsShm->raiseTimes[0], 0u);
    EXPECT_EQ(arrived(), (std::vector<uint8_t>{TAVIX_MSG_FAULTS_CHANGED}));
}

TEST_F(CountsUpdate, NothingHappensOnceTheSegmentIsDetached) {
    // This update leaves port 3 in tool mode, which must still be found at index 2 of
    // detachedPortStates after the detach.
    CountsEffects first;
    bool returned = false;
    ASSERT_TRUE(RunCountsUpdate(server_, held_, Rx().toolDrops(3, 0).bytes.data(), kT0, first, returned));
    DetachCountsMemory(server_);
    ASSERT_TRUE(server_.portStatesKept) << "a layout still queued is built from them";
    EXPECT_EQ(server_.detachedPortStates[2].mode, kTool);

    CountsEffects fx;
    EXPECT_FALSE(RunCountsUpdate(server_, held_, Rx().faults(1).bytes.data(), kT0, fx, returned));
    UpdateCounts(server_, Rx().faults(1).bytes.data());
    EXPECT_TRUE(arrived().empty());
}

// The same packet is processed twice; the second time the port count is already 24, so nothing
// more is sent.
TEST_F(CountsUpdate, CapabilitiesChangeIsBroadcastOnce) {
    Rx rx;
    rx.bytes[spi::kRxCapabilities] = 24;
    ProcessCapabilities(server_, rx.bytes.data());
    ProcessCapabilities(server_, rx.bytes.data());
    EXPECT_EQ(arrived(), (std::vector<uint8_t>{TAVIX_MSG_CAPABILITIES_CHANGED}));
    EXPECT_EQ(server_.capabilities.portCount, 24);
}

}  // namespace
