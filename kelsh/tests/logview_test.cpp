// The event-log viewer's parsing, loading and ordering: log lines as the log
// daemon writes them, the current file and rotated gzip files in a
// temporary root.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "logview.h"
#include "tavix.h"
#include "temp_root.h"

namespace {

// The newline is part of the result because the chunk parser takes only lines that end in one; a
// test that needs an unfinished line appends a bare literal instead.
std::string Line(const std::string& stamp, const std::string& source, const std::string& severity,
                 const std::string& category, const std::string& text) {
    return stamp + " UTC [" + source + "] " + severity + " " + category + " - " + text + "\n";
}

class Buffer : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(SysLogBufferInit(&buffer_), 1); }
    void TearDown() override { SysLogBufferFree(&buffer_); }
    // The chunk is a copy without a terminating zero, so the parser has to go by the length it is
    // given. The copy is gone when this returns, while messages() reads the records later, so the
    // records must hold their own text.
    int parse(std::string text) {
        std::vector<char> chunk(text.begin(), text.end());
        int consumed = -1;
        const int result = SysLogParseChunk(&buffer_, chunk.data(), static_cast<int>(chunk.size()), filter_, &consumed);
        consumed_ = consumed;
        return result;
    }
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (int i = 0; i < buffer_.count; ++i) out.emplace_back(buffer_.records[i].message);
        return out;
    }
    SysLogBuffer buffer_{};
    const char* filter_ = "";
    int consumed_ = 0;
};

// Stamps are month first: 01/02/2026 03:04:05 is 2 January, 1767312000 plus 11045 seconds, which
// gives 1767323045. Runs of blanks between fields are skipped, but blanks inside and after the
// message stay. An unknown severity becomes INFO and an unknown category LOG_CAT_NONE, while the
// tag is still the first three letters of the word. A line without the UTC word or with a blank
// message is dropped.
TEST_F(Buffer, LinesParseOrAreSkipped) {
    struct Case {
        const char* line;
        bool kept;
        uint32_t time, severity, category;
        const char *tag, *source, *message;
    } cases[] = {
        {"01/02/2026 03:04:05 UTC [sprockd] WARN Network - link 3 down", true, 1767323045, LOG_SEV_WARN,
         LOG_CAT_NETWORK, "Net", "sprockd", "link 3 down"},
        {"12/31/2025 23:59:59 UTC   [kelsh]   ERROR   User   -   two  words ", true, 1767225599, LOG_SEV_ERROR,
         LOG_CAT_USER, "Use", "kelsh", "two  words "},
        {"01/02/2026 03:04:05 UTC [x] LOUD Weird - odd words", true, 1767323045, LOG_SEV_INFO, LOG_CAT_NONE, "Wei",
         "x", "odd words"},
        {"01/02/2026 03:04:05 [x] INFO User - no zone word", false, 0, 0, 0, "", "", ""},
        {"01/02/2026 03:04:05 UTC [x] INFO User -", false, 0, 0, 0, "", "", ""},
        {"01/02/2026 03:04:05 UTC [x] INFO User -   ", false, 0, 0, 0, "", "", ""},
        {"01/02/2026 03:04:05 UTC [x] INFO", false, 0, 0, 0, "", "", ""},
        {"not a log line at all", false, 0, 0, 0, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const int before = buffer_.count;
        // Set again for each row, so a kept line must take 7 and move the counter to 8 whatever
        // the earlier rows did.
        buffer_.nextSequence = 7;
        std::string line = c.line;
        EXPECT_EQ(SysLogParseLine(&buffer_, line.data()), c.kept ? 1 : 0);
        ASSERT_EQ(buffer_.count, before + (c.kept ? 1 : 0));
        if (!c.kept) continue;
        const SysLogRecord& r = buffer_.records[buffer_.count - 1];
        EXPECT_EQ(r.time, c.time);
        EXPECT_EQ(r.severity, c.severity);
        EXPECT_EQ(r.category, c.category);
        EXPECT_STREQ(r.categoryTag, c.tag);
        EXPECT_STREQ(r.source, c.source);
        EXPECT_STREQ(r.message, c.message);
        EXPECT_EQ(r.sequence, 7);
        EXPECT_EQ(buffer_.nextSequence, 8);
    }
}

// The filter is matched with case against the whole line, not the message alone: "by source" stays
// because its source is login, while "Login upper case" goes.
TEST_F(Buffer, ChunkKeepsOnlyCompleteLinesThatHoldTheFilter) {
    filter_ = "login";
    const std::string text = Line("01/01/2026 00:00:01", "kelsh", "INFO", "User", "login ok") +
                             Line("01/01/2026 00:00:02", "kelsh", "INFO", "User", "Login upper case") +
                             Line("01/01/2026 00:00:03", "login", "INFO", "User", "by source") +
                             "01/01/2026 00:00:04 UTC [kelsh] INFO User - login unfinished";
    EXPECT_EQ(parse(text), 1);
    EXPECT_EQ(messages(), (std::vector<std::string>{"login ok", "by source"}));
    // The count ends just past the last newline, so the unfinished tail stays unread although it
    // holds the filter.
    EXPECT_EQ(consumed_, static_cast<int>(text.rfind('\n')) + 1);
}

TEST_F(Buffer, FullBlockStopsAndSetsOverflow) {
    const std::string big(300, 'x');
    std::string text;
    // The message text alone comes to 2000 * 300 = 600,000 bytes, more than the block takes.
    for (int i = 0; i < 2000; ++i) text += Line("01/01/2026 00:00:01", "kelsh", "INFO", "User", big);
    EXPECT_EQ(parse(text), 0);
    EXPECT_EQ(buffer_.overflow, 1);
    EXPECT_GT(buffer_.count, 100);
    EXPECT_LE(buffer_.frontUse + buffer_.backUse, buffer_.blockSize);
    // Nothing more is taken once the block overflowed.
    EXPECT_EQ(SysLogAllocRecord(&buffer_), nullptr);
    for (int i = 0; i < buffer_.count; ++i) ASSERT_EQ(std::string(buffer_.records[i].message), big);
}

// The base is 1000000000 less a million for each step back, and file n is n + 1 steps back:
// oxlog.12.gz gives 1000000000 - 13 * 1000000 = 987000000. Older files sort first as long as a
// file yields no more than a million records.
TEST(SysLogSequenceBase, RotatedFilesStartBelowTheCurrentOne) {
    EXPECT_EQ(SysLogSequenceBase("oxlog"), 1000000000);
    EXPECT_EQ(SysLogSequenceBase("oxlog.0.gz"), 999000000);
    EXPECT_EQ(SysLogSequenceBase("oxlog.1.gz"), 998000000);
    EXPECT_EQ(SysLogSequenceBase("oxlog.12.gz"), 987000000);
}

class LogFiles : public ::testing::Test {
protected:
    void SetUp() override { root_.makeDir("/var/log"); }
    // Returns nothing because the fatal ASSERT macros need a void function. gzclose writes out
    // what zlib still holds, so it has to come before any load.
    void writeGzip(const std::string& name, const std::string& text) {
        gzFile gz = gzopen(root_.path("/var/log/" + name).c_str(), "wb");
        ASSERT_NE(gz, nullptr);
        ASSERT_EQ(gzwrite(gz, text.data(), static_cast<unsigned>(text.size())), static_cast<int>(text.size()));
        gzclose(gz);
    }
    // Loads, sorts and returns the messages in display order.
    std::vector<std::string> load(SysLogSortKey key, const char* filter = "") {
        SysLogBuffer b;
        // ASSERT cannot be used in a function that returns a value, so a failed step is recorded
        // and the run goes on.
        EXPECT_EQ(SysLogBufferInit(&b), 1);
        EXPECT_EQ(SysLogLoadFiles(&b, filter), 1);
        SysLogSort(&b, &key);
        std::vector<std::string> out;
        for (int i = 0; i < b.count; ++i) out.emplace_back(b.records[i].message);
        SysLogBufferFree(&b);
        return out;
    }
    tavixtest::TempRoot root_;
};

TEST_F(LogFiles, RotatedFilesComeFirstAndSortKeysOrderTheRest) {
    root_.writeFile("/var/log/oxlog", Line("03/01/2026 00:00:00", "kelsh", "ERROR", "User", "c1") +
                                          Line("03/01/2026 00:00:01", "sprockd", "INFO", "System", "c2"));
    writeGzip("oxlog.0.gz", Line("02/01/2026 00:00:00", "veltro", "WARN", "Authentication", "b1") +
                                Line("02/01/2026 00:00:01", "kelsh", "FATAL", "Network", "b2"));
    writeGzip("oxlog.1.gz", Line("01/01/2026 00:00:00", "sprockd", "INFO", "Service", "a1") +
                                Line("01/01/2026 00:00:01", "oxlogd", "DEBUG", "Other", "a2"));
    // Not the daemon's: never read.
    root_.writeFile("/var/log/messages", Line("01/01/2026 00:00:00", "x", "INFO", "User", "stray"));
    using V = std::vector<std::string>;
    // The keys read field, reverse, dateReverse. Field 0 is age and ignores reverse; 1 is severity
    // from DEBUG up to FATAL, 2 the category by name and 3 the source by name. Ties fall back to
    // age, and only dateReverse turns that: a1 and c2 are both INFO, so {1, 1, 0} reverses the
    // severities yet keeps a1 before c2, while {1, 0, 1} puts c2 first.
    struct Case {
        SysLogSortKey key;
        V expected;
    } cases[] = {
        {{0, 0, 0}, V{"a1", "a2", "b1", "b2", "c1", "c2"}},
        {{0, 0, 1}, V{"c2", "c1", "b2", "b1", "a2", "a1"}},
        {{0, 1, 0}, V{"a1", "a2", "b1", "b2", "c1", "c2"}},
        {{1, 0, 0}, V{"a2", "a1", "c2", "b1", "c1", "b2"}},
        {{1, 1, 0}, V{"b2", "c1", "b1", "a1", "c2", "a2"}},
        {{1, 0, 1}, V{"a2", "c2", "a1", "b1", "c1", "b2"}},
        {{2, 0, 0}, V{"b1", "b2", "a2", "a1", "c2", "c1"}},
        {{3, 1, 0}, V{"b1", "a1", "c2", "a2", "b2", "c1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.key.field << "/" << c.key.reverse << "/" << c.key.dateReverse);
        EXPECT_EQ(load(c.key), c.expected);
    }
    EXPECT_EQ(load({}, "kelsh"), (V{"b2", "c1"}));
}

TEST_F(LogFiles, LongLineSkipsTheRestOfItsFileAndUnfinishedLastLineIsDropped) {
    std::string text = Line("01/01/2026 00:00:00", "kelsh", "INFO", "User", "first");
    // This line is too long for the loader, which gives up the rest of oxlog.0.gz but keeps
    // "first", goes on to oxlog and still reports success, as load() expects.
    text += Line("01/01/2026 00:00:01", "kelsh", "INFO", "User", std::string(3000, 'y'));
    text += Line("01/01/2026 00:00:02", "kelsh", "INFO", "User", "after the long one");
    writeGzip("oxlog.0.gz", text);
    root_.writeFile("/var/log/oxlog", Line("02/01/2026 00:00:00", "kelsh", "INFO", "User", "current") +
                                          "02/01/2026 00:00:01 UTC [kelsh] INFO User - cut sh");
    EXPECT_EQ(load({}), (std::vector<std::string>{"first", "current"}));
}

TEST_F(LogFiles, LinesAcrossReadBoundariesAreKept) {
    std::string text;
    std::vector<std::string> expected;
    for (int i = 0; i < 200; ++i) {
        // The tail of 0 to 36 letters varies the line length, so line ends fall at shifting places
        // in the read buffer. The stamps are all equal, so the order rests on the sequence
        // numbers.
        expected.push_back("record " + std::to_string(i) + std::string(static_cast<size_t>(i % 37), 'z'));
        text += Line("01/01/2026 00:00:00", "kelsh", "INFO", "User", expected.back());
    }
    root_.writeFile("/var/log/oxlog", text);
    EXPECT_EQ(load({}), expected);
}

TEST_F(LogFiles, FullBlockDropsTheLaterFileWhenAnEarlierOneGaveRecords) {
    // Two files that together exceed the block; whichever is read second is
    // dropped whole, and loading reports that it stopped.
    std::string text;
    for (int i = 0; i < 700; ++i) text += Line("01/01/2026 00:00:00", "kelsh", "INFO", "User", std::string(300, 'a'));
    writeGzip("oxlog.0.gz", text);
    root_.writeFile("/var/log/oxlog", text);
    SysLogBuffer b;
    ASSERT_EQ(SysLogBufferInit(&b), 1);
    EXPECT_EQ(SysLogLoadFiles(&b, ""), 0);
    EXPECT_EQ(b.count, 700);
    // Which file is read first is left open, so the first number is taken from the buffer.
    // Consecutive numbers then show that all 700 records come from one file, since the other file
    // counts from a different base.
    const int32_t first = b.records[0].sequence;
    for (int i = 0; i < b.count; ++i) ASSERT_EQ(b.records[i].sequence, first + i);
    SysLogBufferFree(&b);
}

TEST_F(LogFiles, MissingDirectoryLoadsNothing) {
    // remove() deletes a directory only when it is empty, which holds here because SetUp made it
    // and nothing was written since.
    std::remove(root_.path("/var/log").c_str());
    SysLogBuffer b;
    ASSERT_EQ(SysLogBufferInit(&b), 1);
    EXPECT_EQ(SysLogLoadFiles(&b, ""), 0);
    EXPECT_EQ(b.count, 0);
    SysLogBufferFree(&b);
}

}  // namespace
