// cmd_layout_import.cpp - layout import: a layout script (the export's
// format, or shell commands in that style) read from a file or from pasted
// text, checked, renamed where it clashes with saved objects, and run line by
// line through the command handlers inside one layout transaction. A line
// that fails while the lines run rolls back everything the import created.
//
// Every line is matched and run with the session's own permissions: in the
// run mode those of the USER, none when USER names no user. A script holds
// only the commands that build a new layout and its rules and filters (see
// cliImportIsScriptCommand): a line that names any other command, or that
// the session may not run, is refused before any line runs, since the
// rollback undoes only what the import created.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "cmd_ids.h"
#include "rule_args.h"
#include "cmd_helpers.h"
#include "kelsh_messages.h"
#include "layout_script.h"

namespace msg = kelsh::msg;

namespace {

// The parser lambdas below get their error buffer as a plain pointer, where sizeof would give the
// size of the pointer, so they pass this constant instead. The buffers they are given must have
// this size.
constexpr int kErrorSize = CLI_ERROR_TEXT_SIZE;
// Highest number tried when a name is taken. Together with the unchanged name at 0 this makes 1000
// candidates.
constexpr unsigned kMaxSuffix = 999;

// An empty newName means the object kept its script name, so this gives the name under which it is
// created.
const char* FinalName(const ImportObject& object) { return object.newName[0] != '\0' ? object.newName : object.name; }

// Stops at the count or at the end of the array, whichever comes first, so a count that is too
// large does not read past the list.
template <class Info, size_t N>
bool ListHasId(const Info (&infos)[N], int count, uint32_t id) {
    for (int i = 0; i < count && static_cast<size_t>(i) < N; ++i) {
        if (infos[i].id == id) return true;
    }
    return false;
}

}  // namespace

// ---- Context ----

LayoutImportCtx* cliImportCtxCreate(void) {
    // The zeroed memory is the start state the other functions rely on: no lines, no objects, no
    // renames and empty new names. The saved lists are a block of their own, and if that fails the
    // context is released too, so the caller gets both or null.
    auto* ctx = static_cast<LayoutImportCtx*>(std::calloc(1, sizeof(LayoutImportCtx)));
    if (ctx == nullptr) return nullptr;
    ctx->saved = static_cast<ImportSavedLists*>(std::calloc(1, sizeof(ImportSavedLists)));
    if (ctx->saved == nullptr) {
        std::free(ctx);
        return nullptr;
    }
    return ctx;
}

// Frees the text of each counted line. cliImportAddLine raises lineCount only once a line has its
// text, so no unset entry is reached. A null context is accepted.
void cliImportCtxFree(LayoutImportCtx* ctx) {
    if (ctx == nullptr) return;
    for (int i = 0; i < ctx->lineCount; ++i) std::free(ctx->lines[i].text);
    std::free(ctx->saved);
    std::free(ctx);
}

// Looks at no more entries than the list can hold, whatever its count says. The import uses it
// both to find reusable filters and to test candidate names.
int cliFilterListHasName(const char* name, const TapFilterList* list) {
    if (name == nullptr || list == nullptr) return 0;
    for (int i = 0; i < list->count && i < TAP_MAX_FILTERS; ++i) {
        if (std::strncmp(list->filters[i].name, name, TAP_NAME_SIZE) == 0) return 1;
    }
    return 0;
}

int cliRuleListHasName(const char* name, const TapRuleList* list) {
    if (name == nullptr || list == nullptr) return 0;
    for (int i = 0; i < list->count && i < TAP_MAX_RULES; ++i) {
        if (std::strncmp(list->rules[i].name, name, TAP_NAME_SIZE) == 0) return 1;
    }
    return 0;
}

namespace {

// Has no null test of its own; cliImportRenameLayout, which calls it, makes that test.
bool LayoutListHasName(const char* name, const TapLayoutList* list) {
    for (int i = 0; i < list->count && i < TAP_MAX_LAYOUTS; ++i) {
        if (std::strncmp(list->layouts[i].name, name, TAP_NAME_SIZE) == 0) return true;
    }
    return false;
}

// Matches a script line as the run step runs it: the command row, or null
// when the line names no command the session may run, a command word
// without a handler, or a command that a layout script is not made of.
const CmdDef* MatchScriptLine(PCLIStruct cli, const char* text, int length, char** tokens, int* count, int* words) {
    const CmdDef* row = nullptr;
    // The adding, comparing and running steps all go through this one test, so a line is judged by
    // the same rules each time. count covers all tokens and words only the leading command words,
    // so the arguments start at tokens + words.
    if (cliParseCommand(cli, text, length, tokens, CLI_MAX_WORDS, count, &row, words) != 0 || row == nullptr ||
        row->handler == nullptr || !cliImportIsScriptCommand(row->id))
        return nullptr;
    return row;
}

// The script's own command word, or the plain first argument of a create
// line, cut to 31 characters: 1, or 0 when it is missing or malformed.
bool FirstValue(int argc, char** argv, const char* parameter, char* out) {
    // The parser's message is dropped, since the callers answer with a result code only. out must
    // have room for TAP_NAME_SIZE characters.
    char errText[kErrorSize];
    char* value = nullptr;
    if (!cliUtil_GetValueArg(argc, argv, 0, &value, parameter, errText, sizeof errText)) return false;
    cliUtil_StrCopy(out, value, TAP_NAME_SIZE);
    return true;
}

}  // namespace

// ---- Classifying one line ----

int cliImportIsScriptCommand(uint16_t commandId) {
    // Anything not listed falls to the default and is refused, so a new command stays out of
    // scripts until it is added here. The list is wider than what the export writes: changing a
    // connection's name or its in and out ports and deleting a connection pass as well. These act
    // on the layout the script is building.
    switch (commandId) {
        case CMD_ID_LAYOUT_CREATE:
        case CMD_ID_LAYOUT_SAVE:
        case CMD_ID_MODIFY_LAYOUT_DESC:
        case CMD_ID_MODIFY_LAYOUT_DEDUP_IGNORE_TTL:
        case CMD_ID_MODIFY_LAYOUT_DEDUP_IGNORE_MAC:
        case CMD_ID_MODIFY_LAYOUT_DEDUP_IGNORE_VLAN:
        case CMD_ID_MODIFY_LAYOUT_DEDUP_IGNORE_TOS:
        case CMD_ID_MODIFY_LAYOUT_DEDUP_IGNORE_IP:
        case CMD_ID_CREATE_FILTER:
        case CMD_ID_CREATE_RULE:
        case CMD_ID_MODIFY_PORT_NAME:
        case CMD_ID_MODIFY_PORT_AUTO_NEGOTIATE:
        case CMD_ID_MODIFY_PORT_UPLINK:
        case CMD_ID_MODIFY_PORT_TYPE:
        case CMD_ID_MODIFY_PORT_SPEED:
        case CMD_ID_CREATE_CONNECTION:
        case CMD_ID_MODIFY_CONNECTION_NAME:
        case CMD_ID_MODIFY_CONNECTION_IN:
        case CMD_ID_MODIFY_CONNECTION_OUT:
        case CMD_ID_MODIFY_CONNECTION_STATE:
        case CMD_ID_DELETE_CONNECTION:
            return 1;
        default:
            return 0;
    }
}

// Takes one raw line, which need not be terminated, checks it, notes the name it creates and
// stores a copy. Nothing is run here, so an error at any line leaves the saved objects as they
// were.
int cliImportAddLine(PCLIStruct cli, const char* text, int length, int lineNumber, LayoutImportCtx* ctx) {
    if (text == nullptr || ctx == nullptr || cli == nullptr) return LAYOUT_SCRIPT_USAGE;
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) --length;
    while (length > 0 && *text == ' ') {
        ++text;
        --length;
    }
    // Blank lines and comments are not stored and do not count against the line limit. The callers
    // still count them, so messages give the position in the source text.
    if (length <= 0 || *text == '#') return LAYOUT_SCRIPT_OK;
    if (ctx->lineCount >= LAYOUT_IMPORT_MAX_LINES) return LAYOUT_SCRIPT_CAPACITY;

    char* tokens[CLI_MAX_WORDS];
    int count = 0;
    int words = 0;
    const CmdDef* row = MatchScriptLine(cli, text, length, tokens, &count, &words);
    if (row == nullptr) {
        // The line has no terminator of its own at length, so up to 79 characters are copied out
        // before it is logged.
        char shown[80];
        const int n = length < 79 ? length : 79;
        std::memcpy(shown, text, static_cast<size_t>(n));
        shown[n] = '\0';
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, msg::kImportSyntaxError, lineNumber, shown);
        return LAYOUT_SCRIPT_SYNTAX;
    }
    // From here argc and argv hold only what follows the command words, so argument 0 is the name
    // in each of the create commands.
    const int argc = count - words;
    char** argv = tokens + words;
    char name[TAP_NAME_SIZE];
    switch (row->id) {
        case CMD_ID_CREATE_FILTER:
            if (!FirstValue(argc, argv, "FilterName", name)) return LAYOUT_SCRIPT_SYNTAX;
            if (ctx->filterCount >= TAP_MAX_FILTERS) return LAYOUT_SCRIPT_TOO_MANY_FILTERS;
            cliUtil_StrCopy(ctx->filters[ctx->filterCount].name, name, TAP_NAME_SIZE);
            // This is the index the line will get in ctx->lines when it is stored below, not its
            // number in the source. The object needs it to find its line again for comparing and
            // skipping.
            ctx->filters[ctx->filterCount++].line = ctx->lineCount;
            break;
        case CMD_ID_CREATE_RULE:
            if (!FirstValue(argc, argv, "Rulename", name)) return LAYOUT_SCRIPT_SYNTAX;
            if (ctx->ruleCount >= TAP_MAX_RULES) return LAYOUT_SCRIPT_TOO_MANY_RULES;
            cliUtil_StrCopy(ctx->rules[ctx->ruleCount].name, name, TAP_NAME_SIZE);
            ctx->rules[ctx->ruleCount++].line = ctx->lineCount;
            break;
        case CMD_ID_LAYOUT_CREATE:
            if (!FirstValue(argc, argv, "LayoutName", name)) return LAYOUT_SCRIPT_SYNTAX;
            // A script builds one layout, so a second create line refuses it.
            if (ctx->haveLayoutName) return LAYOUT_SCRIPT_TOO_MANY_LAYOUTS;
            cliUtil_StrCopy(ctx->layoutName, name, TAP_NAME_SIZE);
            ctx->haveLayoutName = 1;
            break;
        default:
            break;
    }
    // The extra room lets the rename step lengthen the text in place. line.size records the whole
    // buffer, not the text length, and is the limit for those rewrites.
    const size_t size = static_cast<size_t>(length) + LAYOUT_IMPORT_LINE_ROOM + 1;
    char* copy = static_cast<char*>(std::malloc(size));
    if (copy == nullptr) return LAYOUT_SCRIPT_RESOURCES;
    std::memcpy(copy, text, static_cast<size_t>(length));
    copy[length] = '\0';
    // The count moves only now, after the allocation succeeded, which keeps each counted line
    // owning a text.
    ImportLine& line = ctx->lines[ctx->lineCount++];
    line.commandId = row->id;
    line.lineNumber = static_cast<uint16_t>(lineNumber);
    // cliImportFindReusable sets this later for lines whose object already exists.
    line.skip = 0;
    line.size = static_cast<uint32_t>(size);
    line.text = copy;
    return LAYOUT_SCRIPT_OK;
}

// ---- Reusable objects ----

namespace {

// The script line matched again, for the argument parsers.
bool MatchLine(PCLIStruct cli, const char* text, char** tokens, int* argc, char*** argv) {
    // The argument vector handed back points into tokens, so the caller has to keep that array for
    // as long as it uses argv. Both outputs are left alone when the line does not match.
    int count = 0;
    int words = 0;
    if (MatchScriptLine(cli, text, static_cast<int>(std::strlen(text)), tokens, &count, &words) == nullptr)
        return false;
    *argc = count - words;
    *argv = tokens + words;
    return true;
}

// Marks a script object reusable when a saved object of its name loads and
// the script line, parsed again, gives the same content; keeps the parsed
// expression for the dependency passes.
template <class Record, class Load, class Parse, class Same>
void MarkReusable(PCLIStruct cli, const LayoutImportCtx& ctx, ImportObject& object, bool savedHasName, Load load,
                  Parse parse, Same same) {
    // With no saved object of the name there is nothing to reuse, and the line will create the
    // object.
    if (!savedHasName) return;
    Record saved;
    Record parsed;
    char* tokens[CLI_MAX_WORDS];
    int argc = 0;
    char** argv = nullptr;
    char errText[kErrorSize];
    // A failure in any of the three steps just leaves the object as a new one. A line that does
    // not parse is not refused here, because it is not skipped and its handler reports the error
    // when it runs.
    if (!load(object.name, &saved) || !MatchLine(cli, ctx.lines[object.line].text, tokens, &argc, &argv) ||
        parse(argc, argv, errText, &parsed) != 0)
        return;
    if (same(&saved, &parsed)) {
        object.reusable = 1;
        cliUtil_StrCopy(object.expression, parsed.expression, sizeof object.expression);
    }
}

// Rule contents as the script carries them: the conversation types matter
// only for balancing by conversation, and a script leaves them out when they
// are empty, so a packet-balanced rule with none stored still matches the
// one its line gives.
int SameScriptRuleContent(const TapRule* saved, const TapRule* parsed) {
    // Works on copies, so the masking below does not change the records of the caller.
    TapRule a = *saved;
    TapRule b = *parsed;
    // Applies only when both rules have balance type 0. A saved byte of 0x0C and a parsed one of
    // 0x00 both become 0 and compare equal. If either type differs from 0, the bytes are compared
    // with their conversation bits.
    if ((a.options.loadBalanceByte & 0x03) == 0 && (b.options.loadBalanceByte & 0x03) == 0) {
        a.options.loadBalanceByte &= 0x03;
        b.options.loadBalanceByte &= 0x03;
    }
    return CompareRuleContent(&a, &b);
}

}  // namespace

// Decides which filters and rules of the script are already saved with the same content. It first
// marks them by comparing content, then takes the mark back where a referenced filter is new, and
// last turns the marks into skipped lines. The order matters, since each step reads what the one
// before it settled.
int cliImportFindReusable(PCLIStruct cli, LayoutImportCtx* ctx, const TapFilterList* savedFilters,
                          const TapRuleList* savedRules) {
    if (cli == nullptr || ctx == nullptr || savedFilters == nullptr || savedRules == nullptr) return LAYOUT_SCRIPT_USAGE;
    // A name is turned into an id first and the record loaded by it; a failure of either counts as
    // not loaded.
    auto loadFilter = [](const char* name, TapFilter* out) {
        uint32_t id = 0;
        return FilterNameToID(name, &id) && LoadTapFilter(id, out, nullptr);
    };
    auto parseFilter = [cli](int argc, char** argv, char* errText, TapFilter* out) {
        return cliUtil_ParseFilterArgs(cli, argc, argv, errText, kErrorSize, out);
    };
    for (int i = 0; i < ctx->filterCount; ++i) {
        ImportObject& f = ctx->filters[i];
        MarkReusable<TapFilter>(cli, *ctx, f, cliFilterListHasName(f.name, savedFilters) != 0, loadFilter, parseFilter,
                                CompareFilterContent);
    }
    auto loadRule = [](const char* name, TapRule* out) {
        uint32_t id = 0;
        return RuleNameToID(name, &id) && LoadTapRule(id, out, nullptr);
    };
    auto parseRule = [cli](int argc, char** argv, char* errText, TapRule* out) {
        return cliUtil_ParseRuleArgs(cli, argc, argv, errText, kErrorSize, out, nullptr, nullptr, nullptr);
    };
    for (int i = 0; i < ctx->ruleCount; ++i) {
        ImportObject& r = ctx->rules[i];
        MarkReusable<TapRule>(cli, *ctx, r, cliRuleListHasName(r.name, savedRules) != 0, loadRule, parseRule,
                              SameScriptRuleContent);
    }
    // A reusable filter that references a new one is new itself; the order
    // lets the change reach the filters that reference it in turn.
    for (int i = 0; i < ctx->filterCount; ++i) {
        // A saved filter that references a name would go on meaning the saved filter of that name,
        // not the new one from the script. If b references a and c references b, a new a takes the
        // mark from b at i = 0 and b takes it from c at i = 1. This needs referenced filters to
        // stand before those that use them, the order in which the export writes them.
        if (ctx->filters[i].reusable) continue;
        for (int j = 0; j < ctx->filterCount; ++j) {
            if (j != i && ctx->filters[j].reusable &&
                cliUtil_ValueReferencesFilter(ctx->filters[i].name, ctx->filters[j].expression))
                ctx->filters[j].reusable = 0;
        }
    }
    // Rules are treated after the filters, when the filter marks no longer change. The loop ends
    // as soon as the rule has lost its mark.
    for (int r = 0; r < ctx->ruleCount; ++r) {
        for (int f = 0; f < ctx->filterCount && ctx->rules[r].reusable; ++f) {
            if (!ctx->filters[f].reusable &&
                cliUtil_ValueReferencesFilter(ctx->filters[f].name, ctx->rules[r].expression))
                ctx->rules[r].reusable = 0;
        }
    }
    // Skipping is set only at the end, once the marks are final, since a line skipped too early
    // would leave its object uncreated.
    for (int i = 0; i < ctx->filterCount; ++i) {
        if (ctx->filters[i].reusable) ctx->lines[ctx->filters[i].line].skip = 1;
    }
    for (int i = 0; i < ctx->ruleCount; ++i) {
        if (ctx->rules[i].reusable) ctx->lines[ctx->rules[i].line].skip = 1;
    }
    return LAYOUT_SCRIPT_OK;
}

// ---- Unique names ----

int cliImportMakeUniqueName(const char* name, char* out, unsigned n, size_t size) {
    // Builds candidate number n for a name: 0 gives the name itself, any other n the name with an
    // underscore and at least two digits. For web, n = 3 gives web_03 and n = 120 gives web_120.
    // Sizes below 8 are refused.
    if (name == nullptr || out == nullptr || size < 8) return 0;
    if (n == 0) {
        cliUtil_StrCopy(out, name, size);
        return 1;
    }
    char base[TAP_NAME_SIZE];
    cliUtil_StrCopy(base, name, sizeof base);
    size_t length = std::strlen(base);
    // An existing suffix of two digits is replaced instead of extended, so web_07 with n = 3
    // becomes web_03 and not web_07_03. The length test keeps at least one character in front, so
    // a name that is just _12 is not emptied.
    if (length > 3 && base[length - 3] == '_' && base[length - 2] >= '0' && base[length - 2] <= '9' &&
        base[length - 1] >= '0' && base[length - 1] <= '9') {
        length -= 3;
        base[length] = '\0';
    }
    char suffix[16];
    const int suffixLength = std::snprintf(suffix, sizeof suffix, "_%02u", n);
    if (suffixLength <= 0 || static_cast<size_t>(suffixLength) >= size) return 0;
    // The base is shortened, not the suffix, since the suffix makes the name unique. With a size
    // of 32, a name of 31 characters and the suffix _01, the base is cut to 28, which gives 31
    // characters and the terminator.
    if (length + static_cast<size_t>(suffixLength) >= size) {
        length = size - 1 - static_cast<size_t>(suffixLength);
        base[length] = '\0';
    }
    std::snprintf(out, size, "%s%s", base, suffix);
    return 1;
}

// Tries the script's own name first and then the numbered ones until no saved layout has it.
// Returns 0 when every candidate is taken. newLayoutName is set only for a numbered one, and
// layoutRenamed tells the later steps which name counts.
int cliImportRenameLayout(LayoutImportCtx* ctx, const TapLayoutList* savedLayouts) {
    if (ctx == nullptr || savedLayouts == nullptr) return 0;
    char candidate[TAP_NAME_SIZE];
    for (unsigned n = 0; n <= kMaxSuffix; ++n) {
        if (!cliImportMakeUniqueName(ctx->layoutName, candidate, n, sizeof candidate)) return 0;
        if (LayoutListHasName(candidate, savedLayouts)) continue;
        if (n > 0) {
            cliUtil_StrCopy(ctx->newLayoutName, candidate, sizeof ctx->newLayoutName);
            ctx->layoutRenamed = 1;
        }
        return 1;
    }
    return 0;
}

namespace {

// Renames the script objects that are not reused until no saved object and
// no other script object has the name. savedHas tells the saved names.
template <class HasName>
bool RenameObjects(ImportObject* objects, int count, HasName savedHas, int* renamed, uint16_t* created,
                   uint16_t* reused) {
    char candidate[TAP_NAME_SIZE];
    for (int i = 0; i < count; ++i) {
        ImportObject& object = objects[i];
        // A reused object keeps its name, which is the name of the saved one it stands for. It is
        // only counted.
        if (object.reusable) {
            ++*reused;
            continue;
        }
        bool found = false;
        // Each number is tested against the saved names and then against the rest of the script,
        // and the first free one is taken. If none up to kMaxSuffix is free, the whole import
        // stops.
        for (unsigned n = 0; n <= kMaxSuffix && !found; ++n) {
            if (!cliImportMakeUniqueName(object.name, candidate, n, sizeof candidate)) return false;
            if (savedHas(candidate)) continue;
            bool clash = false;
            for (int j = 0; j < count && !clash; ++j) {
                if (j == i) continue;
                // The script names of all other objects count as taken, even later ones, and so do
                // the new names already given. With web saved and the script holding web and
                // web_01, the first gets web_02, because web_01 belongs to the second. Later
                // objects have no new name yet and make this test in their own turn.
                clash = std::strcmp(objects[j].name, candidate) == 0 ||
                        (j < i && std::strcmp(objects[j].newName, candidate) == 0);
            }
            if (clash) continue;
            found = true;
            if (n > 0) {
                cliUtil_StrCopy(object.newName, candidate, sizeof object.newName);
                *renamed = 1;
            }
        }
        if (!found) return false;
        // Counts the objects the script will really create, which cliImportPrepare adds to the
        // saved ones to test the limits.
        ++*created;
    }
    return true;
}

}  // namespace

// Must run after cliImportFindReusable, since a filter not marked by then is taken for a new one
// and renamed if its name is saved.
int cliImportRenameFilters(LayoutImportCtx* ctx, const TapFilterList* savedFilters) {
    if (ctx == nullptr || savedFilters == nullptr) return 0;
    return RenameObjects(
               ctx->filters, ctx->filterCount, [savedFilters](const char* n) { return cliFilterListHasName(n, savedFilters) != 0; },
               &ctx->filterRenamed, &ctx->newFilters, &ctx->reusedFilters)
               ? 1
               : 0;
}

// The rule counterpart, with the same need for settled marks. newRules also ends up in the success
// message.
int cliImportRenameRules(LayoutImportCtx* ctx, const TapRuleList* savedRules) {
    if (ctx == nullptr || savedRules == nullptr) return 0;
    return RenameObjects(
               ctx->rules, ctx->ruleCount, [savedRules](const char* n) { return cliRuleListHasName(n, savedRules) != 0; },
               &ctx->ruleRenamed, &ctx->newRules, &ctx->reusedRules)
               ? 1
               : 0;
}

// ---- Rewriting lines for the new names ----

int cliImportTokenEquals(const char* token, int length, const char* name) {
    // The token is part of a longer line and not terminated, so its length, quotes included, is
    // passed along. For "web" with its quotes the length is 5 and the inner 3 characters are
    // compared.
    if (token == nullptr || name == nullptr || length < 0) return 0;
    const size_t nameLength = std::strlen(name);
    // The length test keeps a lone quote from being taken as both the opening and the closing one.
    if (length >= 2 && token[0] == '"' && token[length - 1] == '"')
        return static_cast<size_t>(length - 2) == nameLength && std::strncmp(token + 1, name, nameLength) == 0;
    return static_cast<size_t>(length) == nameLength && std::strncmp(token, name, nameLength) == 0;
}

namespace {

// The start and length of token number n (1 for the first) of the line.
bool FindToken(const char* text, int n, int* start, int* length) {
    // Each scan moves position past one token, so after n rounds start and length describe token
    // n. The command words count too: in "create filter web" the name is token 3. A line with
    // fewer tokens gives false.
    int position = 0;
    for (int i = 1; i <= n; ++i) {
        if (!cliUtil_ScanToken(text, &position, ' ', start, length)) return false;
    }
    return true;
}

// Replaces token n with the quoted new name of the object whose script name
// it is, when that object got one. false when the rewrite does not fit.
bool RenameToken(ImportLine& line, int n, const ImportObject* objects, int count) {
    int start = 0;
    int length = 0;
    // A line without that token has nothing to rename. It stays as it is, and its handler deals
    // with the missing argument.
    if (!FindToken(line.text, n, &start, &length)) return true;
    for (int i = 0; i < count; ++i) {
        // Objects without a new name are passed over, so a token naming a reused or unchanged
        // object stays as written.
        if (objects[i].newName[0] == '\0' || !cliImportTokenEquals(line.text + start, length, objects[i].name))
            continue;
        return cliUtil_ReplaceSpan(line.text, static_cast<int>(line.size), start, length, 1, '"', objects[i].newName,
                                   nullptr) != 0;
    }
    return true;
}

}  // namespace

// Rewrites the ${name} references within [start, start + length) that name a
// renamed script filter. 0 when a rewrite does not fit the line.
int cliImportRenameFilterRefs(LayoutImportCtx* ctx, char* text, int size, int start, int length) {
    if (ctx == nullptr || text == nullptr) return 0;
    // end marks the limit of the searched part and has to move with each replacement, because the
    // text behind it shifts.
    int end = start + length;
    int position = start;
    char name[TAP_NAME_SIZE];
    uint32_t at = 0;
    uint32_t referenceLength = 0;
    while (position < end && GetFilterVarName(text, static_cast<uint32_t>(position), end - position, name, &at,
                                              &referenceLength)) {
        const ImportObject* renamed = nullptr;
        for (int i = 0; i < ctx->filterCount && renamed == nullptr; ++i) {
            if (ctx->filters[i].newName[0] != '\0' && std::strcmp(ctx->filters[i].name, name) == 0)
                renamed = &ctx->filters[i];
        }
        // A reference to a filter that kept its name, or that is not from the script, is stepped
        // over unchanged.
        if (renamed == nullptr) {
            position = static_cast<int>(at + referenceLength);
            continue;
        }
        char replacement[42];
        std::snprintf(replacement, sizeof replacement, "${%s}", renamed->newName);
        int after = 0;
        if (!cliUtil_ReplaceSpan(text, size, static_cast<int>(at), static_cast<int>(referenceLength), 0, 0,
                                 replacement, &after))
            return 0;
        // end moves by the difference in length. If ${web}, 6 characters at offset 20, becomes
        // ${web_01}, after is 29 and end grows by 29 - 20 - 6 = 3. The search goes on behind the
        // replacement, so a new name is not looked up again.
        end += after - static_cast<int>(at) - static_cast<int>(referenceLength);
        position = after;
    }
    return 1;
}

// Unlike RenameToken, a token that is not the layout name counts as a failure here: the line would
// create a layout under the name that is already taken.
int cliImportRenameLayoutLine(LayoutImportCtx* ctx, ImportLine* line) {
    int start = 0;
    int length = 0;
    if (!FindToken(line->text, 3, &start, &length) || !cliImportTokenEquals(line->text + start, length, ctx->layoutName))
        return 0;
    return cliUtil_ReplaceSpan(line->text, static_cast<int>(line->size), start, length, 1, '"', ctx->newLayoutName,
                               nullptr);
}

// The name is replaced first and the expression located after that, since the replacement shifts
// the offsets of what follows. Only token 4 is searched, so a description that contains the text
// of a reference is left alone.
int cliImportRenameFilterLine(LayoutImportCtx* ctx, ImportLine* line) {
    if (!RenameToken(*line, 3, ctx->filters, ctx->filterCount)) return 0;
    int start = 0;
    int length = 0;
    if (!FindToken(line->text, 4, &start, &length)) return 1;
    return cliImportRenameFilterRefs(ctx, line->text, static_cast<int>(line->size), start, length);
}

// Replaces the rule's own name and then the filter references in its expression. When no filter
// was renamed, the name is all there is to change.
int cliImportRenameRuleLine(LayoutImportCtx* ctx, ImportLine* line) {
    if (!RenameToken(*line, 3, ctx->rules, ctx->ruleCount)) return 0;
    if (!ctx->filterRenamed) return 1;
    int position = 0;
    int start = 0;
    int length = 0;
    for (int n = 1; cliUtil_ScanToken(line->text, &position, ' ', &start, &length); ++n) {
        // The key is looked for from token 4 on, so the key=value arguments may come in any order
        // and a rule name that looks like the key is not taken for it.
        if (n <= 3 || std::strncmp(line->text + start, "value=", 6) != 0) continue;
        // The 6 is the length of "value=", which is left out of the searched part at its start and
        // in its length. Text in other arguments, such as desc, is not touched.
        return cliImportRenameFilterRefs(ctx, line->text, static_cast<int>(line->size), start + 6, length - 6);
    }
    return 1;
}

// The tokens are create, connection, name, in, out and rule, so the rule is number 6. A rule that
// kept its name, or a missing one, leaves the line unchanged.
int cliImportRenameConnectionRule(LayoutImportCtx* ctx, ImportLine* line) {
    return RenameToken(*line, 6, ctx->rules, ctx->ruleCount) ? 1 : 0;
}

// Goes by the command id stored with each line and changes the four kinds that name a layout,
// filter or rule. A further script command that takes such a name needs a case here, or it would
// keep using the old one. Stops at the first line whose rewrite fails.
int cliImportApplyRenames(LayoutImportCtx* ctx) {
    if (ctx == nullptr) return 0;
    for (int i = 0; i < ctx->lineCount; ++i) {
        ImportLine* line = &ctx->lines[i];
        int ok = 1;
        switch (line->commandId) {
            case CMD_ID_LAYOUT_CREATE:
                if (ctx->layoutRenamed) ok = cliImportRenameLayoutLine(ctx, line);
                break;
            case CMD_ID_CREATE_FILTER:
                if (ctx->filterRenamed) ok = cliImportRenameFilterLine(ctx, line);
                break;
            case CMD_ID_CREATE_RULE:
                if (ctx->filterRenamed || ctx->ruleRenamed) ok = cliImportRenameRuleLine(ctx, line);
                break;
            case CMD_ID_CREATE_CONNECTION:
                if (ctx->ruleRenamed) ok = cliImportRenameConnectionRule(ctx, line);
                break;
            default:
                break;
        }
        if (!ok) return 0;
    }
    return 1;
}

// ---- Preparing, running, rolling back ----

int cliImportPrepare(PCLIStruct cli, LayoutImportCtx* ctx) {
    // The steps depend on each other: the saved lists are needed to find reusable objects, their
    // marks decide what is renamed, the renaming yields the counts for the limits, and only then
    // are the lines rewritten. Nothing is created here, so a failure needs no rollback.
    if (cli == nullptr || ctx == nullptr) return LAYOUT_SCRIPT_USAGE;
    // These lists stay in the context after this step: cliImportRollback reads them as the state
    // before the run.
    ImportSavedLists* saved = ctx->saved;
    std::memset(saved, 0, sizeof *saved);
    if (!LoadTapFilterList(&saved->filters) || !LoadTapLayoutList(&saved->layouts) || !LoadTapRuleList(&saved->rules))
        return LAYOUT_SCRIPT_RESOURCES;
    // The result can be ignored, since the function fails only for null arguments and these are
    // ruled out above.
    cliImportFindReusable(cli, ctx, &saved->filters, &saved->rules);
    if (!cliImportRenameLayout(ctx, &saved->layouts) || !cliImportRenameFilters(ctx, &saved->filters) ||
        !cliImportRenameRules(ctx, &saved->rules))
        return LAYOUT_SCRIPT_RESOURCES;
    // The script's layout needs one free place, so a full list is refused. The two tests below
    // allow the limit to be reached exactly, since they already add the new objects.
    if (saved->layouts.count >= TAP_MAX_LAYOUTS) return LAYOUT_SCRIPT_TOO_MANY_LAYOUTS;
    if (saved->filters.count + ctx->newFilters > TAP_MAX_FILTERS) return LAYOUT_SCRIPT_TOO_MANY_FILTERS;
    if (saved->rules.count + ctx->newRules > TAP_MAX_RULES) return LAYOUT_SCRIPT_TOO_MANY_RULES;
    if (!cliImportApplyRenames(ctx)) return LAYOUT_SCRIPT_RESOURCES;
    return LAYOUT_SCRIPT_OK;
}

int cliImportExecuteLine(PCLIStruct cli, const char* text) {
    if (cli == nullptr || text == nullptr) return LAYOUT_SCRIPT_USAGE;
    char* tokens[CLI_MAX_WORDS];
    int count = 0;
    int words = 0;
    // Matched again rather than kept from the first reading, because the text may have been
    // rewritten for new names since then.
    const CmdDef* row = MatchScriptLine(cli, text, static_cast<int>(std::strlen(text)), tokens, &count, &words);
    if (row == nullptr) return LAYOUT_SCRIPT_SYNTAX;
    // Starts empty, so the log line below has a defined text even if the handler leaves no
    // message. The last byte is set after the call for the same reason.
    char errText[kErrorSize] = "";
    const int result = row->handler(cli, row, count - words, tokens + words, errText, sizeof errText);
    errText[sizeof errText - 1] = '\0';
    if (result != CLI_OK) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, msg::kImportCommandFailure, errText, text);
        return LAYOUT_SCRIPT_SYNTAX;
    }
    return LAYOUT_SCRIPT_OK;
}

// Runs the stored lines in script order and stops at the first that fails. What was created up to
// then is left in place for the caller to roll back.
int cliImportExecuteLines(PCLIStruct cli, LayoutImportCtx* ctx) {
    if (cli == nullptr || ctx == nullptr) return LAYOUT_SCRIPT_USAGE;
    for (int i = 0; i < ctx->lineCount; ++i) {
        const ImportLine& line = ctx->lines[i];
        if (line.skip) continue;
        const int result = cliImportExecuteLine(cli, line.text);
        if (result == LAYOUT_SCRIPT_OK) continue;
        // The line can be longer than this, and snprintf then cuts it. The finished text goes on
        // through "%s", since a script line may contain percent signs.
        char alert[128];
        std::snprintf(alert, sizeof alert, msg::kImportExecutionError, line.lineNumber, line.text);
        WriteAlert(2, "%s", alert);
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "%s", alert);
        return result;
    }
    return LAYOUT_SCRIPT_OK;
}

// Deletes from the user to the used: the layout, then the rules its connections name, then the
// filters the rules reference. It first goes by name and then sweeps up by id.
int cliImportRollback(PCLIStruct cli, LayoutImportCtx* ctx) {
    if (cli == nullptr || ctx == nullptr) return LAYOUT_SCRIPT_USAGE;
    OutputLogU(LOG_SEV_INFO, LOG_CAT_NONE, "%s", msg::kImportRemoving);
    const char* layout = ctx->layoutRenamed ? ctx->newLayoutName : ctx->layoutName;
    // The run may have failed before the layout was saved, so it is looked up first.
    if (layout[0] != '\0' && LayoutExistsByName(layout)) DeleteTapLayoutByName(layout);
    uint32_t id = 0;
    for (int i = 0; i < ctx->ruleCount; ++i) {
        // Reused rules existed before the import and must stay. The others have a final name that
        // no saved rule had when cliImportRenameRules chose it, so the lookup finds only one made
        // by this run.
        if (!ctx->rules[i].reusable && RuleNameToID(FinalName(ctx->rules[i]), &id)) DeleteTapRule(id);
    }
    for (int i = 0; i < ctx->filterCount; ++i) {
        if (!ctx->filters[i].reusable && FilterNameToID(FinalName(ctx->filters[i]), &id)) DeleteTapFilter(id);
    }
    // Whatever else the lines created (a layout saved under another name, a
    // rule or filter made inside another command) goes as well. Only ids
    // that were not saved before the run are removed, so nothing that
    // existed is ever deleted, renamed or not.
    auto now = std::make_unique<ImportSavedLists>();
    std::memset(now.get(), 0, sizeof *now);
    // Needs the lists that cliImportPrepare loaded. With lists still empty, each saved object
    // would count as new and be deleted, so the rollback must not be called before that step
    // succeeded.
    const ImportSavedLists& before = *ctx->saved;
    // If the present list cannot be read, its sweep is left out and the other two still run.
    if (LoadTapLayoutList(&now->layouts)) {
        for (int i = 0; i < now->layouts.count && i < TAP_MAX_LAYOUTS; ++i) {
            if (!ListHasId(before.layouts.layouts, before.layouts.count, now->layouts.layouts[i].id))
                DeleteTapLayout(now->layouts.layouts[i].id);
        }
    }
    if (LoadTapRuleList(&now->rules)) {
        for (int i = 0; i < now->rules.count && i < TAP_MAX_RULES; ++i) {
            if (!ListHasId(before.rules.rules, before.rules.count, now->rules.rules[i].id))
                DeleteTapRule(now->rules.rules[i].id);
        }
    }
    if (LoadTapFilterList(&now->filters)) {
        for (int i = 0; i < now->filters.count && i < TAP_MAX_FILTERS; ++i) {
            if (!ListHasId(before.filters.filters, before.filters.count, now->filters.filters[i].id))
                DeleteTapFilter(now->filters.filters[i].id);
        }
    }
    return LAYOUT_SCRIPT_OK;
}

// One transaction spans the loading of the saved lists, the run and the rollback, so the
// comparison of before and after sees only the changes made in it. The rollback happens only when
// a line failed; a failed preparation has created nothing.
int cliImportLayoutRun(PCLIStruct cli, LayoutImportCtx* ctx) {
    if (cli == nullptr || ctx == nullptr) return LAYOUT_SCRIPT_USAGE;
    kelsh::LayoutTransaction transaction;
    if (!transaction.open()) return LAYOUT_SCRIPT_RESOURCES;
    // Both settings are made only after the transaction is open and taken back on the common way
    // out. A new early return between would leave the session in them.
    cliSetNonInteractive(cli, 1);
    cliSetQuiet(cli, 1);
    int result = cliImportPrepare(cli, ctx);
    if (result == LAYOUT_SCRIPT_OK) {
        // The loaded layout as it was, for a rollback.
        auto loaded = std::make_unique<TapLayout>(g_ActiveLayout);
        // The flag is kept together with the copy of the layout, since lines such as layout create
        // replace the one in memory and change both.
        const int modified = g_bLayoutModified;
        result = cliImportExecuteLines(cli, ctx);
        if (result != LAYOUT_SCRIPT_OK) {
            cliImportRollback(cli, ctx);
            // The rollback deletes stored objects only. The layout in memory has to be put back
            // separately, and the prompt is refreshed after it.
            g_ActiveLayout = *loaded;
            g_bLayoutModified = modified;
            cliUtil_UpdatePrompt(cli);
        }
    }
    transaction.end();
    cliSetNonInteractive(cli, 0);
    cliSetQuiet(cli, 0);
    return result;
}

// ---- Entry points ----

namespace {

// Lets a unique_ptr release the context through cliImportCtxFree, which also frees the line texts
// that a plain free would leak.
struct CtxFree {
    void operator()(LayoutImportCtx* ctx) const { cliImportCtxFree(ctx); }
};

// The counts are handed out only on success. The callers set them to 0 at the start, so after a
// failure they do not report objects that were rolled back.
int Finish(PCLIStruct cli, LayoutImportCtx* ctx, int* newFilters, int* newRules) {
    const int result = cliImportLayoutRun(cli, ctx);
    if (result == LAYOUT_SCRIPT_OK) {
        if (newFilters != nullptr) *newFilters = ctx->newFilters;
        if (newRules != nullptr) *newRules = ctx->newRules;
    }
    return result;
}

}  // namespace

// Reads and checks the whole stream before any line runs, so a bad line near the end still leaves
// nothing to undo. It sets the configure mode itself, while cliImportLayoutBuffer works in the
// mode the session has.
int cliImportLayoutStream(PCLIStruct cli, FILE* in, int* newFilters, int* newRules) {
    if (cli == nullptr || in == nullptr) return LAYOUT_SCRIPT_USAGE;
    cliSetMode(cli, CLI_MODE_CONFIGURE);
    if (newFilters != nullptr) *newFilters = 0;
    if (newRules != nullptr) *newRules = 0;
    std::unique_ptr<LayoutImportCtx, CtxFree> ctx(cliImportCtxCreate());
    // The nothrow form turns a lack of memory into a null pointer, which is reported as a result
    // code like that of the context.
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[LAYOUT_IMPORT_READ_SIZE]);
    if (!ctx || !buffer) return LAYOUT_SCRIPT_RESOURCES;
    int lineNumber = 0;
    while (std::fgets(buffer.get(), LAYOUT_IMPORT_READ_SIZE, in) != nullptr) {
        const int result = cliImportAddLine(cli, buffer.get(), static_cast<int>(std::strlen(buffer.get())),
                                            ++lineNumber, ctx.get());
        if (result != LAYOUT_SCRIPT_OK) return result;
    }
    // fgets returns null both at the end and on a read error. Without this test, a script cut
    // short by an error would be run as if it were complete.
    if (std::ferror(in)) return LAYOUT_SCRIPT_IO_ERROR;
    return Finish(cli, ctx.get(), newFilters, newRules);
}

// Splits the text at newlines without changing it and passes each piece by pointer and length.
int cliImportLayoutBuffer(PCLIStruct cli, const char* text, int* newFilters, int* newRules) {
    if (cli == nullptr || text == nullptr) return LAYOUT_SCRIPT_RESOURCES;
    if (newFilters != nullptr) *newFilters = 0;
    if (newRules != nullptr) *newRules = 0;
    std::unique_ptr<LayoutImportCtx, CtxFree> ctx(cliImportCtxCreate());
    if (!ctx) return LAYOUT_SCRIPT_RESOURCES;
    int lineNumber = 0;
    for (const char* line = text;;) {
        const char* end = std::strchr(line, '\n');
        const int length = end != nullptr ? static_cast<int>(end - line) : static_cast<int>(std::strlen(line));
        const int result = cliImportAddLine(cli, line, length, ++lineNumber, ctx.get());
        if (result != LAYOUT_SCRIPT_OK) return result;
        // The last line needs no newline. When the text does end in one, the last piece is empty,
        // and cliImportAddLine ignores it.
        if (end == nullptr) break;
        line = end + 1;
    }
    return Finish(cli, ctx.get(), newFilters, newRules);
}

// Opens and closes the file around the stream import. The counts are not wanted here, so null is
// passed for both.
int cliImportLayoutFile(PCLIStruct cli, const char* fileName) {
    if (fileName == nullptr || fileName[0] == '\0' || cli == nullptr) return LAYOUT_SCRIPT_USAGE;
    FILE* in = std::fopen(fileName, "r");
    if (in == nullptr) return LAYOUT_SCRIPT_NO_FILE;
    const int result = cliImportLayoutStream(cli, in, nullptr, nullptr);
    std::fclose(in);
    return result;
}

int cmd_layout_import(PCLIStruct cli, const CmdDef*, int argc, char** argv, char* errText, int errSize) {
    if (argc >= 2) {
        cliFormatArgCountError(errText, errSize, 1, argc, argv);
        return CLI_ERR_ARGUMENTS;
    }
    cliPrintf(cli, "%s", msg::kImportPaste);
    int status = 0;
    char* text = cliReadText(cli, LAYOUT_IMPORT_PASTE_SIZE, &status);
    if (text == nullptr) {
        // A canceled paste is not an error, so the command ends normally.
        if (status == 2) {
            cliPrintf(cli, "%s", msg::kImportCanceled);
            return CLI_OK;
        }
        if (status == -3) return CLI_ERR_COMMAND;
        std::snprintf(errText, static_cast<size_t>(errSize), "%s", msg::kImportOperationFailed);
        return CLI_ERR_COMMAND;
    }
    // The text now belongs to this function and is released with free on each return below.
    std::unique_ptr<char, decltype(&std::free)> owned(text, &std::free);
    // An empty paste ends the command here, before an import is logged or a transaction opened.
    if (text[0] == '\0') return CLI_OK;
    OutputLogU(LOG_SEV_INFO, LOG_CAT_NONE, "%s", msg::kImportStartedCli);
    int newFilters = 0;
    int newRules = 0;
    const int result = cliImportLayoutBuffer(cli, text, &newFilters, &newRules);
    if (result != LAYOUT_SCRIPT_OK) {
        std::snprintf(errText, static_cast<size_t>(errSize), msg::kImportFailed, GetResultCodeText(result));
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "%s", errText);
        return CLI_ERR_COMMAND;
    }
    char done[160];
    // Rules come before filters, the reverse of the order in the call above. Both are ints, so a
    // swap against the message's placeholders would not show up as a type mismatch.
    std::snprintf(done, sizeof done, msg::kImportSucceeded, newRules, newFilters);
    cliPrintf(cli, "\n%s\n", done);
    OutputLogU(LOG_SEV_INFO, LOG_CAT_NONE, "%s", done);
    return CLI_OK;
}
