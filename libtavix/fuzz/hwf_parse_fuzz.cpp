// hwf_parse_fuzz.cpp - fuzz target fuzz_hwf_parse: arbitrary bytes as a
// hardware filter array through the array parser and the node-filter
// conversion.
//
// The input is the array itself; its size field is set to the input's length
// (the array's allocation). Nothing may be read past the used bytes, and when
// a well-formed array converts, the node filter must be well formed and give
// the same verdict as the plain array on every sample frame.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "filter_engine.h"
#include "tavix.h"
#include "test_frames.h"

namespace {

std::vector<std::vector<uint8_t>> SampleFrames() {
    using tavixtest::FrameBuilder;
    const tavixtest::Mac a = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, b = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
    const tavixtest::Ip4 x = {10, 0, 0, 1}, y = {224, 0, 0, 1};
    return {
        FrameBuilder().Ether(a, b).Type(0x0800).Ipv4(x, y, 6).Tcp(1234, 80).Build(),
        FrameBuilder().Ether(b, a).Vlan(7).Type(0x0800).Ipv4(y, x, 17).Udp(53, 53).Build(100),
        FrameBuilder().Ether(a, a).Type(0x0806).Arp(2, a, y, b, x).Build(),
    };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::vector<std::vector<uint8_t>> frames = SampleFrames();
    if (size < HWF_HEADER_SIZE || size > 65535) return 0;
    std::vector<uint8_t> bytes(data, data + size);
    auto *array = reinterpret_cast<HwFilterArray *>(bytes.data());
    array->size = static_cast<uint16_t>(size);
    char err[128] = "";
    HwfTreeNode *tree = ParseHWF(array, sizeof err, err);
    FreeHWFTree(tree);
    int code = -1;
    HwFilterArray *nodes = HWFConvertToNodeFilter(array, HWF_DEFAULT_ARRAY_SIZE, 1, 8, 20, sizeof err, err, &code);
    if (nodes == nullptr) {
        return 0;
    }
    const std::span<const uint8_t> plain(bytes.data(), bytes.size());
    const std::span<const uint8_t> converted(reinterpret_cast<const uint8_t *>(nodes), nodes->size);
    std::string why;
    if (code != 0) {
        fprintf(stderr, "conversion succeeded with code %d\n", code);
        abort();
    }
    // Tests are copied as they are: a well-formed input gives a well-formed
    // node filter of the same meaning.
    if (switchboard::ValidateFilterArray(plain)) {
        if (!switchboard::ValidateFilterArray(converted, &why)) {
            fprintf(stderr, "conversion gave a malformed node filter (%s)\n", why.c_str());
            abort();
        }
        for (const auto &frame : frames) {
            if (switchboard::RunFilter(plain, {frame, 1}) != switchboard::RunFilter(converted, {frame, 1})) {
                fprintf(stderr, "node filter disagrees with the plain array\n");
                abort();
            }
        }
    }
    BPFFreeFilter(nodes);
    return 0;
}
