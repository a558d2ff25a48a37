// firmware_update.h - host firmware update, factory reset and factory clean.
//
// After the switch board has taken an apply, it hands back the host's kernel
// and root file system images in section chunks; the daemon caches each
// image whole, checks its SHA-1, writes and verifies the flash partitions
// (up to three attempts each) and then asks the board to upgrade itself. A
// factory reset erases the user-files partition and asks the board to reset
// the appliance. Both show their progress on the status page and in segment
// 'F'; neither returns to normal operation: the appliance restarts.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>

#include "tavix.h"

struct SpiLink;
struct SocketServer;

inline constexpr const char* kKernelPartition = "/dev/mtd2";
inline constexpr const char* kRootfsPartition = "/dev/mtd3";
inline constexpr const char* kUserFilesPartition = "/dev/mtd4";
inline constexpr const char* kSignalUpdateScript = "/scripts/signal_fw_update.sh";
inline constexpr const char* kStopServicesScript = "/scripts/stop_services.sh";
inline constexpr const char* kFactoryCleanScript = "/scripts/factory_clean.sh";

enum FirmwareTarget : uint32_t {
    FW_TARGET_OPERATION = 0,
    FW_TARGET_KERNEL = 1,
    FW_TARGET_ROOTFS = 2,
    FW_TARGET_USER_FILES = 4,
};
enum FirmwarePhase : uint32_t {
    FW_PHASE_MCU = 0,
    FW_PHASE_CACHING = 1,
    FW_PHASE_ERASING = 2,
    FW_PHASE_WRITING = 3,
    FW_PHASE_VERIFYING = 4,
};

// One cached host image.
struct FirmwareSection {
    uint32_t complete;  // the last chunk arrived and the SHA-1 matched
    uint32_t size;      // from the header chunk
    uint32_t received;
    uint32_t capacity;
    uint8_t* buffer;
    EVP_MD_CTX* sha;
    uint8_t expectedDigest[20];
    uint32_t attempts;
};

// One host update or factory reset; lives until the appliance restarts.
struct FirmwareUpdate {
    uint32_t active;
    uint32_t valid;
    uint8_t needed;   // sections announced
    uint8_t started;  // section header chunks received
    uint32_t current; // 1 kernel, 2 root file system, 0 none
    FirmwareTransferShared* status;
    FirmwareSection kernel;
    FirmwareSection rootfs;  // a factory reset uses it for the user-files partition
};

// Waits of the update and the status page. The defaults are the
// appliance's; in the sim build "/var/sim/settings" may change them.
struct FirmwareSettings {
    uint32_t capabilitiesWaitMs = 5000;     // after telling clients the update begins
    uint32_t pageWaitStepMs = 100;
    uint32_t pageWaitLimitMs = 30000;       // then the update goes on without the page
    uint32_t finalizeFailWaitMs = 4000;     // the page shows the failure this long
    uint32_t flashFailWaitMs = 5000;
    uint32_t factoryResetWaitMs = 10000;    // before the factory-reset command
    uint32_t notifyWaitMs = 600;            // requests 132 and 142, before acting
    uint32_t statusPort = 443;
    uint32_t connectionTimeoutMs = 10000;   // one status page client, in all
    // Restarts the appliance; returns only when that failed.
    int (*restart)() = nullptr;             // nullptr: the platform's
};
// The process's settings, read from the platform on first use.
FirmwareSettings& FirmwareSettingsOf();

// The section record for a target code: 1 kernel, 2 and 4 rootfs, else none.
FirmwareSection* GetFirmwareSection(FirmwareUpdate* update, uint32_t target);
FirmwareSection* GetCurrentFirmwareSection(FirmwareUpdate* update);

int BeginFirmwareUpdate(SpiLink* link, const uint8_t* sizes, int factoryReset);
int ReceiveFirmwareSection(FirmwareUpdate* update, const uint8_t* chunk);
int FinalizeFirmwareUpdate(FirmwareUpdate* update, SpiLink* link);
int FlashFirmwareUpdate(FirmwareUpdate* update, SpiLink* link);
int CheckFirmwareImageSizes(FirmwareUpdate* update);
int FlashPartition(const char* partition, FirmwareUpdate* update, uint32_t target, FirmwareSection* section);
int EraseFlashPartition(const char* partition, FirmwareUpdate* update, FirmwareSection* section, uint32_t target);
int WriteFlashPartition(const char* partition, FirmwareUpdate* update, FirmwareSection* section, uint32_t target);
int VerifyFlashPartition(const char* partition, FirmwareUpdate* update, FirmwareSection* section, uint32_t target);
void ReportFirmwareProgress(FirmwareUpdate* update, uint32_t target, uint32_t phase, uint32_t added, const char* text);
// The size of a file or device by seeking to its end; 0 when it cannot be opened.
uint32_t GetFileSize(const char* appliancePath);

int StartFactoryReset(SpiLink* link);
void RunFactoryClean();

// The SPI link's handlers for the host sections, their end and the board's
// factory-reset request; and the begin of an update from an apply's answer.
void HostSectionReport(SpiLink* link, const uint8_t* rx);
void HostSectionsDoneReport(SpiLink* link, const uint8_t* rx);
void FactoryResetReport(SpiLink* link, const uint8_t* rx);
int BeginUpdateFromApply(SpiLink* link, const uint8_t* rx);

// The MCU's firmware reports (on the SPI thread); each takes the whole packet.
void ProcessVersionInfo(SpiLink* link, const uint8_t* rx);
void ProcessSwitchUpgradeStatus(SpiLink* link, const uint8_t* rx);
void ProcessMcuLogMessages(SpiLink* link, const uint8_t* rx);
// Sets the link's firmware handlers.
void InstallFirmwareHandlers(SpiLink* link);

// Ends the firmware threads of this process (status page, factory reset)
// at shutdown; returns within a bounded time.
void StopFirmwareThreads();

// Runs a platform script (an appliance path under the root prefix) with an
// optional argument word through the shell; its exit status, or -1.
int RunPlatformScript(const char* appliancePath, const char* argument);

// Frees a record and its buffers (tests; the daemon keeps its record).
void FreeFirmwareUpdate(FirmwareUpdate* update);
