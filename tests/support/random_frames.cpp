// random_frames.cpp - random Ethernet frames for filter property tests.
#include "random_frames.h"

namespace tavixtest {

// Builds one random frame per call and a text that describes it. RandomFrame adds layers from the
// outside in: Ethernet, VLAN tags, then IPv4 (perhaps under MPLS), IPv6 or ARP/RARP, a transport
// header where one applies, and a payload; truncation and error bits come last. All randomness
// comes from the caller's generator, so adding, removing or reordering a draw changes the frames
// that a given seed yields.
const Mac kFrameMacs[4] = {{0x00, 0x11, 0x22, 0x33, 0x44, 0x55},
                           {0x00, 0x66, 0x77, 0x88, 0x99, 0xaa},
                           {0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
                           {0x01, 0x00, 0x5e, 0x00, 0x00, 0x05}};
const Ip4 kFrameIp4[6] = {{10, 0, 0, 1}, {10, 0, 0, 2}, {10, 1, 2, 3}, {192, 168, 1, 1}, {224, 0, 0, 5},
                          {255, 255, 255, 255}};
const Ip6 kFrameIp6[4] = {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
                          {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2},
                          {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
                          {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
const uint16_t kFramePorts[5] = {1, 2, 80, 443, 1000};
const uint16_t kFrameVlans[3] = {1, 100, 200};
const uint32_t kFrameLabels[3] = {16, 100, 1000};

namespace {

// Both bounds of the distribution are inclusive, hence N - 1. The result refers into the pool; for
// a braced list that array lives only until the end of the full expression, so callers copy the
// value at once.
template <class T, size_t N>
const T &Pick(std::mt19937 &rng, const T (&pool)[N]) {
    return pool[std::uniform_int_distribution<size_t>(0, N - 1)(rng)];
}

int Uniform(std::mt19937 &rng, int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); }
// Uniform includes both ends, so 30 is met by the 30 values 0 to 29 out of 100.
bool Chance(std::mt19937 &rng, int percent) { return Uniform(rng, 0, 99) < percent; }

void Transport(std::mt19937 &rng, FrameBuilder &b, int proto, std::string &what) {
    // The ports are drawn and described for every protocol, even where no header carries them:
    // protocol 47 can read "proto 47 80>443".
    const uint16_t sport = Pick(rng, kFramePorts), dport = Pick(rng, kFramePorts);
    switch (proto) {
    case 6:
        b.Tcp(sport, dport, static_cast<uint16_t>(Uniform(rng, 0, 0xfff)), static_cast<uint32_t>(rng()),
              static_cast<uint32_t>(rng()), Uniform(rng, 0, 2), static_cast<uint16_t>(Uniform(rng, 0, 3)));
        what += " tcp";
        break;
    case 17:
        b.Udp(sport, dport);
        what += " udp";
        break;
    case 132:
        b.Sctp(sport, dport, static_cast<uint32_t>(Uniform(rng, 0, 3)));
        what += " sctp";
        break;
    case 1:
    case 58:
        // IPv4 and IPv6 share this pool, so an ICMPv6 header can carry type 3 and an ICMPv4 one
        // type 128.
        b.Icmp(static_cast<uint8_t>(Pick(rng, {0, 3, 8, 128})), static_cast<uint8_t>(Uniform(rng, 0, 1)));
        what += " icmp";
        break;
    default:
        what += " proto " + std::to_string(proto);
        break;
    }
    what += " " + std::to_string(sport) + ">" + std::to_string(dport);
}

}  // namespace

TestFrame RandomFrame(std::mt19937 &rng, const RandomFrameOptions &options) {
    TestFrame f;
    FrameBuilder b;
    b.Ether(Pick(rng, kFrameMacs), Pick(rng, kFrameMacs));
    // With vlan off the && skips the draw, so changing an option also shifts the later random
    // values. Half of the tagged frames get two tags.
    const int tags = options.vlan && Chance(rng, 30) ? Uniform(rng, 1, 2) : 0;
    for (int i = 0; i < tags; i++) {
        // Only the outer of two tags gets the service tag type 0x88a8; an inner or single tag gets
        // 0x8100.
        const uint16_t tpid = i == 0 && tags == 2 ? 0x88a8 : 0x8100;
        // The priority sits in the top three bits above the VLAN id: id 100 with priority 5 gives
        // 0xa064.
        b.Vlan(static_cast<uint16_t>(Pick(rng, kFrameVlans) | (Uniform(rng, 0, 7) << 13)), tpid);
        f.what += "vlan ";
    }
    // Ten equal outcomes: 0-4 IPv4, 5-7 IPv6, 8 ARP, 9 RARP.
    const int kind = Uniform(rng, 0, 9);
    if (kind <= 4) {  // IPv4
        const bool mpls = options.mpls && Chance(rng, 15);
        if (mpls) {
            b.Type(0x8847);
            const int labels = Uniform(rng, 1, 2);
            for (int i = 0; i < labels; i++) {
                // The flag is true for the last label alone, which ends the stack.
                b.Mpls(Pick(rng, kFrameLabels), i == labels - 1);
            }
            f.what += "mpls ";
        } else {
            b.Type(0x0800);
        }
        // Repeated entries weight the draw: TCP and UDP come up 2 times in 7 each. 47 has no case
        // in Transport, so only the payload follows the IP header.
        const int proto = Pick(rng, {6, 6, 17, 17, 132, 1, 47});
        const uint16_t frag = options.fragments && Chance(rng, 5) ? 100 : 0;
        b.Ipv4(Pick(rng, kFrameIp4), Pick(rng, kFrameIp4), static_cast<uint8_t>(proto), Uniform(rng, 0, 2), frag,
               Pick(rng, {1, 64, 255}), static_cast<uint8_t>(Uniform(rng, 0, 3) << 2),
               static_cast<uint16_t>(Uniform(rng, 0, 2)), static_cast<uint8_t>(Uniform(rng, 0, 2)));
        f.what += "ip4";
        // A later fragment has no transport header, so the payload follows the IP header directly.
        if (frag == 0) {
            Transport(rng, b, proto, f.what);
        } else {
            f.what += " fragment";
        }
    } else if (kind <= 7) {  // IPv6
        b.Type(0x86dd);
        const int proto = Pick(rng, {6, 17, 132, 58});
        b.Ipv6(Pick(rng, kFrameIp6), Pick(rng, kFrameIp6), static_cast<uint8_t>(proto), Pick(rng, {1, 64, 255}),
               static_cast<uint32_t>(Uniform(rng, 0, 2)), static_cast<uint8_t>(Uniform(rng, 0, 2)));
        f.what += "ip6";
        Transport(rng, b, proto, f.what);
    } else {  // ARP or RARP
        const bool rarp = kind == 9;
        b.Type(rarp ? 0x8035 : 0x0806);
        // Opcode 1 is an ARP request, 3 a reverse request.
        b.Arp(static_cast<uint16_t>(rarp ? 3 : 1), Pick(rng, kFrameMacs), Pick(rng, kFrameIp4), Pick(rng, kFrameMacs),
              Pick(rng, kFrameIp4));
        f.what += rarp ? "rarp" : "arp";
    }
    std::vector<uint8_t> payload(static_cast<size_t>(Uniform(rng, 0, 40)));
    for (auto &byte : payload) {
        byte = static_cast<uint8_t>(Uniform(rng, 0, 3));
    }
    b.Bytes(payload);
    f.bytes = b.Build();
    if (options.truncate && Chance(rng, 5)) {
        // The cut comes after Build(), so the remaining headers still describe the full frame.
        // From 10 bytes up it can fall inside the 14-byte Ethernet header; it can also equal the
        // full size and remove nothing.
        f.bytes.resize(static_cast<size_t>(Uniform(rng, 10, static_cast<int>(f.bytes.size()))));
        f.what += " cut to " + std::to_string(f.bytes.size());
    }
    if (options.errors && Chance(rng, 20)) {
        // At least one of the three bits is set: 5 means CRC and too big. The bytes and the
        // description stay as they are.
        f.errorBits = static_cast<uint8_t>(Uniform(rng, 1, 7));
    }
    return f;
}

}  // namespace tavixtest
