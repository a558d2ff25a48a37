// fcgi_records.cpp - the FastCGI 1 record layer: requests in, replies out.
//
// Turns the bytes of each read from a web-server connection into the fields
// of the connection's HttpRequest (BEGIN_REQUEST, PARAMS, STDIN), reads a
// streamed body straight from the socket, and writes STDOUT, STDERR and
// END_REQUEST records. Every copy from the wire is bounded by its
// destination; a record header cut by the end of a read is completed by the
// next one.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "fcgi.h"
#include "tavix_base.h"
#include "web_texts.h"

// ParseFCGIRecords walks one pooled read in order: BEGIN_REQUEST, PARAMS, then ConsumeStdin for
// what is left. The position inside STDIN (partial header, content left, padding left, end mark)
// lives in the HttpRequest, so buffered parsing, draining and direct socket reads can take over
// from one another in the middle of a record. Header fields are offsets into the buffer that
// carried PARAMS, which therefore has to stay with the request while they are used. The writers
// share none of this state: they build an eight-byte header and send it together with its content.
// The variable below is the pause in milliseconds that the server adds to a response's end time.
uint32_t g_uiFCGIEndRequestPauseMs = 5;

namespace {

// Holds the numbers in host byte order. The eighth header byte is reserved by FastCGI and is not
// kept.
struct RecordHeader {
    uint8_t version;
    uint8_t type;
    uint16_t requestId;
    uint16_t contentLength;
    uint8_t paddingLength;
};

// Needs eight readable bytes at h. The two-byte fields are big-endian: 0x01 0x2C gives 300.
RecordHeader DecodeHeader(const uint8_t* h) {
    return RecordHeader{h[0], h[1], static_cast<uint16_t>(h[2] << 8 | h[3]),
                        static_cast<uint16_t>(h[4] << 8 | h[5]), h[6]};
}

// Needs eight writable bytes at h. Padding is announced as zero, so the sender has nothing to add
// after the content.
void EncodeHeader(uint8_t* h, uint8_t type, uint16_t requestId, uint16_t contentLength) {
    h[0] = FCGI_VERSION;
    h[1] = type;
    h[2] = static_cast<uint8_t>(requestId >> 8);
    h[3] = static_cast<uint8_t>(requestId);
    h[4] = static_cast<uint8_t>(contentLength >> 8);
    h[5] = static_cast<uint8_t>(contentLength);
    h[6] = 0;
    h[7] = 0;
}

// Decimal digits of a counted text; false when a digit is missing or the
// value does not fit 32 bits.
bool ParseDecimal(const uint8_t* text, uint32_t length, uint32_t* out) {
    // The sum is 64 bits wide so that the limit test sees the true value: before each step it is
    // at most UINT32_MAX, and ten times that plus 9 still fits.
    uint64_t value = 0;
    uint32_t i = 0;
    for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > UINT32_MAX) return false;
    }
    // Parsing stops at the first non-digit, so "12ab" yields 12, while "" and "abc" fail here and
    // leave *out untouched.
    if (i == 0) return false;
    *out = static_cast<uint32_t>(value);
    return true;
}

// The lengths are compared first, which keeps memcmp inside both texts; names on the wire have no
// terminating zero.
bool NameIs(const uint8_t* name, uint32_t length, std::string_view wanted) {
    return length == wanted.size() && std::memcmp(name, wanted.data(), length) == 0;
}

// Takes up to 45 characters plus the terminating zero. A longer value is ignored and the
// destination keeps what it held.
void CopyAddress(char (&destination)[46], const uint8_t* value, uint32_t length) {
    if (length > sizeof destination - 1) return;
    std::memcpy(destination, value, length);
    destination[length] = '\0';
}

// value must point into buffer->data, and both offset and length must fit 16 bits. The reference
// does not say which buffer it belongs to; readers have to use request->paramsBuffer.
HeaderRef RefInto(const PoolBuffer* buffer, const uint8_t* value, uint32_t length) {
    return HeaderRef{static_cast<uint16_t>(value - buffer->data), static_cast<uint16_t>(length)};
}

// Runs when PARAMS end, because contentLength has to be known by then. An empty body makes the
// request ready at once; a body below the threshold gets a buffer of its exact size and becomes
// ready in ParseFCGIRecords once it has arrived.
void PrepareBody(HttpRequest* request) {
    std::free(request->body);
    request->body = nullptr;
    request->bodyCapacity = 0;
    uint32_t length = request->contentLength;
    if (length == 0) {
        request->flags |= REQUEST_READY;
        return;
    }
    uint32_t size = length;
    // A large body does not wait for its last byte: the request goes to a worker now, and the
    // buffer holds just the first BODY_STREAM_THRESHOLD bytes. The rest can be read with
    // ReadFCGIStdinDirect.
    if (length >= BODY_STREAM_THRESHOLD) {
        request->flags |= REQUEST_READY | REQUEST_WORKER;
        size = BODY_STREAM_THRESHOLD;
    }
    request->body = static_cast<uint8_t*>(std::malloc(size));
    // Capacity stays 0 and body stays null here, which makes ConsumeStdin fail as soon as content
    // arrives.
    if (!request->body) {
        OutputLog(LOG_SEV_WARN, LOG_CAT_NONE, WEB_MSG_NO_BODY_BUFFER, size);
        return;
    }
    request->bodyCapacity = size;
}

// Walks STDIN records over bytes [pos, length). Content goes to the body
// when store is set (bounded by its capacity), else it is dropped. Returns
// false on a record of another type, or content with nowhere to go.
bool ConsumeStdin(HttpRequest* request, const uint8_t* data, int pos, int length, bool store) {
    // Each pass does one step, tested in wire order: content left over, then padding left over,
    // then header bytes. Since the counters are in the request, a record with 10 content bytes of
    // which 4 are in this read leaves stdinRemaining at 6 for the next call.
    while (pos < length) {
        if (request->stdinRemaining > 0) {
            uint32_t n = std::min<uint32_t>(request->stdinRemaining, static_cast<uint32_t>(length - pos));
            if (store) {
                if (!request->body) return false;
                // The inner min keeps the subtraction from wrapping below zero. With capacity 100,
                // 90 bytes received and 20 at hand, room is 10, so 10 bytes are stored.
                uint32_t room = request->bodyCapacity - std::min(request->bodyCapacity, request->bodyReceived);
                uint32_t keep = std::min(n, room);
                std::memcpy(request->body + request->bodyReceived, data + pos, keep);
                request->bodyReceived += keep;
            }
            // Advances by n and not by keep: bytes that found no room still belong to the record
            // and must be passed over, or the next header would be read from the wrong place.
            pos += static_cast<int>(n);
            request->stdinRemaining = static_cast<uint16_t>(request->stdinRemaining - n);
            continue;
        }
        if (request->stdinSkip > 0) {
            uint32_t n = std::min<uint32_t>(request->stdinSkip, static_cast<uint32_t>(length - pos));
            pos += static_cast<int>(n);
            request->stdinSkip -= n;
            continue;
        }
        // Collects the header piecemeal: if a read ends after 3 of its 8 bytes, stdinHeaderFill
        // stays 3 and the next call takes the other 5.
        uint32_t take = std::min<uint32_t>(FCGI_HEADER_SIZE - request->stdinHeaderFill,
                                           static_cast<uint32_t>(length - pos));
        std::memcpy(request->stdinHeader + request->stdinHeaderFill, data + pos, take);
        request->stdinHeaderFill = static_cast<uint8_t>(request->stdinHeaderFill + take);
        pos += static_cast<int>(take);
        if (request->stdinHeaderFill < FCGI_HEADER_SIZE) return true;  // the rest comes with the next read
        // Cleared before the header is used, so that the next header is gathered from its first
        // byte.
        request->stdinHeaderFill = 0;
        RecordHeader h = DecodeHeader(request->stdinHeader);
        if (h.type == FCGI_STDIN) {
            request->stdinRemaining = h.contentLength;
            request->stdinSkip = h.paddingLength;
            if (h.paddingLength) OutputLog(LOG_SEV_WARN, LOG_CAT_NONE, WEB_MSG_STDIN_PADDING);
            // A STDIN record without content is the FastCGI mark for the end of the stream; the
            // drain code and the select loop wait for this flag.
            if (h.contentLength == 0) request->stdinEnded = 1;
        } else if (h.type == 0) {
            // A record of type 0 is passed over whole instead of failing. The sum needs more than
            // 16 bits: 65535 content plus 255 padding is 65790.
            request->stdinSkip = static_cast<uint32_t>(h.contentLength) + h.paddingLength;
        } else {
            OutputLog(LOG_SEV_ERROR, LOG_CAT_NONE, WEB_MSG_UNKNOWN_TYPE, h.type);
            return false;
        }
    }
    return true;
}

// recv that retries after a signal.
ssize_t Receive(int fd, void* destination, size_t size) {
    ssize_t r;
    do {
        r = recv(fd, destination, size, 0);
    } while (r < 0 && errno == EINTR);
    return r;
}

// Returns true when exactly size bytes have arrived. A closed peer, an error and an expired
// receive timeout all give false, and bytes taken before that are not put back.
bool ReceiveAll(int fd, uint8_t* destination, size_t size) {
    size_t got = 0;
    while (got < size) {
        ssize_t r = Receive(fd, destination + got, size - got);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// Reads and discards in pieces of up to 256 bytes, for example 600 as 256, 256 and 88, so that the
// count, which comes from the wire, does not decide how much memory is used.
bool DropBytes(int fd, uint32_t count) {
    uint8_t scratch[256];
    while (count > 0) {
        uint32_t n = std::min<uint32_t>(count, sizeof scratch);
        if (!ReceiveAll(fd, scratch, n)) return false;
        count -= n;
    }
    return true;
}

// Sends every byte of the two pieces with as few calls as the socket allows.
bool SendAll(int fd, const uint8_t* head, size_t headLength, const uint8_t* body, size_t bodyLength) {
    // iovec has no const pointer, hence the casts; sendmsg only reads through them.
    iovec parts[2] = {{const_cast<uint8_t*>(head), headLength}, {const_cast<uint8_t*>(body), bodyLength}};
    // With a zero body length the second piece is left out, so body may be null.
    int count = bodyLength ? 2 : 1;
    int first = 0;
    while (first < count) {
        msghdr message{};
        message.msg_iov = parts + first;
        message.msg_iovlen = static_cast<size_t>(count - first);
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE would by default end the process.
        ssize_t sent = sendmsg(fd, &message, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        size_t left = static_cast<size_t>(sent);
        // Steps over the pieces that went out whole, then trims the one cut short. With an 8-byte
        // head, a 100-byte body and 50 bytes sent, the head is done, 42 remain to count, and the
        // body continues at offset 42 with 58 bytes to go.
        while (first < count && left >= parts[first].iov_len) {
            left -= parts[first].iov_len;
            ++first;
        }
        if (first < count) {
            parts[first].iov_base = static_cast<uint8_t*>(parts[first].iov_base) + left;
            parts[first].iov_len -= left;
        }
    }
    return true;
}

}  // namespace

// Lengths below 128 take one byte; otherwise the top bit marks a four-byte big-endian form, so
// 0x80 0x00 0x01 0x2C is 300. With that bit masked off the result fits int32_t, which leaves -1
// free for failure. On failure cursor and remaining are unchanged.
int32_t ReadFCGINameValueLength(const uint8_t** cursor, uint32_t* remaining) {
    if (*remaining < 1) return -1;
    const uint8_t* p = *cursor;
    if (p[0] < 0x80) {
        ++*cursor;
        --*remaining;
        return p[0];
    }
    if (*remaining < 4) return -1;
    int32_t value = static_cast<int32_t>((static_cast<uint32_t>(p[0] & 0x7F) << 24) | (p[1] << 16) | (p[2] << 8) | p[3]);
    *cursor += 4;
    *remaining -= 4;
    return value;
}

// Decides by the first letter, in upper case. Under P the length separates the methods: 4 is POST,
// another length PUT. Null, short and unknown texts become GET.
HttpMethod ParseRequestMethod(const char* text, uint32_t length) {
    if (!text || length < 3) return HTTP_GET;
    switch (text[0]) {
    case 'C': return HTTP_CONNECT;
    case 'D': return HTTP_DELETE;
    case 'H': return HTTP_HEAD;
    case 'O': return HTTP_OPTIONS;
    case 'T': return HTTP_TRACE;
    case 'P': return length == 4 ? HTTP_POST : HTTP_PUT;
    default: return HTTP_GET;
    }
}

void ParseFCGIParams(HttpRequest* request, PoolBuffer* buffer, const uint8_t* content, uint16_t contentLength) {
    // An empty PARAMS record ends the stream. CONTENT_LENGTH has been seen by now if it was sent,
    // so the body can be prepared.
    if (contentLength == 0) {
        request->flags |= REQUEST_PARAMS_DONE;
        request->bodyReceived = 0;
        PrepareBody(request);
        return;
    }
    const uint8_t* cursor = content;
    uint32_t remaining = contentLength;
    while (remaining > 0) {
        int32_t nameLength = ReadFCGINameValueLength(&cursor, &remaining);
        // Covers both a failed read and an empty name; the switch below reads name[0] and needs at
        // least one character.
        if (nameLength < 1) break;
        int32_t valueLength = ReadFCGINameValueLength(&cursor, &remaining);
        if (valueLength < 0) break;
        uint64_t pair = static_cast<uint64_t>(nameLength) + static_cast<uint64_t>(valueLength);
        // Tested before the cursor moves, so name and value lie inside this record. A pair that
        // claims more ends the parsing here, and the fields set so far are kept.
        if (pair > remaining) break;
        const uint8_t* name = cursor;
        const uint8_t* value = cursor + nameLength;
        uint32_t n = static_cast<uint32_t>(nameLength);
        uint32_t v = static_cast<uint32_t>(valueLength);
        cursor += pair;
        remaining -= static_cast<uint32_t>(pair);

        // The first letter picks the group, which saves comparing every name with the whole list.
        // Names outside it are ignored.
        switch (name[0]) {
        case 'C':
            if (NameIs(name, n, "CONTENT_LENGTH")) {
                uint32_t length;
                // A value that is too long or not a number leaves contentLength as it was, which
                // is 0 after BEGIN_REQUEST.
                if (v <= 17 && ParseDecimal(value, v, &length)) request->contentLength = length;
            } else if (NameIs(name, n, "CONTENT_TYPE")) {
                request->contentType = RefInto(buffer, value, v);
            }
            break;
        case 'H':
            if (NameIs(name, n, "HTTPS")) {
                // The second letter separates "on" from "off"; the length test protects value[1]
                // for an empty or one-character value.
                request->https = v >= 2 && value[1] == 'n';
            } else if (NameIs(name, n, "HTTP_ACCEPT")) {
                request->accept = RefInto(buffer, value, v);
            } else if (NameIs(name, n, "HTTP_ACCEPT_ENCODING")) {
                request->acceptEncoding = RefInto(buffer, value, v);
            } else if (NameIs(name, n, "HTTP_ACCEPT_LANGUAGE")) {
                request->acceptLanguage = RefInto(buffer, value, v);
            } else if (NameIs(name, n, "HTTP_COOKIE")) {
                request->cookie = RefInto(buffer, value, v);
            } else if (NameIs(name, n, "HTTP_CONNECTION")) {
                request->clientKeepAlive = v >= 10 && std::memcmp(value, "keep-alive", 10) == 0;
            } else if (NameIs(name, n, "HTTP_USER_AGENT")) {
                request->userAgent = RefInto(buffer, value, v);
            } else if (NameIs(name, n, "HTTP_HOST")) {
                request->host = RefInto(buffer, value, v);
            } else if (NameIs(name, n, "HTTP_ORIGIN")) {
                request->origin = RefInto(buffer, value, v);
            }
            break;
        case 'R':
            if (NameIs(name, n, "REQUEST_URI")) {
                const uint8_t* question = static_cast<const uint8_t*>(std::memchr(value, '?', v));
                // For "/a?x=1" the uri is the first 2 bytes and the query the 3 bytes after the
                // question mark. For "/a?" the query stays the empty reference.
                uint32_t uriLength = question ? static_cast<uint32_t>(question - value) : v;
                request->uri = RefInto(buffer, value, uriLength);
                request->query = HeaderRef{0, 0};
                if (question && uriLength + 1 < v)
                    request->query = RefInto(buffer, question + 1, v - uriLength - 1);
            } else if (NameIs(name, n, "REQUEST_METHOD")) {
                request->method = ParseRequestMethod(reinterpret_cast<const char*>(value), v);
            } else if (NameIs(name, n, "REMOTE_ADDR")) {
                CopyAddress(request->remoteAddr, value, v);
            }
            break;
        case 'S':
            if (NameIs(name, n, "SERVER_ADDR")) {
                CopyAddress(request->serverAddr, value, v);
            } else if (NameIs(name, n, "SERVER_PORT")) {
                uint32_t port;
                if (v <= 7 && ParseDecimal(value, v, &port)) request->serverPort = static_cast<uint16_t>(port);
            }
            break;
        default:
            break;
        }
    }
}

int ReadFCGIStdin(HttpRequest* request, PoolBuffer* buffer, int offset, uint8_t* body, uint32_t* received) {
    (void)body;
    (void)received;
    return ConsumeStdin(request, buffer->data, offset, buffer->length, true) ? 1 : 0;
}

// Returns 0 when the connection has to be closed and 1 when reading may go on. The flags in the
// request tell a later call which phase to resume. With *keepBuffer at 1 the request owns the
// buffer, even if the result is 0, and ResetHttpRequest gives it back; otherwise the caller frees
// it.
int ParseFCGIRecords(HttpRequest* request, PoolBuffer* buffer, int* keepBuffer) {
    *keepBuffer = 0;
    const uint8_t* data = buffer->data;
    const int length = buffer->length;
    int pos = 0;

    if (!(request->flags & REQUEST_BEGUN)) {
        // On a kept connection the previous request's closing STDIN record
        // can arrive after its reply: it belongs to no request.
        while (length - pos >= FCGI_HEADER_SIZE && data[pos + 1] == FCGI_STDIN) {
            RecordHeader h = DecodeHeader(data + pos);
            int end = pos + FCGI_HEADER_SIZE + h.contentLength + h.paddingLength;
            if (end > length) return 0;
            pos = end;
        }
        // The read held nothing but such late records, so the connection stays open for the next
        // request.
        if (pos == length) return 1;
        if (length - pos < FCGI_HEADER_SIZE) return 0;
        RecordHeader h = DecodeHeader(data + pos);
        if (h.type != FCGI_BEGIN_REQUEST || h.contentLength < 8) return 0;
        // BEGIN_REQUEST must lie whole within this read, padding included; no state is kept for a
        // part of it.
        if (pos + FCGI_HEADER_SIZE + h.contentLength + h.paddingLength > length) return 0;
        const uint8_t* content = data + pos + FCGI_HEADER_SIZE;
        if ((content[0] << 8 | content[1]) != FCGI_RESPONDER) return 0;
        request->requestId = h.requestId;
        request->role = FCGI_RESPONDER;
        // The counters start from zero because a kept connection uses the same HttpRequest again.
        request->contentLength = 0;
        request->bodyReceived = 0;
        request->flags |= REQUEST_BEGUN;
        if (content[2] & FCGI_KEEP_CONN) request->flags |= REQUEST_KEEP_CONN;
        pos += FCGI_HEADER_SIZE + h.contentLength + h.paddingLength;
    }

    while (!(request->flags & REQUEST_PARAMS_DONE) && pos < length) {
        // A PARAMS header has to be whole in one read, since the partial-header state serves STDIN
        // records.
        if (length - pos < FCGI_HEADER_SIZE) return 0;
        RecordHeader h = DecodeHeader(data + pos);
        if (h.type != FCGI_PARAMS) {
            std::fprintf(stderr, WEB_ERR_UNEXPECTED_HEADER, h.type);
            // pos still stands on this header, so ConsumeStdin below decodes it again and decides
            // whether it is acceptable.
            break;
        }
        int available = length - pos - FCGI_HEADER_SIZE;
        if (h.contentLength > available) {
            // The rest of this record would land in a later read, where no
            // reference can point; the connection cannot be followed.
            std::fprintf(stderr, WEB_ERR_PARTIAL_HEADERS);
            return 0;
        }
        // The first PARAMS record fixes the buffer that the references point into, and asks the
        // caller not to free it.
        if (!request->paramsBuffer) {
            request->paramsBuffer = buffer;
            *keepBuffer = 1;
        }
        // Pairs from a later read would produce offsets into the wrong buffer, so they are not
        // parsed. The empty record that ends PARAMS makes no references and is accepted from
        // whichever read it comes in.
        if (request->paramsBuffer == buffer || h.contentLength == 0)
            ParseFCGIParams(request, buffer, data + pos + FCGI_HEADER_SIZE, h.contentLength);
        else
            std::fprintf(stderr, WEB_ERR_PARTIAL_HEADERS);
        pos += FCGI_HEADER_SIZE + h.contentLength;
        int padding = std::min(h.paddingLength, static_cast<uint8_t>(std::max(0, length - pos)));
        pos += padding;
        if (padding < h.paddingLength) request->stdinSkip = static_cast<uint32_t>(h.paddingLength - padding);
    }

    if (pos < length && !ConsumeStdin(request, data, pos, length, true)) return 0;

    // Makes a buffered body ready once it is complete. PARAMS must be done first: until then
    // contentLength may still be 0, and 0 >= 0 would pass.
    if ((request->flags & REQUEST_PARAMS_DONE) && request->bodyReceived >= request->contentLength)
        request->flags |= REQUEST_READY;
    return 1;
}

// Follows the record framing without storing content, so that the caller can see stdinEnded being
// set.
int DrainFCGIStdinBytes(HttpRequest* request, const uint8_t* data, int length) {
    return ConsumeStdin(request, data, 0, length, false) ? 1 : 0;
}

// Returns less than size only when STDIN has ended, and -1 on failure even if some bytes were
// already delivered. It starts where ConsumeStdin stopped, so bytes already in request->body are
// not delivered again. The socket should be blocking, because a read that would block counts as a
// failure.
int32_t ReadFCGIStdinDirect(HttpRequest* request, uint8_t* destination, uint32_t size) {
    if (!request || request->fd < 0) return -1;
    uint32_t delivered = 0;
    while (delivered < size) {
        if (request->stdinEnded) return static_cast<int32_t>(delivered);
        if (request->stdinRemaining == 0) {
            if (request->stdinSkip > 0) {
                if (!DropBytes(request->fd, request->stdinSkip)) return -1;
                request->stdinSkip = 0;
            }
            // Completes a header that buffered parsing may have left half filled.
            if (!ReceiveAll(request->fd, request->stdinHeader + request->stdinHeaderFill,
                            FCGI_HEADER_SIZE - request->stdinHeaderFill))
                return -1;
            request->stdinHeaderFill = 0;
            RecordHeader h = DecodeHeader(request->stdinHeader);
            // Stricter than ConsumeStdin: a record of type 0 is refused here too.
            if (h.type != FCGI_STDIN) {
                OutputLog(LOG_SEV_WARN, LOG_CAT_NONE, WEB_MSG_UNEXPECTED_TYPE, h.type);
                return -1;
            }
            if (h.paddingLength) {
                OutputLog(LOG_SEV_WARN, LOG_CAT_NONE, WEB_MSG_DIRECT_PADDING, h.paddingLength);
                request->stdinSkip = h.paddingLength;
            }
            if (h.contentLength == 0) {
                request->stdinEnded = 1;
                // The body is complete at this point, so a failure to drop the last padding does
                // not change the result.
                if (request->stdinSkip && DropBytes(request->fd, request->stdinSkip)) request->stdinSkip = 0;
                return static_cast<int32_t>(delivered);
            }
            request->stdinRemaining = h.contentLength;
            continue;
        }
        // Limited to the current record as well as to the destination, so that padding or the next
        // header is not delivered as body.
        uint32_t n = std::min<uint32_t>(request->stdinRemaining, size - delivered);
        ssize_t r = Receive(request->fd, destination + delivered, n);
        if (r <= 0) return -1;
        delivered += static_cast<uint32_t>(r);
        request->stdinDirect += static_cast<uint32_t>(r);
        request->stdinRemaining = static_cast<uint16_t>(request->stdinRemaining - r);
        // Padding goes as soon as the content is used up, even if the destination is full, which
        // leaves the socket at the next header.
        if (request->stdinRemaining == 0 && request->stdinSkip > 0) {
            if (!DropBytes(request->fd, request->stdinSkip)) return -1;
            request->stdinSkip = 0;
        }
    }
    return static_cast<int32_t>(delivered);
}

// Returns 1 if the end of STDIN was reached. The receive timeout it sets stays on the socket.
// timeoutMs must not be 0, because SO_RCVTIMEO takes zero as no limit.
int DrainFCGIStdin(HttpRequest* request, uint32_t timeoutMs) {
    if (!request || request->fd < 0) return 0;
    if (request->stdinEnded) return 1;
    // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000.
    timeval limit{static_cast<time_t>(timeoutMs / 1000), static_cast<suseconds_t>(timeoutMs % 1000) * 1000};
    setsockopt(request->fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // Never more than the announced body plus the headers of its records.
    uint64_t budget = static_cast<uint64_t>(request->contentLength) + 65536;
    uint64_t start = GetTimeMs();
    uint8_t scratch[4096];
    while (!request->stdinEnded && budget > 0) {
        // The socket timeout limits a single receive; this test limits the sum, so a peer that
        // sends a little at a time cannot hold the thread for the whole body.
        if (GetTimeMs() - start > timeoutMs) return 0;
        uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(sizeof scratch, budget));
        int32_t r = ReadFCGIStdinDirect(request, scratch, want);
        if (r < 0) return 0;
        // want is at least 1 here, so r is 0 only when STDIN has ended, and the loop cannot spin
        // without progress.
        budget -= static_cast<uint32_t>(r);
    }
    return request->stdinEnded ? 1 : 0;
}

// Returns the number of content bytes sent, 0 for none, or -1. Longer content is refused, not
// split, so the caller has to cut it. With null data and a nonzero length just the header goes
// out, and the caller still owes the announced bytes.
int32_t WriteFCGIRecord(uint8_t type, int fd, uint16_t requestId, const void* data, uint32_t length) {
    if (length > FCGI_MAX_CONTENT) return -1;
    uint8_t header[FCGI_HEADER_SIZE];
    EncodeHeader(header, type, requestId, static_cast<uint16_t>(length));
    if (!SendAll(fd, header, sizeof header, static_cast<const uint8_t*>(data), data ? length : 0)) return -1;
    return data && length ? static_cast<int32_t>(length) : 0;
}

// A length of 0 sends a bare header, which in FastCGI closes the STDOUT stream.
int32_t WriteFCGIStdout(int fd, uint16_t requestId, const void* data, uint32_t length) {
    return WriteFCGIRecord(FCGI_STDOUT, fd, requestId, data, length);
}

int32_t WriteFCGIStderr(int fd, uint16_t requestId, const void* data, uint32_t length) {
    return WriteFCGIRecord(FCGI_STDERR, fd, requestId, data, length);
}

// Header and body go out as one piece. The status is big-endian: 1 is sent as 0, 0, 0, 1.
void WriteFCGIEndRequest(int fd, uint16_t requestId, uint32_t applicationStatus) {
    uint8_t record[FCGI_END_REQUEST_SIZE];
    EncodeHeader(record, FCGI_END_REQUEST, requestId, 8);
    record[8] = static_cast<uint8_t>(applicationStatus >> 24);
    record[9] = static_cast<uint8_t>(applicationStatus >> 16);
    record[10] = static_cast<uint8_t>(applicationStatus >> 8);
    record[11] = static_cast<uint8_t>(applicationStatus);
    // Byte 12 is the protocol status, where 0 means the request is complete; the other three are
    // reserved.
    std::memset(record + 12, 0, 4);
    SendAll(fd, record, sizeof record, nullptr, 0);
}

// Unaffected by changes to the wall clock, as the server's deadlines need. Fractions are cut off:
// 2 s and 1999999 ns give 2001, which is why ArmIdleLimit adds one.
uint64_t FCGIMonotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

// Asks without waiting and without taking bytes, so the STDIN position is not disturbed. A
// negative descriptor or a failed poll counts as hung up.
int FCGIPeerHungUp(int fd) {
    if (fd < 0) return 1;
    pollfd watch{fd, POLLRDHUP, 0};
    int r;
    do {
        r = poll(&watch, 1, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return 1;
    // poll reports POLLHUP, POLLERR and POLLNVAL without being asked; POLLRDHUP, requested above,
    // also catches a peer that closed just its sending side.
    return (watch.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) ? 1 : 0;
}
