/*
 * tavix_backup.h - backup and restore of the appliance's configuration.
 *
 * A backup is a gzip-compressed tar archive of "/var/auth", "/var/hwconfig",
 * "/var/kelsh" and "/var/veltro" (member names relative to "/", so they
 * begin with var/auth, var/hwconfig, var/kelsh or var/veltro), immediately
 * followed by the 20 bytes "type:config-file v1 " (last byte a space, no
 * NUL). A restore arrives in chunks, is checked whole (gzip mark, trailer,
 * every member) and only then applied.
 */
#ifndef TAVIX_BACKUP_H
#define TAVIX_BACKUP_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef TAVIX_API
#define TAVIX_API __attribute__((visibility("default")))
#endif

#define BACKUP_TRAILER "type:config-file v1 "
#define BACKUP_TRAILER_SIZE 20
#define BACKUP_PIECE_SIZE 512
#define RESTORE_TEMP_TEMPLATE "/tmp/restoreXXXXXX"
#define RESTORE_PATH_SIZE 252

/* Receives the backup: pieces of at most 512 bytes, then the 20 trailer
 * bytes as one last piece. Its result is not looked at. */
typedef int (*BackupWriterFn)(void *user, const void *data, int length);

/* One chunked restore; caller-owned, zeroed by BeginRestoreBackupFile.
 * Callers never read its fields. */
typedef struct RestoreBackupState {
    int32_t fd;                       /* the temporary file, -1 when closed */
    char path[RESTORE_PATH_SIZE];     /* its name, from "/tmp/restoreXXXXXX" */
    int32_t failed;                   /* set once a chunk failed */
    int32_t expectMagic;              /* 1 until the first non-empty chunk */
    int32_t tailLength;               /* 0 to 20 */
    uint8_t tail[BACKUP_TRAILER_SIZE];/* the last bytes received */
} RestoreBackupState;

/* Streams a backup to the writer. 1 when the whole archive and the trailer
 * went out; 0 (logged) for no writer or when a file could not be read, in
 * which case the trailer is not sent, so the partial stream never restores. */
TAVIX_API int CreateBackupFile(BackupWriterFn writer, void *user);

/* Starts a chunked restore: an exclusive 0600 temporary file. */
TAVIX_API int BeginRestoreBackupFile(RestoreBackupState *state);
/* Appends a chunk; the first must begin with the gzip mark 1F 8B. Any
 * failure removes the temporary file and fails every later call. */
TAVIX_API int RestoreBackupFileBytes(RestoreBackupState *state, const void *data, int length);
/* Checks the trailer, the gzip stream and every member, extracting into a
 * private staging directory; only when all of it is sound does it replace
 * the configuration (the saved filters, rules and layouts and "/var/kelsh"
 * are emptied, the rest overlaid). On 0 the configuration is as it was,
 * unless replacing itself failed part way (logged). The temporary file and
 * the staging directory are removed in every case. */
TAVIX_API int EndRestoreBackupFile(RestoreBackupState *state);
/* Abandons a chunked restore and removes its temporary file. */
TAVIX_API void CancelRestoreBackupFile(RestoreBackupState *state);
/* A whole backup in memory, with the same checks as a chunked restore. */
TAVIX_API int RestoreBackupFile(const void *data, size_t length);

#ifdef __cplusplus
}
static_assert(sizeof(RestoreBackupState) == 288, "RestoreBackupState is 288 bytes");
#endif

#endif /* TAVIX_BACKUP_H */
