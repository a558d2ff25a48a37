// The default layout at start-up: created when no saved layout is active,
// left alone when one is, and never written over an administrator's layout.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <string>

#include "default_layout.h"
#include "hex_text.h"
#include "log_sink.h"
#include "saved_objects.h"
#include "temp_root.h"
#include "text_format.h"
#include "texts.h"

namespace {

// Runs EnsureActiveLayout on a store of saved layouts in a temporary root. Each test first brings
// the store into one state, such as empty, with an active layout or without its directory, then
// reads back the active file, the saved layouts and the log. The ids show the outcome: a fresh
// store gives the first layout id 1, and a needless default would turn up at the next free id.
class DefaultLayoutTest : public ::testing::Test {
protected:
    void SetUp() override {
        tavixtest::MakeStoreDirs(root);
        InitializeLog("sprockd", nullptr);
    }
    // Gives 0 when the file is missing. A new file renamed over the old one has another inode, so
    // this shows a replacement even when the content is equal.
    ino_t ActiveInode() const {
        struct stat st {};
        return stat(root.path(TAP_ACTIVE_LAYOUT_PATH).c_str(), &st) == 0 ? st.st_ino : 0;
    }
    static uint32_t ActiveId() {
        uint32_t id = 0;
        return GetActiveTapLayoutId(&id) ? id : 0;
    }

    tavixtest::TempRoot root;
    tavixtest::LogSink log;
};

TEST_F(DefaultLayoutTest, IsCreatedWhenNothingIsActive) {
    EnsureActiveLayout();
    ASSERT_TRUE(log.waitForText(SPROCKD_MSG_DEFAULT_CREATED));
    auto saved = std::make_unique<TapLayout>();
    ASSERT_EQ(LoadTapLayout(1, saved.get(), nullptr), 1);
    EXPECT_STREQ(saved->name, SPROCKD_DEFAULT_LAYOUT_NAME);
    EXPECT_STREQ(saved->description, SPROCKD_DEFAULT_LAYOUT_DESCRIPTION);
    EXPECT_EQ(saved->processorCount, 0);
    for (const TapLayoutPort& port : saved->ports) {
        EXPECT_EQ(port.type, TAP_PORT_NETWORK);
        EXPECT_EQ(port.autoNegotiate, 1);
        EXPECT_EQ(port.uplink, 0);
        EXPECT_EQ(port.speed, TAP_PORT_SPEED_1G);
    }

    CompiledTapLayout* image = ReadCompiledTapLayout(root.path(TAP_ACTIVE_LAYOUT_PATH).c_str());
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->size, 156u);
    EXPECT_EQ(image->layoutId, 1u);
    EXPECT_EQ(image->processorCount, 0);
    EXPECT_EQ(image->programCount, 0);
    // Each port takes 4 bytes, so port 1 starts at data + 0 and port 24 at data + 92.
    for (int i = 0; i < 24; ++i)
        EXPECT_EQ(tavixtest::SpacedHex(image->data + 4 * i, 4), "18 20 00 00") << "network, auto, 1G, port " << i + 1;
    FreeCompiledTapLayout(image);
}

TEST_F(DefaultLayoutTest, AnActiveSavedLayoutIsLeftAlone) {
    auto layout = std::make_unique<TapLayout>(tavixtest::MakeLayout("mine"));
    ASSERT_EQ(SaveTapLayout(layout.get()), 1);
    ASSERT_TRUE(tavixtest::MarkLayoutActive(root, layout->id, "mine"));
    ino_t before = ActiveInode();
    EnsureActiveLayout();
    EXPECT_EQ(ActiveInode(), before);
    EXPECT_EQ(ActiveId(), layout->id);
    // The saved layout took id 1, so a default made by mistake would be at 2.
    EXPECT_EQ(LayoutExists(2), 0);
}

TEST_F(DefaultLayoutTest, AnActiveIdWithoutItsSavedLayoutGetsTheDefault) {
    // Id 9 is marked active but never saved, so id 1 is still free for the default.
    ASSERT_TRUE(tavixtest::MarkLayoutActive(root, 9, "gone"));
    EnsureActiveLayout();
    EXPECT_EQ(ActiveId(), 1u);
    EXPECT_EQ(LayoutExists(1), 1);
}

// Layout 1 of an administrator survives a lost "__active": the default takes
// the next free id instead of overwriting it.
TEST_F(DefaultLayoutTest, DoesNotOverwriteAnotherLayoutOne) {
    auto layout = std::make_unique<TapLayout>(tavixtest::MakeLayout("production"));
    tavixtest::AddConnection(*layout, 5, 0);
    ASSERT_EQ(SaveTapLayout(layout.get()), 1);
    ASSERT_EQ(layout->id, 1u);
    EnsureActiveLayout();
    EXPECT_EQ(ActiveId(), 2u);
    auto one = std::make_unique<TapLayout>();
    ASSERT_EQ(LoadTapLayout(1, one.get(), nullptr), 1);
    // The default has another name and no processors, so either check would show that it had
    // replaced layout 1.
    EXPECT_STREQ(one->name, "production");
    EXPECT_EQ(one->processorCount, 1);

    // "__active" lost again: the default saved at 2 is reused, not refused
    // for a name already taken.
    ASSERT_EQ(unlink(root.path(TAP_ACTIVE_LAYOUT_PATH).c_str()), 0);
    // Drops the first run's lines, so that the check for the failure message sees the second run
    // alone.
    log.clear();
    EnsureActiveLayout();
    EXPECT_EQ(ActiveId(), 2u);
    EXPECT_FALSE(log.contains(SPROCKD_MSG_DEFAULT_FAILED));
    EXPECT_EQ(LayoutExists(3), 0);

    // A saved default at id 1 is simply reused.
    ASSERT_EQ(DeleteTapLayout(1), 1);
    ASSERT_EQ(DeleteTapLayout(2), 1);
    ASSERT_EQ(unlink(root.path(TAP_ACTIVE_LAYOUT_PATH).c_str()), 0);
    // With both layouts deleted, the default is made anew at id 1. The next run, with only the
    // active file gone, must find it there and not save another at 2.
    EnsureActiveLayout();
    EXPECT_EQ(ActiveId(), 1u);
    ASSERT_EQ(unlink(root.path(TAP_ACTIVE_LAYOUT_PATH).c_str()), 0);
    EnsureActiveLayout();
    EXPECT_EQ(ActiveId(), 1u);
    EXPECT_EQ(LayoutExists(2), 0);
}

TEST_F(DefaultLayoutTest, AFailureIsLoggedAndLeavesNoActiveLayout) {
    // Without this directory the save fails, and the active file must not be written for a layout
    // that was never saved.
    tavixtest::RemoveTree(root.path("/var/hwconfig/layouts"));
    EnsureActiveLayout();
    EXPECT_TRUE(log.waitForText(tavixtest::TextFormat(SPROCKD_MSG_DEFAULT_SAVE, SPROCKD_PRODUCT_NAME)));
    EXPECT_TRUE(log.waitForText(SPROCKD_MSG_DEFAULT_FAILED));
    EXPECT_FALSE(root.exists(TAP_ACTIVE_LAYOUT_PATH));
}

}  // namespace
