// tapfile.h - the record file container, for the stores and their tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tavix.h"

namespace tavix {

// Reads and checks the 8-byte header at the descriptor's position and finds
// its row of g_tapFileVersions; logs and returns false when the header is
// short, the magic is wrong or no row matches.
bool ReadTapFileHeader(int fd, const TapFileVersion** row);

// Sizes of a record type's whole record and info part; 0 for another type.
size_t TapRecordSize(uint32_t recordType);
size_t TapRecordInfoSize(uint32_t recordType);

}  // namespace tavix
