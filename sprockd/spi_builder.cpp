// spi_builder.cpp - what the next TX packet holds: time, a command, a relayed
// firmware piece, an MCU request, or nothing.
//
// Runs on the SPI thread only. The queue indices and the time fields are
// shared and taken under the link's queue mutex; the command in progress and
// its progress belong to the SPI thread once taken. Counts and offsets that
// come from another process (the firmware-transfer memory) or from a file
// (the compiled layout) are checked before anything is copied.
#include <sys/utsname.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "socket_server.h"
#include "spi_link.h"
#include "spi_link_internal.h"
#include "tavix.h"

namespace {

constexpr size_t kImageHeadSize = offsetof(CompiledTapLayout, data);
constexpr size_t kProgramRecordHead = 4;   // u16 record length, u16 program reference
constexpr size_t kProgramRecordTail = 20;  // zero bytes after the array
constexpr size_t kFilterArrayMax = spi::kTxCrc - spi::kProgramArray;  // 4068

void ClearProgress(SpiLink *link) {
    link->awaitingAnswer = 0;
    link->programsLeft = 0;
    link->lastProgramSent = 0;
    link->layoutSent = 0;
    link->nextProgram = nullptr;
}

// A single bit of a flag byte that other processes change too.
void ChangeFlag(uint8_t &byte, uint8_t bit, bool set) {
    std::atomic_ref<uint8_t> flags(byte);
    if (set) flags.fetch_or(bit);
    else flags.fetch_and(static_cast<uint8_t>(~bit));
}

uint8_t ReadFlags(uint8_t &byte) { return std::atomic_ref<uint8_t>(byte).load(); }

/* ---- time ---- */

// Returns true when a time packet was built.
bool BuildTimePacket(SpiLink *link, uint8_t *tx) {
    SpiQueueLock lock(link);
    if ((link->timeFlags & (SPI_TIME_SEND_ABSOLUTE | SPI_TIME_SEND_OFFSET)) == 0) return false;
    std::memset(tx + spi::kTimeValid, 0, spi::kTimeClearEnd - spi::kTimeValid);
    if (link->timeFlags & SPI_TIME_SEND_ABSOLUTE) {
        spi::Put64(tx, spi::kTimeValue, link->timeValue);
        tx[spi::kTimeValid] |= spi::kTimeValidAbsolute;
        link->timeFlags &= static_cast<uint8_t>(~SPI_TIME_SEND_ABSOLUTE);
    } else {
        spi::Put32(tx, spi::kTimeOffset, static_cast<uint32_t>(link->timeOffset));
        tx[spi::kTimeValid] |= spi::kTimeValidOffset;
        link->timeFlags &= static_cast<uint8_t>(~SPI_TIME_SEND_OFFSET);
    }
    spi::Put32(tx, spi::kTxCommand, spi::SPI_CMD_TIME);
    return true;
}

/* ---- layout ---- */

// Checks that every section of an image lies inside it, so that the packets
// built from it never read past its end. The image comes from a file.
bool LayoutImageFits(const uint8_t *bytes, uint32_t length) {
    if (length < kImageHeadSize + 2) return false;
    const CompiledTapLayout *image = reinterpret_cast<const CompiledTapLayout *>(bytes);
    uint32_t size = image->size;
    if (size > length || size < kImageHeadSize + 2) return false;
    size_t data = size - kImageHeadSize - 2;
    if (image->portEntrySize == 4 &&
        static_cast<size_t>(image->portSectionOffset) + spi::kPortCount * spi::kPortStateSize > data)
        return false;
    if (image->processorCount > spi::kMaxProcessors ||
        static_cast<size_t>(image->processorSectionOffset) + image->processorCount * spi::kProcessorSize > data)
        return false;
    size_t at = image->programSectionOffset;
    for (unsigned i = 0; i < image->programCount; ++i) {
        if (at + kProgramRecordHead + 6 > data) return false;
        const uint8_t *record = image->data + at;
        size_t recordLength = spi::Get16(record, 0);
        size_t used = spi::Get16(record, kProgramRecordHead + 4);
        if (recordLength < kProgramRecordHead + used || at + recordLength > data || used > kFilterArrayMax)
            return false;
        at += recordLength;
    }
    return true;
}

// The port states as the MCU last reported them: from the counters memory,
// or, once that has been detached for an update or reset, from what it held
// then, so that a layout waiting in the queue still goes out and the
// commands behind it follow. False when neither exists. Read under the
// server mutex, which the detach takes.
bool ReportedPortStates(SocketServer *server, TapPortState (&states)[spi::kPortCount]) {
    if (server == nullptr) return false;
    std::lock_guard<std::recursive_mutex> lock(server->mutex);
    if (server->countsShm != nullptr) std::memcpy(states, server->countsShm->portStates, sizeof states);
    else if (server->portStatesKept) std::memcpy(states, server->detachedPortStates, sizeof states);
    else return false;
    return true;
}

int BuildLayoutPacket(SpiLink *link, uint8_t *tx, SpiCommand *command) {
    const CompiledTapLayout *image = static_cast<const CompiledTapLayout *>(command->payload);
    if (image == nullptr || !LayoutImageFits(static_cast<const uint8_t *>(command->payload), command->length))
        return SPI_BUILD_BAD_PAYLOAD;
    if (image->programCount > 0 && link->programsLeft == 0 && !link->lastProgramSent) {
        link->programsLeft = image->programCount;
        link->nextProgram = image->data + image->programSectionOffset;
    }
    TapPortState reportedStates[spi::kPortCount];
    if (!ReportedPortStates(link->server, reportedStates)) return SPI_BUILD_OK;  // idle; tried again next packet

    if (link->programsLeft != 0) {
        const uint8_t *record = link->nextProgram;
        const uint8_t *array = record + kProgramRecordHead;
        size_t used = spi::Get16(array, 4);
        spi::Put32(tx, spi::kProgramReference, spi::Get16(record, 2));
        std::memcpy(tx + spi::kProgramArray, array, used);
        spi::Put32(tx, spi::kTxCommand, spi::SPI_CMD_FILTER_PROGRAM);
        if (--link->programsLeft == 0) link->lastProgramSent = 1;
        link->nextProgram = record + spi::Get16(record, 0);
        link->awaitingAnswer = 1;
        return SPI_BUILD_OK;
    }

    ClearProgress(link);
    std::memset(tx + spi::kTxPayload, 0, spi::kLayoutEnd - spi::kTxPayload);
    spi::Put32(tx, spi::kTxCommand, spi::SPI_CMD_LAYOUT);
    if (image->portEntrySize != spi::kPortStateSize) return SPI_BUILD_BAD_PAYLOAD;
    tx[spi::kLayoutDedup] = image->dedupIgnore;
    tx[spi::kLayoutBlockMask] = image->tenGigBlockMask;
    const uint8_t *ports = image->data + image->portSectionOffset;
    for (size_t i = 0; i < spi::kPortCount; ++i) {
        // The port as the MCU last reported it, with what the layout decides.
        const uint8_t *reported = reinterpret_cast<const uint8_t *>(&reportedStates[i]);
        const uint8_t *wanted = ports + i * spi::kPortStateSize;
        uint8_t *out = tx + spi::kLayoutPorts + i * spi::kPortStateSize;
        out[0] = wanted[0];
        out[1] = static_cast<uint8_t>((reported[1] & 0x0F) | (wanted[1] & 0xF0));
        out[2] = static_cast<uint8_t>((reported[2] & 0xFE) | (wanted[2] & 0x01));
        out[3] = reported[3];
    }
    std::memcpy(tx + spi::kLayoutProcessors, image->data + image->processorSectionOffset,
                image->processorCount * spi::kProcessorSize);
    link->layoutSent = 1;
    link->awaitingAnswer = 1;
    return SPI_BUILD_OK;
}

/* ---- configuration ---- */

void PutConfigBits(uint8_t *tx, uint32_t bits) {
    tx[spi::kConfigBits] = static_cast<uint8_t>(bits);
    tx[spi::kConfigBits + 1] = static_cast<uint8_t>(bits >> 8);
    tx[spi::kConfigBits + 2] = static_cast<uint8_t>(bits >> 16);
}

int BuildTapOptionsPacket(uint8_t *tx, const SpiCommand *command) {
    if (command->length != 4 || command->payload == nullptr) return SPI_BUILD_BAD_PAYLOAD;
    const uint8_t *options = static_cast<const uint8_t *>(command->payload);
    std::memset(tx + spi::kConfigValid, 0, spi::kConfigClearEnd - spi::kConfigValid);
    if (options[0] & 0x01) tx[spi::kConfigValid] |= spi::kConfigValidPowerLoss;
    if (options[0] & 0x02) tx[spi::kConfigValid] |= spi::kConfigValidPowerState;
    PutConfigBits(tx, static_cast<uint32_t>(options[1] & 0x03) << spi::kConfigPowerLossShift |
                          static_cast<uint32_t>(options[2] & 0x07) << spi::kConfigPowerStateShift);
    spi::Put32(tx, spi::kTxCommand, spi::SPI_CMD_CONFIG);
    return SPI_BUILD_OK;
}

int BuildTimeConfigPacket(uint8_t *tx, const SpiCommand *command) {
    if (command->length != sizeof(OxTimeConfig) || command->payload == nullptr) return SPI_BUILD_BAD_PAYLOAD;
    const OxTimeConfig *config = static_cast<const OxTimeConfig *>(command->payload);
    // The MCU numbers the sources the other way round.
    uint32_t code = 0;
    switch (config->source) {
        case 1: code = 3; break;  // IEEE-1588
        case 2: code = 2; break;  // GPS
        case 3: code = 1; break;  // NTP
        default: break;
    }
    std::memset(tx + spi::kConfigValid, 0, spi::kConfigClearEnd - spi::kConfigValid);
    tx[spi::kConfigValid] = spi::kConfigValidTime;
    PutConfigBits(tx, code << spi::kConfigSourceShift | (config->groupId & 0x0Fu) << spi::kConfigGroupShift |
                          (config->boxId & 0x1Fu) << spi::kConfigBoxShift);
    spi::Put32(tx, spi::kTxCommand, spi::SPI_CMD_CONFIG);
    return SPI_BUILD_OK;
}

int BuildHostVersionPacket(SpiLink *link, uint8_t *tx) {
    char release[sizeof(utsname::release)];
    if (!ReadSpiHostRelease(link, release, sizeof release)) return SPI_BUILD_NO_HOST_VERSION;
    std::memset(tx + spi::kHostBuild, 0, spi::kHostClearEnd - spi::kHostBuild);
    spi::Put16(tx, spi::kHostConstant, spi::kHostConstantValue);
    const char *mark = release[0] != '\0' ? std::strstr(release, "OX-") : nullptr;
    uint16_t build = mark != nullptr ? static_cast<uint16_t>(std::strtol(mark + 3, nullptr, 10)) : 0;
    spi::Put16(tx, spi::kHostBuild, build);
    spi::Put32(tx, spi::kTxCommand, spi::SPI_CMD_HOST_VERSION);
    return SPI_BUILD_OK;
}

int BuildCommandPacket(SpiLink *link, uint8_t *tx, SpiCommand *command) {
    int result = SPI_BUILD_OK;
    switch (command->type) {
        case SPI_ITEM_LAYOUT: return BuildLayoutPacket(link, tx, command);
        case SPI_ITEM_TAP_OPTIONS: result = BuildTapOptionsPacket(tx, command); break;
        case SPI_ITEM_TIME_CONFIG: result = BuildTimeConfigPacket(tx, command); break;
        case SPI_ITEM_CANCEL_UPLOAD: spi::Put32(tx, spi::kTxCommand, spi::SPI_CMD_CANCEL_UPLOAD); break;
        case SPI_ITEM_APPLY_FIRMWARE: spi::Put32(tx, spi::kTxCommand, spi::SPI_CMD_APPLY_FIRMWARE); break;
        case SPI_ITEM_SWITCH_UPGRADE: spi::Put32(tx, spi::kTxCommand, spi::SPI_CMD_SWITCH_UPGRADE); break;
        case SPI_ITEM_REBOOT: spi::Put32(tx, spi::kTxCommand, spi::SPI_CMD_REBOOT); break;
        case SPI_ITEM_HOST_VERSION: result = BuildHostVersionPacket(link, tx); break;
        case SPI_ITEM_FACTORY_RESET: spi::Put32(tx, spi::kTxCommand, spi::SPI_CMD_FACTORY_RESET); break;
        default: return SPI_BUILD_UNKNOWN_TYPE;
    }
    if (result == SPI_BUILD_OK) link->awaitingAnswer = 1;
    return result;
}

/* ---- firmware-transfer memory ---- */

int BuildMcuRequestPacket(uint8_t *tx, FirmwareTransferShared *fw) {
    const uint8_t *block = reinterpret_cast<const uint8_t *>(fw) + FIRMWARE_STAGE_OFFSET;
    uint16_t count = spi::Get16(block, spi::kRequestCountOffset);
    size_t size = spi::RequestBlockSize(count);
    ChangeFlag(fw->flags1, FW_FLAGS1_MCU_REQUEST_PENDING, false);
    if (size > spi::kTxCrc - spi::kTxPayload) {
        // The count comes from another process: a block that does not fit the
        // packet is not sent, and the request is dropped.
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "MCU request of %u entries does not fit a packet", count);
        return SPI_BUILD_BAD_PAYLOAD;
    }
    std::memcpy(tx + spi::kTxPayload, block, size);
    spi::Put32(tx, spi::kTxCommand, spi::SPI_CMD_MCU_REQUEST);
    return SPI_BUILD_OK;
}

int RelayFirmware(uint8_t *tx, FirmwareTransferShared *fw) {
    std::atomic_ref<uint8_t> readIndex(fw->upload.readIndex);
    std::atomic_ref<uint8_t> writeIndex(fw->upload.writeIndex);
    uint8_t r = readIndex.load(std::memory_order_relaxed);
    uint8_t w = writeIndex.load(std::memory_order_acquire);
    if (r >= FIRMWARE_SLOT_COUNT || w >= FIRMWARE_SLOT_COUNT) {
        ChangeFlag(fw->flags0, FW_FLAGS0_UPLOAD_ERROR, true);  // a ring that is not one
        return SPI_BUILD_BAD_PAYLOAD;
    }
    if (r != w) {
        const FirmwareTransferSlot &slot = fw->slots[r];
        uint32_t length = std::atomic_ref<const uint32_t>(slot.length).load(std::memory_order_relaxed);
        if (length > spi::kRelayMax) {
            ChangeFlag(fw->flags0, FW_FLAGS0_UPLOAD_ERROR, true);
            return SPI_BUILD_BAD_PAYLOAD;
        }
        tx[spi::kRelayKind] = spi::kRelayKindPiece;
        spi::Put16(tx, spi::kRelayOne, 1);
        spi::Put16(tx, spi::kRelayLength, static_cast<uint16_t>(length));
        std::memcpy(tx + spi::kRelayData, slot.data, length);
        // The first piece carries the plain file key: no slot keeps a piece
        // once it is on its way.
        std::memset(fw->slots[r].data, 0, length);
        spi::Put32(tx, spi::kTxCommand, spi::SPI_CMD_FIRMWARE_DATA);
        readIndex.store(static_cast<uint8_t>((r + 1) % FIRMWARE_SLOT_COUNT), std::memory_order_release);
        return SPI_BUILD_OK;
    }
    if (ReadFlags(fw->flags0) & FW_FLAGS0_END_OF_DATA) {
        tx[spi::kRelayKind] = spi::kRelayKindEnd;
        spi::Put16(tx, spi::kRelayOne, 1);
        spi::Put16(tx, spi::kRelayLength, 0);
        spi::Put32(tx, spi::kTxCommand, spi::SPI_CMD_FIRMWARE_DATA);
        ChangeFlag(fw->flags0, FW_FLAGS0_UPLOAD_ACTIVE, false);
    }
    return SPI_BUILD_OK;
}

}  // namespace

void ClearSpiProgress(SpiLink *link) { ClearProgress(link); }

void ChangeFirmwareFlag(uint8_t &byte, uint8_t bit, bool set) { ChangeFlag(byte, bit, set); }

int BuildSpiPacket(SpiLink *link, uint8_t *tx, SpiCommand *command) {
    spi::Put16(tx, spi::kTxMarker, spi::kTxMarkerValue);
    spi::Put16(tx, spi::kTxVersion, spi::kTxVersionValue);
    spi::Put32(tx, spi::kTxCommand, spi::SPI_CMD_IDLE);
    // Reserved bytes, sequence and flags: a newly built packet asks for no repeat.
    std::memset(tx + 8, 0, spi::kTxPayload - 8);

    if (BuildTimePacket(link, tx)) return SPI_BUILD_OK;
    if (command != nullptr) {
        if (link->awaitingAnswer) return SPI_BUILD_OK;
        return BuildCommandPacket(link, tx, command);
    }
    FirmwareTransferShared *fw = link->server != nullptr ? link->server->firmwareShm : nullptr;
    if (fw == nullptr) return SPI_BUILD_OK;
    uint8_t flags1 = ReadFlags(fw->flags1);
    if ((flags1 & FW_FLAGS1_MCU_REQUEST) && (flags1 & FW_FLAGS1_MCU_REQUEST_PENDING))
        return BuildMcuRequestPacket(tx, fw);
    uint8_t flags0 = ReadFlags(fw->flags0);
    if ((flags0 & FW_FLAGS0_UPLOAD_ACTIVE) && !(flags0 & FW_FLAGS0_UPLOAD_ERROR)) return RelayFirmware(tx, fw);
    return SPI_BUILD_OK;
}

void PrepareNextSpiPacket(SpiLink *link, uint8_t *tx, uint8_t sequence) {
    int32_t current;
    {
        SpiQueueLock lock(link);
        if (link->currentCommand < 0 && link->head != link->tail) {
            link->currentCommand = link->head;
            ClearProgress(link);
        }
        current = link->currentCommand;
        // Nothing left of what was queued at start: the start window closes.
        if (current < 0) link->startWindowOpen = false;
    }
    SpiCommand *command = current >= 0 ? &link->queue[current] : nullptr;
    int result = BuildSpiPacket(link, tx, command);
    if (result != SPI_BUILD_OK && command != nullptr) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Unable to send queued SPI packet!");
        SpiCommand dropped = *command;
        command->payload = nullptr;
        {
            SpiQueueLock lock(link);
            link->head = (link->head + 1) % SPI_QUEUE_SIZE;
            link->currentCommand = -1;
        }
        ClearProgress(link);
        if ((dropped.flags & SPI_COMMAND_FREE_PAYLOAD) && dropped.payload != nullptr) std::free(dropped.payload);
        // What was built is not sent: the packet goes out idle.
        spi::Put32(tx, spi::kTxCommand, spi::SPI_CMD_IDLE);
    }
    tx[spi::kTxSequence] = sequence;
}
