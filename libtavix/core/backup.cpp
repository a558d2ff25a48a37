// backup.cpp - the exported backup and chunked restore.
//
// A backup streams the configuration archive to the caller and ends with the
// 20-byte trailer only when the whole archive was written, so a backup that
// failed part way can never be restored. A restore collects the upload in an
// exclusive temporary file, checks the gzip mark, the trailer and the whole
// gzip stream, extracts into a private staging directory with every member
// checked, and only then replaces the configuration (backup_archive.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/backup_archive.h"
#include "core/lockedfile.h"
#include "core/rootpath.h"
#include "tavix.h"

namespace {

constexpr const char kMsgTempFile[] = "Error creating temporary file - %d:%s";
constexpr const char kMsgStagingDir[] = "Error creating staging directory - %d:%s";
constexpr const char kMsgBadArgument[] = "Invalid argument to RestoreBackupFileBytes";
constexpr const char kMsgInvalid[] = "Invalid backup file";
constexpr const char kMsgWriteFailed[] = "Error writing %d bytes - %d:%s";
constexpr const char kMsgRefused[] = "Backup archive refused: %s";
constexpr const char kMsgApplyFailed[] = "Unable to apply backup: %s";
constexpr const char kMsgPutBack[] = "The previous configuration was put back";
constexpr const char kMsgNotPutBack[] = "The previous configuration could not be put back whole";
constexpr const char kMsgBackupFailed[] = "Unable to create backup: %s";
constexpr const char kMsgRestored[] = "Configuration backup restored";
// The two bytes that open every gzip stream.
constexpr const char kGzipMark[2] = {'\x1f', '\x8b'};
// Pieces of 1 MiB keep each length within the int that RestoreBackupFileBytes takes, however large
// the whole backup is.
constexpr size_t kWholeRestoreChunk = 1 << 20;

// Closes and removes the temporary file; the state keeps its failed mark.
void DropTempFile(RestoreBackupState* state) {
    // The descriptor doubles as the sign that a file exists: once it is -1, a further call neither
    // closes nor unlinks anything, so ending and then cancelling is harmless.
    if (state->fd >= 0) {
        close(state->fd);
        unlink(state->path);
    }
    state->fd = -1;
}

// The failed mark makes the error final: later chunks and EndRestoreBackupFile return 0 even if
// the caller goes on.
int FailChunk(RestoreBackupState* state) {
    DropTempFile(state);
    state->failed = 1;
    return 0;
}

// Keeps the last 20 bytes received.
void FollowTail(RestoreBackupState* state, const uint8_t* data, int length) {
    if (length >= BACKUP_TRAILER_SIZE) {
        std::memcpy(state->tail, data + length - BACKUP_TRAILER_SIZE, BACKUP_TRAILER_SIZE);
        state->tailLength = BACKUP_TRAILER_SIZE;
        return;
    }
    // The trailer may arrive split over several chunks. With 20 bytes held and 5 new ones, keep is
    // 15: the newest 15 move to the front and the 5 follow. With 8 held and 7 new, all 8 stay and
    // tailLength becomes 15.
    int keep = state->tailLength + length <= BACKUP_TRAILER_SIZE ? state->tailLength : BACKUP_TRAILER_SIZE - length;
    // Source and target lie in the same buffer and can overlap, hence memmove.
    std::memmove(state->tail, state->tail + state->tailLength - keep, static_cast<size_t>(keep));
    std::memcpy(state->tail + keep, data, static_cast<size_t>(length));
    state->tailLength = keep + length;
}

// Extracts the archive part of the temporary file into a fresh staging
// directory and applies it. Logs why it refused or failed.
bool ExtractAndApply(int fd, off_t archiveLength) {
    std::string why;
    // The whole stream is inflated once before anything is extracted, so a damaged or oversized
    // archive is refused without a staging directory being made.
    if (!tavix::CheckGzipStream(fd, archiveLength, &why)) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, kMsgInvalid);
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, kMsgRefused, why.c_str());
        return false;
    }
    std::string staging = tavix::RootPath(RESTORE_TEMP_TEMPLATE);
    // mkdtemp writes the final name into the string itself, and creates the directory with mode
    // 0700.
    if (mkdtemp(staging.data()) == nullptr) {
        int err = errno;
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, kMsgStagingDir, err, strerror(err));
        return false;
    }
    // From here on failures are logged and fall through instead of returning, so that the staging
    // directory is removed on every outcome.
    bool ok = false;
    tavix::UniqueFd stagingFd(open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    tavix::StagedArchive staged;
    if (!stagingFd) {
        int err = errno;
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, kMsgStagingDir, err, strerror(err));
    } else if (!tavix::StageArchiveFile(fd, archiveLength, stagingFd.get(), &staged, &why)) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, kMsgInvalid);
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, kMsgRefused, why.c_str());
    } else if (bool restored = false; !tavix::ApplyStaged(staged, stagingFd.get(), &why, &restored)) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, kMsgApplyFailed, why.c_str());
        // ApplyStaged sets restored when its rollback put back every entry; otherwise the log says
        // that the live configuration may be mixed.
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, restored ? kMsgPutBack : kMsgNotPutBack);
    } else {
        ok = true;
    }
    stagingFd.reset();
    // RemoveTreeAt wants an open parent and a bare name, so the path is split at its last slash. A
    // failed cleanup does not change the result.
    size_t slash = staging.rfind('/');
    tavix::UniqueFd parent(open(staging.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent) tavix::RemoveTreeAt(parent.get(), staging.c_str() + slash + 1);
    return ok;
}

}  // namespace

extern "C" {

int CreateBackupFile(BackupWriterFn writer, void* user) {
    if (writer == nullptr) return 0;
    // The archive's bytes go to the writer in pieces of at most 512.
    auto out = [&](const void* data, size_t length) {
        const char* p = static_cast<const char*>(data);
        while (length > 0) {
            // An archive block of 1300 bytes reaches the writer as 512, 512 and 276.
            size_t piece = length < BACKUP_PIECE_SIZE ? length : BACKUP_PIECE_SIZE;
            writer(user, p, static_cast<int>(piece));
            p += piece;
            length -= piece;
        }
    };
    std::string why;
    // The writer may already have received part of the archive by now; the caller has to discard
    // it when the result is 0.
    if (!tavix::WriteConfigArchive(out, &why)) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, kMsgBackupFailed, why.c_str());
        return 0;
    }
    writer(user, BACKUP_TRAILER, BACKUP_TRAILER_SIZE);
    return 1;
}

int BeginRestoreBackupFile(RestoreBackupState* state) {
    if (state == nullptr) return 0;
    std::memset(state, 0, sizeof *state);
    // The memset leaves 0, which is a valid descriptor. With -1 in place, ending or cancelling
    // after a failed begin closes nothing.
    state->fd = -1;
    std::string path = tavix::RootPath(RESTORE_TEMP_TEMPLATE);
    if (path.size() >= sizeof state->path) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, kMsgTempFile, ENAMETOOLONG, strerror(ENAMETOOLONG));
        return 0;
    }
    // The template goes into the state first because mkostemp fills in the name there, and
    // DropTempFile later unlinks by that name.
    std::memcpy(state->path, path.c_str(), path.size() + 1);
    state->fd = mkostemp(state->path, O_CLOEXEC);  // exclusive, mode 0600
    if (state->fd < 0) {
        int err = errno;
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, kMsgTempFile, err, strerror(err));
        state->path[0] = '\0';
        return 0;
    }
    state->expectMagic = 1;
    return 1;
}

int RestoreBackupFileBytes(RestoreBackupState* state, const void* data, int length) {
    if (state == nullptr || data == nullptr) {
        OutputLogU(LOG_SEV_WARN, LOG_CAT_NONE, kMsgBadArgument);
        return 0;
    }
    // A bad argument or negative length is refused without marking the restore failed, so the
    // caller may continue with a proper chunk.
    if (state->failed || state->fd < 0 || length < 0) return 0;
    if (length == 0) return 1;
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (state->expectMagic) {
        // The mark is looked for in the first non-empty chunk only, which must therefore hold at
        // least two bytes.
        if (length < 2 || std::memcmp(bytes, kGzipMark, 2) != 0) {
            OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, kMsgInvalid);
            return FailChunk(state);
        }
        state->expectMagic = 0;
    }
    int left = length;
    const uint8_t* p = bytes;
    while (left > 0) {
        ssize_t n = write(state->fd, p, static_cast<size_t>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of 0 bytes is treated as a full disk; otherwise the loop could run forever.
            int err = n < 0 ? errno : ENOSPC;
            OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, kMsgWriteFailed, left, err, strerror(err));
            return FailChunk(state);
        }
        p += n;
        left -= static_cast<int>(n);
    }
    // Uses the chunk's start, since p has moved to its end, and runs only once the chunk is fully
    // written, so tail and file agree.
    FollowTail(state, bytes, length);
    return 1;
}

int EndRestoreBackupFile(RestoreBackupState* state) {
    if (state == nullptr) return 0;
    if (state->fd < 0 || state->failed) {
        DropTempFile(state);
        return 0;
    }
    // A tailLength below 20 means that fewer than 20 bytes arrived in all.
    if (state->tailLength != BACKUP_TRAILER_SIZE || std::memcmp(state->tail, BACKUP_TRAILER, BACKUP_TRAILER_SIZE) != 0) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, kMsgInvalid);
        DropTempFile(state);
        return 0;
    }
    struct stat st;
    // The size must exceed the trailer, so at least one archive byte remains. fsync comes first to
    // bring out delayed write errors before the file is read back.
    bool ok = fsync(state->fd) == 0 && fstat(state->fd, &st) == 0 && st.st_size > BACKUP_TRAILER_SIZE;
    if (!ok) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, kMsgInvalid);
    } else {
        // An upload of 10020 bytes leaves 10000 for the archive. It is read with pread from offset
        // 0, so the position left by the writes does not matter.
        ok = ExtractAndApply(state->fd, st.st_size - BACKUP_TRAILER_SIZE);
    }
    DropTempFile(state);
    return ok ? 1 : 0;
}

void CancelRestoreBackupFile(RestoreBackupState* state) {
    if (state != nullptr) DropTempFile(state);
}

int RestoreBackupFile(const void* data, size_t length) {
    if (data == nullptr) return 0;
    RestoreBackupState state;
    if (!BeginRestoreBackupFile(&state)) return 0;
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        size_t piece = length < kWholeRestoreChunk ? length : kWholeRestoreChunk;
        // No cleanup is needed at the break: the chunk has marked the state failed, and
        // EndRestoreBackupFile then returns 0. Empty data skips the loop and is refused there for
        // want of a trailer.
        if (!RestoreBackupFileBytes(&state, p, static_cast<int>(piece))) break;
        p += piece;
        length -= piece;
    }
    if (!EndRestoreBackupFile(&state)) return 0;
    OutputLogU(LOG_SEV_INFO, LOG_CAT_USER, kMsgRestored);
    return 1;
}

}  // extern "C"
