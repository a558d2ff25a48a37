// logclient.h - the log client's per-process state, for test harnesses.
//
// A program opens the log client once and keeps it for its life. A test
// binary that runs many cases in one process gives each case a root of its
// own, so it puts the client back to its state at process start between
// cases. The call is exported from the shared library too, for the test
// binaries of the programs that link it.
#pragma once

#include "tavix.h"

namespace tavix {

// Closes the client's socket and forgets the program name, the user prefix
// and the send back-off: messages go to the console again until the next
// InitializeLog.
TAVIX_API void ResetLogClient();

}  // namespace tavix
