// status_page.cpp - the firmware status page over TLS.
//
// Set-up: a listening IPv4 socket on the page's port, a TLS server context
// (TLS 1.2 at least) with the certificate and key of one PEM file. Then one
// connection at a time: the TLS handshake and the reads run non-blocking
// until the connection's deadline, at most kStatusReadLimit bytes are read,
// and the reply is written with the socket's time-outs set to what is left
// of the deadline, so a client that stalls costs only its own connection.
// The page only reads the segment, apart from its page flag.
#include "status_page.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "daemon_signals.h"
#include "firmware_texts.h"
#include "firmware_update.h"
#include "hw_platform.h"


namespace {

// A detached thread serves a small page that tells a browser or a script how far a firmware
// upgrade or factory reset has got. StartFirmwareStatusServer claims the global server pointer and
// creates the thread, which sets up the socket and TLS and hands each accepted connection to
// ServeConnection. There the request decides between HTML and JSON, and BuildFirmwareStatusReply
// turns the segment's flags and flash status into the reply. The thread's exits go through
// EndServer, which clears the pointer; StopFirmwareStatusServer raises the stop flag and waits for
// that.
constexpr int kBacklog = 4;
constexpr size_t kStatusReadLimit = 8192;  // what one client may send in all
constexpr int kAcceptPollMs = 200;         // how often the page looks at its stop flag
constexpr const char* g_szFwUpdate = "Firmware Upgrade";
constexpr const char* g_szFactoryRst = "Factory Reset";

struct FirmwareStatusServer {
    pthread_t thread;
    FirmwareTransferShared* status;
};

// Doubles as the running mark: non-null from the claim in StartFirmwareStatusServer until
// EndServer or a failed thread creation clears it.
std::atomic<FirmwareStatusServer*> g_pFirmwareStatusServer{nullptr};
std::atomic<bool> g_statusStop{false};

using Clock = std::chrono::steady_clock;

int MsLeft(Clock::time_point deadline) {
    // Whole milliseconds only, so a remainder of 0.9 ms already counts as none.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Never negative: poll would take a negative time-out as a wait without end.
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until the socket can go on with what TLS asked for; false at the deadline.
bool WaitFor(int fd, int sslError, Clock::time_point deadline) {
    // A handshake may have to wait for room to write as well as for data, so the event follows
    // what TLS reported.
    pollfd p{fd, static_cast<short>(sslError == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
    for (;;) {
        // Worked out anew on each pass, so signals that interrupt poll do not stretch the wait
        // past the deadline.
        int left = MsLeft(deadline);
        if (left == 0) return false;
        int r = poll(&p, 1, left);
        // Error and hang-up events also count as ready; the next TLS call then meets the failure
        // itself.
        if (r > 0) return true;
        if (r == 0 || errno != EINTR) return false;
    }
}

void SetTimeouts(int fd, int ms) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    // A time-out of zero means no time-out to the socket, so 0 ms becomes 1 ms. Other values are
    // split: 2500 ms gives 2 s and 500000 us.
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1000;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

uint8_t Flags(const uint8_t& byte) { return std::atomic_ref<const uint8_t>(byte).load(); }

// Takes over fd and closes it on each path out. One deadline, fixed on entry, covers handshake,
// reading and writing together.
void ServeConnection(SSL_CTX* ctx, int fd, const FirmwareTransferShared* status) {
    FirmwareSettings& settings = FirmwareSettingsOf();
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(settings.connectionTimeoutMs);
    // Makes SSL_accept and SSL_read return instead of blocking, so that the waiting is done in
    // WaitFor against the deadline.
    SetSocketBlocking(fd, 0);
    SSL* ssl = SSL_new(ctx);
    if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, FW_MSG_PAGE_TLS_CONNECTION);
        // SSL_free accepts null, so one branch serves both failures. It does not close a
        // descriptor given by SSL_set_fd, hence the separate close here and below.
        SSL_free(ssl);
        close(fd);
        return;
    }
    bool handshaken = false;
    for (;;) {
        int r = SSL_accept(ssl);
        if (r == 1) {
            handshaken = true;
            break;
        }
        int e = SSL_get_error(ssl, r);
        // Goes round again only when TLS asked for more reading or writing and the socket became
        // ready in time. A refused handshake, another error or the deadline ends the attempt.
        if (r == 0 || (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) || !WaitFor(fd, e, deadline)) break;
    }
    if (!handshaken) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, FW_MSG_PAGE_TLS_ACCEPT);
        SSL_free(ssl);
        close(fd);
        return;
    }
    // What has arrived is read; the request is not waited for.
    StatusForm form = StatusForm::Html;
    size_t total = 0;
    char buffer[kStatusReadSize];
    while (total < kStatusReadLimit && MsLeft(deadline) > 0) {
        int n = SSL_read(ssl, buffer, sizeof buffer);
        // On the non-blocking socket this is also the normal end: nothing more has arrived. A
        // client that has sent nothing by then gets the HTML form.
        if (n <= 0) break;
        total += static_cast<size_t>(n);
        // The word may stand anywhere in the data, not just in the path. memmem works with the
        // byte count because the buffer is not null-terminated. Once JSON is chosen, later reads
        // do not change it back.
        if (form == StatusForm::Html && buffer[0] != '\0' && memmem(buffer, static_cast<size_t>(n), "firmware", 8))
            form = StatusForm::Json;
    }
    // Send and receive time-outs act only on a blocking socket, and the write loop below depends
    // on them.
    SetSocketBlocking(fd, 1);
    char reply[kStatusReplySize];
    size_t length = BuildFirmwareStatusReply(status, form, reply);
    size_t sent = 0;
    while (sent < length) {
        int left = MsLeft(deadline);
        if (left == 0) break;
        // Set before each write from what is left, so several slow writes together still keep to
        // the one deadline.
        SetTimeouts(fd, left);
        int n = SSL_write(ssl, reply + sent, static_cast<int>(length - sent));
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    // The closing notice gets 100 ms of its own, even when the deadline has passed.
    // StopFirmwareStatusServer allows a second beyond the connection time-out, which covers this.
    SetTimeouts(fd, 100);
    SSL_shutdown(ssl);
    SSL_free(ssl);
    close(fd);
}

void EndServer(FirmwareStatusServer* server, int listener, SSL_CTX* ctx) {
    if (listener >= 0) close(listener);
    SSL_CTX_free(ctx);
    // Cleared after the listener is closed, so a new server started on seeing null does not find
    // the port held by this one, and before the delete, so that the global never points to freed
    // memory.
    g_pFirmwareStatusServer.store(nullptr);
    delete server;
}

void* FirmwareStatusServerThread(void* arg) {
    auto* server = static_cast<FirmwareStatusServer*>(arg);
    FirmwareTransferShared* status = server->status;
    FirmwareSettings& settings = FirmwareSettingsOf();
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        // Saved before logging, which may change errno.
        int e = errno;
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, FW_MSG_PAGE_SOCKET, e, std::strerror(e));
        EndServer(server, -1, nullptr);
        return nullptr;
    }
    int one = 1;
    // Lets a restarted page bind its port while connections of the previous run still linger in
    // the TCP time-wait state.
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Every local address on the appliance; the sim may keep it to loopback.
    address.sin_addr.s_addr = htonl(hw::PlatformSetting("fw_status_loopback", 0) ? INADDR_LOOPBACK : INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(settings.statusPort));
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        int e = errno;
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, FW_MSG_PAGE_BIND, e, std::strerror(e));
        EndServer(server, listener, nullptr);
        return nullptr;
    }
    if (listen(listener, kBacklog) != 0) {
        int e = errno;
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, FW_MSG_PAGE_LISTEN, e, std::strerror(e));
        EndServer(server, listener, nullptr);
        return nullptr;
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, FW_MSG_PAGE_TLS_CONTEXT);
        EndServer(server, listener, ctx);
        return nullptr;
    }
    SSL_CTX_set_options(ctx, SSL_OP_ALL | SSL_OP_SINGLE_DH_USE | SSL_OP_NO_SSLv2 | SSL_OP_NO_SSLv3);
    const std::string pem = TavixRootedPath(kStatusPageCertificate);
    // The results of this call and the next are left to the key check below, which fails when the
    // certificate or key did not load or when the two do not belong together.
    SSL_CTX_use_certificate_chain_file(ctx, pem.c_str());
    SSL_CTX_use_PrivateKey_file(ctx, pem.c_str(), SSL_FILETYPE_PEM);
    if (SSL_CTX_check_private_key(ctx) != 1) {
        ERR_clear_error();
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, FW_MSG_PAGE_TLS_KEY);
        EndServer(server, listener, ctx);
        return nullptr;
    }
    OutputLogU(LOG_SEV_INFO, LOG_CAT_NONE, FW_MSG_PAGE_LISTENING, static_cast<int>(settings.statusPort));
    // Set only after listening and the certificate check have succeeded, so the flag tells more
    // than that the thread exists. The atomic OR leaves the other bits of the byte as they are.
    std::atomic_ref<uint8_t>(status->pageFlags).fetch_or(FW_PAGE_LISTENING);

    while (!g_statusStop.load()) {
        pollfd p{listener, POLLIN, 0};
        int r = poll(&p, 1, kAcceptPollMs);
        // A time-out just leads back to the stop flag, so an idle page notices a stop within about
        // 200 ms.
        if (r == 0 || (r < 0 && errno == EINTR)) continue;
        int fd = r > 0 ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
        if (fd < 0) {
            // These errors concern one attempt or one connection that went away before it was
            // accepted, so the page carries on. Other failures end the thread.
            if (r > 0 && (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN)) continue;
            OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, FW_MSG_PAGE_ACCEPT);
            break;
        }
        ServeConnection(ctx, fd, status);
    }
    EndServer(server, listener, ctx);
    return nullptr;
}

}  // namespace

const char* GetFirmwarePhaseName(uint32_t code) {
    switch (code) {
        case 0: return "Preparing";
        case 1: return "Caching";
        case 2: return "Preparing";
        case 3: return "Upgrading";
        case 4: return "Verifying";
        // An unknown code gives an empty text rather than null, because the result goes straight
        // into a %s.
        default: return "";
    }
}

// Codes are compared whole, not as bits: 1 and 2 have names, but 3 gives the empty text.
const char* GetFirmwareTargetName(uint32_t code) {
    switch (code) {
        case 0: return "operation";
        case 1: return "system";
        case 2: return "software";
        case 4: return "user files";
        case 16: return "controller";
        case 32: return "switch (1/2)";
        case 64: return "switch (2/2)";
        default: return "";
    }
}

size_t BuildFirmwareStatusReply(const FirmwareTransferShared* status, StatusForm form, char* reply) {
    FirmwareFlashStatus s;
    // The reply is built from a local copy, so the fields printed together come from one reading
    // of the segment.
    std::memcpy(&s, reinterpret_cast<const uint8_t*>(status) + FIRMWARE_FLASH_STATUS_OFFSET, sizeof s);
    // Forces an end to the text, which is printed with %s and might otherwise run on past its
    // field.
    s.text[FIRMWARE_STATUS_TEXT_SIZE - 1] = '\0';
    uint8_t flags0 = Flags(status->flags0), flags1 = Flags(status->flags1);
    bool json = form == StatusForm::Json;
    char body[kStatusBodySize];
    char paragraph[kStatusBodySize];
    int refresh = 3;
    // The order decides when several flags are set: failure hides success, and both hide progress,
    // so an end state is shown even while the host-update flag is still up.
    if (flags1 & FW_FLAGS1_FAILED) {
        // The end states announce a reboot, so the browser is told to come back after 45 seconds
        // instead of 3.
        refresh = 45;
        std::snprintf(paragraph, sizeof paragraph,
                      json ? "{\"msg\":\"FAILED (%s)! Rebooting\",\"d\":1,\"t\":1}" : "<p>FAILED (%s)! Rebooting...</p>",
                      s.text);
    } else if (flags1 & FW_FLAGS1_DONE) {
        refresh = 45;
        std::snprintf(paragraph, sizeof paragraph, "%s",
                      json ? "{\"msg\":\"Success. Rebooting\",\"d\":1,\"t\":1}" : "<p>Success. Rebooting...</p>");
    } else if (flags0 & FW_FLAGS0_HOST_UPDATE) {
        const char* phase = GetFirmwarePhaseName(s.phase);
        const char* target = GetFirmwareTargetName(s.target);
        if (json) {
            std::snprintf(paragraph, sizeof paragraph, "{\"msg\":\"%s %s\",\"d\":%u,\"t\":%u}", phase, target, s.done,
                          s.total);
        } else {
            // A total of zero shows 0 percent instead of dividing by it. The product is taken in
            // 64 bits: 50,000,000 of 200,000,000 gives 5,000,000,000, too large for 32 bits, and
            // then 25.
            unsigned percent = s.total == 0 ? 0u : static_cast<unsigned>(static_cast<uint64_t>(s.done) * 100u / s.total);
            std::snprintf(paragraph, sizeof paragraph,
                          "<p>%s %s...</p><meter value=\"%u\" min=\"0\" max=\"%u\">%d%% complete</meter>", phase,
                          target, s.done, s.total, static_cast<int>(percent));
        }
    } else {
        std::snprintf(paragraph, sizeof paragraph, "%s",
                      json ? "{\"msg\":\"\",\"d\":0,\"t\":0}" : "<p>Preparing system...</p>");
    }
    int bodyLength;
    if (json) {
        // JSON goes out without the HTML frame, so title and refresh time play no part in it.
        bodyLength = std::snprintf(body, sizeof body, "%s", paragraph);
    } else {
        const char* title = (flags0 & FW_FLAGS0_FACTORY_RESET) ? g_szFactoryRst : g_szFwUpdate;
        bodyLength = std::snprintf(body, sizeof body,
                                   "<!DOCTYPE html><html><head><meta http-equiv=\"refresh\" content=\"%d\"></head>"
                                   "<body style=\"text-align: center\"><h2>%s</h2>%s</body></html>",
                                   refresh, title, paragraph);
    }
    // snprintf returns the length it would have needed. Content-Length must name what the buffer
    // really holds: with a buffer of 100 bytes, a result of 130 becomes 99.
    if (bodyLength < 0 || static_cast<size_t>(bodyLength) >= sizeof body) bodyLength = static_cast<int>(sizeof body) - 1;
    // The cross-origin header stands only in the JSON form, where it lets a script on a page of
    // another origin read the answer.
    int n = std::snprintf(reply, kStatusReplySize,
                          json ? "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nCache-Control: no-cache\r\n"
                                 "Access-Control-Allow-Origin: *\r\nContent-Length: %u\r\n\r\n%.*s"
                               : "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nCache-Control: no-cache\r\n"
                                 "Content-Length: %u\r\n\r\n%.*s",
                          static_cast<unsigned>(bodyLength), bodyLength, body);
    if (n < 0) return 0;
    // The count leaves out the terminating null and is cut to what fits, so the caller can send
    // exactly that many bytes.
    return static_cast<size_t>(n) < kStatusReplySize ? static_cast<size_t>(n) : kStatusReplySize - 1;
}

void StartFirmwareStatusServer(FirmwareTransferShared* status) {
    // A second start while a server exists does nothing; the page in place goes on with its own
    // segment.
    if (status == nullptr || g_pFirmwareStatusServer.load() != nullptr) return;
    auto* server = new (std::nothrow) FirmwareStatusServer{};
    if (server == nullptr) return;
    server->status = status;
    FirmwareStatusServer* expected = nullptr;
    // Two callers can both have passed the test above. The exchange lets one of them through, and
    // the other deletes the server it made.
    if (!g_pFirmwareStatusServer.compare_exchange_strong(expected, server)) {
        delete server;
        return;
    }
    // Must be cleared before the thread exists, or a stop from an earlier run would end the new
    // page at its first look at the flag.
    g_statusStop.store(false);
    pthread_attr_t attr;
    bool created = pthread_attr_init(&attr) == 0;
    if (created) {
        // No one joins the thread; its end shows only in the global pointer becoming null.
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        // The thread inherits the signal mask in force at its creation, so the block must be
        // active during pthread_create.
        ShutdownSignalsBlocked blocked;
        created = pthread_create(&server->thread, &attr, FirmwareStatusServerThread, server) == 0;
        pthread_attr_destroy(&attr);
    }
    if (!created) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, FW_MSG_PAGE_THREAD);
        // Without a thread nobody else would call EndServer, so the claim is given back here.
        // After a successful creation the thread owns the server and may delete it at any time.
        g_pFirmwareStatusServer.store(nullptr);
        delete server;
    }
}

// True from the claim on, so it can be true before the page accepts connections. FW_PAGE_LISTENING
// marks that later point.
bool FirmwareStatusServerRunning() { return g_pFirmwareStatusServer.load() != nullptr; }

void StopFirmwareStatusServer() {
    g_statusStop.store(true);
    // One connection may still be served: its deadline bounds the wait.
    uint32_t limit = FirmwareSettingsOf().connectionTimeoutMs + 1000;
    // Looks every 10 ms until the thread has cleared the pointer. With a connection time-out of
    // 5000 ms the limit is 6000 ms, or 600 looks. When the limit runs out the function returns
    // although the thread may still be running, so the pointer tells whether it has ended.
    for (uint32_t waited = 0; g_pFirmwareStatusServer.load() != nullptr && waited < limit; waited += 10) SleepMs(10);
}
