// Help and description files: the short-help file, section headers, the
// description printers with their parts, comments and 511-character pieces,
// the word wrap, the language choice, the command tree and command paths.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "cli.h"
#include "session_fixture.h"
#include "temp_root.h"
#include "test_table.h"

namespace {

using clitest::Session;

// Checks how help texts and the command tree get from files and tables to the screen. Each test
// starts with its own temporary directory holding the standard help files; a Session built on it
// loads them at creation, and the test compares what the library calls return or print. A test
// that needs other contents writes the file first and then creates a new session or sets the
// language again, since an existing session keeps what it has loaded.
class CliHelpFiles : public ::testing::Test {
protected:
    void SetUp() override {
        root_.makeDir("/help");
        dir_ = root_.path("/help");
        clitest::WriteHelpFiles(dir_);
    }
    // Replaces a file of that name. The stream is a temporary that closes at the end of the
    // statement, so the text is on disk before the next call reads it.
    void write(const std::string& name, const std::string& text) { std::ofstream(dir_ + "/" + name) << text; }
    // Gives "(none)" for a node without help, so that its absence can be compared like a text. The
    // id must exist in the table, as the node isn't tested for null.
    const char* shortHelp(Session& s, uint16_t id) {
        const char* text = cliFindNodeById(s.get(), id)->shortHelp;
        return text != nullptr ? text : "(none)";
    }

    tavixtest::TempRoot root_;
    std::string dir_;
};

TEST_F(CliHelpFiles, ShortHelpsTakeValidIdsOnlyAndTheLastLineWins) {
    Session s(dir_.c_str());
    EXPECT_STREQ(shortHelp(s, clitest::kShow), "Show things");
    EXPECT_STREQ(shortHelp(s, clitest::kShowPorts), "Show the ports");
    EXPECT_STREQ(shortHelp(s, clitest::kSet), "Set one value");
    // A command that the file gives no text keeps a null pointer, seen here as "(none)".
    EXPECT_STREQ(shortHelp(s, clitest::kAsk), "(none)");
    // Ids 0 and 99, a key that is not a number and a 20-character key are
    // ignored; no node got their texts.
    for (int i = 0; i < s->nodeCount; ++i) {
        const char* text = s->nodes[i].shortHelp;
        // Most checks need a text; nodes without one can't have received a wrong one.
        if (text == nullptr) continue;
        EXPECT_STRNE(text, "zero is no command");
        EXPECT_STRNE(text, "not a number");
        EXPECT_STRNE(text, "key too long");
        EXPECT_STRNE(text, "no such command");
    }
}

// A header starts in the first column, has nothing but the line end after the bracket, and is at
// least four characters long with its line end. So "[12]" counts without a newline and "[5]\n"
// counts too, while "[5]" and "[]\n" have three characters and don't.
TEST_F(CliHelpFiles, SectionHeaderForms) {
    struct Case {
        const char* line;
        int header;
        const char* name;
    } cases[] = {
        {"[12]", 1, "12"},      {"[12]\n", 1, "12"},  {"[12]\r\n", 1, "12"}, {"[5]", 0, ""},
        {"[5]\n", 1, "5"},      {"[5] \n", 0, ""},    {" [5]\n", 0, ""},     {"[]\n", 0, ""},
        {"[abc]\n", 1, "abc"},  {"[1]x\n", 0, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cliIsSectionHeader(c.line), c.header) << c.line;
        char name[40];
        EXPECT_EQ(cliGetSectionName(c.line, sizeof name, name), c.header) << c.line;
        // For a line that is no header the name is set to an empty string, not left as it was.
        EXPECT_STREQ(name, c.name) << c.line;
    }
    // Three bytes hold "12" and the terminator: the name is cut, but the line still counts as a
    // header.
    char small[3];
    EXPECT_EQ(cliGetSectionName("[12345]\n", sizeof small, small), 1);
    EXPECT_STREQ(small, "12");
}

// A descOffset of 0 means that the index found no section for the command.
TEST_F(CliHelpFiles, IndexSkipsUnknownIdsAndAThreeCharacterLastLine) {
    Session s(dir_.c_str());
    EXPECT_NE(cliFindNodeById(s.get(), clitest::kSet)->descOffset, 0);
    EXPECT_NE(cliFindNodeById(s.get(), clitest::kShowPorts)->descOffset, 0);
    EXPECT_NE(cliFindNodeById(s.get(), clitest::kTrim)->descOffset, 0);
    // "[5]" without a line end at the end of the file is no header.
    EXPECT_EQ(cliFindNodeById(s.get(), clitest::kShutdown)->descOffset, 0);
    // The added newline makes the last line four characters long, enough for a header. The index
    // is built when a session is created, so a second session is needed to see it.
    write("cmd_desc.en", std::string(clitest::g_testDescFile) + "\n");
    Session again(dir_.c_str());
    EXPECT_NE(cliFindNodeById(again.get(), clitest::kShutdown)->descOffset, 0);
}

TEST_F(CliHelpFiles, DescriptionsWholeAndUsageOnly) {
    Session s(dir_.c_str());
    CmdNode* set = cliFindNodeById(s.get(), clitest::kSet);
    // The last argument selects the usage part alone with 1 and the whole description with 0; the
    // return value tells whether a section was found.
    EXPECT_EQ(cliPrintCommandDescription(s.get(), set, 1), 1);
    EXPECT_EQ(s.out(), "Usage:\nset <name> <value>\nset <name>=<value>\n");
    EXPECT_EQ(cliPrintCommandDescription(s.get(), set, 0), 1);
    // Holds only what was printed since the previous call of out(). The first line of the
    // parameter text is 120 characters long, counting the blank kept at the break, and "here"
    // moves to the next line with an indent of four.
    EXPECT_EQ(s.out(),
              "Sets one value by name.\nUsage:\nset <name> <value>\nset <name>=<value>\nParameters:\n"
              "name  the name of the value, one word of letters and digits that says which of the many settings of "
              "the system is meant \n    here\nExamples:\nset colour blue\n");
    // CRLF line ends print as plain line ends; the last section runs to the
    // end of the file, where a short "[5]" line is text.
    cliPrintCommandDescriptionById(s.get(), clitest::kShowPorts);
    EXPECT_EQ(s.out(), "Shows the ports.\nUsage:\nshow ports [port]\n");
    cliPrintCommandDescriptionById(s.get(), clitest::kTrim);
    EXPECT_EQ(s.out(), "Trims.\n[5]\n");
    // No section: nothing, and no usage after an argument error.
    EXPECT_EQ(cliPrintCommandDescription(s.get(), cliFindNodeById(s.get(), clitest::kAsk), 0), 0);
    // One of two arguments is missing: the usage goes to the output and the message to the error
    // stream.
    EXPECT_EQ(cliExecuteLine(s.get(), "set a"), CLI_ERR_ARGUMENTS);
    EXPECT_EQ(s.out(), "Usage:\nset <name> <value>\nset <name>=<value>\n");
    EXPECT_EQ(s.err(), "Argument Error: Missing required command arguments\n\n");
}

TEST_F(CliHelpFiles, OnlyTheFirstPieceOfALongLineIsTestedAndControlBytesAreEscaped) {
    // The first 511 characters fill one piece, so the next piece begins with '#'. It is the middle
    // of a line, not a comment, and must be printed.
    std::string longLine = std::string(511, 'a') + "#not a comment\n";
    write("cmd_desc.en", "[12]\n" + longLine + "# comment\nUsage:\x1b[2J\n[13]\nx\n");
    Session s(dir_.c_str());
    CmdNode* set = cliFindNodeById(s.get(), clitest::kSet);
    ASSERT_EQ(cliPrintCommandDescription(s.get(), set, 0), 1);
    std::string out = s.out();
    EXPECT_NE(out.find("#not a comment"), std::string::npos);
    EXPECT_EQ(out.find("# comment"), std::string::npos);
    EXPECT_NE(out.find("Usage:^[[2J\n"), std::string::npos);
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
    // The line "x" belongs to section 13, so finding it would mean that printing ran past the end
    // of section 12.
    EXPECT_EQ(out.find("\nx\n"), std::string::npos);
}

// The blank before a break stays on the old line and counts: "aaaa bbbb " is exactly 10 wide, so
// "cccc" moves down. With indent 2, "  cccc dddd" would be 11 and breaks again. A word of 16
// letters is split after 10, and the other 6 follow on an indented line.
TEST_F(CliHelpFiles, WordWrapWithHangingIndent) {
    Session s;
    struct Case {
        int width;
        int indent;
        const char* text;
        const char* out;
    } cases[] = {
        {10, 0, "aaaa bbbb cccc\n", "aaaa bbbb \ncccc\n"},
        {10, 2, "aaaa bbbb cccc dddd\n", "aaaa bbbb \n  cccc \n  dddd\n"},
        {12, 4, "aaaa bbbb cccc dddd\n", "aaaa bbbb \n    cccc \n    dddd\n"},
        {10, 2, "abcdefghijklmnop\n", "abcdefghij\n  klmnop\n"},
        {10, 5, "aaaa bbbb cccc\n", "aaaa bbbb \ncccc\n"},  // 2 * indent >= width: no indent
        {8, 0, "one\ntwo\n", "one\ntwo\n"},
    };
    for (const Case& c : cases) {
        char buffer[257];
        int pos = 0;
        cliPrintToWidth(s.get(), c.width, buffer, sizeof buffer, &pos, c.text, c.indent);
        EXPECT_EQ(s.out(), c.out) << c.text << " width " << c.width;
        // Each text ends with a newline, which leaves nothing pending in the buffer.
        EXPECT_EQ(pos, 0);
    }
    // The position carries over between calls.
    char buffer[257];
    // "aaaa " leaves the position at 5 and "bbbb " takes it to 10, so "cc" must wrap. Starting
    // from 0, the second call would fit "bbbb cc" on one line.
    int pos = 0;
    cliPrintToWidth(s.get(), 10, buffer, sizeof buffer, &pos, "aaaa ", 0);
    cliPrintToWidth(s.get(), 10, buffer, sizeof buffer, &pos, "bbbb cc\n", 0);
    EXPECT_EQ(s.out(), "aaaa bbbb \ncc\n");
}

TEST_F(CliHelpFiles, LanguageFallsBackToEnglishAndRefusesBadNames) {
    Session s(dir_.c_str());
    // There is no German file yet: the choice is accepted and remembered, but the texts still come
    // from the English one.
    EXPECT_EQ(cliSetLanguage(s.get(), "de"), 1);
    EXPECT_STREQ(s->language, "de");
    EXPECT_STREQ(shortHelp(s, clitest::kShow), "Show things");
    // Only the short-help file is added, so it is used while the descriptions still fall back to
    // English. Each of the two files is looked up on its own.
    write("cmd_help.de", "1=Zeige Dinge\n");
    EXPECT_EQ(cliSetLanguage(s.get(), "de"), 1);
    EXPECT_STREQ(shortHelp(s, clitest::kShow), "Zeige Dinge");
    EXPECT_NE(cliFindNodeById(s.get(), clitest::kSet)->descOffset, 0);  // the English index
    // A name of 16 characters is too long, and the others are no plain file names. A refused name
    // must leave the loaded texts in place.
    for (const char* bad : {"sixteen-letters!", "../en", ".hidden", ""}) {
        EXPECT_EQ(cliSetLanguage(s.get(), bad), 0) << bad;
        EXPECT_STREQ(shortHelp(s, clitest::kShow), "Zeige Dinge") << bad;
    }
    EXPECT_EQ(cliIsLanguageSupported(s.get(), "de"), 1);
    EXPECT_EQ(cliIsLanguageSupported(s.get(), "fr"), 0);
    std::string seen;
    // The callback is a plain function pointer and can't capture, so the string is passed through
    // the user pointer. Returning 1 lets the iteration go on.
    EXPECT_EQ(cliIterateLanguages(
                  s.get(),
                  [](void* out, const char* language) {
                      *static_cast<std::string*>(out) += std::string(language) + " ";
                      return 1;
                  },
                  &seen),
              1);
    // A directory is listed in no fixed order, so both orders pass; a repeated or an additional
    // language fails.
    EXPECT_TRUE(seen == "de en " || seen == "en de ") << seen;
    // A missing help directory doesn't stop a session from being created, because cliCreate
    // ignores the result of setting the language.
    Session none("/nonexistent/dir");
    EXPECT_STREQ(shortHelp(none, clitest::kShow), "(none)");
}

TEST_F(CliHelpFiles, QuestionMarkHelp) {
    Session s(dir_.c_str());
    // With 0 as the last argument the command's own line is printed; with 1 its children are
    // listed, or its description if it has none.
    cliShowHelp(s.get(), cliFindNodeById(s.get(), clitest::kShow), 0);
    EXPECT_EQ(s.out(), "show                  Show things\n");
    cliShowHelp(s.get(), cliFindNodeById(s.get(), clitest::kSet), 1);  // no children: its description
    // The first 24 characters are the first line with its newline; the rest of this description is
    // compared in another test.
    EXPECT_EQ(s.out().substr(0, 24), "Sets one value by name.\n");
    cliShowHelp(s.get(), cliFindNodeById(s.get(), clitest::kAsk), 1);  // nothing described: its line
    EXPECT_EQ(s.out(), "ask                   \n");
    cliShowHelp(s.get(), cliFindNodeById(s.get(), clitest::kFail), 0);
    // The escape byte in the help text is printed as "^[", so help files can't send colour codes
    // to the terminal.
    EXPECT_EQ(s.out(), "fail                  Fail ^[[31mred\n");
    // A top-level listing shows the visible words only.
    cliShowHelp(s.get(), nullptr, 1);
    std::string top = s.out();
    EXPECT_NE(top.find("trimlen               Trim length\n"), std::string::npos);
    EXPECT_EQ(top.find("shutdown"), std::string::npos);
    EXPECT_EQ(top.find("admin"), std::string::npos);
}

// The second column of the table is the command's id and the third its parent's, with 0 for the
// top level. The ids run from 1 to 7, and two chains of three, a-b-c and z-y-x, give the tree its
// depth.
TEST_F(CliHelpFiles, CommandTreeAndPaths) {
    const CmdDef table[] = {
        {"a", 1, 0, CLI_MODE_USER, CLI_ALL_PERMISSIONS, nullptr, nullptr},
        {"b", 2, 1, CLI_MODE_USER, CLI_ALL_PERMISSIONS, nullptr, nullptr},
        {"c", 3, 2, CLI_MODE_USER, CLI_ALL_PERMISSIONS, nullptr, nullptr},
        {"z", 4, 0, CLI_MODE_USER, CLI_ALL_PERMISSIONS, nullptr, nullptr},
        {"y", 5, 4, CLI_MODE_USER, CLI_ALL_PERMISSIONS, nullptr, nullptr},
        {"x", 6, 5, CLI_MODE_USER, CLI_ALL_PERMISSIONS, nullptr, nullptr},
        {"hidden", 7, 0, CLI_MODE_CONFIGURE, CLI_ALL_PERMISSIONS, nullptr, nullptr},
    };
    clitest::MemoryStream out;
    // Built directly, without the Session helper, to use this small table. There are no help or
    // history directories, and output and errors share one stream.
    PCLIStruct cli = cliCreate(table, 7, 0, nullptr, "en", nullptr, "", stdin, out.file(), out.file());
    ASSERT_NE(cli, nullptr);
    // A new session has no permissions at all, so one bit is set before the visible commands are
    // listed.
    cliSetPermissions(cli, 1);
    cliPrintCommandTree(cli, 0, 1);
    // The bar in front of "|-c" is there while z still follows a. Below z only the hidden command
    // is left, and x gets blanks in that place.
    EXPECT_EQ(out.take(),
              "[  1] a                     \n"
              "[  2]  |-b                     \n"
              "[  3]  |  |-c                     \n"
              "[  4] z                     \n"
              "[  5]  |-y                     \n"
              "[  6]     |-x                     \n");
    // With 0 as the last argument, commands that the session can't see in its mode are listed as
    // well.
    cliPrintCommandTree(cli, 1, 0);
    EXPECT_NE(out.take().find("hidden"), std::string::npos);
    char path[16];
    EXPECT_EQ(cliGetCommandPath(cliFindNodeById(cli, 6), path, sizeof path), 1);
    EXPECT_STREQ(path, "z y x");
    // Four bytes hold "z y" and the terminator: names that don't fit are left out whole, and the
    // call still succeeds. With one byte not even the first name fits, and the result is 0.
    EXPECT_EQ(cliGetCommandPath(cliFindNodeById(cli, 6), path, 4), 1);
    EXPECT_STREQ(path, "z y");
    EXPECT_EQ(cliGetCommandPath(cliFindNodeById(cli, 6), path, 1), 0);
    // Each command gets its heading with the full path, even without a description and even if it
    // is hidden.
    cliPrintAllCommandDescriptions(cli);
    std::string all = out.take();
    EXPECT_NE(all.find("******************[ z y x ]******************\n"), std::string::npos);
    EXPECT_NE(all.find("[ hidden ]"), std::string::npos);
    // No helper owns this session, so it is destroyed here; the stream belongs to the test and
    // outlives it.
    cliDestroy(cli);
}

}  // namespace
