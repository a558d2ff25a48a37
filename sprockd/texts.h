// texts.h - every path and message text of the hardware daemon, in one place.
//
// Code and tests use these constants; nothing retypes the texts. Format
// strings are macros so that the compiler checks their arguments.
#pragma once

// The socket path and the IPC key path are the wire protocol's
// TAVIX_SOCKET_PATH and TAVIX_IPC_KEY_PATH (tavix.h).

// Socket server and IPC objects.
#define SPROCKD_MSG_NO_KEY "Unable to allocate key for <%s:%c>"
// The pair takes a string and then one char, in that order; a string passed for %c would print
// garbage at best.
#define SPROCKD_MSG_NO_SEMAPHORE "Unable to create semaphore for <%s:%c>"
// The value to be set is a third argument, an int, after the path and the character.
#define SPROCKD_MSG_NO_SEMAPHORE_VALUE "Unable to set semaphore value for <%s:%c> to %d"
#define SPROCKD_MSG_NO_MEMORY "Unable to create memory for <%s:%c>"
#define SPROCKD_MSG_NO_ATTACH "Unable to attach memory for <%s:%c>"
// The process number is printed with %d, so it goes in as an int; SPROCKD_MSG_RELOAD_LOG_NOT_LOGD
// takes a long instead.
#define SPROCKD_MSG_IPC_IN_USE "IPC objects for <%s> belong to running process %d; not removing them"
#define SPROCKD_MSG_SELECT_CANCELED "Select canceled, most likely due to interrupt"
// "%d - %s" stands for an error number and its text. Copy errno into a local before the log call,
// as time_sync.cpp does, because calls made in between may change it.
#define SPROCKD_MSG_POLL_FAILED "Waiting for clients failed: %d - %s"
#define SPROCKD_MSG_MAX_CLIENTS "Max number of clients (%d) reached!"
// User and group ids are unsigned: with %d an id of 4294967295 would be shown as -1.
#define SPROCKD_MSG_PEER_REFUSED "Refused client with uid %u gid %u: not the daemon's user or group"
#define SPROCKD_MSG_PEER_UNKNOWN "Refused client whose credentials cannot be read: %d - %s"
// %hhu prints one byte: an int argument of 300 would appear as 44, so pass the byte as it was
// received.
#define SPROCKD_MSG_BAD_VERSION "Unexpected version from client: %hhu"
// %hu keeps 16 bits, so a length already widened and summed to 65541 would be logged as 5.
#define SPROCKD_MSG_BAD_LENGTH "Bad message length from client: %hu"
#define SPROCKD_MSG_BAD_TYPE "Unexpected message type from client: %hhu"
// Two widths in one text: the type comes first as a byte, then the length as a 16-bit number.
// Swapping them would cut the length to its low byte.
#define SPROCKD_MSG_TOO_SHORT "Message type %hhu from client is too short: %hu bytes"
#define SPROCKD_MSG_CLIENT_STALLED "Dropped client that does not read its messages"
// The argument is in whole seconds; a limit held in milliseconds must be divided first, 5000
// becoming 5.
#define SPROCKD_MSG_PARTIAL_MESSAGE "Closed client whose message stayed incomplete for %d s"

// Notifications: what is logged per client that a broadcast cannot reach.
#define SPROCKD_MSG_NOTIFY_LAYOUT_ACTIVATED "Unable to notify client of active layout change."
// Like its neighbours, this text takes no argument, so several unreachable clients produce
// identical lines that do not tell them apart.
#define SPROCKD_MSG_NOTIFY_REBOOT "Unable to notify client of reboot."
#define SPROCKD_MSG_NOTIFY_FACTORY_RESET "Unable to notify client of factory reset."
#define SPROCKD_MSG_NOTIFY_CAPABILITIES "Unable to notify client capabilities changed."
#define SPROCKD_MSG_NOTIFY_NEW_ALERT "Unable to notify client of new alert."
#define SPROCKD_MSG_NOTIFY_TIME "Unable to notify client time changed."
#define SPROCKD_MSG_NOTIFY_FIRMWARE "Unable to notify client of firmware event."
#define SPROCKD_MSG_NOTIFY_FAULT "Unable to notify client of fault event."
#define SPROCKD_MSG_NOTIFY_CONFIG "Unable to notify client of layout change event."
#define SPROCKD_MSG_NOTIFY_FORWARD "Unable to forward notification"

// Start-up and shutdown.
#define SPROCKD_MSG_NO_SIGNALS "Unable to install signal handlers"
#define SPROCKD_MSG_INIT_SERVER_FAILED "Unable to initialize socket server"
#define SPROCKD_MSG_SERVER_GAVE_UP "Unable to initialize socket server after %d attempts, exiting"
#define SPROCKD_MSG_LISTENING "Listening on %s"
#define SPROCKD_MSG_STOP_PING "Shutting down ping thread"
#define SPROCKD_MSG_STOP_TIME "Shutting down time sync thread"
// StartTimeSyncThread logs this when pthread_create fails, and then returns 0 to its caller.
#define SPROCKD_MSG_NO_TIME_THREAD "Unable to start time sync thread"
#define SPROCKD_MSG_STOP_SERVER "Shutting down Socket Server"

// Dispatcher.
#define SPROCKD_MSG_FORWARD_REFUSED "Refused to forward notification type %hhu"

// Counters, faults and capabilities.
#define SPROCKD_MSG_COUNTS_NO_UNITS "Unable to acquire semaphores to update counts"
#define SPROCKD_MSG_COUNTS_NOT_RETURNED "Unable to return semaphores after updating counts"
#define SPROCKD_MSG_COUNTS_RING_RESET "Counters ring indices were out of range; the ring was emptied"
// The name starts the sentence, so the argument must read well before "fault". Passing the same
// name to the cleared text lets the two log lines be matched.
#define SPROCKD_MSG_FAULT_DETECTED "%s fault detected!"
#define SPROCKD_MSG_FAULT_CLEARED "%s fault cleared."
#define SPROCKD_MSG_TIME_CHANGED "Time changed, clearing all statistics memory."
#define SPROCKD_MSG_OVERSUBSCRIBED "Port %d is over-subscribed and has dropped packets"

// Requests of clients.
#define SPROCKD_MSG_PENDING_UNREADABLE "Error reading pending layout"
#define SPROCKD_MSG_PENDING_DAMAGED "Pending layout refused: %s"
#define SPROCKD_MSG_PENDING_RENAME "Error moving pending layout to active layout: %d - %s"
#define SPROCKD_MSG_PENDING_REPLACED "Pending layout changed while the switch board loaded it; committing the loaded one"
// The text ends in a space, which counts when a whole log line is compared.
#define SPROCKD_MSG_ACTIVATE_REPLY "Error sending apply layout response. "
#define SPROCKD_MSG_NO_LINK "No link to the switch board: request %hhu not queued"
#define SPROCKD_MSG_RELOAD_LOG "Reloading oxlogd configuration file"
#define SPROCKD_MSG_RELOAD_LOG_FAILED "Unable to reload logging configuration, restart may be necessary: %d - %s"
// %ld needs a long: a pid_t must be cast, since the two types differ in size on 64-bit Linux.
#define SPROCKD_MSG_RELOAD_LOG_NOT_LOGD "Not signalling process %ld named by %s: it is not the log daemon"
#define SPROCKD_MSG_RELOAD_TIME "Reloading time configuration file"
// SetManualTime logs this for kTimeEpoch2000 itself as well as for smaller values.
#define SPROCKD_MSG_TIME_BEFORE_2000 "Can not set time before Jan 1, 2000"
#define SPROCKD_MSG_REBOOTING "Rebooting the system"
#define SPROCKD_MSG_FACTORY_RESET "Factory reset initiated"
#define SPROCKD_MSG_FACTORY_CLEAN "Factory clean initiated"

// Time synchronisation.
#define SPROCKD_NTPD_CONF_PATH "/var/hwconfig/ntpd.conf"
// This and the ntpd path are appliance paths. WriteConfFile and RemoveRooted pass them through
// TavixRootedPath first, so opening the constant directly would bypass the root prefix.
#define SPROCKD_PTPD_CONF_PATH "/var/hwconfig/ptpd.conf"
// RunInitScript adds the root prefix and quotes, then appends "stop" or "start"; the constant must
// therefore hold a bare path without arguments.
#define SPROCKD_NTPD_SCRIPT "/etc/init.d/S70ntpd.sh"
#define SPROCKD_PTPD_SCRIPT "/etc/init.d/S70ptpd.sh"
// WritePtpdConf writes this text plus a newline as the entire content of ptpd.conf; it is not put
// on a command line there.
#define SPROCKD_PTPD_ARGUMENTS "-L -g -b eth0"
// ApplyTimeConfig returns after logging this, before it stops a daemon or removes a file.
#define SPROCKD_MSG_TIME_UNREADABLE "Unable to read oxtime.cfg"
// If the file could not be opened, this line follows SPROCKD_MSG_NTPD_OPEN in the log. On its own
// it points to a failure while emptying, writing or closing the file.
#define SPROCKD_MSG_NTPD_NOT_WRITTEN "Unable to write ntpd.conf"
#define SPROCKD_MSG_PTPD_NOT_WRITTEN "Unable to write ptpd.conf"
// WriteConfFile receives this text or the ptpd one through a parameter, so the format cannot be
// checked against the arguments at the log call. Both must keep the order path, error number,
// error text.
#define SPROCKD_MSG_NTPD_OPEN "Unable to open ntpd.conf file for writing <%s>: %d - %s"
#define SPROCKD_MSG_PTPD_OPEN "Unable to open ptpd.conf file for writing <%s>: %d - %s"
// The number counts from 1: server 1 is entry 0 of the settings.
#define SPROCKD_MSG_NTP_HOST_REFUSED \
    "NTP server %d is neither a host name nor an address; the time settings are not applied"
// The argument is the script's constant, not the rooted path that was refused.
#define SPROCKD_MSG_SCRIPT_REFUSED "Not running %s: its path cannot be passed to the shell"
// The sync thread ends after logging this, whereas a mere time-out of the wait is not logged.
#define SPROCKD_MSG_PPS_READ "Fatal error, unable to read WS_PPS: %d - %s"
// This is a warning: the thread carries on at its ordinary priority.
#define SPROCKD_MSG_TIME_PRIORITY "Unable to run the time sync thread at real-time priority: %d - %s"
// The host clock keeps its time after this failure; another attempt needs a new report from the
// MCU.
#define SPROCKD_MSG_HOST_CLOCK "Unable to set the host clock: %d - %s"

// Network scripts (requests 10 and 11).
#define SPROCKD_SCRIPT_LOAD_NETWORK_DEFAULTS "/scripts/load_network_defaults.sh"
#define SPROCKD_SCRIPT_UPDATE_NETWORK_SETTINGS "/scripts/update_network_settings.sh"
#define SPROCKD_MSG_RESET_NETWORK "Resetting network configuration"
#define SPROCKD_MSG_RESTART_NETWORK "Restarting networking"
#define SPROCKD_MSG_NETWORK_RESET_DONE "Network configuration was reset to default values"
#define SPROCKD_MSG_NETWORK_RESET_FAILED "There was an error resetting the network defaults via script: %s"
#define SPROCKD_MSG_NETWORK_APPLIED "New network settings have been applied"
#define SPROCKD_MSG_NETWORK_APPLY_FAILED "There was an error updating network settings via script, restart recommended: %s"

// Default layout, configuration watch.
#define SPROCKD_DEFAULT_LAYOUT_NAME "default"
#define SPROCKD_DEFAULT_LAYOUT_DESCRIPTION "The default layout that only connects 2 ports with no filter."
#define SPROCKD_MSG_DEFAULT_SAVE "Error saving default %s layout!"
// Takes two strings: the layout's name first, then the reason the compiler gave.
#define SPROCKD_MSG_DEFAULT_COMPILE "Error compiling default %s layout - %s"
#define SPROCKD_MSG_DEFAULT_WRITE "Unable to save compiled %s layout"
#define SPROCKD_MSG_DEFAULT_CREATED "Created default layout"
#define SPROCKD_MSG_DEFAULT_FAILED "Unable to create default layout"
#define SPROCKD_MSG_ACTIVE_UNREADABLE "Active layout image %s cannot be read; replacing it with the default layout"
#define SPROCKD_MSG_INOTIFY_INIT "Call to inotify_init failed - %d:%s"
// The path comes before the error number here, so the arguments of SPROCKD_MSG_INOTIFY_INIT cannot
// be reused without adding it in front.
#define SPROCKD_MSG_INOTIFY_WATCH "Unable to add watch to %s - %d:%s"
#define SPROCKD_MSG_WATCH_END "Watch thread shutting down"
#define SPROCKD_MSG_WATCH_NOT_STARTED "Unable to start watch thread"
#define SPROCKD_MSG_STOP_WATCH "Shutting down watch thread"
#define SPROCKD_MSG_STOP_SPI "Shutting down SPI thread"
#define SPROCKD_MSG_NO_SPI_THREAD "Unable to start SPI thread"
#define SPROCKD_PRODUCT_NAME "Lumora 1024"
