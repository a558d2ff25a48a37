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

PENDING(cmd_show_layout)
PENDING(cmd_connection_create)
PENDING(cmd_layout_desc_modify)
PENDING(cmd_layout_dedup_modify)
PENDING(cmd_connection_modify)
PENDING(cmd_port_modify)
PENDING(cmd_connection_delete)
PENDING(cmd_layout_list)
PENDING(cmd_layout_clear)
PENDING(cmd_layout_create)
PENDING(cmd_layout_load)
PENDING(cmd_layout_save)
PENDING(cmd_layout_delete)
PENDING(cmd_layout_rename)
PENDING(cmd_layout_activate)
PENDING(cmd_layout_export)
PENDING(cmd_layout_import)

// Layout export and import as run modes: not available in this release.
int cliExportLayoutToFile(const char*, const char*) {
    OutputLogU(4, 0, "%s", "Layout export is not available in this release");
    return 73;
}

int cliImportLayoutFile(PCLIStruct, const char*) {
    OutputLogU(4, 0, "%s", "Layout import is not available in this release");
    return 73;
}
