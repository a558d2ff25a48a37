// Committing the image the switch board took: the pending file becomes the
// active one only while it still holds that image.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "saved_objects.h"
#include "tavix.h"
#include "temp_root.h"

namespace {

class LayoutCommitTest : public ::testing::Test {
protected:
    void SetUp() override { tavixtest::MakeStoreDirs(root); }
    static const CompiledTapLayout* AsImage(const std::vector<uint8_t>& bytes) {
        return reinterpret_cast<const CompiledTapLayout*>(bytes.data());
    }
    bool Write(const char* path, const std::vector<uint8_t>& bytes) {
        return WriteCompiledTapLayout(root.path(path).c_str(), AsImage(bytes)) == 1;
    }
    uint32_t IdIn(const char* path) {
        CompiledTapLayoutInfo head{};
        return ReadCompiledTapLayoutInfo(root.path(path).c_str(), &head) ? head.layoutId : 0;
    }
    int Commit(const std::vector<uint8_t>& sent) {
        return CommitCompiledTapLayout(root.path(TAP_PENDING_LAYOUT_PATH).c_str(),
                                       root.path(TAP_ACTIVE_LAYOUT_PATH).c_str(), AsImage(sent));
    }

    tavixtest::TempRoot root;
    std::vector<uint8_t> first = tavixtest::MakeMinimalImage(1, "first");
    std::vector<uint8_t> second = tavixtest::MakeMinimalImage(2, "second");
};

TEST_F(LayoutCommitTest, ThePendingImageThatWasSentBecomesActive) {
    ASSERT_TRUE(Write(TAP_ACTIVE_LAYOUT_PATH, second));
    ASSERT_TRUE(Write(TAP_PENDING_LAYOUT_PATH, first));
    EXPECT_EQ(Commit(first), 1);
    EXPECT_FALSE(root.exists(TAP_PENDING_LAYOUT_PATH));
    EXPECT_EQ(IdIn(TAP_ACTIVE_LAYOUT_PATH), 1u);
}

// A client that timed out activated another layout while the switch board
// was taking the first: the first is what runs, so it is what is active,
// and the newer pending image waits for its own commit.
TEST_F(LayoutCommitTest, ANewerPendingImageIsLeftForItsOwnCommit) {
    ASSERT_TRUE(Write(TAP_PENDING_LAYOUT_PATH, second));
    EXPECT_EQ(Commit(first), 2);
    EXPECT_EQ(IdIn(TAP_ACTIVE_LAYOUT_PATH), 1u);
    EXPECT_EQ(IdIn(TAP_PENDING_LAYOUT_PATH), 2u);
    EXPECT_EQ(Commit(second), 1);
    EXPECT_EQ(IdIn(TAP_ACTIVE_LAYOUT_PATH), 2u);
    EXPECT_FALSE(root.exists(TAP_PENDING_LAYOUT_PATH));
}

TEST_F(LayoutCommitTest, AMissingPendingFileStillCommitsTheSentImage) {
    EXPECT_EQ(Commit(first), 2);
    EXPECT_EQ(IdIn(TAP_ACTIVE_LAYOUT_PATH), 1u);
    EXPECT_EQ(CommitCompiledTapLayout(nullptr, "x", AsImage(first)), 0);
    EXPECT_EQ(errno, EINVAL);
    tavixtest::RemoveTree(root.path("/var/hwconfig/layouts"));
    EXPECT_EQ(Commit(first), 0);
}

}  // namespace
