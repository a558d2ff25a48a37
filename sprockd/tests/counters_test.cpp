// counters_test.cpp - the counts update over the segment: averaging of three
// reports, the ring and its clears, totals, over-subscription, fault edges,
// and the capability bytes.
#include <gtest/gtest.h>

#include <sys/sem.h>

#include <array>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "counters.h"
#include "counters_segment.h"

namespace {

// Segment times are in milliseconds: the ring cases below treat a step of 3600000 as exactly one
// hour.
constexpr uint64_t kT0 = 1700000000000ull;

// A port's counts record; the words at 14, 18, 22 and 26 by offset.
PortCountsSample P(uint8_t kind, uint32_t packets, uint64_t octets, uint32_t w14, uint32_t w18, uint32_t w22,
                   uint32_t w26) {
    PortCountsSample s{};
    s.kind = kind;
    s.packets = packets;
    s.bytes = octets;
    // The words go in through the network names whatever the kind. A tool port reads the same
    // offsets as utilPct (14), dropped (18) and droppedBytes (22), so a tool port's drops must be
    // passed as w18, not w14.
    s.counts.network.dropped = w14;
    s.counts.network.crcErrors = w18;
    s.counts.network.utilPct = w22;
    s.counts.network.reserved = w26;
    return s;
}

// One RX packet of type 1, built field by field.
struct Rx {
    // Starts as zeros, so a port that a test does not set reports kind 0 and no traffic, and no
    // fault bit is raised.
    std::array<uint8_t, 4096> bytes{};

    // Replaces the whole fault word instead of adding bits: faults(0x0102) after faults(0x0003)
    // leaves 0x0102.
    Rx& faults(uint16_t bits) {
        std::memcpy(&bytes[spi::kRxFaults], &bits, 2);
        return *this;
    }
    Rx& portState(int port, uint8_t kind, uint8_t state) {
        bytes[spi::kRxPortStates + 4 * port] = kind;
        // The state sits in the high four bits, so state 6 is stored as 0x60. Tests read it back
        // with status >> 4.
        bytes[spi::kRxPortStates + 4 * port + 1] = static_cast<uint8_t>(state << 4);
        return *this;
    }
    // Port records follow the SysmonValues block back to back, counted from 0. The reference
    // points into this packet's own bytes, so an assignment through it edits the packet and it
    // must not outlive the Rx.
    PortCountsSample& port(int port) {
        return *reinterpret_cast<PortCountsSample*>(&bytes[spi::kRxPayload + sizeof(SysmonValues) +
                                                           sizeof(PortCountsSample) * port]);
    }
    Rx& counts(int p, uint8_t kind, uint32_t packets, uint64_t octets, uint32_t w14, uint32_t w18, uint32_t w22,
               uint32_t w26 = 0);
    // Counts in 16-bit words from the start of the payload: word 0 is read back as temp and word 7
    // as v1_5.
    Rx& sysmon(int index, uint16_t value) {
        std::memcpy(&bytes[spi::kRxPayload + 2 * index], &value, 2);
        return *this;
    }
    // AverageCountsSamples takes a pointer to the payload, while ApplyCountsReport takes the
    // packet from its first byte.
    const uint8_t* report() const { return &bytes[spi::kRxPayload]; }
};

// A zeroed segment in ordinary memory, as the daemon creates it.
struct Segment {
    std::unique_ptr<HWCountsShared> shm{new HWCountsShared()};
    // Carries the reports held between calls until a third completes the group, so one Segment
    // must serve a whole sequence of reports.
    TmpCounts held;
    // The capacity has to be set here: 0 counts as unsound, and the first slot filled would then
    // report a repaired ring.
    Segment() { shm->capacity = TAVIX_COUNTERS_RING_CAPACITY; }
    CountsEffects apply(const Rx& rx, uint64_t now) {
        // Fresh for each call, so the result tells only what this one report caused.
        CountsEffects fx;
        ApplyCountsReport(*shm, held, rx.bytes.data(), now, fx);
        return fx;
    }
    // A ring that already holds samples from..to-1, all network ports.
    void holdSamples(uint16_t oldest, uint16_t next, uint64_t lastTime) {
        shm->oldest = oldest;
        shm->next = next;
        // Equal indices mean an empty ring, so {0, 0} writes nothing. {1, 0} runs over slots 1 to
        // 1199: a full ring, since one of the 1200 slots stays free to tell full from empty.
        for (uint16_t i = oldest; i != next; i = static_cast<uint16_t>((i + 1) % TAVIX_COUNTERS_RING_CAPACITY)) {
            shm->samples[i].timestamp = lastTime;
            // The count names its slot, so a test can tell a cleared record (0) from an untouched
            // one and from one in the wrong slot.
            for (auto& p : shm->samples[i].ports) p.packets = 1000 + i;
        }
    }
};

// The three reports are a, b and c in order of arrival; c is the newest, and it supplies what is
// not averaged.
struct AverageCase {
    const char* name;
    std::array<PortCountsSample, 3> in;
    PortCountsSample want;
};

Rx& Rx::counts(int p, uint8_t kind, uint32_t packets, uint64_t octets, uint32_t w14, uint32_t w18, uint32_t w22,
               uint32_t w26) {
    port(p) = P(kind, packets, octets, w14, w18, w22, w26);
    return *this;
}

// Row one: bytes are (10 + 20 + 31) / 3 = 20 and CRC errors 2 / 3 = 0. Row two: the packet sum is
// 2 * 0xFFFFFFFF + 2 = 2^33, which is 0 in 32 bits, while the 64-bit byte sum survives. A tool
// port's last word is copied from c (7, not 307 / 3). The bit 3 row still averages, (3 + 3 + 6) /
// 3 = 4, because that flag is no part of the kind.
TEST(CountsAveraging, ThreeReportsMakeOneSlot) {
    const AverageCase cases[] = {
        {"truncated averages", {P(0, 1, 10, 3, 0, 50, 9), P(0, 2, 20, 3, 1, 60, 9), P(0, 4, 31, 4, 1, 70, 10)},
         P(0, 2, 20, 3, 0, 60, 9)},
        {"32-bit sums wrap, bytes do not",
         {P(0, 0xFFFFFFFFu, 0xFFFFFFFFull, 0, 0, 0, 0), P(0, 0xFFFFFFFFu, 0xFFFFFFFFull, 0, 0, 0, 0),
          P(0, 2, 0xFFFFFFFFull, 0, 0, 0, 0)},
         P(0, 0, 0xFFFFFFFFull, 0, 0, 0, 0)},
        {"tool port: reserved word is c's",
         {P(1, 3, 3, 30, 6, 9, 100), P(1, 3, 3, 60, 6, 9, 200), P(1, 3, 3, 90, 6, 9, 7)}, P(1, 3, 3, 60, 6, 9, 7)},
        {"flag bit 3 comes from c", {P(0, 3, 3, 0, 0, 0, 0), P(0x08, 3, 3, 0, 0, 0, 0), P(0x08, 6, 6, 0, 0, 0, 0)},
         P(0x08, 4, 4, 0, 0, 0, 0)},
        {"kinds differ: c unchanged", {P(0, 100, 100, 1, 1, 1, 1), P(1, 200, 200, 2, 2, 2, 2), P(1, 5, 6, 7, 8, 9, 10)},
         P(1, 5, 6, 7, 8, 9, 10)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rx r[3];
        for (int i = 0; i < 3; ++i) {
            r[i].port(4) = c.in[static_cast<size_t>(i)];
            // 305 / 3 truncates to 101. Three times 0xFFFF is 196605, so the expected 0xFFFF comes
            // out only if the sum is kept wider than 16 bits.
            r[i].sysmon(0, static_cast<uint16_t>(100 + i * i)).sysmon(7, 0xFFFF);  // 100, 101, 104; 0xFFFF x 3
        }
        HWCountsSample slot{};
        AverageCountsSamples(slot, r[0].report(), r[1].report(), r[2].report());
        const PortCountsSample& got = slot.ports[4];
        EXPECT_EQ(got.kind, c.want.kind);
        EXPECT_EQ(got.packets, c.want.packets);
        EXPECT_EQ(got.bytes, c.want.bytes);
        EXPECT_EQ(got.counts.network.dropped, c.want.counts.network.dropped);
        EXPECT_EQ(got.counts.network.crcErrors, c.want.counts.network.crcErrors);
        EXPECT_EQ(got.counts.network.utilPct, c.want.counts.network.utilPct);
        EXPECT_EQ(got.counts.network.reserved, c.want.counts.network.reserved);
        EXPECT_EQ(slot.sysmon.temp, 101);
        EXPECT_EQ(slot.sysmon.v1_5, 0xFFFF);
    }
}

TEST(CountsRing, FirstTwoReportsFillNoSlotAndTheThirdFillsSlotZero) {
    Segment seg;
    Rx rx;
    rx.counts(0, 0, 3, 300, 0, 0, 10).portState(0, 0, 6);
    seg.apply(rx, kT0);
    seg.apply(rx, kT0 + 1000);
    EXPECT_EQ(seg.shm->next, 0);
    EXPECT_EQ(seg.held.count, 2);
    // The segment is already marked valid while the ring is still empty, so a reader must check
    // for an empty ring separately.
    EXPECT_EQ(seg.shm->valid, 1);
    seg.apply(rx, kT0 + 2000);
    EXPECT_EQ(seg.shm->oldest, 0);
    EXPECT_EQ(seg.shm->next, 1);
    EXPECT_EQ(seg.held.count, 0);
    // The slot carries the time of the third report, not a mean of the three.
    EXPECT_EQ(seg.shm->samples[0].timestamp, kT0 + 2000);
    EXPECT_EQ(seg.shm->samples[0].ports[0].packets, 3u);
    // Nothing set in the packet could give this value; the update supplies it itself.
    EXPECT_NE(seg.shm->samples[0].memused, 0u);
}

struct RingCase {
    const char* name;
    uint16_t oldest, next;  // the ring before the group of three
    // Signed, because some rows set the clock back.
    int64_t step;           // the new slot's time minus the newest held sample's
    uint16_t wantOldest, wantNext;
    bool timeChanged;
};

// The new sample goes into slot next in each row. If that makes next meet oldest, oldest moves on
// by one: {0, 1199} becomes {1, 0}. A step back, even of 1 ms, or one above 3600000 ms discards
// the held samples by moving oldest to the new slot, so {0, 5} becomes {5, 6}.
TEST(CountsRing, WrapAroundAndClockJumps) {
    const RingCase cases[] = {
        {"empty ring", 0, 0, 0, 0, 1, false},
        {"five held", 0, 5, 1000, 0, 6, false},
        {"last slot, wraps to 0", 0, 1199, 1000, 1, 0, false},
        {"full, next at 0: prev is 1199", 1, 0, 1000, 2, 1, false},
        {"clock set back 10 s", 0, 5, -10000, 5, 6, true},
        {"one hour and 1 ms forward", 0, 5, 3600001, 5, 6, true},
        {"exactly one hour forward", 0, 5, 3600000, 0, 6, false},
        {"full ring, clock back", 1, 0, -1, 0, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Segment seg;
        seg.holdSamples(c.oldest, c.next, kT0);
        Rx rx;
        // A negative step turns into a huge unsigned number and the addition wraps around to the
        // intended time: for -1 the result is kT0 - 1.
        const uint64_t now = kT0 + static_cast<uint64_t>(c.step);
        CountsEffects fx;
        // Only the third call's effects are kept, as that call fills the slot.
        for (int i = 0; i < 3; ++i) fx = seg.apply(rx, now);
        EXPECT_EQ(seg.shm->oldest, c.wantOldest);
        EXPECT_EQ(seg.shm->next, c.wantNext);
        EXPECT_EQ(fx.timeChanged, c.timeChanged);
        EXPECT_EQ(seg.shm->samples[c.next].timestamp, now);
        EXPECT_FALSE(fx.ringRepaired);
    }
}

// The rows are a zero capacity, one beyond the ring's 1200 slots, an oldest just past the last
// index 1199, and a next far outside. Each ends as an empty ring that has taken one sample, in
// slot 0.
TEST(CountsRing, UnsoundIndicesAreResetBeforeUse) {
    const struct {
        uint16_t capacity, oldest, next;
    } cases[] = {{0, 0, 0}, {1201, 0, 3}, {1200, 1200, 3}, {1200, 4, 65535}};
    for (const auto& c : cases) {
        Segment seg;
        seg.shm->capacity = c.capacity;
        seg.shm->oldest = c.oldest;
        seg.shm->next = c.next;
        Rx rx;
        CountsEffects fx;
        for (int i = 0; i < 3; ++i) fx = seg.apply(rx, kT0);
        // Seen on the third call, so the check is made when a slot is about to be written; the
        // first two reports leave the indices alone.
        EXPECT_TRUE(fx.ringRepaired);
        EXPECT_EQ(seg.shm->capacity, TAVIX_COUNTERS_RING_CAPACITY);
        EXPECT_EQ(seg.shm->oldest, 0);
        EXPECT_EQ(seg.shm->next, 1);
    }
}

TEST(CountsRing, PortThatChangesKindLosesItsHistoryAndRestartsItsTotals) {
    // {0, 0}: totals begun before the ring held any sample.
    for (const auto& [oldest, next] : {std::pair<uint16_t, uint16_t>{0, 5}, {1, 0}, {0, 0}}) {
        SCOPED_TRACE(next);
        Segment seg;
        seg.holdSamples(oldest, next, kT0);
        seg.shm->cumulative[2] = PhyPortCumulative{};
        // A start time other than 0 marks totals that are already running, here with the zero
        // kind, so the tool reports below are a change of kind.
        seg.shm->cumulative[2].sinceMs = kT0 - 50000;
        seg.shm->cumulative[2].packets = 777;
        Rx rx;
        rx.counts(2, kPortKindTool, 4, 40, 0, 0, 0).portState(2, kPortKindTool, 6);
        const uint64_t now = kT0 + 1000;
        for (int i = 0; i < 3; ++i) seg.apply(rx, now);

        for (uint16_t i = oldest; i != next; i = static_cast<uint16_t>((i + 1) % TAVIX_COUNTERS_RING_CAPACITY)) {
            // Only the changed port is wiped, in each slot that was held; its neighbour, port 3,
            // keeps its counts.
            ASSERT_EQ(seg.shm->samples[i].ports[2].packets, 0u) << "slot " << i;
            ASSERT_EQ(seg.shm->samples[i].ports[3].packets, 1000u + i) << "slot " << i;
        }
        EXPECT_EQ(seg.shm->samples[next].ports[2].packets, 4u) << "the new slot keeps its record";
        const PhyPortCumulative& cum = seg.shm->cumulative[2];
        EXPECT_EQ(cum.kind, kPortKindTool);
        EXPECT_EQ(cum.sinceMs, now);
        // Three reports of 4 packets arrive, yet the total is 4, not 12 or 789: the restart comes
        // with the third report, which fills the slot, and takes the first two along with the old
        // 777.
        EXPECT_EQ(cum.packets, 4u) << "only the report of the change counts";
    }
}

// Totals do not wait for a group of three. Four reports run past the filling of one slot, which
// must neither skip a report nor count one twice.
TEST(CountsTotals, EveryReportAddsToThePortTotals) {
    Segment seg;
    Rx rx;
    // Kind 3 is neither network nor tool: its start time is set, but its counts are not added.
    rx.portState(0, kPortKindNetwork, 6).portState(1, kPortKindTool, 6).portState(2, 3, 6);
    uint64_t now = kT0;
    for (int i = 1; i <= 4; ++i, now += 1000) {
        // network: dropped 14, crcErrors 18, utilPct 22; tool: utilPct 14, dropped 18, droppedBytes 22
        rx.counts(0, kPortKindNetwork, 10, 1000, 1, 2, static_cast<uint32_t>(i));
        rx.counts(1, kPortKindTool, 20, 2000, static_cast<uint32_t>(i), 0, 0);
        rx.counts(2, 3, 30, 3000, 3, 3, 3);
        seg.apply(rx, now);
        const PhyPortCumulative& net = seg.shm->cumulative[0];
        EXPECT_EQ(net.kind, kPortKindNetwork);
        EXPECT_EQ(net.sinceMs, kT0);
        EXPECT_EQ(net.packets, 10u * i);
        EXPECT_EQ(net.bytes, 1000u * i);
        EXPECT_EQ(net.dropped, 1u * i);
        EXPECT_EQ(net.errors, 2u * i);
        EXPECT_EQ(net.utilPct, static_cast<uint32_t>(i)) << "the last report's value";
        const PhyPortCumulative& tool = seg.shm->cumulative[1];
        EXPECT_EQ(tool.kind, kPortKindTool);
        EXPECT_EQ(tool.packets, 20u * i);
        EXPECT_EQ(tool.utilPct, static_cast<uint32_t>(i));
        // Word 14 holds 1 to 4 here. Read with the network layout it would have been added up as
        // drops.
        EXPECT_EQ(tool.dropped, 0u);
        EXPECT_EQ(seg.shm->cumulative[2].packets, 0u) << "another kind adds nothing";
        EXPECT_EQ(seg.shm->cumulative[2].sinceMs, kT0);
    }
}

// The alert depends on the running total, not on the report: it is raised when the total leaves 0.
// State 9 replaces a reported 6 while the total is above 0; a reported 4 is left as it is.
TEST(CountsTotals, ToolPortThatBeginsToDropIsReportedOnceAndReadsOverSubscribed) {
    struct Step {
        uint32_t dropped;
        uint8_t reportedState;
        bool alert;
        uint64_t wantDropped;
        uint8_t wantState;
    };
    const Step steps[] = {
        {0, 6, false, 0, 6},  // connected, no drops yet
        {5, 6, true, 5, 9},   // first drops: one alert, over-subscribed
        {2, 6, false, 7, 9},  // more drops: no new alert
        {0, 6, false, 7, 9},  // still not 0 in total
        {0, 4, false, 7, 4},  // no link: the state stands as reported
    };
    Segment seg;
    uint64_t now = kT0;
    for (const auto& s : steps) {
        Rx rx;
        rx.portState(7, kPortKindTool, s.reportedState).counts(7, kPortKindTool, 1, 1, 0, s.dropped, 64 * s.dropped);
        const CountsEffects fx = seg.apply(rx, now += 1000);
        // One bit per port, counted from 0, so port index 7 gives 0x80.
        EXPECT_EQ(fx.overSubscribed, s.alert ? 1u << 7 : 0u);
        EXPECT_EQ(seg.shm->cumulative[7].dropped, s.wantDropped);
        // For a tool port the errors total adds up dropped bytes: after drops of 5 and 2 it is 64
        // * 7 = 448.
        EXPECT_EQ(seg.shm->cumulative[7].errors, 64 * s.wantDropped) << "dropped bytes";
        EXPECT_EQ(seg.shm->portStates[7].status >> 4, s.wantState);
    }
    // A client clears the totals: the next drops are news again.
    seg.shm->cumulative[7] = PhyPortCumulative{};
    Rx rx;
    rx.portState(7, kPortKindTool, 6).counts(7, kPortKindTool, 1, 1, 0, 1, 0);
    EXPECT_EQ(seg.apply(rx, now + 1000).overSubscribed, 1u << 7);
}

TEST(CountsFaults, EdgesSetAndClearRaiseTimes) {
    Segment seg;
    Rx rx;
    CountsEffects fx = seg.apply(rx.faults(0x0003), kT0);
    EXPECT_TRUE(fx.faultsChanged);
    ASSERT_EQ(fx.edgeCount, 2);
    EXPECT_EQ(seg.shm->raiseTimes[0], kT0);
    EXPECT_EQ(seg.shm->raiseTimes[1], kT0);

    // 0x0003 to 0x0102 differs in bits 0 and 8 only, which gives two edges, lowest bit first. Bit
    // 1 is set in both words, so it gives no edge and keeps its raise time.
    fx = seg.apply(rx.faults(0x0102), kT0 + 5000);
    EXPECT_TRUE(fx.faultsChanged);
    ASSERT_EQ(fx.edgeCount, 2);
    EXPECT_EQ(fx.edges[0].bit, TAP_FAULT_SYSTEM_POWER);
    EXPECT_FALSE(fx.edges[0].raised);
    EXPECT_EQ(fx.edges[1].bit, TAP_FAULT_RULE_OVERRUN);
    EXPECT_TRUE(fx.edges[1].raised);
    EXPECT_EQ(seg.shm->faults, 0x0102);
    EXPECT_EQ(seg.shm->raiseTimes[0], 0u) << "System power cleared";
    EXPECT_EQ(seg.shm->raiseTimes[1], kT0) << "Over temperature stays raised since its first report";
    EXPECT_EQ(seg.shm->raiseTimes[8], kT0 + 5000) << "Rule overrun raised now";

    fx = seg.apply(rx, kT0 + 6000);
    EXPECT_FALSE(fx.faultsChanged);
    EXPECT_EQ(fx.edgeCount, 0);
}

TEST(CountsFaults, Names) {
    const std::pair<uint16_t, const char*> cases[] = {
        {0x0001, "System power"},          {0x0002, "Over temperature"},    {0x0004, "Configuration file"},
        {0x0008, "System fan"},            {0x0100, "Rule overrun"},        {0x0200, "Load Balance overrun"},
        {0x0400, "Deduplication overrun"}, {0x0800, "Tool port overrun"},   {0x0010, "Undefined"},
        {0x8000, "Undefined"},             {0x0003, "Undefined"},           {0, "Undefined"},
    };
    // A name belongs to a single bit. A combination such as 0x0003 has none, so a fault word must
    // be split into its bits before the lookup.
    for (const auto& [bit, name] : cases) EXPECT_STREQ(GetFaultName(bit), name) << bit;
}

struct CapsCase {
    const char* name;
    std::array<uint8_t, 10> bytes;  // RX 40-49
    uint8_t boardIdByte;
    bool changed;
};

TEST(Capabilities, BytesFillTheRecordAndOnlyComparedFieldsCountAsChange) {
    // One record carried through the rows, as the SPI thread keeps it.
    const CapsCase cases[] = {
        {"first packet", {24, 8, 0, 4, 0x2C, 0x01, 4, 16, 1, 2}, 0xA1, true},
        {"identical", {24, 8, 0, 4, 0x2C, 0x01, 4, 16, 1, 2}, 0xA1, false},
        {"board id alone", {24, 8, 0, 4, 0x2C, 0x01, 4, 16, 1, 2}, 0xB2, false},
        {"byte 42 is not used", {24, 8, 99, 4, 0x2C, 0x01, 4, 16, 1, 2}, 0xB2, false},
        {"more tools than ports", {8, 10, 0, 4, 0x2C, 0x01, 4, 16, 1, 2}, 0xB2, true},
        {"identical again", {8, 10, 0, 4, 0x2C, 0x01, 4, 16, 1, 2}, 0xB2, false},
        {"run state", {8, 10, 0, 4, 0x2C, 0x01, 4, 16, 1, 3}, 0xB2, true},
        {"power-loss setting", {8, 10, 0, 4, 0x2C, 0x01, 4, 16, 2, 3}, 0xB2, true},
    };
    // Declared outside the loop because each row is compared with what the rows before it left
    // behind.
    TapCapabilities caps{};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rx rx;
        std::memcpy(&rx.bytes[spi::kRxCapabilities], c.bytes.data(), 10);
        rx.bytes[spi::kRxBoardId + 15] = c.boardIdByte;
        EXPECT_EQ(ApplyCapabilityBytes(caps, rx.bytes.data()), c.changed);
    }
    EXPECT_EQ(caps.portCount, 8);
    EXPECT_EQ(caps.maxToolPorts, 10);
    // The network maximum is portCount minus maxToolPorts in 8 bits: 8 - 10 = -2 is stored as 254.
    EXPECT_EQ(caps.maxNetworkPorts, 254) << "8 - 10 as 8 bits";
    EXPECT_EQ(caps.portBlockSize, 4);
    // Bytes 44 and 45 are low byte first: 0x2C + 256 * 0x01 = 300.
    EXPECT_EQ(caps.maxFilterCommands, 300);
    EXPECT_EQ(caps.maxPacketPrc, 44) << "300 mod 256";
    EXPECT_EQ(caps.filterUnitsPerPort, 4);
    EXPECT_EQ(caps.filterWordsPerUnit, 16);
    EXPECT_EQ(caps.acPowerLossSetting, 2);
    EXPECT_EQ(caps.runState, 3);
    EXPECT_EQ(caps.boardId[15], 0xB2) << "written with the change that followed it";
}

TEST(Capabilities, FirmwareUpdateRunStateIsFinal) {
    TapCapabilities caps{};
    caps.runState = TAP_RUN_STATE_FIRMWARE_UPDATE;
    Rx rx;
    rx.bytes[spi::kRxCapabilities + 9] = TAP_RUN_STATE_POWERED_ON;
    // The other capability bytes are zero in both the record and the packet, so the run state is
    // the sole difference, and it is ignored.
    EXPECT_FALSE(ApplyCapabilityBytes(caps, rx.bytes.data())) << "run state is not compared while it is 4";
    rx.bytes[spi::kRxCapabilities] = 24;
    // The other fields are still compared and taken during a firmware update; only the run state
    // stays as it was.
    EXPECT_TRUE(ApplyCapabilityBytes(caps, rx.bytes.data()));
    EXPECT_EQ(caps.portCount, 24);
    EXPECT_EQ(caps.runState, TAP_RUN_STATE_FIRMWARE_UPDATE);
}

// Holding all units keeps readers out, as each reader holds one. The take returns how many units
// it got, which may be fewer than all, and the caller must give back exactly that number.
TEST(CountsUnits, WriterTakesAllUnitsOrGivesUpWithinItsBound) {
    tavixtest::CountersSegment seg;
    EXPECT_EQ(TakeCountsUnits(seg.semId(), kCountsUnitsWaitMs), TAVIX_COUNTERS_SEM_UNITS);
    EXPECT_EQ(seg.units(), 0);
    EXPECT_TRUE(ReturnCountsUnits(seg.semId(), TAVIX_COUNTERS_SEM_UNITS));
    EXPECT_EQ(seg.units(), TAVIX_COUNTERS_SEM_UNITS);

    // A reader that keeps its unit: the writer stops at 15 instead of
    // stalling the SPI exchange.
    sembuf one{0, -1, SEM_UNDO};
    ASSERT_EQ(semop(seg.semId(), &one, 1), 0);
    const int taken = TakeCountsUnits(seg.semId(), 5);
    EXPECT_EQ(taken, TAVIX_COUNTERS_SEM_UNITS - 1);
    // Returning the full number here would leave one unit too many once the reader gives back its
    // own.
    EXPECT_TRUE(ReturnCountsUnits(seg.semId(), taken));
    EXPECT_EQ(seg.units(), TAVIX_COUNTERS_SEM_UNITS - 1);

    // A reader that gives its unit back while the writer waits for it.
    std::thread reader([&] {
        while (semctl(seg.semId(), 0, GETNCNT) < 1) std::this_thread::yield();
        // SEM_UNDO on both steps lets the process's undo adjustment cancel out: the earlier -1
        // recorded +1, and this +1 takes it away. Without it the kernel would add a unit at
        // process exit.
        sembuf back{0, +1, SEM_UNDO};
        semop(seg.semId(), &back, 1);
    });
    // The long limit keeps a slow machine from ending the wait early; it is the reader's return
    // that ends it.
    EXPECT_EQ(TakeCountsUnits(seg.semId(), 60000), TAVIX_COUNTERS_SEM_UNITS);
    reader.join();
    EXPECT_TRUE(ReturnCountsUnits(seg.semId(), TAVIX_COUNTERS_SEM_UNITS));

    seg.removeSemaphore();
    // An invalid id ends in 0 units taken and a failed return, not in an endless wait.
    EXPECT_EQ(TakeCountsUnits(-1, 5), 0);
    EXPECT_FALSE(ReturnCountsUnits(-1, TAVIX_COUNTERS_SEM_UNITS));
}

}  // namespace
