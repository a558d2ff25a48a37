/*
 * tavix_base.h - libtavix: root prefix, time helpers, version, logging,
 * files and the log and time configuration files.
 */
#ifndef TAVIX_BASE_H
#define TAVIX_BASE_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/un.h>

#define TAVIX_API __attribute__((visibility("default")))
#define TAVIX_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

#ifdef __cplusplus
extern "C" {
#endif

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
/* An unsigned number from a counted text that need not be NUL-terminated:
 * strtoul in base over at most its first 15 characters, 0 for a text that is
 * not a number. end, when given, receives the position in text just after
 * the last character used (text itself when none was). */
TAVIX_API unsigned long ParseCountedUInt(const char *text, size_t length, const char **end, int base);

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
/* For daemons, which have no other place to say why they stop: with enabled
 * non-zero, a record that the log daemon cannot receive (its socket is
 * missing or refuses it) is written to standard error instead of being lost.
 * Off by default; a full log daemon queue still drops records silently. */
TAVIX_API void SetLogFallbackToStderr(int enabled);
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
/* The log settings as the log daemon sees them: a missing file reads as the
 * defaults (1, nothing logged); otherwise as ReadOxLogConfig. */
TAVIX_API int ReadOxLogConfigOrDefaults(OxLogConfig *config);
TAVIX_API void InitOxTimeConfigDefaults(OxTimeConfig *config);
TAVIX_API int ReadOxTimeConfig(OxTimeConfig *config);
TAVIX_API int WriteOxTimeConfig(const OxTimeConfig *config);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(LogRecord) == 560, "LogRecord is 560 bytes");
static_assert(sizeof(OxLogConfig) == 584, "OxLogConfig is 584 bytes");
static_assert(sizeof(OxTimeConfig) == 608, "OxTimeConfig is 608 bytes");

#include <string>

/* ParseCountedUInt without the end position. */
inline unsigned long ParseCountedUInt(const char *text, size_t length, int base) {
    return ParseCountedUInt(text, length, nullptr, base);
}

/* TavixRootPath for C++ programs: the host path of an appliance path under
 * the root prefix, or "" when it does not fit a path. */
inline std::string TavixRootedPath(const char *path) {
    char out[4096];
    return TavixRootPath(path, out, sizeof out) ? std::string(out) : std::string();
}
#endif

#endif /* TAVIX_BASE_H */
