// compiler.cpp - the filter compiler: walks a checked expression tree in infix
// order and lays every primitive into a hardware filter array with the element
// builders, then (as every caller asks) regroups it into a node filter.
//
// All state lives in the compile context on the caller's stack; the given
// tree is only read. A failed compile frees everything it allocated.
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "compile_messages.h"
#include "hwfilter_internal.h"

namespace tavix::filter {
namespace {

// Serves both as a mask that compares whole bytes and as the upper bound of a range. It is as long
// as the longest test, so a prefix of it fits a test of any permitted length.
constexpr uint8_t kFF[HWF_MAX_TEST_LENGTH] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                              0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
// Used as value and mask together it matches any content, which turns a test into a check that the
// bytes are there. It is also the lower bound of the range test that EmitAccessor puts before a
// negated comparison.
constexpr uint8_t kZero[HWF_MAX_TEST_LENGTH] = {};

// One row of the name tables that ProtoNumber searches; the match is exact and case-sensitive.
struct NameNumber {
    std::string_view name;
    uint32_t number;
};

// Used for both the IPv4 and the IPv6 protocol field. ProtoNumber applies its limit only to
// numbers given as numbers, and ProtoField then casts to 8 bits, so every number in this table
// must stay at or below 255.
constexpr NameNumber kIpProtoNames[] = {
    {"icmp", 1}, {"icmp6", 58}, {"igmp", 2}, {"igrp", 9}, {"pim", 103}, {"ah", 51},
    {"esp", 50}, {"vrrp", 112}, {"udp", 17}, {"tcp", 6}, {"sctp", 132},
};

// Every number must fit 16 bits, because ProtoField casts the looked-up number to uint16_t without
// a further check.
constexpr NameNumber kEtherTypeNames[] = {
    {"ip", 0x0800}, {"ip6", 0x86DD}, {"arp", 0x0806}, {"rarp", 0x8035}, {"atalk", 0x809B},
};

// HwFltrParentRel of a node from its parent.
int GetParentRel(const BPFNode *parent) {
    // The root of the tree has no parent, so nothing around it can bind to its elements.
    if (parent == nullptr) {
        return HWFLTR_PARENT_FREE;
    }
    switch (parent->nodeType) {
    case BPF_NODE_AND: return HWFLTR_PARENT_AND;
    case BPF_NODE_OR: return HWFLTR_PARENT_OR;
    // A group already emits its own brackets around the child, so the child counts as free, just
    // like the root.
    case BPF_NODE_GROUP: return HWFLTR_PARENT_FREE;
    // Only nodes with children are passed as a parent, so what remains here is NOT.
    default: return HWFLTR_PARENT_NOT;
    }
}

// Tests the flags in a fixed order, so the first match wins if several are set. With no direction
// flag at all the result is source or destination, so a plain "port 80" matches either side.
int MapDirection(uint32_t flags) {
    if (flags & BPF_DIR_SRC) {
        return HWFLTR_DIR_SRC;
    }
    if (flags & BPF_DIR_DST) {
        return HWFLTR_DIR_DST;
    }
    if (flags & BPF_DIR_SRC_AND_DST) {
        return HWFLTR_DIR_SRC_AND_DST;
    }
    return HWFLTR_DIR_SRC_OR_DST;
}

// Looks at the three IPv4-carrying protocols only. Exactly one of them gives a kind; none of them,
// or a combination, gives 0, and the builder receives that 0 as it is.
int MapAddrKind(uint32_t flags) {
    switch (flags & (BPF_PROTO_IP | BPF_PROTO_ARP | BPF_PROTO_RARP)) {
    case BPF_PROTO_IP: return HWFLTR_ADDR_IP4;
    case BPF_PROTO_ARP: return HWFLTR_ADDR_ARP;
    case BPF_PROTO_RARP: return HWFLTR_ADDR_RARP;
    default: return 0;
    }
}

// TCP with UDP is the one combination that has a value of its own. No transport flag, or another
// mix such as TCP with SCTP, gives 0.
int MapPortProto(uint32_t flags) {
    switch (flags & (BPF_PROTO_TCP | BPF_PROTO_UDP | BPF_PROTO_SCTP)) {
    case BPF_PROTO_TCP: return HWFLTR_PORT_TCP;
    case BPF_PROTO_UDP: return HWFLTR_PORT_UDP;
    case BPF_PROTO_SCTP: return HWFLTR_PORT_SCTP;
    case BPF_PROTO_TCP | BPF_PROTO_UDP: return HWFLTR_PORT_TCP_UDP;
    default: return 0;
    }
}

// Translates each bit separately, so several error kinds can be asked for in one test; bits other
// than these three are dropped.
uint8_t MapErrorBits(uint32_t bits) {
    return static_cast<uint8_t>(((bits & BPF_ERROR_TOOBIG) ? HWFLTR_ERR_TOOBIG : 0) |
                                ((bits & BPF_ERROR_TOOSMALL) ? HWFLTR_ERR_TOOSMALL : 0) |
                                ((bits & BPF_ERROR_CRC) ? HWFLTR_ERR_CRC : 0));
}

// Equality is the default branch, so an operator that is not listed here also compares for
// equality.
int MapRelOpToLenCompare(int relOp) {
    switch (relOp) {
    case BPF_RELOP_NE: return HWFLTR_LEN_NOT_EQUAL;
    case BPF_RELOP_LT: return HWFLTR_LEN_LESS;
    case BPF_RELOP_GT: return HWFLTR_LEN_GREATER;
    case BPF_RELOP_LE: return HWFLTR_LEN_AT_MOST;
    case BPF_RELOP_GE: return HWFLTR_LEN_AT_LEAST;
    default: return HWFLTR_LEN_EQUAL;
    }
}

// Accepts one to many hex digits per field but needs all six fields with colons between them; with
// fewer, the function returns false and leaves mac untouched.
bool ParseMacAddress(const char *text, uint8_t mac[6]) {
    unsigned v[6];
    if (std::sscanf(text, "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6) {
        return false;
    }
    for (int i = 0; i < 6; i++) {
        mac[i] = static_cast<uint8_t>(v[i]);
    }
    return true;
}

// Tells Operand where brackets are needed. NOT, groups and primitives are no operators in this
// sense, and null is accepted so that Node can report it.
bool IsOperator(const BPFNode *n) {
    return n != nullptr && (n->nodeType == BPF_NODE_AND || n->nodeType == BPF_NODE_OR);
}

// A number that must fit 16 bits; larger values are refused, never cut.
bool Fits16(uint32_t v) { return v <= 0xffff; }

// Emits one tree into the array of the given context. Node handles the structure and Leaf picks
// the method for a primitive, which checks and converts the values before it calls an element
// builder. Every step returns 0 or an error code, and the first nonzero code ends the walk and is
// passed up unchanged. Elements already laid down stay in the array, so after a failure the caller
// must discard it.
class Compiler {
public:
    // Keeps only the pointer, so the context and its array must outlive the compiler.
    explicit Compiler(HwFltr *ctx) : ctx_(ctx) {}

    // Emits the left side, the operator and then the right side, which gives infix order. The left
    // side needs no brackets: (a or b) and c becomes a OR b AND c, which reads correctly from left
    // to right. The right side goes through Operand, so a or (b and c) becomes a OR ( b AND c ).
    // The parent matters only for a primitive, which has to know what its elements will be joined
    // to.
    int Node(const BPFNode *n, const BPFNode *parent) {
        // A missing child arrives here as null, so the callers need not check their children
        // before the call.
        if (n == nullptr) {
            HwFltrSetError(ctx_, kMsgBadTree);
            return BPF_COMPILE_INTERNAL;
        }
        switch (n->nodeType) {
        case BPF_NODE_NOT: {
            const int rc = Logic(HWFLTR_NOT);
            return rc != 0 ? rc : Operand(n->child, n);
        }
        case BPF_NODE_AND:
        case BPF_NODE_OR: {
            int rc = Node(n->left, n);
            rc = rc != 0 ? rc : Logic(n->nodeType == BPF_NODE_AND ? HWFLTR_AND : HWFLTR_OR);
            return rc != 0 ? rc : Operand(n->right, n);
        }
        case BPF_NODE_GROUP: {
            int rc = Logic(HWFLTR_OPEN);
            // The child goes straight to Node and not through Operand, since the brackets are
            // already written and a second pair would be redundant.
            rc = rc != 0 ? rc : Node(n->child, n);
            return rc != 0 ? rc : Logic(HWFLTR_CLOSE);
        }
        case BPF_NODE_PRIMITIVE:
            return Leaf(n, GetParentRel(parent));
        default:
            HwFltrSetError(ctx_, kMsgBadTreeNodeType);
            return BPF_COMPILE_INTERNAL;
        }
    }

private:
    int Logic(int type) { return HwFltr_AddLogicElement(ctx_->array, type); }

    // The right side of AND or OR and the child of NOT: the array is read left
    // to right at one precedence level, so an operator there is bracketed.
    int Operand(const BPFNode *n, const BPFNode *parent) {
        // A primitive that expands to several elements is not bracketed here; it receives the
        // parent relation and groups itself where that is needed.
        if (!IsOperator(n)) {
            return Node(n, parent);
        }
        int rc = Logic(HWFLTR_OPEN);
        rc = rc != 0 ? rc : Node(n, parent);
        return rc != 0 ? rc : Logic(HWFLTR_CLOSE);
    }

    // Chooses by primitive type which member of the value union is read. The value type is checked
    // here for ports and in the called methods for addresses, nets, pairs and protocol numbers.
    // rel is the parent's relation, handed to the builders so that they can tell how their
    // elements join the surrounding expression.
    int Leaf(const BPFNode *n, int rel) {
        const uint32_t flags = n->flags;
        const BPFValue &v = n->value;
        switch (n->primType) {
        case BPF_PRIM_PROTO:
            return ProtoPresence(flags);
        case BPF_PRIM_HOST:
            // A host primitive can also hold an IPv4 net, which has to be parsed with its mask and
            // therefore takes the net path.
            return n->valueType == BPF_VAL_IPNET ? Net(n, rel) : Host(n, rel);
        case BPF_PRIM_HOSTRANGE:
            return HostRange(n, rel);
        case BPF_PRIM_HOSTPORT:
            return HostPort(n, rel);
        case BPF_PRIM_NET:
            return Net(n, rel);
        case BPF_PRIM_NETPORT:
            return NetPort(n, rel);
        case BPF_PRIM_PORT:
            // The type is checked before the number is read, as the union could hold something
            // else. The range check must come before the cast below, which would turn port 65616
            // into 80.
            if (n->valueType != BPF_VAL_NUMBER || !Fits16(v.number)) {
                return BPF_COMPILE_INVALID_ARGUMENT;
            }
            return HwFltr_AddPort(ctx_, rel, static_cast<uint16_t>(v.number), MapPortProto(flags), MapDirection(flags));
        case BPF_PRIM_PORTRANGE:
            if (n->valueType != BPF_VAL_NUMBER_RANGE || !Fits16(v.range.low) || !Fits16(v.range.high)) {
                return BPF_COMPILE_INVALID_ARGUMENT;
            }
            return HwFltr_AddPortRange(ctx_, rel, static_cast<uint16_t>(v.range.low),
                                       static_cast<uint16_t>(v.range.high), MapPortProto(flags), MapDirection(flags));
        case BPF_PRIM_LESS:
            // "less" includes its limit, so less 100 also accepts a packet of exactly 100 bytes;
            // "greater" below is inclusive in the same way.
            return PacketLen(BPF_RELOP_LE, v.number);
        case BPF_PRIM_GREATER:
            return PacketLen(BPF_RELOP_GE, v.number);
        case BPF_PRIM_ERROR:
            return HwFltr_AddPacketError(ctx_, MapErrorBits(v.number));
        case BPF_PRIM_ACCESSOR:
            // A byte array is given as text and has to be converted first; the other accessor
            // types compare a number of 1, 2 or 4 bytes.
            return v.acc.accType == BPF_ACC_ARRAY ? AccByteArray(n, rel) : AccValue(n, rel);
        case BPF_PRIM_VLAN:
            return HwFltr_AddVlanTag(ctx_, rel, v.levels.count, v.levels.level, v.levels.negated);
        case BPF_PRIM_MPLS:
            return HwFltr_AddMplsLabel(ctx_, rel, v.levels.count, v.levels.level, v.levels.negated);
        case BPF_PRIM_BROADCAST:
            return Broadcast(flags);
        case BPF_PRIM_MULTICAST:
            return Multicast(flags, rel);
        case BPF_PRIM_PROTOCOL:
            return ProtoField(n);
        case BPF_PRIM_LEN:
            return PacketLen(v.len.relOp, v.len.len);
        default:  // filter variables are expanded before compiling
            return BPF_COMPILE_INTERNAL;
        }
    }

    // Adds the context to a raw test. The value, second and mask arrays must hold at least length
    // bytes where they are given; second may be null for operations with one operand.
    int Test(int anchor, int op, long long offset, const uint8_t *value, const uint8_t *second, const uint8_t *mask,
             int length) {
        return HwFltrAddTest(ctx_, anchor, op, offset, value, second, mask, length);
    }

    int PacketLen(int relOp, uint32_t n) {
        // A length beyond 16 bits is refused by the builder's own limit, not cut.
        return HwFltr_AddPacketLen(ctx_, MapRelOpToLenCompare(relOp), static_cast<uint16_t>(std::min(n, 0xffffu)));
    }

    // Tests for a header rather than for a value. Where the protocol has an anchor, two bytes are
    // compared under a zero mask, so their content cannot matter and only their presence counts.
    // ARP, RARP and ICMP are recognised by their protocol number instead. The switch compares the
    // whole protocol mask, so flags with two protocols set are refused.
    int ProtoPresence(uint32_t flags) {
        switch (flags & BPF_PROTO_MASK) {
        case BPF_PROTO_IP: return Test(HWFLTR_ANCHOR_L3, HWFLTR_OP_EQUAL, 0, kZero, kZero, kZero, 2);
        case BPF_PROTO_IP6: return Test(HWFLTR_ANCHOR_IP6, HWFLTR_OP_EQUAL, 0, kZero, kZero, kZero, 2);
        case BPF_PROTO_TCP: return Test(HWFLTR_ANCHOR_TCP, HWFLTR_OP_EQUAL, 0, kZero, kZero, kZero, 2);
        case BPF_PROTO_UDP: return Test(HWFLTR_ANCHOR_UDP, HWFLTR_OP_EQUAL, 0, kZero, kZero, kZero, 2);
        case BPF_PROTO_SCTP: return Test(HWFLTR_ANCHOR_SCTP, HWFLTR_OP_EQUAL, 0, kZero, kZero, kZero, 2);
        case BPF_PROTO_ARP: return HwFltr_AddEtherProto(ctx_, 0x0806);
        case BPF_PROTO_RARP: return HwFltr_AddEtherProto(ctx_, 0x8035);
        case BPF_PROTO_ICMP: return HwFltr_AddIp4Proto(ctx_, 1);
        default: return BPF_COMPILE_INVALID_ARGUMENT;
        }
    }

    // The value type picks the address family and the parser. Text that does not parse leaves a
    // message naming it, while an unsuitable value type returns just the code and gets its general
    // text at the end of the compile.
    int Host(const BPFNode *n, int rel) {
        const char *text = n->value.text;
        switch (n->valueType) {
        case BPF_VAL_IPADDR: {
            uint8_t a[4];
            if (!Ip4StrToByteArray(text, a)) {
                HwFltrSetError(ctx_, kMsgBadIp4Address, text);
                return BPF_COMPILE_INVALID_ARGUMENT;
            }
            // Only the IPv4 form passes an address kind, because ARP and RARP carry IPv4 addresses
            // too and the same host can be looked for in any of the three.
            return HwFltr_AddIp4Host(ctx_, rel, MapAddrKind(n->flags), a, MapDirection(n->flags));
        }
        case BPF_VAL_IP6ADDR: {
            uint8_t a[16];
            if (!Ip6StrToByteArray(text, a)) {
                HwFltrSetError(ctx_, kMsgBadIp6Address, text);
                return BPF_COMPILE_INVALID_ARGUMENT;
            }
            return HwFltr_AddIp6Host(ctx_, rel, a, MapDirection(n->flags));
        }
        case BPF_VAL_HWADDR: {
            uint8_t mac[6];
            if (!ParseMacAddress(text, mac)) {
                HwFltrSetError(ctx_, kMsgBadMacAddress, text);
                return BPF_COMPILE_INVALID_ARGUMENT;
            }
            return HwFltr_AddEtherHost(ctx_, rel, mac, MapDirection(n->flags));
        }
        default:
            return BPF_COMPILE_INVALID_ARGUMENT;
        }
    }

    // Accepts an IPv4 or IPv6 net as text, or a single number. The text parsers deliver address
    // and mask, and the mask is what the builder gets; the prefix length is only an output they
    // require and is not used further.
    int Net(const BPFNode *n, int rel) {
        const char *text = n->value.text;
        int prefix = 0;
        switch (n->valueType) {
        case BPF_VAL_IPNET: {
            uint8_t a[4], m[4];
            if (!Ip4NetStrToByteArray(text, a, m, &prefix)) {
                HwFltrSetError(ctx_, kMsgBadIp4Net, text);
                return BPF_COMPILE_INVALID_ARGUMENT;
            }
            return HwFltr_AddIp4NetMask(ctx_, rel, MapAddrKind(n->flags), a, m, MapDirection(n->flags));
        }
        case BPF_VAL_IP6NET: {
            uint8_t a[16], m[16];
            if (!Ip6NetStrToByteArray(text, a, m, &prefix)) {
                HwFltrSetError(ctx_, kMsgBadIp6Net, text);
                return BPF_COMPILE_INVALID_ARGUMENT;
            }
            return HwFltr_AddIp6NetMask(ctx_, rel, a, m, MapDirection(n->flags));
        }
        case BPF_VAL_NUMBER: {
            const uint8_t a[4] = {static_cast<uint8_t>(n->value.number), 0, 0, 0};
            return HwFltr_AddIp4Net(ctx_, rel, MapAddrKind(n->flags), a, 8, MapDirection(n->flags));
        }
        default:
            return BPF_COMPILE_INVALID_ARGUMENT;
        }
    }

    // Both ends must parse as the same family, which the value type fixes. The message quotes both
    // texts, so it does not say which of the two failed.
    int HostRange(const BPFNode *n, int rel) {
        const char *first = n->value.texts[0], *last = n->value.texts[1];
        switch (n->valueType) {
        case BPF_VAL_IPADDR_RANGE: {
            uint8_t a[4], b[4];
            if (!Ip4StrToByteArray(first, a) || !Ip4StrToByteArray(last, b)) {
                HwFltrSetError(ctx_, kMsgBadIp4Range, first, last);
                return BPF_COMPILE_INVALID_ARGUMENT;
            }
            return HwFltr_AddIp4HostRange(ctx_, rel, MapAddrKind(n->flags), a, b, MapDirection(n->flags));
        }
        case BPF_VAL_IP6ADDR_RANGE: {
            uint8_t a[16], b[16];
            if (!Ip6StrToByteArray(first, a) || !Ip6StrToByteArray(last, b)) {
                HwFltrSetError(ctx_, kMsgBadIp6Range, first, last);
                return BPF_COMPILE_INVALID_ARGUMENT;
            }
            return HwFltr_AddIp6HostRange(ctx_, rel, a, b, MapDirection(n->flags));
        }
        default:
            return BPF_COMPILE_INVALID_ARGUMENT;
        }
    }

    // The port or port range of a host-port or net-port pair.
    static bool PairPorts(const BPFPair &p, int &isRange, uint16_t &port, uint16_t &port2) {
        // Port type 1 is a single port and 2 a range; others are refused. The second port is
        // checked only for a range, since a single port ignores it and hands on 0 in its place.
        if ((p.portType != 1 && p.portType != 2) || !Fits16(p.ports[0]) || (p.portType == 2 && !Fits16(p.ports[1]))) {
            return false;
        }
        isRange = p.portType == 2;
        port = static_cast<uint16_t>(p.ports[0]);
        port2 = static_cast<uint16_t>(isRange ? p.ports[1] : 0);
        return true;
    }

    // Resolves the address part through a small table, the port part through PairPorts, and then
    // makes one builder call that covers all four mixes of single and range. For a single address
    // or port the unused second value is passed as zero, and the range flags tell the builder
    // which values count.
    int HostPort(const BPFNode *n, int rel) {
        if (n->valueType != BPF_VAL_PAIR) {
            return BPF_COMPILE_INVALID_ARGUMENT;
        }
        const BPFPair &p = n->value.pair;
        struct PairKind {
            int32_t addrType;
            int family;
            bool range;
            const char *message;
        };
        // Each address type occurs once, so the loop below can run to the end without a later row
        // replacing a match. A new kind needs only a row here, as long as it is one of the two
        // families.
        static constexpr PairKind kKinds[] = {
            {BPF_VAL_IPADDR, HWFLTR_FAMILY_IP4, false, kMsgBadHostPortIp4},
            {BPF_VAL_IPADDR_RANGE, HWFLTR_FAMILY_IP4, true, kMsgBadHostPortIp4Range},
            {BPF_VAL_IP6ADDR, HWFLTR_FAMILY_IP6, false, kMsgBadHostPortIp6},
            {BPF_VAL_IP6ADDR_RANGE, HWFLTR_FAMILY_IP6, true, kMsgBadHostPortIp6Range},
        };
        const PairKind *kind = nullptr;
        for (const PairKind &k : kKinds) {
            kind = k.addrType == p.addrType ? &k : kind;
        }
        if (kind == nullptr) {
            return BPF_COMPILE_INVALID_ARGUMENT;
        }
        auto convert = [&](const char *text, uint8_t *out) {
            return kind->family == HWFLTR_FAMILY_IP4 ? Ip4StrToByteArray(text, out) : Ip6StrToByteArray(text, out);
        };
        // Sized for IPv6 and cleared, so an IPv4 address fills the first four bytes and the rest
        // stays zero.
        uint8_t a[16] = {}, b[16] = {};
        if (!convert(p.addrs[0], a) || (kind->range && !convert(p.addrs[1], b))) {
            // The texts for single addresses have one placeholder, so the second argument is
            // simply not printed for them.
            HwFltrSetError(ctx_, kind->message, p.addrs[0], p.addrs[1]);
            return BPF_COMPILE_INVALID_ARGUMENT;
        }
        const int family = kind->family, range = kind->range;
        int portRange;
        uint16_t port, port2;
        if (!PairPorts(p, portRange, port, port2)) {
            return BPF_COMPILE_INVALID_ARGUMENT;
        }
        return HwFltr_AddIpHostRangePortRange(ctx_, rel, family, MapPortProto(n->flags), range, portRange,
                                              MapDirection(n->flags), a, b, port, port2);
    }

    // Works like HostPort but with a net: the mask takes the place of the second address. Here the
    // address part is a single text, so only addrs[0] is read.
    int NetPort(const BPFNode *n, int rel) {
        if (n->valueType != BPF_VAL_PAIR) {
            return BPF_COMPILE_INVALID_ARGUMENT;
        }
        const BPFPair &p = n->value.pair;
        uint8_t a[16] = {}, m[16] = {};
        int prefix = 0, family;
        if (p.addrType == BPF_VAL_IPNET) {
            family = HWFLTR_FAMILY_IP4;
            if (!Ip4NetStrToByteArray(p.addrs[0], a, m, &prefix)) {
                HwFltrSetError(ctx_, kMsgBadNetPortIp4, p.addrs[0]);
                return BPF_COMPILE_INVALID_ARGUMENT;
            }
        } else if (p.addrType == BPF_VAL_IP6NET) {
            family = HWFLTR_FAMILY_IP6;
            if (!Ip6NetStrToByteArray(p.addrs[0], a, m, &prefix)) {
                HwFltrSetError(ctx_, kMsgBadNetPortIp6, p.addrs[0]);
                return BPF_COMPILE_INVALID_ARGUMENT;
            }
        } else {
            return BPF_COMPILE_INVALID_ARGUMENT;
        }
        int portRange;
        uint16_t port, port2;
        if (!PairPorts(p, portRange, port, port2)) {
            return BPF_COMPILE_INVALID_ARGUMENT;
        }
        return HwFltr_AddIpNetPortRange(ctx_, rel, family, MapPortProto(n->flags), portRange, MapDirection(n->flags), a,
                                        m, port, port2);
    }

    // Ethernet is tested first, so it decides when both flags are set. Without either flag there
    // is no broadcast address to compare with, and the primitive is refused.
    int Broadcast(uint32_t flags) {
        if (flags & BPF_PROTO_ETHER) {
            return HwFltr_AddEtherBroadcast(ctx_);
        }
        if (flags & BPF_PROTO_IP) {
            return HwFltr_AddIp4Broadcast(ctx_);
        }
        return BPF_COMPILE_INVALID_ARGUMENT;
    }

    // Uses the same order of precedence as Broadcast, with IPv6 as the last choice.
    int Multicast(uint32_t flags, int rel) {
        if (flags & BPF_PROTO_ETHER) {
            return HwFltr_AddEtherMulticast(ctx_, rel);
        }
        if (flags & BPF_PROTO_IP) {
            return HwFltr_AddIp4Multicast(ctx_);
        }
        if (flags & BPF_PROTO_IP6) {
            return HwFltr_AddIp6Multicast(ctx_);
        }
        return BPF_COMPILE_INVALID_ARGUMENT;
    }

    // The number of a proto primitive, by number or by name.
    bool ProtoNumber(const BPFNode *n, const NameNumber *table, size_t rows, uint32_t limit, const char *unknown,
                     uint32_t &number) {
        // A number above the limit fails without a message of its own and ends up with the general
        // text of the error code, while an unknown name is quoted. The output is valid only when
        // the method returns true.
        if (n->valueType == BPF_VAL_NUMBER) {
            number = n->value.number;
            return number <= limit;
        }
        if (n->valueType == BPF_VAL_PROTO_NAME) {
            for (size_t i = 0; i < rows; i++) {
                if (table[i].name == n->value.text) {
                    number = table[i].number;
                    return true;
                }
            }
            HwFltrSetError(ctx_, unknown, n->value.text);
        }
        return false;
    }

    // The protocol flag decides which header field is tested and thereby the limit: 255 for the IP
    // protocol fields, 65535 for the Ethertype. IPv4 comes before IPv6 and Ethernet if several
    // flags are set. The casts cannot cut anything, because ProtoNumber has enforced the limit or
    // taken the number from a table that fits.
    int ProtoField(const BPFNode *n) {
        uint32_t number = 0;
        const size_t ipRows = std::size(kIpProtoNames), etherRows = std::size(kEtherTypeNames);
        if (n->flags & BPF_PROTO_IP) {
            return ProtoNumber(n, kIpProtoNames, ipRows, 0xff, kMsgUnknownIp4Proto, number)
                       ? HwFltr_AddIpProto(ctx_, static_cast<uint8_t>(number))
                       : BPF_COMPILE_INVALID_ARGUMENT;
        }
        if (n->flags & BPF_PROTO_IP6) {
            return ProtoNumber(n, kIpProtoNames, ipRows, 0xff, kMsgUnknownIp6Proto, number)
                       ? HwFltr_AddIp6Proto(ctx_, static_cast<uint8_t>(number))
                       : BPF_COMPILE_INVALID_ARGUMENT;
        }
        if (n->flags & BPF_PROTO_ETHER) {
            return ProtoNumber(n, kEtherTypeNames, etherRows, 0xffff, kMsgUnknownEtherType, number)
                       ? HwFltr_AddEtherProto(ctx_, static_cast<uint16_t>(number))
                       : BPF_COMPILE_INVALID_ARGUMENT;
        }
        return BPF_COMPILE_INVALID_ARGUMENT;
    }

    // The anchor of a data accessor and the guard test that must precede it.
    struct Anchor {
        int anchor;
        // False after the reset in GetAccAnchor, so the protocols that set only an anchor get no
        // guard test.
        bool guard;
        // The guard offset counts from the layer 3 anchor, not from the accessor's own anchor.
        int guardOffset, guardLength;
        uint8_t guardValue[2];
    };

    bool GetAccAnchor(uint32_t flags, Anchor &a) {
        const uint32_t proto = flags & BPF_PROTO_MASK;
        a = {};
        switch (proto) {
        // Without a protocol the offset counts from the anchor of the whole packet.
        case 0: a.anchor = HWFLTR_ANCHOR_PACKET; return true;
        case BPF_PROTO_ETHER: a.anchor = HWFLTR_ANCHOR_ETHER; return true;
        case BPF_PROTO_IP: a.anchor = HWFLTR_ANCHOR_L3; return true;
        case BPF_PROTO_IP6: a.anchor = HWFLTR_ANCHOR_IP6; return true;
        case BPF_PROTO_TCP: a.anchor = HWFLTR_ANCHOR_TCP; return true;
        case BPF_PROTO_UDP: a.anchor = HWFLTR_ANCHOR_UDP; return true;
        case BPF_PROTO_SCTP: a.anchor = HWFLTR_ANCHOR_SCTP; return true;
        case BPF_PROTO_TCPDATA: a.anchor = HWFLTR_ANCHOR_TCP_DATA; return true;
        case BPF_PROTO_UDPDATA: a.anchor = HWFLTR_ANCHOR_UDP_DATA; return true;
        case BPF_PROTO_SCTPDATA: a.anchor = HWFLTR_ANCHOR_SCTP_DATA; return true;
        // The guard reads the two bytes just before layer 3, where Ethernet keeps its Ethertype,
        // and compares them with 0x0806. It is needed because ARP and RARP share one anchor and
        // differ only in that field.
        case BPF_PROTO_ARP: a = {HWFLTR_ANCHOR_ARP, true, -2, 2, {0x08, 0x06}}; return true;
        case BPF_PROTO_RARP: a = {HWFLTR_ANCHOR_ARP, true, -2, 2, {0x80, 0x35}}; return true;
        // Byte 9 of an IPv4 header is the protocol field, and 1 is ICMP.
        case BPF_PROTO_ICMP: a = {HWFLTR_ANCHOR_ICMP, true, 9, 1, {0x01, 0}}; return true;
        default:
            HwFltrSetError(ctx_, kMsgAccessorProto, static_cast<int>(proto));
            return false;
        }
    }

    // One accessor test, after its protocol guard. A negated comparison is
    // guarded by a test that the same bytes exist, so that it is false where
    // the header is absent or the frame too short, like any other comparison.
    struct AccTest {
        int op;
        bool negate;
        long long offset;
        int length;
        uint8_t value[16], second[16], mask[16];
        bool hasSecond;
    };

    // Lays down up to three tests joined by AND: the protocol guard, the existence check for a
    // negated comparison, and the comparison itself. Once a step fails, the following ones are
    // skipped and its code is returned.
    int EmitAccessor(const Anchor &a, const AccTest &t, int rel) {
        if (t.offset > HWF_MAX_BYTE_OFFSET) {
            HwFltrSetError(ctx_, kMsgOffsetTooLarge, t.offset, HWF_MAX_BYTE_OFFSET);
            return BPF_COMPILE_INVALID_ARGUMENT;
        }
        // With a guard or a negation one primitive becomes several elements, which must still act
        // as one operand of the surrounding expression. A negated ARP accessor that needs brackets
        // yields: open, guard, AND, range, AND, NOT, test, close. A plain test is a single element
        // and never needs them.
        const bool bracket = (a.guard || t.negate) && HwFltrNeedsGroup(rel, HWFLTR_PARENT_AND);
        int rc = bracket ? Logic(HWFLTR_OPEN) : 0;
        if (rc == 0 && a.guard) {
            rc = Test(HWFLTR_ANCHOR_L3, HWFLTR_OP_EQUAL, a.guardOffset, a.guardValue, nullptr, kFF, a.guardLength);
            rc = rc != 0 ? rc : Logic(HWFLTR_AND);
        }
        if (rc == 0 && t.negate) {
            // Any masked content lies between all zero and all ff, so this test can fail only if
            // the bytes are not there. Without it, NOT would turn a missing header into a match.
            rc = Test(a.anchor, HWFLTR_OP_RANGE, t.offset, kZero, kFF, t.mask, t.length);
            rc = rc != 0 ? rc : Logic(HWFLTR_AND);
            rc = rc != 0 ? rc : Logic(HWFLTR_NOT);
        }
        if (rc == 0) {
            // The null pointer marks a comparison with one operand; t.second is then all zero and
            // must not be taken for a bound.
            rc = Test(a.anchor, t.op, t.offset, t.value, t.hasSecond ? t.second : nullptr, t.mask, t.length);
        }
        if (rc == 0 && bracket) {
            rc = Logic(HWFLTR_CLOSE);
        }
        return rc;
    }

    // Turns a numeric comparison into bytes. A named field takes offset, length, mask and shift
    // from its definition, while a direct accessor supplies offset and length itself and keeps the
    // neutral mask and shift.
    int AccValue(const BPFNode *n, int rel) {
        const BPFAccessor &acc = n->value.acc;
        Anchor anchor;
        if (!GetAccAnchor(n->flags, anchor)) {
            return BPF_COMPILE_INVALID_ARGUMENT;
        }
        long long offset = acc.offset;
        uint32_t length = acc.length, fieldMask = 0xffffffffu, shift = 0;
        if (acc.accType == BPF_ACC_CONST) {
            // The lookup uses the protocol flags as well as the constant, so a constant that does
            // not fit the protocol gives no row and is refused.
            const AccConstDef *row = BPFGetAccConstWithProto(acc.accConst, n->flags);
            if (row == nullptr) {
                return BPF_COMPILE_INVALID_ARGUMENT;
            }
            offset = row->offset;
            length = row->length;
            fieldMask = row->mask;
            shift = row->shift;
        }
        if (length != 1 && length != 2 && length != 4) {
            return BPF_COMPILE_INVALID_ARGUMENT;
        }
        // A mask of 0 means that none was given. Mask and value are moved up to the field's place
        // in the bytes, and bits outside the field are masked off. For a one-byte field with mask
        // 0xf0 and shift 4, comparing with 4 tests for 0x40 under mask 0xf0.
        const uint32_t mask = ((acc.mask != 0 ? acc.mask : 0xffffffffu) << shift) & fieldMask;
        const uint32_t value = acc.rValue << shift;
        AccTest t{};
        switch (acc.relOp) {
        case BPF_RELOP_EQ: t.op = HWFLTR_OP_EQUAL; break;
        case BPF_RELOP_NE: t.op = HWFLTR_OP_EQUAL, t.negate = true; break;
        case BPF_RELOP_LT: t.op = HWFLTR_OP_LESS; break;
        case BPF_RELOP_GT: t.op = HWFLTR_OP_GREATER; break;
        // At most is written as not greater, and at least as not less, so the two are negated and
        // receive the existence check too.
        case BPF_RELOP_LE: t.op = HWFLTR_OP_GREATER, t.negate = true; break;
        case BPF_RELOP_GE: t.op = HWFLTR_OP_LESS, t.negate = true; break;
        default: return BPF_COMPILE_INVALID_ARGUMENT;
        }
        t.offset = offset;
        t.length = static_cast<int>(length);
        for (uint32_t i = 0; i < length; i++) {
            // The most significant byte goes first, as in network order: 0x1234 with length 2 uses
            // shifts of 8 and 0 and gives 12 34.
            const uint32_t bits = 8 * (length - 1 - i);
            t.value[i] = static_cast<uint8_t>(value >> bits);
            t.mask[i] = static_cast<uint8_t>(mask >> bits);
        }
        return EmitAccessor(anchor, t, rel);
    }

    int AccByteArray(const BPFNode *n, int rel) {
        const BPFAccessor &acc = n->value.acc;
        AccTest t{};
        uint32_t count = 0;
        // The converter writes its own message into the error buffer, so none is set here. The
        // size is kept from going negative, since the cast to unsigned would make a huge buffer
        // length of it.
        if (!ConvertAccByteArrayStringToBinary(acc.arrayText, t.value, &count,
                                               static_cast<uint32_t>(std::max(ctx_->errTextSize, 0)), ctx_->errText)) {
            return BPF_COMPILE_PARSE;
        }
        if (count > HWF_MAX_TEST_LENGTH) {
            HwFltrSetError(ctx_, kMsgByteArrayTooLong);
            return BPF_COMPILE_INVALID_ARGUMENT;
        }
        Anchor anchor;
        if (!GetAccAnchor(n->flags, anchor)) {
            return BPF_COMPILE_INVALID_ARGUMENT;
        }
        // Arrays are compared as whole bytes, and their length is the number of bytes in the text.
        std::memset(t.mask, 0xff, count);
        switch (acc.relOp) {
        case BPF_RELOP_EQ: t.op = HWFLTR_OP_EQUAL; break;
        case BPF_RELOP_NE: t.op = HWFLTR_OP_EQUAL, t.negate = true; break;
        case BPF_RELOP_LT: t.op = HWFLTR_OP_LESS; break;
        case BPF_RELOP_GT: t.op = HWFLTR_OP_GREATER; break;
        case BPF_RELOP_LE: t.op = HWFLTR_OP_RANGE, t.hasSecond = true; break;  // from zero up to the array
        case BPF_RELOP_GE:  // from the array up to all ff
            t.op = HWFLTR_OP_RANGE, t.hasSecond = true;
            std::memset(t.second, 0xff, count);
            break;
        default: return BPF_COMPILE_INVALID_ARGUMENT;
        }
        t.offset = acc.offset;
        t.length = static_cast<int>(count);
        return EmitAccessor(anchor, t, rel);
    }

    HwFltr *ctx_;
};

// NOT NOT x is x: a pair of NOT elements in a row (a negated negative, such
// as not not vlan) is removed, so that the array reads back.
void CancelDoubleNots(HwFilterArray *a) {
    uint8_t *b = ArrayBytes(a);
    int prev = -1;
    for (int pos = HWF_HEADER_SIZE; pos < a->usedBytes;) {
        // A pair counts only when the two elements are direct neighbours. Each NOT takes 4 bytes,
        // so a pair takes 8. With NOTs at 40 and 44 and 60 bytes used, the 12 bytes from 48 on
        // move down to 40, bytes 52 to 59 are cleared and 52 bytes remain in use.
        if (ElementType(b + pos) == HWFLTR_NOT && prev >= 0 && ElementType(b + prev) == HWFLTR_NOT) {
            const int used = a->usedBytes;
            std::memmove(b + prev, b + pos + 4, static_cast<size_t>(used - pos - 4));
            std::memset(b + used - 8, 0, 8);
            a->usedBytes = static_cast<uint16_t>(used - 8);
            a->elementCount = static_cast<uint16_t>(a->elementCount - 2);
            // Continue with the element that moved into the gap. Nothing before it can be a NOT,
            // as that would already have formed a pair, so four NOTs in a row vanish completely
            // and three leave one.
            pos = prev;
            prev = -1;
            continue;
        }
        // Any other element in between, such as an opening bracket, becomes the previous one and
        // keeps two NOTs from cancelling.
        prev = pos;
        pos += ElementSize(b + pos);
    }
}

using OptimizeFn = BPFNode *(*)(const BPFNode *, uint32_t, char *);

// The program's optimizer; the library does not define it.
OptimizeFn FindOptimizer() { return reinterpret_cast<OptimizeFn>(dlsym(RTLD_DEFAULT, "BPFOptimizeTree")); }

// True for an empty text as well as for one made of spaces only; any other character, a tab
// included, sends the expression to the parser.
bool IsBlank(const char *text) {
    for (; *text != '\0'; text++) {
        if (*text != ' ') {
            return false;
        }
    }
    return true;
}

// Fills in the general text of a code only while the buffer is still empty, so a more precise
// message from a builder, the parser or the conversion is kept.
void SetCodeText(char *errText, int errTextSize, int code) {
    if (errText != nullptr && errTextSize > 0 && errText[0] == '\0') {
        BPFSnprintf(errText, errTextSize, "%s", BPFCompileErrorText(code));
    }
}

}  // namespace
}  // namespace tavix::filter

using namespace tavix::filter;

extern "C" {

// Allocates the array, optionally optimizes the tree, emits the elements and optionally converts
// the result. The caller keeps the given tree and owns the returned filter; on failure the result
// is null. code may be null here, in which case the code goes to a local variable.
HwFilterArray *BPFCompileFilterTree(const BPFNode *tree, int size, int firstNodeId, int units, int wordsPerUnit,
                                    int optimize, int convert, int errTextSize, char *errText, int *code) {
    int dummy = 0;
    int &rc = code != nullptr ? *code : dummy;
    HwFilterArray *array = HwFilter_AllocFilterArray(size, units, wordsPerUnit);
    if (array == nullptr) {
        rc = BPF_COMPILE_INTERNAL;
        return nullptr;
    }
    HwFltr ctx{errText, errTextSize, 0, 1, array};
    // Must be cleared before the first step that can fail, because later general texts are written
    // only into an empty buffer.
    if (errText != nullptr && errTextSize > 0) {
        errText[0] = '\0';
    }
    BPFNode *optimized = nullptr;
    if (optimize) {
        OptimizeFn optimizer = FindOptimizer();
        // The result must be a tree of its own that shares no nodes with the given one: it is
        // released at the end of this function, while the given tree stays with the caller. If the
        // optimizer cannot be found, the compile fails instead of going on with the tree as it is.
        optimized = optimizer != nullptr
                        ? optimizer(tree, static_cast<uint32_t>(std::max(errTextSize, 0)), errText)
                        : nullptr;
        if (optimized == nullptr) {
            BPFFreeFilter(array);
            rc = BPF_COMPILE_OPTIMIZE;
            if (errText != nullptr && errTextSize > 0 && errText[0] == '\0') {
                BPFSnprintf(errText, errTextSize, "%s", kMsgOptimizeFailed);
            }
            return nullptr;
        }
        tree = optimized;
    }
    rc = Compiler(&ctx).Node(tree, nullptr);
    HwFilterArray *result = array;
    if (rc == 0) {
        // Runs before the conversion, so the node filter is built from the reduced array.
        CancelDoubleNots(array);
    }
    if (rc == 0 && convert) {
        HwFilterArray *nodeFilter =
            HWFConvertToNodeFilter(array, size, firstNodeId, units, wordsPerUnit, errTextSize, errText, &rc);
        if (nodeFilter != nullptr) {
            // The node filter replaces the plain array, which is no longer needed. When the
            // conversion returns null, result still points to the plain array and the failure
            // branch below frees it.
            BPFFreeFilter(array);
            result = nodeFilter;
        } else if (rc == 0) {
            // The plain array is not what the switch board is to run: a
            // conversion that gives nothing is a failure.
            rc = BPF_COMPILE_INTERNAL;
        }
    }
    if (rc != 0) {
        BPFFreeFilter(result);
        result = nullptr;
        SetCodeText(errText, errTextSize, rc);
    }
    // Null when no optimization was asked for, which FreeBPFTree accepts.
    FreeBPFTree(optimized);
    return result;
}

// Compiles from text: parses the expression, hands the tree to BPFCompileFilterTree and releases
// it afterwards. Unlike there, a null code pointer is refused here.
HwFilterArray *BPFCompileFilter(const char *expression, int size, int firstNodeId, int units, int wordsPerUnit,
                                int optimize, int convert, int errTextSize, char *errText, int *code) {
    if (expression == nullptr || code == nullptr) {
        return nullptr;
    }
    // A blank expression has no tree to compile, so a ready-made empty filter is returned without
    // going through the parser.
    if (IsBlank(expression)) {
        HwFilterArray *empty = HwFilter_CreateEmptyFilter(size, units, wordsPerUnit, firstNodeId);
        if (empty == nullptr) {
            *code = BPF_COMPILE_INTERNAL;
        }
        return empty;
    }
    BPFNode *tree = ParseBPF(expression, static_cast<uint32_t>(std::max(errTextSize, 0)), errText);
    if (tree == nullptr) {
        // The parser leaves no text of its own when it was never set up.
        *code = BPF_COMPILE_PARSE;
        SetCodeText(errText, errTextSize, *code);
        return nullptr;
    }
    HwFilterArray *result = BPFCompileFilterTree(tree, size, firstNodeId, units, wordsPerUnit, optimize, convert,
                                                 errTextSize, errText, code);
    // The compile only reads this tree and frees at most its own optimized one, so it is released
    // here whether the compile succeeded or not.
    FreeBPFTree(tree);
    return result;
}

}  // extern "C"
