// The loaded layout's helpers that need no daemon: the speed-block widening
// of port masks, and the nested transactions and the save road when the
// device library's lock cannot be taken (this process has no handle).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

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

namespace {

// Texts a layout script could not carry back (double quote, CR, LF, other
// control characters, DEL) are refused as layout names and descriptions
// before anything is saved. The handlers are called as the engine calls
// them; the refusals come before any use of the session or the device.
TEST(LayoutTexts, ScriptBreakingTextsAreRefused) {
    struct Case {
        CmdHandler handler;
        const char* argument;
        const char* message;   // the start of the argument error
    };
    const Case cases[] = {
        {cmd_layout_create, "lab\x7f", "Invalid layout name"},
        {cmd_layout_create, "la\"b", "unmatched quote"},
        {cmd_layout_create, "\"la\\\"b\"", "Invalid layout name"},
        {cmd_layout_create, "lab\r", "Invalid layout name"},
        {cmd_layout_create, "lab\nx", "Invalid layout name"},
        {cmd_layout_create, "lab\x1b[2J", "Invalid layout name"},
        {cmd_layout_desc_modify, "east \x7f", "Invalid layout description"},
        {cmd_layout_desc_modify, "east\r\nwest", "Invalid layout description"},
        {cmd_layout_desc_modify, "east\x1b", "Invalid layout description"},
        {cmd_layout_desc_modify, "it's", "Invalid layout description"},
    };
    const CmdDef row{"x", 1, 0, CLI_MODE_CONFIGURE, CLI_ALL_PERMISSIONS, nullptr, nullptr};
    for (const Case& c : cases) {
        char word[64];
        std::strcpy(word, c.argument);
        char* argv[] = {word};
        char err[CLI_ERROR_TEXT_SIZE] = "";
        EXPECT_EQ(c.handler(nullptr, &row, 1, argv, err, sizeof err), CLI_ERR_ARGUMENTS) << c.argument;
        EXPECT_EQ(std::string(err).rfind(c.message, 0), 0u) << err;
    }
    EXPECT_EQ(g_bLayoutModified, 0);
}

}  // namespace
