// requests.cpp - what the daemon does for the clients' requests beyond the
// server's own (handshake, capabilities, forwarding, keep-alive).
//
// Requests whose machinery the daemon does not have yet (firmware transfer
// and apply, setting the clock, the network scripts, factory reset and
// clean, the time settings reload) are answered with a failure result, or
// only logged where no reply exists, so that a client is never told that
// something happened.
#include "requests.h"

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "paths.h"
#include "socket_server.h"
#include "texts.h"

namespace {

constexpr char kLogDaemonPidFile[] = "/var/run/oxlogd.pid";

int Reply(const DispatchRequest& request, uint8_t type, uint32_t result) {
    SocketServer& server = request.server;
    InitResponse(server.sendBuffer.get(), type, request.requestId, sizeof(TavixResponse), result);
    return SendToClient(server, request.slot, server.sendBuffer.get(), sizeof(TavixResponse));
}

int NotSupported(const DispatchRequest& request, uint8_t replyType) {
    uint8_t type = request.message[offsetof(TavixMessageHeader, type)];
    OutputLogU(LOG_SEV_WARN, LOG_CAT_NONE, SPROCKD_MSG_NOT_SUPPORTED, type);
    return replyType != 0 ? Reply(request, replyType, TAVIX_RESULT_FAILED) : 1;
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
    const std::string pending = SprockdPath(TAP_PENDING_LAYOUT_PATH);
    CompiledTapLayout* image = ReadCompiledTapLayout(pending.c_str());
    if (image == nullptr) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, SPROCKD_MSG_PENDING_UNREADABLE);
        return Reply(request, TAVIX_MSG_ACTIVATE_LAYOUT_REPLY, TAVIX_RESULT_NO_RESOURCE);
    }
    char why[256];
    if (!CheckCompiledTapLayout(image, why, sizeof why)) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, SPROCKD_MSG_PENDING_UNREADABLE);
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, SPROCKD_MSG_PENDING_DAMAGED, why);
        FreeCompiledTapLayout(image);
        return Reply(request, TAVIX_MSG_ACTIVATE_LAYOUT_REPLY, TAVIX_RESULT_NO_RESOURCE);
    }
    OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, SPROCKD_MSG_NO_LINK, static_cast<uint8_t>(TAVIX_MSG_ACTIVATE_LAYOUT));
    FreeCompiledTapLayout(image);
    return Reply(request, TAVIX_MSG_ACTIVATE_LAYOUT_REPLY, TAVIX_RESULT_NO_RESOURCE);
}

int HandleBeginFirmwareTransfer(const DispatchRequest& request) { return NotSupported(request, TAVIX_MSG_FIRMWARE_REPLY); }
int HandleCancelFirmwareTransfer(const DispatchRequest& request) { return NotSupported(request, TAVIX_MSG_FIRMWARE_REPLY); }
int HandleSetTime(const DispatchRequest& request) { return NotSupported(request, TAVIX_MSG_RESULT); }

int HandleSetTapOptions(const DispatchRequest& request) {
    OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, SPROCKD_MSG_NO_LINK, static_cast<uint8_t>(TAVIX_MSG_SET_TAP_OPTIONS));
    return Reply(request, TAVIX_MSG_RESULT, TAVIX_RESULT_NO_RESOURCE);
}

int HandleApplyFirmware(const DispatchRequest& request) { return NotSupported(request, TAVIX_MSG_FIRMWARE_REPLY); }
int HandleResetNetwork(const DispatchRequest& request) { return NotSupported(request, TAVIX_MSG_RESULT); }
int HandleRestartNetwork(const DispatchRequest& request) { return NotSupported(request, TAVIX_MSG_RESULT); }

int HandleReloadLogConfig(const DispatchRequest&) {
    OutputLogU(LOG_SEV_INFO, LOG_CAT_NONE, SPROCKD_MSG_RELOAD_LOG);
    SignalLogDaemonReload();
    return 1;
}

int HandleReloadTimeConfig(const DispatchRequest& request) {
    OutputLogU(LOG_SEV_INFO, LOG_CAT_NONE, SPROCKD_MSG_RELOAD_TIME);
    return NotSupported(request, 0);
}

int HandleReboot(const DispatchRequest& request) {
    OutputLogU(LOG_SEV_INFO, LOG_CAT_NONE, SPROCKD_MSG_REBOOTING);
    BroadcastNotification(request.server, TAVIX_MSG_REBOOT);
    return 1;
}

int HandleFactoryReset(const DispatchRequest& request) { return NotSupported(request, 0); }

// The reply goes out with the requestId received (0 from the library).
int HandleFactoryClean(const DispatchRequest& request) { return NotSupported(request, TAVIX_MSG_RESULT); }

void SignalLogDaemonReload() {
    const std::string pidFile = SprockdPath(kLogDaemonPidFile);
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
