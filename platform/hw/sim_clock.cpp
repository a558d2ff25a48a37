// sim_clock.cpp - the shared simulated wall clock (see sim_clock.h).
//
// The setting is read at every call: it is a few characters, and a test may
// set it after the clock was first read.
#include "sim_clock.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace hw {

namespace {

constexpr int64_t kNsPerSecond = 1000000000;

struct Pace {
    bool set = false;
    uint32_t secondMs = 1000;
    int64_t monotonicNs = 0;
    int64_t realtimeNs = 0;
};

Pace ReadPace() {
    Pace p;
    const char* text = std::getenv(kSimClockEnv);
    if (text == nullptr) return p;
    unsigned long secondMs = 0;
    long long mono = 0, real = 0;
    char extra = 0;
    if (std::sscanf(text, "%lu %lld %lld %c", &secondMs, &mono, &real, &extra) != 3 || secondMs == 0 ||
        secondMs > 3600000ul)
        return p;  // not a setting: the host's clock
    p.set = true;
    p.secondMs = static_cast<uint32_t>(secondMs);
    p.monotonicNs = mono;
    p.realtimeNs = real;
    return p;
}

int64_t Now(clockid_t clock) {
    timespec ts{};
    ::clock_gettime(clock, &ts);
    return static_cast<int64_t>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
}

}  // namespace

uint32_t SimSecondMs() { return ReadPace().secondMs; }

int64_t SimSharedRealtimeNs() {
    const Pace p = ReadPace();
    if (!p.set) return Now(CLOCK_REALTIME);
    const __int128 elapsed = static_cast<__int128>(Now(CLOCK_MONOTONIC) - p.monotonicNs);
    return p.realtimeNs + static_cast<int64_t>(elapsed * 1000 / p.secondMs);
}

std::string SimClockSetting(uint32_t secondMs) {
    char text[80];
    std::snprintf(text, sizeof text, "%" PRIu32 " %" PRId64 " %" PRId64, secondMs, Now(CLOCK_MONOTONIC),
                  Now(CLOCK_REALTIME));
    return text;
}

}  // namespace hw
