/*
 * rule_args.h - the rule and filter arguments of the create and modify
 * commands, their checks and test compile, and the rule and filter printers.
 */
#ifndef KELSH_RULE_ARGS_H
#define KELSH_RULE_ARGS_H

#include <stddef.h>
#include <stdint.h>

#include "cli.h"
#include "kelsh_util.h"
#include "tavix.h"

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

#endif /* KELSH_RULE_ARGS_H */
