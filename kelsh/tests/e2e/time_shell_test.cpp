// The time and trailer commands on a terminal against the real daemon and
// switch board: each setting command and the exact time settings file it
// leaves, its restart hint and audit line, the clock set by hand reaching the
// board, and the restart of the time service handing the settings on.
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "kelsh.h"
#include "platform_stubs.h"
#include "shell_fixture.h"

namespace {

using kelshtest::kAdmin;
using tavixtest::RunTranscript;

constexpr char kTimeFile[] = "/var/hwconfig/oxtime.cfg";
// Printed after changes to the NTP list. Changing the source, the trailer ids or a zone prints no
// such hint.
constexpr char kHint[] = "Restart the time subsystem to apply changes when finished.";

std::string Record(const std::string& tz, int source, int group, int box, const std::vector<std::string>& ntp = {}) {
    std::string text = "tz=" + tz + "\nsource=" + std::to_string(source) + "\ngroupId=" + std::to_string(group) +
                       "\nboxId=" + std::to_string(box) + "\nntp.sourceCount=" + std::to_string(ntp.size()) + "\n";
    for (size_t i = 0; i < ntp.size(); ++i) {
        const std::string key = "ntp.source" + std::to_string(i);
        text += key + ".type=" + ntp[i].substr(0, 1) + "\n" + key + ".host=" + ntp[i].substr(2) + "\n";
    }
    return text;
}

class TimeShell : public kelshtest::ShellTest {
protected:
    void SetUp() override {
        kelshtest::ShellTest::SetUp();
        // A failed ASSERT in the base returns from the base's SetUp() only, so without this check
        // the code below would go on with a root that may not exist.
        if (HasFatalFailure()) return;
        tavixtest::InstallPlatformStubs(*root_);
        // A known starting record, written before the shell starts, lets the tests compare the
        // whole file and not just single keys.
        root_->writeFile(kTimeFile, Record("UTC", 0, 0, 0));
        // The terminal is 160 columns wide so that long error messages stay on one line and can be
        // matched as one string.
        shell_ = std::make_unique<tavixtest::PtySession>(std::vector<std::string>{KELSH_PROGRAM}, 160, 40,
                                                         std::vector<std::pair<std::string, std::string>>{
                                                             {"USER", kAdmin}});
        ASSERT_TRUE(shell_->waitForText("LUMORA>"));
        // run() builds its echo from the cursor line, so the prompt must be complete before the
        // first command.
        ASSERT_TRUE(shell_->waitUntil([&] { return shell_->cursorLine() == "LUMORA>"; }));
        // Works across the mode change: the echo is taken from the present "LUMORA>" prompt, while
        // the end is recognised by "LUMORA#".
        run("enable");
    }

    // Types a command and waits for the next prompt; what the command printed
    // between its line and that prompt.
    std::string run(const std::string& line) {
        // Has to be read before typing, while the cursor line still holds the bare prompt, as in
        // "LUMORA# show general time".
        const std::string echo = shell_->cursorLine() + " " + line + "\n";
        shell_->mark();
        shell_->type(line + "\r");
        // Finished when the text starts with the echoed line and ends with a new prompt, whose
        // length is 7. The size test comes first because the subtraction would wrap round on
        // shorter text, and it keeps the prompt inside the echo from counting as the new one.
        const bool done = shell_->waitUntil([&] {
            const std::string text = shell_->sinceMark();
            return text.rfind(echo, 0) == 0 && text.size() >= echo.size() + 7 &&
                   text.compare(text.size() - 7, 7, "LUMORA#") == 0;
        });
        EXPECT_TRUE(done) << line << ":\n" << shell_->sinceMark();
        const std::string text = shell_->sinceMark();
        // Cuts off the echo and the final prompt, so a command that prints just an empty line
        // gives "\n". After a time-out the whole text is returned, for the caller's own check to
        // show.
        return done ? text.substr(echo.size(), text.size() - echo.size() - 7) : text;
    }
    std::string file() const { return root_->readFile(kTimeFile); }

    std::unique_ptr<tavixtest::PtySession> shell_;
};

TEST_F(TimeShell, SourceAndClock) {
    EXPECT_EQ(run("system general time source NTP"), "System time source changed to NTP\n\n");
    // NTP is stored as 3 and NONE as 0. The change is in the file at once, without a restart.
    EXPECT_EQ(file(), Record("UTC", 3, 0, 0));
    EXPECT_TRUE(sink_->waitForText("Changed time source to NTP"));
    // Source names are matched by case: "gps" is refused although GPS is on the list.
    EXPECT_NE(run("system general time source gps").find(
                  "Argument Error: unsupported value (gps) with Id (time source), expecting (NONE|IEEE-1588|GPS|NTP)"),
              std::string::npos);

    // The clock is set only while no time source runs.
    EXPECT_NE(run("system general time set \"01/02/2026 03:04:05\"")
                  .find("Argument Error: Time source is set to NTP. It must be set to NONE in order to set time."),
              std::string::npos);
    run("system general time source NONE");
    EXPECT_EQ(file(), Record("UTC", 0, 0, 0));
    // In turn: seconds missing, text after the time, a day February does not have, and a month 13.
    // The format and the calendar are both checked.
    for (const char* bad : {"\"01/02/2026 03:04\"", "\"01/02/2026 03:04:05 x\"", "\"02/30/2026 03:04:05\"",
                            "\"13/02/2026 03:04:05\""}) {
        EXPECT_NE(run(std::string("system general time set ") + bad)
                      .find("Argument Error: Invalid date/time format, expects: MM/DD/YYYY HH:MM:SS"),
                  std::string::npos)
            << bad;
    }
    // Without quotes the date and the time are two arguments, and the command takes one.
    EXPECT_NE(run("system general time set 01/02/2026 03:04:05").find("Argument Error: Unexpected command arguments"),
              std::string::npos);

    // In the session's zone (UTC here), as the board's time at its next pulse.
    EXPECT_EQ(run("system general time set \"01/02/2026 03:04:05\""), "\n");
    // tm counts years from 1900 and months from 0, and timegm() reads the fields as UTC whatever
    // zone the test machine is in.
    struct tm when {};
    when.tm_year = 2026 - 1900;
    when.tm_mon = 0;
    when.tm_mday = 2;
    when.tm_hour = 3;
    when.tm_min = 4;
    when.tm_sec = 5;
    const uint64_t seconds = static_cast<uint64_t>(timegm(&when));
    // 946684800 is the Unix time of the start of 2000 in UTC. The extra second is there because
    // the value takes effect at the next pulse, and the factor turns seconds into nanoseconds:
    // 820638245 s since 2000 becomes 820638246000000000.
    const uint64_t sinceEpoch2000 = (seconds - 946684800 + 1) * 1000000000ull;
    EXPECT_TRUE(board_->waitForCommand("0xE0 time absolute=" + std::to_string(sinceEpoch2000)))
        << ::testing::PrintToString(board_->commands());
}

TEST_F(TimeShell, NtpServersAndTheRestart) {
    EXPECT_EQ(run("system general time ntp add server ntp1.example.com"), std::string(kHint) + "\n\n");
    EXPECT_TRUE(sink_->waitForText("Added NTP server ntp1.example.com"));
    EXPECT_EQ(run("system general time ntp add pool 192.0.2.44"), std::string(kHint) + "\n\n");
    EXPECT_TRUE(sink_->waitForText("Added NTP server pool 192.0.2.44"));
    // Entries are kept in the order they were added.
    EXPECT_EQ(file(), Record("UTC", 0, 0, 0, {"0 ntp1.example.com", "1 192.0.2.44"}));
    EXPECT_NE(run("system general time ntp add server ntp3.example.com")
                  .find("Command Error: Cannot add more than 2 entries to the NTP server list"),
              std::string::npos);
    // The same host is refused even as the other type. The list is already full here, so this
    // message also shows that the duplicate test comes before the limit of 2.
    EXPECT_NE(run("system general time ntp add pool ntp1.example.com")
                  .find("Command Error: Entry with the same name (ntp1.example.com) already exists"),
              std::string::npos);

    // The time itself changes from run to run, so the 13 characters of the label are compared here
    // and everything from the zone onwards below.
    EXPECT_EQ(run("show general time").substr(0, 13), "System time: ");
    EXPECT_NE(run("show general time").find(" UTC\nGlobal TZ:   UTC\nUser TZ:\nTime source: NONE\n\nNTP servers:\n"
                                             "  [ 1] server: ntp1.example.com\n"
                                             "  [ 2] server pool: 192.0.2.44\n"),
              std::string::npos);

    // Deleting the first moves the pool up; then the pool goes by its name.
    EXPECT_EQ(run("system general time ntp delete 1"), std::string(kHint) + "\n\n");
    EXPECT_EQ(file(), Record("UTC", 0, 0, 0, {"1 192.0.2.44"}));
    // Positions count from 1 and close up after a deletion, so with one entry left 2 is already
    // out of range.
    EXPECT_NE(run("system general time ntp delete 2").find("Argument Error: Index 2 is out of range"),
              std::string::npos);
    EXPECT_EQ(run("system general time ntp delete 192.0.2.44"), std::string(kHint) + "\n\n");
    EXPECT_TRUE(sink_->waitForText("Removed NTP server pool 192.0.2.44"));
    EXPECT_EQ(file(), Record("UTC", 0, 0, 0));

    // A host that could not be a name or an address never reaches the file.
    EXPECT_NE(run("system general time ntp add server \"ntp.example.com\\nrestrict\"")
                  .find("Argument Error: Invalid server name"),
              std::string::npos);
    // Some address parsers read this short hexadecimal form as 127.0.0.1. The command takes it
    // neither as an address nor as a name.
    EXPECT_NE(run("system general time ntp add server 0x7f.1").find("Argument Error: Invalid server name (0x7f.1)"),
              std::string::npos);
    EXPECT_EQ(file(), Record("UTC", 0, 0, 0));

    // The restart hands the settings to the time service and the board
    // (which numbers the NTP source 1).
    run("system general time ntp add server ntp1.example.com");
    run("system general time source NTP");
    run("system general trailer group-id 7");
    run("system general trailer box-id 31");
    // All four changes are in the file before the restart, and none has overwritten another.
    EXPECT_EQ(file(), Record("UTC", 3, 7, 31, {"0 ntp1.example.com"}));
    EXPECT_EQ(run("show general trailer"), "Timestamp trailer global settings:\n  Group ID: 7\n  Box ID:   31\n\n");
    // Empties the board's command log, so that the wait below can be met only by what the restart
    // sends.
    board_->control("commands clear");
    EXPECT_EQ(run("system general time restart"), "Restarting time subsystem\n\n");
    EXPECT_TRUE(sink_->waitForText("Restarting time subsystem"));
    EXPECT_TRUE(board_->waitForCommand("0x80 time source=1 group=7 box=31"))
        << ::testing::PrintToString(board_->commands());
    // The restart also writes the time daemon's own configuration from the stored list.
    EXPECT_NE(root_->readFile("/var/hwconfig/ntpd.conf").find("ntp1.example.com"), std::string::npos);
}

TEST_F(TimeShell, TrailerIdsAndTimeZones) {
    EXPECT_EQ(run("system general trailer group-id 15"), "\n");
    EXPECT_EQ(run("system general trailer box-id 0"), "\n");
    // Both ends of the ranges are accepted, and setting one id leaves the other and the source as
    // they were.
    EXPECT_EQ(file(), Record("UTC", 0, 15, 0));
    EXPECT_NE(run("system general trailer group-id 16").find("Argument Error: Group ID expects a number (0-15)"),
              std::string::npos);
    EXPECT_NE(run("system general trailer box-id 32").find("Argument Error: Box ID expects a number (0-31)"),
              std::string::npos);
    // A number followed by other characters is refused as a whole and not read as 7.
    EXPECT_NE(run("system general trailer box-id 7a").find("Argument Error: Box ID expects a number (0-31)"),
              std::string::npos);
    EXPECT_EQ(file(), Record("UTC", 0, 15, 0));

    // The global zone is written and applied to this session at once.
    EXPECT_EQ(run("system general time localtz global Europe/Berlin"), "\n");
    EXPECT_EQ(file(), Record("Europe/Berlin", 0, 15, 0));
    std::string shown = run("show general time");
    EXPECT_NE(shown.find("\nGlobal TZ:   Europe/Berlin\n"), std::string::npos) << shown;
    const std::string berlin = shown.substr(0, shown.find('\n'));
    // Berlin shows CET in winter and CEST in summer, so either ending passes and the test holds
    // all year. The size is tested first because substr() throws when its start lies beyond the
    // end, as a wrapped subtraction would put it.
    EXPECT_TRUE(berlin.size() > 4 && (berlin.substr(berlin.size() - 4) == " CET" ||
                                      berlin.substr(berlin.size() - 5) == " CEST"))
        << berlin;
    EXPECT_NE(run("system general time localtz global ../../../etc/shadow").find("Argument Error: Invalid time zone"),
              std::string::npos);
    // A rule string in the POSIX style is refused too: the command wants a zone name such as
    // Europe/Berlin.
    EXPECT_NE(run("system general time localtz global CST6CDT5").find("Argument Error: Invalid time zone (CST6CDT5)"),
              std::string::npos);
    EXPECT_EQ(file(), Record("Europe/Berlin", 0, 15, 0));

    // A user's zone goes into that user's settings, by name or by id.
    EXPECT_EQ(run("system general time localtz user admin Asia/Tokyo"), "\n");
    EXPECT_EQ(root_->readFile("/var/kelsh/admin.cfg"), "timeout=600\ntz=Asia/Tokyo\nlanguage=en\n");
    shown = run("show general time");
    // The user's own zone wins over the global one for the time shown, while the global zone stays
    // in force for others and is still listed.
    EXPECT_NE(shown.find(" JST\nGlobal TZ:   Europe/Berlin\nUser TZ:     Asia/Tokyo\n"), std::string::npos) << shown;
    AuthApi api{};
    ASSERT_EQ(InitializeAuthApi(&api), 1);
    AuthUser admin{};
    // The numeric id comes from the authentication library, as the next command names the user by
    // number.
    ASSERT_EQ(LookupUserByName(&api, kAdmin, &admin, nullptr), 1);
    DestroyAuthApi(&api);
    EXPECT_EQ(run("system general time localtz user " + std::to_string(admin.id) + " America/New_York"), "\n");
    EXPECT_EQ(root_->readFile("/var/kelsh/admin.cfg"), "timeout=600\ntz=America/New_York\nlanguage=en\n");
    EXPECT_NE(run("system general time localtz user admin /etc/passwd").find("Argument Error: Invalid time zone"),
              std::string::npos);
    EXPECT_NE(run("system general time localtz user nobody UTC").find("undefined user name: nobody"),
              std::string::npos);
    EXPECT_EQ(run("system general time localtz user admin clear"), "\n");
    // Clearing empties the value and keeps the key, and the time-out and language are untouched.
    EXPECT_EQ(root_->readFile("/var/kelsh/admin.cfg"), "timeout=600\ntz=\nlanguage=en\n");
    EXPECT_EQ(run("system general time localtz global clear"), "\n");
    // A cleared global zone is stored as empty and does not fall back to the UTC the test began
    // with.
    EXPECT_EQ(file(), Record("", 0, 15, 0));
    EXPECT_NE(run("show general time").find("\nGlobal TZ:\nUser TZ:\nTime source: NONE\n"), std::string::npos);
}

}  // namespace
