// counters_update.cpp - the SPI thread's counts and capabilities updates.
//
// A counts update holds the server mutex and all 16 units of the counters
// semaphore 'S' only while it writes the segment; it waits for the units at
// most kCountsUnitsWaitMs, so that a reader that keeps its unit cannot stall
// the exchange with the switch board. Logs, the alert and the notifications
// that the update calls for follow once both are released: neither the
// alerts file's lock nor a client's socket is ever waited on while readers
// and the SPI exchange wait on the writer.
#include <ctime>

#include "counters.h"
#include "hw_platform.h"
#include "socket_server.h"
#include "spi_link.h"
#include "texts.h"

namespace {

uint64_t RealtimeMs() {
    timespec ts{};
    if (hw::ClockGetTime(CLOCK_REALTIME, &ts) != 0) return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

}  // namespace

bool RunCountsUpdate(SocketServer& server, TmpCounts& held, const uint8_t* rx, uint64_t nowMs,
                     CountsEffects& effects, bool& unitsReturned) {
    unitsReturned = true;
    std::lock_guard<std::recursive_mutex> lock(server.mutex);
    // Detached once a firmware update or factory reset has begun.
    if (server.countsShm == nullptr) return false;
    const int taken = TakeCountsUnits(server.countsSemId, kCountsUnitsWaitMs);
    if (taken != TAVIX_COUNTERS_SEM_UNITS) {
        ReturnCountsUnits(server.countsSemId, taken);
        OutputLogU(LOG_SEV_WARN, LOG_CAT_NONE, "%s", SPROCKD_MSG_COUNTS_NO_UNITS);
        return false;
    }
    ApplyCountsReport(*server.countsShm, held, rx, nowMs, effects);
    unitsReturned = ReturnCountsUnits(server.countsSemId, TAVIX_COUNTERS_SEM_UNITS);
    if (!unitsReturned) OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "%s", SPROCKD_MSG_COUNTS_NOT_RETURNED);
    return true;
}

void DeliverCountsEffects(SocketServer& server, const CountsEffects& effects, bool faultBroadcast) {
    for (int i = 0; i < effects.edgeCount; ++i) {
        const CountsEffects::FaultEdge& edge = effects.edges[static_cast<size_t>(i)];
        if (edge.raised)
            OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, SPROCKD_MSG_FAULT_DETECTED, GetFaultName(edge.bit));
        else
            OutputLogU(LOG_SEV_INFO, LOG_CAT_NONE, SPROCKD_MSG_FAULT_CLEARED, GetFaultName(edge.bit));
    }
    if (effects.ringRepaired) OutputLogU(LOG_SEV_WARN, LOG_CAT_NONE, "%s", SPROCKD_MSG_COUNTS_RING_RESET);
    if (effects.timeChanged) {
        OutputLogU(LOG_SEV_INFO, LOG_CAT_NONE, "%s", SPROCKD_MSG_TIME_CHANGED);
        NotifyTimeChanged(server);
    }
    for (int port = 0; port < TAVIX_PORT_COUNT; ++port) {
        if ((effects.overSubscribed & (1u << port)) == 0) continue;
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, SPROCKD_MSG_OVERSUBSCRIBED, port + 1);
        WriteAlert(2, SPROCKD_MSG_OVERSUBSCRIBED, port + 1);
        NotifyNewAlert(server);
    }
    if (faultBroadcast && effects.faultsChanged) NotifyFaultEvent(server);
}

void UpdateCounts(SocketServer& server, const uint8_t* rx) {
    CountsEffects effects;
    bool unitsReturned = true;
    if (!RunCountsUpdate(server, g_TmpCounts, rx, RealtimeMs(), effects, unitsReturned)) return;
    DeliverCountsEffects(server, effects, unitsReturned);
}

void ProcessCapabilities(SocketServer& server, const uint8_t* rx) {
    bool changed;
    {
        std::lock_guard<std::recursive_mutex> lock(server.mutex);
        changed = ApplyCapabilityBytes(server.capabilities, rx);
    }
    if (changed) NotifyCapabilitiesChanged(server);
}

void UpdateCounts(SpiLink* link, const uint8_t* rx) {
    if (link != nullptr && link->server != nullptr) UpdateCounts(*link->server, rx);
}

void ProcessCapabilities(SpiLink* link, const uint8_t* rx) {
    if (link != nullptr && link->server != nullptr) ProcessCapabilities(*link->server, rx);
}
