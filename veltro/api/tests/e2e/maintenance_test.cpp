// maintenance_test.cpp - the backup and firmware resources of the veltro
// program behind nginx, on the real daemon and switch board in a temporary
// root: a backup downloaded and restored, a damaged restore refused with the
// configuration left alone, and firmware files uploaded to the board.
#include <gtest/gtest.h>

#include <signal.h>

#include <array>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "app_context.h"
#include "child_process.h"
#include "firmware_file.h"
#include "firmware_maker.h"
#include "log_sink.h"
#include "nginx_process.h"
#include "sprockd_process.h"
#include "switchboard_process.h"
#include "test_keys.h"
#include "veltro_process.h"
#include "veltro_root.h"

using namespace tavixtest;

namespace {

constexpr char kAdminPassword[] = "Secret-pw1";

class MaintenanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = MakeVeltroRoot(kAdminPassword);
        keys = InstallTestPublicKey(*root, kFirmwareKeyBits);
        root->writeFile("/var/hwconfig/.eula_accept", "3");
        sink = std::make_unique<LogSink>();
        nginx = std::make_unique<NginxProcess>(*root);
        ASSERT_TRUE(nginx->start()) << nginx->errorLog();
        board = std::make_unique<SwitchboardProcess>(SWITCHBOARD_PROGRAM);
        daemon = std::make_unique<SprockdProcess>(SPROCKD_PROGRAM, *root);
        ASSERT_TRUE(daemon->waitListening()) << daemon->standardError();
        veltro = std::make_unique<VeltroProcess>(VELTRO_PROGRAM, *root);
        ASSERT_TRUE(veltro->waitListening()) << veltro->standardError();
        admin = Login("admin", kAdminPassword);
        ASSERT_FALSE(admin.empty());
    }
    void TearDown() override {
        veltro.reset();
        if (daemon) daemon->stop(SIGTERM);
        RemoveDaemonIpc();
    }
    HttpResult Send(const std::string& method, const std::string& path, const std::string& cookie = {},
                    const std::string& body = {}) {
        std::vector<std::string> headers;
        if (!cookie.empty()) headers.push_back(cookie);
        return HttpExchange(nginx->port(), HttpRequestText(method, path, headers, body));
    }
    std::string Login(const std::string& name, const std::string& password) {
        HttpResult r = Send("POST", "/api/login", {},
                            "{\"username\":\"" + name + "\",\"password\":\"" + password + "\"}");
        std::smatch cookie;
        if (r.status != 200 || !std::regex_search(r.headers, cookie, std::regex("SessionId=([0-9a-f]{22})")))
            return "";
        return "Cookie: SessionId=" + cookie[1].str();
    }
    static unsigned CreatedId(const HttpResult& r) {
        std::smatch id;
        if (!std::regex_match(r.body, id, std::regex("\\{\"status\":\"ok\",\"id\":([0-9]+)\\}"))) return 0;
        return static_cast<unsigned>(std::stoul(id[1].str()));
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

    std::unique_ptr<TempRoot> root;
    TestKeyPair keys;
    std::unique_ptr<LogSink> sink;
    std::unique_ptr<NginxProcess> nginx;
    std::unique_ptr<SwitchboardProcess> board;
    std::unique_ptr<SprockdProcess> daemon;
    std::unique_ptr<VeltroProcess> veltro;
    std::string admin;
};

std::string Header(const std::string& headers, const std::string& name) {
    std::smatch m;
    if (!std::regex_search(headers, m, std::regex("\r\n" + name + ": ([^\r]*)"))) return "";
    return m[1].str();
}

TEST_F(MaintenanceTest, BackupRoundTripAndDamagedRestore) {
    root->writeFile("/var/veltro/general.cfg", "showTooltipHelp=0\n");
    HttpResult backup = Send("GET", "/api/backup", admin);
    ASSERT_EQ(backup.status, 200) << backup.headers;
    EXPECT_EQ(Header(backup.headers, "Content-Type"), "application/x-ox-backup");
    EXPECT_TRUE(std::regex_match(Header(backup.headers, "Content-Disposition"),
                                 std::regex("attachment; filename=\"Backup_[0-9]{8}-[0-9]{6}\\.tgz\"")));
    ASSERT_GT(backup.body.size(), 22u);
    EXPECT_EQ(backup.body.substr(0, 2), "\x1f\x8b");
    EXPECT_EQ(backup.body.substr(backup.body.size() - 20), "type:config-file v1 ");

    root->writeFile("/var/veltro/general.cfg", "showTooltipHelp=1\n");
    std::string damaged = backup.body;
    damaged[damaged.size() / 2] ^= 0x5A;
    struct Case {
        const char* what;
        std::string body;
        int status;
    } refused[] = {
        {"damaged in the middle", damaged, 500},
        {"trailer cut off", backup.body.substr(0, backup.body.size() - 20), 500},
        {"empty body", "", 500},
    };
    // A restore writes the authentication files: an operator may not.
    std::string ops = std::to_string(CreatedId(Send("POST", "/api/groups", admin, "{\"name\":\"ops\",\"permissionId\":300}")));
    ASSERT_NE(CreatedId(Send("POST", "/api/users", admin,
                             "{\"username\":\"op\",\"password\":\"Op-pw-1\",\"groups\":[" + ops + "]}")),
              0u);
    std::string operatorCookie = Login("op", "Op-pw-1");
    ASSERT_FALSE(operatorCookie.empty());
    EXPECT_EQ(Send("GET", "/api/backup", operatorCookie).status, 200) << "an operator may download";
    EXPECT_EQ(Send("POST", "/api/backup", operatorCookie, backup.body).status, 403);
    EXPECT_EQ(root->readFile("/var/veltro/general.cfg"), "showTooltipHelp=1\n");
    for (const Case& c : refused) {
        EXPECT_EQ(Send("POST", "/api/backup", admin, c.body).status, c.status) << c.what;
        EXPECT_EQ(root->readFile("/var/veltro/general.cfg"), "showTooltipHelp=1\n") << c.what;
    }

    HttpResult restored = Send("POST", "/api/backup", admin, backup.body);
    EXPECT_EQ(restored.status, 200) << restored.headers;
    EXPECT_EQ(restored.body, "");
    EXPECT_EQ(root->readFile("/var/veltro/general.cfg"), "showTooltipHelp=0\n");
}

TEST_F(MaintenanceTest, FirmwareUploads) {
    HttpResult idle = Send("GET", "/api/firmware", admin);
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
        int status;
    } cases[] = {
        {"bad magic", std::string(badMagic.begin(), badMagic.end()), 500},
        {"wrong key", std::string(wrongKey.begin(), wrongKey.end()), 500},
        {"valid", file, 200},
    };
    for (const Case& c : cases) {
        HttpResult r = Send("POST", "/api/firmware", admin, c.body);
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.headers;
    }
}

TEST_F(MaintenanceTest, ApplyFirmwareWaitsForAPendingVersion) {
    EXPECT_EQ(Send("POST", "/api/operations/applyFirmware", admin).status, 405) << "nothing pending";
    EXPECT_EQ(Send("GET", "/api/operations/applyFirmware", admin).body, "{\"name\":\"applyFirmware\",\"state\":0}");
    ASSERT_EQ(Send("POST", "/api/firmware", admin, MakeFirmware()).status, 200);
    ASSERT_TRUE(WaitUntil([&] {
        return Send("GET", "/api/operations", admin).body.find("\"applyFirmware\":{\"options\":[\"get\",\"post\"]}") !=
               std::string::npos;
    }, std::chrono::seconds(15))) << "the board verified the upload";
    HttpResult started = Send("POST", "/api/operations/applyFirmware", admin);
    EXPECT_EQ(started.status, 201) << started.headers;
    EXPECT_EQ(started.body, "{\"status\":\"ok\"}");
}

TEST_F(MaintenanceTest, RestartAnswersBeforeTheRebootRequest) {
    EXPECT_EQ(Send("GET", "/api/operations/restart", admin).body, "{\"name\":\"restart\",\"state\":0}");
    HttpResult started = Send("POST", "/api/operations/restart", admin);
    EXPECT_EQ(started.status, 201) << started.headers;
    EXPECT_EQ(started.body, "{\"status\":\"ok\"}");
    // The reboot request has gone out once the service serves again.
    EXPECT_EQ(Send("GET", "/api/operations/restart", admin).body, "{\"name\":\"restart\",\"state\":1}");
    EXPECT_EQ(Send("POST", "/api/operations/restart", admin).status, 405) << "already running";
}

}  // namespace
