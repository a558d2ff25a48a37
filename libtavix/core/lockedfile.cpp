// lockedfile.cpp - whole-file OFD locks, locked opens and atomic rewrites.
//
// The exported OpenFile*Lock functions and the internal helpers of
// lockedfile.h: one place that knows how a shared file is locked, re-checked
// after locking, and replaced without ever being half written.
#include "core/lockedfile.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/backup_archive.h"
#include "core/rootpath.h"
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

constexpr const char kMsgLeaves[] = "Refused to open %s: it leads outside the configuration directories";
constexpr const char kMsgNotRegular[] = "Refused to open %s: not a regular file";
constexpr int kMaxLinkHops = 40;  // as the kernel follows

std::string ParentOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string RealPath(const std::string& path) {
    char* real = realpath(path.c_str(), nullptr);
    if (real == nullptr) return {};
    std::string out(real);
    free(real);
    return out;
}

// Where path leads with every link followed, its last component too even
// when nothing stands there yet (an open that creates makes it there); ""
// when that cannot be told (a missing directory, a loop of links).
std::string WherePathLeads(std::string path) {
    for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            std::string name = path.substr(path.rfind('/') + 1);
            if (name.empty() || name == "." || name == "..") return RealPath(path);
            std::string dir = RealPath(ParentOf(path));
            if (dir.empty()) return {};
            return (dir == "/" ? "" : dir) + "/" + name;
        }
        char target[4096];
        ssize_t n = readlink(path.c_str(), target, sizeof target);
        if (n <= 0 || n == static_cast<ssize_t>(sizeof target)) return {};
        std::string text(target, static_cast<size_t>(n));
        path = text.front() == '/' ? text : ParentOf(path) + "/" + text;
    }
    return {};
}

// Whether path, named inside one of the configuration directories, leads
// outside all of them once its links are followed (the directories
// themselves may be links the platform set up: they are followed too).
bool LeavesConfigDirs(const char* path) {
    std::string_view named(path);
    for (const char* top : kBackupTopDirs) {
        std::string base = RootPath(std::string("/") + top) + "/";
        if (named.size() <= base.size() || named.compare(0, base.size(), base) != 0) continue;
        std::string where = WherePathLeads(path);
        if (where.empty()) return false;  // the open itself fails
        for (const char* other : kBackupTopDirs) {
            std::string real = RealPath(RootPath(std::string("/") + other));
            if (!real.empty() && where.size() > real.size() && where.compare(0, real.size(), real) == 0 &&
                where[real.size()] == '/')
                return false;
        }
        return true;
    }
    return false;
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
    if (LeavesConfigDirs(path)) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, kMsgLeaves, path);
        errno = EACCES;
        return UniqueFd();
    }
    for (;;) {
        // Never waits in open for a FIFO or a device standing where a file
        // belongs: it is refused at once, as a directory is.
        UniqueFd fd(::open(path, flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, kNewFileMode));
        struct stat st;
        if (!fd && errno == ENXIO) st.st_mode = S_IFIFO;  // a FIFO without a reader
        if (!fd && errno == EISDIR) st.st_mode = S_IFDIR;  // a directory opened to write
        if (!fd && errno != ENXIO && errno != EISDIR) return fd;
        if (fd && fstat(fd.get(), &st) != 0) return UniqueFd();
        if (!S_ISREG(st.st_mode)) {
            OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, kMsgNotRegular, path);
            errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
            return UniqueFd();
        }
        if (!(flags & O_NONBLOCK)) {
            int status = fcntl(fd.get(), F_GETFL);
            if (status < 0 || fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return UniqueFd();
        }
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
