// counters.cpp - the counts update over the counters segment, the averaging
// of three reports into a ring slot, fault edges and the capability bytes.
//
// Nothing here locks, logs or sends: the caller holds the units of 'S' and
// acts on the CountsEffects afterwards (counters_update.cpp).
#include "counters.h"

#include <sys/sem.h>
#include <sys/sysinfo.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the counters segment and the RX packets are little-endian and used in place");

TmpCounts g_TmpCounts;

namespace {

// Each row holds a single bit, since GetFaultName compares for equality and RecordFaultEdges hands
// out one bit per edge.
struct FaultNameRow {
    uint16_t bit;
    const char* name;
};

constexpr FaultNameRow g_FaultNames[] = {
    {TAP_FAULT_SYSTEM_POWER, "System power"},
    {TAP_FAULT_OVER_TEMPERATURE, "Over temperature"},
    {TAP_FAULT_CONFIGURATION_FILE, "Configuration file"},
    {TAP_FAULT_SYSTEM_FAN, "System fan"},
    {TAP_FAULT_RULE_OVERRUN, "Rule overrun"},
    {TAP_FAULT_LOAD_BALANCE_OVERRUN, "Load Balance overrun"},
    {TAP_FAULT_DEDUP_OVERRUN, "Deduplication overrun"},
    {TAP_FAULT_TOOL_PORT_OVERRUN, "Tool port overrun"},
};
constexpr char kUndefinedFault[] = "Undefined";

// A report as the part of a slot that it becomes.
HWCountsSample ReportAsSample(const uint8_t* report) {
    // The bytes outside the report, such as the timestamp and the memory figures, stay zero.
    // Copying into a real sample also means that the report may start at any address.
    HWCountsSample s{};
    std::memcpy(reinterpret_cast<uint8_t*>(&s) + kCountsReportSlotOffset, report, kCountsReportSize);
    return s;
}

uint8_t KindOf(const PortCountsSample& p) { return p.kind & kPortKindMask; }

uint32_t Average32(uint32_t a, uint32_t b, uint32_t c) { return (a + b + c) / 3u; }  // the sum wraps at 2^32

// Steps back around the ring: with 1200 slots, slot 0 is preceded by slot 1199.
uint16_t PrevSlot(uint16_t slot, uint16_t capacity) {
    return slot == 0 ? static_cast<uint16_t>(capacity - 1) : static_cast<uint16_t>(slot - 1);
}

// Compares the reported word with the stored one bit by bit. From 0x0005 to 0x0006, bit 0 is
// recorded as cleared, bit 1 as raised, and bit 2 keeps its raise time. One call adds at most one
// edge per bit, so edges is large enough as long as effects starts out empty.
void RecordFaultEdges(HWCountsShared& shm, uint16_t reported, uint64_t nowMs, CountsEffects& effects) {
    const uint16_t was = shm.faults;
    if (reported == was) return;
    for (int n = 0; n < TAVIX_FAULT_BITS; ++n) {
        const uint16_t bit = static_cast<uint16_t>(1u << n);
        const bool now = (reported & bit) != 0;
        if (now == ((was & bit) != 0)) continue;
        shm.raiseTimes[n] = now ? nowMs : 0;
        effects.edges[static_cast<size_t>(effects.edgeCount++)] = {bit, now};
    }
    shm.faults = reported;
    effects.faultsChanged = true;
}

// A ring whose capacity or indices are not sound (the segment is writable by
// every client) is reset to an empty ring of 1200 slots before it is used.
void EnsureSoundRing(HWCountsShared& shm, CountsEffects& effects) {
    // Only the capacity and indices are reset; old slot contents stay but no longer count, because
    // oldest equal to next means an empty ring.
    if (HWCountsRingIsSound(shm.capacity, shm.oldest, shm.next)) return;
    shm.capacity = TAVIX_COUNTERS_RING_CAPACITY;
    shm.oldest = 0;
    shm.next = 0;
    effects.ringRepaired = true;
}

// The third report of a group: one new slot at next.
void StoreSlot(HWCountsShared& shm, TmpCounts& held, const uint8_t* report, uint64_t nowMs,
               CountsEffects& effects) {
    // This has to come before next is used as an index, since an unsound value could point outside
    // samples.
    EnsureSoundRing(shm, effects);
    const uint16_t capacity = shm.capacity;
    const uint16_t next = shm.next;
    HWCountsSample& slot = shm.samples[next];
    slot.timestamp = nowMs;
    AverageCountsSamples(slot, held.reports[0].data(), held.reports[1].data(), report);
    GetMemoryUsage(slot);
    // The third report is averaged straight from the packet and never held, so the next report
    // opens a new group.
    held.count = 0;

    if (shm.oldest != next) {
        const HWCountsSample& prev = shm.samples[PrevSlot(next, capacity)];
        // A port that changed kind: its older records mean something else.
        uint32_t changed = 0;
        for (int port = 0; port < TAVIX_PORT_COUNT; ++port)
            if (KindOf(slot.ports[port]) != KindOf(prev.ports[port])) changed |= 1u << port;
        if (changed != 0) {
            // Walks the stored slots only and stops before the new one, whose records already have
            // the new kind. With oldest 1198, next 1 and 1200 slots it visits 1198, 1199 and 0.
            for (uint16_t i = shm.oldest; i != next; i = static_cast<uint16_t>((i + 1) % capacity)) {
                PortCountsSample* ports = shm.samples[i].ports;
                for (int port = 0; port < TAVIX_PORT_COUNT; ++port)
                    if (changed & (1u << port)) std::memset(&ports[port], 0, sizeof(PortCountsSample));
            }
            // Clearing also sets sinceMs to 0, which makes AddToTotals begin new totals with this
            // same report.
            for (int port = 0; port < TAVIX_PORT_COUNT; ++port)
                if (changed & (1u << port)) std::memset(&shm.cumulative[port], 0, sizeof(PhyPortCumulative));
        }
        // The subtraction is unsigned, so one test covers both directions: a step back from 5000
        // to 4000 gives 2^64 - 1000, far above the limit. Moving oldest up to next drops all
        // earlier slots and keeps the new one.
        if (slot.timestamp - prev.timestamp > kClockJumpMs) {
            shm.oldest = next;
            effects.timeChanged = true;
        }
    } else {
        // The first slot has no neighbour to compare: totals that began
        // before it under another kind (a layout loaded in the first
        // seconds) start again.
        for (int port = 0; port < TAVIX_PORT_COUNT; ++port) {
            PhyPortCumulative& cum = shm.cumulative[port];
            if (cum.sinceMs != 0 && (cum.kind & kPortKindMask) != KindOf(slot.ports[port]))
                std::memset(&cum, 0, sizeof cum);
        }
    }
    shm.next = static_cast<uint16_t>((next + 1) % capacity);
    // When next catches up with oldest, the oldest slot is given up. A full ring of 1200 therefore
    // holds 1199 slots, and equal indices can only mean empty.
    if (shm.next == shm.oldest) shm.oldest = static_cast<uint16_t>((shm.oldest + 1) % capacity);
}

// Runs for every report, not once per slot, so the totals are sums of raw reports and not of
// averages. The kind is fixed when a port's totals begin, and later reports are read by it until
// StoreSlot clears the record.
void AddToTotals(HWCountsShared& shm, const HWCountsSample& report, uint64_t nowMs, CountsEffects& effects) {
    for (int port = 0; port < TAVIX_PORT_COUNT; ++port) {
        PhyPortCumulative& cum = shm.cumulative[port];
        const PortCountsSample& r = report.ports[port];
        TapPortState& state = shm.portStates[port];
        if (cum.sinceMs == 0) {
            cum.sinceMs = nowMs;
            cum.kind = state.mode & kPortKindMask;
        }
        switch (cum.kind & kPortKindMask) {
        case kPortKindNetwork:
            cum.packets += r.packets;
            cum.bytes += r.bytes;
            cum.dropped += r.counts.network.dropped;
            cum.errors += r.counts.network.crcErrors;
            // Utilisation is the latest figure, not a sum.
            cum.utilPct = r.counts.network.utilPct;
            break;
        case kPortKindTool:
            // Must be tested before the addition below: the flag is set only while the total is
            // still 0, so a port is reported at its first drops and not again until its totals
            // restart.
            if (cum.dropped == 0 && r.counts.tool.dropped != 0) effects.overSubscribed |= 1u << port;
            cum.packets += r.packets;
            cum.bytes += r.bytes;
            cum.dropped += r.counts.tool.dropped;
            // For a tool port the errors total carries the dropped bytes.
            cum.errors += r.counts.tool.droppedBytes;
            cum.utilPct = r.counts.tool.utilPct;
            // The state sits in the upper four bits: status 0x62 becomes 0x92, with the lower four
            // kept. ApplyCountsReport copies fresh port states from every packet, so this is
            // applied again for each report while the total is not 0.
            if (cum.dropped != 0 && (state.status >> 4) == kPortStateConnected)
                state.status = static_cast<uint8_t>((state.status & 0x0F) | (kPortStateOverSubscribed << 4));
            break;
        default:
            break;
        }
    }
}

}  // namespace

// A value with several bits set matches no row and gives "Undefined". The returned text is static
// and must not be freed.
const char* GetFaultName(uint16_t bit) {
    for (const FaultNameRow& row : g_FaultNames)
        if (row.bit == bit) return row.name;
    return kUndefinedFault;
}

void GetMemoryUsage(HWCountsSample& slot) {
    struct sysinfo info {};
    (void)sysinfo(&info);  // a failing call leaves the figures at 0
    const uint64_t unit = info.mem_unit;
    // Buffer memory counts as free. The kernel gives its figures in multiples of mem_unit, hence
    // the factor.
    const uint64_t free = unit * (static_cast<uint64_t>(info.freeram) + info.bufferram);
    const uint64_t total = unit * static_cast<uint64_t>(info.totalram);
    // Held at 2^32 - 1 on a host with more memory than the field counts.
    slot.memfree = static_cast<uint32_t>(std::min<uint64_t>(free, UINT32_MAX));
    slot.memused = static_cast<uint32_t>(std::min<uint64_t>(total > free ? total - free : 0, UINT32_MAX));
}

// Starts from the whole of report c and then overwrites what can be averaged, so anything skipped
// below keeps c's value. The slot's timestamp and memory figures are not touched.
void AverageCountsSamples(HWCountsSample& slot, const uint8_t* a, const uint8_t* b, const uint8_t* c) {
    const HWCountsSample sa = ReportAsSample(a), sb = ReportAsSample(b), sc = ReportAsSample(c);
    std::memcpy(reinterpret_cast<uint8_t*>(&slot) + kCountsReportSlotOffset, c, kCountsReportSize);

    uint16_t va[8], vb[8], vc[8], out[8];
    std::memcpy(va, &sa.sysmon, sizeof va);
    std::memcpy(vb, &sb.sysmon, sizeof vb);
    std::memcpy(vc, &sc.sysmon, sizeof vc);
    // Summing in 32 bits avoids overflow, since three words of 65535 add up to 196605.
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint16_t>((uint32_t{va[i]} + vb[i] + vc[i]) / 3u);
    std::memcpy(&slot.sysmon, out, sizeof out);

    for (int port = 0; port < TAVIX_PORT_COUNT; ++port) {
        const PortCountsSample &pa = sa.ports[port], &pb = sb.ports[port], &pc = sc.ports[port];
        if (KindOf(pa) != KindOf(pc) || KindOf(pb) != KindOf(pc)) continue;  // c's record as it came
        PortCountsSample& p = slot.ports[port];
        p.packets = Average32(pa.packets, pb.packets, pc.packets);
        p.bytes = (pa.bytes + pb.bytes + pc.bytes) / 3u;
        // The words at 14, 18 and 22 are averaged for both kinds (their
        // meaning differs), the one at 26 only for network ports.
        p.counts.network.dropped = Average32(pa.counts.network.dropped, pb.counts.network.dropped,
                                             pc.counts.network.dropped);
        p.counts.network.crcErrors = Average32(pa.counts.network.crcErrors, pb.counts.network.crcErrors,
                                               pc.counts.network.crcErrors);
        p.counts.network.utilPct = Average32(pa.counts.network.utilPct, pb.counts.network.utilPct,
                                             pc.counts.network.utilPct);
        if (KindOf(pc) == kPortKindNetwork)
            p.counts.network.reserved = Average32(pa.counts.network.reserved, pb.counts.network.reserved,
                                                  pc.counts.network.reserved);
    }
}

// The order matters: port states are copied first because AddToTotals reads the mode and may alter
// the status, and StoreSlot runs before AddToTotals because it may clear totals that this report
// must then restart.
void ApplyCountsReport(HWCountsShared& shm, TmpCounts& held, const uint8_t* rx, uint64_t nowMs,
                       CountsEffects& effects) {
    RecordFaultEdges(shm, spi::Get16(rx, spi::kRxFaults), nowMs, effects);

    std::memcpy(shm.portStates, rx + spi::kRxPortStates, sizeof shm.portStates);
    shm.valid = 1;

    const uint8_t* report = rx + spi::kRxPayload;
    // Counts 0 and 1 put the report aside; at 2 the current one completes the group, so every
    // third report makes a slot.
    if (held.count >= 2) {
        StoreSlot(shm, held, report, nowMs, effects);
    } else {
        if (held.count < 0) held.count = 0;
        std::memcpy(held.reports[static_cast<size_t>(held.count)].data(), report, kCountsReportSize);
        ++held.count;
    }
    AddToTotals(shm, ReportAsSample(report), nowMs, effects);
}

bool ApplyCapabilityBytes(TapCapabilities& caps, const uint8_t* rx) {
    const uint8_t* b = rx + spi::kRxCapabilities;
    const uint8_t portCount = b[0];
    const uint8_t toolPorts = b[1];
    // The board sends the total and the tool ports; network ports are the rest, so 24 and 8 give
    // 16.
    const uint8_t networkPorts = static_cast<uint8_t>(b[0] - b[1]);
    const uint8_t blockSize = b[3];
    const uint16_t filterCommands = spi::Get16(b, 4);
    const uint8_t packetPrc = b[4];
    const uint8_t unitsPerPort = b[6];
    const uint8_t wordsPerUnit = b[7];
    const uint8_t powerLoss = b[8];
    const uint8_t runState = b[9];
    // Once the run state is firmware update, packets neither change it nor count as a change
    // because of it.
    const bool runStateFinal = caps.runState == TAP_RUN_STATE_FIRMWARE_UPDATE;

    const bool changed = caps.portCount != portCount || caps.portBlockSize != blockSize ||
                         caps.maxNetworkPorts != networkPorts || caps.maxToolPorts != toolPorts ||
                         caps.maxPacketPrc != packetPrc || caps.maxFilterCommands != filterCommands ||
                         caps.filterUnitsPerPort != unitsPerPort || caps.filterWordsPerUnit != wordsPerUnit ||
                         caps.acPowerLossSetting != powerLoss || (!runStateFinal && caps.runState != runState);
    if (!changed) return false;
    caps.portCount = portCount;
    caps.portBlockSize = blockSize;
    caps.maxNetworkPorts = networkPorts;
    caps.maxToolPorts = toolPorts;
    caps.maxPacketPrc = packetPrc;
    caps.filterUnitsPerPort = unitsPerPort;
    caps.maxFilterCommands = filterCommands;
    caps.filterWordsPerUnit = wordsPerUnit;
    caps.acPowerLossSetting = powerLoss;
    if (!runStateFinal) caps.runState = runState;
    std::memcpy(caps.boardId, rx + spi::kRxBoardId, sizeof caps.boardId);
    return true;
}

namespace {

constexpr int64_t kSpinNs = 20000;

// The monotonic clock keeps the deadline right when the host's wall clock is set.
int64_t SteadyNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

int TakeCountsUnits(int semId, int waitMs) {
    // All at once when no reader holds one, the common case.
    sembuf all{0, -TAVIX_COUNTERS_SEM_UNITS, SEM_UNDO | IPC_NOWAIT};
    // The kernel takes all units or none here, so a failure leaves nothing to give back. SEM_UNDO
    // returns the units if the process ends while holding them.
    if (semop(semId, &all, 1) == 0) return TAVIX_COUNTERS_SEM_UNITS;
    const int64_t spinUntil = SteadyNs() + kSpinNs;
    const int64_t deadline = SteadyNs() + int64_t{waitMs} * 1000000;
    int taken = 0;
    // Units already taken are kept while waiting for the rest, so readers that come and go cannot
    // hold the writer off by turns.
    while (taken < TAVIX_COUNTERS_SEM_UNITS) {
        sembuf op{0, -1, SEM_UNDO | IPC_NOWAIT};
        if (semop(semId, &op, 1) == 0) {
            ++taken;
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN) break;
        const int64_t now = SteadyNs();
        // For the first 20 microseconds it retries without sleeping, as a reader's short copy may
        // end sooner than a sleep and wake-up would take.
        if (now < spinUntil) continue;
        const int64_t left = deadline - now;
        if (left <= 0) break;
        // Without IPC_NOWAIT the call sleeps, for no longer than the time left. After a signal the
        // loop works out the remainder again, so interruptions do not extend the total wait.
        op.sem_flg = SEM_UNDO;
        const timespec timeout{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
        if (semtimedop(semId, &op, 1, &timeout) == 0) ++taken;
        else if (errno != EINTR) break;
    }
    return taken;
}

bool ReturnCountsUnits(int semId, int count) {
    // A semaphore operation of 0 would wait for the value to reach zero instead of returning
    // anything, so it must not be issued.
    if (count <= 0) return true;
    // SEM_UNDO here cancels the adjustment recorded when the units were taken; without it the
    // kernel would give them back a second time at exit.
    sembuf op{0, static_cast<short>(count), SEM_UNDO};
    while (semop(semId, &op, 1) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}
