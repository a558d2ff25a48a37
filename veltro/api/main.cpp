// main.cpp - veltro: the REST service behind the web server's FastCGI socket.
//
//   veltro [socket path]
//
// Without an argument the service listens on "/tmp/veltro.sock"; either path
// lies under the root prefix. It runs until it is killed; a failed start ends it with
// status 255.
#include <signal.h>

#include <cstdio>
#include <cstring>

#include "app_context.h"

namespace {

// The context lives for the life of the process and is too large for the
// stack.
AppContext g_appContext;
FCGIServer g_fcgiServer;

}  // namespace

int main(int argc, char** argv) {
    // The server puts the root prefix in front of the path.
    const char* socketPath = argc > 1 ? argv[1] : VELTRO_SOCKET_PATH;
    InitializeLog(argv[0], reinterpret_cast<void*>(1));
    // A record the log daemon cannot take reaches standard error instead,
    // so a service that fails to start is never silent.
    SetLogFallbackToStderr(1);

    signal(SIGPIPE, SIG_IGN);
    struct sigaction action {};
    action.sa_handler = sig_user2_handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGUSR2, &action, nullptr);

    if (!InitRestService(&g_appContext)) return 255;

    FCGIServerConfig config;
    InitFCGIServerConfig(&config);
    if (std::strlen(socketPath) >= sizeof config.socketPath) {
        std::fprintf(stderr, "%s: socket path too long\n", argv[0]);
        return 255;
    }
    std::snprintf(config.socketPath, sizeof config.socketPath, "%s", socketPath);
    config.handler = DoRestService;
    config.handlerContext = &g_appContext;
    // A parked long-poll keeps its parameters buffer and its response
    // buffer until the hub answers it: without room for the hub's full
    // waiting table, 16 parked requests would take the whole pool and every
    // other request would be refused.
    config.maxBuffers = static_cast<uint16_t>(config.maxBuffers + 2 * HUB_WAITING_SLOTS);
    if (!StartFCGIServer(&g_fcgiServer, &config)) {
        std::perror(SERVICE_MSG_SERVER_FAILED);
        return 255;
    }
    std::printf(SERVICE_MSG_LISTENING, socketPath);
    std::fflush(stdout);
    RunFCGIServer(&g_fcgiServer);
}
