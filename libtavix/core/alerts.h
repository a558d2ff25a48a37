// alerts.h - internal walk and compaction of the alerts file.
#pragma once

#include <cstdint>

#include "tavix.h"

namespace tavix {

// The 16-byte head of an entry on disk (see the table in tavix.h).
struct AlertHead {
    uint64_t timeMs;
    uint32_t id;
    uint16_t flags;
    uint16_t reserved;
};
static_assert(sizeof(AlertHead) == 16);

// Called per entry, cleared ones included; sets *modified to have a writable
// walk write the entry's head back. 0 stops the walk.
using AlertWalkFn = int (*)(void* context, AlertEntry* entry, int* modified);

// Walks every entry of the alerts file under a shared lock, or an exclusive
// one when writable (creating the file). 1 when the walk reached the end or
// was stopped by the callback; 0 when the file cannot be opened, has no
// complete header, or holds a damaged entry (entries before it were
// delivered) or a head cannot be written back.
int InternalEnumerateAlerts(void* context, AlertWalkFn callback, bool writable);

// Removes the cleared entries of the open, exclusively locked alerts file in
// place, moving later live entries down. Leaves the file offset at the end.
// false on a read, write or truncate failure (the file is then half moved:
// WriteAlert resets it).
bool CompactAlertsFile(int fd);

}  // namespace tavix
