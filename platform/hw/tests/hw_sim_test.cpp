// hw_sim_test.cpp - the simulated platform behaves like the devices it stands for.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hw_platform.h"
#include "hw_sim.h"
#include "sim_clock.h"
#include "temp_root.h"

namespace {

using tavixtest::TempRoot;

// Two erase blocks of 65536 bytes, so a test can erase the first and see that the second keeps its
// contents.
constexpr uint32_t kPartitionSize = 2 * 65536;

// Reads the backing file directly rather than through the hw calls, so the result shows what
// really reached the partition. It expects one read to deliver exactly kPartitionSize bytes; a
// shorter file fails the test, but the full-size vector, zero where nothing was read, still comes
// back.
std::vector<uint8_t> ReadAll(const std::string& path) {
    std::vector<uint8_t> out(kPartitionSize);
    int fd = ::open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::read(fd, out.data(), out.size()), static_cast<ssize_t>(out.size()));
    ::close(fd);
    return out;
}

// The fill byte 0x5a differs from the 0xFF of erased flash, so an untouched byte can be told from
// an erased one.
void MakePartition(const TempRoot& root, const char* path) {
    root.writeFile(path, std::string(kPartitionSize, '\x5a'));
}

TEST(SimFlash, EraseFillsOnesAndWriteOnlyClearsBits) {
    TempRoot root;
    MakePartition(root, "/dev/mtd2");
    int fd = hw::MtdOpen("/dev/mtd2", O_RDWR);
    ASSERT_GE(fd, 0);
    hw::MtdGeometry g{};
    ASSERT_EQ(hw::MtdGetInfo(fd, &g), 0);
    EXPECT_EQ(g.size, kPartitionSize);
    EXPECT_EQ(g.eraseSize, 65536u);
    ASSERT_EQ(hw::MtdErase(fd, 0, g.eraseSize), 0);
    EXPECT_EQ(hw::MtdErase(fd, 100, g.eraseSize), -1) << "an unaligned erase is refused";

    const uint8_t data[4] = {0x12, 0x34, 0x56, 0x78};
    ASSERT_EQ(hw::MtdWrite(fd, data, sizeof data), 4);
    // Writing again over programmed cells without an erase gives old AND new.
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    const uint8_t again[4] = {0xF0, 0xF0, 0xF0, 0xF0};
    ASSERT_EQ(hw::MtdWrite(fd, again, sizeof again), 4);
    hw::MtdClose(fd);

    std::vector<uint8_t> bytes = ReadAll(root.path("/dev/mtd2"));
    // Each result is the AND of both writes: 0x12 AND 0xF0 is 0x10, and 0x78 AND 0xF0 is 0x70.
    // Byte 4 lies past both four-byte writes and so keeps its erased value.
    EXPECT_EQ(bytes[0], 0x10);
    EXPECT_EQ(bytes[3], 0x70);
    EXPECT_EQ(bytes[4], 0xFF) << "the rest of the erased block";
    EXPECT_EQ(bytes[65536], 0x5a) << "the second block was not erased";
}

// Each injected fault fails exactly the next call of its kind.
TEST(SimFlash, InjectedFaultsFailOnceEach) {
    struct Case {
        const char* word;
        // Gives 0 on success and -1 on failure for all four kinds. The write and read entries turn
        // their byte count into that form, so the loop below can check every kind alike.
        int (*call)(int fd);
    };
    const Case cases[] = {
        {"info", [](int fd) { hw::MtdGeometry g{}; return hw::MtdGetInfo(fd, &g); }},
        {"erase", [](int fd) { return hw::MtdErase(fd, 0, 65536); }},
        {"write", [](int fd) { uint8_t b = 0; return static_cast<int>(hw::MtdWrite(fd, &b, 1)) == 1 ? 0 : -1; }},
        {"read", [](int fd) { uint8_t b = 0; return static_cast<int>(hw::MtdRead(fd, &b, 1)) == 1 ? 0 : -1; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        // A fresh root for each case keeps one case's faults file and partition contents away from
        // the next.
        TempRoot root;
        MakePartition(root, "/dev/mtd3");
        root.writeFile("/dev/mtd3.faults", std::string(c.word) + "=1\n");
        int fd = hw::MtdOpen("/dev/mtd3", O_RDWR);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(c.call(fd), -1);
        // Back to the start, so the repeated call does not depend on where the failed one left the
        // file offset.
        ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
        EXPECT_EQ(c.call(fd), 0);
        hw::MtdClose(fd);
    }
}

TEST(SimFlash, CorruptFaultWritesFlippedBytes) {
    TempRoot root;
    MakePartition(root, "/dev/mtd2");
    root.writeFile("/dev/mtd2.faults", "corrupt=1\n");
    int fd = hw::MtdOpen("/dev/mtd2", O_RDWR);
    ASSERT_EQ(hw::MtdErase(fd, 0, 65536), 0);
    const uint8_t data[2] = {0x0F, 0x0F};
    // The faulty write still reports both bytes as written, so a caller can find the damage only
    // by reading back. The block was erased first: flipping 0x0F gives 0xF0, and ANDing that with
    // 0xFF leaves it visible unchanged.
    ASSERT_EQ(hw::MtdWrite(fd, data, 2), 2);
    hw::MtdClose(fd);
    std::vector<uint8_t> bytes = ReadAll(root.path("/dev/mtd2"));
    EXPECT_EQ(bytes[0], 0xF0);
}

TEST(SimClock, SettingAndAdvancingMoveOnlyTheVirtualClock) {
    timespec host{}, sim{};
    ::clock_gettime(CLOCK_REALTIME, &host);
    timespec target{host.tv_sec - 3600, 0};
    ASSERT_EQ(hw::ClockSetRealtime(&target), 0);
    hw::ClockGetTime(CLOCK_REALTIME, &sim);
    // The target is a whole second and the clock runs on after it is set, hence a tolerance
    // instead of equality.
    EXPECT_NEAR(static_cast<double>(sim.tv_sec), static_cast<double>(host.tv_sec - 3600), 2.0);
    timespec hostAfter{};
    ::clock_gettime(CLOCK_REALTIME, &hostAfter);
    // Had the setting reached the host, this second reading would be about 3600 seconds behind the
    // first.
    EXPECT_GE(hostAfter.tv_sec, host.tv_sec) << "the host clock is untouched";

    uint64_t before = hw::MonotonicMs();
    hw::AdvanceSimClock(20000);
    // Real time also passes between the two readings, so the advance is a lower bound.
    EXPECT_GE(hw::MonotonicMs(), before + 20000);
}

// A paced clock: every process given the same setting reads the same
// simulated wall clock, which runs secondMs real milliseconds per second; a
// setting of this process's own moves it here only and is recorded.
TEST(SimClock, APacedClockIsSharedAndSettingsAreRecorded) {
    TempRoot root;
    // One simulated second lasts 100 real milliseconds, and the clock read 5e17 ns when the host's
    // monotonic clock stood at 1 s.
    ASSERT_EQ(::setenv(hw::kSimClockEnv, "100 1000000000 500000000000000000", 1), 0);
    timespec mono{};
    ::clock_gettime(CLOCK_MONOTONIC, &mono);
    // Real nanoseconds since the anchor. Simulated time since then is this times 1000 / 100, the
    // factor 10 expected below.
    const int64_t elapsed = static_cast<int64_t>(mono.tv_sec) * 1000000000 + mono.tv_nsec - 1000000000;
    const int64_t shared = hw::SimSharedRealtimeNs();
    // The two clocks are read one after the other; 1e8 simulated nanoseconds allow 10 real
    // milliseconds between the readings.
    EXPECT_NEAR(static_cast<double>(shared), 5e17 + 10.0 * static_cast<double>(elapsed), 1e8)
        << "ten simulated seconds per real one since the anchor";
    EXPECT_EQ(hw::SimSecondMs(), 100u);
    // 250 * 100 / 1000 is 25. For 5 ms the same sum gives half a millisecond, which is raised to
    // 1.
    EXPECT_EQ(hw::PacedMs(250), 25u);
    EXPECT_EQ(hw::PacedMs(5), 1u) << "never 0";

    // The odd 5 ns shows that seconds and nanoseconds are joined without loss in the recorded
    // line.
    timespec target{2000000000, 5};
    ASSERT_EQ(hw::ClockSetRealtime(&target), 0);
    timespec sim{};
    hw::ClockGetTime(CLOCK_REALTIME, &sim);
    EXPECT_NEAR(static_cast<double>(sim.tv_sec), 2e9, 2.0);
    const std::string sets = root.readFile(hw::kSimClockSets);
    EXPECT_EQ(sets.rfind("realtime=2000000000000000005 offset=", 0), 0u) << sets;
    const int64_t offset = std::strtoll(sets.c_str() + sets.find("offset=") + 7, nullptr, 10);
    // The recorded offset is the target minus the shared clock at the moment of setting. The
    // shared clock has moved on since, and 1e9 allows one simulated second, 100 real milliseconds
    // at this pace.
    EXPECT_NEAR(static_cast<double>(offset), 2e18 - static_cast<double>(hw::SimSharedRealtimeNs()), 1e9);

    // Text that does not parse counts as no setting at all, which brings back 1000 ms per second.
    ASSERT_EQ(::setenv(hw::kSimClockEnv, "not a setting", 1), 0);
    EXPECT_EQ(hw::SimSecondMs(), 1000u) << "the host's pace";
    EXPECT_EQ(hw::PacedMs(250), 250u);
    ::unsetenv(hw::kSimClockEnv);
}

TEST(SimWatchdog, ReportsWhenFeedingStops) {
    TempRoot root;
    root.makeDir("/dev");
    int fd = hw::WatchdogOpen(hw::kWatchdogPath);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(hw::WatchdogSetTimeout(fd, 20), 0);
    ASSERT_EQ(hw::WatchdogKeepAlive(fd), 0);
    hw::AdvanceSimClock(19000);
    hw::CheckSimWatchdog();
    EXPECT_FALSE(hw::GetSimWatchdogReport().expired);
    // Feeding restarts the count: 19 s have passed already, and without this the next advance
    // would be measured from the first feed.
    ASSERT_EQ(hw::WatchdogKeepAlive(fd), 0);
    hw::AdvanceSimClock(20001);
    // The advance goes 1 ms past the 20 s limit. Unlike above, CheckSimWatchdog is not called
    // here, so the expiry must show without the test asking for a check.
    hw::SimWatchdogReport r = hw::GetSimWatchdogReport();
    EXPECT_TRUE(r.expired);
    EXPECT_EQ(r.feeds, 2u);
    EXPECT_EQ(r.timeoutSeconds, 20);
    EXPECT_NE(root.readFile(hw::kWatchdogPath).find("expired=1"), std::string::npos);
    EXPECT_EQ(hw::WatchdogClose(fd), 0);
}

TEST(SimWatchdog, KeepsCountingAfterClose) {
    TempRoot root;
    root.makeDir("/dev");
    int fd = hw::WatchdogOpen(hw::kWatchdogPath);
    ASSERT_EQ(hw::WatchdogSetTimeout(fd, 300), 0);
    ASSERT_EQ(hw::WatchdogClose(fd), 0);
    // Nothing has fed the watchdog since its 300 s time-out was set, so 301 s are enough for it to
    // expire although its descriptor is closed.
    hw::AdvanceSimClock(301000);
    EXPECT_TRUE(hw::GetSimWatchdogReport().expired);
    EXPECT_EQ(hw::WatchdogKeepAlive(fd), -1);
}

// A listening socket under the root standing in for the board's end of a line.
class LinePeer {
public:
    // Build the peer before the line is opened: opening connects to this socket, which must
    // already be bound and listening. The listen queue lets that connection complete before
    // accept() runs, so one thread can play both ends.
    LinePeer(const TempRoot& root, const char* path) {
        root.makeDir("/dev/gpio");
        std::string full = root.path(path);
        listen_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, full.c_str());
        EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(listen_, 4), 0);
    }
    ~LinePeer() {
        if (conn_ >= 0) ::close(conn_);
        ::close(listen_);
    }
    // Blocks until a connection is there, so call it after GpioOpen. Sending and hanging up need
    // the descriptor it stores.
    void accept() { conn_ = ::accept(listen_, nullptr, nullptr); }
    // Each character stands for one interrupt; the terminating NUL is not sent.
    void send(const char* bytes) { EXPECT_EQ(::write(conn_, bytes, std::strlen(bytes)), (ssize_t)std::strlen(bytes)); }
    void hangUp() {
        ::close(conn_);
        // Keeps the destructor from closing the same descriptor number a second time.
        conn_ = -1;
    }

private:
    int listen_ = -1;
    int conn_ = -1;
};

TEST(SimGpio, WaitsAreBoundedAndPendingEdgesCoalesce) {
    TempRoot root;
    LinePeer peer(root, hw::kSlaveReadyPath);
    int fd = hw::GpioOpen(hw::kSlaveReadyPath, O_RDONLY);
    ASSERT_GE(fd, 0);
    peer.accept();
    EXPECT_EQ(hw::GpioWaitEdge(fd, 10), -1) << "not configured as an interrupt line";
    ASSERT_EQ(hw::GpioSetInput(fd), 0);
    ASSERT_EQ(hw::GpioSetInterrupt(fd, 3), 0);
    EXPECT_EQ(hw::GpioWaitEdge(fd, 10), 0) << "no edge: the wait ends at its bound";
    peer.send("EEE");
    EXPECT_EQ(hw::GpioWaitEdge(fd, 1000), 1);
    EXPECT_EQ(hw::GpioWaitEdge(fd, 10), 0) << "three pending edges counted as one";
    // A closed stream stays readable at its end, so a plain poll would report it at once. The wait
    // must give 0 here, neither an edge nor an error, and the second wait checks that this lasts.
    peer.hangUp();
    EXPECT_EQ(hw::GpioWaitEdge(fd, 10), 0) << "a board that went away is silence";
    EXPECT_EQ(hw::GpioWaitEdge(fd, 10), 0);
    hw::GpioClose(fd);
}

TEST(SimGpio, OutputLineSendsItsValues) {
    TempRoot root;
    LinePeer peer(root, hw::kHostReadyPath);
    int fd = hw::GpioOpen(hw::kHostReadyPath, O_RDWR);
    ASSERT_GE(fd, 0);
    peer.accept();
    EXPECT_EQ(hw::GpioWrite(fd, 1), -1) << "not an output yet";
    ASSERT_EQ(hw::GpioSetOutput(fd), 0);
    ASSERT_EQ(hw::GpioWrite(fd, 1), 0);
    ASSERT_EQ(hw::GpioWrite(fd, 0), 0);
    hw::GpioClose(fd);
}

TEST(SimGpio, MissingBoardMeansTheLineCannotBeOpened) {
    TempRoot root;
    // Without a LinePeer no socket exists under the fresh root, so there is nothing to connect to.
    EXPECT_EQ(hw::GpioOpen(hw::kSlaveReadyPath, O_RDONLY), -1);
    EXPECT_EQ(hw::SpiOpen(hw::kSpiDevicePath), -1);
}

TEST(SimBootEnv, RunsTheToolUnderTheRoot) {
    TempRoot root;
    char line[512];
    EXPECT_EQ(hw::ReadBootEnvLine("ox_debug", line, sizeof line), 0) << "no tool installed";
    // The script prints only when its first argument is -p, so the match below proves both
    // arguments arrive. The newline from echo stays in the line.
    root.writeFile(hw::kSimBootEnvTool, "#!/bin/sh\n[ \"$1\" = -p ] && echo \"$2=yes\"\n");
    ::chmod(root.path(hw::kSimBootEnvTool).c_str(), 0755);
    ASSERT_EQ(hw::ReadBootEnvLine("ox_debug", line, sizeof line), 1);
    EXPECT_STREQ(line, "ox_debug=yes\n");
    // The name is placed between single quotes in the command, where a quote of its own would end
    // the quoting. Such a name gives 0, the same result as a tool that cannot be started.
    EXPECT_EQ(hw::ReadBootEnvLine("it's", line, sizeof line), 0) << "a quote never reaches the shell";
}

TEST(SimPhysMem, ReadsTheWordAtThePhysicalAddress) {
    TempRoot root;
    std::string path = root.path(hw::kPhysMemPath);
    root.makeDir("/dev");
    int w = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
    // Extends the file to the end of the page mapped below, 0xA0900000 + 4096, because touching a
    // mapped page beyond the end of its file raises SIGBUS. The file stays sparse, so its size of
    // over 2 GB takes hardly any disk space.
    ASSERT_EQ(::ftruncate(w, 0xA0901000), 0);
    uint32_t word = 0x4ABCDEF0;
    ASSERT_EQ(::pwrite(w, &word, 4, 0xA0900180), 4);
    ::close(w);
    int fd = hw::PhysMemOpen(hw::kPhysMemPath);
    ASSERT_GE(fd, 0);
    // A mapping must start on a page boundary, so the page's base is mapped and the word at
    // 0xA0900180 is reached by adding 0x180.
    const volatile void* map = hw::PhysMemMap(fd, 4096, 0xA0900000);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(*reinterpret_cast<const volatile uint32_t*>(static_cast<const volatile uint8_t*>(map) + 0x180), word);
    hw::PhysMemUnmap(map, 4096);
    hw::PhysMemClose(fd);
}

}  // namespace
