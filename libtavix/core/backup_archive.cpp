// backup_archive.cpp - the configuration archive, on libarchive.
//
// libarchive reads every tar dialect the platform's tar has written (ustar,
// GNU long names, pax headers), so older backups restore; it writes pax. The
// checks of what an archive may contain, the extraction below a staging
// directory and the replacement of the live configuration are our own (see
// backup_archive.h).
#include "core/backup_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "core/lockedfile.h"
#include "core/rootpath.h"
#include "tavix.h"

namespace tavix {

const char* const kBackupTopDirs[4] = {"var/auth", "var/hwconfig", "var/kelsh", "var/veltro"};
const char* const kRestoreEmptiedDirs[4] = {"var/hwconfig/filters", "var/hwconfig/rules", "var/hwconfig/layouts",
                                            "var/kelsh"};

namespace {

constexpr size_t kCopyBlock = 65536;
constexpr mode_t kPermissionBits = 0777;
constexpr mode_t kSpecialBits = 06000;  // setuid, setgid
constexpr size_t kMaxComponent = 255;
constexpr int kMaxLinkHops = 40;  // as the kernel follows

using Components = std::vector<std::string>;

std::string Join(const Components& parts, size_t count) {
    std::string out;
    for (size_t i = 0; i < count && i < parts.size(); ++i) {
        if (i) out += '/';
        out += parts[i];
    }
    return out;
}

// Splits a member path into components, dropping empty and "." ones. false
// for an absolute path, a ".." component or an over-long name.
bool SplitMemberPath(std::string_view path, Components* out, std::string* why) {
    out->clear();
    if (path.empty()) {
        *why = "a member without a name";
        return false;
    }
    if (path.front() == '/') {
        *why = "absolute path " + std::string(path);
        return false;
    }
    if (path.size() > kMaxPathLength) {
        *why = "over-long path";
        return false;
    }
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part == "..") {
            *why = "'..' in " + std::string(path);
            return false;
        }
        if (part.size() > kMaxComponent) {
            *why = "over-long name in path";
            return false;
        }
        if (!part.empty() && part != ".") out->emplace_back(part);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return true;
}

// Whether the path lies in (or is) one of the backed-up directories.
bool InsideTopDirs(const Components& parts) {
    if (parts.size() < 2) return false;
    std::string top = parts[0] + "/" + parts[1];
    return std::any_of(std::begin(kBackupTopDirs), std::end(kBackupTopDirs), [&](const char* t) { return top == t; });
}

// Resolves a symbolic link's target as the kernel would, textually, from the
// directory holding the link; false when it leaves the root.
bool ResolveLinkTarget(const Components& link, std::string_view target, Components* out) {
    if (target.empty()) return false;
    if (target.front() == '/') {
        out->clear();
    } else {
        out->assign(link.begin(), link.end() - 1);
    }
    size_t start = 0;
    while (start <= target.size()) {
        size_t slash = target.find('/', start);
        std::string_view part =
            target.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part == "..") {
            if (out->empty()) return false;
            out->pop_back();
        } else if (!part.empty() && part != ".") {
            out->emplace_back(part);
        }
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return true;
}

// Whether the path is the root or "var", which a link may pass through on its
// way between the backed-up directories.
bool AboveTopDirs(const Components& parts) { return parts.empty() || (parts.size() == 1 && parts[0] == "var"); }

// Splits a link target into its components, "..", "." and empty ones kept.
std::vector<std::string> SplitTarget(std::string_view target) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= target.size()) {
        size_t slash = target.find('/', start);
        out.emplace_back(target.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

// The link target at a path of the tree as it will be once the archive is
// applied: a staged entry stands there, else (outside the emptied
// directories, which keep only what the archive brings) the live one. false
// when no link stands there.
bool LinkInAppliedTree(const StagedArchive& staged, const std::string& path, std::string* target) {
    auto it = staged.find(path);
    if (it != staged.end()) {
        if (it->second.type != StagedEntry::Type::Symlink) return false;
        *target = it->second.target;
        return true;
    }
    for (const char* dir : kRestoreEmptiedDirs) {
        size_t n = std::strlen(dir);
        if (path.size() > n && path.compare(0, n, dir) == 0 && path[n] == '/') return false;
    }
    std::vector<char> text(kMaxPathLength + 1);
    ssize_t n = readlink(RootPath("/" + path).c_str(), text.data(), text.size() - 1);
    if (n <= 0) return false;
    target->assign(text.data(), static_cast<size_t>(n));
    return true;
}

// Follows the link at link (target its text) to its end through the tree as
// it will be applied, as the kernel would: every component that is itself a
// link is followed, at most kMaxLinkHops links in all. false when the walk
// enters anything outside the backed-up directories (other than passing
// through the root and "var") or ends outside them.
bool LinkStaysInside(const StagedArchive& staged, const Components& link, const std::string& target) {
    Components at(link.begin(), link.end() - 1);
    std::vector<std::string> todo = SplitTarget(target);  // reversed: the next component last
    std::reverse(todo.begin(), todo.end());
    if (!target.empty() && target.front() == '/') at.clear();
    int hops = 1;
    while (!todo.empty()) {
        std::string part = std::move(todo.back());
        todo.pop_back();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (at.empty()) return false;
            at.pop_back();
            continue;
        }
        at.push_back(std::move(part));
        if (AboveTopDirs(at)) continue;
        if (!InsideTopDirs(at)) return false;
        std::string next;
        if (at.size() <= 2 || !LinkInAppliedTree(staged, Join(at, at.size()), &next)) continue;
        if (++hops > kMaxLinkHops || next.empty()) return false;
        at.pop_back();
        if (next.front() == '/') at.clear();
        std::vector<std::string> more = SplitTarget(next);
        todo.insert(todo.end(), more.rbegin(), more.rend());
    }
    return InsideTopDirs(at);
}

// Opens (creating as 0700 where missing) the directories of parts[0..count)
// below dirFd, never through a link. Invalid fd with *why on failure.
UniqueFd OpenStagedDirs(int dirFd, const Components& parts, size_t count, bool create, std::string* why) {
    UniqueFd current(fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
    for (size_t i = 0; i < count && current; ++i) {
        int fd = openat(current.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT && create) {
            if (mkdirat(current.get(), parts[i].c_str(), 0700) != 0 && errno != EEXIST) {
                *why = "cannot create " + Join(parts, i + 1) + ": " + strerror(errno);
                return UniqueFd();
            }
            fd = openat(current.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0) {
            *why = errno == ELOOP || errno == ENOTDIR ? "path through a link or file: " + Join(parts, i + 1)
                                                       : "cannot open " + Join(parts, i + 1) + ": " + strerror(errno);
            return UniqueFd();
        }
        current = UniqueFd(fd);
    }
    return current;
}

// Removes what a new member replaces; a directory is never replaced by a
// file or a link.
bool ClearForMember(int parentFd, const std::string& name, const std::string& path, std::string* why) {
    struct stat st;
    if (fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (S_ISDIR(st.st_mode)) {
        *why = "a file over the directory " + path;
        return false;
    }
    if (unlinkat(parentFd, name.c_str(), 0) != 0) {
        *why = "cannot replace " + path + ": " + strerror(errno);
        return false;
    }
    return true;
}

// Copies src into dst to its end, counting against the archive's limits.
bool CopyFd(int src, int dst, int64_t* total, std::string* why) {
    char block[kCopyBlock];
    for (;;) {
        ssize_t n = read(src, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *why = std::string("cannot read a staged file: ") + strerror(errno);
            return false;
        }
        if (n == 0) return true;
        *total += n;
        if (*total > kMaxArchiveBytes) {
            *why = "the archive holds more than its limit";
            return false;
        }
        if (!WriteAll(dst, block, static_cast<size_t>(n))) {
            *why = std::string("cannot write a staged file: ") + strerror(errno);
            return false;
        }
    }
}

struct StageContext {
    archive* a;
    int stagingFd;
    StagedArchive* staged;
    std::string* why;
    int64_t total = 0;
    size_t entries = 0;
};

bool StageFileData(StageContext& c, int out, const std::string& path) {
    int64_t written = 0;
    for (;;) {
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        int rc = archive_read_data_block(c.a, &block, &size, &offset);
        if (rc == ARCHIVE_EOF) {
            // A sparse member may end in a hole.
            if (ftruncate(out, written) != 0) {
                *c.why = "cannot write " + path;
                return false;
            }
            return true;
        }
        if (rc != ARCHIVE_OK) {
            *c.why = "damaged archive at " + path + ": " + (archive_error_string(c.a) ? archive_error_string(c.a) : "");
            return false;
        }
        // Sparse members come with offsets; holes are written as zeros.
        if (offset < written || offset > kMaxEntryBytes) {
            *c.why = "damaged archive at " + path;
            return false;
        }
        if (offset > written && lseek(out, offset, SEEK_SET) < 0) {
            *c.why = "cannot write " + path;
            return false;
        }
        written = offset + static_cast<int64_t>(size);
        c.total += static_cast<int64_t>(size);
        if (written > kMaxEntryBytes || c.total > kMaxArchiveBytes) {
            *c.why = "oversized member " + path;
            return false;
        }
        if (!WriteAll(out, block, size)) {
            *c.why = "cannot write " + path + ": " + strerror(errno);
            return false;
        }
    }
}

bool StageEntry(StageContext& c, archive_entry* e) {
    std::string& why = *c.why;
    const char* name = archive_entry_pathname(e);
    Components parts;
    if (name == nullptr) {
        why = "a member whose name cannot be read";
        return false;
    }
    if (!SplitMemberPath(name, &parts, c.why)) return false;
    const char* hardlink = archive_entry_hardlink(e);
    mode_t type = archive_entry_filetype(e);
    mode_t mode = archive_entry_mode(e);
    if (hardlink == nullptr && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
        why = "special file " + std::string(name);
        return false;
    }
    // A directory may be setgid (files made in it take its group); nothing
    // else may carry either bit.
    if ((mode & kSpecialBits) != 0 && !(hardlink == nullptr && type == AE_IFDIR && (mode & S_ISUID) == 0)) {
        why = "setuid or setgid bits on " + std::string(name);
        return false;
    }
    if (archive_entry_size_is_set(e) && (archive_entry_size(e) < 0 || archive_entry_size(e) > kMaxEntryBytes)) {
        why = "oversized member " + std::string(name);
        return false;
    }
    if (++c.entries > kMaxEntries) {
        why = "too many members";
        return false;
    }
    if (!InsideTopDirs(parts)) return true;  // outside the backed-up directories: skipped
    const std::string path = Join(parts, parts.size());
    const bool isTop = parts.size() == 2;
    // The backed-up directories and those a restore empties must stay
    // directories: emptying one that had become a link would empty its target.
    const bool mustBeDir = isTop || std::any_of(std::begin(kRestoreEmptiedDirs), std::end(kRestoreEmptiedDirs),
                                                [&](const char* d) { return path == d; });
    if (mustBeDir && (hardlink != nullptr || type != AE_IFDIR)) {
        why = "a backed-up directory that is not a directory: " + path;
        return false;
    }

    StagedEntry entry{};
    entry.mode = mode & (type == AE_IFDIR && hardlink == nullptr ? kPermissionBits | S_ISGID | S_ISVTX : kPermissionBits);
    entry.mtime = archive_entry_mtime(e);
    Components linkParts;
    if (hardlink != nullptr) {
        if (!SplitMemberPath(hardlink, &linkParts, c.why)) return false;
        auto source = c.staged->find(Join(linkParts, linkParts.size()));
        if (!InsideTopDirs(linkParts) || source == c.staged->end() ||
            source->second.type != StagedEntry::Type::File) {
            why = "hard link " + path + " to something outside the archive's files";
            return false;
        }
        entry.type = StagedEntry::Type::File;
        entry.mode = source->second.mode;
    } else if (type == AE_IFLNK) {
        const char* target = archive_entry_symlink(e);
        Components resolved;
        if (target == nullptr || !ResolveLinkTarget(parts, target, &resolved) || !InsideTopDirs(resolved)) {
            why = "link " + path + " leaves the backed-up directories";
            return false;
        }
        entry.type = StagedEntry::Type::Symlink;
        entry.target = target;
    } else {
        entry.type = type == AE_IFDIR ? StagedEntry::Type::Dir : StagedEntry::Type::File;
    }

    UniqueFd parent = OpenStagedDirs(c.stagingFd, parts, parts.size() - 1, true, c.why);
    if (!parent) return false;
    const std::string& last = parts.back();
    switch (entry.type) {
        case StagedEntry::Type::Dir: {
            struct stat st;
            if (fstatat(parent.get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode) &&
                unlinkat(parent.get(), last.c_str(), 0) != 0) {
                why = "cannot replace " + path;
                return false;
            }
            if (mkdirat(parent.get(), last.c_str(), 0700) != 0 && errno != EEXIST) {
                why = "cannot create " + path + ": " + strerror(errno);
                return false;
            }
            break;
        }
        case StagedEntry::Type::Symlink:
            if (!ClearForMember(parent.get(), last, path, c.why)) return false;
            if (symlinkat(entry.target.c_str(), parent.get(), last.c_str()) != 0) {
                why = "cannot create " + path + ": " + strerror(errno);
                return false;
            }
            break;
        case StagedEntry::Type::File: {
            if (!ClearForMember(parent.get(), last, path, c.why)) return false;
            UniqueFd out(openat(parent.get(), last.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (!out) {
                why = "cannot create " + path + ": " + strerror(errno);
                return false;
            }
            if (hardlink != nullptr) {
                UniqueFd sourceDir = OpenStagedDirs(c.stagingFd, linkParts, linkParts.size() - 1, false, c.why);
                if (!sourceDir) return false;
                UniqueFd in(openat(sourceDir.get(), linkParts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
                if (!in || !CopyFd(in.get(), out.get(), &c.total, c.why)) {
                    if (why.empty()) why = "cannot copy the hard link " + path;
                    return false;
                }
            } else if (!StageFileData(c, out.get(), path)) {
                return false;
            }
            if (!out.close()) {
                why = "cannot write " + path + ": " + strerror(errno);
                return false;
            }
            break;
        }
    }
    (*c.staged)[path] = entry;
    return true;
}

// Each staged link followed to its end, once the whole archive is known (a
// later member may replace a link or a component of its way).
bool AllLinksStayInside(const StagedArchive& staged, std::string* why) {
    for (const auto& [path, entry] : staged) {
        if (entry.type != StagedEntry::Type::Symlink) continue;
        Components parts;
        std::string ignored;
        SplitMemberPath(path, &parts, &ignored);
        if (!LinkStaysInside(staged, parts, entry.target)) {
            *why = "link " + path + " leads outside the backed-up directories";
            return false;
        }
    }
    return true;
}

archive* NewReader() {
    archive* a = archive_read_new();
    if (a == nullptr) return nullptr;
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
    return a;
}

struct FileSource {
    int fd;
    off_t offset;
    off_t end;
    char buffer[kCopyBlock];
};

la_ssize_t ReadFileSource(archive* a, void* context, const void** out) {
    auto* s = static_cast<FileSource*>(context);
    *out = s->buffer;
    off_t left = s->end - s->offset;
    if (left <= 0) return 0;
    size_t want = left < static_cast<off_t>(sizeof s->buffer) ? static_cast<size_t>(left) : sizeof s->buffer;
    ssize_t n;
    do {
        n = pread(s->fd, s->buffer, want, s->offset);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        archive_set_error(a, errno, "cannot read the backup file");
        return -1;
    }
    s->offset += n;
    return n;
}

// Follows the tar structure of the bytes as they are inflated, so that a
// stream that inflates far beyond what a configuration holds is refused
// before it is inflated whole: no more than kMaxArchiveBytes in all, and no
// more than one tar record of padding behind the archive's end block.
class TarScan {
public:
    bool Take(const unsigned char* data, size_t size, std::string* why) {
        total_ += static_cast<int64_t>(size);
        if (total_ > kMaxArchiveBytes) {
            *why = "the archive inflates to more than " + std::to_string(kMaxArchiveBytes >> 20) + " MiB";
            return false;
        }
        if (ended_) return CheckPadding(size, why);
        while (size > 0) {
            if (skip_ > 0) {
                size_t n = skip_ < static_cast<int64_t>(size) ? static_cast<size_t>(skip_) : size;
                skip_ -= static_cast<int64_t>(n);
                data += n;
                size -= n;
                continue;
            }
            size_t n = std::min(size, sizeof header_ - filled_);
            std::memcpy(header_ + filled_, data, n);
            filled_ += n;
            data += n;
            size -= n;
            if (filled_ < sizeof header_) continue;
            filled_ = 0;
            if (std::all_of(std::begin(header_), std::end(header_), [](unsigned char c) { return c == 0; })) {
                ended_ = true;  // the end block: what follows is padding
                return CheckPadding(size, why);
            }
            int64_t member = MemberSize();
            if (member < 0 || member > kMaxEntryBytes) {
                *why = "a member larger than " + std::to_string(kMaxEntryBytes >> 20) + " MiB";
                return false;
            }
            skip_ = (member + 511) / 512 * 512;
        }
        return true;
    }

private:
    // The archive's end is one zero block; its record is filled with zeros
    // up to tar's default record of 20 blocks.
    static constexpr int64_t kRecordPadding = 10240;

    bool CheckPadding(size_t size, std::string* why) {
        padding_ += static_cast<int64_t>(size);
        if (padding_ <= kRecordPadding) return true;
        *why = "more than " + std::to_string(kRecordPadding) + " bytes behind the archive's end";
        return false;
    }

    // The size field: octal digits, or base-256 with the top bit set; -1
    // when it cannot be read.
    int64_t MemberSize() const {
        const unsigned char* f = header_ + 124;
        int64_t value = 0;
        if (f[0] & 0x80) {
            if (f[0] != 0x80) return -1;  // negative or beyond 63 bits
            for (int i = 1; i < 12; ++i) {
                if (value > (INT64_MAX >> 8)) return -1;
                value = (value << 8) | f[i];
            }
            return value;
        }
        int i = 0;
        while (i < 12 && f[i] == ' ') ++i;
        for (; i < 12 && f[i] != 0 && f[i] != ' '; ++i) {
            if (f[i] < '0' || f[i] > '7') return -1;
            value = value * 8 + (f[i] - '0');
        }
        return value;
    }

    unsigned char header_[512] = {};
    size_t filled_ = 0;
    int64_t skip_ = 0;
    int64_t total_ = 0;
    int64_t padding_ = 0;
    bool ended_ = false;
};

bool StageOpened(archive* a, int rc, int stagingFd, StagedArchive* staged, std::string* why) {
    bool ok = false;
    if (rc != ARCHIVE_OK) {
        *why = std::string("not a readable archive: ") + (archive_error_string(a) ? archive_error_string(a) : "");
    } else {
        ok = StageArchive(a, stagingFd, staged, why);
    }
    archive_read_free(a);
    return ok;
}

// ---- Applying -------------------------------------------------------------

std::string HostPath(const std::string& relative) { return RootPath("/" + relative); }

// A name for a temporary entry beside path: ".<name>.XXXXXX", as the stores'
// temporary files are named, so the configuration watch passes over it.
std::string TempSibling(const std::string& path) {
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    size_t slash = path.rfind('/');
    std::string name = ".";
    name += path.substr(slash + 1) + ".";
    uint8_t random[6];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) std::memset(random, 0, sizeof random);
    for (uint8_t r : random) name += kChars[r % (sizeof kChars - 1)];
    return path.substr(0, slash + 1) + name;
}

bool Fail(std::string* why, const std::string& what, const std::string& path) {
    *why = what + " " + path + ": " + strerror(errno);
    return false;
}

// Removes whatever stands at host (a directory with its tree); true when
// nothing is left there.
bool RemoveHostPath(const std::string& host) {
    size_t slash = host.rfind('/');
    UniqueFd parent(open(host.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return parent && RemoveTreeAt(parent.get(), host.c_str() + slash + 1);
}

// What an apply changed in the live configuration, so that a failure part
// way puts back everything as it was. An entry replaced or removed is kept
// beside itself under a hidden name (".<name>.XXXXXX~": the configuration
// watch passes over it and the stores' sweep of stale temporary files does
// not take it) until the whole apply has succeeded.
class ApplyJournal {
public:
    ApplyJournal() = default;
    ApplyJournal(const ApplyJournal&) = delete;
    ApplyJournal& operator=(const ApplyJournal&) = delete;

    // Before the file or link at host is replaced by a rename over it: a
    // second name (or, where the system forbids the link, a copy) keeps it.
    bool KeepCopy(const std::string& host, std::string* why) {
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string aside = TempSibling(host) + "~";
            if (linkat(AT_FDCWD, host.c_str(), AT_FDCWD, aside.c_str(), 0) == 0 || CopyAside(host, aside)) {
                steps_.push_back({Step::Kind::Kept, host, aside, 0});
                return true;
            }
            if (errno != EEXIST) return Fail(why, "cannot keep the previous", host);
        }
        return Fail(why, "cannot keep the previous", host);
    }
    // In place of removing the entry at host (a directory with its tree).
    bool MoveAside(const std::string& host, std::string* why) {
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string aside = TempSibling(host) + "~";
            if (renameat2(AT_FDCWD, host.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
                steps_.push_back({Step::Kind::Kept, host, aside, 0});
                return true;
            }
            if (errno != EEXIST) return Fail(why, "cannot replace", host);
        }
        return Fail(why, "cannot replace", host);
    }
    void Created(const std::string& host) { steps_.push_back({Step::Kind::Created, host, {}, 0}); }
    void ModeChanged(const std::string& host, mode_t old) { steps_.push_back({Step::Kind::Mode, host, {}, old}); }

    // The apply succeeded: what was kept goes.
    void Commit() {
        for (const Step& step : steps_)
            if (step.kind == Step::Kind::Kept && !RemoveHostPath(step.aside))
                OutputLogU(LOG_SEV_WARN, LOG_CAT_NONE, "Unable to remove %s - %d:%s", step.aside.c_str(), errno,
                           strerror(errno));
        steps_.clear();
    }
    // The apply failed: every step undone, the last first. false when some
    // entry could not be put back (each is logged).
    bool RollBack() {
        bool whole = true;
        for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) {
            if (!Undo(*it)) {
                whole = false;
                OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Unable to put back %s - %d:%s", it->host.c_str(), errno,
                           strerror(errno));
            }
        }
        steps_.clear();
        return whole;
    }

private:
    struct Step {
        enum class Kind { Kept, Created, Mode } kind;
        std::string host;
        std::string aside;
        mode_t mode;
    };

    static bool Undo(const Step& step) {
        switch (step.kind) {
            case Step::Kind::Created:
                return RemoveHostPath(step.host);
            case Step::Kind::Mode:
                return chmod(step.host.c_str(), step.mode) == 0;
            case Step::Kind::Kept:
                // A file or link renames over its successor at once; a
                // directory in the way goes first.
                if (rename(step.aside.c_str(), step.host.c_str()) == 0) return true;
                return RemoveHostPath(step.host) && rename(step.aside.c_str(), step.host.c_str()) == 0;
        }
        return false;
    }

    // A copy of the link or regular file at host under the name aside.
    static bool CopyAside(const std::string& host, const std::string& aside) {
        if (errno != EPERM) return false;
        struct stat st;
        if (lstat(host.c_str(), &st) != 0) return false;
        if (S_ISLNK(st.st_mode)) {
            std::vector<char> target(kMaxPathLength + 1);
            ssize_t n = readlink(host.c_str(), target.data(), target.size() - 1);
            if (n < 0) return false;
            target[static_cast<size_t>(n)] = '\0';
            return symlink(target.data(), aside.c_str()) == 0;
        }
        if (!S_ISREG(st.st_mode)) return false;
        UniqueFd in(open(host.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        UniqueFd out(in ? open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777)
                        : -1);
        if (!out) return false;
        char block[kCopyBlock];
        for (;;) {
            ssize_t n = read(in.get(), block, sizeof block);
            if (n < 0 && errno == EINTR) continue;
            if (n > 0 && WriteAll(out.get(), block, static_cast<size_t>(n))) continue;
            if (n == 0 && out.close()) return true;
            int err = errno;
            unlink(aside.c_str());
            errno = err;
            return false;
        }
    }

    std::vector<Step> steps_;
};

// Makes path a directory: the backed-up directories themselves may be links
// the platform set up and are followed; below them a file or link standing
// where a directory belongs is replaced.
bool EnsureDirectory(const std::string& relative, bool followLinks, ApplyJournal& journal, std::string* why) {
    std::string host = HostPath(relative);
    struct stat st;
    int rc = followLinks ? stat(host.c_str(), &st) : lstat(host.c_str(), &st);
    if (rc == 0 && S_ISDIR(st.st_mode)) return true;
    if (rc == 0 && !journal.MoveAside(host, why)) return false;
    if (mkdir(host.c_str(), 0770) == 0) {
        journal.Created(host);
    } else if (errno != EEXIST) {
        return Fail(why, "cannot create", host);
    }
    return true;
}

bool EnsureParents(const std::string& path, ApplyJournal& journal, std::string* why) {
    Components parts;
    std::string ignored;
    SplitMemberPath(path, &parts, &ignored);
    for (size_t n = 1; n < parts.size(); ++n)
        if (!EnsureDirectory(Join(parts, n), n <= 2, journal, why)) return false;
    return true;
}

// Moves aside whatever but a regular file stands where a file or link goes;
// true with *existed telling whether a file (or, for a link, anything) is
// left there to be replaced.
bool ClearForReplacement(const std::string& host, bool keepFiles, ApplyJournal& journal, bool* existed,
                         std::string* why) {
    struct stat st;
    *existed = false;
    if (lstat(host.c_str(), &st) != 0) return true;
    if (S_ISDIR(st.st_mode) || (keepFiles && !S_ISREG(st.st_mode))) return journal.MoveAside(host, why);
    *existed = true;
    return true;
}

bool ApplyFile(const std::string& path, const StagedEntry& entry, int stagingFd, ApplyJournal& journal,
               std::string* why) {
    Components parts;
    std::string ignored;
    SplitMemberPath(path, &parts, &ignored);
    UniqueFd dir = OpenStagedDirs(stagingFd, parts, parts.size() - 1, false, why);
    if (!dir) return false;
    UniqueFd in(openat(dir.get(), parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in) return Fail(why, "cannot read the staged", path);

    std::string host = HostPath(path);
    bool existed = false;
    if (!ClearForReplacement(host, true, journal, &existed, why)) return false;
    UniqueFd locked = OpenLocked(host.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, LockKind::Exclusive);
    if (!locked) return Fail(why, "cannot open", host);
    if (!existed) {
        journal.Created(host);
    } else if (!journal.KeepCopy(host, why)) {
        return false;
    }
    int64_t copied = 0;
    std::string copyWhy;
    bool ok = ReplaceLockedFile(locked.get(), host.c_str(), [&](int fd) {
        UniqueFd out(fd);
        if (!CopyFd(in.get(), fd, &copied, &copyWhy)) return false;
        if (fchmod(fd, entry.mode) != 0) return false;
        timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(entry.mtime), 0}};
        (void)futimens(fd, times);
        return out.close();
    });
    if (!ok) return Fail(why, "cannot write", host);
    return true;
}

bool ApplySymlink(const std::string& path, const StagedEntry& entry, ApplyJournal& journal, std::string* why) {
    std::string host = HostPath(path);
    bool existed = false;
    if (!ClearForReplacement(host, false, journal, &existed, why)) return false;
    if (existed && !journal.KeepCopy(host, why)) return false;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string temp = TempSibling(host);
        if (symlink(entry.target.c_str(), temp.c_str()) != 0) {
            if (errno == EEXIST) continue;
            return Fail(why, "cannot create", host);
        }
        if (rename(temp.c_str(), host.c_str()) != 0) {
            int err = errno;
            unlink(temp.c_str());
            errno = err;
            return Fail(why, "cannot replace", host);
        }
        if (!existed) journal.Created(host);
        return true;
    }
    errno = EEXIST;
    return Fail(why, "cannot create", host);
}

// Moves aside, below the directory open on dirFd (relative path prefix),
// every entry that the archive did not bring.
bool RemoveUnstaged(int dirFd, const std::string& prefix, const StagedArchive& staged, ApplyJournal& journal,
                    std::string* why) {
    DIR* d = fdopendir(fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
    if (d == nullptr) return Fail(why, "cannot list", prefix);
    std::vector<std::string> names;
    while (dirent* de = readdir(d)) {
        std::string_view n = de->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
    closedir(d);
    for (const std::string& name : names) {
        std::string path = prefix + "/" + name;
        auto it = staged.find(path);
        struct stat st;
        if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (it == staged.end()) {
            if (!journal.MoveAside(HostPath(path), why)) return false;
        } else if (S_ISDIR(st.st_mode) && it->second.type == StagedEntry::Type::Dir) {
            UniqueFd sub(openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub || !RemoveUnstaged(sub.get(), path, staged, journal, why)) return false;
        }
    }
    return true;
}

bool ApplyStagedSteps(const StagedArchive& staged, int stagingFd, ApplyJournal& journal, std::string* why) {
    if (!EnsureDirectory("var", true, journal, why)) return false;
    for (const char* top : kBackupTopDirs)
        if (!EnsureDirectory(top, true, journal, why)) return false;
    for (const auto& [path, entry] : staged) {
        if (!EnsureParents(path, journal, why)) return false;
        bool ok = true;
        switch (entry.type) {
            case StagedEntry::Type::Dir:
                ok = EnsureDirectory(path, std::count(path.begin(), path.end(), '/') == 1, journal, why);
                break;
            case StagedEntry::Type::File:
                ok = ApplyFile(path, entry, stagingFd, journal, why);
                break;
            case StagedEntry::Type::Symlink:
                ok = ApplySymlink(path, entry, journal, why);
                break;
        }
        if (!ok) return false;
    }
    for (const char* dir : kRestoreEmptiedDirs) {
        std::string host = HostPath(dir);
        // Below a backed-up directory a link is not followed: there is
        // nothing of ours inside it to remove.
        bool isTop = std::count(dir, dir + std::strlen(dir), '/') == 1;
        UniqueFd fd(open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (isTop ? 0 : O_NOFOLLOW)));
        if (!fd) {
            if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) continue;
            return Fail(why, "cannot open", host);
        }
        if (!RemoveUnstaged(fd.get(), dir, staged, journal, why)) return false;
    }
    // Directory modes last, deepest first, so none is closed before it is filled.
    for (auto it = staged.rbegin(); it != staged.rend(); ++it) {
        if (it->second.type != StagedEntry::Type::Dir) continue;
        std::string host = HostPath(it->first);
        struct stat st;
        if (lstat(host.c_str(), &st) != 0) return Fail(why, "cannot set the mode of", host);
        if (chmod(host.c_str(), it->second.mode) != 0) return Fail(why, "cannot set the mode of", host);
        journal.ModeChanged(host, st.st_mode & 07777);
    }
    return true;
}

// ---- Writing --------------------------------------------------------------

struct WriteContext {
    const std::function<void(const void*, size_t)>* out;
};

la_ssize_t WriteToCaller(archive*, void* context, const void* data, size_t length) {
    (*static_cast<WriteContext*>(context)->out)(data, length);
    return static_cast<la_ssize_t>(length);
}

bool WriteHeader(archive* a, const std::string& name, const struct stat& st, const char* linkTarget,
                 std::string* why) {
    archive_entry* e = archive_entry_new();
    if (e == nullptr) {
        *why = "out of memory";
        return false;
    }
    archive_entry_copy_stat(e, &st);
    archive_entry_set_pathname(e, name.c_str());
    if (linkTarget != nullptr) archive_entry_set_symlink(e, linkTarget);
    if (!S_ISREG(st.st_mode)) archive_entry_set_size(e, 0);
    int rc = archive_write_header(a, e);
    archive_entry_free(e);
    if (rc != ARCHIVE_OK) {
        *why = "cannot write the archive entry of " + name + ": " + (archive_error_string(a) ? archive_error_string(a) : "");
        return false;
    }
    return true;
}

bool WriteRegularFile(archive* a, const std::string& name, const std::string& host, std::string* why) {
    // Under its read lock the file is one version: appenders wait.
    UniqueFd fd = OpenLocked(host.c_str(), O_RDONLY | O_NOFOLLOW, LockKind::Shared);
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0) return Fail(why, "cannot read", host);
    if (!WriteHeader(a, name, st, nullptr, why)) return false;
    char block[kCopyBlock];
    off_t done = 0;
    while (done < st.st_size) {
        ssize_t n = read(fd.get(), block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || done + n > st.st_size) {
            if (n == 0) errno = EIO;
            return Fail(why, "cannot read", host);
        }
        if (archive_write_data(a, block, static_cast<size_t>(n)) != n) {
            *why = "cannot write the archive: " + std::string(archive_error_string(a) ? archive_error_string(a) : "");
            return false;
        }
        done += n;
    }
    return true;
}

bool WriteTree(archive* a, const std::string& name, bool followLink, std::string* why) {
    std::string host = HostPath(name);
    struct stat st;
    if ((followLink ? stat(host.c_str(), &st) : lstat(host.c_str(), &st)) != 0) return Fail(why, "cannot read", host);
    if (S_ISREG(st.st_mode)) return WriteRegularFile(a, name, host, why);
    if (S_ISLNK(st.st_mode)) {
        std::vector<char> target(kMaxPathLength + 1);
        ssize_t n = readlink(host.c_str(), target.data(), target.size() - 1);
        if (n < 0) return Fail(why, "cannot read", host);
        target[static_cast<size_t>(n)] = '\0';
        return WriteHeader(a, name, st, target.data(), why);
    }
    if (!S_ISDIR(st.st_mode)) {
        OutputLogU(LOG_SEV_WARN, LOG_CAT_NONE, "Not backed up (not a file, directory or link): %s", host.c_str());
        return true;
    }
    if (!WriteHeader(a, name, st, nullptr, why)) return false;
    dirent** list = nullptr;
    int count = scandir(host.c_str(), &list, nullptr, alphasort);
    if (count < 0) return Fail(why, "cannot list", host);
    bool ok = true;
    for (int i = 0; i < count; ++i) {
        std::string_view child = list[i]->d_name;
        if (ok && child != "." && child != "..") ok = WriteTree(a, name + "/" + std::string(child), false, why);
        std::free(list[i]);
    }
    std::free(list);
    return ok;
}

}  // namespace

bool RemoveTreeAt(int dirFd, const char* name) {
    if (unlinkat(dirFd, name, 0) == 0 || errno == ENOENT) return true;
    if (errno != EISDIR && errno != EPERM) return false;
    UniqueFd sub(openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) return false;
    DIR* d = fdopendir(fcntl(sub.get(), F_DUPFD_CLOEXEC, 0));
    if (d == nullptr) return false;
    std::vector<std::string> names;
    while (dirent* de = readdir(d)) {
        std::string_view n = de->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
    closedir(d);
    for (const std::string& n : names)
        if (!RemoveTreeAt(sub.get(), n.c_str())) return false;
    return unlinkat(dirFd, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
}

bool StageArchive(archive* a, int stagingFd, StagedArchive* staged, std::string* why) {
    StageContext c{a, stagingFd, staged, why};
    for (;;) {
        archive_entry* e = nullptr;
        int rc = archive_read_next_header(a, &e);
        if (rc == ARCHIVE_EOF) return AllLinksStayInside(*staged, why);
        if (rc != ARCHIVE_OK) {
            *why = std::string("damaged archive: ") + (archive_error_string(a) ? archive_error_string(a) : "");
            return false;
        }
        why->clear();
        if (!StageEntry(c, e)) return false;
    }
}

bool StageArchiveMemory(const void* data, size_t size, int stagingFd, StagedArchive* staged, std::string* why) {
    archive* a = NewReader();
    if (a == nullptr) {
        *why = "out of memory";
        return false;
    }
    return StageOpened(a, archive_read_open_memory(a, data, size), stagingFd, staged, why);
}

bool StageArchiveFile(int fd, off_t length, int stagingFd, StagedArchive* staged, std::string* why) {
    archive* a = NewReader();
    auto source = std::make_unique<FileSource>();
    if (a == nullptr) {
        *why = "out of memory";
        return false;
    }
    source->fd = fd;
    source->offset = 0;
    source->end = length;
    return StageOpened(a, archive_read_open(a, source.get(), nullptr, ReadFileSource, nullptr), stagingFd, staged,
                       why);
}

bool CheckGzipStream(int fd, off_t length, std::string* why) {
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) {
        *why = "out of memory";
        return false;
    }
    std::vector<unsigned char> in(kCopyBlock), out(kCopyBlock);
    TarScan scan;
    off_t offset = 0;
    int rc = Z_OK;
    bool refused = false;
    while (rc != Z_STREAM_END && !refused) {
        if (z.avail_in == 0) {
            off_t left = length - offset;
            if (left <= 0) break;
            size_t want = left < static_cast<off_t>(in.size()) ? static_cast<size_t>(left) : in.size();
            ssize_t n = pread(fd, in.data(), want, offset);
            if (n <= 0) break;
            offset += n;
            z.next_in = in.data();
            z.avail_in = static_cast<uInt>(n);
        }
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        rc = inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) break;
        refused = !scan.Take(out.data(), out.size() - z.avail_out, why);
    }
    bool whole = !refused && rc == Z_STREAM_END && z.avail_in == 0 && offset == length;
    inflateEnd(&z);
    if (!whole && !refused) *why = "damaged or incomplete gzip stream";
    return whole;
}

bool ApplyStaged(const StagedArchive& staged, int stagingFd, std::string* why, bool* restored) {
    ApplyJournal journal;
    if (ApplyStagedSteps(staged, stagingFd, journal, why)) {
        journal.Commit();
        return true;
    }
    int err = errno;
    bool back = journal.RollBack();
    if (restored) *restored = back;
    errno = err;
    return false;
}

bool WriteConfigArchive(const std::function<void(const void*, size_t)>& out, std::string* why) {
    archive* a = archive_write_new();
    if (a == nullptr) {
        *why = "out of memory";
        return false;
    }
    WriteContext context{&out};
    // The compressed output is not padded: the trailer follows the gzip
    // stream directly.
    bool ok = archive_write_add_filter_gzip(a) == ARCHIVE_OK && archive_write_set_format_pax_restricted(a) == ARCHIVE_OK &&
              archive_write_set_bytes_in_last_block(a, 1) == ARCHIVE_OK &&
              archive_write_open(a, &context, nullptr, WriteToCaller, nullptr) == ARCHIVE_OK;
    if (!ok) *why = std::string("cannot start the archive: ") + (archive_error_string(a) ? archive_error_string(a) : "");
    for (const char* top : kBackupTopDirs) {
        if (!ok) break;
        struct stat st;
        if (stat(HostPath(top).c_str(), &st) != 0 && errno == ENOENT) continue;  // nothing kept there yet
        ok = WriteTree(a, top, true, why);
    }
    if (ok && archive_write_close(a) != ARCHIVE_OK) {
        *why = std::string("cannot finish the archive: ") + (archive_error_string(a) ? archive_error_string(a) : "");
        ok = false;
    }
    if (!ok) archive_write_fail(a);
    archive_write_free(a);
    return ok;
}

}  // namespace tavix
