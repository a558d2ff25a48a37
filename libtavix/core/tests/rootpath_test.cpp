// Root prefix and time helpers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tavix.h"

namespace {

// Checks the path prefix taken from the TAVIX_ROOT environment variable, the carry in millisecond
// and timespec arithmetic, and number parsing from text that is bounded by a length instead of a
// null. The root tests change the environment of the whole process, so both unset the variable at
// their end.
TEST(RootPath, PrefixesWhenSetAndPassesThroughWhenUnset) {
    struct Case {
        const char* root;  // nullptr: unset
        const char* path;
        const char* want;
    } cases[] = {
        {nullptr, "/var/hwconfig/alerts", "/var/hwconfig/alerts"},
        {"", "/tmp/sprock.sock", "/tmp/sprock.sock"},
        {"/tmp/tvA", "/var/hwconfig", "/tmp/tvA/var/hwconfig"},
        {"/tmp/tvA/", "/var/hwconfig", "/tmp/tvA/var/hwconfig"},
    };
    for (const auto& c : cases) {
        // An empty value leaves the variable defined, so the second row is a different case from
        // the unset first row, though both expect the bare path.
        if (c.root) setenv("TAVIX_ROOT", c.root, 1); else unsetenv("TAVIX_ROOT");
        char out[256];
        ASSERT_EQ(TavixRootPath(c.path, out, sizeof out), 1) << c.path;
        EXPECT_STREQ(out, c.want);
    }
    unsetenv("TAVIX_ROOT");
}

TEST(RootPath, RefusesWhatDoesNotFit) {
    setenv("TAVIX_ROOT", "/tmp/tvLongRootName", 1);
    char out[16] = "junk";
    // The joined path needs 32 characters and a null, against 16 bytes. The refusal must also wipe
    // the old "junk", so that no partial path is left.
    EXPECT_EQ(TavixRootPath("/var/hwconfig", out, sizeof out), 0);
    EXPECT_STREQ(out, "");
    unsetenv("TAVIX_ROOT");
}

TEST(TimeHelpers, CarryNanosecondsIntoSeconds) {
    struct timespec ts = {10, 999000000};
    // 999000000 + 1000000 reaches a full second, so the nanoseconds drop to 0 and the seconds go
    // to 11.
    AddMsToTimespec(1, &ts);
    EXPECT_EQ(ts.tv_sec, 11);
    EXPECT_EQ(ts.tv_nsec, 0);
    AddMsToTimespec(2500, &ts);
    EXPECT_EQ(ts.tv_sec, 13);
    EXPECT_EQ(ts.tv_nsec, 500000000);
    // This sets the time instead of adding to it: the 13.5 seconds from before are gone.
    MsToTimespec(1234, &ts);
    EXPECT_EQ(ts.tv_sec, 1);
    EXPECT_EQ(ts.tv_nsec, 234000000);
    EXPECT_GT(GetTimeMs(), 1600000000000ull);
}

TEST(ParseCountedUInt, ReadsAtMostFifteenCharactersOfAnUnterminatedText) {
    const char text[] = "12345678901234567";  // 17 digits
    EXPECT_EQ(ParseCountedUInt(text, 17, 10), 123456789012345ul);
    EXPECT_EQ(ParseCountedUInt("42xyz", 2, 10), 42ul);
    EXPECT_EQ(ParseCountedUInt("ff", 2, 16), 255ul);
    EXPECT_EQ(ParseCountedUInt("abc", 3, 10), 0ul);
}

TEST(ParseCountedUInt, TheEndFollowsTheLastCharacterUsed) {
    struct Case {
        const char* text;
        size_t length;
        unsigned long value;
        size_t used;  // characters before the end position
    } cases[] = {
        {"42xyz", 5, 42, 2}, {"42", 1, 4, 1}, {"abc", 3, 0, 0},
        {"  7,", 4, 7, 3},   {"1234567890123456789", 19, 123456789012345ul, 15},
    };
    for (const Case& c : cases) {
        const char* end = nullptr;
        EXPECT_EQ(ParseCountedUInt(c.text, c.length, &end, 10), c.value) << c.text;
        EXPECT_EQ(end, c.text + c.used) << c.text;
    }
    const char* end = "untouched";
    // A null text also resets the end position, which starts non-null here to prove the write.
    EXPECT_EQ(ParseCountedUInt(nullptr, 3, &end, 10), 0ul);
    EXPECT_EQ(end, nullptr);
}

}  // namespace
