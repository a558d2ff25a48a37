// firmware_requests.cpp - the clients' firmware requests: begin, cancel and
// apply an upload (4, 5, 9), factory reset (132) and factory clean (142).
#include <atomic>
#include <cstring>

#include "firmware_texts.h"
#include "firmware_update.h"
#include "requests.h"
#include "socket_server.h"
#include "spi_link.h"
#include "spi_link_internal.h"
#include "texts.h"

namespace {

// Passed to QueueForRequest for both the cancel and the apply command.
constexpr int kFirmwareRetries = 10;

uint8_t Flags(uint8_t& byte) { return std::atomic_ref<uint8_t>(byte).load(); }

}  // namespace

// Picks a result from the shared flags, opens the upload if nothing stands in the way, then
// replies. The return value is the outcome of the send, not of the request.
int HandleBeginFirmwareTransfer(const DispatchRequest& request) {
    // The relay runs only between commands: an upload opened while the start's
    // commands still fill the queue would find its ring unread for longer
    // than the uploader waits for room.
    if (request.link != nullptr && request.link->started) WaitForSpiLinkStart(request.link);
    FirmwareTransferShared* fw = request.server.firmwareShm;
    uint32_t result = TAVIX_RESULT_OK;
    bool accepted = false;
    if (fw == nullptr) {
        result = TAVIX_RESULT_NO_RESOURCE;
    } else if (Flags(fw->flags0) & FW_FLAGS0_UPLOAD_ACTIVE) {
        // A second begin is refused without touching the error flag, end flag or stage area of the
        // upload already running.
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, FW_MSG_UPLOAD_ACTIVE);
        result = TAVIX_RESULT_NO_RESOURCE;
    } else if ((Flags(fw->flags0) & FW_FLAGS0_HOST_UPDATE) || (Flags(fw->flags1) & FW_FLAGS1_SWITCH_UPGRADE)) {
        // The ring's slot 0 carries the update's progress meanwhile.
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, FW_MSG_UPLOAD_DURING_UPDATE);
        result = TAVIX_RESULT_NO_RESOURCE;
    } else {
        // Leftovers of the previous upload go first and UPLOAD_ACTIVE is raised last, because that
        // flag opens the upload to others. It also makes ProcessSwitchUpgradeStatus stop writing
        // slot 0.
        ChangeFirmwareFlag(fw->flags0, FW_FLAGS0_UPLOAD_ERROR, false);
        ChangeFirmwareFlag(fw->flags0, FW_FLAGS0_END_OF_DATA, false);
        std::memset(reinterpret_cast<uint8_t*>(fw) + FIRMWARE_STAGE_OFFSET, 0, FIRMWARE_STAGE_AREA_SIZE);
        ChangeFirmwareFlag(fw->flags0, FW_FLAGS0_UPLOAD_ACTIVE, true);
        accepted = true;
        // Posted after the flag is raised, so a thread woken by it already sees the upload as
        // active.
        if (request.link != nullptr && request.link->started) sem_post(&request.link->wakeSem);
    }
    int sent = ReplyToRequest(request, TAVIX_MSG_FIRMWARE_REPLY, result);
    // If the reply could not be sent, the upload is closed again; left active, the flag would make
    // later begins fail. The accepted test keeps a refused request from closing someone else's
    // upload.
    if (accepted && !sent) ChangeFirmwareFlag(fw->flags0, FW_FLAGS0_UPLOAD_ACTIVE, false);
    // This runs for refused requests too. The flag stays down until a version report carries the
    // pending bit again.
    if (fw != nullptr && (Flags(fw->flags0) & FW_FLAGS0_PENDING_FIRMWARE)) {
        ChangeFirmwareFlag(fw->flags0, FW_FLAGS0_PENDING_FIRMWARE, false);
        NotifyFirmwareEvent(request.server);
    }
    return sent;
}

int HandleCancelFirmwareTransfer(const DispatchRequest& request) {
    FirmwareTransferShared* fw = request.server.firmwareShm;
    if (fw == nullptr || (Flags(fw->flags0) & FW_FLAGS0_UPLOAD_ACTIVE) == 0) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, FW_MSG_NO_UPLOAD);
        return ReplyToRequest(request, TAVIX_MSG_FIRMWARE_REPLY, TAVIX_RESULT_FAILED);
    }
    // The flag drops before the command is queued and is not restored if queueing fails. A FAILED
    // reply from here thus still means the upload has ended, and a repeated cancel takes the
    // branch above.
    ChangeFirmwareFlag(fw->flags0, FW_FLAGS0_UPLOAD_ACTIVE, false);
    bool queued = QueueForRequest(request, SPI_ITEM_CANCEL_UPLOAD, kFirmwareRetries);
    return ReplyToRequest(request, TAVIX_MSG_FIRMWARE_REPLY, queued ? TAVIX_RESULT_OK : TAVIX_RESULT_FAILED);
}

int HandleApplyFirmware(const DispatchRequest& request) {
    FirmwareTransferShared* fw = request.server.firmwareShm;
    // ProcessVersionInfo sets this flag from each version report, so the check reflects the latest
    // one received.
    if (fw == nullptr || (Flags(fw->flags0) & FW_FLAGS0_VALID_FIRMWARE) == 0) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, FW_MSG_NO_VALID_FIRMWARE);
        return ReplyToRequest(request, TAVIX_MSG_FIRMWARE_REPLY, TAVIX_RESULT_FAILED);
    }
    bool queued = QueueForRequest(request, SPI_ITEM_APPLY_FIRMWARE, kFirmwareRetries);
    // Changed only once the command is queued; a failed apply leaves the watch as it was.
    if (queued) request.server.keepAliveWatch = 0;
    return ReplyToRequest(request, TAVIX_MSG_FIRMWARE_REPLY, queued ? TAVIX_RESULT_OK : TAVIX_RESULT_FAILED);
}

// Clients hear of the reset by broadcast and get notifyWaitMs, 600 by default, before it starts.
// No direct reply is sent here, and the result returned is that of StartFactoryReset.
int HandleFactoryReset(const DispatchRequest& request) {
    OutputLogU(LOG_SEV_INFO, LOG_CAT_NONE, SPROCKD_MSG_FACTORY_RESET);
    BroadcastNotification(request.server, TAVIX_MSG_FACTORY_RESET);
    request.server.keepAliveWatch = 0;
    SleepMs(FirmwareSettingsOf().notifyWaitMs);
    return StartFactoryReset(request.link);
}

// The reply goes out with the requestId received (0 from the library),
// before the script runs.
int HandleFactoryClean(const DispatchRequest& request) {
    OutputLogU(LOG_SEV_INFO, LOG_CAT_NONE, SPROCKD_MSG_FACTORY_CLEAN);
    // OK only acknowledges the request, since the script has not run yet. A failed send does not
    // stop the clean; it only shows in the return value.
    int sent = ReplyToRequest(request, TAVIX_MSG_RESULT, TAVIX_RESULT_OK);
    request.server.keepAliveWatch = 0;
    // Gives the reply time to reach the client before the script starts.
    SleepMs(FirmwareSettingsOf().notifyWaitMs);
    RunFactoryClean();
    return sent;
}
