// firmware_file.cpp - reads and writes the board's firmware file body.
#include "firmware_file.h"

#include <openssl/evp.h>

#include <cstring>

#include "spi_packet.h"

namespace sb {

namespace {

using Digest = std::array<uint8_t, kFirmwareDigestSize>;

// Hashes the key first and the body after it in one SHA-256 run, so the same body under another
// key gives another digest. Reader and builder both call this, which keeps the order equal on both
// sides.
Digest BodyDigest(const uint8_t* key, const uint8_t* body, size_t length) {
    Digest d{};
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned int n = 0;
    if (ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
        EVP_DigestUpdate(ctx, key, kFirmwareKeySize) == 1 && EVP_DigestUpdate(ctx, body, length) == 1)
        EVP_DigestFinal_ex(ctx, d.data(), &n);
    EVP_MD_CTX_free(ctx);
    return d;
}

// Writes at the buffer's old end: 8 header bytes, then the data. It keeps an offset and not a
// pointer because resize may move the buffer. A 10-byte image adds 18 bytes.
void AppendSection(std::vector<uint8_t>& out, uint32_t kind, const uint8_t* data, size_t length) {
    size_t at = out.size();
    out.resize(at + 8 + length);
    spi::Put32(out.data(), at, kind);
    spi::Put32(out.data(), at + 4, static_cast<uint32_t>(length));
    if (length > 0) std::memcpy(out.data() + at + 8, data, length);
}

}  // namespace

VersionRecord MakeVersionRecord(uint32_t a, uint32_t b, uint32_t c, uint32_t d,
                                const std::array<uint16_t, 5>& extended) {
    VersionRecord r{};
    spi::Put32(r.data(), 0, a);
    spi::Put32(r.data(), 4, b);
    spi::Put32(r.data(), 8, c);
    spi::Put32(r.data(), 12, d);
    // The parts land at 16, 18, 20, 22 and 24; bytes 26 to 31 keep the zeros from the initializer.
    for (size_t i = 0; i < extended.size(); ++i) spi::Put16(r.data(), 16 + 2 * i, extended[i]);
    return r;
}

bool ParseFirmwareFile(const std::vector<uint8_t>& file, FirmwareImage* image, std::string* why) {
    auto fail = [&](const char* text) {
        if (why != nullptr) *why = text;
        return false;
    };
    // The smallest size is 72 + 4 + 32 = 108 bytes. The reads of the header and the section count
    // below, and the subtraction for bodyLength, rely on it.
    if (file.size() < kFirmwareHeaderSize + 4 + kFirmwareDigestSize) return fail("file too short");
    if (std::memcmp(file.data(), "OXFW", 4) != 0 || spi::Get16(file.data(), 4) != 1 || file[7] == 0)
        return fail("bad header");
    // Checked before the digest, because a key block that is still encrypted would otherwise show
    // up as a mere mismatch.
    if ((file[6] & 0x01) == 0) return fail("file key not decrypted");

    const uint8_t* body = file.data() + kFirmwareHeaderSize;
    size_t bodyLength = file.size() - kFirmwareHeaderSize - kFirmwareDigestSize;
    Digest expected = BodyDigest(file.data() + kFirmwareKeyOffset, body, bodyLength);
    if (std::memcmp(expected.data(), body + bodyLength, kFirmwareDigestSize) != 0) return fail("digest mismatch");

    // Filled locally and moved out at the end, so a failed parse leaves the caller's image as it
    // was.
    FirmwareImage out;
    uint32_t count = spi::Get32(body, 0);
    if (count == 0 || count > kMaxFirmwareSections) return fail("bad section count");
    size_t pos = 4;
    bool seen[5] = {};
    for (uint32_t i = 0; i < count; ++i) {
        // pos never passes bodyLength, so this subtraction cannot wrap; comparing with the bytes
        // left also avoids adding a huge length to pos.
        if (bodyLength - pos < 8) return fail("section runs past the end");
        uint32_t kind = spi::Get32(body, pos);
        uint64_t length = spi::Get32(body, pos + 4);
        pos += 8;
        if (length > bodyLength - pos) return fail("section runs past the end");
        // The range test must come first, since seen has indexes 0 to 4. As a repeated kind is
        // refused, a count above 4 never gets through, though the limit is 8.
        if (kind < FW_SECTION_VERSION || kind > FW_SECTION_SWITCH || seen[kind]) return fail("bad section kind");
        seen[kind] = true;
        const uint8_t* data = body + pos;
        switch (kind) {
            case FW_SECTION_VERSION:
                if (length != kVersionRecordSize) return fail("bad version record");
                std::memcpy(out.version.data(), data, kVersionRecordSize);
                break;
            case FW_SECTION_KERNEL: out.kernel.assign(data, data + length); break;
            case FW_SECTION_ROOTFS: out.rootfs.assign(data, data + length); break;
            default: out.switchImage.assign(data, data + length); break;
        }
        pos += static_cast<size_t>(length);
    }
    if (pos != bodyLength) return fail("bytes after the last section");
    if (!seen[FW_SECTION_VERSION]) return fail("no version record");
    if (image != nullptr) *image = std::move(out);
    return true;
}

std::vector<uint8_t> BuildFirmwareFile(const std::array<uint8_t, kFirmwareKeySize>& key, const FirmwareImage& image) {
    std::vector<uint8_t> file(kFirmwareHeaderSize, 0);
    std::memcpy(file.data(), "OXFW", 4);
    spi::Put16(file.data(), 4, 1);
    file[6] = 0x01;
    file[7] = 1;
    std::memcpy(file.data() + kFirmwareKeyOffset, key.data(), key.size());

    std::vector<uint8_t> body(4, 0);
    uint32_t count = 1;
    AppendSection(body, FW_SECTION_VERSION, image.version.data(), image.version.size());
    const std::pair<uint32_t, const std::vector<uint8_t>*> parts[] = {
        {FW_SECTION_KERNEL, &image.kernel}, {FW_SECTION_ROOTFS, &image.rootfs}, {FW_SECTION_SWITCH, &image.switchImage}};
    for (const auto& [kind, data] : parts) {
        // A section left out here reads back as an empty vector, so the round trip loses nothing.
        if (data->empty()) continue;
        AppendSection(body, kind, data->data(), data->size());
        ++count;
    }
    spi::Put32(body.data(), 0, count);
    // The count must be in place before hashing, since the digest covers it too.
    Digest d = BodyDigest(key.data(), body.data(), body.size());
    file.insert(file.end(), body.begin(), body.end());
    file.insert(file.end(), d.begin(), d.end());
    return file;
}

}  // namespace sb
