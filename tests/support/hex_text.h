// hex_text.h - bytes as spaced lower-case hex ("9c 00 01"), for tests that
// compare record bytes with a table.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace tavixtest {

inline std::string SpacedHex(const void* data, size_t size) {
    std::string out;
    char byte[4];
    for (size_t i = 0; i < size; ++i) {
        snprintf(byte, sizeof byte, i ? " %02x" : "%02x", static_cast<const unsigned char*>(data)[i]);
        out += byte;
    }
    return out;
}

}  // namespace tavixtest
