// lockedfile.h - whole-file locks and atomic rewrites shared by the library.
//
// Every shared file of the appliance (saved objects, configuration files,
// alerts, compiled layouts) is opened through OpenLocked and, when rewritten,
// replaced whole through ReplaceLockedFile, so that:
//   - locks are open-file-description locks (F_OFD_SETLKW): they exclude other
//     processes and other threads of this process alike, and closing some other
//     descriptor of the same file does not drop them;
//   - a rewrite never leaves a half-written file: the new content goes to a
//     temporary file in the same directory, which is renamed over the old one
//     while the old one's exclusive lock is held;
//   - a process that waited for the lock of a file that was replaced meanwhile
//     does not work on the old, unlinked inode: OpenLocked re-checks after
//     locking that the path still names the locked file and reopens if not.
// A lock belongs to the open file description, so a child forked while the
// lock is held shares it until it closes its copy of the descriptor (every
// descriptor here is O_CLOEXEC, so exec drops it).
#pragma once

#include <sys/types.h>

#include <functional>
#include <span>

namespace tavix {

// Mode of files the library creates (before the umask): the appliance's
// programs share them through their group; nobody else reads or writes them.
inline constexpr mode_t kNewFileMode = 0660;

enum class LockKind { Shared, Exclusive };

// Owns one descriptor and closes it when it goes away. Move-only.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    // Gives the descriptor up without closing it.
    int release();
    // Closes now; false (errno set) when close() reported an error.
    bool close();
    void reset();

private:
    int fd_ = -1;
};

// Opens path with the open(2) flags (O_CREAT creates with kNewFileMode;
// O_CLOEXEC is always added) and waits, without a time-out, for a lock of the
// given kind on the whole file. After locking it checks that path still names
// the locked inode and, when it does not (the file was replaced or removed
// while we waited), closes and starts again. O_TRUNC is refused (EINVAL): a
// caller that empties a file does so only once it holds the lock.
//
// What it opens must be a regular file: a directory, a FIFO or a device in
// its place is refused at once (EISDIR or EINVAL), never waited on. A path
// named inside one of the configuration directories ("/var/auth",
// "/var/hwconfig", "/var/kelsh", "/var/veltro") must lead, with its links
// followed, inside one of them (EACCES otherwise). Both refusals are logged
// at ERROR with the path.
//
// Failure: an invalid descriptor with errno set; *lockFailed (when given) tells
// a failed lock (the caller logs it) from a failed open (no message).
UniqueFd OpenLocked(const char* path, int flags, LockKind kind, bool* lockFailed = nullptr);

// OpenLocked that logs a failed lock at WARN, as the exported OpenFile*Lock
// functions do: "Unable to set read lock on file: ..." for a shared lock,
// "Unable to set write lock on file: ..." for an exclusive one.
UniqueFd OpenLockedOrWarn(const char* path, int flags, LockKind kind);

// Writes the new content into the descriptor of the temporary file. The
// descriptor is the callback's own (a duplicate): it may hand it to gzdopen
// and must close it (gzclose does) on every path. It returns true only when
// every write and the close succeeded (for gzip: gzwrite results and
// gzclose() == Z_OK).
using ContentWriter = std::function<bool(int fd)>;

// Replaces the whole content of the file at path, whose exclusive lock the
// caller holds on lockedFd (from OpenLocked(path, ..., Exclusive)). The temp
// file ".<name>.XXXXXX" in path's directory gets the content, the old file's
// mode and its owner and group (its group only, when the process may not give
// the file away), is fsynced, closed and renamed over path; the caller then closes
// lockedFd, which releases waiters: they find path renamed and reopen.
//
// true on success. On failure (errno set) the temporary file is removed and the
// old content stays as it was. Nothing is logged: the caller names the file.
bool ReplaceLockedFile(int lockedFd, const char* path, const ContentWriter& write);
bool ReplaceLockedFile(int lockedFd, const char* path, std::span<const char> content);

// Opens (creating) and locks path exclusively, replaces its content and closes
// it: the whole rewrite of a file in one call. Same result as above.
bool ReplaceFile(const char* path, std::span<const char> content);

// write(2) until all bytes are out; false (errno set, ENOSPC for a write that
// made no progress) when any write fails.
bool WriteAll(int fd, const void* data, size_t length);

}  // namespace tavix
