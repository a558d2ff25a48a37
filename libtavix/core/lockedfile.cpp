// lockedfile.cpp - whole-file OFD locks, locked opens and atomic rewrites.
//
// The exported OpenFile*Lock functions and the internal helpers of
// lockedfile.h: one place that knows how a shared file is locked, re-checked
// after locking, and replaced without ever being half written.
#include "core/lockedfile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "tavix.h"

namespace tavix {

namespace {

constexpr const char kMsgReadLock[] = "Unable to set read lock on file: %s - %d:%s";
constexpr const char kMsgWriteLock[] = "Unable to set write lock on file: %s - %d:%s";

// Waits for an OFD lock on the whole file.
bool LockWholeFile(int fd, LockKind kind) {
    struct flock fl {};
    fl.l_type = kind == LockKind::Shared ? F_RDLCK : F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;  // to the end, however far the file grows
    while (fcntl(fd, F_OFD_SETLKW, &fl) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

// Whether path still names the inode open on fd.
bool PathNamesFile(const char* path, int fd) {
    struct stat byPath, byFd;
    if (fstat(fd, &byFd) != 0) return false;
    if (stat(path, &byPath) != 0) return false;
    return byPath.st_dev == byFd.st_dev && byPath.st_ino == byFd.st_ino;
}

}  // namespace

UniqueFd OpenLockedOrWarn(const char* path, int flags, LockKind kind) {
    bool lockFailed = false;
    UniqueFd fd = OpenLocked(path, flags, kind, &lockFailed);
    if (!fd && lockFailed) {
        int err = errno;
        OutputLogU(LOG_SEV_WARN, LOG_CAT_NONE, kind == LockKind::Shared ? kMsgReadLock : kMsgWriteLock, path, err,
                   strerror(err));
        errno = err;
    }
    return fd;
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

int UniqueFd::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

bool UniqueFd::close() {
    if (fd_ < 0) return true;
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0;
}

void UniqueFd::reset() {
    if (fd_ >= 0) {
        int err = errno;  // cleanup must not hide the error being reported
        ::close(fd_);
        errno = err;
    }
    fd_ = -1;
}

UniqueFd OpenLocked(const char* path, int flags, LockKind kind, bool* lockFailed) {
    if (lockFailed) *lockFailed = false;
    if (path == nullptr || (flags & O_TRUNC)) {
        errno = EINVAL;
        return UniqueFd();
    }
    for (;;) {
        UniqueFd fd(::open(path, flags | O_CLOEXEC, kNewFileMode));
        if (!fd) return fd;
        if (!LockWholeFile(fd.get(), kind)) {
            if (lockFailed) *lockFailed = true;
            fd.reset();
            return fd;
        }
        if (PathNamesFile(path, fd.get())) return fd;
        // Replaced or removed while we waited: our lock is on a file nobody
        // reaches by this path any more.
    }
}

bool WriteAll(int fd, const void* data, size_t length) {
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t n = ::write(fd, p, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool ReplaceLockedFile(int lockedFd, const char* path, const ContentWriter& write) {
    struct stat old;
    if (path == nullptr || fstat(lockedFd, &old) != 0) {
        if (path == nullptr) errno = EINVAL;
        return false;
    }
    std::string target(path);
    size_t slash = target.rfind('/');
    std::string dir = slash == std::string::npos ? "." : target.substr(0, slash == 0 ? 1 : slash);
    std::string temp = (slash == std::string::npos ? std::string() : target.substr(0, slash + 1)) + "." +
                       target.substr(slash == std::string::npos ? 0 : slash + 1) + ".XXXXXX";
    UniqueFd tempFd(mkostemp(temp.data(), O_CLOEXEC));
    if (!tempFd) return false;
    auto fail = [&] {
        int err = errno;
        tempFd.reset();
        ::unlink(temp.c_str());
        errno = err;
        return false;
    };
    if (fchown(tempFd.get(), old.st_uid, old.st_gid) != 0) {
        // Only root can give a file away; a member of the file's group keeps
        // the group, through which the appliance's programs share the file.
        (void)!fchown(tempFd.get(), static_cast<uid_t>(-1), old.st_gid);
    }
    if (fchmod(tempFd.get(), old.st_mode & 07777) != 0) return fail();
    int forWriter = fcntl(tempFd.get(), F_DUPFD_CLOEXEC, 0);
    if (forWriter < 0) return fail();
    errno = 0;
    if (!write(forWriter)) {
        if (errno == 0) errno = EIO;
        return fail();
    }
    if (fsync(tempFd.get()) != 0) return fail();
    if (!tempFd.close()) return fail();
    if (::rename(temp.c_str(), path) != 0) return fail();
    // Make the rename itself durable; the content is already on disk.
    UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd) (void)fsync(dirFd.get());
    return true;
}

bool ReplaceLockedFile(int lockedFd, const char* path, std::span<const char> content) {
    return ReplaceLockedFile(lockedFd, path, [content](int fd) {
        UniqueFd own(fd);
        return WriteAll(fd, content.data(), content.size()) && own.close();
    });
}

bool ReplaceFile(const char* path, std::span<const char> content) {
    UniqueFd fd = OpenLocked(path, O_RDWR | O_CREAT, LockKind::Exclusive);
    if (!fd) return false;
    return ReplaceLockedFile(fd.get(), path, content);
}

}  // namespace tavix

extern "C" {

int OpenFileReadLock(const char* path) {
    return tavix::OpenLockedOrWarn(path, O_RDONLY, tavix::LockKind::Shared).release();
}

int OpenFileWriteLock(const char* path, int truncate) {
    int flags = truncate ? O_WRONLY | O_CREAT : O_RDWR | O_APPEND | O_CREAT;
    int fd = tavix::OpenLockedOrWarn(path, flags, tavix::LockKind::Exclusive).release();
    if (fd >= 0 && truncate && ftruncate(fd, 0) != 0) {
        tavix::UniqueFd drop(fd);
        return -1;
    }
    return fd;
}

int OpenFileReadWriteLock(const char* path) {
    return tavix::OpenLockedOrWarn(path, O_RDWR | O_CREAT, tavix::LockKind::Exclusive).release();
}

}  // extern "C"
