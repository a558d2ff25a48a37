// socket_server.h - the daemon's unix-socket server and its IPC objects.
//
// One SocketServer per daemon serves up to 16 library clients on
// "/tmp/sprock.sock", frames their bytes into messages for the dispatcher,
// sends replies and broadcasts notifications, and owns the four System V IPC
// objects the clients attach: 'S' and 'L' semaphores, 'M' counters and 'F'
// firmware-transfer segments. The main thread runs the loop; the SPI thread,
// the configuration watch and the firmware update send through it too.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "tavix.h"

struct SpiLink;  // the SPI link to the switch board, passed through to the dispatcher

#define TAVIX_MAX_CLIENTS 16
inline constexpr int kListenBacklog = 4;

// What a client's socket could not take yet waits in the client's output
// queue, sent as soon as the socket is writable. Broadcasts find no room once
// kClientQueueLimit bytes wait; a client whose queue stays that full for
// kClientQueueDeadlineMs does not read its messages and is dropped. While
// kClientQueuePauseBytes or more wait, the client's next request is not read,
// so that its own pipelined requests cannot fill its queue.
inline constexpr size_t kClientQueueLimit = 64 * 1024;
inline constexpr size_t kClientQueuePauseBytes = 16 * 1024;
inline constexpr int kClientQueueDeadlineMs = 5000;
// A message whose rest has not come this long after its header closes its
// connection: the library sends every message whole.
inline constexpr int kPartialMessageTimeoutMs = 3000;

struct ClientSlot {
    int socket = -1;        // -1 while the slot is free
    uint32_t received = 0;  // bytes of the current message so far, 0 between messages
    // Connection number, different for every accepted client: a completion
    // that arrives later tells by it whether the slot still holds its client.
    uint32_t serial = 0;
    // A send found the socket full or broken: the socket has been shut down
    // and the main thread closes the slot when it next looks at it.
    bool dropped = false;
    // Messages waiting for room in the socket, oldest first; outSent bytes
    // of the front one have gone out already, outBytes wait in all.
    std::deque<std::vector<uint8_t>> outQueue;
    size_t outSent = 0;
    size_t outBytes = 0;
    int64_t fullSinceMs = 0;     // when a broadcast first found no room; 0 while there is room
    int64_t partialSinceMs = 0;  // when the header of the incomplete current message came
    std::array<uint8_t, TAVIX_MESSAGE_BUFFER_SIZE> receiveBuffer{};
};

// Who may connect: the daemon's own user, its group, and root.
struct PeerPolicy {
    uid_t uid = 0;
    gid_t gid = 0;
};

struct SocketServer {
    sockaddr_un address{};
    socklen_t addressLength = 0;
    int listenSocket = -1;
    // Guards the client table, every receive from and send to a client socket
    // and the capabilities record. Recursive: the counters update and the
    // configuration watch broadcast while already holding it.
    std::recursive_mutex mutex;
    std::unique_ptr<uint8_t[]> sendBuffer;  // the main thread's replies
    uint32_t sendBufferSize = 0;
    int maxClients = TAVIX_MAX_CLIENTS;
    int clientCount = 0;  // one past the highest slot in use
    std::unique_ptr<ClientSlot[]> clients;
    uint32_t nextSerial = 0;
    PeerPolicy peer;
    // Wakes the server loop when another thread queued output for a client.
    int wakeFd = -1;

    std::atomic<uint32_t> lastKeepAlive{0};  // CurrentUptime() of the last keep-alive
    std::atomic<uint32_t> keepAliveWatch{1};  // cleared by requests that end normal operation

    int countsSemId = -1;    // 'S'
    int countsShmId = -1;    // 'M'
    int layoutSemId = -1;    // 'L'
    int firmwareShmId = -1;  // 'F'
    HWCountsShared* countsShm = nullptr;
    FirmwareTransferShared* firmwareShm = nullptr;
    // The port states of 'M' as the MCU last reported them, kept when 'M' is
    // detached (an update or reset has begun): a layout still waiting to go to
    // the board is built from them. Guarded by the mutex, as countsShm is.
    TapPortState detachedPortStates[TAVIX_PORT_COUNT]{};
    bool portStatesKept = false;

    TapCapabilities capabilities{};
};

// Creates the IPC objects (exclusively, mode 0660) and the listening socket
// (mode 0660, non-blocking) at the appliance path socketPath under the root
// prefix. Returns 1, or 0 with the failure logged and nothing left behind.
int InitSocketServer(SocketServer& server, const char* socketPath);

// Serves clients until the shutdown flag is set or waiting fails.
void RunSocketServer(SocketServer& server, SpiLink* link);

// Closes every client and the listener and removes the four IPC objects in
// the order 'M', 'F', 'L', 'S'. The socket file stays on disk.
void ShutdownSocketServer(SocketServer& server);

// Accepts one waiting connection into a slot; 1 when one was placed.
int AcceptClient(SocketServer& server);

// Receives what the client's socket has and dispatches a complete message;
// returns 1 to keep the connection, 0 to close it.
int HandleClientRequest(SocketServer& server, int slotIndex, SpiLink* link);

void CloseClient(SocketServer& server, int slotIndex);

// Sends the message without waiting; what the socket cannot take now is
// queued for the server loop to send. 1 when it went or was queued; 0 when
// the client has gone or its stream is broken (the client is then dropped:
// its socket shut down, the main thread closes the slot). No thread ever
// waits on a client while holding the server mutex.
int SendToClient(SocketServer& server, ClientSlot& slot, const void* message, size_t length);

// Sends to every connected client. An 8-byte notification identical to one
// still waiting in a client's queue is not queued twice. A client whose
// queue has no room misses the message; failureText (when given) is logged
// at WARN once per client until its queue has room again, and the broadcast
// goes on.
void BroadcastToClients(SocketServer& server, const void* message, size_t length, const char* failureText);

// Sends what waits in the client's queue, as much as its socket takes now;
// false when the stream is broken.
bool FlushClient(SocketServer& server, ClientSlot& slot);

// Wire helpers: the 8-byte header and the 16-byte TavixResponse.
void InitMessageHeader(void* buffer, uint8_t type, uint16_t requestId, uint16_t length);
void InitResponse(void* buffer, uint8_t type, uint16_t requestId, uint16_t length, uint32_t result);
int SendErrorResponse(SocketServer& server, ClientSlot& slot, uint16_t requestId, uint32_t result);

// Fills the 283-byte handshake reply into buffer.
void InitHandshakeReply(void* buffer, uint16_t requestId);

// Notification senders: an 8-byte message with requestId 0 to every client.
// Those other than 130, 131 and 132 stay silent while g_bSprockUpdateFirmware
// is set.
void BroadcastNotification(SocketServer& server, uint8_t type);
void NotifyCapabilitiesChanged(SocketServer& server);
void NotifyNewAlert(SocketServer& server);
void NotifyTimeChanged(SocketServer& server);
void NotifyFirmwareEvent(SocketServer& server);
void NotifyFaultEvent(SocketServer& server);
void NotifyConfigChanged(SocketServer& server, uint8_t type);  // 139, 140, 141

// SO_PEERCRED policy: root, the daemon's user, or a member of its group.
bool PeerIsTrusted(const PeerPolicy& policy, uid_t uid, gid_t gid, const gid_t* groups, size_t groupCount);
