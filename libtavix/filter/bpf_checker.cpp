// bpf_checker.cpp - the semantic checker: completes a parsed tree in place
// and refuses what the compiler cannot build.
//
// The walk carries the qualifiers of one primitive over to the next bare
// value (host 10.0.0.1 or 10.0.0.2 tests two hosts), fills in the default
// direction and protocols and checks each primitive. It runs on parsed
// trees and on trees that the REST service builds from JSON, so it walks
// without recursion and bounds every text it reads.
#include <climits>
#include <cstdarg>
#include <cstring>
#include <new>
#include <vector>

#include "filter/bpf_int.h"
#include "filter/bpf_messages.h"
#include "tavix.h"

namespace {

using namespace tavix;

// Visits a filter tree and, at each primitive, terminates its texts, fills in missing qualifiers
// and tests the value's kind and range against the primitive and its protocols. One
// BPFQualifierContext serves the whole walk: it hands the qualifiers of the last accepted
// primitive to the next bare value and holds the caller's error buffer. A failed check leaves a
// message there and returns false, which ends the walk at once. Leaves visited before that keep
// the changes made to them, so a refused tree may be partly completed.
constexpr uint32_t kData = BPF_PROTO_TCPDATA | BPF_PROTO_UDPDATA | BPF_PROTO_SCTPDATA;
// ARP and RARP packets carry IPv4 addresses too, so an IPv4 value may be tested under any of these
// three protocols.
constexpr uint32_t kIpFamily = BPF_PROTO_IP | BPF_PROTO_ARP | BPF_PROTO_RARP;
constexpr uint32_t kLinkAndNet = BPF_PROTO_ETHER | BPF_PROTO_IP | BPF_PROTO_IP6 | BPF_PROTO_ARP | BPF_PROTO_RARP;
constexpr uint32_t kTransport = BPF_PROTO_TCP | BPF_PROTO_UDP | BPF_PROTO_SCTP;
constexpr uint32_t kTcpUdp = BPF_PROTO_TCP | BPF_PROTO_UDP;
constexpr uint32_t kMaxPort = 65535;
constexpr uint32_t kMaxPacketLength = 16383;
// A VLAN identifier has 12 bits and an MPLS label 20, which gives the limits 4095 and 1048575.
constexpr uint32_t kMaxVlan = 4095;
constexpr uint32_t kMaxMpls = 1048575;

// The qualifier context of one walk.
struct BPFQualifierContext {
    // These three fields describe the last accepted primitive after its defaults were filled in,
    // or the state set by ResetQualifierContext.
    uint32_t flags;
    int32_t primType;
    int32_t valueType;
    char* errbuf;
    int errsize;
};

// With BPF_VAL_NULL remembered, an address or number that follows a reset matches no earlier value
// kind and starts as a host test.
void ResetQualifierContext(BPFQualifierContext& ctx) {
    ctx.flags = BPF_DIR_SRC_OR_DST;
    ctx.primType = BPF_PRIM_HOST;
    ctx.valueType = BPF_VAL_NULL;
}

bool Refuse(BPFQualifierContext& ctx, const char* format, ...) TAVIX_PRINTF(2, 3);
// The constant false result lets a check write its message and leave in one return statement.
bool Refuse(BPFQualifierContext& ctx, const char* format, ...) {
    va_list args;
    va_start(args, format);
    BPFSnprintfV(ctx.errbuf, ctx.errsize, format, args);
    va_end(args);
    return false;
}

// Every text the checker or a later stage reads is terminated within its
// field, also in a tree that did not come from the parser.
void TerminateTexts(BPFNode* leaf) {
    // Has to run before the other steps of CheckBPFLeaf, which parse these texts as C strings and
    // print them in messages. The value kind decides which fields are closed.
    BPFValue& v = leaf->value;
    if (IsTextValueType(leaf->valueType)) {
        v.text[BPF_TEXT_SIZE - 1] = '\0';
        return;
    }
    switch (leaf->valueType) {
        case BPF_VAL_IPADDR_RANGE:
        case BPF_VAL_IP6ADDR_RANGE:
            v.texts[0][BPF_TEXT_SIZE - 1] = '\0';
            v.texts[1][BPF_TEXT_SIZE - 1] = '\0';
            break;
        case BPF_VAL_ACC:
            if (v.acc.accType == BPF_ACC_ARRAY) v.acc.arrayText[BPF_TEXT_SIZE - 1] = '\0';
            else v.acc.accConst[BPF_TEXT_SIZE - 1] = '\0';
            break;
        case BPF_VAL_PAIR:
            v.pair.addrs[0][BPF_TEXT_SIZE - 1] = '\0';
            v.pair.addrs[1][BPF_TEXT_SIZE - 1] = '\0';
            break;
        default:
            break;
    }
}

bool CheckIp4Net(BPFQualifierContext& ctx, const char* text) {
    uint8_t address[4], mask[4];
    int prefix;
    if (!Ip4NetStrToByteArray(text, address, mask, &prefix)) return Refuse(ctx, bpfmsg::kInvalidIpNet);
    // A negative prefix means that no prefix length was given, and the mask bytes are judged
    // instead. A length of 0 and an all-zero mask are both refused, since either would match every
    // address.
    if (prefix >= 0) {
        if (prefix < 1 || prefix > 32) return Refuse(ctx, bpfmsg::kIp4Prefix, static_cast<unsigned>(prefix));
    } else if ((mask[0] | mask[1] | mask[2] | mask[3]) == 0) {
        return Refuse(ctx, bpfmsg::kIp4ZeroMask);
    }
    return true;
}

bool CheckIp6Net(BPFQualifierContext& ctx, const char* text) {
    uint8_t address[16], mask[16];
    int prefix;
    if (!Ip6NetStrToByteArray(text, address, mask, &prefix)) return Refuse(ctx, bpfmsg::kInvalidIpNet);
    // There is no mask branch as in CheckIp4Net, so a negative prefix is refused along with 0 and
    // 129.
    if (prefix < 1 || prefix > 128) return Refuse(ctx, bpfmsg::kIp6Prefix, static_cast<unsigned>(prefix));
    return true;
}

bool CheckAccessor(BPFQualifierContext& ctx, const BPFNode* leaf) {
    const BPFAccessor& acc = leaf->value.acc;
    switch (acc.accType) {
        case BPF_ACC_CONST: {
            // The lookup needs exactly one protocol in the flags. It also sorts the table and sets
            // the shifts, so row->shift can be used below.
            const AccConstDef* row = BPFGetAccConstWithProto(acc.accConst, leaf->flags);
            if (row == nullptr) return Refuse(ctx, bpfmsg::kAccConstUnknown, acc.accConst, BPFGetProtocol(leaf->flags));
            // The value counts from the field's lowest bit: tcp.flags.syn has mask 0x2 and shift
            // 1, so 1 is accepted and 2 refused.
            if (!BPFAccConstVerifyRhsValue(row, acc.rValue))
                return Refuse(ctx, bpfmsg::kAccConstValue, acc.rValue, acc.rValue, acc.accConst);
            if (!BPFAccConstVerifyMaskValue(row, acc.mask))
                return Refuse(ctx, bpfmsg::kAccConstMask, acc.mask, acc.accConst, row->mask >> row->shift);
            return true;
        }
        case BPF_ACC_OFFSET: {
            // Lengths of 1, 2 and 4 bytes give a width mask; 0 marks any other length.
            uint32_t width = acc.length == 1 ? 0xFFu : acc.length == 2 ? 0xFFFFu : acc.length == 4 ? 0xFFFFFFFFu : 0;
            if (width == 0) return Refuse(ctx, bpfmsg::kAccByteLength, acc.length);
            // A mask of 0 means none was given, so the whole width is compared. The leaf itself is
            // left unchanged.
            uint32_t mask = acc.mask != 0 ? acc.mask : width;
            if ((mask & ~width) != 0) return Refuse(ctx, bpfmsg::kAccMaskWidth, mask, mask, acc.length);
            // A value bit outside the mask could never compare equal. With length 1 and mask 0x0F,
            // the value 0x10 is refused.
            if ((acc.rValue & ~(mask & width)) != 0) return Refuse(ctx, bpfmsg::kAccValueWidth, acc.rValue, acc.rValue);
            return true;
        }
        case BPF_ACC_ARRAY: {
            uint8_t bytes[BPF_MAX_ARRAY_BYTES];
            uint32_t length = 0;
            // The conversion runs as a test and its bytes are dropped. The converter writes into
            // the caller's buffer, and the check for an empty message below relies on
            // BPFNormalizeTree having cleared that buffer at the start.
            if (ConvertAccByteArrayStringToBinary(acc.arrayText, bytes, &length, static_cast<uint32_t>(ctx.errsize),
                                                  ctx.errbuf))
                return true;
            // A literal from outside may fail where the converter gives no reason.
            if (ctx.errbuf[0] == '\0') Refuse(ctx, bpfmsg::kInvalidArray, acc.arrayText);
            return false;
        }
        default:
            return true;
    }
}

bool CheckLevels(BPFQualifierContext& ctx, const BPFNode* leaf, const char* kind) {
    const BPFLevels& l = leaf->value.levels;
    // The count may come from outside, so both bounds are tested before it is used to index the
    // levels.
    if (l.count < 1) return Refuse(ctx, bpfmsg::kMissingId, kind);
    if (l.count > BPF_MAX_LEVELS) return Refuse(ctx, bpfmsg::kTooManyLevels, kind, BPF_MAX_LEVELS);
    bool vlan = leaf->primType == BPF_PRIM_VLAN;
    for (int i = 0; i < l.count; ++i) {
        // A level of -1 has no tag to range-check. Its negated form is accepted in the last place
        // alone: 5 followed by a negated -1 passes, the reverse order does not.
        if (l.level[i] == -1) {
            if (l.negated[i] && i < l.count - 1) return Refuse(ctx, bpfmsg::kNotLastLevel, kind);
            continue;
        }
        // A negative tag other than -1 is as far out of range as a large one.
        auto value = static_cast<uint32_t>(l.level[i]);
        if (vlan && value > kMaxVlan) return Refuse(ctx, bpfmsg::kVlanValue, kMaxVlan);
        if (!vlan && value > kMaxMpls) return Refuse(ctx, bpfmsg::kMplsValue, kMaxMpls);
    }
    return true;
}

// Sets a default protocol when none of the listed bits is present.
void DefaultProtocol(BPFNode* leaf, uint32_t listed, uint32_t protocol) {
    // The direction bits stay, while protocol bits outside the list are replaced. A port test with
    // a source direction and no protocol keeps the direction and gains TCP and UDP.
    if ((leaf->flags & listed) == 0) leaf->flags = (leaf->flags & ~BPF_PROTO_MASK) | protocol;
}

// Works in a fixed order: texts, carried qualifiers, the turn of a protocol with a value into a
// host or net test, the default direction, then the rules of the primitive. Each step reads what
// the earlier ones wrote into the leaf. The context changes after full acceptance, so a refused
// leaf never passes its qualifiers on.
bool CheckBPFLeaf(BPFQualifierContext& ctx, BPFNode* leaf) {
    TerminateTexts(leaf);
    // Carry-over: a bare value takes the qualifiers of the previous
    // primitive when it has the same kind of value, else it is a host.
    if (leaf->flags == 0 && leaf->primType == 0) {
        if (leaf->valueType == ctx.valueType) {
            leaf->flags = ctx.flags;
            leaf->primType = ctx.primType;
        } else {
            leaf->flags = BPF_DIR_SRC_OR_DST;
            leaf->primType = BPF_PRIM_HOST;
        }
    }
    // A protocol followed by an address or a net is really a host or net test under that protocol.
    // The protocol bits stay in the flags, so the case for the new kind below still judges whether
    // they fit.
    if (leaf->primType == BPF_PRIM_PROTO) {
        switch (leaf->valueType) {
            case BPF_VAL_IPADDR:
            case BPF_VAL_IP6ADDR:
            case BPF_VAL_HWADDR: leaf->primType = BPF_PRIM_HOST; break;
            case BPF_VAL_IPNET:
            case BPF_VAL_IP6NET: leaf->primType = BPF_PRIM_NET; break;
            case BPF_VAL_NULL: break;
            default: return Refuse(ctx, bpfmsg::kUndefinedQualifier);
        }
    }
    const int32_t prim = leaf->primType;
    // The range test rests on the numeric order of the BPF_PRIM constants; a kind placed between
    // HOST and PORTRANGE would get the default direction too.
    if (prim >= BPF_PRIM_HOST && prim <= BPF_PRIM_PORTRANGE && (leaf->flags & BPF_DIR_MASK) == 0)
        leaf->flags |= BPF_DIR_SRC_OR_DST;

    const char* kind = BPFGetPrimitiveType(prim);
    const int32_t vt = leaf->valueType;
    BPFValue& v = leaf->value;
    // Returns true when the leaf has been refused. Refuse returns false, hence the negation, and
    // the message is written as soon as one forbidden bit is found.
    auto refused = [&](uint32_t protocols) {
        return (leaf->flags & protocols) != 0 &&
               !Refuse(ctx, bpfmsg::kProtoIncompatible, BPFGetProtocol(leaf->flags), kind);
    };
    auto invalidId = [&] { return Refuse(ctx, bpfmsg::kInvalidIdType, kind, BPFGetValueType(vt)); };
    // The value kind must suit the protocols set: none outside allowed.
    auto suits = [&](uint32_t allowed) {
        uint32_t protocols = leaf->flags & BPF_PROTO_MASK;
        return (allowed != 0 && (protocols & ~allowed) == 0) ||
               Refuse(ctx, bpfmsg::kIdTypeWithProto, BPFGetValueType(vt), BPFGetProtocol(leaf->flags));
    };

    bool ok = true;
    switch (prim) {
        case BPF_PRIM_PROTO:
            // A protocol on its own must have a protocol bit and neither a direction nor a value.
            if ((leaf->flags & BPF_PROTO_MASK) == 0 || (leaf->flags & BPF_DIR_MASK) != 0 || vt != BPF_VAL_NULL)
                return Refuse(ctx, bpfmsg::kUndefinedQualifier);
            break;
        case BPF_PRIM_HOST:
        case BPF_PRIM_HOSTRANGE: {
            if (refused(kTransport | BPF_PROTO_ICMP | kData)) return false;
            if (vt == BPF_VAL_NULL) return Refuse(ctx, bpfmsg::kMissingId, kind);
            // Without a written protocol the value's own family supplies it, and value kinds
            // without an entry in the switch are refused.
            if ((leaf->flags & kLinkAndNet) == 0) {
                // The protocol would be a default: name what is wrong instead.
                if (prim == BPF_PRIM_HOSTRANGE && vt == BPF_VAL_IPNET)
                    return Refuse(ctx, bpfmsg::kHostrangeNet, v.text);
                uint32_t protocol = 0;
                switch (vt) {
                    case BPF_VAL_IPADDR:
                    case BPF_VAL_IPADDR_RANGE:
                    case BPF_VAL_IPNET: protocol = BPF_PROTO_IP; break;
                    case BPF_VAL_IP6ADDR:
                    case BPF_VAL_IP6ADDR_RANGE: protocol = BPF_PROTO_IP6; break;
                    case BPF_VAL_HWADDR: protocol = BPF_PROTO_ETHER; break;
                    default: return invalidId();
                }
                DefaultProtocol(leaf, kLinkAndNet, protocol);
            }
            uint32_t allowed = 0;
            switch (vt) {
                case BPF_VAL_IPADDR:
                case BPF_VAL_IPADDR_RANGE: allowed = kIpFamily; break;
                case BPF_VAL_IP6ADDR:
                case BPF_VAL_IP6ADDR_RANGE: allowed = BPF_PROTO_IP6; break;
                // A net may stand for a host but not for a host range.
                case BPF_VAL_IPNET: allowed = prim == BPF_PRIM_HOST ? kIpFamily : 0; break;
                case BPF_VAL_HWADDR: allowed = BPF_PROTO_ETHER; break;
                default: break;
            }
            ok = suits(allowed);
            break;
        }
        case BPF_PRIM_HOSTPORT:
        case BPF_PRIM_NETPORT: {
            if (refused(kLinkAndNet | BPF_PROTO_ICMP | kData)) return false;
            DefaultProtocol(leaf, kTransport, kTcpUdp);
            if (vt != BPF_VAL_PAIR) return Refuse(ctx, bpfmsg::kPairId, BPFGetValueType(vt), kind);
            const BPFPair& p = v.pair;
            // Type 1 uses ports[0] as a single port; type 2 uses ports[0] and ports[1] as start
            // and end. The limits below follow this split.
            if (p.portType != 1 && p.portType != 2)
                return Refuse(ctx, bpfmsg::kPairPortType, BPFGetValueType(p.portType), kind);
            if (prim == BPF_PRIM_HOSTPORT) {
                if (p.addrType != BPF_VAL_IPADDR && p.addrType != BPF_VAL_IPADDR_RANGE &&
                    p.addrType != BPF_VAL_IP6ADDR && p.addrType != BPF_VAL_IP6ADDR_RANGE)
                    return Refuse(ctx, bpfmsg::kPairHostType, BPFGetValueType(p.addrType), kind);
            } else if (p.addrType == BPF_VAL_IPNET) {
                // Nets are parsed here, whereas for a host pair the kind of address is checked but
                // not its text.
                if (!CheckIp4Net(ctx, p.addrs[0])) return false;
            } else if (p.addrType == BPF_VAL_IP6NET) {
                if (!CheckIp6Net(ctx, p.addrs[0])) return false;
            } else {
                return Refuse(ctx, bpfmsg::kPairNetType, BPFGetValueType(p.addrType), kind);
            }
            // The ports of a pair are limited as those of port and portrange.
            if (p.portType == 1 && p.ports[0] > kMaxPort) return Refuse(ctx, bpfmsg::kPortValue, p.ports[0]);
            if (p.portType == 2 && p.ports[0] > kMaxPort) return Refuse(ctx, bpfmsg::kPortRangeStart, p.ports[0]);
            if (p.portType == 2 && p.ports[1] > kMaxPort) return Refuse(ctx, bpfmsg::kPortRangeEnd, p.ports[1]);
            break;
        }
        case BPF_PRIM_NET:
            if (refused(BPF_PROTO_ETHER | kTransport | BPF_PROTO_ICMP | kData)) return false;
            // The default is chosen from the value before suits runs. With a protocol already
            // present this step is skipped, and suits alone decides, so ip6 with a bare number is
            // refused.
            if ((leaf->flags & (BPF_PROTO_IP | BPF_PROTO_IP6 | BPF_PROTO_ARP | BPF_PROTO_RARP)) == 0) {
                if (vt == BPF_VAL_IPNET || vt == BPF_VAL_NUMBER) DefaultProtocol(leaf, kLinkAndNet, BPF_PROTO_IP);
                else if (vt == BPF_VAL_IP6NET) DefaultProtocol(leaf, kLinkAndNet, BPF_PROTO_IP6);
                else return Refuse(ctx, bpfmsg::kIdTypeWithKind, BPFGetValueType(vt), kind);
            }
            if (!suits(vt == BPF_VAL_IPNET || vt == BPF_VAL_NUMBER ? kIpFamily
                       : vt == BPF_VAL_IP6NET                      ? BPF_PROTO_IP6
                                                                   : 0))
                return false;
            // A bare number is held to 1 to 255, the range of one nonzero byte.
            if (vt == BPF_VAL_NUMBER && (v.number < 1 || v.number > 255))
                return Refuse(ctx, bpfmsg::kNetNumber, v.number);
            if (vt == BPF_VAL_IPNET) ok = CheckIp4Net(ctx, v.text);
            if (vt == BPF_VAL_IP6NET) ok = CheckIp6Net(ctx, v.text);
            break;
        case BPF_PRIM_PORT:
        case BPF_PRIM_PORTRANGE:
            if (refused(kLinkAndNet | BPF_PROTO_ICMP | kData)) return false;
            // A written protocol is kept, so an SCTP port stays SCTP alone; without one the test
            // covers both TCP and UDP.
            DefaultProtocol(leaf, kTransport, kTcpUdp);
            if (prim == BPF_PRIM_PORTRANGE) {
                if (vt != BPF_VAL_NUMBER_RANGE) return invalidId();
                if (v.range.low > kMaxPort) return Refuse(ctx, bpfmsg::kPortRangeStart, v.range.low);
                if (v.range.high > kMaxPort) return Refuse(ctx, bpfmsg::kPortRangeEnd, v.range.high);
            } else {
                // A protocol name is no port number: the compiler would read
                // its text as one.
                if (vt != BPF_VAL_NUMBER) return invalidId();
                if (v.number > kMaxPort) return Refuse(ctx, bpfmsg::kPortValue, v.number);
            }
            break;
        case BPF_PRIM_LESS:
        case BPF_PRIM_GREATER:
            if (vt != BPF_VAL_NUMBER) return invalidId();
            // The number is compared as unsigned, so an upper limit is enough and 0 passes.
            if (v.number > kMaxPacketLength) return Refuse(ctx, bpfmsg::kLengthValue, kind, v.number, kMaxPacketLength);
            break;
        case BPF_PRIM_ERROR:
            if (vt != BPF_VAL_NUMBER) return invalidId();
            break;
        case BPF_PRIM_ACCESSOR:
            if (vt != BPF_VAL_ACC) return invalidId();
            // No default protocol is filled in for an accessor, so CheckAccessor sees the flags as
            // written or carried over.
            ok = CheckAccessor(ctx, leaf);
            break;
        case BPF_PRIM_FILTERVAR: {
            if (vt != BPF_VAL_FILTER_VAR) return invalidId();
            const BPFHandlers* handlers = CurrentHandlers();
            // Without handlers, or without a filterExists among them, the name is accepted
            // unchecked.
            if (handlers != nullptr && handlers->filterExists != nullptr && !handlers->filterExists(v.text))
                return Refuse(ctx, bpfmsg::kFilterUndefined, v.text);
            break;
        }
        case BPF_PRIM_VLAN:
        case BPF_PRIM_MPLS:
            if (vt != BPF_VAL_MPLS_VLAN) return invalidId();
            ok = CheckLevels(ctx, leaf, kind);
            break;
        case BPF_PRIM_BROADCAST:
        case BPF_PRIM_MULTICAST: {
            // IPv6 has no broadcast, so IP6 is allowed for multicast alone.
            uint32_t allowed = prim == BPF_PRIM_BROADCAST ? BPF_PROTO_ETHER | BPF_PROTO_IP
                                                          : BPF_PROTO_ETHER | BPF_PROTO_IP | BPF_PROTO_IP6;
            if (refused(BPF_PROTO_MASK & ~allowed)) return false;
            // Protocols outside the allowed set were refused just above, so this sets Ethernet
            // when no protocol was given.
            DefaultProtocol(leaf, allowed, BPF_PROTO_ETHER);
            if (vt != BPF_VAL_NULL) return Refuse(ctx, bpfmsg::kContainsId, kind, BPFGetValueType(vt));
            break;
        }
        case BPF_PRIM_PROTOCOL: {
            if (refused(BPF_PROTO_MASK & ~(BPF_PROTO_ETHER | BPF_PROTO_IP | BPF_PROTO_IP6))) return false;
            bool ipFamily = (leaf->flags & (BPF_PROTO_IP | BPF_PROTO_IP6)) != 0;
            if (vt == BPF_VAL_NUMBER) {
                // The protocol field of an IP header is one byte and an EtherType two, hence 255
                // and 65535. IP wins when Ethernet is set as well; a limit of 0 means that neither
                // was given, and then even the number 0 is refused.
                uint32_t limit = ipFamily ? 255u : (leaf->flags & BPF_PROTO_ETHER) ? 65535u : 0u;
                if (limit == 0 || v.number > limit)
                    return Refuse(ctx, bpfmsg::kProtoNumber, BPFGetProtocol(leaf->flags), v.number);
            } else if (vt == BPF_VAL_PROTO_NAME) {
                // With neither IP nor IP6 set, the name is judged as an Ethernet protocol name,
                // also when no protocol was given at all.
                if (ipFamily ? !IsIpProtoName(v.text) : !IsEtherProtoName(v.text))
                    return Refuse(ctx, bpfmsg::kProtoName, BPFGetProtocol(leaf->flags), v.text);
            } else {
                return invalidId();
            }
            break;
        }
        case BPF_PRIM_LEN:
            if (vt != BPF_VAL_LEN) return invalidId();
            if (v.len.len > kMaxPacketLength) return Refuse(ctx, bpfmsg::kLengthValue, kind, v.len.len, kMaxPacketLength);
            break;
        default:
            break;  // unknown kinds pass; the compiler refuses them
    }
    if (!ok) return false;
    // The flags now include the defaults, so a following bare value inherits those as well.
    ctx.flags = leaf->flags;
    ctx.primType = leaf->primType;
    ctx.valueType = leaf->valueType;
    return true;
}

// Depth first, left before right, with an explicit stack: a GROUP entry is
// followed by a reset of the context once its child has been checked.
bool NormalizeBPFNode(BPFQualifierContext& ctx, BPFNode* tree) {
    struct Step {
        BPFNode* node;
        // A reset entry has a null node and marks the point where a group ends.
        bool reset;
    };
    std::vector<Step> work;
    work.push_back({tree, false});
    while (!work.empty()) {
        Step step = work.back();
        work.pop_back();
        if (step.reset) {
            ResetQualifierContext(ctx);
            continue;
        }
        BPFNode* node = step.node;
        // Comes after the reset test, because reset entries carry a null node on purpose; here
        // null means a child is absent.
        if (node == nullptr) return Refuse(ctx, bpfmsg::kBadTree);
        switch (node->nodeType) {
            case BPF_NODE_NOT:
                // No reset is queued, so qualifiers run through a NOT in both directions.
                work.push_back({node->child, false});
                break;
            case BPF_NODE_AND:
            case BPF_NODE_OR:
                // The stack returns the last entry first, so right goes in before left. Reversed,
                // a bare value on the right would be checked before the primitive whose qualifiers
                // it needs.
                work.push_back({node->right, false});
                work.push_back({node->left, false});
                break;
            case BPF_NODE_GROUP:
                // Lies beneath the child and is reached once the child's whole subtree is done.
                // The group still inherits from outside: in port 80 or (90 or 91) both numbers
                // become ports, but a bare number after the group would start as a host and be
                // refused.
                work.push_back({nullptr, true});
                work.push_back({node->child, false});
                break;
            case BPF_NODE_PRIMITIVE:
                if (!CheckBPFLeaf(ctx, node)) return false;
                break;
            default:
                return Refuse(ctx, bpfmsg::kBadNodeType);
        }
    }
    return true;
}

}  // namespace

extern "C" {

// Returns 1 for an accepted tree and 0 for a refused one. Without a tree or a usable buffer it
// returns 0 and writes no message.
TAVIX_API int BPFNormalizeTree(BPFNode* tree, uint32_t errsize, char* errbuf) {
    if (tree == nullptr || errbuf == nullptr || errsize == 0) return 0;
    errbuf[0] = '\0';
    BPFQualifierContext ctx{};
    ctx.errbuf = errbuf;
    // The formatting helper takes an int size, so a larger unsigned size is cut to INT_MAX instead
    // of turning negative.
    ctx.errsize = errsize > INT_MAX ? INT_MAX : static_cast<int>(errsize);
    ResetQualifierContext(ctx);
    // The work stack may throw when it grows, and the exception must not leave a function with C
    // linkage, so it becomes a message and a 0.
    try {
        return NormalizeBPFNode(ctx, tree) ? 1 : 0;
    } catch (const std::bad_alloc&) {
        Refuse(ctx, bpfmsg::kNoMemory);
        return 0;
    }
}

}  // extern "C"
