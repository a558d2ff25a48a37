// rootpath.cpp - the root-prefix helper and the library's small shared helpers.
//
// TAVIX_ROOT is read on every call: child processes inherit it, and a test
// process may set it before its first library call.
#include "core/rootpath.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/time.h>

#include "tavix.h"

namespace tavix {

std::string_view RootPrefix() {
    const char* root = std::getenv("TAVIX_ROOT");
    if (root == nullptr) return {};
    return root;
}

std::string RootPath(std::string_view appliancePath) {
    std::string out(RootPrefix());
    // A root given with a trailing slash must not double the separator.
    while (!out.empty() && out.back() == '/' && !appliancePath.empty() && appliancePath.front() == '/')
        out.pop_back();
    out.append(appliancePath);
    return out;
}

}  // namespace tavix

extern "C" {

const uint32_t g_TapVersion[4] = {1, 0, 15, 0};
const char g_szTapVersion[] = "1.0.15.0";

int TavixRootPath(const char* path, char* out, size_t outSize) {
    if (out == nullptr || outSize == 0) return 0;
    out[0] = '\0';
    if (path == nullptr) return 0;
    std::string full = tavix::RootPath(path);
    if (full.size() + 1 > outSize) return 0;
    std::memcpy(out, full.c_str(), full.size() + 1);
    return 1;
}

uint64_t GetTimeMs(void) {
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0) return 0;
    return static_cast<uint64_t>(tv.tv_sec) * 1000u + static_cast<uint64_t>(tv.tv_usec) / 1000u;
}

void MsToTimespec(uint64_t ms, struct timespec* out) {
    if (out == nullptr) return;
    out->tv_sec = static_cast<time_t>(ms / 1000u);
    out->tv_nsec = static_cast<long>((ms % 1000u) * 1000000u);
}

void SleepMs(uint32_t ms) {
    struct timespec ts;
    MsToTimespec(ms, &ts);
    nanosleep(&ts, nullptr);
}

void AddMsToTimespec(uint32_t ms, struct timespec* ts) {
    if (ts == nullptr) return;
    ts->tv_sec += static_cast<time_t>(ms / 1000u);
    ts->tv_nsec += static_cast<long>((ms % 1000u) * 1000000u);
    if (ts->tv_nsec > 999999999L) {
        ts->tv_sec += 1;
        ts->tv_nsec -= 1000000000L;
    }
}

unsigned long ParseCountedUInt(const char* text, size_t length, const char** end, int base) {
    if (end != nullptr) *end = text;
    if (text == nullptr) return 0;
    char digits[16];
    size_t n = length < 15 ? length : 15;
    std::memcpy(digits, text, n);
    digits[n] = '\0';
    char* stop = digits;
    unsigned long value = std::strtoul(digits, &stop, base);
    if (end != nullptr) *end = text + (stop - digits);
    return value;
}

}  // extern "C"
