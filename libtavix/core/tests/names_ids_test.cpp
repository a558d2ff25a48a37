// The stores' shared rules: object names, descriptions, id allocation,
// listing caps and the directory entries that are not records.
#include <cstdio>
#include <cstring>
#include <string>

#include "store_fixture.h"

namespace {

using storetest::StoreTest;
using tavixtest::MakeFilter;
using tavixtest::MakeLayout;
using tavixtest::MakeRule;

// Filter, rule and layout names share one rule and must give the same answer. Connection names
// follow the same character rule but differ in length and may be empty.
TEST(ObjectNames, FollowTheSharedCharacterRule) {
    // The lengths sit on both sides of the two limits: 23 is the longest connection name accepted
    // and 31 the longest object name.
    const std::string n23(23, 'a'), n24(24, 'a'), n31(31, 'a'), n32(32, 'a');
    struct Case {
        // The cases that start with a digit, a space or an underscore fail, although "Web
        // servers;1" holds a digit and a space further on. This also keeps __active and __pending
        // from being given to an object.
        std::string name;
        int object;     // filter, rule and layout names
        int processor;  // connection names
    } cases[] = {
        {"a", 1, 1},
        {"Web servers;1", 1, 1},
        {"a&b~c", 1, 1},
        {"a\x7F", 0, 0},
        {"1abc", 0, 0},
        {" a", 0, 0},
        {"_x", 0, 0},
        {"__active", 0, 0},
        {"__pending", 0, 0},
        {"a/b", 0, 0},
        {"a<b", 0, 0},
        {"a:b", 0, 0},
        {"a*b", 0, 0},
        {"a>b", 0, 0},
        {"a?b", 0, 0},
        {"a\\b", 0, 0},
        {"a|b", 0, 0},
        {"a\"b", 0, 0},
        {"a'b", 0, 0},
        {"a\tb", 0, 0},
        {"a\x80", 0, 0},
        {"", 0, 1},
        {n23, 1, 1},
        {n24, 1, 0},
        {n31, 1, 0},
        {n32, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("name \"" + c.name + "\"");
        EXPECT_EQ(IsValidTapFilterName(c.name.c_str()), c.object);
        EXPECT_EQ(IsValidTapRuleName(c.name.c_str()), c.object);
        EXPECT_EQ(IsValidTapLayoutName(c.name.c_str()), c.object);
        EXPECT_EQ(IsValidTapProcessorName(c.name.c_str()), c.processor);
    }
    // Null is refused for both kinds, although an empty connection name is accepted.
    EXPECT_EQ(IsValidTapFilterName(nullptr), 0);
    EXPECT_EQ(IsValidTapProcessorName(nullptr), 0);
}

// DEL is refused in a name being given, while a record stored with one by an
// older release still loads and saves under it.
template <class R>
void CheckDeleteInNames(const std::string& path, uint32_t type, R legacy, R fresh, int (*save)(R*),
                        int (*load)(uint32_t, R*)) {
    // The id has to match the file name, and the callers pass the path of file 1. FileIoWriteData
    // is used directly because a save would refuse this name.
    legacy.id = 1;
    std::snprintf(legacy.name, sizeof legacy.name, "old\x7F");
    ASSERT_EQ(FileIoWriteData(path.c_str(), TAP_FILE_VERSION, type, &legacy), 1);
    R loaded{};
    ASSERT_EQ(load(1, &loaded), 1);
    EXPECT_STREQ(loaded.name, "old\x7F");
    // The new description makes this save a visible change. It is read back below to show that the
    // refused saves did not replace it.
    std::snprintf(loaded.description, sizeof loaded.description, "kept");
    EXPECT_EQ(save(&loaded), 1) << "a stored name is saved again as it is";

    // Id 0 stands for a new record and 1 for a change to the stored one. The last literal is split
    // because a hex escape takes in following hex digits, and d is one.
    struct Case {
        uint32_t id;
        const char* name;
    } refused[] = {{0, "new\x7F"}, {0, "\x7F"}, {1, "old\x7F\x7F"}, {1, "ren\x7F" "d"}};
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        // A new copy for each case keeps one refused name from carrying over to the next.
        R record = c.id != 0 ? loaded : fresh;
        std::snprintf(record.name, sizeof record.name, "%s", c.name);
        EXPECT_EQ(save(&record), 0);
    }
    // Reading the file again shows that the refused saves left both name and description as they
    // were.
    R reread{};
    ASSERT_EQ(load(1, &reread), 1);
    EXPECT_STREQ(reread.name, "old\x7F");
    EXPECT_STREQ(reread.description, "kept");
    R renamed = reread;
    std::snprintf(renamed.name, sizeof renamed.name, "plain");
    EXPECT_EQ(save(&renamed), 1) << "away from DEL";
    // The name is compared with the one stored now, which is "plain". The old name therefore
    // counts as a newly given one, and its DEL is refused.
    std::snprintf(renamed.name, sizeof renamed.name, "old\x7F");
    EXPECT_EQ(save(&renamed), 0) << "and not back";
}

TEST_F(StoreTest, DeleteIsRefusedInNewNamesAndStoredOnesStillLoad) {
    // The lambdas fill in the extra argument of the filter and rule calls so that they fit the
    // save and load pointers. R is named explicitly because it could not be deduced from a lambda.
    CheckDeleteInNames<TapFilter>(
        root.path(FilePath("filters", 1)), TAP_RECORD_FILTER, MakeFilter("x", "tcp"), MakeFilter("x", "tcp"),
        [](TapFilter* f) { return SaveTapFilter(f, nullptr); },
        [](uint32_t id, TapFilter* f) { return LoadTapFilter(id, f, nullptr); });
    CheckDeleteInNames<TapRule>(
        root.path(FilePath("rules", 1)), TAP_RECORD_RULE, MakeRule("x", "tcp"), MakeRule("x", "tcp"),
        [](TapRule* r) { return SaveTapRule(r, nullptr); },
        [](uint32_t id, TapRule* r) { return LoadTapRule(id, r, nullptr); });
    CheckDeleteInNames<TapLayout>(root.path(FilePath("layouts", 1)), TAP_RECORD_LAYOUT, MakeLayout("x"),
                                  MakeLayout("x"), SaveTapLayout, LoadTapLayout);
    TapLayout legacy = MakeLayout("gone\x7F");
    // File 1 is in use by the check above, so this record takes id 2 in both its field and its
    // path.
    legacy.id = 2;
    ASSERT_EQ(FileIoWriteData(root.path(FilePath("layouts", 2)).c_str(), TAP_FILE_VERSION, TAP_RECORD_LAYOUT, &legacy), 1);
    EXPECT_EQ(DeleteTapLayoutByName("gone\x7F"), 1) << "a layout is deleted by its stored name";
}

TEST_F(StoreTest, DescriptionsAreCheckedByEverySave) {
    // The character rule is looser than for names: DEL and an empty text are accepted here.
    // Quotes, the ampersand, angle brackets, tabs and bytes above 0x7F are refused.
    struct Case {
        std::string description;
        int ok;
    } cases[] = {
        {"", 1},
        {"HTTP; port 80 (web)", 1},
        {"del\x7F", 1},
        {std::string(127, 'd'), 1},
        {"a & b", 0},
        {"tab\there", 0},
        {"\"quoted\"", 0},
        {"it's", 0},
        {"<b>", 0},
        {"\x80", 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("description \"" + c.description + "\"");
        // Each case has its own name, n1, n2 and so on, so a refusal cannot come from a name
        // already in use.
        std::string name = "n" + std::to_string(++n);
        TapFilter f = MakeFilter(name.c_str(), "tcp", c.description.c_str());
        EXPECT_EQ(SaveTapFilter(&f, nullptr), c.ok);
        TapRule r = MakeRule(name.c_str(), "tcp", c.description.c_str());
        EXPECT_EQ(SaveTapRule(&r, nullptr), c.ok);
        TapLayout l = MakeLayout(name.c_str(), c.description.c_str());
        EXPECT_EQ(SaveTapLayout(&l), c.ok);
    }
    // A description that fills its field without a terminator is refused.
    TapFilter f = MakeFilter("full", "tcp");
    // Filling sizeof bytes overwrites the terminator, so a reader that trusted the field would run
    // on into what follows it.
    memset(f.description, 'd', sizeof f.description);
    EXPECT_EQ(SaveTapFilter(&f, nullptr), 0);
    TapLayout l = MakeLayout("full");
    memset(l.description, 'd', sizeof l.description);
    EXPECT_EQ(SaveTapLayout(&l), 0);
    // So is one whose expression or a port name fills its field.
    f = MakeFilter("full", "tcp");
    // The filter is built anew first, so the expression is its one unterminated field.
    memset(f.expression, 't', sizeof f.expression);
    EXPECT_EQ(SaveTapFilter(&f, nullptr), 0);
    l = MakeLayout("full");
    memset(l.ports[3].name, 'p', sizeof l.ports[3].name);
    EXPECT_EQ(SaveTapLayout(&l), 0);
    l = MakeLayout("full");
    // The layout is otherwise as MakeLayout built it, so the refusal comes from the count being
    // one above the maximum.
    l.processorCount = TAP_LAYOUT_MAX_PROCESSORS + 1;
    EXPECT_EQ(SaveTapLayout(&l), 0);
}

// Saves a record of the store under an explicit id.
bool SaveWithId(char store, uint32_t id) {
    // The name is derived from the id, so two ids in one store do not collide by name.
    std::string name = "o" + std::to_string(id);
    if (store == 'f') {
        TapFilter f = MakeFilter(name.c_str(), "tcp");
        f.id = id;
        return SaveTapFilter(&f, nullptr) == 1;
    }
    if (store == 'r') {
        TapRule r = MakeRule(name.c_str(), "tcp");
        r.id = id;
        return SaveTapRule(&r, nullptr) == 1;
    }
    // Any letter other than f and r means the layout store, here and in the three helpers below.
    TapLayout l = MakeLayout(name.c_str());
    l.id = id;
    return SaveTapLayout(&l) == 1;
}

// Saves with no id set, so the store chooses one and writes it back into the record. The result is
// that id, or 0 when the save is refused.
uint32_t SaveNew(char store) {
    // The counter runs on across cases, and the prefix "new" keeps these names apart from the "o"
    // names of SaveWithId.
    static int n = 0;
    std::string name = "new" + std::to_string(++n);
    if (store == 'f') {
        TapFilter f = MakeFilter(name.c_str(), "tcp");
        return SaveTapFilter(&f, nullptr) ? f.id : 0;
    }
    if (store == 'r') {
        TapRule r = MakeRule(name.c_str(), "tcp");
        return SaveTapRule(&r, nullptr) ? r.id : 0;
    }
    TapLayout l = MakeLayout(name.c_str());
    return SaveTapLayout(&l) ? l.id : 0;
}

int Delete(char store, uint32_t id) {
    return store == 'f' ? DeleteTapFilter(id) : store == 'r' ? DeleteTapRule(id) : DeleteTapLayout(id);
}

const char* Dir(char store) { return store == 'f' ? "filters" : store == 'r' ? "rules" : "layouts"; }

// Filters and rules take the smallest free id: 1, 2 and 4 give 3. Layouts take the one after the
// largest: 1, 2 and 5 give 6, and once 5 is deleted they give 3.
TEST_F(StoreTest, NewIdsFillTheSmallestGapOrFollowTheLargest) {
    struct Case {
        char store;
        std::vector<uint32_t> saved;
        std::vector<uint32_t> deleted;
        // A damaged file still occupies its id. Filters 1 and 2 with a damaged 3 give 4, and
        // layouts 1 and 2 with a damaged 9 give 10.
        std::vector<uint32_t> damaged;  // files present but unreadable
        uint32_t want;
    } cases[] = {
        {'f', {}, {}, {}, 1},
        {'f', {2}, {}, {}, 1},
        {'f', {1, 2, 4}, {}, {}, 3},
        {'f', {1, 2, 4}, {1}, {}, 1},
        {'f', {1, 2}, {}, {3}, 4},
        {'r', {1, 2, 4}, {}, {}, 3},
        {'r', {1, 2, 4}, {1}, {}, 1},
        {'r', {1}, {}, {2}, 3},
        {'l', {}, {}, {}, 1},
        {'l', {1, 2, 5}, {}, {}, 6},
        {'l', {1, 2, 5}, {5}, {}, 3},
        {'l', {1, 2}, {}, {9}, 10},
    };
    for (const Case& c : cases) {
        // Each case needs an empty store, since a file left by an earlier one would change the
        // next id. The directories are made again because the tree is removed whole.
        tavixtest::RemoveTree(root.path(std::string("/var/hwconfig/") + Dir(c.store)));
        tavixtest::MakeStoreDirs(root);
        std::string what = std::string(1, c.store) + " saved";
        for (uint32_t id : c.saved) {
            what += " " + std::to_string(id);
            ASSERT_TRUE(SaveWithId(c.store, id)) << what;
        }
        for (uint32_t id : c.deleted) ASSERT_EQ(Delete(c.store, id), 1) << what;
        for (uint32_t id : c.damaged) root.writeFile(FilePath(Dir(c.store), id), "damaged");
        SCOPED_TRACE(what);
        if (c.store == 'f') {
            // The id is asked for before the save, so both must arrive at the same number from the
            // same files.
            EXPECT_EQ(CreateUniqueFilterID(), c.want);
        }
        if (c.store == 'r') {
            EXPECT_EQ(CreateUniqueRuleID(), c.want);
        }
        EXPECT_EQ(SaveNew(c.store), c.want);
        // The new record must not have been written over a damaged file, so its content is
        // compared as well.
        for (uint32_t id : c.damaged) EXPECT_EQ(root.readFile(FilePath(Dir(c.store), id)), "damaged");
    }
    TapLayoutList list;
    memset(&list, 0, sizeof list);
    list.count = 3;
    // The ids are out of order on purpose: the result follows the largest, 9 + 1 = 10, not the
    // last entry, 2. With a count of 0 the entries left in the array are ignored and the result is
    // 1.
    list.layouts[0].id = 4;
    list.layouts[1].id = 9;
    list.layouts[2].id = 2;
    EXPECT_EQ(CreateUniqueLayoutId(&list), 10u);
    list.count = 0;
    EXPECT_EQ(CreateUniqueLayoutId(&list), 1u);
}

TEST_F(StoreTest, IdsTheCompiledImageCannotNameAreRefused) {
    // Each limit is tried at the last id accepted and at the one after it.
    EXPECT_TRUE(SaveWithId('f', TAP_MAX_FILTER_ID));
    EXPECT_FALSE(SaveWithId('f', TAP_MAX_FILTER_ID + 1));
    EXPECT_TRUE(SaveWithId('r', TAP_MAX_RULE_ID));
    EXPECT_FALSE(SaveWithId('r', TAP_MAX_RULE_ID + 1));
    EXPECT_TRUE(log.waitForText("Rule id 16384 is above 16383 and cannot be compiled"));
    // A refused save must leave no file behind. 16384 and 32768 are the ids just above the two
    // limits.
    EXPECT_FALSE(root.exists("/var/hwconfig/rules/16384"));
    EXPECT_FALSE(root.exists("/var/hwconfig/filters/32768"));
    EXPECT_TRUE(SaveWithId('f', 7));  // an id without a file is created as given
    EXPECT_TRUE(root.exists("/var/hwconfig/filters/7"));
}

TEST_F(StoreTest, SaveAssignsTheIdOnlyWhenItSucceedsAndKeepsNamesUnique) {
    TapFilter a = MakeFilter("a", "tcp");
    ASSERT_EQ(SaveTapFilter(&a, nullptr), 1);
    EXPECT_EQ(a.id, 1u);
    TapFilter dup = MakeFilter("a", "udp");
    EXPECT_EQ(SaveTapFilter(&dup, nullptr), 0);
    // The refused record keeps id 0, so a caller cannot take it for a stored one.
    EXPECT_EQ(dup.id, 0u);
    EXPECT_TRUE(log.waitForText("The filter name \"a\" is already in use"));
    strcpy(a.expression, "udp");
    EXPECT_EQ(SaveTapFilter(&a, nullptr), 1);  // under its own name

    TapRule r = MakeRule("r", "");
    ASSERT_EQ(SaveTapRule(&r, nullptr), 1);
    TapRule other = MakeRule("r", "tcp");
    EXPECT_EQ(SaveTapRule(&other, nullptr), 0);
    EXPECT_TRUE(log.waitForText("The rule name \"r\" is already in use"));
    // The record now carries its id, so its own stored name does not count as a duplicate.
    EXPECT_EQ(SaveTapRule(&r, nullptr), 1);

    TapLayout l = MakeLayout("L");
    ASSERT_EQ(SaveTapLayout(&l), 1);
    TapLayout l2 = MakeLayout("L");
    EXPECT_EQ(SaveTapLayout(&l2), 0);
    EXPECT_TRUE(log.waitForText("The layout name \"L\" is already in use"));
    // The refused save left l2 without an id, so under the free name M it is stored as a new
    // layout.
    strcpy(l2.name, "M");
    EXPECT_EQ(SaveTapLayout(&l2), 1);
    strcpy(l2.name, "L");  // renaming onto another's name
    // By now l2 has an id of its own, so this is a rename of a stored layout, and the name check
    // applies to that too.
    EXPECT_EQ(SaveTapLayout(&l2), 0);
}

TEST_F(StoreTest, ListingsStopAtTheirCapsAndCountsDoNot) {
    // The files are written directly, one more than the listing cap. The setup therefore does not
    // depend on what a save does when the store is that full.
    for (uint32_t id = 1; id <= TAP_MAX_FILTERS + 1; ++id) {
        TapFilter f = MakeFilter(("f" + std::to_string(id)).c_str(), "tcp");
        // The id in the record must equal the file name, or the listing would skip the file and
        // the counts below would be off.
        f.id = id;
        std::string path = root.path(FilePath("filters", id));
        ASSERT_EQ(FileIoWriteData(path.c_str(), 1, TAP_RECORD_FILTER, &f), 1);
        TapRule r = MakeRule(("r" + std::to_string(id)).c_str(), "tcp");
        r.id = id;
        path = root.path(FilePath("rules", id));
        ASSERT_EQ(FileIoWriteData(path.c_str(), 1, TAP_RECORD_RULE, &r), 1);
    }
    for (uint32_t id = 1; id <= TAP_MAX_LAYOUTS + 1; ++id) {
        TapLayout l = MakeLayout(("l" + std::to_string(id)).c_str());
        l.id = id;
        std::string path = root.path(FilePath("layouts", id));
        ASSERT_EQ(FileIoWriteData(path.c_str(), 1, TAP_RECORD_LAYOUT, &l), 1);
    }
    TapFilterList filters;
    ASSERT_EQ(LoadTapFilterList(&filters), 1);
    // The list stops at 96 of the 97 files, while FilterCount and the walk below both reach 97.
    EXPECT_EQ(filters.count, 96u);
    EXPECT_EQ(FilterCount(), 97u);
    TapRuleList rules;
    ASSERT_EQ(LoadTapRuleList(&rules), 1);
    EXPECT_EQ(rules.count, 96u);
    EXPECT_EQ(RuleCount(), 97u);
    TapLayoutList layouts;
    memset(&layouts, 0, sizeof layouts);
    ASSERT_EQ(LoadTapLayoutList(&layouts), 1);
    // 17 layouts were written and the list holds 16.
    EXPECT_EQ(layouts.count, 16u);
    int visited = 0;
    // The comma operator adds one to the counter behind the void pointer and then yields 1, the
    // value that lets the walk go on.
    EnumerateTapFilters([](void* n, const TapFilter*) { return ++*static_cast<int*>(n), 1; }, &visited);
    EXPECT_EQ(visited, 97);
}

TEST_F(StoreTest, EntriesThatAreNotRecordsAreNeverListedWalkedOrCounted) {
    uint32_t filter = SaveFilter("web", "tcp port 80");
    uint32_t rule = SaveRule("r", "tcp");
    TapLayout l = MakeLayout("L");
    ASSERT_EQ(SaveTapLayout(&l), 1);
    ASSERT_TRUE(tavixtest::MarkLayoutActive(root, l.id, "L"));
    // A foreign record under a dot name, a pending image, over-long names.
    for (const char* dir : {"filters", "rules", "layouts"}) {
        // The one record saved in each store has id 1, so this path is valid in the three
        // directories.
        std::string from = root.path(FilePath(dir, 1));
        // The last name has 26 letters and 6 digits, 32 characters, one more than the longest
        // object name.
        for (const char* name : {".5", ".tmp", "__pending", "abcdefghijklmnopqrstuvwxyz012345"}) {
            std::string to = root.path(std::string("/var/hwconfig/") + dir + "/" + name);
            // A hard link puts the same good record under another name, so an entry that is
            // skipped is skipped for its name and not for its content.
            ASSERT_EQ(link(from.c_str(), to.c_str()), 0) << to;
        }
    }
    TapFilterList filters;
    ASSERT_EQ(LoadTapFilterList(&filters), 1);
    ASSERT_EQ(filters.count, 1u);
    EXPECT_EQ(filters.filters[0].id, filter);
    TapRuleList rules;
    ASSERT_EQ(LoadTapRuleList(&rules), 1);
    EXPECT_EQ(rules.count, 1u);
    EXPECT_EQ(rules.rules[0].id, rule);
    TapLayoutList layouts;
    memset(&layouts, 0, sizeof layouts);
    ASSERT_EQ(LoadTapLayoutList(&layouts), 1);
    ASSERT_EQ(layouts.count, 1u);
    // The active layout is reported by its own id and name, and it is not listed a second time.
    EXPECT_EQ(layouts.activeId, l.id);
    EXPECT_STREQ(layouts.activeName, "L");
    // "__pending" (a copy of layout 1 here) is a filter or rule file name like
    // any other in those directories, but it names no id, so it is skipped.
    EXPECT_EQ(FilterCount(), 2u);
    // The count goes by file name without asking for an id: "1" and "__pending" make two, while
    // the dot names and the 32-character name are left out.
    EXPECT_EQ(RuleCount(), 2u);
    int walked = 0;
    EnumerateTapLayouts([](void* n, const TapLayout*, int) { return ++*static_cast<int*>(n), 1; }, &walked);
    EXPECT_EQ(walked, 1);
    TapLayout loaded;
    // The file __pending holds a readable layout here, so it is the reserved name that gets the
    // load refused.
    EXPECT_EQ(LoadTapLayoutByName("__pending", &loaded, nullptr), 0);
    EXPECT_TRUE(log.waitForText("Trying to load active or pending Lumora 1024 layout directly"));
}

TEST_F(StoreTest, DamagedAndMisplacedFilesAreSkippedAndNothingElseIsLost) {
    uint32_t good = SaveFilter("good", "tcp");
    TapFilter kept;
    ASSERT_EQ(LoadTapFilter(good, &kept, nullptr), 1);
    // The raw bytes of a good record are kept so that a cut copy can be written below.
    std::string goodFile = root.readFile(FilePath("filters", good));

    root.writeFile(FilePath("filters", 3), "garbage that is no record");
    root.writeFile(FilePath("filters", 4), goodFile.substr(0, goodFile.size() - 10));  // truncated
    TapFilter other = MakeFilter("other", "udp");  // holds id 6 in file 5
    other.id = 6;
    std::string path5 = root.path(FilePath("filters", 5));
    ASSERT_EQ(FileIoWriteData(path5.c_str(), 1, TAP_RECORD_FILTER, &other), 1);
    TapRule rule = MakeRule("a rule", "tcp");  // a rule among the filters
    // The id matches the file name, so the record type is the one thing wrong with file 7. File 8
    // is built the same way with a layout.
    rule.id = 7;
    std::string path7 = root.path(FilePath("filters", 7));
    ASSERT_EQ(FileIoWriteData(path7.c_str(), 1, TAP_RECORD_RULE, &rule), 1);
    TapLayout layout = MakeLayout("a layout");
    layout.id = 8;
    std::string path8 = root.path(FilePath("filters", 8));
    ASSERT_EQ(FileIoWriteData(path8.c_str(), 1, TAP_RECORD_LAYOUT, &layout), 1);

    TapFilterList list;
    ASSERT_EQ(LoadTapFilterList(&list), 1);
    ASSERT_EQ(list.count, 1u);
    EXPECT_STREQ(list.filters[0].name, "good");
    std::vector<uint32_t> walked;
    // The callback collects the ids in the order of the walk and returns 1 to go on. The walk
    // itself must also end with 1, in spite of the bad files.
    EXPECT_EQ(EnumerateTapFilters(
                  [](void* v, const TapFilter* f) {
                      static_cast<std::vector<uint32_t>*>(v)->push_back(f->id);
                      return 1;
                  },
                  &walked),
              1);
    EXPECT_EQ(walked, std::vector<uint32_t>{good});
    EXPECT_TRUE(log.waitForText("Unable to read filter at: " + root.path(FilePath("filters", 3))));
    EXPECT_TRUE(log.waitForText("holds id 6, not the id of its name"));
    TapFilter f;
    // Loading by id refuses the same five files that the list and the walk pass over.
    for (uint32_t id : {3u, 4u, 5u, 7u, 8u}) EXPECT_EQ(LoadTapFilter(id, &f, nullptr), 0) << id;
    uint32_t id = 0;
    EXPECT_EQ(FilterNameToID("other", &id), 0);  // only reachable as id 6, which it is not
    // The count does not open the files: 1, 3, 4, 5, 7 and 8 make six, though one of them can be
    // loaded.
    EXPECT_EQ(FilterCount(), 6u);

    // A new filter takes no id of any file, readable or not.
    EXPECT_EQ(SaveFilter("new", "icmp"), 2u);
    // Ids 1 to 5 now have files, so the next gap is 6. The id stored inside file 5 does not
    // reserve it.
    EXPECT_EQ(SaveFilter("newer", "icmp"), 6u);  // file 5 only claims id 6
    ASSERT_EQ(LoadTapFilter(good, &f, nullptr), 1);
    // The good filter is compared byte for byte with the copy loaded at the start, so neither the
    // damaged neighbours nor the new saves changed it.
    EXPECT_EQ(memcmp(&f, &kept, sizeof f), 0);
    EXPECT_EQ(root.readFile(FilePath("filters", 3)), "garbage that is no record");
}

}  // namespace
