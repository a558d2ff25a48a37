// time_sync.h - keeping the host clock and the switch board's clock together.
//
// The MCU pulses WS_PPS once a second and reports over SPI the time its clock
// will read at the next pulse. With time source NONE or GPS the MCU is the
// reference and the host clock is set from it when the two are more than half
// a second apart; with IEEE-1588 or NTP the host, disciplined by ptpd or ntpd,
// is the reference and the MCU is sent an absolute time (more than a second
// off) or the average of 15 differences. The sync thread takes one step per
// pulse; the step itself (TimeSyncStep) is a pure function of its state, the
// source, the host time and the link's time fields.
//
// Applying the time settings (notification 129) rewrites the configuration
// of ntpd or ptpd, restarts them through the platform's init scripts and
// hands the settings to the MCU.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <ctime>

#include "tavix.h"

struct SpiLink;

inline constexpr int64_t kTimeEpoch2000 = 946684800;        // seconds from 1970 to 2000-01-01 UTC
inline constexpr int64_t kHostStepThresholdNs = 500000000;  // NONE, GPS: the host follows beyond this
inline constexpr int64_t kMcuStepThresholdNs = 1000000000;  // IEEE-1588, NTP: absolute time beyond this
inline constexpr int kTimeSamples = 15;                     // differences per average
inline constexpr int kTimeStartupPulses = 5;                // pulses ignored after the start
// The longest wait for one pulse: how soon a stop request is seen while the
// MCU is silent.
inline constexpr int kPpsWaitMs = 250;

// Stop request of the sync thread.
extern std::atomic<uint32_t> g_bTimeThreadShutdown;

// The sync thread's own state.
struct TimeSyncState {
    uint8_t countdown = kTimeSamples;
    uint8_t startupSkip = kTimeStartupPulses;
    int32_t samples[kTimeSamples] = {};
};

// The link's time fields as one step reads and changes them (the thread
// copies them in and out under the link's queue mutex).
struct TimeSyncFields {
    uint8_t flags = 0;   // SPI_TIME_* bits
    int32_t offset = 0;  // ns, host minus MCU
    uint64_t value = 0;  // ns since 2000
};

enum class TimeSyncAction : uint8_t {
    Skipped,       // one of the first pulses after the start
    Waiting,       // no fresh MCU report (or, for IEEE-1588 and NTP, no host time) at this pulse
    Followed,      // NONE, GPS: the report was used and the clocks agree
    SetHostClock,  // NONE, GPS: set the host clock to fields.value
    Sampled,       // IEEE-1588, NTP: one difference stored
    SendAbsolute,  // IEEE-1588, NTP: fields.value is to go to the MCU (bit 0 set)
    SendOffset,    // IEEE-1588, NTP: fields.offset is to go to the MCU (bit 1 set)
};

// The host's CLOCK_REALTIME as nanoseconds since 2000, 0 when it reads 2000
// or earlier (the host clock has not been set).
int64_t HostNsSince2000(const timespec &realtime);
// The CLOCK_REALTIME value of ns since 2000.
timespec RealtimeOfNsSince2000(uint64_t ns);

// One pulse's step with the host time host (HostNsSince2000) and the time
// source in force.
TimeSyncAction TimeSyncStep(TimeSyncState &state, uint8_t source, int64_t host, TimeSyncFields &fields);

/* ---- the thread ---- */

// Opens "/dev/gpio/ws_pps" as an interrupt input; -1 with the failure logged.
int OpenPpsPin();
// Starts the sync thread unless one runs; 1 when one runs afterwards.
int StartTimeSyncThread(SpiLink *link);
// Stops and joins the sync thread, if one runs. Returns within one bounded
// pulse wait even when no pulses come.
void StopTimeSyncThread();
// The thread body (link).
void *TimeSyncThread(void *link);

/* ---- settings and manual time ---- */

// Rereads "/var/hwconfig/oxtime.cfg" and applies it: ntpd and ptpd stopped,
// their files removed, the file of the new source written and its daemon
// started, g_bTimeSource set and the settings queued for the MCU. Settings
// that cannot be read, NTP servers that are neither host names nor
// addresses, and a file that cannot be written change nothing further (the
// first two leave even the daemons running).
void ApplyTimeConfig(SpiLink *link);
int WriteNtpdConf(const OxTimeConfig *settings);
int WritePtpdConf();
// A host name (RFC 1123 labels) or a numeric IPv4 or IPv6 address.
bool IsNtpHostText(const char *host);

// Request 6: the MCU is to read seconds (since 1970) at its next pulse, one
// second from now: the pending absolute time becomes seconds + 1 s. Returns 0
// for a time at or before 2000-01-01, which changes nothing.
int SetManualTime(SpiLink *link, uint32_t seconds);
