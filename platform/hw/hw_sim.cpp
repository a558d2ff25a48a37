// hw_sim.cpp - the simulated platform: devices under the root (see hw_sim.h).
//
// The SPI bus and the GPIO lines are unix stream sockets that `switchboard`
// serves; the watchdog, flash partitions and physical memory are plain files;
// the wall clock is the shared simulated one (sim_clock.h) plus an offset
// that only this process moves, the monotonic clock the host's plus an offset.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "hw_common.h"
#include "hw_sim.h"
#include "sim_clock.h"

namespace hw {

namespace {

constexpr int kTransferTimeoutMs = 5000;  // a transfer the board never answers fails
// The erase unit that MtdGetInfo reports and to which MtdErase holds its start offset.
constexpr uint32_t kSimEraseSize = 65536;

enum class Kind { Spi, Gpio, Mtd };

// What the sim remembers about an open descriptor beyond what a socket or plain file can hold. The
// SPI mode, word size and speed are only stored and read back; SpiTransfer does not use them. The
// GPIO flags, in contrast, decide which calls a line accepts.
struct Device {
    Kind kind;
    std::string path;  // host path, for the flash fault file
    uint8_t mode = 0;
    uint8_t bits = 8;
    uint32_t speed = 500000;
    bool output = false;
    bool input = false;
    bool interrupt = false;
    bool peerGone = false;  // the board closed the line: it stays silent
    uint32_t flashSpeed = 0;  // bytes per second a flash partition programs, 0: at once
};

// Guards g_devices and the records in it. Polls, socket traffic and flash delays run after it is
// released, so a slow device does not block calls on the others.
std::mutex g_devicesMutex;
std::map<int, Device> g_devices;

void AddDevice(int fd, Device d) {
    std::lock_guard<std::mutex> lock(g_devicesMutex);
    g_devices[fd] = std::move(d);
}

// Runs fn on the device record of fd; EBADF when fd is not a device of kind.
template <typename Fn>
int WithDevice(int fd, Kind kind, Fn fn) {
    std::lock_guard<std::mutex> lock(g_devicesMutex);
    auto it = g_devices.find(fd);
    if (it == g_devices.end() || it->second.kind != kind) {
        errno = EBADF;
        return -1;
    }
    // fn runs with g_devicesMutex held, and that mutex is not recursive. It must not call
    // AddDevice, CloseDevice, FlashSpeedOf, MtdPathOf or WithDevice again, and it should not
    // block.
    return fn(it->second);
}

int CloseDevice(int fd) {
    {
        std::lock_guard<std::mutex> lock(g_devicesMutex);
        // The record goes before the descriptor is closed. In the other order another thread could
        // open a device, be given the same number and add its record, which this erase would then
        // remove.
        g_devices.erase(fd);
    }
    return ::close(fd);
}

int ConnectUnix(const char* path) {
    std::string full = TavixRootedPath(path);
    sockaddr_un addr{};
    // The path must fit into sun_path together with its terminating zero, so a length equal to the
    // array size is already too long.
    if (full.empty() || full.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, full.c_str(), full.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        int e = errno;
        ::close(fd);
        // A socket file that nobody serves refuses the connection; callers see that as a missing
        // device. The error was saved first because close may change errno.
        errno = e == ECONNREFUSED ? ENODEV : e;
        return -1;
    }
    return fd;
}

// Waits until fd is readable; 1 ready, 0 time-out, -1 error.
int WaitReadable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        int r = ::poll(&p, 1, timeoutMs);
        if (r < 0 && errno == EINTR) continue;
        // A hang-up also makes poll return a positive count, so 1 can mean that the following recv
        // will report the end of the stream.
        return r < 0 ? -1 : (r == 0 ? 0 : 1);
    }
}

/* ---- clocks ---- */

std::atomic<int64_t> g_realtimeOffsetNs{0};
// Atomic because the watchdog monitor thread reads it through MonotonicMs while AdvanceSimClock
// may be moving it.
std::atomic<int64_t> g_monotonicOffsetNs{0};

int64_t ToNs(const timespec& ts) { return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec; }
timespec FromNs(int64_t ns) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    // Division truncates toward zero, so a negative time leaves a negative remainder. For -1 ns
    // the parts are 0 s and -1 ns, which become -1 s and 999999999 ns, as a timespec requires.
    if (ts.tv_nsec < 0) {
        ts.tv_nsec += 1000000000;
        ts.tv_sec -= 1;
    }
    return ts;
}

std::atomic<bool> g_realtimePriorityRefused{false};

// Appends one record line to a file of "/var/sim" under the root.
void AppendSimRecord(const char* appliancePath, const char* line, size_t length) {
    std::string dir = TavixRootedPath("/var/sim");
    ::mkdir(dir.c_str(), 0755);
    std::string path = TavixRootedPath(appliancePath);
    // O_APPEND puts each record at the current end of the file, even when several processes write
    // to it. A failure here is dropped, so recording does not affect the caller's result.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    (void)!::write(fd, line, length);
    ::close(fd);
}

/* ---- watchdog ---- */

struct Watchdog {
    // Guards the fields below, which the callers and the monitor thread share.
    std::mutex mutex;
    int reportFd = -1;  // the report file, kept open once the device was opened
    int fd = -1;        // the device descriptor handed out, -1 while closed
    SimWatchdogReport report{};
    // Taken from MonotonicMs, so AdvanceSimClock can age a feed without real waiting.
    uint64_t lastFeedMs = 0;
    bool monitorStarted = false;
};

Watchdog& TheWatchdog() {
    static Watchdog* w = new Watchdog;  // outlives the monitor thread at exit
    return *w;
}

void WriteWatchdogReport(Watchdog& w) {
    if (w.reportFd < 0) return;
    char line[160];
    int n = std::snprintf(line, sizeof line, "open=%d timeout=%d feeds=%llu expired=%d\n", w.report.open ? 1 : 0,
                          w.report.timeoutSeconds, static_cast<unsigned long long>(w.report.feeds),
                          w.report.expired ? 1 : 0);
    // The line is overwritten from offset 0 and only then cut to its new length, so the file is
    // not emptied in between. When the time-out goes from 60 to 5 the line is one byte shorter,
    // and ftruncate removes the leftover byte. Callers hold w.mutex.
    if (::pwrite(w.reportFd, line, static_cast<size_t>(n), 0) == n) (void)!::ftruncate(w.reportFd, n);
}

// The caller holds w.mutex. The test uses opened and not open, so the count continues after
// WatchdogClose. A time-out of 60 expires once more than 60000 ms have passed, and expired then
// stays set until the next open or reset.
void CheckWatchdogLocked(Watchdog& w) {
    if (!w.report.opened || w.report.expired || w.report.timeoutSeconds <= 0) return;
    if (MonotonicMs() - w.lastFeedMs > static_cast<uint64_t>(w.report.timeoutSeconds) * 1000u) {
        w.report.expired = true;
        WriteWatchdogReport(w);
    }
}

// Called with w.mutex held, so two opens cannot both start a thread. The flag survives
// ResetSimPlatform, which keeps it at one monitor per process.
void StartWatchdogMonitor(Watchdog& w) {
    if (w.monitorStarted) return;
    w.monitorStarted = true;
    std::thread([] {
        for (;;) {
            ::usleep(5000);
            CheckSimWatchdog();
        }
    }).detach();
}

/* ---- flash faults ---- */

// Consumes one injected fault of the given word from "<partition>.faults".
bool TakeFlashFault(const std::string& partition, const char* word) {
    std::string faultPath = partition + ".faults";
    int fd = ::open(faultPath.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[512];
    // One byte is left free for the terminator added below.
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    bool taken = false;
    if (n > 0) {
        buf[n] = '\0';
        std::string text(buf), out;
        size_t pos = 0;
        // Items are separated by spaces or newlines, and an item without "=" counts as one. Taking
        // "write" from "write=2 info" leaves "write=1" and "info=1" on separate lines. Used-up
        // items stay in the file with a count of 0.
        while (pos < text.size()) {
            size_t end = text.find_first_of(" \n", pos);
            if (end == std::string::npos) end = text.size();
            std::string item = text.substr(pos, end - pos);
            pos = end + 1;
            if (item.empty()) continue;
            size_t eq = item.find('=');
            std::string key = item.substr(0, eq);
            long count = eq == std::string::npos ? 1 : std::strtol(item.c_str() + eq + 1, nullptr, 10);
            if (!taken && key == word && count > 0) {
                taken = true;
                --count;
            }
            out += key + "=" + std::to_string(count) + "\n";
        }
        // The file is rewritten only when a fault was taken, and cut to length only after the
        // whole text was written.
        if (taken && ::pwrite(fd, out.data(), out.size(), 0) == static_cast<ssize_t>(out.size()))
            (void)!::ftruncate(fd, static_cast<off_t>(out.size()));
    }
    ::close(fd);
    return taken;
}

// The sim's flash programs flash_bytes_per_s bytes a second (0: at once);
// erasing and reading back take no time of their own.
void FlashDelay(uint32_t speed, size_t bytes) {
    if (speed == 0 || bytes == 0) return;
    // Multiplying before dividing keeps the fraction, and 64 bits give the product room. For
    // example, 4096 bytes at 65536 bytes a second take 62500 microseconds.
    uint64_t us = static_cast<uint64_t>(bytes) * 1000000u / speed;
    if (us > 0) std::this_thread::sleep_for(std::chrono::microseconds(us));
}

uint32_t FlashSpeedOf(int fd) {
    std::lock_guard<std::mutex> lock(g_devicesMutex);
    auto it = g_devices.find(fd);
    return it == g_devices.end() ? 0 : it->second.flashSpeed;
}

// Returns a copy, since a reference into the record could dangle once the lock is released and
// another thread closes the device.
std::string MtdPathOf(int fd) {
    std::lock_guard<std::mutex> lock(g_devicesMutex);
    auto it = g_devices.find(fd);
    return it == g_devices.end() ? std::string() : it->second.path;
}

}  // namespace

const char* PlatformName() { return "sim"; }

/* ---- SPI ---- */

int SpiOpen(const char* path) {
    int fd = ConnectUnix(path);
    if (fd >= 0) AddDevice(fd, Device{Kind::Spi, TavixRootedPath(path)});
    return fd;
}

int SpiSetMode(int fd, uint8_t mode) {
    return WithDevice(fd, Kind::Spi, [&](Device& d) { d.mode = mode; return 0; });
}
int SpiGetMode(int fd, uint8_t* mode) {
    return WithDevice(fd, Kind::Spi, [&](Device& d) { *mode = d.mode; return 0; });
}
int SpiSetBitsPerWord(int fd, uint8_t bits) {
    return WithDevice(fd, Kind::Spi, [&](Device& d) { d.bits = bits; return 0; });
}
int SpiGetBitsPerWord(int fd, uint8_t* bits) {
    return WithDevice(fd, Kind::Spi, [&](Device& d) { *bits = d.bits; return 0; });
}
int SpiSetMaxSpeed(int fd, uint32_t hz) {
    return WithDevice(fd, Kind::Spi, [&](Device& d) { d.speed = hz; return 0; });
}
int SpiGetMaxSpeed(int fd, uint32_t* hz) {
    return WithDevice(fd, Kind::Spi, [&](Device& d) { *hz = d.speed; return 0; });
}

// Sends the whole of tx first and then collects the same number of bytes into rx, so the board
// must answer byte for byte. Returns length on success, like the appliance build.
int SpiTransfer(int fd, const uint8_t* tx, uint8_t* rx, uint32_t length, uint16_t delayUsecs) {
    // Only checks that fd is an SPI device; the lock is free again before the socket traffic
    // starts.
    if (WithDevice(fd, Kind::Spi, [](Device&) { return 0; }) != 0) return -1;
    size_t done = 0;
    while (done < length) {
        // A stream socket may accept only part of the data, hence the loop. MSG_NOSIGNAL turns a
        // closed peer into an error return, where SIGPIPE would by default end the process.
        ssize_t n = ::send(fd, tx + done, length - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        done += static_cast<size_t>(n);
    }
    done = 0;
    while (done < length) {
        // The limit applies to each wait for more bytes and not to the transfer as a whole.
        int ready = WaitReadable(fd, kTransferTimeoutMs);
        if (ready <= 0) {
            if (ready == 0) errno = ETIMEDOUT;
            return -1;
        }
        ssize_t n = ::recv(fd, rx + done, length - done, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    if (delayUsecs > 0) ::usleep(delayUsecs);
    return static_cast<int>(length);
}

int SpiClose(int fd) { return CloseDevice(fd); }

/* ---- GPIO ---- */

int GpioOpen(const char* path, int openFlags) {
    (void)openFlags;
    int fd = ConnectUnix(path);
    if (fd >= 0) AddDevice(fd, Device{Kind::Gpio, TavixRootedPath(path)});
    return fd;
}

int GpioSetInput(int fd) {
    return WithDevice(fd, Kind::Gpio, [](Device& d) { d.input = true; d.output = false; return 0; });
}
int GpioSetOutput(int fd) {
    return WithDevice(fd, Kind::Gpio, [](Device& d) { d.output = true; d.input = false; return 0; });
}
int GpioSetInterrupt(int fd, int mode) {
    return WithDevice(fd, Kind::Gpio, [&](Device& d) {
        // The line must have been made an input first. Which mode was asked for is not kept;
        // GpioWaitEdge only needs to know that interrupts are on.
        if (!d.input || mode < 0) {
            errno = EINVAL;
            return -1;
        }
        d.interrupt = true;
        return 0;
    });
}

int GpioWrite(int fd, int value) {
    int ok = WithDevice(fd, Kind::Gpio, [](Device& d) {
        if (d.output) return 0;
        errno = EINVAL;
        return -1;
    });
    if (ok != 0) return -1;
    // Any non-zero value is sent as '1'.
    char c = value ? '1' : '0';
    return ::send(fd, &c, 1, MSG_NOSIGNAL) == 1 ? 0 : -1;
}

int GpioWaitEdge(int fd, int timeoutMs) {
    bool gone = false;
    int ok = WithDevice(fd, Kind::Gpio, [&](Device& d) {
        if (!d.interrupt) {
            errno = EINVAL;
            return -1;
        }
        // Copied out under the lock, so the wait below runs without it.
        gone = d.peerGone;
        return 0;
    });
    if (ok != 0) return -1;
    if (gone) {
        // A line whose board has gone never fires again.
        ::usleep(static_cast<useconds_t>(timeoutMs) * 1000u);
        return 0;
    }
    int ready = WaitReadable(fd, timeoutMs);
    if (ready <= 0) return ready;
    // Interrupts that arrived while nobody waited count as one.
    char buf[64];
    // Drains up to 64 queued bytes at once. Three pending interrupts thus give a single return of
    // 1, and the next call waits for a new one. MSG_DONTWAIT keeps recv from blocking if the data
    // is already gone.
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) return 1;
    if (n == 0) {
        // A closed socket polls as readable at once. Without this mark, a caller that loops on
        // this function would spin instead of pausing for its time-out.
        WithDevice(fd, Kind::Gpio, [](Device& d) { d.peerGone = true; return 0; });
        return 0;
    }
    return errno == EAGAIN || errno == EINTR ? 0 : -1;
}

int GpioClose(int fd) { return CloseDevice(fd); }

/* ---- watchdog ---- */

int WatchdogOpen(const char* path) {
    std::string full = TavixRootedPath(path);
    Watchdog& w = TheWatchdog();
    std::lock_guard<std::mutex> lock(w.mutex);
    // One opener at a time; a second open fails until WatchdogClose.
    if (w.report.open) {
        errno = EBUSY;
        return -1;
    }
    // The report file is opened once and kept, so path matters only for the first open after a
    // start or a reset.
    if (w.reportFd < 0) {
        w.reportFd = ::open(full.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (w.reportFd < 0) return -1;
    }
    // The caller gets a duplicate. Closing it leaves reportFd usable, so an expiry after
    // WatchdogClose can still be recorded.
    int fd = ::fcntl(w.reportFd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return -1;
    w.fd = fd;
    w.report.opened = true;
    w.report.open = true;
    w.report.expired = false;
    // Applies only while no time-out has been set; one chosen earlier survives closing and
    // reopening.
    if (w.report.timeoutSeconds == 0) w.report.timeoutSeconds = 60;  // the driver's own default
    w.lastFeedMs = MonotonicMs();
    WriteWatchdogReport(w);
    StartWatchdogMonitor(w);
    return fd;
}

int WatchdogSetTimeout(int fd, int seconds) {
    Watchdog& w = TheWatchdog();
    std::lock_guard<std::mutex> lock(w.mutex);
    if (fd != w.fd || !w.report.open) {
        errno = EBADF;
        return -1;
    }
    if (seconds <= 0) {
        errno = EINVAL;
        return -1;
    }
    w.report.timeoutSeconds = seconds;
    w.lastFeedMs = MonotonicMs();  // setting the time-out restarts the count, as the driver does
    WriteWatchdogReport(w);
    return 0;
}

int WatchdogKeepAlive(int fd) {
    Watchdog& w = TheWatchdog();
    std::lock_guard<std::mutex> lock(w.mutex);
    if (fd != w.fd || !w.report.open) {
        errno = EBADF;
        return -1;
    }
    // Checked before the feed is counted, so a late feed cannot hide an expiry. With a time-out of
    // 10 s and a feed after 11 s, expired is set first and the feed is still counted.
    CheckWatchdogLocked(w);
    ++w.report.feeds;
    w.lastFeedMs = MonotonicMs();
    WriteWatchdogReport(w);
    return 0;
}

int WatchdogClose(int fd) {
    Watchdog& w = TheWatchdog();
    std::lock_guard<std::mutex> lock(w.mutex);
    if (fd != w.fd || !w.report.open) {
        errno = EBADF;
        return -1;
    }
    // No magic close: the count goes on and still resets when it runs out.
    w.report.open = false;
    WriteWatchdogReport(w);
    ::close(w.fd);
    w.fd = -1;
    return 0;
}

void CheckSimWatchdog() {
    Watchdog& w = TheWatchdog();
    std::lock_guard<std::mutex> lock(w.mutex);
    CheckWatchdogLocked(w);
}

SimWatchdogReport GetSimWatchdogReport() {
    Watchdog& w = TheWatchdog();
    std::lock_guard<std::mutex> lock(w.mutex);
    // Brings the result up to date when the clock was advanced since the monitor's last pass.
    CheckWatchdogLocked(w);
    return w.report;
}

/* ---- boot environment ---- */

int ReadBootEnvLine(const char* name, char* line, size_t size) {
    if (line != nullptr && size > 0) line[0] = '\0';
    std::string tool = TavixRootedPath(kSimBootEnvTool);
    if (name == nullptr || std::strchr(name, '\'') != nullptr || tool.find('\'') != std::string::npos) return 0;
    // The shell starts even if the tool does not exist, so ReadBootEnvLineWith would still return
    // 1. This check makes a missing tool return 0.
    if (::access(tool.c_str(), X_OK) != 0) return 0;
    return ReadBootEnvLineWith("'" + tool + "' -p '" + name + "'", line, size);
}

/* ---- flash partitions ---- */

int MtdOpen(const char* path, int openFlags) {
    std::string full = TavixRootedPath(path);
    int fd = ::open(full.c_str(), openFlags | O_CLOEXEC);
    if (fd >= 0) {
        Device d{Kind::Mtd, full};
        // Read once at open, so a changed setting takes effect with the next open.
        d.flashSpeed = PlatformSetting("flash_bytes_per_s", 0);
        AddDevice(fd, std::move(d));
    }
    return fd;
}

int MtdGetInfo(int fd, MtdGeometry* geometry) {
    // The descriptor is checked before the fault file is read, so a call on a wrong descriptor
    // uses up no injected fault.
    if (WithDevice(fd, Kind::Mtd, [](Device&) { return 0; }) != 0) return -1;
    if (TakeFlashFault(MtdPathOf(fd), "info")) {
        errno = EIO;
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) return -1;
    geometry->size = static_cast<uint32_t>(st.st_size);
    geometry->eraseSize = kSimEraseSize;
    return 0;
}

int MtdErase(int fd, uint32_t start, uint32_t length) {
    if (WithDevice(fd, Kind::Mtd, [](Device&) { return 0; }) != 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return -1;
    // Added in 64 bits, because start plus length can exceed 32 bits.
    uint64_t end = static_cast<uint64_t>(start) + length;
    if (start % kSimEraseSize != 0 || length == 0 || start >= static_cast<uint64_t>(st.st_size)) {
        errno = EINVAL;
        return -1;
    }
    if (TakeFlashFault(MtdPathOf(fd), "erase")) {
        errno = EIO;
        return -1;
    }
    // An erase that runs past the partition is cut at its end. With a 100000-byte file, start
    // 65536 and length 65536, only 34464 bytes are set to 0xFF.
    end = std::min<uint64_t>(end, static_cast<uint64_t>(st.st_size));
    std::vector<uint8_t> ones(static_cast<size_t>(end - start), 0xFF);
    // pwrite leaves the file position alone, so an erase does not move where the next MtdWrite or
    // MtdRead starts.
    return ::pwrite(fd, ones.data(), ones.size(), start) == static_cast<ssize_t>(ones.size()) ? 0 : -1;
}

long MtdWrite(int fd, const void* data, size_t length) {
    if (WithDevice(fd, Kind::Mtd, [](Device&) { return 0; }) != 0) return -1;
    std::string path = MtdPathOf(fd);
    if (TakeFlashFault(path, "write")) {
        errno = EIO;
        return -1;
    }
    // NOR flash only clears bits: what is written is the old content AND the data.
    off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at < 0) return -1;
    std::vector<uint8_t> cell(length, 0xFF);
    // pread fetches the old content without moving the position, so the write at the end lands on
    // the same bytes.
    ssize_t have = ::pread(fd, cell.data(), length, at);
    if (have < 0) return -1;
    if (static_cast<size_t>(have) < length) length = static_cast<size_t>(have);  // the partition ends
    const uint8_t* in = static_cast<const uint8_t*>(data);
    bool corrupt = TakeFlashFault(path, "corrupt");
    // With old content 0xF0 and data 0x3C the cell becomes 0x30. A "corrupt" fault inverts the
    // data to 0xC3 and gives 0xC0, and the call still reports success, so only reading back
    // reveals it.
    for (size_t i = 0; i < length; ++i) cell[i] &= corrupt ? static_cast<uint8_t>(~in[i]) : in[i];
    // Sleeps for the bytes that fit, after clipping, and without holding g_devicesMutex.
    FlashDelay(FlashSpeedOf(fd), length);
    return static_cast<long>(::write(fd, cell.data(), length));
}

long MtdRead(int fd, void* data, size_t length) {
    if (WithDevice(fd, Kind::Mtd, [](Device&) { return 0; }) != 0) return -1;
    if (TakeFlashFault(MtdPathOf(fd), "read")) {
        errno = EIO;
        return -1;
    }
    return static_cast<long>(::read(fd, data, length));
}

int MtdClose(int fd) { return CloseDevice(fd); }

// The sim unmounts nothing: it records the call where the platform script
// stubs record theirs.
int UnmountUserFiles() {
    std::string dir = TavixRootedPath("/var/log");
    ::mkdir(dir.c_str(), 0755);
    std::string log = TavixRootedPath("/var/log/platform-calls");
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    bool ok = ::write(fd, "umount /var\n", 12) == 12;
    ::close(fd);
    return ok ? 0 : -1;
}

/* ---- settings ---- */

uint32_t PlatformSetting(const char* name, uint32_t fallback) {
    std::string path = TavixRootedPath(kSimSettingsFile);
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return fallback;
    uint32_t value = fallback;
    char line[256];
    size_t nameLength = std::strlen(name);
    while (std::fgets(line, sizeof line, f) != nullptr) {
        // The name must be followed directly by "=", so a setting whose name merely begins with it
        // does not match.
        if (std::strncmp(line, name, nameLength) != 0 || line[nameLength] != '=') continue;
        char* end = nullptr;
        unsigned long v = std::strtoul(line + nameLength + 1, &end, 10);
        // A value without digits or above 32 bits is skipped and the earlier value stays. Reading
        // goes on to the end of the file, so the last valid line for a name wins.
        if (end != line + nameLength + 1 && v <= UINT32_MAX) value = static_cast<uint32_t>(v);
    }
    std::fclose(f);
    return value;
}

/* ---- clocks, scheduling, restart ---- */

int ClockGetTime(clockid_t clock, struct timespec* out) {
    int64_t ns = 0;
    if (clock == CLOCK_REALTIME) {
        ns = SimSharedRealtimeNs() + g_realtimeOffsetNs.load();
    } else {
        timespec now{};
        if (::clock_gettime(clock, &now) != 0) return -1;
        // Clocks other than these two are passed through from the host unchanged.
        ns = ToNs(now) + (clock == CLOCK_MONOTONIC ? g_monotonicOffsetNs.load() : 0);
    }
    *out = FromNs(ns);
    return 0;
}

int ClockSetRealtime(const struct timespec* value) {
    if (value == nullptr || value->tv_nsec < 0 || value->tv_nsec > 999999999L) {
        errno = EINVAL;
        return -1;
    }
    // The offset is measured against the shared clock and replaces the old one, including earlier
    // AdvanceSimClock steps. If the shared clock shows 100 s and 130 s is set, the offset is 30 s,
    // and the time reads 135 s once the shared clock reaches 105 s.
    const int64_t offset = ToNs(*value) - SimSharedRealtimeNs();
    g_realtimeOffsetNs.store(offset);
    char line[96];
    int n = std::snprintf(line, sizeof line, "realtime=%" PRId64 " offset=%" PRId64 "\n", ToNs(*value), offset);
    AppendSimRecord(kSimClockSets, line, static_cast<size_t>(n));
    return 0;
}

uint32_t PacedMs(uint32_t wallMs) {
    const uint64_t ms = static_cast<uint64_t>(wallMs) * SimSecondMs() / 1000u;
    // Never returns 0, so a short wait does not turn into a busy loop. If SimSecondMs gives 100,
    // 2000 ms become 200, while 5 ms would round down to 0 and become 1.
    return ms == 0 ? 1 : static_cast<uint32_t>(ms);
}

// Moves both clocks by the same amount, so a watchdog time-out and the wall time advance together
// for this process.
void AdvanceSimClock(int64_t ms) {
    g_realtimeOffsetNs.fetch_add(ms * 1000000);
    g_monotonicOffsetNs.fetch_add(ms * 1000000);
}

// The host's scheduler is left alone; a test may make the request fail as it
// does for a process without the privilege.
int SetRealtimePriority() {
    if (g_realtimePriorityRefused.load()) {
        errno = EPERM;
        return -1;
    }
    return 0;
}

void RefuseSimRealtimePriority(bool refuse) { g_realtimePriorityRefused.store(refuse); }

// Returns the watchdog, clock offsets and priority switch to their starting state. Records in
// g_devices stay, so open SPI, GPIO and flash descriptors remain usable.
void ResetSimPlatform() {
    {
        Watchdog& w = TheWatchdog();
        std::lock_guard<std::mutex> lock(w.mutex);
        if (w.fd >= 0) ::close(w.fd);
        // Closing the report file makes the next WatchdogOpen open it again by path.
        if (w.reportFd >= 0) ::close(w.reportFd);
        w.fd = -1;
        w.reportFd = -1;
        w.report = SimWatchdogReport{};
        w.lastFeedMs = 0;
    }
    g_realtimeOffsetNs.store(0);
    g_monotonicOffsetNs.store(0);
    g_realtimePriorityRefused.store(false);
}

int SystemRestart() {
    // Recorded first, because _exit ends the process without returning. The record is written
    // straight to the descriptor, so no stdio buffer is lost with it.
    AppendSimRecord(kSimRestartLog, "restart\n", 8);
    ::_exit(kSimRestartExitCode);
}

}  // namespace hw
