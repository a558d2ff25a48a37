// bpf_printer_test.cpp - expression trees printed back as filter text.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "bpf_printer.h"

namespace {

// Lets a unique_ptr release a tree through FreeBPFTree. The builders below return raw nodes that
// hang their children on the parent, so only the root goes into a Tree.
struct TreeDeleter {
    void operator()(BPFNode* node) const { FreeBPFTree(node); }
};
using Tree = std::unique_ptr<BPFNode, TreeDeleter>;

// Common start of the leaf builders. It leaves the value as AllocBPFNode made it, so the caller
// must fill in the part that valueType names, unless the case tests a leaf without one.
BPFNode* Prim(int32_t primType, int32_t valueType, uint32_t flags) {
    BPFNode* node = AllocBPFNode(BPF_NODE_PRIMITIVE);
    node->primType = primType;
    node->valueType = valueType;
    node->flags = flags;
    return node;
}

BPFNode* Number(int32_t primType, uint32_t flags, uint32_t number) {
    BPFNode* node = Prim(primType, BPF_VAL_NUMBER, flags);
    node->value.number = number;
    return node;
}

BPFNode* Text(int32_t primType, int32_t valueType, uint32_t flags, const char* text) {
    BPFNode* node = Prim(primType, valueType, flags);
    // strncpy pads a short text with zeros but adds no terminator once BPF_TEXT_SIZE - 1 bytes are
    // copied. The last byte is not written here and has to be zero from the allocation.
    std::strncpy(node->value.text, text, BPF_TEXT_SIZE - 1);
    return node;
}

BPFNode* Unary(int32_t type, BPFNode* child) {
    BPFNode* node = AllocBPFNode(type);
    node->child = child;
    return node;
}

BPFNode* Binary(int32_t type, BPFNode* left, BPFNode* right) {
    BPFNode* node = AllocBPFNode(type);
    node->left = left;
    node->right = right;
    return node;
}

// Offset 13, the equals operator and the right side 2 are fixed; length and mask vary because they
// decide what is printed. Length 1 with mask 0x12 gives "tcp[13] & 0x12 = 0x2", while length 2
// with mask 0 gives "tcp[13:2] = 0x2": a length of 1 and a zero mask are left out.
BPFNode* Accessor(uint32_t length, uint32_t mask) {
    BPFNode* node = Prim(BPF_PRIM_ACCESSOR, BPF_VAL_ACC, BPF_PROTO_TCP);
    node->value.acc.accType = BPF_ACC_OFFSET;
    node->value.acc.relOp = BPF_RELOP_EQ;
    node->value.acc.offset = 13;
    node->value.acc.length = length;
    node->value.acc.mask = mask;
    node->value.acc.rValue = 2;
    return node;
}

// Each pair is a level and its negation flag, and level -1 prints the keyword without a number:
// {100, 0}, {-1, 1} becomes "vlan 100 and !vlan". The count has to start at zero in the new node,
// since it is used as the first index.
BPFNode* Levels(int32_t primType, std::initializer_list<std::pair<int32_t, int32_t>> levels) {
    BPFNode* node = Prim(primType, BPF_VAL_MPLS_VLAN, 0);
    for (auto [level, negated] : levels) {
        node->value.levels.level[node->value.levels.count] = level;
        // The count goes up only in this second store, so both halves of a pair land at the same
        // index.
        node->value.levels.negated[node->value.levels.count++] = negated;
    }
    return node;
}

// Folds success and failure into one string, so a single comparison covers both. The size is what
// the printer is told, not what the buffer has; it must stay within the 1024 bytes of out.
std::string Print(const BPFNode* tree, uint32_t size = 1024, std::string* error = nullptr) {
    char out[1024];
    // Starts empty because it is copied to the caller even when the printer succeeded and had
    // nothing to report.
    char err[128] = "";
    uint32_t ok = BPFTreeToString(tree, size, out, sizeof err, err);
    if (error) *error = err;
    return ok ? std::string(out) : "FAILED: " + std::string(err);
}

TEST(BpfPrinterTest, PrintsTheLanguagesNotation) {
    struct Case {
        const char* name;
        BPFNode* tree;
        const char* text;
    };
    Case cases[] = {
        {"not glued", Unary(BPF_NODE_NOT, Number(BPF_PRIM_PORT, BPF_PROTO_TCP, 80)), "!tcp port 80"},
        {"group and",
         Binary(BPF_NODE_AND,
                Unary(BPF_NODE_GROUP, Binary(BPF_NODE_OR, Text(BPF_PRIM_HOST, BPF_VAL_IPADDR, 0, "10.0.0.1"),
                                             Text(BPF_PRIM_HOST, BPF_VAL_IPADDR, 0, "10.0.0.2"))),
                Prim(BPF_PRIM_PROTO, BPF_VAL_NULL, BPF_PROTO_UDP)),
         "(host 10.0.0.1 or host 10.0.0.2) and udp"},
        {"direction", Text(BPF_PRIM_HOST, BPF_VAL_IPADDR, BPF_PROTO_IP | BPF_DIR_SRC_OR_DST, "10.0.0.1"),
         "ip src or dst host 10.0.0.1"},
        {"accessor", Accessor(1, 0x12), "tcp[13] & 0x12 = 0x2"},
        {"accessor two bytes", Accessor(2, 0), "tcp[13:2] = 0x2"},
        {"levels", Levels(BPF_PRIM_VLAN, {{100, 0}, {-1, 1}}), "vlan 100 and !vlan"},
        {"mpls", Levels(BPF_PRIM_MPLS, {{-1, 0}}), "mpls"},
        {"error kinds", Number(BPF_PRIM_ERROR, 0, BPF_ERROR_TOOBIG | BPF_ERROR_CRC), "error toobig or error crc"},
        {"every error", Number(BPF_PRIM_ERROR, 0, BPF_ERROR_ALL), "error"},
        {"proto keyword escaped", Text(BPF_PRIM_PROTOCOL, BPF_VAL_PROTO_NAME, BPF_PROTO_IP, "tcp"), "ip proto \\tcp"},
        {"percent kept", Text(BPF_PRIM_FILTERVAR, BPF_VAL_FILTER_VAR, 0, "100%s"), "${100%s}"},
        {"no single protocol", Number(BPF_PRIM_PORT, BPF_PROTO_TCP | BPF_PROTO_UDP, 53), "port 53"},
        {"range", [] {
             // No builder fills a range, so a lambda called on the spot makes the node inside the
             // table.
             BPFNode* node = Prim(BPF_PRIM_PORTRANGE, BPF_VAL_NUMBER_RANGE, BPF_PROTO_TCP | BPF_DIR_DST);
             node->value.range = {1000, 2000};
             return node;
         }(),
         "tcp dst portrange 1000-2000"},
    };
    for (Case& c : cases) {
        // Takes over the raw pointer from the table, so each tree is freed at the end of its own
        // pass.
        Tree tree(c.tree);
        EXPECT_EQ(Print(tree.get()), c.text) << c.name;
    }
}

TEST(BpfPrinterTest, RefusesWhatItCannotPrint) {
    struct Case {
        const char* name;
        BPFNode* tree;
        const char* error;
    };
    Case cases[] = {
        {"missing child", Unary(BPF_NODE_NOT, nullptr), "invalid tree structure, null node"},
        {"unknown primitive", Number(40, 0, 1), "unrecognized primitive type: 40"},
        {"unknown value", Prim(BPF_PRIM_HOST, 33, 0), "unrecognized primitive value: 33"},
        {"accessor without protocol", [] {
             BPFNode* node = Accessor(1, 0);
             // Replaces the single protocol set by Accessor. The two bits are 0x1000 and 0x2000,
             // hence the 0x3000 in the message; a port primitive with the same pair just prints
             // without a protocol.
             node->flags = BPF_PROTO_TCP | BPF_PROTO_UDP;
             return node;
         }(),
         "invalid protocol for data accessor: dFlags: 0x3000"},
    };
    for (Case& c : cases) {
        Tree tree(c.tree);
        EXPECT_EQ(Print(tree.get()), std::string("FAILED: ") + c.error) << c.name;
    }
}

TEST(BpfPrinterTest, AnOverlongTextFailsAndStaysInsideTheBuffer) {
    Tree tree(Binary(BPF_NODE_OR, Text(BPF_PRIM_HOST, BPF_VAL_IPADDR, 0, "10.0.0.1"),
                     Text(BPF_PRIM_HOST, BPF_VAL_IPADDR, 0, "10.0.0.2")));
    // The text has 30 characters, so 31 bytes hold it with its terminator and 30 do not. At 17
    // there is room for 16 characters, which ends the output right after "or", where the next
    // character is a blank.
    EXPECT_EQ(Print(tree.get(), 31), "host 10.0.0.1 or host 10.0.0.2") << "exactly room for the text";
    EXPECT_EQ(Print(tree.get(), 30), "FAILED: output buffer size exceeded: size = 30");
    EXPECT_EQ(Print(tree.get(), 17), "FAILED: output buffer size exceeded: size = 17") << "cut at a blank";

    char out[16];
    // The fill makes a write past the given size visible. With size 8 the printer may use out[0]
    // to out[7], seven characters and the terminator, so out[8] must still be 'x'.
    std::memset(out, 'x', sizeof out);
    char err[128];
    EXPECT_EQ(BPFTreeToString(tree.get(), 8, out, sizeof err, err), 0u);
    EXPECT_EQ(std::string(out), "host 10") << "terminated inside the size given";
    EXPECT_EQ(out[8], 'x');
    EXPECT_EQ(BPFTreeToString(nullptr, sizeof out, out, sizeof err, err), 0u);
}

}  // namespace
