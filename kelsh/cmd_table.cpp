// cmd_table.cpp - the shell's command table: every command word with its id,
// parent, modes, permissions, handler and argument completion, and the
// completion providers that the table names. The engine builds its command
// tree from g_cmdDefArray once per process; the help files are keyed by the
// rows' ids.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli_layout.h"
#include "cmd_table.h"
#include "kelsh_state.h"
#include "rule_args.h"

namespace {

// Room for a rule or filter name taken from the command line, including its terminator; used by
// RefObjectId.
constexpr int kRefNameSize = 32;
// Room for a user or group reference, including its terminator; also used for the user argument in
// argTimeZoneUser.
constexpr int kRefUserSize = 64;

// ---- Adders ----

int Add(ArgValueList* list, const char* value) {
    // A null or empty value is skipped, so providers can pass optional settings without testing
    // them. The result is the running total of the list, not a sign that this value was added,
    // which lets a provider end with "return Add(...)".
    if (value != nullptr && value[0] != '\0') cliAddArgValue(list, value);
    return list->count;
}

// Numbers go through the same list as names, as decimal text. The longest 64-bit value, with its
// minus sign, takes 20 characters plus the terminator, so 24 bytes suffice.
int AddNumber(ArgValueList* list, long value) {
    char text[24];
    std::snprintf(text, sizeof text, "%ld", value);
    cliAddArgValue(list, text);
    return list->count;
}

// ---- Providers over fixed vocabularies ----

int argListEnableDisable(ArgValueList* list) { return argListIdStrTexts(list, &gIdStr_EnableDisable); }
// These one-line providers bind a vocabulary table to the signature that a CmdArgSpec entry
// expects, a function taking only the list. The offered words come from the table itself, so a new
// table entry is offered without a change here.
int argListYesNo(ArgValueList* list) { return argListIdStrTexts(list, &gIdStr_YesNo); }
int argListLoadBalanceTypes(ArgValueList* list) { return argListIdStrTexts(list, &gIdStr_LoadBalanceType); }
int argListConversationTypes(ArgValueList* list) { return argListIdStrTexts(list, &gIdStr_ConversationType); }
int argListPortTypes(ArgValueList* list) { return argListIdStrTexts(list, &gIdStr_DigiPortTypeFields); }
int argListPortSpeeds(ArgValueList* list) { return argListIdStrTexts(list, &gIdStr_LayoutPortSpeed); }
int argListTimeSources(ArgValueList* list) { return argListIdStrTexts(list, &gIdStr_TimeSource); }
// Uses the same table with which cmd_sys_power_modify checks its argument and cmd_show_power
// prints the setting, so the offered words are the ones that command accepts.
int argListPowerLossSettings(ArgValueList* list) { return argListIdStrTexts(list, &gIdStr_AcPowerLossSetting); }
int argListLocalRemote(ArgValueList* list) { return argListIdStrTexts(list, &gIdStr_LocalOrRemote); }

// ---- Users, groups and authentication ----

int argIterateUsers_CallBack(void* context, const AuthUser* user) {
    // The context is the ArgValueList that argListUsers passed to the iteration; the cast must
    // name that same type.
    auto* list = static_cast<ArgValueList*>(context);
    Add(list, user->name);
    // The id is offered beside the name because a user can be given in either form; RefUser
    // resolves both.
    AddNumber(list, user->id);
    return 1;
}

// Group counterpart of the user callback, run by argListGroups. It adds two values for each group,
// the name and then the id, so a group without a name still appears by its number.
int argIterateGroups_CallBack(void* context, const AuthGroup* group) {
    auto* list = static_cast<ArgValueList*>(context);
    Add(list, group->name);
    AddNumber(list, group->id);
    return 1;
}

// Collects through the callback, with the list itself as the context. The callback does the
// adding, so the total is read from the list after the iteration, whose own result is not used.
int argListUsers(ArgValueList* list) {
    IterateUsers(&g_authApi, 1, argIterateUsers_CallBack, list);
    return list->count;
}

// Works like argListUsers and likewise offers names and ids together; two groups with names
// therefore give four values.
int argListGroups(ArgValueList* list) {
    IterateGroups(&g_authApi, 1, argIterateGroups_CallBack, list);
    return list->count;
}

// The user named (by name or by number) in the referenced argument.
bool RefUser(const ArgValueList* list, AuthUser* user) {
    // There is no referenced argument when the entry was declared with CLI_ARG_NO_REF, for
    // example, and then no user can be found.
    if (list->refArg == nullptr) return false;
    char text[kRefUserSize];
    // The lookup needs the bare name, so quotes are removed into a local copy and the referenced
    // argument stays as it was typed.
    cliUtil_Unquote(list->refArg, text, sizeof text);
    // Text that counts as a number is looked up as an id only: "1001" means user id 1001 and is
    // not tried as a name afterwards. Any result other than 1 counts as not found.
    if (cliUtil_IsNumber(text)) return LookupUserById(&g_authApi, std::atoi(text), user, nullptr) == 1;
    return LookupUserByName(&g_authApi, text, user, nullptr) == 1;
}

// Resolves a group by the same rules as RefUser: no reference fails, quotes are removed, a number
// is an id and anything else a name. On false the caller must not use the group's contents.
bool RefGroup(const ArgValueList* list, AuthGroup* group) {
    if (list->refArg == nullptr) return false;
    char text[kRefUserSize];
    cliUtil_Unquote(list->refArg, text, sizeof text);
    if (cliUtil_IsNumber(text)) return LookupGroupById(&g_authApi, std::atoi(text), group) == 1;
    return LookupGroupByName(&g_authApi, text, group) == 1;
}

// Offers only the groups that the referenced user belongs to. kSpec51 uses it for removing a
// group, where groups outside the user's own list would be pointless suggestions; adding a group
// uses argListGroups instead.
int argListUserGroups(ArgValueList* list) {
    AuthUser user{};
    if (!RefUser(list, &user)) return 0;
    // Bounded twice: by the user's own count and by AUTH_MAX_USER_GROUPS, so a count above that
    // maximum cannot carry the index past it.
    for (uint32_t i = 0; i < user.groupCount && i < AUTH_MAX_USER_GROUPS; ++i) {
        AuthGroup group{};
        // A group id that no longer resolves adds no name, but its number is still added below, so
        // such a membership can still be completed by id.
        if (LookupGroupById(&g_authApi, user.groupIds[i], &group)) Add(list, group.name);
        // Passing through uint32_t keeps a large id from showing as negative: where long has 64
        // bits, a stored -1 is offered as 4294967295.
        AddNumber(list, static_cast<long>(static_cast<uint32_t>(user.groupIds[i])));
    }
    return list->count;
}

// Offers the present description of the referenced user, so the text to be changed can be
// recalled. An unknown user gives no value, and an empty description is dropped by Add.
int argUserDescription(ArgValueList* list) {
    AuthUser user{};
    if (!RefUser(list, &user)) return 0;
    return Add(list, user.desc);
}

// Group version of argUserDescription, resolved through RefGroup; kSpec57 attaches it to the
// second argument, with the group in the first.
int argGroupDescription(ArgValueList* list) {
    AuthGroup group{};
    if (!RefGroup(list, &group)) return 0;
    return Add(list, group.desc);
}

// The schemes come as an array of pointers ended by a null entry. The loop condition checks the
// array itself before its elements, so a null array gives an empty list.
int argListAuthSchemes(ArgValueList* list) {
    const AuthScheme* const* schemes = GetAuthSchemes();
    for (int i = 0; schemes != nullptr && schemes[i] != nullptr; ++i) Add(list, schemes[i]->name);
    return list->count;
}

// Unlike the schemes, the permission sets carry an explicit count. The null test comes first in
// the condition because sets->count may only be read after it.
int argListPermissionSets(ArgValueList* list) {
    const PermissionSetList* sets = GetPermissionSetList();
    for (uint32_t i = 0; sets != nullptr && i < sets->count; ++i) Add(list, sets->sets[i].name);
    return list->count;
}

// Finds the settings description that belongs to the scheme in the stored configuration. The
// configuration is read into the caller's cfg, so argAuthSettingValue can then take a value from
// the same copy without a second read. Null means the file could not be read or no description was
// returned; both callers then offer nothing.
const ConfigDesc* CurrentAuthDescription(AuthCfg* cfg) {
    if (!ReadAuthCfgFile(cfg, nullptr)) return nullptr;
    return GetAuthSchemeConfigDescription(cfg->scheme);
}

// Offers the setting names of the configured scheme, walking its sections in order and the fields
// within each. After the scheme is changed in the stored configuration, the next completion shows
// that scheme's fields.
int argListAuthSettings(ArgValueList* list) {
    AuthCfg cfg{};
    const ConfigDesc* desc = CurrentAuthDescription(&cfg);
    if (desc == nullptr) return 0;
    // Section boundaries are not kept: two sections with three and two named fields give one flat
    // list of five names.
    for (uint32_t s = 0; s < desc->sectionCount; ++s) {
        const ConfigDescSection& section = desc->sections[s];
        for (uint32_t f = 0; f < section.fieldCount; ++f) Add(list, section.fields[f].name);
    }
    return list->count;
}

// Offers the present value of the setting named in the preceding argument. The name is used
// exactly as typed here, without the unquoting that RefUser does.
int argAuthSettingValue(ArgValueList* list) {
    if (list->refArg == nullptr) return 0;
    AuthCfg cfg{};
    const ConfigDesc* desc = CurrentAuthDescription(&cfg);
    if (desc == nullptr) return 0;
    // A secret value is never offered: completion would show it in clear.
    const ConfigDescField* field = FindConfigDescField(desc, list->refArg);
    // This test stands ahead of the property read, so the value of a secret field is not even
    // copied into the local buffer. Moving it below the read would undo that.
    if (field != nullptr && field->secret) return 0;
    char value[AUTH_CFG_PROPERTY_VALUE_SIZE];
    if (!GetAuthCfgProperty(&cfg, list->refArg, value, sizeof value)) return 0;
    return Add(list, value);
}

// ---- Saved filters, rules and layouts ----

int argListFilters(ArgValueList* list) {
    // Static keeps the whole list off the stack. The storage is shared by successive calls and
    // overwritten by each load, so the function must not be entered twice at the same time.
    static TapFilterList filters;
    // A failed load offers nothing instead of the entries left in the static list by an earlier
    // completion.
    if (!LoadTapFilterList(&filters)) return 0;
    for (int i = 0; i < filters.count; ++i) {
        Add(list, filters.filters[i].name);
        // Each filter can be named or numbered, and FilterText accepts both forms through
        // RefObjectId, so both are offered.
        AddNumber(list, filters.filters[i].id);
    }
    return list->count;
}

// Does for rules what argListFilters does for filters: a fresh load into static storage on each
// call, then name and id of each entry. Nothing is cached, so a rule saved since the last
// completion is found by the next load.
int argListRules(ArgValueList* list) {
    static TapRuleList rules;
    if (!LoadTapRuleList(&rules)) return 0;
    for (int i = 0; i < rules.count; ++i) {
        Add(list, rules.rules[i].name);
        AddNumber(list, rules.rules[i].id);
    }
    return list->count;
}

// Layouts are offered by name only, without a number beside it as for filters and rules.
int argListLayouts(ArgValueList* list) {
    static TapLayoutList layouts;
    // A static object is zeroed only once, at program start. Clearing it on each call keeps the
    // entries of an earlier load from being there when the next one starts.
    std::memset(&layouts, 0, sizeof layouts);
    if (!LoadTapLayoutList(&layouts)) return 0;
    for (int i = 0; i < layouts.count; ++i) Add(list, layouts.layouts[i].name);
    return list->count;
}

// The id named (by number or by name) in the referenced argument.
bool RefObjectId(const ArgValueList* list, int (*nameToId)(const char*, uint32_t*), uint32_t* id) {
    // Without a referenced argument, id keeps the caller's initial value and must not be used.
    if (list->refArg == nullptr) return false;
    char text[kRefNameSize];
    cliUtil_Unquote(list->refArg, text, sizeof text);
    // A number is taken as the id without asking whether such an object exists; the load in
    // RuleText or FilterText finds that out. "17" becomes id 17, while a name goes through
    // nameToId.
    if (cliUtil_IsNumber(text)) {
        *id = static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
        return true;
    }
    // The function pointer lets rules and filters share this code: RuleText passes RuleNameToID
    // and FilterText passes FilterNameToID. Only a result of 1 counts as found.
    return nameToId(text, id) == 1;
}

// Common body of the two rule text providers. The referenced argument is resolved to an id, the
// rule is loaded by that id, and expression selects which of its two texts is offered.
int RuleText(ArgValueList* list, bool expression) {
    uint32_t id = 0;
    if (!RefObjectId(list, RuleNameToID, &id)) return 0;
    // Static for its size, like the lists above. What an earlier call left in it is harmless,
    // since its fields are read only after a successful load.
    static TapRule rule;
    // Covers an id typed as a number for which no rule can be loaded: the list is left as it is.
    // The null argument means that no error text is collected during completion.
    if (!LoadTapRule(id, &rule, nullptr)) return list->count;
    // An empty expression or description adds nothing, because Add drops empty text.
    return Add(list, expression ? rule.expression : rule.description);
}

// Filter twin of RuleText, with the same steps and the same failure results; a change to how
// references are handled belongs in RefObjectId, where both get it.
int FilterText(ArgValueList* list, bool expression) {
    uint32_t id = 0;
    if (!RefObjectId(list, FilterNameToID, &id)) return 0;
    static TapFilter filter;
    if (!LoadTapFilter(id, &filter, nullptr)) return list->count;
    return Add(list, expression ? filter.expression : filter.description);
}

// The provider signature has no room for a flag, so these four wrappers fix it. For one and the
// same rule, kSpec162 offers the description through the first and kSpec163 the expression through
// the second.
int argRuleDescription(ArgValueList* list) { return RuleText(list, false); }
int argRuleValue(ArgValueList* list) { return RuleText(list, true); }
int argFilterDescription(ArgValueList* list) { return FilterText(list, false); }
int argFilterValue(ArgValueList* list) { return FilterText(list, true); }

// ---- The loaded layout and its ports ----

int argListConnections(ArgValueList* list) {
    // The loaded layout supplies its own count, so it is cut to TAP_LAYOUT_MAX_PROCESSORS before
    // being used as a loop limit; the index therefore stays below that constant whatever the
    // layout says.
    const int count = g_ActiveLayout.processorCount <= TAP_LAYOUT_MAX_PROCESSORS ? g_ActiveLayout.processorCount
                                                                                  : TAP_LAYOUT_MAX_PROCESSORS;
    for (int i = 0; i < count; ++i) {
        const TapLayoutProcessor& connection = g_ActiveLayout.processors[i];
        // One byte longer than the name size, so a name that uses its full length still has room
        // for the terminator in this copy.
        char name[TAP_PROCESSOR_NAME_SIZE + 1];
        cliUtil_StrCopy(name, connection.name, sizeof name);
        Add(list, name);
        // The id is only part of idWord. The mask removes the other bits, which would otherwise
        // turn the offered number into one that is not the connection's id.
        AddNumber(list, connection.idWord & TAP_PROCESSOR_ID_MASK);
    }
    return list->count;
}

// Reads the layout held in memory, not a saved one, so unsaved changes to the description are what
// gets offered.
int argLayoutDescription(ArgValueList* list) { return Add(list, g_ActiveLayout.description); }

// Port numbers start at 1 for the user; a device with four ports offers 1, 2, 3 and 4.
int argListPorts(ArgValueList* list) {
    const int ports = cliUtil_GetPortCount();
    for (int port = 1; port <= ports; ++port) AddNumber(list, port);
    return list->count;
}

// Lists the ports of one type. The loop counts array positions from 0 and offers position + 1, so
// a match at ports[0] appears as port 1. type has to be 0 or 1, as any other value matches no
// port.
int PortsOfType(ArgValueList* list, int type) {
    const int ports = cliUtil_GetPortCount();
    for (int port = 0; port < ports; ++port) {
        // The type is a masked field inside the flags. It is reduced to 0 or 1 because the raw
        // masked value keeps its bit position: a field at bit 3, say, would yield 8 and never
        // equal 1.
        const int portType = (g_ActiveLayout.ports[port].flags & TAP_PORT_FLAG_TYPE_MASK) == 0 ? 0 : 1;
        if (portType == type) AddNumber(list, port + 1);
    }
    return list->count;
}

// These two supply the port arguments of a connection: kSpec180 offers network ports for "in" and
// kSpec181 offers tool ports for "out". The type is read from the loaded layout at each call, so a
// changed port moves to the other list.
int argListNetworkPorts(ArgValueList* list) { return PortsOfType(list, TAP_PORT_NETWORK); }
int argListToolPorts(ArgValueList* list) { return PortsOfType(list, TAP_PORT_TOOL); }

// Offers the present name of the referenced port. Ports have to be given by number here; any other
// text ends the call before the conversion.
int argPortName(ArgValueList* list) {
    if (list->refArg == nullptr || !cliUtil_IsNumber(list->refArg)) return 0;
    const int port = std::atoi(list->refArg);
    // The range is checked before the subtraction below is used as an index: 0 would give
    // ports[-1], and a number above the port count would pass the last port in use. Port 1 reads
    // ports[0].
    if (port < 1 || port > cliUtil_GetPortCount()) return 0;
    // As for connection names, the extra byte leaves space for a terminator after a name of full
    // length.
    char name[TAP_NAME_SIZE + 1];
    cliUtil_StrCopy(name, g_ActiveLayout.ports[port - 1].name, sizeof name);
    return Add(list, name);
}

// The permitted lengths are asked for at run time and not kept in a table here, so they follow
// whatever cliUtil_GetTrimLengths reports; argListIdValues then turns the numbers into text.
int argListTrimLengths(ArgValueList* list) {
    NumberList lengths;
    cliUtil_GetTrimLengths(&lengths);
    return argListIdValues(list, &lengths);
}

// ---- Time, network and logging settings ----

int argListNtpServers(ArgValueList* list) {
    // Starts zeroed, so sourceCount and the host texts have defined values before the read.
    OxTimeConfig time{};
    if (!ReadOxTimeConfig(&time)) return 0;
    // Limited by OXTIME_MAX_NTP_SOURCES as well as by the stored count, so a configuration with
    // too high a count cannot lead the index beyond the maximum.
    for (int i = 0; i < time.sourceCount && i < OXTIME_MAX_NTP_SOURCES; ++i) {
        Add(list, time.ntp[i].host);
        // The number is the position in the configured order, counted from 1: the third source is
        // offered by its host and as "3". Positions shift when an earlier source is deleted, so a
        // number is valid only for the present list.
        AddNumber(list, i + 1);
    }
    return list->count;
}

// Offers the configured system-wide zone as the one suggestion; it does not list the zones that
// could be chosen. A failed read or an empty setting offers nothing.
int argTimeZoneGlobal(ArgValueList* list) {
    OxTimeConfig time{};
    if (!ReadOxTimeConfig(&time)) return 0;
    return Add(list, time.tz);
}

// Offers the zone stored for the user named in the first argument. It goes through
// cliUtil_GetUserArg instead of RefUser because the next step needs the user's name, even when the
// argument was a number.
int argTimeZoneUser(ArgValueList* list) {
    if (list->refArg == nullptr) return 0;
    char text[kRefUserSize];
    // Works on a local copy, so the referenced argument is not handed to the parser itself.
    cliUtil_StrCopy(text, list->refArg, sizeof text);
    int32_t userId = 0;
    char name[64];
    char error[120];
    // An argument that names no valid user ends the completion quietly: the error text is
    // collected only because the call asks for a buffer, and it is not printed.
    if (!cliUtil_GetUserArg(text, &userId, name, error, sizeof error)) return 0;
    CliUserConfig cfg;
    cliLoadUserConfig(name, &cfg);
    // An empty zone means the user has no setting of their own. The global zone is not offered in
    // its place, since that would look like a personal setting.
    if (cfg.tz[0] == '\0') return 0;
    return Add(list, cfg.tz);
}

// One provider serves ten commands, the five IPv4 and five IPv6 settings. It picks the field by
// the id of the command being completed, so the rows can use identical specs. A further row that
// uses this provider also needs a case here, or it will offer nothing.
int argNetworkSetting(ArgValueList* list) {
    NetworkCfg cfg{};
    if (!ReadNetworkCfg(&cfg)) return 0;
    // Each case offers the stored value of the very setting its command changes. Empty fields add
    // nothing, so an unset second DNS server gives no suggestion.
    switch (list->commandId) {
        case CMD_ID_SYSTEM_NETWORK_IPV4_ADDRESS: return Add(list, cfg.ipaddr);
        case CMD_ID_SYSTEM_NETWORK_IPV4_SUBNET: return Add(list, cfg.netmask);
        case CMD_ID_SYSTEM_NETWORK_IPV4_GATEWAY: return Add(list, cfg.gatewayip);
        case CMD_ID_SYSTEM_NETWORK_IPV4_DNS1: return Add(list, cfg.dnsip);
        case CMD_ID_SYSTEM_NETWORK_IPV4_DNS2: return Add(list, cfg.dnsip2);
        case CMD_ID_SYSTEM_NETWORK_IPV6_ADDRESS: return Add(list, cfg.ipv6addr);
        // The only numeric field of the ten, so it goes through AddNumber. Zero is not filtered: a
        // prefix of 0 is offered as "0", unlike an empty address.
        case CMD_ID_SYSTEM_NETWORK_IPV6_PREFIX: return AddNumber(list, static_cast<long>(static_cast<uint32_t>(cfg.ipv6prefix)));
        case CMD_ID_SYSTEM_NETWORK_IPV6_GATEWAY: return Add(list, cfg.ipv6gateway);
        case CMD_ID_SYSTEM_NETWORK_IPV6_DNS1: return Add(list, cfg.ipv6dns);
        case CMD_ID_SYSTEM_NETWORK_IPV6_DNS2: return Add(list, cfg.ipv6dns2);
        default: return list->count;
    }
}

// Works like argNetworkSetting for the six log settings, picking the field by command id. The
// enable and disable rows take no argument and therefore have no case.
int argLogSetting(ArgValueList* list) {
    OxLogConfig cfg{};
    if (!ReadOxLogConfigOrDefaults(&cfg)) return 0;
    switch (list->commandId) {
        case CMD_ID_SYSTEM_LOG_SNMP_HOST: return Add(list, cfg.snmpHost);
        case CMD_ID_SYSTEM_LOG_SNMP_COMMUNITY: return Add(list, cfg.snmpCommunity);
        case CMD_ID_SYSTEM_LOG_REMOTE_HOST: return Add(list, cfg.syslogHost);
        // Port 0 stands for no configured port and is not offered; a stored 514 would be offered
        // as "514". AddNumber has no such filter of its own, so the test has to be here.
        case CMD_ID_SYSTEM_LOG_REMOTE_PORT: return cfg.syslogPort != 0 ? AddNumber(list, cfg.syslogPort) : list->count;
        case CMD_ID_SYSTEM_LOG_SNMP_SEVERITY:
        // For the severities, both commands offer the whole vocabulary instead of the stored
        // value, because the argument is a choice from a fixed set of words.
        case CMD_ID_SYSTEM_LOG_REMOTE_SEVERITY: return argListIdStrTexts(list, &gIdStr_LogSeverity);
        default: return list->count;
    }
}

// Offers the present host name, so it can be edited in place; if it cannot be read, there is no
// suggestion.
int argHostname(ArgValueList* list) {
    char host[80];
    if (!GetHostname(host, sizeof host)) return 0;
    return Add(list, host);
}

// A spec starts with the number of entries that follow. An entry holds the position of the
// argument, counted from 0, then the position of the argument it depends on or CLI_ARG_NO_REF, and
// last the provider. The leading count must agree with the entries, since the compiler does not
// compare them.
const CmdArgSpec kSpec151 = {1, {{0, CLI_ARG_NO_REF, argListLayouts}}};
// The six log specs are alike because argLogSetting tells the commands apart by id. Attaching one
// to the wrong row would therefore still offer the value for that row's own command.
const CmdArgSpec kSpec85 = {1, {{0, CLI_ARG_NO_REF, argLogSetting}}};
const CmdArgSpec kSpec86 = {1, {{0, CLI_ARG_NO_REF, argLogSetting}}};
const CmdArgSpec kSpec87 = {1, {{0, CLI_ARG_NO_REF, argLogSetting}}};
const CmdArgSpec kSpec92 = {1, {{0, CLI_ARG_NO_REF, argLogSetting}}};
const CmdArgSpec kSpec93 = {1, {{0, CLI_ARG_NO_REF, argLogSetting}}};
const CmdArgSpec kSpec94 = {1, {{0, CLI_ARG_NO_REF, argLogSetting}}};
// The specs for the network settings share argNetworkSetting in the same way; the two DHCP specs
// among them take a fixed word and so use argListEnableDisable.
const CmdArgSpec kSpec97 = {1, {{0, CLI_ARG_NO_REF, argNetworkSetting}}};
const CmdArgSpec kSpec98 = {1, {{0, CLI_ARG_NO_REF, argNetworkSetting}}};
const CmdArgSpec kSpec99 = {1, {{0, CLI_ARG_NO_REF, argNetworkSetting}}};
const CmdArgSpec kSpec100 = {1, {{0, CLI_ARG_NO_REF, argNetworkSetting}}};
const CmdArgSpec kSpec101 = {1, {{0, CLI_ARG_NO_REF, argNetworkSetting}}};
const CmdArgSpec kSpec102 = {1, {{0, CLI_ARG_NO_REF, argListEnableDisable}}};
const CmdArgSpec kSpec104 = {1, {{0, CLI_ARG_NO_REF, argNetworkSetting}}};
const CmdArgSpec kSpec105 = {1, {{0, CLI_ARG_NO_REF, argNetworkSetting}}};
const CmdArgSpec kSpec106 = {1, {{0, CLI_ARG_NO_REF, argNetworkSetting}}};
const CmdArgSpec kSpec107 = {1, {{0, CLI_ARG_NO_REF, argNetworkSetting}}};
const CmdArgSpec kSpec108 = {1, {{0, CLI_ARG_NO_REF, argNetworkSetting}}};
const CmdArgSpec kSpec111 = {1, {{0, CLI_ARG_NO_REF, argListEnableDisable}}};
const CmdArgSpec kSpec113 = {1, {{0, CLI_ARG_NO_REF, argHostname}}};
// Only position 1 is listed. Position 0 is the name of the user to be created, for which no
// existing value would be a useful suggestion; the group after it must already exist.
const CmdArgSpec kSpec36 = {1, {{1, CLI_ARG_NO_REF, argListGroups}}};
// Same pattern for a new group: its name is free text, and the permission set at position 1 is
// completed.
const CmdArgSpec kSpec37 = {1, {{1, CLI_ARG_NO_REF, argListPermissionSets}}};
// The 0 in the second entry ties the description to the user. After "system auth modify user
// description" and the user "alice", completing the next word hands "alice" to argUserDescription
// as refArg, which looks up that user and offers the stored text.
const CmdArgSpec kSpec47 = {2, {{0, CLI_ARG_NO_REF, argListUsers}, {1, 0, argUserDescription}}};
// Only the user is completed; nothing is offered for the password that is being set.
const CmdArgSpec kSpec48 = {1, {{0, CLI_ARG_NO_REF, argListUsers}}};
// Compare the second entry with the next spec: adding offers all groups and needs no reference,
// while removing depends on the user at position 0 to narrow the list. Without that reference
// argListUserGroups would return nothing.
const CmdArgSpec kSpec50 = {2, {{0, CLI_ARG_NO_REF, argListUsers}, {1, CLI_ARG_NO_REF, argListGroups}}};
const CmdArgSpec kSpec51 = {2, {{0, CLI_ARG_NO_REF, argListUsers}, {1, 0, argListUserGroups}}};
const CmdArgSpec kSpec52 = {2, {{0, CLI_ARG_NO_REF, argListUsers}, {1, CLI_ARG_NO_REF, argListEnableDisable}}};
const CmdArgSpec kSpec54 = {2, {{0, CLI_ARG_NO_REF, argListUsers}, {1, CLI_ARG_NO_REF, argListLocalRemote}}};
// Covers renaming a group: the existing name is completed, and the new one after it is left to the
// user.
const CmdArgSpec kSpec56 = {1, {{0, CLI_ARG_NO_REF, argListGroups}}};
const CmdArgSpec kSpec57 = {2, {{0, CLI_ARG_NO_REF, argListGroups}, {1, 0, argGroupDescription}}};
const CmdArgSpec kSpec58 = {2, {{0, CLI_ARG_NO_REF, argListGroups}, {1, CLI_ARG_NO_REF, argListPermissionSets}}};
const CmdArgSpec kSpec59 = {2, {{0, CLI_ARG_NO_REF, argListGroups}, {1, CLI_ARG_NO_REF, argListEnableDisable}}};
const CmdArgSpec kSpec40 = {1, {{0, CLI_ARG_NO_REF, argListAuthSchemes}}};
const CmdArgSpec kSpec41 = {1, {{0, CLI_ARG_NO_REF, argListGroups}}};
// The value depends on the setting chosen before it, so the second entry refers to position 0;
// argAuthSettingValue needs that name both for the secrecy test and for the read.
const CmdArgSpec kSpec42 = {2, {{0, CLI_ARG_NO_REF, argListAuthSettings}, {1, 0, argAuthSettingValue}}};
const CmdArgSpec kSpec62 = {1, {{0, CLI_ARG_NO_REF, argListUsers}}};
const CmdArgSpec kSpec63 = {1, {{0, CLI_ARG_NO_REF, argListGroups}}};
const CmdArgSpec kSpec68 = {1, {{0, CLI_ARG_NO_REF, argListTimeSources}}};
// Deleting a source completes hosts and positions. The rows that add a server or a pool have no
// spec, as a new host is not in the list yet.
const CmdArgSpec kSpec74 = {1, {{0, CLI_ARG_NO_REF, argListNtpServers}}};
const CmdArgSpec kSpec76 = {1, {{0, CLI_ARG_NO_REF, argTimeZoneGlobal}}};
// The zone offered at position 1 is the one of the user at position 0, whereas kSpec76 offers the
// global zone without any reference.
const CmdArgSpec kSpec77 = {2, {{0, CLI_ARG_NO_REF, argListUsers}, {1, 0, argTimeZoneUser}}};
const CmdArgSpec kSpec119 = {1, {{0, CLI_ARG_NO_REF, argListPowerLossSettings}}};
// Position 3 is the fourth argument of "create connection". The three arguments before it get no
// suggestions; an entry's position, not its order in the list, decides which argument it serves.
const CmdArgSpec kSpec145 = {1, {{3, CLI_ARG_NO_REF, argListRules}}};
const CmdArgSpec kSpec129 = {1, {{0, CLI_ARG_NO_REF, argLayoutDescription}}};
// This spec and the four after it serve the five "ignore" switches of duplicate removal, each
// taking one word from the same vocabulary.
const CmdArgSpec kSpec131 = {1, {{0, CLI_ARG_NO_REF, argListEnableDisable}}};
const CmdArgSpec kSpec193 = {1, {{0, CLI_ARG_NO_REF, argListEnableDisable}}};
const CmdArgSpec kSpec194 = {1, {{0, CLI_ARG_NO_REF, argListEnableDisable}}};
const CmdArgSpec kSpec195 = {1, {{0, CLI_ARG_NO_REF, argListEnableDisable}}};
const CmdArgSpec kSpec196 = {1, {{0, CLI_ARG_NO_REF, argListEnableDisable}}};
// Used for renaming a connection, so only the existing one is completed.
const CmdArgSpec kSpec178 = {1, {{0, CLI_ARG_NO_REF, argListConnections}}};
// Rules are offered from the saved list while connections come from the loaded layout, so the two
// arguments of this command have different sources.
const CmdArgSpec kSpec179 = {2, {{0, CLI_ARG_NO_REF, argListConnections}, {1, CLI_ARG_NO_REF, argListRules}}};
const CmdArgSpec kSpec180 = {2, {{0, CLI_ARG_NO_REF, argListConnections}, {1, CLI_ARG_NO_REF, argListNetworkPorts}}};
const CmdArgSpec kSpec181 = {2, {{0, CLI_ARG_NO_REF, argListConnections}, {1, CLI_ARG_NO_REF, argListToolPorts}}};
const CmdArgSpec kSpec182 = {2, {{0, CLI_ARG_NO_REF, argListConnections}, {1, CLI_ARG_NO_REF, argListEnableDisable}}};
// In the five port specs, position 0 is a port number and position 1 depends on the setting. Only
// the name in kSpec175 refers back to the port; the others offer fixed words that are the same for
// any port.
const CmdArgSpec kSpec173 = {2, {{0, CLI_ARG_NO_REF, argListPorts}, {1, CLI_ARG_NO_REF, argListEnableDisable}}};
const CmdArgSpec kSpec174 = {2, {{0, CLI_ARG_NO_REF, argListPorts}, {1, CLI_ARG_NO_REF, argListPortTypes}}};
const CmdArgSpec kSpec175 = {2, {{0, CLI_ARG_NO_REF, argListPorts}, {1, 0, argPortName}}};
const CmdArgSpec kSpec176 = {2, {{0, CLI_ARG_NO_REF, argListPorts}, {1, CLI_ARG_NO_REF, argListPortSpeeds}}};
const CmdArgSpec kSpec201 = {2, {{0, CLI_ARG_NO_REF, argListPorts}, {1, CLI_ARG_NO_REF, argListYesNo}}};
const CmdArgSpec kSpec157 = {1, {{0, CLI_ARG_NO_REF, argListFilters}}};
// The filter's own text is offered for editing, which is why this entry and the one in kSpec159
// refer to position 0. The filter may have been given by name or by id.
const CmdArgSpec kSpec158 = {2, {{0, CLI_ARG_NO_REF, argListFilters}, {1, 0, argFilterDescription}}};
const CmdArgSpec kSpec159 = {2, {{0, CLI_ARG_NO_REF, argListFilters}, {1, 0, argFilterValue}}};
// For a rename only the present name is completed, as with filters and connections.
const CmdArgSpec kSpec161 = {1, {{0, CLI_ARG_NO_REF, argListRules}}};
const CmdArgSpec kSpec162 = {2, {{0, CLI_ARG_NO_REF, argListRules}, {1, 0, argRuleDescription}}};
const CmdArgSpec kSpec163 = {2, {{0, CLI_ARG_NO_REF, argListRules}, {1, 0, argRuleValue}}};
const CmdArgSpec kSpec165 = {2, {{0, CLI_ARG_NO_REF, argListRules}, {1, CLI_ARG_NO_REF, argListEnableDisable}}};
// Trim lengths are numbers asked for at run time, not words from a vocabulary table, and they do
// not depend on the chosen rule.
const CmdArgSpec kSpec166 = {2, {{0, CLI_ARG_NO_REF, argListRules}, {1, CLI_ARG_NO_REF, argListTrimLengths}}};
const CmdArgSpec kSpec164 = {2, {{0, CLI_ARG_NO_REF, argListRules}, {1, CLI_ARG_NO_REF, argListEnableDisable}}};
const CmdArgSpec kSpec168 = {2, {{0, CLI_ARG_NO_REF, argListRules}, {1, CLI_ARG_NO_REF, argListEnableDisable}}};
const CmdArgSpec kSpec197 = {2, {{0, CLI_ARG_NO_REF, argListRules}, {1, CLI_ARG_NO_REF, argListLoadBalanceTypes}}};
const CmdArgSpec kSpec206 = {2, {{0, CLI_ARG_NO_REF, argListRules}, {1, CLI_ARG_NO_REF, argListConversationTypes}}};
const CmdArgSpec kSpec169 = {2, {{0, CLI_ARG_NO_REF, argListRules}, {1, CLI_ARG_NO_REF, argListEnableDisable}}};
const CmdArgSpec kSpec202 = {2, {{0, CLI_ARG_NO_REF, argListRules}, {1, CLI_ARG_NO_REF, argListEnableDisable}}};
// The three delete specs name objects that exist: connections of the loaded layout, and saved
// filters and rules. Deleting thus uses the same providers as modifying, and a deleted object
// drops out of the next completion.
const CmdArgSpec kSpec147 = {1, {{0, CLI_ARG_NO_REF, argListConnections}}};
const CmdArgSpec kSpec149 = {1, {{0, CLI_ARG_NO_REF, argListFilters}}};
const CmdArgSpec kSpec148 = {1, {{0, CLI_ARG_NO_REF, argListRules}}};
// These five layout specs have the same content but are separate objects, each tied to its own
// row: load, delete, rename, activate and export. One of them can gain an argument without
// affecting the other four.
const CmdArgSpec kSpec123 = {1, {{0, CLI_ARG_NO_REF, argListLayouts}}};
const CmdArgSpec kSpec125 = {1, {{0, CLI_ARG_NO_REF, argListLayouts}}};
const CmdArgSpec kSpec126 = {1, {{0, CLI_ARG_NO_REF, argListLayouts}}};
const CmdArgSpec kSpec127 = {1, {{0, CLI_ARG_NO_REF, argListLayouts}}};
const CmdArgSpec kSpec133 = {1, {{0, CLI_ARG_NO_REF, argListLayouts}}};

}  // namespace

// Has external linkage, unlike the providers above, and is called by them before it is defined
// here. It adds the texts in table order and does not go through Add, so an empty text in a table
// is not filtered out at this point.
int argListIdStrTexts(ArgValueList* list, const IdStrTable* table) {
    for (int i = 0; i < table->count; ++i) cliAddArgValue(list, table->entries[i].text);
    return list->count;
}

// Number counterpart of argListIdStrTexts, used for the trim lengths. The step through uint32_t
// makes the values print as unsigned where long has 64 bits.
int argListIdValues(ArgValueList* list, const NumberList* numbers) {
    for (int i = 0; i < numbers->count; ++i) AddNumber(list, static_cast<long>(static_cast<uint32_t>(numbers->values[i])));
    return list->count;
}

// A row holds the word, its id, the parent's id, the modes, the permissions, the handler and the
// completion spec. "system power off" is three rows linked by parent id, and only the last has a
// handler; a null handler marks a word that just groups others. Words repeat under different
// parents ("terminal" occurs three times), so the id identifies a row. "on" exists only in
// CLI_MODE_POWER_OFF, which is why "system" and "power" carry that mode too. Handlers shared by
// several rows, such as cmd_sys_power_modify, depend on the row's id.
const CmdDef g_cmdDefArray[] = {
    {"help", CMD_ID_HELP, CMD_ID_NONE, CLI_MODE_USER | CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE | CLI_MODE_POWER_OFF, CLI_ALL_PERMISSIONS, cmd_help, nullptr},
    {"all", CMD_ID_HELP_ALL, CMD_ID_HELP, CLI_MODE_USER | CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE | CLI_MODE_POWER_OFF, CLI_ALL_PERMISSIONS, cmd_help_all, nullptr},
    {"filter", CMD_ID_HELP_FILTER, CMD_ID_HELP, CLI_MODE_USER | CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_ALL_PERMISSIONS, cmd_help_filter, nullptr},
    {"exit", CMD_ID_EXIT, CMD_ID_NONE, CLI_MODE_USER | CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE | CLI_MODE_POWER_OFF, CLI_ALL_PERMISSIONS, cmd_exit, nullptr},
    {"history", CMD_ID_HISTORY, CMD_ID_NONE, CLI_MODE_USER | CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE | CLI_MODE_POWER_OFF, CLI_ALL_PERMISSIONS, cmd_history, nullptr},
    {"enable", CMD_ID_ENABLE, CMD_ID_NONE, CLI_MODE_USER, CLI_ALL_PERMISSIONS, cmd_enable, nullptr},
    {"disable", CMD_ID_DISABLE, CMD_ID_NONE, CLI_MODE_PRIVILEGED, CLI_ALL_PERMISSIONS, cmd_disable, nullptr},
    {"terminal", CMD_ID_TERMINAL, CMD_ID_NONE, CLI_MODE_USER | CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SETTINGS_VIEW, nullptr, nullptr},
    {"timeout", CMD_ID_TERMINAL_TIMEOUT, CMD_ID_TERMINAL, CLI_MODE_USER | CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, cmd_terminal_timeout, nullptr},
    {"configure", CMD_ID_CONFIGURE, CMD_ID_NONE, CLI_MODE_PRIVILEGED, CLI_ALL_PERMISSIONS, nullptr, nullptr},
    {"terminal", CMD_ID_CONFIGURE_TERMINAL, CMD_ID_CONFIGURE, CLI_MODE_PRIVILEGED, CLI_ALL_PERMISSIONS, cmd_configure_terminal, nullptr},
    {"show", CMD_ID_SHOW, CMD_ID_NONE, CLI_MODE_USER | CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE | CLI_MODE_POWER_OFF, CLI_PERM_STATUS_VIEW | CLI_PERM_FILTER_VIEW | CLI_PERM_LAYOUT_VIEW | CLI_PERM_RULE_VIEW, nullptr, nullptr},
    {"system", CMD_ID_SHOW_SYSTEM, CMD_ID_SHOW, CLI_MODE_USER | CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_STATUS_VIEW, nullptr, nullptr},
    {"alerts", CMD_ID_SHOW_SYSTEM_ALERTS, CMD_ID_SHOW_SYSTEM, CLI_MODE_USER | CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_STATUS_VIEW, cmd_show_system_alerts, nullptr},
    {"faults", CMD_ID_SHOW_SYSTEM_FAULTS, CMD_ID_SHOW_SYSTEM, CLI_MODE_USER | CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_STATUS_VIEW, cmd_show_system_faults, nullptr},
    {"port", CMD_ID_SHOW_PORT, CMD_ID_SHOW, CLI_MODE_USER | CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_STATUS_VIEW, cmd_show_port, nullptr},
    {"network", CMD_ID_SHOW_NETWORK, CMD_ID_SHOW, CLI_MODE_USER | CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SETTINGS_VIEW, cmd_show_network, nullptr},
    {"version", CMD_ID_SHOW_VERSION, CMD_ID_SHOW, CLI_MODE_USER | CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SETTINGS_VIEW, cmd_show_version, nullptr},
    {"terminal", CMD_ID_SHOW_TERMINAL, CMD_ID_SHOW, CLI_MODE_USER | CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_STATUS_VIEW, cmd_show_terminal, nullptr},
    {"log", CMD_ID_SHOW_LOG, CMD_ID_SHOW, CLI_MODE_USER | CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE | CLI_MODE_POWER_OFF, CLI_PERM_EVENT_LOG_VIEW, nullptr, nullptr},
    {"settings", CMD_ID_SHOW_LOG_SETTINGS, CMD_ID_SHOW_LOG, CLI_MODE_USER | CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_EVENT_LOG_VIEW, cmd_show_log_settings, nullptr},
    {"events", CMD_ID_SHOW_LOG_EVENTS, CMD_ID_SHOW_LOG, CLI_MODE_USER | CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE | CLI_MODE_POWER_OFF, CLI_PERM_EVENT_LOG_VIEW, cmd_show_log_events, nullptr},
    {"auth", CMD_ID_SHOW_AUTH, CMD_ID_SHOW, CLI_MODE_USER | CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_USER_VIEW, nullptr, nullptr},
    {"settings", CMD_ID_SHOW_AUTH_SETTINGS, CMD_ID_SHOW_AUTH, CLI_MODE_USER | CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_USER_VIEW, cmd_show_auth_settings, nullptr},
    {"users", CMD_ID_SHOW_AUTH_USERS, CMD_ID_SHOW_AUTH, CLI_MODE_USER | CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_USER_VIEW, cmd_show_auth_users, nullptr},
    {"groups", CMD_ID_SHOW_AUTH_GROUPS, CMD_ID_SHOW_AUTH, CLI_MODE_USER | CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_USER_VIEW, cmd_show_auth_groups, nullptr},
    {"remote-users", CMD_ID_SHOW_AUTH_REMOTE_USERS, CMD_ID_SHOW_AUTH, CLI_MODE_USER | CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_USER_VIEW, cmd_show_auth_remote_users, nullptr},
    {"general", CMD_ID_SHOW_GENERAL, CMD_ID_SHOW, CLI_MODE_USER | CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SETTINGS_VIEW, nullptr, nullptr},
    {"time", CMD_ID_SHOW_GENERAL_TIME, CMD_ID_SHOW_GENERAL, CLI_MODE_USER | CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SETTINGS_VIEW, cmd_show_general_time, nullptr},
    {"trailer", CMD_ID_SHOW_GENERAL_TRAILER, CMD_ID_SHOW_GENERAL, CLI_MODE_USER | CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SETTINGS_VIEW, cmd_show_general_trailer, nullptr},
    {"power", CMD_ID_SHOW_POWER, CMD_ID_SHOW, CLI_MODE_USER | CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SETTINGS_VIEW, cmd_show_power, nullptr},
    {"layout", CMD_ID_SHOW_LAYOUT, CMD_ID_SHOW, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_FILTER_VIEW | CLI_PERM_RULE_VIEW, cmd_show_layout, &kSpec151},
    {"filters", CMD_ID_SHOW_FILTERS, CMD_ID_SHOW, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_FILTER_VIEW, cmd_show_filters, nullptr},
    {"rules", CMD_ID_SHOW_RULES, CMD_ID_SHOW, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_RULE_VIEW, cmd_show_rules, nullptr},
    {"system", CMD_ID_SYSTEM, CMD_ID_NONE, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE | CLI_MODE_POWER_OFF, CLI_PERM_SYSTEM_ADMIN, nullptr, nullptr},
    {"log", CMD_ID_SYSTEM_LOG, CMD_ID_SYSTEM, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, nullptr, nullptr},
    {"snmp", CMD_ID_SYSTEM_LOG_SNMP, CMD_ID_SYSTEM_LOG, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, nullptr, nullptr},
    {"enable", CMD_ID_SYSTEM_LOG_SNMP_ENABLE, CMD_ID_SYSTEM_LOG_SNMP, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, cmd_sys_log_modify, nullptr},
    {"disable", CMD_ID_SYSTEM_LOG_SNMP_DISABLE, CMD_ID_SYSTEM_LOG_SNMP, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, cmd_sys_log_modify, nullptr},
    {"host", CMD_ID_SYSTEM_LOG_SNMP_HOST, CMD_ID_SYSTEM_LOG_SNMP, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, cmd_sys_log_modify, &kSpec85},
    {"community", CMD_ID_SYSTEM_LOG_SNMP_COMMUNITY, CMD_ID_SYSTEM_LOG_SNMP, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, cmd_sys_log_modify, &kSpec86},
    {"severity", CMD_ID_SYSTEM_LOG_SNMP_SEVERITY, CMD_ID_SYSTEM_LOG_SNMP, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, cmd_sys_log_modify, &kSpec87},
    {"remote", CMD_ID_SYSTEM_LOG_REMOTE, CMD_ID_SYSTEM_LOG, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, nullptr, nullptr},
    {"enable", CMD_ID_SYSTEM_LOG_REMOTE_ENABLE, CMD_ID_SYSTEM_LOG_REMOTE, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, cmd_sys_log_modify, nullptr},
    {"disable", CMD_ID_SYSTEM_LOG_REMOTE_DISABLE, CMD_ID_SYSTEM_LOG_REMOTE, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, cmd_sys_log_modify, nullptr},
    {"host", CMD_ID_SYSTEM_LOG_REMOTE_HOST, CMD_ID_SYSTEM_LOG_REMOTE, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, cmd_sys_log_modify, &kSpec92},
    {"port", CMD_ID_SYSTEM_LOG_REMOTE_PORT, CMD_ID_SYSTEM_LOG_REMOTE, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, cmd_sys_log_modify, &kSpec93},
    {"severity", CMD_ID_SYSTEM_LOG_REMOTE_SEVERITY, CMD_ID_SYSTEM_LOG_REMOTE, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, cmd_sys_log_modify, &kSpec94},
    {"restart", CMD_ID_SYSTEM_LOG_RESTART, CMD_ID_SYSTEM_LOG, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, cmd_sys_log_restart, nullptr},
    {"network", CMD_ID_SYSTEM_NETWORK, CMD_ID_SYSTEM, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, nullptr, nullptr},
    {"ipv4", CMD_ID_SYSTEM_NETWORK_IPV4, CMD_ID_SYSTEM_NETWORK, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, nullptr, nullptr},
    {"address", CMD_ID_SYSTEM_NETWORK_IPV4_ADDRESS, CMD_ID_SYSTEM_NETWORK_IPV4, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, cmd_sys_network_ipv4_modify, &kSpec97},
    {"subnet", CMD_ID_SYSTEM_NETWORK_IPV4_SUBNET, CMD_ID_SYSTEM_NETWORK_IPV4, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, cmd_sys_network_ipv4_modify, &kSpec98},
    {"gateway", CMD_ID_SYSTEM_NETWORK_IPV4_GATEWAY, CMD_ID_SYSTEM_NETWORK_IPV4, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, cmd_sys_network_ipv4_modify, &kSpec99},
    {"dns1", CMD_ID_SYSTEM_NETWORK_IPV4_DNS1, CMD_ID_SYSTEM_NETWORK_IPV4, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, cmd_sys_network_ipv4_modify, &kSpec100},
    {"dns2", CMD_ID_SYSTEM_NETWORK_IPV4_DNS2, CMD_ID_SYSTEM_NETWORK_IPV4, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, cmd_sys_network_ipv4_modify, &kSpec101},
    {"dhcp", CMD_ID_SYSTEM_NETWORK_IPV4_DHCP, CMD_ID_SYSTEM_NETWORK_IPV4, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, cmd_sys_network_ipv4_modify, &kSpec102},
    {"ipv6", CMD_ID_SYSTEM_NETWORK_IPV6, CMD_ID_SYSTEM_NETWORK, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, nullptr, nullptr},
    {"enable", CMD_ID_SYSTEM_NETWORK_IPV6_ENABLE, CMD_ID_SYSTEM_NETWORK_IPV6, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, cmd_sys_network_ipv6_modify, nullptr},
    {"disable", CMD_ID_SYSTEM_NETWORK_IPV6_DISABLE, CMD_ID_SYSTEM_NETWORK_IPV6, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, cmd_sys_network_ipv6_modify, nullptr},
    {"address", CMD_ID_SYSTEM_NETWORK_IPV6_ADDRESS, CMD_ID_SYSTEM_NETWORK_IPV6, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, cmd_sys_network_ipv6_modify, &kSpec104},
    {"prefix", CMD_ID_SYSTEM_NETWORK_IPV6_PREFIX, CMD_ID_SYSTEM_NETWORK_IPV6, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, cmd_sys_network_ipv6_modify, &kSpec105},
    {"gateway", CMD_ID_SYSTEM_NETWORK_IPV6_GATEWAY, CMD_ID_SYSTEM_NETWORK_IPV6, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, cmd_sys_network_ipv6_modify, &kSpec106},
    {"dns1", CMD_ID_SYSTEM_NETWORK_IPV6_DNS1, CMD_ID_SYSTEM_NETWORK_IPV6, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, cmd_sys_network_ipv6_modify, &kSpec107},
    {"dns2", CMD_ID_SYSTEM_NETWORK_IPV6_DNS2, CMD_ID_SYSTEM_NETWORK_IPV6, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, cmd_sys_network_ipv6_modify, &kSpec108},
    {"dhcp", CMD_ID_SYSTEM_NETWORK_IPV6_DHCP, CMD_ID_SYSTEM_NETWORK_IPV6, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, cmd_sys_network_ipv6_modify, &kSpec111},
    {"restart", CMD_ID_SYSTEM_NETWORK_RESTART, CMD_ID_SYSTEM_NETWORK, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, cmd_sys_network_restart, nullptr},
    {"hostname", CMD_ID_SYSTEM_NETWORK_HOSTNAME, CMD_ID_SYSTEM_NETWORK, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, cmd_sys_network_hostname_modify, &kSpec113},
    {"auth", CMD_ID_SYSTEM_AUTH, CMD_ID_SYSTEM, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, nullptr, nullptr},
    {"create", CMD_ID_SYSTEM_AUTH_CREATE, CMD_ID_SYSTEM_AUTH, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, nullptr, nullptr},
    {"user", CMD_ID_SYSTEM_AUTH_CREATE_USER, CMD_ID_SYSTEM_AUTH_CREATE, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, cmd_sys_auth_user_create, &kSpec36},
    {"group", CMD_ID_SYSTEM_AUTH_CREATE_GROUP, CMD_ID_SYSTEM_AUTH_CREATE, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, cmd_sys_auth_group_create, &kSpec37},
    {"modify", CMD_ID_SYSTEM_AUTH_MODIFY, CMD_ID_SYSTEM_AUTH, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, nullptr, nullptr},
    {"user", CMD_ID_SYSTEM_AUTH_MODIFY_USER, CMD_ID_SYSTEM_AUTH_MODIFY, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, nullptr, nullptr},
    {"description", CMD_ID_SYSTEM_AUTH_MODIFY_USER_DESCRIPTION, CMD_ID_SYSTEM_AUTH_MODIFY_USER, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, cmd_sys_auth_user_modify, &kSpec47},
    {"password", CMD_ID_SYSTEM_AUTH_MODIFY_USER_PASSWORD, CMD_ID_SYSTEM_AUTH_MODIFY_USER, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, cmd_sys_auth_user_modify, &kSpec48},
    {"group", CMD_ID_SYSTEM_AUTH_MODIFY_USER_GROUP, CMD_ID_SYSTEM_AUTH_MODIFY_USER, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, nullptr, nullptr},
    {"add", CMD_ID_SYSTEM_AUTH_MODIFY_USER_GROUP_ADD, CMD_ID_SYSTEM_AUTH_MODIFY_USER_GROUP, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, cmd_sys_auth_user_modify, &kSpec50},
    {"remove", CMD_ID_SYSTEM_AUTH_MODIFY_USER_GROUP_REMOVE, CMD_ID_SYSTEM_AUTH_MODIFY_USER_GROUP, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, cmd_sys_auth_user_modify, &kSpec51},
    {"login", CMD_ID_SYSTEM_AUTH_MODIFY_USER_LOGIN, CMD_ID_SYSTEM_AUTH_MODIFY_USER, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, cmd_sys_auth_user_modify, &kSpec52},
    {"authenticate", CMD_ID_SYSTEM_AUTH_MODIFY_USER_AUTHENTICATE, CMD_ID_SYSTEM_AUTH_MODIFY_USER, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, cmd_sys_auth_user_modify, &kSpec54},
    {"group", CMD_ID_SYSTEM_AUTH_MODIFY_GROUP, CMD_ID_SYSTEM_AUTH_MODIFY, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, nullptr, nullptr},
    {"name", CMD_ID_SYSTEM_AUTH_MODIFY_GROUP_NAME, CMD_ID_SYSTEM_AUTH_MODIFY_GROUP, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, cmd_sys_auth_group_modify, &kSpec56},
    {"description", CMD_ID_SYSTEM_AUTH_MODIFY_GROUP_DESCRIPTION, CMD_ID_SYSTEM_AUTH_MODIFY_GROUP, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, cmd_sys_auth_group_modify, &kSpec57},
    {"permission", CMD_ID_SYSTEM_AUTH_MODIFY_GROUP_PERMISSION, CMD_ID_SYSTEM_AUTH_MODIFY_GROUP, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, cmd_sys_auth_group_modify, &kSpec58},
    {"login", CMD_ID_SYSTEM_AUTH_MODIFY_GROUP_LOGIN, CMD_ID_SYSTEM_AUTH_MODIFY_GROUP, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, cmd_sys_auth_group_modify, &kSpec59},
    {"remote", CMD_ID_SYSTEM_AUTH_MODIFY_REMOTE, CMD_ID_SYSTEM_AUTH_MODIFY, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, nullptr, nullptr},
    {"scheme", CMD_ID_SYSTEM_AUTH_MODIFY_REMOTE_SCHEME, CMD_ID_SYSTEM_AUTH_MODIFY_REMOTE, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, cmd_sys_auth_remote_scheme_modify, &kSpec40},
    {"default-group", CMD_ID_SYSTEM_AUTH_MODIFY_REMOTE_DEFAULT_GROUP, CMD_ID_SYSTEM_AUTH_MODIFY_REMOTE, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, cmd_sys_auth_remote_default_group_modify, &kSpec41},
    {"setting", CMD_ID_SYSTEM_AUTH_MODIFY_REMOTE_SETTING, CMD_ID_SYSTEM_AUTH_MODIFY_REMOTE, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, cmd_sys_auth_remote_setting_modify, &kSpec42},
    {"import", CMD_ID_SYSTEM_AUTH_MODIFY_REMOTE_IMPORT, CMD_ID_SYSTEM_AUTH_MODIFY_REMOTE, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, nullptr, nullptr},
    {"users", CMD_ID_SYSTEM_AUTH_MODIFY_REMOTE_IMPORT_USERS, CMD_ID_SYSTEM_AUTH_MODIFY_REMOTE_IMPORT, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, cmd_sys_auth_remote_import_users, nullptr},
    {"delete", CMD_ID_SYSTEM_AUTH_DELETE, CMD_ID_SYSTEM_AUTH, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, nullptr, nullptr},
    {"user", CMD_ID_SYSTEM_AUTH_DELETE_USER, CMD_ID_SYSTEM_AUTH_DELETE, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, cmd_sys_auth_user_delete, &kSpec62},
    {"group", CMD_ID_SYSTEM_AUTH_DELETE_GROUP, CMD_ID_SYSTEM_AUTH_DELETE, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, cmd_sys_auth_group_delete, &kSpec63},
    {"root-access", CMD_ID_SYSTEM_AUTH_ROOT_ACCESS, CMD_ID_SYSTEM_AUTH, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, nullptr, nullptr},
    {"enable", CMD_ID_SYSTEM_AUTH_ROOT_ACCESS_ENABLE, CMD_ID_SYSTEM_AUTH_ROOT_ACCESS, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, cmd_sys_auth_root_access_enable, nullptr},
    {"disable", CMD_ID_SYSTEM_AUTH_ROOT_ACCESS_DISABLE, CMD_ID_SYSTEM_AUTH_ROOT_ACCESS, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, cmd_sys_auth_root_access_disable, nullptr},
    {"restart", CMD_ID_SYSTEM_AUTH_RESTART, CMD_ID_SYSTEM_AUTH, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, cmd_sys_auth_restart, nullptr},
    {"general", CMD_ID_SYSTEM_GENERAL, CMD_ID_SYSTEM, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, nullptr, nullptr},
    {"time", CMD_ID_SYSTEM_GENERAL_TIME, CMD_ID_SYSTEM_GENERAL, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, nullptr, nullptr},
    {"source", CMD_ID_SYSTEM_GENERAL_TIME_SOURCE, CMD_ID_SYSTEM_GENERAL_TIME, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, cmd_sys_time_source_modify, &kSpec68},
    {"set", CMD_ID_SYSTEM_GENERAL_TIME_SET, CMD_ID_SYSTEM_GENERAL_TIME, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, cmd_sys_time_set, nullptr},
    {"ntp", CMD_ID_SYSTEM_GENERAL_TIME_NTP, CMD_ID_SYSTEM_GENERAL_TIME, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, nullptr, nullptr},
    {"add", CMD_ID_SYSTEM_GENERAL_TIME_NTP_ADD, CMD_ID_SYSTEM_GENERAL_TIME_NTP, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, nullptr, nullptr},
    {"server", CMD_ID_SYSTEM_GENERAL_TIME_NTP_ADD_SERVER, CMD_ID_SYSTEM_GENERAL_TIME_NTP_ADD, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, cmd_sys_time_ntp_add, nullptr},
    {"pool", CMD_ID_SYSTEM_GENERAL_TIME_NTP_ADD_POOL, CMD_ID_SYSTEM_GENERAL_TIME_NTP_ADD, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, cmd_sys_time_ntp_add, nullptr},
    {"delete", CMD_ID_SYSTEM_GENERAL_TIME_NTP_DELETE, CMD_ID_SYSTEM_GENERAL_TIME_NTP, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, cmd_sys_time_ntp_delete, &kSpec74},
    {"localtz", CMD_ID_SYSTEM_GENERAL_TIME_LOCALTZ, CMD_ID_SYSTEM_GENERAL_TIME, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, nullptr, nullptr},
    {"global", CMD_ID_SYSTEM_GENERAL_TIME_LOCALTZ_GLOBAL, CMD_ID_SYSTEM_GENERAL_TIME_LOCALTZ, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, cmd_sys_time_localtz_global_modify, &kSpec76},
    {"user", CMD_ID_SYSTEM_GENERAL_TIME_LOCALTZ_USER, CMD_ID_SYSTEM_GENERAL_TIME_LOCALTZ, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, cmd_sys_time_localtz_user_modify, &kSpec77},
    {"restart", CMD_ID_SYSTEM_GENERAL_TIME_RESTART, CMD_ID_SYSTEM_GENERAL_TIME, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, cmd_sys_time_restart, nullptr},
    {"trailer", CMD_ID_SYSTEM_GENERAL_TRAILER, CMD_ID_SYSTEM_GENERAL, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_LAYOUT_EDIT, nullptr, nullptr},
    {"group-id", CMD_ID_SYSTEM_GENERAL_TRAILER_GROUP_ID, CMD_ID_SYSTEM_GENERAL_TRAILER, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_LAYOUT_EDIT, cmd_sys_trailer_modify, nullptr},
    {"box-id", CMD_ID_SYSTEM_GENERAL_TRAILER_BOX_ID, CMD_ID_SYSTEM_GENERAL_TRAILER, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_LAYOUT_EDIT, cmd_sys_trailer_modify, nullptr},
    {"reboot", CMD_ID_SYSTEM_REBOOT, CMD_ID_SYSTEM, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, cmd_sys_reboot, nullptr},
    {"factory-reset", CMD_ID_SYSTEM_FACTORY_RESET, CMD_ID_SYSTEM, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_FIRMWARE, cmd_sys_factory_reset, nullptr},
    {"power", CMD_ID_SYSTEM_POWER, CMD_ID_SYSTEM, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE | CLI_MODE_POWER_OFF, CLI_PERM_SYSTEM_ADMIN, nullptr, nullptr},
    {"on", CMD_ID_SYSTEM_POWER_ON, CMD_ID_SYSTEM_POWER, CLI_MODE_POWER_OFF, CLI_PERM_SYSTEM_ADMIN, cmd_sys_power_modify, nullptr},
    {"off", CMD_ID_SYSTEM_POWER_OFF, CMD_ID_SYSTEM_POWER, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, cmd_sys_power_modify, nullptr},
    {"power-loss", CMD_ID_SYSTEM_POWER_POWER_LOSS, CMD_ID_SYSTEM_POWER, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, cmd_sys_power_modify, &kSpec119},
    {"firmware-flash", CMD_ID_SYSTEM_FIRMWARE_FLASH, CMD_ID_SYSTEM, CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_FIRMWARE, cmd_sys_firmware_flash, nullptr},
    {"create", CMD_ID_CREATE, CMD_ID_NONE, CLI_MODE_CONFIGURE, CLI_PERM_FILTER_EDIT | CLI_PERM_RULE_EDIT, nullptr, nullptr},
    {"connection", CMD_ID_CREATE_CONNECTION, CMD_ID_CREATE, CLI_MODE_CONFIGURE, CLI_PERM_FILTER_EDIT | CLI_PERM_RULE_EDIT, cmd_connection_create, &kSpec145},
    {"filter", CMD_ID_CREATE_FILTER, CMD_ID_CREATE, CLI_MODE_CONFIGURE, CLI_PERM_FILTER_EDIT, cmd_filter_create, nullptr},
    {"rule", CMD_ID_CREATE_RULE, CMD_ID_CREATE, CLI_MODE_CONFIGURE, CLI_PERM_RULE_EDIT, cmd_rule_create, nullptr},
    {"modify", CMD_ID_MODIFY, CMD_ID_NONE, CLI_MODE_CONFIGURE, CLI_PERM_FILTER_EDIT | CLI_PERM_LAYOUT_EDIT | CLI_PERM_RULE_EDIT, nullptr, nullptr},
    {"layout", CMD_ID_MODIFY_LAYOUT, CMD_ID_MODIFY, CLI_MODE_CONFIGURE, CLI_PERM_LAYOUT_EDIT, nullptr, nullptr},
    {"desc", CMD_ID_MODIFY_LAYOUT_DESC, CMD_ID_MODIFY_LAYOUT, CLI_MODE_CONFIGURE, CLI_PERM_LAYOUT_EDIT, cmd_layout_desc_modify, &kSpec129},
    {"dedup", CMD_ID_MODIFY_LAYOUT_DEDUP, CMD_ID_MODIFY_LAYOUT, CLI_MODE_CONFIGURE, CLI_PERM_LAYOUT_EDIT, nullptr, nullptr},
    {"ignore-ttl", CMD_ID_MODIFY_LAYOUT_DEDUP_IGNORE_TTL, CMD_ID_MODIFY_LAYOUT_DEDUP, CLI_MODE_CONFIGURE, CLI_PERM_LAYOUT_EDIT, cmd_layout_dedup_modify, &kSpec131},
    {"ignore-mac", CMD_ID_MODIFY_LAYOUT_DEDUP_IGNORE_MAC, CMD_ID_MODIFY_LAYOUT_DEDUP, CLI_MODE_CONFIGURE, CLI_PERM_LAYOUT_EDIT, cmd_layout_dedup_modify, &kSpec193},
    {"ignore-vlan", CMD_ID_MODIFY_LAYOUT_DEDUP_IGNORE_VLAN, CMD_ID_MODIFY_LAYOUT_DEDUP, CLI_MODE_CONFIGURE, CLI_PERM_LAYOUT_EDIT, cmd_layout_dedup_modify, &kSpec194},
    {"ignore-tos", CMD_ID_MODIFY_LAYOUT_DEDUP_IGNORE_TOS, CMD_ID_MODIFY_LAYOUT_DEDUP, CLI_MODE_CONFIGURE, CLI_PERM_LAYOUT_EDIT, cmd_layout_dedup_modify, &kSpec195},
    {"ignore-ip", CMD_ID_MODIFY_LAYOUT_DEDUP_IGNORE_IP, CMD_ID_MODIFY_LAYOUT_DEDUP, CLI_MODE_CONFIGURE, CLI_PERM_LAYOUT_EDIT, cmd_layout_dedup_modify, &kSpec196},
    {"connection", CMD_ID_MODIFY_CONNECTION, CMD_ID_MODIFY, CLI_MODE_CONFIGURE, CLI_PERM_FILTER_EDIT | CLI_PERM_LAYOUT_EDIT | CLI_PERM_RULE_EDIT, nullptr, nullptr},
    {"name", CMD_ID_MODIFY_CONNECTION_NAME, CMD_ID_MODIFY_CONNECTION, CLI_MODE_CONFIGURE, CLI_PERM_LAYOUT_EDIT, cmd_connection_modify, &kSpec178},
    {"rule", CMD_ID_MODIFY_CONNECTION_RULE, CMD_ID_MODIFY_CONNECTION, CLI_MODE_CONFIGURE, CLI_PERM_LAYOUT_EDIT, cmd_connection_modify, &kSpec179},
    {"in", CMD_ID_MODIFY_CONNECTION_IN, CMD_ID_MODIFY_CONNECTION, CLI_MODE_CONFIGURE, CLI_PERM_LAYOUT_EDIT, cmd_connection_modify, &kSpec180},
    {"out", CMD_ID_MODIFY_CONNECTION_OUT, CMD_ID_MODIFY_CONNECTION, CLI_MODE_CONFIGURE, CLI_PERM_LAYOUT_EDIT, cmd_connection_modify, &kSpec181},
    {"state", CMD_ID_MODIFY_CONNECTION_STATE, CMD_ID_MODIFY_CONNECTION, CLI_MODE_CONFIGURE, CLI_PERM_LAYOUT_EDIT, cmd_connection_modify, &kSpec182},
    {"port", CMD_ID_MODIFY_PORT, CMD_ID_MODIFY, CLI_MODE_CONFIGURE, CLI_PERM_LAYOUT_EDIT, nullptr, nullptr},
    {"auto-negotiate", CMD_ID_MODIFY_PORT_AUTO_NEGOTIATE, CMD_ID_MODIFY_PORT, CLI_MODE_CONFIGURE, CLI_PERM_LAYOUT_EDIT, cmd_port_modify, &kSpec173},
    {"type", CMD_ID_MODIFY_PORT_TYPE, CMD_ID_MODIFY_PORT, CLI_MODE_CONFIGURE, CLI_PERM_LAYOUT_EDIT, cmd_port_modify, &kSpec174},
    {"name", CMD_ID_MODIFY_PORT_NAME, CMD_ID_MODIFY_PORT, CLI_MODE_CONFIGURE, CLI_PERM_LAYOUT_EDIT, cmd_port_modify, &kSpec175},
    {"speed", CMD_ID_MODIFY_PORT_SPEED, CMD_ID_MODIFY_PORT, CLI_MODE_CONFIGURE, CLI_PERM_LAYOUT_EDIT, cmd_port_modify, &kSpec176},
    {"uplink", CMD_ID_MODIFY_PORT_UPLINK, CMD_ID_MODIFY_PORT, CLI_MODE_CONFIGURE, CLI_PERM_LAYOUT_EDIT, cmd_port_modify, &kSpec201},
    {"filter", CMD_ID_MODIFY_FILTER, CMD_ID_MODIFY, CLI_MODE_CONFIGURE, CLI_PERM_FILTER_EDIT, nullptr, nullptr},
    {"name", CMD_ID_MODIFY_FILTER_NAME, CMD_ID_MODIFY_FILTER, CLI_MODE_CONFIGURE, CLI_PERM_FILTER_EDIT, cmd_filter_modify, &kSpec157},
    {"desc", CMD_ID_MODIFY_FILTER_DESC, CMD_ID_MODIFY_FILTER, CLI_MODE_CONFIGURE, CLI_PERM_FILTER_EDIT, cmd_filter_modify, &kSpec158},
    {"value", CMD_ID_MODIFY_FILTER_VALUE, CMD_ID_MODIFY_FILTER, CLI_MODE_CONFIGURE, CLI_PERM_FILTER_EDIT, cmd_filter_modify, &kSpec159},
    {"rule", CMD_ID_MODIFY_RULE, CMD_ID_MODIFY, CLI_MODE_CONFIGURE, CLI_PERM_RULE_EDIT, nullptr, nullptr},
    {"name", CMD_ID_MODIFY_RULE_NAME, CMD_ID_MODIFY_RULE, CLI_MODE_CONFIGURE, CLI_PERM_RULE_EDIT, cmd_rule_modify, &kSpec161},
    {"desc", CMD_ID_MODIFY_RULE_DESC, CMD_ID_MODIFY_RULE, CLI_MODE_CONFIGURE, CLI_PERM_RULE_EDIT, cmd_rule_modify, &kSpec162},
    {"value", CMD_ID_MODIFY_RULE_VALUE, CMD_ID_MODIFY_RULE, CLI_MODE_CONFIGURE, CLI_PERM_RULE_EDIT, cmd_rule_modify, &kSpec163},
    {"trim", CMD_ID_MODIFY_RULE_TRIM, CMD_ID_MODIFY_RULE, CLI_MODE_CONFIGURE, CLI_PERM_RULE_EDIT, cmd_rule_modify, &kSpec165},
    {"trimlen", CMD_ID_MODIFY_RULE_TRIMLEN, CMD_ID_MODIFY_RULE, CLI_MODE_CONFIGURE, CLI_PERM_RULE_EDIT, cmd_rule_modify, &kSpec166},
    {"dedup", CMD_ID_MODIFY_RULE_DEDUP, CMD_ID_MODIFY_RULE, CLI_MODE_CONFIGURE, CLI_PERM_RULE_EDIT, cmd_rule_modify, &kSpec164},
    {"balance", CMD_ID_MODIFY_RULE_BALANCE, CMD_ID_MODIFY_RULE, CLI_MODE_CONFIGURE, CLI_PERM_RULE_EDIT, cmd_rule_modify, &kSpec168},
    {"balance-type", CMD_ID_MODIFY_RULE_BALANCE_TYPE, CMD_ID_MODIFY_RULE, CLI_MODE_CONFIGURE, CLI_PERM_RULE_EDIT, cmd_rule_modify, &kSpec197},
    {"conversation-type", CMD_ID_MODIFY_RULE_CONVERSATION_TYPE, CMD_ID_MODIFY_RULE, CLI_MODE_CONFIGURE, CLI_PERM_RULE_EDIT, cmd_rule_modify, &kSpec206},
    {"trailer", CMD_ID_MODIFY_RULE_TRAILER, CMD_ID_MODIFY_RULE, CLI_MODE_CONFIGURE, CLI_PERM_RULE_EDIT, cmd_rule_modify, &kSpec169},
    {"trailer-uplink", CMD_ID_MODIFY_RULE_TRAILER_UPLINK, CMD_ID_MODIFY_RULE, CLI_MODE_CONFIGURE, CLI_PERM_RULE_EDIT, cmd_rule_modify, &kSpec202},
    {"delete", CMD_ID_DELETE, CMD_ID_NONE, CLI_MODE_CONFIGURE, CLI_PERM_FILTER_DELETE | CLI_PERM_RULE_DELETE, nullptr, nullptr},
    {"connection", CMD_ID_DELETE_CONNECTION, CMD_ID_DELETE, CLI_MODE_CONFIGURE, CLI_PERM_FILTER_DELETE | CLI_PERM_RULE_DELETE, cmd_connection_delete, &kSpec147},
    {"filter", CMD_ID_DELETE_FILTER, CMD_ID_DELETE, CLI_MODE_CONFIGURE, CLI_PERM_FILTER_DELETE, cmd_filter_delete, &kSpec149},
    {"rule", CMD_ID_DELETE_RULE, CMD_ID_DELETE, CLI_MODE_CONFIGURE, CLI_PERM_RULE_DELETE, cmd_rule_delete, &kSpec148},
    {"layout", CMD_ID_LAYOUT, CMD_ID_NONE, CLI_MODE_CONFIGURE, CLI_PERM_LAYOUT_VIEW, nullptr, nullptr},
    {"list", CMD_ID_LAYOUT_LIST, CMD_ID_LAYOUT, CLI_MODE_CONFIGURE, CLI_PERM_LAYOUT_VIEW, cmd_layout_list, nullptr},
    {"clear", CMD_ID_LAYOUT_CLEAR, CMD_ID_LAYOUT, CLI_MODE_CONFIGURE, CLI_PERM_LAYOUT_EDIT, cmd_layout_clear, nullptr},
    {"create", CMD_ID_LAYOUT_CREATE, CMD_ID_LAYOUT, CLI_MODE_CONFIGURE, CLI_PERM_LAYOUT_EDIT, cmd_layout_create, nullptr},
    {"load", CMD_ID_LAYOUT_LOAD, CMD_ID_LAYOUT, CLI_MODE_CONFIGURE, CLI_PERM_LAYOUT_EDIT, cmd_layout_load, &kSpec123},
    {"save", CMD_ID_LAYOUT_SAVE, CMD_ID_LAYOUT, CLI_MODE_CONFIGURE, CLI_PERM_LAYOUT_EDIT, cmd_layout_save, nullptr},
    {"delete", CMD_ID_LAYOUT_DELETE, CMD_ID_LAYOUT, CLI_MODE_CONFIGURE, CLI_PERM_LAYOUT_DELETE, cmd_layout_delete, &kSpec125},
    {"rename", CMD_ID_LAYOUT_RENAME, CMD_ID_LAYOUT, CLI_MODE_CONFIGURE, CLI_PERM_LAYOUT_EDIT, cmd_layout_rename, &kSpec126},
    {"activate", CMD_ID_LAYOUT_ACTIVATE, CMD_ID_LAYOUT, CLI_MODE_CONFIGURE, CLI_PERM_LAYOUT_ACTIVATE, cmd_layout_activate, &kSpec127},
    {"export", CMD_ID_LAYOUT_EXPORT, CMD_ID_LAYOUT, CLI_MODE_USER | CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_LAYOUT_VIEW, cmd_layout_export, &kSpec133},
    {"import", CMD_ID_LAYOUT_IMPORT, CMD_ID_LAYOUT, CLI_MODE_USER | CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_LAYOUT_EDIT, cmd_layout_import, nullptr},
    {"clear", CMD_ID_CLEAR, CMD_ID_NONE, CLI_MODE_USER | CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_STATUS_VIEW, nullptr, nullptr},
    {"port", CMD_ID_CLEAR_PORT, CMD_ID_CLEAR, CLI_MODE_USER | CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_STATUS_VIEW, cmd_clear_port, nullptr},
    {"alert", CMD_ID_CLEAR_ALERT, CMD_ID_CLEAR, CLI_MODE_USER | CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE, CLI_PERM_SYSTEM_ADMIN, cmd_clear_alert, nullptr},
};

// The row count is derived from the array, so it follows the table by itself. It has to be defined
// here, where the size of the array is known.
const int g_nCmdDefSize = static_cast<int>(sizeof g_cmdDefArray / sizeof g_cmdDefArray[0]);
// Stops the build when a row is added or lost without this number being changed too, so an
// accidental deletion in the long table does not go unnoticed. Adding one row means writing 182
// here and in the message.
static_assert(sizeof g_cmdDefArray / sizeof g_cmdDefArray[0] == 181, "the command table has 181 rows");
