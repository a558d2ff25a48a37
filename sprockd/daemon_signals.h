// daemon_signals.h - the daemon's process-wide flags and its signal handling.
//
// The handlers only store 1 into lock-free flags and, for SIGINT and SIGTERM,
// write one byte into a self-pipe that the server loop polls: a signal that
// arrives just before the loop starts waiting still wakes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <signal.h>

extern std::atomic<uint32_t> g_bSprockShutdown;       // SIGINT, SIGTERM
extern std::atomic<uint32_t> g_bSprockUpdateFirmware; // SIGUSR1, firmware update
extern std::atomic<uint32_t> g_bWatchShutdown;        // both of the above
extern std::atomic<uint8_t> g_bTimeSource;            // 0 NONE, 1 IEEE-1588, 2 GPS, 3 NTP

void sig_shutdown_handler(int signo);
void sig_update_firmware_handler(int signo);

// Creates the self-pipe (both ends non-blocking, close-on-exec) and installs
// the handlers: SIGINT and SIGTERM shut down, SIGUSR1 marks a firmware
// update, SIGHUP and SIGPIPE are ignored. Returns 1, or 0 with errno set
// (nothing installed).
int InstallSignalHandlers();

// The read end of the self-pipe, -1 before InstallSignalHandlers.
int SignalWakeFd();
// Empties the self-pipe after the server loop woke on it.
void DrainSignalWakeFd();

// Blocks SIGINT and SIGTERM in the calling thread while it lives, so that a
// thread created meanwhile inherits the mask and these signals reach the main
// thread; the old mask comes back at the end of the scope.
class ShutdownSignalsBlocked {
public:
    ShutdownSignalsBlocked();
    ~ShutdownSignalsBlocked();
    ShutdownSignalsBlocked(const ShutdownSignalsBlocked&) = delete;
    ShutdownSignalsBlocked& operator=(const ShutdownSignalsBlocked&) = delete;

private:
    sigset_t old_;
};
