// The status page served live over TLS in this process: a client that
// connects and sends nothing costs only its own connection time, the next
// one is answered; a second start while the page runs starts nothing; the
// page refuses protocols older than TLS 1.2.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "child_process.h"
#include "firmware_maker.h"
#include "firmware_update.h"
#include "log_sink.h"
#include "status_page.h"
#include "temp_root.h"

namespace {

using namespace std::chrono_literals;

int Connect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One request over TLS, at most maxVersion; the reply, or "" when the
// handshake failed.
std::string Fetch(int port, const std::string& request, int maxVersion = 0) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (maxVersion != 0) {
        SSL_CTX_set_min_proto_version(ctx.get(), 0);
        SSL_CTX_set_max_proto_version(ctx.get(), maxVersion);
        SSL_CTX_set_security_level(ctx.get(), 0);
    }
    int fd = Connect(port);
    std::string reply;
    if (fd < 0) return reply;
    SSL* ssl = SSL_new(ctx.get());
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1 && SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
        char buffer[1024];
        int n;
        while ((n = SSL_read(ssl, buffer, sizeof buffer)) > 0) reply.append(buffer, static_cast<size_t>(n));
    }
    SSL_free(ssl);
    close(fd);
    return reply;
}

int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    close(fd);
    return ntohs(a.sin_port);
}

TEST(StatusPageLive, ASilentClientCostsOnlyItsOwnConnection) {
    tavixtest::TempRoot root;
    tavixtest::LogSink sink;
    ASSERT_EQ(InitializeLog("sprockd", nullptr), 1);
    root.writeFile(kStatusPageCertificate, tavixtest::MakeTestCertificatePem());
    root.writeFile("/var/sim/settings", "fw_status_loopback=1\n");
    FirmwareSettings& s = FirmwareSettingsOf();
    s.statusPort = static_cast<uint32_t>(FreePort());
    s.connectionTimeoutMs = 700;
    FirmwareTransferShared fw{};
    fw.flags0 = FW_FLAGS0_HOST_UPDATE | FW_FLAGS0_FACTORY_RESET;

    StartFirmwareStatusServer(&fw);
    ASSERT_TRUE(tavixtest::WaitUntil([&] { return (std::atomic_ref<uint8_t>(fw.pageFlags).load() & 1) != 0; }, 10s));
    StartFirmwareStatusServer(&fw);  // starts nothing
    ASSERT_TRUE(FirmwareStatusServerRunning());

    int silent = Connect(static_cast<int>(s.statusPort));
    ASSERT_GE(silent, 0);
    auto began = std::chrono::steady_clock::now();
    std::string page = Fetch(static_cast<int>(s.statusPort), "GET / HTTP/1.1\r\n\r\n");
    auto took = std::chrono::steady_clock::now() - began;
    EXPECT_NE(page.find("<h2>Factory Reset</h2><p>Preparing operation...</p>"), std::string::npos) << page;
    EXPECT_LT(took, 5s) << "the silent client was given up on";
    EXPECT_TRUE(sink.waitForText("Error accepting TLS connection from client"));
    close(silent);

    // TLS 1.1 is refused; the page goes on.
    EXPECT_EQ(Fetch(static_cast<int>(s.statusPort), "GET / HTTP/1.1\r\n\r\n", TLS1_1_VERSION), "");
    EXPECT_NE(Fetch(static_cast<int>(s.statusPort), "GET /x HTTP/1.1\r\n\r\n").find("HTTP/1.1 200 OK\r\n"),
              std::string::npos);

    StopFirmwareStatusServer();
    EXPECT_FALSE(FirmwareStatusServerRunning());
}

}  // namespace
