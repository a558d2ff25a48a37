// config_watch.cpp - follows the three store directories with inotify.
//
// One read of the inotify descriptor gives at most one notification, for the
// directory of its first event; changes that arrive together give one. The
// stores write a record into a temporary file (".<id>.XXXXXX") that they
// rename over the record while holding the record's own file open: events
// of the temporary files are passed over, so that one save gives one event
// of the record's name (its close after writing, or its creation), and
// rewriting a saved layout sends nothing, as a rewrite in place would.
#include "config_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "daemon_signals.h"
#include "socket_server.h"
#include "texts.h"

namespace {

struct WatchedDirectory {
    const char* path;
    uint32_t events;
    uint8_t notification;
};

constexpr WatchedDirectory g_WatchedDirectories[] = {
    {"/var/hwconfig/layouts", IN_CREATE | IN_DELETE, TAVIX_MSG_LAYOUTS_CHANGED},
    {"/var/hwconfig/rules", IN_CLOSE_WRITE | IN_DELETE, TAVIX_MSG_RULES_CHANGED},
    {"/var/hwconfig/filters", IN_CLOSE_WRITE | IN_DELETE, TAVIX_MSG_FILTERS_CHANGED},
};
constexpr size_t kWatchCount = sizeof g_WatchedDirectories / sizeof g_WatchedDirectories[0];

// One inotify event record with a name of up to 255 bytes and its NUL.
constexpr size_t kReadSize = sizeof(inotify_event) + 256;

bool ShouldRun(const WatchContext& ctx) { return ctx.running.load() != 0 && g_bWatchShutdown.load() == 0; }

// The notification of the first event of a read, or 0 for none.
uint8_t NotificationFor(const uint8_t* buffer, ssize_t length, const int* watches) {
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        for (size_t i = 0; i < kWatchCount; ++i) {
            if (event->wd != watches[i]) continue;
            if (event->len > 0 && event->name[0] == '.') break;
            return g_WatchedDirectories[i].notification;
        }
    }
    return 0;
}

void WatchThread(WatchContext* ctx) {
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, SPROCKD_MSG_INOTIFY_INIT, err, strerror(err));
        ctx->running = 0;
        return;
    }
    int watches[kWatchCount];
    bool watching = true;
    for (size_t i = 0; i < kWatchCount && watching; ++i) {
        const std::string path = TavixRootedPath(g_WatchedDirectories[i].path);
        watches[i] = inotify_add_watch(fd, path.c_str(), g_WatchedDirectories[i].events);
        if (watches[i] < 0) {
            int err = errno;
            OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, SPROCKD_MSG_INOTIFY_WATCH, g_WatchedDirectories[i].path, err,
                       strerror(err));
            watching = false;
        }
    }
    alignas(inotify_event) uint8_t buffer[kReadSize];
    while (watching && ShouldRun(*ctx)) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {ctx->wakeFd, POLLIN, 0}};
        if (poll(fds, 2, static_cast<int>(ctx->pollMs)) <= 0 || (fds[0].revents & POLLIN) == 0) continue;
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0 || !ShouldRun(*ctx)) continue;
        uint8_t type = NotificationFor(buffer, n, watches);
        if (type == 0) continue;
        std::lock_guard<std::recursive_mutex> lock(ctx->server->mutex);
        NotifyConfigChanged(*ctx->server, type);
    }
    OutputLogU(LOG_SEV_INFO, LOG_CAT_NONE, SPROCKD_MSG_WATCH_END);
    ctx->running = 0;
    close(fd);
}

}  // namespace

int StartWatchThread(WatchContext* ctx, SocketServer* server) {
    if (ctx == nullptr || server == nullptr) return 0;
    ctx->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (ctx->wakeFd < 0) return 0;
    ctx->server = server;
    ctx->running = 1;
    try {
        ShutdownSignalsBlocked blocked;
        ctx->thread = std::thread(WatchThread, ctx);
    } catch (const std::system_error&) {
        ctx->running = 0;
        close(ctx->wakeFd);
        ctx->wakeFd = -1;
        return 0;
    }
    return 1;
}

void StopWatchThread(WatchContext* ctx) {
    if (ctx == nullptr) return;
    ctx->running = 0;
    if (ctx->wakeFd >= 0) {
        uint64_t one = 1;
        ssize_t ignored = write(ctx->wakeFd, &one, sizeof one);
        (void)ignored;
    }
    if (ctx->thread.joinable()) ctx->thread.join();
    if (ctx->wakeFd >= 0) close(ctx->wakeFd);
    ctx->wakeFd = -1;
}

void StartPingThread() {}
void StopPingThread() {}
