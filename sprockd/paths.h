// paths.h - appliance paths under the root prefix, for the daemon.
#pragma once

#include <string>

// The host path of an absolute appliance path: TAVIX_ROOT in front when it is
// set. An empty string when the result does not fit a path.
std::string SprockdPath(const char* appliancePath);
