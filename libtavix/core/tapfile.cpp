// tapfile.cpp - the container of saved filter, rule and layout files.
//
// A record file is an 8-byte header (magic, format version, record type)
// followed by one level-1 gzip stream holding the raw record. The version
// table maps (version, type) to the functions that move the record, so a
// later format can be read beside this one.
#include "core/tapfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/gzstream.h"
#include "core/lockedfile.h"
#include "core/storecommon.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "record files hold the records in their little-endian memory layout");

namespace {

// Excess content tolerated behind a record before the checksum test is given up.
constexpr size_t kMaxRecordExcess = 64 * 1024;

int MoveRecord(void* stream, TapFileIOFn io, void* record, size_t length) {
    if (io == nullptr || record == nullptr) return 0;
    return io(stream, record, static_cast<uint32_t>(length)) == static_cast<int>(length) ? 1 : 0;
}

}  // namespace

namespace tavix {

size_t TapRecordSize(uint32_t recordType) {
    switch (recordType) {
    case TAP_RECORD_LAYOUT: return sizeof(TapLayout);
    case TAP_RECORD_FILTER: return sizeof(TapFilter);
    case TAP_RECORD_RULE: return sizeof(TapRule);
    default: return 0;
    }
}

size_t TapRecordInfoSize(uint32_t recordType) {
    switch (recordType) {
    case TAP_RECORD_LAYOUT: return sizeof(TapLayoutInfo);
    case TAP_RECORD_FILTER: return sizeof(TapFilterInfo);
    case TAP_RECORD_RULE: return sizeof(TapRuleInfo);
    default: return 0;
    }
}

bool ReadTapFileHeader(int fd, const TapFileVersion** row) {
    TapFileHeader header;
    ssize_t n = read(fd, &header, sizeof header);
    if (n != static_cast<ssize_t>(sizeof header)) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Error reading header (%d bytes)", static_cast<int>(sizeof header));
        return false;
    }
    if (header.magic != TAP_FILE_MAGIC) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Error expected filter file identifier of (0x%x) but got (0x%x) instead",
                   TAP_FILE_MAGIC, header.magic);
        return false;
    }
    unsigned version = header.version & TAP_FILE_VERSION_MASK;
    const TapFileVersion* found = GetFileIOVersion(header.recordType, version);
    if (found == nullptr) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Error, unexpected filter file version found: %u, type: %u", version,
                   static_cast<unsigned>(header.recordType));
        return false;
    }
    *row = found;
    return true;
}

}  // namespace tavix

namespace {

// Reads a whole record or its info part from a file of the expected type.
int ReadRecordFile(const char* path, uint32_t recordType, void* out, bool infoOnly) {
    if (path == nullptr || out == nullptr) return 0;
    tavix::UniqueFd fd = tavix::OpenLockedOrWarn(path, O_RDONLY, tavix::LockKind::Shared);
    if (!fd) {
        int err = errno;
        OutputLogU(LOG_SEV_WARN, LOG_CAT_NONE, "Error opening file '%s' for reading: %d:%s", path, err,
                   strerror(err));
        return 0;
    }
    const TapFileVersion* row = nullptr;
    if (!tavix::ReadTapFileHeader(fd.get(), &row)) return 0;
    // The info part is checked too: the caller's buffer is sized for its own type.
    if (row->recordType != recordType) {
        OutputLogU(LOG_SEV_FATAL, LOG_CAT_NONE, "Invalid type type: %d, expected: %d", static_cast<int>(row->recordType),
                   static_cast<int>(recordType));
        return 0;
    }
    TapRecordFn fn = infoOnly ? row->readInfo : row->read;
    if (fn == nullptr) {
        OutputLogU(LOG_SEV_FATAL, LOG_CAT_NONE,
                   infoOnly ? "No read filter info function defined for filter file version: %d, type: %d"
                            : "No read filter function defined for filter file version: %d, type: %d",
                   static_cast<int>(row->version), static_cast<int>(row->recordType));
        return 0;
    }
    tavix::GzStream gz = tavix::GzOpenRead(fd.release());
    if (!gz) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Unable to initialize gzip");
        return 0;
    }
    // zlib would copy plain bytes through; it tells on its first read-ahead
    // (no extra system call) whether the body begins a gzip stream.
    if (gzdirect(gz.get())) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Error, file '%s' holds no gzip stream behind its header", path);
        return 0;
    }
    // A whole record is read on to the end of the stream, so that a damaged
    // or cut stream fails its checksum instead of passing as a record.
    bool ok = fn(gz.get(), FileIOGzRead, out) == 1 && (infoOnly || tavix::GzFinishRead(gz.get(), kMaxRecordExcess));
    if (!ok) OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Error, file '%s' holds a short or damaged record", path);
    return ok ? 1 : 0;
}

}  // namespace

extern "C" {

int FileIOGzRead(void* stream, void* buffer, uint32_t length) {
    if (stream == nullptr || buffer == nullptr) return -1;
    auto* out = static_cast<unsigned char*>(buffer);
    uint32_t done = 0;
    while (done < length) {
        int n = gzread(static_cast<gzFile>(stream), out + done, length - done);
        if (n < 0) return -1;
        if (n == 0) break;  // the end of the stream
        done += static_cast<uint32_t>(n);
    }
    return static_cast<int>(done);
}

int FileIOGzWrite(void* stream, void* buffer, uint32_t length) {
    if (stream == nullptr || buffer == nullptr || length == 0) return -1;
    int n = gzwrite(static_cast<gzFile>(stream), buffer, length);
    return n > 0 ? n : -1;
}

int FileIORead(void* stream, void* buffer, uint32_t length) {
    if (stream == nullptr || buffer == nullptr) return -1;
    return static_cast<int>(read(*static_cast<int*>(stream), buffer, length));
}

int FileIOWrite(void* stream, void* buffer, uint32_t length) {
    if (stream == nullptr || buffer == nullptr) return -1;
    return static_cast<int>(write(*static_cast<int*>(stream), buffer, length));
}

int ReadTapLayoutV1(void* s, TapFileIOFn io, void* r) { return MoveRecord(s, io, r, sizeof(TapLayout)); }
int ReadTapLayoutInfoV1(void* s, TapFileIOFn io, void* r) { return MoveRecord(s, io, r, sizeof(TapLayoutInfo)); }
int WriteTapLayoutV1(void* s, TapFileIOFn io, void* r) { return MoveRecord(s, io, r, sizeof(TapLayout)); }
int ReadTapFilterV1(void* s, TapFileIOFn io, void* r) { return MoveRecord(s, io, r, sizeof(TapFilter)); }
int ReadTapFilterInfoV1(void* s, TapFileIOFn io, void* r) { return MoveRecord(s, io, r, sizeof(TapFilterInfo)); }
int WriteTapFilterV1(void* s, TapFileIOFn io, void* r) { return MoveRecord(s, io, r, sizeof(TapFilter)); }
int ReadTapRuleV1(void* s, TapFileIOFn io, void* r) { return MoveRecord(s, io, r, sizeof(TapRule)); }
int ReadTapRuleInfoV1(void* s, TapFileIOFn io, void* r) { return MoveRecord(s, io, r, sizeof(TapRuleInfo)); }
int WriteTapRuleV1(void* s, TapFileIOFn io, void* r) { return MoveRecord(s, io, r, sizeof(TapRule)); }

const TapFileVersion g_tapFileVersions[] = {
    {1, TAP_RECORD_LAYOUT, ReadTapLayoutV1, ReadTapLayoutInfoV1, WriteTapLayoutV1},
    {1, TAP_RECORD_FILTER, ReadTapFilterV1, ReadTapFilterInfoV1, WriteTapFilterV1},
    {1, TAP_RECORD_RULE, ReadTapRuleV1, ReadTapRuleInfoV1, WriteTapRuleV1},
};
const uint32_t g_nTapFileVersions = sizeof g_tapFileVersions / sizeof g_tapFileVersions[0];

const TapFileVersion* GetFileIOVersion(uint32_t recordType, uint32_t version) {
    for (uint32_t i = 0; i < g_nTapFileVersions; ++i) {
        const TapFileVersion& row = g_tapFileVersions[i];
        if (row.recordType == static_cast<uint16_t>(recordType) && row.version == static_cast<uint16_t>(version))
            return &row;
    }
    return nullptr;
}

int FileIoWriteData(const char* path, uint32_t version, uint32_t recordType, void* record) {
    if (path == nullptr || record == nullptr) return 0;
    const TapFileVersion* row = GetFileIOVersion(recordType, version);
    if (row == nullptr || row->write == nullptr) {
        // The text names the one format there is, not the number asked for.
        OutputLogU(LOG_SEV_WARN, LOG_CAT_NONE, "Could not find format for %s Filter version: %u", tavix::kProductName,
                   TAP_FILE_VERSION);
        return 0;
    }
    tavix::UniqueFd fd = tavix::OpenLockedOrWarn(path, O_RDWR | O_CREAT, tavix::LockKind::Exclusive);
    if (!fd) {
        int err = errno;
        OutputLogU(LOG_SEV_WARN, LOG_CAT_NONE, "Could not open filter file '%s' for writing: %d:%s", path, err,
                   strerror(err));
        return 0;
    }
    bool contentFailed = false;
    bool saved = tavix::ReplaceLockedFile(fd.get(), path, [&](int tempFd) {
        TapFileHeader header = {TAP_FILE_MAGIC, static_cast<uint16_t>((version & TAP_FILE_VERSION_MASK) | TAP_FILE_WRITER_FLAG),
                                static_cast<uint16_t>(recordType)};
        if (!tavix::WriteAll(tempFd, &header, sizeof header)) {
            OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Error writing header (%d bytes)", static_cast<int>(sizeof header));
            close(tempFd);
            contentFailed = true;
            return false;
        }
        tavix::GzStream gz = tavix::GzOpenWrite(tempFd);
        if (!gz) {
            OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Error initializing gzip");
            contentFailed = true;
            return false;
        }
        int written = row->write(gz.get(), FileIOGzWrite, record);
        // zlib writes its buffered data only when the stream is closed, so a
        // full disk often shows only here.
        bool closed = tavix::GzCloseWrite(gz);
        if (written != 1 || !closed) {
            OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Error writing record file '%s'", path);
            contentFailed = true;
            return false;
        }
        return true;
    });
    if (!saved && !contentFailed) {
        int err = errno;
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Unable to replace record file '%s': %d:%s", path, err, strerror(err));
    }
    return saved ? 1 : 0;
}

int FileIoReadData(const char* path, uint32_t recordType, void* record) {
    return ReadRecordFile(path, recordType, record, false);
}

int FileIoReadInfo(const char* path, uint32_t recordType, void* info) {
    return ReadRecordFile(path, recordType, info, true);
}

}  // extern "C"
