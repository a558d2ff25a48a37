// cmd_auth.cpp - the authentication configuration (active scheme, its
// properties, the default group of remote users, importing remote users,
// restarting the library's scheme) and the support root login.
//
// Properties that the scheme marks secret are never shown, logged or kept in
// the history in clear: they appear as "********". The root password lives
// only in this file's buffers for the length of the command and is wiped
// before it returns; the administrator sees it only as the block encrypted
// with the maker's public key.
#include <cstdio>
#include <cstring>
#include <string>

#include "cmd_helpers.h"
#include "kelsh_status.h"
#include "kelsh_messages.h"

namespace msg = kelsh::msg;
// The shared handler helpers (cmd_helpers.h).
using namespace kelsh;

namespace {

// The handlers here work on two separate things: the stored configuration, which they read into a
// local AuthCfg, and the running scheme in g_authApi. A change reads the whole configuration,
// alters one part and writes all of it back. Only the restart command and the scheme change then
// reload g_authApi, so a new property or default group is stored first and the administrator gets
// a hint. Importing and listing users and the root login act on g_authApi directly. Refusals leave
// through errText and a CLI_ERR code, and failed writes are also logged by RefuseLogged.
constexpr size_t kRootPasswordLength = 16;
constexpr size_t kRootPasswordBufferSize = 256;
constexpr size_t kRootBlockSize = 1024;
// The same flags go with an import by list and with an import of all users.
constexpr uint32_t kImportFlags = AUTH_USER_STANDARD | AUTH_USER_REMOTE;

// The settings of the configured scheme that have no value (and no default),
// by name, separated by ", "; empty when each has one.
std::string UnsetSchemeSettings(const AuthCfg& cfg) {
    // Stays empty when the scheme has no description, so a caller cannot tell "nothing is missing"
    // from "nothing is described".
    std::string names;
    const ConfigDesc* desc = GetAuthSchemeConfigDescription(cfg.scheme);
    for (uint32_t s = 0; desc != nullptr && s < desc->sectionCount; ++s) {
        const ConfigDescSection& section = desc->sections[s];
        for (uint32_t f = 0; f < section.fieldCount; ++f) {
            char value[AUTH_CFG_PROPERTY_VALUE_SIZE];
            // The value is read only to learn whether there is one. It may be a secret, so it is
            // wiped before the branch and both outcomes leave the buffer cleared.
            const bool set = GetAuthCfgProperty(&cfg, section.fields[f].name, value, sizeof value) != 0;
            cliUtil_Wipe(value, sizeof value);
            if (set) continue;
            // The separator goes in front of each name but the first: two unset fields "host" and
            // "key" give "host, key".
            if (!names.empty()) names += ", ";
            names += section.fields[f].name;
        }
    }
    return names;
}

}  // namespace

// Prints from the general to the particular: the scheme, its default group, the supported schemes,
// then one row for each described property. A scheme without a description ends after the list of
// schemes, which still counts as success.
int cmd_show_auth_settings(PCLIStruct cli, const CmdDef*, int argc, char** argv, char* errText, int errSize) {
    if (!ArgCount(0, argc, argv, errText, errSize)) return CLI_ERR_ARGUMENTS;
    AuthCfg cfg;
    if (!ReadAuthCfgFile(&cfg, nullptr)) {
        SetError(errText, errSize, msg::kAuthReadErrorLower);
        return CLI_ERR_COMMAND;
    }
    cliPrintf(cli, msg::kAuthCurrentScheme, cfg.scheme);
    // The default group concerns remote users, so the local scheme prints no line for it. Id 0
    // stands for no group, and an id that the lookup does not find is shown by its number instead
    // of a name.
    if (std::strcmp(cfg.scheme, AUTH_SCHEME_LOCAL) != 0) {
        AuthGroup group{};
        if (cfg.defaultUserGroup == 0) cliPrintf(cli, "%s", msg::kAuthDefaultGroupNone);
        else if (!LookupGroupById(&g_authApi, cfg.defaultUserGroup, &group))
            cliPrintf(cli, msg::kAuthDefaultGroupInvalid, cfg.defaultUserGroup);
        else cliPrintf(cli, msg::kAuthDefaultGroup, group.name, group.id);
    }
    cliPrintf(cli, "%s", msg::kAuthSupported);
    // The array ends with a null pointer and has no count; the array pointer itself is checked
    // too, which then prints an empty list.
    const AuthScheme* const* schemes = GetAuthSchemes();
    for (int i = 0; schemes != nullptr && schemes[i] != nullptr; ++i)
        cliPrintf(cli, "%s%s", i == 0 ? "" : ", ", schemes[i]->name);
    cliPrintf(cli, "\n");
    const ConfigDesc* desc = GetAuthSchemeConfigDescription(cfg.scheme);
    if (desc == nullptr) return CLI_OK;
    cliPrintf(cli, msg::kAuthRemoteSettings, cfg.scheme);
    for (uint32_t s = 0; s < desc->sectionCount; ++s) {
        const ConfigDescSection& section = desc->sections[s];
        for (uint32_t f = 0; f < section.fieldCount; ++f) {
            const ConfigDescField& field = section.fields[f];
            char value[AUTH_CFG_PROPERTY_VALUE_SIZE];
            // Stays in place when the property has no value, so the uninitialised buffer is not
            // printed. It applies to secret fields as well: a missing secret reads "<undefined>",
            // a stored one as the mask.
            const char* shown = "<undefined>";
            if (GetAuthCfgProperty(&cfg, field.name, value, sizeof value)) shown = field.secret ? msg::kSecretShown : value;
            cliPrintf(cli, msg::kAuthSettingRow, field.name, '"', shown, '"', field.help);
            // The pointer shown may point into this buffer, so the wipe has to follow the print.
            cliUtil_Wipe(value, sizeof value);
        }
    }
    cliUtil_Wipe(&cfg, sizeof cfg);
    return CLI_OK;
}

// The configuration is read here only for the scheme name in the refusal; the listing itself comes
// from g_authApi. The rows are printed by the callback, which receives cli as its context.
int cmd_show_auth_remote_users(PCLIStruct cli, const CmdDef*, int argc, char** argv, char* errText, int errSize) {
    if (!ArgCount(0, argc, argv, errText, errSize)) return CLI_ERR_ARGUMENTS;
    AuthCfg cfg;
    if (!ReadAuthCfgFile(&cfg, nullptr)) {
        SetError(errText, errSize, msg::kAuthReadError);
        return CLI_ERR_COMMAND;
    }
    if (!g_authApi.remoteUserListing) {
        kelsh::FormatError(errText, errSize, msg::kNoRemoteListing, cfg.scheme);
        return CLI_ERR_COMMAND;
    }
    // The temporary string with the 92 dashes lives until the end of the full expression, so its
    // c_str() stays valid throughout the call.
    cliPrintf(cli, "%s%s\n", msg::kRemoteUsersHead, std::string(92, '-').c_str());
    return IterateUsers(&g_authApi, 0, cliIterateRemoteUsers_CallBack, cli) ? CLI_OK : CLI_ERR_COMMAND;
}

// Reloads the running scheme from the stored configuration, which is how earlier property changes
// come into force. A failure goes to the log and the error output, and errText is left as it was.
int cmd_sys_auth_restart(PCLIStruct cli, const CmdDef*, int argc, char** argv, char* errText, int errSize) {
    if (!ArgCount(0, argc, argv, errText, errSize)) return CLI_ERR_ARGUMENTS;
    if (!ReloadAuthApiConfig(&g_authApi)) {
        OutputLogU(kLogError, kCatNone, "%s", msg::kAuthRestartError);
        cliPrintfErr(cli, "%s\n", msg::kAuthRestartError);
        return CLI_ERR_COMMAND;
    }
    OutputLogU(kLogInfo, kCatNone, "%s", msg::kAuthRestarting);
    cliPrintf(cli, "%s\n", msg::kAuthRestarting);
    return CLI_OK;
}

int cmd_sys_auth_remote_setting_modify(PCLIStruct cli, const CmdDef*, int argc, char** argv, char* errText,
                                       int errSize) {
    // The value word may be a secret (a shared key): it never reaches the
    // history in clear.
    cliSetArgumentSecret(cli, 1);
    // The count is checked only after the value word has been marked, so a line refused for having
    // too many or too few words is covered as well.
    if (!ArgCount(2, argc, argv, errText, errSize)) return CLI_ERR_ARGUMENTS;
    char* name = nullptr;
    char* value = nullptr;
    if (!cliUtil_GetValueArg(argc, argv, 0, &name, "Setting", errText, errSize) ||
        !cliUtil_GetValueArg(argc, argv, 1, &value, "Value", errText, errSize)) {
        return CLI_ERR_ARGUMENTS;
    }
    AuthCfg cfg;
    if (!ReadAuthCfgFile(&cfg, nullptr)) {
        SetError(errText, errSize, msg::kAuthLoadSchemeError);
        return CLI_ERR_COMMAND;
    }
    const ConfigDesc* desc = GetAuthSchemeConfigDescription(cfg.scheme);
    if (desc == nullptr) return CLI_ERR_COMMAND;
    // The description decides which names exist and whether the value is secret. From here on
    // field->name is used for storing and for messages, not the word as typed.
    const ConfigDescField* field = FindConfigDescField(desc, name);
    if (field == nullptr) {
        kelsh::FormatError(errText, errSize, msg::kUndefinedSetting, Quoted(name).text);
        return CLI_ERR_COMMAND;
    }
    // Messages and audit lines carry a secret only as "********".
    char shownCopy[128];
    cliUtil_StrCopy(shownCopy, field->secret ? msg::kSecretShown : value, sizeof shownCopy);
    int result = CLI_OK;
    // A value that cannot be set never reaches the file, since the write is tried only after the
    // set has succeeded. All three outcomes run on to the wipes below, so no branch may return
    // early.
    if (!SetAuthCfgProperty(&cfg, field->name, value)) {
        kelsh::FormatError(errText, errSize, msg::kUnableToSet, field->name, shownCopy);
        result = CLI_ERR_COMMAND;
    } else if (!WriteAuthCfgFile(&cfg, nullptr)) {
        result = kelsh::RefuseLogged(errText, errSize, kCatUser, msg::kSettingWriteError, field->name, shownCopy);
    } else {
        // Only the stored configuration has changed at this point; g_authApi runs on with the old
        // value, hence the hint.
        OutputLogU(kLogInfo, kCatUser, msg::kSettingChanged, field->name, shownCopy);
        cliPrintf(cli, "%s", msg::kAuthRestartHint);
    }
    // Overwrites the word in place, so it must come after the last use of value. The messages
    // above use shownCopy and do not depend on it.
    if (field->secret) cliUtil_Wipe(value, std::strlen(value));
    cliUtil_Wipe(&cfg, sizeof cfg);
    return result;
}

// Stores the new scheme and then tries to run it. If the reload fails the stored scheme is not
// rolled back: the command reports an error, yet the new name stays in the configuration.
int cmd_sys_auth_remote_scheme_modify(PCLIStruct, const CmdDef*, int argc, char** argv, char* errText, int errSize) {
    if (!ArgCount(1, argc, argv, errText, errSize)) return CLI_ERR_ARGUMENTS;
    char* scheme = nullptr;
    if (!cliUtil_GetValueArg(argc, argv, 0, &scheme, "AuthScheme", errText, errSize)) return CLI_ERR_ARGUMENTS;
    // The local scheme is accepted by its name alone, so it passes even if FindAuthScheme has no
    // entry for it.
    if (FindAuthScheme(scheme) == nullptr && std::strcmp(scheme, AUTH_SCHEME_LOCAL) != 0) {
        kelsh::FormatError(errText, errSize, msg::kUndefinedScheme, Quoted(scheme).text);
        return CLI_ERR_ARGUMENTS;
    }
    AuthCfg cfg;
    if (!ReadAuthCfgFile(&cfg, nullptr)) {
        kelsh::FormatError(errText, errSize, msg::kSchemeReadError, scheme);
        return CLI_ERR_COMMAND;
    }
    cliUtil_StrCopy(cfg.scheme, scheme, sizeof cfg.scheme);
    // The outcome is kept in a variable so that the wipe runs before either the refusal or the
    // success path.
    const int written = WriteAuthCfgFile(&cfg, nullptr);
    cliUtil_Wipe(&cfg, sizeof cfg);
    if (!written) return kelsh::RefuseLogged(errText, errSize, kCatUser, msg::kSchemeWriteError, scheme);
    // Logged before the reload, so the log records the stored change even when the scheme then
    // fails to start.
    OutputLogU(kLogInfo, kCatNone, msg::kSchemeChanged, scheme);
    if (!ReloadAuthApiConfig(&g_authApi)) {
        // Stored but not running: the screen says so, and names the settings
        // the scheme still lacks.
        std::string unset;
        // cfg was wiped above and must be read again. If this read fails, unset stays empty and
        // the message without setting names is used.
        if (ReadAuthCfgFile(&cfg, nullptr)) unset = UnsetSchemeSettings(cfg);
        cliUtil_Wipe(&cfg, sizeof cfg);
        if (unset.empty()) kelsh::FormatError(errText, errSize, msg::kSchemeNotRunning, scheme);
        else kelsh::FormatError(errText, errSize, msg::kSchemeNotRunningUnset, scheme, unset.c_str());
        return CLI_ERR_COMMAND;
    }
    OutputLogU(kLogInfo, kCatNone, msg::kSchemeRestarted, scheme);
    return CLI_OK;
}

// Takes a group name or a number, but stores only the resolved id. cmd_show_auth_settings turns
// that id back into a name.
int cmd_sys_auth_remote_default_group_modify(PCLIStruct cli, const CmdDef*, int argc, char** argv, char* errText,
                                             int errSize) {
    if (!ArgCount(1, argc, argv, errText, errSize)) return CLI_ERR_ARGUMENTS;
    char* word = nullptr;
    int32_t id = 0;
    if (!cliUtil_GetValueArg(argc, argv, 0, &word, "<GroupName|GID>", errText, errSize) ||
        !cliUtil_GetGroupArg(word, &id, errText, errSize)) {
        return CLI_ERR_ARGUMENTS;
    }
    AuthCfg cfg;
    if (!ReadAuthCfgFile(&cfg, nullptr)) {
        SetError(errText, errSize, msg::kAuthReadErrorLower);
        return CLI_ERR_COMMAND;
    }
    cfg.defaultUserGroup = id;
    const int written = WriteAuthCfgFile(&cfg, nullptr);
    cliUtil_Wipe(&cfg, sizeof cfg);
    if (!written) return kelsh::RefuseLogged(errText, errSize, kCatUser, msg::kDefaultGroupWriteError, id);
    OutputLogU(kLogInfo, kCatUser, msg::kDefaultGroupChanged, id);
    cliPrintf(cli, "%s", msg::kDefaultGroupHint);
    return CLI_OK;
}

int cmd_sys_auth_remote_import_users(PCLIStruct cli, const CmdDef*, int argc, char** argv, char* errText,
                                     int errSize) {
    AuthCfg cfg;
    if (!ReadAuthCfgFile(&cfg, nullptr)) {
        SetError(errText, errSize, msg::kAuthReadError);
        return CLI_ERR_COMMAND;
    }
    // The scheme name is needed for a later message, so it is copied into an array of the same
    // size and cfg can be wiped before any further check returns.
    char scheme[sizeof cfg.scheme];
    cliUtil_StrCopy(scheme, cfg.scheme, sizeof scheme);
    cliUtil_Wipe(&cfg, sizeof cfg);
    if (argc > 1) {
        cliFormatArgCountError(errText, errSize, 1, argc, argv);
        return CLI_ERR_ARGUMENTS;
    }
    NumberList list{};
    // No argument means all remote users, one argument means the listed ids.
    const bool some = argc == 1;
    if (some) {
        char* text = nullptr;
        if (!cliUtil_GetValueArg(argc, argv, 0, &text, "UserIdList", errText, errSize)) return CLI_ERR_ARGUMENTS;
        // A list that parses but holds no id is refused too, so a given list always reaches the
        // import with at least one entry.
        if (!cliUtil_ParseNumberList(text, &list) || list.count == 0) {
            SetError(errText, errSize, msg::kInvalidUserIdList);
            return CLI_ERR_ARGUMENTS;
        }
    }
    if (!g_authApi.remoteUserListing) {
        kelsh::FormatError(errText, errSize, msg::kNoRemoteImport, scheme);
        return CLI_ERR_COMMAND;
    }
    uint32_t imported = 0;
    // A null pointer with count 0 asks for every remote user.
    if (!ImportRemoteUsers(&g_authApi, some ? list.values : nullptr, some ? static_cast<uint32_t>(list.count) : 0,
                           kImportFlags, &imported)) {
        return kelsh::RefuseLogged(errText, errSize, kCatUser, "%s", msg::kImportError);
    }
    // Only a given list has an expected number to compare with: 3 ids and 2 imported prints the
    // partial message with 2 and 3. Without a list, the number imported is simply reported.
    if (some && imported < static_cast<uint32_t>(list.count)) {
        cliPrintf(cli, msg::kImportedSome, static_cast<int>(imported), static_cast<int>(list.count));
        cliPrintf(cli, "%s", msg::kImportedHint);
    } else {
        cliPrintf(cli, msg::kImportedAll, static_cast<int>(imported));
    }
    return CLI_OK;
}

// Replaces any existing root login, so running it again makes an earlier encrypted block useless.
// The account is created before the block, and is removed again if the block cannot be made.
int cmd_sys_auth_root_access_enable(PCLIStruct cli, const CmdDef*, int argc, char** argv, char* errText,
                                    int errSize) {
    if (!ArgCount(0, argc, argv, errText, errSize)) return CLI_ERR_ARGUMENTS;
    if (!DeleteRootUser(&g_authApi)) return CLI_ERR_COMMAND;
    // CreateRandomPassword is told the length but not the buffer size, so the buffer must stay
    // larger than kRootPasswordLength plus a terminator: 17 bytes are needed and 256 are there.
    char password[kRootPasswordBufferSize] = {};
    char block[kRootBlockSize] = {};
    int result = CLI_OK;
    // The short circuit matters: no account is created unless a password was made.
    if (!CreateRandomPassword(password, kRootPasswordLength) || !CreateRootUser(&g_authApi, password)) {
        result = kelsh::RefuseLogged(errText, errSize, kCatUser, "%s", msg::kRootCreateError);
    } else if (!CreateEncryptedPasswordBuffer(password, block, sizeof block)) {
        // Nobody could ever read this password: no root account is left.
        DeleteRootUser(&g_authApi);
        result = kelsh::RefuseLogged(errText, errSize, kCatUser, "%s", msg::kRootBlockError);
    } else {
        cliPrintf(cli, "%s", msg::kRootBlockHead);
        cliPrintf(cli, msg::kRootSendTo, msg::kMakerName, KELSH_PRODUCT_NAME);
        // Printed through "%s", so a percent sign in the block is not taken as a format.
        cliPrintf(cli, "%s", block);
    }
    // All three branches meet here; a return added inside one of them would leave the password in
    // memory.
    cliUtil_Wipe(password, sizeof password);
    cliUtil_Wipe(block, sizeof block);
    return result;
}

// A failed deletion is reported twice, on the error output and through errText with a log line,
// since the root login may then still exist.
int cmd_sys_auth_root_access_disable(PCLIStruct cli, const CmdDef*, int argc, char** argv, char* errText,
                                     int errSize) {
    if (!ArgCount(0, argc, argv, errText, errSize)) return CLI_ERR_ARGUMENTS;
    if (!DeleteRootUser(&g_authApi)) {
        cliPrintfErr(cli, "%s\n", msg::kRootDisableError);
        return kelsh::RefuseLogged(errText, errSize, kCatUser, "%s", msg::kRootDisableError);
    }
    cliPrintf(cli, "%s\n", msg::kRootDisabled);
    OutputLogU(kLogInfo, kCatUser, "%s", msg::kRootDisabled);
    return CLI_OK;
}
