// bpf_compile_fuzz.cpp - fuzz target fuzz_bpf_compile: filter expression text
// through the whole compile path (parse, check, emit, node-filter conversion).
//
// The first two bytes choose the units and words per unit, the rest is the
// expression. A failure must leave a code and a message; a success must give
// a well-formed plain array and node filter that the switch board's filter
// engine accepts, and both must give the same verdict on every sample frame.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "filter_engine.h"
#include "tavix.h"
#include "test_frames.h"

namespace {

std::vector<std::vector<uint8_t>> SampleFrames() {
    using tavixtest::FrameBuilder;
    const tavixtest::Mac a = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, b = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    const tavixtest::Ip4 x = {10, 0, 0, 1}, y = {192, 168, 1, 1};
    const tavixtest::Ip6 v = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return {
        FrameBuilder().Ether(a, b).Type(0x0800).Ipv4(x, y, 6).Tcp(1234, 80).Build(),
        FrameBuilder().Ether(b, a).Vlan(100).Type(0x0800).Ipv4(y, x, 17, 1).Udp(53, 1000).Build(),
        FrameBuilder().Ether(a, a).Type(0x86dd).Ipv6(v, v, 132).Sctp(2, 2).Build(),
        FrameBuilder().Ether(b, a).Type(0x0806).Arp(1, a, x, b, y).Build(),
        FrameBuilder().Ether(a, b).Type(0x8847).Mpls(16, true).Ipv4(x, x, 1).Icmp(8, 0).Build(),
    };
}

switchboard::FilterVerdict Run(const HwFilterArray *array, const std::vector<uint8_t> &frame) {
    return switchboard::RunFilter({reinterpret_cast<const uint8_t *>(array), array->size}, {frame, 0});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const int ready = BPFParserInit(nullptr);
    static const std::vector<std::vector<uint8_t>> frames = SampleFrames();
    if (!ready) abort();
    if (size < 2) return 0;
    const int units = 1 + data[0] % 16, words = 1 + data[1] % 32;
    std::string text(reinterpret_cast<const char *>(data + 2), size - 2);
    text = text.c_str();
    HwFilterArray *result[2] = {};
    for (int convert = 0; convert < 2; convert++) {
        char err[256] = "";
        int code = -1;
        result[convert] = BPFCompileFilter(text.c_str(), HWF_DEFAULT_ARRAY_SIZE, 1, units, words, 0, convert,
                                           sizeof err, err, &code);
        if (result[convert] == nullptr && (code <= 0 || err[0] == '\0')) {
            fprintf(stderr, "failure without code %d or text for: %s\n", code, text.c_str());
            abort();
        }
        std::string why;
        if (result[convert] != nullptr &&
            !switchboard::ValidateFilterArray(
                {reinterpret_cast<const uint8_t *>(result[convert]), result[convert]->size}, &why)) {
            fprintf(stderr, "malformed array (%s) for: %s\n", why.c_str(), text.c_str());
            abort();
        }
    }
    // The blank expression's match-all filter is a node filter either way.
    if (result[0] != nullptr && result[1] != nullptr) {
        for (const auto &frame : frames) {
            if (Run(result[0], frame) != Run(result[1], frame)) {
                fprintf(stderr, "node filter disagrees with the plain array for: %s\n", text.c_str());
                abort();
            }
        }
    }
    BPFFreeFilter(result[0]);
    BPFFreeFilter(result[1]);
    return 0;
}
