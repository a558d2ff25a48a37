// bpf_convert.cpp - value converters: the texts kept in a filter tree turned
// into bytes (byte and character arrays, IPv4 and IPv6 addresses and nets,
// prefix masks), and the small text helpers the parser cuts words with.
//
// Trees built from JSON reach these without the scanner, so every converter
// bounds what it reads and refuses what does not convert.
#include <arpa/inet.h>
#include <cctype>
#include <cstring>

#include "filter/bpf_int.h"
#include "filter/bpf_messages.h"
#include "tavix.h"

namespace {

using namespace tavix;

constexpr size_t kNetTextMax = 127;  // the net forms are worked on in a copy this long

void Say(uint32_t errsize, char* errbuf, const char* format, int arg = 0) {
    if (errbuf != nullptr && errsize > 0) BPFSnprintf(errbuf, static_cast<int>(errsize), format, arg);
}

// c'..': a backslash makes the next character literal, an unescaped quote ends it.
int ConvertCharArray(const char* p, uint8_t* bytes, uint32_t* length, uint32_t errsize, char* errbuf) {
    uint32_t n = 0;
    for (;;) {
        char c = *p++;
        if (c == '\0') break;  // no end quote
        if (c == '\'') {
            // The quote must end the text, and something must stand before it.
            if (n == 0 || *p != '\0') break;
            *length = n;
            return 1;
        }
        if (c == '\\') {
            c = *p++;
            if (c == '\0') break;  // a backslash at the very end escapes nothing
        }
        if (n == BPF_MAX_ARRAY_BYTES) {
            Say(errsize, errbuf, bpfmsg::kArrayTooLong, BPF_MAX_ARRAY_BYTES);
            return 0;
        }
        bytes[n++] = static_cast<uint8_t>(c);
    }
    Say(errsize, errbuf, bpfmsg::kArrayNoEndQuote);
    return 0;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// x'..': hexadecimal bytes separated by white space.
int ConvertByteArray(const char* p, uint8_t* bytes, uint32_t* length, uint32_t errsize, char* errbuf) {
    uint32_t n = 0;
    for (;;) {
        while (isspace(static_cast<unsigned char>(*p))) ++p;
        if (*p == '\0') break;
        if (*p == '\'') {
            if (n == 0 || p[1] != '\0') break;
            *length = n;
            return 1;
        }
        if (n == BPF_MAX_ARRAY_BYTES) {
            Say(errsize, errbuf, bpfmsg::kArrayTooLong, BPF_MAX_ARRAY_BYTES);
            return 0;
        }
        // A value above 255, or nothing that converts, refuses the array
        // (without this check a text of no digits would never move on).
        unsigned value = 0;
        int digits = 0;
        for (int d; (d = HexValue(*p)) >= 0; ++p, ++digits) {
            value = value * 16 + static_cast<unsigned>(d);
            if (value > 255) return 0;
        }
        if (digits == 0) return 0;
        bytes[n++] = static_cast<uint8_t>(value);
    }
    Say(errsize, errbuf, bpfmsg::kArrayNoEndQuote);
    return 0;
}

// Copies text into a bounded buffer; false when it does not fit.
bool CopyBounded(const char* text, char* out, size_t size) {
    size_t n = strnlen(text, size);
    if (n >= size) return false;
    memcpy(out, text, n + 1);
    return true;
}

}  // namespace

namespace tavix {

void FillPrefixMask(uint8_t* bytes, int size, int bits) {
    if (bytes == nullptr || size <= 0) return;
    // Bit counts from outside are clamped to what the bytes can hold.
    if (bits < 0) bits = 0;
    if (bits > size * 8) bits = size * 8;
    int whole = bits / 8;
    memset(bytes, 0, static_cast<size_t>(size));
    memset(bytes, 0xFF, static_cast<size_t>(whole));
    if (whole < size && bits % 8 != 0) bytes[whole] = static_cast<uint8_t>(0xFF00u >> (bits % 8));
}

const char* SkipSpaces(const char* text) {
    while (*text == ' ') ++text;
    return text;
}

int GetDelimitedToken(const char** cursor, const char* delimiters, char* word, size_t size, char* found,
                      int options) {
    if (cursor == nullptr || *cursor == nullptr || delimiters == nullptr || word == nullptr || size == 0)
        return 0;
    const char* start = SkipSpaces(*cursor);
    size_t n = strcspn(start, delimiters);
    char delimiter = start[n];
    if (delimiter == '\0' && !(options & kDelimEndOk)) return 0;
    if (n >= size) {
        if (!(options & kDelimCut)) return 0;
        memcpy(word, start, size - 1);
        word[size - 1] = '\0';
    } else {
        memcpy(word, start, n);
        word[n] = '\0';
    }
    *cursor = delimiter == '\0' ? start + n : start + n + 1;
    if (found != nullptr) *found = delimiter;
    return 1;
}

}  // namespace tavix

extern "C" {

TAVIX_API char* TrimSpace(char* text) {
    if (text == nullptr) return nullptr;
    size_t n = strlen(text);
    while (n > 0 && text[n - 1] == ' ') text[--n] = '\0';
    size_t lead = 0;
    while (text[lead] == ' ') ++lead;
    if (lead > 0) memmove(text, text + lead, n - lead + 1);
    return text;
}

TAVIX_API int ConvertAccByteArrayStringToBinary(const char* text, uint8_t* bytes, uint32_t* length,
                                                uint32_t errsize, char* errbuf) {
    if (text == nullptr || bytes == nullptr || length == nullptr) return 0;
    const char* p = SkipSpaces(text);
    if (*p != 'c' && *p != 'x') return 0;
    bool hex = *p == 'x';
    if (p[1] != '\'') {
        Say(errsize, errbuf, bpfmsg::kArrayNoStartQuote);
        return 0;
    }
    return hex ? ConvertByteArray(p + 2, bytes, length, errsize, errbuf)
               : ConvertCharArray(p + 2, bytes, length, errsize, errbuf);
}

TAVIX_API int Ip4StrToByteArray(const char* text, uint8_t bytes[4]) {
    if (text == nullptr || bytes == nullptr) return 0;
    return inet_pton(AF_INET, text, bytes) == 1 ? 1 : 0;
}

TAVIX_API int Ip6StrToByteArray(const char* text, uint8_t bytes[16]) {
    if (text == nullptr || bytes == nullptr) return 0;
    return inet_pton(AF_INET6, text, bytes) == 1 ? 1 : 0;
}

TAVIX_API int Ip4AddrStrToByteArray(const char* text, uint8_t bytes[4], int* parts) {
    if (text == nullptr || bytes == nullptr) return 0;
    memset(bytes, 0, 4);
    int count = 0;
    const char* p = text;
    while (count < 4) {
        unsigned value = 0;
        int digits = 0;
        for (; *p >= '0' && *p <= '9'; ++p, ++digits) {
            value = value * 10 + static_cast<unsigned>(*p - '0');
            if (value > 255) return 0;
        }
        if (digits == 0) break;
        bytes[count++] = static_cast<uint8_t>(value);
        if (*p != '.') break;
        ++p;
    }
    if (parts != nullptr) *parts = count;
    // Anything after the last part means the text was no dotted address.
    return count > 0 && *p == '\0' ? 1 : 0;
}

TAVIX_API int Ip4NetStrToByteArray(const char* text, uint8_t address[4], uint8_t mask[4], int* prefix) {
    if (prefix != nullptr) *prefix = -1;
    if (text == nullptr || address == nullptr || mask == nullptr) return 0;
    char copy[kNetTextMax + 1];
    if (!CopyBounded(text, copy, sizeof copy)) return 0;
    if (char* slash = strchr(copy, '/')) {
        *slash = '\0';
        uint32_t bits;
        int parts;
        if (!Ip4AddrStrToByteArray(TrimSpace(copy), address, &parts) || !StrToUInt32(slash + 1, &bits)) return 0;
        // A bit count beyond what an int holds is no prefix at all; a large
        // one that fits gives all ones here and is refused by the checker.
        if (bits > 0x7FFFFFFFu) return 0;
        FillPrefixMask(mask, 4, static_cast<int>(bits));
        if (prefix != nullptr) *prefix = static_cast<int>(bits);
        return 1;
    }
    if (char* word = strstr(copy, "mask")) {
        *word = '\0';
        return Ip4StrToByteArray(TrimSpace(copy), address) && Ip4StrToByteArray(TrimSpace(word + 4), mask) ? 1 : 0;
    }
    int parts;
    if (!Ip4AddrStrToByteArray(TrimSpace(copy), address, &parts) || parts > 3) return 0;
    FillPrefixMask(mask, 4, parts * 8);
    return 1;
}

TAVIX_API int Ip6NetStrToByteArray(const char* text, uint8_t address[16], uint8_t mask[16], int* prefix) {
    if (prefix != nullptr) *prefix = -1;
    if (text == nullptr || address == nullptr || mask == nullptr) return 0;
    char copy[kNetTextMax + 1];
    if (!CopyBounded(text, copy, sizeof copy)) return 0;
    char* slash = strchr(copy, '/');
    if (slash == nullptr) return 0;
    *slash = '\0';
    uint32_t bits;
    if (!Ip6StrToByteArray(TrimSpace(copy), address) || !StrToUInt32(slash + 1, &bits) || bits > 0x7FFFFFFFu)
        return 0;
    FillPrefixMask(mask, 16, static_cast<int>(bits));
    if (prefix != nullptr) *prefix = static_cast<int>(bits);
    return 1;
}

}  // extern "C"
