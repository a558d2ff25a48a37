// failing_new.h - makes one allocation through operator new fail, so that a
// test can walk a call through every allocation it makes.
//
// A test binary that calls these functions links failing_new.cpp, which
// replaces the global operator new and delete for the whole binary.
#pragma once

namespace tavixtest {

// The n-th allocation from now (0 = the next one) throws std::bad_alloc (the
// nothrow forms return NULL); the ones after it succeed. -1: none fails.
void FailAllocationAfter(long n);
// Whether the armed allocation has failed since FailAllocationAfter.
bool AllocationFailed();

}  // namespace tavixtest
