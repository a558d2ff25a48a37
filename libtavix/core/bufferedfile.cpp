// bufferedfile.cpp - a whole file held in memory under its lock.
//
// OpenBufferedFile reads a file into memory while holding its lock (shared for
// reading, exclusive otherwise); the content is edited there and, on
// CloseBufferedFile with write-back, replaces the file atomically (temporary
// file renamed over it), so a failed write-back leaves the old content. The
// iterators walk lines, key=value properties and white-space separated fields.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/lockedfile.h"
#include "tavix.h"

namespace {

// Messages ending in %d:%s take errno and its strerror text. The two allocation messages take a
// byte count as an int instead, so a size beyond int cannot be shown in them.
constexpr const char kMsgLock[] = "Unable to set write lock on file: %s - %d:%s";
constexpr const char kMsgStat[] = "Unable to stat file: %s - %d:%s";
constexpr const char kMsgSeek[] = "Unable to seek in file: %s - %d:%s";
constexpr const char kMsgAlloc[] = "Unable to allocate %d bytes for file %s";
constexpr const char kMsgRead[] = "Error reading file <%s> contents: %d:%s";
constexpr const char kMsgWrite[] = "Error writing file <%s> contents: %d:%s";
constexpr const char kMsgRealloc[] = "Unable to realloc %d bytes for file: %s";

// Serves both as the step in which the buffer grows and as the most that ReadContent asks for in
// one read.
constexpr int kBlock = 4096;
constexpr int kProbeBlock = 1024;
// The low two bits of mode select the access: 0 reads, 1 writes, 2 does both. OpenBufferedFile
// refuses 3.
constexpr uint32_t kAccessMask = 3;

// The smallest multiple of 4096 at or above want, counted up from start.
bool GrowCapacity(int start, int want, int* out) {
    // Counted in long long so that the last step cannot overflow an int. From 0, a want of 5000
    // gives 8192; a want already covered gives start back unchanged.
    long long capacity = start;
    while (capacity < want) capacity += kBlock;
    if (capacity > INT32_MAX) return false;
    *out = static_cast<int>(capacity);
    return true;
}

// Works on a file that never had a buffer, since free accepts null. The descriptor, and with it
// the lock, is left to the caller.
void ReleaseContent(BufferedFile* file) {
    std::free(file->data);
    file->data = nullptr;
    file->capacity = 0;
    file->length = 0;
}

// Reads the file through to learn its length (files under /proc report 0).
bool ProbeLength(BufferedFile* file, const char* path, long long* size) {
    char scratch[kProbeBlock];
    long long total = 0;
    ssize_t n;
    while ((n = read(file->fd, scratch, sizeof scratch)) > 0) total += n;
    // The probe leaves the offset at the end, so it must return to 0 or ReadContent would find
    // nothing to read.
    if (n < 0 || lseek(file->fd, 0, SEEK_SET) != 0) {
        int err = errno;
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, kMsgSeek, path, err, strerror(err));
        return false;
    }
    *size = total;
    return true;
}

// Reads size bytes of content. A read may return less than asked (a /proc
// file gives whole lines only), so reading goes on until size bytes are in.
// The end of the file before that is an error, except for a probed file,
// which may have shrunk since it was probed: its length is then what was read.
bool ReadContent(BufferedFile* file, const char* path, int size, bool probed) {
    int done = 0;
    while (done < size) {
        // A 5000-byte file is asked for as 4096 and then 904 bytes; a short read just makes the
        // next request start further on.
        int want = size - done < kBlock ? size - done : kBlock;
        ssize_t n = read(file->fd, file->data + done, static_cast<size_t>(want));
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 && probed) break;
        if (n <= 0) {
            // Reaching the end of the file does not set errno, so a file shorter than its stat
            // size is reported as EIO.
            int err = n < 0 ? errno : EIO;
            OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, kMsgRead, path, err, strerror(err));
            return false;
        }
        done += static_cast<int>(n);
    }
    file->sizeAtOpen = file->length = done;
    return true;
}

// On failure the descriptor and buffer may already be stored in file; OpenBufferedFile releases
// both.
bool OpenAndRead(BufferedFile* file, const char* path, uint32_t mode) {
    uint32_t access = mode & kAccessMask;
    int flags = access == 0 ? O_RDONLY : access == 1 ? O_WRONLY | O_CREAT : O_RDWR | O_CREAT;
    bool lockFailed = false;
    tavix::UniqueFd fd = tavix::OpenLocked(
        path, flags, access == 0 ? tavix::LockKind::Shared : tavix::LockKind::Exclusive, &lockFailed);
    if (!fd) {
        if (lockFailed) {
            int err = errno;
            OutputLogU(LOG_SEV_WARN, LOG_CAT_NONE, kMsgLock, path, err, strerror(err));
        }
        return false;
    }
    // From here the descriptor belongs to file, so the lock lasts until CloseBufferedFile or the
    // cleanup of a failed open.
    file->fd = fd.release();

    struct stat st;
    if (fstat(file->fd, &st) != 0) {
        int err = errno;
        OutputLogU(LOG_SEV_WARN, LOG_CAT_NONE, kMsgStat, path, err, strerror(err));
        return false;
    }
    long long size = st.st_size;
    // Probing costs a second pass over the file, so it needs both a reported size of 0 and the
    // caller's flag.
    bool probed = size == 0 && (mode & BUFFERED_FILE_PROBE_LENGTH) != 0;
    if (probed && !ProbeLength(file, path, &size)) return false;
    // Leaves one block of headroom below INT32_MAX, so rounding up in GrowCapacity cannot fail and
    // its result needs no check. The size may not fit the message's int, hence -1.
    if (size > INT32_MAX - kBlock) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, kMsgAlloc, -1, path);
        return false;
    }
    // An empty file gets no buffer: data stays null and capacity 0 until the first resize or
    // write.
    if (size > 0) {
        int capacity = 0;
        GrowCapacity(0, static_cast<int>(size), &capacity);
        file->data = static_cast<char*>(std::malloc(static_cast<size_t>(capacity)));
        if (file->data == nullptr) {
            OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, kMsgAlloc, capacity, path);
            return false;
        }
        file->capacity = capacity;
    }
    file->sizeAtOpen = file->length = static_cast<int>(size);
    if (access != 1 && !ReadContent(file, path, static_cast<int>(size), probed)) return false;
    return true;
}

bool HasContent(const BufferedFile* file) {
    return file != nullptr && file->fd >= 0 && file->data != nullptr && file->length > 0;
}

// Newline is absent because ForEachLine has already split on it. Carriage return counts, so CRLF
// line ends do not stick to delimited fields.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Calls fn(line, length) for every line; stops when fn returns false.
template <typename Fn>
void ForEachLine(const BufferedFile* file, Fn fn) {
    if (!HasContent(file)) return;
    // Lines are pointers into the buffer, without their newline and not null-terminated. The
    // callback must not resize or close the file, as p and end would then be stale. "a\n\nb\n"
    // gives "a", an empty line and "b", with nothing after the final newline.
    const char* p = file->data;
    const char* end = file->data + file->length;
    while (p < end) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        const char* lineEnd = nl ? nl : end;
        if (!fn(p, static_cast<int>(lineEnd - p))) return;
        p = nl ? nl + 1 : end;
    }
}

}  // namespace

extern "C" {

int OpenBufferedFile(BufferedFile* file, const char* path, uint32_t mode) {
    if (file == nullptr) return 0;
    std::memset(file, 0, sizeof *file);
    // Zero is a valid descriptor, so -1 marks a file that is not open; closing after a failed open
    // then does nothing.
    file->fd = -1;
    if (path == nullptr || (mode & kAccessMask) == 3) return 0;
    // The write-back renames over this exact path, so it must be kept whole.
    if (std::strlen(path) >= sizeof file->path) {
        errno = ENAMETOOLONG;
        return 0;
    }
    if (!OpenAndRead(file, path, mode)) {
        tavix::UniqueFd drop(file->fd);
        ReleaseContent(file);
        file->fd = -1;
        return 0;
    }
    std::snprintf(file->path, sizeof file->path, "%s", path);
    file->mode = mode;
    return 1;
}

int CloseBufferedFile(BufferedFile* file, int writeBack) {
    if (file == nullptr || file->fd < 0) return 1;
    int result = 1;
    // Write-back on a file opened for reading is ignored and still counts as success.
    if (writeBack && (file->mode & kAccessMask) != 0) {
        // A file without a buffer is written back as empty content.
        std::span<const char> content(file->data, file->data ? static_cast<size_t>(file->length) : 0);
        if (!tavix::ReplaceLockedFile(file->fd, file->path, content)) {
            int err = errno;
            OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, kMsgWrite, file->path, err, strerror(err));
            result = 0;
        }
    }
    // Content and lock are given up even when the write-back failed, so the caller cannot retry
    // with the same BufferedFile.
    ReleaseContent(file);
    tavix::UniqueFd drop(file->fd);  // closing releases the lock
    file->fd = -1;
    return result;
}

// Shrinking keeps the buffer and its capacity. Bytes gained by growing are uninitialised, and
// growth may move the data, so earlier pointers into it must be fetched again. On failure the old
// content and length stay as they were.
int ResizeBufferedFile(BufferedFile* file, int newLength) {
    if (file == nullptr || newLength < 0) return 0;
    if (newLength > file->capacity) {
        int capacity = 0;
        char* grown = nullptr;
        if (GrowCapacity(file->capacity, newLength, &capacity))
            grown = static_cast<char*>(std::realloc(file->data, static_cast<size_t>(capacity)));
        if (grown == nullptr) {
            OutputLogU(LOG_SEV_WARN, LOG_CAT_NONE, kMsgRealloc, capacity, file->path);
            return 0;
        }
        file->data = grown;
        file->capacity = capacity;
    }
    file->length = newLength;
    return 1;
}

// Appends the formatted text as given, adding no newline. Arguments must not point into the file's
// own data, which may move while growing.
int WriteBufferedFileLine(BufferedFile* file, const char* format, ...) {
    if (file == nullptr || format == nullptr) return 0;
    int oldLength = file->length;
    size_t room = file->data ? static_cast<size_t>(file->capacity - file->length) : 0;
    va_list args;
    va_start(args, format);
    va_list again;
    // The first vsnprintf uses up args, so the second attempt needs its own copy.
    va_copy(again, args);
    int n = std::vsnprintf(room ? file->data + file->length : nullptr, room, format, args);
    va_end(args);
    // The terminating null needs room too, though it is not counted in length. With capacity 4096,
    // length 4090 and 10 characters of text, room is 6, so the buffer grows to 8192, the text is
    // formatted again, and length becomes 4100.
    if (n >= 0 && static_cast<size_t>(n) + 1 > room) {
        if (static_cast<long long>(oldLength) + n + 1 > INT32_MAX ||
            !ResizeBufferedFile(file, oldLength + n + 1)) {
            va_end(again);
            return 0;
        }
        // The resize moved length past the new text; it goes back so that formatting starts at the
        // old end and a failure leaves the length unchanged.
        file->length = oldLength;
        room = static_cast<size_t>(file->capacity - file->length);
        n = std::vsnprintf(file->data + file->length, room, format, again);
        if (n >= 0 && static_cast<size_t>(n) + 1 > room) n = -1;
    }
    va_end(again);
    if (n < 0) return 0;
    file->length = oldLength + n;
    return 1;
}

void IterateBufferedFileLines(BufferedFile* file, BufferedFileLineFn callback, void* user) {
    if (callback == nullptr) return;
    ForEachLine(file, [&](const char* line, int length) { return callback(user, line, length) != 0; });
}

void IterateBufferedFileProperties(BufferedFile* file, BufferedFilePropertyFn callback, void* user) {
    if (callback == nullptr) return;
    ForEachLine(file, [&](const char* line, int length) {
        // A comment needs its '#' in the first column; an indented one is passed on as a property.
        if (length == 0 || line[0] == '#') return true;
        const char* eq = static_cast<const char*>(std::memchr(line, '=', static_cast<size_t>(length)));
        // Without '=' the value is empty and starts right at the key's end, whereas after "key="
        // it starts one byte further on.
        if (eq == nullptr) return callback(user, line, length, line + length, 0) != 0;
        const char* value = eq + 1;
        const char* end = line + length;
        while (value < end && IsSpace(*value)) ++value;
        // The first '=' splits, and just the value's leading blanks are dropped: "a = b=c" gives
        // the key "a " and the value "b=c". Trailing blanks stay.
        return callback(user, line, static_cast<int>(eq - line), value, static_cast<int>(end - value)) != 0;
    });
}

void IterateBufferedFileDelimited(BufferedFile* file, BufferedFileFieldFn callback, void* user) {
    if (callback == nullptr) return;
    int lineIndex = 0;
    ForEachLine(file, [&](const char* line, int length) {
        int fieldIndex = 0;
        int i = 0;
        while (i < length) {
            if (IsSpace(line[i])) {
                while (i < length && IsSpace(line[i])) ++i;
                // The index counts runs of white space passed, so "a  b" has fields 0 and 1, but a
                // line with leading blanks starts at field 1.
                ++fieldIndex;
                continue;
            }
            int start = i;
            while (i < length && !IsSpace(line[i])) ++i;
            if (!callback(user, lineIndex, fieldIndex, line + start, i - start)) return false;
        }
        // Blank lines are counted too, so lineIndex matches the line's zero-based position in the
        // file.
        ++lineIndex;
        return true;
    });
}

}  // extern "C"
