/*
 * tavix_network.h - the management interface's configuration and live status.
 *
 * "/var/hwconfig/network" holds the settings of "eth0" as key=value lines and
 * "/var/hwconfig/hostname" the configured host name; the platform's network
 * scripts apply them when the hardware daemon runs them (requests 10 and 11).
 * The live status comes from the kernel and the resolver configuration.
 */
#ifndef TAVIX_NETWORK_H
#define TAVIX_NETWORK_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef TAVIX_API
#define TAVIX_API __attribute__((visibility("default")))
#endif

struct TavixHandle;

#define NETWORK_CFG_PATH "/var/hwconfig/network"
#define NETWORK_HOSTNAME_PATH "/var/hwconfig/hostname"
#define NETWORK_IPV4_TEXT_SIZE 16
#define NETWORK_IPV6_TEXT_SIZE 46
#define NETWORK_HOSTNAME_SIZE 256
#define NETWORK_MAX_ADDRESSES 6
#define NETWORK_MAX_DNS_SERVERS 4

/* NetworkCfg, the settings file as a record. Texts are NUL-terminated; an
 * empty text is not set. File keys, in the order the writer emits them:
 *   dhcp, ipaddr, netmask, gatewayip, dnsip, dnsip2, ipv6, ipv6dhcp,
 *   ipv6addr, ipv6prefix, ipv6gateway, ipv6dns, ipv6dns2
 * booleans as "on"/"off" (always written), texts only when set, ipv6prefix
 * only when above 0. */
typedef struct NetworkCfg {
    uint32_t dhcp;                               /* "dhcp": 1 when "on" */
    char ipaddr[NETWORK_IPV4_TEXT_SIZE];         /* "ipaddr" */
    char netmask[NETWORK_IPV4_TEXT_SIZE];        /* "netmask" */
    char gatewayip[NETWORK_IPV4_TEXT_SIZE];      /* "gatewayip" */
    char dnsip[NETWORK_IPV4_TEXT_SIZE];          /* "dnsip" */
    char dnsip2[NETWORK_IPV4_TEXT_SIZE];         /* "dnsip2" */
    uint32_t ipv6;                               /* "ipv6": 1 when "on" */
    uint32_t ipv6dhcp;                           /* "ipv6dhcp": 1 when "on" */
    char ipv6addr[NETWORK_IPV6_TEXT_SIZE];       /* "ipv6addr" */
    int32_t ipv6prefix;                          /* "ipv6prefix" */
    char ipv6gateway[NETWORK_IPV6_TEXT_SIZE];    /* "ipv6gateway" */
    char ipv6dns[NETWORK_IPV6_TEXT_SIZE];        /* "ipv6dns" */
    char ipv6dns2[NETWORK_IPV6_TEXT_SIZE];       /* "ipv6dns2" */
} NetworkCfg;

/* One address of the live status: family 2 (IPv4) or 10 (IPv6), numeric
 * texts. Name servers fill only family and address. */
typedef struct NetworkAddress {
    uint32_t family;
    char address[NETWORK_IPV6_TEXT_SIZE];
    char netmask[NETWORK_IPV6_TEXT_SIZE];
    uint32_t prefixLength;
} NetworkAddress;

typedef struct NetworkInfo {
    char hostname[NETWORK_HOSTNAME_SIZE];        /* the running host name */
    uint32_t addressCount;                       /* at most 6 */
    NetworkAddress addresses[NETWORK_MAX_ADDRESSES];
    char mac[NETWORK_IPV6_TEXT_SIZE];            /* of "eth0", as the kernel prints it */
    char ipv4Gateway[NETWORK_IPV4_TEXT_SIZE];    /* empty when none */
    char ipv6Gateway[NETWORK_IPV6_TEXT_SIZE];    /* on "eth0"; empty when none */
    uint32_t dnsCount;                           /* at most 4 */
    NetworkAddress dnsServers[NETWORK_MAX_DNS_SERVERS];
} NetworkInfo;

/* "eth0", the destination of the IPv6 default route as /proc prints it, and
 * the resolver configuration's name-server keyword. */
TAVIX_API extern const char g_szIface[];
TAVIX_API extern const char g_szInternetEntry[];
TAVIX_API extern const char g_szNameserver[];

/* Zeroes cfg and reads the settings file under a read lock; 0 (cfg zeroed)
 * when it cannot be opened. Content never fails: unknown keys, lines without
 * "=" and garbage are skipped, over-long texts cut to their field. */
TAVIX_API int ReadNetworkCfg(NetworkCfg *cfg);
/* Rewrites the settings file whole (atomic replace under the write lock) and
 * logs the new settings. 0, with the old file kept, when a set text is not a
 * valid address of its family or the file cannot be written. */
TAVIX_API int WriteNetworkCfg(const NetworkCfg *cfg);
/* A missing or empty name removes the host name file (1 when it was
 * removed); otherwise the file is replaced by the name, without a line end.
 * A name that is not an RFC 1123 host name is refused (0, file kept). */
TAVIX_API int SetHostname(const char *name);
/* The configured host name, at most size - 1 bytes, trailing white space
 * cut; 1 when a non-empty name remains. */
TAVIX_API int GetHostname(char *buffer, int size);
/* Requests 10 and 11: the daemon runs the platform's network scripts. With
 * wait 0, RestartNetworking returns 1 once the request is sent and the
 * reply frees its slot when it comes. */
TAVIX_API int ResetNetworkCfgToDefaults(struct TavixHandle *handle);
TAVIX_API int RestartNetworking(struct TavixHandle *handle, uint32_t wait);
/* Zeroes info and fills it from the running system; 0 when the MAC address
 * of "eth0" or the interface addresses cannot be read. */
TAVIX_API int QueryNetworkInfo(NetworkInfo *info);

#ifdef __cplusplus
}
static_assert(sizeof(NetworkCfg) == 284, "NetworkCfg is 284 bytes");
static_assert(sizeof(NetworkAddress) == 100, "NetworkAddress is 100 bytes");
static_assert(sizeof(NetworkInfo) == 1372, "NetworkInfo is 1372 bytes");
#endif

#endif /* TAVIX_NETWORK_H */
