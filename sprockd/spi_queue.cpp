// spi_queue.cpp - the SPI link's command queue and the completion of commands.
//
// The queue is a ring of 4 items (at most 3 queued); the command in progress
// stays at the head until the MCU has answered its last packet. Any thread may
// queue; only the SPI thread takes, completes and drops.
#include <time.h>

#include <cstdlib>
#include <cstring>

#include "socket_server.h"
#include "spi_link.h"
#include "spi_link_internal.h"
#include "tavix.h"

namespace {

bool QueueFull(const SpiLink *link) { return (link->tail + 1) % SPI_QUEUE_SIZE == link->head; }

// Ends the command in progress: callback, payload, progress, head. When a
// switch-board upgrade follows, it takes the item just freed.
void CompleteCommand(SpiLink *link, int32_t index, uint16_t status, bool switchUpgradeFollows) {
    SpiCommand *command = &link->queue[index];
    if (command->callback != nullptr) command->callback(status, command);
    if ((command->flags & SPI_COMMAND_FREE_PAYLOAD) && command->payload != nullptr) std::free(command->payload);
    command->payload = nullptr;
    ClearSpiProgress(link);
    SpiQueueLock lock(link);
    link->head = (link->head + 1) % SPI_QUEUE_SIZE;
    link->currentCommand = -1;
    if (switchUpgradeFollows) {
        link->queue[link->tail] = SpiCommand{};
        link->queue[link->tail].type = SPI_ITEM_SWITCH_UPGRADE;
        link->tail = (link->tail + 1) % SPI_QUEUE_SIZE;
    }
}

// The answer to a packet the link sends of its own: firmware data or an MCU
// request.
void HandleUnqueuedAnswer(SpiLink *link, const uint8_t *rx, uint16_t status) {
    FirmwareTransferShared *fw = link->server != nullptr ? link->server->firmwareShm : nullptr;
    if (fw == nullptr) return;
    uint32_t type = spi::Get32(rx, spi::kRxType);
    if (type == spi::SPI_RX_FIRMWARE_ANSWER) {
        if (status != spi::kStatusSuccess) {
            OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "MCU returned error transferring firmware update!");
            ChangeFirmwareFlag(fw->flags0, FW_FLAGS0_UPLOAD_ERROR, true);
        }
    } else if (type == spi::SPI_RX_MCU_REQUEST_ANSWER) {
        // The count comes from the MCU: a block longer than the packet's
        // payload is not copied. The answer gives nothing back to semaphore
        // 'L': that unit belongs to whoever holds a layout transaction.
        uint16_t count = spi::Get16(rx, spi::kRxPayload + spi::kRequestCountOffset);
        size_t size = spi::RequestBlockSize(count);
        if (size > spi::kRxCrc - spi::kRxPayload) {
            OutputLogU(LOG_SEV_WARN, LOG_CAT_NONE, "MCU answer of %u entries does not fit a packet", count);
            return;
        }
        std::memcpy(reinterpret_cast<uint8_t *>(fw) + FIRMWARE_STAGE_OFFSET, rx + spi::kRxPayload, size);
    }
}

}  // namespace

SpiQueueLock::SpiQueueLock(SpiLink *link) : link_(link) {
    locked_ = pthread_mutex_lock(&link_->queueMutex) == 0;
    if (!locked_) OutputLogU(LOG_SEV_WARN, LOG_CAT_NONE, "Unable to lock mutex!");
}

SpiQueueLock::~SpiQueueLock() {
    if (locked_ && pthread_mutex_unlock(&link_->queueMutex) != 0)
        OutputLogU(LOG_SEV_WARN, LOG_CAT_NONE, "Unable to unlock mutex!");
}

uint64_t SpiMonotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

bool SpiLinkStarting(SpiLink *link) {
    if (!link->startWindowOpen.load()) return false;
    // The SPI thread itself never waits for its own start.
    if (link->started && pthread_equal(pthread_self(), link->spiThread)) return false;
    return SpiMonotonicMs() < link->startWindowEndMs.load();
}

void WaitForSpiLinkStart(SpiLink *link) {
    while (SpiLinkStarting(link)) SleepMs(link->settings.queueRetryMs);
}

int QueueSpiCommand(SpiLink *link, const SpiCommand *command, int retries) {
    bool queued = false;
    for (;;) {
        {
            SpiQueueLock lock(link);
            if (!QueueFull(link)) {
                link->queue[link->tail] = *command;
                link->tail = (link->tail + 1) % SPI_QUEUE_SIZE;
                queued = true;
            }
        }
        if (queued) break;
        // The start's own commands fill the queue until the board has them.
        if (SpiLinkStarting(link)) {
            SleepMs(link->settings.queueRetryMs);
            continue;
        }
        if (retries <= 0) break;
        SleepMs(link->settings.queueRetryMs);
        --retries;
    }
    if (queued) sem_post(&link->wakeSem);
    else OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "SPI command queue full: item type %u not queued", command->type);
    return queued ? 1 : 0;
}

void QueueActiveLayout(SpiLink *link) {
    char path[256];
    CompiledTapLayout *image = nullptr;
    if (TavixRootPath(TAP_ACTIVE_LAYOUT_PATH, path, sizeof path)) image = ReadCompiledTapLayout(path);
    // The switch board gets the image as its sections say: they must add up.
    char why[256];
    if (image != nullptr && !CheckCompiledTapLayout(image, why, sizeof why)) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Active layout refused: %s", why);
        FreeCompiledTapLayout(image);
        image = nullptr;
    }
    if (image != nullptr) {
        SpiCommand command{};
        command.type = SPI_ITEM_LAYOUT;
        command.flags = SPI_COMMAND_FREE_PAYLOAD;
        command.length = image->size;
        command.payload = image;
        if (QueueSpiCommand(link, &command, 1)) return;
    }
    if (image != nullptr) FreeCompiledTapLayout(image);
    OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Unable to load active layout.");
}

void QueueVersionInfoCommand(SpiLink *link) {
    SpiCommand command{};
    command.type = SPI_ITEM_HOST_VERSION;
    if (!QueueSpiCommand(link, &command, 5))
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Unable to queue version info command.");
}

void QueueTimeConfig(SpiLink *link, const void *settings) {
    void *copy = std::malloc(sizeof(OxTimeConfig));
    if (copy == nullptr) return;
    std::memcpy(copy, settings, sizeof(OxTimeConfig));
    SpiCommand command{};
    command.type = SPI_ITEM_TIME_CONFIG;
    command.flags = SPI_COMMAND_FREE_PAYLOAD;
    command.length = sizeof(OxTimeConfig);
    command.payload = copy;
    if (!QueueSpiCommand(link, &command, 5)) std::free(copy);
}

void SetSpiTime(SpiLink *link, uint8_t flag, uint64_t value, int32_t offset) {
    {
        SpiQueueLock lock(link);
        if (flag & SPI_TIME_SEND_ABSOLUTE) link->timeValue = value;
        if (flag & SPI_TIME_SEND_OFFSET) link->timeOffset = offset;
        link->timeFlags |= static_cast<uint8_t>(flag & (SPI_TIME_SEND_ABSOLUTE | SPI_TIME_SEND_OFFSET));
    }
    sem_post(&link->wakeSem);
}

void HandleMcuResponse(SpiLink *link, const uint8_t *rx) {
    uint16_t status = spi::Get16(rx, spi::kRxStatus);
    int32_t index;
    {
        SpiQueueLock lock(link);
        index = link->currentCommand;
    }
    // The answer to a relayed firmware piece or an MCU request is never a
    // queued command's, even when a command was taken after that packet went
    // out: its type names the packet it answers.
    uint32_t type = spi::Get32(rx, spi::kRxType);
    if (index < 0 || type == spi::SPI_RX_FIRMWARE_ANSWER || type == spi::SPI_RX_MCU_REQUEST_ANSWER) {
        HandleUnqueuedAnswer(link, rx, status);
        return;
    }
    SpiCommand *command = &link->queue[index];
    bool switchUpgradeFollows = false;
    switch (command->type) {
        case SPI_ITEM_LAYOUT:
            link->awaitingAnswer = 0;
            if (!link->layoutSent) return;  // the next filter program goes out next
            break;
        case SPI_ITEM_APPLY_FIRMWARE:
            if (status == spi::kStatusSuccess) {
                if (spi::Get32(rx, spi::kApplyKernelSize) == 0 && spi::Get32(rx, spi::kApplyRootfsSize) == 0) {
                    OutputLogU(LOG_SEV_INFO, LOG_CAT_NONE,
                               "No user interface sections in firmware upgrade, starting switch firmware upgrade.");
                    switchUpgradeFollows = true;
                } else if (link->handlers.beginFirmwareUpdate == nullptr ||
                           !link->handlers.beginFirmwareUpdate(link, rx)) {
                    OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "FATAL ERROR! Unable to start firmware upgrade");
                }
            } else {
                WriteAlert(ALERT_SEV_ERROR, "Failed to start firmware upgrade");
                if (link->handlers.newAlert != nullptr) link->handlers.newAlert(link);
            }
            break;
        default:
            break;
    }
    CompleteCommand(link, index, status, switchUpgradeFollows);
}
