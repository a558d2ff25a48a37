// Filters and rules through the shell on a terminal, against the real daemon
// and switch board in a temporary root: creating, showing, modifying and
// deleting them with every check's message, and the re-activation of the
// active layout when something it uses changes, read back from the board.
#include <thread>

#include "shell_fixture.h"

namespace {

using namespace std::chrono_literals;
using kelshtest::kAdmin;
using tavixtest::RunTranscript;
using Step = tavixtest::TranscriptStep;

// A command that succeeds without output: its echo, the blank line and the
// prompt again (the prompt alone would already be on the screen).
Step Done(const std::string& command, const std::string& layout) {
    return {command + "\r", command + "\n\nLUMORA(" + layout + ")#"};
}

class Rules : public kelshtest::ShellTest {
protected:
    // A privileged configure-mode session on the loaded layout, on a terminal
    // wide enough that no message of these tests wraps.
    std::unique_ptr<tavixtest::PtySession> configure(const std::string& layout = "default") {
        auto shell = std::make_unique<tavixtest::PtySession>(std::vector<std::string>{KELSH_PROGRAM}, 200, 50,
                                                             std::vector<std::pair<std::string, std::string>>{
                                                                 {"USER", kAdmin}});
        EXPECT_TRUE(RunTranscript(*shell, {
            {"", "LUMORA>", true},
            {"enable\r", "LUMORA#", true},
            {"configure terminal\r", "LUMORA(" + layout + ")#", true},
        }));
        return shell;
    }

    uint32_t FilterId(const char* name) {
        uint32_t id = 0;
        return FilterNameToID(name, &id) ? id : 0;
    }
    uint32_t RuleId(const char* name) {
        uint32_t id = 0;
        return RuleNameToID(name, &id) ? id : 0;
    }
    TapRule LoadRule(const char* name) {
        TapRule rule{};
        EXPECT_EQ(LoadTapRule(RuleId(name), &rule, nullptr), 1) << name;
        return rule;
    }
    TapFilter LoadFilter(const char* name) {
        TapFilter filter{};
        EXPECT_EQ(LoadTapFilter(FilterId(name), &filter, nullptr), 1) << name;
        return filter;
    }

    // Saves filter web, rule r1 = ${web} and the layout "watch" whose one
    // connection (port 1 to port 13) runs r1, and activates it; rule r2 is
    // used only by the saved layout "spare".
    void SaveAndActivateWatchLayout() {
        TapFilter web = tavixtest::MakeFilter("web", "tcp port 80");
        ASSERT_EQ(SaveTapFilter(&web, nullptr), 1);
        TapRule r1 = tavixtest::MakeRule("r1", "${web}");
        ASSERT_EQ(SaveTapRule(&r1, nullptr), 1);
        TapRule r2 = tavixtest::MakeRule("r2", "udp");
        ASSERT_EQ(SaveTapRule(&r2, nullptr), 1);
        auto watch = std::make_unique<TapLayout>(tavixtest::MakeLayout("watch"));
        tavixtest::AddConnection(*watch, 1, static_cast<uint16_t>(r1.id), 1, 13);
        ASSERT_EQ(SaveTapLayout(watch.get()), 1);
        auto spare = std::make_unique<TapLayout>(tavixtest::MakeLayout("spare"));
        tavixtest::AddConnection(*spare, 1, static_cast<uint16_t>(r2.id), 2, 14);
        ASSERT_EQ(SaveTapLayout(spare.get()), 1);

        TavixHandle handle{};
        ASSERT_EQ(InitTavix(&handle), 1);
        char text[TAP_ACTIVATE_ERROR_SIZE] = "";
        bool activated = false;
        for (int i = 0; i < 100 && !activated; ++i) {
            activated = SetActiveTapLayoutById(&handle, watch->id, text) == 1;
            if (!activated) std::this_thread::sleep_for(50ms);
        }
        ShutdownTavix(&handle);
        ASSERT_TRUE(activated) << text;
        ASSERT_TRUE(tavixtest::WaitUntil([&] { return BoardLayout().find("processors=1 ") != std::string::npos; }))
            << BoardLayout();
    }

    std::string BoardLayout() { return board_->control("layout"); }

    // Whether the board is sent a new layout within the time.
    bool Reactivated(std::chrono::milliseconds timeout = 10s) { return board_->waitForCommand("0x81 layout", timeout); }
};

TEST_F(Rules, CreateShowAndTheirErrors) {
    auto shell = configure();
    EXPECT_TRUE(RunTranscript(*shell, {
        Done("create filter f1 \"tcp port 80\" \"the web\"", "default"),
        {"create filter f1 \"udp\"\r", "Command Error: Filter 'f1' already exists"},
        {"create filter f2 tcp d extra\r", "Argument Error: Unexpected command arguments: extra"},
        {"create filter f2 \" \"\r", "Argument Error: Filters must contain a BPF filter value"},
        {"create filter f2 \"tcp port\"\r", "Argument Error: Error with filter content: "},
        {"create filter 2f tcp\r", "Argument Error: Invalid filter name - the name must be < 32 characters"},
        // A double quote reaches an expression only escaped, inside a
        // character array; a bare one never compiles.
        Done("create filter f3 \"tcp[0] = c'a\\\"b'\"", "default"),
        {"create filter f4 tcp\"x\"\r", "Argument Error: Error with filter content: "},
        {"create filter f2 tcp \"it's\"\r",
         "Argument Error: Invalid filter description - the description must be < 128 characters in length and not "
         "contain any of the following characters: <, >, &, \", '"},
        {"create rule r1 value=${f9} create-filter=f9,\"udp port 53\" trimlen=256\r",
         "WARNING - Packet trimming must also be enabled for trimlen to take affect."},
        {"create rule r1\r", "Command Error: Rule r1 already exists"},
        {"create rule r2 value=\"${f8} and port\" create-filter=f8,udp\r",
         "Command Error: Error with rule filter content: "},
        {"create rule r3 value=${f1} create-filter=f7,udp\r",
         "Error: Filter 'f7' was not referenced by the rule filter value"},
        {"create rule r3 trimlen=100\r", "Argument Error: invalid trim length value: 100"},
        {"create rule r3 dedup=on\r",
         "Argument Error: unsupported value (on) with parameter (dedup), expecting (disable|enable)"},
        {"create rule r3 conversation-type=MAC\r", "Argument Error: Invalid conversation type (MAC)"},
        Done("create rule r3 value=${f1} balance=enable balance-type=conversation desc=\"by ip\"", "default"),
    }));
    // A failed create leaves none of its new filters behind.
    EXPECT_NE(FilterId("f9"), 0u);
    EXPECT_EQ(FilterId("f8"), 0u);
    EXPECT_EQ(FilterId("f7"), 0u);
    EXPECT_EQ(RuleId("r2"), 0u);
    EXPECT_STREQ(LoadFilter("f3").expression, "tcp[0] = c'a\\\"b'");
    EXPECT_EQ(FilterId("f4"), 0u);
    const TapRule r1 = LoadRule("r1");
    EXPECT_EQ(r1.options.trim, 0);
    EXPECT_EQ(r1.options.trimLength, 256);
    const TapRule r3 = LoadRule("r3");
    EXPECT_EQ(r3.options.loadBalanceType, 1);
    EXPECT_EQ(r3.options.loadBalanceFlags, TAP_LB_FLAG_IP);

    shell->mark();
    EXPECT_TRUE(RunTranscript(*shell, {{"show filters\r", "\nLUMORA(default)#"}}));
    const std::string filters = shell->sinceMark();
    // Blocks in the store's list order, each followed by an empty line.
    for (const char* part : {"System defined saved filters\n"
                             "FID  Filter Settings\n"
                             "---- -------------------------------------------------------\n[",
                             "[ 1] Filter Name:  f1\n"
                             "     Description:  the web\n"
                             "     Filter Value: \"tcp port 80\"\n\n",
                             "[ 3] Filter Name:  f9\n"
                             "     Filter Value: \"udp port 53\"\n\n"})
        EXPECT_NE(filters.find(part), std::string::npos) << part << "\n" << filters;

    shell->mark();
    EXPECT_TRUE(RunTranscript(*shell, {{"show rules\r", "\nLUMORA(default)#"}}));
    const std::string rules = shell->sinceMark();
    EXPECT_NE(rules.find("[ 1] Rule Name:   r1\n"
                         "     Used By:     <not used>\n"
                         "     Rule Filter: \"${f9}\"\n"
                         "\n"
                         "       Filter Name:  f9\n"
                         "       Filter Value: \"udp port 53\"\n"
                         "\n"),
              std::string::npos)
        << rules;
    EXPECT_NE(rules.find("[ 2] Rule Name:   r3\n"
                         "     Description: by ip\n"
                         "     Settings:    Load Balanced (Type=conversation:ip)\n"),
              std::string::npos)
        << rules;
    EXPECT_EQ(shell->screen().text().find("^J"), std::string::npos) << "messages end their lines unescaped";
    EXPECT_TRUE(sink_->waitForText("created filter (f9)"));
    EXPECT_TRUE(sink_->waitForText("created rule (r1)"));
}

TEST_F(Rules, ModifyChecksAndChanges) {
    auto shell = configure();
    EXPECT_TRUE(RunTranscript(*shell, {
        Done("create filter f1 \"tcp port 80\"", "default"),
        Done("create filter f2 udp", "default"),
        Done("create rule r1 value=${f1}", "default"),
        Done("create rule r2", "default"),
        {"modify filter value f1 \"tcp port\"\r", "Argument Error\n\nUsage:\nmodify filter value <FilterName|FID> <FilterContent>"},
        {"modify filter name f1 f2\r", "(y/n):"},
        {"y\r", "Command Error: filter name (f2) is already used by another filter"},
        {"modify filter desc f1 \"a<b\"\r", "Argument Error: Invalid filter description"},
        {"modify filter value nosuch udp\r", "Command Error: unable to load filter (nosuch)"},
        {"modify filter name nosuch x\r", "Argument Error: undefined filter name (nosuch)"},
        Done("modify rule trim r1 enable", "default"),
        {"modify rule trimlen r1 abc\r", "Argument Error: expecting a number for trimlen"},
        {"modify rule trimlen r1 100\r", "Argument Error: invalid trim length value: 100"},
        {"modify rule balance-type r1 conversation\r",
         "WARNING - Load balancing must also be enabled for balance-type to take affect."},
        {"modify rule name r1 r2\r", "Command Error: rule name is already used"},
        {"modify rule value r1 \"${f1} and\"\r", "Error with rule filter value: "},
        {"modify rule value r1 " + std::string(512, 't') + "\r",
         "Argument Error: rule value exceeds maximum length (511)"},
        {"modify rule dedup nosuch enable\r", "Command Error: unable to load rule (nosuch)"},
        {"modify rule trailer-uplink r1 disable\r",
         "WARNING - Trailer must also be enabled for trailer-uplink to take affect."},
        Done("modify rule desc r1 \"web rule\"", "default"),
    }));
    // A value that does not compile: the compiler's message on the error
    // stream, then a bare argument error with the usage.
    EXPECT_NE(shell->screen().text().find("Error with filter value: "), std::string::npos) << shell->screen().text();
    const TapRule r1 = LoadRule("r1");
    EXPECT_EQ(r1.options.trim, 1);
    EXPECT_EQ(r1.options.trimLength, 64) << "trim on a rule without a length gives the first length";
    EXPECT_EQ(r1.options.loadBalance, 0);
    EXPECT_EQ(r1.options.loadBalanceType, 1);
    EXPECT_EQ(r1.options.timestampType, 1);
    EXPECT_STREQ(r1.expression, "${f1}");
    EXPECT_STREQ(r1.description, "web rule");
    EXPECT_STREQ(LoadFilter("f1").expression, "tcp port 80") << "nothing changed by the refused values";

    // Renaming a referenced filter asks first; the library renames the references.
    EXPECT_TRUE(RunTranscript(*shell, {
        {"modify filter name f1 web\r", "Continue and update all references in save filters and rules? (y/n):"},
        Done("n", "default"),
        {"modify filter name f1 web\r", "(y/n):"},
        Done("y", "default"),
    }));
    EXPECT_EQ(FilterId("f1"), 0u);
    EXPECT_STREQ(LoadRule("r1").expression, "${web}");
    EXPECT_TRUE(sink_->waitForText("modified filter (f1)"));
    EXPECT_TRUE(sink_->waitForText("modified rule (r1)"));
}

// A filter value that names the filter itself, directly or through the
// filters it names, is refused with the reference that leads back, and the
// old value stays. The chains are stored as the library keeps them, deeper
// than the shell would now let them be made.
TEST_F(Rules, AFilterCannotNameItself) {
    for (auto [name, expression] : {std::pair{"f1", "tcp"}, {"one", "${f1}"}, {"two", "${mid}"}, {"mid", "${f1}"},
                                    {"plain", "udp"}}) {
        TapFilter f = tavixtest::MakeFilter(name, expression);
        ASSERT_EQ(SaveTapFilter(&f, nullptr), 1) << name;
    }
    const struct {
        const char* name;
        std::string value;
        std::string through;
    } cases[] = {
        {"directly", "${f1}", "f1"},
        {"directly, among other tests", "tcp port 80 or ( ${ f1 } and udp)", "f1"},
        {"through one other filter", "${plain} or ${one}", "one"},
        {"through two other filters", "${two}", "two"},
    };
    auto shell = configure();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(RunTranscript(*shell, {
            {"modify filter value f1 \"" + c.value + "\"\r",
             "Command Error: filter (f1) cannot refer to itself: its value names ${" + c.through +
                 "}, which leads back to it"},
        }));
        EXPECT_STREQ(LoadFilter("f1").expression, "tcp");
    }
    // A value naming other filters only is taken.
    EXPECT_TRUE(RunTranscript(*shell, {Done("modify filter value f1 \"${plain} or tcp\"", "default")}));
    EXPECT_STREQ(LoadFilter("f1").expression, "${plain} or tcp");
}

TEST_F(Rules, DeleteAsksForReferencesAndRefusesRulesInUse) {
    SaveAndActivateWatchLayout();
    auto shell = configure("watch");
    shell->mark();
    EXPECT_TRUE(RunTranscript(*shell, {{"show rules\r", "\nLUMORA(watch)#"}}));
    for (const char* part : {"Rule Name:   r1\n     Used By:     watch\n     Rule Filter: \"${web}\"\n\n"
                             "       Filter Name:  web\n",
                             "Rule Name:   r2\n     Used By:     spare\n"})
        EXPECT_NE(shell->sinceMark().find(part), std::string::npos) << part << "\n" << shell->sinceMark();
    EXPECT_TRUE(RunTranscript(*shell, {
        {"delete rule r2\r", "Command Error: rule (r2) is in use by one or more layouts"},
        {"delete rule \"r2\"\r", "Command Error: rule (r2) is in use by one or more layouts"},
        {"delete rule r1\r", "Command Error: rule (r1) is in use by one or more layouts"},
        {"delete rule nosuch\r", "Command Error: undefined rule name: nosuch"},
        {"delete rule 99\r", "Command Error: undefined rule ID: 99"},
        {"delete rule r1 r2\r", "Argument Error: Unexpected command arguments: r2"},
        {"delete filter nosuch\r", "Argument Error: undefined filter name (nosuch)"},
        {"delete filter web\r",
         "Continue and replace all references with the filter value in all save filters and rules? (y/n):"},
        Done("n", "watch"),
    }));
    EXPECT_NE(RuleId("r1"), 0u);
    EXPECT_NE(RuleId("r2"), 0u);
    EXPECT_NE(FilterId("web"), 0u);

    board_->control("commands clear");
    EXPECT_TRUE(RunTranscript(*shell, {
        {"delete filter web\r", "(y/n):"},
        Done("y", "watch"),
    }));
    EXPECT_EQ(FilterId("web"), 0u);
    EXPECT_STREQ(LoadRule("r1").expression, "(tcp port 80)");
    EXPECT_TRUE(Reactivated()) << "the active layout ran the deleted filter through r1";
    EXPECT_TRUE(sink_->waitForText("deleted filter (web)"));

    // A rule no layout uses is deleted.
    TapRule r3 = tavixtest::MakeRule("r3", "");
    ASSERT_EQ(SaveTapRule(&r3, nullptr), 1);
    EXPECT_TRUE(RunTranscript(*shell, {Done("delete rule \"r3\"", "watch")}));
    EXPECT_EQ(RuleId("r3"), 0u) << shell->screen().text();
    EXPECT_TRUE(sink_->waitForText("deleted rule (r3)"));
}

// What the active layout uses is run again by the board after a change;
// names and descriptions are not.
TEST_F(Rules, ChangesToWhatTheActiveLayoutUsesReachTheBoard) {
    SaveAndActivateWatchLayout();
    auto shell = configure("watch");
    const std::string before = BoardLayout();

    board_->control("commands clear");
    EXPECT_TRUE(RunTranscript(*shell, {Done("modify filter value web \"tcp port 81 or tcp port 82\"", "watch")}));
    ASSERT_TRUE(Reactivated()) << ::testing::PrintToString(board_->commands());
    const std::string changed = BoardLayout();
    EXPECT_NE(changed, before) << "the board runs the new program";
    EXPECT_NE(changed.find("processors=1 "), std::string::npos) << changed;

    // A name or a description changes nothing the board runs.
    board_->control("commands clear");
    EXPECT_TRUE(RunTranscript(*shell, {
        Done("modify filter desc web \"web ports\"", "watch"),
        Done("modify rule name r1 webrule", "watch"),
        Done("modify rule desc webrule \"the web\"", "watch"),
    }));
    shell->pump(500ms);
    EXPECT_EQ(board_->countCommands("0x81"), 0u) << ::testing::PrintToString(board_->commands());

    // The rule's options are part of the connection the board runs.
    EXPECT_TRUE(RunTranscript(*shell, {Done("modify rule dedup webrule enable", "watch")}));
    ASSERT_TRUE(Reactivated());
    EXPECT_NE(BoardLayout(), changed);

    // A rule's new value too, and a filter the active layout does not use
    // changes nothing there.
    board_->control("commands clear");
    EXPECT_TRUE(RunTranscript(*shell, {Done("modify rule value webrule \"udp port 53\"", "watch")}));
    ASSERT_TRUE(Reactivated());
    board_->control("commands clear");
    EXPECT_TRUE(RunTranscript(*shell, {Done("modify filter value web \"tcp\"", "watch")}));
    shell->pump(500ms);
    EXPECT_EQ(board_->countCommands("0x81"), 0u);
}

}  // namespace
