// The time and trailer settings commands run in process over a temporary
// root: for each typed command the result, the error text, what it prints and
// the time settings file it leaves behind. Setting the clock and restarting
// the time service need the daemon; the terminal tests cover them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kelsh.h"
#include "temp_root.h"

namespace {

constexpr char kTimeFile[] = "/var/hwconfig/oxtime.cfg";

// In the cases below an entry added by the server command has type 0 and one added by the pool
// command has type 1.
struct Ntp {
    int type;
    std::string host;
};

// The file as the library writes it.
std::string Record(const std::string& tz, int source, int group, int box, const std::vector<Ntp>& ntp = {}) {
    // The tests compare the file byte for byte, so the order of the keys and the final newline
    // matter as much as the values.
    std::string text = "tz=" + tz + "\nsource=" + std::to_string(source) + "\ngroupId=" + std::to_string(group) +
                       "\nboxId=" + std::to_string(box) + "\nntp.sourceCount=" + std::to_string(ntp.size()) + "\n";
    // Keys count from 0 while the commands count from 1: the entry deleted as "1" is stored under
    // ntp.source0.
    for (size_t i = 0; i < ntp.size(); ++i) {
        const std::string key = "ntp.source" + std::to_string(i);
        text += key + ".type=" + std::to_string(ntp[i].type) + "\n" + key + ".host=" + ntp[i].host + "\n";
    }
    return text;
}

// Returns null for an unknown id, which run() turns into a test failure instead of calling through
// it.
const CmdDef* Row(uint16_t id) {
    for (int i = 0; i < g_nCmdDefSize; ++i) {
        if (g_cmdDefArray[i].id == id) return &g_cmdDefArray[i];
    }
    return nullptr;
}

// What one handler call gave back; out holds only the text printed during that call.
struct Outcome {
    int result;
    std::string error;
    std::string out;
};

class TimeSettings : public ::testing::Test {
protected:
    void SetUp() override {
        root_.makeDir("/var/kelsh");
        // The stream keeps its text in memory. outText_ and outSize_ are brought up to date only
        // by a flush or a close, and the text may move as it grows, so neither may be read without
        // a flush first.
        out_ = open_memstream(&outText_, &outSize_);
        cli_ = cliCreate(g_cmdDefArray, g_nCmdDefSize, 0, nullptr, "en", nullptr, "", stdin, out_, out_);
        ASSERT_NE(cli_, nullptr);
        // The session's user name selects the settings file: ShowCommands puts the user's time
        // zone in tester.cfg.
        cliUtil_StrCopy(g_szUserName, "tester", sizeof g_szUserName);
    }
    void TearDown() override {
        // The order matters: the shell still holds the stream, so it goes first. Closing the
        // stream then leaves the final buffer to the caller, who has to free it.
        cliDestroy(cli_);
        std::fclose(out_);
        std::free(outText_);
    }

    // Calls the row's handler directly, so words holds just the arguments and not the words of the
    // command. They are taken by value because the handler gets writable pointers to them.
    Outcome run(uint16_t id, std::vector<std::string> words) {
        const CmdDef* row = Row(id);
        // ASSERT cannot be used in a function that returns a value, so the failure is recorded
        // here and the next line leaves with an empty outcome.
        EXPECT_NE(row, nullptr) << id;
        if (row == nullptr) return {};
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        std::fflush(out_);
        // With everything earlier flushed, the size marks where this command's output begins. An
        // offset is kept instead of a pointer because the buffer may be moved while the handler
        // prints.
        const size_t before = outSize_;
        char error[CLI_ERROR_TEXT_SIZE] = "";
        const int result = row->handler(cli_, row, static_cast<int>(argv.size()), argv.data(), error, sizeof error);
        std::fflush(out_);
        return {result, error, std::string(outText_ + before, outSize_ - before)};
    }

    tavixtest::TempRoot root_;
    FILE* out_ = nullptr;
    char* outText_ = nullptr;
    size_t outSize_ = 0;
    PCLIStruct cli_ = nullptr;
};

// Ids of rows in the command table. If a row is renumbered there, run() reports the old id as
// missing or calls a different command.
constexpr uint16_t kSource = 68, kServer = 72, kPool = 73, kDelete = 74, kGlobalTz = 76, kGroupId = 199,
                   kBoxId = 200, kShowTime = 20, kShowTrailer = 204;
// Expected after adding or deleting an NTP entry; changing the time source prints its own line
// instead.
constexpr char kHint[] = "Restart the time subsystem to apply changes when finished.\n";

// One command run against one starting file. An empty before means that the file is absent, so a
// file that exists but is empty cannot be described here.
struct Case {
    std::string before;  // the file before; "" for none
    uint16_t row;
    std::vector<std::string> words;
    int result;
    std::string error;
    std::string out;
    std::string after;  // the file after; "=" unchanged
};

TEST_F(TimeSettings, EachCommandWritesTheRecordOrRefuses) {
    // Group 2 and box 3 are nonzero so that a command which rewrites the file and loses them is
    // noticed.
    const std::string base = Record("UTC", 0, 2, 3);
    const std::string one = Record("UTC", 3, 2, 3, {{0, "ntp1.example.com"}});
    const std::string two = Record("UTC", 3, 2, 3, {{0, "ntp1.example.com"}, {1, "pool.example.org"}});
    // One character more than the 254 allowed.
    const std::string longHost(255, 'a');
    const std::vector<Case> cases = {
        // Time source.
        {base, kSource, {"NTP"}, 0, "", "System time source changed to NTP\n", Record("UTC", 3, 2, 3)},
        {base, kSource, {"IEEE-1588"}, 0, "", "System time source changed to IEEE-1588\n", Record("UTC", 1, 2, 3)},
        {base, kSource, {"ntp"}, -3, "unsupported value (ntp) with Id (time source), expecting (NONE|IEEE-1588|GPS|NTP)",
         "", "="},
        {base, kSource, {"NTP", "now"}, -3, "Unexpected command arguments: now ", "", "="},
        {base, kSource, {}, -3, "missing option (Time Source)", "", "="},
        {"", kSource, {"GPS"}, -1, "error reading time configuration", "", ""},
        // NTP servers: added at the end, the same host once, two at most.
        {base, kServer, {"ntp1.example.com"}, 0, "", kHint, Record("UTC", 0, 2, 3, {{0, "ntp1.example.com"}})},
        {one, kPool, {"pool.example.org"}, 0, "", kHint, two},
        {one, kPool, {"ntp1.example.com"}, -1, "Entry with the same name (ntp1.example.com) already exists", "", "="},
        {two, kServer, {"192.0.2.10"}, -1, "Cannot add more than 2 entries to the NTP server list", "", "="},
        {base, kServer, {longHost}, -3, "Server name exceeds maximum length of 254 characters", "", "="},
        {one, kServer, {"2001:db8::123"}, 0, "", kHint,
         Record("UTC", 3, 2, 3, {{0, "ntp1.example.com"}, {0, "2001:db8::123"}})},
        // Hosts that are neither a name nor an address are refused.
        {base, kServer, {"010.1.2.3"}, -3, "Invalid server name (010.1.2.3), expecting a host name or an IP address",
         "", "="},
        {base, kPool, {"-rogue.example"}, -3,
         "Invalid server name (-rogue.example), expecting a host name or an IP address", "", "="},
        {base, kServer, {"\"a b\""}, -3, "Invalid server name (a b), expecting a host name or an IP address", "", "="},
        {base, kServer, {"host=x"}, -3, "invalid argument (host=x) for parameter (hostname)", "", "="},
        // Deleting by number or by host; the later entry moves up.
        {two, kDelete, {"1"}, 0, "", kHint, Record("UTC", 3, 2, 3, {{1, "pool.example.org"}})},
        {two, kDelete, {"pool.example.org"}, 0, "", kHint, one},
        {two, kDelete, {"0"}, -3, "Index 0 is out of range", "", "="},
        {two, kDelete, {"3"}, -3, "Index 3 is out of range", "", "="},
        {two, kDelete, {"0099999999999999999999"}, -3, "Index 99999999999999999999 is out of range", "", "="},
        {base, kDelete, {"1"}, -3, "Index 1 is out of range", "", "="},
        {two, kDelete, {"nosuch.example"}, -3, "NTP entry (nosuch.example) does not exist", "", "="},
        // The global time zone: a zone name, or "clear".
        {base, kGlobalTz, {"Europe/Berlin"}, 0, "", "", Record("Europe/Berlin", 0, 2, 3)},
        {base, kGlobalTz, {"clear"}, 0, "", "", Record("", 0, 2, 3)},
        {base, kGlobalTz, {"../../../etc/passwd"}, -3,
         "Invalid time zone (../../../etc/passwd), expecting a zone name such as Europe/Berlin or UTC", "", "="},
        {base, kGlobalTz, {"/etc/localtime"}, -3,
         "Invalid time zone (/etc/localtime), expecting a zone name such as Europe/Berlin or UTC", "", "="},
        {base, kGlobalTz, {"Mars/Olympus_Mons"}, -3,
         "Invalid time zone (Mars/Olympus_Mons), expecting a zone name such as Europe/Berlin or UTC", "", "="},
        {base, kGlobalTz, {"Europe"}, -3,
         "Invalid time zone (Europe), expecting a zone name such as Europe/Berlin or UTC", "", "="},
        {"", kGlobalTz, {"UTC"}, -1, "Unable to read time configuration", "", ""},
        // Trailer ids: decimal digits within their fields.
        {base, kGroupId, {"15"}, 0, "", "", Record("UTC", 0, 15, 3)},
        {base, kGroupId, {"0"}, 0, "", "", Record("UTC", 0, 0, 3)},
        {base, kGroupId, {"16"}, -3, "Group ID expects a number (0-15)", "", "="},
        {base, kGroupId, {"7a"}, -3, "Group ID expects a number (0-15)", "", "="},
        {base, kGroupId, {"-1"}, -3, "Group ID expects a number (0-15)", "", "="},
        {base, kGroupId, {"4294967311"}, -3, "Group ID expects a number (0-15)", "", "="},
        {base, kBoxId, {"31"}, 0, "", "", Record("UTC", 0, 2, 31)},
        {base, kBoxId, {"32"}, -3, "Box ID expects a number (0-31)", "", "="},
        {base, kBoxId, {}, -3, "Missing required command arguments", "", "="},
        {base, kBoxId, {"x=1"}, -3, "invalid argument (x=1) for parameter (box-id value)", "", "="},
    };
    for (const auto& c : cases) {
        // Each case starts from its own file and not from what the case before left. The result is
        // ignored because the file may not exist.
        std::remove(root_.path(kTimeFile).c_str());
        if (!c.before.empty()) root_.writeFile(kTimeFile, c.before);
        const Outcome o = run(c.row, c.words);
        const std::string label = std::to_string(c.row) + " " + ::testing::PrintToString(c.words);
        EXPECT_EQ(o.result, c.result) << label << ": " << o.error;
        EXPECT_EQ(o.error, c.error) << label;
        EXPECT_EQ(o.out, c.out) << label;
        // "=" demands the very bytes written before the run, so a refused command may not even
        // reformat the file. Where before and after are both empty, a failed command must not have
        // created a file with content.
        EXPECT_EQ(root_.readFile(kTimeFile), c.after == "=" ? c.before : c.after) << label;
    }
}

TEST_F(TimeSettings, GlobalTimeZoneIsAppliedToTheSession) {
    // The file has to exist first, since the command fails with -1 when there is none to read.
    root_.writeFile(kTimeFile, Record("UTC", 0, 0, 0));
    ASSERT_EQ(run(kGlobalTz, {"America/Chicago"}).result, 0);
    ASSERT_NE(std::getenv("TZ"), nullptr);
    EXPECT_STREQ(std::getenv("TZ"), "America/Chicago");
    ASSERT_EQ(run(kGlobalTz, {"clear"}).result, 0);
    // "clear" removes the variable altogether; an empty TZ would still be found by getenv and fail
    // here.
    EXPECT_EQ(std::getenv("TZ"), nullptr);
}

TEST_F(TimeSettings, ShowCommands) {
    // Group 9 and box 17 are there to show that the time display leaves them out; the exact
    // comparison below would catch them.
    root_.writeFile(kTimeFile, Record("Europe/Berlin", 3, 9, 17, {{0, "ntp1.example.com"}, {1, "pool.example.org"}}));
    root_.writeFile("/var/kelsh/tester.cfg", "tz=Asia/Tokyo\n");
    // Fixes the zone in which the clock is printed, as the length check below counts on the three
    // letters of UTC. tzset makes the C library take up the changed variable.
    setenv("TZ", "UTC", 1);
    tzset();
    Outcome o = run(kShowTime, {});
    ASSERT_EQ(o.result, 0) << o.error;
    // Makes sure that the 13 characters of "System time: " can be cut off and that something
    // follows them.
    ASSERT_GT(o.out.size(), 13u);
    EXPECT_EQ(o.out.substr(0, 13), "System time: ");
    const size_t line = o.out.find('\n');
    ASSERT_NE(line, std::string::npos);
    // The clock reading differs on each run, so only the length of the line is compared. The date
    // shown is a sample of the fixed-width form.
    EXPECT_EQ(line, std::string("System time: 01/02/2026 10:00:00 UTC").size()) << o.out;
    // From the second line on the output does not depend on the clock and is compared exactly. The
    // global zone comes from the settings file and the user's from tester.cfg.
    EXPECT_EQ(o.out.substr(line + 1),
              "Global TZ:   Europe/Berlin\n"
              "User TZ:     Asia/Tokyo\n"
              "Time source: NTP\n"
              "\nNTP servers:\n"
              "  [ 1] server: ntp1.example.com\n"
              "  [ 2] server pool: pool.example.org\n");
    EXPECT_EQ(run(kShowTime, {"now"}).result, -3);

    // A file with most keys missing is still accepted: source 7 has no text and shows as
    // undefined, and without NTP keys the list counts as empty.
    root_.writeFile(kTimeFile, "source=7\ntz=\n");
    o = run(kShowTime, {});
    EXPECT_NE(o.out.find("Time source: <undefined>\n\nNTP servers:\n  No servers defined\n"), std::string::npos)
        << o.out;

    root_.writeFile(kTimeFile, Record("UTC", 0, 9, 17));
    o = run(kShowTrailer, {});
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.out, "Timestamp trailer global settings:\n  Group ID: 9\n  Box ID:   17\n");

    // Unlike a sparse file, an absent one is an error.
    std::remove(root_.path(kTimeFile).c_str());
    o = run(kShowTrailer, {});
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.error, "error reading time configuration");
    // The environment belongs to the whole process, so the zone set above would otherwise reach
    // tests that run later.
    unsetenv("TZ");
}

}  // namespace
