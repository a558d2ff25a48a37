// filtervars.cpp - filter variables: finding, expanding and rewriting ${name}.
//
// A filter or rule expression may name a saved filter as "${name}". Before an
// expression is compiled the references are expanded, as text or in a parsed
// tree; when a filter is renamed or deleted, the saved filters and rules that
// name it are rewritten so that they keep meaning the same traffic.
#include "core/filtervars.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/storecommon.h"
#include "tavix.h"

namespace {

constexpr char kWhiteSpace[] = " \t\n\v\f\r";
constexpr size_t kMaxExpressionLength = TAP_EXPRESSION_SIZE - 1;

// strchr also finds the terminator of its string, so without the first test '\0' would count as
// white space and the loop in GetFilterVarId would run past the end of the text.
bool IsWhiteSpace(char c) { return c != '\0' && strchr(kWhiteSpace, c) != nullptr; }

void SetError(char* errorText, uint32_t errorSize, const char* format, ...) TAVIX_PRINTF(3, 4);
void SetError(char* errorText, uint32_t errorSize, const char* format, ...) {
    if (errorText == nullptr || errorSize == 0) return;
    va_list args;
    va_start(args, format);
    vsnprintf(errorText, errorSize, format, args);
    va_end(args);
    errorText[errorSize - 1] = '\0';
}

// The alerts of a rewritten item: kind is "filter" or "rule".
void AlertRewrite(const FilterVarReplaceContext& ctx, const char* kind, const char* itemName, bool ok) {
    if (ctx.isRename) {
        if (ok)
            WriteAlert(ALERT_SEV_INFO, "Updated %s \"%s\", replacing filter variable ${%s} with %s", kind, itemName, ctx.oldName,
                       ctx.replacement);
        else
            WriteAlert(ALERT_SEV_WARNING, "Unable to update %s \"%s\" to replace filter variable ${%s} with %s", kind, itemName,
                       ctx.oldName, ctx.replacement);
    } else {
        if (ok)
            WriteAlert(ALERT_SEV_INFO, "Updated %s \"%s\", replacing filter variable ${%s} with contents of deleted filter", kind,
                       itemName, ctx.oldName);
        else
            WriteAlert(ALERT_SEV_WARNING, "Unable to update %s \"%s\" to replace filter variable ${%s} with contents of deleted filter",
                       kind, itemName, ctx.oldName);
    }
}

// Rewrites one item's expression copy and saves it through save.
template <class Record, class SaveFn>
void RewriteItem(FilterVarReplaceContext& ctx, const Record& item, const char* kind, SaveFn save) {
    // The callback's item is const, so the rewrite works on a copy. A result of 0 means the item
    // does not name the filter and is left unsaved; a negative one means the new text would not
    // fit. Either kind of failure sets ctx.failed, which is not cleared again, and the walk goes
    // on to the other items.
    Record copy = item;
    int replaced = tavix::RewriteFilterReferences(copy.expression, ctx.oldName, ctx.replacement);
    if (replaced == 0) return;
    if (replaced < 0) {
        ctx.failed = 1;
        if (!ctx.dryRun) AlertRewrite(ctx, kind, item.name, false);
        return;
    }
    // A dry run stops short of the save, so it finds expressions that would grow too long but not
    // saves that would fail.
    if (ctx.dryRun) return;
    bool saved = save(&copy);
    if (!saved) ctx.failed = 1;
    AlertRewrite(ctx, kind, item.name, saved);
}

bool BuildReplaceContext(FilterVarReplaceContext& ctx, const char* oldName, const char* text, bool isRename,
                         bool dryRun) {
    memset(&ctx, 0, sizeof ctx);
    if (oldName == nullptr || text == nullptr) return false;
    // Only the pointer is kept, so the caller's old name must stay alive and unchanged for the
    // whole walk. SaveTapFilter and DeleteTapFilter pass names from their own local copies, which
    // the rewriting does not touch.
    ctx.oldName = oldName;
    ctx.isRename = isRename ? 1 : 0;
    ctx.dryRun = dryRun ? 1 : 0;
    // A rename puts in another reference, a delete the filter's expression in parentheses, so that
    // "not ${a}" still negates all of "tcp or udp". A replacement cut short by snprintf is refused
    // below.
    int n = snprintf(ctx.replacement, sizeof ctx.replacement, isRename ? "${%s}" : "(%s)", text);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof ctx.replacement) return false;
    if (!isRename) return true;
    // A reference ends at the first "}" and its name is trimmed: a new name
    // that no reference can spell would leave the rewritten ones naming
    // something else.
    char name[TAP_NAME_SIZE];
    // Reading the new reference back must give the whole text and the same name. The name "a}b"
    // makes "${a}b}", 6 characters, of which only the 4 of "${a}" are read as a reference, so it
    // is refused; " web" fails because it comes back as "web".
    uint32_t position = 0, length = 0;
    return GetFilterVarName(ctx.replacement, 0, -1, name, &position, &length) && position == 0 &&
           length == static_cast<uint32_t>(n) && strcmp(name, text) == 0;
}

// Walks the saved filters and rules; false when some item could not be
// rewritten. A missing directory holds nothing to rewrite.
bool RunReplace(FilterVarReplaceContext& ctx) {
    // A leftover ENOENT from an earlier call would make a failed walk look like a missing
    // directory, so errno is cleared before each walk. The rules are walked even when the filters
    // have failed.
    errno = 0;
    if (!EnumerateTapFilters(FilterVarReplaceCallback, &ctx) && errno != ENOENT) ctx.failed = 1;
    errno = 0;
    if (!EnumerateTapRules(RuleVarReplaceCallback, &ctx) && errno != ENOENT) ctx.failed = 1;
    return ctx.failed == 0;
}

// Expands the filter variables below *slot in place; depth counts the
// filters already expanded above it.
bool ResolveNodes(BPFNode** slot, uint32_t depth, uint32_t maxDepth, uint32_t errorSize, char* errorText) {
    BPFNode* node = *slot;
    // A null node becomes type -1 and ends in the default case as an error, so a tree with a
    // missing operand is refused rather than followed.
    int32_t type = node != nullptr ? node->nodeType : -1;
    switch (type) {
    case BPF_NODE_AND:
    case BPF_NODE_OR:
        // Both sides get the same depth: operators, NOT and groups do not count as nesting, only
        // an expanded filter does. When the right side fails, whatever was expanded on the left
        // stays in the tree.
        return ResolveNodes(&node->left, depth, maxDepth, errorSize, errorText) &&
               ResolveNodes(&node->right, depth, maxDepth, errorSize, errorText);
    case BPF_NODE_NOT:
    case BPF_NODE_GROUP:
        return ResolveNodes(&node->child, depth, maxDepth, errorSize, errorText);
    case BPF_NODE_PRIMITIVE:
        break;
    default:
        SetError(errorText, errorSize, "unknown node type found in filter tree: %d", type);
        return false;
    }
    if (node->primType != BPF_PRIM_FILTERVAR) return true;
    const char* text = node->value.text;
    // This limit is also what ends filters that name each other in a circle. With maxDepth 1 a
    // variable in the caller's tree is expanded at depth 0, but one inside that filter's
    // expression is met at depth 1 and refused; with maxDepth 0 every variable is refused.
    if (depth >= maxDepth) {
        SetError(errorText, errorSize, "nested filter name (%s) found below max depth of %u", text, maxDepth);
        return false;
    }
    char name[TAP_NAME_SIZE];
    tavix::CopyTrimmed(text, text + strnlen(text, sizeof node->value.text), name, sizeof name);
    uint32_t id = 0;
    if (!FilterNameToID(name, &id)) {
        SetError(errorText, errorSize, "filter (%s) doesn't exist", text);
        return false;
    }
    TapFilter filter;
    if (!LoadTapFilter(id, &filter, nullptr)) {
        SetError(errorText, errorSize, "Could not load filter (%s)", text);
        return false;
    }
    BPFNode* parsed = ParseBPF(filter.expression, errorSize, errorText);
    if (parsed == nullptr) return false;
    // The group node stands for the parentheses that the text expansion writes. The old node is
    // freed only once parsing and allocation have both succeeded, so until then a failure leaves
    // *slot as it was. The variable text points into that node and must not be used after it is
    // freed.
    BPFNode* group = AllocBPFNode(BPF_NODE_GROUP);
    if (group == nullptr) {
        FreeBPFTree(parsed);
        SetError(errorText, errorSize, "Unable to allocate node");
        return false;
    }
    group->child = parsed;
    FreeBPFTree(node);
    *slot = group;
    return ResolveNodes(&group->child, depth + 1, maxDepth, errorSize, errorText);
}

// Whether the reference to first leads back to the filter (selfId when not
// 0, or selfName): the saved filters it names are followed breadth first,
// each name once, so references that already go round end the walk.
bool LeadsBackTo(uint32_t selfId, const char* selfName, const char* first) {
    // Names are stored before they are looked up, so names of filters that do not exist take
    // entries too.
    constexpr size_t kMaxNames = 4 * TAP_MAX_FILTERS;
    char names[kMaxNames][TAP_NAME_SIZE];
    size_t count = 0;
    auto enqueue = [&](const char* name) {
        for (size_t i = 0; i < count; ++i) {
            if (strcmp(names[i], name) == 0) return;
        }
        if (count < kMaxNames) snprintf(names[count++], TAP_NAME_SIZE, "%s", name);
    };
    enqueue(first);
    for (size_t next = 0; next < count; ++next) {
        // The name is compared before the lookup because a filter not saved yet has no id to find.
        // The id test further down covers a rename: when filter 5, stored as "a", is checked under
        // the new name "b", a reference to ${a} still leads to id 5.
        if (strcmp(names[next], selfName) == 0) return true;
        uint32_t id = 0;
        if (!FilterNameToID(names[next], &id)) continue;
        if (selfId != 0 && id == selfId) return true;
        TapFilter filter;
        if (!LoadTapFilter(id, &filter, nullptr)) continue;
        char var[TAP_NAME_SIZE];
        uint32_t position = 0, length = 0, start = 0;
        while (GetFilterVarName(filter.expression, start, -1, var, &position, &length)) {
            enqueue(var);
            start = position + length;
        }
    }
    return false;
}

}  // namespace

namespace tavix {

void CopyTrimmed(const char* begin, const char* end, char* out, size_t size) {
    if (out == nullptr || size == 0) return;
    while (begin < end && IsWhiteSpace(*begin)) ++begin;
    while (end > begin && IsWhiteSpace(end[-1])) --end;
    // The range is half open and may be empty or all white space, which gives "". A name that does
    // not fit is cut to size - 1 characters without notice.
    size_t n = static_cast<size_t>(end - begin);
    if (n > size - 1) n = size - 1;
    memcpy(out, begin, n);
    out[n] = '\0';
}

// Nothing is written until the new length is known to fit. Putting "tcp" with parentheses in place
// of the 4 characters at position 4 of "not ${a}" gives 8 - 4 + 5 = 9 characters, "not (tcp)", and
// *endOut is 9.
bool ReplaceTextRange(char* text, uint32_t position, uint32_t removeLength, bool parenthesise, const char* insert,
                      uint32_t* endOut) {
    size_t oldLength = strnlen(text, TAP_EXPRESSION_SIZE);
    // A length above the maximum means that no terminator was found. Position is tested before the
    // subtraction, which could otherwise wrap round.
    if (oldLength > kMaxExpressionLength || position > oldLength || removeLength > oldLength - position) return false;
    size_t insertLength = strlen(insert);
    size_t added = insertLength + (parenthesise ? 2 : 0);
    size_t newLength = oldLength - removeLength + added;
    if (newLength > kMaxExpressionLength) return false;
    size_t tail = position + removeLength;
    // The tail moves first, since the inserted text may overwrite it; the ranges can overlap,
    // hence memmove, and the extra byte carries the terminator.
    memmove(text + position + added, text + tail, oldLength - tail + 1);
    char* at = text + position;
    if (parenthesise) *at++ = '(';
    memcpy(at, insert, insertLength);
    at += insertLength;
    if (parenthesise) *at++ = ')';
    // This is the first character after the insertion. Callers go on searching from here and so do
    // not look at the text they have just put in.
    if (endOut != nullptr) *endOut = static_cast<uint32_t>(at - text);
    return true;
}

bool ExpressionReferencesFilter(const char* name, const char* text, uint32_t depth) {
    char var[TAP_NAME_SIZE];
    uint32_t position = 0, length = 0, start = 0;
    while (GetFilterVarName(text, start, -1, var, &position, &length)) {
        if (strcmp(var, name) == 0) return true;
        // Each step down uses up one unit of depth, so filters that name each other cannot recurse
        // for ever. At depth 0 only names written in the text itself count.
        if (depth > 0) {
            uint32_t id = 0;
            TapFilter filter;
            if (FilterNameToID(var, &id) && LoadTapFilter(id, &filter, nullptr) &&
                ExpressionReferencesFilter(name, filter.expression, depth - 1))
                return true;
        }
        start = position + length;
    }
    return false;
}

int RewriteFilterReferences(char* text, const char* oldName, const char* replacement) {
    // All replacements are made in the scratch copy, so a result of -1 leaves text untouched even
    // when earlier references did fit. Whole buffers are copied, so text must be
    // TAP_EXPRESSION_SIZE bytes long.
    char scratch[TAP_EXPRESSION_SIZE];
    memcpy(scratch, text, TAP_EXPRESSION_SIZE);
    char var[TAP_NAME_SIZE];
    uint32_t position = 0, length = 0, start = 0;
    int replaced = 0;
    while (GetFilterVarName(scratch, start, -1, var, &position, &length)) {
        if (strcmp(var, oldName) != 0) {
            start = position + length;
            continue;
        }
        // The search resumes after the replacement, so a deleted filter's expression that contains
        // ${oldName} is not expanded again and again. The parentheses, where needed, are already
        // part of the replacement.
        if (!ReplaceTextRange(scratch, position, length, false, replacement, &start)) return -1;
        ++replaced;
    }
    if (replaced > 0) memcpy(text, scratch, TAP_EXPRESSION_SIZE);
    return replaced;
}

bool FilterReferencesCanBeRewritten(const char* oldName, const char* text, bool isRename) {
    FilterVarReplaceContext ctx;
    return BuildReplaceContext(ctx, oldName, text, isRename, true) && RunReplace(ctx);
}

}  // namespace tavix

extern "C" {

int HasFilterVariable(const char* text) {
    char name[TAP_NAME_SIZE];
    uint32_t position, length;
    return GetFilterVarName(text, 0, -1, name, &position, &length);
}

int FindFilterSelfReference(uint32_t id, const char* name, const char* expression, char* referenceOut) {
    if (referenceOut != nullptr) referenceOut[0] = '\0';
    if (name == nullptr || expression == nullptr) return 0;
    char var[TAP_NAME_SIZE];
    uint32_t position = 0, length = 0, start = 0;
    while (GetFilterVarName(expression, start, -1, var, &position, &length)) {
        // The reference reported is the one written in this expression, not the link that closes
        // the circle. If a names ${b} and b names ${a}, checking a reports "b".
        if (LeadsBackTo(id, name, var)) {
            if (referenceOut != nullptr) memcpy(referenceOut, var, TAP_NAME_SIZE);
            return 1;
        }
        start = position + length;
    }
    return 0;
}

// Finds the first reference at or after start. In "tcp and ${ web }" the name is "web", the
// position 8 and the length 8: the name is trimmed, but the length covers the text from "$" to
// "}". Position counts from the beginning of text, not from start, so position + length is where
// the next search begins.
int GetFilterVarName(const char* text, uint32_t start, int32_t maxLength, char* nameOut, uint32_t* positionOut,
                     uint32_t* lengthOut) {
    if (text == nullptr || nameOut == nullptr || positionOut == nullptr || lengthOut == nullptr) return 0;
    if (start > strlen(text)) return 0;
    const char* from = text + start;
    const char* dollar = strchr(from, '$');
    if (dollar == nullptr) return 0;
    const char* open = strchr(dollar + 1, '{');
    if (open == nullptr) return 0;
    const char* close = strchr(open + 1, '}');
    if (close == nullptr) return 0;
    // The limit counts from start and must include the closing brace: "${a}" is found with a
    // maxLength of 4 but not 3. A negative value means no limit.
    if (maxLength >= 0 && close - from >= maxLength) return 0;
    tavix::CopyTrimmed(open + 1, close, nameOut, TAP_NAME_SIZE);
    *positionOut = static_cast<uint32_t>(dollar - text);
    *lengthOut = static_cast<uint32_t>(close - dollar + 1);
    return 1;
}

uint32_t GetFilterVarId(const char* text) {
    if (text == nullptr) return 0;
    while (IsWhiteSpace(*text)) ++text;
    if (text[0] != '$' || text[1] != '{') return 0;
    const char* begin = text + 2;
    const char* close = strchr(begin, '}');
    // The length is measured before trimming, so white space inside the braces counts towards the
    // 127.
    if (close == nullptr || close - begin > 127) return 0;
    // Only a text that is one reference and nothing else has an id: " ${web} " is looked up, while
    // "${web} or tcp" gives 0.
    for (const char* p = close + 1; *p != '\0'; ++p) {
        if (!IsWhiteSpace(*p)) return 0;
    }
    char name[TAP_NAME_SIZE];
    tavix::CopyTrimmed(begin, close, name, sizeof name);
    uint32_t id = 0;
    return FilterNameToID(name, &id) ? id : 0;
}

int ResolveFilterVarNames(const char* source, char* destination, uint32_t maxDepth, uint32_t errorSize,
                          char* errorText) {
    if (errorText != nullptr && errorSize > 0) errorText[0] = '\0';
    if (source == nullptr || destination == nullptr) return 0;
    size_t sourceLength = strlen(source);
    if (sourceLength > kMaxExpressionLength) {
        SetError(errorText, errorSize, "filter expression is longer than %u characters",
                 static_cast<unsigned>(kMaxExpressionLength));
        return 0;
    }
    // Source and destination must not overlap, and destination needs room for TAP_EXPRESSION_SIZE
    // bytes, because the expansions below may fill it up to that size.
    memcpy(destination, source, sourceLength + 1);

    char name[TAP_NAME_SIZE];
    uint32_t position = 0, length = 0;
    bool found = true;
    // Each pass expands one level of nesting, since the search skips the text just inserted and
    // leaves its references to the next pass. If a holds "${b}" and b holds "tcp", "${a}" becomes
    // "(${b})" and then "((tcp))", which needs a maxDepth of 2. A pass that finds nothing ends the
    // loop early.
    for (uint32_t level = 0; level < maxDepth && found; ++level) {
        found = false;
        uint32_t start = 0;
        while (GetFilterVarName(destination, start, -1, name, &position, &length)) {
            found = true;
            uint32_t id = 0;
            if (!FilterNameToID(name, &id)) {
                SetError(errorText, errorSize, "filter name (%s) is not defined", name);
                return 0;
            }
            TapFilter filter;
            if (!LoadTapFilter(id, &filter, nullptr)) return 0;
            if (!tavix::ReplaceTextRange(destination, position, length, true, filter.expression, &start)) {
                SetError(errorText, errorSize, "unable to replace %s, buffer size exceeded", name);
                return 0;
            }
        }
    }
    // References left after the last permitted pass are nested too deeply or go round in a circle.
    // A maxDepth of 0 comes straight here, so it accepts only text without references.
    if (GetFilterVarName(destination, 0, -1, name, &position, &length)) {
        SetError(errorText, errorSize, "nested filter name (%s) found below max depth of %u", name, maxDepth);
        return 0;
    }
    return 1;
}

int ResolveFilterVarNodes(BPFNode** treeSlot, uint32_t maxDepth, uint32_t errorSize, char* errorText) {
    if (errorText != nullptr && errorSize > 0) errorText[0] = '\0';
    if (treeSlot == nullptr) return 0;
    // The caller's own pointer is passed on because the root may itself be a variable and be
    // replaced by a group.
    return ResolveNodes(treeSlot, 0, maxDepth, errorSize, errorText) ? 1 : 0;
}

int ReplaceFilterVarInFiltersAndRules(const char* oldName, const char* text, int isRename) {
    FilterVarReplaceContext ctx;
    if (!BuildReplaceContext(ctx, oldName, text, isRename != 0, false)) return 0;
    // Items are saved one by one, so a failure can leave some rewritten and others not.
    // SaveTapFilter and DeleteTapFilter therefore make the dry run first.
    return RunReplace(ctx) ? 1 : 0;
}

int FilterVarReplaceCallback(void* context, const TapFilter* filter) {
    auto& ctx = *static_cast<FilterVarReplaceContext*>(context);
    // The copy keeps its id and name, so this nested save is not a rename and starts no further
    // rewriting.
    RewriteItem(ctx, *filter, "filter", [](TapFilter* copy) { return SaveTapFilter(copy, nullptr) == 1; });
    return 1;
}

int RuleVarReplaceCallback(void* context, const TapRule* rule) {
    auto& ctx = *static_cast<FilterVarReplaceContext*>(context);
    RewriteItem(ctx, *rule, "rule", [](TapRule* copy) { return SaveTapRule(copy, nullptr) == 1; });
    return 1;
}

}  // extern "C"
