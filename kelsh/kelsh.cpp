// kelsh.cpp - the shell's entry: run modes and options, the order in which
// logging, the device library, the authentication library, the CLI engine
// and the loaded layout come up, exit codes and their texts, the signal
// handlers, the device-library event callback and its queue, the end-user
// agreement dialog, the login and idle-timeout callbacks, and the shell-wide
// services: per-user settings, the process time zone, the switch-board state
// tests and the mode change that keeps the prompt in step.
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

#include "kelsh.h"
#include "kelsh_messages.h"

namespace msg = kelsh::msg;

TavixHandle g_tavix;
AuthApi g_authApi;
PCLIStruct g_pCLI = nullptr;
CliUserConfig g_cliCfg;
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

const char* g_pszCmdLineUsername = nullptr;
const char* g_pszCmdLinePassword = nullptr;
const char* g_pszCmdLineLayoutname = nullptr;
const char* g_pszCmdLineExportfilename = nullptr;
const char* g_pszCmdLineImportfilename = nullptr;

namespace {

constexpr int kCfgPathSize = 252;
constexpr int kHexArgSize = 260;       // a hex argument of more than 259 digits is refused
constexpr int kEulaTimeout = 300;
constexpr int kEulaMaxWidth = 256;
constexpr int kEulaLineSize = 512;

// The hex password, copied out of argv so that argv can be wiped at once.
char g_szCmdLinePasswordHex[kHexArgSize];
bool g_bCmdLinePasswordTooLong = false;
bool g_bEventLockCreated = false;
// The thread that runs the session: a signal that ends it must interrupt
// what that thread waits for, whichever thread the kernel gave it to.
pthread_t g_mainThread;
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

bool CfgPath(const char* user, char* path) {
    // The user name becomes a file name: it may not name another directory.
    path[0] = '\0';
    if (user == nullptr || user[0] == '\0' || user[0] == '.' || std::strchr(user, '/') != nullptr) return false;
    char appliance[kCfgPathSize];
    const int n = std::snprintf(appliance, sizeof appliance, msg::kCfgPathFormat, user != nullptr ? user : "");
    if (n < 0 || n >= kCfgPathSize) return false;
    return TavixRootPath(appliance, path, kCfgPathSize + 256) == 1;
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

int CheckUserCredentials(const char* user, const char* password) {
    if (user == nullptr || password == nullptr) return KELSH_EXIT_USAGE;
    if (AuthenticateUser(&g_authApi, user, password, nullptr, nullptr)) {
        OutputLogU(1, 1, msg::kAuthenticated, user);
        return KELSH_EXIT_OK;
    }
    OutputLogU(3, 1, msg::kAuthFailed, user);
    return KELSH_EXIT_NO_USER;
}

// ---- Signals and events ----

void SignalHandler_Callback(int signo) {
    if (signo != SIGUSR2) return;
    char text[160];
    const int n = std::snprintf(text, sizeof text, msg::kFlashBannerText, KELSH_PRODUCT_NAME);
    (void)!::write(STDERR_FILENO, msg::kFlashBannerRule, sizeof msg::kFlashBannerRule - 1);
    if (n > 0) (void)!::write(STDERR_FILENO, text, static_cast<size_t>(n));
    (void)!::write(STDERR_FILENO, msg::kFlashBannerEnd, sizeof msg::kFlashBannerEnd - 1);
    cliRequestTerminate();
}

void SignalHandler_Shutdown(int signo) {
    const int saved = errno;
    cliRequestTerminate();
    TavixCancelWaits();
    if (!pthread_equal(pthread_self(), g_mainThread)) (void)pthread_kill(g_mainThread, signo);
    errno = saved;
}

void TavixEvent_Callback(void* user, int event, int) {
    pthread_mutex_lock(&g_Events.lock);
    const uint32_t code = static_cast<uint32_t>(event) & 0xFF;
    bool queued = g_Events.count >= CLI_EVENT_QUEUE_MAX;
    for (int i = 0; !queued && i < g_Events.count; ++i) queued = g_Events.types[i] == code;
    if (!queued) g_Events.types[g_Events.count++] = code;
    pthread_mutex_unlock(&g_Events.lock);
    cliSetEventPending(static_cast<PCLIStruct>(user), 1);
}

// ---- End-user agreement ----

int ShowEULA(PCLIStruct cli) {
    int width = cliGetTerminalWidth(cli);
    if (width > kEulaMaxWidth) width = kEulaMaxWidth;
    const int savedTimeout = cli->idleTimeout;
    cliSetIdleTimeout(cli, kEulaTimeout);
    const int inFd = fileno(cli->in);
    termios saved{};
    const bool haveTerminal = ::tcgetattr(inFd, &saved) == 0;
    if (haveTerminal) {
        termios raw = saved;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        (void)::tcsetattr(inFd, TCSANOW, &raw);
    }
    std::setvbuf(cli->in, nullptr, _IONBF, 0);
    auto finish = [&](int result) {
        cliSetIdleTimeout(cli, savedTimeout);
        if (haveTerminal) (void)::tcsetattr(inFd, TCSANOW, &saved);
        return result;
    };

    cliPrint(cli, "\n%s\n", cli->banner);
    cliPrintf(cli, "%s", msg::kEulaNotAccepted);
    const int waited = cliWaitInput(cli, kEulaTimeout, 0);
    if (waited == -3) {
        cliPrintf(cli, "%s", msg::kTerminalTimeout);
        return finish(0);
    }
    if (waited == 0) {
        unsigned char key;
        (void)cliReadChar(cli, &key);
    }
    cliPrintf(cli, "\n");

    const std::string path = TavixRootedPath(msg::kEulaFile);
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) {
        const int err = errno;
        cliPrintf(cli, "%s", msg::kEulaOpenFailed);
        OutputLogU(4, 0, msg::kEulaOpenFailedLog, err, std::strerror(err));
        return finish(0);
    }
    char line[kEulaLineSize];
    char wrap[kEulaMaxWidth + 1];
    int linePos = 0;
    while (std::fgets(line, sizeof line, file) != nullptr) {
        char escaped[kEulaLineSize * 2];
        // The agreement comes from a file: its control characters are not
        // passed to the terminal, except the line end.
        const size_t n = std::strlen(line);
        const bool lineEnd = n > 0 && line[n - 1] == '\n';
        if (lineEnd) line[n - 1] = '\0';
        cliEscapeText(line, escaped, sizeof escaped - 1);
        if (lineEnd) cliUtil_StrCat(escaped, "\n", sizeof escaped);
        cliPrintToWidth(cli, width, wrap, sizeof wrap, &linePos, escaped, 0);
    }
    std::fclose(file);
    if (linePos > 0) {
        cliWrite(cli, wrap, linePos);
        cliPrintf(cli, "\n\n");
    }
    const int answer = cliAskChoice(cli, msg::kEulaQuestion, "yes", "no", nullptr);
    if (answer == 0) {
        AcceptEULA();
        return finish(1);
    }
    if (answer == 1) {
        cliPrintf(cli, "%s", msg::kEulaRefused);
        ::sleep(3);
        return finish(0);
    }
    cliPrintf(cli, "%s", msg::kTerminalTimeout);
    return finish(0);
}

// ---- Session callbacks ----

int cliUserValidate_Callback(PCLIStruct cli, const char* user, const char* password) {
    if (CheckUserCredentials(user, password) != KELSH_EXIT_OK) return -1;
    int32_t userId = 0;
    int32_t permissionId = 0;
    AuthUser record{};
    if (!LookupUserByName(&g_authApi, user, &record, &permissionId)) {
        OutputLogU(4, 0, msg::kNoPermissions, user);
        return -1;
    }
    userId = record.id;
    if ((record.flags & AUTH_USER_LOGIN_DISABLED) || permissionId == 0) {
        OutputLogU(3, 1, msg::kLoginDisabled, user);
        return -1;
    }
    g_dPermissionId = permissionId;
    g_uiPermissionSet = LookupPermissionSet(g_dPermissionId);
    cliUtil_StrCopy(g_szUserName, user, sizeof g_szUserName);
    g_dUserId = userId;
    cliLoadUserConfig(g_szUserName, &g_cliCfg);
    cliSetPermissions(cli, g_uiPermissionSet);
    cliSetLanguage(cli, g_cliCfg.language);
    cliSetIdleTimeout(cli, cliUtil_IdleSeconds(g_cliCfg.timeout));
    cliUtil_SetTimeZone();
    SetLogUserInfo(g_szUserName, g_szUserIP);
    return 0;
}

int cliIdleTimeout_Callback(PCLIStruct) { return CLI_END_SESSION; }

int cliUtil_IdleSeconds(uint32_t timeout) {
    return timeout > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(timeout);
}

// ---- Per-user settings ----

void cliSetDefaultUserConfig(CliUserConfig* cfg) {
    std::memset(cfg, 0, sizeof *cfg);
    cfg->timeout = 600;
    cliUtil_StrCopy(cfg->language, "en", sizeof cfg->language);
}

// A time zone is a TZ value: printable characters that cannot walk out of
// the zone directory when the C library reads it as a file name. This guards
// values already stored, which may be POSIX rules ("CST6CDT5", the time
// settings' default); a value typed into a command must name a zone of the
// zone database (IsValidTimeZoneText).
int cliUtil_IsValidTimeZone(const char* tz) {
    if (tz == nullptr || *tz == '\0' || std::strlen(tz) >= CLI_CFG_TZ_SIZE) return 0;
    const char* name = tz[0] == ':' ? tz + 1 : tz;
    if (name[0] == '/') return 0;
    if (std::strstr(name, "..") != nullptr) return 0;
    for (const char* p = tz; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        std::strchr("_+-:/,.<>", c) != nullptr;
        if (!ok) return 0;
    }
    return 1;
}

// A language names a pair of help files: letters, digits, "_" and "-" only.
int cliUtil_IsValidLanguage(const char* language) {
    if (language == nullptr || *language == '\0' || std::strlen(language) >= CLI_LANGUAGE_SIZE) return 0;
    for (const char* p = language; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-';
        if (!ok) return 0;
    }
    return 1;
}

int IterateCliConfigCallback(void* user, const char* key, int keyLength, const char* value, int valueLength) {
    auto* cfg = static_cast<CliUserConfig*>(user);
    const std::string k(key, static_cast<size_t>(keyLength));
    if (k == msg::kCfgTimeout) {
        cfg->timeout = static_cast<uint32_t>(ParseCountedUInt(value, static_cast<size_t>(valueLength), nullptr, 10));
    } else if (k == msg::kCfgTz) {
        char tz[CLI_CFG_TZ_SIZE];
        size_t n = static_cast<size_t>(valueLength);
        if (n > sizeof tz - 1) n = sizeof tz - 1;
        std::memcpy(tz, value, n);
        tz[n] = '\0';
        // An unusable value is dropped: the system's time zone applies.
        if (n == 0 || cliUtil_IsValidTimeZone(tz)) cliUtil_StrCopy(cfg->tz, tz, sizeof cfg->tz);
    } else if (k == msg::kCfgLanguage) {
        char language[CLI_LANGUAGE_SIZE];
        size_t n = static_cast<size_t>(valueLength);
        if (n > sizeof language - 1) n = sizeof language - 1;
        std::memcpy(language, value, n);
        language[n] = '\0';
        if (cliUtil_IsValidLanguage(language)) cliUtil_StrCopy(cfg->language, language, sizeof cfg->language);
    }
    return 1;
}

int cliLoadUserConfig(const char* user, CliUserConfig* cfg) {
    cliSetDefaultUserConfig(cfg);
    char path[kCfgPathSize + 256];
    if (!CfgPath(user, path)) return 0;
    BufferedFile file;
    if (!OpenBufferedFile(&file, path, 0)) return 0;
    IterateBufferedFileProperties(&file, IterateCliConfigCallback, cfg);
    CloseBufferedFile(&file, 0);
    return 1;
}

int cliSaveUserConfig(const char* user, const CliUserConfig* cfg) {
    char path[kCfgPathSize + 256];
    BufferedFile file;
    if (!CfgPath(user, path) || !OpenBufferedFile(&file, path, 1)) {
        const int err = errno;
        OutputLogU(4, 0, msg::kCfgOpenError, path, err, std::strerror(err));
        return 0;
    }
    const char* tz = cliUtil_IsValidTimeZone(cfg->tz) ? cfg->tz : "";
    const char* language = cliUtil_IsValidLanguage(cfg->language) ? cfg->language : "en";
    const bool written = ResizeBufferedFile(&file, 0) &&
                         WriteBufferedFileLine(&file, "%s=%u\n", msg::kCfgTimeout, cfg->timeout) &&
                         WriteBufferedFileLine(&file, "%s=%s\n", msg::kCfgTz, tz) &&
                         WriteBufferedFileLine(&file, "%s=%s\n", msg::kCfgLanguage, language);
    return CloseBufferedFile(&file, written ? 1 : 0) && written ? 1 : 0;
}

void cliUtil_SetTimeZone(void) {
    CliUserConfig cfg;
    if (cliLoadUserConfig(g_szUserName, &cfg) && cfg.tz[0] != '\0' && cliUtil_IsValidTimeZone(cfg.tz)) {
        setenv("TZ", cfg.tz, 1);
        tzset();
        return;
    }
    OxTimeConfig time{};
    if (ReadOxTimeConfig(&time) && time.tz[0] != '\0' && cliUtil_IsValidTimeZone(time.tz)) {
        setenv("TZ", time.tz, 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

// ---- Switch-board state and modes ----

int cliUtil_IsPoweredOn(void) {
    TapCapabilities caps;
    if (!GetTapCapabilities(&g_tavix, &caps)) return 1;
    return caps.runState == TAP_RUN_STATE_POWERED_ON ? 1 : 0;
}

int cliUtil_IsFirmwareUpgrading(void) {
    TapCapabilities caps;
    if (!GetTapCapabilities(&g_tavix, &caps)) return 1;
    return caps.runState == TAP_RUN_STATE_FIRMWARE_UPDATE ? 1 : 0;
}

void cliUtil_ChangeMode(PCLIStruct cli, int mode) {
    cliSetMode(cli, mode);
    if (mode != CLI_MODE_POWER_OFF) g_Events.restoreMode = static_cast<uint16_t>(mode);
    else if (g_Events.restoreMode == 0) g_Events.restoreMode = CLI_MODE_USER;
    cliUtil_UpdatePrompt(cli);
}

void cliUtil_UpdatePrompt(PCLIStruct cli) {
    char host[80];
    if (!GetHostname(host, sizeof host)) cliUtil_StrCopy(host, msg::kDefaultHost, sizeof host);
    char prompt[128];
    switch (cliGetMode(cli)) {
        case CLI_MODE_USER: std::snprintf(prompt, sizeof prompt, "%s> ", host); break;
        case CLI_MODE_PRIVILEGED: std::snprintf(prompt, sizeof prompt, "%s# ", host); break;
        case CLI_MODE_CONFIGURE:
            if (g_ActiveLayout.name[0] != '\0') std::snprintf(prompt, sizeof prompt, "%s(%s)# ", host, g_ActiveLayout.name);
            else std::snprintf(prompt, sizeof prompt, "%s(config)# ", host);
            break;
        case CLI_MODE_POWER_OFF: std::snprintf(prompt, sizeof prompt, "%s(power off)! ", host); break;
        default: return;
    }
    cliSetPrompt(cli, prompt);
}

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

    bool authReady = false;
    bool userFound = false;
    int poweredOn = 1;
    if (!InitTavix(&g_tavix)) {
        exitCode = KELSH_EXIT_RESOURCES;
    } else if (!InitializeAuthApi(&g_authApi)) {
        exitCode = KELSH_EXIT_RESOURCES;
    } else {
        authReady = true;
    }

    if (exitCode != KELSH_EXIT_OK) {
        // nothing runs without both libraries
    } else if (mode == CLI_RUN_INVALID) {
        OutputLogU(1, 0, "%s", msg::kInvalidRunMode);
        exitCode = KELSH_EXIT_USAGE;
    } else if (mode == CLI_RUN_AUTH) {
        char user[64];
        char password[64];
        size_t userLength = 0;
        size_t passwordLength = 0;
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
    } else {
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
            exitCode = KELSH_EXIT_RESOURCES;
        } else if (cliUtil_IsFirmwareUpgrading()) {
            OutputLogU(4, 0, "%s", msg::kFirmwareUpgrading);
            exitCode = KELSH_EXIT_RESOURCES;
        } else {
            if (LoadActiveTapLayout(&g_ActiveLayout)) g_bHaveActiveLayout = 1;
            else cliUtil_InitLayoutPorts(&g_ActiveLayout, 1);
            poweredOn = cliUtil_IsPoweredOn();
            cliSetPermissions(g_pCLI, g_uiPermissionSet);
            cliSetSessionState(g_pCLI, userFound ? CLI_STATE_LOGGED_IN : CLI_STATE_USERNAME);
            cliSetUserValidateCallback(g_pCLI, cliUserValidate_Callback);
            cliSetIdleTimeoutCallback(g_pCLI, cliIdleTimeout_Callback);
            cliSetIdleTimeout(g_pCLI, cliUtil_IdleSeconds(g_cliCfg.timeout));

            if (mode == CLI_RUN_EXPORT || mode == CLI_RUN_IMPORT) {
                const bool isExport = mode == CLI_RUN_EXPORT;
                if (!poweredOn) {
                    OutputLogU(4, 0, isExport ? msg::kExportPowerOff : msg::kImportPowerOff, KELSH_PRODUCT_NAME);
                    exitCode = KELSH_EXIT_POWER_OFF;
                } else {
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
                }
            } else if (mode == CLI_RUN_CMDHELP) {
                cliPrintCommandTree(g_pCLI, 1, 1);
            } else if (mode == CLI_RUN_CMDUSAGE) {
                cliPrintAllCommandDescriptions(g_pCLI);
            } else if (mode == CLI_RUN_TERMINAL) {
                BuildBanner(g_pCLI, poweredOn);
                if (IsEULAAccepted() || ShowEULA(g_pCLI)) {
                    cliUtil_ChangeMode(g_pCLI, poweredOn ? CLI_MODE_USER : CLI_MODE_POWER_OFF);
                    if (!poweredOn) g_Events.flags |= CLI_EVENT_FLAG_POWER_OFF;
                    if (pthread_mutex_init(&g_Events.lock, nullptr) != 0) {
                        OutputLogU(4, 0, "%s", msg::kMutexError);
                        exitCode = KELSH_EXIT_RESOURCES;
                    } else {
                        g_bEventLockCreated = true;
                        g_uiLastEventNotificationTime = static_cast<uint64_t>(time(nullptr)) * 1000;
                        cliSetEventCallback(g_pCLI, AlertCallbackFromCliLib_CallBack);
                        SetTavixEventCallback(&g_tavix, g_pCLI, TavixEvent_Callback);
                        cliRun(g_pCLI);
                        ClearTavixEventCallback(&g_tavix);
                    }
                }
            }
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
