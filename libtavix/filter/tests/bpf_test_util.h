// bpf_test_util.h - small helpers shared by the filter language's tests.
#pragma once

#include <cstdarg>
#include <string>

#include "filter/bpf_int.h"
#include "tavix.h"

namespace bpftest {

// A message entry formatted with its arguments, as the library writes it.
std::string Format(const char* format, ...) TAVIX_PRINTF(1, 2);
inline std::string Format(const char* format, ...) {
    char buf[512];
    va_list args;
    va_start(args, format);
    BPFSnprintfV(buf, sizeof buf, format, args);
    va_end(args);
    return buf;
}

// The dump of the checked tree, or "ERR " and the message.
inline std::string Parse(const char* text) {
    char err[256] = "";
    BPFNode* tree = ParseBPF(text, sizeof err, err);
    std::string out = tree != nullptr ? tavix::DumpBPFTree(tree) : std::string("ERR ") + err;
    FreeBPFTree(tree);
    return out;
}

inline std::string Err(const std::string& message) { return "ERR " + message; }

}  // namespace bpftest
