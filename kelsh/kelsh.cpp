// kelsh.cpp - the shell's entry: run modes and options, and the order in
// which logging, the device library, the authentication library, the CLI
// engine and the loaded layout come up and go down. The session callbacks,
// the per-user settings and the shell-wide state have files of their own.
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
#include "cmd_table.h"
#include "kelsh_status.h"
#include "kelsh_messages.h"

namespace msg = kelsh::msg;

const char* g_pszCmdLineUsername = nullptr;
const char* g_pszCmdLinePassword = nullptr;
const char* g_pszCmdLineLayoutname = nullptr;
const char* g_pszCmdLineExportfilename = nullptr;
const char* g_pszCmdLineImportfilename = nullptr;

namespace {

constexpr int kHexArgSize = 260;       // a hex argument of more than 259 digits is refused

// The hex password, copied out of argv so that argv can be wiped at once.
char g_szCmdLinePasswordHex[kHexArgSize];
bool g_bCmdLinePasswordTooLong = false;
bool g_bEventLockCreated = false;
// A refused command line is logged once the log client is open.
const char* g_pszCmdLineError = nullptr;
const char* g_pszCmdLineErrorArg = nullptr;

void WipeArgument(char* arg) {
    if (arg == nullptr) return;
    volatile char* p = arg;
    while (*p != '\0') *p++ = '\0';
}

void Wipe(void* bytes, size_t n) { cliUtil_Wipe(bytes, n); }

// A name or password that reaches the authentication library holds no
// control byte (a decoded NUL would cut it silently).
bool HasControlBytes(const char* text, size_t decodedLength) {
    if (std::strlen(text) != decodedLength) return true;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != '\0'; ++p) {
        if (*p < 32 || *p == 127) return true;
    }
    return false;
}

// Decodes hex into out and reports the decoded byte count through length.
bool DecodeHexArgument(const char* hex, char* out, size_t size, size_t* length) {
    if (!cliUtil_HexToStr(hex, out, size)) return false;
    *length = std::strlen(hex) / 2;
    return true;
}

void InstallSignal(int signo, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signo, &action, nullptr);
}

// Looks a user up for a session that starts with a known name: found and
// allowed to log in (neither the user nor every group of it is barred).
bool LookupLoginUser(const char* name, int32_t* userId, int32_t* permissionId) {
    AuthUser user{};
    int32_t permission = 0;
    if (!LookupUserByName(&g_authApi, name, &user, &permission)) return false;
    if ((user.flags & AUTH_USER_LOGIN_DISABLED) || permission == 0) {
        OutputLogU(3, 1, msg::kLoginDisabled, name);
        return false;
    }
    *userId = user.id;
    *permissionId = permission;
    return true;
}

void BuildBanner(PCLIStruct cli, int poweredOn) {
    char banner[CLI_BANNER_SIZE];
    char version[256];
    char status[256];
    cliUtil_StrCopy(banner, msg::kBannerHead, sizeof banner);
    cliUtil_StrCat(banner, cliGetFirmwareVersionText(version, sizeof version), sizeof banner);
    char note[300];
    note[0] = '\0';
    if (cliGetFirmwareFlashStatusText(status, sizeof status, 1)) {
        std::snprintf(note, sizeof note, msg::kBannerNote, status);
    } else if (!poweredOn) {
        std::snprintf(note, sizeof note, msg::kBannerNote, g_pszTapPowerOff);
    }
    cliUtil_StrCat(banner, note, sizeof banner);
    cliSetBanner(cli, banner);
}

}  // namespace

// ---- Run modes and exit codes ----

int ParseCommandLine(int argc, char** argv) {
    if (argc < 1 || argv == nullptr) return CLI_RUN_INVALID;
    if (argc == 1) return CLI_RUN_TERMINAL;
    const char* option = argv[1];
    const int more = argc - 2;
    auto wrong = [](const char* format) {
        g_pszCmdLineError = format;
        return CLI_RUN_INVALID;
    };
    if (std::strcmp(option, "-auth") == 0) {
        // The password leaves argv at once, whatever the count: it must not
        // stay readable in the process's command line.
        for (int i = 3; i < argc; ++i) {
            if (i == 3) {
                g_bCmdLinePasswordTooLong = std::strlen(argv[3]) >= sizeof g_szCmdLinePasswordHex;
                cliUtil_StrCopy(g_szCmdLinePasswordHex, argv[3], sizeof g_szCmdLinePasswordHex);
            }
            WipeArgument(argv[i]);
        }
        if (more != 2) return wrong(msg::kFormatAuth);
        g_pszCmdLineUsername = argv[2];
        g_pszCmdLinePassword = g_szCmdLinePasswordHex;
        return CLI_RUN_AUTH;
    }
    if (std::strcmp(option, "-exportlayout") == 0) {
        if (more != 2) return wrong(msg::kFormatExport);
        g_pszCmdLineLayoutname = argv[2];
        g_pszCmdLineExportfilename = argv[3];
        return CLI_RUN_EXPORT;
    }
    if (std::strcmp(option, "-importlayout") == 0) {
        if (more != 1) return wrong(msg::kFormatImport);
        g_pszCmdLineImportfilename = argv[2];
        return CLI_RUN_IMPORT;
    }
    if (std::strcmp(option, "-help") == 0 || std::strcmp(option, "--help") == 0) {
        if (more != 0) return wrong(msg::kFormatHelp);
        return CLI_RUN_HELP;
    }
    if (std::strcmp(option, "-cmdhelp") == 0) {
        if (more != 0) return wrong(msg::kFormatCmdHelp);
        return CLI_RUN_CMDHELP;
    }
    if (std::strcmp(option, "-cmdusage") == 0) {
        if (more != 0) return wrong(msg::kFormatCmdUsage);
        return CLI_RUN_CMDUSAGE;
    }
    g_pszCmdLineError = msg::kUnknownParameter;
    g_pszCmdLineErrorArg = option;
    return CLI_RUN_INVALID;
}

void PrintUsage(void) {
    for (const char* line : msg::kUsageLines) std::printf("%s\n", line);
    std::fflush(stdout);
}

// ---- Run modes ----

namespace {

// -auth: the hex-encoded name and password checked, both wiped after.
int RunAuthMode() {
    char user[64];
    char password[64];
    size_t userLength = 0;
    size_t passwordLength = 0;
    int exitCode = KELSH_EXIT_OK;
    if (g_bCmdLinePasswordTooLong || !DecodeHexArgument(g_pszCmdLineUsername, user, sizeof user, &userLength) ||
        !DecodeHexArgument(g_pszCmdLinePassword, password, sizeof password, &passwordLength)) {
        exitCode = KELSH_EXIT_NO_USER;
    } else if (HasControlBytes(user, userLength) || HasControlBytes(password, passwordLength)) {
        OutputLogU(3, 1, "%s", msg::kAuthBadText);
        exitCode = KELSH_EXIT_NO_USER;
    } else {
        exitCode = CheckUserCredentials(user, password);
    }
    Wipe(password, sizeof password);
    Wipe(g_szCmdLinePasswordHex, sizeof g_szCmdLinePasswordHex);
    return exitCode;
}

// -exportlayout and -importlayout, on a session that is set up but not run.
int RunLayoutScriptMode(int mode, int poweredOn) {
    const bool isExport = mode == CLI_RUN_EXPORT;
    if (!poweredOn) {
        OutputLogU(4, 0, isExport ? msg::kExportPowerOff : msg::kImportPowerOff, KELSH_PRODUCT_NAME);
        return KELSH_EXIT_POWER_OFF;
    }
    int exitCode = KELSH_EXIT_OK;
    if (isExport) {
        cliSetNonInteractive(g_pCLI, 1);
        cliSetQuiet(g_pCLI, 1);
        OutputLogU(1, 0, msg::kExportStarting, g_pszCmdLineLayoutname, g_pszCmdLineExportfilename);
        exitCode = cliExportLayoutToFile(g_pszCmdLineLayoutname, g_pszCmdLineExportfilename);
    } else {
        OutputLogU(1, 0, msg::kImportStarting, g_pszCmdLineImportfilename);
        exitCode = cliImportLayoutFile(g_pCLI, g_pszCmdLineImportfilename);
    }
    if (exitCode != KELSH_EXIT_OK) {
        char text[128];
        std::snprintf(text, sizeof text, isExport ? msg::kExportFailed : msg::kImportFailed,
                      GetResultCodeText(exitCode));
        OutputLogU(4, 0, "%s", text);
        if (isExport || exitCode != KELSH_EXIT_SYNTAX) WriteAlert(2, "%s", text);
    } else {
        OutputLogU(1, 0, "%s", isExport ? msg::kExportDone : msg::kImportDone);
    }
    return exitCode;
}

// The terminal session: the banner, the agreement, then the engine's loop
// with the device library's events.
int RunTerminalSession(int poweredOn) {
    BuildBanner(g_pCLI, poweredOn);
    if (!IsEULAAccepted() && !ShowEULA(g_pCLI)) return KELSH_EXIT_OK;
    cliUtil_ChangeMode(g_pCLI, poweredOn ? CLI_MODE_USER : CLI_MODE_POWER_OFF);
    if (!poweredOn) g_Events.flags |= CLI_EVENT_FLAG_POWER_OFF;
    if (pthread_mutex_init(&g_Events.lock, nullptr) != 0) {
        OutputLogU(4, 0, "%s", msg::kMutexError);
        return KELSH_EXIT_RESOURCES;
    }
    g_bEventLockCreated = true;
    g_uiLastEventNotificationTime = static_cast<uint64_t>(time(nullptr)) * 1000;
    cliSetEventCallback(g_pCLI, AlertCallbackFromCliLib_CallBack);
    SetTavixEventCallback(&g_tavix, g_pCLI, TavixEvent_Callback);
    cliRun(g_pCLI);
    ClearTavixEventCallback(&g_tavix);
    return KELSH_EXIT_OK;
}

// Every mode but -auth: the session object over the command table, with the
// user of USER when it may log in, then the mode itself.
int RunSessionMode(int mode) {
    bool userFound = false;
    if (g_szUserName[0] != '\0' && LookupLoginUser(g_szUserName, &g_dUserId, &g_dPermissionId)) {
        g_uiPermissionSet = LookupPermissionSet(g_dPermissionId);
        userFound = true;
    }
    cliLoadUserConfig(g_szUserName, &g_cliCfg);
    cliUtil_SetTimeZone();
    const std::string descDir = TavixRootedPath(msg::kDescDir);
    const std::string historyDir = TavixRootedPath(msg::kHistoryDir);
    g_pCLI = cliCreate(g_cmdDefArray, g_nCmdDefSize, 0, descDir.c_str(), g_cliCfg.language, historyDir.c_str(),
                       g_szUserName, stdin, stdout, stderr);
    if (g_pCLI == nullptr) {
        OutputLogU(4, 0, "%s", msg::kCliInitError);
        return KELSH_EXIT_RESOURCES;
    }
    if (cliUtil_IsFirmwareUpgrading()) {
        OutputLogU(4, 0, "%s", msg::kFirmwareUpgrading);
        return KELSH_EXIT_RESOURCES;
    }
    if (LoadActiveTapLayout(&g_ActiveLayout)) g_bHaveActiveLayout = 1;
    else cliUtil_InitLayoutPorts(&g_ActiveLayout, 1);
    const int poweredOn = cliUtil_IsPoweredOn();
    cliSetPermissions(g_pCLI, g_uiPermissionSet);
    cliSetSessionState(g_pCLI, userFound ? CLI_STATE_LOGGED_IN : CLI_STATE_USERNAME);
    cliSetUserValidateCallback(g_pCLI, cliUserValidate_Callback);
    cliSetIdleTimeoutCallback(g_pCLI, cliIdleTimeout_Callback);
    cliSetIdleTimeout(g_pCLI, cliUtil_IdleSeconds(g_cliCfg.timeout));

    switch (mode) {
        case CLI_RUN_EXPORT:
        case CLI_RUN_IMPORT: return RunLayoutScriptMode(mode, poweredOn);
        case CLI_RUN_CMDHELP: cliPrintCommandTree(g_pCLI, 1, 1); return KELSH_EXIT_OK;
        case CLI_RUN_CMDUSAGE: cliPrintAllCommandDescriptions(g_pCLI); return KELSH_EXIT_OK;
        case CLI_RUN_TERMINAL: return RunTerminalSession(poweredOn);
        default: return KELSH_EXIT_OK;
    }
}

}  // namespace

// ---- main ----

int KelshMain(int argc, char** argv) {
    int exitCode = KELSH_EXIT_OK;
    g_szUserName[0] = '\0';
    g_szUserIP[0] = '\0';
    umask(002);
    std::memset(&g_tavix, 0, sizeof g_tavix);
    std::memset(&g_authApi, 0, sizeof g_authApi);
    std::memset(&g_cliCfg, 0, sizeof g_cliCfg);
    std::memset(&g_Events, 0, sizeof g_Events);

    g_mainThread = pthread_self();
    InstallSignal(SIGUSR2, SignalHandler_Callback);
    InstallSignal(SIGHUP, SignalHandler_Shutdown);

    if (const char* ssh = std::getenv("SSH_CONNECTION")) {
        cliUtil_StrCopy(g_szUserIP, ssh, sizeof g_szUserIP);
        if (char* blank = std::strchr(g_szUserIP, ' ')) *blank = '\0';
    }
    if (const char* user = std::getenv("USER")) cliUtil_StrCopy(g_szUserName, user, sizeof g_szUserName);

    const int mode = ParseCommandLine(argc, argv);
    if (mode == CLI_RUN_HELP) {
        PrintUsage();
        return KELSH_EXIT_OK;
    }

    InitializeLog("kelsh", nullptr);
    SetLogUserInfo(g_szUserName, g_szUserIP);
    if (g_pszCmdLineErrorArg != nullptr) OutputLogU(4, 0, msg::kUnknownParameter, g_pszCmdLineErrorArg);
    else if (g_pszCmdLineError != nullptr) OutputLogU(4, 0, "%s", g_pszCmdLineError);
    OutputLogU(1, 0, msg::kStarting, IdStrGetText(&gIdStr_CliRunMode, static_cast<uint32_t>(mode)));

    // Nothing runs without both libraries.
    bool authReady = false;
    if (!InitTavix(&g_tavix)) {
        exitCode = KELSH_EXIT_RESOURCES;
    } else if (!InitializeAuthApi(&g_authApi)) {
        exitCode = KELSH_EXIT_RESOURCES;
    } else {
        authReady = true;
        if (mode == CLI_RUN_INVALID) {
            OutputLogU(1, 0, "%s", msg::kInvalidRunMode);
            exitCode = KELSH_EXIT_USAGE;
        } else if (mode == CLI_RUN_AUTH) {
            exitCode = RunAuthMode();
        } else {
            exitCode = RunSessionMode(mode);
        }
    }

    OutputLogU(1, 0, msg::kEnding, IdStrGetText(&gIdStr_CliRunMode, static_cast<uint32_t>(mode)));
    ShutdownTavix(&g_tavix);
    if (g_bEventLockCreated) pthread_mutex_destroy(&g_Events.lock);
    if (g_pCLI != nullptr) {
        cliDestroy(g_pCLI);
        g_pCLI = nullptr;
    }
    if (authReady) DestroyAuthApi(&g_authApi);
    if (exitCode != KELSH_EXIT_OK) std::fprintf(stderr, msg::kExitText, GetResultCodeText(exitCode));
    return exitCode;
}
