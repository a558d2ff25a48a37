// paths.cpp - resolves appliance paths through the library's root prefix.
#include "paths.h"

#include <climits>

#include "tavix.h"

std::string SprockdPath(const char* appliancePath) {
    char out[PATH_MAX];
    if (!TavixRootPath(appliancePath, out, sizeof out)) return {};
    return out;
}
