// storecommon.cpp - what the stores of saved filters, rules and layouts share.
//
// Directory listings, file names, id allocation, the name and description
// rules and the checks every read record passes before a store uses it.
#include "core/storecommon.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>

#include "core/lockedfile.h"
#include "core/rootpath.h"

namespace tavix {

namespace {

// Gives the stores their shared ground: paths, directory listings, free ids, text checks and the
// writing of records. Paths are built through StoreDirectory, which sweeps leftovers of
// interrupted saves the first time a process uses a directory. Ids are worked out from the file
// names found there, and a new one is taken by creating its file, so the directory itself is the
// register that concurrent saves share. WriteStoredRecord then fills the claimed file or removes
// it again on failure.
constexpr time_t kStaleTempAgeSeconds = 60;

// ".<name>.XXXXXX", the temporary name a rewrite of <name> uses, where name
// is a record file's (an id) or, among layouts, a compiled image's.
bool IsRewriteTempName(const StoreKind& kind, std::string_view entry) {
    constexpr size_t kSuffix = 7;  // ".XXXXXX"
    // The shortest match has a dot, one character of name and the seven of the suffix. In
    // ".12.aB3xYz" the second dot is at 10 - 7 = 3 and the name between the dots is "12".
    if (entry.size() < 2 + kSuffix || entry.front() != '.' || entry[entry.size() - kSuffix] != '.') return false;
    for (char c : entry.substr(entry.size() - kSuffix + 1)) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    }
    std::string_view name = entry.substr(1, entry.size() - 1 - kSuffix);
    if (kind.holdsImages && (name == kActiveImageName || name == kPendingImageName)) return true;
    // A hidden file such as ".notes.abcdef" fits the pattern but its name is no id, so it is not
    // taken for a leftover.
    return RecordFileId(name) != 0;
}

// Claims the path by creating it; false when it exists or cannot be made.
// Opened for reading only: its close is no finished write to those who
// watch the directory for saved records.
bool CreateExclusive(const std::string& path) {
    // O_EXCL makes the test and the creation one step, so two saves cannot both obtain the same
    // path.
    int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, kNewFileMode);
    // errno is left as open set it; ClaimNewRecordId reads it to tell a taken id from a real
    // failure.
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace

// Runs once per directory in each process. The lock guards the set and is held for the whole
// sweep, so a second thread waits until the directory has been gone through.
void RemoveStaleTempFiles(const StoreKind& kind, const std::string& directory) {
    static std::mutex mutex;
    static std::set<std::string> swept;
    std::lock_guard<std::mutex> lock(mutex);
    // Entered in the set before the directory is opened, so a directory that cannot be opened is
    // not tried again.
    if (!swept.insert(directory).second) return;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(directory.c_str()), closedir);
    if (!dir) return;
    const time_t now = time(nullptr);
    while (const dirent* entry = readdir(dir.get())) {
        // A record file that is still empty was claimed by a save that
        // never wrote it.
        const bool temp = IsRewriteTempName(kind, entry->d_name);
        if (!temp && RecordFileId(entry->d_name) == 0) continue;
        struct stat st;
        // Symbolic links are not followed and therefore fail the regular-file test, as directories
        // do; neither is removed.
        if (fstatat(dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        // Only record files must be empty to go; a temporary file goes whatever its size.
        if (!temp && st.st_size != 0) continue;
        // A file 59 seconds old stays and one of 60 is removed. A time stamp in the future gives a
        // negative age and also stays.
        if (now - st.st_mtime < kStaleTempAgeSeconds) continue;  // a save may be under way
        if (unlinkat(dirfd(dir.get()), entry->d_name, 0) == 0)
            OutputLogU(LOG_SEV_INFO, LOG_CAT_NONE,
                       temp ? "Removed stale temporary file '%s/%s'" : "Removed empty record file '%s/%s'",
                       directory.c_str(), entry->d_name);
    }
}

std::string StoreDirectory(const StoreKind& kind) {
    std::string directory = RootPath(kind.directory);
    RemoveStaleTempFiles(kind, directory);
    return directory;
}

// The name is appended unchecked, so callers pass a single file name and not a path.
std::string RecordFilePath(const StoreKind& kind, std::string_view name) {
    std::string path = StoreDirectory(kind);
    path += '/';
    path += name;
    return path;
}

std::string RecordFilePath(const StoreKind& kind, uint32_t id) { return RecordFilePath(kind, std::to_string(id)); }

// Refusing a leading dot leaves out ".", ".." and the temporary names. The name need not be a
// number; RecordFileId decides that.
bool IsRecordFileName(const StoreKind& kind, std::string_view name) {
    if (name.empty() || name.size() >= TAP_NAME_SIZE || name.front() == '.') return false;
    if (kind.holdsImages && (name == kActiveImageName || name == kPendingImageName)) return false;
    return true;
}

// Returns 0 for whatever is not an id. Leading zeros are refused, so "7" is the one name of id 7
// and "007" is none.
uint32_t RecordFileId(std::string_view name) {
    if (name.empty() || name.size() > 10 || name.front() == '0') return 0;
    uint64_t id = 0;
    for (char c : name) {
        if (c < '0' || c > '9') return 0;
        id = id * 10 + static_cast<uint64_t>(c - '0');
    }
    // Ten digits fit 64 bits, so the sum cannot overflow before this test; "4294967296" is one too
    // large and gives 0.
    return id <= UINT32_MAX ? static_cast<uint32_t>(id) : 0;
}

std::optional<std::vector<std::string>> ListRecordFiles(const StoreKind& kind) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(StoreDirectory(kind).c_str()), closedir);
    // No value means that the directory could not be opened, which callers must keep apart from an
    // empty list.
    if (!dir) return std::nullopt;
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir.get())) {
        if (IsRecordFileName(kind, entry->d_name)) names.emplace_back(entry->d_name);
    }
    return names;
}

bool RecordFileExists(const StoreKind& kind, uint32_t id) {
    struct stat st;
    // An empty file that a save has only claimed counts as existing.
    return id != 0 && stat(RecordFilePath(kind, id).c_str(), &st) == 0;
}

std::optional<std::vector<uint32_t>> UsedRecordIds(const StoreKind& kind) {
    auto names = ListRecordFiles(kind);
    if (!names) return std::nullopt;
    std::vector<uint32_t> ids;
    for (const std::string& name : *names) {
        if (uint32_t id = RecordFileId(name)) ids.push_back(id);
    }
    return ids;
}

// Works on a sorted copy, in which duplicates do no harm. For 4, 2, 1, 2 the candidate moves from
// 1 to 3 and stops at 4, so 3 is returned. 0 means that no id up to maxId is free.
uint32_t SmallestFreeId(std::span<const uint32_t> used, uint32_t maxId) {
    std::vector<uint32_t> sorted(used.begin(), used.end());
    std::sort(sorted.begin(), sorted.end());
    uint32_t candidate = 1;
    for (uint32_t id : sorted) {
        if (id > candidate) break;
        if (id == candidate) ++candidate;
    }
    return candidate <= maxId ? candidate : 0;
}

uint32_t NextIdAfterLargest(std::span<const uint32_t> used, uint32_t maxId) {
    uint32_t largest = used.empty() ? 0 : *std::max_element(used.begin(), used.end());
    // Gaps are not filled: once the largest id reaches maxId the result is 0 even if lower ids are
    // free. The test also keeps the addition from wrapping.
    if (largest >= maxId) return 0;
    return largest + 1;
}

// errorFormat must take the path, the errno number and its text, in that order.
bool RemoveRecordFile(const StoreKind& kind, uint32_t id, const char* errorFormat) {
    std::string path = RecordFilePath(kind, id);
    if (unlink(path.c_str()) == 0) return true;
    int err = errno;
    OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, errorFormat, path.c_str(), err, strerror(err));
    return false;
}

bool IsTerminated(const char* text, size_t size) { return text != nullptr && memchr(text, '\0', size) != nullptr; }

bool IsValidObjectName(const char* name, size_t maxLength) {
    if (name == nullptr) return false;
    // Looks one character past the limit, enough to detect a name that is too long without reading
    // on to its end.
    size_t length = strnlen(name, maxLength + 1);
    if (length == 0 || length > maxLength) return false;
    unsigned char first = static_cast<unsigned char>(name[0]);
    if (!((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z'))) return false;
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        // The length excludes the terminator, so strchr never gets a zero to search for, which it
        // would find. 0x7F passes here.
        if (c < 0x20 || c > 0x7F || strchr("</:*>?\\|\"'", c) != nullptr) return false;
    }
    return true;
}

bool IsValidNewObjectName(const char* name, size_t maxLength) {
    // The first test must come first: it proves that the name is terminated, which strchr depends
    // on.
    return IsValidObjectName(name, maxLength) && strchr(name, 0x7F) == nullptr;
}

// Unlike a name, a description may be empty and may start with any permitted character. Line
// breaks and tabs are refused as control characters.
bool IsValidDescription(const char* text, size_t size) {
    if (!IsTerminated(text, size)) return false;
    for (const char* p = text; *p != '\0'; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c > 0x7F || strchr("\"&'<>", c) != nullptr) return false;
    }
    return true;
}

bool RecordIsSound(const TapFilter& r) {
    return IsTerminated(r.name, sizeof r.name) && IsTerminated(r.description, sizeof r.description) &&
           IsTerminated(r.expression, sizeof r.expression);
}

bool RecordIsSound(const TapRule& r) {
    return IsTerminated(r.name, sizeof r.name) && IsTerminated(r.description, sizeof r.description) &&
           IsTerminated(r.expression, sizeof r.expression);
}

bool RecordIsSound(const TapLayout& r) {
    if (!IsTerminated(r.name, sizeof r.name) || !IsTerminated(r.description, sizeof r.description)) return false;
    // All entries are checked, not just those the count covers, so later code can read any name as
    // a string.
    for (const TapLayoutPort& port : r.ports) {
        if (!IsTerminated(port.name, sizeof port.name)) return false;
    }
    for (const TapLayoutProcessor& processor : r.processors) {
        if (!IsTerminated(processor.name, sizeof processor.name)) return false;
    }
    // Code that loops up to processorCount relies on this bound to stay inside the array.
    return r.processorCount <= TAP_LAYOUT_MAX_PROCESSORS;
}

bool RecordIsSound(const TapFilterInfo& r) {
    return IsTerminated(r.name, sizeof r.name) && IsTerminated(r.description, sizeof r.description);
}

bool RecordIsSound(const TapRuleInfo& r) {
    return IsTerminated(r.name, sizeof r.name) && IsTerminated(r.description, sizeof r.description);
}

bool RecordIsSound(const TapLayoutInfo& r) {
    return IsTerminated(r.name, sizeof r.name) && IsTerminated(r.description, sizeof r.description);
}

bool CheckReadRecord(const StoreKind& kind, const std::string& path, std::string_view name, uint32_t id, bool sound) {
    // The file name decides the id. A record holding 9 in a file named "7" is refused, for a save
    // by its id would go to another file.
    if (id == 0 || RecordFileId(name) != id) {
        OutputLogU(LOG_SEV_WARN, LOG_CAT_NONE, "Record file '%s' holds id %u, not the id of its name; skipped",
                   path.c_str(), id);
        return false;
    }
    // A save never gives such an id: a compiled image could not name it.
    if (id > kind.maxId) {
        OutputLogU(LOG_SEV_WARN, LOG_CAT_NONE, "Record file '%s' holds id %u, above the largest id %u; skipped",
                   path.c_str(), id, kind.maxId);
        return false;
    }
    if (!sound) {
        OutputLogU(LOG_SEV_WARN, LOG_CAT_NONE, "Record file '%s' is damaged (unterminated text or bad count); skipped", path.c_str());
        return false;
    }
    return true;
}

uint32_t CountRecordFiles(const StoreKind& kind) {
    auto names = ListRecordFiles(kind);
    return names ? static_cast<uint32_t>(names->size()) : 0;
}

uint32_t SmallestFreeRecordId(const StoreKind& kind) {
    auto used = UsedRecordIds(kind);
    // 0 stands for a full store as well as for a directory that could not be read.
    return used ? SmallestFreeId(*used, kind.maxId) : 0;
}

// On success an empty file with the returned id exists, and the caller must fill it through
// WriteStoredRecord with claimed set.
uint32_t ClaimNewRecordId(const StoreKind& kind, bool afterLargest) {
    auto used = UsedRecordIds(kind);
    if (!used) return 0;
    // Each id lost to another save is one more used id: the walk ends.
    for (;;) {
        uint32_t id = afterLargest ? NextIdAfterLargest(*used, kind.maxId) : SmallestFreeId(*used, kind.maxId);
        if (id == 0) return 0;
        if (CreateExclusive(RecordFilePath(kind, id))) return id;
        // Only a taken id is worth another try; an error such as a missing directory would meet
        // each further id too.
        if (errno != EEXIST) return 0;
        // If ids 1 and 2 are used and another save takes 3 first, adding 3 here makes the next
        // round try 4.
        used->push_back(id);
    }
}

bool WriteStoredRecord(const StoreKind& kind, uint32_t id, void* record, bool claimed) {
    std::string path = RecordFilePath(kind, id);
    // A record saved under a new id of the caller's choice is claimed here.
    const bool created = claimed || CreateExclusive(path);
    if (FileIoWriteData(path.c_str(), TAP_FILE_VERSION, kind.recordType, record) == 1) return true;
    // Removes only a file this save created, which would otherwise remain and hold the id. When an
    // existing record was to be replaced, its file is not unlinked.
    if (created) ::unlink(path.c_str());
    return false;
}

}  // namespace tavix
