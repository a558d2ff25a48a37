// Filter variables: finding and expanding ${name}, and the rewriting of
// saved filters and rules when the filter they name is renamed or deleted.
#include <algorithm>
#include <cstring>
#include <string>

#include "filter/bpf_int.h"
#include "gzip_bytes.h"
#include "store_fixture.h"

namespace {

using storetest::StoreTest;
using tavixtest::MakeFilter;
using tavixtest::MakeLayout;

// Rows give a text, a start and a limit. The position is counted from the beginning of the text,
// not from start: searching "${web} and ${db}" from 6 finds db at 11. Text between "$" and "{" is
// skipped, so "$ x {y}" is a single reference of length 7.
TEST(FilterVarName, FindsTheNextCompleteReference) {
    // The name comes back cut to 31 characters, yet the length still spans all 45 characters of
    // the reference, so a caller that replaces by position and length leaves no tail of the name
    // behind.
    const std::string longName = "${ " + std::string(40, 'n') + " }";
    struct Case {
        std::string text;
        uint32_t start;
        // A limit of -1 searches to the end of the text. With "${web}" a limit of 6 just takes in
        // the closing brace, 5 leaves it out and so finds nothing.
        int32_t maxLength;
        int ok;
        std::string name;
        uint32_t position, length;
    } cases[] = {
        {"${web}", 0, -1, 1, "web", 0, 6},
        {"$ x {y}", 0, -1, 1, "y", 0, 7},
        {"not ${ a }", 0, -1, 1, "a", 4, 6},
        {"${web} and ${db}", 0, -1, 1, "web", 0, 6},
        {"${web} and ${db}", 6, -1, 1, "db", 11, 5},
        {"${web}", 0, 6, 1, "web", 0, 6},
        {"${web}", 0, 5, 0, "", 0, 0},
        {"${web}", 0, 0, 0, "", 0, 0},
        {"${web", 0, -1, 0, "", 0, 0},
        {"$web}", 0, -1, 0, "", 0, 0},
        {"tcp", 0, -1, 0, "", 0, 0},
        {"${}", 0, -1, 1, "", 0, 3},
        {"${web}", 7, -1, 0, "", 0, 0},
        {longName, 0, -1, 1, std::string(31, 'n'), 0, static_cast<uint32_t>(longName.size())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text + " from " + std::to_string(c.start));
        // The outputs start with values no row expects, so the "${}" row passes only if an empty
        // name is really written.
        char name[TAP_NAME_SIZE] = "x";
        uint32_t position = 99, length = 99;
        ASSERT_EQ(GetFilterVarName(c.text.c_str(), c.start, c.maxLength, name, &position, &length), c.ok);
        // HasFilterVariable takes neither a start nor a limit, so its answer can be compared only
        // on rows that search the whole text.
        if (c.start == 0 && c.maxLength < 0) {
            EXPECT_EQ(HasFilterVariable(c.text.c_str()), c.ok);
        }
        if (!c.ok) continue;
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(position, c.position);
        EXPECT_EQ(length, c.length);
    }
    char name[TAP_NAME_SIZE];
    uint32_t p, l;
    EXPECT_EQ(GetFilterVarName(nullptr, 0, -1, name, &p, &l), 0);
    EXPECT_EQ(GetFilterVarName("${a}", 0, -1, nullptr, &p, &l), 0);
}

// An id comes back only when a single complete reference is the entire text, apart from blanks
// around it or inside the braces. Other text before or after it gives 0, as does a name that no
// filter has.
TEST_F(StoreTest, WholeTextFilterVariableGivesTheFilterId) {
    uint32_t web = SaveFilter("web", "tcp port 80");
    struct Case {
        const char* text;
        uint32_t id;
    } cases[] = {
        {"${web}", web}, {"  ${web} \t", web}, {"${ web }", web}, {"${web} and tcp", 0},
        {"${web", 0},    {"tcp", 0},          {"${nosuch}", 0},  {"x ${web}", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(GetFilterVarId(c.text), c.id) << c.text;
    // A name of 128 characters is far longer than the 31 that GetFilterVarName keeps, and must
    // simply give 0.
    EXPECT_EQ(GetFilterVarId(("${" + std::string(128, 'w') + "}").c_str()), 0u);
}

// The search has to follow references through saved filters, since saving a filter that reaches
// itself would make an expansion that never ends. It matches on the id as well as the name, which
// is how a filter being renamed is still caught through its old name.
TEST_F(StoreTest, SelfReferenceIsFoundThroughAnyChainOfFilters) {
    const uint32_t self = SaveFilter("self", "tcp");
    SaveFilter("one", "${self}");
    // This is saved before "mid" exists. References are stored as text and looked up by name, so
    // the chain two, mid, self is complete by the time the search runs.
    SaveFilter("two", "udp or ${mid}");
    SaveFilter("mid", "${ self }");
    // Filters that already name each other, and a name no filter has.
    SaveFilter("ping", "${pong}");
    // This closes a loop between ping and pong that does not contain self. The row that looks for
    // self through ${ping} must therefore end with 0 rather than go round for good.
    SaveFilter("pong", "${ping} or ${gone}");
    SaveFilter("plain", "icmp");
    struct Case {
        uint32_t id;
        const char* name;
        const char* expression;
        int found;
        // The reported name is the reference in the tested expression that leads back, not the
        // last link of the chain. For "${two}" the path is two, mid, self and the answer is "two".
        const char* through;
    } cases[] = {
        {self, "self", "${self}", 1, "self"},
        {self, "self", "${plain} or ${ one }", 1, "one"},
        {self, "self", "${two}", 1, "two"},
        {self, "renamed", "${self}", 1, "self"},  // the saved id under a new name
        {0, "fresh", "${fresh}", 1, "fresh"},     // a new filter
        {0, "fresh", "${one}", 0, ""},
        {self, "self", "${ping} and ${plain}", 0, ""},
        {self, "self", "${gone}", 0, ""},
        {self, "self", "tcp port 80", 0, ""},
        {0, "ping", "${pong}", 1, "pong"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " = " + c.expression);
        // Starting from "x" shows that a search which finds nothing still writes an empty string.
        char through[TAP_NAME_SIZE] = "x";
        EXPECT_EQ(FindFilterSelfReference(c.id, c.name, c.expression, through), c.found);
        EXPECT_STREQ(through, c.through);
    }
    // Without a name the answer is 0, even though the id and the expression would match.
    EXPECT_EQ(FindFilterSelfReference(self, nullptr, "${self}", nullptr), 0);
}

// Depth counts how many levels of filters may be opened. With depth 2, "${a}" opens a and then the
// b inside it, giving "((tcp) or port 80)"; with depth 1 it stops at b with an error. Each
// expansion is put in parentheses so that operators around the reference apply to the whole of it.
TEST_F(StoreTest, TextualExpansionFollowsReferencesToTheGivenDepth) {
    SaveFilter("a", "${b} or port 80");
    SaveFilter("b", "tcp");
    // This expression is 303 characters, 305 with its parentheses. One copy fits in the 511
    // allowed, but "${big} and ${big}" would need 305 + 5 + 305 = 615, so the second replacement
    // fails.
    SaveFilter("big", std::string(300, ' ').append("udp").c_str());

    struct Case {
        std::string source;
        uint32_t depth;
        const char* want;     // expansion, or nullptr when it fails
        const char* message;  // the failure's message
    } cases[] = {
        {"${a}", 2, "((tcp) or port 80)", ""},
        {"${a}", 1, nullptr, "nested filter name (b) found below max depth of 1"},
        {"${b} and ${b}", 1, "(tcp) and (tcp)", ""},
        {"tcp", 0, "tcp", ""},
        {"${b}", 0, nullptr, "nested filter name (b) found below max depth of 0"},
        {"${nosuch}", 3, nullptr, "filter name (nosuch) is not defined"},
        {"${big} and ${big}", 1, nullptr, "unable to replace big, buffer size exceeded"},
        {std::string(507, ' ') + "${b}", 1, nullptr, "unable to replace b, buffer size exceeded"},  // to 512
        {std::string(506, ' ') + "${b}", 1, "", ""},                                               // to 511
        {std::string(600, 't'), 1, nullptr, "filter expression is longer than 511 characters"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source.substr(0, 40) + " depth " + std::to_string(c.depth));
        // The canary lies directly behind the text buffer, so a write past the end of the
        // expression changes its 0x5A bytes and shows up in the last check of the loop.
        struct {
            char text[TAP_EXPRESSION_SIZE];
            char canary[256];
        } out;
        memset(&out, 0x5A, sizeof out);
        // Successful rows expect an empty message, so success has to clear the old text.
        char error[256] = "stale";
        int ok = ResolveFilterVarNames(c.source.c_str(), out.text, c.depth, sizeof error, error);
        EXPECT_EQ(ok, c.want ? 1 : 0);
        if (c.want != nullptr && c.want[0] != '\0') {
            EXPECT_STREQ(out.text, c.want);
        }
        // An empty want stands for a success checked by length alone: 506 blanks plus the five
        // characters of "(tcp)" make exactly 511.
        if (c.want != nullptr && c.want[0] == '\0') {
            EXPECT_EQ(strlen(out.text), 511u);
        }
        EXPECT_STREQ(error, c.message);
        EXPECT_EQ(std::string(out.canary, sizeof out.canary), std::string(sizeof out.canary, '\x5A'));
    }
    char out[TAP_EXPRESSION_SIZE];
    // The message is cut to the size of the buffer: seven characters of "filter name (nosuch) ..."
    // and the terminator fill these eight bytes.
    char small[8];
    EXPECT_EQ(ResolveFilterVarNames("${nosuch}", out, 1, sizeof small, small), 0);
    EXPECT_STREQ(small, "filter ");
    EXPECT_EQ(ResolveFilterVarNames(nullptr, out, 1, 0, nullptr), 0);
}

// Saving a record with a known id and a new name is a rename, and it rewrites each saved reference
// to the old name. References are found by their trimmed name, so "${ a }" in F is rewritten too
// and comes out without its blanks.
TEST_F(StoreTest, RenameCarriesReferencesAlongInFiltersAndRules) {
    uint32_t a = SaveFilter("a", "host 10.0.0.1");
    uint32_t f = SaveFilter("F", "not ${ a } and ${other}");
    uint32_t other = SaveFilter("other", "udp");
    uint32_t r = SaveRule("R", "${a} and tcp");
    uint32_t untouched = SaveRule("U", "${other}");
    // A save gives the item's file a new inode, as the end of this test shows for F. An unchanged
    // inode therefore proves that the rule was not written again, which comparing the text could
    // not tell.
    ino_t untouchedInode = Inode("rules", untouched);

    TapFilter renamed;
    ASSERT_EQ(LoadTapFilter(a, &renamed, nullptr), 1);
    strcpy(renamed.name, "b");
    // The preset 99 shows that the flag is written by the save. It reports the use found for the
    // old name, and the second rename below sets it back to 0.
    uint32_t inUse = 99;
    ASSERT_EQ(SaveTapFilter(&renamed, &inUse), 1);
    EXPECT_EQ(inUse, FILTER_IN_USE_SAVED);
    EXPECT_EQ(RuleExpression(r), "${b} and tcp");
    EXPECT_EQ(FilterExpression(f), "not ${b} and ${other}");
    EXPECT_EQ(Inode("rules", untouched), untouchedInode);
    EXPECT_EQ(Alerts(), (AlertList{{ALERT_SEV_INFO, "Updated filter \"F\", replacing filter variable ${a} with ${b}"},
                                   {ALERT_SEV_INFO, "Updated rule \"R\", replacing filter variable ${a} with ${b}"}}));

    // A filter that nothing refers to renames alone.
    ino_t fInode = Inode("filters", f), rInode = Inode("rules", r);
    TapFilter lone;
    ASSERT_EQ(LoadTapFilter(f, &lone, nullptr), 1);
    strcpy(lone.name, "G");
    ASSERT_EQ(SaveTapFilter(&lone, &inUse), 1);
    EXPECT_EQ(inUse, 0u);
    EXPECT_EQ(Inode("rules", r), rInode);
    EXPECT_NE(Inode("filters", f), fInode);  // its own file only
    (void)other;
}

// A reference ends at the first "}" and its name is trimmed, so no reference
// can name "x}y" or "ab ": a referenced filter renamed so would leave every
// reference naming something else.
TEST_F(StoreTest, RenameToANameNoReferenceCanSpellIsRefused) {
    // The rule must refer to the filter, because a refusal here protects existing references. The
    // rows share this state: the first two leave the name "a", and the third really renames it to
    // "x{y", which the checks after the loop rely on.
    uint32_t a = SaveFilter("a", "tcp");
    uint32_t r = SaveRule("R", "${a} and udp");
    const struct {
        const char* name;
        int ok;
    } cases[] = {{"x}y", 0}, {"ab ", 0}, {"x{y", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TapFilter f;
        ASSERT_EQ(LoadTapFilter(a, &f, nullptr), 1);
        std::string before = f.name;
        strcpy(f.name, c.name);
        EXPECT_EQ(SaveTapFilter(&f, nullptr), c.ok);
        uint32_t id = 0;
        // After a refusal the old name must still lead to the filter, and after a success the new
        // one must.
        EXPECT_EQ(FilterNameToID(c.ok ? c.name : before.c_str(), &id), 1);
        EXPECT_EQ(RuleExpression(r), "${" + std::string(c.ok ? c.name : before) + "} and udp");
        char out[TAP_EXPRESSION_SIZE], error[128];
        // Expanding the rule is the real proof that name and reference still agree, whichever way
        // the row went.
        EXPECT_EQ(ResolveFilterVarNames(RuleExpression(r).c_str(), out, 1, sizeof error, error), 1) << error;
        EXPECT_STREQ(out, "(tcp) and udp");
    }
    // The rewrite refuses such a name by itself too, not just when called through a save. The last
    // argument is 1 when the second is a new name and 0 when it is an expression to put in place
    // of the reference.
    EXPECT_EQ(ReplaceFilterVarInFiltersAndRules("x{y", "ab ", 1), 0);
    EXPECT_EQ(RuleExpression(r), "${x{y} and udp");
}

// The inlined expression is put in parentheses, so the "not" in F still covers all of it. Both
// references in R are replaced, yet the rule gets one alert, not one for each reference.
TEST_F(StoreTest, DeleteInlinesTheExpressionWhereverTheFilterWasNamed) {
    uint32_t a = SaveFilter("a", "host 10.0.0.1");
    uint32_t f = SaveFilter("F", "not ${ a }");
    uint32_t r = SaveRule("R", "${a} or ${a}");
    ASSERT_EQ(DeleteTapFilter(a), 1);
    EXPECT_FALSE(FilterExists(a));
    EXPECT_EQ(FilterExpression(f), "not (host 10.0.0.1)");
    EXPECT_EQ(RuleExpression(r), "(host 10.0.0.1) or (host 10.0.0.1)");
    EXPECT_EQ(Alerts(),
              (AlertList{
                  {ALERT_SEV_INFO, "Updated filter \"F\", replacing filter variable ${a} with contents of deleted filter"},
                  {ALERT_SEV_INFO, "Updated rule \"R\", replacing filter variable ${a} with contents of deleted filter"}}));
    // The filter's file is gone by now, so a second delete fails and logs the path it looked for.
    EXPECT_EQ(DeleteTapFilter(a), 0);
    EXPECT_TRUE(log.waitForText("Filter file does not exist '" + root.path(FilePath("filters", a)) +
                                "', cannot delete"));
}

TEST_F(StoreTest, RewriteThatCannotFitLeavesThatItemAndReportsIt) {
    const std::string longExpression = std::string(100, ' ') + "tcp";
    uint32_t a = SaveFilter("a", longExpression.c_str());
    // The rule is valid as saved, at 484 characters. Inlining needs 480 + 103 + 2 = 585, which is
    // over the limit of 511.
    const std::string nearFull = std::string(480, ' ') + "${a}";
    uint32_t full = SaveRule("full", nearFull.c_str());
    uint32_t fits = SaveRule("fits", "${a}");
    uint32_t g = SaveFilter("G", "${a}");

    // Deleting would leave the full rule naming a filter that is gone: refused,
    // and nothing is rewritten.
    ASSERT_EQ(DeleteTapFilter(a), 0);
    EXPECT_TRUE(FilterExists(a));
    EXPECT_EQ(RuleExpression(full), nearFull);
    EXPECT_EQ(RuleExpression(fits), "${a}");
    EXPECT_EQ(FilterExpression(g), "${a}");
    EXPECT_TRUE(log.waitForText("Error replacing filter references with filter value for filter 'a'"));
    // A refused delete must raise no alert, since an "Updated" alert would report a change that
    // was not made.
    EXPECT_TRUE(Alerts().empty());

    // Renaming to a longer name is refused the same way.
    TapFilter renamed;
    ASSERT_EQ(LoadTapFilter(a, &renamed, nullptr), 1);
    // This name is 30 characters, a valid length, but its reference takes 33. That brings the full
    // rule to 513, two over the limit.
    strcpy(renamed.name, "a much longer filter name here");
    EXPECT_EQ(SaveTapFilter(&renamed, nullptr), 0);
    uint32_t id = 0;
    EXPECT_EQ(FilterNameToID("a", &id), 1);
    EXPECT_EQ(RuleExpression(fits), "${a}");

    // The rewrite itself is best effort: the others are rewritten.
    EXPECT_EQ(ReplaceFilterVarInFiltersAndRules("a", longExpression.c_str(), 0), 0);
    EXPECT_EQ(RuleExpression(full), nearFull);
    EXPECT_EQ(RuleExpression(fits), "(" + longExpression + ")");
    EXPECT_EQ(FilterExpression(g), "(" + longExpression + ")");
    AlertList alerts = Alerts();
    ASSERT_EQ(alerts.size(), 3u);
    // Sorting makes the check independent of the order in which items are visited. Pairs compare
    // severity first, which puts the warning last although "Unable" comes before "Updated" in the
    // alphabet.
    std::sort(alerts.begin(), alerts.end());
    EXPECT_EQ(alerts[0], (std::pair<int, std::string>{
                             ALERT_SEV_INFO, "Updated filter \"G\", replacing filter variable ${a} with contents of deleted filter"}));
    EXPECT_EQ(alerts[1], (std::pair<int, std::string>{
                             ALERT_SEV_INFO, "Updated rule \"fits\", replacing filter variable ${a} with contents of deleted filter"}));
    EXPECT_EQ(alerts[2], (std::pair<int, std::string>{
                             ALERT_SEV_WARNING, "Unable to update rule \"full\" to replace filter variable ${a} with contents of deleted filter"}));
}

// The inlining has to succeed before the filter is removed. Otherwise R would be left with a
// reference to a filter that no longer exists.
TEST_F(StoreTest, DeleteWhoseRewriteCannotBeSavedDoesNotGoAhead) {
    uint32_t a = SaveFilter("a", "tcp");
    uint32_t r = SaveRule("R", "${a}");
    // This comes after the setup, which needs working saves of its own.
    FailEverySave();
    EXPECT_EQ(DeleteTapFilter(a), 0);
    EXPECT_TRUE(FilterExists(a));
    EXPECT_EQ(RuleExpression(r), "${a}");
}

// A filter counts as saved use when a rule or another filter names it, and as active use when a
// rule in the active layout does. Filter c is named nowhere and stays at 0.
TEST_F(StoreTest, InUseFlagsSeeRulesFiltersAndTheActiveLayout) {
    uint32_t a = SaveFilter("a", "tcp");
    uint32_t b = SaveFilter("b", "${a} or udp");
    uint32_t c = SaveFilter("c", "icmp");
    uint32_t d = SaveFilter("d", "arp");
    uint32_t viaB = SaveRule("via b", "${b}");
    uint32_t onD = SaveRule("on d", "not ${d}");
    (void)viaB;
    EXPECT_EQ(FilterInUse(a), FILTER_IN_USE_SAVED);  // through b, and b itself
    EXPECT_EQ(FilterInUse(b), FILTER_IN_USE_SAVED);
    EXPECT_EQ(FilterInUse(c), 0u);
    EXPECT_EQ(FilterInUse(d), FILTER_IN_USE_SAVED);

    TapLayout layout = MakeLayout("L");
    // The layout points to the rule, not to the filter. Filter d is reached in two steps, from the
    // connection to the rule "on d" and from there to "${d}".
    tavixtest::AddConnection(layout, 1, static_cast<uint16_t>(onD));
    ASSERT_EQ(SaveTapLayout(&layout), 1);
    EXPECT_EQ(FilterInUse(d), FILTER_IN_USE_SAVED);  // saved, not active
    ASSERT_TRUE(tavixtest::MarkLayoutActive(root, layout.id, "L"));
    EXPECT_EQ(FilterInUse(d), FILTER_IN_USE_SAVED | FILTER_IN_USE_ACTIVE);
    TapFilter loaded;
    uint32_t flags = 0;
    ASSERT_EQ(LoadTapFilter(d, &loaded, &flags), 1);
    EXPECT_EQ(flags, FILTER_IN_USE_SAVED | FILTER_IN_USE_ACTIVE);
    // Only the record's name counts: an unsaved record named "d" is in use.
    TapFilter named = MakeFilter("c", "udp");
    EXPECT_EQ(FilterInUseByName(&named), 0u);
    strcpy(named.name, "d");
    EXPECT_EQ(FilterInUseByName(&named), FILTER_IN_USE_SAVED | FILTER_IN_USE_ACTIVE);
    EXPECT_EQ(FilterInUseByName(nullptr), 0u);

    // Different names do not matter to the comparison, but the expressions must match exactly: a
    // single trailing blank makes them differ.
    TapFilter x = MakeFilter("x", "tcp"), y = MakeFilter("y", "tcp");
    EXPECT_EQ(CompareFilterContent(&x, &y), 1);
    strcpy(y.expression, "tcp ");
    EXPECT_EQ(CompareFilterContent(&x, &y), 0);
    EXPECT_EQ(CompareFilterContent(&x, nullptr), 0);
}

}  // namespace

namespace {

class TreeExpansion : public StoreTest {
protected:
    void SetUp() override {
        // The override replaces the base version, so the store has to be set up by this explicit
        // call. The parser must also be ready before Dump or Expand is used.
        StoreTest::SetUp();
        ASSERT_EQ(BPFParserInit(nullptr), 1);
    }
    void TearDown() override { BPFParserCleanup(); }

    // Parses without expanding anything. Expected values are made by passing the written-out text
    // through here, so the tests compare tree shapes and do not depend on the dump's format.
    static std::string Dump(const char* text) {
        char error[256] = "";
        BPFNode* tree = ParseBPF(text, sizeof error, error);
        std::string out = tree ? tavix::DumpBPFTree(tree) : std::string("ERR ") + error;
        FreeBPFTree(tree);
        return out;
    }
    // The expanded tree's dump, or "ERR " and the message.
    static std::string Expand(const char* text, uint32_t depth) {
        char error[256] = "";
        BPFNode* tree = ParseBPF(text, sizeof error, error);
        if (tree == nullptr) return std::string("parse failed: ") + error;
        // The tree goes in by address because its root may be replaced. It still belongs to the
        // caller when expansion fails, so it is freed on both paths.
        std::string out = ResolveFilterVarNodes(&tree, depth, sizeof error, error) ? tavix::DumpBPFTree(tree)
                                                                                    : std::string("ERR ") + error;
        FreeBPFTree(tree);
        return out;
    }
};

// A reference must turn into the same group node that typed parentheses produce, so "not ${b} and
// udp" has to equal "not (tcp) and udp". The depth limit also ends a filter that names itself:
// self at depth 3 fails with a message instead of repeating.
TEST_F(TreeExpansion, VariablesBecomeGroupsOfTheParsedFilter) {
    SaveFilter("a", "${b} or port 80");
    SaveFilter("b", "tcp");
    SaveFilter("self", "udp and ${self}");
    SaveFilter("broken", "host");
    // A filter that lists but does not load: its record is cut short.
    TapFilter cut = tavixtest::MakeFilter("cut", "tcp");
    cut.id = 40;
    std::string body(reinterpret_cast<const char*>(&cut), 600);
    root.writeFile(FilePath("filters", 40), std::string("\x10\x99\x22\x0F\x01\x80\x02\x00", 8) + tavixtest::Gzip(body));

    struct Case {
        const char* text;
        uint32_t depth;
        std::string want;
    } cases[] = {
        {"${a}", 2, Dump("((tcp) or port 80)")},
        {"not ${b} and udp", 1, Dump("not (tcp) and udp")},
        {"${b} or ${b}", 1, Dump("(tcp) or (tcp)")},
        {"tcp", 0, Dump("tcp")},
        {"${a}", 1, "ERR nested filter name (b) found below max depth of 1"},
        {"${b}", 0, "ERR nested filter name (b) found below max depth of 0"},
        {"${self}", 3, "ERR nested filter name (self) found below max depth of 3"},
        {"tcp and ${nosuch}", 2, "ERR filter (nosuch) doesn't exist"},
        {"${cut}", 2, "ERR Could not load filter (cut)"},
    };
    for (const Case& c : cases) EXPECT_EQ(Expand(c.text, c.depth), c.want) << c.text << " depth " << c.depth;
    std::string broken = Expand("${broken}", 1);
    // The text after the prefix comes from parsing the broken filter, so only its presence is
    // checked: anything longer than the four characters of "ERR " will do.
    EXPECT_EQ(broken.rfind("ERR ", 0), 0u) << broken;
    EXPECT_GT(broken.size(), 4u);
}

TEST_F(TreeExpansion, ARootVariableIsReplacedAndBadNodesAreRefused) {
    SaveFilter("b", "tcp");
    char error[256];
    BPFNode* tree = ParseBPF("${b}", sizeof error, error);
    ASSERT_NE(tree, nullptr);
    // Kept only to compare addresses. The old root must not be read through it once expansion has
    // replaced the node.
    BPFNode* before = tree;
    ASSERT_EQ(ResolveFilterVarNodes(&tree, 1, sizeof error, error), 1);
    EXPECT_NE(tree, before);
    EXPECT_EQ(tavix::DumpBPFTree(tree), Dump("(tcp)"));
    FreeBPFTree(tree);

    BPFNode* bad = AllocBPFNode(BPF_NODE_NOT);
    bad->child = AllocBPFNode(BPF_NODE_PRIMITIVE);
    // The bad type sits below the root, so it is noticed only if the walk goes down into children.
    bad->child->nodeType = 9;
    EXPECT_EQ(ResolveFilterVarNodes(&bad, 1, sizeof error, error), 0);
    EXPECT_STREQ(error, "unknown node type found in filter tree: 9");
    // A valid type is put back so that freeing the tree does not meet the unknown one.
    bad->child->nodeType = BPF_NODE_PRIMITIVE;
    FreeBPFTree(bad);
    EXPECT_EQ(ResolveFilterVarNodes(nullptr, 1, sizeof error, error), 0);
}

}  // namespace
