// The parser's set-up when memory runs short: BPFParserInit returns 0 with
// nothing built, whichever allocation fails, and never throws out of the
// library. The n-th allocation from now is made to fail (failing_new.h).
#include <gtest/gtest.h>

#include <cstring>

#include "failing_new.h"
#include "tavix.h"

namespace {

TEST(ParserInitMemory, EveryFailedAllocationGivesZeroAndNothingBuilt) {
    char err[64];
    for (long n = 0;; ++n) {
        ASSERT_LT(n, 10000) << "the set-up never finished";
        tavixtest::FailAllocationAfter(n);
        int built = 0;
        EXPECT_NO_THROW(built = BPFParserInit(nullptr)) << "allocation " << n;
        bool failed = tavixtest::AllocationFailed();
        tavixtest::FailAllocationAfter(-1);
        if (!failed) {
            ASSERT_EQ(built, 1);
            BPFNode* tree = ParseBPF("tcp port 80", sizeof err, err);
            EXPECT_NE(tree, nullptr) << err;
            FreeBPFTree(tree);
            BPFParserCleanup();
            break;
        }
        EXPECT_EQ(built, 0) << "allocation " << n;
        strcpy(err, "untouched");
        EXPECT_EQ(ParseBPF("tcp", sizeof err, err), nullptr) << "allocation " << n;
        EXPECT_STREQ(err, "untouched");
        BPFParserCleanup();  // a failed first call still counts
    }
}

}  // namespace
