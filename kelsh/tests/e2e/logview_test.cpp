// "show log events" on a terminal: the log daemon's current file and two
// rotated gzip files in the temporary root, paged with the viewer's keys,
// and the argument errors.
#include <zlib.h>

#include <cstdio>

#include "kelsh.h"
#include "shell_fixture.h"

namespace {

using kelshtest::kAdmin;
using tavixtest::RunTranscript;

// Builds one line per number, with the number as both the minute and the event name, so the range
// must stay within 0 to 59 to give a valid time. Numbers ending in 9 become errors: 0 to 49 yields
// five, 09, 19, 29, 39 and 49.
std::string Events(int from, int to) {
    std::string text;
    for (int i = from; i < to; ++i) {
        char line[160];
        std::snprintf(line, sizeof line, "01/01/2026 10:%02d:00 UTC [kelsh] %s User - event %02d\n", i,
                      i % 10 == 9 ? "ERROR" : "INFO", i);
        text += line;
    }
    return text;
}

class LogViewer : public kelshtest::ShellTest {
protected:
    // The directory must exist already, which is why writeLogs makes it first. A failed open ends
    // this helper alone, because ASSERT returns from the function it stands in, and the test body
    // runs on.
    void writeGzip(const std::string& name, const std::string& text) {
        gzFile gz = gzopen(root_->path("/var/log/" + name).c_str(), "wb");
        ASSERT_NE(gz, nullptr);
        gzwrite(gz, text.data(), static_cast<unsigned>(text.size()));
        gzclose(gz);
    }
    // The records run on from the oldest file to the current one: 0 to 15 in oxlog.1.gz, 16 to 31
    // in oxlog.0.gz and 32 to 49 in oxlog. A page that crosses a file boundary therefore shows
    // consecutive numbers only if the viewer joins the files in that order.
    void writeLogs() {
        root_->makeDir("/var/log");
        writeGzip("oxlog.1.gz", Events(0, 16));
        writeGzip("oxlog.0.gz", Events(16, 32));
        root_->writeFile("/var/log/oxlog", Events(32, 50));
    }
};

// On a 24-row terminal a page holds 23 records; 50 records in three files.
TEST_F(LogViewer, PagesThroughTheRotatedAndCurrentFiles) {
    writeLogs();
    auto shell = startShell(kAdmin);
    const char help[] = "forward(space|f), quit(q), back(b), top(t), end(e)";
    // The percentage is the last record shown over the total: 23 of 50 is 46%, and one page on 46
    // of 50 is 92%.
    EXPECT_TRUE(RunTranscript(*shell, {
        {"", "LUMORA>", true},
        {"enable\r", "LUMORA#", true},
        {"show log events\r", std::string("(46%) ") + help, true},
    }));
    std::string page = shell->sinceMark();
    EXPECT_NE(page.find("01/01/2026 10:00:00 UTC [kelsh] INFO  User - event 00\n"), std::string::npos) << page;
    EXPECT_NE(page.find("event 22"), std::string::npos) << page;
    EXPECT_EQ(page.find("event 23"), std::string::npos) << page;
    // Taken as a baseline, so that bells rung before this point do not count.
    const int bells = shell->screen().bells();
    EXPECT_TRUE(RunTranscript(*shell, {
        {"t", std::string("(46%) ") + help, true},  // already at the top: bell
        {"f", "(92%)", true},
    }));
    EXPECT_EQ(shell->screen().bells(), bells + 1);
    page = shell->sinceMark();
    EXPECT_NE(page.find("event 23"), std::string::npos) << page;
    EXPECT_NE(page.find("event 45"), std::string::npos) << page;
    EXPECT_TRUE(RunTranscript(*shell, {
        {"t", "TOP", true},
        {"e", "END", true},
    }));
    // The end page is a full one, not the remainder after 46: 50 less 23 makes event 27 its first
    // record.
    page = shell->sinceMark();
    EXPECT_NE(page.find("event 27"), std::string::npos) << page;
    EXPECT_NE(page.find("ERROR User - event 49"), std::string::npos) << page;
    EXPECT_EQ(page.find("event 26"), std::string::npos) << page;
    EXPECT_TRUE(RunTranscript(*shell, {
        {"e", "END", true},  // bell
        {"x", std::string("END ") + help, true},
        {"b", "(54%)", true},  // back two pages from the end: records 4 to 26
    }));
    page = shell->sinceMark();
    EXPECT_NE(page.find("event 04"), std::string::npos) << page;
    EXPECT_EQ(page.find("event 03"), std::string::npos) << page;
    EXPECT_TRUE(RunTranscript(*shell, {{"q", "LUMORA#", true}}));
    // One bell came from "t" at the top and one from "e" at the end; the unknown key "x" only
    // brings the help back.
    EXPECT_EQ(shell->screen().bells(), bells + 2);

    // Newest first, only the errors.
    EXPECT_TRUE(RunTranscript(*shell, {
        {"show log events date=descending filter=ERROR\r", "END " + std::string(help), true},
        {"q", "LUMORA#", true},
    }));
    // The screen text may still hold the earlier pages, so the searches run backwards to find the
    // latest listing, and the check for INFO lines starts at its first record.
    page = shell->screen().text();
    const size_t newest = page.rfind("event 49");
    const size_t oldest = page.rfind("event 09");
    ASSERT_NE(newest, std::string::npos) << page;
    ASSERT_NE(oldest, std::string::npos) << page;
    EXPECT_LT(newest, oldest);
    EXPECT_EQ(page.find("INFO  User - event", newest), std::string::npos) << page;
}

TEST_F(LogViewer, ArgumentErrorsAndAnEmptyLog) {
    auto shell = startShell(kAdmin);
    // The expected text breaks inside "severity" because the terminal wraps the message there.
    EXPECT_TRUE(RunTranscript(*shell, {
        {"", "LUMORA>", true},
        {"enable\r", "LUMORA#", true},
        {"show log events sort=time\r",
         "unsupported value (time) with parameter (sort), expecting (sever\nity|category|source)"},
        {"show log events level=info\r", "Argument Error: unsupported Id (level)"},
        {"show log events severity\r", "Argument Error: expecting Id=Value format parsing option (severity)"},
        {"show log events order=up\r", "unsupported value (up) with parameter (order)"},
        // No log directory: nothing is shown and the command succeeds.
        {"show log events\r", "LUMORA#", true},
    }));
    const std::string screen = shell->screen().text();
    EXPECT_EQ(screen.find("Command Error"), std::string::npos) << screen;
}

}  // namespace
