// cli_rule_args.cpp - rule and filter arguments: the permitted trim lengths.
#include "kelsh.h"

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
