// path_number.h - a route's path value read as an unsigned decimal number.
#pragma once

#include <cstdint>

// 1 and *out for a text of decimal digits only (no sign, no blank, no other
// character) whose value is at most max, else 0 with *out untouched. Every
// id taken from a path is read this way, so "+3", "1abc" or a value past the
// field's range never names a record.
inline int ReadPathNumber(const char* text, uint32_t* out, uint32_t max = UINT32_MAX) {
    if (!text || !*text) return 0;
    uint64_t value = 0;
    for (const char* c = text; *c; ++c) {
        if (*c < '0' || *c > '9') return 0;
        value = value * 10 + static_cast<uint64_t>(*c - '0');
        if (value > max) return 0;
    }
    *out = static_cast<uint32_t>(value);
    return 1;
}
