// bpf_int.h - internals shared by the stages of the filter language.
//
// The stages (tree, scanner, parser, checker, converters) each keep one file;
// what one stage offers the others inside the library is declared here.
#pragma once

#include <string>

#include "tavix.h"

namespace tavix {

// Every field of a tree in one line: AND(OR(host 0x208 IPADDR "10.0.0.1",
// ...), ...). Recursive; meant for tests and diagnostics of parsed trees.
void DumpBPFTree(std::string& out, const BPFNode* node);
std::string DumpBPFTree(const BPFNode* node);

}  // namespace tavix
