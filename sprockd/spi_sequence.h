// spi_sequence.h - the sequence and repeat rules of the SPI link.
//
// The SPI thread keeps two TX buffers, A and B: the packet the MCU last
// acknowledged and the next one. After every exchange these rules decide,
// from the received packet alone, which buffer goes out next, whether it asks
// for a repeat, and whether the packet is processed. They are a pure function
// of (state, received packet) so that they can be tested as a table.
#pragma once

#include <cstdint>

struct SpiSequenceState {
    uint8_t seq[2];        // sequence byte of buffer A (0) and B (1)
    bool repeat[2];        // the repeat-request bit of each buffer
    uint8_t current;       // T, the buffer sent next: 0 = A, 1 = B
    uint8_t expected;      // E, the sequence number the next processed packet acknowledges
    bool firstPacket;      // set until the first accepted packet
    uint8_t offByOne;      // run of packets acknowledging T's sequence +/- 1
};

enum class SpiSequenceVerdict : uint8_t {
    Ignore,   // nothing is processed; buffer `current` goes out again as the rules left it
    Process,  // in sequence: feed the watchdog, dispatch, and build the next packet
              // into buffer `current`, whose sequence is already `expected`
};

// A fresh link: both buffers sequence 0, T = A, E = 0, first-packet flag set.
void InitSpiSequence(SpiSequenceState& state);

// Applies the rules to one received packet: accepted is the result of
// ValidateSpiPacket, ack its byte 14, mcuRepeat its byte 15 bit 0. On Process
// T has already moved to the older buffer, E has gone up by one and T's
// sequence is E with its repeat bit clear, ready for the next build.
SpiSequenceVerdict ApplySpiSequenceRules(SpiSequenceState& state, bool accepted, uint8_t ack, bool mcuRepeat);

// The older of the two buffers: B when A is 0 and B 255, A when A is 255 and
// B 0, else the smaller; on equal sequences B when tieToB, else A.
uint8_t OlderSpiBuffer(const SpiSequenceState& state, bool tieToB);
