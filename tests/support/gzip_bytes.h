// gzip_bytes.h - gzip streams in memory, for tests that craft or inspect files.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>

namespace tavixtest {

// One gzip stream holding data.
inline std::string Gzip(const std::string& data, int level = 1) {
    z_stream z{};
    deflateInit2(&z, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, data.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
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
