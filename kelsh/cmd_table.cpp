// cmd_table.cpp - the shell's command table: every command word with its id,
// parent, modes, permissions, handler and argument completion, and the
// completion providers that the table names. The engine builds its command
// tree from g_cmdDefArray once per process; the help files are keyed by the
// rows' ids.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kelsh.h"

namespace {

constexpr int kRefNameSize = 32;
constexpr int kRefUserSize = 64;

// ---- Adders ----

int Add(ArgValueList* list, const char* value) {
    if (value != nullptr && value[0] != '\0') cliAddArgValue(list, value);
    return list->count;
}

int AddNumber(ArgValueList* list, long value) {
    char text[24];
    std::snprintf(text, sizeof text, "%ld", value);
    cliAddArgValue(list, text);
    return list->count;
}

// ---- Providers over fixed vocabularies ----

int argListEnableDisable(ArgValueList* list) { return argListIdStrTexts(list, &gIdStr_EnableDisable); }
int argListYesNo(ArgValueList* list) { return argListIdStrTexts(list, &gIdStr_YesNo); }
int argListLoadBalanceTypes(ArgValueList* list) { return argListIdStrTexts(list, &gIdStr_LoadBalanceType); }
int argListConversationTypes(ArgValueList* list) { return argListIdStrTexts(list, &gIdStr_ConversationType); }
int argListPortTypes(ArgValueList* list) { return argListIdStrTexts(list, &gIdStr_DigiPortTypeFields); }
int argListPortSpeeds(ArgValueList* list) { return argListIdStrTexts(list, &gIdStr_LayoutPortSpeed); }
int argListTimeSources(ArgValueList* list) { return argListIdStrTexts(list, &gIdStr_TimeSource); }
int argListPowerLossSettings(ArgValueList* list) { return argListIdStrTexts(list, &gIdStr_AcPowerLossSetting); }
int argListLocalRemote(ArgValueList* list) { return argListIdStrTexts(list, &gIdStr_LocalOrRemote); }

// ---- Users, groups and authentication ----

int argIterateUsers_CallBack(void* context, const AuthUser* user) {
    auto* list = static_cast<ArgValueList*>(context);
    Add(list, user->name);
    AddNumber(list, user->id);
    return 1;
}

int argIterateGroups_CallBack(void* context, const AuthGroup* group) {
    auto* list = static_cast<ArgValueList*>(context);
    Add(list, group->name);
    AddNumber(list, group->id);
    return 1;
}

int argListUsers(ArgValueList* list) {
    IterateUsers(&g_authApi, 1, argIterateUsers_CallBack, list);
    return list->count;
}

int argListGroups(ArgValueList* list) {
    IterateGroups(&g_authApi, 1, argIterateGroups_CallBack, list);
    return list->count;
}

// The user named (by name or by number) in the referenced argument.
bool RefUser(const ArgValueList* list, AuthUser* user) {
    if (list->refArg == nullptr) return false;
    char text[kRefUserSize];
    cliUtil_Unquote(list->refArg, text, sizeof text);
    if (cliUtil_IsNumber(text)) return LookupUserById(&g_authApi, std::atoi(text), user, nullptr) == 1;
    return LookupUserByName(&g_authApi, text, user, nullptr) == 1;
}

bool RefGroup(const ArgValueList* list, AuthGroup* group) {
    if (list->refArg == nullptr) return false;
    char text[kRefUserSize];
    cliUtil_Unquote(list->refArg, text, sizeof text);
    if (cliUtil_IsNumber(text)) return LookupGroupById(&g_authApi, std::atoi(text), group) == 1;
    return LookupGroupByName(&g_authApi, text, group) == 1;
}

int argListUserGroups(ArgValueList* list) {
    AuthUser user{};
    if (!RefUser(list, &user)) return 0;
    for (uint32_t i = 0; i < user.groupCount && i < AUTH_MAX_USER_GROUPS; ++i) {
        AuthGroup group{};
        if (LookupGroupById(&g_authApi, user.groupIds[i], &group)) Add(list, group.name);
        AddNumber(list, static_cast<long>(static_cast<uint32_t>(user.groupIds[i])));
    }
    return list->count;
}

int argUserDescription(ArgValueList* list) {
    AuthUser user{};
    if (!RefUser(list, &user)) return 0;
    return Add(list, user.desc);
}

int argGroupDescription(ArgValueList* list) {
    AuthGroup group{};
    if (!RefGroup(list, &group)) return 0;
    return Add(list, group.desc);
}

int argListAuthSchemes(ArgValueList* list) {
    const AuthScheme* const* schemes = GetAuthSchemes();
    for (int i = 0; schemes != nullptr && schemes[i] != nullptr; ++i) Add(list, schemes[i]->name);
    return list->count;
}

int argListPermissionSets(ArgValueList* list) {
    const PermissionSetList* sets = GetPermissionSetList();
    for (uint32_t i = 0; sets != nullptr && i < sets->count; ++i) Add(list, sets->sets[i].name);
    return list->count;
}

const ConfigDesc* CurrentAuthDescription(AuthCfg* cfg) {
    if (!ReadAuthCfgFile(cfg, nullptr)) return nullptr;
    return GetAuthSchemeConfigDescription(cfg->scheme);
}

int argListAuthSettings(ArgValueList* list) {
    AuthCfg cfg{};
    const ConfigDesc* desc = CurrentAuthDescription(&cfg);
    if (desc == nullptr) return 0;
    for (uint32_t s = 0; s < desc->sectionCount; ++s) {
        const ConfigDescSection& section = desc->sections[s];
        for (uint32_t f = 0; f < section.fieldCount; ++f) Add(list, section.fields[f].name);
    }
    return list->count;
}

int argAuthSettingValue(ArgValueList* list) {
    if (list->refArg == nullptr) return 0;
    AuthCfg cfg{};
    const ConfigDesc* desc = CurrentAuthDescription(&cfg);
    if (desc == nullptr) return 0;
    // A secret value is never offered: completion would show it in clear.
    const ConfigDescField* field = FindConfigDescField(desc, list->refArg);
    if (field != nullptr && field->secret) return 0;
    char value[AUTH_CFG_PROPERTY_VALUE_SIZE];
    if (!GetAuthCfgProperty(&cfg, list->refArg, value, sizeof value)) return 0;
    return Add(list, value);
}

// ---- Saved filters, rules and layouts ----

int argListFilters(ArgValueList* list) {
    static TapFilterList filters;
    if (!LoadTapFilterList(&filters)) return 0;
    for (int i = 0; i < filters.count; ++i) {
        Add(list, filters.filters[i].name);
        AddNumber(list, filters.filters[i].id);
    }
    return list->count;
}

int argListRules(ArgValueList* list) {
    static TapRuleList rules;
    if (!LoadTapRuleList(&rules)) return 0;
    for (int i = 0; i < rules.count; ++i) {
        Add(list, rules.rules[i].name);
        AddNumber(list, rules.rules[i].id);
    }
    return list->count;
}

int argListLayouts(ArgValueList* list) {
    static TapLayoutList layouts;
    std::memset(&layouts, 0, sizeof layouts);
    if (!LoadTapLayoutList(&layouts)) return 0;
    for (int i = 0; i < layouts.count; ++i) Add(list, layouts.layouts[i].name);
    return list->count;
}

// The id named (by number or by name) in the referenced argument.
bool RefObjectId(const ArgValueList* list, int (*nameToId)(const char*, uint32_t*), uint32_t* id) {
    if (list->refArg == nullptr) return false;
    char text[kRefNameSize];
    cliUtil_Unquote(list->refArg, text, sizeof text);
    if (cliUtil_IsNumber(text)) {
        *id = static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
        return true;
    }
    return nameToId(text, id) == 1;
}

int RuleText(ArgValueList* list, bool expression) {
    uint32_t id = 0;
    if (!RefObjectId(list, RuleNameToID, &id)) return 0;
    static TapRule rule;
    if (!LoadTapRule(id, &rule, nullptr)) return list->count;
    return Add(list, expression ? rule.expression : rule.description);
}

int FilterText(ArgValueList* list, bool expression) {
    uint32_t id = 0;
    if (!RefObjectId(list, FilterNameToID, &id)) return 0;
    static TapFilter filter;
    if (!LoadTapFilter(id, &filter, nullptr)) return list->count;
    return Add(list, expression ? filter.expression : filter.description);
}

int argRuleDescription(ArgValueList* list) { return RuleText(list, false); }
int argRuleValue(ArgValueList* list) { return RuleText(list, true); }
int argFilterDescription(ArgValueList* list) { return FilterText(list, false); }
int argFilterValue(ArgValueList* list) { return FilterText(list, true); }

// ---- The loaded layout and its ports ----

int argListConnections(ArgValueList* list) {
    const int count = g_ActiveLayout.processorCount <= TAP_LAYOUT_MAX_PROCESSORS ? g_ActiveLayout.processorCount
                                                                                  : TAP_LAYOUT_MAX_PROCESSORS;
    for (int i = 0; i < count; ++i) {
        const TapLayoutProcessor& connection = g_ActiveLayout.processors[i];
        char name[TAP_PROCESSOR_NAME_SIZE + 1];
        cliUtil_StrCopy(name, connection.name, sizeof name);
        Add(list, name);
        AddNumber(list, connection.idWord & TAP_PROCESSOR_ID_MASK);
    }
    return list->count;
}

int argLayoutDescription(ArgValueList* list) { return Add(list, g_ActiveLayout.description); }

int argListPorts(ArgValueList* list) {
    const int ports = cliUtil_GetPortCount();
    for (int port = 1; port <= ports; ++port) AddNumber(list, port);
    return list->count;
}

int PortsOfType(ArgValueList* list, int type) {
    const int ports = cliUtil_GetPortCount();
    for (int port = 0; port < ports; ++port) {
        const int portType = (g_ActiveLayout.ports[port].flags & TAP_PORT_FLAG_TYPE_MASK) == 0 ? 0 : 1;
        if (portType == type) AddNumber(list, port + 1);
    }
    return list->count;
}

int argListNetworkPorts(ArgValueList* list) { return PortsOfType(list, TAP_PORT_NETWORK); }
int argListToolPorts(ArgValueList* list) { return PortsOfType(list, TAP_PORT_TOOL); }

int argPortName(ArgValueList* list) {
    if (list->refArg == nullptr || !cliUtil_IsNumber(list->refArg)) return 0;
    const int port = std::atoi(list->refArg);
    if (port < 1 || port > cliUtil_GetPortCount()) return 0;
    char name[TAP_NAME_SIZE + 1];
    cliUtil_StrCopy(name, g_ActiveLayout.ports[port - 1].name, sizeof name);
    return Add(list, name);
}

int argListTrimLengths(ArgValueList* list) {
    NumberList lengths;
    cliUtil_GetTrimLengths(&lengths);
    return argListIdValues(list, &lengths);
}

// ---- Time, network and logging settings ----

int argListNtpServers(ArgValueList* list) {
    OxTimeConfig time{};
    if (!ReadOxTimeConfig(&time)) return 0;
    for (int i = 0; i < time.sourceCount && i < OXTIME_MAX_NTP_SOURCES; ++i) {
        Add(list, time.ntp[i].host);
        AddNumber(list, i + 1);
    }
    return list->count;
}

int argTimeZoneGlobal(ArgValueList* list) {
    OxTimeConfig time{};
    if (!ReadOxTimeConfig(&time)) return 0;
    return Add(list, time.tz);
}

int argTimeZoneUser(ArgValueList* list) {
    if (list->refArg == nullptr) return 0;
    char text[kRefUserSize];
    cliUtil_StrCopy(text, list->refArg, sizeof text);
    int32_t userId = 0;
    char name[64];
    char error[120];
    if (!cliUtil_GetUserArg(text, &userId, name, error, sizeof error)) return 0;
    CliUserConfig cfg;
    cliLoadUserConfig(name, &cfg);
    if (cfg.tz[0] == '\0') return 0;
    return Add(list, cfg.tz);
}

int argNetworkSetting(ArgValueList* list) {
    NetworkCfg cfg{};
    if (!ReadNetworkCfg(&cfg)) return 0;
    switch (list->commandId) {
        case 97: return Add(list, cfg.ipaddr);
        case 98: return Add(list, cfg.netmask);
        case 99: return Add(list, cfg.gatewayip);
        case 100: return Add(list, cfg.dnsip);
        case 101: return Add(list, cfg.dnsip2);
        case 104: return Add(list, cfg.ipv6addr);
        case 105: return AddNumber(list, static_cast<long>(static_cast<uint32_t>(cfg.ipv6prefix)));
        case 106: return Add(list, cfg.ipv6gateway);
        case 107: return Add(list, cfg.ipv6dns);
        case 108: return Add(list, cfg.ipv6dns2);
        default: return list->count;
    }
}

int argLogSetting(ArgValueList* list) {
    OxLogConfig cfg{};
    if (!ReadOxLogConfigOrDefaults(&cfg)) return 0;
    switch (list->commandId) {
        case 85: return Add(list, cfg.snmpHost);
        case 86: return Add(list, cfg.snmpCommunity);
        case 92: return Add(list, cfg.syslogHost);
        case 93: return cfg.syslogPort != 0 ? AddNumber(list, cfg.syslogPort) : list->count;
        case 87:
        case 94: return argListIdStrTexts(list, &gIdStr_LogSeverity);
        default: return list->count;
    }
}

int argHostname(ArgValueList* list) {
    char host[80];
    if (!GetHostname(host, sizeof host)) return 0;
    return Add(list, host);
}

const CmdArgSpec kSpec151 = {1, {{0, CLI_ARG_NO_REF, argListLayouts}}};
const CmdArgSpec kSpec85 = {1, {{0, CLI_ARG_NO_REF, argLogSetting}}};
const CmdArgSpec kSpec86 = {1, {{0, CLI_ARG_NO_REF, argLogSetting}}};
const CmdArgSpec kSpec87 = {1, {{0, CLI_ARG_NO_REF, argLogSetting}}};
const CmdArgSpec kSpec92 = {1, {{0, CLI_ARG_NO_REF, argLogSetting}}};
const CmdArgSpec kSpec93 = {1, {{0, CLI_ARG_NO_REF, argLogSetting}}};
const CmdArgSpec kSpec94 = {1, {{0, CLI_ARG_NO_REF, argLogSetting}}};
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
const CmdArgSpec kSpec36 = {1, {{1, CLI_ARG_NO_REF, argListGroups}}};
const CmdArgSpec kSpec37 = {1, {{1, CLI_ARG_NO_REF, argListPermissionSets}}};
const CmdArgSpec kSpec47 = {2, {{0, CLI_ARG_NO_REF, argListUsers}, {1, 0, argUserDescription}}};
const CmdArgSpec kSpec48 = {1, {{0, CLI_ARG_NO_REF, argListUsers}}};
const CmdArgSpec kSpec50 = {2, {{0, CLI_ARG_NO_REF, argListUsers}, {1, CLI_ARG_NO_REF, argListGroups}}};
const CmdArgSpec kSpec51 = {2, {{0, CLI_ARG_NO_REF, argListUsers}, {1, 0, argListUserGroups}}};
const CmdArgSpec kSpec52 = {2, {{0, CLI_ARG_NO_REF, argListUsers}, {1, CLI_ARG_NO_REF, argListEnableDisable}}};
const CmdArgSpec kSpec54 = {2, {{0, CLI_ARG_NO_REF, argListUsers}, {1, CLI_ARG_NO_REF, argListLocalRemote}}};
const CmdArgSpec kSpec56 = {1, {{0, CLI_ARG_NO_REF, argListGroups}}};
const CmdArgSpec kSpec57 = {2, {{0, CLI_ARG_NO_REF, argListGroups}, {1, 0, argGroupDescription}}};
const CmdArgSpec kSpec58 = {2, {{0, CLI_ARG_NO_REF, argListGroups}, {1, CLI_ARG_NO_REF, argListPermissionSets}}};
const CmdArgSpec kSpec59 = {2, {{0, CLI_ARG_NO_REF, argListGroups}, {1, CLI_ARG_NO_REF, argListEnableDisable}}};
const CmdArgSpec kSpec40 = {1, {{0, CLI_ARG_NO_REF, argListAuthSchemes}}};
const CmdArgSpec kSpec41 = {1, {{0, CLI_ARG_NO_REF, argListGroups}}};
const CmdArgSpec kSpec42 = {2, {{0, CLI_ARG_NO_REF, argListAuthSettings}, {1, 0, argAuthSettingValue}}};
const CmdArgSpec kSpec62 = {1, {{0, CLI_ARG_NO_REF, argListUsers}}};
const CmdArgSpec kSpec63 = {1, {{0, CLI_ARG_NO_REF, argListGroups}}};
const CmdArgSpec kSpec68 = {1, {{0, CLI_ARG_NO_REF, argListTimeSources}}};
const CmdArgSpec kSpec74 = {1, {{0, CLI_ARG_NO_REF, argListNtpServers}}};
const CmdArgSpec kSpec76 = {1, {{0, CLI_ARG_NO_REF, argTimeZoneGlobal}}};
const CmdArgSpec kSpec77 = {2, {{0, CLI_ARG_NO_REF, argListUsers}, {1, 0, argTimeZoneUser}}};
const CmdArgSpec kSpec119 = {1, {{0, CLI_ARG_NO_REF, argListPowerLossSettings}}};
const CmdArgSpec kSpec145 = {1, {{3, CLI_ARG_NO_REF, argListRules}}};
const CmdArgSpec kSpec129 = {1, {{0, CLI_ARG_NO_REF, argLayoutDescription}}};
const CmdArgSpec kSpec131 = {1, {{0, CLI_ARG_NO_REF, argListEnableDisable}}};
const CmdArgSpec kSpec193 = {1, {{0, CLI_ARG_NO_REF, argListEnableDisable}}};
const CmdArgSpec kSpec194 = {1, {{0, CLI_ARG_NO_REF, argListEnableDisable}}};
const CmdArgSpec kSpec195 = {1, {{0, CLI_ARG_NO_REF, argListEnableDisable}}};
const CmdArgSpec kSpec196 = {1, {{0, CLI_ARG_NO_REF, argListEnableDisable}}};
const CmdArgSpec kSpec178 = {1, {{0, CLI_ARG_NO_REF, argListConnections}}};
const CmdArgSpec kSpec179 = {2, {{0, CLI_ARG_NO_REF, argListConnections}, {1, CLI_ARG_NO_REF, argListRules}}};
const CmdArgSpec kSpec180 = {2, {{0, CLI_ARG_NO_REF, argListConnections}, {1, CLI_ARG_NO_REF, argListNetworkPorts}}};
const CmdArgSpec kSpec181 = {2, {{0, CLI_ARG_NO_REF, argListConnections}, {1, CLI_ARG_NO_REF, argListToolPorts}}};
const CmdArgSpec kSpec182 = {2, {{0, CLI_ARG_NO_REF, argListConnections}, {1, CLI_ARG_NO_REF, argListEnableDisable}}};
const CmdArgSpec kSpec173 = {2, {{0, CLI_ARG_NO_REF, argListPorts}, {1, CLI_ARG_NO_REF, argListEnableDisable}}};
const CmdArgSpec kSpec174 = {2, {{0, CLI_ARG_NO_REF, argListPorts}, {1, CLI_ARG_NO_REF, argListPortTypes}}};
const CmdArgSpec kSpec175 = {2, {{0, CLI_ARG_NO_REF, argListPorts}, {1, 0, argPortName}}};
const CmdArgSpec kSpec176 = {2, {{0, CLI_ARG_NO_REF, argListPorts}, {1, CLI_ARG_NO_REF, argListPortSpeeds}}};
const CmdArgSpec kSpec201 = {2, {{0, CLI_ARG_NO_REF, argListPorts}, {1, CLI_ARG_NO_REF, argListYesNo}}};
const CmdArgSpec kSpec157 = {1, {{0, CLI_ARG_NO_REF, argListFilters}}};
const CmdArgSpec kSpec158 = {2, {{0, CLI_ARG_NO_REF, argListFilters}, {1, 0, argFilterDescription}}};
const CmdArgSpec kSpec159 = {2, {{0, CLI_ARG_NO_REF, argListFilters}, {1, 0, argFilterValue}}};
const CmdArgSpec kSpec161 = {1, {{0, CLI_ARG_NO_REF, argListRules}}};
const CmdArgSpec kSpec162 = {2, {{0, CLI_ARG_NO_REF, argListRules}, {1, 0, argRuleDescription}}};
const CmdArgSpec kSpec163 = {2, {{0, CLI_ARG_NO_REF, argListRules}, {1, 0, argRuleValue}}};
const CmdArgSpec kSpec165 = {2, {{0, CLI_ARG_NO_REF, argListRules}, {1, CLI_ARG_NO_REF, argListEnableDisable}}};
const CmdArgSpec kSpec166 = {2, {{0, CLI_ARG_NO_REF, argListRules}, {1, CLI_ARG_NO_REF, argListTrimLengths}}};
const CmdArgSpec kSpec164 = {2, {{0, CLI_ARG_NO_REF, argListRules}, {1, CLI_ARG_NO_REF, argListEnableDisable}}};
const CmdArgSpec kSpec168 = {2, {{0, CLI_ARG_NO_REF, argListRules}, {1, CLI_ARG_NO_REF, argListEnableDisable}}};
const CmdArgSpec kSpec197 = {2, {{0, CLI_ARG_NO_REF, argListRules}, {1, CLI_ARG_NO_REF, argListLoadBalanceTypes}}};
const CmdArgSpec kSpec206 = {2, {{0, CLI_ARG_NO_REF, argListRules}, {1, CLI_ARG_NO_REF, argListConversationTypes}}};
const CmdArgSpec kSpec169 = {2, {{0, CLI_ARG_NO_REF, argListRules}, {1, CLI_ARG_NO_REF, argListEnableDisable}}};
const CmdArgSpec kSpec202 = {2, {{0, CLI_ARG_NO_REF, argListRules}, {1, CLI_ARG_NO_REF, argListEnableDisable}}};
const CmdArgSpec kSpec147 = {1, {{0, CLI_ARG_NO_REF, argListConnections}}};
const CmdArgSpec kSpec149 = {1, {{0, CLI_ARG_NO_REF, argListFilters}}};
const CmdArgSpec kSpec148 = {1, {{0, CLI_ARG_NO_REF, argListRules}}};
const CmdArgSpec kSpec123 = {1, {{0, CLI_ARG_NO_REF, argListLayouts}}};
const CmdArgSpec kSpec125 = {1, {{0, CLI_ARG_NO_REF, argListLayouts}}};
const CmdArgSpec kSpec126 = {1, {{0, CLI_ARG_NO_REF, argListLayouts}}};
const CmdArgSpec kSpec127 = {1, {{0, CLI_ARG_NO_REF, argListLayouts}}};
const CmdArgSpec kSpec133 = {1, {{0, CLI_ARG_NO_REF, argListLayouts}}};

}  // namespace

int argListIdStrTexts(ArgValueList* list, const IdStrTable* table) {
    for (int i = 0; i < table->count; ++i) cliAddArgValue(list, table->entries[i].text);
    return list->count;
}

int argListIdValues(ArgValueList* list, const NumberList* numbers) {
    for (int i = 0; i < numbers->count; ++i) AddNumber(list, static_cast<long>(static_cast<uint32_t>(numbers->values[i])));
    return list->count;
}

const CmdDef g_cmdDefArray[] = {
    {"help", 2, 0, 0xF, CLI_ALL_PERMISSIONS, cmd_help, nullptr},  // help
    {"all", 3, 2, 0xF, CLI_ALL_PERMISSIONS, cmd_help_all, nullptr},  // help all
    {"filter", 4, 2, 0x7, CLI_ALL_PERMISSIONS, cmd_help_filter, nullptr},  // help filter
    {"exit", 1, 0, 0xF, CLI_ALL_PERMISSIONS, cmd_exit, nullptr},  // exit
    {"history", 5, 0, 0xF, CLI_ALL_PERMISSIONS, cmd_history, nullptr},  // history
    {"enable", 6, 0, 0x1, CLI_ALL_PERMISSIONS, cmd_enable, nullptr},  // enable
    {"disable", 7, 0, 0x2, CLI_ALL_PERMISSIONS, cmd_disable, nullptr},  // disable
    {"terminal", 140, 0, 0x7, 0x4, nullptr, nullptr},  // terminal
    {"timeout", 141, 140, 0x7, 0x8, cmd_terminal_timeout, nullptr},  // terminal timeout
    {"configure", 8, 0, 0x2, CLI_ALL_PERMISSIONS, nullptr, nullptr},  // configure
    {"terminal", 9, 8, 0x2, CLI_ALL_PERMISSIONS, cmd_configure_terminal, nullptr},  // configure terminal
    {"show", 10, 0, 0xF, 0x1092, nullptr, nullptr},  // show
    {"system", 30, 10, 0x7, 0x2, nullptr, nullptr},  // show system
    {"alerts", 32, 30, 0x7, 0x2, cmd_show_system_alerts, nullptr},  // show system alerts
    {"faults", 192, 30, 0x7, 0x2, cmd_show_system_faults, nullptr},  // show system faults
    {"port", 23, 10, 0x7, 0x2, cmd_show_port, nullptr},  // show port
    {"network", 27, 10, 0x7, 0x4, cmd_show_network, nullptr},  // show network
    {"version", 28, 10, 0x7, 0x4, cmd_show_version, nullptr},  // show version
    {"terminal", 29, 10, 0x7, 0x2, cmd_show_terminal, nullptr},  // show terminal
    {"log", 11, 10, 0xF, 0x1, nullptr, nullptr},  // show log
    {"settings", 12, 11, 0x7, 0x1, cmd_show_log_settings, nullptr},  // show log settings
    {"events", 13, 11, 0xF, 0x1, cmd_show_log_events, nullptr},  // show log events
    {"auth", 14, 10, 0x7, 0x800, nullptr, nullptr},  // show auth
    {"settings", 15, 14, 0x7, 0x800, cmd_show_auth_settings, nullptr},  // show auth settings
    {"users", 16, 14, 0x7, 0x800, cmd_show_auth_users, nullptr},  // show auth users
    {"groups", 17, 14, 0x7, 0x800, cmd_show_auth_groups, nullptr},  // show auth groups
    {"remote-users", 18, 14, 0x7, 0x800, cmd_show_auth_remote_users, nullptr},  // show auth remote-users
    {"general", 203, 10, 0x7, 0x4, nullptr, nullptr},  // show general
    {"time", 20, 203, 0x7, 0x4, cmd_show_general_time, nullptr},  // show general time
    {"trailer", 204, 203, 0x7, 0x4, cmd_show_general_trailer, nullptr},  // show general trailer
    {"power", 22, 10, 0x7, 0x4, cmd_show_power, nullptr},  // show power
    {"layout", 151, 10, 0x6, 0x1010, cmd_show_layout, &kSpec151},  // show layout
    {"filters", 154, 10, 0x6, 0x10, cmd_show_filters, nullptr},  // show filters
    {"rules", 153, 10, 0x6, 0x1000, cmd_show_rules, nullptr},  // show rules
    {"system", 33, 0, 0xE, 0x8, nullptr, nullptr},  // system
    {"log", 81, 33, 0x6, 0x8, nullptr, nullptr},  // system log
    {"snmp", 82, 81, 0x6, 0x8, nullptr, nullptr},  // system log snmp
    {"enable", 83, 82, 0x6, 0x8, cmd_sys_log_modify, nullptr},  // system log snmp enable
    {"disable", 84, 82, 0x6, 0x8, cmd_sys_log_modify, nullptr},  // system log snmp disable
    {"host", 85, 82, 0x6, 0x8, cmd_sys_log_modify, &kSpec85},  // system log snmp host
    {"community", 86, 82, 0x6, 0x8, cmd_sys_log_modify, &kSpec86},  // system log snmp community
    {"severity", 87, 82, 0x6, 0x8, cmd_sys_log_modify, &kSpec87},  // system log snmp severity
    {"remote", 89, 81, 0x6, 0x8, nullptr, nullptr},  // system log remote
    {"enable", 90, 89, 0x6, 0x8, cmd_sys_log_modify, nullptr},  // system log remote enable
    {"disable", 91, 89, 0x6, 0x8, cmd_sys_log_modify, nullptr},  // system log remote disable
    {"host", 92, 89, 0x6, 0x8, cmd_sys_log_modify, &kSpec92},  // system log remote host
    {"port", 93, 89, 0x6, 0x8, cmd_sys_log_modify, &kSpec93},  // system log remote port
    {"severity", 94, 89, 0x6, 0x8, cmd_sys_log_modify, &kSpec94},  // system log remote severity
    {"restart", 88, 81, 0x6, 0x8, cmd_sys_log_restart, nullptr},  // system log restart
    {"network", 95, 33, 0x6, 0x8, nullptr, nullptr},  // system network
    {"ipv4", 96, 95, 0x6, 0x8, nullptr, nullptr},  // system network ipv4
    {"address", 97, 96, 0x6, 0x8, cmd_sys_network_ipv4_modify, &kSpec97},  // system network ipv4 address
    {"subnet", 98, 96, 0x6, 0x8, cmd_sys_network_ipv4_modify, &kSpec98},  // system network ipv4 subnet
    {"gateway", 99, 96, 0x6, 0x8, cmd_sys_network_ipv4_modify, &kSpec99},  // system network ipv4 gateway
    {"dns1", 100, 96, 0x6, 0x8, cmd_sys_network_ipv4_modify, &kSpec100},  // system network ipv4 dns1
    {"dns2", 101, 96, 0x6, 0x8, cmd_sys_network_ipv4_modify, &kSpec101},  // system network ipv4 dns2
    {"dhcp", 102, 96, 0x6, 0x8, cmd_sys_network_ipv4_modify, &kSpec102},  // system network ipv4 dhcp
    {"ipv6", 103, 95, 0x6, 0x8, nullptr, nullptr},  // system network ipv6
    {"enable", 109, 103, 0x6, 0x8, cmd_sys_network_ipv6_modify, nullptr},  // system network ipv6 enable
    {"disable", 110, 103, 0x6, 0x8, cmd_sys_network_ipv6_modify, nullptr},  // system network ipv6 disable
    {"address", 104, 103, 0x6, 0x8, cmd_sys_network_ipv6_modify, &kSpec104},  // system network ipv6 address
    {"prefix", 105, 103, 0x6, 0x8, cmd_sys_network_ipv6_modify, &kSpec105},  // system network ipv6 prefix
    {"gateway", 106, 103, 0x6, 0x8, cmd_sys_network_ipv6_modify, &kSpec106},  // system network ipv6 gateway
    {"dns1", 107, 103, 0x6, 0x8, cmd_sys_network_ipv6_modify, &kSpec107},  // system network ipv6 dns1
    {"dns2", 108, 103, 0x6, 0x8, cmd_sys_network_ipv6_modify, &kSpec108},  // system network ipv6 dns2
    {"dhcp", 111, 103, 0x6, 0x8, cmd_sys_network_ipv6_modify, &kSpec111},  // system network ipv6 dhcp
    {"restart", 112, 95, 0x6, 0x8, cmd_sys_network_restart, nullptr},  // system network restart
    {"hostname", 113, 95, 0x6, 0x8, cmd_sys_network_hostname_modify, &kSpec113},  // system network hostname
    {"auth", 34, 33, 0x6, 0x8, nullptr, nullptr},  // system auth
    {"create", 35, 34, 0x6, 0x8, nullptr, nullptr},  // system auth create
    {"user", 36, 35, 0x6, 0x8, cmd_sys_auth_user_create, &kSpec36},  // system auth create user
    {"group", 37, 35, 0x6, 0x8, cmd_sys_auth_group_create, &kSpec37},  // system auth create group
    {"modify", 38, 34, 0x6, 0x8, nullptr, nullptr},  // system auth modify
    {"user", 46, 38, 0x6, 0x8, nullptr, nullptr},  // system auth modify user
    {"description", 47, 46, 0x6, 0x8, cmd_sys_auth_user_modify, &kSpec47},  // system auth modify user description
    {"password", 48, 46, 0x6, 0x8, cmd_sys_auth_user_modify, &kSpec48},  // system auth modify user password
    {"group", 49, 46, 0x6, 0x8, nullptr, nullptr},  // system auth modify user group
    {"add", 50, 49, 0x6, 0x8, cmd_sys_auth_user_modify, &kSpec50},  // system auth modify user group add
    {"remove", 51, 49, 0x6, 0x8, cmd_sys_auth_user_modify, &kSpec51},  // system auth modify user group remove
    {"login", 52, 46, 0x6, 0x8, cmd_sys_auth_user_modify, &kSpec52},  // system auth modify user login
    {"authenticate", 54, 46, 0x6, 0x8, cmd_sys_auth_user_modify, &kSpec54},  // system auth modify user authenticate
    {"group", 55, 38, 0x6, 0x8, nullptr, nullptr},  // system auth modify group
    {"name", 56, 55, 0x6, 0x8, cmd_sys_auth_group_modify, &kSpec56},  // system auth modify group name
    {"description", 57, 55, 0x6, 0x8, cmd_sys_auth_group_modify, &kSpec57},  // system auth modify group description
    {"permission", 58, 55, 0x6, 0x8, cmd_sys_auth_group_modify, &kSpec58},  // system auth modify group permission
    {"login", 59, 55, 0x6, 0x8, cmd_sys_auth_group_modify, &kSpec59},  // system auth modify group login
    {"remote", 39, 38, 0x6, 0x8, nullptr, nullptr},  // system auth modify remote
    {"scheme", 40, 39, 0x6, 0x8, cmd_sys_auth_remote_scheme_modify, &kSpec40},  // system auth modify remote scheme
    {"default-group", 41, 39, 0x6, 0x8, cmd_sys_auth_remote_default_group_modify, &kSpec41},  // system auth modify remote default-group
    {"setting", 42, 39, 0x6, 0x8, cmd_sys_auth_remote_setting_modify, &kSpec42},  // system auth modify remote setting
    {"import", 43, 39, 0x6, 0x8, nullptr, nullptr},  // system auth modify remote import
    {"users", 44, 43, 0x6, 0x8, cmd_sys_auth_remote_import_users, nullptr},  // system auth modify remote import users
    {"delete", 61, 34, 0x6, 0x8, nullptr, nullptr},  // system auth delete
    {"user", 62, 61, 0x6, 0x8, cmd_sys_auth_user_delete, &kSpec62},  // system auth delete user
    {"group", 63, 61, 0x6, 0x8, cmd_sys_auth_group_delete, &kSpec63},  // system auth delete group
    {"root-access", 64, 34, 0x6, 0x8, nullptr, nullptr},  // system auth root-access
    {"enable", 65, 64, 0x6, 0x8, cmd_sys_auth_root_access_enable, nullptr},  // system auth root-access enable
    {"disable", 66, 64, 0x6, 0x8, cmd_sys_auth_root_access_disable, nullptr},  // system auth root-access disable
    {"restart", 189, 34, 0x6, 0x8, cmd_sys_auth_restart, nullptr},  // system auth restart
    {"general", 205, 33, 0x6, 0x8, nullptr, nullptr},  // system general
    {"time", 67, 205, 0x6, 0x8, nullptr, nullptr},  // system general time
    {"source", 68, 67, 0x6, 0x8, cmd_sys_time_source_modify, &kSpec68},  // system general time source
    {"set", 69, 67, 0x6, 0x8, cmd_sys_time_set, nullptr},  // system general time set
    {"ntp", 70, 67, 0x6, 0x8, nullptr, nullptr},  // system general time ntp
    {"add", 71, 70, 0x6, 0x8, nullptr, nullptr},  // system general time ntp add
    {"server", 72, 71, 0x6, 0x8, cmd_sys_time_ntp_add, nullptr},  // system general time ntp add server
    {"pool", 73, 71, 0x6, 0x8, cmd_sys_time_ntp_add, nullptr},  // system general time ntp add pool
    {"delete", 74, 70, 0x6, 0x8, cmd_sys_time_ntp_delete, &kSpec74},  // system general time ntp delete
    {"localtz", 75, 67, 0x6, 0x8, nullptr, nullptr},  // system general time localtz
    {"global", 76, 75, 0x6, 0x8, cmd_sys_time_localtz_global_modify, &kSpec76},  // system general time localtz global
    {"user", 77, 75, 0x6, 0x8, cmd_sys_time_localtz_user_modify, &kSpec77},  // system general time localtz user
    {"restart", 188, 67, 0x6, 0x8, cmd_sys_time_restart, nullptr},  // system general time restart
    {"trailer", 198, 205, 0x6, 0x100, nullptr, nullptr},  // system general trailer
    {"group-id", 199, 198, 0x6, 0x100, cmd_sys_trailer_modify, nullptr},  // system general trailer group-id
    {"box-id", 200, 198, 0x6, 0x100, cmd_sys_trailer_modify, nullptr},  // system general trailer box-id
    {"reboot", 114, 33, 0x6, 0x8, cmd_sys_reboot, nullptr},  // system reboot
    {"factory-reset", 115, 33, 0x6, 0x8000, cmd_sys_factory_reset, nullptr},  // system factory-reset
    {"power", 116, 33, 0xE, 0x8, nullptr, nullptr},  // system power
    {"on", 117, 116, 0x8, 0x8, cmd_sys_power_modify, nullptr},  // system power on
    {"off", 118, 116, 0x6, 0x8, cmd_sys_power_modify, nullptr},  // system power off
    {"power-loss", 119, 116, 0x6, 0x8, cmd_sys_power_modify, &kSpec119},  // system power power-loss
    {"firmware-flash", 190, 33, 0x6, 0x8000, cmd_sys_firmware_flash, nullptr},  // system firmware-flash
    {"create", 142, 0, 0x4, 0x2020, nullptr, nullptr},  // create
    {"connection", 145, 142, 0x4, 0x2020, cmd_connection_create, &kSpec145},  // create connection
    {"filter", 143, 142, 0x4, 0x20, cmd_filter_create, nullptr},  // create filter
    {"rule", 144, 142, 0x4, 0x2000, cmd_rule_create, nullptr},  // create rule
    {"modify", 155, 0, 0x4, 0x2120, nullptr, nullptr},  // modify
    {"layout", 183, 155, 0x4, 0x100, nullptr, nullptr},  // modify layout
    {"desc", 129, 183, 0x4, 0x100, cmd_layout_desc_modify, &kSpec129},  // modify layout desc
    {"dedup", 130, 183, 0x4, 0x100, nullptr, nullptr},  // modify layout dedup
    {"ignore-ttl", 131, 130, 0x4, 0x100, cmd_layout_dedup_modify, &kSpec131},  // modify layout dedup ignore-ttl
    {"ignore-mac", 193, 130, 0x4, 0x100, cmd_layout_dedup_modify, &kSpec193},  // modify layout dedup ignore-mac
    {"ignore-vlan", 194, 130, 0x4, 0x100, cmd_layout_dedup_modify, &kSpec194},  // modify layout dedup ignore-vlan
    {"ignore-tos", 195, 130, 0x4, 0x100, cmd_layout_dedup_modify, &kSpec195},  // modify layout dedup ignore-tos
    {"ignore-ip", 196, 130, 0x4, 0x100, cmd_layout_dedup_modify, &kSpec196},  // modify layout dedup ignore-ip
    {"connection", 177, 155, 0x4, 0x2120, nullptr, nullptr},  // modify connection
    {"name", 178, 177, 0x4, 0x100, cmd_connection_modify, &kSpec178},  // modify connection name
    {"rule", 179, 177, 0x4, 0x100, cmd_connection_modify, &kSpec179},  // modify connection rule
    {"in", 180, 177, 0x4, 0x100, cmd_connection_modify, &kSpec180},  // modify connection in
    {"out", 181, 177, 0x4, 0x100, cmd_connection_modify, &kSpec181},  // modify connection out
    {"state", 182, 177, 0x4, 0x100, cmd_connection_modify, &kSpec182},  // modify connection state
    {"port", 172, 155, 0x4, 0x100, nullptr, nullptr},  // modify port
    {"auto-negotiate", 173, 172, 0x4, 0x100, cmd_port_modify, &kSpec173},  // modify port auto-negotiate
    {"type", 174, 172, 0x4, 0x100, cmd_port_modify, &kSpec174},  // modify port type
    {"name", 175, 172, 0x4, 0x100, cmd_port_modify, &kSpec175},  // modify port name
    {"speed", 176, 172, 0x4, 0x100, cmd_port_modify, &kSpec176},  // modify port speed
    {"uplink", 201, 172, 0x4, 0x100, cmd_port_modify, &kSpec201},  // modify port uplink
    {"filter", 156, 155, 0x4, 0x20, nullptr, nullptr},  // modify filter
    {"name", 157, 156, 0x4, 0x20, cmd_filter_modify, &kSpec157},  // modify filter name
    {"desc", 158, 156, 0x4, 0x20, cmd_filter_modify, &kSpec158},  // modify filter desc
    {"value", 159, 156, 0x4, 0x20, cmd_filter_modify, &kSpec159},  // modify filter value
    {"rule", 160, 155, 0x4, 0x2000, nullptr, nullptr},  // modify rule
    {"name", 161, 160, 0x4, 0x2000, cmd_rule_modify, &kSpec161},  // modify rule name
    {"desc", 162, 160, 0x4, 0x2000, cmd_rule_modify, &kSpec162},  // modify rule desc
    {"value", 163, 160, 0x4, 0x2000, cmd_rule_modify, &kSpec163},  // modify rule value
    {"trim", 165, 160, 0x4, 0x2000, cmd_rule_modify, &kSpec165},  // modify rule trim
    {"trimlen", 166, 160, 0x4, 0x2000, cmd_rule_modify, &kSpec166},  // modify rule trimlen
    {"dedup", 164, 160, 0x4, 0x2000, cmd_rule_modify, &kSpec164},  // modify rule dedup
    {"balance", 168, 160, 0x4, 0x2000, cmd_rule_modify, &kSpec168},  // modify rule balance
    {"balance-type", 197, 160, 0x4, 0x2000, cmd_rule_modify, &kSpec197},  // modify rule balance-type
    {"conversation-type", 206, 160, 0x4, 0x2000, cmd_rule_modify, &kSpec206},  // modify rule conversation-type
    {"trailer", 169, 160, 0x4, 0x2000, cmd_rule_modify, &kSpec169},  // modify rule trailer
    {"trailer-uplink", 202, 160, 0x4, 0x2000, cmd_rule_modify, &kSpec202},  // modify rule trailer-uplink
    {"delete", 146, 0, 0x4, 0x4040, nullptr, nullptr},  // delete
    {"connection", 147, 146, 0x4, 0x4040, cmd_connection_delete, &kSpec147},  // delete connection
    {"filter", 149, 146, 0x4, 0x40, cmd_filter_delete, &kSpec149},  // delete filter
    {"rule", 148, 146, 0x4, 0x4000, cmd_rule_delete, &kSpec148},  // delete rule
    {"layout", 120, 0, 0x4, 0x80, nullptr, nullptr},  // layout
    {"list", 121, 120, 0x4, 0x80, cmd_layout_list, nullptr},  // layout list
    {"clear", 122, 120, 0x4, 0x100, cmd_layout_clear, nullptr},  // layout clear
    {"create", 128, 120, 0x4, 0x100, cmd_layout_create, nullptr},  // layout create
    {"load", 123, 120, 0x4, 0x100, cmd_layout_load, &kSpec123},  // layout load
    {"save", 124, 120, 0x4, 0x100, cmd_layout_save, nullptr},  // layout save
    {"delete", 125, 120, 0x4, 0x200, cmd_layout_delete, &kSpec125},  // layout delete
    {"rename", 126, 120, 0x4, 0x100, cmd_layout_rename, &kSpec126},  // layout rename
    {"activate", 127, 120, 0x4, 0x400, cmd_layout_activate, &kSpec127},  // layout activate
    {"export", 133, 120, 0x7, 0x80, cmd_layout_export, &kSpec133},  // layout export
    {"import", 134, 120, 0x7, 0x100, cmd_layout_import, nullptr},  // layout import
    {"clear", 184, 0, 0x7, 0x2, nullptr, nullptr},  // clear
    {"port", 185, 184, 0x7, 0x2, cmd_clear_port, nullptr},  // clear port
    {"alert", 186, 184, 0x7, 0x8, cmd_clear_alert, nullptr},  // clear alert
};

const int g_nCmdDefSize = static_cast<int>(sizeof g_cmdDefArray / sizeof g_cmdDefArray[0]);
static_assert(sizeof g_cmdDefArray / sizeof g_cmdDefArray[0] == 181, "the command table has 181 rows");
