// bpf_printer.h - filter expression trees printed back as expression text.
#pragma once

#include <stdint.h>

#include "tavix.h"

// Prints tree into out (outSize bytes) in the filter language's notation;
// 1, or 0 with the reason in err (errSize bytes). 0 at once, writing
// nothing, without tree or out. The tree is only read.
uint32_t BPFTreeToString(const BPFNode* tree, uint32_t outSize, char* out, uint32_t errSize, char* err);
