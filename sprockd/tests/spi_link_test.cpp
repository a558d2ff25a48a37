// spi_link_test.cpp - the SPI thread against the real switchboard program.
//
// Each test runs a fresh switch board in a temporary root, with its clock's
// second shortened to 50 ms and the link's waits shortened, and drives the
// simulated watchdog's clock instead of sleeping.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "board.h"
#include "child_process.h"
#include "firmware_file.h"
#include "hw_platform.h"
#include "hw_sim.h"
#include "log_sink.h"
#include "spi_link.h"
#include "spi_test_util.h"
#include "switchboard_process.h"
#include "temp_root.h"

namespace {

using tavixtest::SwitchboardProcess;
using tavixtest::WaitUntil;

// Completion callbacks index the arrays below with a slot number and no range check, so a test
// must stay below this bound. The largest user is the fault-mode test, with 3 modes of 4 commands,
// slots 0 to 11.
constexpr int kSlots = 16;
// Atomic because the link's callbacks write these while the test body polls them.
std::atomic<int> g_calls[kSlots];
std::atomic<int> g_status[kSlots];
// One counter for each value of the low byte of a report type, which is what CountReport masks to.
std::atomic<int> g_reports[256];
std::atomic<int> g_capabilities{0};
std::atomic<int> g_versionFlags{0};
std::atomic<int> g_begins{0};
std::atomic<uint32_t> g_uptime{1000};

// The slot number travels in the context pointer itself, so nothing has to be allocated or freed.
// The status is stored before the count goes up: a test that has seen the count rise through
// WaitDone reads the status of that completion, not the -1 from SetUp.
void Completed(uint16_t status, SpiCommand *command) {
    int slot = static_cast<int>(reinterpret_cast<intptr_t>(command->context));
    g_status[slot] = status;
    ++g_calls[slot];
}

void CountReport(SpiLink *, const uint8_t *rx) { ++g_reports[spi::Get32(rx, spi::kRxType) & 0xFF]; }
void CountCapabilities(SpiLink *, const uint8_t *) { ++g_capabilities; }
// Counts like the other reports, but also keeps the first payload byte. Each report overwrites the
// last, so a wait on these flags sees the board's latest state and not a sum of earlier ones.
void Versions(SpiLink *link, const uint8_t *rx) {
    CountReport(link, rx);
    g_versionFlags = rx[spi::kRxPayload];
}
int BeginUpdate(SpiLink *, const uint8_t *) {
    ++g_begins;
    return 1;
}
// Stands still until a test stores a new value, which makes keep-alive ages exact.
uint32_t FakeUptime() { return g_uptime.load(); }

class SpiLinkTest : public ::testing::Test {
protected:
    // The counters are globals and outlive a fixture, so they are cleared here, before any link
    // thread exists to change them. The link itself is only configured; Start launches it.
    void SetUp() override {
        for (auto &c : g_calls) c = 0;
        for (auto &s : g_status) s = -1;
        for (auto &r : g_reports) r = 0;
        g_capabilities = 0;
        g_versionFlags = 0;
        g_begins = 0;
        g_uptime = 1000;
        InitializeLog("spi_link_test", nullptr);
        board_ = std::make_unique<SwitchboardProcess>(SWITCHBOARD_PROGRAM, std::vector<std::string>{
                                                                              "--second-ms", "50", "--restart-seconds", "1"});
        // Equal to g_uptime, so the keep-alive is 0 s old when a test begins.
        s_.server.lastKeepAlive = 1000;
        spitest::UseTestPacing(link_.settings);
        link_.settings.uptime = FakeUptime;
        SpiReportHandlers &h = link_.handlers;
        h.capabilities = CountCapabilities;
        // One function serves all these reports, because it tells them apart by the type inside
        // the packet.
        h.counts = h.switchUpgrade = h.hostSection = h.hostSectionsDone = h.factoryReset = h.logLines = CountReport;
        h.versions = Versions;
        h.beginFirmwareUpdate = BeginUpdate;
    }
    // The thread is stopped first, while the board, the server data and the link it works on still
    // exist. Some tests have already stopped it, so StopSpiThread must accept a second call.
    void TearDown() override {
        StopSpiThread(&link_);
        board_.reset();
    }

    // Kept apart from SetUp so that a test can first place files in the temporary root, such as an
    // active layout or the boot tool, which must be there before the thread starts. Waiting for
    // the empty queue lets each test begin with none of the start-up commands still queued.
    void Start() {
        ASSERT_EQ(StartSpiThread(&link_, &s_.server), 1);
        // The host version goes first, and is answered.
        ASSERT_TRUE(board_->waitForCommand("0x8B host-version"));
        ASSERT_TRUE(WaitUntil([this] { return QueueEmpty(); }));
    }
    // Both indexes are read under one lock, as a head and a tail from different moments could look
    // equal by chance.
    bool QueueEmpty() {
        pthread_mutex_lock(&link_.queueMutex);
        bool empty = link_.head == link_.tail;
        pthread_mutex_unlock(&link_.queueMutex);
        return empty;
    }

    // Queues a command whose completion lands in slot.
    bool Queue(int slot, uint16_t type, const std::vector<uint8_t> &payload = {}) {
        SpiCommand c{};
        c.type = type;
        c.callback = Completed;
        c.context = reinterpret_cast<void *>(static_cast<intptr_t>(slot));
        if (!payload.empty()) {
            // With this flag the link frees the payload once it has accepted the command. If the
            // queue refuses it, ownership stays here, hence the free below; for an empty payload
            // that frees a null pointer, which does nothing.
            c.flags = SPI_COMMAND_FREE_PAYLOAD;
            c.length = static_cast<uint32_t>(payload.size());
            c.payload = spitest::OwnedCopy(payload);
        }
        if (QueueSpiCommand(&link_, &c, 10)) return true;
        std::free(c.payload);
        return false;
    }
    // Counts are not cleared within a test, so a slot used twice would pass at once on its first
    // completion. It waits for at least one call; a test that cares about exactly one must compare
    // the count itself.
    bool WaitDone(int slot) { return WaitUntil([slot] { return g_calls[slot].load() > 0; }); }
    uint8_t TimeFlags() {
        pthread_mutex_lock(&link_.queueMutex);
        uint8_t flags = link_.timeFlags;
        pthread_mutex_unlock(&link_.queueMutex);
        return flags;
    }

    // Members are destroyed in reverse order, so the root, made first, outlasts the log sink, the
    // board and the link.
    tavixtest::TempRoot root_;
    tavixtest::LogSink sink_;
    std::unique_ptr<SwitchboardProcess> board_;
    spitest::ServerHarness s_;
    SpiLink link_;
};

TEST_F(SpiLinkTest, CommandsCompleteAndReportsArrive) {
    Start();
    EXPECT_TRUE(sink_.waitForText("Unable to load active layout.")) << "this root has no active layout";
    // The board's log line below shows the mapping: the first byte, 3, turns on both loss and
    // state, and the next two, 2 and 3, are their values.
    ASSERT_TRUE(Queue(0, SPI_ITEM_TAP_OPTIONS, {3, 2, 3, 0}));
    ASSERT_TRUE(WaitDone(0));
    EXPECT_EQ(g_status[0], 2);
    EXPECT_EQ(board_->countCommands("0x80 options +loss +state power-loss=2 power-state=3"), 1u);

    OxTimeConfig time{};
    // The board logs source=1 for this 3, so the source is translated on the way, while group and
    // box arrive unchanged.
    time.source = 3;
    time.groupId = 5;
    time.boxId = 9;
    QueueTimeConfig(&link_, &time);
    EXPECT_TRUE(board_->waitForCommand("0x80 time source=1 group=5 box=9"));

    ASSERT_TRUE(Queue(1, SPI_ITEM_LAYOUT, spitest::LayoutImage({0x4000, 0x8002}, {0x4000, 0x8002})));
    ASSERT_TRUE(WaitDone(1));
    EXPECT_EQ(g_status[1], 2);
    std::vector<std::string> seen;
    // Only the 0x8x commands are compared, cut to their code, which drops others such as the 0xE0
    // time commands. The expected order is host version, options, time settings, then both
    // programs before the layout that refers to them.
    for (const std::string &c : board_->commands())
        if (c.rfind("0x8", 0) == 0) seen.push_back(c.substr(0, 4));
    EXPECT_EQ(seen, (std::vector<std::string>{"0x8B", "0x80", "0x80", "0x82", "0x82", "0x81"}));
    std::string layout = board_->control("layout");
    EXPECT_NE(layout.find("processors=2 programs=2"), std::string::npos) << layout;
    EXPECT_NE(layout.find("port 2 11 20 01 00"), std::string::npos) << layout;

    // Reports of every kind the board sends on its own clock reach their handlers.
    EXPECT_TRUE(WaitUntil([] { return g_reports[spi::SPI_RX_COUNTS] >= 3; }));
    EXPECT_TRUE(WaitUntil([] { return g_reports[spi::SPI_RX_VERSIONS] > 0; })) << "versions after the host version";
    EXPECT_TRUE(WaitUntil([this] { return (TimeFlags() & SPI_TIME_RECEIVED) != 0; })) << "the board's clock report";
    EXPECT_GT(g_capabilities.load(), 0) << "every processed packet";
    ASSERT_TRUE(board_->ok("report log 3 fan slow"));
    EXPECT_TRUE(WaitUntil([] { return g_reports[spi::SPI_RX_LOG] > 0; }));
    ASSERT_TRUE(board_->ok("report factory-reset"));
    EXPECT_TRUE(WaitUntil([] { return g_reports[spi::SPI_RX_FACTORY_RESET] > 0; }));
}

TEST_F(SpiLinkTest, TheActiveLayoutGoesToTheBoardAtStart) {
    std::vector<uint8_t> image = spitest::LayoutImage({0x4000}, {0x4000});
    root_.makeDir("/var/hwconfig/layouts");
    ASSERT_EQ(WriteCompiledTapLayout(root_.path("/var/hwconfig/layouts/__active").c_str(),
                                     reinterpret_cast<const CompiledTapLayout *>(image.data())),
              1);
    Start();
    std::vector<std::string> c = board_->commands();
    // Fatal, because the lines below index the first three commands.
    ASSERT_GE(c.size(), 3u);
    EXPECT_EQ(c[0].substr(0, 4), "0x8B") << "first the host version";
    EXPECT_EQ(c[1], "0x82 program ref=0x4000 length=" + std::to_string(spitest::EmptyFilter().size()));
    EXPECT_EQ(c[2], "0x81 layout processors=1 programs=1 installed");
}

// No link is started here; the test reads the pulse line directly.
TEST_F(SpiLinkTest, PpsPulsesOnceASecondOfTheBoardAndItsWaitIsBounded) {
    int pps = hw::GpioOpen(hw::kPpsPath, O_RDONLY);
    ASSERT_GE(pps, 0);
    ASSERT_EQ(hw::GpioSetInput(pps), 0);
    ASSERT_EQ(hw::GpioSetInterrupt(pps, 3), 0);
    int edges = 0;
    // Each wait adds 1 for an edge and 0 for a time-out, so 3 means that none timed out.
    for (int i = 0; i < 3; ++i) edges += hw::GpioWaitEdge(pps, 1000);
    EXPECT_EQ(edges, 3) << "a board second is 50 ms here";
    ASSERT_TRUE(board_->ok("mode silent on"));
    hw::GpioWaitEdge(pps, 100);  // a pulse already on its way
    // At 50 ms a pulse, a board still running would have sent about four in this time.
    EXPECT_EQ(hw::GpioWaitEdge(pps, 200), 0) << "a silent board: the wait ends at its bound";
    hw::GpioClose(pps);
}

TEST_F(SpiLinkTest, LayoutRefusedByTheBoardFails) {
    Start();
    // One list names 0x8002 and the other does not. The board refuses such a layout, the command
    // completes with status 3, and nothing is installed.
    ASSERT_TRUE(Queue(0, SPI_ITEM_LAYOUT, spitest::LayoutImage({0x4000, 0x8002}, {0x4000})));
    ASSERT_TRUE(WaitDone(0));
    EXPECT_EQ(g_status[0], 3);
    EXPECT_NE(board_->control("layout").find("layout none"), std::string::npos);
}

// Each fault mode of the board: every command still completes exactly once.
TEST_F(SpiLinkTest, RepeatsDamageAndLateAcknowledgementRecover) {
    Start();
    const char *modes[][2] = {
        {"mode damage 5", "mode damage 0"},      // damaged RX packets: the host asks for repeats
        {"mode rejecttx 5", "mode rejecttx 0"},  // the board asks for repeats
        {"mode late on", "mode late off"},    // answers one exchange late
    };
    // Runs on across the modes, so that each command has a slot of its own and the final checks
    // cover all 12.
    int slot = 0;
    for (auto &m : modes) {
        SCOPED_TRACE(m[0]);
        uint64_t before = link_.stats.processed;
        ASSERT_TRUE(board_->ok(m[0]));
        for (int i = 0; i < 4; ++i, ++slot) {
            // The second byte cycles through 0, 1 and 2, so neighbouring commands differ.
            ASSERT_TRUE(Queue(slot, SPI_ITEM_TAP_OPTIONS, {1, static_cast<uint8_t>(slot % 3), 0, 0}));
            ASSERT_TRUE(WaitDone(slot)) << "command " << slot;
            EXPECT_EQ(g_status[slot], 2);
        }
        EXPECT_GT(link_.stats.processed.load(), before);
        // Ends this fault before the next begins, so a failure belongs to the mode named in the
        // trace.
        ASSERT_TRUE(board_->ok(m[1]));
    }
    EXPECT_EQ(board_->countCommands("0x80 options"), static_cast<size_t>(slot)) << "each ran once on the board";
    // Leaves time for a wrongly repeated completion to show up before the counts are compared.
    SleepMs(50);
    for (int i = 0; i < slot; ++i) EXPECT_EQ(g_calls[i], 1) << "completed once: " << i;
}

TEST_F(SpiLinkTest, StatusOnePacketIsTakenUnchecked) {
    Start();
    // The mode affects one command: the first completes with status 1, the next with the usual 2.
    ASSERT_TRUE(board_->ok("mode status1"));
    ASSERT_TRUE(Queue(0, SPI_ITEM_TAP_OPTIONS, {1, 1, 0, 0}));
    ASSERT_TRUE(WaitDone(0));
    EXPECT_EQ(g_status[0], 1);
    ASSERT_TRUE(Queue(1, SPI_ITEM_TAP_OPTIONS, {1, 2, 0, 0}));
    ASSERT_TRUE(WaitDone(1));
    EXPECT_EQ(g_status[1], 2);
}

TEST_F(SpiLinkTest, SilenceStopsTheWatchdogFeeding) {
    Start();
    // Feeding must be seen to work first, or its absence later would prove nothing.
    ASSERT_TRUE(WaitUntil([this] { return link_.stats.feeds > 3; }));
    hw::SimWatchdogReport r = hw::GetSimWatchdogReport();
    EXPECT_TRUE(r.open);
    EXPECT_EQ(r.timeoutSeconds, 20);

    ASSERT_TRUE(board_->ok("mode silent on"));
    uint64_t timeouts = link_.stats.slaveTimeouts;
    // Two more time-outs show that the link keeps coming back to a bounded wait. Feeds are counted
    // only after that, so a feed from an exchange still under way when the board fell silent is
    // not mistaken for a later one.
    ASSERT_TRUE(WaitUntil([&] { return link_.stats.slaveTimeouts >= timeouts + 2; })) << "bounded waits for WS_SLAVE";
    uint64_t feeds = hw::GetSimWatchdogReport().feeds;
    // 19 s stays inside the 20 s time-out; the further 2 s make 21 s and pass it. The simulated
    // clock moves at once, with no real wait.
    hw::AdvanceSimClock(19000);
    EXPECT_FALSE(hw::GetSimWatchdogReport().expired);
    hw::AdvanceSimClock(2000);
    r = hw::GetSimWatchdogReport();
    EXPECT_TRUE(r.expired) << "20 s without an in-sequence exchange";
    EXPECT_EQ(r.feeds, feeds);

    // Stopping does not hang on the silent board; the thread leaves the
    // watchdog at its long time-out and the ready line low.
    StopSpiThread(&link_);
    r = hw::GetSimWatchdogReport();
    EXPECT_FALSE(r.open);
    EXPECT_EQ(r.timeoutSeconds, 300);
    EXPECT_TRUE(sink_.waitForText("SPI thread shutting down"));
    EXPECT_TRUE(WaitUntil([this] { return board_->control("status").find("ready=0") != std::string::npos; }));
}

// A board that answers again raises WS_SLAVE: the link, which waits for that
// line before each exchange, goes on where it stopped.
TEST_F(SpiLinkTest, LinkGoesOnWhenTheBoardAnswersAgain) {
    Start();
    ASSERT_TRUE(board_->ok("mode silent on"));
    uint64_t timeouts = link_.stats.slaveTimeouts;
    ASSERT_TRUE(WaitUntil([&] { return link_.stats.slaveTimeouts >= timeouts + 2; }));
    // Queued while the board is silent, so it is already waiting when the board comes back.
    ASSERT_TRUE(Queue(0, SPI_ITEM_TAP_OPTIONS, {1, 1, 0, 0}));
    ASSERT_TRUE(board_->ok("mode silent off"));
    ASSERT_TRUE(WaitDone(0));
    EXPECT_EQ(g_status[0], 2);

    // A restart ends on the board's own clock, with nothing else going on:
    // the board still raises the line (its new numbering is the host's
    // affair; the host restarts with the appliance).
    ASSERT_TRUE(Queue(1, SPI_ITEM_REBOOT));
    ASSERT_TRUE(WaitDone(1));
    uint64_t exchanges = link_.stats.exchanges;  // none while it restarts
    EXPECT_TRUE(WaitUntil([&] { return link_.stats.exchanges >= exchanges + 5; }));
}

TEST_F(SpiLinkTest, FeedingFollowsTheKeepAliveAndGatewayRules) {
    Start();
    // Waits for more than five further packets before comparing, so a false result means that
    // feeding was withheld and not that the link stood idle.
    auto feedsGrow = [this] {
        uint64_t before = link_.stats.feeds;
        uint64_t processed = link_.stats.processed;
        EXPECT_TRUE(WaitUntil([&] { return link_.stats.processed > processed + 5; }));
        return link_.stats.feeds > before;
    };
    EXPECT_TRUE(feedsGrow());
    g_uptime = 1014;  // the last keep-alive is 14 s old: still fed
    EXPECT_TRUE(feedsGrow());
    g_uptime = 1015;
    EXPECT_FALSE(feedsGrow()) << "no keep-alive for 15 s";
    // The uptime stays at 1015, so from here on only the gateway rule can stop the feeding.
    s_.server.keepAliveWatch = 0;
    EXPECT_TRUE(feedsGrow()) << "the keep-alive check is off";
    link_.gatewayPingActive = 1;
    // 1015 - 985 = 30 s, which stops the feeding; 986 below gives 29 s, which does not.
    link_.lastGatewayPing = 985;
    EXPECT_FALSE(feedsGrow()) << "the gateway answered 30 s ago";
    link_.lastGatewayPing = 986;
    EXPECT_TRUE(feedsGrow());
}

TEST_F(SpiLinkTest, BootSettingRunsWithoutWatchdog) {
    // Must be in place before Start. The script stands in for the boot environment tool and prints
    // the setting that keeps the watchdog closed.
    root_.writeFile(hw::kSimBootEnvTool, "#!/bin/sh\necho ox_debug=yes\n");
    ::chmod(root_.path(hw::kSimBootEnvTool).c_str(), 0755);
    Start();
    ASSERT_TRUE(WaitUntil([this] { return link_.stats.processed > 5; }));
    StopSpiThread(&link_);
    // Checks opened, not open: after a stop, open is false even when the watchdog had been in use.
    EXPECT_FALSE(hw::GetSimWatchdogReport().opened);
}

TEST_F(SpiLinkTest, QueueFullWhileACommandIsUnanswered) {
    Start();
    ASSERT_TRUE(board_->ok("mode silent on"));
    SleepMs(30);
    // None of these can complete while the board is silent, so they hold their places in the
    // queue. TearDown then has to stop a link with commands still outstanding.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(Queue(i, SPI_ITEM_REBOOT));
    EXPECT_FALSE(Queue(3, SPI_ITEM_REBOOT)) << "three queued; the fourth fails after its retries";
    EXPECT_EQ(g_calls[0], 0);
}

TEST_F(SpiLinkTest, TimeGoesToTheBoardAbsoluteFirst) {
    Start();
    SetSpiTime(&link_, SPI_TIME_SEND_ABSOLUTE, 5 * sb::kSecondNs, 0);
    SetSpiTime(&link_, SPI_TIME_SEND_OFFSET, 0, 250);
    // The offset is expected last, so once it has arrived the list below holds both commands.
    ASSERT_TRUE(board_->waitForCommand("0xE0 time offset=250"));
    // The board's time commands, in the order it took them.
    std::vector<std::string> times;
    for (const std::string &c : board_->commands())
        if (c.rfind("0xE0 time", 0) == 0) times.push_back(c);
    EXPECT_EQ(times, (std::vector<std::string>{"0xE0 time absolute=5000000000", "0xE0 time offset=250"}));
}

// The firmware-transfer memory as the library fills it: a whole file through
// the ring, then the apply with its host sections.
TEST_F(SpiLinkTest, FirmwareRelayApplyAndHostSections) {
    Start();
    sb::FirmwareImage image;
    image.version = sb::MakeVersionRecord(1, 0, 16, 0, {1, 0, 16, 0, 3});
    image.kernel.assign(9000, 0x42);
    std::array<uint8_t, 24> key{};
    std::vector<uint8_t> file = sb::BuildFirmwareFile(key, image);

    FirmwareTransferShared &fw = *s_.firmware;
    // Set before the semaphore is posted, so the woken thread finds the upload active.
    fw.flags0 = FW_FLAGS0_UPLOAD_ACTIVE;
    sem_post(&link_.wakeSem);
    for (size_t at = 0; at < file.size();) {
        uint32_t w = fw.upload.writeIndex;
        // The ring is full when advancing the write index would meet the read index. One of the
        // three slots thus stays empty: with the write index at 2 and the read index at 0, (2 + 1)
        // % 3 = 0, so the writer waits. Without the gap, full and empty would look the same.
        if ((w + 1) % 3 == std::atomic_ref<uint8_t>(fw.upload.readIndex).load()) {
            SleepMs(1);
            continue;
        }
        uint32_t n = static_cast<uint32_t>(std::min<size_t>(FIRMWARE_SLOT_DATA_SIZE, file.size() - at));
        fw.slots[w].length = n;
        std::memcpy(fw.slots[w].data, file.data() + at, n);
        // Storing the index hands the slot to the link, so length and data must be complete before
        // it.
        std::atomic_ref<uint8_t>(fw.upload.writeIndex).store(static_cast<uint8_t>((w + 1) % 3));
        at += n;
    }
    // Set only after the last slot is handed over, since the link may end the transfer once it
    // sees it. The atomic OR leaves the other flags as they are.
    std::atomic_ref<uint8_t>(fw.flags0).fetch_or(FW_FLAGS0_END_OF_DATA);
    ASSERT_TRUE(board_->waitForCommand("0x83 firmware end bytes=" + std::to_string(file.size())));
    EXPECT_EQ(fw.flags0 & FW_FLAGS0_UPLOAD_ACTIVE, 0);
    // Bits 0 and 3 must both be set in the same report.
    ASSERT_TRUE(WaitUntil([] { return (g_versionFlags.load() & 0x09) == 0x09; })) << "verified: valid and pending";

    ASSERT_TRUE(Queue(0, SPI_ITEM_APPLY_FIRMWARE));
    ASSERT_TRUE(WaitDone(0));
    EXPECT_EQ(g_status[0], 2);
    EXPECT_EQ(g_begins, 1);
    // Header chunk plus 3 data chunks of the kernel, then type 6 with the
    // watchdog at its long time-out.
    ASSERT_TRUE(WaitUntil([] { return g_reports[spi::SPI_RX_HOST_SECTIONS_DONE] == 1; }));
    EXPECT_EQ(g_reports[spi::SPI_RX_HOST_SECTION], 4);
    EXPECT_EQ(hw::GetSimWatchdogReport().timeoutSeconds, 300);
}

// The image has a version record but no kernel, so the apply has nothing for the host and goes
// straight to the switch upgrade, without calling BeginUpdate.
TEST_F(SpiLinkTest, ApplyWithoutHostSectionsStartsTheSwitchUpgrade) {
    Start();
    sb::FirmwareImage image;
    image.version = sb::MakeVersionRecord(1, 0, 16, 0, {1, 0, 16, 0, 3});
    std::vector<uint8_t> file = sb::BuildFirmwareFile({}, image);
    FirmwareTransferShared &fw = *s_.firmware;
    // The whole file goes into slot 0, so it must not outgrow one slot. The write index and then
    // the flags come last, after the data they announce.
    fw.slots[0].length = static_cast<uint32_t>(file.size());
    std::memcpy(fw.slots[0].data, file.data(), file.size());
    fw.upload.writeIndex = 1;
    fw.flags0 = FW_FLAGS0_UPLOAD_ACTIVE | FW_FLAGS0_END_OF_DATA;
    ASSERT_TRUE(WaitUntil([] { return (g_versionFlags.load() & 0x09) == 0x09; }));
    ASSERT_TRUE(Queue(0, SPI_ITEM_APPLY_FIRMWARE));
    ASSERT_TRUE(board_->waitForCommand("0x85 switch-upgrade"));
    EXPECT_TRUE(WaitUntil([] { return g_reports[spi::SPI_RX_UPGRADE] >= 3; }));
    EXPECT_EQ(g_begins, 0);
}

TEST_F(SpiLinkTest, McuRequestAndItsAnswer) {
    Start();
    FirmwareTransferShared &fw = *s_.firmware;
    uint8_t *bytes = reinterpret_cast<uint8_t *>(&fw);
    spi::Put16(bytes, 38, 3);
    bytes[36 + 8 + 41] = 0x77;  // the last byte of the third entry
    // Stored after the count and the entries, because the pending bit is what sets off the
    // transfer. The link clears that bit when it has sent the request and leaves the request bit
    // set.
    std::atomic_ref<uint8_t>(fw.flags1).store(FW_FLAGS1_MCU_REQUEST | FW_FLAGS1_MCU_REQUEST_PENDING);
    ASSERT_TRUE(board_->waitForCommand("0x8C mcu-request count=3"));
    EXPECT_EQ(fw.flags1, FW_FLAGS1_MCU_REQUEST);
    EXPECT_EQ(board_->countCommands("0x8C"), 1u);
}

// The dispatcher records keep-alives with CurrentUptime; the feeding rule
// must measure their age on that same clock, without a test's seam.
TEST(SpiWatchdog, KeepAliveAgeIsMeasuredOnTheClockOfTheKeepAlive) {
    // No thread and no fixture here: FeedSpiWatchdog is called directly, so each call is a single
    // feeding decision.
    tavixtest::TempRoot root;
    root.makeDir("/dev");
    spitest::LinkHarness h;
    int fd = hw::WatchdogOpen(hw::kWatchdogPath);
    ASSERT_GE(fd, 0);
    // FeedSpiWatchdog takes the descriptor from this global, so it is reset to -1 before the close
    // below and no later test meets a closed descriptor.
    g_fdWatchDog = fd;
    h.s.server.keepAliveWatch = 1;
    h.s.server.lastKeepAlive = CurrentUptime();
    FeedSpiWatchdog(&h.link);
    EXPECT_EQ(hw::GetSimWatchdogReport().feeds, 1u) << "a keep-alive of this second";
    // 20 s is past the 15 s limit, so the feed count stays at 1.
    h.s.server.lastKeepAlive = CurrentUptime() - 20;
    FeedSpiWatchdog(&h.link);
    EXPECT_EQ(hw::GetSimWatchdogReport().feeds, 1u) << "a keep-alive 20 s old";
    g_fdWatchDog = -1;
    hw::WatchdogClose(fd);
}

// No board process is started, so the device cannot be opened and StartSpiThread returns 0.
TEST(SpiLinkStart, NoBoardMeansNoLink) {
    tavixtest::TempRoot root;
    tavixtest::LogSink sink;
    InitializeLog("spi_link_test", nullptr);
    SpiLink link;
    spitest::ServerHarness s;
    EXPECT_EQ(StartSpiThread(&link, &s.server), 0);
    EXPECT_TRUE(sink.waitForText("Unable to open /dev/spidev1.0"));
    StopSpiThread(&link);  // harmless on a link that never started
}

}  // namespace
