// Fuzzes the structural check of a compiled layout image: an image the check
// passes must let the daemon walk its processors and every program record's
// filter array, as the SPI link sends them, without leaving the image.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tavix.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = (DisableConsoleLogging(), true);
    (void)quiet;
    if (size > COMPILED_LAYOUT_MAX_SIZE) return 0;
    // An image from a file is exactly as long as its size word says.
    std::vector<uint8_t> bytes(data, data + size);
    if (bytes.size() < COMPILED_LAYOUT_HEADER_SIZE) bytes.resize(COMPILED_LAYOUT_HEADER_SIZE, 0);
    const uint32_t length = static_cast<uint32_t>(bytes.size());
    std::memcpy(bytes.data(), &length, sizeof length);
    const auto* image = reinterpret_cast<const CompiledTapLayout*>(bytes.data());
    char why[256];
    if (!CheckCompiledTapLayout(image, why, sizeof why)) return 0;

    volatile uint8_t sink = 0;
    const uint8_t* processors = image->data + image->processorSectionOffset;
    for (unsigned i = 0; i < image->processorCount * COMPILED_LAYOUT_PROCESSOR_SIZE; ++i) sink ^= processors[i];
    const uint8_t* record = image->data + image->programSectionOffset;
    for (unsigned p = 0; p < image->programCount; ++p) {
        uint16_t recordLength, used;
        std::memcpy(&recordLength, record, 2);
        std::memcpy(&used, record + COMPILED_PROGRAM_HEAD_SIZE + offsetof(HwFilterArray, usedBytes), 2);
        for (unsigned i = 0; i < used; ++i) sink ^= record[COMPILED_PROGRAM_HEAD_SIZE + i];
        record += recordLength;
    }
    if (record != bytes.data() + length - COMPILED_LAYOUT_TAIL_SIZE) __builtin_trap();
    return 0;
}
