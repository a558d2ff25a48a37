// hash.cpp - salted slow password hashes that fit the record's 64-byte field.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <cstring>

#include "internal.h"

namespace muren {
namespace {

// Turns a password into one text that carries its own iteration count and salt, so a later check
// can repeat the same derivation. MakePasswordHash writes the form that Parse reads back, and both
// hold the count to the same limits. VerifyPasswordHash parses, derives a key from the given
// password and compares it with the stored one. Derived keys are wiped before their buffers go out
// of use.
constexpr std::string_view kTag = "$p1$";
// Salt and key sizes are multiples of three, which is what keeps their base64 free of padding;
// Decode relies on it.
constexpr size_t kSaltBytes = 12;
constexpr size_t kKeyBytes = 24;
constexpr size_t kSaltText = 16;  // base64 of 12 bytes, no padding
constexpr size_t kKeyText = 32;   // base64 of 24 bytes, no padding
constexpr uint32_t kMinIterations = 1000;
// Has eight digits, so the longest hash is 4 + 8 + 1 + 16 + 1 + 32 = 62 characters, 63 with the
// NUL. A larger limit or longer salt must still fit the field.
constexpr uint32_t kMaxIterations = 10000000;

bool DeriveKey(std::string_view password, const unsigned char* salt, uint32_t iterations,
               unsigned char (&key)[kKeyBytes]) {
    return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, kSaltBytes,
                             static_cast<int>(iterations), EVP_sha256(), kKeyBytes, key) == 1;
}

// Decodes exactly `bytes` bytes from base64 text without padding.
bool Decode(std::string_view text, unsigned char* out, size_t bytes) {
    if (text.size() != bytes / 3 * 4) return false;
    std::array<unsigned char, 64> buffer{};
    int n = EVP_DecodeBlock(buffer.data(), reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    // The count is negative for bad characters and smaller when surrounding blanks were trimmed,
    // so both are refused.
    if (n != static_cast<int>(bytes)) return false;
    std::memcpy(out, buffer.data(), bytes);
    return true;
}

struct ParsedHash {
    uint32_t iterations = 0;
    unsigned char salt[kSaltBytes];
    unsigned char key[kKeyBytes];
};

bool Parse(std::string_view hash, ParsedHash& out) {
    if (hash.substr(0, kTag.size()) != kTag) return false;
    hash.remove_prefix(kTag.size());
    size_t dollar = hash.find('$');
    // At most eight digits, so the sum below cannot overflow. For "$p1$100000$..." the tag is
    // already gone and dollar is 6.
    if (dollar == std::string_view::npos || dollar == 0 || dollar > 8) return false;
    uint64_t iterations = 0;
    for (char c : hash.substr(0, dollar)) {
        if (c < '0' || c > '9') return false;
        iterations = iterations * 10 + static_cast<uint64_t>(c - '0');
    }
    if (iterations < kMinIterations || iterations > kMaxIterations) return false;
    hash.remove_prefix(dollar + 1);
    if (hash.size() != kSaltText + 1 + kKeyText || hash[kSaltText] != '$') return false;
    out.iterations = static_cast<uint32_t>(iterations);
    return Decode(hash.substr(0, kSaltText), out.salt, kSaltBytes) &&
           Decode(hash.substr(kSaltText + 1), out.key, kKeyBytes);
}

}  // namespace

bool PasswordLengthOk(const char* password) {
    if (password == nullptr) return false;
    // Looks one byte past the limit at most, enough to tell a too long password without scanning
    // all of it.
    size_t length = strnlen(password, AUTH_MAX_PASSWORD_LENGTH + 1);
    return length >= 1 && length <= AUTH_MAX_PASSWORD_LENGTH;
}

bool MakePasswordHash(std::string_view password, char (&out)[AUTH_PASSWORD_HASH_SIZE], uint32_t iterations) {
    // Emptied first, so every failure leaves an empty string rather than old content.
    out[0] = '\0';
    if (password.empty() || password.size() > AUTH_MAX_PASSWORD_LENGTH) return false;
    if (iterations < kMinIterations || iterations > kMaxIterations) return false;
    unsigned char salt[kSaltBytes];
    unsigned char key[kKeyBytes];
    if (RAND_bytes(salt, sizeof salt) != 1 || !DeriveKey(password, salt, iterations, key)) {
        OPENSSL_cleanse(key, sizeof key);
        return false;
    }
    unsigned char saltText[kSaltText + 1];
    unsigned char keyText[kKeyText + 1];
    EVP_EncodeBlock(saltText, salt, sizeof salt);
    EVP_EncodeBlock(keyText, key, sizeof key);
    OPENSSL_cleanse(key, sizeof key);
    int n = std::snprintf(out, sizeof out, "%.*s%u$%s$%s", static_cast<int>(kTag.size()), kTag.data(),
                          iterations, reinterpret_cast<char*>(saltText), reinterpret_cast<char*>(keyText));
    // snprintf returns the length it needed without the NUL, so a value equal to the size already
    // means a cut hash.
    if (n < 0 || static_cast<size_t>(n) >= sizeof out) {
        out[0] = '\0';
        return false;
    }
    return true;
}

bool IsWellFormedHash(std::string_view hash) {
    ParsedHash parsed;
    return Parse(hash, parsed);
}

bool VerifyPasswordHash(std::string_view hash, std::string_view password) {
    ParsedHash parsed;
    if (!Parse(hash, parsed)) return false;
    unsigned char key[kKeyBytes];
    // The comparison runs only if the derivation succeeded; otherwise key would hold no result.
    bool ok = DeriveKey(password, parsed.salt, parsed.iterations, key) &&
              CRYPTO_memcmp(key, parsed.key, kKeyBytes) == 0;
    OPENSSL_cleanse(key, sizeof key);
    return ok;
}

void SpendVerificationTime(std::string_view password) {
    // A fixed salt will do because the derived key is thrown away; only the work of
    // kHashIterations rounds counts.
    static const unsigned char salt[kSaltBytes] = {};
    unsigned char key[kKeyBytes];
    DeriveKey(password, salt, kHashIterations, key);
    OPENSSL_cleanse(key, sizeof key);
}

}  // namespace muren
