// session.cpp - the session object, its output and input primitives, the
// login state machine and the main loop with its one-second tick.
//
// The main loop puts the terminal into a raw-ish mode (no canonical input,
// no echo, no signal characters: ^C, ^Z and ^\ reach the line editor as
// bytes instead of stopping or killing the session), waits for one byte at a
// time with a tick that drives the idle time-out and the event callback, and
// hands finished lines to the login state machine or the command executor.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>

#include "cli.h"
#include "cli_internal.h"
#include "cli_messages.h"
#include "tavix_base.h"

namespace cli {
namespace {

// Drives one terminal session from creation to exit. cliRun shows the prompt, waits in
// cliWaitInput, reads a byte with cliReadChar and feeds the line editor until a line is finished;
// cliProcessLine then takes it as user name, password or command, according to the session state.
// Output made by cliWrite and the print functions is flushed at once. The three globals here are
// shared by all sessions of the process: cliRequestTerminate sets the flag, writes to the pipe and
// makes the registered terminal non-blocking, and the loop notices this before its next wait.
volatile sig_atomic_t g_bTerminate = 0;
// Written to when the end of the session is requested, so that every wait
// for input wakes at once, whichever thread the signal was delivered to.
int g_wakeFds[2] = {-1, -1};
// The session's terminal output, or -1: once the end is requested, writing
// to it never blocks (a terminal nobody reads would hold the session).
volatile sig_atomic_t g_terminalOut = -1;

// The pipe is opened once and then shared by later sessions. If it can't be opened both ends are
// -1, and cliWaitInput polls the input alone.
void OpenWakePipe() {
    if (g_wakeFds[0] < 0 && ::pipe2(g_wakeFds, O_NONBLOCK | O_CLOEXEC) != 0) g_wakeFds[0] = g_wakeFds[1] = -1;
}
// Null means the system clock. Both settings are atomic, so a test may change them from another
// thread while a session runs.
std::atomic<time_t (*)()> g_pfnClock{nullptr};
std::atomic<int> g_iTickMs{1000};

// More input is already there to be read.
bool InputWaiting(PCLIStruct cli) {
    // The zero time-out makes this a pure look: it returns at once, whether or not a byte is
    // there.
    pollfd pfd{fileno(cli->in), POLLIN, 0};
    return ::poll(&pfd, 1, 0) > 0 && (pfd.revents & POLLIN) != 0;
}

// Flushes after each print, so text appears before the session goes on to wait for input. The
// va_list is used up by the call and stays the caller's to end.
int VPrint(FILE* stream, const char* format, va_list args) {
    int n = std::vfprintf(stream, format, args);
    std::fflush(stream);
    return n;
}

}  // namespace

time_t Now() {
    // The pointer is loaded once, so the null test and the call use the same function even if
    // another thread swaps it in between.
    time_t (*clock)() = g_pfnClock.load();
    return clock != nullptr ? clock() : std::time(nullptr);
}

int TickMs() { return g_iTickMs.load(); }
bool TerminateRequested() { return g_bTerminate != 0; }
void SetClockForTesting(time_t (*now)()) { g_pfnClock.store(now); }
// Zero and negative values fall back to 1000 ms; a zero tick would make the wait loop spin.
void SetTickMsForTesting(int ms) { g_iTickMs.store(ms > 0 ? ms : 1000); }
void ResetTerminateForTesting() {
    g_bTerminate = 0;
    char drained[64];
    // The wake byte stays in the pipe after a request, so each later wait would end at once until
    // it is read out. The read end is non-blocking, so the loop stops when the pipe is empty.
    while (g_wakeFds[0] >= 0 && ::read(g_wakeFds[0], drained, sizeof drained) > 0) {
    }
}

// Accepts a single path component: "en" passes, while "../en" and ".hidden" fail on the leading
// dot, and "a/b" on the slash.
bool IsSafeFileName(std::string_view name) {
    if (name.empty() || name.front() == '.') return false;
    // Taken as unsigned char so that bytes from 128 up, as in UTF-8 names, aren't negative and so
    // don't count as control characters.
    for (unsigned char c : name) {
        if (c == '/' || c < 32 || c == 127) return false;
    }
    return true;
}

// Builds "dir/base.suffix". Only base and suffix are checked as names; dir may hold slashes. After
// a failure out is an empty string, except when out is null or smaller than 8 bytes, where it is
// left untouched.
bool BuildFilePath(char* out, size_t outSize, const char* dir, const char* base, const char* suffix) {
    if (out == nullptr || outSize < 8) return false;
    out[0] = '\0';
    if (dir == nullptr || dir[0] == '\0' || base == nullptr || suffix == nullptr) return false;
    if (!IsSafeFileName(base) || !IsSafeFileName(suffix)) return false;
    int n = std::snprintf(out, outSize, "%s/%s.%s", dir, base, suffix);
    // Leaves room for four more characters and the terminator. With outSize 64 the longest path
    // accepted is 59 characters. The minimum size of 8 tested above keeps the unsigned subtraction
    // from wrapping.
    if (n < 0 || static_cast<size_t>(n) > outSize - 5) {
        out[0] = '\0';
        return false;
    }
    return true;
}

void LogError(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // The finished text goes through "%s", so a percent sign in it isn't read as a format again.
    // Text beyond 511 characters is cut.
    OutputLog(LOG_SEV_ERROR, LOG_CAT_NONE, "%s", text);
}

void LogWarn(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    OutputLog(LOG_SEV_WARN, LOG_CAT_NONE, "%s", text);
}

void PrintSystemError(PCLIStruct cli, const char* prefix) {
    // Saved first, because the stream calls below may change errno. Callers that log beforehand
    // put errno back for the same reason.
    int err = errno;
    if (cli == nullptr || cli->err == nullptr) return;
    std::fprintf(cli->err, "%s: %s\n", prefix, std::strerror(err));
    std::fflush(cli->err);
}

// field must have max + 1 bytes, which is why callers pass the array size less one. With max 3,
// "abcd" is stored as "abc" with the terminator at index 3. A null text gives an empty field.
void CopyField(char* field, size_t max, const char* text, size_t length) {
    size_t n = length < max ? length : max;
    if (text != nullptr && n > 0) std::memcpy(field, text, n);
    field[text != nullptr ? n : 0] = '\0';
}

// Replaces the edited line and puts the cursor at its end. Text that is too long is cut to leave
// the terminator its place; bytes that aren't printable become '?', so the length stays the same.
// The screen isn't touched here.
void SetLineText(PCLIStruct cli, const char* text, size_t length) {
    size_t n = length < CLI_LINE_SIZE - 1 ? length : CLI_LINE_SIZE - 1;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        cli->line[i] = IsPrintable(c) ? static_cast<char>(c) : '?';
    }
    cli->line[n] = '\0';
    cli->lineLength = static_cast<int32_t>(n);
    cli->cursor = static_cast<int32_t>(n);
}

// explicit_bzero is not dropped by the optimiser, as a plain memset just before a free may be.
void Wipe(void* data, size_t size) { explicit_bzero(data, size); }

// Makes control bytes visible in caret form: escape is 27, and 27 + 64 is 91, so it becomes "^[".
// Delete, 127, has no such partner and becomes "^?". Bytes from 128 up pass unchanged.
std::string Escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c < 32 || c == 127) {
            out.push_back('^');
            out.push_back(c == 127 ? '?' : static_cast<char>(c + 64));
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

// Returns the length of the escaped form, not of the input: the four bytes of "\x1b[2J" count as
// five.
int WriteEscaped(PCLIStruct cli, std::string_view text) {
    std::string e = Escaped(text);
    if (!e.empty()) cliWrite(cli, e.data(), static_cast<int>(e.size()));
    return static_cast<int>(e.size());
}

}  // namespace cli

using namespace cli;

extern "C" {

// Returns a session ready for cliRun, or null after logging the reason. The table is kept by
// pointer and must outlive the session; the directory names are copied. The streams stay the
// caller's, since cliDestroy does not close them.
PCLIStruct cliCreate(const CmdDef* table, int rowCount, uint32_t userWord, const char* descDir,
                     const char* language, const char* historyDir, const char* userName, FILE* in, FILE* out,
                     FILE* err) {
    auto* session = static_cast<CLIStruct*>(std::calloc(1, sizeof(CLIStruct)));
    if (session == nullptr) {
        LogError("%s", msg::kAllocSession);
        return nullptr;
    }
    int count = rowCount > 0 ? rowCount : 0;
    // At least one node is allocated even for an empty table, as calloc of zero items may return
    // null and look like a failure.
    session->nodes = static_cast<CmdNode*>(std::calloc(count > 0 ? count : 1, sizeof(CmdNode)));
    if (session->nodes == nullptr) {
        LogError("%s", msg::kAllocNodes);
        std::free(session);
        return nullptr;
    }
    session->table = table;
    session->nodeCount = count;
    session->userWord = userWord;
    session->in = in;
    session->out = out;
    session->err = err;
    session->mode = CLI_MODE_USER;
    session->permissions = 0;
    session->state = CLI_STATE_USERNAME;
    session->showPrompt = 1;
    session->idleTimeout = 600;
    // -1 stands for not being in the history; cliRun sets it again for each new line.
    session->historyPos = -1;
    OpenWakePipe();
    if (descDir != nullptr) session->descDir = strdup(descDir);
    if (historyDir != nullptr) session->historyDir = strdup(historyDir);
    // A null copy is an error only where a name was given; leaving either directory out is
    // allowed.
    if ((descDir != nullptr && session->descDir == nullptr) ||
        (historyDir != nullptr && session->historyDir == nullptr)) {
        LogError("%s", msg::kAllocSession);
        // The session came from calloc, so the fields not yet set are null or zero and cliDestroy
        // can take a half-built one.
        cliDestroy(session);
        return nullptr;
    }
    if (userName != nullptr) CopyField(session->userName, CLI_USER_NAME_SIZE - 1, userName, std::strlen(userName));
    if (!cliBuildCommandTree(session)) {
        LogError("%s", msg::kLoadDefinitions);
        cliDestroy(session);
        return nullptr;
    }
    (void)cliSetLanguage(session, language);
    cliSetPrompt(session, msg::kDefaultPrompt);
    return session;
}

// Frees the help texts but keeps the nodes. The pointers are cleared, so a second call, such as
// the one from cliDestroy, frees nothing twice.
void cliFreeCommandHelp(PCLIStruct cli) {
    if (cli == nullptr || cli->nodes == nullptr) return;
    for (int i = 0; i < cli->nodeCount; ++i) {
        std::free(cli->nodes[i].shortHelp);
        cli->nodes[i].shortHelp = nullptr;
        cli->nodes[i].descOffset = 0;
    }
}

void cliDestroy(PCLIStruct cli) {
    if (cli == nullptr) return;
    // Has to come before the nodes are freed, because the help texts are reached through them.
    cliFreeCommandHelp(cli);
    std::free(cli->nodes);
    cliHistoryClear(cli);
    std::free(cli->descDir);
    std::free(cli->historyDir);
    // The password and the line, which may hold a typed one, are overwritten before the memory
    // goes back to the heap.
    Wipe(cli->password, sizeof cli->password);
    Wipe(cli->line, sizeof cli->line);
    std::free(cli);
}

void cliSetUserValidateCallback(PCLIStruct cli, CliUserValidateFn fn) {
    if (cli != nullptr) cli->userValidateCallback = fn;
}
// Zero switches the idle check in cliRun off.
void cliSetIdleTimeout(PCLIStruct cli, int seconds) {
    if (cli != nullptr) cli->idleTimeout = seconds;
}
void cliSetIdleTimeoutCallback(PCLIStruct cli, CliIdleTimeoutFn fn) {
    if (cli != nullptr) cli->idleTimeoutCallback = fn;
}
void cliSetEventCallback(PCLIStruct cli, CliEventFn fn) {
    if (cli != nullptr) cli->eventCallback = fn;
}
void cliSetEventPending(PCLIStruct cli, int flag) {
    if (cli != nullptr) cli->eventsPending = flag;
}
void cliSetBanner(PCLIStruct cli, const char* text) {
    if (cli == nullptr) return;
    CopyField(cli->banner, CLI_BANNER_SIZE - 1, text, text != nullptr ? std::strlen(text) : 0);
}
// cliShowPrompt writes the prompt as raw bytes, so control characters are replaced by '?' here.
// Longer text is cut to CLI_PROMPT_SIZE - 1 bytes, and null gives an empty prompt.
void cliSetPrompt(PCLIStruct cli, const char* text) {
    if (cli == nullptr) return;
    size_t n = text != nullptr ? std::strlen(text) : 0;
    if (n > CLI_PROMPT_SIZE - 1) n = CLI_PROMPT_SIZE - 1;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        cli->prompt[i] = (c < 32 || c == 127) ? '?' : static_cast<char>(c);
    }
    cli->prompt[n] = '\0';
    cli->promptLength = static_cast<int32_t>(n);
}
void cliSetSessionState(PCLIStruct cli, int state) {
    if (cli != nullptr) cli->state = state;
}
void cliSetNonInteractive(PCLIStruct cli, int flag) {
    if (cli != nullptr) cli->nonInteractive = flag;
}
void cliSetQuiet(PCLIStruct cli, int flag) {
    if (cli != nullptr) cli->quiet = flag;
}

// Returns 1 when the mode is known, even if it is already set, and 0 for anything else, leaving
// the session as it was.
int cliSetMode(PCLIStruct cli, int mode) {
    if (cli == nullptr) return 0;
    if (mode != CLI_MODE_USER && mode != CLI_MODE_PRIVILEGED && mode != CLI_MODE_CONFIGURE &&
        mode != CLI_MODE_POWER_OFF)
        return 0;
    if (cli->mode != mode) {
        cli->mode = static_cast<uint16_t>(mode);
        // Abbreviations are worked out for the current mode and permissions, so a change of either
        // has to be followed by this call.
        cliComputeAbbreviations(cli, cli->root.firstChild);
    }
    return 1;
}

int cliGetMode(PCLIStruct cli) { return cli != nullptr ? cli->mode : 0; }

void cliSetPermissions(PCLIStruct cli, uint64_t mask) {
    if (cli == nullptr || cli->permissions == mask) return;
    cli->permissions = mask;
    cliComputeAbbreviations(cli, cli->root.firstChild);
}

// Called from signal handlers: only async-signal-safe calls.
void cliRequestTerminate(void) {
    // Set before the pipe is written, so that a wait woken by the byte already finds the flag.
    g_bTerminate = 1;
    // Writes the one terminator byte of the literal. The pipe is non-blocking: if it is full the
    // write fails instead of hanging the handler, and the reader has enough to wake it anyway.
    if (g_wakeFds[1] >= 0) (void)!::write(g_wakeFds[1], "", 1);
    // Copied once, so the test and both fcntl calls work on the same descriptor even if cliRun
    // clears the global meanwhile.
    const int out = g_terminalOut;
    if (out >= 0) {
        const int flags = ::fcntl(out, F_GETFL);
        if (flags >= 0) (void)::fcntl(out, F_SETFL, flags | O_NONBLOCK);
    }
}

// Marks an argument by one bit: index 3 sets bit 3, value 8. Marks add up over calls, and indexes
// out of range are ignored.
void cliSetArgumentSecret(PCLIStruct cli, int argIndex) {
    if (cli == nullptr || argIndex < 0 || argIndex >= CLI_MAX_WORDS) return;
    cli->secretArgs |= uint64_t{1} << argIndex;
}

// Returns count when all bytes were taken and -1 on bad arguments or a failed write, in which case
// part of the text may already be out.
int cliWrite(PCLIStruct cli, const void* bytes, int count) {
    if (cli == nullptr || cli->out == nullptr || bytes == nullptr || count < 0) return -1;
    // Anything else written comes after the line as it now is.
    CatchUpLineDisplay(cli);
    const char* p = static_cast<const char*>(bytes);
    size_t done = 0;
    while (done < static_cast<size_t>(count)) {
        size_t n = std::fwrite(p + done, 1, static_cast<size_t>(count) - done, cli->out);
        if (n == 0) {
            // Kept before logging, which may change errno and so spoil the EINTR test below.
            int err = errno;
            LogError(msg::kWriteError, err);
            // A session that is ending does not wait for its terminal.
            if (TerminateRequested()) return -1;
            if (err == EINTR) {
                // The error mark on the stream is cleared before the rest is tried again from p +
                // done.
                std::clearerr(cli->out);
                continue;
            }
            return -1;
        }
        done += n;
    }
    std::fflush(cli->out);
    return count;
}

// Prints even in a quiet session, unlike cliPrintf and cliPrintfErr; the banner and the closing
// messages of cliRun go this way.
int cliPrint(PCLIStruct cli, const char* format, ...) {
    if (cli == nullptr || cli->out == nullptr) return 0;
    va_list args;
    va_start(args, format);
    int n = VPrint(cli->out, format, args);
    va_end(args);
    return n;
}

int cliPrintf(PCLIStruct cli, const char* format, ...) {
    if (cli == nullptr || cli->quiet || cli->out == nullptr) return 0;
    va_list args;
    va_start(args, format);
    int n = VPrint(cli->out, format, args);
    va_end(args);
    return n;
}

int cliPrintfErr(PCLIStruct cli, const char* format, ...) {
    if (cli == nullptr || cli->quiet || cli->err == nullptr) return 0;
    va_list args;
    va_start(args, format);
    int n = VPrint(cli->err, format, args);
    va_end(args);
    return n;
}

void cliClearScreen(PCLIStruct cli) {
    // Output to a file or a pipe gets no escape sequences.
    if (!cliIsTerminal(cli)) return;
    // Erases the screen, then moves the cursor to the top left; erasing alone leaves the cursor
    // where it was.
    cliWrite(cli, "\x1b[2J", 4);
    cliWrite(cli, "\x1b[H", 3);
}

// The fixed-buffer form of Escaped. The result is terminated whenever outSize is at least 1, and
// null text gives an empty string.
char* cliEscapeText(const char* text, char* out, size_t outSize) {
    if (out == nullptr || outSize == 0) return out;
    size_t used = 0;
    for (const char* p = text != nullptr ? text : ""; *p != '\0'; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        bool control = c < 32 || c == 127;
        size_t need = control ? 2 : 1;
        // Stops while there is still room for the terminator, and never splits a caret pair: with
        // outSize 4 and "ab" already stored, an escape needs two more bytes, 2 + 2 >= 4, and the
        // result stays "ab".
        if (used + need >= outSize) break;
        if (control) {
            out[used++] = '^';
            out[used++] = c == 127 ? '?' : static_cast<char>(c + 64);
        } else {
            out[used++] = static_cast<char>(c);
        }
    }
    out[used] = '\0';
    return out;
}

// Returns 0 when there is something to read, -3 when the time is up, -2 when interrupted or
// ending, and -1 on an error. Only -1 marks the line as lost.
int cliWaitInput(PCLIStruct cli, int seconds, int milliseconds) {
    if (cli == nullptr || cli->in == nullptr) return -1;
    // Once the end is requested every wait is interrupted at once.
    if (TerminateRequested()) return -2;
    pollfd pfd[2] = {{fileno(cli->in), POLLIN, 0}, {g_wakeFds[0], POLLIN, 0}};
    long timeout = static_cast<long>(seconds) * 1000 + milliseconds;
    int r = ::poll(pfd, g_wakeFds[0] >= 0 ? 2 : 1, static_cast<int>(timeout < 0 ? 0 : timeout));
    // Tested before the input, so a request to end wins over bytes that are waiting too.
    if (r > 0 && (pfd[1].revents & POLLIN) != 0) return -2;
    // Also reached on a hang-up or an error on the descriptor; the read in cliReadChar then finds
    // out which.
    if (r > 0) return 0;
    if (r == 0) return -3;
    int err = errno;
    LogError(msg::kSelectError, err);
    if (err == EINTR) return -2;
    // A length of -1 marks the input as gone, and cliProcessLine refuses such a line.
    cli->lineLength = -1;
    errno = err;
    PrintSystemError(cli, msg::kSelectPrefix);
    return -1;
}

// Returns 0 with one byte stored, -1 at the end of input or on an error, and -2 when a signal
// interrupted the read. It reads the descriptor directly, past the stream's buffer, so that poll
// and read agree on what is waiting.
int cliReadChar(PCLIStruct cli, unsigned char* out) {
    if (cli == nullptr || cli->in == nullptr || out == nullptr) return -1;
    ssize_t n = ::read(fileno(cli->in), out, 1);
    if (n == 1) return 0;
    if (n == 0) {
        cli->lineLength = -1;
        return -1;
    }
    int err = errno;
    LogError(msg::kReadError, err);
    if (err == EINTR) return -2;
    cli->lineLength = -1;
    errno = err;
    PrintSystemError(cli, msg::kReadPrefix);
    return -1;
}

void cliShowPrompt(PCLIStruct cli) {
    if (cli == nullptr) return;
    if (cli->state != CLI_STATE_PASSWORD) cliWrite(cli, "\r\n", 2);
    switch (cli->state) {
    case CLI_STATE_USERNAME:
        // sizeof counts the terminator of the message array, hence the - 1.
        cliWrite(cli, msg::kUserNamePrompt, sizeof msg::kUserNamePrompt - 1);
        break;
    case CLI_STATE_PASSWORD:
        cliWrite(cli, msg::kPasswordPrompt, sizeof msg::kPasswordPrompt - 1);
        break;
    default:
        cliWrite(cli, cli->prompt, cli->promptLength);
        // Brings back what was typed so far, as needed when an event callback printed in the
        // middle of a line.
        cliRedrawLine(cli);
        break;
    }
    // Cleared so that the inner loop of cliRun doesn't print the prompt again at each tick.
    cli->showPrompt = 0;
}

// Acts on the line according to the session state. cliRun ends the session only on
// CLI_END_SESSION; other results, including the -1 for an empty user name, let it read the next
// line.
int cliProcessLine(PCLIStruct cli) {
    if (cli == nullptr || cli->lineLength == -1) return -1;
    const size_t length = static_cast<size_t>(cli->lineLength);
    switch (cli->state) {
    case CLI_STATE_USERNAME:
        if (length == 0) {
            cli->showPrompt = 1;
            return -1;
        }
        // A name longer than the field is never cut down to another user's
        // name: the login it starts is refused after the password.
        cli->loginOverlong = length > CLI_USER_NAME_SIZE - 1;
        CopyField(cli->userName, CLI_USER_NAME_SIZE - 1, cli->line, length);
        cli->state = CLI_STATE_PASSWORD;
        cli->showPrompt = 1;
        return 0;
    case CLI_STATE_PASSWORD: {
        // An overlong name or password fails without the callback being asked. With no callback
        // set nobody can log in; a callback accepts by returning 0.
        bool overlong = cli->loginOverlong || length > CLI_PASSWORD_SIZE - 1;
        CopyField(cli->password, CLI_PASSWORD_SIZE - 1, cli->line, length);
        bool accepted = !overlong && cli->userValidateCallback != nullptr &&
                        cli->userValidateCallback(cli, cli->userName, cli->password) == 0;
        // The password was in the line buffer as well as in its field, so both are wiped whatever
        // the outcome.
        Wipe(cli->password, sizeof cli->password);
        Wipe(cli->line, sizeof cli->line);
        cli->lineLength = 0;
        cli->cursor = 0;
        cli->loginOverlong = 0;
        cli->showPrompt = 1;
        if (accepted) {
            cli->state = CLI_STATE_LOGGED_IN;
            cliHistoryLoad(cli);
            cliWrite(cli, "\r\n", 2);
            // Only refusals in a row count towards the limit.
            cli->loginFailures = 0;
            return 0;
        }
        cliWrite(cli, msg::kAccessDenied, sizeof msg::kAccessDenied - 1);
        cli->state = CLI_STATE_USERNAME;
        cli->userName[0] = '\0';
        cli->loginFailures++;
        // The first and second refusal return 0 and lead back to the user name; the third makes
        // the count 3 and returns -2.
        return cli->loginFailures > 2 ? -2 : 0;
    }
    default:
        if (length == 0) return 0;
        return cliExecuteLine(cli, cli->line);
    }
}

int cliRun(PCLIStruct cli) {
    if (cli == nullptr || cli->in == nullptr) return -1;
    const int inFd = fileno(cli->in);
    termios saved{};
    // Fails when the input is a pipe or a file; no terminal settings are then changed or restored.
    const bool haveTerminal = ::tcgetattr(inFd, &saved) == 0;
    if (haveTerminal) {
        termios raw = saved;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG);
        // One byte is enough for a read to return, and no timer runs in the terminal driver, since
        // cliWaitInput does the timing.
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        (void)::tcsetattr(inFd, TCSANOW, &raw);
    }
    // Without a buffer, code that reads through the stream can't take bytes ahead that poll and
    // read would then miss.
    std::setvbuf(cli->in, nullptr, _IONBF, 0);
    // Only a terminal is registered for non-blocking writes; output to a pipe or a file keeps its
    // mode when the end is requested.
    const int outFd = cli->out != nullptr && ::isatty(fileno(cli->out)) ? fileno(cli->out) : -1;
    const int outFlags = outFd >= 0 ? ::fcntl(outFd, F_GETFL) : -1;
    if (outFlags >= 0) g_terminalOut = outFd;

    cliComputeAbbreviations(cli, cli->root.firstChild);
    cliHistoryLoad(cli);
    if (cli->banner[0] != '\0') cliPrint(cli, "%s\n", cli->banner);
    cli->lastActivity = Now();

    // An idle-timeout callback with no objection (or none) ends the session.
    auto idleEnds = [cli] {
        if (cli->idleTimeoutCallback != nullptr && cli->idleTimeoutCallback(cli) == 0) return false;
        cliPrint(cli, msg::kInactivity, cli->idleTimeout);
        return true;
    };

    bool ended = false;
    while (!ended) {
        cli->showPrompt = 1;
        cli->lastKey = 0;
        cli->historyPos = -1;
        // After help was asked for in the middle of a line, the part typed before it is kept for
        // further editing instead of an empty line.
        if (cli->helpPending) {
            cli->lineLength = cli->helpLength;
            cli->cursor = cli->helpLength;
            cli->line[cli->helpLength] = '\0';
            cli->helpPending = 0;
        } else {
            cli->line[0] = '\0';
            cli->lineLength = 0;
            cli->cursor = 0;
        }

        bool finished = false;
        while (!finished && !ended) {
            if (TerminateRequested()) {
                ended = true;
                break;
            }
            if (cli->showPrompt) cliShowPrompt(cli);
            const int tick = TickMs();
            // The tick is split into seconds and the rest: 1500 ms gives 1 and 500, which
            // cliWaitInput adds up again.
            int r = cliWaitInput(cli, tick / 1000, tick % 1000);
            time_t now = Now();
            // A clock step (backwards, or more than a minute ahead) restarts
            // the idle period.
            if (cli->lastTick == 0 || now < cli->lastTick || now > cli->lastTick + 60) cli->lastActivity = now;
            cli->lastTick = now;
            if (r == -3) {
                // With a time-out of 600 and the last activity at 1000, the session is idle from
                // the first empty tick at 1600 or later.
                if (cli->idleTimeout != 0 && now - cli->lastActivity >= cli->idleTimeout) {
                    if (idleEnds()) {
                        ended = true;
                        break;
                    }
                    // The callback objected, so a whole new idle period begins; otherwise it would
                    // be asked again at each tick.
                    cli->lastActivity = now;
                }
                if (cli->eventCallback != nullptr && cli->eventsPending) {
                    int e = cli->eventCallback(cli);
                    if (e == CLI_END_SESSION) {
                        ended = true;
                        break;
                    }
                    // The callback's output followed the prompt and the typed text, so both are
                    // shown again, unless it reported that it printed nothing.
                    if (e != CLI_EVENT_NOTHING_PRINTED) cliShowPrompt(cli);
                }
                continue;
            }
            if (r == -2) {
                // If this came from a request to end, the test at the top of the loop ends the
                // session.
                cli->lastActivity = now;
                continue;
            }
            if (r == -1) {
                ended = true;
                break;
            }
            cli->lastActivity = now;
            unsigned char byte = 0;
            int rc = cliReadChar(cli, &byte);
            if (rc == -1) {
                ended = true;
                break;
            }
            if (rc == -2) continue;
            // While more bytes wait, as after a paste, the display of the line may lag behind and
            // is caught up later.
            cli->displayDeferred = InputWaiting(cli) ? 1 : 0;
            finished = cliProcessKey(cli, byte) != 0;
        }
        // No more deferral once the line is done: the display is completed before a command prints
        // or the session closes.
        cli->displayDeferred = 0;
        CatchUpLineDisplay(cli);
        if (ended) break;

        int result = cliProcessLine(cli);
        if (result == CLI_END_SESSION) {
            cliPrint(cli, "%s", msg::kTerminated);
            break;
        }
        if (cli->idleExpired) {
            if (idleEnds()) break;
            cli->idleExpired = 0;
        }
        // The time a command took to run doesn't count as idle.
        cli->lastActivity = Now();
    }

    // Each way out of the loop comes through here, so the history is saved after a time-out or the
    // end of input too.
    cliHistorySave(cli);
    // The terminal is shared with whoever started the session: it gets its
    // blocking writes back.
    g_terminalOut = -1;
    // Cleared just above, so a handler that starts later leaves the terminal alone. The flags are
    // put back only after a request to end, as nothing else here changes them.
    if (outFlags >= 0 && TerminateRequested()) (void)::fcntl(outFd, F_SETFL, outFlags);
    // Without this the caller's shell would be left without echo, line editing and signal keys.
    if (haveTerminal) (void)::tcsetattr(inFd, TCSANOW, &saved);
    return 0;
}

}  // extern "C"
