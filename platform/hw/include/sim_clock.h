// sim_clock.h - the simulated wall clock that the sim platform and the
// software switch board share.
//
// Without TAVIX_SIM_CLOCK the simulated wall clock is the host's. With it set
// to "<second-ms> <monotonic-ns> <realtime-ns>", one simulated second lasts
// second-ms real milliseconds and the clock read realtime-ns (nanoseconds
// since 1970) at the instant the host's CLOCK_MONOTONIC read monotonic-ns.
// Every process given the same value reads the same clock, so a switch board
// whose second is short keeps pace with the daemon's host clock, and a test
// can run minutes of time synchronisation in seconds.
#pragma once

#include <cstdint>
#include <string>

namespace hw {

inline constexpr const char* kSimClockEnv = "TAVIX_SIM_CLOCK";

// Real milliseconds per simulated second: 1000 unless TAVIX_SIM_CLOCK says.
uint32_t SimSecondMs();

// The shared simulated wall clock in nanoseconds since 1970, before any
// setting of a process's own (the sim platform's ClockSetRealtime).
int64_t SimSharedRealtimeNs();

// A TAVIX_SIM_CLOCK value whose clock starts at the host's time now and
// whose second lasts secondMs.
std::string SimClockSetting(uint32_t secondMs);

}  // namespace hw
