// wholefile.cpp - small whole-file helpers over the locked opens.
//
// Writing a file whole, reading a buffer or a number from one, copying one
// file over another and creating a temporary file. Rewrites go through
// ReplaceLockedFile, so a failed write leaves the old content.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/lockedfile.h"
#include "core/rootpath.h"
#include "tavix.h"

namespace {

// Reads, writes and copies files through the locking opens and creates temporary files under fresh
// names. Descriptors sit in tavix::UniqueFd, so early returns close them. Most functions answer 1
// or 0, but ReadBufferFromFile returns a byte count or -1, and MakeTempFileName the length of the
// name or 0.
constexpr size_t kCopyBlock = 8192;
constexpr size_t kTempNameSize = 252;
constexpr int kTempAttempts = 100;

}  // namespace

extern "C" {

int WriteBufferToFile(const char* path, const void* data, size_t length, int truncate) {
    if (path == nullptr || (data == nullptr && length > 0)) return 0;
    if (truncate) {
        return tavix::ReplaceFile(path, std::span<const char>(static_cast<const char*>(data), length)) ? 1 : 0;
    }
    tavix::UniqueFd fd(OpenFileWriteLock(path, 0));
    if (!fd) return 0;
    // The end is taken after the lock is held, so another writer that honours the lock cannot move
    // it; it is also the length to cut back to when the append fails.
    off_t end = lseek(fd.get(), 0, SEEK_END);
    if (!tavix::WriteAll(fd.get(), data, length)) {
        // Take back a partial append rather than leave half a record.
        int err = errno;
        if (end >= 0) (void)!ftruncate(fd.get(), end);
        errno = err;
        return 0;
    }
    // Some file systems report a write error at close, so a failed close fails the write.
    return fd.close() ? 1 : 0;
}

int ReadBufferFromFile(const char* path, void* buffer, size_t size) {
    if (path == nullptr || (buffer == nullptr && size > 0)) return -1;
    tavix::UniqueFd fd(OpenFileReadLock(path));
    if (!fd) return -1;
    ssize_t n;
    do {
        // One successful read is enough here: a longer file yields its first size bytes, and no
        // terminator is added.
        n = read(fd.get(), buffer, size);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : static_cast<int>(n);
}

int ReadIntegerFromFile(const char* path, unsigned long* out) {
    if (out == nullptr) return 0;
    char text[64];
    int n = ReadBufferFromFile(path, text, sizeof text - 1);
    if (n <= 0) return 0;
    text[n] = '\0';
    // strtoul would skip blanks and take a sign, turning "-1" into a huge number. Text after the
    // digits is ignored, so "42\n" gives 42.
    if (text[0] < '0' || text[0] > '9') return 0;
    *out = std::strtoul(text, nullptr, 10);
    return 1;
}

int CopyFile(const char* from, const char* to) {
    if (from == nullptr || to == nullptr) return 0;
    tavix::UniqueFd source(OpenFileReadLock(from));
    if (!source) return 0;
    // The target's lock would wait for our own lock on the source for ever.
    struct stat src, dst;
    if (fstat(source.get(), &src) != 0) return 0;
    // Device and inode also match when the two paths differ but lead to one file through a hard or
    // symbolic link.
    if (stat(to, &dst) == 0 && dst.st_dev == src.st_dev && dst.st_ino == src.st_ino) {
        errno = EINVAL;
        return 0;
    }
    tavix::UniqueFd target = tavix::OpenLockedOrWarn(to, O_WRONLY | O_CREAT, tavix::LockKind::Exclusive);
    if (!target) return 0;
    bool ok = tavix::ReplaceLockedFile(target.get(), to, [&](int fd) {
        // The callback takes over the descriptor, so it is closed on the failing returns as well.
        tavix::UniqueFd out(fd);
        char block[kCopyBlock];
        size_t total = 0;
        for (;;) {
            ssize_t n = read(source.get(), block, sizeof block);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            if (n == 0) break;
            if (!tavix::WriteAll(fd, block, static_cast<size_t>(n))) return false;
            total += static_cast<size_t>(n);
        }
        if (total == 0) {
            errno = ENODATA;  // an empty source is a failed copy
            return false;
        }
        return out.close();
    });
    return ok ? 1 : 0;
}

// The buffer must hold 252 bytes, the bound given to snprintf. On success the named file already
// exists, empty and with mode 0600.
int MakeTempFileName(char* buffer, const char* prefix, const char* extension) {
    if (buffer == nullptr) return 0;
    buffer[0] = '\0';
    if (prefix == nullptr || extension == nullptr || std::strchr(prefix, '/') || std::strchr(extension, '/')) {
        errno = EINVAL;
        return 0;
    }
    std::string dir = tavix::RootPath("/tmp");
    for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
        unsigned int number = 0;
        if (getrandom(&number, sizeof number, 0) != static_cast<ssize_t>(sizeof number)) return 0;
        int n = std::snprintf(buffer, kTempNameSize, "%s/%s-%x.%s", dir.c_str(), prefix, number, extension);
        // snprintf returns the length the full name needs, so a value of 252 or more means the
        // name was cut.
        if (n < 0 || static_cast<size_t>(n) >= kTempNameSize) {
            buffer[0] = '\0';
            errno = ENAMETOOLONG;
            return 0;
        }
        // O_EXCL makes the test for an existing name and the creation one step. A taken name leads
        // to a new random number; another error ends the loop.
        int fd = open(buffer, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            close(fd);
            return n;
        }
        if (errno != EEXIST) break;
    }
    buffer[0] = '\0';
    return 0;
}

}  // extern "C"
