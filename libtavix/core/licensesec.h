// licensesec.h - the process-wide RSA key context and its raw RSA steps.
//
// The exported calls (LicenseSecInit, the root password block) are in
// tavix.h; the firmware header check uses the RSA steps here with the same
// key.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavix {

// True while a key context is loaded.
bool HaveKeyContext();
// The key's size in bytes (the RSA modulus), 0 without a context.
size_t KeyContextSize();

// PKCS#1 v1.5 with the context's key: a private key encrypts (signs) and
// decrypts, a public key encrypts and decrypts (recovers). out holds at least
// KeyContextSize() bytes; *outLength gets the result's length. False when
// there is no context or the RSA step fails. Note that a private-key
// decryption of a damaged block may yield random bytes instead of failing.
bool RsaEncryptWithKey(const uint8_t* in, size_t inLength, uint8_t* out, size_t outSize, size_t* outLength);
bool RsaDecryptWithKey(const uint8_t* in, size_t inLength, uint8_t* out, size_t outSize, size_t* outLength);

}  // namespace tavix
