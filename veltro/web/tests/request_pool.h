// request_pool.h - requests parsed from record bytes outside a server.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fcgi.h"
#include "fcgi_client.h"
#include "http.h"

namespace webtest {

using tavixtest::Bytes;

// A pool for requests parsed outside a running server.
struct Pool {
    Pool() {
        std::memset(&server, 0, sizeof server);
        pthread_mutex_init(&server.mutex, nullptr);
        server.config.maxBuffers = 64;
        InitHttpRequest(&server, &request);
    }
    ~Pool() {
        ResetHttpRequest(&request);
        // The server never frees its buffers; the test's pool does.
        while (PoolBuffer* buffer = server.freeBuffers) {
            server.freeBuffers = buffer->next;
            delete buffer;
        }
        pthread_mutex_destroy(&server.mutex);
    }

    // Feeds the bytes as reads of at most 2048 bytes each, cut at the
    // given offsets; false when a parse failed.
    bool feed(const Bytes& bytes, std::vector<size_t> cuts = {}) {
        cuts.push_back(bytes.size());
        size_t at = 0;
        for (size_t cut : cuts) {
            while (at < cut) {
                size_t n = std::min<size_t>(cut - at, POOL_BUFFER_SIZE);
                PoolBuffer* buffer = AllocBuffer(&server);
                std::memcpy(buffer->data, bytes.data() + at, n);
                buffer->length = static_cast<int32_t>(n);
                int keep = 0;
                int ok = ParseFCGIRecords(&request, buffer, &keep);
                if (!keep) FreeBufferChain(&server, buffer);
                if (!ok) return false;
                at += n;
            }
        }
        return true;
    }

    std::string ref(const HeaderRef& r) {
        const char* text = GetRequestUri(&request, &r);
        return text ? std::string(text, r.length) : std::string();
    }

    FCGIServer server;
    HttpRequest request;
};

// Both ends of a connected pair.
struct Pair {
    Pair() { socketpair(AF_UNIX, SOCK_STREAM, 0, fds); }
    ~Pair() {
        close(fds[0]);
        close(fds[1]);
    }
    int fds[2];
};

}  // namespace webtest
