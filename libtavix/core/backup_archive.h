// backup_archive.h - the configuration archive: writing, checked extraction
// into a staging directory, and applying what was staged.
//
// Nothing here trusts an archive. Extraction accepts only directories,
// regular files, and symbolic and hard links that stay inside the four
// backed-up directories, writes them below a directory descriptor of its own
// without following any link, and refuses the whole archive for an absolute
// path, a ".." component, a link that leaves those directories (by its text,
// or followed to its end through the archive's other links and those
// already in the configuration), a path through a link, a device or other
// special file, setuid or setgid bits or an oversized entry. Members
// elsewhere (under "etc", say) are skipped.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

struct archive;

namespace tavix {

// The backed-up directories, relative to the root: "var/auth" and so on.
extern const char* const kBackupTopDirs[4];
// Those whose contents a restore removes before its own are in place.
extern const char* const kRestoreEmptiedDirs[4];

// Limits of one archive.
inline constexpr int64_t kMaxEntryBytes = 64ll << 20;
inline constexpr int64_t kMaxArchiveBytes = 256ll << 20;
inline constexpr size_t kMaxEntries = 100000;
inline constexpr size_t kMaxPathLength = 1024;

struct StagedEntry {
    enum class Type { Dir, File, Symlink };
    Type type;
    mode_t mode;        // permission bits only
    int64_t mtime;      // seconds
    std::string target; // symlinks
};

// What an archive put into the staging directory, by normalised path
// ("var/hwconfig/filters/1"); the map's order puts parents first.
using StagedArchive = std::map<std::string, StagedEntry>;

// Reads every member of an open archive into the staging directory. false
// with the reason in *why for a refused member or a damaged archive; the
// staging directory then holds whatever was written and is the caller's to
// remove.
bool StageArchive(archive* a, int stagingFd, StagedArchive* staged, std::string* why);
// The same over a gzip-compressed tar in memory, or in the first length
// bytes of a file.
bool StageArchiveMemory(const void* data, size_t size, int stagingFd, StagedArchive* staged, std::string* why);
bool StageArchiveFile(int fd, off_t length, int stagingFd, StagedArchive* staged, std::string* why);

// Whether the first length bytes of the file are exactly one sound gzip
// stream (checksums included) and nothing else, holding no more than the
// archive's limit and no more than a tar record's padding after the
// archive's end. Inflating stops as soon as either limit is passed. false
// with the reason in *why.
bool CheckGzipStream(int fd, off_t length, std::string* why);

// Replaces the configuration under the root with what was staged: files and
// links replaced one by one (each atomically), extra entries of the emptied
// directories removed, then directory modes set. Every entry replaced or
// removed is kept until the whole apply has succeeded: when some step fails,
// false with *why naming the entry, and everything already changed is put
// back (*restored, when given, tells whether all of it could be).
bool ApplyStaged(const StagedArchive& staged, int stagingFd, std::string* why, bool* restored = nullptr);

// Writes the archive of the four directories under the root; out receives
// the compressed bytes as they are made. false with *why when a directory or
// file could not be read or the archive not written.
bool WriteConfigArchive(const std::function<void(const void*, size_t)>& out, std::string* why);

// Removes a directory tree without following links; true when it is gone.
bool RemoveTreeAt(int dirFd, const char* name);

}  // namespace tavix
