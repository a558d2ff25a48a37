// lineedit.cpp - the line editor: key bindings and escape sequences, the
// display of the edited line (with and without terminal cursor control),
// the terminal size, and TAB completion of command words and argument values.
//
// Every key that changes the line erases the displayed line and redraws it
// from its start; the cursor is moved with relative cursor sequences, so a
// line that wraps over several terminal rows stays in step with the buffer.
// While more input is already waiting (a paste), inserted characters change
// the line only, and the display is brought up to it once: what the screen
// shows after the input is taken is the same, for a line's worth of output.
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "cli.h"
#include "cli_internal.h"

namespace {

// Turns input bytes into edits of cli->line and keeps the screen in step with it. cliProcessKey
// folds escape sequences into control codes, and HandleKey picks the action and returns 1 when the
// caller has to act on the line. An edit erases first, while lineLength and cursor still describe
// the screen, then changes the buffer and redraws. Insertions may put that off by noting what is
// shown until cli::CatchUpLineDisplay runs. In the password state the buffer changes but the line
// is not drawn. For TAB, cliCompleteLine gathers candidates from the command tree or from argument
// providers, which add theirs through cliAddArgValue.
constexpr int kListingWidth = 80;
constexpr unsigned char kTab = 9;
constexpr unsigned char kEsc = 27;
constexpr unsigned char kDeleteKey = '~';
constexpr char kBlanks[] =
    "                                                                "
    "                                                                ";

bool PasswordState(PCLIStruct cli) { return cli->state == CLI_STATE_PASSWORD; }

void WriteBlanks(PCLIStruct cli, int count) {
    while (count > 0) {
        int n = count < static_cast<int>(sizeof kBlanks - 1) ? count : static_cast<int>(sizeof kBlanks - 1);
        cliWrite(cli, kBlanks, n);
        count -= n;
    }
}

// After writing up to line position length: when the text ends exactly at
// the right margin the terminal has not wrapped yet; one blank makes it wrap,
// and the cursor comes back onto the new row.
void WrapStep(PCLIStruct cli, int length) {
    // The prompt shares the first row, so it counts towards the margin. With a prompt of 10, a
    // width of 80 and 70 characters, the column is 80: the blank lands on the next row and the
    // move from 71 to 70 steps back one column.
    int column = cli->promptLength + length;
    if (column > 0 && column % cliGetTerminalWidth(cli) == 0) {
        cliWrite(cli, " ", 1);
        cliMoveCursorPos(cli, length + 1, length);
    }
}

// Erases a display of length characters with the cursor at position cursor
// and leaves the cursor at position 0.
void EraseShown(PCLIStruct cli, int cursor, int length) {
    // The caller passes the cursor and length that are on the screen, which after deferred
    // insertions differ from those in cli. The blanks leave the cursor at length, hence the second
    // move back.
    cliMoveCursorPos(cli, cursor, 0);
    WriteBlanks(cli, length);
    WrapStep(cli, length);
    cliMoveCursorPos(cli, length, 0);
}

// The display steps around an insertion: erased before and redrawn after,
// or, while more input waits, left as it is until the input is taken.
void BeginInsertDisplay(PCLIStruct cli) {
    // Once the display is stale the first snapshot must stay, because it still describes the
    // screen while the line keeps growing.
    if (cli->displayStale) return;
    if (cli->displayDeferred && !PasswordState(cli)) {
        // Taken before the character goes in, so these two values are what a later erase has to
        // cover.
        cli->shownLength = cli->lineLength;
        cli->shownCursor = cli->cursor;
        cli->displayStale = 1;
        return;
    }
    cliEraseLineDisplay(cli);
}

void EndInsertDisplay(PCLIStruct cli) {
    // Three cases: not stale means BeginInsertDisplay erased the line, so it is drawn now; stale
    // with no input waiting catches up; stale and still deferred draws nothing.
    if (!cli->displayStale) {
        cliRedrawLine(cli);
    } else if (!cli->displayDeferred) {
        cli::CatchUpLineDisplay(cli);
    }
}

// A byte from 0x80 up is never inserted: the bell rings once for each
// character, the continuation bytes of a multi-byte character ringing none.
void RefuseNonAscii(PCLIStruct cli, unsigned char byte) {
    // Continuation bytes lie in 0x80 to 0xBF. One that no lead byte announced falls through and
    // rings like a character of its own.
    if (byte < 0xC0 && cli->utf8Remaining > 0) {
        cli->utf8Remaining--;
        return;
    }
    // The lead byte tells how many bytes follow: for C3 A9 the first sets 1 and rings, the second
    // brings the count back to 0 silently.
    cli->utf8Remaining = byte >= 0xF0 ? 3 : byte >= 0xE0 ? 2 : byte >= 0xC0 ? 1 : 0;
    cliBell(cli);
}

bool WindowSize(PCLIStruct cli, winsize* ws) {
    if (cli == nullptr || cli->out == nullptr) return false;
    return ::ioctl(fileno(cli->out), TIOCGWINSZ, ws) == 0;
}

// Whether the line ends inside an open double quote (the tokenizer's rules:
// a backslash makes a following quote ordinary).
bool EndsInQuotes(const char* line, int length) {
    bool inQuotes = false;
    bool escaped = false;
    for (int i = 0; i < length; ++i) {
        char c = line[i];
        if (c == '"' && !escaped) inQuotes = !inQuotes;
        // A backslash that is itself escaped does not escape what follows, so after two
        // backslashes a quote still opens or closes.
        escaped = c == '\\' ? !escaped : false;
    }
    return inQuotes;
}

void DeleteUnderCursor(PCLIStruct cli) {
    if (cli->lineLength == 0 || cli->cursor >= cli->lineLength) {
        cliBell(cli);
        return;
    }
    cliEraseLineDisplay(cli);
    // The count includes the terminating NUL: in "abcd" with the cursor at 1, three bytes move
    // ("cd" and the NUL), giving "acd".
    std::memmove(cli->line + cli->cursor, cli->line + cli->cursor + 1,
                 static_cast<size_t>(cli->lineLength - cli->cursor));
    cli->lineLength--;
    cliRedrawLine(cli);
}

void DeleteBeforeCursor(PCLIStruct cli) {
    if (cli->lineLength == 0 || cli->cursor == 0) {
        cliBell(cli);
        return;
    }
    cliEraseLineDisplay(cli);
    // One byte more than the text after the cursor, so that the NUL moves too, even when the
    // cursor is at the end.
    std::memmove(cli->line + cli->cursor - 1, cli->line + cli->cursor,
                 static_cast<size_t>(cli->lineLength - cli->cursor + 1));
    cli->lineLength--;
    cli->cursor--;
    cliRedrawLine(cli);
}

void DeleteWord(PCLIStruct cli) {
    if (cli->lineLength == 0 || cli->cursor == 0) return;
    // Blanks before the cursor go first, then the word before them. With "show ip  " and the
    // cursor at 9, start stops at 7 and then at 5, which leaves "show ".
    int start = cli->cursor;
    while (start > 0 && cli->line[start - 1] == ' ') --start;
    while (start > 0 && cli->line[start - 1] != ' ') --start;
    cliEraseLineDisplay(cli);
    std::memmove(cli->line + start, cli->line + cli->cursor, static_cast<size_t>(cli->lineLength - cli->cursor + 1));
    cli->lineLength -= cli->cursor - start;
    cli->cursor = start;
    cliRedrawLine(cli);
}

void KillToEnd(PCLIStruct cli) {
    if (cli->cursor >= cli->lineLength) return;
    cliEraseLineDisplay(cli);
    // The erase above needs the old length, so the line may only be cut after it.
    cli->line[cli->cursor] = '\0';
    cli->lineLength = cli->cursor;
    cliRedrawLine(cli);
}

void MoveTo(PCLIStruct cli, int target) {
    if (target == cli->cursor) return;
    cliMoveCursorPos(cli, cli->cursor, target);
    cli->cursor = target;
}

void NavigateHistory(PCLIStruct cli, int older) {
    if (cli->state != CLI_STATE_LOGGED_IN) return;
    int position = cliHistoryNavigate(cli, older);
    if (position < 0 || cli->history[position] == nullptr) return;
    // The old text is cleared only once an entry is known to exist, so an empty history leaves the
    // typed line alone. cliClearLine also leaves the cursor at position 0, where cliRedrawLine
    // starts writing.
    cliClearLine(cli);
    cli::SetLineText(cli, cli->history[position], std::strlen(cli->history[position]));
    cliRedrawLine(cli);
}

int InsertCharacter(PCLIStruct cli, unsigned char c) {
    if (cli->cursor >= cli->lineLength) {
        // The last byte of the buffer is kept for the NUL. At the end of a full line the new
        // character is refused with a bell.
        if (cli->lineLength >= CLI_LINE_SIZE - 1) {
            cliBell(cli);
            return 0;
        }
        BeginInsertDisplay(cli);
        cli->line[cli->lineLength++] = static_cast<char>(c);
        cli->line[cli->lineLength] = '\0';
        cli->cursor = cli->lineLength;
    } else {
        BeginInsertDisplay(cli);
        // In the middle of a nearly full line the last character is dropped to make room, rather
        // than the new one refused. This comes after BeginInsertDisplay, whose erase or snapshot
        // needs the length still on the screen.
        if (cli->lineLength >= CLI_LINE_SIZE - 2) cli->line[--cli->lineLength] = '\0';
        std::memmove(cli->line + cli->cursor + 1, cli->line + cli->cursor,
                     static_cast<size_t>(cli->lineLength - cli->cursor + 1));
        cli->line[cli->cursor] = static_cast<char>(c);
        cli->lineLength++;
        cli->cursor++;
    }
    EndInsertDisplay(cli);
    // A question mark asks for help only as the last character of a logged-in line. It stays in
    // the buffer, so helpLength is one less than lineLength and covers just the text before it.
    // Returning 1 hands the request to the caller.
    if (c == '?' && cli->state == CLI_STATE_LOGGED_IN && cli->cursor == cli->lineLength) {
        cliWrite(cli, "\r\n", 2);
        cli->helpLength = cli->lineLength - 1;
        cli->helpPending = 1;
        return 1;
    }
    cli->helpLength = 0;
    cli->helpPending = 0;
    // Typing replaces a remembered TAB, so the next ambiguous completion rings again before it
    // lists.
    cli->lastKey = c;
    return 0;
}

void ListCandidates(PCLIStruct cli, char** results, int count) {
    cliWrite(cli, "\r\n", 2);
    int row = 0;
    for (int i = 0; i < count; ++i) {
        std::string text = cli::Escaped(results[i]);
        const int length = static_cast<int>(text.size());
        // The two separating blanks count: a row never passes 80 columns.
        if (row == 0 || row + 2 + length <= kListingWidth) {
            if (row != 0) {
                cliWrite(cli, "  ", 2);
                row += 2;
            }
        } else {
            // With row at 70, a text of 8 still fits (70 + 2 + 8 = 80), while one of 9 starts a
            // new row. A text longer than 80 gets a row to itself.
            cliWrite(cli, "\r\n", 2);
            row = 0;
        }
        cliWrite(cli, text.data(), length);
        row += length;
    }
    cliWrite(cli, "\r\n", 2);
    cli->showPrompt = 1;
}

void CompleteKey(PCLIStruct cli) {
    if (cli->state != CLI_STATE_LOGGED_IN || cli->cursor != cli->lineLength) return;
    char* results[CLI_ARG_VALUE_MAX];
    int prefixLength = 0;
    int n = cliCompleteLine(cli, results, CLI_ARG_VALUE_MAX, &prefixLength);
    if (n == 0) {
        cliBell(cli);
        return;
    }
    if (n > 1) {
        // The first TAB on an ambiguous word only rings and is remembered in lastKey; the next one
        // lists the candidates. The line itself is not changed by either.
        if (cli->lastKey == kTab) {
            ListCandidates(cli, results, n);
        } else {
            cli->lastKey = kTab;
            cliBell(cli);
        }
        return;
    }
    const size_t candidate = std::strlen(results[0]);
    // The part before the word being completed. With "show in" and a prefixLength of 2, keep is 5,
    // and the candidate "interface" gives "show interface ".
    const size_t keep = static_cast<size_t>(cli->lineLength - prefixLength);
    // The 1 is the blank added after the candidate, and the limit leaves a byte for the NUL. A
    // completion that does not fit is refused whole.
    if (keep + candidate + 1 > CLI_LINE_SIZE - 1) {
        cliBell(cli);
        return;
    }
    cliEraseLineDisplay(cli);
    // Built apart from cli->line, because the kept part comes from the very buffer that is about
    // to be replaced.
    std::string text(cli->line, keep);
    text.append(results[0], candidate);
    text.push_back(' ');
    cli::SetLineText(cli, text.data(), text.size());
    cliRedrawLine(cli);
}

int HandleKey(PCLIStruct cli, unsigned char key) {
    // Every other key acts on a display that is in step with the line.
    if (!cli::IsPrintable(key) || key == kDeleteKey) cli::CatchUpLineDisplay(cli);
    // A plain ASCII byte ends any unfinished multi-byte character; otherwise a later stray
    // continuation byte would be swallowed without a bell.
    if (key < 0x80) cli->utf8Remaining = 0;
    switch (key) {
    case 10:
        if (!PasswordState(cli)) cliWrite(cli, "\r\n", 2);
        return 1;
    // Carriage return is ignored and line feed alone ends the line, so a CR LF pair submits it
    // once.
    case 13:
        return 0;
    case 3:
        cliBell(cli);
        return 0;
    case kEsc:
        cli->escState = 1;
        return 0;
    case kDeleteKey:
        DeleteUnderCursor(cli);
        return 0;
    case 23:
        DeleteWord(cli);
        return 0;
    case 8:
    case 127:
        DeleteBeforeCursor(cli);
        return 0;
    case 21:
        // In this state cliClearLine would only put a NUL in the first byte, so the typed
        // characters are wiped here over their whole length, before lineLength is reset.
        if (PasswordState(cli)) {
            cli::Wipe(cli->line, static_cast<size_t>(cli->lineLength));
            cli->line[0] = '\0';
            cli->lineLength = 0;
            cli->cursor = 0;
        } else {
            cliClearLine(cli);
        }
        return 0;
    case 12:
        if (!PasswordState(cli)) {
            // The cursor goes to the end of the text first, so that what follows is not written
            // from the middle of it. cli->cursor keeps its value.
            cliMoveCursorPos(cli, cli->cursor, cli->lineLength);
            cliShowPrompt(cli);
        }
        return 0;
    case 4:
        // The line is emptied before the return of 1, so the caller gets no half-typed text along
        // with the request to terminate.
        cli->line[0] = '\0';
        cli->lineLength = 0;
        cli->cursor = 0;
        cliRequestTerminate();
        return 1;
    case 11:
        KillToEnd(cli);
        return 0;
    case 26:
        // Outside configure mode this key does nothing, and the typed line stays.
        if (cli->mode == CLI_MODE_CONFIGURE) {
            cliClearLine(cli);
            cliSetMode(cli, CLI_MODE_PRIVILEGED);
            cli->showPrompt = 1;
        }
        return 0;
    case 16:
        NavigateHistory(cli, 1);
        return 0;
    case 14:
        NavigateHistory(cli, 0);
        return 0;
    case kTab:
        CompleteKey(cli);
        return 0;
    case 2:
        if (cli->cursor > 0) MoveTo(cli, cli->cursor - 1);
        return 0;
    case 6:
        if (cli->cursor < cli->lineLength) MoveTo(cli, cli->cursor + 1);
        return 0;
    case 5:
        MoveTo(cli, cli->lineLength);
        return 0;
    case 1:
        MoveTo(cli, 0);
        return 0;
    default:
        if (cli::IsPrintable(key)) return InsertCharacter(cli, key);
        if (key >= 0x80) RefuseNonAscii(cli, key);
        return 0;
    }
}

}  // namespace

void cli::CatchUpLineDisplay(PCLIStruct cli) {
    if (cli == nullptr || !cli->displayStale) return;
    // Reset first, then the old display is erased by its snapshot and the current line drawn. If
    // "abc" was shown and five characters were pasted, 3 positions are blanked and 8 written.
    cli->displayStale = 0;
    EraseShown(cli, cli->shownCursor, cli->shownLength);
    cliRedrawLine(cli);
}

extern "C" {

int cliProcessKey(PCLIStruct cli, unsigned char byte) {
    if (cli == nullptr) return 0;
    // escState is 0 outside a sequence, 1 after ESC, '[' after ESC [, and the digit itself while a
    // closing ~ is awaited. ESC [ 3 ~ thus passes through 1, '[' and '3' before it becomes
    // kDeleteKey. A byte that fits no step is dropped and the state returns to 0.
    switch (cli->escState) {
    case 0:
        return HandleKey(cli, byte);
    case 1:
        cli->escState = byte == '[' ? '[' : 0;
        return 0;
    case '[':
        cli->escState = 0;
        switch (byte) {
        case 'A': return HandleKey(cli, 16);
        case 'B': return HandleKey(cli, 14);
        case 'C': return HandleKey(cli, 6);
        case 'D': return HandleKey(cli, 2);
        case 'F': return HandleKey(cli, 5);
        case 'H': return HandleKey(cli, 1);
        case '1':
        case '3':
        case '4':
            cli->escState = byte;
            return 0;
        default:
            return 0;
        }
    default: {
        const unsigned char digit = cli->escState;
        cli->escState = 0;
        if (byte != '~') return 0;
        if (digit == '1') return HandleKey(cli, 1);
        if (digit == '3') return HandleKey(cli, kDeleteKey);
        // Only '1', '3' and '4' are ever stored as digits, so '4' is left here and moves to the
        // end of the line.
        return HandleKey(cli, 5);
    }
    }
}

void cliMoveCursorPos(PCLIStruct cli, int current, int target) {
    if (cli == nullptr || PasswordState(cli) || current < 0 || target < 0 || current == target) return;
    // Without cursor control, going back takes backspaces and going forward writes the characters
    // passed over again, so the buffer must still hold the text on the screen.
    if (!cliIsTerminal(cli)) {
        if (target < current) {
            for (int i = current; i > target; --i) cliWrite(cli, "\b", 1);
        } else {
            int end = target < cli->lineLength ? target : cli->lineLength;
            if (end > current) cliWrite(cli, cli->line + current, end - current);
        }
        return;
    }
    const int width = cliGetTerminalWidth(cli);
    // Positions count from the start of the line, so the prompt is added before splitting into row
    // and column. With a width of 80 and a prompt of 10, going from 75 to 0 is 85 to 10: up one
    // row, then right from column 5 to 10.
    const int from = cli->promptLength + current;
    const int to = cli->promptLength + target;
    const int rowFrom = from / width;
    const int rowTo = to / width;
    const int colFrom = from % width;
    const int colTo = to % width;
    char sequence[32];
    if (rowTo != rowFrom) {
        int n = std::snprintf(sequence, sizeof sequence, "\x1b[%u%c", static_cast<unsigned>(rowTo < rowFrom ? rowFrom - rowTo : rowTo - rowFrom),
                              rowTo < rowFrom ? 'A' : 'B');
        cliWrite(cli, sequence, n);
    }
    if (colTo != colFrom) {
        int n = std::snprintf(sequence, sizeof sequence, "\x1b[%u%c", static_cast<unsigned>(colTo < colFrom ? colFrom - colTo : colTo - colFrom),
                              colTo < colFrom ? 'D' : 'C');
        cliWrite(cli, sequence, n);
    }
}

void cliRedrawLine(PCLIStruct cli) {
    if (cli == nullptr || PasswordState(cli)) return;
    // Expects the cursor at position 0 with the old text erased, as cliEraseLineDisplay and
    // cliClearLine leave it.
    if (cli->lineLength > 0) cliWrite(cli, cli->line, cli->lineLength);
    WrapStep(cli, cli->lineLength);
    cliMoveCursorPos(cli, cli->lineLength, cli->cursor);
}

void cliEraseLineDisplay(PCLIStruct cli) {
    if (cli == nullptr || PasswordState(cli)) return;
    EraseShown(cli, cli->cursor, cli->lineLength);
}

void cliClearLine(PCLIStruct cli) {
    if (cli == nullptr) return;
    if (!PasswordState(cli)) {
        cliMoveCursorPos(cli, cli->cursor, 0);
        // The line buffer itself serves as the run of blanks. The move to 0 has to come before,
        // since the text is lost here.
        std::memset(cli->line, ' ', static_cast<size_t>(cli->lineLength));
        if (cli->lineLength > 0) cliWrite(cli, cli->line, cli->lineLength);
        WrapStep(cli, cli->lineLength);
        cliMoveCursorPos(cli, cli->lineLength, 0);
    }
    cli->line[0] = '\0';
    cli->lineLength = 0;
    cli->cursor = 0;
}

int cliIsTerminal(PCLIStruct cli) {
    // Decided by the window size query: an output that reports zero columns is handled as one
    // without cursor control.
    winsize ws{};
    return WindowSize(cli, &ws) && ws.ws_col > 0 ? 1 : 0;
}

int cliGetTerminalWidth(PCLIStruct cli) {
    winsize ws{};
    // The result is never 0, which WrapStep and cliMoveCursorPos rely on when they divide by it.
    if (!WindowSize(cli, &ws) || ws.ws_col == 0) return 120;
    return ws.ws_col > 4096 ? 4096 : ws.ws_col;
}

int cliGetTerminalHeight(PCLIStruct cli) {
    winsize ws{};
    if (!WindowSize(cli, &ws) || ws.ws_row == 0) return 40;
    return ws.ws_row;
}

void cliBell(PCLIStruct cli) { cliWrite(cli, "\a", 1); }

int cliIsQuotedString(const char* text) {
    if (text == nullptr) return 0;
    size_t n = std::strlen(text);
    // The length test keeps a lone quote from serving as both ends. A closing quote right after a
    // backslash does not count as closing.
    return n >= 2 && text[0] == '"' && text[n - 1] == '"' && text[n - 2] != '\\' ? 1 : 0;
}

// Walks the command tree one word at a time, and turns to the argument providers only if that
// yields nothing. Returns the number of results, at most max. prefixLength receives how many
// characters at the end of the line a candidate replaces; 0 means it is appended. Results point to
// command names or into cli->argValueArea, which the next argument completion overwrites, so the
// caller must not free them.
int cliCompleteLine(PCLIStruct cli, char** results, int max, int* prefixLength) {
    if (prefixLength != nullptr) *prefixLength = 0;
    if (cli == nullptr || results == nullptr || max < 1) return 0;
    int ignored = 0;
    int* prefix = prefixLength != nullptr ? prefixLength : &ignored;
    char* tokens[CLI_MAX_WORDS];
    const int count = cliTokenize(cli, cli->line, cli->lineLength, tokens, CLI_MAX_WORDS);
    if (count == 0) return 0;
    // A blank inside an open double quote belongs to the last word.
    const bool trailing = cli->line[cli->lineLength - 1] == ' ' && !EndsInQuotes(cli->line, cli->lineLength);

    int n = 0;
    CmdNode* list = cli->root.firstChild;
    CmdNode* matched = nullptr;
    int matchedIndex = -1;
    for (int w = 0; w < count && list != nullptr; ++w) {
        const char* word = tokens[w];
        const size_t length = std::strlen(word);
        const bool lastWord = w == count - 1;
        CmdNode* hit = nullptr;
        for (CmdNode* m = list; m != nullptr; m = m->nextSibling) {
            // Commands the session may not use are passed over here, so they neither match a word
            // nor show up as candidates.
            if (!cliIsCommandAllowed(cli, m->def)) continue;
            const char* name = m->def->name;
            if (std::strncmp(name, word, length) != 0) continue;
            // A name typed in full is accepted even if shorter than abbrevLen, but only when a
            // blank or another word follows it. Until then it may still be the start of a longer
            // name.
            const bool whole = name[length] == '\0';
            const bool matches =
                static_cast<int>(length) >= m->abbrevLen || (whole && ((lastWord && trailing) || !lastWord));
            if (matches) {
                hit = m;
                if (lastWord && !trailing) {
                    if (n < max) results[n++] = const_cast<char*>(name);
                    *prefix = static_cast<int>(length);
                } else if (lastWord) {
                    // The word is finished, so its subcommands are offered and the prefix stays 0.
                    for (CmdNode* c = m->firstChild; c != nullptr; c = c->nextSibling) {
                        if (cliIsCommandAllowed(cli, c->def) && n < max) results[n++] = const_cast<char*>(c->def->name);
                    }
                }
                break;
            }
            if (lastWord && !trailing) {
                if (n < max) results[n++] = const_cast<char*>(name);
                *prefix = static_cast<int>(length);
            }
        }
        // An unknown word ends the walk. matched keeps the last command found, and the words after
        // it are taken as its arguments.
        if (hit == nullptr) break;
        matched = hit;
        matchedIndex = w;
        list = hit->firstChild;
        if (n > 0) break;
    }

    if (n == 0 && matched != nullptr && matched->def->handler != nullptr && matched->def->argSpec != nullptr) {
        const CmdArgSpec* spec = matched->def->argSpec;
        const char* last = tokens[count - 1];
        int argument = 0;
        const char* wordPrefix = nullptr;
        if (matchedIndex == count - 1) {
            argument = 0;
        } else if (!trailing) {
            // Index of the argument being typed, counted from 0 after the command. With the
            // command at word 1 and three words, it is 3 - 1 - 2 = 0; a blank after the third word
            // makes it 1 in the branch below.
            argument = count - matchedIndex - 2;
            wordPrefix = last;
        } else {
            argument = count - matchedIndex - 1;
        }
        const int entries = spec->count < 3 ? spec->count : 3;
        for (int i = 0; i < entries; ++i) {
            const CmdArgSpecEntry& entry = spec->entries[i];
            if (entry.argIndex != argument || entry.provider == nullptr) continue;
            ArgValueList values{};
            values.buffer = cli->argValueArea;
            values.size = CLI_ARG_VALUE_AREA;
            values.prefix = wordPrefix;
            values.results = results;
            values.max = max;
            if (entry.refArgIndex != CLI_ARG_NO_REF) {
                // refArgIndex counts from the first argument, so 0 with the command at word 1 is
                // tokens[2]. If that word is not there yet, refArg stays null.
                int index = matchedIndex + 1 + entry.refArgIndex;
                if (index < count) values.refArg = tokens[index];
            }
            values.commandId = matched->def->id;
            n = entry.provider(&values);
            // The provider's return value becomes the result count, so it is held within 0 and
            // max.
            if (n > max) n = max;
            if (n < 0) n = 0;
        }
        // The whole last word is replaced, its opening quote included, because cliAddArgValue puts
        // quotes of its own around values that need them.
        if (n > 0 && (!trailing || (last[0] == '"' && !cliIsQuotedString(last))))
            *prefix = static_cast<int>(std::strlen(last));
    }
    return n;
}

// Called by a provider for each value it can offer. Returns 1 if the value was taken and 0 if it
// does not fit, does not match the prefix or the list is full.
int cliAddArgValue(ArgValueList* list, const char* value) {
    if (list == nullptr || value == nullptr || list->buffer == nullptr || list->results == nullptr) return 0;
    const bool quoted = std::strpbrk(value, " =") != nullptr;
    const size_t length = std::strlen(value);
    const size_t stored = length + (quoted ? 2 : 0);
    const long free = static_cast<long>(list->size) - list->used;
    // Strictly more than stored is needed, for the NUL: "my host" has 7 characters, 9 with its
    // quotes, and takes 10 bytes.
    if (free <= static_cast<long>(stored) || list->count >= list->max) return 0;
    char* text = list->buffer + list->used;
    size_t at = 0;
    if (quoted) text[at++] = '"';
    std::memcpy(text + at, value, length);
    at += length;
    if (quoted) text[at++] = '"';
    text[at] = '\0';
    if (list->prefix != nullptr && list->prefix[0] != '\0') {
        // The opening quote is skipped on both sides, so a typed "my with or without its quote
        // finds the same value.
        const char* prefix = list->prefix[0] == '"' ? list->prefix + 1 : list->prefix;
        const char* compared = quoted ? text + 1 : text;
        if (std::strncmp(compared, prefix, std::strlen(prefix)) != 0) return 0;
    }
    // The space is claimed only now. A value rejected above has been written to the buffer, but
    // used has not moved, so the next one overwrites it.
    list->used += static_cast<int>(stored) + 1;
    list->results[list->count++] = text;
    return 1;
}

}  // extern "C"
