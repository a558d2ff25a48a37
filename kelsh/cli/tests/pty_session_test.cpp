// The session on a real terminal: the test program (session_program.cpp)
// runs under a pseudo-terminal 80 columns wide, and each case types into it
// and reads the screen back, as a person at the console would.
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>

#include <memory>
#include <string>
#include <vector>

#include "pty_driver.h"
#include "temp_root.h"
#include "test_table.h"

namespace {

using tavixtest::PtySession;
using tavixtest::RunTranscript;
using tavixtest::TranscriptStep;

// Starts the session program under a pseudo-terminal, types bytes into it and checks the screen,
// the raw output, the bell count and the saved history. The program is another process, so a test
// first waits for something visible and only then reads the state; where nothing should appear it
// reads for a fixed time. Help files and history live in a temporary root that belongs to one
// test, so sessions opened in the same test share them while different tests do not.
class CliPty : public ::testing::Test {
protected:
    // The help files are written into a directory that must exist first, and both directories must
    // be there before a session starts.
    void SetUp() override {
        root_.makeDir("/usr/share/kelsh");
        root_.makeDir("/var/kelsh");
        clitest::WriteHelpFiles(root_.path("/usr/share/kelsh"));
    }
    // The session program with the test help files and history directory.
    std::vector<std::string> program(std::vector<std::string> extra) const {
        std::vector<std::string> argv = {CLI_SESSION_PROGRAM, "--help-dir", root_.path("/usr/share/kelsh"),
                                         "--history-dir", root_.path("/var/kelsh")};
        // The caller's options go last, after the two directories that every session here needs.
        argv.insert(argv.end(), extra.begin(), extra.end());
        return argv;
    }
    // A session logged in as "admin" at its first prompt.
    std::unique_ptr<PtySession> loggedIn(std::vector<std::string> extra = {}, int cols = 80) {
        // extra is a copy, so the login options can go in front without changing the caller's
        // list.
        extra.insert(extra.begin(), {"--user", "admin", "--logged-in"});
        auto pty = std::make_unique<PtySession>(program(extra), cols, 24);
        // An ASSERT cannot be used in a function that returns a value. A session that shows no
        // prompt is recorded as a failure and still handed back.
        EXPECT_TRUE(pty->waitForText("CLI>")) << pty->screen().text();
        return pty;
    }
    // Waits until the screen has rung the bell `count` times in all.
    static bool bells(PtySession& pty, int count) {
        // The count is a total since the session started, so callers read it beforehand and add
        // the rings they expect.
        return pty.waitUntil([&] { return pty.screen().bells() == count; });
    }

    // Belongs to the fixture, so it outlives the sessions declared in a test body, and their
    // directories exist until they have ended.
    tavixtest::TempRoot root_;
};

TEST_F(CliPty, LoginRefusedThenAcceptedWithoutEchoingThePassword) {
    PtySession pty(program({"--account", "admin", "s3cret", "--banner", "Welcome to the test"}));
    // The last password is typed in part, shortened by two DELs, cleared with ^U and typed again
    // in full. The login succeeds only if these keys also work on a field that shows nothing.
    ASSERT_TRUE(RunTranscript(pty, {
                                       {"", "Welcome to the test\n\nUsername:"},
                                       {"\n", "Username:"},  // an empty name asks again
                                       {"admin\n", "admin\nPassword:"},
                                       {"wrong\n", "Password:\nAccess denied\nUsername:"},
                                       {"admin\n", "Password:"},
                                       {"s3cr\x7f\x7f\x15s3cret\n", "CLI>"},
                                       {"show ports eth0\n", "ports [eth0]"},
                                   }));
    // Searching for the first four letters catches the abandoned attempt as well as the full
    // password.
    EXPECT_EQ(pty.screen().text().find("s3cr"), std::string::npos);
    EXPECT_EQ(pty.screen().text().find("wrong"), std::string::npos);
    // This pair of lines would appear if the empty name had led on to the password prompt.
    EXPECT_EQ(pty.screen().text().find("Username:\nPassword:"), std::string::npos);
}

TEST_F(CliPty, ThreeRefusalsEndTheSessionAndTheLongestLoginIsAccepted) {
    PtySession pty(program({"--account", "admin", "s3cret"}));
    // Name and password go out in one write, so the second line must wait in the input until the
    // password prompt takes it.
    ASSERT_TRUE(RunTranscript(pty, {
                                       {"", "Username:"},
                                       {"admin\nbad\n", "Access denied"},
                                       {"admin\nbad\n", "Access denied"},
                                       {"admin\nbad\n", "Session terminated"},
                                   }));
    // Being refused three times is an orderly end, with exit status 0.
    EXPECT_EQ(pty.waitExit(), 0);

    // 63 and 255 are the longest lengths a login accepts. One character more in either field is
    // refused.
    const std::string name(63, 'n');
    const std::string password(255, 'p');
    PtySession longest(program({"--account", name, password}));
    ASSERT_TRUE(RunTranscript(longest, {{"", "Username:"}, {name + "\n" + password + "\n", "CLI>"}}));
}

TEST_F(CliPty, AbbreviationsAmbiguityAndModes) {
    auto pty = loggedIn({"--mode", "2"});
    // At the top level "sh" fits two commands and is undefined, but after "system" it is left as
    // an argument, which makes the command incomplete. "layout" is unknown until "conf" enters
    // configure mode. The first "exit" leaves that mode and the second ends the session, so their
    // order matters.
    ASSERT_TRUE(RunTranscript(*pty, {
                                        {"sh po eth1\n", "\nUndefined command"},  // "sh": show or shutdown
                                        {"sho po eth1\n", "\nports [eth1]"},
                                        {"shu\n", "\nshutdown"},
                                        {"trim 5\n", "\ntrim [5]"},
                                        {"trim\n", "\nUndefined command"},
                                        {"triml 5\n", "\ntrimlen [5]"},
                                        {"system sh\n", "\nIncomplete command"},
                                        {"system sho\n", "\nshow"},
                                        {"layout\n", "\nUndefined command"},
                                        {"conf\n", "test(config)#"},
                                        {"layout\n", "\nlayout"},
                                        {"exit\n", "test#"},
                                        {"admin\n", "\nUndefined command"},
                                        {"exit\n", "Session terminated"},
                                    }));
    EXPECT_EQ(pty->waitExit(), 0);
}

TEST_F(CliPty, QuestionMarkAtEachPosition) {
    auto pty = loggedIn();
    // No step here ends in a newline: "?" acts at once and the typed text comes back after the
    // help, which is why " po?" can continue "show". With a blank before it "?" lists what may
    // follow; attached to a word it explains that word. The ^U in front of later steps clears the
    // line.
    ASSERT_TRUE(RunTranscript(
        *pty, {
                  {"?", "\ntrimlen               Trim length\n"},
                  {"", "CLI>", true},
                  {"show ?", "\nports                 Show the ports\n"},
                  {"", "CLI> show", true},
                  {"\x15show?", "\nshow                  Show things\n"},
                  {"", "CLI> show", true},
                  {" po?", "\nports                 Show the ports\n"},
                  {"", "CLI> show po", true},
                  {"\x15set ?", "Sets one value by name.\nUsage:\nset <name> <value>"},
                  {"\x15sh\x02?", "CLI> s?h", true},  // in the middle "?" is a character
              }));
    // Shutdown is not visible in user mode, and help lines are no history.
    EXPECT_EQ(pty->screen().text().find("shutdown"), std::string::npos);
    // The first "history" finds nothing to list and the second lists one line, so neither the help
    // requests nor "history" itself were stored.
    ASSERT_TRUE(RunTranscript(*pty, {{"\x15history\nshow ports w\nhistory\n", "[0] show ports w\n"}}));
    EXPECT_EQ(pty->sinceMark().find("[1]"), std::string::npos);
}

TEST_F(CliPty, TabCompletionAndListingsAt80Columns) {
    auto pty = loggedIn({"--mode", "2"});
    int rung = pty->screen().bells();
    pty->type("sh\t");
    // "sh" could be "show" or "shutdown", so the first TAB rings and the second lists. Waiting for
    // the bell keeps the two apart.
    ASSERT_TRUE(bells(*pty, ++rung));
    // Adding "o" leaves one candidate, and TAB completes it. The first row of the long listing
    // takes 68 columns; "subscribers" with its two blanks would make 81, so it starts a new row.
    // After "e" the listing drops "mgmt". A completed name that contains a blank is put in quotes,
    // whether or not the quote was typed.
    ASSERT_TRUE(RunTranscript(*pty, {
                                        {"\t", "\nshow  shutdown\n"},
                                        {"", "CLI> sh", true},
                                        {"o\t", "CLI> show", true},
                                        {"\t\t",
                                         "\nalerts  counters  faults  filters  interfaces  layouts  ports  rules\n"
                                         "subscribers  timezone  users  version\n"},
                                        {"", "CLI> show", true},
                                        {"po\t", "CLI> show ports", true},
                                        {"\t\t", "\neth0  eth1  mgmt\n"},
                                        {"e\t\t", "\neth0  eth1\n"},
                                        {"\x15name my\t", "CLI> name \"my layout\"", true},
                                        {"\x15name \t\t", "\ndefault  \"my layout\"  lab\n"},
                                        {"\"my\t", "CLI> name \"my layout\"", true},
                                        {"\n", "\nname [\"my layout\"]"},
                                        {"", "CLI>", true},
                                    }));
    // An empty line has the cursor just after the five columns of "CLI> ".
    EXPECT_EQ(pty->screen().cursorColumn(), 5);
    // Every row of a listing fits the 80 columns.
    for (int r = 0; r < pty->screen().rowCount(); ++r) EXPECT_LE(pty->screen().row(r).size(), 80u);
    // TAB in the middle of a line does nothing, not even the bell.
    rung = pty->screen().bells();
    ASSERT_TRUE(RunTranscript(*pty, {{"show po\x02\t", "CLI> show po", true}}));
    // A bell that should not ring gives nothing to wait for, so output is read for 200 ms before
    // the count is compared.
    pty->pump(std::chrono::milliseconds(200));
    EXPECT_EQ(pty->screen().bells(), rung);
    EXPECT_EQ(pty->cursorLine(), "CLI> show po");
}

TEST_F(CliPty, LineEditingKeys) {
    auto pty = loggedIn();
    int rung = pty->screen().bells();
    // Each step works on the line the one before left. After Home and Right the cursor is on "a",
    // which Delete removes; the bare "~" then removes "b". End, Left and DEL rub out the "f"
    // before "Z". Home, Right and ^K leave "Y". ^W removes the blanks before the cursor together
    // with the word in front of them. ^L brings the line back with its text unchanged.
    ASSERT_TRUE(RunTranscript(*pty, {
                                        {"abcdef", "CLI> abcdef", true},
                                        {"\x02\x02X", "CLI> abcdXef", true},
                                        {"\x01Y", "CLI> YabcdXef", true},
                                        {"\x05Z", "CLI> YabcdXefZ", true},
                                        {"\x1b[H\x1b[C\x1b[3~", "CLI> YbcdXefZ", true},
                                        {"~", "CLI> YcdXefZ", true},
                                        {"\x1b[F\x1b[D\x7f", "CLI> YcdXeZ", true},
                                        {"\x1b[1~\x1b[C\x0b", "CLI> Y", true},
                                        {" one  two  \x17", "CLI> Y one", true},
                                        {"\x17\x17", "CLI>", true},
                                        {"show ports q\x1b[4~\n", "ports [q]"},
                                        {"show ports \x0c", "CLI> show ports", true},
                                    }));
    // ESC [ 2 ~ loses its digit; its "~" deletes under the cursor (at the
    // end of the line: the bell).
    EXPECT_EQ(pty->screen().bells(), rung);
    // The cursor is at the end of the line here, so there is nothing under it to delete.
    pty->type("\x1b[2~");
    EXPECT_TRUE(bells(*pty, rung + 1));
    // ^H or DEL at the start of the line rings the bell.
    ASSERT_TRUE(RunTranscript(*pty, {{"\x15x\x01", "CLI> x", true}}));
    pty->type("\x08");
    EXPECT_TRUE(bells(*pty, rung + 2));
}

TEST_F(CliPty, ALineThatFillsTheRowKeepsTheCursorOnTheNextRow) {
    auto pty = loggedIn();
    // The prompt is not on a fixed row, so the later checks are relative to this one.
    const int row = pty->screen().cursorRow();
    const std::string text(75, 'a');  // "CLI> " and 75 characters fill 80 columns
    pty->type(text);
    ASSERT_TRUE(pty->waitUntil([&] { return pty->screen().row(row) == "CLI> " + text; }));
    pty->pump(std::chrono::milliseconds(100));
    // Many terminals hold the cursor in the last column until another character arrives. The
    // editor has to move it on, or its idea of the cursor position and the screen's would differ.
    EXPECT_EQ(pty->screen().cursorRow(), row + 1);
    EXPECT_EQ(pty->screen().cursorColumn(), 0);
    // The line is now 77 characters: "Q", 75 times "a", and "b". After the prompt 75 fit on the
    // first row, so "a" and "b" are left for the second.
    pty->type("b\x01Q");
    // The first row shifts, the second keeps the tail, the cursor stays
    // just after the inserted character.
    EXPECT_TRUE(pty->waitUntil([&] {
        const tavixtest::Screen& screen = pty->screen();
        return screen.row(row) == "CLI> Q" + std::string(74, 'a') && screen.row(row + 1) == "ab" &&
               screen.cursorRow() == row && screen.cursorColumn() == 6;
    })) << pty->screen().text();
}

TEST_F(CliPty, TheLineHoldsAt4095Characters) {
    auto pty = loggedIn();
    const int rung = pty->screen().bells();
    // "show ports " has 11 characters, so the whole line is exactly 4,095 long.
    const std::string line = "show ports " + std::string(4095 - 11, 'x');
    pty->mark();
    pty->type(line);
    // The editor may redraw the growing line many times: the echo is whole
    // once some redraw shows the line to its end.
    ASSERT_TRUE(pty->waitForRaw(line, std::chrono::seconds(120)));
    // Character 4,096 does not fit: it rings the bell and is left out.
    pty->type("y");
    ASSERT_TRUE(bells(*pty, rung + 1));
    // Marked again after the bell, so that the search for "y" covers just the output that follows
    // Enter.
    pty->mark();
    pty->type("\n");
    ASSERT_TRUE(pty->waitForText("ports [xxx", std::chrono::seconds(30)));
    EXPECT_EQ(pty->sinceMark().find('y'), std::string::npos);
}

TEST_F(CliPty, HistoryUpAndDownWithDuplicatesOnceAndTheLimit) {
    auto pty = loggedIn();
    // Three entries are stored, because the repeated "show ports b" counts once. ^P goes c, b, a
    // and wraps to c; ^N wraps on to a. Clearing the line and pressing Enter drops the position,
    // so the next ^N starts at the oldest entry again. The arrow keys behave like ^P and ^N.
    ASSERT_TRUE(RunTranscript(*pty, {
                                        {"show ports a\n", "ports [a]"},
                                        {"show ports b\n", "ports [b]"},
                                        {"show ports b\n", "ports [b]"},
                                        {"show ports c\n", "ports [c]"},
                                        {"\x10", "CLI> show ports c", true},
                                        {"\x10", "CLI> show ports b", true},
                                        {"\x10", "CLI> show ports a", true},
                                        {"\x10", "CLI> show ports c", true},
                                        {"\x0e", "CLI> show ports a", true},
                                        {"\x15\n", "CLI>"},
                                        {"\x0e", "CLI> show ports a", true},
                                        {"\x15\n", "CLI>"},
                                        {"\x1b[A", "CLI> show ports c", true},
                                        {"\x1b[B", "CLI> show ports a", true},
                                        {"\x15\n", "CLI>"},
                                    }));
    std::string many;
    // With the three earlier entries this makes 68 lines. The limit of 64 pushes out those three
    // and "trim 0", so "trim 1" becomes entry 0 and "trim 64" entry 63.
    for (int i = 0; i < 65; ++i) many += "trim " + std::to_string(i) + "\n";
    pty->mark();
    pty->type(many);
    // The output of the last line shows that the whole batch has run before the history is listed.
    ASSERT_TRUE(pty->waitForText("trim [64]"));
    ASSERT_TRUE(RunTranscript(*pty, {{"history\n", "[63] trim 64\n"}}));
    EXPECT_NE(pty->sinceMark().find("[0] trim 1\n"), std::string::npos);
    EXPECT_EQ(pty->sinceMark().find("[64] "), std::string::npos);
}

TEST_F(CliPty, QuestionsInsideCommands) {
    auto pty = loggedIn();
    int rung = pty->screen().bells();
    // The answer is the index of the choice: 0 for "y", 1 for "n". "YES" is not accepted and the
    // question is asked again. ^W ends a pasted text with status 1 and keeps the unfinished last
    // line; ^X gives it up with status 2 and no text. The key is reported by its code, 113 for
    // "q".
    ASSERT_TRUE(RunTranscript(*pty, {
                                        {"ask\n", "Proceed (y/n):"},
                                        {"YES\n", "Proceed (y/n):"},
                                        {"y\n", "answer=0"},
                                        {"ask\n", "Proceed (y/n):"},
                                        {"n\n", "answer=1"},
                                        {"paste\n", ""},
                                        {"line1\nline2\npart\x17", "status=1 text=[line1|line2|part]"},
                                        {"paste\n", ""},
                                        {"gone\n\x18", "status=2 text=[(none)]"},
                                        {"key\n", "Press a key"},
                                        {"q", "key=113"},
                                        {"password\n", "Secret:"},
                                        {"hidden\n", "entered=1 length=6"},
                                    }));
    EXPECT_EQ(pty->screen().bells(), rung + 1);  // "YES" is no answer
    EXPECT_EQ(pty->screen().text().find("hidden"), std::string::npos);
    EXPECT_EQ(pty->screen().text().find("Press a key"), std::string::npos);  // rubbed out
}

TEST_F(CliPty, ANonInteractiveSessionAnswersItsFirstChoice) {
    auto pty = loggedIn({"--non-interactive"});
    // 0 is the index of "y", the same result as typing it, but no question is printed and no input
    // is needed.
    ASSERT_TRUE(RunTranscript(*pty, {{"ask\n", "answer=0"}}));
    EXPECT_EQ(pty->screen().text().find("Proceed"), std::string::npos);
}

TEST_F(CliPty, IdleTimeOutEndsTheSessionUnlessTheCallbackGrantsMore) {
    // One second is the time-out; nothing is typed, so the period simply runs out.
    auto plain = loggedIn({"--idle", "1"});
    ASSERT_TRUE(plain->waitForText("Session terminating due to inactivity for 1 seconds", std::chrono::seconds(10)));
    EXPECT_EQ(plain->waitExit(), 0);

    // The callback grants one further period. When that runs out as well, the session ends as
    // usual.
    auto granted = loggedIn({"--idle", "1", "--idle-grant", "1"});
    ASSERT_TRUE(granted->waitForText("IDLE GRANTED", std::chrono::seconds(10)));
    ASSERT_TRUE(granted->waitForText("Session terminating due to inactivity", std::chrono::seconds(10)));

    // A question that waits past the time-out ends the session once its
    // command has returned.
    auto asked = loggedIn({"--idle", "1"});
    ASSERT_TRUE(RunTranscript(*asked, {{"ask\n", "Proceed (y/n):"}}));
    // Nothing is typed in reply, and the waiting question gives up with -1. The command still
    // prints its result before the session ends.
    ASSERT_TRUE(asked->waitForText("answer=-1\n", std::chrono::seconds(10)));
    ASSERT_TRUE(asked->waitForText("Session terminating due to inactivity for 1 seconds", std::chrono::seconds(10)));
    EXPECT_EQ(asked->waitExit(), 0);
}

TEST_F(CliPty, EventsAreShownBetweenKeystrokes) {
    // With result 0 the notice is printed and the session goes on, with 4 nothing is printed, and
    // with -2 the notice is printed and the session ends.
    struct Case {
        const char* result;
        bool printed;
        bool ends;
    } cases[] = {{"0", true, false}, {"4", false, false}, {"-2", true, true}};
    for (const Case& c : cases) {
        auto pty = loggedIn({"--events", c.result});
        // Part of a command is left on the line, so the event arrives in the middle of typing.
        ASSERT_TRUE(RunTranscript(*pty, {{"show po", "CLI> show po", true}}));
        // Read before the signal, so that later rows can be told from those already there.
        const int rows = pty->screen().rowCount();
        ::kill(pty->pid(), SIGUSR1);
        if (c.ends) {
            EXPECT_TRUE(pty->waitForText("SESSION ENDED")) << c.result;
            EXPECT_EQ(pty->waitExit(), 0);
            continue;
        }
        if (c.printed) {
            ASSERT_TRUE(pty->waitForText("\nEVENT\n")) << c.result;
            // The prompt and the partial line come back below the notice.
            ASSERT_TRUE(pty->waitUntil([&] { return pty->cursorLine() == "CLI> show po"; }));
            // The last row had index rows - 1, so the prompt has to come back further down than
            // that.
            EXPECT_GT(pty->screen().cursorRow(), rows - 1);
        } else {
            // There is no text to wait for, so the screen is read for 2.5 seconds before
            // concluding that nothing was shown.
            pty->pump(std::chrono::milliseconds(2500));
            EXPECT_EQ(pty->screen().rowCount(), rows);
            EXPECT_EQ(pty->sinceMark().find("EVENT"), std::string::npos);
        }
        // These letters complete the interrupted "show po". The command runs only if the editor
        // kept the partial line and did not merely repaint it.
        ASSERT_TRUE(RunTranscript(*pty, {{"rts z\n", "ports [z]"}})) << c.result;
    }
}

TEST_F(CliPty, SignalCharactersReachTheEditorAndTheTerminalIsRestored) {
    auto pty = loggedIn({"--mode", "2"});
    termios during = pty->attributes();
    EXPECT_EQ(during.c_lflag & (ICANON | ECHO | ISIG), 0u);
    const int rung = pty->screen().bells();
    pty->type("\x03");  // ^C: the bell, not SIGINT
    ASSERT_TRUE(bells(*pty, rung + 1));
    // After ^Z the prompt still reads "test(config)#", so the refused "layout" is what proves that
    // configure mode was left. The following "configure" enters it again.
    ASSERT_TRUE(RunTranscript(*pty, {
                                        {"\x1c\x1a", "CLI>", true},  // ^\ ignored, ^Z outside configure mode: nothing
                                        {"show ports x\n", "ports [x]"},
                                        {"configure\n", "configure\n\ntest(config)#"},
                                        // ^Z: privileged mode; the line goes, the prompt text stays.
                                        {"abc\x1a", "test(config)#\ntest(config)#"},
                                        {"layout\n", "Undefined command"},
                                        {"configure\n", "configure\n\ntest(config)#"},
                                    }));
    EXPECT_EQ(pty->cursorLine(), "test(config)#");
    // The first "exit" returns from configure mode and the second ends the session.
    ASSERT_TRUE(RunTranscript(*pty, {{"exit\n", "test#"}, {"exit\n", "SESSION ENDED"}}));
    EXPECT_EQ(pty->waitExit(), 0);
    // Terminal settings belong to the terminal and outlast the process, so they are read after the
    // program has exited. Left unrestored, they would affect whatever uses the terminal next.
    termios after = pty->attributes();
    EXPECT_EQ(after.c_lflag & (ICANON | ECHO | ISIG), static_cast<tcflag_t>(ICANON | ECHO | ISIG));
}

TEST_F(CliPty, CtrlDEndsTheSessionWhateverWasTyped) {
    auto pty = loggedIn();
    // ^D is typed with "show po" still on the line. The unfinished text is dropped, neither run
    // nor stored.
    ASSERT_TRUE(RunTranscript(*pty, {{"show ports a\n", "ports [a]"}, {"show po\x04", "SESSION ENDED"}}));
    EXPECT_EQ(pty->waitExit(), 0);
    EXPECT_EQ(root_.readFile("/var/kelsh/admin.history"), "show ports a\n");
}

TEST_F(CliPty, TheTerminalGoingAwayEndsTheSessionAndSavesItsHistory) {
    auto pty = loggedIn();
    // "trim 9" is typed without Enter, so it must not show up in the saved file.
    ASSERT_TRUE(RunTranscript(*pty, {{"show ports z\n", "ports [z]"}, {"trim 9", "CLI> trim 9", true}}));
    pty->hangUp();
    EXPECT_EQ(pty->waitExit(), 0);  // ended by its SIGHUP handler, not killed
    // The file is written on the way out, which works only if the hang-up leads to a normal end of
    // the session.
    EXPECT_EQ(root_.readFile("/var/kelsh/admin.history"), "show ports z\n");
}

TEST_F(CliPty, ErrorReportsUsageAndEscapedTexts) {
    auto pty = loggedIn();
    // Argument errors are followed by the command's usage text. An ESC in an error message or a
    // help text is shown as "^[", so it can be read but does not act on the terminal.
    ASSERT_TRUE(RunTranscript(*pty, {
                                        {"set a\n",
                                         "Argument Error: Missing required command arguments\n\n"
                                         "Usage:\nset <name> <value>\nset <name>=<value>\n"},
                                        {"set a b c\n", "Argument Error: Unexpected command arguments: c\n"},
                                        {"fail\n", "Command Error\n"},
                                        {"fail x\n", "Command Error: name ^[[2J refused"},
                                        {"fail?\n", "fail                  Fail ^[[31mred"},
                                    }));
    // The stored text never reached the terminal as a control sequence: the
    // earlier lines are still on the screen.
    EXPECT_NE(pty->screen().text().find("Missing required command arguments"), std::string::npos);
    // The raw bytes are searched because a control sequence that the screen has carried out no
    // longer appears in its text.
    EXPECT_EQ(pty->raw().find("\x1b[2J"), std::string::npos);
    EXPECT_EQ(pty->raw().find("\x1b[31m"), std::string::npos);
}

// Bytes from 0x80 up are never inserted; the bell rings once per character,
// a multi-byte UTF-8 character counting once.
TEST_F(CliPty, BytesFrom0x80RingTheBellOncePerCharacter) {
    auto pty = loggedIn();
    // The first byte of a character rings and its continuation bytes are silent, so "été" gives 2
    // rings and keeps "t". In "\xc3x\xa9" the "x" cuts the sequence short, so the last byte counts
    // as a stray of its own, again 2 rings. 0xff and 0xfe do not occur in UTF-8 and ring
    // separately.
    struct Case {
        std::string typed;
        int bells;
        std::string line;
    } cases[] = {
        {"\xc3\xa9t\xc3\xa9", 2, "t"},             // "été"
        {"\xe2\x82\xac" "5", 1, "5"},                 // a three-byte character
        {"a\xf0\x9f\x98\x80" "b", 1, "ab"},            // a four-byte character
        {"\x80\xbf", 2, ""},                       // stray continuation bytes
        {"\xc3x\xa9", 2, "x"},                     // a sequence cut short by a character
        {"\xff\xfe", 2, ""},
        {"\xc3\xa9\xc3\xa9\xc3\xa9", 3, ""},
    };
    // Numbers the closing mark, so that the line of one case cannot satisfy the wait of the next.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.typed));
        const int rung = pty->screen().bells();
        // The closing mark shows that every byte before it was taken.
        const std::string mark = "|" + std::to_string(++n);
        // ^U clears the line of the case before; without it the expected text would not start at
        // the prompt.
        pty->type("\x15" + c.typed + mark);
        ASSERT_TRUE(pty->waitUntil([&] { return pty->cursorLine() == "CLI> " + c.line + mark; }))
            << pty->screen().text();
        EXPECT_EQ(pty->screen().bells() - rung, c.bells);
    }
}

// Input that arrives at once is taken whole before the line is redrawn: the
// screen is the one that typing it key by key gives, for about one redraw.
TEST_F(CliPty, PastedInputIsRedrawnOnceWithTheScreenOfTyping) {
    auto pty = loggedIn();
    const std::string long4000(4000, 'p');
    // The column is 5 for the prompt plus the position in the line. In the second case two ^B put
    // the cursor after "a"; "XY" goes in there and leaves it at 3, so column 8. In the fifth, two
    // Lefts stop after "123", "AB" goes in and DEL takes "B" away: position 4, column 9.
    struct Case {
        std::string pasted;
        std::string line;  // the cursor row afterwards
        int column;        // the cursor column afterwards
    } cases[] = {
        {"show ports abc", "CLI> show ports abc", 19},
        {"abc\x02\x02XY", "CLI> aXYbc", 8},
        {"abcdef\x01\x06\x06~Z", "CLI> abZdef", 8},
        {"hello\x15" "bye", "CLI> bye", 8},
        {"12345\x1b[D\x1b[DAB\x7f", "CLI> 123A45", 9},
        {"one two\x17three", "CLI> one three", 14},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.pasted));
        pty->type("\x15");
        // The old line has to be gone before the paste, or the result would mix two cases.
        ASSERT_TRUE(pty->waitUntil([&] { return pty->cursorLine() == "CLI>"; }));
        pty->type(c.pasted);
        // Text and column are checked together, because the text may be complete before the cursor
        // has moved to its place.
        EXPECT_TRUE(pty->waitUntil([&] {
            return pty->cursorLine() == c.line && pty->screen().cursorColumn() == c.column;
        })) << pty->screen().text() << "\ncursor at " << pty->screen().cursorColumn();
    }

    // Inserted into the middle of a line, a paste moves the tail once.
    ASSERT_TRUE(RunTranscript(*pty, {{"\x15show ports END\x02\x02\x02", "CLI> show ports END", true}}));
    // The three ^B stopped in front of "END". Eleven characters, the three new ones and the prompt
    // give column 19.
    pty->type("xyz");
    EXPECT_TRUE(pty->waitUntil([&] {
        return pty->cursorLine() == "CLI> show ports xyzEND" && pty->screen().cursorColumn() == 19;
    })) << pty->screen().text();

    // Several lines in one write run one after the other.
    ASSERT_TRUE(RunTranscript(*pty, {{"\x15show ports a\nshow ports b\n", "ports [b]"}}));
    // The second result alone would not show that the first line ran too.
    EXPECT_NE(pty->screen().text().find("ports [a]"), std::string::npos) << pty->screen().text();

    // 4,000 characters: the screen holds the whole line, written about once
    // (a redraw per character would write millions of bytes).
    ASSERT_TRUE(RunTranscript(*pty, {{"\x15", "CLI>", true}}));
    pty->mark();
    pty->type("show ports " + long4000);
    // Waits for 4,000 letters in one unbroken run, which a redraw of part of the line cannot
    // supply.
    ASSERT_TRUE(pty->waitForRaw(long4000.substr(0, 100) + std::string(3900, 'p'), std::chrono::seconds(20)));
    ASSERT_TRUE(pty->waitUntil([&] { return pty->screen().cursorRow() * 80 + pty->screen().cursorColumn() > 0; }));
    pty->type("\n");
    ASSERT_TRUE(pty->waitForText("ports [pppp", std::chrono::seconds(20)));
    // The echo and the command's own output take roughly 8,000 bytes. Redrawing after each
    // character would add up to about 4,000 * 4,000 / 2, or 8 million, so the bound sits far from
    // both.
    EXPECT_LT(pty->rawSinceMark().size(), 200000u) << "the paste was redrawn once per character";

    // A paste past the 4,095-character limit rings the bell for each
    // character left out, and the line keeps its first 4,095.
    const int rung = pty->screen().bells();
    pty->mark();
    // 11 + 4,084 characters fill the line to 4,095, so "X", "Y" and "Z" are the three left out.
    pty->type("show ports " + std::string(4084, 'q') + "XYZ");
    ASSERT_TRUE(bells(*pty, rung + 3)) << pty->screen().bells() - rung;
    pty->type("\n");
    ASSERT_TRUE(pty->waitForText("ports [qqq", std::chrono::seconds(20)));
    const std::string shown = pty->rawSinceMark();
    // Neither the prompt nor the command contains these capitals, so finding one would mean that a
    // refused character was shown or stored.
    EXPECT_EQ(shown.find_first_of("XYZ"), std::string::npos);
}

}  // namespace
