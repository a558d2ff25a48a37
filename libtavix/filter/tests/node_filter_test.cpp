// The node-filter conversion: plain sequences and the node filters (node part
// | filter part) they become, and the codes of the conversions that fail.
#include <gtest/gtest.h>

#include <string>

#include "hwf_seq.h"
#include "tavix.h"

using namespace hwftest;

namespace {

// Turns short text sequences into plain arrays with SeqArray, runs HWFConvertToNodeFilter on them
// and compares the result, printed back by ArrayText, with the expected text, or checks the code
// of a refusal. The table holds the text cases, and the single tests after it check header fields,
// ids, size limits and refused inputs. The conversion returns a new array and leaves the plain one
// to its caller, so both have to be freed.
struct ConvertCase {
    const char *name;
    const char *seq;
    // Limits for SeqArray and the conversion alike: at most units nodes, each of at most words
    // compare words. With 8 units of 10 words, no two eight-word tests share a node, so nine of
    // them need nine nodes and end in code 7.
    int units, words;
    int code;
    const char *nodeFilter;  // ArrayText of the result, "" when it fails
    int nodes;
};

class NodeFilterTable : public ::testing::TestWithParam<ConvertCase> {};

TEST_P(NodeFilterTable, Converts) {
    const ConvertCase &c = GetParam();
    HwFilterArray *plain = SeqArray(c.seq, c.units, c.words);
    ASSERT_NE(plain, nullptr) << c.seq;
    // Starts at a value other than 0, so a success has to store its 0.
    int code = -1;
    char err[64] = "";
    HwFilterArray *nf = HWFConvertToNodeFilter(plain, HWF_DEFAULT_ARRAY_SIZE, 1, c.units, c.words, sizeof err, err, &code);
    EXPECT_EQ(code, c.code);
    // The conversion reports a refusal by its code alone; the text stays empty in the failing
    // cases too.
    EXPECT_STREQ(err, "");
    if (c.code == 0) {
        ASSERT_NE(nf, nullptr);
        EXPECT_EQ(ArrayText(nf), c.nodeFilter);
        EXPECT_EQ(nf->nodeCount, c.nodes);
        EXPECT_NE(nf->nodeElementCount, 0);
    } else {
        EXPECT_EQ(nf, nullptr);
    }
    // Also reached with a null nf, in the cases that are refused.
    BPFFreeFilter(nf);
    BPFFreeFilter(plain);
}

// In the expected text the part before the bar joins the nodes, and each #id/count after it lists
// one node. Tests, operators and parentheses all count, so a AND ( b OR c ) is 7. In a8 the digit
// is the test's compare words: ( a8 OR b8 OR c8 ) AND L splits after b8 because a third such test
// would need 24 of 20 words, and L is repeated so that both nodes still demand it.
INSTANTIATE_TEST_SUITE_P(
    Sequences, NodeFilterTable,
    ::testing::Values(
        ConvertCase{"OneNode", "a OR b AND NOT c", 8, 20, 0, "#1 | #1/8: ( a OR b ) AND NOT c", 1},
        ConvertCase{"SpanningGroupsRemoved", "( a5 OR b5 ) AND ( c5 OR d5 )", 8, 20, 0,
                    "#1 AND #2 | #1/3: a5 OR b5 #2/3: c5 OR d5", 2},
        ConvertCase{"GroupJoinsCurrentNode", "a AND ( b OR c )", 8, 20, 0, "#1 | #1/7: a AND ( b OR c )", 1},
        ConvertCase{"NegatedGroupPushedDown", "NOT ( a AND b )", 8, 20, 0, "#1 | #1/5: NOT a OR NOT b", 1},
        ConvertCase{"DoubleNegationCancels", "NOT ( NOT a )", 8, 20, 0, "#1 | #1/1: a", 1},
        ConvertCase{"TestTooLargeForAUnit", "a8", 8, 6, 4, "", 0},
        ConvertCase{"MoreNodesThanUnits", "a8 AND b8 AND c8 AND d8 AND e8 AND f8 AND g8 AND h8 AND i8", 8, 10, 7, "", 0},
        ConvertCase{"OnlyAPacketLength", "L", 8, 20, 0, "#1 | #1/1: L", 1},
        ConvertCase{"LengthCopiedIntoEveryNodeOfItsScope", "( a8 OR b8 OR c8 ) AND L", 8, 20, 0,
                    "#1 OR #2 | #1/5: a8 OR b8 AND L #2/3: c8 AND L", 2},
        ConvertCase{"TwoLengthsInOneScopeTakeAUnitEach", "a AND L AND M", 8, 20, 0,
                    "#1 AND #2 AND #3 | #1/1: a #2/1: L #3/1: M", 3},
        // An inner group's wide tests stay in the nodes of that group.
        ConvertCase{"InnerGroupKeepsItsWideTests", "( s OR d ) AND ( h2 OR g2 OR L )", 8, 20, 0,
                    "#1 AND #2 | #1/3: s OR d #2/5: h2 OR g2 OR L", 2},
        ConvertCase{"GroupOfOnlyWideTestsIsANode", "a AND ( L OR E )", 8, 20, 0, "#1 AND #2 | #1/1: a #2/3: E OR L", 2},
        ConvertCase{"FourNestedGroups", "( ( ( ( a OR b ) AND c ) OR d ) AND e ) OR f", 8, 20, 0,
                    "#1 | #1/19: ( ( ( ( a OR b ) AND c ) OR d ) AND e ) OR f", 1},
        ConvertCase{"FiveNestedGroupsTooDeep", "( ( ( ( ( a OR b ) AND c ) OR d ) AND e ) OR f ) AND g", 8, 20, 9, "", 0},
        ConvertCase{"DoubleNotDoesNotParse", "NOT NOT a", 8, 20, -1, "", 0}),
    [](const ::testing::TestParamInfo<ConvertCase> &info) { return std::string(info.param.name); });

TEST(NodeFilter, HeaderAndRenumberedIds) {
    HwFilterArray *plain = SeqArray("( a5 OR b5 ) AND ( c5 OR d5 )");
    int code = -1;
    HwFilterArray *nf = HWFConvertToNodeFilter(plain, HWF_DEFAULT_ARRAY_SIZE, 7, 8, 20, 0, nullptr, &code);
    ASSERT_NE(nf, nullptr);
    EXPECT_EQ(code, 0);
    // Node ids count up from the start id 7, and both parts use the same ones.
    EXPECT_EQ(ArrayText(nf), "#7 AND #8 | #7/3: a5 OR b5 #8/3: c5 OR d5");
    EXPECT_EQ(nf->nodeElementCount, 3);
    // Three elements in each node plus the node element that opens it, 2 * (3 + 1); the node
    // part's three are counted apart.
    EXPECT_EQ(nf->elementCount, 8);
    // Four five-word tests. Kept in one node, the two groups would add a word each and make 22,
    // over a unit's 20.
    EXPECT_EQ(nf->cwUsed, 20);
    EXPECT_EQ(nf->nodeCount, 2);
    EXPECT_EQ(nf->size, HWF_DEFAULT_ARRAY_SIZE);
    // 8 units of 20 words.
    EXPECT_EQ(nf->cwCapacity, 160);
    std::string ids;
    const auto *b = reinterpret_cast<const uint8_t *>(nf);
    // Each element carries its length in bytes 2 and 3, low byte first, so the walk steps over
    // node elements and operators too. A length of zero would keep it from ending.
    for (int pos = HWF_HEADER_SIZE; pos < nf->usedBytes; pos += b[pos + 2] | (b[pos + 3] << 8)) {
        if (b[pos] == HWFLTR_FILTER) {
            ids += std::to_string(b[pos + HWF_TEST_ID]);
        }
    }
    // Test ids run on from 1 across the nodes and don't restart in the second.
    EXPECT_EQ(ids, "1234");
    BPFFreeFilter(nf);
    BPFFreeFilter(plain);
}

TEST(NodeFilter, GroupsThatStayInANodeCountOneCompareWord) {
    HwFilterArray *plain = SeqArray("a AND ( b OR c )");
    int code = -1;
    HwFilterArray *nf = HWFConvertToNodeFilter(plain, HWF_DEFAULT_ARRAY_SIZE, 1, 8, 20, 0, nullptr, &code);
    ASSERT_NE(nf, nullptr);
    // One word for each of the three tests and one for the group.
    EXPECT_EQ(nf->cwUsed, 4);
    BPFFreeFilter(nf);
    BPFFreeFilter(plain);
}

// A node element counts its node's elements in one byte: with units of many
// compare words a node that would need more elements than 255 is refused, not
// written with a count that wrapped.
TEST(NodeFilter, NodeElementCountFitsItsByte) {
    // 128 tests and 127 operators make 255 elements, the most a byte holds; 129 tests make 257,
    // which would wrap to 1.
    for (int tests : {128, 129}) {
        std::string seq = "a";
        for (int i = 1; i < tests; i++) {
            seq += " OR a";
        }
        // 255 words a unit leave room for all the one-word tests, so only the element count can
        // stop the conversion.
        HwFilterArray *plain = SeqArray(seq, 2, 255);
        ASSERT_NE(plain, nullptr);
        int code = -1;
        char err[64] = "";
        HwFilterArray *nf = HWFConvertToNodeFilter(plain, HWF_DEFAULT_ARRAY_SIZE, 1, 2, 255, sizeof err, err, &code);
        if (tests == 128) {
            ASSERT_NE(nf, nullptr);
            EXPECT_EQ(code, 0);
            EXPECT_EQ(nf->nodeCount, 1);
            // Steps over the node part's single element to the one that opens the filter part and
            // holds the count.
            EXPECT_EQ(reinterpret_cast<const uint8_t *>(nf)[HWF_HEADER_SIZE + HWF_NODE_ELEMENT_SIZE + HWF_NODE_COUNT], 255);
        } else {
            EXPECT_EQ(nf, nullptr);
            EXPECT_EQ(code, 1);
        }
        BPFFreeFilter(nf);
        BPFFreeFilter(plain);
    }
}

TEST(NodeFilter, EmptyArrayIsMatchAll) {
    HwFilterArray *plain = HwFilter_AllocFilterArray(HWF_DEFAULT_ARRAY_SIZE, 8, 20);
    int code = -1;
    HwFilterArray *nf = HWFConvertToNodeFilter(plain, HWF_DEFAULT_ARRAY_SIZE, 4, 8, 20, 0, nullptr, &code);
    ASSERT_NE(nf, nullptr);
    EXPECT_EQ(nf->usedBytes, 56);
    EXPECT_EQ(nf->nodeCount, 1);
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(nf)[HWF_HEADER_SIZE + HWF_NODE_ID], 4);
    EXPECT_EQ(code, 0);
    BPFFreeFilter(nf);
    BPFFreeFilter(plain);
}

TEST(NodeFilter, HeaderCountsThatDisagreeAreRefused) {
    HwFilterArray *plain = SeqArray("a OR b");
    // The elements are still in the array, but its header now claims none.
    plain->elementCount = 0;
    int code = -1;
    EXPECT_EQ(HWFConvertToNodeFilter(plain, HWF_DEFAULT_ARRAY_SIZE, 1, 8, 20, 0, nullptr, &code), nullptr);
    EXPECT_EQ(code, 4);
    BPFFreeFilter(plain);
}

TEST(NodeFilter, NodeFilterInputIsRefused) {
    HwFilterArray *nodeFilter = HwFilter_CreateEmptyFilter(HWF_DEFAULT_ARRAY_SIZE, 8, 20, 1);
    int code = -1;
    EXPECT_EQ(HWFConvertToNodeFilter(nodeFilter, HWF_DEFAULT_ARRAY_SIZE, 1, 8, 20, 0, nullptr, &code), nullptr);
    EXPECT_EQ(code, 4);
    BPFFreeFilter(nodeFilter);
}

TEST(NodeFilter, ResultLargerThanTheArraySize) {
    // The plain array fits in 64 bytes; the node elements added by the conversion no longer do.
    HwFilterArray *plain = SeqArray("a OR b", 8, 20, 64);
    ASSERT_NE(plain, nullptr);
    int code = -1;
    EXPECT_EQ(HWFConvertToNodeFilter(plain, 64, 1, 8, 20, 0, nullptr, &code), nullptr);
    EXPECT_EQ(code, 2);
    BPFFreeFilter(plain);
}

}  // namespace
