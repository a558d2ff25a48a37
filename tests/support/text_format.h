// text_format.h - printf into a std::string, for building expected messages
// from the same format strings the code logs with.
#pragma once

#include <string>

namespace tavixtest {

std::string TextFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tavixtest
