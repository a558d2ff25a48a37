// fcgi.h - veltro's FastCGI responder: records, requests, responses, server.
//
// The web server connects to one unix stream socket and sends FastCGI 1
// records; the server parses them into an HttpRequest, calls the installed
// RequestHandler inline on the select thread, on a worker thread or hands the
// request to the handler's keeping, and writes STDOUT and END_REQUEST
// records. Parameters and output live in pooled 2048-byte buffers.
#pragma once

#include <pthread.h>
#include <semaphore.h>
#include <stdint.h>
#include <sys/select.h>
#include <sys/types.h>
#include <sys/un.h>

// ---------------------------------------------------------------------------
// Wire format (FastCGI 1). Every record starts with an 8-byte header:
//
//   offset  size  field
//        0     1  version, 1
//        1     1  type (FCGI_BEGIN_REQUEST ... FCGI_STDERR)
//        2     2  request id, big-endian
//        4     2  content length, big-endian
//        6     1  padding length
//        7     1  reserved
//
// then the content and the padding. BEGIN_REQUEST content (8 bytes): role
// (big-endian u16), flags (bit 0 keep connection), 5 reserved. END_REQUEST
// content (8 bytes): application status (big-endian u32), protocol status
// (0), 3 reserved. PARAMS content: name length, value length, name, value;
// a length below 128 is one byte, else four big-endian bytes with the top
// bit of the first set. Records written here have padding 0.
// ---------------------------------------------------------------------------
enum FCGIRecordType : uint8_t {
    FCGI_BEGIN_REQUEST = 1,
    FCGI_END_REQUEST = 3,
    FCGI_PARAMS = 4,
    FCGI_STDIN = 5,
    FCGI_STDOUT = 6,
    FCGI_STDERR = 7
};

constexpr uint8_t FCGI_VERSION = 1;
constexpr uint16_t FCGI_RESPONDER = 1;
constexpr uint8_t FCGI_KEEP_CONN = 1;
constexpr int FCGI_HEADER_SIZE = 8;
constexpr int FCGI_END_REQUEST_SIZE = 16;
constexpr uint32_t FCGI_MAX_CONTENT = 65535;

constexpr int POOL_BUFFER_SIZE = 2048;
// Bodies below this size are buffered before the handler runs; larger ones
// are streamed through a window of this size on a worker thread.
constexpr uint32_t BODY_STREAM_THRESHOLD = 8192;

struct PoolBuffer {
    PoolBuffer* next;  // free list and chain link
    int32_t length;    // bytes used
    uint8_t data[POOL_BUFFER_SIZE];
};

// Where a parameter's value lies in the request's paramsBuffer; length 0 is
// absent. Values are not terminated.
struct HeaderRef {
    uint16_t offset;
    uint16_t length;
};

enum HttpMethod : uint32_t {
    HTTP_OPTIONS = 0,
    HTTP_GET = 1,
    HTTP_HEAD = 2,
    HTTP_POST = 3,
    HTTP_PUT = 4,
    HTTP_DELETE = 5,
    HTTP_TRACE = 6,
    HTTP_CONNECT = 7
};

// Request flags.
constexpr uint8_t REQUEST_BEGUN = 0x01;
constexpr uint8_t REQUEST_PARAMS_DONE = 0x02;
constexpr uint8_t REQUEST_READY = 0x04;
constexpr uint8_t REQUEST_KEEP_CONN = 0x08;
constexpr uint8_t REQUEST_WORKER = 0x20;
constexpr uint8_t REQUEST_DETACHED = 0x40;

struct FCGIServer;
struct FCGIClient;

struct HttpRequest {
    uint16_t requestId;       // from BEGIN_REQUEST
    uint8_t role;             // only 1 (responder) is accepted
    uint8_t flags;            // REQUEST_*
    uint16_t stdinRemaining;  // content of the current STDIN record not yet read
    uint16_t bodyReadPos;     // buffered body bytes already handed to readers
    int32_t fd;               // the connection, -1 when none
    FCGIServer* server;       // whose pool the buffers come from
    uint32_t clientKeepAlive; // HTTP_CONNECTION began with "keep-alive"
    uint32_t https;           // second character of HTTPS is "n"
    char serverAddr[46];
    uint16_t serverPort;
    char remoteAddr[46];
    uint32_t contentLength;
    HttpMethod method;
    HeaderRef contentType, accept, cookie, acceptEncoding, acceptLanguage, userAgent, uri, query;
    // Host and Origin request headers: the REST dispatch refuses a state
    // change from a page of another origin.
    HeaderRef host, origin;
    PoolBuffer* paramsBuffer; // holds the request's PARAMS records
    uint8_t* body;            // the body buffer (allocated)
    uint32_t bodyReceived;    // body bytes stored in body

    // Record-layer state that bounds every copy from the wire.
    uint32_t bodyCapacity;    // bytes body can hold
    uint32_t stdinSkip;       // padding (or a skipped record's content) still to drop
    uint8_t stdinHeaderFill;  // bytes of a STDIN record header cut by the end of a read
    uint8_t stdinHeader[FCGI_HEADER_SIZE];
    uint8_t stdinEnded;       // the empty STDIN record that ends the body was seen
    uint32_t stdinDirect;     // body bytes read straight from the socket
};

struct HttpResponse {
    uint32_t ended;           // END_REQUEST sent; every writer refuses
    uint32_t headersDone;     // header block closed by its blank line
    uint16_t requestId;
    int32_t fd;
    FCGIServer* server;
    PoolBuffer* buffer;       // output collected before it goes out as STDOUT
    FCGIClient* owner;        // a detached copy freed when the response ends
    uint32_t appStatus;       // application status of END_REQUEST
    uint64_t endedAtMs;       // when END_REQUEST went out (FCGIMonotonicMs, rounded up)
};

struct FCGIClient {
    int32_t fd;               // -1 = slot free
    HttpRequest request;
    HttpResponse response;
    uint32_t draining;        // answered early: STDIN is read and dropped until its end
    // The pause after END_REQUEST: until this time nothing more is read
    // (unless draining), written or closed on the connection; 0 = none.
    uint64_t pauseUntilMs;
    uint32_t closeAfterPause; // the connection is closed when the pause is over
    // A whole request must have arrived by then, or the connection is
    // closed and its slot freed; 0 = no limit.
    uint64_t idleDeadlineMs;
};

// Called for a ready request. It ends the response, or sets REQUEST_WORKER
// (DelegateToWorker) or REQUEST_DETACHED (DetachRequest) and returns.
typedef void (*RequestHandler)(HttpRequest* request, HttpResponse* response, void* context);

struct FCGIServerConfig {
    // Connections that find every client slot taken wait here until one
    // is free, so it must hold every upstream connection the web server
    // may open at once (512 worker connections, two per proxied request).
    uint16_t backlog;         // 256
    uint16_t maxClients;      // 8
    uint16_t maxBuffers;      // 32
    uint16_t workerThreads;   // 4
    uint16_t workQueueSlots;  // 8, at most 32
    char socketPath[252];     // begins with "/", shorter than 108 characters
    RequestHandler handler;
    void* handlerContext;
    // Group of the socket file, which is mode 0660: one that the web
    // server's user belongs to. -1 keeps the process's own group.
    long socketGroup;
    // A send that cannot go on for this long fails, so that a peer that
    // stops reading cannot hold a thread for ever; 0 waits without limit.
    uint32_t sendTimeoutMs;   // 10000
    // A connection that has not sent a whole request this long after it
    // was accepted, or after the previous request on a kept connection, is
    // closed; body bytes arriving move the limit on. 0 waits without limit.
    uint32_t idleTimeoutMs;   // 5000
};

constexpr uint32_t MAX_WORK_QUEUE_SLOTS = 32;

// A connection answered off the select thread (worker, detached copy) that
// is closed by the select thread once the pause after its END_REQUEST is
// over, so that no other thread sleeps for it.
struct LingeringClose {
    int32_t fd;
    uint64_t closeAtMs;
};
constexpr int MAX_LINGERING_CLOSES = 64;

struct FCGIServer {
    FCGIServerConfig config;
    pthread_mutex_t mutex;    // buffer pool and the two queue masks
    sem_t workAvailable;      // one unit per queued request
    FCGIClient* workQueue;    // workQueueSlots entries
    uint32_t pendingMask;     // queue slot waiting for a worker
    uint32_t busyMask;        // queue slot being served
    int listenFd;
    struct sockaddr_un address;
    int32_t maxClients;
    int32_t clientCount;      // one past the highest slot in use
    FCGIClient* clients;      // maxClients entries
    int32_t buffersAllocated;
    PoolBuffer* freeBuffers;
    uint32_t running;
    int wakeFds[2];           // a pipe that wakes select for a new lingering close
    int32_t lingeringCount;   // under the mutex
    LingeringClose lingering[MAX_LINGERING_CLOSES];
};

// ---------------------------------------------------------------------------
// Records (fcgi_records.cpp)
// ---------------------------------------------------------------------------

// Parses the bytes of one read into the request; keepBuffer is set when the
// buffer became the request's paramsBuffer. 0 fails the connection.
int ParseFCGIRecords(HttpRequest* request, PoolBuffer* buffer, int* keepBuffer);
void ParseFCGIParams(HttpRequest* request, PoolBuffer* buffer, const uint8_t* content, uint16_t contentLength);
// One name or value length of a pair; -1 when the bytes run out.
int32_t ReadFCGINameValueLength(const uint8_t** cursor, uint32_t* remaining);
HttpMethod ParseRequestMethod(const char* text, uint32_t length);
// The STDIN records from offset to the end of a read.
int ReadFCGIStdin(HttpRequest* request, PoolBuffer* buffer, int offset, uint8_t* body, uint32_t* received);
// Blocking read of a streamed body: bytes (0 = end of the stream) or -1.
int32_t ReadFCGIStdinDirect(HttpRequest* request, uint8_t* destination, uint32_t size);
// Walks the STDIN records of one read and drops their content (a request
// answered before its body arrived); 0 on a record of another type.
int DrainFCGIStdinBytes(HttpRequest* request, const uint8_t* data, int length);
// Reads and drops what is left of the request's STDIN stream, for at most
// timeoutMs and at most the request's announced length plus record
// overhead; 1 when the stream's end was reached.
int DrainFCGIStdin(HttpRequest* request, uint32_t timeoutMs);

// Content bytes sent, 0 without content, -1 on a failed send.
int32_t WriteFCGIRecord(uint8_t type, int fd, uint16_t requestId, const void* data, uint32_t length);
int32_t WriteFCGIStdout(int fd, uint16_t requestId, const void* data, uint32_t length);
int32_t WriteFCGIStderr(int fd, uint16_t requestId, const void* data, uint32_t length);
// Sends the 16-byte END_REQUEST record. The pause that follows it is kept
// by whoever closes or reuses the connection (the server), not here.
void WriteFCGIEndRequest(int fd, uint16_t requestId, uint32_t applicationStatus);

// The pause after END_REQUEST, 5 ms: nothing more is written on the
// connection and it is not closed before it has passed. Measurements set
// it to 0.
extern uint32_t g_uiFCGIEndRequestPauseMs;
// CLOCK_MONOTONIC in milliseconds: the clock of the server's deadlines.
uint64_t FCGIMonotonicMs();
// 1 when the peer has closed or shut down its side of the connection
// (nothing is read or written to find out).
int FCGIPeerHungUp(int fd);

// ---------------------------------------------------------------------------
// Server (fcgi_server.cpp)
// ---------------------------------------------------------------------------

void InitFCGIServerConfig(FCGIServerConfig* config);
int StartFCGIServer(FCGIServer* server, const FCGIServerConfig* config);
[[noreturn]] void RunFCGIServer(FCGIServer* server);

int AcceptFCGIClient(FCGIServer* server, fd_set* readSet);
int ReadFCGIClient(FCGIServer* server, FCGIClient* client);
void CloseFCGIClient(FCGIServer* server, FCGIClient* client, fd_set* readSet, int slot);
void DetachFCGIClient(FCGIServer* server, FCGIClient* client, fd_set* readSet, int slot, int clear);
void DispatchFCGIRequest(FCGIServer* server, FCGIClient* client, fd_set* readSet, int slot);
void FreeDetachedClient(FCGIClient* copy);
// Closes fd at closeAtMs, on the select thread; at once when that time has
// passed. Any thread.
void CloseFCGIConnectionAt(FCGIServer* server, int fd, uint64_t closeAtMs);
void* FCGIWorkerThread(void* server);

PoolBuffer* AllocBuffer(FCGIServer* server);
void FreeBufferChain(FCGIServer* server, PoolBuffer* first);

void InitHttpRequest(FCGIServer* server, HttpRequest* request);
void ResetHttpRequest(HttpRequest* request);
int InitHttpResponse(HttpResponse* response, FCGIServer* server, int fd, uint16_t requestId);
void ReleaseHttpResponse(HttpResponse* response);

// For handlers: 1 when the flag was already set (go on), else set it and 0
// (return at once without touching the response).
int DelegateToWorker(HttpRequest* request);
int DetachRequest(HttpRequest* request);
int IsBodyComplete(const HttpRequest* request);
