// The filter and rule commands when the layout lock cannot be taken (no
// daemon, an unconnected handle): every change is refused as a command error
// without a text, nothing is stored, and the transaction depth stays 0.
#include "rule_fixture.h"

namespace {

using kelshtest::Words;

// Looks a row up by its id field, because a command id is not an index into the table. The result
// is nullptr for an id that no row has.
const CmdDef* Row(uint16_t id) {
    for (int i = 0; i < g_nCmdDefSize; ++i)
        if (g_cmdDefArray[i].id == id) return &g_cmdDefArray[i];
    return nullptr;
}

class RuleCommands : public kelshtest::RuleStoreTest {};

// The filter and the rule are stored directly, without the handlers, so the refused commands have
// something real to change. The lookups at the end then show that both records are as they were
// saved.
TEST_F(RuleCommands, WithoutTheLayoutLockNothingChanges) {
    SaveFilter("web", "tcp port 80");
    SaveRule("r1", "${web}");
    struct Case {
        CmdHandler handler;
        uint16_t row;
        std::vector<std::string> words;
    };
    // The second case would create rule r2 together with its filter f3, so a refusal has to leave
    // neither behind. The remaining cases aim at the stored web and r1.
    const std::vector<Case> cases = {
        {cmd_filter_create, 143, {"f2", "udp"}},
        {cmd_rule_create, 144, {"r2", "value=${f3}", "create-filter=f3,udp"}},
        {cmd_filter_modify, CMD_ID_MODIFY_FILTER_VALUE, {"web", "udp"}},
        {cmd_rule_modify, CMD_ID_MODIFY_RULE_DEDUP, {"r1", "enable"}},
        {cmd_rule_delete, 148, {"r1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words[0]);
        const CmdDef* row = Row(c.row);
        ASSERT_NE(row, nullptr);
        // Handlers take writable words, so each case works on its own copy and the const table
        // stays unchanged.
        Words words(c.words);
        char err[256] = "";
        EXPECT_EQ(c.handler(cli_, row, words.argc(), words.argv(), err, sizeof err), CLI_ERR_COMMAND);
        EXPECT_STREQ(err, "");
        // Checked after each case, not once at the end, so a handler that leaves a transaction
        // open is named by the trace.
        EXPECT_EQ(g_nLayoutTransactionDepth, 0);
    }
    uint32_t id = 0;
    // A lookup by name returns 0 for an unknown name and 1 for a known one, which is how a refused
    // create is told from a stored one.
    EXPECT_EQ(FilterNameToID("f2", &id), 0);
    EXPECT_EQ(FilterNameToID("f3", &id), 0);
    EXPECT_EQ(RuleNameToID("r2", &id), 0);
    ASSERT_EQ(RuleNameToID("r1", &id), 1);
    TapRule r1{};
    ASSERT_EQ(LoadTapRule(id, &r1, nullptr), 1);
    // The refused "enable" would have set this to 1.
    EXPECT_EQ(r1.options.deduplicate, 0);
    ASSERT_EQ(FilterNameToID("web", &id), 1);
    TapFilter web{};
    ASSERT_EQ(LoadTapFilter(id, &web, nullptr), 1);
    EXPECT_STREQ(web.expression, "tcp port 80");
}

// Argument errors come before the lock: they are reported all the same.
TEST_F(RuleCommands, ArgumentErrorsNeedNoLock) {
    struct Case {
        CmdHandler handler;
        uint16_t row;
        std::vector<std::string> words;
        const char* error;
    };
    // Several words sit just beyond a rule: 512 characters against the limit of 511, "MAC" where
    // only the lower-case "mac" is accepted, and a name that begins with a digit. The ID 9 is
    // undefined because this test stores no filter at all.
    const std::vector<Case> cases = {
        {cmd_show_rules, 153, {"x"}, "Unexpected command arguments: x "},
        {cmd_filter_modify, CMD_ID_MODIFY_FILTER_VALUE, {"web", "a", "b"}, "Unexpected command arguments: b "},
        {cmd_filter_modify, CMD_ID_MODIFY_FILTER_DESC, {"web"}, "missing option (Filter Command Value)"},
        {cmd_rule_modify, CMD_ID_MODIFY_RULE_TRIMLEN, {"r1"}, "missing option (trimlen value)"},
        {cmd_rule_modify, CMD_ID_MODIFY_RULE_BALANCE_TYPE, {"r1", "round"},
         "unsupported value (round), expecting (packet|conversation)"},
        {cmd_rule_modify, CMD_ID_MODIFY_RULE_CONVERSATION_TYPE, {"r1", "mac,MAC"}, "Invalid conversation type (MAC)"},
        {cmd_rule_modify, CMD_ID_MODIFY_RULE_NAME, {"r1", "9r"}, "Invalid rule name"},
        {cmd_rule_modify, CMD_ID_MODIFY_RULE_DESC, {"r1", "a\x7f"}, "Invalid rule description"},
        {cmd_rule_modify, CMD_ID_MODIFY_RULE_VALUE, {"r1", "tcp\r"}, "Invalid rule value - the value must not contain"},
        {cmd_filter_modify, CMD_ID_MODIFY_FILTER_VALUE, {"web", " "}, "Filters must contain a BPF filter value"},
        {cmd_filter_modify, CMD_ID_MODIFY_FILTER_VALUE, {"web", std::string(512, 'u')},
         "Filter value exceeds maximum length (511)"},
        {cmd_filter_delete, 149, {"9"}, "undefined filter ID (9)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        Words words(c.words);
        char err[256] = "";
        EXPECT_EQ(c.handler(cli_, Row(c.row), words.argc(), words.argv(), err, sizeof err), CLI_ERR_ARGUMENTS);
        // Only the beginning is compared, so a case may give a message without its tail, as the
        // one for a carriage return in a rule value does. A message shorter than the expected text
        // still fails.
        EXPECT_EQ(std::string(err).substr(0, std::strlen(c.error)), c.error);
    }
}

}  // namespace
