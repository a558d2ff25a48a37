// process_state.h - what a process holds, for tests that something was given
// back: its threads and its open descriptors.
#pragma once

namespace tavixtest {

int ThreadCount();      // entries of /proc/self/task
int OpenFdCount();      // entries of /proc/self/fd

}  // namespace tavixtest
