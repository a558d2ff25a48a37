// The rule and filter argument parsers, the checks before new records are
// saved and the test compile, as tables of command words against a store in
// a temporary root.
#include <functional>

#include "kelsh_messages.h"
#include "rule_fixture.h"

namespace {

using kelshtest::Words;
namespace msg = kelsh::msg;

class RuleArgs : public kelshtest::RuleStoreTest {};

// Builds texts one character past a limit: 128 for a description of at most 127, 32 for a name of
// at most 31, 512 for a value of at most 511.
std::string Repeat(char c, size_t n) { return std::string(n, c); }

// The rule name comes first and the options follow in any order. Each word is one argv entry, so
// value=tcp port 80 needs no quotes; where a value has quotes around it, they are stripped. A row
// with an empty error must parse and then pass its own check, and the other rows must fail with a
// message that begins with the given text.
TEST_F(RuleArgs, CreateRuleWordsAndOptions) {
    struct Case {
        std::vector<std::string> words;
        std::string error;  // empty: the parse succeeds
        std::function<void(const TapRule&, const NumberList&, int)> check;
    };
    // Fills the rows that must fail; the loop calls check only after a successful parse.
    auto noCheck = [](const TapRule&, const NumberList&, int) {};
    const std::vector<Case> cases = {
        {{"r1", "value=tcp port 80", "balance=enable", "balance-type=conversation"}, "",
         [](const TapRule& r, const NumberList& o, int) {
             EXPECT_STREQ(r.name, "r1");
             EXPECT_STREQ(r.expression, "tcp port 80");
             EXPECT_EQ(r.options.loadBalance, 1);
             EXPECT_EQ(r.options.loadBalanceType, 1);
             EXPECT_EQ(r.options.loadBalanceFlags, TAP_LB_FLAG_IP) << "ip alone by default";
             EXPECT_TRUE(cliUtil_NumberListHas(CMD_ID_MODIFY_RULE_BALANCE_TYPE, &o));
         }},
        {{"r1", "trimlen=128"}, "",
         [](const TapRule& r, const NumberList& o, int) {
             // A length alone is stored but does not switch trimming on. Its id goes into the
             // option list, from which cliUtil_WarnIneffectiveOptions can later tell the user that
             // the length has no effect yet.
             EXPECT_EQ(r.options.trim, 0);
             EXPECT_EQ(r.options.trimLength, 128);
             EXPECT_TRUE(cliUtil_NumberListHas(CMD_ID_MODIFY_RULE_TRIMLEN, &o));
         }},
        {{"r1", "trim=enable"}, "",
         [](const TapRule& r, const NumberList& o, int) {
             EXPECT_EQ(r.options.trim, 1);
             // Trimming without a length falls back to 64. The list stays empty because trim is
             // itself the switch, not an option that depends on one.
             EXPECT_EQ(r.options.trimLength, 64);
             EXPECT_EQ(o.count, 0);
         }},
        {{"r1", "conversation-type=mac,L4port"}, "",
         [](const TapRule& r, const NumberList&, int) {
             // Named types stand alone: ip, the default seen in the first row, is not added to
             // them. The byte 0x24 is the flag value 0x09 shifted left by two, so both fields have
             // to change together.
             EXPECT_EQ(r.options.loadBalanceFlags, TAP_LB_FLAG_MAC | TAP_LB_FLAG_L4PORT);
             EXPECT_EQ(r.options.loadBalanceByte, 0x24) << "stored shifted by two";
         }},
        {{"r1", "trailer=enable", "trailer-uplink=disable", "dedup=enable", "dedup=disable"}, "",
         [](const TapRule& r, const NumberList& o, int) {
             // The trailer words end up in the timestamp fields, so trailer=enable is what sets
             // timestamp to 1.
             EXPECT_EQ(r.options.timestamp, 1);
             EXPECT_EQ(r.options.timestampType, 1);
             EXPECT_EQ(r.options.deduplicate, 0) << "the later option wins";
             EXPECT_TRUE(cliUtil_NumberListHas(CMD_ID_MODIFY_RULE_TRAILER_UPLINK, &o));
         }},
        {{"r1", "desc=\"web and mail\"", "value=\"tcp port 25\""}, "",
         [](const TapRule& r, const NumberList&, int) {
             EXPECT_STREQ(r.description, "web and mail");
             EXPECT_STREQ(r.expression, "tcp port 25");
         }},
        // The position of create-filter= does not matter: it is read first.
        {{"r1", "value=${f1} or ${f2}", "create-filter=f1,tcp", "create-filter=f2,\"udp, port 53\",names"}, "",
         [](const TapRule& r, const NumberList&, int count) {
             // References stay in the expression as typed; they are not replaced by the filter
             // contents here. In the second create-filter the quotes protect the comma: f2, "udp,
             // port 53" and names make three fields. Split at that comma there would be four, and
             // a fourth field is refused, as the row with f1,tcp,d,x shows.
             EXPECT_STREQ(r.expression, "${f1} or ${f2}");
             EXPECT_EQ(count, 2);
         }},
        {{"r1", "trimlen=100"}, "invalid trim length value: 100", noCheck},
        // A length past the 16-bit field is no length, whatever its low bits say.
        {{"r1", "trimlen=65600"}, "invalid trim length value: 65600", noCheck},
        {{"r1", "trimlen=" + Repeat('9', 30)}, "invalid trim length value: 999", noCheck},
        {{"r1", "trimlen=abc"}, "unsupported value (abc) with Id (trimlen), expecting (trimlen)", noCheck},
        {{"r1", "conversation-type=MAC"}, "Invalid conversation type (MAC)", noCheck},
        {{"r1", "tcp"}, "expecting Id=Value format parsing option (tcp)", noCheck},
        {{"r1", "value=\"tcp"}, "expecting Id=Value format parsing option (\"tcp)", noCheck},
        {{"r1", "dedup=on"}, "unsupported value (on) with parameter (dedup), expecting (disable|enable)", noCheck},
        {{"r1", "balance-type=round"},
         "unsupported value (round) with parameter (balance-type), expecting (packet|conversation)", noCheck},
        {{"r1", "slice=enable"}, "unsupported Id (slice)", noCheck},
        {{"r1", "desc=a<b"}, "Invalid rule description - the description must be < 128 characters", noCheck},
        {{"r1", "desc=" + Repeat('d', 128)}, "Invalid rule description", noCheck},
        {{"1r"}, "Invalid rule name - the name must be < 32 characters", noCheck},
        {{}, "missing option (Rulename)", noCheck},
        {{"r1", "create-filter=f1"}, "invalid value 'f1' with option 'create-filter': missing Filter Content\n", noCheck},
        {{"r1", "create-filter="}, "invalid value '' with option 'create-filter': missing Filter Name\n", noCheck},
        {{"r1", "create-filter=f1,tcp,d,x"},
         "invalid value 'f1,tcp,d,x' with option 'create-filter': unrecognized argument following the Filter "
         "Description\n",
         noCheck},
        {{"r1", "create-filter=f1, ,d"},
         "invalid value 'f1, ,d' with option 'create-filter': Filters must contain a BPF filter string\n", noCheck},
        {{"r1", "create-filter=f1,\"tcp"}, "expecting Id=Value format parsing option (f1,\"tcp)", noCheck},
        {{"r1", "create-filter=f1," + Repeat('x', 512)},
         "invalid value 'f1," + Repeat('x', 512).substr(0, 200), noCheck},
        // Texts a layout script could not carry, and a value longer than its field.
        {{"r1", "value=tcp\tport 80"}, "Invalid rule value - the value must not contain control characters", noCheck},
        {{"r1", "create-filter=f1,tcp\r"},
         "invalid value 'f1,tcp\r' with option 'create-filter': Invalid filter value - the value must not contain "
         "control characters\n",
         noCheck},
        {{"r1", "value=" + Repeat('t', 512)}, "value for option (value) exceeds maximum length (511)", noCheck},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const auto& w : c.words) line += w + " ";
        SCOPED_TRACE(line);
        Words words(c.words);
        TapRule rule;
        TapFilter filters[CLI_MAX_CREATE_FILTERS];
        int count = 0;
        NumberList options{};
        char err[256] = "";
        const int result =
            cliUtil_ParseRuleArgs(cli_, words.argc(), words.argv(), err, sizeof err, &rule, filters, &count, &options);
        if (c.error.empty()) {
            ASSERT_EQ(result, CLI_OK) << err;
            EXPECT_EQ(rule.id, 0u);
            c.check(rule, options, count);
        } else {
            EXPECT_EQ(result, CLI_ERR_ARGUMENTS);
            // Compares only as many characters as the row gives, so a row may hold just the
            // beginning of a message. The expected text is capped at 255 characters, the most that
            // err can hold beside its terminating zero.
            EXPECT_EQ(std::string(err).substr(0, c.error.size()), c.error.substr(0, sizeof err - 1));
        }
    }
}

TEST_F(RuleArgs, CreateFilterOptionsAreCountedAndBounded) {
    std::vector<std::string> words = {"r1", "value=${f1}"};
    // Six filters are one more than the array holds, so the sixth has to be refused before
    // anything is written past the end. The call fails, yet count stays at the number already
    // stored, so a caller must look at the result before it uses the filters.
    for (int i = 1; i <= 6; ++i) words.push_back("create-filter=f" + std::to_string(i) + ",tcp");
    Words w(words);
    TapRule rule;
    TapFilter filters[CLI_MAX_CREATE_FILTERS];
    int count = 0;
    char err[256];
    EXPECT_EQ(cliUtil_ParseRuleArgs(cli_, w.argc(), w.argv(), err, sizeof err, &rule, filters, &count, nullptr),
              CLI_ERR_ARGUMENTS);
    EXPECT_STREQ(err, "invalid value 'f6,tcp' with option 'create-filter': reached maximum number of create filters\n");
    EXPECT_EQ(count, CLI_MAX_CREATE_FILTERS);

    // Layout import parses without a filter array.
    Words imported({"r1", "create-filter=f1,tcp"});
    // A null filter array means that the caller has nowhere to put new filters, so create-filter
    // is refused outright rather than skipped.
    EXPECT_EQ(cliUtil_ParseRuleArgs(cli_, imported.argc(), imported.argv(), err, sizeof err, &rule, nullptr, nullptr,
                                    nullptr),
              CLI_ERR_ARGUMENTS);
    EXPECT_STREQ(err, "option create-filter is not allowed");
}

// Every rule option recorded in a full option list keeps the list within its
// 64 entries.
TEST_F(RuleArgs, OptionListNeverOverflows) {
    std::vector<std::string> words = {"r1"};
    for (int i = 0; i < 70; ++i) words.push_back("trimlen=64");
    Words w(words);
    TapRule rule;
    NumberList options{};
    char err[256];
    ASSERT_EQ(cliUtil_ParseRuleArgs(cli_, w.argc(), w.argv(), err, sizeof err, &rule, nullptr, nullptr, &options),
              CLI_OK)
        << err;
    // Repeated ids are not merged: 70 words fill all 64 places and the last 6 are dropped. The
    // parse still succeeds, because a full list costs at most a warning and not a rule setting.
    EXPECT_EQ(options.count, NUMBER_LIST_MAX);
}

// A connection to an existing rule takes no rule options, so r9 refuses even balance=enable. For a
// new rule exactly one create-rule is needed and its name must equal the referenced one. It may
// stand after other options, as the last row shows, so its absence can be judged only once all
// words are read. The description travels inside it, after the comma, which is why desc= is
// refused in both cases.
TEST_F(RuleArgs, ConnectionRuleOptions) {
    struct Case {
        const char* ruleName;
        uint32_t ruleId;  // CLI_NEW_RULE_ID: the connection names a rule to create
        std::vector<std::string> words;
        std::string error;
    };
    const std::string desc100 = Repeat('d', 100);
    const std::vector<Case> cases = {
        {"r9", 0, {"balance=enable"}, "unsupported Id (balance)"},
        {"r9", 0, {"desc=x"}, "unsupported Id (desc)"},
        {"newr", CLI_NEW_RULE_ID, {"balance=enable"}, "(create-rule) option is required for undefined rule names (newr)"},
        {"newr", CLI_NEW_RULE_ID, {"create-rule=newr", "create-rule=newr"},
         "Id (create-rule) cannot be defined more than once"},
        {"newr", CLI_NEW_RULE_ID, {"create-rule=other"},
         "invalid value (other) with option (create-rule): create-rule name (other) differs from referenced rule "
         "(newr)"},
        {"r9", 0, {"create-rule=r9"},
         "invalid value (r9) with option (create-rule): create connection already references a defined rule (r9)"},
        {"newr", CLI_NEW_RULE_ID, {"create-rule=newr," + Repeat('d', 128)},
         "invalid value (newr," + Repeat('d', 128) + ") with option (create-rule): RuleDesc exceeds maximum length (127)"},
        {"newr", CLI_NEW_RULE_ID, {"create-rule=" + Repeat('n', 32)},
         "invalid value (" + Repeat('n', 32) + ") with option (create-rule): RuleName exceeds maximum length (31)"},
        {"newr", CLI_NEW_RULE_ID, {"create-rule=,d"}, "invalid value (,d) with option (create-rule): Invalid rule name"},
        {"newr", CLI_NEW_RULE_ID, {"desc=x", "create-rule=newr"}, "unsupported Id (desc)"},
        {"newr", CLI_NEW_RULE_ID, {"balance=enable", "create-rule=newr," + desc100}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words[0]);
        Words words(c.words);
        TapLayoutProcessor connection{};
        // Name and id are inputs here, unlike in cliUtil_ParseRuleArgs, which reads the name from
        // the words. The id decides whether the connection refers to a saved rule or to one still
        // to be made.
        TapRule rule{};
        cliUtil_StrCopy(rule.name, c.ruleName, sizeof rule.name);
        rule.id = c.ruleId;
        TapFilter filters[CLI_MAX_CREATE_FILTERS];
        int count = 0;
        char err[256] = "";
        // The words hold options only, without a leading name, and the result is 1 or 0 rather
        // than a CLI_ code.
        const int ok = cliUtil_ParseRuleOptions(words.argc(), words.argv(), &connection, &rule, filters, &count,
                                                nullptr, err, sizeof err);
        if (c.error.empty()) {
            ASSERT_EQ(ok, 1) << err;
            EXPECT_EQ(rule.options.loadBalance, 1);
            EXPECT_EQ(rule.options.loadBalanceFlags, TAP_LB_FLAG_IP);
            EXPECT_EQ(std::string(rule.description), desc100);
        } else {
            EXPECT_EQ(ok, 0);
            EXPECT_EQ(std::string(err).substr(0, c.error.size()), c.error.substr(0, sizeof err - 1));
        }
    }
}

TEST_F(RuleArgs, CreateFilterWords) {
    struct Case {
        std::vector<std::string> words;
        std::string error;
    };
    // The words are name, content and an optional description, given by position, so the Id=Value
    // form x=tcp is refused. The content is also compiled: "tcp port" lacks its number and
    // ${nosuch} names no saved filter, so both fail under the same heading. A blank content gets a
    // message of its own.
    const std::vector<Case> cases = {
        {{"f1", "\"tcp port 80\"", "\"the web\""}, ""},
        {{"f1", "tcp", "d", "extra"}, "Unexpected command arguments: extra "},
        {{"f1", "\" \""}, "Filters must contain a BPF filter value"},
        {{"f1", "\"tcp port\""}, "Error with filter content: "},
        {{"1f", "tcp"}, "Invalid filter name - the name must be < 32 characters"},
        {{"f1", "tcp", "\"a&b\""}, "Invalid filter description - the description must be < 128 characters"},
        {{"f1"}, "missing option (FilterContent)"},
        {{"f1", "x=tcp"}, "invalid argument (x=tcp) for parameter (FilterContent)"},
        {{"f1", "\"tcp\nport 80\""}, "Invalid filter value - the value must not contain control characters"},
        {{"f1", "\"" + Repeat('t', 512) + "\""}, "value for option (FilterContent) exceeds maximum length (511)"},
        {{"f1", "${nosuch}"}, "Error with filter content: "},
    };
    for (const Case& c : cases) {
        // A row may consist of the name alone, so the second word is read only if there is one.
        SCOPED_TRACE(c.words[0] + " " + (c.words.size() > 1 ? c.words[1].substr(0, 40) : ""));
        Words words(c.words);
        TapFilter filter;
        char err[256] = "";
        const int result = cliUtil_ParseFilterArgs(cli_, words.argc(), words.argv(), err, sizeof err, &filter);
        if (c.error.empty()) {
            ASSERT_EQ(result, CLI_OK) << err;
            EXPECT_STREQ(filter.name, "f1");
            EXPECT_STREQ(filter.expression, "tcp port 80");
            EXPECT_STREQ(filter.description, "the web");
            EXPECT_EQ(filter.id, 0u);
        } else {
            EXPECT_EQ(result, CLI_ERR_ARGUMENTS);
            EXPECT_EQ(std::string(err).substr(0, c.error.size()), c.error);
        }
    }
}

TEST_F(RuleArgs, NewRecordChecks) {
    SaveFilter("f1", "tcp");
    SaveRule("r1", "");
    char err[256] = "";
    TapFilter existing = tavixtest::MakeFilter("f1", "udp");
    // The name alone decides: the saved f1 holds tcp and this one udp, and it still counts as
    // existing.
    EXPECT_EQ(cliUtil_CheckNewFilter(cli_, &existing, err, sizeof err), 0);
    EXPECT_STREQ(err, "Filter 'f1' already exists\n");
    TapFilter bad = tavixtest::MakeFilter("9f", "udp");
    EXPECT_EQ(cliUtil_CheckNewFilter(cli_, &bad, err, sizeof err), 0);
    EXPECT_EQ(std::string(err).rfind("Invalid filter name", 0), 0u);

    TapRule rule = tavixtest::MakeRule("r1", "");
    // A rule without new filters is passed as a null array with a count of 0.
    EXPECT_EQ(cliUtil_CheckNewRule(cli_, &rule, nullptr, 0, err, sizeof err), 0);
    EXPECT_STREQ(err, "Rule r1 already exists\n");

    // A new filter that the rule does not reference stops the check; the
    // message goes to the error stream, the error text stays as it was.
    TapRule r2 = tavixtest::MakeRule("r2", "${f2}");
    TapFilter inline2[] = {tavixtest::MakeFilter("f2", "udp"), tavixtest::MakeFilter("f3", "tcp")};
    // A known text is put in first, so that any write to err would show.
    cliUtil_StrCopy(err, "before", sizeof err);
    EXPECT_EQ(cliUtil_CheckNewRule(cli_, &r2, inline2, 2, err, sizeof err), 0);
    EXPECT_STREQ(err, "before");
    EXPECT_EQ(err_.take(), "Error: Filter 'f3' was not referenced by the rule filter value\n");
    // Blanks inside the braces do not matter: ${ f2 } counts as a reference to f2. The name r2 can
    // be used again because the check saves nothing, not even when it succeeds.
    TapRule spaced = tavixtest::MakeRule("r2", "${ f2 } and ${f3}");
    EXPECT_EQ(cliUtil_CheckNewRule(cli_, &spaced, inline2, 2, err, sizeof err), 1) << err;
}

TEST_F(RuleArgs, StoreLimits) {
    for (int i = 1; i <= 95; ++i) SaveFilter(("f" + std::to_string(i)).c_str(), "tcp");
    char err[256] = "";
    TapRule rule = tavixtest::MakeRule("r1", "${n1} or ${n2}");
    TapFilter two[] = {tavixtest::MakeFilter("n1", "udp"), tavixtest::MakeFilter("n2", "tcp")};
    // 95 saved filters and 2 new ones make 97, one above the limit. They are counted together
    // before any is saved, so a rule cannot be left with only some of its filters stored.
    EXPECT_EQ(cliUtil_CheckNewRule(cli_, &rule, two, 2, err, sizeof err), 0);
    EXPECT_EQ(err_.take(), "Error: The number of new filters (2) will exceed the total limit of 96\n");
    // With a count of 1 the total is exactly 96, which is still allowed. The expression also names
    // n2, which is neither saved nor passed in this call, and the check accepts that; it looks for
    // new filters without a reference, not for references without a filter.
    EXPECT_EQ(cliUtil_CheckNewRule(cli_, &rule, two, 1, err, sizeof err), 1) << err;

    SaveFilter("f96", "tcp");
    EXPECT_EQ(cliUtil_CheckNewFilter(cli_, &two[0], err, sizeof err), 0);
    EXPECT_STREQ(err, "Maximum number of saved filters reached (96)\n");

    // The filter store is full by now, but a rule that brings no new filters is not held up by
    // that; only the number of rules stops it.
    for (int i = 1; i <= 96; ++i) SaveRule(("r" + std::to_string(i)).c_str(), "");
    TapRule more = tavixtest::MakeRule("s1", "");
    EXPECT_EQ(cliUtil_CheckNewRule(cli_, &more, nullptr, 0, err, sizeof err), 0);
    EXPECT_STREQ(err, "Maximum number of saved rules reached (96)\n");
}

// The depth counts rounds of replacement. The first turns ${outer} into a text that still holds
// ${inner}, and the second replaces that one too. With a depth of 1 a reference is left over, and
// the value does not compile.
TEST_F(RuleArgs, TestCompileExpandsReferencesToTheGivenDepth) {
    SaveFilter("inner", "udp port 53");
    SaveFilter("outer", "${inner} or tcp");
    char err[256];
    EXPECT_EQ(cliUtil_ValidateFilterValue("${outer}", 2, sizeof err, err), 1) << err;
    EXPECT_EQ(cliUtil_ValidateFilterValue("${outer}", 1, sizeof err, err), 0);
    EXPECT_NE(err[0], '\0');
    // Blank is no error at this level, so a caller that needs content has to test for it, as
    // cliUtil_ParseFilterArgs does.
    EXPECT_EQ(cliUtil_ValidateFilterValue("   ", 1, sizeof err, err), 1) << "blank passes";
    EXPECT_EQ(cliUtil_ValidateFilterValue("tcp port", 1, sizeof err, err), 0);
    EXPECT_NE(err[0], '\0');
    // A double quote is carried only escaped, inside a character array.
    EXPECT_EQ(cliUtil_ValidateFilterValue("tcp[0] = c'a\\\"b'", 1, sizeof err, err), 1) << err;
    EXPECT_EQ(cliUtil_ValidateFilterValue("tcp and \"x\"", 1, sizeof err, err), 0);
}

TEST_F(RuleArgs, ConversationTypesWarningsAndReferences) {
    uint8_t flags = 0;
    char err[64] = "";
    // The types may come in any order, while the formatter below writes them in a fixed one. An
    // empty list is an error when parsed, although formatting no flags gives an empty text.
    EXPECT_EQ(cliUtil_ParseConversationTypes("vlan,ip", &flags, err, sizeof err), 1);
    EXPECT_EQ(flags, TAP_LB_FLAG_VLAN | TAP_LB_FLAG_IP);
    flags = 0;
    EXPECT_EQ(cliUtil_ParseConversationTypes("", &flags, err, sizeof err), 0);
    char text[40];
    EXPECT_STREQ(cliUtil_FormatConversationTypes(0x0F, text, sizeof text), "mac,vlan,ip,L4port");
    EXPECT_STREQ(cliUtil_FormatConversationTypes(0, text, sizeof text), "");

    TapRule rule{};
    NumberList all{};
    for (int id : {CMD_ID_MODIFY_RULE_TRIMLEN, CMD_ID_MODIFY_RULE_BALANCE_TYPE, CMD_ID_MODIFY_RULE_CONVERSATION_TYPE,
                   CMD_ID_MODIFY_RULE_TRAILER_UPLINK})
        cliUtil_NumberListAdd(&all, id);
    // The rule is all zero, so trimming, load balancing and the trailer are off and each of the
    // four listed options draws one warning. Two of them depend on the same switch, load
    // balancing, and are still reported separately.
    cliUtil_WarnIneffectiveOptions(cli_, &rule, &all);
    EXPECT_EQ(out_.take(),
              "WARNING - Packet trimming must also be enabled for trimlen to take affect.\n"
              "WARNING - Load balancing must also be enabled for balance-type to take affect.\n"
              "WARNING - Load balancing must also be enabled for conversation-type to take affect.\n"
              "WARNING - Trailer must also be enabled for trailer-uplink to take affect.\n");
    // With the three switches on, the same list gives no output, and neither does a null list.
    // take() empties the stream, so the warnings above cannot show up again here.
    rule.options.flags = TAP_RULE_OPTION_TRIM | TAP_RULE_OPTION_LOAD_BALANCE | TAP_RULE_OPTION_TIMESTAMP;
    cliUtil_WarnIneffectiveOptions(cli_, &rule, &all);
    cliUtil_WarnIneffectiveOptions(cli_, &rule, nullptr);
    EXPECT_EQ(out_.take(), "");

    // The whole name between the braces is compared after blanks are stripped, so f1 is not found
    // in ${f10}. A dollar sign without braces is no reference, and an empty name matches nothing,
    // not even ${}.
    EXPECT_TRUE(cliUtil_ValueReferencesFilter("f1", "tcp or ${ f1 }"));
    EXPECT_FALSE(cliUtil_ValueReferencesFilter("f1", "${f10} or $f1"));
    EXPECT_FALSE(cliUtil_ValueReferencesFilter("", "${}"));
}

}  // namespace

namespace {

// An id is shown as it was typed, however long; only a name is looked up.
TEST_F(RuleArgs, UnknownIdsAreShownAsTyped) {
    const uint32_t filter = SaveFilter("web", "tcp port 80");
    const uint32_t rule = SaveRule("webrule", "tcp port 80");
    // A word of digits is taken as an id and not as a name. A leading zero is accepted, so 01
    // finds record 1, but the eleven characters of 00000000001 do not. The last row is far beyond
    // 32 bits and must not wrap round to some valid id. The messages repeat the typed word,
    // because a converted number would lose zeros or digits.
    struct Case {
        const char* word;
        const char* filterError;  // nullptr: found
        const char* ruleError;
    } cases[] = {
        {"1", nullptr, nullptr},
        {"01", nullptr, nullptr},
        {"2", "undefined filter ID (2)\n", "undefined rule ID: 2\n"},
        {"999999999", "undefined filter ID (999999999)\n", "undefined rule ID: 999999999\n"},
        {"1234567890", "undefined filter ID (1234567890)\n", "undefined rule ID: 1234567890\n"},
        {"00000000001", "undefined filter ID (00000000001)\n", "undefined rule ID: 00000000001\n"},
        {"99999999999999999999", "undefined filter ID (99999999999999999999)\n",
         "undefined rule ID: 99999999999999999999\n"},
    };
    // The table relies on this: id 1 has to exist in both stores and id 2 in neither.
    ASSERT_EQ(filter, 1u);
    ASSERT_EQ(rule, 1u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        char err[256] = "";
        uint32_t id = 0;
        EXPECT_EQ(cliUtil_GetFilterArg(c.word, &id, err, sizeof err), c.filterError == nullptr ? 1 : 0);
        EXPECT_STREQ(err, c.filterError == nullptr ? "" : c.filterError);
        // Cleared so that a message from the filter lookup cannot be taken for one from the rule
        // lookup.
        err[0] = '\0';
        EXPECT_EQ(cliUtil_GetRuleArg(c.word, &id, 0, err, sizeof err), c.ruleError == nullptr ? 1 : 0);
        EXPECT_STREQ(err, c.ruleError == nullptr ? "" : c.ruleError);
    }
}

}  // namespace
