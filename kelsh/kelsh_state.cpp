// kelsh_state.cpp - the shell-wide state: the device and authentication handles,
// the session, the user and the event queue, the run modes' result texts,
// and the switch-board state tests with the mode change that keeps the
// prompt in step.
#include <pthread.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli_layout.h"
#include "kelsh_util.h"
#include "kelsh_messages.h"

namespace msg = kelsh::msg;

TavixHandle g_tavix;
AuthApi g_authApi;
PCLIStruct g_pCLI = nullptr;
CliUserConfig g_cliCfg;
// Filled on the device library's receive thread and read by the session, so count and types need
// the lock. restoreMode is written by cliUtil_ChangeMode without it.
CliEventQueue g_Events;
char g_szUserName[64];
char g_szUserIP[46];
uint64_t g_uiPermissionSet = 0;
int32_t g_dUserId = 0;
int32_t g_dPermissionId = 0;
uint64_t g_uiLastEventNotificationTime = 0;
int g_bHaveActiveLayout = 0;
const char g_pszTapPowerOff[] = "Power to the " KELSH_PRODUCT_NAME
                                " is turned off. Use CLI command 'system power on' to re-enable power.";

// The codes include the KELSH_EXIT_ values, such as 6, 9 and 64, so one number serves as exit
// status and as message key. The texts are literals and must not be freed or changed.
const char* GetResultCodeText(int code) {
    switch (code) {
        case 0: return "Success";
        case 1: return "Layout import would exceed maximum number of saved rules";
        case 2: return "Layout import would exceed maximum number of saved filters";
        case 3: return "Layout import would exceed maximum number of saved layouts";
        case 4: return "Layout references rules or filters that do not exist in the import file";
        case 5: return "Import layout file is not found";
        case 6: return "Syntax error in layout file";
        case 7: return "Layout name is not defined";
        case 8: return "Input layout exceeds import capacity";
        case 9: return KELSH_PRODUCT_NAME " power is off";
        case 64: return "Errors with command line arguments";
        case 67: return "No user";
        case 71: return "Error accessing system resources";
        case 74: return "Error reading input file";
        default: return "Undefined error";
    }
}

// ---- Switch-board state and modes ----

int cliUtil_IsPoweredOn(void) {
    // When the capabilities cannot be read the answer is 1, so a failed query does not look like a
    // power-off.
    TapCapabilities caps;
    if (!GetTapCapabilities(&g_tavix, &caps)) return 1;
    return caps.runState == TAP_RUN_STATE_POWERED_ON ? 1 : 0;
}

int cliUtil_IsFirmwareUpgrading(void) {
    // A failed read gives 1 here as well. The two tests can therefore both hold at once, and a 1
    // does not prove that an update is running.
    TapCapabilities caps;
    if (!GetTapCapabilities(&g_tavix, &caps)) return 1;
    return caps.runState == TAP_RUN_STATE_FIRMWARE_UPDATE ? 1 : 0;
}

void cliUtil_ChangeMode(PCLIStruct cli, int mode) {
    cliSetMode(cli, mode);
    // Power-off is not remembered as a mode to return to. Going from privileged to power-off keeps
    // privileged in restoreMode; with nothing remembered yet, user mode is filled in.
    if (mode != CLI_MODE_POWER_OFF) g_Events.restoreMode = static_cast<uint16_t>(mode);
    else if (g_Events.restoreMode == 0) g_Events.restoreMode = CLI_MODE_USER;
    // Must follow cliSetMode, since the prompt is built from the mode read back from the session.
    cliUtil_UpdatePrompt(cli);
}

void cliUtil_UpdatePrompt(PCLIStruct cli) {
    char host[80];
    // A failed host name lookup falls back to the default name, so the prompt still has a host
    // part.
    if (!GetHostname(host, sizeof host)) cliUtil_StrCopy(host, msg::kDefaultHost, sizeof host);
    char prompt[128];
    switch (cliGetMode(cli)) {
        case CLI_MODE_USER: std::snprintf(prompt, sizeof prompt, "%s> ", host); break;
        case CLI_MODE_PRIVILEGED: std::snprintf(prompt, sizeof prompt, "%s# ", host); break;
        case CLI_MODE_CONFIGURE:
            // With a layout named "lab" on host "tap" the prompt is "tap(lab)# "; without a name
            // it is "tap(config)# ". Longer results are cut to 127 characters.
            if (g_ActiveLayout.name[0] != '\0') std::snprintf(prompt, sizeof prompt, "%s(%s)# ", host, g_ActiveLayout.name);
            else std::snprintf(prompt, sizeof prompt, "%s(config)# ", host);
            break;
        case CLI_MODE_POWER_OFF: std::snprintf(prompt, sizeof prompt, "%s(power off)! ", host); break;
        // An unknown mode leaves the previous prompt in place.
        default: return;
    }
    cliSetPrompt(cli, prompt);
}
