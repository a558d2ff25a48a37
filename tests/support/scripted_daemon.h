// scripted_daemon.h - a stand-in hardware daemon that speaks the wire protocol
// byte by byte, for tests of both ends of the library-daemon connection.
//
// ScriptedDaemon makes a fresh root, creates the daemon's four IPC objects in
// it (exclusively; a root whose ftok keys collide with objects that exist is
// replaced by another), binds "/tmp/sprock.sock" there and serves clients on a
// thread of its own: it answers the handshake and every request with the
// reply its type calls for, unless a test scripted something else (a result,
// a delay, a reply held until released, no reply, edited bytes, a hang-up),
// records what it received, injects notifications and can hang up on every
// client.
//
// The free functions below state the protocol's bytes independently of the
// records in tavix.h (they write and check explicit offsets), so that a test
// of the daemon's real server can hold its replies to the same expectations.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "temp_root.h"

namespace tavixtest {

using Bytes = std::vector<uint8_t>;

// ---- The protocol's bytes ------------------------------------------------

// An 8-byte header: version, type, requestId (BE), 2 reserved zero bytes,
// total length (BE).
Bytes WireHeader(uint8_t type, uint16_t requestId, uint16_t length, uint8_t version = 1);
// A 16-byte TavixResponse: header, result (BE) at 8-11, 4 zero bytes.
Bytes WireResponse(uint8_t type, uint16_t requestId, uint32_t result);
// The 283-byte handshake reply: result 0, segment sizes 903984 and 11876 (BE
// at 19 and 23), "/var/hwconfig" with its NUL at 27, 'S' 'M' 'L' 'F' at 279.
Bytes WireHandshakeReply(uint16_t requestId);
// The 184-byte reply 67: a TavixResponse with result 0 and 168 record bytes.
Bytes WireCapabilitiesReply(uint16_t requestId, const Bytes& capabilities168);
// An 8-byte notification (requestId 0).
Bytes WireNotification(uint8_t type);
// A forwarded event: outer 135 and the inner notification, 16 bytes, or
// longer with a body behind the inner header.
Bytes WireForwardedEvent(uint8_t innerType, const Bytes& body = {});

// The reply type that answers a request type (64 for types the daemon does
// not serve).
uint8_t WireReplyTypeFor(uint8_t requestType);
// The total length of a request of this type (0 for types that are no request).
uint16_t WireRequestLength(uint8_t requestType);

// Checks of received bytes; each returns "" when they hold, else what is wrong.
std::string CheckWireHeader(const Bytes& message, uint8_t type, uint16_t requestId, uint16_t length);
std::string CheckHandshakeReply(const Bytes& message, uint16_t requestId);
std::string CheckWireResponse(const Bytes& message, uint8_t type, uint16_t requestId, uint32_t result);
// Reply 67: 184 bytes, result 0; the record's bytes are the daemon's.
std::string CheckCapabilitiesReply(const Bytes& message, uint16_t requestId);

// ---- The scripted daemon -------------------------------------------------

// One message as the daemon received it.
struct ReceivedMessage {
    int client;          // connection number, from 0 in accept order
    uint8_t version;
    uint8_t type;
    uint16_t requestId;
    Bytes bytes;         // the whole message, header included
};

// What the daemon does with one request.
struct ScriptedReply {
    uint32_t result = 0;
    std::chrono::milliseconds delay{0};  // sent this much later; other clients and requests go on
    bool send = true;                    // false: the request is never answered
    bool hangUp = false;                 // close the connection after sending (or instead of it)
    bool held = false;                   // sent only once the test calls releaseHeld()
    Bytes before;                        // raw bytes sent ahead of the reply (for example a notification)
    std::function<void(Bytes&)> edit;    // changes the reply's bytes before they go out

    static ScriptedReply Result(uint32_t r) { ScriptedReply s; s.result = r; return s; }
    static ScriptedReply Silent() { ScriptedReply s; s.send = false; return s; }
    static ScriptedReply Delayed(std::chrono::milliseconds d) { ScriptedReply s; s.delay = d; return s; }
    static ScriptedReply Held() { ScriptedReply s; s.held = true; return s; }
    static ScriptedReply Edited(std::function<void(Bytes&)> e) { ScriptedReply s; s.edit = std::move(e); return s; }
};

class ScriptedDaemon {
public:
    struct Options {
        bool createIpc = true;   // false: no IPC objects (the handshake still names them)
        bool listen = true;      // false: no socket (a connect finds no daemon)
    };

    ScriptedDaemon() : ScriptedDaemon(Options{}) {}
    explicit ScriptedDaemon(Options options);
    ~ScriptedDaemon();
    ScriptedDaemon(const ScriptedDaemon&) = delete;
    ScriptedDaemon& operator=(const ScriptedDaemon&) = delete;

    TempRoot& root() { return *root_; }
    std::string socketPath() const;

    // Every later request of this type gets this reply.
    void script(uint8_t requestType, ScriptedReply reply);
    // Only the next request of this type gets it; later ones the default again.
    void scriptOnce(uint8_t requestType, ScriptedReply reply);
    // The record sent in reply 67 (168 bytes; zero at start).
    void setCapabilities(const Bytes& capabilities168);

    // Sends raw bytes or a notification to every connected client.
    void sendToAll(const Bytes& bytes);
    void notify(uint8_t type) { sendToAll(WireNotification(type)); }
    // Closes every client connection; the socket keeps listening.
    void hangUp();
    // Sends the replies held so far (ScriptedReply::Held), in their order.
    void releaseHeld();

    std::vector<ReceivedMessage> received() const;
    // Number of received messages of this type (all types when type is 0).
    size_t count(uint8_t type) const;
    // Waits until count(type) >= n; true when it got there.
    bool waitFor(uint8_t type, size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    // Number of clients connected now, and ever accepted.
    int connectedClients() const;
    int acceptedClients() const;
    bool waitForConnected(int n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

    // Values of the IPC objects, for checks (-1 when there are none).
    int layoutSemaphoreValue() const;
    // Removes one of the four objects ('S', 'L', 'M' or 'F') ahead of a connect.
    void removeIpcObject(char projectId);

private:
    struct Client;
    struct Pending;

    bool createIpc();
    void removeIpc();
    void run();
    void wake();
    void handleReadable(Client& c);
    void takeBroadcasts();
    void dispatch(Client& c, const Bytes& message);
    void queueSend(int clientNo, Bytes bytes, std::chrono::steady_clock::time_point when, bool hangUp,
                   bool held = false);
    void closeClient(Client& c);
    ScriptedReply takeScript(uint8_t type);

    std::unique_ptr<TempRoot> root_;
    Options options_;
    int ipcIds_[4] = {-1, -1, -1, -1};   // 'S', 'L', 'M', 'F'
    int listenFd_ = -1;
    int wakePipe_[2] = {-1, -1};
    bool stop_ = false;

    mutable std::mutex mutex_;
    mutable std::condition_variable cond_;
    std::map<uint8_t, ScriptedReply> scripts_;
    std::map<uint8_t, std::vector<ScriptedReply>> onceScripts_;
    Bytes capabilities_ = Bytes(168, 0);
    std::vector<ReceivedMessage> received_;
    std::vector<std::unique_ptr<Client>> clients_;
    std::vector<Pending> pending_;
    std::vector<Bytes> broadcasts_;
    bool hangUpRequested_ = false;
    bool releaseRequested_ = false;
    int accepted_ = 0;
    std::thread thread_;
};

}  // namespace tavixtest
