// cmd_session.cpp - the session and help commands: help, history, the mode
// changes (enable, disable, configure terminal, exit), the terminal time-out
// and the terminal and version displays.
#include <cstdint>
#include <cstdlib>

#include "cli_layout.h"
#include "kelsh_status.h"
#include "kelsh_messages.h"

namespace msg = kelsh::msg;

namespace {

// The lower bound applies to nonzero values only: cmd_terminal_timeout lets 0 through and refuses
// 1 to 59.
constexpr uint32_t kSmallestTimeout = 60;

// The session and help commands take no arguments.
bool NoArguments(int argc, char** argv, char* errText, int errSize) {
    if (argc == 0) return true;
    // The 0 passed here is the expected count, so errText is already filled when false is returned
    // and callers only have to return CLI_ERR_ARGUMENTS.
    cliFormatArgCountError(errText, errSize, 0, argc, argv);
    return false;
}

}  // namespace

int cmd_help(PCLIStruct cli, const CmdDef* row, int argc, char** argv, char* errText, int errSize) {
    if (!NoArguments(argc, argv, errText, errSize)) return CLI_ERR_ARGUMENTS;
    // The description is picked by the id of the table row that was matched, so the handler has no
    // command of its own built in.
    cliPrintCommandDescriptionById(cli, row->id);
    return CLI_OK;
}

int cmd_help_filter(PCLIStruct cli, const CmdDef* row, int argc, char** argv, char* errText, int errSize) {
    // The row is handed on unchanged, so the description printed is that of this command's own
    // row.
    return cmd_help(cli, row, argc, argv, errText, errSize);
}

int cmd_help_all(PCLIStruct cli, const CmdDef*, int argc, char** argv, char* errText, int errSize) {
    if (!NoArguments(argc, argv, errText, errSize)) return CLI_ERR_ARGUMENTS;
    cliPrintCommandTree(cli, 0, 0);
    return CLI_OK;
}

int cmd_history(PCLIStruct cli, const CmdDef*, int argc, char** argv, char* errText, int errSize) {
    if (!NoArguments(argc, argv, errText, errSize)) return CLI_ERR_ARGUMENTS;
    cliHistoryList(cli);
    return CLI_OK;
}

int cmd_enable(PCLIStruct cli, const CmdDef*, int argc, char** argv, char* errText, int errSize) {
    if (!NoArguments(argc, argv, errText, errSize)) return CLI_ERR_ARGUMENTS;
    cliUtil_ChangeMode(cli, CLI_MODE_PRIVILEGED);
    return CLI_OK;
}

int cmd_disable(PCLIStruct cli, const CmdDef*, int argc, char** argv, char* errText, int errSize) {
    if (!NoArguments(argc, argv, errText, errSize)) return CLI_ERR_ARGUMENTS;
    cliUtil_ChangeMode(cli, CLI_MODE_USER);
    return CLI_OK;
}

int cmd_configure_terminal(PCLIStruct cli, const CmdDef*, int argc, char** argv, char* errText, int errSize) {
    if (!NoArguments(argc, argv, errText, errSize)) return CLI_ERR_ARGUMENTS;
    cliUtil_ChangeMode(cli, CLI_MODE_CONFIGURE);
    return CLI_OK;
}

int cmd_exit(PCLIStruct cli, const CmdDef*, int argc, char** argv, char* errText, int errSize) {
    if (!NoArguments(argc, argv, errText, errSize)) return CLI_ERR_ARGUMENTS;
    // Only configure mode has a level to step back to; from the other modes exit ends the session.
    if (cliGetMode(cli) != CLI_MODE_CONFIGURE) return CLI_END_SESSION;
    if (g_bLayoutModified) {
        const int answer = cliAskChoice(cli, msg::kExitQuestion, "y", "n", nullptr);
        cliPrintf(cli, "\n");
        // The answer is the index of the chosen word: 0 is "y". Anything else keeps the session in
        // configure mode, yet the command still counts as successful.
        if (answer != 0) return CLI_OK;
    }
    cliUtil_ChangeMode(cli, CLI_MODE_PRIVILEGED);
    return CLI_OK;
}

int cmd_terminal_timeout(PCLIStruct cli, const CmdDef*, int argc, char** argv, char* errText, int errSize) {
    // The count is tested first because argv[0] may be read only when there is exactly one
    // argument.
    if (argc != 1 || !cliUtil_IsNumber(argv[0])) return CLI_ERR_ARGUMENTS;
    const unsigned long value = std::strtoul(argv[0], nullptr, 10);
    // 0 skips this check on purpose of the value >= 1 test: "0" is accepted, "59" is refused and
    // "60" is accepted.
    if (value >= 1 && value < kSmallestTimeout) {
        std::snprintf(errText, static_cast<size_t>(errSize), msg::kSmallestTimeout, kSmallestTimeout);
        return CLI_ERR_ARGUMENTS;
    }
    // strtoul returns ULONG_MAX for digits that overflow it, so an oversized number ends up as
    // UINT32_MAX instead of wrapping to a small time-out.
    g_cliCfg.timeout = value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value);
    // The running session gets the value converted by cliUtil_IdleSeconds, while g_cliCfg, saved
    // next, keeps the number as typed or clamped.
    cliSetIdleTimeout(cli, cliUtil_IdleSeconds(g_cliCfg.timeout));
    cliSaveUserConfig(g_szUserName, &g_cliCfg);
    return CLI_OK;
}

int cmd_show_terminal(PCLIStruct cli, const CmdDef*, int argc, char** argv, char* errText, int errSize) {
    if (!NoArguments(argc, argv, errText, errSize)) return CLI_ERR_ARGUMENTS;
    // The time-out shown is the one in force in this session, not the configured g_cliCfg.timeout.
    cliPrintf(cli, msg::kShowTimeout, cli->idleTimeout);
    // Escaping can lengthen the text, hence a buffer twice the size of the stored field.
    char tz[CLI_CFG_TZ_SIZE * 2];
    cliEscapeText(g_cliCfg.tz, tz, sizeof tz);
    // Whether a zone is set is decided on the stored text, not on the escaped copy.
    cliPrintf(cli, msg::kShowTz, g_cliCfg.tz[0] != '\0' ? tz : msg::kUndefinedTz);
    return CLI_OK;
}

int cmd_show_version(PCLIStruct cli, const CmdDef*, int argc, char** argv, char* errText, int errSize) {
    if (!NoArguments(argc, argv, errText, errSize)) return CLI_ERR_ARGUMENTS;
    char version[256];
    cliPrintf(cli, "\n%s\n", cliGetFirmwareVersionText(version, sizeof version));
    char status[256];
    // The status line is left out both when the call fails and when it yields an empty text.
    if (cliGetFirmwareFlashStatusText(status, sizeof status, 1) && status[0] != '\0') {
        cliPrintf(cli, "** %s **\n", status);
    }
    return CLI_OK;
}
