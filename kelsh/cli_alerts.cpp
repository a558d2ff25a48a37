// cli_alerts.cpp - what the session shows between two commands: new alerts,
// event notices and fault changes that the device library reported, and the
// move into and out of power-off mode. The library's receive thread queues
// event codes (TavixEvent_Callback); the session thread drains the queue on
// its idle tick here.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "kelsh_status.h"
#include "kelsh_messages.h"

namespace msg = kelsh::msg;

// Turns queued event codes into session output and keeps the session's mode in step with the
// device's power state. AlertCallbackFromCliLib_CallBack takes the queue, sorts the codes into
// alerts and other events, asks the device for its run state when capabilities changed, and then
// prints and switches mode. Fault events end in cliShowFaultList, which compares the current bits
// with g_wFaults, the set seen at the last listing, so an event prints only what changed. The
// power-off flag and the queue are shared with the receive thread and are touched under
// g_Events.lock.
uint16_t g_wFaults = 0;

namespace {

constexpr int kExtraSize = 128;

struct AlertWalk {
    PCLIStruct cli;
    uint64_t since;
    uint64_t newest;
};

// The buffer contents are unspecified when strftime returns 0 because the text does not fit, so a
// failure of either call leaves an empty string. The caller's buffer needs room for at least that
// terminator.
void FormatLocal(uint64_t seconds, const char* format, char* out, size_t size) {
    const time_t t = static_cast<time_t>(seconds);
    struct tm local {};
    if (localtime_r(&t, &local) == nullptr || std::strftime(out, size, format, &local) == 0) out[0] = '\0';
}

void cliPrintAlert(AlertWalk* walk, const AlertEntry* alert) {
    char date[20];
    char clock[20];
    char zone[20];
    const uint64_t seconds = alert->timeMs / 1000;
    FormatLocal(seconds, "%m/%d/%Y", date, sizeof date);
    FormatLocal(seconds, "%H:%M:%S", clock, sizeof clock);
    FormatLocal(seconds, "%Z", zone, sizeof zone);
    // Twice the message size, because escaping can make the text longer than the stored message.
    char text[ALERT_MESSAGE_SIZE * 2];
    cliEscapeText(alert->message, text, sizeof text);
    cliPrintf(walk->cli, msg::kAlertRow, alert->id, date, clock, static_cast<unsigned>(alert->timeMs % 1000), zone,
              IdStrGetText(&gIdStr_AlertSeverity, alert->flags & ALERT_FLAG_SEVERITY_MASK), text);
}

int cliEnumerateAlerts_CallBack(void* user, const AlertEntry* alert) {
    auto* walk = static_cast<AlertWalk*>(user);
    // Taken before the filter, so alerts that are too old to print still move it. After the walk
    // it holds the time of the last alert enumerated.
    walk->newest = alert->timeMs;
    if (alert->timeMs > walk->since) cliPrintAlert(walk, alert);
    return 1;
}

}  // namespace

// Prints alerts with a time strictly later than since. That value is passed by copy, so a caller
// may let newest point at the same variable, as the idle tick does; newest may also be null.
int cliShowAlerts(PCLIStruct cli, uint64_t since, uint64_t* newest) {
    cliPrintf(cli, "%s", msg::kAlertsHead);
    AlertWalk walk{cli, since, 0};
    const int result = EnumerateAlerts(&walk, cliEnumerateAlerts_CallBack);
    if (newest != nullptr) *newest = walk.newest;
    return result;
}

void cliShowFaultList(PCLIStruct cli, const char* prefix, int full) {
    HWCountsHandle* counts = OpenCurrentHWCounts(&g_tavix);
    if (counts == nullptr) return;
    uint16_t bits = 0;
    const uint64_t* raised = CurrentFaults(counts, &bits);
    // With old bits 0x0005 and new bits 0x0006, bit 0 is reported cleared, bit 1 raised, and bit 2
    // is left out as unchanged. A full listing also prints bit 2, and it prints even when both
    // sets are equal.
    if (!full && bits == g_wFaults) {
        CloseHWCounts(counts);
        return;
    }
    for (int bit = 0; bit < 16; ++bit) {
        const uint16_t value = static_cast<uint16_t>(1u << bit);
        const char* name = IdStrGetText(&gIdStr_TavixFaultTypeDesc, value);
        if ((bits & value) && (full || !(g_wFaults & value))) {
            if (full) {
                char when[32];
                FormatLocal(raised != nullptr ? raised[bit] / 1000 : 0, "%m/%d/%Y %H:%M:%S %Z", when, sizeof when);
                cliPrintf(cli, msg::kFaultFull, when, name);
            } else {
                cliPrintf(cli, msg::kFaultRaised, prefix, name);
            }
        } else if (!(bits & value) && (g_wFaults & value)) {
            cliPrintf(cli, msg::kFaultCleared, full ? "" : prefix, name);
        }
    }
    // Stored after the loop, which still needs the old set. A full listing stores it too, so a
    // later fault event does not announce the same change again.
    g_wFaults = bits;
    CloseHWCounts(counts);
}

void cliShowFaults(PCLIStruct cli) {
    cliPrintf(cli, "%s", msg::kFaultsHead);
    cliShowFaultList(cli, "", 1);
}

// 0xFA is binary 11111010, so types 1 and 3 to 7 pass while 0 and 2 do not. The range test comes
// first because shifting by 32 or more is undefined.
int cliIsNotifiedEventType(uint32_t type) { return type < 8 && ((0xFAu >> type) & 1u); }

int cliShowEventNotifications(PCLIStruct cli, const CliEventQueue* queue) {
    bool any = false;
    // A first pass over the types keeps the heading from appearing above an empty list.
    for (int i = 0; i < queue->count; ++i) any = any || cliIsNotifiedEventType(queue->types[i]);
    if (!any) return 0;
    cliPrintf(cli, "%s", msg::kEventsHead);
    char rule[86];
    std::memset(rule, '-', 85);
    rule[85] = '\0';
    cliPrintf(cli, "%s\n", rule);
    for (int i = 0; i < queue->count; ++i) {
        const uint32_t type = queue->types[i];
        if (!cliIsNotifiedEventType(type)) continue;
        const char* text = IdStrGetText(&gIdStr_TavixEventTypeDesc, type);
        char extra[kExtraSize];
        extra[0] = '\0';
        if (type == TAVIX_EVENT_CAPABILITIES_CHANGED) {
            std::snprintf(extra, sizeof extra, msg::kEventPower,
                          (queue->flags & CLI_EVENT_FLAG_POWER_OFF) ? "OFF" : "ON");
        } else if (type == TAVIX_EVENT_FIRMWARE_STATUS_CHANGED) {
            cliGetFirmwareFlashStatusText(extra, sizeof extra, 0);
        } else if (type == TAVIX_EVENT_FAULTS_CHANGED) {
            // The fault list prints its own lines with this text as prefix. A second fault code in
            // the same queue adds nothing unless the bits have changed again in between.
            cliShowFaultList(cli, text, 0);
            continue;
        }
        if (extra[0] != '\0') cliPrintf(cli, msg::kEventWithExtra, text, extra);
        else cliPrintf(cli, "%s\n", text);
    }
    return 1;
}

// The queue is copied out and emptied under its lock, and the lock is let go
// before anything asks the daemon or prints: the receive thread queues under
// the same lock, and a request can wait for 30 s.
int AlertCallbackFromCliLib_CallBack(PCLIStruct cli) {
    int result = CLI_EVENT_NOTHING_PRINTED;
    CliEventQueue drained;
    pthread_mutex_lock(&g_Events.lock);
    drained.count = g_Events.count;
    // The whole array is copied whatever the count; entries past the count are not read.
    std::memcpy(drained.types, g_Events.types, sizeof drained.types);
    g_Events.count = 0;
    pthread_mutex_unlock(&g_Events.lock);

    bool newAlerts = false;
    bool otherEvents = false;
    bool firmware = false;
    bool capabilitiesRead = false;
    bool poweredOff = false;
    for (int i = 0; i < drained.count; ++i) {
        const uint32_t type = drained.types[i];
        if (type == TAVIX_EVENT_NEW_ALERT) {
            newAlerts = true;
            continue;
        }
        if (type == TAVIX_EVENT_CAPABILITIES_CHANGED) {
            TapCapabilities caps;
            // When the read fails, the stored power-off flag is left as it was, but the event is
            // still listed. With several such events, the last successful read decides.
            if (GetTapCapabilities(&g_tavix, &caps)) {
                capabilitiesRead = true;
                poweredOff = caps.runState != TAP_RUN_STATE_POWERED_ON;
                firmware = caps.runState == TAP_RUN_STATE_FIRMWARE_UPDATE;
            }
        }
        otherEvents = true;
    }

    pthread_mutex_lock(&g_Events.lock);
    if (capabilitiesRead) {
        if (poweredOff) g_Events.flags |= CLI_EVENT_FLAG_POWER_OFF;
        else g_Events.flags &= static_cast<uint8_t>(~CLI_EVENT_FLAG_POWER_OFF);
    }
    // A firmware update is also a state other than powered on, so the lines above have just set
    // the flag. It is taken back here, since an update is not power-off mode.
    if (firmware) g_Events.flags &= static_cast<uint8_t>(~CLI_EVENT_FLAG_POWER_OFF);
    drained.flags = g_Events.flags;
    const uint16_t restoreMode = g_Events.restoreMode;
    pthread_mutex_unlock(&g_Events.lock);

    if (newAlerts) {
        cliShowAlerts(cli, g_uiLastEventNotificationTime, &g_uiLastEventNotificationTime);
        result = 0;
    }
    // During a firmware update the event list is skipped, because the session ends below with its
    // own message.
    if (otherEvents && !firmware && cliShowEventNotifications(cli, &drained)) result = 0;

    const int mode = cliGetMode(cli);
    if (firmware) {
        cliPrintf(cli, "%s", msg::kFirmwareStarted);
        return CLI_END_SESSION;
    }
    if (!(drained.flags & CLI_EVENT_FLAG_POWER_OFF)) {
        if (mode == CLI_MODE_POWER_OFF) {
            cliPrintf(cli, msg::kPowerBack, KELSH_PRODUCT_NAME);
            // A stored mode of 0 means there is none to go back to, so user mode is taken.
            cliUtil_ChangeMode(cli, restoreMode != 0 ? restoreMode : CLI_MODE_USER);
            result = 0;
        }
        // Cleared only while nothing new is queued: an event that came in
        // during the drain keeps the flag for the next tick.
        pthread_mutex_lock(&g_Events.lock);
        if (g_Events.count == 0) cliSetEventPending(cli, 0);
        pthread_mutex_unlock(&g_Events.lock);
    } else if (mode != CLI_MODE_POWER_OFF) {
        cliPrintf(cli, "\n%s\n", g_pszTapPowerOff);
        cliUtil_ChangeMode(cli, CLI_MODE_POWER_OFF);
        result = 0;
    }
    return result;
}
