/*
 * cmd_table.h - the shell's command table and the handlers its rows name,
 * and the layout script run modes.
 */
#ifndef KELSH_CMD_TABLE_H
#define KELSH_CMD_TABLE_H

#include "cli.h"
#include "cmd_ids.h"
#include "kelsh_util.h"

/* ---- The command table ---- */

extern const CmdDef g_cmdDefArray[];
/* g_cmdDefArray is declared without a length, so sizeof cannot be applied to it here. Code that
   walks the table has to take its bound from this count, and the two must be kept in step. */
extern const int g_nCmdDefSize;

/* Completion providers. */
int argListIdStrTexts(ArgValueList *list, const IdStrTable *table);
int argListIdValues(ArgValueList *list, const NumberList *numbers);

/* One parameter list for every handler, so that the table can treat them alike. In the time
   commands argv[0] is the first argument, not the command word: cmd_sys_time_set expects argc 1
   and reads index 0. Those handlers return CLI_OK, CLI_ERR_ARGUMENTS or CLI_ERR_COMMAND, and on
   failure leave a message in errText, which holds errSize bytes. Their definitions spell the list
   out by hand, so a change here must be repeated there; otherwise C++ takes the definition as a
   separate overload and the declared one stays undefined. */
#define KELSH_HANDLER(name) \
    int name(PCLIStruct cli, const CmdDef *row, int argc, char **argv, char *errText, int errSize)

/* Session and help commands. */
KELSH_HANDLER(cmd_help);
KELSH_HANDLER(cmd_help_all);
KELSH_HANDLER(cmd_help_filter);
KELSH_HANDLER(cmd_exit);
KELSH_HANDLER(cmd_history);
KELSH_HANDLER(cmd_enable);
KELSH_HANDLER(cmd_disable);
KELSH_HANDLER(cmd_configure_terminal);
KELSH_HANDLER(cmd_terminal_timeout);
KELSH_HANDLER(cmd_show_terminal);
KELSH_HANDLER(cmd_show_version);

/* Power, reboot, factory reset and firmware. */
KELSH_HANDLER(cmd_sys_reboot);
KELSH_HANDLER(cmd_sys_factory_reset);
KELSH_HANDLER(cmd_sys_power_modify);
KELSH_HANDLER(cmd_show_power);
KELSH_HANDLER(cmd_sys_firmware_flash);

/* Status displays, settings, users and groups, layouts, ports, connections,
 * rules and filters. */
KELSH_HANDLER(cmd_show_system_alerts);
KELSH_HANDLER(cmd_show_system_faults);
KELSH_HANDLER(cmd_show_port);
KELSH_HANDLER(cmd_show_network);
KELSH_HANDLER(cmd_show_log_settings);
KELSH_HANDLER(cmd_show_log_events);
KELSH_HANDLER(cmd_show_auth_settings);
KELSH_HANDLER(cmd_show_auth_users);
KELSH_HANDLER(cmd_show_auth_groups);
KELSH_HANDLER(cmd_show_auth_remote_users);
KELSH_HANDLER(cmd_show_general_time);
KELSH_HANDLER(cmd_show_general_trailer);
KELSH_HANDLER(cmd_show_layout);
KELSH_HANDLER(cmd_show_filters);
KELSH_HANDLER(cmd_show_rules);
KELSH_HANDLER(cmd_sys_log_modify);
KELSH_HANDLER(cmd_sys_log_restart);
KELSH_HANDLER(cmd_sys_network_ipv4_modify);
KELSH_HANDLER(cmd_sys_network_ipv6_modify);
KELSH_HANDLER(cmd_sys_network_restart);
KELSH_HANDLER(cmd_sys_network_hostname_modify);
KELSH_HANDLER(cmd_sys_auth_user_create);
KELSH_HANDLER(cmd_sys_auth_group_create);
KELSH_HANDLER(cmd_sys_auth_user_modify);
KELSH_HANDLER(cmd_sys_auth_group_modify);
KELSH_HANDLER(cmd_sys_auth_remote_scheme_modify);
KELSH_HANDLER(cmd_sys_auth_remote_default_group_modify);
KELSH_HANDLER(cmd_sys_auth_remote_setting_modify);
KELSH_HANDLER(cmd_sys_auth_remote_import_users);
KELSH_HANDLER(cmd_sys_auth_user_delete);
KELSH_HANDLER(cmd_sys_auth_group_delete);
KELSH_HANDLER(cmd_sys_auth_root_access_enable);
KELSH_HANDLER(cmd_sys_auth_root_access_disable);
KELSH_HANDLER(cmd_sys_auth_restart);
KELSH_HANDLER(cmd_sys_time_source_modify);
/* Refused unless the stored time source is the "none" setting, so cmd_sys_time_source_modify may
   have to run first. */
KELSH_HANDLER(cmd_sys_time_set);
/* Adds servers and pools alike; the id of the row decides which type is stored. */
KELSH_HANDLER(cmd_sys_time_ntp_add);
/* Takes either a host name or the position that cmd_show_general_time prints. */
KELSH_HANDLER(cmd_sys_time_ntp_delete);
KELSH_HANDLER(cmd_sys_time_localtz_global_modify);
KELSH_HANDLER(cmd_sys_time_localtz_user_modify);
KELSH_HANDLER(cmd_sys_time_restart);
/* Changes either trailer id. The row id selects the field and its upper limit, and the row name
   goes into the error text. */
KELSH_HANDLER(cmd_sys_trailer_modify);
KELSH_HANDLER(cmd_connection_create);
KELSH_HANDLER(cmd_filter_create);
KELSH_HANDLER(cmd_rule_create);
KELSH_HANDLER(cmd_layout_desc_modify);
KELSH_HANDLER(cmd_layout_dedup_modify);
KELSH_HANDLER(cmd_connection_modify);
KELSH_HANDLER(cmd_port_modify);
KELSH_HANDLER(cmd_filter_modify);
KELSH_HANDLER(cmd_rule_modify);
KELSH_HANDLER(cmd_connection_delete);
KELSH_HANDLER(cmd_filter_delete);
KELSH_HANDLER(cmd_rule_delete);
KELSH_HANDLER(cmd_layout_list);
KELSH_HANDLER(cmd_layout_clear);
KELSH_HANDLER(cmd_layout_create);
KELSH_HANDLER(cmd_layout_load);
KELSH_HANDLER(cmd_layout_save);
KELSH_HANDLER(cmd_layout_delete);
KELSH_HANDLER(cmd_layout_rename);
KELSH_HANDLER(cmd_layout_activate);
KELSH_HANDLER(cmd_layout_export);
KELSH_HANDLER(cmd_layout_import);
KELSH_HANDLER(cmd_clear_port);
KELSH_HANDLER(cmd_clear_alert);

/* Layout export and import run modes: the exit code. */
int cliExportLayoutToFile(const char *layoutName, const char *fileName);
int cliImportLayoutFile(PCLIStruct cli, const char *fileName);

#endif /* KELSH_CMD_TABLE_H */
