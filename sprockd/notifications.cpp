// notifications.cpp - the daemon's notification senders.
//
// Each notification is an 8-byte message with requestId 0 sent to every
// client. One row per type says whether a running firmware update mutes it
// and what is logged for a client that cannot be reached.
#include <cstdint>

#include "daemon_signals.h"
#include "socket_server.h"
#include "texts.h"

namespace {

struct NotificationRow {
    uint8_t type;
    bool mutedDuringUpdate;
    const char* failureText;
};

constexpr NotificationRow g_NotificationRows[] = {
    {TAVIX_MSG_LAYOUT_ACTIVATED, false, SPROCKD_MSG_NOTIFY_LAYOUT_ACTIVATED},
    {TAVIX_MSG_REBOOT, false, SPROCKD_MSG_NOTIFY_REBOOT},
    {TAVIX_MSG_FACTORY_RESET, false, SPROCKD_MSG_NOTIFY_FACTORY_RESET},
    {TAVIX_MSG_CAPABILITIES_CHANGED, true, SPROCKD_MSG_NOTIFY_CAPABILITIES},
    {TAVIX_MSG_NEW_ALERT, true, SPROCKD_MSG_NOTIFY_NEW_ALERT},
    {TAVIX_MSG_TIME_CHANGED, true, SPROCKD_MSG_NOTIFY_TIME},
    {TAVIX_MSG_FIRMWARE_STATUS_CHANGED, true, SPROCKD_MSG_NOTIFY_FIRMWARE},
    {TAVIX_MSG_FAULTS_CHANGED, true, SPROCKD_MSG_NOTIFY_FAULT},
    {TAVIX_MSG_LAYOUTS_CHANGED, true, SPROCKD_MSG_NOTIFY_CONFIG},
    {TAVIX_MSG_RULES_CHANGED, true, SPROCKD_MSG_NOTIFY_CONFIG},
    {TAVIX_MSG_FILTERS_CHANGED, true, SPROCKD_MSG_NOTIFY_CONFIG},
};

}  // namespace

void BroadcastNotification(SocketServer& server, uint8_t type) {
    for (const NotificationRow& row : g_NotificationRows) {
        if (row.type != type) continue;
        if (row.mutedDuringUpdate && g_bSprockUpdateFirmware.load()) return;  // nothing is queued for later
        uint8_t message[sizeof(TavixMessageHeader)];
        InitMessageHeader(message, type, 0, sizeof message);
        BroadcastToClients(server, message, sizeof message, row.failureText);
        return;
    }
}

void NotifyCapabilitiesChanged(SocketServer& server) { BroadcastNotification(server, TAVIX_MSG_CAPABILITIES_CHANGED); }
void NotifyNewAlert(SocketServer& server) { BroadcastNotification(server, TAVIX_MSG_NEW_ALERT); }
void NotifyTimeChanged(SocketServer& server) { BroadcastNotification(server, TAVIX_MSG_TIME_CHANGED); }
void NotifyFirmwareEvent(SocketServer& server) { BroadcastNotification(server, TAVIX_MSG_FIRMWARE_STATUS_CHANGED); }
void NotifyFaultEvent(SocketServer& server) { BroadcastNotification(server, TAVIX_MSG_FAULTS_CHANGED); }

void NotifyConfigChanged(SocketServer& server, uint8_t type) {
    if (type == TAVIX_MSG_LAYOUTS_CHANGED || type == TAVIX_MSG_RULES_CHANGED || type == TAVIX_MSG_FILTERS_CHANGED)
        BroadcastNotification(server, type);
}
