// path_number.h - a route's path value read as an unsigned decimal number.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdlib>

// 1 and *out for a text of decimal digits that fits 32 bits, else 0.
inline int ReadPathNumber(const char* text, uint32_t* out) {
    if (!text || !*text) return 0;
    for (const char* c = text; *c; ++c)
        if (*c < '0' || *c > '9') return 0;
    errno = 0;
    unsigned long value = std::strtoul(text, nullptr, 10);
    if (errno || value > UINT32_MAX) return 0;
    *out = static_cast<uint32_t>(value);
    return 1;
}
