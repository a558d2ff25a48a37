// tar_bytes.h - tar archives made byte by byte, for tests of the restore:
// ustar members of any type, GNU long names and pax path records, with header
// fields the tests choose (a size claim without its data, for one).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "gzip_bytes.h"

namespace tavixtest {

struct TarMember {
    TarMember(std::string n, char t = '0', unsigned m = 0644, std::string d = "", std::string l = "",
              uint64_t claim = ~0ull)
        : name(std::move(n)), type(t), mode(m), data(std::move(d)), link(std::move(l)), sizeClaim(claim) {}
    std::string name;
    char type = '0';          // '0' file, '1' hard link, '2' symlink, '3' char device, '5' dir, '6' fifo
    unsigned mode = 0644;
    std::string data;
    std::string link;         // link target
    uint64_t sizeClaim = ~0ull;  // the size field when it is not data.size()
};

// width - 1 octal digits (the low ones) and a NUL.
inline void TarOctal(char* field, size_t width, uint64_t value) {
    for (size_t i = width - 1; i-- > 0; value >>= 3) field[i] = static_cast<char>('0' + (value & 7));
    field[width - 1] = '\0';
}

// One 512-byte ustar header; the name must fit its 100 bytes.
inline std::string TarHeader(const std::string& name, char type, unsigned mode, uint64_t size,
                             const std::string& link) {
    char h[512] = {};
    std::memcpy(h, name.data(), name.size() < 100 ? name.size() : 100);
    TarOctal(h + 100, 8, mode);
    TarOctal(h + 108, 8, 0);
    TarOctal(h + 116, 8, 0);
    TarOctal(h + 124, 12, size);
    TarOctal(h + 136, 12, 1700000000);
    h[156] = type;
    std::memcpy(h + 157, link.data(), link.size() < 100 ? link.size() : 100);
    std::memcpy(h + 257, "ustar", 6);
    std::memcpy(h + 263, "00", 2);
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(h + 148, 8, "%06o", sum);
    h[155] = ' ';
    return std::string(h, sizeof h);
}

inline std::string TarPadded(const std::string& data) {
    std::string out = data;
    out.resize((data.size() + 511) / 512 * 512, '\0');
    return out;
}

inline std::string TarMemberBytes(const TarMember& m) {
    uint64_t size = m.sizeClaim != ~0ull ? m.sizeClaim : m.data.size();
    return TarHeader(m.name, m.type, m.mode, size, m.link) + TarPadded(m.data);
}

// A member whose name goes in a GNU long-name record ("././@LongLink").
inline std::string TarGnuLongName(const TarMember& m) {
    std::string name = m.name + '\0';
    TarMember shortened = m;
    shortened.name = m.name.substr(0, 99);
    return TarHeader("././@LongLink", 'L', 0644, name.size(), "") + TarPadded(name) + TarMemberBytes(shortened);
}

// A member whose name goes in a pax extended header.
inline std::string TarPaxPath(const TarMember& m) {
    std::string record = " path=" + m.name + "\n";
    size_t length = record.size();
    while (std::to_string(length).size() + record.size() != length) length = std::to_string(length).size() + record.size();
    record = std::to_string(length) + record;
    TarMember shortened = m;
    shortened.name = "PaxHeaders/short";
    return TarHeader("PaxHeaders/long", 'x', 0644, record.size(), "") + TarPadded(record) + TarMemberBytes(shortened);
}

inline std::string TarEnd() { return std::string(1024, '\0'); }

// gzip of the members and the end blocks, followed by the backup trailer.
inline std::string BackupOf(const std::string& tarBytes) {
    return Gzip(tarBytes + TarEnd(), 6) + "type:config-file v1 ";
}

}  // namespace tavixtest
