// A compile when memory runs short: whichever allocation of the node-filter
// conversion or of the optimizer fails, nothing is thrown out of the library.
// A failed conversion is code 4; a failed optimizer step only ends its
// attempt, and the filter is compiled as it was written. The n-th allocation
// from now is made to fail (failing_new.h).
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "failing_new.h"
#include "filter/bpf_int.h"
#include "tavix.h"

namespace {

class CompileMemory : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(BPFParserInit(nullptr), 1); }
    void TearDown() override { BPFParserCleanup(); }

    static BPFNode *Parse(const char *text) {
        char err[128] = "";
        BPFNode *tree = ParseBPF(text, sizeof err, err);
        EXPECT_NE(tree, nullptr) << err;
        return tree;
    }

    static std::string Bytes(const HwFilterArray *a) {
        return a == nullptr ? "" : std::string(reinterpret_cast<const char *>(a), a->usedBytes);
    }

    // Compiles with the n-th allocation from now failing; whether it failed.
    static bool CompileFailing(long n, const BPFNode *tree, int optimize, int convert, HwFilterArray **out, int *code,
                               char (&err)[128]) {
        tavixtest::FailAllocationAfter(n);
        EXPECT_NO_THROW(*out = BPFCompileFilterTree(tree, HWF_DEFAULT_ARRAY_SIZE, 1, 8, 20, optimize, convert, sizeof err,
                                                   err, code))
            << "allocation " << n;
        const bool failed = tavixtest::AllocationFailed();
        tavixtest::FailAllocationAfter(-1);
        return failed;
    }
};

TEST_F(CompileMemory, AFailedConversionIsCode4) {
    BPFNode *tree = Parse("(tcp port 80 or udp) and (host 10.0.0.1 or less 100)");
    ASSERT_NE(tree, nullptr);
    int failures = 0;
    for (long n = 0;; ++n) {
        ASSERT_LT(n, 10000) << "the compile never finished";
        HwFilterArray *a = nullptr;
        int code = -1;
        char err[128] = "";
        if (!CompileFailing(n, tree, 0, 1, &a, &code, err)) {
            ASSERT_NE(a, nullptr) << err;
            EXPECT_EQ(code, 0);
            BPFFreeFilter(a);
            break;
        }
        failures++;
        EXPECT_EQ(a, nullptr) << "allocation " << n;
        EXPECT_EQ(code, 4) << "allocation " << n;
        EXPECT_STREQ(err, "Internal error encountered while compiling filter") << "allocation " << n;
        BPFFreeFilter(a);
    }
    EXPECT_GT(failures, 0);
    FreeBPFTree(tree);
}

TEST_F(CompileMemory, AFailedOptimizerStepCompilesTheFilterAsWritten) {
    BPFNode *tree = Parse("host 10.1.2.3 or host 10.1.9.9 or tcp");
    ASSERT_NE(tree, nullptr);
    const std::string before = tavix::DumpBPFTree(tree);
    char err[128] = "";
    int code = -1;
    HwFilterArray *plain = BPFCompileFilterTree(tree, HWF_DEFAULT_ARRAY_SIZE, 1, 8, 20, 0, 0, sizeof err, err, &code);
    ASSERT_NE(plain, nullptr);
    std::set<std::string> messages;
    for (long n = 0;; ++n) {
        ASSERT_LT(n, 10000) << "the compile never finished";
        HwFilterArray *a = nullptr;
        code = -1;
        const bool failed = CompileFailing(n, tree, 1, 0, &a, &code, err);
        EXPECT_EQ(tavix::DumpBPFTree(tree), before);
        if (!failed) {
            ASSERT_NE(a, nullptr) << err;
            EXPECT_EQ(code, 0);
            EXPECT_STREQ(err, "");
            EXPECT_LT(a->cwUsed, plain->cwUsed);
            BPFFreeFilter(a);
            break;
        }
        messages.insert(err);
        if (std::string(err) == "Optimizer unable to allocate tree") {
            // The copy of the tree could not be made: the optimizer failed.
            EXPECT_EQ(a, nullptr) << "allocation " << n;
            EXPECT_EQ(code, 6) << "allocation " << n;
        } else {
            EXPECT_EQ(code, 0) << "allocation " << n;
            EXPECT_EQ(Bytes(a), Bytes(plain)) << "allocation " << n;
        }
        BPFFreeFilter(a);
    }
    EXPECT_EQ(messages, (std::set<std::string>{"Optimizer unable to allocate tree",
                                               "Optimizer error collecting common nodes",
                                               "Unable to create optimized BPF tree"}));
    BPFFreeFilter(plain);
    FreeBPFTree(tree);
}

}  // namespace
