// daemon_signals.cpp - process-wide flags, signal handlers and the self-pipe.
#include "daemon_signals.h"

#include <cerrno>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

// The handlers reach the rest of the daemon through lock-free atomics and one non-blocking pipe,
// so they neither take a lock nor wait. InstallSignalHandlers has to run before the server loop
// polls SignalWakeFd; after a wake-up DrainSignalWakeFd empties the pipe, or the next poll would
// return at once.
static_assert(std::atomic<uint32_t>::is_always_lock_free, "flags are set from signal handlers");
static_assert(std::atomic<uint8_t>::is_always_lock_free, "flags are set from signal handlers");

std::atomic<uint32_t> g_bSprockShutdown{0};
std::atomic<uint32_t> g_bSprockUpdateFirmware{0};
std::atomic<uint32_t> g_bWatchShutdown{0};
std::atomic<uint8_t> g_bTimeSource{0};

namespace {

int g_iWakePipe[2] = {-1, -1};

void WakeMainLoop() {
    // The interrupted code may be about to read errno, which write can change; it is put back
    // below.
    int saved = errno;
    if (g_iWakePipe[1] >= 0) {
        char byte = 1;
        // A full pipe already holds a wake-up; nothing is lost by failing.
        ssize_t n = write(g_iWakePipe[1], &byte, 1);
        (void)n;
    }
    errno = saved;
}

}  // namespace

void sig_shutdown_handler(int) {
    g_bSprockShutdown.store(1);
    g_bWatchShutdown.store(1);
    WakeMainLoop();
}

void sig_update_firmware_handler(int) {
    g_bSprockUpdateFirmware.store(1);
    g_bWatchShutdown.store(1);
}

int InstallSignalHandlers() {
    // The pipe exists before the first handler does, so an early signal finds a write end. A
    // repeated call keeps the pipe.
    if (g_iWakePipe[0] < 0 && pipe2(g_iWakePipe, O_NONBLOCK | O_CLOEXEC) != 0) return 0;

    struct Row {
        int signo;
        void (*handler)(int);
    } const rows[] = {
        {SIGINT, sig_shutdown_handler},
        {SIGTERM, sig_shutdown_handler},
        {SIGHUP, SIG_IGN},
        {SIGPIPE, SIG_IGN},
        {SIGUSR1, sig_update_firmware_handler},
    };
    for (const Row& row : rows) {
        struct sigaction action = {};
        action.sa_handler = row.handler;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        if (sigaction(row.signo, &action, nullptr) != 0) return 0;
    }
    return 1;
}

int SignalWakeFd() { return g_iWakePipe[0]; }

void DrainSignalWakeFd() {
    char buffer[64];
    // The read end is non-blocking: an empty pipe gives -1 and ends the loop.
    while (g_iWakePipe[0] >= 0 && read(g_iWakePipe[0], buffer, sizeof buffer) > 0) {
    }
}

ShutdownSignalsBlocked::ShutdownSignalsBlocked() {
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &block, &old_);
}

ShutdownSignalsBlocked::~ShutdownSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
