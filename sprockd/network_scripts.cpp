// network_scripts.cpp - requests 10 and 11: resetting the management
// network's settings to their defaults and applying them, both done by the
// platform's scripts. No client is served while a script runs.
//
// The script's path goes to the shell as an argument, never as command text,
// so no character of the root prefix is read by the shell.
#include "network_scripts.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "requests.h"
#include "socket_server.h"
#include "texts.h"

extern char** environ;

namespace {

int ReplyResult(const DispatchRequest& request, bool ok) {
    SocketServer& server = request.server;
    InitResponse(server.sendBuffer.get(), TAVIX_MSG_RESULT, request.requestId, sizeof(TavixResponse),
                 ok ? TAVIX_RESULT_OK : TAVIX_RESULT_FAILED);
    return SendToClient(server, request.slot, server.sendBuffer.get(), sizeof(TavixResponse));
}

int RunLogged(const char* script, const char* done, const char* failed) {
    if (RunPlatformScript(script) == 0) {
        OutputLogU(LOG_SEV_INFO, LOG_CAT_NONE, "%s", done);
        return 1;
    }
    OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, failed, script);
    return 0;
}

}  // namespace

int RunPlatformScript(const char* appliancePath) {
    const std::string path = TavixRootedPath(appliancePath);
    if (path.empty()) return -1;
    // The daemon ignores SIGHUP and SIGPIPE and its threads block signals;
    // the script starts with the defaults.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGHUP, SIGPIPE, SIGINT, SIGTERM, SIGUSR1}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    char shell[] = "/bin/sh", dashC[] = "-c", run[] = "\"$0\"";
    char* argv[] = {shell, dashC, run, const_cast<char*>(path.c_str()), nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, shell, nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int ResetNetworkDefaults() {
    return RunLogged(SPROCKD_SCRIPT_LOAD_NETWORK_DEFAULTS, SPROCKD_MSG_NETWORK_RESET_DONE,
                     SPROCKD_MSG_NETWORK_RESET_FAILED);
}

int ApplyNetworkSettings() {
    return RunLogged(SPROCKD_SCRIPT_UPDATE_NETWORK_SETTINGS, SPROCKD_MSG_NETWORK_APPLIED,
                     SPROCKD_MSG_NETWORK_APPLY_FAILED);
}

int HandleResetNetwork(const DispatchRequest& request) {
    OutputLogU(LOG_SEV_INFO, LOG_CAT_NONE, SPROCKD_MSG_RESET_NETWORK);
    return ReplyResult(request, ResetNetworkDefaults() == 1);
}

int HandleRestartNetwork(const DispatchRequest& request) {
    OutputLogU(LOG_SEV_INFO, LOG_CAT_NONE, SPROCKD_MSG_RESTART_NETWORK);
    return ReplyResult(request, ApplyNetworkSettings() == 1);
}
