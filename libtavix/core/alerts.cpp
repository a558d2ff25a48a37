// alerts.cpp - the alerts store: one binary file shared by every process.
//
// WriteAlert appends under the file's exclusive lock, first squeezing out the
// entries that were cleared; walks list, find and clear alerts in place. The
// layout of "/var/hwconfig/alerts" is described in tavix.h.
#include "core/alerts.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/lockedfile.h"
#include "core/rootpath.h"

namespace tavix {

namespace {

constexpr const char kAlertsPath[] = "/var/hwconfig/alerts";
constexpr const char kMsgOpen[] = "Unable to open %s for writing: %d - %s";
constexpr const char kMsgSeek[] = "Unable to seek in file: %d - %s";
constexpr const char kMsgHeader[] = "Unable to write alerts header: %d - %s";
constexpr const char kMsgTruncate[] = "Unable to truncate file: %d - %s";
constexpr const char kMsgEntry[] = "Unable to write entry: %d - %s";
constexpr const char kMsgCompactRead[] = "Error reading entry %u: %d - %s";
constexpr const char kMsgCompactWrite[] = "Error writing entry %u (%hu bytes): %d - %s";
constexpr const char kMsgCompactTruncate[] = "Error truncating file to %u bytes: %d - %s";
constexpr const char kMsgBadSize[] = "Entry %u has invalid message size: %hu";
constexpr const char kMsgReadEntry[] = "Unable to read entry %u: %d - %s";
constexpr const char kMsgWriteBack[] = "Error writing entry %u: %d - %s";

// Ids are the sequence number modulo this, so they run from 0 to 65534: sequence 65534 gives id
// 65534, 65535 gives 0 and 65536 gives 1.
constexpr uint32_t kIdModulus = 65535;
constexpr off_t kFirstEntry = sizeof(AlertsFileHeader);

// The context is handed back to the function untouched. The hook lives in process memory, so it
// hears only of alerts written through this process, not those other processes append.
struct NewAlertHook {
    void* context = nullptr;
    NewAlertFn function = nullptr;
};
NewAlertHook g_onNewAlert;

// The message length sits in the upper bits of the flags and counts the terminating NUL, so it is
// also the number of message bytes that follow the head on disk.
uint16_t MessageLength(uint16_t flags) { return static_cast<uint16_t>(flags >> ALERT_FLAG_LENGTH_SHIFT); }

// errno is taken before logging, which may change it, and put back afterwards so that callers can
// still read the original error.
void LogErrno(const char* format) {
    int err = errno;
    OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, format, err, strerror(err));
    errno = err;
}

// A short read counts as a failure and sets EIO. Walks rely on this to stop: at the end of the
// file pread gives 0 bytes, which is not a whole head. A request for 0 bytes succeeds.
bool ReadExact(int fd, void* buffer, size_t size, off_t offset) {
    ssize_t n = pread(fd, buffer, size, offset);
    if (n >= 0 && static_cast<size_t>(n) != size) errno = EIO;
    return n >= 0 && static_cast<size_t>(n) == size;
}

// A short write is not continued but reported as ENOSPC. Like ReadExact it works at an explicit
// offset and leaves the file position alone.
bool WriteExact(int fd, const void* buffer, size_t size, off_t offset) {
    ssize_t n = pwrite(fd, buffer, size, offset);
    if (n >= 0 && static_cast<size_t>(n) != size) errno = ENOSPC;
    return n >= 0 && static_cast<size_t>(n) == size;
}

}  // namespace

// Takes one pass with a read and a write position. With entries of 26 (live), 36 (cleared) and 20
// bytes (live) behind the header, writePos is set to 26 past the header at the second, the third
// moves there from 62, and the file is cut at 46 past the header.
bool CompactAlertsFile(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    off_t readPos = kFirstEntry;
    off_t writePos = -1;  // where the next live entry moves to, once one was skipped
    AlertHead head;
    while (ReadExact(fd, &head, sizeof head, readPos)) {
        uint16_t length = MessageLength(head.flags);
        off_t size = static_cast<off_t>(sizeof head) + length;
        // The first test keeps size within the entry buffer used below; the second catches a
        // message that runs past the end of the file. The size from fstat stays right during the
        // loop because entries only move towards the front.
        if (length > ALERT_MESSAGE_SIZE || readPos + size > st.st_size) {
            // A damaged entry ends every walk: cut it off, or alerts appended
            // behind it would never be seen.
            OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, kMsgBadSize, head.id, length);
            // When an earlier entry was already skipped, writePos marks the end of the entries
            // moved so far, and the cut belongs there instead.
            if (writePos < 0) writePos = readPos;
            break;
        }
        if (head.flags & ALERT_FLAG_CLEARED) {
            // Only the first cleared entry sets the target. Later ones are just stepped over,
            // which widens the gap that live entries are moved across.
            if (writePos < 0) writePos = readPos;
        } else if (writePos >= 0) {
            char entry[sizeof(AlertHead) + ALERT_MESSAGE_SIZE];
            // The whole entry is in memory before it is written, so source and target may overlap,
            // as they do when a small cleared entry precedes a large live one.
            if (!ReadExact(fd, entry, static_cast<size_t>(size), readPos)) {
                int err = errno;
                OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, kMsgCompactRead, head.id, err, strerror(err));
                return false;
            }
            if (!WriteExact(fd, entry, static_cast<size_t>(size), writePos)) {
                int err = errno;
                OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, kMsgCompactWrite, head.id, static_cast<uint16_t>(size), err,
                           strerror(err));
                return false;
            }
            writePos += size;
        }
        readPos += size;
    }
    // writePos is still -1 when nothing was cleared or damaged, and the file is then left
    // untouched. When every entry was cleared, only the header remains.
    if (writePos >= 0 && ftruncate(fd, writePos) != 0) {
        int err = errno;
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, kMsgCompactTruncate, static_cast<unsigned>(writePos), err,
                   strerror(err));
        return false;
    }
    return lseek(fd, 0, SEEK_END) >= 0;
}

// The callback runs while the file is open and locked, so the time it takes is time the lock is
// held. The entry it gets is a local of the loop and must be copied if it is to outlive the call.
int InternalEnumerateAlerts(void* context, AlertWalkFn callback, bool writable) {
    if (callback == nullptr) return 0;
    std::string path = RootPath(kAlertsPath);
    UniqueFd fd(writable ? OpenFileReadWriteLock(path.c_str()) : OpenFileReadLock(path.c_str()));
    if (!fd) return 0;
    AlertsFileHeader header;
    // A file that a writable open has just created is still empty, so the walk ends here with 0.
    if (!ReadExact(fd.get(), &header, sizeof header, 0)) return 0;

    int result = 1;
    off_t offset = kFirstEntry;
    AlertHead head;
    for (int more = 1; more && ReadExact(fd.get(), &head, sizeof head, offset);) {
        uint16_t length = MessageLength(head.flags);
        // This must come before the message is read, since length decides how many bytes go into
        // entry.message. It also decides where the next head is looked for, so a bad value ends
        // the walk.
        if (length > ALERT_MESSAGE_SIZE) {
            OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, kMsgBadSize, head.id, length);
            result = 0;
            break;
        }
        AlertEntry entry;
        entry.timeMs = head.timeMs;
        entry.id = head.id;
        entry.flags = head.flags;
        if (!ReadExact(fd.get(), entry.message, length, offset + static_cast<off_t>(sizeof head))) {
            int err = errno;
            OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, kMsgReadEntry, head.id, err, strerror(err));
            result = 0;
            break;
        }
        // The stored length counts the NUL; a damaged or empty message still
        // reaches the callback terminated.
        entry.message[length > 0 ? length - 1 : 0] = '\0';
        int modified = 0;
        more = callback(context, &entry, &modified);
        // Only the flags are taken back from the entry, and this happens even when the callback
        // also stopped the walk. The flags hold the message length too: a callback must leave
        // those bits alone, or later walks would step to the wrong offset.
        if (writable && modified) {
            head.flags = entry.flags;
            if (!WriteExact(fd.get(), &head, sizeof head, offset)) {
                int err = errno;
                OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, kMsgWriteBack, head.id, err, strerror(err));
                result = 0;
                break;
            }
        }
        offset += static_cast<off_t>(sizeof head) + length;
    }
    // The close always runs, but its failure counts only for a writable walk, where it can mean
    // that a changed head was not stored.
    if (!fd.close() && writable) return 0;
    return result;
}

namespace {

struct ClearContext {
    uint32_t count;
    const uint32_t* ids;
};

// Marks live entries whose id is listed. With a single id the walk stops at the first match; with
// more it goes on to the end, since the others may come later. A repeated id in the list does no
// harm, and an id that is not found is not reported.
int ClearAlertsCallback(void* context, AlertEntry* entry, int* modified) {
    auto* c = static_cast<ClearContext*>(context);
    if (entry->flags & ALERT_FLAG_CLEARED) return 1;
    for (uint32_t i = 0; i < c->count; ++i) {
        if (c->ids[i] != entry->id) continue;
        entry->flags = static_cast<uint16_t>(entry->flags | ALERT_FLAG_CLEARED);
        *modified = 1;
        return c->count == 1 ? 0 : 1;
    }
    return 1;
}

struct EnumerateContext {
    void* user;
    AlertCallbackFn callback;
};

int EnumerateAlertsCallback(void* context, AlertEntry* entry, int*) {
    auto* c = static_cast<EnumerateContext*>(context);
    if (entry->flags & ALERT_FLAG_CLEARED) return 1;
    return c->callback(c->user, entry);
}

// The walk returns 1 whether it was stopped or ran to the end, so found is what tells a match from
// a miss. On a miss *out is left as it was.
struct FindContext {
    uint32_t id;
    AlertEntry* out;
    bool found;
};

int FindAlertCallback(void* context, AlertEntry* entry, int*) {
    auto* c = static_cast<FindContext*>(context);
    if (entry->id != c->id || (entry->flags & ALERT_FLAG_CLEARED)) return 1;
    *c->out = *entry;
    c->found = true;
    return 0;
}

// Appends one entry to the open, locked file; the file is as it was on failure.
bool AppendAlert(int fd, uint32_t severity, const char* message, uint16_t length) {
    AlertsFileHeader header;
    if (!ReadExact(fd, &header, sizeof header, 0)) {
        // The sequence starts at 0 and is raised before use, so the first alert in a fresh file
        // gets id 1.
        header = AlertsFileHeader{ALERTS_FILE_VERSION, 0, 0};  // a new or damaged file
        if (!WriteExact(fd, &header, sizeof header, 0)) {
            LogErrno(kMsgHeader);
            return false;
        }
    }
    // Compacting first means the new entry lands behind live ones only. The header read above
    // still holds the last sequence, so after a reset to an empty list the numbering continues.
    if (!CompactAlertsFile(fd)) {
        // Half moved: start again from an empty list rather than keep that.
        if (!WriteExact(fd, &header, sizeof header, 0)) {
            LogErrno(kMsgHeader);
            return false;
        }
        if (ftruncate(fd, kFirstEntry) != 0) {
            LogErrno(kMsgTruncate);
            return false;
        }
    }
    // Positions the file for WriteAll, which takes no offset, and remembers where to cut if the
    // entry or the header cannot be written.
    off_t end = lseek(fd, 0, SEEK_END);
    if (end < 0) {
        LogErrno(kMsgSeek);
        return false;
    }
    // Raised in memory only. The file gets the new sequence after the entry is in place, so a
    // failed append does not use up a number.
    header.sequence += 1;
    char entry[sizeof(AlertHead) + ALERT_MESSAGE_SIZE];
    AlertHead head{};
    head.timeMs = GetTimeMs();
    head.id = header.sequence % kIdModulus;
    // The severity is masked to its own field, so an out-of-range value cannot spill into the
    // length bits above it.
    head.flags = static_cast<uint16_t>((severity & ALERT_FLAG_SEVERITY_MASK) | (length << ALERT_FLAG_LENGTH_SHIFT));
    std::memcpy(entry, &head, sizeof head);
    std::memcpy(entry + sizeof head, message, length);
    if (!WriteAll(fd, entry, sizeof head + length)) {
        LogErrno(kMsgEntry);
        (void)!ftruncate(fd, end);  // no half entry at the end
        return false;
    }
    // Written last, so that the stored sequence covers the entry just appended; if this fails, the
    // entry is cut off again.
    if (!WriteExact(fd, &header, sizeof header, 0)) {
        LogErrno(kMsgHeader);
        (void)!ftruncate(fd, end);
        return false;
    }
    return true;
}

// The alerts file opened and locked exclusively, created when missing.
UniqueFd OpenForWriting(const std::string& path) {
    UniqueFd fd(OpenFileReadWriteLock(path.c_str()));
    if (!fd) {
        int err = errno;
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, kMsgOpen, path.c_str(), err, strerror(err));
    }
    return fd;
}

}  // namespace

}  // namespace tavix

extern "C" {

int WriteAlert(uint32_t severity, const char* format, ...) {
    std::string path = tavix::RootPath(tavix::kAlertsPath);
    tavix::UniqueFd fd = tavix::OpenForWriting(path);
    if (!fd) return 0;
    char message[ALERT_MESSAGE_SIZE];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(message, sizeof message, format ? format : "", args);
    va_end(args);
    if (n < 0) {
        message[0] = '\0';
        n = 0;
    }
    // vsnprintf returns the length the full text needs, without the NUL. A text of 5 characters
    // gives 6; one that does not fit was cut and gives ALERT_MESSAGE_SIZE. Clamping before the
    // cast keeps long texts from wrapping in 16 bits.
    uint16_t length = static_cast<uint16_t>(n + 1 > ALERT_MESSAGE_SIZE ? ALERT_MESSAGE_SIZE : n + 1);
    if (!tavix::AppendAlert(fd.get(), severity, message, length)) return 0;
    // The hook runs before the file is closed, so it still runs under the exclusive lock and
    // should be brief.
    if (tavix::g_onNewAlert.function != nullptr) tavix::g_onNewAlert.function(tavix::g_onNewAlert.context);
    return fd.close() ? 1 : 0;
}

int EnumerateAlerts(void* user, AlertCallbackFn callback) {
    if (callback == nullptr) return 0;
    tavix::EnumerateContext context{user, callback};
    return tavix::InternalEnumerateAlerts(&context, tavix::EnumerateAlertsCallback, false);
}

int FindAlert(uint32_t id, AlertEntry* out) {
    if (out == nullptr) return 0;
    tavix::FindContext context{id, out, false};
    // A match stops the walk, so damage behind it does not matter; damage in front of it makes the
    // result 0.
    return tavix::InternalEnumerateAlerts(&context, tavix::FindAlertCallback, false) && context.found ? 1 : 0;
}

// A count of 0 is accepted with null ids and changes nothing. The result tells whether the walk
// went through, not whether the ids were found.
int ClearAlerts(uint32_t count, const uint32_t* ids) {
    if (count > 0 && ids == nullptr) return 0;
    tavix::ClearContext context{count, ids};
    return tavix::InternalEnumerateAlerts(&context, tavix::ClearAlertsCallback, true);
}

int ClearAlert(uint32_t id) { return ClearAlerts(1, &id); }

// Replaces the content with a bare header without reading any entry, so it also works on a damaged
// file. The sequence goes back to 0, and the next alert gets id 1 again.
int ClearAllAlerts(void) {
    std::string path = tavix::RootPath(tavix::kAlertsPath);
    tavix::UniqueFd fd = tavix::OpenForWriting(path);
    if (!fd) return 0;
    AlertsFileHeader header{ALERTS_FILE_VERSION, 0, 0};
    std::span<const char> bytes(reinterpret_cast<const char*>(&header), sizeof header);
    if (!tavix::ReplaceLockedFile(fd.get(), path.c_str(), bytes)) {
        tavix::LogErrno(tavix::kMsgHeader);
        return 0;
    }
    return 1;
}

// A null function turns the hook off. The two fields are stored without a lock, so set them before
// other threads call WriteAlert.
void SetOnNewAlertCallback(void* context, NewAlertFn function) {
    tavix::g_onNewAlert.context = context;
    tavix::g_onNewAlert.function = function;
}

}  // extern "C"
