// traffic.cpp - frames through the running layout, the ports' counts, and
// capture files as the source of frames.
#include "traffic.h"

#include <pcap/pcap.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "filter_engine.h"
#include "tavix.h"

// Moves one frame at a time from a network port to tool ports and keeps the counts that the report
// is made from. FeedFrame counts the frame, asks each connection's filter, settles at most one
// copy per tool port and then queues the copies through SendOnToolPort. Traffic carries the state
// between calls: counts, queue backlogs with their last times, and load balancing turns.
// TakePortCounts empties only the counts and ResetTrafficLayout only the turns, so queues run on
// across both. No lock is taken here, so calls on one Traffic must not overlap. ReadCaptureFile is
// separate and just supplies frames.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "counts reports are little-endian and written in place");

namespace sb {

namespace {

constexpr uint8_t kTypeNetwork = 0;
constexpr uint8_t kTypeTool = 1;
constexpr uint8_t kStateConnected = 6;
// Looked up with a trim index that starts at 1: index 1 is 64 bytes and index 6 is 512.
constexpr uint16_t kTrimLengths[] = {64, 128, 192, 256, 384, 512};
// The frames are all held in memory, so this bounds what one file can take.
constexpr size_t kMaxCapturedFrames = 1000000;
constexpr uint64_t kNsPerSecond = 1000000000ull;

// Processor entry fields (the compiled layout image's processor section).
constexpr size_t kProcConnectionId = 0;
constexpr size_t kProcProgram = 2;
constexpr size_t kProcFlags = 4;
constexpr size_t kProcFlags2 = 5;
constexpr size_t kProcInputMask = 8;
constexpr size_t kProcOutputMask = 12;
constexpr uint8_t kFlagLoadBalance = 0x04;
constexpr uint8_t kFlag2ByConversation = 0x02;
constexpr uint8_t kFlag2ConvPorts = 0x04;
constexpr uint8_t kFlag2ConvIp = 0x08;
constexpr uint8_t kFlag2ConvVlan = 0x10;
constexpr uint8_t kFlag2ConvMac = 0x20;

// Filter engine anchors used to find conversation fields.
constexpr size_t kAnchorIpv4 = 2, kAnchorIpv6 = 3, kAnchorTcp = 4, kAnchorSctp = 6;

uint8_t PortType(const PortEntry& e) { return e[0] & 0x07; }
uint8_t PortState(const PortEntry& e) { return e[1] >> 4; }

// Line rate of a port in bytes per second, from its speed code.
uint64_t LineBytesPerSecond(const PortEntry& e) {
    switch (e[0] >> 4) {
    case 0: return 100000000ull / 8;
    case 2: return 10000000000ull / 8;
    case 3: return 40000000000ull / 8;
    case 4: return 100000000000ull / 8;
    default: return 1000000000ull / 8;
    }
}

// The index has four bits: flags bits 5 to 7, with bit 0 of flags2 on top. Flags 0x31 give index
// 1, so a 300-byte frame leaves as 64 bytes and a 60-byte frame stays at 60. Index 0 and indexes
// past the table mean the full length.
size_t TrimmedLength(const ProcessorEntry& p, size_t length) {
    const unsigned index = static_cast<unsigned>((p[kProcFlags] >> 5) | ((p[kProcFlags2] & 0x01) << 3));
    if (index == 0 || index > std::size(kTrimLengths)) return length;
    return std::min<size_t>(length, kTrimLengths[index - 1]);
}

bool TakesFrame(const TrafficLayout& layout, uint32_t reference, const switchboard::FilterFrame& frame) {
    if (layout.programs != nullptr) {
        // A program found in the map decides alone, even under the match-all reference. A
        // reference that is not found takes no frame unless it is match-all, and a malformed
        // program counts as no match.
        auto it = layout.programs->find(reference);
        if (it != layout.programs->end())
            return switchboard::RunFilter(it->second, frame) == switchboard::FilterVerdict::Match;
    }
    return reference == kMatchAllProgram;  // the match-all program may be implied
}

// FNV-1a over the bytes of a field pair, the same whichever side is source:
// both directions of a conversation go to one port.
uint32_t HashPair(uint32_t h, std::span<const uint8_t> frame, long a, long b, size_t width) {
    // A field that is absent or cut off leaves the hash as it was, so short frames are still
    // spread by the fields they do have.
    if (a < 0 || b < 0 || static_cast<size_t>(std::max(a, b)) + width > frame.size()) return h;
    auto first = frame.subspan(static_cast<size_t>(a), width);
    auto second = frame.subspan(static_cast<size_t>(b), width);
    // The smaller value goes first: ports 2000 and 443 are hashed as 443, 2000 in either
    // direction.
    if (std::lexicographical_compare(second.begin(), second.end(), first.begin(), first.end())) std::swap(first, second);
    for (auto part : {first, second})
        for (uint8_t byte : part) h = (h ^ byte) * 16777619u;
    return h;
}

uint32_t ConversationHash(const ProcessorEntry& p, std::span<const uint8_t> frame) {
    const switchboard::FrameAnchors anchors = switchboard::ResolveAnchors(frame);
    const uint8_t fields = p[kProcFlags2];
    uint32_t h = 2166136261u;
    if (fields & kFlag2ConvMac) h = HashPair(h, frame, 0, 6, 6);
    if (fields & kFlag2ConvVlan) {
        // The VLAN ids of every tag between the MAC addresses and layer 3.
        for (long at = 12; at + 4 <= anchors.l3Start && static_cast<size_t>(at) + 4 <= frame.size(); at += 4) {
            const uint16_t tpid = static_cast<uint16_t>(frame[static_cast<size_t>(at)] << 8 | frame[static_cast<size_t>(at) + 1]);
            if (tpid != 0x8100 && tpid != 0x88a8) break;
            // Only the low four bits of this byte belong to the VLAN id. The priority bits above
            // them are left out so that they cannot split a conversation.
            h = (h ^ (frame[static_cast<size_t>(at) + 2] & 0x0F)) * 16777619u;
            h = (h ^ frame[static_cast<size_t>(at) + 3]) * 16777619u;
        }
    }
    if (fields & kFlag2ConvIp) {
        if (anchors.base[kAnchorIpv4] >= 0) h = HashPair(h, frame, anchors.base[kAnchorIpv4] + 12, anchors.base[kAnchorIpv4] + 16, 4);
        else if (anchors.base[kAnchorIpv6] >= 0)
            h = HashPair(h, frame, anchors.base[kAnchorIpv6] + 8, anchors.base[kAnchorIpv6] + 24, 16);
    }
    if (fields & kFlag2ConvPorts) {
        for (size_t a = kAnchorTcp; a <= kAnchorSctp; ++a) {
            if (anchors.base[a] < 0) continue;
            h = HashPair(h, frame, anchors.base[a], anchors.base[a] + 2, 2);
            break;
        }
    }
    return h;
}

// The tool port that a frame leaves by, and what it counts of it.
void SendOnToolPort(Traffic& traffic, const TrafficLayout& layout, size_t port, size_t length, uint64_t timeNs) {
    uint64_t& backlog = traffic.backlog[port];
    uint64_t& last = traffic.lastNs[port];
    // A frame with the same or an earlier time drains nothing and does not move the clock back.
    if (timeNs > last) {
        const uint64_t elapsed = timeNs - last;
        if (elapsed >= kNsPerSecond) {
            backlog = 0;  // far more than any buffer drains in a second
        } else {
            const auto drained = static_cast<uint64_t>(static_cast<unsigned __int128>(elapsed) *
                                                       LineBytesPerSecond(layout.ports[port]) / kNsPerSecond);
            backlog = backlog > drained ? backlog - drained : 0;
        }
        last = timeNs;
    }
    PortTraffic& counts = traffic.ports[port];
    const uint64_t onLine = length + kFrameLineOverhead;
    // A frame is queued whole or dropped whole. The line overhead takes up buffer space but is
    // left out of the byte counts.
    if (backlog + onLine > kToolBufferBytes) {
        ++counts.dropped;
        counts.droppedBytes += length;
        return;
    }
    backlog += onLine;
    ++counts.packets;
    counts.bytes += length;
}

// Gives the whole percent, rounded down, of what the line could carry. On a 10 Gbit/s port, 500000
// frames of 1000 bytes in one second are 512000000 bytes on the line out of 1250000000, which
// gives 40.
uint32_t UtilisationPct(uint64_t bytes, uint64_t packets, const PortEntry& port, uint64_t intervalNs) {
    if (intervalNs == 0) return 0;
    // Scaled in 128 bits, because the factor of 100 times a billion overflows 64 bits from about
    // 184 MB on.
    const unsigned __int128 onLine = static_cast<unsigned __int128>(bytes + packets * kFrameLineOverhead) * 100 * kNsPerSecond;
    const unsigned __int128 capacity = static_cast<unsigned __int128>(LineBytesPerSecond(port)) * intervalNs;
    return static_cast<uint32_t>(std::min<unsigned __int128>(onLine / capacity, 100));
}

// The report's counters are 32 bits wide; a larger count stays at the maximum and does not wrap to
// a small number.
uint32_t Saturate32(uint64_t v) { return static_cast<uint32_t>(std::min<uint64_t>(v, 0xFFFFFFFFu)); }

}  // namespace

// Returns false only when the port is out of range or not a network port, with the reason in why
// if that is not null. A frame lost to a missing link or a full queue still returns true and shows
// in the counts.
bool FeedFrame(Traffic& traffic, const TrafficLayout& layout, size_t port, const TrafficFrame& frame,
               std::string* why) {
    if (port >= spi::kPortCount || PortType(layout.ports[port]) != kTypeNetwork) {
        if (why != nullptr) *why = "not a network port";
        return false;
    }
    PortTraffic& in = traffic.ports[port];
    if (PortState(layout.ports[port]) != kStateConnected) {
        ++in.dropped;  // a port without link takes nothing
        return true;
    }
    ++in.packets;
    in.bytes += frame.bytes.size();
    if (frame.errorBits & 0x01) ++in.crcErrors;

    const switchboard::FilterFrame filterFrame{frame.bytes, frame.errorBits};
    // A tool port gets one copy of a frame, the first connection's that
    // selects it for that port.
    std::array<size_t, spi::kPortCount> copy{};
    uint32_t chosen = 0;
    for (const ProcessorEntry& p : layout.processors) {
        if ((spi::Get32(p.data(), kProcInputMask) & (1u << port)) == 0) continue;
        if (!TakesFrame(layout, spi::Get16(p.data(), kProcProgram), filterFrame)) continue;
        std::vector<size_t> outputs;
        const uint32_t mask = spi::Get32(p.data(), kProcOutputMask);
        // Ports without link are left out before balancing, so the remaining ports share the
        // frames. This also changes the divisor, so conversations may move to another port when a
        // link comes or goes.
        for (size_t q = 0; q < spi::kPortCount; ++q)
            if ((mask & (1u << q)) && PortType(layout.ports[q]) == kTypeTool &&
                PortState(layout.ports[q]) == kStateConnected)
                outputs.push_back(q);
        if (outputs.empty()) continue;
        if ((p[kProcFlags] & kFlagLoadBalance) && outputs.size() > 1) {
            size_t pick;
            if (p[kProcFlags2] & kFlag2ByConversation) {
                pick = ConversationHash(p, frame.bytes) % outputs.size();
            } else {
                uint32_t& turn = traffic.turn[spi::Get16(p.data(), kProcConnectionId)];
                // The turn advances for each frame the connection takes, even if the picked port
                // already has a copy from an earlier connection.
                pick = turn++ % outputs.size();
            }
            outputs = {outputs[pick]};
        }
        for (size_t q : outputs) {
            // The order of the processor entries matters here: if an earlier connection sends the
            // full frame to this port, a later one's trimming has no effect.
            if (chosen & (1u << q)) continue;
            chosen |= 1u << q;
            copy[q] = TrimmedLength(p, frame.bytes.size());
        }
    }
    for (size_t q = 0; q < spi::kPortCount; ++q)
        if (chosen & (1u << q)) SendOnToolPort(traffic, layout, q, copy[q], frame.timeNs);
    return true;
}

// Connections start their rotation afresh, while counts and queued bytes are kept.
void ResetTrafficLayout(Traffic& traffic) { traffic.turn.clear(); }

// The report must have room for the system monitor values and one record per port; only the
// records are written.
void TakePortCounts(Traffic& traffic, const TrafficLayout& layout, uint8_t* report, uint64_t intervalNs) {
    for (size_t port = 0; port < spi::kPortCount; ++port) {
        const PortTraffic& t = traffic.ports[port];
        const PortEntry& entry = layout.ports[port];
        // Zeroed first, so a port that is neither network nor tool reports no details of its own.
        PortCountsSample r{};
        r.kind = PortType(entry);
        r.packets = Saturate32(t.packets);
        r.bytes = t.bytes;
        const uint32_t util = UtilisationPct(t.bytes, t.packets, entry, intervalNs);
        if (r.kind == kTypeNetwork) {
            r.counts.network.dropped = Saturate32(t.dropped);
            r.counts.network.crcErrors = Saturate32(t.crcErrors);
            r.counts.network.utilPct = util;
        } else if (r.kind == kTypeTool) {
            r.counts.tool.utilPct = util;
            r.counts.tool.dropped = Saturate32(t.dropped);
            r.counts.tool.droppedBytes = Saturate32(t.droppedBytes);
        }
        std::memcpy(report + sizeof(SysmonValues) + sizeof(PortCountsSample) * port, &r, sizeof r);
    }
    traffic.ports = {};
}

// The frames passed in are replaced only once the file is open and known to be Ethernet. A failure
// after that point leaves the frames read so far in the vector.
bool ReadCaptureFile(const std::string& path, std::vector<CapturedFrame>& frames, std::string* why) {
    char error[PCAP_ERRBUF_SIZE] = {};
    std::unique_ptr<pcap_t, decltype(&pcap_close)> capture(
        pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, error), &pcap_close);
    if (!capture) {
        if (why != nullptr) *why = error;
        return false;
    }
    if (pcap_datalink(capture.get()) != DLT_EN10MB) {
        if (why != nullptr) *why = "not an Ethernet capture";
        return false;
    }
    frames.clear();
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    int rc;
    while ((rc = pcap_next_ex(capture.get(), &header, &data)) == 1) {
        if (frames.size() >= kMaxCapturedFrames) {
            if (why != nullptr) *why = "too many frames";
            return false;
        }
        CapturedFrame f;
        // Copied because libpcap keeps the data valid only until the next read. The size is what
        // was captured, which can be less than the frame had on the wire.
        f.bytes.assign(data, data + header->caplen);
        // The file was opened with nanosecond precision, so tv_usec holds nanoseconds and is added
        // without scaling.
        f.timeNs = static_cast<uint64_t>(header->ts.tv_sec) * kNsPerSecond + static_cast<uint64_t>(header->ts.tv_usec);
        frames.push_back(std::move(f));
    }
    // libpcap ends a capture file with PCAP_ERROR_BREAK; any other code that leaves the loop is a
    // read error, such as a record cut short.
    if (rc != PCAP_ERROR_BREAK) {
        if (why != nullptr) *why = pcap_geterr(capture.get());
        return false;
    }
    return true;
}

}  // namespace sb
