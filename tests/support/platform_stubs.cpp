// platform_stubs.cpp - the platform's scripts as recording stubs in a test root.
#include "platform_stubs.h"

#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace tavixtest {

// Fills a test root with recording stubs by running the install script through the shell, and
// reads their call log back line by line.
void InstallPlatformStubs(const TempRoot& root) {
    const std::string command = std::string("'") + TAVIX_INSTALL_STUBS + "' '" + root.dir() + "'";
    // A nonzero status throws, so the caller does not go on without stubs.
    if (std::system(command.c_str()) != 0) throw std::runtime_error("install-stubs failed: " + command);
}

std::vector<std::string> PlatformCalls(const TempRoot& root) {
    std::istringstream in(root.readFile("/var/log/platform-calls"));
    std::vector<std::string> calls;
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    return calls;
}

}  // namespace tavixtest
