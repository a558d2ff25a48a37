// http_response.cpp - writing a reply: header lines, status lines, body, end.
//
// Output collects in the response's pooled 2048-byte buffer and leaves as
// STDOUT records; large writes skip the buffer. The OutputStream in front of
// it keeps the last byte written buffered, which lets the JSON writer take
// back a trailing comma. No allocation on this path.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "http.h"
#include "tavix_base.h"
#include "web_texts.h"

namespace {

// Builds one FastCGI reply. Header lines and body gather in the response's buffer, the first body
// write puts the blank line between them, and ending the response flushes the buffer, sends the
// end record and may free the object. Two flags carry the state: headersDone closes the header
// phase, and ended turns later calls away. Status, redirect and similar blocks go straight to the
// descriptor instead of through the buffer. An OutputStream can sit in front; its bytes must be
// flushed into the response before the response is ended.
constexpr int kHeaderLineSize = 1024;
constexpr int kStatusSize = 128;
// Also the size of SendBlock's stack array, so it caps each block at 255 characters plus the
// terminator, whatever size is passed in.
constexpr int kLocationSize = 256;
constexpr uint32_t kFileReadSize = 512;

// Gate for calls that belong to the header phase: after headersDone, what they send would land in
// the body.
bool Refused(const HttpResponse* response) {
    return !response || response->ended || response->headersDone;
}

// A response without a buffer reports no room.
uint32_t FreeSpace(const HttpResponse* response) {
    return response->buffer ? POOL_BUFFER_SIZE - static_cast<uint32_t>(response->buffer->length) : 0;
}

// Copies without a bounds check, so the caller must have a buffer and must have made room through
// FreeSpace and FlushResponse.
void Append(HttpResponse* response, const void* data, uint32_t length) {
    PoolBuffer* buffer = response->buffer;
    std::memcpy(buffer->data + buffer->length, data, length);
    buffer->length += static_cast<int32_t>(length);
}

// A value that would start a line of its own in the reply.
bool BreaksLine(const char* text) {
    return std::strpbrk(text, "\r\n") != nullptr;
}

// Formats a status block and sends it at once, past the output buffer.
int SendBlock(HttpResponse* response, size_t size, const char* format, ...) TAVIX_PRINTF(3, 4);
int SendBlock(HttpResponse* response, size_t size, const char* format, ...) {
    char block[kLocationSize];
    size = std::min(size, sizeof block);
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(block, size, format, args);
    va_end(args);
    if (n < 0) return 0;
    // vsnprintf returns the length the full text would have had, so the cap keeps the record
    // within the bytes really written: n = 300 with size 256 sends 255.
    uint32_t length = std::min<uint32_t>(static_cast<uint32_t>(n), static_cast<uint32_t>(size - 1));
    WriteFCGIStdout(response->fd, response->requestId, block, length);
    // From here AddResponseHeader refuses, and WriteResponseBody adds no blank line of its own, so
    // the format itself has to close the header part.
    response->headersDone = 1;
    return 1;
}

// Returns 1 only when the whole buffer was taken. After a partial write the unsent tail moves to
// the front so that a later flush resumes in order: with 10 bytes held and 4 taken, bytes 4 to 9
// move to index 0 and length becomes 6. A zero or negative result leaves the buffer as it was.
int FlushPart(OutputStream* stream) {
    int32_t written = stream->write(stream->context, stream->buffer, static_cast<uint32_t>(stream->length));
    if (written >= stream->length) {
        stream->length = 0;
        return 1;
    }
    if (written > 0) {
        std::memmove(stream->buffer, stream->buffer + written, static_cast<size_t>(stream->length - written));
        stream->length -= written;
    }
    return 0;
}

}  // namespace

int AddResponseHeader(HttpResponse* response, const char* name, const char* value) {
    if (Refused(response) || !response->buffer || !name || !value) return 0;
    // CR or LF in either part would let one header become two, so the whole header is refused.
    if (BreaksLine(name) || BreaksLine(value)) return 0;
    char line[kHeaderLineSize];
    int n = std::snprintf(line, sizeof line, WEB_FMT_HEADER, name, value);
    // An overlong line is dropped rather than cut; the longest that passes is 1023 characters,
    // which fits an empty 2048-byte buffer.
    if (n < 0 || n >= kHeaderLineSize) return 0;
    // Flushing here does not end the header phase, since headersDone stays 0 and more headers may
    // follow in the next record.
    if (static_cast<uint32_t>(n) > FreeSpace(response)) FlushResponse(response);
    Append(response, line, static_cast<uint32_t>(n));
    return 1;
}

// The first call ends the header phase, even with no data: a null or zero-length write still adds
// the blank line, then returns 0.
uint32_t WriteResponseBody(HttpResponse* response, const void* data, uint32_t length) {
    if (!response || response->ended || !response->buffer) return 0;
    if (!response->headersDone) {
        if (FreeSpace(response) < 2) FlushResponse(response);
        Append(response, "\r\n", 2);
        response->headersDone = 1;
    }
    if (!data || length == 0) return 0;
    // With 2000 bytes held, 48 are free, so a 100-byte write first sends the 2000 and then starts
    // the buffer afresh. Flushing before the direct path below also keeps earlier bytes ahead of
    // the large write.
    if (length > FreeSpace(response)) FlushResponse(response);
    if (length > static_cast<uint32_t>(POOL_BUFFER_SIZE)) {
        const uint8_t* bytes = static_cast<const uint8_t*>(data);
        for (uint32_t sent = 0; sent < length;) {
            // A record's content length is limited, so a large body is split into pieces of at
            // most FCGI_MAX_CONTENT.
            uint32_t piece = std::min(length - sent, FCGI_MAX_CONTENT);
            if (WriteFCGIStdout(response->fd, response->requestId, bytes + sent, piece) < 0) break;
            sent += piece;
        }
    } else {
        Append(response, data, length);
    }
    return length;
}

void FlushResponse(HttpResponse* response) {
    if (!response || response->ended || !response->buffer || response->buffer->length == 0) return;
    WriteFCGIStdout(response->fd, response->requestId, response->buffer->data,
                    static_cast<uint32_t>(response->buffer->length));
    // Emptied whatever the write returned, so the same bytes are not sent twice.
    response->buffer->length = 0;
}

// Sends nothing itself: it returns 1 while the response is open and its peer has not hung up,
// otherwise 0.
int SendEmptyStdout(HttpResponse* response) {
    if (!response || response->ended || response->fd < 0) return 0;
    return FCGIPeerHungUp(response->fd) ? 0 : 1;
}

// A second call does nothing while the response still exists. With an owner set, the response is
// gone on return, so callers must not touch it afterwards.
void EndHttpResponse(HttpResponse* response) {
    if (!response || response->ended) return;
    // Has to run before ended is set, because FlushResponse ignores an ended response.
    FlushResponse(response);
    WriteFCGIEndRequest(response->fd, response->requestId, response->appStatus);
    // Rounded up to the next millisecond: the clock is read in whole
    // milliseconds, so the pause that counts from here never ends early.
    response->endedAtMs = FCGIMonotonicMs() + 1;
    response->ended = 1;
    if (response->owner) FreeDetachedClient(response->owner);  // frees the response too
}

// Code 500 and codes not listed share the default text.
const char* HttpReasonText(uint32_t code) {
    switch (code) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 429: return "Too Many Requests";
    case 501: return "Not Implemented";
    case 503: return "Service Not Available";
    default: return "Internal Server Error";
    }
}

// Leaves the response open, so the caller still has to end it. The code is also kept in appStatus,
// which EndHttpResponse passes on in the end record.
int SendStatus(HttpResponse* response, uint32_t code, const char* reason) {
    if (Refused(response) || !reason || BreaksLine(reason)) return 0;
    response->appStatus = code;
    return SendBlock(response, kStatusSize, WEB_FMT_STATUS, code, reason);
}

int SendError(HttpResponse* response, uint32_t code) {
    return SendStatus(response, code, HttpReasonText(code));
}

int SendOptionsAllow(HttpResponse* response, const char* allowed) {
    if (Refused(response) || !allowed || BreaksLine(allowed)) return 0;
    response->appStatus = 200;
    return SendBlock(response, kStatusSize, WEB_FMT_OPTIONS, allowed);
}

// Sends the block and ends the response in one step; a return of 1 means the response may already
// be freed, while 0 means it was refused and is still open.
int SendRedirect(HttpResponse* response, const char* location) {
    if (Refused(response) || !location || BreaksLine(location)) return 0;
    response->appStatus = 302;
    SendBlock(response, kLocationSize, WEB_FMT_REDIRECT, location);
    EndHttpResponse(response);
    return 1;
}

// Ends the response like SendRedirect, but leaves appStatus as it was.
int SendXSendfile(HttpResponse* response, const char* path) {
    if (Refused(response) || !path || BreaksLine(path)) return 0;
    SendBlock(response, kLocationSize, WEB_FMT_XSENDFILE, path);
    EndHttpResponse(response);
    return 1;
}

void InitOutputStream(OutputStream* stream, OutputWriteFunction write, void* context) {
    stream->write = write;
    stream->context = context;
    stream->length = 0;
}

// Takes all of the data or returns 0. After a success at least one byte is still held, because a
// flush happens before the new bytes are added, not after.
int OutputStreamWrite(OutputStream* stream, const void* data, uint32_t length) {
    if (!stream || !data || length == 0) return 0;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    if (length <= static_cast<uint32_t>(OUTPUT_STREAM_SIZE)) {
        if (stream->length + length > static_cast<uint32_t>(OUTPUT_STREAM_SIZE) && !FlushPart(stream)) return 0;
        if (length == 1)
            stream->buffer[stream->length] = bytes[0];
        else
            std::memcpy(stream->buffer + stream->length, bytes, length);
        stream->length += static_cast<int32_t>(length);
        return 1;
    }
    // Held bytes must leave first to keep the order; if they cannot all go, none of the new data
    // is taken.
    if (stream->length > 0 && !FlushPart(stream)) return 0;
    // All but the final byte bypass the buffer: if 5000 bytes take this path, 4999 are written
    // directly and the last one becomes buffer[0].
    int32_t written = stream->write(stream->context, bytes, length - 1);
    if (written == static_cast<int32_t>(length - 1)) {
        stream->buffer[0] = bytes[length - 1];
        stream->length = 1;
        return 1;
    }
    stream->length = 0;
    return 0;
}

// Sends the held-back last byte too, so a trailing comma can no longer be taken back afterwards.
int FlushOutputStream(OutputStream* stream) {
    if (!stream) return 0;
    if (stream->length == 0) return 1;
    return FlushPart(stream);
}

int32_t ResponseStreamWrite(void* response, const void* data, uint32_t length) {
    return static_cast<int32_t>(WriteResponseBody(static_cast<HttpResponse*>(response), data, length));
}

int BeginResponseStream(HttpResponse* response, OutputStream* stream, const char* contentType) {
    if (!response || !stream) return 0;
    InitOutputStream(stream, ResponseStreamWrite, response);
    response->appStatus = 0;
    int ok = AddResponseHeader(response, "Content-Type", contentType);
    // The call stands left of && so that the second header is attempted even when the first was
    // refused.
    return AddResponseHeader(response, "Cache-Control", "no-cache") && ok;
}

int BeginJSONResponse(HttpResponse* response, OutputStream* stream) {
    return BeginResponseStream(response, stream, "application/json");
}

void EndJSONResponse(HttpResponse* response, OutputStream* stream) {
    // Moves the stream's bytes into the response first; once the response has ended,
    // WriteResponseBody would turn them away.
    FlushOutputStream(stream);
    EndHttpResponse(response);
}

void SendFileResponse(HttpResponse* response, const char* path) {
    // Only a regular file is sent, and a link is never followed: a link or a
    // device put in place of the file must not hand out what it points at.
    // O_NONBLOCK keeps a FIFO from holding the open.
    int fd = path ? open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK) : -1;
    struct stat st;
    // The check uses the open descriptor, not the path, so it applies to the very file that is
    // read below.
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        fd = -1;
        // Set after close, which may change errno; a successful fstat on a non-regular file gives
        // no error of its own to log.
        errno = EINVAL;
    }
    if (fd < 0) {
        // Saved before logging, since later calls may overwrite errno; a null path never reached
        // open, so it is reported as ENOENT.
        int error = path ? errno : ENOENT;
        OutputLog(LOG_SEV_ERROR, LOG_CAT_NONE, WEB_MSG_OPEN_FILE, path ? path : "", error, strerror(error));
        SendError(response, 404);
        EndHttpResponse(response);
        return;
    }
    uint8_t piece[kFileReadSize];
    for (;;) {
        ssize_t r = read(fd, piece, sizeof piece);
        // A read interrupted by a signal has delivered nothing and is simply repeated.
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        // The 512-byte pieces gather in the response buffer, so one record can carry several
        // reads.
        WriteResponseBody(response, piece, static_cast<uint32_t>(r));
    }
    close(fd);
    EndHttpResponse(response);
}
