/*
 * kelsh.h - every declaration of the shell at once, for its tests and fuzz
 * targets. The shell's own files include the headers of what they use:
 * kelsh_state.h (session state, entry and callbacks), kelsh_util.h
 * (vocabularies and argument helpers), cli_layout.h (the loaded layout),
 * rule_args.h (rule and filter arguments and printers), kelsh_status.h
 * (users, network status, alerts, counters) and cmd_table.h (the command
 * table and its handlers).
 */
#ifndef KELSH_H
#define KELSH_H

#include "cli_layout.h"
#include "cmd_ids.h"
#include "cmd_table.h"
#include "kelsh_state.h"
#include "kelsh_status.h"
#include "kelsh_util.h"
#include "rule_args.h"

#endif /* KELSH_H */
