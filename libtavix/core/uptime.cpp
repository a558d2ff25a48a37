// uptime.cpp - seconds since boot, the clock of keep-alive ages.
//
// The wall clock can be set by an administrator or by time synchronisation;
// the uptime keeps counting through that, so ages measured with it stay true.
#include <sys/sysinfo.h>

#include <ctime>

#include "tavix.h"

extern "C" uint32_t CurrentUptime(void) {
    struct sysinfo info;
    if (sysinfo(&info) != 0) return static_cast<uint32_t>(time(nullptr));
    return static_cast<uint32_t>(info.uptime);
}
