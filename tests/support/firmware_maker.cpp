// firmware_maker.cpp - shipped-form firmware files and status page
// certificates, made at test time.
#include "firmware_maker.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <unistd.h>

namespace tavixtest {

namespace {

// Makes signed firmware images out of plain-key ones, spoils them in chosen ways, and produces a
// one-day certificate with its key. ProtectFirmwareFile works on a copy, in which the block from
// SignBlock overwrites the plain key. DamageFirmwareFile takes a finished image and changes one
// property of it. The key block fills bytes 8 to 71, so the body starts right behind it at 72.
constexpr size_t kHeaderSize = 72, kKeyOffset = 8, kKeySize = 24, kBlockSize = 64;

std::vector<uint8_t> SignBlock(const uint8_t* key, const std::string& privatePem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(privatePem.data(), static_cast<int>(privatePem.size())),
                                                  BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
    if (!pkey) throw std::runtime_error("test private key unreadable");
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr),
                                                                    EVP_PKEY_CTX_free);
    std::vector<uint8_t> block(static_cast<size_t>(EVP_PKEY_get_size(pkey.get())));
    size_t n = block.size();
    // No digest is set on the context, so the 24 key bytes are padded and signed as they are, and
    // the matching public key can recover them. n goes in as the buffer's capacity and comes back
    // as the length written.
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_sign(ctx.get(), block.data(), &n, key, kKeySize) != 1)
        throw std::runtime_error("signing the file key failed");
    block.resize(n);
    return block;
}

}  // namespace

std::vector<uint8_t> ProtectFirmwareFile(const std::vector<uint8_t>& plainKeyFile, const std::string& privatePem) {
    if (plainKeyFile.size() < kHeaderSize) throw std::runtime_error("not a firmware file");
    std::vector<uint8_t> file = plainKeyFile;
    std::vector<uint8_t> block = SignBlock(file.data() + kKeyOffset, privatePem);
    // Checked before the copy because a larger block would run into the body: a 2048-bit key gives
    // 256 bytes, ending at offset 264 instead of 72.
    if (block.size() != kBlockSize) throw std::runtime_error("the test key must be 512 bits");
    std::copy(block.begin(), block.end(), file.begin() + kKeyOffset);
    file[6] &= static_cast<uint8_t>(~0x01u);
    return file;
}

std::vector<uint8_t> DamageFirmwareFile(std::vector<uint8_t> file, FirmwareDamage damage) {
    switch (damage) {
        case FirmwareDamage::ShortHeader: file.resize(kHeaderSize - 1); break;
        case FirmwareDamage::BadMagic: file[3] = 'X'; break;
        case FirmwareDamage::Version2: file[4] = 2; break;
        case FirmwareDamage::KeyFlagSet: file[6] |= 0x01; break;
        case FirmwareDamage::MarkZero: file[7] = 0; break;
        case FirmwareDamage::WrongKey: file[kKeyOffset + 10] ^= 0x5A; break;
        // Touches index 72 + 20 = 92, so the image must have at least 93 bytes.
        case FirmwareDamage::BodyByte: file[kHeaderSize + 20] ^= 0x01; break;
    }
    return file;
}

std::string MakeTestCertificatePem() {
    char dir[] = "/tmp/tvcertXXXXXX";
    if (mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp");
    std::string d = dir;
    std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=tavix-test "
                          "-addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout '" + d +
                          "/k.pem' -out '" + d + "/c.pem' >/dev/null 2>&1";
    // The result is judged only after the cleanup below, so a failed command still gets its
    // temporary files removed.
    int rc = std::system(command.c_str());
    std::string pem;
    // The certificate comes before its key in the text. Each file is unlinked once read, since
    // rmdir needs an empty directory.
    for (const char* name : {"/c.pem", "/k.pem"}) {
        FILE* f = std::fopen((d + name).c_str(), "r");
        if (f == nullptr) continue;
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) pem.append(buffer, n);
        std::fclose(f);
        unlink((d + name).c_str());
    }
    rmdir(dir);
    if (rc != 0 || pem.empty()) throw std::runtime_error("openssl could not make a certificate");
    return pem;
}

}  // namespace tavixtest
