// files.cpp - reading and replacing the library's files through the device
// library's locked-file helpers, and the change lock.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal.h"
#include "tavix.h"

namespace muren {
namespace {

// Reads files whole and replaces them whole, first making the directory and a private empty file
// where these are missing. An empty path stands for one that did not fit and is refused before any
// file is touched. WriteWholeFile takes no ChangeLock itself, so a read, change and write sequence
// is serialised only while its caller holds one. Nothing here throws on a failed file call:
// callers must look at the result, or at held() for the lock.
constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0750;

// Makes the file 0600 before its first content arrives; the device library's
// rewrite keeps the mode of the file it replaces.
bool CreatePrivate(const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, kFileMode);
    if (fd < 0) return false;
    // The umask can narrow the mode given to open, and a file that already exists keeps its own,
    // so the mode is set again here.
    bool ok = fchmod(fd, kFileMode) == 0;
    return close(fd) == 0 && ok;
}

}  // namespace

std::string HostPath(const char* appliancePath) { return TavixRootedPath(appliancePath); }

FileStamp StampOf(const std::string& path) {
    FileStamp stamp;
    struct stat st;
    // Any stat failure, not just a missing file, gives the default stamp, so two failed looks
    // compare equal.
    if (stat(path.c_str(), &st) != 0) return stamp;
    stamp.exists = true;
    stamp.dev = st.st_dev;
    stamp.ino = st.st_ino;
    stamp.size = st.st_size;
    stamp.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return stamp;
}

ReadResult ReadWholeFile(const std::string& path, std::string& out, FileStamp* stamp) {
    out.clear();
    if (stamp) *stamp = FileStamp{};
    if (path.empty()) return ReadResult::Failed;
    struct stat st;
    if (stat(path.c_str(), &st) != 0 && errno == ENOENT) return ReadResult::Missing;
    int fd = OpenFileReadLock(path.c_str());
    if (fd < 0) return errno == ENOENT ? ReadResult::Missing : ReadResult::Failed;
    ReadResult result = ReadResult::Failed;
    // The stamp is taken from the open descriptor, so it describes the file being read even if the
    // path is replaced meanwhile. It is filled in only after reading to the end; on Failed, out
    // may hold part of the content.
    if (fstat(fd, &st) == 0) {
        char buffer[4096];
        for (;;) {
            ssize_t n = read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            if (n == 0) {
                result = ReadResult::Ok;
                break;
            }
            out.append(buffer, static_cast<size_t>(n));
        }
        if (stamp && result == ReadResult::Ok) {
            stamp->exists = true;
            stamp->dev = st.st_dev;
            stamp->ino = st.st_ino;
            stamp->size = st.st_size;
            stamp->mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        }
    }
    close(fd);
    return result;
}

bool EnsureAuthDir() {
    std::string dir = HostPath(kAuthDir);
    // Starts at 1 to skip the leading slash: "/r/var/auth" makes "/r", then "/r/var", and leaves
    // the last part to the stricter mode below.
    if (dir.empty()) return false;
    // Parents first: the root prefix may be a fresh directory.
    for (size_t slash = dir.find('/', 1); slash != std::string::npos; slash = dir.find('/', slash + 1)) {
        std::string parent = dir.substr(0, slash);
        if (mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    if (mkdir(dir.c_str(), kDirMode) != 0 && errno != EEXIST) return false;
    struct stat st;
    // EEXIST is also reported when a plain file has the name, hence the directory check.
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool WriteWholeFile(const std::string& path, std::string_view content) {
    if (path.empty() || !EnsureAuthDir()) return false;
    struct stat st;
    if (stat(path.c_str(), &st) != 0 && !CreatePrivate(path)) return false;
    return WriteBufferToFile(path.c_str(), content.data(), content.size(), 1) == 1;
}

ChangeLock::ChangeLock() {
    if (!EnsureAuthDir()) return;
    std::string path = HostPath(kLockFile);
    struct stat st;
    if (path.empty() || (stat(path.c_str(), &st) != 0 && !CreatePrivate(path))) return;
    fd_ = OpenFileWriteLock(path.c_str(), 0);
}

ChangeLock::~ChangeLock() {
    if (fd_ >= 0) close(fd_);
}

}  // namespace muren
