// maintenance_resources.cpp - "backup" (download and restore of the
// configuration) and "firmware" (upload to the hardware daemon and the
// transfer's state).
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "json.h"
#include "json_views.h"
#include "request_support.h"
#include "rest_handlers.h"

namespace {

using rest::Refuse;
using rest::Actor;

// Bodies larger than these are refused before a byte of them is read.
constexpr uint32_t kMaxBackupSize = 16u << 20;
constexpr uint32_t kMaxFirmwareSize = 256u << 20;
// A backup carries the authentication files (password hashes, the remote
// scheme's shared secret), so only this set may download or restore one.
constexpr uint32_t kAdminPermissionSet = 500;

// False (and the 403 sent) unless the session is of the administrator set.
bool RequireAdministrator(const WebSession* session, HttpResponse* response) {
    if (session && session->permissionId == kAdminPermissionSet) return true;
    Refuse(response, 403);
    return false;
}

void Accept(HttpResponse* response) {
    SendStatus(response, 200, "OK");
    EndHttpResponse(response);
}

void AddDispositionHeader(HttpResponse* response, const char* format) {
    char disposition[96];
    time_t now = time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    strftime(disposition, sizeof disposition, format, &utc);
    AddResponseHeader(response, "Content-Disposition", disposition);
}

int BackupCallback(void* user, const void* data, int length) {
    if (length <= 0) return 1;
    auto* response = static_cast<HttpResponse*>(user);
    return WriteResponseBody(response, data, static_cast<uint32_t>(length)) == static_cast<uint32_t>(length);
}

struct RestoreUpload {
    uint32_t error;
    uint32_t done;
    uint64_t received;
    RestoreBackupState state;
};

void ReadBackupCallback(void* context, const UploadEvent* event) {
    auto* upload = static_cast<RestoreUpload*>(context);
    if (upload->error || upload->done) return;
    switch (event->type) {
        case UPLOAD_BEGIN:
            if (!BeginRestoreBackupFile(&upload->state)) upload->error = 1;
            break;
        case UPLOAD_DATA:
            upload->received += event->length;
            if (upload->received > kMaxBackupSize ||
                !RestoreBackupFileBytes(&upload->state, event->data, static_cast<int>(event->length)))
                upload->error = 1;
            break;
        case UPLOAD_END: upload->done = 1; break;
        default: break;
    }
}

// The firmware-transfer block's fields; the flag bytes are shared with the
// library and the daemon, so they are changed bit by bit, atomically.
std::atomic_ref<uint8_t> Flags0(FirmwareTransferShared* block) { return std::atomic_ref<uint8_t>(block->flags0); }

struct FirmwareUpload {
    TavixHandle* handle;
    bool headerPassed;  // the first piece passed the header check and is queued
};

void ReadFirmwareCallback(void* context, const UploadEvent* event) {
    auto* upload = static_cast<FirmwareUpload*>(context);
    TavixHandle* handle = upload->handle;
    FirmwareTransferShared* block = handle->firmwareSegment;
    if (!block) return;
    uint8_t flags = Flags0(block).load();
    if (!(flags & FW_FLAGS0_UPLOAD_ACTIVE) || (flags & FW_FLAGS0_UPLOAD_ERROR)) return;
    switch (event->type) {
        case UPLOAD_BEGIN: block->upload.open = 1; break;
        case UPLOAD_END: block->upload.open = 0; break;
        case UPLOAD_DATA: {
            if (block->upload.open != 1) break;
            uint32_t passed = block->upload.passed;
            int sent = SendFirmwareUpdateTransfer(handle, event->data, event->length, passed == 0);
            if (passed == 0 && sent == 1) upload->headerPassed = true;
            block->upload.passed = passed + event->length;
            // More than the announced size would overrun the transfer.
            if (sent != 1 || block->upload.passed > block->upload.totalSize)
                Flags0(block).fetch_or(FW_FLAGS0_UPLOAD_ERROR);
            break;
        }
        default: break;
    }
}

// Ends a failed upload's transfer, unless the library has already done so
// (a refused header cancels it at once): a second cancel would find no
// transfer and raise an alert to reboot.
void CancelOpenTransfer(TavixHandle* handle, FirmwareTransferShared* block) {
    if (Flags0(block).load() & FW_FLAGS0_UPLOAD_ACTIVE) CancelFirmwareUpdateTransfer(handle);
}

const char* PhaseText(uint32_t phase) {
    switch (phase) {
        case 3: return "Upgrading";
        case 4: return "Verifying";
        default: return "";
    }
}

const char* TargetText(uint32_t target) {
    switch (target) {
        case 32: return " switch";
        case 64: return " switch part 2";
        default: return "";
    }
}

void WriteFirmwareStateJSON(OutputStream* stream, const FirmwareTransferShared* block) {
    JSONBeginObject(stream);
    uint8_t flags0 = block->flags0;
    if (flags0 & FW_FLAGS0_UPLOAD_ACTIVE) {
        WriteStringMember(stream, "type", "firmware");
        WriteStringMember(stream, "op", "upload");
        WriteUIntMember(stream, "d", block->upload.passed);
        WriteUIntMember(stream, "t", block->upload.totalSize);
    } else if (flags0 & FW_FLAGS0_VERIFYING) {
        WriteStringMember(stream, "type", "firmware");
        WriteStringMember(stream, "op", "verify");
        WriteUIntMember(stream, "d", block->verifyDone);
        WriteUIntMember(stream, "t", block->verifyTotal);
    } else if (flags0 & FW_FLAGS0_FACTORY_RESET) {
        WriteStringMember(stream, "type", "factoryReset");
        WriteStringMember(stream, "msg", "");
        WriteUIntMember(stream, "d", 0);
        WriteUIntMember(stream, "t", 0);
    } else if (block->flags1 & FW_FLAGS1_SWITCH_UPGRADE) {
        FirmwareFlashStatus status;
        std::memcpy(&status, reinterpret_cast<const uint8_t*>(block) + FIRMWARE_FLASH_STATUS_OFFSET, sizeof status);
        char op[48];
        std::snprintf(op, sizeof op, "%s%s", PhaseText(status.phase), TargetText(status.target));
        WriteStringMember(stream, "type", "fpga");
        WriteUIntMember(stream, "d", status.done);
        WriteUIntMember(stream, "t", status.total);
        WriteStringMember(stream, "op", op);
    } else {
        char version[48];
        std::snprintf(version, sizeof version, "%d.%d.%d.%d", static_cast<int>(block->currentVersion[0]),
                      static_cast<int>(block->currentVersion[1]), static_cast<int>(block->currentVersion[2]),
                      static_cast<int>(block->currentVersion[3]));
        WriteStringMember(stream, "type", "dismiss");
        WriteStringMember(stream, "msg", "");
        WriteUIntMember(stream, "d", 0);
        WriteUIntMember(stream, "t", 0);
        WriteStringMember(stream, "version", version);
    }
    JSONEndObject(stream);
}

}  // namespace

void GetBackupHandler(HttpRequest* request, HttpResponse* response, AppContext*, WebSession* session, UriParams*) {
    if (!DelegateToWorker(request)) return;
    if (!RequireAdministrator(session, response)) return;
    AddResponseHeader(response, "Content-Type", "application/x-ox-backup");
    AddDispositionHeader(response, "attachment; filename=\"Backup_%Y%m%d-%H%M%S.tgz\"");
    if (!CreateBackupFile(BackupCallback, response)) SendError(response, 404);
    EndHttpResponse(response);
}

void PostBackupHandler(HttpRequest* request, HttpResponse* response, AppContext* context, WebSession* session,
                       UriParams*) {
    if (!DelegateToWorker(request)) return;
    if (!RequireAdministrator(session, response)) return;
    if (request->contentLength > kMaxBackupSize) {
        Refuse(response, 413);
        return;
    }
    OutputLogUser(LOG_SEV_INFO, LOG_CAT_USER, Actor(session), request->remoteAddr, "User is uploading a backup");
    RestoreUpload upload{};
    // No temporary file yet: a cancel before the begin event closes nothing.
    upload.state.fd = -1;
    if (!ReadRequestUpload(request, &upload, ReadBackupCallback)) {
        CancelRestoreBackupFile(&upload.state);
        Refuse(response, 400);
        return;
    }
    if (upload.error) {
        CancelRestoreBackupFile(&upload.state);
        OutputLogUser(LOG_SEV_ERROR, LOG_CAT_USER, Actor(session), request->remoteAddr, "Error applying backup");
        Refuse(response, 500);
        return;
    }
    if (!upload.done) {
        CancelRestoreBackupFile(&upload.state);
        OutputLogUser(LOG_SEV_ERROR, LOG_CAT_USER, Actor(session), request->remoteAddr, "Restore backup aborted");
        Refuse(response, 500);
        return;
    }
    if (!EndRestoreBackupFile(&upload.state)) {
        OutputLogUser(LOG_SEV_ERROR, LOG_CAT_USER, Actor(session), request->remoteAddr, "Error applying backup");
        Refuse(response, 500);
        return;
    }
    Accept(response);
    RebootDevice(&context->tavixHandle);
}

void GetFirmwareHandler(HttpRequest*, HttpResponse* response, AppContext* context, WebSession*, UriParams*) {
    const FirmwareTransferShared* block = context->tavixHandle.firmwareSegment;
    if (!block) {
        // Without the daemon's block there is no state to show.
        Refuse(response, 503);
        return;
    }
    OutputStream stream;
    BeginJSONResponse(response, &stream);
    WriteFirmwareStateJSON(&stream, block);
    EndJSONResponse(response, &stream);
}

void PostFirmwareHandler(HttpRequest* request, HttpResponse* response, AppContext* context, WebSession* session,
                         UriParams*) {
    if (!DelegateToWorker(request)) return;
    if (request->contentLength > kMaxFirmwareSize) {
        Refuse(response, 413);
        return;
    }
    OutputLogUser(LOG_SEV_INFO, LOG_CAT_USER, Actor(session), request->remoteAddr, "User is uploading new firmware");
    TavixHandle* handle = &context->tavixHandle;
    // Without the transfer block no piece could be handed on; checked
    // first, so that no transfer is begun and left open.
    FirmwareTransferShared* block = handle->firmwareSegment;
    if (!block || !BeginFirmwareUpdateTransfer(handle, request->contentLength)) {
        Refuse(response, 503);
        return;
    }
    FirmwareUpload upload{handle, false};
    if (!ReadRequestUpload(request, &upload, ReadFirmwareCallback)) {
        OutputLogUser(LOG_SEV_ERROR, LOG_CAT_USER, Actor(session), request->remoteAddr,
                      "Error reading firmware request");
        CancelOpenTransfer(handle, block);
        Refuse(response, 400);
        return;
    }
    if (Flags0(block).load() & FW_FLAGS0_UPLOAD_ERROR) {
        OutputLogUser(LOG_SEV_ERROR, LOG_CAT_USER, Actor(session), request->remoteAddr,
                      "Error sending firmware update");
        CancelOpenTransfer(handle, block);
        Refuse(response, 500);
        return;
    }
    // An upload with no data (or none the header check let through) holds
    // no firmware: ending it would leave the board waiting for a file.
    if (!upload.headerPassed) {
        OutputLogUser(LOG_SEV_ERROR, LOG_CAT_USER, Actor(session), request->remoteAddr,
                      "Firmware upload holds no firmware file");
        CancelOpenTransfer(handle, block);
        Refuse(response, 400);
        return;
    }
    if (EndFirmwareUpdateTransfer(handle) != 2) {
        OutputLogUser(LOG_SEV_ERROR, LOG_CAT_USER, Actor(session), request->remoteAddr,
                      "Error applying firmware update");
        Refuse(response, 500);
        return;
    }
    OutputLogUser(LOG_SEV_INFO, LOG_CAT_USER, Actor(session), request->remoteAddr, "User firmware update accepted");
    Accept(response);
}
