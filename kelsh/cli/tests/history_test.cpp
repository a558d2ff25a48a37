// Command history in process: what is stored, the 64-entry limit, walking
// it, the history file (its name, its mode, what a login may name), secret
// arguments masked, and the login fields.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "cli.h"
#include "session_fixture.h"
#include "temp_root.h"
#include "test_table.h"

namespace {

using clitest::Session;

// Drives command history and the login fields in process, then reads the results from the struct
// fields, the captured output and the files on disk. Entries joins the stored lines with "|",
// oldest first, so that one comparison covers content, order and count. The file tests share a
// temporary root: a Session built with its history directory and a user name saves to and loads
// from that user's ".history" file. The login tests fill the line buffer by hand and pass it to
// cliProcessLine, name first and password second, because the session state decides what a line
// means.
std::string Entries(PCLIStruct cli) {
    std::string out;
    for (int i = 0; i < cli->historyCount; ++i) out += std::string(i ? "|" : "") + cli->history[i];
    return out;
}

TEST(CliHistory, ConsecutiveDuplicatesOnceAndSixtyFourEntries) {
    Session s;
    // The second "show ports" repeats the newest entry and is dropped. The one after "bogus" is
    // stored again, since duplicates count only when they are neighbours.
    for (const char* line : {"show ports", "show ports", "bogus", "show ports", "history", "history 3", "hist",
                             "show?", "show ?", "set a b"})
        cliExecuteLine(s.get(), line);
    // Help requests and lines whose first word is "history" are not kept;
    // undefined commands and abbreviations are.
    EXPECT_EQ(Entries(s.get()), "show ports|bogus|show ports|hist|set a b");
    cliHistoryClear(s.get());
    // 65 different lines are one over the limit: c0 falls off the front, which leaves c1 at index
    // 0 and c64 at index 63.
    for (int i = 0; i < 65; ++i) cliHistoryAdd(s.get(), ("c" + std::to_string(i)).c_str());
    EXPECT_EQ(s->historyCount, 64);
    EXPECT_STREQ(s->history[0], "c1");
    EXPECT_STREQ(s->history[63], "c64");
}

TEST(CliHistory, NavigationWrapsBothWays) {
    Session s;
    // With nothing stored there is no position to move to, and the result is -1.
    EXPECT_EQ(cliHistoryNavigate(s.get(), 1), -1);
    for (const char* line : {"a", "b", "c"}) cliHistoryAdd(s.get(), line);
    // From a fresh line an older step picks index 2, the newest of three. It goes on to 1 and 0,
    // then wraps to 2; a newer step from 2 wraps to 0.
    const struct {
        int older;
        int position;
    } steps[] = {{1, 2}, {1, 1}, {1, 0}, {1, 2}, {0, 0}, {0, 1}};
    for (const auto& step : steps) EXPECT_EQ(cliHistoryNavigate(s.get(), step.older), step.position);
    // -1 stands for a fresh line. It is set by hand because the steps above left the position at
    // 1.
    s->historyPos = -1;
    EXPECT_EQ(cliHistoryNavigate(s.get(), 0), 0);  // ^N on a fresh line: the oldest
    cliHistoryList(s.get());
    EXPECT_EQ(s.out(), "[0] a\n[1] b\n[2] c\n");
}

class CliHistoryFile : public ::testing::Test {
protected:
    void SetUp() override { root_.makeDir("/var/kelsh"); }
    // Session needs the real path on disk, while the root_ helpers take the path as seen inside
    // the root.
    std::string dir() const { return root_.path("/var/kelsh"); }
    tavixtest::TempRoot root_;
};

TEST_F(CliHistoryFile, SavedAs0600WithAtMost64LinesAndLoadedBack) {
    {
        // The inner block ends this session before the next one is built, so the entries found
        // later can come from the file alone.
        Session s(nullptr, dir().c_str(), "alice");
        // Of 70 lines the newest 64 stay, so the file starts at "cmd 6" (70 - 64).
        for (int i = 0; i < 70; ++i) cliHistoryAdd(s.get(), ("cmd " + std::to_string(i)).c_str());
        cliHistorySave(s.get());
    }
    struct stat st;
    ASSERT_EQ(::stat((dir() + "/alice.history").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string text = root_.readFile("/var/kelsh/alice.history");
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 64);
    EXPECT_EQ(text.substr(0, 6), "cmd 6\n");

    Session again(nullptr, dir().c_str(), "alice");
    cliHistoryLoad(again.get());
    EXPECT_EQ(again->historyCount, 64);
    EXPECT_STREQ(again->history[63], "cmd 69");

    // A file made wider by someone else becomes 0600 at the next save.
    ::chmod((dir() + "/alice.history").c_str(), 0666);
    cliHistorySave(again.get());
    ASSERT_EQ(::stat((dir() + "/alice.history").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CliHistoryFile, LoadTakesTheFirst64LinesAndKeepsEmptyOnes) {
    std::string text = "first\n\n";
    for (int i = 0; i < 100; ++i) text += "line " + std::to_string(i) + "\n";
    root_.writeFile("/var/kelsh/bob.history", text);
    Session s(nullptr, dir().c_str(), "bob");
    cliHistoryLoad(s.get());
    EXPECT_EQ(s->historyCount, 64);
    EXPECT_STREQ(s->history[0], "first");
    EXPECT_STREQ(s->history[1], "");
    EXPECT_STREQ(s->history[63], "line 61");
}

TEST_F(CliHistoryFile, NoFileIsNamedBeforeLoginOrFromAnUnsafeName) {
    // Put there beforehand so that a save under the name ".hidden" would show as changed content.
    root_.writeFile("/var/kelsh/.hidden.history", "x\n");
    for (const char* name : {"../escape", ".hidden", "a/b", "", "tab\tname"}) {
        Session s(nullptr, dir().c_str(), name);
        cliHistoryAdd(s.get(), "show ports");
        cliHistorySave(s.get());
        cliHistoryLoad(s.get());
        // The line just added is still counted after the load, so a refused name does not empty
        // the history in memory.
        EXPECT_EQ(s->historyCount, 1) << name;
    }
    // This is where "../escape" would lead if it were joined to the directory.
    EXPECT_FALSE(root_.exists("/var/escape.history"));
    EXPECT_EQ(root_.readFile("/var/kelsh/.hidden.history"), "x\n");

    // A name typed at the user-name prompt names nothing until the login
    // is accepted.
    Session s(nullptr, dir().c_str(), "carol");
    cliSetSessionState(s.get(), CLI_STATE_PASSWORD);
    cliHistoryAdd(s.get(), "show ports");
    cliHistorySave(s.get());
    EXPECT_FALSE(root_.exists("/var/kelsh/carol.history"));
    cliSetSessionState(s.get(), CLI_STATE_LOGGED_IN);
    // The refused save lost nothing: the line was still in memory and is written once the state
    // allows it.
    cliHistorySave(s.get());
    EXPECT_EQ(root_.readFile("/var/kelsh/carol.history"), "show ports\n");
}

TEST_F(CliHistoryFile, SecretArgumentsAreMaskedInHistoryAndFile) {
    Session s(nullptr, dir().c_str(), "dave");
    // The stored form has single blanks between words and a mask of eight asterisks, whatever the
    // length of the secret.
    EXPECT_EQ(cliExecuteLine(s.get(), "secret   apiKey  \"hunter 2\""), 0);
    EXPECT_EQ(s.out(), "secret apiKey set\n");
    EXPECT_EQ(cliExecuteLine(s.get(), "secret apiKey"), CLI_ERR_ARGUMENTS);  // marks nothing
    // Here the second argument is the secret one, so "name=value" stays readable.
    EXPECT_EQ(cliExecuteLine(s.get(), "secret name=value other=thing"), 0);
    EXPECT_EQ(Entries(s.get()), "secret apiKey ********|secret apiKey|secret name=value ********");
    cliHistorySave(s.get());
    std::string file = root_.readFile("/var/kelsh/dave.history");
    EXPECT_EQ(file.find("hunter"), std::string::npos);
    EXPECT_EQ(file.find("thing"), std::string::npos);
}

// Accepts exactly 63 and 255 characters. A 64-character name cut to 63 would therefore pass, and
// the test would notice.
int AcceptLongLogin(PCLIStruct, const char* user, const char* password) {
    return std::strlen(user) == 63 && std::strlen(password) == 255 ? 0 : -1;
}

// Leaves the buffer as if the text had been typed with the cursor at its end. The text and its
// closing zero must fit in cli->line.
void TypeLine(PCLIStruct cli, const std::string& text) {
    std::memcpy(cli->line, text.data(), text.size());
    cli->line[text.size()] = '\0';
    cli->lineLength = static_cast<int32_t>(text.size());
    cli->cursor = cli->lineLength;
}

TEST(CliLogin, FieldsHoldTheLongestNameAndPasswordAndThePasswordIsWiped) {
    struct Case {
        size_t nameLength;
        size_t passwordLength;
        int state;
    } cases[] = {
        {63, 255, CLI_STATE_LOGGED_IN},
        {64, 255, CLI_STATE_USERNAME},  // too long: never cut down to a valid login
        {63, 256, CLI_STATE_USERNAME},
    };
    for (const Case& c : cases) {
        Session s;
        cliSetSessionState(s.get(), CLI_STATE_USERNAME);
        cliSetUserValidateCallback(s.get(), AcceptLongLogin);
        TypeLine(s.get(), std::string(c.nameLength, 'u'));
        EXPECT_EQ(cliProcessLine(s.get()), 0);
        // Even the overlong name leads to the password prompt; the refusal shows only after the
        // password.
        EXPECT_EQ(s->state, CLI_STATE_PASSWORD);
        const std::string password(c.passwordLength, 'p');
        TypeLine(s.get(), password);
        EXPECT_EQ(cliProcessLine(s.get()), 0);
        EXPECT_EQ(s->state, c.state) << c.nameLength << " " << c.passwordLength;
        // Neither the password field nor the line still holds the password.
        EXPECT_EQ(std::string(s->password, sizeof s->password), std::string(sizeof s->password, '\0'));
        // Compared over the whole array, so bytes left behind the first zero would fail too.
        EXPECT_EQ(std::string(s->line, sizeof s->line), std::string(sizeof s->line, '\0'));
    }
}

TEST(CliLogin, ThirdRefusalEndsAndAnEmptyNameAsksAgain) {
    Session s;
    cliSetSessionState(s.get(), CLI_STATE_USERNAME);
    TypeLine(s.get(), "");
    // An empty name is no attempt: three full refusals still follow it.
    EXPECT_EQ(cliProcessLine(s.get()), -1);
    EXPECT_EQ(s->state, CLI_STATE_USERNAME);
    for (int attempt = 1; attempt <= 3; ++attempt) {
        TypeLine(s.get(), "eve");
        EXPECT_EQ(cliProcessLine(s.get()), 0);
        TypeLine(s.get(), "guess");
        // No validation callback: nothing is accepted.
        EXPECT_EQ(cliProcessLine(s.get()), attempt == 3 ? CLI_END_SESSION : 0);
        EXPECT_STREQ(s->userName, "");
    }
    // The empty name printed nothing, and the last refusal is reported like the others before the
    // session ends.
    EXPECT_EQ(s.out(), "\r\nAccess denied\r\nAccess denied\r\nAccess denied");
}

}  // namespace
