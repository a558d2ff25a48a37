// failing_new.cpp - the global operator new and delete of a test binary that
// uses failing_new.h.
#include "failing_new.h"

#include <cstdlib>
#include <new>

namespace {

// Replaces the global operator new and delete and makes one chosen allocation fail.
// FailAllocationAfter() arms a countdown, the replaced forms of new go through Allocate(), and
// AllocationFailed() tells whether the countdown ran out. The counter is shared by the whole
// program, so allocations on other threads count too.
long g_allocationsLeft = -1;  // -1: never fail
bool g_failed = false;

void *Allocate(std::size_t size) {
    // With n = 2, two allocations succeed and the third throws; going back to -1 lets the code
    // that handles the failure allocate again.
    if (g_allocationsLeft == 0) {  // one allocation fails, the later ones succeed
        g_allocationsLeft = -1;
        g_failed = true;
        throw std::bad_alloc();
    }
    if (g_allocationsLeft > 0) --g_allocationsLeft;
    // malloc(0) may return null, which would look like exhausted memory.
    if (void *p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

}  // namespace

namespace tavixtest {

void FailAllocationAfter(long n) {
    g_allocationsLeft = n;
    g_failed = false;
}

bool AllocationFailed() { return g_failed; }

}  // namespace tavixtest

void *operator new(std::size_t size) { return Allocate(size); }
void *operator new[](std::size_t size) { return Allocate(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
    try {
        return Allocate(size);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}
void *operator new[](std::size_t size, const std::nothrow_t &tag) noexcept { return operator new(size, tag); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }
