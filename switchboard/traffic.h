// traffic.h - frames through the switch board's running layout, and what the
// ports count of them.
//
// A frame fed to a network port goes through every connection (processor
// entry) whose input mask names the port; the connection's filter program
// decides whether it takes the frame, and a connection that takes it hands a
// copy to its tool ports (one of them when it balances the load). Each port
// counts what it received, sent and dropped until the next counts report
// takes the counts. What the board does with the options that the host leaves
// to it is written down in README.md.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "spi_packet.h"

namespace sb {

using PortEntry = std::array<uint8_t, spi::kPortStateSize>;
using ProcessorEntry = std::array<uint8_t, spi::kProcessorSize>;

// The buffer of a tool port: bytes that may wait for the line.
inline constexpr uint64_t kToolBufferBytes = 65536;
// Bytes a frame occupies on the line beyond its own: FCS, preamble and gap.
inline constexpr uint64_t kFrameLineOverhead = 24;
// Program reference of the match-all program.
inline constexpr uint32_t kMatchAllProgram = 0x4000;

// What one port counted since the last counts report.
struct PortTraffic {
    uint64_t packets = 0;       // received (network port) or sent (tool port)
    uint64_t bytes = 0;
    uint64_t dropped = 0;       // not taken (network port) or not sent (tool port)
    uint64_t droppedBytes = 0;  // tool port
    uint64_t crcErrors = 0;     // network port
};

// The frame path's state: counts of the current interval, the tool ports'
// queues and the load balancers' turn.
struct Traffic {
    std::array<PortTraffic, spi::kPortCount> ports{};
    std::array<uint64_t, spi::kPortCount> backlog{};  // bytes waiting on a tool port at lastNs
    std::array<uint64_t, spi::kPortCount> lastNs{};
    std::map<uint16_t, uint32_t> turn;                // per connection id: next port of a by-packet balance
};

// The running layout as the frame path needs it: the port states as the
// board reports them (type, speed and link), the processors in order and the
// filter programs by reference.
struct TrafficLayout {
    std::array<PortEntry, spi::kPortCount> ports{};
    std::span<const ProcessorEntry> processors;
    const std::map<uint32_t, std::vector<uint8_t>>* programs = nullptr;
};

struct TrafficFrame {
    std::span<const uint8_t> bytes;  // destination MAC to the end of the payload, no FCS
    uint8_t errorBits = 0;           // 1 CRC error, 2 too small, 4 too big
    uint64_t timeNs = 0;             // arrival time, on the capture's clock
};

// One frame entering port (0-based). False with the reason when the port is
// not a network port of the layout; the frame then counts nowhere.
bool FeedFrame(Traffic& traffic, const TrafficLayout& layout, size_t port, const TrafficFrame& frame,
               std::string* why);

// Drops the load balancers' state when a new layout is installed.
void ResetTrafficLayout(Traffic& traffic);

// Writes the 24 port records of a 736-byte counts report (behind its system
// monitor readings) for an interval of intervalNs; the next interval starts.
void TakePortCounts(Traffic& traffic, const TrafficLayout& layout, uint8_t* report, uint64_t intervalNs);

// One frame of a capture file.
struct CapturedFrame {
    std::vector<uint8_t> bytes;
    uint64_t timeNs = 0;
};

// Reads every frame of an Ethernet capture file (pcap or pcapng). False with
// the reason when the file cannot be read or is not Ethernet.
bool ReadCaptureFile(const std::string& path, std::vector<CapturedFrame>& frames, std::string* why);

}  // namespace sb
