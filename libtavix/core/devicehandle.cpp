// devicehandle.cpp - the device handle and the commands that act on the device.
//
// A TavixHandle ties together the key context, the daemon connection, the
// filter parser and the new-alert hook; through it programs receive events,
// take layout transactions, read the cached capabilities and reboot, reset
// and set the time and power options of the appliance. The end-user
// agreement state lives here too.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/sem.h>
#include <unistd.h>

#include "core/daemonclient.h"
#include "core/rootpath.h"
#include "tavix.h"

namespace tavix {
namespace {

class ApiLock {
public:
    explicit ApiLock(TavixHandle* h) : m_(&h->apiMutex) { pthread_mutex_lock(m_); }
    ~ApiLock() { pthread_mutex_unlock(m_); }
    ApiLock(const ApiLock&) = delete;
    ApiLock& operator=(const ApiLock&) = delete;

private:
    pthread_mutex_t* m_;
};

// The inner notification of each forwarded event kind.
constexpr uint8_t kForwardedKinds[] = {TAVIX_MSG_LAYOUT_ACTIVATED, TAVIX_MSG_CAPABILITIES_CHANGED,
                                       TAVIX_MSG_NEW_ALERT};

void NewAlertHook(void* context) { ForwardNewAlertEvent(static_cast<TavixHandle*>(context)); }

// Clean-up of a failed InitTavixEx.
void UndoInit(TavixHandle* h, bool socketClient) {
    if (socketClient) ShutdownSocketClient(h);
    LicenseSecCleanup();
    pthread_mutex_destroy(&h->apiMutex);
    h->apiMutexReady = 0;
}

// One operation on semaphore 'L'; a signal does not abandon the wait.
bool LayoutSemOp(TavixHandle* h, short delta) {
    sembuf op{};
    op.sem_num = 0;
    op.sem_op = delta;
    op.sem_flg = SEM_UNDO;  // a holder that dies gives the unit back
    // One attempt: a signal that ends the wait fails the begin, so that a
    // program can break off a transaction it is stuck waiting for.
    return ::semop(h->layoutSemId, &op, 1) == 0;
}

int SendAndWait(TavixHandle* h, uint8_t type, uint16_t length, const void* payload, const char* failureText) {
    if (h == nullptr) return 0;
    QueuedRequest* slot = TavixSendRequest(h, type, length, payload);
    if (slot == nullptr || !TavixWaitForResponse(h, slot, nullptr, 0)) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "%s", failureText);
        return 0;
    }
    return 1;
}

// The version number of an agreement file through the root prefix.
uint32_t ReadApplianceVersionFile(const char* appliancePath) {
    return ReadVersionNumberFile(RootPath(appliancePath).c_str());
}

// The shipped agreement's version; 0, logged, when it cannot be read. The
// two callers' messages differ only in the quotes around the path.
uint32_t ShippedEULAVersion(bool quoted) {
    uint32_t shipped = ReadApplianceVersionFile(TAVIX_EULA_VERSION_FILE);
    if (shipped == 0) {
        int err = errno;
        if (quoted)
            OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Unable to read EULA version from file: '%s'! %d:%s",
                       TAVIX_EULA_VERSION_FILE, err, std::strerror(err));
        else
            OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Unable to read EULA version from file: %s! %d:%s",
                       TAVIX_EULA_VERSION_FILE, err, std::strerror(err));
    }
    return shipped;
}

}  // namespace
}  // namespace tavix

using tavix::ApiLock;

namespace tavix {
namespace {
// The parser asks the filters store whether a referenced filter exists.
const BPFHandlers g_tavixBPFHandlers = {TavixFilterExists};
}  // namespace
}  // namespace tavix

using tavix::g_tavixBPFHandlers;

extern "C" {

int InitTavix(TavixHandle* handle) { return InitTavixEx(handle, 0); }

int InitTavixEx(TavixHandle* h, uint32_t keepAlive) {
    if (h == nullptr) return 0;
    std::memset(h, 0, sizeof *h);
    h->countersSemId = -1;
    h->layoutSemId = -1;
    h->socketClient.socket = -1;
    h->keepAlive = keepAlive ? 1 : 0;
    if (pthread_mutex_init(&h->apiMutex, nullptr) != 0) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Error initializing mutex");
        return 0;
    }
    h->apiMutexReady = 1;
    if (!LicenseSecInit(tavix::RootPath(LICENSE_PUBLIC_KEY_FILE).c_str(), 0)) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Error initializing LicenseSec library!");
        tavix::UndoInit(h, false);
        return 0;
    }
    if (!tavix::InitSocketClient(h)) {
        tavix::UndoInit(h, false);  // the socket client has undone itself
        return 0;
    }
    if (!BPFParserInit(&g_tavixBPFHandlers)) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Error initializing BPFParser!");
        BPFParserCleanup();  // a failed first start still counts once
        tavix::UndoInit(h, true);
        return 0;
    }
    // From now on every alert this process writes reaches all clients.
    SetOnNewAlertCallback(h, tavix::NewAlertHook);
    // The receive thread, running already, reads it for its keep-alives.
    __atomic_store_n(&h->initialized, 1, __ATOMIC_RELEASE);
    return 1;
}

void ShutdownTavix(TavixHandle* h) {
    if (h == nullptr || !h->initialized) return;
    // Once this returns the storage is the caller's to free or reuse: alerts
    // written later must not reach into it, nor may a reader answer from its
    // cache. InitTavixEx installed the hook.
    SetOnNewAlertCallback(nullptr, nullptr);
    // The receive thread takes the API mutex for keep-alives and the callback
    // fields, so it is joined before that mutex is taken.
    tavix::DisconnectSocketClient(h);
    {
        ApiLock lock(h);
        tavix::ShutdownSocketClient(h);
        LicenseSecCleanup();
        BPFParserCleanup();
        __atomic_store_n(&h->capabilitiesValid, 0, __ATOMIC_RELEASE);
    }
    pthread_mutex_destroy(&h->apiMutex);
    h->apiMutexReady = 0;
    __atomic_store_n(&h->initialized, 0, __ATOMIC_RELEASE);
}

void SetTavixEventCallback(TavixHandle* h, void* userData, TavixEventCallbackFn callback) {
    if (h == nullptr || !h->initialized) return;
    ApiLock lock(h);
    h->eventUserData = userData;
    h->eventCallback = callback;
}

void ClearTavixEventCallback(TavixHandle* h) { SetTavixEventCallback(h, nullptr, nullptr); }

int SendForwardedEvent(TavixHandle* h, int kind) {
    if (kind < 0 || kind >= static_cast<int>(sizeof tavix::kForwardedKinds)) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Invalid event type: %d", kind);
        return 0;
    }
    if (h == nullptr || !h->initialized || !h->socketClient.connected) return 0;
    const uint8_t inner = tavix::kForwardedKinds[kind];
    ApiLock lock(h);
    SocketClient* c = &h->socketClient;
    auto* event = reinterpret_cast<TavixForwardedEvent*>(c->sendBuffer);
    TavixFillMessageHeader(&event->outer, TAVIX_MSG_FORWARD_EVENT, 0, sizeof(TavixForwardedEvent));
    TavixFillMessageHeader(&event->inner, inner, 0, sizeof(TavixMessageHeader));
    if (!tavix::SendNotification(c, c->sendBuffer, sizeof(TavixForwardedEvent))) {
        int err = errno;
        OutputLogU(LOG_SEV_WARN, LOG_CAT_NONE, "Error sending notification of type %hhu: %d-%s", inner, err,
                   std::strerror(err));
        return 0;
    }
    return 1;
}

void ForwardNewAlertEvent(TavixHandle* h) {
    if (h != nullptr) SendForwardedEvent(h, 2);
}

int BeginTavixLayoutTransaction(TavixHandle* h) {
    if (h == nullptr || !h->initialized || h->layoutSemId < 0) return 0;
    return tavix::LayoutSemOp(h, -1) ? 1 : 0;
}

void EndTavixLayoutTransaction(TavixHandle* h) {
    if (h == nullptr || !h->initialized) return;
    if (h->layoutSemId < 0 || !tavix::LayoutSemOp(h, 1)) {
        int err = h->layoutSemId < 0 ? EINVAL : errno;
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Error ending layout transaction: %d-%s", err, std::strerror(err));
    }
}

int UpdateCapabilities(TavixHandle* h, int force) {
    if (h == nullptr) return 0;
    if (__atomic_load_n(&h->capabilitiesValid, __ATOMIC_ACQUIRE) && !force) return 1;
    // A capabilities event that arrives while the request runs makes this
    // reply stale: it is stored but not marked valid.
    const uint32_t generation = __atomic_load_n(&h->capabilitiesGeneration, __ATOMIC_ACQUIRE);
    QueuedRequest* slot = TavixSendRequest(h, TAVIX_MSG_GET_CAPABILITIES, sizeof(TavixMessageHeader), nullptr);
    if (slot == nullptr) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Unable to request capabilities.");
        return 0;
    }
    TapCapabilities caps;
    if (!TavixWaitForResponse(h, slot, &caps, sizeof caps)) return 0;
    ApiLock lock(h);
    h->capabilities = caps;
    if (__atomic_load_n(&h->capabilitiesGeneration, __ATOMIC_ACQUIRE) == generation)
        __atomic_store_n(&h->capabilitiesValid, 1, __ATOMIC_RELEASE);
    return 1;
}

int GetTapCapabilities(TavixHandle* h, TapCapabilities* destination) {
    if (h == nullptr || !UpdateCapabilities(h, 0)) return 0;
    if (destination != nullptr) {
        ApiLock lock(h);
        *destination = h->capabilities;
    }
    return 1;
}

int GetHardwareCapabilities(TavixHandle* h, TapHardwareCapabilities* destination) {
    if (!GetTapCapabilities(h, nullptr)) return 0;
    if (destination != nullptr) {
        ApiLock lock(h);
        std::memcpy(destination, &h->capabilities, sizeof *destination);
    }
    return 1;
}

int GetHardwareBoardId(TavixHandle* h, char* text) {
    if (h == nullptr || text == nullptr || !UpdateCapabilities(h, 0)) return 0;
    ApiLock lock(h);
    FormatBoardId(text, h->capabilities.boardId);
    return 1;
}

void FormatBoardId(char* text, const uint8_t* id) {
    if (text == nullptr || id == nullptr) return;
    std::snprintf(text, 40,
                  "%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx",
                  id[0], id[1], id[2], id[3], id[4], id[5], id[6], id[7], id[8], id[9], id[10], id[11], id[12], id[13],
                  id[14], id[15]);
}

int ReloadLogConfig(TavixHandle* h) { return TavixSendNotification(h, TAVIX_MSG_RELOAD_LOG_CONFIG); }
int ReloadTimeConfig(TavixHandle* h) { return TavixSendNotification(h, TAVIX_MSG_RELOAD_TIME_CONFIG); }
int FactoryReset(TavixHandle* h) { return TavixSendNotification(h, TAVIX_MSG_FACTORY_RESET); }
int FactoryClean(TavixHandle* h) { return TavixSendNotification(h, TAVIX_MSG_FACTORY_CLEAN); }

int RebootDevice(TavixHandle* h) {
    if (h == nullptr) return 0;
    ::sync();
    SleepMs(tavix::ClientTimings().rebootDelayMs);
    return TavixSendNotification(h, TAVIX_MSG_REBOOT);
}

int ManuallySetTime(TavixHandle* h, uint32_t seconds) {
    const uint8_t payload[4] = {static_cast<uint8_t>(seconds), static_cast<uint8_t>(seconds >> 8),
                                static_cast<uint8_t>(seconds >> 16), static_cast<uint8_t>(seconds >> 24)};
    return tavix::SendAndWait(h, TAVIX_MSG_SET_TIME, sizeof(TavixSetTimeRequest), payload, "Unable to set the time.");
}

int SetTapOptions(TavixHandle* h, TapOptions options) {
    return tavix::SendAndWait(h, TAVIX_MSG_SET_TAP_OPTIONS, sizeof(TavixSetTapOptionsRequest), &options,
                              "Unable to set the options.");
}

int TavixFilterExists(const char* name) {
    uint32_t id = 0;
    return FilterNameToID(name, &id);
}

uint32_t ReadVersionNumberFile(const char* path) {
    if (path == nullptr) return 0;
    char text[5] = {};
    int n = ReadBufferFromFile(path, text, 4);
    if (n <= 0) return 0;
    text[n] = '\0';
    return static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
}

int IsEULAAccepted(void) {
    uint32_t shipped = tavix::ShippedEULAVersion(false);
    if (shipped == 0) return 0;
    return tavix::ReadApplianceVersionFile(TAVIX_EULA_ACCEPT_FILE) == shipped ? 1 : 0;
}

void AcceptEULA(void) {
    uint32_t shipped = tavix::ShippedEULAVersion(true);
    if (shipped == 0) return;
    char text[16];
    int n = std::snprintf(text, sizeof text, "%u", shipped);
    if (!WriteBufferToFile(tavix::RootPath(TAVIX_EULA_ACCEPT_FILE).c_str(), text, static_cast<size_t>(n), 1)) {
        int err = errno;
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Unable to write to file '%s' - %d:%s", TAVIX_EULA_ACCEPT_FILE, err,
                   std::strerror(err));
    }
}

}  // extern "C"
