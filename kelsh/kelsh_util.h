/*
 * kelsh_util.h - the shell's vocabularies and the argument helpers every
 * handler reads its words through: bounded copies, the Id=Value form, coded
 * option errors, number and port lists, address checks, connection lookups,
 * command-script tokens and hex decoding (kelsh_util.cpp).
 */
#ifndef KELSH_UTIL_H
#define KELSH_UTIL_H

#include <stddef.h>
#include <stdint.h>

#include "cli.h"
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

/* ---- Rule arguments, users, alerts ---- */

void cliUtil_GetTrimLengths(NumberList *list);
uint16_t cliUtil_GetDefaultTrimLength(void);
/* A saved filter or rule by name or decimal id; 1 with the id, else 0 with
 * a message. allowZero accepts rule id 0 (no rule). */
int cliUtil_GetFilterArg(const char *argument, uint32_t *filterId, char *errText, int errSize);
int cliUtil_GetRuleArg(const char *argument, uint32_t *ruleId, int allowZero, char *errText, int errSize);
/* Whether the expression references the filter as ${name}. */
int cliUtil_ValueReferencesFilter(const char *filterName, const char *expression);

#endif /* KELSH_UTIL_H */
