// hw_platform.h - the thin platform layer between sprockd and the appliance's devices.
//
// sprockd reaches the SPI bus, the GPIO lines, the watchdog, physical memory,
// the flash partitions, the clock, the boot environment and the restart only
// through these calls. Two builds provide them: `appliance` uses the Linux
// devices (spidev and GPIO ioctls, the watchdog device, MTD ioctls,
// clock_settime, reboot); `sim` connects the same paths under the root to the
// software switch board and to plain files (see hw_sim.h). Every path given
// here is an appliance path; both builds resolve it under TAVIX_ROOT.
//
// Unless noted, a call returns what the system call it stands for returns:
// 0 or a descriptor on success, -1 with errno set on failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace hw {

inline constexpr const char* kSpiDevicePath = "/dev/spidev1.0";
inline constexpr const char* kSlaveReadyPath = "/dev/gpio/ws_slave";
inline constexpr const char* kHostReadyPath = "/dev/gpio/ws_ready";
inline constexpr const char* kPpsPath = "/dev/gpio/ws_pps";
inline constexpr const char* kWatchdogPath = "/dev/watchdog";
inline constexpr const char* kPhysMemPath = "/dev/mem";

// The build in use: "sim" or "appliance".
const char* PlatformName();

/* ---- SPI (spidev) ---- */
int SpiOpen(const char* path);
int SpiSetMode(int fd, uint8_t mode);
int SpiGetMode(int fd, uint8_t* mode);
int SpiSetBitsPerWord(int fd, uint8_t bits);
int SpiGetBitsPerWord(int fd, uint8_t* bits);
int SpiSetMaxSpeed(int fd, uint32_t hz);
int SpiGetMaxSpeed(int fd, uint32_t* hz);
// One full-duplex transfer of length bytes, then delayUsecs of pause.
int SpiTransfer(int fd, const uint8_t* tx, uint8_t* rx, uint32_t length, uint16_t delayUsecs);
int SpiClose(int fd);

/* ---- GPIO lines (the GPIO driver's character devices) ---- */
int GpioOpen(const char* path, int openFlags);
int GpioSetInput(int fd);
int GpioSetOutput(int fd);
int GpioWrite(int fd, int value);
int GpioSetInterrupt(int fd, int mode);
// Waits for the line's next interrupt: 1 when it came, 0 when timeoutMs passed
// first, -1 with errno on failure. The bound lets a waiting thread see its
// stop flag even when the MCU has gone silent.
int GpioWaitEdge(int fd, int timeoutMs);
int GpioClose(int fd);

/* ---- Watchdog ---- */
int WatchdogOpen(const char* path);
int WatchdogSetTimeout(int fd, int seconds);
int WatchdogKeepAlive(int fd);
// Closes without the magic character: the watchdog keeps running.
int WatchdogClose(int fd);

/* ---- Boot environment ---- */
// Runs the platform's `ubootenv -p '<name>'` and copies the first line of its
// output (newline included, at most size - 1 bytes) into line. Returns 1 when
// the tool could be started (line may then be empty), 0 when not.
int ReadBootEnvLine(const char* name, char* line, size_t size);

/* ---- Physical memory ---- */
int PhysMemOpen(const char* path);
// Maps length bytes read-only and shared at physAddress; nullptr on failure.
const volatile void* PhysMemMap(int fd, size_t length, uint64_t physAddress);
void PhysMemUnmap(const volatile void* mapping, size_t length);
int PhysMemClose(int fd);

/* ---- Flash partitions (MTD character devices) ---- */
struct MtdGeometry {
    uint32_t size;       // bytes
    uint32_t eraseSize;  // bytes per erase block
};
int MtdOpen(const char* path, int openFlags);
int MtdGetInfo(int fd, MtdGeometry* geometry);
int MtdErase(int fd, uint32_t start, uint32_t length);
long MtdWrite(int fd, const void* data, size_t length);
long MtdRead(int fd, void* data, size_t length);
int MtdClose(int fd);
// Unmounts the user files ("umount /var") before their partition is erased;
// the command's status.
int UnmountUserFiles();

/* ---- Settings ---- */
// A wait, port or speed that the appliance fixes and a simulation may
// change: fallback in the appliance build; in the sim build the number of
// the "name=value" line of "/var/sim/settings" when it has one.
uint32_t PlatformSetting(const char* name, uint32_t fallback);

/* ---- Clock, scheduling, restart ---- */
// CLOCK_REALTIME or CLOCK_MONOTONIC as the platform sees them.
int ClockGetTime(clockid_t clock, struct timespec* out);
int ClockSetRealtime(const struct timespec* value);
// Milliseconds of CLOCK_MONOTONIC; seconds since boot.
uint64_t MonotonicMs();
uint32_t UptimeSeconds();
// The real milliseconds in which the wall clock moves wallMs: wallMs on the
// appliance; in the sim, fewer when the simulated clock runs fast (at least 1).
uint32_t PacedMs(uint32_t wallMs);
// Puts the calling thread under SCHED_RR at that policy's highest priority.
int SetRealtimePriority();
// Flushes the file systems and restarts the appliance; returns only on failure.
int SystemRestart();

}  // namespace hw
