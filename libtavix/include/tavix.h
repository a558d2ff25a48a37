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
TAVIX_API void AddMsToTimespec(struct timespec *ts, uint64_t ms);
/* An unsigned number from a counted text that need not be NUL-terminated;
 * at most 15 characters are looked at. */
TAVIX_API unsigned long ParseCountedUInt(const char *text, size_t length, int base);

/* Library version: 1, 0, 15, 0 and "1.0.15.0". */
TAVIX_API extern const uint32_t g_TapVersion[4];
TAVIX_API extern const char g_szTapVersion[];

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

TAVIX_API int OpenFileReadLock(const char *path);
TAVIX_API int OpenFileWriteLock(const char *path, int truncate);
TAVIX_API int OpenFileReadWriteLock(const char *path);
TAVIX_API int WriteBufferToFile(const char *path, const void *data, size_t length, int truncate);
TAVIX_API int ReadBufferFromFile(const char *path, void *buffer, size_t size);
TAVIX_API int ReadIntegerFromFile(const char *path, unsigned long *out);
TAVIX_API int CopyFile(const char *from, const char *to);
TAVIX_API int MakeTempFileName(char *buffer, const char *prefix, const char *extension);

TAVIX_API int OpenBufferedFile(BufferedFile *file, const char *path, uint32_t mode);
TAVIX_API int CloseBufferedFile(BufferedFile *file, int writeBack);
TAVIX_API int ResizeBufferedFile(BufferedFile *file, int newLength);
TAVIX_API int WriteBufferedFileLine(BufferedFile *file, const char *format, ...) TAVIX_PRINTF(2, 3);
TAVIX_API void IterateBufferedFileLines(BufferedFile *file, BufferedFileLineFn callback, void *user);
TAVIX_API void IterateBufferedFileProperties(BufferedFile *file, BufferedFilePropertyFn callback, void *user);
TAVIX_API void IterateBufferedFileDelimited(BufferedFile *file, BufferedFileFieldFn callback, void *user);

/* ======================================================================
 * Alerts store
 * ====================================================================== */

/* ======================================================================
 * Log and time configuration files
 * ====================================================================== */

/* ======================================================================
 * Tap record files, filters, rules and layouts stores
 * ====================================================================== */

/* ======================================================================
 * Compiled layout image
 * ====================================================================== */

/* ======================================================================
 * Daemon client, wire protocol and device handle
 * ====================================================================== */

/* ======================================================================
 * Root-access password and key context
 * ====================================================================== */

/* ======================================================================
 * Daemon shared memory: counters and firmware transfer segments
 * ====================================================================== */

/* ======================================================================
 * Filter language: expression tree, scanner, parser, checker
 * ====================================================================== */

/* ======================================================================
 * Filter language: hardware filter array, compiler, node filters
 * ====================================================================== */

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(LogRecord) == 560, "LogRecord is 560 bytes");
#endif

#endif /* TAVIX_H */
