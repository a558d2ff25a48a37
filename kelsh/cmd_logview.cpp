// cmd_logview.cpp - "show log events": the log daemon's files under
// "/var/log" (the current "oxlog" and the rotated "oxlog.N.gz") parsed into
// one memory block, optionally filtered by a text, sorted and shown a page
// at a time. Nothing is written. Only directory entries that begin with
// "oxlog" are opened; no name typed by the user ever becomes a path.
#include <dirent.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "kelsh_util.h"
#include "logview.h"
#include "tavix.h"

namespace {

// The record block is requested in these units, at most three of them (393216 bytes) and at least
// one.
constexpr size_t kBlockUnit = 128 * 1024;
constexpr int kReadSize = 1024;
// The upper half receives each read and the lower half holds the unfinished line carried over from
// the read before.
constexpr int kWorkSize = 2 * kReadSize;
constexpr int kFilterMax = 127;
constexpr char kLogDir[] = "/var/log";
constexpr char kLogPrefix[] = "oxlog";

// One process-wide key: qsort's comparison takes no context.
SysLogSortKey g_sortKey{};

// Records grow from the front and strings from the back. Both allocators check this value before
// they grow, so frontUse + backUse never exceeds blockSize and the unsigned subtraction cannot
// wrap.
size_t FreeBytes(const SysLogBuffer* b) { return b->blockSize - b->frontUse - b->backUse; }

// strchr also finds the terminator of the delimiter list, so without the test for '\0' the end of
// a string would count as a delimiter and NextToken would run past it.
bool IsDelimiter(char c, const char* delimiters) { return c != '\0' && std::strchr(delimiters, c) != nullptr; }

// The next token of *cursor delimited by any of the characters; terminated
// in place. Null when none is left.
char* NextToken(char** cursor, const char* delimiters) {
    char* p = *cursor;
    while (IsDelimiter(*p, delimiters)) ++p;
    if (*p == '\0') {
        *cursor = p;
        return nullptr;
    }
    char* start = p;
    while (*p != '\0' && !IsDelimiter(*p, delimiters)) ++p;
    // Steps over the delimiter just overwritten, so the next call starts behind the new
    // terminator. At the end of the text the cursor stays on the final '\0' and later calls return
    // null.
    if (*p != '\0') *p++ = '\0';
    *cursor = p;
    return start;
}

// One open log file, gzip or plain.
struct LogFile {
    // Exactly one of the two handles is set while a file is open; atEnd and read rely on that,
    // since they use plain whenever gz is null. There is no destructor, so close must be called.
    gzFile gz = nullptr;
    FILE* plain = nullptr;

    bool atEnd() const { return gz != nullptr ? gzeof(gz) != 0 : (std::feof(plain) != 0 || std::ferror(plain) != 0); }
    int read(char* into, int size) {
        if (gz != nullptr) {
            const int n = gzread(gz, into, static_cast<unsigned>(size));
            // A gzread error (-1) is turned into 0, which the reading loop treats as the end of
            // the file.
            return n > 0 ? n : 0;
        }
        return static_cast<int>(std::fread(into, 1, static_cast<size_t>(size), plain));
    }
    void close() {
        if (gz != nullptr) gzclose(gz);
        if (plain != nullptr) std::fclose(plain);
        gz = nullptr;
        plain = nullptr;
    }
};

}  // namespace

// Clears the buffer without freeing anything, so it must not be called on one that still owns a
// block. On failure valid stays 0 and the other functions refuse the buffer.
int SysLogBufferInit(SysLogBuffer* buffer) {
    if (buffer == nullptr) return 0;
    std::memset(buffer, 0, sizeof *buffer);
    // Settles for less when memory is short: 384 KiB is tried first, then 256, then 128.
    for (size_t units = 3; units >= 1; --units) {
        buffer->block = static_cast<char*>(std::malloc(units * kBlockUnit));
        if (buffer->block != nullptr) {
            buffer->blockSize = units * kBlockUnit;
            break;
        }
    }
    if (buffer->block == nullptr) return 0;
    // Records sit at the start because malloc aligns that address for them; the strings at the
    // other end need no alignment.
    buffer->records = reinterpret_cast<SysLogRecord*>(buffer->block);
    buffer->valid = 1;
    return 1;
}

// Ends the life of every record and string taken from the buffer, as they all point into the one
// block. Zeroing also clears valid, so a second call only frees null.
void SysLogBufferFree(SysLogBuffer* buffer) {
    if (buffer == nullptr) return;
    std::free(buffer->block);
    std::memset(buffer, 0, sizeof *buffer);
}

SysLogRecord* SysLogAllocRecord(SysLogBuffer* buffer) {
    if (buffer == nullptr || !buffer->valid) return nullptr;
    // Overflow is sticky: after one failed request all later ones fail too, even those small
    // enough to fit, so loading stops at one clear point.
    if (buffer->overflow || FreeBytes(buffer) < sizeof(SysLogRecord)) {
        buffer->overflow = 1;
        return nullptr;
    }
    SysLogRecord* record = &buffer->records[buffer->count++];
    buffer->frontUse = static_cast<size_t>(buffer->count) * sizeof(SysLogRecord);
    std::memset(record, 0, sizeof *record);
    return record;
}

const char* SysLogStoreString(SysLogBuffer* buffer, const char* text) {
    if (buffer == nullptr || !buffer->valid || text == nullptr) return nullptr;
    const size_t need = std::strlen(text) + 1;
    if (buffer->overflow || FreeBytes(buffer) < need) {
        buffer->overflow = 1;
        return nullptr;
    }
    // The string is placed just below those stored earlier. With a block of 1000 bytes and 100 in
    // use at the back, "abc" needs 4 and starts at offset 896.
    buffer->backUse += need;
    char* at = buffer->block + buffer->blockSize - buffer->backUse;
    std::memcpy(at, text, need);
    return at;
}

// Splits the line in place, so its text is destroyed. For "[abcd] WARN NET - link up" after the
// time stamp, source is "abcd", severity "WARN", category "NET", and the message is "link up".
// Returns 0 for a line that does not fit this form as well as for a full buffer; only
// buffer->overflow tells the two apart.
int SysLogParseLine(SysLogBuffer* buffer, char* line) {
    SysLogRecord* record = SysLogAllocRecord(buffer);
    if (record == nullptr) return 0;
    // Works only because the record is the newest one. It returns the slot but not string space
    // already taken for the source; that case arises only once the buffer has overflowed.
    auto giveBack = [&] {
        --buffer->count;
        buffer->frontUse = static_cast<size_t>(buffer->count) * sizeof(SysLogRecord);
        return 0;
    };
    struct tm broken{};
    char* rest = strptime(line, "%m/%d/%Y %H:%M:%S UTC ", &broken);
    if (rest == nullptr || rest == line) return giveBack();
    // The stamp is in UTC, so timegm is used; mktime would read it as local time.
    const time_t when = timegm(&broken);
    char* cursor = rest;
    char* source = NextToken(&cursor, " []");
    char* severity = source != nullptr ? NextToken(&cursor, " ") : nullptr;
    char* category = severity != nullptr ? NextToken(&cursor, " ") : nullptr;
    // The separator must be present, but its text is not checked.
    char* separator = category != nullptr ? NextToken(&cursor, " ") : nullptr;
    if (separator == nullptr) return giveBack();
    while (*cursor == ' ') ++cursor;
    if (*cursor == '\0') return giveBack();
    record->time = static_cast<uint32_t>(when);
    record->severity = SeverityEnum(severity);
    record->category = CategoryEnum(category);
    cliUtil_StrCopy(record->categoryTag, category, sizeof record->categoryTag);
    // Both strings are copied because the line lives in the caller's work area, which the next
    // read overwrites.
    record->source = SysLogStoreString(buffer, source);
    record->message = record->source != nullptr ? SysLogStoreString(buffer, cursor) : nullptr;
    if (record->message == nullptr) return giveBack();
    record->sequence = buffer->nextSequence++;
    return 1;
}

// Handles complete lines only. consumed is the offset just behind the last newline, so "ab\ncd"
// gives 3 and leaves "cd" for the caller to carry over. Returns 0 only on overflow; lines that
// cannot be parsed are skipped silently.
int SysLogParseChunk(SysLogBuffer* buffer, char* chunk, int length, const char* filter, int* consumed) {
    int lineStart = 0;
    if (consumed != nullptr) *consumed = 0;
    for (int i = 0; i < length; ++i) {
        if (chunk[i] != '\n') continue;
        chunk[i] = '\0';
        char* line = chunk + lineStart;
        lineStart = i + 1;
        if (consumed != nullptr) *consumed = lineStart;
        // The filter is a case-sensitive search of the whole raw line, time stamp included. It
        // must run before parsing, which cuts the line into pieces.
        if (filter == nullptr || filter[0] == '\0' || std::strstr(line, filter) != nullptr) {
            SysLogParseLine(buffer, line);
            if (buffer->overflow) return 0;
        }
    }
    return 1;
}

int SysLogLoadFile(SysLogBuffer* buffer, const char* path, int gzip, int32_t sequenceBase, const char* filter) {
    if (buffer == nullptr || !buffer->valid || path == nullptr) return 0;
    LogFile file;
    if (gzip) {
        file.gz = gzopen(path, "rb");
    } else {
        file.plain = std::fopen(path, "r");
    }
    if (file.gz == nullptr && file.plain == nullptr) {
        // Saved at once, because the logging call may change errno.
        const int error = errno;
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_USER, "Unable to open log file <%s>: %d - %s", path, error,
                   std::strerror(error));
        return 0;
    }
    // Numbering restarts at each file's own base, so the final order does not depend on the order
    // in which files are loaded.
    buffer->nextSequence = sequenceBase;
    char work[kWorkSize];
    char* const fresh = work + kReadSize;
    int carry = 0;  // bytes of an unfinished line just in front of fresh
    int result = 1;
    while (!file.atEnd()) {
        const int n = file.read(fresh, kReadSize);
        if (n <= 0) break;
        // Joins the carried bytes and the new ones into one continuous text without moving the new
        // ones.
        char* chunk = fresh - carry;
        int consumed = 0;
        if (!SysLogParseChunk(buffer, chunk, carry + n, filter, &consumed)) {
            result = 0;
            break;
        }
        // A line longer than the work area: the rest of the file is skipped.
        if (consumed <= carry) break;
        // At least one newline was found in the new bytes, so the remainder is shorter than n and
        // fits in front of fresh. With carry 100, n 1024 and consumed 1000, 124 bytes move to
        // fresh - 124.
        carry = carry + n - consumed;
        std::memmove(fresh - carry, chunk + consumed, static_cast<size_t>(carry));
    }
    file.close();
    return result;
}

// Gives each rotated file a range of a million numbers below the current log. "oxlog.0.gz" starts
// at 999000000 and "oxlog.3.gz" at 996000000, so higher rotations sort first in ascending order.
// The offset 6 skips "oxlog." and strtol stops at the next dot.
int32_t SysLogSequenceBase(const char* name) {
    if (name == nullptr || std::strstr(name, ".gz") == nullptr) return 1000000000;
    const long rotation = std::strlen(name) > 6 ? std::strtol(name + 6, nullptr, 10) : 0;
    return static_cast<int32_t>(1000000000L - (rotation + 1) * 1000000L);
}

int SysLogLoadFiles(SysLogBuffer* buffer, const char* filter) {
    if (buffer == nullptr || !buffer->valid) return 0;
    const std::string dirPath = TavixRootedPath(kLogDir);
    DIR* dir = opendir(dirPath.c_str());
    if (dir == nullptr) return 0;
    int result = 1;
    while (const dirent* entry = readdir(dir)) {
        if (std::strncmp(entry->d_name, kLogPrefix, sizeof kLogPrefix - 1) != 0) continue;
        const std::string shown = std::string(kLogDir) + "/" + entry->d_name;
        const std::string path = dirPath + "/" + entry->d_name;
        struct stat info{};
        if (stat(path.c_str(), &info) != 0) {
            const int error = errno;
            OutputLogU(LOG_SEV_WARN, LOG_CAT_NONE, "Error getting file info - %d:%s", error, std::strerror(error));
            continue;
        }
        const int32_t before = buffer->count;
        const int gzip = std::strstr(entry->d_name, ".gz") != nullptr;
        if (!SysLogLoadFile(buffer, path.c_str(), gzip, SysLogSequenceBase(entry->d_name), filter)) {
            // A file that fails after others were loaded is taken out again as a whole. If nothing
            // was loaded before it, its partial records are kept so there is still something to
            // show. Either way no further file is tried.
            if (before != 0) {
                OutputLogU(LOG_SEV_WARN, LOG_CAT_NONE, "Log file %s was not loaded", shown.c_str());
                buffer->count = before;
                buffer->frontUse = static_cast<size_t>(before) * sizeof(SysLogRecord);
            }
            result = 0;
            break;
        }
    }
    closedir(dir);
    return result;
}

// Field 0 leaves order at 0, so the sequence alone decides and reverse has no effect.
int pfnSysLogCompare(const void* a, const void* b) {
    const auto* x = static_cast<const SysLogRecord*>(a);
    const auto* y = static_cast<const SysLogRecord*>(b);
    int order = 0;
    switch (g_sortKey.field) {
        case 1: order = x->severity < y->severity ? -1 : (x->severity > y->severity ? 1 : 0); break;
        case 2: order = std::strcmp(x->categoryTag, y->categoryTag); break;
        case 3: order = std::strcmp(x->source, y->source); break;
        default: break;
    }
    // Applied before the tie-break, so the two directions are independent: with severity
    // descending and date ascending, records of equal severity still run in ascending sequence.
    if (g_sortKey.reverse) order = -order;
    if (order != 0) return order;
    order = x->sequence < y->sequence ? -1 : (x->sequence > y->sequence ? 1 : 0);
    return g_sortKey.dateReverse ? -order : order;
}

void SysLogSort(SysLogBuffer* buffer, const SysLogSortKey* key) {
    if (buffer == nullptr || !buffer->valid) return;
    // A null key means ascending sequence. The global must be set before qsort calls the
    // comparison.
    g_sortKey = key != nullptr ? *key : SysLogSortKey{};
    if (buffer->count > 1) std::qsort(buffer->records, static_cast<size_t>(buffer->count), sizeof(SysLogRecord),
                                      pfnSysLogCompare);
}

namespace {

void PrintRecord(PCLIStruct cli, const SysLogRecord& r) {
    char when[64];
    const time_t t = static_cast<time_t>(r.time);
    struct tm local{};
    // Stamps were read as UTC but are shown in the local time zone.
    localtime_r(&t, &local);
    std::strftime(when, sizeof when, "%m/%d/%Y %H:%M:%S %Z", &local);
    char line[512];
    // Longer entries are cut to 511 characters here, before escaping.
    std::snprintf(line, sizeof line, "%s [%s] %s %s - %s", when, r.source, SeverityString(r.severity),
                  CategoryString(r.category), r.message);
    char shown[4 * sizeof line];
    cliPrintf(cli, "%s\n", cliEscapeText(line, shown, sizeof shown));
}

}  // namespace

// Returns 0 when the user quits or there is nothing to show, and -1 when the prompt fails.
int SysLogDisplay(PCLIStruct cli, SysLogBuffer* buffer) {
    if (cli == nullptr || buffer == nullptr || !buffer->valid || buffer->count <= 0) return 0;
    int page = cliGetTerminalHeight(cli);
    if (page <= 0) page = 40;
    // One row is kept for the prompt, so a height of 24 shows 23 records.
    page -= 1;
    if (page < 2) page = 2;
    const int count = buffer->count;
    // Index of the next record to print, one past the last on screen; showPage advances it.
    int position = 0;
    bool help = true;
    bool moved = false;
    auto showPage = [&] {
        for (int shown = 0; shown < page && position < count; ++shown) PrintRecord(cli, buffer->records[position++]);
    };
    showPage();
    for (;;) {
        char status[32];
        // END is tested first, so a list that fits on one page shows END. TOP needs an earlier
        // move; the opening page of a longer list shows a percentage instead, such as 23% for 23
        // of 100.
        if (position >= count) {
            cliUtil_StrCopy(status, "END ", sizeof status);
        } else if (position - page <= 0 && moved) {
            cliUtil_StrCopy(status, "TOP ", sizeof status);
        } else {
            std::snprintf(status, sizeof status, "(%1.0f%%) ", position * 100.0 / count);
        }
        char prompt[128];
        if (help) {
            std::snprintf(prompt, sizeof prompt, "%sforward(space|f), quit(q), back(b), top(t), end(e)", status);
        } else {
            cliUtil_StrCopy(prompt, status, sizeof prompt);
        }
        const int key = cliPromptKey(cli, prompt, 1);
        if (key < 0) return -1;
        if (key == 'q' || key == 0) return 0;
        bool move = false;
        switch (key) {
            case ' ':
            case 'f':
                move = position < count;
                break;
            case 'b':
                if (position - page > 0) {
                    // Position is already past the page on screen, so going back takes two pages:
                    // with 23 rows, 69 becomes 23 and records 23 to 45 are printed.
                    position = position - 2 * page > 0 ? position - 2 * page : 0;
                    move = true;
                }
                break;
            case 't':
                if (position - page > 0) {
                    position = 0;
                    move = true;
                }
                break;
            case 'e':
                if (position < count) {
                    // Starts one page before the end, so the last page is full: 100 records and 23
                    // rows give 77.
                    position = count - page > 0 ? count - page : 0;
                    move = true;
                }
                break;
            default:
                // An unknown key only brings back the key list; the next successful move hides it
                // again.
                help = true;
                continue;
        }
        if (!move) {
            cliBell(cli);
            continue;
        }
        moved = true;
        help = false;
        showPage();
    }
}

int cmd_show_log_events(PCLIStruct cli, const CmdDef*, int argc, char** argv, char* errText, int errSize) {
    SysLogSortKey key{};
    char filter[kFilterMax + 1] = "";
    for (int i = 0; i < argc; ++i) {
        char* id = nullptr;
        char* value = nullptr;
        if (!cliUtil_GetIdValueArg(argc, argv, i, &id, &value, nullptr, errText, errSize)) return CLI_ERR_ARGUMENTS;
        uint32_t found = 0;
        if (std::strcmp(id, "sort") == 0) {
            if (!cliUtil_LookupIdStrValue(value, &gIdStr_SysLogFields, &found, "sort", errText, errSize))
                return CLI_ERR_ARGUMENTS;
            key.field = found;
        } else if (std::strcmp(id, "order") == 0 || std::strcmp(id, "date") == 0) {
            if (!cliUtil_LookupIdStrValue(value, &gIdStr_SortOrder, &found, id, errText, errSize))
                return CLI_ERR_ARGUMENTS;
            // Compared by text, so the code does not depend on the table's numbers. The first
            // letter of the id then picks the flag: "order" sets reverse, "date" sets dateReverse.
            const uint32_t descending = std::strcmp(IdStrGetText(&gIdStr_SortOrder, found), "descending") == 0;
            (id[0] == 'o' ? key.reverse : key.dateReverse) = descending;
        } else if (std::strcmp(id, "filter") == 0) {
            cliUtil_StrCopy(filter, value, sizeof filter);
        } else {
            cliUtil_FormatOptionError(OPTERR_UNSUPPORTED_ID, errText, errSize, id);
            return CLI_ERR_ARGUMENTS;
        }
    }
    SysLogBuffer buffer;
    if (!SysLogBufferInit(&buffer)) {
        if (errText != nullptr && errSize > 0) errText[0] = '\0';
        return CLI_ERR_COMMAND;
    }
    // The result is ignored on purpose of showing whatever was loaded; with no records
    // SysLogDisplay returns 0 at once. The buffer must outlive the display, as the records point
    // into it.
    SysLogLoadFiles(&buffer, filter);
    SysLogSort(&buffer, &key);
    const int result = SysLogDisplay(cli, &buffer);
    SysLogBufferFree(&buffer);
    return result < 0 ? CLI_ERR_COMMAND : 0;
}
