// multipart.cpp - the streaming multipart/form-data parser.
//
// One window per parse; data is delivered straight from it. The CR LF in
// front of a boundary is never part of a part's data; every other byte,
// CR LF pairs inside a file included, is delivered unchanged.
#include "multipart.h"

#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <string_view>

#include "tavix_base.h"
#include "web_texts.h"

namespace {

// Splits a form-data body into parts while pulling it through one fixed window. ParseMultipart
// owns that window and repeats three steps: MultipartReadBoundary, MultipartReadHeaders and
// MultipartReadData, with the begin event after the headers and the end event after the data. Each
// step expects its input at the start of the window and leaves the next step's input there, so the
// order is fixed. MultipartFill appends bytes behind the existing ones and MultipartConsume
// removes them from the front, which moves the rest and makes offsets taken earlier stale.
constexpr std::string_view kDisposition = "Content-Disposition:";
constexpr std::string_view kContentType = "Content-Type:";

// The comparison is case-sensitive, and the length test keeps memcmp inside text, which has no
// terminator.
bool StartsWith(const char* text, uint32_t length, std::string_view prefix) {
    return length >= prefix.size() && std::memcmp(text, prefix.data(), prefix.size()) == 0;
}

// Copies at most 127 characters and terminates.
void CopyField(char (&destination)[128], const char* text, uint32_t length) {
    uint32_t n = std::min<uint32_t>(length, sizeof destination - 1);
    std::memcpy(destination, text, n);
    destination[n] = '\0';
}

// Returns end instead of null when c is absent, so callers can use the result as the end of a
// token without a separate test.
const char* Find(const char* from, const char* end, char c) {
    const void* hit = std::memchr(from, c, static_cast<size_t>(end - from));
    return hit ? static_cast<const char*>(hit) : end;
}

// The handler runs before the bytes are consumed, because consuming moves later bytes over the
// ones the event points to. A zero length raises no event.
void Deliver(MultipartParser* parser, uint32_t length) {
    if (length == 0) return;
    MultipartData event{parser->window, length};
    parser->eventFunction(parser->context, MULTIPART_PART_DATA, &event);
    MultipartConsume(parser, length);
}

}  // namespace

int32_t FindCrLf(const uint8_t* bytes, uint32_t length) {
    // Written as i + 1 < length so that a length of 0 does not wrap around, and so that a CR in
    // the last position is not reported.
    for (uint32_t i = 0; i + 1 < length; ++i)
        if (bytes[i] == '\r' && bytes[i + 1] == '\n') return static_cast<int32_t>(i);
    return -1;
}

int MultipartFill(MultipartParser* parser) {
    // A full window counts as failure. This is what ends a parse whose header line does not fit:
    // with no CR LF in 3932 bytes there is no room left to look further.
    if (parser->fill >= parser->capacity) return 0;
    int32_t got = parser->readFunction(parser->context, parser->window + parser->fill,
                                       static_cast<uint32_t>(parser->capacity - parser->fill));
    if (got < 1) return 0;
    // The count is limited to the free space, so a read function that reports more than it was
    // asked for cannot push fill past capacity.
    parser->fill = static_cast<uint16_t>(parser->fill + std::min<int32_t>(got, parser->capacity - parser->fill));
    return 1;
}

// Reads as often as needed, since one read may bring a single byte. Bytes beyond n may arrive too
// and stay in the window.
int MultipartEnsure(MultipartParser* parser, uint32_t n) {
    while (parser->fill < n)
        if (!MultipartFill(parser)) return 0;
    return 1;
}

void MultipartConsume(MultipartParser* parser, uint32_t n) {
    n = std::min<uint32_t>(n, parser->fill);
    // memmove is needed because source and destination overlap when fewer bytes are removed than
    // remain.
    std::memmove(parser->window, parser->window + n, parser->fill - n);
    parser->fill = static_cast<uint16_t>(parser->fill - n);
}

uint32_t ParseDispositionType(const char* text, uint32_t length) {
    if (StartsWith(text, length, "form-data")) return DISPOSITION_FORM_DATA;
    if (StartsWith(text, length, "file")) return DISPOSITION_FILE;
    if (StartsWith(text, length, "inline")) return DISPOSITION_INLINE;
    if (StartsWith(text, length, "attachment")) return DISPOSITION_ATTACHMENT;
    return DISPOSITION_NONE;
}

int ParsePartHeaderLine(MultipartParser*, PartInfo* info, const char* line, uint32_t length) {
    const char* end = line + length;
    if (StartsWith(line, length, kDisposition)) {
        // The value starts after the colon and one more character.
        const char* type = line + std::min<uint32_t>(length, kDisposition.size() + 1);
        const char* semicolon = Find(type, end, ';');
        info->dispositionType = ParseDispositionType(type, static_cast<uint32_t>(semicolon - type));
        // Skips the semicolon and the one blank expected after it. When no semicolon was found,
        // semicolon equals end and the loop does not start.
        const char* parameter = semicolon + 2;
        while (semicolon < end && parameter < end) {
            const char* parameterEnd = Find(parameter, end, ';');
            const char* equals = Find(parameter, parameterEnd, '=');
            if (equals == parameterEnd) break;
            const char* value = equals + 1;
            uint32_t valueLength = static_cast<uint32_t>(parameterEnd - value);
            // For name="photo" the value is "photo" with its quotes, 7 long; stepping over the
            // first quote and taking 2 off the length leaves the 5 characters inside.
            if (valueLength >= 2 && value[0] == '"') {
                ++value;
                valueLength -= 2;
            }
            uint32_t nameLength = static_cast<uint32_t>(equals - parameter);
            // The test is on the start of the parameter name, and filename does not start with
            // name, so the two cases do not collide.
            if (StartsWith(parameter, nameLength, "name"))
                CopyField(info->name, value, valueLength);
            else if (StartsWith(parameter, nameLength, "filename"))
                CopyField(info->filename, value, valueLength);
            if (parameterEnd == end) break;
            parameter = parameterEnd + 2;
        }
    } else if (StartsWith(line, length, kContentType)) {
        // Skips the colon and one more character, 14 in all; the minimum keeps a line that ends at
        // the colon from giving a negative length.
        uint32_t skip = std::min<uint32_t>(length, kContentType.size() + 1);
        CopyField(info->contentType, line + skip, length - skip);
    }
    return 1;
}

int MultipartReadBoundary(MultipartParser* parser) {
    uint32_t length = parser->boundaryLength;
    // The two bytes after the boundary decide between another part and the end, so they must be in
    // the window before the comparison.
    if (!MultipartEnsure(parser, length + 2)) return 2;
    if (std::memcmp(parser->window, parser->boundary, length) != 0) return 2;
    const uint8_t* after = parser->window + length;
    // The closing boundary is left in the window; the parse stops here and whatever follows it is
    // not looked at.
    if (after[0] == '-' && after[1] == '-') return 1;
    if (after[0] == '\r' && after[1] == '\n') {
        MultipartConsume(parser, length + 2);
        return 0;
    }
    return 2;
}

int MultipartReadHeaders(MultipartParser* parser, PartInfo* info) {
    std::memset(info, 0, sizeof *info);
    uint32_t searchFrom = 0;
    for (;;) {
        int32_t at = FindCrLf(parser->window + searchFrom, parser->fill - searchFrom);
        if (at >= 0) {
            uint32_t lineEnd = searchFrom + static_cast<uint32_t>(at);
            // An empty line ends the headers. Its CR LF is consumed so that the part's data starts
            // at the front of the window.
            if (lineEnd == 0) {
                MultipartConsume(parser, 2);
                return 1;
            }
            ParsePartHeaderLine(parser, info, reinterpret_cast<const char*>(parser->window), lineEnd);
            MultipartConsume(parser, lineEnd + 2);
            searchFrom = 0;
            continue;
        }
        // A CR at the old end pairs with an LF that the refill brings.
        searchFrom = parser->fill > 0 ? parser->fill - 1u : 0u;
        if (!MultipartFill(parser)) return 0;
    }
}

int MultipartReadData(MultipartParser* parser, MultipartData*) {
    const uint32_t boundaryLength = parser->boundaryLength;
    for (;;) {
        // Read only when the window could not hold a boundary. A return of 0 here means the body
        // ended inside the part, so no end event follows.
        if (parser->fill < boundaryLength && !MultipartFill(parser)) return 0;
        const uint8_t* w = parser->window;
        const uint32_t fill = parser->fill;
        bool mustRefill = false;
        bool kept = false;
        for (uint32_t i = 0; i < fill; ++i) {
            if (w[i] != '\r') continue;
            if (i + 1 == fill) {  // a lone CR at the end: its LF may follow
                // Bytes before the CR are certainly data and go out now. The CR moves to the front
                // and waits, because it may belong to a boundary.
                Deliver(parser, i);
                kept = true;
                break;
            }
            if (w[i + 1] != '\n') continue;
            uint32_t after = fill - (i + 2);
            if (after == 0) {
                Deliver(parser, i);
                kept = true;
                break;
            }
            if (after < boundaryLength) {
                // The boundary may be cut off by the window's end, so the CR LF and what follows
                // stay for a second look with more bytes.
                Deliver(parser, i);
                kept = true;
                mustRefill = true;
                break;
            }
            // A CR LF followed by other bytes is ordinary data: the scan goes on and the pair
            // leaves with a later delivery.
            if (std::memcmp(w + i + 2, parser->boundary, boundaryLength) == 0) {
                Deliver(parser, i);
                // Drops the CR LF so that the window starts with the boundary, as
                // MultipartReadBoundary requires.
                MultipartConsume(parser, 2);
                return 1;
            }
        }
        if (kept) {
            // This read is what guarantees progress. With a boundary of 10 and 8 bytes after the
            // CR LF, 10 bytes remain, the test at the top of the loop reads nothing, and the same
            // window would be scanned forever.
            if (mustRefill && !MultipartFill(parser)) return 0;
            if (!mustRefill && parser->fill >= boundaryLength && !MultipartFill(parser)) return 0;
            continue;
        }
        Deliver(parser, fill);
    }
}

int ParseMultipart(void* context, const char* boundary, MultipartEventHandler eventFunction,
                   MultipartReadFunction readFunction) {
    if (!boundary || !eventFunction || !readFunction) return 0;
    // Looks at no more than one character past the limit, enough to tell that the boundary is too
    // long.
    size_t length = strnlen(boundary, MULTIPART_MAX_BOUNDARY + 1);
    if (length > MULTIPART_MAX_BOUNDARY) {
        // The length is reported with the two leading dashes.
        size_t full = std::strlen(boundary) + 2;
        OutputLog(LOG_SEV_ERROR, LOG_CAT_NONE, WEB_MSG_BOUNDARY_TOO_LARGE,
                  static_cast<unsigned short>(std::min<size_t>(full, UINT16_MAX)));
        return 0;
    }
    if (length == 0) return 0;

    MultipartParser parser{};
    parser.context = context;
    parser.readFunction = readFunction;
    parser.eventFunction = eventFunction;
    parser.boundary[0] = '-';
    parser.boundary[1] = '-';
    // At the maximum of 93 characters, the two dashes and the terminator fill the 96 bytes of the
    // array exactly.
    std::memcpy(parser.boundary + 2, boundary, length);
    parser.boundary[length + 2] = '\0';
    parser.boundaryLength = static_cast<uint16_t>(length + 2);
    parser.capacity = MULTIPART_WINDOW_SIZE;
    parser.window = static_cast<uint8_t*>(std::malloc(MULTIPART_WINDOW_SIZE));
    if (!parser.window) {
        OutputLog(LOG_SEV_ERROR, LOG_CAT_NONE, WEB_MSG_NO_WINDOW);
        return 0;
    }

    int result;
    for (;;) {
        result = MultipartReadBoundary(&parser);
        if (result != 0) break;
        // Lives for one turn of the loop, so a handler that needs the names after the begin event
        // has to copy them.
        PartInfo info;
        if (!MultipartReadHeaders(&parser, &info)) break;
        eventFunction(context, MULTIPART_PART_BEGIN, &info);
        MultipartData data{};
        if (!MultipartReadData(&parser, &data)) break;
        eventFunction(context, MULTIPART_PART_END, nullptr);
    }
    std::free(parser.window);
    // When headers or data fail, result is still the 0 of the last boundary, so only a closing
    // boundary yields 1. Parts reported before a failure are not taken back.
    return result == 1 ? 1 : 0;
}
