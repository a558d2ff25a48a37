// The counts reports of the software switch board reach the daemon's
// counters ring whatever the length of the board's second: a board whose
// seconds are shorter than the link's idle wait still gets its counts
// through beside its clock reports.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/daemonclient.h"
#include "child_process.h"
#include "daemon_fixture.h"

namespace {

using namespace std::chrono_literals;

class CountsReachTheRing : public tavixtest::RunningDaemonTest, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override { StartDaemon("counts_test", 1000, {"--second-ms", GetParam()}); }
};

// How many samples the ring holds, -1 without a reader.
int Samples(TavixHandle* h) {
    HWCountsHandle* counts = OpenCurrentHWCounts(h);
    if (counts == nullptr) return -1;
    int n = 0;
    for (const HWCountsSample* s = MaxIterateHWCounts(counts, 100); s != nullptr; s = IterateHWCounts(counts)) ++n;
    CloseHWCounts(counts);
    return n;
}

TEST_P(CountsReachTheRing, WithinAFewOfTheLinksIdleWaits) {
    TavixHandle h{};
    ASSERT_EQ(InitTavix(&h), 1);
    int seen = 0;
    // Three reports make a sample; the link idles at most a quarter second.
    EXPECT_TRUE(tavixtest::WaitUntil([&] { return (seen = Samples(&h)) >= 2; }, 8s))
        << "samples: " << seen << "; board: " << board_->control("status");
    ShutdownTavix(&h);
}

// The board's second in real milliseconds: the shell tests' pace and one
// shorter still, both shorter than the link's idle wait.
INSTANTIATE_TEST_SUITE_P(BoardSeconds, CountsReachTheRing, ::testing::Values("100", "30"));

}  // namespace
