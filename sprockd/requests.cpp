// requests.cpp - what the daemon does for the clients' requests beyond the
// server's own (handshake, capabilities, forwarding, keep-alive).
//
// A request that cannot be carried out (no link to the switch board, a
// damaged pending layout) is answered with a failure result, so that a
// client is never told that something happened.
#include "requests.h"

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "socket_server.h"
#include "spi_link.h"
#include "texts.h"
#include "time_sync.h"

namespace {

constexpr char kLogDaemonPidFile[] = "/var/run/oxlogd.pid";
constexpr int kLayoutRetries = 1;
constexpr int kTapOptionsRetries = 1;
constexpr int kRebootRetries = 10;
constexpr uint16_t kMcuSuccess = 2;  // the status of an answer that succeeded

int Reply(const DispatchRequest& request, uint8_t type, uint32_t result) {
    SocketServer& server = request.server;
    InitResponse(server.sendBuffer.get(), type, request.requestId, sizeof(TavixResponse), result);
    return SendToClient(server, request.slot, server.sendBuffer.get(), sizeof(TavixResponse));
}

// Queues a command for the switch board; payload (heap, or none) is the
// queue's once queued.
bool Queue(const DispatchRequest& request, uint16_t type, void* payload, uint32_t length, int retries,
           SpiCommandCallback callback = nullptr) {
    if (request.link == nullptr) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, SPROCKD_MSG_NO_LINK, request.message[offsetof(TavixMessageHeader, type)]);
        return false;
    }
    SpiCommand command{};
    command.type = type;
    command.flags = payload != nullptr ? SPI_COMMAND_FREE_PAYLOAD : 0;
    command.requestId = request.requestId;
    command.client = &request.slot;
    command.clientSerial = request.slot.serial;
    command.callback = callback;
    command.context = &request.server;
    command.length = length;
    command.payload = payload;
    return QueueSpiCommand(request.link, &command, retries) == 1;
}

// The name a process runs under, "" when it does not exist.
std::string ProcessName(long pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

}  // namespace

int HandleActivateLayout(const DispatchRequest& request) {
    const std::string pending = TavixRootedPath(TAP_PENDING_LAYOUT_PATH);
    CompiledTapLayout* image = ReadCompiledTapLayout(pending.c_str());
    if (image == nullptr) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, SPROCKD_MSG_PENDING_UNREADABLE);
        return Reply(request, TAVIX_MSG_ACTIVATE_LAYOUT_REPLY, TAVIX_RESULT_NO_RESOURCE);
    }
    // The image goes to the switch board as its sections say: they must add up.
    char why[256];
    if (!CheckCompiledTapLayout(image, why, sizeof why)) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, SPROCKD_MSG_PENDING_UNREADABLE);
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, SPROCKD_MSG_PENDING_DAMAGED, why);
        FreeCompiledTapLayout(image);
        return Reply(request, TAVIX_MSG_ACTIVATE_LAYOUT_REPLY, TAVIX_RESULT_NO_RESOURCE);
    }
    if (!Queue(request, SPI_ITEM_LAYOUT, image, image->size, kLayoutRetries, CallbackActiveLayoutChanged)) {
        FreeCompiledTapLayout(image);
        return Reply(request, TAVIX_MSG_ACTIVATE_LAYOUT_REPLY, TAVIX_RESULT_NO_RESOURCE);
    }
    return 1;  // CallbackActiveLayoutChanged answers
}

void CallbackActiveLayoutChanged(uint16_t status, SpiCommand* command) {
    auto& server = *static_cast<SocketServer*>(command->context);
    uint32_t result = TAVIX_RESULT_HARDWARE_ERROR;
    if (status == kMcuSuccess) {
        result = TAVIX_RESULT_OK;
        const std::string pending = TavixRootedPath(TAP_PENDING_LAYOUT_PATH);
        const std::string active = TavixRootedPath(TAP_ACTIVE_LAYOUT_PATH);
        // What becomes active is the image the switch board took, which a
        // later activation may have replaced in "__pending" meanwhile.
        int committed = CommitCompiledTapLayout(pending.c_str(), active.c_str(),
                                                static_cast<const CompiledTapLayout*>(command->payload));
        if (committed == 0) {
            int err = errno;
            OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, SPROCKD_MSG_PENDING_RENAME, err, strerror(err));
        } else if (committed == 2) {
            OutputLogU(LOG_SEV_WARN, LOG_CAT_NONE, SPROCKD_MSG_PENDING_REPLACED);
        }
    }
    {
        std::lock_guard<std::recursive_mutex> lock(server.mutex);
        ClientSlot* slot = command->client;
        // The slot may hold another connection by now: the reply is dropped.
        if (slot != nullptr && slot->socket >= 0 && slot->serial == command->clientSerial) {
            TavixResponse reply;
            InitResponse(&reply, TAVIX_MSG_ACTIVATE_LAYOUT_REPLY, command->requestId, sizeof reply, result);
            if (!SendToClient(server, *slot, &reply, sizeof reply))
                OutputLogU(LOG_SEV_WARN, LOG_CAT_NONE, SPROCKD_MSG_ACTIVATE_REPLY);
        }
    }
    if (status == kMcuSuccess) BroadcastNotification(server, TAVIX_MSG_LAYOUT_ACTIVATED);
}

// The seconds since 1970 are little-endian (both ends run on one host).
int HandleSetTime(const DispatchRequest& request) {
    const uint8_t* p = request.message + sizeof(TavixMessageHeader);
    const uint32_t seconds = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                             static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
    if (seconds > kTimeEpoch2000 && request.link == nullptr) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, SPROCKD_MSG_NO_LINK, request.message[offsetof(TavixMessageHeader, type)]);
        return Reply(request, TAVIX_MSG_RESULT, TAVIX_RESULT_FAILED);
    }
    const bool set = SetManualTime(request.link, seconds) == 1;
    return Reply(request, TAVIX_MSG_RESULT, set ? TAVIX_RESULT_OK : TAVIX_RESULT_FAILED);
}

int HandleSetTapOptions(const DispatchRequest& request) {
    auto* options = static_cast<TapOptions*>(malloc(sizeof(TapOptions)));
    if (options == nullptr) return Reply(request, TAVIX_MSG_RESULT, TAVIX_RESULT_NO_RESOURCE);
    memcpy(options, request.message + sizeof(TavixMessageHeader), sizeof *options);
    if (!Queue(request, SPI_ITEM_TAP_OPTIONS, options, sizeof *options, kTapOptionsRetries)) {
        free(options);
        return Reply(request, TAVIX_MSG_RESULT, TAVIX_RESULT_NO_RESOURCE);
    }
    return Reply(request, TAVIX_MSG_RESULT, TAVIX_RESULT_OK);
}


int HandleReloadLogConfig(const DispatchRequest&) {
    OutputLogU(LOG_SEV_INFO, LOG_CAT_NONE, SPROCKD_MSG_RELOAD_LOG);
    SignalLogDaemonReload();
    return 1;
}

// The init scripts run to completion before the next message is served.
int HandleReloadTimeConfig(const DispatchRequest& request) {
    OutputLogU(LOG_SEV_INFO, LOG_CAT_NONE, SPROCKD_MSG_RELOAD_TIME);
    ApplyTimeConfig(request.link);
    return 1;
}

int HandleReboot(const DispatchRequest& request) {
    OutputLogU(LOG_SEV_INFO, LOG_CAT_NONE, SPROCKD_MSG_REBOOTING);
    Queue(request, SPI_ITEM_REBOOT, nullptr, 0, kRebootRetries);  // the clients are told either way
    BroadcastNotification(request.server, TAVIX_MSG_REBOOT);
    return 1;
}


void SignalLogDaemonReload() {
    const std::string pidFile = TavixRootedPath(kLogDaemonPidFile);
    unsigned long number = 0;
    if (!ReadIntegerFromFile(pidFile.c_str(), &number) || number == 0 || number > static_cast<unsigned long>(INT_MAX))
        return;
    const long pid = static_cast<long>(number);
    // Anything may have taken the number of a log daemon that ended.
    const std::string name = ProcessName(pid);
    if (name.empty()) return;
    if (name != kLogDaemonProgram) {
        OutputLogU(LOG_SEV_WARN, LOG_CAT_NONE, SPROCKD_MSG_RELOAD_LOG_NOT_LOGD, pid, kLogDaemonPidFile);
        return;
    }
    if (kill(static_cast<pid_t>(pid), SIGHUP) != 0) {
        int err = errno;
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, SPROCKD_MSG_RELOAD_LOG_FAILED, err, strerror(err));
    }
}

int ReplyToRequest(const DispatchRequest& request, uint8_t type, uint32_t result) {
    return Reply(request, type, result);
}

bool QueueForRequest(const DispatchRequest& request, uint16_t type, int retries) {
    return Queue(request, type, nullptr, 0, retries);
}
