// block_cache.h - per-thread reuse of the few large blocks a compile
// allocates and frees (filter arrays, scanners).
//
// Blocks above glibc's small per-thread cache go to the shared bins, whose
// bookkeeping costs more than the whole compile of a short expression. A
// thread keeps up to N freed blocks and hands one back when it is large
// enough (and not more than twice the size asked for). Under AddressSanitizer
// the cache is off, so that a use after free is still caught.
#pragma once

#include <malloc.h>

#include <cstddef>
#include <cstdlib>

namespace tavix {

#if defined(__SANITIZE_ADDRESS__)
#define TAVIX_BLOCK_CACHE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVIX_BLOCK_CACHE 0
#endif
#endif
#ifndef TAVIX_BLOCK_CACHE
#define TAVIX_BLOCK_CACHE 1
#endif

template <int N>
class BlockCache {
public:
    BlockCache() = default;
    BlockCache(const BlockCache&) = delete;
    BlockCache& operator=(const BlockCache&) = delete;
    ~BlockCache() {
        for (int i = 0; i < count_; ++i) std::free(blocks_[i]);
    }

    // A block of at least size bytes, contents unspecified; NULL when memory
    // is short.
    void* Take(size_t size) {
        for (int i = 0; TAVIX_BLOCK_CACHE && i < count_; ++i) {
            size_t usable = malloc_usable_size(blocks_[i]);
            if (usable >= size && usable / 2 <= size) {
                void* block = blocks_[i];
                blocks_[i] = blocks_[--count_];
                return block;
            }
        }
        return std::malloc(size);
    }

    // Takes back a block from malloc (NULL accepted).
    void Give(void* block) {
        if (block == nullptr) return;
        if (TAVIX_BLOCK_CACHE && count_ < N) {
            blocks_[count_++] = block;
            return;
        }
        std::free(block);
    }

private:
    void* blocks_[N] = {};
    int count_ = 0;
};

}  // namespace tavix
