/*
 * tavix.h - the public interface of libtavix, the Lumora 1024 device library.
 *
 * Every program of the appliance (sprockd, kelsh, veltro) reaches the saved
 * objects, the hardware daemon and the filter language through the functions
 * and fixed-size records declared here. The interface is plain C: functions
 * return 1 for success and 0 for failure unless noted, and write user-facing
 * messages into buffers that the caller supplies with their size.
 */
#ifndef TAVIX_H
#define TAVIX_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/un.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TAVIX_API __attribute__((visibility("default")))
#define TAVIX_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

/* ======================================================================
 * Root prefix and shared helpers
 * ====================================================================== */

/* Resolves an absolute appliance path ("/var/hwconfig/alerts") against the
 * root named by the environment variable TAVIX_ROOT; unset or empty, the path
 * is used as it is. Returns 1, or 0 when the result does not fit (out then
 * holds an empty string). */
TAVIX_API int TavixRootPath(const char *path, char *out, size_t outSize);

/* Wall-clock milliseconds since 1970; 0 when the clock cannot be read. */
TAVIX_API uint64_t GetTimeMs(void);
TAVIX_API void MsToTimespec(uint64_t ms, struct timespec *out);
/* One nanosleep; a signal ends it early. */
TAVIX_API void SleepMs(uint32_t ms);
/* Adds ms to the time value, carrying nanoseconds into seconds. */
TAVIX_API void AddMsToTimespec(uint32_t ms, struct timespec *ts);
/* An unsigned number from a counted text that need not be NUL-terminated;
 * at most 15 characters are looked at. */
TAVIX_API unsigned long ParseCountedUInt(const char *text, size_t length, int base);

/* Library version: 1, 0, 15, 0 and "1.0.15.0". */
TAVIX_API extern const uint32_t g_TapVersion[4];
TAVIX_API extern const char g_szTapVersion[];

/* ======================================================================
 * Socket helpers shared by the hardware daemon and the REST service
 * ====================================================================== */

/* Clears O_NONBLOCK on the descriptor when blocking is non-zero, sets it when
 * 0. Returns 1 when reading and writing the file status flags both succeeded,
 * else 0 (nothing is written when the read fails); no message. */
TAVIX_API int SetSocketBlocking(int fd, int blocking);

/* ======================================================================
 * Logging client
 * ====================================================================== */

enum LogSeverity {
    LOG_SEV_DEBUG = 0,
    LOG_SEV_INFO = 1,
    LOG_SEV_DIAG = 2,
    LOG_SEV_WARN = 3,
    LOG_SEV_ERROR = 4,
    LOG_SEV_FATAL = 5
};

enum LogCategory {
    LOG_CAT_NONE = 0,
    LOG_CAT_AUTHENTICATION = 1,
    LOG_CAT_USER = 2,
    LOG_CAT_SERVICE = 3,
    LOG_CAT_SYSTEM = 4,
    LOG_CAT_NETWORK = 5
};

#define LOG_RECORD_TEXT_SIZE 512
#define LOG_RECORD_HEAD_SIZE 48

/* One datagram to the log daemon, host byte order:
 *
 *   offset  size  field
 *        0     8  timeMs     milliseconds since 1970
 *        8     4  severity   0..5
 *       12     4  category   0..5
 *       16    32  program    NUL-terminated, at most 31 characters
 *       48     n  text       n <= 512; sent without NUL unless cut at 511
 */
typedef struct LogRecord {
    uint64_t timeMs;
    uint32_t severity;
    uint32_t category;
    char program[32];
    char text[LOG_RECORD_TEXT_SIZE];
} LogRecord;

TAVIX_API int InitializeLog(const char *programPath, void *unused);
TAVIX_API void DisableConsoleLogging(void);
TAVIX_API void SetLogUserInfo(const char *user, const char *address);
TAVIX_API void OutputLog(uint32_t severity, uint32_t category, const char *format, ...) TAVIX_PRINTF(3, 4);
TAVIX_API void OutputLogU(uint32_t severity, uint32_t category, const char *format, ...) TAVIX_PRINTF(3, 4);
TAVIX_API void OutputLogUser(uint32_t severity, uint32_t category, const char *user, const char *address,
                             const char *format, ...) TAVIX_PRINTF(5, 6);
TAVIX_API void OutputDebug(const char *file, const char *function, int line, const char *format, ...)
    TAVIX_PRINTF(4, 5);
TAVIX_API void OutputDiag(const char *file, const char *function, int line, const char *format, ...)
    TAVIX_PRINTF(4, 5);
TAVIX_API void SendLogRecord(uint32_t severity, uint32_t category, const char *file, const char *function,
                             int line, const char *format, va_list args) TAVIX_PRINTF(6, 0);
TAVIX_API int FormatLogMessage(char *buffer, size_t size, const LogRecord *record, const char *file,
                               const char *function, int line);
TAVIX_API const char *SeverityString(uint32_t severity);
TAVIX_API const char *CategoryString(uint32_t category);
TAVIX_API uint32_t SeverityEnum(const char *name);
TAVIX_API uint32_t CategoryEnum(const char *name);

/* ======================================================================
 * Buffered and locked files
 * ====================================================================== */

#define BUFFERED_FILE_READ 0
#define BUFFERED_FILE_WRITE 1
#define BUFFERED_FILE_READWRITE 2
#define BUFFERED_FILE_PROBE_LENGTH 16

typedef struct BufferedFile {
    int fd;
    char path[252];
    uint32_t mode;
    int sizeAtOpen;
    int length;
    int capacity;
    char *data;
} BufferedFile;

typedef int (*BufferedFileLineFn)(void *user, const char *line, int lineLength);
typedef int (*BufferedFilePropertyFn)(void *user, const char *key, int keyLength, const char *value,
                                      int valueLength);
typedef int (*BufferedFileFieldFn)(void *user, int lineIndex, int fieldIndex, const char *field,
                                   int fieldLength);

/* Locked opens. Every lock is an open-file-description lock on the whole
 * file (F_OFD_SETLKW): it excludes other processes and other threads alike,
 * lasts until the returned descriptor (and its duplicates) are closed, and is
 * waited for without a time-out. After locking, the open re-checks that the
 * path still names the locked file and reopens when it was replaced. Files are
 * created with mode 0660 before the umask. Result: a descriptor, or -1 (a
 * failed open gives no message; a failed lock is logged at WARN).
 *
 * OpenFileWriteLock with truncate empties the file once the lock is held (a
 * failure during the caller's writes then leaves it short); without truncate
 * every write goes to the end. To replace a file's content, library code uses
 * the atomic rewrite of core/lockedfile.h instead. */
TAVIX_API int OpenFileReadLock(const char *path);
TAVIX_API int OpenFileWriteLock(const char *path, int truncate);
TAVIX_API int OpenFileReadWriteLock(const char *path);

/* With truncate, replaces the whole content atomically (temporary file renamed
 * over the old one under its exclusive lock): 0 leaves the old content. Without
 * truncate, appends all bytes; a failed append is taken back. 1 or 0. */
TAVIX_API int WriteBufferToFile(const char *path, const void *data, size_t length, int truncate);
/* One read of at most size bytes under a shared lock; -1 when the file cannot
 * be opened and locked. */
TAVIX_API int ReadBufferFromFile(const char *path, void *buffer, size_t size);
/* 1 and the number when the file begins with a decimal digit, else 0. */
TAVIX_API int ReadIntegerFromFile(const char *path, unsigned long *out);
/* Replaces the content of `to` atomically with that of `from`. 0 (old content
 * of `to` kept) when either cannot be opened and locked, a read or write
 * fails, the source is empty, or both name the same file. */
TAVIX_API int CopyFile(const char *from, const char *to);
/* Creates a new, empty file "/tmp/<prefix>-<random hex>.<extension>" under
 * the root prefix exclusively (O_EXCL, mode 0600) and writes its path into
 * buffer (at least 252 bytes). Returns the path's length, or 0 with an empty
 * buffer. prefix and extension must not hold "/". The caller removes the file. */
TAVIX_API int MakeTempFileName(char *buffer, const char *prefix, const char *extension);

/* Opens and locks path (shared for BUFFERED_FILE_READ, exclusive otherwise,
 * creating the file for write access) and, unless write-only, reads it whole.
 * 1, or 0 with the record closed and owning nothing. Paths of 252 or more
 * characters are refused. */
TAVIX_API int OpenBufferedFile(BufferedFile *file, const char *path, uint32_t mode);
/* With writeBack on a file opened for writing, replaces the file's content
 * atomically with the buffer; 0 when that failed, the old content then being
 * left in place. Always frees the buffer and closes (unlocks) the file. */
TAVIX_API int CloseBufferedFile(BufferedFile *file, int writeBack);
TAVIX_API int ResizeBufferedFile(BufferedFile *file, int newLength);
TAVIX_API int WriteBufferedFileLine(BufferedFile *file, const char *format, ...) TAVIX_PRINTF(2, 3);
TAVIX_API void IterateBufferedFileLines(BufferedFile *file, BufferedFileLineFn callback, void *user);
TAVIX_API void IterateBufferedFileProperties(BufferedFile *file, BufferedFilePropertyFn callback, void *user);
TAVIX_API void IterateBufferedFileDelimited(BufferedFile *file, BufferedFileFieldFn callback, void *user);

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

/* ======================================================================
 * Log and time configuration files
 * ====================================================================== */

/* "/var/hwconfig/oxlogd.cfg": the log daemon's settings, key=value lines.
 * The library stores the values; the log daemon acts on them. */
typedef struct OxLogConfig {
    uint32_t console;         /* "appender.console", default 1 */
    uint32_t file;            /* "appender.file", default 1 */
    uint32_t fileCompressed;  /* "appender.file.compressed", default 1 */
    uint32_t fileCount;       /* "appender.file.files", default 3 */
    uint32_t fileSize;        /* "appender.file.size" in bytes, default 131072 */
    uint32_t syslog;          /* "appender.syslog", default 0 */
    char syslogHost[256];     /* "appender.syslog.host", at most 254 characters */
    uint16_t syslogPort;      /* "appender.syslog.port" */
    int32_t syslogThreshold;  /* "appender.syslog.threshold": least severity sent */
    uint32_t snmp;            /* "appender.snmp" */
    char snmpHost[255];       /* "appender.snmp.host", at most 254 characters */
    char snmpCommunity[33];   /* "appender.snmp.community", at most 31 characters */
    int32_t snmpThreshold;    /* "appender.snmp.threshold" */
} OxLogConfig;

#define OXTIME_SOURCE_NONE 0
#define OXTIME_SOURCE_IEEE1588 1
#define OXTIME_SOURCE_GPS 2
#define OXTIME_SOURCE_NTP 3
#define OXTIME_MAX_NTP_SOURCES 2

typedef struct OxTimeNtpSource {
    int32_t type;    /* "ntp.sourceN.type": 0 a single server, other values a pool */
    char host[256];  /* "ntp.sourceN.host", at most 254 characters */
} OxTimeNtpSource;

/* "/var/hwconfig/oxtime.cfg": the time settings. */
typedef struct OxTimeConfig {
    uint8_t source;       /* "source": OXTIME_SOURCE_* */
    uint8_t sourceCount;  /* "ntp.sourceCount": valid entries of ntp, at most 2 */
    uint8_t reserved[2];
    OxTimeNtpSource ntp[OXTIME_MAX_NTP_SOURCES];
    char tz[80];          /* "tz": POSIX TZ string, default "CST6CDT5" */
    uint16_t groupId;     /* "groupId": written into timestamp trailers */
    uint16_t boxId;       /* "boxId" */
} OxTimeConfig;

/* Readers zero the record first (no defaults): a missing file reads as all
 * zero and 0, a missing key as zero or empty. Writers rewrite the whole file
 * atomically; 0 leaves the old file. A text value is written up to its first
 * control character, so that it cannot add lines of its own. */
TAVIX_API void InitOxLogConfigDefaults(OxLogConfig *config);
TAVIX_API int ReadOxLogConfig(OxLogConfig *config);
TAVIX_API int WriteOxLogConfig(const OxLogConfig *config);
TAVIX_API void InitOxTimeConfigDefaults(OxTimeConfig *config);
TAVIX_API int ReadOxTimeConfig(OxTimeConfig *config);
TAVIX_API int WriteOxTimeConfig(const OxTimeConfig *config);

/* ======================================================================
 * Tap record files, filters, rules and layouts stores
 * ====================================================================== */

/* Saved filters, rules and layouts are one file each, named by the record's
 * id in decimal, under "/var/hwconfig/filters", "/var/hwconfig/rules" and
 * "/var/hwconfig/layouts". Every such file is an 8-byte TapFileHeader followed
 * by one gzip stream (level 1) holding the raw record. All records are
 * little-endian, in the layout of the structs below. The stores keep nothing
 * in memory: every call reads the directory and the files afresh. Callers run
 * changes inside a layout transaction. */

/* TapRecordType: the record type word of a record file. */
enum {
    TAP_RECORD_LAYOUT = 1,
    TAP_RECORD_FILTER = 2,
    TAP_RECORD_RULE = 3
};

#define TAP_FILE_MAGIC 0x0F229910u
#define TAP_FILE_VERSION 1u
#define TAP_FILE_VERSION_MASK 0x7FFFu
#define TAP_FILE_WRITER_FLAG 0x8000u /* set by the writer, ignored by readers */

/* TapFileHeader, at file offset 0, little-endian:
 *
 *   offset  size  field
 *        0     4  magic       0x0F229910 (bytes 10 99 22 0F)
 *        4     2  version     bits 0-14 format version (1); bit 15 writer flag
 *        6     2  recordType  TAP_RECORD_*
 *        8     -  one gzip stream whose content is the raw record
 */
typedef struct TapFileHeader {
    uint32_t magic;
    uint16_t version;
    uint16_t recordType;
} TapFileHeader;

/* I/O callback: moves up to length bytes between stream and buffer; returns
 * the count moved, negative on error. The gzip pair takes a gzFile, the plain
 * pair a pointer to an int descriptor. */
typedef int (*TapFileIOFn)(void *stream, void *buffer, uint32_t length);
TAVIX_API int FileIOGzRead(void *stream, void *buffer, uint32_t length);
TAVIX_API int FileIOGzWrite(void *stream, void *buffer, uint32_t length);
TAVIX_API int FileIORead(void *stream, void *buffer, uint32_t length);
TAVIX_API int FileIOWrite(void *stream, void *buffer, uint32_t length);

/* Record function: one call of io with the record buffer and the record's
 * (or its info part's) fixed length; 1 when exactly that many bytes moved. */
typedef int (*TapRecordFn)(void *stream, TapFileIOFn io, void *record);
TAVIX_API int ReadTapLayoutV1(void *stream, TapFileIOFn io, void *record);
TAVIX_API int ReadTapLayoutInfoV1(void *stream, TapFileIOFn io, void *record);
TAVIX_API int WriteTapLayoutV1(void *stream, TapFileIOFn io, void *record);
TAVIX_API int ReadTapFilterV1(void *stream, TapFileIOFn io, void *record);
TAVIX_API int ReadTapFilterInfoV1(void *stream, TapFileIOFn io, void *record);
TAVIX_API int WriteTapFilterV1(void *stream, TapFileIOFn io, void *record);
TAVIX_API int ReadTapRuleV1(void *stream, TapFileIOFn io, void *record);
TAVIX_API int ReadTapRuleInfoV1(void *stream, TapFileIOFn io, void *record);
TAVIX_API int WriteTapRuleV1(void *stream, TapFileIOFn io, void *record);

/* One row of the version table: the functions of a (version, record type). */
typedef struct TapFileVersion {
    uint16_t version;
    uint16_t recordType;
    TapRecordFn read;     /* whole record; may be absent */
    TapRecordFn readInfo; /* leading info part; may be absent */
    TapRecordFn write;    /* whole record; may be absent */
} TapFileVersion;

/* (1, layout), (1, filter), (1, rule); g_nTapFileVersions is 3. */
TAVIX_API extern const TapFileVersion g_tapFileVersions[];
TAVIX_API extern const uint32_t g_nTapFileVersions;

/* The first row for (recordType, version), or NULL. Note the order. */
TAVIX_API const TapFileVersion *GetFileIOVersion(uint32_t recordType, uint32_t version);
/* Writes one record file. The new content replaces the old one only once it
 * is complete: on any failure the previous file is left as it was. */
TAVIX_API int FileIoWriteData(const char *path, uint32_t version, uint32_t recordType, void *record);
/* Reads a whole record of recordType into the caller's buffer (its record
 * size); a file of another type fails. The buffer is undefined on failure. */
TAVIX_API int FileIoReadData(const char *path, uint32_t recordType, void *record);
/* Reads the info part of a file of recordType into the caller's buffer (that
 * type's info size). A file of another type fails, so that a layout file met
 * among filters never writes its 1060 bytes of info into a 164-byte slot. */
TAVIX_API int FileIoReadInfo(const char *path, uint32_t recordType, void *info);

#define TAP_NAME_SIZE 32
#define TAP_DESCRIPTION_SIZE 128
#define TAP_EXPRESSION_SIZE 512
#define TAP_LAYOUT_DESCRIPTION_SIZE 1024
#define TAP_PROCESSOR_NAME_SIZE 24
#define TAP_MAX_FILTERS 96
#define TAP_MAX_RULES 96
#define TAP_MAX_LAYOUTS 16
#define TAP_LAYOUT_PORTS 24
#define TAP_LAYOUT_MAX_PROCESSORS 192
/* Largest ids that the compiled layout image can name: a rule id is a program
 * reference below 0x4000, a filter id is carried as 0x8000 | id. */
#define TAP_MAX_RULE_ID 0x3FFFu
#define TAP_MAX_FILTER_ID 0x7FFFu

/* TapFilterInfo, 164 bytes: the leading part of a TapFilter, listed.
 * TapFilter, 676 bytes, record type 2:
 *
 *   offset  size  field
 *        0    32  name         1-31 characters, IsValidTapFilterName, unique
 *       32   128  description  0-127 characters: 0x20-0x7F except " & ' < >
 *      160     4  id           0 until saved; then 1 up
 *      164   512  expression   filter text, at most 511 characters; may hold
 *                              ${name} references to other saved filters
 */
typedef struct TapFilterInfo {
    char name[TAP_NAME_SIZE];
    char description[TAP_DESCRIPTION_SIZE];
    uint32_t id;
} TapFilterInfo;

typedef struct TapFilter {
    char name[TAP_NAME_SIZE];
    char description[TAP_DESCRIPTION_SIZE];
    uint32_t id;
    char expression[TAP_EXPRESSION_SIZE];
} TapFilter;

/* TapFilterList, 15748 bytes: count (0-96), then the infos in directory order. */
typedef struct TapFilterList {
    uint32_t count;
    TapFilterInfo filters[TAP_MAX_FILTERS];
} TapFilterList;

/* Filter-in-use flags. */
#define FILTER_IN_USE_SAVED 0x1u  /* a saved rule or filter refers to it */
#define FILTER_IN_USE_ACTIVE 0x2u /* such a rule is used by the active layout */

/* TapRuleOptions, 12 bytes (offsets within the block):
 *
 *   offset  size  field
 *        0     1  bit 0 deduplicate; bits 1-2 dedupOptions (stored, passed
 *                 on by the compiler); bit 3 trim; bit 4 slice; bit 5
 *                 loadBalance; bit 6 timestamp; bit 7 zero
 *        1     1  timestampType   0 uplink form, 1 plain form
 *        2     1  bits 0-1 loadBalanceType (0 packet, 1 conversation);
 *                 bits 2-7 loadBalanceFlags (1 L4 port, 2 IP, 4 VLAN, 8 MAC)
 *        3     1  zero
 *        4     2  trimLength      one of GetRuleTrimOffsets
 *        6     2  sliceOffset     stored only
 *        8     2  sliceLength     stored only
 *       10     2  zero
 */
typedef struct TapRuleOptions {
    uint8_t deduplicate : 1;
    uint8_t dedupOptions : 2;
    uint8_t trim : 1;
    uint8_t slice : 1;
    uint8_t loadBalance : 1;
    uint8_t timestamp : 1;
    uint8_t : 1;
    uint8_t timestampType;
    uint8_t loadBalanceType : 2;
    uint8_t loadBalanceFlags : 6;
    uint8_t reserved0;
    uint16_t trimLength;
    uint16_t sliceOffset;
    uint16_t sliceLength;
    uint16_t reserved1;
} TapRuleOptions;

#define TAP_LB_FLAG_L4PORT 0x1u
#define TAP_LB_FLAG_IP 0x2u
#define TAP_LB_FLAG_VLAN 0x4u
#define TAP_LB_FLAG_MAC 0x8u

/* TapRuleInfo, 164 bytes: the leading part of a TapRule, listed.
 * TapRule, 688 bytes, record type 3:
 *
 *   offset  size  field
 *        0    32  name         1-31 characters, IsValidTapRuleName, unique
 *       32   128  description  as a filter's
 *      160     4  id           0 until saved; then 1 up; 0 names the empty rule
 *      164    12  options      TapRuleOptions
 *      176   512  expression   as a filter's; empty means no filtering
 */
typedef struct TapRuleInfo {
    char name[TAP_NAME_SIZE];
    char description[TAP_DESCRIPTION_SIZE];
    uint32_t id;
} TapRuleInfo;

typedef struct TapRule {
    char name[TAP_NAME_SIZE];
    char description[TAP_DESCRIPTION_SIZE];
    uint32_t id;
    TapRuleOptions options;
    char expression[TAP_EXPRESSION_SIZE];
} TapRule;

/* TapRuleList, 15748 bytes: count (0-96), then the infos in directory order. */
typedef struct TapRuleList {
    uint32_t count;
    TapRuleInfo rules[TAP_MAX_RULES];
} TapRuleList;

/* Rule-in-use flags. */
#define RULE_IN_USE_SAVED 0x1u  /* a connection of a saved layout uses it */
#define RULE_IN_USE_ACTIVE 0x2u /* a connection of the active layout uses it */

/* TapLayoutPort, 40 bytes:
 *
 *   offset  size  field
 *        0     1  bits 0-1 type (0 network, 1 tool); bit 2 autoNegotiate;
 *                 bit 3 uplink (shown as "timestamped"); bits 4-7 zero
 *        1     1  speed      1 = 1G, 2 = 10G
 *        2     6  zero
 *        8    32  name       optional, at most 31 characters
 */
typedef struct TapLayoutPort {
    uint8_t type : 2;
    uint8_t autoNegotiate : 1;
    uint8_t uplink : 1;
    uint8_t : 4;
    uint8_t speed;
    uint8_t reserved[6];
    char name[TAP_NAME_SIZE];
} TapLayoutPort;

#define TAP_PORT_NETWORK 0
#define TAP_PORT_TOOL 1
#define TAP_PORT_SPEED_1G 1
#define TAP_PORT_SPEED_10G 2

/* TapLayoutProcessor, 36 bytes, one connection:
 *
 *   offset  size  field
 *        0     2  bits 0-14 id (the compiler refuses 0); bit 15 enabled
 *        2    24  name            optional, IsValidTapProcessorName
 *       26     2  ruleId          0: the empty rule (pass-through)
 *       28     4  portsSelectIn   bit i: front port i + 1 feeds it
 *       32     4  portsSelectOut  bit i: it delivers to front port i + 1
 */
typedef struct TapLayoutProcessor {
    uint16_t id : 15;
    uint16_t enabled : 1;
    char name[TAP_PROCESSOR_NAME_SIZE];
    uint16_t ruleId;
    uint32_t portsSelectIn;
    uint32_t portsSelectOut;
} TapLayoutProcessor;

/* TapLayoutInfo, 1060 bytes: the leading part of a TapLayout, listed.
 * TapLayout, 8940 bytes, record type 1:
 *
 *   offset  size  field
 *        0     4  id              0 until saved; then 1 up
 *        4    32  name            1-31 characters, IsValidTapLayoutName, unique
 *       36  1024  description     0-1023 characters, as a filter's
 *     1060   960  ports           24 TapLayoutPort; entry i is front port i + 1
 *     2020     2  processorCount  valid entries of processors, 0-192
 *     2022     2  zero
 *     2024  6912  processors      192 TapLayoutProcessor
 *     8936     1  dedup ignore bits: 0 TTL, 1 Seq, 2 Mac, 3 VlanMpls,
 *                 4 TosTc, 5 Ip; bits 6-7 zero
 *     8937     3  zero
 */
typedef struct TapLayoutInfo {
    uint32_t id;
    char name[TAP_NAME_SIZE];
    char description[TAP_LAYOUT_DESCRIPTION_SIZE];
} TapLayoutInfo;

typedef struct TapLayout {
    uint32_t id;
    char name[TAP_NAME_SIZE];
    char description[TAP_LAYOUT_DESCRIPTION_SIZE];
    TapLayoutPort ports[TAP_LAYOUT_PORTS];
    uint16_t processorCount;
    uint16_t reserved0;
    TapLayoutProcessor processors[TAP_LAYOUT_MAX_PROCESSORS];
    uint8_t dedupIgnoreTTL : 1;
    uint8_t dedupIgnoreSeq : 1;
    uint8_t dedupIgnoreMac : 1;
    uint8_t dedupIgnoreVlanMpls : 1;
    uint8_t dedupIgnoreTosTc : 1;
    uint8_t dedupIgnoreIp : 1;
    uint8_t : 2;
    uint8_t reserved1[3];
} TapLayout;

/* TapLayoutList, 17000 bytes: count (0-16), the active layout's id and name
 * (left as the caller set them when no layout is active), then the infos. */
typedef struct TapLayoutList {
    uint32_t count;
    uint32_t activeId;
    char activeName[TAP_NAME_SIZE];
    TapLayoutInfo layouts[TAP_MAX_LAYOUTS];
} TapLayoutList;

struct TapCapabilities;
struct BPFNode;

/* Enumeration callbacks: a zero result stops the walk. The record is valid
 * only during the call. */
typedef int (*TapFilterEnumFn)(void *user, const TapFilter *filter);
typedef int (*TapRuleEnumFn)(void *user, const TapRule *rule);
typedef int (*TapLayoutEnumFn)(void *user, const TapLayout *layout, int isActive);

/* Names and descriptions. A name is 1 to 31 characters (processor names 0 to
 * 23), begins with an ASCII letter and holds only bytes 0x20-0x7F other than
 * < / : * > ? \ | " and '. */
TAVIX_API int IsValidTapFilterName(const char *name);
TAVIX_API int IsValidTapRuleName(const char *name);
TAVIX_API int IsValidTapLayoutName(const char *name);
TAVIX_API int IsValidTapProcessorName(const char *name);

/* Saved filters. SaveTapFilter gives a new record (id 0) the smallest free
 * id; renaming a filter rewrites the ${old} references of saved filters and
 * rules; inUseOut receives the flags of the previously saved version. */
TAVIX_API int SaveTapFilter(TapFilter *filter, uint32_t *inUseOut);
TAVIX_API int LoadTapFilter(uint32_t id, TapFilter *filter, uint32_t *inUseOut);
TAVIX_API int LoadTapFilterList(TapFilterList *list);
/* Rewrites every reference to the filter into its parenthesised expression
 * first; when that cannot be done for some filter or rule, nothing is deleted. */
TAVIX_API int DeleteTapFilter(uint32_t id);
TAVIX_API int FilterNameToID(const char *name, uint32_t *idOut);
TAVIX_API uint32_t CreateUniqueFilterID(void);
TAVIX_API int FilterExists(uint32_t id);
TAVIX_API uint32_t FilterCount(void);
TAVIX_API int EnumerateTapFilters(TapFilterEnumFn callback, void *user);
TAVIX_API uint32_t FilterInUseByName(const char *name);
TAVIX_API uint32_t FilterInUse(uint32_t id);
TAVIX_API int CompareFilterContent(const TapFilter *a, const TapFilter *b);

/* Context of the filter-in-use walks. */
typedef struct FilterInUseContext {
    const char *name;
    uint32_t flags;
    int haveActive;   /* active holds the active layout */
    TapLayout active;
} FilterInUseContext;
TAVIX_API int FilterInUseByRuleCallback(void *context, const TapRule *rule);
TAVIX_API int FilterInUseByFilterCallback(void *context, const TapFilter *filter);

/* Filter variables: "$", later "{", then the next "}"; the name between the
 * braces, trimmed of white space and cut to 31 characters. */
TAVIX_API int HasFilterVariable(const char *text);
TAVIX_API int GetFilterVarName(const char *text, uint32_t start, int32_t maxLength, char *nameOut,
                               uint32_t *positionOut, uint32_t *lengthOut);
TAVIX_API uint32_t GetFilterVarId(const char *text);
/* Expands the references of source into destination (512 bytes), maxDepth
 * levels deep. A result that would not fit in 511 characters fails. */
TAVIX_API int ResolveFilterVarNames(const char *source, char *destination, uint32_t maxDepth,
                                    uint32_t errorSize, char *errorText);
/* The same on a parsed tree: each filter-variable leaf becomes a GROUP node
 * holding the referenced filter's parsed expression. */
TAVIX_API int ResolveFilterVarNodes(struct BPFNode **treeSlot, uint32_t maxDepth, uint32_t errorSize,
                                    char *errorText);
/* Rewrites every saved filter and rule referring to oldName: each reference
 * becomes "${text}" (isRename) or "(text)". 0 when some item could not be
 * rewritten (it would grow past 511 characters, or its save failed); the
 * others are rewritten all the same. A new name that no reference can spell
 * (one holding "}" or ending in white space) rewrites nothing and gives 0, and
 * SaveTapFilter refuses to give it to a filter that is referred to. */
TAVIX_API int ReplaceFilterVarInFiltersAndRules(const char *oldName, const char *text, int isRename);

/* Context of the reference-rewriting walks. */
typedef struct FilterVarReplaceContext {
    const char *oldName;
    char replacement[TAP_EXPRESSION_SIZE + 3];
    int isRename;
    int dryRun;   /* only find out whether every rewrite fits */
    int failed;   /* some item could not be rewritten */
} FilterVarReplaceContext;
TAVIX_API int FilterVarReplaceCallback(void *context, const TapFilter *filter);
TAVIX_API int RuleVarReplaceCallback(void *context, const TapRule *rule);

/* Saved rules. SaveTapRule gives a new record the smallest free id; for an
 * existing id inUseOut receives RuleInUse, computed before anything is written. */
TAVIX_API int SaveTapRule(TapRule *rule, uint32_t *inUseOut);
TAVIX_API int LoadTapRule(uint32_t id, TapRule *rule, uint32_t *inUseOut);
TAVIX_API int LoadTapRuleList(TapRuleList *list);
/* Sets the rule id of every connection of the saved layouts that uses the
 * rule to 0 first; when some layout cannot be rewritten, nothing is deleted. */
TAVIX_API int DeleteTapRule(uint32_t id);
TAVIX_API int RuleNameToID(const char *name, uint32_t *idOut);
TAVIX_API uint32_t CreateUniqueRuleID(void);
TAVIX_API int RuleExists(uint32_t id);
TAVIX_API uint32_t RuleCount(void);
TAVIX_API int EnumerateTapRules(TapRuleEnumFn callback, void *user);
TAVIX_API uint32_t RuleInUse(uint32_t id);
typedef struct RuleInUseContext {
    uint32_t id;
    uint32_t flags;
} RuleInUseContext;
TAVIX_API int RuleInUseCallback(void *context, const TapLayout *layout, int isActive);
/* The trim lengths {64, 128, 192, 256, 384, 512}; *countOut = 6. */
TAVIX_API const uint16_t *GetRuleTrimOffsets(uint32_t *countOut);
/* 1-based position of length in the trim table, or -1. */
TAVIX_API int GetRuleTrimOffsetIndex(uint32_t length);
/* The empty rule: "Empty Rule", "Passthrough Rule", id 0, no options. */
TAVIX_API void GetEmptyTapRule(TapRule *rule);
TAVIX_API int CompareRuleContent(const TapRule *a, const TapRule *b);

/* Saved layouts. SaveTapLayout gives a new record the largest listed id plus
 * 1. The capabilities argument of the loads does not change what is loaded. */
TAVIX_API int SaveTapLayout(TapLayout *layout);
TAVIX_API int LoadTapLayout(uint32_t id, TapLayout *layout, const struct TapCapabilities *capabilities);
TAVIX_API int LoadTapLayoutByName(const char *name, TapLayout *layout,
                                  const struct TapCapabilities *capabilities);
TAVIX_API int LoadActiveTapLayout(TapLayout *layout, const struct TapCapabilities *capabilities);
TAVIX_API int LoadTapLayoutList(TapLayoutList *list);
TAVIX_API int EnumerateTapLayouts(TapLayoutEnumFn callback, void *user);
typedef struct LayoutByNameContext {
    const char *name;
    uint32_t id; /* 0 until found */
} LayoutByNameContext;
TAVIX_API int GetLayoutIdByNameCallback(void *context, const TapLayout *layout, int isActive);
TAVIX_API int LayoutExists(uint32_t id);
TAVIX_API int LayoutExistsByName(const char *name);
TAVIX_API int DeleteTapLayout(uint32_t id);
TAVIX_API int DeleteTapLayoutByName(const char *name);
TAVIX_API uint32_t CreateUniqueLayoutId(const TapLayoutList *list);
/* The active layout's name (32 bytes) and id, from the head of
 * "/var/hwconfig/layouts/__active"; 0 when no layout is active. */
TAVIX_API int GetActiveTapLayoutInfo(char *nameOut, uint32_t *idOut);
TAVIX_API int GetActiveTapLayoutName(char *nameOut);
TAVIX_API int GetActiveTapLayoutId(uint32_t *idOut);
/* Does nothing and returns 0: a layout is renamed by saving it under its id. */
TAVIX_API int RenameTapLayout(const char *oldName, const char *newName);

/* ======================================================================
 * Compiled layout image
 * ====================================================================== */

/* The compiled layout image is the byte string in which a layout reaches the
 * switch board: header, 24 port entries, one entry per enabled connection and
 * one hardware filter program per distinct program reference. It is stored as
 * a plain gzip file (no TapFileHeader), "/var/hwconfig/layouts/__pending" and
 * "/var/hwconfig/layouts/__active". All numbers are little-endian. */

#define COMPILED_LAYOUT_MAX_SIZE 131072u
#define COMPILED_LAYOUT_HEADER_SIZE 58u
#define COMPILED_LAYOUT_TAIL_SIZE 2u
#define COMPILED_LAYOUT_VERSION 1u
#define COMPILED_LAYOUT_PORT_ENTRIES 24u
#define COMPILED_LAYOUT_PORT_ENTRY_SIZE 4u
#define COMPILED_LAYOUT_PROCESSOR_SECTION 96u /* 24 port entries of 4 bytes */
#define COMPILED_LAYOUT_PROCESSOR_SIZE 16u
#define COMPILED_PROGRAM_HEAD_SIZE 4u
#define COMPILED_PROGRAM_PAD_SIZE 20u
/* Program references: the match-all program, a saved filter's program
 * (0x8000 | filter id), else the rule id. */
#define COMPILED_PROGRAM_MATCH_ALL 0x4000u
#define COMPILED_PROGRAM_FILTER 0x8000u

/* CompiledTapLayoutInfo, 44 bytes: the head of an image, read to tell the
 * active layout.
 * CompiledTapLayout, the image, at most 131072 bytes:
 *
 *   offset  size  field
 *        0     4  size                total length: 58 + data + 2
 *        4     2  version             1
 *        6     2  reserved            0
 *        8     4  layoutId
 *       12    32  layoutName          NUL-padded
 *       44     1  dedupIgnore         bit 0 Seq, 1 TTL, 2 zero, 3 Mac,
 *                                     4 VlanMpls, 5 TosTc, 6 Ip, 7 zero
 *       45     1  tenGigBlockMask     bit b: the first port of speed block b is 10G
 *       46     1  portEntryCount      24
 *       47     1  reserved            0
 *       48     2  portSectionOffset   0
 *       50     1  portEntrySize       4
 *       51     1  processorCount      enabled connections compiled
 *       52     2  processorSectionOffset  96
 *       54     1  programCount        filter program records
 *       55     1  reserved            0
 *       56     2  programSectionOffset    96 + 16 * processorCount
 *       58     n  data                ports, processors, programs back to back;
 *                                     section offsets count from byte 58
 *   58 + n     2  tail                zero
 */
typedef struct CompiledTapLayoutInfo {
    uint32_t size;
    uint16_t version;
    uint16_t reserved0;
    uint32_t layoutId;
    char layoutName[TAP_NAME_SIZE];
} CompiledTapLayoutInfo;

typedef struct __attribute__((packed)) CompiledTapLayout {
    uint32_t size;
    uint16_t version;
    uint16_t reserved0;
    uint32_t layoutId;
    char layoutName[TAP_NAME_SIZE];
    uint8_t dedupIgnore;
    uint8_t tenGigBlockMask;
    uint8_t portEntryCount;
    uint8_t reserved1;
    uint16_t portSectionOffset;
    uint8_t portEntrySize;
    uint8_t processorCount;
    uint16_t processorSectionOffset;
    uint8_t programCount;
    uint8_t reserved2;
    uint16_t programSectionOffset;
    uint8_t data[];
} CompiledTapLayout;

#define COMPILED_DEDUP_IGNORE_SEQ 0x01u
#define COMPILED_DEDUP_IGNORE_TTL 0x02u
#define COMPILED_DEDUP_IGNORE_MAC 0x08u
#define COMPILED_DEDUP_IGNORE_VLAN_MPLS 0x10u
#define COMPILED_DEDUP_IGNORE_TOS_TC 0x20u
#define COMPILED_DEDUP_IGNORE_IP 0x40u

/* Port entries: 24 TapPortState records (declared with the counters memory,
 * which carries the same entry). In the image, byte 0 holds the layout port's
 * type (bits 0-2), auto-negotiation (bit 3) and speed code (bits 4-7: 2 for
 * 10G, else 1); byte 1 the state in bits 4-7 (2 configured); byte 2 bit 0 the
 * uplink. An unused entry has speed code 15, state 1 and nothing else. */

#define COMPILED_PORT_SPEED_1G 1u
#define COMPILED_PORT_SPEED_10G 2u
#define COMPILED_PORT_SPEED_UNUSED 15u
#define COMPILED_PORT_STATE_UNUSED 1u
#define COMPILED_PORT_STATE_CONFIGURED 2u

/* CompiledTapProcessor, 16 bytes, one per enabled connection:
 *
 *   byte  bits  field
 *      0  u16   id                  connection id, bit 15 zero
 *      2  u16   programRef          program reference
 *      4     0  fixedBit0           1
 *      4     1  deduplicate
 *      4     2  loadBalance
 *      4     3  timestamp
 *      4     4  fixedBit4           1
 *    4-5   5-8  trimIndex           1-6, 0 without trim (bits 5-7 of byte 4
 *                                   and bit 0 of byte 5)
 *      5     1  conversation        balancing by conversation
 *      5   2-5  conversationFields  1 L4 port, 2 IP, 4 VLAN, 8 MAC
 *      5   6-7  dedupOptions        rule option bits 1-2 with deduplicate
 *      6   0-1  timestampCode       with the trailer: type 0 -> 1, 1 -> 0
 *      7     -  zero
 *      8  u32   portsSelectIn
 *     12  u32   portsSelectOut
 */
typedef struct CompiledTapProcessor {
    uint16_t id;
    uint16_t programRef;
    uint16_t fixedBit0 : 1;
    uint16_t deduplicate : 1;
    uint16_t loadBalance : 1;
    uint16_t timestamp : 1;
    uint16_t fixedBit4 : 1;
    uint16_t trimIndex : 4;
    uint16_t conversation : 1;
    uint16_t conversationFields : 4;
    uint16_t dedupOptions : 2;
    uint8_t timestampCode : 2;
    uint8_t : 6;
    uint8_t reserved;
    uint32_t portsSelectIn;
    uint32_t portsSelectOut;
} CompiledTapProcessor;

/* CompiledFilterProgram, one per distinct program reference, in the order
 * first met; the next record starts recordLength bytes after this one:
 *
 *   offset  size  field
 *        0     2  recordLength  used bytes of the filter array + 24
 *        2     2  programRef
 *        4  used  the hardware filter array, header included
 * 4 + used    20  zero
 */
typedef struct __attribute__((packed)) CompiledFilterProgram {
    uint16_t recordLength;
    uint16_t programRef;
    uint8_t array[];
} CompiledFilterProgram;

/* Reads the 44-byte head of an image file; 1 or 0. */
TAVIX_API int ReadCompiledTapLayoutInfo(const char *path, CompiledTapLayoutInfo *head);
/* A newly allocated image read from the file (release it with
 * FreeCompiledTapLayout), or NULL for a missing, damaged, too short or
 * oversize file. */
TAVIX_API CompiledTapLayout *ReadCompiledTapLayout(const char *path);
/* Writes an image file of image->size bytes. The new file replaces the old
 * one only once it is complete. */
TAVIX_API int WriteCompiledTapLayout(const char *path, const CompiledTapLayout *image);
/* Releases an image of the compiler or of ReadCompiledTapLayout (malloc'd);
 * NULL does nothing. */
TAVIX_API void FreeCompiledTapLayout(CompiledTapLayout *image);
/* Makes image, which the switch board has taken, the active one. When the
 * pending file still holds exactly that image it is renamed to the active
 * file (1); when a newer activation has replaced it meanwhile, the image is
 * written to the active file and the pending file left alone (2). 0 with
 * errno set when neither could be done. */
TAVIX_API int CommitCompiledTapLayout(const char *pendingPath, const char *activePath,
                                      const CompiledTapLayout *image);

/* ======================================================================
 * Layout validation, compiler and activation
 * ====================================================================== */

/* A layout reaches the switch board in three steps: ValidateTapLayout checks
 * it against the hardware capabilities, CompileTapLayout builds the compiled
 * image (one filter program per distinct program reference, compiled as node
 * filters), and an activation writes the image as
 * "/var/hwconfig/layouts/__pending" and asks the daemon to load it. */

/* The image files: written by an activation, renamed by the daemon when the
 * switch board has taken the image. Appliance paths (under the root prefix). */
#define TAP_PENDING_LAYOUT_PATH "/var/hwconfig/layouts/__pending"
#define TAP_ACTIVE_LAYOUT_PATH "/var/hwconfig/layouts/__active"

#define TAP_COMPILE_ERROR_SIZE 256
#define TAP_ACTIVATE_ERROR_SIZE 256
/* Most speed blocks a board can have: the image's 10G block mask is 8 bits. */
#define TAP_MAX_SPEED_BLOCKS 8

/* One compiled connection: its program reference and the ports that feed it. */
typedef struct TapLayoutCompileEntry {
    uint16_t programRef;
    uint32_t portsSelectIn;
} TapLayoutCompileEntry;

/* Caller-owned state of one compile, zeroed by every compile entry point.
 * Callers read only result and errorText. */
typedef struct TapLayoutCompileContext {
    CompiledTapLayout *result;                  /* set only on success; FreeCompiledTapLayout */
    char errorText[TAP_COMPILE_ERROR_SIZE];     /* the reason of a failure */
    uint16_t referenceCount;
    uint16_t references[TAP_LAYOUT_MAX_PROCESSORS];  /* distinct references, first met first */
    uint16_t entryCount;
    TapLayoutCompileEntry entries[TAP_LAYOUT_MAX_PROCESSORS];
    uint16_t portUsage[TAP_LAYOUT_PORTS];       /* filter units charged to each port */
    uint16_t unitsPerPort;                      /* filterUnitsPerPort */
    uint16_t wordsPerUnit;                      /* filterWordsPerUnit */
} TapLayoutCompileContext;

/* Capabilities that no layout can be checked or compiled against: a port
 * block size of 0, more than 24 ports, ports that are not whole blocks, more
 * than 8 speed blocks, more than 192 connections. 1 when usable, else 0 with
 * a message (errorText may be NULL). */
TAVIX_API int CheckTapCapabilities(const struct TapCapabilities *capabilities, char *errorText, size_t errorSize);
/* 1 when the layout fits the hardware, else 0 with the reason in errorText
 * (at most errorSize - 1 characters; nothing written for NULL or size 0). */
TAVIX_API int ValidateTapLayout(const struct TapCapabilities *capabilities, const TapLayout *layout,
                                char *errorText, size_t errorSize);
/* Compiles without validating. 1 with context->result set (the caller frees
 * it), or 0 with context->errorText set and no image left behind. Rules and
 * filters are read from their stores. */
TAVIX_API int CompileTapLayout(const TapLayout *layout, const struct TapCapabilities *capabilities,
                               TapLayoutCompileContext *context);
TAVIX_API int CompileTapLayoutById(uint32_t id, const struct TapCapabilities *capabilities,
                                   TapLayoutCompileContext *context);
TAVIX_API int CompileTapLayoutByName(const char *name, const struct TapCapabilities *capabilities,
                                     TapLayoutCompileContext *context);
/* Structural check of an image read from a file, before it goes to the
 * switch board: size word, header constants, section offsets, and every
 * program record's length against its filter array. 1 when sound, else 0
 * with the first fault in errorText. */
TAVIX_API int CheckCompiledTapLayout(const CompiledTapLayout *image, char *errorText, size_t errorSize);

/* Activation. errorText, when given, is a buffer of TAP_ACTIVATE_ERROR_SIZE
 * bytes that receives the reason of a failure. Each returns 1 once the daemon
 * has committed the image as the active layout. Callers hold a layout
 * transaction around the activation and the saves before it. */
struct TavixHandle;
TAVIX_API int InternalActivateTapLayout(struct TavixHandle *handle, const TapLayout *layout, char *errorText);
TAVIX_API int SetActiveTapLayout(struct TavixHandle *handle, const TapLayout *layout, char *errorText);
TAVIX_API int SetActiveTapLayoutByName(struct TavixHandle *handle, const char *name, char *errorText);
TAVIX_API int SetActiveTapLayoutById(struct TavixHandle *handle, uint32_t id, char *errorText);
TAVIX_API int ReactivateTapLayout(struct TavixHandle *handle, char *errorText);

/* ======================================================================
 * Daemon client, wire protocol and device handle
 * ====================================================================== */

/* The library and the hardware daemon talk over one unix stream connection
 * per client on TAVIX_SOCKET_PATH (under the root prefix). A message is an
 * 8-byte TavixMessageHeader and its payload, sent with one send call and at
 * most TAVIX_MESSAGE_BUFFER_SIZE bytes long. Header fields and results are
 * big-endian and are kept here as byte arrays, read and written only through
 * the TavixGetBE / TavixPutBE helpers. Records carried as payload
 * (TapCapabilities, TapOptions) travel in the host's own layout, and the
 * seconds of TAVIX_MSG_SET_TIME little-endian: both ends run on one host. */

#define TAVIX_SOCKET_PATH "/tmp/sprock.sock"
#define TAVIX_PROTOCOL_VERSION 1
#define TAVIX_MESSAGE_BUFFER_SIZE 8192
#define TAVIX_REQUEST_QUEUE_SIZE 16
#define TAVIX_REQUEST_TIMEOUT_MS 30000
#define TAVIX_KEEP_ALIVE_INTERVAL_MS 2000
#define TAVIX_CONNECT_ATTEMPTS 21
#define TAVIX_CONNECT_RETRY_MS 250
#define TAVIX_RECEIVE_POLL_MS 100

/* The daemon's four System V IPC objects, all keyed ftok(TAVIX_IPC_KEY_PATH,
 * project id) under the root prefix; the handshake reply names them. */
#define TAVIX_IPC_KEY_PATH "/var/hwconfig"
#define TAVIX_IPC_KEY_PATH_SIZE 252
#define TAVIX_COUNTERS_SEM_PROJECT_ID 'S'
#define TAVIX_LAYOUT_SEM_PROJECT_ID 'L'
#define TAVIX_COUNTERS_SEG_PROJECT_ID 'M'
#define TAVIX_FIRMWARE_SEG_PROJECT_ID 'F'
#define TAVIX_COUNTERS_SEM_UNITS 16
#define TAVIX_COUNTERS_SEGMENT_SIZE 903984u  /* 1584 + 1200 x 752 */
#define TAVIX_FIRMWARE_SEGMENT_SIZE 11876u   /* 56 + 3 x 3940 */

/* Message types. 1-63 requests (answered by exactly one reply that echoes the
 * requestId), 64-127 replies, 128 and above notifications (requestId 0, never
 * answered). */
enum TavixMessageType {
    /* requests, library to daemon               payload           total  reply */
    TAVIX_MSG_HANDSHAKE = 1,                  /* none              8      65 */
    TAVIX_MSG_ACTIVATE_LAYOUT = 2,            /* none              8      66 */
    TAVIX_MSG_GET_CAPABILITIES = 3,           /* none              8      67 */
    TAVIX_MSG_BEGIN_FIRMWARE_TRANSFER = 4,    /* none              8      68 */
    TAVIX_MSG_CANCEL_FIRMWARE_TRANSFER = 5,   /* none              8      68 */
    TAVIX_MSG_SET_TIME = 6,                   /* u32 seconds, LE   12     64 */
    TAVIX_MSG_SET_TAP_OPTIONS = 7,            /* TapOptions        12     64 */
    TAVIX_MSG_APPLY_FIRMWARE = 9,             /* none              8      68 */
    TAVIX_MSG_RESET_NETWORK = 10,             /* none              8      64 */
    TAVIX_MSG_RESTART_NETWORK = 11,           /* none              8      64 */

    /* replies, daemon to library */
    TAVIX_MSG_RESULT = 64,                    /* TavixResponse; also the answer to a bad version or type */
    TAVIX_MSG_HANDSHAKE_REPLY = 65,           /* TavixHandshakeReply */
    TAVIX_MSG_ACTIVATE_LAYOUT_REPLY = 66,     /* TavixResponse */
    TAVIX_MSG_CAPABILITIES_REPLY = 67,        /* TavixCapabilitiesReply */
    TAVIX_MSG_FIRMWARE_REPLY = 68,            /* TavixResponse */

    /* notifications; 8 bytes unless noted */
    TAVIX_MSG_RELOAD_LOG_CONFIG = 128,        /* library to daemon */
    TAVIX_MSG_RELOAD_TIME_CONFIG = 129,       /* library to daemon */
    TAVIX_MSG_LAYOUT_ACTIVATED = 130,         /* daemon to all; inner type of 135 */
    TAVIX_MSG_REBOOT = 131,                   /* both ways */
    TAVIX_MSG_FACTORY_RESET = 132,            /* both ways */
    TAVIX_MSG_CAPABILITIES_CHANGED = 133,     /* daemon to all; inner type of 135 */
    TAVIX_MSG_NEW_ALERT = 134,                /* daemon to all; inner type of 135 */
    TAVIX_MSG_FORWARD_EVENT = 135,            /* library to daemon, TavixForwardedEvent, 16 bytes */
    TAVIX_MSG_TIME_CHANGED = 136,             /* daemon to all */
    TAVIX_MSG_FIRMWARE_STATUS_CHANGED = 137,  /* daemon to all */
    TAVIX_MSG_FAULTS_CHANGED = 138,           /* daemon to all */
    TAVIX_MSG_LAYOUTS_CHANGED = 139,          /* daemon to all */
    TAVIX_MSG_RULES_CHANGED = 140,            /* daemon to all */
    TAVIX_MSG_FILTERS_CHANGED = 141,          /* daemon to all */
    TAVIX_MSG_FACTORY_CLEAN = 142,            /* library to daemon; answered by a 64 with requestId 0 */
    TAVIX_MSG_KEEP_ALIVE = 143                /* library to daemon, from a keep-alive handle */
};

#define TAVIX_MSG_FIRST_NOTIFICATION 128

/* Results of a reply, u32 big-endian at bytes 8-11. The library treats every
 * non-zero result alike: the request failed. */
#define TAVIX_RESULT_OK 0u
#define TAVIX_RESULT_BAD_VERSION 1u
#define TAVIX_RESULT_BAD_TYPE 2u
#define TAVIX_RESULT_HARDWARE_ERROR 10u
#define TAVIX_RESULT_NO_RESOURCE 11u
#define TAVIX_RESULT_FAILED 0xFFFFFFFFu

/* Big-endian fields of the wire records. */
static inline uint16_t TavixGetBE16(const uint8_t *p) {
    return (uint16_t)(((unsigned)p[0] << 8) | (unsigned)p[1]);
}
static inline uint32_t TavixGetBE32(const uint8_t *p) {
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}
static inline void TavixPutBE16(uint8_t *p, uint16_t v) {
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}
static inline void TavixPutBE32(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

/* TavixMessageHeader, 8 bytes, in front of every message:
 *
 *   offset  size  field
 *        0     1  version    always TAVIX_PROTOCOL_VERSION; a receiver refuses anything else
 *        1     1  type       enum TavixMessageType
 *        2     2  requestId  BE; a request's id (1..65535), echoed in its reply; 0 in notifications
 *        4     2  reserved   read by no receiver; senders write 0
 *        6     2  length     BE; total length of the message, header included (8 for a bare header)
 */
typedef struct TavixMessageHeader {
    uint8_t version;
    uint8_t type;
    uint8_t requestId[2];
    uint8_t reserved[2];
    uint8_t length[2];
} TavixMessageHeader;

/* TavixResponse, 16 bytes: replies 64, 66 and 68.
 *
 *   offset  size  field
 *        0     8  header     length 16, requestId of the request answered
 *        8     4  result     BE, TAVIX_RESULT_*
 *       12     4  unused     0
 */
typedef struct TavixResponse {
    TavixMessageHeader header;
    uint8_t result[4];
    uint8_t unused[4];
} TavixResponse;

/* TavixHandshakeReply, exactly 283 bytes: reply 65 to TAVIX_MSG_HANDSHAKE.
 * The two sizes stand at odd offsets and are read byte by byte.
 *
 *   offset  size  field
 *        0     8  header                length 283
 *        8     4  result                BE, 0
 *       12     7  unused                0
 *       19     4  countersSegmentSize   BE, size of segment 'M' (903984)
 *       23     4  firmwareSegmentSize   BE, size of segment 'F' (11876)
 *       27   252  ipcKeyPath            NUL-terminated path given to ftok ("/var/hwconfig")
 *      279     1  countersSemProjectId  'S'
 *      280     1  countersSegProjectId  'M'
 *      281     1  layoutSemProjectId    'L'
 *      282     1  firmwareSegProjectId  'F'
 */
typedef struct TavixHandshakeReply {
    TavixMessageHeader header;
    uint8_t result[4];
    uint8_t unused[7];
    uint8_t countersSegmentSize[4];
    uint8_t firmwareSegmentSize[4];
    char ipcKeyPath[TAVIX_IPC_KEY_PATH_SIZE];
    uint8_t countersSemProjectId;
    uint8_t countersSegProjectId;
    uint8_t layoutSemProjectId;
    uint8_t firmwareSegProjectId;
} TavixHandshakeReply;

#define TAVIX_HANDSHAKE_REPLY_SIZE 283

/* TapCapabilities, 168 bytes, host byte order: the daemon keeps it and sends
 * it in reply 67; a handle caches it until notification 133.
 *
 *   offset  size  field
 *        0     1  portCount            front ports
 *        1     1  portBlockSize        ports per speed block (one speed per block)
 *        2     1  maxNetworkPorts      most ports that may be network ports
 *        3     1  maxToolPorts         most ports that may be tool ports
 *        4     1  maxPacketPrc         most packet processors (connections) in a layout
 *        5     1  filterUnitsPerPort   hardware filter units per port
 *        6     2  maxFilterCommands    host order; passed through to the switch board
 *        8     1  filterWordsPerUnit   16-bit compare words per filter unit
 *        9   136  reserved             0
 *      145     1  acPowerLossSetting   0 power-off, 1 last-state, 2 always-on
 *      146     1  runState             2 on, 3 off, 4 firmware update in progress
 *      147     5  reserved             0
 *      152    16  boardId              raw bytes identifying the switch board
 */
typedef struct TapCapabilities {
    uint8_t portCount;
    uint8_t portBlockSize;
    uint8_t maxNetworkPorts;
    uint8_t maxToolPorts;
    uint8_t maxPacketPrc;
    uint8_t filterUnitsPerPort;
    uint16_t maxFilterCommands;
    uint8_t filterWordsPerUnit;
    uint8_t reserved1[136];
    uint8_t acPowerLossSetting;
    uint8_t runState;
    uint8_t reserved2[5];
    uint8_t boardId[16];
} TapCapabilities;

#define TAP_RUN_STATE_POWERED_ON 2
#define TAP_RUN_STATE_POWERED_OFF 3
#define TAP_RUN_STATE_FIRMWARE_UPDATE 4

/* TapHardwareCapabilities, 12 bytes: bytes 0-11 of TapCapabilities, what the
 * filter compiler needs. */
typedef struct TapHardwareCapabilities {
    uint8_t portCount;
    uint8_t portBlockSize;
    uint8_t maxNetworkPorts;
    uint8_t maxToolPorts;
    uint8_t maxPacketPrc;
    uint8_t filterUnitsPerPort;
    uint16_t maxFilterCommands;
    uint8_t filterWordsPerUnit;
    uint8_t reserved[3];
} TapHardwareCapabilities;

/* TavixCapabilitiesReply, 184 bytes: reply 67, a TavixResponse (result 0)
 * followed by the 168-byte TapCapabilities at bytes 16-183. */
typedef struct TavixCapabilitiesReply {
    TavixResponse response;
    TapCapabilities capabilities;
} TavixCapabilitiesReply;

/* TapOptions, 4 bytes, payload of request 7. Callers zero it and set only
 * what changes.
 *
 *   offset  size  field
 *        0     1  validMask            bit 0: apply byte 1; bit 1: apply byte 2
 *        1     1  acPowerLossSetting   0 power-off, 1 last-state, 2 always-on
 *        2     1  powerState           2 power the switch board on, 3 off
 *        3     1  unused               0
 */
typedef struct TapOptions {
    uint8_t validMask;
    uint8_t acPowerLossSetting;
    uint8_t powerState;
    uint8_t unused;
} TapOptions;

#define TAP_OPTION_AC_POWER_LOSS 0x01
#define TAP_OPTION_POWER_STATE 0x02

/* TavixSetTimeRequest, 12 bytes: request 6; seconds since 1970, u32
 * little-endian. The daemon refuses a time before 946684801. */
typedef struct TavixSetTimeRequest {
    TavixMessageHeader header;
    uint8_t seconds[4];
} TavixSetTimeRequest;

#define TAVIX_EARLIEST_SETTABLE_TIME 946684801u

/* TavixSetTapOptionsRequest, 12 bytes: request 7. */
typedef struct TavixSetTapOptionsRequest {
    TavixMessageHeader header;
    TapOptions options;
} TavixSetTapOptionsRequest;

/* TavixForwardedEvent, 16 bytes: notification 135, an outer header (type
 * 135, requestId 0, length 16) and an inner one (type 130, 133 or 134,
 * requestId 0, length 8) that the daemon sends on to every client, the
 * sender included. */
typedef struct TavixForwardedEvent {
    TavixMessageHeader outer;
    TavixMessageHeader inner;
} TavixForwardedEvent;

/* Writes a header: version 1, type, requestId and total length. */
static inline void TavixFillMessageHeader(TavixMessageHeader *h, uint8_t type, uint16_t requestId, uint16_t length) {
    h->version = TAVIX_PROTOCOL_VERSION;
    h->type = type;
    TavixPutBE16(h->requestId, requestId);
    h->reserved[0] = 0;
    h->reserved[1] = 0;
    TavixPutBE16(h->length, length);
}

/* ---- The device handle --------------------------------------------------
 * A TavixHandle is a program's hold on the hardware: its connection to the
 * daemon, the daemon's IPC objects, the event callback and the capabilities
 * cache. Caller-owned storage, set up by InitTavixEx; at most one connected
 * handle per process (the receive thread's stop flag is process-wide).
 * Lock order: apiMutex before queueMutex; waiting for a reply holds neither. */

/* One request slot. */
typedef struct QueuedRequest {
    uint16_t requestId;   /* the two id bytes as they stand in the request's header */
    sem_t semaphore;      /* process-private; 1 while the slot is idle */
    uint32_t result;      /* the reply's result, host order */
    uint32_t abandoned;   /* 1 once the caller stopped waiting; the reply frees the slot */
    uint8_t *data;        /* heap copy of the 168 capability bytes of a reply 67, else none */
} QueuedRequest;

/* The connection part of a TavixHandle. */
typedef struct SocketClient {
    struct sockaddr_un address;   /* TAVIX_SOCKET_PATH under the root prefix */
    int socket;                   /* -1 while there is none */
    uint32_t connected;           /* 1 from a completed connect to the disconnect */
    uint8_t *sendBuffer;          /* TAVIX_MESSAGE_BUFFER_SIZE bytes, guarded by the API mutex */
    uint32_t sendBufferSize;
    uint8_t *recvBuffer;          /* TAVIX_MESSAGE_BUFFER_SIZE bytes, the receive thread's */
    uint32_t recvBufferSize;
    uint16_t nextRequestId;       /* 1 on a fresh client, never 0 */
    pthread_mutex_t queueMutex;   /* guards busyMask, the slots and waiters */
    uint16_t busyMask;            /* bit i set while slot i is in use */
    QueuedRequest slots[TAVIX_REQUEST_QUEUE_SIZE];
    pthread_t recvThread;
    /* bookkeeping of what exists, so that a disconnect undoes only that */
    uint32_t queueMutexReady;
    uint16_t semaphoreReadyMask;  /* bit i set while slot i's semaphore is initialised */
    uint32_t recvThreadStarted;
    uint32_t waiters;             /* callers blocked on a slot semaphore */
    pthread_cond_t waitersDone;   /* signalled when waiters drops to 0 */
} SocketClient;

/* Event codes passed to the program's callback, and the notification each
 * comes from. */
enum TavixEventType {
    TAVIX_EVENT_LAYOUT_ACTIVATED = 0,           /* 130 */
    TAVIX_EVENT_CAPABILITIES_CHANGED = 1,       /* 133; the capabilities cache is dropped first */
    TAVIX_EVENT_NEW_ALERT = 2,                  /* 134 */
    TAVIX_EVENT_FACTORY_RESET = 3,              /* 132 */
    TAVIX_EVENT_REBOOT = 4,                     /* 131 */
    TAVIX_EVENT_TIME_CHANGED = 5,               /* 136 */
    TAVIX_EVENT_FIRMWARE_STATUS_CHANGED = 6,    /* 137 */
    TAVIX_EVENT_FAULTS_CHANGED = 7,             /* 138 */
    TAVIX_EVENT_LAYOUTS_CHANGED = 8,            /* 139 */
    TAVIX_EVENT_RULES_CHANGED = 9,              /* 140 */
    TAVIX_EVENT_FILTERS_CHANGED = 10            /* 141 */
};

/* Called from the receive thread with no lock held, as (userData, event
 * code, 0). It must not call ShutdownTavix, which joins that thread. */
typedef void (*TavixEventCallbackFn)(void *userData, int event, int unused);

typedef struct TavixHandle {
    uint32_t initialized;            /* 1 after InitTavixEx returned 1 */
    uint32_t keepAlive;              /* 1: the receive thread sends keep-alive 143 */
    SocketClient socketClient;
    pthread_mutex_t apiMutex;        /* send buffer, callback fields, capabilities cache */
    int countersSemId;               /* 'S'; -1 when none */
    void *countersSegment;           /* attached 'M'; none when it could not be opened */
    int layoutSemId;                 /* 'L'; -1 after a disconnect */
    void *firmwareSegment;           /* attached 'F' */
    void *eventUserData;
    TavixEventCallbackFn eventCallback;
    TapCapabilities capabilities;    /* the last capabilities reply */
    uint64_t capabilitiesValid;      /* 1 while the cache holds a reply */
    uint32_t capabilitiesGeneration; /* counts capabilities events; a fetch that saw one is not valid */
    uint32_t apiMutexReady;
} TavixHandle;

/* Lifecycle. InitTavixEx loads the key context, connects to the daemon
 * (TAVIX_CONNECT_ATTEMPTS attempts), exchanges the handshake, attaches the
 * IPC objects, starts the receive thread and initialises the filter parser;
 * on 0 nothing is left behind. ShutdownTavix undoes it; no other thread may
 * use the handle once it has begun. */
TAVIX_API int InitTavix(TavixHandle *handle);
TAVIX_API int InitTavixEx(TavixHandle *handle, uint32_t keepAlive);
TAVIX_API void ShutdownTavix(TavixHandle *handle);

/* Events. kind 0, 1, 2: layout activated, capabilities changed, new alert,
 * sent through the daemon to every client. */
TAVIX_API void SetTavixEventCallback(TavixHandle *handle, void *userData, TavixEventCallbackFn callback);
TAVIX_API void ClearTavixEventCallback(TavixHandle *handle);
TAVIX_API int SendForwardedEvent(TavixHandle *handle, int kind);
TAVIX_API void ForwardNewAlertEvent(TavixHandle *handle);

/* Layout transactions: one unit of semaphore 'L' across all processes,
 * taken and given back with SEM_UNDO. Begin blocks until the unit is free. */
TAVIX_API int BeginTavixLayoutTransaction(TavixHandle *handle);
TAVIX_API void EndTavixLayoutTransaction(TavixHandle *handle);

/* Capabilities, cached in the handle until notification 133. */
TAVIX_API int UpdateCapabilities(TavixHandle *handle, int force);
TAVIX_API int GetTapCapabilities(TavixHandle *handle, TapCapabilities *destination);
TAVIX_API int GetHardwareCapabilities(TavixHandle *handle, TapHardwareCapabilities *destination);
/* text: at least 40 bytes ("xxxx-xxxx-...-xxxx", 39 characters). */
TAVIX_API int GetHardwareBoardId(TavixHandle *handle, char *text);
TAVIX_API void FormatBoardId(char *text, const uint8_t *id);

/* Device commands. */
TAVIX_API int ReloadLogConfig(TavixHandle *handle);
TAVIX_API int ReloadTimeConfig(TavixHandle *handle);
TAVIX_API int RebootDevice(TavixHandle *handle);
TAVIX_API int FactoryReset(TavixHandle *handle);
TAVIX_API int FactoryClean(TavixHandle *handle);
TAVIX_API int ManuallySetTime(TavixHandle *handle, uint32_t seconds);
TAVIX_API int SetTapOptions(TavixHandle *handle, TapOptions options);

/* Requests and notifications, for the library's own commands. A request is
 * TavixSendRequest (or TavixGetSendBuffer, payload from byte 8, then
 * TavixSendFilledRequest) followed by TavixWaitForResponse on the slot it
 * returned; each returns the slot or none. TavixGetSendBuffer returns with
 * the API mutex held, TavixSendFilledRequest releases it. */
TAVIX_API QueuedRequest *TavixSendRequest(TavixHandle *handle, uint8_t type, uint16_t length, const void *payload);
TAVIX_API uint8_t *TavixGetSendBuffer(TavixHandle *handle);
TAVIX_API QueuedRequest *TavixSendFilledRequest(TavixHandle *handle, uint8_t type, uint16_t length);
/* 1 when the reply came with result 0; copies size (<= 168) bytes of reply
 * data into destination when both are given. */
TAVIX_API int TavixWaitForResponse(TavixHandle *handle, QueuedRequest *slot, void *destination, size_t size);
TAVIX_API int TavixSendNotification(TavixHandle *handle, uint8_t type);

/* End-user agreement, uptime and the parser's filter-existence handler. */
#define TAVIX_EULA_VERSION_FILE "/etc/defaults/EULAVersion.txt"
#define TAVIX_EULA_ACCEPT_FILE "/var/hwconfig/.eula_accept"
TAVIX_API int IsEULAAccepted(void);
TAVIX_API void AcceptEULA(void);
TAVIX_API uint32_t ReadVersionNumberFile(const char *path);
TAVIX_API uint32_t CurrentUptime(void);
TAVIX_API int TavixFilterExists(const char *name);

/* ======================================================================
 * Root-access password and key context
 * ====================================================================== */

/* A process-wide RSA key context (loaded by InitTavixEx from
 * LICENSE_PUBLIC_KEY_FILE under the root prefix), the random root password
 * and the root password block: the password RSA-encrypted (PKCS#1 v1.5)
 * with the context's key, base64 with a newline after every 64 characters
 * and at the end, between two 64-character marker lines. A block takes
 * LICENSE_BLOCK_OVERHEAD bytes plus its base64 text, NUL included. */
#define LICENSE_PUBLIC_KEY_FILE "/usr/share/ox_key/public.pem"
#define LICENSE_BLOCK_OVERHEAD 131

/* Error codes of the block functions, stored when they return 0. */
#define LICENSE_ERROR_ARGUMENT 1   /* missing argument, password too long for the key, markers missing, result too long */
#define LICENSE_ERROR_NO_KEY 3     /* no key context */
#define LICENSE_ERROR_DECRYPT 5    /* nothing decoded, or the RSA step failed */
#define LICENSE_ERROR_MEMORY 6     /* memory or stream set-up; for encryption also a buffer smaller than the block */

/* Loads a key: a PEM private key (isPrivate 1) or PEM public key when the
 * path contains ".pem" or ".PEM", else a DER public key. Fails while a
 * context exists. On 0 no context is left. */
TAVIX_API int LicenseSecInit(const char *path, uint32_t isPrivate);
TAVIX_API int LicenseSecInitFromBuffer(const void *data, size_t length, uint32_t isPrivate, uint32_t isPem);
/* Releases the key context, if any; process-wide OpenSSL state is left alone. */
TAVIX_API void LicenseSecCleanup(void);
/* length random characters "!".."~" and a NUL; buffer holds length + 1 bytes. */
TAVIX_API int CreateRandomPassword(char *buffer, size_t length);
TAVIX_API int CreateEncryptedPasswordBuffer(const char *password, char *buffer, size_t size);
TAVIX_API int LicenseEncryptPassword(const char *password, char *buffer, size_t size, int *error);
TAVIX_API int LicenseDecryptPassword(const char *block, char *buffer, size_t size, int *error);

/* ======================================================================
 * Daemon shared memory: counters and firmware transfer segments
 * ====================================================================== */

/* The daemon creates both segments zeroed (the counters ring capacity set to
 * 1200) and removes them at shutdown; their sizes, TAVIX_COUNTERS_SEGMENT_SIZE
 * and TAVIX_FIRMWARE_SEGMENT_SIZE, stand with the wire protocol above. */
#define TAVIX_COUNTERS_RING_CAPACITY 1200
#define TAVIX_COUNTERS_HEAD_SIZE 1584u        /* everything ahead of the ring */
#define TAVIX_PORT_COUNT 24
#define TAVIX_FAULT_BITS 16

/* TapFaults: the fault bits of HWCountsShared.faults. */
#define TAP_FAULT_SYSTEM_POWER 0x0001u
#define TAP_FAULT_OVER_TEMPERATURE 0x0002u
#define TAP_FAULT_CONFIGURATION_FILE 0x0004u
#define TAP_FAULT_SYSTEM_FAN 0x0008u
#define TAP_FAULT_RULE_OVERRUN 0x0100u
#define TAP_FAULT_LOAD_BALANCE_OVERRUN 0x0200u
#define TAP_FAULT_DEDUP_OVERRUN 0x0400u
#define TAP_FAULT_TOOL_PORT_OVERRUN 0x0800u

/* TapPortState, one front port, 4 bytes (also the port entry of a compiled
 * layout and of the layout packet to the switch board):
 *
 *   byte  bits  field
 *      0   0-2  type: 0 network, 1 tool
 *      0     3  auto-negotiation
 *      0   4-7  speed: 0 100 Mbps, 1 1 Gbps, 2 10 Gbps, 3 40 Gbps, 4 100 Gbps
 *      1   0-3  SFP type: 0 copper, 1 fiber, 2 fiber ER, 3 copper+, 4 fiber+,
 *               5 fiber+ ER, 15 no SFP
 *      1   4-7  state: 1 disabled, 2 configured, 3 no SFP, 4 no link,
 *               5 link lost, 6 connected, 7 error, 8 block error,
 *               9 over-subscribed (set by the daemon)
 *      2     0  uplink; bits 1-7 reserved
 *      3        reserved
 */
typedef struct TapPortState {
    uint8_t mode;     /* type, auto-negotiation, speed */
    uint8_t status;   /* SFP type, state */
    uint8_t flags;    /* uplink */
    uint8_t reserved;
} TapPortState;

/* SysmonValues: eight system monitor readings in the MCU's units. */
typedef struct SysmonValues {
    uint16_t temp;
    uint16_t vcc;
    uint16_t vccax;
    uint16_t v12;
    uint16_t a12;
    uint16_t v3_3;
    uint16_t v2_5;
    uint16_t v1_5;
} SysmonValues;

/* PortCountsSample, one port of a counts report, 30 bytes, packed; the u32
 * words from offset 14 mean different things for network and tool ports:
 *
 *   offset  width  network port (kind 0)  tool port (kind 1)
 *        0     u8  bits 0-2 kind, bit 3 a flag of the report, 4-7 reserved
 *        1     u8  reserved
 *        2    u32  packets                packets
 *        6    u64  bytes                  bytes
 *       14    u32  dropped                utilPct
 *       18    u32  crcErrors              dropped
 *       22    u32  utilPct                droppedBytes
 *       26    u32  reserved               reserved
 */
typedef struct __attribute__((packed)) PortCountsSample {
    uint8_t kind;
    uint8_t reserved;
    uint32_t packets;
    uint64_t bytes;
    union __attribute__((packed)) {
        struct __attribute__((packed)) {
            uint32_t dropped;
            uint32_t crcErrors;
            uint32_t utilPct;
            uint32_t reserved;
        } network;
        struct __attribute__((packed)) {
            uint32_t utilPct;
            uint32_t dropped;
            uint32_t droppedBytes;
            uint32_t reserved;
        } tool;
    } counts;
} PortCountsSample;

/* HWCountsSample, one ring slot, 752 bytes:
 *
 *   offset  width  field
 *        0    u64  timestamp, ms since 1970, when the slot was written
 *        8     16  sysmon
 *       24  24x30  ports, port 1 first
 *      744    u32  memused: bytes of host memory in use
 *      748    u32  memfree: bytes of host memory free or used as buffers
 *
 * Bytes 8-743 are the MCU's 736-byte counts report, averaged over three. */
typedef struct __attribute__((packed)) HWCountsSample {
    uint64_t timestamp;
    SysmonValues sysmon;
    PortCountsSample ports[TAVIX_PORT_COUNT];
    uint32_t memused;
    uint32_t memfree;
} HWCountsSample;

/* PhyPortCumulative, the running totals of one port, 56 bytes. */
typedef struct PhyPortCumulative {
    uint8_t kind;         /* bits 0-2: 0 network, 1 tool; fixed when started */
    uint8_t reserved[7];
    uint64_t sinceMs;     /* ms since 1970 when the totals started; 0 = not started */
    uint64_t packets;
    uint64_t bytes;
    uint64_t dropped;
    uint64_t errors;      /* crcErrors (network) or droppedBytes (tool) */
    uint32_t utilPct;     /* the last report's value, not a total */
    uint8_t reserved2[4];
} PhyPortCumulative;

/* HWCountsShared, the counters segment 'M', 903984 bytes, little-endian:
 *
 *   offset  width      field
 *        0  u16        capacity: ring slots, 1200
 *        2  u16        oldest: index of the oldest sample
 *        4  u16        next: slot the next sample fills (empty when == oldest)
 *        6  u16        faults: TapFaults bits as last reported
 *        8  u8         valid: 1 once a counts report has been stored
 *     9-15             reserved
 *       16  u64[16]    raiseTimes: ms since 1970 per fault bit, 0 while clear
 *      144  4 x 24     portStates, port 1 first
 *      240  56 x 24    cumulative, port 1 first
 *     1584  752 x 1200 samples
 */
typedef struct HWCountsShared {
    uint16_t capacity;
    uint16_t oldest;
    uint16_t next;
    uint16_t faults;
    uint8_t valid;
    uint8_t reserved[7];
    uint64_t raiseTimes[TAVIX_FAULT_BITS];
    TapPortState portStates[TAVIX_PORT_COUNT];
    PhyPortCumulative cumulative[TAVIX_PORT_COUNT];
    HWCountsSample samples[TAVIX_COUNTERS_RING_CAPACITY];
} HWCountsShared;

/* FirmwareTransferShared, the firmware-transfer segment 'F', 11876 bytes.
 * Multi-byte fields are in host byte order (the segment never leaves the
 * host; the ring indices are read and written atomically as native words).
 * It has no lock: every field has one writer at a time, and no two writers
 * share a byte range at the same time:
 *
 *   bytes      field                 writer
 *       0      flags0 (FW_FLAGS0_*)  bit by bit, atomically, by several
 *       1      flags1 (FW_FLAGS1_*)  bit by bit, atomically, by several
 *       2      pageFlags: bit 0 the status page is listening (status page)
 *       3      unused
 *    4-19      pendingVersion: u32[4] a.b.c.d held but not applied (version reports)
 *   20-35      currentVersion: u32[4] a.b.c.d running (version reports)
 *   36-39      verifyDone            version reports, at every stage
 *   40-43      verifyTotal           version reports, at every stage
 *   44-47      upload.totalSize      the library (BeginFirmwareUpdateTransfer)
 *   48-51      upload.passed         the uploading program: bytes it handed on
 *      52      upload.readIndex      u8 0-2, the daemon's relay
 *      53      upload.writeIndex     u8 0-2, the library
 *      54      upload.open           the uploading program's own flag
 *      55      reserved
 *   56-11875   three ring slots of 3940 bytes: u32 length (<= 3932),
 *              4 unused bytes, 3932 data bytes (the library fills, the relay
 *              empties)
 *
 * While no upload runs, slot 0 carries the progress of a host update,
 * factory reset or switch-board upgrade (the daemon refuses an upload while
 * one of them runs, and writes no progress while an upload is active):
 *   56-102     FirmwareFlashStatus
 *  116-119     switchUpgradeStart: u32 seconds since 1970
 *
 * The MCU request exchange (flags1 bits 6 and 7, which nothing in this
 * system sets) uses the bytes from 36: a u16 count at 38 gives the length
 * sent from 36 (count x 14 + 8). */
#define FW_FLAGS0_UPLOAD_ACTIVE 0x01u
#define FW_FLAGS0_UPLOAD_ERROR 0x02u
#define FW_FLAGS0_END_OF_DATA 0x04u
#define FW_FLAGS0_VERIFYING 0x08u
#define FW_FLAGS0_VALID_FIRMWARE 0x10u
#define FW_FLAGS0_PENDING_FIRMWARE 0x20u
#define FW_FLAGS0_FACTORY_RESET 0x40u
#define FW_FLAGS0_HOST_UPDATE 0x80u
#define FW_FLAGS1_DONE 0x01u
#define FW_FLAGS1_FAILED 0x02u
#define FW_FLAGS1_CACHING 0x04u
#define FW_FLAGS1_SWITCH_UPGRADE 0x08u
#define FW_FLAGS1_MCU_REQUEST 0x40u
#define FW_FLAGS1_MCU_REQUEST_PENDING 0x80u
#define FW_PAGE_LISTENING 0x01u

#define FIRMWARE_SLOT_COUNT 3
#define FIRMWARE_SLOT_DATA_SIZE 3932
#define FIRMWARE_STAGE_OFFSET 36
#define FIRMWARE_STAGE_AREA_SIZE 11840u        /* from byte 36 to the end */
#define FIRMWARE_FLASH_STATUS_OFFSET 56
#define FIRMWARE_SWITCH_UPGRADE_START_OFFSET 116
#define FIRMWARE_STATUS_TEXT_SIZE 31

typedef struct FirmwareTransferSlot {
    uint32_t length;
    uint32_t unused;
    uint8_t data[FIRMWARE_SLOT_DATA_SIZE];
} FirmwareTransferSlot;

typedef struct FirmwareUploadWords {
    uint32_t totalSize;
    uint32_t passed;
    uint8_t readIndex;
    uint8_t writeIndex;
    uint8_t open;
    uint8_t reserved;
} FirmwareUploadWords;

typedef struct FirmwareTransferShared {
    uint8_t flags0;
    uint8_t flags1;
    uint8_t pageFlags;
    uint8_t unused;
    uint32_t pendingVersion[4];
    uint32_t currentVersion[4];
    uint32_t verifyDone;
    uint32_t verifyTotal;
    FirmwareUploadWords upload;
    FirmwareTransferSlot slots[FIRMWARE_SLOT_COUNT];
} FirmwareTransferShared;

/* FirmwareFlashStatus, bytes 56-102 of the segment during a host update, a
 * factory reset or a switch-board upgrade; read and written with memcpy at
 * FIRMWARE_FLASH_STATUS_OFFSET. Target codes: 0 operation, 1 system (kernel),
 * 2 software (root file system), 4 user files, 16 controller, 32 switch (1/2),
 * 64 switch (2/2). Phase codes: 0 preparing (unknown MCU step), 1 caching,
 * 2 preparing (erasing), 3 upgrading (writing), 4 verifying. */
typedef struct __attribute__((packed)) FirmwareFlashStatus {
    uint32_t target;
    uint32_t phase;
    uint32_t done;
    uint32_t total;
    char text[FIRMWARE_STATUS_TEXT_SIZE];  /* "OK" or an error text, NUL-terminated */
} FirmwareFlashStatus;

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

/* ======================================================================
 * Filter language: expression tree, scanner, parser, checker
 * ====================================================================== */

/* A filter expression lives in memory as a tree of BPFNode records. Every
 * node comes from AllocBPFNode, which allocates only the bytes of its kind
 * (BPFNodeSize): never copy a node by struct assignment, use CopyBPFTree.
 * The owner of the root releases the whole tree with FreeBPFTree. */

/* BPFNodeType: the first field of every node. */
enum {
    BPF_NODE_NOT = 0,       /* child */
    BPF_NODE_AND = 1,       /* left, right */
    BPF_NODE_OR = 2,        /* left, right */
    BPF_NODE_GROUP = 3,     /* child: a parenthesised subexpression */
    BPF_NODE_PRIMITIVE = 4  /* primType, valueType, flags, value */
};

/* BPFDirection: bits 0-3 of a primitive's flags, at most one of them. */
#define BPF_DIR_SRC 0x1u
#define BPF_DIR_DST 0x2u
#define BPF_DIR_SRC_AND_DST 0x4u
#define BPF_DIR_SRC_OR_DST 0x8u
#define BPF_DIR_MASK 0xFu

/* BPFProtoFlag: bits 8-19 of a primitive's flags, one per protocol word. */
#define BPF_PROTO_ETHER 0x100u
#define BPF_PROTO_IP 0x200u
#define BPF_PROTO_IP6 0x400u
#define BPF_PROTO_ARP 0x800u
#define BPF_PROTO_TCP 0x1000u
#define BPF_PROTO_UDP 0x2000u
#define BPF_PROTO_SCTP 0x4000u
#define BPF_PROTO_ICMP 0x8000u
#define BPF_PROTO_RARP 0x10000u
#define BPF_PROTO_TCPDATA 0x20000u /* payload after the transport header */
#define BPF_PROTO_UDPDATA 0x40000u
#define BPF_PROTO_SCTPDATA 0x80000u
#define BPF_PROTO_MASK 0xFFF00u

/* Bits 30 and 31 of flags: marks of the filter tree optimizer's private copy. */
#define BPF_FLAG_OPT_MARK1 0x40000000u
#define BPF_FLAG_OPT_MARK2 0x80000000u

/* BPFErrorFlag: the error kinds of an error primitive (its NUMBER value). */
#define BPF_ERROR_TOOBIG 1u
#define BPF_ERROR_TOOSMALL 2u
#define BPF_ERROR_CRC 4u
#define BPF_ERROR_ALL 7u

/* BPFRelOp. */
enum {
    BPF_RELOP_EQ = 0,
    BPF_RELOP_NE = 1,
    BPF_RELOP_LT = 2,
    BPF_RELOP_GT = 3,
    BPF_RELOP_LE = 4,
    BPF_RELOP_GE = 5
};

/* BPFPrimitiveType. */
enum {
    BPF_PRIM_PROTO = 0,      /* a bare protocol word */
    BPF_PRIM_HOST = 1,
    BPF_PRIM_HOSTRANGE = 2,
    BPF_PRIM_HOSTPORT = 3,
    BPF_PRIM_NET = 4,
    BPF_PRIM_NETPORT = 5,
    BPF_PRIM_PORT = 6,
    BPF_PRIM_PORTRANGE = 7,
    BPF_PRIM_LESS = 8,
    BPF_PRIM_GREATER = 9,
    BPF_PRIM_ERROR = 10,
    BPF_PRIM_ACCESSOR = 11,  /* a protocol header field compared with a value */
    BPF_PRIM_FILTERVAR = 12, /* ${name} */
    BPF_PRIM_VLAN = 13,
    BPF_PRIM_MPLS = 14,
    BPF_PRIM_BROADCAST = 15,
    BPF_PRIM_MULTICAST = 16,
    BPF_PRIM_PROTOCOL = 17,  /* ether proto, ip proto, ip6 proto */
    BPF_PRIM_LEN = 18
};

/* BPFValueType: which member of BPFValue a primitive holds. */
enum {
    BPF_VAL_NULL = 0,
    BPF_VAL_NUMBER = 1,        /* number */
    BPF_VAL_NUMBER_RANGE = 2,  /* range */
    BPF_VAL_IPADDR = 3,        /* text */
    BPF_VAL_IPADDR_RANGE = 4,  /* texts[0], texts[1] */
    BPF_VAL_IPNET = 5,         /* text */
    BPF_VAL_HWADDR = 6,        /* text */
    BPF_VAL_IP6ADDR = 7,       /* text */
    BPF_VAL_IP6ADDR_RANGE = 8, /* texts[0], texts[1] */
    BPF_VAL_IP6NET = 9,        /* text: address "/" prefix length */
    BPF_VAL_PROTO_NAME = 10,   /* text */
    BPF_VAL_ACC = 11,          /* acc */
    BPF_VAL_STRING = 12,       /* text; no written form produces it */
    BPF_VAL_MPLS_VLAN = 13,    /* levels */
    BPF_VAL_PAIR = 14,         /* pair */
    BPF_VAL_FILTER_VAR = 15,   /* text: the referenced filter's name */
    BPF_VAL_LEN = 16           /* len */
};

#define BPF_TEXT_SIZE 64   /* every text value: at most 63 characters and a NUL */
#define BPF_MAX_LEVELS 8

/* BPFAccessor: a data accessor. accType 0 offset form (proto[offset:length]),
 * 1 constant form (tcp.srcport), 2 array form (compared with x'..' or c'..').
 * In the array form the literal's text overlays mask, rValue and the start
 * of accConst (value byte 16); offset and length keep the offset form's. */
enum { BPF_ACC_OFFSET = 0, BPF_ACC_CONST = 1, BPF_ACC_ARRAY = 2 };

typedef struct BPFAccessor {
    int32_t accType;
    int32_t relOp;
    uint32_t offset;
    uint32_t length; /* 1, 2 or 4 */
    union {
        struct {
            uint32_t mask; /* 0 when none was written */
            uint32_t rValue;
            char accConst[BPF_TEXT_SIZE]; /* "srcport", "flags.syn" */
        };
        char arrayText[BPF_TEXT_SIZE]; /* x'01 02' or c'ab', quotes included */
    };
} BPFAccessor;

/* BPFLevels: vlan or mpls levels from the outermost. */
typedef struct BPFLevels {
    int32_t count;                   /* 1 to 8 */
    int32_t level[BPF_MAX_LEVELS];   /* tag or label, -1 = any */
    int32_t negated[BPF_MAX_LEVELS]; /* non-zero: that level is negated ("not") */
} BPFLevels;

/* BPFPair: hostport or netport. */
typedef struct BPFPair {
    int32_t addrType; /* BPF_VAL_IPADDR, _IPADDR_RANGE, _IP6ADDR, _IP6ADDR_RANGE, _IPNET, _IP6NET */
    int32_t portType; /* 1 a single port, 2 a port range */
    uint32_t ports[2];
    char addrs[2][BPF_TEXT_SIZE]; /* the address or net, and the last address of a range */
} BPFPair;

/* BPFLenValue: len RELOP NUM. */
typedef struct BPFLenValue {
    int32_t relOp;
    uint32_t len;
} BPFLenValue;

typedef struct BPFNumberRange {
    uint32_t low;
    uint32_t high;
} BPFNumberRange;

typedef union BPFValue {
    uint32_t number;
    BPFNumberRange range;
    char text[BPF_TEXT_SIZE];
    char texts[2][BPF_TEXT_SIZE];
    BPFAccessor acc;
    BPFLevels levels;
    BPFPair pair;
    BPFLenValue len;
} BPFValue;

typedef struct BPFNode BPFNode;
struct BPFNode {
    int32_t nodeType;
    union {
        BPFNode *child; /* NOT, GROUP */
        struct {        /* AND, OR */
            BPFNode *left;
            BPFNode *right;
        };
        struct {        /* PRIMITIVE */
            int32_t primType;
            int32_t valueType;
            uint32_t flags; /* direction bits 0-3, protocol bits 8-19 */
            BPFValue value;
        };
    };
};

/* The record size of a node kind; 0 for a kind outside 0 to 4. */
TAVIX_API size_t BPFNodeSize(int32_t type);
/* A zero-filled node of that kind with nodeType set; NULL for another kind
 * or when memory is short. */
TAVIX_API BPFNode *AllocBPFNode(int32_t type);
/* Releases a tree, children first; NULL does nothing. */
TAVIX_API void FreeBPFTree(BPFNode *tree);
/* A deep copy, or NULL (NULL tree, a node kind outside 0 to 4, no memory);
 * a failed copy leaves nothing allocated. */
TAVIX_API BPFNode *CopyBPFTree(const BPFNode *tree);

/* Names of codes. Every getter returns a constant text, never NULL. */
TAVIX_API const char *BPFGetProtocol(uint32_t flags);    /* the single protocol bit, else "" */
TAVIX_API int BPFHaveSingleProtocol(uint32_t flags);
TAVIX_API const char *BPFGetDirection(uint32_t flags);   /* "src", "dst", "src and dst", "src or dst", "" */
TAVIX_API const char *BPFGetPrimitiveType(int32_t type); /* "" for 0, 11 and unknown */
TAVIX_API const char *BPFGetErrorType(uint32_t bit);     /* one bit: "toobig", "toosmall", "crc", else "" */
TAVIX_API const char *BPFGetRelOpString(int32_t op);     /* "=" for unknown */
TAVIX_API const char *BPFGetValueType(int32_t type);     /* "<undefined>" for 16 and unknown */

/* Bounded vsnprintf: nothing and 0 without a buffer or with size < 1;
 * otherwise always terminated, returning the length of the whole text
 * (above size - 1 when cut), or size when formatting fails. */
TAVIX_API int BPFSnprintf(char *buf, int size, const char *format, ...) TAVIX_PRINTF(3, 4);
TAVIX_API int BPFSnprintfV(char *buf, int size, const char *format, va_list args) TAVIX_PRINTF(3, 0);

/* ---- Scanner: token rules, symbol sets, keyword lists ---- */

/* Token ids. "(", ")" and "-" (and any other character a rule of kind
 * BPF_TOK_RULE_CHAR matches) carry their character code. */
enum {
    BPF_TOK_RULE_CHAR = -4, /* rule marker: the first character's code is the id */
    BPF_TOK_RULE_SPACE = -3, /* rule marker: white space, skipped */
    BPF_TOK_END = -2,
    BPF_TOK_NONE = -1,
    BPF_TOK_LPAREN = 40,
    BPF_TOK_RPAREN = 41,
    BPF_TOK_DASH = 45,
    BPF_TOK_TYPE = 1000,       /* host, net, port and their kin */
    BPF_TOK_DIR = 1001,
    BPF_TOK_PROTO = 1002,
    BPF_TOK_NUMBER = 1003,
    BPF_TOK_OR = 1004,
    BPF_TOK_AND = 1005,
    BPF_TOK_NOT = 1006,
    BPF_TOK_HWADDR = 1007,
    BPF_TOK_IPADDR = 1008,
    BPF_TOK_IP6ADDR = 1009,
    BPF_TOK_IPNET = 1010,
    BPF_TOK_IP6NET = 1011,
    BPF_TOK_ETHER_PROTO = 1013,
    BPF_TOK_IP_PROTO = 1014,
    BPF_TOK_IP6_PROTO = 1015,
    BPF_TOK_ETHER_NAME = 1016,
    BPF_TOK_IPPROTO_NAME = 1017,
    BPF_TOK_BROADCAST = 1018,
    BPF_TOK_MULTICAST = 1019,
    BPF_TOK_ETHER_BROADCAST = 1020,
    BPF_TOK_ETHER_MULTICAST = 1021,
    BPF_TOK_IP_BROADCAST = 1022,
    BPF_TOK_IP_MULTICAST = 1023,
    BPF_TOK_IP6_MULTICAST = 1024,
    BPF_TOK_LESS = 1025,
    BPF_TOK_GREATER = 1026,
    BPF_TOK_ERROR = 1027,
    BPF_TOK_ERROR_KIND = 1028,
    BPF_TOK_RELOP = 1029,
    BPF_TOK_ACC_DOT = 1030,     /* tcp.srcport */
    BPF_TOK_ACC_BRACKET = 1031, /* tcp[srcport] */
    BPF_TOK_ACC_OFFSET = 1032,  /* tcp[13:1] */
    BPF_TOK_MASK = 1033,        /* & */
    BPF_TOK_FILTERVAR = 1034,   /* ${name} */
    BPF_TOK_VLAN = 1035,
    BPF_TOK_MPLS = 1036,
    BPF_TOK_LEN = 1039,
    BPF_TOK_BYTE_ARRAY = 1040,  /* x'..' */
    BPF_TOK_CHAR_ARRAY = 1041   /* c'..' */
};

#define SCANNER_MAX_SYMBOL 256
#define SCANNER_STACK_SIZE 10
#define SCANNER_ERROR_SIZE 256
#define SYMBOL_MAX_PATTERN 1399 /* a pattern this long or longer is refused */

typedef struct ScannerToken {
    int32_t id;
    char text[260]; /* at most SCANNER_MAX_SYMBOL characters */
} ScannerToken;

typedef struct SymbolSet SymbolSet; /* an ordered list of rules; SymbolSetGetSize bytes */
typedef struct Scanner Scanner;     /* one scan of one text */

/* The handler table a program gives to BPFParserInit; kept by reference.
 * filterExists returns non-zero when a saved filter of that name exists. A
 * NULL table or slot takes every name as defined. */
typedef struct BPFHandlers {
    int (*filterExists)(const char *name);
} BPFHandlers;

/* Builds the token rules on the first call (reference counted); returns 1
 * when they exist after the call. BPFParserCleanup balances one call; the
 * last one releases the rules (FreeSymbols). */
TAVIX_API int BPFParserInit(const BPFHandlers *handlers);
TAVIX_API void BPFParserCleanup(void);
TAVIX_API void FreeSymbols(void);

TAVIX_API size_t SymbolSetGetSize(void);
TAVIX_API int SymbolSetInit(SymbolSet *set);
/* Adds a rule matched only at the scan position ("^" is prefixed), POSIX
 * extended syntax; 0 for a pattern that is too long or does not compile. */
TAVIX_API int SymbolSetAddRule(SymbolSet *set, int32_t id, const char *pattern);
TAVIX_API void SymbolSetDestroy(SymbolSet *set);

/* A scanner over text, which must outlive it; NULL when memory is short. */
TAVIX_API Scanner *SymbolSetCreateScanner(const SymbolSet *set, const char *text);
TAVIX_API void ScannerFree(Scanner *scanner);
/* Each of these returns the id of the token it produced or looked at
 * (BPF_TOK_NONE for a missing argument). */
TAVIX_API int ScannerNext(Scanner *scanner, ScannerToken *token);
TAVIX_API int ScannerPeek(Scanner *scanner, ScannerToken *token);
TAVIX_API int ScannerPop(Scanner *scanner, ScannerToken *token);
/* Puts a token back on top; 0 when the stack is full. */
TAVIX_API int ScannerPush(Scanner *scanner, const ScannerToken *token);
/* 1 and the token removed when the next token has that id (one of the ids);
 * otherwise 0, token reset, the next token left in place. */
TAVIX_API int ScannerAccept(Scanner *scanner, ScannerToken *token, int32_t id);
TAVIX_API int ScannerAcceptN(Scanner *scanner, ScannerToken *token, int count, ...);
/* ScannerAccept that records a syntax error on refusal. */
TAVIX_API int ScannerExpect(Scanner *scanner, ScannerToken *token, int32_t id);
TAVIX_API const char *ScannerError(const Scanner *scanner); /* NULL when none */
TAVIX_API void ScannerSetError(Scanner *scanner, const char *format, ...) TAVIX_PRINTF(2, 3);
TAVIX_API void ScannerSetErrorV(Scanner *scanner, const char *format, va_list args) TAVIX_PRINTF(2, 0);

/* Keyword lists; BPFParserInit sorts them longest word first. */
TAVIX_API extern const char *g_pszProtoList[];
TAVIX_API extern const int g_nProtoListLen;
TAVIX_API extern const char *g_pszAccProtoList[];
TAVIX_API extern const int g_nAccProtoListLen;
TAVIX_API extern const char *g_pszIpProtoList[];
TAVIX_API extern const int g_nIpProtoListLen;
TAVIX_API extern const char *g_pszEthProtoList[];
TAVIX_API extern const int g_nEthProtoListLen;
TAVIX_API extern const char *g_pszErrorList[];
TAVIX_API extern const int g_nErrorListLen;

TAVIX_API uint32_t GetProtoFlag(const char *word);
TAVIX_API uint32_t GetErrorFlag(const char *word);
TAVIX_API int32_t GetBPFType(const char *word);
TAVIX_API int32_t GetRelOp(const char *word);
TAVIX_API uint32_t GetDirFlag(const char *text);
TAVIX_API int32_t MapBPFValueType(int32_t tokenId);
TAVIX_API int StringInList(const char *word, const char *const *list, int count);
TAVIX_API int IsProtoName(const char *word);
TAVIX_API int IsIpProtoName(const char *word);
TAVIX_API int IsEtherProtoName(const char *word);
/* The list order: longer words first, equal lengths in ascending byte order. */
TAVIX_API int ReverseStrCmp(const char *a, const char *b);
/* Sorts the list with ReverseStrCmp and writes "(w1|w2|...)\b"; 0 when it
 * does not fit. */
TAVIX_API int RegexFromList(char *buffer, int size, const char **list, int count);

/* ---- Parser and value converters ---- */

/* Parses and checks a filter expression. Returns the checked tree, which
 * the caller releases with FreeBPFTree, or NULL with the reason in errbuf.
 * Before BPFParserInit it returns NULL and leaves errbuf alone. */
TAVIX_API BPFNode *ParseBPF(const char *text, uint32_t errsize, char *errbuf);

#define BPF_MAX_ARRAY_BYTES 16
/* The bytes of an x'..' or c'..' literal into bytes[16]; 1, or 0 with a
 * message in errbuf (when given). */
TAVIX_API int ConvertAccByteArrayStringToBinary(const char *text, uint8_t *bytes, uint32_t *length,
                                                uint32_t errsize, char *errbuf);
/* Complete addresses in inet_pton's sense, bytes in network order. */
TAVIX_API int Ip4StrToByteArray(const char *text, uint8_t bytes[4]);
TAVIX_API int Ip6StrToByteArray(const char *text, uint8_t bytes[16]);
/* A dotted address of one to four parts; parts receives how many. */
TAVIX_API int Ip4AddrStrToByteArray(const char *text, uint8_t bytes[4], int *parts);
/* The written forms of a net: a.b.c.d/n, a.b.c.d mask m.m.m.m, a, a.b, a.b.c
 * (prefix -1 without "/"); IPv6 needs "/". */
TAVIX_API int Ip4NetStrToByteArray(const char *text, uint8_t address[4], uint8_t mask[4], int *prefix);
TAVIX_API int Ip6NetStrToByteArray(const char *text, uint8_t address[16], uint8_t mask[16], int *prefix);
/* Removes spaces (not tabs) at both ends in place; returns text. */
TAVIX_API char *TrimSpace(char *text);

/* ---- Checker and data-accessor constants ---- */

/* Fills in defaults and checks every primitive, in place; 1, or 0 with the
 * reason in errbuf. 0 at once, writing nothing, without tree, errbuf or size. */
TAVIX_API int BPFNormalizeTree(BPFNode *tree, uint32_t errsize, char *errbuf);

/* One named header field, such as "tcp.srcport". */
typedef struct AccConstDef {
    uint32_t protocol; /* its BPF_PROTO_ bit */
    const char *name;  /* protocol word, a dot and the field */
    uint32_t offset;   /* from the start of that protocol's header */
    uint32_t length;   /* 1, 2 or 4 bytes, read big-endian */
    uint32_t mask;     /* the bits of that number that make up the field */
    uint32_t shift;    /* zero bits below the mask */
} AccConstDef;

/* The 49 rows; sorted by name once, before the first lookup or enumeration. */
TAVIX_API extern AccConstDef g_AccConstDefArray[];
TAVIX_API extern const int g_nAccConstDefArraySize;
TAVIX_API extern int g_bAccConstDefArraySorted;

TAVIX_API const AccConstDef *BPFGetAccConst(const char *name);
TAVIX_API const AccConstDef *BPFGetAccConstWithProto(const char *field, uint32_t flags);
TAVIX_API int BPFAccConstVerifyRhsValue(const AccConstDef *row, uint32_t value);
TAVIX_API int BPFAccConstVerifyMaskValue(const AccConstDef *row, uint32_t mask);
/* Calls callback (user, row, row) for every row in name order; returns the
 * last callback's result, 0 without a callback. */
typedef int (*BPFAccConstEnumFn)(void *user, const AccConstDef *row, const AccConstDef *item);
TAVIX_API int BPFAccConstEnumerate(BPFAccConstEnumFn callback, void *user);

/* ======================================================================
 * Filter language: hardware filter array, compiler, node filters
 * ====================================================================== */

/* Compile error codes shared by the compiler, the element builders and the
 * node-filter conversion; 0 is success. Each failure code has one fixed text
 * that a failed compile writes into an error buffer that is still empty. */
enum BPFCompileError {
    BPF_COMPILE_OK = 0,
    BPF_COMPILE_CAPACITY = 1,
    BPF_COMPILE_BUFFER_SIZE = 2,
    BPF_COMPILE_INVALID_ARGUMENT = 3,
    BPF_COMPILE_INTERNAL = 4,
    BPF_COMPILE_PARSE = 5,
    BPF_COMPILE_OPTIMIZE = 6,
    BPF_COMPILE_NODE_CAPACITY = 7,
    BPF_COMPILE_GROUP_CAPACITY = 8,
    BPF_COMPILE_GROUP_DEPTH = 9,
    BPF_COMPILE_GROUP_MATCH = 10,
    BPF_COMPILE_GROUP_MIXED = 11,
    BPF_COMPILE_GROUP_NO_OPERATOR = 12
};

/* The hardware filter array: one packed byte string that the switch board's
 * filter engine runs. Every number of its own structure is little-endian;
 * test values and masks are byte strings in packet (network) order.
 *
 *   offset  size  field
 *        0     4  magic              1, 0, 2, 0
 *        4     2  usedBytes          header included (20 in a new array)
 *        6     2  size               allocation size, 20..65535
 *        8     2  nodeElementCount   0 in a plain array; node-part elements of a node filter
 *       10     2  elementCount       every element of a plain array; filter-part elements
 *       12     2  cwUsed             compare words used
 *       14     2  cwCapacity         units x words per unit, low 16 bits
 *       16     1  units              filter units available
 *       17     1  wordsPerUnit       compare words of one unit
 *       18     1  nodeCount          0 in a plain array; nodes of a node filter
 *       19     1  reserved           0
 *       20     -  elements           back to back up to usedBytes
 *
 * Every element starts with a 4-byte head: u8 type (HwFltrElementType), u8 0,
 * u16 element size in bytes, head included. Logic elements (1-5) are the head
 * alone. A node element (7, 8 bytes): head, u16 node id, u8 element count,
 * u8 0. A filter element (6), one test:
 *
 *   offset  size  field
 *        0     4  head               6, 0, u16 size = 12 + (3L rounded up to 4)
 *        4     1  flags              bit 0 as the caller gives it
 *        5     1  L                  stored test length, even, 0..16
 *        6     2  element id
 *        8     1  anchor             HwFltrAnchor
 *        9     1  compare op         HwFltrCompareOp
 *       10     2  offset             i16, from the anchor in 16-bit words
 *       12     L  value
 *     12+L     L  second value       zero when the test has none
 *    12+2L     L  mask
 *    12+3L   0/2  zero padding
 *
 * A test at an odd byte offset is stored from the even byte before it: the
 * three slots then start with one zero lead byte, and a zero tail byte makes
 * the stored length even. */
typedef struct __attribute__((packed)) HwFilterArray {
    uint8_t magic[4];
    uint16_t usedBytes;
    uint16_t size;
    uint16_t nodeElementCount;
    uint16_t elementCount;
    uint16_t cwUsed;
    uint16_t cwCapacity;
    uint8_t units;
    uint8_t wordsPerUnit;
    uint8_t nodeCount;
    uint8_t reserved;
    uint8_t elements[];
} HwFilterArray;

/* Field offsets inside an element, the one definition that the library and
 * the switch board's filter engine read elements with. */
#define HWF_ELEM_TYPE 0
#define HWF_ELEM_SIZE 2
#define HWF_NODE_ID 4
#define HWF_NODE_COUNT 6
#define HWF_TEST_FLAGS 4
#define HWF_TEST_LENGTH 5
#define HWF_TEST_ID 6
#define HWF_TEST_ANCHOR 8
#define HWF_TEST_OP 9
#define HWF_TEST_OFFSET 10
#define HWF_TEST_VALUE 12

#define HWF_HEADER_SIZE 20
#define HWF_ELEMENT_HEAD_SIZE 4
#define HWF_NODE_ELEMENT_SIZE 8
#define HWF_FILTER_ELEMENT_MIN_SIZE 12
#define HWF_FILTER_ELEMENT_MAX_SIZE 60
#define HWF_MAX_TEST_LENGTH 16
#define HWF_MAX_BYTE_OFFSET 512
#define HWF_MAX_PACKET_LENGTH 16383
#define HWF_DEFAULT_ARRAY_SIZE 4068

enum HwFltrElementType {
    HWFLTR_AND = 1,
    HWFLTR_OR = 2,
    HWFLTR_NOT = 3,
    HWFLTR_OPEN = 4,
    HWFLTR_CLOSE = 5,
    HWFLTR_FILTER = 6,
    HWFLTR_NODE = 7
};

/* Where in the frame a test's offset counts from. */
enum HwFltrAnchor {
    HWFLTR_ANCHOR_PACKET = 0,
    HWFLTR_ANCHOR_ETHER = 1,
    HWFLTR_ANCHOR_L3 = 2,
    HWFLTR_ANCHOR_IP6 = 3,
    HWFLTR_ANCHOR_TCP = 4,
    HWFLTR_ANCHOR_UDP = 5,
    HWFLTR_ANCHOR_SCTP = 6,
    HWFLTR_ANCHOR_TCP_DATA = 7,
    HWFLTR_ANCHOR_UDP_DATA = 8,
    HWFLTR_ANCHOR_SCTP_DATA = 9,
    HWFLTR_ANCHOR_ICMP = 10,
    HWFLTR_ANCHOR_ARP = 11
};

enum HwFltrCompareOp {
    HWFLTR_OP_EQUAL = 1,        /* masked bytes equal the value */
    HWFLTR_OP_LESS = 2,         /* masked bytes below the value */
    HWFLTR_OP_GREATER = 3,      /* masked bytes above the value */
    HWFLTR_OP_RANGE = 4,        /* value <= masked bytes <= second value */
    HWFLTR_OP_EITHER = 5,       /* masked bytes equal the value or the second value */
    HWFLTR_OP_LEN_INSIDE = 6,   /* packet length in value .. second value */
    HWFLTR_OP_LEN_OUTSIDE = 7,  /* packet length outside that range */
    HWFLTR_OP_ERROR = 8         /* packet shows one of the error bits of the value */
};

/* Hardware error bits of an op 8 test. */
#define HWFLTR_ERR_CRC 1
#define HWFLTR_ERR_TOOSMALL 2
#define HWFLTR_ERR_TOOBIG 4

/* Where a builder's output stands in the expression; 2 and 3 also name the
 * operator with which a builder joins its own pieces. */
enum HwFltrParentRel {
    HWFLTR_PARENT_NOT = 0,
    HWFLTR_PARENT_FREE = 1,
    HWFLTR_PARENT_OR = 2,
    HWFLTR_PARENT_AND = 3
};

enum HwFltrDirection {
    HWFLTR_DIR_SRC = 0,
    HWFLTR_DIR_DST = 1,
    HWFLTR_DIR_SRC_OR_DST = 2,
    HWFLTR_DIR_SRC_AND_DST = 3
};

enum HwFltrAddrKind { HWFLTR_ADDR_IP4 = 1, HWFLTR_ADDR_ARP = 2, HWFLTR_ADDR_RARP = 3 };
enum HwFltrPortProto { HWFLTR_PORT_TCP = 1, HWFLTR_PORT_UDP = 2, HWFLTR_PORT_SCTP = 3, HWFLTR_PORT_TCP_UDP = 4 };
enum HwFltrFamily { HWFLTR_FAMILY_IP4 = 1, HWFLTR_FAMILY_IP6 = 2 };

enum HwFltrLenCompare {
    HWFLTR_LEN_GREATER = 0,
    HWFLTR_LEN_LESS = 1,
    HWFLTR_LEN_AT_LEAST = 2,
    HWFLTR_LEN_AT_MOST = 3,
    HWFLTR_LEN_EQUAL = 4,
    HWFLTR_LEN_NOT_EQUAL = 5
};

/* The compile context that every builder takes first; the caller owns it. */
typedef struct HwFltr {
    char *errText;          /* may be NULL */
    int errTextSize;
    int reserved;           /* 0 */
    int nextElementId;      /* 1 at the start of a compile */
    HwFilterArray *array;
} HwFltr;

/* Arrays and elements. Builders return a BPFCompileError code: 0, 1 (compare
 * words would pass the capacity), 2 (no room left), 3 (invalid argument). A
 * failing builder leaves what it appended before the failure; the caller
 * discards the array. */
TAVIX_API HwFilterArray *HwFilter_AllocFilterArray(int size, int units, int wordsPerUnit);
TAVIX_API HwFilterArray *HwFilter_CreateEmptyFilter(int size, int units, int wordsPerUnit, int nodeId);
/* Frees an array returned by an allocation, a compile or the conversion; NULL is allowed. */
TAVIX_API void BPFFreeFilter(HwFilterArray *array);

/* The filter compiler. BPFCompileFilter parses the expression (a blank one
 * gives the match-all node filter) and compiles its tree; BPFCompileFilterTree
 * compiles a checked tree, which it only reads. size is the array's size in
 * bytes, units and wordsPerUnit its compare-word capacity, firstNodeId the
 * first node id of a node filter; optimize runs the program's BPFOptimizeTree
 * first, convert makes the result a node filter. Returns the array (freed with
 * BPFFreeFilter) or NULL with *code a BPFCompileError and a text in errText. */
TAVIX_API HwFilterArray *BPFCompileFilter(const char *expression, int size, int firstNodeId, int units,
                                          int wordsPerUnit, int optimize, int convert, int errTextSize,
                                          char *errText, int *code);
TAVIX_API HwFilterArray *BPFCompileFilterTree(const BPFNode *tree, int size, int firstNodeId, int units,
                                              int wordsPerUnit, int optimize, int convert, int errTextSize,
                                              char *errText, int *code);

/* The filter tree optimizer. Not part of the library: every program that
 * links it defines and exports this function (bpfopt), and the compiler finds
 * it at run time. Returns a new tree that the caller frees, or NULL. */
BPFNode *BPFOptimizeTree(const BPFNode *tree, uint32_t errTextSize, char *errText);
TAVIX_API uint8_t *HwFltr_GetNewLogicElement(HwFilterArray *array, int type, int *code);
TAVIX_API int HwFltr_AddLogicElement(HwFilterArray *array, int type);
TAVIX_API uint8_t *HwFltr_GetNewNodeElement(HwFilterArray *array, int *code);
TAVIX_API int HwFltr_AddNodeElement(HwFilterArray *array, int nodeId);
TAVIX_API uint8_t *HwFltr_GetNewFilterElement(HwFltr *ctx, int op, int length, int *code);
TAVIX_API int HwFltr_AddFilterElement(HwFltr *ctx, int flag, int anchor, int op, int16_t offset,
                                      const uint8_t *value, const uint8_t *second, const uint8_t *mask,
                                      int length);
TAVIX_API int HwFltr_AddFilterElementCopy(HwFilterArray *array, const uint8_t *element, int mode,
                                          int wordsPerUnit);
TAVIX_API int HwFltr_GetElementCW(const uint8_t *element, int mode, int wordsPerUnit);
TAVIX_API void HwFltr_MakeNetMask(uint8_t *mask, int size, int bits);

/* Builders. Ports are host numbers; addresses are byte arrays in network
 * order (4 bytes IPv4, 16 bytes IPv6, 6 bytes MAC). */
TAVIX_API int HwFltr_AddPort(HwFltr *ctx, int parentRel, uint16_t port, int portProto, int direction);
TAVIX_API int HwFltr_AddPortRange(HwFltr *ctx, int parentRel, uint16_t low, uint16_t high, int portProto,
                                  int direction);
TAVIX_API int HwFltr_AddIp4Host(HwFltr *ctx, int parentRel, int addrKind, const uint8_t *addr, int direction);
TAVIX_API int HwFltr_AddIp6Host(HwFltr *ctx, int parentRel, const uint8_t *addr, int direction);
TAVIX_API int HwFltr_AddEtherHost(HwFltr *ctx, int parentRel, const uint8_t *mac, int direction);
TAVIX_API int HwFltr_AddIp4NetMask(HwFltr *ctx, int parentRel, int addrKind, const uint8_t *addr,
                                   const uint8_t *mask, int direction);
TAVIX_API int HwFltr_AddIp4Net(HwFltr *ctx, int parentRel, int addrKind, const uint8_t *addr,
                               unsigned prefixLength, int direction);
TAVIX_API int HwFltr_AddIp6NetMask(HwFltr *ctx, int parentRel, const uint8_t *addr, const uint8_t *mask,
                                   int direction);
TAVIX_API int HwFltr_AddIp6Net(HwFltr *ctx, int parentRel, const uint8_t *addr, unsigned prefixLength,
                               int direction);
TAVIX_API int HwFltr_AddIp4HostRange(HwFltr *ctx, int parentRel, int addrKind, const uint8_t *low,
                                     const uint8_t *high, int direction);
TAVIX_API int HwFltr_AddIp6HostRange(HwFltr *ctx, int parentRel, const uint8_t *low, const uint8_t *high,
                                     int direction);
TAVIX_API int HwFltr_AddIpHostRangePortRange(HwFltr *ctx, int parentRel, int family, int portProto,
                                             int hostIsRange, int portIsRange, int direction,
                                             const uint8_t *addr, const uint8_t *addr2, uint16_t port,
                                             uint16_t port2);
TAVIX_API int HwFltr_AddIpNetPortRange(HwFltr *ctx, int parentRel, int family, int portProto, int portIsRange,
                                       int direction, const uint8_t *addr, const uint8_t *mask, uint16_t port,
                                       uint16_t port2);
TAVIX_API int HwFltr_AddIp4Proto(HwFltr *ctx, uint8_t protocol);
TAVIX_API int HwFltr_AddIpProto(HwFltr *ctx, uint8_t protocol);
TAVIX_API int HwFltr_AddIp6Proto(HwFltr *ctx, uint8_t nextHeader);
TAVIX_API int HwFltr_AddEtherProto(HwFltr *ctx, uint16_t ethertype);
TAVIX_API int HwFltr_AddEtherBroadcast(HwFltr *ctx);
TAVIX_API int HwFltr_AddEtherMulticast(HwFltr *ctx, int parentRel);
TAVIX_API int HwFltr_AddIp4Broadcast(HwFltr *ctx);
TAVIX_API int HwFltr_AddIp4Multicast(HwFltr *ctx);
TAVIX_API int HwFltr_AddIp6Multicast(HwFltr *ctx);
TAVIX_API int HwFltr_AddVlanTag(HwFltr *ctx, int parentRel, int count, const int32_t *vlanIds,
                                const int32_t *negated);
TAVIX_API int HwFltr_AddMplsLabel(HwFltr *ctx, int parentRel, int count, const int32_t *labels,
                                  const int32_t *negated);
TAVIX_API int HwFltr_AddPacketError(HwFltr *ctx, uint8_t hwErrorBits);
TAVIX_API int HwFltr_AddPacketLen(HwFltr *ctx, int lenCompare, uint16_t length);

/* The filter-array parser reads a plain array back into a tree of
 * HwfTreeNode: NOT (0), AND (1), OR (2), GROUP (3) as in BPFNodeType, and
 * leaves (4) that carry a byte copy of one filter element. Negations end up
 * on single tests, AND and OR meet only through GROUP nodes, chains of one
 * operator share one group. A sequence that does not parse (or an element
 * whose size does not fit) gives NULL without a message; running out of
 * memory gives NULL with one. The caller frees the tree with FreeHWFTree. */
#define HWF_TREE_LEAF 4
typedef struct HwfTreeNode HwfTreeNode;
struct HwfTreeNode {
    int32_t nodeType;
    union {
        HwfTreeNode *child; /* NOT, GROUP */
        struct {            /* AND, OR */
            HwfTreeNode *left;
            HwfTreeNode *right;
        };
    };
    uint8_t element[HWF_FILTER_ELEMENT_MAX_SIZE]; /* leaf */
};
TAVIX_API HwfTreeNode *ParseHWF(const HwFilterArray *array, int errTextSize, char *errText);
TAVIX_API void FreeHWFTree(HwfTreeNode *root);
/* The De Morgan pass alone. *rootVar is written only when the top node is
 * replaced; returns 1, or 0 (no memory, a missing node, an unknown kind). */
TAVIX_API int DemorganTree(HwfTreeNode *root, HwfTreeNode **rootVar);

/* Regroups a plain array into a node filter: a node part that combines node
 * elements with AND, OR and groups, and a filter part with each node's own
 * sequence. Returns the new array (freed with BPFFreeFilter) with *code 0, or
 * NULL with *code set. The input array is only read. */
TAVIX_API HwFilterArray *HWFConvertToNodeFilter(const HwFilterArray *array, int size, int firstNodeId, int units,
                                                int wordsPerUnit, int errTextSize, char *errText, int *code);


#ifdef __cplusplus
}
#endif

#include "tavix_firmware.h"

#ifdef __cplusplus
static_assert(sizeof(LogRecord) == 560, "LogRecord is 560 bytes");
static_assert(sizeof(AlertsFileHeader) == 8, "AlertsFileHeader is 8 bytes");
static_assert(sizeof(OxLogConfig) == 584, "OxLogConfig is 584 bytes");
static_assert(sizeof(OxTimeConfig) == 608, "OxTimeConfig is 608 bytes");
static_assert(sizeof(AlertEntry) == 272 && offsetof(AlertEntry, message) == 14,
              "AlertEntry: 16-byte head less the reserved bytes, then 256 message bytes");
static_assert(sizeof(TavixMessageHeader) == 8, "TavixMessageHeader is 8 bytes");
static_assert(sizeof(TavixResponse) == 16, "TavixResponse is 16 bytes");
static_assert(sizeof(TavixHandshakeReply) == TAVIX_HANDSHAKE_REPLY_SIZE, "TavixHandshakeReply is 283 bytes");
static_assert(offsetof(TavixHandshakeReply, countersSegmentSize) == 19, "countersSegmentSize at 19");
static_assert(offsetof(TavixHandshakeReply, firmwareSegmentSize) == 23, "firmwareSegmentSize at 23");
static_assert(offsetof(TavixHandshakeReply, ipcKeyPath) == 27, "ipcKeyPath at 27");
static_assert(offsetof(TavixHandshakeReply, countersSemProjectId) == 279, "project ids at 279");
static_assert(sizeof(TapCapabilities) == 168, "TapCapabilities is 168 bytes");
static_assert(offsetof(TapCapabilities, maxFilterCommands) == 6, "maxFilterCommands at 6");
static_assert(offsetof(TapCapabilities, acPowerLossSetting) == 145, "acPowerLossSetting at 145");
static_assert(offsetof(TapCapabilities, runState) == 146, "runState at 146");
static_assert(offsetof(TapCapabilities, boardId) == 152, "boardId at 152");
static_assert(sizeof(TapHardwareCapabilities) == 12, "TapHardwareCapabilities is 12 bytes");
static_assert(sizeof(TavixCapabilitiesReply) == 184, "TavixCapabilitiesReply is 184 bytes");
static_assert(offsetof(TavixCapabilitiesReply, capabilities) == 16, "capabilities at 16");
static_assert(sizeof(TapOptions) == 4, "TapOptions is 4 bytes");
static_assert(sizeof(TavixSetTimeRequest) == 12, "TavixSetTimeRequest is 12 bytes");
static_assert(sizeof(TavixSetTapOptionsRequest) == 12, "TavixSetTapOptionsRequest is 12 bytes");
static_assert(sizeof(TavixForwardedEvent) == 16, "TavixForwardedEvent is 16 bytes");
static_assert(sizeof(BPFAccessor) == 88, "BPFAccessor is 88 bytes");
static_assert(offsetof(BPFAccessor, arrayText) == 16, "the array text overlays mask, rValue and accConst");
static_assert(sizeof(BPFLevels) == 68, "BPFLevels is 68 bytes");
static_assert(sizeof(BPFPair) == 144, "BPFPair is 144 bytes");
static_assert(sizeof(BPFValue) == 144, "the value union is as large as BPFPair");
static_assert(sizeof(HwFilterArray) == HWF_HEADER_SIZE, "HwFilterArray header is 20 bytes");

static_assert(sizeof(TapPortState) == 4, "TapPortState is 4 bytes");
static_assert(sizeof(SysmonValues) == 16, "SysmonValues is 16 bytes");
static_assert(sizeof(PortCountsSample) == 30, "PortCountsSample is 30 bytes");
static_assert(offsetof(PortCountsSample, counts) == 14, "PortCountsSample words start at 14");
static_assert(sizeof(HWCountsSample) == 752, "HWCountsSample is 752 bytes");
static_assert(offsetof(HWCountsSample, memused) == 744, "HWCountsSample memused at 744");
static_assert(sizeof(PhyPortCumulative) == 56, "PhyPortCumulative is 56 bytes");
static_assert(offsetof(HWCountsShared, raiseTimes) == 16, "raiseTimes at 16");
static_assert(offsetof(HWCountsShared, portStates) == 144, "portStates at 144");
static_assert(offsetof(HWCountsShared, cumulative) == 240, "cumulative at 240");
static_assert(offsetof(HWCountsShared, samples) == TAVIX_COUNTERS_HEAD_SIZE, "samples at 1584");
static_assert(sizeof(HWCountsShared) == TAVIX_COUNTERS_SEGMENT_SIZE, "'M' is 903984 bytes");
static_assert(sizeof(FirmwareTransferSlot) == 3940, "a firmware slot is 3940 bytes");
static_assert(offsetof(FirmwareTransferShared, verifyDone) == FIRMWARE_STAGE_OFFSET, "verify words at 36");
static_assert(offsetof(FirmwareTransferShared, upload) == 44 && sizeof(FirmwareUploadWords) == 12,
              "upload words at 44-55");
static_assert(offsetof(FirmwareTransferShared, slots) == 56, "firmware slots at 56");
static_assert(sizeof(FirmwareTransferShared) == TAVIX_FIRMWARE_SEGMENT_SIZE, "'F' is 11876 bytes");
static_assert(sizeof(FirmwareTransferShared) - FIRMWARE_STAGE_OFFSET == FIRMWARE_STAGE_AREA_SIZE,
              "the transfer and flashing area runs from 36 to the end");
static_assert(FIRMWARE_FLASH_STATUS_OFFSET + sizeof(FirmwareFlashStatus) == 103, "flash status is bytes 56-102");
static_assert(sizeof(TapFileHeader) == 8, "TapFileHeader is 8 bytes");
static_assert(sizeof(TapFilterInfo) == 164, "TapFilterInfo is 164 bytes");
static_assert(sizeof(TapFilter) == 676, "TapFilter is 676 bytes");
static_assert(offsetof(TapFilter, id) == 160 && offsetof(TapFilter, expression) == 164, "TapFilter layout");
static_assert(sizeof(TapFilterList) == 15748, "TapFilterList is 15748 bytes");
static_assert(sizeof(TapRuleOptions) == 12, "TapRuleOptions is 12 bytes");
static_assert(sizeof(TapRuleInfo) == 164, "TapRuleInfo is 164 bytes");
static_assert(sizeof(TapRule) == 688, "TapRule is 688 bytes");
static_assert(offsetof(TapRule, options) == 164 && offsetof(TapRule, expression) == 176, "TapRule layout");
static_assert(sizeof(TapRuleList) == 15748, "TapRuleList is 15748 bytes");
static_assert(sizeof(TapLayoutPort) == 40, "TapLayoutPort is 40 bytes");
static_assert(sizeof(TapLayoutProcessor) == 36, "TapLayoutProcessor is 36 bytes");
static_assert(offsetof(TapLayoutProcessor, ruleId) == 26 && offsetof(TapLayoutProcessor, portsSelectIn) == 28,
              "TapLayoutProcessor layout");
static_assert(sizeof(TapLayoutInfo) == 1060, "TapLayoutInfo is 1060 bytes");
static_assert(sizeof(TapLayout) == 8940, "TapLayout is 8940 bytes");
static_assert(offsetof(TapLayout, ports) == 1060 && offsetof(TapLayout, processorCount) == 2020 &&
                  offsetof(TapLayout, processors) == 2024 && offsetof(TapLayout, reserved1) == 8937,
              "TapLayout layout");
static_assert(sizeof(TapLayoutList) == 17000, "TapLayoutList is 17000 bytes");
static_assert(sizeof(CompiledTapLayoutInfo) == 44, "CompiledTapLayoutInfo is 44 bytes");
static_assert(sizeof(CompiledTapLayout) == COMPILED_LAYOUT_HEADER_SIZE, "the image header is 58 bytes");
static_assert(offsetof(CompiledTapLayout, dedupIgnore) == 44 && offsetof(CompiledTapLayout, portSectionOffset) == 48 &&
                  offsetof(CompiledTapLayout, processorSectionOffset) == 52 &&
                  offsetof(CompiledTapLayout, programSectionOffset) == 56,
              "CompiledTapLayout layout");
static_assert(sizeof(TapPortState) == COMPILED_LAYOUT_PORT_ENTRY_SIZE, "a port entry is one TapPortState");
static_assert(sizeof(CompiledTapProcessor) == COMPILED_LAYOUT_PROCESSOR_SIZE, "CompiledTapProcessor is 16 bytes");
static_assert(sizeof(CompiledFilterProgram) == COMPILED_PROGRAM_HEAD_SIZE, "a program record's head is 4 bytes");

#include <string>

/* TavixRootPath for C++ programs: the host path of an appliance path under
 * the root prefix, or "" when it does not fit a path. */
inline std::string TavixRootedPath(const char *path) {
    char out[4096];
    return TavixRootPath(path, out, sizeof out) ? std::string(out) : std::string();
}
#endif

#endif /* TAVIX_H */
