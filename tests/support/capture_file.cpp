// capture_file.cpp - writes frames into a pcap capture file for tests.
#include "capture_file.h"

#include <cstdio>
#include <cstring>
#include <memory>

namespace tavixtest {

namespace {

// Builds the whole capture in memory, a 24-byte file header and then a 16-byte header ahead of
// each frame's bytes, and writes it with one call. The two helpers emit the lowest byte first
// whatever the host's byte order, so the magic number lands in the file as 4d 3c b2 a1.
void Put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

}  // namespace

bool WriteCaptureFile(const std::string& path, const std::vector<CaptureRecord>& frames, uint32_t linkType) {
    std::vector<uint8_t> out;
    Put32(out, 0xa1b23c4d);  // nanosecond timestamps, little-endian
    Put16(out, 2);
    Put16(out, 4);
    Put32(out, 0);       // time zone
    Put32(out, 0);       // accuracy
    Put32(out, 65535);   // snapshot length
    Put32(out, linkType);
    for (const CaptureRecord& f : frames) {
        // A time of 1500000000 ns is split into 1 s and 500000000 ns.
        Put32(out, static_cast<uint32_t>(f.timeNs / 1000000000u));
        Put32(out, static_cast<uint32_t>(f.timeNs % 1000000000u));
        // Captured and original length are the same, since frames are stored uncut.
        Put32(out, static_cast<uint32_t>(f.bytes.size()));
        Put32(out, static_cast<uint32_t>(f.bytes.size()));
        out.insert(out.end(), f.bytes.begin(), f.bytes.end());
    }
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
    if (!file) return false;
    return std::fwrite(out.data(), 1, out.size(), file.get()) == out.size();
}

}  // namespace tavixtest
