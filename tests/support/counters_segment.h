// counters_segment.h - a private counters semaphore and segment for tests.
//
// CountersSegment makes a System V semaphore of 16 units and a zeroed
// 903984-byte segment with capacity 1200, both IPC_PRIVATE so that parallel
// tests never meet, and removes them again. attach() points a TavixHandle at
// them as a connected handle would be.
#pragma once

#include <cstdint>

#include "tavix.h"

namespace tavixtest {

class CountersSegment {
public:
    CountersSegment();
    ~CountersSegment();
    CountersSegment(const CountersSegment&) = delete;
    CountersSegment& operator=(const CountersSegment&) = delete;

    HWCountsShared* shm() const { return shm_; }
    int semId() const { return semId_; }
    int shmId() const { return shmId_; }
    // The semaphore's current value (16 when nobody holds a unit).
    int units() const;
    // Makes handle look initialised and attached to this segment.
    void attach(TavixHandle& handle) const;
    // Puts a sample with this timestamp into slot and a first byte of
    // marker into its sysmon readings, so that tests can tell slots apart.
    void fillSlot(uint16_t slot, uint64_t timestamp) const;
    void setRing(uint16_t oldest, uint16_t next) const;
    // Removes the semaphore early (a daemon that went away).
    void removeSemaphore();

private:
    int semId_ = -1;
    int shmId_ = -1;
    HWCountsShared* shm_ = nullptr;
};

}  // namespace tavixtest
