// The status commands on a terminal against the real daemon and switch
// board: the port table after frames were fed to the board, clearing the
// counters, the alert list and clearing alerts, and alerts and fault changes
// that arrive while the session is idle.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "capture_file.h"
#include "kelsh.h"
#include "shell_fixture.h"
#include "test_frames.h"

namespace {

using namespace std::chrono_literals;
using kelshtest::kAdmin;
using tavixtest::RunTranscript;

// Drives kelsh on a pseudo-terminal and compares its screen with expected text, while the test
// itself changes what there is to show: frames fed to the board, alerts written through the
// library, faults set on the board. StatusShell adds the test's own connection to the daemon and
// the helpers. Counter tests call activatePassThrough, then feed, then waitForTotals, and only
// then read the table, because counts arrive with a delay. Screen checks set a mark, type, wait
// until the prompt is back and read the text since the mark.
constexpr uint64_t kT0 = 1700000000ull * 1000000000ull;

// A test opens the connection only if it needs one, at most once, either through connect or
// through activatePassThrough, which calls it; a second call would overwrite an open handle.
class StatusShell : public kelshtest::ShellTest {
protected:
    // Drops the shortened second of the base class, so the board runs with its default options.
    // This works in the constructor because SetUp, which runs later, is what passes the options to
    // the board.
    StatusShell() { boardArgs_.clear(); }
    void TearDown() override {
        // The connection is closed before the base class stops the daemon at its other end.
        if (handleOpen_) ShutdownTavix(&handle_);
        kelshtest::ShellTest::TearDown();
    }

    void connect() {
        // A failed assertion leaves only this helper, not the calling test. The flag is set after
        // success, so TearDown never shuts down a handle that was not opened.
        ASSERT_EQ(InitTavix(&handle_), 1);
        handleOpen_ = true;
    }

    // Port 1 (network) passes everything to port 13 (tool).
    void activatePassThrough() {
        connect();
        auto layout = std::make_unique<TapLayout>(tavixtest::MakeLayout("counts"));
        tavixtest::AddConnection(*layout, 1, 0, 1, 13);
        ASSERT_EQ(SaveTapLayout(layout.get()), 1);
        char text[TAP_ACTIVATE_ERROR_SIZE] = {};
        // The buffer receives the reason for a refusal, which the failure message then prints.
        ASSERT_EQ(SetActiveTapLayout(&handle_, layout.get(), text), 1) << text;
        // The totals of a port that changed kind restart once a sample of
        // the ring shows the new kind: frames are fed after that.
        ASSERT_TRUE(tavixtest::WaitUntil(
            [&] {
                // The counts are opened anew on each round and closed again on every path that
                // opened them; if they cannot be opened yet, the round counts as not settled.
                HWCountsHandle* counts = OpenCurrentHWCounts(&handle_);
                if (counts == nullptr) return false;
                const HWCountsSample* newest = CurrentHWCounts(counts);
                const PhyPortCumulative* c = CurrentPhyPortCumulative(counts);
                // The arrays start at 0, so index 12 is port 13. The low three bits of kind must
                // be 1, the value of a tool port, whatever the higher bits hold: 9 & 7 is 1 and
                // passes too. Both the newest sample and the totals must show it, and both are
                // read before the counts are closed.
                const bool settled = newest != nullptr && c != nullptr && (newest->ports[12].kind & 7) == 1 &&
                                     (c[12].kind & 7) == 1;
                CloseHWCounts(counts);
                return settled;
            },
            20s));
    }

    // count frames of length bytes into network port 1, 1 ms apart.
    void feed(int count, size_t length) {
        std::vector<tavixtest::CaptureRecord> frames;
        for (int i = 0; i < count; ++i) {
            auto bytes = tavixtest::FrameBuilder()
                             .Ether({0, 0x11, 0x22, 0x33, 0x44, 0x55}, {0, 0x66, 0x77, 0x88, 0x99, 0xaa})
                             .Type(0x0800)
                             .Ipv4({10, 0, 0, 1}, {10, 0, 0, 2}, 17)
                             .Udp(5000, 53)
                             .Build(length);
            // Times are in nanoseconds: frame 0 carries kT0, frame 1 carries kT0 + 1000000, and so
            // on.
            frames.push_back({bytes, kT0 + static_cast<uint64_t>(i) * 1000000});
        }
        const std::string path = root_->dir() + "/frames.pcap";
        ASSERT_TRUE(tavixtest::WriteCaptureFile(path, frames));
        // The reply confirms the number of frames taken, for example "fed 10" and then "ok". It
        // says nothing about the counters, so waitForTotals has to follow before a table is read.
        EXPECT_EQ(board_->control("feed 1 " + path), "fed " + std::to_string(count) + "\nok\n");
    }

    // Waits until the totals of ports 1 and 13 are as given and port 13
    // counts as a tool port.
    ::testing::AssertionResult waitForTotals(uint64_t in, uint64_t out) {
        // Keeps the last totals read, so that the failure message can tell how far the counts got.
        PhyPortCumulative last[2] = {};
        const bool seen = tavixtest::WaitUntil(
            [&] {
                HWCountsHandle* counts = OpenCurrentHWCounts(&handle_);
                if (counts == nullptr) return false;
                const PhyPortCumulative* c = CurrentPhyPortCumulative(counts);
                if (c != nullptr) {
                    // Copied before the close, because the comparison below runs after it. A round
                    // without totals leaves the earlier copy in place and is not accepted.
                    last[0] = c[0];
                    last[1] = c[12];
                }
                CloseHWCounts(counts);
                // Matching packet totals are not enough: the tables are compared with a
                // utilization of 0.00%, so the wait goes on until the load caused by the frames
                // has fallen back to 0.
                return c != nullptr && last[0].packets == in && last[1].packets == out && (last[1].kind & 7) == 1 &&
                       last[0].utilPct == 0 && last[1].utilPct == 0;
            },
            15s);
        if (seen) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "port 1: " << last[0].packets << " packets, util " << last[0].utilPct
                                             << "; port 13: kind " << int(last[1].kind) << ", " << last[1].packets
                                             << " packets, util " << last[1].utilPct;
    }

    // Types a command line and waits for the prompt after its output: the
    // screen from the command's row on.
    std::string run(tavixtest::PtySession& shell, const std::string& line, const std::string& prompt) {
        // The row the cursor is on becomes the expected start of the output, so the shell must
        // already be at its prompt when run is called. With "LUMORA>" and "show port" the echo is
        // "LUMORA> show port".
        const std::string echo = shell.cursorLine() + " " + line;
        shell.mark();
        shell.type(line + "\r");
        const bool done = shell.waitUntil([&] {
            const std::string text = shell.sinceMark();
            // The text must begin with the echoed command and end with the prompt on a row of its
            // own. The length test comes first and keeps the subtraction below from wrapping. For
            // "LUMORA>", 7 characters, the comparison starts 8 from the end, at the line break.
            // The prompt is the one expected afterwards, so "enable" starts at "LUMORA>" and is
            // finished at "LUMORA#".
            return text.rfind(echo, 0) == 0 && text.size() > echo.size() + prompt.size() &&
                   text.compare(text.size() - prompt.size() - 1, std::string::npos, "\n" + prompt) == 0;
        });
        // Only an expectation, so the caller still gets the text and its own comparison fails with
        // it.
        EXPECT_TRUE(done) << line << ":\n" << shell.sinceMark();
        return shell.sinceMark();
    }

    // The full port table is 86 characters wide and has 24 port rows below its heading, too much
    // for the 80 by 24 terminal of startShell. USER names the administrator, so the shell starts
    // without a login prompt.
    std::unique_ptr<tavixtest::PtySession> wideShell() {
        return std::make_unique<tavixtest::PtySession>(std::vector<std::string>{KELSH_PROGRAM}, 160, 60,
                                                       std::vector<std::pair<std::string, std::string>>{
                                                           {"USER", kAdmin}});
    }

    TavixHandle handle_{};
    bool handleOpen_ = false;
};

TEST_F(StatusShell, PortTableAfterFramesAndClearingCounters) {
    activatePassThrough();
    // 10 frames of 100 bytes are 1000 bytes and 8000 bits, which the tables show as 1.00k and
    // 8.00k.
    feed(10, 100);
    ASSERT_TRUE(waitForTotals(10, 10));
    auto shell = wideShell();
    ASSERT_TRUE(shell->waitForText("LUMORA>"));
    // The text wait is met by a prompt anywhere on the screen; run also needs the cursor to stand
    // on that row.
    ASSERT_TRUE(shell->waitUntil([&] { return shell->cursorLine() == "LUMORA>"; }));

    // Both ports share these rows because every frame that enters port 1 leaves through port 13.
    // They differ in the rows after it: the network port has no dropped bytes or bits, the tool
    // port no errors, and "---" stands in their place.
    const std::string block =
        "Type      1Gbps/Fiber\n"
        "Status      Connected\n"
        "Pkts               10\n"
        "Bytes           1.00k\n"
        "Bits            8.00k\n"
        "Util            0.00%\n"
        "DropPkts            0\n";
    // Compared as a whole, from the echoed command to the next prompt, so an additional or missing
    // line fails too.
    EXPECT_EQ(run(*shell, "show port 1,13 view=list", "LUMORA>"),
              "LUMORA> show port 1,13 view=list\n"
              "Physical port status and cumulative counts\n"
              "\n"
              "P01(N)          Value\n"
              "--------- -----------\n" +
                  block +
                  "DropBytes         ---\n"
                  "DropBits          ---\n"
                  "Errors              0\n"
                  "\n"
                  "P13(T)          Value\n"
                  "--------- -----------\n" +
                  block +
                  "DropBytes           0\n"
                  "DropBits            0\n"
                  "Errors            ---\n"
                  "\n\n"
                  "LUMORA>");

    // The row view of every port and every field; every line ends in a blank.
    const std::string table = run(*shell, "show port", "LUMORA>");
    EXPECT_NE(table.find("\n\nPort          Type    Status Pkts Bytes  Bits  Util DropPkts DropBytes DropBits Errors\n"
                         "------ ----------- --------- ---- ----- ----- ----- -------- --------- -------- ------\n"
                         "P01(N) 1Gbps/Fiber Connected   10 1.00k 8.00k 0.00%        0       ---      ---      0\n"
                         "P02(N) 1Gbps/Fiber Connected    0     0     0 0.00%        0       ---      ---      0\n"),
              std::string::npos)
        << table;
    EXPECT_NE(table.find("\nP12(N) 1Gbps/Fiber Connected    0     0     0 0.00%        0       ---      ---      0\n"
                         "P13(T) 1Gbps/Fiber Connected   10 1.00k 8.00k 0.00%        0         0        0    ---\n"),
              std::string::npos)
        << table;
    EXPECT_NE(table.find("\nP24(T) 1Gbps/Fiber Connected    0     0     0 0.00%        0         0        0    ---\n\n"),
              std::string::npos)
        << table;
    // The screen text compared above has no blanks at the line ends, so the trailing blank can
    // only be seen in the raw bytes. They are those of "show port", since run set the mark just
    // before typing it.
    const std::string raw = shell->rawSinceMark();
    EXPECT_NE(raw.find("DropBits Errors \r\n------ "), std::string::npos) << raw;
    EXPECT_NE(raw.find("-------- ------ \r\nP01(N) "), std::string::npos) << raw;
    EXPECT_NE(raw.find("      ---      0 \r\nP02(N) "), std::string::npos) << raw;

    // Port 1 cleared: port 13 keeps its totals.
    run(*shell, "enable", "LUMORA#");
    // Clearing is done at the "LUMORA#" prompt, which is why "enable" comes first.
    run(*shell, "clear port 1", "LUMORA#");
    EXPECT_NE(run(*shell, "show port 1,13 view=column fields=Pkts,Util", "LUMORA#")
                  .find("\n\nValue P01(N) P13(T)\n"
                        "----- ------ ------\n"
                        "Pkts       0     10\n"
                        "Util   0.00%  0.00%\n\n"),
              std::string::npos)
        << shell->sinceMark();
    // Port 13 still had its 10 packets after port 1 was cleared, so the 0 below is the work of
    // "all".
    run(*shell, "clear port all", "LUMORA#");
    EXPECT_NE(run(*shell, "show port 13 fields=Pkts", "LUMORA#").find("\nPort   Pkts\n------ ----\nP13(T)    0\n"),
              std::string::npos)
        << shell->sinceMark();

    // New frames count from zero again.
    feed(3, 64);
    // Without the clearing the totals would be 10 + 3 = 13. They are read through the test's own
    // connection, so the wait also shows that clearing is not limited to the shell's view.
    ASSERT_TRUE(waitForTotals(3, 3));
    // 3 frames of 64 bytes are 192 bytes, printed without a unit.
    EXPECT_NE(run(*shell, "show port 1 fields=Pkts,Bytes", "LUMORA#").find("\nP01(N)    3   192\n"),
              std::string::npos)
        << shell->sinceMark();
}

TEST_F(StatusShell, PortOptionErrorsAndRefresh) {
    auto shell = wideShell();
    // Each entry gives the keys to type and the text to wait for; the first types nothing and
    // waits for the prompt. The "show port" mistakes are made at "LUMORA>", the "clear port" ones
    // after "enable".
    ASSERT_TRUE(RunTranscript(*shell, {
        {"", "LUMORA>", true},
        {"show port 25\r", "Argument Error: Invalid PortList value (25)"},
        {"show port view=row 1-3\r", "Argument Error: expecting Id=Value format parsing option (1-3)"},
        {"show port refresh=abc\r", "Argument Error: unsupported value (abc) with Id (refresh)"},
        {"show port refresh=86400\r", "Argument Error: unsupported value (86400) with Id (refresh), expecting (0-3600)"},
        {"show port colour=red\r", "Argument Error: unsupported Id (colour)"},
        {"enable\r", "LUMORA#"},
        {"clear port 0-30\r", "Argument Error: invalid port list"},
        {"clear port\r", "Argument Error: missing option (PortList|all)"},
        {"clear port 1 2\r", "Argument Error: Unexpected command arguments: 2"},
    }));
    ASSERT_TRUE(shell->waitUntil([&] { return shell->cursorLine() == "LUMORA#"; }));
    connect();
    // No frames are fed here: the refresh test needs totals to exist, whatever their values.
    ASSERT_TRUE(tavixtest::WaitUntil(
        [&] {
            HWCountsHandle* counts = OpenCurrentHWCounts(&handle_);
            const bool valid = CurrentPhyPortCumulative(counts) != nullptr;
            CloseHWCounts(counts);
            return valid;
        },
        20s));
    // A refresh redraws the table until a key is pressed; the key stays for
    // the line editor.
    shell->mark();
    shell->type("show port 1 fields=Pkts refresh=1\r");
    ASSERT_TRUE(shell->waitForRaw("Press any key to stop refresh")) << shell->rawSinceMark();
    // With redraws a second apart, 2.5 s hold the first table and about two more. Two are enough
    // to prove a redraw, which leaves room for a slow machine.
    shell->pump(2500ms);
    const std::string raw = shell->rawSinceMark();
    size_t heads = 0;
    // Headings are counted in the raw bytes, which keep every redraw, whereas the screen may show
    // just the latest. Each search starts one character after the last hit, so no heading is
    // counted twice.
    for (size_t at = raw.find("Physical port status"); at != std::string::npos;
         at = raw.find("Physical port status", at + 1)) {
        ++heads;
    }
    EXPECT_GE(heads, 2u) << raw;
    // No return is typed. If ending the refresh used up the key, the row would stay at "LUMORA#"
    // without the x.
    shell->type("x");
    EXPECT_TRUE(shell->waitUntil([&] { return shell->cursorLine() == "LUMORA# x"; })) << shell->cursorLine();
}

TEST_F(StatusShell, AlertsListedAndCleared) {
    // Written before the shell starts, in the order in which the list is expected to number them:
    // 1, 2 and 3.
    ASSERT_EQ(WriteAlert(ALERT_SEV_INFO, "%s", "Layout loaded"), 1);
    ASSERT_EQ(WriteAlert(ALERT_SEV_WARNING, "%s", "Fan running slow"), 1);
    ASSERT_EQ(WriteAlert(ALERT_SEV_ERROR, "%s", "Port 3 SFP failed"), 1);
    auto shell = wideShell();
    ASSERT_TRUE(shell->waitForText("LUMORA>"));
    ASSERT_TRUE(shell->waitUntil([&] { return shell->cursorLine() == "LUMORA>"; }));
    std::string list = run(*shell, "show system alerts", "LUMORA>");
    EXPECT_NE(list.find("\n\nSystem Alert Notifications\n\n"
                        "[ID]           Date/Time           Status                Description\n"
                        "----- --------------------------- -------- ------------------------------------------\n"
                        "[  1] "),
              std::string::npos)
        << list;
    EXPECT_NE(list.find(" UTC  Info    Layout loaded\n[  2] "), std::string::npos) << list;
    EXPECT_NE(list.find(" UTC  Warning Fan running slow\n[  3] "), std::string::npos) << list;
    EXPECT_NE(list.find(" UTC  Error   Port 3 SFP failed\n"), std::string::npos) << list;

    EXPECT_NE(run(*shell, "show system alerts now", "LUMORA>").find("Argument Error: Unexpected command arguments: now"),
              std::string::npos);
    run(*shell, "enable", "LUMORA#");
    // The remaining alerts keep their ids: the list below goes from "Layout loaded" straight to [
    // 3].
    run(*shell, "clear alert 2", "LUMORA#");
    list = run(*shell, "show system alerts", "LUMORA#");
    EXPECT_EQ(list.find("Fan running slow"), std::string::npos) << list;
    EXPECT_NE(list.find("Layout loaded\n[  3] "), std::string::npos) << list;

    // Ids that name no alert are no error.
    EXPECT_EQ(run(*shell, "clear alert 3,5-7", "LUMORA#"), "LUMORA# clear alert 3,5-7\n\nLUMORA#");
    EXPECT_NE(run(*shell, "clear alert two", "LUMORA#").find("Argument Error: error in AlertID list"), std::string::npos);
    EXPECT_NE(run(*shell, "clear alert", "LUMORA#").find("Argument Error: missing option (AlertID|AlertIDList|all)"),
              std::string::npos);
    EXPECT_NE(run(*shell, "clear alert 1 2", "LUMORA#").find("Argument Error: Unexpected command arguments: 2"),
              std::string::npos);
    // "clear alert 1 2" was refused as a whole: alert 1 is still listed and is now the last row
    // before the prompt.
    list = run(*shell, "show system alerts", "LUMORA#");
    EXPECT_EQ(list.find("Port 3 SFP failed"), std::string::npos) << list;
    EXPECT_NE(list.find("Layout loaded\n\nLUMORA#"), std::string::npos) << list;

    run(*shell, "clear alert all", "LUMORA#");
    list = run(*shell, "show system alerts", "LUMORA#");
    // In an empty list the prompt follows the ruled line after one empty line, with no row between
    // them.
    EXPECT_NE(list.find("------------------------------------------\n\nLUMORA#"), std::string::npos) << list;
    EXPECT_EQ(list.find("[  1]"), std::string::npos) << list;
}

// Each notice shows only the alerts newer than those already shown.
TEST_F(StatusShell, AlertsArrivingWhileIdleAreShownOnce) {
    auto shell = wideShell();
    ASSERT_TRUE(shell->waitForText("LUMORA>"));
    // The events are sent over the test's own connection, not by the shell under test.
    connect();
    shell->mark();
    ASSERT_EQ(WriteAlert(ALERT_SEV_WARNING, "%s", "First alert"), 1);
    // The event goes out after the alert is written, so the shell finds the new alert when it
    // looks.
    ForwardNewAlertEvent(&handle_);
    ASSERT_TRUE(shell->waitForText("Warning First alert")) << shell->screen().text();
    // The first notice has to be finished before the next mark is set; otherwise its rest could
    // count as part of the second.
    ASSERT_TRUE(shell->waitUntil([&] { return shell->cursorLine() == "LUMORA>"; }));
    // Alerts are told apart by their millisecond: the second is written in a
    // later one than the first.
    const uint64_t firstWritten = GetTimeMs();
    // The clock was read after the first alert had been shown, so once it has moved past that
    // value the second alert is certain to get a later millisecond.
    ASSERT_TRUE(tavixtest::WaitUntil([&] { return GetTimeMs() > firstWritten; }));
    shell->mark();
    ASSERT_EQ(WriteAlert(ALERT_SEV_ERROR, "%s", "Second alert"), 1);
    ForwardNewAlertEvent(&handle_);
    ASSERT_TRUE(shell->waitForText("Error   Second alert")) << shell->screen().text();
    EXPECT_TRUE(shell->waitUntil([&] { return shell->cursorLine() == "LUMORA>"; }));
    const std::string notice = shell->sinceMark();
    EXPECT_NE(notice.find("System Alert Notifications"), std::string::npos) << notice;
    EXPECT_EQ(notice.find("First alert"), std::string::npos) << notice;
    // A new-alert event with nothing newer prints the header and no row.
    shell->mark();
    ForwardNewAlertEvent(&handle_);
    // Both earlier notices have an alert row between the ruled line and the prompt, so they cannot
    // satisfy this wait.
    ASSERT_TRUE(shell->waitForText("------------------------------------------\n\nLUMORA>")) << shell->screen().text();
    // The small letter matters: " alert" matches "First alert" and "Second alert" but not the
    // heading "System Alert Notifications".
    EXPECT_EQ(shell->sinceMark().find(" alert"), std::string::npos) << shell->sinceMark();
}

TEST_F(StatusShell, FaultChangesWhileIdleAndTheFaultsListing) {
    auto shell = wideShell();
    ASSERT_TRUE(shell->waitForText("LUMORA>"));
    ASSERT_TRUE(shell->waitUntil([&] { return shell->cursorLine() == "LUMORA>"; }));
    shell->mark();
    // The value is a hexadecimal bit mask: 0a is 02 for the temperature plus 08 for the system
    // fan.
    ASSERT_TRUE(board_->ok("faults 0a"));  // temperature and system fan
    // The fan line is the second of the two, so the temperature line has been printed when this
    // wait ends.
    ASSERT_TRUE(shell->waitForText("System fault status has changed, System fan fault!", 15s))
        << shell->screen().text();
    ASSERT_TRUE(shell->waitUntil([&] { return shell->cursorLine() == "LUMORA>"; }));
    EXPECT_NE(shell->sinceMark().find("\nSystem Event Notifications\n" + std::string(85, '-') +
                                      "\nSystem fault status has changed, Temperature fault!\n"
                                      "System fault status has changed, System fan fault!\n"),
              std::string::npos)
        << shell->sinceMark();

    // The listing names the same two faults as the notice, but by their bare names and each with
    // its date and time.
    const std::string listing = run(*shell, "show system faults", "LUMORA>");
    EXPECT_NE(listing.find("\n\nSystem Faults\n\n"
                           "      Date/Time                          Description\n"
                           "----------------------- ------------------------------------------\n"),
              std::string::npos)
        << listing;
    EXPECT_NE(listing.find(" UTC Temperature\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find(" UTC System fan\n"), std::string::npos) << listing;

    // The fan recovers: the notice names the cleared fault only.
    shell->mark();
    // From 0a to 02 only the bit 08 goes away. The temperature bit stays set, and as it did not
    // change, the notice must not mention it.
    ASSERT_TRUE(board_->ok("faults 02"));
    ASSERT_TRUE(shell->waitForText("System fault status has changed, System fan fault cleared.", 15s))
        << shell->screen().text();
    // The prompt is awaited before the check for absent text, so that the whole notice is on the
    // screen by then.
    EXPECT_TRUE(shell->waitUntil([&] { return shell->cursorLine() == "LUMORA>"; }));
    EXPECT_EQ(shell->sinceMark().find("Temperature"), std::string::npos) << shell->sinceMark();

    EXPECT_NE(run(*shell, "show system faults extra", "LUMORA>").find("Argument Error: Unexpected command arguments: extra"),
              std::string::npos);
}

}  // namespace
