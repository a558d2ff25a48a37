// test_keys.cpp - a fresh RSA key pair per test.
#include "test_keys.h"

#include <memory>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "temp_root.h"

namespace tavixtest {

namespace {

// An RSA key pair is generated in memory and returned as PEM text for both halves plus DER for the
// public one; the installing variant also writes the public PEM into the test's root. Both PEM
// forms are written to memory BIOs and copied out here, because a BIO keeps ownership of its
// buffer and frees it with itself.
std::string BioText(BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(n));
}

}  // namespace

TestKeyPair MakeTestKeyPair(unsigned bits) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(bits), EVP_PKEY_free);
    if (!key) throw std::runtime_error("RSA key generation failed");
    std::unique_ptr<BIO, decltype(&BIO_free)> pub(BIO_new(BIO_s_mem()), BIO_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> priv(BIO_new(BIO_s_mem()), BIO_free);
    if (!pub || !priv || PEM_write_bio_PUBKEY(pub.get(), key.get()) != 1 ||
        PEM_write_bio_PrivateKey(priv.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        throw std::runtime_error("writing the test key failed");
    TestKeyPair pair;
    pair.publicPem = BioText(pub.get());
    pair.privatePem = BioText(priv.get());
    unsigned char* der = nullptr;
    // With der null, i2d_PUBKEY allocates the buffer itself, so it has to be released with
    // OPENSSL_free once copied.
    int n = i2d_PUBKEY(key.get(), &der);
    if (n <= 0) throw std::runtime_error("DER encoding of the test key failed");
    pair.publicDer.assign(der, der + n);
    OPENSSL_free(der);
    return pair;
}

TestKeyPair InstallTestPublicKey(const TempRoot& root, unsigned bits) {
    TestKeyPair pair = MakeTestKeyPair(bits);
    root.writeFile("/usr/share/ox_key/public.pem", pair.publicPem);
    return pair;
}

}  // namespace tavixtest
