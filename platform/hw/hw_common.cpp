// hw_common.cpp - the parts of the platform layer that both builds share.
//
// Physical memory and the clock helpers behave the same in both builds: the
// sim's "/dev/mem" is a plain file read at the same offsets.
#include "hw_common.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "tavix.h"

namespace hw {

int PhysMemOpen(const char* path) {
    std::string full = TavixRootedPath(path);
    if (full.empty()) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return ::open(full.c_str(), O_RDONLY | O_SYNC | O_CLOEXEC);
}

const volatile void* PhysMemMap(int fd, size_t length, uint64_t physAddress) {
    void* p = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(physAddress));
    return p == MAP_FAILED ? nullptr : p;
}

void PhysMemUnmap(const volatile void* mapping, size_t length) {
    if (mapping != nullptr) ::munmap(const_cast<void*>(mapping), length);
}

int PhysMemClose(int fd) { return ::close(fd); }

uint64_t MonotonicMs() {
    struct timespec ts {};
    if (ClockGetTime(CLOCK_MONOTONIC, &ts) != 0) return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint32_t UptimeSeconds() { return static_cast<uint32_t>(MonotonicMs() / 1000u); }

int ReadBootEnvLineWith(const std::string& command, char* line, size_t size) {
    if (line == nullptr || size == 0) return 0;
    line[0] = '\0';
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return 0;
    if (std::fgets(line, static_cast<int>(size), p) == nullptr) line[0] = '\0';
    ::pclose(p);
    return 1;
}

}  // namespace hw
