// counters_test.cpp - readers of the counters segment: ring walks, the
// newest sample, faults, totals, and that a reader never keeps a unit of 'S'.
#include <gtest/gtest.h>

#include <sys/sem.h>

#include <cstring>
#include <thread>
#include <vector>

#include "counters_segment.h"
#include "tavix.h"

namespace {

using tavixtest::CountersSegment;

constexpr uint64_t kBaseTime = 1700000000000ull;

class CountersReader : public ::testing::Test {
protected:
    void SetUp() override { seg.attach(handle); }
    void TearDown() override { pthread_mutex_destroy(&handle.apiMutex); }

    // Every slot holds a distinct sample; the ring indices decide which count.
    void fillAll() const {
        for (uint16_t i = 0; i < TAVIX_COUNTERS_RING_CAPACITY; ++i) seg.fillSlot(i, kBaseTime + i);
    }

    static std::vector<int> walk(HWCountsHandle* counts, const HWCountsSample* first) {
        std::vector<int> slots;
        for (const HWCountsSample* s = first; s != nullptr; s = IterateHWCounts(counts)) slots.push_back(s->sysmon.temp);
        return slots;
    }

    CountersSegment seg;
    TavixHandle handle{};
};

std::vector<int> Range(int from, int to) {  // from..to-1, wrapping at 1200
    std::vector<int> out;
    for (int i = from; i != to; i = (i + 1) % TAVIX_COUNTERS_RING_CAPACITY) out.push_back(i);
    return out;
}

struct RingCase {
    const char* name;
    uint16_t capacity;
    uint16_t oldest;
    uint16_t next;
    std::vector<int> held;  // slots from oldest to newest
};

TEST_F(CountersReader, WalksAndNewestFollowTheRingIndices) {
    const RingCase cases[] = {
        {"empty", 1200, 7, 7, {}},
        {"five", 1200, 0, 5, Range(0, 5)},
        {"full, next at 0", 1200, 1, 0, Range(1, 0)},
        {"wrapped", 1200, 1195, 5, Range(1195, 5)},
        {"one at the end", 1200, 1199, 0, {1199}},
        {"capacity too large", 1201, 0, 5, {}},
        {"capacity zero", 0, 0, 5, {}},
        {"oldest outside", 1200, 1200, 5, {}},
        {"next outside", 1200, 3, 60000, {}},
    };
    fillAll();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        seg.shm()->capacity = c.capacity;
        seg.setRing(c.oldest, c.next);
        HWCountsHandle* counts = OpenCurrentHWCounts(&handle);
        ASSERT_NE(counts, nullptr);

        const HWCountsSample* newest = CurrentHWCounts(counts);
        if (c.held.empty()) {
            EXPECT_EQ(newest, nullptr);
            EXPECT_EQ(IterateHWCounts(counts), nullptr);
            EXPECT_EQ(MaxIterateHWCounts(counts, 3), nullptr);
        } else {
            ASSERT_NE(newest, nullptr);
            EXPECT_EQ(newest->sysmon.temp, c.held.back());
            EXPECT_EQ(newest->timestamp, kBaseTime + c.held.back());
            EXPECT_EQ(walk(counts, IterateHWCounts(counts)), c.held);
            EXPECT_EQ(IterateHWCounts(counts), nullptr);
            ResetIterateHWCounts(counts);
            EXPECT_EQ(walk(counts, IterateHWCounts(counts)), c.held);
        }
        CloseHWCounts(counts);
    }
}

struct MaxCase {
    uint32_t max;
    std::vector<int> delivered;
};

TEST_F(CountersReader, MaxIterateDeliversAtMostMaxNewestSamples) {
    fillAll();
    seg.setRing(0, 10);
    const MaxCase cases[] = {
        {3, {7, 8, 9}},              // the 8th sample and two more
        {10, Range(0, 10)},          // max equal to n: from the oldest
        {500, Range(0, 10)},         // max above n: from the oldest
        {0, {9}},                    // max 0 behaves like 1
        {1, {9}},
        {0x10003, {7, 8, 9}},        // taken as 16 bits
    };
    for (bool walkedFirst : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << "max " << c.max << (walkedFirst ? " after a whole walk" : ""));
            HWCountsHandle* counts = OpenCurrentHWCounts(&handle);
            ASSERT_NE(counts, nullptr);
            if (walkedFirst) walk(counts, IterateHWCounts(counts));
            EXPECT_EQ(walk(counts, MaxIterateHWCounts(counts, c.max)), c.delivered);
            // A restart after a short walk gives the whole ring again.
            ResetIterateHWCounts(counts);
            EXPECT_EQ(walk(counts, IterateHWCounts(counts)), Range(0, 10));
            CloseHWCounts(counts);
        }
    }
}

TEST_F(CountersReader, ReaderHoldsNoUnitBetweenCallsAndIsNotLimitedToSixteen) {
    fillAll();
    seg.setRing(0, 5);
    std::vector<HWCountsHandle*> open;
    for (int i = 0; i < 40; ++i) {
        HWCountsHandle* counts = OpenCurrentHWCounts(&handle);
        ASSERT_NE(counts, nullptr) << "reader " << i;
        open.push_back(counts);
        EXPECT_EQ(seg.units(), TAVIX_COUNTERS_SEM_UNITS);
    }
    EXPECT_EQ(walk(open[0], IterateHWCounts(open[0])), Range(0, 5));
    ClearPhyPortCumulative(open[1], 1);
    EXPECT_EQ(seg.units(), TAVIX_COUNTERS_SEM_UNITS);
    for (auto* counts : open) CloseHWCounts(counts);
    EXPECT_EQ(seg.units(), TAVIX_COUNTERS_SEM_UNITS);
}

TEST_F(CountersReader, CopiesStayAsTheOpenSawThemWhileTheDaemonWrites) {
    fillAll();
    seg.setRing(0, 5);
    seg.shm()->portStates[2].status = 0x61;
    HWCountsHandle* counts = OpenCurrentHWCounts(&handle);
    ASSERT_NE(counts, nullptr);
    const HWCountsSample* newest = CurrentHWCounts(counts);
    const TapPortState* states = CurrentPortState(counts);
    ASSERT_NE(newest, nullptr);
    ASSERT_NE(states, nullptr);

    // The daemon stores two more samples, the oldest two being overwritten
    // as in a full ring, and a new port state.
    seg.fillSlot(5, kBaseTime + 5000);
    seg.fillSlot(6, kBaseTime + 6000);
    seg.fillSlot(4, kBaseTime + 4);  // unchanged: still the sample the open saw
    seg.setRing(2, 7);
    seg.shm()->portStates[2].status = 0x51;

    EXPECT_EQ(newest->sysmon.temp, 4);
    EXPECT_EQ(states[2].status, 0x61);
    // The walk ends at the newest sample of the open; overwritten ones are gone.
    EXPECT_EQ(walk(counts, IterateHWCounts(counts)), (std::vector<int>{2, 3, 4}));
    CloseHWCounts(counts);

    // When the slot of the open's newest sample was rewritten (the ring was
    // cleared after a clock jump), the walk gives what the ring now holds.
    counts = OpenCurrentHWCounts(&handle);
    ASSERT_NE(counts, nullptr);
    seg.fillSlot(6, kBaseTime + 9999);
    seg.setRing(6, 7);
    EXPECT_EQ(walk(counts, IterateHWCounts(counts)), (std::vector<int>{6}));
    CloseHWCounts(counts);
}

TEST_F(CountersReader, FaultsGiveBitsAndRaiseTimesOnlyWhileRaised) {
    struct Case {
        uint16_t bits;
        int raisedIndex;  // -1: no raise times expected
    } cases[] = {{0, -1}, {TAP_FAULT_SYSTEM_FAN, 3}, {TAP_FAULT_RULE_OVERRUN | TAP_FAULT_SYSTEM_POWER, 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        seg.shm()->faults = c.bits;
        uint64_t times[TAVIX_FAULT_BITS] = {};
        if (c.raisedIndex >= 0) times[c.raisedIndex] = kBaseTime + 77;
        std::memcpy(reinterpret_cast<uint8_t*>(seg.shm()) + offsetof(HWCountsShared, raiseTimes), times, sizeof times);

        HWCountsHandle* counts = OpenCurrentHWCounts(&handle);
        ASSERT_NE(counts, nullptr);
        uint16_t faults = 0xFFFF;
        const uint64_t* raised = CurrentFaults(counts, &faults);
        EXPECT_EQ(faults, c.bits);
        if (c.raisedIndex < 0) {
            EXPECT_EQ(raised, nullptr);
        } else {
            ASSERT_NE(raised, nullptr);
            EXPECT_EQ(raised[c.raisedIndex], kBaseTime + 77);
        }
        EXPECT_EQ(CurrentFaults(counts, nullptr), raised);
        CloseHWCounts(counts);
    }
    // Without a reader the caller's bits are left as they were.
    uint16_t faults = 0xFFFF;
    EXPECT_EQ(CurrentFaults(nullptr, &faults), nullptr);
    EXPECT_EQ(faults, 0xFFFF);
}

TEST_F(CountersReader, TotalsAppearOnceValidAndClearOnlyTheMaskedPorts) {
    for (int port = 0; port < TAVIX_PORT_COUNT; ++port) {
        seg.shm()->cumulative[port].sinceMs = kBaseTime;
        seg.shm()->cumulative[port].packets = 100 + port;
    }
    HWCountsHandle* counts = OpenCurrentHWCounts(&handle);
    ASSERT_NE(counts, nullptr);
    EXPECT_EQ(CurrentPhyPortCumulative(counts), nullptr) << "before the daemon's first counts report";
    CloseHWCounts(counts);

    seg.shm()->valid = 1;
    counts = OpenCurrentHWCounts(&handle);
    ASSERT_NE(counts, nullptr);
    const PhyPortCumulative* totals = CurrentPhyPortCumulative(counts);
    ASSERT_NE(totals, nullptr);
    EXPECT_EQ(totals[5].packets, 105u);

    ClearPhyPortCumulative(counts, (1u << 0) | (1u << 23) | 0xFF000000u);
    for (int port = 0; port < TAVIX_PORT_COUNT; ++port) {
        const bool cleared = port == 0 || port == 23;
        SCOPED_TRACE(port + 1);
        EXPECT_EQ(seg.shm()->cumulative[port].packets, cleared ? 0u : 100u + port);
        EXPECT_EQ(seg.shm()->cumulative[port].sinceMs, cleared ? 0u : kBaseTime);
        EXPECT_EQ(totals[port].packets, cleared ? 0u : 100u + port) << "the reader's copy follows its own clear";
    }
    CloseHWCounts(counts);
}

TEST_F(CountersReader, OpenFailsWithoutCountersOrUnit) {
    EXPECT_EQ(OpenCurrentHWCounts(nullptr), nullptr);

    handle.countersSegment = nullptr;
    EXPECT_EQ(OpenCurrentHWCounts(&handle), nullptr) << "no segment attached";
    seg.attach(handle);

    handle.initialized = 0;
    EXPECT_EQ(OpenCurrentHWCounts(&handle), nullptr) << "handle not initialised";
    seg.attach(handle);

    // A reader opened before the daemon went away keeps its copies; walks
    // that would need the segment again give nothing.
    seg.setRing(0, 3);
    HWCountsHandle* counts = OpenCurrentHWCounts(&handle);
    ASSERT_NE(counts, nullptr);
    seg.removeSemaphore();
    EXPECT_EQ(OpenCurrentHWCounts(&handle), nullptr) << "semaphore removed";
    EXPECT_NE(CurrentHWCounts(counts), nullptr);
    EXPECT_EQ(IterateHWCounts(counts), nullptr);
    CloseHWCounts(counts);
    CloseHWCounts(nullptr);
    EXPECT_EQ(IterateHWCounts(nullptr), nullptr);
    EXPECT_EQ(MaxIterateHWCounts(nullptr, 4), nullptr);
    EXPECT_EQ(CurrentHWCounts(nullptr), nullptr);
    EXPECT_EQ(CurrentPortState(nullptr), nullptr);
    EXPECT_EQ(CurrentPhyPortCumulative(nullptr), nullptr);
    ResetIterateHWCounts(nullptr);
    ClearPhyPortCumulative(nullptr, 1);
}

TEST_F(CountersReader, OpenWaitsWhileTheWriterHoldsAllUnits) {
    seg.setRing(0, 1);
    seg.fillSlot(0, kBaseTime);
    sembuf all{0, -TAVIX_COUNTERS_SEM_UNITS, 0};
    ASSERT_EQ(semop(seg.semId(), &all, 1), 0);
    HWCountsHandle* counts = nullptr;
    std::thread reader([&] { counts = OpenCurrentHWCounts(&handle); });
    // The reader is queued on the semaphore; meanwhile the writer stores a
    // newer sample, which the reader must see once it gets its unit.
    while (semctl(seg.semId(), 0, GETNCNT) < 1) std::this_thread::yield();
    seg.fillSlot(1, kBaseTime + 1);
    seg.setRing(0, 2);
    all.sem_op = TAVIX_COUNTERS_SEM_UNITS;
    ASSERT_EQ(semop(seg.semId(), &all, 1), 0);
    reader.join();
    ASSERT_NE(counts, nullptr);
    ASSERT_NE(CurrentHWCounts(counts), nullptr);
    EXPECT_EQ(CurrentHWCounts(counts)->sysmon.temp, 1);
    EXPECT_EQ(seg.units(), TAVIX_COUNTERS_SEM_UNITS);
    CloseHWCounts(counts);
}

}  // namespace
