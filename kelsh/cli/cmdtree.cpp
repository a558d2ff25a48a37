// cmdtree.cpp - the command tree over the shell's table: sorted sibling
// lists, the visibility test, shortest abbreviations, the tokenizer, the
// matcher with its "?" requests, and execution with the engine's reports.
//
// Matching walks the sibling lists linearly and allocates nothing; the only
// allocation on the way to a handler is the history entry.
#include <cstring>
#include <string>
#include <string_view>

#include "cli.h"
#include "cli_internal.h"
#include "cli_messages.h"

namespace {

// CLI_TEST_PERMISSION ignores the session's mode, so a command of another mode still matches;
// other test values require both mode and permission.
bool Passes(PCLIStruct cli, const CmdNode* node, int test) {
    if (test == CLI_TEST_PERMISSION) return (node->def->permissions & cli->permissions) != 0;
    return cliIsCommandAllowed(cli, node->def) != 0;
}

int CommonPrefix(const char* a, const char* b) {
    int n = 0;
    while (a[n] != '\0' && b[n] != '\0' && a[n] == b[n]) ++n;
    return n;
}

// Keeps the words of the line being run, before the handler can change them
// in place (handlers strip quotes), so that its history entry can be built
// with secret words masked.
void KeepRunWords(PCLIStruct cli, char** tokens, int count) {
    cli->runWordCount = 0;
    size_t used = 0;
    for (int i = 0; i < count; ++i) {
        size_t n = std::strlen(tokens[i]);
        // Words are packed back to back, each with its terminator. The first one that does not fit
        // ends the copy, so runWordCount covers complete words only.
        if (used + n + 1 > sizeof cli->runWords) break;
        std::memcpy(cli->runWords + used, tokens[i], n + 1);
        cli->runWordOffsets[i] = static_cast<int32_t>(used);
        used += n + 1;
        cli->runWordCount = i + 1;
    }
}

// The history entry of a line whose handler marked secret arguments: the
// words joined by single blanks, each secret one replaced by the mask.
std::string MaskedLine(PCLIStruct cli, int commandWords) {
    std::string out;
    for (int i = 0; i < cli->runWordCount; ++i) {
        if (i > 0) out.push_back(' ');
        // Secret bits are numbered from the first handler argument, not from the first word. With
        // two command words, word 3 is argument 1 and is masked by bit 1; command words give a
        // negative number and stay readable.
        int arg = i - commandWords;
        if (arg >= 0 && arg < CLI_MAX_WORDS && (cli->secretArgs & (uint64_t{1} << arg)) != 0)
            out += CLI_SECRET_MASK;
        else
            out += cli->runWords + cli->runWordOffsets[i];
    }
    return out;
}

// Needs size to be at least 1, since size - 1 is used as an unsigned length. Longer text is cut to
// size - 1 characters and always terminated.
void CopyCut(char* out, int size, const std::string& text) {
    size_t n = text.size() < static_cast<size_t>(size - 1) ? text.size() : static_cast<size_t>(size - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

}  // namespace

using namespace cli;

extern "C" {

void cliInsertSortedNode(CmdNode** head, CmdNode* node) {
    if (head == nullptr || node == nullptr) return;
    // Walking the links instead of the nodes lets an insertion at the head work like one further
    // down. Equal names compare as 0 and are passed over, so duplicates keep their insertion
    // order.
    CmdNode** link = head;
    while (*link != nullptr && std::strcmp((*link)->def->name, node->def->name) <= 0) link = &(*link)->nextSibling;
    node->nextSibling = *link;
    *link = node;
}

// Links nodes[i] to table[i] and hangs each node under its parent. A parent's row must come before
// its children's rows; otherwise the build stops with 0 and leaves the tree partly linked.
int cliBuildCommandTree(PCLIStruct cli) {
    if (cli == nullptr) return 0;
    cli->root.firstChild = nullptr;
    for (int i = 0; i < cli->nodeCount; ++i) {
        CmdNode* node = &cli->nodes[i];
        node->def = &cli->table[i];
        node->firstChild = nullptr;
        node->nextSibling = nullptr;
        node->parent = nullptr;
        const uint16_t parentId = node->def->parentId;
        if (parentId == 0) {
            cliInsertSortedNode(&cli->root.firstChild, node);
            continue;
        }
        CmdNode* parent = nullptr;
        // Searches the earlier rows only: their nodes have already been reset in this run, whereas
        // linking to a later one would lose the child when that node's firstChild is cleared.
        for (int j = 0; j < i; ++j) {
            if (cli->table[j].id == parentId) {
                parent = &cli->nodes[j];
                break;
            }
        }
        if (parent == nullptr) return 0;
        cliInsertSortedNode(&parent->firstChild, node);
        node->parent = parent;
    }
    return 1;
}

// Mode and permissions are bit masks, and one common bit in each is enough. A row with an empty
// mask in either field is therefore allowed to nobody.
int cliIsCommandAllowed(PCLIStruct cli, const CmdDef* row) {
    if (cli == nullptr || row == nullptr) return 0;
    return (row->modes & cli->mode) != 0 && (row->permissions & cli->permissions) != 0;
}

// Sets the shortest length that tells each visible command from its visible siblings. Among "set",
// "show" and "shutdown", "show" shares two characters with "shutdown" and gets 3, while "set" gets
// 2. The result depends on the session's current mode and permissions, so it goes stale when
// either changes.
void cliComputeAbbreviations(PCLIStruct cli, CmdNode* first) {
    if (cli == nullptr) return;
    for (CmdNode* m = first; m != nullptr; m = m->nextSibling) {
        if (!cliIsCommandAllowed(cli, m->def)) {
            // A hidden command has to be spelled out. Its children are not visited here and keep
            // the lengths they had.
            m->abbrevLen = static_cast<int32_t>(std::strlen(m->def->name));
            continue;
        }
        int length = 1;
        for (CmdNode* o = first; o != nullptr; o = o->nextSibling) {
            if (o == m || !cliIsCommandAllowed(cli, o->def)) continue;
            int common = CommonPrefix(m->def->name, o->def->name) + 1;
            if (common > length) length = common;
        }
        m->abbrevLen = length;
        cliComputeAbbreviations(cli, m->firstChild);
    }
}

// Removes blanks around "=" outside quotes, in place, so that "a = b" becomes "a=b" and later
// counts as one word. The text only shrinks, so the write position never overtakes the read
// position.
void cliNormalizeEquals(char* text) {
    if (text == nullptr) return;
    char* r = text;
    char* w = text;
    bool inQuotes = false;
    bool escaped = false;
    while (*r != '\0') {
        const char c = *r;
        if (c == '"' && !escaped) inQuotes = !inQuotes;
        // A second backslash cancels the first, so a quote after two backslashes still opens or
        // closes a quoted part.
        escaped = c == '\\' ? !escaped : false;
        if (c == '=' && !inQuotes) {
            while (w > text && w[-1] == ' ') --w;
            *w++ = '=';
            ++r;
            while (*r == ' ') ++r;
            continue;
        }
        *w++ = c;
        ++r;
    }
    *w = '\0';
}

// Splits the line at blanks outside quotes and returns the number of words, quotes left in place.
// The words point into cli->scratch, so the next call overwrites them. A line that is too long
// yields 0 words instead of being cut.
int cliTokenize(PCLIStruct cli, const char* text, int length, char** tokens, int maximum) {
    if (cli == nullptr || tokens == nullptr || text == nullptr || maximum < 1 || length <= 0 ||
        length > CLI_LINE_SIZE - 1)
        return 0;
    std::memcpy(cli->scratch, text, static_cast<size_t>(length));
    cli->scratch[length] = '\0';
    cliNormalizeEquals(cli->scratch);

    int count = 0;
    bool inWord = false;
    bool inQuotes = false;
    bool escaped = false;
    for (char* p = cli->scratch; *p != '\0'; ++p) {
        const char c = *p;
        if (c == ' ') {
            if (!inQuotes && inWord) {
                *p = '\0';
                inWord = false;
            }
            // A backslash does not protect a blank: outside quotes the blank still ends the word.
            escaped = false;
            continue;
        }
        bool starts = !inWord && ((c == '"' && !escaped) || !inQuotes);
        if (starts) {
            // Words beyond the maximum are dropped without a report: with a maximum of 2, "a b c"
            // gives "a" and "b".
            if (count == maximum) {
                *p = '\0';
                break;
            }
            tokens[count++] = p;
            inWord = true;
        }
        if (c == '"') {
            if (!escaped) inQuotes = !inQuotes;
            escaped = false;
        } else {
            escaped = c == '\\' && !escaped;
        }
    }
    return count;
}

// Follows the words down the tree as far as they match and reports the deepest node and the number
// of words used; the rest are arguments. Returns 0 for a command, 1 for "?" attached to the last
// word, 2 for a separate "?", and -1 for no match. An attached "?" is cut off the caller's token
// in place.
int cliMatchCommand(PCLIStruct cli, char** tokens, int count, int* wordCount, CmdNode** node, int test) {
    if (wordCount != nullptr) *wordCount = 0;
    if (node != nullptr) *node = nullptr;
    if (cli == nullptr || tokens == nullptr || count < 1) return -1;
    bool listing = false;
    bool oneLine = false;
    int words = count;
    char* last = tokens[count - 1];
    if (std::strcmp(last, "?") == 0) {
        listing = true;
        --words;
    } else {
        size_t n = std::strlen(last);
        if (n > 0 && last[n - 1] == '?') {
            oneLine = true;
            last[n - 1] = '\0';
        }
    }

    CmdNode* list = cli->root.firstChild;
    CmdNode* matched = nullptr;
    int w = 0;
    while (w < words && list != nullptr) {
        const char* word = tokens[w];
        const size_t length = std::strlen(word);
        CmdNode* hit = nullptr;
        for (CmdNode* m = list; m != nullptr; m = m->nextSibling) {
            if (!Passes(cli, m, test)) continue;
            const char* name = m->def->name;
            if (std::strncmp(name, word, length) != 0) continue;
            const bool whole = name[length] == '\0';
            if (static_cast<int>(length) < m->abbrevLen && (!whole || w == words - 1)) continue;
            hit = m;
            break;
        }
        if (hit == nullptr) break;
        matched = hit;
        list = hit->firstChild;
        ++w;
    }
    if (wordCount != nullptr) *wordCount = w;
    if (node != nullptr) *node = matched;
    if (matched != nullptr) return oneLine ? 1 : listing ? 2 : 0;
    // A lone "?" matches no node but is still a listing request, answered with 2 and a null node,
    // which cliShowHelp takes as the top level.
    return listing && count == 1 ? 2 : -1;
}

int cliExecuteLine(PCLIStruct cli, const char* line) {
    if (cli == nullptr || line == nullptr) return 0;
    char* tokens[CLI_MAX_WORDS];
    int count = cliTokenize(cli, line, static_cast<int>(std::strlen(line)), tokens, CLI_MAX_WORDS);
    if (count == 0) return 0;
    // Decided before the handler runs, because the handler may change the words in place.
    const bool historyCommand = std::strcmp(tokens[0], msg::kHistoryCommand) == 0;

    int words = 0;
    CmdNode* node = nullptr;
    int match = cliMatchCommand(cli, tokens, count, &words, &node, CLI_TEST_VISIBLE);
    // Help requests return before any history call, so they leave no entry.
    if (match == 1 || match == 2) {
        cliShowHelp(cli, node, match == 2);
        return 0;
    }
    if (match != 0) {
        if (!historyCommand) cliHistoryAdd(cli, line);
        cliPrint(cli, "%s", msg::kUndefined);
        return -1;
    }
    const CmdDef* row = node->def;
    if (row->handler == nullptr) {
        if (!historyCommand) cliHistoryAdd(cli, line);
        cliPrint(cli, "%s", msg::kIncomplete);
        return CLI_ERR_ARGUMENTS;
    }

    KeepRunWords(cli, tokens, count);
    // Cleared first so that marks from an earlier command cannot mask words of this one.
    cli->secretArgs = 0;
    char errText[CLI_ERROR_TEXT_SIZE] = "";
    int result = row->handler(cli, row, count - words, tokens + words, errText, CLI_ERROR_TEXT_SIZE);
    errText[CLI_ERROR_TEXT_SIZE - 1] = '\0';
    // The entry is added only after the handler has run, since secretArgs is known only then.
    // Without marks the line goes in as typed, not as the tokenizer changed it.
    if (!historyCommand) {
        if (cli->secretArgs != 0)
            cliHistoryAdd(cli, MaskedLine(cli, words).c_str());
        else
            cliHistoryAdd(cli, line);
    }
    cli->secretArgs = 0;
    Wipe(cli->runWords, sizeof cli->runWords);

    if (result == CLI_ERR_COMMAND || result == CLI_ERR_ARGUMENTS) {
        const bool command = result == CLI_ERR_COMMAND;
        // The report's own format ends the line: a message's trailing line
        // ends are dropped rather than shown escaped.
        std::string_view message(errText);
        while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.remove_suffix(1);
        if (!message.empty())
            cliPrintfErr(cli, command ? msg::kCommandErrorText : msg::kArgumentErrorText, Escaped(message).c_str());
        else
            cliPrintfErr(cli, "%s", command ? msg::kCommandError : msg::kArgumentError);
        if (!command) cliPrintCommandDescription(cli, node, 1);
    }
    return result;
}

// Matches a line without running it, ignoring the session's mode. The row is also set for "?"
// requests that reached a command, so the return value must be checked too; a lone "?" returns 2
// with a null row.
int cliParseCommand(PCLIStruct cli, const char* text, int length, char** tokens, int maximum, int* tokenCount,
                    const CmdDef** row, int* wordCount) {
    if (tokenCount != nullptr) *tokenCount = 0;
    if (row != nullptr) *row = nullptr;
    if (wordCount != nullptr) *wordCount = 0;
    int count = cliTokenize(cli, text, length, tokens, maximum);
    if (tokenCount != nullptr) *tokenCount = count;
    if (count == 0) return -1;
    CmdNode* node = nullptr;
    int match = cliMatchCommand(cli, tokens, count, wordCount, &node, CLI_TEST_PERMISSION);
    if (match >= 0 && node != nullptr && row != nullptr) *row = node->def;
    return match;
}

CmdNode* cliFindNodeById(PCLIStruct cli, uint16_t id) {
    if (cli == nullptr) return nullptr;
    for (int i = 0; i < cli->nodeCount; ++i) {
        // The def pointers are set by cliBuildCommandTree, so ids can be looked up only after the
        // tree is built.
        if (cli->nodes[i].def != nullptr && cli->nodes[i].def->id == id) return &cli->nodes[i];
    }
    return nullptr;
}

void cliFormatArgCountError(char* errText, int size, int expected, int count, char** words) {
    if (errText == nullptr || size < 1) return;
    if (count > expected) {
        std::string text = msg::kUnexpectedArgs;
        // Lists the words past the expected ones: with 1 expected out of "a b c", the text ends in
        // "b c ". When the counts agree, errText is left untouched.
        for (int i = expected < 0 ? 0 : expected; i < count; ++i) {
            if (words != nullptr && words[i] != nullptr) text += words[i];
            text.push_back(' ');
        }
        CopyCut(errText, size, text);
    } else if (count < expected) {
        CopyCut(errText, size, msg::kMissingArgs);
    }
}

}  // extern "C"
