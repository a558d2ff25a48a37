// bpf_int.h - internals shared by the stages of the filter language.
//
// The stages (tree, keywords, scanner, parser, converters, checker, constant
// table) each keep one file; what one stage offers the others inside the
// library is declared here.
#pragma once

#include <bitset>
#include <cstdint>
#include <regex.h>
#include <string>

#include "tavix.h"

// One token rule: the compiled pattern and the characters a match can begin
// with (every character for rules added from outside the library).
// The library's own rules also carry a hand-written matcher that gives the
// same match on ASCII text without the regular-expression library.
using FastMatch = size_t (*)(const char* pos, const char* end);

struct SymbolRule {
    SymbolRule* next;
    int32_t id;
    regex_t regex;
    std::bitset<256> first;
    FastMatch fast;  // nullptr for rules added from outside the library
};

// The rules in the order they were added. The library's own set also has an
// index: for each ASCII character, one bit per rule (in order) that can
// begin a match with it.
struct SymbolSet {
    SymbolRule* first;
    SymbolRule* last;
    bool indexed;
    SymbolRule* rules[64];
    uint64_t byFirst[128];
};

// One scan of one text; everything a scan writes lives here.
struct Scanner {
    const SymbolSet* set;  // not owned
    const char* start;     // the caller's text
    const char* pos;
    const char* end;
    regmatch_t match[10];  // only the whole match is used
    ScannerToken stack[SCANNER_STACK_SIZE];
    int depth;             // tokens on the stack; the top is read next
    char error[SCANNER_ERROR_SIZE];
    bool plain;            // try every rule, skipping none by its first character
    bool ascii;            // no byte of the text is 0x80 or above
};

namespace tavix {

using FirstChars = std::bitset<256>;

// Parser state built by BPFParserInit; NULL while not initialised.
const SymbolSet* CurrentSymbols();
const BPFHandlers* CurrentHandlers();
const regex_t* CurrentDirRegex();

// The hand-written matcher of the index-th rule that BPFParserInit adds,
// and the ASCII characters that \s matches for them.
FastMatch FastMatcherOfRule(size_t index);
void SetFastSpaceClass(const std::bitset<128>& space);
// GetDirFlag's reading of a direction text.
uint32_t DirFlagOf(const char* text);

int SymbolSetAddRuleFirst(SymbolSet* set, int32_t id, const char* pattern, const FirstChars& first);
// The next token; plain tries every rule in order, otherwise rules that
// cannot match the character at the position are skipped (same tokens).
int ScanToken(Scanner* s, ScannerToken* token, bool plain);

// Numbers of the language: "0x"/"0X" hexadecimal, else decimal; false for
// no digits or a value above 4294967295.
bool StrToUInt32(const char* text, uint32_t* out);

// Converters' helpers.
void FillPrefixMask(uint8_t* bytes, int size, int bits);
// The word at the cursor (spaces skipped) up to the first delimiter.
// Options: kDelimEndOk accepts the end of the text, kDelimCut cuts a word
// of size characters or more.
inline constexpr int kDelimEndOk = 1;
inline constexpr int kDelimCut = 2;
int GetDelimitedToken(const char** cursor, const char* delimiters, char* word, size_t size, char* found,
                      int options);
const char* SkipSpaces(const char* text);

// Value kinds whose value is one text at the start of the value.
inline bool IsTextValueType(int32_t valueType) {
    switch (valueType) {
        case BPF_VAL_IPADDR:
        case BPF_VAL_IPNET:
        case BPF_VAL_HWADDR:
        case BPF_VAL_IP6ADDR:
        case BPF_VAL_IP6NET:
        case BPF_VAL_PROTO_NAME:
        case BPF_VAL_STRING:
        case BPF_VAL_FILTER_VAR:
            return true;
        default:
            return false;
    }
}

// The constant table is sorted and its shifts computed exactly once.
void EnsureAccConstTableSorted();

// Every field of a tree in one line: AND(OR(host 0x208 IPADDR "10.0.0.1",
// ...), ...). Recursive; meant for tests and diagnostics of parsed trees.
void DumpBPFTree(std::string& out, const BPFNode* node);
std::string DumpBPFTree(const BPFNode* node);

}  // namespace tavix
