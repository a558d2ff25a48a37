// cmd_network.cpp - the management network settings (IPv4, IPv6, host name),
// the network restart and status, and the remote logging and SNMP settings
// with the logging restart. Each change reads the whole record, sets one
// field and writes the record back; nothing applies until the service
// concerned restarts, which every change says.
//
// Every value is checked with the library's shared setting checks before
// anything is written, so the shell and the REST service refuse alike.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cmd_helpers.h"
#include "cmd_ids.h"
#include "kelsh_messages.h"
#include "tavix_validate.h"

namespace msg = kelsh::msg;
// The shared handler helpers (cmd_helpers.h).
using namespace kelsh;

namespace {



// The single value of a setting row, fetched under "<word> value".
bool FetchRowValue(const CmdDef* row, int argc, char** argv, char** value, char* errText, int errSize) {
    // The row's own name is the setting word, so one helper serves the IPv4 and IPv6 rows. The
    // finished parameter name sits in a local buffer that ends with this call, and a longer one is
    // cut to 63 characters.
    char parameter[64];
    std::snprintf(parameter, sizeof parameter, msg::kValueParameter, row->name);
    // Success is a return of exactly 1; on anything else the caller must leave value alone and
    // return the argument error.
    return cliUtil_GetValueArg(argc, argv, 0, value, parameter, errText, errSize) == 1;
}

// A decimal number (blanks around allowed) no larger than highest.
bool NumberAtMost(const char* text, unsigned long highest, unsigned long* out) {
    // strtoul stops at the first character it cannot use and would read "80x" as 80, so the text
    // has to pass the number check first.
    if (!cliUtil_IsNumber(text)) return false;
    const unsigned long value = std::strtoul(text, nullptr, 10);  // saturates on overflow
    // A number too large for unsigned long arrives here as ULONG_MAX and fails the comparison,
    // because the callers pass limits of 128 and 65535. On refusal *out keeps its old value.
    if (value > highest) return false;
    *out = value;
    return true;
}

// An address row's value: "clear" empties the field where allowed, else an
// address of the family.
bool CheckAddress(const char* value, bool clearable, int (*valid)(const char*)) {
    // Where clearing is not allowed, the clear word gets no special treatment and goes to the
    // family check like any other text. The comparison is exact, so case matters.
    if (clearable && std::strcmp(value, msg::kClear) == 0) return true;
    return valid(value) == 1;
}

// An unset address is held as an empty string, and this is where the clear word turns into one. It
// does so for any field, so CheckAddress must already have decided whether the row may be cleared.
// The size must be that of the field itself.
void StoreAddress(char* field, size_t size, const char* value) {
    cliUtil_StrCopy(field, std::strcmp(value, msg::kClear) == 0 ? "" : value, size);
}

// Used by the DHCP rows of both families, so they accept the same words. The number is delivered
// through on, which counts only when the result is true.
bool LookupEnableDisable(const char* value, const char* parameter, uint32_t* on, char* errText, int errSize) {
    return cliUtil_LookupIdStrValue(value, &gIdStr_EnableDisable, on, parameter, errText, errSize) == 1;
}

}  // namespace

// Writes one active address with its mask or prefix length and returns the length of the text. The
// result is 0 for a missing buffer, a null entry or a family other than 2 and 10.
int cliUtil_FormatAddressMask(const NetworkAddress* entry, char* text, size_t size) {
    if (text == nullptr || size == 0) return 0;
    // Ending the string first means that a null entry or an unknown family leaves a valid empty
    // text, which the strlen at the end also relies on.
    text[0] = '\0';
    if (entry == nullptr) return 0;
    // 2 and 10 are the Linux address family numbers for IPv4 and IPv6. An IPv4 entry carries its
    // mask as text, an IPv6 entry a prefix length as a number, hence the two formats.
    if (entry->family == 2) {
        if (entry->netmask[0] != '\0') std::snprintf(text, size, msg::kAddressWithMask, entry->address, entry->netmask);
        else std::snprintf(text, size, "%s", entry->address);
    } else if (entry->family == 10) {
        // A prefix length of 0 counts as not given, and the address is then printed alone.
        if (entry->prefixLength != 0)
            std::snprintf(text, size, msg::kAddressWithPrefix, entry->address, static_cast<int>(entry->prefixLength));
        else std::snprintf(text, size, "%s", entry->address);
    }
    // The length is measured on the buffer because snprintf returns what it would have written
    // without the cut. With the 80-byte buffer of cliShowActiveNetwork the result is at most 79.
    return static_cast<int>(std::strlen(text));
}

// Prints the stored record, which can differ from what cliShowActiveNetwork reports until
// networking restarts.
void cliShowConfiguredNetwork(PCLIStruct cli, const NetworkCfg* cfg) {
    cliPrintf(cli, "%s", msg::kNetIpv4Head);
    cliPrintf(cli, msg::kNetDhcp, cfg->dhcp ? msg::kEnabled : msg::kDisabled);
    // With DHCP on, the static values are left out of the listing but remain in the record: the
    // DHCP row changes only its own flag, so they show again once DHCP is disabled.
    if (!cfg->dhcp) {
        cliPrintf(cli, msg::kNetAddress, cfg->ipaddr);
        cliPrintf(cli, msg::kNetSubnet, cfg->netmask);
        cliPrintf(cli, msg::kNetGateway, cfg->gatewayip);
        cliPrintf(cli, msg::kNetDns1, cfg->dnsip);
        cliPrintf(cli, msg::kNetDns2, cfg->dnsip2);
    }
    cliPrintf(cli, "%s", msg::kNetIpv6Head);
    // The early return ends the whole listing, so anything added below the IPv6 block would be
    // skipped while IPv6 is off.
    if (!cfg->ipv6) {
        cliPrintf(cli, "%s", msg::kNetIpv6Disabled);
        return;
    }
    cliPrintf(cli, msg::kNetDhcp, cfg->ipv6dhcp ? msg::kEnabled : msg::kDisabled);
    if (!cfg->ipv6dhcp) {
        cliPrintf(cli, msg::kNetAddress, cfg->ipv6addr);
        cliPrintf(cli, msg::kNetPrefix, cfg->ipv6prefix);
        cliPrintf(cli, msg::kNetGateway, cfg->ipv6gateway);
        cliPrintf(cli, msg::kNetDns6First, cfg->ipv6dns);
        cliPrintf(cli, msg::kNetDns6Second, cfg->ipv6dns2);
    }
}

// Goes through the same address and server lists once per family, so entries reported in mixed
// order come out grouped under the IPv4 and the IPv6 heading.
void cliShowActiveNetwork(PCLIStruct cli, const NetworkInfo* info) {
    cliPrintf(cli, msg::kNetHostname, info->hostname);
    // The reported counts are capped at the array sizes before they are used as loop bounds, so a
    // larger count cannot lead to a read past the arrays.
    const uint32_t addresses = info->addressCount < NETWORK_MAX_ADDRESSES ? info->addressCount : NETWORK_MAX_ADDRESSES;
    const uint32_t servers = info->dnsCount < NETWORK_MAX_DNS_SERVERS ? info->dnsCount : NETWORK_MAX_DNS_SERVERS;
    auto family = [&](uint32_t which, const char* head, const char* gatewayLine, const char* gateway) {
        cliPrintf(cli, "%s", head);
        for (uint32_t i = 0; i < addresses; ++i) {
            // An entry whose family is neither 2 nor 10 matches in neither pass and is not shown.
            if (info->addresses[i].family != which) continue;
            char text[80];
            cliUtil_FormatAddressMask(&info->addresses[i], text, sizeof text);
            cliPrintf(cli, msg::kNetAddress, text);
        }
        // A family without a gateway still gets its gateway line, with a placeholder for the empty
        // text.
        cliPrintf(cli, gatewayLine, gateway[0] != '\0' ? gateway : msg::kNetUndefined);
        for (uint32_t i = 0; i < servers; ++i) {
            if (info->dnsServers[i].family == which) cliPrintf(cli, msg::kNetDnsServer, info->dnsServers[i].address);
        }
    };
    family(2, msg::kNetIpv4Head, msg::kNetIpv4Gateway, info->ipv4Gateway);
    family(10, msg::kNetIpv6Head, msg::kNetIpv6Gateway, info->ipv6Gateway);
}

// The stored and the active half are read independently. If one read fails, its lines are missing
// under the heading, the rest is still printed and the command returns CLI_OK.
int cmd_show_network(PCLIStruct cli, const CmdDef*, int argc, char** argv, char* errText, int errSize) {
    if (!ArgCount(0, argc, argv, errText, errSize)) return CLI_ERR_ARGUMENTS;
    cliPrintf(cli, "%s", msg::kNetConfiguredHead);
    char hostname[80];
    if (GetHostname(hostname, sizeof hostname)) cliPrintf(cli, msg::kNetHostname, hostname);
    NetworkCfg cfg;
    if (ReadNetworkCfg(&cfg)) cliShowConfiguredNetwork(cli, &cfg);
    cliPrintf(cli, "%s", msg::kNetActiveHead);
    NetworkInfo info;
    if (QueryNetworkInfo(&info)) cliShowActiveNetwork(cli, &info);
    return CLI_OK;
}

// One handler serves six rows; row->id selects first how the value is checked and later which
// field takes it. The checks stand before the read and write, so a refused value leaves the stored
// record as it was.
int cmd_sys_network_ipv4_modify(PCLIStruct cli, const CmdDef* row, int argc, char** argv, char* errText,
                                int errSize) {
    if (!ArgCount(1, argc, argv, errText, errSize)) return CLI_ERR_ARGUMENTS;
    char* value = nullptr;
    if (!FetchRowValue(row, argc, argv, &value, errText, errSize)) return CLI_ERR_ARGUMENTS;
    uint32_t dhcp = 0;
    // The DHCP row takes an enable or disable word, the others an address. Gateway and both DNS
    // rows may be cleared, address and subnet may not: "clear" for the gateway stores an empty
    // text, while for the address it must pass as an IPv4 address.
    if (row->id == CMD_ID_SYSTEM_NETWORK_IPV4_DHCP) {
        if (!LookupEnableDisable(value, row->name, &dhcp, errText, errSize)) return CLI_ERR_ARGUMENTS;
    } else if (!CheckAddress(value, row->id != CMD_ID_SYSTEM_NETWORK_IPV4_ADDRESS && row->id != CMD_ID_SYSTEM_NETWORK_IPV4_SUBNET, IsValidIPv4AddressText)) {
        SetError(errText, errSize, msg::kInvalidIpv4);
        return CLI_ERR_ARGUMENTS;
    }
    // The whole record is loaded because the write below replaces all of it; the fields this row
    // does not touch have to come from here.
    NetworkCfg cfg;
    ReadNetworkCfg(&cfg);  // a missing file starts from the empty record
    switch (row->id) {
        case CMD_ID_SYSTEM_NETWORK_IPV4_ADDRESS: StoreAddress(cfg.ipaddr, sizeof cfg.ipaddr, value); break;
        case CMD_ID_SYSTEM_NETWORK_IPV4_SUBNET: StoreAddress(cfg.netmask, sizeof cfg.netmask, value); break;
        case CMD_ID_SYSTEM_NETWORK_IPV4_GATEWAY: StoreAddress(cfg.gatewayip, sizeof cfg.gatewayip, value); break;
        case CMD_ID_SYSTEM_NETWORK_IPV4_DNS1: StoreAddress(cfg.dnsip, sizeof cfg.dnsip, value); break;
        case CMD_ID_SYSTEM_NETWORK_IPV4_DNS2: StoreAddress(cfg.dnsip2, sizeof cfg.dnsip2, value); break;
        case CMD_ID_SYSTEM_NETWORK_IPV4_DHCP: cfg.dhcp = dhcp; break;
        // Returns before the write, so a row id without a case changes nothing. A new row needs
        // its case here and, if it is not an address, its own check above.
        default: return CLI_ERR_COMMAND;
    }
    if (!WriteNetworkCfg(&cfg)) {
        OutputLogU(kLogError, kCatNone, "%s", msg::kIpv4WriteError);
        SetError(errText, errSize, msg::kIpv4WriteError);
        return CLI_ERR_COMMAND;
    }
    // Logged after the write has succeeded, so the line stands for a stored change. A cleared
    // field is logged with the word as typed.
    OutputLogU(kLogInfo, kCatNone, msg::kIpv4Changed, row->name, value);
    cliPrintf(cli, "%s", msg::kNetRestartHint);
    return CLI_OK;
}

// Works like the IPv4 handler, with two more kinds of row: enable and disable, which take no
// argument because the row itself is the value, and the prefix, which is a number.
int cmd_sys_network_ipv6_modify(PCLIStruct cli, const CmdDef* row, int argc, char** argv, char* errText,
                                int errSize) {
    const bool toggle = row->id == CMD_ID_SYSTEM_NETWORK_IPV6_ENABLE || row->id == CMD_ID_SYSTEM_NETWORK_IPV6_DISABLE;
    if (!ArgCount(toggle ? 0 : 1, argc, argv, errText, errSize)) return CLI_ERR_ARGUMENTS;
    char* value = nullptr;
    // Starts as 1 for the enable row and 0 for all others. The DHCP row overwrites it with its
    // looked-up word, so one variable feeds both cfg.ipv6 and cfg.ipv6dhcp.
    uint32_t flag = row->id == CMD_ID_SYSTEM_NETWORK_IPV6_ENABLE ? 1 : 0;
    unsigned long prefix = 0;
    if (!toggle) {
        if (!FetchRowValue(row, argc, argv, &value, errText, errSize)) return CLI_ERR_ARGUMENTS;
        if (row->id == CMD_ID_SYSTEM_NETWORK_IPV6_DHCP) {
            if (!LookupEnableDisable(value, row->name, &flag, errText, errSize)) return CLI_ERR_ARGUMENTS;
        } else if (row->id == CMD_ID_SYSTEM_NETWORK_IPV6_PREFIX) {
            // An IPv6 address has 128 bits, so 0 to 128 are accepted and 129 is refused. This
            // limit also means the later cast to int32_t loses nothing.
            if (!NumberAtMost(value, 128, &prefix)) {
                SetError(errText, errSize, msg::kPrefixRange);
                return CLI_ERR_ARGUMENTS;
            }
        } else if (!CheckAddress(value, row->id != CMD_ID_SYSTEM_NETWORK_IPV6_ADDRESS, IsValidIPv6AddressText)) {
            SetError(errText, errSize, msg::kInvalidIpv6);
            return CLI_ERR_ARGUMENTS;
        }
    }
    NetworkCfg cfg;
    ReadNetworkCfg(&cfg);
    switch (row->id) {
        case CMD_ID_SYSTEM_NETWORK_IPV6_ADDRESS: StoreAddress(cfg.ipv6addr, sizeof cfg.ipv6addr, value); break;
        case CMD_ID_SYSTEM_NETWORK_IPV6_PREFIX: cfg.ipv6prefix = static_cast<int32_t>(prefix); break;
        case CMD_ID_SYSTEM_NETWORK_IPV6_GATEWAY: StoreAddress(cfg.ipv6gateway, sizeof cfg.ipv6gateway, value); break;
        case CMD_ID_SYSTEM_NETWORK_IPV6_DNS1: StoreAddress(cfg.ipv6dns, sizeof cfg.ipv6dns, value); break;
        case CMD_ID_SYSTEM_NETWORK_IPV6_DNS2: StoreAddress(cfg.ipv6dns2, sizeof cfg.ipv6dns2, value); break;
        case CMD_ID_SYSTEM_NETWORK_IPV6_ENABLE:
        // Disabling touches only this flag. Address, prefix, gateway and DNS values stay stored
        // and are in force again after a later enable and restart.
        case CMD_ID_SYSTEM_NETWORK_IPV6_DISABLE: cfg.ipv6 = flag; break;
        case CMD_ID_SYSTEM_NETWORK_IPV6_DHCP: cfg.ipv6dhcp = flag; break;
        default: return CLI_ERR_COMMAND;
    }
    if (!WriteNetworkCfg(&cfg)) {
        OutputLogU(kLogError, kCatNone, "%s", msg::kIpv6WriteError);
        SetError(errText, errSize, msg::kIpv6WriteError);
        return CLI_ERR_COMMAND;
    }
    // For the enable and disable rows value is still null and must not reach the log format, so
    // they are left out here.
    if (!toggle) OutputLogU(kLogInfo, kCatNone, msg::kIpv6Changed, row->name, value);
    cliPrintf(cli, "%s", msg::kNetRestartHint);
    return CLI_OK;
}

// The host name is not part of NetworkCfg, so this handler passes it to SetHostname instead of
// reading and writing that record.
int cmd_sys_network_hostname_modify(PCLIStruct cli, const CmdDef*, int argc, char** argv, char* errText,
                                    int errSize) {
    if (!ArgCount(1, argc, argv, errText, errSize)) return CLI_ERR_ARGUMENTS;
    // Looks for the two quote characters as typed, so it has to run on the raw argument before the
    // split works on it. The count check above must come first, because argv[0] is read here.
    const bool quotedEmpty = std::strcmp(argv[0], "\"\"") == 0;
    char* id = nullptr;
    char* value = nullptr;
    // A completely empty argument is refused here; to remove the name the user has to type the two
    // quotes.
    if (argv[0][0] == '\0' || cliUtil_SplitIdValue(argv[0], &id, &value) != 1) return CLI_ERR_ARGUMENTS;
    // An empty quoted name removes the stored name; any other must be a host name.
    if (!quotedEmpty && IsValidHostNameText(value) != 1) {
        // The copy limits how much of the refused text the message repeats, at most 127
        // characters.
        char quoted[128];
        cliUtil_StrCopy(quoted, value, sizeof quoted);
        std::snprintf(errText, static_cast<size_t>(errSize), msg::kInvalidHostName, quoted);
        return CLI_ERR_ARGUMENTS;
    }
    if (!SetHostname(value)) {
        OutputLogU(kLogError, kCatUser, "%s", msg::kHostnameError);
        SetError(errText, errSize, msg::kHostnameError);
        return CLI_ERR_COMMAND;
    }
    cliPrintf(cli, "%s", msg::kNetRestartHint);
    OutputLogU(kLogInfo, kCatUser, "%s", msg::kHostnameChanged);
    return CLI_OK;
}

int cmd_sys_network_restart(PCLIStruct cli, const CmdDef*, int argc, char** argv, char* errText, int errSize) {
    if (!ArgCount(0, argc, argv, errText, errSize)) return CLI_ERR_ARGUMENTS;
    const int answer = cliAskChoice(cli, msg::kNetRestartQuestion, "y", "n", nullptr);
    cliPrintf(cli, "\n");
    // 0 stands for the first choice, "y". Any other answer leaves the network alone and still
    // counts as success, since declining is not an error.
    if (answer != 0) return CLI_OK;
    if (!RestartNetworking(&g_tavix, 0)) {
        OutputLogU(kLogError, kCatUser, "%s", msg::kNetRestartError);
        SetError(errText, errSize, msg::kNetRestartError);
        return CLI_ERR_COMMAND;
    }
    OutputLogU(kLogInfo, kCatUser, "%s", msg::kNetRestartLog);
    // Networking has been told to restart, which can drop the connection under a remote session,
    // so the session ends instead of returning to the prompt.
    return CLI_END_SESSION;
}

// Ten rows pass through two switches on the same id: the first checks and converts the value, the
// second stores it. The configuration is read between them, so a refused value never gets as far
// as the file. severity and port carry the converted numbers across; a new row needs a case in
// both switches unless it is a toggle.
int cmd_sys_log_modify(PCLIStruct cli, const CmdDef* row, int argc, char** argv, char* errText, int errSize) {
    const bool toggle =
        row->id == CMD_ID_SYSTEM_LOG_SNMP_ENABLE || row->id == CMD_ID_SYSTEM_LOG_SNMP_DISABLE || row->id == CMD_ID_SYSTEM_LOG_REMOTE_ENABLE || row->id == CMD_ID_SYSTEM_LOG_REMOTE_DISABLE;
    char* value = nullptr;
    uint32_t severity = 0;
    unsigned long port = 0;
    if (toggle) {
        if (!ArgCount(0, argc, argv, errText, errSize)) return CLI_ERR_ARGUMENTS;
    } else {
        // Fetching comes before counting so that a missing value is reported under the row's name;
        // the count check then catches extra arguments.
        if (!cliUtil_GetValueArg(argc, argv, 0, &value, row->name, errText, errSize)) return CLI_ERR_ARGUMENTS;
        if (!ArgCount(1, argc, argv, errText, errSize)) return CLI_ERR_ARGUMENTS;
        // This shortened copy is for the error messages only. The checks and the stored field use
        // the full value.
        char quoted[128];
        cliUtil_StrCopy(quoted, value, sizeof quoted);
        switch (row->id) {
            case CMD_ID_SYSTEM_LOG_SNMP_SEVERITY:
            case CMD_ID_SYSTEM_LOG_REMOTE_SEVERITY:
                if (!cliUtil_LookupIdStrValue(value, &gIdStr_LogSeverity, &severity, nullptr, errText, errSize))
                    return CLI_ERR_ARGUMENTS;
                break;
            case CMD_ID_SYSTEM_LOG_REMOTE_PORT:
                // 65535 is the largest value of the 16-bit port field, so the cast at the store
                // cannot change the number; 65536 is refused here.
                if (!NumberAtMost(value, 65535, &port)) {
                    cliUtil_FormatOptionError(OPTERR_UNSUPPORTED_VALUE_EXPECTING, errText, errSize, quoted, row->name,
                                              msg::kRemotePortName);
                    return CLI_ERR_ARGUMENTS;
                }
                break;
            case CMD_ID_SYSTEM_LOG_SNMP_HOST:
            case CMD_ID_SYSTEM_LOG_REMOTE_HOST:
                if (IsValidRemoteHostText(value) != 1) {
                    std::snprintf(errText, static_cast<size_t>(errSize), msg::kInvalidRemoteHost, quoted);
                    return CLI_ERR_ARGUMENTS;
                }
                break;
            case CMD_ID_SYSTEM_LOG_SNMP_COMMUNITY:
                if (IsValidSnmpCommunityText(value) != 1) {
                    std::snprintf(errText, static_cast<size_t>(errSize), msg::kInvalidCommunity, quoted);
                    return CLI_ERR_ARGUMENTS;
                }
                break;
            default: return CLI_ERR_COMMAND;
        }
    }
    OxLogConfig cfg;
    // A failed read stops the change, because writing back a record that was not filled would
    // replace the other logging settings too.
    if (!ReadOxLogConfigOrDefaults(&cfg)) {
        SetError(errText, errSize, msg::kLogReadError);
        return CLI_ERR_COMMAND;
    }
    switch (row->id) {
        case CMD_ID_SYSTEM_LOG_SNMP_ENABLE: cfg.snmp = 1; break;
        case CMD_ID_SYSTEM_LOG_SNMP_DISABLE: cfg.snmp = 0; break;
        case CMD_ID_SYSTEM_LOG_SNMP_HOST: cliUtil_StrCopy(cfg.snmpHost, value, sizeof cfg.snmpHost); break;
        case CMD_ID_SYSTEM_LOG_SNMP_COMMUNITY: cliUtil_StrCopy(cfg.snmpCommunity, value, 32); break;
        case CMD_ID_SYSTEM_LOG_SNMP_SEVERITY: cfg.snmpThreshold = static_cast<int32_t>(severity); break;
        case CMD_ID_SYSTEM_LOG_REMOTE_ENABLE: cfg.syslog = 1; break;
        case CMD_ID_SYSTEM_LOG_REMOTE_DISABLE: cfg.syslog = 0; break;
        case CMD_ID_SYSTEM_LOG_REMOTE_HOST: cliUtil_StrCopy(cfg.syslogHost, value, 255); break;
        case CMD_ID_SYSTEM_LOG_REMOTE_PORT: cfg.syslogPort = static_cast<uint16_t>(port); break;
        case CMD_ID_SYSTEM_LOG_REMOTE_SEVERITY: cfg.syslogThreshold = static_cast<int32_t>(severity); break;
        default: return CLI_ERR_COMMAND;
    }
    if (!WriteOxLogConfig(&cfg)) {
        OutputLogU(kLogError, kCatUser, "%s", msg::kLogWriteError);
        SetError(errText, errSize, msg::kLogWriteError);
        return CLI_ERR_COMMAND;
    }
    cliPrintf(cli, "%s", msg::kLogRestartHint);
    OutputLogU(kLogInfo, kCatUser, "%s", msg::kLogUpdated);
    return CLI_OK;
}

// Makes the stored logging settings take effect. Unlike the network restart it asks no question
// and leaves the session running.
int cmd_sys_log_restart(PCLIStruct cli, const CmdDef*, int argc, char** argv, char* errText, int errSize) {
    if (!ArgCount(0, argc, argv, errText, errSize)) return CLI_ERR_ARGUMENTS;
    if (!ReloadLogConfig(&g_tavix)) {
        OutputLogU(kLogError, kCatNone, "%s", msg::kLogRestartError);
        SetError(errText, errSize, msg::kLogRestartError);
        return CLI_ERR_COMMAND;
    }
    OutputLogU(kLogInfo, kCatNone, "%s", msg::kLogRestarting);
    cliPrintf(cli, "%s\n", msg::kLogRestarting);
    return CLI_OK;
}

// Reads the stored configuration, so it shows the last saved values even if the logging restart
// has not applied them yet.
int cmd_show_log_settings(PCLIStruct cli, const CmdDef*, int argc, char** argv, char* errText, int errSize) {
    if (!ArgCount(0, argc, argv, errText, errSize)) return CLI_ERR_ARGUMENTS;
    OxLogConfig cfg;
    if (!ReadOxLogConfigOrDefaults(&cfg)) {
        cliPrintfErr(cli, "%s", msg::kLogShowReadError);
        return CLI_ERR_COMMAND;
    }
    // Uses the same table that cmd_sys_log_modify looks the word up in, so a severity is shown
    // with the word that sets it.
    auto severity = [](int32_t value) { return IdStrGetText(&gIdStr_LogSeverity, static_cast<uint32_t>(value)); };
    cliPrintf(cli, "%s", msg::kLogRemoteHead);
    cliPrintf(cli, msg::kLogEnabled, cfg.syslog ? msg::kYes : msg::kNo);
    cliPrintf(cli, msg::kLogThreshold, severity(cfg.syslogThreshold));
    cliPrintf(cli, msg::kLogHost, cfg.syslogHost);
    cliPrintf(cli, msg::kLogPort, static_cast<int>(cfg.syslogPort));
    cliPrintf(cli, "%s", msg::kLogSnmpHead);
    cliPrintf(cli, msg::kLogEnabled, cfg.snmp ? msg::kYes : msg::kNo);
    cliPrintf(cli, msg::kLogThreshold, severity(cfg.snmpThreshold));
    cliPrintf(cli, msg::kLogHost, cfg.snmpHost);
    cliPrintf(cli, msg::kLogCommunity, cfg.snmpCommunity);
    return CLI_OK;
}
