// socket_server.cpp - the listening socket, client slots, framing and sends.
//
// One thread (the main thread) accepts, receives, closes and drains the
// clients' output queues; any thread may send or broadcast. Sends never wait:
// what a client's socket cannot take waits in that client's bounded queue,
// so no thread blocks on a client while it holds the server mutex.
#include "socket_server.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "daemon_signals.h"
#include "dispatch.h"
#include "ipc_objects.h"
#include "texts.h"

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

constexpr mode_t kSocketMode = 0660;
constexpr size_t kHeaderSize = sizeof(TavixMessageHeader);

void ReleaseBuffers(SocketServer& server) {
    server.sendBuffer.reset();
    server.sendBufferSize = 0;
    server.clients.reset();
}

// Reads the peer's credentials and its supplementary groups.
bool PeerAllowed(const SocketServer& server, int fd) {
    struct ucred cred {};
    socklen_t length = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred) {
        OutputLogU(LOG_SEV_WARN, LOG_CAT_NONE, SPROCKD_MSG_PEER_UNKNOWN, errno, strerror(errno));
        return false;
    }
    std::vector<gid_t> groups(64);
    socklen_t groupBytes = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &groupBytes) != 0) {
        if (errno == ERANGE) {
            groups.resize(groupBytes / sizeof(gid_t) + 1);
            groupBytes = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
            if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &groupBytes) != 0) groupBytes = 0;
        } else {
            groupBytes = 0;
        }
    }
    if (PeerIsTrusted(server.peer, cred.uid, cred.gid, groups.data(), groupBytes / sizeof(gid_t))) return true;
    OutputLogU(LOG_SEV_WARN, LOG_CAT_NONE, SPROCKD_MSG_PEER_REFUSED, static_cast<unsigned>(cred.uid),
               static_cast<unsigned>(cred.gid));
    return false;
}

// The client's stream can no longer carry whole messages: shut it down so
// that the main thread's poll wakes and closes the slot.
void DropClient(ClientSlot& slot) {
    if (slot.dropped || slot.socket < 0) return;
    slot.dropped = true;
    shutdown(slot.socket, SHUT_RDWR);
}

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void WakeServerLoop(const SocketServer& server) {
    uint64_t one = 1;
    if (server.wakeFd >= 0) (void)!write(server.wakeFd, &one, sizeof one);
}

void ResetSlot(ClientSlot& slot) {
    slot.socket = -1;
    slot.received = 0;
    slot.dropped = false;
    slot.outQueue.clear();
    slot.outSent = 0;
    slot.outBytes = 0;
    slot.fullSinceMs = 0;
    slot.partialSinceMs = 0;
}

// An identical message waits in the queue and has not begun to go out.
bool IsQueued(const ClientSlot& slot, const uint8_t* message, size_t length) {
    auto it = slot.outQueue.begin();
    if (it != slot.outQueue.end() && slot.outSent > 0) ++it;
    return std::any_of(it, slot.outQueue.end(), [&](const std::vector<uint8_t>& queued) {
        return queued.size() == length && std::memcmp(queued.data(), message, length) == 0;
    });
}

enum class Queued {
    Sent,          // went out, or waits in the queue
    Failed,        // the client has gone or its stream broke
    Refused,       // a broadcast found the queue full; the first since it had room
    RefusedAgain,  // and again
};

// Sends or queues one message; the caller holds the server mutex.
Queued SendOrQueue(SocketServer& server, ClientSlot& slot, const void* message, size_t length, bool broadcast) {
    if (slot.socket < 0 || slot.dropped) return Queued::Failed;
    const auto* bytes = static_cast<const uint8_t*>(message);
    if (slot.outBytes == 0) {
        ssize_t n = send(slot.socket, bytes, length, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(length)) return Queued::Sent;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            DropClient(slot);
            return Queued::Failed;
        }
        slot.outQueue.emplace_back(bytes, bytes + length);
        slot.outSent = n > 0 ? static_cast<size_t>(n) : 0;
        slot.outBytes = length - slot.outSent;
        WakeServerLoop(server);  // the loop now waits for room in this socket
        return Queued::Sent;
    }
    // Notifications say that something changed; one waiting copy says it.
    if (broadcast && length == kHeaderSize && IsQueued(slot, bytes, length)) return Queued::Sent;
    if (broadcast && slot.outBytes + length > kClientQueueLimit) {
        if (slot.fullSinceMs != 0) return Queued::RefusedAgain;
        slot.fullSinceMs = NowMs();
        WakeServerLoop(server);  // the loop now watches the deadline
        return Queued::Refused;
    }
    // Replies are not refused: the loop reads no request while the queue
    // holds kClientQueuePauseBytes, so they stay few. This bound is never
    // reached by a client that reads.
    if (slot.outBytes + length > 2 * kClientQueueLimit) {
        OutputLogU(LOG_SEV_WARN, LOG_CAT_NONE, SPROCKD_MSG_CLIENT_STALLED);
        DropClient(slot);
        return Queued::Failed;
    }
    slot.outQueue.emplace_back(bytes, bytes + length);
    slot.outBytes += length;
    return Queued::Sent;
}

// Closes the connections whose deadline passed: a message left incomplete,
// or a queue that stayed full. Returns the milliseconds until the next
// deadline, -1 when there is none.
int ExpireClients(SocketServer& server) {
    const int64_t now = NowMs();
    int64_t next = -1;
    auto until = [&](int64_t deadline) {
        if (deadline > now && (next < 0 || deadline - now < next)) next = deadline - now;
        return deadline <= now;
    };
    for (int i = 0; i < server.clientCount; ++i) {
        bool incomplete = false, stalled = false;
        {
            Lock lock(server.mutex);
            const ClientSlot& slot = server.clients[i];
            if (slot.socket < 0) continue;
            incomplete = slot.received > 0 && until(slot.partialSinceMs + kPartialMessageTimeoutMs);
            stalled = slot.fullSinceMs != 0 && until(slot.fullSinceMs + kClientQueueDeadlineMs);
        }
        if (incomplete)
            OutputLogU(LOG_SEV_WARN, LOG_CAT_NONE, SPROCKD_MSG_PARTIAL_MESSAGE, kPartialMessageTimeoutMs / 1000);
        else if (stalled)
            OutputLogU(LOG_SEV_WARN, LOG_CAT_NONE, SPROCKD_MSG_CLIENT_STALLED);
        if (incomplete || stalled) CloseClient(server, i);
    }
    return next < 0 ? -1 : static_cast<int>(std::min<int64_t>(next, 60000));
}

}  // namespace

bool PeerIsTrusted(const PeerPolicy& policy, uid_t uid, gid_t gid, const gid_t* groups, size_t groupCount) {
    if (uid == 0 || uid == policy.uid || gid == policy.gid) return true;
    for (size_t i = 0; i < groupCount; ++i)
        if (groups[i] == policy.gid) return true;
    return false;
}

int InitSocketServer(SocketServer& server, const char* socketPath) {
    server.listenSocket = -1;
    server.maxClients = TAVIX_MAX_CLIENTS;
    server.clientCount = 0;
    server.nextSerial = 0;
    server.keepAliveWatch = 1;
    server.lastKeepAlive = 0;
    server.countsSemId = server.countsShmId = server.layoutSemId = server.firmwareShmId = -1;
    server.countsShm = nullptr;
    server.firmwareShm = nullptr;
    server.capabilities = TapCapabilities{};
    server.address = sockaddr_un{};
    server.addressLength = 0;
    server.peer = PeerPolicy{geteuid(), getegid()};
    server.wakeFd = -1;

    server.clients.reset(new (std::nothrow) ClientSlot[TAVIX_MAX_CLIENTS]);
    server.sendBuffer.reset(new (std::nothrow) uint8_t[TAVIX_MESSAGE_BUFFER_SIZE]);
    if (!server.clients || !server.sendBuffer) {
        ReleaseBuffers(server);
        errno = ENOMEM;
        return 0;
    }
    server.sendBufferSize = TAVIX_MESSAGE_BUFFER_SIZE;

    if (!CreateIpcObjects(server)) {
        ReleaseBuffers(server);
        return 0;
    }

    std::string path = socketPath != nullptr && socketPath[0] == '/' ? TavixRootedPath(socketPath) : std::string();
    // A path that does not fit would bind somewhere else: refuse it.
    if (path.empty() || path.size() >= sizeof(server.address.sun_path)) {
        RemoveIpcObjects(server);
        ReleaseBuffers(server);
        errno = ENAMETOOLONG;
        return 0;
    }
    server.address.sun_family = AF_UNIX;
    std::memcpy(server.address.sun_path, path.c_str(), path.size() + 1);
    server.addressLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());

    unlink(path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = fd >= 0 && SetSocketBlocking(fd, 0);
    // The mode of the socket before bind is the mode of the file bind makes,
    // so the file is never open to others, not even for a moment.
    ok = ok && fchmod(fd, kSocketMode) == 0;
    ok = ok && bind(fd, reinterpret_cast<const sockaddr*>(&server.address), server.addressLength) == 0;
    ok = ok && chmod(path.c_str(), kSocketMode) == 0;
    ok = ok && listen(fd, kListenBacklog) == 0;
    int wake = ok ? eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC) : -1;
    ok = ok && wake >= 0;
    if (!ok) {
        int saved = errno;
        if (fd >= 0) close(fd);
        server.listenSocket = -1;
        RemoveIpcObjects(server);
        ReleaseBuffers(server);
        errno = saved;
        return 0;
    }
    server.listenSocket = fd;
    server.wakeFd = wake;
    server.lastKeepAlive = CurrentUptime();
    return 1;
}

void RunSocketServer(SocketServer& server, SpiLink* link) {
    constexpr int kSignalWake = -3;
    constexpr int kQueueWake = -2;
    constexpr int kListener = -1;
    constexpr size_t kMaxFds = 3 + TAVIX_MAX_CLIENTS;
    std::array<pollfd, kMaxFds> fds{};
    std::array<int, kMaxFds> owner{};  // slot index, or one of the constants above
    std::array<uint32_t, kMaxFds> serial{};

    for (;;) {
        if (g_bSprockShutdown.load()) {
            OutputLogU(LOG_SEV_INFO, LOG_CAT_NONE, SPROCKD_MSG_SELECT_CANCELED);
            return;
        }
        const int timeoutMs = ExpireClients(server);
        size_t count = 0;
        if (SignalWakeFd() >= 0) {
            fds[count] = {SignalWakeFd(), POLLIN, 0};
            owner[count++] = kSignalWake;
        }
        if (server.wakeFd >= 0) {
            fds[count] = {server.wakeFd, POLLIN, 0};
            owner[count++] = kQueueWake;
        }
        fds[count] = {server.listenSocket, POLLIN, 0};
        owner[count++] = kListener;
        {
            Lock lock(server.mutex);
            for (int i = 0; i < server.clientCount; ++i) {
                const ClientSlot& slot = server.clients[i];
                if (slot.socket < 0) continue;
                // A client whose messages pile up is sent them before its
                // next request is read; a message begun is read to its end.
                short events = slot.received > 0 || slot.outBytes < kClientQueuePauseBytes ? POLLIN : 0;
                if (slot.outBytes > 0) events |= POLLOUT;
                fds[count] = {slot.socket, events, 0};
                serial[count] = slot.serial;
                owner[count++] = i;
            }
        }

        int ready = poll(fds.data(), count, timeoutMs);
        if (ready < 0) {
            if (errno == EINTR) continue;  // the flags are looked at on the next pass
            OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, SPROCKD_MSG_POLL_FAILED, errno, strerror(errno));
            OutputLogU(LOG_SEV_INFO, LOG_CAT_NONE, SPROCKD_MSG_SELECT_CANCELED);
            return;
        }
        for (size_t k = 0; k < count && ready > 0; ++k) {
            if (fds[k].revents == 0) continue;
            --ready;
            if (owner[k] == kSignalWake) {
                DrainSignalWakeFd();
            } else if (owner[k] == kQueueWake) {
                uint64_t value;
                (void)!read(server.wakeFd, &value, sizeof value);
            } else if (owner[k] == kListener) {
                AcceptClient(server);
            } else {
                int index = owner[k];
                bool keep;
                {
                    Lock lock(server.mutex);
                    ClientSlot& slot = server.clients[index];
                    // Only this thread closes slots, so the slot still holds the
                    // polled client; the check guards against a future change.
                    if (slot.socket != fds[k].fd || slot.serial != serial[k]) continue;
                    keep = !slot.dropped && FlushClient(server, slot);
                }
                const short revents = fds[k].revents;
                if (keep && (fds[k].events & POLLIN) != 0 && (revents & (POLLIN | POLLHUP | POLLERR)) != 0)
                    keep = HandleClientRequest(server, index, link) != 0;
                else if (keep && (revents & (POLLHUP | POLLERR)) != 0)
                    keep = false;  // the peer has gone while its requests waited
                if (!keep) CloseClient(server, index);
            }
        }
    }
}

int AcceptClient(SocketServer& server) {
    int fd = accept4(server.listenSocket, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return 0;
    if (!SetSocketBlocking(fd, 0) || !PeerAllowed(server, fd)) {
        close(fd);
        return 0;
    }
    Lock lock(server.mutex);
    int index = -1;
    for (int i = 0; i < server.clientCount; ++i) {
        if (server.clients[i].socket < 0) {
            index = i;
            break;
        }
    }
    if (index < 0) {
        if (server.clientCount >= server.maxClients) {
            OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, SPROCKD_MSG_MAX_CLIENTS, server.maxClients);
            close(fd);
            return 0;
        }
        index = server.clientCount++;
    }
    ClientSlot& slot = server.clients[index];
    ResetSlot(slot);
    slot.socket = fd;
    slot.serial = ++server.nextSerial;
    return 1;
}

int HandleClientRequest(SocketServer& server, int slotIndex, SpiLink* link) {
    ClientSlot& slot = server.clients[slotIndex];
    uint8_t* buffer = slot.receiveBuffer.data();
    uint16_t length;
    {
        Lock lock(server.mutex);
        if (slot.socket < 0 || slot.dropped) return 0;
        if (slot.received == 0) {
            // The header comes whole or not at all: the library sends every
            // message with one send.
            ssize_t n = recv(slot.socket, buffer, kHeaderSize, 0);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 1;
            if (n != static_cast<ssize_t>(kHeaderSize)) return 0;
            const auto* header = reinterpret_cast<const TavixMessageHeader*>(buffer);
            if (header->version != TAVIX_PROTOCOL_VERSION) {
                OutputLogU(LOG_SEV_WARN, LOG_CAT_NONE, SPROCKD_MSG_BAD_VERSION, header->version);
                SendErrorResponse(server, slot, TavixGetBE16(header->requestId), TAVIX_RESULT_BAD_VERSION);
                return 0;
            }
            length = TavixGetBE16(header->length);
            if (length < kHeaderSize || length > TAVIX_MESSAGE_BUFFER_SIZE) {
                OutputLogU(LOG_SEV_WARN, LOG_CAT_NONE, SPROCKD_MSG_BAD_LENGTH, length);
                return 0;
            }
            slot.received = kHeaderSize;
            slot.partialSinceMs = NowMs();
        }
        length = TavixGetBE16(reinterpret_cast<const TavixMessageHeader*>(buffer)->length);
        if (slot.received < length) {
            ssize_t n = recv(slot.socket, buffer + slot.received, length - slot.received, 0);
            if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 1 : 0;
            if (n == 0) return 0;
            slot.received += static_cast<uint32_t>(n);
            if (slot.received < length) return 1;
        }
    }
    // Dispatched without the server mutex: a request may wait for room in
    // the SPI command queue, and the SPI thread must not wait for it.
    int keep = DispatchMessage(server, slot, link, buffer, length);
    slot.received = 0;
    return keep;
}

void CloseClient(SocketServer& server, int slotIndex) {
    Lock lock(server.mutex);
    ClientSlot& slot = server.clients[slotIndex];
    if (slot.socket >= 0) {
        close(slot.socket);
        ResetSlot(slot);
    }
    if (slotIndex == server.clientCount - 1) --server.clientCount;
}

int SendToClient(SocketServer& server, ClientSlot& slot, const void* message, size_t length) {
    Lock lock(server.mutex);
    return SendOrQueue(server, slot, message, length, false) == Queued::Sent ? 1 : 0;
}

void BroadcastToClients(SocketServer& server, const void* message, size_t length, const char* failureText) {
    Lock lock(server.mutex);
    if (!server.clients) return;
    for (int i = 0; i < TAVIX_MAX_CLIENTS; ++i) {
        ClientSlot& slot = server.clients[i];
        if (slot.socket < 0 || slot.dropped) continue;
        Queued result = SendOrQueue(server, slot, message, length, true);
        if ((result == Queued::Failed || result == Queued::Refused) && failureText != nullptr)
            OutputLogU(LOG_SEV_WARN, LOG_CAT_NONE, "%s", failureText);
    }
}

bool FlushClient(SocketServer& server, ClientSlot& slot) {
    Lock lock(server.mutex);
    if (slot.socket < 0 || slot.dropped) return false;
    while (!slot.outQueue.empty()) {
        const std::vector<uint8_t>& front = slot.outQueue.front();
        ssize_t n = send(slot.socket, front.data() + slot.outSent, front.size() - slot.outSent,
                         MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
            DropClient(slot);
            return false;
        }
        slot.outSent += static_cast<size_t>(n);
        slot.outBytes -= static_cast<size_t>(n);
        if (slot.outSent == front.size()) {
            slot.outQueue.pop_front();
            slot.outSent = 0;
        }
    }
    if (slot.outBytes <= kClientQueueLimit / 2) slot.fullSinceMs = 0;
    return true;
}

void InitMessageHeader(void* buffer, uint8_t type, uint16_t requestId, uint16_t length) {
    TavixFillMessageHeader(static_cast<TavixMessageHeader*>(buffer), type, requestId, length);
}

void InitResponse(void* buffer, uint8_t type, uint16_t requestId, uint16_t length, uint32_t result) {
    auto* response = static_cast<TavixResponse*>(buffer);
    InitMessageHeader(&response->header, type, requestId, length);
    TavixPutBE32(response->result, result);
    std::memset(response->unused, 0, sizeof response->unused);
}

int SendErrorResponse(SocketServer& server, ClientSlot& slot, uint16_t requestId, uint32_t result) {
    InitResponse(server.sendBuffer.get(), TAVIX_MSG_RESULT, requestId, sizeof(TavixResponse), result);
    return SendToClient(server, slot, server.sendBuffer.get(), sizeof(TavixResponse));
}

void InitHandshakeReply(void* buffer, uint16_t requestId) {
    auto* reply = static_cast<TavixHandshakeReply*>(buffer);
    std::memset(reply, 0, sizeof *reply);
    InitResponse(reply, TAVIX_MSG_HANDSHAKE_REPLY, requestId, TAVIX_HANDSHAKE_REPLY_SIZE, TAVIX_RESULT_OK);
    TavixPutBE32(reply->countersSegmentSize, TAVIX_COUNTERS_SEGMENT_SIZE);
    TavixPutBE32(reply->firmwareSegmentSize, TAVIX_FIRMWARE_SEGMENT_SIZE);
    // The appliance path: each client puts its own root prefix in front.
    static_assert(sizeof(TAVIX_IPC_KEY_PATH) <= sizeof reply->ipcKeyPath);
    std::memcpy(reply->ipcKeyPath, TAVIX_IPC_KEY_PATH, sizeof(TAVIX_IPC_KEY_PATH));
    reply->countersSemProjectId = TAVIX_COUNTERS_SEM_PROJECT_ID;
    reply->countersSegProjectId = TAVIX_COUNTERS_SEG_PROJECT_ID;
    reply->layoutSemProjectId = TAVIX_LAYOUT_SEM_PROJECT_ID;
    reply->firmwareSegProjectId = TAVIX_FIRMWARE_SEG_PROJECT_ID;
}

void ShutdownSocketServer(SocketServer& server) {
    Lock lock(server.mutex);
    if (server.clients) {
        for (int i = 0; i < server.clientCount; ++i) {
            ClientSlot& slot = server.clients[i];
            if (slot.socket >= 0) close(slot.socket);
            ResetSlot(slot);
        }
    }
    server.clientCount = 0;
    if (server.listenSocket >= 0) close(server.listenSocket);
    server.listenSocket = -1;
    if (server.wakeFd >= 0) close(server.wakeFd);
    server.wakeFd = -1;
    RemoveIpcObjects(server);
    ReleaseBuffers(server);
}
