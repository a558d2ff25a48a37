// spi_sequence.cpp - the sequence and repeat rules of the SPI link.
//
// The first rule that applies decides. Sequence comparisons are plain integer
// comparisons without wrap, except where the older buffer is chosen.
#include "spi_sequence.h"

namespace {

constexpr uint8_t kResyncCount = 5;

// The buffer whose sequence is value, A first; keep when neither has it.
uint8_t BufferWithSequence(const SpiSequenceState& s, uint8_t value, uint8_t keep) {
    if (s.seq[0] == value) return 0;
    if (s.seq[1] == value) return 1;
    return keep;
}

}  // namespace

void InitSpiSequence(SpiSequenceState& state) {
    state = SpiSequenceState{};
    state.firstPacket = true;
}

uint8_t OlderSpiBuffer(const SpiSequenceState& s, bool tieToB) {
    uint8_t a = s.seq[0], b = s.seq[1];
    if (a == 0 && b == 255) return 1;
    if (a == 255 && b == 0) return 0;
    if (a == b) return tieToB ? 1 : 0;
    return a < b ? 0 : 1;
}

SpiSequenceVerdict ApplySpiSequenceRules(SpiSequenceState& s, bool accepted, uint8_t ack, bool mcuRepeat) {
    // 1. A packet that is not accepted: re-send the older buffer asking for a repeat.
    if (!accepted) {
        s.current = OlderSpiBuffer(s, false);
        s.repeat[s.current] = true;
        return SpiSequenceVerdict::Ignore;
    }
    // 2. The first packet names another number: adopt the MCU's numbering.
    if (s.firstPacket && ack != s.expected) {
        s.seq[0] = s.seq[1] = s.expected = ack;
        s.firstPacket = false;
        return SpiSequenceVerdict::Ignore;
    }
    s.firstPacket = false;

    // 3. Off by one: five in a row switch T to the buffer the MCU names.
    int t = s.seq[s.current];
    if (ack == t + 1 || ack + 1 == t) {
        ++s.offByOne;
        if (s.offByOne == kResyncCount) {
            s.current = BufferWithSequence(s, ack, s.current);
            return SpiSequenceVerdict::Ignore;
        }
        if (s.offByOne > kResyncCount) return SpiSequenceVerdict::Ignore;
    } else {
        s.offByOne = 0;
    }

    // 4. The MCU asks for a repeat: the older buffer, without its own request.
    if (mcuRepeat) {
        s.current = OlderSpiBuffer(s, false);
        s.repeat[s.current] = false;
        return SpiSequenceVerdict::Ignore;
    }
    // 5. T carried a repeat request: it has been answered, drop the request.
    if (s.repeat[s.current]) {
        s.repeat[s.current] = false;
        return SpiSequenceVerdict::Ignore;
    }
    // 6. T is not the newest packet: move to the buffer that fits the ack.
    if (s.seq[s.current] != s.expected) {
        if (s.seq[s.current] == ack)
            s.current = s.seq[0] == s.expected ? 0 : 1;
        else
            s.current = BufferWithSequence(s, ack, s.current);
        return SpiSequenceVerdict::Ignore;
    }
    // 7. The MCU has not yet acknowledged T.
    if (ack != s.expected) return SpiSequenceVerdict::Ignore;

    // 8. In sequence: the older buffer takes the next packet.
    s.current = OlderSpiBuffer(s, true);
    s.expected = static_cast<uint8_t>(s.expected + 1);
    s.seq[s.current] = s.expected;
    s.repeat[s.current] = false;
    return SpiSequenceVerdict::Process;
}
