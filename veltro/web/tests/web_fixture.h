// web_fixture.h - the web framework's server in the test process.
//
// TestWebServer starts the FastCGI server on "/tmp/veltro.sock" of the
// current root with a small handler table of the test's own (route text ->
// handler) and runs its select loop on a thread of its own. The server lives
// until the test process ends, as it does in the service.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "fcgi.h"
#include "fcgi_client.h"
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

// Client slots with a connection (read from the test's thread: a glance,
// for waiting).
inline int SlotsInUse(const FCGIServer* server) {
    int used = 0;
    for (int i = 0; i < server->maxClients; ++i) used += server->clients[i].fd >= 0;
    return used;
}

// Takes every client slot of the server with connections that began a
// request (and send nothing more); they hold their slots until closed.
inline std::vector<std::unique_ptr<tavixtest::FcgiConnection>> TakeEverySlot(TestWebServer& web) {
    std::vector<std::unique_ptr<tavixtest::FcgiConnection>> held;
    for (int i = 0; i < web.config.maxClients; ++i) {
        held.push_back(std::make_unique<tavixtest::FcgiConnection>(web.socketPath()));
        held.back()->send(tavixtest::FcgiBeginRequest(1));
    }
    tavixtest::WaitUntil([&] { return SlotsInUse(web.server) == web.config.maxClients; });
    return held;
}

// Sets the pause after END_REQUEST for one test.
struct PauseFor {
    explicit PauseFor(uint32_t ms) : saved(g_uiFCGIEndRequestPauseMs) { g_uiFCGIEndRequestPauseMs = ms; }
    ~PauseFor() { g_uiFCGIEndRequestPauseMs = saved; }
    PauseFor(const PauseFor&) = delete;
    PauseFor& operator=(const PauseFor&) = delete;
    uint32_t saved;
};

using Clock = std::chrono::steady_clock;

inline std::chrono::milliseconds Since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

}  // namespace webtest
