// node_filter.cpp - the node-filter conversion: splits a plain hardware filter
// array into nodes, one per filter unit, combined by a node-level expression.
//
// The plain array is read back into a tree (ParseHWF), walked, and written as
// a node part (node elements joined by AND, OR and groups) followed by a
// filter part (each node's own sequence of tests). Packet-length and
// packet-error tests (wide tests) are not tied to a unit's compare words: in
// mode 1 every node ends with copies of the wide tests of the scope it was
// started in, in mode 2 each wide test takes a unit of its own.
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "compile_messages.h"
#include "hwfilter_internal.h"

namespace tavix::filter {
namespace {

constexpr int kMaxNodeGroupDepth = 4;
constexpr int kWideError = 0, kWideLength = 1;

struct WideRef {
    bool found = false;
    const HwfTreeNode *leaf = nullptr;
    bool negated = false;
    int parentOp = -1;  // HWFLTR_AND, HWFLTR_OR, or -1
};

int OpOf(const HwfTreeNode *n) { return n->nodeType == BPF_NODE_AND ? HWFLTR_AND : HWFLTR_OR; }

bool IsWideKind(const HwfTreeNode *leaf, int kind) {
    const int op = FilterOp(leaf->element);
    const bool error = op == HWFLTR_OP_ERROR;
    const bool length = op == HWFLTR_OP_LEN_INSIDE || op == HWFLTR_OP_LEN_OUTSIDE;
    return kind == kWideError ? error : kind == kWideLength ? length : (error || length);
}

// The first wide test of a kind, left before right, within a scope (and
// within nested groups too when descend is set).
void FindWide(const HwfTreeNode *n, int kind, bool descend, int parentOp, int nots, WideRef &out) {
    if (n == nullptr || out.found) {
        return;
    }
    switch (n->nodeType) {
    case HWF_TREE_LEAF:
        if (IsWideKind(n, kind)) {
            out = {true, n, nots % 2 == 1, parentOp};
        }
        break;
    case BPF_NODE_NOT:
        FindWide(n->child, kind, descend, parentOp, nots + 1, out);
        break;
    case BPF_NODE_AND:
    case BPF_NODE_OR:
        FindWide(n->left, kind, descend, OpOf(n), 0, out);
        FindWide(n->right, kind, descend, OpOf(n), 0, out);
        break;
    case BPF_NODE_GROUP:
        if (descend) {
            FindWide(n->child, kind, descend, -1, 0, out);
        }
        break;
    default:
        break;
    }
}

WideRef FindWide(const HwfTreeNode *scope, int kind, bool descend) {
    WideRef ref;
    FindWide(scope, kind, descend, -1, 0, ref);
    return ref;
}

// Mode 2 when two wide tests of one kind share a scope, a nested scope repeats
// a kind of an enclosing one, or a scope's two kinds stand under different
// operators; else 1 when a wide test exists, else 0.
struct ModeWalk {
    bool conflict = false;
    bool any = false;

    void Walk(const HwfTreeNode *n, const WideRef &err, const WideRef &len, int parentOp) {
        if (n == nullptr) {
            return;
        }
        switch (n->nodeType) {
        case BPF_NODE_GROUP: {
            const WideRef gErr = FindWide(n->child, kWideError, false);
            const WideRef gLen = FindWide(n->child, kWideLength, false);
            conflict |= (err.found && gErr.found) || (len.found && gLen.found);
            Walk(n->child, err.found ? err : gErr, len.found ? len : gLen, -1);
            break;
        }
        case HWF_TREE_LEAF:
            if (IsWideKind(n, kWideError)) {
                any = true;
                conflict |= (err.found && err.leaf != n) || (len.found && len.parentOp != parentOp);
            } else if (IsWideKind(n, kWideLength)) {
                any = true;
                conflict |= (len.found && len.leaf != n) || (err.found && err.parentOp != parentOp);
            }
            break;
        case BPF_NODE_NOT:
            Walk(n->child, err, len, parentOp);
            break;
        case BPF_NODE_AND:
        case BPF_NODE_OR:
            Walk(n->left, err, len, OpOf(n));
            Walk(n->right, err, len, OpOf(n));
            break;
        default:
            break;
        }
    }
};

int WideTestMode(const HwfTreeNode *root) {
    ModeWalk w;
    w.Walk(root, FindWide(root, kWideError, false), FindWide(root, kWideLength, false), -1);
    return w.conflict ? 2 : w.any ? 1 : 0;
}

bool ContainsWide(const HwfTreeNode *n) { return FindWide(n, 2, true).found; }

struct ArrayFree {
    void operator()(HwFilterArray *a) const { BPFFreeFilter(a); }
};
using ArrayPtr = std::unique_ptr<HwFilterArray, ArrayFree>;

struct TreeFree {
    void operator()(HwfTreeNode *t) const { FreeHWFTree(t); }
};
using TreePtr = std::unique_ptr<HwfTreeNode, TreeFree>;

class Converter {
public:
    Converter(HwFilterArray *nodePart, HwFilterArray *filterPart, int firstNodeId, int units, int wordsPerUnit)
        : nodePart_(nodePart), filterPart_(filterPart), units_(units), wpu_(wordsPerUnit), nextNodeId_(firstNodeId) {}

    int Run(const HwfTreeNode *root) {
        mode_ = WideTestMode(root);
        WideRef err, len;
        if (mode_ == 1) {
            err = FindWide(root, kWideError, false);
            len = FindWide(root, kWideLength, false);
        }
        // Until a node is started, wide tests belong to the top scope.
        nodeErr_ = err;
        nodeLen_ = len;
        bool emitted = false;
        int rc = Node(root, false, 0, err, len, emitted);
        if (rc == 0 && mode_ == 1) {
            rc = AppendWideTests();
        }
        if (rc != 0) {
            return rc;
        }
        NumberNodes();
        rc = RemoveRedundantGroups();
        return rc != 0 ? rc : CheckNodeGrouping();
    }

    int nodeCount() const { return nodeCount_; }

private:
    int GroupCW(const HwfTreeNode *n) const {
        switch (n->nodeType) {
        case HWF_TREE_LEAF:
            return HwFltr_GetElementCW(n->element, mode_, wpu_);
        case BPF_NODE_NOT:
            return GroupCW(n->child);
        case BPF_NODE_AND:
        case BPF_NODE_OR:
            return GroupCW(n->left) + GroupCW(n->right);
        case BPF_NODE_GROUP:
            return GroupCW(n->child) + 1;
        default:
            return 0;
        }
    }

    int Node(const HwfTreeNode *n, bool negate, int op, const WideRef &err, const WideRef &len, bool &emitted) {
        emitted = false;
        if (n == nullptr) {
            return BPF_COMPILE_INTERNAL;
        }
        switch (n->nodeType) {
        case BPF_NODE_NOT:
            return Node(n->child, !negate, op, err, len, emitted);
        case BPF_NODE_AND:
        case BPF_NODE_OR: {
            bool left = false, right = false;
            int rc = Node(n->left, false, op, err, len, left);
            if (rc != 0) {
                return rc;
            }
            const int rightOp = (mode_ == 1 && !left) ? op : OpOf(n);
            rc = Node(n->right, false, rightOp, err, len, right);
            emitted = left || right;
            return rc;
        }
        case HWF_TREE_LEAF:
            if (mode_ == 1 && IsWideKind(n, 2)) {
                return 0;
            }
            emitted = true;
            return EmitLeaf(n->element, negate, op, err, len);
        case BPF_NODE_GROUP:
            return Group(n, op, err, len, emitted);
        default:
            return BPF_COMPILE_INTERNAL;
        }
    }

    int Group(const HwfTreeNode *g, int op, WideRef err, WideRef len, bool &emitted) {
        const int cw = GroupCW(g);
        const bool special = mode_ == 1 && ContainsWide(g);
        enum { kInNode, kNewNode, kNodeLevel } where;
        int rc = 0;
        if (!special && used_ > 0 && cw <= wpu_ - used_) {
            where = kInNode;
            rc = op != 0 ? HwFltr_AddLogicElement(filterPart_, op) : 0;
            rc = rc != 0 ? rc : HwFltr_AddLogicElement(filterPart_, HWFLTR_OPEN);
            used_ += 1;
        } else if (!special && cw <= wpu_) {
            where = kNewNode;
            rc = StartNode(op, err, len);
            rc = rc != 0 ? rc : HwFltr_AddLogicElement(filterPart_, HWFLTR_OPEN);
            used_ += 1;
        } else {
            where = kNodeLevel;
            rc = op != 0 ? HwFltr_AddLogicElement(nodePart_, op) : 0;
            rc = rc != 0 ? rc : HwFltr_AddLogicElement(nodePart_, HWFLTR_OPEN);
            op = 0;
            if (rc == 0 && used_ > 0) {
                rc = mode_ == 1 ? AppendWideTests() : 0;
                used_ = wpu_;
            }
        }
        if (rc != 0) {
            return rc;
        }
        if (special) {
            const WideRef gErr = FindWide(g->child, kWideError, false);
            const WideRef gLen = FindWide(g->child, kWideLength, false);
            err = gErr.found ? gErr : err;
            len = gLen.found ? gLen : len;
        }
        bool content = false;
        rc = Node(g->child, false, 0, err, len, content);
        if (rc != 0) {
            return rc;
        }
        emitted = content;
        if (where != kNodeLevel) {
            return HwFltr_AddLogicElement(filterPart_, HWFLTR_CLOSE);
        }
        if (!special) {
            rc = HwFltr_AddLogicElement(nodePart_, HWFLTR_CLOSE);
        } else if (content) {
            rc = HwFltr_AddLogicElement(nodePart_, HWFLTR_CLOSE);
            rc = rc != 0 ? rc : AppendWideTests();
        } else {
            // Only wide tests inside: they make a node of their own.
            rc = StartNode(0, err, len);
            rc = rc != 0 ? rc : AppendWideTests();
            rc = rc != 0 ? rc : HwFltr_AddLogicElement(nodePart_, HWFLTR_CLOSE);
            emitted = true;
        }
        used_ = wpu_;
        return rc;
    }

    int EmitLeaf(const uint8_t *element, bool negate, int op, const WideRef &err, const WideRef &len) {
        const int cw = HwFltr_GetElementCW(element, mode_, wpu_);
        if (cw > wpu_) {
            return BPF_COMPILE_INTERNAL;
        }
        int rc;
        if (nodeCount_ == 0 || used_ + cw > wpu_) {
            rc = StartNode(op, err, len);
        } else {
            rc = op != 0 ? HwFltr_AddLogicElement(filterPart_, op) : 0;
        }
        if (rc == 0 && negate) {
            rc = HwFltr_AddLogicElement(filterPart_, HWFLTR_NOT);
        }
        rc = rc != 0 ? rc : HwFltr_AddFilterElementCopy(filterPart_, element, mode_, wpu_);
        if (rc == 0) {
            used_ += cw;
        }
        return rc;
    }

    // Closes the current node (its scope's wide tests, in mode 1) and opens
    // the next one, which keeps the wide tests of the scope it starts in.
    int StartNode(int op, const WideRef &err, const WideRef &len) {
        int rc = op != 0 ? HwFltr_AddLogicElement(nodePart_, op) : 0;
        rc = rc != 0 ? rc : HwFltr_AddNodeElement(nodePart_, nextNodeId_);
        if (rc == 0 && mode_ == 1 && nodeCount_ > 0 && used_ > 0) {
            rc = AppendWideTests();
        }
        rc = rc != 0 ? rc : HwFltr_AddNodeElement(filterPart_, nextNodeId_);
        if (rc != 0) {
            return rc;
        }
        nextNodeId_++;
        nodeCount_++;
        used_ = 0;
        wideAppended_ = false;
        nodeErr_ = err;
        nodeLen_ = len;
        return nodeCount_ > units_ ? BPF_COMPILE_NODE_CAPACITY : 0;
    }

    // Ends the current node with copies of its scope's wide tests (mode 1).
    int AppendWideTests() {
        if (mode_ != 1 || wideAppended_ || (!nodeErr_.found && !nodeLen_.found)) {
            return 0;
        }
        // The refs are copied: starting a node inside EmitLeaf replaces them.
        const WideRef err = nodeErr_, len = nodeLen_;
        bool first = nodeCount_ == 0 || used_ == 0;
        int rc = 0;
        for (const WideRef *ref : {&err, &len}) {
            if (rc != 0 || !ref->found) {
                continue;
            }
            int op = ref->parentOp == -1 || first ? 0 : ref->parentOp;
            first = false;
            rc = EmitLeaf(ref->leaf->element, ref->negated, op, WideRef{}, WideRef{});
        }
        wideAppended_ = true;
        nodeErr_ = err;
        nodeLen_ = len;
        return rc;
    }

    uint8_t *Bytes(HwFilterArray *a) const { return ArrayBytes(a); }

    void NumberNodes() {
        uint8_t *b = Bytes(filterPart_);
        uint8_t *node = nullptr;
        int id = 1;
        for (int pos = HWF_HEADER_SIZE; pos < filterPart_->usedBytes; pos += ElementSize(b + pos)) {
            uint8_t *e = b + pos;
            if (ElementType(e) == HWFLTR_NODE) {
                node = e;
                node[HWF_NODE_COUNT] = 0;
            } else {
                if (node != nullptr) {
                    node[HWF_NODE_COUNT]++;
                }
                if (ElementType(e) == HWFLTR_FILTER) {
                    Store16(e + HWF_TEST_ID, static_cast<uint16_t>(id++));
                }
            }
        }
    }

    // Offsets of the elements of a sequence in an array.
    static std::vector<int> Offsets(const HwFilterArray *a, int from, int count) {
        std::vector<int> out;
        const uint8_t *b = ArrayBytes(a);
        for (int pos = from; static_cast<int>(out.size()) < count && pos < a->usedBytes;
             pos += ElementSize(b + pos)) {
            out.push_back(pos);
        }
        return out;
    }

    // Deletes the 4-byte logic elements at byte offsets first < second.
    static void RemovePair(HwFilterArray *a, int first, int second) {
        uint8_t *b = ArrayBytes(a);
        const int used = a->usedBytes;
        std::memmove(b + second, b + second + 4, static_cast<size_t>(used - second - 4));
        std::memmove(b + first, b + first + 4, static_cast<size_t>(used - 8 - first));
        std::memset(b + used - 8, 0, 8);
        a->usedBytes = static_cast<uint16_t>(used - 8);
        a->elementCount = static_cast<uint16_t>(a->elementCount - 2);
    }

    // Whether a group spans the whole sequence: open first, its close last.
    static bool SpanningGroup(const HwFilterArray *a, const std::vector<int> &els) {
        const uint8_t *b = ArrayBytes(a);
        if (els.size() < 2 || ElementType(b + els[0]) != HWFLTR_OPEN) {
            return false;
        }
        int depth = 0;
        for (size_t i = 0; i < els.size(); i++) {
            const int t = ElementType(b + els[i]);
            depth += t == HWFLTR_OPEN ? 1 : t == HWFLTR_CLOSE ? -1 : 0;
            if (depth == 0) {
                return i == els.size() - 1;
            }
        }
        return false;
    }

    // The first group around exactly one element other than NOT: indexes of
    // its open and close, or false.
    static bool SingleElementGroup(const HwFilterArray *a, const std::vector<int> &els, size_t &open, size_t &close) {
        const uint8_t *b = ArrayBytes(a);
        if (els.size() < 2) {
            return false;
        }
        bool haveOpen = false;
        int count = 0;
        for (size_t i = 0; i < els.size(); i++) {
            const int t = ElementType(b + els[i]);
            if (t == HWFLTR_OPEN) {
                haveOpen = true;
                open = i;
                count = 0;
            } else if (t == HWFLTR_CLOSE) {
                if (!haveOpen) {
                    return false;
                }
                if (count == 1) {
                    close = i;
                    return true;
                }
                count++;
            } else if (t != HWFLTR_NOT) {
                count++;
            }
        }
        return false;
    }

    // Removes redundant groups from a sequence of count elements at byte
    // offset from; returns how many elements were removed.
    static int RemoveRedundant(HwFilterArray *a, int from, int count) {
        int removed = 0;
        for (;;) {
            const std::vector<int> els = Offsets(a, from, count - removed);
            if (!SpanningGroup(a, els)) {
                break;
            }
            RemovePair(a, els.front(), els.back());
            removed += 2;
        }
        for (;;) {
            const std::vector<int> els = Offsets(a, from, count - removed);
            size_t open = 0, close = 0;
            if (!SingleElementGroup(a, els, open, close)) {
                break;
            }
            RemovePair(a, els[open], els[close]);
            removed += 2;
        }
        return removed;
    }

    // The elements of the node whose node element is at pos, up to the next
    // node element or the end; counted afresh, since the byte that holds the
    // count wraps for a node of more than 255 elements.
    static int ElementsOfNode(const HwFilterArray *a, int pos) {
        const uint8_t *b = ArrayBytes(a);
        int count = 0;
        for (pos += ElementSize(b + pos); pos < a->usedBytes && ElementType(b + pos) != HWFLTR_NODE;
             pos += ElementSize(b + pos)) {
            count++;
        }
        return count;
    }

    // Code 1 when a node still has more elements than its node element can count.
    int RemoveRedundantGroups() {
        uint8_t *b = Bytes(filterPart_);
        for (int pos = HWF_HEADER_SIZE; pos < filterPart_->usedBytes; pos += ElementSize(b + pos)) {
            if (ElementType(b + pos) == HWFLTR_NODE) {
                const int count = ElementsOfNode(filterPart_, pos);
                const int left = count - RemoveRedundant(filterPart_, pos + HWF_NODE_ELEMENT_SIZE, count);
                if (left > 255) {
                    return BPF_COMPILE_CAPACITY;
                }
                b[pos + HWF_NODE_COUNT] = static_cast<uint8_t>(left);
            }
        }
        RemoveRedundant(nodePart_, HWF_HEADER_SIZE, nodePart_->elementCount);
        return 0;
    }

    int CheckNodeGrouping() const {
        const uint8_t *b = ArrayBytes(filterPart_);
        int depth = 0;
        for (int pos = HWF_HEADER_SIZE; pos < filterPart_->usedBytes; pos += ElementSize(b + pos)) {
            switch (ElementType(b + pos)) {
            case HWFLTR_NODE:
                if (depth != 0) {
                    return BPF_COMPILE_GROUP_MATCH;
                }
                break;
            case HWFLTR_OPEN:
                if (++depth > kMaxNodeGroupDepth) {
                    return BPF_COMPILE_GROUP_DEPTH;
                }
                break;
            case HWFLTR_CLOSE:
                if (depth-- == 0) {
                    return BPF_COMPILE_GROUP_MATCH;
                }
                break;
            default:
                break;
            }
        }
        return depth == 0 ? 0 : BPF_COMPILE_GROUP_MATCH;
    }

    HwFilterArray *nodePart_;
    HwFilterArray *filterPart_;
    int units_;
    int wpu_;
    int nextNodeId_;
    int used_ = 0;
    int nodeCount_ = 0;
    int mode_ = 0;
    bool wideAppended_ = false;
    WideRef nodeErr_, nodeLen_;  // the wide tests of the scope the current node was started in
};

// The compare words of a node filter's filter part: its tests at the
// conversion's cost, and one for each group that stays inside a node.
int FilterPartCW(const HwFilterArray *filterPart, int mode, int wordsPerUnit) {
    const uint8_t *b = ArrayBytes(filterPart);
    int cw = 0;
    for (int pos = HWF_HEADER_SIZE; pos < filterPart->usedBytes; pos += ElementSize(b + pos)) {
        cw += HwFltr_GetElementCW(b + pos, mode, wordsPerUnit);
    }
    return cw;
}

}  // namespace
}  // namespace tavix::filter

using namespace tavix::filter;

extern "C" {

HwFilterArray *HWFConvertToNodeFilter(const HwFilterArray *array, int size, int firstNodeId, int units,
                                      int wordsPerUnit, int errTextSize, char *errText, int *code) {
    int dummy = 0;
    int &rc = code != nullptr ? *code : dummy;
    if (array == nullptr || array->nodeElementCount != 0) {
        rc = BPF_COMPILE_INTERNAL;
        return nullptr;
    }
    // No elements: the match-all node filter. A header whose element count
    // and used bytes disagree about that is not a plain array.
    if ((array->elementCount == 0) != (array->usedBytes == HWF_HEADER_SIZE)) {
        rc = BPF_COMPILE_INTERNAL;
        return nullptr;
    }
    if (array->elementCount == 0) {
        HwFilterArray *empty = HwFilter_CreateEmptyFilter(size, units, wordsPerUnit, firstNodeId);
        rc = empty != nullptr ? BPF_COMPILE_OK : BPF_COMPILE_INTERNAL;
        return empty;
    }
    ArrayPtr nodePart(HwFilter_AllocFilterArray(size, units, wordsPerUnit));
    ArrayPtr filterPart(HwFilter_AllocFilterArray(size, units, wordsPerUnit));
    if (!nodePart || !filterPart) {
        rc = BPF_COMPILE_INTERNAL;
        return nullptr;
    }
    TreePtr tree(ParseHWF(array, errTextSize, errText));
    if (!tree) {
        return nullptr;
    }
    Converter conv(nodePart.get(), filterPart.get(), firstNodeId, units, wordsPerUnit);
    int result;
    try {
        result = conv.Run(tree.get());
    } catch (const std::bad_alloc &) {
        result = BPF_COMPILE_INTERNAL;
    }
    if (result != 0) {
        rc = result;
        return nullptr;
    }
    const int filterBytes = filterPart->usedBytes - HWF_HEADER_SIZE;
    if (nodePart->usedBytes + filterBytes > nodePart->size) {
        rc = BPF_COMPILE_BUFFER_SIZE;
        return nullptr;
    }
    std::memcpy(ArrayBytes(nodePart.get()) + nodePart->usedBytes, ArrayBytes(filterPart.get()) + HWF_HEADER_SIZE,
                static_cast<size_t>(filterBytes));
    nodePart->usedBytes = static_cast<uint16_t>(nodePart->usedBytes + filterBytes);
    nodePart->nodeElementCount = nodePart->elementCount;
    nodePart->elementCount = filterPart->elementCount;
    nodePart->cwUsed = static_cast<uint16_t>(FilterPartCW(filterPart.get(), WideTestMode(tree.get()), wordsPerUnit));
    nodePart->nodeCount = static_cast<uint8_t>(conv.nodeCount());
    rc = BPF_COMPILE_OK;
    return nodePart.release();
}

}  // extern "C"
