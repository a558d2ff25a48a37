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

// Layout scripts: export and import.
inline constexpr char kScriptHeader[] = "#\n# Exported layout configuration\n#\n";
inline constexpr char kScriptMaker[] = "Copyright Ostrel Solutions Inc. All rights reserved.";
inline constexpr char kScriptCliVersion[] = "1.0";
inline constexpr char kScriptDateFormat[] = "%m/%d/%Y %H:%M:%S %Z";
inline constexpr char kExportNotSaved[] = "The loaded layout must first be saved";
inline constexpr char kExportNoLayout[] = "layout name '%s' does not exist";
inline constexpr char kExportError[] = "error exporting layout '%s'";
inline constexpr char kExportNotCarried[] =
    "Layout export refused: the %s '%s' holds an unescaped double quote, a control character or a trailing "
    "backslash, which a layout script cannot carry";
inline constexpr char kExportFileOpen[] = "Unable to create layout export file '%s': %d - %s";
inline constexpr char kImportPaste[] =
    "Paste layout configuration now. Press Ctrl-X to cancel or Ctrl-W to accept and import pasted layout "
    "configuration.\n";
inline constexpr char kImportStartedCli[] = "Layout import operation started from CLI";
inline constexpr char kImportSucceeded[] =
    "Layout import operation succeeded creating 1 layout, %d rules and %d filters";
inline constexpr char kImportCanceled[] = "\nImport operation canceled\n";
inline constexpr char kImportOperationFailed[] = "Import operation failed";
inline constexpr char kImportSyntaxError[] = "Layout import syntax error with line (%d): '%s'";
inline constexpr char kImportCommandFailure[] = "Command failure during layout import (%s), command: %s";
inline constexpr char kImportExecutionError[] = "Layout import execution error with line (%d): %s";
inline constexpr char kImportRemoving[] = "Removing resources created by layout import";

// Rule and filter arguments.
inline constexpr char kFilterNameParameter[] = "FilterName";
inline constexpr char kFilterContentParameter[] = "FilterContent";
inline constexpr char kFilterDescParameter[] = "FilterDesc";
inline constexpr char kRuleNameParameter[] = "Rulename";
inline constexpr char kFilterWord[] = "filter";
inline constexpr char kRuleWord[] = "rule";
inline constexpr char kFilterNeedsValue[] = "Filters must contain a BPF filter value";
inline constexpr char kFilterContentError[] = "Error with filter content: %s";
inline constexpr char kCreateFilterPrefix[] = "create-filter=";
inline constexpr char kCreateRulePrefix[] = "create-rule=";
inline constexpr char kCreateFilterNotAllowed[] = "option create-filter is not allowed";
inline constexpr char kCreateFilterInvalid[] = "invalid value '%s' with option '%s': %s\n";
inline constexpr char kCreateRuleTwice[] = "Id (create-rule) cannot be defined more than once";
inline constexpr char kCreateRuleInvalid[] = "invalid value (%s) with option (%s): %s";
inline constexpr char kCreateRuleRequired[] = "(create-rule) option is required for undefined rule names (%s)";
inline constexpr char kInvalidTrimLength[] = "invalid trim length value: %s";
inline constexpr char kTooManyCreateFilters[] = "reached maximum number of create filters";
inline constexpr char kCreateFilterNeedsString[] = "Filters must contain a BPF filter string";
inline constexpr char kCreateFilterExtra[] = "unrecognized argument following the Filter Description";
inline constexpr char kCreateFilterTokenTooLong[] = "filter name exceeds maximum size";
inline constexpr char kUnmatchedQuote[] = "unmatched quote";
inline constexpr char kMissingFilterName[] = "missing Filter Name";
inline constexpr char kMissingFilterContent[] = "missing Filter Content";
inline constexpr char kRuleAlreadyDefined[] = "create connection already references a defined rule (%s)";
inline constexpr char kMissingRuleName[] = "missing RuleName";
inline constexpr char kRuleNameTooLong[] = "RuleName exceeds maximum length (%d)";
inline constexpr char kCreateRuleDiffers[] = "create-rule name (%s) differs from referenced rule (%s)";
inline constexpr char kRuleDescTooLong[] = "RuleDesc exceeds maximum length (%d)";
inline constexpr char kRuleExists[] = "Rule %s already exists\n";
inline constexpr char kMaxRules[] = "Maximum number of saved rules reached (%d)\n";
inline constexpr char kFilterExists[] = "Filter '%s' already exists\n";
inline constexpr char kMaxFilters[] = "Maximum number of saved filters reached (%d)\n";
inline constexpr char kFilterNotReferenced[] = "Error: Filter '%s' was not referenced by the rule filter value\n";
inline constexpr char kTooManyNewFilters[] = "Error: The number of new filters (%d) will exceed the total limit of %d\n";
inline constexpr char kInvalidConversationType[] = "Invalid conversation type (%s)";
inline constexpr char kWarnTrim[] = "WARNING - Packet trimming must also be enabled for %s to take affect.\n";
inline constexpr char kWarnBalance[] = "WARNING - Load balancing must also be enabled for %s to take affect.\n";
inline constexpr char kWarnTrailer[] = "WARNING - Trailer must also be enabled for %s to take affect.\n";
// A text that a layout script could not carry (CR, LF, other control characters).
inline constexpr char kControlCharacters[] = "Invalid %s value - the value must not contain control characters";

// Rule and filter printers.
inline constexpr char kRuleIdColumn[] = "[%2u] ";
inline constexpr char kRuleNameLabel[] = "Rule Name:   ";
inline constexpr char kRuleDescLabel[] = "Description: ";
inline constexpr char kRuleSettingsLabel[] = "Settings:    ";
inline constexpr char kRuleUsedByLabel[] = "Used By:     ";
inline constexpr char kRuleFilterLabel[] = "Rule Filter: \"";
inline constexpr char kFilterNameLabel[] = "Filter Name:  ";
inline constexpr char kFilterDescLabel[] = "Description:  ";
inline constexpr char kFilterValueLabel[] = "Filter Value: \"";
inline constexpr char kUndefinedRecordName[] = "<undefined> ID=%u";
inline constexpr char kNotUsed[] = "<not used>";
inline constexpr char kLoadBalancedConversation[] = "Load Balanced (Type=%s:%s)";
inline constexpr char kLoadBalanced[] = "Load Balanced (Type=%s)";
inline constexpr char kDedup[] = "Dedup";
inline constexpr char kTrimLen[] = "Trim (Len=%u)";
inline constexpr char kAppendTrailer[] = "Append Trailer (%s)";
inline constexpr char kExcludesUplink[] = "Excludes uplink ports";
inline constexpr char kIncludesUplink[] = "Includes uplink ports";

// Rule and filter commands.
inline constexpr char kFilterValueParameter[] = "Filter Command Value";
inline constexpr char kRuleValueParameter[] = "%s value";
inline constexpr char kOutOfMemory[] = "Out of memory error";
inline constexpr char kUnableToCreateFilter[] = "Unable to create filter: error saving filter %s";
inline constexpr char kUnableToCreatingFilter[] = "Unable to creating filter (%s)";
inline constexpr char kCreatedFilter[] = "created filter (%s)";
inline constexpr char kRuleContentError[] = "Error with rule filter content: %s";
inline constexpr char kErrorSavingRule[] = "Error saving rule %s";
inline constexpr char kCreatedRule[] = "created rule (%s)";
inline constexpr char kFiltersHead[] =
    "System defined saved filters\nFID  Filter Settings\n---- -------------------------------------------------------\n";
inline constexpr char kRulesHead[] =
    "System defined saved rules\nRID  Rule Settings\n---- -------------------------------------------------------\n";
inline constexpr char kErrorLoadingFilters[] = "Error loading filter list\n";
inline constexpr char kErrorLoadingRules[] = "Error loading rule list\n";
inline constexpr char kDeleteFilterQuestion[] =
    "Continue and replace all references with the filter value in all save filters and rules?";
inline constexpr char kErrorDeletingFilter[] = "error deleting filter (%s)";
inline constexpr char kDeletedFilter[] = "deleted filter (%s)";
inline constexpr char kRuleInUse[] = "rule (%s) is in use by one or more layouts";
inline constexpr char kUnableToDeleteRule[] = "unable to delete rule (%s)";
inline constexpr char kDeletedRule[] = "deleted rule (%s)";
inline constexpr char kFilterValueTooLong[] = "Filter value exceeds maximum length (%d)";
inline constexpr char kFilterValueError[] = "Error with filter value: %s\n";
inline constexpr char kRenameFilterQuestion[] = "Continue and update all references in save filters and rules?";
inline constexpr char kUnableToLoadFilter[] = "unable to load filter (%s)";
inline constexpr char kFilterNameInUse[] = "filter name (%s) is already used by another filter";
inline constexpr char kModifiedFilter[] = "modified filter (%s)";
inline constexpr char kErrorSavingFilter[] = "error saving filter (%s)";
inline constexpr char kRuleValueTooLong[] = "rule value exceeds maximum length (%d)";
inline constexpr char kRuleValueError[] = "Error with rule filter value: %s\n";
inline constexpr char kExpectingNumber[] = "expecting a number for %s";
inline constexpr char kUnableToLoadRule[] = "unable to load rule (%s)";
inline constexpr char kRuleNameUsed[] = "rule name is already used";
inline constexpr char kModifiedRule[] = "modified rule (%s)";
inline constexpr char kErrorSavingRuleModify[] = "error saving rule (%s)";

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
