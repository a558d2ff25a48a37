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

// Status displays: faults listing, port counters, clearing alerts and counters.
inline constexpr char kFaultsHead[] =
    "\nSystem Faults\n\n"
    "      Date/Time                          Description\n"
    "----------------------- ------------------------------------------\n";
inline constexpr char kNoCapabilitiesLine[] = "Unable to retrieve %s capabilities\n";
inline constexpr char kInvalidPortList[] = "Invalid PortList value (%s)";
inline constexpr char kPortListParameter[] = "PortList";
inline constexpr char kOptionView[] = "view";
inline constexpr char kOptionFields[] = "fields";
inline constexpr char kOptionRefresh[] = "refresh";
inline constexpr char kRefreshRange[] = "0-3600";
inline constexpr char kNoCounters[] = "Unable to get current counters from system";
inline constexpr char kPortCountsHead[] = "Physical port status and cumulative counts\n\n";
inline constexpr char kPressAnyKey[] = "\nPress any key to stop refresh";
inline constexpr char kPortLabel[] = "P%02u(%s)";
inline constexpr char kCornerRow[] = "Port";
inline constexpr char kCornerColumn[] = "Value";
inline constexpr char kNotCounted[] = "---";
inline constexpr char kSpeedSfp[] = "%s/%s";
inline constexpr char kClearPortParameter[] = "PortList|all";
inline constexpr char kClearAlertParameter[] = "AlertID|AlertIDList|all";
inline constexpr char kAll[] = "all";
inline constexpr char kBadPortList[] = "invalid port list";
inline constexpr char kBadAlertList[] = "error in AlertID list";
inline constexpr char kClearAlertsFailed[] = "unable to clear specified events";

// Time and timestamp trailer settings.
inline constexpr char kReadTimeError[] = "error reading time configuration";
inline constexpr char kWriteTimeError[] = "error writing time configuration";
inline constexpr char kReadTimeErrorCap[] = "Error reading time configuration";
inline constexpr char kWriteTimeErrorCap[] = "Error writing time configuration";
inline constexpr char kUnableReadTime[] = "Unable to read time configuration";
inline constexpr char kUnableWriteTime[] = "Unable to write time configuration";
inline constexpr char kShowSystemTime[] = "System time: %s\n";
inline constexpr char kShowGlobalTz[] = "Global TZ:   %s\n";
inline constexpr char kShowUserTz[] = "User TZ:     %s\n";
inline constexpr char kShowTimeSource[] = "Time source: %s\n";
inline constexpr char kShowNtpHead[] = "\nNTP servers:\n";
inline constexpr char kShowNtpEntry[] = "  [%2d] %s: %s\n";
inline constexpr char kNtpPoolWord[] = "server pool";
inline constexpr char kNtpServerWord[] = "server";
inline constexpr char kNoNtpServers[] = "  No servers defined\n";
inline constexpr char kTrailerHead[] = "Timestamp trailer global settings:\n";
inline constexpr char kTrailerGroup[] = "  Group ID: %d\n";
inline constexpr char kTrailerBox[] = "  Box ID:   %d\n";
inline constexpr char kTimeSourceParameter[] = "Time Source";
inline constexpr char kTimeSourceId[] = "time source";
inline constexpr char kTimeSourceChanged[] = "System time source changed to %s\n";
inline constexpr char kTimeSourceLog[] = "Changed time source to %s";
inline constexpr char kTimeParameter[] = "Time";
inline constexpr char kTimeSourceNotNone[] = "Time source is set to %s. It must be set to NONE in order to set time.";
inline constexpr char kTimeFormat[] = "%m/%d/%Y %H:%M:%S";
inline constexpr char kBadTimeFormat[] = "Invalid date/time format, expects: MM/DD/YYYY HH:MM:SS";
inline constexpr char kSetTimeError[] = "Error setting system time";
inline constexpr char kHostParameter[] = "hostname";
inline constexpr char kNtpExists[] = "Entry with the same name (%s) already exists";
inline constexpr char kNtpFull[] = "Cannot add more than %d entries to the NTP server list";
inline constexpr char kNtpTooLong[] = "Server name exceeds maximum length of %d characters";
inline constexpr char kNtpBadHost[] = "Invalid server name (%s), expecting a host name or an IP address";
inline constexpr char kRestartTimeHint[] = "Restart the time subsystem to apply changes when finished.\n";
inline constexpr char kNtpAddedLog[] = "Added NTP server%s %s";
inline constexpr char kNtpPoolSuffix[] = " pool";
inline constexpr char kHostOrIdParameter[] = "hostname|ID";
inline constexpr char kNtpIndexRange[] = "Index %s is out of range";
inline constexpr char kNtpMissing[] = "NTP entry (%s) does not exist";
inline constexpr char kNtpRemovedLog[] = "Removed NTP server%s %s";
inline constexpr char kGlobalTzParameter[] = "<TZString|clear>";
inline constexpr char kUserTzParameter[] = "TZString|clear";
inline constexpr char kUserOrIdParameter[] = "UserName|UID";
inline constexpr char kClearWord[] = "clear";
inline constexpr char kBadTimeZone[] = "Invalid time zone (%s), expecting a zone name such as Europe/Berlin or UTC";
inline constexpr char kSaveUserTzError[] = "unable to save user TZ setting";
inline constexpr char kRestartingTime[] = "Restarting time subsystem";
inline constexpr char kRestartTimeError[] = "Error restarting time subsystem";
inline constexpr char kTrailerParameter[] = "%s value";
inline constexpr char kBadGroupId[] = "Group ID expects a number (0-15)";
inline constexpr char kBadBoxId[] = "Box ID expects a number (0-31)";

// Users.
inline constexpr char kUserParameter[] = "Username|ID";
inline constexpr char kUndefinedUserId[] = "undefined user ID %d\n";
inline constexpr char kUndefinedUserName[] = "undefined user name: %s\n";

#undef PRODUCT

}  // namespace kelsh::msg
