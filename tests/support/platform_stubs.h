// platform_stubs.h - the platform's scripts as recording stubs in a test root.
//
// InstallPlatformStubs runs platform/scripts/install-stubs on the root: each
// stub appends "<appliance path> <arguments>" to "/var/log/platform-calls"
// and succeeds. PlatformCalls reads those lines back, oldest first.
#pragma once

#include <string>
#include <vector>

#include "temp_root.h"

namespace tavixtest {

void InstallPlatformStubs(const TempRoot& root);
std::vector<std::string> PlatformCalls(const TempRoot& root);

}  // namespace tavixtest
