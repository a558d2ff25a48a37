// daemon.h - sprockd's life cycle: start-up, serving, shutdown.
#pragma once

// Brings the daemon up, serves clients on the calling thread until SIGINT or
// SIGTERM, takes it down again. Returns the exit status: 0 after an orderly
// shutdown, 1 when it could not start serving (no signal handlers, no socket
// server, or no SPI link to the switch board).
int SprockdMain(int argc, char** argv);

inline constexpr int kServerInitAttempts = 2;
inline constexpr unsigned kServerRetryDelayMs = 1000;
