// firmware.h - the steps behind the firmware transfer calls, for the library
// and its tests.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavix {

// Checks the 72-byte header at the start of a first piece of length bytes
// and rewrites it in place: the key block is decrypted with the maker's
// public key into a buffer of its own, the 24-byte file key goes to bytes
// 8-31 and flags bit 0 is set. 1 on success, 0 when the piece is too short,
// the header is not one of ours, no key can be read or the block does not
// decrypt to 24 bytes (logged as the failure handling says).
int CheckFirmwareHeader(uint8_t* header, size_t length);

}  // namespace tavix
