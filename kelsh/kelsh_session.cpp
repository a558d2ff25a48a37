// kelsh_session.cpp - the session's callbacks: the signal handlers, the
// device-library event callback and its queue, the end-user agreement
// dialog, and the login and idle-timeout callbacks.
#include <pthread.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kelsh_util.h"
#include "kelsh_messages.h"

namespace msg = kelsh::msg;

// The thread that runs the session: a signal that ends it must interrupt
// what that thread waits for, whichever thread the kernel gave it to.
pthread_t g_mainThread;

namespace {

// One limit for two waits: it is the session's idle timeout while the agreement is up and the
// longest wait for the first key.
constexpr int kEulaTimeout = 300;
constexpr int kEulaMaxWidth = 256;
constexpr int kEulaLineSize = 512;

}  // namespace

// ---- Signals and events ----

void SignalHandler_Callback(int signo) {
    // A signal other than SIGUSR2 does nothing here. For SIGUSR2 the banner goes to stderr with
    // write(), past the stdio buffers, before the session is asked to end.
    if (signo != SIGUSR2) return;
    char text[160];
    const int n = std::snprintf(text, sizeof text, msg::kFlashBannerText, KELSH_PRODUCT_NAME);
    (void)!::write(STDERR_FILENO, msg::kFlashBannerRule, sizeof msg::kFlashBannerRule - 1);
    if (n > 0) (void)!::write(STDERR_FILENO, text, static_cast<size_t>(n));
    (void)!::write(STDERR_FILENO, msg::kFlashBannerEnd, sizeof msg::kFlashBannerEnd - 1);
    cliRequestTerminate();
}

// The terminate request comes before the waits are cancelled, so a wait that wakes up finds it
// already made. On another thread, the handler passes the same signal on to g_mainThread, where it
// runs again; the pthread_equal test stops it there from signalling itself forever. errno is put
// back because the interrupted code may be about to read it.
void SignalHandler_Shutdown(int signo) {
    const int saved = errno;
    cliRequestTerminate();
    TavixCancelWaits();
    if (!pthread_equal(pthread_self(), g_mainThread)) (void)pthread_kill(g_mainThread, signo);
    errno = saved;
}

void TavixEvent_Callback(void* user, int event, int) {
    pthread_mutex_lock(&g_Events.lock);
    // The queue holds the low byte of the event, so 0x102 is queued as 2.
    const uint32_t code = static_cast<uint32_t>(event) & 0xFF;
    // A full queue counts as already queued, which skips both the search and the store: the new
    // code is dropped rather than written past types. A code still waiting is not added twice.
    bool queued = g_Events.count >= CLI_EVENT_QUEUE_MAX;
    for (int i = 0; !queued && i < g_Events.count; ++i) queued = g_Events.types[i] == code;
    if (!queued) g_Events.types[g_Events.count++] = code;
    pthread_mutex_unlock(&g_Events.lock);
    // The flag is raised after the lock is released, and also for a duplicate or dropped event,
    // since the queue then still has entries to show.
    cliSetEventPending(static_cast<PCLIStruct>(user), 1);
}

// ---- End-user agreement ----

int ShowEULA(PCLIStruct cli) {
    int width = cliGetTerminalWidth(cli);
    if (width > kEulaMaxWidth) width = kEulaMaxWidth;
    const int savedTimeout = cli->idleTimeout;
    cliSetIdleTimeout(cli, kEulaTimeout);
    const int inFd = fileno(cli->in);
    termios saved{};
    const bool haveTerminal = ::tcgetattr(inFd, &saved) == 0;
    if (haveTerminal) {
        termios raw = saved;
        // Without ICANON a single key arrives with no Enter, and without ECHO it is not shown.
        // When tcgetattr fails, as it does for a pipe, the terminal mode is neither changed nor
        // restored.
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        (void)::tcsetattr(inFd, TCSANOW, &raw);
    }
    // Unbuffered, so that reading one character does not draw later input into the stream.
    std::setvbuf(cli->in, nullptr, _IONBF, 0);
    // Puts back the idle timeout and the terminal mode. Each return below must go through it, or
    // the user's terminal stays without echo. The result is 1 for accepted, 0 otherwise.
    auto finish = [&](int result) {
        cliSetIdleTimeout(cli, savedTimeout);
        if (haveTerminal) (void)::tcsetattr(inFd, TCSANOW, &saved);
        return result;
    };

    cliPrint(cli, "\n%s\n", cli->banner);
    cliPrintf(cli, "%s", msg::kEulaNotAccepted);
    const int waited = cliWaitInput(cli, kEulaTimeout, 0);
    if (waited == -3) {
        cliPrintf(cli, "%s", msg::kTerminalTimeout);
        return finish(0);
    }
    // The key that ended the wait is read and dropped, so it is not taken as the start of the
    // answer to the question below.
    if (waited == 0) {
        unsigned char key;
        (void)cliReadChar(cli, &key);
    }
    cliPrintf(cli, "\n");

    const std::string path = TavixRootedPath(msg::kEulaFile);
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) {
        // Copied first, because the print that follows may change errno.
        const int err = errno;
        cliPrintf(cli, "%s", msg::kEulaOpenFailed);
        OutputLogU(4, 0, msg::kEulaOpenFailedLog, err, std::strerror(err));
        return finish(0);
    }
    char line[kEulaLineSize];
    // wrap and linePos carry a partly filled output line from one call to the next. A file line of
    // more than 511 characters arrives in pieces, and the pieces without a line end simply
    // continue it.
    char wrap[kEulaMaxWidth + 1];
    int linePos = 0;
    while (std::fgets(line, sizeof line, file) != nullptr) {
        char escaped[kEulaLineSize * 2];
        // The agreement comes from a file: its control characters are not
        // passed to the terminal, except the line end.
        const size_t n = std::strlen(line);
        const bool lineEnd = n > 0 && line[n - 1] == '\n';
        if (lineEnd) line[n - 1] = '\0';
        // One byte less than the buffer is offered, which keeps room for the line end added back
        // below.
        cliEscapeText(line, escaped, sizeof escaped - 1);
        if (lineEnd) cliUtil_StrCat(escaped, "\n", sizeof escaped);
        cliPrintToWidth(cli, width, wrap, sizeof wrap, &linePos, escaped, 0);
    }
    std::fclose(file);
    // Text still held in wrap after the last read has not been printed yet.
    if (linePos > 0) {
        cliWrite(cli, wrap, linePos);
        cliPrintf(cli, "\n\n");
    }
    // The answer is the position of the word: 0 for "yes", 1 for "no". Other results end as a
    // timeout.
    const int answer = cliAskChoice(cli, msg::kEulaQuestion, "yes", "no", nullptr);
    if (answer == 0) {
        AcceptEULA();
        return finish(1);
    }
    if (answer == 1) {
        cliPrintf(cli, "%s", msg::kEulaRefused);
        ::sleep(3);
        return finish(0);
    }
    cliPrintf(cli, "%s", msg::kTerminalTimeout);
    return finish(0);
}

// ---- Session callbacks ----

int CheckUserCredentials(const char* user, const char* password) {
    if (user == nullptr || password == nullptr) return KELSH_EXIT_USAGE;
    if (AuthenticateUser(&g_authApi, user, password, nullptr, nullptr)) {
        OutputLogU(1, 1, msg::kAuthenticated, user);
        return KELSH_EXIT_OK;
    }
    OutputLogU(3, 1, msg::kAuthFailed, user);
    return KELSH_EXIT_NO_USER;
}

int cliUserValidate_Callback(PCLIStruct cli, const char* user, const char* password) {
    if (CheckUserCredentials(user, password) != KELSH_EXIT_OK) return -1;
    int32_t userId = 0;
    int32_t permissionId = 0;
    AuthUser record{};
    if (!LookupUserByName(&g_authApi, user, &record, &permissionId)) {
        OutputLogU(4, 0, msg::kNoPermissions, user);
        return -1;
    }
    userId = record.id;
    // A permission id of 0 refuses the login just as the disabled flag does, even though the
    // password was right.
    if ((record.flags & AUTH_USER_LOGIN_DISABLED) || permissionId == 0) {
        OutputLogU(3, 1, msg::kLoginDisabled, user);
        return -1;
    }
    // The globals change only after the checks above have passed, so a refused login leaves them
    // alone. The name must be stored before the settings are loaded and the time zone is set, as
    // both look the user up through g_szUserName.
    g_dPermissionId = permissionId;
    g_uiPermissionSet = LookupPermissionSet(g_dPermissionId);
    cliUtil_StrCopy(g_szUserName, user, sizeof g_szUserName);
    g_dUserId = userId;
    cliLoadUserConfig(g_szUserName, &g_cliCfg);
    cliSetPermissions(cli, g_uiPermissionSet);
    cliSetLanguage(cli, g_cliCfg.language);
    cliSetIdleTimeout(cli, cliUtil_IdleSeconds(g_cliCfg.timeout));
    cliUtil_SetTimeZone();
    SetLogUserInfo(g_szUserName, g_szUserIP);
    return 0;
}

int cliIdleTimeout_Callback(PCLIStruct) { return CLI_END_SESSION; }

int cliUtil_IdleSeconds(uint32_t timeout) {
    // A plain cast could turn 3000000000 negative; here it becomes 2147483647, while 600 stays
    // 600.
    return timeout > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(timeout);
}
