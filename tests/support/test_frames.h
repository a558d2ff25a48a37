// test_frames.h - builds Ethernet frames for filter tests, header by header.
//
//   auto f = tavixtest::FrameBuilder().Ether(dst, src).Type(0x0800)
//                .Ipv4(src4, dst4, 6).Tcp(1234, 80).Build();
//
// Build() fills in the IPv4 total length, the IPv6 payload length and the UDP
// length, and pads the frame with zeros to 60 bytes (the shortest Ethernet
// frame without its FCS). Checksums are left 0.
#ifndef TAVIX_TESTS_SUPPORT_TEST_FRAMES_H
#define TAVIX_TESTS_SUPPORT_TEST_FRAMES_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavixtest {

using Mac = std::array<uint8_t, 6>;
using Ip4 = std::array<uint8_t, 4>;
using Ip6 = std::array<uint8_t, 16>;

class FrameBuilder {
public:
    FrameBuilder &Ether(const Mac &dst, const Mac &src);
    FrameBuilder &Vlan(uint16_t tci, uint16_t tpid = 0x8100);  // tag protocol id and tag control
    FrameBuilder &Type(uint16_t ethertype);
    FrameBuilder &Mpls(uint32_t label, bool bottom, uint8_t ttl = 64);
    // IHL = 5 + optionWords; fragOffset in 8-byte units; flags is the top 3 bits of byte 6.
    FrameBuilder &Ipv4(const Ip4 &src, const Ip4 &dst, uint8_t proto, int optionWords = 0, uint16_t fragOffset = 0,
                       uint8_t ttl = 64, uint8_t tos = 0, uint16_t id = 0, uint8_t flags = 0);
    FrameBuilder &Ipv6(const Ip6 &src, const Ip6 &dst, uint8_t nextHeader, uint8_t hopLimit = 64,
                       uint32_t flow = 0, uint8_t trafficClass = 0);
    // ARP or RARP over Ethernet and IPv4: operation, sender and target addresses.
    FrameBuilder &Arp(uint16_t op, const Mac &senderMac, const Ip4 &senderIp, const Mac &targetMac,
                      const Ip4 &targetIp);
    FrameBuilder &Tcp(uint16_t srcPort, uint16_t dstPort, uint16_t flags = 0x002, uint32_t seq = 0,
                      uint32_t ack = 0, int optionWords = 0, uint16_t window = 0);
    FrameBuilder &Udp(uint16_t srcPort, uint16_t dstPort);
    FrameBuilder &Sctp(uint16_t srcPort, uint16_t dstPort, uint32_t tag = 0);
    FrameBuilder &Icmp(uint8_t type, uint8_t code);
    FrameBuilder &Bytes(const std::vector<uint8_t> &bytes);
    std::vector<uint8_t> Build(size_t minLength = 60) const;

private:
    void Put8(uint8_t v) { bytes_.push_back(v); }
    void Put16(uint16_t v);
    void Put32(uint32_t v);
    std::vector<uint8_t> bytes_;
    long ip4_ = -1, ip6_ = -1, udp_ = -1;
};

}  // namespace tavixtest

#endif
