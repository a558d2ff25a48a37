// log.cpp - the logging client: one datagram per message to the log daemon.
//
// Every program calls InitializeLog once; from then on each message is one
// LogRecord sent to "/var/run/oxlogd.sock" (waiting at most briefly), and nothing goes
// to the console, except that a daemon may ask for the records that the log
// daemon cannot receive on standard error. Before that, messages are printed
// to the console only. The
// client also renders records as text and maps severity and category names.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/logclient.h"
#include "core/rootpath.h"
#include "tavix.h"

namespace {

constexpr const char kLogSocketPath[] = "/var/run/oxlogd.sock";
constexpr const char kMsgNoSocket[] = "Unable to create unix socket";
constexpr const char kMsgInitialized[] = "Log initialized. Version: %s";
constexpr const char kUserPrefix[] = "%s(%s) ";
constexpr const char kUnknown[] = "Unknown";
constexpr size_t kConsoleLineSize = 576;
// How long a send may wait for room in the log daemon's queue. A burst of
// messages (shutdown, a failing layout) must not lose lines to a queue of a
// few datagrams, but a log daemon that stopped reading must not stall the
// caller: after one send timed out, sends do not wait until one gets through.
constexpr long kSendWaitUs = 50000;

constexpr const char* kSeverityNames[] = {"DEBUG", "INFO ", "DIAG ", "WARN ", "ERROR", "FATAL"};
constexpr const char* kSeverityWords[] = {"DEBUG", "INFO", "DIAG", "WARN", "ERROR", "FATAL"};
constexpr const char* kCategoryNames[] = {"None", "Authentication", "User", "Service", "System", "Network"};

// Client state, one per process.
std::atomic<int> g_iLogSocket{-1};
std::atomic<bool> g_bConsoleCopy{false};
std::atomic<bool> g_bSendBackoff{false};
std::atomic<bool> g_bStderrFallback{false};
sockaddr_un g_logAddress{};
socklen_t g_logAddressLength = 0;
char g_szProgram[32] = "";
char g_szUser[64] = "";
char g_szAddress[48] = "";

// Copies a user-supplied text into a field, cut to fit, with every control
// character replaced: a user name or address must not be able to break a log
// line into two or fake a record.
void CopyLogField(char* out, size_t size, const char* in) {
    size_t i = 0;
    for (; in != nullptr && in[i] != '\0' && i + 1 < size; ++i) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        out[i] = (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
    }
    out[i] = '\0';
}

struct UserPrefix {
    char user[64];
    char address[48];
};

void SendRecord(uint32_t severity, uint32_t category, const UserPrefix* prefix, const char* file,
                const char* function, int line, const char* format, va_list args) TAVIX_PRINTF(7, 0);

void SendRecord(uint32_t severity, uint32_t category, const UserPrefix* prefix, const char* file,
                const char* function, int line, const char* format, va_list args) {
    LogRecord record;
    record.timeMs = GetTimeMs();
    record.severity = severity;
    record.category = category;
    std::memcpy(record.program, g_szProgram, sizeof record.program);
    record.program[sizeof record.program - 1] = '\0';

    int used = 0;
    if (prefix != nullptr) {
        used = std::snprintf(record.text, sizeof record.text, kUserPrefix, prefix->user,
                             prefix->address[0] ? prefix->address : kUnknown);
        if (used < 0) used = 0;
    }
    if (used < LOG_RECORD_TEXT_SIZE - 1) {
        int more = std::vsnprintf(record.text + used, sizeof record.text - static_cast<size_t>(used),
                                  format ? format : "", args);
        if (more > 0) used += more;
    }
    if (used > LOG_RECORD_TEXT_SIZE - 1) used = LOG_RECORD_TEXT_SIZE;  // cut at 511, NUL sent
    record.text[LOG_RECORD_TEXT_SIZE - 1] = '\0';

    int fd = g_iLogSocket.load();
    bool undelivered = false;
    if (severity != LOG_SEV_DEBUG && fd >= 0) {
        // An absent daemon loses the message at once (unless the program
        // asked for standard error then); a full queue is waited on for at
        // most kSendWaitUs, and not at all while in back-off.
        const int savedErrno = errno;
        const int flags = g_bSendBackoff.load() ? MSG_DONTWAIT : 0;
        ssize_t sent = sendto(fd, &record, LOG_RECORD_HEAD_SIZE + static_cast<size_t>(used), flags,
                              reinterpret_cast<const sockaddr*>(&g_logAddress), g_logAddressLength);
        if (sent >= 0)
            g_bSendBackoff.store(false);
        else if (errno == EAGAIN || errno == EWOULDBLOCK)
            g_bSendBackoff.store(true);
        else
            undelivered = g_bStderrFallback.load();
        errno = savedErrno;
    }
    if (fd < 0 || undelivered || g_bConsoleCopy.load()) {
        char out[kConsoleLineSize];
        FormatLogMessage(out, sizeof out, &record, file, function, line);
        std::fprintf(undelivered || severity > LOG_SEV_INFO ? stderr : stdout, "%s\n", out);
    }
}

void SendPrefixed(uint32_t severity, uint32_t category, const UserPrefix* prefix, const char* format, ...)
    TAVIX_PRINTF(4, 5);
void SendPrefixed(uint32_t severity, uint32_t category, const UserPrefix* prefix, const char* format, ...) {
    va_list args;
    va_start(args, format);
    SendRecord(severity, category, prefix, nullptr, nullptr, -1, format, args);
    va_end(args);
}

}  // namespace

namespace tavix {

void ResetLogClient() {
    const int fd = g_iLogSocket.exchange(-1);
    if (fd >= 0) close(fd);
    g_bConsoleCopy.store(false);
    g_bSendBackoff.store(false);
    g_bStderrFallback.store(false);
    g_szProgram[0] = '\0';
    g_szUser[0] = '\0';
    g_szAddress[0] = '\0';
}

}  // namespace tavix

extern "C" {

int InitializeLog(const char* programPath, void* /*unused*/) {
    if (g_iLogSocket.load() >= 0) return 1;

    std::string path = tavix::RootPath(kLogSocketPath);
    g_logAddress = sockaddr_un{};
    g_logAddress.sun_family = AF_UNIX;
    bool fits = path.size() < sizeof g_logAddress.sun_path;
    if (fits) std::memcpy(g_logAddress.sun_path, path.c_str(), path.size() + 1);
    g_logAddressLength = static_cast<socklen_t>(sizeof(sa_family_t) + (fits ? path.size() : 0));

    int fd = -1;
    if (!fits) {
        errno = ENAMETOOLONG;
        std::perror(kMsgNoSocket);
    } else {
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            std::perror(kMsgNoSocket);
        } else {
            const timeval wait{0, kSendWaitUs};
            (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
        }
    }

    const char* name = programPath ? programPath : "unknown";
    if (const char* slash = std::strrchr(name, '/')) name = slash + 1;
    std::snprintf(g_szProgram, sizeof g_szProgram, "%s", name);

    if (fd < 0) return 0;
    int expected = -1;
    if (!g_iLogSocket.compare_exchange_strong(expected, fd)) {
        close(fd);  // another thread won the race
        return 1;
    }
    OutputLogU(LOG_SEV_INFO, LOG_CAT_NONE, kMsgInitialized, g_szTapVersion);
    return 1;
}

void DisableConsoleLogging(void) { g_bConsoleCopy.store(false); }

void SetLogFallbackToStderr(int enabled) { g_bStderrFallback.store(enabled != 0); }

void SetLogUserInfo(const char* user, const char* address) {
    CopyLogField(g_szUser, sizeof g_szUser, user);
    CopyLogField(g_szAddress, sizeof g_szAddress, address);
}

void SendLogRecord(uint32_t severity, uint32_t category, const char* file, const char* function, int line,
                   const char* format, va_list args) {
    SendRecord(severity, category, nullptr, file, function, line, format, args);
}

void OutputLog(uint32_t severity, uint32_t category, const char* format, ...) {
    va_list args;
    va_start(args, format);
    SendRecord(severity, category, nullptr, nullptr, nullptr, -1, format, args);
    va_end(args);
}

void OutputLogU(uint32_t severity, uint32_t category, const char* format, ...) {
    UserPrefix prefix;
    bool withUser = g_szUser[0] != '\0';
    if (withUser) {
        std::memcpy(prefix.user, g_szUser, sizeof prefix.user);
        std::memcpy(prefix.address, g_szAddress, sizeof prefix.address);
    }
    va_list args;
    va_start(args, format);
    SendRecord(severity, category, withUser ? &prefix : nullptr, nullptr, nullptr, -1, format, args);
    va_end(args);
}

void OutputLogUser(uint32_t severity, uint32_t category, const char* user, const char* address,
                   const char* format, ...) {
    UserPrefix prefix;
    CopyLogField(prefix.user, sizeof prefix.user, user && user[0] ? user : kUnknown);
    CopyLogField(prefix.address, sizeof prefix.address, address);
    va_list args;
    va_start(args, format);
    SendRecord(severity, category, &prefix, nullptr, nullptr, -1, format, args);
    va_end(args);
}

void OutputDebug(const char* file, const char* function, int line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    SendRecord(LOG_SEV_DEBUG, LOG_CAT_NONE, nullptr, file, function, line, format, args);
    va_end(args);
}

void OutputDiag(const char* file, const char* function, int line, const char* format, ...) {
    char message[LOG_RECORD_TEXT_SIZE];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format ? format : "", args);
    va_end(args);
    SendPrefixed(LOG_SEV_DIAG, LOG_CAT_NONE, nullptr, "<%lu> %s:%d(%s) - %s",
                 static_cast<unsigned long>(pthread_self()), file ? file : "", line, function ? function : "",
                 message);
}

int FormatLogMessage(char* buffer, size_t size, const LogRecord* record, const char* file, const char* function,
                     int line) {
    if (buffer == nullptr || size == 0) return 0;
    buffer[0] = '\0';
    if (record == nullptr) return 0;
    char when[32] = "";
    time_t seconds = static_cast<time_t>(record->timeMs / 1000u);
    struct tm local;
    if (localtime_r(&seconds, &local) != nullptr) std::strftime(when, sizeof when, "%m/%d/%Y %H:%M:%S %Z", &local);
    int programLen = static_cast<int>(strnlen(record->program, sizeof record->program));
    int textLen = static_cast<int>(strnlen(record->text, sizeof record->text));
    int n;
    if (file != nullptr && function != nullptr && line != -1) {
        const char* base = std::strrchr(file, '/');
        n = std::snprintf(buffer, size, "%s [%.*s] %s %s %s:%d(%s) - %.*s", when, programLen, record->program,
                          SeverityString(record->severity), CategoryString(record->category), base ? base + 1 : file,
                          line, function, textLen, record->text);
    } else {
        n = std::snprintf(buffer, size, "%s [%.*s] %s %s - %.*s", when, programLen, record->program,
                          SeverityString(record->severity), CategoryString(record->category), textLen, record->text);
    }
    if (n < 0) {
        buffer[0] = '\0';
        return 0;
    }
    return static_cast<size_t>(n) >= size ? static_cast<int>(size - 1) : n;
}

const char* SeverityString(uint32_t severity) {
    return severity < std::size(kSeverityNames) ? kSeverityNames[severity] : "?????";
}

const char* CategoryString(uint32_t category) {
    return category < std::size(kCategoryNames) ? kCategoryNames[category] : kCategoryNames[0];
}

uint32_t SeverityEnum(const char* name) {
    for (uint32_t i = 0; name != nullptr && i < std::size(kSeverityWords); ++i)
        if (std::strcmp(name, kSeverityWords[i]) == 0) return i;
    return LOG_SEV_INFO;
}

uint32_t CategoryEnum(const char* name) {
    for (uint32_t i = 1; name != nullptr && i < std::size(kCategoryNames); ++i)
        if (std::strcmp(name, kCategoryNames[i]) == 0) return i;
    return LOG_CAT_NONE;
}

}  // extern "C"
