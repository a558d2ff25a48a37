// kelsh on a terminal, typed as a person would, against the real daemon and
// switch board in a temporary root: login, the agreement, modes and prompts,
// "?" and TAB over the shell's table, help output, the idle time-out, and
// the notices that arrive while the session is idle.
#include "kelsh.h"
#include "shell_fixture.h"

namespace {

using namespace std::chrono_literals;
using kelshtest::kAdmin;
using kelshtest::kAdminPassword;
using tavixtest::RunTranscript;
using Step = tavixtest::TranscriptStep;

// Adds nothing to ShellTest beyond a suite name. The temporary root, board, daemon and log sink,
// with startShell(), acceptAgreement() and withdrawAgreement(), come from the base.
class Terminal : public kelshtest::ShellTest {};

// Started without a user name, the shell shows its banner and asks for a login, and a wrong
// password leads back to the name prompt. Leaving is not the mirror of entering: the first exit
// goes from configure to privileged mode, but the second ends the session instead of returning to
// user mode.
TEST_F(Terminal, LoginModesAndPrompts) {
    auto shell = startShell();
    // Name and password go out in one step, so the password is typed ahead without waiting for its
    // own prompt.
    const std::string good = std::string(kAdmin) + "\r" + kAdminPassword + "\r";
    EXPECT_TRUE(RunTranscript(*shell, {
        {"", "Lumora 1024\nOstrel Solutions Inc.\nCurrent firmware version:"},
        {"", "Username:"},
        {std::string(kAdmin) + "\rwrong\r", "Username:"},
        {good, "LUMORA>", true},
        {"disable\r", "Undefined command"},
        {"enable\r", "LUMORA#", true},
        {"configure terminal\r", "LUMORA(default)#", true},
        {"exit\r", "LUMORA#", true},
        {"exit\r", "Session terminated"},
    }));
    EXPECT_EQ(shell->waitExit(), 0);
    // Both the refused login and the end of the session must be logged. Records reach the sink
    // apart from the terminal output, so they are waited for rather than read at once.
    EXPECT_TRUE(sink_->waitForText("User admin failed authentication"));
    EXPECT_TRUE(sink_->waitForText("admin(Unknown) Ending CLI terminal session"));
}

TEST_F(Terminal, KnownUserStartsLoggedInWithTheHostNameInThePrompt) {
    // Written before the shell starts, so that its first prompt can show the name. The trailing
    // newline must not get into the prompt.
    root_->writeFile("/var/hwconfig/hostname", "tap-east\n");
    auto shell = startShell(kAdmin);
    EXPECT_TRUE(RunTranscript(*shell, {
        {"", "tap-east>", true},
        {"exit\r", "Session terminated"},
    }));
    EXPECT_EQ(shell->waitExit(), 0);
}

TEST_F(Terminal, UnknownUserGetsTheLoginPrompt) {
    // A name that matches no account must not skip the login as a known one does.
    auto shell = startShell("nobody");
    EXPECT_TRUE(RunTranscript(*shell, {{"", "Username:"}}));
}

TEST_F(Terminal, HelpCompletionAndQuestionMarkOverTheTable) {
    auto shell = startShell(kAdmin);
    // Ctrl-U (\x15) empties the input line. "?" and TAB act without a return and leave the typed
    // words standing, so without it they would run into the next command: "sh" and TAB leave
    // "show", "?" lists "version" beneath it, and Ctrl-U brings back the bare prompt.
    EXPECT_TRUE(RunTranscript(*shell, {
        {"", "LUMORA>", true},
        // User mode offers neither system nor disable.
        {"?", "enable"},
        {"sh\t", "LUMORA> show", true},
        {"?", "version"},
        {"\x15", "LUMORA>", true},
        {"show version\r", "Current firmware version: "},
        {"help\r", "Type the first letters of a word and TAB to complete it; a word may be"},
        {"enable\r", "LUMORA#", true},
        {"system power ?", "power-loss"},
        {"\x15system power power-loss \t\t", "always-on"},
        {"\x15show power\r", "AC Power Loss: power-off"},
        {"show terminal\r", "Timeout (sec): 600\nLocal TZ:      <Undefined>"},
        {"system power power-loss sometimes\r",
         "Argument Error: unsupported value (sometimes) with parameter (power-loss)"},
        {"show rules\r", "System defined saved rules\nRID  Rule Settings"},
        {"help all\r", "firmware-flash"},
    }));
    // The refused value "sometimes" also prints the command's usage. The transcript step matched
    // just the error line, so the usage is looked for on the whole screen.
    const std::string screen = shell->screen().text();
    EXPECT_NE(screen.find("Usage:\nsystem power power-loss <setting>"),
              std::string::npos) << screen;
    // "help all" in privileged mode lists no configure-mode command.
    EXPECT_EQ(screen.find("auto-negotiate"), std::string::npos);
}

TEST_F(Terminal, PowerLossSettingReachesTheBoard) {
    auto shell = startShell(kAdmin);
    EXPECT_TRUE(RunTranscript(*shell, {
        {"enable\r", "LUMORA#", true},
        {"system power power-loss always-on\r", "LUMORA#", true},
        {"system firmware-flash\r", "There is no flash firmware available to be applied to the system."},
    }));
    // The search text begins with the end of the echoed command, so the version must follow it
    // after exactly one blank line, ahead of the sentence the transcript waited for.
    EXPECT_NE(shell->screen().text().find("firmware-flash\n\nCurrent firmware version: 1.0.15.0"), std::string::npos)
        << shell->screen().text();
    // "always-on" reaches the board as the value 2, with the plus sign marking loss as the option
    // being changed.
    EXPECT_TRUE(board_->waitForCommand("0x80 options +loss power-loss=2")) << ::testing::PrintToString(board_->commands());
    // Setting what is already set sends nothing.
    // The board's new setting comes back as a capabilities event.
    EXPECT_TRUE(RunTranscript(*shell, {{"", "Physical capabilities have changed, power is ON"}}));
    // Counted after the capabilities event, so the first change is already in the number and the
    // shell has had the new setting reported back to it.
    const size_t sent = board_->countCommands("0x80 options");
    EXPECT_TRUE(RunTranscript(*shell, {{"show power\r", "AC Power Loss: always-on"}}));
    EXPECT_TRUE(RunTranscript(*shell, {{"system power power-loss always-on\r", "LUMORA#", true}}));
    // A command that is not sent cannot be waited for. The session is kept running for 300 ms so
    // that a stray one would have time to show up in the count.
    shell->pump(300ms);
    EXPECT_EQ(board_->countCommands("0x80 options"), sent);
}

TEST_F(Terminal, PowerOffAndOnAreAnnouncedWhileIdle) {
    auto shell = startShell(kAdmin);
    // Steps that type nothing wait for a prompt the session prints by itself once the power has
    // changed. While the power is off the command set shrinks: "show power", which works in the
    // other tests, is then refused as incomplete. Switching takes longer than plain commands,
    // hence the 20 s limit.
    EXPECT_TRUE(RunTranscript(*shell, {
        {"enable\r", "LUMORA#", true},
        {"system power off\r", "Power to the Lumora 1024 is turned off. Use CLI command 'system power on' to re-"},
        {"", "LUMORA(power off)!", true},
        {"?", "system"},
        {"\x15show power\r", "Incomplete command"},
        {"system power on\r", "Power to the Lumora 1024 was turned on. The full CLI command set was re-enabled"},
        {"", "LUMORA#", true},
    }, 20s)) << shell->screen().text();
    // The board command carries the power-loss value as well, but here the plus sign is on state,
    // where a power-loss change has it on loss.
    EXPECT_TRUE(board_->waitForCommand("0x80 options +state power-loss=0 power-state=3"));
}

TEST_F(Terminal, TerminalTimeoutIsCheckedAndKept) {
    auto shell = startShell(kAdmin);
    // Values from 1 to 59 are refused, as 30 is here, and so is text that is no number. 0 is
    // accepted and turns the time-out off.
    EXPECT_TRUE(RunTranscript(*shell, {
        {"enable\r", "LUMORA#", true},
        {"terminal timeout 30\r", "Argument Error: The smallest timeout value is 60, or 0 for no timeout"},
        {"terminal timeout many\r", "Argument Error"},
        {"terminal timeout 0\r", "LUMORA#", true},
        {"show terminal\r", "Timeout (sec): 0"},
    }));
    EXPECT_NE(shell->screen().text().find("Usage:\nterminal timeout <seconds>"), std::string::npos)
        << shell->screen().text();
    // Setting one value writes the complete settings file, with an empty zone and the language
    // beside the new time-out.
    EXPECT_EQ(root_->readFile("/var/kelsh/admin.cfg"), "timeout=0\ntz=\nlanguage=en\n");
}

TEST_F(Terminal, IdleTimeoutEndsTheSession) {
    // Two seconds is below the minimum of 60 that the command accepts, but a value read from the
    // file is not held to it, which keeps the test short. The file may also lack the other keys.
    root_->writeFile("/var/kelsh/admin.cfg", "timeout=2\n");
    auto shell = startShell(kAdmin);
    ASSERT_TRUE(shell->waitForText("LUMORA>"));
    // The measurement starts once the prompt is up, so the time the shell needs to start does not
    // count.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(shell->waitExit(10s), 0);
    // waitExit() allows 10 s so that a late end is still seen and reported, while the real bound
    // for a 2 s time-out is 6 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);
}

TEST_F(Terminal, HangUpSignalEndsTheSessionAndKeepsItsHistory) {
    auto shell = startShell(kAdmin);
    // The last step waits for the prompt to return, so the command has finished before the signal
    // is sent.
    EXPECT_TRUE(RunTranscript(*shell, {{"", "LUMORA>", true}, {"show version\r", "Current firmware version"}, {"", "LUMORA>", true}}));
    ASSERT_EQ(kill(shell->pid(), SIGHUP), 0);
    EXPECT_EQ(shell->waitExit(5s), 0);
    // The history must be on disk although the session was ended by a signal and not by the exit
    // command.
    EXPECT_NE(root_->readFile("/var/kelsh/admin.history").find("show version"), std::string::npos)
        << "history files: " << root_->readFile("/var/kelsh/admin.history");
}

TEST_F(Terminal, SecretSettingValueNeverReachesTheHistory) {
    auto shell = startShell(kAdmin);
    // A refused command still enters the history, but with its secret value masked.
    EXPECT_TRUE(RunTranscript(*shell, {
        {"enable\r", "LUMORA#", true},
        // The "Local" scheme has no settings: refused with no text.
        {"system auth modify remote setting secret Sup3rSecret\r", "Command Error"},
        {"history\r", "********"},
    }));
    // The typed command is itself on the screen with the secret in plain text, so the search
    // starts at the word "history" and covers what was printed from there on.
    EXPECT_EQ(shell->screen().text().find("Sup3rSecret", shell->screen().text().find("history")),
              std::string::npos);
}

TEST_F(Terminal, AgreementAccepted) {
    // The other tests find the agreement already accepted. It has to be withdrawn before the shell
    // starts, because the question comes ahead of the first prompt.
    withdrawAgreement();
    auto shell = startShell(kAdmin);
    EXPECT_TRUE(RunTranscript(*shell, {
        {"", "Press any key to view the EULA."},
        {" ", "TEST AGREEMENT"},
        {"", "Do you agree to the EULA (yes/no):"},
        {"yes\r", "LUMORA>", true},
    }));
    // Accepting leaves a record in the root. Just its first character is compared.
    EXPECT_EQ(root_->readFile("/var/hwconfig/.eula_accept").substr(0, 1), "3");
}

TEST_F(Terminal, AgreementRefusedEndsTheSession) {
    withdrawAgreement();
    auto shell = startShell(kAdmin);
    EXPECT_TRUE(RunTranscript(*shell, {
        {"", "Press any key to view the EULA."},
        {" ", "Do you agree to the EULA (yes/no):"},
        {"no\r", "Terminal session ending..."},
    }));
    EXPECT_EQ(shell->waitExit(10s), 0);
    // Refusing must leave no acceptance record behind, so nothing can be taken for consent later.
    EXPECT_FALSE(root_->exists("/var/hwconfig/.eula_accept"));
}

TEST_F(Terminal, LoginDisabledUserIsRefused) {
    // A second user in a group whose login is barred.
    AuthApi api{};
    ASSERT_EQ(InitializeAuthApi(&api), 1);
    AuthGroup group{};
    cliUtil_StrCopy(group.name, "barred", sizeof group.name);
    group.permissionId = PERMISSION_ID_ADMINISTRATOR;
    // The bar sits on the group alone. Bob's own flags are those of an ordinary user, so a refusal
    // can come from nowhere but his group.
    group.flags = AUTH_GROUP_STANDARD | AUTH_GROUP_LOGIN_DISABLED;
    ASSERT_EQ(CreateGroup(&api, &group), 1);
    AuthUser user{};
    cliUtil_StrCopy(user.name, "bob", sizeof user.name);
    user.flags = AUTH_USER_STANDARD;
    user.groupCount = 1;
    // CreateGroup() has filled in the id by now, so the group must be created before the user who
    // refers to it.
    user.groupIds[0] = group.id;
    ASSERT_EQ(CreateUser(&api, &user, "Bob-Secret1"), 1);
    DestroyAuthApi(&api);

    // Named by USER it gets the login prompt, and the login is refused.
    auto shell = startShell("bob");
    // The password is the right one, so the return to the name prompt is due to the login bar and
    // not to a failed password check.
    EXPECT_TRUE(RunTranscript(*shell, {
        {"", "Username:"},
        {"bob\rBob-Secret1\r", "Username:"},
    }));
    EXPECT_EQ(shell->sinceMark().find("bob> "), std::string::npos);
}

}  // namespace

namespace {

TEST_F(Terminal, CompletionOffersCurrentValues) {
    TapRule rule = tavixtest::MakeRule("webrule", "tcp port 80");
    cliUtil_StrCopy(rule.description, "Web only", sizeof rule.description);
    // Saving gives the rule its id, which the command typed below needs. Both the rule and the
    // network file are in place before the shell starts.
    ASSERT_EQ(SaveTapRule(&rule, nullptr), 1);
    root_->writeFile("/var/hwconfig/network", "dhcp=off\nipv6=on\nipv6dhcp=off\nipv6addr=2001:db8::10\nipv6prefix=64\n");
    auto shell = startShell(kAdmin);
    const std::string byNumber = "modify rule desc " + std::to_string(rule.id) + " \t";
    // One candidate is filled in by a single TAB (the prefix 64 from the network file), several
    // are listed by the second, and none leaves the line as typed. A value with a blank is offered
    // in quotes so that it stays one argument. The literal before "configure" is split because a
    // hex escape takes in every hex digit that follows, and the c would become part of it.
    EXPECT_TRUE(RunTranscript(*shell, {
        {"enable\r", "LUMORA#", true},
        {"system network ipv6 prefix \t", "LUMORA# system network ipv6 prefix 64", true},
        {"\x15system network ipv4 dhcp \t\t", "disable  enable"},
        {"\x15" "configure terminal\r", "LUMORA(default)#", true},
        {byNumber, "\"Web only\""},
        {"\x15modify rule desc nosuchrule \t", "LUMORA(default)# modify rule desc nosuchrule", true},
    }));
}

}  // namespace

namespace {

TEST_F(Terminal, NewAlertIsShownWhileIdle) {
    auto shell = startShell(kAdmin);
    ASSERT_TRUE(RunTranscript(*shell, {{"", "LUMORA>", true}}));
    shell->mark();
    TavixHandle handle{};
    ASSERT_EQ(InitTavix(&handle), 1);
    ASSERT_EQ(WriteAlert(1, "%s", "Fan running slow"), 1);
    // Sent after the alert is stored, so that whoever receives the event can find the alert.
    ForwardNewAlertEvent(&handle);
    // Nothing has been typed since the prompt, so the idle session must print the notice by
    // itself. The severity 1 passed above appears as "Warning".
    EXPECT_TRUE(shell->waitForText("System Alert Notifications")) << shell->screen().text();
    EXPECT_TRUE(shell->waitForText("Warning Fan running slow")) << shell->screen().text();
    ShutdownTavix(&handle);
}

}  // namespace

namespace {

// SIGHUP ends the session within a second in every state it can be in: at
// the agreement and login prompts, in a question, waiting for a pasted
// layout, in a refresh loop and in a command that waits for the daemon.
TEST_F(Terminal, HangUpSignalEndsTheSessionWithinASecondInEveryState) {
    // One state to interrupt. The last step is the one that brings the session into that state.
    struct Case {
        const char* state;
        const char* user;  // "" for the login prompt
        bool accepted;     // the agreement was accepted
        std::vector<Step> steps;
        bool stopDaemon;   // the daemon stops answering before the last step
    };
    // In the refresh case the interval of 60 s means the signal arrives while the loop is waiting.
    // In the last case the expected text is just the echo of the command, because the stopped
    // daemon gives no answer to wait for.
    const std::vector<Case> cases = {
        {"agreement prompt", kAdmin, false, {{"", "Press any key to view the EULA."}}, false},
        {"user name prompt", "", true, {{"", "Username:"}}, false},
        {"password prompt", "", true, {{"", "Username:"}, {std::string(kAdmin) + "\r", "Password:"}}, false},
        {"question", kAdmin, true,
         {{"", "LUMORA>", true}, {"enable\r", "LUMORA#", true}, {"system network restart\r", "continue restart?"}},
         false},
        {"paste import", kAdmin, true,
         {{"", "LUMORA>", true},
          {"enable\r", "LUMORA#", true},
          {"configure terminal\r", "LUMORA(default)#", true},
          {"layout import\r", "Paste layout configuration now."}},
         false},
        {"refresh loop", kAdmin, true,
         {{"", "LUMORA>", true}, {"enable\r", "LUMORA#", true}, {"show port 1 refresh=60\r", "Press any key to stop refresh"}},
         false},
        {"running command", kAdmin, true,
         {{"", "LUMORA>", true}, {"enable\r", "LUMORA#", true}, {"show port 1\r", "show port 1"}},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        // The cases share one root, so each sets the agreement itself instead of relying on what
        // the case before left.
        if (c.accepted) {
            acceptAgreement();
        } else {
            withdrawAgreement();
        }
        auto shell = startShell(c.user);
        // The last step is held back so that the daemon can be stopped between reaching the prompt
        // and typing the command.
        std::vector<Step> steps = c.steps;
        const Step last = steps.back();
        steps.pop_back();
        ASSERT_TRUE(RunTranscript(*shell, steps));
        if (c.stopDaemon) {
            // SIGSTOP freezes the process without ending it, so its connections stay open and the
            // shell waits for an answer instead of seeing an error.
            ASSERT_EQ(kill(daemon_->pid(), SIGSTOP), 0);
        }
        ASSERT_TRUE(RunTranscript(*shell, {last}));
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_EQ(kill(shell->pid(), SIGHUP), 0);
        // The limit is well above the one second allowed, so a slow end is measured and reported
        // with its time.
        const int code = shell->waitExit(5s);
        const auto took = std::chrono::steady_clock::now() - sent;
        if (c.stopDaemon) {
            // The daemon is resumed before the results are checked, so that nothing after this has
            // to work with a frozen one.
            ASSERT_EQ(kill(daemon_->pid(), SIGCONT), 0);
        }
        EXPECT_NE(code, -1) << "still running 5 s after SIGHUP";
        // By the usual convention a process killed by a signal reports 128 plus the signal number,
        // so death by SIGHUP would read 129.
        EXPECT_LT(code, 128) << "ended by its handler, not killed";
        EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    }
}

}  // namespace
