// board_caps.h - the capabilities record of a full switch board, for tests
// that validate, compile or activate layouts.
#pragma once

#include <cstring>
#include <vector>

#include "tavix.h"

namespace tavixtest {

// 24 ports in blocks of 4, at most 12 tool ports and 192 connections, 8
// filter units of 20 compare words per port.
inline TapCapabilities MakeBoardCapabilities() {
    TapCapabilities c;
    memset(&c, 0, sizeof c);
    c.portCount = 24;
    c.portBlockSize = 4;
    c.maxNetworkPorts = 24;
    c.maxToolPorts = 12;
    c.maxPacketPrc = 192;
    c.filterUnitsPerPort = 8;
    c.filterWordsPerUnit = 20;
    return c;
}

// The record's 168 bytes, as the daemon sends them in reply 67.
inline std::vector<uint8_t> CapabilityBytes(const TapCapabilities& caps) {
    const auto* p = reinterpret_cast<const uint8_t*>(&caps);
    return std::vector<uint8_t>(p, p + sizeof caps);
}

}  // namespace tavixtest
