// veltro_process.cpp - the REST service program as a child process of a test.
#include "veltro_process.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "child_process.h"

namespace tavixtest {

namespace {

// A service program is forked and executed, watched by polling, and reaped once. The shared state
// is status_: it stays -1 until the wait status is collected, after which the pid is no longer
// signalled or waited for, since the system may give it to another process. The waiting methods
// poll through running(), so they notice an early exit. The TempRoot is held by reference and has
// to outlive the object.
bool Connects(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) close(fd);
    return ok;
}

int ExitCode(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A process ended by SIGKILL (9) gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

VeltroProcess::VeltroProcess(const std::string& program, const TempRoot& root, const std::vector<std::string>& args)
    : root_(root) {
    std::string out = root.path("/veltro.out");
    std::string err = root.path("/veltro.err");
    std::vector<std::string> words = {program};
    words.insert(words.end(), args.begin(), args.end());
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (o >= 0) dup2(o, 1);
        if (e >= 0) dup2(e, 2);
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // Reached only when execv fails; _exit skips the exit handlers and stdio buffers inherited
        // from the test, and wait() then reports 127.
        _exit(127);
    }
}

VeltroProcess::~VeltroProcess() {
    if (running()) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
    }
}

bool VeltroProcess::running() {
    if (pid_ <= 0 || status_ != -1) return false;
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        return false;
    }
    return true;
}

bool VeltroProcess::waitListening(const std::string& socketPath, std::chrono::milliseconds timeout) {
    std::string path = root_.path(socketPath);
    // An ended program stops the polling early; the final running() turns that case into false.
    return WaitUntil([&] { return !running() || Connects(path); }, timeout) && running();
}

int VeltroProcess::stop(int signo, std::chrono::milliseconds timeout) {
    if (running()) kill(pid_, signo);
    return wait(timeout);
}

int VeltroProcess::wait(std::chrono::milliseconds timeout) {
    // On a time-out the program is left running, for a later stop() or the destructor.
    if (!WaitUntil([&] { return !running(); }, timeout)) return -1;
    return ExitCode(status_);
}

std::string VeltroProcess::standardOutput() const { return root_.readFile("/veltro.out"); }
std::string VeltroProcess::standardError() const { return root_.readFile("/veltro.err"); }

}  // namespace tavixtest
