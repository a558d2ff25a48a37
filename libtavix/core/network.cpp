// network.cpp - the management network's settings files and live status.
//
// "/var/hwconfig/network" (key=value lines) and "/var/hwconfig/hostname" are
// read under their read lock and rewritten whole through the atomic replace,
// so a failed write keeps the old file. Every value written is checked first:
// addresses with inet_pton, the host name as an RFC 1123 name, so no value can
// carry a line break into the file the platform scripts read. The live status
// reads the interface list, the routing tables and the resolver
// configuration through the seam of network.h.
#include "core/network.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "core/daemonclient.h"
#include "core/lockedfile.h"
#include "core/rootpath.h"
#include "tavix.h"

extern "C" {
// The MAC path and the IPv6 route match are both tied to this one interface. The IPv4 route walk
// and the address list do not filter by it, so changing the name alters just those two results.
const char g_szIface[] = "eth0";
// Compared as text with the first column of the IPv6 route table, so it must keep that column's
// exact form: 32 digits, no colons.
const char g_szInternetEntry[] = "00000000000000000000000000000000";
const char g_szNameserver[] = "nameserver";
}

namespace tavix {
namespace {

constexpr const char kRoutePath[] = "/proc/net/route";
constexpr const char kIpv6RoutePath[] = "/proc/net/ipv6_route";
constexpr const char kResolvConfPath[] = "/etc/resolv.conf";
constexpr const char kMacPathHead[] = "/sys/class/net/";
constexpr const char kMacPathTail[] = "/address";

constexpr const char kMsgSaved[] = "New network configuration was saved.";
constexpr const char kMsgIpv4Dhcp[] = "IPv4 - DHCP: %s";
constexpr const char kMsgIpv4Address[] = "IPv4 - Address: %s, Netmask: %s, Gateway: %s";
constexpr const char kMsgIpv4Dns[] = "IPv4 - DNS Servers: %s, %s";
constexpr const char kMsgIpv6Dhcp[] = "IPv6 - DHCP: %s";
constexpr const char kMsgIpv6Address[] = "IPv6 - Address: %s/%d, Gateway: %s";
constexpr const char kMsgIpv6Dns[] = "IPv6 - DNS Servers: %s, %s";
constexpr const char kMsgIpv6Off[] = "IPv6 - OFF";
constexpr const char kMsgInvalidSetting[] = "Refused network setting %s: not a valid %s address";
constexpr const char kMsgInvalidHostname[] = "Refused host name: not a valid host name";
constexpr const char kMsgResetFailed[] = "Unable to reset network config";
constexpr const char kMsgRestartFailed[] = "Unable to restart networking";
constexpr const char kMsgNoAddresses[] = "Unable to get network addresses: %d - %s";
// Unlike the interface list message, which reports errno, this one and the netmask one carry a
// getnameinfo code, whose text comes from gai_strerror.
constexpr const char kMsgNoAddress[] = "Unable to read network address: %d - %s";
constexpr const char kMsgNoNetmask[] = "Unable to read netmask: %d - %s";
constexpr const char kMsgOpenFile[] = "Unable to open file '%s' - %d:%s";

constexpr size_t kConfigLineMax = 127;  // a longer line goes on as the next line
// An IPv6 address is 16 bytes, and the route table prints two hex digits for each byte without
// separators.
constexpr size_t kIpv6HexLength = 32;

// The kind selects how a key is parsed in StoreValue, whether ValidateNetworkCfg checks it, and
// how FormatNetworkCfg writes it. A new kind needs a case in each.
enum class Kind { Bool, Ipv4, Ipv6, Prefix };

// One key of the settings file, in the order the writer emits them.
struct NetworkKey {
    const char* key;
    Kind kind;
    // Byte offset into NetworkCfg. Fields are reached through it with memcpy or as char text, so
    // one loop can serve members of different types.
    size_t offset;
    // For the address kinds this is the capacity of the text buffer with its terminator, so the
    // longest usable text is size - 1 bytes.
    size_t size;
};

// Reader, validation and writer all loop over this table, so a key added here is handled by all
// three. A key found in the file but not listed here is ignored on reading and is gone after the
// next write.
constexpr NetworkKey kNetworkKeys[] = {
    {"dhcp", Kind::Bool, offsetof(NetworkCfg, dhcp), sizeof(uint32_t)},
    {"ipaddr", Kind::Ipv4, offsetof(NetworkCfg, ipaddr), NETWORK_IPV4_TEXT_SIZE},
    {"netmask", Kind::Ipv4, offsetof(NetworkCfg, netmask), NETWORK_IPV4_TEXT_SIZE},
    {"gatewayip", Kind::Ipv4, offsetof(NetworkCfg, gatewayip), NETWORK_IPV4_TEXT_SIZE},
    {"dnsip", Kind::Ipv4, offsetof(NetworkCfg, dnsip), NETWORK_IPV4_TEXT_SIZE},
    {"dnsip2", Kind::Ipv4, offsetof(NetworkCfg, dnsip2), NETWORK_IPV4_TEXT_SIZE},
    {"ipv6", Kind::Bool, offsetof(NetworkCfg, ipv6), sizeof(uint32_t)},
    {"ipv6dhcp", Kind::Bool, offsetof(NetworkCfg, ipv6dhcp), sizeof(uint32_t)},
    {"ipv6addr", Kind::Ipv6, offsetof(NetworkCfg, ipv6addr), NETWORK_IPV6_TEXT_SIZE},
    {"ipv6prefix", Kind::Prefix, offsetof(NetworkCfg, ipv6prefix), sizeof(int32_t)},
    {"ipv6gateway", Kind::Ipv6, offsetof(NetworkCfg, ipv6gateway), NETWORK_IPV6_TEXT_SIZE},
    {"ipv6dns", Kind::Ipv6, offsetof(NetworkCfg, ipv6dns), NETWORK_IPV6_TEXT_SIZE},
    {"ipv6dns2", Kind::Ipv6, offsetof(NetworkCfg, ipv6dns2), NETWORK_IPV6_TEXT_SIZE},
};

int SystemGetHostName(char* name, size_t size) { return ::gethostname(name, size); }

// Copies at most size - 1 bytes of text into a field and terminates it.
void CopyCut(char* field, size_t size, std::string_view text) {
    // The size must be at least 1: with 0, size - 1 would wrap round to a huge value and the cut
    // would no longer hold.
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

// Converts the text by the key's kind and overwrites whatever the field held, so when a key
// appears twice in the file the later line wins.
void StoreValue(NetworkCfg* cfg, const NetworkKey& k, std::string_view value) {
    char* field = reinterpret_cast<char*>(cfg) + k.offset;
    switch (k.kind) {
        case Kind::Bool: {
            // The match is exact: "on" gives 1, while "ON", "1" or "on " all give 0.
            uint32_t on = value == "on" ? 1 : 0;
            std::memcpy(field, &on, sizeof on);
            break;
        }
        case Kind::Prefix: {
            // A string_view has no terminator, and atoi needs one, hence the short copy. Text that
            // does not start with a number gives 0, which the writer treats as not set.
            std::string text(value.substr(0, 31));
            int32_t prefix = std::atoi(text.c_str());
            std::memcpy(field, &prefix, sizeof prefix);
            break;
        }
        case Kind::Ipv4:
        case Kind::Ipv6:
            CopyCut(field, k.size, value);
            break;
    }
}

// One settings line: the key before the first "=", matched whole.
void ParseConfigLine(NetworkCfg* cfg, std::string_view line) {
    // Splitting at the first "=" leaves later ones in the value. Nothing is trimmed, so " dhcp=on"
    // has the key " dhcp", matches no table entry and is dropped, as is a line without "=".
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return;
    std::string_view key = line.substr(0, eq);
    for (const NetworkKey& k : kNetworkKeys) {
        if (key == k.key) {
            StoreValue(cfg, k, line.substr(eq + 1));
            return;
        }
    }
}

// The text of a set field, or "" (also for an unterminated field, which the
// validation refuses).
std::string_view FieldText(const NetworkCfg* cfg, const NetworkKey& k) {
    const char* field = reinterpret_cast<const char*>(cfg) + k.offset;
    // The strnlen bound keeps the scan inside the field. A result as long as k.size means no
    // terminator was found, and ValidateNetworkCfg tests for exactly that.
    return {field, strnlen(field, k.size)};
}

bool ValidAddress(int family, const char* text) {
    // Sized for the larger family; an IPv4 address fills the first 4 of the 16 bytes. The parsed
    // bytes are thrown away, as just the verdict counts.
    unsigned char bytes[sizeof(in6_addr)];
    return inet_pton(family, text, bytes) == 1;
}

// Every set address must parse as its family's address and be terminated
// within its field; logs the first key that does not.
bool ValidateNetworkCfg(const NetworkCfg* cfg) {
    for (const NetworkKey& k : kNetworkKeys) {
        // Switches and the prefix need no check against line breaks, because the writer produces
        // their text itself from numbers. Address texts are copied out as given, so they must pass
        // here first.
        if (k.kind != Kind::Ipv4 && k.kind != Kind::Ipv6) continue;
        std::string_view text = FieldText(cfg, k);
        // An empty address means "not set" and is accepted; FormatNetworkCfg then leaves its line
        // out.
        if (text.empty()) continue;
        bool v4 = k.kind == Kind::Ipv4;
        if (text.size() >= k.size || !ValidAddress(v4 ? AF_INET : AF_INET6, std::string(text).c_str())) {
            OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, kMsgInvalidSetting, k.key, v4 ? "IPv4" : "IPv6");
            return false;
        }
    }
    return true;
}

// Switches are written in both states, but empty addresses and a prefix of 0 or less are left out.
// ReadNetworkCfg clears the structure first, so a missing line reads back as empty or 0. A
// configuration with just dhcp set becomes "dhcp=on", "ipv6=off" and "ipv6dhcp=off", one to a
// line.
std::string FormatNetworkCfg(const NetworkCfg* cfg) {
    std::string out;
    for (const NetworkKey& k : kNetworkKeys) {
        const char* field = reinterpret_cast<const char*>(cfg) + k.offset;
        switch (k.kind) {
            case Kind::Bool: {
                uint32_t on;
                std::memcpy(&on, field, sizeof on);
                out += std::string(k.key) + "=" + (on ? "on" : "off") + "\n";
                break;
            }
            case Kind::Prefix: {
                int32_t prefix;
                std::memcpy(&prefix, field, sizeof prefix);
                if (prefix > 0) out += std::string(k.key) + "=" + std::to_string(prefix) + "\n";
                break;
            }
            case Kind::Ipv4:
            case Kind::Ipv6: {
                std::string_view text = FieldText(cfg, k);
                if (!text.empty()) out += std::string(k.key) + "=" + std::string(text) + "\n";
                break;
            }
        }
    }
    return out;
}

// Passes the address fields straight to %s, so they must be terminated; WriteNetworkCfg calls this
// after validation and a successful replace. Static addresses are logged just when DHCP is off for
// that family, even if the file holds them.
void LogNetworkCfg(const NetworkCfg* c) {
    OutputLogU(LOG_SEV_INFO, LOG_CAT_NONE, kMsgSaved);
    OutputLogU(LOG_SEV_INFO, LOG_CAT_NONE, kMsgIpv4Dhcp, c->dhcp ? "TRUE" : "FALSE");
    if (!c->dhcp) {
        OutputLogU(LOG_SEV_INFO, LOG_CAT_NONE, kMsgIpv4Address, c->ipaddr, c->netmask, c->gatewayip);
        OutputLogU(LOG_SEV_INFO, LOG_CAT_NONE, kMsgIpv4Dns, c->dnsip, c->dnsip2);
    }
    if (!c->ipv6) {
        OutputLogU(LOG_SEV_INFO, LOG_CAT_NONE, kMsgIpv6Off);
        return;
    }
    OutputLogU(LOG_SEV_INFO, LOG_CAT_NONE, kMsgIpv6Dhcp, c->ipv6dhcp ? "TRUE" : "FALSE");
    if (!c->ipv6dhcp) {
        OutputLogU(LOG_SEV_INFO, LOG_CAT_NONE, kMsgIpv6Address, c->ipv6addr, c->ipv6prefix, c->ipv6gateway);
        OutputLogU(LOG_SEV_INFO, LOG_CAT_NONE, kMsgIpv6Dns, c->ipv6dns, c->ipv6dns2);
    }
}

// Checked before each ParseCountedUInt call on route text, so no sign, space or other character
// reaches the number parser. Empty text counts as not hex.
bool IsHex(std::string_view text) {
    if (text.empty()) return false;
    for (char ch : text)
        if (!std::isxdigit(static_cast<unsigned char>(ch))) return false;
    return true;
}

std::string_view Field(const char* text, int length) { return {text, static_cast<size_t>(length)}; }

// The walk of "/proc/net/route": the gateway of the first default route.
struct Ipv4RouteWalk {
    char* out;
    int line = -1;
    bool isDefault = false;
};

// Called once per field, so what was learned from earlier columns is kept in the walk. Column 1 is
// the destination and column 2 the gateway. Returning 1 goes on to the next field and 0 ends the
// walk, which makes the first default route win.
int Ipv4RouteCallback(void* user, int lineIndex, int fieldIndex, const char* text, int length) {
    auto* w = static_cast<Ipv4RouteWalk*>(user);
    if (lineIndex == 0) return 1;  // the column titles
    // A new line must clear the flag, or a default route on one line could lend its status to the
    // next.
    if (lineIndex != w->line) {
        w->line = lineIndex;
        w->isDefault = false;
    }
    std::string_view field = Field(text, length);
    if (fieldIndex == 1) {
        w->isDefault = IsHex(field) && field.size() <= 8 && ParseCountedUInt(text, field.size(), 16) == 0;
    } else if (fieldIndex == 2 && w->isDefault) {
        if (!IsHex(field) || field.size() > 8) return 1;
        // The kernel prints the address word as it lies in memory.
        in_addr address{};
        // The parsed number goes into s_addr without a byte swap. On a little-endian machine
        // "0101A8C0" becomes the word 0x0101A8C0, which lies in memory as C0 A8 01 01 and prints
        // as 192.168.1.1.
        address.s_addr = static_cast<in_addr_t>(ParseCountedUInt(text, field.size(), 16));
        if (inet_ntop(AF_INET, &address, w->out, NETWORK_IPV4_TEXT_SIZE) == nullptr) w->out[0] = '\0';
        return 0;
    }
    return 1;
}

// The walk of "/proc/net/ipv6_route": the next hop of the default route on
// the management interface.
struct Ipv6RouteWalk {
    char* out;
    int line = -1;
    bool isDefault = false;
    // The next hop comes in column 4, before the interface name in column 9, so it is held here
    // until the name shows whether the line counts.
    char nextHop[kIpv6HexLength + 1] = {};
};

// Takes a line in three steps: column 0 must be the default destination, column 4 supplies the
// next hop, and column 9 must name the management interface. There is no title line to skip,
// unlike in the IPv4 table.
int Ipv6RouteCallback(void* user, int lineIndex, int fieldIndex, const char* text, int length) {
    auto* w = static_cast<Ipv6RouteWalk*>(user);
    if (lineIndex != w->line) {
        w->line = lineIndex;
        w->isDefault = false;
        w->nextHop[0] = '\0';
    }
    std::string_view field = Field(text, length);
    if (fieldIndex == 0) {
        w->isDefault = field == g_szInternetEntry;
    } else if (fieldIndex == 4 && w->isDefault && field.size() == kIpv6HexLength) {
        CopyCut(w->nextHop, sizeof w->nextHop, field);
    } else if (fieldIndex == 9 && w->isDefault) {
        // The next hop is still empty if column 4 had an unexpected length, and IsHex then refuses
        // it. A line that fails here is dropped and the walk goes on, so a default route through
        // another interface does not end the search.
        if (field == g_szIface && IsHex(w->nextHop) && std::strlen(w->nextHop) == kIpv6HexLength) {
            in6_addr address{};
            // The digits are already in network byte order, so each pair is one byte in sequence:
            // "20010db8" gives 0x20, 0x01, 0x0d, 0xb8.
            for (size_t i = 0; i < sizeof address.s6_addr; ++i)
                address.s6_addr[i] = static_cast<uint8_t>(ParseCountedUInt(w->nextHop + 2 * i, 2, 16));
            if (inet_ntop(AF_INET6, &address, w->out, NETWORK_IPV6_TEXT_SIZE) == nullptr) w->out[0] = '\0';
            return 0;
        }
        w->isDefault = false;
        w->nextHop[0] = '\0';
    }
    return 1;
}

struct ResolvConfWalk {
    NetworkInfo* info;
    int line = -1;
    bool isServer = false;
};

// The first field decides whether the line names a server and the second is its address; further
// fields are ignored. Both the count and the entries live in NetworkInfo.
int ResolvConfCallback(void* user, int lineIndex, int fieldIndex, const char* text, int length) {
    auto* w = static_cast<ResolvConfWalk*>(user);
    if (lineIndex != w->line) {
        w->line = lineIndex;
        w->isServer = false;
    }
    std::string_view field = Field(text, length);
    if (fieldIndex == 0) {
        // Compared over the field's own length, as the platform's tools do.
        w->isServer = field.size() <= std::strlen(g_szNameserver) &&
                      std::strncmp(text, g_szNameserver, field.size()) == 0;
        return 1;
    }
    if (fieldIndex != 1 || !w->isServer) return 1;
    // The index stays in range because the walk ends as soon as the count reaches
    // NETWORK_MAX_DNS_SERVERS. This relies on the caller starting with a lower count, which
    // QueryNetworkInfo ensures by clearing the structure.
    NetworkAddress& server = w->info->dnsServers[w->info->dnsCount++];
    if (field.front() == '[') {
        // "[2001:db8::1]" is stored as "2001:db8::1". Without a closing bracket, everything after
        // the opening one is taken.
        std::string_view inside = field.substr(1);
        size_t close = inside.find(']');
        if (close != std::string_view::npos) inside = inside.substr(0, close);
        server.family = AF_INET6;
        CopyCut(server.address, sizeof server.address, inside);
    } else {
        // Copied before the family is decided, because inet_pton needs terminated text and the
        // field is not known to be. Text that does not parse as IPv6 is marked AF_INET.
        CopyCut(server.address, sizeof server.address, field);
        // resolv.conf writes IPv6 servers without brackets too.
        server.family = ValidAddress(AF_INET6, server.address) ? AF_INET6 : AF_INET;
    }
    return w->info->dnsCount < NETWORK_MAX_DNS_SERVERS ? 1 : 0;
}

// Opens a /proc table as a buffered file; logs a failure.
bool OpenTable(BufferedFile* file, const char* appliancePath) {
    std::string path = RootPath(appliancePath);
    // Files under /proc report a size of 0 while having content, so the probe flag is passed here,
    // unlike for the ordinary files.
    if (OpenBufferedFile(file, path.c_str(), BUFFERED_FILE_READ | BUFFERED_FILE_PROBE_LENGTH)) return true;
    // Saved at once, since the calls that follow may change errno.
    int err = errno;
    OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, kMsgOpenFile, path.c_str(), err, strerror(err));
    return false;
}

// Numeric text of a socket address of the given family, into out (size).
int NumericText(int family, const sockaddr* address, char* out, size_t size) {
    sockaddr_storage copy{};
    // The length must suit the family: it bounds the copy from the source and is what getnameinfo
    // checks the address against.
    socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    std::memcpy(&copy, address, length);
    copy.ss_family = static_cast<sa_family_t>(family);  // netmasks may come without it
    char host[NI_MAXHOST];
    // NI_NUMERICHOST keeps this from making a name lookup, which could block while the network is
    // down. On failure out is left untouched and the code is returned for gai_strerror.
    int rc = getnameinfo(reinterpret_cast<sockaddr*>(&copy), length, host, sizeof host, nullptr, 0, NI_NUMERICHOST);
    if (rc == 0) CopyCut(out, size, host);
    return rc;
}

// The address bytes of an IPv4 or IPv6 socket address.
const uint8_t* AddressBytes(int family, const sockaddr* address) {
    // Both address forms are stored in network byte order, so the most significant byte comes
    // first, as NetmaskToPrefixLength needs.
    if (family == AF_INET) return reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
    return reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr.s6_addr;
}

}  // namespace

NetworkSystem& NetworkSystemCalls() {
    // One table for the process, returned by reference so that a test can replace its functions.
    // The queries fetch it on each call and so see the change; nothing here guards it against a
    // change made during a query.
    static NetworkSystem calls{::getifaddrs, ::freeifaddrs, SystemGetHostName};
    return calls;
}

uint32_t NetmaskToPrefixLength(const uint8_t* bytes, size_t count) {
    uint32_t bits = 0;
    size_t i = 0;
    while (i < count && bytes[i] == 0xFF) {
        bits += 8;
        ++i;
    }
    if (i < count)
        for (uint8_t b = bytes[i]; b & 0x80; b = static_cast<uint8_t>(b << 1)) ++bits;
    return bits;
}

bool IsValidHostName(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    size_t start = 0;
    // The "<=" matters for a trailing dot: in "host." the next start is 5, equal to the size, so
    // one more round runs, finds an empty label and refuses the name. "a..b" fails on its empty
    // middle label.
    while (start <= name.size()) {
        size_t dot = name.find('.', start);
        std::string_view label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char ch : label)
            if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '-') return false;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return true;
}

bool QueryMacAddress(NetworkInfo* info) {
    std::string path = RootPath(std::string(kMacPathHead) + g_szIface + kMacPathTail);
    // One byte is held back so that the terminator written at index n still fits.
    int n = ReadBufferFromFile(path.c_str(), info->mac, sizeof info->mac - 1);
    if (n <= 0) {
        info->mac[0] = '\0';
        return false;
    }
    info->mac[n] = '\0';
    while (n > 0 && std::isspace(static_cast<unsigned char>(info->mac[n - 1]))) info->mac[--n] = '\0';
    // The line break at the end of the file has been trimmed by now, so a file of nothing but
    // white space counts as a failure.
    return n > 0;
}

// Appends to info and sets *sawIpv6 only to true, so the caller must clear both beforehand.
// Loopback and link-local IPv6 addresses are skipped and take up none of the slots.
bool QueryInterfaceAddresses(NetworkInfo* info, bool* sawIpv6) {
    NetworkSystem& sys = NetworkSystemCalls();
    ifaddrs* list = nullptr;
    if (sys.getInterfaceAddresses(&list) != 0) {
        int err = errno;
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, kMsgNoAddresses, err, strerror(err));
        return false;
    }
    for (ifaddrs* ifa = list; ifa != nullptr && info->addressCount < NETWORK_MAX_ADDRESSES; ifa = ifa->ifa_next) {
        // getifaddrs may list an interface without an address, so the null test has to come before
        // the family is read.
        if (ifa->ifa_addr == nullptr || (ifa->ifa_flags & IFF_LOOPBACK)) continue;
        int family = ifa->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        if (family == AF_INET6 &&
            IN6_IS_ADDR_LINKLOCAL(&reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr))
            continue;
        NetworkAddress& a = info->addresses[info->addressCount++];
        a.family = static_cast<uint32_t>(family);
        int rc = NumericText(family, ifa->ifa_addr, a.address, sizeof a.address);
        // A failed conversion is logged but the entry stays counted, with its text as the caller
        // left it: empty after QueryNetworkInfo's clearing.
        if (rc != 0) OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, kMsgNoAddress, rc, gai_strerror(rc));
        if (ifa->ifa_netmask != nullptr) {
            rc = NumericText(family, ifa->ifa_netmask, a.netmask, sizeof a.netmask);
            if (rc != 0) OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, kMsgNoNetmask, rc, gai_strerror(rc));
            a.prefixLength = NetmaskToPrefixLength(AddressBytes(family, ifa->ifa_netmask), family == AF_INET ? 4 : 16);
        }
        if (family == AF_INET6) *sawIpv6 = true;
    }
    // The entries point into this list, so it is released after the last use, through the same
    // table that supplied it.
    sys.freeInterfaceAddresses(list);
    return true;
}

void QueryDefaultGateways(NetworkInfo* info, bool withIpv6) {
    BufferedFile file;
    // If the IPv4 table cannot be opened, the IPv6 table is not tried either, and both gateways
    // keep the caller's values.
    if (!OpenTable(&file, kRoutePath)) return;
    Ipv4RouteWalk v4{info->ipv4Gateway};
    IterateBufferedFileDelimited(&file, Ipv4RouteCallback, &v4);
    CloseBufferedFile(&file, 0);
    if (!withIpv6 || !OpenTable(&file, kIpv6RoutePath)) return;
    Ipv6RouteWalk v6{info->ipv6Gateway};
    IterateBufferedFileDelimited(&file, Ipv6RouteCallback, &v6);
    CloseBufferedFile(&file, 0);
}

void QueryDnsServers(NetworkInfo* info) {
    BufferedFile file;
    std::string path = RootPath(kResolvConfPath);
    if (!OpenBufferedFile(&file, path.c_str(), BUFFERED_FILE_READ)) return;  // no resolver file: no servers
    ResolvConfWalk walk{info};
    IterateBufferedFileDelimited(&file, ResolvConfCallback, &walk);
    CloseBufferedFile(&file, 0);
}

}  // namespace tavix

extern "C" {

int ReadNetworkCfg(NetworkCfg* cfg) {
    if (cfg == nullptr) return 0;
    // Clearing comes before the open, so the caller gets an empty configuration even when 0 is
    // returned.
    std::memset(cfg, 0, sizeof *cfg);
    std::string path = tavix::RootPath(NETWORK_CFG_PATH);
    BufferedFile file;
    if (!OpenBufferedFile(&file, path.c_str(), BUFFERED_FILE_READ)) return 0;
    // Lines end at "\n" (dropped) or after 127 bytes, whichever comes first.
    std::string_view content(file.data ? file.data : "", file.data ? static_cast<size_t>(file.length) : 0);
    while (!content.empty()) {
        size_t nl = content.find('\n');
        // A line of 130 bytes is taken as 127 and then 3, and each piece is parsed as a line of
        // its own. At exactly 127 bytes the line break directly follows the piece and is dropped
        // with it. An empty line takes 0 bytes but still drops its break, so the loop always moves
        // on.
        size_t take = nl == std::string_view::npos || nl > tavix::kConfigLineMax ? tavix::kConfigLineMax : nl;
        if (take > content.size()) take = content.size();
        tavix::ParseConfigLine(cfg, content.substr(0, take));
        content.remove_prefix(take < content.size() && content[take] == '\n' ? take + 1 : take);
    }
    CloseBufferedFile(&file, 0);
    return 1;
}

int WriteNetworkCfg(const NetworkCfg* cfg) {
    // Validation runs before the file is touched, so a refused configuration leaves the old
    // settings in place.
    if (cfg == nullptr || !tavix::ValidateNetworkCfg(cfg)) return 0;
    std::string content = tavix::FormatNetworkCfg(cfg);
    std::string path = tavix::RootPath(NETWORK_CFG_PATH);
    if (!tavix::ReplaceFile(path.c_str(), std::span<const char>(content.data(), content.size()))) return 0;
    tavix::LogNetworkCfg(cfg);
    return 1;
}

int SetHostname(const char* name) {
    std::string path = tavix::RootPath(NETWORK_HOSTNAME_PATH);
    // An empty name removes the file instead of writing an empty one. The result is that of
    // unlink, so it is 0 when there was no file.
    if (name == nullptr || name[0] == '\0') return ::unlink(path.c_str()) == 0 ? 1 : 0;
    if (!tavix::IsValidHostName(name)) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, tavix::kMsgInvalidHostname);
        return 0;
    }
    // The name is written without a line break; GetHostname trims trailing white space, so it
    // reads files with or without one.
    return tavix::ReplaceFile(path.c_str(), std::span<const char>(name, std::strlen(name))) ? 1 : 0;
}

int GetHostname(char* buffer, int size) {
    if (buffer == nullptr || size < 1) return 0;
    // Set before the read, so that a caller ignoring the result finds an empty string if the file
    // cannot be opened.
    buffer[0] = '\0';
    std::string path = tavix::RootPath(NETWORK_HOSTNAME_PATH);
    int n = ReadBufferFromFile(path.c_str(), buffer, static_cast<size_t>(size - 1));
    if (n <= 0) return 0;
    buffer[n] = '\0';
    while (n > 0 && std::isspace(static_cast<unsigned char>(buffer[n - 1]))) buffer[--n] = '\0';
    return n > 0 ? 1 : 0;
}

int ResetNetworkCfgToDefaults(TavixHandle* handle) {
    QueuedRequest* slot = TavixSendRequest(handle, TAVIX_MSG_RESET_NETWORK, sizeof(TavixMessageHeader), nullptr);
    if (slot == nullptr) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, tavix::kMsgResetFailed);
        return 0;
    }
    // The request is just a header, and the result is whatever the wait returns, so this call
    // blocks until then.
    return TavixWaitForResponse(handle, slot, nullptr, 0);
}

int RestartNetworking(TavixHandle* handle, uint32_t wait) {
    QueuedRequest* slot = TavixSendRequest(handle, TAVIX_MSG_RESTART_NETWORK, sizeof(TavixMessageHeader), nullptr);
    if (slot == nullptr) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, tavix::kMsgRestartFailed);
        return 0;
    }
    if (wait == 0) {
        // The restart may cut the caller's own session: the reply frees the slot.
        tavix::AbandonRequest(&handle->socketClient, slot);
        // Here 1 means that the request was handed over, not that the restart succeeded.
        return 1;
    }
    return TavixWaitForResponse(handle, slot, nullptr, 0);
}

int QueryNetworkInfo(NetworkInfo* info) {
    if (info == nullptr) return 0;
    // The steps below count up from zero and leave untouched what they cannot find, so they depend
    // on this clearing.
    std::memset(info, 0, sizeof *info);
    // The MAC address and the interface list are required. Gateways, host name and servers are
    // optional: if they cannot be read, their fields stay empty and the call still returns 1.
    if (!tavix::QueryMacAddress(info)) return 0;
    bool sawIpv6 = false;
    if (!tavix::QueryInterfaceAddresses(info, &sawIpv6)) return 0;
    // Runs after the address query because the IPv6 route table is read just when an IPv6 address
    // was taken.
    tavix::QueryDefaultGateways(info, sawIpv6);
    if (tavix::NetworkSystemCalls().getHostName(info->hostname, sizeof info->hostname - 1) != 0)
        info->hostname[0] = '\0';
    // gethostname need not terminate a name that it had to cut, so the last byte is set here.
    info->hostname[sizeof info->hostname - 1] = '\0';
    tavix::QueryDnsServers(info);
    return 1;
}

}  // extern "C"
