// Fuzzes the restore's archive reader: whatever the bytes, extraction writes
// only inside its staging directory, only below the backed-up directories,
// and only directories, regular files without setuid/setgid bits and links
// that stay inside, each on its own and followed through the others.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/backup_archive.h"
#include "tavix.h"

namespace {

std::string g_root;

// Walks the staged tree (links not followed) and aborts on anything the
// reader must never have written.
void CheckTree(const std::string& dir, int depth) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) abort();
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string path = dir + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) abort();
        if (S_ISDIR(st.st_mode)) {
            CheckTree(path, depth + 1);
        } else if (S_ISREG(st.st_mode)) {
            if ((st.st_mode & 06000) != 0 || st.st_size > tavix::kMaxEntryBytes) abort();
        } else if (!S_ISLNK(st.st_mode)) {
            abort();
        }
        if (depth == 0 && name != "var") abort();
    }
    closedir(d);
}

// Every staged link, followed by the kernel with the staging directory as
// the root (where the appliance's "/" is), ends inside the backed-up
// directories or nowhere: an accepted archive holds no link, nor chain of
// links, leading elsewhere.
void CheckLinks(int stagingFd, const std::string& staging, const tavix::StagedArchive& staged) {
    std::vector<std::string> tops;
    for (const char* top : tavix::kBackupTopDirs) tops.push_back(staging + "/" + top);
    for (const auto& [path, entry] : staged) {
        if (entry.type != tavix::StagedEntry::Type::Symlink) continue;
        open_how how{};
        how.flags = O_PATH | O_CLOEXEC;
        how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
        int fd = static_cast<int>(syscall(SYS_openat2, stagingFd, path.c_str(), &how, sizeof how));
        if (fd < 0) continue;  // leads nowhere (yet)
        char where[4096];
        ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), where, sizeof where - 1);
        close(fd);
        if (n <= 0) abort();
        std::string end(where, static_cast<size_t>(n));
        bool inside = false;
        for (const std::string& top : tops) inside |= end == top || end.rfind(top + "/", 0) == 0;
        if (!inside) abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char dir[] = "/tmp/tvfzXXXXXX";
    if (mkdtemp(dir) == nullptr) abort();
    g_root = dir;
    setenv("TAVIX_ROOT", dir, 1);
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(g_root, ignored);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string staging = g_root + "/stage";
    mkdir(staging.c_str(), 0700);
    int fd = open(staging.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) abort();
    tavix::StagedArchive staged;
    std::string why;
    bool ok = tavix::StageArchiveMemory(data, size, fd, &staged, &why);
    if (!ok && why.empty()) abort();  // a refusal always says why
    for (const auto& [path, entry] : staged) {
        if (path.rfind("var/", 0) != 0) abort();
        if (entry.type == tavix::StagedEntry::Type::Symlink && entry.target.empty()) abort();
    }
    CheckTree(staging, 0);
    if (ok) CheckLinks(fd, staging, staged);
    // Nothing beside the staging directory.
    DIR* d = opendir(g_root.c_str());
    while (dirent* e = d ? readdir(d) : nullptr) {
        std::string name = e->d_name;
        if (name != "." && name != ".." && name != "stage") abort();
    }
    if (d) closedir(d);
    tavix::RemoveTreeAt(AT_FDCWD, staging.c_str());
    close(fd);
    return 0;
}
