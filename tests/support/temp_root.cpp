// temp_root.cpp - a fresh appliance root per test.
#include "temp_root.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace tavixtest {

namespace {
// Each TempRoot makes its own directory under /tmp, publishes it through the TAVIX_ROOT
// environment variable and creates a few standard directories in it. Every appliance path a test
// passes is joined to that directory as plain text by path(), which the file helpers all go
// through. TAVIX_ROOT is one value for the whole process, so tests keep one TempRoot alive at a
// time: a second would redirect it, and the first one destroyed unsets it.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
    ::remove(path);
    return 0;
}
}  // namespace

void RemoveTree(const std::string& dir) {
    // FTW_DEPTH hands over a directory after its contents, which remove() needs because it deletes
    // only empty directories. FTW_PHYS keeps the walk from following symbolic links out of the
    // tree.
    if (!dir.empty()) nftw(dir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

TempRoot::TempRoot() {
    char tmpl[] = "/tmp/tvXXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    dir_ = tmpl;
    setenv("TAVIX_ROOT", dir_.c_str(), 1);
    makeDir("/var/hwconfig");
    makeDir("/var/run");
    makeDir("/var/log");
    makeDir("/tmp");
}

TempRoot::~TempRoot() {
    RemoveTree(dir_);
    unsetenv("TAVIX_ROOT");
}

std::string TempRoot::path(std::string_view appliancePath) const {
    return dir_ + std::string(appliancePath);
}

void TempRoot::makeDir(std::string_view applianceDir) const {
    std::string full = path(applianceDir);
    // Starts past the slash after dir_, since mkdtemp already made that part; for "/var/run" the
    // cuts fall after /var and then after /var/run, parents first.
    for (size_t pos = dir_.size() + 1; pos <= full.size(); ++pos) {
        if (pos == full.size() || full[pos] == '/') {
            std::string part = full.substr(0, pos);
            if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
                throw std::runtime_error("mkdir " + part + ": " + std::strerror(errno));
        }
    }
}

void TempRoot::writeFile(std::string_view appliancePath, std::string_view content) const {
    std::string_view dir = appliancePath.substr(0, appliancePath.rfind('/'));
    if (!dir.empty()) makeDir(dir);
    std::string full = path(appliancePath);
    int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) throw std::runtime_error("open " + full + ": " + std::strerror(errno));
    size_t done = 0;
    // write() may take fewer bytes than asked, so done tracks where the next call resumes.
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n <= 0) {
            ::close(fd);
            throw std::runtime_error("write " + full);
        }
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

std::string TempRoot::readFile(std::string_view appliancePath) const {
    std::string full = path(appliancePath);
    int fd = ::open(full.c_str(), O_RDONLY);
    if (fd < 0) return {};
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
}

bool TempRoot::exists(std::string_view appliancePath) const {
    struct stat st;
    return ::stat(path(appliancePath).c_str(), &st) == 0;
}

}  // namespace tavixtest
