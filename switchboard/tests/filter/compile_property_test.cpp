// The compiler keeps the meaning of a filter: for random checked trees and
// random frames, the tree's meaning (a small reference evaluator written from
// the language and the engine's frame model in README.md), the plain array
// and the node filter give the same verdict.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "filter/bpf_int.h"
#include "filter_engine.h"
#include "random_frames.h"
#include "tavix.h"

using switchboard::FilterVerdict;
using namespace tavixtest;

namespace {

// ---- The reference evaluator ----------------------------------------------

class Reference {
public:
    // Keeps a reference to the frame's bytes, so the TestFrame must outlive this object. The
    // default member values are in place before Parse runs, and Parse changes only what the frame
    // proves.
    explicit Reference(const TestFrame &f) : f_(f.bytes), errors_(f.errorBits) { Parse(); }

    // Verdicts are two-valued: a leaf whose header or bytes are absent is plain false, so a NOT
    // above it gives true. On a UDP frame "tcp[0] != 0" is false, while "not tcp[0] = 0" is true.
    bool Eval(const BPFNode *n) const {
        switch (n->nodeType) {
        case BPF_NODE_NOT: return !Eval(n->child);
        case BPF_NODE_GROUP: return Eval(n->child);
        case BPF_NODE_AND: return Eval(n->left) && Eval(n->right);
        case BPF_NODE_OR: return Eval(n->left) || Eval(n->right);
        default: return Leaf(n);
        }
    }

private:
    long Len() const { return static_cast<long>(f_.size()); }
    // The arithmetic is signed so that a start of -1, used for a missing header, fails here
    // instead of wrapping to a huge index.
    bool Has(long from, long n) const { return from >= 0 && from + n <= Len(); }
    // Does no bounds check of its own; a Has test must cover the byte first.
    uint32_t Byte(long at) const { return f_[static_cast<size_t>(at)]; }
    uint32_t Be16(long at) const { return (Byte(at) << 8) | Byte(at + 1); }

    // Headers as the engine's README describes them.
    void Parse() {
        // Each VLAN tag moves the type field on by 4 bytes: with one 0x8100 tag at 12 the real
        // type is at 16 and the network header at 18.
        long type = 12;
        while (Has(type, 2) && (Be16(type) == 0x8100 || Be16(type) == 0x88a8)) {
            type += 4;
        }
        // Set before the bounds check, so l3_ - 2 is the place of the type field even in a frame
        // too short to hold it. Leaf relies on that and tests Has there.
        l3_ = type + 2;
        if (!Has(type, 2)) {
            return;
        }
        etherType_ = static_cast<int>(Be16(type));
        int l3Type = etherType_;
        // The last label entry is the one with the low bit of its third byte set. A stack that
        // runs off the frame leaves l3_ past the end, and the type then becomes 0. Labels do not
        // say what they carry, so the first nibble decides: 0x45 means IPv4, 0x60 means IPv6.
        // etherType_ keeps the MPLS value.
        if (etherType_ == 0x8847 || etherType_ == 0x8848) {
            long p = l3_;
            while (Has(p, 4) && (Byte(p + 2) & 1) == 0) {
                p += 4;
            }
            l3_ = p + 4;
            l3Type = !Has(l3_, 1) ? 0 : (Byte(l3_) >> 4) == 4 ? 0x0800 : (Byte(l3_) >> 4) == 6 ? 0x86dd : 0;
        }
        ip4_ = l3Type == 0x0800;
        ip6_ = l3Type == 0x86dd;
        arp_ = l3Type == 0x0806 || l3Type == 0x8035;
        // The low nibble counts 4-byte words, so 0x45 gives 20 bytes and 0x46 gives 24. A non-zero
        // fragment offset leaves t_ and proto_ at -1: later fragments carry no transport header,
        // so port and transport tests fail on them.
        if (ip4_ && Has(l3_, 20)) {
            const long ihl = (Byte(l3_) & 0x0f) * 4;
            if (ihl >= 20 && Has(l3_, ihl) && (Be16(l3_ + 6) & 0x1fff) == 0) {
                t_ = l3_ + ihl;
                proto_ = static_cast<int>(Byte(l3_ + 9));
            }
        } else if (ip6_ && Has(l3_, 40)) {
            // Extension headers are not walked. If byte 6 names one, proto_ holds that number and
            // no transport primitive finds a header.
            t_ = l3_ + 40;
            proto_ = static_cast<int>(Byte(l3_ + 6));
        }
    }

    // The start of a protocol's header, -1 when the frame has none.
    long Base(uint32_t proto) const {
        // Expects a single protocol bit; a mix of bits falls to the default. The result is only a
        // start position and may lie at or past the end of a truncated frame, so callers still
        // check the bytes they read.
        switch (proto) {
        case 0: case BPF_PROTO_ETHER: return 0;
        case BPF_PROTO_IP: return ip4_ ? l3_ : -1;
        case BPF_PROTO_IP6: return ip6_ ? l3_ : -1;
        case BPF_PROTO_ARP: return arp_ && etherType_ == 0x0806 ? l3_ : -1;
        case BPF_PROTO_RARP: return arp_ && etherType_ == 0x8035 ? l3_ : -1;
        case BPF_PROTO_TCP: return proto_ == 6 ? t_ : -1;
        case BPF_PROTO_UDP: return proto_ == 17 ? t_ : -1;
        case BPF_PROTO_SCTP: return proto_ == 132 ? t_ : -1;
        case BPF_PROTO_ICMP: return proto_ == 1 && ip4_ ? t_ : -1;
        case BPF_PROTO_TCPDATA:
            // The high nibble of byte 12 is the TCP header length in 4-byte words: 0x50 puts the
            // data at t_ + 20. A value below 5 cannot cover the fixed header, so there is no data
            // start.
            return proto_ == 6 && Has(t_, 13) && (Byte(t_ + 12) >> 4) >= 5 ? t_ + (Byte(t_ + 12) >> 4) * 4 : -1;
        case BPF_PROTO_UDPDATA: return proto_ == 17 ? t_ + 8 : -1;
        case BPF_PROTO_SCTPDATA: return proto_ == 132 ? t_ + 12 : -1;
        default: return -1;
        }
    }

    // Bytes at base + offset under the mask compared with value: cmp < 0, 0,
    // > 0 in *cmp; false when the header is absent or a byte the mask looks
    // at lies past the frame.
    bool Compare(long base, long offset, const uint8_t *value, const uint8_t *mask, int n, int *cmp) const {
        if (base < 0) {
            return false;
        }
        // Trailing bytes with a zero mask need not be in the frame. With mask ff ff 00 00 only two
        // bytes are required, so a frame cut right after them still gets a verdict. Zero mask
        // bytes before the last non-zero one do count towards the length.
        int needed = n;
        while (needed > 0 && mask[needed - 1] == 0) {
            needed--;
        }
        if (!Has(base + offset, needed)) {
            return false;
        }
        *cmp = 0;
        // Stopping at the first differing byte gives the unsigned big-endian order: 01 00 is above
        // 00 ff because the first byte settles it.
        for (int i = 0; i < n && *cmp == 0; i++) {
            // Only the frame byte is masked. A value with bits outside its mask can never compare
            // equal, so callers clear such bits where they may occur.
            const uint32_t b = i < needed ? Byte(base + offset + i) & mask[i] : 0;
            *cmp = b < value[i] ? -1 : b > value[i] ? 1 : 0;
        }
        return true;
    }

    bool Equal(long base, long offset, const uint8_t *value, const uint8_t *mask, int n) const {
        int cmp;
        return Compare(base, offset, value, mask, n, &cmp) && cmp == 0;
    }

    // Both ends are inclusive. Bounds given in reverse are swapped, so 443-80 means 80-443; memcmp
    // orders them correctly because they are stored big-endian.
    bool InRange(long base, long offset, const uint8_t *low, const uint8_t *high, int n) const {
        static const uint8_t ff[16] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
        int a, b;
        if (std::memcmp(low, high, static_cast<size_t>(n)) > 0) {
            std::swap(low, high);
        }
        return Compare(base, offset, low, ff, n, &a) && Compare(base, offset, high, ff, n, &b) && a >= 0 && b <= 0;
    }

    // src, dst, src or dst, src and dst over a test of one direction.
    template <class One>
    static bool Directions(uint32_t flags, One &&one) {
        if (flags & BPF_DIR_SRC) return one(true);
        if (flags & BPF_DIR_DST) return one(false);
        if (flags & BPF_DIR_SRC_AND_DST) return one(true) && one(false);
        // Reached both for an explicit "src or dst" and for a primitive with no direction, so the
        // two mean the same.
        return one(true) || one(false);
    }

    // Each transport a port primitive names.
    template <class One>
    bool Transports(uint32_t flags, One &&one) const {
        // Flags that name none of the three transports give false, so a bare port depends on the
        // tree node carrying the bits of the transports it accepts. An absent transport passes
        // base -1, which Compare turns into false.
        bool r = false;
        for (uint32_t p : {BPF_PROTO_TCP, BPF_PROTO_UDP, BPF_PROTO_SCTP}) {
            r = r || ((flags & p) && one(Base(p)));
        }
        return r;
    }

    // Offsets count from base, and size is the address length in bytes. A base of -1 means the
    // header is absent, and every test built on it fails.
    struct Address {
        long base;
        int srcOff, dstOff, size;
    };

    // IPv4 is the fallback when no other family bit is set. The ARP and RARP offsets 14 and 24 fit
    // 6-byte hardware and 4-byte protocol addresses. In Ethernet the destination comes first,
    // hence source 6 and destination 0.
    Address AddressOf(uint32_t flags) const {
        if (flags & BPF_PROTO_IP6) return {Base(BPF_PROTO_IP6), 8, 24, 16};
        if (flags & BPF_PROTO_ARP) return {Base(BPF_PROTO_ARP), 14, 24, 4};
        if (flags & BPF_PROTO_RARP) return {Base(BPF_PROTO_RARP), 14, 24, 4};
        if (flags & BPF_PROTO_ETHER) return {0, 6, 0, 6};
        return {Base(BPF_PROTO_IP), 12, 16, 4};
    }

    // ASSERT_TRUE returns from the enclosing function without a value, so it needs a void function
    // and could not stand directly in the bool evaluators.
    static void Parse6(const char *text, uint8_t *out) { ASSERT_TRUE(Ip6StrToByteArray(text, out)) << text; }
    static void Parse4(const char *text, uint8_t *out) { ASSERT_TRUE(Ip4StrToByteArray(text, out)) << text; }

    void AddressBytes(uint32_t flags, int32_t valueType, const char *text, uint8_t *out) const {
        if (valueType == BPF_VAL_HWADDR) {
            // The %x conversion writes a whole unsigned, so the parts are read into a temporary
            // array and narrowed afterwards.
            unsigned v[6];
            std::sscanf(text, "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
            for (int i = 0; i < 6; i++) out[i] = static_cast<uint8_t>(v[i]);
        } else if (flags & BPF_PROTO_IP6) {
            Parse6(text, out);
        } else {
            Parse4(text, out);
        }
    }

    bool Net(uint32_t flags, const char *text, int32_t valueType) const {
        uint8_t addr[16] = {}, mask[16] = {};
        int prefix;
        const Address a = AddressOf(flags);
        // A bare number fixes just the first address byte: "net 10" becomes 0a 00 00 00 under mask
        // ff 00 00 00.
        if (valueType == BPF_VAL_NUMBER) {
            addr[0] = static_cast<uint8_t>(std::atoi(text));
            mask[0] = 0xff;
        } else if (valueType == BPF_VAL_IP6NET) {
            EXPECT_TRUE(Ip6NetStrToByteArray(text, addr, mask, &prefix));
        } else {
            EXPECT_TRUE(Ip4NetStrToByteArray(text, addr, mask, &prefix));
        }
        for (int i = 0; i < a.size; i++) addr[i] &= mask[i];
        // An IPv4 net tests only its mask's non-zero span.
        int first = 0;
        while (a.size == 4 && first < 4 && mask[first] == 0) first++;
        // With an all-zero mask, first reaches 4 and no byte is compared, yet Compare still
        // requires the address to end inside the frame.
        return Directions(flags, [&](bool src) {
            return Equal(a.base, (src ? a.srcOff : a.dstOff) + first, addr + first, mask + first, a.size - first);
        });
    }

    bool HostPort(const BPFNode *n) const {
        const BPFPair &p = n->value.pair;
        // The family follows from the kind of address in the pair, not from the node's flags,
        // which here supply direction and transports.
        const bool ip6 = p.addrType == BPF_VAL_IP6ADDR || p.addrType == BPF_VAL_IP6ADDR_RANGE ||
                         p.addrType == BPF_VAL_IP6NET;
        const uint32_t family = ip6 ? BPF_PROTO_IP6 : BPF_PROTO_IP;
        const Address a = AddressOf(family);
        uint8_t x[16] = {}, y[16] = {}, mask[16] = {};
        int prefix;
        if (p.addrType == BPF_VAL_IPNET) {
            EXPECT_TRUE(Ip4NetStrToByteArray(p.addrs[0], x, mask, &prefix));
        } else if (p.addrType == BPF_VAL_IP6NET) {
            EXPECT_TRUE(Ip6NetStrToByteArray(p.addrs[0], x, mask, &prefix));
        } else {
            AddressBytes(family, 0, p.addrs[0], x);
            if (p.addrType == BPF_VAL_IPADDR_RANGE || p.addrType == BPF_VAL_IP6ADDR_RANGE) {
                AddressBytes(family, 0, p.addrs[1], y);
            }
        }
        // Only nets carry a mask; for hosts and ranges the 0xff leaves the bytes as they are.
        for (int i = 0; i < a.size; i++) x[i] &= (p.addrType == BPF_VAL_IPNET || p.addrType == BPF_VAL_IP6NET) ? mask[i] : 0xff;
        int first = 0;
        while (p.addrType == BPF_VAL_IPNET && first < 4 && mask[first] == 0) first++;
        const bool isNet = p.addrType == BPF_VAL_IPNET || p.addrType == BPF_VAL_IP6NET;
        const bool isRange = p.addrType == BPF_VAL_IPADDR_RANGE || p.addrType == BPF_VAL_IP6ADDR_RANGE;
        static const uint8_t ff[16] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
        return Directions(n->flags, [&](bool src) {
            const int off = src ? a.srcOff : a.dstOff;
            const bool address = isNet     ? Equal(a.base, off + first, x + first, mask + first, a.size - first)
                                 : isRange ? InRange(a.base, off, x, y, a.size)
                                           : Equal(a.base, off, x, ff, a.size);
            // ports[1] is read only when portType is 2; otherwise the single port serves as both
            // bounds.
            return address && Ports(n->flags, src, p.ports[0], p.portType == 2 ? p.ports[1] : p.ports[0]);
        });
    }

    // Ports become two big-endian bytes, 443 being 01 bb, to use the same comparison as addresses.
    // TCP, UDP and SCTP all begin with source port at 0 and destination port at 2, so one test
    // serves the three.
    bool Ports(uint32_t flags, bool src, uint32_t low, uint32_t high) const {
        const uint8_t lo[2] = {static_cast<uint8_t>(low >> 8), static_cast<uint8_t>(low)};
        const uint8_t hi[2] = {static_cast<uint8_t>(high >> 8), static_cast<uint8_t>(high)};
        return Transports(flags, [&](long base) { return InRange(base, src ? 0 : 2, lo, hi, 2); });
    }

    bool Levels(const BPFNode *n) const {
        const BPFLevels &l = n->value.levels;
        if (n->primType == BPF_PRIM_VLAN) {
            // Level i looks at a fixed place, the tag at 12 + 4 * i: 12 for the first and 16 for
            // the second. A level of -1 has no number and asks only whether a tag is there.
            for (int i = 0; i < l.count; i++) {
                const bool tag = Has(12 + 4 * i, 2) && (Be16(12 + 4 * i) == 0x8100 || Be16(12 + 4 * i) == 0x88a8);
                if (l.level[i] == -1) {
                    if (tag == static_cast<bool>(l.negated[i])) return false;
                } else {
                    const bool id = Has(14 + 4 * i, 2) && (Be16(14 + 4 * i) & 0x0fff) == static_cast<uint32_t>(l.level[i]);
                    // A numbered level needs a tag even when negated: "not vlan 5" accepts a frame
                    // tagged 7 but not an untagged one. The mask 0x0fff drops the priority bits,
                    // so 0x6005 is VLAN 5.
                    if (!tag || id == static_cast<bool>(l.negated[i])) return false;
                }
            }
            return true;
        }
        // Looks only at offset 12, unlike Parse, which also finds labels behind VLAN tags. A
        // tagged MPLS frame is therefore not mpls here.
        const bool mpls = Has(12, 2) && (Be16(12) == 0x8847 || Be16(12) == 0x8848);
        if (l.count == 1 && l.level[0] == -1) {
            return mpls != static_cast<bool>(l.negated[0]);
        }
        // From here on even a negated label needs an MPLS frame: "not mpls 100" is false on plain
        // IPv4.
        if (!mpls) return false;
        for (int i = 0; i < l.count; i++) {
            const long e = 14 + 4 * i;
            bool more = i + 1 < l.count;
            // The bottom-of-stack bit this entry must show if another level follows: 1 when the
            // next level is an unnumbered "not mpls", because the stack must end here, and 0 when
            // a further entry is expected.
            const uint32_t bottom = (more && l.level[i + 1] == -1 && l.negated[i + 1]) ? 1 : 0;
            if (l.level[i] != -1) {
                // The label is the top 20 bits of the entry: bytes 00 06 41 give 0x64, label 100,
                // with the bottom bit set.
                const bool labelled = Has(e, 3) && ((Byte(e) << 12) | (Byte(e + 1) << 4) | (Byte(e + 2) >> 4)) ==
                                                       static_cast<uint32_t>(l.level[i]);
                bool ok = labelled;
                // A positive label takes the bottom bit into its own test, and clearing more keeps
                // it from being tested again. A negated label must not do so, since the negation
                // would then also turn the bottom-bit condition round; that one is checked
                // separately below.
                if (!l.negated[i] && more) {
                    ok = labelled && (Byte(e + 2) & 1) == bottom;
                    more = false;
                }
                if (ok == static_cast<bool>(l.negated[i])) return false;
            }
            if (more && !(Has(e + 2, 1) && (Byte(e + 2) & 1) == bottom)) return false;
        }
        return true;
    }

    bool Accessor(const BPFNode *n) const {
        const BPFAccessor &acc = n->value.acc;
        const uint32_t proto = n->flags & BPF_PROTO_MASK;
        long base = Base(proto);
        if (proto == BPF_PROTO_ICMP && !(ip4_ && Has(l3_, 10) && Byte(l3_ + 9) == 1)) base = -1;
        uint8_t value[16] = {}, mask[16] = {};
        int length;
        long offset = acc.offset;
        if (acc.accType == BPF_ACC_ARRAY) {
            uint32_t count = 0;
            char err[64];
            EXPECT_TRUE(ConvertAccByteArrayStringToBinary(acc.arrayText, value, &count, sizeof err, err));
            length = static_cast<int>(count);
            std::memset(mask, 0xff, count);
        } else {
            // Defaults for a raw access such as tcp[2:2]; a named field replaces offset, length,
            // mask and shift from its table row.
            uint32_t fieldMask = 0xffffffffu, shift = 0, len = acc.length;
            if (acc.accType == BPF_ACC_CONST) {
                const AccConstDef *row = BPFGetAccConstWithProto(acc.accConst, n->flags);
                offset = row->offset, len = row->length, fieldMask = row->mask, shift = row->shift;
            }
            // A mask of 0 means none was given. Value and mask are moved to the field's place: for
            // a one-byte field with mask 0xf0 and shift 4, the value 5 becomes 0x50, and a frame
            // byte of 0x5a counts as equal.
            const uint32_t m = ((acc.mask != 0 ? acc.mask : 0xffffffffu) << shift) & fieldMask;
            const uint32_t v = acc.rValue << shift;
            length = static_cast<int>(len);
            // Spreads the number into big-endian bytes as they lie in the frame: value 80 with
            // length 2 becomes 00 50.
            for (int i = 0; i < length; i++) {
                value[i] = static_cast<uint8_t>(v >> (8 * (length - 1 - i)));
                mask[i] = static_cast<uint8_t>(m >> (8 * (length - 1 - i)));
            }
        }
        if (offset > 512) return false;  // never compiles
        int cmp;
        // Missing bytes make every operator false, != included, so the relation is looked at only
        // after a successful comparison.
        if (!Compare(base, offset, value, mask, length, &cmp)) return false;
        switch (acc.relOp) {
        case BPF_RELOP_EQ: return cmp == 0;
        case BPF_RELOP_NE: return cmp != 0;
        case BPF_RELOP_LT: return cmp < 0;
        case BPF_RELOP_GT: return cmp > 0;
        case BPF_RELOP_LE: return cmp <= 0;
        default: return cmp >= 0;
        }
    }

    bool Length(int relOp, uint32_t n) const {
        const uint32_t len = static_cast<uint32_t>(Len());
        switch (relOp) {
        case BPF_RELOP_EQ: return len == n;
        case BPF_RELOP_NE: return len != n;
        case BPF_RELOP_LT: return len < n;
        case BPF_RELOP_GT: return len > n;
        case BPF_RELOP_LE: return len <= n;
        default: return len >= n;
        }
    }

    bool Leaf(const BPFNode *n) const {
        static const uint8_t ff[16] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
        const uint32_t flags = n->flags, proto = flags & BPF_PROTO_MASK;
        switch (n->primType) {
        case BPF_PRIM_PROTO:
            if (proto == BPF_PROTO_ARP) return Has(l3_ - 2, 2) && Be16(l3_ - 2) == 0x0806;
            if (proto == BPF_PROTO_RARP) return Has(l3_ - 2, 2) && Be16(l3_ - 2) == 0x8035;
            // Reads the protocol byte directly instead of using Base, so "icmp" also matches later
            // fragments, while an access such as icmp[0] does not.
            if (proto == BPF_PROTO_ICMP) return ip4_ && Has(l3_, 10) && Byte(l3_ + 9) == 1;
            // Base can point at the very end of a truncated frame, so two bytes of the header must
            // be present for the protocol to count.
            return Base(proto) >= 0 && Has(Base(proto), 2);
        case BPF_PRIM_HOST:
        case BPF_PRIM_HOSTRANGE: {
            if (n->valueType == BPF_VAL_IPNET) return Net(flags, n->value.text, n->valueType);
            if (proto == BPF_PROTO_ARP && !(Has(l3_ - 2, 2) && Be16(l3_ - 2) == 0x0806)) return false;
            if (proto == BPF_PROTO_RARP && !(Has(l3_ - 2, 2) && Be16(l3_ - 2) == 0x8035)) return false;
            const Address a = AddressOf(flags);
            uint8_t x[16], y[16];
            AddressBytes(flags, n->valueType, n->primType == BPF_PRIM_HOST ? n->value.text : n->value.texts[0], x);
            if (n->primType == BPF_PRIM_HOSTRANGE) {
                AddressBytes(flags, n->valueType, n->value.texts[1], y);
                return Directions(flags, [&](bool src) { return InRange(a.base, src ? a.srcOff : a.dstOff, x, y, a.size); });
            }
            return Directions(flags, [&](bool src) { return Equal(a.base, src ? a.srcOff : a.dstOff, x, ff, a.size); });
        }
        case BPF_PRIM_NET: {
            if (proto == BPF_PROTO_ARP && !(Has(l3_ - 2, 2) && Be16(l3_ - 2) == 0x0806)) return false;
            if (proto == BPF_PROTO_RARP && !(Has(l3_ - 2, 2) && Be16(l3_ - 2) == 0x8035)) return false;
            // Net takes text, so the number is printed and parsed again there. The temporary
            // string lives until the whole return expression is done, which keeps the pointer
            // valid during the call.
            if (n->valueType == BPF_VAL_NUMBER) return Net(flags, std::to_string(n->value.number).c_str(), BPF_VAL_NUMBER);
            return Net(flags, n->value.text, n->valueType);
        }
        case BPF_PRIM_HOSTPORT:
        case BPF_PRIM_NETPORT:
            return HostPort(n);
        case BPF_PRIM_PORT:
            return Directions(flags, [&](bool src) { return Ports(flags, src, n->value.number, n->value.number); });
        case BPF_PRIM_PORTRANGE:
            return Directions(flags, [&](bool src) { return Ports(flags, src, n->value.range.low, n->value.range.high); });
        // Both bounds are inclusive: "less 64" accepts a frame of exactly 64 bytes, and so does
        // "greater 64".
        case BPF_PRIM_LESS: return Length(BPF_RELOP_LE, n->value.number);
        case BPF_PRIM_GREATER: return Length(BPF_RELOP_GE, n->value.number);
        case BPF_PRIM_LEN: return Length(n->value.len.relOp, n->value.len.len);
        case BPF_PRIM_ERROR: {
            const uint32_t bits = n->value.number;
            // The filter's three bits run in the opposite order to the frame's: 1 becomes 4, 2
            // stays 2 and 4 becomes 1. A filter value of 3 gives 6, and one shared bit is enough
            // to match.
            const uint32_t hw = ((bits & 1) ? 4 : 0) | ((bits & 2) ? 2 : 0) | ((bits & 4) ? 1 : 0);
            return (hw & errors_) != 0;
        }
        case BPF_PRIM_ACCESSOR: return Accessor(n);
        case BPF_PRIM_VLAN:
        case BPF_PRIM_MPLS: return Levels(n);
        case BPF_PRIM_BROADCAST:
            if (flags & BPF_PROTO_ETHER) return Equal(0, 0, ff, ff, 6);
            return Equal(Base(BPF_PROTO_IP), 16, ff, ff, 4);
        case BPF_PRIM_MULTICAST: {
            const uint8_t group = 1, e0 = 0xe0, f0 = 0xf0;
            // The broadcast address also has the group bit set, so it is excluded explicitly;
            // 01:00:5e:00:00:05 matches, ff:ff:ff:ff:ff:ff does not.
            if (flags & BPF_PROTO_ETHER) return Equal(0, 0, &group, &group, 1) && !Equal(0, 0, ff, ff, 6);
            // Comparing the high nibble with 0xe covers first octets 224 to 239: 239 is 0xef,
            // which masks to 0xe0.
            if (flags & BPF_PROTO_IP) return Equal(Base(BPF_PROTO_IP), 16, &e0, &f0, 1);
            return Equal(Base(BPF_PROTO_IP6), 24, ff, ff, 1);
        }
        case BPF_PRIM_PROTOCOL: {
            uint32_t number = n->value.number;
            if (n->valueType == BPF_VAL_PROTO_NAME) {
                const std::string name = n->value.text;
                number = name == "tcp" ? 6 : name == "udp" ? 17 : name == "icmp" ? 1 : name == "sctp" ? 132
                         : name == "icmp6" ? 58 : name == "ip" ? 0x0800 : name == "ip6" ? 0x86dd
                         : name == "arp" ? 0x0806 : 0x8035;
            }
            // The one-byte IP fields use only v + 1: udp is 17, stored as 00 11, and 11 is
            // compared.
            const uint8_t v[2] = {static_cast<uint8_t>(number >> 8), static_cast<uint8_t>(number)};
            if (flags & BPF_PROTO_IP) return Equal(Base(BPF_PROTO_IP), 9, v + 1, ff, 1);
            if (flags & BPF_PROTO_IP6) return Equal(Base(BPF_PROTO_IP6), 6, v + 1, ff, 1);
            // Without labels these bytes are the EtherType. Behind a label stack they are the tail
            // of the last entry, whose first byte is odd because of the bottom bit, so 0x0800 or
            // 0x0806 cannot match there.
            return Has(l3_ - 2, 2) && Be16(l3_ - 2) == number;
        }
        default:
            // Records a failure without stopping the test, so a primitive added to the parser and
            // drawn here shows up until it gets a case of its own.
            ADD_FAILURE() << "no reference for primitive " << n->primType;
            return false;
        }
    }

    const std::vector<uint8_t> &f_;
    uint8_t errors_;
    long l3_ = 14;
    int etherType_ = -1;
    bool ip4_ = false, ip6_ = false, arp_ = false;
    // Set together with proto_ or not at all, so a match on proto_ also proves that t_ is a real
    // position.
    long t_ = -1;
    int proto_ = -1;
};

// ---- Random expressions -----------------------------------------------------

class Generator {
public:
    // Shares the caller's random engine, so each draw here shifts the ones that follow.
    explicit Generator(std::mt19937 &rng) : rng_(rng) {}

    // A random expression text, drawn from the pools the random frames use.
    std::string Expr(int depth) {
        // One to four terms joined without outer parentheses. The parser settles how "and" and
        // "or" group, and Reference evaluates the resulting tree, so a wrong grouping by the
        // parser would not be noticed by this test.
        std::string s = Term(depth);
        for (int i = Uniform(0, 3); i > 0; i--) {
            s += Uniform(0, 1) ? " and " : " or ";
            s += Term(depth);
        }
        return s;
    }

private:
    int Uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    template <class T, size_t N>
    const T &Pick(const T (&pool)[N]) {
        return pool[std::uniform_int_distribution<size_t>(0, N - 1)(rng_)];
    }

    std::string Str(std::initializer_list<const char *> words) {
        return *(words.begin() + std::uniform_int_distribution<size_t>(0, words.size() - 1)(rng_));
    }

    std::string Term(int depth) {
        std::string s = Uniform(0, 4) == 0 ? "not " : "";
        // The depth limit ends the recursion through Expr: groups open at depths 0 to 2, a quarter
        // of the time, and a term at depth 3 is always a primitive.
        if (depth < 3 && Uniform(0, 3) == 0) {
            return s + "(" + Expr(depth + 1) + ")";
        }
        return s + Primitive();
    }

    std::string Ip4() {
        const tavixtest::Ip4 &a = Pick(kFrameIp4);
        return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
    }
    std::string Ip6() { return Str({"2001:db8::1", "2001:db8::2", "fe80::1", "ff02::1"}); }
    std::string Mac() { return Str({"00:11:22:33:44:55", "00:66:77:88:99:aa", "ff:ff:ff:ff:ff:ff", "01:00:5e:00:00:05"}); }
    std::string Port() { return std::to_string(Pick(kFramePorts)); }
    // The empty string is listed twice so that a third of the draws have no direction.
    std::string Dir() { return Str({"", "", "src ", "dst ", "src or dst ", "src and dst "}); }
    std::string Num(int lo, int hi) { return std::to_string(Uniform(lo, hi)); }

    // One or two vlan or mpls levels, some negated, some with a value.
    template <class Value>
    std::string Levels(const char *word, Value &&value) {
        std::string s;
        for (int i = Uniform(1, 2); i > 0; i--) {
            s += std::string(s.empty() ? "" : " and ") + (Uniform(0, 4) == 0 ? "not " : "") + word +
                 (Uniform(0, 2) ? " " + value() : "");
        }
        return s;
    }

    std::string Primitive() {
        // The upper bound must grow with the cases, as 27 lands in default. Operands of + may be
        // evaluated in either order, so the same seed can produce different texts under another
        // compiler.
        switch (Uniform(0, 27)) {
        case 0: return Str({"ip", "ip6", "tcp", "udp", "sctp", "icmp", "arp", "rarp"});
        case 1: return Dir() + "host " + Ip4();
        case 2: return Dir() + "host " + Ip6();
        case 3: return Str({"arp ", "rarp "}) + Dir() + "host " + Ip4();
        case 4: return Dir() + "ether host " + Mac();
        // The two ends are drawn independently and may come out reversed, which exercises the swap
        // in InRange.
        case 5: return Dir() + "hostrange " + Ip4() + "-" + Ip4();
        case 6: return Dir() + "net " + Str({"10", "10.1", "10.0.0.0/30", "192.168.1.0/24", "224.0.0.0 mask 240.0.0.0"});
        case 7: return Dir() + "net " + Str({"2001:db8::/32", "fe80::/10", "2001:db8::/127"});
        case 8: return Str({"", "tcp ", "udp ", "sctp "}) + Dir() + "port " + Port();
        case 9: return Str({"", "tcp ", "udp "}) + Dir() + "portrange " + Port() + "-" + Port();
        case 10: return Dir() + "hostport " + Ip4() + (Uniform(0, 1) ? "-" + Ip4() : "") + " " + Port() +
                        (Uniform(0, 1) ? "-" + Port() : "");
        case 11: return Dir() + "hostport " + Ip6() + " " + Port();
        case 12: return Dir() + "netport " + Str({"10", "10.0.0.0/24", "2001:db8::/64"}) + " " + Port();
        case 13: return Str({"less ", "greater "}) + Num(50, 120);
        case 14: return std::string("len ") + Str({"=", "!=", "<", ">", "<=", ">="}) + " " + Num(55, 110);
        case 15: return Str({"error", "error crc", "error toobig", "error toosmall", "error crc or error toosmall"});
        case 16: return Str({"ip proto ", "ip6 proto "}) + Str({"tcp", "udp", "icmp", "sctp", "6", "17", "47", "58"});
        case 17: return std::string("ether proto ") + Str({"ip", "ip6", "arp", "rarp", "0x8847", "2048"});
        case 18: return Str({"broadcast", "multicast", "ip broadcast", "ip multicast", "ip6 multicast"});
        case 19: return Levels("vlan", [&] { return std::to_string(Pick(kFrameVlans)); });
        case 20: return Levels("mpls", [&] { return std::to_string(Pick(kFrameLabels)); });
        case 21: return Str({"tcp", "udp", "sctp", "ip", "ip6", "ether"}) + std::string("[") + Num(0, 24) + ":" +
                        Str({"1", "2", "4"}) + "] " + Str({"=", "!=", "<", ">", "<=", ">="}) + " " + Num(0, 3);
        case 22: return Str({"tcp[13] & 2 != 0", "tcp[12] & 0xf0 = 0x50", "ip[0] & 0x0f > 5", "icmp[0] = 8",
                              "icmp[0] != 0", "arp[7] = 1", "rarp[7] = 3", "udpdata[0] = 1", "tcpdata[1] >= 2",
                              "sctpdata[0] < 2"});
        case 23: return Str({"tcp.srcport", "tcp.dstport", "udp.srcport", "udp.dstport", "sctp.dstport"}) +
                        std::string(" ") + Str({"=", "!=", "<=", ">="}) + " " + Port();
        case 24: return Str({"tcp.flags.syn = 1", "tcp.flags.ack != 1", "ip.ttl > 63", "ip.dsfield.dscp = 1",
                              "ip6.hop_limit <= 64", "ip.flags = 1", "icmp.icmptype = 8", "ip6.flow = 1",
                              "ip6.class >= 1", "tcp.data_offset > 5"});
        case 25: return Str({"tcp", "udp", "ip", "ip6", "ether"}) + std::string("[") + Num(0, 20) + "] " +
                        Str({"=", "!=", "<", ">", "<=", ">="}) + " " +
                        Str({"x'00'", "x'00 50'", "x'01 00 00'", "c'a'", "x'0a 00 00 01'", "x'ff ff'"});
        // Offsets run across the limit of 512, so some of these trees are refused at compile time
        // and reach the test's check for that error.
        case 26: return std::string("ip[") + Num(0, 520) + "] = 0";
        default: return Str({"tcp port 80 and ip", "udp or arp", "ip6 and tcp"});
        }
    }

    std::mt19937 &rng_;
};

// Frees the filter on each way out of a loop pass, including the return made by a failed ASSERT.
// It must not be copied, or both copies would free the same array.
struct Compiled {
    HwFilterArray *a = nullptr;
    ~Compiled() { BPFFreeFilter(a); }
};

FilterVerdict RunOn(const HwFilterArray *a, const TestFrame &f) {
    return switchboard::RunFilter({reinterpret_cast<const uint8_t *>(a), a->size}, {f.bytes, f.errorBits});
}

class CompileProperty : public ::testing::Test {
protected:
    // A failed assertion here makes gtest skip the test body, so nothing is parsed without an
    // initialised parser.
    void SetUp() override { ASSERT_EQ(BPFParserInit(nullptr), 1); }
    void TearDown() override { BPFParserCleanup(); }
};

TEST_F(CompileProperty, TreePlainArrayAndNodeFilterAgree) {
    std::mt19937 rng(7041);
    Generator gen(rng);
    std::vector<TestFrame> frames;
    // The frames are drawn once, before the expressions, and reused for each tree, so changing
    // their number also changes the expressions.
    for (int i = 0; i < 80; i++) {
        frames.push_back(RandomFrame(rng));
    }
    int checked = 0, compiled = 0, matches = 0, verdicts = 0;
    for (int iteration = 0; iteration < 3000; iteration++) {
        const std::string text = gen.Expr(0);
        char err[256] = "";
        BPFNode *tree = ParseBPF(text.c_str(), sizeof err, err);
        if (tree == nullptr) {
            continue;  // the checker refuses the combination
        }
        checked++;
        int codePlain = -1, codeNodes = -1;
        Compiled plain, nodes;
        // The two calls differ only in the argument before sizeof err, 0 for the plain array and 1
        // for the node filter. Both must leave the tree intact, because Reference evaluates it
        // afterwards.
        plain.a = BPFCompileFilterTree(tree, HWF_DEFAULT_ARRAY_SIZE, 1, 8, 20, 0, 0, sizeof err, err, &codePlain);
        nodes.a = BPFCompileFilterTree(tree, HWF_DEFAULT_ARRAY_SIZE, 1, 8, 20, 0, 1, sizeof err, err, &codeNodes);
        if (plain.a == nullptr || nodes.a == nullptr) {
            // Only capacity, grouping depth or an offset past 512 may refuse a checked tree.
            const int code = plain.a == nullptr ? codePlain : codeNodes;
            EXPECT_TRUE(code == 1 || code == 2 || code == 3 || code == 7 || code == 9) << text << ": " << code << " " << err;
            // Code 3 is accepted only with the offset message; with another message it means the
            // compiler refused something the checker had let through.
            if (code == 3) {
                EXPECT_NE(std::string(err).find("Offset reference exceeds"), std::string::npos) << text;
            }
            FreeBPFTree(tree);
            continue;
        }
        compiled++;
        for (const TestFrame &f : frames) {
            const bool meaning = Reference(f).Eval(tree);
            const FilterVerdict p = RunOn(plain.a, f), n = RunOn(nodes.a, f);
            // Only Match counts as true, so different kinds of non-match are alike here. The next
            // assertion is stricter and wants the same verdict from both filters.
            ASSERT_EQ(p == FilterVerdict::Match, meaning)
                << text << "\ntree " << tavix::DumpBPFTree(tree) << "\nframe " << f.what;
            ASSERT_EQ(n, p) << text << "\nframe " << f.what;
            matches += meaning;
            verdicts++;
        }
        FreeBPFTree(tree);
    }
    // These floors keep the test from passing on almost no work: more than half of the 3000 texts
    // must get past the checker, and of 2000 checked trees more than 1600 must compile.
    EXPECT_GT(checked, 1500);
    EXPECT_GT(compiled, checked * 8 / 10);
    // Between a tenth and nine tenths of the verdicts must be matches; otherwise a filter that
    // gave a constant answer would agree nearly everywhere.
    EXPECT_GT(matches, verdicts / 10);
    EXPECT_LT(matches, verdicts * 9 / 10);
}

}  // namespace
