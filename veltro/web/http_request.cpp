// http_request.cpp - reading a request: values, cookies, query, body, uploads.
//
// Values are read in place from the request's paramsBuffer and copied only
// into the caller's buffers, each copy bounded by the destination's size.
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <algorithm>
#include <string_view>

#include "http.h"
#include "multipart.h"
#include "tavix_base.h"
#include "web_texts.h"

namespace {

// Turns the offsets kept in a request into values, and reads its body as plain bytes or as an
// upload. Header, cookie and query readers go through RefValue, which checks a reference against
// paramsBuffer; the query readers then share one iterator that steps between names and values.
// Body readers all end in ReadRequestBody, which empties the buffered part before it turns to the
// socket. Uploads take either the multipart path, through callbacks and a filter for the first
// file, or the raw path, and reach the caller as the same begin, data and end events.
constexpr std::string_view kMultipart = "multipart/form-data";
// Both texts view literals, so data() is zero-terminated, which strstr in ParseMultipartRequest
// needs.
constexpr std::string_view kBoundary = "boundary=";
constexpr uint32_t kContentTypeSize = 256;

// The value a reference names, or an empty view when it is absent or does
// not lie inside the buffer.
std::string_view RefValue(const HttpRequest* request, const HeaderRef* ref) {
    if (!request || !request->paramsBuffer || !ref || ref->length == 0) return {};
    const PoolBuffer* buffer = request->paramsBuffer;
    // The end may touch the buffer's length but not pass it: with 100 bytes held, offset 90 and
    // length 10 is accepted, length 11 gives an empty view.
    if (static_cast<uint32_t>(ref->offset) + ref->length > static_cast<uint32_t>(buffer->length)) return {};
    return {reinterpret_cast<const char*>(buffer->data) + ref->offset, ref->length};
}

bool CopyOut(std::string_view value, char* destination, uint32_t size) {
    // One byte is kept for the terminator, so 127 characters fit in 128. A refusal leaves the
    // destination as it was.
    if (!destination || value.size() >= size) return false;
    // An absent value is an empty view without data: nothing to copy.
    if (!value.empty()) std::memcpy(destination, value.data(), value.size());
    destination[value.size()] = '\0';
    return true;
}

// The raw value of the first query parameter of that name (ignoring case).
bool FindQueryValue(const HttpRequest* request, const char* name, CountedString* value) {
    if (!name) return false;
    QueryIterator iterator;
    if (!InitQueryIterator(request, &iterator)) return false;
    CountedString current;
    while (NextQueryName(&iterator, &current)) {
        if (!CountedStringEqualsNoCase(&current, name)) continue;
        // The first match decides, even if a later parameter has the same name. When its "=" was
        // the last character of the query, nothing remains to read and the result is false.
        return iterator.state == 2 && NextQueryValue(&iterator, value);
    }
    return false;
}

// Gives MultipartEventCallback the untyped signature ParseMultipart expects; the context must be
// the MultipartRequestContext that ParseMultipartRequest passes along.
void BindMultipartEvent(void* context, uint32_t event, const void* data) {
    MultipartEventCallback(static_cast<MultipartRequestContext*>(context), event, data);
}

int32_t BindMultipartRead(void* context, uint8_t* destination, uint32_t size) {
    return MultipartReadCallback(static_cast<MultipartRequestContext*>(context), destination, size);
}

// Here the context is the UploadFilterState set up by ReadRequestUpload, not the request context.
void FilterEvent(void* context, uint32_t event, const void* data) {
    UploadPartFilter(static_cast<UploadFilterState*>(context), event, data);
}

// Cuts a longer text to 127 characters where CopyOut would refuse it, and always terminates.
void CopyUploadField(char (&destination)[128], const char* text) {
    size_t n = strnlen(text, sizeof destination - 1);
    std::memcpy(destination, text, n);
    destination[n] = '\0';
}

}  // namespace

int CopyRequestString(const HttpRequest* request, const HeaderRef* ref, char* destination, uint32_t size) {
    std::string_view value = RefValue(request, ref);
    // A missing, empty or oversized value gives 0 with the destination untouched, so callers can
    // preset a default.
    return !value.empty() && CopyOut(value, destination, size) ? 1 : 0;
}

// The pointer leads into paramsBuffer and is good only while that buffer is; the length has to
// come from the reference.
const char* GetRequestUri(const HttpRequest* request, const HeaderRef* ref) {
    std::string_view value = RefValue(request, ref);
    return value.empty() ? nullptr : value.data();
}

int GetRequestCookie(const HttpRequest* request, const char* name, char* destination, uint32_t size) {
    std::string_view all = RefValue(request, request ? &request->cookie : nullptr);
    if (all.empty() || !name || !destination) return 0;
    const size_t wanted = std::strlen(name);
    size_t pos = 0;
    while (pos < all.size()) {
        while (pos < all.size() && all[pos] == ' ') ++pos;
        size_t itemEnd = all.find(';', pos);
        if (itemEnd == std::string_view::npos) itemEnd = all.size();
        // The name runs to the next "=" of the whole value, or to the item's end.
        size_t equals = all.find('=', pos);
        // In "a; SessionId=x" the first item ends at 1 but the next "=" is at 12, so its name
        // counts 12 characters and cannot match the 9 of "SessionId". The second item starts at 3
        // and does match.
        size_t nameEnd = equals == std::string_view::npos ? itemEnd : equals;
        if (nameEnd - pos == wanted && all.compare(pos, wanted, name) == 0) {
            std::string_view value;
            // A cookie without its own "=" keeps the empty view and is reported as found with an
            // empty value.
            if (equals != std::string_view::npos && equals < itemEnd) value = all.substr(equals + 1, itemEnd - equals - 1);
            return CopyOut(value, destination, size) ? 1 : 0;
        }
        // After the last item this passes the end of the text and stops the loop.
        pos = itemEnd + 1;
    }
    return 0;
}

int InitQueryIterator(const HttpRequest* request, QueryIterator* iterator) {
    std::string_view query = RefValue(request, request ? &request->query : nullptr);
    if (query.empty() || !iterator) return 0;
    iterator->cursor = query.data();
    iterator->remaining = static_cast<uint16_t>(query.size());
    iterator->state = 1;
    return 1;
}

// Returns the next name and leaves the cursor on its value. For "id=5&x=1" the first call gives
// "id", with 5 characters remaining and state 2; a second call without reading the value skips
// "5&" and gives "x", with 1 remaining.
int NextQueryName(QueryIterator* iterator, CountedString* out) {
    if (!iterator || !out || iterator->remaining == 0) return 0;
    std::string_view rest(iterator->cursor, iterator->remaining);
    // State 2 means the last value was not read, so it must be skipped or it would be taken as
    // part of the next name.
    if (iterator->state == 2) {
        size_t amp = rest.find('&');
        if (amp == std::string_view::npos) {
            iterator->remaining = 0;
            return 0;
        }
        rest.remove_prefix(amp + 1);
    }
    size_t equals = rest.find('=');
    // Text without any "=" ends the iteration; setting remaining to 0 makes later calls return 0
    // too.
    if (equals == std::string_view::npos) {
        iterator->remaining = 0;
        return 0;
    }
    out->text = rest.data();
    out->length = static_cast<uint16_t>(equals);
    if (equals + 1 < rest.size()) {
        iterator->cursor = rest.data() + equals + 1;
        iterator->remaining = static_cast<uint16_t>(rest.size() - equals - 1);
        iterator->state = 2;
    } else {
        // Nothing follows the "=", so the name is still returned but neither a value nor another
        // name can be read.
        iterator->remaining = 0;
    }
    return 1;
}

// Returns the raw text up to the next "&", still escaped, and moves past that "&". Only "&" ends a
// value, so "a=b=c" yields "b=c". Going back to state 1 tells NextQueryName that the cursor is at
// a name.
int NextQueryValue(QueryIterator* iterator, CountedString* out) {
    if (!iterator || !out || iterator->state != 2 || iterator->remaining == 0) return 0;
    std::string_view rest(iterator->cursor, iterator->remaining);
    size_t amp = rest.find('&');
    out->text = rest.data();
    iterator->state = 1;
    if (amp == std::string_view::npos) {
        out->length = static_cast<uint16_t>(rest.size());
        iterator->remaining = 0;
    } else {
        out->length = static_cast<uint16_t>(amp);
        iterator->cursor = rest.data() + amp + 1;
        iterator->remaining = static_cast<uint16_t>(rest.size() - amp - 1);
    }
    return 1;
}

int CountedStringEqualsNoCase(const CountedString* counted, const char* text) {
    if (!counted || !text) return 0;
    // Comparing lengths first rules out a mere prefix and keeps strncasecmp inside the
    // unterminated text.
    return std::strlen(text) == counted->length && strncasecmp(counted->text, text, counted->length) == 0;
}

int GetQueryParam(const HttpRequest* request, const char* name, char* destination, uint32_t size) {
    CountedString value;
    if (!FindQueryValue(request, name, &value)) return 0;
    // A value too long for the destination is cut and still counts as success, unlike in
    // CopyRequestString.
    return UrlDecode(destination, size, value.text, value.length);
}

int GetQueryParamUInt(const HttpRequest* request, const char* name, uint32_t* out) {
    CountedString value;
    if (!out || !FindQueryValue(request, name, &value)) return 0;
    // Works on the raw value without decoding escapes and looks at no more than 15 characters. The
    // final 1 says that the parameter was present, not that it held a number.
    unsigned long number = ParseCountedUInt(value.text, std::min<uint16_t>(value.length, 15), 10);
    // Numbers convert as on the appliance's 32-bit unsigned long.
    *out = number > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(number);
    return 1;
}

// Any value other than "true", in whatever case, stores 0, so "1" and "yes" both read as false;
// the return value only tells whether the parameter was found.
int GetQueryParamBool(const HttpRequest* request, const char* name, uint32_t* out) {
    CountedString value;
    if (!out || !FindQueryValue(request, name, &value)) return 0;
    *out = CountedStringEqualsNoCase(&value, "true") ? 1 : 0;
    return 1;
}

int GetRequestHeaderOrParam(const HttpRequest* request, const HeaderRef* ref, const char* parameter,
                            char* destination, uint32_t size) {
    if (!request || !destination) return 0;
    // The query parameter wins over the header, which is used when the parameter is absent or
    // fails to decode.
    if (GetQueryParam(request, parameter, destination, size)) return 1;
    return CopyRequestString(request, ref, destination, size);
}

int GetRequestAccept(const HttpRequest* request, char* destination, uint32_t size) {
    return request ? GetRequestHeaderOrParam(request, &request->accept, "_Accept", destination, size) : 0;
}

// The "_Content-Type" override counts only here: the upload and multipart functions read the
// header reference directly.
int GetRequestContentType(const HttpRequest* request, char* destination, uint32_t size) {
    return request ? GetRequestHeaderOrParam(request, &request->contentType, "_Content-Type", destination, size) : 0;
}

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// A bad digit gives 0, the same as a true zero, which lets UrlDecode reject "%zz" and "%00" with
// one test. The mask keeps the last two digits, so "1FF" gives 255.
uint32_t ParseHexDigits(const char* text, int count) {
    uint32_t value = 0;
    for (int i = 0; i < count; ++i) {
        int digit = HexDigitValue(text[i]);
        if (digit < 0) return 0;
        value = value * 16 + static_cast<uint32_t>(digit);
    }
    return value & 0xFF;
}

int UrlDecode(char* destination, uint32_t size, const char* source, int32_t sourceLength) {
    if (!destination || size == 0) return 0;
    destination[0] = '\0';
    if (!source) return 0;
    size_t length = sourceLength < 0 ? std::strlen(source) : static_cast<size_t>(sourceLength);
    uint32_t out = 0;
    size_t i = 0;
    // One byte stays free for the terminator: "abcdef" with size 4 becomes "abc" and returns 1. A
    // zero byte also ends the source before its counted length.
    while (out + 1 < size && i < length && source[i] != '\0') {
        char c = source[i];
        if (c == '+') {
            destination[out++] = ' ';
            ++i;
        } else if (c == '%') {
            // Both digits must lie inside the counted length. In "a%20b" i is 1 and 3 < 5, so 32
            // is stored and i moves to 4; a "%4" at the end counts as a bad escape.
            uint32_t value = i + 2 < length ? ParseHexDigits(source + i + 1, 2) : 0;
            if (value == 0) {
                // What was decoded before the bad escape stays in the destination, so callers must
                // go by the return value.
                destination[out] = '\0';
                return 0;
            }
            destination[out++] = static_cast<char>(value);
            i += 3;
        } else {
            destination[out++] = c;
            ++i;
        }
    }
    destination[out] = '\0';
    return 1;
}

// May return fewer bytes than asked, since one call takes from the buffered part or from the
// socket, not both. Callers that need more have to loop.
int32_t ReadRequestBody(HttpRequest* request, uint8_t* destination, uint32_t size) {
    if (!request || !destination) return -1;
    if (size == 0) return 0;
    uint32_t buffered = request->bodyReceived > request->bodyReadPos ? request->bodyReceived - request->bodyReadPos : 0;
    if (buffered > 0) {
        uint32_t n = std::min(buffered, size);
        std::memcpy(destination, request->body + request->bodyReadPos, n);
        request->bodyReadPos = static_cast<uint16_t>(request->bodyReadPos + n);
        return static_cast<int32_t>(n);
    }
    // Without the worker flag there is no direct reading, so the buffered bytes are the whole
    // supply.
    if (!(request->flags & REQUEST_WORKER)) return 0;
    // Never wait on the socket for more than the announced body.
    uint64_t have = static_cast<uint64_t>(request->bodyReceived) + request->stdinDirect;
    // This test also keeps the subtraction below from wrapping. With contentLength 10000, 4000
    // received and 1000 direct, have is 5000, and a request for 8192 is reduced to 5000.
    if (have >= request->contentLength) return 0;
    uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(size, request->contentLength - have));
    return ReadFCGIStdinDirect(request, destination, want);
}

// Loops over short reads until contentLength bytes are in. It expects an unread body, as it asks
// for the full length from the start; an early end or an error gives -1, with the bytes read so
// far already consumed.
int32_t ReadRequestBodyFull(HttpRequest* request, uint8_t* destination, uint32_t size) {
    if (!request || !destination || size < request->contentLength) return -1;
    uint32_t got = 0;
    while (got < request->contentLength) {
        int32_t r = ReadRequestBody(request, destination + got, request->contentLength - got);
        if (r <= 0) return -1;
        got += static_cast<uint32_t>(r);
    }
    return static_cast<int32_t>(request->contentLength);
}

uint8_t* ReadRequestBodyAlloc(HttpRequest* request, uint32_t* length, uint32_t maximum) {
    if (!request || !length || request->contentLength > maximum) return nullptr;
    // An empty body still gets one byte, so a null result means failure and not a body of length
    // zero.
    uint8_t* buffer = static_cast<uint8_t*>(std::malloc(request->contentLength ? request->contentLength : 1));
    if (!buffer) return nullptr;
    if (ReadRequestBodyFull(request, buffer, request->contentLength) < 0) {
        std::free(buffer);
        return nullptr;
    }
    *length = request->contentLength;
    return buffer;
}

int32_t MultipartReadCallback(MultipartRequestContext* context, uint8_t* destination, uint32_t size) {
    return ReadRequestBody(context->request, destination, size);
}

void MultipartEventCallback(MultipartRequestContext* context, uint32_t event, const void* eventData) {
    context->eventFunction(context->eventContext, event, eventData);
}

int ParseMultipartRequest(HttpRequest* request, void* eventContext, MultipartEventFunction eventFunction) {
    char contentType[kContentTypeSize];
    // The copy supplies the terminator that strncmp and strstr rely on; a type of 256 characters
    // or more is refused here.
    if (!CopyRequestString(request, request ? &request->contentType : nullptr, contentType, sizeof contentType)) {
        OutputLog(LOG_SEV_ERROR, LOG_CAT_NONE, WEB_MSG_NO_CONTENT_TYPE);
        return 0;
    }
    // Compares the prefix only, and with case, so parameters may follow the type.
    if (std::strncmp(contentType, kMultipart.data(), kMultipart.size()) != 0) {
        OutputLog(LOG_SEV_ERROR, LOG_CAT_NONE, WEB_MSG_NOT_MULTIPART, contentType);
        return 0;
    }
    const char* boundary = std::strstr(contentType, kBoundary.data());
    if (!boundary) {
        OutputLog(LOG_SEV_ERROR, LOG_CAT_NONE, WEB_MSG_NO_BOUNDARY);
        return 0;
    }
    MultipartRequestContext context{request, eventContext, eventFunction};
    // From "multipart/form-data; boundary=abc" the parser gets "abc", along with anything that
    // follows it. The text and the context are locals, valid only during this call.
    return ParseMultipart(&context, boundary + kBoundary.size(), BindMultipartEvent, BindMultipartRead);
}

// Lets through just the first part that has both a filename and a content type. For a field "note"
// and files a.txt and b.txt, "note" never sets active, so its data is dropped; a.txt is delivered;
// b.txt is turned away because partsDelivered is already 1.
void UploadPartFilter(UploadFilterState* state, uint32_t event, const void* eventData) {
    UploadEvent upload{};
    if (event == MULTIPART_PART_BEGIN) {
        const PartInfo* part = static_cast<const PartInfo*>(eventData);
        if (state->partsDelivered != 0 || !part || !part->filename[0] || !part->contentType[0]) return;
        upload.type = UPLOAD_BEGIN;
        CopyUploadField(upload.name, part->name);
        CopyUploadField(upload.filename, part->filename);
        CopyUploadField(upload.contentType, part->contentType);
        state->active = 1;
        ++state->partsDelivered;
    } else if (event == MULTIPART_PART_DATA) {
        if (!state->active) return;
        const MultipartData* data = static_cast<const MultipartData*>(eventData);
        upload.type = UPLOAD_DATA;
        // The bytes are passed on by pointer, not copied.
        upload.data = data->data;
        upload.length = data->length;
    } else if (event == MULTIPART_PART_END) {
        if (!state->active) return;
        upload.type = UPLOAD_END;
        state->active = 0;
    } else {
        return;
    }
    state->callback(state->callbackContext, &upload);
}

// Sends one begin event, the body in pieces, and one end event, with name and filename left empty.
// A body of length zero gives begin and end with no data between them.
int ReadRawUpload(HttpRequest* request, void* context, UploadCallback callback) {
    UploadEvent event{};
    event.type = UPLOAD_BEGIN;
    std::string_view type = RefValue(request, &request->contentType);
    if (type.size() < sizeof event.contentType) CopyOut(type, event.contentType, sizeof event.contentType);
    callback(context, &event);
    uint8_t piece[UPLOAD_PIECE_SIZE];
    uint32_t delivered = 0;
    while (delivered < request->contentLength) {
        int32_t r = ReadRequestBody(request, piece, std::min<uint32_t>(sizeof piece, request->contentLength - delivered));
        // Running dry before contentLength is an error as well. The callback has then seen a begin
        // without an end, and only the 0 returned tells of it.
        if (r <= 0) {
            OutputLog(LOG_SEV_ERROR, LOG_CAT_NONE, WEB_MSG_READ_ERROR);
            return 0;
        }
        event = UploadEvent{};
        event.type = UPLOAD_DATA;
        // The next read overwrites piece, so the callback must use or copy the bytes before it
        // returns.
        event.data = piece;
        event.length = static_cast<uint32_t>(r);
        callback(context, &event);
        delivered += static_cast<uint32_t>(r);
    }
    event = UploadEvent{};
    event.type = UPLOAD_END;
    callback(context, &event);
    return 1;
}

int ReadRequestUpload(HttpRequest* request, void* context, UploadCallback callback) {
    if (!request || !callback) return 0;
    // Stays empty when the type is missing or too long, and the body is then treated as raw.
    char contentType[kContentTypeSize] = "";
    CopyRequestString(request, &request->contentType, contentType, sizeof contentType);
    if (std::strncmp(contentType, kMultipart.data(), kMultipart.size()) == 0) {
        UploadFilterState state{};
        state.callbackContext = context;
        state.callback = callback;
        // The state outlives the parse because the call returns only when parsing is done. A form
        // without a matching file produces no events.
        return ParseMultipartRequest(request, &state, FilterEvent);
    }
    return ReadRawUpload(request, context, callback);
}
