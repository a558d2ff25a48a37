// filter_engine.h - the switch board's filter engine: runs one hardware filter
// array, a plain array or a node filter, on one Ethernet frame.
//
// The array format is the one in tavix.h; how the engine finds each anchor in
// a frame, and what packet length and error bits mean, is in README.md.
#ifndef SWITCHBOARD_FILTER_ENGINE_H
#define SWITCHBOARD_FILTER_ENGINE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace switchboard {

// One received frame: from the destination MAC to the end of the payload,
// without the 4-byte FCS, and the receive error bits the port's MAC reported
// with it (1 CRC error, 2 too small, 4 too big).
struct FilterFrame {
    std::span<const uint8_t> bytes;
    uint8_t errorBits = 0;
};

// Where each anchor of a test starts in the frame, -1 when the frame has no
// such header. l3Start is where the layer-3 header starts (after the VLAN
// tags and MPLS labels); negative offsets from anchors 2 and 3 count from it.
struct FrameAnchors {
    std::array<long, 12> base{};
    long l3Start = 0;
};

FrameAnchors ResolveAnchors(std::span<const uint8_t> frame);

enum class FilterVerdict { NoMatch = 0, Match = 1, Malformed = -1 };

// Checks that the array is well formed: header, element sizes, element
// counts, and for a node filter its node part and filter part. Returns false
// with the reason in *why (when given).
bool ValidateFilterArray(std::span<const uint8_t> array, std::string *why = nullptr);

// Runs the array on the frame. A malformed array matches nothing and says so.
FilterVerdict RunFilter(std::span<const uint8_t> array, const FilterFrame &frame);

}  // namespace switchboard

#endif
