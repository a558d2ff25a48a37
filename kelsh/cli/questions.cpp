// questions.cpp - questions asked from inside a command: a line of text
// (echoed or hidden), a single key, a choice among fixed answers, and a block
// of pasted lines. They read the terminal directly, keep the idle time-out
// running and give up when the session is told to end.
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cli.h"
#include "cli_internal.h"

namespace {

// Reads answers byte by byte while a command is running. Everything goes through NextByte, which
// waits in short ticks, so that a terminate request or an idle time-out is noticed without a key
// being pressed. cliReadString builds lines on top of it and cliReadKey takes single bytes; the
// other functions add prompts, a fixed set of answers or the joining of lines. Negative results
// mean that no answer came, and callers have to stop asking.
constexpr int kChoiceSize = 40;
constexpr int kTextLineSize = 4096;

// Waits for one byte under the idle and terminate rules: 0 and the byte,
// -3 idle time-out (idle expired set), -1 terminate, end of input or failure.
int NextByte(PCLIStruct cli, unsigned char* byte) {
    for (;;) {
        const int tick = cli::TickMs();
        int r = cliWaitInput(cli, tick / 1000, tick % 1000);
        // Tested after each wait and before its result, so a terminate request wins over input
        // that is ready.
        if (cli::TerminateRequested()) return -1;
        if (r == -3) {
            // An idleTimeout of 0 turns the limit off. Otherwise a tick without input just leads
            // to another wait until the limit is reached.
            if (cli->idleTimeout != 0 && cli::Now() - cli->lastActivity >= cli->idleTimeout) {
                cli->idleExpired = 1;
                return -3;
            }
            continue;
        }
        if (r == -2) {
            cli->lastActivity = cli::Now();
            continue;
        }
        if (r != 0) return -1;
        cli->lastActivity = cli::Now();
        int rc = cliReadChar(cli, byte);
        if (rc == -2) continue;
        return rc == 0 ? 0 : -1;
    }
}

}  // namespace

extern "C" {

// Returns 0 at line feed, 1 or 2 for the exit keys 23 and 24 if exitKeys is set, or the negative
// result of NextByte. On 1 and 2 the text so far stays in the buffer; on a negative result it is
// wiped.
int cliReadString(PCLIStruct cli, int echo, int exitKeys, char* buffer, int size) {
    if (cli == nullptr || buffer == nullptr || size < 2) return -1;
    cli->lastActivity = cli::Now();
    int length = 0;
    buffer[0] = '\0';
    for (;;) {
        unsigned char c = 0;
        int r = NextByte(cli, &c);
        if (r != 0) {
            cli::Wipe(buffer, static_cast<size_t>(size));
            return r;
        }
        if (c == 10) {
            buffer[length] = '\0';
            return 0;
        }
        if (c == 8 || c == 127) {
            if (length > 0) {
                buffer[--length] = '\0';
                if (echo) cliWrite(cli, "\b \b", 3);
            }
            continue;
        }
        if (!cli::IsPrintable(c)) {
            if (exitKeys && c == 23) return 1;
            if (exitKeys && c == 24) return 2;
            continue;
        }
        // Characters beyond size - 1 are dropped without echo, so the screen shows just what is
        // stored.
        if (length < size - 1) {
            buffer[length++] = static_cast<char>(c);
            buffer[length] = '\0';
            if (echo) cliWrite(cli, &c, 1);
        }
    }
}

int cliReadKey(PCLIStruct cli, unsigned char* key) {
    if (cli == nullptr || key == nullptr) return -1;
    cli->lastActivity = cli::Now();
    return NextByte(cli, key);
}

int cliPromptKey(PCLIStruct cli, const char* text, int erase) {
    if (cli == nullptr) return -1;
    const int length = text != nullptr ? static_cast<int>(std::strlen(text)) : 0;
    if (length > 0) cliWrite(cli, text, length);
    unsigned char key = 0;
    // An idle time-out also becomes -1 here; cli->idleExpired still tells it apart.
    if (cliReadKey(cli, &key) != 0) return -1;
    if (erase) {
        for (int i = 0; i < length; ++i) cliWrite(cli, "\b \b", 3);
    }
    return key;
}

int cliAskChoice(PCLIStruct cli, const char* question, const char* choice, ...) {
    if (cli == nullptr || choice == nullptr) return -1;
    // With nobody to ask, the first choice is the answer, so callers must put the one fit for
    // unattended use first.
    if (cli->nonInteractive) return 0;
    std::vector<const char*> choices{choice};
    va_list args;
    // The list must end with a null pointer, which is what stops the loop.
    va_start(args, choice);
    while (const char* next = va_arg(args, const char*)) choices.push_back(next);
    va_end(args);
    for (;;) {
        cliPrintf(cli, "%s (", question != nullptr ? question : "");
        for (size_t i = 0; i < choices.size(); ++i) {
            if (i > 0) cliPrintf(cli, "/");
            cliPrint(cli, "%s", choices[i]);
        }
        cliPrintf(cli, "): ");
        char answer[kChoiceSize];
        if (cliReadString(cli, 1, 0, answer, sizeof answer) != 0) return -1;
        for (size_t i = 0; i < choices.size(); ++i) {
            // The answer must match exactly, case included. For "yes" and "no", typing "no"
            // returns 1; anything else rings and asks again.
            if (std::strcmp(answer, choices[i]) == 0) {
                cliPrintf(cli, "\n");
                return static_cast<int>(i);
            }
        }
        cliPrintf(cli, "\a\n");
    }
}

int cliPromptString(PCLIStruct cli, const char* prompt, int echo, char* buffer, int size) {
    if (cli == nullptr || prompt == nullptr || buffer == nullptr) return 0;
    cliPrint(cli, "%s", prompt);
    int r = cliReadString(cli, echo, 0, buffer, size);
    cliPrint(cli, "\n");
    // Success is 1 here, the reverse of cliReadString, where it is 0.
    return r == 0 ? 1 : 0;
}

// Collects lines until an exit key: 1 keeps the text, including the line it was pressed on, and 2
// drops it. The caller frees the result. A null result with status 1 means that the text did not
// fit or memory ran out.
char* cliReadText(PCLIStruct cli, int maxSize, int* status) {
    int ignored = 0;
    int* result = status != nullptr ? status : &ignored;
    if (cli == nullptr) {
        *result = -1;
        return nullptr;
    }
    char* line = static_cast<char*>(std::malloc(kTextLineSize));
    if (line == nullptr) {
        *result = -1;
        return nullptr;
    }
    char* text = maxSize > 0 ? static_cast<char*>(std::malloc(static_cast<size_t>(maxSize))) : nullptr;
    bool failed = text == nullptr;
    int length = 0;
    if (text != nullptr) text[0] = '\0';
    int last = 0;
    while (last == 0) {
        last = cliReadString(cli, 1, 1, line, kTextLineSize);
        if (last != 0 && last != 1) break;
        cliWrite(cli, "\n", 1);
        // After a failure the input is still read to its end, so the rest of a paste is not left
        // over to be taken as commands.
        if (failed) continue;
        const int lineLength = static_cast<int>(std::strlen(line));
        // Leaves room for the newline and the NUL. With maxSize 100 and length 50, the longest
        // line accepted is 47.
        if (lineLength >= maxSize - length - 2) {
            failed = true;
            continue;
        }
        if (length > 0) text[length++] = '\n';
        std::memcpy(text + length, line, static_cast<size_t>(lineLength) + 1);
        length += lineLength;
    }
    std::free(line);
    *result = last;
    if ((last != 0 && last != 1) || failed) {
        std::free(text);
        return nullptr;
    }
    return text;
}

}  // extern "C"
