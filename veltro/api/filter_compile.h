// filter_compile.h - the test compile of a filter expression against the
// switch board's filter capacity, shared by the expression tools and the
// filters and rules resources.
#pragma once

#include <cstdint>

struct TavixHandle;

// Parses text, resolves its ${name} references maxVarDepth levels deep and
// compiles it; 0 when it compiles, otherwise a non-zero status with the
// parser's or compiler's message in err.
int32_t TestCompileFilterText(const char* text, uint32_t maxVarDepth, TavixHandle* handle, uint32_t errSize,
                              char* err);
