// board.cpp - the board's side of the link: sequence numbers, repeats, answers.
//
// The board takes the host's packets in sequence. The host's header arrives
// before the board's ack byte goes out, so the packet the board sends names
// the sequence number of the packet arriving in the same exchange and carries
// the answer to the packet before it. Answers stay cached for the last few
// sequence numbers, so that one the host missed arrives when it sends that
// number again; a damaged packet is answered with a repeat request.
#include <cstring>

#include "board.h"

namespace sb {

namespace {

// A packet naming a sequence number this far behind the expected one (or the
// expected one itself) is one the board took, or takes now.
constexpr uint8_t kKnownBehind = 2;

// The header every packet carries: sync, versions, identity and ports.
void FillHeader(const Board& b, uint8_t* p) {
    for (size_t i = 0; i < 4; ++i) p[i] = spi::kRxSync[i];
    spi::Put16(p, spi::kRxVersion1, 1);
    spi::Put16(p, spi::kRxVersion2, 1);
    std::memcpy(p + spi::kRxBoardId, b.boardId.data(), b.boardId.size());
    std::memcpy(p + spi::kRxCapabilities, b.capabilities.data(), b.capabilities.size());
    spi::Put16(p, spi::kRxFaults, b.faults);
    for (size_t i = 0; i < spi::kPortCount; ++i) {
        PortState s = ReportedPortState(b, i);
        std::memcpy(p + spi::kRxPortStates + i * spi::kPortStateSize, s.data(), s.size());
    }
}

// The answer to a packet taken in sequence.
Answer AnswerFor(Board& b, const uint8_t* tx) {
    Answer a = RunHostCommand(b, tx);
    if (a.status != spi::kStatusNone && b.modes.status1Next) {
        b.modes.status1Next = false;
        a.status = spi::kStatusUnchecked;
        a.unchecked = true;
    }
    Report report;
    if (a.status == spi::kStatusNone && NextReport(b, &report)) {
        // A packet that answers nothing carries the next report.
        a.type = report.type;
        a.payload = std::move(report.payload);
        if (b.restartWhenDrained && b.reports.empty()) {
            b.restartWhenDrained = false;
            a.restartAfter = true;
        }
    }
    return a;
}

// What goes out while the host sends a packet with sequence s: the ack names
// s when the board knows it (the one expected, or one of the last it took),
// else the sequence number the board expects; the content is the answer to
// packet s - 1, the one before. Returns whether the appliance restarts after
// this packet.
bool Compose(const Board& b, uint8_t s, uint8_t* rx) {
    std::memset(rx, 0, spi::kPacketSize);
    FillHeader(b, rx);
    uint8_t behind = static_cast<uint8_t>(b.expected - s);
    rx[spi::kRxAck] = behind <= kKnownBehind ? s : b.expected;
    rx[spi::kRxFlags] = b.repeatNext ? spi::kFlagRepeat : 0;
    const Answer* a = nullptr;
    uint8_t previous = static_cast<uint8_t>(s - 1);
    const Board::Cached& slot = b.answers[previous & 3];
    if (behind <= kKnownBehind && slot.valid && slot.sequence == previous) a = &slot.answer;
    if (a != nullptr) {
        spi::Put32(rx, spi::kRxType, a->type);
        spi::Put16(rx, spi::kRxStatus, a->status);
        size_t n = std::min(a->payload.size(), spi::kRxCrc - spi::kRxPayload);
        if (n > 0) std::memcpy(rx + spi::kRxPayload, a->payload.data(), n);
    }
    SetSpiRxPacketCrc(rx);
    if (a != nullptr && a->unchecked) {
        // Status 1 is taken without checks: show it by breaking what they check.
        rx[1] = 0;
        rx[spi::kRxCrc] ^= 0xFF;
    }
    return a != nullptr && a->restartAfter;
}

}  // namespace

void TakeHostPacket(Board& b, const uint8_t* tx) {
    ++b.received;
    bool rejected = b.modes.rejectTxEvery != 0 && b.received % b.modes.rejectTxEvery == 0;
    if (rejected || !ValidateSpiTxPacket(tx)) {
        b.repeatNext = true;
        return;
    }
    b.repeatNext = false;
    uint8_t s = tx[spi::kTxSequence];
    uint8_t behind = static_cast<uint8_t>(b.expected - s);
    if (s == b.expected) {
        Board::Cached& slot = b.answers[s & 3];
        slot.answer = AnswerFor(b, tx);
        slot.sequence = s;
        slot.valid = true;
        b.expected = static_cast<uint8_t>(s + 1);
    } else if (behind > kKnownBehind + 1 && s != static_cast<uint8_t>(b.expected + 1)) {
        // Far from anything the board took: a host that started afresh. Its
        // numbering is not the old one, so the old answers are forgotten.
        for (Board::Cached& c : b.answers) c.valid = false;
    }
}

void ExchangeBoard(Board& b, const uint8_t* tx, uint8_t* rx) {
    if (!BoardIsAnswering(b)) {
        std::memset(rx, 0, spi::kPacketSize);
        return;
    }
    // Late acknowledgement: the packet follows the previous exchange's sequence.
    uint8_t s = b.modes.lateAck && b.lastValid ? b.lastSequence : tx[spi::kTxSequence];
    bool restart = Compose(b, s, rx);
    ++b.sent;
    if (b.modes.damageEvery != 0 && b.sent % b.modes.damageEvery == 0) rx[spi::kRxPayload + 100] ^= 0x5A;
    b.lastSequence = tx[spi::kTxSequence];
    b.lastValid = true;
    if (restart) {
        // The answer that ends the appliance's run has gone out.
        b.restartLeft = b.restartSeconds;
        ++b.restarts;
        return;
    }
    TakeHostPacket(b, tx);
}

bool BoardIsAnswering(const Board& b) { return !b.modes.silent && b.restartLeft == 0; }

void InitBoard(Board& b, uint64_t clockNs) {
    Board fresh;
    // Identity and capability bytes of a 24-port board: 24 ports, at most 12
    // tool ports, speed blocks of 4, 120 filter commands and processors,
    // 8 filter units per port of 20 compare words, power-loss setting 0,
    // powered on.
    const uint8_t id[] = {'L', 'M', '1', '0', '2', '4', '-', 'S', 'B', 0, 0, 0, 0, 0, 0, 1};
    std::memcpy(fresh.boardId.data(), id, sizeof id);
    fresh.capabilities = {24, 12, 0, 4, 120, 0, 8, 20, 0, 2};
    fresh.current = MakeVersionRecord(1, 0, 15, 0, {1, 0, 15, 0, 1});
    // Settings that survive a restart of the appliance.
    fresh.modes = b.modes;
    fresh.programCheck = b.programCheck;
    fresh.restartSeconds = b.restartSeconds;
    fresh.commands = std::move(b.commands);
    fresh.restarts = b.restarts;
    fresh.clockNs = clockNs;
    fresh.countsSinceNs = clockNs;
    b = std::move(fresh);
}

}  // namespace sb
