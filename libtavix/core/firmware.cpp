// firmware.cpp - the library's side of the firmware transfer.
//
// The file reaches the daemon through the three-slot ring of segment 'F': the
// library fills the slot at writeIndex and then moves writeIndex on; the
// daemon's SPI thread copies the slot at readIndex and then moves readIndex
// on. One slot stays empty, so the ring is full when writeIndex + 1 reaches
// readIndex and empty when both are equal. The segment has no lock: flag bits
// change with one atomic operation each, the indices are published with
// release and read with acquire ordering.
#include "core/firmware.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "core/rootpath.h"
#include "tavix.h"

namespace tavix {

namespace {

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

int NoPassphrase(char*, int, int, void*) { return -1; }

// The maker's public key, read afresh for every header check.
std::unique_ptr<EVP_PKEY, PkeyFree> ReadPublicKey() {
    const std::string path = RootPath(FIRMWARE_PUBLIC_KEY_FILE);
    std::unique_ptr<BIO, BioFree> bio(BIO_new_file(path.c_str(), "rb"));
    if (!bio) return nullptr;
    std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, NoPassphrase, nullptr));
    if (key && !EVP_PKEY_is_a(key.get(), "RSA")) key.reset();
    return key;
}

// Recovers the file key from the key block into out (sized to the key, never
// the block itself); the number of bytes recovered, or 0.
size_t RecoverFileKey(EVP_PKEY* key, const uint8_t* block, std::vector<uint8_t>& out) {
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key, nullptr));
    size_t n = out.size();
    if (!ctx || EVP_PKEY_verify_recover_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_verify_recover(ctx.get(), out.data(), &n, block, FIRMWARE_KEY_BLOCK_SIZE) != 1)
        return 0;
    return n;
}

uint8_t LoadFlags(uint8_t& byte) { return std::atomic_ref<uint8_t>(byte).load(std::memory_order_acquire); }

void SetFlag(uint8_t& byte, uint8_t bit) { std::atomic_ref<uint8_t>(byte).fetch_or(bit); }

FirmwareTransferShared* Segment(TavixHandle* h) {
    return h != nullptr ? static_cast<FirmwareTransferShared*>(h->firmwareSegment) : nullptr;
}

// Puts one piece into the ring: up to FIRMWARE_QUEUE_ATTEMPTS looks for a
// free slot. 1 when queued; 0 with the failure logged (and the transfer
// cancelled when the daemon reported an error).
int QueuePiece(TavixHandle* h, FirmwareTransferShared* fw, const uint8_t* data, uint32_t length) {
    std::atomic_ref<uint8_t> readIndex(fw->upload.readIndex);
    std::atomic_ref<uint8_t> writeIndex(fw->upload.writeIndex);
    for (int attempt = 0; attempt < FIRMWARE_QUEUE_ATTEMPTS; ++attempt) {
        uint8_t flags0 = LoadFlags(fw->flags0);
        if ((flags0 & FW_FLAGS0_UPLOAD_ACTIVE) == 0) {
            OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Error upload is no longer active!");
            return 0;
        }
        if (flags0 & FW_FLAGS0_UPLOAD_ERROR) {
            OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Error receiving firmware update!");
            CancelFirmwareUpdateTransfer(h);
            return 0;
        }
        uint8_t w = writeIndex.load(std::memory_order_relaxed);
        uint8_t r = readIndex.load(std::memory_order_acquire);
        // The indices come from shared memory another process writes.
        if (w >= FIRMWARE_SLOT_COUNT || r >= FIRMWARE_SLOT_COUNT) {
            OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Invalid firmware transfer ring (read %u, write %u)", r, w);
            return 0;
        }
        if ((w + 1) % FIRMWARE_SLOT_COUNT != r) {
            FirmwareTransferSlot& slot = fw->slots[w];
            slot.length = length;
            if (length > 0) std::memcpy(slot.data, data, length);
            writeIndex.store(static_cast<uint8_t>((w + 1) % FIRMWARE_SLOT_COUNT), std::memory_order_release);
            return 1;
        }
        SleepMs(FIRMWARE_QUEUE_RETRY_MS);
    }
    OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Unable to queue firmware data in time allowed.");
    return 0;
}

}  // namespace

int CheckFirmwareHeader(uint8_t* header, size_t length) {
    if (header == nullptr || length < FIRMWARE_HEADER_SIZE) return 0;
    const auto* h = reinterpret_cast<const FirmwareFileHeader*>(header);
    uint16_t version = static_cast<uint16_t>(h->version[0] | (h->version[1] << 8));
    if (std::memcmp(h->magic, "OXFW", 4) != 0 || version != 1 || h->mark == 0 ||
        (h->flags & FIRMWARE_HEADER_KEY_DECRYPTED) != 0)
        return 0;
    std::unique_ptr<EVP_PKEY, PkeyFree> key = ReadPublicKey();
    if (!key) {
        OutputLogU(LOG_SEV_FATAL, LOG_CAT_NONE, "Unable to read OX Public Key file!");
        return 0;
    }
    int keySize = EVP_PKEY_get_size(key.get());
    std::vector<uint8_t> plain(keySize > 0 ? static_cast<size_t>(keySize) : FIRMWARE_KEY_BLOCK_SIZE);
    size_t n = RecoverFileKey(key.get(), header + FIRMWARE_KEY_BLOCK_OFFSET, plain);
    int ok = n == FIRMWARE_FILE_KEY_SIZE ? 1 : 0;
    if (ok) {
        std::memcpy(header + FIRMWARE_KEY_BLOCK_OFFSET, plain.data(), FIRMWARE_FILE_KEY_SIZE);
        header[offsetof(FirmwareFileHeader, flags)] |= FIRMWARE_HEADER_KEY_DECRYPTED;
    } else {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Unable to decrypt AES key for file!");
    }
    OPENSSL_cleanse(plain.data(), plain.size());
    return ok;
}

}  // namespace tavix

int BeginFirmwareUpdateTransfer(TavixHandle* h, uint32_t totalSize) {
    QueuedRequest* slot = TavixSendRequest(h, TAVIX_MSG_BEGIN_FIRMWARE_TRANSFER, sizeof(TavixMessageHeader), nullptr);
    if (slot == nullptr) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Unable to begin firmware update");
        return 0;
    }
    // A refusal is logged by the daemon, which knows why.
    if (!TavixWaitForResponse(h, slot, nullptr, 0)) return 0;
    FirmwareTransferShared* fw = tavix::Segment(h);
    if (fw != nullptr) std::atomic_ref<uint32_t>(fw->upload.totalSize).store(totalSize);
    return 1;
}

int SendFirmwareUpdateTransfer(TavixHandle* h, const void* data, uint32_t length, int first) {
    FirmwareTransferShared* fw = tavix::Segment(h);
    if (fw == nullptr) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Invalid shared memory pointer");
        return 0;
    }
    if (length > FIRMWARE_CHUNK_MAX || (data == nullptr && length > 0)) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Invalid data size!");
        return 0;
    }
    if (!first) return tavix::QueuePiece(h, fw, static_cast<const uint8_t*>(data), length);

    // The first piece goes into the ring with its header rewritten; the
    // caller's bytes stay as they are, and the copy holding the plain file
    // key is wiped once it is in the ring.
    uint8_t piece[FIRMWARE_CHUNK_MAX];
    if (length > 0) std::memcpy(piece, data, length);
    int ok = 0;
    if (!tavix::CheckFirmwareHeader(piece, length)) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Invalid file header!");
        CancelFirmwareUpdateTransfer(h);
    } else {
        ok = tavix::QueuePiece(h, fw, piece, length);
    }
    OPENSSL_cleanse(piece, sizeof piece);
    return ok;
}

int EndFirmwareUpdateTransfer(TavixHandle* h) {
    FirmwareTransferShared* fw = tavix::Segment(h);
    if (fw == nullptr) return 0;
    tavix::SetFlag(fw->flags0, FW_FLAGS0_END_OF_DATA);
    return 2;
}

void CancelFirmwareUpdateTransfer(TavixHandle* h) {
    bool cancelled = false;
    uint8_t* buffer = TavixGetSendBuffer(h);
    if (buffer != nullptr) {
        std::memset(buffer, 0, sizeof(TavixMessageHeader));
        QueuedRequest* slot = TavixSendFilledRequest(h, TAVIX_MSG_CANCEL_FIRMWARE_TRANSFER, sizeof(TavixMessageHeader));
        if (slot == nullptr) OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Unable to cancel firmware update transfer");
        else cancelled = TavixWaitForResponse(h, slot, nullptr, 0) == 1;
    }
    if (cancelled) {
        WriteAlert(ALERT_SEV_WARNING, "Firmware update transfer canceled.");
        return;
    }
    OutputLogU(LOG_SEV_WARN, LOG_CAT_NONE, "Unable to terminate firmware update");
    WriteAlert(ALERT_SEV_ERROR, "Firmware update transfer failed to cancel, please reboot the system.");
}

int ApplyFirmwareUpdate(TavixHandle* h) {
    QueuedRequest* slot = TavixSendRequest(h, TAVIX_MSG_APPLY_FIRMWARE, sizeof(TavixMessageHeader), nullptr);
    if (slot == nullptr) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Unable to apply firmware update!");
        return 0;
    }
    return TavixWaitForResponse(h, slot, nullptr, 0);
}
