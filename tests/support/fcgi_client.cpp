// fcgi_client.cpp - a raw FastCGI client for the web framework's tests.
#include "fcgi_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "sprockd_process.h"

namespace tavixtest {

// Builds FastCGI records byte by byte and exchanges them over a Unix stream socket, so that a test
// controls ids, padding and splitting itself. A request is a begin record followed by a parameter
// stream and an input stream, each closed by an empty record. FcgiConnection sends such bytes, and
// readReply() gathers records until the end record, a failed read or the timeout. Numbers wider
// than a byte travel high byte first.
Bytes FcgiRecord(uint8_t type, uint16_t id, const Bytes& content, uint8_t padding) {
    Bytes out = {1, type, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id),
                 static_cast<uint8_t>(content.size() >> 8), static_cast<uint8_t>(content.size()), padding, 0};
    // The header's length field has 16 bits, so content must not exceed 65535 bytes; 300 bytes are
    // announced as 1 and 44.
    out.insert(out.end(), content.begin(), content.end());
    out.insert(out.end(), padding, 0);
    return out;
}

Bytes FcgiBeginRequest(uint16_t id, uint16_t role, uint8_t flags) {
    return FcgiRecord(1, id, {static_cast<uint8_t>(role >> 8), static_cast<uint8_t>(role), flags, 0, 0, 0, 0, 0});
}

namespace {

// Lengths below 128 take one byte; longer ones take four, marked by the top bit, so 300 becomes 80
// 00 01 2c in hex.
void PutLength(Bytes& out, size_t length) {
    if (length < 128) {
        out.push_back(static_cast<uint8_t>(length));
        return;
    }
    out.push_back(static_cast<uint8_t>(0x80 | (length >> 24)));
    out.push_back(static_cast<uint8_t>(length >> 16));
    out.push_back(static_cast<uint8_t>(length >> 8));
    out.push_back(static_cast<uint8_t>(length));
}

}  // namespace

Bytes FcgiPairs(const FcgiParamList& params) {
    Bytes out;
    for (const auto& [name, value] : params) {
        // Both lengths precede both strings: A=bc becomes 1, 2, A, b, c.
        PutLength(out, name.size());
        PutLength(out, value.size());
        out.insert(out.end(), name.begin(), name.end());
        out.insert(out.end(), value.begin(), value.end());
    }
    return out;
}

Bytes FcgiParams(uint16_t id, const FcgiParamList& params) {
    // One empty record already closes the stream; a second would fall outside it.
    if (params.empty()) return FcgiRecord(4, id, {});
    return Concat({FcgiRecord(4, id, FcgiPairs(params)), FcgiRecord(4, id, {})});
}

Bytes FcgiStdin(uint16_t id, const std::string& body, size_t pieceSize, bool pad) {
    Bytes out;
    // pieceSize must not be 0, or the loop would never advance. An empty body skips the loop and
    // leaves just the closing record.
    for (size_t at = 0; at < body.size(); at += pieceSize) {
        std::string piece = body.substr(at, pieceSize);
        // Rounds the content up to a multiple of 8: 13 bytes get 3 of padding, and the outer
        // modulo turns 8 into 0 for 16 bytes.
        uint8_t padding = pad ? static_cast<uint8_t>((8 - piece.size() % 8) % 8) : 0;
        Bytes record = FcgiRecord(5, id, Bytes(piece.begin(), piece.end()), padding);
        out.insert(out.end(), record.begin(), record.end());
    }
    Bytes end = FcgiRecord(5, id, {});
    out.insert(out.end(), end.begin(), end.end());
    return out;
}

Bytes FcgiRequest(uint16_t id, const FcgiParamList& params, const std::string& body, uint8_t flags) {
    return Concat({FcgiBeginRequest(id, 1, flags), FcgiParams(id, params), FcgiStdin(id, body)});
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

FcgiConnection::FcgiConnection(const std::string& socketPath) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must fit with its terminating zero; a longer one is not cut short, and no
    // connection is attempted.
    if (socketPath.size() >= sizeof address.sun_path) return;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) close();
}

FcgiConnection::~FcgiConnection() { close(); }

void FcgiConnection::close() {
    if (fd_ >= 0) ::close(fd_);
    // Keeps a later close, such as the destructor's, from closing a descriptor number that has
    // been reused.
    fd_ = -1;
}

bool FcgiConnection::send(const Bytes& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // The socket may accept part of the data, so the loop resumes at sent. MSG_NOSIGNAL makes
        // a peer that hung up show as an error here, where SIGPIPE would end the test program.
        ssize_t r = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (r <= 0) return false;
        sent += static_cast<size_t>(r);
    }
    return true;
}

bool FcgiConnection::readRecord(FcgiRecordIn* record, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The reads below share one deadline; the floor of 0 keeps a passed deadline from giving a
    // negative timeout.
    auto left = [&] {
        return std::max(std::chrono::milliseconds(0),
                        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    };
    Bytes header = ReadBytes(fd_, 8, left());
    if (header.size() != 8) return false;
    size_t length = static_cast<size_t>(header[4]) << 8 | header[5];
    Bytes content = ReadBytes(fd_, length, left());
    if (content.size() != length) return false;
    // Padding has to be taken off the stream, or the next header would be read from inside it.
    if (header[6] && ReadBytes(fd_, header[6], left()).size() != header[6]) return false;
    // Filled in only once the whole record has arrived, so a false result leaves the caller's
    // record untouched.
    record->header = header;
    record->type = header[1];
    record->id = static_cast<uint16_t>(header[2] << 8 | header[3]);
    record->content = std::move(content);
    return true;
}

// Returns whatever arrived, also after a timeout; ended tells a complete reply from a partial one.
FcgiReply FcgiConnection::readReply(std::chrono::milliseconds timeout) {
    FcgiReply reply;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    FcgiRecordIn record;
    while (std::chrono::steady_clock::now() < deadline &&
           readRecord(&record, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()))) {
        reply.records.push_back(record);
        // Output may be spread over several records, so their contents are joined in order of
        // arrival.
        if (record.type == 6) reply.out.append(record.content.begin(), record.content.end());
        if (record.type == 3) {
            reply.ended = true;
            reply.endRecord = record.header;
            reply.endRecord.insert(reply.endRecord.end(), record.content.begin(), record.content.end());
            // The status is the first four content bytes: 0, 0, 1, 2 give 258. Shorter content
            // leaves appStatus as it was.
            if (record.content.size() >= 4)
                reply.appStatus = static_cast<uint32_t>(record.content[0]) << 24 | record.content[1] << 16 |
                                  record.content[2] << 8 | record.content[3];
            // Stopping here leaves the records of a following reply on a kept connection for the
            // next call.
            break;
        }
    }
    return reply;
}

bool FcgiConnection::waitClosed(std::chrono::milliseconds timeout) {
    return WaitForHangUp(fd_, timeout);
}

}  // namespace tavixtest
