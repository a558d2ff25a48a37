// spi_packet.h - the two 4096-byte packets of the SPI link to the switch board.
//
// The host (sprockd) is the bus master: every exchange moves one TX packet out
// and one RX packet in at the same time. This file is the one definition of
// both layouts and of their checks; sprockd and the switchboard program both
// build on it. Every multi-byte field is little-endian and is read and written
// byte by byte, because an RX packet may start one byte into the buffer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace spi {

inline constexpr size_t kPacketSize = 4096;

/* TX packet, host to MCU:
 *
 *   offset  size  field
 *        0     2  marker     always 2
 *        2     2  version    always 1
 *        4     4  command    CommandCode; 0 = idle packet
 *        8     2  reserved   0
 *       10     1  sequence   sequence number of this packet
 *       11     1  flags      bit 0: repeat request; bits 1-7: 0
 *       12     8  reserved   0
 *       20  4072  payload    command-specific (blocks below)
 *     4092     4  crc        crc32 (zlib, initial 0) of bytes 0..4091
 */
inline constexpr size_t kTxMarker = 0;
inline constexpr size_t kTxVersion = 2;
inline constexpr size_t kTxCommand = 4;
inline constexpr size_t kTxSequence = 10;
inline constexpr size_t kTxFlags = 11;
inline constexpr size_t kTxPayload = 20;
inline constexpr size_t kTxCrc = 4092;
inline constexpr uint16_t kTxMarkerValue = 2;
inline constexpr uint16_t kTxVersionValue = 1;
inline constexpr uint8_t kFlagRepeat = 0x01;

/* RX packet, MCU to host, as located by LocateSpiRxPacket:
 *
 *   offset  size  field
 *        0     4  sync         AA 55 AA 55; byte 0 is not checked
 *        4     2  version 1    1
 *        6     2  version 2    1
 *        8     4  type         RxType
 *       12     2  status       0 answers nothing; 2 success; other values fail
 *                              (status 1 is accepted without further checks)
 *       14     1  ack          sequence number that this packet answers
 *       15     1  flags        bit 0: the MCU asks for a repeat
 *       16     8  reserved
 *       24    16  board id
 *       40    10  capability bytes (ports, tool ports, -, block size, u16
 *                 filter commands, units per port, words per unit,
 *                 power-loss setting, run state)
 *       50     2  faults       TapFaults bits
 *       52    96  port states  24 x 4-byte TapPortState, port 1 first
 *      148  3940  payload      type-specific
 *     4088     4  crc          crc32 of bytes 4..4087
 */
inline constexpr size_t kRxVersion1 = 4;
inline constexpr size_t kRxVersion2 = 6;
inline constexpr size_t kRxType = 8;
inline constexpr size_t kRxStatus = 12;
inline constexpr size_t kRxAck = 14;
inline constexpr size_t kRxFlags = 15;
inline constexpr size_t kRxBoardId = 24;
inline constexpr size_t kRxBoardIdSize = 16;
inline constexpr size_t kRxCapabilities = 40;
inline constexpr size_t kRxCapabilitiesSize = 10;
inline constexpr size_t kRxFaults = 50;
inline constexpr size_t kRxPortStates = 52;
inline constexpr size_t kPortCount = 24;
inline constexpr size_t kPortStateSize = 4;
inline constexpr size_t kRxPayload = 148;
inline constexpr size_t kRxCrc = 4088;
inline constexpr size_t kRxUsed = 4092;  // the packet's length in the 4096-byte buffer
inline constexpr uint8_t kRxSync[4] = {0xAA, 0x55, 0xAA, 0x55};

inline constexpr uint16_t kStatusNone = 0;
inline constexpr uint16_t kStatusUnchecked = 1;
inline constexpr uint16_t kStatusSuccess = 2;

enum CommandCode : uint32_t {
    SPI_CMD_IDLE = 0x00,
    SPI_CMD_CONFIG = 0x80,           // tap options or time configuration
    SPI_CMD_LAYOUT = 0x81,           // last packet of a layout
    SPI_CMD_FILTER_PROGRAM = 0x82,   // one filter program of a layout
    SPI_CMD_FIRMWARE_DATA = 0x83,    // a piece of an uploaded firmware file
    SPI_CMD_CANCEL_UPLOAD = 0x84,
    SPI_CMD_SWITCH_UPGRADE = 0x85,
    SPI_CMD_REBOOT = 0x89,
    SPI_CMD_APPLY_FIRMWARE = 0x8A,
    SPI_CMD_HOST_VERSION = 0x8B,
    SPI_CMD_MCU_REQUEST = 0x8C,
    SPI_CMD_FACTORY_RESET = 0x8D,
    SPI_CMD_TIME = 0xE0,
};

enum RxType : uint32_t {
    SPI_RX_COUNTS = 1,               // 736-byte counts report at 148
    SPI_RX_VERSIONS = 3,             // firmware versions and verification
    SPI_RX_UPGRADE = 4,              // switch-board upgrade progress
    SPI_RX_HOST_SECTION = 5,         // one chunk of a host section
    SPI_RX_HOST_SECTIONS_DONE = 6,   // all host sections sent
    SPI_RX_FACTORY_RESET = 8,        // the MCU asks for a factory reset
    SPI_RX_LOG = 9,                  // NUL-terminated log lines from 148
    SPI_RX_FIRMWARE_ANSWER = 0x83,
    SPI_RX_APPLY_ANSWER = 0x8A,      // u32 kernel size at 148, u32 rootfs size at 152
    SPI_RX_MCU_REQUEST_ANSWER = 0x8C,
    SPI_RX_TIME = 0xE0,
};

/* Configuration fields of command 0x80 (bytes 20-25 are cleared first):
 *
 *   offset  field
 *       20  valid: bit 0 time configuration, bit 1 power-loss, bit 2 power state
 *       21  0
 *    22-24  one bit string, bit 0 = byte 22 bit 0:
 *             bits 0-2 time source code (0 none, 1 NTP, 2 GPS, 3 IEEE-1588)
 *             bits 3-6 group id, bits 7-11 box id,
 *             bits 12-13 power-loss setting, bits 14-16 power state
 */
inline constexpr size_t kConfigValid = 20;
inline constexpr size_t kConfigBits = 22;
inline constexpr size_t kConfigClearEnd = 26;
inline constexpr uint8_t kConfigValidTime = 0x01;
inline constexpr uint8_t kConfigValidPowerLoss = 0x02;
inline constexpr uint8_t kConfigValidPowerState = 0x04;
inline constexpr unsigned kConfigSourceShift = 0, kConfigSourceBits = 3;
inline constexpr unsigned kConfigGroupShift = 3, kConfigGroupBits = 4;
inline constexpr unsigned kConfigBoxShift = 7, kConfigBoxBits = 5;
inline constexpr unsigned kConfigPowerLossShift = 12, kConfigPowerLossBits = 2;
inline constexpr unsigned kConfigPowerStateShift = 14, kConfigPowerStateBits = 3;

/* Layout block of command 0x81 (bytes 20..3189 are cleared first):
 *
 *   offset  size  content
 *       20     1  deduplication byte of the compiled layout (its byte 44)
 *       21     1  10G block mask (its byte 45)
 *       22    96  24 port entries, TapPortState layout, port 1 first
 *      118  3072  up to 192 processor entries of 16 bytes, in order
 */
inline constexpr size_t kLayoutDedup = 20;
inline constexpr size_t kLayoutBlockMask = 21;
inline constexpr size_t kLayoutPorts = 22;
inline constexpr size_t kLayoutProcessors = 118;
inline constexpr size_t kLayoutEnd = 3190;
inline constexpr size_t kProcessorSize = 16;
inline constexpr size_t kMaxProcessors = 192;

/* Filter program of command 0x82: u32 program reference at 20, the packed
 * filter array from 24 (as many bytes as its used length, its u16 at 4). */
inline constexpr size_t kProgramReference = 20;
inline constexpr size_t kProgramArray = 24;

/* Relay block of command 0x83:
 *
 *   offset  size  content
 *       20     1  kind: 0x02 a piece of the file, 0x80 the end of the file
 *       21     2  always 1
 *       23     2  length of the piece (0 at the end)
 *       28  3932  the piece
 */
inline constexpr size_t kRelayKind = 20;
inline constexpr size_t kRelayOne = 21;
inline constexpr size_t kRelayLength = 23;
inline constexpr size_t kRelayData = 28;
inline constexpr size_t kRelayMax = 3932;
inline constexpr uint8_t kRelayKindPiece = 0x02;
inline constexpr uint8_t kRelayKindEnd = 0x80;

/* Host version of command 0x8B: u16 build number at 20, u16 42 at 22,
 * bytes 24-27 zero. */
inline constexpr size_t kHostBuild = 20;
inline constexpr size_t kHostConstant = 22;
inline constexpr size_t kHostClearEnd = 28;
inline constexpr uint16_t kHostConstantValue = 42;

/* Request block of command 0x8C and of its answer: (count x 14 + 8) bytes,
 * count being the u16 at the block's byte 2. In a TX packet the block starts
 * at 20, in an RX packet at 148. */
inline constexpr size_t kRequestCountOffset = 2;
inline constexpr size_t kRequestEntrySize = 14;
inline constexpr size_t kRequestHeadSize = 8;

/* Time block of command 0xE0 (bytes 20..35 are cleared first):
 *
 *   offset  size  content
 *       20     1  bit 0 the offset is valid, bit 1 the absolute time is valid
 *       24     4  i32 offset in nanoseconds (host minus MCU)
 *       28     8  u64 nanoseconds since 2000-01-01 00:00:00 UTC
 *
 * The MCU's own clock report (RX type 0xE0): byte 148 bit 1 a time is
 * present, the u64 time at 156. */
inline constexpr size_t kTimeValid = 20;
inline constexpr size_t kTimeOffset = 24;
inline constexpr size_t kTimeValue = 28;
inline constexpr size_t kTimeClearEnd = 36;
inline constexpr uint8_t kTimeValidOffset = 0x01;
inline constexpr uint8_t kTimeValidAbsolute = 0x02;
inline constexpr size_t kRxTimeFlags = 148;
inline constexpr size_t kRxTimeValue = 156;
inline constexpr uint8_t kRxTimePresent = 0x02;

/* Answer to command 0x8A with status 2: u32 kernel and u32 root file system
 * section sizes. */
inline constexpr size_t kApplyKernelSize = 148;
inline constexpr size_t kApplyRootfsSize = 152;

// Little-endian field access at any byte position.
inline uint16_t Get16(const uint8_t* p, size_t off) {
    return static_cast<uint16_t>(p[off] | (p[off + 1] << 8));
}
inline uint32_t Get32(const uint8_t* p, size_t off) {
    return static_cast<uint32_t>(p[off]) | (static_cast<uint32_t>(p[off + 1]) << 8) |
           (static_cast<uint32_t>(p[off + 2]) << 16) | (static_cast<uint32_t>(p[off + 3]) << 24);
}
inline uint64_t Get64(const uint8_t* p, size_t off) {
    return static_cast<uint64_t>(Get32(p, off)) | (static_cast<uint64_t>(Get32(p, off + 4)) << 32);
}
inline void Put16(uint8_t* p, size_t off, uint16_t v) {
    p[off] = static_cast<uint8_t>(v);
    p[off + 1] = static_cast<uint8_t>(v >> 8);
}
inline void Put32(uint8_t* p, size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[off + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void Put64(uint8_t* p, size_t off, uint64_t v) {
    Put32(p, off, static_cast<uint32_t>(v));
    Put32(p, off + 4, static_cast<uint32_t>(v >> 32));
}

// The length of a request block whose count field says count.
inline constexpr size_t RequestBlockSize(uint16_t count) {
    return static_cast<size_t>(count) * kRequestEntrySize + kRequestHeadSize;
}

}  // namespace spi

// Writes the CRC of TX bytes 0..4091 into bytes 4092..4095.
void SetSpiPacketCrc(uint8_t* tx);

// 1 when the RX packet is accepted: status 1, or the sync bytes 1-3, both
// versions 1 and the CRC of bytes 4..4087 at 4088.
int ValidateSpiPacket(const uint8_t* rx);

// The RX packet inside a 4096-byte receive buffer: at byte 1 when byte 0 is
// not AA and byte 1 is (the MCU's packet came one byte late), else at byte 0.
// Returns nullptr when the packet's first 8 bytes are zero (no packet).
const uint8_t* LocateSpiRxPacket(const uint8_t* buffer);

// The MCU's side of the same format: the CRC of an RX packet, and the check of
// a TX packet (marker, version and CRC).
void SetSpiRxPacketCrc(uint8_t* rx);
int ValidateSpiTxPacket(const uint8_t* tx);
