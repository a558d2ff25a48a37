// Firmware from end to end: the device library in this process, the real
// sprockd and the software switch board in a temporary root with flash
// partitions as files. A file uploaded through the library reaches the
// board, which verifies it; an apply brings the host sections back, the
// daemon flashes the partitions and starts the switch-board upgrade, with
// the status page answering over TLS. Also: cancel mid-upload, a partition
// too small (the host restarts), factory reset and factory clean.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "core/daemonclient.h"
#include "firmware_file.h"
#include "firmware_maker.h"
#include "log_sink.h"
#include "loopback.h"
#include "saved_objects.h"
#include "sprockd_process.h"
#include "switchboard_process.h"
#include "tavix.h"
#include "test_keys.h"

namespace {

using namespace std::chrono_literals;
using tavixtest::WaitUntil;

constexpr size_t kKernelPartition = 256 * 1024, kRootfsPartition = 512 * 1024, kUserPartition = 128 * 1024;

uint8_t Flags(const uint8_t& byte) { return std::atomic_ref<const uint8_t>(byte).load(); }

class FirmwareEndToEnd : public ::testing::Test {
protected:
    void SetUp() override { StartAppliance(true); }

    // The board, the daemon and this process's handle. waitForStart: until
    // the commands of the daemon's start (host version, layout, time
    // settings) have left its queue. slaveDelayUs: the board's pause before
    // it raises WS_SLAVE, a slow board or a loaded host.
    void StartAppliance(bool waitForStart, int slaveDelayUs = 0) {
        root_ = tavixtest::MakeIpcFreeRoot();
        tavixtest::MakeStoreDirs(*root_);
        keys_ = tavixtest::InstallTestPublicKey(*root_, tavixtest::kFirmwareKeyBits);
        ASSERT_EQ(std::system(("'" + std::string(INSTALL_STUBS) + "' '" + root_->dir() + "'").c_str()), 0);
        root_->writeFile("/dev/mtd2", std::string(kKernelPartition, '\0'));
        root_->writeFile("/dev/mtd3", std::string(kRootfsPartition, '\0'));
        root_->writeFile("/dev/mtd4", std::string(kUserPartition, '\x5A'));
        root_->writeFile("/var/keys/cherokee-sha256.pem", tavixtest::MakeTestCertificatePem());
        port_ = tavixtest::FreeLoopbackPort();
        root_->writeFile("/var/sim/settings",
                         "fw_capabilities_wait_ms=0\nfw_finalize_fail_wait_ms=0\nfw_flash_fail_wait_ms=0\n"
                         "fw_factory_reset_wait_ms=0\nfw_notify_wait_ms=0\nfw_connection_timeout_ms=5000\n"
                         "fw_status_loopback=1\nfw_status_port=" + std::to_string(port_) + "\n");
        sink_ = std::make_unique<tavixtest::LogSink>();
        board_ = std::make_unique<tavixtest::SwitchboardProcess>(
            SWITCHBOARD_PROGRAM, std::vector<std::string>{"--second-ms", "50", "--restart-seconds", "40",
                                                          "--slave-delay-us", std::to_string(slaveDelayUs)});
        daemon_ = std::make_unique<tavixtest::SprockdProcess>(SPROCKD_PROGRAM, *root_);
        ASSERT_TRUE(daemon_->waitListening()) << daemon_->standardError();
        if (waitForStart) {
            ASSERT_TRUE(board_->waitForCommand("0x80 time"));
        }
        ASSERT_EQ(InitializeLog("firmware_e2e", nullptr), 1);
        tavix::ClientTimings().connectRetryMs = 20;
        ASSERT_EQ(InitTavix(&h_), 1);
        fw_ = static_cast<FirmwareTransferShared*>(h_.firmwareSegment);
        ASSERT_NE(fw_, nullptr);
    }
    void TearDown() override {
        if (HasFailure())
            for (const auto& r : sink_->records()) std::printf("log: %s\n", r.text().c_str());
        if (HasFailure()) {
            std::printf("board: %s\n", board_->control("status").c_str());
            auto c = board_->commands();
            for (size_t i = c.size() > 12 ? c.size() - 12 : 0; i < c.size(); ++i) std::printf("cmd: %s\n", c[i].c_str());
        }
        ShutdownTavix(&h_);
        if (daemon_ && expectCleanStop_) {
            EXPECT_EQ(daemon_->stop(SIGTERM), 0) << daemon_->standardError();
        }
        tavixtest::RemoveDaemonIpc();
    }

    // The file as shipped: kernel and root file system images of the given
    // sizes, a switch-board image and version 1.0.16.0.
    std::vector<uint8_t> MakeFile(size_t kernel, size_t rootfs) {
        image_.version = sb::MakeVersionRecord(1, 0, 16, 0, {1, 0, 16, 0, 2});
        image_.kernel.resize(kernel);
        image_.rootfs.resize(rootfs);
        for (size_t i = 0; i < kernel; ++i) image_.kernel[i] = static_cast<uint8_t>(i * 7 + 1);
        for (size_t i = 0; i < rootfs; ++i) image_.rootfs[i] = static_cast<uint8_t>(i * 13 + 5);
        image_.switchImage.assign(3000, 0x33);
        std::array<uint8_t, 24> key{};
        for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0xA0 + i);
        return tavixtest::ProtectFirmwareFile(sb::BuildFirmwareFile(key, image_), keys_.privatePem);
    }

    // Begin, every piece, end: true when every call succeeded.
    bool Upload(const std::vector<uint8_t>& file) {
        if (BeginFirmwareUpdateTransfer(&h_, static_cast<uint32_t>(file.size())) != 1) return false;
        for (size_t at = 0; at < file.size(); at += FIRMWARE_CHUNK_MAX) {
            uint32_t n = static_cast<uint32_t>(std::min<size_t>(FIRMWARE_CHUNK_MAX, file.size() - at));
            if (SendFirmwareUpdateTransfer(&h_, file.data() + at, n, at == 0) != 1) return false;
        }
        return EndFirmwareUpdateTransfer(&h_) == 2;
    }

    bool WaitForValidFirmware() {
        return WaitUntil([&] { return (Flags(fw_->flags0) & (FW_FLAGS0_VALID_FIRMWARE | FW_FLAGS0_PENDING_FIRMWARE)) ==
                                      (FW_FLAGS0_VALID_FIRMWARE | FW_FLAGS0_PENDING_FIRMWARE); },
                         15s);
    }

    std::string PlatformCalls() { return root_->readFile("/var/log/platform-calls"); }

    std::unique_ptr<tavixtest::TempRoot> root_;
    tavixtest::TestKeyPair keys_;
    int port_ = 0;
    std::unique_ptr<tavixtest::LogSink> sink_;
    std::unique_ptr<tavixtest::SwitchboardProcess> board_;
    std::unique_ptr<tavixtest::SprockdProcess> daemon_;
    TavixHandle h_{};
    FirmwareTransferShared* fw_ = nullptr;
    sb::FirmwareImage image_;
    bool expectCleanStop_ = true;
};

TEST_F(FirmwareEndToEnd, AnUploadedFileIsVerifiedAppliedAndFlashed) {
    std::vector<uint8_t> file = MakeFile(5000, 70000);
    ASSERT_TRUE(Upload(file));
    ASSERT_TRUE(board_->waitForCommand("0x83 firmware end bytes=" + std::to_string(file.size())));
    ASSERT_TRUE(WaitForValidFirmware()) << "the board verified the file";
    EXPECT_EQ(fw_->pendingVersion[2], 16u);
    EXPECT_EQ(Flags(fw_->flags0) & FW_FLAGS0_UPLOAD_ACTIVE, 0);

    ASSERT_EQ(ApplyFirmwareUpdate(&h_), 1);
    ASSERT_TRUE(sink_->waitForText("Firmware update succeeded. Rebooting system!", 20s)) << daemon_->standardError();
    // The daemon logs each step before it marks it in the segment: the
    // marks are waited for, not read at the log line.
    EXPECT_TRUE(WaitUntil([&] { return (Flags(fw_->flags1) & FW_FLAGS1_DONE) != 0; }, 10s));
    EXPECT_EQ(Flags(fw_->flags1) & FW_FLAGS1_FAILED, 0);
    EXPECT_TRUE(WaitUntil([&] { return (Flags(fw_->pageFlags) & FW_PAGE_LISTENING) != 0; }, 10s));

    // The partitions hold the images; the rest of each stays erased.
    std::string kernel = root_->readFile("/dev/mtd2"), rootfs = root_->readFile("/dev/mtd3");
    ASSERT_EQ(kernel.size(), kKernelPartition);
    EXPECT_EQ(std::memcmp(kernel.data(), image_.kernel.data(), image_.kernel.size()), 0);
    EXPECT_EQ(static_cast<uint8_t>(kernel[image_.kernel.size()]), 0xFF);
    EXPECT_EQ(std::memcmp(rootfs.data(), image_.rootfs.data(), image_.rootfs.size()), 0);
    EXPECT_NE(PlatformCalls().find("/scripts/signal_fw_update.sh"), std::string::npos);
    EXPECT_NE(PlatformCalls().find("/scripts/stop_services.sh \n"), std::string::npos);

    // The page answers over TLS: success, as JSON or (request not yet read) HTML.
    std::string page = tavixtest::FetchOverTls(port_, "GET /firmware HTTP/1.1\r\nHost: x\r\n\r\n");
    bool json = page.find("{\"msg\":\"Success. Rebooting\",\"d\":1,\"t\":1}") != std::string::npos &&
                page.find("Access-Control-Allow-Origin: *\r\n") != std::string::npos;
    bool html = page.find("<p>Success. Rebooting...</p>") != std::string::npos;
    EXPECT_TRUE(json || html) << page;

    // Then the switch board upgrades itself and restarts the appliance.
    ASSERT_TRUE(board_->waitForCommand("0x85 switch-upgrade"));
    EXPECT_TRUE(sink_->waitForText("Firmware upgrade process complete.", 10s));
    EXPECT_TRUE(WaitUntil([&] { return board_->control("status").find(" restarts=1\n") != std::string::npos; }, 5s))
        << board_->control("status");
}

TEST_F(FirmwareEndToEnd, AnImageLargerThanItsPartitionRestartsTheHost) {
    ASSERT_TRUE(Upload(MakeFile(kKernelPartition + 1, 4000)));
    ASSERT_TRUE(WaitForValidFirmware());
    ASSERT_EQ(ApplyFirmwareUpdate(&h_), 1);
    EXPECT_TRUE(sink_->waitForText("Kernel image size is larger than kernel partition", 20s));
    expectCleanStop_ = false;
    EXPECT_EQ(daemon_->wait(20s), 86) << "the sim's restart";
    EXPECT_EQ(root_->readFile("/var/sim/restarts"), "restart\n");
    EXPECT_NE(Flags(fw_->flags1) & FW_FLAGS1_FAILED, 0);
    // Nothing was written: the kernel partition is as it was.
    EXPECT_EQ(root_->readFile("/dev/mtd2"), std::string(kKernelPartition, '\0'));
}

TEST_F(FirmwareEndToEnd, ACancelMidUploadStopsTheRelayAndTheBoardDropsTheFile) {
    std::vector<uint8_t> file = MakeFile(20000, 20000);
    ASSERT_EQ(BeginFirmwareUpdateTransfer(&h_, static_cast<uint32_t>(file.size())), 1);
    EXPECT_EQ(fw_->upload.totalSize, file.size());
    // A second begin while the upload runs is refused and changes nothing.
    EXPECT_EQ(BeginFirmwareUpdateTransfer(&h_, 5), 0);
    EXPECT_EQ(fw_->upload.totalSize, file.size());
    EXPECT_TRUE(sink_->waitForText("Cannot begin firmware upload because an upload is already in progress."));
    ASSERT_EQ(SendFirmwareUpdateTransfer(&h_, file.data(), FIRMWARE_CHUNK_MAX, 1), 1);
    ASSERT_EQ(SendFirmwareUpdateTransfer(&h_, file.data() + FIRMWARE_CHUNK_MAX, FIRMWARE_CHUNK_MAX, 0), 1);
    CancelFirmwareUpdateTransfer(&h_);
    ASSERT_TRUE(board_->waitForCommand("0x84 cancel-upload"));
    EXPECT_EQ(Flags(fw_->flags0) & FW_FLAGS0_UPLOAD_ACTIVE, 0);
    EXPECT_EQ(SendFirmwareUpdateTransfer(&h_, file.data() + 2 * FIRMWARE_CHUNK_MAX, FIRMWARE_CHUNK_MAX, 0), 0);
    EXPECT_TRUE(sink_->waitForText("Error upload is no longer active!"));
    AlertEntry alert{};
    ASSERT_EQ(EnumerateAlerts(&alert, [](void* user, const AlertEntry* e) {
                  *static_cast<AlertEntry*>(user) = *e;
                  return 1;
              }),
              1);
    EXPECT_STREQ(alert.message, "Firmware update transfer canceled.");
    EXPECT_EQ(alert.flags & ALERT_FLAG_SEVERITY_MASK, ALERT_SEV_WARNING);
    // A second cancel finds no upload: refused, and the user told to reboot.
    CancelFirmwareUpdateTransfer(&h_);
    EXPECT_TRUE(sink_->waitForText("Cannot cancel firmware upload because an upload is not in progress."));
}

TEST_F(FirmwareEndToEnd, AFileWithADamagedHeaderIsRefusedAndCancelled) {
    std::vector<uint8_t> file = tavixtest::DamageFirmwareFile(MakeFile(4000, 4000), tavixtest::FirmwareDamage::WrongKey);
    ASSERT_EQ(BeginFirmwareUpdateTransfer(&h_, static_cast<uint32_t>(file.size())), 1);
    EXPECT_EQ(SendFirmwareUpdateTransfer(&h_, file.data(), FIRMWARE_CHUNK_MAX, 1), 0);
    EXPECT_TRUE(sink_->waitForText("Unable to decrypt AES key for file!"));
    EXPECT_TRUE(sink_->waitForText("Invalid file header!"));
    EXPECT_TRUE(board_->waitForCommand("0x84 cancel-upload"));
    EXPECT_EQ(board_->countCommands("0x83"), 0u) << "nothing of the file reached the board";
}

TEST_F(FirmwareEndToEnd, FactoryResetErasesTheUserFilesAndResetsTheBoard) {
    ASSERT_EQ(FactoryReset(&h_), 1);
    ASSERT_TRUE(board_->waitForCommand("0x8D factory-reset", 15s)) << daemon_->standardError();
    EXPECT_EQ(root_->readFile("/dev/mtd4"), std::string(kUserPartition, '\xFF'));
    EXPECT_TRUE(sink_->waitForText("Reset to factory defaults succeeded. Rebooting system!"));
    std::string calls = PlatformCalls();
    EXPECT_NE(calls.find("/scripts/stop_services.sh factoryReset"), std::string::npos) << calls;
    EXPECT_NE(calls.find("umount /var"), std::string::npos) << calls;
    EXPECT_NE(Flags(fw_->flags0) & FW_FLAGS0_FACTORY_RESET, 0);
}

// Requests made while the daemon's link still waits out the board's start
// delay, with the queue full of the start's commands; the board takes 50 ms
// over each exchange, so the start's commands take a while longer.
class FirmwareRightAfterStart : public FirmwareEndToEnd {
protected:
    void SetUp() override { StartAppliance(false, 50000); }
};

TEST_F(FirmwareRightAfterStart, AFactoryResetStillSendsTheStartCommandsAndTheReset) {
    ASSERT_EQ(FactoryReset(&h_), 1);
    ASSERT_TRUE(board_->waitForCommand("0x8D factory-reset", 15s)) << daemon_->standardError();
    std::vector<std::string> sent = board_->commands();
    auto at = [&](const std::string& prefix) {
        for (size_t i = 0; i < sent.size(); ++i)
            if (sent[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
        return -1;
    };
    EXPECT_GE(at("0x8B"), 0) << ::testing::PrintToString(sent);
    EXPECT_GT(at("0x81"), at("0x8B")) << "then the active layout";
    EXPECT_GT(at("0x80 time"), at("0x81")) << "then the time settings";
    EXPECT_GT(at("0x8D"), at("0x80 time"));
    EXPECT_TRUE(sink_->waitForText("Reset to factory defaults succeeded. Rebooting system!"));
}

TEST_F(FirmwareRightAfterStart, AnUploadIsRelayedWhole) {
    std::vector<uint8_t> file = MakeFile(20000, 30000);
    ASSERT_TRUE(Upload(file));
    EXPECT_TRUE(board_->waitForCommand("0x83 firmware end bytes=" + std::to_string(file.size())));
    EXPECT_TRUE(WaitForValidFirmware());
}

TEST_F(FirmwareEndToEnd, FactoryCleanRunsItsScript) {
    ASSERT_EQ(FactoryClean(&h_), 1);
    EXPECT_TRUE(WaitUntil([&] { return PlatformCalls().find("/scripts/factory_clean.sh") != std::string::npos; }, 5s));
    EXPECT_TRUE(sink_->waitForText("Factory clean initiated"));
}

}  // namespace
