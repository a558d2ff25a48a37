// http.h - reading an HttpRequest and writing an HttpResponse.
//
// Handlers read parameter values, cookies, the query string, the body and
// uploads, and write CGI-style replies (header lines, a blank line, the
// body) carried in FastCGI STDOUT records. JSON replies go through the
// 1024-byte OutputStream. Every writer refuses quietly (0) once the response
// has ended.
#pragma once

#include <stdint.h>

#include "fcgi.h"

// ---------------------------------------------------------------------------
// Request side
// ---------------------------------------------------------------------------

struct QueryIterator {
    const char* cursor;
    uint16_t state;      // 1 = at a name, 2 = a name was returned, its value unread
    uint16_t remaining;  // characters left
};

struct CountedString {
    const char* text;    // not terminated
    uint16_t length;
};

// 1 when the value (non-empty, shorter than size) was copied and terminated.
int CopyRequestString(const HttpRequest* request, const HeaderRef* ref, char* destination, uint32_t size);
// The value inside paramsBuffer (not terminated) or none when ref is empty.
const char* GetRequestUri(const HttpRequest* request, const HeaderRef* ref);
// 1 when the cookie was found and its value (possibly empty) copied.
int GetRequestCookie(const HttpRequest* request, const char* name, char* destination, uint32_t size);

int InitQueryIterator(const HttpRequest* request, QueryIterator* iterator);
int NextQueryName(QueryIterator* iterator, CountedString* out);
int NextQueryValue(QueryIterator* iterator, CountedString* out);
int CountedStringEqualsNoCase(const CountedString* counted, const char* text);

int GetQueryParam(const HttpRequest* request, const char* name, char* destination, uint32_t size);
int GetQueryParamUInt(const HttpRequest* request, const char* name, uint32_t* out);
int GetQueryParamBool(const HttpRequest* request, const char* name, uint32_t* out);
int GetRequestHeaderOrParam(const HttpRequest* request, const HeaderRef* ref, const char* parameter,
                            char* destination, uint32_t size);
int GetRequestAccept(const HttpRequest* request, char* destination, uint32_t size);
int GetRequestContentType(const HttpRequest* request, char* destination, uint32_t size);

// A negative sourceLength reads up to the terminating zero. 0 on a bad or
// zero escape; input that does not fit is cut. The destination is always
// terminated.
int UrlDecode(char* destination, uint32_t size, const char* source, int32_t sourceLength);
uint32_t ParseHexDigits(const char* text, int count);
int HexDigitValue(char c);

// Bytes (0 = nothing more) or -1.
int32_t ReadRequestBody(HttpRequest* request, uint8_t* destination, uint32_t size);
// contentLength or -1; size must hold the whole body.
int32_t ReadRequestBodyFull(HttpRequest* request, uint8_t* destination, uint32_t size);
// The whole body in a buffer the caller frees, or none.
uint8_t* ReadRequestBodyAlloc(HttpRequest* request, uint32_t* length, uint32_t maximum);

enum UploadEventType : uint32_t { UPLOAD_BEGIN = 0, UPLOAD_END = 1, UPLOAD_DATA = 2 };

struct UploadEvent {
    uint32_t type;
    char name[128];          // begin events
    char filename[128];
    char contentType[128];
    const uint8_t* data;     // data events
    uint32_t length;
};

typedef void (*UploadCallback)(void* context, const UploadEvent* event);

// Raw bodies are delivered in pieces of at most this many bytes.
constexpr uint32_t UPLOAD_PIECE_SIZE = 3932;

// 1 when the whole upload (the first file of a multipart form, or the raw
// body) was delivered.
int ReadRequestUpload(HttpRequest* request, void* context, UploadCallback callback);

struct UploadFilterState {
    uint32_t active;
    uint32_t partsDelivered;
    void* callbackContext;
    UploadCallback callback;
};

typedef void (*MultipartEventFunction)(void* context, uint32_t event, const void* data);

struct MultipartRequestContext {
    HttpRequest* request;
    void* eventContext;
    MultipartEventFunction eventFunction;
};

int ParseMultipartRequest(HttpRequest* request, void* eventContext, MultipartEventFunction eventFunction);
int ReadRawUpload(HttpRequest* request, void* context, UploadCallback callback);
void UploadPartFilter(UploadFilterState* state, uint32_t event, const void* eventData);
int32_t MultipartReadCallback(MultipartRequestContext* context, uint8_t* destination, uint32_t size);
void MultipartEventCallback(MultipartRequestContext* context, uint32_t event, const void* eventData);

// ---------------------------------------------------------------------------
// Response side
// ---------------------------------------------------------------------------

int AddResponseHeader(HttpResponse* response, const char* name, const char* value);
// The length given (0 once ended or without data).
uint32_t WriteResponseBody(HttpResponse* response, const void* data, uint32_t length);
void FlushResponse(HttpResponse* response);
// Whether the connection is still there: 1 while the peer has neither hung
// up nor failed. Writes nothing (an empty STDOUT record before the headers
// ends the reply for the web server).
int SendEmptyStdout(HttpResponse* response);
void EndHttpResponse(HttpResponse* response);

int SendStatus(HttpResponse* response, uint32_t code, const char* reason);
int SendError(HttpResponse* response, uint32_t code);
const char* HttpReasonText(uint32_t code);
int SendOptionsAllow(HttpResponse* response, const char* allowed);
int SendRedirect(HttpResponse* response, const char* location);
int SendXSendfile(HttpResponse* response, const char* path);

constexpr int OUTPUT_STREAM_SIZE = 1024;

typedef int32_t (*OutputWriteFunction)(void* context, const void* data, uint32_t length);

struct OutputStream {
    void* context;
    OutputWriteFunction write;
    uint8_t buffer[OUTPUT_STREAM_SIZE];
    int32_t length;
};

void InitOutputStream(OutputStream* stream, OutputWriteFunction write, void* context);
int OutputStreamWrite(OutputStream* stream, const void* data, uint32_t length);
int FlushOutputStream(OutputStream* stream);

int BeginResponseStream(HttpResponse* response, OutputStream* stream, const char* contentType);
int BeginJSONResponse(HttpResponse* response, OutputStream* stream);
void EndJSONResponse(HttpResponse* response, OutputStream* stream);
int32_t ResponseStreamWrite(void* response, const void* data, uint32_t length);
void SendFileResponse(HttpResponse* response, const char* path);
