// network.h - the steps behind the network status, and its seam.
//
// QueryNetworkInfo reads the running system through NetworkSystemCalls: the
// interface list and the host name come from the functions held there (the
// C library's by default; tests put their own), the files ("/sys/class/net",
// "/proc/net/route", "/proc/net/ipv6_route", "/etc/resolv.conf") through the
// root prefix, so a test lays them out under its root.
#pragma once

#include <ifaddrs.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tavix.h"

namespace tavix {

struct NetworkSystem {
    int (*getInterfaceAddresses)(ifaddrs** list);
    void (*freeInterfaceAddresses)(ifaddrs* list);
    int (*getHostName)(char* name, size_t size);
};
NetworkSystem& NetworkSystemCalls();

// 8 for every leading 0xFF byte, plus the leading one bits of the first
// other byte.
uint32_t NetmaskToPrefixLength(const uint8_t* bytes, size_t count);

// Whether a text is a valid host name in the RFC 1123 sense: dot-separated
// labels of 1 to 63 letters, digits and hyphens, no label beginning or
// ending with a hyphen, at most 253 characters in all.
bool IsValidHostName(std::string_view name);

// The MAC text of g_szIface into info->mac; false when nothing is read.
bool QueryMacAddress(NetworkInfo* info);
// Up to 6 addresses; false when the interface list cannot be had.
// *sawIpv6 tells whether an IPv6 address was taken.
bool QueryInterfaceAddresses(NetworkInfo* info, bool* sawIpv6);
void QueryDefaultGateways(NetworkInfo* info, bool withIpv6);
void QueryDnsServers(NetworkInfo* info);

}  // namespace tavix
