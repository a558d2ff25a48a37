// The parser's set-up when memory runs short: BPFParserInit returns 0 with
// nothing built, whichever allocation fails, and never throws out of the
// library. The binary replaces operator new so that a test can make the n-th
// allocation from now fail.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "tavix.h"

namespace {

long g_allocationsLeft = -1;  // -1: never fail
bool g_failed = false;

void* Allocate(std::size_t size) {
    if (g_allocationsLeft == 0) {  // one allocation fails, the later ones succeed
        g_allocationsLeft = -1;
        g_failed = true;
        throw std::bad_alloc();
    }
    if (g_allocationsLeft > 0) --g_allocationsLeft;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return Allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

TEST(ParserInitMemory, EveryFailedAllocationGivesZeroAndNothingBuilt) {
    char err[64];
    for (long n = 0;; ++n) {
        ASSERT_LT(n, 10000) << "the set-up never finished";
        g_allocationsLeft = n;
        g_failed = false;
        int built = 0;
        EXPECT_NO_THROW(built = BPFParserInit(nullptr)) << "allocation " << n;
        bool failed = g_failed;
        g_allocationsLeft = -1;
        if (!failed) {
            ASSERT_EQ(built, 1);
            BPFNode* tree = ParseBPF("tcp port 80", sizeof err, err);
            EXPECT_NE(tree, nullptr) << err;
            FreeBPFTree(tree);
            BPFParserCleanup();
            break;
        }
        EXPECT_EQ(built, 0) << "allocation " << n;
        strcpy(err, "untouched");
        EXPECT_EQ(ParseBPF("tcp", sizeof err, err), nullptr) << "allocation " << n;
        EXPECT_STREQ(err, "untouched");
        BPFParserCleanup();  // a failed first call still counts
    }
}

}  // namespace
