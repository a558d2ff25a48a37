// daemon.cpp - the daemon's start order and shutdown order.
//
// Start: log client, the active layout (the default one when none is),
// time settings, signal handling, socket server and IPC objects (a second
// attempt after removing stale objects), the configuration watch, the SPI
// link (which loads the active layout into the switch board), the time-sync
// thread, the time settings for the MCU, then serving on the main thread.
// Without an SPI link the daemon has nothing to serve and ends with status 1.
// The socket file that an earlier run left is replaced only once the
// exclusive creation of the IPC objects has shown that no other daemon runs
// on this root: removing it first would cut a running daemon off from every
// new client.
//
// Shutdown: the threads in the order time sync, SPI, ping, watch, then the
// socket server, which removes the IPC objects and leaves the socket file
// for the next start to remove. The time-sync thread goes first because it
// takes the link's queue mutex, which stopping the SPI link destroys.
#include "daemon.h"

#include <cstdio>
#include <string>

#include "config_watch.h"
#include "counters.h"
#include "daemon_signals.h"
#include "default_layout.h"
#include "hw_platform.h"
#include "firmware_update.h"
#include "ipc_objects.h"
#include "socket_server.h"
#include "spi_link.h"
#include "texts.h"
#include "time_sync.h"

int SprockdMain(int argc, char** argv) {
    const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "sprockd";
    const std::string socketPath = TavixRootedPath(TAVIX_SOCKET_PATH);

    InitializeLog(program, nullptr);
    // What the daemon cannot tell the log daemon (none runs yet, or it went
    // away) goes to standard error, so a start that fails is never silent.
    SetLogFallbackToStderr(1);
    SetReadyPin(0);

    // Before anything else runs: the switch board must have a layout to load.
    EnsureActiveLayout();

    // Unreadable settings read as all zero: time source NONE. The record is
    // kept for the MCU, which is sent it once the SPI link runs.
    OxTimeConfig timeConfig{};
    ReadOxTimeConfig(&timeConfig);
    g_bTimeSource = timeConfig.source;

    if (!InstallSignalHandlers()) {
        perror(SPROCKD_MSG_NO_SIGNALS);
        return 1;
    }

    SocketServer server;
    bool ready = false;
    for (int attempt = 1; attempt <= kServerInitAttempts && !ready; ++attempt) {
        if (InitSocketServer(server, TAVIX_SOCKET_PATH)) {
            ready = true;
            break;
        }
        perror(SPROCKD_MSG_INIT_SERVER_FAILED);
        if (attempt < kServerInitAttempts) {
            RemoveStaleIpc();
            SleepMs(kServerRetryDelayMs);
        }
    }
    if (!ready) {
        // Nothing was started and nothing is left behind: without the server
        // the daemon has nothing to serve.
        OutputLogU(LOG_SEV_FATAL, LOG_CAT_NONE, SPROCKD_MSG_SERVER_GAVE_UP, kServerInitAttempts);
        return 1;
    }

    WatchContext watch;
    if (!StartWatchThread(&watch, &server)) OutputLogU(LOG_SEV_WARN, LOG_CAT_NONE, SPROCKD_MSG_WATCH_NOT_STARTED);

    SpiLink link;
    link.handlers.counts = UpdateCounts;
    link.handlers.capabilities = ProcessCapabilities;
    // The MCU's clock reports reach the time sync within the link's idle
    // wait: it keeps pace with the wall clock's second.
    link.settings.idleWaitMs = hw::PacedMs(link.settings.idleWaitMs);
    InstallFirmwareHandlers(&link);
    if (!StartSpiThread(&link, &server)) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, SPROCKD_MSG_NO_SPI_THREAD);
        StopWatchThread(&watch);
        OutputLogU(LOG_SEV_INFO, LOG_CAT_NONE, SPROCKD_MSG_STOP_SERVER);
        ShutdownSocketServer(server);
        return 1;
    }
    StartTimeSyncThread(&link);
    StartPingThread();
    // The MCU learns the time source and the group and box ids that it
    // writes into timestamp trailers.
    QueueTimeConfig(&link, &timeConfig);

    OutputLogU(LOG_SEV_INFO, LOG_CAT_NONE, SPROCKD_MSG_LISTENING, socketPath.c_str());
    RunSocketServer(server, &link);
    StopFirmwareThreads();

    OutputLogU(LOG_SEV_INFO, LOG_CAT_NONE, SPROCKD_MSG_STOP_TIME);
    StopTimeSyncThread();
    OutputLogU(LOG_SEV_INFO, LOG_CAT_NONE, SPROCKD_MSG_STOP_SPI);
    StopSpiThread(&link);
    OutputLogU(LOG_SEV_INFO, LOG_CAT_NONE, SPROCKD_MSG_STOP_PING);
    StopPingThread();
    OutputLogU(LOG_SEV_INFO, LOG_CAT_NONE, SPROCKD_MSG_STOP_WATCH);
    StopWatchThread(&watch);
    OutputLogU(LOG_SEV_INFO, LOG_CAT_NONE, SPROCKD_MSG_STOP_SERVER);
    ShutdownSocketServer(server);
    return 0;
}
