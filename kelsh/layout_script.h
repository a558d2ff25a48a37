/*
 * layout_script.h - layout scripts: a saved layout with the rules and filters
 * it needs, written as shell commands (the export) and read back and run
 * inside one layout transaction (the import).
 *
 * Result codes are the run modes' exit codes (GetResultCodeText).
 */
#ifndef KELSH_LAYOUT_SCRIPT_H
#define KELSH_LAYOUT_SCRIPT_H

#include <stdint.h>
#include <stdio.h>

#include "kelsh_util.h"

/* Result codes of export and import. */
#define LAYOUT_SCRIPT_OK 0
#define LAYOUT_SCRIPT_TOO_MANY_RULES 1
#define LAYOUT_SCRIPT_TOO_MANY_FILTERS 2
#define LAYOUT_SCRIPT_TOO_MANY_LAYOUTS 3
#define LAYOUT_SCRIPT_MISSING_RECORD 4
#define LAYOUT_SCRIPT_NO_FILE 5
#define LAYOUT_SCRIPT_SYNTAX 6        /* also: a stored text the script cannot carry */
#define LAYOUT_SCRIPT_NO_LAYOUT 7
#define LAYOUT_SCRIPT_CAPACITY 8
#define LAYOUT_SCRIPT_USAGE 64
#define LAYOUT_SCRIPT_RESOURCES 71
#define LAYOUT_SCRIPT_FILE_ERROR 73
#define LAYOUT_SCRIPT_IO_ERROR 74

/* ---- Export ---- */

#define LAYOUT_SCRIPT_MAX_RULES 96
#define LAYOUT_SCRIPT_MAX_FILTERS 96

/* Writes the script of the saved layout named by text (or, when it starts
 * with a decimal digit, by that id) to out. Nothing is written unless every
 * record was collected and can be carried by the script. */
int cliExportLayout(const char *layout, FILE *out);
/* The rules of the layout's connections, in the order first met: 0, 1 (more
 * than 96), 4 (one cannot be loaded); 64 without arguments. */
int cliExportCollectRules(const TapLayout *layout, int *ruleCount, TapRule *rules);
/* The filters the rules reference, two levels deep: 0, 2 (more than 96), 4. */
int cliExportCollectFilters(int ruleCount, const TapRule *rules, int *filterCount, TapFilter *filters);
int cliExportCollectFilterRefs(const char *expression, int *filterCount, TapFilter *filters, int firstLevel);
/* 1 when text (at most size bytes) can stand between double quotes on one
 * script line and reads back as the same text. */
int cliExportTextIsCarried(const char *text, size_t size);

/* ---- Import ---- */

#define LAYOUT_IMPORT_MAX_LINES 500
#define LAYOUT_IMPORT_LINE_ROOM 300
#define LAYOUT_IMPORT_READ_SIZE 4096
#define LAYOUT_IMPORT_PASTE_SIZE 0x10000

/* 1 when a script line may run the command: the layout, port, connection,
 * create rule and create filter commands the export writes, and the
 * connection changes and deletion that edit what the script created. Every
 * other command (layout load, delete or activate, changes to saved rules and
 * filters, every system command, another import) is a syntax error in a
 * script. */
int cliImportIsScriptCommand(uint16_t commandId);

/* One stored script line: its text in a buffer of its length plus
 * LAYOUT_IMPORT_LINE_ROOM + 1 bytes, so that renames are done in place. */
typedef struct ImportLine {
    uint16_t commandId;
    uint16_t lineNumber;
    uint32_t skip;     /* the line of a reused rule or filter */
    uint32_t size;     /* bytes of text */
    char *text;
} ImportLine;

/* A rule or filter that the script creates. */
typedef struct ImportObject {
    char name[TAP_NAME_SIZE];              /* as the script writes it */
    char newName[TAP_NAME_SIZE];           /* empty while the script name stays */
    int line;                              /* index into the line table */
    char expression[TAP_EXPRESSION_SIZE];  /* the script's, kept for reusable ones */
    int reusable;
} ImportObject;

/* The saved objects as they were before any line ran. */
typedef struct ImportSavedLists {
    TapFilterList filters;
    TapRuleList rules;
    TapLayoutList layouts;
} ImportSavedLists;

typedef struct LayoutImportCtx {
    int lineCount;
    ImportLine lines[LAYOUT_IMPORT_MAX_LINES];
    int filterCount;
    ImportObject filters[TAP_MAX_FILTERS];
    int ruleCount;
    ImportObject rules[TAP_MAX_RULES];
    int haveLayoutName;
    char layoutName[TAP_NAME_SIZE];
    char newLayoutName[TAP_NAME_SIZE];
    int layoutRenamed;
    int filterRenamed;
    int ruleRenamed;
    uint16_t newRules;
    uint16_t newFilters;
    uint16_t reusedRules;
    uint16_t reusedFilters;
    ImportSavedLists *saved;
} LayoutImportCtx;

/* The pipeline's steps (cmd_layout_import.cpp). The context is zeroed by
 * cliImportCtxCreate and freed with its lines by cliImportCtxFree. */
LayoutImportCtx *cliImportCtxCreate(void);
void cliImportCtxFree(LayoutImportCtx *ctx);
int cliImportAddLine(PCLIStruct cli, const char *text, int length, int lineNumber, LayoutImportCtx *ctx);
int cliImportRenameLayout(LayoutImportCtx *ctx, const TapLayoutList *savedLayouts);
int cliImportRenameFilters(LayoutImportCtx *ctx, const TapFilterList *savedFilters);
int cliImportRenameRules(LayoutImportCtx *ctx, const TapRuleList *savedRules);
int cliImportApplyRenames(LayoutImportCtx *ctx);

int cliImportLayoutStream(PCLIStruct cli, FILE *in, int *newFilters, int *newRules);
int cliImportLayoutBuffer(PCLIStruct cli, const char *text, int *newFilters, int *newRules);
/* A unique candidate for name with suffix number n ("_%02u"), size 32. */
int cliImportMakeUniqueName(const char *name, char *out, unsigned n, size_t size);

#endif /* KELSH_LAYOUT_SCRIPT_H */
