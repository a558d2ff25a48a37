// counters.h - the counts update, fault edges and capabilities of the daemon.
//
// Every in-sequence packet from the switch board carries its capability
// bytes, fault bits and port states, and a type 1 packet also one counts
// report. The SPI thread turns them into the capabilities record of the
// server and into the counters segment 'M': three reports averaged into each
// ring slot, port states, fault raise times, running totals per port.
//
// The update itself (ApplyCountsReport) is a function over the segment; it
// only records what it found (fault edges, a clock jump, ports that began to
// drop), and the logs, alert and notifications follow once the segment and the
// server mutex are released again, so that the writer never waits on a file
// lock or a client while readers and the SPI exchange wait on it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "spi_packet.h"
#include "tavix.h"

struct SocketServer;
struct SpiLink;

// One counts report: SysmonValues and 24 PortCountsSample, bytes 8-743 of a
// ring slot.
inline constexpr size_t kCountsReportSize = 736;
inline constexpr size_t kCountsReportSlotOffset = offsetof(HWCountsSample, sysmon);
static_assert(kCountsReportSlotOffset + kCountsReportSize == offsetof(HWCountsSample, memused));

// A step of the host clock between two slots that clears the ring: more than
// an hour forward, or any step back.
inline constexpr uint64_t kClockJumpMs = 3600000;

// How long one counts update waits for readers to give back their units of
// 'S' before it drops the report. Readers hold a unit only while they copy.
inline constexpr int kCountsUnitsWaitMs = 50;

inline constexpr uint8_t kPortKindMask = 0x07;
inline constexpr uint8_t kPortKindNetwork = 0;
inline constexpr uint8_t kPortKindTool = 1;
inline constexpr uint8_t kPortStateConnected = 6;
inline constexpr uint8_t kPortStateOverSubscribed = 9;

// Reports held until three make a slot (g_TmpCounts and g_iNumTmpCounts).
struct TmpCounts {
    std::array<std::array<uint8_t, kCountsReportSize>, 2> reports{};
    int count = 0;
};

// What one counts update found; acted on after the segment is released.
struct CountsEffects {
    struct FaultEdge {
        uint16_t bit;
        bool raised;
    };
    std::array<FaultEdge, TAVIX_FAULT_BITS> edges{};
    int edgeCount = 0;
    bool faultsChanged = false;
    bool timeChanged = false;    // the ring was cleared after a clock jump
    bool ringRepaired = false;   // the ring indices were unsound and were reset
    uint32_t overSubscribed = 0; // bit n: port n + 1 dropped its first packets
};

// The name of one fault bit, "Undefined" for a bit without one.
const char* GetFaultName(uint16_t bit);

// Writes memused and memfree of the slot from sysinfo.
void GetMemoryUsage(HWCountsSample& slot);

// Writes bytes 8-743 of the slot: the average of the held reports a and b
// and the newest report c.
void AverageCountsSamples(HWCountsSample& slot, const uint8_t* a, const uint8_t* b, const uint8_t* c);

// One counts report (rx: a whole RX packet of type 1) into the segment, at
// nowMs (ms since 1970). The caller holds all units of 'S'.
void ApplyCountsReport(HWCountsShared& shm, TmpCounts& held, const uint8_t* rx, uint64_t nowMs,
                       CountsEffects& effects);

// The capability bytes and board id of rx into caps; true when a compared
// field changed (then every field was written).
bool ApplyCapabilityBytes(TapCapabilities& caps, const uint8_t* rx);

// Takes the units of the counters semaphore one at a time, each waiting while
// readers hold units, for at most waitMs in all. Returns how many were taken
// (TAVIX_COUNTERS_SEM_UNITS on success); the caller gives back what it got.
int TakeCountsUnits(int semId, int waitMs);
// Gives count units back in one operation; false when that fails (the
// semaphore is gone).
bool ReturnCountsUnits(int semId, int count);

// The SPI thread's entry points. UpdateCounts is RunCountsUpdate followed by
// DeliverCountsEffects; RunCountsUpdate returns false when the report was
// dropped (no segment, units not obtained).
bool RunCountsUpdate(SocketServer& server, TmpCounts& held, const uint8_t* rx, uint64_t nowMs,
                     CountsEffects& effects, bool& unitsReturned);
void DeliverCountsEffects(SocketServer& server, const CountsEffects& effects, bool faultBroadcast);
void UpdateCounts(SocketServer& server, const uint8_t* rx);
void ProcessCapabilities(SocketServer& server, const uint8_t* rx);
// The same as the SPI link's report handlers: whoever starts the link sets
// link.handlers.counts = UpdateCounts and link.handlers.capabilities =
// ProcessCapabilities. They reach the server through the link.
void UpdateCounts(SpiLink* link, const uint8_t* rx);
void ProcessCapabilities(SpiLink* link, const uint8_t* rx);

// The held reports of the SPI thread.
extern TmpCounts g_TmpCounts;
