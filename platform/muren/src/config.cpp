// config.cpp - permission sets, schemes and their property descriptions, and
// the authentication configuration record and file.
#include <strings.h>

#include <charconv>
#include <cstdio>
#include <cstring>

#include "internal.h"

namespace muren {
namespace {

// The command permission bits of the shell, by what they admit.
constexpr uint64_t kEventLogView = 0x1, kStatusView = 0x2, kSettingsView = 0x4, kSystemAdmin = 0x8,
                   kFilterView = 0x10, kLayoutView = 0x80, kUserView = 0x800, kRuleView = 0x1000,
                   kFirmware = 0x8000;
// This mask also covers bits that have no name above, such as 0x20, 0x40 and 0x100. The
// administrator set therefore holds more than the named bits together, which add up to 0x989F.
constexpr uint64_t kAllCommandBits = 0xFFFF;

// The order of the rows carries meaning: PermissionRank returns a row's position plus one, so rows
// run from the fewest rights to the most. A row inserted or moved changes the rank of those after
// it.
const PermissionSet kPermissionSets[] = {
    {PERMISSION_ID_MONITOR, "Monitor", "View status, counters, filters, rules and layouts",
     kStatusView | kSettingsView | kFilterView | kLayoutView | kRuleView},
    {PERMISSION_ID_OPERATOR, "Operator",
     "Monitor rights plus system administration, users and groups, logs, firmware and factory reset",
     kEventLogView | kStatusView | kSettingsView | kSystemAdmin | kFilterView | kLayoutView | kUserView | kRuleView |
         kFirmware},
    {PERMISSION_ID_ADMINISTRATOR, "Administrator", "Every right, including filters, rules and layouts",
     kAllCommandBits},
};
const PermissionSetList kPermissionSetList = {sizeof kPermissionSets / sizeof kPermissionSets[0], kPermissionSets};

const AuthScheme kLocalScheme = {AUTH_SCHEME_LOCAL};
const AuthScheme kRadiusScheme = {AUTH_SCHEME_RADIUS};
// The closing nullptr ends the loops in FindAnyField and FindAuthScheme, which have no count to go
// by. A new scheme goes before it.
const AuthScheme* const kSchemes[] = {&kLocalScheme, &kRadiusScheme, nullptr};

constexpr const char* kRadiusServer = "radiusServer";
constexpr const char* kRadiusPort = "radiusPort";
constexpr const char* kRadiusSecret = "radiusSecret";
constexpr const char* kRadiusTimeout = "radiusTimeout";

// A property added here also needs a branch in ValidPropertyValue, which refuses names it does not
// know, and one in DefaultValue if it is not to start out empty.
const ConfigDescField kRadiusFields[] = {
    {kRadiusServer, "Address or host name of the RADIUS server", 0},
    {kRadiusPort, "UDP port of the RADIUS server (1 to 65535, usually 1812)", 0},
    {kRadiusSecret,
     "Shared secret of the RADIUS server: 1 to 64 letters, digits or ! $ % + - . = @ ^ _ ~", 1},
    {kRadiusTimeout, "Seconds to wait for the RADIUS server's answer (1 to 60)", 0},
};
// The 4 is the number of rows in kRadiusFields, kept by hand. FindConfigDescField walks that many,
// so it has to change together with the table.
const ConfigDescSection kRadiusSections[] = {{"RADIUS server", 4, kRadiusFields}};
const ConfigDesc kRadiusDesc = {1, kRadiusSections};

constexpr const char* kFieldScheme = "scheme";
constexpr const char* kFieldDefaultGroup = "defaultUserGroup";
constexpr const char* kFieldTimeoutOn = "enableSessionTimeout";
constexpr const char* kFieldTimeoutMinutes = "sessionTimeoutMinutes";
constexpr uint32_t kMaxTimeoutMinutes = 1440;

// Accepts plain decimal digits only: a sign, a blank or trailing text makes it fail, as does a
// number too large for 64 bits. The out value counts only when the result is true, since "70000"
// with a max of 65535 returns false but still leaves 70000 in it.
bool ParseUnsigned(std::string_view text, uint64_t max, uint64_t& out) {
    if (text.empty()) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size() && out <= max;
}

// Checks length and characters, not the shape of the address. The colon lets IPv6 literals
// through.
bool IsHostText(std::string_view text) {
    if (text.empty() || text.size() > 253) return false;
    for (char c : text) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '-' || c == ':';
        if (!ok) return false;
    }
    return true;
}

// The RADIUS client takes the secret inside its server text, where blanks,
// ":", "," and "#" would end it.
bool IsSecretText(std::string_view text) {
    if (text.empty() || text.size() > 64) return false;
    for (char c : text) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  std::strchr("!$%+-.=@^_~", c) != nullptr;
        if (!ok) return false;
    }
    return true;
}

// The canonical spelling of a scheme property name, or nullptr.
const ConfigDescField* FindAnyField(const char* name) {
    for (const AuthScheme* const* scheme = kSchemes; *scheme; ++scheme) {
        const ConfigDescField* field = FindConfigDescField(GetAuthSchemeConfigDescription((*scheme)->name), name);
        if (field) return field;
    }
    return nullptr;
}

// Properties with a default return to it when they are unset.
const char* DefaultValue(const char* name) {
    if (std::strcmp(name, kRadiusPort) == 0) return "1812";
    if (std::strcmp(name, kRadiusTimeout) == 0) return "5";
    return "";
}

bool ValidPropertyValue(const char* name, std::string_view value) {
    uint64_t number = 0;
    if (std::strcmp(name, kRadiusServer) == 0) return IsHostText(value);
    // ParseUnsigned only has an upper limit, so zero is ruled out separately here and for the
    // timeout.
    if (std::strcmp(name, kRadiusPort) == 0) return ParseUnsigned(value, 65535, number) && number >= 1;
    if (std::strcmp(name, kRadiusSecret) == 0) return IsSecretText(value);
    if (std::strcmp(name, kRadiusTimeout) == 0) return ParseUnsigned(value, 60, number) && number >= 1;
    return false;
}

AuthCfgProperty* FindProperty(AuthCfg& cfg, const char* name) {
    // The second bound keeps the search inside the array even when a record arrives with a count
    // larger than the array holds.
    for (uint32_t i = 0; i < cfg.propertyCount && i < AUTH_CFG_MAX_PROPERTIES; ++i)
        if (std::strcmp(cfg.properties[i].name, name) == 0) return &cfg.properties[i];
    return nullptr;
}

const AuthCfgProperty* FindProperty(const AuthCfg& cfg, const char* name) {
    // The cast is harmless because the other overload only reads the record, and its result
    // becomes const again on return.
    return FindProperty(const_cast<AuthCfg&>(cfg), name);
}

// Copies the whole text or nothing; it never truncates. The terminator needs a byte too, so "1812"
// takes a buffer of at least 5.
bool PutText(std::string_view text, char* out, size_t size) {
    if (out == nullptr || size == 0 || text.size() >= size) return false;
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return true;
}

}  // namespace

// Gives 1 for the first row of the table and 0 for an unknown id, so the lookups below can test
// the rank for zero and subtract one to get the index.
int PermissionRank(int32_t id) {
    for (uint32_t i = 0; i < kPermissionSetList.count; ++i)
        if (kPermissionSets[i].id == id) return static_cast<int>(i) + 1;
    return 0;
}

bool SchemeIsRemote(const char* scheme) { return std::strcmp(scheme, AUTH_SCHEME_RADIUS) == 0; }

// RADIUS cannot list its users; the users it has authenticated are what the
// library lists.
bool SchemeListsRemoteUsers(const char* scheme) { return SchemeIsRemote(scheme); }

// Server and secret are required, and without either there are no settings. Port and timeout are
// optional: one that is absent or out of range leaves the initial value of RadiusSettings in
// place. They are parsed again here because a caller can fill the record without going through
// SetAuthCfgProperty.
std::optional<RadiusSettings> RadiusSettingsOf(const AuthCfg& cfg) {
    const AuthCfgProperty* server = FindProperty(cfg, kRadiusServer);
    const AuthCfgProperty* secret = FindProperty(cfg, kRadiusSecret);
    const AuthCfgProperty* port = FindProperty(cfg, kRadiusPort);
    const AuthCfgProperty* timeout = FindProperty(cfg, kRadiusTimeout);
    if (!server || !secret || !server->value[0] || !secret->value[0]) return std::nullopt;
    RadiusSettings settings;
    settings.server = server->value;
    settings.secret = secret->value;
    uint64_t number = 0;
    if (port && ParseUnsigned(port->value, 65535, number) && number >= 1) settings.port = static_cast<uint16_t>(number);
    if (timeout && ParseUnsigned(timeout->value, 60, number) && number >= 1)
        settings.timeoutSeconds = static_cast<uint32_t>(number);
    return settings;
}

bool CanApply(const AuthCfg& cfg) {
    std::string_view scheme = FieldText(cfg.scheme, sizeof cfg.scheme);
    // The length test has to come first. A scheme field with no terminator would send the string
    // comparison in FindAuthScheme past its end.
    if (scheme.size() >= sizeof cfg.scheme || !FindAuthScheme(cfg.scheme)) return false;
    return !SchemeIsRemote(cfg.scheme) || RadiusSettingsOf(cfg).has_value();
}

// Writes one name=value line for each setting, in the form ParseAuthCfg reads. A fresh default
// record gives its scheme, then defaultUserGroup=0, enableSessionTimeout=1,
// sessionTimeoutMinutes=15, radiusPort=1812 and radiusTimeout=5.
std::string FormatAuthCfg(const AuthCfg& cfg) {
    std::string out;
    for (const char* name : {kFieldScheme, kFieldDefaultGroup, kFieldTimeoutOn, kFieldTimeoutMinutes}) {
        char value[AUTH_CFG_PROPERTY_VALUE_SIZE];
        if (GetAuthCfgProperty(&cfg, name, value, sizeof value)) out += std::string(name) + "=" + value + "\n";
    }
    for (uint32_t i = 0; i < cfg.propertyCount && i < AUTH_CFG_MAX_PROPERTIES; ++i)
        if (cfg.properties[i].value[0]) out += std::string(cfg.properties[i].name) + "=" + cfg.properties[i].value + "\n";
    return out;
}

// Applies lines on top of what the record already holds, so the caller sets the defaults first.
// The result of each set is ignored: an unknown name or a bad value leaves the earlier setting,
// and of two valid lines for one name the later wins.
void ParseAuthCfg(std::string_view text, AuthCfg& cfg) {
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without a newline takes all the remaining text, which empties the view and
        // ends the loop.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // Only the first equals sign splits the line, because a secret may contain one:
        // "radiusSecret=a=b" gives the value "a=b". Blanks are not trimmed, so "radiusPort = 1812"
        // matches no name.
        size_t equals = line.find('=');
        if (line.empty() || line[0] == '#' || equals == std::string_view::npos) continue;
        std::string key(line.substr(0, equals));
        std::string value(line.substr(equals + 1));
        SetAuthCfgProperty(&cfg, key.c_str(), value.c_str());
    }
}

}  // namespace muren

using namespace muren;

extern "C" {

const PermissionSetList* GetPermissionSetList(void) { return &kPermissionSetList; }

// An unknown id yields no rights at all. The Monitor set, for example, comes out as 0x1096.
uint64_t LookupPermissionSet(int32_t id) {
    int rank = PermissionRank(id);
    return rank ? kPermissionSets[rank - 1].permissions : 0;
}

// On failure the caller's struct is left untouched.
int LookupPermissionSetStruct(int32_t id, PermissionSet* set) {
    int rank = PermissionRank(id);
    if (!rank || set == nullptr) return 0;
    *set = kPermissionSets[rank - 1];
    return 1;
}

const AuthScheme* const* GetAuthSchemes(void) { return kSchemes; }

const AuthScheme* FindAuthScheme(const char* name) {
    if (name == nullptr) return nullptr;
    for (const AuthScheme* const* scheme = kSchemes; *scheme; ++scheme)
        if (std::strcmp((*scheme)->name, name) == 0) return *scheme;
    return nullptr;
}

// A null result covers both a scheme without properties and an unknown scheme. FindConfigDescField
// accepts it, so the two calls can be chained without a check.
const ConfigDesc* GetAuthSchemeConfigDescription(const char* scheme) {
    if (scheme != nullptr && std::strcmp(scheme, AUTH_SCHEME_RADIUS) == 0) return &kRadiusDesc;
    return nullptr;
}

const ConfigDescField* FindConfigDescField(const ConfigDesc* desc, const char* name) {
    if (desc == nullptr || name == nullptr) return nullptr;
    for (uint32_t s = 0; s < desc->sectionCount; ++s)
        for (uint32_t f = 0; f < desc->sections[s].fieldCount; ++f)
            if (strcasecmp(desc->sections[s].fields[f].name, name) == 0) return &desc->sections[s].fields[f];
    return nullptr;
}

void InitAuthCfgDefaults(AuthCfg* cfg) {
    if (cfg == nullptr) return;
    // Clearing comes before the property calls below, which read propertyCount to find a free
    // slot.
    std::memset(cfg, 0, sizeof *cfg);
    std::strcpy(cfg->scheme, AUTH_SCHEME_LOCAL);
    cfg->flags = AUTH_CFG_SESSION_TIMEOUT;
    cfg->sessionTimeoutMinutes = 15;
    // Setting an empty text stores the default, so these two calls fill the first two slots with
    // 1812 and 5. Server and secret get no slot until they are set.
    SetAuthCfgProperty(cfg, kRadiusPort, "");
    SetAuthCfgProperty(cfg, kRadiusTimeout, "");
}

// Returns 0 for an unknown name, an unset property or a buffer that is too small. Once the
// arguments pass the check, the buffer holds an empty string in those cases.
int GetAuthCfgProperty(const AuthCfg* cfg, const char* name, char* out, size_t size) {
    if (cfg == nullptr || name == nullptr || out == nullptr || size == 0) return 0;
    out[0] = '\0';
    char number[16];
    if (strcasecmp(name, kFieldScheme) == 0) return PutText(FieldText(cfg->scheme, sizeof cfg->scheme), out, size);
    if (strcasecmp(name, kFieldDefaultGroup) == 0) {
        std::snprintf(number, sizeof number, "%d", cfg->defaultUserGroup);
        return PutText(number, out, size);
    }
    if (strcasecmp(name, kFieldTimeoutOn) == 0)
        return PutText((cfg->flags & AUTH_CFG_SESSION_TIMEOUT) ? "1" : "0", out, size);
    if (strcasecmp(name, kFieldTimeoutMinutes) == 0) {
        std::snprintf(number, sizeof number, "%u", cfg->sessionTimeoutMinutes);
        return PutText(number, out, size);
    }
    const ConfigDescField* field = FindAnyField(name);
    const AuthCfgProperty* property = field ? FindProperty(*cfg, field->name) : nullptr;
    if (property == nullptr || property->value[0] == '\0') return 0;
    return PutText(FieldText(property->value, sizeof property->value), out, size);
}

// Each branch checks the value before it writes, so a refused call leaves the record as it was.
// Names match in any case.
int SetAuthCfgProperty(AuthCfg* cfg, const char* name, const char* text) {
    if (cfg == nullptr || name == nullptr || text == nullptr) return 0;
    std::string_view value(text);
    uint64_t number = 0;
    if (strcasecmp(name, kFieldScheme) == 0) {
        if (value.size() >= sizeof cfg->scheme || !FindAuthScheme(text)) return 0;
        std::memset(cfg->scheme, 0, sizeof cfg->scheme);
        std::memcpy(cfg->scheme, value.data(), value.size());
        return 1;
    }
    if (strcasecmp(name, kFieldDefaultGroup) == 0) {
        // The INT32_MAX limit makes the cast below exact, and negative group numbers are refused
        // because a sign does not parse.
        if (!ParseUnsigned(value, INT32_MAX, number)) return 0;
        cfg->defaultUserGroup = static_cast<int32_t>(number);
        return 1;
    }
    if (strcasecmp(name, kFieldTimeoutOn) == 0) {
        if (value != "0" && value != "1") return 0;
        cfg->flags = value == "1" ? (cfg->flags | AUTH_CFG_SESSION_TIMEOUT) : (cfg->flags & ~AUTH_CFG_SESSION_TIMEOUT);
        return 1;
    }
    if (strcasecmp(name, kFieldTimeoutMinutes) == 0) {
        // Zero is not a way to switch the timeout off; that is the job of the enableSessionTimeout
        // flag. The range is 1 to 1440 minutes, which is one day.
        if (!ParseUnsigned(value, kMaxTimeoutMinutes, number) || number == 0) return 0;
        cfg->sessionTimeoutMinutes = static_cast<uint32_t>(number);
        return 1;
    }
    const ConfigDescField* field = FindAnyField(name);
    if (field == nullptr) return 0;
    // The default is put in before validation, so an emptied port becomes 1812. A server or secret
    // stays empty and skips the check, which is how it is cleared.
    if (value.empty()) value = DefaultValue(field->name);
    if (!value.empty() && !ValidPropertyValue(field->name, value)) return 0;
    AuthCfgProperty* property = FindProperty(*cfg, field->name);
    if (property == nullptr) {
        // Clearing a property that was never set succeeds without using up a slot.
        if (value.empty()) return 1;
        if (cfg->propertyCount >= AUTH_CFG_MAX_PROPERTIES) return 0;
        property = &cfg->properties[cfg->propertyCount++];
        std::memset(property, 0, sizeof *property);
        // The slot takes the spelling from the description table, not the caller's, because
        // FindProperty compares exactly and would otherwise add a second slot for the same
        // property.
        std::strcpy(property->name, field->name);
    }
    std::memset(property->value, 0, sizeof property->value);
    std::memcpy(property->value, value.data(), value.size());
    return 1;
}

// The record is reset before the file is read, so after a failed read it holds the defaults and
// not its former contents. A null path selects the standard configuration file.
int ReadAuthCfgFile(AuthCfg* cfg, const char* path) {
    if (cfg == nullptr) return 0;
    InitAuthCfgDefaults(cfg);
    std::string text;
    ReadResult result = ReadWholeFile(path ? std::string(path) : HostPath(kConfigFile), text);
    if (result == ReadResult::Failed) return 0;
    ParseAuthCfg(text, *cfg);
    return 1;
}

// Checks the record before anything is written, since a caller may have filled it directly. It
// does not ask for complete RADIUS settings; that is the test in CanApply, so a half-filled
// configuration can be saved.
int WriteAuthCfgFile(const AuthCfg* cfg, const char* path) {
    if (cfg == nullptr || !FindAuthScheme(cfg->scheme) || cfg->propertyCount > AUTH_CFG_MAX_PROPERTIES) return 0;
    for (uint32_t i = 0; i < cfg->propertyCount; ++i) {
        const ConfigDescField* field = FindAnyField(cfg->properties[i].name);
        std::string_view value = FieldText(cfg->properties[i].value, sizeof cfg->properties[i].value);
        // The lookup ignores case, so the spelling is compared again exactly: "RadiusPort" would
        // be found in the table but missed by FindProperty. A value with no terminator is refused
        // because FormatAuthCfg appends it as a C string.
        if (!field || std::strcmp(field->name, cfg->properties[i].name) != 0 || value.size() >= AUTH_CFG_PROPERTY_VALUE_SIZE ||
            (!value.empty() && !ValidPropertyValue(field->name, value)))
            return 0;
    }
    return WriteWholeFile(path ? std::string(path) : HostPath(kConfigFile), FormatAuthCfg(*cfg)) ? 1 : 0;
}

}  // extern "C"
