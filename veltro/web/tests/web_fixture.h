// web_fixture.h - the web framework's server in the test process.
//
// TestWebServer starts the FastCGI server on "/tmp/veltro.sock" of the
// current root with a small handler table of the test's own (route text ->
// handler) and runs its select loop on a thread of its own. The server lives
// until the test process ends, as it does in the service.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <thread>

#include "fcgi.h"
#include "http.h"
#include "temp_root.h"

namespace webtest {

using Handler = std::function<void(HttpRequest*, HttpResponse*)>;

class TestWebServer {
public:
    explicit TestWebServer(const tavixtest::TempRoot& root) : root_(root) { InitFCGIServerConfig(&config); }

    // Routes and config are read by the server's threads: set them first.
    std::map<std::string, Handler> routes;
    FCGIServerConfig config;

    bool start() {
        std::snprintf(config.socketPath, sizeof config.socketPath, "%s", "/tmp/veltro.sock");
        config.handler = &TestWebServer::Dispatch;
        config.handlerContext = this;
        server = new FCGIServer;  // never freed: worker threads run until the process ends
        if (!StartFCGIServer(server, &config)) return false;
        std::thread([s = server] { RunFCGIServer(s); }).detach();
        return true;
    }

    std::string socketPath() const { return root_.path("/tmp/veltro.sock"); }

    FCGIServer* server = nullptr;

    static std::string Uri(const HttpRequest* request) {
        const char* uri = GetRequestUri(request, &request->uri);
        return uri ? std::string(uri, request->uri.length) : std::string();
    }

private:
    static void Dispatch(HttpRequest* request, HttpResponse* response, void* context) {
        auto* self = static_cast<TestWebServer*>(context);
        auto it = self->routes.find(Uri(request));
        if (it == self->routes.end()) {
            SendError(response, 404);
            EndHttpResponse(response);
            return;
        }
        it->second(request, response);
    }

    const tavixtest::TempRoot& root_;
};

// A plain text reply.
inline void ReplyText(HttpResponse* response, const std::string& text) {
    AddResponseHeader(response, "Content-Type", "text/plain");
    WriteResponseBody(response, text.data(), static_cast<uint32_t>(text.size()));
    EndHttpResponse(response);
}

}  // namespace webtest
