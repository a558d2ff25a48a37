// daemonclient.cpp - the library's end of the connection to the hardware daemon.
//
// One unix stream connection per handle: connect, check the peer, handshake,
// attach the daemon's IPC objects, then a receive thread that hands replies
// to the callers waiting in the 16 request slots, turns notifications into
// events and sends keep-alives. Sends are one call each and never raise
// SIGPIPE; replies are matched on their request id.
#include "core/daemonclient.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/rootpath.h"

namespace tavix {

namespace {

// The receive thread's stop flag; one per process, so a process holds at
// most one connected handle.
std::atomic<uint32_t> g_bRecvThreadShutdown{0};
// Set by TavixCancelWaits: waits for replies give up.
std::atomic<bool> g_bWaitsCancelled{false};

// These are uint16_t like the header's length field, so they can be compared with a decoded
// message length without mixing widths.
constexpr uint16_t kHeaderSize = sizeof(TavixMessageHeader);
constexpr uint16_t kResponseSize = sizeof(TavixResponse);
constexpr uint16_t kCapabilitiesReplySize = sizeof(TavixCapabilitiesReply);
// The most payload a slot ever holds. HandleReply allocates exactly this much, and
// TavixWaitForResponse refuses a larger destination, so its copy cannot read past the slot's data.
constexpr size_t kCapabilitiesSize = sizeof(TapCapabilities);
static_assert(TAVIX_REQUEST_QUEUE_SIZE == 16, "busyMask is 16 bits");

// The notification behind each event code.
struct NotificationEvent {
    uint8_t type;
    int event;
};
// Searched row by row in EventForNotification. A type without a row yields -1 there, and
// HandleNotification then logs it and never calls the program's callback.
constexpr NotificationEvent kNotificationEvents[] = {
    {TAVIX_MSG_LAYOUT_ACTIVATED, TAVIX_EVENT_LAYOUT_ACTIVATED},
    {TAVIX_MSG_CAPABILITIES_CHANGED, TAVIX_EVENT_CAPABILITIES_CHANGED},
    {TAVIX_MSG_NEW_ALERT, TAVIX_EVENT_NEW_ALERT},
    {TAVIX_MSG_FACTORY_RESET, TAVIX_EVENT_FACTORY_RESET},
    {TAVIX_MSG_REBOOT, TAVIX_EVENT_REBOOT},
    {TAVIX_MSG_TIME_CHANGED, TAVIX_EVENT_TIME_CHANGED},
    {TAVIX_MSG_FIRMWARE_STATUS_CHANGED, TAVIX_EVENT_FIRMWARE_STATUS_CHANGED},
    {TAVIX_MSG_FAULTS_CHANGED, TAVIX_EVENT_FAULTS_CHANGED},
    {TAVIX_MSG_LAYOUTS_CHANGED, TAVIX_EVENT_LAYOUTS_CHANGED},
    {TAVIX_MSG_RULES_CHANGED, TAVIX_EVENT_RULES_CHANGED},
    {TAVIX_MSG_FILTERS_CHANGED, TAVIX_EVENT_FILTERS_CHANGED},
};

// Holds the mutex for the enclosing scope, so early returns unlock too. Copying is deleted because
// two guards on one mutex would unlock it twice.
class MutexLock {
public:
    explicit MutexLock(pthread_mutex_t* m) : m_(m) { pthread_mutex_lock(m_); }
    ~MutexLock() { pthread_mutex_unlock(m_); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    pthread_mutex_t* m_;
};

// The receive thread asks this too (for its keep-alives) while the handle's
// set-up is still marking it initialised and connected.
bool Usable(const TavixHandle* h) {
    // The acquire loads pair with the release store at the end of ConnectSocketClient: a thread
    // that sees connected as 1 also sees the socket, the slots and their semaphores set up.
    return h != nullptr && __atomic_load_n(&h->initialized, __ATOMIC_ACQUIRE) &&
           __atomic_load_n(&h->socketClient.connected, __ATOMIC_ACQUIRE);
}

// The index doubles as the slot's bit position in busyMask and semaphoreReadyMask: slots + 3 gives
// 3, which is bit 0x0008. A pointer outside the array gives -1, which callers must test before
// shifting.
int SlotIndex(const SocketClient* c, const QueuedRequest* slot) {
    if (slot < c->slots || slot >= c->slots + TAVIX_REQUEST_QUEUE_SIZE) return -1;
    return static_cast<int>(slot - c->slots);
}

// Gives the id in wire order, unswapped, which is how the slots store it, so matching needs no
// conversion. The copy avoids a misaligned read. Zero is zero in either byte order, which the test
// in HandleMessage relies on.
uint16_t IdBytes(const uint8_t* header) {
    uint16_t raw;
    std::memcpy(&raw, header + offsetof(TavixMessageHeader, requestId), sizeof raw);
    return raw;
}

// Host-order value, used for logging only: the bytes 0x01 0x02 give 258.
uint16_t IdValue(uint16_t idBytes) {
    uint8_t b[2];
    std::memcpy(b, &idBytes, 2);
    return TavixGetBE16(b);
}

// Frees a slot; the caller holds the queue mutex.
void FreeSlotLocked(SocketClient* c, QueuedRequest* slot) {
    int i = SlotIndex(c, slot);
    if (i < 0) return;
    std::free(slot->data);
    slot->data = nullptr;
    slot->abandoned = 0;
    // From here GetFreeRequestFromQueue may hand the slot out again. The semaphore is not touched,
    // so the caller must have left it at its idle 1. Freeing slot 3 turns a mask of 0x000B into
    // 0x0003.
    c->busyMask = static_cast<uint16_t>(c->busyMask & ~(1u << i));
}

// The last waiter to leave wakes DisconnectSocketClient, which may then destroy the semaphores.
// The caller holds the queue mutex and must not touch its slot after releasing it.
void WaiterLeftLocked(SocketClient* c) {
    if (c->waiters > 0 && --c->waiters == 0) pthread_cond_broadcast(&c->waitersDone);
}

// Closed is an orderly end of stream from the peer, and Failed leaves the cause in errno. Stopped
// can only come back when a stop flag was passed, TimedOut only when a deadline was.
enum class ReadResult { Complete, Closed, Failed, Stopped, TimedOut };

// Reads exactly length bytes. Waits in slices of the receive poll so that a
// stop flag (when given) is seen; signals do not end the wait. With a
// deadline (steady milliseconds, 0 for none) it gives up when it passes.
ReadResult ReadFull(int fd, uint8_t* out, size_t length, const std::atomic<uint32_t>* stop, uint64_t deadlineMs) {
    size_t got = 0;
    while (got < length) {
        // Tested before every poll, also halfway through a message, so a silent peer delays a stop
        // by one poll slice at most.
        if (stop != nullptr && stop->load()) return ReadResult::Stopped;
        int wait = TAVIX_RECEIVE_POLL_MS;
        if (deadlineMs != 0) {
            timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            uint64_t nowMs = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
            if (nowMs >= deadlineMs) {
                errno = ETIMEDOUT;
                return ReadResult::TimedOut;
            }
            // Shortens the last slice to the time left: with 30 ms to go and a longer slice, it
            // polls for 30 ms. The difference is at least 1 here because a passed deadline has
            // already returned.
            if (deadlineMs - nowMs < static_cast<uint64_t>(wait)) wait = static_cast<int>(deadlineMs - nowMs);
        }
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, wait);
        if (r < 0 && errno != EINTR) return ReadResult::Failed;
        // An elapsed slice and an interrupted poll both go round again, which rechecks the stop
        // flag and the deadline.
        if (r <= 0) continue;
        // Asks for no more than is still needed, so the bytes of the next message stay in the
        // socket. With 12 of 20 bytes read, it asks for 8.
        ssize_t n = ::recv(fd, out + got, length - got, 0);
        if (n == 0) return ReadResult::Closed;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return ReadResult::Failed;
        }
        got += static_cast<size_t>(n);
    }
    return ReadResult::Complete;
}

// Uses the same clock and the same rounding down to milliseconds as ReadFull, so the two can be
// compared. At 5 s and 250.9 ms, a time-out of 1000 gives 6250.
uint64_t SteadyDeadlineMs(uint32_t fromNowMs) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u + fromNowMs;
}

// Opens one semaphore set of the daemon's; -1 after logging on failure.
int OpenSemaphore(const std::string& keyPath, const char* shownPath, char projectId) {
    // ftok derives the key from the identity of an existing file and the low 8 bits of the project
    // id. The path must therefore exist and be the very file the daemon used.
    key_t key = ::ftok(keyPath.c_str(), projectId);
    if (key == -1) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Unable to allocate key for <%s:%c>", shownPath, projectId);
        return -1;
    }
    // A count of 0 and no flags open an existing set and never create one.
    int id = ::semget(key, 0, 0);
    if (id < 0) OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Unable to open semaphore for <%s:%c>", shownPath, projectId);
    return id;
}

enum class SegmentResult { Attached, Missing, Failed };

// Missing is kept apart from Failed because Handshake tolerates a missing counters segment but no
// other failure on it. The out pointer is written only when the result is Attached.
SegmentResult AttachSegment(const std::string& keyPath, const char* shownPath, char projectId, uint32_t size,
                            void** out) {
    key_t key = ::ftok(keyPath.c_str(), projectId);
    if (key == -1) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Unable to allocate key for <%s:%c>", shownPath, projectId);
        return SegmentResult::Failed;
    }
    // Without IPC_CREAT this finds only an existing segment, and it fails as well if that segment
    // is smaller than the size asked for.
    int id = ::shmget(key, size, 0);
    if (id < 0) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Unable to open memory for <%s:%c>", shownPath, projectId);
        return SegmentResult::Missing;
    }
    void* at = ::shmat(id, nullptr, 0);
    // shmat reports failure as -1 cast to a pointer, not as null.
    if (at == reinterpret_cast<void*>(-1)) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Unable to attach memory for <%s:%c>", shownPath, projectId);
        return SegmentResult::Failed;
    }
    *out = at;
    return SegmentResult::Attached;
}

// The handshake and the four IPC objects it names.
bool Handshake(TavixHandle* h) {
    // Runs before the receive thread exists, so it may use the socket and both buffers without a
    // lock. Whatever it has opened when it returns false stays in the handle, for
    // DisconnectSocketClient to release.
    SocketClient* c = &h->socketClient;
    TavixInitRequestHeader(c, c->sendBuffer, TAVIX_MSG_HANDSHAKE, kHeaderSize);
    // Kept for CheckHandshakeReply, which accepts only a reply that carries the same id.
    const uint16_t idBytes = IdBytes(c->sendBuffer);
    if (!SendAll(c->socket, c->sendBuffer, kHeaderSize)) {
        // Saved first, because the logging call may change errno before its arguments are of use.
        int err = errno;
        OutputLogU(LOG_SEV_WARN, LOG_CAT_NONE, "Error sending handshake request: %d-%s", err, std::strerror(err));
        return false;
    }
    uint16_t length = RecvReply(c->socket, c->recvBuffer, c->recvBufferSize, TAVIX_MSG_HANDSHAKE_REPLY,
                                ClientTimings().requestTimeoutMs);
    if (length == 0) {
        int err = errno;
        OutputLogU(LOG_SEV_WARN, LOG_CAT_NONE, "Error receiving handshake response: %d-%s", err, std::strerror(err));
        return false;
    }
    TavixHandshakeReply reply;
    if (!CheckHandshakeReply(c->recvBuffer, length, idBytes, &reply)) return false;

    // The key path names an appliance directory; it lies under the root prefix.
    const std::string keyPath = RootPath(reply.ipcKeyPath);
    const char* shown = reply.ipcKeyPath;
    h->countersSemId = OpenSemaphore(keyPath, shown, static_cast<char>(reply.countersSemProjectId));
    if (h->countersSemId < 0) return false;
    h->layoutSemId = OpenSemaphore(keyPath, shown, static_cast<char>(reply.layoutSemProjectId));
    if (h->layoutSemId < 0) return false;
    // Without the counters segment the counters readers fail; the rest works.
    if (AttachSegment(keyPath, shown, static_cast<char>(reply.countersSegProjectId),
                      TavixGetBE32(reply.countersSegmentSize), &h->countersSegment) == SegmentResult::Failed)
        return false;
    void* firmware = nullptr;
    SegmentResult attached = AttachSegment(keyPath, shown, static_cast<char>(reply.firmwareSegProjectId),
                                           TavixGetBE32(reply.firmwareSegmentSize), &firmware);
    h->firmwareSegment = static_cast<FirmwareTransferShared*>(firmware);
    // Unlike the counters segment, this one is required: Missing fails the handshake just as
    // Failed does.
    return attached == SegmentResult::Attached;
}

// A connected socket to the daemon's address, or -1 after the last attempt.
int ConnectWithRetries(const sockaddr_un& address, socklen_t addressLength) {
    for (int attempt = 1;; ++attempt) {
        // Each attempt gets a new socket, since the state of one whose connect failed is
        // unspecified. Failing to create a socket at all is not retried.
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), addressLength) == 0) return fd;
        int err = errno;
        ::close(fd);
        // Tested before the sleep, so the last failure returns at once: a limit of 3 attempts
        // would sleep twice.
        if (attempt >= TAVIX_CONNECT_ATTEMPTS) {
            OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Error connecting to sprockd: %d-%s", err, std::strerror(err));
            return -1;
        }
        SleepMs(ClientTimings().connectRetryMs);
    }
}

// Asks the kernel for the credentials it recorded for the process at the other end, so nothing the
// peer sends can influence the answer.
bool CheckPeer(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        int err = errno;
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Unable to identify the sprockd socket's peer: %d-%s", err,
                   std::strerror(err));
        return false;
    }
    // Compares against the effective uid: a process running as 1000 accepts a peer with uid 0 or
    // 1000 and refuses the rest.
    if (!PeerIsTrusted(cred.uid, ::geteuid())) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Refusing sprockd socket: its peer runs as uid %u, not as root or %u",
                   static_cast<unsigned>(cred.uid), static_cast<unsigned>(::geteuid()));
        return false;
    }
    return true;
}

// Stores the outcome in the slot that waits for this id and wakes its waiter. The whole update is
// made under the queue mutex, so a waiter that takes the mutex sees either none of it or all of
// it.
void HandleReply(SocketClient* c, const uint8_t* m, uint16_t length) {
    const uint8_t type = m[offsetof(TavixMessageHeader, type)];
    const uint16_t idBytes = IdBytes(m);
    MutexLock lock(&c->queueMutex);
    QueuedRequest* slot = nullptr;
    // The busy bit has to be tested along with the id, because a freed slot keeps its old
    // requestId.
    for (int i = 0; i < TAVIX_REQUEST_QUEUE_SIZE && slot == nullptr; ++i)
        if ((c->busyMask & (1u << i)) && c->slots[i].requestId == idBytes) slot = &c->slots[i];
    if (slot == nullptr) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Unable to find queue match for RequestId: %hu", IdValue(idBytes));
        return;
    }
    if (length < kResponseSize) {
        // Too short to carry a result: the request failed.
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Reply of type %hhu from sprockd is too short: %hu bytes", type, length);
        // Recording a failure and carrying on to the post lets the waiter return now instead of
        // sitting out its time-out.
        slot->result = TAVIX_RESULT_FAILED;
    } else {
        slot->result = TavixGetBE32(m + offsetof(TavixResponse, result));
    }
    std::free(slot->data);
    slot->data = nullptr;
    // Only this reply type has its payload kept. If the allocation fails, data stays null and a
    // waiter that asked for data gets 0, even though the result was OK.
    if (type == TAVIX_MSG_CAPABILITIES_REPLY && length >= kCapabilitiesReplySize) {
        slot->data = static_cast<uint8_t*>(std::malloc(kCapabilitiesSize));
        if (slot->data != nullptr)
            std::memcpy(slot->data, m + offsetof(TavixCapabilitiesReply, capabilities), kCapabilitiesSize);
    }
    // Giving the semaphore and testing the abandoned mark under the queue
    // mutex: a waiter that gives up takes the same mutex, so either it sees
    // the reply or the reply sees its mark and frees the slot.
    if (sem_post(&slot->semaphore) != 0) {
        int err = errno;
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Error releasing queued item semaphore! %d - %s", err,
                   std::strerror(err));
    }
    if (slot->abandoned) FreeSlotLocked(c, slot);  // its semaphore is back at the idle 1
}

void HandleNotification(TavixHandle* h, uint8_t type) {
    TavixEventCallbackFn callback;
    void* user;
    {
        // Callback and user pointer are read together so that they belong to the same
        // registration. The lock is dropped before the call because sending a message takes
        // apiMutex itself.
        MutexLock lock(&h->apiMutex);
        callback = h->eventCallback;
        user = h->eventUserData;
    }
    int event = EventForNotification(type);
    if (event < 0) {
        OutputLogU(LOG_SEV_WARN, LOG_CAT_NONE, "Unhandled notification type: %hhu", type);
        return;
    }
    // A program that reads the capabilities in its callback gets the new record.
    if (type == TAVIX_MSG_CAPABILITIES_CHANGED) {
        // Raised before the valid flag is cleared: a reader that sees the flag at 0 through an
        // acquire load also sees the new generation.
        __atomic_add_fetch(&h->capabilitiesGeneration, 1, __ATOMIC_ACQ_REL);
        __atomic_store_n(&h->capabilitiesValid, 0, __ATOMIC_RELEASE);
    }
    // This runs on the receive thread, so no further message is read until the callback returns.
    if (callback != nullptr) callback(user, event, 0);
}

// The only reader of the socket and of recvBuffer once it runs. It ends on the stop flag, on a
// header it rejects, or when the stream closes or fails, and DisconnectSocketClient joins it.
void* SocketClientRecvThread(void* arg) {
    TavixHandle* h = static_cast<TavixHandle*>(arg);
    SocketClient* c = &h->socketClient;
    uint8_t* buf = c->recvBuffer;
    uint64_t lastKeepAlive = 0;
    while (!g_bRecvThreadShutdown.load()) {
        if (h->keepAlive && GetTimeMs() - lastKeepAlive > ClientTimings().keepAliveIntervalMs) {
            // The time moves on only after a successful send, so a keep-alive refused because the
            // handle is not yet usable is tried again on the next round.
            if (TavixSendNotification(h, TAVIX_MSG_KEEP_ALIVE)) lastKeepAlive = GetTimeMs();
        }
        pollfd p{c->socket, POLLIN, 0};
        // The time-out bounds how long a quiet connection can put off the stop flag and the next
        // keep-alive.
        int ready = ::poll(&p, 1, TAVIX_RECEIVE_POLL_MS);
        if (ready < 0) {
            if (errno == EINTR) continue;  // a signal is no reason to stop listening
            OutputLogU(LOG_SEV_INFO, LOG_CAT_NONE, "Select canceled, most likely due to interrupt");
            break;
        }
        if (ready == 0) continue;

        ReadResult r = ReadFull(c->socket, buf, kHeaderSize, &g_bRecvThreadShutdown, 0);
        uint16_t length = 0;
        if (r == ReadResult::Complete) {
            length = CheckMessageHeader(buf, c->recvBufferSize);
            if (length == 0) break;  // nothing after it can be framed
            // A message may be a bare header, in which case there is no body to read.
            if (length > kHeaderSize)
                r = ReadFull(c->socket, buf + kHeaderSize, length - kHeaderSize, &g_bRecvThreadShutdown, 0);
        }
        if (r == ReadResult::Stopped) break;
        if (r != ReadResult::Complete) {
            OutputLogU(LOG_SEV_WARN, LOG_CAT_NONE, "Connection to sprockd lost");
            break;
        }
        HandleMessage(h, buf, length);
    }
    return nullptr;
}

}  // namespace

// Hands out a reference to one process-wide object. The code reads it afresh at each use, so a
// changed value applies from the next connect, wait or keep-alive check.
DaemonClientTimings& ClientTimings() {
    static DaemonClientTimings timings;
    return timings;
}

bool PeerIsTrusted(uid_t peer, uid_t self) { return peer == 0 || peer == self; }

// Returns -1 for an unknown type, so the event codes in the table must not be negative.
int EventForNotification(uint8_t type) {
    for (const auto& row : kNotificationEvents)
        if (row.type == type) return row.event;
    return -1;
}

// Returns the length of the whole message, header included, or 0 to reject it. The two cannot be
// confused, as an accepted length is at least kHeaderSize.
uint16_t CheckMessageHeader(const uint8_t* header, size_t capacity) {
    const uint8_t version = header[offsetof(TavixMessageHeader, version)];
    if (version != TAVIX_PROTOCOL_VERSION) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Error, invalid version from server: %hhu", version);
        return 0;
    }
    const uint16_t length = TavixGetBE16(header + offsetof(TavixMessageHeader, length));
    // The lower bound keeps length - kHeaderSize from wrapping in the callers' second read, and
    // the upper bound keeps that read inside their buffer.
    if (length < kHeaderSize || length > capacity) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Invalid message length from sprockd: %hu", length);
        return 0;
    }
    return length;
}

void HandleMessage(TavixHandle* h, const uint8_t* message, uint16_t length) {
    if (length < kHeaderSize) return;
    // TavixInitRequestHeader never gives a request the id 0, so a non-zero id marks a reply and
    // zero marks a notification.
    if (IdBytes(message) != 0)
        HandleReply(&h->socketClient, message, length);
    else
        HandleNotification(h, message[offsetof(TavixMessageHeader, type)]);
}

bool CheckHandshakeReply(const uint8_t* message, uint16_t length, uint16_t requestIdBytes, TavixHandshakeReply* out) {
    if (length != TAVIX_HANDSHAKE_REPLY_SIZE) {
        OutputLogU(LOG_SEV_WARN, LOG_CAT_NONE, "Error receiving handshake response: length was [%hu], expected [%u]",
                   length, static_cast<unsigned>(TAVIX_HANDSHAKE_REPLY_SIZE));
        return false;
    }
    // Copied before the remaining checks, so out may be filled even when the function returns
    // false. Use it only after true.
    std::memcpy(out, message, sizeof *out);
    if (IdBytes(message) != requestIdBytes) return false;
    const uint32_t result = TavixGetBE32(out->result);
    if (result != TAVIX_RESULT_OK) {
        OutputLogU(LOG_SEV_WARN, LOG_CAT_NONE, "Handshake refused by sprockd: result %u", result);
        return false;
    }
    // The terminator is looked for first because the path is then used as a C string. It must also
    // be absolute.
    if (std::memchr(out->ipcKeyPath, '\0', sizeof out->ipcKeyPath) == nullptr || out->ipcKeyPath[0] != '/') {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Invalid IPC key path in handshake response");
        return false;
    }
    return true;
}

bool SendAll(int socket, const void* data, size_t length) {
    const size_t n = static_cast<uint16_t>(length);
    ssize_t sent;
    do {
        // EINTR means nothing was sent, so repeating the call cannot duplicate bytes. A short
        // count is not resumed but reported as failure.
        sent = ::send(socket, data, n, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent >= 0 && static_cast<size_t>(sent) == n;
}

uint16_t RecvReply(int socket, uint8_t* buffer, size_t capacity, uint8_t expectedType, uint32_t timeoutMs) {
    // One deadline covers the whole search, so messages of other types cannot prolong it: with a
    // time-out of 1000 ms and a stray message after 700, 300 ms remain.
    const uint64_t deadline = SteadyDeadlineMs(timeoutMs);
    for (;;) {
        if (ReadFull(socket, buffer, kHeaderSize, nullptr, deadline) != ReadResult::Complete) return 0;
        const uint16_t length = CheckMessageHeader(buffer, capacity);
        if (length == 0) return 0;
        if (length > kHeaderSize &&
            ReadFull(socket, buffer + kHeaderSize, length - kHeaderSize, nullptr, deadline) != ReadResult::Complete)
            return 0;
        const uint8_t type = buffer[offsetof(TavixMessageHeader, type)];
        // A message of another type has been read to its end by now, so dropping it leaves the
        // stream at the start of the next header.
        if (type == expectedType) return length;
        OutputLogU(LOG_SEV_WARN, LOG_CAT_NONE, "Warning, received message type %hhu when expecting %hhu", type,
                   expectedType);
    }
}

// Fills in the header and, for requests, takes the next id. The counter has no lock of its own:
// callers hold apiMutex, or run before the handle is usable, as Handshake does.
void TavixInitRequestHeader(SocketClient* client, uint8_t* buffer, uint8_t type, uint16_t length) {
    uint16_t id = 0;
    if (type < TAVIX_MSG_FIRST_NOTIFICATION) {
        id = client->nextRequestId;
        client->nextRequestId = static_cast<uint16_t>(id + 1);
        // Skips 0 when the counter wraps, since 0 stands for a notification: 65535 is followed by
        // 1.
        if (client->nextRequestId == 0) client->nextRequestId = 1;
    }
    TavixFillMessageHeader(reinterpret_cast<TavixMessageHeader*>(buffer), type, id, length);
}

// Claims the lowest free slot, or returns null when none is left. Abandoned slots still count as
// taken until their reply arrives.
QueuedRequest* GetFreeRequestFromQueue(SocketClient* c, uint16_t requestIdBytes) {
    MutexLock lock(&c->queueMutex);
    for (int i = 0; i < TAVIX_REQUEST_QUEUE_SIZE; ++i) {
        const uint16_t bit = static_cast<uint16_t>(1u << i);
        // A slot whose semaphore could not be initialised is never handed out. With busyMask
        // 0x0007 and all slots ready, slot 3 is chosen and the mask becomes 0x000F.
        if ((c->busyMask & bit) || !(c->semaphoreReadyMask & bit)) continue;
        QueuedRequest* slot = &c->slots[i];
        slot->requestId = requestIdBytes;
        slot->abandoned = 0;
        slot->result = 0;
        c->busyMask = static_cast<uint16_t>(c->busyMask | bit);
        return slot;
    }
    return nullptr;
}

// The lock is gone when this returns, so the slot found may be freed or reused unless the caller
// owns that request.
QueuedRequest* FindRequestInQueue(SocketClient* c, uint16_t requestIdBytes) {
    MutexLock lock(&c->queueMutex);
    for (int i = 0; i < TAVIX_REQUEST_QUEUE_SIZE; ++i)
        if ((c->busyMask & (1u << i)) && c->slots[i].requestId == requestIdBytes) return &c->slots[i];
    return nullptr;
}

// Leaves the semaphore alone, so the caller must first bring it back to 1, as SendRequest does
// after a failed send.
void RemoveRequestFromQueue(SocketClient* c, QueuedRequest* slot) {
    MutexLock lock(&c->queueMutex);
    FreeSlotLocked(c, slot);
}

// For a caller that will not wait for its reply. It gives up the slot, so the pointer must not be
// passed to TavixWaitForResponse afterwards.
void AbandonRequest(SocketClient* c, QueuedRequest* slot) {
    if (SlotIndex(c, slot) < 0) return;
    MutexLock lock(&c->queueMutex);
    // Under the queue mutex the reply either has come (the semaphore is back
    // at 1) or will see the mark; HandleReply tests it under the same mutex.
    if (sem_trywait(&slot->semaphore) == 0) {
        // Puts back the count just taken, because the slot's next user expects the idle 1.
        sem_post(&slot->semaphore);
        FreeSlotLocked(c, slot);
    } else {
        slot->abandoned = 1;
    }
}

QueuedRequest* SendRequest(SocketClient* c, const uint8_t* message, uint16_t length) {
    // The slot is claimed before the send, because the receive thread may handle the reply before
    // send has even returned. The id comes from the message, so its header must already be filled
    // in.
    QueuedRequest* slot = GetFreeRequestFromQueue(c, IdBytes(message));
    if (slot == nullptr) return nullptr;
    // Takes the count down to 0, so that the waiter blocks until HandleReply posts. This too must
    // precede the send, or a quick reply's post could be the one taken.
    sem_trywait(&slot->semaphore);  // idle slots hold 1
    if (!SendAll(c->socket, message, length)) {
        // No reply will come, so the idle count is restored here before the slot is freed.
        sem_post(&slot->semaphore);
        RemoveRequestFromQueue(c, slot);
        return nullptr;
    }
    return slot;
}

int SendNotification(SocketClient* c, const uint8_t* message, uint16_t length) {
    return SendAll(c->socket, message, length) ? 1 : 0;
}

int InitSocketClient(TavixHandle* h) {
    SocketClient* c = &h->socketClient;
    // Set before anything can fail: ShutdownSocketClient closes any descriptor from 0 up.
    c->socket = -1;
    c->nextRequestId = 1;
    c->recvBuffer = static_cast<uint8_t*>(std::calloc(1, TAVIX_MESSAGE_BUFFER_SIZE));
    c->sendBuffer = static_cast<uint8_t*>(std::calloc(1, TAVIX_MESSAGE_BUFFER_SIZE));
    if (c->recvBuffer == nullptr || c->sendBuffer == nullptr) {
        ShutdownSocketClient(h);
        return 0;
    }
    c->recvBufferSize = TAVIX_MESSAGE_BUFFER_SIZE;
    c->sendBufferSize = TAVIX_MESSAGE_BUFFER_SIZE;
    if (pthread_mutex_init(&c->queueMutex, nullptr) != 0) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Error initializing mutex");
        ShutdownSocketClient(h);
        return 0;
    }
    if (pthread_cond_init(&c->waitersDone, nullptr) != 0) {
        // Destroyed by hand, since queueMutexReady is still 0 and ShutdownSocketClient would skip
        // it.
        pthread_mutex_destroy(&c->queueMutex);
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Error initializing mutex");
        ShutdownSocketClient(h);
        return 0;
    }
    // One flag stands for both the mutex and the condition variable, so it is set only once both
    // exist.
    c->queueMutexReady = 1;
    if (!ConnectSocketClient(h)) {
        ShutdownSocketClient(h);
        return 0;
    }
    return 1;
}

int ConnectSocketClient(TavixHandle* h) {
    SocketClient* c = &h->socketClient;
    const std::string path = RootPath(TAVIX_SOCKET_PATH);
    std::memset(&c->address, 0, sizeof c->address);
    c->address.sun_family = AF_UNIX;
    // Equality is refused as well, because the terminator needs a byte of its own.
    if (path.size() >= sizeof c->address.sun_path) {
        // A cut path would name some other socket.
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Socket path too long: %s", path.c_str());
        return 0;
    }
    std::memcpy(c->address.sun_path, path.c_str(), path.size() + 1);
    const socklen_t addressLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());

    c->socket = ConnectWithRetries(c->address, addressLength);
    // The order matters: the peer is checked before the first byte is sent to it, and nothing is
    // shared with the daemon until both steps succeed.
    if (c->socket < 0 || !CheckPeer(c->socket) || !Handshake(h)) {
        DisconnectSocketClient(h);
        return 0;
    }
    {
        MutexLock lock(&c->queueMutex);
        c->busyMask = 0;
        for (int i = 0; i < TAVIX_REQUEST_QUEUE_SIZE; ++i) {
            QueuedRequest* slot = &c->slots[i];
            slot->data = nullptr;
            slot->abandoned = 0;
            // The semaphore is shared between threads of this process only, and 1 is the idle
            // count that SendRequest takes.
            if (sem_init(&slot->semaphore, 0, 1) != 0) {
                OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Unable to initialize recv semaphore");
                // The slot stays out of semaphoreReadyMask, and the connection carries on with
                // fewer slots.
                continue;
            }
            c->semaphoreReadyMask = static_cast<uint16_t>(c->semaphoreReadyMask | (1u << i));
        }
    }
    // Cleared before the thread starts. Left at 1 by an earlier disconnect, it would end the new
    // thread at once.
    g_bRecvThreadShutdown = 0;
    // The receive thread takes no signals: the program's own threads get them.
    sigset_t all, old;
    sigfillset(&all);
    // A new thread inherits its creator's mask, so everything is blocked just around
    // pthread_create and the caller's own mask is then restored, whether or not the thread
    // started.
    pthread_sigmask(SIG_SETMASK, &all, &old);
    int rc = pthread_create(&c->recvThread, nullptr, SocketClientRecvThread, h);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Unable to start thread");
        DisconnectSocketClient(h);
        return 0;
    }
    c->recvThreadStarted = 1;
    // Comes last, since it lets other threads through Usable to everything prepared above.
    __atomic_store_n(&c->connected, 1, __ATOMIC_RELEASE);
    return 1;
}

// Undoes a connection from whatever stage it reached: each resource has its own marker, which is
// reset, so a second call finds nothing to do. It must not run in the event callback, because that
// is on the thread joined here.
void DisconnectSocketClient(TavixHandle* h) {
    SocketClient* c = &h->socketClient;
    if (c->recvThreadStarted) {
        // The thread has to be gone first, as it uses the socket, the receive buffer and the slots
        // released below.
        g_bRecvThreadShutdown = 1;
        pthread_join(c->recvThread, nullptr);
        c->recvThreadStarted = 0;
    }
    if (c->queueMutexReady) {
        MutexLock lock(&c->queueMutex);
        // Callers still waiting leave by their own time-out at the latest.
        while (c->waiters > 0) pthread_cond_wait(&c->waitersDone, &c->queueMutex);
        for (int i = 0; i < TAVIX_REQUEST_QUEUE_SIZE; ++i) {
            std::free(c->slots[i].data);
            c->slots[i].data = nullptr;
            // Destroying a semaphore that was never initialised is undefined, hence the mask.
            if (c->semaphoreReadyMask & (1u << i)) sem_destroy(&c->slots[i].semaphore);
        }
        c->semaphoreReadyMask = 0;
        c->busyMask = 0;
    }
    if (c->socket >= 0) {
        ::close(c->socket);
        c->socket = -1;
    }
    if (h->countersSegment != nullptr) {
        ::shmdt(h->countersSegment);
        h->countersSegment = nullptr;
    }
    if (h->firmwareSegment != nullptr) {
        ::shmdt(h->firmwareSegment);
        h->firmwareSegment = nullptr;
    }
    // The semaphore sets belong to the daemon, so only the ids are forgotten here and nothing is
    // removed.
    h->countersSemId = -1;
    h->layoutSemId = -1;
    __atomic_store_n(&c->connected, 0, __ATOMIC_RELEASE);
}

void ShutdownSocketClient(TavixHandle* h) {
    SocketClient* c = &h->socketClient;
    // Must come first: it locks the queue mutex destroyed below and joins the thread that reads
    // into recvBuffer.
    DisconnectSocketClient(h);
    if (c->queueMutexReady) {
        pthread_cond_destroy(&c->waitersDone);
        pthread_mutex_destroy(&c->queueMutex);
        c->queueMutexReady = 0;
    }
    // Either pointer may be null after a failed allocation in InitSocketClient, which free
    // accepts.
    std::free(c->sendBuffer);
    std::free(c->recvBuffer);
    c->sendBuffer = nullptr;
    c->recvBuffer = nullptr;
    c->sendBufferSize = 0;
    c->recvBufferSize = 0;
}

}  // namespace tavix

using tavix::MutexLock;

extern "C" {

// The length counts the header, so the payload is length - kHeaderSize bytes. A slot that is
// returned stays busy until it goes to TavixWaitForResponse or AbandonRequest.
QueuedRequest* TavixSendRequest(TavixHandle* h, uint8_t type, uint16_t length, const void* payload) {
    if (!tavix::Usable(h) || length < tavix::kHeaderSize || length > TAVIX_MESSAGE_BUFFER_SIZE) return nullptr;
    SocketClient* c = &h->socketClient;
    // Held from filling the buffer to the end of the send, because all senders share sendBuffer
    // and the id counter.
    MutexLock lock(&h->apiMutex);
    tavix::TavixInitRequestHeader(c, c->sendBuffer, type, length);
    if (length > tavix::kHeaderSize && payload != nullptr)
        std::memcpy(c->sendBuffer + tavix::kHeaderSize, payload, length - tavix::kHeaderSize);
    return tavix::SendRequest(c, c->sendBuffer, length);
}

// On success this returns with apiMutex locked. The caller writes its payload behind the header
// space and then calls TavixSendFilledRequest from the same thread, which unlocks it. After null
// the mutex is not held.
uint8_t* TavixGetSendBuffer(TavixHandle* h) {
    if (!tavix::Usable(h)) return nullptr;
    pthread_mutex_lock(&h->apiMutex);
    return h->socketClient.sendBuffer;
}

QueuedRequest* TavixSendFilledRequest(TavixHandle* h, uint8_t type, uint16_t length) {
    if (!tavix::Usable(h)) return nullptr;
    SocketClient* c = &h->socketClient;
    QueuedRequest* slot = nullptr;
    // A length out of range sends nothing but still goes on to the unlock below.
    if (length >= tavix::kHeaderSize && length <= TAVIX_MESSAGE_BUFFER_SIZE) {
        tavix::TavixInitRequestHeader(c, c->sendBuffer, type, length);
        slot = tavix::SendRequest(c, c->sendBuffer, length);
    }
    pthread_mutex_unlock(&h->apiMutex);
    return slot;
}

// Applies to the whole process and stays set. A wait in progress notices at the end of its slice,
// and a later one only checks whether its reply has already come.
void TavixCancelWaits(void) { tavix::g_bWaitsCancelled.store(true); }

// Returns 1 only for an OK result with any requested data copied. Either way the caller has given
// up the slot and must not use the pointer again.
int TavixWaitForResponse(TavixHandle* h, QueuedRequest* slot, void* destination, size_t size) {
    if (h == nullptr || slot == nullptr) return 0;
    SocketClient* c = &h->socketClient;
    if (tavix::SlotIndex(c, slot) < 0) return 0;
    {
        // Counted before the semaphore is touched, so DisconnectSocketClient cannot destroy it
        // during the wait.
        MutexLock lock(&c->queueMutex);
        ++c->waiters;
    }
    // A monotonic deadline: setting the clock (as request 6 does) must not
    // cut a wait short or stretch it. A destination larger than any reply's
    // data gives up at once; the reply still frees the slot.
    const bool sizeOk = size <= tavix::kCapabilitiesSize;
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    AddMsToTimespec(tavix::ClientTimings().requestTimeoutMs, &deadline);
    // The wait goes in slices, so that a cancel is seen soon.
    int rc = -1;
    while (sizeOk && !tavix::g_bWaitsCancelled.load()) {
        timespec slice;
        clock_gettime(CLOCK_MONOTONIC, &slice);
        AddMsToTimespec(TAVIX_RECEIVE_POLL_MS, &slice);
        // True when the slice would reach the deadline, which is then used instead: a slice ending
        // at 10.05 s against a deadline of 10.00 s waits until 10.00.
        const bool last = slice.tv_sec > deadline.tv_sec ||
                          (slice.tv_sec == deadline.tv_sec && slice.tv_nsec >= deadline.tv_nsec);
        rc = sem_clockwait(&slot->semaphore, CLOCK_MONOTONIC, last ? &deadline : &slice);
        // Goes on after a signal or after an ordinary slice that ran out. It stops on a reply, at
        // the final deadline or on any other error.
        if (rc == 0 || (errno != EINTR && (errno != ETIMEDOUT || last))) break;
    }

    MutexLock lock(&c->queueMutex);
    // The second test catches a reply that was posted after the wait gave up but before the mutex
    // was taken.
    const bool replied = rc == 0 || sem_trywait(&slot->semaphore) == 0;
    if (!replied) {
        // No reply: the slot stays in use until the reply frees it.
        slot->abandoned = 1;
        tavix::WaiterLeftLocked(c);
        return 0;
    }
    int ok = sizeOk && slot->result == TAVIX_RESULT_OK ? 1 : 0;
    // Without a destination only the result counts. A smaller size copies just the first bytes of
    // the data, and an OK reply that brought no data turns into a failure.
    if (ok && destination != nullptr && size != 0) {
        if (slot->data != nullptr)
            std::memcpy(destination, slot->data, size);
        else
            ok = 0;
    }
    // Back to the idle 1 before the slot is freed for its next user.
    sem_post(&slot->semaphore);
    tavix::FreeSlotLocked(c, slot);
    tavix::WaiterLeftLocked(c);
    return ok;
}

int TavixSendNotification(TavixHandle* h, uint8_t type) {
    if (!tavix::Usable(h)) return 0;
    SocketClient* c = &h->socketClient;
    // The receive thread sends its keep-alives through here, so a caller must not already hold
    // apiMutex.
    MutexLock lock(&h->apiMutex);
    tavix::TavixInitRequestHeader(c, c->sendBuffer, type, tavix::kHeaderSize);
    if (!tavix::SendNotification(c, c->sendBuffer, tavix::kHeaderSize)) {
        int err = errno;
        OutputLogU(LOG_SEV_WARN, LOG_CAT_NONE, "Unable to send notification (%hhu) to sprockd: %d - %s", type, err,
                   std::strerror(err));
        return 0;
    }
    return 1;
}

}  // extern "C"
