// test_frames.cpp - the frame builder of filter tests.
#include "test_frames.h"

namespace tavixtest {

// Headers are appended to one byte vector in network byte order, in the order the calls are
// chained, and nothing checks that the layers fit together. Ipv4, Ipv6 and Udp also note the
// offset where their header starts, because its length depends on what is appended later; -1 means
// no such header. Build works on a copy and patches the lengths there, so a builder can be
// extended and built again. A repeated header moves its mark, so Build fills in the length of the
// last one.
void FrameBuilder::Put16(uint16_t v) {
    Put8(static_cast<uint8_t>(v >> 8));
    Put8(static_cast<uint8_t>(v));
}

void FrameBuilder::Put32(uint32_t v) {
    Put16(static_cast<uint16_t>(v >> 16));
    Put16(static_cast<uint16_t>(v));
}

FrameBuilder &FrameBuilder::Ether(const Mac &dst, const Mac &src) {
    bytes_.insert(bytes_.end(), dst.begin(), dst.end());
    bytes_.insert(bytes_.end(), src.begin(), src.end());
    return *this;
}

FrameBuilder &FrameBuilder::Vlan(uint16_t tci, uint16_t tpid) {
    Put16(tpid);
    Put16(tci);
    return *this;
}

FrameBuilder &FrameBuilder::Type(uint16_t ethertype) {
    Put16(ethertype);
    return *this;
}

FrameBuilder &FrameBuilder::Mpls(uint32_t label, bool bottom, uint8_t ttl) {
    // The label takes the top 20 bits, the traffic class bits stay 0, then come the
    // bottom-of-stack bit and the TTL. Label 16 at the bottom with TTL 64 gives 0x00010140.
    Put32((label << 12) | (bottom ? 0x100u : 0u) | ttl);
    return *this;
}

FrameBuilder &FrameBuilder::Ipv4(const Ip4 &src, const Ip4 &dst, uint8_t proto, int optionWords, uint16_t fragOffset,
                                 uint8_t ttl, uint8_t tos, uint16_t id, uint8_t flags) {
    ip4_ = static_cast<long>(bytes_.size());
    // The low nibble counts 32-bit words, so optionWords has to stay within 0 to 10; 2 gives 0x47
    // and eight option bytes below.
    Put8(static_cast<uint8_t>(0x40 | (5 + optionWords)));
    Put8(tos);
    Put16(0);  // total length, filled in by Build
    Put16(id);
    // Flags 1 (more fragments) with offset 185 gives 0x20B9.
    Put16(static_cast<uint16_t>((flags << 13) | (fragOffset & 0x1fff)));
    Put8(ttl);
    Put8(proto);
    Put16(0);
    bytes_.insert(bytes_.end(), src.begin(), src.end());
    bytes_.insert(bytes_.end(), dst.begin(), dst.end());
    for (int i = 0; i < optionWords * 4; i++) {
        Put8(1);  // NOP options
    }
    return *this;
}

FrameBuilder &FrameBuilder::Ipv6(const Ip6 &src, const Ip6 &dst, uint8_t nextHeader, uint8_t hopLimit, uint32_t flow,
                                 uint8_t trafficClass) {
    ip6_ = static_cast<long>(bytes_.size());
    // Version, traffic class and flow label share one word: class 0xB8 with flow 0x12345 gives
    // 0x6B812345.
    Put32((6u << 28) | (static_cast<uint32_t>(trafficClass) << 20) | (flow & 0xfffff));
    Put16(0);  // payload length, filled in by Build
    Put8(nextHeader);
    Put8(hopLimit);
    bytes_.insert(bytes_.end(), src.begin(), src.end());
    bytes_.insert(bytes_.end(), dst.begin(), dst.end());
    return *this;
}

FrameBuilder &FrameBuilder::Arp(uint16_t op, const Mac &senderMac, const Ip4 &senderIp, const Mac &targetMac,
                                const Ip4 &targetIp) {
    Put16(1);       // Ethernet
    Put16(0x0800);  // IPv4
    Put8(6);
    Put8(4);
    Put16(op);
    bytes_.insert(bytes_.end(), senderMac.begin(), senderMac.end());
    bytes_.insert(bytes_.end(), senderIp.begin(), senderIp.end());
    bytes_.insert(bytes_.end(), targetMac.begin(), targetMac.end());
    bytes_.insert(bytes_.end(), targetIp.begin(), targetIp.end());
    return *this;
}

FrameBuilder &FrameBuilder::Tcp(uint16_t srcPort, uint16_t dstPort, uint16_t flags, uint32_t seq, uint32_t ack,
                                int optionWords, uint16_t window) {
    Put16(srcPort);
    Put16(dstPort);
    Put32(seq);
    Put32(ack);
    // The data offset in words sits above twelve flag bits: three option words and flags 0x012
    // give 0x8012.
    Put16(static_cast<uint16_t>(((5 + optionWords) << 12) | (flags & 0x0fff)));
    Put16(window);
    Put16(0);
    Put16(0);
    for (int i = 0; i < optionWords * 4; i++) {
        Put8(1);
    }
    return *this;
}

FrameBuilder &FrameBuilder::Udp(uint16_t srcPort, uint16_t dstPort) {
    udp_ = static_cast<long>(bytes_.size());
    Put16(srcPort);
    Put16(dstPort);
    Put16(0);  // length, filled in by Build
    Put16(0);
    return *this;
}

FrameBuilder &FrameBuilder::Sctp(uint16_t srcPort, uint16_t dstPort, uint32_t tag) {
    Put16(srcPort);
    Put16(dstPort);
    Put32(tag);
    Put32(0);
    return *this;
}

FrameBuilder &FrameBuilder::Icmp(uint8_t type, uint8_t code) {
    Put8(type);
    Put8(code);
    Put16(0);
    Put32(0);
    return *this;
}

FrameBuilder &FrameBuilder::Bytes(const std::vector<uint8_t> &bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
}

std::vector<uint8_t> FrameBuilder::Build(size_t minLength) const {
    std::vector<uint8_t> f = bytes_;
    auto put16 = [&f](long at, size_t v) {
        f[static_cast<size_t>(at)] = static_cast<uint8_t>(v >> 8);
        f[static_cast<size_t>(at) + 1] = static_cast<uint8_t>(v);
    };
    // Lengths are set before padding, so the filler is not counted: Ether, Type, Ipv4 and Tcp
    // without options make 54 bytes, the total length becomes 40, and six zero bytes follow.
    if (ip4_ >= 0) {
        put16(ip4_ + 2, f.size() - static_cast<size_t>(ip4_));
    }
    if (ip6_ >= 0) {
        // The 40 bytes are the fixed IPv6 header, which the payload length leaves out; extension
        // headers do count.
        put16(ip6_ + 4, f.size() - static_cast<size_t>(ip6_) - 40);
    }
    if (udp_ >= 0) {
        put16(udp_ + 4, f.size() - static_cast<size_t>(udp_));
    }
    if (f.size() < minLength) {
        f.resize(minLength, 0);
    }
    return f;
}

}  // namespace tavixtest
