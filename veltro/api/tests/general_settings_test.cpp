// general_settings_test.cpp - the web interface's settings file.
#include <gtest/gtest.h>

#include <string>

#include "app_context.h"
#include "temp_root.h"

namespace {

// Checks how the web interface's settings file is read and written, with a null path standing for
// the default file and an explicit path for any other. A read answers 1 for a file that exists,
// even an empty one, and 0 for a missing one, and either way absent keys get the defaults 1 and
// 500. Keys must match exactly, a non-zero switch reads as 1, and of an overlong number the first
// 15 digits are kept and cut to 32 bits: 123456789012345 becomes 2249056121.
TEST(GeneralSettings, ReadingFilesOfEveryShape) {
    struct Case {
        const char* content;  // nullptr: no file
        int result;
        uint32_t show, delay;
    } cases[] = {
        {nullptr, 0, 1, 500},
        {"tooltipHelpDelay=750\n", 1, 1, 750},
        {"showTooltipHelp=7\n", 1, 1, 500},
        {"showTooltipHelp=0\ntooltipHelpDelay=20\n", 1, 0, 20},
        {"showTooltipHelpX=0\nother=1\ntooltipHelpDela=9\n", 1, 1, 500},
        {"tooltipHelpDelay=1234567890123456789\n", 1, 1, static_cast<uint32_t>(123456789012345ull)},
        {"", 1, 1, 500},
    };
    for (const Case& c : cases) {
        tavixtest::TempRoot root;
        root.makeDir("/var/veltro");
        if (c.content) root.writeFile(GENERAL_SETTINGS_FILE, c.content);
        // Zeroes differ from the defaults, so a 1 or 500 found later was put there by the reader.
        GeneralSettings settings{0, 0};
        EXPECT_EQ(ReadGeneralSettings(&settings, nullptr), c.result) << (c.content ? c.content : "none");
        EXPECT_EQ(settings.showTooltipHelp, c.show) << (c.content ? c.content : "none");
        EXPECT_EQ(settings.tooltipHelpDelay, c.delay) << (c.content ? c.content : "none");
    }
}

TEST(GeneralSettings, WriteGivesTwoLinesInOrderAndReadsBack) {
    tavixtest::TempRoot root;
    root.makeDir("/var/veltro");
    // The old text is 51 bytes and the new one 39, so a writer that did not truncate would leave a
    // tail behind.
    root.writeFile(GENERAL_SETTINGS_FILE, "stale=1\nshowTooltipHelp=1\nmore text that goes away\n");
    GeneralSettings settings;
    InitGeneralSettings(&settings);
    ASSERT_EQ(WriteGeneralSettings(&settings, nullptr), 1);
    EXPECT_EQ(root.readFile(GENERAL_SETTINGS_FILE), "showTooltipHelp=1\ntooltipHelpDelay=500\n");

    // The delay is above 2147483647, so printing or parsing it as a signed number would show.
    settings = {0, 4000000000u};
    ASSERT_EQ(WriteGeneralSettings(&settings, root.path("/var/veltro/other.cfg").c_str()), 1);
    EXPECT_EQ(root.readFile("/var/veltro/other.cfg"), "showTooltipHelp=0\ntooltipHelpDelay=4000000000\n");
    // Both start values differ from the ones in the file, so the read must set both members.
    GeneralSettings back{1, 1};
    ASSERT_EQ(ReadGeneralSettings(&back, root.path("/var/veltro/other.cfg").c_str()), 1);
    EXPECT_EQ(back.showTooltipHelp, 0u);
    EXPECT_EQ(back.tooltipHelpDelay, 4000000000u);
}

TEST(GeneralSettings, AFailedWriteIsReported) {
    tavixtest::TempRoot root;  // no /var/veltro: the file cannot be made
    GeneralSettings settings;
    InitGeneralSettings(&settings);
    // The writer does not create the missing directory; it answers 0.
    EXPECT_EQ(WriteGeneralSettings(&settings, nullptr), 0);
}

}  // namespace
