// The status page served live over TLS in this process: a client that
// connects and sends nothing costs only its own connection time, the next
// one is answered; a second start while the page runs starts nothing; the
// page refuses protocols older than TLS 1.2.
#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>

#include "child_process.h"
#include "firmware_maker.h"
#include "firmware_update.h"
#include "log_sink.h"
#include "loopback.h"
#include "status_page.h"
#include "temp_root.h"

namespace {

using namespace std::chrono_literals;

TEST(StatusPageLive, ASilentClientCostsOnlyItsOwnConnection) {
    tavixtest::TempRoot root;
    tavixtest::LogSink sink;
    ASSERT_EQ(InitializeLog("sprockd", nullptr), 1);
    root.writeFile(kStatusPageCertificate, tavixtest::MakeTestCertificatePem());
    root.writeFile("/var/sim/settings", "fw_status_loopback=1\n");
    FirmwareSettings& s = FirmwareSettingsOf();
    s.statusPort = static_cast<uint32_t>(tavixtest::FreeLoopbackPort());
    s.connectionTimeoutMs = 700;
    FirmwareTransferShared fw{};
    fw.flags0 = FW_FLAGS0_HOST_UPDATE | FW_FLAGS0_FACTORY_RESET;

    StartFirmwareStatusServer(&fw);
    ASSERT_TRUE(tavixtest::WaitUntil([&] { return (std::atomic_ref<uint8_t>(fw.pageFlags).load() & 1) != 0; }, 10s));
    StartFirmwareStatusServer(&fw);  // starts nothing
    ASSERT_TRUE(FirmwareStatusServerRunning());

    int silent = tavixtest::ConnectLoopback(static_cast<int>(s.statusPort));
    ASSERT_GE(silent, 0);
    auto began = std::chrono::steady_clock::now();
    std::string page = tavixtest::FetchOverTls(static_cast<int>(s.statusPort), "GET / HTTP/1.1\r\n\r\n");
    auto took = std::chrono::steady_clock::now() - began;
    EXPECT_NE(page.find("<h2>Factory Reset</h2><p>Preparing operation...</p>"), std::string::npos) << page;
    EXPECT_LT(took, 5s) << "the silent client was given up on";
    EXPECT_TRUE(sink.waitForText("Error accepting TLS connection from client"));
    close(silent);

    // TLS 1.1 is refused; the page goes on.
    EXPECT_EQ(tavixtest::FetchOverTls(static_cast<int>(s.statusPort), "GET / HTTP/1.1\r\n\r\n", TLS1_1_VERSION), "");
    EXPECT_NE(tavixtest::FetchOverTls(static_cast<int>(s.statusPort), "GET /x HTTP/1.1\r\n\r\n").find("HTTP/1.1 200 OK\r\n"),
              std::string::npos);

    StopFirmwareStatusServer();
    EXPECT_FALSE(FirmwareStatusServerRunning());
}

}  // namespace
