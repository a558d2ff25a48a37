// hw_appliance.cpp - the platform layer on the appliance's own Linux devices.
//
// spidev and the GPIO driver's ioctls, the watchdog device, MTD ioctls,
// clock_settime, SCHED_RR and reboot. CI compiles this build; only the
// appliance runs it.
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <linux/watchdog.h>
#include <mtd/mtd-user.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/reboot.h>
#include <unistd.h>

#include "hw_common.h"

namespace hw {

namespace {

// Requests of the platform's GPIO driver.
constexpr unsigned long kGpioSetInput = 0x4700;
constexpr unsigned long kGpioSetOutput = 0x4702;
constexpr unsigned long kGpioWrite = 0x40044703;
constexpr unsigned long kGpioSetInterrupt = 0x80044704;

// Looks the path up through TavixRootedPath before opening it. An empty result is reported as -1
// with ENAMETOOLONG, so callers handle it like a failed open. O_CLOEXEC keeps the descriptor out
// of the shells that ReadBootEnvLine and UnmountUserFiles start.
int OpenDevice(const char* path, int flags) {
    std::string full = TavixRootedPath(path);
    if (full.empty()) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return ::open(full.c_str(), flags | O_CLOEXEC);
}

}  // namespace

const char* PlatformName() { return "appliance"; }

/* ---- SPI ---- */

int SpiOpen(const char* path) { return OpenDevice(path, O_RDWR); }
// The setters and getters fold a non-negative ioctl result to 0, so callers see 0 or -1 and find
// the reason in errno.
int SpiSetMode(int fd, uint8_t mode) { return ::ioctl(fd, SPI_IOC_WR_MODE, &mode) < 0 ? -1 : 0; }
int SpiGetMode(int fd, uint8_t* mode) { return ::ioctl(fd, SPI_IOC_RD_MODE, mode) < 0 ? -1 : 0; }
int SpiSetBitsPerWord(int fd, uint8_t bits) { return ::ioctl(fd, SPI_IOC_WR_BITS_PER_WORD, &bits) < 0 ? -1 : 0; }
int SpiGetBitsPerWord(int fd, uint8_t* bits) { return ::ioctl(fd, SPI_IOC_RD_BITS_PER_WORD, bits) < 0 ? -1 : 0; }
int SpiSetMaxSpeed(int fd, uint32_t hz) { return ::ioctl(fd, SPI_IOC_WR_MAX_SPEED_HZ, &hz) < 0 ? -1 : 0; }
int SpiGetMaxSpeed(int fd, uint32_t* hz) { return ::ioctl(fd, SPI_IOC_RD_MAX_SPEED_HZ, hz) < 0 ? -1 : 0; }

// Runs one full-duplex message: length bytes leave tx while as many arrive in rx. Unlike the
// setters it returns the ioctl's own result, which for spidev is the byte count, so a 4-byte
// transfer returns 4.
int SpiTransfer(int fd, const uint8_t* tx, uint8_t* rx, uint32_t length, uint16_t delayUsecs) {
    spi_ioc_transfer t{};
    // spidev carries buffer addresses in 64-bit integer fields, hence the casts.
    t.tx_buf = reinterpret_cast<uintptr_t>(tx);
    t.rx_buf = reinterpret_cast<uintptr_t>(rx);
    t.len = length;
    t.delay_usecs = delayUsecs;  // speed and word size: the device's defaults
    return ::ioctl(fd, SPI_IOC_MESSAGE(1), &t);
}

int SpiClose(int fd) { return ::close(fd); }

/* ---- GPIO ---- */

int GpioOpen(const char* path, int openFlags) { return OpenDevice(path, openFlags); }
int GpioSetInput(int fd) { return ::ioctl(fd, kGpioSetInput) < 0 ? -1 : 0; }
int GpioSetOutput(int fd) { return ::ioctl(fd, kGpioSetOutput) < 0 ? -1 : 0; }
int GpioWrite(int fd, int value) { return ::ioctl(fd, kGpioWrite, &value) < 0 ? -1 : 0; }
int GpioSetInterrupt(int fd, int mode) { return ::ioctl(fd, kGpioSetInterrupt, &mode) < 0 ? -1 : 0; }

// Returns 1 for an edge, 0 for a time-out and -1 for an error. A signal restarts the poll with the
// full timeoutMs, which therefore bounds one poll and not the whole call.
int GpioWaitEdge(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN | POLLPRI, 0};
    int r;
    do {
        r = ::poll(&p, 1, timeoutMs);
    } while (r < 0 && errno == EINTR);
    if (r <= 0) return r;
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n == 1) return 1;
    // End of file sets no errno, so one is supplied for the caller.
    if (n == 0) errno = EIO;
    return -1;
}

int GpioClose(int fd) { return ::close(fd); }

/* ---- watchdog ---- */

int WatchdogOpen(const char* path) { return OpenDevice(path, O_RDWR); }
int WatchdogSetTimeout(int fd, int seconds) { return ::ioctl(fd, WDIOC_SETTIMEOUT, &seconds) < 0 ? -1 : 0; }
int WatchdogKeepAlive(int fd) {
    int dummy = 0;
    return ::ioctl(fd, WDIOC_KEEPALIVE, &dummy) < 0 ? -1 : 0;
}
int WatchdogClose(int fd) { return ::close(fd); }

/* ---- boot environment ---- */

int ReadBootEnvLine(const char* name, char* line, size_t size) {
    // Emptied before the name is checked, so a refused name still leaves a valid empty string.
    if (line != nullptr && size > 0) line[0] = '\0';
    // The name goes between single quotes in a shell command. A quote inside it would end the
    // argument early and hand the rest to the shell.
    if (name == nullptr || std::strchr(name, '\'') != nullptr) return 0;
    return ReadBootEnvLineWith(std::string("ubootenv -p '") + name + "'", line, size);
}

/* ---- flash partitions ---- */

int MtdOpen(const char* path, int openFlags) { return OpenDevice(path, openFlags); }

int MtdGetInfo(int fd, MtdGeometry* geometry) {
    mtd_info_user info{};
    if (::ioctl(fd, MEMGETINFO, &info) < 0) return -1;
    geometry->size = info.size;
    geometry->eraseSize = info.erasesize;
    return 0;
}

// MEMERASE works on whole erase blocks; MtdGetInfo supplies their size as eraseSize.
int MtdErase(int fd, uint32_t start, uint32_t length) {
    erase_info_user erase{};
    erase.start = start;
    erase.length = length;
    return ::ioctl(fd, MEMERASE, &erase) < 0 ? -1 : 0;
}

// Reads and writes start at the descriptor's file position and advance it. The count returned may
// be smaller than length.
long MtdWrite(int fd, const void* data, size_t length) { return static_cast<long>(::write(fd, data, length)); }
long MtdRead(int fd, void* data, size_t length) { return static_cast<long>(::read(fd, data, length)); }
int MtdClose(int fd) { return ::close(fd); }

/* ---- clocks, scheduling, restart ---- */

int ClockGetTime(clockid_t clock, struct timespec* out) { return ::clock_gettime(clock, out); }
int ClockSetRealtime(const struct timespec* value) { return ::clock_settime(CLOCK_REALTIME, value); }

// Waits run in real time here, while the sim scales them.
uint32_t PacedMs(uint32_t wallMs) { return wallMs; }

int SetRealtimePriority() {
    sched_param param{};
    // Asks for the top of the range the kernel reports for SCHED_RR; the 0 below means the calling
    // thread.
    param.sched_priority = ::sched_get_priority_max(SCHED_RR);
    return ::sched_setscheduler(0, SCHED_RR, &param);
}

int SystemRestart() {
    ::sync();
    // reboot does not flush file systems itself, so sync has to come first. This returns only when
    // the restart failed.
    return ::reboot(RB_AUTOBOOT);
}

// Returns the wait status from system, where 0 means that umount succeeded.
int UnmountUserFiles() { return std::system("umount /var"); }

uint32_t PlatformSetting(const char*, uint32_t fallback) { return fallback; }

}  // namespace hw
