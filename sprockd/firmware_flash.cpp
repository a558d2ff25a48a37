// firmware_flash.cpp - the host update and the factory reset: begin, the
// host section chunks, finalize, flashing the partitions, the progress words.
//
// Runs on the SPI thread (host update) or the factory-reset thread. Each
// image is cached whole and checked before any partition is touched; sizes
// the switch board names are checked against the partition before anything
// is allocated. Every wait ends early once the daemon shuts down.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "daemon_signals.h"
#include "firmware_texts.h"
#include "firmware_update.h"
#include "hw_platform.h"
#include "ipc_objects.h"
#include "socket_server.h"
#include "spi_link.h"
#include "spi_link_internal.h"
#include "status_page.h"

namespace {

// Takes firmware images from the switch board's chunks into flash. BeginFirmwareUpdate creates the
// state and readies the appliance, ReceiveFirmwareSection collects and hashes each image in
// memory, FinalizeFirmwareUpdate checks that the expected images arrived, and FlashFirmwareUpdate
// erases, writes and verifies the kernel, then the root file system. A factory reset uses the same
// state on its own thread but only erases the user files. The state hangs on link->firmwareUpdate,
// and progress goes to shared memory that may be absent. Success ends with a command queued to the
// board, a failure at finalize or flashing with a restart.
constexpr size_t kFlashPiece = 4096;
// A chunk holds its flags in byte 0, the section id in bytes 1 and 2 and the data length in bytes
// 3 and 4, little-endian. Data starts at byte 8; a header chunk has the image size there and the
// expected digest at byte 268.
constexpr size_t kChunkHeader = 8;
constexpr size_t kChunkDigest = 268;
constexpr uint32_t kChunkDataMax = 3932;
constexpr uint8_t kChunkHeaderBit = 0x01, kChunkDataBit = 0x02, kChunkLastBit = 0x80;
constexpr int kFlashAttempts = 3;
constexpr int kQueueTries = 10;
constexpr int kEmptyWriteRepeats = 100;  // a write that keeps writing nothing fails

std::atomic<bool> g_toggleStarted{false};
// The factory-reset threads are detached and cannot be joined; StopFirmwareThreads waits for this
// count to reach zero instead.
std::atomic<int> g_firmwareThreads{0};

bool Stopping() { return g_bSpiShutdown.load() != 0 || g_bSprockShutdown.load() != 0; }

void SleepUnlessStopping(uint32_t ms) {
    // Sleeps in slices so that a shutdown is noticed within about 10 ms. A wait of 25 ms becomes
    // 10, 10 and 5; a wait of 0 returns at once.
    for (uint32_t slept = 0; slept < ms && !Stopping(); slept += 10) SleepMs(ms - slept < 10 ? ms - slept : 10);
}

void ChangeFlag(uint8_t& byte, uint8_t bit, bool set) { ChangeFirmwareFlag(byte, bit, set); }
// The flag bytes are plain members of the shared block, so atomic_ref supplies the atomic read.
uint8_t Flags(uint8_t& byte) { return std::atomic_ref<uint8_t>(byte).load(); }

// The record is found by its byte offset from the start of the block. The pointer must not be
// null; callers test it first.
FirmwareFlashStatus* FlashStatus(FirmwareTransferShared* fw) {
    return reinterpret_cast<FirmwareFlashStatus*>(reinterpret_cast<uint8_t*>(fw) + FIRMWARE_FLASH_STATUS_OFFSET);
}

// Each byte is widened before the shift: as a signed int, a top byte of 0x80 or more would not fit
// when shifted by 24. Bytes 00 10 00 00 give 4096.
uint32_t Le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

void LogErrno(int severity, const char* format, const char* path, int err) {
    OutputLogU(severity, LOG_CAT_NONE, format, path, err, std::strerror(err));
}

// The ready-pin toggle feeds the watchdog while this work keeps the SPI
// thread from exchanging; it runs once per process, until the link stops.
void StartToggleOnce(SpiLink* link) {
    // The exchange lets one caller win when the SPI thread and the reset thread arrive together. A
    // null link is tested first and does not use up the single start.
    bool expected = false;
    if (link != nullptr && g_toggleStarted.compare_exchange_strong(expected, true)) StartReadyPinToggle(link);
}

// Flushes the file systems and restarts the appliance; returns only when the
// restart failed (the watchdog, at its long time-out, ends it then).
void Restart(FirmwareUpdate*) {
    if (Stopping()) return;  // the daemon is going down already
    FirmwareSettings& s = FirmwareSettingsOf();
    ::sync();
    // A restart function in the settings takes the place of the platform's restart.
    if (s.restart != nullptr) s.restart();
    else hw::SystemRestart();
}

// Everything but the kernel maps to the root file system, so the user-files target must not be
// passed here.
const char* PartitionOf(uint32_t index) { return index == FW_TARGET_KERNEL ? kKernelPartition : kRootfsPartition; }

// Whether an image of size bytes fits the partition of the target; logs when not.
bool ImageFits(uint32_t target, uint32_t size) {
    // A partition that cannot be opened counts as size 0, so every image except an empty one is
    // refused. An image exactly as large as the partition fits.
    uint32_t partition = GetFileSize(PartitionOf(target));
    if (size <= partition) return true;
    OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, target == FW_TARGET_KERNEL ? FW_MSG_KERNEL_TOO_BIG : FW_MSG_ROOTFS_TOO_BIG,
               size, partition);
    return false;
}

// The pointers are cleared after freeing, so a section can be released again, and a zeroed one has
// nothing to release.
void FreeSection(FirmwareSection& s) {
    std::free(s.buffer);
    s.buffer = nullptr;
    if (s.sha != nullptr) EVP_MD_CTX_free(s.sha);
    s.sha = nullptr;
}

void QueueBoardCommand(SpiLink* link, uint16_t type, void* context) {
    if (link == nullptr || !link->started) return;
    SpiCommand command{};
    command.type = type;
    // Only the pointer goes into the command, so the record behind it has to outlive the queue
    // entry.
    command.context = context;
    QueueSpiCommand(link, &command, kQueueTries);  // not looked at: the board restarts the appliance
}

void* FactoryResetThread(void* arg) {
    auto* link = static_cast<SpiLink*>(arg);
    StartToggleOnce(link);
    FirmwareTransferShared* fw = link->server != nullptr ? link->server->firmwareShm : nullptr;
    // Builds the size pair that BeginFirmwareUpdate expects from the board: kernel size 0 in bytes
    // 0 to 3, the partition size in bytes 4 to 7, little-endian. A partition of 0x00020000 bytes
    // gives 00 00 02 00 in the second half, which becomes the progress total of the erase.
    uint8_t sizes[8] = {};
    uint32_t userFiles = GetFileSize(kUserFilesPartition);
    for (int i = 0; i < 4; ++i) sizes[4 + i] = static_cast<uint8_t>(userFiles >> (8 * i));
    if (fw != nullptr) ChangeFlag(fw->flags0, FW_FLAGS0_FACTORY_RESET, true);
    if (!BeginFirmwareUpdate(link, sizes, 1)) {
        // A refused start (an update is active, or no memory) takes the reset mark back, as no
        // reset follows.
        if (fw != nullptr) ChangeFlag(fw->flags0, FW_FLAGS0_FACTORY_RESET, false);
        --g_firmwareThreads;
        return nullptr;
    }
    auto* update = static_cast<FirmwareUpdate*>(link->firmwareUpdate);
    // A mounted file system could still read or write blocks while they are being erased.
    hw::UnmountUserFiles();
    if (!EraseFlashPartition(kUserFilesPartition, update, &update->rootfs, FW_TARGET_USER_FILES)) {
        OutputLogU(LOG_SEV_FATAL, LOG_CAT_NONE, FW_MSG_FACTORY_RESET_FAILED);
        // The failure flag is set before the done flag below, so a reader that sees done can
        // already tell how it ended.
        if (fw != nullptr) ChangeFlag(fw->flags1, FW_FLAGS1_FAILED, true);
    } else {
        OutputLogU(LOG_SEV_INFO, LOG_CAT_NONE, FW_MSG_FACTORY_RESET_OK);
    }
    if (fw != nullptr) ChangeFlag(fw->flags1, FW_FLAGS1_DONE, true);
    SleepUnlessStopping(FirmwareSettingsOf().factoryResetWaitMs);
    // The command goes out after a failed erase as well: the board resets.
    if (!Stopping()) QueueBoardCommand(link, SPI_ITEM_FACTORY_RESET, nullptr);
    // Must stay behind the last use of link: once the count drops, StopFirmwareThreads can return
    // and the shutdown goes on to stop the link.
    --g_firmwareThreads;
    return nullptr;
}

}  // namespace

FirmwareSettings& FirmwareSettingsOf() {
    // Filled on first use, later calls get the same object. It is not deleted, so a detached
    // thread still running at process exit can read it.
    static FirmwareSettings* settings = [] {
        auto* s = new FirmwareSettings;
        s->capabilitiesWaitMs = hw::PlatformSetting("fw_capabilities_wait_ms", s->capabilitiesWaitMs);
        s->pageWaitLimitMs = hw::PlatformSetting("fw_page_wait_ms", s->pageWaitLimitMs);
        s->finalizeFailWaitMs = hw::PlatformSetting("fw_finalize_fail_wait_ms", s->finalizeFailWaitMs);
        s->flashFailWaitMs = hw::PlatformSetting("fw_flash_fail_wait_ms", s->flashFailWaitMs);
        s->factoryResetWaitMs = hw::PlatformSetting("fw_factory_reset_wait_ms", s->factoryResetWaitMs);
        s->notifyWaitMs = hw::PlatformSetting("fw_notify_wait_ms", s->notifyWaitMs);
        s->statusPort = hw::PlatformSetting("fw_status_port", s->statusPort);
        s->connectionTimeoutMs = hw::PlatformSetting("fw_connection_timeout_ms", s->connectionTimeoutMs);
        return s;
    }();
    return *settings;
}

FirmwareSection* GetFirmwareSection(FirmwareUpdate* update, uint32_t target) {
    if (update == nullptr) return nullptr;
    if (target == FW_TARGET_KERNEL) return &update->kernel;
    // User files borrow the root file system's section. The two do not meet, because one record
    // serves either an update or a reset.
    if (target == FW_TARGET_ROOTFS || target == FW_TARGET_USER_FILES) return &update->rootfs;
    return nullptr;
}

FirmwareSection* GetCurrentFirmwareSection(FirmwareUpdate* update) {
    return update != nullptr ? GetFirmwareSection(update, update->current) : nullptr;
}

void ReportFirmwareProgress(FirmwareUpdate* update, uint32_t target, uint32_t phase, uint32_t added, const char* text) {
    if (update == nullptr || update->status == nullptr) return;
    FirmwareFlashStatus* s = FlashStatus(update->status);
    s->target = target;
    s->phase = phase;
    // The amount accumulates over all phases. Error reports pass 0 and so change only the target,
    // phase and text.
    s->done = s->done + added;
    // The whole zero-filled copy is written, so a short text leaves no tail of a longer one before
    // it; a text that is too long is cut.
    char copy[FIRMWARE_STATUS_TEXT_SIZE] = {};
    std::snprintf(copy, sizeof copy, "%s", text != nullptr ? text : "");
    std::memcpy(s->text, copy, sizeof copy);
}

// Returns 0 for a file that cannot be opened or measured and for one whose size does not fit 32
// bits, which callers cannot tell from an empty file.
uint32_t GetFileSize(const char* appliancePath) {
    const std::string path = TavixRootedPath(appliancePath);
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return 0;
    long size = std::fseek(f, 0, SEEK_END) == 0 ? std::ftell(f) : 0;
    std::fclose(f);
    return size > 0 && size <= static_cast<long>(UINT32_MAX) ? static_cast<uint32_t>(size) : 0;
}

int RunPlatformScript(const char* appliancePath, const char* argument) {
    const std::string path = TavixRootedPath(appliancePath);
    // The path is wrapped in single quotes for the shell, and a quote inside it would end the
    // quoting early. The argument is appended unquoted, so it must be a plain word such as the
    // factoryReset used here.
    if (path.empty() || path.find('\'') != std::string::npos) return -1;
    std::string command = "'" + path + "'";
    if (argument != nullptr) command += std::string(" ") + argument;
    return std::system(command.c_str());
}

int BeginFirmwareUpdate(SpiLink* link, const uint8_t* sizes, int factoryReset) {
    auto* previous = static_cast<FirmwareUpdate*>(link->firmwareUpdate);
    if (previous != nullptr && previous->active) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, FW_MSG_UPDATE_ACTIVE);
        return 0;
    }
    // Zeroed memory is a valid start state: no buffers, no counts, nothing complete. As no
    // constructor or destructor runs, the struct has to stay plain data.
    auto* update = static_cast<FirmwareUpdate*>(std::calloc(1, sizeof(FirmwareUpdate)));
    if (update == nullptr) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, FW_MSG_UPDATE_NO_MEMORY);
        return 0;
    }
    // The old record goes only after the new one was allocated; a failed allocation leaves the
    // link as it was.
    FreeFirmwareUpdate(previous);
    link->firmwareUpdate = update;
    SocketServer* server = link->server;
    FirmwareSettings& settings = FirmwareSettingsOf();
    uint32_t kernelSize = Le32(sizes), rootfsSize = Le32(sizes + 4);

    if (!factoryReset) {
        StartToggleOnce(link);  // this thread stops exchanging from here on
        if (server != nullptr) {
            {
                // The lock covers the state change alone and is released before the clients are
                // notified.
                std::lock_guard<std::recursive_mutex> lock(server->mutex);
                server->capabilities.runState = TAP_RUN_STATE_FIRMWARE_UPDATE;
            }
            NotifyCapabilitiesChanged(*server);
        }
        SleepUnlessStopping(settings.capabilitiesWaitMs);
        OutputLogU(LOG_SEV_INFO, LOG_CAT_NONE, FW_MSG_BEGIN_UPDATE);
    } else {
        OutputLogU(LOG_SEV_INFO, LOG_CAT_NONE, FW_MSG_BEGIN_RESET);
    }
    // The same two flags that SIGUSR1 sets, so the daemon enters update mode whichever way it was
    // asked.
    g_bSprockUpdateFirmware.store(1);
    g_bWatchShutdown.store(1);

    FirmwareTransferShared* fw = server != nullptr ? server->firmwareShm : nullptr;
    // 0, 1 or 2 images, the number that FinalizeFirmwareUpdate later compares with what arrived.
    update->needed = static_cast<uint8_t>((kernelSize != 0) + (rootfsSize != 0));
    update->status = fw;
    update->active = 1;
    uint32_t total = 0;
    if (factoryReset) {
        total = rootfsSize;
    } else {
        // Each image byte is reported three times, when cached, written and verified, and the
        // erase covers the whole partition. A 1 MiB kernel for a 2 MiB partition adds 3 + 2 = 5
        // MiB. A reset only erases, so its total is the partition size.
        if (kernelSize != 0) total += 3 * kernelSize + GetFileSize(kKernelPartition);
        if (rootfsSize != 0) total += 3 * rootfsSize + GetFileSize(kRootfsPartition);
    }
    if (fw != nullptr) {
        // The progress words share slot 0 with the upload ring: an upload
        // still open ends here (its next piece is refused) and no new one
        // begins while the update runs.
        if (Flags(fw->flags0) & FW_FLAGS0_UPLOAD_ACTIVE) {
            ChangeFlag(fw->flags0, FW_FLAGS0_UPLOAD_ACTIVE, false);
            ChangeFlag(fw->flags0, FW_FLAGS0_UPLOAD_ERROR, true);
        }
        ChangeFlag(fw->flags0, FW_FLAGS0_HOST_UPDATE, true);
        // The host sections follow at once: the SPI thread exchanges without
        // idling from here until finalize.
        if (!factoryReset) ChangeFlag(fw->flags1, FW_FLAGS1_CACHING, true);
        std::memset(FlashStatus(fw), 0, sizeof(FirmwareFlashStatus));
        FlashStatus(fw)->total = total;
    }

    RunPlatformScript(kSignalUpdateScript, nullptr);
    RunPlatformScript(kStopServicesScript, factoryReset ? "factoryReset" : nullptr);

    if (fw != nullptr) {
        StartFirmwareStatusServer(fw);
        uint32_t waited = 0;
        // The services are stopped by now, so the page gets time to come up. The wait ends when it
        // listens, when its server is no longer running, at the limit or on shutdown; without a
        // page the update goes on after a warning.
        while ((Flags(fw->pageFlags) & FW_PAGE_LISTENING) == 0 && FirmwareStatusServerRunning() &&
               waited < settings.pageWaitLimitMs && !Stopping()) {
            SleepMs(settings.pageWaitStepMs);
            waited += settings.pageWaitStepMs;
        }
        if ((Flags(fw->pageFlags) & FW_PAGE_LISTENING) == 0) OutputLogU(LOG_SEV_WARN, LOG_CAT_NONE, FW_MSG_NO_PAGE);
    }
    if (server != nullptr) DetachCountsMemory(*server);
    return 1;
}

// The chunk must be readable for 8 + 3932 = 3940 bytes, since only the data length is checked
// here. A refused chunk returns 0 and leaves the update active.
int ReceiveFirmwareSection(FirmwareUpdate* update, const uint8_t* chunk) {
    if (update == nullptr || !update->active) return 0;
    uint8_t flags = chunk[0];
    uint16_t sectionId = Le16(chunk + 1);
    uint32_t index;
    if (sectionId == 2) index = FW_TARGET_KERNEL;
    else if (sectionId == 3) index = FW_TARGET_ROOTFS;
    else {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, FW_MSG_UNKNOWN_SECTION);
        return 0;
    }
    FirmwareSection* s = GetFirmwareSection(update, index);
    if (flags & kChunkHeaderBit) {
        uint32_t size = Le32(chunk + kChunkHeader);
        // The size comes from the switch board: nothing is allocated for an
        // image its partition cannot hold.
        if (!ImageFits(index, size)) return 0;
        // A repeated header starts the image over, and what had been cached for it is dropped.
        FreeSection(*s);
        *s = FirmwareSection{};
        std::memcpy(s->expectedDigest, chunk + kChunkDigest, sizeof s->expectedDigest);
        s->size = s->capacity = size;
        // malloc(0) may return null, which the test below would take for a lack of memory.
        s->buffer = static_cast<uint8_t*>(std::malloc(size > 0 ? size : 1));
        s->sha = EVP_MD_CTX_new();
        if (s->buffer == nullptr || s->sha == nullptr || EVP_DigestInit_ex(s->sha, EVP_sha1(), nullptr) != 1) {
            FreeSection(*s);
            OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, FW_MSG_SECTION_NO_MEMORY, size);
            return 0;
        }
        update->current = index;
        // Counts headers, not different images. With one image needed, sending it twice gives 2
        // and finalize refuses the update.
        ++update->started;
        if (update->status != nullptr) ChangeFlag(update->status->flags1, FW_FLAGS1_CACHING, true);
        ReportFirmwareProgress(update, index, FW_PHASE_CACHING, 0, FW_TEXT_OK);
    }
    if (flags & (kChunkDataBit | kChunkLastBit)) {
        uint32_t length = Le16(chunk + 3);
        // A missing buffer or hash means data before any header or after the last chunk. received
        // never exceeds capacity, so the subtraction cannot wrap: with 10000 bytes announced and
        // 7864 received, 2136 remain and a chunk of 3932 is refused.
        if (s->buffer == nullptr || s->sha == nullptr || length > kChunkDataMax || length > s->capacity - s->received) {
            OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, FW_MSG_SECTION_OVERFLOW);
            return 0;
        }
        EVP_DigestUpdate(s->sha, chunk + kChunkHeader, length);
        std::memcpy(s->buffer + s->received, chunk + kChunkHeader, length);
        s->received += length;
        ReportFirmwareProgress(update, index, FW_PHASE_CACHING, length, FW_TEXT_OK);
    }
    // The block above runs for this bit too, so the hash is known to be open here. A last chunk of
    // length 0 adds no data and just closes the image.
    if (flags & kChunkLastBit) {
        uint8_t digest[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        // The length is compared as well as the digest, so an image that ended short of its
        // announced size is not accepted.
        bool ok = EVP_DigestFinal_ex(s->sha, digest, &n) == 1 && n == sizeof s->expectedDigest &&
                  std::memcmp(digest, s->expectedDigest, n) == 0 && s->received == s->size;
        EVP_MD_CTX_free(s->sha);
        s->sha = nullptr;
        if (!ok) {
            OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, FW_MSG_SECTION_SHA, static_cast<int>(update->current));
            return 0;
        }
        s->complete = 1;
        update->current = 0;
    }
    return 1;
}

int FinalizeFirmwareUpdate(FirmwareUpdate* update, SpiLink* link) {
    if (update == nullptr || !update->active) {
        OutputLogU(LOG_SEV_WARN, LOG_CAT_NONE, FW_MSG_FINALIZE_NONE);
        return 0;
    }
    FirmwareTransferShared* fw = update->status;
    if (fw != nullptr) ChangeFlag(fw->flags1, FW_FLAGS1_CACHING, false);
    // Two checks are needed: a kernel sent twice with no root file system reaches 2 headers of 2,
    // but only 1 complete image. When no image was needed, all counts are 0 and the update is
    // valid with nothing to flash.
    if (update->started != update->needed) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, FW_MSG_FINALIZE_MISSING);
    } else {
        uint8_t complete = static_cast<uint8_t>(update->kernel.complete + update->rootfs.complete);
        if (complete == update->needed) update->valid = 1;
        else OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, FW_MSG_FINALIZE_INVALID);
    }
    if (!update->valid) {
        if (fw != nullptr) {
            ChangeFlag(fw->flags1, FW_FLAGS1_FAILED, true);
            // Target and phase are passed back unchanged, so only the text tells what went wrong.
            ReportFirmwareProgress(update, FlashStatus(fw)->target, FlashStatus(fw)->phase, 0, FW_TEXT_SECTIONS_INVALID);
            ChangeFlag(fw->flags1, FW_FLAGS1_DONE, true);
        }
        SleepUnlessStopping(FirmwareSettingsOf().finalizeFailWaitMs);
        Restart(update);
        return 0;
    }
    return FlashFirmwareUpdate(update, link);
}

// Both images are checked before either is flashed; otherwise a root file system that does not fit
// would be found only after the kernel had been replaced.
int CheckFirmwareImageSizes(FirmwareUpdate* update) {
    if (update->kernel.complete && !ImageFits(FW_TARGET_KERNEL, update->kernel.size)) return 0;
    if (update->rootfs.complete && !ImageFits(FW_TARGET_ROOTFS, update->rootfs.size)) return 0;
    return 1;
}

int FlashFirmwareUpdate(FirmwareUpdate* update, SpiLink* link) {
    OutputLogU(LOG_SEV_INFO, LOG_CAT_NONE, FW_MSG_APPLYING);
    bool ok = true;
    if (!update->valid) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, FW_MSG_NOT_VALID);
        ok = false;
    }
    if (ok && !CheckFirmwareImageSizes(update)) ok = false;
    if (ok) {
        StartToggleOnce(link);
        if (update->kernel.complete && !FlashPartition(kKernelPartition, update, FW_TARGET_KERNEL, &update->kernel))
            ok = false;
        // Skipped when the kernel failed, so the old root file system is not erased for nothing.
        if (ok && update->rootfs.complete &&
            !FlashPartition(kRootfsPartition, update, FW_TARGET_ROOTFS, &update->rootfs))
            ok = false;
    }
    FirmwareTransferShared* fw = update->status;
    if (ok) {
        OutputLogU(LOG_SEV_INFO, LOG_CAT_NONE, FW_MSG_SUCCEEDED);
        if (fw != nullptr) ChangeFlag(fw->flags1, FW_FLAGS1_DONE, true);
        QueueBoardCommand(link, SPI_ITEM_SWITCH_UPGRADE, update);
        return 1;
    }
    OutputLogU(LOG_SEV_FATAL, LOG_CAT_NONE, FW_MSG_APPLY_FAILED);
    if (fw != nullptr) {
        ChangeFlag(fw->flags1, FW_FLAGS1_FAILED, true);
        ChangeFlag(fw->flags1, FW_FLAGS1_DONE, true);
    }
    SleepUnlessStopping(FirmwareSettingsOf().flashFailWaitMs);
    Restart(update);
    return 0;
}

int FlashPartition(const char* partition, FirmwareUpdate* update, uint32_t target, FirmwareSection* section) {
    section->attempts = 0;
    // Every attempt starts again with the erase, because flash has to be erased before it is
    // rewritten. Shutdown is looked at only between attempts: one that has begun is not broken off
    // halfway.
    while (section->attempts < kFlashAttempts && !Stopping()) {
        ++section->attempts;
        OutputLogU(LOG_SEV_INFO, LOG_CAT_NONE, FW_MSG_FLASH_ATTEMPT, partition, static_cast<int>(section->attempts));
        if (EraseFlashPartition(partition, update, section, target) &&
            WriteFlashPartition(partition, update, section, target) &&
            VerifyFlashPartition(partition, update, section, target)) {
            OutputLogU(LOG_SEV_INFO, LOG_CAT_NONE, FW_MSG_FLASH_OK, partition);
            return 1;
        }
    }
    return 0;
}

int EraseFlashPartition(const char* partition, FirmwareUpdate* update, FirmwareSection*, uint32_t target) {
    int fd = hw::MtdOpen(partition, O_RDWR);
    if (fd < 0) {
        LogErrno(LOG_SEV_ERROR, FW_MSG_ERASE_OPEN, partition, errno);
        ReportFirmwareProgress(update, target, FW_PHASE_ERASING, 0, FW_TEXT_OPEN_ERROR);
        return 0;
    }
    hw::MtdGeometry g{};
    // An erase size of 0 would keep the loop below from ever advancing.
    if (hw::MtdGetInfo(fd, &g) != 0 || g.eraseSize == 0) {
        LogErrno(LOG_SEV_ERROR, FW_MSG_PARTITION_INFO, partition, errno);
        ReportFirmwareProgress(update, target, FW_PHASE_ERASING, 0, FW_TEXT_READ_ERROR);
        hw::MtdClose(fd);
        return 0;
    }
    // The 64-bit offset can step past the end of a partition close to 4 GiB without wrapping to 0.
    // With 128 KiB blocks, a 256 KiB partition is erased at 0 and 131072.
    for (uint64_t at = 0; at < g.size; at += g.eraseSize) {
        ReportFirmwareProgress(update, target, FW_PHASE_ERASING, g.eraseSize, FW_TEXT_OK);
        if (hw::MtdErase(fd, static_cast<uint32_t>(at), g.eraseSize) != 0) {
            // Kept before the calls below can change it.
            int err = errno;
            OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, FW_MSG_ERASE_BLOCK, partition, static_cast<int>(at),
                       static_cast<int>(g.eraseSize), err, std::strerror(err));
            ReportFirmwareProgress(update, target, FW_PHASE_ERASING, 0, FW_TEXT_ERASE_ERROR);
            hw::MtdClose(fd);
            return 0;
        }
    }
    hw::MtdClose(fd);
    return 1;
}

int WriteFlashPartition(const char* partition, FirmwareUpdate* update, FirmwareSection* section, uint32_t target) {
    int fd = hw::MtdOpen(partition, O_RDWR);
    if (fd < 0) {
        LogErrno(LOG_SEV_ERROR, FW_MSG_WRITE_OPEN, partition, errno);
        ReportFirmwareProgress(update, target, FW_PHASE_WRITING, 0, FW_TEXT_OPEN_ERROR);
        return 0;
    }
    hw::MtdGeometry g{};
    if (hw::MtdGetInfo(fd, &g) != 0) {
        LogErrno(LOG_SEV_ERROR, FW_MSG_PARTITION_INFO, partition, errno);
        ReportFirmwareProgress(update, target, FW_PHASE_WRITING, 0, FW_TEXT_READ_ERROR);
        hw::MtdClose(fd);
        return 0;
    }
    uint32_t at = 0;
    int empty = 0;
    while (at < section->size) {
        // An image of 10000 bytes goes out as 4096, 4096 and 1808. The offset moves by what was
        // really written, so a short write is continued from where it stopped.
        size_t piece = section->size - at < kFlashPiece ? section->size - at : kFlashPiece;
        long n = hw::MtdWrite(fd, section->buffer + at, piece);
        // Up to 100 empty writes in a row are repeated and the next one fails. An empty write sets
        // no errno, so EIO is logged for it.
        if (n < 0 || (n == 0 && ++empty > kEmptyWriteRepeats)) {
            LogErrno(LOG_SEV_ERROR, FW_MSG_WRITE, partition, n < 0 ? errno : EIO);
            ReportFirmwareProgress(update, target, FW_PHASE_WRITING, 0, FW_TEXT_WRITE_ERROR);
            hw::MtdClose(fd);
            return 0;
        }
        if (n == 0) continue;
        empty = 0;
        at += static_cast<uint32_t>(n);
        ReportFirmwareProgress(update, target, FW_PHASE_WRITING, static_cast<uint32_t>(n), FW_TEXT_OK);
    }
    hw::MtdClose(fd);
    return 1;
}

// Hashes what the flash returns and compares it with the digest the board sent, not with the
// cached buffer. Only the image's own length is read; the rest of the partition does not count.
int VerifyFlashPartition(const char* partition, FirmwareUpdate* update, FirmwareSection* section, uint32_t target) {
    int fd = hw::MtdOpen(partition, O_RDONLY);
    if (fd < 0) {
        LogErrno(LOG_SEV_ERROR, FW_MSG_VERIFY_OPEN, partition, errno);
        ReportFirmwareProgress(update, target, FW_PHASE_VERIFYING, 0, FW_TEXT_READ_ERROR);
        return 0;
    }
    EVP_MD_CTX* sha = EVP_MD_CTX_new();
    if (sha == nullptr || EVP_DigestInit_ex(sha, EVP_sha1(), nullptr) != 1) {
        EVP_MD_CTX_free(sha);
        hw::MtdClose(fd);
        ReportFirmwareProgress(update, target, FW_PHASE_VERIFYING, 0, FW_TEXT_CHECKSUM_ERROR);
        return 0;
    }
    uint8_t piece[kFlashPiece];
    uint32_t at = 0;
    long n = 0;
    while (at < section->size) {
        size_t want = section->size - at < kFlashPiece ? section->size - at : kFlashPiece;
        n = hw::MtdRead(fd, piece, want);
        // A read of 0 ends early and is reported below as a checksum error, because the offset
        // falls short of the size; a negative result is reported as a read error.
        if (n <= 0) break;
        EVP_DigestUpdate(sha, piece, static_cast<size_t>(n));
        at += static_cast<uint32_t>(n);
        ReportFirmwareProgress(update, target, FW_PHASE_VERIFYING, static_cast<uint32_t>(n), FW_TEXT_OK);
    }
    // Closing the partition may change errno, which the read error below still needs.
    int err = errno;
    hw::MtdClose(fd);
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Finished before the outcome is judged, so the context is freed on every path from here.
    bool finished = EVP_DigestFinal_ex(sha, digest, &length) == 1;
    EVP_MD_CTX_free(sha);
    if (n < 0) {
        LogErrno(LOG_SEV_ERROR, FW_MSG_VERIFY_READ, partition, err);
        ReportFirmwareProgress(update, target, FW_PHASE_VERIFYING, 0, FW_TEXT_VERIFY_READ_ERROR);
        return 0;
    }
    if (!finished || at != section->size || length != sizeof section->expectedDigest ||
        std::memcmp(digest, section->expectedDigest, length) != 0) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, FW_MSG_VERIFY_SHA, partition);
        ReportFirmwareProgress(update, target, FW_PHASE_VERIFYING, 0, FW_TEXT_CHECKSUM_ERROR);
        return 0;
    }
    return 1;
}

int StartFactoryReset(SpiLink* link) {
    if (link == nullptr) return 0;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return 0;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    // Counted before the thread exists, so a shutdown cannot see 0 while it is starting; a failed
    // creation takes it back. The result 1 means only that the thread was started, not that the
    // reset worked.
    ++g_firmwareThreads;
    int created;
    {
        ShutdownSignalsBlocked blocked;
        created = pthread_create(&thread, &attr, FactoryResetThread, link);
    }
    pthread_attr_destroy(&attr);
    if (created != 0) --g_firmwareThreads;
    return created == 0 ? 1 : 0;
}

void RunFactoryClean() { RunPlatformScript(kFactoryCleanScript, nullptr); }

void StopFirmwareThreads() {
    StopFirmwareStatusServer();
    // Waits at most 300 times 10 ms, about 3 seconds, and then lets the shutdown continue even if
    // a thread is still busy.
    for (int i = 0; i < 300 && g_firmwareThreads.load() > 0; ++i) SleepMs(10);
}

void FreeFirmwareUpdate(FirmwareUpdate* update) {
    if (update == nullptr) return;
    FreeSection(update->kernel);
    FreeSection(update->rootfs);
    std::free(update);
}

/* ---- the SPI link's handlers ---- */

void HostSectionReport(SpiLink* link, const uint8_t* rx) {
    // The result is not needed: a piece missing from an image shows up as a wrong digest or count,
    // and finalize then refuses the update.
    ReceiveFirmwareSection(static_cast<FirmwareUpdate*>(link->firmwareUpdate), rx + spi::kRxPayload);
}

void HostSectionsDoneReport(SpiLink* link, const uint8_t*) {
    // Flashing runs inside this call, on the link's own thread, so no exchange takes place until
    // it returns.
    FinalizeFirmwareUpdate(static_cast<FirmwareUpdate*>(link->firmwareUpdate), link);
}

void FactoryResetReport(SpiLink* link, const uint8_t*) { StartFactoryReset(link); }

int BeginUpdateFromApply(SpiLink* link, const uint8_t* rx) {
    // The report holds the kernel size and the root file system size back to back, 8 bytes in the
    // order BeginFirmwareUpdate reads them.
    return BeginFirmwareUpdate(link, rx + spi::kApplyKernelSize, 0);
}

// Call it before StartSpiThread, as SprockdMain does, so the link's thread finds the handlers in
// place.
void InstallFirmwareHandlers(SpiLink* link) {
    link->handlers.versions = ProcessVersionInfo;
    link->handlers.switchUpgrade = ProcessSwitchUpgradeStatus;
    link->handlers.hostSection = HostSectionReport;
    link->handlers.hostSectionsDone = HostSectionsDoneReport;
    link->handlers.factoryReset = FactoryResetReport;
    link->handlers.logLines = ProcessMcuLogMessages;
    link->handlers.beginFirmwareUpdate = BeginUpdateFromApply;
    link->handlers.newAlert = [](SpiLink* l) {
        if (l->server != nullptr) NotifyNewAlert(*l->server);
    };
}
