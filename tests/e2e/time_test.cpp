// Time synchronisation from end to end: the real sprockd and the software
// switch board in a temporary root, on a shared simulated clock whose second
// lasts a tenth or a fifth of a real one, so that the sync loop's 5 + 15
// pulses take two to four seconds. The board's clock is moved through its
// control socket; the daemon's host clock is the shared clock plus the
// offsets it records in "/var/sim/clock-sets".
//
// The tolerances allow for the delay between the board's pulse and the
// daemon's reading of its clock, which the faster clock multiplies: half a
// simulated second is 50 or 100 real milliseconds.
#include <gtest/gtest.h>

#include <chrono>
#include <cinttypes>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "core/daemonclient.h"
#include "log_sink.h"
#include "platform_stubs.h"
#include "saved_objects.h"
#include "sim_clock.h"
#include "sprockd_process.h"
#include "switchboard_process.h"
#include "tavix.h"
#include "test_keys.h"

namespace {

using namespace std::chrono_literals;
using tavixtest::WaitUntil;

constexpr int64_t kS = 1000000000;
constexpr int64_t kMs = 1000000;
constexpr int64_t kEpoch2000Ns = 946684800 * kS;
// How closely a pulse must be placed in time to measure the clocks at it.
constexpr int64_t kPulseWindowNs = 100 * kMs;

class TimeEndToEnd : public ::testing::Test {
protected:
    // The settings file holds source (and the NTP servers); the board's clock
    // is moved by boardShiftMs before the daemon starts.
    void Start(uint32_t secondMs, const OxTimeConfig* settings, int64_t boardShiftMs) {
        secondMs_ = secondMs;
        setenv(hw::kSimClockEnv, hw::SimClockSetting(secondMs).c_str(), 1);
        root_ = tavixtest::MakeIpcFreeRoot();
        tavixtest::MakeStoreDirs(*root_);
        tavixtest::InstallTestPublicKey(*root_);
        tavixtest::InstallPlatformStubs(*root_);
        if (settings != nullptr) {
            ASSERT_EQ(WriteOxTimeConfig(settings), 1);
        }
        sink_ = std::make_unique<tavixtest::LogSink>();
        board_ = std::make_unique<tavixtest::SwitchboardProcess>(SWITCHBOARD_PROGRAM);
        if (boardShiftMs != 0) {
            ASSERT_TRUE(board_->ok("clock " + std::to_string(boardShiftMs)));
        }
        daemon_ = std::make_unique<tavixtest::SprockdProcess>(SPROCKD_PROGRAM, *root_);
        ASSERT_TRUE(daemon_->waitListening()) << daemon_->standardError();
    }
    void TearDown() override {
        if (handle_) ShutdownTavix(&h_);
        if (daemon_) {
            EXPECT_EQ(daemon_->stop(SIGTERM), 0) << daemon_->standardError();
        }
        tavixtest::RemoveDaemonIpc();
        unsetenv(hw::kSimClockEnv);
    }
    void Connect() {
        ASSERT_EQ(InitializeLog("time_e2e", nullptr), 1);
        tavix::ClientTimings().connectRetryMs = 20;
        ASSERT_EQ(InitTavix(&h_), 1);
        handle_ = true;
    }

    // The board's clock at its last pulse, ns since 2000.
    int64_t BoardClock() {
        std::string status = board_->control("status");
        size_t at = status.find("clock=");
        EXPECT_NE(at, std::string::npos) << status;
        return at == std::string::npos ? 0 : std::strtoll(status.c_str() + at + 6, nullptr, 10);
    }
    // The offsets of the daemon's host clock settings, oldest first.
    std::vector<int64_t> HostClockSets() {
        std::istringstream in(root_->readFile("/var/sim/clock-sets"));
        std::vector<int64_t> offsets;
        for (std::string line; std::getline(in, line);) {
            size_t at = line.find("offset=");
            if (at != std::string::npos) offsets.push_back(std::strtoll(line.c_str() + at + 7, nullptr, 10));
        }
        return offsets;
    }
    // The daemon's host clock now, ns since 2000.
    int64_t HostClock() {
        std::vector<int64_t> sets = HostClockSets();
        return hw::SimSharedRealtimeNs() - kEpoch2000Ns + (sets.empty() ? 0 : sets.back());
    }
    // The host clock minus the board's at one of the board's pulses: near 0
    // when the two agree. The pulse falls after the last status that still
    // shows the old clock was asked for and before the first that shows the
    // new one came back; the host clock is taken in the middle of that
    // window. A window wider than kPulseWindowNs (the test was held up) does
    // not place the pulse closely enough, and the next pulse is measured.
    int64_t LeadAtPulse() {
        for (int attempt = 0; attempt < 8; ++attempt) {
            int64_t from = hw::SimSharedRealtimeNs();
            const int64_t last = BoardClock();
            int64_t board = last;
            int64_t to = from;
            const bool seen = WaitUntil(
                [&] {
                    const int64_t asked = hw::SimSharedRealtimeNs();
                    board = BoardClock();
                    to = hw::SimSharedRealtimeNs();
                    if (board == last) from = asked;
                    return board != last;
                },
                std::chrono::milliseconds(secondMs_ * 3));
            if (!seen) {
                ADD_FAILURE() << "the board's clock did not move";
                return 0;
            }
            if (to - from > kPulseWindowNs) continue;
            std::vector<int64_t> sets = HostClockSets();
            return (from + to) / 2 - kEpoch2000Ns + (sets.empty() ? 0 : sets.back()) - board;
        }
        ADD_FAILURE() << "no pulse was seen within " << kPulseWindowNs / kMs << " ms";
        return 0;
    }
    static bool Agree(int64_t lead) { return lead > -300 * kMs && lead < 300 * kMs; }
    // Waits for n more pulses of the board.
    void WaitPulses(int n) {
        const int64_t until = BoardClock() + n * kS;
        ASSERT_TRUE(WaitUntil([&] { return BoardClock() >= until; }, std::chrono::milliseconds(secondMs_ * (n + 5))));
    }
    // The value of the first board command that begins with prefix.
    std::string CommandValue(const std::string& prefix) {
        for (const std::string& c : board_->commands())
            if (c.rfind(prefix, 0) == 0) return c.substr(prefix.size());
        return {};
    }

    uint32_t secondMs_ = 1000;
    std::unique_ptr<tavixtest::TempRoot> root_;
    std::unique_ptr<tavixtest::LogSink> sink_;
    std::unique_ptr<tavixtest::SwitchboardProcess> board_;
    std::unique_ptr<tavixtest::SprockdProcess> daemon_;
    TavixHandle h_{};
    bool handle_ = false;
};

OxTimeConfig Source(uint8_t source) {
    OxTimeConfig c;
    InitOxTimeConfigDefaults(&c);
    c.source = source;
    if (source == OXTIME_SOURCE_NTP) {
        c.sourceCount = 1;
        std::snprintf(c.ntp[0].host, sizeof c.ntp[0].host, "%s", "ntp1.example.net");
    }
    return c;
}

// With NTP the host is the reference: a board 2 s behind is sent the host's
// time for its next pulse at the 15th report, and afterwards only small
// averaged offsets. The host clock is never set.
TEST_F(TimeEndToEnd, WithNtpABoardTwoSecondsBehindIsCorrected) {
    const OxTimeConfig ntp = Source(OXTIME_SOURCE_NTP);
    ASSERT_NO_FATAL_FAILURE(Start(100, &ntp, -2000));
    EXPECT_NEAR(static_cast<double>(LeadAtPulse()), 2.0 * kS, 300.0 * kMs);
    ASSERT_TRUE(board_->waitForCommand("0x80 time source=1")) << "the MCU hears source NTP";

    ASSERT_TRUE(board_->waitForCommand("0xE0 time absolute=", 15s));
    const int64_t sent = std::strtoll(CommandValue("0xE0 time absolute=").c_str(), nullptr, 10);
    WaitPulses(2);
    EXPECT_GE(BoardClock(), sent) << "the board took the time at its pulse";
    EXPECT_PRED1(Agree, LeadAtPulse());

    // The next 15 reports end in an offset: the clocks stay together.
    ASSERT_TRUE(board_->waitForCommand("0xE0 time offset=", 15s));
    const int64_t offset = std::strtoll(CommandValue("0xE0 time offset=").c_str(), nullptr, 10);
    EXPECT_LT(std::llabs(offset), 300 * kMs) << offset;
    EXPECT_PRED1(Agree, LeadAtPulse());
    EXPECT_TRUE(HostClockSets().empty()) << "NTP disciplines the host clock, not the daemon";
}

// With GPS the MCU is the reference: the host clock follows a board an hour
// ahead once, after the first five pulses, and then stays with it.
TEST_F(TimeEndToEnd, WithGpsTheHostClockFollowsTheBoard) {
    const OxTimeConfig gps = Source(OXTIME_SOURCE_GPS);
    // A second of 500 ms: the board's time report of a pulse must reach the
    // daemon before the next pulse, or the step compares with the one before
    // and sets the clock once more. On a machine whose every core is busy a
    // 200 ms second leaves too little room for that.
    ASSERT_NO_FATAL_FAILURE(Start(500, &gps, 3600 * 1000));
    EXPECT_NEAR(static_cast<double>(LeadAtPulse()), -3600.0 * kS, 300.0 * kMs);
    ASSERT_TRUE(board_->waitForCommand("0x80 time source=2"));
    ASSERT_TRUE(WaitUntil([&] { return !HostClockSets().empty(); }, 15s)) << "the host is set";
    EXPECT_NEAR(static_cast<double>(HostClockSets().front()), 3600.0 * kS, 1.5 * kS);
    EXPECT_PRED1(Agree, LeadAtPulse());
    WaitPulses(6);
    EXPECT_PRED1(Agree, LeadAtPulse());
    // Set again only when half a second apart: a clock that did not keep
    // pace with the board would be set at every pulse.
    EXPECT_LE(HostClockSets().size(), 2u) << root_->readFile("/var/sim/clock-sets");

    EXPECT_EQ(board_->countCommands("0xE0 time"), 0u) << "the board is never corrected";
}

// The host clock set two hours back stalls nothing that waits: the SPI link
// goes on exchanging, requests are answered, and the daemon stops at once
// (TearDown). (The sim moves only its own clock: this shows that no wait is
// measured on the platform's wall clock; waits on the kernel's own are kept
// off CLOCK_REALTIME in the code.)
TEST_F(TimeEndToEnd, SettingTheHostClockBackStallsNothing) {
    const OxTimeConfig gps = Source(OXTIME_SOURCE_GPS);
    ASSERT_NO_FATAL_FAILURE(Start(200, &gps, -7200 * 1000));
    ASSERT_NO_FATAL_FAILURE(Connect());
    ASSERT_TRUE(WaitUntil([&] { return !HostClockSets().empty(); }, 15s)) << "the host is set back";
    EXPECT_NEAR(static_cast<double>(HostClockSets().front()), -7200.0 * kS, 1.5 * kS);
    auto received = [&] {
        std::string status = board_->control("status");
        size_t at = status.find("received=");
        return at == std::string::npos ? 0ull : std::strtoull(status.c_str() + at + 9, nullptr, 10);
    };
    const unsigned long long before = received();
    EXPECT_TRUE(WaitUntil([&] { return received() >= before + 10; }, 2s)) << "the link goes on";
    EXPECT_EQ(UpdateCapabilities(&h_, 1), 1) << "requests are answered";
}

// Request 6 through the library: the board's clock reads the requested time
// plus one second at its next pulse, and with source NONE the host follows.
TEST_F(TimeEndToEnd, SettingTheTimeMovesTheBoardAndTheHostFollows) {
    ASSERT_NO_FATAL_FAILURE(Start(200, nullptr, 0));
    ASSERT_NO_FATAL_FAILURE(Connect());
    // Once the link runs, the time reaches the board at its next pulse.
    ASSERT_TRUE(board_->waitForCommand("0x80 time source=0"));
    EXPECT_EQ(ManuallySetTime(&h_, 946684800u), 0) << "a time before 2000 is refused";
    const uint32_t requested = static_cast<uint32_t>((HostClock() + kEpoch2000Ns) / kS + 86400);
    ASSERT_EQ(ManuallySetTime(&h_, requested), 1);
    const uint64_t expected = (static_cast<uint64_t>(requested) - 946684799u) * 1000000000u;
    ASSERT_TRUE(board_->waitForCommand("0xE0 time absolute=" + std::to_string(expected)));
    WaitPulses(1);
    const int64_t board = BoardClock();
    EXPECT_GE(board, static_cast<int64_t>(expected));
    EXPECT_LT(board, static_cast<int64_t>(expected) + 5 * kS);
    ASSERT_TRUE(WaitUntil([&] { return !HostClockSets().empty(); }, 10s)) << "the host follows the board";
    EXPECT_NEAR(static_cast<double>(HostClockSets().back()), 86400.0 * kS, 2.0 * kS);
    EXPECT_PRED1(Agree, LeadAtPulse());
}

// A settings reload (notification 129) stops both time daemons, writes the
// new source's file, starts its daemon and sends the MCU the new source.
TEST_F(TimeEndToEnd, AReloadRestartsTheDaemonOfTheNewSource) {
    ASSERT_NO_FATAL_FAILURE(Start(200, nullptr, 0));
    ASSERT_NO_FATAL_FAILURE(Connect());
    ASSERT_TRUE(board_->waitForCommand("0x80 time source=0"));
    OxTimeConfig ptp = Source(OXTIME_SOURCE_IEEE1588);
    ptp.groupId = 3;
    ptp.boxId = 17;
    ASSERT_EQ(WriteOxTimeConfig(&ptp), 1);
    ASSERT_EQ(ReloadTimeConfig(&h_), 1);
    ASSERT_TRUE(board_->waitForCommand("0x80 time source=3 group=3 box=17"));
    std::vector<std::string> scripts;
    for (const std::string& call : tavixtest::PlatformCalls(*root_))
        if (call.rfind("/etc/init.d/", 0) == 0) scripts.push_back(call);
    EXPECT_EQ(scripts,
              (std::vector<std::string>{"/etc/init.d/S70ntpd.sh stop", "/etc/init.d/S70ptpd.sh stop",
                                        "/etc/init.d/S70ptpd.sh start"}));
    EXPECT_EQ(root_->readFile("/var/hwconfig/ptpd.conf"), "-L -g -b eth0\n");
    EXPECT_FALSE(root_->exists("/var/hwconfig/ntpd.conf"));
}

}  // namespace
