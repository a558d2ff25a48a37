// filter_engine.cpp - the switch board's filter engine. It finds the headers
// of a frame once (the anchors), then evaluates the array's flat infix
// sequence left to right at one precedence level, NOT binding to the term
// that follows it and groups bracketing sub-sequences. A node filter is
// evaluated through its node part, each node element standing for its own
// sequence in the filter part.
#include "filter_engine.h"

#include <cstring>
#include <vector>

#include "tavix.h"

namespace switchboard {
namespace {

constexpr uint16_t kTypeVlan = 0x8100, kTypeQinQ = 0x88a8;
constexpr uint16_t kTypeMplsUnicast = 0x8847, kTypeMplsMulticast = 0x8848;
constexpr uint16_t kTypeIp4 = 0x0800, kTypeIp6 = 0x86dd, kTypeArp = 0x0806, kTypeRarp = 0x8035;
// Bounds the recursion of Expr, Term and Factor. Sixty-four nested groups pass and the next one
// makes the sequence bad; a node's own sequence starts counting again from zero.
constexpr int kMaxGroupDepth = 64;

// The array's own fields are stored low byte first, while frame fields and the length limits of a
// test are high byte first. Mixing up the two readers would swap the bytes.
uint16_t Le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint16_t Be16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// A test has 12 fixed bytes, then value, second value and mask of equal length, padded to a
// multiple of four. A length of 4 gives 24; a length of 6 gives 12 + 18, padded to 32.
int FilterElementSize(int storedLength) { return 12 + ((3 * storedLength + 3) & ~3); }

// The pointer leads into the caller's array, so a parsed layout is valid only as long as that
// array is.
struct Element {
    const uint8_t *p;
    int type;
};

// The parsed shape of an array: its elements split into the node part and
// the filter part, and each node's run of elements in the filter part.
struct Layout {
    std::vector<Element> nodePart;   // empty for a plain array
    std::vector<Element> filterPart; // every element of a plain array
    struct Node {
        uint16_t id;
        size_t first, count;         // in filterPart, after the node element
    };
    std::vector<Node> nodes;
};

// Returns false so that a check can report and leave in one statement. RunFilter passes no string,
// hence the null check.
bool Fail(std::string *why, const char *text) {
    if (why != nullptr) {
        *why = text;
    }
    return false;
}

// Checks the header, then walks the elements, then splits them into the two parts and indexes the
// nodes. Evaluator reads the elements without checking them again, so the bounds kept here are
// what its reads rest on. After a failure out may be partly filled.
bool ParseLayout(std::span<const uint8_t> a, Layout &out, std::string *why) {
    if (a.size() < HWF_HEADER_SIZE) {
        return Fail(why, "array shorter than its header");
    }
    const uint8_t *h = a.data();
    if (h[0] != 1 || h[1] != 0 || h[2] != 2 || h[3] != 0) {
        return Fail(why, "bad magic");
    }
    const size_t used = Le16(h + 4), size = Le16(h + 6);
    const size_t nodeElements = Le16(h + 8), filterElements = Le16(h + 10);
    // The array may be longer than its stated size, and the size larger than the used bytes;
    // anything after the used bytes is ignored.
    if (size > a.size() || used < HWF_HEADER_SIZE || used > size) {
        return Fail(why, "used bytes outside the array");
    }
    std::vector<Element> all;
    for (size_t pos = HWF_HEADER_SIZE; pos < used;) {
        // The head has to fit before the type and size are read from it.
        if (pos + HWF_ELEMENT_HEAD_SIZE > used) {
            return Fail(why, "element head runs past the used bytes");
        }
        const uint8_t *e = h + pos;
        const int type = e[HWF_ELEM_TYPE];
        const size_t esize = Le16(e + HWF_ELEM_SIZE);
        // The lower bound also guarantees progress: an element of size zero would keep the loop at
        // the same position for ever.
        if (esize < HWF_ELEMENT_HEAD_SIZE || pos + esize > used) {
            return Fail(why, "element size runs past the used bytes");
        }
        bool sizeOk = false;
        if (type >= HWFLTR_AND && type <= HWFLTR_CLOSE) {
            sizeOk = esize == HWF_ELEMENT_HEAD_SIZE;
        } else if (type == HWFLTR_NODE) {
            sizeOk = esize == HWF_NODE_ELEMENT_SIZE;
        } else if (type == HWFLTR_FILTER && esize >= HWF_FILTER_ELEMENT_MIN_SIZE) {
            const int length = e[HWF_TEST_LENGTH];
            // The anchor limit matters beyond this point, because Test uses the anchor as an index
            // without checking it. The length limit likewise keeps its masked bytes within their
            // buffer.
            sizeOk = length <= HWF_MAX_TEST_LENGTH && length % 2 == 0 &&
                     static_cast<int>(esize) == FilterElementSize(length) && e[HWF_TEST_ANCHOR] <= HWFLTR_ANCHOR_ARP &&
                     e[HWF_TEST_OP] >= HWFLTR_OP_EQUAL && e[HWF_TEST_OP] <= HWFLTR_OP_ERROR;
        }
        if (!sizeOk) {
            return Fail(why, "element of unknown type or wrong size");
        }
        all.push_back({e, type});
        pos += esize;
    }
    // The header's counts must add up to the elements found, or the split below could run past the
    // end.
    if (all.size() != nodeElements + filterElements) {
        return Fail(why, "element counts do not match the elements");
    }
    out.nodePart.assign(all.begin(), all.begin() + static_cast<long>(nodeElements));
    out.filterPart.assign(all.begin() + static_cast<long>(nodeElements), all.end());
    if (nodeElements == 0) {
        for (const Element &e : out.filterPart) {
            // Without a node part nothing could refer to a node.
            if (e.type == HWFLTR_NODE) {
                return Fail(why, "node element in a plain array");
            }
        }
        return true;
    }
    for (const Element &e : out.nodePart) {
        // The node part may hold only nodes, operators and brackets; tests belong to the nodes'
        // own sequences.
        if (e.type == HWFLTR_FILTER) {
            return Fail(why, "test in the node part");
        }
    }
    for (size_t i = 0; i < out.filterPart.size();) {
        const Element &node = out.filterPart[i];
        if (node.type != HWFLTR_NODE) {
            return Fail(why, "filter part does not start a node");
        }
        // The count leaves out the node element itself. With a count of 3 at index 0, the run is
        // elements 1 to 3 and the next node must be at 4.
        const size_t count = node.p[HWF_NODE_COUNT];
        if (i + 1 + count > out.filterPart.size()) {
            return Fail(why, "node count runs past the filter part");
        }
        for (size_t k = i + 1; k <= i + count; k++) {
            if (out.filterPart[k].type == HWFLTR_NODE) {
                return Fail(why, "node count covers another node");
            }
        }
        const uint16_t id = Le16(node.p + HWF_NODE_ID);
        for (const Layout::Node &n : out.nodes) {
            // Factor takes the first node whose id fits, so a second one with the same id could
            // never be reached.
            if (n.id == id) {
                return Fail(why, "node id used twice");
            }
        }
        out.nodes.push_back({id, i + 1, count});
        i += 1 + count;
    }
    return true;
}

// A recursive descent over one sequence at a time: Expr handles AND and OR, Term handles NOT,
// Factor handles a single operand, and pos_ moves forward through all of them. The layout, frame
// and anchors are held by reference and must outlive it. Once bad_ is set it stays set, and
// returned values mean nothing.
class Evaluator {
public:
    Evaluator(const Layout &layout, const FilterFrame &frame, const FrameAnchors &anchors)
        : layout_(layout), frame_(frame), anchors_(anchors) {}

    // The value of a whole sequence; sets bad() when it does not parse.
    bool Sequence(std::span<const Element> seq, bool nodeLevel) {
        // Factor calls back into Sequence for a node while the node part is half read, so the
        // position and level are saved here and restored at the end.
        const auto savedSeq = seq_;
        const size_t savedPos = pos_;
        const bool savedLevel = nodeLevel_;
        seq_ = seq;
        pos_ = 0;
        nodeLevel_ = nodeLevel;
        const bool v = Expr(0);
        // Elements left over mean a stray closing bracket or two operands with no operator between
        // them.
        if (pos_ != seq_.size()) {
            bad_ = true;
        }
        seq_ = savedSeq;
        pos_ = savedPos;
        nodeLevel_ = savedLevel;
        return v;
    }

    bool bad() const { return bad_; }

private:
    // Zero stands for the end of the sequence, so no element type may have that value.
    int Peek() const { return pos_ < seq_.size() ? seq_[pos_].type : 0; }

    bool Expr(int depth) {
        bool v = Term(depth);
        while (!bad_ && (Peek() == HWFLTR_AND || Peek() == HWFLTR_OR)) {
            const int op = seq_[pos_++].type;
            // The right side is evaluated before it is combined, even when the result is already
            // decided, because evaluating it is what moves pos_ past it.
            const bool r = Term(depth);
            // Strictly left to right: "a OR b AND c" is (a OR b) AND c, so a true with c false
            // gives false.
            v = op == HWFLTR_AND ? (v && r) : (v || r);
        }
        return v;
    }

    bool Term(int depth) {
        bool negate = false;
        // Repeated NOTs cancel in pairs.
        while (Peek() == HWFLTR_NOT) {
            negate = !negate;
            pos_++;
        }
        const bool v = Factor(depth);
        return negate ? !v : v;
    }

    bool Factor(int depth) {
        // Reached when an operand is missing, as after a trailing operator or in an empty
        // sequence, so a node with a count of zero is bad too.
        if (pos_ >= seq_.size()) {
            bad_ = true;
            return false;
        }
        const Element &e = seq_[pos_++];
        if (e.type == HWFLTR_OPEN) {
            if (depth >= kMaxGroupDepth) {
                bad_ = true;
                return false;
            }
            const bool v = Expr(depth + 1);
            if (Peek() != HWFLTR_CLOSE) {
                bad_ = true;
                return false;
            }
            pos_++;
            return v;
        }
        // Tests count only inside a filter sequence and nodes only in the node part. A node's
        // sequence therefore cannot lead to another node, and the recursion ends.
        if (e.type == HWFLTR_FILTER && !nodeLevel_) {
            return Test(e.p);
        }
        if (e.type == HWFLTR_NODE && nodeLevel_) {
            const uint16_t id = Le16(e.p + HWF_NODE_ID);
            for (const Layout::Node &n : layout_.nodes) {
                if (n.id == id) {
                    return Sequence(std::span(layout_.filterPart).subspan(n.first, n.count), false);
                }
            }
        }
        // Also reached when a node in the node part has an id that no node in the filter part
        // carries.
        bad_ = true;
        return false;
    }

    // Answers false whenever the test cannot be applied, such as when its header is absent or the
    // bytes lie outside the frame. A NOT in front turns that into true.
    bool Test(const uint8_t *e) const {
        const int length = e[HWF_TEST_LENGTH];
        const int op = e[HWF_TEST_OP];
        const uint8_t *value = e + HWF_TEST_VALUE, *second = value + length, *mask = second + length;
        const size_t frameLength = frame_.bytes.size();
        // Length tests ignore the anchor, offset and mask. Both limits are inclusive: for 64 to
        // 128 a frame of 128 bytes is inside.
        if (op == HWFLTR_OP_LEN_INSIDE || op == HWFLTR_OP_LEN_OUTSIDE) {
            if (length < 2) {
                return false;
            }
            const bool inside = Be16(value) <= frameLength && frameLength <= Be16(second);
            return op == HWFLTR_OP_LEN_INSIDE ? inside : !inside;
        }
        if (op == HWFLTR_OP_ERROR) {
            // One bit in common with the first value byte is enough.
            return length >= 1 && (frame_.errorBits & value[0]) != 0;
        }
        const int anchor = e[HWF_TEST_ANCHOR];
        // The stored offset is signed and counts 2-byte words, so -1 means two bytes before the
        // anchor.
        const long offset = 2L * static_cast<int16_t>(Le16(e + HWF_TEST_OFFSET));
        long base;
        if (offset < 0 && (anchor == HWFLTR_ANCHOR_L3 || anchor == HWFLTR_ANCHOR_IP6)) {
            // A negative offset reaches back into the link header, which is there whatever the
            // frame carries. In an untagged frame l3Start is 14, so -2 reads the type field at 12
            // even when the frame is not IP.
            base = anchors_.l3Start;
        } else {
            base = anchors_.base[static_cast<size_t>(anchor)];
            if (base < 0) {
                return false;
            }
        }
        // The bytes that must be in the frame: up to the last one the mask
        // looks at, all of them for a test that looks at none (a presence test).
        int needed = length;
        // With a length of 6 and a mask of ff ff 00 00 00 00, two bytes must be present, so a
        // frame that ends right after them can still match.
        while (needed > 0 && mask[needed - 1] == 0) {
            needed--;
        }
        if (needed == 0) {
            needed = length;
        }
        const long start = base + offset;
        // Anchors may point past the end of a short frame; this check is what keeps the read below
        // inside it.
        if (start < 0 || start + needed > static_cast<long>(frameLength)) {
            return false;
        }
        // Bytes past the needed ones stay zero, as masking would make them. The comparison still
        // covers the full length, so an equal value must be zero there as well.
        uint8_t masked[HWF_MAX_TEST_LENGTH] = {};
        for (int i = 0; i < needed; i++) {
            masked[i] = static_cast<uint8_t>(frame_.bytes[static_cast<size_t>(start + i)] & mask[i]);
        }
        const size_t n = static_cast<size_t>(length);
        // memcmp compares unsigned bytes from the first on, which orders fields in network byte
        // order by their number. The range includes both ends.
        switch (op) {
        case HWFLTR_OP_EQUAL:
            return std::memcmp(masked, value, n) == 0;
        case HWFLTR_OP_LESS:
            return std::memcmp(masked, value, n) < 0;
        case HWFLTR_OP_GREATER:
            return std::memcmp(masked, value, n) > 0;
        case HWFLTR_OP_RANGE:
            return std::memcmp(masked, value, n) >= 0 && std::memcmp(masked, second, n) <= 0;
        case HWFLTR_OP_EITHER:
            return std::memcmp(masked, value, n) == 0 || std::memcmp(masked, second, n) == 0;
        default:
            return false;
        }
    }

    const Layout &layout_;
    const FilterFrame &frame_;
    const FrameAnchors &anchors_;
    std::span<const Element> seq_;
    size_t pos_ = 0;
    bool nodeLevel_ = false;
    bool bad_ = false;
};

// Whether every sequence of the layout parses: evaluated once on an empty frame.
bool SequencesParse(const Layout &layout, std::string *why) {
    const FilterFrame empty{};
    const FrameAnchors anchors = ResolveAnchors({});
    // An empty frame is enough, because operands are evaluated whatever the values so far; whether
    // a sequence parses does not depend on the frame.
    Evaluator ev(layout, empty, anchors);
    if (layout.nodePart.empty()) {
        ev.Sequence(layout.filterPart, false);
    } else {
        ev.Sequence(layout.nodePart, true);
        // Each node's sequence is checked by itself, so one that the node part never names is
        // covered too.
        for (const Layout::Node &n : layout.nodes) {
            ev.Sequence(std::span(layout.filterPart).subspan(n.first, n.count), false);
        }
    }
    return ev.bad() ? Fail(why, "a sequence does not parse") : true;
}

}  // namespace

FrameAnchors ResolveAnchors(std::span<const uint8_t> f) {
    FrameAnchors a;
    // A base of -1 marks a header the frame does not have; Test answers false for it.
    a.base.fill(-1);
    a.base[HWFLTR_ANCHOR_PACKET] = 0;
    a.base[HWFLTR_ANCHOR_ETHER] = 0;
    const size_t n = f.size();
    // Skip VLAN tags: each is 4 bytes, and the type that follows it is the next one.
    size_t typePos = 12;
    // The bounds check comes first so that a frame ending among its tags is not read past its end.
    // One tag moves the type from 12 to 16 and the next header from 14 to 18.
    while (typePos + 2 <= n && (Be16(&f[typePos]) == kTypeVlan || Be16(&f[typePos]) == kTypeQinQ)) {
        typePos += 4;
    }
    // Set before the short-frame return, because Test uses it without checking for -1.
    a.l3Start = static_cast<long>(typePos + 2);
    if (typePos + 2 > n) {
        return a;
    }
    uint16_t type = Be16(&f[typePos]);
    size_t l3 = typePos + 2;
    if (type == kTypeMplsUnicast || type == kTypeMplsMulticast) {
        // Skip the label stack up to its bottom entry; the payload's first
        // nibble tells IPv4 from IPv6.
        while (l3 + 4 <= n && (f[l3 + 2] & 1) == 0) {
            l3 += 4;
        }
        // Steps over the bottom entry itself: two labels starting at 14 put the payload at 22. If
        // the stack is cut off, l3 can end up past the frame and the type stays 0.
        l3 += 4;
        a.l3Start = static_cast<long>(l3);
        type = 0;
        if (l3 < n) {
            type = (f[l3] >> 4) == 4 ? kTypeIp4 : (f[l3] >> 4) == 6 ? kTypeIp6 : 0;
        }
    }
    long transport = -1;
    int proto = -1;
    if (type == kTypeIp4) {
        // Set even when the IP header is cut short, so tests on the bytes that are there still
        // work; only the transport anchors need the full header.
        a.base[HWFLTR_ANCHOR_L3] = static_cast<long>(l3);
        if (l3 + 20 <= n) {
            // The low half of the first byte counts 4-byte words: 0x45 gives 20 bytes.
            const size_t ihl = (f[l3] & 0x0f) * 4u;
            // The low 13 bits are the fragment offset. Later fragments carry no transport header,
            // so their payload must not be taken for one.
            const bool firstFragment = (Be16(&f[l3 + 6]) & 0x1fff) == 0;
            if (ihl >= 20 && l3 + ihl <= n && firstFragment) {
                transport = static_cast<long>(l3 + ihl);
                proto = f[l3 + 9];
            }
        }
    } else if (type == kTypeIp6) {
        a.base[HWFLTR_ANCHOR_IP6] = static_cast<long>(l3);
        if (l3 + 40 <= n) {
            // Takes the fixed 40-byte header only. Extension headers are not followed, so a frame
            // that has one gets no transport anchor.
            transport = static_cast<long>(l3 + 40);
            proto = f[l3 + 6];
        }
    } else if (type == kTypeArp || type == kTypeRarp) {
        a.base[HWFLTR_ANCHOR_ARP] = static_cast<long>(l3);
    }
    if (transport < 0) {
        return a;
    }
    const size_t t = static_cast<size_t>(transport);
    switch (proto) {
    case 6:
        a.base[HWFLTR_ANCHOR_TCP] = transport;
        // Byte 12 holds the header length in 4-byte words in its high half: 0x80 gives 32 bytes.
        // Below 5 the header is impossible and the data anchor stays unset.
        if (t + 13 <= n && (f[t + 12] >> 4) >= 5) {
            a.base[HWFLTR_ANCHOR_TCP_DATA] = transport + (f[t + 12] >> 4) * 4;
        }
        break;
    case 17:
        a.base[HWFLTR_ANCHOR_UDP] = transport;
        // UDP has a fixed header of 8 bytes and SCTP a common header of 12. The sum may lie past
        // the end of the frame, which Test checks.
        a.base[HWFLTR_ANCHOR_UDP_DATA] = transport + 8;
        break;
    case 132:
        a.base[HWFLTR_ANCHOR_SCTP] = transport;
        a.base[HWFLTR_ANCHOR_SCTP_DATA] = transport + 12;
        break;
    case 1:
        // Protocol 1 means ICMP only under IPv4; the same number in an IPv6 header sets nothing.
        if (type == kTypeIp4) {
            a.base[HWFLTR_ANCHOR_ICMP] = transport;
        }
        break;
    default:
        break;
    }
    return a;
}

bool ValidateFilterArray(std::span<const uint8_t> array, std::string *why) {
    Layout layout;
    // The sequences can be checked only on a layout that parsed, so the order matters; why carries
    // the first failure found.
    return ParseLayout(array, layout, why) && SequencesParse(layout, why);
}

// Parses the array again on each call and keeps nothing between calls.
FilterVerdict RunFilter(std::span<const uint8_t> array, const FilterFrame &frame) {
    Layout layout;
    if (!ParseLayout(array, layout, nullptr)) {
        return FilterVerdict::Malformed;
    }
    const FrameAnchors anchors = ResolveAnchors(frame.bytes);
    Evaluator ev(layout, frame, anchors);
    const bool match = layout.nodePart.empty() ? ev.Sequence(layout.filterPart, false)
                                               : ev.Sequence(layout.nodePart, true);
    // Has to be asked after the evaluation and before match is used, since a sequence that does
    // not parse still returns a value.
    if (ev.bad()) {
        return FilterVerdict::Malformed;
    }
    return match ? FilterVerdict::Match : FilterVerdict::NoMatch;
}

}  // namespace switchboard
