// hw_sim.h - what the simulated platform offers tests beyond hw_platform.h.
//
// In the sim build the devices of hw_platform.h are stand-ins under the root:
//
//   "/dev/spidev1.0"       unix stream socket served by `switchboard`; a
//                          transfer writes the TX bytes and reads as many back
//   "/dev/gpio/ws_slave"   unix stream socket; the board writes one byte per
//   "/dev/gpio/ws_pps"     interrupt, the host reads them
//   "/dev/gpio/ws_ready"   unix stream socket; each write sends '0' or '1'
//   "/dev/watchdog"        plain file holding the watchdog's report line
//   "/dev/mem"             plain (sparse) file read at the physical address
//   "/dev/mtdN"            plain files; erase writes 0xFF; "/dev/mtdN.faults"
//                          injects failures (words "info=N", "erase=N",
//                          "write=N", "read=N", "corrupt=N": the next N such
//                          calls fail, or write flipped bytes)
//                          "/var/sim/settings" line "flash_bytes_per_s=N"
//                          makes writes take that long
//   "/var/sim/settings"    name=value lines read by PlatformSetting
//   "/usr/sbin/ubootenv"   the boot-environment tool, a script a test installs
//   "/var/sim/restarts"    one line "restart" per restart; the process then
//                          exits with kSimRestartExitCode
//   "/var/sim/clock-sets"  one line per ClockSetRealtime:
//                          "realtime=<ns since 1970> offset=<ns>", the offset
//                          from the shared simulated clock (sim_clock.h)
//
// CLOCK_REALTIME is the shared simulated clock plus an offset that
// ClockSetRealtime and AdvanceSimClock move; CLOCK_MONOTONIC is the host's
// plus an offset that AdvanceSimClock moves. A test drives time without
// touching the host, and reads from "/var/sim/clock-sets" where another
// process has set its clock. SetRealtimePriority leaves the host's scheduler
// alone.
#pragma once

#include <cstdint>

namespace hw {

inline constexpr int kSimRestartExitCode = 86;
inline constexpr const char* kSimBootEnvTool = "/usr/sbin/ubootenv";
inline constexpr const char* kSimRestartLog = "/var/sim/restarts";
inline constexpr const char* kSimClockSets = "/var/sim/clock-sets";
inline constexpr const char* kSimSettingsFile = "/var/sim/settings";

// Moves the simulated CLOCK_REALTIME and CLOCK_MONOTONIC forward by ms.
void AdvanceSimClock(int64_t ms);

// Makes SetRealtimePriority fail with EPERM (as for a process without the
// privilege) or succeed again.
void RefuseSimRealtimePriority(bool refuse);

// What the simulated watchdog has seen in this process.
struct SimWatchdogReport {
    bool opened;         // opened at least once
    bool open;           // currently open
    int timeoutSeconds;  // last time-out set
    uint64_t feeds;      // keep-alive requests
    bool expired;        // it would have reset the appliance
};
SimWatchdogReport GetSimWatchdogReport();
// Checks the time since the last feed against the time-out now (the
// watchdog's own monitor does this every few milliseconds).
void CheckSimWatchdog();

// Puts the simulated platform of this process back to its state at process
// start: the watchdog never opened (its report file let go), both clock
// offsets zero, real-time priority granted. A test binary that runs many
// cases in one process calls it between cases; nothing may use the devices
// then.
void ResetSimPlatform();

}  // namespace hw
