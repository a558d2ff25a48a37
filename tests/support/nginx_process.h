// nginx_process.h - the appliance's web server in a temporary root.
//
// NginxProcess generates the configuration from the repository's template
// (veltro/nginx/) into the root, with the appliance's certificate file made
// at test time, starts Debian's nginx as the test's own user on two free
// loopback ports (TLS, and plain HTTP that only redirects), and stops it
// again. HttpExchange and its kin speak HTTP/1.0 over TLS to it, one
// connection per request, and verify the certificate it serves; the Plain
// forms speak HTTP without TLS, for tests of the plain port itself.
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
    // The TLS port, which serves everything.
    int port() const { return port_; }
    // The plain HTTP port, which only redirects to the TLS port.
    int httpPort() const { return httpPort_; }
    // The address of path on the TLS port, for a client program.
    std::string url(const std::string& path) const;
    std::string errorLog() const;
    // Level of the error log ("warn" as the appliance has it); set before
    // start.
    std::string errorLogLevel = "warn";

private:
    bool writeConfig();
    const TempRoot& root_;
    pid_t pid_ = -1;
    int port_ = 0;
    int httpPort_ = 0;
};

// The certificate and key (one PEM text) that every web server of this
// process serves as "/var/keys/cherokee-sha256.pem", made once; it names
// 127.0.0.1 and localhost. "" when it could not be made.
const std::string& TestWebServerPem();

struct HttpResult {
    int status = 0;          // 0 when no status line arrived
    std::string headers;     // the header block, status line included
    std::string body;
    bool complete = false;   // the server closed the connection after the reply
};

// The value of a header line of a reply, or "".
std::string HeaderValue(const std::string& headers, const std::string& name);

// "METHOD path HTTP/1.0" with the header lines, a Content-Length when there
// is a body, and the body.
std::string HttpRequestText(const std::string& method, const std::string& path,
                            const std::vector<std::string>& headers = {}, const std::string& body = {});
// Connects to the loopback port over TLS, verifying the server's certificate
// for 127.0.0.1 against TestWebServerPem, and sends the text; the
// descriptor, or -1 when the connection or the handshake failed.
int HttpSend(int port, const std::string& text);
// Reads the reply of an HttpSend to the end of the connection and closes
// the descriptor.
HttpResult HttpReadReply(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(15));
HttpResult HttpExchange(int port, const std::string& text,
                        std::chrono::milliseconds timeout = std::chrono::seconds(15));
// Whether a reply (or the end of the connection) arrives on a descriptor of
// HttpSend within wait (0: has arrived). The descriptor's own readiness
// says nothing: the server's session tickets arrive after the handshake.
bool HttpReplyArrived(int fd, std::chrono::milliseconds wait = std::chrono::milliseconds(0));
// Closes a descriptor of HttpSend without reading its reply.
void HttpClose(int fd);
// The same exchange in plain HTTP.
HttpResult PlainHttpExchange(int port, const std::string& text,
                             std::chrono::milliseconds timeout = std::chrono::seconds(15));

}  // namespace tavixtest
