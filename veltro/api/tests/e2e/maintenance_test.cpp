// maintenance_test.cpp - the backup, firmware and operations resources of
// the veltro program behind nginx, on the real daemon and switch board in a
// temporary root: a backup downloaded and restored (raw and as a form), a
// damaged restore refused with the configuration left alone, the
// authentication files restored only by an administrator, firmware files
// uploaded to the board (raw and as a form), bodies over the size caps
// refused unread, and the operations run end to end. The firmware state
// object for every row of its table is read from a transfer block the test
// fills, with the service in the test process.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "fcgi_client.h"
#include "firmware_file.h"
#include "gzip_bytes.h"
#include "tar_bytes.h"
#include "veltro_root.h"

using namespace tavixtest;
using namespace std::chrono_literals;

namespace {

constexpr char kBoundary[] = "----tavix-form-7d3a";

// A multipart/form-data body: a text field, then the file.
std::string FormBody(const std::string& file) {
    return std::string("--") + kBoundary +
           "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nnot the file\r\n--" + kBoundary +
           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"upload.bin\"\r\n"
           "Content-Type: application/octet-stream\r\n\r\n" +
           file + "\r\n--" + kBoundary + "--\r\n";
}

class MaintenanceTest : public VeltroAppliance {
protected:
    void PrepareRoot() override {
        // The sim's firmware waits shortened, the status page on a free
        // loopback port with a test certificate, the user files partition.
        root->writeFile("/var/sim/settings", "fw_capabilities_wait_ms=0\nfw_factory_reset_wait_ms=0\n"
                                             "fw_notify_wait_ms=0\nfw_finalize_fail_wait_ms=0\n"
                                             "fw_status_loopback=1\nfw_status_port=" +
                                                 std::to_string(FreeLoopbackPort()) + "\n");
        root->writeFile("/var/keys/cherokee-sha256.pem", MakeTestCertificatePem());
        root->writeFile("/dev/mtd4", std::string(64 * 1024, '\x5A'));
    }
    // Posts the body raw or as a form with a text field before the file.
    HttpResult Upload(const std::string& path, const std::string& cookie, const std::string& file, bool form) {
        std::vector<std::string> headers;
        if (form) headers.push_back(std::string("Content-Type: multipart/form-data; boundary=") + kBoundary);
        return Request("POST", path, cookie, form ? FormBody(file) : file, headers);
    }
    // A shipped firmware file with small images.
    std::string MakeFirmware() {
        sb::FirmwareImage image;
        image.version = sb::MakeVersionRecord(1, 0, 16, 0, {1, 0, 16, 0, 2});
        image.kernel.assign(4096, 0x11);
        image.rootfs.assign(9000, 0x22);
        image.switchImage.assign(3000, 0x33);
        std::array<uint8_t, 24> key{};
        for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0xA0 + i);
        std::vector<uint8_t> file = ProtectFirmwareFile(sb::BuildFirmwareFile(key, image), keys.privatePem);
        return std::string(file.begin(), file.end());
    }
};

TEST_F(MaintenanceTest, BackupRoundTripAndDamagedRestore) {
    std::string operatorCookie = SessionOfNewUser("op", 300);
    ASSERT_FALSE(operatorCookie.empty());
    root->writeFile("/var/veltro/general.cfg", "showTooltipHelp=0\n");
    HttpResult backup = Send("GET", "/api/backup");
    ASSERT_EQ(backup.status, 200) << backup.headers;
    EXPECT_EQ(HeaderValue(backup.headers, "Content-Type"), "application/x-ox-backup");
    EXPECT_TRUE(std::regex_match(HeaderValue(backup.headers, "Content-Disposition"),
                                 std::regex("attachment; filename=\"Backup_[0-9]{8}-[0-9]{6}\\.tgz\"")));
    ASSERT_GT(backup.body.size(), 22u);
    EXPECT_EQ(backup.body.substr(0, 2), "\x1f\x8b");
    EXPECT_EQ(backup.body.substr(backup.body.size() - 20), "type:config-file v1 ");
    EXPECT_EQ(Request("GET", "/api/backup", operatorCookie).status, 403) << "it carries the secrets";

    // After the backup: another setting, and an account the backup lacks.
    root->writeFile("/var/veltro/general.cfg", "showTooltipHelp=1\n");
    ASSERT_FALSE(SessionOfNewUser("late", 500).empty());
    const std::string usersAfter = root->readFile("/var/auth/users");
    ASSERT_NE(usersAfter.find("late"), std::string::npos);

    // The backup carries the authentication files: an operator could write
    // an administrator's account with it, so only set 500 restores.
    EXPECT_EQ(Request("POST", "/api/backup", operatorCookie, backup.body).status, 403);
    EXPECT_EQ(Upload("/api/backup", operatorCookie, backup.body, true).status, 403);
    EXPECT_EQ(root->readFile("/var/auth/users"), usersAfter);

    std::string damaged = backup.body;
    damaged[damaged.size() / 2] ^= 0x5A;
    const TarMember setting{"var/veltro/general.cfg", '0', 0644, "showTooltipHelp=0\n"};
    // The second link's text stays in var/hwconfig; followed through the
    // first, it leads out of the root.
    const std::string chain =
        BackupOf(TarMemberBytes(setting) + TarMemberBytes({"var/hwconfig/d1/d2/d3/y", '2', 0777, "", "../../.."}) +
                 TarMemberBytes({"var/hwconfig/alerts", '2', 0777, "", "d1/d2/d3/y/../../../../../../../../tmp/victim"}));
    // A valid archive and 4 GiB of zeros behind its end, in one gzip stream.
    const std::string bomb =
        GzipOfPieces({{TarMemberBytes(setting) + std::string(512, '\0'), 4ull << 30}}) + "type:config-file v1 ";
    struct Case {
        const char* what;
        std::string body;
        bool form;
    } refused[] = {
        {"damaged in the middle", damaged, false},
        {"trailer cut off", backup.body.substr(0, backup.body.size() - 20), false},
        {"empty body", "", false},
        {"damaged, as a form", damaged, true},
        {"a chain of links leading outside", chain, false},
        {"an inflate bomb", bomb, false},
    };
    for (const Case& c : refused) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Upload("/api/backup", admin, c.body, c.form).status, 500) << c.what;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.what << ": refused before it is inflated whole";
        EXPECT_FALSE(root->exists("/var/hwconfig/d1")) << c.what;
        EXPECT_EQ(root->readFile("/var/veltro/general.cfg"), "showTooltipHelp=1\n") << c.what;
        EXPECT_EQ(root->readFile("/var/auth/users"), usersAfter) << c.what;
    }

    for (bool form : {true, false}) {
        root->writeFile("/var/veltro/general.cfg", "showTooltipHelp=1\n");
        HttpResult restored = Upload("/api/backup", admin, backup.body, form);
        EXPECT_EQ(restored.status, 200) << form << "\n" << restored.headers;
        EXPECT_EQ(restored.body, "");
        EXPECT_EQ(root->readFile("/var/veltro/general.cfg"), "showTooltipHelp=0\n") << form;
        // The account made after the backup is gone; the operator's stays.
        std::string users = root->readFile("/var/auth/users");
        EXPECT_EQ(users.find("late"), std::string::npos) << form;
        EXPECT_NE(users.find("op"), std::string::npos) << form;
    }
}

// Raw and form uploads reach the board with exactly the file's bytes. One
// whose data never passed the header check (empty, or cut inside the
// header) holds no firmware: it is refused and its transfer cancelled, so
// the next upload is taken.
TEST_F(MaintenanceTest, FirmwareUploads) {
    HttpResult idle = Send("GET", "/api/firmware");
    ASSERT_EQ(idle.status, 200);
    EXPECT_TRUE(std::regex_match(idle.body, std::regex("\\{\"type\":\"dismiss\",\"msg\":\"\",\"d\":0,\"t\":0,"
                                                       "\"version\":\"[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+\"\\}")))
        << idle.body;

    std::string file = MakeFirmware();
    std::vector<uint8_t> bytes(file.begin(), file.end());
    std::vector<uint8_t> badMagic = DamageFirmwareFile(bytes, FirmwareDamage::BadMagic);
    std::vector<uint8_t> wrongKey = DamageFirmwareFile(bytes, FirmwareDamage::WrongKey);
    struct Case {
        const char* what;
        std::string body;
        bool form;
        int status;
    } cases[] = {
        {"empty", "", false, 400},
        {"empty, as a form", "", true, 400},
        {"cut inside the header", file.substr(0, 40), false, 500},
        {"cut inside the header, as a form", file.substr(0, 40), true, 500},
        {"empty again", "", false, 400},
        {"bad magic", std::string(badMagic.begin(), badMagic.end()), false, 500},
        {"wrong key", std::string(wrongKey.begin(), wrongKey.end()), false, 500},
        {"wrong key, as a form", std::string(wrongKey.begin(), wrongKey.end()), true, 500},
        {"valid, as a form", file, true, 200},
    };
    for (const Case& c : cases) {
        HttpResult r = Upload("/api/firmware", admin, c.body, c.form);
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.headers;
        if (c.status == 200) continue;
        HttpResult state = Send("GET", "/api/firmware");
        EXPECT_EQ(state.body.find("\"op\":\"upload\""), std::string::npos) << c.what << "\n" << state.body;
    }
    EXPECT_TRUE(board->waitForCommand("0x83 firmware end bytes=" + std::to_string(file.size()), 10s));
    EXPECT_EQ(board->countCommands("0x83 firmware end"), 1u);
    // The service logs in order: once the good upload's line is in, a
    // refused one's would be too.
    ASSERT_TRUE(sink->waitForText("User firmware update accepted"));
    size_t accepted = 0;
    for (const auto& record : sink->records())
        accepted += record.text().find("User firmware update accepted") != std::string::npos;
    EXPECT_EQ(accepted, 1u);
    const std::string alerts = Send("GET", "/api/alerts").body;
    EXPECT_EQ(alerts.find("failed to cancel"), std::string::npos) << alerts;
}

// A body over its route's cap is refused before a byte of it is read: the
// 413 comes while the body has not been sent. The requests go to the
// service's socket directly, past nginx, which caps the same routes.
TEST_F(MaintenanceTest, OversizedUploadsAreRefusedUnread) {
    struct Case {
        const char* uri;
        const char* length;
    } cases[] = {
        {"/api/backup", "16777217"},
        {"/api/firmware", "268435457"},
    };
    for (const Case& c : cases) {
        FcgiConnection connection(root->path("/tmp/veltro.sock"));
        ASSERT_TRUE(connection.ok());
        FcgiParamList params = {{"REQUEST_METHOD", "POST"},   {"REQUEST_URI", c.uri},
                                {"REMOTE_ADDR", "127.0.0.1"}, {"CONTENT_LENGTH", c.length},
                                {"CONTENT_TYPE", "application/octet-stream"},
                                {"HTTP_COOKIE", admin.substr(std::string("Cookie: ").size())}};
        ASSERT_TRUE(connection.send(Concat({FcgiBeginRequest(1), FcgiParams(1, params),
                                            FcgiRecord(5, 1, Bytes(4096, 0x42))})));
        FcgiReply reply = connection.readReply(5s);
        EXPECT_EQ(reply.out.rfind("Status: 413", 0), 0u) << c.uri << "\n" << reply.out;
    }
    // Within the caps the same requests are read as usual.
    EXPECT_EQ(Send("GET", "/api/firmware").status, 200);
}

TEST_F(MaintenanceTest, ApplyFirmwareWaitsForAPendingVersion) {
    EXPECT_EQ(Send("POST", "/api/operations/applyFirmware").status, 405) << "nothing pending";
    EXPECT_EQ(Send("GET", "/api/operations/applyFirmware").body, "{\"name\":\"applyFirmware\",\"state\":0}");
    ASSERT_EQ(Send("POST", "/api/firmware", MakeFirmware()).status, 200);
    ASSERT_TRUE(WaitUntil([&] {
        return Send("GET", "/api/operations").body.find("\"applyFirmware\":{\"options\":[\"get\",\"post\"]}") !=
               std::string::npos;
    }, 15s)) << "the board verified the upload";
    HttpResult started = Send("POST", "/api/operations/applyFirmware");
    EXPECT_EQ(started.status, 201) << started.headers;
    EXPECT_EQ(started.body, "{\"status\":\"ok\"}");
}

TEST_F(MaintenanceTest, RestartAnswersBeforeTheRebootRequest) {
    EXPECT_EQ(Send("GET", "/api/operations/restart").body, "{\"name\":\"restart\",\"state\":0}");
    HttpResult started = Send("POST", "/api/operations/restart");
    EXPECT_EQ(started.status, 201) << started.headers;
    EXPECT_EQ(started.body, "{\"status\":\"ok\"}");
    // The reboot request has gone out once the service serves again.
    EXPECT_EQ(Send("GET", "/api/operations/restart").body, "{\"name\":\"restart\",\"state\":1}");
    EXPECT_EQ(Send("POST", "/api/operations/restart").status, 405) << "already running";
}

// The daemon erases the user files, runs the stopping script and resets
// the board; while the reset runs the firmware state shows it and a second
// one is refused.
TEST_F(MaintenanceTest, FactoryResetRunsOnTheDaemon) {
    // Started while the daemon's start-up commands may still fill the
    // board's queue: the reset must reach the board all the same.
    EXPECT_EQ(Send("GET", "/api/operations/factoryReset").body, "{\"name\":\"factoryReset\",\"state\":0}");
    HttpResult started = Send("POST", "/api/operations/factoryReset");
    EXPECT_EQ(started.status, 201) << started.headers;
    EXPECT_EQ(started.body, "{\"status\":\"ok\"}");
    ASSERT_TRUE(board->waitForCommand("0x8D factory-reset", 15s)) << daemon->standardError();
    EXPECT_EQ(root->readFile("/dev/mtd4"), std::string(64 * 1024, '\xFF'));
    std::vector<std::string> calls = PlatformCalls(*root);
    EXPECT_NE(std::find(calls.begin(), calls.end(), "/scripts/stop_services.sh factoryReset"), calls.end());
    EXPECT_EQ(Send("GET", "/api/firmware").body, "{\"type\":\"factoryReset\",\"msg\":\"\",\"d\":0,\"t\":0}");
    EXPECT_EQ(Send("GET", "/api/operations/factoryReset").body, "{\"name\":\"factoryReset\",\"state\":1}");
    EXPECT_EQ(Send("POST", "/api/operations/factoryReset").status, 405);
    EXPECT_TRUE(sink->contains("Starting factory reset!"));
}

// The reply names the configured address before the daemon runs the
// network script; the state is 2 once the restart is over.
TEST_F(MaintenanceTest, RestartNetworkingRunsTheScript) {
    HttpResult bare = Send("POST", "/api/operations/restartNetworking");
    EXPECT_EQ(bare.status, 201) << bare.headers;
    EXPECT_EQ(bare.body, "{}") << "no settings file";

    NetworkCfg cfg{};
    std::snprintf(cfg.ipaddr, sizeof cfg.ipaddr, "192.168.7.9");
    std::snprintf(cfg.netmask, sizeof cfg.netmask, "255.255.255.0");
    std::snprintf(cfg.gatewayip, sizeof cfg.gatewayip, "192.168.7.1");
    ASSERT_EQ(WriteNetworkCfg(&cfg), 1);
    HttpResult started = Send("POST", "/api/operations/restartNetworking");
    EXPECT_EQ(started.status, 201) << started.headers;
    EXPECT_EQ(started.body, "{\"ipaddr\":\"192.168.7.9\"}");
    EXPECT_TRUE(WaitUntil(
        [&] {
            return Send("GET", "/api/operations/restartNetworking").body ==
                   "{\"name\":\"restartNetworking\",\"state\":2}";
        },
        5s));
    std::vector<std::string> calls = PlatformCalls(*root);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "/scripts/update_network_settings.sh "), 2) << calls.size();
    EXPECT_TRUE(sink->waitForText("Restarting networking"));
}

// The firmware state object for each row of its table, from a transfer
// block the test fills.
class FirmwareStateTest : public VeltroInProcess {
protected:
    bool WithHub() override { return false; }
    void SetUp() override {
        VeltroInProcess::SetUp();
        if (HasFatalFailure()) return;
        cookie = Session(500);
    }
    FirmwareTransferShared block{};
    std::string cookie;
};

TEST_F(FirmwareStateTest, EveryRowOfTheTable) {
    EXPECT_EQ(Request("GET", "/api/firmware", cookie).status, 503) << "no transfer block";
    context->tavixHandle.firmwareSegment = &block;
    auto flash = [&](uint32_t target, uint32_t phase, uint32_t done, uint32_t total) {
        FirmwareFlashStatus status{};
        status.target = target;
        status.phase = phase;
        status.done = done;
        status.total = total;
        std::memcpy(reinterpret_cast<uint8_t*>(&block) + FIRMWARE_FLASH_STATUS_OFFSET, &status, sizeof status);
    };
    struct Case {
        uint8_t flags0, flags1;
        uint32_t target, phase;
        const char* body;
    } cases[] = {
        {FW_FLAGS0_UPLOAD_ACTIVE | FW_FLAGS0_VERIFYING, 0, 0, 0,
         "{\"type\":\"firmware\",\"op\":\"upload\",\"d\":7864,\"t\":20000}"},
        {FW_FLAGS0_VERIFYING | FW_FLAGS0_FACTORY_RESET, 0, 0, 0,
         "{\"type\":\"firmware\",\"op\":\"verify\",\"d\":5,\"t\":9}"},
        {FW_FLAGS0_FACTORY_RESET, FW_FLAGS1_SWITCH_UPGRADE, 0, 0,
         "{\"type\":\"factoryReset\",\"msg\":\"\",\"d\":0,\"t\":0}"},
        {0, FW_FLAGS1_SWITCH_UPGRADE, 32, 4, "{\"type\":\"fpga\",\"d\":7,\"t\":20,\"op\":\"Verifying switch\"}"},
        {0, FW_FLAGS1_SWITCH_UPGRADE, 64, 3, "{\"type\":\"fpga\",\"d\":7,\"t\":20,\"op\":\"Upgrading switch part 2\"}"},
        {0, FW_FLAGS1_SWITCH_UPGRADE, 2, 1, "{\"type\":\"fpga\",\"d\":7,\"t\":20,\"op\":\"\"}"},
        {FW_FLAGS0_PENDING_FIRMWARE, FW_FLAGS1_DONE, 0, 0,
         "{\"type\":\"dismiss\",\"msg\":\"\",\"d\":0,\"t\":0,\"version\":\"1.0.16.3\"}"},
    };
    for (const Case& c : cases) {
        block = FirmwareTransferShared{};
        block.flags0 = c.flags0;
        block.flags1 = c.flags1;
        const uint32_t version[4] = {1, 0, 16, 3};
        std::memcpy(block.currentVersion, version, sizeof version);
        block.verifyDone = 5;
        block.verifyTotal = 9;
        block.upload.totalSize = 20000;
        block.upload.passed = 7864;
        if (c.flags0 & FW_FLAGS0_UPLOAD_ACTIVE) block.upload.open = 1;
        else flash(c.target, c.phase, 7, 20);
        HttpResult r = Request("GET", "/api/firmware", cookie);
        EXPECT_EQ(r.status, 200) << c.body;
        EXPECT_EQ(r.body, c.body);
    }
}

}  // namespace
