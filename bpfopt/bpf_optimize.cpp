// bpf_optimize.cpp - the filter tree optimizer: in an OR chain of host tests
// (or host-and-port tests) it replaces the members that share leading address
// words by one group that tests the shared prefix once (a net test) and ORs
// tests of the remaining bytes, so that the compiled filter needs fewer
// compare words.
//
// Linked into every program and exported from it as BPFOptimizeTree; the
// device library finds it at run time when a compile asks for optimisation.
// It works on a copy of the caller's tree, which it never changes.
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <list>
#include <new>
#include <vector>

#include "tavix.h"

namespace {

constexpr uint32_t kDirSrc = BPF_DIR_SRC, kDirDst = BPF_DIR_DST, kDirEither = BPF_DIR_SRC_OR_DST;
constexpr uint32_t kDirections = kDirSrc | kDirDst | kDirEither;
constexpr uint32_t kChosen = BPF_FLAG_OPT_MARK1;    // chosen to be replaced
constexpr uint32_t kBadAddress = BPF_FLAG_OPT_MARK2; // its address did not convert
constexpr uint32_t kKindMask = 0xfff0f;             // protocol and direction bits

constexpr char kMsgCopyFailed[] = "Optimizer unable to allocate tree";
constexpr char kMsgBadTree[] = "Optimizer internal error: invalid tree format";
constexpr char kMsgBadNodeType[] = "Optimizer internal error: invalid tree tree node type";
constexpr char kMsgCollectFailed[] = "Optimizer error collecting common nodes";
constexpr char kMsgConvertFailed[] = "Optimizer error converting node to binary, ValueType: %u";
constexpr char kMsgUnsupported[] = "Optimizer unsupported primitive type";
constexpr char kMsgBadDirection[] = "Optimizer invalid host direction";
constexpr char kMsgBranchFailed[] = "Unable to create optimized BPF tree";
constexpr char kMsgLeftInsert[] = "WARNING - Optimized branch inserted on left side of OR node";
constexpr char kMsgTopChange[] = "Unable to change top level node type during optimization";
constexpr char kMsgUnexpected[] = "Unexpected optimized tree structure";

struct Errors {
    char *buffer;
    int size;
    void Set(const char *format, ...) TAVIX_PRINTF(2, 3) {
        va_list args;
        va_start(args, format);
        BPFSnprintfV(buffer, size, format, args);
        va_end(args);
    }
};

bool IsPrimitive(const BPFNode *n) { return n != nullptr && n->nodeType == BPF_NODE_PRIMITIVE; }

bool IsHost(const BPFNode *n) {
    return n->primType == BPF_PRIM_HOST && (n->valueType == BPF_VAL_IPADDR || n->valueType == BPF_VAL_IP6ADDR) &&
           (n->flags & (BPF_PROTO_IP | BPF_PROTO_IP6)) != 0;
}

bool IsHostPort(const BPFNode *n) {
    return n->primType == BPF_PRIM_HOSTPORT && n->valueType == BPF_VAL_PAIR &&
           (n->value.pair.addrType == BPF_VAL_IPADDR || n->value.pair.addrType == BPF_VAL_IP6ADDR) &&
           (n->flags & (BPF_PROTO_TCP | BPF_PROTO_UDP | BPF_PROTO_SCTP)) != 0;
}

// A primitive the optimizer may replace: a host or host-and-port test with a
// single direction (src, dst, or src or dst; never src and dst).
bool IsOptimizableLeaf(const BPFNode *n) {
    return IsPrimitive(n) && (n->flags & kBadAddress) == 0 && (n->flags & kDirections) != 0 &&
           (IsHost(n) || IsHostPort(n));
}

bool SameLeafKind(const BPFNode *ref, const BPFNode *p) {
    if (!IsPrimitive(p) || (ref->flags & kBadAddress) != 0 || ref->primType != p->primType ||
        ref->valueType != p->valueType) {
        return false;
    }
    if (ref->primType == BPF_PRIM_HOST) {
        return ((ref->flags ^ p->flags) & kKindMask) == 0;
    }
    return ((ref->flags ^ p->flags) & BPF_DIR_MASK) == 0 && ref->value.pair.addrType == p->value.pair.addrType;
}

bool IsIp6(const BPFNode *n) {
    return n->primType == BPF_PRIM_HOST ? n->valueType == BPF_VAL_IP6ADDR : n->value.pair.addrType == BPF_VAL_IP6ADDR;
}

struct CommonNode {
    BPFNode *prim;
    uint8_t addr[16] = {};
    uint16_t counters[7] = {};  // counters[k-1]: other entries sharing the first k words
    bool chosen = false;
};

uint16_t Word(const CommonNode &e, int i) { return static_cast<uint16_t>((e.addr[2 * i] << 8) | e.addr[2 * i + 1]); }

bool ConvertAddress(CommonNode &e) {
    const BPFNode *n = e.prim;
    const char *text = n->primType == BPF_PRIM_HOST ? n->value.text : n->value.pair.addrs[0];
    return IsIp6(n) ? Ip6StrToByteArray(text, e.addr) != 0 : Ip4StrToByteArray(text, e.addr) != 0;
}

BPFNode *NewNode(int32_t type) { return AllocBPFNode(type); }

BPFNode *NewPair(int32_t type, BPFNode *left, BPFNode *right) {
    BPFNode *n = NewNode(type);
    if (n == nullptr) {
        FreeBPFTree(left);
        FreeBPFTree(right);
        return nullptr;
    }
    n->left = left;
    n->right = right;
    return n;
}

BPFNode *NewGroup(BPFNode *child) {
    if (child == nullptr) {
        return nullptr;
    }
    BPFNode *n = NewNode(BPF_NODE_GROUP);
    if (n == nullptr) {
        FreeBPFTree(child);
        return nullptr;
    }
    n->child = child;
    return n;
}

// The shared prefix as a net: the first p bytes of the address, the rest 0.
BPFNode *CreatePrefixLeaf(const uint8_t *addr, int p, uint32_t flags) {
    if ((flags & (BPF_PROTO_IP | BPF_PROTO_IP6)) == 0) {
        return nullptr;
    }
    BPFNode *n = NewNode(BPF_NODE_PRIMITIVE);
    if (n == nullptr) {
        return nullptr;
    }
    n->primType = BPF_PRIM_NET;
    n->flags = flags;
    char *text = n->value.text;
    int len = 0;
    auto byte = [&](int i) -> unsigned { return i < p ? addr[i] : 0u; };
    if (flags & BPF_PROTO_IP) {
        n->valueType = BPF_VAL_IPNET;
        for (int i = 0; i < 4; i++) {
            len += BPFSnprintf(text + len, BPF_TEXT_SIZE - len, "%u%s", byte(i), i < 3 ? "." : "");
        }
    } else {
        n->valueType = BPF_VAL_IP6NET;
        for (int i = 0; i < 8; i++) {
            len += BPFSnprintf(text + len, BPF_TEXT_SIZE - len, "%02x%02x%s", byte(2 * i), byte(2 * i + 1),
                               i < 7 ? ":" : "");
        }
    }
    BPFSnprintf(text + len, BPF_TEXT_SIZE - len, "/%u", 8u * static_cast<unsigned>(p));
    return n;
}

// The address bytes from byte s on, as a byte-array data accessor.
BPFNode *CreateBytesLeaf(const uint8_t *addr, int s, uint32_t flags) {
    BPFNode *n = NewNode(BPF_NODE_PRIMITIVE);
    if (n == nullptr) {
        return nullptr;
    }
    const bool ip4 = (flags & BPF_PROTO_IP) != 0;
    const bool src = (flags & kDirSrc) != 0;
    n->primType = BPF_PRIM_ACCESSOR;
    n->valueType = BPF_VAL_ACC;
    n->flags = flags & BPF_PROTO_MASK;
    BPFAccessor &acc = n->value.acc;
    acc.accType = BPF_ACC_ARRAY;
    acc.relOp = BPF_RELOP_EQ;
    acc.offset = static_cast<uint32_t>((ip4 ? (src ? 12 : 16) : (src ? 8 : 24)) + s);
    char *text = acc.arrayText;
    int len = BPFSnprintf(text, BPF_TEXT_SIZE, "x'");
    for (int i = s; i < (ip4 ? 4 : 16); i++) {
        len += BPFSnprintf(text + len, BPF_TEXT_SIZE - len, "%02X ", addr[i]);
    }
    BPFSnprintf(text + len, BPF_TEXT_SIZE - len, "'");
    return n;
}

BPFNode *CreatePortLeaf(int portType, uint32_t low, uint32_t high, uint32_t flags) {
    if ((flags & (BPF_PROTO_TCP | BPF_PROTO_UDP | BPF_PROTO_SCTP)) == 0 || (portType != 1 && portType != 2)) {
        return nullptr;
    }
    BPFNode *n = NewNode(BPF_NODE_PRIMITIVE);
    if (n == nullptr) {
        return nullptr;
    }
    n->flags = flags;
    if (portType == 1) {
        n->primType = BPF_PRIM_PORT;
        n->valueType = BPF_VAL_NUMBER;
        n->value.number = low;
    } else {
        n->primType = BPF_PRIM_PORTRANGE;
        n->valueType = BPF_VAL_NUMBER_RANGE;
        n->value.range = {low, high};
    }
    return n;
}

// The flags of a new leaf: the given ones with direction d, without the
// optimizer's own marks.
uint32_t WithDirection(uint32_t flags, uint32_t d) { return (flags & ~(kDirections | kChosen | kBadAddress)) | d; }

// GROUP(AND(chain of the chosen entries' remaining bytes, prefix)) for one
// direction; NULL when a leaf cannot be made or memory runs out.
BPFNode *CreateBranchForDirection(const std::vector<const CommonNode *> &chosen, int k, uint32_t d) {
    const BPFNode *first = chosen.front()->prim;
    const bool hostPort = first->primType == BPF_PRIM_HOSTPORT;
    const uint32_t flags = hostPort ? ((IsIp6(first) ? BPF_PROTO_IP6 : BPF_PROTO_IP) | d) : WithDirection(first->flags, d);
    // The members t1 .. tn (list order) as (tn or ... or t2) or t1.
    BPFNode *chain = nullptr;
    for (size_t i = chosen.size(); i-- > 0;) {
        const BPFNode *p = chosen[i]->prim;
        BPFNode *member = CreateBytesLeaf(chosen[i]->addr, 2 * k, flags);
        if (member != nullptr && hostPort) {
            const BPFPair &pair = p->value.pair;
            BPFNode *port = CreatePortLeaf(pair.portType, pair.ports[0], pair.ports[1], WithDirection(p->flags, d));
            if (port == nullptr) {
                FreeBPFTree(member);
                member = nullptr;
            } else {
                member = NewGroup(NewPair(BPF_NODE_AND, member, port));
            }
        }
        if (member == nullptr) {
            FreeBPFTree(chain);
            return nullptr;
        }
        chain = chain == nullptr ? member : NewPair(BPF_NODE_OR, chain, member);
        if (chain == nullptr) {
            return nullptr;
        }
    }
    BPFNode *prefix = CreatePrefixLeaf(chosen.front()->addr, 2 * k, flags);
    if (prefix == nullptr) {
        FreeBPFTree(chain);
        return nullptr;
    }
    return NewGroup(NewPair(BPF_NODE_AND, chain, prefix));
}

class Optimizer {
public:
    explicit Optimizer(Errors errors) : err_(errors) {}

    // Walks the tree; returns false on a failure that ends the optimisation.
    bool Node(BPFNode *parent, BPFNode **slot) {
        BPFNode *n = *slot;
        if (n == nullptr) {
            err_.Set(kMsgBadTree);
            return false;
        }
        switch (n->nodeType) {
        case -1:
            err_.Set(kMsgBadNodeType);
            return false;
        case BPF_NODE_NOT:
        case BPF_NODE_GROUP:
            return Node(n, &n->child);
        case BPF_NODE_AND:
            return Node(n, &n->left) && Node(n, &n->right);
        case BPF_NODE_OR: {
            if (IsOptimizableLeaf(n->right)) {
                bool failed = false;
                const bool inserted = OrChain(n, failed);
                if (failed) {
                    return false;
                }
                if (inserted && n->nodeType == BPF_NODE_GROUP) {
                    if (parent != nullptr && parent->nodeType == BPF_NODE_GROUP) {
                        parent->child = n->child;
                        n->child = nullptr;
                        FreeBPFTree(n);
                    }
                    return true;
                }
            }
            return Node(n, &n->left) && Node(n, &n->right);
        }
        default:
            return true;
        }
    }

private:
    // Optimises the chain under the OR node `top` with its right operand as
    // the reference, again while a branch goes in and the reference stays.
    bool OrChain(BPFNode *top, bool &failed) {
        bool inserted = false;
        for (;;) {
            BPFNode *ref = top->right;
            std::list<CommonNode> entries;
            if (!Collect(top, ref, entries)) {
                err_.Set(kMsgCollectFailed);
                return inserted;
            }
            if (entries.size() < 2) {
                return inserted;
            }
            for (auto it = entries.begin(); it != entries.end();) {
                if (!ConvertAddress(*it)) {
                    err_.Set(kMsgConvertFailed, static_cast<unsigned>(it->prim->valueType));
                    it->prim->flags |= kBadAddress;
                    it = entries.erase(it);
                } else {
                    ++it;
                }
            }
            if (entries.size() < 2) {
                return inserted;
            }
            if (ref->primType != BPF_PRIM_HOST && ref->primType != BPF_PRIM_HOSTPORT) {
                err_.Set(kMsgUnsupported);
                return inserted;
            }
            bool refConsumed = false;
            const bool now = FindCommonPrefix(top, entries, IsIp6(ref) ? 8 : 2, ref, refConsumed, failed);
            inserted = inserted || now;
            // The reference was freed when it was replaced: its pointer is
            // never looked at again.
            if (failed || !now || refConsumed || top->nodeType != BPF_NODE_OR) {
                return inserted;
            }
        }
    }

    // The reference, then the members of the chain of the same kind, walking
    // down its left spine; false when memory runs out.
    static bool Collect(BPFNode *top, BPFNode *ref, std::list<CommonNode> &entries) noexcept {
        try {
            entries.push_back({ref});
            for (BPFNode *spine = top; spine->nodeType == BPF_NODE_OR; spine = spine->left) {
                if (spine != top && SameLeafKind(ref, spine->right)) {
                    entries.push_back({spine->right});
                }
                if (spine->left == nullptr || spine->left->nodeType != BPF_NODE_OR) {
                    if (SameLeafKind(ref, spine->left)) {
                        entries.push_back({spine->left});
                    }
                    break;
                }
            }
            return true;
        } catch (const std::bad_alloc &) {
            return false;
        }
    }

    bool FindCommonPrefix(BPFNode *top, std::list<CommonNode> &entries, int words, const BPFNode *ref,
                          bool &refConsumed, bool &failed) {
        for (CommonNode &e : entries) {
            for (const CommonNode &f : entries) {
                if (&e == &f) {
                    continue;
                }
                for (int w = 0; w < words - 1 && Word(e, w) == Word(f, w); w++) {
                    e.counters[w]++;
                }
            }
        }
        const CommonNode *best = nullptr;
        int bestScore = 0, bestK = 0;
        for (const CommonNode &e : entries) {
            for (int k = 1; k <= words - 1; k++) {
                const int c = e.counters[k - 1];
                if (c > 0 && c * k > bestScore) {
                    bestScore = c * k;
                    best = &e;
                    bestK = k;
                }
            }
        }
        if (best == nullptr) {
            return false;
        }
        std::vector<const CommonNode *> chosen;
        try {
            chosen.reserve(entries.size());
        } catch (const std::bad_alloc &) {
            err_.Set(kMsgBranchFailed);
            return false;
        }
        for (CommonNode &e : entries) {
            if (std::memcmp(e.addr, best->addr, static_cast<size_t>(2 * bestK)) == 0) {
                e.chosen = true;
                e.prim->flags |= kChosen;
                chosen.push_back(&e);
            }
        }
        BPFNode *branch = CreateBranch(chosen, bestK);
        const Insertion done = branch != nullptr ? InsertBranch(top, branch, chosen) : Insertion::NotMade;
        if (done == Insertion::NotMade) {
            for (const CommonNode *e : chosen) {
                e->prim->flags &= ~kChosen;
            }
            return false;
        }
        if (done == Insertion::Failed) {
            failed = true;
            return false;
        }
        for (const CommonNode *e : chosen) {
            refConsumed = refConsumed || e->prim == ref;
        }
        return true;
    }

    BPFNode *CreateBranch(const std::vector<const CommonNode *> &chosen, int k) {
        const uint32_t d = chosen.front()->prim->flags & (kDirSrc | kDirDst | kDirEither);
        if (d == 0) {
            err_.Set(kMsgBadDirection);
            return nullptr;
        }
        BPFNode *branch;
        if ((d & kDirEither) == 0) {
            branch = CreateBranchForDirection(chosen, k, d);
        } else {
            BPFNode *src = CreateBranchForDirection(chosen, k, kDirSrc);
            BPFNode *dst = src != nullptr ? CreateBranchForDirection(chosen, k, kDirDst) : nullptr;
            branch = dst != nullptr ? NewGroup(NewPair(BPF_NODE_OR, src, dst)) : (FreeBPFTree(src), nullptr);
        }
        if (branch == nullptr) {
            err_.Set(kMsgBranchFailed);
        }
        return branch;
    }

    // Replaces the chosen primitives of the chain under `top` by the branch,
    // which takes the place of the first chosen one met walking down from the
    // top; the other members keep their order. When nothing else is left the
    // top node itself becomes the branch's group, so that its parent's
    // pointer stays valid. The chosen ones are those of this attempt, not
    // whatever carries the mark: a caller's tree may hold that bit already.
    // NotMade, with the branch freed and the chain untouched, when memory for
    // the walk runs out.
    enum class Insertion { Done, NotMade, Failed };
    Insertion InsertBranch(BPFNode *top, BPFNode *branch, const std::vector<const CommonNode *> &chosen) {
        auto isChosen = [&](const BPFNode *m) {
            for (const CommonNode *e : chosen) {
                if (e->prim == m) {
                    return true;
                }
            }
            return false;
        };
        std::vector<BPFNode *> ors;      // the spine, top first
        std::vector<BPFNode *> members;  // walk order: top's right first, the end operand last
        std::vector<BPFNode *> kept;     // walk order
        try {
            for (BPFNode *n = top;; n = n->left) {
                ors.push_back(n);
                members.push_back(n->right);
                if (n->left == nullptr || n->left->nodeType != BPF_NODE_OR) {
                    members.push_back(n->left);
                    break;
                }
            }
            kept.reserve(members.size());  // nothing is allocated once the chain changes
        } catch (const std::bad_alloc &) {
            err_.Set(kMsgBranchFailed);
            FreeBPFTree(branch);
            return Insertion::NotMade;
        }
        bool placed = false;
        for (size_t i = 0; i < members.size(); i++) {
            BPFNode *m = members[i];
            if (isChosen(m)) {
                if (!placed) {
                    if (i + 1 == members.size()) {
                        OutputLogU(LOG_SEV_WARN, LOG_CAT_SYSTEM, "%s", kMsgLeftInsert);
                    }
                    kept.push_back(branch);
                    placed = true;
                }
                FreeBPFTree(m);
            } else {
                kept.push_back(m);
            }
        }
        if (!placed) {
            // Nothing to replace: the chain stays as it was.
            err_.Set(kMsgUnexpected);
            FreeBPFTree(branch);
            return Insertion::Failed;
        }
        for (size_t i = 1; i < ors.size(); i++) {
            ors[i]->left = ors[i]->right = nullptr;
        }
        if (kept.size() == 1) {
            // The whole chain was replaced: the top becomes the branch's group.
            for (size_t i = 1; i < ors.size(); i++) {
                FreeBPFTree(ors[i]);
            }
            if (BPFNodeSize(BPF_NODE_GROUP) > BPFNodeSize(top->nodeType)) {
                err_.Set(kMsgTopChange);
                top->left = top->right = nullptr;
                FreeBPFTree(branch);
                return Insertion::Failed;
            }
            top->nodeType = BPF_NODE_GROUP;
            top->child = branch->child;
            branch->child = nullptr;
            FreeBPFTree(branch);
            return Insertion::Done;
        }
        // Rebuild the chain left-deep with the top and as many spine nodes as
        // are still needed: members in infix order are kept reversed.
        const size_t needed = kept.size() - 1;
        for (size_t i = needed; i < ors.size(); i++) {
            if (i > 0) {
                FreeBPFTree(ors[i]);
            }
        }
        for (size_t i = 0; i < needed; i++) {
            ors[i]->right = kept[i];
            ors[i]->left = i + 1 < needed ? ors[i + 1] : kept[i + 1];
        }
        return Insertion::Done;
    }

    Errors err_;
};

}  // namespace

extern "C" BPFNode *BPFOptimizeTree(const BPFNode *tree, uint32_t errTextSize, char *errText) {
    if (tree == nullptr) {
        return nullptr;
    }
    Errors err{errText, static_cast<int>(errTextSize > 0x7fffffff ? 0x7fffffff : errTextSize)};
    BPFNode *copy = CopyBPFTree(tree);
    if (copy == nullptr) {
        err.Set(kMsgCopyFailed);
        return nullptr;
    }
    if (!Optimizer(err).Node(nullptr, &copy)) {
        FreeBPFTree(copy);
        return nullptr;
    }
    if (copy->nodeType == BPF_NODE_GROUP) {
        BPFNode *child = copy->child;
        copy->child = nullptr;
        FreeBPFTree(copy);
        return child;
    }
    return copy;
}
