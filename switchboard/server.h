// server.h - the switchboard program around the board's core.
//
// It serves, under the root, the devices that the sim platform layer of
// sprockd connects to, and a control socket:
//
//   "/dev/spidev1.0"            one host at a time; 4096 bytes in, 4096 back
//   "/dev/gpio/ws_slave"        'E' to every reader after each answer
//   "/dev/gpio/ws_pps"          'P' to every reader once a second of the board
//   "/dev/gpio/ws_ready"        the host writes '0' or '1'
//   "/var/run/switchboard.sock" control, one request per line (control.cpp)
#pragma once

#include <cstdint>

namespace sb {

inline constexpr const char* kControlSocketPath = "/var/run/switchboard.sock";

struct ServerOptions {
    uint32_t secondMs = 1000;      // real milliseconds per second of the board's clock
    uint32_t slaveDelayUs = 0;     // pause between an answer and WS_SLAVE
    uint32_t restartSeconds = 5;   // silence of a restarting appliance
};

// Runs until SIGINT or SIGTERM; returns the exit status.
int RunSwitchboard(const ServerOptions& options);

}  // namespace sb
