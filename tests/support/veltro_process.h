// veltro_process.h - the REST service program as a child process of a test.
//
// VeltroProcess starts the veltro binary in the current root (the
// TAVIX_ROOT it inherits) with its standard output and error going to files
// there, waits until its FastCGI socket accepts connections, and stops it.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "temp_root.h"

namespace tavixtest {

class VeltroProcess {
public:
    // args: the program's arguments (a socket path or none).
    VeltroProcess(const std::string& program, const TempRoot& root, const std::vector<std::string>& args = {});
    ~VeltroProcess();  // kills a service that still runs, and reaps it
    VeltroProcess(const VeltroProcess&) = delete;
    VeltroProcess& operator=(const VeltroProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Waits until a connect to the socket (an appliance path) succeeds;
    // false when the program ended or the time ran out.
    bool waitListening(const std::string& socketPath = "/tmp/veltro.sock",
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool running();
    // Sends the signal and waits: the exit code, or 128 + the signal; -1
    // when the program did not end in time.
    int stop(int signo = SIGTERM, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::string standardOutput() const;
    std::string standardError() const;

private:
    const TempRoot& root_;
    pid_t pid_ = -1;
    int status_ = -1;
};

}  // namespace tavixtest
