// hwfilter_array.cpp - the hardware filter array: allocation, the element
// primitives that append logic, node and filter elements within the array's
// room and compare-word capacity, and the match-all node filter.
//
// Everything works on memory the caller owns; every capacity is checked before
// a byte is written, so nothing is ever written past the array's block.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "compile_messages.h"
#include "block_cache.h"
#include "hwfilter_internal.h"

namespace tavix::filter {

namespace {

// Source for the value, second value and mask of the match-all test in HwFilter_CreateEmptyFilter.
// It is as long as the longest test, so no permitted test length can read past it.
constexpr uint8_t kZeros[HWF_MAX_TEST_LENGTH] = {};

// Indexed directly by compile code, so the order is part of the contract: a new text goes at the
// end, and the upper bound in BPFCompileErrorText moves with it. Codes 1 and 7 share one text.
constexpr const char *kCompileErrorTexts[] = {
    "",
    "Compiled BPF expression exceeds hardware capacity",
    "Compiled BPF expression exceeds output buffer size",
    "Invalid argument encountered while compiling filter",
    "Internal error encountered while compiling filter",
    "Parsing error with BPF expression",
    "Optimization error with BPF expression",
    "Compiled BPF expression exceeds hardware capacity",
    "Compiled BPF expression exceeds expression grouping capacity",
    "Filter node exceeds the maximum filter group depth",
    "Filter node grouping is not correctly matched",
    "Filter node grouping contains a mix of different AND/OR operators",
    "Filter node grouping does not contain any AND/OR operators",
};

// A header whose used count exceeds its size yields 0 instead of a negative number.
int BytesLeft(const HwFilterArray *a) { return a->usedBytes > a->size ? 0 : a->size - a->usedBytes; }

// Reserves n bytes at the end of the used part; NULL when they do not fit.
uint8_t *Reserve(HwFilterArray *a, int n) {
    if (BytesLeft(a) < n) {
        return nullptr;
    }
    uint8_t *p = ArrayBytes(a) + a->usedBytes;
    // Callers rely on this clearing: padding bytes, an absent second value and unset head fields
    // are never written later and must read as zero.
    std::memset(p, 0, static_cast<size_t>(n));
    // The sum cannot wrap, because the room check keeps it at or below size, which is itself a
    // 16-bit field.
    a->usedBytes = static_cast<uint16_t>(a->usedBytes + n);
    a->elementCount++;
    return p;
}

void WriteHead(uint8_t *e, int type, int size) {
    e[0] = static_cast<uint8_t>(type);
    e[1] = 0;
    Store16(e + HWF_ELEM_SIZE, static_cast<uint16_t>(size));
}

// Lays `length` bytes of src into a slot of L bytes after `lead` zero bytes.
void FillSlot(uint8_t *slot, int lead, const uint8_t *src, int length) {
    // A null source is legal for the second value of a one-value operator; the slot then keeps the
    // zeros from Reserve.
    if (src != nullptr && length > 0) {
        std::memcpy(slot + lead, src, static_cast<size_t>(length));
    }
}

// Appends a logic or node element of the given size with its head written;
// NULL with code 3 without an array, code 2 when it does not fit.
uint8_t *NewHeadOnlyElement(HwFilterArray *a, int type, int size, int *code) {
    // Lets callers pass a null code pointer. The code is written on failure only, so a caller that
    // reads it afterwards has to start it at 0.
    int dummy = 0;
    int &rc = code != nullptr ? *code : dummy;
    if (a == nullptr) {
        rc = BPF_COMPILE_INVALID_ARGUMENT;
        return nullptr;
    }
    uint8_t *e = Reserve(a, size);
    if (e == nullptr) {
        rc = BPF_COMPILE_BUFFER_SIZE;
        return nullptr;
    }
    WriteHead(e, type, size);
    return e;
}

}  // namespace

const char *BPFCompileErrorText(int code) {
    // The table has entries 0 to 12; a code outside 1 to 12 never reaches the lookup.
    if (code < 1 || code > 12) {
        return "";
    }
    return kCompileErrorTexts[code];
}

// The text is optional detail: without a context or buffer it is dropped, and the caller still
// learns of the failure from the return code.
void HwFltrSetError(HwFltr *ctx, const char *format, ...) {
    if (ctx == nullptr || ctx->errText == nullptr) {
        return;
    }
    va_list args;
    va_start(args, format);
    BPFSnprintfV(ctx->errText, ctx->errTextSize, format, args);
    va_end(args);
}

// Returns the current number, then advances it. Elements store it in 16 bits, so numbers above
// 65535 wrap there.
int HwFltrNextElementId(HwFltr *ctx) { return ctx->nextElementId++; }

// Under a NOT a group is needed whatever the join, since NOT binds to a single factor. Otherwise
// it is needed only where AND meets OR; OR inside OR, or AND inside AND, can be written flat.
bool HwFltrNeedsGroup(int parentRel, int joinOp) {
    return parentRel == HWFLTR_PARENT_NOT || (parentRel == HWFLTR_PARENT_OR && joinOp == HWFLTR_PARENT_AND) ||
           (parentRel == HWFLTR_PARENT_AND && joinOp == HWFLTR_PARENT_OR);
}

int HwFltrAddTest(HwFltr *ctx, int anchor, int op, long long offset, const uint8_t *value,
                  const uint8_t *second, const uint8_t *mask, int length) {
    if (ctx == nullptr || ctx->array == nullptr || length < 0) {
        return BPF_COMPILE_INVALID_ARGUMENT;
    }
    // Tests are stored in whole 16-bit words, so an odd start gets one leading pad byte and an odd
    // total one trailing byte. For offset 3 and length 2, lead is 1, tail is 1, stored is 4 and
    // the word offset is (3 - 1) / 2 = 1. The comparison with 0 also catches negative odd offsets,
    // whose remainder is -1.
    const int lead = (offset % 2 != 0) ? 1 : 0;
    const int tail = (length + lead) % 2;
    const int stored = length + lead + tail;
    // The limit applies to the padded length, so a test of exactly the maximum length is refused
    // at an odd offset.
    if (stored > HWF_MAX_TEST_LENGTH) {
        HwFltrSetError(ctx, kMsgTestTooLong, stored, HWF_MAX_TEST_LENGTH);
        return BPF_COMPILE_INVALID_ARGUMENT;
    }
    if (offset < 0 && anchor != HWFLTR_ANCHOR_L3 && anchor != HWFLTR_ANCHOR_IP6) {
        return BPF_COMPILE_INVALID_ARGUMENT;
    }
    if (offset > HWF_MAX_BYTE_OFFSET) {
        HwFltrSetError(ctx, kMsgOffsetTooLarge, offset, HWF_MAX_BYTE_OFFSET);
        return BPF_COMPILE_INVALID_ARGUMENT;
    }
    // The stored word offset is an i16; only a negative offset can still be out of its reach.
    if (offset < -65536) {
        // The lowest offset let through, -65536, gives word -32768, the smallest i16. -65535 gets
        // a lead byte and lands on the same word.
        return BPF_COMPILE_INVALID_ARGUMENT;
    }
    if (anchor < HWFLTR_ANCHOR_PACKET || anchor > HWFLTR_ANCHOR_ARP || op < HWFLTR_OP_EQUAL ||
        op > HWFLTR_OP_ERROR) {
        return BPF_COMPILE_INVALID_ARGUMENT;
    }
    // A zero-length test may come without value and mask, as nothing is copied from them.
    if (length != 0 && (value == nullptr || mask == nullptr)) {
        return BPF_COMPILE_INVALID_ARGUMENT;
    }
    const bool needsSecond = op == HWFLTR_OP_RANGE || op == HWFLTR_OP_EITHER || op == HWFLTR_OP_LEN_INSIDE ||
                             op == HWFLTR_OP_LEN_OUTSIDE;
    if (needsSecond && second == nullptr) {
        return BPF_COMPILE_INVALID_ARGUMENT;
    }
    // Puts the lower bound first, so callers may give the bounds in either order. memcmp compares
    // from the first byte on, which is numeric order for big-endian values. HWFLTR_OP_EITHER is
    // left alone because its two values are alternatives, not bounds.
    if ((op == HWFLTR_OP_RANGE || op == HWFLTR_OP_LEN_INSIDE || op == HWFLTR_OP_LEN_OUTSIDE) && length > 0 &&
        std::memcmp(value, second, static_cast<size_t>(length)) > 0) {
        std::swap(value, second);
    }
    int code = 0;
    uint8_t *e = HwFltr_GetNewFilterElement(ctx, op, stored, &code);
    if (e == nullptr) {
        return code;
    }
    // The flag defaults to 1; HwFltr_AddFilterElement overwrites it when its caller wants another
    // value.
    e[HWF_TEST_FLAGS] = 1;
    e[HWF_TEST_LENGTH] = static_cast<uint8_t>(stored);
    e[HWF_TEST_ANCHOR] = static_cast<uint8_t>(anchor);
    e[HWF_TEST_OP] = static_cast<uint8_t>(op);
    Store16(e + HWF_TEST_OFFSET, static_cast<uint16_t>(static_cast<int16_t>((offset - lead) / 2)));
    if (stored > 0) {
        // Three slots of `stored` bytes follow one another: value, second value, mask. All are
        // shifted by the same lead so their bytes line up, and the mask stays zero over the pad
        // bytes, which keeps padding out of the comparison.
        FillSlot(e + HWF_TEST_VALUE, lead, value, length);
        FillSlot(e + HWF_TEST_VALUE + stored, lead, second, length);
        FillSlot(e + HWF_TEST_VALUE + 2 * stored, lead, mask, length);
    }
    return BPF_COMPILE_OK;
}

}  // namespace tavix::filter

using namespace tavix::filter;

namespace {
// A compile allocates three arrays and frees two of them.
thread_local tavix::BlockCache<3> t_arrays;
}  // namespace

extern "C" {

HwFilterArray *HwFilter_AllocFilterArray(int size, int units, int wordsPerUnit) {
    // The header cannot describe other sizes, nor more than 255 units or words.
    if (size < HWF_HEADER_SIZE || size > 65535 || units < 0 || units > 255 || wordsPerUnit < 0 ||
        wordsPerUnit > 255) {
        return nullptr;
    }
    // Only the header is cleared: every element is cleared as it is
    // reserved, and nothing reads past the used bytes.
    auto *a = static_cast<HwFilterArray *>(t_arrays.Take(static_cast<size_t>(size)));
    if (a == nullptr) {
        return nullptr;
    }
    // The block may be a reused one with old contents, so the counters, cwUsed among them, must be
    // zeroed before the first append.
    std::memset(a, 0, HWF_HEADER_SIZE);
    a->magic[0] = 1;
    a->magic[1] = 0;
    a->magic[2] = 2;
    a->magic[3] = 0;
    a->usedBytes = HWF_HEADER_SIZE;
    a->size = static_cast<uint16_t>(size);
    // At most 255 * 255 = 65025, which fits the 16-bit field.
    a->cwCapacity = static_cast<uint16_t>(units * wordsPerUnit);
    a->units = static_cast<uint8_t>(units);
    a->wordsPerUnit = static_cast<uint8_t>(wordsPerUnit);
    return a;
}

// The block goes to the cache of the calling thread, as t_arrays is thread-local. The array must
// not be used afterwards.
void BPFFreeFilter(HwFilterArray *array) { t_arrays.Give(array); }

uint8_t *HwFltr_GetNewLogicElement(HwFilterArray *array, int type, int *code) {
    // A type outside the logic range is turned into a missing array, so both mistakes end in the
    // same invalid-argument code.
    if (type < HWFLTR_AND || type > HWFLTR_CLOSE) {
        array = nullptr;
    }
    return NewHeadOnlyElement(array, type, HWF_ELEMENT_HEAD_SIZE, code);
}

// Adds nothing to cwUsed, not even for a closing element, which HwFltr_GetElementCW prices at one
// word.
int HwFltr_AddLogicElement(HwFilterArray *array, int type) {
    int code = 0;
    return HwFltr_GetNewLogicElement(array, type, &code) != nullptr ? BPF_COMPILE_OK : code;
}

uint8_t *HwFltr_GetNewNodeElement(HwFilterArray *array, int *code) {
    return NewHeadOnlyElement(array, HWFLTR_NODE, HWF_NODE_ELEMENT_SIZE, code);
}

int HwFltr_AddNodeElement(HwFilterArray *array, int nodeId) {
    int code = 0;
    uint8_t *e = HwFltr_GetNewNodeElement(array, &code);
    if (e == nullptr) {
        return code;
    }
    Store16(e + HWF_NODE_ID, static_cast<uint16_t>(nodeId));
    return BPF_COMPILE_OK;
}

uint8_t *HwFltr_GetNewFilterElement(HwFltr *ctx, int op, int length, int *code) {
    (void)op;
    int dummy = 0;
    int &rc = code != nullptr ? *code : dummy;
    if (ctx == nullptr || ctx->array == nullptr || length < 0 || length > HWF_MAX_TEST_LENGTH) {
        rc = BPF_COMPILE_INVALID_ARGUMENT;
        return nullptr;
    }
    HwFilterArray *a = ctx->array;
    const int cost = AppendCost(length);
    // Compare words are checked before bytes, so a test that breaks both limits reports the
    // capacity code. Nothing has changed yet at this point.
    if (a->cwUsed + cost > a->cwCapacity) {
        rc = BPF_COMPILE_CAPACITY;
        return nullptr;
    }
    const int size = FilterElementSize(length);
    uint8_t *e = Reserve(a, size);
    if (e == nullptr) {
        rc = BPF_COMPILE_BUFFER_SIZE;
        return nullptr;
    }
    // Words are charged and an id is drawn only once the bytes are reserved, so a failed append
    // leaves counters and numbering as they were.
    a->cwUsed = static_cast<uint16_t>(a->cwUsed + cost);
    WriteHead(e, HWFLTR_FILTER, size);
    Store16(e + HWF_TEST_ID, static_cast<uint16_t>(HwFltrNextElementId(ctx)));
    return e;
}

int HwFltr_AddFilterElement(HwFltr *ctx, int flag, int anchor, int op, int16_t offset, const uint8_t *value,
                            const uint8_t *second, const uint8_t *mask, int length) {
    // The new element will start at the old end of the used part, so this position is saved before
    // the append to find its flag byte afterwards.
    const uint16_t before = (ctx != nullptr && ctx->array != nullptr) ? ctx->array->usedBytes : 0;
    const int code = HwFltrAddTest(ctx, anchor, op, offset, value, second, mask, length);
    if (code == BPF_COMPILE_OK) {
        ArrayBytes(ctx->array)[before + HWF_TEST_FLAGS] = static_cast<uint8_t>(flag & 1);
    }
    return code;
}

int HwFltr_GetElementCW(const uint8_t *element, int mode, int wordsPerUnit) {
    if (element == nullptr) {
        return 0;
    }
    switch (ElementType(element)) {
    case HWFLTR_CLOSE:
        return 1;
    case HWFLTR_FILTER:
        // Wide operators are priced by mode, not length: with 16 words per unit, one costs 16 in
        // mode 2 and 0 in any other mode. HwFltr_GetNewFilterElement charges by length alone, so a
        // copy may cost something else than the original.
        if (IsWideOp(FilterOp(element))) {
            return mode == 2 ? wordsPerUnit : 0;
        }
        return AppendCost(FilterStoredLength(element));
    default:
        return 0;
    }
}

int HwFltr_AddFilterElementCopy(HwFilterArray *array, const uint8_t *element, int mode, int wordsPerUnit) {
    if (array == nullptr || element == nullptr || ElementType(element) != HWFLTR_FILTER) {
        return BPF_COMPILE_INVALID_ARGUMENT;
    }
    const int size = ElementSize(element);
    // The recorded size must agree with the stored test length, since it decides how many bytes
    // are copied below.
    if (size < HWF_FILTER_ELEMENT_MIN_SIZE || size > HWF_FILTER_ELEMENT_MAX_SIZE ||
        size != FilterElementSize(FilterStoredLength(element))) {
        return BPF_COMPILE_INVALID_ARGUMENT;
    }
    const int cost = HwFltr_GetElementCW(element, mode, wordsPerUnit);
    if (array->cwUsed + cost > array->cwCapacity) {
        return BPF_COMPILE_CAPACITY;
    }
    uint8_t *e = Reserve(array, size);
    if (e == nullptr) {
        return BPF_COMPILE_BUFFER_SIZE;
    }
    // The copy is verbatim, so it keeps the source's id and flag, and no new id is drawn.
    std::memcpy(e, element, static_cast<size_t>(size));
    array->cwUsed = static_cast<uint16_t>(array->cwUsed + cost);
    return BPF_COMPILE_OK;
}

void HwFltr_MakeNetMask(uint8_t *mask, int size, int bits) {
    if (mask == nullptr || size <= 0) {
        return;
    }
    bits = std::max(bits, 0);
    // Also keeps the partial-byte write below inside the mask: past this point bits / 8 is less
    // than size.
    if (bits / 8 >= size) {
        std::memset(mask, 0xff, static_cast<size_t>(size));
        return;
    }
    std::memset(mask, 0, static_cast<size_t>(size));
    std::memset(mask, 0xff, static_cast<size_t>(bits / 8));
    if (bits % 8 != 0) {
        // For 20 bits in 4 bytes, two bytes are already ff and this one becomes ff shifted left by
        // 4, cut to f0, giving ff ff f0 00.
        mask[bits / 8] = static_cast<uint8_t>(0xff << (8 - bits % 8));
    }
}

HwFilterArray *HwFilter_CreateEmptyFilter(int size, int units, int wordsPerUnit, int nodeId) {
    HwFilterArray *a = HwFilter_AllocFilterArray(size, units, wordsPerUnit);
    if (a == nullptr) {
        return nullptr;
    }
    char errText[80] = {};
    HwFltr ctx{errText, sizeof errText, 0, 1, a};
    int code = HwFltr_AddNodeElement(a, nodeId);
    // Two node elements with the same id are appended, and the test must come directly after the
    // second, whose count of 1 refers to it. The pointer stays valid during that append because
    // the array never moves.
    uint8_t *filterNode = code == 0 ? HwFltr_GetNewNodeElement(a, &code) : nullptr;
    if (filterNode != nullptr) {
        Store16(filterNode + HWF_NODE_ID, static_cast<uint16_t>(nodeId));
        filterNode[HWF_NODE_COUNT] = 1;
        code = HwFltr_AddFilterElement(&ctx, 1, HWFLTR_ANCHOR_PACKET, HWFLTR_OP_EQUAL, 0, kZeros, kZeros, kZeros, 2);
    }
    if (filterNode == nullptr || code != BPF_COMPILE_OK) {
        std::free(a);
        return nullptr;
    }
    // These header counts are set by hand at the end because Reserve counts every append, and
    // would overwrite nothing but add to them if they were set earlier.
    a->nodeElementCount = 1;
    a->elementCount = 2;
    a->nodeCount = 1;
    return a;
}

}  // extern "C"
