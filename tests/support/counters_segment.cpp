// counters_segment.cpp - a private counters semaphore and segment for tests.
#include "counters_segment.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace tavixtest {

// Creates the counters semaphore and shared memory for one test and fills them by hand in place of
// a daemon. A constructor that fails removes what it made before it throws, because the destructor
// does not run then. attach() lends the ids and the mapping to a handle, so this object must
// outlive the handle's use of them. The ring writers store directly, without taking semaphore
// units.
CountersSegment::CountersSegment() {
    semId_ = semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
    if (semId_ < 0) throw std::runtime_error(std::string("semget: ") + std::strerror(errno));
    semctl(semId_, 0, SETVAL, TAVIX_COUNTERS_SEM_UNITS);
    shmId_ = shmget(IPC_PRIVATE, TAVIX_COUNTERS_SEGMENT_SIZE, IPC_CREAT | 0600);
    if (shmId_ < 0) {
        semctl(semId_, 0, IPC_RMID);
        throw std::runtime_error(std::string("shmget: ") + std::strerror(errno));
    }
    void* at = shmat(shmId_, nullptr, 0);
    // Marked for removal at once: it goes away with the last detach, also
    // when the test process dies.
    shmctl(shmId_, IPC_RMID, nullptr);
    if (at == reinterpret_cast<void*>(-1)) {
        semctl(semId_, 0, IPC_RMID);
        throw std::runtime_error(std::string("shmat: ") + std::strerror(errno));
    }
    shm_ = static_cast<HWCountsShared*>(at);
    // The kernel hands out new segments zero-filled, so the samples behind the head need no
    // clearing.
    std::memset(shm_, 0, TAVIX_COUNTERS_HEAD_SIZE);
    shm_->capacity = TAVIX_COUNTERS_RING_CAPACITY;
}

CountersSegment::~CountersSegment() {
    if (shm_ != nullptr) shmdt(shm_);
    removeSemaphore();
}

void CountersSegment::removeSemaphore() {
    if (semId_ >= 0) semctl(semId_, 0, IPC_RMID);
    // Makes a second call harmless, such as the destructor's after an early removal by the test.
    semId_ = -1;
}

// Gives -1 once the semaphore is removed, as semctl then fails.
int CountersSegment::units() const { return semctl(semId_, 0, GETVAL); }

void CountersSegment::attach(TavixHandle& handle) const {
    std::memset(&handle, 0, sizeof handle);
    pthread_mutex_init(&handle.apiMutex, nullptr);
    handle.apiMutexReady = 1;
    handle.initialized = 1;
    handle.countersSemId = semId_;
    handle.countersSegment = shm_;
    // The memset left 0 here, which can be a real semaphore id.
    handle.layoutSemId = -1;
}

void CountersSegment::fillSlot(uint16_t slot, uint64_t timestamp) const {
    HWCountsSample& s = shm_->samples[slot];
    std::memset(&s, 0, sizeof s);
    s.timestamp = timestamp;
    s.sysmon.temp = static_cast<uint16_t>(slot);
}

void CountersSegment::setRing(uint16_t oldest, uint16_t next) const {
    shm_->oldest = oldest;
    shm_->next = next;
}

}  // namespace tavixtest
