/* tavix_firmware.h - firmware transfer: a firmware file handed to the
 * hardware daemon through the three-slot ring of segment 'F'.
 *
 * The uploading program calls BeginFirmwareUpdateTransfer with the file's
 * size, SendFirmwareUpdateTransfer for each piece of at most
 * FIRMWARE_CHUNK_MAX bytes (the first piece marked first: its 72-byte header
 * is checked and its key block replaced by the plain file key), then
 * EndFirmwareUpdateTransfer (2: the file is handed on), and
 * CancelFirmwareUpdateTransfer when reading or relaying fails. Once the
 * daemon reports valid firmware (firmware status event), ApplyFirmwareUpdate
 * starts the update. The segment layout is FirmwareTransferShared (tavix.h).
 * Included by tavix.h. */
#ifndef TAVIX_FIRMWARE_H
#define TAVIX_FIRMWARE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FIRMWARE_CHUNK_MAX 3932u
#define FIRMWARE_QUEUE_ATTEMPTS 75
#define FIRMWARE_QUEUE_RETRY_MS 15
#define FIRMWARE_PUBLIC_KEY_FILE "/usr/share/ox_key/public.pem"

/* FirmwareFileHeader, the first 72 bytes of every firmware file:
 *
 *   offset  size  field
 *        0     4  magic "OXFW"
 *        4     2  version, u16 little-endian, 1
 *        6     1  flags: bit 0 key decrypted (clear as shipped); bits 1-7 passed through
 *        7     1  mark, non-zero (its meaning is the switch board's)
 *        8    64  key block: one RSA block (PKCS#1 v1.5 type 1, the maker's
 *                 private key) holding the 24-byte file key; once decrypted,
 *                 bytes 8-31 hold the key and 32-71 the rest of the old block
 */
#define FIRMWARE_HEADER_SIZE 72u
#define FIRMWARE_KEY_BLOCK_OFFSET 8u
#define FIRMWARE_KEY_BLOCK_SIZE 64u
#define FIRMWARE_FILE_KEY_SIZE 24u
#define FIRMWARE_HEADER_KEY_DECRYPTED 0x01u

typedef struct FirmwareFileHeader {
    char magic[4];
    uint8_t version[2];
    uint8_t flags;
    uint8_t mark;
    uint8_t keyBlock[FIRMWARE_KEY_BLOCK_SIZE];
} FirmwareFileHeader;

struct TavixHandle;

/* 1 when the daemon opened the ring (totalSize then holds totalSize). */
TAVIX_API int BeginFirmwareUpdateTransfer(struct TavixHandle *handle, uint32_t totalSize);
/* 1 when the piece is in the ring. The caller's bytes are not changed. */
TAVIX_API int SendFirmwareUpdateTransfer(struct TavixHandle *handle, const void *data, uint32_t length, int first);
/* 2 once the end-of-data bit is set; 0 without a firmware segment. */
TAVIX_API int EndFirmwareUpdateTransfer(struct TavixHandle *handle);
TAVIX_API void CancelFirmwareUpdateTransfer(struct TavixHandle *handle);
/* 1 when the daemon queued the apply for the switch board. */
TAVIX_API int ApplyFirmwareUpdate(struct TavixHandle *handle);

#ifdef __cplusplus
}
#endif

#endif
