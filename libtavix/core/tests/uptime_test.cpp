// CurrentUptime counts seconds since boot, not wall-clock time.
#include <gtest/gtest.h>

#include <ctime>

#include "tavix.h"

namespace {

TEST(CurrentUptime, FollowsTheBootClock) {
    timespec before, after;
    clock_gettime(CLOCK_BOOTTIME, &before);
    uint32_t uptime = CurrentUptime();
    clock_gettime(CLOCK_BOOTTIME, &after);
    EXPECT_GE(uptime + 1, static_cast<uint32_t>(before.tv_sec));
    EXPECT_LE(uptime, static_cast<uint32_t>(after.tv_sec) + 1);
}

}  // namespace
