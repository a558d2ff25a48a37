/*
 * tavix_validate.h - checks of setting texts that an administrator types,
 * shared by the shell and the REST service so that both refuse the same
 * values before anything is written.
 *
 * Each returns 1 when the text is acceptable and 0 otherwise (also for NULL).
 */
#ifndef TAVIX_VALIDATE_H
#define TAVIX_VALIDATE_H

#ifndef TAVIX_API
#define TAVIX_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* An RFC 1123 host name: dot-separated labels of 1 to 63 letters, digits and
 * hyphens, no label starting or ending with a hyphen, at most 253 in all. */
TAVIX_API int IsValidHostNameText(const char *name);
/* A dotted-quad IPv4 address (inet_pton: exactly four decimal groups, no
 * leading zeros, so no octal reading) or an IPv6 address. */
TAVIX_API int IsValidIPv4AddressText(const char *text);
TAVIX_API int IsValidIPv6AddressText(const char *text);
/* A remote host as the settings take it: a host name or an address of
 * either family. Used for NTP servers and the syslog and SNMP hosts. */
TAVIX_API int IsValidRemoteHostText(const char *text);
/* A time-zone name of the system's zone database ("Europe/Berlin", "UTC"):
 * at most 79 characters of letters, digits and "_+-.", in "/"-separated
 * parts none of which is "." or "..", not starting with "/", naming a
 * regular file under the zone directory ($TZDIR, else /usr/share/zoneinfo). */
TAVIX_API int IsValidTimeZoneText(const char *name);
/* An SNMP community: 1 to 31 printable ASCII characters without blanks. */
TAVIX_API int IsValidSnmpCommunityText(const char *text);
/* Every byte printable ASCII or above 0x7F (no control characters, no DEL). */
TAVIX_API int IsPrintableText(const char *text);

#ifdef __cplusplus
}
#endif

#endif /* TAVIX_VALIDATE_H */
