// nginx_process.h - the appliance's web server in a temporary root.
//
// NginxProcess generates the configuration from the repository's template
// (veltro/nginx/) into the root, starts Debian's nginx as the test's own
// user on a free loopback port, and stops it again. HttpExchange and its
// kin speak plain HTTP/1.0 to it, one connection per request.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "temp_root.h"

namespace tavixtest {

// A port on 127.0.0.1 that nothing listened on a moment ago.
int FreeLoopbackPort();

class NginxProcess {
public:
    explicit NginxProcess(const TempRoot& root);
    ~NginxProcess();  // stops a running nginx
    NginxProcess(const NginxProcess&) = delete;
    NginxProcess& operator=(const NginxProcess&) = delete;

    // Writes the configuration and starts nginx; true once its port accepts
    // connections.
    bool start(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void stop();
    int port() const { return port_; }
    std::string errorLog() const;
    // Level of the error log ("warn" as the appliance has it); set before
    // start.
    std::string errorLogLevel = "warn";

private:
    bool writeConfig();
    const TempRoot& root_;
    pid_t pid_ = -1;
    int port_ = 0;
};

struct HttpResult {
    int status = 0;          // 0 when no status line arrived
    std::string headers;     // the header block, status line included
    std::string body;
    bool complete = false;   // the server closed the connection after the reply
};

// "METHOD path HTTP/1.0" with the header lines, a Content-Length when there
// is a body, and the body.
std::string HttpRequestText(const std::string& method, const std::string& path,
                            const std::vector<std::string>& headers = {}, const std::string& body = {});
// Connects to the loopback port and sends the text; the descriptor, or -1.
int HttpSend(int port, const std::string& text);
// Reads the reply to the end of the connection and closes the descriptor.
HttpResult HttpReadReply(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(15));
HttpResult HttpExchange(int port, const std::string& text,
                        std::chrono::milliseconds timeout = std::chrono::seconds(15));

}  // namespace tavixtest
