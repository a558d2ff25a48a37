// bpf_tree.cpp - allocation, deep copy and release of filter expression trees.
//
// Every node of every tree, also those the programs build, comes from
// AllocBPFNode with only the bytes of its kind, so that FreeBPFTree and
// CopyBPFTree can handle any tree. Copy and release walk without recursion:
// trees built from JSON can be arbitrarily deep.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "filter/bpf_int.h"
#include "tavix.h"

namespace {

constexpr size_t kUnarySize = offsetof(BPFNode, child) + sizeof(BPFNode*);
constexpr size_t kBinarySize = offsetof(BPFNode, right) + sizeof(BPFNode*);
constexpr size_t kPrimitiveSize = offsetof(BPFNode, value) + sizeof(BPFValue);

}  // namespace

extern "C" {

TAVIX_API size_t BPFNodeSize(int32_t type) {
    switch (type) {
        case BPF_NODE_NOT:
        case BPF_NODE_GROUP:
            return kUnarySize;
        case BPF_NODE_AND:
        case BPF_NODE_OR:
            return kBinarySize;
        case BPF_NODE_PRIMITIVE:
            return kPrimitiveSize;
        default:
            return 0;
    }
}

TAVIX_API BPFNode* AllocBPFNode(int32_t type) {
    size_t size = BPFNodeSize(type);
    if (size == 0) return nullptr;
    auto* node = static_cast<BPFNode*>(calloc(1, size));
    if (node != nullptr) node->nodeType = type;
    return node;
}

// Releases the tree by rotation: the loop always holds the root of what is
// left, so neither recursion nor a stack is needed.
TAVIX_API void FreeBPFTree(BPFNode* tree) {
    BPFNode* node = tree;
    while (node != nullptr) {
        BPFNode* next = nullptr;
        switch (node->nodeType) {
            case BPF_NODE_NOT:
            case BPF_NODE_GROUP:
                next = node->child;
                break;
            case BPF_NODE_AND:
            case BPF_NODE_OR: {
                BPFNode* left = node->left;
                if (left == nullptr) {
                    next = node->right;
                    break;
                }
                switch (left->nodeType) {
                    case BPF_NODE_AND:
                    case BPF_NODE_OR:
                        // Rotate right: the left child becomes the root.
                        node->left = left->right;
                        left->right = node;
                        node = left;
                        continue;
                    case BPF_NODE_NOT:
                    case BPF_NODE_GROUP:
                        node->left = left->child;
                        free(left);
                        continue;
                    default:
                        node->left = nullptr;
                        free(left);
                        continue;
                }
            }
            default:
                break;
        }
        free(node);
        node = next;
    }
}

TAVIX_API BPFNode* CopyBPFTree(const BPFNode* tree) {
    if (tree == nullptr) return nullptr;
    BPFNode* root = nullptr;
    try {
        // Each entry: a node to copy and the slot that receives its copy.
        std::vector<std::pair<const BPFNode*, BPFNode**>> work;
        work.emplace_back(tree, &root);
        while (!work.empty()) {
            auto [from, slot] = work.back();
            work.pop_back();
            if (from == nullptr) continue;  // a missing child stays missing
            size_t size = BPFNodeSize(from->nodeType);
            BPFNode* copy = size == 0 ? nullptr : static_cast<BPFNode*>(malloc(size));
            if (copy == nullptr) {
                FreeBPFTree(root);
                return nullptr;
            }
            memcpy(copy, from, size);
            *slot = copy;
            switch (copy->nodeType) {
                case BPF_NODE_NOT:
                case BPF_NODE_GROUP:
                    copy->child = nullptr;
                    work.emplace_back(from->child, &copy->child);
                    break;
                case BPF_NODE_AND:
                case BPF_NODE_OR:
                    copy->left = copy->right = nullptr;
                    work.emplace_back(from->right, &copy->right);
                    work.emplace_back(from->left, &copy->left);  // left is copied first
                    break;
                default:
                    break;
            }
        }
    } catch (const std::bad_alloc&) {
        FreeBPFTree(root);
        return nullptr;
    }
    return root;
}

}  // extern "C"
