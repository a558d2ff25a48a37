// pty_driver.cpp - driving a terminal program through a real pseudo-terminal.
#include "pty_driver.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace tavixtest {

// Runs a program on a pseudo-terminal and keeps its output twice, as raw bytes and as the text a
// small terminal model shows. PtySession starts the child, and readOnce is the one place that
// reads from it, filling raw_ and feeding screen_; the waits call it and look again. Screen keeps
// the rows scrolled out of sight, and its view is the last viewRows_ of them. mark records where
// new output begins, so it has to come before the input whose effect is awaited, as in
// RunTranscript.
Screen::Screen(int cols, int rows) : cols_(cols > 0 ? cols : 80), viewRows_(rows > 0 ? rows : 24), rows_(1) {}

// With 30 rows and a view of 24 the top is row 6; while everything fits it is 0.
int Screen::viewTop() const {
    int top = static_cast<int>(rows_.size()) - viewRows_;
    return top > 0 ? top : 0;
}

void Screen::lineFeed() {
    ++row_;
    if (row_ >= static_cast<int>(rows_.size())) rows_.resize(static_cast<size_t>(row_) + 1);
}

void Screen::put(char c) {
    // The wrap is put off until the next printable character. On 80 columns, 80 characters
    // followed by "\r\n" thus end on the next row, without an empty row between.
    if (pendingWrap_) {
        col_ = 0;
        lineFeed();
        pendingWrap_ = false;
    }
    std::string& line = rows_[static_cast<size_t>(row_)];
    // The cursor may stand beyond the end of the text after a move, so the gap is filled with
    // spaces.
    if (static_cast<int>(line.size()) <= col_) line.resize(static_cast<size_t>(col_) + 1, ' ');
    line[static_cast<size_t>(col_)] = c;
    if (col_ == cols_ - 1)
        pendingWrap_ = true;
    else
        ++col_;
}

void Screen::control(char final, const std::string& params) {
    // A missing or zero count means 1, and atoi stops at the first character that is not a digit,
    // so "12;5" counts as 12.
    int n = params.empty() ? 1 : std::atoi(params.c_str());
    if (n < 1) n = 1;
    pendingWrap_ = false;
    switch (final) {
    case 'A':
        // Moving up stops at the top of the view, so rows that have scrolled out are not changed;
        // moving down stops at the last existing row and adds none.
        row_ = std::max(viewTop(), row_ - n);
        break;
    case 'B':
        row_ = std::min(static_cast<int>(rows_.size()) - 1, row_ + n);
        break;
    case 'C':
        col_ = std::min(cols_ - 1, col_ + n);
        break;
    case 'D':
        col_ = std::max(0, col_ - n);
        break;
    case 'H':
        // Parameters are ignored: this goes to the top left corner of the view whatever they say.
        row_ = viewTop();
        col_ = 0;
        break;
    case 'J':
        if (params == "2") {
            for (int r = viewTop(); r < static_cast<int>(rows_.size()); ++r) rows_[static_cast<size_t>(r)].clear();
        }
        break;
    default:
        break;
    }
}

// escape_ is 0 in plain text, 1 after ESC and 2 inside "ESC [". It and params_ are members because
// one read may end in the middle of a sequence that the next one completes.
void Screen::feed(std::string_view bytes) {
    for (char c : bytes) {
        unsigned char u = static_cast<unsigned char>(c);
        if (escape_ == 1) {
            // After any other character the sequence is over, and that character is dropped with
            // it.
            escape_ = c == '[' ? 2 : 0;
            params_.clear();
            continue;
        }
        if (escape_ == 2) {
            if ((c >= '0' && c <= '9') || c == ';' || c == '?') {
                params_.push_back(c);
            } else {
                escape_ = 0;
                control(c, params_);
            }
            continue;
        }
        switch (u) {
        case 27:
            escape_ = 1;
            break;
        case '\r':
            col_ = 0;
            pendingWrap_ = false;
            break;
        case '\n':
            lineFeed();
            pendingWrap_ = false;
            break;
        case '\b':
            if (col_ > 0) --col_;
            pendingWrap_ = false;
            break;
        case '\a':
            ++bells_;
            break;
        default:
            // Bytes from 128 up are stored one per column, so a two-byte UTF-8 character takes two
            // columns here.
            if (u >= 32 && u != 127) put(c);
            break;
        }
    }
}

// Trailing spaces are cut, so cells painted blank compare equal to cells not written.
std::string Screen::row(int index) const {
    if (index < 0 || index >= static_cast<int>(rows_.size())) return {};
    std::string line = rows_[static_cast<size_t>(index)];
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

// Empty rows at the end are left out, those in between stay: "a", "", "b", "" gives "a\n\nb".
std::string Screen::textFrom(int first) const {
    if (first < 0) first = 0;
    int last = static_cast<int>(rows_.size()) - 1;
    while (last >= first && row(last).empty()) --last;
    std::string out;
    for (int r = first; r <= last; ++r) {
        if (r > first) out.push_back('\n');
        out += row(r);
    }
    return out;
}

PtySession::PtySession(const std::vector<std::string>& argv, int cols, int rows,
                       const std::vector<std::pair<std::string, std::string>>& env)
    : screen_(cols, rows) {
    if (argv.empty()) throw std::invalid_argument("PtySession needs a program");
    winsize size{};
    size.ws_col = static_cast<unsigned short>(cols);
    size.ws_row = static_cast<unsigned short>(rows);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Output still buffered at the fork would exist in both processes and could be written twice.
    std::fflush(nullptr);
    pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ < 0) throw std::runtime_error("forkpty");
    if (pid_ == 0) {
        // Set in the child only, so the test's own environment stays as it is.
        for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    // Pin the size once more from this side, as a terminal emulator does.
    ::ioctl(master_, TIOCSWINSZ, &size);
}

PtySession::~PtySession() {
    // A child that waitExit has reaped must not be signalled, as its number may be in use again.
    // SIGKILL cannot be ignored, so the wait that follows ends.
    if (pid_ > 0 && !exited_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
}

void PtySession::type(std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size() && master_ >= 0) {
        ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        done += static_cast<size_t>(n);
    }
}

// True only when bytes came in; a timeout, the end and an error all give false.
bool PtySession::readOnce(int timeoutMs) {
    if (master_ < 0) return false;
    pollfd pfd{master_, POLLIN, 0};
    int r = ::poll(&pfd, 1, timeoutMs);
    if (r <= 0) return false;
    char buffer[4096];
    ssize_t n = ::read(master_, buffer, sizeof buffer);
    // Linux reports EIO here once nothing holds the program's side open. poll then returns at
    // once, and the short sleep keeps the waiting loops from spinning.
    if (n <= 0) {
        // The program's side is closed once it has ended: stop reading.
        if (n == 0 || errno == EIO) {
            ::usleep(1000);
            return false;
        }
        return false;
    }
    raw_.append(buffer, static_cast<size_t>(n));
    screen_.feed(std::string_view(buffer, static_cast<size_t>(n)));
    return true;
}

void PtySession::pump(std::chrono::milliseconds duration) {
    auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        // At least 1 ms, since a remainder below that is cut to 0.
        readOnce(static_cast<int>(std::max<long>(1, left.count())));
    }
}

bool PtySession::waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Checked before the time, so output of the last read still counts and a zero timeout
        // gives one look.
        if (cond()) return true;
        auto now = std::chrono::steady_clock::now();
        if (now >= end) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
        // Slices of at most 50 ms let a condition that depends on something other than output be
        // seen soon.
        readOnce(static_cast<int>(std::min<long>(50, std::max<long>(1, left.count()))));
    }
}

bool PtySession::waitForText(std::string_view text, std::chrono::milliseconds timeout) {
    return waitUntil([&] { return sinceMark().find(text) != std::string::npos; }, timeout);
}

bool PtySession::waitForRaw(std::string_view bytes, std::chrono::milliseconds timeout) {
    // Each look searches only what arrived since the last one (with an
    // overlap of the needle's length), so a long output costs linear time.
    size_t from = markRaw_;
    return waitUntil(
        [&] {
            const std::string_view seen(raw_);
            if (seen.substr(std::min(from, seen.size())).find(bytes) != std::string_view::npos) return true;
            // The last bytes.size() - 1 bytes are searched again, as a match may be split between
            // reads: with 100 bytes seen and 5 wanted, the next look starts at 96. max keeps it
            // from going back before the mark.
            if (seen.size() >= bytes.size()) from = std::max(from, seen.size() - bytes.size() + 1);
            return false;
        },
        timeout);
}

void PtySession::mark() {
    markRow_ = screen_.cursorRow();
    markRaw_ = raw_.size();
}

void PtySession::hangUp() {
    if (master_ >= 0) ::close(master_);
    // With -1 later calls to type and readOnce do nothing, and the destructor does not close the
    // number twice.
    master_ = -1;
}

termios PtySession::attributes() const {
    termios t{};
    if (master_ >= 0) ::tcgetattr(master_, &t);
    return t;
}

// Returns the exit status, 128 plus the signal number (SIGKILL gives 137), or -1 when the program
// is still running at the timeout. The result is kept because a child can be reaped only once.
int PtySession::waitExit(std::chrono::milliseconds timeout) {
    if (exited_) return status_;
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t got = ::waitpid(pid_, &status, WNOHANG);
        if (got == pid_) {
            exited_ = true;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            // Takes in what the program wrote just before it ended, so the screen is complete on
            // return.
            while (readOnce(0)) {
            }
            return status_;
        }
        if (std::chrono::steady_clock::now() >= end) return -1;
        // Reading while waiting matters: a program that fills the terminal's buffer would block
        // and not reach its end.
        if (!readOnce(10)) ::usleep(1000);
    }
}

bool RunTranscript(PtySession& session, const std::vector<TranscriptStep>& steps,
                   std::chrono::milliseconds stepTimeout) {
    for (size_t i = 0; i < steps.size(); ++i) {
        const TranscriptStep& step = steps[i];
        session.mark();
        session.type(step.input);
        // The cursor line must equal the expected text exactly, while other steps only need it
        // somewhere in the output.
        bool ok = step.cursorLine
                      ? session.waitUntil([&] { return session.cursorLine() == step.expect; }, stepTimeout)
                      : session.waitForText(step.expect, stepTimeout);
        if (!ok) {
            ADD_FAILURE() << "transcript step " << i << ": typed \"" << step.input << "\", expected "
                          << (step.cursorLine ? "cursor line" : "text") << " \"" << step.expect
                          << "\"\n--- screen since the input ---\n"
                          << session.sinceMark() << "\n--- cursor line ---\n"
                          << session.cursorLine();
            return false;
        }
    }
    return true;
}

}  // namespace tavixtest
