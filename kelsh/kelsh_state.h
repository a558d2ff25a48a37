/*
 * kelsh_state.h - the process-wide state of the one session and the
 * shell's entry: run modes and exit codes, the device and authentication
 * handles, the session, its user and event queue, the session callbacks, the
 * per-user settings and the switch-board state tests.
 * 
 * Everything here runs on the session thread, except TavixEvent_Callback,
 * which the device library calls on its receive thread.
 */
#ifndef KELSH_STATE_H
#define KELSH_STATE_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "cli.h"
#include "muren.h"
#include "tavix.h"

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

#endif /* KELSH_STATE_H */
