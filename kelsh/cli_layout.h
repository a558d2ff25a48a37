/*
 * cli_layout.h - the loaded layout: the one TapLayout the shell edits, its
 * modified flag, the nested layout transactions, the save road, and the port
 * and connection helpers of the layout commands.
 */
#ifndef KELSH_CLI_LAYOUT_H
#define KELSH_CLI_LAYOUT_H

#include <stdint.h>

#include "cli.h"
#include "tavix.h"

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

#endif /* KELSH_CLI_LAYOUT_H */
