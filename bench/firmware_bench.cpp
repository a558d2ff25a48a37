// Firmware: the upload through the ring of segment 'F' against the SPI
// link's own rate, and flashing against the time the sim's flash needs to
// program the partitions.
//
// Upload: the real sprockd and switch board, the board answering at the
// real link's pace (4096 bytes at 3 MHz: 10.9 ms per exchange). The link's
// rate is what its exchanges during the upload could carry, 3932 bytes
// each; "ratio_to_link" is the upload's rate over it (1 when every exchange
// carries a full piece).
//
// Flashing: the daemon's flashing of a kernel and a root file system image
// that fill their partitions, in this process, with the sim's flash
// programming flash_bytes_per_s; "ratio_to_flash" is the time taken over the
// sum of the partition sizes at that speed.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "core/daemonclient.h"
#include "firmware_file.h"
#include "firmware_maker.h"
#include "firmware_update.h"
#include "saved_objects.h"
#include "sprockd_process.h"
#include "switchboard_process.h"
#include "tavix.h"
#include "temp_root.h"
#include "test_keys.h"

namespace {

constexpr uint32_t kRealPaceSlaveDelayUs = 10923;

uint64_t BoardReceived(tavixtest::SwitchboardProcess& board) {
    std::string status = board.control("status");
    size_t at = status.find("received=");
    return at == std::string::npos ? 0 : std::stoull(status.substr(at + 9));
}

void BM_UploadThroughRing(benchmark::State& state) {
    const size_t fileSize = static_cast<size_t>(state.range(0));
    auto root = tavixtest::MakeIpcFreeRoot();
    tavixtest::MakeStoreDirs(*root);
    tavixtest::TestKeyPair keys = tavixtest::InstallTestPublicKey(*root, tavixtest::kFirmwareKeyBits);
    tavixtest::SwitchboardProcess board(SWITCHBOARD_PROGRAM,
                                        {"--slave-delay-us", std::to_string(kRealPaceSlaveDelayUs)});
    tavixtest::SprockdProcess daemon(SPROCKD_PROGRAM, *root);
    TavixHandle h{};
    tavix::ClientTimings().connectRetryMs = 20;
    if (!daemon.waitListening() || !board.waitForCommand("0x80 time") || InitTavix(&h) != 1) {
        state.SkipWithError("the appliance did not start");
        return;
    }
    sb::FirmwareImage image;
    image.version = sb::MakeVersionRecord(1, 0, 16, 0, {1, 0, 16, 0, 2});
    image.rootfs.assign(fileSize, 0x5A);
    std::array<uint8_t, 24> key{};
    std::vector<uint8_t> file = tavixtest::ProtectFirmwareFile(sb::BuildFirmwareFile(key, image), keys.privatePem);
    double bytes = 0, linkBytes = 0, seconds = 0;
    for (auto _ : state) {
        uint64_t before = BoardReceived(board);
        size_t ends = board.countCommands("0x83 firmware end");
        auto began = std::chrono::steady_clock::now();
        bool ok = BeginFirmwareUpdateTransfer(&h, static_cast<uint32_t>(file.size())) == 1;
        for (size_t at = 0; ok && at < file.size(); at += FIRMWARE_CHUNK_MAX) {
            uint32_t n = static_cast<uint32_t>(std::min<size_t>(FIRMWARE_CHUNK_MAX, file.size() - at));
            ok = SendFirmwareUpdateTransfer(&h, file.data() + at, n, at == 0) == 1;
        }
        ok = ok && EndFirmwareUpdateTransfer(&h) == 2 &&
             tavixtest::WaitUntil([&] { return board.countCommands("0x83 firmware end") > ends; }, std::chrono::seconds(60));
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        if (!ok) {
            state.SkipWithError("the upload failed");
            break;
        }
        state.SetIterationTime(s);
        seconds += s;
        bytes += static_cast<double>(file.size());
        linkBytes += static_cast<double>(BoardReceived(board) - before) * FIRMWARE_CHUNK_MAX;
    }
    ShutdownTavix(&h);
    daemon.stop(SIGTERM);
    tavixtest::RemoveDaemonIpc();
    if (seconds > 0) {
        state.counters["upload_kB_per_s"] = bytes / seconds / 1000;
        state.counters["link_kB_per_s"] = linkBytes / seconds / 1000;
        state.counters["ratio_to_link"] = bytes / linkBytes;
    }
}
BENCHMARK(BM_UploadThroughRing)->Arg(400 * 1024)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

std::vector<uint8_t> Sha1(const std::vector<uint8_t>& data) {
    std::vector<uint8_t> d(20);
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), d.data(), &n, EVP_sha1(), nullptr);
    return d;
}

void FillSection(FirmwareSection& s, const std::vector<uint8_t>& image) {
    s = FirmwareSection{};
    s.complete = 1;
    s.size = s.capacity = s.received = static_cast<uint32_t>(image.size());
    s.buffer = static_cast<uint8_t*>(std::malloc(image.size()));
    std::memcpy(s.buffer, image.data(), image.size());
    std::vector<uint8_t> d = Sha1(image);
    std::memcpy(s.expectedDigest, d.data(), 20);
}

void BM_FlashPartitions(benchmark::State& state) {
    const size_t partition = static_cast<size_t>(state.range(0));
    const uint32_t speed = static_cast<uint32_t>(state.range(1));
    tavixtest::TempRoot root;
    root.writeFile("/var/sim/settings", "flash_bytes_per_s=" + std::to_string(speed) + "\n");
    std::vector<uint8_t> kernel(partition, 0x21), rootfs(partition, 0x43);
    FirmwareTransferShared fw{};
    double seconds = 0;
    for (auto _ : state) {
        root.writeFile("/dev/mtd2", std::string(partition, '\0'));
        root.writeFile("/dev/mtd3", std::string(partition, '\0'));
        auto* update = static_cast<FirmwareUpdate*>(std::calloc(1, sizeof(FirmwareUpdate)));
        update->active = update->valid = 1;
        update->needed = 2;
        update->status = &fw;
        FillSection(update->kernel, kernel);
        FillSection(update->rootfs, rootfs);
        auto began = std::chrono::steady_clock::now();
        int ok = FlashFirmwareUpdate(update, nullptr);
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        FreeFirmwareUpdate(update);
        if (!ok) {
            state.SkipWithError("flashing failed");
            break;
        }
        state.SetIterationTime(s);
        seconds += s;
    }
    double anchor = 2.0 * static_cast<double>(partition) / speed * static_cast<double>(state.iterations());
    if (seconds > 0) state.counters["ratio_to_flash"] = seconds / anchor;
}
BENCHMARK(BM_FlashPartitions)
    ->Args({1 << 20, 8 << 20})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
