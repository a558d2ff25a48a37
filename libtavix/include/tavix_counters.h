/*
 * tavix_counters.h - libtavix: the alerts store, the fault bits and the counters readers.
 */
#ifndef TAVIX_COUNTERS_H
#define TAVIX_COUNTERS_H

#include "tavix_device.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ======================================================================
 * Alerts store
 * ====================================================================== */

/* File "/var/hwconfig/alerts", host byte order: an AlertsFileHeader, then the
 * entries, oldest first. An entry on disk:
 *
 *   offset  size  field
 *        0     8  timeMs    milliseconds since 1970 when written
 *        8     4  id        the new sequence number modulo 65535
 *       12     2  flags     bits 0-1 severity, bit 2 cleared, bits 3-15 the
 *                           message length with its NUL (1 to 256)
 *       14     2  reserved  0
 *       16     n  message   n = length from flags, NUL included
 */
#define ALERT_SEV_INFO 0
#define ALERT_SEV_WARNING 1
#define ALERT_SEV_ERROR 2
#define ALERT_FLAG_SEVERITY_MASK 0x0003u
#define ALERT_FLAG_CLEARED 0x0004u
#define ALERT_FLAG_LENGTH_SHIFT 3
#define ALERT_MESSAGE_SIZE 256
#define ALERTS_FILE_VERSION 1

/*   offset  size  field
 *        0     2  version   1 when the library creates the header
 *        2     2  reserved  0
 *        4     4  sequence  number of the last alert written */
typedef struct AlertsFileHeader {
    uint16_t version;
    uint16_t reserved;
    uint32_t sequence;
} AlertsFileHeader;

/* An alert as handed to callbacks: the head without its reserved bytes, the
 * message (always NUL-terminated) directly behind flags. */
typedef struct AlertEntry {
    uint64_t timeMs;
    uint32_t id;
    uint16_t flags;
    char message[ALERT_MESSAGE_SIZE];
} AlertEntry;

/* Called once per live alert; valid only during the call; 0 stops the walk. */
typedef int (*AlertCallbackFn)(void *user, const AlertEntry *entry);
/* The process-wide hook run after each alert is written (file still locked). */
typedef void (*NewAlertFn)(void *context);

/* Appends one alert (severity ALERT_SEV_*, message cut to 255 characters)
 * under the file's exclusive lock. 1, or 0 with the file as it was. Callers
 * pass user-supplied text as the argument of "%s". */
TAVIX_API int WriteAlert(uint32_t severity, const char *format, ...) TAVIX_PRINTF(2, 3);
/* 1 when the walk over the live alerts completed or was stopped by the
 * callback; 0 for a missing, empty or damaged file. */
TAVIX_API int EnumerateAlerts(void *user, AlertCallbackFn callback);
/* 1 and the first live alert with that id copied into out, else 0. */
TAVIX_API int FindAlert(uint32_t id, AlertEntry *out);
/* Marks the alerts with the given ids cleared (with count 1 only the first
 * match). 1 when the file was walked, 0 when it could not be read or written. */
TAVIX_API int ClearAlerts(uint32_t count, const uint32_t *ids);
TAVIX_API int ClearAlert(uint32_t id);
/* Replaces the file by a fresh header atomically: ids start again at 1. */
TAVIX_API int ClearAllAlerts(void);
TAVIX_API void SetOnNewAlertCallback(void *context, NewAlertFn function);

/* TapFaults: the fault bits of HWCountsShared.faults. */
#define TAP_FAULT_SYSTEM_POWER 0x0001u
#define TAP_FAULT_OVER_TEMPERATURE 0x0002u
#define TAP_FAULT_CONFIGURATION_FILE 0x0004u
#define TAP_FAULT_SYSTEM_FAN 0x0008u
#define TAP_FAULT_RULE_OVERRUN 0x0100u
#define TAP_FAULT_LOAD_BALANCE_OVERRUN 0x0200u
#define TAP_FAULT_DEDUP_OVERRUN 0x0400u
#define TAP_FAULT_TOOL_PORT_OVERRUN 0x0800u

/* ======================================================================
 * Counters readers
 * ====================================================================== */

/* A reader of the counters segment 'M'. Opening takes one unit of the
 * counters semaphore 'S' (with SEM_UNDO) just long enough to copy the head of
 * the segment and the newest sample, and gives it back before it returns; a
 * walk of the ring copies the samples it will deliver the same way. Every
 * pointer handed out points into the reader's own copy, stays valid and
 * unchanged until CloseHWCounts, and never holds up the daemon's writer.
 * A walk ends at the newest sample that the open saw. Ring indices read from
 * the segment are checked: a ring whose capacity is not 1200 or whose indices
 * lie outside it reads as empty. Opaque; freed by CloseHWCounts. */
typedef struct HWCountsHandle HWCountsHandle;

/* The ring's indices as they stand in the segment are sound when the
 * capacity is the segment's 1200 and both indices lie inside it; every reader
 * and the daemon's writer check this before using them. */
static inline int HWCountsRingIsSound(uint16_t capacity, uint16_t oldest, uint16_t next) {
    return capacity == TAVIX_COUNTERS_RING_CAPACITY && oldest < capacity && next < capacity;
}
/* Samples held between oldest and next (next excluded) of a sound ring. */
static inline uint16_t HWCountsRingSize(uint16_t capacity, uint16_t oldest, uint16_t next) {
    return (uint16_t)(next >= oldest ? next - oldest : next + capacity - oldest);
}

/* A new reader, or none: the handle is not initialised, has no counters
 * segment, the unit cannot be taken or memory runs out. */
TAVIX_API HWCountsHandle *OpenCurrentHWCounts(TavixHandle *handle);
/* Restarts the walk so that at most max samples (max taken as 16 bits, at
 * least 1) are delivered by this call and the IterateHWCounts calls after it;
 * returns the first of them, or none for an empty ring. */
TAVIX_API const HWCountsSample *MaxIterateHWCounts(HWCountsHandle *counts, uint32_t max);
/* The next sample of the walk, oldest first; none once the newest was given. */
TAVIX_API const HWCountsSample *IterateHWCounts(HWCountsHandle *counts);
/* Restarts the walk at the oldest sample. */
TAVIX_API void ResetIterateHWCounts(HWCountsHandle *counts);
/* The newest sample; none for an empty ring. */
TAVIX_API const HWCountsSample *CurrentHWCounts(HWCountsHandle *counts);
/* The 24 port states, port 1 first. */
TAVIX_API const TapPortState *CurrentPortState(HWCountsHandle *counts);
/* Stores the fault bits into faults (when both are given); returns the 16
 * raise times (ms since 1970, entry n for bit n) when any bit is set. */
TAVIX_API const uint64_t *CurrentFaults(HWCountsHandle *counts, uint16_t *faults);
/* The 24 running totals once the daemon stored a counts report, else none. */
TAVIX_API const PhyPortCumulative *CurrentPhyPortCumulative(HWCountsHandle *counts);
/* Zeroes the totals of every port whose bit is set in the low 24 bits of
 * portMask (bit 0 = port 1), in the segment and in this reader's copy; the
 * daemon restarts them at its next counts report. */
TAVIX_API void ClearPhyPortCumulative(HWCountsHandle *counts, uint32_t portMask);
/* Frees the reader; none does nothing. */
TAVIX_API void CloseHWCounts(HWCountsHandle *counts);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(AlertsFileHeader) == 8, "AlertsFileHeader is 8 bytes");
static_assert(sizeof(AlertEntry) == 272 && offsetof(AlertEntry, message) == 14,
              "AlertEntry: 16-byte head less the reserved bytes, then 256 message bytes");
#endif

#endif /* TAVIX_COUNTERS_H */
