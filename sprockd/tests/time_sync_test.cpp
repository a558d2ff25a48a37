// Time synchronisation in process: the step per pulse as a table of (source,
// differences, pulses) -> actions, the ntpd and ptpd files and the init
// scripts of a settings reload, the refusals that change nothing, request
// 6's pending time, and the thread on a pulse line that the test drives.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "child_process.h"
#include "daemon_signals.h"
#include "hw_platform.h"
#include "hw_sim.h"
#include "log_sink.h"
#include "platform_stubs.h"
#include "spi_test_util.h"
#include "temp_root.h"
#include "text_format.h"
#include "texts.h"
#include "time_sync.h"

namespace {

using namespace std::chrono_literals;
using tavixtest::TextFormat;

constexpr int64_t kS = 1000000000;
constexpr int64_t kMs = 1000000;
constexpr int64_t kNoReport = INT64_MIN;  // no MCU report arrived before this pulse
constexpr int64_t kHostUnset = INT64_MAX; // the host clock reads 2000 or earlier

// A host time in 2026, in ns since 2000.
constexpr int64_t kHost = 851990400 * kS + 123456789;

std::string ActionText(const std::vector<TimeSyncAction>& actions) {
    std::string out;
    for (TimeSyncAction a : actions) {
        switch (a) {
            case TimeSyncAction::Skipped: out += 'k'; break;
            case TimeSyncAction::Waiting: out += 'w'; break;
            case TimeSyncAction::Followed: out += 'f'; break;
            case TimeSyncAction::SetHostClock: out += 'H'; break;
            case TimeSyncAction::Sampled: out += 's'; break;
            case TimeSyncAction::SendAbsolute: out += 'A'; break;
            case TimeSyncAction::SendOffset: out += 'O'; break;
        }
    }
    return out;
}

std::vector<int64_t> Repeat(int n, int64_t difference) { return std::vector<int64_t>(static_cast<size_t>(n), difference); }
std::vector<int64_t> Then(std::vector<int64_t> a, const std::vector<int64_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct PulseRun {
    std::vector<TimeSyncAction> actions;
    TimeSyncFields fields;     // after the last pulse
    int64_t lastHost = 0;
    std::vector<int32_t> sentOffsets;
    std::vector<uint64_t> sentAbsolutes;
};

// One pulse per difference (host minus the MCU's report, or kNoReport); the
// host clock advances one second per pulse. Between pulses the SPI thread's
// part is played: a pending time is sent, then the MCU's report recorded
// unless an absolute time is still pending.
PulseRun RunPulses(uint8_t source, int startupSkip, const std::vector<int64_t>& differences, bool hostUnset = false) {
    TimeSyncState state;
    state.startupSkip = static_cast<uint8_t>(startupSkip);
    PulseRun run;
    for (size_t k = 0; k < differences.size(); ++k) {
        const int64_t host = hostUnset ? 0 : kHost + static_cast<int64_t>(k) * kS;
        TimeSyncFields& f = run.fields;
        if (f.flags & SPI_TIME_SEND_ABSOLUTE) run.sentAbsolutes.push_back(f.value);
        else if (f.flags & SPI_TIME_SEND_OFFSET) run.sentOffsets.push_back(f.offset);
        f.flags &= static_cast<uint8_t>(~(SPI_TIME_SEND_ABSOLUTE | SPI_TIME_SEND_OFFSET));
        if (differences[k] != kNoReport) {
            const int64_t reference = hostUnset ? kHost : host;
            f.value = static_cast<uint64_t>(reference - differences[k]);
            f.flags |= SPI_TIME_RECEIVED;
        }
        run.actions.push_back(TimeSyncStep(state, source, host, f));
        run.lastHost = host;
    }
    return run;
}

struct StepCase {
    const char* name;
    uint8_t source;
    int startupSkip;
    std::vector<int64_t> differences;
    const char* actions;       // k skipped, w waiting, f followed, H host set, s sampled, A absolute, O offset
    uint8_t flags;             // the link's time flags after the last pulse
    int32_t offset;            // with O: the offset to send
    int64_t valueFromHost;     // with H or A: the time value minus the last host time
};

TEST(TimeSyncStep, SourceDifferencesAndPulsesGiveTheAction) {
    const uint8_t kNone = OXTIME_SOURCE_NONE, kGps = OXTIME_SOURCE_GPS, kNtp = OXTIME_SOURCE_NTP,
                  kPtp = OXTIME_SOURCE_IEEE1588;
    const uint8_t kRx = SPI_TIME_RECEIVED, kAbs = SPI_TIME_SEND_ABSOLUTE, kOff = SPI_TIME_SEND_OFFSET;
    const StepCase cases[] = {
        {"the first five pulses never change a clock", kGps, 5, Repeat(6, -10 * kS), "kkkkkH", 0, 0, 10 * kS},
        {"the first five pulses, source NTP", kNtp, 5, Repeat(5, 5 * kS), "kkkkk", kRx, 0, 0},
        {"GPS, MCU 0.4 s ahead: nothing changes", kGps, 0, {-400 * kMs}, "f", 0, 0, 0},
        {"GPS, MCU 0.6 s ahead: the host is set", kGps, 0, {-600 * kMs}, "H", 0, 0, 600 * kMs},
        {"GPS, exactly 0.5 s: nothing changes", kGps, 0, {500 * kMs}, "f", 0, 0, 0},
        {"NONE, MCU 0.6 s behind: the host is set", kNone, 0, {600 * kMs}, "H", 0, 0, -600 * kMs},
        {"NONE without a fresh report", kNone, 0, {kNoReport, kNoReport}, "ww", 0, 0, 0},
        {"NTP, MCU 2 s behind: absolute host + 1 s at the 15th report", kNtp, 0, Repeat(15, 2 * kS),
         "ssssssssssssssA", kAbs | kRx, 0, kS},
        {"NTP: only the 15th difference decides the absolute time", kNtp, 0, Then(Repeat(14, 0), {-3 * kS}),
         "ssssssssssssssA", kAbs | kRx, 0, kS},
        {"NTP: 15 x +1000 ns give offset 1000", kNtp, 0, Repeat(15, 1000), "ssssssssssssssO", kOff, 1000, 0},
        {"NTP: 15 x 0.9 s pass 32 bits in the sum", kNtp, 0, Repeat(15, 900 * kMs), "ssssssssssssssO", kOff,
         900000000, 0},
        {"NTP: exactly 1 s is still an offset", kNtp, 0, Repeat(15, kS), "ssssssssssssssO", kOff, 1000000000, 0},
        {"NTP: the average is truncated toward zero", kNtp, 0, Then(Repeat(14, -2), {-1}), "ssssssssssssssO", kOff,
         -1, 0},
        {"IEEE-1588 samples like NTP", kPtp, 0, Repeat(15, -1000), "ssssssssssssssO", kOff, -1000, 0},
        {"NTP: no report, no count", kNtp, 0, Then(Repeat(3, kNoReport), Repeat(15, 7)),
         "wwwssssssssssssssO", kOff, 7, 0},
    };
    for (const StepCase& c : cases) {
        SCOPED_TRACE(c.name);
        PulseRun run = RunPulses(c.source, c.startupSkip, c.differences);
        EXPECT_EQ(ActionText(run.actions), c.actions);
        EXPECT_EQ(run.fields.flags, c.flags);
        const std::string last = c.actions + std::strlen(c.actions) - 1;
        if (last == "O") {
            EXPECT_EQ(run.fields.offset, c.offset);
        }
        if (last == "H" || last == "A") {
            EXPECT_EQ(static_cast<int64_t>(run.fields.value) - run.lastHost, c.valueFromHost);
        }
    }
}

// Before 2000 the host clock counts as unset: the host always follows the
// MCU, and IEEE-1588 or NTP take no sample until it is set.
TEST(TimeSyncStep, AnUnsetHostClockFollowsTheMcuAndIsNeverSampled) {
    EXPECT_EQ(ActionText(RunPulses(OXTIME_SOURCE_GPS, 0, {0}, true).actions), "H");
    PulseRun ntp = RunPulses(OXTIME_SOURCE_NTP, 0, Repeat(16, 0), true);
    EXPECT_EQ(ActionText(ntp.actions), std::string(16, 'w'));
    EXPECT_EQ(HostNsSince2000(timespec{kTimeEpoch2000, 5}), 0);
    EXPECT_EQ(HostNsSince2000(timespec{kTimeEpoch2000 + 1, 5}), kS + 5);
    timespec back = RealtimeOfNsSince2000(3 * kS + 7);
    EXPECT_EQ(back.tv_sec, kTimeEpoch2000 + 3);
    EXPECT_EQ(back.tv_nsec, 7);
}

// After an absolute time the report stays marked, so the next pulse compares
// the host with the time that was sent; the count starts again there.
TEST(TimeSyncStep, AfterAnAbsoluteTimeTheNextPulseComparesWithTheTimeSent) {
    PulseRun run = RunPulses(OXTIME_SOURCE_NTP, 0, Then(Repeat(15, 2 * kS), Then({kNoReport}, Repeat(14, 0))));
    EXPECT_EQ(ActionText(run.actions), "ssssssssssssssAssssssssssssssO");
    ASSERT_EQ(run.sentAbsolutes.size(), 1u);
    EXPECT_EQ(static_cast<int64_t>(run.sentAbsolutes[0]), kHost + 14 * kS + kS);
    EXPECT_EQ(run.fields.offset, 0) << "no sample kept the old 2 s";
}

TEST(TimeSyncStep, SwitchingToGpsRestartsTheCount) {
    TimeSyncState state;
    state.startupSkip = 0;
    TimeSyncFields f;
    for (int k = 0; k < 10; ++k) {
        f.flags |= SPI_TIME_RECEIVED;
        f.value = static_cast<uint64_t>(kHost);
        EXPECT_EQ(TimeSyncStep(state, OXTIME_SOURCE_NTP, kHost, f), TimeSyncAction::Sampled);
    }
    EXPECT_EQ(TimeSyncStep(state, OXTIME_SOURCE_GPS, kHost, f), TimeSyncAction::Waiting);
    EXPECT_EQ(state.countdown, kTimeSamples);
}

TEST(NtpHostText, NamesAndAddressesOnly) {
    const struct {
        const char* host;
        bool ok;
    } rows[] = {
        {"pool.ntp.example", true},   {"ntp1", true},          {"a-b.c0.example.", true},
        {"192.0.2.10", true},         {"2001:db8::1", true},   {"::1", true},
        {"", false},                  {"ntp.example\nrestrict default", false},
        {"ntp.example iburst", false}, {"-ntp.example", false}, {"ntp-.example", false},
        {"ntp..example", false},      {".", false},            {"ntp_1.example", false},
        {"bad\"quote", false},
    };
    for (const auto& r : rows) EXPECT_EQ(IsNtpHostText(r.host), r.ok) << r.host;
    EXPECT_FALSE(IsNtpHostText((std::string(64, 'a') + ".example").c_str())) << "a label of 64 characters";
    EXPECT_TRUE(IsNtpHostText((std::string(63, 'a') + ".example").c_str()));
    std::string long254;
    while (long254.size() < 254) long254 += "abcdefghi.";
    long254.resize(254);
    EXPECT_FALSE(IsNtpHostText(long254.c_str())) << "254 characters";
}

/* ---- applying the settings ---- */

OxTimeConfig Settings(uint8_t source, std::vector<std::pair<int32_t, const char*>> servers = {},
                      int sourceCount = -1) {
    OxTimeConfig c{};
    InitOxTimeConfigDefaults(&c);
    c.source = source;
    c.sourceCount = static_cast<uint8_t>(sourceCount >= 0 ? sourceCount : static_cast<int>(servers.size()));
    for (size_t i = 0; i < servers.size() && i < OXTIME_MAX_NTP_SOURCES; ++i) {
        c.ntp[i].type = servers[i].first;
        std::snprintf(c.ntp[i].host, sizeof c.ntp[i].host, "%s", servers[i].second);
    }
    c.groupId = 5;
    c.boxId = 9;
    return c;
}

class ApplyTimeConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(InitializeLog("sprockd", nullptr), 1);
        tavixtest::InstallPlatformStubs(root_);
        g_bTimeSource = OXTIME_SOURCE_GPS;
    }
    // The time settings items queued for the MCU.
    std::vector<OxTimeConfig> queuedSettings() {
        std::vector<OxTimeConfig> out;
        for (int i = h_.link.head; i != h_.link.tail; i = (i + 1) % SPI_QUEUE_SIZE) {
            const SpiCommand& c = h_.link.queue[i];
            if (c.type != SPI_ITEM_TIME_CONFIG) continue;
            EXPECT_EQ(c.length, sizeof(OxTimeConfig));
            out.push_back(*static_cast<const OxTimeConfig*>(c.payload));
        }
        return out;
    }
    std::string ntpd() { return root_.readFile(SPROCKD_NTPD_CONF_PATH); }
    std::string ptpd() { return root_.readFile(SPROCKD_PTPD_CONF_PATH); }

    tavixtest::TempRoot root_;
    tavixtest::LogSink sink_;
    spitest::LinkHarness h_;
};

const std::string kNtpdStop = std::string(SPROCKD_NTPD_SCRIPT) + " stop";
const std::string kNtpdStart = std::string(SPROCKD_NTPD_SCRIPT) + " start";
const std::string kPtpdStop = std::string(SPROCKD_PTPD_SCRIPT) + " stop";
const std::string kPtpdStart = std::string(SPROCKD_PTPD_SCRIPT) + " start";

// Golden files: both daemons stopped and their files removed, the file of
// the source in force written exactly, its daemon started, the source in
// force and the settings queued for the MCU.
TEST_F(ApplyTimeConfigTest, EachSourceWritesItsFileAndStartsItsDaemon) {
    const struct {
        const char* name;
        OxTimeConfig settings;
        const char* ntpd;  // nullptr: no file
        const char* ptpd;
        std::vector<std::string> calls;
    } cases[] = {
        {"IEEE-1588", Settings(OXTIME_SOURCE_IEEE1588), nullptr, "-L -g -b eth0\n",
         {kNtpdStop, kPtpdStop, kPtpdStart}},
        {"NTP, a single server and a pool",
         Settings(OXTIME_SOURCE_NTP, {{0, "ntp1.example.net"}, {1, "pool.example.org"}}),
         "server ntp1.example.net\nservers pool.example.org\n", nullptr, {kNtpdStop, kPtpdStop, kNtpdStart}},
        {"NTP, a count above 2 writes two lines",
         Settings(OXTIME_SOURCE_NTP, {{7, "192.0.2.1"}, {0, "2001:db8::123"}}, 5),
         "servers 192.0.2.1\nserver 2001:db8::123\n", nullptr, {kNtpdStop, kPtpdStop, kNtpdStart}},
        {"NTP, one entry of two counted", Settings(OXTIME_SOURCE_NTP, {{0, "a.example"}, {0, "b example"}}, 1),
         "server a.example\n", nullptr, {kNtpdStop, kPtpdStop, kNtpdStart}},
        {"NTP without servers", Settings(OXTIME_SOURCE_NTP), "", nullptr, {kNtpdStop, kPtpdStop, kNtpdStart}},
        {"GPS starts neither", Settings(OXTIME_SOURCE_GPS), nullptr, nullptr, {kNtpdStop, kPtpdStop}},
        {"NONE starts neither", Settings(OXTIME_SOURCE_NONE), nullptr, nullptr, {kNtpdStop, kPtpdStop}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        root_.writeFile(SPROCKD_NTPD_CONF_PATH, "server old.example\n");
        root_.writeFile(SPROCKD_PTPD_CONF_PATH, "-old\n");
        root_.writeFile("/var/log/platform-calls", "");
        ASSERT_EQ(WriteOxTimeConfig(&c.settings), 1);
        const size_t queuedBefore = queuedSettings().size();
        ApplyTimeConfig(&h_.link);
        EXPECT_EQ(root_.exists(SPROCKD_NTPD_CONF_PATH), c.ntpd != nullptr);
        EXPECT_EQ(ntpd(), c.ntpd != nullptr ? c.ntpd : "");
        EXPECT_EQ(root_.exists(SPROCKD_PTPD_CONF_PATH), c.ptpd != nullptr);
        EXPECT_EQ(ptpd(), c.ptpd != nullptr ? c.ptpd : "");
        EXPECT_EQ(tavixtest::PlatformCalls(root_), c.calls);
        EXPECT_EQ(g_bTimeSource.load(), c.settings.source);
        std::vector<OxTimeConfig> queued = queuedSettings();
        ASSERT_EQ(queued.size(), queuedBefore + 1);
        EXPECT_EQ(queued.back().source, c.settings.source);
        EXPECT_EQ(queued.back().groupId, 5);
        EXPECT_EQ(queued.back().boxId, 9);
        // The queue holds four items: make room for the next case.
        SpiCommand& item = h_.link.queue[h_.link.head];
        std::free(item.payload);
        item = SpiCommand{};
        h_.link.head = (h_.link.head + 1) % SPI_QUEUE_SIZE;
    }
}

// Settings that cannot be applied leave the daemons as they were (not even
// stopped), both files, the source in force and the MCU alone. The settings
// file is written the way any program could write it.
TEST_F(ApplyTimeConfigTest, RefusedSettingsChangeNothing) {
    const struct {
        const char* name;
        const char* file;  // nullptr: no settings file
        std::string message;
    } cases[] = {
        {"no settings file", nullptr, SPROCKD_MSG_TIME_UNREADABLE},
        {"a host with a blank", "source=3\nntp.sourceCount=1\nntp.source0.type=1\nntp.source0.host=pool.example minpoll 3\n",
         TextFormat(SPROCKD_MSG_NTP_HOST_REFUSED, 1)},
        {"a host with a tab", "source=3\nntp.sourceCount=2\nntp.source0.host=a.example\nntp.source1.host=b\trestrict\n",
         TextFormat(SPROCKD_MSG_NTP_HOST_REFUSED, 2)},
        {"a host with a carriage return", "source=3\nntp.sourceCount=1\nntp.source0.host=b.example\rfudge\n",
         TextFormat(SPROCKD_MSG_NTP_HOST_REFUSED, 1)},
        {"an empty host", "source=3\nntp.sourceCount=1\n", TextFormat(SPROCKD_MSG_NTP_HOST_REFUSED, 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(root_.path("/var/hwconfig/oxtime.cfg").c_str());
        if (c.file != nullptr) root_.writeFile("/var/hwconfig/oxtime.cfg", c.file);
        root_.writeFile(SPROCKD_NTPD_CONF_PATH, "server old.example\n");
        root_.writeFile(SPROCKD_PTPD_CONF_PATH, "-old\n");
        sink_.clear();
        ApplyTimeConfig(&h_.link);
        EXPECT_TRUE(sink_.waitForText(c.message)) << c.message;
        EXPECT_TRUE(tavixtest::PlatformCalls(root_).empty());
        EXPECT_EQ(ntpd(), "server old.example\n");
        EXPECT_EQ(ptpd(), "-old\n");
        EXPECT_EQ(g_bTimeSource.load(), OXTIME_SOURCE_GPS);
        EXPECT_TRUE(queuedSettings().empty());
    }
}

// A failed ntpd.conf write: both daemons stay stopped, and neither the source
// in force nor the MCU's settings change.
TEST_F(ApplyTimeConfigTest, AFailedNtpdConfWriteChangesNeitherTheSourceNorTheMcu) {
    OxTimeConfig settings = Settings(OXTIME_SOURCE_NTP, {{0, "ntp.example"}});
    ASSERT_EQ(WriteOxTimeConfig(&settings), 1);
    // A directory where the file goes cannot be removed or written.
    root_.writeFile(std::string(SPROCKD_NTPD_CONF_PATH) + "/blocker", "x");
    ApplyTimeConfig(&h_.link);
    EXPECT_TRUE(sink_.waitForText(SPROCKD_MSG_NTPD_NOT_WRITTEN));
    EXPECT_TRUE(sink_.contains("Unable to open ntpd.conf file for writing <" + root_.path(SPROCKD_NTPD_CONF_PATH) +
                               ">: "));
    EXPECT_EQ(tavixtest::PlatformCalls(root_), (std::vector<std::string>{kNtpdStop, kPtpdStop}));
    EXPECT_EQ(g_bTimeSource.load(), OXTIME_SOURCE_GPS);
    EXPECT_TRUE(queuedSettings().empty());
}

TEST_F(ApplyTimeConfigTest, AFailedPtpdConfWriteChangesNeitherTheSourceNorTheMcu) {
    OxTimeConfig settings = Settings(OXTIME_SOURCE_IEEE1588);
    ASSERT_EQ(WriteOxTimeConfig(&settings), 1);
    root_.writeFile(std::string(SPROCKD_PTPD_CONF_PATH) + "/blocker", "x");
    ApplyTimeConfig(&h_.link);
    EXPECT_TRUE(sink_.waitForText(SPROCKD_MSG_PTPD_NOT_WRITTEN));
    EXPECT_EQ(tavixtest::PlatformCalls(root_), (std::vector<std::string>{kNtpdStop, kPtpdStop}));
    EXPECT_EQ(g_bTimeSource.load(), OXTIME_SOURCE_GPS);
    EXPECT_TRUE(queuedSettings().empty());
}

/* ---- request 6 ---- */

TEST(ManualTime, TheMcuIsSentTheRequestedTimePlusOneSecond) {
    tavixtest::TempRoot root;
    tavixtest::LogSink sink;
    ASSERT_EQ(InitializeLog("sprockd", nullptr), 1);
    spitest::LinkHarness h;
    h.link.timeFlags = SPI_TIME_RECEIVED;
    h.link.timeValue = 77;
    EXPECT_EQ(SetManualTime(&h.link, 946684800u), 0);
    EXPECT_TRUE(sink.waitForText(SPROCKD_MSG_TIME_BEFORE_2000));
    EXPECT_EQ(h.link.timeFlags, SPI_TIME_RECEIVED) << "nothing changes";
    EXPECT_EQ(h.link.timeValue, 77u);

    EXPECT_EQ(SetManualTime(&h.link, 946684801u), 1);
    EXPECT_EQ(h.link.timeValue, 2u * 1000000000u);
    EXPECT_EQ(h.link.timeFlags, SPI_TIME_SEND_ABSOLUTE) << "the MCU's last report is dropped";
    EXPECT_EQ(sem_trywait(&h.link.wakeSem), 0) << "the SPI thread is woken";

    EXPECT_EQ(SetManualTime(&h.link, 0xFFFFFFFFu), 1);
    EXPECT_EQ(h.link.timeValue, (0xFFFFFFFFull - 946684799ull) * 1000000000ull) << "no 32-bit overflow";
}

/* ---- the thread ---- */

// The pulse line played by the test: it listens where the sim platform
// connects and writes one byte per pulse.
class PulseLine {
public:
    explicit PulseLine(const tavixtest::TempRoot& root) {
        root.makeDir("/dev/gpio");
        std::string path = root.path(hw::kPpsPath);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(listen_, 2), 0);
    }
    ~PulseLine() {
        if (peer_ >= 0) ::close(peer_);
        ::close(listen_);
    }
    bool accept() { return (peer_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; }
    void pulse() { ASSERT_EQ(::send(peer_, "P", 1, MSG_NOSIGNAL), 1); }

private:
    int listen_ = -1;
    int peer_ = -1;
};

int64_t HostNow() {
    timespec now{};
    hw::ClockGetTime(CLOCK_REALTIME, &now);
    return HostNsSince2000(now);
}

// With GPS the host follows the MCU, but not at the first five pulses; a
// refused real-time priority is one WARN and the loop goes on; the stop
// returns with no pulse coming.
TEST(TimeSyncThread, FollowsTheMcuAfterFivePulsesAndStopsWithoutPulses) {
    tavixtest::TempRoot root;
    tavixtest::LogSink sink;
    ASSERT_EQ(InitializeLog("sprockd", nullptr), 1);
    hw::RefuseSimRealtimePriority(true);
    g_bSprockShutdown = 0;
    g_bTimeSource = OXTIME_SOURCE_GPS;
    spitest::LinkHarness h;
    PulseLine line(root);
    ASSERT_EQ(StartTimeSyncThread(&h.link), 1);
    ASSERT_TRUE(line.accept());
    EXPECT_TRUE(sink.waitForText(TextFormat(SPROCKD_MSG_TIME_PRIORITY, EPERM, std::strerror(EPERM))));

    const int64_t ahead = 3600 * kS;
    auto report = [&] {
        pthread_mutex_lock(&h.link.queueMutex);
        h.link.timeValue = static_cast<uint64_t>(HostNow() + ahead);
        h.link.timeFlags |= SPI_TIME_RECEIVED;
        pthread_mutex_unlock(&h.link.queueMutex);
    };
    auto followed = [&] { return HostNow() - static_cast<int64_t>(h.link.timeValue) > -kS; };
    report();
    for (int pulse = 1; pulse <= kTimeStartupPulses; ++pulse) {
        line.pulse();
        SleepMs(20);
        ASSERT_FALSE(followed()) << "pulse " << pulse;
    }
    // Pulses that come while the thread is busy count as one: the host
    // follows at the sixth pulse or, at the latest, a few later.
    int pulses = kTimeStartupPulses;
    while (!followed() && pulses < 12) {
        line.pulse();
        ++pulses;
        tavixtest::WaitUntil(followed, 200ms);
    }
    EXPECT_TRUE(followed()) << "after " << pulses << " pulses";
    pthread_mutex_lock(&h.link.queueMutex);
    EXPECT_EQ(h.link.timeFlags & SPI_TIME_RECEIVED, 0) << "the report was used";
    pthread_mutex_unlock(&h.link.queueMutex);
    const std::string warning = TextFormat(SPROCKD_MSG_TIME_PRIORITY, EPERM, std::strerror(EPERM));
    int warnings = 0;
    for (const auto& r : sink.records()) warnings += r.text() == warning;
    EXPECT_EQ(warnings, 1);

    auto start = std::chrono::steady_clock::now();
    StopTimeSyncThread();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2 * std::chrono::milliseconds(kPpsWaitMs) + 200ms);
    hw::RefuseSimRealtimePriority(false);
}

TEST(TimeSyncThread, WithoutThePulseLineTheThreadEndsAtOnce) {
    tavixtest::TempRoot root;
    tavixtest::LogSink sink;
    ASSERT_EQ(InitializeLog("sprockd", nullptr), 1);
    spitest::LinkHarness h;
    ASSERT_EQ(StartTimeSyncThread(&h.link), 1);
    EXPECT_TRUE(sink.waitForText("Unable to open WS_PPS: "));
    StopTimeSyncThread();
    EXPECT_EQ(StartTimeSyncThread(&h.link), 1) << "a stopped thread can be started again";
    StopTimeSyncThread();
}

}  // namespace
