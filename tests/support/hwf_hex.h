// hwf_hex.h - hex views of hardware filter arrays for table-driven tests.
//
// ElementsHex prints each element's bytes as contiguous lower-case hex, one
// element per space-separated word; expected texts may use '_' inside a word
// to mark fields, which Hex() drops before comparing.
#ifndef TAVIX_FILTER_TESTS_HWF_HEX_H
#define TAVIX_FILTER_TESTS_HWF_HEX_H

#include <cstdint>
#include <string>

#include "tavix.h"

namespace hwftest {

inline std::string HexBytes(const uint8_t *p, int n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

inline std::string HeaderHex(const HwFilterArray *a) {
    return HexBytes(reinterpret_cast<const uint8_t *>(a), HWF_HEADER_SIZE);
}

// The elements from byte 20 up to the used bytes; a malformed size ends the
// walk with the rest of the used part printed as one word after '!'.
inline std::string ElementsHex(const HwFilterArray *a, int from = HWF_HEADER_SIZE) {
    const auto *bytes = reinterpret_cast<const uint8_t *>(a);
    std::string out;
    int pos = from;
    while (pos < a->usedBytes) {
        const int size = pos + 4 <= a->usedBytes ? bytes[pos + 2] | (bytes[pos + 3] << 8) : 0;
        if (!out.empty()) {
            out += ' ';
        }
        if (size < 4 || pos + size > a->usedBytes) {
            out += '!' + HexBytes(bytes + pos, a->usedBytes - pos);
            break;
        }
        out += HexBytes(bytes + pos, size);
        pos += size;
    }
    return out;
}

inline std::string Hex(std::string s) {
    std::string out;
    for (char c : s) {
        if (c != '_') {
            out += c;
        }
    }
    return out;
}

inline constexpr char kAnd[] = "01000400";
inline constexpr char kOr[] = "02000400";
inline constexpr char kNot[] = "03000400";
inline constexpr char kOpen[] = "04000400";
inline constexpr char kClose[] = "05000400";

}  // namespace hwftest

#endif
