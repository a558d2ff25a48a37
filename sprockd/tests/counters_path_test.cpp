// counters_path_test.cpp - the counters path from end to end.
//
// The software switch board runs as its own program and takes a layout with
// filters over the SPI link, which sends "__active" at its start; frames of
// capture files are fed to its network ports; the daemon's server and SPI
// thread run in this process, and the counters are read back through the
// device library, as every client reads them.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capture_file.h"
#include "child_process.h"
#include "compiled_image.h"
#include "core/daemonclient.h"
#include "counters.h"
#include "daemon_signals.h"
#include "log_sink.h"
#include "socket_server.h"
#include "spi_link.h"
#include "spi_test_util.h"
#include "sprockd_process.h"
#include "switchboard_process.h"
#include "test_frames.h"
#include "test_keys.h"

namespace {

using tavixtest::FrameBuilder;
using tavixtest::WaitUntil;
using namespace std::chrono_literals;

const tavixtest::Mac kDst = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
const tavixtest::Mac kSrc = {0x00, 0x66, 0x77, 0x88, 0x99, 0xaa};
const tavixtest::Ip4 kA = {10, 0, 0, 1}, kB = {10, 0, 0, 2}, kWatched = {10, 0, 0, 9};

constexpr uint8_t kNetwork = 0, kTool = 1;
constexpr uint64_t kT0 = 1700000000ull * 1000000000ull;

std::vector<uint8_t> Tcp(const tavixtest::Ip4& from, const tavixtest::Ip4& to, uint16_t sport, uint16_t dport,
                         size_t length) {
    return FrameBuilder().Ether(kDst, kSrc).Type(0x0800).Ipv4(from, to, 6).Tcp(sport, dport).Build(length);
}
std::vector<uint8_t> Udp(size_t length) {
    return FrameBuilder().Ether(kDst, kSrc).Type(0x0800).Ipv4(kA, kB, 17).Udp(5000, 53).Build(length);
}
std::vector<uint8_t> Arp() {
    return FrameBuilder().Ether({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, kSrc).Type(0x0806)
        .Arp(1, kSrc, kA, {0, 0, 0, 0, 0, 0}, kB).Build();
}

// Frames 1 ms apart: no tool port line is ever full.
std::vector<tavixtest::CaptureRecord> Capture(const std::vector<std::vector<uint8_t>>& frames) {
    std::vector<tavixtest::CaptureRecord> out;
    for (size_t i = 0; i < frames.size(); ++i) out.push_back({frames[i], kT0 + i * 1000000});
    return out;
}

HwFilterArray* Compile(const char* expression) {
    char error[256] = {};
    int code = 0;
    HwFilterArray* a = BPFCompileFilter(expression, HWF_DEFAULT_ARRAY_SIZE, 1, 8, 20, 0, 1, sizeof error, error, &code);
    EXPECT_NE(a, nullptr) << expression << ": " << error;
    return a;
}

constexpr uint32_t Port(int n) { return 1u << (n - 1); }

// The totals and newest sample as one reader saw them.
struct Seen {
    bool open = false;
    bool totals = false;
    std::vector<PhyPortCumulative> cumulative;
    bool sample = false;
    HWCountsSample newest{};
    std::vector<HWCountsSample> recent;
};

class CountersPath : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = tavixtest::MakeIpcFreeRoot();
        root_->makeDir("/var/hwconfig/layouts");
        sink_ = std::make_unique<tavixtest::LogSink>();
        ASSERT_EQ(InitializeLog("sprockd", nullptr), 1);
        tavixtest::InstallTestPublicKey(*root_);
        ASSERT_EQ(BPFParserInit(nullptr), 1);
        tavix::ClientTimings().connectRetryMs = 20;
    }
    void TearDown() override {
        ShutdownTavix(&handle_);
        if (linkStarted_) StopSpiThread(&link_);
        if (loop_.joinable()) {
            sig_shutdown_handler(SIGTERM);
            loop_.join();
        }
        if (serverUp_) ShutdownSocketServer(server_);
        board_.reset();
        BPFParserCleanup();
    }

    // Network ports 1 and 2, tool ports 13, 14 and 15:
    //   1 "tcp port 80"        port 1 -> 13
    //   2 "udp"                port 1 -> 14
    //   3 "host 10.0.0.9"      port 2 -> 13, 14
    void WriteActiveLayout() {
        HwFilterArray* web = Compile("tcp port 80");
        HwFilterArray* udp = Compile("udp");
        HwFilterArray* host = Compile("host 10.0.0.9");
        ASSERT_TRUE(web && udp && host);
        tavixtest::ImageBuilder image(5, "watch");
        image.port(1, kNetwork).port(2, kNetwork).port(13, kTool).port(14, kTool).port(15, kTool);
        image.connect(1, 11, Port(1), Port(13)).connect(2, 12, Port(1), Port(14))
            .connect(3, 13, Port(2), Port(13) | Port(14));
        image.program(11, web).program(12, udp).program(13, host);
        BPFFreeFilter(web);
        BPFFreeFilter(udp);
        BPFFreeFilter(host);
        WriteImage(image);
    }

    void WriteImage(const tavixtest::ImageBuilder& image) {
        const std::vector<uint8_t> bytes = image.build();
        ASSERT_EQ(WriteCompiledTapLayout(root_->path("/var/hwconfig/layouts/__active").c_str(),
                                         reinterpret_cast<const CompiledTapLayout*>(bytes.data())),
                  1);
    }

    void StartAppliance() {
        board_ = std::make_unique<tavixtest::SwitchboardProcess>(SWITCHBOARD_PROGRAM,
                                                                 std::vector<std::string>{"--second-ms", "50"});
        ASSERT_EQ(InstallSignalHandlers(), 1);
        g_bSprockShutdown = 0;
        g_bSprockUpdateFirmware = 0;
        DrainSignalWakeFd();
        ASSERT_EQ(InitSocketServer(server_, TAVIX_SOCKET_PATH), 1);
        serverUp_ = true;
        loop_ = std::thread([this] { RunSocketServer(server_, &link_); });

        spitest::UseTestPacing(link_.settings);
        link_.handlers.counts = UpdateCounts;
        link_.handlers.capabilities = ProcessCapabilities;
        ASSERT_EQ(StartSpiThread(&link_, &server_), 1);
        linkStarted_ = true;
        ASSERT_TRUE(board_->waitForCommand("0x81 layout")) << "the active layout reaches the board";
        ASSERT_EQ(InitTavix(&handle_), 1);
    }

    // Waits until the ring shows the tool port's kind: the slot in which
    // the port changed kind has cleared its totals by then.
    void WaitForToolPort(int port) {
        const size_t i = static_cast<size_t>(port - 1);
        ASSERT_TRUE(WaitUntil(
            [&] {
                Seen s = Read();
                return s.totals && s.sample && (s.newest.ports[i].kind & 7) == kTool && s.cumulative[i].kind == kTool;
            },
            10s));
    }

    // One reader's look, opened and closed at once.
    Seen Read() {
        Seen seen;
        HWCountsHandle* counts = OpenCurrentHWCounts(&handle_);
        if (counts == nullptr) return seen;
        seen.open = true;
        if (const PhyPortCumulative* c = CurrentPhyPortCumulative(counts)) {
            seen.totals = true;
            seen.cumulative.assign(c, c + TAVIX_PORT_COUNT);
        }
        if (const HWCountsSample* s = CurrentHWCounts(counts)) {
            seen.sample = true;
            seen.newest = *s;
        }
        for (const HWCountsSample* s = MaxIterateHWCounts(counts, 20); s != nullptr; s = IterateHWCounts(counts))
            seen.recent.push_back(*s);
        CloseHWCounts(counts);
        return seen;
    }

    void Feed(int port, const std::vector<std::vector<uint8_t>>& frames, const std::string& name) {
        const std::string path = root_->dir() + "/" + name;
        ASSERT_TRUE(tavixtest::WriteCaptureFile(path, Capture(frames)));
        const std::string reply = board_->control("feed " + std::to_string(port) + " " + path);
        EXPECT_EQ(reply, "fed " + std::to_string(frames.size()) + "\nok\n");
    }

    std::unique_ptr<tavixtest::TempRoot> root_;
    std::unique_ptr<tavixtest::LogSink> sink_;
    std::unique_ptr<tavixtest::SwitchboardProcess> board_;
    SocketServer server_;
    SpiLink link_;
    std::thread loop_;
    bool serverUp_ = false, linkStarted_ = false;
    TavixHandle handle_{};
};

TEST_F(CountersPath, CountersReadThroughTheLibraryMatchTheFramesTheFiltersSelect) {
    WriteActiveLayout();
    StartAppliance();

    WaitForToolPort(13);
    WaitForToolPort(14);
    {
        HWCountsHandle* counts = OpenCurrentHWCounts(&handle_);
        ASSERT_NE(counts, nullptr);
        ClearPhyPortCumulative(counts, 0xFFFFFF);
        CloseHWCounts(counts);
    }

    // Port 1: four web frames, three UDP, two SSH and one ARP.
    Feed(1,
         {Tcp(kA, kB, 40000, 80, 100), Tcp(kB, kA, 80, 40000, 100), Tcp(kA, kB, 40001, 80, 100),
          Tcp(kB, kA, 80, 40001, 100), Udp(150), Udp(150), Udp(150), Tcp(kA, kB, 50000, 22, 80),
          Tcp(kB, kA, 22, 50000, 80), Arp()},
         "port1.pcap");
    // Port 2: two frames of the watched host, three of others.
    Feed(2,
         {Tcp(kWatched, kB, 1000, 443, 120), Tcp(kA, kWatched, 443, 1000, 120), Tcp(kA, kB, 1, 2, 64),
          Tcp(kB, kA, 2, 1, 64), Udp(64)},
         "port2.pcap");

    struct Want {
        int port;
        uint64_t packets, bytes;
    };
    const Want want[] = {
        {1, 10, 4 * 100 + 3 * 150 + 2 * 80 + 60},  // received
        {2, 5, 2 * 120 + 3 * 64},
        {13, 6, 4 * 100 + 2 * 120},                // web from port 1, the watched host from port 2
        {14, 5, 3 * 150 + 2 * 120},                // UDP from port 1, the watched host from port 2
        {15, 0, 0},
    };
    Seen seen;
    const bool settled = WaitUntil(
        [&] {
            seen = Read();
            if (!seen.totals) return false;
            for (const Want& w : want)
                if (seen.cumulative[static_cast<size_t>(w.port - 1)].packets != w.packets) return false;
            return true;
        },
        10s);
    ASSERT_TRUE(settled);
    for (const Want& w : want) {
        SCOPED_TRACE(w.port);
        const PhyPortCumulative& c = seen.cumulative[static_cast<size_t>(w.port - 1)];
        EXPECT_EQ(c.packets, w.packets);
        EXPECT_EQ(c.bytes, w.bytes);
        EXPECT_EQ(c.dropped, 0u);
        EXPECT_EQ(c.errors, 0u);
        EXPECT_NE(c.sinceMs, 0u);
        EXPECT_EQ(c.kind, w.port <= 2 ? kNetwork : kTool);
    }

    // All ten frames of port 1 came in one report: one slot of the ring holds
    // a third of them, as the average of three reports.
    ASSERT_TRUE(WaitUntil(
        [&] {
            seen = Read();
            for (const HWCountsSample& s : seen.recent)
                if (s.ports[0].packets == 10 / 3 && s.ports[0].bytes == (4 * 100 + 3 * 150 + 2 * 80 + 60) / 3) return true;
            return false;
        },
        10s));
}

std::atomic<int> g_iNewAlertEvents{0};
void CountAlertEvent_Callback(void*, int event, int) {
    if (event == TAVIX_EVENT_NEW_ALERT) ++g_iNewAlertEvents;
}

int FindOverSubscribed_Callback(void* user, const AlertEntry* entry) {
    if (std::strcmp(entry->message, "Port 13 is over-subscribed and has dropped packets") == 0 &&
        (entry->flags & ALERT_FLAG_SEVERITY_MASK) == ALERT_SEV_ERROR)
        ++*static_cast<int*>(user);
    return 1;
}

TEST_F(CountersPath, ToolPortFedFasterThanItsLineIsReportedOverSubscribed) {
    // Everything from the 10G network port 1 to the 1G tool port 13.
    HwFilterArray* all = Compile("");
    ASSERT_NE(all, nullptr);
    tavixtest::ImageBuilder image(6, "narrow");
    image.port(1, kNetwork, COMPILED_PORT_SPEED_10G).port(13, kTool, COMPILED_PORT_SPEED_1G);
    image.connect(1, COMPILED_PROGRAM_MATCH_ALL, Port(1), Port(13)).program(COMPILED_PROGRAM_MATCH_ALL, all);
    BPFFreeFilter(all);
    WriteImage(image);
    StartAppliance();
    SetTavixEventCallback(&handle_, nullptr, CountAlertEvent_Callback);
    WaitForToolPort(13);

    // 500 frames of 1000 bytes a microsecond apart: 8 Gbit/s into 1 Gbit/s.
    std::vector<tavixtest::CaptureRecord> burst;
    for (int i = 0; i < 500; ++i) burst.push_back({Udp(1000), kT0 + static_cast<uint64_t>(i) * 1000});
    const std::string path = root_->dir() + "/burst.pcap";
    ASSERT_TRUE(tavixtest::WriteCaptureFile(path, burst));
    ASSERT_EQ(board_->control("feed 1 " + path), "fed 500\nok\n");

    Seen seen;
    ASSERT_TRUE(WaitUntil(
        [&] {
            seen = Read();
            return seen.totals && seen.cumulative[0].packets == 500 &&
                   seen.cumulative[12].packets + seen.cumulative[12].dropped == 500;
        },
        10s));
    const PhyPortCumulative& tool = seen.cumulative[12];
    EXPECT_GT(tool.dropped, 0u);
    EXPECT_EQ(tool.errors, tool.dropped * 1000) << "dropped bytes";
    HWCountsHandle* counts = OpenCurrentHWCounts(&handle_);
    ASSERT_NE(counts, nullptr);
    EXPECT_EQ(CurrentPortState(counts)[12].status >> 4, 9) << "over-subscribed while connected";
    EXPECT_EQ(CurrentPortState(counts)[0].status >> 4, 6);
    CloseHWCounts(counts);

    // (The daemon's alert runs the library's new-alert hook too, since both
    // live in this process: the event may come twice.)
    ASSERT_TRUE(WaitUntil([] { return g_iNewAlertEvents.load() >= 1; }, 10s));
    int alerts = 0;
    EnumerateAlerts(&alerts, FindOverSubscribed_Callback);
    EXPECT_EQ(alerts, 1);
    EXPECT_TRUE(sink_->waitForText("Port 13 is over-subscribed and has dropped packets"));
}

}  // namespace
