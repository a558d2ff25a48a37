// cmd_pending.cpp - the commands of the table whose handlers are not built
// in this release. Each answers with a command error that names the command,
// so that nothing is ever reported done that was not done. A handler moves
// out of this file when it is written.
#include <cstdio>

#include "kelsh.h"
#include "kelsh_messages.h"

namespace {

int NotAvailable(PCLIStruct cli, const CmdDef* row, char* errText, int errSize) {
    char path[128];
    CmdNode* node = cliFindNodeById(cli, row->id);
    if (node == nullptr || cliGetCommandPath(node, path, sizeof path) <= 0) cliUtil_StrCopy(path, row->name, sizeof path);
    std::snprintf(errText, static_cast<size_t>(errSize), kelsh::msg::kNotAvailable, path);
    return CLI_ERR_COMMAND;
}

}  // namespace

#define PENDING(name) \
    int name(PCLIStruct cli, const CmdDef* row, int, char**, char* errText, int errSize) { \
        return NotAvailable(cli, row, errText, errSize); \
    }

PENDING(cmd_show_system_alerts)
PENDING(cmd_show_system_faults)
PENDING(cmd_show_port)
PENDING(cmd_show_network)
PENDING(cmd_show_log_settings)
PENDING(cmd_show_auth_settings)
PENDING(cmd_show_auth_users)
PENDING(cmd_show_auth_groups)
PENDING(cmd_show_auth_remote_users)
PENDING(cmd_show_general_time)
PENDING(cmd_show_general_trailer)
PENDING(cmd_sys_log_modify)
PENDING(cmd_sys_log_restart)
PENDING(cmd_sys_network_ipv4_modify)
PENDING(cmd_sys_network_ipv6_modify)
PENDING(cmd_sys_network_restart)
PENDING(cmd_sys_network_hostname_modify)
PENDING(cmd_sys_auth_user_create)
PENDING(cmd_sys_auth_group_create)
PENDING(cmd_sys_auth_user_modify)
PENDING(cmd_sys_auth_group_modify)
PENDING(cmd_sys_auth_remote_scheme_modify)
PENDING(cmd_sys_auth_remote_default_group_modify)
PENDING(cmd_sys_auth_remote_import_users)
PENDING(cmd_sys_auth_user_delete)
PENDING(cmd_sys_auth_group_delete)
PENDING(cmd_sys_auth_root_access_enable)
PENDING(cmd_sys_auth_root_access_disable)
PENDING(cmd_sys_auth_restart)
PENDING(cmd_sys_time_source_modify)
PENDING(cmd_sys_time_set)
PENDING(cmd_sys_time_ntp_add)
PENDING(cmd_sys_time_ntp_delete)
PENDING(cmd_sys_time_localtz_global_modify)
PENDING(cmd_sys_time_localtz_user_modify)
PENDING(cmd_sys_time_restart)
PENDING(cmd_sys_trailer_modify)
PENDING(cmd_clear_port)
PENDING(cmd_clear_alert)

// The value word of a remote-authentication setting may be a secret (a
// shared key): it never reaches the history in clear.
int cmd_sys_auth_remote_setting_modify(PCLIStruct cli, const CmdDef* row, int, char**, char* errText, int errSize) {
    cliSetArgumentSecret(cli, 1);
    return NotAvailable(cli, row, errText, errSize);
}
