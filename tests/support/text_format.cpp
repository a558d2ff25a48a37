// text_format.cpp - printf into a std::string.
#include "text_format.h"

#include <cstdarg>
#include <cstdio>

namespace tavixtest {

std::string TextFormat(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    // The measuring pass uses up args, so the writing pass needs its own copy.
    va_copy(again, args);
    int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    // The extra byte is the string's own terminator: "%d" with 42 gives n = 2, limit 3. A failed
    // measurement returns "".
    if (n > 0) std::vsnprintf(out.data(), out.size() + 1, format, again);
    va_end(again);
    return out;
}

}  // namespace tavixtest
