// bpf_scan_fuzz.cpp - fuzz target fuzz_bpf_scan: the scanner's
// first-character shortcut against the plain rule-by-rule scan: both must
// cut exactly the same tokens and record the same message.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "filter/bpf_int.h"
#include "tavix.h"

// Steps two scanners over the same text in lockstep, one with the shortcut and one without, and
// aborts at the first step where they part. Both read the same symbol set, which the first call
// prepares.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int ready = BPFParserInit(nullptr);
    if (!ready) abort();
    std::string text(reinterpret_cast<const char*>(data), size);
    // Cuts the text at its first NUL.
    text = text.c_str();
    Scanner* fast = SymbolSetCreateScanner(tavix::CurrentSymbols(), text.c_str());
    Scanner* plain = SymbolSetCreateScanner(tavix::CurrentSymbols(), text.c_str());
    if (fast == nullptr || plain == nullptr) abort();
    for (;;) {
        ScannerToken a, b;
        int ia = tavix::ScanToken(fast, &a, false);
        int ib = tavix::ScanToken(plain, &b, true);
        const char* ea = ScannerError(fast);
        const char* eb = ScannerError(plain);
        // Positions are compared too, since equal tokens could still leave the scanners at
        // different places. A null message counts as empty, as strcmp can't take null.
        if (ia != ib || strcmp(a.text, b.text) != 0 || fast->pos != plain->pos ||
            strcmp(ea ? ea : "", eb ? eb : "") != 0) {
            fprintf(stderr, "scans differ at %zu: %d[%s] vs %d[%s]\n", static_cast<size_t>(plain->pos - plain->start),
                    ia, a.text, ib, b.text);
            abort();
        }
        // Testing ia is enough, because ib is equal here.
        if (ia == BPF_TOK_END || ia == BPF_TOK_NONE) break;
    }
    ScannerFree(fast);
    ScannerFree(plain);
    return 0;
}
