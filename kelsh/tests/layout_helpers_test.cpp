// The loaded layout's helpers that need no daemon: the speed-block widening
// of port masks, and the nested transactions and the save road when the
// device library's lock cannot be taken (this process has no handle).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "kelsh.h"
#include "kelsh_messages.h"

namespace {

TEST(PortBlocks, EveryTouchedGroupOfFourIsFilled) {
    struct Case {
        int blockSize;
        uint64_t in;
        uint64_t out;
    };
    const Case cases[] = {
        {4, 0x0, 0x0},
        {4, 0x1, 0xF},                                  // port 1 -> 1-4
        {4, 0x20, 0xF0},                                // port 6 -> 5-8
        {4, 0x1001, 0xF00F},                            // ports 1 and 13
        {2, 0x1, 0xF},                                  // groups stay four wide
        {64, uint64_t{1} << 63, uint64_t{0xF} << 60},   // ports 61-64
        {1, 0x1, 0x1},                                  // no blocks: unchanged
        {0, 0x20, 0x20},
        {65, 0x20, 0x20},
    };
    for (const Case& c : cases) {
        uint64_t mask = c.in;
        cliUtil_ExpandToPortBlocks(c.blockSize, &mask);
        EXPECT_EQ(mask, c.out) << "block " << c.blockSize << " mask " << c.in;
    }
    cliUtil_ExpandToPortBlocks(4, nullptr);
}

TEST(LayoutTransactions, AFailedBeginLeavesNothingOpen) {
    ASSERT_EQ(g_nLayoutTransactionDepth, 0);
    EXPECT_EQ(cliUtil_BEGIN_LAYOUT_TRANSACTION(&g_tavix), 0);
    EXPECT_EQ(g_nLayoutTransactionDepth, 0);
    // An end without a begin is reported and keeps the depth at 0.
    cliUtil_END_LAYOUT_TRANSACTION(&g_tavix);
    EXPECT_EQ(g_nLayoutTransactionDepth, 0);

    auto layout = std::make_unique<TapLayout>();
    cliUtil_InitLayoutPorts(layout.get(), 1);
    std::strcpy(layout->name, "lab");
    g_bLayoutModified = 0;
    char err[CLI_ERROR_TEXT_SIZE] = "";
    EXPECT_EQ(cliUtil_SaveLayout(layout.get(), err, sizeof err, 1), 0);
    EXPECT_STREQ(err, kelsh::msg::kNoTransaction);
    EXPECT_EQ(g_bLayoutModified, 1) << "the change is not saved";
    EXPECT_EQ(g_nLayoutTransactionDepth, 0);
    g_bLayoutModified = 0;
}

}  // namespace
