/*
 * kelsh.h - the command shell's shared declarations: the process-wide state
 * of the one session, the vocabularies and argument helpers every handler
 * uses, the per-user settings, the loaded layout, the command table and the
 * command handlers.
 *
 * Everything here runs on the session thread, except TavixEvent_Callback,
 * which the device library calls on its receive thread.
 */
#ifndef KELSH_H
#define KELSH_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "cli.h"
#include "cmd_ids.h"
#include "muren.h"
#include "tavix.h"

/* ---- Vocabularies ---- */

typedef struct IdStrEntry {
    uint32_t id;
    const char *text;
} IdStrEntry;

typedef struct IdStrTable {
    int32_t count;
    const IdStrEntry *entries;
} IdStrTable;

extern const IdStrTable gIdStr_EnableDisable;
extern const IdStrTable gIdStr_YesNo;
extern const IdStrTable gIdStr_TimeSource;
extern const IdStrTable gIdStr_ReportType;
extern const IdStrTable gIdStr_PortCountsFields;
extern const IdStrTable gIdStr_DigiPortTypeFields;
extern const IdStrTable gIdStr_PortSpeedFields;
extern const IdStrTable gIdStr_SfpTypeFields;
extern const IdStrTable gIdStr_PortStateFields;
extern const IdStrTable gIdStr_SysLogFields;
extern const IdStrTable gIdStr_SortOrder;
extern const IdStrTable gIdStr_PortType;
extern const IdStrTable gIdStr_LayoutPortSpeed;
extern const IdStrTable gIdStr_AlertSeverity;
extern const IdStrTable gIdStr_LocalOrRemote;
extern const IdStrTable gIdStr_LogSeverity;
extern const IdStrTable gIdStr_TavixEventTypeDesc;
extern const IdStrTable gIdStr_TavixFaultTypeDesc;
extern const IdStrTable gIdStr_AcPowerLossSetting;
extern const IdStrTable gIdStr_LoadBalanceType;
extern const IdStrTable gIdStr_ConversationType;
extern const IdStrTable gIdStr_CliRunMode;

const char *IdStrGetText(const IdStrTable *table, uint32_t id);
int64_t IdStrGetId(const IdStrTable *table, const char *text);
char *IdStrJoinTexts(const IdStrTable *table, char *buffer, size_t size, const char *separator);
int IdStrParseBitmask(const IdStrTable *table, const char *text, uint64_t *mask);
int cliUtil_LookupIdStrValue(const char *word, const IdStrTable *table, uint32_t *id, const char *parameter,
                             char *errText, int errSize);

/* ---- Text helpers ---- */

char *cliUtil_StrCopy(char *dst, const char *src, size_t size);
char *cliUtil_StrCat(char *dst, const char *src, size_t size);
int cliUtil_HasBlank(const char *text);
int cliUtil_IsBlank(const char *text);
int cliUtil_IsNumber(const char *text);
char *cliUtil_Unquote(const char *src, char *dst, size_t size);

/* ---- Arguments ---- */

/* Option error codes of cliUtil_FormatOptionError. */
#define OPTERR_NONE 0
#define OPTERR_UNSUPPORTED_ID 1
#define OPTERR_UNSUPPORTED_VALUE 2
#define OPTERR_UNSUPPORTED_VALUE_EXPECTING 3
#define OPTERR_MISSING_OPTION 4
#define OPTERR_INVALID_ARGUMENT 5
#define OPTERR_UNMATCHED_QUOTE 6
#define OPTERR_EXPECTING_ID_VALUE 7
#define OPTERR_MISSING_REQUIRED 8
#define OPTERR_UNEXPECTED_OPTION 9
#define OPTERR_REQUIRES_OPTION 10
#define OPTERR_VALUE_TOO_LONG 11

/* 1: no Id; 2: Id and value; 3: unmatched quote in the value. */
int cliUtil_SplitIdValue(char *argument, char **id, char **value);
int cliUtil_GetValueArg(int argc, char **argv, int index, char **value, const char *parameter, char *errText,
                        int errSize);
int cliUtil_GetIdValueArg(int argc, char **argv, int index, char **id, char **value, const char *parameter,
                          char *errText, int errSize);
int cliUtil_FormatOptionError(int code, char *text, int size, ...);
/* A record argument (a name or a number): copies it into copy and points
 * *value at its value; 0 with option error 5 (Id=Value form, naming the
 * parameter) or 6 (unmatched quote) in errText. */
int cliUtil_SplitRecordArg(const char *argument, char *copy, size_t copySize, char **value, const char *parameter,
                           char *errText, int errSize);

extern const char g_pszInvalidFileNameFmt[];
extern const char g_pszInvalidDescriptionFmt[];

/* ---- Number and port lists ---- */

#define NUMBER_LIST_MAX 64
typedef struct NumberList {
    int32_t count;
    int32_t values[NUMBER_LIST_MAX];
} NumberList;

int cliUtil_ParseNumberList(const char *text, NumberList *list);
int cliUtil_NumberListHas(int value, const NumberList *list);
int cliUtil_NumberListAdd(NumberList *list, int value);
int cliUtil_ParsePortMask(const char *text, uint32_t *mask, int highestPort);
char *cliUtil_FormatPortList(uint64_t mask, char *text, size_t size, const char *emptyText);
int cliUtil_CountMaskBits(uint64_t mask);

/* ---- Address checks ---- */

int cliUtil_IsIpv4Address(const char *text);
int cliUtil_IsIpv6Address(const char *text);

/* ---- Connections of a layout ---- */

int cliUtil_NextConnectionId(const TapLayout *layout);
int cliUtil_FindConnectionByName(const TapLayout *layout, const char *name);
int cliUtil_FindConnectionById(const TapLayout *layout, int id);
int cliUtil_PortsHaveType(const TapLayout *layout, uint32_t mask, int type);

/* ---- Command-script tokens ---- */

int cliUtil_NextToken(const char *text, int *position, char delimiter, char *out, int outSize);
int cliUtil_ScanToken(const char *text, int *position, char delimiter, int *start, int *length);
int cliUtil_ReplaceSpan(char *text, int size, int start, int spanLength, int quoted, char quote,
                        const char *replacement, int *end);

/* ---- Hex ---- */

int cliUtil_HexToStr(const char *hex, char *out, size_t size);

/* ---- Start-up, run modes and session state ---- */

#define KELSH_PRODUCT_NAME "Lumora 1024"

#define CLI_RUN_INVALID 0
#define CLI_RUN_TERMINAL 1
#define CLI_RUN_AUTH 2
#define CLI_RUN_EXPORT 3
#define CLI_RUN_IMPORT 4
#define CLI_RUN_CMDHELP 5
#define CLI_RUN_CMDUSAGE 6
#define CLI_RUN_HELP 7

/* Exit codes. */
#define KELSH_EXIT_OK 0
#define KELSH_EXIT_SYNTAX 6
#define KELSH_EXIT_POWER_OFF 9
#define KELSH_EXIT_USAGE 64
#define KELSH_EXIT_NO_USER 67
#define KELSH_EXIT_RESOURCES 71

#define CLI_CFG_TZ_SIZE 80
typedef struct CliUserConfig {
    uint32_t timeout;
    char tz[CLI_CFG_TZ_SIZE];
    char language[CLI_LANGUAGE_SIZE];
} CliUserConfig;

#define CLI_EVENT_QUEUE_MAX 16
#define CLI_EVENT_FLAG_POWER_OFF 0x01
typedef struct CliEventQueue {
    int32_t count;
    uint32_t types[CLI_EVENT_QUEUE_MAX];
    uint8_t flags;
    uint16_t restoreMode;
    pthread_mutex_t lock;
} CliEventQueue;

extern TavixHandle g_tavix;
extern AuthApi g_authApi;
extern PCLIStruct g_pCLI;
extern CliUserConfig g_cliCfg;
extern CliEventQueue g_Events;
extern char g_szUserName[64];
extern char g_szUserIP[46];
extern uint64_t g_uiPermissionSet;
extern int32_t g_dUserId;
extern int32_t g_dPermissionId;
extern uint64_t g_uiLastEventNotificationTime;
extern int g_bHaveActiveLayout;
extern const char g_pszTapPowerOff[];
/* The thread that runs the session: a signal that ends the session must
 * interrupt what that thread waits for, whichever thread the kernel gave it
 * to (kelsh_session.cpp). */
extern pthread_t g_mainThread;

int KelshMain(int argc, char **argv);
int ParseCommandLine(int argc, char **argv);
void PrintUsage(void);
const char *GetResultCodeText(int code);
int CheckUserCredentials(const char *user, const char *password);
void SignalHandler_Callback(int signo);
void SignalHandler_Shutdown(int signo);
void TavixEvent_Callback(void *user, int event, int unused);
int ShowEULA(PCLIStruct cli);
int cliUserValidate_Callback(PCLIStruct cli, const char *user, const char *password);
int cliIdleTimeout_Callback(PCLIStruct cli);
/* The session's idle time-out for a setting: values above INT32_MAX are cut. */
int cliUtil_IdleSeconds(uint32_t timeout);
void cliSetDefaultUserConfig(CliUserConfig *cfg);
int cliLoadUserConfig(const char *user, CliUserConfig *cfg);
int cliSaveUserConfig(const char *user, const CliUserConfig *cfg);
int IterateCliConfigCallback(void *cfg, const char *key, int keyLength, const char *value, int valueLength);
int cliUtil_IsValidTimeZone(const char *tz);
int cliUtil_IsValidLanguage(const char *language);
void cliUtil_SetTimeZone(void);
int cliUtil_IsPoweredOn(void);
int cliUtil_IsFirmwareUpgrading(void);
void cliUtil_ChangeMode(PCLIStruct cli, int mode);
void cliUtil_UpdatePrompt(PCLIStruct cli);

/* ---- Loaded layout (the port helpers) ---- */

extern TapLayout g_ActiveLayout;
extern int g_bLayoutModified;
void cliUtil_InitLayoutPorts(TapLayout *layout, int clearHeader);
int cliUtil_GetPortCount(void);
int cliUtil_GetPortBlockSize(void);
/* With a block size of 2 to 64, every group of four ports (1-4, 5-8, ...)
 * that has a port in the mask gets all four; otherwise nothing changes. */
void cliUtil_ExpandToPortBlocks(int blockSize, uint64_t *mask);
/* Nested layout transactions: only the outermost begin and end reach the
 * device library. Begin gives 0 (depth unchanged) when the lock cannot be
 * taken; every successful begin is matched by one end. */
extern int g_nLayoutTransactionDepth;
extern int g_bAutoActivateLayout;
int cliUtil_BEGIN_LAYOUT_TRANSACTION(TavixHandle *handle);
void cliUtil_END_LAYOUT_TRANSACTION(TavixHandle *handle);
/* The save road: port checks, save, and with reactivate the reactivation
 * when the record is the active layout. 1, or 0 with a message. */
int cliUtil_SaveLayout(TapLayout *layout, char *errText, int errSize, int reactivate);
/* Port checks before a save; brings the port types in line with the
 * connections in the record it is given. */
int cliUtil_ValidateLayoutPorts(TapLayout *layout, char *errText, int errSize);
/* After a change to a rule or filter the active layout uses. */
int cliPromptReactivateLayout(PCLIStruct cli);

/* ---- Ports and connections ---- */

/* The connection of g_ActiveLayout that the argument names (by name or id):
 * 1 with its index, else 0 with a message and the index -1. */
int cliUtil_GetConnectionArg(const char *argument, int *index, char *errText, int errSize);
/* The connection block of show layout, wrapped to the terminal width. */
void cliUtil_PrintConnection(PCLIStruct cli, const TapLayoutProcessor *connection, char *text, int size);
void cliShowLayoutPorts(PCLIStruct cli, const TapLayout *layout);
void cliShowLayoutConnections(PCLIStruct cli, const TapLayout *layout);

/* ---- Rule arguments, users, alerts ---- */

void cliUtil_GetTrimLengths(NumberList *list);
uint16_t cliUtil_GetDefaultTrimLength(void);
/* A saved filter or rule by name or decimal id; 1 with the id, else 0 with
 * a message. allowZero accepts rule id 0 (no rule). */
int cliUtil_GetFilterArg(const char *argument, uint32_t *filterId, char *errText, int errSize);
int cliUtil_GetRuleArg(const char *argument, uint32_t *ruleId, int allowZero, char *errText, int errSize);
/* Whether the expression references the filter as ${name}. */
int cliUtil_ValueReferencesFilter(const char *filterName, const char *expression);

/* ---- Rule and filter arguments ---- */

/* Limits of one command and of the stores. */
#define CLI_MAX_CREATE_FILTERS 5
#define CLI_MAX_SAVED_FILTERS 96
#define CLI_MAX_SAVED_RULES 96
/* The rule record of create connection that create-rule= is to complete. */
#define CLI_NEW_RULE_ID 0xFFFFFFFFu

/* The option parser records the command ids (cmd_ids.h) of trimlen,
 * balance-type, trailer-uplink and conversation-type in its option list. */
/* The words of create filter and create rule: 0 with the record filled (id
 * 0), or CLI_ERR_ARGUMENTS with a message. filters (CLI_MAX_CREATE_FILTERS
 * records) and filterCount receive the create-filter= filters; options the
 * recorded option ids. Either may be NULL. */
int cliUtil_ParseFilterArgs(PCLIStruct cli, int argc, char **argv, char *errText, int errSize, TapFilter *filter);
int cliUtil_ParseRuleArgs(PCLIStruct cli, int argc, char **argv, char *errText, int errSize, TapRule *rule,
                          TapFilter *filters, int *filterCount, NumberList *options);
/* The rule options; with a connection those of create connection. Splits
 * the words in place and blanks the create-filter= and create-rule= words.
 * 1, or 0 with a message. */
int cliUtil_ParseRuleOptions(int argc, char **argv, const TapLayoutProcessor *connection, TapRule *rule,
                             TapFilter *filters, int *filterCount, NumberList *options, char *errText, int errSize);
int cliUtil_ParseCreateFilterValue(const char *value, TapFilter *filters, int *filterCount, char *errText,
                                   int errSize);
int cliUtil_ParseCreateRuleValue(const char *value, TapRule *rule, char *errText, int errSize);
/* Whether new records may be created: 1, or 0 with a message (the inline
 * filter checks print theirs on the error stream). */
int cliUtil_CheckNewRule(PCLIStruct cli, const TapRule *rule, const TapFilter *filters, int filterCount,
                         char *errText, int errSize);
int cliUtil_CheckNewFilter(PCLIStruct cli, const TapFilter *filter, char *errText, int errSize);
int cliUtil_CheckInlineFilters(PCLIStruct cli, const TapFilter *filters, int filterCount, const TapRule *rule,
                               char *errText, int errSize);
/* Saves the new filters of one command in order (each gets a new id): 1, or
 * 0 at the first failure, with failFormat filled with that filter's name and
 * logged, and that filter's id 0. DeleteNewFilters deletes again those that
 * were saved. */
int cliUtil_SaveNewFilters(TapFilter *filters, int filterCount, const char *failFormat, char *errText, int errSize);
void cliUtil_DeleteNewFilters(const TapFilter *filters, int filterCount);
/* Test-compiles the expression with its ${name} references expanded depth
 * levels deep: 1, or 0 with the library's message. */
int cliUtil_ValidateFilterValue(const char *expression, uint32_t depth, int errSize, char *errText);
/* The description rule: shorter than size, only characters 32 to 126, none
 * of < > & " '. */
int cliUtil_IsValidDescription(const char *text, size_t size);
/* 1 with the length when the decimal text is one of the allowed trim lengths. */
int cliUtil_ParseTrimLength(const char *digits, uint16_t *length);
int cliUtil_ParseConversationTypes(const char *text, uint8_t *flags, char *errText, int errSize);
char *cliUtil_FormatConversationTypes(uint8_t flags, char *text, size_t size);
void cliUtil_WarnIneffectiveOptions(PCLIStruct cli, const TapRule *rule, const NumberList *options);
/* The next ${name} reference of expression from *position: 1 with the name
 * (TAP_NAME_SIZE bytes) and *position past the reference, 0 when none. */
int cliUtil_NextFilterReference(const char *expression, uint32_t *position, char *name);

/* ---- Rule and filter printers ---- */

typedef struct WrapWriter {
    char *buffer;
    int size;
    int length;       /* bytes written, below size */
    int width;        /* terminal columns */
    int column;       /* column of the next character */
    int contIndent;   /* after a wrap, counted from the margin */
    int hangIndent;   /* a new line appended with the indent flag */
    int margin;       /* every line */
} WrapWriter;

void cliUtil_WrapInit(WrapWriter *writer, char *buffer, int size, int width, int contIndent, int hangIndent,
                      int margin);
void cliUtil_WrapAppend(WrapWriter *writer, const char *text, int indent);
void cliUtil_WrapNewline(WrapWriter *writer);
/* Blocks of a saved rule or filter in buffer; names, descriptions and
 * expressions are written with their control characters escaped. */
void cliUtil_PrintRule(PCLIStruct cli, const TapRule *rule, char *buffer, int size, int showDescription, int showId,
                       int showUsedBy, int margin);
void cliUtil_PrintFilter(PCLIStruct cli, const TapFilter *filter, char *buffer, int size, int showDescription,
                         int showId, int margin);
void cliUtil_PrintReferencedFilters(PCLIStruct cli, const char *expression, int showDescription, int showId,
                                    int margin);
/* 1 with the names of the saved layouts that use the rule, else 0. */
int cliUtil_RuleUsedBy(uint32_t ruleId, char *text, size_t size);
int cliUtil_GetUserArg(const char *text, int32_t *userId, char *name, char *errText, int errSize);

/* ---- Users, groups, network status ---- */

void cliUtil_Wipe(void *bytes, size_t size);
int cliUtil_GetGroupArg(const char *text, int32_t *groupId, char *errText, int errSize);
int cliUtil_ParseGroupList(const char *text, int32_t *ids, uint32_t capacity, uint32_t *count, char *errText,
                           int errSize);
int cliUtil_ReadNewPassword(PCLIStruct cli, char *buffer, int size);
int cliIterateUsers_CallBack(void *context, const AuthUser *user);
int cliIterateGroups_CallBack(void *context, const AuthGroup *group);
int cliIterateRemoteUsers_CallBack(void *context, const AuthUser *user);
int cliUtil_FormatAddressMask(const NetworkAddress *entry, char *text, size_t size);
void cliShowConfiguredNetwork(PCLIStruct cli, const NetworkCfg *cfg);
void cliShowActiveNetwork(PCLIStruct cli, const NetworkInfo *info);

int AlertCallbackFromCliLib_CallBack(PCLIStruct cli);
int cliShowAlerts(PCLIStruct cli, uint64_t since, uint64_t *newest);
void cliShowFaultList(PCLIStruct cli, const char *prefix, int full);
int cliIsNotifiedEventType(uint32_t type);
int cliShowEventNotifications(PCLIStruct cli, const CliEventQueue *queue);
extern uint16_t g_wFaults;

/* ---- Firmware texts ---- */

char *cliGetFirmwareVersionText(char *text, size_t size);
int cliGetFirmwareFlashStatusText(char *text, size_t size, uint32_t withHint);

/* ---- Faults listing and port counters (cli_alerts.cpp, cmd_status.cpp) ---- */

void cliShowFaults(PCLIStruct cli);

#define CLI_VIEW_LIST 0
#define CLI_VIEW_COLUMN 1
#define CLI_VIEW_ROW 2
#define CLI_COUNT_PLAIN 0
#define CLI_COUNT_THOUSANDS 1
#define CLI_COUNT_SI 2
#define CLI_REFRESH_MAX 3600

extern const char *const g_pszSIUnitsArray[];
extern const int g_nSIUnitsArrayNum;

/* What "show port" was asked for. */
typedef struct ShowPortOptions {
    uint32_t portMask;
    uint32_t view;
    uint64_t fieldMask;
    uint32_t refreshSeconds;
} ShowPortOptions;

/* 1, or 0 with an option error in errText; portCount bounds the port list. */
int cliParseShowPortOptions(int argc, char **argv, int portCount, ShowPortOptions *options, char *errText,
                            int errSize);
int cliGetPhyPortCounts(PhyPortCumulative *cumulative, TapPortState *states);
void cliClearPhyPortCounts(uint32_t portMask);
void cliPrintPortCountsTable(PCLIStruct cli, const PhyPortCumulative *cumulative, const TapPortState *states, int view,
                             int style, uint64_t portMask, uint64_t fieldMask);
void cliFormatPortCountsCell(int row, int column, const PhyPortCumulative *cumulative, const TapPortState *states,
                             int style, int view, char *text, size_t size);
void cliFormatPortSpeedSfp(const TapPortState *states, int port, char *text, size_t size);
void cliFormatPortState(const TapPortState *states, int port, char *text, size_t size);
void cliFormatPercent(uint64_t value, char *text, size_t size);
void cliFormatCount(uint64_t value, int style, char *text, size_t size);

/* ---- The command table ---- */

extern const CmdDef g_cmdDefArray[];
extern const int g_nCmdDefSize;

/* Completion providers. */
int argListIdStrTexts(ArgValueList *list, const IdStrTable *table);
int argListIdValues(ArgValueList *list, const NumberList *numbers);

#define KELSH_HANDLER(name) \
    int name(PCLIStruct cli, const CmdDef *row, int argc, char **argv, char *errText, int errSize)

/* Session and help commands. */
KELSH_HANDLER(cmd_help);
KELSH_HANDLER(cmd_help_all);
KELSH_HANDLER(cmd_help_filter);
KELSH_HANDLER(cmd_exit);
KELSH_HANDLER(cmd_history);
KELSH_HANDLER(cmd_enable);
KELSH_HANDLER(cmd_disable);
KELSH_HANDLER(cmd_configure_terminal);
KELSH_HANDLER(cmd_terminal_timeout);
KELSH_HANDLER(cmd_show_terminal);
KELSH_HANDLER(cmd_show_version);

/* Power, reboot, factory reset and firmware. */
KELSH_HANDLER(cmd_sys_reboot);
KELSH_HANDLER(cmd_sys_factory_reset);
KELSH_HANDLER(cmd_sys_power_modify);
KELSH_HANDLER(cmd_show_power);
KELSH_HANDLER(cmd_sys_firmware_flash);

/* Status displays, settings, users and groups, layouts, ports, connections,
 * rules and filters. */
KELSH_HANDLER(cmd_show_system_alerts);
KELSH_HANDLER(cmd_show_system_faults);
KELSH_HANDLER(cmd_show_port);
KELSH_HANDLER(cmd_show_network);
KELSH_HANDLER(cmd_show_log_settings);
KELSH_HANDLER(cmd_show_log_events);
KELSH_HANDLER(cmd_show_auth_settings);
KELSH_HANDLER(cmd_show_auth_users);
KELSH_HANDLER(cmd_show_auth_groups);
KELSH_HANDLER(cmd_show_auth_remote_users);
KELSH_HANDLER(cmd_show_general_time);
KELSH_HANDLER(cmd_show_general_trailer);
KELSH_HANDLER(cmd_show_layout);
KELSH_HANDLER(cmd_show_filters);
KELSH_HANDLER(cmd_show_rules);
KELSH_HANDLER(cmd_sys_log_modify);
KELSH_HANDLER(cmd_sys_log_restart);
KELSH_HANDLER(cmd_sys_network_ipv4_modify);
KELSH_HANDLER(cmd_sys_network_ipv6_modify);
KELSH_HANDLER(cmd_sys_network_restart);
KELSH_HANDLER(cmd_sys_network_hostname_modify);
KELSH_HANDLER(cmd_sys_auth_user_create);
KELSH_HANDLER(cmd_sys_auth_group_create);
KELSH_HANDLER(cmd_sys_auth_user_modify);
KELSH_HANDLER(cmd_sys_auth_group_modify);
KELSH_HANDLER(cmd_sys_auth_remote_scheme_modify);
KELSH_HANDLER(cmd_sys_auth_remote_default_group_modify);
KELSH_HANDLER(cmd_sys_auth_remote_setting_modify);
KELSH_HANDLER(cmd_sys_auth_remote_import_users);
KELSH_HANDLER(cmd_sys_auth_user_delete);
KELSH_HANDLER(cmd_sys_auth_group_delete);
KELSH_HANDLER(cmd_sys_auth_root_access_enable);
KELSH_HANDLER(cmd_sys_auth_root_access_disable);
KELSH_HANDLER(cmd_sys_auth_restart);
KELSH_HANDLER(cmd_sys_time_source_modify);
KELSH_HANDLER(cmd_sys_time_set);
KELSH_HANDLER(cmd_sys_time_ntp_add);
KELSH_HANDLER(cmd_sys_time_ntp_delete);
KELSH_HANDLER(cmd_sys_time_localtz_global_modify);
KELSH_HANDLER(cmd_sys_time_localtz_user_modify);
KELSH_HANDLER(cmd_sys_time_restart);
KELSH_HANDLER(cmd_sys_trailer_modify);
KELSH_HANDLER(cmd_connection_create);
KELSH_HANDLER(cmd_filter_create);
KELSH_HANDLER(cmd_rule_create);
KELSH_HANDLER(cmd_layout_desc_modify);
KELSH_HANDLER(cmd_layout_dedup_modify);
KELSH_HANDLER(cmd_connection_modify);
KELSH_HANDLER(cmd_port_modify);
KELSH_HANDLER(cmd_filter_modify);
KELSH_HANDLER(cmd_rule_modify);
KELSH_HANDLER(cmd_connection_delete);
KELSH_HANDLER(cmd_filter_delete);
KELSH_HANDLER(cmd_rule_delete);
KELSH_HANDLER(cmd_layout_list);
KELSH_HANDLER(cmd_layout_clear);
KELSH_HANDLER(cmd_layout_create);
KELSH_HANDLER(cmd_layout_load);
KELSH_HANDLER(cmd_layout_save);
KELSH_HANDLER(cmd_layout_delete);
KELSH_HANDLER(cmd_layout_rename);
KELSH_HANDLER(cmd_layout_activate);
KELSH_HANDLER(cmd_layout_export);
KELSH_HANDLER(cmd_layout_import);
KELSH_HANDLER(cmd_clear_port);
KELSH_HANDLER(cmd_clear_alert);

/* Layout export and import run modes: the exit code. */
int cliExportLayoutToFile(const char *layoutName, const char *fileName);
int cliImportLayoutFile(PCLIStruct cli, const char *fileName);

#endif /* KELSH_H */
