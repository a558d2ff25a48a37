// Buffered file, its iterators, and the whole-file helpers.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <dirent.h>
#include <regex>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <vector>

#include "child_process.h"
#include "log_sink.h"
#include "tavix.h"
#include "temp_root.h"

namespace {

using tavixtest::TempRoot;

// What the delimited walk hands over in one call. line counts from 0 and includes empty lines;
// index is the number of white-space runs before the field. The defaulted comparison lets
// EXPECT_EQ compare whole vectors of these.
struct Field {
    int line;
    int index;
    std::string text;
    bool operator==(const Field&) const = default;
};

// Writes the content to a scratch file, walks it and returns copies of what the callback saw. The
// open is checked with EXPECT_EQ because gtest's ASSERT macros return without a value and so do
// not compile in a function that returns a vector.
std::vector<std::string> Lines(const std::string& content) {
    TempRoot root;
    root.writeFile("/f", content);
    BufferedFile f;
    std::vector<std::string> out;
    EXPECT_EQ(OpenBufferedFile(&f, root.path("/f").c_str(), BUFFERED_FILE_READ), 1);
    // The lambda captures nothing; the vector reaches it through the user pointer. Returning 1
    // keeps the walk going.
    IterateBufferedFileLines(
        &f,
        [](void* user, const char* line, int length) {
            static_cast<std::vector<std::string>*>(user)->emplace_back(line, static_cast<size_t>(length));
            return 1;
        },
        &out);
    CloseBufferedFile(&f, 0);
    return out;
}

// A vector of pairs rather than a map, so that file order and repeated keys stay visible to the
// comparison.
std::vector<std::pair<std::string, std::string>> Properties(const std::string& content) {
    TempRoot root;
    root.writeFile("/f", content);
    BufferedFile f;
    std::vector<std::pair<std::string, std::string>> out;
    EXPECT_EQ(OpenBufferedFile(&f, root.path("/f").c_str(), BUFFERED_FILE_READ), 1);
    IterateBufferedFileProperties(
        &f,
        [](void* user, const char* key, int keyLength, const char* value, int valueLength) {
            // Both texts are built from pointer and length, so nothing here relies on a NUL after
            // the key or the value.
            static_cast<std::vector<std::pair<std::string, std::string>>*>(user)->emplace_back(
                std::string(key, static_cast<size_t>(keyLength)), std::string(value, static_cast<size_t>(valueLength)));
            return 1;
        },
        &out);
    CloseBufferedFile(&f, 0);
    return out;
}

std::vector<Field> Fields(const std::string& content) {
    TempRoot root;
    root.writeFile("/f", content);
    BufferedFile f;
    std::vector<Field> out;
    EXPECT_EQ(OpenBufferedFile(&f, root.path("/f").c_str(), BUFFERED_FILE_READ), 1);
    IterateBufferedFileDelimited(
        &f,
        [](void* user, int line, int index, const char* field, int length) {
            static_cast<std::vector<Field>*>(user)->push_back({line, index, std::string(field, static_cast<size_t>(length))});
            return 1;
        },
        &out);
    CloseBufferedFile(&f, 0);
    return out;
}

// Only '\n' ends a line, so the '\r' of "one\r\n" stays in the text. A lone "\n" is one empty
// line, while an empty file gives no callback at all.
TEST(BufferedFileIterators, Lines) {
    using V = std::vector<std::string>;
    struct Case {
        std::string content;
        V want;
    } cases[] = {
        {"a\nb\n", {"a", "b"}},          // a final newline makes no empty line
        {"a\n\nb", {"a", "", "b"}},      // empty lines pass with length 0
        {"\n", {""}},
        {"", {}},
        {"one\r\n", {"one\r"}},
    };
    for (const auto& c : cases) EXPECT_EQ(Lines(c.content), c.want) << c.content;
}

// A line splits at its first '=', so "a=b=c" gives "a" and "b=c". Blanks before the '=' stay in
// the key and those after the value stay too; just the blanks directly after the '=' go. Empty
// lines and the line starting with '#' give no callback, and a line without '=' is a key with an
// empty value.
TEST(BufferedFileIterators, PropertiesKeepTheKeyAndLeftTrimTheValue) {
    using P = std::pair<std::string, std::string>;
    struct Case {
        std::string content;
        std::vector<P> want;
    } cases[] = {
        {"key =  value  \n", {{"key ", "value  "}}},
        {"#tz=UTC\n\ntz=EST5\r\n", {{"tz", "EST5\r"}}},
        {"no equals sign\n", {{"no equals sign", ""}}},
        {"a=b=c\nempty=\n =x", {{"a", "b=c"}, {"empty", ""}, {" ", "x"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(Properties(c.content), c.want) << c.content;
}

TEST(BufferedFileIterators, DelimitedFieldsCountWhiteSpaceRuns) {
    struct Case {
        std::string content;
        std::vector<Field> want;
    } cases[] = {
        {"two  words\n", {{0, 0, "two"}, {0, 1, "words"}}},
        {" word\n", {{0, 1, "word"}}},
        {"a\t b c \n\nd", {{0, 0, "a"}, {0, 1, "b"}, {0, 2, "c"}, {2, 0, "d"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(Fields(c.content), c.want) << c.content;
}

TEST(BufferedFileIterators, ACallbackResultOfZeroStopsTheWalk) {
    TempRoot root;
    root.writeFile("/f", "a\nb\nc\n");
    BufferedFile f;
    ASSERT_EQ(OpenBufferedFile(&f, root.path("/f").c_str(), BUFFERED_FILE_READ), 1);
    int calls = 0;
    // The first call raises the counter to 1 and returns 1; the second raises it to 2 and returns
    // 0, so "c" is never delivered.
    IterateBufferedFileLines(
        &f, [](void* user, const char*, int) { return ++*static_cast<int*>(user) < 2 ? 1 : 0; }, &calls);
    EXPECT_EQ(calls, 2);
    CloseBufferedFile(&f, 0);
    calls = 0;
    // This callback returns the raised counter, which is never 0, so it cannot end the walk
    // itself. A count of 0 therefore means it was not called.
    IterateBufferedFileLines(&f, [](void* user, const char*, int) { return ++*static_cast<int*>(user); }, &calls);
    EXPECT_EQ(calls, 0);  // closed: nothing to walk
}

TEST(BufferedFile, OpeningAMissingFile) {
    TempRoot root;
    tavixtest::LogSink sink;
    ASSERT_EQ(InitializeLog("test", nullptr), 1);
    ASSERT_TRUE(sink.waitForText("Log initialized"));
    BufferedFile f;
    std::string path = root.path("/var/hwconfig/missing");
    EXPECT_EQ(OpenBufferedFile(&f, path.c_str(), BUFFERED_FILE_READ), 0);
    // A failed open leaves the same fd value as a close, and the struct can be opened again
    // without closing it first, as the write open below does.
    EXPECT_EQ(f.fd, -1);
    EXPECT_FALSE(root.exists("/var/hwconfig/missing"));
    ASSERT_EQ(OpenBufferedFile(&f, path.c_str(), BUFFERED_FILE_WRITE), 1);  // writing creates it
    EXPECT_EQ(f.length, 0);
    EXPECT_EQ(CloseBufferedFile(&f, 1), 1);
    EXPECT_TRUE(root.exists("/var/hwconfig/missing"));
    // The marker acts as a fence: once it has arrived, a record logged by the earlier failed open
    // should have arrived too. The two expected records are "Log initialized" and the marker
    // itself.
    OutputLog(LOG_SEV_INFO, LOG_CAT_NONE, "marker");
    ASSERT_TRUE(sink.waitForText("marker"));
    EXPECT_EQ(sink.records().size(), 2u);  // no message for the failed open
}

// Files under /proc report a size of 0 although reading them yields text. The plain read mode
// still opens such a file successfully but ends up with length 0, so callers must ask for the
// probe mode to get the content.
TEST(BufferedFile, ProcFilesAreReadWholeOnlyWithTheProbeMode) {
    BufferedFile f;
    ASSERT_EQ(OpenBufferedFile(&f, "/proc/self/status", BUFFERED_FILE_PROBE_LENGTH), 1);
    EXPECT_GT(f.length, 0);
    EXPECT_EQ(f.capacity % 4096, 0);
    EXPECT_NE(std::string(f.data, static_cast<size_t>(f.length)).find("Name:"), std::string::npos);
    CloseBufferedFile(&f, 0);
    ASSERT_EQ(OpenBufferedFile(&f, "/proc/self/status", BUFFERED_FILE_READ), 1);
    EXPECT_EQ(f.length, 0);
    int calls = 0;
    IterateBufferedFileLines(&f, [](void* user, const char*, int) { return ++*static_cast<int*>(user); }, &calls);
    EXPECT_EQ(calls, 0);
    CloseBufferedFile(&f, 0);
}

// Reads of a /proc file return whole lines only, often less than asked: a file
// longer than one read piece must still be read whole.
TEST(BufferedFile, ProcFilesLongerThanOneReadPieceAreReadWhole) {
    // Mappings that cannot merge make /proc/self/maps several pieces long.
    std::vector<void*> maps;
    // Neighbouring anonymous mappings with equal protection would be merged by the kernel into one
    // line. Alternating PROT_NONE and PROT_READ keeps a separate line for each page.
    for (int i = 0; i < 120; ++i)
        maps.push_back(mmap(nullptr, 4096, (i & 1) ? PROT_READ : PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    BufferedFile f;
    ASSERT_EQ(OpenBufferedFile(&f, "/proc/self/maps", BUFFERED_FILE_PROBE_LENGTH), 1);
    // Copied before the close, because closing drops the buffer and sets data to null.
    std::string content(f.data, static_cast<size_t>(f.length));
    CloseBufferedFile(&f, 0);
    // Guards the premise of the test: with a shorter listing, the search below could pass without
    // a second read piece.
    EXPECT_GT(content.size(), 8192u);
    for (void* m : maps) {
        char start[32];
        // Each line of the listing starts with the range as bare hex, "start-end". The dash ties
        // the match to a range start, since an end address is followed by a blank.
        std::snprintf(start, sizeof start, "%lx-", reinterpret_cast<unsigned long>(m));
        EXPECT_NE(content.find(start), std::string::npos) << start;
        munmap(m, 4096);
    }
}

// Opening for writing does not truncate the file, and edits stay in memory until the close. In the
// first row 6 bytes replace 26, so a write-back that merely overwrote the front would leave 20 old
// bytes behind. The 9000-byte row needs more than two 4096-byte pages.
TEST(BufferedFile, RewriteShorterOrLongerReplacesTheContent) {
    TempRoot root;
    std::string path = root.path("/var/hwconfig/network");
    struct Case {
        uint32_t mode;
        std::string before;
        std::string appended;  // after cutting the content to 0
        std::string after;
    } cases[] = {
        {BUFFERED_FILE_WRITE, "a much longer old content\n", "short\n", "short\n"},
        {BUFFERED_FILE_WRITE, "old\n", std::string(9000, 'y'), std::string(9000, 'y')},
        {BUFFERED_FILE_READWRITE, "old\n", "new\n", "new\n"},
    };
    for (const auto& c : cases) {
        root.writeFile("/var/hwconfig/network", c.before);
        BufferedFile f;
        ASSERT_EQ(OpenBufferedFile(&f, path.c_str(), c.mode), 1);
        ASSERT_EQ(ResizeBufferedFile(&f, 0), 1);
        ASSERT_EQ(WriteBufferedFileLine(&f, "%s", c.appended.c_str()), 1);
        EXPECT_EQ(root.readFile("/var/hwconfig/network"), c.before);  // nothing before the close
        EXPECT_EQ(CloseBufferedFile(&f, 1), 1);
        EXPECT_EQ(f.fd, -1);
        EXPECT_EQ(f.data, nullptr);
        EXPECT_EQ(root.readFile("/var/hwconfig/network"), c.after);
    }
    // A close without write-back leaves the file as it was.
    BufferedFile f;
    // The file holds "new\n" here, left by the last row of the table.
    ASSERT_EQ(OpenBufferedFile(&f, path.c_str(), BUFFERED_FILE_READWRITE), 1);
    ASSERT_EQ(ResizeBufferedFile(&f, 0), 1);
    EXPECT_EQ(CloseBufferedFile(&f, 0), 1);
    EXPECT_EQ(root.readFile("/var/hwconfig/network"), "new\n");
    // Closing a closed or null file counts as success even when write-back is asked for, so
    // cleanup code can call it without checking first.
    EXPECT_EQ(CloseBufferedFile(&f, 1), 1);  // already closed
    EXPECT_EQ(CloseBufferedFile(nullptr, 1), 1);
}

TEST(BufferedFile, AppendingExactlyTheFreeRoomGrowsTheBuffer) {
    TempRoot root;
    root.writeFile("/f", std::string(4090, 'a'));
    BufferedFile f;
    ASSERT_EQ(OpenBufferedFile(&f, root.path("/f").c_str(), BUFFERED_FILE_READWRITE), 1);
    // Fixes the starting point: 4090 bytes are held in one 4096-byte page.
    ASSERT_EQ(f.capacity, 4096);
    // The text itself would fit exactly, 4090 + 6 = 4096, but formatting also stores a NUL, which
    // needs byte 4097. Growth must count that byte, although the length afterwards does not
    // include it.
    ASSERT_EQ(WriteBufferedFileLine(&f, "%s", "123456"), 1);  // 6 free bytes, 7 with the NUL
    EXPECT_EQ(f.capacity, 8192);
    EXPECT_EQ(f.length, 4096);
    EXPECT_EQ(std::string(f.data + 4090, 6), "123456");
    ASSERT_EQ(WriteBufferedFileLine(&f, "%d\n", 7), 1);
    EXPECT_EQ(f.length, 4098);
    ASSERT_EQ(ResizeBufferedFile(&f, 10), 1);  // shrinking only moves the length
    EXPECT_EQ(f.capacity, 8192);
    // A negative length is refused and changes nothing: the close below writes the 10 bytes set
    // before it.
    EXPECT_EQ(ResizeBufferedFile(&f, -1), 0);
    EXPECT_EQ(CloseBufferedFile(&f, 1), 1);
    EXPECT_EQ(root.readFile("/f"), std::string(10, 'a'));
}

// The writers of a whole file, each run where writes past 4096 bytes fail as
// on a full disk: each must report failure and leave the old content.
TEST(WholeFileWriters, AFailedWriteIsReportedAndLeavesTheOldContent) {
    TempRoot root;
    // Well above the 4096-byte limit, so a write can get partly through before it fails. It is
    // stored before the limit applies, since CopyFile uses it as its source.
    std::string big(20000, 'n');
    root.writeFile("/var/hwconfig/big", big);
    std::string target = root.path("/var/hwconfig/target");
    struct Case {
        const char* what;
        std::function<int()> write;
    } cases[] = {
        {"buffered write-back",
         [&] {
             BufferedFile f;
             // -1 keeps a failed open apart from the 0 that a failed write-back must return.
             if (!OpenBufferedFile(&f, target.c_str(), BUFFERED_FILE_WRITE)) return -1;
             ResizeBufferedFile(&f, 0);
             WriteBufferedFileLine(&f, "%s", big.c_str());
             return CloseBufferedFile(&f, 1);
         }},
        {"WriteBufferToFile truncating", [&] { return WriteBufferToFile(target.c_str(), big.data(), big.size(), 1); }},
        {"WriteBufferToFile appending", [&] { return WriteBufferToFile(target.c_str(), big.data(), big.size(), 0); }},
        {"CopyFile", [&] { return CopyFile(root.path("/var/hwconfig/big").c_str(), target.c_str()); }},
    };
    for (const auto& c : cases) {
        // Restored for each row, because the unlimited write at the end of the previous one
        // changed it.
        root.writeFile("/var/hwconfig/target", "old content\n");
        // The size limit and the signal setting belong to the whole process, and a lowered hard
        // limit cannot normally be raised again. The child takes both with it, while its changes
        // to the files stay visible to the checks below.
        EXPECT_EQ(tavixtest::RunInChild([&] {
                      // By default this signal kills a process that writes past the limit.
                      // Ignored, it lets the write fail with an error that the writers can report.
                      signal(SIGXFSZ, SIG_IGN);
                      rlimit limit{4096, 4096};
                      ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
                      EXPECT_EQ(c.write(), 0);
                  }),
                  0)
            << c.what;
        EXPECT_EQ(root.readFile("/var/hwconfig/target"), "old content\n") << c.what;
        DIR* d = opendir(root.path("/var/hwconfig").c_str());
        int entries = 0;
        while (dirent* e = readdir(d)) entries += std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0;
        closedir(d);
        // The two entries are "big" and "target".
        EXPECT_EQ(entries, 2) << c.what << ": a temporary file was left behind";
        // Without the limit the same write succeeds.
        EXPECT_EQ(c.write(), 1) << c.what;
        // Only a difference is checked, because the rows end differently: the appending one keeps
        // the old text in front of the new.
        EXPECT_NE(root.readFile("/var/hwconfig/target"), "old content\n") << c.what;
    }
}

// The last argument selects truncating (1) or appending (0): "12" then "34" gives "1234", and the
// truncating "5" leaves a single byte.
TEST(WholeFileHelpers, WriteReadAndAppend) {
    TempRoot root;
    std::string path = root.path("/var/hwconfig/.eula_accept");
    ASSERT_EQ(WriteBufferToFile(path.c_str(), "12", 2, 1), 1);
    ASSERT_EQ(WriteBufferToFile(path.c_str(), "34", 2, 0), 1);
    EXPECT_EQ(root.readFile("/var/hwconfig/.eula_accept"), "1234");
    ASSERT_EQ(WriteBufferToFile(path.c_str(), "5", 1, 1), 1);
    char buf[8] = {};
    // With one byte in the file, a result of 1 fits both a byte count and a success flag, so this
    // check does not tell which it is. A missing file gives -1, not the 0 that the other helpers
    // use for failure.
    EXPECT_EQ(ReadBufferFromFile(path.c_str(), buf, sizeof buf), 1);
    EXPECT_EQ(buf[0], '5');
    EXPECT_EQ(ReadBufferFromFile(root.path("/none").c_str(), buf, sizeof buf), -1);
}

// Parsing must start at a digit and stops at the first other character, so "42abc" gives 42. A
// leading blank or minus is refused, which is stricter than strtoul, which accepts both.
TEST(WholeFileHelpers, ReadIntegerFromFile) {
    TempRoot root;
    struct Case {
        const char* content;  // nullptr: no file
        int ok;
        unsigned long value;
    } cases[] = {
        {"123\n", 1, 123}, {"42abc", 1, 42}, {" 123", 0, 0}, {"", 0, 0}, {"-5", 0, 0}, {nullptr, 0, 0},
    };
    for (const auto& c : cases) {
        std::string path = root.path("/var/run/oxlogd.pid");
        // Removes the file of the previous row, so that the nullptr row really finds none.
        unlink(path.c_str());
        if (c.content) root.writeFile("/var/run/oxlogd.pid", c.content);
        unsigned long value = 0;
        EXPECT_EQ(ReadIntegerFromFile(path.c_str(), &value), c.ok) << (c.content ? c.content : "(none)");
        EXPECT_EQ(value, c.value);
    }
    EXPECT_EQ(ReadIntegerFromFile(root.path("/var/run/oxlogd.pid").c_str(), nullptr), 0);
}

TEST(WholeFileHelpers, CopyFile) {
    TempRoot root;
    std::string big;
    // The numbers add up to 13890 bytes. As they do not repeat, a piece that is lost, doubled or
    // out of order changes the result.
    for (int i = 0; i < 3000; ++i) big += std::to_string(i) + ",";  // several 8192-byte pieces
    root.writeFile("/a", big);
    EXPECT_EQ(CopyFile(root.path("/a").c_str(), root.path("/b").c_str()), 1);
    EXPECT_EQ(root.readFile("/b"), big);
    // An empty source is a failure: a missing target is left empty, an
    // existing one keeps its content.
    root.writeFile("/empty", "");
    EXPECT_EQ(CopyFile(root.path("/empty").c_str(), root.path("/c").c_str()), 0);
    EXPECT_TRUE(root.exists("/c"));
    EXPECT_EQ(root.readFile("/c"), "");
    EXPECT_EQ(CopyFile(root.path("/empty").c_str(), root.path("/b").c_str()), 0);
    EXPECT_EQ(root.readFile("/b"), big);
    // A missing source must be noticed before the target is created, unlike an empty one, which
    // leaves a new empty target.
    EXPECT_EQ(CopyFile(root.path("/none").c_str(), root.path("/d").c_str()), 0);
    EXPECT_FALSE(root.exists("/d"));
}

// Copying a file onto itself (by its name or another one) must neither hang on
// its own lock nor empty it.
TEST(WholeFileHelpers, CopyFileOntoItselfFailsAtOnceAndKeepsTheContent) {
    TempRoot root;
    root.writeFile("/a", "content\n");
    // A hard link is a second name for the same inode, so comparing the two paths as text would
    // not detect this case.
    ASSERT_EQ(link(root.path("/a").c_str(), root.path("/hard").c_str()), 0);
    for (const char* to : {"/a", "/hard"}) {
        EXPECT_EQ(tavixtest::RunInChild([&] {
                      // SIGALRM ends the child by default, so a hang becomes a failed result
                      // instead of blocking the whole test run.
                      alarm(3);  // a copy waiting for its own lock ends here
                      EXPECT_EQ(CopyFile(root.path("/a").c_str(), root.path(to).c_str()), 0);
                  }),
                  0)
            << to;
        EXPECT_EQ(root.readFile("/a"), "content\n") << to;
    }
}

TEST(WholeFileHelpers, MakeTempFileNameCreatesANewFileExclusively) {
    TempRoot root;
    // The function is not told the size of its output, so callers must provide a large enough
    // array; 252 bytes are used throughout this test.
    char first[252], second[252];
    int n = MakeTempFileName(first, "export-layout", "cli");
    ASSERT_GT(n, 0);
    EXPECT_EQ(n, static_cast<int>(std::strlen(first)));
    EXPECT_TRUE(std::regex_match(first, std::regex(root.dir() + "/tmp/export-layout-[0-9a-f]+\\.cli"))) << first;
    struct stat st;
    ASSERT_EQ(stat(first, &st), 0);
    // The mask drops the file type bits and leaves the permissions, which must admit the owner
    // alone.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    // The first file still exists, so the same prefix and extension must lead to another name.
    ASSERT_GT(MakeTempFileName(second, "export-layout", "cli"), 0);
    EXPECT_STRNE(first, second);
    std::string tooLong(300, 'p');
    // Refused are a slash in either part, which could lead out of the temporary directory, a null
    // prefix, and a 300-character prefix that cannot fit into 252 bytes.
    struct Bad {
        const char* prefix;
        const char* extension;
    } bad[] = {{"../etc/x", "cli"}, {"x", "a/b"}, {nullptr, "cli"}, {tooLong.c_str(), "cli"}};
    for (const auto& b : bad) {
        // Starts non-empty, so that the empty string afterwards proves the function cleared it on
        // failure.
        char out[252] = "junk";
        EXPECT_EQ(MakeTempFileName(out, b.prefix, b.extension), 0);
        EXPECT_STREQ(out, "");
    }
}

}  // namespace
