// spi_thread.cpp - the SPI thread: the exchange loop, dispatch, watchdog feeding.
//
// One exchange per WS_SLAVE interrupt of the MCU. Between exchanges the thread
// waits at most idleWaitMs on the wake semaphore when it has nothing to send.
// Every wait is bounded, so that StopSpiThread returns even when the MCU has
// gone silent.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <time.h>

#include "daemon_signals.h"
#include "hw_platform.h"
#include "socket_server.h"
#include "spi_link.h"
#include "spi_link_internal.h"
#include "spi_sequence.h"
#include "tavix.h"

// Each pass of the exchange loop sends the buffer the sequence rules have chosen and hands the
// received bytes to those same rules. Only a packet they judge in sequence feeds the watchdog,
// reaches the report handlers and the command queue, and causes the next packet to be built.
// StartSpiThread prepares the link, queues the first commands and creates the thread;
// StopSpiThread raises the shutdown flag, joins the thread and then empties the queue. The queue
// and the time fields are shared with other threads under queueMutex, while the shutdown flag and
// the watchdog descriptor are atomics.
std::atomic<uint32_t> g_bSpiShutdown{0};
// Stays -1 while no watchdog is open. Feeding and time-out changes then do nothing, and
// SetSpiWatchdogTimeout still reports success.
std::atomic<int> g_fdWatchDog{-1};

namespace {

constexpr const char *kBootDebugSetting = "ox_debug";
constexpr const char *kBootDebugOn = "ox_debug=yes\n";
constexpr size_t kBootLineSize = 513;  // at most 512 bytes of the line
constexpr int kSlaveInterruptMode = 3;

// What the reset-status word's top bits say about the last reset.
constexpr uint32_t kResetByWatchdog = 0x80000000u;
constexpr uint32_t kResetBySreset = 0x40000000u;
constexpr uint32_t kResetByAhb = 0x20000000u;

/* ---- dispatch: one row per report type ---- */

struct ReportRow {
    uint32_t type;
    // A pointer to a member, not a handler: the table stays constant while the handler is looked
    // up in the link at dispatch.
    SpiReportHandler SpiReportHandlers::*handler;
};

// A type without a row here, and not one of the two ProcessSpiPacket handles itself, reaches no
// report handler. The packet's status is still looked at.
const ReportRow kReportTable[] = {
    {spi::SPI_RX_COUNTS, &SpiReportHandlers::counts},
    {spi::SPI_RX_VERSIONS, &SpiReportHandlers::versions},
    {spi::SPI_RX_UPGRADE, &SpiReportHandlers::switchUpgrade},
    {spi::SPI_RX_HOST_SECTION, &SpiReportHandlers::hostSection},
    {spi::SPI_RX_FACTORY_RESET, &SpiReportHandlers::factoryReset},
    {spi::SPI_RX_LOG, &SpiReportHandlers::logLines},
};

// The long time-out is a precondition for the handler: when an open watchdog refuses it, the
// handler is not called at all. Without a watchdog the handler runs directly.
void HostSectionsDone(SpiLink *link, const uint8_t *rx) {
    // Flashing keeps this thread busy: the watchdog must not bite meanwhile.
    if (g_fdWatchDog.load() >= 0 && !SetSpiWatchdogTimeout(link->settings.watchdogLongTimeoutS)) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Unable to change watchdog timeout. System will reset!");
        return;
    }
    if (link->handlers.hostSectionsDone != nullptr) link->handlers.hostSectionsDone(link, rx);
}

void McuTime(SpiLink *link, const uint8_t *rx) {
    if ((rx[spi::kRxTimeFlags] & spi::kRxTimePresent) == 0) return;
    // SetSpiTime writes the same value and flags from other threads, so the test and the update
    // must happen under one lock.
    SpiQueueLock lock(link);
    // A pending absolute time is not overwritten by the MCU's own.
    if (link->timeFlags & SPI_TIME_SEND_ABSOLUTE) return;
    link->timeValue = spi::Get64(rx, spi::kRxTimeValue);
    link->timeFlags |= SPI_TIME_RECEIVED;
}

/* ---- the loop ---- */

// Whether the thread may wait for the wake semaphore: nothing in progress, the
// packet to send is the newest, and no upload, caching or MCU request runs.
bool MayIdle(SpiLink *link, const SpiSequenceState &seq) {
    {
        // A command in progress still needs exchanges to bring its answer, so the thread must not
        // idle on it. The lock ends with this block, before the segment is read.
        SpiQueueLock lock(link);
        if (link->currentCommand >= 0) return false;
    }
    // An older buffer is about to go out again, so the link is still recovering and the next
    // exchange should not be put off.
    if (seq.seq[seq.current] != seq.expected) return false;
    FirmwareTransferShared *fw = link->server != nullptr ? link->server->firmwareShm : nullptr;
    if (fw == nullptr) return true;
    uint8_t flags0 = std::atomic_ref<uint8_t>(fw->flags0).load();
    uint8_t flags1 = std::atomic_ref<uint8_t>(fw->flags1).load();
    return !(flags0 & FW_FLAGS0_UPLOAD_ACTIVE) && !(flags1 & FW_FLAGS1_CACHING) && !(flags1 & FW_FLAGS1_MCU_REQUEST);
}

void WaitBetweenExchanges(SpiLink *link, const SpiSequenceState &seq) {
    if (!MayIdle(link, seq)) {
        // Takes back at most one post per busy exchange without waiting. Posts made while the link
        // was busy are thereby used up instead of cutting later idle waits short.
        sem_trywait(&link->wakeSem);
        return;
    }
    // A monotonic deadline: a host clock set back must not stall the link.
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    AddMsToTimespec(link->settings.idleWaitMs, &deadline);
    // The deadline is absolute, so starting again after a signal does not lengthen the wait. A
    // post and a time-out both end the loop, and the caller treats them alike.
    while (sem_clockwait(&link->wakeSem, CLOCK_MONOTONIC, &deadline) != 0 && errno == EINTR) {
    }
}

// Waits for the MCU's next ready interrupt in bounded steps. 1 when it came,
// 0 when the link is stopping, -1 when the line cannot be read.
int WaitForSlave(SpiLink *link, int slave) {
    while (!g_bSpiShutdown.load()) {
        // The shutdown flag is looked at only between these steps, so slaveWaitMs also sets how
        // long a stop can go unnoticed here.
        int r = hw::GpioWaitEdge(slave, static_cast<int>(link->settings.slaveWaitMs));
        if (r == 1) return 1;
        if (r < 0) {
            // Kept before logging, which may change errno.
            int e = errno;
            OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Fatal error, unable to read WS_SLAVE: %d - %s", e,
                       std::strerror(e));
            return -1;
        }
        ++link->stats.slaveTimeouts;
    }
    return 0;
}

bool WatchdogDisabledByBootSetting() {
    char line[kBootLineSize];
    // The whole line must match, its newline included; any other value leaves the watchdog in use.
    return hw::ReadBootEnvLine(kBootDebugSetting, line, sizeof line) && std::strcmp(line, kBootDebugOn) == 0;
}

void LogResetCause() {
    uint32_t cause = ReadLastResetCause();
    // The whole word is compared, not single bits: a cause with two of these bits set, or with a
    // further bit, logs nothing.
    if (cause == kResetBySreset) OutputLogU(LOG_SEV_INFO, LOG_CAT_NONE, "Last system reset caused by SRESET.");
    else if (cause == kResetByWatchdog) OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Last system reset caused by CPU Watchdog!");
    else if (cause == kResetByAhb) OutputLogU(LOG_SEV_INFO, LOG_CAT_NONE, "Last system reset caused by AHB.");
}

void OpenWatchdog(SpiLink *link) {
    int fd = hw::WatchdogOpen(hw::kWatchdogPath);
    if (fd < 0) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Unable to open watchdog!");
        return;
    }
    if (hw::WatchdogSetTimeout(fd, link->settings.watchdogTimeoutS) != 0) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Unable to setup watchdog!");
        hw::WatchdogClose(fd);
        return;
    }
    // Published only once the time-out is set. After either failure above the descriptor stays -1
    // and the link runs without a watchdog.
    g_fdWatchDog.store(fd);
}

void CloseWatchdog(SpiLink *link) {
    int fd = g_fdWatchDog.load();
    if (fd < 0) return;
    // Must come before the store of -1, because SetSpiWatchdogTimeout takes the descriptor from
    // g_fdWatchDog and would otherwise change nothing. The descriptor is then withdrawn before it
    // is closed, so that no later call uses a closed one.
    if (!SetSpiWatchdogTimeout(link->settings.watchdogLongTimeoutS))
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Unable to change watchdog timeout. System will reset!");
    g_fdWatchDog.store(-1);
    hw::WatchdogClose(fd);
}

void RunExchangeLoop(SpiLink *link, int slave, SpiExchangeState &state) {
    uint8_t received[spi::kPacketSize];
    // Builds the first packet before the loop; the first transfer goes out without waiting for an
    // interrupt, and each later one follows a wait at the end of the pass.
    BeginSpiExchanges(link, state);
    while (!g_bSpiShutdown.load()) {
        uint8_t *t = NextSpiTxPacket(state);
        if (hw::SpiTransfer(link->spiFd, t, received, spi::kPacketSize, link->settings.transferDelayUs) < 0) {
            int e = errno;
            OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Error transmitting SPI data. fd=%d: %d - %s", link->spiFd, e,
                       std::strerror(e));
            return;
        }
        ++link->stats.exchanges;
        TakeSpiRxPacket(link, state, received);
        WaitBetweenExchanges(link, state.seq);
        // A stop and an unreadable line both end the loop here; the caller's clean-up is the same
        // for both.
        if (WaitForSlave(link, slave) != 1) return;
    }
}

void *SpiThread(void *arg) {
    SpiLink *link = static_cast<SpiLink *>(arg);
    SpiExchangeState *state = new SpiExchangeState{};
    int slave = OpenSlaveReadyPin();
    if (slave < 0) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Fatal error, unable to open SPI slave pin!");
        // Callers waiting for the start would otherwise sit out the whole window. StartSpiThread
        // does not learn of this failure: it still returns 1, and StopSpiThread later joins the
        // ended thread and releases the link.
        link->startWindowOpen = false;
        delete state;
        return nullptr;
    }
    bool useWatchdog = !WatchdogDisabledByBootSetting();
    LogResetCause();
    // The loop feeds only after an in-sequence packet, so the watchdog time-out has to cover the
    // start delay and the first exchanges as well.
    if (useWatchdog) OpenWatchdog(link);
    SetReadyPin(1);
    SpiSleepUnlessStopped(link->settings.startDelayMs);

    link->stats.running = true;
    RunExchangeLoop(link, slave, *state);
    link->stats.running = false;
    link->startWindowOpen = false;  // nothing more leaves the queue

    OutputLogU(LOG_SEV_INFO, LOG_CAT_NONE, "SPI thread shutting down");
    hw::GpioClose(slave);
    CloseWatchdog(link);
    SetReadyPin(0);
    delete state;
    return nullptr;
}

// Runs before the thread and the mutex exist, so it takes no lock. Settings and handlers are left
// as the caller set them. Queue items are overwritten without freeing payloads, which is
// StopSpiThread's task.
void ResetLink(SpiLink *link, SocketServer *server) {
    link->spiFd = -1;
    link->server = server;
    link->timeFlags = 0;
    link->timeOffset = 0;
    link->timeValue = 0;
    link->firmwareUpdate = nullptr;
    link->currentCommand = -1;
    ClearSpiProgress(link);
    for (SpiCommand &c : link->queue) c = SpiCommand{};
    link->head = link->tail = 0;
    link->lastGatewayPing = 0;
    link->gatewayPingActive = 0;
    link->stats.exchanges = link->stats.processed = link->stats.feeds = link->stats.slaveTimeouts = 0;
    link->stats.running = false;
    link->started = false;
    link->startWindowOpen = false;
}

}  // namespace

void BeginSpiExchanges(SpiLink *link, SpiExchangeState &state) {
    std::memset(state.tx, 0, sizeof state.tx);
    InitSpiSequence(state.seq);
    // The fresh state has buffer A current and expects 0, so the first packet is built into A. If
    // the MCU acknowledges 0, the rules choose B with sequence 1 for the next one.
    PrepareNextSpiPacket(link, state.tx[0], state.seq.expected);
}

// Sequence and repeat bit are stamped at every send, since the rules may change them for a packet
// that is not rebuilt. The CRC is set last, because a later write to the packet could make it
// stale.
uint8_t *NextSpiTxPacket(SpiExchangeState &state) {
    uint8_t *t = state.tx[state.seq.current];
    t[spi::kTxSequence] = state.seq.seq[state.seq.current];
    t[spi::kTxFlags] = state.seq.repeat[state.seq.current] ? spi::kFlagRepeat : 0;
    SetSpiPacketCrc(t);
    return t;
}

void TakeSpiRxPacket(SpiLink *link, SpiExchangeState &state, const uint8_t *received) {
    const uint8_t *rx = LocateSpiRxPacket(received);
    // The sequence state is untouched here, so the same buffer goes out again. A packet that was
    // found but fails validation is different: the rules then pick the older buffer and set its
    // repeat request.
    if (rx == nullptr) return;  // the exchange brought no packet
    SpiSequenceVerdict verdict = ApplySpiSequenceRules(state.seq, ValidateSpiPacket(rx) == 1, rx[spi::kRxAck],
                                                       (rx[spi::kRxFlags] & spi::kFlagRepeat) != 0);
    if (verdict != SpiSequenceVerdict::Process) return;
    // Feeding depends on progress of the link: with an MCU that is silent or keeps sending packets
    // out of sequence, the feeds stop.
    FeedSpiWatchdog(link);
    ProcessSpiPacket(link, rx);
    // Comes after ProcessSpiPacket, which may complete the command in progress and move the
    // queue's head; the new packet is built from the queue as that leaves it.
    PrepareNextSpiPacket(link, state.tx[state.seq.current], state.seq.expected);
    ++link->stats.processed;
}

void ProcessSpiPacket(SpiLink *link, const uint8_t *rx) {
    if (link->handlers.capabilities != nullptr) link->handlers.capabilities(link, rx);
    uint32_t type = spi::Get32(rx, spi::kRxType);
    if (type == spi::SPI_RX_HOST_SECTIONS_DONE) {
        HostSectionsDone(link, rx);
    } else if (type == spi::SPI_RX_TIME) {
        McuTime(link, rx);
    } else {
        for (const ReportRow &row : kReportTable) {
            if (row.type != type) continue;
            SpiReportHandler handler = link->handlers.*row.handler;
            if (handler != nullptr) handler(link, rx);
            break;
        }
    }
    // Report and answer are independent, so one packet may carry both. The answer comes last, so a
    // report handler runs before the callback of a command completed by the same packet.
    if (spi::Get16(rx, spi::kRxStatus) != spi::kStatusNone) HandleMcuResponse(link, rx);
}

// Withholds the feed when a watched party has been quiet too long. Each watch counts only while
// its own flag is set.
void FeedSpiWatchdog(SpiLink *link) {
    int fd = g_fdWatchDog.load();
    if (fd < 0) return;
    uint32_t now = SpiUptime(link);
    SocketServer *server = link->server;
    // An age equal to the limit still feeds: with a limit of 30, a last sign of life at 100 is
    // accepted at 130 and refused at 131.
    if (server != nullptr && server->keepAliveWatch.load() != 0 &&
        now - server->lastKeepAlive.load() > link->settings.keepAliveMaxAgeS)
        return;
    if (link->gatewayPingActive.load() != 0 && now - link->lastGatewayPing.load() > link->settings.gatewayPingMaxAgeS)
        return;
    if (hw::WatchdogKeepAlive(fd) == 0) ++link->stats.feeds;
}

int SetSpiWatchdogTimeout(int seconds) {
    int fd = g_fdWatchDog.load();
    return fd < 0 || hw::WatchdogSetTimeout(fd, seconds) == 0 ? 1 : 0;
}

int StartSpiThread(SpiLink *link, SocketServer *server) {
    ResetLink(link, server);
    link->spiFd = OpenSpiDevice(hw::kSpiDevicePath, 3, 8, 3000000);
    if (link->spiFd < 0) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Unable to open %s", hw::kSpiDevicePath);
        return 0;
    }
    // Closes only the device. The mutex and the semaphore must already have been destroyed by the
    // caller if they were created.
    auto fail = [link](const char *text) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "%s", text);
        hw::SpiClose(link->spiFd);
        link->spiFd = -1;
        return 0;
    };
    if (pthread_mutex_init(&link->queueMutex, nullptr) != 0) return fail("Unable to create mutex");
    if (sem_init(&link->wakeSem, 0, 0) != 0) {
        pthread_mutex_destroy(&link->queueMutex);
        return fail("Unable to create semaphore");
    }
    // The end time is stored before the flag opens the window, because SpiLinkStarting reads the
    // flag first and then relies on the end time.
    link->startWindowEndMs = SpiMonotonicMs() + link->settings.startDelayMs + link->settings.startWindowMs;
    link->startWindowOpen = true;
    // The MCU first learns the host version, then the active layout.
    QueueVersionInfoCommand(link);
    // Queueing needs the mutex and the semaphore, hence its place after both. The two commands
    // wait in the queue until the thread runs.
    QueueActiveLayout(link);

    // Clears what an earlier stop left behind; otherwise the new thread would leave its loop at
    // once.
    g_bSpiShutdown.store(0);
    int created;
    {
        // A new thread inherits its creator's signal mask, so the block has to be in force during
        // pthread_create and is lifted when this scope ends.
        ShutdownSignalsBlocked blocked;
        created = pthread_create(&link->spiThread, nullptr, SpiThread, link);
    }
    if (created != 0) {
        link->startWindowOpen = false;
        sem_destroy(&link->wakeSem);
        pthread_mutex_destroy(&link->queueMutex);
        return fail("Unable to start thread");
    }
    // Set once spiThread holds a valid id, since SpiLinkStarting compares against that id and
    // StopSpiThread joins it.
    link->started = true;
    return 1;
}

void StopSpiThread(SpiLink *link) {
    if (!link->started) return;
    // Callers waiting for the start stop doing so and fall back to their counted retries.
    link->startWindowOpen = false;
    g_bSpiShutdown.store(1);
    // Posted after the flag is set, so that a thread woken from its idle wait finds the flag and
    // leaves.
    sem_post(&link->wakeSem);
    pthread_join(link->spiThread, nullptr);
    // Commands still queued end with the link: their payloads are freed.
    const int unsent = (link->tail - link->head + SPI_QUEUE_SIZE) % SPI_QUEUE_SIZE;
    // Adding the size keeps the difference positive when the ring has wrapped: head 3 and tail 1
    // give (1 - 3 + 4) % 4 = 2. A command still in progress counts too, as it stays at the head.
    if (unsent != 0) OutputLogU(LOG_SEV_WARN, LOG_CAT_NONE, "SPI link stopped with %d commands not sent", unsent);
    for (int i = link->head; i != link->tail; i = (i + 1) % SPI_QUEUE_SIZE) {
        SpiCommand &c = link->queue[i];
        // Only payloads the queue owns are freed. The callbacks of these commands are not called.
        if ((c.flags & SPI_COMMAND_FREE_PAYLOAD) && c.payload != nullptr) std::free(c.payload);
        c = SpiCommand{};
    }
    link->head = link->tail = 0;
    link->currentCommand = -1;
    sem_destroy(&link->wakeSem);
    pthread_mutex_destroy(&link->queueMutex);
    hw::SpiClose(link->spiFd);
    link->spiFd = -1;
    link->started = false;
}
