// capture_file.h - writes frames into a pcap capture file for tests.
//
// The classic pcap format with nanosecond timestamps (magic a1b23c4d), link
// type Ethernet, one record per frame, no FCS.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavixtest {

struct CaptureRecord {
    std::vector<uint8_t> bytes;
    uint64_t timeNs = 0;  // since 1970
};

// Writes the file (replacing it); false when it cannot be written.
// linkType 1 is Ethernet.
bool WriteCaptureFile(const std::string& path, const std::vector<CaptureRecord>& frames, uint32_t linkType = 1);

}  // namespace tavixtest
