// The filter-array parser: sequences and the trees they read back as, and
// arrays that must be refused without reading past their elements.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hwf_seq.h"
#include "tavix.h"

using namespace hwftest;

namespace {

struct ParseCase {
    const char *seq;
    const char *tree;  // "null" when the sequence must not parse
};

class HwfParseTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(HwfParseTable, ReadsBack) {
    const ParseCase &c = GetParam();
    HwFilterArray *a = SeqArray(c.seq);
    ASSERT_NE(a, nullptr);
    char err[64] = "";
    HwfTreeNode *t = ParseHWF(a, sizeof err, err);
    // Refused sequences come back as a null tree, which TreeText shows as "null", so one
    // comparison serves both kinds of row. err must stay empty either way: a refusal is seen only
    // in the null result.
    EXPECT_EQ(TreeText(t), c.tree) << c.seq;
    EXPECT_STREQ(err, "");
    FreeHWFTree(t);
    BPFFreeFilter(a);
}

// AND and OR have no precedence: operands join from left to right, so "a OR b AND c" becomes
// AND(GROUP(OR(a, b)), c). A NOT before a group is pushed down to the tests and swaps AND with OR,
// while "NOT ( NOT a )" keeps both NOTs. Rows are named by index because gtest names can't hold
// spaces or brackets, so a row inserted in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(
    Sequences, HwfParseTable,
    ::testing::Values(
        ParseCase{"( a OR b )", "OR(a, b)"},
        ParseCase{"a OR b AND c", "AND(GROUP(OR(a, b)), c)"},
        ParseCase{"NOT ( a AND b )", "OR(NOT a, NOT b)"},
        ParseCase{"NOT ( NOT a )", "NOT NOT a"},
        ParseCase{"NOT ( ( a ) )", "NOT a"},
        ParseCase{"( a AND b ) AND c", "AND(AND(a, b), c)"},
        ParseCase{"c AND ( a AND b )", "AND(AND(a, b), c)"},
        ParseCase{"( a AND b ) AND ( c AND d )", "AND(AND(AND(a, b), c), d)"},
        ParseCase{"NOT ( a OR b AND c )", "OR(GROUP(AND(NOT a, NOT b)), NOT c)"},
        ParseCase{"NOT ( a AND ( b OR c ) )", "OR(NOT a, GROUP(AND(NOT b, NOT c)))"},
        ParseCase{"a AND NOT b OR c", "OR(GROUP(AND(a, NOT b)), c)"},
        ParseCase{"NOT NOT a", "null"},
        ParseCase{"NODE", "null"},
        ParseCase{"a AND NODE", "null"},
        ParseCase{"( a OR b", "null"},
        ParseCase{"a OR", "null"},
        ParseCase{"a b", "null"},
        ParseCase{"a )", "null"},
        ParseCase{"( )", "null"}),
    [](const ::testing::TestParamInfo<ParseCase> &info) { return "Row" + std::to_string(info.index); });

TEST(HwfParse, EmptyArrayGivesNullWithoutText) {
    HwFilterArray *a = HwFilter_AllocFilterArray(HWF_DEFAULT_ARRAY_SIZE, 8, 20);
    char err[64] = "";
    EXPECT_EQ(ParseHWF(a, sizeof err, err), nullptr);
    EXPECT_STREQ(err, "");
    EXPECT_EQ(ParseHWF(nullptr, sizeof err, err), nullptr);
    FreeHWFTree(nullptr);
    BPFFreeFilter(a);
}

// Element sizes come from the array and are checked before they are used: a
// size of 0 must not loop, a size past the used part must not be read.
TEST(HwfParse, ElementSizesAreChecked) {
    // The array for "a OR b" has a 20-byte header, a test at 20, the 4-byte OR at 40 and a test at
    // 44, ending at 64. Each row overwrites one element's 16-bit size, low byte first:
    // TestPastUsed claims 0x0fff, or 4095 bytes, from offset 44.
    struct Row {
        const char *name;
        int element;  // which element to damage, 0-based
        int sizeByte2, sizeByte3;
    } rows[] = {
        {"ZeroSizedLogic", 1, 0, 0},
        {"ZeroSizedTest", 0, 0, 0},
        {"TestPastUsed", 2, 0xff, 0x0f},
        {"TestSizeNotItsLength", 0, 24, 0},
        {"LogicTooLarge", 1, 8, 0},
        {"SizeBelowHead", 2, 3, 0},
    };
    for (const Row &r : rows) {
        HwFilterArray *a = SeqArray("a OR b");
        auto *b = reinterpret_cast<uint8_t *>(a);
        const int offsets[] = {20, 40, 44};
        b[offsets[r.element] + 2] = static_cast<uint8_t>(r.sizeByte2);
        b[offsets[r.element] + 3] = static_cast<uint8_t>(r.sizeByte3);
        char err[64] = "";
        EXPECT_EQ(ParseHWF(a, sizeof err, err), nullptr) << r.name;
        EXPECT_STREQ(err, "") << r.name;
        BPFFreeFilter(a);
    }
    HwFilterArray *a = SeqArray("a OR b");
    // One byte more than the array's own size, so walking up to usedBytes would leave the
    // allocation.
    a->usedBytes = static_cast<uint16_t>(a->size + 1);
    EXPECT_EQ(ParseHWF(a, 0, nullptr), nullptr);
    a->usedBytes = 42;  // cuts the OR in half
    EXPECT_EQ(ParseHWF(a, 0, nullptr), nullptr);
    BPFFreeFilter(a);
}

TEST(HwfParse, DeeplyNestedGroupsAreRefused) {
    // The brackets balance, so it is the depth that gets this refused. 2200 brackets at 4 bytes
    // each take 8800 bytes, hence the explicit 65535 for the array.
    std::string seq;
    for (int i = 0; i < 1100; i++) {
        seq += "( ";
    }
    seq += "a";
    for (int i = 0; i < 1100; i++) {
        seq += " )";
    }
    HwFilterArray *a = SeqArray(seq, 8, 20, 65535);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(ParseHWF(a, 0, nullptr), nullptr);
    BPFFreeFilter(a);
}

TEST(HwfDemorgan, ReplacesTheRootThroughTheCallersVariable) {
    HwFilterArray *a = SeqArray("a AND b");
    HwfTreeNode *inner = ParseHWF(a, 0, nullptr);
    // The NOT over a group is built by hand because ParseHWF already rewrites such a NOT while it
    // reads.
    auto *group = static_cast<HwfTreeNode *>(calloc(1, sizeof(HwfTreeNode)));
    auto *notNode = static_cast<HwfTreeNode *>(calloc(1, sizeof(HwfTreeNode)));
    group->nodeType = 3;
    group->child = inner;
    notNode->nodeType = 0;
    notNode->child = group;
    HwfTreeNode *root = notNode;
    // The top changes from the NOT to the group, so after this call the tree may be reached and
    // freed only through root.
    EXPECT_EQ(DemorganTree(root, &root), 1);
    EXPECT_EQ(TreeText(root), "GROUP(OR(NOT a, NOT b))");
    FreeHWFTree(root);
    BPFFreeFilter(a);
}

TEST(HwfDemorgan, AKeptTopLeavesTheCallersVariableAlone) {
    HwFilterArray *a = SeqArray("a AND b");
    HwfTreeNode *root = ParseHWF(a, 0, nullptr);
    // An AND at the top needs no replacement: the out variable is not written, and root still
    // holds the whole tree.
    HwfTreeNode *untouched = nullptr;
    EXPECT_EQ(DemorganTree(root, &untouched), 1);
    EXPECT_EQ(untouched, nullptr);
    FreeHWFTree(root);
    BPFFreeFilter(a);
}

}  // namespace
