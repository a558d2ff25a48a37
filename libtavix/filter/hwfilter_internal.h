// hwfilter_internal.h - byte-level helpers on hardware filter arrays shared by
// the element builders, the compiler, the array parser and the node-filter
// conversion. The array's format is described once, in tavix.h.
#ifndef TAVIX_FILTER_HWFILTER_INTERNAL_H
#define TAVIX_FILTER_HWFILTER_INTERNAL_H

#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "tavix.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the hardware filter array is little-endian and read in place");

namespace tavix::filter {

inline uint8_t *ArrayBytes(HwFilterArray *a) { return reinterpret_cast<uint8_t *>(a); }
inline const uint8_t *ArrayBytes(const HwFilterArray *a) { return reinterpret_cast<const uint8_t *>(a); }

inline uint16_t Load16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline void Store16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// Element head and the fields of node and filter elements.
inline int ElementType(const uint8_t *e) { return e[HWF_ELEM_TYPE]; }
inline int ElementSize(const uint8_t *e) { return Load16(e + HWF_ELEM_SIZE); }
inline int FilterStoredLength(const uint8_t *e) { return e[HWF_TEST_LENGTH]; }
inline int FilterOp(const uint8_t *e) { return e[HWF_TEST_OP]; }
inline bool IsWideOp(int op) {
    return op == HWFLTR_OP_LEN_INSIDE || op == HWFLTR_OP_LEN_OUTSIDE || op == HWFLTR_OP_ERROR;
}

// Size in bytes of a filter element with stored length L.
inline int FilterElementSize(int storedLength) { return 12 + ((3 * storedLength + 3) & ~3); }
// Append cost in compare words of a test with stored length L.
inline int AppendCost(int storedLength) {
    const int words = (storedLength + 1) / 2;
    return words < 1 ? 1 : words;
}

// Whether a builder's pieces joined by joinOp need brackets where parentRel says.
bool HwFltrNeedsGroup(int parentRel, int joinOp);
// The context's next element id; advances it.
int HwFltrNextElementId(HwFltr *ctx);

// Appends one test like HwFltr_AddFilterElement, but takes the byte offset
// wide so that an offset beyond the i16 range is refused instead of wrapping.
int HwFltrAddTest(HwFltr *ctx, int anchor, int op, long long offset, const uint8_t *value,
                  const uint8_t *second, const uint8_t *mask, int length);

// Writes a message into the context's buffer (replacing it) when it has one.
void HwFltrSetError(HwFltr *ctx, const char *format, ...) TAVIX_PRINTF(2, 3);

}  // namespace tavix::filter

#endif
