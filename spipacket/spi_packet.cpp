// spi_packet.cpp - CRCs, acceptance and location of the SPI link's packets.
#include "spi_packet.h"

#include <zlib.h>

namespace {

// Computes and checks packet CRCs with zlib's crc32, each setter covering the same bytes as its
// validator. A receive buffer goes through LocateSpiRxPacket first, and a non-null result is what
// ValidateSpiPacket takes.
uint32_t Crc(const uint8_t* p, size_t length) {
    return static_cast<uint32_t>(crc32(0L, p, static_cast<uInt>(length)));
}

}  // namespace

void SetSpiPacketCrc(uint8_t* tx) {
    spi::Put32(tx, spi::kTxCrc, Crc(tx, spi::kTxCrc));
}

int ValidateSpiPacket(const uint8_t* rx) {
    if (spi::Get16(rx, spi::kRxStatus) == spi::kStatusUnchecked) return 1;
    if (rx[1] != spi::kRxSync[1] || rx[2] != spi::kRxSync[2] || rx[3] != spi::kRxSync[3]) return 0;
    if (spi::Get16(rx, spi::kRxVersion1) != 1 || spi::Get16(rx, spi::kRxVersion2) != 1) return 0;
    // Covers 4084 bytes from offset 4, so the sync bytes are outside the CRC and are compared
    // separately above.
    uint32_t crc = Crc(rx + spi::kRxVersion1, spi::kRxCrc - spi::kRxVersion1);
    return crc == spi::Get32(rx, spi::kRxCrc) ? 1 : 0;
}

const uint8_t* LocateSpiRxPacket(const uint8_t* buffer) {
    const uint8_t* packet = buffer;
    // For 00 AA 55 AA the packet starts at byte 1, and its 4092 bytes still fit the buffer.
    if (buffer[0] != spi::kRxSync[0] && buffer[1] == spi::kRxSync[0]) packet = buffer + 1;
    for (size_t i = 0; i < 8; ++i)
        if (packet[i] != 0) return packet;
    return nullptr;
}

void SetSpiRxPacketCrc(uint8_t* rx) {
    spi::Put32(rx, spi::kRxCrc, Crc(rx + spi::kRxVersion1, spi::kRxCrc - spi::kRxVersion1));
}

int ValidateSpiTxPacket(const uint8_t* tx) {
    if (spi::Get16(tx, spi::kTxMarker) != spi::kTxMarkerValue) return 0;
    if (spi::Get16(tx, spi::kTxVersion) != spi::kTxVersionValue) return 0;
    return Crc(tx, spi::kTxCrc) == spi::Get32(tx, spi::kTxCrc) ? 1 : 0;
}
