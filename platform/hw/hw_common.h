// hw_common.h - helpers shared by the sim and appliance builds of the platform layer.
#pragma once

#include <cstdio>
#include <string>

#include "hw_platform.h"
#include "tavix.h"

namespace hw {

// Runs command through the shell and keeps the first line of its output.
int ReadBootEnvLineWith(const std::string& command, char* line, size_t size);

}  // namespace hw
