// test_table.cpp - the command table of the engine's own tests: words that
// share prefixes, words of one mode or permission only, handlers that fail,
// ask questions, mark secrets, and argument completion providers.
#include "test_table.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace clitest {
namespace {

// Modes are bits, so one row can serve several modes by OR-ing them. A row using kPrivModes is
// absent from user mode, which changes what a shared prefix there can match.
constexpr uint16_t kAllModes = CLI_MODE_USER | CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE;
constexpr uint16_t kPrivModes = CLI_MODE_PRIVILEGED | CLI_MODE_CONFIGURE;
constexpr uint64_t kAll = CLI_ALL_PERMISSIONS;

// Prints the command's word and its arguments in brackets.
int Echo(PCLIStruct cli, const CmdDef* row, int argc, char** argv, char*, int) {
    // Only the row's own word is printed, not its parent's: "show ports eth0" gives "ports
    // [eth0]", while "shutdown" and "system shutdown" both give "shutdown". The brackets show
    // where each argument begins and ends, even when it holds spaces.
    cliPrintf(cli, "%s", row->name);
    for (int i = 0; i < argc; ++i) cliPrintf(cli, " [%s]", argv[i]);
    cliPrintf(cli, "\n");
    return 0;
}

int History(PCLIStruct cli, const CmdDef*, int, char**, char*, int) {
    cliHistoryList(cli);
    return 0;
}

int Configure(PCLIStruct cli, const CmdDef*, int, char**, char*, int) {
    // Mode and prompt are set by separate calls, so each handler that switches mode must change
    // both, or the prompt would show the wrong mode.
    cliSetMode(cli, CLI_MODE_CONFIGURE);
    cliSetPrompt(cli, "test(config)# ");
    return 0;
}

int Enable(PCLIStruct cli, const CmdDef*, int, char**, char*, int) {
    cliSetMode(cli, CLI_MODE_PRIVILEGED);
    cliSetPrompt(cli, "test# ");
    return 0;
}

int Exit(PCLIStruct cli, const CmdDef*, int, char**, char*, int) {
    // Only configure mode has a level to step back to. From there the first "exit" returns to
    // privileged mode and a second ends the session; privileged mode does not drop back to user
    // mode.
    if (cliGetMode(cli) != CLI_MODE_CONFIGURE) return CLI_END_SESSION;
    cliSetMode(cli, CLI_MODE_PRIVILEGED);
    cliSetPrompt(cli, "test# ");
    return 0;
}

int Set(PCLIStruct cli, const CmdDef*, int argc, char** argv, char* errText, int errSize) {
    if (argc != 2) {
        cliFormatArgCountError(errText, errSize, 2, argc, argv);
        return CLI_ERR_ARGUMENTS;
    }
    cliPrintf(cli, "set %s=%s\n", argv[0], argv[1]);
    return 0;
}

int Fail(PCLIStruct, const CmdDef*, int argc, char**, char* errText, int errSize) {
    // Without an argument errText stays untouched, so "fail" returns the bare error code and "fail
    // x" the same code with a text. The "%s" keeps the text from being read as a format.
    if (argc > 0) std::snprintf(errText, static_cast<size_t>(errSize), "%s", g_failText);
    return CLI_ERR_COMMAND;
}

int Ask(PCLIStruct cli, const CmdDef*, int, char**, char*, int) {
    // The typed null pointer closes the list of choices.
    int answer = cliAskChoice(cli, "Proceed", "y", "n", static_cast<const char*>(nullptr));
    cliPrintf(cli, "answer=%d\n", answer);
    return 0;
}

int Paste(PCLIStruct cli, const CmdDef*, int, char**, char*, int) {
    int status = 0;
    char* text = cliReadText(cli, 64, &status);
    // The text may be null, and a std::string cannot be built from a null pointer. Working on a
    // copy also leaves the returned buffer as it was until it is freed below.
    std::string shown = text != nullptr ? text : "(none)";
    for (char& c : shown) {
        // Keeps the result on one output line: "a\nb" is shown as [a|b].
        if (c == '\n') c = '|';
    }
    cliPrintf(cli, "status=%d text=[%s]\n", status, shown.c_str());
    std::free(text);
    return 0;
}

int Secret(PCLIStruct cli, const CmdDef*, int argc, char** argv, char* errText, int errSize) {
    if (argc != 2) {
        cliFormatArgCountError(errText, errSize, 2, argc, argv);
        return CLI_ERR_ARGUMENTS;
    }
    cliSetArgumentSecret(cli, 1);
    // Prints the name only, so the value marked secret does not reach the output through this
    // handler.
    cliPrintf(cli, "secret %s set\n", argv[0]);
    return 0;
}

int Key(PCLIStruct cli, const CmdDef*, int, char**, char*, int) {
    int key = cliPromptKey(cli, "Press a key", 1);
    cliPrintf(cli, "key=%d\n", key);
    return 0;
}

int Password(PCLIStruct cli, const CmdDef*, int, char**, char*, int) {
    char buffer[16];
    int entered = cliPromptString(cli, "Secret: ", 0, buffer, sizeof buffer);
    // Reports the length instead of the typed text, which keeps the entry itself out of the
    // captured output.
    cliPrintf(cli, "entered=%d length=%zu\n", entered, std::strlen(buffer));
    return 0;
}

int PortNames(ArgValueList* list) {
    // "eth0" and "eth1" share the prefix "eth", while "mgmt" is unique from its first letter.
    for (const char* name : {"eth0", "eth1", "mgmt"}) cliAddArgValue(list, name);
    return list->count;
}

int LayoutNames(ArgValueList* list) {
    // "my layout" is a single value with a space in it, a case the port names do not cover.
    for (const char* name : {"default", "my layout", "lab"}) cliAddArgValue(list, name);
    return list->count;
}

const CmdArgSpec kPortsSpec = {1, {{0, CLI_ARG_NO_REF, PortNames}, {}, {}}};
const CmdArgSpec kNameSpec = {1, {{0, CLI_ARG_NO_REF, LayoutNames}, {}, {}}};

}  // namespace

// The hex escape ends at "[", which is no hex digit, so the byte is ESC and the sequence is the
// terminal's clear-screen command.
const char g_failText[] = "name \x1b[2J refused";

// The third field is the parent's id, 0 for a top-level word. It tells the two "show" and two
// "shutdown" rows apart, and children need not stand next to their parent. Rows without a handler
// only group others. "sh" fits both "show" and "shutdown", but in user mode just "show"; "trim" is
// a whole word and also a prefix of "trimlen".
const CmdDef g_testTable[] = {
    {"show", kShow, 0, kAllModes, kAll, nullptr, nullptr},
    {"ports", kShowPorts, kShow, kAllModes, kAll, Echo, &kPortsSpec},
    {"layouts", kShowLayouts, kShow, kAllModes, kAll, Echo, nullptr},
    {"version", kShowVersion, kShow, kAllModes, kAll, Echo, nullptr},
    {"shutdown", kShutdown, 0, kPrivModes, kAll, Echo, nullptr},
    {"trim", kTrim, 0, kAllModes, kAll, Echo, nullptr},
    {"trimlen", kTrimlen, 0, kAllModes, kAll, Echo, nullptr},
    {"history", kHistory, 0, kAllModes, kAll, History, nullptr},
    {"configure", kConfigure, 0, CLI_MODE_PRIVILEGED, kAll, Configure, nullptr},
    {"enable", kEnable, 0, CLI_MODE_USER, kAll, Enable, nullptr},
    {"exit", kExit, 0, kAllModes, kAll, Exit, nullptr},
    {"set", kSet, 0, kAllModes, kAll, Set, nullptr},
    {"fail", kFail, 0, kAllModes, kAll, Fail, nullptr},
    {"ask", kAsk, 0, kAllModes, kAll, Ask, nullptr},
    {"paste", kPaste, 0, kAllModes, kAll, Paste, nullptr},
    {"secret", kSecret, 0, kAllModes, kAll, Secret, nullptr},
    {"name", kName, 0, kAllModes, kAll, Echo, &kNameSpec},
    {"admin", kAdmin, 0, kAllModes, kAdminPermission, Echo, nullptr},
    {"key", kKey, 0, kAllModes, kAll, Key, nullptr},
    {"layout", kLayout, 0, CLI_MODE_CONFIGURE, kAll, Echo, nullptr},
    {"system", kSystem, 0, kAllModes, kAll, nullptr, nullptr},
    {"show", kSystemShow, kSystem, kAllModes, kAll, Echo, nullptr},
    {"shutdown", kSystemShutdown, kSystem, kPrivModes, kAll, Echo, nullptr},
    {"password", kPassword, 0, kAllModes, kAll, Password, nullptr},
    {"alerts", kShowAlerts, kShow, kAllModes, kAll, Echo, nullptr},
    {"counters", 31, kShow, kAllModes, kAll, Echo, nullptr},
    {"faults", 32, kShow, kAllModes, kAll, Echo, nullptr},
    {"filters", 33, kShow, kAllModes, kAll, Echo, nullptr},
    {"interfaces", 34, kShow, kAllModes, kAll, Echo, nullptr},
    {"rules", 35, kShow, kAllModes, kAll, Echo, nullptr},
    {"subscribers", 36, kShow, kAllModes, kAll, Echo, nullptr},
    {"timezone", 37, kShow, kAllModes, kAll, Echo, nullptr},
    {"users", 38, kShow, kAllModes, kAll, Echo, nullptr},
};
// Must be computed here, where the array is complete; the header declares it without a size.
const int g_testTableSize = static_cast<int>(sizeof g_testTable / sizeof g_testTable[0]);

// Mixes usable lines with awkward ones: leading blanks in a text, ids out of order, 12 given
// twice, an empty line, an escape sequence, and keys that match no row, one of them far beyond the
// 16-bit command ids.
const char g_testHelpFile[] =
    "# Short helps of the test table\n"
    "1=Show things\n"
    "2=   Show the ports\n"
    "5=Shut the system down\n"
    "12=Set a value\n"
    "12=Set one value\n"
    "6=Trim packets\n"
    "7=Trim length\n"
    "0=zero is no command\n"
    "abc=not a number\n"
    "12345678901234567890=key too long\n"
    "99=no such command\n"
    "\n"
    "13=Fail \x1b[31mred\n";

// Sections are out of id order. Section 2 uses CRLF line ends, 12 has one very long parameter
// line, 6 has no sub-headings, and 5 is a bare heading at the end of the file with no newline
// after it.
const char g_testDescFile[] =
    "Text before any section is ignored.\n"
    "[12]\n"
    "Sets one value by name.\n"
    "# a comment that is never printed\n"
    "Usage:\n"
    "set <name> <value>\n"
    "# a comment inside the usage part\n"
    "set <name>=<value>\n"
    "Parameters:\n"
    "name  the name of the value, one word of letters and digits that says which of the many settings of the system is meant here\n"
    "Examples:\n"
    "set colour blue\n"
    "[99]\n"
    "A section for no command.\n"
    "[2]\r\n"
    "Shows the ports.\r\n"
    "Usage:\r\n"
    "show ports [port]\r\n"
    "[6]\n"
    "Trims.\n"
    "[5]";

void WriteHelpFiles(const std::string& dir) {
    // Each temporary stream is destroyed at the end of its statement, so both files are flushed
    // and closed before the function returns. The ".en" suffix matches the language "en" that
    // Session passes to cliCreate.
    std::ofstream(dir + "/cmd_help.en") << g_testHelpFile;
    std::ofstream(dir + "/cmd_desc.en") << g_testDescFile;
}

}  // namespace clitest
