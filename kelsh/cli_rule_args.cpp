// cli_rule_args.cpp - rule and filter arguments: the words of create filter,
// create rule and create connection turned into TapFilter and TapRule
// records, the checks before new records are saved, the test compile of
// filter expressions, trim lengths and conversation types, and the lookups
// of saved filters and rules by name or id. Nothing here saves anything.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "cmd_ids.h"
#include "rule_args.h"
#include "kelsh_messages.h"

namespace msg = kelsh::msg;

// Turns command words into TapFilter and TapRule records and checks them against the device's trim
// lengths, the filter compiler and the saved records. For a rule, cliUtil_ParseRuleArgs checks the
// name and passes the other words to cliUtil_ParseRuleOptions, which reads them in three passes
// and edits argv as it goes. cliUtil_CheckNewRule needs the filled records and so belongs after
// parsing; it tests duplicates, limits and the use of inline filters. Failures mostly leave their
// text in errText, but some inline filter checks print it directly.
void cliUtil_GetTrimLengths(NumberList* list) {
    if (list == nullptr) return;
    list->count = 0;
    uint32_t count = 0;
    const uint16_t* lengths = GetRuleTrimOffsets(&count);
    if (lengths == nullptr) return;
    for (uint32_t i = 0; i < count; ++i) {
        if (!cliUtil_NumberListAdd(list, lengths[i])) break;
    }
}

// The first length in the device's list, or 64 when there is no list or it is empty.
// cliUtil_ParseRuleOptions uses it when trimming is on without a length.
uint16_t cliUtil_GetDefaultTrimLength(void) {
    uint32_t count = 0;
    const uint16_t* lengths = GetRuleTrimOffsets(&count);
    return lengths != nullptr && count > 0 ? lengths[0] : 64;
}

// ---- A saved filter or rule named by name or by id ----

namespace {

// A decimal id that fits the record ids; larger digit strings are no id.
bool ParseRecordId(const char* text, uint32_t* id) {
    // Nine digits reach at most 999999999, which fits 32 bits, so the conversion below cannot
    // overflow. Leading zeros count towards the nine.
    if (!cliUtil_IsNumber(text) || std::strlen(text) > 9) return false;
    *id = static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
    return true;
}

}  // namespace

// The id is set to 0 at the start and written again only on success, so a failed lookup does not
// leave an earlier id behind. The argument is split in a local copy and stays unchanged.
int cliUtil_GetFilterArg(const char* argument, uint32_t* filterId, char* errText, int errSize) {
    if (filterId == nullptr || errText == nullptr) return 0;
    *filterId = 0;
    char copy[CLI_LINE_SIZE];
    char* value = nullptr;
    if (!cliUtil_SplitRecordArg(argument, copy, sizeof copy, &value, msg::kFilterParameter, errText, errSize)) return 0;
    uint32_t id = 0;
    // A numeric value is read as an id and is not tried as a name afterwards.
    if (cliUtil_IsNumber(value)) {
        if (!ParseRecordId(value, &id) || !FilterExists(id)) {
            std::snprintf(errText, static_cast<size_t>(errSize), msg::kUndefinedFilterId, value);
            return 0;
        }
    } else if (!FilterNameToID(value, &id)) {
        // A shortened copy, so that a very long word does not fill the message.
        char name[128];
        cliUtil_StrCopy(name, value, sizeof name);
        std::snprintf(errText, static_cast<size_t>(errSize), msg::kUndefinedFilterName, name);
        return 0;
    }
    *filterId = id;
    return 1;
}

// Works like cliUtil_GetFilterArg, except that allowZero accepts the id 0 although no such rule is
// saved. The result is then 1 with *ruleId at 0, so the caller must be ready for an id without a
// record.
int cliUtil_GetRuleArg(const char* argument, uint32_t* ruleId, int allowZero, char* errText, int errSize) {
    if (ruleId == nullptr || errText == nullptr) return 0;
    *ruleId = 0;
    char copy[CLI_LINE_SIZE];
    char* value = nullptr;
    if (!cliUtil_SplitRecordArg(argument, copy, sizeof copy, &value, msg::kRuleParameter, errText, errSize)) return 0;
    uint32_t id = 0;
    if (cliUtil_IsNumber(value)) {
        const bool parsed = ParseRecordId(value, &id);
        if (parsed && RuleExists(id)) {
            *ruleId = id;
            return 1;
        }
        // Reached when no rule has this id. *ruleId already holds 0 from the start of the
        // function, so nothing needs to be stored.
        if (parsed && allowZero && id == 0) return 1;
        std::snprintf(errText, static_cast<size_t>(errSize), msg::kUndefinedRuleId, value);
        return 0;
    }
    if (!RuleNameToID(value, &id)) {
        char name[128];
        cliUtil_StrCopy(name, value, sizeof name);
        std::snprintf(errText, static_cast<size_t>(errSize), msg::kUndefinedRuleName, name);
        return 0;
    }
    *ruleId = id;
    return 1;
}

// Steps through the filter references of an expression. The caller starts with position 0 and
// passes the same variable again; each call moves it past the reference found, and 0 means there
// are no more. The name buffer must hold TAP_NAME_SIZE characters.
int cliUtil_NextFilterReference(const char* expression, uint32_t* position, char* name) {
    if (expression == nullptr || position == nullptr || name == nullptr) return 0;
    uint32_t start = 0;
    uint32_t length = 0;
    if (!GetFilterVarName(expression, *position, -1, name, &start, &length)) return 0;
    *position = start + length;
    return 1;
}

// The library's reading of a reference ("${ name }" names "name") decides,
// the same one the compiler resolves with.
int cliUtil_ValueReferencesFilter(const char* filterName, const char* expression) {
    if (filterName == nullptr || expression == nullptr || filterName[0] == '\0') return 0;
    char name[TAP_NAME_SIZE];
    uint32_t position = 0;
    while (cliUtil_NextFilterReference(expression, &position, name)) {
        // The comparison is exact, including upper and lower case.
        if (std::strcmp(name, filterName) == 0) return 1;
    }
    return 0;
}

// ---- Descriptions, expressions, conversation types ----

namespace {

// One less than the buffer, which leaves room for the terminator.
constexpr int kExpressionMax = TAP_EXPRESSION_SIZE - 1;
constexpr int kTokenSize = TAP_EXPRESSION_SIZE;
constexpr int kConversationTokenSize = 40;
constexpr int kSubErrorSize = 256;
constexpr int kCompileArraySize = 4068;
constexpr int kDefaultFilterUnits = 8;
constexpr int kDefaultFilterWords = 20;
constexpr uint32_t kFilterDepth = 1;

int Format(char* errText, int errSize, const char* format, ...) __attribute__((format(printf, 3, 4)));
// The result is always 0, so a parser can write its message and fail in a single return statement.
// A missing or empty buffer is accepted and the message is dropped.
int Format(char* errText, int errSize, const char* format, ...) {
    if (errText == nullptr || errSize <= 0) return 0;
    va_list args;
    va_start(args, format);
    std::vsnprintf(errText, static_cast<size_t>(errSize), format, args);
    va_end(args);
    return 0;
}

int InvalidName(char* errText, int errSize, const char* word) {
    return Format(errText, errSize, g_pszInvalidFileNameFmt, word, TAP_NAME_SIZE);
}

int InvalidDescription(char* errText, int errSize, const char* word) {
    return Format(errText, errSize, g_pszInvalidDescriptionFmt, word, TAP_DESCRIPTION_SIZE);
}

bool Starts(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

bool Is(const char* id, const char* word) { return id != nullptr && std::strcmp(id, word) == 0; }

// The list is read from the library on each call. The 16-bit limit is tested before the cast to
// int, and it also turns away the capped value that DecimalValue gives for long numbers.
bool IsTrimLength(uint32_t length) {
    NumberList lengths;
    cliUtil_GetTrimLengths(&lengths);
    return length <= 0xFFFF && cliUtil_NumberListHas(static_cast<int>(length), &lengths);
}

// A decimal text as cliUtil_IsNumber accepts it; values past 16 bits are
// no trim length, so a long digit string need not be converted exactly.
uint32_t DecimalValue(const char* text) {
    uint32_t value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') continue;
        value = value * 10 + static_cast<uint32_t>(*p - '0');
        // Stopping here keeps the next multiplication within 32 bits: at most 1048575 * 10 + 9.
        // For "99999999999" the seventh digit makes 9999999, so 1048575 is returned, which is
        // above 65535 and hence no trim length.
        if (value > 0xFFFFF) return 0xFFFFF;
    }
    return value;
}

}  // namespace

// The length is written only on success and may be null when the caller just wants the test.
int cliUtil_ParseTrimLength(const char* digits, uint16_t* length) {
    if (!cliUtil_IsNumber(digits)) return 0;
    const uint32_t value = DecimalValue(digits);
    if (!IsTrimLength(value)) return 0;
    if (length != nullptr) *length = static_cast<uint16_t>(value);
    return 1;
}

// The size is that of the receiving buffer, so text of size - 1 characters still fits with its
// terminator. Characters 32 to 126 are allowed except the five quoting and markup marks; empty
// text passes.
int cliUtil_IsValidDescription(const char* text, size_t size) {
    if (text == nullptr || std::strlen(text) >= size) return 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != '\0'; ++p) {
        if (*p < 32 || *p > 126 || std::strchr("\"&'<>", *p) != nullptr) return 0;
    }
    return 1;
}

// A test compile: the result says whether the expression compiles within the board's filter
// capacity, and the compiled array is freed at once. The message, if there is one, comes from the
// resolver or the compiler.
int cliUtil_ValidateFilterValue(const char* expression, uint32_t depth, int errSize, char* errText) {
    if (errText != nullptr && errSize > 0) errText[0] = '\0';
    if (expression == nullptr) return 0;
    TapHardwareCapabilities caps{};
    int units = kDefaultFilterUnits;
    int words = kDefaultFilterWords;
    // A board that has not reported its filter capacity yet states none.
    if (GetHardwareCapabilities(&g_tavix, &caps) && caps.filterUnitsPerPort != 0 && caps.filterWordsPerUnit != 0) {
        // Both values are taken together or not at all, so a reported number is never combined
        // with a default one.
        units = caps.filterUnitsPerPort;
        words = caps.filterWordsPerUnit;
    }
    char expanded[TAP_EXPRESSION_SIZE];
    // References to saved filters are replaced first, because the compiler is given the expanded
    // text.
    if (!ResolveFilterVarNames(expression, expanded, depth, static_cast<uint32_t>(errSize), errText)) return 0;
    int status = 0;
    HwFilterArray* array =
        BPFCompileFilter(expanded, kCompileArraySize, 1, units, words, 0, 1, errSize, errText, &status);
    if (array == nullptr) return 0;
    BPFFreeFilter(array);
    return 1;
}

// Adds to the flags already present, so a caller that wants just the listed types must start from
// 0. Types with ids 1 and 4, for example, give flags 5.
int cliUtil_ParseConversationTypes(const char* text, uint8_t* flags, char* errText, int errSize) {
    if (text == nullptr || flags == nullptr) return 0;
    char token[kConversationTokenSize];
    int position = 0;
    while (cliUtil_NextToken(text, &position, ',', token, sizeof token) == 0) {
        const int64_t id = IdStrGetId(&gIdStr_ConversationType, token);
        if (id < 0) {
            Format(errText, errSize, msg::kInvalidConversationType, token);
            return 0;
        }
        *flags = static_cast<uint8_t>(*flags | id);
    }
    return *flags != 0;
}

// The names come out in table order, not in the order they were typed. The buffer is returned so
// that the call can stand directly in a print argument.
char* cliUtil_FormatConversationTypes(uint8_t flags, char* text, size_t size) {
    if (text == nullptr || size == 0) return text;
    text[0] = '\0';
    const IdStrTable& table = gIdStr_ConversationType;
    for (int i = 0; i < table.count; ++i) {
        if ((flags & table.entries[i].id) == 0) continue;
        if (text[0] != '\0') cliUtil_StrCat(text, ",", size);
        cliUtil_StrCat(text, table.entries[i].text, size);
    }
    return text;
}

// Warns about options that were typed but have no effect because the feature they refine is off,
// such as trimlen without trim. It relies on the list that ApplyRuleOption filled, since the rule
// alone does not show which options were given.
void cliUtil_WarnIneffectiveOptions(PCLIStruct cli, const TapRule* rule, const NumberList* options) {
    if (rule == nullptr || options == nullptr) return;
    const TapRuleOptions& o = rule->options;
    if (!o.trim && cliUtil_NumberListHas(CMD_ID_MODIFY_RULE_TRIMLEN, options)) cliPrintf(cli, msg::kWarnTrim, "trimlen");
    if (!o.loadBalance && cliUtil_NumberListHas(CMD_ID_MODIFY_RULE_BALANCE_TYPE, options))
        cliPrintf(cli, msg::kWarnBalance, "balance-type");
    if (!o.loadBalance && cliUtil_NumberListHas(CMD_ID_MODIFY_RULE_CONVERSATION_TYPE, options))
        cliPrintf(cli, msg::kWarnBalance, "conversation-type");
    if (!o.timestamp && cliUtil_NumberListHas(CMD_ID_MODIFY_RULE_TRAILER_UPLINK, options))
        cliPrintf(cli, msg::kWarnTrailer, "trailer-uplink");
}

// ---- create-filter= and create-rule= values ----

int cliUtil_ParseCreateFilterValue(const char* value, TapFilter* filters, int* filterCount, char* errText,
                                   int errSize) {
    if (value == nullptr || filters == nullptr || errText == nullptr || filterCount == nullptr || *filterCount < 0)
        return 0;
    errText[0] = '\0';
    if (*filterCount >= CLI_MAX_CREATE_FILTERS) return Format(errText, errSize, "%s", msg::kTooManyCreateFilters);
    // The next free slot is filled in place, but the count goes up only at the end. After an error
    // the slot may hold partial data that the count does not cover.
    TapFilter& filter = filters[*filterCount];
    std::memset(&filter, 0, sizeof filter);
    // As large as the expression field, so an expression that would not fit is refused as too long
    // instead of being cut.
    char token[kTokenSize];
    int position = 0;
    int tokens = 0;
    for (;;) {
        // Code 0 is a token, 1 the end of the text, 2 a token too long for the buffer; anything
        // else is reported as an unmatched quote.
        const int code = cliUtil_NextToken(value, &position, ',', token, sizeof token);
        if (code == 1) break;
        if (code == 2) return Format(errText, errSize, "%s", msg::kCreateFilterTokenTooLong);
        if (code != 0) return Format(errText, errSize, "%s", msg::kUnmatchedQuote);
        // The position decides the meaning: in "web,tcp port 80,Web traffic" the three tokens are
        // name, expression and description. The description may be left out, and a fourth token is
        // an error.
        switch (++tokens) {
            case 1: cliUtil_StrCopy(filter.name, token, sizeof filter.name); break;
            case 2:
                if (cliUtil_IsBlank(token)) return Format(errText, errSize, "%s", msg::kCreateFilterNeedsString);
                if (!IsPrintableText(token)) return Format(errText, errSize, msg::kControlCharacters, msg::kFilterWord);
                cliUtil_StrCopy(filter.expression, token, sizeof filter.expression);
                break;
            case 3: cliUtil_StrCopy(filter.description, token, sizeof filter.description); break;
            default: return Format(errText, errSize, "%s", msg::kCreateFilterExtra);
        }
    }
    if (tokens == 0) return Format(errText, errSize, "%s", msg::kMissingFilterName);
    // A single token is a name without an expression, and a filter needs both.
    if (tokens == 1) return Format(errText, errSize, "%s", msg::kMissingFilterContent);
    ++*filterCount;
    return 1;
}

int cliUtil_ParseCreateRuleValue(const char* value, TapRule* rule, char* errText, int errSize) {
    if (value == nullptr || rule == nullptr || errText == nullptr) return 0;
    errText[0] = '\0';
    // CLI_NEW_RULE_ID marks a rule that the connection names but that is not saved yet. With
    // another id the name belongs to a rule that already exists and cannot be defined again here.
    if (rule->id != CLI_NEW_RULE_ID) return Format(errText, errSize, msg::kRuleAlreadyDefined, rule->name);
    char name[TAP_NAME_SIZE];
    int position = 0;
    int code = cliUtil_NextToken(value, &position, ',', name, sizeof name);
    if (code == 1) return Format(errText, errSize, "%s", msg::kMissingRuleName);
    if (code == 2) return Format(errText, errSize, msg::kRuleNameTooLong, TAP_NAME_SIZE - 1);
    if (code != 0) return Format(errText, errSize, "%s", msg::kUnmatchedQuote);
    if (!IsValidTapRuleName(name)) return InvalidName(errText, errSize, msg::kRuleWord);
    // The rule record already carries the name given for the connection, so the definition has to
    // repeat exactly that name.
    if (std::strcmp(name, rule->name) != 0) return Format(errText, errSize, msg::kCreateRuleDiffers, name, rule->name);
    char description[TAP_DESCRIPTION_SIZE];
    // Code 1 means the text ended after the name. That is allowed, and the rule then gets an empty
    // description.
    code = cliUtil_NextToken(value, &position, ',', description, sizeof description);
    if (code == 2) return Format(errText, errSize, msg::kRuleDescTooLong, TAP_DESCRIPTION_SIZE - 1);
    if (code == 3) return Format(errText, errSize, "%s", msg::kUnmatchedQuote);
    if (code == 0)
        cliUtil_StrCopy(rule->description, description, sizeof rule->description);
    else
        rule->description[0] = '\0';
    return 1;
}

// ---- The option parser ----

namespace {

// Applies one rule option (Id=value) to the rule: 1, or 0 with a message.
int ApplyRuleOption(const char* id, const char* value, TapRule* rule, NumberList* options, char* errText,
                    int errSize) {
    TapRuleOptions& o = rule->options;
    // Notes the options that depend on another one, for cliUtil_WarnIneffectiveOptions. Callers
    // that need no warnings pass a null list.
    auto record = [options](int commandId) {
        if (options != nullptr) cliUtil_NumberListAdd(options, commandId);
    };
    uint32_t word = 0;
    // Looks the value up in a table of words and leaves its number in word. Despite the name it
    // also serves the balance types, which are not on and off.
    auto onOff = [&](const IdStrTable& table) {
        return cliUtil_LookupIdStrValue(value, &table, &word, id, errText, errSize);
    };
    if (Is(id, "value")) {
        if (static_cast<int>(std::strlen(value)) > kExpressionMax)
            return cliUtil_FormatOptionError(OPTERR_VALUE_TOO_LONG, errText, errSize, id, kExpressionMax), 0;
        if (!IsPrintableText(value)) return Format(errText, errSize, msg::kControlCharacters, msg::kRuleWord);
        cliUtil_StrCopy(rule->expression, value, sizeof rule->expression);
    } else if (Is(id, "balance")) {
        if (!onOff(gIdStr_EnableDisable)) return 0;
        o.loadBalance = word;
    } else if (Is(id, "balance-type")) {
        if (!onOff(gIdStr_LoadBalanceType)) return 0;
        o.loadBalanceType = word;
        record(CMD_ID_MODIFY_RULE_BALANCE_TYPE);
    } else if (Is(id, "conversation-type")) {
        // Collected in a fresh variable, so the types given replace the rule's earlier ones, and a
        // bad word leaves the rule unchanged.
        uint8_t flags = 0;
        if (!cliUtil_ParseConversationTypes(value, &flags, errText, errSize)) return 0;
        o.loadBalanceFlags = flags;
        record(CMD_ID_MODIFY_RULE_CONVERSATION_TYPE);
    } else if (Is(id, "trailer")) {
        if (!onOff(gIdStr_EnableDisable)) return 0;
        o.timestamp = word;
    } else if (Is(id, "trailer-uplink")) {
        if (!onOff(gIdStr_EnableDisable)) return 0;
        // The stored value is the reverse of the word: enabling the uplink trailer stores 0 and
        // disabling it stores 1.
        o.timestampType = word ? 0 : 1;
        record(CMD_ID_MODIFY_RULE_TRAILER_UPLINK);
    } else if (Is(id, "dedup")) {
        if (!onOff(gIdStr_EnableDisable)) return 0;
        o.deduplicate = word;
    } else if (Is(id, "trim")) {
        if (!onOff(gIdStr_EnableDisable)) return 0;
        o.trim = word;
    } else if (Is(id, "trimlen")) {
        // Text that is not a number gets a different message from a number that is not in the
        // device's list, which is tested next.
        if (!cliUtil_IsNumber(value))
            return cliUtil_FormatOptionError(OPTERR_UNSUPPORTED_VALUE_EXPECTING, errText, errSize, value, id,
                                             "trimlen"),
                   0;
        uint16_t length = 0;
        if (!cliUtil_ParseTrimLength(value, &length)) return Format(errText, errSize, msg::kInvalidTrimLength, value);
        o.trimLength = length;
        record(CMD_ID_MODIFY_RULE_TRIMLEN);
    } else {
        return cliUtil_FormatOptionError(OPTERR_UNSUPPORTED_ID, errText, errSize, id), 0;
    }
    return 1;
}

}  // namespace

int cliUtil_ParseRuleOptions(int argc, char** argv, const TapLayoutProcessor* connection, TapRule* rule,
                             TapFilter* filters, int* filterCount, NumberList* options, char* errText, int errSize) {
    if (rule == nullptr || errText == nullptr || errSize <= 0 || (argc > 0 && argv == nullptr)) return 0;
    errText[0] = '\0';
    // The inner parsers write here, because their text becomes part of the message built in
    // errText, and a buffer must not be both source and target of the same formatting call.
    char sub[kSubErrorSize];
    char* id = nullptr;
    char* value = nullptr;
    // Pass 1: the new filters.
    for (int i = 0; i < argc; ++i) {
        // New filters are taken wherever they stand in the line, so they may come before or after
        // the options.
        if (!Starts(argv[i], msg::kCreateFilterPrefix)) continue;
        if (filters == nullptr || filterCount == nullptr) return Format(errText, errSize, "%s", msg::kCreateFilterNotAllowed);
        if (cliUtil_SplitIdValue(argv[i], &id, &value) != 2)
            return cliUtil_FormatOptionError(OPTERR_EXPECTING_ID_VALUE, errText, errSize, value), 0;
        if (!cliUtil_ParseCreateFilterValue(value, filters, filterCount, sub, sizeof sub))
            return Format(errText, errSize, msg::kCreateFilterInvalid, value, id, sub);
        // An emptied word counts as used, and the last pass skips it.
        argv[i][0] = '\0';
    }
    // Pass 2: the rule that a new connection names.
    bool allowed = connection == nullptr;
    // Without a connection the options are allowed from the start. With one they need create-rule,
    // since they would otherwise change a saved rule: dedup=enable on a connection to an existing
    // rule ends as an unsupported id.
    bool createRule = false;
    for (int i = 0; connection != nullptr && i < argc; ++i) {
        if (!Starts(argv[i], msg::kCreateRulePrefix)) continue;
        if (createRule) return Format(errText, errSize, "%s", msg::kCreateRuleTwice);
        if (cliUtil_SplitIdValue(argv[i], &id, &value) != 2)
            return cliUtil_FormatOptionError(OPTERR_EXPECTING_ID_VALUE, errText, errSize, value), 0;
        if (!cliUtil_ParseCreateRuleValue(value, rule, sub, sizeof sub))
            return Format(errText, errSize, msg::kCreateRuleInvalid, value, id, sub);
        createRule = true;
        allowed = true;
        argv[i][0] = '\0';
    }
    // The connection names a rule that is not saved, and no word of the line defines it.
    if (connection != nullptr && !createRule && rule->id == CLI_NEW_RULE_ID)
        return Format(errText, errSize, msg::kCreateRuleRequired, rule->name);
    // Pass 3: everything else.
    for (int i = 0; i < argc; ++i) {
        if (cliUtil_IsBlank(argv[i])) continue;
        if (cliUtil_SplitIdValue(argv[i], &id, &value) != 2)
            return cliUtil_FormatOptionError(OPTERR_EXPECTING_ID_VALUE, errText, errSize, value), 0;
        // For a connection, the description of a new rule is part of the create-rule value, so
        // desc falls through and is refused as an unknown id.
        if (connection == nullptr && Is(id, "desc")) {
            if (!cliUtil_IsValidDescription(value, sizeof rule->description))
                return InvalidDescription(errText, errSize, msg::kRuleWord);
            cliUtil_StrCopy(rule->description, value, sizeof rule->description);
            continue;
        }
        if (!allowed) return cliUtil_FormatOptionError(OPTERR_UNSUPPORTED_ID, errText, errSize, id), 0;
        if (!ApplyRuleOption(id, value, rule, options, errText, errSize)) return 0;
    }
    // Defaults are filled in after the last word, so the order of trim and trimlen does not
    // matter. When options were not allowed, the rule belongs to an existing record and is left as
    // it is.
    if (allowed) {
        TapRuleOptions& o = rule->options;
        if (o.trim && o.trimLength == 0) o.trimLength = cliUtil_GetDefaultTrimLength();
        // Set even while balancing is off, so the rule has a conversation type if balancing is
        // turned on later.
        if (o.loadBalanceFlags == 0) o.loadBalanceFlags = TAP_LB_FLAG_IP;
    }
    return 1;
}

// ---- create filter and create rule ----

int cliUtil_ParseFilterArgs(PCLIStruct cli, int argc, char** argv, char* errText, int errSize, TapFilter* filter) {
    (void)cli;
    // Takes name, expression and an optional description by position. The record is not touched
    // until the texts have passed their checks; if the test compile then fails, it is already
    // filled and the result must not be used.
    if (filter == nullptr) return CLI_ERR_ARGUMENTS;
    char* name = nullptr;
    char* content = nullptr;
    char* description = nullptr;
    if (!cliUtil_GetValueArg(argc, argv, 0, &name, msg::kFilterNameParameter, errText, errSize))
        return CLI_ERR_ARGUMENTS;
    if (!IsValidTapFilterName(name)) return InvalidName(errText, errSize, msg::kFilterWord), CLI_ERR_ARGUMENTS;
    if (!cliUtil_GetValueArg(argc, argv, 1, &content, msg::kFilterContentParameter, errText, errSize))
        return CLI_ERR_ARGUMENTS;
    if (argc == 3) {
        if (!cliUtil_GetValueArg(argc, argv, 2, &description, msg::kFilterDescParameter, errText, errSize))
            return CLI_ERR_ARGUMENTS;
        if (!cliUtil_IsValidDescription(description, sizeof filter->description))
            return InvalidDescription(errText, errSize, msg::kFilterWord), CLI_ERR_ARGUMENTS;
    }
    // Tested after the name and expression, so an error in one of those is reported before the
    // surplus words.
    if (argc >= 4) {
        cliFormatArgCountError(errText, errSize, 3, argc, argv);
        return CLI_ERR_ARGUMENTS;
    }
    if (cliUtil_IsBlank(content)) return Format(errText, errSize, "%s", msg::kFilterNeedsValue), CLI_ERR_ARGUMENTS;
    // A longer expression is refused rather than cut to a different one.
    if (static_cast<int>(std::strlen(content)) > kExpressionMax)
        return cliUtil_FormatOptionError(OPTERR_VALUE_TOO_LONG, errText, errSize, msg::kFilterContentParameter,
                                         kExpressionMax),
               CLI_ERR_ARGUMENTS;
    if (!IsPrintableText(content))
        return Format(errText, errSize, msg::kControlCharacters, msg::kFilterWord), CLI_ERR_ARGUMENTS;
    std::memset(filter, 0, sizeof *filter);
    cliUtil_StrCopy(filter->name, name, sizeof filter->name);
    cliUtil_StrCopy(filter->expression, content, sizeof filter->expression);
    if (description != nullptr) cliUtil_StrCopy(filter->description, description, sizeof filter->description);
    char compileError[kSubErrorSize];
    // Compiled now, so that a bad expression is reported by this command and not when a rule first
    // uses the filter.
    if (!cliUtil_ValidateFilterValue(filter->expression, kFilterDepth, sizeof compileError, compileError))
        return Format(errText, errSize, msg::kFilterContentError, compileError), CLI_ERR_ARGUMENTS;
    return CLI_OK;
}

int cliUtil_ParseRuleArgs(PCLIStruct cli, int argc, char** argv, char* errText, int errSize, TapRule* rule,
                          TapFilter* filters, int* filterCount, NumberList* options) {
    (void)cli;
    if (rule == nullptr) return CLI_ERR_ARGUMENTS;
    // Clearing sets the id to 0, which cliUtil_CheckNewRule treats as a rule not saved yet, and
    // leaves the features off until an option turns them on.
    std::memset(rule, 0, sizeof *rule);
    char* name = nullptr;
    if (!cliUtil_GetValueArg(argc, argv, 0, &name, msg::kRuleNameParameter, errText, errSize))
        return CLI_ERR_ARGUMENTS;
    if (!IsValidTapRuleName(name)) return InvalidName(errText, errSize, msg::kRuleWord), CLI_ERR_ARGUMENTS;
    cliUtil_StrCopy(rule->name, name, sizeof rule->name);
    // The null connection selects the plain form, in which desc and the options are accepted
    // without create-rule. The name was word 0, so parsing goes on at the next one.
    if (!cliUtil_ParseRuleOptions(argc - 1, argv + 1, nullptr, rule, filters, filterCount, options, errText, errSize))
        return CLI_ERR_ARGUMENTS;
    return CLI_OK;
}

// ---- Checks before new records are saved ----

int cliUtil_CheckNewFilter(PCLIStruct cli, const TapFilter* filter, char* errText, int errSize) {
    (void)cli;
    if (filter == nullptr) return 0;
    uint32_t id = 0;
    // A hit means the name is taken; the id it yields is not used.
    if (FilterNameToID(filter->name, &id)) return Format(errText, errSize, msg::kFilterExists, filter->name);
    if (!IsValidTapFilterName(filter->name)) return InvalidName(errText, errSize, msg::kFilterWord);
    if (FilterCount() >= CLI_MAX_SAVED_FILTERS) return Format(errText, errSize, msg::kMaxFilters, CLI_MAX_SAVED_FILTERS);
    return 1;
}

int cliUtil_CheckInlineFilters(PCLIStruct cli, const TapFilter* filters, int filterCount, const TapRule* rule,
                               char* errText, int errSize) {
    if (filters == nullptr || rule == nullptr) return 0;
    for (int i = 0; i < filterCount; ++i) {
        if (!cliUtil_CheckNewFilter(cli, &filters[i], errText, errSize)) return 0;
        // A filter defined along with a rule has to appear in that rule's expression: with
        // "${web}", a new filter named dns is refused.
        if (!cliUtil_ValueReferencesFilter(filters[i].name, rule->expression)) {
            cliPrintfErr(cli, msg::kFilterNotReferenced, filters[i].name);
            return 0;
        }
    }
    // The check on each filter compares with the saved count alone, so the group needs its own
    // test. With two places left, three new filters pass one by one, but 2 < 3 refuses them
    // together.
    const int room = CLI_MAX_SAVED_FILTERS - static_cast<int>(FilterCount());
    if (room < filterCount) {
        cliPrintfErr(cli, msg::kTooManyNewFilters, filterCount, CLI_MAX_SAVED_FILTERS);
        return 0;
    }
    return 1;
}

int cliUtil_CheckNewRule(PCLIStruct cli, const TapRule* rule, const TapFilter* filters, int filterCount,
                         char* errText, int errSize) {
    if (rule == nullptr) return 0;
    if (!IsValidTapRuleName(rule->name)) return InvalidName(errText, errSize, msg::kRuleWord);
    // Only a rule without a saved record is tested for its name and for room. A saved rule would
    // find its own name and be refused as a duplicate.
    if (rule->id == 0 || rule->id == CLI_NEW_RULE_ID) {
        uint32_t id = 0;
        if (RuleNameToID(rule->name, &id)) return Format(errText, errSize, msg::kRuleExists, rule->name);
        if (RuleCount() > CLI_MAX_SAVED_RULES - 1) return Format(errText, errSize, msg::kMaxRules, CLI_MAX_SAVED_RULES);
    }
    // Callers without inline filters pass null and skip this step.
    if (filters != nullptr && !cliUtil_CheckInlineFilters(cli, filters, filterCount, rule, errText, errSize)) return 0;
    return 1;
}
