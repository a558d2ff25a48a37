// firmware_file.h - the firmware file as the switch board reads it.
//
// The host passes the file through unchanged after its 72-byte header has had
// the RSA key block replaced by the plain 24-byte file key (header byte 6 bit
// 0 set). The header's layout is the host's; the body after it is the board's
// own format, little-endian:
//
//   offset  size  field
//        0     4  section count N (1..8)
//        4     -  N sections, back to back:
//                   0  4  kind: 1 version record, 2 kernel image,
//                          3 root file system image, 4 switch-board image
//                   4  4  length L
//                   8  L  data
//        -    32  SHA-256 of the 24-byte file key followed by every body byte
//                 before this digest
//
// The version section holds one 32-byte version record (u32 parts a, b, c, d,
// u16 extended parts at 16..24, bytes 26-31 zero) and must be present; the
// other kinds appear at most once each.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace sb {

inline constexpr size_t kFirmwareHeaderSize = 72;
inline constexpr size_t kFirmwareKeyOffset = 8;
inline constexpr size_t kFirmwareKeySize = 24;
inline constexpr size_t kVersionRecordSize = 32;
inline constexpr size_t kFirmwareDigestSize = 32;
inline constexpr uint32_t kMaxFirmwareSections = 8;

enum FirmwareSectionKind : uint32_t {
    FW_SECTION_VERSION = 1,
    FW_SECTION_KERNEL = 2,
    FW_SECTION_ROOTFS = 3,
    FW_SECTION_SWITCH = 4,
};

using VersionRecord = std::array<uint8_t, kVersionRecordSize>;

struct FirmwareImage {
    VersionRecord version{};
    std::vector<uint8_t> kernel;
    std::vector<uint8_t> rootfs;
    std::vector<uint8_t> switchImage;
};

// A version record for a.b.c.d with extended parts e0..e4.
VersionRecord MakeVersionRecord(uint32_t a, uint32_t b, uint32_t c, uint32_t d,
                                const std::array<uint16_t, 5>& extended);

// Checks and reads a whole uploaded file. Returns true with image filled, or
// false with why set ("bad header", "digest mismatch", ...).
bool ParseFirmwareFile(const std::vector<uint8_t>& file, FirmwareImage* image, std::string* why);

// The file as the host hands it to the board (key already in the clear):
// header with mark 1 and flags bit 0, then the body above.
std::vector<uint8_t> BuildFirmwareFile(const std::array<uint8_t, kFirmwareKeySize>& key, const FirmwareImage& image);

}  // namespace sb
