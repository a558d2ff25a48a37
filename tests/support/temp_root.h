// temp_root.h - a fresh appliance root per test.
//
// TempRoot makes /tmp/tvXXXXXX, points TAVIX_ROOT at it and removes the tree
// when it goes away. Paths are kept short: a unix socket path has room for
// 107 bytes.
#pragma once

#include <string>
#include <string_view>

namespace tavixtest {

class TempRoot {
public:
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    const std::string& dir() const { return dir_; }
    // The host path of an appliance path inside this root.
    std::string path(std::string_view appliancePath) const;
    // Creates the directory (and its parents) of an appliance path.
    void makeDir(std::string_view applianceDir) const;
    // Writes a whole file, creating its directory.
    void writeFile(std::string_view appliancePath, std::string_view content) const;
    // Reads a whole file; "" when it is missing.
    std::string readFile(std::string_view appliancePath) const;
    bool exists(std::string_view appliancePath) const;

private:
    std::string dir_;
};

// Removes a directory tree; used by TempRoot and by tests that make more.
void RemoveTree(const std::string& dir);

}  // namespace tavixtest
