// kelsh_util.cpp - the shell's vocabularies and the argument helpers every
// handler reads its words through: bounded copies, the Id=Value form, coded
// option errors, number and port lists, address checks, connection lookups,
// command-script tokens and hex decoding. Nothing here keeps state.
#include <arpa/inet.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kelsh_util.h"

namespace {

// Usable only inside the unnamed namespace: the rows stay private, then the macro closes the
// namespace to define the table outside it and opens it again. The rows must be variadic because
// the commas within their braces separate macro arguments. The count comes from sizeof, so adding
// a row needs no other change.
#define TABLE(name, ...)                                   \
    const IdStrEntry name##_rows[] = {__VA_ARGS__};        \
    }                                                      \
    const IdStrTable name = {static_cast<int32_t>(sizeof name##_rows / sizeof name##_rows[0]), name##_rows}; \
    namespace {

// Ids are written out, so row order does not affect their values. It does set the order in which
// IdStrJoinTexts lists the words in error messages, here "disable|enable".
TABLE(gIdStr_EnableDisable, {0, "disable"}, {1, "enable"})
TABLE(gIdStr_YesNo, {1, "yes"}, {0, "no"})
TABLE(gIdStr_TimeSource, {0, "NONE"}, {1, "IEEE-1588"}, {2, "GPS"}, {3, "NTP"})
TABLE(gIdStr_ReportType, {0, "list"}, {1, "column"}, {2, "row"})
TABLE(gIdStr_PortCountsFields, {0, "Type"}, {1, "Status"}, {2, "Pkts"}, {3, "Bytes"}, {4, "Bits"}, {5, "Util"},
      {6, "DropPkts"}, {7, "DropBytes"}, {8, "DropBits"}, {9, "Errors"})
TABLE(gIdStr_DigiPortTypeFields, {0, "network"}, {1, "tool"})
TABLE(gIdStr_PortSpeedFields, {0, "100Mbps"}, {1, "1Gbps"}, {2, "10Gbps"}, {3, "40Gbps"}, {4, "100Gbps"})
TABLE(gIdStr_SfpTypeFields, {0, "Copper"}, {1, "Fiber"}, {2, "Fiber ER"}, {3, "Copper+"}, {4, "Fiber+"},
      {5, "Fiber+ ER"}, {15, "No SFP"})
TABLE(gIdStr_PortStateFields, {1, "Disabled"}, {2, "Configured"}, {3, "No SFP"}, {4, "No Link"}, {5, "Link Lost"},
      {6, "Connected"}, {7, "Error"}, {8, "Block Error"}, {9, "Oversubscribed"})
TABLE(gIdStr_SysLogFields, {1, "severity"}, {2, "category"}, {3, "source"})
TABLE(gIdStr_SortOrder, {0, "ascending"}, {1, "descending"})
TABLE(gIdStr_PortType, {0, "Network"}, {1, "Tool"})
TABLE(gIdStr_LayoutPortSpeed, {1, "1G"}, {2, "10G"})
TABLE(gIdStr_AlertSeverity, {0, "Info"}, {1, "Warning"}, {2, "Error"})
TABLE(gIdStr_LocalOrRemote, {0, "local"}, {1, "remote"})
TABLE(gIdStr_LogSeverity, {1, "info"}, {3, "warn"}, {4, "error"}, {5, "fatal"})
TABLE(gIdStr_TavixEventTypeDesc, {0, "Active layout has changed"}, {1, "Physical capabilities have changed"},
      {2, "System alert notification"}, {3, "Factory reset has been started"}, {4, "Device is rebooting"},
      {5, "System time has changed by a significant amount"}, {6, "System firmware status has changed"},
      {7, "System fault status has changed"}, {8, "A layout was created, deleted or modified"},
      {9, "A rule was created, deleted or modified"}, {10, "A filter was created, deleted or modified"})
TABLE(gIdStr_TavixFaultTypeDesc, {1, "Power"}, {2, "Temperature"}, {4, "Configuration file"}, {8, "System fan"},
      {256, "Rule overrun"}, {512, "Load balance overrun"}, {1024, "Deduplication overrun"},
      {2048, "Tool port overrun"})
TABLE(gIdStr_AcPowerLossSetting, {0, "power-off"}, {1, "last-state"}, {2, "always-on"})
TABLE(gIdStr_LoadBalanceType, {0, "packet"}, {1, "conversation"})
TABLE(gIdStr_ConversationType, {8, "mac"}, {4, "vlan"}, {2, "ip"}, {1, "L4port"})
TABLE(gIdStr_CliRunMode, {0, "CLI invalid run mode"}, {1, "CLI terminal session"},
      {2, "CLI authentication session"}, {3, "CLI export layout session"}, {4, "CLI import layout session"},
      {6, "CLI usage request session"}, {7, "CLI help request session"})

#undef TABLE

constexpr char kUndefined[] = "<undefined>";
constexpr size_t kQuotedArgMax = 127;  // an argument is quoted in messages by this many characters

// Walks text with the quote and escape rules of arguments: a double quote
// toggles in-quote unless escaped, a backslash toggles escaped, anything else
// clears it. Returns whether a quote is still open at the end.
bool QuoteOpenAtEnd(const char* text) {
    bool inQuote = false;
    bool escaped = false;
    // For the text "a\" (quote, a, backslash, quote) the last quote is escaped and does not close
    // the first, so the result is true. Two backslashes cancel out, and a quote after them counts
    // again.
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '"') {
            if (!escaped) inQuote = !inQuote;
            escaped = false;
        } else if (*p == '\\') {
            escaped = !escaped;
        } else {
            escaped = false;
        }
    }
    return inQuote;
}

// The first 127 characters of an argument, as messages quote it.
struct Quoted {
    char text[kQuotedArgMax + 1];
    // A null argument becomes empty text. Callers take this copy before splitting, because the
    // split writes into the argument.
    explicit Quoted(const char* arg) { cliUtil_StrCopy(text, arg != nullptr ? arg : "", sizeof text); }
};

}  // namespace

// Takes the noun first and then the limit as an int. The wording is "less than", so the limit
// passed is the first length that is too long.
const char g_pszInvalidFileNameFmt[] =
    "Invalid %s name - the name must be < %d characters in length, begin with a letter and not contain any of "
    "the following characters: \\, /, :, *, ?, <, >, |, \", '";
const char g_pszInvalidDescriptionFmt[] =
    "Invalid %s description - the description must be < %d characters in length and not contain any of the "
    "following characters: <, >, &, \", '";

// ---- Vocabulary lookups ----

const char* IdStrGetText(const IdStrTable* table, uint32_t id) {
    // A missing table or an unknown id gives a printable text rather than null, so the result can
    // go straight into a %s.
    if (table == nullptr) return kUndefined;
    for (int i = 0; i < table->count; ++i) {
        if (table->entries[i].id == id) return table->entries[i].text;
    }
    return kUndefined;
}

// The comparison is exact, including case: "gps" does not find "GPS". The wide return type keeps
// -1 apart from an id that uses all 32 bits.
int64_t IdStrGetId(const IdStrTable* table, const char* text) {
    if (table == nullptr || text == nullptr) return -1;
    for (int i = 0; i < table->count; ++i) {
        if (std::strcmp(table->entries[i].text, text) == 0) return table->entries[i].id;
    }
    return -1;
}

char* IdStrJoinTexts(const IdStrTable* table, char* buffer, size_t size, const char* separator) {
    // Returned when there is no buffer to write to, so the caller still gets a terminated text.
    static char empty[1];
    if (buffer == nullptr || size == 0) return empty;
    buffer[0] = '\0';
    if (separator == nullptr || table == nullptr) return buffer;
    for (int i = 0; i < table->count; ++i) {
        // The separator goes before each word except the first, so none trails. Words that do not
        // fit are cut by cliUtil_StrCat.
        if (i > 0) cliUtil_StrCat(buffer, separator, size);
        cliUtil_StrCat(buffer, table->entries[i].text, size);
    }
    return buffer;
}

int IdStrParseBitmask(const IdStrTable* table, const char* text, uint64_t* mask) {
    if (mask == nullptr) return 0;
    *mask = 0;
    if (table == nullptr || text == nullptr) return 0;
    char copy[512];
    // The scan overwrites commas with terminators, so it works on a copy and leaves the caller's
    // text alone.
    cliUtil_StrCopy(copy, text, sizeof copy);
    char* item = copy;
    while (item != nullptr) {
        char* comma = std::strchr(item, ',');
        if (comma != nullptr) *comma = '\0';
        // Empty items are skipped: "severity,,source" in gIdStr_SysLogFields sets bits 1 and 3,
        // giving 10, and an empty text succeeds with mask 0.
        if (*item != '\0') {
            const int64_t id = IdStrGetId(table, item);
            // An id above 63 has no bit in the mask, so a word such as "Rule overrun" with id 256
            // is refused. Bits of earlier words stay set on failure; use the mask only when the
            // result is 1.
            if (id < 0 || id > 63) return 0;
            *mask |= uint64_t{1} << id;
        }
        item = comma != nullptr ? comma + 1 : nullptr;
    }
    return 1;
}

int cliUtil_LookupIdStrValue(const char* word, const IdStrTable* table, uint32_t* id, const char* parameter,
                             char* errText, int errSize) {
    // A null word or table gives -1 and so ends in the error text. The caller's id is left
    // unchanged in that case.
    const int64_t found = IdStrGetId(table, word);
    if (found >= 0) {
        if (id != nullptr) *id = static_cast<uint32_t>(found);
        return 1;
    }
    if (errText != nullptr && errSize > 0) {
        Quoted w(word);
        if (parameter != nullptr) {
            std::snprintf(errText, static_cast<size_t>(errSize), "unsupported value (%s) with parameter (%s), expecting (",
                          w.text, parameter);
        } else {
            std::snprintf(errText, static_cast<size_t>(errSize), "unsupported value (%s), expecting (", w.text);
        }
        // The accepted words are appended from the table itself, for example "unsupported value
        // (on), expecting (disable|enable)", so the message follows changes to the table. A short
        // errText cuts the end but stays terminated.
        char joined[512];
        IdStrJoinTexts(table, joined, sizeof joined, "|");
        cliUtil_StrCat(errText, joined, static_cast<size_t>(errSize));
        cliUtil_StrCat(errText, ")", static_cast<size_t>(errSize));
    }
    return 0;
}

// ---- Text helpers ----

char* cliUtil_StrCopy(char* dst, const char* src, size_t size) {
    // A null source or a size of 0 leaves dst exactly as it was, without even a terminator, so a
    // fresh buffer is still unset then.
    if (dst == nullptr || src == nullptr || size < 1) return dst;
    size_t n = std::strlen(src);
    // Keeps a byte for the terminator: "abcdef" into size 4 gives "abc". The bytes go through
    // memcpy, so source and destination must not overlap.
    if (n > size - 1) n = size - 1;
    std::memcpy(dst, src, n);
    dst[n] = '\0';
    return dst;
}

char* cliUtil_StrCat(char* dst, const char* src, size_t size) {
    if (dst == nullptr || src == nullptr || size < 1) return dst;
    // size is the whole buffer, not the space left. The bounded length stops at its end even if
    // dst has no terminator; such a buffer, or a full one, is left unchanged. Appending "defghij"
    // to "abc" in size 8 gives "abcdefg".
    const size_t used = strnlen(dst, size);
    if (used >= size - 1) return dst;
    cliUtil_StrCopy(dst + used, src, size - used);
    return dst;
}

int cliUtil_HasBlank(const char* text) { return text != nullptr && std::strchr(text, ' ') != nullptr; }

int cliUtil_IsBlank(const char* text) {
    // Null and empty text count as blank. Only the space character does: a tab makes the text not
    // blank.
    if (text == nullptr) return 1;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p != ' ') return 0;
    }
    return 1;
}

int cliUtil_IsNumber(const char* text) {
    if (text == nullptr) return 0;
    const char* p = text;
    while (*p == ' ') ++p;
    // Digits with spaces around them pass, so " 12 " is a number and "1 2" and "-1" are not. The
    // length is not limited, so a yes does not mean that the value fits an int.
    const char* digits = p;
    while (*p >= '0' && *p <= '9') ++p;
    if (p == digits) return 0;
    while (*p == ' ') ++p;
    return *p == '\0';
}

char* cliUtil_Unquote(const char* src, char* dst, size_t size) {
    if (dst == nullptr || size < 1) return dst;
    if (src == nullptr) {
        dst[0] = '\0';
        return dst;
    }
    const size_t n = std::strlen(src);
    // The length test keeps a lone quote from serving as both the opening and the closing one.
    // Backslashes are not looked at, and text without both outer quotes is copied as it is.
    if (n >= 2 && src[0] == '"' && src[n - 1] == '"') {
        size_t inner = n - 2;
        if (inner > size - 1) inner = size - 1;
        std::memcpy(dst, src + 1, inner);
        dst[inner] = '\0';
        return dst;
    }
    return cliUtil_StrCopy(dst, src, size);
}

// ---- Arguments ----

int cliUtil_SplitIdValue(char* argument, char** id, char** value) {
    // Splits in place: id and value point into argument, which must outlive them. The result is 1
    // for a plain value, 2 for Id=Value and 3 for a quote left open; callers branch on these
    // numbers.
    char* equals = nullptr;
    bool inQuote = false;
    bool escaped = false;
    for (char* p = argument; *p != '\0'; ++p) {
        if (*p == '"') {
            if (!escaped) inQuote = !inQuote;
            escaped = false;
        } else if (*p == '\\') {
            escaped = !escaped;
        } else {
            // The first equals sign outside quotes splits the text. In name="a=b" that is the one
            // after name, and the one within the quotes stays in the value a=b.
            if (*p == '=' && !inQuote) {
                equals = p;
                break;
            }
            escaped = false;
        }
    }
    char* theId = nullptr;
    char* theValue = argument;
    if (equals != nullptr) {
        *equals = '\0';
        theId = argument;
        theValue = equals + 1;
    }
    // Checked on the value part alone, before its quotes are removed. On 3 the id is given as null
    // even if there was one, and argument has already been cut at the equals sign.
    if (*theValue != '\0' && QuoteOpenAtEnd(theValue)) {
        if (id != nullptr) *id = nullptr;
        if (value != nullptr) *value = theValue;
        return 3;
    }
    const size_t n = std::strlen(theValue);
    // The outer quotes go unless a backslash stands before the last one. For "ab" with its quotes,
    // n is 4: two characters move down and the terminator lands at index 2. memmove is needed
    // because the ranges overlap.
    if (n >= 2 && theValue[0] == '"' && theValue[n - 1] == '"' && theValue[n - 2] != '\\') {
        std::memmove(theValue, theValue + 1, n - 2);
        theValue[n - 2] = '\0';
    }
    if (id != nullptr) *id = theId;
    if (value != nullptr) *value = theValue;
    return theId != nullptr ? 2 : 1;
}

// The code decides how many further arguments are read and of which type: mostly strings, but an
// int as the second one for OPTERR_VALUE_TOO_LONG. The compiler cannot check this, because the
// format is picked at run time.
int cliUtil_FormatOptionError(int code, char* text, int size, ...) {
    if (text == nullptr || size <= 0) return 0;
    const char* format = nullptr;
    switch (code) {
        case OPTERR_NONE: text[0] = '\0'; return 0;
        case OPTERR_UNSUPPORTED_ID: format = "unsupported Id (%s)"; break;
        case OPTERR_UNSUPPORTED_VALUE: format = "unsupported value (%s) with Id (%s)"; break;
        case OPTERR_UNSUPPORTED_VALUE_EXPECTING: format = "unsupported value (%s) with Id (%s), expecting (%s)"; break;
        case OPTERR_MISSING_OPTION: format = "missing option (%s)"; break;
        case OPTERR_INVALID_ARGUMENT: format = "invalid argument (%s) for parameter (%s)"; break;
        case OPTERR_UNMATCHED_QUOTE: format = "unmatched quote in argument (%s)"; break;
        case OPTERR_EXPECTING_ID_VALUE: format = "expecting Id=Value format parsing option (%s)"; break;
        case OPTERR_MISSING_REQUIRED: format = "missing one or more required options"; break;
        case OPTERR_UNEXPECTED_OPTION: format = "unexpected option (%s) following option (%s)"; break;
        case OPTERR_REQUIRES_OPTION: format = "option (%s) requires option (%s) to be present"; break;
        case OPTERR_VALUE_TOO_LONG: format = "value for option (%s) exceeds maximum length (%d)"; break;
        default: {
            // An unknown code is printed as a number, and the further arguments are not read.
            const int n = std::snprintf(text, static_cast<size_t>(size), "error (%d)", code);
            return n < size ? n : size - 1;
        }
    }
    va_list args;
    va_start(args, size);
    const int n = std::vsnprintf(text, static_cast<size_t>(size), format, args);
    va_end(args);
    if (n < 0) return 0;
    // vsnprintf returns the length the full text would have had; this cuts it to what was stored,
    // so the result can be used as an offset into text.
    return n < size ? n : size - 1;
}

int cliUtil_GetValueArg(int argc, char** argv, int index, char** value, const char* parameter, char* errText,
                        int errSize) {
    if (index >= argc || argv == nullptr || argv[index] == nullptr) {
        cliUtil_FormatOptionError(OPTERR_MISSING_OPTION, errText, errSize, parameter != nullptr ? parameter : "");
        return 0;
    }
    // Taken before the split, which overwrites the equals sign; messages can then show the
    // argument as it was typed.
    Quoted original(argv[index]);
    char* id = nullptr;
    char* theValue = nullptr;
    const int kind = cliUtil_SplitIdValue(argv[index], &id, &theValue);
    if (kind == 3) {
        cliUtil_FormatOptionError(OPTERR_UNMATCHED_QUOTE, errText, errSize, original.text);
        return 0;
    }
    // An argument in Id=Value form is refused here, as the caller expects a bare value. A value
    // that contains an equals sign therefore has to be quoted.
    if (kind == 2) {
        cliUtil_FormatOptionError(OPTERR_INVALID_ARGUMENT, errText, errSize, original.text,
                                  parameter != nullptr ? parameter : "");
        return 0;
    }
    // Points into argv[index], which the split has modified, so parsing the same argument again
    // may give another result.
    if (value != nullptr) *value = theValue;
    return 1;
}

int cliUtil_GetIdValueArg(int argc, char** argv, int index, char** id, char** value, const char* parameter,
                          char* errText, int errSize) {
    if (index >= argc || argv == nullptr || argv[index] == nullptr) {
        cliUtil_FormatOptionError(OPTERR_MISSING_OPTION, errText, errSize, parameter != nullptr ? parameter : "");
        return 0;
    }
    Quoted original(argv[index]);
    char* theId = nullptr;
    char* theValue = nullptr;
    const int kind = cliUtil_SplitIdValue(argv[index], &theId, &theValue);
    if (kind == 3) {
        cliUtil_FormatOptionError(OPTERR_UNMATCHED_QUOTE, errText, errSize, original.text);
        return 0;
    }
    // The reverse of cliUtil_GetValueArg: a bare value is refused. "name=" passes, with an empty
    // value, so callers that need text must test for it.
    if (kind == 1) {
        cliUtil_FormatOptionError(OPTERR_EXPECTING_ID_VALUE, errText, errSize, original.text);
        return 0;
    }
    if (id != nullptr) *id = theId;
    if (value != nullptr) *value = theValue;
    return 1;
}

// ---- Number and port lists ----

int cliUtil_NumberListAdd(NumberList* list, int value) {
    // A full list gives 0 and is left unchanged. Duplicates are stored again.
    if (list == nullptr || list->count >= NUMBER_LIST_MAX) return 0;
    list->values[list->count++] = value;
    return 1;
}

int cliUtil_NumberListHas(int value, const NumberList* list) {
    if (list == nullptr) return 0;
    for (int i = 0; i < list->count; ++i) {
        if (list->values[i] == value) return 1;
    }
    return 0;
}

int cliUtil_ParseNumberList(const char* text, NumberList* list) {
    if (list == nullptr) return 0;
    // Cleared first, so results do not add to an earlier list. Null text fails, while empty text
    // is a valid empty list.
    list->count = 0;
    if (text == nullptr) return 0;
    if (*text == '\0') return 1;
    // Empties the list on the way out, so a failed parse does not leave the numbers read before
    // the error.
    auto fail = [&]() {
        list->count = 0;
        return 0;
    };
    long first = 0;
    long current = 0;
    int digits = 0;          // digits of the current number
    bool numberDone = false; // a blank ended the current number
    bool haveDash = false;
    // Ends the current item (at a comma or the end of the text).
    auto endItem = [&]() -> bool {
        // An item without digits fails, which refuses "1,,2", "3-" and a trailing comma.
        if (digits == 0) return false;
        long low = haveDash ? first : current;
        long high = current;
        // A range may be given in either direction: "5-3" adds 3, 4, 5, the same as "3-5".
        if (low > high) std::swap(low, high);
        for (long v = low; v <= high; ++v) {
            // The list's capacity also bounds the loop: a range such as "0-2147483647" fails as
            // soon as the list is full.
            if (!cliUtil_NumberListAdd(list, static_cast<int>(v))) return false;
        }
        return true;
    };
    for (const char* p = text;; ++p) {
        const char c = *p;
        if (c >= '0' && c <= '9') {
            // A digit after a blank that ended a number is an error, so "1 2" is not read as 12.
            // The digit limit is what ends a long run of leading zeros, which would not raise the
            // value.
            if (numberDone || ++digits > 80) return fail();
            current = current * 10 + (c - '0');
            // Tested after each digit, so the value is within int range before the next
            // multiplication by ten.
            if (current > 0x7FFFFFFF) return fail();
        } else if (c == ' ') {
            if (digits > 0) numberDone = true;
        } else if (c == '-') {
            // A dash needs a number before it and may occur once per item, so negative numbers and
            // "1-2-3" are refused. Blanks around it are fine, as in "1 - 3".
            if (digits == 0 || haveDash) return fail();
            haveDash = true;
            first = current;
            current = 0;
            digits = 0;
            numberDone = false;
        } else if (c == ',' || c == '\0') {
            if (!endItem()) return fail();
            // The terminator is handled like a comma, so the last item gets the same checks before
            // the loop ends.
            if (c == '\0') return 1;
            current = 0;
            digits = 0;
            numberDone = false;
            haveDash = false;
        } else {
            return fail();
        }
    }
}

int cliUtil_ParsePortMask(const char* text, uint32_t* mask, int highestPort) {
    if (mask == nullptr) return 0;
    *mask = 0;
    NumberList list;
    if (!cliUtil_ParseNumberList(text, &list)) return 0;
    for (int i = 0; i < list.count; ++i) {
        const int n = list.values[i];
        // Port 0 is accepted but sets no bit, so "0" is a way to write an empty mask.
        if (n == 0) continue;
        // The second test protects the shift below, which is defined for ports 1 to 32 only. "1,3"
        // gives 5. After a failure the mask may hold earlier ports.
        if (n > highestPort || n > 32) return 0;
        *mask |= uint32_t{1} << (n - 1);
    }
    return 1;
}

char* cliUtil_FormatPortList(uint64_t mask, char* text, size_t size, const char* emptyText) {
    if (text == nullptr || size == 0) return text;
    if (mask == 0) return cliUtil_StrCopy(text, emptyText != nullptr ? emptyText : "", size);
    text[0] = '\0';
    size_t length = 0;
    int bit = 0;
    while (bit < 64) {
        if (!(mask & (uint64_t{1} << bit))) {
            ++bit;
            continue;
        }
        // A run is extended over neighbouring set bits; testing end + 1 against 64 first avoids a
        // shift by the full width.
        int end = bit;
        while (end + 1 < 64 && (mask & (uint64_t{1} << (end + 1)))) ++end;
        char item[32];
        const int runLength = end - bit + 1;
        const char* separator = length > 0 ? "," : "";
        // Three or more neighbours become a range, two are listed singly. The mask 0xB7 has bits 0
        // to 2, 4, 5 and 7, which gives "1-3,5,6,8".
        if (runLength == 1) std::snprintf(item, sizeof item, "%s%d", separator, bit + 1);
        else if (runLength == 2) std::snprintf(item, sizeof item, "%s%d,%d", separator, bit + 1, end + 1);
        else std::snprintf(item, sizeof item, "%s%d-%d", separator, bit + 1, end + 1);
        const size_t itemLength = std::strlen(item);
        // An item that does not fit whole ends the list, so a cut list has no half number at its
        // end.
        if (length + itemLength + 1 > size) break;
        std::memcpy(text + length, item, itemLength + 1);
        length += itemLength;
        bit = end + 1;
    }
    return text;
}

int cliUtil_CountMaskBits(uint64_t mask) { return __builtin_popcountll(mask); }

// ---- Address checks ----

int cliUtil_IsIpv4Address(const char* text) {
    if (text == nullptr || *text == '\0') return 0;
    int groups = 0;
    const char* p = text;
    for (;;) {
        int digits = 0;
        long value = 0;
        while (*p >= '0' && *p <= '9') {
            if (++digits > 80) return 0;
            value = value * 10 + (*p - '0');
            // Checked at each digit, so value cannot grow past 2559. Leading zeros are allowed and
            // read as decimal.
            if (value > 255) return 0;
            ++p;
        }
        // Refuses an empty group, as in "1..2.3" or after a trailing dot in "1.2.3.".
        if (digits == 0) return 0;
        ++groups;
        if (*p == '\0') return groups == 4;
        // A dot after the fourth group is refused at once, so "1.2.3.4." and five groups fail.
        if (*p != '.' || groups == 4) return 0;
        ++p;
    }
}

int cliUtil_IsIpv6Address(const char* text) {
    if (text == nullptr) return 0;
    unsigned char out[16];
    // The parsed bytes are thrown away; just the verdict is used. inet_pton takes a bare address,
    // so a prefix length such as "/64" makes it fail.
    return inet_pton(AF_INET6, text, out) == 1;
}

// ---- Connections of a layout ----

namespace {
// The id is the low 15 bits of idWord; the top bit is not part of it and must be masked off before
// comparing.
constexpr uint16_t kConnectionIdMask = 0x7FFF;
}

int cliUtil_NextConnectionId(const TapLayout* layout) {
    if (layout == nullptr) return 1;
    // Gives the lowest free id: with 1, 2 and 4 in use the result is 3. The loop ends because a
    // layout holds a limited number of processors and so cannot use up all candidates.
    for (int candidate = 1;; ++candidate) {
        if (cliUtil_FindConnectionById(layout, candidate) < 0) return candidate;
    }
}

int cliUtil_FindConnectionByName(const TapLayout* layout, const char* name) {
    if (layout == nullptr || name == nullptr || *name == '\0') return -1;
    // The stored count is capped at the array's size, so a larger one cannot lead the loop past
    // processors.
    const int count = layout->processorCount <= TAP_LAYOUT_MAX_PROCESSORS ? layout->processorCount : TAP_LAYOUT_MAX_PROCESSORS;
    for (int i = 0; i < count; ++i) {
        // The comparison stops at the field size, so a stored name that fills its field without a
        // terminator can still match.
        if (std::strncmp(layout->processors[i].name, name, sizeof layout->processors[i].name) == 0) return i;
    }
    return -1;
}

int cliUtil_FindConnectionById(const TapLayout* layout, int id) {
    if (layout == nullptr) return -1;
    const int count = layout->processorCount <= TAP_LAYOUT_MAX_PROCESSORS ? layout->processorCount : TAP_LAYOUT_MAX_PROCESSORS;
    for (int i = 0; i < count; ++i) {
        // The index is returned, not the id, and -1 means not found; 0 is a valid result.
        if ((layout->processors[i].idWord & kConnectionIdMask) == id) return i;
    }
    return -1;
}

// ---- Command-script tokens ----

int cliUtil_NextToken(const char* text, int* position, char delimiter, char* out, int outSize) {
    // Returns 0 for a token, 1 at the end of the text, 2 when the token does not fit and 3 for bad
    // arguments or an open quote. The position moves only with 0, so after an error it still marks
    // the start of the token.
    if (text == nullptr || position == nullptr || out == nullptr || outSize <= 0 || delimiter == '\0') return 3;
    if (text[*position] == '\0') return 1;
    out[0] = '\0';
    int length = 0;
    bool inQuote = false;
    bool escaped = false;
    int p = *position;
    for (; text[p] != '\0'; ++p) {
        const char c = text[p];
        // Quotes are left out of the token, and a delimiter between them is ordinary text: with
        // ';' the text a "b;c";d gives a b;c and then d. An escaped quote is dropped too but does
        // not toggle; its backslash stays.
        if (c == '"') {
            if (!escaped) inQuote = !inQuote;
            escaped = false;
            continue;
        }
        // Tested before the space check, so a token that exactly fills the buffer is accepted. Two
        // delimiters in a row give an empty token, while one at the very end gives no further
        // token.
        if (!inQuote && c == delimiter) {
            *position = p + 1;
            return 0;
        }
        if (length >= outSize - 1) return 2;
        out[length++] = c;
        out[length] = '\0';
        escaped = c == '\\' ? !escaped : false;
    }
    if (inQuote) return 3;
    *position = p;
    return 0;
}

int cliUtil_ScanToken(const char* text, int* position, char delimiter, int* start, int* length) {
    // A quote cannot be the delimiter, because the scan uses it to group text.
    if (text == nullptr || position == nullptr || delimiter == '"' || delimiter == '\0') return 0;
    int p = *position;
    while (text[p] == delimiter) ++p;
    // Set after the leading delimiters are skipped. This finds the token without copying it: in "
    // ab cd" with a space, start is 2 and length 2, and the position stops at 4, on the delimiter
    // and not behind it.
    int begin = p;
    int n = 0;
    bool inQuote = false;
    bool escaped = false;
    for (; text[p] != '\0'; ++p) {
        const char c = text[p];
        if (c == '"') {
            if (!escaped) inQuote = !inQuote;
            escaped = false;
        } else if (!inQuote && c == delimiter) {
            *position = p;
            if (start != nullptr) *start = begin;
            if (length != nullptr) *length = n;
            return n >= 1;
        } else {
            escaped = c == '\\' ? !escaped : false;
        }
        // Quotes and backslashes count towards the length, so start and length cover the token
        // exactly as it stands in the text.
        ++n;
    }
    if (inQuote) return 0;
    *position = p;
    if (start != nullptr) *start = begin;
    if (length != nullptr) *length = n;
    // With nothing but delimiters left, the result is 0 although the position has moved to the
    // end.
    return n >= 1;
}

int cliUtil_ReplaceSpan(char* text, int size, int start, int spanLength, int quoted, char quote,
                        const char* replacement, int* end) {
    if (text == nullptr || replacement == nullptr || size <= 0 || start < 0 || spanLength < 0) return 0;
    const int total = static_cast<int>(std::strlen(text));
    if (start + spanLength > total) return 0;
    const int insert = static_cast<int>(std::strlen(replacement)) + (quoted ? 2 : 0);
    const int result = total - spanLength + insert;
    // Tested before a byte is moved, so a replacement that does not fit leaves the text as it was.
    if (result > size - 1) return 0;
    // The tail moves first, with its terminator, to open or close the gap. Replacing cd in "ab cd"
    // (start 3, length 2) by xyz in quotes needs 5 characters, so the terminator goes from 5 to 8.
    // replacement must not lie within text, as this move could overwrite it.
    std::memmove(text + start + insert, text + start + spanLength, static_cast<size_t>(total - start - spanLength + 1));
    int at = start;
    if (quoted) text[at++] = quote;
    std::memcpy(text + at, replacement, std::strlen(replacement));
    at += static_cast<int>(std::strlen(replacement));
    if (quoted) text[at++] = quote;
    // The index just behind the inserted text and its closing quote, from which a scan can go on
    // without reading the replacement again.
    if (end != nullptr) *end = at;
    return 1;
}

// ---- Hex ----

int cliUtil_HexToStr(const char* hex, char* out, size_t size) {
    if (hex == nullptr || out == nullptr || size == 0) return 0;
    out[0] = '\0';
    const size_t n = std::strlen(hex);
    // Two digits make one byte, so an odd count is refused before anything is decoded.
    if (n % 2 != 0) return 0;
    size_t written = 0;
    for (size_t i = 0; i < n; i += 2) {
        // Keeps room for the terminator. A failure from here on leaves the bytes decoded so far in
        // out.
        if (written >= size - 1) return 0;
        char pair[3] = {hex[i], hex[i + 1], '\0'};
        char* endp = nullptr;
        const unsigned long value = std::strtoul(pair, &endp, 16);
        // strtoul would accept a sign or a leading space, as in "+A", so these are tested
        // separately. The end pointer catches pairs such as "4G" and "0x", where fewer than two
        // characters were used. "4142" decodes to "AB".
        if (endp != pair + 2 || pair[0] == '-' || pair[0] == '+' || pair[0] == ' ') return 0;
        out[written++] = static_cast<char>(value);
        out[written] = '\0';
    }
    return 1;
}

// A record argument, a name or a number, that must not be in Id=Value form.
int cliUtil_SplitRecordArg(const char* argument, char* copy, size_t copySize, char** value, const char* parameter,
                           char* errText, int errSize) {
    // The split writes into its input, so it gets the copy and argument stays intact. value then
    // points into copy, which must live as long as value is used.
    cliUtil_StrCopy(copy, argument != nullptr ? argument : "", copySize);
    char* id = nullptr;
    const int kind = cliUtil_SplitIdValue(copy, &id, value);
    if (kind == 2) {
        // Names just the part before the equals sign, since the split has ended the text there.
        cliUtil_FormatOptionError(OPTERR_INVALID_ARGUMENT, errText, errSize, id, parameter);
        return 0;
    }
    if (kind == 3) {
        char quoted[128];
        // Quoted from the original, whose text is uncut. argument cannot be null here: null was
        // copied as empty text, which has no open quote.
        cliUtil_StrCopy(quoted, argument, sizeof quoted);
        cliUtil_FormatOptionError(OPTERR_UNMATCHED_QUOTE, errText, errSize, quoted);
        return 0;
    }
    return 1;
}

