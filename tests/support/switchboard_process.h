// switchboard_process.h - the software switch board as a child process of a test.
//
// SwitchboardProcess starts the `switchboard` program in the current TempRoot
// (the TAVIX_ROOT it inherits), waits until its control socket answers, and
// stops it again. control() sends one request line and returns the reply.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace tavixtest {

class SwitchboardProcess {
public:
    // program: the path of the built switchboard; args: its options.
    explicit SwitchboardProcess(const std::string& program, const std::vector<std::string>& args = {});
    ~SwitchboardProcess();  // SIGTERM, then reaped
    SwitchboardProcess(const SwitchboardProcess&) = delete;
    SwitchboardProcess& operator=(const SwitchboardProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Sends one request; the reply with its final "ok" or "error ..." line.
    std::string control(const std::string& line);
    // True when the request was answered "ok".
    bool ok(const std::string& line);
    // The commands the board has decoded so far, one line each.
    std::vector<std::string> commands();
    // Waits until a decoded command begins with prefix.
    bool waitForCommand(const std::string& prefix, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // How many decoded commands begin with prefix.
    size_t countCommands(const std::string& prefix);

private:
    pid_t pid_ = -1;
    int fd_ = -1;
};

}  // namespace tavixtest
