// settings_resources.cpp - the appliance's configuration: "settings" and its
// children "authentication", "general", "log" and "network", the
// authentication-server key "oxmsKey", the live "networkInfo" and the clock
// "time".
//
// Texts that go into a settings file are checked with the same routines the
// shell uses before anything is written; a refused value answers 400 and
// names the key in the log, never the text. Secret authentication properties
// are never sent: "********" stands in for them and, sent back, keeps the
// stored value.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstddef>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "json.h"
#include "json_views.h"
#include "request_support.h"
#include "rest_handlers.h"
#include "settings_resources.h"
#include "users_resources.h"

// Converts between configuration files and JSON for a set of HTTP handlers. A PUT handler prepares
// a body struct, gives it to rest::ParseJSONBody with a callback that checks and stores one member
// at a time, and writes files only after the whole body was accepted; authentication, time and log
// settings are then reloaded by the running system. GET handlers stream members through an
// OutputStream between BeginJSONResponse and EndJSONResponse. The key texts below serve both
// directions where a setting can be read and changed, so renaming one alters what is sent as well
// as what is understood.
const char g_szSecretMask[] = "********";
const char g_szScheme[] = "scheme";
const char g_szDefaultUserGroup[] = "defaultUserGroup";
const char g_szEnableSessionTimeout[] = "enableSessionTimeout";
const char g_szSessionTimeoutMinutes[] = "sessionTimeoutMinutes";
const char g_szHaveOxmsKey[] = "haveOxmsKey";
const char g_szSize[] = "size";
const char g_szMod[] = "mod";
const char g_szTimeSource[] = "timeSource";
const char g_szGroupId[] = "groupId";
const char g_szBoxId[] = "boxId";
const char g_szNtpServer1[] = "ntpServer1";
const char g_szNtpServer2[] = "ntpServer2";
const char g_szPool1[] = "pool1";
const char g_szPool2[] = "pool2";
const char g_szSyslogEnabled[] = "syslog_enabled";
const char g_szSyslogHost[] = "syslog_host";
const char g_szSyslogPort[] = "syslog_port";
const char g_szSyslogSeverity[] = "syslog_severity";
const char g_szSnmpEnabled[] = "snmp_enabled";
const char g_szSnmpHost[] = "snmp_host";
const char g_szSnmpCommunity[] = "snmp_community";
const char g_szSnmpSeverity[] = "snmp_severity";
const char g_szHostname[] = "hostname";
const char g_szMacAddr[] = "macAddr";
const char g_szAddrs[] = "addrs";
const char g_szGateway[] = "gateway";
const char g_szIpv6Gateway[] = "ipv6gateway";
const char g_szDnsServers[] = "dnsServers";
const char g_szFamily[] = "family";
const char g_szIpAddr[] = "ipaddr";
const char g_szNetmask[] = "netmask";
const char g_szPrefix[] = "prefix";
const char g_szDhcp[] = "dhcp";
const char g_szDnsIp1[] = "dnsip1";
const char g_szDnsIp2[] = "dnsip2";
const char g_szIpv6[] = "ipv6";
const char g_szIpv6Dhcp[] = "ipv6dhcp";
const char g_szIpv6Addr[] = "ipv6addr";
const char g_szIpv6Prefix[] = "ipv6prefix";
const char g_szIpv6DnsIp1[] = "ipv6dnsip1";
const char g_szIpv6DnsIp2[] = "ipv6dnsip2";

namespace {

using rest::Actor;
using rest::Refuse;
using rest::RequireCompleteBody;

constexpr char kOxmsKeyPath[] = "/var/auth/AuthenticationServerKey.rdk";
// An upload must have exactly this many bytes. The receiving buffer has the same size, so both
// change together.
constexpr uint32_t kOxmsKeySize = 200;
// Room for the text of one authentication property, terminator included. Buffers of this size may
// hold a secret and are wiped after use.
constexpr uint32_t kPropertyValueSize = 1024;
// The bound itself is refused: 946684800001 is the smallest value PutTimeHandler takes.
constexpr uint64_t kEarliestSettableMs = 946684800000ull;  // 1 January 2000, 00:00 UTC
// Counted in characters without the terminator. CopyBounded checks the size of the field as well,
// so the smaller of the two limits decides.
constexpr uint32_t kHostTextMax = 254;
constexpr uint32_t kCommunityMax = 31;
constexpr int32_t kMaxLogThreshold = 5;
constexpr uint32_t kMaxIpv6Prefix = 128;

// ---------------------------------------------------------------------------
// Small writers and checks
// ---------------------------------------------------------------------------

// Left out when the text is empty.
void WriteTextMember(OutputStream* stream, const char* key, const char* text) {
    // A missing member therefore means "not set". Texts that must be present even when empty go
    // through WriteStringMember instead, as syslog_host does.
    if (text[0]) WriteStringMember(stream, key, text);
}

// The value is widened to long long so that file sizes, times and small settings share one format.
// The comma follows each member, the last one included, so members can be added or left out
// without looking at their neighbours.
void WriteNumberMember(OutputStream* stream, const char* key, long long value) {
    JSONWriteKey(stream, key);
    JSONWriteFormat(stream, "%lld", value);
    JSONWriteComma(stream);
}

// A null key equals no name, so the comparison can be made before anything is known about the key.
bool Is(const char* key, const char* name) { return key && std::strcmp(key, name) == 0; }

// A text copied into a field of size bytes; false when it does not fit in
// max characters (a cut address or name could be another valid one).
bool CopyBounded(char* field, size_t size, uint32_t max, const char* text) {
    const size_t length = std::strlen(text);
    // max is the rule for the text and size is the room with the terminator. With max 254 and size
    // 255, 254 characters pass and 255 fail; on failure the field keeps what it held.
    if (length > max || length >= size) return false;
    std::memcpy(field, text, length + 1);
    return true;
}

// A decimal number of digits only, at most max.
bool ParseDecimal(const char* text, unsigned long long max, unsigned long long* out) {
    // The largest 64-bit number, 18446744073709551615, has 20 digits, so anything longer cannot
    // fit. An empty text is refused here because strtoull would turn it into 0.
    if (!text[0] || std::strlen(text) > 20) return false;
    // strtoull alone would also take leading blanks, a sign and trailing text, such as " -5" or
    // "12x". Leading zeros are allowed: "007" gives 7.
    for (const char* c = text; *c; ++c)
        if (*c < '0' || *c > '9') return false;
    // strtoull sets errno on overflow but never clears it, so an earlier error would otherwise
    // refuse a good number. The overflow case can still occur with 20 digits, for example
    // 99999999999999999999.
    errno = 0;
    const unsigned long long value = std::strtoull(text, nullptr, 10);
    if (errno != 0 || value > max) return false;
    *out = value;
    return true;
}

// Empty (not set) or a text the check accepts.
bool EmptyOr(int (*check)(const char*), const char* text) { return !text[0] || check(text); }

// With what "network" and key "dnsip1" the line reads: Refused network setting "dnsip1": not a
// valid value.
void LogRefusedSetting(const char* what, const char* key) {
    OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Refused %s setting \"%s\": not a valid value", what, key);
}

// Fills info as a side effect, which GetOxmsKeyHandler uses for size and time. The contents of
// info count only when the result is true; an empty rooted path is treated like a missing file.
bool KeyFileExists(struct stat* info) {
    const std::string path = TavixRootedPath(kOxmsKeyPath);
    return !path.empty() && stat(path.c_str(), info) == 0;
}

// ---------------------------------------------------------------------------
// Authentication settings
// ---------------------------------------------------------------------------

// The property's description field in any scheme, or none.
const ConfigDescField* FindSchemeField(const char* name) {
    // The list ends with a null pointer, and a null list is taken as empty. When several schemes
    // have a field of the same name, the first one found decides whether the property counts as
    // secret.
    const AuthScheme* const* schemes = GetAuthSchemes();
    for (const AuthScheme* const* scheme = schemes; scheme && *scheme; ++scheme) {
        const ConfigDescField* field = FindConfigDescField(GetAuthSchemeConfigDescription((*scheme)->name), name);
        if (field) return field;
    }
    return nullptr;
}

// Must be zeroed, given its defaults and have accepted set to 1 before parsing, because the
// callback ignores every member while accepted is 0. stored is only borrowed:
// PutAuthSettingsHandler allocates it, wipes it and frees it.
struct AuthConfigBody {
    AuthCfg config;        // the new configuration, from the defaults
    const AuthCfg* stored; // what the masked secrets stand for
    uint32_t accepted;
    char key[JSON_KEY_SIZE];  // the first refused property
};

// Hands each text member to SetAuthCfgProperty, which decides by its result whether the key and
// value are acceptable. Members of other types are skipped without an error, so the boolean
// haveOxmsKey from the GET answer can be sent back unchanged. After the first refusal nothing more
// is stored.
void ParseAuthConfigJSONHandler(void* context, uint32_t event, uint32_t type, const char* key, const void* value) {
    auto* body = static_cast<AuthConfigBody*>(context);
    if (event != JSON_MEMBER || type != JSON_STRING || !key || !body->accepted) return;
    // The const is cast away only so that the text can be wiped in place below; this relies on the
    // parser passing a writable buffer.
    auto* text = const_cast<char*>(static_cast<const char*>(value));
    const ConfigDescField* field = FindSchemeField(key);
    bool ok;
    // The mask has its special meaning for secret fields only. In any other property eight
    // asterisks are an ordinary value and go to SetAuthCfgProperty as they are.
    if (field && field->secret && std::strcmp(text, g_szSecretMask) == 0) {
        char stored[kPropertyValueSize];
        // If the stored configuration has no value for the key, the first half is true and the new
        // configuration keeps its default. Otherwise the stored text is copied over, and a failure
        // of that copy refuses the request.
        ok = !GetAuthCfgProperty(body->stored, key, stored, sizeof stored) ||
             SetAuthCfgProperty(&body->config, key, stored);
        // The stack copy may be the real secret, so it is wiped whichever way the lookup went.
        OPENSSL_cleanse(stored, sizeof stored);
    } else {
        ok = SetAuthCfgProperty(&body->config, key, text) != 0;
    }
    // The parser's copy may be a shared secret.
    OPENSSL_cleanse(text, std::strlen(text));
    // The key is copied because the parser's own text need not outlive this call, while the
    // handler logs it after parsing has ended.
    if (!ok) {
        body->accepted = 0;
        std::snprintf(body->key, sizeof body->key, "%s", key);
    }
}

// ---------------------------------------------------------------------------
// General settings
// ---------------------------------------------------------------------------

struct GeneralSettingsBody {
    // Starts zeroed apart from the time zone, so a time member missing from the body is stored as
    // zero or empty and does not keep its earlier value.
    OxTimeConfig time;
    GeneralSettings* live;
    const char* refusedKey;
};

// Picks the target by key and type together. A known key with another type, or an unknown key,
// matches no branch and is ignored.
void ParseGeneralSettingsJSONHandler(void* context, uint32_t event, uint32_t type, const char* key,
                                     const void* value) {
    auto* body = static_cast<GeneralSettingsBody*>(context);
    if (event != JSON_MEMBER || !key) return;
    // value points to different things depending on type, so it is read as a number only for
    // integers and booleans and as text only for strings.
    const uint32_t number = type == JSON_INT || type == JSON_BOOL ? *static_cast<const uint32_t*>(value) : 0;
    const char* text = type == JSON_STRING ? static_cast<const char*>(value) : nullptr;
    OxTimeConfig& time = body->time;
    if (type == JSON_INT && Is(key, g_szTimeSource)) {
        // Only the listed sources are accepted. The number is checked at full width before it is
        // narrowed to 8 bits: 256 would otherwise become 0.
        if (!rest::IsListedValue(number, {OXTIME_SOURCE_NONE, OXTIME_SOURCE_IEEE1588, OXTIME_SOURCE_GPS,
                                          OXTIME_SOURCE_NTP}))
            body->refusedKey = g_szTimeSource;
        time.source = static_cast<uint8_t>(number);
    } else if (type == JSON_INT && Is(key, g_szGroupId)) {
        time.groupId = static_cast<uint16_t>(number);
    } else if (type == JSON_INT && Is(key, g_szBoxId)) {
        time.boxId = static_cast<uint16_t>(number);
    } else if (text && (Is(key, g_szNtpServer1) || Is(key, g_szNtpServer2))) {
        // ntpServer1 and pool1 fill the same entry, ntpServer2 and pool2 the other. Each touches
        // its own field, so the members may arrive in any order.
        OxTimeNtpSource& source = time.ntp[Is(key, g_szNtpServer1) ? 0 : 1];
        // An empty text skips the host check and clears the server. Anything else must be a valid
        // host and fit, or the key is remembered and the whole request fails.
        if ((text[0] && !IsValidRemoteHostText(text)) ||
            !CopyBounded(source.host, sizeof source.host, kHostTextMax, text))
            body->refusedKey = Is(key, g_szNtpServer1) ? g_szNtpServer1 : g_szNtpServer2;
    } else if (type == JSON_BOOL && Is(key, g_szPool1)) {
        time.ntp[0].type = number ? 1 : 0;
    } else if (type == JSON_BOOL && Is(key, g_szPool2)) {
        time.ntp[1].type = number ? 1 : 0;
    } else if (type == JSON_BOOL && Is(key, g_szShowTooltipHelp)) {
        body->live->showTooltipHelp = number ? 1 : 0;
    } else if (type == JSON_INT && Is(key, g_szTooltipHelpDelay)) {
        body->live->tooltipHelpDelay = number;
    }
}

// ---------------------------------------------------------------------------
// Log settings
// ---------------------------------------------------------------------------

struct LogSettingsBody {
    // Filled from the stored configuration or its defaults before parsing, so members missing from
    // the body keep their current values.
    OxLogConfig config;
    const char* refusedKey;
};

// A threshold text: a log severity 0 to 5.
bool ParseThreshold(const char* text, int32_t* out) {
    // "0" to "5" pass; "6", "-1" and an empty text are refused and leave out as it was.
    unsigned long long value = 0;
    if (!ParseDecimal(text, kMaxLogThreshold, &value)) return false;
    *out = static_cast<int32_t>(value);
    return true;
}

// Takes switches as booleans and everything else, port and severities included, as texts. The
// first refused key stops further changes, and its name is what ends up in the log.
void ParseRemoteLogSettingsJSONHandler(void* context, uint32_t event, uint32_t type, const char* key,
                                       const void* value) {
    auto* body = static_cast<LogSettingsBody*>(context);
    if (event != JSON_MEMBER || !key || body->refusedKey) return;
    OxLogConfig& config = body->config;
    if (type == JSON_BOOL) {
        // Any non-zero value becomes 1, so the file holds only 0 or 1 for a switch that was sent.
        const uint32_t on = *static_cast<const uint32_t*>(value) ? 1 : 0;
        if (Is(key, g_szSyslogEnabled)) config.syslog = on;
        if (Is(key, g_szSnmpEnabled)) config.snmp = on;
        return;
    }
    if (type != JSON_STRING) return;
    const char* text = static_cast<const char*>(value);
    bool ok = true;
    // Stays null for a key that matches no branch. ok is then still true, so unknown texts are
    // ignored and not refused.
    const char* known = nullptr;
    unsigned long long port = 0;
    if (Is(key, g_szSyslogHost)) {
        known = g_szSyslogHost;
        // The content check comes first and the copy happens only if it passes, so a refused host
        // never reaches the configuration. An empty text is accepted and clears the host.
        ok = EmptyOr(IsValidRemoteHostText, text) &&
             CopyBounded(config.syslogHost, sizeof config.syslogHost, kHostTextMax, text);
    } else if (Is(key, g_szSyslogPort)) {
        known = g_szSyslogPort;
        // The limit keeps the cast to 16 bits exact: "65535" passes and "65536" is refused. "0"
        // passes too, and GetLogSettingsHandler then leaves the port out of its answer.
        ok = ParseDecimal(text, 65535, &port);
        if (ok) config.syslogPort = static_cast<uint16_t>(port);
    } else if (Is(key, g_szSyslogSeverity)) {
        known = g_szSyslogSeverity;
        ok = ParseThreshold(text, &config.syslogThreshold);
    } else if (Is(key, g_szSnmpHost)) {
        known = g_szSnmpHost;
        ok = EmptyOr(IsValidRemoteHostText, text) &&
             CopyBounded(config.snmpHost, sizeof config.snmpHost, kHostTextMax, text);
    } else if (Is(key, g_szSnmpCommunity)) {
        known = g_szSnmpCommunity;
        // The check accepts or refuses the characters, and CopyBounded then limits the length to
        // 31, or less if the field is smaller.
        ok = EmptyOr(IsValidSnmpCommunityText, text) &&
             CopyBounded(config.snmpCommunity, sizeof config.snmpCommunity, kCommunityMax, text);
    } else if (Is(key, g_szSnmpSeverity)) {
        known = g_szSnmpSeverity;
        ok = ParseThreshold(text, &config.snmpThreshold);
    }
    if (!ok) body->refusedKey = known;
}

// ---------------------------------------------------------------------------
// Network settings
// ---------------------------------------------------------------------------

struct NetworkBody {
    // Starts zeroed and is not filled from the stored file, so a PUT replaces the whole network
    // configuration: an address left out becomes empty and a switch left out becomes off.
    NetworkCfg config;
    // Kept apart from config because the host name is read and set through GetHostname and
    // SetHostname, not through the network file.
    char hostname[NETWORK_HOSTNAME_SIZE];
    const char* refusedKey;
};

// Connects a JSON key with the place of its text in NetworkCfg, so one loop can check and copy
// every address.
struct NetworkTextKey {
    const char* key;
    size_t offset;
    // Chooses both the address check and the assumed size of the field, so it must agree with the
    // member that offset points to.
    uint32_t ipv6;
};

// Each member named here must be a character array of at least NETWORK_IPV4_TEXT_SIZE or, with the
// last column 1, NETWORK_IPV6_TEXT_SIZE bytes. The compiler cannot check this, since the type is
// lost once only the offset is kept.
const NetworkTextKey kNetworkTexts[] = {
    {g_szIpAddr, offsetof(NetworkCfg, ipaddr), 0},
    {g_szGateway, offsetof(NetworkCfg, gatewayip), 0},
    {g_szNetmask, offsetof(NetworkCfg, netmask), 0},
    {g_szDnsIp1, offsetof(NetworkCfg, dnsip), 0},
    {g_szDnsIp2, offsetof(NetworkCfg, dnsip2), 0},
    {g_szIpv6Addr, offsetof(NetworkCfg, ipv6addr), 1},
    {g_szIpv6Gateway, offsetof(NetworkCfg, ipv6gateway), 1},
    {g_szIpv6DnsIp1, offsetof(NetworkCfg, ipv6dns), 1},
    {g_szIpv6DnsIp2, offsetof(NetworkCfg, ipv6dns2), 1},
};

// Handles switches, the prefix length and the host name by name, then looks up the remaining texts
// in kNetworkTexts. Unknown keys are ignored, and after the first refused key nothing more is
// taken over.
void ParseNetworkJSONHandler(void* context, uint32_t event, uint32_t type, const char* key, const void* value) {
    auto* body = static_cast<NetworkBody*>(context);
    if (event != JSON_MEMBER || !key || body->refusedKey) return;
    NetworkCfg& config = body->config;
    if (type == JSON_BOOL) {
        const uint32_t on = *static_cast<const uint32_t*>(value) ? 1 : 0;
        if (Is(key, g_szDhcp)) config.dhcp = on;
        if (Is(key, g_szIpv6)) config.ipv6 = on;
        if (Is(key, g_szIpv6Dhcp)) config.ipv6dhcp = on;
        return;
    }
    if (type == JSON_INT && Is(key, g_szIpv6Prefix)) {
        // Read as unsigned, so a single comparison covers the range 0 to 128, and the cast to a
        // signed field below cannot change the value.
        const uint32_t prefix = *static_cast<const uint32_t*>(value);
        if (prefix > kMaxIpv6Prefix) body->refusedKey = g_szIpv6Prefix;
        else config.ipv6prefix = static_cast<int32_t>(prefix);
        return;
    }
    if (type != JSON_STRING) return;
    const char* text = static_cast<const char*>(value);
    if (Is(key, g_szHostname)) {
        // The check runs before the copy, and either failing refuses the key. An empty name is
        // accepted here and passed on to SetHostname later.
        if (!EmptyOr(IsValidHostNameText, text) ||
            !CopyBounded(body->hostname, sizeof body->hostname, kHostTextMax, text))
            body->refusedKey = g_szHostname;
        return;
    }
    for (const NetworkTextKey& entry : kNetworkTexts) {
        if (!Is(key, entry.key)) continue;
        // Byte arithmetic on the struct is what makes offset usable; the cast to char pointer is
        // needed because offsetof counts in bytes.
        char* field = reinterpret_cast<char*>(&config) + entry.offset;
        const size_t size = entry.ipv6 ? NETWORK_IPV6_TEXT_SIZE : NETWORK_IPV4_TEXT_SIZE;
        const bool valid = EmptyOr(entry.ipv6 ? IsValidIPv6AddressText : IsValidIPv4AddressText, text);
        // The longest text allowed is one less than the field, which leaves room for the
        // terminator. A longer text is refused and not cut, as a shortened address could still
        // look valid.
        if (!valid || !CopyBounded(field, size, static_cast<uint32_t>(size - 1), text)) body->refusedKey = entry.key;
        return;
    }
}

// The mask appears in the form usual for the family: a dotted netmask for IPv4, a prefix length
// for IPv6. Every family other than AF_INET is written as 6.
void WriteNetworkAddressJSON(OutputStream* stream, const NetworkAddress* address, uint32_t withMask) {
    const bool ipv4 = address->family == AF_INET;
    JSONBeginObject(stream);
    WriteNumberMember(stream, g_szFamily, ipv4 ? 4 : 6);
    WriteStringMember(stream, g_szIpAddr, address->address);
    // For both families an empty netmask text means that no mask is known. An IPv6 prefix length
    // is therefore left out as well when that text is empty.
    if (withMask && address->netmask[0]) {
        if (ipv4) WriteStringMember(stream, g_szNetmask, address->netmask);
        else WriteNumberMember(stream, g_szPrefix, address->prefixLength);
    }
    JSONEndObject(stream);
}

void WriteNetworkAddressArray(OutputStream* stream, const char* key, const NetworkAddress* addresses, uint32_t count,
                              uint32_t max, uint32_t withMask) {
    JSONWriteKey(stream, key);
    JSONBeginArray(stream);
    // max is the capacity of the caller's array, so a count larger than the array cannot lead the
    // loop past its end.
    for (uint32_t i = 0; i < count && i < max; ++i) {
        WriteNetworkAddressJSON(stream, &addresses[i], withMask);
        JSONWriteComma(stream);
    }
    JSONEndArray(stream);
    JSONWriteComma(stream);
}

// ---------------------------------------------------------------------------
// Clock and key upload
// ---------------------------------------------------------------------------

struct TimeBody {
    // Tells a body without the "time" member from one that carries an empty text.
    uint32_t given;
    char text[JSON_STRING_SIZE];
};

// Only keeps the text; PutTimeHandler does the number and range checks after it knows that the
// time may be set by hand. A repeated member overwrites the earlier one, and a "time" sent as a
// number is not taken.
void ParseTimeJSONHandler(void* context, uint32_t event, uint32_t type, const char* key, const void* value) {
    auto* body = static_cast<TimeBody*>(context);
    if (event != JSON_MEMBER || type != JSON_STRING || !Is(key, g_szTime)) return;
    body->given = 1;
    std::snprintf(body->text, sizeof body->text, "%s", static_cast<const char*>(value));
}

// Collects the key across several data events. length never exceeds kOxmsKeySize, which the bounds
// check in the callback depends on.
struct OxmsKeyUploadContext {
    uint32_t tooLong;
    uint32_t length;
    uint8_t data[kOxmsKeySize];
};

// Appends each data chunk and ignores the other event types. Once the upload is too long the
// remaining chunks are dropped, and the handler refuses the request at the end.
void ReadOxmsKeyCallback(void* context, const UploadEvent* event) {
    auto* upload = static_cast<OxmsKeyUploadContext*>(context);
    if (event->type != UPLOAD_DATA || upload->tooLong) return;
    // Compares with the room left, which cannot wrap because length is at most 200, whereas a sum
    // of the two lengths could. With 150 bytes held, a chunk of 50 fits and one of 51 sets
    // tooLong.
    if (event->length > kOxmsKeySize - upload->length) {
        upload->tooLong = 1;
        return;
    }
    std::memcpy(upload->data + upload->length, event->data, event->length);
    upload->length += event->length;
}

}  // namespace

// ---------------------------------------------------------------------------
// Handlers
// ---------------------------------------------------------------------------

void GetSettingsHandler(HttpRequest* request, HttpResponse* response, AppContext* context, WebSession*,
                        UriParams* params) {
    if (!RequireCompleteBody(request, response)) return;
    WriteResourceOptions(context, response, params);
}

// Sends the common settings first and then every scheme's properties, whichever scheme is active.
// The configuration is read from its file on each request; if it cannot be read the answer is 404.
void GetAuthSettingsHandler(HttpRequest* request, HttpResponse* response, AppContext*, WebSession*, UriParams*) {
    if (!RequireCompleteBody(request, response)) return;
    auto* config = static_cast<AuthCfg*>(std::calloc(1, sizeof(AuthCfg)));
    if (!config || !ReadAuthCfgFile(config, nullptr)) {
        std::free(config);
        Refuse(response, 404);
        return;
    }
    struct stat key;
    char text[kPropertyValueSize];
    OutputStream stream;
    BeginJSONResponse(response, &stream);
    JSONBeginObject(&stream);
    WriteStringMember(&stream, g_szScheme, config->scheme);
    // Numbers and the timeout switch are sent as texts because the PUT callback takes only
    // strings, so a client can send the same members back.
    std::snprintf(text, sizeof text, "%d", config->defaultUserGroup);
    WriteStringMember(&stream, g_szDefaultUserGroup, text);
    WriteStringMember(&stream, g_szEnableSessionTimeout, config->flags & AUTH_CFG_SESSION_TIMEOUT ? "1" : "0");
    std::snprintf(text, sizeof text, "%u", config->sessionTimeoutMinutes);
    WriteStringMember(&stream, g_szSessionTimeoutMinutes, text);
    WriteBoolMember(&stream, g_szHaveOxmsKey, KeyFileExists(&key));
    const AuthScheme* const* schemes = GetAuthSchemes();
    for (const AuthScheme* const* scheme = schemes; scheme && *scheme; ++scheme) {
        const ConfigDesc* desc = GetAuthSchemeConfigDescription((*scheme)->name);
        // A scheme without a description has no fields to list, so the null test is part of the
        // loop condition.
        for (uint32_t s = 0; desc && s < desc->sectionCount; ++s) {
            const ConfigDescSection& section = desc->sections[s];
            for (uint32_t f = 0; f < section.fieldCount; ++f) {
                const ConfigDescField& field = section.fields[f];
                // A property that cannot be read from this configuration is left out, so no stale
                // text from the previous field is sent.
                if (!GetAuthCfgProperty(config, field.name, text, sizeof text)) continue;
                WriteStringMember(&stream, field.name, field.secret ? g_szSecretMask : text);
            }
        }
    }
    JSONEndObject(&stream);
    EndJSONResponse(response, &stream);
    // text can still hold a real secret although only the mask was sent, since the value is read
    // before the mask is chosen.
    OPENSSL_cleanse(text, sizeof text);
    OPENSSL_cleanse(config, sizeof *config);
    std::free(config);
}

// Builds a complete new configuration from the defaults, so text properties missing from the body
// return to their defaults. Only masked secrets are taken from the stored file. The checks run in
// order: body, then right to choose the group, then save and reload.
void PutAuthSettingsHandler(HttpRequest* request, HttpResponse* response, AppContext* context, WebSession* session,
                            UriParams*) {
    if (!RequireCompleteBody(request, response)) return;
    auto* body = static_cast<AuthConfigBody*>(std::calloc(1, sizeof(AuthConfigBody)));
    auto* stored = static_cast<AuthCfg*>(std::calloc(1, sizeof(AuthCfg)));
    if (!body || !stored) {
        // One of the two may have been allocated; free accepts a null pointer, so both can be
        // released without a test.
        std::free(body);
        std::free(stored);
        Refuse(response, 500);
        return;
    }
    InitAuthCfgDefaults(&body->config);
    // With no readable file the mask stands for the default value of the secret, and the request
    // can still go through.
    if (!ReadAuthCfgFile(stored, nullptr)) InitAuthCfgDefaults(stored);
    body->stored = stored;
    body->accepted = 1;
    const bool parsed = rest::ParseJSONBody(request, ParseAuthConfigJSONHandler, body);
    // Taken from the finished configuration, so the privilege check below also covers a group that
    // came from the defaults and was not in the body.
    const int32_t group = body->config.defaultUserGroup;
    if (!parsed || !body->accepted) {
        if (!body->accepted) LogRefusedSetting("authentication", body->key);
        Refuse(response, 400);
    } else if (!IsAdministratorSession(session) && GroupGrantsAdministrator(context, group)) {
        // Remote users land in the default group: naming an administrator
        // group there gives administrator rights, which takes set 500.
        OutputLogUser(LOG_SEV_ERROR, LOG_CAT_USER, Actor(session), request->remoteAddr,
                      "insufficient privileges to make administrator group %d the default user group", group);
        Refuse(response, 403);
    } else {
        // The file is written before the reload, which is tried only if the save worked. Either
        // failure answers "error" through SendStatusReply and not through Refuse.
        bool ok = WriteAuthCfgFile(&body->config, nullptr) != 0;
        if (!ok) {
            OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Error saving auth config file");
        } else if (!ReloadAuthConfig(context)) {
            OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Error reloading auth api configuration!");
            ok = false;
        } else {
            OutputLogUser(LOG_SEV_INFO, LOG_CAT_USER, Actor(session), request->remoteAddr,
                          "User changed authentication configuration");
        }
        SendStatusReply(response, ok ? "ok" : "error");
    }
    // Every path after the allocations, refusals included, reaches this point, so both copies are
    // wiped before they are freed. A return added above would skip that.
    OPENSSL_cleanse(body, sizeof *body);
    OPENSSL_cleanse(stored, sizeof *stored);
    std::free(body);
    std::free(stored);
}

// Describes the key file by size and modification time in seconds; the key itself is never read
// here.
void GetOxmsKeyHandler(HttpRequest*, HttpResponse* response, AppContext*, WebSession*, UriParams*) {
    struct stat info;
    if (!KeyFileExists(&info)) {
        Refuse(response, 404);
        return;
    }
    OutputStream stream;
    BeginJSONResponse(response, &stream);
    JSONBeginObject(&stream);
    WriteNumberMember(&stream, g_szSize, static_cast<long long>(info.st_size));
    WriteNumberMember(&stream, g_szMod, static_cast<long long>(info.st_mtime));
    JSONEndObject(&stream);
    EndJSONResponse(response, &stream);
}

void UploadOxmsKeyHandler(HttpRequest* request, HttpResponse* response, AppContext*, WebSession* session,
                          UriParams*) {
    // Nothing may touch the upload until this returns true; on false the handler ends at once
    // without writing a reply.
    if (!DelegateToWorker(request)) return;
    OxmsKeyUploadContext upload{};
    // Three conditions must hold: the upload was read to the end, it did not overflow the buffer,
    // and it filled it exactly. A 199-byte file fails on the last one and a 201-byte file on the
    // second.
    if (!ReadRequestUpload(request, &upload, ReadOxmsKeyCallback) || upload.tooLong ||
        upload.length != kOxmsKeySize) {
        OPENSSL_cleanse(&upload, sizeof upload);
        Refuse(response, 400);
        return;
    }
    const std::string path = TavixRootedPath(kOxmsKeyPath);
    const bool written = !path.empty() && WriteBufferToFile(path.c_str(), upload.data, kOxmsKeySize, 1);
    // The key is no longer needed once the write was tried, so it is wiped before the result is
    // looked at and both outcomes are covered.
    OPENSSL_cleanse(&upload, sizeof upload);
    if (!written) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Error writing OXMS key to %s", kOxmsKeyPath);
        Refuse(response, 500);
        return;
    }
    OutputLogUser(LOG_SEV_INFO, LOG_CAT_USER, Actor(session), request->remoteAddr, "User uploaded OXMS key");
    SendStatus(response, 200, "OK");
    EndHttpResponse(response);
}

void GetGeneralSettingsHandler(HttpRequest*, HttpResponse* response, AppContext* context, WebSession*, UriParams*) {
    OxTimeConfig time{};
    const bool haveTime = ReadOxTimeConfig(&time) != 0;
    OutputStream stream;
    BeginJSONResponse(response, &stream);
    JSONBeginObject(&stream);
    // The tooltip settings come from memory and the time settings from their file. If that file
    // cannot be read, the answer is still sent with the tooltip part alone.
    WriteTooltipSettingsJSON(&stream, &context->generalSettings);
    if (haveTime) {
        WriteNumberMember(&stream, g_szTimeSource, time.source);
        WriteNumberMember(&stream, g_szGroupId, time.groupId);
        WriteNumberMember(&stream, g_szBoxId, time.boxId);
        WriteTextMember(&stream, g_szNtpServer1, time.ntp[0].host);
        WriteBoolMember(&stream, g_szPool1, time.ntp[0].type != 0);
        WriteTextMember(&stream, g_szNtpServer2, time.ntp[1].host);
        WriteBoolMember(&stream, g_szPool2, time.ntp[1].type != 0);
    }
    JSONEndObject(&stream);
    EndJSONResponse(response, &stream);
}

void PutGeneralSettingsHandler(HttpRequest* request, HttpResponse* response, AppContext* context, WebSession*,
                               UriParams*) {
    if (!RequireCompleteBody(request, response)) return;
    GeneralSettingsBody body{};
    OxTimeConfig stored{};
    ReadOxTimeConfig(&stored);
    // No JSON member carries the time zone, so it has to be brought over from the stored file or
    // saving would clear it.
    std::memcpy(body.time.tz, stored.tz, sizeof body.time.tz);
    body.live = &context->generalSettings;
    if (!rest::ParseJSONBody(request, ParseGeneralSettingsJSONHandler, &body) || body.refusedKey) {
        if (body.refusedKey) LogRefusedSetting("time", body.refusedKey);
        Refuse(response, 400);
        return;
    }
    OxTimeConfig& time = body.time;
    // One server given as the second: it is stored as the first, since the
    // file holds as many sources as the count says, from the first.
    if (!time.ntp[0].host[0] && time.ntp[1].host[0]) {
        // The whole entry moves, so the pool flag stays with its host. The second entry is then
        // emptied, or the same server would be counted twice.
        time.ntp[0] = time.ntp[1];
        time.ntp[1] = OxTimeNtpSource{};
    }
    // After the move above a count of 1 always means entry 0, and 0 means that no server is set.
    time.sourceCount = static_cast<uint8_t>((time.ntp[0].host[0] ? 1 : 0) + (time.ntp[1].host[0] ? 1 : 0));
    if (!WriteGeneralSettings(&context->generalSettings, nullptr)) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Unable to save general configuration");
        Refuse(response, 500);
        return;
    }
    if (!WriteOxTimeConfig(&time)) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Unable to save time configuration");
        Refuse(response, 500);
        return;
    }
    OutputLogU(LOG_SEV_INFO, LOG_CAT_USER, "Changed time and/or time source.");
    // The reload comes after both files are written, since it is meant to pick up what they now
    // hold.
    if (!ReloadTimeConfig(&context->tavixHandle)) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Unable to reload time configuration");
        Refuse(response, 500);
        return;
    }
    SendStatusReply(response, "ok");
}

void GetLogSettingsHandler(HttpRequest*, HttpResponse* response, AppContext*, WebSession*, UriParams*) {
    OxLogConfig config{};
    const bool read = ReadOxLogConfigOrDefaults(&config) != 0;
    OutputStream stream;
    BeginJSONResponse(response, &stream);
    JSONBeginObject(&stream);
    if (read) {
        WriteBoolMember(&stream, g_szSyslogEnabled, config.syslog);
        WriteStringMember(&stream, g_szSyslogHost, config.syslogHost);
        // Port 0 is treated as not set and left out.
        if (config.syslogPort != 0) WriteNumberMember(&stream, g_szSyslogPort, config.syslogPort);
        WriteNumberMember(&stream, g_szSyslogSeverity, config.syslogThreshold);
        WriteBoolMember(&stream, g_szSnmpEnabled, config.snmp);
        WriteStringMember(&stream, g_szSnmpHost, config.snmpHost);
        WriteTextMember(&stream, g_szSnmpCommunity, config.snmpCommunity);
        WriteNumberMember(&stream, g_szSnmpSeverity, config.snmpThreshold);
    }
    JSONEndObject(&stream);
    EndJSONResponse(response, &stream);
}

void PutLogSettingsHandler(HttpRequest* request, HttpResponse* response, AppContext* context, WebSession*,
                           UriParams*) {
    if (!RequireCompleteBody(request, response)) return;
    LogSettingsBody body{};
    // The stored values must be in place before parsing because the callback overwrites only what
    // was sent. Without them a partial body would reset the rest, so a failed read ends the
    // request.
    if (!ReadOxLogConfigOrDefaults(&body.config)) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Unable to read logging configuration");
        Refuse(response, 500);
        return;
    }
    if (!rest::ParseJSONBody(request, ParseRemoteLogSettingsJSONHandler, &body) || body.refusedKey) {
        if (body.refusedKey) LogRefusedSetting("remote logging", body.refusedKey);
        Refuse(response, 400);
        return;
    }
    bool ok = WriteOxLogConfig(&body.config) != 0;
    if (!ok) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Unable to save log configuration");
    } else {
        OutputLogU(LOG_SEV_INFO, LOG_CAT_USER, "Changed remote logging settings.");
        // Reached only after a successful save. If the reload fails the new file stays in place,
        // and the client is told "error".
        if (!ReloadLogConfig(&context->tavixHandle)) {
            OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Unable to reload log configuration");
            ok = false;
        }
    }
    SendStatusReply(response, ok ? "ok" : "error");
}

void GetNetworkInfoHandler(HttpRequest*, HttpResponse* response, AppContext*, WebSession*, UriParams*) {
    NetworkInfo info;
    if (!QueryNetworkInfo(&info)) {
        Refuse(response, 500);
        return;
    }
    OutputStream stream;
    BeginJSONResponse(response, &stream);
    JSONBeginObject(&stream);
    WriteTextMember(&stream, g_szHostname, info.hostname);
    WriteTextMember(&stream, g_szMacAddr, info.mac);
    // The last argument asks for masks: interface addresses carry one, while the DNS servers below
    // are plain addresses and pass 0.
    WriteNetworkAddressArray(&stream, g_szAddrs, info.addresses, info.addressCount, NETWORK_MAX_ADDRESSES, 1);
    WriteTextMember(&stream, g_szGateway, info.ipv4Gateway);
    WriteTextMember(&stream, g_szIpv6Gateway, info.ipv6Gateway);
    WriteNetworkAddressArray(&stream, g_szDnsServers, info.dnsServers, info.dnsCount, NETWORK_MAX_DNS_SERVERS, 0);
    JSONEndObject(&stream);
    EndJSONResponse(response, &stream);
}

void GetNetworkSettingsHandler(HttpRequest*, HttpResponse* response, AppContext*, WebSession*, UriParams*) {
    NetworkCfg config;
    // config is not initialised, so its members may be used only when the read succeeded. The host
    // name comes from elsewhere and is sent in either case.
    const bool read = ReadNetworkCfg(&config) != 0;
    char hostname[255];
    // A failed call may leave the buffer without a terminated text; making it empty lets
    // WriteTextMember leave the name out.
    if (!GetHostname(hostname, sizeof hostname)) hostname[0] = '\0';
    OutputStream stream;
    BeginJSONResponse(response, &stream);
    JSONBeginObject(&stream);
    if (read) {
        WriteBoolMember(&stream, g_szDhcp, config.dhcp);
        WriteTextMember(&stream, g_szIpAddr, config.ipaddr);
        WriteTextMember(&stream, g_szGateway, config.gatewayip);
        WriteTextMember(&stream, g_szNetmask, config.netmask);
        WriteTextMember(&stream, g_szDnsIp1, config.dnsip);
        WriteTextMember(&stream, g_szDnsIp2, config.dnsip2);
        WriteBoolMember(&stream, g_szIpv6, config.ipv6);
        WriteBoolMember(&stream, g_szIpv6Dhcp, config.ipv6dhcp);
        WriteTextMember(&stream, g_szIpv6Addr, config.ipv6addr);
        WriteTextMember(&stream, g_szIpv6Gateway, config.ipv6gateway);
        if (config.ipv6prefix > 0) WriteNumberMember(&stream, g_szIpv6Prefix, config.ipv6prefix);
        WriteTextMember(&stream, g_szIpv6DnsIp1, config.ipv6dns);
        WriteTextMember(&stream, g_szIpv6DnsIp2, config.ipv6dns2);
    }
    WriteTextMember(&stream, g_szHostname, hostname);
    JSONEndObject(&stream);
    EndJSONResponse(response, &stream);
}

void PutNetworkSettingsHandler(HttpRequest* request, HttpResponse* response, AppContext*, WebSession*, UriParams*) {
    if (!RequireCompleteBody(request, response)) return;
    NetworkBody body{};
    if (!rest::ParseJSONBody(request, ParseNetworkJSONHandler, &body) || body.refusedKey) {
        if (body.refusedKey) LogRefusedSetting("network", body.refusedKey);
        Refuse(response, 400);
        return;
    }
    // The addresses are saved before the host name is set. If SetHostname then fails, the answer
    // is 500 although the network file has already been replaced.
    if (!WriteNetworkCfg(&body.config)) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Unable to save network configuration");
        Refuse(response, 500);
        return;
    }
    if (!SetHostname(body.hostname)) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Unable to set hostname to: %s", body.hostname);
        Refuse(response, 500);
        return;
    }
    SendStatusReply(response, "ok");
}

void GetTimeHandler(HttpRequest* request, HttpResponse* response, AppContext*, WebSession*, UriParams*) {
    if (!RequireCompleteBody(request, response)) return;
    timeval now;
    // Stays 0 if the clock cannot be read, and the answer is sent all the same. Otherwise 5 s and
    // 250999 µs give 5250, the rest of the millisecond being cut off.
    uint64_t ms = 0;
    if (gettimeofday(&now, nullptr) == 0)
        ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_usec) / 1000u;
    OutputStream stream;
    BeginJSONResponse(response, &stream);
    JSONBeginObject(&stream);
    JSONWriteKey(&stream, g_szTime);
    JSONWriteFormat(&stream, "%llu", static_cast<unsigned long long>(ms));
    JSONWriteComma(&stream);
    JSONEndObject(&stream);
    EndJSONResponse(response, &stream);
}

// Sets the clock by hand, which is allowed only while no time source is configured. The source is
// checked before the value, so a well-formed body with a bad time still answers 403 when another
// source is active.
void PutTimeHandler(HttpRequest* request, HttpResponse* response, AppContext* context, WebSession* session,
                    UriParams*) {
    if (!RequireCompleteBody(request, response)) return;
    TimeBody body{};
    if (!rest::ParseJSONBody(request, ParseTimeJSONHandler, &body)) {
        Refuse(response, 400);
        return;
    }
    OxTimeConfig time{};
    if (!ReadOxTimeConfig(&time)) {
        Refuse(response, 500);
        return;
    }
    if (time.source != OXTIME_SOURCE_NONE) {
        OutputLogUser(LOG_SEV_ERROR, LOG_CAT_USER, Actor(session), request->remoteAddr,
                      "Unable to set time when time source is not manual");
        Refuse(response, 403);
        return;
    }
    // Digits only, and seconds that the 32-bit request can carry.
    unsigned long long ms = 0;
    // The last millisecond of the last second that fits in 32 bits: 4294967295999, which divided
    // by 1000 gives 4294967295. The cast comes first so that the product is computed in 64 bits.
    const unsigned long long latest = static_cast<unsigned long long>(UINT32_MAX) * 1000u + 999u;
    // The order matters: the clock is set only after the text was present, numeric and in range.
    // Milliseconds are dropped, so 946684800999 sets second 946684800. A failure to set the clock
    // also answers 400.
    if (!body.given || !ParseDecimal(body.text, latest, &ms) || ms <= kEarliestSettableMs ||
        !ManuallySetTime(&context->tavixHandle, static_cast<uint32_t>(ms / 1000u))) {
        Refuse(response, 400);
        return;
    }
    SendStatusReply(response, "ok");
}
