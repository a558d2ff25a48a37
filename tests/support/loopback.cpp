// loopback.cpp - loopback ports, connections and TLS requests for tests.
#include "loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

namespace tavixtest {

namespace {

// Finds a free loopback port, connects to one, and carries out a single TLS exchange over such a
// connection. All three functions build their address here, and FetchOverTls gets its socket from
// ConnectLoopback. Failures show as port 0, descriptor -1 or an empty reply.
sockaddr_in LoopbackAddress(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace

int FreeLoopbackPort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = LoopbackAddress(0);
    socklen_t length = sizeof address;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    // Nothing holds the port after this close, so the caller should bind it soon.
    close(fd);
    return port;
}

int ConnectLoopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address = LoopbackAddress(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string FetchOverTls(int port, const std::string& request, int maxVersion) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    std::string reply;
    if (!ctx) return reply;
    // Zero keeps the library's default versions. Otherwise the minimum drops to the lowest
    // supported one, and level 0 admits old protocols that higher security levels refuse.
    if (maxVersion != 0) {
        SSL_CTX_set_min_proto_version(ctx.get(), 0);
        SSL_CTX_set_max_proto_version(ctx.get(), maxVersion);
        SSL_CTX_set_security_level(ctx.get(), 0);
    }
    int fd = ConnectLoopback(port);
    if (fd < 0) return reply;
    SSL* ssl = SSL_new(ctx.get());
    SSL_set_fd(ssl, fd);
    // The reply is read until SSL_read reports an end or error, so the server has to finish the
    // connection.
    if (SSL_connect(ssl) == 1 && SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
        char buffer[1024];
        int n;
        while ((n = SSL_read(ssl, buffer, sizeof buffer)) > 0) reply.append(buffer, static_cast<size_t>(n));
    }
    SSL_free(ssl);
    // SSL_set_fd leaves ownership of the descriptor here; SSL_free does not close it.
    close(fd);
    return reply;
}

}  // namespace tavixtest
