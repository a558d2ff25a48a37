// json_writer.cpp - writes JSON token by token onto an OutputStream.
//
// Texts are byte strings: everything outside printable ASCII leaves as a
// \u00XX escape per byte. Closing a container takes back a comma that is
// the stream's last buffered byte.
#include <arpa/inet.h>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "json.h"

namespace {

// Turns each token into bytes and hands them to OutputStreamWrite through the two Write helpers,
// whose result travels back to the caller, with 0 meaning failure. Nothing here tracks nesting or
// position, so the caller has to put keys, values and commas in a valid order. A comma may follow
// each element of a container, the last one included, because the closing functions remove it.
// JSONWriteFormDescription builds a whole nested document that way. ParseIPv6 works in the other
// direction and touches no stream.
int Write(OutputStream* stream, const char* text, size_t length) {
    return OutputStreamWrite(stream, text, static_cast<uint32_t>(length));
}

int Write(OutputStream* stream, const char* text) {
    return Write(stream, text, std::strlen(text));
}

// Shortening length is enough to undo the byte, since the next write lands on top of it. The
// length test comes first so that an empty buffer is not read in front of its start.
void DropTrailingComma(OutputStream* stream) {
    if (stream->length > 0 && stream->buffer[stream->length - 1] == ',') --stream->length;
}

}  // namespace

int JSONBeginObject(OutputStream* stream) { return Write(stream, "{", 1); }

int JSONEndObject(OutputStream* stream) {
    DropTrailingComma(stream);
    return Write(stream, "}", 1);
}

int JSONBeginArray(OutputStream* stream) { return Write(stream, "[", 1); }

int JSONEndArray(OutputStream* stream) {
    DropTrailingComma(stream);
    return Write(stream, "]", 1);
}

// The key goes out without escaping, so it must not contain quotes, backslashes or control
// characters. A null key is written as an empty one.
int JSONWriteKey(OutputStream* stream, const char* key) {
    char line[40];
    int n = std::snprintf(line, sizeof line, "\"%s\":", key ? key : "");
    if (n < 0) return 0;
    // n counts the two quotes and the colon but not the terminator. A key of 36 characters gives
    // 39 and fits; one of 37 gives 40 and takes the path with three writes. A null key gives 3, so
    // it never gets there.
    if (static_cast<size_t>(n) >= sizeof line) {
        // Keys are program constants; a longer one still goes out whole.
        return Write(stream, "\"", 1) && Write(stream, key) && Write(stream, "\":", 2);
    }
    return Write(stream, line, static_cast<size_t>(n));
}

int JSONWriteComma(OutputStream* stream) { return Write(stream, ",", 1); }

int JSONWriteNull(OutputStream* stream) { return Write(stream, "null", 4); }

int JSONWriteBool(OutputStream* stream, uint32_t value) {
    return value ? Write(stream, "true", 4) : Write(stream, "false", 5);
}

// The result is neither quoted nor escaped, which suits numbers; text passed through here must
// already be valid JSON.
int JSONWriteFormat(OutputStream* stream, const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0) return 0;
    // vsnprintf returns the length the full text would need. If that is 1500, the buffer holds
    // 1023 characters and a terminator, so 1023 bytes are sent and the rest is cut without an
    // error.
    size_t length = static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1;
    return length ? Write(stream, text, length) : 1;
}

// For text that needs no escaping, such as a printed address. Null and empty text both give a pair
// of quotes.
int JSONWriteRawString(OutputStream* stream, const char* text) {
    if (!Write(stream, "\"", 1)) return 0;
    if (text && *text && !Write(stream, text)) return 0;
    return Write(stream, "\"", 1);
}

int JSONWriteString(OutputStream* stream, const char* text) {
    if (!Write(stream, "\"", 1)) return 0;
    // Output is gathered here so that the stream gets runs of up to 256 bytes instead of one call
    // per character.
    char chunk[256];
    size_t used = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text ? text : ""); *p; ++p) {
        char escape[8];
        const char* piece = escape;
        // Two bytes is the length of the short escapes; the default branch sets its own length.
        size_t length = 2;
        escape[0] = '\\';
        switch (*p) {
        case 0x08: escape[1] = 'b'; break;
        case 0x09: escape[1] = 't'; break;
        case 0x0A: escape[1] = 'n'; break;
        case 0x0C: escape[1] = 'f'; break;
        case 0x0D: escape[1] = 'r'; break;
        case 0x22: escape[1] = '"'; break;
        case 0x5C: escape[1] = '\\'; break;
        default:
            if (*p < 0x20 || *p >= 0x7F) {
                std::snprintf(escape, sizeof escape, "\\u%04hhx", *p);
                length = 6;
            } else {
                piece = reinterpret_cast<const char*>(p);
                length = 1;
            }
        }
        // The chunk is sent before a piece that would overrun it: with 252 bytes used, a six-byte
        // escape would reach 258, so the 252 go out first.
        if (used + length > sizeof chunk) {
            if (!Write(stream, chunk, used)) return 0;
            used = 0;
        }
        std::memcpy(chunk + used, piece, length);
        used += length;
    }
    if (used && !Write(stream, chunk, used)) return 0;
    return Write(stream, "\"", 1);
}

int JSONWriteIPv6(OutputStream* stream, const uint8_t address[16]) {
    char text[INET6_ADDRSTRLEN];
    // A null address or a failed conversion ends up as an empty JSON string, not as an error.
    if (!address || !inet_ntop(AF_INET6, address, text, sizeof text)) text[0] = '\0';
    return JSONWriteRawString(stream, text);
}

int ParseIPv6(const char* text, uint8_t address[16]) {
    if (!text || !address) return 0;
    // Parsing goes into a local first, so the caller's address keeps its old bytes when the text
    // is not valid IPv6.
    in6_addr parsed;
    if (inet_pton(AF_INET6, text, &parsed) != 1) return 0;
    std::memcpy(address, &parsed, 16);
    return 1;
}

int JSONWriteFormDescription(OutputStream* stream, const JSONForm* form) {
    if (!form) return 0;
    // ok can only be lowered by the &= steps, so one failed write makes the final result 0
    // although the remaining calls are still made.
    int ok = JSONBeginObject(stream);
    ok &= JSONWriteKey(stream, "name") & JSONWriteString(stream, form->name) & JSONWriteComma(stream);
    ok &= JSONWriteKey(stream, "sections") & JSONBeginArray(stream);
    for (uint32_t s = 0; s < form->sectionCount; ++s) {
        const JSONFormSection& section = form->sections[s];
        ok &= JSONBeginObject(stream);
        ok &= JSONWriteKey(stream, "shortName") & JSONWriteString(stream, section.shortName) & JSONWriteComma(stream);
        ok &= JSONWriteKey(stream, "name") & JSONWriteString(stream, section.name) & JSONWriteComma(stream);
        ok &= JSONWriteKey(stream, "fields") & JSONBeginArray(stream);
        for (uint32_t f = 0; f < section.fieldCount; ++f) {
            const JSONFormField& field = section.fields[f];
            ok &= JSONBeginObject(stream);
            ok &= JSONWriteKey(stream, "name") & JSONWriteString(stream, field.name) & JSONWriteComma(stream);
            ok &= JSONWriteKey(stream, "label") & JSONWriteString(stream, field.label) & JSONWriteComma(stream);
            ok &= JSONWriteKey(stream, "desc") & JSONWriteString(stream, field.description) & JSONWriteComma(stream);
            ok &= JSONWriteKey(stream, "required") & JSONWriteBool(stream, field.required);
            ok &= JSONEndObject(stream) & JSONWriteComma(stream);
        }
        ok &= JSONEndArray(stream);
        ok &= JSONEndObject(stream) & JSONWriteComma(stream);
    }
    // With no sections the last byte is the opening bracket, no comma is found, and the list comes
    // out as []. The fields list of a section behaves the same way.
    ok &= JSONEndArray(stream);
    ok &= JSONEndObject(stream);
    return ok;
}
