// spi_device.cpp - the SPI link's devices: the bus, the two GPIO lines, the
// ready-pin toggle thread and the processor's last reset cause.
#include <fcntl.h>
#include <sys/utsname.h>

#include <cerrno>
#include <cstring>

#include "daemon_signals.h"
#include "hw_platform.h"
#include "spi_link.h"
#include "spi_link_internal.h"
#include "tavix.h"

namespace {

// Reaches the hardware through hw:: calls and turns their failures into -1, 0 or an early return,
// closing any descriptor already opened. The ready line is opened separately by SetReadyPin and by
// the toggle thread, each closing its own descriptor, while the SPI and interrupt-line openers
// hand theirs to the caller. The toggle thread and the sliced sleep both watch g_bSpiShutdown, so
// setting it ends them. Function pointers in the link's settings can replace the uptime clock and
// the kernel release source.
constexpr int kLineInterruptMode = 3;  // the GPIO driver's interrupt setting of WS_SLAVE and WS_PPS
constexpr uint64_t kResetStatusAddress = 0xA0900000u;
constexpr size_t kResetStatusMapSize = 4096;
constexpr size_t kResetStatusOffset = 0x180;
constexpr uint32_t kResetCauseMask = 0xE0000000u;
constexpr uint32_t kStopCheckMs = 50;

void LogErrno(const char *format, int e) { OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, format, e, std::strerror(e)); }

// Opens WS_RDY as an output; -1 with the failure logged.
int OpenReadyLine() {
    int fd = hw::GpioOpen(hw::kHostReadyPath, O_RDWR);
    if (fd < 0) {
        LogErrno("Unable to open WS_RDY: %d - %s", errno);
        return -1;
    }
    if (hw::GpioSetOutput(fd) != 0) {
        LogErrno("Unable to set WS_RDY as OUTPUT: %d - %s", errno);
        hw::GpioClose(fd);
        return -1;
    }
    return fd;
}

bool WriteReadyLine(int fd, int value) {
    if (hw::GpioWrite(fd, value) == 0) return true;
    int e = errno;
    OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Unable to set WS_RDY to %d: %d - %s", value, e, std::strerror(e));
    return false;
}

void *ReadyPinToggleThread(void *arg) {
    const SpiLink *link = static_cast<const SpiLink *>(arg);
    int fd = OpenReadyLine();
    if (fd < 0) return nullptr;
    int value = 0;
    while (!g_bSpiShutdown.load()) {
        // One load per round keeps the test and the keep-alive on the same descriptor, even if
        // another thread stores -1 in between.
        int watchdog = g_fdWatchDog.load();
        if (watchdog >= 0) hw::WatchdogKeepAlive(watchdog);
        if (!WriteReadyLine(fd, value)) break;
        value = !value;
        SpiSleepUnlessStopped(link->settings.toggleIntervalMs);
    }
    hw::GpioClose(fd);
    return nullptr;
}

}  // namespace

int OpenSpiDevice(const char *path, uint8_t mode, uint8_t bitsPerWord, uint32_t speedHz) {
    int fd = hw::SpiOpen(path);
    if (fd < 0) return -1;
    uint8_t readMode = 0, readBits = 0;
    uint32_t readSpeed = 0;
    // The chain stops at the first call that fails. The values read back are not compared with the
    // requested ones, so a driver that settles on another speed is still accepted.
    if (hw::SpiSetMode(fd, mode) != 0 || hw::SpiGetMode(fd, &readMode) != 0 ||
        hw::SpiSetBitsPerWord(fd, bitsPerWord) != 0 || hw::SpiGetBitsPerWord(fd, &readBits) != 0 ||
        hw::SpiSetMaxSpeed(fd, speedHz) != 0 || hw::SpiGetMaxSpeed(fd, &readSpeed) != 0) {
        hw::SpiClose(fd);
        return -1;
    }
    return fd;
}

void SetReadyPin(int value) {
    int fd = OpenReadyLine();
    if (fd < 0) return;
    WriteReadyLine(fd, value);
    hw::GpioClose(fd);
}

int OpenInterruptLine(const char *path, const char *name) {
    int fd = hw::GpioOpen(path, O_RDONLY);
    const char *failed = nullptr;
    if (fd < 0) failed = "Unable to open %s: %d - %s";
    else if (hw::GpioSetInput(fd) != 0) failed = "Unable to set %s as INPUT: %d - %s";
    else if (hw::GpioSetInterrupt(fd, kLineInterruptMode) != 0) failed = "Unable to set %s as IRQ: %d - %s";
    if (failed == nullptr) return fd;
    // Saved before GpioClose, which may overwrite errno.
    int e = errno;
    if (fd >= 0) hw::GpioClose(fd);
    OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, failed, name, e, std::strerror(e));
    return -1;
}

int OpenSlaveReadyPin() { return OpenInterruptLine(hw::kSlaveReadyPath, "WS_SLAVE"); }

void StartReadyPinToggle(SpiLink *link) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return;
    // Detached because no handle is kept to join; the thread ends through g_bSpiShutdown.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    ShutdownSignalsBlocked blocked;
    (void)pthread_create(&thread, &attr, ReadyPinToggleThread, link);  // a failure is ignored
    pthread_attr_destroy(&attr);
}

uint32_t ReadLastResetCause() {
    int fd = hw::PhysMemOpen(hw::kPhysMemPath);
    if (fd < 0) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Error opening mem file: %s", hw::kPhysMemPath);
        return 0;
    }
    uint32_t word = 0;
    const volatile void *map = hw::PhysMemMap(fd, kResetStatusMapSize, kResetStatusAddress);
    if (map == nullptr) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Error mapping memory");
    } else {
        // The offset counts bytes, hence the step through uint8_t; the word read lies at
        // 0xA0900180.
        word = *reinterpret_cast<const volatile uint32_t *>(static_cast<const volatile uint8_t *>(map) +
                                                           kResetStatusOffset);
        hw::PhysMemUnmap(map, kResetStatusMapSize);
    }
    hw::PhysMemClose(fd);
    // The bits stay in place: 0xA0000123 gives 0xA0000000. A result of 0 means either a failed
    // read or no cause bit set.
    return word & kResetCauseMask;
}

int ReadSpiHostRelease(SpiLink *link, char *release, size_t size) {
    if (link->settings.readRelease != nullptr) return link->settings.readRelease(release, size);
    utsname u{};
    if (uname(&u) != 0) return 0;
    // strncpy adds no terminator when it truncates, so the last byte is set by hand; size must be
    // at least 1.
    std::strncpy(release, u.release, size - 1);
    release[size - 1] = '\0';
    return 1;
}

uint32_t SpiUptime(const SpiLink *link) {
    // CurrentUptime is the clock on which the dispatcher records keep-alives.
    return link->settings.uptime != nullptr ? link->settings.uptime() : CurrentUptime();
}

// Shutdown is noticed within about one step: 120 ms is slept as 50, 50 and 20, with the flag
// tested before each.
void SpiSleepUnlessStopped(uint32_t ms) {
    while (ms > 0 && !g_bSpiShutdown.load()) {
        uint32_t step = ms < kStopCheckMs ? ms : kStopCheckMs;
        SleepMs(step);
        ms -= step;
    }
}
