// requests.h - the handlers of the clients' requests and notifications that
// the daemon acts on: layout activation, device commands, configuration
// reloads and the platform operations they run.
#pragma once

#include <cstdint>

#include "dispatch.h"

int HandleActivateLayout(const DispatchRequest& request);        // 2
int HandleBeginFirmwareTransfer(const DispatchRequest& request);  // 4
int HandleCancelFirmwareTransfer(const DispatchRequest& request); // 5
int HandleSetTime(const DispatchRequest& request);               // 6
int HandleSetTapOptions(const DispatchRequest& request);         // 7
int HandleApplyFirmware(const DispatchRequest& request);         // 9
int HandleResetNetwork(const DispatchRequest& request);          // 10
int HandleRestartNetwork(const DispatchRequest& request);        // 11
int HandleReloadLogConfig(const DispatchRequest& request);       // 128
int HandleReloadTimeConfig(const DispatchRequest& request);      // 129
int HandleReboot(const DispatchRequest& request);                // 131
int HandleFactoryReset(const DispatchRequest& request);          // 132
int HandleFactoryClean(const DispatchRequest& request);          // 142

struct SpiCommand;
// The completion of a layout command, on the SPI thread: on the switch
// board's success the image it took becomes "__active", the requester gets
// reply 66 (result 0, else 10) and every client notification 130.
void CallbackActiveLayoutChanged(uint16_t status, SpiCommand* command);

// Asks the log daemon named by "/var/run/oxlogd.pid" to reread its
// configuration (SIGHUP). Nothing is sent when the file names no process
// above 0, or one that is not the log daemon.
void SignalLogDaemonReload();
// The program name the log daemon runs under, as /proc/<pid>/comm shows it.
inline constexpr char kLogDaemonProgram[] = "oxlogd";

// For the handlers in other files: a 16-byte reply with the request's id,
// and a command without payload queued for the switch board.
int ReplyToRequest(const DispatchRequest& request, uint8_t type, uint32_t result);
bool QueueForRequest(const DispatchRequest& request, uint16_t type, int retries);
