// The rules store: trim table, empty rule, content comparison, the in-use
// test against saved and active layouts, and deletion out of layouts.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "store_fixture.h"

namespace {

using storetest::StoreTest;
using tavixtest::AddConnection;
using tavixtest::MakeLayout;
using tavixtest::MakeRule;

// Exercises the rules store through real files: tests save rules and layouts, then check the walk
// over rules, the flags that tell where a rule is in use, and a deletion that also clears the rule
// from layouts. A layout names its rules by id in processors, so a rule is saved first, its id
// goes into a connection, and the layout is saved after that. Inode numbers show whether a layout
// file was rewritten. The two table tests need no files.
TEST(RuleTables, TrimLengthsAndTheirIndexes) {
    uint32_t count = 0;
    const uint16_t* lengths = GetRuleTrimOffsets(&count);
    ASSERT_EQ(count, 6u);
    const uint16_t want[] = {64, 128, 192, 256, 384, 512};
    EXPECT_EQ(memcmp(lengths, want, sizeof want), 0);
    EXPECT_EQ(GetRuleTrimOffsets(nullptr), lengths);
    struct Case {
        uint32_t length;
        int index;
    } cases[] = {{64, 1}, {128, 2}, {384, 5}, {512, 6}, {0, -1}, {100, -1}, {1024, -1}, {65536 + 64, -1}};
    // Indexes count from 1, so 64 gives 1 and 512 gives 6, and a length outside the table gives
    // -1. The last row, 65600, would turn into 64 if the length were cut to 16 bits, and so must
    // not match.
    for (const Case& c : cases) EXPECT_EQ(GetRuleTrimOffsetIndex(c.length), c.index) << c.length;
}

TEST(RuleTables, EmptyRuleAndContentComparison) {
    TapRule empty;
    // The 0xAA fill makes a field that GetEmptyTapRule leaves alone show up in the checks below.
    memset(&empty, 0xAA, sizeof empty);
    GetEmptyTapRule(&empty);
    EXPECT_STREQ(empty.name, "Empty Rule");
    EXPECT_STREQ(empty.description, "Passthrough Rule");
    EXPECT_EQ(empty.id, 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&empty.options), sizeof empty.options),
              std::string(sizeof empty.options, '\0'));
    EXPECT_EQ(empty.expression[0], '\0');
    GetEmptyTapRule(nullptr);

    TapRule a = MakeRule("a", "tcp", "one"), b = MakeRule("b", "tcp", "two");
    a.id = 1;
    b.id = 2;
    // Names and ids differ here and the rules still compare equal: the options and the expression
    // decide.
    EXPECT_EQ(CompareRuleContent(&a, &b), 1);
    b.options.sliceLength = 5;
    EXPECT_EQ(CompareRuleContent(&a, &b), 0);
    // Starting again from a copy leaves one difference at a time, so each result has a single
    // cause.
    b = a;
    b.options.reserved0 = 1;  // the zero bytes count too
    EXPECT_EQ(CompareRuleContent(&a, &b), 0);
    b = a;
    strcpy(b.expression, "udp");
    EXPECT_EQ(CompareRuleContent(&a, &b), 0);
    EXPECT_EQ(CompareRuleContent(&a, nullptr), 0);
}

class RuleStore : public StoreTest {
protected:
    // Takes the caller's layout by reference, so the id left in it by the save is there for later
    // uses such as a.id.
    uint32_t SaveLayout(TapLayout& layout) {
        EXPECT_EQ(SaveTapLayout(&layout), 1) << layout.name;
        return layout.id;
    }
    TapLayout Load(uint32_t id) {
        TapLayout l;
        EXPECT_EQ(LoadTapLayout(id, &l, nullptr), 1) << id;
        return l;
    }
};

// The walk hands each rule twice, and a callback of (user, rule) sees the
// same; option byte 0 and byte 2 read whole are the bit fields.
TEST_F(RuleStore, EnumerationPassesTheRuleTwiceAndOptionBytesReadWhole) {
    TapRule balanced = MakeRule("balanced", "tcp");
    balanced.options.deduplicate = 1;
    balanced.options.trim = 1;
    balanced.options.trimLength = 128;
    balanced.options.loadBalance = 1;
    balanced.options.loadBalanceType = 1;
    balanced.options.loadBalanceFlags = TAP_LB_FLAG_IP | TAP_LB_FLAG_MAC;
    ASSERT_EQ(SaveTapRule(&balanced, nullptr), 1);
    SaveRule("plain", "udp");
    struct Seen {
        std::vector<std::string> names;
        bool sameRecord = true;
        uint8_t flags = 0, loadBalance = 0;
    } seen;
    ASSERT_EQ(EnumerateTapRules(
                  [](void* user, const TapRule* rule, const TapRule* again) {
                      auto& s = *static_cast<Seen*>(user);
                      s.names.push_back(rule->name);
                      // Once false it stays false, so one mismatch anywhere in the walk is still
                      // seen at the end.
                      s.sameRecord = s.sameRecord && rule == again;
                      if (std::strcmp(rule->name, "balanced") == 0) {
                          s.flags = rule->options.flags;
                          s.loadBalance = rule->options.loadBalanceByte;
                      }
                      return 1;
                  },
                  &seen),
              1);
    // Sorted so that the check does not depend on the order of the walk.
    std::sort(seen.names.begin(), seen.names.end());
    EXPECT_EQ(seen.names, (std::vector<std::string>{"balanced", "plain"}));
    EXPECT_TRUE(seen.sameRecord);
    EXPECT_EQ(seen.flags, TAP_RULE_OPTION_DEDUPLICATE | TAP_RULE_OPTION_TRIM | TAP_RULE_OPTION_LOAD_BALANCE);
    // The type takes the low two bits and the field flags start at bit 2, hence the shift.
    EXPECT_EQ(seen.loadBalance, 1 | ((TAP_LB_FLAG_IP | TAP_LB_FLAG_MAC) << 2));

    int calls = 0;
    // The callback counts itself and then returns 0 through the comma operator. The walk stops
    // after one of the two rules, yet the function still reports 1, so an early stop is no
    // failure.
    EXPECT_EQ(EnumerateTapRules([](void* user, const TapRule*) { return ++*static_cast<int*>(user), 0; }, &calls), 1);
    EXPECT_EQ(calls, 1) << "a zero result stops the walk";
    // The cast gives the null a definite callback type. A null callback is refused with 0.
    EXPECT_EQ(EnumerateTapRules(static_cast<TapRuleEnumFn>(nullptr), &calls), 0);
}

TEST_F(RuleStore, InUseFlagsFollowSavedAndActiveLayouts) {
    uint32_t r = SaveRule("r", "tcp");
    uint32_t unused = SaveRule("unused", "udp");
    TapLayout a = MakeLayout("A");
    AddConnection(a, 1, 0);
    AddConnection(a, 2, static_cast<uint16_t>(r)).enabled = 0;  // disabled still counts
    SaveLayout(a);
    TapLayout b = MakeLayout("B");
    SaveLayout(b);
    // A stale entry past the count is no use of the rule.
    TapLayout c = MakeLayout("C");
    c.processors[5].ruleId = static_cast<uint16_t>(unused);
    SaveLayout(c);

    EXPECT_EQ(RuleInUse(r), RULE_IN_USE_SAVED);
    EXPECT_EQ(RuleInUse(unused), 0u);
    // Layout B is active but does not use the rule, so the active flag stays off until layout A is
    // marked.
    ASSERT_TRUE(tavixtest::MarkLayoutActive(root, b.id, "B"));
    EXPECT_EQ(RuleInUse(r), RULE_IN_USE_SAVED);
    ASSERT_TRUE(tavixtest::MarkLayoutActive(root, a.id, "A"));
    EXPECT_EQ(RuleInUse(r), RULE_IN_USE_SAVED | RULE_IN_USE_ACTIVE);

    TapRule loaded;
    uint32_t flags = 0;
    ASSERT_EQ(LoadTapRule(r, &loaded, &flags), 1);
    EXPECT_EQ(flags, RULE_IN_USE_SAVED | RULE_IN_USE_ACTIVE);
    // SaveTapRule reports the flags of an existing rule, and leaves them for a new one.
    strcpy(loaded.description, "changed");
    flags = 0;
    ASSERT_EQ(SaveTapRule(&loaded, &flags), 1);
    EXPECT_EQ(flags, RULE_IN_USE_SAVED | RULE_IN_USE_ACTIVE);
    TapRule fresh = MakeRule("fresh", "");
    flags = 77;
    ASSERT_EQ(SaveTapRule(&fresh, &flags), 1);
    EXPECT_EQ(flags, 77u);
}

TEST_F(RuleStore, DeleteTakesTheRuleOutOfEveryLayoutThatUsesIt) {
    uint32_t r = SaveRule("r", "tcp");
    uint32_t keep = SaveRule("keep", "udp");
    TapLayout one = MakeLayout("one");
    // The rule sits on both sides of another one, so the test notices a deletion that stops at the
    // first match or clears too much.
    AddConnection(one, 1, static_cast<uint16_t>(r));
    AddConnection(one, 2, static_cast<uint16_t>(keep));
    AddConnection(one, 3, static_cast<uint16_t>(r));
    SaveLayout(one);
    TapLayout two = MakeLayout("two");
    AddConnection(two, 7, static_cast<uint16_t>(r));
    SaveLayout(two);
    TapLayout three = MakeLayout("three");
    AddConnection(three, 1, static_cast<uint16_t>(keep));
    SaveLayout(three);
    // Taken before the deletion: a rewrite would replace the file and change this number.
    ino_t threeInode = Inode("layouts", three.id);
    ASSERT_TRUE(tavixtest::MarkLayoutActive(root, one.id, "one"));

    // Use by an active layout gives a warning in the log but does not block the deletion.
    ASSERT_EQ(DeleteTapRule(r), 1);
    EXPECT_FALSE(RuleExists(r));
    EXPECT_TRUE(log.waitForText("Warning: Deleting rule (" + std::to_string(r) + ") that is in use by active layout!"));
    // Loaded again from disk, since the local copy still holds the old ids.
    TapLayout l = Load(one.id);
    // The connection stays in its place with rule id 0, so the entries behind it do not move.
    EXPECT_EQ(l.processors[0].ruleId, 0);
    EXPECT_EQ(l.processors[1].ruleId, keep);
    EXPECT_EQ(l.processors[2].ruleId, 0);
    EXPECT_EQ(Load(two.id).processors[0].ruleId, 0);
    EXPECT_EQ(Inode("layouts", three.id), threeInode);  // not written
    AlertList alerts = Alerts();  // in directory order
    std::sort(alerts.begin(), alerts.end());
    EXPECT_EQ(alerts, (AlertList{{ALERT_SEV_INFO, "Removed a rule that was deleted from layout: one"},
                                 {ALERT_SEV_INFO, "Removed a rule that was deleted from layout: two"}}));
    // The freed id goes to the next new rule, which no connection names.
    EXPECT_EQ(SaveRule("next", "icmp"), r);
    // Ids are reused, so a reference that survived the deletion would now attach the new rule to
    // an old connection.
    EXPECT_EQ(RuleInUse(r), 0u);
}

TEST_F(RuleStore, DeleteOfAnUnusedRuleWritesNoLayout) {
    uint32_t r = SaveRule("r", "tcp");
    TapLayout l = MakeLayout("L");
    AddConnection(l, 1, 0);
    SaveLayout(l);
    ino_t before = Inode("layouts", l.id);
    ASSERT_EQ(DeleteTapRule(r), 1);
    EXPECT_EQ(Inode("layouts", l.id), before);
    EXPECT_TRUE(Alerts().empty());
    // The file is already gone, so a second deletion fails and logs the path.
    EXPECT_EQ(DeleteTapRule(r), 0);
    EXPECT_TRUE(log.waitForText("Rule file does not exist '" + root.path(FilePath("rules", r)) + "', cannot delete"));
}

TEST_F(RuleStore, DeleteThatCannotRewriteALayoutKeepsTheRule) {
    uint32_t r = SaveRule("r", "tcp");
    TapLayout l = MakeLayout("L");
    AddConnection(l, 1, static_cast<uint16_t>(r));
    SaveLayout(l);
    // Must come after the setup, because no later save in this test can succeed. The deletion
    // needs to rewrite the layout, and when that fails it keeps the rule file.
    FailEverySave();
    EXPECT_EQ(DeleteTapRule(r), 0);
    EXPECT_TRUE(RuleExists(r));
    // Rule and reference both survive, so the layout does not end up naming a rule that is gone.
    EXPECT_EQ(Load(l.id).processors[0].ruleId, r);
    EXPECT_TRUE(log.waitForText("Unable to remove rule references from layout: L"));
}

}  // namespace
