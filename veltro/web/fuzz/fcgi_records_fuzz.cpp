// Fuzzes the record layer with what a web server could send: the bytes are
// cut into reads (the first byte picks the read size) and parsed into one
// request, which is then read the way handlers read it.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fcgi.h"
#include "http.h"
#include "tavix_base.h"

namespace {

void ReadLikeAHandler(HttpRequest* request) {
    char value[256];
    GetRequestCookie(request, "SessionId", value, 64);
    GetQueryParam(request, "portMask", value, sizeof value);
    uint32_t number;
    GetQueryParamUInt(request, "id", &number);
    GetRequestAccept(request, value, sizeof value);
    GetRequestContentType(request, value, sizeof value);
    uint8_t body[1024];
    while (ReadRequestBody(request, body, sizeof body) > 0) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = (DisableConsoleLogging(), true);
    (void)quiet;
    static FCGIServer server = [] {
        FCGIServer s;
        std::memset(&s, 0, sizeof s);
        pthread_mutex_init(&s.mutex, nullptr);
        s.config.maxBuffers = 64;
        return s;
    }();
    if (size < 1) return 0;
    size_t piece = 1 + data[0] % POOL_BUFFER_SIZE;
    ++data;
    --size;
    HttpRequest request;
    InitHttpRequest(&server, &request);
    for (size_t at = 0; at < size;) {
        size_t n = size - at < piece ? size - at : piece;
        PoolBuffer* buffer = AllocBuffer(&server);
        if (!buffer) break;
        std::memcpy(buffer->data, data + at, n);
        buffer->length = static_cast<int32_t>(n);
        int keep = 0;
        int ok = ParseFCGIRecords(&request, buffer, &keep);
        if (!keep) FreeBufferChain(&server, buffer);
        at += n;
        if (!ok) break;
        if (request.flags & REQUEST_READY) {
            request.flags &= static_cast<uint8_t>(~REQUEST_WORKER);  // no socket to stream from
            ReadLikeAHandler(&request);
            ResetHttpRequest(&request);
        }
    }
    ResetHttpRequest(&request);
    return 0;
}
