// sprockd_process.h - the real hardware daemon in a temporary root, for tests.
//
// MakeIpcFreeRoot gives a fresh root whose ftok keys name no IPC objects yet
// (two roots can share keys, since ftok uses only part of the inode number).
// SprockdProcess starts the program in the current root with its standard
// output and error going to files there, waits until it accepts connections,
// and stops it with a signal.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <cstdint>
#include <string>
#include <vector>

#include "temp_root.h"

namespace tavixtest {

std::unique_ptr<TempRoot> MakeIpcFreeRoot();

// The daemon's four IPC objects for the current root, -1 for each that does
// not exist.
struct DaemonIpc {
    int countsSem = -1;    // 'S'
    int layoutSem = -1;    // 'L'
    int countsShm = -1;    // 'M'
    int firmwareShm = -1;  // 'F'
    bool none() const { return countsSem < 0 && layoutSem < 0 && countsShm < 0 && firmwareShm < 0; }
    bool all() const { return countsSem >= 0 && layoutSem >= 0 && countsShm >= 0 && firmwareShm >= 0; }
};
DaemonIpc FindDaemonIpc();
// Removes whatever FindDaemonIpc finds.
void RemoveDaemonIpc();

class SprockdProcess {
public:
    // Starts program (the sprockd binary) in root; it does not wait.
    SprockdProcess(const std::string& program, const TempRoot& root);
    ~SprockdProcess();  // kills a daemon that is still running, and reaps it
    SprockdProcess(const SprockdProcess&) = delete;
    SprockdProcess& operator=(const SprockdProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Waits until a connect to the daemon's socket succeeds; false when the
    // daemon ended or the time ran out.
    bool waitListening(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Sends the signal and waits for the end: the exit code, or 128 + the
    // number of the signal that ended it; -1 when it did not end in time.
    int stop(int signo = SIGTERM, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits for the end without a signal; as stop.
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool running();
    std::string standardError() const;

private:
    const TempRoot& root_;
    pid_t pid_ = -1;
    int status_ = -1;
};

// Connects a raw unix stream socket to the daemon's socket in the current
// root; -1 when that fails.
int ConnectToDaemon();

using Bytes = std::vector<uint8_t>;

// Raw socket helpers for tests that speak the wire protocol byte by byte.
// SendBytes: one send of all the bytes; true when all went.
bool SendBytes(int fd, const Bytes& bytes);
// Up to n bytes, waiting at most timeout in all; fewer at end of stream.
Bytes ReadBytes(int fd, size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5));
// One whole message: the header, then the rest its length gives; empty when
// the stream ended or the time ran out first.
Bytes ReadMessage(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(5));
// True when the peer closes the stream within timeout; bytes that come
// before the end are read and, when received is given, stored there.
bool WaitForHangUp(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(5), Bytes* received = nullptr);

}  // namespace tavixtest
