// board_commands.cpp - what the board does with each command the host sends.
//
// One row per command code, each handler in the same shape: it carries the
// command out on the board and says how the packet that answers it looks.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "board.h"
#include "filter_engine.h"

namespace sb {

namespace {

// The log is halved, not trimmed by one line, when it reaches this size.
constexpr size_t kCommandLogLimit = 4096;
constexpr uint16_t kStatusFailed = 3;

void Note(Board& b, const char* format, ...) __attribute__((format(printf, 2, 3)));
// A line longer than 255 characters is cut short, which can happen to the reason text of a refused
// program.
void Note(Board& b, const char* format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // Dropping the oldest 2048 lines in one go means the remaining lines are shifted down once per
    // 2048 notes instead of on every note. The log then holds 2049 lines once the new one is
    // added.
    if (b.commands.size() >= kCommandLogLimit) b.commands.erase(b.commands.begin(), b.commands.begin() + kCommandLogLimit / 2);
    b.commands.emplace_back(line);
}

Answer Reply(uint32_t type, uint16_t status) {
    Answer a;
    a.type = type;
    a.status = status;
    return a;
}

// Takes count bits of word, starting at bit shift: Bits(0xB4, 4, 3) shifts to 0xB and masks with
// 7, giving 3. count must stay below 32, since shifting 1u by 32 is undefined.
uint32_t Bits(uint32_t word, unsigned shift, unsigned count) { return (word >> shift) & ((1u << count) - 1u); }

// The status stays kStatusNone, which lets AnswerFor put the next waiting report into this packet.
Answer IdleCommand(Board&, const uint8_t*) { return Answer{}; }

// The valid byte says which fields the host has filled in; the others keep their value on the
// board. A packet that flags nothing still succeeds.
Answer ConfigCommand(Board& b, const uint8_t* tx) {
    uint8_t valid = tx[spi::kConfigValid];
    // The bit fields span three bytes, lowest byte first, so they are joined into one word before
    // being cut apart.
    uint32_t bits = tx[spi::kConfigBits] | (tx[spi::kConfigBits + 1] << 8) | (tx[spi::kConfigBits + 2] << 16);
    if (valid & spi::kConfigValidTime) {
        b.timeSource = static_cast<uint8_t>(Bits(bits, spi::kConfigSourceShift, spi::kConfigSourceBits));
        b.groupId = static_cast<uint8_t>(Bits(bits, spi::kConfigGroupShift, spi::kConfigGroupBits));
        b.boxId = static_cast<uint8_t>(Bits(bits, spi::kConfigBoxShift, spi::kConfigBoxBits));
        Note(b, "0x80 time source=%u group=%u box=%u", b.timeSource, b.groupId, b.boxId);
    }
    if (valid & (spi::kConfigValidPowerLoss | spi::kConfigValidPowerState)) {
        uint32_t powerLoss = Bits(bits, spi::kConfigPowerLossShift, spi::kConfigPowerLossBits);
        uint32_t powerState = Bits(bits, spi::kConfigPowerStateShift, spi::kConfigPowerStateBits);
        // The power state is judged only when it is flagged; otherwise its bits may hold anything.
        bool stateOk = !(valid & spi::kConfigValidPowerState) || powerState == 2 || powerState == 3;
        Note(b, "0x80 options%s%s power-loss=%u power-state=%u", (valid & spi::kConfigValidPowerLoss) ? " +loss" : "",
             (valid & spi::kConfigValidPowerState) ? " +state" : "", powerLoss, powerState);
        // The refusal comes before either power field is stored, so a bad state also leaves the
        // power-loss setting alone. Time settings from the same packet have been taken by then.
        if (!stateOk) return Reply(spi::SPI_CMD_CONFIG, kStatusFailed);
        // FillHeader copies the capabilities into every packet, so the host sees the new setting
        // in the next one composed.
        if (valid & spi::kConfigValidPowerLoss) b.capabilities[8] = static_cast<uint8_t>(powerLoss);
        if (valid & spi::kConfigValidPowerState) {
            b.powerState = static_cast<uint8_t>(powerState);
            b.capabilities[9] = b.powerState;
        }
    }
    return Reply(spi::SPI_CMD_CONFIG, spi::kStatusSuccess);
}

// Parks one filter program until the next layout command collects it; the running layout is not
// touched.
Answer ProgramCommand(Board& b, const uint8_t* tx) {
    uint32_t reference = spi::Get32(tx, spi::kProgramReference);
    const uint8_t* array = tx + spi::kProgramArray;
    size_t length = spi::Get16(array, 4);
    std::string why = "runs past the packet";
    // The lower bound keeps the size field written at bytes 6 and 7 inside the copy, and the upper
    // one keeps the copy from reaching into the packet's CRC.
    bool ok = length >= 8 && length <= spi::kTxCrc - spi::kProgramArray;
    std::vector<uint8_t> program;
    if (ok) {
        // The packet carries the used bytes only: the board keeps them as an
        // array of exactly that size.
        program.assign(array, array + length);
        spi::Put16(program.data(), 6, static_cast<uint16_t>(length));
        ok = b.programCheck(program.data(), program.size(), &why);
    }
    if (!ok) {
        Note(b, "0x82 program ref=0x%04" PRIx32 " length=%zu refused: %s", reference, length, why.c_str());
        return Reply(spi::SPI_CMD_FILTER_PROGRAM, kStatusFailed);
    }
    // Sending a reference again before the layout replaces the earlier program.
    b.pendingPrograms[reference] = std::move(program);
    Note(b, "0x82 program ref=0x%04" PRIx32 " length=%zu", reference, length);
    return Reply(spi::SPI_CMD_FILTER_PROGRAM, spi::kStatusSuccess);
}

// Builds the new layout on the side and installs it only when the program of each listed processor
// has arrived, so a refused layout leaves the running one as it was.
Answer LayoutCommand(Board& b, const uint8_t* tx) {
    InstalledLayout next;
    next.present = true;
    next.dedup = tx[spi::kLayoutDedup];
    next.blockMask = tx[spi::kLayoutBlockMask];
    for (size_t i = 0; i < spi::kPortCount; ++i)
        std::memcpy(next.ports[i].data(), tx + spi::kLayoutPorts + i * spi::kPortStateSize, spi::kPortStateSize);
    // The list of processors ends at the first entry that is all zero.
    static const std::array<uint8_t, spi::kProcessorSize> kEmpty{};
    for (size_t i = 0; i < spi::kMaxProcessors; ++i) {
        std::array<uint8_t, spi::kProcessorSize> entry;
        std::memcpy(entry.data(), tx + spi::kLayoutProcessors + i * spi::kProcessorSize, entry.size());
        if (entry == kEmpty) break;
        next.processors.push_back(entry);
    }
    // The programs are taken before the check, so a refused layout uses them up too. The host has
    // to send every program again ahead of each layout, even one the running layout already holds.
    // The clear matters because a moved-from map is not guaranteed to be empty.
    std::map<uint32_t, std::vector<uint8_t>> programs = std::move(b.pendingPrograms);
    b.pendingPrograms.clear();
    for (const auto& p : next.processors) {
        uint16_t reference = spi::Get16(p.data(), 2);
        // Several processors may share one program, and a program that no processor names is
        // installed all the same.
        if (programs.count(reference) == 0) {
            char why[96];
            std::snprintf(why, sizeof why, "program 0x%04x was not sent", reference);
            Note(b, "0x81 layout processors=%zu refused: %s", next.processors.size(), why);
            QueueLogLine(b, 4, std::string("Layout refused: ") + why);
            return Reply(spi::SPI_CMD_LAYOUT, kStatusFailed);
        }
    }
    next.programs = std::move(programs);
    b.layout = std::move(next);
    ResetTrafficLayout(b.traffic);
    Note(b, "0x81 layout processors=%zu programs=%zu installed", b.layout.processors.size(), b.layout.programs.size());
    return Reply(spi::SPI_CMD_LAYOUT, spi::kStatusSuccess);
}

// Collects a firmware file from pieces and, at the end marker, starts its verification. No
// position is read from a piece: each is appended in order of arrival, which relies on
// TakeHostPacket running a sequence number only once.
Answer FirmwareDataCommand(Board& b, const uint8_t* tx) {
    uint8_t kind = tx[spi::kRelayKind];
    size_t length = spi::Get16(tx, spi::kRelayLength);
    if (kind == spi::kRelayKindPiece) {
        // An oversized piece, or one that would take the file past 64 MiB, drops everything
        // collected so far. An end marker sent right after that is refused, as no upload is open.
        if (length > spi::kRelayMax || b.upload.size() + length > kUploadLimit) {
            Note(b, "0x83 firmware piece length=%zu refused", length);
            b.uploading = false;
            b.upload.clear();
            return Reply(spi::SPI_CMD_FIRMWARE_DATA, kStatusFailed);
        }
        if (!b.uploading) {
            // The first piece of a new file replaces whatever was pending.
            b.uploading = true;
            // From here until a new file has been verified, apply and switch-upgrade are refused,
            // and a check still counting down for the previous file is called off.
            b.upload.clear();
            b.pendingValid = false;
            b.verifySecondsLeft = 0;
            Note(b, "0x83 firmware begin");
        }
        b.upload.insert(b.upload.end(), tx + spi::kRelayData, tx + spi::kRelayData + length);
        return Reply(spi::SPI_CMD_FIRMWARE_DATA, spi::kStatusSuccess);
    }
    // An end marker without an open upload falls through to the same refusal as an unknown kind.
    if (kind == spi::kRelayKindEnd && b.uploading) {
        b.uploading = false;
        Note(b, "0x83 firmware end bytes=%zu", b.upload.size());
        b.verifySecondsLeft = 3;  // the board checks the file for three of its seconds
        QueueVersionReport(b);
        return Reply(spi::SPI_CMD_FIRMWARE_DATA, spi::kStatusSuccess);
    }
    Note(b, "0x83 firmware kind=0x%02x refused", kind);
    return Reply(spi::SPI_CMD_FIRMWARE_DATA, kStatusFailed);
}

// pendingValid is left alone: the first piece of an unfinished upload has already cleared it, and
// firmware verified earlier keeps it.
Answer CancelUploadCommand(Board& b, const uint8_t*) {
    b.uploading = false;
    b.upload.clear();
    b.verifySecondsLeft = 0;
    Note(b, "0x84 cancel-upload");
    return Reply(spi::SPI_CMD_CANCEL_UPLOAD, spi::kStatusSuccess);
}

// Answers with the sizes of both images, kernel first, and then lets NextReport stream their
// contents in packets that answer nothing.
Answer ApplyCommand(Board& b, const uint8_t*) {
    if (!b.pendingValid) {
        Note(b, "0x8A apply refused: no valid firmware");
        return Reply(spi::SPI_CMD_APPLY_FIRMWARE, kStatusFailed);
    }
    Answer a = Reply(spi::SPI_CMD_APPLY_FIRMWARE, spi::kStatusSuccess);
    a.payload.assign(8, 0);
    spi::Put32(a.payload.data(), 0, static_cast<uint32_t>(b.pending.kernel.size()));
    spi::Put32(a.payload.data(), 4, static_cast<uint32_t>(b.pending.rootfs.size()));
    Note(b, "0x8A apply kernel=%zu rootfs=%zu", b.pending.kernel.size(), b.pending.rootfs.size());
    // Streaming starts at the kernel with its header still to be sent. With both images empty
    // there is nothing to stream.
    if (!b.pending.kernel.empty() || !b.pending.rootfs.empty()) b.stream = Board::SectionStream{true, 0, false, 0};
    return a;
}

Answer SwitchUpgradeCommand(Board& b, const uint8_t*) {
    if (!b.pendingValid) {
        Note(b, "0x85 switch-upgrade refused: no valid firmware");
        return Reply(spi::SPI_CMD_SWITCH_UPGRADE, kStatusFailed);
    }
    Note(b, "0x85 switch-upgrade");
    // This only marks the start; BoardSecond advances the upgrade with the board's own seconds.
    b.upgrade = Board::Upgrade{true, 0, b.clockNs};
    return Reply(spi::SPI_CMD_SWITCH_UPGRADE, spi::kStatusSuccess);
}

Answer RebootCommand(Board& b, const uint8_t*) {
    Note(b, "0x89 reboot");
    Answer a = Reply(spi::SPI_CMD_REBOOT, spi::kStatusSuccess);
    // The restart waits for the answer to leave. If the reboot is packet 7, its answer goes out
    // while packet 8 arrives; ExchangeBoard then begins the silence and does not take packet 8.
    a.restartAfter = true;
    return a;
}

Answer HostVersionCommand(Board& b, const uint8_t* tx) {
    b.hostBuild = spi::Get16(tx, spi::kHostBuild);
    Note(b, "0x8B host-version build=%u constant=%u", b.hostBuild, spi::Get16(tx, spi::kHostConstant));
    QueueVersionReport(b);
    return Reply(spi::SPI_CMD_HOST_VERSION, spi::kStatusSuccess);
}

Answer McuRequestCommand(Board& b, const uint8_t* tx) {
    const uint8_t* block = tx + spi::kTxPayload;
    uint16_t count = spi::Get16(block, spi::kRequestCountOffset);
    size_t size = spi::RequestBlockSize(count);
    // The block is sent back whole, so it must fit between the payload start and the CRC of the
    // board's packet; Compose would cut off the rest.
    if (size > spi::kRxCrc - spi::kRxPayload) {
        Note(b, "0x8C mcu-request count=%u refused", count);
        return Reply(spi::SPI_CMD_MCU_REQUEST, kStatusFailed);
    }
    // The board has no requests of its own: it answers with the block it got.
    Answer a = Reply(spi::SPI_CMD_MCU_REQUEST, spi::kStatusSuccess);
    a.payload.assign(block, block + size);
    Note(b, "0x8C mcu-request count=%u", count);
    return a;
}

Answer FactoryResetCommand(Board& b, const uint8_t*) {
    Note(b, "0x8D factory-reset");
    // Raised now but meant for the restart, which, as with a reboot, begins once the answer has
    // gone out.
    b.restartClearsStore = true;
    Answer a = Reply(spi::SPI_CMD_FACTORY_RESET, spi::kStatusSuccess);
    a.restartAfter = true;
    return a;
}

// An absolute time waits for the next pulse, while an offset moves the clock at once. If both bits
// are set, the absolute time wins and the offset is ignored.
Answer TimeCommand(Board& b, const uint8_t* tx) {
    uint8_t valid = tx[spi::kTimeValid];
    if (valid & spi::kTimeValidAbsolute) {
        // The host names the time of the board's next pulse.
        b.clockPending = true;
        b.pendingClockNs = spi::Get64(tx, spi::kTimeValue);
        Note(b, "0xE0 time absolute=%" PRIu64, b.pendingClockNs);
    } else if (valid & spi::kTimeValidOffset) {
        // The cast restores the sign: 0xFFFFFC18 becomes -1000 and moves the clock back by a
        // microsecond. The offset is host minus board, so adding it brings the board to the host's
        // time.
        int32_t offset = static_cast<int32_t>(spi::Get32(tx, spi::kTimeOffset));
        MoveBoardClock(b, offset);
        Note(b, "0xE0 time offset=%" PRId32, offset);
    }
    // The time packet is not a queued command: its answer must not complete one.
    return Answer{};
}

struct CommandRow {
    uint32_t code;
    Answer (*handler)(Board& b, const uint8_t* tx);
};

// The first row with a matching code wins, so codes must be unique. A command without a row is
// refused as unknown.
const CommandRow kCommandTable[] = {
    {spi::SPI_CMD_IDLE, IdleCommand},
    {spi::SPI_CMD_CONFIG, ConfigCommand},
    {spi::SPI_CMD_LAYOUT, LayoutCommand},
    {spi::SPI_CMD_FILTER_PROGRAM, ProgramCommand},
    {spi::SPI_CMD_FIRMWARE_DATA, FirmwareDataCommand},
    {spi::SPI_CMD_CANCEL_UPLOAD, CancelUploadCommand},
    {spi::SPI_CMD_SWITCH_UPGRADE, SwitchUpgradeCommand},
    {spi::SPI_CMD_REBOOT, RebootCommand},
    {spi::SPI_CMD_APPLY_FIRMWARE, ApplyCommand},
    {spi::SPI_CMD_HOST_VERSION, HostVersionCommand},
    {spi::SPI_CMD_MCU_REQUEST, McuRequestCommand},
    {spi::SPI_CMD_FACTORY_RESET, FactoryResetCommand},
    {spi::SPI_CMD_TIME, TimeCommand},
};

}  // namespace

bool CheckFilterProgram(const uint8_t* array, size_t length, std::string* why) {
    return switchboard::ValidateFilterArray(std::span<const uint8_t>(array, length), why);
}

// Runs once per sequence number: when the host repeats a packet, it gets the cached answer.
// Handlers depend on this, since appending a piece or adding an offset twice would give a
// different result.
Answer RunHostCommand(Board& b, const uint8_t* tx) {
    uint32_t code = spi::Get32(tx, spi::kTxCommand);
    for (const CommandRow& row : kCommandTable)
        if (row.code == code) return row.handler(b, tx);
    Note(b, "0x%02" PRIx32 " unknown command", code);
    // The refusal carries the host's own code back as its type, and nothing but the command log
    // has changed.
    return Reply(code, kStatusFailed);
}

}  // namespace sb
