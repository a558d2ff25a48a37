// hwf_seq.h - writes and reads plain arrays and node filters as short texts
// for table-driven tests of the array parser and the node-filter conversion.
//
// A sequence is space-separated words: "(" ")" "AND" "OR" "NOT", a lower-case
// letter for a test of one compare word, a letter and a digit ("a5") for a test
// of that many compare words, "L" and "M" for packet-length tests and "E" and
// "F" for packet-error tests. Tests are named by the letter kept in their
// value, so renumbering does not change their names.
#ifndef TAVIX_FILTER_TESTS_HWF_SEQ_H
#define TAVIX_FILTER_TESTS_HWF_SEQ_H

#include <sstream>
#include <string>

#include "tavix.h"

namespace hwftest {

// The plain array of a sequence; NULL when a builder refuses it.
inline HwFilterArray *SeqArray(const std::string &seq, int units = 8, int words = 20,
                               int size = HWF_DEFAULT_ARRAY_SIZE) {
    HwFilterArray *a = HwFilter_AllocFilterArray(size, units, words);
    HwFltr ctx{nullptr, 0, 0, 1, a};
    std::istringstream in(seq);
    std::string w;
    int rc = 0;
    while (rc == 0 && in >> w) {
        if (w == "(") {
            rc = HwFltr_AddLogicElement(a, HWFLTR_OPEN);
        } else if (w == ")") {
            rc = HwFltr_AddLogicElement(a, HWFLTR_CLOSE);
        } else if (w == "AND") {
            rc = HwFltr_AddLogicElement(a, HWFLTR_AND);
        } else if (w == "OR") {
            rc = HwFltr_AddLogicElement(a, HWFLTR_OR);
        } else if (w == "NOT") {
            rc = HwFltr_AddLogicElement(a, HWFLTR_NOT);
        } else if (w == "NODE") {
            rc = HwFltr_AddNodeElement(a, 1);
        } else {
            const uint8_t name[16] = {static_cast<uint8_t>(w[0])};
            const uint8_t ones[16] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
            const int op = (w == "L" || w == "M") ? HWFLTR_OP_LEN_INSIDE
                           : (w == "E" || w == "F") ? HWFLTR_OP_ERROR
                                                    : HWFLTR_OP_EQUAL;
            const int words = w.size() > 1 ? w[1] - '0' : 1;
            rc = HwFltr_AddFilterElement(&ctx, 1, HWFLTR_ANCHOR_ETHER, op, 0, name, name, ones, 2 * words);
        }
    }
    if (rc != 0) {
        BPFFreeFilter(a);
        return nullptr;
    }
    return a;
}

inline std::string ElementText(const uint8_t *e, bool nodePart) {
    switch (e[HWF_ELEM_TYPE]) {
    case HWFLTR_AND: return "AND";
    case HWFLTR_OR: return "OR";
    case HWFLTR_NOT: return "NOT";
    case HWFLTR_OPEN: return "(";
    case HWFLTR_CLOSE: return ")";
    case HWFLTR_NODE: {
        std::string s = "#" + std::to_string(e[HWF_NODE_ID] | (e[HWF_NODE_ID + 1] << 8));
        return nodePart ? s : s + "/" + std::to_string(e[HWF_NODE_COUNT]) + ":";
    }
    case HWFLTR_FILTER: {
        std::string s(1, static_cast<char>(e[HWF_TEST_VALUE]));
        const int words = e[HWF_TEST_LENGTH] / 2;
        return words > 1 ? s + std::to_string(words) : s;
    }
    default: return "?";
    }
}

// A plain array as its sequence; a node filter as "node part | filter part".
inline std::string ArrayText(const HwFilterArray *a) {
    const auto *b = reinterpret_cast<const uint8_t *>(a);
    std::string out;
    int index = 0;
    for (int pos = HWF_HEADER_SIZE; pos < a->usedBytes; index++) {
        const bool nodePart = index < a->nodeElementCount;
        if (a->nodeElementCount != 0 && index == a->nodeElementCount) {
            out += " |";
        }
        out += (out.empty() ? "" : " ") + ElementText(b + pos, nodePart);
        pos += b[pos + HWF_ELEM_SIZE] | (b[pos + HWF_ELEM_SIZE + 1] << 8);
    }
    return out;
}

inline std::string TreeText(const HwfTreeNode *n) {
    if (n == nullptr) {
        return "null";
    }
    switch (n->nodeType) {
    case 0: return "NOT " + TreeText(n->child);
    case 1: return "AND(" + TreeText(n->left) + ", " + TreeText(n->right) + ")";
    case 2: return "OR(" + TreeText(n->left) + ", " + TreeText(n->right) + ")";
    case 3: return "GROUP(" + TreeText(n->child) + ")";
    case HWF_TREE_LEAF: return ElementText(n->element, false);
    default: return "?";
    }
}

}  // namespace hwftest

#endif
