// hwfilter_builders.cpp - the element builders: each lays one primitive of
// the filter language (a port, a host, a net, VLAN levels, a packet length...)
// into the hardware filter array as one or more tests, joined by AND or OR and
// bracketed where the surrounding expression needs it.
//
// A builder that fails returns its code and leaves what it appended before the
// failure; the compile then discards the whole array.
#include <utility>

#include "compile_messages.h"
#include "hwfilter_internal.h"

namespace tavix::filter {
namespace {

// Mask for tests that compare every bit; callers pass it with the length they need, up to the 16
// bytes spelled out for an IPv6 address. HwFltr_AddEtherBroadcast and HwFltr_AddIp4Broadcast also
// use it as the value.
constexpr uint8_t kFF[HWF_MAX_TEST_LENGTH] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                              0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
constexpr uint8_t kZero[HWF_MAX_TEST_LENGTH] = {};

constexpr uint8_t kEtherTypeArp[2] = {0x08, 0x06};
constexpr uint8_t kEtherTypeRarp[2] = {0x80, 0x35};

// Byte offsets of the address fields within their own header, to be paired with the matching
// anchor. The two IPv4 addresses adjoin (12 to 15 and 16 to 19), while the ARP ones (14 to 17 and
// 24 to 27) have a hardware address between them, which decides where a single test can cover
// both.
constexpr int kIp4Src = 12, kIp4Dst = 16;
constexpr int kArpSrc = 14, kArpDst = 24;
constexpr int kIp6Src = 8, kIp6Dst = 24;
constexpr int kEtherSrc = 6, kEtherDst = 0;
constexpr int kEtherTypeOffset = -2;  // from the layer-3 header
constexpr int kMaxLevels = 8;

// These range checks rely on each family of codes being numbered without gaps between the two
// constants named; a new code outside that span is refused until the bounds are changed.
bool ValidRel(int rel) { return rel >= HWFLTR_PARENT_NOT && rel <= HWFLTR_PARENT_AND; }
bool ValidDir(int dir) { return dir >= HWFLTR_DIR_SRC && dir <= HWFLTR_DIR_SRC_AND_DST; }
bool ValidPortProto(int p) { return p >= HWFLTR_PORT_TCP && p <= HWFLTR_PORT_TCP_UDP; }
bool ValidAddrKind(int k) { return k >= HWFLTR_ADDR_IP4 && k <= HWFLTR_ADDR_RARP; }

// The logic element that joins pieces with the operator named by a join code.
int JoinElement(int join) { return join == HWFLTR_PARENT_AND ? HWFLTR_AND : HWFLTR_OR; }

// Reads ctx->array directly, so a builder must have checked ctx before it reaches this call.
int Logic(HwFltr *ctx, int type) { return HwFltr_AddLogicElement(ctx->array, type); }

int Test(HwFltr *ctx, int anchor, int op, int offset, const uint8_t *value, const uint8_t *second,
         const uint8_t *mask, int length) {
    return HwFltrAddTest(ctx, anchor, op, offset, value, second, mask, length);
}

// Writes network byte order, as the packet holds it: port 443 (0x01bb) becomes 01 bb. Store16 in
// the internal header writes the opposite order, for the array's own fields, and must not be used
// for test values.
void Put16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// Runs body, bracketed when the grouping rule holds for parentRel and join.
template <class Body>
int Grouped(HwFltr *ctx, int parentRel, int join, Body &&body) {
    // Decided once and kept, so that the open and close elements stay paired. The body runs before
    // this function returns, which is why callers can pass lambdas that capture their locals by
    // reference.
    const bool bracket = HwFltrNeedsGroup(parentRel, join);
    int rc = bracket ? Logic(ctx, HWFLTR_OPEN) : 0;
    if (rc == 0) {
        rc = body();
    }
    // After a failure the group stays open, which is harmless because the compile drops the whole
    // array.
    if (rc == 0 && bracket) {
        rc = Logic(ctx, HWFLTR_CLOSE);
    }
    return rc;
}

// Emits one(dir) for a single direction, or the source and destination
// pieces joined by OR (src or dst) or AND (src and dst). one receives the
// direction and the parent relation it stands in.
template <class One>
int BothDirections(HwFltr *ctx, int parentRel, int direction, One &&one) {
    // A single direction adds no operator of its own, so the piece stands directly in the caller's
    // relation and receives parentRel unchanged.
    if (direction == HWFLTR_DIR_SRC || direction == HWFLTR_DIR_DST) {
        return one(direction, parentRel);
    }
    // Both pieces now stand under this operator rather than under parentRel, so join is what they
    // are told. A piece that is itself compound can then bracket itself correctly.
    const int join = direction == HWFLTR_DIR_SRC_OR_DST ? HWFLTR_PARENT_OR : HWFLTR_PARENT_AND;
    return Grouped(ctx, parentRel, join, [&] {
        // The array is written in infix order: source piece, operator, destination piece. Each
        // step runs only if the one before it succeeded, so the first error code is the one
        // returned.
        int rc = one(HWFLTR_DIR_SRC, join);
        if (rc == 0) {
            rc = Logic(ctx, JoinElement(join));
        }
        return rc != 0 ? rc : one(HWFLTR_DIR_DST, join);
    });
}

// Runs perProto(anchor, parentRel) for TCP, UDP or SCTP, or for TCP OR UDP.
template <class PerProto>
int ForPortProtos(HwFltr *ctx, int parentRel, int portProto, PerProto &&perProto) {
    // The anchor is found by arithmetic, so the TCP, UDP and SCTP anchors must be numbered in the
    // same order as the port protocol codes. The combined TCP_UDP code has no anchor of its own
    // and is handled below as two pieces.
    if (portProto != HWFLTR_PORT_TCP_UDP) {
        return perProto(HWFLTR_ANCHOR_TCP + portProto - HWFLTR_PORT_TCP, parentRel);
    }
    return Grouped(ctx, parentRel, HWFLTR_PARENT_OR, [&] {
        int rc = perProto(HWFLTR_ANCHOR_TCP, HWFLTR_PARENT_OR);
        if (rc == 0) {
            rc = Logic(ctx, HWFLTR_OR);
        }
        return rc != 0 ? rc : perProto(HWFLTR_ANCHOR_UDP, HWFLTR_PARENT_OR);
    });
}

// The IPv4-address builders: address kind 1 tests the IPv4 header; ARP and
// RARP test their header behind an ethertype test. body(anchor, srcOffset,
// dstOffset, parentRel) emits the address part.
template <class Body>
int WithArpGuard(HwFltr *ctx, int parentRel, int addrKind, Body &&body) {
    if (addrKind == HWFLTR_ADDR_IP4) {
        return body(HWFLTR_ANCHOR_L3, kIp4Src, kIp4Dst, parentRel);
    }
    // The address part is told that it stands under AND, so a source-or-destination pair can be
    // bracketed as type AND (src OR dst). Without those brackets the OR could let a packet through
    // on its destination alone, past the ethertype test.
    return Grouped(ctx, parentRel, HWFLTR_PARENT_AND, [&] {
        const uint8_t *type = addrKind == HWFLTR_ADDR_ARP ? kEtherTypeArp : kEtherTypeRarp;
        int rc = Test(ctx, HWFLTR_ANCHOR_L3, HWFLTR_OP_EQUAL, kEtherTypeOffset, type, nullptr, kFF, 2);
        if (rc == 0) {
            rc = Logic(ctx, HWFLTR_AND);
        }
        return rc != 0 ? rc : body(HWFLTR_ANCHOR_ARP, kArpSrc, kArpDst, HWFLTR_PARENT_AND);
    });
}

// The bytes of a net test: IPv4 tests the mask's non-zero span, IPv6 runs from
// the field's first byte to the last non-zero mask byte.
struct NetSpan {
    // Offset of the first tested byte within the address field, to be added to the field's own
    // offset in the header.
    int start = 0;
    int length = 0;
    uint8_t value[16] = {};
    uint8_t mask[16] = {};
};

NetSpan MakeNetSpan(const uint8_t *addr, const uint8_t *mask, int size, bool fromFieldStart) {
    NetSpan s;
    int first = -1, last = -1;
    for (int i = 0; i < size; i++) {
        if (mask[i] != 0) {
            first = first < 0 ? i : first;
            last = i;
        }
    }
    // An all-zero mask has no byte to compare and yields start 0 and length 0. The net builders
    // still append a test of that length, so the expression keeps an operand in this place.
    if (last < 0) {
        return s;
    }
    s.start = fromFieldStart ? 0 : first;
    s.length = last - s.start + 1;
    for (int i = 0; i < s.length; i++) {
        s.mask[i] = mask[s.start + i];
        s.value[i] = static_cast<uint8_t>(addr[s.start + i] & mask[s.start + i]);
    }
    return s;
}

// One direction of host-port and net-port: the address test AND the port
// test, bracketed where parentRel needs it.
template <class Address>
int AddressAndPort(HwFltr *ctx, int parentRel, int portProto, int portIsRange, int direction, uint16_t port,
                   uint16_t port2, Address &&address) {
    // The callers split the direction first, so direction is a single one here and the address and
    // port tests look at the same end of the packet. The port builder is told it stands under AND,
    // which lets a TCP-or-UDP pair bracket itself.
    return Grouped(ctx, parentRel, HWFLTR_PARENT_AND, [&] {
        int rc = address();
        if (rc == 0) {
            rc = Logic(ctx, HWFLTR_AND);
        }
        if (rc != 0) {
            return rc;
        }
        return portIsRange ? HwFltr_AddPortRange(ctx, HWFLTR_PARENT_AND, port, port2, portProto, direction)
                           : HwFltr_AddPort(ctx, HWFLTR_PARENT_AND, port, portProto, direction);
    });
}

// Both arrays must hold count entries, since the level builders read levels and negated by the
// same index. The values themselves are not checked here; -1 stands for any value at that level.
bool ValidLevels(HwFltr *ctx, int parentRel, int count, const int32_t *levels, const int32_t *negated) {
    return ctx != nullptr && ctx->array != nullptr && ValidRel(parentRel) && levels != nullptr &&
           negated != nullptr && count >= 1 && count <= kMaxLevels;
}

}  // namespace
}  // namespace tavix::filter

using namespace tavix::filter;

extern "C" {

// Emits one test per protocol and direction, at offset 0 for the source port and 2 for the
// destination port of the transport header. ForPortProtos supplies the anchor and BothDirections
// the direction, so "TCP or UDP, src or dst" becomes four tests.
int HwFltr_AddPort(HwFltr *ctx, int parentRel, uint16_t port, int portProto, int direction) {
    if (ctx == nullptr || ctx->array == nullptr || !ValidRel(parentRel) || !ValidPortProto(portProto) ||
        !ValidDir(direction)) {
        return BPF_COMPILE_INVALID_ARGUMENT;
    }
    return ForPortProtos(ctx, parentRel, portProto, [&](int anchor, int rel) {
        uint8_t v[4];
        Put16(v, port);
        Put16(v + 2, port);
        // The two ports adjoin, so one 4-byte test covers both: port 53 is compared as 00 35 00 35
        // at offset 0. Being a single test, it needs no brackets and ignores rel.
        if (direction == HWFLTR_DIR_SRC_AND_DST) {
            return Test(ctx, anchor, HWFLTR_OP_EQUAL, 0, v, nullptr, kFF, 4);
        }
        return BothDirections(ctx, rel, direction, [&](int dir, int) {
            return Test(ctx, anchor, HWFLTR_OP_EQUAL, dir == HWFLTR_DIR_SRC ? 0 : 2, v, nullptr, kFF, 2);
        });
    });
}

int HwFltr_AddPortRange(HwFltr *ctx, int parentRel, uint16_t low, uint16_t high, int portProto, int direction) {
    if (ctx == nullptr || ctx->array == nullptr || !ValidRel(parentRel) || !ValidPortProto(portProto) ||
        !ValidDir(direction)) {
        return BPF_COMPILE_INVALID_ARGUMENT;
    }
    // Reversed bounds are accepted: 90 to 80 is stored as 80 to 90.
    if (high < low) {
        std::swap(low, high);
    }
    uint8_t lo[2], hi[2];
    Put16(lo, low);
    Put16(hi, high);
    return ForPortProtos(ctx, parentRel, portProto, [&](int anchor, int rel) {
        // Source and destination together stay two range tests, unlike the equality case in
        // HwFltr_AddPort. Over four bytes the source port would decide the order, so for 80 to 90
        // a packet with source 85 could pass whatever its destination.
        return BothDirections(ctx, rel, direction, [&](int dir, int) {
            return Test(ctx, anchor, HWFLTR_OP_RANGE, dir == HWFLTR_DIR_SRC ? 0 : 2, lo, hi, kFF, 2);
        });
    });
}

int HwFltr_AddIp4Host(HwFltr *ctx, int parentRel, int addrKind, const uint8_t *addr, int direction) {
    if (ctx == nullptr || ctx->array == nullptr || addr == nullptr || !ValidRel(parentRel) ||
        !ValidAddrKind(addrKind) || !ValidDir(direction)) {
        return BPF_COMPILE_INVALID_ARGUMENT;
    }
    return WithArpGuard(ctx, parentRel, addrKind, [&](int anchor, int src, int dst, int rel) {
        // Only the IPv4 header has the two addresses side by side, so one 8-byte test from the
        // source offset covers both. For ARP and RARP the same direction goes through
        // BothDirections as two 4-byte tests.
        if (addrKind == HWFLTR_ADDR_IP4 && direction == HWFLTR_DIR_SRC_AND_DST) {
            uint8_t v[8];
            std::memcpy(v, addr, 4);
            std::memcpy(v + 4, addr, 4);
            return Test(ctx, anchor, HWFLTR_OP_EQUAL, src, v, nullptr, kFF, 8);
        }
        return BothDirections(ctx, rel, direction, [&](int dir, int) {
            return Test(ctx, anchor, HWFLTR_OP_EQUAL, dir == HWFLTR_DIR_SRC ? src : dst, addr, nullptr, kFF, 4);
        });
    });
}

// Both addresses in range is two range tests: one 8-byte range over source
// and destination together would also pass pairs outside the range.
int HwFltr_AddIp4HostRange(HwFltr *ctx, int parentRel, int addrKind, const uint8_t *low, const uint8_t *high,
                           int direction) {
    // The bounds are passed on in the order given; there is no swap as in HwFltr_AddPortRange, so
    // the caller must put the lower address first.
    if (ctx == nullptr || ctx->array == nullptr || low == nullptr || high == nullptr || !ValidRel(parentRel) ||
        !ValidAddrKind(addrKind) || !ValidDir(direction)) {
        return BPF_COMPILE_INVALID_ARGUMENT;
    }
    return WithArpGuard(ctx, parentRel, addrKind, [&](int anchor, int src, int dst, int rel) {
        return BothDirections(ctx, rel, direction, [&](int dir, int) {
            return Test(ctx, anchor, HWFLTR_OP_RANGE, dir == HWFLTR_DIR_SRC ? src : dst, low, high, kFF, 4);
        });
    });
}

// Source and destination together stay two tests joined by AND, since a single one would need 32
// bytes where an address test uses 16.
int HwFltr_AddIp6Host(HwFltr *ctx, int parentRel, const uint8_t *addr, int direction) {
    if (ctx == nullptr || ctx->array == nullptr || addr == nullptr || !ValidRel(parentRel) || !ValidDir(direction)) {
        return BPF_COMPILE_INVALID_ARGUMENT;
    }
    return BothDirections(ctx, parentRel, direction, [&](int dir, int) {
        return Test(ctx, HWFLTR_ANCHOR_IP6, HWFLTR_OP_EQUAL, dir == HWFLTR_DIR_SRC ? kIp6Src : kIp6Dst, addr,
                    nullptr, kFF, 16);
    });
}

int HwFltr_AddIp6HostRange(HwFltr *ctx, int parentRel, const uint8_t *low, const uint8_t *high, int direction) {
    if (ctx == nullptr || ctx->array == nullptr || low == nullptr || high == nullptr || !ValidRel(parentRel) ||
        !ValidDir(direction)) {
        return BPF_COMPILE_INVALID_ARGUMENT;
    }
    return BothDirections(ctx, parentRel, direction, [&](int dir, int) {
        return Test(ctx, HWFLTR_ANCHOR_IP6, HWFLTR_OP_RANGE, dir == HWFLTR_DIR_SRC ? kIp6Src : kIp6Dst, low, high,
                    kFF, 16);
    });
}

int HwFltr_AddEtherHost(HwFltr *ctx, int parentRel, const uint8_t *mac, int direction) {
    if (ctx == nullptr || ctx->array == nullptr || mac == nullptr || !ValidRel(parentRel) || !ValidDir(direction)) {
        return BPF_COMPILE_INVALID_ARGUMENT;
    }
    // The destination and source addresses fill the first 12 bytes of the frame, so one test from
    // offset 0 covers both. Both halves hold the same address, so their order in v does not
    // matter.
    if (direction == HWFLTR_DIR_SRC_AND_DST) {
        uint8_t v[12];
        std::memcpy(v, mac, 6);
        std::memcpy(v + 6, mac, 6);
        return Test(ctx, HWFLTR_ANCHOR_ETHER, HWFLTR_OP_EQUAL, kEtherDst, v, nullptr, kFF, 12);
    }
    return BothDirections(ctx, parentRel, direction, [&](int dir, int) {
        return Test(ctx, HWFLTR_ANCHOR_ETHER, HWFLTR_OP_EQUAL, dir == HWFLTR_DIR_SRC ? kEtherSrc : kEtherDst, mac,
                    nullptr, kFF, 6);
    });
}

int HwFltr_AddIp4NetMask(HwFltr *ctx, int parentRel, int addrKind, const uint8_t *addr, const uint8_t *mask,
                         int direction) {
    if (ctx == nullptr || ctx->array == nullptr || addr == nullptr || mask == nullptr || !ValidRel(parentRel) ||
        !ValidAddrKind(addrKind) || !ValidDir(direction)) {
        return BPF_COMPILE_INVALID_ARGUMENT;
    }
    const NetSpan span = MakeNetSpan(addr, mask, 4, false);
    return WithArpGuard(ctx, parentRel, addrKind, [&](int anchor, int src, int dst, int rel) {
        return BothDirections(ctx, rel, direction, [&](int dir, int) {
            return Test(ctx, anchor, HWFLTR_OP_EQUAL, (dir == HWFLTR_DIR_SRC ? src : dst) + span.start, span.value,
                        nullptr, span.mask, span.length);
        });
    });
}

int HwFltr_AddIp4Net(HwFltr *ctx, int parentRel, int addrKind, const uint8_t *addr, unsigned prefixLength,
                     int direction) {
    // Checked before the mask is built for a 4-byte buffer. The remaining arguments are checked by
    // HwFltr_AddIp4NetMask. A prefix of 24 ends up as a 3-byte test.
    if (prefixLength > 32) {
        return BPF_COMPILE_INVALID_ARGUMENT;
    }
    uint8_t mask[4];
    HwFltr_MakeNetMask(mask, 4, static_cast<int>(prefixLength));
    return HwFltr_AddIp4NetMask(ctx, parentRel, addrKind, addr, mask, direction);
}

int HwFltr_AddIp6NetMask(HwFltr *ctx, int parentRel, const uint8_t *addr, const uint8_t *mask, int direction) {
    if (ctx == nullptr || ctx->array == nullptr || addr == nullptr || mask == nullptr || !ValidRel(parentRel) ||
        !ValidDir(direction)) {
        return BPF_COMPILE_INVALID_ARGUMENT;
    }
    // The span starts at the field's first byte even if the mask begins with zeros, so start is 0
    // and the field offsets below are used unshifted. A /64 mask gives an 8-byte test.
    const NetSpan span = MakeNetSpan(addr, mask, 16, true);
    return BothDirections(ctx, parentRel, direction, [&](int dir, int) {
        return Test(ctx, HWFLTR_ANCHOR_IP6, HWFLTR_OP_EQUAL, dir == HWFLTR_DIR_SRC ? kIp6Src : kIp6Dst, span.value,
                    nullptr, span.mask, span.length);
    });
}

int HwFltr_AddIp6Net(HwFltr *ctx, int parentRel, const uint8_t *addr, unsigned prefixLength, int direction) {
    if (prefixLength > 128) {
        return BPF_COMPILE_INVALID_ARGUMENT;
    }
    uint8_t mask[16];
    HwFltr_MakeNetMask(mask, 16, static_cast<int>(prefixLength));
    return HwFltr_AddIp6NetMask(ctx, parentRel, addr, mask, direction);
}

int HwFltr_AddIpHostRangePortRange(HwFltr *ctx, int parentRel, int family, int portProto, int hostIsRange,
                                   int portIsRange, int direction, const uint8_t *addr, const uint8_t *addr2,
                                   uint16_t port, uint16_t port2) {
    // The second address is required only for a host range; port2 is likewise used only when
    // portIsRange is set.
    if (ctx == nullptr || ctx->array == nullptr || addr == nullptr || (hostIsRange && addr2 == nullptr) ||
        !ValidRel(parentRel) || (family != HWFLTR_FAMILY_IP4 && family != HWFLTR_FAMILY_IP6) ||
        !ValidPortProto(portProto) || !ValidDir(direction)) {
        return BPF_COMPILE_INVALID_ARGUMENT;
    }
    // Both directions are two whole parts (address and port) joined by the
    // direction's operator.
    return BothDirections(ctx, parentRel, direction, [&](int dir, int rel) {
        // Address and port are paired before the directions are joined. For "src or dst" this
        // gives (src host AND src port) OR (dst host AND dst port), so a source address cannot
        // match together with a destination port.
        return AddressAndPort(ctx, rel, portProto, portIsRange, dir, port, port2, [&] {
            if (family == HWFLTR_FAMILY_IP4) {
                return hostIsRange ? HwFltr_AddIp4HostRange(ctx, HWFLTR_PARENT_AND, HWFLTR_ADDR_IP4, addr, addr2, dir)
                                   : HwFltr_AddIp4Host(ctx, HWFLTR_PARENT_AND, HWFLTR_ADDR_IP4, addr, dir);
            }
            return hostIsRange ? HwFltr_AddIp6HostRange(ctx, HWFLTR_PARENT_AND, addr, addr2, dir)
                               : HwFltr_AddIp6Host(ctx, HWFLTR_PARENT_AND, addr, dir);
        });
    });
}

int HwFltr_AddIpNetPortRange(HwFltr *ctx, int parentRel, int family, int portProto, int portIsRange, int direction,
                             const uint8_t *addr, const uint8_t *mask, uint16_t port, uint16_t port2) {
    if (ctx == nullptr || ctx->array == nullptr || addr == nullptr || mask == nullptr || !ValidRel(parentRel) ||
        (family != HWFLTR_FAMILY_IP4 && family != HWFLTR_FAMILY_IP6) || !ValidPortProto(portProto) ||
        !ValidDir(direction)) {
        return BPF_COMPILE_INVALID_ARGUMENT;
    }
    // Same shape as the host builder: each direction is a whole net-and-port pair. The net is
    // tested in the IP header itself, with no ARP or RARP variant.
    return BothDirections(ctx, parentRel, direction, [&](int dir, int rel) {
        return AddressAndPort(ctx, rel, portProto, portIsRange, dir, port, port2, [&] {
            return family == HWFLTR_FAMILY_IP4
                       ? HwFltr_AddIp4NetMask(ctx, HWFLTR_PARENT_AND, HWFLTR_ADDR_IP4, addr, mask, dir)
                       : HwFltr_AddIp6NetMask(ctx, HWFLTR_PARENT_AND, addr, mask, dir);
        });
    });
}

// Compares the protocol byte at offset 9 of the IPv4 header and adds no ethertype test of its own.
int HwFltr_AddIp4Proto(HwFltr *ctx, uint8_t protocol) {
    return Test(ctx, HWFLTR_ANCHOR_L3, HWFLTR_OP_EQUAL, 9, &protocol, nullptr, kFF, 1);
}

// Covers the IPv4 protocol field alone; an IPv6 next header needs HwFltr_AddIp6Proto.
int HwFltr_AddIpProto(HwFltr *ctx, uint8_t protocol) { return HwFltr_AddIp4Proto(ctx, protocol); }

// Reads the next-header byte of the fixed IPv6 header and does not follow extension headers. TCP
// behind a hop-by-hop header shows 0 here, not 6, and does not match.
int HwFltr_AddIp6Proto(HwFltr *ctx, uint8_t nextHeader) {
    return Test(ctx, HWFLTR_ANCHOR_IP6, HWFLTR_OP_EQUAL, 6, &nextHeader, nullptr, kFF, 1);
}

int HwFltr_AddEtherProto(HwFltr *ctx, uint16_t ethertype) {
    uint8_t v[2];
    Put16(v, ethertype);
    return Test(ctx, HWFLTR_ANCHOR_L3, HWFLTR_OP_EQUAL, kEtherTypeOffset, v, nullptr, kFF, 2);
}

int HwFltr_AddEtherBroadcast(HwFltr *ctx) {
    return Test(ctx, HWFLTR_ANCHOR_ETHER, HWFLTR_OP_EQUAL, kEtherDst, kFF, nullptr, kFF, 6);
}

int HwFltr_AddEtherMulticast(HwFltr *ctx, int parentRel) {
    if (ctx == nullptr || ctx->array == nullptr || !ValidRel(parentRel)) {
        return BPF_COMPILE_INVALID_ARGUMENT;
    }
    // The broadcast address also has the group bit set, so it has to be excluded by a second test.
    // That makes two tests under AND, which may need brackets.
    return Grouped(ctx, parentRel, HWFLTR_PARENT_AND, [&] {
        static constexpr uint8_t kGroupBit = 0x01;
        int rc = Test(ctx, HWFLTR_ANCHOR_ETHER, HWFLTR_OP_EQUAL, kEtherDst, &kGroupBit, nullptr, &kGroupBit, 1);
        if (rc == 0) {
            rc = Logic(ctx, HWFLTR_AND);
        }
        // NOT is placed directly before the broadcast builder, which emits exactly one test, so no
        // brackets are needed around the negated part.
        if (rc == 0) {
            rc = Logic(ctx, HWFLTR_NOT);
        }
        return rc != 0 ? rc : HwFltr_AddEtherBroadcast(ctx);
    });
}

int HwFltr_AddIp4Broadcast(HwFltr *ctx) {
    return Test(ctx, HWFLTR_ANCHOR_L3, HWFLTR_OP_EQUAL, kIp4Dst, kFF, nullptr, kFF, 4);
}

int HwFltr_AddIp4Multicast(HwFltr *ctx) {
    static constexpr uint8_t kValue = 0xe0, kMask = 0xf0;
    return Test(ctx, HWFLTR_ANCHOR_L3, HWFLTR_OP_EQUAL, kIp4Dst, &kValue, nullptr, &kMask, 1);
}

int HwFltr_AddIp6Multicast(HwFltr *ctx) {
    // Serves as value and mask alike: the first byte must be 0xff, and the second has a zero mask
    // and is not compared.
    static constexpr uint8_t kValue[2] = {0xff, 0x00};
    return Test(ctx, HWFLTR_ANCHOR_IP6, HWFLTR_OP_EQUAL, kIp6Dst, kValue, nullptr, kValue, 2);
}

// Level i has its tag type at offset 12 + 4 * i and its id at 14 + 4 * i, and the levels are
// joined by AND. Ids {100, -1} give type at 12, id 100 at 14, then type at 16. A negated id means
// a tag is present but with another id; a negated -1 means no tag at that level.
int HwFltr_AddVlanTag(HwFltr *ctx, int parentRel, int count, const int32_t *vlanIds, const int32_t *negated) {
    if (!ValidLevels(ctx, parentRel, count, vlanIds, negated)) {
        return BPF_COMPILE_INVALID_ARGUMENT;
    }
    static constexpr uint8_t kTpid[2] = {0x81, 0x00}, kTpidQinQ[2] = {0x88, 0xa8};
    static constexpr uint8_t kIdMask[2] = {0x0f, 0xff};
    // A single level with any id is one test, negated or not, so it needs no brackets; every other
    // case joins at least two tests with AND.
    const bool bracket = HwFltrNeedsGroup(parentRel, HWFLTR_PARENT_AND) && (count >= 2 || vlanIds[0] != -1);
    int rc = bracket ? Logic(ctx, HWFLTR_OPEN) : 0;
    for (int i = 0; i < count && rc == 0; i++) {
        if (i > 0) {
            rc = Logic(ctx, HWFLTR_AND);
        }
        // Here the type test itself is negated. For a given id the NOT comes later, in front of
        // the id test, so that the tag must still be present.
        if (rc == 0 && negated[i] && vlanIds[i] == -1) {
            rc = Logic(ctx, HWFLTR_NOT);
        }
        if (rc == 0) {
            rc = Test(ctx, HWFLTR_ANCHOR_ETHER, HWFLTR_OP_EITHER, 12 + 4 * i, kTpid, kTpidQinQ, kFF, 2);
        }
        if (rc == 0 && vlanIds[i] != -1) {
            // The 12-bit id in network order: 100 becomes 00 64. The mask 0f ff leaves out the
            // upper four bits of the tag, which hold priority and the drop flag.
            const uint8_t id[2] = {static_cast<uint8_t>((vlanIds[i] >> 8) & 0x0f), static_cast<uint8_t>(vlanIds[i])};
            rc = Logic(ctx, HWFLTR_AND);
            if (rc == 0 && negated[i]) {
                rc = Logic(ctx, HWFLTR_NOT);
            }
            if (rc == 0) {
                rc = Test(ctx, HWFLTR_ANCHOR_ETHER, HWFLTR_OP_EQUAL, 14 + 4 * i, id, nullptr, kIdMask, 2);
            }
        }
    }
    if (rc == 0 && bracket) {
        rc = Logic(ctx, HWFLTR_CLOSE);
    }
    return rc;
}

// The ethertype is tested once at offset 12, because stacked label entries follow one another with
// no type field between them. Whether a further level exists is read from the bottom-of-stack bit
// of the entry before it, so a level's test also depends on the next element of labels and
// negated.
int HwFltr_AddMplsLabel(HwFltr *ctx, int parentRel, int count, const int32_t *labels, const int32_t *negated) {
    if (!ValidLevels(ctx, parentRel, count, labels, negated)) {
        return BPF_COMPILE_INVALID_ARGUMENT;
    }
    static constexpr uint8_t kMplsUnicast[2] = {0x88, 0x47}, kMplsMulticast[2] = {0x88, 0x48};
    static constexpr uint8_t kBottomMask = 0x01;
    // A lone -1 asks just whether the frame is MPLS. The ethertype test answers that alone, so
    // there are no brackets, the loop is skipped, and a negation goes in front of the ethertype
    // test.
    const bool anyOnly = count == 1 && labels[0] == -1;
    const bool bracket = HwFltrNeedsGroup(parentRel, HWFLTR_PARENT_AND) && !anyOnly;
    int rc = bracket ? Logic(ctx, HWFLTR_OPEN) : 0;
    if (rc == 0 && anyOnly && negated[0]) {
        rc = Logic(ctx, HWFLTR_NOT);
    }
    if (rc == 0) {
        rc = Test(ctx, HWFLTR_ANCHOR_ETHER, HWFLTR_OP_EITHER, 12, kMplsUnicast, kMplsMulticast, kFF, 2);
    }
    for (int i = 0; i < count && rc == 0 && !anyOnly; i++) {
        const int entry = 14 + 4 * i;
        bool more = i + 1 < count;
        // The bit is 1 when the next level is a negated -1, meaning no further label, so this
        // entry must be the last. Otherwise it is 0, so that the entry tested at the next level
        // really is a label.
        const uint8_t bottom = (more && labels[i + 1] == -1 && negated[i + 1]) ? 1 : 0;
        if (labels[i] != -1) {
            const uint32_t l = static_cast<uint32_t>(labels[i]);
            // The 20-bit label fills the first two bytes and the upper half of the third. Label
            // 1000 (0x003e8) becomes 00 3e 80.
            uint8_t value[3] = {static_cast<uint8_t>(l >> 12), static_cast<uint8_t>(l >> 4),
                                static_cast<uint8_t>((l & 0x0f) << 4)};
            uint8_t mask[3] = {0xff, 0xff, 0xf0};
            // The bottom bit lies in the third byte and can share the label's test: label 1000 as
            // last entry is compared as 00 3e 81 under ff ff f1. Clearing more suppresses the
            // separate test below. A negated label cannot do this, since the NOT would cover the
            // bottom bit too.
            if (!negated[i] && more) {
                value[2] |= bottom;
                mask[2] = 0xf1;
                more = false;
            }
            rc = Logic(ctx, HWFLTR_AND);
            if (rc == 0 && negated[i]) {
                rc = Logic(ctx, HWFLTR_NOT);
            }
            if (rc == 0) {
                rc = Test(ctx, HWFLTR_ANCHOR_ETHER, HWFLTR_OP_EQUAL, entry, value, nullptr, mask, 3);
            }
        }
        // Reached for a negated or any-value level that has a successor; the bottom bit then gets
        // a test of its own, outside any NOT. The last level sets no condition on the bit.
        if (rc == 0 && more) {
            rc = Logic(ctx, HWFLTR_AND);
            if (rc == 0) {
                rc = Test(ctx, HWFLTR_ANCHOR_ETHER, HWFLTR_OP_EQUAL, entry + 2, &bottom, nullptr, &kBottomMask, 1);
            }
        }
    }
    if (rc == 0 && bracket) {
        rc = Logic(ctx, HWFLTR_CLOSE);
    }
    return rc;
}

// Uses one of the operators that IsWideOp names, so the node conversion treats this test apart
// from ordinary header tests.
int HwFltr_AddPacketError(HwFltr *ctx, uint8_t hwErrorBits) {
    return Test(ctx, HWFLTR_ANCHOR_PACKET, HWFLTR_OP_ERROR, 0, &hwErrorBits, kZero, kFF, 1);
}

int HwFltr_AddPacketLen(HwFltr *ctx, int lenCompare, uint16_t length) {
    // lenCompare indexes the table below, so this check also guards the read. The codes must start
    // at 0 and follow the order of the rows; a new comparison needs both a row and a new upper
    // limit here.
    if (ctx == nullptr || ctx->array == nullptr || lenCompare < HWFLTR_LEN_GREATER ||
        lenCompare > HWFLTR_LEN_NOT_EQUAL) {
        return BPF_COMPILE_INVALID_ARGUMENT;
    }
    if (length > HWF_MAX_PACKET_LENGTH) {
        HwFltrSetError(ctx, kMsgPacketLenTooLarge, HWF_MAX_PACKET_LENGTH);
        return BPF_COMPILE_INVALID_ARGUMENT;
    }
    struct Bounds {
        int op;
        uint16_t low, high;
    };
    const uint16_t n = length;
    // Six comparisons are reduced to two operators with inclusive bounds. For n = 64, "greater" is
    // outside 0 to 64, so 64 fails and 65 passes; "less" is outside 64 to 0xffff, so 63 passes.
    // Equal and not equal use a range of one value.
    const Bounds table[] = {
        {HWFLTR_OP_LEN_OUTSIDE, 0, n},       // length > n
        {HWFLTR_OP_LEN_OUTSIDE, n, 0xffff},  // length < n
        {HWFLTR_OP_LEN_INSIDE, n, 0xffff},   // length >= n
        {HWFLTR_OP_LEN_INSIDE, 0, n},        // length <= n
        {HWFLTR_OP_LEN_INSIDE, n, n},        // length = n
        {HWFLTR_OP_LEN_OUTSIDE, n, n},       // length != n
    };
    const Bounds &b = table[lenCompare];
    uint8_t low[2], high[2];
    Put16(low, b.low);
    Put16(high, b.high);
    return Test(ctx, HWFLTR_ANCHOR_PACKET, b.op, 0, low, high, kFF, 2);
}

}  // extern "C"
