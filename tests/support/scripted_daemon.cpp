// scripted_daemon.cpp - a stand-in hardware daemon for wire-protocol tests.
#include "scripted_daemon.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tavixtest {

namespace {

// Plays the daemon's side of a Unix socket protocol and creates the IPC objects that go with it. A
// single thread in run() polls, cuts the input into messages and passes each to dispatch(), which
// records it and queues answers that a later pass sends. Test threads leave scripts, broadcasts
// and flags under mutex_, wake the loop through a pipe and wait on cond_. While the thread runs,
// only it touches pending_ and changes clients_, so it reads both without the lock but changes
// clients_ under it.
constexpr size_t kMaxMessage = 8192;
// The last project id is at offset 282, so the reply is 283 bytes long.
constexpr uint16_t kHandshakeReplyLength = 283;
// 16 bytes of header and result, then 168 bytes of capabilities.
constexpr uint16_t kCapabilitiesReplyLength = 184;
constexpr uint32_t kCountersSegmentSize = 903984;
constexpr uint32_t kFirmwareSegmentSize = 11876;
// The handshake reply carries this path as it stands, while createIpc() resolves it under the
// temporary root before calling ftok().
constexpr const char* kIpcKeyPath = "/var/hwconfig";

// Writes the high byte first: 283 (0x011b) becomes 0x01, 0x1b. The buffer must already reach past
// at + 1, as nothing here grows it.
void PutBE16(Bytes& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}
void PutBE32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
uint16_t GetBE16(const Bytes& b, size_t at) {
    return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}
uint32_t GetBE32(const Bytes& b, size_t at) {
    return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// The IPC objects, in the daemon's order of creation.
struct IpcObject {
    char projectId;
    bool semaphore;
    // The initial value of a semaphore, or the size in bytes of a shared memory segment.
    uint32_t sizeOrValue;
};
// ipcIds_ uses the same indexes, and layoutSemaphoreValue() relies on 'L' being at index 1.
constexpr IpcObject kIpcObjects[4] = {
    {'S', true, 16},
    {'L', true, 1},
    {'M', false, kCountersSegmentSize},
    {'F', false, kFirmwareSegmentSize},
};

// Notifications that a client sends and the daemon takes without a reply.
bool IsClientNotification(uint8_t type) {
    switch (type) {
    case 128: case 129: case 131: case 132: case 143: return true;
    default: return false;
    }
}

// The inner message of a forwarded event as the daemon passes it on (version
// 1, requestId 0, its own length); none when the outer message does not hold
// it whole or it is not one of the events clients forward (130, 133, 134).
Bytes ForwardedInner(const Bytes& m) {
    // Two headers of 8 bytes each are the least that can be read; this also keeps the size() - 8
    // below from wrapping.
    if (m.size() < 16) return {};
    // The inner message starts at offset 8, so its length field is at 8 + 6 and its type at 8 + 1.
    const uint16_t length = GetBE16(m, 14);
    const uint8_t type = m[9];
    // The inner length counts its own header and must fit in what follows the outer one: in a
    // 24-byte message 16 passes and 17 does not.
    if (length < 8 || length > m.size() - 8) return {};
    if (type != 130 && type != 133 && type != 134) return {};
    // Bytes after the inner length are dropped, so the length field copied along stays right.
    Bytes inner(m.begin() + 8, m.begin() + 8 + length);
    inner[0] = 1;
    PutBE16(inner, 2, 0);
    return inner;
}

}  // namespace

// ---- The protocol's bytes ------------------------------------------------

Bytes WireHeader(uint8_t type, uint16_t requestId, uint16_t length, uint8_t version) {
    // Bytes 4 and 5 are never set and stay zero.
    Bytes b(8, 0);
    b[0] = version;
    b[1] = type;
    PutBE16(b, 2, requestId);
    PutBE16(b, 6, length);
    return b;
}

Bytes WireResponse(uint8_t type, uint16_t requestId, uint32_t result) {
    Bytes b = WireHeader(type, requestId, 16);
    b.resize(16, 0);
    PutBE32(b, 8, result);
    return b;
}

Bytes WireHandshakeReply(uint16_t requestId) {
    Bytes b = WireResponse(65, requestId, 0);
    b.resize(kHandshakeReplyLength, 0);
    // WireResponse() wrote 16 as the length, so it must be replaced after the reply has grown.
    PutBE16(b, 6, kHandshakeReplyLength);
    PutBE32(b, 19, kCountersSegmentSize);
    PutBE32(b, 23, kFirmwareSegmentSize);
    // The path field runs from 27 to 278, 252 bytes; the copy includes the NUL and the rest is
    // zero from the resize.
    std::memcpy(b.data() + 27, kIpcKeyPath, std::strlen(kIpcKeyPath) + 1);
    // The reply's order is S, M, L, F, not the creation order S, L, M, F of kIpcObjects.
    b[279] = 'S';
    b[280] = 'M';
    b[281] = 'L';
    b[282] = 'F';
    return b;
}

Bytes WireCapabilitiesReply(uint16_t requestId, const Bytes& capabilities168) {
    Bytes b = WireResponse(67, requestId, 0);
    PutBE16(b, 6, kCapabilitiesReplyLength);
    b.resize(16);
    Bytes caps = capabilities168;
    // Shorter input is padded with zeros and longer input cut, so the reply always matches its
    // length field of 184.
    caps.resize(168, 0);
    b.insert(b.end(), caps.begin(), caps.end());
    return b;
}

Bytes WireNotification(uint8_t type) { return WireHeader(type, 0, 8); }

Bytes WireForwardedEvent(uint8_t innerType, const Bytes& body) {
    // Each length counts its own header: a body of 2 bytes gives 10 inside and 18 outside. Both
    // are cast to 16 bits, so a body may have at most 65519 bytes.
    const auto innerLength = static_cast<uint16_t>(8 + body.size());
    Bytes b = WireHeader(135, 0, static_cast<uint16_t>(8 + innerLength));
    Bytes inner = WireHeader(innerType, 0, innerLength);
    b.insert(b.end(), inner.begin(), inner.end());
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// Type 64 is the plain result, used for every request without a reply type of its own.
uint8_t WireReplyTypeFor(uint8_t requestType) {
    switch (requestType) {
    case 1: return 65;
    case 2: return 66;
    case 3: return 67;
    case 4: case 5: case 9: return 68;
    default: return 64;
    }
}

// 0 means that the type is not a request; dispatch() uses this to choose between the request path
// and the handling of events and unknown types.
uint16_t WireRequestLength(uint8_t requestType) {
    switch (requestType) {
    case 1: case 2: case 3: case 4: case 5: case 9: case 10: case 11: return 8;
    case 6: case 7: return 12;
    default: return 0;
    }
}

// Returns the first mismatch as text, or an empty string when all is well. The size is tested
// first so that the field reads below stay inside the message.
std::string CheckWireHeader(const Bytes& m, uint8_t type, uint16_t requestId, uint16_t length) {
    if (m.size() < 8) return "message of " + std::to_string(m.size()) + " bytes has no whole header";
    if (m[0] != 1) return "version byte is " + std::to_string(m[0]) + ", not 1";
    if (m[1] != type) return "type is " + std::to_string(m[1]) + ", not " + std::to_string(type);
    if (GetBE16(m, 2) != requestId)
        return "requestId is " + std::to_string(GetBE16(m, 2)) + ", not " + std::to_string(requestId);
    if (GetBE16(m, 6) != length)
        return "length field is " + std::to_string(GetBE16(m, 6)) + ", not " + std::to_string(length);
    if (m.size() != length)
        return "message is " + std::to_string(m.size()) + " bytes, length field says " + std::to_string(length);
    return {};
}

std::string CheckWireResponse(const Bytes& m, uint8_t type, uint16_t requestId, uint32_t result) {
    // Passing this check with length 16 proves that the message is 16 bytes long, so the result at
    // 8 can be read.
    std::string e = CheckWireHeader(m, type, requestId, 16);
    if (!e.empty()) return e;
    if (GetBE32(m, 8) != result)
        return "result is " + std::to_string(GetBE32(m, 8)) + ", not " + std::to_string(result);
    return {};
}

// Checks the header and the result only; the 168 capability bytes are not compared.
std::string CheckCapabilitiesReply(const Bytes& m, uint16_t requestId) {
    std::string e = CheckWireHeader(m, 67, requestId, kCapabilitiesReplyLength);
    if (!e.empty()) return e;
    if (GetBE32(m, 8) != 0) return "capabilities result is " + std::to_string(GetBE32(m, 8));
    return {};
}

std::string CheckHandshakeReply(const Bytes& m, uint16_t requestId) {
    std::string e = CheckWireHeader(m, 65, requestId, kHandshakeReplyLength);
    if (!e.empty()) return e;
    if (GetBE32(m, 8) != 0) return "handshake result is " + std::to_string(GetBE32(m, 8));
    if (GetBE32(m, 19) != kCountersSegmentSize)
        return "counters segment size at 19 is " + std::to_string(GetBE32(m, 19));
    if (GetBE32(m, 23) != kFirmwareSegmentSize)
        return "firmware segment size at 23 is " + std::to_string(GetBE32(m, 23));
    const char* path = reinterpret_cast<const char*>(m.data() + 27);
    // The NUL must be found inside the field before strcmp() and the error text treat it as a C
    // string.
    if (std::memchr(path, '\0', 252) == nullptr) return "ipcKeyPath has no NUL within 252 bytes";
    if (std::strcmp(path, kIpcKeyPath) != 0) return std::string("ipcKeyPath is \"") + path + "\"";
    if (m[279] != 'S' || m[280] != 'M' || m[281] != 'L' || m[282] != 'F')
        return "project ids at 279-282 are not 'S' 'M' 'L' 'F'";
    return {};
}

// ---- The scripted daemon -------------------------------------------------

struct ScriptedDaemon::Client {
    // Taken from the running accept count and not reused, so a send queued for a closed client
    // cannot reach a newer one.
    int no;
    // closeClient() sets this to -1 to mark the entry for removal.
    int fd;
    // Received bytes that do not yet make a whole message.
    Bytes buffer;
};

// One queued action for a client: the bytes are sent first, then the connection closes if hangUp
// is set. Empty bytes with hangUp only close it.
struct ScriptedDaemon::Pending {
    int clientNo;
    Bytes bytes;
    // The earliest time to send; an entry that is held also waits for releaseHeld().
    std::chrono::steady_clock::time_point when;
    bool hangUp;
    bool held;
};

ScriptedDaemon::ScriptedDaemon(Options options) : options_(options) {
    // ftok uses only part of the directory's inode number, so a fresh root can
    // name objects that another test's root created; take another root then.
    for (int attempt = 0;; ++attempt) {
        // The new root is made while the old one still exists, so the two directories cannot share
        // an inode number and the keys get a real chance to differ.
        auto next = std::make_unique<TempRoot>();
        root_.reset();  // the old root's destructor clears TAVIX_ROOT
        root_ = std::move(next);
        setenv("TAVIX_ROOT", root_->dir().c_str(), 1);
        if (!options_.createIpc || createIpc()) break;
        if (attempt == 64) throw std::runtime_error("scripted daemon: no root without colliding IPC keys");
    }
    // Non-blocking at both ends: a full pipe cannot stall wake(), and the loop that drains it ends
    // when it is empty.
    if (::pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe");
    if (options_.listen) {
        std::string path = socketPath();
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The path and its NUL must both fit, as the copy below takes size() + 1 bytes.
        if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long: " + path);
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listenFd_ < 0) throw std::runtime_error("socket");
        if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 16) != 0)
            throw std::runtime_error("bind " + path + ": " + std::strerror(errno));
        ::chmod(path.c_str(), 0666);
    }
    // The thread starts last, when the IPC objects and the listening socket are ready, so a client
    // can connect as soon as the constructor returns.
    thread_ = std::thread([this] { run(); });
}

ScriptedDaemon::~ScriptedDaemon() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    // The thread may be in a poll() without a time-out and would not see stop_ by itself. After
    // the join nothing else uses the clients and descriptors, so they are closed without the lock.
    wake();
    if (thread_.joinable()) thread_.join();
    for (auto& c : clients_) ::close(c->fd);
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        ::unlink(socketPath().c_str());
    }
    ::close(wakePipe_[0]);
    ::close(wakePipe_[1]);
    removeIpc();
}

std::string ScriptedDaemon::socketPath() const { return root_->path("/tmp/sprock.sock"); }

// Creates the four objects, or returns false when a key is already in use, which makes the
// constructor try another root. Any other failure throws.
bool ScriptedDaemon::createIpc() {
    std::string keyPath = root_->path(kIpcKeyPath);
    for (int i = 0; i < 4; ++i) {
        const IpcObject& o = kIpcObjects[i];
        key_t key = ::ftok(keyPath.c_str(), o.projectId);
        if (key == -1) throw std::runtime_error("ftok " + keyPath);
        // IPC_EXCL makes an existing object an EEXIST error instead of attaching to one that
        // belongs to another test.
        int id = o.semaphore ? ::semget(key, 1, IPC_CREAT | IPC_EXCL | 0666)
                             : ::shmget(key, o.sizeOrValue, IPC_CREAT | IPC_EXCL | 0666);
        if (id < 0) {
            // errno is saved because the calls in removeIpc() can overwrite it. Only ids recorded
            // in ipcIds_ are removed, so the object that collided is left alone.
            int err = errno;
            removeIpc();
            if (err == EEXIST) return false;
            throw std::runtime_error(std::string("IPC object ") + o.projectId + ": " + std::strerror(err));
        }
        ipcIds_[i] = id;
        if (o.semaphore) {
            ::semctl(id, 0, SETVAL, static_cast<int>(o.sizeOrValue));
        } else {
            void* at = ::shmat(id, nullptr, 0);
            if (at == reinterpret_cast<void*>(-1)) throw std::runtime_error("shmat");
            std::memset(at, 0, o.sizeOrValue);
            if (o.projectId == 'M') {
                const uint16_t capacity = 1200;
                // Stored in the host's byte order, unlike the big-endian fields on the socket.
                std::memcpy(at, &capacity, sizeof capacity);
            }
            ::shmdt(at);
        }
    }
    return true;
}

void ScriptedDaemon::removeIpc() {
    for (const IpcObject& o : kIpcObjects) removeIpcObject(o.projectId);
}

// An id that is unknown, was not created or is already removed is skipped, so the destructor can
// run after a test has removed an object itself.
void ScriptedDaemon::removeIpcObject(char projectId) {
    for (int i = 0; i < 4; ++i) {
        if (kIpcObjects[i].projectId != projectId || ipcIds_[i] < 0) continue;
        if (kIpcObjects[i].semaphore)
            ::semctl(ipcIds_[i], 0, IPC_RMID);
        else
            ::shmctl(ipcIds_[i], IPC_RMID, nullptr);
        ipcIds_[i] = -1;
    }
}

// Returns -1 when the semaphore was not created or has been removed.
int ScriptedDaemon::layoutSemaphoreValue() const {
    return ipcIds_[1] < 0 ? -1 : ::semctl(ipcIds_[1], 0, GETVAL);
}

// The byte's value does not matter. If the pipe is full, the loop already has a wake-up waiting
// and the failed write loses nothing.
void ScriptedDaemon::wake() {
    char c = 'w';
    (void)!::write(wakePipe_[1], &c, 1);
}

// This reply stays in force for every later request of the type until another call replaces it.
void ScriptedDaemon::script(uint8_t requestType, ScriptedReply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    scripts_[requestType] = std::move(reply);
}

// Replies queued here are used once each, in order, before the lasting one from script().
void ScriptedDaemon::scriptOnce(uint8_t requestType, ScriptedReply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    onceScripts_[requestType].push_back(std::move(reply));
}

void ScriptedDaemon::setCapabilities(const Bytes& capabilities168) {
    std::lock_guard<std::mutex> lock(mutex_);
    capabilities_ = capabilities168;
    capabilities_.resize(168, 0);
}

// The bytes go to the clients connected when the loop takes them, not to those connected at the
// time of this call; with none connected they are dropped.
void ScriptedDaemon::sendToAll(const Bytes& bytes) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        broadcasts_.push_back(bytes);
    }
    wake();
}

// Only asks for the hang-up and returns at once; waitForConnected(0) tells when the loop has done
// it.
void ScriptedDaemon::hangUp() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        hangUpRequested_ = true;
    }
    wake();
}

// Frees the replies that are held when the loop sees the flag; those queued later are held again
// until another call.
void ScriptedDaemon::releaseHeld() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        releaseRequested_ = true;
    }
    wake();
}

std::vector<ReceivedMessage> ScriptedDaemon::received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

// Type 0 counts messages of every type.
size_t ScriptedDaemon::count(uint8_t type) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count_if(received_.begin(), received_.end(),
                                             [type](const ReceivedMessage& m) { return type == 0 || m.type == type; }));
}

// n is the total since the start, not the number of new messages, so the call returns at once when
// enough have already arrived.
bool ScriptedDaemon::waitFor(uint8_t type, size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, timeout, [&] {
        return static_cast<size_t>(std::count_if(received_.begin(), received_.end(), [type](const ReceivedMessage& m) {
                   return type == 0 || m.type == type;
               })) >= n;
    });
}

int ScriptedDaemon::connectedClients() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(clients_.size());
}

// Unlike connectedClients(), this does not go down when a client leaves.
int ScriptedDaemon::acceptedClients() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return accepted_;
}

// Waits for exactly n clients, not for at least n.
bool ScriptedDaemon::waitForConnected(int n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, timeout, [&] { return static_cast<int>(clients_.size()) == n; });
}

// One-time replies come first, then the lasting one, then a default ScriptedReply. The lasting one
// is copied, so it stays for the next request.
ScriptedReply ScriptedDaemon::takeScript(uint8_t type) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto once = onceScripts_.find(type);
    if (once != onceScripts_.end() && !once->second.empty()) {
        ScriptedReply r = std::move(once->second.front());
        once->second.erase(once->second.begin());
        return r;
    }
    auto it = scripts_.find(type);
    return it != scripts_.end() ? it->second : ScriptedReply{};
}

// Runs on the loop's thread, so pending_ needs no lock. Nothing is sent here; the next pass of
// run() sends what is due.
void ScriptedDaemon::queueSend(int clientNo, Bytes bytes, std::chrono::steady_clock::time_point when, bool hangUp,
                               bool held) {
    pending_.push_back(Pending{clientNo, std::move(bytes), when, hangUp, held});
}

// Locks mutex_ itself, so the caller must not hold it. The erase destroys the Client, so c and any
// iterator into clients_ are invalid afterwards; callers leave their loop or return at once.
void ScriptedDaemon::closeClient(Client& c) {
    std::lock_guard<std::mutex> lock(mutex_);
    ::close(c.fd);
    c.fd = -1;
    clients_.erase(std::remove_if(clients_.begin(), clients_.end(), [](const auto& p) { return p->fd < 0; }),
                   clients_.end());
    cond_.notify_all();
}

void ScriptedDaemon::takeBroadcasts() {
    std::vector<Bytes> broadcasts;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The swap keeps the lock short and leaves the shared list empty for new broadcasts.
        broadcasts.swap(broadcasts_);
    }
    const auto now = std::chrono::steady_clock::now();
    for (auto& b : broadcasts)
        for (auto& c : clients_) queueSend(c->no, b, now, false);
}

void ScriptedDaemon::dispatch(Client& c, const Bytes& m) {
    // What a test sent before its request went out goes out before the reply.
    takeBroadcasts();
    const uint8_t type = m[1];
    const uint16_t id = GetBE16(m, 2);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The message is recorded and announced before its answer is even queued, so a test that
        // waitFor() has released cannot assume that the reply is out.
        received_.push_back(ReceivedMessage{c.no, m[0], type, id, m});
    }
    cond_.notify_all();

    const auto now = std::chrono::steady_clock::now();
    bool scripted;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // operator[] may leave an empty list behind, which is why takeScript() also checks for
        // emptiness.
        scripted = scripts_.count(type) != 0 || !onceScripts_[type].empty();
    }
    const bool request = WireRequestLength(type) != 0;
    // A script takes precedence over the built-in handling: even a notification or an unknown type
    // is answered once a script exists for it.
    if (!request && !scripted) {
        if (type == 135) {
            // A forwarded event: its whole inner message goes to every client,
            // the sender included, when it is one that clients forward.
            Bytes inner = ForwardedInner(m);
            if (!inner.empty()) {
                std::lock_guard<std::mutex> lock(mutex_);
                // The loop takes this at its next takeBroadcasts(). No wake() is needed, as this
                // code runs on the loop's own thread.
                broadcasts_.push_back(std::move(inner));
            }
        } else if (type == 142) {
            // Factory clean is answered with a result whose requestId is 0.
            queueSend(c.no, WireResponse(64, 0, 0), now, false);
        } else if (!IsClientNotification(type)) {
            // A type the daemon does not serve, also one that only the daemon
            // sends: result 2, then the connection closes.
            queueSend(c.no, WireResponse(64, id, 2), now, true);
        }
        return;
    }

    ScriptedReply s = takeScript(type);
    Bytes reply;
    if (type == 1) {
        reply = WireHandshakeReply(id);
        // A non-zero result changes only these four bytes; the reply keeps its full length and its
        // other fields.
        PutBE32(reply, 8, s.result);
    } else if (type == 3) {
        std::lock_guard<std::mutex> lock(mutex_);
        reply = WireCapabilitiesReply(id, capabilities_);
        PutBE32(reply, 8, s.result);
    } else {
        reply = WireResponse(WireReplyTypeFor(type), id, s.result);
    }
    // The edit comes last, on the finished bytes, so a test can change any field, the length
    // included.
    if (s.edit) s.edit(reply);
    const auto when = now + s.delay;
    // These bytes share the reply's time, and the stable sort in run() keeps them ahead of it.
    if (!s.before.empty()) queueSend(c.no, s.before, when, false, s.held);
    // With send off, hangUp closes the connection without an answer; with both off the client gets
    // no reply at all.
    if (s.send)
        queueSend(c.no, std::move(reply), when, s.hangUp, s.held);
    else if (s.hangUp)
        queueSend(c.no, {}, when, true, s.held);
}

void ScriptedDaemon::handleReadable(Client& c) {
    uint8_t chunk[kMaxMessage];
    ssize_t n = ::recv(c.fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    // 0 means that the client closed its side; other errors are treated the same way.
    if (n <= 0) {
        closeClient(c);
        return;
    }
    c.buffer.insert(c.buffer.end(), chunk, chunk + n);
    while (c.fd >= 0 && c.buffer.size() >= 8) {
        if (c.buffer[0] != 1) {
            // A wrong version: result 1, then the connection closes.
            queueSend(c.no, WireResponse(64, GetBE16(c.buffer, 2), 1), std::chrono::steady_clock::now(), true);
            std::lock_guard<std::mutex> lock(mutex_);
            // The whole buffer is recorded, not one message, because the length field is not used
            // when the version is wrong.
            received_.push_back(ReceivedMessage{c.no, c.buffer[0], c.buffer[1], GetBE16(c.buffer, 2), c.buffer});
            cond_.notify_all();
            c.buffer.clear();
            return;
        }
        const uint16_t length = GetBE16(c.buffer, 6);
        // A length below 8 could not cover the header, and 0 would take nothing from the buffer
        // and loop forever. The connection closes without an answer.
        if (length < 8 || length > kMaxMessage) {
            closeClient(c);
            return;
        }
        // The rest has not arrived yet; what is here stays in the buffer for the next read.
        if (c.buffer.size() < length) return;
        Bytes message(c.buffer.begin(), c.buffer.begin() + length);
        c.buffer.erase(c.buffer.begin(), c.buffer.begin() + length);
        dispatch(c, message);
    }
}

void ScriptedDaemon::run() {
    for (;;) {
        bool hangUp;
        bool release;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_) return;
            // Each flag is read and cleared under one lock, so a request made after this point
            // stays set for the next pass.
            hangUp = hangUpRequested_;
            hangUpRequested_ = false;
            release = releaseRequested_;
            releaseRequested_ = false;
        }
        takeBroadcasts();
        const auto now = std::chrono::steady_clock::now();

        // Send what is due, in the order it was queued.
        std::stable_sort(pending_.begin(), pending_.end(),
                         [](const Pending& a, const Pending& b) { return a.when < b.when; });
        // Held replies are released before the send loop, so those already due go out in this same
        // pass.
        if (release)
            for (Pending& p : pending_) p.held = false;
        // The list is sorted by time, so the loop can stop at the first entry not yet due. Held
        // entries are stepped over and kept, and later ones may overtake them.
        for (auto it = pending_.begin(); it != pending_.end() && it->when <= now;) {
            if (it->held) {
                ++it;
                continue;
            }
            Pending p = std::move(*it);
            it = pending_.erase(it);
            // If the client has gone, no number matches and the entry is dropped.
            for (auto& c : clients_) {
                if (c->no != p.clientNo || c->fd < 0) continue;
                // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE
                // that would end the test process.
                if (!p.bytes.empty()) (void)!::send(c->fd, p.bytes.data(), p.bytes.size(), MSG_NOSIGNAL);
                if (p.hangUp) closeClient(*c);
                // Needed after closeClient(), which has changed the list this loop walks.
                break;
            }
        }
        // Comes after the send loop, so what was due is sent before the connections close; delayed
        // and held entries are then discarded.
        if (hangUp) {
            while (!clients_.empty()) closeClient(*clients_.front());
            pending_.clear();
        }

        std::vector<pollfd> fds;
        fds.push_back({wakePipe_[0], POLLIN, 0});
        if (listenFd_ >= 0) fds.push_back({listenFd_, POLLIN, 0});
        // 2 with a listening socket and 1 without, as the wake pipe always has index 0.
        const size_t firstClient = fds.size();
        for (auto& c : clients_) fds.push_back({c->fd, POLLIN, 0});
        int timeout = -1;
        // Held entries set no time-out: if nothing else is queued, poll() waits until a descriptor
        // is ready or wake() is called.
        auto next = std::find_if(pending_.begin(), pending_.end(), [](const Pending& p) { return !p.held; });
        if (next != pending_.end()) {
            auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next->when -
                                                                              std::chrono::steady_clock::now());
            // The conversion drops fractions of a millisecond, and the added 1 keeps poll() from
            // returning early: 2.7 ms left gives 3. An entry long overdue gives 0, not a negative
            // value, which would wait forever.
            timeout = static_cast<int>(std::max<int64_t>(0, wait.count() + 1));
        }
        if (::poll(fds.data(), fds.size(), timeout) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents & POLLIN) {
            char drain[64];
            // Empties the pipe, so many wake() calls cost a single pass; the read fails once
            // nothing is left.
            while (::read(wakePipe_[0], drain, sizeof drain) > 0) {
            }
        }
        if (listenFd_ >= 0 && (fds[1].revents & POLLIN)) {
            int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                clients_.push_back(std::make_unique<Client>(Client{accepted_++, fd, {}}));
                cond_.notify_all();
            }
        }
        // Only the clients that were polled; accepted ones wait for the next pass.
        std::vector<int> ready;
        // Descriptors are collected first because handling one client can remove it from clients_;
        // each is then looked up afresh.
        for (size_t i = firstClient; i < fds.size(); ++i)
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) ready.push_back(fds[i].fd);
        for (int fd : ready) {
            for (auto& c : clients_) {
                if (c->fd == fd) {
                    handleReadable(*c);
                    // handleReadable() may have erased this client, so the loop over clients_ must
                    // not go on.
                    break;
                }
            }
        }
    }
}

}  // namespace tavixtest
