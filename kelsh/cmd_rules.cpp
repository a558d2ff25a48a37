// cmd_rules.cpp - the saved filters and rules: create, show, delete and
// modify. Every change runs inside a layout transaction, in which the record
// is found and loaded again; a change to a rule or filter that the active
// layout uses re-activates the active layout before that transaction ends,
// so no other process can change the stores between the save and the
// activation.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "cmd_ids.h"
#include "rule_args.h"
#include "cmd_helpers.h"
#include "kelsh_messages.h"

namespace msg = kelsh::msg;
using kelsh::Confirmed;
using kelsh::LayoutTransaction;

namespace {

constexpr int kBlockBufferSize = 10240;
constexpr int kCompileErrorSize = 256;
// The longest expression in characters, one less than the field so that the terminating null still
// fits.
constexpr int kExpressionMax = TAP_EXPRESSION_SIZE - 1;
// The depth limits given to cliUtil_ValidateFilterValue. A rule gets one level more than a filter,
// 2 against 1.
constexpr uint32_t kFilterDepth = 1;
constexpr uint32_t kRuleDepth = 2;
constexpr int kParameterSize = 64;
constexpr int kRecordBlockMargin = 0;
// Filters listed under a rule are printed with margin 7, while the rule itself is printed with
// margin 0.
constexpr int kReferencedFilterMargin = 7;

// Declared apart from its definition because GCC does not take the format attribute on a
// definition. With it the compiler checks the arguments from the fifth on against the format in
// the fourth.
int Fail(char* errText, int errSize, int code, const char* format, ...) __attribute__((format(printf, 4, 5)));
// Hands back the given code, so a caller can write its message and return in one statement.
int Fail(char* errText, int errSize, int code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // Cuts a long message to errSize and still ends it with a null. errSize must be positive,
    // since the cast would turn a negative size into a huge one.
    std::vsnprintf(errText, static_cast<size_t>(errSize), format, args);
    va_end(args);
    return code;
}

// A failed change: the message, logged at ERROR as the user sees it.
int FailLogged(char* errText, int errSize, const char* format, const char* name) {
    // The format arrives at run time, so the compiler cannot check it: it must take exactly one
    // string.
    std::snprintf(errText, static_cast<size_t>(errSize), format, name);
    // Logged through "%s" because the finished text may hold a percent sign from a name, which
    // must not be read as a format.
    OutputLogU(LOG_SEV_ERROR, LOG_CAT_USER, "%s", errText);
    return CLI_ERR_COMMAND;
}

// Ends a command with an error and an empty message, so the caller does not show whatever the
// buffer held before. Used when the transaction does not open or the show buffers cannot be
// allocated.
int NoText(char* errText) {
    errText[0] = '\0';
    return CLI_ERR_COMMAND;
}

// A filter value that would name the filter itself, directly or through
// the filters it names: true with the refusal in errText. Such a filter
// could never be expanded, and its old value would be lost.
bool RefersToItself(uint32_t id, const char* name, const char* expression, char* errText, int errSize) {
    char through[TAP_NAME_SIZE];
    // On a match, through receives the name of the filter by which the reference comes back, which
    // the refusal shows after the filter's own name.
    if (!FindFilterSelfReference(id, name, expression, through)) return false;
    std::snprintf(errText, static_cast<size_t>(errSize), msg::kFilterRefersToItself, name, through);
    return true;
}

// The argument as messages show it: without its enclosing double quotes.
struct Shown {
    // A copy, so the argument itself stays as typed. The text is valid as long as the Shown object
    // lives.
    char text[CLI_LINE_SIZE];
    explicit Shown(const char* argument) { cliUtil_Unquote(argument, text, sizeof text); }
};

}  // namespace

// ---- create filter, create rule ----

int cliUtil_SaveNewFilters(TapFilter* filters, int filterCount, const char* failFormat, char* errText, int errSize) {
    // Saves in array order and stops at the first failure with 0. Filters saved before it stay in
    // the store, so the caller must then run cliUtil_DeleteNewFilters on the same array.
    for (int i = 0; i < filterCount; ++i) {
        if (!SaveTapFilter(&filters[i], nullptr)) {
            // Marks the failed filter as not stored, so the clean-up does not try to delete it.
            filters[i].id = 0;
            FailLogged(errText, errSize, failFormat, filters[i].name);
            return 0;
        }
        OutputLogU(LOG_SEV_INFO, LOG_CAT_USER, msg::kCreatedFilter, filters[i].name);
    }
    return 1;
}

// Undoes cliUtil_SaveNewFilters. An id of 0 or CLI_NEW_RULE_ID means the filter was not stored. If
// the second of three fails, the first is deleted, the second is skipped for its id 0, and the
// third is skipped because it still has the id it had before saving.
void cliUtil_DeleteNewFilters(const TapFilter* filters, int filterCount) {
    for (int i = 0; i < filterCount; ++i) {
        if (filters[i].id != 0 && filters[i].id != CLI_NEW_RULE_ID) DeleteTapFilter(filters[i].id);
    }
}

// Arguments are parsed before the transaction opens, so a typing mistake does not hold up other
// processes. The checks that lead to the save run inside it, so their result still holds when the
// filter is written.
int cmd_filter_create(PCLIStruct cli, const CmdDef*, int argc, char** argv, char* errText, int errSize) {
    TapFilter filter;
    const int parsed = cliUtil_ParseFilterArgs(cli, argc, argv, errText, errSize, &filter);
    if (parsed != CLI_OK) return parsed;
    LayoutTransaction transaction;
    if (!transaction.open()) return NoText(errText);
    if (!cliUtil_CheckNewFilter(cli, &filter, errText, errSize)) return CLI_ERR_COMMAND;
    // The filter has no stored id yet, so 0 is passed and the name identifies it.
    if (RefersToItself(0, filter.name, filter.expression, errText, errSize)) return CLI_ERR_COMMAND;
    if (!SaveTapFilter(&filter, nullptr)) return FailLogged(errText, errSize, msg::kUnableToCreateFilter, filter.name);
    OutputLogU(LOG_SEV_INFO, LOG_CAT_USER, msg::kCreatedFilter, filter.name);
    return CLI_OK;
}

int cmd_rule_create(PCLIStruct cli, const CmdDef*, int argc, char** argv, char* errText, int errSize) {
    // The nothrow form gives null when memory runs out, which becomes an ordinary error message
    // here instead of an exception.
    std::unique_ptr<TapFilter[]> filters(new (std::nothrow) TapFilter[CLI_MAX_CREATE_FILTERS]);
    if (!filters) return Fail(errText, errSize, CLI_ERR_COMMAND, "%s", msg::kOutOfMemory);
    // The new array is not initialised. Zeroing gives each entry the id 0, which
    // cliUtil_DeleteNewFilters skips, so unused entries cannot lead to a delete.
    std::memset(filters.get(), 0, sizeof(TapFilter) * CLI_MAX_CREATE_FILTERS);
    int filterCount = 0;
    // Filled by the parser and read again after the save, when cliUtil_WarnIneffectiveOptions gets
    // it with the finished rule.
    NumberList options{};
    TapRule rule;
    const int parsed = cliUtil_ParseRuleArgs(cli, argc, argv, errText, errSize, &rule, filters.get(), &filterCount,
                                             &options);
    if (parsed != CLI_OK) return parsed;
    int result = CLI_OK;
    {
        // The block sets how long the transaction lasts: it covers the checks, the saves and the
        // clean-up after a failure, and is over before the warning is printed.
        LayoutTransaction transaction;
        if (!transaction.open()) return NoText(errText);
        // A plain return is enough here because nothing has been stored yet. From the next step
        // on, failures go through result so that the clean-up is reached.
        if (!cliUtil_CheckNewRule(cli, &rule, filters.get(), filterCount, errText, errSize)) return CLI_ERR_COMMAND;
        // The new filters go into the store before the rule's expression is validated, because
        // that expression can name them.
        if (!cliUtil_SaveNewFilters(filters.get(), filterCount, msg::kUnableToCreatingFilter, errText, errSize))
            result = CLI_ERR_COMMAND;
        char compileError[kCompileErrorSize];
        // Skipped when a filter could not be saved, which also keeps that first error message from
        // being overwritten.
        if (result == CLI_OK && !cliUtil_ValidateFilterValue(rule.expression, kRuleDepth, sizeof compileError,
                                                             compileError))
            result = Fail(errText, errSize, CLI_ERR_COMMAND, msg::kRuleContentError, compileError);
        if (result == CLI_OK) {
            if (!SaveTapRule(&rule, nullptr)) {
                result = FailLogged(errText, errSize, msg::kErrorSavingRule, rule.name);
            } else {
                OutputLogU(LOG_SEV_INFO, LOG_CAT_USER, msg::kCreatedRule, rule.name);
            }
        }
        // A failed create leaves none of its new filters behind.
        if (result != CLI_OK) cliUtil_DeleteNewFilters(filters.get(), filterCount);
    }
    if (result == CLI_OK) cliUtil_WarnIneffectiveOptions(cli, &rule, &options);
    return result;
}

// ---- show filters, show rules ----

int cmd_show_filters(PCLIStruct cli, const CmdDef*, int argc, char** argv, char* errText, int errSize) {
    if (argc != 0) {
        cliFormatArgCountError(errText, errSize, 0, argc, argv);
        return CLI_ERR_ARGUMENTS;
    }
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kBlockBufferSize]);
    auto list = std::unique_ptr<TapFilterList>(new (std::nothrow) TapFilterList);
    // Either allocation may have failed; both are released by their unique_ptr on return.
    if (!buffer || !list) return NoText(errText);
    cliPrintf(cli, "%s", msg::kFiltersHead);
    // The heading is already out by now. A list that cannot be loaded is reported on the error
    // stream, and the command still returns CLI_OK.
    if (!LoadTapFilterList(list.get())) {
        cliPrintfErr(cli, "%s", msg::kErrorLoadingFilters);
        return CLI_OK;
    }
    // Limits the loop to TAP_MAX_FILTERS entries, even if the loaded count is larger.
    const int count = list->count < TAP_MAX_FILTERS ? list->count : TAP_MAX_FILTERS;
    for (int i = 0; i < count; ++i) {
        TapFilter filter;
        // No transaction is open here, so another process may delete a filter after the list was
        // read. Such a filter is left out and the rest are still shown.
        if (!LoadTapFilter(list->filters[i].id, &filter, nullptr)) continue;
        // The one buffer is written again for each filter, so it must be printed before the next
        // pass.
        cliUtil_PrintFilter(cli, &filter, buffer.get(), kBlockBufferSize, 1, 1, kRecordBlockMargin);
        cliPrintf(cli, "%s\n", buffer.get());
    }
    return CLI_OK;
}

int cmd_show_rules(PCLIStruct cli, const CmdDef*, int argc, char** argv, char* errText, int errSize) {
    if (argc != 0) {
        cliFormatArgCountError(errText, errSize, 0, argc, argv);
        return CLI_ERR_ARGUMENTS;
    }
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kBlockBufferSize]);
    auto list = std::unique_ptr<TapRuleList>(new (std::nothrow) TapRuleList);
    if (!buffer || !list) return NoText(errText);
    cliPrintf(cli, "%s", msg::kRulesHead);
    if (!LoadTapRuleList(list.get())) {
        cliPrintfErr(cli, "%s", msg::kErrorLoadingRules);
        return CLI_OK;
    }
    // The same limit as for filters: a count above TAP_MAX_RULES is cut to it.
    const int count = list->count < TAP_MAX_RULES ? list->count : TAP_MAX_RULES;
    for (int i = 0; i < count; ++i) {
        TapRule rule;
        // A rule deleted since the list was read is passed over.
        if (!LoadTapRule(list->rules[i].id, &rule, nullptr)) continue;
        cliUtil_PrintRule(cli, &rule, buffer.get(), kBlockBufferSize, 1, 1, 1, kRecordBlockMargin);
        cliPrintf(cli, "%s", buffer.get());
        // The filters named in the expression follow the rule's own block, set further in, and the
        // line break after them separates this rule from the next.
        cliUtil_PrintReferencedFilters(cli, rule.expression, 1, 0, kReferencedFilterMargin);
        cliPrintf(cli, "\n");
    }
    return CLI_OK;
}

// ---- delete filter, delete rule ----

int cmd_filter_delete(PCLIStruct cli, const CmdDef*, int argc, char** argv, char* errText, int errSize) {
    if (argc != 1) {
        cliFormatArgCountError(errText, errSize, 1, argc, argv);
        return CLI_ERR_ARGUMENTS;
    }
    char* argument = nullptr;
    uint32_t id = 0;
    // The order matters: the filter lookup needs the argument that the first call sets, and ||
    // stops before it when that call fails.
    if (!cliUtil_GetValueArg(argc, argv, 0, &argument, msg::kFilterParameter, errText, errSize) ||
        !cliUtil_GetFilterArg(argument, &id, errText, errSize))
        return CLI_ERR_ARGUMENTS;
    TapFilter filter;
    uint32_t inUse = 0;
    // Asked before the transaction opens, so that waiting for the user does not block other
    // processes. The question comes only if a saved layout uses the filter. Answering no is not an
    // error, hence CLI_OK.
    if (LoadTapFilter(id, &filter, &inUse) && (inUse & FILTER_IN_USE_SAVED) && !Confirmed(cli, msg::kDeleteFilterQuestion))
        return CLI_OK;
    LayoutTransaction transaction;
    if (!transaction.open()) return NoText(errText);
    // The uses as they are now, inside the transaction, decide the reactivation.
    inUse = FilterInUse(id);
    if (!DeleteTapFilter(id)) return FailLogged(errText, errSize, msg::kErrorDeletingFilter, argument);
    OutputLogU(LOG_SEV_INFO, LOG_CAT_USER, msg::kDeletedFilter, argument);
    // Comes after the delete, so the layout is activated from the changed store, and before the
    // return, so the transaction is still open.
    if (inUse & FILTER_IN_USE_ACTIVE) cliPromptReactivateLayout(cli);
    return CLI_OK;
}

// Asks no question, so the whole command can run inside the transaction, from finding the rule to
// deleting it.
int cmd_rule_delete(PCLIStruct, const CmdDef*, int argc, char** argv, char* errText, int errSize) {
    if (argc != 1) {
        cliFormatArgCountError(errText, errSize, 1, argc, argv);
        return CLI_ERR_ARGUMENTS;
    }
    LayoutTransaction transaction;
    if (!transaction.open()) return NoText(errText);
    uint32_t id = 0;
    if (!cliUtil_GetRuleArg(argv[0], &id, 0, errText, errSize)) return CLI_ERR_COMMAND;
    const Shown shown(argv[0]);
    // Any use at all refuses the delete, whether by a saved or the active layout. A rule that gets
    // past this is not in the active layout, so no reactivation follows.
    if (RuleInUse(id) != 0) return Fail(errText, errSize, CLI_ERR_COMMAND, msg::kRuleInUse, shown.text);
    if (!DeleteTapRule(id)) return FailLogged(errText, errSize, msg::kUnableToDeleteRule, shown.text);
    OutputLogU(LOG_SEV_INFO, LOG_CAT_USER, msg::kDeletedRule, shown.text);
    return CLI_OK;
}

// ---- modify filter ----

namespace {

// An expression as the modify commands check it before anything changes:
// CLI_OK, or CLI_ERR_ARGUMENTS with a message (the compiler's on the error
// stream, as the given format).
int CheckModifiedValue(PCLIStruct cli, const char* value, uint32_t depth, const char* tooLongFormat,
                       const char* word, const char* compileFormat, char* errText, int errSize) {
    // The length comes first, so an overlong value is refused before it is compiled and is not cut
    // when copied into the record. A value of exactly kExpressionMax characters passes; one more
    // is refused.
    if (static_cast<int>(std::strlen(value)) > kExpressionMax)
        return Fail(errText, errSize, CLI_ERR_ARGUMENTS, tooLongFormat, kExpressionMax);
    if (!IsPrintableText(value)) return Fail(errText, errSize, CLI_ERR_ARGUMENTS, msg::kControlCharacters, word);
    char compileError[kCompileErrorSize];
    if (!cliUtil_ValidateFilterValue(value, depth, sizeof compileError, compileError)) {
        cliPrintfErr(cli, compileFormat, compileError);
        // The compiler's message has already gone to the error stream, so the caller gets the
        // error code with no second text.
        errText[0] = '\0';
        return CLI_ERR_ARGUMENTS;
    }
    return CLI_OK;
}

int InvalidDescription(char* errText, int errSize, const char* word) {
    return Fail(errText, errSize, CLI_ERR_ARGUMENTS, g_pszInvalidDescriptionFmt, word, TAP_DESCRIPTION_SIZE);
}

int InvalidName(char* errText, int errSize, const char* word) {
    return Fail(errText, errSize, CLI_ERR_ARGUMENTS, g_pszInvalidFileNameFmt, word, TAP_NAME_SIZE);
}

}  // namespace

// Works in two passes over the command id. The first checks the value and asks any question with
// no transaction open; the second finds and loads the filter again inside one, changes a single
// field and saves.
int cmd_filter_modify(PCLIStruct cli, const CmdDef* row, int argc, char** argv, char* errText, int errSize) {
    // Only too many arguments are caught here. Missing ones are left to cliUtil_GetValueArg, which
    // is given the parameter's name for its message.
    if (argc > 2) {
        cliFormatArgCountError(errText, errSize, 2, argc, argv);
        return CLI_ERR_ARGUMENTS;
    }
    char* argument = nullptr;
    char* value = nullptr;
    if (!cliUtil_GetValueArg(argc, argv, 0, &argument, msg::kFilterParameter, errText, errSize) ||
        !cliUtil_GetValueArg(argc, argv, 1, &value, msg::kFilterValueParameter, errText, errSize))
        return CLI_ERR_ARGUMENTS;
    const int command = row->id;
    switch (command) {
        case CMD_ID_MODIFY_FILTER_DESC:
            if (!cliUtil_IsValidDescription(value, TAP_DESCRIPTION_SIZE))
                return InvalidDescription(errText, errSize, msg::kFilterWord);
            break;
        case CMD_ID_MODIFY_FILTER_VALUE: {
            // A blank value that is also too long is left to the length check: kExpressionMax + 1
            // spaces get the "too long" message, while a few spaces get this one.
            if (static_cast<int>(std::strlen(value)) <= kExpressionMax && cliUtil_IsBlank(value))
                return Fail(errText, errSize, CLI_ERR_ARGUMENTS, "%s", msg::kFilterNeedsValue);
            // Before the compile, whose depth limit would hide why: checked
            // again inside the transaction.
            uint32_t id = 0;
            TapFilter current;
            char ignored[kCompileErrorSize];
            // A filter that is not found is no error yet, so its message goes to ignored; the
            // lookup inside the transaction reports it. Each step needs the one before: the id to
            // load, the loaded name to check.
            if (cliUtil_GetFilterArg(argument, &id, ignored, sizeof ignored) && LoadTapFilter(id, &current, nullptr) &&
                RefersToItself(id, current.name, value, errText, errSize))
                return CLI_ERR_COMMAND;
            const int checked = CheckModifiedValue(cli, value, kFilterDepth, msg::kFilterValueTooLong,
                                                   msg::kFilterWord, msg::kFilterValueError, errText, errSize);
            if (checked != CLI_OK) return checked;
            break;
        }
        case CMD_ID_MODIFY_FILTER_NAME: {
            uint32_t id = 0;
            if (!cliUtil_GetFilterArg(argument, &id, errText, errSize)) return CLI_ERR_ARGUMENTS;
            if (!IsValidTapFilterName(value)) return InvalidName(errText, errSize, msg::kFilterWord);
            TapFilter filter;
            uint32_t inUse = 0;
            // The comparison is exact, so changing "web" to "Web" counts as a rename and asks if a
            // saved layout uses the filter. Giving the same name again asks nothing.
            if (LoadTapFilter(id, &filter, &inUse) && std::strcmp(value, filter.name) != 0 &&
                (inUse & FILTER_IN_USE_SAVED) && !Confirmed(cli, msg::kRenameFilterQuestion))
                return CLI_OK;
            break;
        }
        // Other command ids end here, so the default case of the second switch can only be the
        // rename.
        default: errText[0] = '\0'; return CLI_ERR_ARGUMENTS;
    }

    LayoutTransaction transaction;
    if (!transaction.open()) return NoText(errText);
    uint32_t id = 0;
    TapFilter filter;
    uint32_t inUse = 0;
    // The inUse flags used further down come from this load, not from the earlier one, so they
    // match the store as it is while the transaction is open. Either failure gets the same
    // message, replacing the one from the lookup.
    if (!cliUtil_GetFilterArg(argument, &id, errText, errSize) || !LoadTapFilter(id, &filter, &inUse))
        return Fail(errText, errSize, CLI_ERR_COMMAND, msg::kUnableToLoadFilter, argument);
    switch (command) {
        case CMD_ID_MODIFY_FILTER_DESC: cliUtil_StrCopy(filter.description, value, sizeof filter.description); break;
        case CMD_ID_MODIFY_FILTER_VALUE:
            // Other filters may have changed since the first check. If this value names B, and
            // another process has meanwhile made B name this filter, only this second check sees
            // the loop.
            if (RefersToItself(id, filter.name, value, errText, errSize)) return CLI_ERR_COMMAND;
            cliUtil_StrCopy(filter.expression, value, sizeof filter.expression);
            break;
        default: {
            uint32_t other = 0;
            // Finding the filter's own id is allowed: for filter 5, a name that belongs to 5 is
            // accepted, and one that belongs to 8 is refused.
            if (FilterNameToID(value, &other) && other != id)
                return Fail(errText, errSize, CLI_ERR_COMMAND, msg::kFilterNameInUse, value);
            cliUtil_StrCopy(filter.name, value, sizeof filter.name);
            break;
        }
    }
    if (!SaveTapFilter(&filter, nullptr)) return FailLogged(errText, errSize, msg::kErrorSavingFilter, argument);
    OutputLogU(LOG_SEV_INFO, LOG_CAT_USER, msg::kModifiedFilter, argument);
    // Only a new expression re-activates the layout; a new name or description does not. It
    // follows the save so that the activation reads the new value.
    if (command == CMD_ID_MODIFY_FILTER_VALUE && (inUse & FILTER_IN_USE_ACTIVE)) cliPromptReactivateLayout(cli);
    return CLI_OK;
}

// ---- modify rule ----

int cmd_rule_modify(PCLIStruct cli, const CmdDef* row, int argc, char** argv, char* errText, int errSize) {
    if (argc > 2) {
        cliFormatArgCountError(errText, errSize, 2, argc, argv);
        return CLI_ERR_ARGUMENTS;
    }
    char parameter[kParameterSize];
    // The setting's name from the command row goes into the parameter text, so a missing value is
    // reported for the setting being changed.
    std::snprintf(parameter, sizeof parameter, msg::kRuleValueParameter, row->name);
    char* argument = nullptr;
    char* value = nullptr;
    if (!cliUtil_GetValueArg(argc, argv, 0, &argument, msg::kRuleParameter, errText, errSize) ||
        !cliUtil_GetValueArg(argc, argv, 1, &value, parameter, errText, errSize))
        return CLI_ERR_ARGUMENTS;
    const int command = row->id;
    // These hold the parsed value between the two switches. Each command fills at most one of
    // them, and the second switch reads the same one back.
    uint32_t word = 0;
    uint16_t trimLength = 0;
    uint8_t conversations = 0;
    // The value is checked and converted before the transaction opens, so a bad one is refused
    // without touching the stores.
    switch (command) {
        case CMD_ID_MODIFY_RULE_NAME:
            if (!IsValidTapRuleName(value)) return InvalidName(errText, errSize, msg::kRuleWord);
            break;
        case CMD_ID_MODIFY_RULE_DESC:
            if (!cliUtil_IsValidDescription(value, TAP_DESCRIPTION_SIZE))
                return InvalidDescription(errText, errSize, msg::kRuleWord);
            break;
        case CMD_ID_MODIFY_RULE_VALUE: {
            const int checked = CheckModifiedValue(cli, value, kRuleDepth, msg::kRuleValueTooLong, msg::kRuleWord,
                                                   msg::kRuleValueError, errText, errSize);
            if (checked != CLI_OK) return checked;
            break;
        }
        case CMD_ID_MODIFY_RULE_DEDUP:
        case CMD_ID_MODIFY_RULE_TRIM:
        case CMD_ID_MODIFY_RULE_BALANCE:
        case CMD_ID_MODIFY_RULE_TRAILER:
        case CMD_ID_MODIFY_RULE_TRAILER_UPLINK:
            // The five on/off settings share one lookup, which leaves the number for enable or
            // disable in word.
            if (!cliUtil_LookupIdStrValue(value, &gIdStr_EnableDisable, &word, nullptr, errText, errSize))
                return CLI_ERR_ARGUMENTS;
            break;
        case CMD_ID_MODIFY_RULE_TRIMLEN:
            // Tested apart from the parse so that text which is not a number gets a different
            // message from a number that is no valid trim length.
            if (!cliUtil_IsNumber(value)) return Fail(errText, errSize, CLI_ERR_ARGUMENTS, msg::kExpectingNumber, row->name);
            if (!cliUtil_ParseTrimLength(value, &trimLength))
                return Fail(errText, errSize, CLI_ERR_ARGUMENTS, msg::kInvalidTrimLength, value);
            break;
        case CMD_ID_MODIFY_RULE_BALANCE_TYPE:
            if (!cliUtil_LookupIdStrValue(value, &gIdStr_LoadBalanceType, &word, nullptr, errText, errSize))
                return CLI_ERR_ARGUMENTS;
            break;
        case CMD_ID_MODIFY_RULE_CONVERSATION_TYPE:
            if (!cliUtil_ParseConversationTypes(value, &conversations, errText, errSize)) return CLI_ERR_ARGUMENTS;
            break;
        // Ends the command for ids not listed above, before a transaction is opened or a rule
        // saved.
        default: errText[0] = '\0'; return CLI_ERR_ARGUMENTS;
    }

    LayoutTransaction transaction;
    if (!transaction.open()) return NoText(errText);
    uint32_t id = 0;
    TapRule rule;
    uint32_t inUse = 0;
    if (!cliUtil_GetRuleArg(argument, &id, 0, errText, errSize) || !LoadTapRule(id, &rule, &inUse))
        return Fail(errText, errSize, CLI_ERR_COMMAND, msg::kUnableToLoadRule, argument);
    NumberList options{};
    // The list holds just this command's id, so the warning call after the save is told which
    // setting was changed.
    cliUtil_NumberListAdd(&options, command);
    // A reference into the loaded rule, so what is set through it is part of the record saved
    // below.
    TapRuleOptions& o = rule.options;
    switch (command) {
        case CMD_ID_MODIFY_RULE_NAME: {
            uint32_t other = 0;
            // As with filters, a name that already belongs to this same rule is accepted.
            if (RuleNameToID(value, &other) && other != id)
                return Fail(errText, errSize, CLI_ERR_COMMAND, "%s", msg::kRuleNameUsed);
            cliUtil_StrCopy(rule.name, value, sizeof rule.name);
            break;
        }
        case CMD_ID_MODIFY_RULE_DESC: cliUtil_StrCopy(rule.description, value, sizeof rule.description); break;
        case CMD_ID_MODIFY_RULE_VALUE: cliUtil_StrCopy(rule.expression, value, sizeof rule.expression); break;
        case CMD_ID_MODIFY_RULE_DEDUP: o.deduplicate = word; break;
        case CMD_ID_MODIFY_RULE_TRIM:
            o.trim = word;
            // Turning trimming on needs a length, so a stored 0 is replaced by the default. A
            // length set earlier is kept, and turning trimming off leaves it unchanged.
            if (o.trim && o.trimLength == 0) o.trimLength = cliUtil_GetDefaultTrimLength();
            break;
        case CMD_ID_MODIFY_RULE_BALANCE: o.loadBalance = word; break;
        case CMD_ID_MODIFY_RULE_TRAILER: o.timestamp = word; break;
        // Sets the length alone; whether trimming is on stays as it was.
        case CMD_ID_MODIFY_RULE_TRIMLEN: o.trimLength = trimLength; break;
        case CMD_ID_MODIFY_RULE_BALANCE_TYPE: o.loadBalanceType = word; break;
        case CMD_ID_MODIFY_RULE_CONVERSATION_TYPE: o.loadBalanceFlags = conversations; break;
        // The stored value runs the other way round from the argument: a non-zero word stores 0,
        // and a zero word stores 1.
        case CMD_ID_MODIFY_RULE_TRAILER_UPLINK: o.timestampType = word ? 0 : 1; break;
        default: break;
    }
    // Runs after each kind of change, so even a new description saves a rule that had no
    // conversation flags with TAP_LB_FLAG_IP.
    if (o.loadBalanceFlags == 0) o.loadBalanceFlags = TAP_LB_FLAG_IP;
    if (!SaveTapRule(&rule, nullptr)) return FailLogged(errText, errSize, msg::kErrorSavingRuleModify, argument);
    // After a rename this logs the new name, while a failed save above reports the argument as it
    // was typed.
    OutputLogU(LOG_SEV_INFO, LOG_CAT_USER, msg::kModifiedRule, rule.name);
    cliUtil_WarnIneffectiveOptions(cli, &rule, &options);
    // Name and description do not lead to a reactivation. The other settings do when the active
    // layout uses the rule, even if the new value equals the old one.
    if ((inUse & RULE_IN_USE_ACTIVE) && command != CMD_ID_MODIFY_RULE_NAME && command != CMD_ID_MODIFY_RULE_DESC)
        cliPromptReactivateLayout(cli);
    return CLI_OK;
}
