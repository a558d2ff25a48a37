// counters.cpp - readers of the daemon's counters segment 'M'.
//
// The daemon's counts update takes all 16 units of the counters semaphore 'S',
// and the SPI exchange with the switch board waits for it. A reader therefore
// holds its one unit only while it copies what it needs out of 'M' and gives
// it back at once; everything it hands out points into its own copy.
#include <sys/sem.h>
#include <time.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

#include "tavix.h"

namespace {

constexpr char kMsgNoApiMutex[] = "Unable to lock Tavix mutex";
constexpr char kMsgNoRelease[] = "Unable to release semaphore";

constexpr size_t kHeadSize = TAVIX_COUNTERS_HEAD_SIZE;
constexpr size_t kSampleSize = sizeof(HWCountsSample);

// A checked view of the ring indices at the start of a segment (or of a copy
// of its head). An unsound ring reads as empty.
struct RingIndex {
    uint16_t capacity = 0;
    uint16_t oldest = 0;
    uint16_t next = 0;

    uint16_t Size() const { return HWCountsRingSize(capacity, oldest, next); }
    bool Holds(uint16_t slot) const {
        if (oldest == next) return false;
        return oldest < next ? slot >= oldest && slot < next : slot >= oldest || slot < next;
    }
};

RingIndex ReadRingIndex(const uint8_t* head) {
    uint16_t capacity, oldest, next;
    std::memcpy(&capacity, head + offsetof(HWCountsShared, capacity), 2);
    std::memcpy(&oldest, head + offsetof(HWCountsShared, oldest), 2);
    std::memcpy(&next, head + offsetof(HWCountsShared, next), 2);
    RingIndex ring;
    if (HWCountsRingIsSound(capacity, oldest, next)) ring = {capacity, oldest, next};
    else ring.capacity = TAVIX_COUNTERS_RING_CAPACITY;
    return ring;
}

const uint8_t* SlotAt(const uint8_t* segment, uint16_t slot) {
    return segment + kHeadSize + kSampleSize * slot;
}

uint64_t SlotTimestamp(const uint8_t* segment, uint16_t slot) {
    uint64_t t;
    std::memcpy(&t, SlotAt(segment, slot) + offsetof(HWCountsSample, timestamp), sizeof t);
    return t;
}

bool GiveUnit(int semId) {
    sembuf op{0, +1, SEM_UNDO};
    while (semop(semId, &op, 1) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

// A reader does not queue in the kernel for its unit while units are short:
// the kernel hands every unit given back to the queued operations first, so
// queued readers would keep the daemon's writer, which collects all 16 one
// at a time, from ever finishing. While the writer holds the units the
// reader retries after short pauses; after kUnitRetries of them it waits in
// the queue after all, so that it is sure to get on.
constexpr int kUnitRetries = 200;
constexpr long kUnitRetryPauseNs = 50000;

bool TakeUnit(int semId) {
    for (int attempt = 0; attempt < kUnitRetries; ++attempt) {
        sembuf op{0, -1, SEM_UNDO | IPC_NOWAIT};
        if (semop(semId, &op, 1) == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return false;
        const timespec pause{0, kUnitRetryPauseNs};
        nanosleep(&pause, nullptr);
    }
    sembuf op{0, -1, SEM_UNDO};
    while (semop(semId, &op, 1) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

// Runs fn(segment) while holding the handle's API mutex, so that the
// segment and semaphore ids stay those of the connected handle, and one unit
// of 'S', so that the daemon does not write while fn copies. Returns false
// (fn not run) when the handle has no counters or the unit cannot be taken.
template <class Fn>
bool WithCountersUnit(TavixHandle* handle, Fn&& fn) {
    if (pthread_mutex_lock(&handle->apiMutex) != 0) {
        OutputLogU(LOG_SEV_WARN, LOG_CAT_NONE, "%s", kMsgNoApiMutex);
        return false;
    }
    bool ran = false;
    if (handle->initialized != 0 && handle->countersSegment != nullptr && handle->countersSemId >= 0) {
        const int semId = handle->countersSemId;
        if (TakeUnit(semId)) {
            fn(static_cast<uint8_t*>(handle->countersSegment));
            ran = true;
            if (!GiveUnit(semId)) OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "%s", kMsgNoRelease);
        }
    }
    pthread_mutex_unlock(&handle->apiMutex);
    return ran;
}

}  // namespace

struct HWCountsHandle {
    TavixHandle* handle = nullptr;
    // The first 1584 bytes of the segment as the open saw them.
    alignas(8) uint8_t head[kHeadSize] = {};
    // The newest sample at open, and where and when it was written.
    HWCountsSample newest{};
    bool hasNewest = false;
    uint16_t newestSlot = 0;
    uint64_t newestTime = 0;
    uint16_t heldAtOpen = 0;
    // The walk: samples copied oldest first, up to the newest seen at open.
    std::unique_ptr<HWCountsSample[]> walk;
    uint16_t walkAllocated = 0;
    uint16_t walkCount = 0;
    bool walkLoaded = false;
    bool walkWhole = false;    // false when only the newest few were copied
    uint16_t currentSlot = 0;  // position in walk of the next sample
    uint32_t done = 1;
};

namespace {

// Copies the samples of the walk: the newest limit of them (all when limit
// is 0), ending at the newest sample of the open while the ring still holds
// it. Samples that the daemon overwrote since the open are gone; a ring that
// was cleared meanwhile gives what it now holds, no more than the open saw.
void LoadWalk(HWCountsHandle* counts, uint16_t limit) {
    counts->walkLoaded = false;
    counts->walkCount = 0;
    counts->currentSlot = 0;
    counts->done = 1;
    if (!counts->hasNewest) {
        counts->walkLoaded = true;
        counts->walkWhole = true;
        return;
    }
    uint16_t want = counts->heldAtOpen;
    if (limit != 0 && limit < want) want = limit;
    if (counts->walkAllocated < want) {
        counts->walk.reset(new (std::nothrow) HWCountsSample[want]);
        counts->walkAllocated = counts->walk ? want : 0;
        if (!counts->walk) return;
    }
    uint16_t copied = 0;
    const bool ran = WithCountersUnit(counts->handle, [&](const uint8_t* segment) {
        RingIndex ring = ReadRingIndex(segment);
        uint16_t end = ring.next;
        if (ring.Holds(counts->newestSlot) && SlotTimestamp(segment, counts->newestSlot) == counts->newestTime)
            end = static_cast<uint16_t>((counts->newestSlot + 1) % ring.capacity);
        uint16_t n = HWCountsRingSize(ring.capacity, ring.oldest, end);
        if (n > want) n = want;
        uint16_t slot = static_cast<uint16_t>((end + ring.capacity - n) % ring.capacity);
        // At most two runs: up to the end of the ring, then from slot 0.
        while (copied < n) {
            uint16_t run = static_cast<uint16_t>(ring.capacity - slot);
            if (run > n - copied) run = static_cast<uint16_t>(n - copied);
            std::memcpy(&counts->walk[copied], SlotAt(segment, slot), kSampleSize * run);
            copied = static_cast<uint16_t>(copied + run);
            slot = static_cast<uint16_t>((slot + run) % ring.capacity);
        }
    });
    if (!ran) return;
    counts->walkCount = copied;
    counts->walkLoaded = true;
    counts->walkWhole = limit == 0 || limit >= counts->heldAtOpen;
    counts->done = copied == 0 ? 1 : 0;
}

const HWCountsSample* NextOfWalk(HWCountsHandle* counts) {
    if (counts->done || counts->currentSlot >= counts->walkCount) {
        counts->done = 1;
        return nullptr;
    }
    const HWCountsSample* sample = &counts->walk[counts->currentSlot++];
    if (counts->currentSlot >= counts->walkCount) counts->done = 1;
    return sample;
}

}  // namespace

extern "C" {

HWCountsHandle* OpenCurrentHWCounts(TavixHandle* handle) {
    if (handle == nullptr) return nullptr;
    std::unique_ptr<HWCountsHandle> counts(new (std::nothrow) HWCountsHandle);
    if (!counts) return nullptr;
    counts->handle = handle;
    const bool ran = WithCountersUnit(handle, [&](const uint8_t* segment) {
        std::memcpy(counts->head, segment, kHeadSize);
        RingIndex ring = ReadRingIndex(segment);
        if (ring.oldest == ring.next) return;
        counts->newestSlot = static_cast<uint16_t>(ring.next == 0 ? ring.capacity - 1 : ring.next - 1);
        std::memcpy(&counts->newest, SlotAt(segment, counts->newestSlot), kSampleSize);
        counts->newestTime = counts->newest.timestamp;
        counts->heldAtOpen = ring.Size();
        counts->hasNewest = true;
    });
    if (!ran) return nullptr;
    // The walk starts at the oldest sample; it is copied when first used.
    counts->done = counts->hasNewest ? 0 : 1;
    return counts.release();
}

const HWCountsSample* MaxIterateHWCounts(HWCountsHandle* counts, uint32_t max) {
    if (counts == nullptr) return nullptr;
    uint16_t limit = static_cast<uint16_t>(max);
    if (limit == 0) limit = 1;
    if (counts->walkLoaded && counts->walkWhole) {
        counts->currentSlot = counts->walkCount > limit ? static_cast<uint16_t>(counts->walkCount - limit) : 0;
        counts->done = counts->walkCount == 0 ? 1 : 0;
    } else {
        LoadWalk(counts, limit);
    }
    return NextOfWalk(counts);
}

const HWCountsSample* IterateHWCounts(HWCountsHandle* counts) {
    if (counts == nullptr) return nullptr;
    if (!counts->walkLoaded && !counts->done) LoadWalk(counts, 0);
    return NextOfWalk(counts);
}

void ResetIterateHWCounts(HWCountsHandle* counts) {
    if (counts == nullptr) return;
    if (!counts->walkLoaded || !counts->walkWhole) {
        LoadWalk(counts, 0);
        return;
    }
    counts->currentSlot = 0;
    counts->done = counts->walkCount == 0 ? 1 : 0;
}

const HWCountsSample* CurrentHWCounts(HWCountsHandle* counts) {
    if (counts == nullptr || !counts->hasNewest) return nullptr;
    return &counts->newest;
}

const TapPortState* CurrentPortState(HWCountsHandle* counts) {
    if (counts == nullptr) return nullptr;
    return reinterpret_cast<const TapPortState*>(counts->head + offsetof(HWCountsShared, portStates));
}

const uint64_t* CurrentFaults(HWCountsHandle* counts, uint16_t* faults) {
    if (counts == nullptr) return nullptr;  // the caller's bits are left alone
    uint16_t bits;
    std::memcpy(&bits, counts->head + offsetof(HWCountsShared, faults), sizeof bits);
    if (faults != nullptr) *faults = bits;
    if (bits == 0) return nullptr;
    return reinterpret_cast<const uint64_t*>(counts->head + offsetof(HWCountsShared, raiseTimes));
}

const PhyPortCumulative* CurrentPhyPortCumulative(HWCountsHandle* counts) {
    if (counts == nullptr || counts->head[offsetof(HWCountsShared, valid)] == 0) return nullptr;
    return reinterpret_cast<const PhyPortCumulative*>(counts->head + offsetof(HWCountsShared, cumulative));
}

void ClearPhyPortCumulative(HWCountsHandle* counts, uint32_t portMask) {
    if (counts == nullptr || (portMask & 0xFFFFFFu) == 0) return;
    auto clear = [portMask](uint8_t* head) {
        for (int port = 0; port < TAVIX_PORT_COUNT; ++port) {
            if ((portMask & (1u << port)) == 0) continue;
            std::memset(head + offsetof(HWCountsShared, cumulative) + sizeof(PhyPortCumulative) * port, 0,
                        sizeof(PhyPortCumulative));
        }
    };
    if (WithCountersUnit(counts->handle, clear)) clear(counts->head);
}

void CloseHWCounts(HWCountsHandle* counts) {
    delete counts;
}

}  // extern "C"
