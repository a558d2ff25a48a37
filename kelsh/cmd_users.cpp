// cmd_users.cpp - local users and groups: listing, creating, changing and
// deleting them through the authentication library, and the argument
// helpers other commands share (a user or group named by name or number, a
// list of groups, a new password typed twice).
//
// Two rules hold throughout: a session without the administrator permission
// set cannot create, change or delete anything that carries that set, nor
// grant it; and the built-in (protected) accounts keep their groups, their
// login and local authentication.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cmd_helpers.h"
#include "cmd_ids.h"
#include "kelsh_messages.h"

namespace msg = kelsh::msg;
// The shared handler helpers (cmd_helpers.h).
using namespace kelsh;

namespace {

// Name buffers hold AUTH_NAME_SIZE bytes including the terminating zero, so the longest name
// accepted is one character shorter.
constexpr int kNameMax = AUTH_NAME_SIZE - 1;
// The length check in cliUtil_ReadNewPassword derives from this size: 64 bytes leave room for 63
// characters and the terminating zero.
constexpr int kPasswordBufferSize = 64;
// Larger than the password buffer on purpose: an entry of 70 characters is measured as 70 and
// refused as too long, where a 64-byte entry buffer could not tell it from one that fits.
constexpr int kPasswordEntrySize = 74;  // the prompt keeps 73 characters


// Reads the global permission of the current session at each call; nothing is cached here.
bool SessionIsAdministrator() { return g_dPermissionId == PERMISSION_ID_ADMINISTRATOR; }

// An id that names no group yields 0, the same value PermissionSetByName uses for "no permission
// set".
int32_t GroupPermission(int32_t id) {
    AuthGroup group{};
    return LookupGroupById(&g_authApi, id, &group) ? group.permissionId : 0;
}

// A user or group named by name or number: the text as one plain value,
// digits are an id, anything else a name.
struct NamedArgTexts {
    // Names the argument in the messages of cliUtil_SplitRecordArg.
    const char* parameter;
    // Format that takes the id as a number.
    const char* undefinedId;
    // Format that takes the name already put through Quoted.
    const char* undefinedName;
};

// The lookup is called as lookup(id, name), where a null name means "search by id". It stores the
// record it finds in a variable of the caller, so this function returns only 1 for found, or 0
// with errText filled in.
template <typename Lookup>
int NamedRecordArg(const char* text, const NamedArgTexts& texts, Lookup lookup, char* errText, int errSize) {
    // The argument text is const, so the split gets a scratch copy. The resulting value is used
    // only within this function, while that copy is alive.
    char copy[CLI_LINE_SIZE];
    char* value = nullptr;
    if (!cliUtil_SplitRecordArg(text, copy, sizeof copy, &value, texts.parameter, errText, errSize)) return 0;
    // Digits decide first, so a record whose name is all digits can be reached here only by its
    // id.
    if (cliUtil_IsNumber(value)) {
        const int32_t number = static_cast<int32_t>(std::strtol(value, nullptr, 10));
        if (!lookup(number, nullptr)) {
            kelsh::FormatError(errText, errSize, texts.undefinedId, number);
            return 0;
        }
    } else if (!lookup(0, value)) {
        kelsh::FormatError(errText, errSize, texts.undefinedName, Quoted(value).text);
        return 0;
    }
    return 1;
}

// Finds a permission set by its exact name; 0 when none matches.
int32_t PermissionSetByName(const char* name) {
    // A missing list gives 0 like an unknown name, so callers need just one error path.
    const PermissionSetList* list = GetPermissionSetList();
    if (list == nullptr) return 0;
    for (uint32_t i = 0; i < list->count; ++i) {
        // strcmp makes the match case-sensitive, and the first entry with the name wins.
        if (std::strcmp(list->sets[i].name, name) == 0) return list->sets[i].id;
    }
    return 0;
}

// Checks a new user or group name: -1 or -3 with the message, 0 when free.
int CheckNewName(int validation, const char* name, const char* inUse, const char* invalid, const char* option,
                 char* errText, int errSize) {
    // The library calls an over-long name invalid: the length is told first.
    if (std::strlen(name) > static_cast<size_t>(kNameMax)) {
        // kNameMax goes into the message as the limit, so the user learns the permitted length and
        // not just that the name is invalid.
        cliUtil_FormatOptionError(OPTERR_VALUE_TOO_LONG, errText, errSize, option, kNameMax);
        return CLI_ERR_ARGUMENTS;
    }
    // A name in use is well formed but clashes with stored data, hence the command error; a
    // malformed name below is an argument error.
    if (validation == AUTH_NAME_IN_USE) {
        kelsh::FormatError(errText, errSize, inUse, Quoted(name).text);
        return CLI_ERR_COMMAND;
    }
    // Every result other than "free" ends here, so a validation code this function does not know
    // is refused too.
    if (validation != AUTH_NAME_FREE) {
        kelsh::FormatError(errText, errSize, invalid, Quoted(name).text);
        return CLI_ERR_ARGUMENTS;
    }
    // From here on the name is known to fit a name field, which the callers rely on when they copy
    // it without a further length check.
    return CLI_OK;
}

// The Id=Value options of user and group creation. Each option only ever
// sets its flag; a repeated "desc" keeps the last value.
struct CreateOptions {
    // False for groups, which makes "authenticate" fall through to the unsupported-option error.
    bool allowAuthenticate;
    // Points into the record being built, as flags does, so parsing fills that record directly.
    char* desc;
    size_t descSize;
    // Bits are only OR-ed in, so flags the caller set beforehand, such as AUTH_USER_STANDARD,
    // survive the parsing.
    uint32_t* flags;
    // Users and groups have their own "login disabled" flag constants; the caller supplies the one
    // that fits its record.
    uint32_t loginDisabledFlag;
};

// Parsing starts at index first, after the positional arguments; both callers pass 2. It stops at
// the first bad option, perhaps with the record half filled, so callers must drop the record
// unless CLI_OK comes back.
int ParseCreateOptions(int argc, char** argv, int first, const CreateOptions& options, char* errText, int errSize) {
    for (int i = first; i < argc; ++i) {
        char* id = nullptr;
        char* value = nullptr;
        // A result of 2 means a proper Id=Value pair and 3 an unclosed quote; anything else is
        // refused as not being a pair.
        const int kind = cliUtil_SplitIdValue(argv[i], &id, &value);
        if (kind == 3) {
            cliUtil_FormatOptionError(OPTERR_UNMATCHED_QUOTE, errText, errSize, Quoted(argv[i]).text);
            return CLI_ERR_ARGUMENTS;
        }
        if (kind != 2) {
            cliUtil_FormatOptionError(OPTERR_EXPECTING_ID_VALUE, errText, errSize, Quoted(value).text);
            return CLI_ERR_ARGUMENTS;
        }
        uint32_t choice = 0;
        if (std::strcmp(id, "desc") == 0) {
            // The copy is bounded by descSize, the size of the description field in the record.
            cliUtil_StrCopy(options.desc, value, options.descSize);
        } else if (std::strcmp(id, "login") == 0) {
            if (!cliUtil_LookupIdStrValue(value, &gIdStr_EnableDisable, &choice, id, errText, errSize))
                return CLI_ERR_ARGUMENTS;
            // Choice 0 is "disable". Since "enable" clears nothing, login=disable followed by
            // login=enable still leaves the record disabled.
            if (choice == 0) *options.flags |= options.loginDisabledFlag;
        } else if (options.allowAuthenticate && std::strcmp(id, "authenticate") == 0) {
            if (!cliUtil_LookupIdStrValue(value, &gIdStr_LocalOrRemote, &choice, id, errText, errSize))
                return CLI_ERR_ARGUMENTS;
            // Choice 1 is "remote"; "local" needs no action because a record without
            // AUTH_USER_REMOTE counts as local.
            if (choice == 1) *options.flags |= AUTH_USER_REMOTE;
        } else {
            cliUtil_FormatOptionError(OPTERR_UNSUPPORTED_ID, errText, errSize, Quoted(id).text);
            return CLI_ERR_ARGUMENTS;
        }
    }
    return CLI_OK;
}

// The groups text of a listing row: "name(id)" for known groups, "(id)"
// for ids that no longer name one; cut to the buffer.
void FormatGroups(const AuthUser* user, bool lookUp, char* text, size_t size) {
    // The loop below only appends, so the text must start out empty; a user without groups then
    // yields an empty string.
    text[0] = '\0';
    // The stored count is capped at the array size, so a count that is too large cannot make the
    // loop read past groupIds.
    const uint32_t count = user->groupCount < AUTH_MAX_USER_GROUPS ? user->groupCount : AUTH_MAX_USER_GROUPS;
    for (uint32_t i = 0; i < count; ++i) {
        const char* separator = i == 0 ? "" : ",";
        char entry[128];
        AuthGroup group{};
        // With groups 1 (named staff) and 5 (deleted) the text becomes "staff(1),(5)"; with lookUp
        // false it is "(1),(5)" and no lookup is made.
        if (lookUp && LookupGroupById(&g_authApi, user->groupIds[i], &group)) {
            std::snprintf(entry, sizeof entry, "%s%s(%d)", separator, group.name, group.id);
        } else {
            std::snprintf(entry, sizeof entry, "%s(%d)", separator, user->groupIds[i]);
        }
        // The size passed is that of the whole text buffer, not of the entry, which is what keeps
        // a long list within it.
        cliUtil_StrCat(text, entry, size);
    }
}

}  // namespace

void cliUtil_Wipe(void* bytes, size_t size) {
    // Writing through a volatile pointer keeps the compiler from dropping the stores, which it
    // could otherwise do for a buffer that is not read again.
    volatile unsigned char* p = static_cast<volatile unsigned char*>(bytes);
    while (size-- > 0) *p++ = 0;
}

// Returns 1 and sets userId when the user exists. On failure userId and name stay untouched. The
// name pointer is optional, but when given it must have room for AUTH_NAME_SIZE bytes.
int cliUtil_GetUserArg(const char* text, int32_t* userId, char* name, char* errText, int errSize) {
    // A missing required pointer returns 0 without a message, since errText itself may be the one
    // that is null.
    if (text == nullptr || userId == nullptr || errText == nullptr) return 0;
    AuthUser user{};
    const NamedArgTexts texts{msg::kUserParameter, msg::kUndefinedUserId, msg::kUndefinedUserName};
    // The lambda fills the local user by reference, which is how the record is available after
    // NamedRecordArg returns only a yes or no.
    auto lookup = [&](int32_t id, const char* byName) {
        return byName != nullptr ? LookupUserByName(&g_authApi, byName, &user, nullptr)
                                 : LookupUserById(&g_authApi, id, &user, nullptr);
    };
    if (!NamedRecordArg(text, texts, lookup, errText, errSize)) return 0;
    *userId = user.id;
    // Hands back the name as stored in the record, which is useful when the argument was a number.
    if (name != nullptr) cliUtil_StrCopy(name, user.name, AUTH_NAME_SIZE);
    return 1;
}

// Works like cliUtil_GetUserArg, but for groups and without handing back a name; groupId is
// written only on success.
int cliUtil_GetGroupArg(const char* text, int32_t* groupId, char* errText, int errSize) {
    if (text == nullptr || groupId == nullptr || errText == nullptr) return 0;
    AuthGroup group{};
    const NamedArgTexts texts{msg::kGroupParameter, msg::kUndefinedGroupId, msg::kUndefinedGroupName};
    // Captures group by reference, so its id can be read once the lookup has succeeded.
    auto lookup = [&](int32_t id, const char* byName) {
        return byName != nullptr ? LookupGroupByName(&g_authApi, byName, &group)
                                 : LookupGroupById(&g_authApi, id, &group);
    };
    if (!NamedRecordArg(text, texts, lookup, errText, errSize)) return 0;
    *groupId = group.id;
    return 1;
}

// Turns a comma-separated list of group names and ids into ids, all of them existing and none
// repeated. On failure count is not written, but ids may already hold some entries, so callers
// must ignore the array unless 1 is returned.
int cliUtil_ParseGroupList(const char* text, int32_t* ids, uint32_t capacity, uint32_t* count, char* errText,
                           int errSize) {
    if (text == nullptr || ids == nullptr || count == nullptr || errText == nullptr) return 0;
    uint32_t found = 0;
    const char* p = text;
    for (;;) {
        // One token up to a "," outside double quotes.
        char token[AUTH_NAME_SIZE];
        size_t length = 0;
        // Quote state starts afresh for each token; an unclosed quote ends the whole parse, so
        // none can carry over to the next one.
        bool inQuote = false;
        bool escaped = false;
        bool tooLong = false;
        // A comma inside quotes belongs to the name: "a,b",c gives two tokens, not three.
        for (; *p != '\0' && (inQuote || *p != ','); ++p) {
            // A quote after a backslash is part of the name and does not open or close quoting.
            if (*p == '"' && !escaped) inQuote = !inQuote;
            // A backslash escapes only if it is not escaped itself. In \\" the second backslash
            // ends the escape, so the quote counts as a real one.
            escaped = *p == '\\' && !escaped;
            // Scanning goes on after the token buffer is full, so the end of the token and the
            // quote state are still found correctly before the error is chosen.
            if (length < sizeof token - 1) token[length++] = *p;
            else tooLong = true;
        }
        token[length] = '\0';
        // Checked before the length, because an unclosed quote swallows the rest of the line and
        // would often be reported as a group name that is too long.
        if (inQuote) {
            SetError(errText, errSize, msg::kListUnmatchedQuote);
            return 0;
        }
        if (tooLong) {
            SetError(errText, errSize, msg::kListGroupTooLong);
            return 0;
        }
        char value[AUTH_NAME_SIZE];
        cliUtil_Unquote(token, value, sizeof value);
        // Empty items are skipped: "1,,2" gives two ids, and a trailing comma is harmless. A list
        // of nothing but commas fails at the end, where found is still 0.
        if (value[0] != '\0') {
            AuthGroup group{};
            if (cliUtil_IsNumber(value)) {
                if (!LookupGroupById(&g_authApi, static_cast<int32_t>(std::strtol(value, nullptr, 10)), &group)) {
                    kelsh::FormatError(errText, errSize, msg::kListUndefinedGroupId, value);
                    return 0;
                }
            } else if (!LookupGroupByName(&g_authApi, value, &group)) {
                kelsh::FormatError(errText, errSize, msg::kListUndefinedGroupName, value);
                return 0;
            }
            // Tested before the write to ids, and also before the duplicate check, so a repeated
            // group in an already full list is reported as too many groups.
            if (found >= capacity) {
                kelsh::FormatError(errText, errSize, msg::kListTooManyGroups, static_cast<int>(capacity));
                return 0;
            }
            for (uint32_t i = 0; i < found; ++i) {
                // Compares the resolved ids, not the text, so "5,staff" is caught as a duplicate
                // when staff has id 5.
                if (ids[i] == group.id) {
                    kelsh::FormatError(errText, errSize, msg::kListGroupTwice, value);
                    return 0;
                }
            }
            ids[found++] = group.id;
        }
        // The scan stops only at a comma or at the end of the text, so anything else here is a
        // comma to step over.
        if (*p == '\0') break;
        ++p;  // the comma
    }
    if (found == 0) {
        SetError(errText, errSize, msg::kListNoGroups);
        return 0;
    }
    *count = found;
    return 1;
}

// Allows three attempts and returns 1 with the password in buffer, or 0 with buffer untouched. The
// caller owns buffer and has to wipe it after use.
int cliUtil_ReadNewPassword(PCLIStruct cli, char* buffer, int size) {
    // A password needs at least two characters plus the terminating zero, so no password could fit
    // a buffer of fewer than three bytes.
    if (cli == nullptr || buffer == nullptr || size < 3) return 0;
    char first[kPasswordEntrySize];
    char second[kPasswordEntrySize];
    int accepted = 0;
    for (int attempt = 0; attempt < 3 && !accepted; ++attempt) {
        if (!cliPromptString(cli, msg::kEnterPassword, 0, first, sizeof first) ||
            !cliPromptString(cli, msg::kReenterPassword, 0, second, sizeof second)) {
            // A prompt that fails uses up an attempt too, so the loop cannot run forever on a
            // closed or cancelled input.
            continue;
        }
        const size_t length = std::strlen(first);
        if (std::strcmp(first, second) != 0) {
            cliPrintfErr(cli, "%s", msg::kPasswordsDiffer);
        } else if (length < 2 || length > static_cast<size_t>(size - 1)) {
            cliPrintfErr(cli, msg::kPasswordLength, size - 1);
        } else {
            // The extra byte copies the terminating zero; the length check above has made sure
            // that it fits.
            std::memcpy(buffer, first, length + 1);
            accepted = 1;
        }
    }
    // Both entries are wiped on success and on failure alike, since the loop has no early return.
    cliUtil_Wipe(first, sizeof first);
    cliUtil_Wipe(second, sizeof second);
    return accepted;
}

// Prints one listing row for each user IterateUsers passes in. The context must be the CLI
// session, because it is cast back without a check.
int cliIterateUsers_CallBack(void* context, const AuthUser* user) {
    PCLIStruct cli = static_cast<PCLIStruct>(context);
    char name[104];
    std::snprintf(name, sizeof name, msg::kNameAndId, user->name, user->id);
    cliPrintf(cli, "%-20s ", name);
    char groups[128];
    // Group names are looked up for every row, so a group that has since been deleted shows as a
    // bare id.
    FormatGroups(user, true, groups, sizeof groups);
    cliPrintf(cli, "%-20s ", groups);
    // The " - " separator is printed only when there is a description, so rows without one do not
    // end in a stray dash.
    cliPrintf(cli, msg::kUserRow, (user->flags & AUTH_USER_LOGIN_DISABLED) ? "disabled" : "enabled",
              (user->flags & AUTH_USER_REMOTE) ? "Remotely" : "Locally", user->desc[0] != '\0' ? " - " : "",
              user->desc);
    return 1;
}

int cliIterateGroups_CallBack(void* context, const AuthGroup* group) {
    PCLIStruct cli = static_cast<PCLIStruct>(context);
    PermissionSet set{};
    // The result is kept because a group may refer to a permission set that cannot be found; such
    // a row shows "<undefined>" in place of a name.
    const bool known = LookupPermissionSetStruct(group->permissionId, &set) != 0;
    char name[104];
    std::snprintf(name, sizeof name, msg::kNameAndId, group->name, group->id);
    cliPrintf(cli, msg::kGroupRow, name, known ? set.name : "<undefined>",
              (group->flags & AUTH_GROUP_LOGIN_DISABLED) ? "disabled" : "enabled", group->desc[0] != '\0' ? " - " : "",
              group->desc);
    return 1;
}

// A shorter row than the one for local users: it leaves out the login and authentication state.
int cliIterateRemoteUsers_CallBack(void* context, const AuthUser* user) {
    PCLIStruct cli = static_cast<PCLIStruct>(context);
    char name[104];
    std::snprintf(name, sizeof name, msg::kNameAndId, user->name, user->id);
    cliPrintf(cli, "%-20s ", name);
    // Remote rows show the stored group ids only.
    char groups[128];
    FormatGroups(user, false, groups, sizeof groups);
    cliPrintf(cli, "%-20s %s\n", groups, user->desc);
    return 1;
}

int cmd_show_auth_users(PCLIStruct cli, const CmdDef*, int argc, char** argv, char* errText, int errSize) {
    if (!ArgCount(0, argc, argv, errText, errSize)) return CLI_ERR_ARGUMENTS;
    cliPrintf(cli, "%s%s\n", msg::kUsersHead, std::string(92, '-').c_str());
    // The session travels as the context argument and comes back as the first parameter of the
    // callback.
    return IterateUsers(&g_authApi, 1, cliIterateUsers_CallBack, cli) ? CLI_OK : CLI_ERR_COMMAND;
}

int cmd_show_auth_groups(PCLIStruct cli, const CmdDef*, int argc, char** argv, char* errText, int errSize) {
    if (!ArgCount(0, argc, argv, errText, errSize)) return CLI_ERR_ARGUMENTS;
    cliPrintf(cli, "%s%s\n", msg::kGroupsHead, std::string(83, '-').c_str());
    return IterateGroups(&g_authApi, 1, cliIterateGroups_CallBack, cli) ? CLI_OK : CLI_ERR_COMMAND;
}

// The order matters: arguments are checked first, then the permission, and the password is
// prompted for last, so nobody types a password for a request that is bound to be refused. The
// record is built locally and reaches the library in a single CreateUser call.
int cmd_sys_auth_user_create(PCLIStruct cli, const CmdDef*, int argc, char** argv, char* errText, int errSize) {
    AuthUser user{};
    // Set before the options are parsed, which only add bits to it.
    user.flags = AUTH_USER_STANDARD;
    char* name = nullptr;
    if (!cliUtil_GetValueArg(argc, argv, 0, &name, "UserName", errText, errSize)) return CLI_ERR_ARGUMENTS;
    // Validation comes before the copy, so the name cannot be cut short to fit the record.
    int result = CheckNewName(ValidateUserName(&g_authApi, name), name, msg::kUserNameInUse, msg::kUserNameInvalid,
                              "UserName", errText, errSize);
    if (result != CLI_OK) return result;
    cliUtil_StrCopy(user.name, name, sizeof user.name);
    char* groups = nullptr;
    // The group ids go straight into the record, with the array size as capacity, so at least one
    // and at most AUTH_MAX_USER_GROUPS groups are stored.
    if (!cliUtil_GetValueArg(argc, argv, 1, &groups, "Groups", errText, errSize) ||
        !cliUtil_ParseGroupList(groups, user.groupIds, AUTH_MAX_USER_GROUPS, &user.groupCount, errText, errSize)) {
        return CLI_ERR_ARGUMENTS;
    }
    const CreateOptions options{true, user.desc, sizeof user.desc, &user.flags, AUTH_USER_LOGIN_DISABLED};
    result = ParseCreateOptions(argc, argv, 2, options, errText, errSize);
    if (result != CLI_OK) return result;
    if (!SessionIsAdministrator()) {
        // One group with the administrator set is enough to refuse, since membership would pass
        // that set on to the new user.
        for (uint32_t i = 0; i < user.groupCount; ++i) {
            if (GroupPermission(user.groupIds[i]) == PERMISSION_ID_ADMINISTRATOR)
                return kelsh::RefuseLogged(errText, errSize, kCatUser, msg::kNoPrivCreateUser, user.name);
        }
    }
    char password[kPasswordBufferSize] = {};
    // Remote users are not prompted for a password; the && skips the prompt for them.
    if (!(user.flags & AUTH_USER_REMOTE) && !cliUtil_ReadNewPassword(cli, password, sizeof password)) {
        return CLI_ERR_COMMAND;
    }
    // The result is saved first so that the password is wiped before either outcome returns.
    const int created = CreateUser(&g_authApi, &user, password);
    cliUtil_Wipe(password, sizeof password);
    if (!created) return kelsh::RefuseLogged(errText, errSize, kCatUser, "%s", msg::kCreateUserError);
    OutputLogU(kLogInfo, kCatUser, msg::kCreatedUserLog, user.name);
    cliPrintf(cli, msg::kCreatedUser, user.name);
    return CLI_OK;
}

// Follows the same steps as user creation, with a permission set in place of the group list and no
// password.
int cmd_sys_auth_group_create(PCLIStruct cli, const CmdDef*, int argc, char** argv, char* errText, int errSize) {
    AuthGroup group{};
    char* name = nullptr;
    if (!cliUtil_GetValueArg(argc, argv, 0, &name, "GroupName", errText, errSize)) return CLI_ERR_ARGUMENTS;
    int result = CheckNewName(ValidateGroupName(&g_authApi, name), name, msg::kGroupNameInUse, msg::kGroupNameInvalid,
                              "GroupName", errText, errSize);
    if (result != CLI_OK) return result;
    cliUtil_StrCopy(group.name, name, sizeof group.name);
    char* permission = nullptr;
    if (!cliUtil_GetValueArg(argc, argv, 1, &permission, "PermissionName", errText, errSize)) return CLI_ERR_ARGUMENTS;
    group.permissionId = PermissionSetByName(permission);
    // 0 means the name matched no permission set, so a group is not created here without one.
    if (group.permissionId == 0) {
        kelsh::FormatError(errText, errSize, msg::kInvalidPermissionSet, Quoted(permission).text);
        return CLI_ERR_ARGUMENTS;
    }
    // The false switches off the "authenticate" option, which applies to users only.
    const CreateOptions options{false, group.desc, sizeof group.desc, &group.flags, AUTH_GROUP_LOGIN_DISABLED};
    result = ParseCreateOptions(argc, argv, 2, options, errText, errSize);
    if (result != CLI_OK) return result;
    // Compares the permission set asked for, since the new group would pass it on to its members.
    if (group.permissionId == PERMISSION_ID_ADMINISTRATOR && !SessionIsAdministrator())
        return kelsh::RefuseLogged(errText, errSize, kCatUser, msg::kNoPrivCreateGroup, group.name);
    group.flags |= AUTH_GROUP_STANDARD;
    if (!CreateGroup(&g_authApi, &group)) return kelsh::RefuseLogged(errText, errSize, kCatUser, msg::kCreateGroupError, group.name);
    OutputLogU(kLogInfo, kCatUser, msg::kCreatedGroupLog, group.name);
    cliPrintf(cli, msg::kCreatedGroup, group.name);
    return CLI_OK;
}

int cmd_sys_auth_user_delete(PCLIStruct cli, const CmdDef*, int argc, char** argv, char* errText, int errSize) {
    // Only surplus arguments are caught here; a missing name is left to cliUtil_GetValueArg, which
    // names the parameter.
    if (argc > 1) {
        cliFormatArgCountError(errText, errSize, 1, argc, argv);
        return CLI_ERR_ARGUMENTS;
    }
    char* word = nullptr;
    int32_t id = 0;
    if (!cliUtil_GetValueArg(argc, argv, 0, &word, "UserName", errText, errSize) ||
        !cliUtil_GetUserArg(word, &id, nullptr, errText, errSize)) {
        return CLI_ERR_ARGUMENTS;
    }
    AuthUser user{};
    int32_t permission = 0;
    // Besides the record, this lookup reports the user's permission set, which cliUtil_GetUserArg
    // does not hand back.
    if (!LookupUserById(&g_authApi, id, &user, &permission)) permission = 0;
    if (permission == PERMISSION_ID_ADMINISTRATOR && !SessionIsAdministrator())
        return kelsh::RefuseLogged(errText, errSize, kCatUser, msg::kNoPrivDeleteUser, user.name);
    // Deletion goes by the resolved id; the word as typed is used only in messages, so they may
    // show a number where the user gave one.
    if (!DeleteUser(&g_authApi, id)) return kelsh::RefuseLogged(errText, errSize, kCatUser, msg::kDeleteUserError, Quoted(word).text);
    OutputLogU(kLogInfo, kCatUser, msg::kDeletedUserLog, word);
    cliPrintf(cli, msg::kDeletedUser, word);
    return CLI_OK;
}

int cmd_sys_auth_group_delete(PCLIStruct cli, const CmdDef*, int argc, char** argv, char* errText, int errSize) {
    if (argc > 1) {
        cliFormatArgCountError(errText, errSize, 1, argc, argv);
        return CLI_ERR_ARGUMENTS;
    }
    char* word = nullptr;
    int32_t id = 0;
    if (!cliUtil_GetValueArg(argc, argv, 0, &word, "GroupName", errText, errSize) ||
        !cliUtil_GetGroupArg(word, &id, errText, errSize)) {
        return CLI_ERR_ARGUMENTS;
    }
    AuthGroup group{};
    if (id != 0) LookupGroupById(&g_authApi, id, &group);
    // A group holds its permission set in its own record, so no separate lookup of it is needed.
    if (group.permissionId == PERMISSION_ID_ADMINISTRATOR && !SessionIsAdministrator())
        return kelsh::RefuseLogged(errText, errSize, kCatUser, msg::kNoPrivDeleteGroup, group.name);
    if (!DeleteGroup(&g_authApi, id))
        return kelsh::RefuseLogged(errText, errSize, kCatUser, msg::kDeleteGroupError, Quoted(word).text);
    OutputLogU(kLogInfo, kCatUser, msg::kDeletedGroupLog, word);
    cliPrintf(cli, msg::kDeletedGroup, word);
    return CLI_OK;
}

// Serves several commands, told apart by row->id. It loads the whole user record, changes the
// local copy in the switch, and writes it back once with UpdateUser. Every return before that call
// leaves the stored user as it was.
int cmd_sys_auth_user_modify(PCLIStruct cli, const CmdDef* row, int argc, char** argv, char* errText, int errSize) {
    char* word = nullptr;
    int32_t id = 0;
    if (!cliUtil_GetValueArg(argc, argv, 0, &word, "UserName", errText, errSize) ||
        !cliUtil_GetUserArg(word, &id, nullptr, errText, errSize)) {
        return CLI_ERR_ARGUMENTS;
    }
    char* value = nullptr;
    // The password command takes no value on the line, because the password is prompted for; value
    // stays null, so its case must not use it.
    if (row->id == CMD_ID_SYSTEM_AUTH_MODIFY_USER_PASSWORD) {
        if (!ArgCount(1, argc, argv, errText, errSize)) return CLI_ERR_ARGUMENTS;
    } else if (!cliUtil_GetValueArg(argc, argv, 1, &value, "value", errText, errSize) ||
               !ArgCount(2, argc, argv, errText, errSize)) {
        return CLI_ERR_ARGUMENTS;
    }
    AuthUser user{};
    int32_t permission = 0;
    // The full record is needed, not just the id, because UpdateUser is given the complete
    // structure.
    if (!LookupUserById(&g_authApi, id, &user, &permission)) return CLI_ERR_ARGUMENTS;
    // Applies to every kind of change, even a new description, and so stands ahead of the switch.
    if (permission == PERMISSION_ID_ADMINISTRATOR && !SessionIsAdministrator())
        return kelsh::RefuseLogged(errText, errSize, kCatUser, msg::kNoPrivUpdateUser, user.name);
    const bool isProtected = (user.flags & AUTH_USER_PROTECTED) != 0;
    bool needPassword = false;
    uint32_t choice = 0;
    switch (row->id) {
        case CMD_ID_SYSTEM_AUTH_MODIFY_USER_DESCRIPTION: cliUtil_StrCopy(user.desc, value, sizeof user.desc); break;
        case CMD_ID_SYSTEM_AUTH_MODIFY_USER_PASSWORD:
            // A remote user cannot be given a local password; authentication has to be switched to
            // local first, which prompts for one.
            if (user.flags & AUTH_USER_REMOTE) {
                SetError(errText, errSize, msg::kRemotePasswordRefused);
                return CLI_ERR_COMMAND;
            }
            needPassword = true;
            break;
        case CMD_ID_SYSTEM_AUTH_MODIFY_USER_GROUP_ADD: {
            int32_t groupId = 0;
            if (!cliUtil_GetGroupArg(value, &groupId, errText, errSize)) return CLI_ERR_ARGUMENTS;
            // The cap only protects the reading loop; the real count is tested below before
            // anything is added.
            const uint32_t count = user.groupCount < AUTH_MAX_USER_GROUPS ? user.groupCount : AUTH_MAX_USER_GROUPS;
            // Membership is checked before capacity, so adding a group again to a full list says
            // "already a member" and not "too many groups".
            for (uint32_t i = 0; i < count; ++i) {
                if (user.groupIds[i] == groupId) {
                    kelsh::FormatError(errText, errSize, msg::kAlreadyMember, Quoted(word).text, Quoted(value).text);
                    return CLI_ERR_COMMAND;
                }
            }
            if (user.groupCount >= AUTH_MAX_USER_GROUPS) {
                kelsh::FormatError(errText, errSize, msg::kTooManyUserGroups, Quoted(word).text, AUTH_MAX_USER_GROUPS);
                return CLI_ERR_COMMAND;
            }
            // The check before the switch looked at the permission the user has now; this one
            // looks at what the new group would grant.
            if (GroupPermission(groupId) == PERMISSION_ID_ADMINISTRATOR && !SessionIsAdministrator())
                return kelsh::RefuseLogged(errText, errSize, kCatUser, msg::kNoPrivGrantUser, user.name);
            if (isProtected) {
                SetError(errText, errSize, msg::kProtectedGroupAdd);
                return CLI_ERR_COMMAND;
            }
            // The capacity test above keeps this index inside the array.
            user.groupIds[user.groupCount++] = groupId;
            break;
        }
        case CMD_ID_SYSTEM_AUTH_MODIFY_USER_GROUP_REMOVE: {
            int32_t groupId = 0;
            // A number is not looked up, so membership of a group that no longer exists can still
            // be removed; the listing shows such groups as "(id)". A name has to resolve.
            if (cliUtil_IsNumber(value)) groupId = static_cast<int32_t>(std::strtol(value, nullptr, 10));
            else if (!cliUtil_GetGroupArg(value, &groupId, errText, errSize)) return CLI_ERR_ARGUMENTS;
            const uint32_t count = user.groupCount < AUTH_MAX_USER_GROUPS ? user.groupCount : AUTH_MAX_USER_GROUPS;
            // The value count stands for "not found", as it lies one past the last valid index;
            // the loop stops as soon as at changes.
            uint32_t at = count;
            for (uint32_t i = 0; i < count && at == count; ++i) {
                if (user.groupIds[i] == groupId) at = i;
            }
            if (at == count) {
                kelsh::FormatError(errText, errSize, msg::kNotMember, Quoted(word).text, Quoted(value).text);
                return CLI_ERR_ARGUMENTS;
            }
            if (isProtected) {
                SetError(errText, errSize, msg::kProtectedGroupRemove);
                return CLI_ERR_COMMAND;
            }
            // Closes the gap and keeps the order. Removing 5 from 3,5,7 gives at = 1; the 7 moves
            // down to make 3,7,7, and then the last slot is cleared and the count becomes 2.
            for (uint32_t i = at; i + 1 < count; ++i) user.groupIds[i] = user.groupIds[i + 1];
            // Something was found, so count is at least 1 and the index cannot wrap around.
            user.groupIds[count - 1] = 0;
            user.groupCount = count - 1;
            break;
        }
        case CMD_ID_SYSTEM_AUTH_MODIFY_USER_LOGIN:
            if (!cliUtil_LookupIdStrValue(value, &gIdStr_EnableDisable, &choice, "value", errText, errSize))
                return CLI_ERR_ARGUMENTS;
            // Only disabling is refused for a protected account; enabling it is allowed.
            if (choice == 0 && isProtected) {
                SetError(errText, errSize, msg::kProtectedLoginUser);
                return CLI_ERR_COMMAND;
            }
            // Unlike the creation options, this sets or clears the flag, so either state can be
            // reached.
            if (choice == 0) user.flags |= AUTH_USER_LOGIN_DISABLED;
            else user.flags &= ~static_cast<uint32_t>(AUTH_USER_LOGIN_DISABLED);
            break;
        case CMD_ID_SYSTEM_AUTH_MODIFY_USER_AUTHENTICATE:
            if (!cliUtil_LookupIdStrValue(value, &gIdStr_LocalOrRemote, &choice, "value", errText, errSize))
                return CLI_ERR_ARGUMENTS;
            // Protected accounts stay on local authentication, so only the change to remote is
            // refused.
            if (choice == 1 && isProtected) {
                SetError(errText, errSize, msg::kProtectedRemote);
                return CLI_ERR_COMMAND;
            }
            if (choice == 1) {
                user.flags |= AUTH_USER_REMOTE;
            } else {
                // Must be read before the next line clears the flag. Only a change from remote to
                // local needs a new password; a user who is already local is not prompted.
                needPassword = (user.flags & AUTH_USER_REMOTE) != 0;
                user.flags &= ~static_cast<uint32_t>(AUTH_USER_REMOTE);
            }
            break;
        default: return CLI_ERR_COMMAND;
    }
    // Reached by the password command and by a change from remote to local.
    if (needPassword) {
        // The password of a protected account can be set only from that account's own session;
        // even another administrator is refused.
        if (isProtected && user.id != g_dUserId)
            return kelsh::RefuseLogged(errText, errSize, kCatNone, msg::kOnlyOwnerPassword, user.name, user.name);
        char password[kPasswordBufferSize] = {};
        // The hash is set only if an entry was accepted; the && skips that step otherwise. The
        // plain text is wiped right after, whichever way it went.
        const int stored = cliUtil_ReadNewPassword(cli, password, sizeof password) &&
                           SetUserHashedPassword(&user, password);
        cliUtil_Wipe(password, sizeof password);
        // Returns before UpdateUser, so a change to local authentication is dropped as well when
        // no password could be set.
        if (!stored) {
            SetError(errText, errSize, msg::kSetPasswordError);
            return CLI_ERR_COMMAND;
        }
    }
    const int updated = UpdateUser(&g_authApi, &user);
    // The lookup or the new password may have left a hash in the local record; it is wiped before
    // the result is acted on, so both outcomes are covered.
    cliUtil_Wipe(user.passwordHash, sizeof user.passwordHash);
    if (!updated) return kelsh::RefuseLogged(errText, errSize, kCatUser, msg::kUpdateUserError, Quoted(word).text);
    OutputLogU(kLogInfo, kCatUser, msg::kUpdatedUserLog, word);
    return CLI_OK;
}

// Uses the same pattern as the user handler: load the record, change a local copy, write it back
// once. Each variant takes exactly two arguments, so the count can be checked up front.
int cmd_sys_auth_group_modify(PCLIStruct, const CmdDef* row, int argc, char** argv, char* errText, int errSize) {
    if (!ArgCount(2, argc, argv, errText, errSize)) return CLI_ERR_ARGUMENTS;
    char* word = nullptr;
    int32_t id = 0;
    if (!cliUtil_GetValueArg(argc, argv, 0, &word, "GroupName|GID", errText, errSize) ||
        !cliUtil_GetGroupArg(word, &id, errText, errSize)) {
        return CLI_ERR_ARGUMENTS;
    }
    AuthGroup group{};
    if (!LookupGroupById(&g_authApi, id, &group)) return CLI_ERR_ARGUMENTS;
    char* value = nullptr;
    if (!cliUtil_GetValueArg(argc, argv, 1, &value, "value", errText, errSize)) return CLI_ERR_ARGUMENTS;
    // Guards groups that already hold the administrator set; granting that set to another group is
    // checked in the permission case below.
    if (group.permissionId == PERMISSION_ID_ADMINISTRATOR && !SessionIsAdministrator())
        return kelsh::RefuseLogged(errText, errSize, kCatUser, msg::kNoPrivModifyGroup, group.name);
    const bool isProtected = (group.flags & AUTH_GROUP_PROTECTED) != 0;
    switch (row->id) {
        case CMD_ID_SYSTEM_AUTH_MODIFY_GROUP_NAME: {
            const int result = CheckNewName(ValidateGroupName(&g_authApi, value), value, msg::kGroupNameInUse,
                                            msg::kGroupNameInvalid, "GroupName", errText, errSize);
            if (result != CLI_OK) return result;
            // Users refer to their groups by id, so a rename leaves memberships intact.
            cliUtil_StrCopy(group.name, value, sizeof group.name);
            break;
        }
        case CMD_ID_SYSTEM_AUTH_MODIFY_GROUP_DESCRIPTION: cliUtil_StrCopy(group.desc, value, sizeof group.desc); break;
        case CMD_ID_SYSTEM_AUTH_MODIFY_GROUP_PERMISSION: {
            const int32_t set = PermissionSetByName(value);
            if (set == 0) {
                kelsh::FormatError(errText, errSize, msg::kInvalidPermissionSet, Quoted(value).text);
                return CLI_ERR_ARGUMENTS;
            }
            // Without this check a session could raise a lesser group, perhaps one it belongs to,
            // to the administrator set.
            if (set == PERMISSION_ID_ADMINISTRATOR && !SessionIsAdministrator())
                return kelsh::RefuseLogged(errText, errSize, kCatUser, msg::kNoPrivGrantGroup, group.name);
            // A protected group may move only between the operator and administrator sets; any
            // other set is refused.
            if (isProtected && set != PERMISSION_ID_OPERATOR && set != PERMISSION_ID_ADMINISTRATOR) {
                SetError(errText, errSize, msg::kProtectedPermission);
                return CLI_ERR_COMMAND;
            }
            group.permissionId = set;
            break;
        }
        case CMD_ID_SYSTEM_AUTH_MODIFY_GROUP_LOGIN: {
            uint32_t choice = 0;
            if (!cliUtil_LookupIdStrValue(value, &gIdStr_EnableDisable, &choice, "value", errText, errSize))
                return CLI_ERR_ARGUMENTS;
            // As with users, a protected group cannot have its login disabled, while enabling it
            // is allowed.
            if (choice == 0 && isProtected) {
                SetError(errText, errSize, msg::kProtectedLoginGroup);
                return CLI_ERR_COMMAND;
            }
            if (choice == 0) group.flags |= AUTH_GROUP_LOGIN_DISABLED;
            else group.flags &= ~static_cast<uint32_t>(AUTH_GROUP_LOGIN_DISABLED);
            break;
        }
        default: return CLI_ERR_COMMAND;
    }
    // The single point where the change is stored; every refusal above returns before it.
    if (!UpdateGroup(&g_authApi, &group))
        return kelsh::RefuseLogged(errText, errSize, kCatUser, msg::kUpdateGroupError, Quoted(word).text);
    OutputLogU(kLogInfo, kCatUser, msg::kUpdatedGroupLog, word);
    return CLI_OK;
}
