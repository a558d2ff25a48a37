// licensesec.cpp - root-access password and the process-wide RSA key context.
//
// The shell opens a root login for the maker's support by setting a random
// password and showing it only as a block that the maker's private key can
// read: the password RSA-encrypted with the public key, in base64 between
// two marker lines. The key context is loaded once per process when the
// device handle is initialised and is only read until it is released.
#include "core/licensesec.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "tavix.h"

namespace tavix {

namespace {

// One per process; set up by LicenseSecInit, torn down by LicenseSecCleanup.
struct KeyContext {
    uint32_t isPrivate;
    char keyName[512];
    EVP_PKEY* key;
};
KeyContext* g_pKeyContext = nullptr;

constexpr char kMemoryKeyName[] = "<memory>";
constexpr std::string_view kBeginMarker = "================== Oxvane Root Password Begin ==================";
constexpr std::string_view kEndMarker = "=================== Oxvane Root Password End ===================";
static_assert(kBeginMarker.size() == 64 && kEndMarker.size() == 64, "marker lines are 64 characters");
static_assert(LICENSE_BLOCK_OVERHEAD == 2 * (64 + 1) + 1, "two marker lines with newlines and the NUL");

// The password characters "!" to "~".
constexpr unsigned kFirstChar = 33;
constexpr unsigned kCharCount = 94;

struct BioFree {
    void operator()(BIO* b) const { BIO_free_all(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// Bytes that held secrets are wiped before they are released.
struct SecretBuffer {
    explicit SecretBuffer(size_t n) : bytes(n) {}
    ~SecretBuffer() {
        if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    }
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;
    std::vector<uint8_t> bytes;
};

// No key file of ours is protected by a pass phrase; never ask for one on
// the terminal.
int NoPassphrase(char*, int, int, void*) { return -1; }

bool AllocKeyContext() {
    if (g_pKeyContext != nullptr) return false;
    g_pKeyContext = static_cast<KeyContext*>(std::calloc(1, sizeof(KeyContext)));
    // OpenSSL 3 registers its ciphers and digests itself.
    return g_pKeyContext != nullptr;
}

EVP_PKEY* ReadKey(BIO* bio, bool pem, uint32_t isPrivate) {
    EVP_PKEY* key;
    if (pem)
        key = isPrivate ? PEM_read_bio_PrivateKey(bio, nullptr, NoPassphrase, nullptr)
                        : PEM_read_bio_PUBKEY(bio, nullptr, NoPassphrase, nullptr);
    else
        key = d2i_PUBKEY_bio(bio, nullptr);  // a DER file always holds a public key
    if (key != nullptr && !EVP_PKEY_is_a(key, "RSA")) {
        EVP_PKEY_free(key);
        key = nullptr;
    }
    if (key == nullptr) ERR_print_errors_fp(stderr);
    return key;
}

bool StoreKey(EVP_PKEY* key, uint32_t isPrivate, const char* name) {
    if (key == nullptr) return false;
    g_pKeyContext->key = key;
    g_pKeyContext->isPrivate = isPrivate ? 1 : 0;
    std::strncpy(g_pKeyContext->keyName, name, sizeof g_pKeyContext->keyName - 1);
    return true;
}

bool LoadRsaKeyFile(const char* path, uint32_t isPrivate) {
    BioPtr bio(BIO_new_file(path, "rb"));
    if (!bio) {
        ERR_print_errors_fp(stderr);
        return false;
    }
    std::string_view p(path);
    const bool pem = p.find(".pem") != std::string_view::npos || p.find(".PEM") != std::string_view::npos;
    // A DER file yields a public key whatever the caller asked for.
    return StoreKey(ReadKey(bio.get(), pem, isPrivate), pem ? isPrivate : 0, path);
}

bool LoadRsaKeyBuffer(const void* data, size_t length, uint32_t isPrivate, uint32_t isPem) {
    if (data == nullptr || length == 0 || length > 0x7FFFFFFF) return false;
    BioPtr bio(BIO_new_mem_buf(data, static_cast<int>(length)));
    if (!bio) return false;
    return StoreKey(ReadKey(bio.get(), isPem != 0, isPrivate), isPem ? isPrivate : 0, kMemoryKeyName);
}

void SetError(int* error, int code) {
    if (error != nullptr) *error = code;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

}  // namespace

bool HaveKeyContext() { return g_pKeyContext != nullptr && g_pKeyContext->key != nullptr; }

size_t KeyContextSize() {
    if (!HaveKeyContext()) return 0;
    int n = EVP_PKEY_get_size(g_pKeyContext->key);
    return n > 0 ? static_cast<size_t>(n) : 0;
}

namespace {

// One PKCS#1 v1.5 operation of EVP: its set-up and its run share a shape.
struct RsaStep {
    int (*init)(EVP_PKEY_CTX*);
    int (*run)(EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*, size_t);
};
// A private key's "encryption" is a PKCS#1 type 1 block over the raw input
// (a signature without a digest); a public key's "decryption" recovers it.
constexpr RsaStep kPublicEncrypt = {EVP_PKEY_encrypt_init, EVP_PKEY_encrypt};
constexpr RsaStep kPrivateEncrypt = {EVP_PKEY_sign_init, EVP_PKEY_sign};
constexpr RsaStep kPrivateDecrypt = {EVP_PKEY_decrypt_init, EVP_PKEY_decrypt};
constexpr RsaStep kPublicDecrypt = {EVP_PKEY_verify_recover_init, EVP_PKEY_verify_recover};

bool RunRsaStep(const RsaStep& step, const uint8_t* in, size_t inLength, uint8_t* out, size_t outSize,
                size_t* outLength) {
    if (!HaveKeyContext() || outSize < KeyContextSize()) return false;
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(g_pKeyContext->key, nullptr));
    size_t n = outSize;
    if (!ctx || step.init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        step.run(ctx.get(), out, &n, in, inLength) != 1)
        return false;
    *outLength = n;
    return true;
}

}  // namespace

bool RsaEncryptWithKey(const uint8_t* in, size_t inLength, uint8_t* out, size_t outSize, size_t* outLength) {
    if (!HaveKeyContext()) return false;
    return RunRsaStep(g_pKeyContext->isPrivate ? kPrivateEncrypt : kPublicEncrypt, in, inLength, out, outSize,
                      outLength);
}

bool RsaDecryptWithKey(const uint8_t* in, size_t inLength, uint8_t* out, size_t outSize, size_t* outLength) {
    if (!HaveKeyContext()) return false;
    return RunRsaStep(g_pKeyContext->isPrivate ? kPrivateDecrypt : kPublicDecrypt, in, inLength, out, outSize,
                      outLength);
}

}  // namespace tavix

using tavix::g_pKeyContext;

extern "C" {

int LicenseSecInit(const char* path, uint32_t isPrivate) {
    if (path == nullptr || !tavix::AllocKeyContext()) return 0;
    if (!tavix::LoadRsaKeyFile(path, isPrivate)) {
        LicenseSecCleanup();
        return 0;
    }
    return 1;
}

int LicenseSecInitFromBuffer(const void* data, size_t length, uint32_t isPrivate, uint32_t isPem) {
    if (!tavix::AllocKeyContext()) return 0;
    if (!tavix::LoadRsaKeyBuffer(data, length, isPrivate, isPem)) {
        LicenseSecCleanup();
        return 0;
    }
    return 1;
}

void LicenseSecCleanup(void) {
    // Only what the context owns: OpenSSL's own state serves other threads.
    if (g_pKeyContext == nullptr) return;
    EVP_PKEY_free(g_pKeyContext->key);
    OPENSSL_cleanse(g_pKeyContext, sizeof *g_pKeyContext);
    std::free(g_pKeyContext);
    g_pKeyContext = nullptr;
}

int CreateRandomPassword(char* buffer, size_t length) {
    if (buffer == nullptr || length == 0) return 0;
    // Bytes from 188 up are redrawn, so that every character is equally likely.
    constexpr unsigned kLimit = 256 - 256 % tavix::kCharCount;
    tavix::SecretBuffer pool(64);
    size_t used = pool.bytes.size();
    for (size_t i = 0; i < length;) {
        if (used == pool.bytes.size()) {
            if (RAND_bytes(pool.bytes.data(), static_cast<int>(pool.bytes.size())) != 1) {
                OPENSSL_cleanse(buffer, length);
                buffer[0] = '\0';
                return 0;
            }
            used = 0;
        }
        unsigned b = pool.bytes[used++];
        if (b >= kLimit) continue;
        buffer[i++] = static_cast<char>(tavix::kFirstChar + b % tavix::kCharCount);
    }
    buffer[length] = '\0';
    return 1;
}

int LicenseEncryptPassword(const char* password, char* buffer, size_t size, int* error) {
    if (password == nullptr || buffer == nullptr) {
        tavix::SetError(error, LICENSE_ERROR_ARGUMENT);
        return 0;
    }
    if (!tavix::HaveKeyContext()) {
        tavix::SetError(error, LICENSE_ERROR_NO_KEY);
        return 0;
    }
    const size_t keySize = tavix::KeyContextSize();
    const size_t length = std::strlen(password);
    // PKCS#1 v1.5 padding takes 11 bytes of the key's size.
    if (length > keySize || length + 11 > keySize) {
        tavix::SetError(error, LICENSE_ERROR_ARGUMENT);
        return 0;
    }
    std::vector<uint8_t> cipher(keySize);
    size_t cipherLength = 0;
    if (!tavix::RsaEncryptWithKey(reinterpret_cast<const uint8_t*>(password), length, cipher.data(), cipher.size(),
                                  &cipherLength)) {
        tavix::SetError(error, LICENSE_ERROR_MEMORY);
        return 0;
    }
    tavix::BioPtr chain(BIO_new(BIO_f_base64()));
    BIO* mem = BIO_new(BIO_s_mem());
    if (!chain || mem == nullptr) {
        BIO_free(mem);
        tavix::SetError(error, LICENSE_ERROR_MEMORY);
        return 0;
    }
    BIO_push(chain.get(), mem);
    if (BIO_write(chain.get(), cipher.data(), static_cast<int>(cipherLength)) != static_cast<int>(cipherLength) ||
        BIO_flush(chain.get()) != 1) {
        tavix::SetError(error, LICENSE_ERROR_MEMORY);
        return 0;
    }
    char* text = nullptr;
    long textLength = BIO_get_mem_data(mem, &text);
    if (textLength <= 0 || text == nullptr) {
        tavix::SetError(error, LICENSE_ERROR_MEMORY);
        return 0;
    }
    const size_t n = static_cast<size_t>(textLength);
    if (size < n + LICENSE_BLOCK_OVERHEAD) {
        tavix::SetError(error, LICENSE_ERROR_MEMORY);
        return 0;
    }
    char* out = buffer;
    std::memcpy(out, tavix::kBeginMarker.data(), tavix::kBeginMarker.size());
    out += tavix::kBeginMarker.size();
    *out++ = '\n';
    std::memcpy(out, text, n);
    out += n;
    std::memcpy(out, tavix::kEndMarker.data(), tavix::kEndMarker.size());
    out += tavix::kEndMarker.size();
    *out++ = '\n';
    *out = '\0';
    return 1;
}

int CreateEncryptedPasswordBuffer(const char* password, char* buffer, size_t size) {
    int error = 0;
    if (LicenseEncryptPassword(password, buffer, size, &error)) return 1;
    OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Error creating encrypted password buffer: %d", error);
    return 0;
}

int LicenseDecryptPassword(const char* block, char* buffer, size_t size, int* error) {
    if (block == nullptr || buffer == nullptr || error == nullptr || size == 0) {
        tavix::SetError(error, LICENSE_ERROR_ARGUMENT);
        return 0;
    }
    if (!tavix::HaveKeyContext()) {
        *error = LICENSE_ERROR_NO_KEY;
        return 0;
    }
    std::string_view all(block);
    const size_t begin = all.find(tavix::kBeginMarker);
    if (begin == std::string_view::npos) {
        *error = LICENSE_ERROR_ARGUMENT;
        return 0;
    }
    size_t start = begin + tavix::kBeginMarker.size();
    while (start < all.size() && tavix::IsSpace(all[start])) ++start;
    const size_t end = all.find(tavix::kEndMarker, start);
    if (end == std::string_view::npos) {
        *error = LICENSE_ERROR_ARGUMENT;
        return 0;
    }
    const size_t textLength = end - start;
    if (textLength == 0 || textLength > 0x7FFFFFFF) {
        *error = LICENSE_ERROR_DECRYPT;
        return 0;
    }

    // At most as many bytes as the text is long; the RSA step needs exactly
    // one key-sized block.
    std::vector<uint8_t> cipher(textLength);
    tavix::BioPtr chain(BIO_new(BIO_f_base64()));
    BIO* mem = BIO_new_mem_buf(all.data() + start, static_cast<int>(textLength));
    if (!chain || mem == nullptr) {
        BIO_free(mem);
        *error = LICENSE_ERROR_MEMORY;
        return 0;
    }
    BIO_push(chain.get(), mem);
    int decoded = BIO_read(chain.get(), cipher.data(), static_cast<int>(cipher.size()));
    const size_t keySize = tavix::KeyContextSize();
    if (decoded <= 0 || static_cast<size_t>(decoded) != keySize) {
        *error = LICENSE_ERROR_DECRYPT;
        return 0;
    }
    tavix::SecretBuffer plain(keySize);
    size_t plainLength = 0;
    if (!tavix::RsaDecryptWithKey(cipher.data(), keySize, plain.bytes.data(), plain.bytes.size(), &plainLength)) {
        *error = LICENSE_ERROR_DECRYPT;
        return 0;
    }
    if (plainLength + 1 > size) {
        *error = LICENSE_ERROR_ARGUMENT;
        return 0;
    }
    std::memcpy(buffer, plain.bytes.data(), plainLength);
    buffer[plainLength] = '\0';
    return 1;
}

}  // extern "C"
