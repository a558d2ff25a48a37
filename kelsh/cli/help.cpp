// help.cpp - the help and description files: short helps ("cmd_help.<lang>",
// id=text lines) loaded into the command nodes, the index of description
// sections ("cmd_desc.<lang>", sections headed "[id]"), the language choice
// with its fallback to "en", and the printers for "?", usage after an
// argument error, the command tree and every description.
//
// Text from the files is printed with control characters escaped; the files
// are read in bounded pieces, so an overlong line cannot overrun a buffer.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "cli.h"
#include "cli_internal.h"
#include "cli_messages.h"
#include "tavix_base.h"

namespace {

constexpr int kPathSize = 256;
constexpr int kIndexPiece = 256;        // pieces of at most 255 characters
constexpr int kPrintPiece = 512;        // pieces of at most 511 characters
constexpr int kSectionNameSize = 40;    // at most 39 characters
constexpr int kMaxWrapWidth = 256;
// Paths are collected from the node upwards, so a deeper node would lose its topmost words.
constexpr int kMaxPathWords = 20;

// A command id written in decimal: digits only, 1 to 65535; 0 otherwise.
uint16_t ParseId(std::string_view text) {
    // Leading zeros are accepted, so "0007" is 7. Returning 0 for bad text is unambiguous because
    // 0 is not a valid id here; callers skip the lookup then.
    if (text.empty() || text.size() > 19) return 0;
    unsigned long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + static_cast<unsigned long>(c - '0');
        // Checked after every digit, which keeps value far from overflow: "65536" is refused at
        // its last digit.
        if (value > 0xFFFF) return 0;
    }
    return static_cast<uint16_t>(value);
}

// The path buffer must hold kPathSize bytes, since the size is not passed along.
bool FilePath(PCLIStruct cli, const char* base, const char* language, char* path) {
    return cli::BuildFilePath(path, kPathSize, cli->descDir, base, language);
}

bool Exists(const char* path) {
    struct stat st;
    return ::stat(path, &st) == 0;
}

bool StartsWith(const char* text, const char* word) { return std::strncmp(text, word, std::strlen(word)) == 0; }

// One "%-20s  %s" help line, both texts escaped.
void HelpLine(PCLIStruct cli, const char* indent, const char* word, const char* help) {
    cliPrint(cli, "%s", indent);
    cliPrint(cli, cli::msg::kHelpLine, cli::Escaped(word).c_str(), cli::Escaped(help != nullptr ? help : "").c_str());
}

// Prints the subtree depth first. A node at depth 2 gets one three-column filler and then " |-";
// the filler is blank instead of a bar below the last top-level command, where no further branch
// follows.
void PrintTree(PCLIStruct cli, CmdNode* list, int depth, bool underLast, const CmdNode* lastTop, bool ignore,
               bool showIds) {
    for (CmdNode* m = list; m != nullptr; m = m->nextSibling) {
        // Skipping a hidden command skips its whole subtree as well.
        if (!ignore && !cliIsCommandAllowed(cli, m->def)) continue;
        // Settled at the top level and handed down unchanged to all descendants.
        const bool under = depth == 0 ? m == lastTop : underLast;
        if (showIds) cliPrintf(cli, cli::msg::kTreeId, m->def->id);
        if (depth > 0) {
            for (int k = 0; k < depth - 1; ++k) cliPrintf(cli, "%s", under ? "   " : " | ");
            cliPrintf(cli, " |-");
        }
        cliPrintf(cli, cli::msg::kHelpLine, cli::Escaped(m->def->name).c_str(),
                  cli::Escaped(m->shortHelp != nullptr ? m->shortHelp : "").c_str());
        PrintTree(cli, m->firstChild, depth + 1, under, lastTop, ignore, showIds);
    }
}

// Visits nodes depth first without testing mode or permissions. A node without an indexed section
// still gets its heading line.
void PrintAllDescriptions(PCLIStruct cli, CmdNode* list) {
    for (CmdNode* m = list; m != nullptr; m = m->nextSibling) {
        char path[128];
        if (cliGetCommandPath(m, path, sizeof path)) cliPrintf(cli, cli::msg::kDescriptionRule, cli::Escaped(path).c_str());
        if (m->descOffset != 0) cliPrintCommandDescriptionById(cli, m->def->id);
        PrintAllDescriptions(cli, m->firstChild);
    }
}

// Fills path for the caller, which needs it for its own messages, and logs a failed open. When the
// path cannot be built, it returns null without a log line.
FILE* OpenDescription(PCLIStruct cli, const char* language, char* path) {
    if (!FilePath(cli, cli::msg::kDescFile, language, path)) return nullptr;
    FILE* file = std::fopen(path, "re");
    if (file == nullptr) {
        // Saved at once, because later library calls may change errno.
        int err = errno;
        cli::LogWarn(cli::msg::kNoDescFile, path, err, std::strerror(err));
    }
    return file;
}

}  // namespace

using namespace cli;

extern "C" {

// Stores one "id=text" line as the short help of the node with that id. Lines with a bad or
// unknown id are skipped, and 1 is returned in those cases too, so one bad line is not reported as
// a failure.
int cliLoadCommandHelp_CallBack(void* user, const char* key, int keyLength, const char* value, int valueLength) {
    auto* cli = static_cast<PCLIStruct>(user);
    if (cli == nullptr || key == nullptr || keyLength < 1 || keyLength > 19) return 1;
    uint16_t id = ParseId(std::string_view(key, static_cast<size_t>(keyLength)));
    CmdNode* node = id != 0 ? cliFindNodeById(cli, id) : nullptr;
    if (node == nullptr) return 1;
    size_t length = valueLength > 0 && value != nullptr ? static_cast<size_t>(valueLength) : 0;
    if (length > 0 && value[length - 1] == '\r') --length;  // a file with CRLF line ends
    char* text = static_cast<char*>(std::malloc(length + 1));
    if (text == nullptr) return 1;
    if (length > 0) std::memcpy(text, value, length);
    text[length] = '\0';
    // Freed only after the new text exists, so a failed allocation keeps the old help. When an id
    // occurs twice, the later line wins.
    std::free(node->shortHelp);
    node->shortHelp = text;
    return 1;
}

// Returns 1 once the file could be opened, even if none of its lines fitted a command.
int cliLoadCommandHelp(PCLIStruct cli, const char* language) {
    if (cli == nullptr || language == nullptr) return 0;
    char path[kPathSize];
    if (!FilePath(cli, msg::kHelpFile, language, path)) return 0;
    BufferedFile file{};
    if (!OpenBufferedFile(&file, path, BUFFERED_FILE_READ)) return 0;
    IterateBufferedFileProperties(&file, cliLoadCommandHelp_CallBack, cli);
    CloseBufferedFile(&file, 0);
    return 1;
}

int cliIsSectionHeader(const char* line) {
    if (line == nullptr) return 0;
    size_t n = std::strlen(line);
    // The shortest accepted header has four characters, such as "[7]" with its newline. "[]" with
    // a CRLF end also passes, and is turned away by cliGetSectionName for its empty name.
    if (n < 4 || line[0] != '[') return 0;
    if (line[n - 1] == ']') return 1;
    if (line[n - 1] == '\n' && line[n - 2] == ']') return 1;
    return n >= 3 && line[n - 1] == '\n' && line[n - 2] == '\r' && line[n - 3] == ']' ? 1 : 0;
}

int cliGetSectionName(const char* line, int size, char* name) {
    if (line == nullptr || name == nullptr || size < 1) return 0;
    name[0] = '\0';
    if (!cliIsSectionHeader(line)) return 0;
    size_t end = std::strlen(line);
    if (line[end - 1] == '\n') --end;
    if (line[end - 1] == '\r') --end;
    // For "[120]" with a CRLF end, the length of 7 drops to 5 without the line end, and 5 - 2
    // leaves the 3 characters of "120".
    size_t length = end - 2;  // between "[" and the closing "]"
    size_t copied = length < static_cast<size_t>(size - 1) ? length : static_cast<size_t>(size - 1);
    std::memcpy(name, line + 1, copied);
    name[copied] = '\0';
    return copied > 0 ? 1 : 0;
}

// Notes for each known id where its section text begins, so that printing can seek straight to it.
// The tree must be built first, as ids are looked up in its nodes.
int cliLoadCommandDescriptionIndex(PCLIStruct cli, const char* language) {
    if (cli == nullptr || language == nullptr) return 0;
    char path[kPathSize];
    FILE* file = OpenDescription(cli, language, path);
    if (file == nullptr) return 0;
    char piece[kIndexPiece];
    bool lineStart = true;
    while (std::fgets(piece, sizeof piece, file) != nullptr) {
        size_t n = std::strlen(piece);
        if (lineStart && cliIsSectionHeader(piece)) {
            // One byte larger than the longest accepted name needs: a name of 40 or more
            // characters arrives with length 40 and is refused by the length test below.
            char name[kSectionNameSize + 1];
            // A name longer than the field is not cut into another id.
            if (cliGetSectionName(piece, sizeof name, name) && std::strlen(name) < kSectionNameSize) {
                uint16_t id = ParseId(name);
                CmdNode* node = id != 0 ? cliFindNodeById(cli, id) : nullptr;
                // The header has just been read, so this is the position of the first line after
                // it.
                long offset = std::ftell(file);
                // An offset of 0 stands for "no description", and larger positions than the 32-bit
                // field can hold are ignored.
                if (node != nullptr && offset > 0 && offset <= INT32_MAX) node->descOffset = static_cast<int32_t>(offset);
            }
        }
        // Only a piece that follows a newline starts a line; the tail of an overlong line that
        // happens to look like "[12]" is not taken for a header.
        lineStart = n > 0 && piece[n - 1] == '\n';
    }
    std::fclose(file);
    return 1;
}

// Both files fall back to "en" independently, so a language may have its own short helps with
// English descriptions. Arguments are checked before anything changes; after that, a failure
// leaves the old helps freed and the new language name recorded.
int cliSetLanguage(PCLIStruct cli, const char* language) {
    if (cli == nullptr || language == nullptr || cli->descDir == nullptr) return 0;
    if (std::strlen(language) >= CLI_LANGUAGE_SIZE || !IsSafeFileName(language)) return 0;
    cliFreeCommandHelp(cli);
    std::strcpy(cli->language, language);
    if (!cliLoadCommandHelp(cli, language) && !cliLoadCommandHelp(cli, msg::kFallbackLanguage)) return 0;
    if (cliLoadCommandDescriptionIndex(cli, language)) return 1;
    return cliLoadCommandDescriptionIndex(cli, msg::kFallbackLanguage);
}

// Requires the language's own short helps, but accepts the "en" descriptions in place of its own,
// matching the fallback in cliSetLanguage.
int cliIsLanguageSupported(PCLIStruct cli, const char* language) {
    if (cli == nullptr || language == nullptr) return 0;
    char path[kPathSize];
    if (!FilePath(cli, msg::kHelpFile, language, path) || !Exists(path)) return 0;
    if (FilePath(cli, msg::kDescFile, language, path) && Exists(path)) return 1;
    return FilePath(cli, msg::kDescFile, msg::kFallbackLanguage, path) && Exists(path) ? 1 : 0;
}

// Derives the languages from the file names, so "cmd_help.de" reports "de". They come in directory
// order, unsorted.
int cliIterateLanguages(PCLIStruct cli, CliLanguageFn callback, void* context) {
    if (cli == nullptr || cli->descDir == nullptr || callback == nullptr) return 0;
    DIR* dir = ::opendir(cli->descDir);
    if (dir == nullptr) return 0;
    const size_t prefix = std::strlen(msg::kHelpFile);
    while (dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (name[0] == '\0' || name[0] == '.') continue;
        if (std::strncmp(name, msg::kHelpFile, prefix) != 0 || name[prefix] != '.') continue;
        // The name lies inside the directory entry, which the next readdir may overwrite, so a
        // callback that keeps it must copy it. A return of 0 ends the loop early, and the result
        // is still 1.
        if (!callback(context, name + prefix + 1)) break;
    }
    ::closedir(dir);
    return 1;
}

// Wraps text at word starts. The unfinished line stays in lineBuffer with its length in linePos,
// so text can arrive in pieces over several calls; the caller must pass the same buffer again and
// finish with a newline to get the last line written.
void cliPrintToWidth(PCLIStruct cli, int width, char* lineBuffer, int bufferSize, int* linePos, const char* text,
                     int indent) {
    if (cli == nullptr || lineBuffer == nullptr || linePos == nullptr || text == nullptr) return;
    if (bufferSize < 2) {
        cliWrite(cli, text, static_cast<int>(std::strlen(text)));
        return;
    }
    // A width that is not positive or does not fit the buffer is replaced by the largest that
    // does.
    const int w = width < 1 || width >= bufferSize ? bufferSize - 1 : width;
    if (indent < 0) indent = 0;
    int pos = *linePos < 0 ? 0 : (*linePos > w ? w : *linePos);
    auto pad = [&](bool wanted) {
        // Continuation lines are indented only when the indent takes less than half the width; an
        // indent of 4 needs at least 9 columns.
        if (wanted && indent > 0 && 2 * indent < w) {
            std::memset(lineBuffer, ' ', static_cast<size_t>(indent));
            pos = indent;
        }
    };
    for (const char* p = text; *p != '\0'; ++p) {
        const char c = *p;
        if (c == '\n') {
            if (pos > 0) cliWrite(cli, lineBuffer, pos);
            cliWrite(cli, "\n", 1);
            pos = 0;
            continue;
        }
        // A break is considered only when one more character arrives, so a line of exactly w
        // characters followed by a newline gets no extra empty line.
        if (pos < w) {
            lineBuffer[pos++] = c;
            continue;
        }
        // The full line ends in a blank and c begins a new word, so nothing has to be carried
        // over.
        if (lineBuffer[w - 1] == ' ' && c != ' ') {
            cliWrite(cli, lineBuffer, w);
            cliWrite(cli, "\n", 1);
            pos = 0;
            pad(true);
            lineBuffer[pos++] = c;
            continue;
        }
        // Finds where the last word begins so it can move down whole. At width 10, "show the c"
        // followed by "o" gives start 9: "show the " is written and "c" moves to the next line,
        // which continues as "co".
        int start = -1;
        for (int k = w - 1; k >= 1; --k) {
            if (lineBuffer[k] != ' ' && lineBuffer[k - 1] == ' ') {
                start = k;
                break;
            }
        }
        if (start < 0) {  // one word fills the whole width: break it there
            cliWrite(cli, lineBuffer, w);
            cliWrite(cli, "\n", 1);
            pos = 0;
            pad(true);
            lineBuffer[pos++] = c;
            continue;
        }
        cliWrite(cli, lineBuffer, start);
        cliWrite(cli, "\n", 1);
        // Copied out first, because the padding and the move below write over the same buffer.
        const std::string rest(lineBuffer + start, static_cast<size_t>(w - start));
        pos = 0;
        // Padding only when start exceeds the indent guarantees that the indent, the carried word
        // and c fit into w columns together.
        pad(start > indent);
        std::memcpy(lineBuffer + pos, rest.data(), rest.size());
        pos += static_cast<int>(rest.size());
        lineBuffer[pos++] = c;
    }
    *linePos = pos;
}

// Prints the node's section from its indexed offset up to the next header. Returns 0 when there is
// nothing to print from, which lets cliShowHelp fall back to the short help.
int cliPrintCommandDescription(PCLIStruct cli, CmdNode* node, int usageOnly) {
    if (cli == nullptr || node == nullptr) return 0;
    int width = cliGetTerminalWidth(cli);
    // Keeps the width within lineBuffer, which has room for kMaxWrapWidth characters and one more
    // byte.
    if (width > kMaxWrapWidth) width = kMaxWrapWidth;
    if (node->descOffset == 0 || cli->descDir == nullptr || cli->language[0] == '\0' || width == 0) return 0;
    char path[kPathSize];
    FILE* file = OpenDescription(cli, cli->language, path);
    // Uses the same order as cliSetLanguage, since the stored offset is only meaningful in the
    // file it was indexed from.
    if (file == nullptr) file = OpenDescription(cli, msg::kFallbackLanguage, path);
    if (file == nullptr) return 0;
    if (std::fseek(file, node->descOffset, SEEK_SET) != 0) {
        int err = errno;
        LogWarn(msg::kNoDescSection, path, err, std::strerror(err));
        std::fclose(file);
        return 0;
    }
    char piece[kPrintPiece];
    char lineBuffer[kMaxWrapWidth + 1];
    int pos = 0;
    bool lineStart = true;
    bool comment = false;
    // With usageOnly, output stays off until a "Usage:" line and goes off again at "Parameters:"
    // or "Examples:".
    bool printing = !usageOnly;
    int indent = 0;
    while (std::fgets(piece, sizeof piece, file) != nullptr) {
        size_t n = std::strlen(piece);
        const bool endsLine = n > 0 && piece[n - 1] == '\n';
        if (lineStart) {
            if (cliIsSectionHeader(piece)) break;
            // Set only at the start of a line, so the later pieces of a long comment line are
            // dropped as well.
            comment = piece[0] == '#';
            if (!comment) {
                if (StartsWith(piece, msg::kUsageKeyword)) {
                    // Applies to wrapped continuation lines; a line's first row keeps the spacing
                    // it has in the file.
                    indent = 2;
                    if (usageOnly) printing = true;
                } else if (StartsWith(piece, msg::kParametersKeyword)) {
                    indent = 4;
                    if (usageOnly) printing = false;
                } else if (StartsWith(piece, msg::kExamplesKeyword)) {
                    indent = 0;
                    if (usageOnly) printing = false;
                }
            }
        }
        lineStart = endsLine;
        if (comment || !printing) continue;
        // Reduces a CRLF end to a newline so that the carriage return is not shown in escaped
        // form.
        if (endsLine && n >= 2 && piece[n - 2] == '\r') {
            piece[n - 2] = '\n';
            piece[n - 1] = '\0';
            --n;
        }
        std::string text;
        text.reserve(n);
        for (size_t i = 0; i < n; ++i) {
            // The newline must stay raw, because cliPrintToWidth ends its lines on it.
            if (piece[i] == '\n')
                text.push_back('\n');
            else
                text += Escaped(std::string_view(piece + i, 1));
        }
        cliPrintToWidth(cli, width, lineBuffer, sizeof lineBuffer, &pos, text.c_str(), indent);
    }
    // Writes out a last line that had no newline of its own.
    if (pos > 0) cliPrintToWidth(cli, width, lineBuffer, sizeof lineBuffer, &pos, "\n", indent);
    std::fclose(file);
    return 1;
}

void cliPrintCommandDescriptionById(PCLIStruct cli, uint16_t id) {
    CmdNode* node = cliFindNodeById(cli, id);
    if (node != nullptr) (void)cliPrintCommandDescription(cli, node, 0);
}

// Answers "?" requests. A null node lists the visible top-level commands, a node without children
// shows its description or else its short help, and a node with children lists the visible ones.
void cliShowHelp(PCLIStruct cli, CmdNode* node, int listing) {
    if (cli == nullptr) return;
    if (!listing) {
        if (node != nullptr) HelpLine(cli, "", node->def->name, node->shortHelp);
        return;
    }
    if (node == nullptr) {
        for (CmdNode* m = cli->root.firstChild; m != nullptr; m = m->nextSibling) {
            if (cliIsCommandAllowed(cli, m->def)) HelpLine(cli, "", m->def->name, m->shortHelp);
        }
        return;
    }
    if (node->firstChild == nullptr) {
        if (!cliPrintCommandDescription(cli, node, 0)) HelpLine(cli, "", node->def->name, node->shortHelp);
        return;
    }
    bool described = false;
    if (node->def->handler != nullptr) {
        described = cliPrintCommandDescription(cli, node, 0) != 0;
        // Shows that the command can also be run as it stands, without a subcommand.
        if (!described) HelpLine(cli, "", msg::kCarriageReturnWord, node->shortHelp);
    }
    if (described) cliPrint(cli, "%s", msg::kSubcommands);
    for (CmdNode* c = node->firstChild; c != nullptr; c = c->nextSibling) {
        // The children are indented only below a printed description, where the "Subcommands:"
        // heading precedes them.
        if (cliIsCommandAllowed(cli, c->def)) HelpLine(cli, described ? "  " : "", c->def->name, c->shortHelp);
    }
}

void cliPrintCommandTree(PCLIStruct cli, int ignorePermissions, int showIds) {
    if (cli == nullptr) return;
    const CmdNode* lastTop = nullptr;
    for (CmdNode* m = cli->root.firstChild; m != nullptr; m = m->nextSibling) {
        // Uses the same test as PrintTree, so hidden commands at the end of the list do not count
        // as the last branch.
        if (ignorePermissions || cliIsCommandAllowed(cli, m->def)) lastTop = m;
    }
    PrintTree(cli, cli->root.firstChild, 0, false, lastTop, ignorePermissions != 0, showIds != 0);
}

void cliPrintAllCommandDescriptions(PCLIStruct cli) {
    if (cli != nullptr) PrintAllDescriptions(cli, cli->root.firstChild);
}

int cliGetCommandPath(const CmdNode* node, char* buffer, int size) {
    if (buffer == nullptr || size < 2 || node == nullptr) return 0;
    const char* words[kMaxPathWords];
    int count = 0;
    // Top-level nodes have a null parent, which ends the climb before the session's root node.
    for (const CmdNode* n = node; n != nullptr && n->def != nullptr && count < kMaxPathWords; n = n->parent)
        words[count++] = n->def->name;
    if (count == 0) return 0;
    std::string path;
    // The words were collected from the node upwards, so they are joined backwards to read from
    // the top.
    for (int i = count - 1; i >= 0; --i) {
        if (i != count - 1) path.push_back(' ');
        path += words[i];
    }
    // A path that is too long is cut to size - 1 characters and still reported as success.
    size_t n = path.size() < static_cast<size_t>(size - 1) ? path.size() : static_cast<size_t>(size - 1);
    std::memcpy(buffer, path.data(), n);
    buffer[n] = '\0';
    return 1;
}

}  // extern "C"
