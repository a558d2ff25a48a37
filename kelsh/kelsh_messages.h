// kelsh_messages.h - every fixed text the shell prints or logs, in one place,
// used by the code and the tests alike.
#pragma once

#include "kelsh_state.h"

namespace kelsh::msg {

// Expands to the product name for joining with neighbouring literals at compile time, so
// KELSH_PRODUCT_NAME must stay a string literal; a const char* variable would not compile there. A
// macro ignores the namespace, which is why it is undefined again at the bottom of the header.
#define PRODUCT KELSH_PRODUCT_NAME

// Start-up and run modes.
inline constexpr char kStarting[] = "Starting %s";
// Takes the run mode's text, like kStarting. KelshMain logs it for every mode but help, which
// returns before the log is opened, and it is logged even when a library failed to come up.
inline constexpr char kEnding[] = "Ending %s";
// Logged just before the exit code becomes KELSH_EXIT_USAGE. The actual reason, such as
// kFormatAuth or kUnknownParameter, is already in the log by then, so this text needs no detail.
inline constexpr char kInvalidRunMode[] = "CLI shutting down, invalid run mode";
// Stands for a null result from cliCreate. RunSessionMode then returns KELSH_EXIT_RESOURCES, and
// KelshMain skips cliDestroy because g_pCLI is still null.
inline constexpr char kCliInitError[] = "CLI error initializing cli system";
// RunSessionMode checks for an upgrade after creating the session but before loading the layout.
// The session object exists at that point, and KelshMain still destroys it on the way out.
inline constexpr char kFirmwareUpgrading[] = "Firmware upgrade in progress, interface not available.";
// After this error the terminal session returns before any event callback is set and before
// cliRun. g_bEventLockCreated stays false, so KelshMain does not destroy a mutex that was never
// made.
inline constexpr char kMutexError[] = "Error creating mutex";
// RunLayoutScriptMode picks this or kImportPowerOff inside one log call that passes the product
// name, so both must keep exactly one %s.
inline constexpr char kExportPowerOff[] = "Layout export is not allowed when %s is powered off";
inline constexpr char kImportPowerOff[] = "Layout import is not allowed when %s is powered off";
// The layout name comes first and the file second. Both are strings, so the compiler would not
// notice them being swapped.
inline constexpr char kExportStarting[] = "Starting export of layout '%s' to file '%s'";
inline constexpr char kImportStarting[] = "Starting import of layout file '%s'";
// Formatted into a 128-byte buffer together with the result code's text. The fixed part takes 22
// characters, which leaves 105 for that text before snprintf cuts it.
inline constexpr char kExportFailed[] = "Layout export failed: %s";
// Shares its call and buffer with kExportFailed, so the two need the same single %s. An import
// that ends with KELSH_EXIT_SYNTAX is logged with this text but raises no alert, while other
// import failures do both.
inline constexpr char kImportFailed[] = "Layout import failed: %s";
// Passed as an argument to "%s" and not as the format itself, so it takes no values. kImportDone
// is handled the same way.
inline constexpr char kExportDone[] = "Layout export finished without error";
inline constexpr char kImportDone[] = "Layout import finished without error";
// Written to stderr at the very end of KelshMain, after the libraries are down, and only for a
// result other than KELSH_EXIT_OK. It carries its own newline because fprintf adds none.
inline constexpr char kExitText[] = "kelsh: %s\n";
// ParseCommandLine only stores a pointer to this text, since the log is not open yet; KelshMain
// logs it later. The count it checks leaves out the program and the option, so -auth with a name
// and a password means argc is 4 and the count is 2.
inline constexpr char kFormatAuth[] = "kelsh: expected format: -auth <username> <password>";
// Chosen when the count after the option is not 2, that is when argc is not 4.
inline constexpr char kFormatExport[] = "kelsh: expected format: -exportlayout <layoutname> <exportfilename>";
// Chosen when the count after the option is not 1, so a valid call has argc 3.
inline constexpr char kFormatImport[] = "kelsh: expected format: -importlayout <importfilename>";
inline constexpr char kFormatHelp[] = "kelsh: expected format: -help";
inline constexpr char kFormatCmdHelp[] = "kelsh: expected format: -cmdhelp";
inline constexpr char kFormatCmdUsage[] = "kelsh: expected format: -cmdusage";
// Unlike the format reminders above, this one has a %s. ParseCommandLine therefore also sets
// g_pszCmdLineErrorArg, and KelshMain tests that pointer first so that the text is used as a
// format with its argument and is not printed with a bare %s.
inline constexpr char kUnknownParameter[] = "kelsh: unknown parameter: %s";
// PrintUsage adds a newline after each element, so the elements end without one. The first element
// is two adjacent literals with no comma between them, joined into a single two-line entry; a
// comma there would make two entries and print an empty line between them. A new run mode needs a
// line here as well as a branch in ParseCommandLine.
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
// Names neither the user nor the character. RunAuthMode logs it for a decoded byte below 32 or
// equal to 127, or when the text is shorter than its decoded length: hex 6100 gives two bytes, but
// strlen sees 1, so it is refused. The credentials are then not checked at all.
inline constexpr char kAuthBadText[] = "User name or password holds a character that is not allowed";
inline constexpr char kNoPermissions[] = "User: '%s' does not have any permissions defined";
// Covers two cases in LookupLoginUser: the user's own login flag is off, or the lookup gave
// permission 0. The shell does not end here; the session just starts in the state that asks for a
// user name.
inline constexpr char kLoginDisabled[] = "User: '%s' may not log in";
// Opens with a newline to leave the current line. kFlashBannerEnd omits it because
// kFlashBannerText already ends its own line.
inline constexpr char kFlashBannerRule[] = "\n*************************************************\n";
inline constexpr char kFlashBannerText[] = "%s flash operation is starting - terminating CLI\n";
inline constexpr char kFlashBannerEnd[] = "*************************************************\n";
// BuildBanner appends the firmware version directly after this text, so the closing newline is
// what puts the version on a line of its own.
inline constexpr char kBannerHead[] = PRODUCT "\nOstrel Solutions Inc.\n";
// Adds 7 characters around the status. A status that fills its 256-byte buffer holds 255
// characters, and 255 + 7 + 1 for the terminator is 263, within the 300-byte note buffer.
// BuildBanner uses a firmware status in preference to the power-off text, so one note at most is
// shown.
inline constexpr char kBannerNote[] = "\n** %s **";
// The product name is built in at compile time, so this text takes no argument, unlike
// kExportPowerOff, which receives the name through %s.
inline constexpr char kTapPowerOff[] =
    "Power to the " PRODUCT " is turned off. Use CLI command 'system power on' to re-enable power.";
// Takes a path, a number and a text in that order. The tail "%d - %s" is the same in
// kEulaOpenFailedLog and kExportFileOpen.
inline constexpr char kCfgOpenError[] = "Unable to open CLI config file <%s>: %d - %s";
// The single %s becomes the file's base name: alice gives /var/kelsh/alice.cfg. The directory is
// spelled out here and again in kHistoryDir, so moving it means changing both.
inline constexpr char kCfgPathFormat[] = "/var/kelsh/%s.cfg";
inline constexpr char kCfgTimeout[] = "timeout";
inline constexpr char kCfgTz[] = "tz";
inline constexpr char kCfgLanguage[] = "language";
// Not used as it stands: RunSessionMode passes it and kHistoryDir through TavixRootedPath and
// gives the results to cliCreate.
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
// When ShowEULA returns false the terminal mode returns KELSH_EXIT_OK, before the event lock and
// callbacks are set up. Declining is therefore not an error, and kExitText is not printed.
inline constexpr char kEulaRefused[] = "\nTerminal session ending...\n";

// Session and help commands.
inline constexpr char kSmallestTimeout[] = "The smallest timeout value is %u, or 0 for no timeout";
// The label is 15 characters with its blanks, the same as in kShowTz, so the two values start in
// the same column.
inline constexpr char kShowTimeout[] = "Timeout (sec): %d\n";
inline constexpr char kShowTz[] = "Local TZ:      %s\n";
inline constexpr char kUndefinedTz[] = "<Undefined>";
inline constexpr char kExitQuestion[] = "The loaded layout has been modified, continue without saving?";

// Power, reboot, factory reset and firmware.
inline constexpr char kCurrentVersion[] = "Current firmware version: %d.%d.%d.%d\n";
// Takes four ints, so 2, 4, 0 and 17 read as 2.4.0.17. "Pending" and "Current" have the same
// length, which lines the two versions up when they are shown one above the other.
inline constexpr char kPendingVersion[] = "Pending firmware version: %d.%d.%d.%d\n";
inline constexpr char kFlashActive[] = "Switchboard flashing operation is active.";
inline constexpr char kFlashReady[] = "A new firmware file is ready to be applied.";
// Begins with a blank so that it can follow a finished sentence such as kFlashReady on the same
// line. Printed alone it would be indented by one.
inline constexpr char kFlashHint[] = " Use CLI command 'system firmware-flash' to start the flash operation";
inline constexpr char kRebootQuestion[] = "Reboot system";
inline constexpr char kRebootLog[] = "System reboot requested";
inline constexpr char kRebootError[] = "Error rebooting system";
// One text made of adjacent literals. The lines break where \n stands and not where the source
// lines end. The question itself is kept apart in kFactoryQuestion.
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
// The name of the device comes first and the new state second, matching the place of the name in
// kPowerOffLog and kPowerOnLog.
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
// Seven values in order, ending with the status and the description. %03u keeps the fraction at
// three digits: 7 prints as .007, where a plain %u would give .7 and read as seven tenths. The two
// blanks before a 7-wide status take the room of one blank and the 8 dashes in kAlertsHead, so the
// description column still lines up. Longer values are not cut; they push the rest to the right.
inline constexpr char kAlertRow[] = "[%3u] %s %s.%03u %s  %-7s %s\n";
inline constexpr char kFaultFull[] = "%s %s\n";
// Takes two strings, and the word "fault" is part of the text, so the second string should not
// bring it. kFaultFull has no such word and prints its two strings as they are.
inline constexpr char kFaultRaised[] = "%s, %s fault!\n";
inline constexpr char kFaultCleared[] = "%s, %s fault cleared.\n";
inline constexpr char kEventsHead[] = "\nSystem Event Notifications\n";
inline constexpr char kEventWithExtra[] = "%s, %s\n";
inline constexpr char kEventPower[] = "power is %s";
inline constexpr char kFirmwareStarted[] = "\nFirmware upgrade started. Interface no longer available.\n";
// Needs the product name as an argument, unlike kTapPowerOff, and starts with a newline because a
// notice can arrive while other output is on the line.
inline constexpr char kPowerBack[] =
    "\nPower to the %s was turned on. The full CLI command set was re-enabled.\n";

// Status displays: faults listing, port counters, clearing alerts and counters.
inline constexpr char kFaultsHead[] =
    "\nSystem Faults\n\n"
    "      Date/Time                          Description\n"
    "----------------------- ------------------------------------------\n";
// Has the wording of kNoCapabilities plus a newline. The one without is for callers that end the
// line themselves; mixing them up gives a missing or a doubled line break.
inline constexpr char kNoCapabilitiesLine[] = "Unable to retrieve %s capabilities\n";
inline constexpr char kInvalidPortList[] = "Invalid PortList value (%s)";
inline constexpr char kPortListParameter[] = "PortList";
inline constexpr char kOptionView[] = "view";
inline constexpr char kOptionFields[] = "fields";
inline constexpr char kOptionRefresh[] = "refresh";
// This is wording only and enforces nothing. If the accepted refresh values change, this text has
// to be changed with the check.
inline constexpr char kRefreshRange[] = "0-3600";
inline constexpr char kNoCounters[] = "Unable to get current counters from system";
inline constexpr char kPortCountsHead[] = "Physical port status and cumulative counts\n\n";
inline constexpr char kPressAnyKey[] = "\nPress any key to stop refresh";
// Two digits with a leading zero keep labels equally wide up to port 99: port 3 gives P03 and port
// 12 gives P12, each followed by the string in parentheses.
inline constexpr char kPortLabel[] = "P%02u(%s)";
inline constexpr char kCornerRow[] = "Port";
inline constexpr char kCornerColumn[] = "Value";
inline constexpr char kNotCounted[] = "---";
inline constexpr char kSpeedSfp[] = "%s/%s";
inline constexpr char kClearPortParameter[] = "PortList|all";
inline constexpr char kClearAlertParameter[] = "AlertID|AlertIDList|all";
// The same word is written inside kClearPortParameter and kClearAlertParameter, which name the
// parameter to the user. Keep the three in step.
inline constexpr char kAll[] = "all";
inline constexpr char kBadPortList[] = "invalid port list";
inline constexpr char kBadAlertList[] = "error in AlertID list";
inline constexpr char kClearAlertsFailed[] = "unable to clear specified events";

// Time and timestamp trailer settings.
inline constexpr char kReadTimeError[] = "error reading time configuration";
inline constexpr char kWriteTimeError[] = "error writing time configuration";
// Differs from kReadTimeError only in its capital letter. kWriteTimeErrorCap pairs with
// kWriteTimeError in the same way, so a change of wording belongs in both forms.
inline constexpr char kReadTimeErrorCap[] = "Error reading time configuration";
inline constexpr char kWriteTimeErrorCap[] = "Error writing time configuration";
inline constexpr char kUnableReadTime[] = "Unable to read time configuration";
inline constexpr char kUnableWriteTime[] = "Unable to write time configuration";
// This label and those of kShowGlobalTz, kShowUserTz and kShowTimeSource are each padded to 13
// characters so that the values share a column.
inline constexpr char kShowSystemTime[] = "System time: %s\n";
inline constexpr char kShowGlobalTz[] = "Global TZ:   %s\n";
inline constexpr char kShowUserTz[] = "User TZ:     %s\n";
inline constexpr char kShowTimeSource[] = "Time source: %s\n";
inline constexpr char kShowNtpHead[] = "\nNTP servers:\n";
// Takes a number and two strings: 3, server and ntp1 print as "  [ 3] server: ntp1". The width of
// 2 keeps the brackets aligned up to 99.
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
// The %s is the name of the source now in use, which tells the user what has to be changed to NONE
// first.
inline constexpr char kTimeSourceNotNone[] = "Time source is set to %s. It must be set to NONE in order to set time.";
// A pattern in the notation of strftime and strptime: month before day, four-digit year, 24-hour
// clock. kBadTimeFormat spells the same order out for the user, and kScriptDateFormat repeats it
// with a zone name added, so the three should agree.
inline constexpr char kTimeFormat[] = "%m/%d/%Y %H:%M:%S";
inline constexpr char kBadTimeFormat[] = "Invalid date/time format, expects: MM/DD/YYYY HH:MM:SS";
inline constexpr char kSetTimeError[] = "Error setting system time";
inline constexpr char kHostParameter[] = "hostname";
inline constexpr char kNtpExists[] = "Entry with the same name (%s) already exists";
inline constexpr char kNtpFull[] = "Cannot add more than %d entries to the NTP server list";
// %d takes an int, so a limit computed with sizeof has to be cast before it is passed.
inline constexpr char kNtpTooLong[] = "Server name exceeds maximum length of %d characters";
inline constexpr char kNtpBadHost[] = "Invalid server name (%s), expecting a host name or an IP address";
inline constexpr char kRestartTimeHint[] = "Restart the time subsystem to apply changes when finished.\n";
// There is no blank before the first %s on purpose. kNtpPoolSuffix brings its own, giving "Added
// NTP server pool ntp1", while an empty suffix gives "Added NTP server ntp1" with a single blank.
inline constexpr char kNtpAddedLog[] = "Added NTP server%s %s";
// The leading blank is needed by kNtpAddedLog and kNtpRemovedLog; without it they would read
// "serverpool".
inline constexpr char kNtpPoolSuffix[] = " pool";
inline constexpr char kHostOrIdParameter[] = "hostname|ID";
// Takes the index as a string and not as a number, so it can repeat what was typed, even a value
// too large for an int.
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
// A format and not a finished name, unlike kTimeParameter: it has to be filled in before it is
// shown as a parameter. kValueParameter and kRuleValueParameter have the same form.
inline constexpr char kTrailerParameter[] = "%s value";
// The limits are typed into the text here and in kBadBoxId. They allow 16 group values (four bits)
// and 32 box values (five bits), and must be edited together with whatever check they describe.
inline constexpr char kBadGroupId[] = "Group ID expects a number (0-15)";
inline constexpr char kBadBoxId[] = "Box ID expects a number (0-31)";

// Users.
inline constexpr char kUserParameter[] = "Username|ID";
inline constexpr char kUndefinedUserId[] = "undefined user ID %d\n";
inline constexpr char kUndefinedUserName[] = "undefined user name: %s\n";
inline constexpr char kGroupParameter[] = "GroupName|ID";
// Takes the ID as an int and ends the line. kListUndefinedGroupId reports the same problem with
// the ID as a string and without a newline, so the two cannot be swapped: an int passed for %s is
// undefined behaviour.
inline constexpr char kUndefinedGroupId[] = "undefined group ID %d\n";
inline constexpr char kUndefinedGroupName[] = "undefined group name: %s\n";
inline constexpr char kListUndefinedGroupId[] = "undefined group ID (%s)";
inline constexpr char kListUndefinedGroupName[] = "undefined group name (%s)";
// Starts with a verb and has no newline, so it reads as the tail of a longer message and not as a
// sentence of its own.
inline constexpr char kListTooManyGroups[] = "exceeds maximum number of groups per user (%d)";
inline constexpr char kListGroupTwice[] = "group (%s) is listed more than once";
inline constexpr char kListGroupTooLong[] = "group name exceeds maximum size";
inline constexpr char kListUnmatchedQuote[] = "unmatched quote";
inline constexpr char kListNoGroups[] = "no groups defined";
inline constexpr char kEnterPassword[] = "Enter password: ";
inline constexpr char kReenterPassword[] = "Reenter password: ";
inline constexpr char kPasswordsDiffer[] = "Passwords did not match\n";
// Only the upper limit is an argument. The lower limit of 2 is fixed in the text and has to follow
// the check by hand.
inline constexpr char kPasswordLength[] = "Password length must be 2 to %d characters in length\n";
// Each of the first two headings takes 21 characters with its blanks, the room of a "%-20s " cell.
// kGroupsHead uses the same stops, and kGroupRow has exactly such cells.
inline constexpr char kUsersHead[] = "User(User ID)        Groups(Group ID)     Settings - Description\n";
inline constexpr char kGroupsHead[] = "Group(Group ID)      Permission           Settings - Description\n";
// Gives a cell such as ops(12). Three characters or more go to the parentheses and number, so a
// long name can overrun a 20-wide column, which pads but does not cut.
inline constexpr char kNameAndId[] = "%s(%d)";
// The last two strings touch each other, so any blank or dash between them has to be part of the
// values passed in.
inline constexpr char kUserRow[] = "Login %s, %s authenticated %s%s\n";
// Two padded cells, then three strings printed after "Login" with nothing between them. Separators
// must come with the strings, including the one before a description.
inline constexpr char kGroupRow[] = "%-20s %-20s Login %s%s%s\n";
inline constexpr char kUserNameInUse[] = "username (%s) is already defined";
inline constexpr char kUserNameInvalid[] = "username (%s) is invalid";
inline constexpr char kGroupNameInUse[] = "group name (%s) is already defined";
inline constexpr char kGroupNameInvalid[] = "group name (%s) is invalid";
inline constexpr char kInvalidPermissionSet[] = "invalid permission set (%s)";
inline constexpr char kNoPrivCreateUser[] = "insufficient privileges to create administrator user (%s)";
inline constexpr char kNoPrivCreateGroup[] = "insufficient privileges to create administrator group (%s)";
inline constexpr char kNoPrivDeleteUser[] = "insufficient privileges to delete administrator user (%s)";
inline constexpr char kNoPrivDeleteGroup[] = "insufficient privileges to delete administrator group (%s)";
inline constexpr char kNoPrivUpdateUser[] = "insufficient privileges to update administrator user (%s)";
inline constexpr char kNoPrivModifyGroup[] = "insufficient privileges to modify administrator group (%s)";
inline constexpr char kNoPrivGrantUser[] = "insufficient privileges to grant administrator to user (%s)";
inline constexpr char kNoPrivGrantGroup[] = "insufficient privileges to grant administrator to group (%s)";
// The form for the log: no newline and the name in parentheses. kCreatedUser is the form for the
// screen and ends its line. The group and delete messages below come in the same pairs.
inline constexpr char kCreatedUserLog[] = "created user (%s)";
inline constexpr char kCreatedUser[] = "Created user %s\n";
inline constexpr char kCreateUserError[] = "unable to create user";
inline constexpr char kCreatedGroupLog[] = "created group (%s)";
inline constexpr char kCreatedGroup[] = "Created group %s\n";
inline constexpr char kCreateGroupError[] = "unable to create group %s";
inline constexpr char kDeletedUserLog[] = "deleted user %s";
inline constexpr char kDeletedUser[] = "User %s was deleted\n";
inline constexpr char kDeleteUserError[] = "unable to delete user %s";
inline constexpr char kDeletedGroupLog[] = "deleted group %s";
inline constexpr char kDeletedGroup[] = "Group %s was deleted\n";
inline constexpr char kDeleteGroupError[] = "unable to delete group %s";
inline constexpr char kRemotePasswordRefused[] = "Passwords cannot be changed for remotely authenticated users.";
// User first, group second, as in kNotMember. Both are strings, so a swap would compile and tell
// the user the reverse.
inline constexpr char kAlreadyMember[] = "user (%s) already belongs to group (%s)";
inline constexpr char kTooManyUserGroups[] = "user (%s) cannot belong to more than %d groups";
inline constexpr char kProtectedGroupAdd[] = "Groups cannot be added to this account";
inline constexpr char kNotMember[] = "user (%s) does not belong to group (%s)";
inline constexpr char kProtectedGroupRemove[] = "Groups cannot be removed from this account";
inline constexpr char kProtectedLoginUser[] = "Cannot disable login for this user";
inline constexpr char kProtectedRemote[] = "This user must always be locally authenticated";
// The first name is the one who may set the password and the second is the account it belongs to.
inline constexpr char kOnlyOwnerPassword[] = "Only %s can set the password for %s";
inline constexpr char kSetPasswordError[] = "Unable to set user password";
inline constexpr char kUpdatedUserLog[] = "updated user (%s)";
inline constexpr char kUpdateUserError[] = "Unable to update user (%s)";
inline constexpr char kProtectedPermission[] = "This permission setting is not allowed on this group";
inline constexpr char kProtectedLoginGroup[] = "Login cannot be disabled for this group";
inline constexpr char kUpdatedGroupLog[] = "updated group (%s)";
inline constexpr char kUpdateGroupError[] = "unable to update group (%s)";

// Network and logging settings.
inline constexpr char kNetConfiguredHead[] = "\nConfigured network settings\n\n";
inline constexpr char kNetActiveHead[] = "\nActive network settings\n\n";
// Labels in this display are padded to 24 characters, the length of the longest one, kNetPrefix,
// with its indent and blank. A longer label would mean padding all the others again.
inline constexpr char kNetHostname[] = "Hostname:               %s\n";
inline constexpr char kNetIpv4Head[] = "IPv4 Settings\n";
inline constexpr char kNetIpv6Head[] = "IPv6 Settings\n";
inline constexpr char kNetDhcp[] = "  DHCP:                 %s\n";
inline constexpr char kNetAddress[] = "  Address:              %s\n";
inline constexpr char kNetSubnet[] = "  Subnet mask:          %s\n";
inline constexpr char kNetGateway[] = "  Gateway:              %s\n";
inline constexpr char kNetDns1[] = "  DNS server 1:         %s\n";
inline constexpr char kNetDns2[] = "  DNS server 2:         %s\n";
inline constexpr char kNetIpv6Disabled[] = "  IPv6 disabled\n";
inline constexpr char kNetPrefix[] = "  Subnet prefix length: %d\n";
inline constexpr char kNetDns6First[] = "  DNS Server 1:         %s\n";
inline constexpr char kNetDns6Second[] = "  DNS Server 2:         %s\n";
inline constexpr char kNetIpv4Gateway[] = "  IPv4 Gateway:         %s\n";
inline constexpr char kNetIpv6Gateway[] = "  IPv6 Gateway:         %s\n";
inline constexpr char kNetDnsServer[] = "  DNS Server:           %s\n";
inline constexpr char kNetUndefined[] = "undefined";
inline constexpr char kEnabled[] = "Enabled";
inline constexpr char kDisabled[] = "Disabled";
inline constexpr char kAddressWithMask[] = "%s mask %s";
// Joins an address and its prefix length, so a length of 64 ends in /64. kAddressWithMask is the
// form for a mask given as text.
inline constexpr char kAddressWithPrefix[] = "%s/%d";
inline constexpr char kValueParameter[] = "%s value";
// The same word as kClearWord, which serves the time settings. Changing one alone would leave the
// shell with two different words for clearing a value.
inline constexpr char kClear[] = "clear";
inline constexpr char kInvalidIpv4[] = "invalid IPv4 format";
inline constexpr char kInvalidIpv6[] = "invalid IPv6 format";
// Both ends count as valid in this wording: 128 is the full length of an IPv6 address in bits, and
// 0 matches every address.
inline constexpr char kPrefixRange[] = "expecting a number between 0 and 128";
inline constexpr char kIpv4WriteError[] = "Error writing IPv4 network settings";
inline constexpr char kIpv6WriteError[] = "Error writing IPv6 network settings";
inline constexpr char kIpv4Changed[] = "Changed IPv4 network interface setting '%s' to %s";
inline constexpr char kIpv6Changed[] = "Changed IPv6 network interface setting '%s' to %s";
// A changed setting is stored but not yet in force, hence the hint. That is also why the shell can
// show configured and active settings under separate headings.
inline constexpr char kNetRestartHint[] = "Restart the network to apply changes when finished.\n";
inline constexpr char kInvalidHostName[] = "invalid host name (%s)";
inline constexpr char kHostnameError[] = "error modifying network interface hostname";
inline constexpr char kHostnameChanged[] = "modified network interface hostname";
inline constexpr char kNetRestartQuestion[] = "Restarting will disconnect your session, continue restart?";
inline constexpr char kNetRestartLog[] = "restarting network interface";
inline constexpr char kNetRestartError[] = "Error restarting network interface";
inline constexpr char kRemotePortName[] = "remote port";
inline constexpr char kInvalidRemoteHost[] = "invalid host (%s)";
// The length limits are part of the text, so they have to be changed by hand along with the check.
inline constexpr char kInvalidCommunity[] = "invalid community (%s), expecting 1 to 31 printable characters without blanks";
inline constexpr char kLogReadError[] = "unable to read remote log and SNMP settings";
inline constexpr char kLogWriteError[] = "unable to write remote log and SNMP settings";
inline constexpr char kLogRestartHint[] = "Restart the log to apply changes when finished.\n";
inline constexpr char kLogUpdated[] = "updated remote log and SNMP settings";
inline constexpr char kLogRestarting[] = "Restarting remote log and snmp";
inline constexpr char kLogRestartError[] = "Error restarting remote log and snmp";
// Says the same as kLogReadError, but starts with a capital and ends its line, as text printed
// directly needs.
inline constexpr char kLogShowReadError[] = "Unable to read remote log and SNMP settings\n";
inline constexpr char kLogRemoteHead[] = "Remote log settings:\n";
inline constexpr char kLogSnmpHead[] = "SNMP settings:\n";
// The labels from here to kLogCommunity are padded to 22 characters, the length of
// kLogThreshold's, so that the values line up.
inline constexpr char kLogEnabled[] = "  Enabled:            %s\n";
inline constexpr char kLogThreshold[] = "  Severity threshold: %s\n";
inline constexpr char kLogHost[] = "  Remote host name:   %s\n";
inline constexpr char kLogPort[] = "  Remote host port:   %d\n";
inline constexpr char kLogCommunity[] = "  Community name:     %s\n";
inline constexpr char kYes[] = "Yes";
inline constexpr char kNo[] = "No";

// Remote authentication and root access.
inline constexpr char kSecretShown[] = "********";
inline constexpr char kAuthReadErrorLower[] = "unable to read authentication settings";
inline constexpr char kAuthReadError[] = "Unable to read authentication settings";
inline constexpr char kAuthCurrentScheme[] = "Current authentication scheme: %s\n";
// One of three forms of the same line: no group set, an ID that has no name to show and is printed
// as a bare number, and a group with both name and ID. Only the last one takes two arguments, the
// name and then the ID.
inline constexpr char kAuthDefaultGroupNone[] = "Default group: <undefined>\n";
inline constexpr char kAuthDefaultGroupInvalid[] = "Default group: <invalid>(%d)\n";
inline constexpr char kAuthDefaultGroup[] = "Default group: %s(%d)\n";
// Has no newline so that the scheme names can follow on the same line; whoever prints them ends
// it.
inline constexpr char kAuthSupported[] = "Supported authentication schemes: ";
inline constexpr char kAuthRemoteSettings[] = "Remote authentication settings for %s\n";
// Five values: the setting's name, an opening character, its value, a closing character and the
// description on the next line. The two %c let the caller choose the marks, for example double
// quotes for port = "389". A NUL passed for %c would be written as a byte and end the text there
// for anything that reads it as a C string.
inline constexpr char kAuthSettingRow[] = "  %s = %c%s%c\n    %s\n";
inline constexpr char kRemoteUsersHead[] = "User(User ID)        Groups(Group ID)     Description\n";
inline constexpr char kNoRemoteListing[] = "Listing remote users is not supported with authentication scheme (%s)";
inline constexpr char kNoRemoteImport[] = "Importing remote users is not supported with authentication scheme (%s)";
inline constexpr char kAuthRestarting[] = "Restarting remote authentication subsystem";
inline constexpr char kAuthRestartError[] = "Error restarting remote authentication subsystem";
inline constexpr char kAuthLoadSchemeError[] = "unable to load remote authentication scheme";
inline constexpr char kUndefinedSetting[] = "undefined setting (%s)";
inline constexpr char kUnableToSet[] = "unable to set (%s=%s)";
inline constexpr char kSettingWriteError[] = "Error changing remote authentication setting %s = %s";
inline constexpr char kSettingChanged[] = "changed remote authentication setting %s = %s";
inline constexpr char kAuthRestartHint[] =
    "Restart the remote authentication subsystem to apply changes when finished.\n";
inline constexpr char kUndefinedScheme[] = "undefined authentication scheme (%s)";
inline constexpr char kSchemeReadError[] = "unable to change authentication scheme to (%s)";
inline constexpr char kSchemeWriteError[] = "error changing authentication scheme (%s)";
// Takes the scheme and then the name of the setting that still has to be given. It tells the user
// that the choice was saved while the old scheme goes on running, so no second save is needed,
// only the missing setting and a restart.
inline constexpr char kSchemeNotRunningUnset[] =
    "authentication scheme (%s) saved but not in use, the previous scheme still runs: set %s, then run "
    "system auth restart";
// The case without a missing setting to name, so there is one argument only. The literals end in a
// blank at each source line break; without it the joined words would run together.
inline constexpr char kSchemeNotRunning[] =
    "authentication scheme (%s) saved but not in use, the previous scheme still runs: it could not be "
    "started; system auth restart retries";
inline constexpr char kSchemeChanged[] = "Changed auth scheme (%s)";
inline constexpr char kSchemeRestarted[] = "Authentication system restarted using scheme (%s)";
inline constexpr char kDefaultGroupWriteError[] = "unable to set default group ID (%d)";
inline constexpr char kDefaultGroupChanged[] = "changed default group id (%d)";
inline constexpr char kDefaultGroupHint[] = "Restart the remote authentication subsystem to apply changes.\n";
inline constexpr char kInvalidUserIdList[] = "Invalid UseridList format";
inline constexpr char kImportError[] = "Unable to import remote users";
// The number imported comes first and the number asked for second: 3 and 5 read "Imported 3 of 5".
// kImportedHint gives the likely reasons for the gap, and kImportedAll is the shorter form with a
// single count.
inline constexpr char kImportedSome[] = "Imported %d of %d remote users\n";
inline constexpr char kImportedHint[] = "Remote user may not exist or user name may already exist locally\n";
inline constexpr char kImportedAll[] = "Imported %d remote users\n";
inline constexpr char kRootCreateError[] = "Error creating system root user";
inline constexpr char kRootBlockError[] = "Error creating encrypted root access password key";
inline constexpr char kRootBlockHead[] = "\nEncrypted root access password key.\n";
// The first string is the recipient and the second the system that is to be unlocked. The two
// newlines leave an empty line after it.
inline constexpr char kRootSendTo[] = "Send to %s to allow root level access to the %s.\n\n";
// The maker's name is also spelled out inside kBannerHead and kScriptMaker, so a change has to be
// made in all three.
inline constexpr char kMakerName[] = "Ostrel Solutions Inc.";
inline constexpr char kRootDisabled[] = "Disabled root user access";
inline constexpr char kRootDisableError[] = "Unable to disable root access";

// Loaded layout: transactions and the save road.
inline constexpr char kTransactionUnderflow[] = "layout transaction ended more often than begun";
inline constexpr char kNoLayoutCapabilities[] = "unable to retrieve capabilities";
inline constexpr char kPortsBothKinds[] = "port/s %s are used as both network and tool ports";
// The number in use comes first and the limit second. Both are ints, so a swap would go unnoticed
// by the compiler.
inline constexpr char kTooManyToolPorts[] = "the total number of tool ports (%d) exceeds the maximum available (%d)";
inline constexpr char kNoTransaction[] = "Unable to start transaction";
inline constexpr char kLayoutIdNotFound[] = "Creating new layout ID for layout (%s), layout ID not found on system";
inline constexpr char kUnableToSaveLayout[] = "unable to save layout (%s)";
// Saving and activating are two steps, and the first is not undone when the second fails.
// kReactivateHint tells the user how to finish.
inline constexpr char kSavedNotActivated[] = "Layout saved but failed to activate";
inline constexpr char kReactivateHint[] = "Reactivate active layout to apply changes\n";
inline constexpr char kErrorActivatingLayout[] = "Error activating layout\n";

// Saved filters and rules named by name or id.
inline constexpr char kFilterParameter[] = "FilterName|FID";
inline constexpr char kRuleParameter[] = "RuleName|RID";
// The ID is passed as text, as the user typed it, and not as a number. kUndefinedRuleId works the
// same way.
inline constexpr char kUndefinedFilterId[] = "undefined filter ID (%s)\n";
inline constexpr char kUndefinedFilterName[] = "undefined filter name (%s)\n";
inline constexpr char kUndefinedRuleId[] = "undefined rule ID: %s\n";
inline constexpr char kUndefinedRuleName[] = "undefined rule name: %s\n";

// Layout scripts: export and import.
inline constexpr char kScriptHeader[] = "#\n# Exported layout configuration\n#\n";
inline constexpr char kScriptMaker[] = "Copyright Ostrel Solutions Inc. All rights reserved.";
inline constexpr char kScriptCliVersion[] = "1.0";
// The pattern of kTimeFormat with the zone name added, so that a script's date can be read on a
// system set to another zone.
inline constexpr char kScriptDateFormat[] = "%m/%d/%Y %H:%M:%S %Z";
inline constexpr char kExportNotSaved[] = "The loaded layout must first be saved";
inline constexpr char kExportNoLayout[] = "layout name '%s' does not exist";
inline constexpr char kExportError[] = "error exporting layout '%s'";
// Takes the kind of item and then its name. Layout import is fed one line at a time, so a line
// feed inside a name would split one command into two; refusing at export keeps such a script from
// being written at all.
inline constexpr char kExportNotCarried[] =
    "Layout export refused: the %s '%s' holds an unescaped double quote, a control character or a trailing "
    "backslash, which a layout script cannot carry";
inline constexpr char kExportDuplicateConnection[] =
    "Layout export refused: the connection name '%s' is given to more than one connection, which a layout script "
    "cannot tell apart";
// Takes the file name, a number and a text, in the order used by kCfgOpenError.
inline constexpr char kExportFileOpen[] = "Unable to create layout export file '%s': %d - %s";
// Only names the keys. In ASCII Ctrl-W arrives as byte 23 and Ctrl-X as byte 24, and the code that
// reads the pasted text has to agree with this wording.
inline constexpr char kImportPaste[] =
    "Paste layout configuration now. Press Ctrl-X to cancel or Ctrl-W to accept and import pasted layout "
    "configuration.\n";
inline constexpr char kImportStartedCli[] = "Layout import operation started from CLI";
// Rules are counted first, then filters. The single layout is fixed in the text because an import
// context holds one layout name, while its rules and filters are lists.
inline constexpr char kImportSucceeded[] =
    "Layout import operation succeeded creating 1 layout, %d rules and %d filters";
inline constexpr char kImportCanceled[] = "\nImport operation canceled\n";
inline constexpr char kImportOperationFailed[] = "Import operation failed";
// The line number comes first as an int, then the line itself. kImportExecutionError uses the same
// order with a message in place of the line.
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
// The equals sign belongs to the prefix, so the value starts right after it: 14 characters in,
// which is sizeof minus 1. Comparing all 15 bytes would include the terminator and match only an
// option with no value. For kCreateRulePrefix the length is 12.
inline constexpr char kCreateFilterPrefix[] = "create-filter=";
inline constexpr char kCreateRulePrefix[] = "create-rule=";
inline constexpr char kCreateFilterNotAllowed[] = "option create-filter is not allowed";
// Value, option, reason, in that order. kCreateRuleInvalid keeps the order but uses parentheses
// and leaves out the newline.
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
// Expects an int, so a limit taken from a field's sizeof needs a cast, and one less if the
// terminator is not to be counted.
inline constexpr char kRuleNameTooLong[] = "RuleName exceeds maximum length (%d)";
inline constexpr char kCreateRuleDiffers[] = "create-rule name (%s) differs from referenced rule (%s)";
inline constexpr char kRuleDescTooLong[] = "RuleDesc exceeds maximum length (%d)";
inline constexpr char kRuleExists[] = "Rule %s already exists\n";
inline constexpr char kMaxRules[] = "Maximum number of saved rules reached (%d)\n";
inline constexpr char kFilterExists[] = "Filter '%s' already exists\n";
inline constexpr char kMaxFilters[] = "Maximum number of saved filters reached (%d)\n";
inline constexpr char kFilterNotReferenced[] = "Error: Filter '%s' was not referenced by the rule filter value\n";
// The first number is how many new filters were asked for and the second is the total limit, which
// also counts filters that are already saved.
inline constexpr char kTooManyNewFilters[] = "Error: The number of new filters (%d) will exceed the total limit of %d\n";
inline constexpr char kInvalidConversationType[] = "Invalid conversation type (%s)";
inline constexpr char kWarnTrim[] = "WARNING - Packet trimming must also be enabled for %s to take affect.\n";
inline constexpr char kWarnBalance[] = "WARNING - Load balancing must also be enabled for %s to take affect.\n";
inline constexpr char kWarnTrailer[] = "WARNING - Trailer must also be enabled for %s to take affect.\n";
// A text that a layout script could not carry (CR, LF, other control characters).
inline constexpr char kControlCharacters[] = "Invalid %s value - the value must not contain control characters";

// Rule and filter printers.
inline constexpr char kRuleIdColumn[] = "[%2u] ";
// The rule labels are padded to 13 characters. After the 5 characters of kRuleIdColumn the texts
// therefore start 18 characters in, and wrapped lines need the same indent to line up.
inline constexpr char kRuleNameLabel[] = "Rule Name:   ";
inline constexpr char kRuleDescLabel[] = "Description: ";
inline constexpr char kRuleSettingsLabel[] = "Settings:    ";
inline constexpr char kRuleUsedByLabel[] = "Used By:     ";
// Ends by opening a double quote that it does not close; the closing quote has to be written after
// the expression.
inline constexpr char kRuleFilterLabel[] = "Rule Filter: \"";
inline constexpr char kFilterNameLabel[] = "Filter Name:  ";
// One blank longer than kRuleDescLabel, because the filter labels are 14 wide to make room for
// "Filter Value:". Sharing one label between both printers would shift a column.
inline constexpr char kFilterDescLabel[] = "Description:  ";
inline constexpr char kFilterValueLabel[] = "Filter Value: \"";
inline constexpr char kUndefinedRecordName[] = "<undefined> ID=%u";
inline constexpr char kNotUsed[] = "<not used>";
// The two strings are joined by a colon inside the parentheses. kLoadBalanced is the form without
// the second part and leaves no stray colon.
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
// The ID column is 4 dashes and a blank, which matches "[%2u] " up to ID 99. kRulesHead has the
// same layout.
inline constexpr char kFiltersHead[] =
    "System defined saved filters\nFID  Filter Settings\n---- -------------------------------------------------------\n";
inline constexpr char kRulesHead[] =
    "System defined saved rules\nRID  Rule Settings\n---- -------------------------------------------------------\n";
inline constexpr char kErrorLoadingFilters[] = "Error loading filter list\n";
inline constexpr char kErrorLoadingRules[] = "Error loading rule list\n";
// Deleting puts the filter's value where its name was used, so what refers to it keeps its
// meaning. Renaming, asked about in kRenameFilterQuestion, keeps the reference and changes the
// name in it.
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
// Takes the filter and then the name found in its value: web and tcp give "its value names
// ${tcp}". The dollar sign and braces are plain characters to printf. The second name can differ
// from the first, since the loop may run through other filters.
inline constexpr char kFilterRefersToItself[] =
    "filter (%s) cannot refer to itself: its value names ${%s}, which leads back to it";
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
// The star takes an int from the arguments, so a row needs four values: status, width, name and
// description. The width has to match the middle dashes of kLayoutListRule, and a size_t must be
// cast to int first.
inline constexpr char kLayoutListRow[] = "%-6s %-*s %s\n";
inline constexpr char kLayoutListStatus[] = "Status";
inline constexpr char kLayoutListName[] = "Layout Name";
inline constexpr char kLayoutListDescription[] = "Layout Description";
inline constexpr char kLayoutListRule[] =
    "------ -------------------------------- ------------------------------------------\n";
// Explains the letters of the status column, which is 6 wide, so all three fit beside each other
// for one layout.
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
// The old name comes first and the new one second, as in kRenamed.
inline constexpr char kUnableToRename[] = "Unable to rename layout '%s' to '%s'";
inline constexpr char kRenamed[] = "Layout '%s' was renamed to '%s'";

inline constexpr char kConnectionNameParameter[] = "ConnectionName";
inline constexpr char kNetworkPortsParameter[] = "NetworkPortList";
inline constexpr char kToolPortsParameter[] = "ToolPortList";
inline constexpr char kRuleArgParameter[] = "Rule";
inline constexpr char kConnectionArgParameter[] = "ConnectionName|CID";
inline constexpr char kConnectionValueParameter[] = "Connection Command Value";
inline constexpr char kPortValueParameter[] = "Port Command Value";
inline constexpr char kConnectionIdValueParameter[] = "ConnectionName|ID";
inline constexpr char kConnectionNameInUse[] = "connection name (%s) is already in use";
inline constexpr char kBadNetworkPorts[] = "invalid network port list";
inline constexpr char kBadToolPorts[] = "invalid tool port list";
inline constexpr char kBadPortListFormat[] = "invalid PortList format";
inline constexpr char kBadPortNumber[] = "Invalid port number (%d)";
inline constexpr char kPortNameTooLong[] = "port name exceeds maximum length (%d)";
inline constexpr char kPortNameText[] = "port name holds a double quote or a control character";
// %hu prints an unsigned short rule ID. kRuleNumberNotDefined is for an ID still held as text, for
// example one that is not a valid number.
inline constexpr char kRuleNotDefined[] = "rule (%hu) is not defined";
inline constexpr char kRuleNumberNotDefined[] = "rule (%s) is not defined";
inline constexpr char kFiltersWithoutRule[] = "cannot create new filters without a create-rule option";
inline constexpr char kConnectionLimit[] = "cannot create more than %d connections per layout";
inline constexpr char kRuleSaveFailed[] = "Unable to create rule: error saving rule %s";
// Both places normally take the same word: with kToolWord it reads "One or more tool ports are not
// currently configured to be used as tool ports". kNetworkAndToolWord covers both kinds in a
// single notice.
inline constexpr char kPortRoleNotice[] = "One or more %s ports are not currently configured to be used as %s ports.\n";
// Agreeing changes no port at once; by this wording the types are reassigned when the layout is
// saved.
inline constexpr char kPortRoleQuestion[] = "Continue and automatically reassign port types when layout is saved?";
inline constexpr char kNetworkWord[] = "network";
inline constexpr char kToolWord[] = "tool";
inline constexpr char kNetworkAndToolWord[] = "network and tool";
// Takes a number, and kUndefinedConnectionIdText takes the same ID as typed text.
inline constexpr char kUndefinedConnectionId[] = "undefined connection ID: %i\n";
inline constexpr char kUndefinedConnectionIdText[] = "undefined connection ID: %s\n";
inline constexpr char kUndefinedConnectionName[] = "undefined connection name: %s\n";

inline constexpr char kShowLayoutHead[] = "Layout settings for layout (%s)\n  %s\n\n";
// For a layout without a description. Using kShowLayoutHead with an empty one would leave a line
// holding two blanks.
inline constexpr char kShowLayoutHeadBare[] = "Layout settings for layout (%s)\n\n";
inline constexpr char kPortsHead[] =
    "Port Configuration\n"
    "Port     Type     Auto-Neg  Speed  Uplink     Name\n"
    "---- ------------ -------- ------- ------ ---------------------------------------\n";
// The widths 4, 12, 8, 7 and 6 repeat the dashes in kPortsHead, and the name starts 42 characters
// in. Cells are right-aligned and not cut, so a longer word would shift the rest of its row.
inline constexpr char kPortRow[] = "[%2u] %12s %8s %7s %6s %s\n";
inline constexpr char kToolUplink[] = "---";
inline constexpr char kNoConnections[] = "No connections defined for this layout.\n";
inline constexpr char kConnectionsHead[] =
    "Connection Configuration\n"
    "CID  Connection Settings\n"
    "---- -------------------------------------------------------\n";
// Five characters up to ID 99, matching the 4 dashes and blank in kConnectionsHead. It needs %hu
// where kRuleIdColumn has %u.
inline constexpr char kConnectionIdCell[] = "[%2hu] ";
// The four connection labels, this one and those for state, ports and rule, are 7 characters each,
// which puts the values 12 characters in after the ID cell.
inline constexpr char kConnectionNameLabel[] = "Name:  ";
inline constexpr char kUnnamedConnection[] = "<undefined> ID=%hu";
inline constexpr char kQuotedName[] = "\"%s\"";
inline constexpr char kStateLabel[] = "State: ";
// The d completes a command word: enable becomes enabled and disable becomes disabled. Passing a
// word that already ends in d would double it.
inline constexpr char kStateValue[] = "%sd";
inline constexpr char kPortsLabel[] = "Ports: ";
inline constexpr char kPortsValue[] = "%s -> %s";
inline constexpr char kUndefinedPorts[] = "undefined";
inline constexpr char kRuleLabel[] = "Rule:  ";
inline constexpr char kNoRule[] = "<undefined>";
// Shows the bare ID of a rule that cannot be resolved to a name, whereas kNoRule stands for a
// connection with no rule to show.
inline constexpr char kInvalidRule[] = "(RID=%hu<invalid>)";
inline constexpr char kGlobalHead[] = "\nGlobal Layout Configuration\n";
// Ends with a blank and no newline, so the list of ignored parts, or kDedupNothing when there are
// none, continues the line.
inline constexpr char kDedupIgnores[] = "Packet deduplication ignores: ";
inline constexpr char kDedupNothing[] = "<nothing>";

#undef PRODUCT

}  // namespace kelsh::msg
