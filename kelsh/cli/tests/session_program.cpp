// session_program.cpp - one CLI session over the test table, run by the pty
// tests the way the shell runs on a terminal.
//
// Options:
//   --user NAME          user name given at creation
//   --logged-in          start logged in (state 2) instead of at "Username: "
//   --account NAME PASS  a login the validation callback accepts (repeatable)
//   --idle SECONDS       idle time-out
//   --idle-grant N       the idle-time-out callback grants N more periods
//   --events RESULT      SIGUSR1 marks events pending; the event callback
//                        prints "EVENT" and returns RESULT
//   --non-interactive    questions answer their first choice
//   --mode M, --perms MASK, --banner TEXT, --prompt TEXT
//   --help-dir DIR, --history-dir DIR, --lang LANG
// SIGHUP requests the end of the session, as the shell's handler does. After
// the session it prints "SESSION ENDED" and exits 0.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "cli.h"
#include "tavix_base.h"
#include "test_table.h"

namespace {

std::vector<std::pair<std::string, std::string>> g_accounts;
int g_idleGrants = 0;
int g_eventResult = 0;
PCLIStruct g_session = nullptr;

int Validate(PCLIStruct, const char* user, const char* password) {
    for (const auto& [name, secret] : g_accounts) {
        if (name == user && secret == password) return 0;
    }
    return -1;
}

int IdleTimeout(PCLIStruct cli) {
    if (g_idleGrants <= 0) return 1;
    --g_idleGrants;
    cliPrintf(cli, "\nIDLE GRANTED\n");
    return 0;
}

int Events(PCLIStruct cli) {
    if (g_eventResult != CLI_EVENT_NOTHING_PRINTED) cliPrintf(cli, "\nEVENT\n");
    cliSetEventPending(cli, 0);
    return g_eventResult;
}

void OnHangup(int) { cliRequestTerminate(); }
void OnEvent(int) { cliSetEventPending(g_session, 1); }

void Install(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    const char* user = "";
    const char* helpDir = nullptr;
    const char* historyDir = nullptr;
    const char* language = "en";
    const char* banner = nullptr;
    const char* prompt = nullptr;
    bool loggedIn = false;
    bool nonInteractive = false;
    bool events = false;
    int idle = -1;
    int mode = CLI_MODE_USER;
    uint64_t perms = clitest::kUserPermission;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
        if (option == "--user") user = next();
        else if (option == "--logged-in") loggedIn = true;
        else if (option == "--account") {
            std::string name = next();
            g_accounts.emplace_back(name, next());
        } else if (option == "--idle") idle = std::atoi(next());
        else if (option == "--idle-grant") g_idleGrants = std::atoi(next());
        else if (option == "--events") {
            events = true;
            g_eventResult = std::atoi(next());
        } else if (option == "--non-interactive") nonInteractive = true;
        else if (option == "--mode") mode = std::atoi(next());
        else if (option == "--perms") perms = std::strtoull(next(), nullptr, 0);
        else if (option == "--banner") banner = next();
        else if (option == "--prompt") prompt = next();
        else if (option == "--help-dir") helpDir = next();
        else if (option == "--history-dir") historyDir = next();
        else if (option == "--lang") language = next();
    }
    // The log client keeps the engine's log lines off the terminal.
    InitializeLog(argv[0], nullptr);

    g_session = cliCreate(clitest::g_testTable, clitest::g_testTableSize, 0, helpDir, language, historyDir, user,
                          stdin, stdout, stderr);
    if (g_session == nullptr) return 2;
    Install(SIGHUP, OnHangup);
    if (events) {
        cliSetEventCallback(g_session, Events);
        Install(SIGUSR1, OnEvent);
    }
    cliSetPermissions(g_session, perms);
    cliSetMode(g_session, mode);
    cliSetSessionState(g_session, loggedIn ? CLI_STATE_LOGGED_IN : CLI_STATE_USERNAME);
    cliSetUserValidateCallback(g_session, Validate);
    cliSetIdleTimeoutCallback(g_session, IdleTimeout);
    if (idle >= 0) cliSetIdleTimeout(g_session, idle);
    if (nonInteractive) cliSetNonInteractive(g_session, 1);
    if (banner != nullptr) cliSetBanner(g_session, banner);
    if (prompt != nullptr) cliSetPrompt(g_session, prompt);
    cliRun(g_session);
    std::printf("\r\nSESSION ENDED\r\n");
    std::fflush(stdout);
    cliDestroy(g_session);
    return 0;
}
