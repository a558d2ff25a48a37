// cmd_users.cpp - users and groups: the user argument, a user named by name
// or by number.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kelsh.h"
#include "kelsh_messages.h"

namespace msg = kelsh::msg;

int cliUtil_GetUserArg(const char* text, int32_t* userId, char* name, char* errText, int errSize) {
    if (text == nullptr || userId == nullptr || errText == nullptr) return 0;
    char copy[CLI_LINE_SIZE];
    char* value = nullptr;
    if (!cliUtil_SplitRecordArg(text, copy, sizeof copy, &value, msg::kUserParameter, errText, errSize)) return 0;
    AuthUser user{};
    if (cliUtil_IsNumber(value)) {
        const int32_t number = static_cast<int32_t>(std::strtol(value, nullptr, 10));
        if (!LookupUserById(&g_authApi, number, &user, nullptr)) {
            std::snprintf(errText, static_cast<size_t>(errSize), msg::kUndefinedUserId, number);
            return 0;
        }
    } else if (!LookupUserByName(&g_authApi, value, &user, nullptr)) {
        char quoted[128];
        cliUtil_StrCopy(quoted, value, sizeof quoted);
        std::snprintf(errText, static_cast<size_t>(errSize), msg::kUndefinedUserName, quoted);
        return 0;
    }
    *userId = user.id;
    if (name != nullptr) cliUtil_StrCopy(name, user.name, 64);
    return 1;
}
