// cli_messages.h - every text the CLI engine prints or logs, in one place.
#pragma once

namespace cli::msg {

// Session creation.
inline constexpr char kAllocSession[] = "Error allocating memory for PCLIStruct\n";
inline constexpr char kAllocNodes[] = "Error allocating memory command nodes\n";
inline constexpr char kLoadDefinitions[] = "Error loading command definitions\n";

// Output and input primitives.
inline constexpr char kWriteError[] = "fwrite() error, errno = %d\n";
inline constexpr char kSelectError[] = "select() error, errno = %d\n";
inline constexpr char kReadError[] = "read() error, errno = %d\n";
inline constexpr char kSelectPrefix[] = "select";
inline constexpr char kReadPrefix[] = "read";

// Prompts, login and the main loop.
inline constexpr char kDefaultPrompt[] = "CLI> ";
inline constexpr char kUserNamePrompt[] = "Username: ";
inline constexpr char kPasswordPrompt[] = "Password: ";
inline constexpr char kAccessDenied[] = "\r\nAccess denied";
inline constexpr char kInactivity[] = "\nSession terminating due to inactivity for %d seconds\n";
inline constexpr char kTerminated[] = "\nSession terminated\n";

// Execution.
inline constexpr char kIncomplete[] = "Incomplete command\n";
// Printed by cliExecuteLine when the first word matches no command. kIncomplete is for the other
// case, a matched node whose row has no handler.
inline constexpr char kUndefined[] = "Undefined command\n";
// The %s takes the handler's error text after cliExecuteLine has dropped its trailing line ends
// and escaped it; the two newlines here end the report with a blank line.
inline constexpr char kCommandErrorText[] = "Command Error: %s\n\n";
inline constexpr char kCommandError[] = "Command Error\n\n";
inline constexpr char kArgumentErrorText[] = "Argument Error: %s\n\n";
inline constexpr char kArgumentError[] = "Argument Error\n\n";
// Ends in a blank because cliFormatArgCountError appends the surplus words directly behind it.
inline constexpr char kUnexpectedArgs[] = "Unexpected command arguments: ";
inline constexpr char kMissingArgs[] = "Missing required command arguments";

// Help and description files.
inline constexpr char kHelpFile[] = "cmd_help";
inline constexpr char kDescFile[] = "cmd_desc";
inline constexpr char kFallbackLanguage[] = "en";
// Takes the path, errno and its strerror text, in this order; a change of the placeholders must be
// matched at the call in OpenDescription.
inline constexpr char kNoDescFile[] = "Unable to open CLI command description file (%s): %d - %s, ";
inline constexpr char kNoDescSection[] = "Unable to locate command in CLI command description file (%s): %d - %s";
// Pads the name to 20 columns but does not cut it, so a longer name pushes its help text to the
// right.
inline constexpr char kHelpLine[] = "%-20s  %s\n";
inline constexpr char kCarriageReturnWord[] = "<CR>";
inline constexpr char kSubcommands[] = "Subcommands:\n";
inline constexpr char kUsageKeyword[] = "Usage:";
inline constexpr char kParametersKeyword[] = "Parameters:";
inline constexpr char kExamplesKeyword[] = "Examples:";
inline constexpr char kTreeId[] = "[%3d] ";
inline constexpr char kDescriptionRule[] = "******************[ %s ]******************\n";

// History.
inline constexpr char kHistoryFile[] = "%s/%s.history";
inline constexpr char kHistoryListLine[] = "[%d] %s\n";
// cliExecuteLine compares the first typed word with this in full, and keeps a line that starts
// with it out of the history.
inline constexpr char kHistoryCommand[] = "history";

}  // namespace cli::msg
