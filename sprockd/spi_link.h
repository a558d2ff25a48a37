// spi_link.h - the SPI link to the switch board: queue, thread, lines, watchdog.
//
// One SpiLink per daemon. Other threads queue commands for the MCU
// (QueueSpiCommand); the SPI thread exchanges one 4096-byte packet each way
// whenever the MCU raises WS_SLAVE, keeps both sides in step with sequence
// numbers, hands every report to the part of the daemon that owns it, completes
// commands through their callbacks and feeds the watchdog while the appliance
// is healthy. Devices are reached only through the platform layer.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "spi_packet.h"

struct SocketServer;
struct ClientSlot;
struct SpiLink;
struct SpiCommand;

#define SPI_QUEUE_SIZE 4

// Item types of the command queue.
enum SpiCommandType : uint16_t {
    SPI_ITEM_LAYOUT = 1,           // payload: compiled layout image
    SPI_ITEM_TAP_OPTIONS = 2,      // payload: 4-byte TapOptions
    SPI_ITEM_TIME_CONFIG = 3,      // payload: 608-byte OxTimeConfig
    SPI_ITEM_CANCEL_UPLOAD = 4,
    SPI_ITEM_APPLY_FIRMWARE = 5,
    SPI_ITEM_SWITCH_UPGRADE = 6,
    SPI_ITEM_REBOOT = 7,
    SPI_ITEM_HOST_VERSION = 8,
    SPI_ITEM_FACTORY_RESET = 9,
};

#define SPI_COMMAND_FREE_PAYLOAD 0x0001u  // the payload is freed (free()) when the command ends

// Called once, on the SPI thread, when the MCU has answered the command's last
// packet; status is that answer's status (2 is success). The payload is freed
// after the call when flags bit 0 asks for it. Must not wait for the SPI thread.
typedef void (*SpiCommandCallback)(uint16_t status, SpiCommand *command);

// One queue item; the queue holds copies, so the caller's may live on its stack.
struct SpiCommand {
    uint16_t type;
    uint16_t flags;
    uint32_t reserved;
    uint16_t requestId;           // the client request that caused it, echoed in the reply
    ClientSlot *client;           // the requesting client, or none
    uint32_t clientSerial;        // which connection of that slot asked
    SpiCommandCallback callback;  // or none
    void *context;                // handed to the callback through the item
    uint32_t length;              // payload bytes
    void *payload;                // or none
};

// What the link hands on from the MCU. Each handler is optional; a report
// whose handler is not set is dropped. The packet passed is the whole
// received packet (the payload starts at byte 148).
typedef void (*SpiReportHandler)(SpiLink *link, const uint8_t *rx);
struct SpiReportHandlers {
    SpiReportHandler capabilities;      // every in-sequence packet, before its type is looked at
    SpiReportHandler counts;            // type 1
    SpiReportHandler versions;          // type 3
    SpiReportHandler switchUpgrade;     // type 4
    SpiReportHandler hostSection;       // type 5
    SpiReportHandler hostSectionsDone;  // type 6, after the watchdog went to its long time-out
    SpiReportHandler factoryReset;      // type 8
    SpiReportHandler logLines;          // type 9
    // The MCU took an apply with host sections: begin the host update with the
    // two section sizes at rx 148 and 152; returns 1 when it began.
    int (*beginFirmwareUpdate)(SpiLink *link, const uint8_t *rx);
    // A new alert has been written.
    void (*newAlert)(SpiLink *link);
};

// Waits and pacing. The defaults are the appliance's; tests shorten them.
struct SpiLinkSettings {
    uint32_t startDelayMs = 1000;     // after raising WS_RDY, before the first exchange
    uint32_t idleWaitMs = 250;        // longest wait between exchanges with nothing to send
    uint32_t queueRetryMs = 50;       // between attempts of QueueSpiCommand
    uint16_t transferDelayUs = 1000;  // pause after each transfer
    uint32_t slaveWaitMs = 500;       // one bounded wait for WS_SLAVE; the loop waits again
    int watchdogTimeoutS = 20;
    int watchdogLongTimeoutS = 300;   // before flashing and at the thread's end
    uint32_t keepAliveMaxAgeS = 14;
    uint32_t gatewayPingMaxAgeS = 29;
    uint32_t toggleIntervalMs = 1000; // the ready-pin toggle thread
    // The start window: the link waits out startDelayMs with the host
    // version, the active layout and the time settings filling the queue's
    // three items. Until those have gone to the board (at most this long
    // after the start delay), a caller waiting for room does not count its
    // retries, so nothing queued at start is refused for the start alone.
    uint32_t startWindowMs = 2000;
    // Seconds since boot, on the clock of the server's lastKeepAlive.
    uint32_t (*uptime)() = nullptr;   // nullptr: CurrentUptime
    // The running kernel's release text; nullptr: uname.
    int (*readRelease)(char *release, size_t size) = nullptr;
};

// The SPI thread's own state, readable by tests through the link.
struct SpiLinkStats {
    std::atomic<uint64_t> exchanges{0};    // transfers made
    std::atomic<uint64_t> processed{0};    // packets processed in sequence
    std::atomic<uint64_t> feeds{0};        // watchdog feedings
    std::atomic<uint64_t> slaveTimeouts{0};  // bounded WS_SLAVE waits that ended without an edge
    std::atomic<bool> running{false};      // the SPI thread is in its loop
};

struct SpiLink {
    int spiFd = -1;
    SocketServer *server = nullptr;

    // Guarded by queueMutex: the time fields, the queue, head, tail and currentCommand.
    uint8_t timeFlags = 0;     // bit 0 send the absolute time, bit 1 send the offset, bit 2 an MCU time arrived
    int32_t timeOffset = 0;    // nanoseconds, host minus MCU
    uint64_t timeValue = 0;    // nanoseconds since 2000-01-01 00:00:00 UTC
    pthread_mutex_t queueMutex;
    pthread_t spiThread{};
    sem_t wakeSem;
    void *firmwareUpdate = nullptr;  // the current host update record, none at start

    int32_t currentCommand = -1;
    // Progress of the command in progress; the SPI thread's alone once taken.
    uint8_t awaitingAnswer = 0;
    uint8_t programsLeft = 0;
    uint8_t lastProgramSent = 0;
    uint8_t layoutSent = 0;
    const uint8_t *nextProgram = nullptr;

    SpiCommand queue[SPI_QUEUE_SIZE]{};
    int32_t head = 0;
    int32_t tail = 0;

    std::atomic<uint32_t> lastGatewayPing{0};
    std::atomic<uint32_t> gatewayPingActive{0};

    SpiReportHandlers handlers{};
    SpiLinkSettings settings;
    SpiLinkStats stats;
    bool started = false;
    // The start window (settings.startWindowMs): open from StartSpiThread
    // until the SPI thread first finds its queue empty or ends, and never
    // past its end (CLOCK_MONOTONIC milliseconds).
    std::atomic<bool> startWindowOpen{false};
    std::atomic<uint64_t> startWindowEndMs{0};
    // The board's current extended version is logged once, at its first
    // report that carries the extended part.
    std::atomic<bool> currentExtendedLogged{false};
};

#define SPI_TIME_SEND_ABSOLUTE 0x01u
#define SPI_TIME_SEND_OFFSET 0x02u
#define SPI_TIME_RECEIVED 0x04u

// Results of BuildSpiPacket.
#define SPI_BUILD_OK 0
#define SPI_BUILD_NO_HOST_VERSION 2
#define SPI_BUILD_UNKNOWN_TYPE 3
#define SPI_BUILD_BAD_PAYLOAD 4

// Stop flag of the SPI thread and of the ready-pin toggle thread.
extern std::atomic<uint32_t> g_bSpiShutdown;
// The watchdog's descriptor, -1 when none.
extern std::atomic<int> g_fdWatchDog;

/* ---- link ---- */

// Opens the SPI device, creates the mutex and the wake semaphore, queues the
// host version and the active layout, and starts the SPI thread. Returns 1
// when the link runs; 0 with the failure logged and nothing left open. The
// link's handlers and settings are kept; everything else starts afresh.
int StartSpiThread(SpiLink *link, SocketServer *server);
// Sets the stop flag, joins the thread, destroys the mutex and the semaphore
// and closes the device. Returns within one bounded wait even when the MCU is
// silent.
void StopSpiThread(SpiLink *link);

/* ---- queue ---- */

// Queues a copy of the command, trying 1 + retries times queueRetryMs apart;
// while the link's start window is open the tries go on without counting.
// Returns 1 when it was queued (the SPI thread is woken), 0 when the queue
// stayed full, which is logged with the item's type. Any thread may call it.
int QueueSpiCommand(SpiLink *link, const SpiCommand *command, int retries);
// Whether the start window is open (see SpiLinkSettings::startWindowMs).
bool SpiLinkStarting(SpiLink *link);
// Waits, queueRetryMs at a time, until the start window has closed. Work
// that the SPI thread takes up only between commands (the firmware relay)
// waits for it before it begins.
void WaitForSpiLinkStart(SpiLink *link);
// Queues "/var/hwconfig/layouts/__active" as a layout command.
void QueueActiveLayout(SpiLink *link);
void QueueVersionInfoCommand(SpiLink *link);
// Queues a heap copy of the 608-byte time settings.
void QueueTimeConfig(SpiLink *link, const void *settings);

// Sets the absolute time or the offset to send with the next packet.
void SetSpiTime(SpiLink *link, uint8_t flag, uint64_t value, int32_t offset);

/* ---- packets ---- */

int OpenSpiDevice(const char *path, uint8_t mode, uint8_t bitsPerWord, uint32_t speedHz);
// Builds into tx for the command in progress (or none); SPI_BUILD_*.
int BuildSpiPacket(SpiLink *link, uint8_t *tx, SpiCommand *command);
void PrepareNextSpiPacket(SpiLink *link, uint8_t *tx, uint8_t sequence);
// The top three bits of the processor's reset-status word, or 0.
uint32_t ReadLastResetCause();

/* ---- completion and dispatch ---- */

// Dispatch of one in-sequence packet: capabilities, the report by its type,
// and the completion when its status is not 0.
void ProcessSpiPacket(SpiLink *link, const uint8_t *rx);
void HandleMcuResponse(SpiLink *link, const uint8_t *rx);

/* ---- lines and watchdog ---- */

void SetReadyPin(int value);
int OpenSlaveReadyPin();
// Opens an input line of the MCU (path) and makes it an interrupt source;
// -1 with the failure logged under the line's name.
int OpenInterruptLine(const char *path, const char *name);
void StartReadyPinToggle(SpiLink *link);
// Feeds the watchdog when the keep-alive and gateway rules allow it.
void FeedSpiWatchdog(SpiLink *link);
// Sets the watchdog's time-out; 1 on success (or without a watchdog).
int SetSpiWatchdogTimeout(int seconds);
