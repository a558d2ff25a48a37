// switchboard_process.cpp - the software switch board as a child process of a test.
#include "switchboard_process.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "child_process.h"

namespace tavixtest {

namespace {

// Starts a switch board program as a child and drives it through a line-based control socket. The
// constructor forks, then retries the connect until the child listens, and keeps that one
// connection for the object's life. Each request is a line, and its reply runs up to a closing
// "ok" or "error " line, which control() must read in full before the next request goes out. The
// other queries are built on control() and work on its text.
constexpr const char* kControlSocket = "/var/run/switchboard.sock";

int ConnectControl() {
    const char* root = std::getenv("TAVIX_ROOT");
    // With TAVIX_ROOT=/tmp/r the path is /tmp/r/var/run/switchboard.sock; when it is unset, the
    // plain absolute path is used.
    std::string path = std::string(root ? root : "") + kControlSocket;
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path) return -1;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool IsFinalLine(const std::string& reply, size_t lineStart) {
    // The newline belongs to the "ok" match, so a data line such as "okay" doesn't end a reply,
    // whereas "error " may be followed by any text.
    return reply.compare(lineStart, 3, "ok\n") == 0 || reply.compare(lineStart, 6, "error ") == 0;
}

}  // namespace

SwitchboardProcess::SwitchboardProcess(const std::string& program, const std::vector<std::string>& args) {
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        // execv needs the closing null pointer. The other entries point into the child's own
        // copies of program and args.
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    // Failed attempts leave fd_ at -1; the first success is the connection control() uses from
    // then on.
    if (!WaitUntil([this] { return (fd_ = ConnectControl()) >= 0; }))
        throw std::runtime_error("switchboard did not start: " + program);
}

SwitchboardProcess::~SwitchboardProcess() {
    if (fd_ >= 0) ::close(fd_);
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        // Blocks until the child has ended, so no zombie remains.
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

std::string SwitchboardProcess::control(const std::string& line) {
    std::string request = line + "\n";
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return "error control socket closed\n";
    std::string reply;
    size_t lineStart = 0;
    char buf[4096];
    for (;;) {
        size_t nl = reply.find('\n', lineStart);
        // Checks complete lines only; lineStart stays at an unfinished one until more bytes
        // arrive. If "a\nb\no" comes first, lineStart stops at 4, and a following "k\n" completes
        // the final line.
        while (nl != std::string::npos) {
            if (IsFinalLine(reply, lineStart)) return reply;
            lineStart = nl + 1;
            nl = reply.find('\n', lineStart);
        }
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        // Text received so far is kept ahead of the error line, and ok() returns false for such a
        // reply.
        if (n <= 0) return reply + "error control socket closed\n";
        reply.append(buf, static_cast<size_t>(n));
    }
}

bool SwitchboardProcess::ok(const std::string& line) {
    std::string reply = control(line);
    // The size test keeps size() - 3 from wrapping on a shorter reply.
    return reply.size() >= 3 && reply.compare(reply.size() - 3, 3, "ok\n") == 0;
}

std::vector<std::string> SwitchboardProcess::commands() {
    std::string reply = control("commands");
    std::vector<std::string> out;
    size_t pos = 0, nl;
    while ((nl = reply.find('\n', pos)) != std::string::npos) {
        std::string line = reply.substr(pos, nl - pos);
        pos = nl + 1;
        if (line != "ok") out.push_back(line);
    }
    return out;
}

size_t SwitchboardProcess::countCommands(const std::string& prefix) {
    size_t n = 0;
    for (const std::string& c : commands())
        if (c.rfind(prefix, 0) == 0) ++n;
    return n;
}

bool SwitchboardProcess::waitForCommand(const std::string& prefix, std::chrono::milliseconds timeout) {
    // Every check sends a fresh "commands" request, and a matching line already listed ends the
    // wait at once.
    return WaitUntil([&] { return countCommands(prefix) > 0; }, timeout);
}

}  // namespace tavixtest
