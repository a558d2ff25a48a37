// gzip_bytes.h - gzip streams in memory, for tests that craft or inspect files.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavixtest {

// The bytes deflate makes of data on the stream, up to the flush given.
inline std::string DeflateSome(z_stream& z, const std::string& data, int flush) {
    std::string out(deflateBound(&z, data.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, flush);
    out.resize(out.size() - z.avail_out);
    return out;
}

// One gzip stream holding data.
inline std::string Gzip(const std::string& data, int level = 1) {
    z_stream z{};
    deflateInit2(&z, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out = DeflateSome(z, data, Z_FINISH);
    deflateEnd(&z);
    return out;
}

// One piece of what a crafted gzip stream inflates to: bytes, or a run of
// zeros of any length (gigabytes cost a few kilobytes of stream).
struct GzipPiece {
    std::string bytes;
    uint64_t zeros = 0;
};

// One sound gzip stream (checksum and length included) of the pieces in
// order. Runs of zeros are one compressed block of a mebibyte of zeros,
// repeated: each block is flushed whole, so its bytes stand alone.
inline std::string GzipOfPieces(const std::vector<GzipPiece>& pieces) {
    constexpr uint64_t kRun = 1 << 20;
    auto deflateFlushed = [](z_stream& z, const std::string& data) { return DeflateSome(z, data, Z_FULL_FLUSH); };
    z_stream runStream{};
    deflateInit2(&runStream, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
    const std::string zeroRun(kRun, '\0');
    const std::string runBlock = deflateFlushed(runStream, zeroRun);
    deflateEnd(&runStream);
    const uLong runCrc = crc32(0, reinterpret_cast<const Bytef*>(zeroRun.data()), static_cast<uInt>(kRun));

    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
    uLong crc = crc32(0, nullptr, 0);
    uint64_t length = 0;
    for (const GzipPiece& piece : pieces) {
        out += deflateFlushed(z, piece.bytes);
        crc = crc32(crc, reinterpret_cast<const Bytef*>(piece.bytes.data()), static_cast<uInt>(piece.bytes.size()));
        length += piece.bytes.size();
        uint64_t zeros = piece.zeros;
        for (; zeros >= kRun; zeros -= kRun) {
            out += runBlock;
            crc = crc32_combine(crc, runCrc, static_cast<z_off_t>(kRun));
        }
        std::string rest(zeros, '\0');
        out += deflateFlushed(z, rest);
        crc = crc32(crc, reinterpret_cast<const Bytef*>(rest.data()), static_cast<uInt>(rest.size()));
        length += piece.zeros;
    }
    out += DeflateSome(z, std::string(), Z_FINISH);
    deflateEnd(&z);
    for (int i = 0; i < 4; ++i) out += static_cast<char>((crc >> (8 * i)) & 0xff);
    for (int i = 0; i < 4; ++i) out += static_cast<char>((length >> (8 * i)) & 0xff);
    return out;
}

// The content of the gzip stream that starts at offset, or none when it is
// not one complete, intact stream.
inline std::optional<std::string> Gunzip(const std::string& file, size_t offset = 0) {
    if (offset > file.size()) return std::nullopt;
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(file.data() + offset));
    z.avail_in = static_cast<uInt>(file.size() - offset);
    std::string out;
    char buffer[4096];
    int rc;
    do {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - z.avail_out);
    } while (rc == Z_OK);
    inflateEnd(&z);
    if (rc != Z_STREAM_END) return std::nullopt;
    return out;
}

}  // namespace tavixtest
