// filtervars.h - filter variable helpers shared by the filters and rules stores.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavix {

// Copies [begin, end) without its leading and trailing white space into out,
// at most size - 1 characters; empty when nothing remains.
void CopyTrimmed(const char* begin, const char* end, char* out, size_t size);

// In the 512-byte text, replaces removeLength characters at position by
// insert, wrapped in "(" ")" when parenthesise is set. False, with the text
// unchanged, when the result would pass 511 characters; else *endOut is the
// offset just behind the insertion.
bool ReplaceTextRange(char* text, uint32_t position, uint32_t removeLength, bool parenthesise, const char* insert,
                      uint32_t* endOut);

// True when text refers to the filter name directly or, depth levels down,
// through the saved filters it names.
bool ExpressionReferencesFilter(const char* name, const char* text, uint32_t depth);

// Replaces every reference to oldName in the 512-byte text by replacement.
// Returns the number replaced, or -1 (text unchanged) when the result would
// pass 511 characters.
int RewriteFilterReferences(char* text, const char* oldName, const char* replacement);

// Whether ReplaceFilterVarInFiltersAndRules(oldName, text, isRename) could
// rewrite every saved filter and rule without passing 511 characters; writes
// nothing.
bool FilterReferencesCanBeRewritten(const char* oldName, const char* text, bool isRename);

}  // namespace tavix
