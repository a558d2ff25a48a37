/*
 * kelsh_status.h - the helpers of the users, groups and network commands,
 * the alert and event notifications, the firmware texts, the faults listing
 * and the port counters.
 */
#ifndef KELSH_STATUS_H
#define KELSH_STATUS_H

#include <stddef.h>
#include <stdint.h>

#include "cli.h"
#include "kelsh_state.h"
#include "kelsh_util.h"
#include "muren.h"
#include "tavix.h"

/* ---- Users, groups, network status ---- */

void cliUtil_Wipe(void *bytes, size_t size);
int cliUtil_GetGroupArg(const char *text, int32_t *groupId, char *errText, int errSize);
/* capacity is the number of elements ids can hold, not its size in bytes; errSize is in bytes. */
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
/* The const pointer does not let this function take the queue's lock without a cast, so a caller
   that passes the live g_Events has to think of the receive thread that adds to it. */
int cliShowEventNotifications(PCLIStruct cli, const CliEventQueue *queue);
extern uint16_t g_wFaults;

/* ---- Firmware texts ---- */

char *cliGetFirmwareVersionText(char *text, size_t size);
int cliGetFirmwareFlashStatusText(char *text, size_t size, uint32_t withHint);

/* ---- Faults listing and port counters (cli_alerts.cpp, cmd_status.cpp) ---- */

void cliShowFaults(PCLIStruct cli);

/* The view numbers equal the ids of gIdStr_ReportType ("list", "column", "row"), so a looked-up
   word can be used as a view directly. Change both together. */
#define CLI_VIEW_LIST 0
#define CLI_VIEW_COLUMN 1
#define CLI_VIEW_ROW 2
#define CLI_COUNT_PLAIN 0
#define CLI_COUNT_THOUSANDS 1
#define CLI_COUNT_SI 2
#define CLI_REFRESH_MAX 3600

/* Declared without a size, so sizeof cannot give its length here; g_nSIUnitsArrayNum goes with it
   as the bound. */
extern const char *const g_pszSIUnitsArray[];
extern const int g_nSIUnitsArrayNum;

/* What "show port" was asked for. */
typedef struct ShowPortOptions {
    /* In the form cliUtil_ParsePortMask produces, port n is bit n - 1, so ports 1 and 3 give 5 and
       port 32 is the highest that fits. */
    uint32_t portMask;
    uint32_t view;
    /* IdStrParseBitmask sets one bit per field id: with gIdStr_PortCountsFields, "Pkts,Errors"
       gives bits 2 and 9, which is 0x204. */
    uint64_t fieldMask;
    uint32_t refreshSeconds;
} ShowPortOptions;

/* 1, or 0 with an option error in errText; portCount bounds the port list. */
int cliParseShowPortOptions(int argc, char **argv, int portCount, ShowPortOptions *options, char *errText,
                            int errSize);
int cliGetPhyPortCounts(PhyPortCumulative *cumulative, TapPortState *states);
void cliClearPhyPortCounts(uint32_t portMask);
/* portMask is 64 bits wide here but 32 in ShowPortOptions; passing the narrower one widens it
   without loss. */
void cliPrintPortCountsTable(PCLIStruct cli, const PhyPortCumulative *cumulative, const TapPortState *states, int view,
                             int style, uint64_t portMask, uint64_t fieldMask);
void cliFormatPortCountsCell(int row, int column, const PhyPortCumulative *cumulative, const TapPortState *states,
                             int style, int view, char *text, size_t size);
void cliFormatPortSpeedSfp(const TapPortState *states, int port, char *text, size_t size);
void cliFormatPortState(const TapPortState *states, int port, char *text, size_t size);
void cliFormatPercent(uint64_t value, char *text, size_t size);
void cliFormatCount(uint64_t value, int style, char *text, size_t size);

#endif /* KELSH_STATUS_H */
