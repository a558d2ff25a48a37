// cli_rule_args.cpp - rule and filter arguments: the permitted trim lengths.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kelsh.h"
#include "kelsh_messages.h"

namespace msg = kelsh::msg;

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

uint16_t cliUtil_GetDefaultTrimLength(void) {
    uint32_t count = 0;
    const uint16_t* lengths = GetRuleTrimOffsets(&count);
    return lengths != nullptr && count > 0 ? lengths[0] : 64;
}

// ---- A saved filter or rule named by name or by id ----

namespace {

// A decimal id that fits the record ids; larger digit strings are no id.
bool ParseRecordId(const char* text, uint32_t* id) {
    if (!cliUtil_IsNumber(text) || std::strlen(text) > 9) return false;
    *id = static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
    return true;
}

}  // namespace

int cliUtil_GetFilterArg(const char* argument, uint32_t* filterId, char* errText, int errSize) {
    if (filterId == nullptr || errText == nullptr) return 0;
    *filterId = 0;
    char copy[CLI_LINE_SIZE];
    char* value = nullptr;
    if (!cliUtil_SplitRecordArg(argument, copy, sizeof copy, &value, msg::kFilterParameter, errText, errSize)) return 0;
    uint32_t id = 0;
    if (cliUtil_IsNumber(value)) {
        if (!ParseRecordId(value, &id) || !FilterExists(id)) {
            std::snprintf(errText, static_cast<size_t>(errSize), msg::kUndefinedFilterId, static_cast<int>(id));
            return 0;
        }
    } else if (!FilterNameToID(value, &id)) {
        char name[128];
        cliUtil_StrCopy(name, value, sizeof name);
        std::snprintf(errText, static_cast<size_t>(errSize), msg::kUndefinedFilterName, name);
        return 0;
    }
    *filterId = id;
    return 1;
}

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
        if (parsed && allowZero && id == 0) return 1;
        std::snprintf(errText, static_cast<size_t>(errSize), msg::kUndefinedRuleId, static_cast<int>(id));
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

int cliUtil_ValueReferencesFilter(const char* filterName, const char* expression) {
    if (filterName == nullptr || expression == nullptr || filterName[0] == '\0') return 0;
    const size_t length = std::strlen(filterName);
    for (const char* p = std::strstr(expression, "${"); p != nullptr; p = std::strstr(p + 2, "${")) {
        if (std::strncmp(p + 2, filterName, length) == 0 && p[2 + length] == '}') return 1;
    }
    return 0;
}
