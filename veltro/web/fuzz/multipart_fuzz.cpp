// Fuzzes the multipart parser: the first byte picks the read size, the text
// up to the first newline is the boundary parameter, the rest the body.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "multipart.h"
#include "tavix_base.h"

namespace {

// Feeds the multipart parser from memory through two callbacks that share one Source. Read hands
// out the body in limited slices and advances the position, while Event looks at each delivered
// data byte and measures the three strings of each part header.
struct Source {
    const uint8_t* data;
    size_t size;
    size_t at;
    size_t piece;
    size_t delivered;
};

int32_t Read(void* context, uint8_t* destination, uint32_t size) {
    auto* s = static_cast<Source*>(context);
    size_t n = s->size - s->at;
    if (n > size) n = size;
    if (n > s->piece) n = s->piece;
    std::memcpy(destination, s->data + s->at, n);
    s->at += n;
    return static_cast<int32_t>(n);
}

void Event(void* context, uint32_t event, const void* data) {
    auto* s = static_cast<Source*>(context);
    if (event == MULTIPART_PART_DATA) {
        auto* d = static_cast<const MultipartData*>(data);
        // Touch every delivered byte.
        for (uint32_t i = 0; i < d->length; ++i) s->delivered += d->data[i] == '\r';
    } else if (event == MULTIPART_PART_BEGIN) {
        auto* part = static_cast<const PartInfo*>(data);
        s->delivered += std::strlen(part->name) + std::strlen(part->filename) + std::strlen(part->contentType);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = (DisableConsoleLogging(), true);
    (void)quiet;
    if (size < 2) return 0;
    // Adding 1 keeps the slice above zero, so a read makes progress while input is left.
    size_t piece = 1 + data[0] % 512;
    const uint8_t* rest = data + 1;
    size_t restSize = size - 1;
    // The newline must fall within 200 bytes, so a boundary has at most 199 characters.
    const void* newline = std::memchr(rest, '\n', restSize < 200 ? restSize : 200);
    if (!newline) return 0;
    size_t boundaryLength = static_cast<const uint8_t*>(newline) - rest;
    std::string boundary(reinterpret_cast<const char*>(rest), boundaryLength);
    // With "ab", a newline and "XYZ", restSize is 6 and boundaryLength 2: the body starts at 3 and
    // holds 3 bytes.
    Source source{rest + boundaryLength + 1, restSize - boundaryLength - 1, 0, piece, 0};
    ParseMultipart(&source, boundary.c_str(), Event, Read);
    return 0;
}
