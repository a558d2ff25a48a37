// daemonclient.h - the library's end of the connection to the hardware daemon.
//
// Connect and handshake, the 16 request slots, the receive thread with its
// keep-alive and event dispatch. The records and the exported request calls
// are in tavix.h; these are the steps behind them, for the device handle and
// for tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "tavix.h"

namespace tavix {

// Waits of the daemon client. The defaults are the appliance's; tests
// shorten them before they initialise a handle.
struct DaemonClientTimings {
    uint32_t requestTimeoutMs = TAVIX_REQUEST_TIMEOUT_MS;   // a reply, and the handshake
    uint32_t connectRetryMs = TAVIX_CONNECT_RETRY_MS;       // between connect attempts
    uint32_t keepAliveIntervalMs = TAVIX_KEEP_ALIVE_INTERVAL_MS;
    uint32_t rebootDelayMs = 2000;                          // RebootDevice's pause after sync
};
DaemonClientTimings& ClientTimings();

// A socket peer is trusted as the daemon when it runs as root or as the
// same user as this process. Anyone may create a socket under "/tmp", so
// the peer is checked before its handshake is believed.
bool PeerIsTrusted(uid_t peer, uid_t self);

// Connection lifecycle. Init allocates and connects; on 0 it has undone
// itself. Disconnect and Shutdown act only on what exists, so they may be
// called after a failed connect or twice. The caller holds no API mutex.
int InitSocketClient(TavixHandle* handle);
int ConnectSocketClient(TavixHandle* handle);
void DisconnectSocketClient(TavixHandle* handle);
void ShutdownSocketClient(TavixHandle* handle);

// Writes a request or notification header into buffer; a request takes
// nextRequestId, which then advances and skips 0. Called with the API mutex
// held, or by connect before the receive thread exists.
void TavixInitRequestHeader(SocketClient* client, uint8_t* buffer, uint8_t type, uint16_t length);

// Claims a slot for the message's id bytes and sends it; none when no slot
// is free or the send failed (the slot is freed again).
QueuedRequest* SendRequest(SocketClient* client, const uint8_t* message, uint16_t length);
int SendNotification(SocketClient* client, const uint8_t* message, uint16_t length);

// Queue operations, each taking the queue mutex itself.
QueuedRequest* GetFreeRequestFromQueue(SocketClient* client, uint16_t requestIdBytes);
QueuedRequest* FindRequestInQueue(SocketClient* client, uint16_t requestIdBytes);
void RemoveRequestFromQueue(SocketClient* client, QueuedRequest* slot);
// The caller will not wait for the slot's reply: the reply frees the slot
// when it comes, or the slot is freed now when it has come already.
void AbandonRequest(SocketClient* client, QueuedRequest* slot);

// One send of the whole message; true only when all of it went. Never
// raises SIGPIPE.
bool SendAll(int socket, const void* data, size_t length);

// Connect only: reads messages until one of expectedType, skipping others;
// returns its length, or 0. Gives up after timeoutMs.
uint16_t RecvReply(int socket, uint8_t* buffer, size_t capacity, uint8_t expectedType, uint32_t timeoutMs);

// The checks of what the daemon sends, apart from the socket (each logs
// what it refuses): a header's version and length (the length, or 0 when the
// stream cannot be framed any further); one whole message of that length,
// a reply for a slot or a notification for the event callback; and the
// handshake reply, copied into out.
uint16_t CheckMessageHeader(const uint8_t* header, size_t capacity);
void HandleMessage(TavixHandle* handle, const uint8_t* message, uint16_t length);
bool CheckHandshakeReply(const uint8_t* message, uint16_t length, uint16_t requestIdBytes, TavixHandshakeReply* out);

// The event code for a notification type, or -1 for a type without one.
int EventForNotification(uint8_t type);

}  // namespace tavix
