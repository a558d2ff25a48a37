// bpf_parse_fuzz.cpp - fuzz target fuzz_bpf_parse: filter expression text
// through the parser and checker.
//
// Every failure must leave a message; every tree that comes back must copy,
// pass the checker a second time unchanged, and free without a leak.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "filter/bpf_int.h"
#include "tavix.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int ready = BPFParserInit(nullptr);
    if (!ready) abort();
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.c_str();  // the language's texts end at the first NUL
    char err[256] = "";
    BPFNode* tree = ParseBPF(text.c_str(), sizeof err, err);
    if (tree == nullptr) {
        if (err[0] == '\0') {
            fprintf(stderr, "no message for: %s\n", text.c_str());
            abort();
        }
        return 0;
    }
    BPFNode* copy = CopyBPFTree(tree);
    std::string before = tavix::DumpBPFTree(tree);
    if (copy == nullptr || !BPFNormalizeTree(copy, sizeof err, err) || tavix::DumpBPFTree(copy) != before) {
        fprintf(stderr, "second check differs for: %s\n%s\n%s\n", text.c_str(), before.c_str(), err);
        abort();
    }
    FreeBPFTree(copy);
    FreeBPFTree(tree);
    return 0;
}
