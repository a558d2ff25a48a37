// hwf_parser.cpp - reads a plain hardware filter array back into a tree and
// rewrites it into the shape the node-filter conversion needs: negations
// pushed onto single tests (De Morgan), a group wherever AND and OR meet,
// chains of one operator in one group, and no redundant groups.
//
// The array may come from anywhere, so every element's size is checked
// against its type and the used part before it is read.
#include <cstdlib>

#include "compile_messages.h"
#include "hwfilter_internal.h"

namespace tavix::filter {
namespace {

constexpr int kMaxParseDepth = 1024;

bool IsLeaf(const HwfTreeNode *n) { return n != nullptr && n->nodeType == HWF_TREE_LEAF; }
bool IsOp(const HwfTreeNode *n) {
    return n != nullptr && (n->nodeType == BPF_NODE_AND || n->nodeType == BPF_NODE_OR);
}
bool IsTest(const HwfTreeNode *n) {
    return IsLeaf(n) || (n != nullptr && n->nodeType == BPF_NODE_NOT && IsLeaf(n->child));
}

struct Parser {
    const uint8_t *bytes;
    int used;
    int pos;          // the current element, or used when there is none
    int errTextSize;
    char *errText;
    bool failed = false;

    int Type() const { return pos < used ? bytes[pos] : 0; }
    void Next() { pos += ElementSize(bytes + pos); }

    // Whether the element at pos is whole: its size fits its type and the used part.
    bool CurrentIsSound() const {
        if (pos + HWF_ELEMENT_HEAD_SIZE > used) {
            return false;
        }
        const uint8_t *e = bytes + pos;
        const int size = ElementSize(e);
        if (size < HWF_ELEMENT_HEAD_SIZE || pos + size > used) {
            return false;
        }
        switch (ElementType(e)) {
        case HWFLTR_AND: case HWFLTR_OR: case HWFLTR_NOT: case HWFLTR_OPEN: case HWFLTR_CLOSE:
            return size == HWF_ELEMENT_HEAD_SIZE;
        case HWFLTR_NODE:
            return size == HWF_NODE_ELEMENT_SIZE;
        case HWFLTR_FILTER:
            return size >= HWF_FILTER_ELEMENT_MIN_SIZE && FilterStoredLength(e) <= HWF_MAX_TEST_LENGTH &&
                   size == FilterElementSize(FilterStoredLength(e));
        default:
            return false;
        }
    }

    HwfTreeNode *Alloc(int type) {
        auto *n = static_cast<HwfTreeNode *>(std::calloc(1, sizeof(HwfTreeNode)));
        if (n == nullptr) {
            BPFSnprintf(errText, errTextSize, kMsgHwfAllocFailed, type);
            failed = true;
            return nullptr;
        }
        n->nodeType = type;
        return n;
    }

    HwfTreeNode *Fail(HwfTreeNode *partial) {
        FreeHWFTree(partial);
        failed = true;
        return nullptr;
    }

    HwfTreeNode *Expression(int depth) {
        HwfTreeNode *tree = Term(depth);
        while (tree != nullptr && pos < used) {
            if (!CurrentIsSound()) {
                return Fail(tree);
            }
            const int type = Type();
            if (type != HWFLTR_AND && type != HWFLTR_OR) {
                break;
            }
            Next();
            HwfTreeNode *op = Alloc(type == HWFLTR_AND ? BPF_NODE_AND : BPF_NODE_OR);
            if (op == nullptr) {
                return Fail(tree);
            }
            op->left = tree;
            tree = op;
            op->right = Term(depth);
            if (op->right == nullptr) {
                return Fail(tree);
            }
        }
        return tree;
    }

    HwfTreeNode *Term(int depth) {
        if (pos < used && CurrentIsSound() && Type() == HWFLTR_NOT) {
            Next();
            HwfTreeNode *factor = Factor(depth);
            if (factor == nullptr) {
                return nullptr;
            }
            HwfTreeNode *notNode = Alloc(BPF_NODE_NOT);
            if (notNode == nullptr) {
                return Fail(factor);
            }
            notNode->child = factor;
            return notNode;
        }
        return Factor(depth);
    }

    HwfTreeNode *Factor(int depth) {
        if (pos >= used || !CurrentIsSound()) {
            failed = true;
            return nullptr;
        }
        const uint8_t *e = bytes + pos;
        if (ElementType(e) == HWFLTR_FILTER) {
            HwfTreeNode *leaf = Alloc(HWF_TREE_LEAF);
            if (leaf != nullptr) {
                std::memcpy(leaf->element, e, static_cast<size_t>(ElementSize(e)));
                Next();
            }
            return leaf;
        }
        if (ElementType(e) != HWFLTR_OPEN || depth >= kMaxParseDepth) {
            failed = true;
            return nullptr;
        }
        Next();
        HwfTreeNode *content = Expression(depth + 1);
        if (content == nullptr) {
            return nullptr;
        }
        if (pos >= used || !CurrentIsSound() || Type() != HWFLTR_CLOSE) {
            return Fail(content);
        }
        Next();
        HwfTreeNode *group = Alloc(BPF_NODE_GROUP);
        if (group == nullptr) {
            return Fail(content);
        }
        group->child = content;
        return group;
    }
};

// Removes groups at the root, groups directly inside groups, and groups
// around a single test.
void PruneGroups(HwfTreeNode **slot, const HwfTreeNode *parent) {
    HwfTreeNode *n = *slot;
    if (n == nullptr) {
        return;
    }
    switch (n->nodeType) {
    case BPF_NODE_GROUP:
        if (parent == nullptr || parent->nodeType == BPF_NODE_GROUP) {
            *slot = n->child;
            std::free(n);
            PruneGroups(slot, parent);
        } else if (IsTest(n->child)) {
            *slot = n->child;
            std::free(n);
        } else {
            PruneGroups(&n->child, n);
        }
        break;
    case BPF_NODE_NOT:
        PruneGroups(&n->child, n);
        break;
    case BPF_NODE_AND:
    case BPF_NODE_OR:
        PruneGroups(&n->left, n);
        PruneGroups(&n->right, n);
        break;
    default:
        break;
    }
}

HwfTreeNode *NewNode(int type, HwfTreeNode *child) {
    auto *n = static_cast<HwfTreeNode *>(std::calloc(1, sizeof(HwfTreeNode)));
    if (n != nullptr) {
        n->nodeType = type;
        n->child = child;
    }
    return n;
}

// Makes the left-to-right grouping of the sequence explicit: an AND whose left
// side is an OR, or the other way round, gets a group around that side.
bool GroupMixedOps(HwfTreeNode *n) {
    if (n == nullptr) {
        return true;
    }
    switch (n->nodeType) {
    case BPF_NODE_AND:
    case BPF_NODE_OR:
        if (IsOp(n->left) && n->left->nodeType != n->nodeType) {
            HwfTreeNode *group = NewNode(BPF_NODE_GROUP, n->left);
            if (group == nullptr) {
                return false;
            }
            n->left = group;
        }
        return GroupMixedOps(n->left) && GroupMixedOps(n->right);
    case BPF_NODE_NOT:
    case BPF_NODE_GROUP:
        return GroupMixedOps(n->child);
    default:
        return true;
    }
}

// Negates one operand of a chain: a NOT goes away, a test or group gets one.
bool NegateOperand(HwfTreeNode **slot) {
    HwfTreeNode *n = *slot;
    if (n->nodeType == BPF_NODE_NOT) {
        *slot = n->child;
        std::free(n);
        return true;
    }
    if (IsOp(n)) {
        return true;
    }
    HwfTreeNode *notNode = NewNode(BPF_NODE_NOT, n);
    if (notNode == nullptr) {
        return false;
    }
    *slot = notNode;
    return true;
}

// NOT (content) becomes the negated content: a double negation goes away, a
// single test is negated, and an operator chain down the left spine swaps AND
// and OR and negates each operand.
bool NegateGroupContent(HwfTreeNode *group) {
    HwfTreeNode *c = group->child;
    if (c == nullptr) {
        return false;
    }
    if (!IsOp(c)) {
        return NegateOperand(&group->child);
    }
    for (HwfTreeNode *n = c; IsOp(n); n = n->left) {
        n->nodeType = n->nodeType == BPF_NODE_AND ? BPF_NODE_OR : BPF_NODE_AND;
        if (n->left == nullptr || n->right == nullptr || !NegateOperand(&n->right) || !NegateOperand(&n->left)) {
            return false;
        }
    }
    return true;
}

bool DemorganNode(HwfTreeNode **slot) {
    HwfTreeNode *n = *slot;
    if (n == nullptr) {
        return false;
    }
    switch (n->nodeType) {
    case BPF_NODE_NOT:
        if (n->child != nullptr && n->child->nodeType == BPF_NODE_GROUP) {
            HwfTreeNode *group = n->child;
            if (!NegateGroupContent(group)) {
                return false;
            }
            *slot = group;
            std::free(n);
            return DemorganNode(&group->child);
        }
        return DemorganNode(&n->child);
    case BPF_NODE_GROUP:
        return DemorganNode(&n->child);
    case BPF_NODE_AND:
    case BPF_NODE_OR:
        return DemorganNode(&n->left) && DemorganNode(&n->right);
    case HWF_TREE_LEAF:
        return true;
    default:
        return false;
    }
}

bool GroupHolds(const HwfTreeNode *n, int op) {
    return n != nullptr && n->nodeType == BPF_NODE_GROUP && n->child != nullptr && n->child->nodeType == op;
}

// Merges chains of one operator into one group, children first.
void FlattenGroups(HwfTreeNode **slot) {
    HwfTreeNode *n = *slot;
    if (n == nullptr) {
        return;
    }
    if (n->nodeType == BPF_NODE_NOT || n->nodeType == BPF_NODE_GROUP) {
        FlattenGroups(&n->child);
        return;
    }
    if (!IsOp(n)) {
        return;
    }
    FlattenGroups(&n->left);
    FlattenGroups(&n->right);
    const int x = n->nodeType;
    if (GroupHolds(n->left, x) && IsTest(n->right)) {
        // (a x b) x c becomes ((a x b) x c)
        HwfTreeNode *group = n->left;
        n->left = group->child;
        group->child = n;
        *slot = group;
    } else if (GroupHolds(n->right, x) && IsTest(n->left)) {
        // c x (a x b) becomes ((a x b) x c)
        HwfTreeNode *group = n->right;
        n->right = n->left;
        n->left = group->child;
        group->child = n;
        *slot = group;
    } else if (GroupHolds(n->left, x) && GroupHolds(n->right, x)) {
        // (p) x (q1 x q2) becomes ((p x q1) x q2)
        HwfTreeNode *left = n->left, *right = n->right;
        HwfTreeNode *q = right->child;
        n->left = left->child;
        n->right = q->left;
        q->left = n;
        left->child = q;
        std::free(right);
        *slot = left;
    }
}

}  // namespace
}  // namespace tavix::filter

using namespace tavix::filter;

extern "C" {

void FreeHWFTree(HwfTreeNode *root) {
    if (root == nullptr) {
        return;
    }
    switch (root->nodeType) {
    case BPF_NODE_NOT:
    case BPF_NODE_GROUP:
        FreeHWFTree(root->child);
        break;
    case BPF_NODE_AND:
    case BPF_NODE_OR:
        FreeHWFTree(root->left);
        FreeHWFTree(root->right);
        break;
    default:
        break;
    }
    std::free(root);
}

int DemorganTree(HwfTreeNode *root, HwfTreeNode **rootVar) {
    HwfTreeNode *top = root;
    const bool ok = DemorganNode(&top);
    if (top != root && rootVar != nullptr) {
        *rootVar = top;
    }
    return ok ? 1 : 0;
}

HwfTreeNode *ParseHWF(const HwFilterArray *array, int errTextSize, char *errText) {
    if (array == nullptr || array->usedBytes < HWF_HEADER_SIZE || array->usedBytes > array->size ||
        array->usedBytes == HWF_HEADER_SIZE) {
        return nullptr;
    }
    Parser p{ArrayBytes(array), array->usedBytes, HWF_HEADER_SIZE, errTextSize, errText};
    HwfTreeNode *root = p.Expression(0);
    if (root == nullptr) {
        return nullptr;
    }
    if (p.pos < p.used) {
        FreeHWFTree(root);
        return nullptr;
    }
    PruneGroups(&root, nullptr);
    if (!GroupMixedOps(root)) {
        BPFSnprintf(errText, errTextSize, kMsgHwfAllocFailed, BPF_NODE_GROUP);
        FreeHWFTree(root);
        return nullptr;
    }
    if (!DemorganNode(&root)) {
        BPFSnprintf(errText, errTextSize, kMsgHwfAllocFailed, BPF_NODE_NOT);
        FreeHWFTree(root);
        return nullptr;
    }
    FlattenGroups(&root);
    PruneGroups(&root, nullptr);
    return root;
}

}  // extern "C"
