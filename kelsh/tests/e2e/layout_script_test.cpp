// Layout scripts against the real daemon and switch board: the exact text of
// the export, the -exportlayout file, round trips export -> import through
// the real commands, hostile scripts, and the paste import on a terminal.
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <regex>

#include "kelsh_messages.h"
#include "layout_script.h"
#include "shell_fixture.h"

namespace {

namespace msg = kelsh::msg;
using kelshtest::kAdmin;
using kelshtest::ReadFile;
using kelshtest::RunKelsh;
using tavixtest::RunTranscript;
using Env = std::vector<std::pair<std::string, std::string>>;

// The export's date line in a form that does not depend on the clock.
std::string MaskDate(const std::string& script) {
    // The pattern checks the date format as well as hiding the clock: a date line of another shape
    // is left unmasked, so the exact comparisons further down fail on it. The class after the time
    // takes whatever follows up to the end of the line.
    static const std::regex date(R"(# Export date: \d\d/\d\d/\d{4} \d\d:\d\d:\d\d [^\n]*\n)");
    return std::regex_replace(script, date, "# Export date: <date>\n");
}

// Builds the header an export of the named layout must start with. The date is already in its
// masked form, so the result compares equal only to text that has been through MaskDate.
std::string Header(const std::string& layout) {
    // Maker and version come from the program's own constants, so a new version does not break the
    // expected texts. The product name and the command version are spelled out and must be changed
    // here if the export changes them.
    return std::string("#\n# Exported layout configuration\n#\n# ") + msg::kScriptMaker +
           "\n# Product Name: Lumora 1024\n# System Version: " + g_szTapVersion +
           "\n# CLI Command Version: 1.0\n# Layout: " + layout + "\n# Export date: <date>\n#\n";
}

// Every saved layout, rule and filter, as bytes by name: equal snapshots mean
// nothing changed.
std::map<std::string, std::string> Snapshot() {
    std::map<std::string, std::string> all;
    // A record is compared as its whole memory, so a change in a field that no command prints
    // still shows, and so does the id. A record deleted and made again under another id therefore
    // counts as a difference, which Describe would not report.
    auto bytes = [](const auto& record) {
        return std::string(reinterpret_cast<const char*>(&record), sizeof record);
    };
    auto layouts = std::make_unique<TapLayoutList>();
    auto layout = std::make_unique<TapLayout>();
    // A record that cannot be loaded is left out of the map, and a list that cannot be loaded adds
    // no entries of its kind. The key holds the kind as well as the name, so a rule and a filter
    // may share a name without one hiding the other.
    if (LoadTapLayoutList(layouts.get())) {
        for (int i = 0; i < layouts->count; ++i) {
            if (LoadTapLayout(layouts->layouts[i].id, layout.get()))
                all[std::string("layout ") + layout->name] = bytes(*layout);
        }
    }
    auto rules = std::make_unique<TapRuleList>();
    if (LoadTapRuleList(rules.get())) {
        for (int i = 0; i < rules->count; ++i) {
            TapRule rule;
            if (LoadTapRule(rules->rules[i].id, &rule, nullptr)) all[std::string("rule ") + rule.name] = bytes(rule);
        }
    }
    auto filters = std::make_unique<TapFilterList>();
    if (LoadTapFilterList(filters.get())) {
        for (int i = 0; i < filters->count; ++i) {
            TapFilter filter;
            if (LoadTapFilter(filters->filters[i].id, &filter, nullptr))
                all[std::string("filter ") + filter.name] = bytes(filter);
        }
    }
    return all;
}

// Gives the tests two ways to the same stored data: direct calls such as SaveTapLayout through
// g_tavix, which can store records no command would produce, and RunKelsh or a terminal session,
// which go through the real commands. Scripts and export files live under /work of the test's
// root.
class LayoutScript : public kelshtest::ShellTest {
protected:
    void SetUp() override {
        kelshtest::ShellTest::SetUp();
        // A failed ASSERT in the base SetUp returns from that function alone, so without this
        // check the set-up would go on and call InitTavix on a half-built fixture.
        if (HasFatalFailure()) return;
        ASSERT_EQ(InitTavix(&g_tavix), 1);
        root_->makeDir("/work");
    }
    // Reverse order of SetUp: g_tavix is shut down while what the base fixture set up still
    // exists.
    void TearDown() override {
        ShutdownTavix(&g_tavix);
        kelshtest::ShellTest::TearDown();
    }

    // The import's failure log lines, for a failing test's report.
    std::string failures() const {
        std::string out;
        for (const auto& record : sink_->records()) {
            const std::string text = record.text();
            if (text.find("layout import") != std::string::npos) out += text + "\n";
        }
        return out;
    }

    std::string file(const std::string& name) const { return root_->path("/work/" + name); }

    // The in-process export: its result and its text.
    std::pair<int, std::string> exportText(const char* layout) {
        char* text = nullptr;
        size_t size = 0;
        // With open_memstream the buffer and its size are valid after a flush or close, so the
        // stream is closed before the string is built, and the buffer is freed by the caller after
        // that. An export that writes nothing gives an empty string, which the failure tests rely
        // on.
        FILE* out = open_memstream(&text, &size);
        const int result = cliExportLayout(layout, out);
        std::fclose(out);
        std::string script(text, size);
        std::free(text);
        return {result, MaskDate(script)};
    }

    // -importlayout of a script as the administrator (or as user).
    kelshtest::RunResult import(const std::string& script, const std::string& user = kAdmin) {
        // An empty user passes no USER variable at all, which is a different case from a USER that
        // names nobody. The previous in.txt is removed first, so an import cannot read the script
        // of an earlier case.
        const std::string path = file("in.txt");
        std::remove(path.c_str());
        root_->writeFile("/work/in.txt", script);
        return RunKelsh({"-importlayout", path}, user.empty() ? Env{} : Env{{"USER", user}});
    }

    // Removes the target first because the export refuses a path that exists. A test of that
    // refusal must call RunKelsh directly, as this helper would clear the file out of the way.
    kelshtest::RunResult exportTo(const std::string& layout, const std::string& path) {
        std::remove(path.c_str());
        return RunKelsh({"-exportlayout", layout, path});
    }

    // Empties the store of rules and filters, not just those the layout uses, and goes from user
    // to used: the layout, then the rules, then the filters. An ASSERT here ends this helper but
    // not the calling test.
    void deleteAll(const std::string& layout) {
        ASSERT_EQ(DeleteTapLayoutByName(layout.c_str()), 1) << layout;
        auto rules = std::make_unique<TapRuleList>();
        ASSERT_TRUE(LoadTapRuleList(rules.get()));
        for (int i = 0; i < rules->count; ++i) ASSERT_EQ(DeleteTapRule(rules->rules[i].id), 1);
        auto filters = std::make_unique<TapFilterList>();
        ASSERT_TRUE(LoadTapFilterList(filters.get()));
        // Filters that others reference go after them.
        for (int pass = 0; pass < 3; ++pass) {
            // The list is read again on each pass because the pass before has shortened it. A
            // filter still referenced is skipped until its referrer is gone. In the worst order a
            // chain F1 to F2 to F3 loses F1 in the first pass, F2 in the second and F3 in the
            // third, so three passes cover chains of three.
            ASSERT_TRUE(LoadTapFilterList(filters.get()));
            for (int i = 0; i < filters->count; ++i) {
                if (FilterInUse(filters->filters[i].id) == 0) DeleteTapFilter(filters->filters[i].id);
            }
        }
        // The next case starts from an empty store only if this holds; a leftover filter would
        // make a later import reuse or rename instead of create.
        ASSERT_TRUE(LoadTapFilterList(filters.get()));
        ASSERT_EQ(filters->count, 0);
    }

    // Standard users in a new group of the permission set.
    void addUsers(const char* groupName, int32_t permissionSet, std::initializer_list<const char*> users) {
        // Opens its own account handle and closes it before returning, so the accounts are stored
        // by the time a test starts a command under one of these users.
        AuthApi api{};
        ASSERT_EQ(InitializeAuthApi(&api), 1);
        AuthGroup group{};
        cliUtil_StrCopy(group.name, groupName, sizeof group.name);
        group.permissionId = permissionSet;
        group.flags = AUTH_GROUP_STANDARD;
        EXPECT_EQ(CreateGroup(&api, &group), 1) << groupName;
        for (const char* name : users) {
            AuthUser user{};
            cliUtil_StrCopy(user.name, name, sizeof user.name);
            user.flags = AUTH_USER_STANDARD;
            user.groupCount = 1;
            // The group has to be created before its users: the id used here is the one
            // CreateGroup puts into the record.
            user.groupIds[0] = group.id;
            EXPECT_EQ(CreateUser(&api, &user, "Pass-word1"), 1) << name;
        }
        DestroyAuthApi(&api);
    }

    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. The returned
    // copy is the one that went through the save.
    TapFilter saveFilter(const char* name, const char* expression, const char* description = "") {
        TapFilter f = tavixtest::MakeFilter(name, expression, description);
        EXPECT_EQ(SaveTapFilter(&f, nullptr), 1) << name;
        return f;
    }
    // The rule is taken by value and saved through that copy, so the id given by the save is in
    // the returned record and not in the caller's. Connections need that id, hence the form r =
    // saveRule(r) in the tests.
    TapRule saveRule(TapRule r) {
        EXPECT_EQ(SaveTapRule(&r, nullptr), 1) << r.name;
        return r;
    }
};

// ---- The text of the export ----

TEST_F(LayoutScript, ExportWritesTheLinesInOrder) {
    // The worked order: rule R references F1 and adds a test, F1 is a
    // reference to F2. F1 is met first but written after F2.
    saveFilter("F2", "udp");
    // F1 is saved after F2, the filter it refers to. The expected script must show the same order,
    // since a create filter line can refer only to what is there when it runs.
    saveFilter("F1", "${F2}", "via F2");
    TapRule r = tavixtest::MakeRule("R", "${F1} or tcp", "the rule");
    // The balance flags are set without the load balance option. The expected rule line therefore
    // has conversation-type=ip but no balance=enable: the settings are written even while the
    // option is off.
    r.options.loadBalanceFlags = TAP_LB_FLAG_IP;
    r = saveRule(r);
    TapLayout l1 = tavixtest::MakeLayout("L1", "First layout");
    l1.dedupIgnore = TAP_DEDUP_IGNORE_TTL;
    cliUtil_StrCopy(l1.ports[0].name, "uplink one", sizeof l1.ports[0].name);
    TapLayoutProcessor& c1 = tavixtest::AddConnection(l1, 1, static_cast<uint16_t>(r.id), 1, 13);
    // Replaces the single input port given to AddConnection. Bit 0 stands for port 1, so 0x3 is
    // ports 1 and 2 and the line reads 1,2 with output 13.
    c1.portsSelectIn = 0x3;
    cliUtil_StrCopy(c1.name, "c1", sizeof c1.name);
    // Two connections share the rule, yet the expected text has one create rule line. A second one
    // would make the script define the same name twice. This connection has no name and is written
    // as "".
    tavixtest::AddConnection(l1, 2, static_cast<uint16_t>(r.id), 3, 14);  // the same rule again
    ASSERT_EQ(SaveTapLayout(&l1), 1);

    // No connections, every port setting and a lone 10G port.
    TapLayout l2 = tavixtest::MakeLayout("L2");
    // Six bits are set while the expected text has five dedup lines, so not every bit of the field
    // has a line of its own.
    l2.dedupIgnore = 0x3F;
    // Array index 0 is port 1, so the loop turns auto-negotiate on for ports 1 to 4 and leaves
    // 5-24 for the disable line. Index 1 below is port 2, which splits the other ports into
    // 1,3-24.
    for (int i = 0; i < 4; ++i) l2.ports[i].autoNegotiate = 1;
    l2.ports[1].uplink = 1;
    // Index 5 is port 6, but the expected line is 5-8 10G: the speed is written for a group of
    // four ports. It follows the line that sets 1-24 to 1G, and must, because the later line
    // overrides the earlier one.
    l2.ports[5].speed = TAP_PORT_SPEED_10G;
    ASSERT_EQ(SaveTapLayout(&l2), 1);

    // Every rule option; connections without a rule, without ports,
    // disabled with and without a name.
    TapRule r2 = tavixtest::MakeRule("R2", "tcp port 80");
    r2.options.flags = TAP_RULE_OPTION_DEDUPLICATE | TAP_RULE_OPTION_TRIM | TAP_RULE_OPTION_LOAD_BALANCE |
                       TAP_RULE_OPTION_TIMESTAMP;
    // The value 1 comes out as trailer-uplink=disable. Rules R and R3 keep what MakeRule gives and
    // come out as enable, so both forms of the word are covered.
    r2.options.timestampType = 1;
    r2.options.loadBalanceType = 1;
    r2.options.loadBalanceFlags = TAP_LB_FLAG_MAC | TAP_LB_FLAG_L4PORT;
    r2.options.trimLength = 256;
    r2 = saveRule(r2);
    // An empty expression is still written, as value="", and does not drop out of the line.
    TapRule r3 = tavixtest::MakeRule("R3", "");
    r3.options.trimLength = 128;  // a length without trim is written
    r3 = saveRule(r3);
    TapLayout l3 = tavixtest::MakeLayout("L3");
    // Both port masks are overwritten after AddConnection, so a connection can be given no ports
    // at all, which "raw" needs.
    auto add = [&l3](uint16_t id, const char* name, uint32_t rule, uint32_t in, uint32_t out, bool enabled) {
        TapLayoutProcessor& p = tavixtest::AddConnection(l3, id, static_cast<uint16_t>(rule));
        cliUtil_StrCopy(p.name, name, sizeof p.name);
        p.portsSelectIn = in;
        p.portsSelectOut = out;
        p.enabled = enabled ? 1 : 0;
    };
    // 0x7 is bits 0 to 2, ports 1 to 3, written as the range 1-3. 0x3000 is bits 12 and 13, ports
    // 13 and 14, written as 13,14: two neighbours are listed with a comma and three become a
    // range.
    add(1, "web", r2.id, 0x7, 0x3000, true);
    // A disabled connection takes a second line that sets its state. This one has no name, so that
    // line addresses it by its number, 2; "raw" below is addressed by its name.
    add(2, "", r2.id, 0x8, 0x4000, false);
    // Empty masks are written as 0 and 0, so the two port arguments keep their places in the line.
    add(3, "raw", r3.id, 0, 0, false);
    // Rule id 0 means no rule and is written as a bare 0 without quotes, which keeps it apart from
    // a rule whose name is "0".
    add(4, "pass", 0, 0x10, 0x8000, true);
    ASSERT_EQ(SaveTapLayout(&l3), 1);

    // The port lines that L1 and L3 share. L2 spells its own out because its auto-negotiate and
    // uplink lines are split.
    const std::string ports12 =
        "modify port auto-negotiate 1-24 disable\nmodify port uplink 1-24 no\n"
        "modify port type 1-12 network\nmodify port type 13-24 tool\n";
    // The whole text is compared, so spaces count: the create filter and create rule lines end in
    // a blank before the line break.
    const struct {
        const char* layout;
        std::string text;
    } cases[] = {
        {"L1", Header("L1") +
                   "layout create \"L1\"\n"
                   "modify layout desc \"First layout\"\n"
                   "modify layout dedup ignore-ttl enable\n"
                   "create filter \"F2\" \"udp\" \n"
                   "create filter \"F1\" \"${F2}\" \"via F2\" \n"
                   "create rule \"R\" value=\"${F1} or tcp\" desc=\"the rule\" balance-type=packet "
                   "conversation-type=ip trailer-uplink=enable \n"
                   "modify port name 1 \"uplink one\"\n" +
                   ports12 +
                   "modify port speed 1-24 1G\n"
                   "create connection \"c1\" 1,2 13 \"R\"\n"
                   "create connection \"\" 3 14 \"R\"\n"
                   "layout save\n"},
        {"L2", Header("L2") +
                   "layout create \"L2\"\n"
                   "modify layout dedup ignore-ttl enable\n"
                   "modify layout dedup ignore-mac enable\n"
                   "modify layout dedup ignore-vlan enable\n"
                   "modify layout dedup ignore-tos enable\n"
                   "modify layout dedup ignore-ip enable\n"
                   "modify port auto-negotiate 1-4 enable\n"
                   "modify port auto-negotiate 5-24 disable\n"
                   "modify port uplink 2 yes\n"
                   "modify port uplink 1,3-24 no\n"
                   "modify port type 1-12 network\n"
                   "modify port type 13-24 tool\n"
                   "modify port speed 1-24 1G\n"
                   "modify port speed 5-8 10G\n"
                   "layout save\n"},
        {"L3", Header("L3") +
                   "layout create \"L3\"\n"
                   "create rule \"R2\" value=\"tcp port 80\" balance=enable balance-type=conversation "
                   "conversation-type=mac,L4port trailer=enable trailer-uplink=disable dedup=enable trim=enable "
                   "trimlen=256 \n"
                   "create rule \"R3\" value=\"\" balance-type=packet trailer-uplink=enable trimlen=128 \n" +
                   ports12 +
                   "modify port speed 1-24 1G\n"
                   "create connection \"web\" 1-3 13,14 \"R2\"\n"
                   "create connection \"\" 4 15 \"R2\"\n"
                   "modify connection state 2 disable\n"
                   "create connection \"raw\" 0 0 \"R3\"\n"
                   "modify connection state \"raw\" disable\n"
                   "create connection \"pass\" 5 16 0\n"
                   "layout save\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layout);
        const auto [result, text] = exportText(c.layout);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(text, c.text);
    }
    // A decimal text is an id.
    const auto [result, text] = exportText(std::to_string(l2.id).c_str());
    EXPECT_EQ(result, 0);
    // The text is the same as for the export by name, header included: the Layout line holds the
    // name L2 and not the id that was asked for.
    EXPECT_EQ(text, cases[1].text);
}

// Each layout has one thing wrong with it. The output must be empty and not merely cut short, so
// the export has to find the problem before it writes even the header.
TEST_F(LayoutScript, ExportFailuresWriteNothing) {
    saveFilter("C", "udp");
    saveFilter("B", "${C}");
    saveFilter("A", "${B}");
    auto layoutWithRule = [this](const char* name, const char* ruleName, const char* expression) {
        TapRule rule = saveRule(tavixtest::MakeRule(ruleName, expression));
        TapLayout l = tavixtest::MakeLayout(name);
        tavixtest::AddConnection(l, 1, static_cast<uint16_t>(rule.id));
        EXPECT_EQ(SaveTapLayout(&l), 1);
        return l;
    };
    // The rule refers to A, A to B and B to C. The test above exports two levels, F1 and F2, so
    // this is the first depth that is refused, with the same code as a reference to nothing.
    layoutWithRule("Deep", "RA", "${A}");        // three filters deep
    layoutWithRule("Missing", "RM", "${nosuch}");  // no such filter
    TapLayout stale = tavixtest::MakeLayout("Stale");
    tavixtest::AddConnection(stale, 1, 77);  // no such rule
    ASSERT_EQ(SaveTapLayout(&stale), 1);
    // Stored texts the script cannot carry.
    TapLayout nl = tavixtest::MakeLayout("PortNL");
    // Stored directly through SaveTapLayout, because a name with a line break would end the line
    // in a script and make the rest a command of its own.
    cliUtil_StrCopy(nl.ports[2].name, "two\nlines", sizeof nl.ports[2].name);
    ASSERT_EQ(SaveTapLayout(&nl), 1);
    TapLayout quote = tavixtest::MakeLayout("ConnQuote");
    // Rule 0 keeps rules out of the case, so the quote in the connection name is what the refusal
    // is about.
    tavixtest::AddConnection(quote, 1, 0);
    cliUtil_StrCopy(quote.processors[0].name, "a\"b", sizeof quote.processors[0].name);
    ASSERT_EQ(SaveTapLayout(&quote), 1);

    // "99" is all digits and so is taken as an id. No layout has it, and the result is the same 7
    // as for an unknown name.
    const struct {
        const char* layout;
        int code;
    } cases[] = {
        {"NoSuchLayout", 7}, {"99", 7}, {"Deep", 4}, {"Missing", 4}, {"Stale", 4}, {"PortNL", 6}, {"ConnQuote", 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layout);
        const auto [result, text] = exportText(c.layout);
        EXPECT_EQ(result, c.code);
        EXPECT_EQ(text, "");
    }
    // The run mode says why, and leaves no file.
    const kelshtest::RunResult r = RunKelsh({"-exportlayout", "PortNL", file("nl.txt")});
    EXPECT_EQ(r.code, 6);
    EXPECT_EQ(r.err, "kelsh: Syntax error in layout file\n");
    EXPECT_FALSE(root_->exists("/work/nl.txt"));
    // The line break in the stored name appears as a question mark, so a stored name cannot spread
    // a log record over two lines.
    EXPECT_TRUE(sink_->waitForText("Layout export refused: the port name 'two?lines'"));
    EXPECT_TRUE(sink_->waitForText("Layout export failed: Syntax error in layout file"));
}

TEST(LayoutScriptText, TextsTheScriptCarries) {
    // Control characters, DEL and a backslash at the end are not carried, whatever the number of
    // backslashes: after one or two the closing quote could be misread. A double quote is carried
    // if an odd run of backslashes stands before it. In C++ escapes, "odd" has three backslashes
    // before the quote and is carried, while "even" has two, which pair up and leave the quote
    // bare.
    const struct {
        const char* text;
        int carried;
    } cases[] = {
        {"", 1},         {"plain name", 1},     {"a=b, c's <d>", 1}, {"back\\slash inside", 1},
        {"tab\there", 0}, {"new\nline", 0},     {"cr\r", 0},         {"quote\"d", 0},
        {"del\x7f", 0},  {"ends in \\", 0},     {"ends in \\\\", 0}, {"c'a\\\"b'", 1},
        {"even \\\\\" run", 0}, {"odd \\\\\\\" run", 1},
    };
    for (const auto& c : cases) {
        // The size counts the terminating zero, as a field's size would.
        EXPECT_EQ(cliExportTextIsCarried(c.text, std::strlen(c.text) + 1), c.carried) << c.text;
    }
}

TEST(LayoutScriptText, UniqueNames) {
    // A suffix of an underscore and two digits is replaced, not stacked: L_07 becomes L_01. One
    // digit is not such a suffix, so A_7 becomes A_7_02, and _12 is kept because nothing would be
    // left without it. The last two names have 31 characters: the base is cut until the suffix
    // fits, to 28 for _01 and to 27 for _100. Number 0 returns the name unchanged.
    const struct {
        const char* name;
        unsigned n;
        const char* out;
    } cases[] = {
        {"L", 0, "L"},
        {"L", 1, "L_01"},
        {"L_07", 1, "L_01"},
        {"A_7", 2, "A_7_02"},
        {"_12", 3, "_12_03"},
        {"abcdefghijklmnopqrstuvwxyz01234", 1, "abcdefghijklmnopqrstuvwxyz01_01"},
        {"abcdefghijklmnopqrstuvwxyz01234", 100, "abcdefghijklmnopqrstuvwxyz0_100"},
    };
    for (const auto& c : cases) {
        char out[TAP_NAME_SIZE];
        ASSERT_EQ(cliImportMakeUniqueName(c.name, out, c.n, sizeof out), 1);
        EXPECT_STREQ(out, c.out) << c.name << " " << c.n;
    }
}

// ---- The export file ----

TEST_F(LayoutScript, ExportFileIsCreatedExclusivelyAndRemovedOnFailure) {
    TapLayout l = tavixtest::MakeLayout("Lfile");
    ASSERT_EQ(SaveTapLayout(&l), 1);
    // Rule 55 does not exist, so this layout can be saved but not exported.
    TapLayout bad = tavixtest::MakeLayout("Lbad");
    tavixtest::AddConnection(bad, 1, 55);
    ASSERT_EQ(SaveTapLayout(&bad), 1);

    const std::string path = file("out.txt");
    kelshtest::RunResult r = exportTo("Lfile", path);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The owner alone may read and write the file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A prefix check: rfind from position 0 can match only at the start. The rest of the text is
    // compared in full by the in-process tests.
    EXPECT_EQ(MaskDate(ReadFile(path)).rfind(Header("Lfile"), 0), 0u);

    // An existing file is never overwritten.
    r = RunKelsh({"-exportlayout", "Lfile", path});
    EXPECT_EQ(r.code, 73);
    EXPECT_EQ(r.err, "kelsh: Undefined error\n");
    root_->writeFile("/work/kept.txt", "keep me");
    r = RunKelsh({"-exportlayout", "Lfile", file("kept.txt")});
    EXPECT_EQ(r.code, 73);
    EXPECT_EQ(ReadFile(file("kept.txt")), "keep me");
    // A symbolic link planted at the path is not followed.
    const std::string link = file("link.txt");
    // The target does not exist, so an export that followed the link would create it. Its absence
    // below shows that the link was not followed.
    ASSERT_EQ(symlink(file("target.txt").c_str(), link.c_str()), 0);
    r = RunKelsh({"-exportlayout", "Lfile", link});
    EXPECT_EQ(r.code, 73);
    EXPECT_FALSE(root_->exists("/work/target.txt"));

    // Failures leave no file and exit with their code's text.
    const struct {
        const char* layout;
        int code;
        const char* text;
    } failures[] = {
        {"NoSuch", 7, "kelsh: Layout name is not defined\n"},
        {"Lbad", 4, "kelsh: Layout references rules or filters that do not exist in the import file\n"},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.layout);
        // exportTo clears the path first, so a file found afterwards could come only from this
        // run.
        r = exportTo(f.layout, file("fail.txt"));
        EXPECT_EQ(r.code, f.code);
        EXPECT_EQ(r.err, f.text);
        EXPECT_FALSE(root_->exists("/work/fail.txt"));
    }
    EXPECT_TRUE(sink_->waitForText("Layout export failed: Layout name is not defined"));
    // The layout is good and the path is missing, so the arguments are the only thing to refuse.
    r = RunKelsh({"-exportlayout", "Lfile"});
    EXPECT_EQ(r.code, 64);
    EXPECT_EQ(r.err, "kelsh: Errors with command line arguments\n");
}

// ---- Round trips through the real commands ----

// What a layout's saved state means, with ids replaced by names.
std::string Describe(const std::string& layoutName) {
    std::string out;
    auto layout = std::make_unique<TapLayout>();
    // A fixed text for a layout that does not exist lets a test assert a deletion with the same
    // function.
    if (!LoadTapLayoutByName(layoutName.c_str(), layout.get())) return "<no layout>";
    auto add = [&out](const std::string& key, const std::string& value) { out += key + "=" + value + "\n"; };
    add("desc", layout->description);
    add("dedup", std::to_string(layout->dedupIgnore));
    for (int i = 0; i < TAP_LAYOUT_PORTS; ++i) {
        const TapLayoutPort& p = layout->ports[i];
        add("port" + std::to_string(i + 1),
            std::to_string(p.flags) + "/" + std::to_string(p.speed) + "/" + std::string(p.name));
    }
    std::map<std::string, bool> filtersSeen;
    // Adds the filters an expression refers to and then, through the recursive call, those they
    // refer to. A std::function is used because a lambda held in auto cannot call itself by name.
    std::function<void(const char*)> addFilters = [&](const char* expression) {
        uint32_t start = 0;
        uint32_t at = 0;
        uint32_t length = 0;
        char name[TAP_NAME_SIZE];
        while (GetFilterVarName(expression, start, -1, name, &at, &length)) {
            // Moves past the reference before anything else, so the continue below cannot find the
            // same one again. Position and name are locals of each call, so the recursion does not
            // disturb the caller's scan.
            start = at + length;
            uint32_t id = 0;
            TapFilter f;
            if (filtersSeen[name] || !FilterNameToID(name, &id) || !LoadTapFilter(id, &f, nullptr)) continue;
            // Marked before the recursion, so a filter reached by two paths is described once and
            // a loop of references ends.
            filtersSeen[name] = true;
            add(std::string("filter ") + f.name, std::string(f.expression) + " / " + f.description);
            addFilters(f.expression);
        }
    };
    for (int i = 0; i < layout->processorCount; ++i) {
        const TapLayoutProcessor& p = layout->processors[i];
        // Stays "0" both for a connection without a rule and for one whose rule cannot be loaded.
        std::string rule = "0";
        TapRule r;
        if (p.ruleId != 0 && LoadTapRule(p.ruleId, &r, nullptr)) {
            rule = r.name;
            const TapRuleOptions& o = r.options;
            // Written once for each connection that uses the rule, so a shared rule appears more
            // than once, while its filters appear at their first use.
            add(std::string("rule ") + r.name,
                std::string(r.expression) + " / " + r.description + " / " + std::to_string(o.flags) + "," +
                    std::to_string(o.timestampType) + "," + std::to_string(o.loadBalanceByte) + "," +
                    std::to_string(o.trimLength));
            addFilters(r.expression);
        }
        // The masks are printed as decimal numbers. A connection c1 that is enabled, from port 1
        // to port 13 with rule r, gives connection0=c1 1 1 4096 r, since port 13 is bit 12, which
        // is 4096.
        add("connection" + std::to_string(i),
            std::string(p.name) + " " + std::to_string(p.enabled) + " " + std::to_string(p.portsSelectIn) + " " +
                std::to_string(p.portsSelectOut) + " " + rule);
    }
    return out;
}

TEST_F(LayoutScript, EveryLegalRecordSurvivesExportAndImport) {
    // The layout column must name the layout the script creates: the description, the export and
    // the deletion all look it up by that name.
    const struct {
        const char* name;
        const char* layout;
        std::string script;  // built with the shell's own commands
    } cases[] = {
        {"empty layout", "Bare", "layout create Bare\n"},
        {"ports of every kind and a description", "Ports",
         "layout create \"Ports\"\n"
         "modify layout desc \"Ports, speeds and names? yes: (all) of them = 1\"\n"
         "modify layout dedup ignore-ttl enable\nmodify layout dedup ignore-mac enable\n"
         "modify layout dedup ignore-vlan enable\nmodify layout dedup ignore-tos enable\n"
         "modify layout dedup ignore-ip enable\n"
         "modify port name 1 \"uplink one\"\nmodify port name 2 second\nmodify port name 24 \"  blanks  \"\n"
         "modify port name 3 \"back\\slash, a=b, 'single'\"\n"
         "modify port auto-negotiate 1-3,9 enable\nmodify port uplink 2,4 yes\n"
         "modify port type 1-10 network\nmodify port type 11-20 tool\nmodify port speed 6 10G\n"
         "modify port speed 21 10G\n"},
        {"connections of every form", "Conns",
         "layout create Conns\n"
         "create rule \"plain\" value=\"tcp\"\n"
         "create connection c1 1,2 13 plain\n"
         "create connection \"\" 3 14 plain\n"
         "create connection \"two words\" 4-6 15-17 0\n"
         "create connection off 7 18 0\nmodify connection state off disable\n"
         "create connection \"\" 8 19 0\nmodify connection state 5 disable\n"
         "create connection none 0 0 0\n"},
        {"rule options", "Rules",
         "layout create Rules\n"
         "create rule r1 value=\"tcp port 80\" desc=\"web rule\" balance=enable balance-type=conversation "
         "conversation-type=mac,vlan,ip,L4port trailer=enable trailer-uplink=disable dedup=enable trim=enable "
         "trimlen=512\n"
         "create rule r2 value=\"udp\" trimlen=128\n"
         "create rule r3 value=\"\" balance-type=packet conversation-type=L4port\n"
         "create rule \"r 4\" value=\"ip\" trim=enable\n"
         "create connection a 1 13 r1\ncreate connection b 2 14 r2\ncreate connection c 3 15 r3\n"
         "create connection d 4 16 \"r 4\"\n"},
        {"filter expressions", "Filters",
         "layout create Filters\n"
         "create filter base \"udp port 53\" \"name service\"\n"
         "create filter \"f two\" \"ip src host 10.0.0.1 && tcp[13] & 2 != 0\"\n"
         "create filter nested \"${base} or ${f two}\" \"two deep\"\n"
         "create filter vlanf \"vlan 100 and not (icmp or arp)\"\n"
         "create filter esc \"tcp[0] = c'a\\\"b'\"\n"  // an escaped double quote
         "create rule rf value=\"${nested} and not ${vlanf}\" desc=\"via filters\"\n"
         "create rule rg value=\"${base} or ${esc}\"\n"
         "create connection x 1 13 rf\ncreate connection y 2 14 rg\ncreate connection z 3 15 rf\n"},
        // The export writes create filter and create rule lines for them.
        {"a rule and filters made by create connection", "Inline",
         "layout create Inline\n"
         "create connection a 1 13 ri value=\"${fi} or ${fj}\" create-filter=fi,\"tcp port 22\",\"secure shell\" "
         "create-filter=fj,\"${fi} or udp\" create-rule=ri,\"inline rule\" balance=enable balance-type=conversation "
         "conversation-type=vlan,L4port trailer=enable trim=enable trimlen=256\n"
         "create connection b 2 14 ri\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kelshtest::RunResult r = import(c.script);
        ASSERT_EQ(r.code, 0) << r.err << c.script << failures();
        // Taken from the layout the shell's own commands built. It is the reference for the layout
        // that comes back from the exported script.
        const std::string before = Describe(c.layout);
        const std::string first = file("first.txt");
        r = exportTo(c.layout, first);
        ASSERT_EQ(r.code, 0) << r.err;
        // Without this the second import would find the names taken: it would rename the layout
        // and reuse the saved rules and filters, and the create lines of the export would not be
        // put to the test.
        deleteAll(c.layout);
        ASSERT_EQ(Describe(c.layout), "<no layout>");
        r = import(ReadFile(first));
        ASSERT_EQ(r.code, 0) << r.err << ReadFile(first) << failures();
        EXPECT_EQ(Describe(c.layout), before);
        const std::string second = file("second.txt");
        ASSERT_EQ(exportTo(c.layout, second).code, 0);
        // Exporting the imported layout must give the same script. This also covers what Describe
        // leaves out, such as the order of the lines. The dates are masked because the two exports
        // run at different times.
        EXPECT_EQ(MaskDate(ReadFile(second)), MaskDate(ReadFile(first)));
        deleteAll(c.layout);
    }
}

// Imported on the appliance it came from, a script reuses every rule and
// filter whose content it reproduces and renames the rest.
TEST_F(LayoutScript, ReimportReusesSameContentAndRenamesClashes) {
    // The references form a chain, keep to fb to fa, with solo outside it. That lets one change to
    // fa affect keep while solo stays the same.
    ASSERT_EQ(import("layout create Home\n"
                     "create filter fa \"udp\"\ncreate filter fb \"${fa} or tcp\"\n"
                     "create rule keep value=\"${fb}\"\ncreate rule solo value=\"icmp\"\n"
                     "create connection k 1 13 keep\ncreate connection s 2 14 solo\n")
                  .code,
              0);
    // The export is taken before fa is changed, so the script still defines fa as udp.
    const std::string script = file("home.txt");
    ASSERT_EQ(exportTo("Home", script).code, 0);
    // fa changes: the script's fa is new (fa_01), and fb and keep, which
    // depend on it, are new as well. solo is reused.
    uint32_t id = 0;
    ASSERT_TRUE(FilterNameToID("fa", &id));
    TapFilter fa;
    ASSERT_TRUE(LoadTapFilter(id, &fa, nullptr));
    cliUtil_StrCopy(fa.expression, "arp", sizeof fa.expression);
    // Saved from the loaded record, so the filter keeps its name and id and just its expression
    // changes. The script's fa now clashes with it by name and differs in content.
    ASSERT_EQ(SaveTapFilter(&fa, nullptr), 1);

    kelshtest::RunResult r = import(ReadFile(script));
    ASSERT_EQ(r.code, 0) << r.err;
    // The layout is renamed because Home still exists.
    const std::string imported = Describe("Home_01");
    EXPECT_NE(imported.find("connection0=k 1 1 4096 keep_01\n"), std::string::npos) << imported;
    EXPECT_NE(imported.find("connection1=s 1 2 8192 solo\n"), std::string::npos) << imported;
    // A renamed filter must be followed by the references to it. Had keep_01 kept ${fb}, it would
    // use the saved fb and through it the changed fa.
    EXPECT_NE(imported.find("rule keep_01=${fb_01} / "), std::string::npos) << imported;
    EXPECT_NE(imported.find("filter fb_01=${fa_01} or tcp / "), std::string::npos) << imported;
    EXPECT_NE(imported.find("filter fa_01=udp / "), std::string::npos) << imported;
    const auto all = Snapshot();
    // Reuse means no second copy: the connection above names solo, and no solo_01 was left behind.
    EXPECT_EQ(all.count("rule solo_01"), 0u);
    EXPECT_EQ(all.count("layout Home"), 1u);
}

// Connections that share a name cannot be told apart by the script's
// lines: the export refuses the layout and writes nothing. Unnamed
// connections are addressed by number and export.
TEST_F(LayoutScript, DuplicateConnectionNamesRefuseTheExport) {
    // A null shared name means the export must succeed. Names are compared exactly, so "web",
    // "Web" and "web " are three names. "AfterUnnamed" shows that unnamed connections neither
    // count as duplicates nor end the search.
    const struct {
        const char* layout;
        std::vector<const char*> names;
        int code;
        const char* shared;
    } cases[] = {
        {"Two", {"web", "web"}, 6, "web"},
        {"Three", {"a", "b", "b"}, 6, "b"},
        {"AfterUnnamed", {"", "", "x", "y", "x"}, 6, "x"},
        {"Unnamed", {"", "", ""}, 0, nullptr},
        {"Distinct", {"web", "Web", "web "}, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layout);
        TapLayout l = tavixtest::MakeLayout(c.layout);
        for (size_t i = 0; i < c.names.size(); ++i) {
            // Connection i goes from port i+1 to port i+13, the fifth from 5 to 17, so the
            // connections do not share ports and the name is all they can have in common.
            TapLayoutProcessor& p = tavixtest::AddConnection(l, static_cast<uint16_t>(i + 1), 0,
                                                             static_cast<int>(i + 1), static_cast<int>(i + 13));
            cliUtil_StrCopy(p.name, c.names[i], sizeof p.name);
        }
        ASSERT_EQ(SaveTapLayout(&l), 1);
        const auto [result, text] = exportText(c.layout);
        EXPECT_EQ(result, c.code);
        if (c.shared == nullptr) {
            // The layout save line is the last of a script, so finding it shows that the export
            // ran to its end.
            EXPECT_NE(text.find("layout save\n"), std::string::npos) << text;
            continue;
        }
        EXPECT_EQ(text, "");
        // The run mode logs why.
        EXPECT_EQ(exportTo(c.layout, file("dup.txt")).code, 6);
        EXPECT_FALSE(root_->exists("/work/dup.txt"));
        EXPECT_TRUE(sink_->waitForText(std::string("Layout export refused: the connection name '") + c.shared +
                                       "' is given to more than one connection, which a layout script cannot tell "
                                       "apart"));
    }

    // Made on the terminal, where a rename may give a connection a name in
    // use: the export says why it refuses, and the layout still loads.
    // A command that succeeds without output: its echo, a blank line and the
    // prompt.
    auto done = [](const std::string& command, const std::string& layout) {
        return tavixtest::TranscriptStep{command + "\r", command + "\n\nLUMORA(" + layout + ")#"};
    };
    // Wide enough that the refusal does not wrap.
    auto shell = std::make_unique<tavixtest::PtySession>(std::vector<std::string>{KELSH_PROGRAM}, 200, 50,
                                                         Env{{"USER", kAdmin}});
    // The connection c3 is disabled before it is renamed. Afterwards both are called web, and a
    // state command by name could not tell which one is meant.
    EXPECT_TRUE(RunTranscript(*shell, {
        {"", "LUMORA>", true},
        {"enable\r", "LUMORA#", true},
        {"configure terminal\r", "LUMORA(default)#", true},
        {"layout create Dup\r", "LUMORA(Dup)#"},
        done("modify port type 1-12 network", "Dup"),
        done("modify port type 13-24 tool", "Dup"),
        done("create connection web 1 13 0", "Dup"),
        done("create connection c3 2 14 0", "Dup"),
        done("modify connection state c3 disable", "Dup"),
        done("modify connection name c3 web", "Dup"),
        {"layout save\r", "LUMORA(Dup)#"},
        {"layout export\r",
         "Layout export refused: the connection name 'web' is given to more than one connection, which a layout "
         "script cannot tell apart\nCommand Error: error exporting layout 'Dup'"},
        done("layout load default", "default"),
        done("layout load Dup", "Dup"),
        {"exit\r", "LUMORA#"},
        {"exit\r", "Session terminated"},
    }));
    EXPECT_EQ(shell->waitExit(), 0);
    const std::string dup = Describe("Dup");
    // The two are told apart by state and ports: the first is enabled from 1 to 13, the second
    // disabled from 2 to 14, which is bit 13, or 8192.
    EXPECT_NE(dup.find("connection0=web 1 1 4096 0\n"), std::string::npos) << dup;
    EXPECT_NE(dup.find("connection1=web 0 2 8192 0\n"), std::string::npos) << dup;
}

// ---- Hostile scripts ----

TEST_F(LayoutScript, HostileScriptsAreRefusedAndChangeNothing) {
    // A monitor may look at layouts but not make them.
    addUsers("watchers", PERMISSION_ID_MONITOR, {"mona"});

    // These exist before any import. One script below defines kept with the same content and then
    // fails, so its clean-up must remove m1 and m2 but leave kept, which it reused and did not
    // create.
    saveFilter("shared", "udp");
    saveRule(tavixtest::MakeRule("kept", "${shared}"));
    // A real export, cut inside its rule line.
    ASSERT_EQ(import("layout create Src\ncreate rule cut value=\"tcp port 22\" desc=\"ssh\"\n"
                     "create connection c 1 13 cut\n")
                  .code,
              0);
    ASSERT_EQ(exportTo("Src", file("src.txt")).code, 0);
    const std::string full = ReadFile(file("src.txt"));
    // The text searched for has 10 characters and 9 are kept, so the script ends in value="tc,
    // inside an open quote.
    const std::string truncated = full.substr(0, full.find("value=\"tcp") + 9);
    ASSERT_EQ(DeleteTapLayoutByName("Src"), 1);

    // One line over the limit of 500. The line itself is an ordinary one, so it is the count that
    // is refused, with a code of its own.
    std::string lines501;
    for (int i = 0; i < 501; ++i) lines501 += "layout save\n";
    // Numbers 0 to 96 make 97 filters, one more than a script may define.
    std::string filters97 = "layout create Many\n";
    for (int i = 0; i < 97; ++i) filters97 += "create filter f" + std::to_string(i) + " \"udp\"\n";
    std::string rules97 = "layout create Many\n";
    for (int i = 0; i < 97; ++i) rules97 += "create rule r" + std::to_string(i) + " value=\"udp\"\n";
    // Here the script stays at 96, but the filter saved at the start of the test brings the total
    // to 97. The limit has to be checked against the saved filters too.
    std::string filters96;
    for (int i = 0; i < 96; ++i) filters96 += "create filter g" + std::to_string(i) + " \"udp\"\n";

    const struct {
        const char* name;
        std::string script;
        std::string user;
        int code;
    } cases[] = {
        {"a command the user may not run", "# a monitor's script\ncreate rule mr value=\"tcp\"\n", "mona", 6},
        {"USER names no user: no permissions", "layout create Mine\n", "nobody", 6},
        {"no USER at all", "layout create Mine\n", "", 6},
        {"unbalanced quote in a create line", "layout create \"Mine\ncreate rule q value=\"tcp\"\n", kAdmin, 6},
        {"unbalanced quote in a running line",
         "layout create Mine\ncreate rule mq value=\"tcp\"\ncreate connection \"c 1 13 mq\n", kAdmin, 6},
        {"an unknown command", "layout create Mine\nfrobnicate the layout\n", kAdmin, 6},
        {"an import inside the import", "layout create Mine\nlayout import\n", kAdmin, 6},
        {"more than 500 lines", lines501, kAdmin, 8},
        {"a 97th filter", filters97, kAdmin, 2},
        {"filters over the saved limit", "layout create Many\n" + filters96, kAdmin, 2},
        {"a 97th rule", rules97, kAdmin, 1},
        {"a second layout", "layout create One\nlayout create Two\n", kAdmin, 3},
        {"a rule that does not exist",
         "layout create Mine\ncreate rule mr value=\"tcp\"\ncreate connection c 1 13 \"no such rule\"\n", kAdmin, 6},
        {"a filter that does not exist",
         "layout create Mine\ncreate filter mf \"udp\"\ncreate rule mr value=\"${mf} or ${no such filter}\"\n",
         kAdmin, 6},
        {"a failing line after new rules",
         "layout create Mine\ncreate rule m1 value=\"tcp\"\ncreate rule kept value=\"${shared}\"\n"
         "create rule m2 value=\"udp\"\ncreate connection c 1 13 m1\nmodify port speed 1 40G\n",
         kAdmin, 6},
        {"a truncated export", truncated, kAdmin, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken again for each case, so a failure is reported for the script that caused the
        // change and not for those after it.
        const auto before = Snapshot();
        const kelshtest::RunResult r = import(c.script, c.user);
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_EQ(r.err, std::string("kelsh: ") + GetResultCodeText(c.code) + "\n");
        EXPECT_EQ(Snapshot(), before);
    }
    // The number counts comment lines: the refused command is the script's first command but its
    // second line.
    EXPECT_TRUE(sink_->waitForText("Layout import syntax error with line (2): 'create rule mr value=\"tcp\"'"));
    // An execution error and not a syntax error: the five lines before it have run and created
    // things. This is the case in which the removal logged below has work to do.
    EXPECT_TRUE(sink_->waitForText("Layout import execution error with line (6): modify port speed 1 40G"));
    EXPECT_TRUE(sink_->waitForText("Removing resources created by layout import"));

    // With 16 saved layouts every import is refused.
    auto layouts = std::make_unique<TapLayoutList>();
    ASSERT_TRUE(LoadTapLayoutList(layouts.get()));
    // Starts at the number already saved and fills up to the limit, so the test does not depend on
    // what the earlier cases left.
    for (int i = layouts->count; i < TAP_MAX_LAYOUTS; ++i) {
        TapLayout l = tavixtest::MakeLayout(("Full" + std::to_string(i)).c_str());
        ASSERT_EQ(SaveTapLayout(&l), 1);
    }
    const auto saturated = Snapshot();
    // The script is a good one that the administrator may run, so the full store is the reason for
    // the refusal.
    EXPECT_EQ(import("layout create Mine\n").code, 3);
    EXPECT_EQ(Snapshot(), saturated);

    // A missing file.
    kelshtest::RunResult r = RunKelsh({"-importlayout", file("none.txt")}, {{"USER", kAdmin}});
    EXPECT_EQ(r.code, 5);
    EXPECT_EQ(r.err, "kelsh: Import layout file is not found\n");
}

// ---- Lines a layout script is not made of ----

// The names whose records differ between two snapshots, one a line: empty
// when nothing changed.
std::string Changed(const std::map<std::string, std::string>& before, const std::map<std::string, std::string>& after) {
    // Gives a failing test a readable answer; comparing the maps directly would print raw record
    // bytes. The first loop finds what is gone or changed, the second what is new, so a rename
    // shows as one gone and one new line.
    std::string out;
    for (const auto& [name, bytes] : before) {
        const auto now = after.find(name);
        if (now == after.end()) out += "gone: " + name + "\n";
        else if (now->second != bytes) out += "changed: " + name + "\n";
    }
    for (const auto& [name, bytes] : after) {
        if (before.count(name) == 0) out += "new: " + name + "\n";
    }
    return out;
}

// The users and groups, by name and content: equal snapshots mean no account
// changed.
std::map<std::string, std::string> Accounts() {
    std::map<std::string, std::string> all;
    AuthApi api{};
    if (InitializeAuthApi(&api) != 1) return all;
    // The lambda captures nothing, so the map reaches it through the context pointer.
    IterateUsers(&api, 1, [](void* context, const AuthUser* user) {
        auto& out = *static_cast<std::map<std::string, std::string>*>(context);
        // A user is compared by description, flags and number of groups; other account data is
        // outside this comparison.
        out[std::string("user ") + user->name] = std::string(user->desc) + "/" + std::to_string(user->flags) + "/" +
                                                 std::to_string(user->groupCount);
        return 1;
    }, &all);
    IterateGroups(&api, 1, [](void* context, const AuthGroup* group) {
        auto& out = *static_cast<std::map<std::string, std::string>*>(context);
        // The permission set is included because one of the refused lines tries to change it for
        // the group ops.
        out[std::string("group ") + group->name] = std::to_string(group->permissionId) + "/" +
                                                   std::to_string(group->flags);
        return 1;
    }, &all);
    DestroyAuthApi(&api);
    return all;
}

// Each script starts with lines a layout script may hold; a later line names
// a command that a layout script is not made of, or one the user may not
// run. The import refuses that line before any line runs, from the run mode
// and from the paste alike, and every layout, rule, filter, user and group
// stays as it was.
TEST_F(LayoutScript, LinesOutsideALayoutScriptAreRefusedBeforeAnyRuns) {
    // The user victim exists so that the delete lines name a real account. If such a line did run,
    // it would show in Accounts and not fail for want of a user.
    addUsers("ops", PERMISSION_ID_OPERATOR, {"olga", "victim"});
    saveFilter("shared", "udp");
    const TapRule kept = saveRule(tavixtest::MakeRule("kept", "${shared}"));
    // The target for the delete, rename, load and activate lines. Like kept and shared, it has to
    // exist so that a line that ran would have something to act on.
    TapLayout other = tavixtest::MakeLayout("Other", "kept as it is");
    tavixtest::AddConnection(other, 1, static_cast<uint16_t>(kept.id), 1, 13);
    ASSERT_EQ(SaveTapLayout(&other), 1);

    // Lines that would run first, and the line number of the one after them.
    const std::string start = "layout create Lz\ncreate filter zf \"tcp\"\ncreate rule zr value=\"${zf}\"\n";
    const struct {
        const char* name;
        std::string user;
        std::string line;  // the refused line
        int number;        // its line number
    } cases[] = {
        {"a command word without a handler", kAdmin, "layout bogus", 4},
        {"system reboot", kAdmin, "system reboot", 4},
        {"system factory-reset", kAdmin, "system factory-reset", 4},
        {"system auth create user", kAdmin, "system auth create user intruder ops authenticate=remote", 4},
        {"system auth delete user", kAdmin, "system auth delete user victim", 4},
        {"system auth modify group", kAdmin, "system auth modify group permission ops Monitor", 4},
        {"layout delete", kAdmin, "layout delete Other", 4},
        {"layout rename", kAdmin, "layout rename Other Gone", 4},
        {"layout load", kAdmin, "layout load Other", 4},
        {"layout activate", kAdmin, "layout activate Other", 4},
        {"layout clear", kAdmin, "layout clear", 4},
        {"layout list", kAdmin, "layout list", 4},
        {"layout import", kAdmin, "layout import", 4},
        {"modify filter value", kAdmin, "modify filter value shared \"icmp\"", 4},
        {"modify filter name", kAdmin, "modify filter name shared renamed", 4},
        {"delete filter", kAdmin, "delete filter zf", 4},
        {"modify rule value", kAdmin, "modify rule value kept \"icmp\"", 4},
        {"delete rule", kAdmin, "delete rule zr", 4},
        {"modify connection rule", kAdmin, "modify connection rule 1 kept", 4},
        {"show filters", kAdmin, "show filters", 4},
        // An operator may run system commands but not make layouts.
        {"an operator's system line", "olga", "system auth delete user victim", 1},
        {"layout create without the right to edit layouts", "olga", "layout create \"Lz\"", 1},
    };
    // Taken once for all cases of both loops: as no case may change anything, the same state must
    // still hold after the last one.
    const auto layoutsBefore = Snapshot();
    const auto accountsBefore = Accounts();
    // A generic lambda because the struct of the cases has no name. The start is left out for
    // number 1 because its own first line, layout create, would be refused for an operator before
    // the line under test was reached.
    auto scriptOf = [&](const auto& c) {
        return (c.number == 1 ? "" : start) + c.line + "\nlayout save\n";
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", -importlayout");
        const kelshtest::RunResult r = import(scriptOf(c), c.user);
        EXPECT_EQ(r.code, 6) << r.err << failures();
        EXPECT_EQ(r.err, "kelsh: Syntax error in layout file\n");
        // The log must give the line's number and its text, which shows that this line was refused
        // and not one of those before it.
        EXPECT_TRUE(sink_->waitForText("Layout import syntax error with line (" + std::to_string(c.number) +
                                       "): '" + c.line + "'"))
            << failures();
        EXPECT_EQ(Changed(layoutsBefore, Snapshot()), "");
        EXPECT_EQ(Changed(accountsBefore, Accounts()), "");
    }

    // The paste import (an operator has no layout import command).
    auto shell = startShell(kAdmin);
    // One session serves all the pasted cases, so a failure here ends the test: the later steps
    // need the configuration prompt.
    ASSERT_TRUE(RunTranscript(*shell, {
        {"", "LUMORA>", true},
        {"enable\r", "LUMORA#", true},
        {"configure terminal\r", "LUMORA(default)#", true},
    }));
    for (const auto& c : cases) {
        if (c.user != kAdmin) continue;
        SCOPED_TRACE(std::string(c.name) + ", paste");
        const std::string pasted = scriptOf(c);
        // The byte 0x17 is Ctrl-W, which accepts the paste. The prompt must come back with the
        // default layout loaded, since the next case starts from there.
        ASSERT_TRUE(RunTranscript(*shell, {
            {"layout import\r", "Press Ctrl-X to cancel or Ctrl-W to accept"},
            {pasted + "\x17", "Layout import failed: Syntax error in layout file"},
            {"", "LUMORA(default)#", true},
        }));
        EXPECT_EQ(Changed(layoutsBefore, Snapshot()), "");
        EXPECT_EQ(Changed(accountsBefore, Accounts()), "");
    }
    ASSERT_TRUE(RunTranscript(*shell, {{"exit\r", "LUMORA#"}, {"exit\r", "Session terminated"}}));
    EXPECT_EQ(shell->waitExit(), 0);
    // Nothing ran: not even the handlers' first steps were logged.
    for (const char* text : {msg::kRebootLog, msg::kFactoryLog, "created filter (zf)", "created rule (zr)"})
        EXPECT_FALSE(sink_->contains(text)) << text;
}

// ---- Paste import on a terminal ----

TEST_F(LayoutScript, PasteImportOnTheTerminal) {
    // Stored directly, for the export that is refused further down.
    TapLayout nl = tavixtest::MakeLayout("PortNL");
    cliUtil_StrCopy(nl.ports[2].name, "two\nlines", sizeof nl.ports[2].name);
    ASSERT_EQ(SaveTapLayout(&nl), 1);
    auto shell = startShell(kAdmin);
    // The byte 0x17 is Ctrl-W and accepts the paste, 0x18 is Ctrl-X and cancels it. On the
    // terminal "layout export 1" looks for a layout named 1 and finds none, while the in-process
    // export takes a decimal text as an id.
    EXPECT_TRUE(RunTranscript(*shell, {
        {"", "LUMORA>", true},
        {"enable\r", "LUMORA#", true},
        {"configure terminal\r", "LUMORA(default)#", true},
        {"layout import\r", "Press Ctrl-X to cancel or Ctrl-W to accept"},
        {"layout create Pasted\n", "layout create Pasted"},
        {"create filter pf \"udp\"\ncreate rule pr value=\"${pf}\"\n", "create rule pr"},
        {"create connection pc 1 13 pr\n\x17",
         "Layout import operation succeeded creating 1 layout, 1 rules and 1 filters"},
        // The loaded layout is the imported one; the export shows its script.
        {"layout export\r", "create connection \"pc\" 1 13 \"pr\"\nlayout save\n"},
        {"layout export Pasted\r", "create rule \"pr\" value=\"${pf}\" balance-type=packet"},
        {"layout export 1\r", "Argument Error: layout name '1' does not exist"},
        {"layout export a b\r", "Argument Error: "},
        {"layout export PortNL\r", "Command Error: error exporting layout 'PortNL'"},
        {"layout import\r", "Press Ctrl-X"},
        {"layout create Dropped\n\x18", "Import operation canceled"},
        {"layout import\r", "Press Ctrl-X"},
        {"layout create Broken\nmodify port speed 1 40G\n\x17", "Layout import failed: Syntax error in layout file"},
        // The loaded layout is again the one loaded before the failed import.
        {"", "LUMORA(Pasted)#", true},
        {"exit\r", "LUMORA#"},
        {"exit\r", "Session terminated"},
    }));
    EXPECT_EQ(shell->waitExit(), 0);
    EXPECT_TRUE(sink_->waitForText("Layout import operation started from CLI"));
    EXPECT_TRUE(sink_->waitForText("Layout export refused: the port name 'two?lines'"));
    // The paste that was accepted is saved once under its own name, without a _01 copy. The
    // cancelled and the failed paste leave no layout behind.
    const auto all = Snapshot();
    EXPECT_EQ(all.count("layout Pasted"), 1u);
    EXPECT_EQ(all.count("layout Pasted_01"), 0u);
    EXPECT_EQ(all.count("layout Dropped"), 0u);
    EXPECT_EQ(all.count("layout Broken"), 0u);
    EXPECT_NE(Describe("Pasted").find("connection0=pc 1 1 4096 pr\n"), std::string::npos);
}

}  // namespace
