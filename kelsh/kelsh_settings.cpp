// kelsh_settings.cpp - the per-user shell settings ("/var/kelsh/%s.cfg"): defaults,
// checks, reading and writing, and the process time zone they set.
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

#include "kelsh_util.h"
#include "kelsh_messages.h"

namespace msg = kelsh::msg;

namespace {

constexpr int kCfgPathSize = 252;

bool CfgPath(const char* user, char* path) {
    // The user name becomes a file name: it may not name another directory.
    path[0] = '\0';
    if (user == nullptr || user[0] == '\0' || user[0] == '.' || std::strchr(user, '/') != nullptr) return false;
    char appliance[kCfgPathSize];
    const int n = std::snprintf(appliance, sizeof appliance, msg::kCfgPathFormat, user != nullptr ? user : "");
    if (n < 0 || n >= kCfgPathSize) return false;
    return TavixRootPath(appliance, path, kCfgPathSize + 256) == 1;
}

// A counted value as a terminated text, cut to fit; its length.
size_t CopyCounted(const char* value, int valueLength, char* out, size_t size) {
    size_t n = valueLength > 0 ? static_cast<size_t>(valueLength) : 0;
    if (n > size - 1) n = size - 1;
    std::memcpy(out, value, n);
    out[n] = '\0';
    return n;
}

}  // namespace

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
        // An unusable value is dropped: the system's time zone applies.
        if (CopyCounted(value, valueLength, tz, sizeof tz) == 0 || cliUtil_IsValidTimeZone(tz))
            cliUtil_StrCopy(cfg->tz, tz, sizeof cfg->tz);
    } else if (k == msg::kCfgLanguage) {
        char language[CLI_LANGUAGE_SIZE];
        CopyCounted(value, valueLength, language, sizeof language);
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
