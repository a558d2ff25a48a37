// fcgi_client.h - a raw FastCGI client for the web framework's tests.
//
// Builds records byte by byte (so that tests can also build wrong ones),
// sends them over a unix stream connection and reads the reply's records
// back with every header byte kept for checks.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tavixtest {

using Bytes = std::vector<uint8_t>;
using FcgiParamList = std::vector<std::pair<std::string, std::string>>;

// One record: header (version 1, the type, the id, the content's length,
// the padding length, 0) then content and padding (zero bytes).
Bytes FcgiRecord(uint8_t type, uint16_t id, const Bytes& content, uint8_t padding = 0);
Bytes FcgiBeginRequest(uint16_t id, uint16_t role = 1, uint8_t flags = 0);
// Name-value pairs; lengths of 128 or more take four bytes.
Bytes FcgiPairs(const FcgiParamList& params);
// One PARAMS record with all pairs (none without pairs), then the empty
// PARAMS record.
Bytes FcgiParams(uint16_t id, const FcgiParamList& params);
// The body in STDIN records of at most pieceSize bytes, each padded to a
// multiple of 8 when pad is set, then the empty STDIN record.
Bytes FcgiStdin(uint16_t id, const std::string& body, size_t pieceSize = 32768, bool pad = false);
// BEGIN_REQUEST, PARAMS and STDIN of one request.
Bytes FcgiRequest(uint16_t id, const FcgiParamList& params, const std::string& body = {}, uint8_t flags = 0);
Bytes Concat(std::initializer_list<Bytes> parts);

struct FcgiRecordIn {
    Bytes header;  // the 8 header bytes as received
    uint8_t type = 0;
    uint16_t id = 0;
    Bytes content;
};

struct FcgiReply {
    std::vector<FcgiRecordIn> records;
    std::string out;        // the STDOUT contents, joined
    bool ended = false;     // an END_REQUEST record arrived
    uint32_t appStatus = 0;
    Bytes endRecord;        // the 16 bytes of END_REQUEST
};

class FcgiConnection {
public:
    // Connects to the host path of a unix socket; ok() tells whether it did.
    explicit FcgiConnection(const std::string& socketPath);
    // Takes over a connected descriptor (one end of a socket pair).
    explicit FcgiConnection(int fd) : fd_(fd) {}
    ~FcgiConnection();
    FcgiConnection(const FcgiConnection&) = delete;
    FcgiConnection& operator=(const FcgiConnection&) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    bool send(const Bytes& bytes);
    // One record; false when the stream ended or the time ran out.
    bool readRecord(FcgiRecordIn* record, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Records up to and including END_REQUEST (or until the stream ends).
    FcgiReply readReply(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // True when the server closes the connection within the time.
    bool waitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    void close();

private:
    int fd_ = -1;
};

}  // namespace tavixtest
