// Fuzzes the parameter pairs of one PARAMS record, then every reader of the
// values they name.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fcgi.h"
#include "http.h"
#include "tavix_base.h"

// Copies the input into one stack buffer, parses it as name/value pairs into a request, and then
// calls the readers of header values, cookies, query and Accept on whatever the parser stored. The
// server is zeroed and given a working mutex before the request is tied to it. Readers resolve
// their references against paramsBuffer, so it is set before the first of them runs.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = (DisableConsoleLogging(), true);
    (void)quiet;
    if (size > POOL_BUFFER_SIZE) return 0;
    FCGIServer server;
    std::memset(&server, 0, sizeof server);
    pthread_mutex_init(&server.mutex, nullptr);
    PoolBuffer buffer{};
    std::memcpy(buffer.data, data, size);
    buffer.length = static_cast<int32_t>(size);
    HttpRequest request;
    InitHttpRequest(&server, &request);
    request.paramsBuffer = &buffer;
    ParseFCGIParams(&request, &buffer, buffer.data, static_cast<uint16_t>(size));

    char value[128];
    const HeaderRef* refs[] = {&request.contentType, &request.accept, &request.cookie, &request.acceptEncoding,
                               &request.acceptLanguage, &request.userAgent, &request.uri, &request.query};
    for (const HeaderRef* ref : refs) {
        CopyRequestString(&request, ref, value, sizeof value);
        GetRequestUri(&request, ref);
    }
    GetRequestCookie(&request, "SessionId", value, 64);
    QueryIterator it;
    if (InitQueryIterator(&request, &it)) {
        CountedString name, text;
        while (NextQueryName(&it, &name))
            if (it.state == 2) NextQueryValue(&it, &text);
    }
    GetQueryParam(&request, "x", value, sizeof value);
    uint32_t number;
    GetQueryParamBool(&request, "current", &number);
    GetRequestAccept(&request, value, sizeof value);
    // The buffer is a local, not a pool allocation, so the request lets go of it before both end.
    request.paramsBuffer = nullptr;
    pthread_mutex_destroy(&server.mutex);
    return 0;
}
