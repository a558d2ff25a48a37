// nginx_process.cpp - the appliance's web server in a temporary root.
#include "nginx_process.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "loopback.h"

namespace tavixtest {

namespace {

constexpr const char* kNginx = "/usr/sbin/nginx";

std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void ReplaceAll(std::string& text, const std::string& word, const std::string& value) {
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + value.size()))
        text.replace(at, word.size(), value);
}

bool Accepts(int port) {
    int fd = ConnectLoopback(port);
    if (fd >= 0) close(fd);
    return fd >= 0;
}

}  // namespace

NginxProcess::NginxProcess(const TempRoot& root) : root_(root) {}

NginxProcess::~NginxProcess() { stop(); }

bool NginxProcess::writeConfig() {
    const std::string source = std::string(TAVIX_SOURCE_DIR) + "/veltro/nginx/";
    std::string config = ReadText(source + "nginx.conf.in");
    std::string params = ReadText(source + "veltro_params.conf");
    if (config.empty() || params.empty()) return false;
    std::string user;
    if (geteuid() == 0) {
        // Workers of a root master would switch to "nobody"; keep them as
        // the test's own user, who owns the socket's group.
        passwd* pw = getpwuid(geteuid());
        group* gr = getgrgid(getegid());
        if (!pw || !gr) return false;
        user = std::string("user ") + pw->pw_name + " " + gr->gr_name + ";";
    }
    ReplaceAll(config, "@USER@", user);
    ReplaceAll(config, "error.log warn;", "error.log " + errorLogLevel + ";");
    ReplaceAll(config, "@ROOT@", root_.dir());
    ReplaceAll(config, "@LISTEN@", "127.0.0.1:" + std::to_string(port_));
    ReplaceAll(config, "@SOCKET@", root_.path("/tmp/veltro.sock"));
    for (const char* dir : {"/etc/nginx", "/var/run", "/var/log/nginx", "/var/lib/nginx", "/var/www", "/tmp"})
        root_.makeDir(dir);
    root_.writeFile("/etc/nginx/nginx.conf", config);
    root_.writeFile("/etc/nginx/veltro_params.conf", params);
    return true;
}

bool NginxProcess::start(std::chrono::milliseconds timeout) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = FreeLoopbackPort();
        if (port_ == 0 || !writeConfig()) return false;
        const std::string prefix = root_.dir() + "/";
        const std::string config = root_.path("/etc/nginx/nginx.conf");
        const std::string errors = root_.path("/var/log/nginx/error.log");
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            execl(kNginx, kNginx, "-p", prefix.c_str(), "-c", config.c_str(), "-e", errors.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        if (pid_ < 0) return false;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (Accepts(port_)) return true;
            int status;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;  // ended: most likely the port was taken meanwhile
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (pid_ > 0) {
            stop();
            return false;
        }
    }
    return false;
}

void NginxProcess::stop() {
    StopChild(pid_);
    pid_ = -1;
}

std::string NginxProcess::errorLog() const { return root_.readFile("/var/log/nginx/error.log"); }

std::string HttpRequestText(const std::string& method, const std::string& path, const std::vector<std::string>& headers,
                            const std::string& body) {
    std::string text = method + " " + path + " HTTP/1.0\r\nHost: localhost\r\n";
    for (const std::string& line : headers) text += line + "\r\n";
    if (!body.empty() || method == "POST" || method == "PUT") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return text + "\r\n" + body;
}

int HttpSend(int port, const std::string& text) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    size_t sent = 0;
    while (sent < text.size()) {
        ssize_t r = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (r <= 0) break;  // the server may answer before it read everything
        sent += static_cast<size_t>(r);
    }
    return fd;
}

HttpResult HttpReadReply(int fd, std::chrono::milliseconds timeout) {
    HttpResult result;
    if (fd < 0) return result;
    std::string all;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[16384];
        ssize_t r = recv(fd, buffer, sizeof buffer, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            result.complete = r == 0;
            break;
        }
        all.append(buffer, static_cast<size_t>(r));
    }
    close(fd);
    size_t end = all.find("\r\n\r\n");
    result.headers = all.substr(0, end);
    if (end != std::string::npos) result.body = all.substr(end + 4);
    if (all.compare(0, 5, "HTTP/") == 0 && all.size() > 12) result.status = std::atoi(all.c_str() + 9);
    return result;
}

HttpResult HttpExchange(int port, const std::string& text, std::chrono::milliseconds timeout) {
    return HttpReadReply(HttpSend(port, text), timeout);
}

}  // namespace tavixtest
