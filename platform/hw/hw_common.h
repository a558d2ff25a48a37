// hw_common.h - helpers shared by the sim and appliance builds of the platform layer.
#pragma once

#include <cstdio>
#include <string>

#include "hw_platform.h"

namespace hw {

// An appliance path under the root; "" when it does not fit.
std::string DevicePath(const char* path);

// Runs command through the shell and keeps the first line of its output.
int ReadBootEnvLineWith(const std::string& command, char* line, size_t size);

}  // namespace hw
