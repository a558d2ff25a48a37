// radius_server.cpp - see radius_server.h.
#include "radius_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "child_process.h"

namespace tavixtest {

namespace {

// Runs a RADIUS server binary as a child process with a configuration written into the caller's
// directory. The constructor finds the binary and calls start() up to three times; each try picks
// a port, writes the configuration, forks and polls the child's output file for the ready line.
// pid_ is set only once that line is seen, so it serves as the running flag, the retry condition
// and what stop() acts on.
std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

constexpr char kReady[] = "Ready to process requests";

}  // namespace

// The fixed directories come before those of PATH, and both names are tried in one directory
// before the next: /usr/sbin/radiusd wins over /usr/local/sbin/freeradius.
std::string FindFreeradius() {
    std::vector<std::string> dirs = {"/usr/sbin", "/usr/local/sbin", "/sbin"};
    if (const char* path = std::getenv("PATH")) {
        std::stringstream parts(path);
        for (std::string dir; std::getline(parts, dir, ':');) dirs.push_back(dir);
    }
    for (const std::string& dir : dirs)
        for (const char* name : {"freeradius", "radiusd"}) {
            std::string candidate = dir + "/" + name;
            if (access(candidate.c_str(), X_OK) == 0) return candidate;
        }
    return "";
}

// sin_port stays 0, so the kernel picks a free port and getsockname() reads it back. On failure
// port is left unchanged; on success the caller owns the descriptor.
int BindLoopbackUdp(uint16_t& port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    port = ntohs(addr.sin_port);
    return fd;
}

RadiusServer::RadiusServer(const std::string& dir, const std::string& users, const std::string& secret)
    : dir_(dir), secret_(secret) {
    binary_ = FindFreeradius();
    if (binary_.empty()) return;
    std::ofstream(dir_ + "/users") << users;
    // Another process can take the port between the probe's close and the server's bind, so every
    // try probes for a new one.
    for (int attempt = 0; attempt < 3 && pid_ < 0; ++attempt) start();
}

RadiusServer::~RadiusServer() { stop(); }

std::string RadiusServer::log() const { return ReadText(dir_ + "/radiusd.out"); }

// Resetting pid_ makes a second call do nothing, as when the destructor follows an explicit
// stop().
void RadiusServer::stop() {
    if (pid_ > 0) StopChild(pid_);
    pid_ = -1;
}

void RadiusServer::start() {
    int probe = BindLoopbackUdp(port_);
    if (probe < 0) return;
    // The server cannot bind the port while the probe still holds it.
    close(probe);
    std::ofstream(dir_ + "/radiusd.conf")
        << "prefix = /usr\n"
        << "raddbdir = " << dir_ << "\nconfdir = " << dir_ << "\nlogdir = " << dir_ << "\nrun_dir = " << dir_
        << "\nlibdir = /usr/lib/freeradius\ndictdir = /usr/share/freeradius\n"
        << "pidfile = " << dir_ << "/radiusd.pid\n"
        << "max_request_time = 5\n"
        << "log {\n  destination = stdout\n}\n"
        << "security {\n  allow_core_dumps = no\n}\n"
        << "client tester {\n  ipaddr = 127.0.0.1\n  secret = \"" << secret_ << "\"\n}\n"
        << "modules {\n  files {\n    filename = " << dir_ << "/users\n  }\n  pap {\n  }\n}\n"
        << "server default {\n  listen {\n    type = auth\n    ipaddr = 127.0.0.1\n    port = " << port_
        << "\n  }\n  authorize {\n    files\n    pap\n  }\n  authenticate {\n    pap\n  }\n}\n";
    std::string out = dir_ + "/radiusd.out";
    pid_t pid = fork();
    if (pid == 0) {
        // This setting survives the exec below.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        execl(binary_.c_str(), binary_.c_str(), "-f", "-l", "stdout", "-d", dir_.c_str(), static_cast<char*>(nullptr));
        // _exit() skips the exit handlers and stdio buffers copied from the test process.
        _exit(127);
    }
    if (pid < 0) return;
    bool ready = WaitUntil(
        [&] {
            // A child that died early ends the wait at once and is reaped here, so a true result
            // alone does not mean the server is up.
            if (waitpid(pid, nullptr, WNOHANG) == pid) return true;
            return ReadText(out).find(kReady) != std::string::npos;
        },
        std::chrono::seconds(20));
    if (ready && kill(pid, 0) == 0 && ReadText(out).find(kReady) != std::string::npos) {
        pid_ = pid;
        return;
    }
    // After a time-out the child may still run; it is killed and reaped before the next try.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

}  // namespace tavixtest
