// firmware_reports.cpp - what the MCU reports about firmware: versions and
// upload verification (type 3), switch-board upgrade progress (type 4) and
// its log lines (type 9). All run on the SPI thread.
//
// The version report owns the verify words (36-43) and the version fields;
// it never writes the upload words, so a report during an upload leaves the
// upload alone. The switch-board upgrade's progress shares slot 0 with the
// ring and is written only while no upload is active.
#include <atomic>
#include <cstring>

#include "firmware_texts.h"
#include "firmware_update.h"
#include "socket_server.h"
#include "spi_link.h"
#include "spi_link_internal.h"

namespace {

// Byte offsets from the payload start. The current record spans 4 to 35 and the pending one 36 to
// 67, so both share one inner layout, and the verify counters follow.
constexpr size_t kCurrentRecord = 4, kPendingRecord = 36, kVerifyDone = 68, kVerifyTotal = 72;
constexpr uint8_t kVersionValid = 0x01, kVersionVerifying = 0x02, kVersionCorrupt = 0x04, kVersionPending = 0x08,
                  kVersionMismatch = 0x10;
constexpr uint8_t kUpgradeComplete = 0x01, kUpgradeFailed = 0x02, kUpgradeRunning = 0x04;
constexpr uint64_t kSecondsFrom1970To2000 = 946684800ull;

// Returns null when the link, its server or the segment is missing. A non-null result therefore
// also means link->server may be dereferenced, which Alert and the notifications rely on.
FirmwareTransferShared* SegmentOf(SpiLink* link) {
    return link != nullptr && link->server != nullptr ? link->server->firmwareShm : nullptr;
}

// Each call is a fresh atomic load, so two calls on the same byte can return different values.
uint8_t Flags(uint8_t& byte) { return std::atomic_ref<uint8_t>(byte).load(); }

void CopyParts(uint32_t* out, const uint8_t* record) {
    for (int i = 0; i < 4; ++i) out[i] = spi::Get32(record, 4 * i);
}

// The text goes in as a "%s" argument, so a percent sign in it is not read as a format. The caller
// must have checked link->server.
void Alert(SpiLink* link, uint32_t severity, const char* text) {
    WriteAlert(severity, "%s", text);
    NotifyNewAlert(*link->server);
}

// Stages 4, 5 and 6 map to separate bits, 16, 32 and 64, which do not collide with the
// FirmwareTarget codes; other stages give 0.
uint32_t TargetOfStage(uint16_t stage) {
    switch (stage) {
        case 4: return 16;
        case 5: return 32;
        case 6: return 64;
        default: return 0;
    }
}

// Steps 1 to 3 become 2 to 4, the erasing, writing and verifying phases. Other steps give 0, so
// FW_PHASE_CACHING is not produced here.
uint32_t PhaseOfStep(uint16_t step) { return step >= 1 && step <= 3 ? step + 1u : 0u; }

}  // namespace

void ProcessVersionInfo(SpiLink* link, const uint8_t* rx) {
    FirmwareTransferShared* fw = SegmentOf(link);
    if (fw == nullptr) return;
    const uint8_t* p = rx + spi::kRxPayload;
    uint8_t flags = p[0];
    // The corrupt and mismatch alerts have no latch: every report that carries the bit raises them
    // again.
    if (flags & kVersionCorrupt) Alert(link, ALERT_SEV_ERROR, FW_ALERT_CORRUPT);
    if (flags & kVersionMismatch) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, FW_MSG_MISMATCH);
        Alert(link, ALERT_SEV_ERROR, FW_ALERT_MISMATCH);
    }
    // The versions are stored before the pending flag changes and clients are notified, so a
    // client reacting to the event finds the new words.
    CopyParts(fw->pendingVersion, p + kPendingRecord);
    CopyParts(fw->currentVersion, p + kCurrentRecord);
    // Outside verification both counters are forced to 0, so progress from an earlier run does not
    // linger.
    bool verifying = (flags & kVersionVerifying) != 0;
    fw->verifyDone = verifying ? spi::Get32(p, kVerifyDone) : 0;
    fw->verifyTotal = verifying ? spi::Get32(p, kVerifyTotal) : 0;
    ChangeFirmwareFlag(fw->flags0, FW_FLAGS0_VERIFYING, verifying);
    ChangeFirmwareFlag(fw->flags0, FW_FLAGS0_VALID_FIRMWARE, (flags & kVersionValid) != 0);

    const uint8_t* current = p + kCurrentRecord;
    bool expected = false;
    // The exchange lets only one report per link log this line. The word at 24 is tested first, so
    // a report with 0 there does not use up that single chance.
    if (spi::Get16(current, 24) != 0 && link->currentExtendedLogged.compare_exchange_strong(expected, true))
        OutputLogU(LOG_SEV_INFO, LOG_CAT_NONE, FW_MSG_CURRENT_EXTENDED, static_cast<int>(spi::Get32(current, 0)),
                   static_cast<int>(spi::Get32(current, 4)), static_cast<int>(spi::Get32(current, 8)),
                   static_cast<int>(spi::Get32(current, 12)), spi::Get16(current, 16), spi::Get16(current, 18),
                   spi::Get16(current, 20), spi::Get16(current, 24), spi::Get16(current, 22), p[2], p[3]);

    bool pending = (flags & kVersionPending) != 0;
    // The shared flag itself is the memory of the last state. Since HandleBeginFirmwareTransfer
    // clears it too, the next report with the pending bit counts as a change and is announced
    // again.
    if (pending != ((Flags(fw->flags0) & FW_FLAGS0_PENDING_FIRMWARE) != 0)) {
        ChangeFirmwareFlag(fw->flags0, FW_FLAGS0_PENDING_FIRMWARE, pending);
        NotifyFirmwareEvent(*link->server);
        const uint8_t* r = p + kPendingRecord;
        if (pending)
            OutputLogU(LOG_SEV_INFO, LOG_CAT_NONE, FW_MSG_PENDING_EXTENDED, static_cast<int>(spi::Get32(r, 0)),
                       static_cast<int>(spi::Get32(r, 4)), static_cast<int>(spi::Get32(r, 8)),
                       static_cast<int>(spi::Get32(r, 12)), spi::Get16(r, 16), spi::Get16(r, 18), spi::Get16(r, 20),
                       spi::Get16(r, 24), spi::Get16(r, 22));
    }
}

// Progress is refreshed on every running report, the flag and event follow only a change of the
// running bit, and completion or failure is announced whenever its bit is present.
void ProcessSwitchUpgradeStatus(SpiLink* link, const uint8_t* rx) {
    FirmwareTransferShared* fw = SegmentOf(link);
    if (fw == nullptr) return;
    const uint8_t* p = rx + spi::kRxPayload;
    uint8_t flags = p[0];
    // Slot 0 is the ring's while an upload is active.
    bool ringIdle = (Flags(fw->flags0) & FW_FLAGS0_UPLOAD_ACTIVE) == 0;
    uint8_t* bytes = reinterpret_cast<uint8_t*>(fw);
    // Stage 5 with step 2, for example, is stored as target 32 and phase 3, writing.
    if ((flags & kUpgradeRunning) && ringIdle) {
        auto* s = reinterpret_cast<FirmwareFlashStatus*>(bytes + FIRMWARE_FLASH_STATUS_OFFSET);
        s->done = spi::Get32(p, 6);
        s->total = spi::Get32(p, 10);
        s->phase = PhaseOfStep(spi::Get16(p, 4));
        s->target = TargetOfStage(spi::Get16(p, 2));
    }
    bool running = (flags & kUpgradeRunning) != 0;
    if (running != ((Flags(fw->flags1) & FW_FLAGS1_SWITCH_UPGRADE) != 0)) {
        if (running && ringIdle) {
            // The board counts nanoseconds from 2000. A value of 86400000000000 is 86400 seconds,
            // stored as 946771200 in Unix time. It is written before the running flag rises, so a
            // reader that sees the flag does not find an older start.
            uint32_t start = static_cast<uint32_t>(spi::Get64(p, 14) / 1000000000ull + kSecondsFrom1970To2000);
            std::memcpy(bytes + FIRMWARE_SWITCH_UPGRADE_START_OFFSET, &start, sizeof start);
        }
        ChangeFirmwareFlag(fw->flags1, FW_FLAGS1_SWITCH_UPGRADE, running);
        NotifyFirmwareEvent(*link->server);
    }
    // Completion is tested first, so a report with both bits set announces only success.
    if (flags & kUpgradeComplete) {
        OutputLogU(LOG_SEV_INFO, LOG_CAT_NONE, FW_MSG_UPGRADE_COMPLETE);
        Alert(link, ALERT_SEV_INFO, FW_MSG_UPGRADE_COMPLETE);
    } else if (flags & kUpgradeFailed) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, FW_MSG_UPGRADE_FAILED);
        Alert(link, ALERT_SEV_ERROR, FW_ALERT_UPGRADE_FAILED);
    }
}

// The payload holds NUL-terminated lines back to back. An empty line or the CRC position ends the
// walk.
void ProcessMcuLogMessages(SpiLink*, const uint8_t* rx) {
    const char* at = reinterpret_cast<const char*>(rx + spi::kRxPayload);
    const char* end = reinterpret_cast<const char*>(rx + spi::kRxCrc);
    while (at < end && *at != '\0') {
        // The search is bounded by the CRC, so a last line without a terminator is logged up to
        // there and then ends the loop.
        const char* stop = static_cast<const char*>(std::memchr(at, '\0', static_cast<size_t>(end - at)));
        size_t length = stop != nullptr ? static_cast<size_t>(stop - at) : static_cast<size_t>(end - at);
        // The first character is the severity digit and is dropped from the text even when it is
        // no digit, which counts as severity 0.
        int severity = *at >= '0' && *at <= '9' ? *at - '0' : 0;
        if (severity > LOG_SEV_FATAL) severity = LOG_SEV_FATAL;
        // The loop condition guarantees a length of at least 1, so length - 1 cannot wrap. "2abc"
        // has length 4 and prints the 3 characters "abc".
        OutputLogU(severity, LOG_CAT_NONE, "%.*s", static_cast<int>(length - 1), at + 1);
        if (stop == nullptr) break;
        at = stop + 1;
    }
}
