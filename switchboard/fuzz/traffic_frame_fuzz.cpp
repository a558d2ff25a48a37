// traffic_frame_fuzz.cpp - any frame through the frame path: the filters, the
// conversation hash of a balancing connection over every field it can name,
// trimming, the tool port lines and the counts report.
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "traffic.h"

namespace {

sb::ProcessorEntry Connection(uint16_t id, uint16_t program, uint32_t in, uint32_t out, uint8_t flags4,
                              uint8_t flags5) {
    sb::ProcessorEntry e{};
    spi::Put16(e.data(), 0, id);
    spi::Put16(e.data(), 2, program);
    e[4] = flags4;
    e[5] = flags5;
    spi::Put32(e.data(), 8, in);
    spi::Put32(e.data(), 12, out);
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const std::vector<sb::ProcessorEntry> processors = {
        Connection(1, 0x4000, 1, 0x0E, 0x15, 0x3E),        // by conversation over all fields, to 2-4
        Connection(2, 0x4000, 1, 0x30, 0x15 | 0xE0, 0x01), // by packet, trimmed, to 5-6
        Connection(3, 0x8001, 1, 0x40, 0x11, 0x00),        // a program that was never received
    };
    static const std::map<uint32_t, std::vector<uint8_t>> programs;
    sb::TrafficLayout layout;
    for (size_t p = 0; p < spi::kPortCount; ++p) layout.ports[p] = {static_cast<uint8_t>(p == 0 ? 0x20 : 0x11), 0x60, 0, 0};
    layout.processors = processors;
    layout.programs = &programs;
    sb::Traffic traffic;
    const sb::TrafficFrame frame{{data + 1, size - 1}, static_cast<uint8_t>(data[0] & 7), data[0] * 1000ull};
    sb::FeedFrame(traffic, layout, 0, frame, nullptr);
    sb::FeedFrame(traffic, layout, 0, frame, nullptr);
    uint8_t report[736] = {};
    sb::TakePortCounts(traffic, layout, report, 1000000000ull);
    return 0;
}
