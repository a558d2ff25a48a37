// Logging client: datagram layout, console rules, user prefix, name tables.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "child_process.h"
#include "log_sink.h"
#include "tavix.h"
#include "temp_root.h"

namespace {

using tavixtest::LogSink;
using tavixtest::TempRoot;

// These offsets give a 48-byte header: 8 bytes before severity, two 4-byte numbers, then 32 bytes
// of program name. The datagram sizes expected below are built on that 48, so a moved field stops
// the build here.
static_assert(offsetof(LogRecord, severity) == 8 && offsetof(LogRecord, category) == 12 &&
              offsetof(LogRecord, program) == 16 && offsetof(LogRecord, text) == 48);

// Waits for the marker record and returns every record received up to it.
std::vector<tavixtest::LoggedRecord> RecordsUpTo(const LogSink& sink, const std::string& marker) {
    // ASSERT_ macros return without a value, so a function that returns the records has to use
    // EXPECT_. After a timeout the caller still gets whatever has arrived.
    EXPECT_TRUE(sink.waitForText(marker)) << marker;
    return sink.records();
}

TEST(LogClient, DatagramSizeAndTerminationFollowTheTextLength) {
    TempRoot root;
    LogSink sink;
    ASSERT_EQ(InitializeLog("/usr/bin/kelsh", nullptr), 1);
    // The start-up record has to be in before the first clear(). If it came later it would land in
    // the first case and make three records instead of two.
    ASSERT_TRUE(sink.waitForText("Log initialized. Version: 1.0.15.0"));
    // The size is 48 plus the text: 10 characters give 58 and 511 give 559. From 512 on the text
    // is cut to 511 and a terminator follows, so 512 and 600 both give 48 + 512 = 560.
    struct Case {
        size_t textLength;
        size_t datagram;
        bool nulSent;
    } cases[] = {
        {0, 48, false}, {10, 58, false}, {511, 559, false}, {512, 560, true}, {600, 560, true},
    };
    for (const auto& c : cases) {
        sink.clear();
        std::string text(c.textLength, 'x');
        OutputLog(LOG_SEV_WARN, LOG_CAT_SERVICE, "%s", text.c_str());
        // A second record marks the end of the case, because an empty text cannot be waited for by
        // its content. Once the marker is in, the record sent before it is in too.
        OutputLog(LOG_SEV_INFO, LOG_CAT_NONE, "end-of-case");
        auto records = RecordsUpTo(sink, "end-of-case");
        // This must be an ASSERT_, since the next line reads records[0].
        ASSERT_EQ(records.size(), 2u) << c.textLength;
        const auto& r = records[0];
        EXPECT_EQ(r.datagramSize, c.datagram) << c.textLength;
        EXPECT_EQ(r.record.severity, 3u);
        EXPECT_EQ(r.record.category, 3u);
        EXPECT_STREQ(r.record.program, "kelsh");
        // The bound is a moment in 2020 counted in milliseconds. A time in seconds would be about
        // a thousand times smaller and fail.
        EXPECT_GT(r.record.timeMs, 1600000000000ull);
        // substr leaves texts of up to 511 characters whole and cuts the 512 and 600 cases to 511.
        EXPECT_EQ(r.text(), text.substr(0, 511)) << c.textLength;
    }
}

// That something was not sent is shown through a later record: the error is sent last, so a debug
// record sent before it would already be among the records returned.
TEST(LogClient, DebugNeverReachesTheDaemonAndNothingGoesToTheConsoleAfterInit) {
    TempRoot root;
    LogSink sink;
    ASSERT_EQ(InitializeLog("sprockd", nullptr), 1);
    EXPECT_EQ(InitializeLog("other", nullptr), 1);  // a second call changes nothing
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    OutputLog(LOG_SEV_DEBUG, LOG_CAT_NONE, "debug-text");
    OutputDebug("src/a.cpp", "Fn", 7, "debug-too");
    OutputLog(LOG_SEV_ERROR, LOG_CAT_NONE, "marker");
    auto records = RecordsUpTo(sink, "marker");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    for (const auto& r : records) {
        EXPECT_EQ(r.text().find("debug"), std::string::npos) << r.text();
        // Records sent after the second InitializeLog still carry the first name, which shows that
        // the call was ignored.
        EXPECT_STREQ(r.record.program, "sprockd");
    }
}

// A daemon's records reach standard error when the log daemon cannot take
// them: no socket, or a socket file that nobody reads (refused). With a log
// daemon, or without the switch, standard error stays empty.
TEST(LogClient, UndeliveredRecordsGoToStandardErrorWhenAsked) {
    TempRoot root;
    // Initialization returns 1 with no log daemon present. The last part of the path, sprockd, is
    // the name expected in brackets below.
    ASSERT_EQ(InitializeLog("/usr/sbin/sprockd", nullptr), 1);
    const std::string socketPath = root.path("/var/run/oxlogd.sock");
    // bind creates the socket file and close leaves it on disk, so a sender finds the path but no
    // socket behind it. An ASSERT_ in here leaves the lambda, not the test.
    auto leaveDeadSocketFile = [&] {
        int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address starts zeroed and the copy stops one byte short of the array, so the path
        // stays terminated.
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        close(fd);
    };
    struct Case {
        const char* what;
        bool fallback;
        bool deadSocketFile;
        bool toStderr;
    } cases[] = {
        {"no log daemon, switch off", false, false, false},
        {"no log daemon, switch on", true, false, true},
        {"a socket file nobody reads, switch on", true, true, true},
        {"a socket file nobody reads, switch off", false, true, false},
    };
    for (const Case& c : cases) {
        // Removing the file first keeps the cases independent: bind fails on a path that exists,
        // and the first two cases need it absent.
        unlink(socketPath.c_str());
        if (c.deadSocketFile) leaveDeadSocketFile();
        // The switch is set in both directions because it keeps its value from one case to the
        // next.
        SetLogFallbackToStderr(c.fallback ? 1 : 0);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Unable to start %s thread", "SPI");
        OutputLogU(LOG_SEV_INFO, LOG_CAT_SYSTEM, "stopping");
        // A debug record is expected nowhere, even with the switch on: the pattern below has room
        // for just the other two lines.
        OutputLog(LOG_SEV_DEBUG, LOG_CAT_NONE, "debug-text");
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(out, "") << c.what;
        if (!c.toStderr) {
            EXPECT_EQ(err, "") << c.what;
            continue;
        }
        // regex_match must cover the whole captured text, so this asks for exactly two lines in
        // this order. Severity words are padded to five characters, hence the two spaces after
        // INFO.
        std::regex lines(R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d \S+ \[sprockd\] ERROR None - Unable to start SPI thread\n)"
                         R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d \S+ \[sprockd\] INFO  System - stopping\n)");
        EXPECT_TRUE(std::regex_match(err, lines)) << c.what << ": " << err;
    }
    // Once the log daemon is there the records go to it alone.
    unlink(socketPath.c_str());
    LogSink sink;
    // The last case left the switch off. Without turning it on again, an empty standard error
    // would prove nothing about delivery.
    SetLogFallbackToStderr(1);
    testing::internal::CaptureStderr();
    OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "delivered");
    EXPECT_TRUE(sink.waitForText("delivered"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// This needs a process in which InitializeLog has not run yet. That call acts on the whole
// process, and after it the console stays empty.
TEST(LogClient, BeforeInitEveryMessageGoesToTheConsoleInTheShortForm) {
    struct Case {
        uint32_t severity;
        // DEBUG and INFO go to standard output, DIAG and above to standard error. The loop also
        // checks that the other stream stays empty.
        bool toStderr;
        const char* word;
    } cases[] = {
        {LOG_SEV_DEBUG, false, "DEBUG"}, {LOG_SEV_INFO, false, "INFO "}, {LOG_SEV_DIAG, true, "DIAG "},
        {LOG_SEV_WARN, true, "WARN "},   {LOG_SEV_ERROR, true, "ERROR"}, {LOG_SEV_FATAL, true, "FATAL"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        OutputLog(c.severity, LOG_CAT_NETWORK, "link %d down", 3);
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        const std::string& got = c.toStderr ? err : out;
        EXPECT_EQ(c.toStderr ? out : err, "") << c.word;
        // The brackets are empty because no program name is set before InitializeLog.
        std::regex line(R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d \S+ \[\] )" + std::string(c.word) +
                        " Network - link 3 down\n");
        EXPECT_TRUE(std::regex_match(got, line)) << got;
    }
    // OutputDebug shows its source location, the file without its directories.
    testing::internal::CaptureStdout();
    OutputDebug("/src/core/alerts.cpp", "WriteAlert", 42, "hello");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[] DEBUG None alerts.cpp:42(WriteAlert) - hello\n"), std::string::npos) << out;
}

TEST(LogClient, ProgramNameIsTheLastPathPartCutTo31Characters) {
    TempRoot root;
    struct Case {
        const char* path;
        // The long name keeps 26 letters and the digits 01234, 31 characters in all, which leaves
        // one byte of the 32-byte field for the terminator.
        const char* name;
    } cases[] = {
        {"/usr/sbin/veltro", "veltro"},
        {"kelsh", "kelsh"},
        {nullptr, "unknown"},
        {"/bin/abcdefghijklmnopqrstuvwxyz0123456789abcd", "abcdefghijklmnopqrstuvwxyz01234"},
    };
    for (const auto& c : cases) {
        // A second InitializeLog in one process changes nothing, so each name is tried in a child
        // process with its own sink.
        EXPECT_EQ(tavixtest::RunInChild([&] {
                      LogSink sink;
                      ASSERT_EQ(InitializeLog(c.path, nullptr), 1);
                      ASSERT_TRUE(sink.waitForText("Log initialized"));
                      EXPECT_STREQ(sink.records()[0].record.program, c.name);
                  }),
                  0)
            << (c.path ? c.path : "(none)");
    }
}

TEST(LogClient, UserPrefixIsInsertedAsCleanedData) {
    TempRoot root;
    LogSink sink;
    ASSERT_EQ(InitializeLog("veltro", nullptr), 1);
    std::string longUser(100, 'u');
    // Control characters are replaced one for one by a question mark: the newline after eve and
    // the carriage return after the address. A stored name therefore cannot start a log line of
    // its own.
    struct Case {
        const char* storedUser;  // nullptr: OutputLogUser with the given pair
        const char* storedAddress;
        const char* want;        // text of the record
    } cases[] = {
        {"", "10.0.0.1", "msg"},                         // no user stored: no prefix at all
        {"admin", nullptr, "admin(Unknown) msg"},
        {"admin", "10.0.0.1", "admin(10.0.0.1) msg"},
        {"%s%n%x", "%d", "%s%n%x(%d) msg"},              // directives are data
        {"eve\nJan 1 [x] FATAL", "1.2.3.4\r", "eve?Jan 1 [x] FATAL(1.2.3.4?) msg"},
    };
    for (const auto& c : cases) {
        // The previous case's record also contains "msg", so without the clear the wait could end
        // on that old record.
        sink.clear();
        SetLogUserInfo(c.storedUser, c.storedAddress);
        OutputLogU(LOG_SEV_INFO, LOG_CAT_USER, "msg");
        ASSERT_TRUE(sink.waitForText("msg"));
        EXPECT_EQ(sink.records().back().text(), c.want);
    }
    // The 100-character user is cut to 63, and an empty address reads Unknown just as a null one
    // does.
    SetLogUserInfo(longUser.c_str(), "");
    sink.clear();
    OutputLogU(LOG_SEV_INFO, LOG_CAT_USER, "msg");
    ASSERT_TRUE(sink.waitForText("msg"));
    EXPECT_EQ(sink.records().back().text(), std::string(63, 'u') + "(Unknown) msg");

    // OutputLogUser takes the pair from its arguments, so the long user stored above does not
    // show. An empty user here gives Unknown(Unknown), while an empty stored user gives no prefix.
    struct UserCase {
        const char* user;
        const char* address;
        const char* want;
    } userCases[] = {
        {"", "", "Unknown(Unknown) login"},
        {nullptr, nullptr, "Unknown(Unknown) login"},
        {"web\tuser", "::1", "web?user(::1) login"},
    };
    for (const auto& c : userCases) {
        sink.clear();
        OutputLogUser(LOG_SEV_INFO, LOG_CAT_AUTHENTICATION, c.user, c.address, "login");
        ASSERT_TRUE(sink.waitForText("login"));
        EXPECT_EQ(sink.records().back().text(), c.want);
    }
}

TEST(LogClient, DiagTextCarriesThreadFileLineAndFunction) {
    TempRoot root;
    LogSink sink;
    ASSERT_EQ(InitializeLog("sprockd", nullptr), 1);
    OutputDiag("spi.cpp", "RunSpi", 12, "step %d", 5);
    ASSERT_TRUE(sink.waitForText("step 5"));
    const auto r = sink.records().back();
    EXPECT_EQ(r.record.severity, 2u);
    // The thread number differs from run to run, so the pattern accepts any digits there.
    EXPECT_TRUE(std::regex_match(r.text(), std::regex(R"(<\d+> spi\.cpp:12\(RunSpi\) - step 5)"))) << r.text();
}

TEST(LogNames, SeverityAndCategoryBothWays) {
    struct Sev {
        uint32_t value;
        // Names are padded to five characters, and a value above 5 gives five question marks.
        const char* name;  // SeverityString
        // The word must match exactly, without padding and in capitals. "INFO " and "warn" both
        // fall back to 1, the value of INFO, as null does below.
        const char* word;  // SeverityEnum input
        uint32_t parsed;
    } sevs[] = {
        {0, "DEBUG", "DEBUG", 0}, {1, "INFO ", "INFO", 1},  {2, "DIAG ", "DIAG", 2}, {3, "WARN ", "WARN", 3},
        {4, "ERROR", "ERROR", 4}, {5, "FATAL", "FATAL", 5}, {6, "?????", "INFO ", 1}, {99, "?????", "warn", 1},
    };
    for (const auto& s : sevs) {
        EXPECT_STREQ(SeverityString(s.value), s.name);
        EXPECT_EQ(SeverityEnum(s.word), s.parsed) << s.word;
    }
    EXPECT_EQ(SeverityEnum(nullptr), 1u);
    // Categories fall back to 0, None, in both directions: for the values 6 and 1000, and for
    // "user" in lower case, an empty word or null.
    struct Cat {
        uint32_t value;
        const char* name;
        const char* word;
        uint32_t parsed;
    } cats[] = {
        {0, "None", "None", 0},       {1, "Authentication", "Authentication", 1}, {2, "User", "User", 2},
        {3, "Service", "Service", 3}, {4, "System", "System", 4},                 {5, "Network", "Network", 5},
        {6, "None", "user", 0},       {1000, "None", "", 0},
    };
    for (const auto& c : cats) {
        EXPECT_STREQ(CategoryString(c.value), c.name);
        EXPECT_EQ(CategoryEnum(c.word), c.parsed) << c.word;
    }
    EXPECT_EQ(CategoryEnum(nullptr), 0u);
}

TEST(LogFormat, LongAndShortFormsAndTheSizeCap) {
    // The expected strings are literals, so the zone is fixed here. tzset makes the running
    // process take up the new value.
    setenv("TZ", "UTC", 1);
    tzset();
    LogRecord r{};
    r.timeMs = 1700000000123ull;  // 11/14/2023 22:13:20 UTC
    r.severity = 4;
    r.category = 2;
    std::snprintf(r.program, sizeof r.program, "kelsh");
    std::memcpy(r.text, "no terminator", 13);  // as a datagram may carry it
    std::memset(r.text + 13, 'z', sizeof r.text - 13);
    // The text is 13 copied characters followed by z up to this terminator at index 20, so the
    // expected strings end in 20 - 13 = 7 z.
    r.text[20] = '\0';
    char out[256];
    struct Case {
        const char* file;
        const char* function;
        // A line of -1 drops the location even when file and function are given, as the third case
        // shows.
        int line;
        const char* want;
    } cases[] = {
        {nullptr, nullptr, -1, "11/14/2023 22:13:20 UTC [kelsh] ERROR User - no terminatorzzzzzzz"},
        {"a/b/c.cpp", "Fn", 9, "11/14/2023 22:13:20 UTC [kelsh] ERROR User c.cpp:9(Fn) - no terminatorzzzzzzz"},
        {"c.cpp", "Fn", -1, "11/14/2023 22:13:20 UTC [kelsh] ERROR User - no terminatorzzzzzzz"},
    };
    for (const auto& c : cases) {
        int n = FormatLogMessage(out, sizeof out, &r, c.file, c.function, c.line);
        EXPECT_STREQ(out, c.want);
        EXPECT_EQ(n, static_cast<int>(std::strlen(c.want)));
    }
    // With room for 10 bytes, 9 characters and the terminator are written. The result is the
    // length written, not the length needed as with snprintf.
    EXPECT_EQ(FormatLogMessage(out, 10, &r, nullptr, nullptr, -1), 9);
    EXPECT_STREQ(out, "11/14/202");
}

}  // namespace

namespace {

// A burst longer than the log daemon's queue reaches it whole, and a log
// daemon that stops reading costs the caller one short wait, not one per line.
TEST(LogClient, BurstsArriveWholeAndAStalledDaemonDoesNotStallTheCaller) {
    TempRoot root;
    {
        // The inner block ends the sink's life before the second half, which binds its own socket
        // to the log daemon's path and needs that path free.
        LogSink sink;
        ASSERT_EQ(InitializeLog("sprockd", nullptr), 1);
        for (int i = 0; i < 200; ++i) OutputLog(LOG_SEV_INFO, LOG_CAT_NONE, "burst %d", i);
        OutputLog(LOG_SEV_INFO, LOG_CAT_NONE, "burst-end");
        auto records = RecordsUpTo(sink, "burst-end");
        int burst = 0;
        // rfind from position 0 matches just at the start of the text. The space in "burst " keeps
        // "burst-end" and the start-up record out of the count.
        for (const auto& r : records) burst += r.text().rfind("burst ", 0) == 0;
        EXPECT_EQ(burst, 200);
    }
    // A bound socket that nobody reads.
    int stalled = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(stalled, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = root.path("/var/run/oxlogd.sock");
    // The length is size() + 1 so that the terminator is copied too.
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(stalled, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // steady_clock is not moved by changes to the system time, which could otherwise distort the
    // measured wait.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 200; ++i) OutputLog(LOG_SEV_INFO, LOG_CAT_NONE, "stalled %d", i);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Three seconds for 200 lines is 15 ms a line. A wait of just 20 ms on every line would add up
    // to 4 seconds and fail.
    EXPECT_LT(elapsed, std::chrono::seconds(3)) << "each line waited for the stalled daemon";
    ::close(stalled);
}

}  // namespace
