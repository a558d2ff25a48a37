// kelsh_messages.h - every fixed text the shell prints or logs, in one place,
// used by the code and the tests alike.
#pragma once

#include "kelsh.h"

namespace kelsh::msg {

#define PRODUCT KELSH_PRODUCT_NAME

// Start-up and run modes.
inline constexpr char kStarting[] = "Starting %s";
inline constexpr char kEnding[] = "Ending %s";
inline constexpr char kInvalidRunMode[] = "CLI shutting down, invalid run mode";
inline constexpr char kCliInitError[] = "CLI error initializing cli system";
inline constexpr char kFirmwareUpgrading[] = "Firmware upgrade in progress, interface not available.";
inline constexpr char kMutexError[] = "Error creating mutex";
inline constexpr char kExportPowerOff[] = "Layout export is not allowed when %s is powered off";
inline constexpr char kImportPowerOff[] = "Layout import is not allowed when %s is powered off";
inline constexpr char kExportStarting[] = "Starting export of layout '%s' to file '%s'";
inline constexpr char kImportStarting[] = "Starting import of layout file '%s'";
inline constexpr char kExportFailed[] = "Layout export failed: %s";
inline constexpr char kImportFailed[] = "Layout import failed: %s";
inline constexpr char kExportDone[] = "Layout export finished without error";
inline constexpr char kImportDone[] = "Layout import finished without error";
inline constexpr char kExitText[] = "kelsh: %s\n";
inline constexpr char kFormatAuth[] = "kelsh: expected format: -auth <username> <password>";
inline constexpr char kFormatExport[] = "kelsh: expected format: -exportlayout <layoutname> <exportfilename>";
inline constexpr char kFormatImport[] = "kelsh: expected format: -importlayout <importfilename>";
inline constexpr char kFormatHelp[] = "kelsh: expected format: -help";
inline constexpr char kFormatCmdHelp[] = "kelsh: expected format: -cmdhelp";
inline constexpr char kFormatCmdUsage[] = "kelsh: expected format: -cmdusage";
inline constexpr char kUnknownParameter[] = "kelsh: unknown parameter: %s";
inline constexpr const char* kUsageLines[] = {
    "  -auth <username> <password>  Authenticate a username and password\n"
    "                               username and password must hex encoded arrays",
    "  -exportlayout <layoutname> <exportfilename>  Export a layout to a file",
    "  -importlayout <importfilename>  Import a layout from a file",
    "  -cmdusage  Show a list of all CLI commands and usage information",
    "  -cmdhelp  Show a list of all CLI commands and help information",
    "  -help | --help  Display this usage summary",
};
inline constexpr char kAuthenticated[] = "User %s was authenticated";
inline constexpr char kAuthFailed[] = "User %s failed authentication";
inline constexpr char kAuthBadText[] = "User name or password holds a character that is not allowed";
inline constexpr char kNoPermissions[] = "User: '%s' does not have any permissions defined";
inline constexpr char kLoginDisabled[] = "User: '%s' may not log in";
inline constexpr char kFlashBannerRule[] = "\n*************************************************\n";
inline constexpr char kFlashBannerText[] = "%s flash operation is starting - terminating CLI\n";
inline constexpr char kFlashBannerEnd[] = "*************************************************\n";
inline constexpr char kBannerHead[] = PRODUCT "\nOstrel Solutions Inc.\n";
inline constexpr char kBannerNote[] = "\n** %s **";
inline constexpr char kTapPowerOff[] =
    "Power to the " PRODUCT " is turned off. Use CLI command 'system power on' to re-enable power.";
inline constexpr char kCfgOpenError[] = "Unable to open CLI config file <%s>: %d - %s";
inline constexpr char kCfgPathFormat[] = "/var/kelsh/%s.cfg";
inline constexpr char kCfgTimeout[] = "timeout";
inline constexpr char kCfgTz[] = "tz";
inline constexpr char kCfgLanguage[] = "language";
inline constexpr char kDescDir[] = "/usr/share/kelsh";
inline constexpr char kHistoryDir[] = "/var/kelsh";
inline constexpr char kDefaultHost[] = "LUMORA";

// End-user agreement.
inline constexpr char kEulaFile[] = "/etc/defaults/EULA.txt";
inline constexpr char kEulaNotAccepted[] =
    "The End User License Agreement (EULA) has not been accepted.\n\nPress any key to view the EULA.\n";
inline constexpr char kTerminalTimeout[] = "\nTerminal timeout\n";
inline constexpr char kEulaOpenFailed[] = "Unable to open EULA.txt\n";
inline constexpr char kEulaOpenFailedLog[] = "Unable to open EULA.txt: %d - %s, ";
inline constexpr char kEulaQuestion[] = "Do you agree to the EULA";
inline constexpr char kEulaRefused[] = "\nTerminal session ending...\n";

// Session and help commands.
inline constexpr char kSmallestTimeout[] = "The smallest timeout value is %u, or 0 for no timeout";
inline constexpr char kShowTimeout[] = "Timeout (sec): %d\n";
inline constexpr char kShowTz[] = "Local TZ:      %s\n";
inline constexpr char kUndefinedTz[] = "<Undefined>";
inline constexpr char kExitQuestion[] = "The loaded layout has been modified, continue without saving?";
inline constexpr char kNotAvailable[] = "'%s' is not available in this release";

// Power, reboot, factory reset and firmware.
inline constexpr char kCurrentVersion[] = "Current firmware version: %d.%d.%d.%d\n";
inline constexpr char kPendingVersion[] = "Pending firmware version: %d.%d.%d.%d\n";
inline constexpr char kFlashActive[] = "Switchboard flashing operation is active.";
inline constexpr char kFlashReady[] = "A new firmware file is ready to be applied.";
inline constexpr char kFlashHint[] = " Use CLI command 'system firmware-flash' to start the flash operation";
inline constexpr char kRebootQuestion[] = "Reboot system";
inline constexpr char kRebootLog[] = "System reboot requested";
inline constexpr char kRebootError[] = "Error rebooting system";
inline constexpr char kFactoryWarning[] =
    "\nWARNING: A factory reset deletes all user settings: layouts, rules, filters, users, groups and the\n"
    "network, time and logging settings. After erasing, the system reboots automatically. After the\n"
    "reboot it takes approximately 4 minutes to initialize the file system before the user interface\n"
    "is available.\n";
inline constexpr char kFactoryQuestion[] = "Continue with factory reset?";
inline constexpr char kFactoryLog[] = "Factory reset requested";
inline constexpr char kFactoryError[] = "Error performing factory reset";
inline constexpr char kNoCapabilities[] = "Unable to retrieve %s capabilities";
inline constexpr char kPowerOffLog[] = "Setting %s power to OFF";
inline constexpr char kPowerOnLog[] = "Setting %s power to ON";
inline constexpr char kPowerLossLog[] = "Setting %s power loss run state to %s";
inline constexpr char kPowerError[] = "Error changing %s power settings\n";
inline constexpr char kShowPowerLoss[] = "\nAC Power Loss: %s\n";
inline constexpr char kNoFlashFirmware[] = "There is no flash firmware available to be applied to the system.\n";
inline constexpr char kFlashQuestion[] = "Apply pending firmware?";
inline constexpr char kFlashCanceled[] = "Flash operation canceled.\n";
inline constexpr char kFlashStarted[] = "Flash operation started.\n";
inline constexpr char kFlashFailed[] = "Failure starting flash operation.\n";

// Alerts, faults and event notices.
inline constexpr char kAlertsHead[] =
    "\nSystem Alert Notifications\n\n"
    "[ID]           Date/Time           Status                Description\n"
    "----- --------------------------- -------- ------------------------------------------\n";
inline constexpr char kAlertRow[] = "[%3u] %s %s.%03u %s  %-7s %s\n";
inline constexpr char kFaultFull[] = "%s %s\n";
inline constexpr char kFaultRaised[] = "%s, %s fault!\n";
inline constexpr char kFaultCleared[] = "%s, %s fault cleared.\n";
inline constexpr char kEventsHead[] = "\nSystem Event Notifications\n";
inline constexpr char kEventWithExtra[] = "%s, %s\n";
inline constexpr char kEventPower[] = "power is %s";
inline constexpr char kFirmwareStarted[] = "\nFirmware upgrade started. Interface no longer available.\n";
inline constexpr char kPowerBack[] =
    "\nPower to the %s was turned on. The full CLI command set was re-enabled.\n";

// Users.
inline constexpr char kUserParameter[] = "Username|ID";
inline constexpr char kUndefinedUserId[] = "undefined user ID %d\n";
inline constexpr char kUndefinedUserName[] = "undefined user name: %s\n";

// Loaded layout: transactions and the save road.
inline constexpr char kTransactionUnderflow[] = "layout transaction ended more often than begun";
inline constexpr char kNoLayoutCapabilities[] = "unable to retrieve capabilities";
inline constexpr char kPortsBothKinds[] = "port/s %s are used as both network and tool ports";
inline constexpr char kTooManyToolPorts[] = "the total number of tool ports (%d) exceeds the maximum available (%d)";
inline constexpr char kNoTransaction[] = "Unable to start transaction";
inline constexpr char kLayoutIdNotFound[] = "Creating new layout ID for layout (%s), layout ID not found on system";
inline constexpr char kUnableToSaveLayout[] = "unable to save layout (%s)";
inline constexpr char kSavedNotActivated[] = "Layout saved but failed to activate";
inline constexpr char kReactivateHint[] = "Reactivate active layout to apply changes\n";
inline constexpr char kErrorActivatingLayout[] = "Error activating layout\n";

// Saved filters and rules named by name or id.
inline constexpr char kFilterParameter[] = "FilterName|FID";
inline constexpr char kRuleParameter[] = "RuleName|RID";
inline constexpr char kUndefinedFilterId[] = "undefined filter ID (%d)\n";
inline constexpr char kUndefinedFilterName[] = "undefined filter name (%s)\n";
inline constexpr char kUndefinedRuleId[] = "undefined rule ID: %d\n";
inline constexpr char kUndefinedRuleName[] = "undefined rule name: %s\n";

// Layout commands, ports, connections and show layout.
inline constexpr char kLayoutParameter[] = "LayoutName";
inline constexpr char kNewLayoutParameter[] = "NewLayoutName";
inline constexpr char kDescriptionParameter[] = "Description";
inline constexpr char kEnableDisableParameter[] = "enable|disable";
inline constexpr char kLayoutWord[] = "layout";
inline constexpr char kConnectionWord[] = "connection";
inline constexpr char kNoLayoutList[] = "Unable to load layout list\n";
inline constexpr char kNoSavedLayouts[] = "No saved layout files are defined.\n";
inline constexpr char kLayoutListRow[] = "%-6s %-*s %s\n";
inline constexpr char kLayoutListStatus[] = "Status";
inline constexpr char kLayoutListName[] = "Layout Name";
inline constexpr char kLayoutListDescription[] = "Layout Description";
inline constexpr char kLayoutListRule[] =
    "------ -------------------------------- ------------------------------------------\n";
inline constexpr char kLayoutListLegend[] = "\nA=Active, L=Loaded for editing, M=Modified\n";
inline constexpr char kClearQuestion[] = "Clear all layout settings for the loaded layout '%s'?";
inline constexpr char kDiscardQuestion[] =
    "The currently loaded layout has been modified, continue and discard changes?";
inline constexpr char kSaveAndActivateQuestion[] = "The currently loaded layout has been modified, save and activate?";
inline constexpr char kDeleteLoadedQuestion[] = "Delete the currently loaded layout?";
inline constexpr char kLayoutAlreadyDefined[] = "Layout name (%s) is already defined";
inline constexpr char kUnableToLoadLayout[] = "Unable to load layout '%s'";
inline constexpr char kLayoutNameExists[] = "Layout name (%s) already exists on the system";
inline constexpr char kSavedLayoutLog[] = "saved layout (%s)";
inline constexpr char kUnableToActivate[] = "Unable to activate layout '%s'";
inline constexpr char kActivatedLayoutLog[] = "activated layout (%s)";
inline constexpr char kLayoutNotOnSystem[] = "Layout (%s) does not exist on the system";
inline constexpr char kDeleteActiveRefused[] = "Layout (%s) is the active layout and cannot be deleted";
inline constexpr char kUnableToDelete[] = "Unable to delete layout (%s)";
inline constexpr char kDeletedLayoutLog[] = "deleted layout (%s)";
inline constexpr char kLayoutExists[] = "Layout (%s) exists on the system";
inline constexpr char kUnableToRename[] = "Unable to rename layout '%s' to '%s'";
inline constexpr char kRenamed[] = "Layout '%s' was renamed to '%s'";

inline constexpr char kConnectionNameParameter[] = "ConnectionName";
inline constexpr char kNetworkPortsParameter[] = "NetworkPortList";
inline constexpr char kToolPortsParameter[] = "ToolPortList";
inline constexpr char kRuleArgParameter[] = "Rule";
inline constexpr char kConnectionArgParameter[] = "ConnectionName|CID";
inline constexpr char kConnectionValueParameter[] = "Connection Command Value";
inline constexpr char kPortListParameter[] = "PortList";
inline constexpr char kPortValueParameter[] = "Port Command Value";
inline constexpr char kConnectionIdValueParameter[] = "ConnectionName|ID";
inline constexpr char kConnectionNameInUse[] = "connection name (%s) is already in use";
inline constexpr char kBadNetworkPorts[] = "invalid network port list";
inline constexpr char kBadToolPorts[] = "invalid tool port list";
inline constexpr char kBadPortList[] = "invalid PortList format";
inline constexpr char kBadPortNumber[] = "Invalid port number (%d)";
inline constexpr char kPortNameTooLong[] = "port name exceeds maximum length (%d)";
inline constexpr char kPortNameText[] = "port name holds a double quote or a control character";
inline constexpr char kRuleNotDefined[] = "rule (%hu) is not defined";
inline constexpr char kRuleNumberNotDefined[] = "rule (%s) is not defined";
inline constexpr char kFiltersWithoutRule[] = "cannot create new filters without a create-rule option";
inline constexpr char kConnectionLimit[] = "cannot create more than %d connections per layout";
inline constexpr char kFilterSaveFailed[] = "Unable to create filter: error saving filter %s";
inline constexpr char kCreatedFilterLog[] = "created filter (%s)";
inline constexpr char kRuleSaveFailed[] = "Unable to create rule: error saving rule %s";
inline constexpr char kCreatedRuleLog[] = "created rule (%s)";
inline constexpr char kCreateRuleRequired[] = "(create-rule) option is required for undefined rule names (%s)";
inline constexpr char kPortRoleNotice[] = "One or more %s ports are not currently configured to be used as %s ports.\n";
inline constexpr char kPortRoleQuestion[] = "Continue and automatically reassign port types when layout is saved?";
inline constexpr char kNetworkWord[] = "network";
inline constexpr char kToolWord[] = "tool";
inline constexpr char kNetworkAndToolWord[] = "network and tool";
inline constexpr char kUndefinedConnectionId[] = "undefined connection ID: %i\n";
inline constexpr char kUndefinedConnectionIdText[] = "undefined connection ID: %s\n";
inline constexpr char kUndefinedConnectionName[] = "undefined connection name: %s\n";

inline constexpr char kShowLayoutHead[] = "Layout settings for layout (%s)\n  %s\n\n";
inline constexpr char kShowLayoutHeadBare[] = "Layout settings for layout (%s)\n\n";
inline constexpr char kNoCapabilitiesLine[] = "Unable to retrieve %s capabilities\n";
inline constexpr char kPortsHead[] =
    "Port Configuration\n"
    "Port     Type     Auto-Neg  Speed  Uplink     Name\n"
    "---- ------------ -------- ------- ------ ---------------------------------------\n";
inline constexpr char kPortRow[] = "[%2u] %12s %8s %7s %6s %s\n";
inline constexpr char kToolUplink[] = "---";
inline constexpr char kNoConnections[] = "No connections defined for this layout.\n";
inline constexpr char kConnectionsHead[] =
    "Connection Configuration\n"
    "CID  Connection Settings\n"
    "---- -------------------------------------------------------\n";
inline constexpr char kConnectionIdCell[] = "[%2hu] ";
inline constexpr char kConnectionNameLabel[] = "Name:  ";
inline constexpr char kUnnamedConnection[] = "<undefined> ID=%hu";
inline constexpr char kQuotedName[] = "\"%s\"";
inline constexpr char kStateLabel[] = "State: ";
inline constexpr char kStateValue[] = "%sd";
inline constexpr char kPortsLabel[] = "Ports: ";
inline constexpr char kPortsValue[] = "%s -> %s";
inline constexpr char kUndefinedPorts[] = "undefined";
inline constexpr char kRuleLabel[] = "Rule:  ";
inline constexpr char kNoRule[] = "<undefined>";
inline constexpr char kInvalidRule[] = "(RID=%hu<invalid>)";
inline constexpr char kRuleNameOnly[] = "%*sRule Name:   %s\n";
inline constexpr char kGlobalHead[] = "\nGlobal Layout Configuration\n";
inline constexpr char kDedupIgnores[] = "Packet deduplication ignores: ";
inline constexpr char kDedupNothing[] = "<nothing>";

#undef PRODUCT

}  // namespace kelsh::msg
