// pty_driver.h - driving a terminal program through a real pseudo-terminal.
//
// PtySession starts a program with forkpty on a terminal whose size is pinned
// with TIOCSWINSZ, types raw bytes into it and keeps what it writes twice: as
// raw bytes, and as the text of a small terminal screen model (printable
// characters, CR, LF, backspace, deferred wrap at the right margin, the
// cursor movement and clear sequences a line editor writes). Tests wait for
// text on that screen with a time-out, or run transcripts: tables of typed
// input and the screen text it must produce.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavixtest {

// The screen of a terminal of a fixed width. Rows that scroll off the top are
// kept, so the whole session can be read back; cursor movement reaches only
// the last `rows` rows, as on the terminal.
class Screen {
public:
    Screen(int cols, int rows);
    void feed(std::string_view bytes);
    // Every row with its trailing blanks cut, joined by "\n", trailing empty
    // rows dropped.
    std::string text() const { return textFrom(0); }
    std::string textFrom(int row) const;
    std::string row(int index) const;
    int cursorRow() const { return row_; }
    int cursorColumn() const { return col_; }
    int rowCount() const { return static_cast<int>(rows_.size()); }
    int bells() const { return bells_; }

private:
    void put(char c);
    void lineFeed();
    void control(char final, const std::string& params);
    int viewTop() const;

    int cols_;
    int viewRows_;
    std::vector<std::string> rows_;
    int row_ = 0;
    int col_ = 0;
    bool pendingWrap_ = false;
    int escape_ = 0;  // 0 none, 1 after ESC, 2 in a control sequence
    std::string params_;
    int bells_ = 0;
};

class PtySession {
public:
    // argv[0] is the program's path; env entries are added to the inherited
    // environment of the child.
    PtySession(const std::vector<std::string>& argv, int cols = 80, int rows = 24,
               const std::vector<std::pair<std::string, std::string>>& env = {});
    ~PtySession();  // kills and reaps a child still running
    PtySession(const PtySession&) = delete;
    PtySession& operator=(const PtySession&) = delete;

    pid_t pid() const { return pid_; }
    // Writes raw bytes to the terminal, as typed.
    void type(std::string_view bytes);
    // Reads whatever the program writes for the given time.
    void pump(std::chrono::milliseconds duration);
    // Reads until cond holds; false when the time ran out.
    bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits until the screen, from the marked row on, shows text.
    bool waitForText(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits until the raw output since the mark holds bytes.
    bool waitForRaw(std::string_view bytes, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Remembers the cursor's row and the raw length: later "since mark"
    // questions look only at what came after.
    void mark();
    std::string sinceMark() const { return screen_.textFrom(markRow_); }
    std::string rawSinceMark() const { return raw_.substr(markRaw_); }
    const Screen& screen() const { return screen_; }
    const std::string& raw() const { return raw_; }
    std::string cursorLine() const { return screen_.row(screen_.cursorRow()); }

    // Closes the terminal's master side: the program's terminal goes away.
    void hangUp();
    // The terminal's current attributes (those the program set).
    termios attributes() const;
    // Waits for the program to end: its exit code, 128 + signal, or -1 when
    // it was still running at the time-out.
    int waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    bool readOnce(int timeoutMs);

    pid_t pid_ = -1;
    int master_ = -1;
    bool exited_ = false;
    int status_ = 0;
    Screen screen_;
    std::string raw_;
    int markRow_ = 0;
    size_t markRaw_ = 0;
};

// One row of a transcript: the bytes typed, and the text the screen must then
// show. With cursorLine, the row the cursor is on must equal expect (after
// its trailing blanks are cut); otherwise the screen from the row where the
// input was typed must contain expect.
struct TranscriptStep {
    std::string input;
    std::string expect;
    bool cursorLine = false;
};

// Runs the steps in order; a step whose text does not appear in time adds a
// GoogleTest failure naming the step and showing the screen, and the rest are
// skipped. Returns whether every step passed.
bool RunTranscript(PtySession& session, const std::vector<TranscriptStep>& steps,
                   std::chrono::milliseconds stepTimeout = std::chrono::seconds(10));

}  // namespace tavixtest
