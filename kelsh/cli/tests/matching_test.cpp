// The command tree in process: the tokenizer, abbreviations and matching
// with "?" requests, execution and its reports, the import variant, the
// argument-count text and the tree's checks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "session_fixture.h"
#include "test_table.h"

namespace {

using clitest::Session;

// Checks the path from a typed line to a command: cliTokenize splits the line, cliMatchCommand
// walks the tree with the words, and cliExecuteLine does both and runs the result. Words joins the
// tokens with "|" so that a split compares as one string. What matches depends on the session's
// mode and permissions, so these are set before the lookup, and the table-driven tests for
// matching and execution build a new Session for each case. The remaining tests cover building the
// tree, the argument-count text, the setters and escaping.
std::string Words(PCLIStruct cli, const std::string& line, int maximum = CLI_MAX_WORDS) {
    char* tokens[CLI_MAX_WORDS];
    int n = cliTokenize(cli, line.c_str(), static_cast<int>(line.size()), tokens, maximum);
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? "|" : "") + std::string(tokens[i]);
    return out;
}

TEST(CliTokenizer, SplitsAtBlanksKeepsQuotesAndJoinsAroundEquals) {
    Session s;
    // Quotes stay in the word and protect blanks and "=" inside them. Outside quotes the blanks
    // around "=" vanish, so name = "my layout" becomes one word. A backslash does not protect a
    // blank, but a quote after it opens nothing. A tab does not separate words, and an unclosed
    // quote runs to the end of the line.
    struct Case {
        const char* line;
        const char* words;
    } cases[] = {
        {"show ports", "show|ports"},
        {"  show   ports  ", "show|ports"},
        {"name = \"my layout\" next", "name=\"my layout\"|next"},
        {"a= b =c", "a=b=c"},
        {"\"x = y\"", "\"x = y\""},
        {"back\\ slash", "back\\|slash"},
        {"say \\\"hi there\\\"", "say|\\\"hi|there\\\""},
        {"tab\tinside", "tab\tinside"},
        {"ab\"c d\"e f", "ab\"c d\"e|f"},
        {"\"open quote", "\"open quote"},
        {"", ""},
        {"   ", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(Words(s.get(), c.line), c.words) << c.line;
}

TEST(CliTokenizer, KeepsTheFirst64WordsAndRefusesOverlongLines) {
    Session s;
    std::string line;
    // 70 words are six too many. The surplus is dropped without an error, and w63 is the last one
    // kept.
    for (int i = 0; i < 70; ++i) line += "w" + std::to_string(i) + " ";
    char* tokens[CLI_MAX_WORDS];
    ASSERT_EQ(cliTokenize(s.get(), line.c_str(), static_cast<int>(line.size()), tokens, CLI_MAX_WORDS), 64);
    EXPECT_STREQ(tokens[63], "w63");
    EXPECT_EQ(Words(s.get(), "a b c", 2), "a|b");
    // One word without blanks. At CLI_LINE_SIZE characters the line is refused whole with 0 words;
    // one character fewer still gives its single word.
    std::string longLine(CLI_LINE_SIZE, 'x');
    EXPECT_EQ(cliTokenize(s.get(), longLine.c_str(), CLI_LINE_SIZE, tokens, CLI_MAX_WORDS), 0);
    EXPECT_EQ(cliTokenize(s.get(), longLine.c_str(), CLI_LINE_SIZE - 1, tokens, CLI_MAX_WORDS), 1);
    // A maximum of 0 leaves no room for a word, so the result is 0 although the line has one.
    EXPECT_EQ(cliTokenize(s.get(), "a", 1, tokens, 0), 0);
}

// (mode, line) -> match result and the word matched last.
TEST(CliMatcher, AbbreviationsFollowTheVisibleSiblings) {
    // Result 0 is a match, 1 a "?" attached to a word, 2 a "?" standing alone, and -1 no match.
    // words counts the tokens used as command words; the rest are arguments. "system s" finds
    // "show" in user mode because "shutdown" is hidden there, while in privileged mode "sh" fits
    // both and stays an argument. "trim" needs a following word to match.
    struct Case {
        int mode;
        const char* line;
        int result;
        const char* node;
        int words;
    } cases[] = {
        {CLI_MODE_PRIVILEGED, "system sh", 0, "system", 1},  // "sh" is left as an argument
        {CLI_MODE_PRIVILEGED, "system sho", 0, "show", 2},
        {CLI_MODE_PRIVILEGED, "system shu", 0, "shutdown", 2},
        {CLI_MODE_USER, "system s", 0, "show", 2},
        {CLI_MODE_USER, "system shutdown", 0, "system", 1},
        {CLI_MODE_USER, "trim 100", 0, "trim", 1},
        {CLI_MODE_USER, "trim", -1, nullptr, 0},
        {CLI_MODE_USER, "trimlen 100", 0, "trimlen", 1},
        {CLI_MODE_USER, "triml 100", 0, "trimlen", 1},
        {CLI_MODE_USER, "tri 100", -1, nullptr, 0},
        {CLI_MODE_USER, "sh po 3", 0, "ports", 2},
        {CLI_MODE_USER, "show bogus", 0, "show", 1},
        {CLI_MODE_USER, "layout", -1, nullptr, 0},
        {CLI_MODE_CONFIGURE, "layout", 0, "layout", 1},
        {CLI_MODE_USER, "l", -1, nullptr, 0},
        {CLI_MODE_USER, "la", -1, nullptr, 0},
        {CLI_MODE_CONFIGURE, "l", 0, "layout", 1},
        {CLI_MODE_USER, "?", 2, nullptr, 0},
        {CLI_MODE_USER, "show ?", 2, "show", 1},
        {CLI_MODE_USER, "show?", 1, "show", 1},
        {CLI_MODE_USER, "show po?", 1, "ports", 2},
        {CLI_MODE_USER, "bogus ?", -1, nullptr, 0},
        {CLI_MODE_USER, "admin", -1, nullptr, 0},
    };
    for (const Case& c : cases) {
        Session s;
        cliSetMode(s.get(), c.mode);
        // The shortest accepted abbreviation depends on which siblings the mode shows, so this
        // must come after cliSetMode.
        cliComputeAbbreviations(s.get(), s->root.firstChild);
        std::string line = c.line;
        char* tokens[CLI_MAX_WORDS];
        int n = cliTokenize(s.get(), line.c_str(), static_cast<int>(line.size()), tokens, CLI_MAX_WORDS);
        // Starts at a value no case expects, which shows that the matcher sets the count to 0
        // itself when nothing matches.
        int words = -1;
        CmdNode* node = nullptr;
        EXPECT_EQ(cliMatchCommand(s.get(), tokens, n, &words, &node, CLI_TEST_VISIBLE), c.result) << c.line;
        EXPECT_EQ(words, c.words) << c.line;
        // A missing node is reported as a failure instead of being dereferenced, so the remaining
        // cases still run.
        if (c.node == nullptr)
            EXPECT_EQ(node, nullptr) << c.line;
        else if (node != nullptr)
            EXPECT_STREQ(node->def->name, c.node) << c.line;
        else
            ADD_FAILURE() << c.line << ": no node";
    }
}

TEST(CliMatcher, AbbreviationLengths) {
    Session s;
    cliSetMode(s.get(), CLI_MODE_PRIVILEGED);
    // The result of cliFindNodeById is dereferenced unchecked, so the id must be in the test
    // table.
    auto length = [&](uint16_t id) { return cliFindNodeById(s.get(), id)->abbrevLen; };
    EXPECT_EQ(length(clitest::kTrim), 5);  // a prefix of "trimlen": its own length plus 1
    EXPECT_EQ(length(clitest::kTrimlen), 5);
    // "show" and "shutdown" share "sh", so the third letter decides.
    EXPECT_EQ(length(clitest::kSystemShow), 3);
    // Not visible in privileged mode: the whole word.
    EXPECT_EQ(length(clitest::kLayout), 6);
    cliSetMode(s.get(), CLI_MODE_USER);
    // With "shutdown" hidden one letter is enough. No recomputation is asked for here: changing
    // the mode already updates the lengths.
    EXPECT_EQ(length(clitest::kSystemShow), 1);
}

TEST(CliExecute, ReportsAndResults) {
    // Undefined and incomplete commands are reported on the output stream, argument and command
    // errors on the error stream. An empty line succeeds silently.
    struct Case {
        const char* line;
        int result;
        const char* out;
        const char* err;
    } cases[] = {
        {"show ports eth0", 0, "ports [eth0]\n", ""},
        {"show", CLI_ERR_ARGUMENTS, "Incomplete command\n", ""},
        {"bogus", -1, "Undefined command\n", ""},
        {"set a b c", CLI_ERR_ARGUMENTS, "", "Argument Error: Unexpected command arguments: c \n\n"},
        {"set a", CLI_ERR_ARGUMENTS, "", "Argument Error: Missing required command arguments\n\n"},
        {"fail", CLI_ERR_COMMAND, "", "Command Error\n\n"},
        {"fail x", CLI_ERR_COMMAND, "", "Command Error: name ^[[2J refused\n\n"},
        {"exit", CLI_END_SESSION, "", ""},
        {"", 0, "", ""},
    };
    for (const Case& c : cases) {
        Session s;
        EXPECT_EQ(cliExecuteLine(s.get(), c.line), c.result) << c.line;
        EXPECT_EQ(s.out(), c.out) << c.line;
        EXPECT_EQ(s.err(), c.err) << c.line;
    }
}

TEST(CliExecute, QuietSessionsKeepEngineReportsOffTheErrorStream) {
    Session s;
    cliSetQuiet(s.get(), 1);
    EXPECT_EQ(cliExecuteLine(s.get(), "fail x"), CLI_ERR_COMMAND);
    // Quiet mode also drops what this command prints, yet the result codes stay the same. Text
    // sent directly through cliPrint and cliWrite below still comes out.
    EXPECT_EQ(cliExecuteLine(s.get(), "show ports"), 0);
    EXPECT_EQ(s.err(), "");
    EXPECT_EQ(s.out(), "");
    // The result is the number of characters written: "still 1" and the newline make 8.
    EXPECT_EQ(cliPrint(s.get(), "still %d\n", 1), 8);
    EXPECT_EQ(cliWrite(s.get(), "w", 1), 1);
    EXPECT_EQ(s.out(), "still 1\nw");
}

TEST(CliExecute, ImportVariantFindsWordsOfEveryModeButHonoursPermissions) {
    Session s;  // user mode: "layout" exists only in configure mode
    char* tokens[8];
    int count = 0;
    int words = 0;
    const CmdDef* row = nullptr;
    const char layout[] = "layout x";
    // The length is passed without the closing zero. Two tokens and one matched word mean that the
    // second token is an argument.
    EXPECT_EQ(cliParseCommand(s.get(), layout, sizeof layout - 1, tokens, 8, &count, &row, &words), 0);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->id, clitest::kLayout);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(words, 1);
    const char admin[] = "admin";
    EXPECT_EQ(cliParseCommand(s.get(), admin, sizeof admin - 1, tokens, 8, &count, &row, &words), -1);
    // row still pointed at "layout" from the call before, so a failed lookup has to clear it.
    EXPECT_EQ(row, nullptr);
    cliSetPermissions(s.get(), clitest::kAdminPermission);
    EXPECT_EQ(cliParseCommand(s.get(), admin, sizeof admin - 1, tokens, 8, &count, &row, &words), 0);
    // A line of blanks counts as not found here, whereas cliExecuteLine returns 0 for an empty
    // line.
    EXPECT_EQ(cliParseCommand(s.get(), "  ", 2, tokens, 8, &count, &row, &words), -1);
}

TEST(CliArgCountError, Texts) {
    char a[] = "one", b[] = "two", c[] = "three";
    char* words[] = {a, b, c};
    // The surplus words start at index expected, so with 1 expected of 2 the text names words[1],
    // "two". size includes the closing zero: 12 leaves 11 characters, "Missing req", and 34 leaves
    // 33, which ends just after "one".
    struct Case {
        int size, expected, count;
        const char* text;
    } cases[] = {
        {256, 1, 2, "Unexpected command arguments: two "},
        {256, 1, 3, "Unexpected command arguments: two three "},
        {256, 2, 1, "Missing required command arguments"},
        {256, 2, 2, "unchanged"},
        {12, 2, 1, "Missing req"},
        {34, 0, 3, "Unexpected command arguments: one"},
    };
    for (const Case& k : cases) {
        // Preset so that equal counts can be seen to leave the buffer alone.
        char text[256] = "unchanged";
        cliFormatArgCountError(text, k.size, k.expected, k.count, words);
        EXPECT_STREQ(text, k.text) << k.expected << " " << k.count;
    }
}

TEST(CliTree, SortsSiblingsAndRefusesAMissingOrLaterParent) {
    Session s;
    std::string top;
    for (CmdNode* n = s->root.firstChild; n != nullptr; n = n->nextSibling) top += std::string(n->def->name) + " ";
    EXPECT_EQ(top, "admin ask configure enable exit fail history key layout name password paste secret set show "
                   "shutdown system trim trimlen ");
    // The child names parent id 1, but that row comes after it. Rows must follow their parent, or
    // cliCreate returns null.
    const CmdDef later[] = {
        {"child", 2, 1, CLI_MODE_USER, CLI_ALL_PERMISSIONS, nullptr, nullptr},
        {"parent", 1, 0, CLI_MODE_USER, CLI_ALL_PERMISSIONS, nullptr, nullptr},
    };
    EXPECT_EQ(cliCreate(later, 2, 0, nullptr, "en", nullptr, "", stdin, stdout, stderr), nullptr);
    const CmdDef same[] = {
        {"b", 1, 0, CLI_MODE_USER, CLI_ALL_PERMISSIONS, nullptr, nullptr},
        {"a", 2, 0, CLI_MODE_USER, CLI_ALL_PERMISSIONS, nullptr, nullptr},
        {"b", 3, 0, CLI_MODE_USER, CLI_ALL_PERMISSIONS, nullptr, nullptr},
    };
    PCLIStruct cli = cliCreate(same, 3, 0, nullptr, "en", nullptr, "", stdin, stdout, stderr);
    ASSERT_NE(cli, nullptr);
    CmdNode* n = cli->root.firstChild;
    // "a" is the second row of the table but sorts to the front.
    EXPECT_EQ(n->def->id, 2);
    EXPECT_EQ(n->nextSibling->def->id, 1);  // an equal name stays before the new one
    EXPECT_EQ(n->nextSibling->nextSibling->def->id, 3);
    // This instance was made without a Session, so the test has to free it.
    cliDestroy(cli);
}

TEST(CliSession, SettersCheckTheirValues) {
    Session s;
    // 3 is not a mode: the setter returns 0 and the old mode stays.
    EXPECT_EQ(cliSetMode(s.get(), 3), 0);
    EXPECT_EQ(cliGetMode(s.get()), CLI_MODE_USER);
    EXPECT_EQ(cliSetMode(s.get(), CLI_MODE_USER), 1);
    EXPECT_EQ(cliSetMode(nullptr, CLI_MODE_USER), 0);
    std::string banner(300, 'b');
    cliSetBanner(s.get(), banner.c_str());
    // A banner of 300 characters is cut to 255, not refused.
    EXPECT_EQ(std::strlen(s->banner), 255u);
    // ESC is replaced one for one by "?", so the prompt keeps its 10 characters.
    cliSetPrompt(s.get(), "lab\x1b[31m# ");
    EXPECT_STREQ(s->prompt, "lab?[31m# ");
    EXPECT_EQ(s->promptLength, 10);
    std::string name(80, 'u');
    PCLIStruct cli = cliCreate(clitest::g_testTable, clitest::g_testTableSize, 0, nullptr, "en", nullptr, name.c_str(),
                               stdin, stdout, stderr);
    ASSERT_NE(cli, nullptr);
    // A name given at creation is cut to 63 characters, unlike a typed login, where 64 characters
    // are refused.
    EXPECT_EQ(std::strlen(cli->userName), 63u);
    cliDestroy(cli);
}

TEST(CliEscape, ControlCharactersInCaretForm) {
    char out[32];
    EXPECT_STREQ(cliEscapeText("a\x1b[2Jb\x7f\n", out, sizeof out), "a^[[2Jb^?^J");
    // "abc", the pair "^A" and the closing zero need 6 bytes. With 5 the pair is left out whole.
    EXPECT_STREQ(cliEscapeText("abc\x01", out, 5), "abc");  // a caret pair never splits
    EXPECT_STREQ(cliEscapeText(nullptr, out, sizeof out), "");
}

}  // namespace
