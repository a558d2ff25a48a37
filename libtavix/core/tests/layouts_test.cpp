// The layouts store: the active layout from "__active", lookups by name,
// deletion and the walks.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "store_fixture.h"

namespace {

using storetest::StoreTest;
using tavixtest::MakeLayout;

// One callback of the walk, reduced to the two values the tests check. The defaulted comparison
// lets EXPECT_EQ match a whole walk against a literal list.
struct Walked {
    uint32_t id;
    int isActive;
    bool operator==(const Walked&) const = default;
};

// Runs a complete walk and returns what it reported. The expected lists name ids[0], ids[1],
// ids[2] in that order, so comparing them with the sorted result also relies on later saves
// getting higher ids.
std::vector<Walked> Walk() {
    std::vector<Walked> out;
    EXPECT_EQ(EnumerateTapLayouts(
                  [](void* v, const TapLayout* l, int active) {
                      // A lambda without captures is needed to convert to a plain function
                      // pointer, so the vector travels through the void pointer. Id and flag are
                      // copied here, and nothing keeps the layout pointer after the callback
                      // returns.
                      static_cast<std::vector<Walked>*>(v)->push_back({l->id, active});
                      return 1;
                  },
                  &out),
              1);
    std::sort(out.begin(), out.end(), [](const Walked& a, const Walked& b) { return a.id < b.id; });
    return out;  // in id order; the walk itself goes in directory order
}

// Starts each test with three saved layouts. root and log, which the tests use freely, are
// inherited from the base fixture.
class LayoutStore : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        for (const char* name : {"one", "two", "three"}) {
            TapLayout l = MakeLayout(name, "a layout");
            // The id is read from the record only after the save has succeeded. A failed assertion
            // in SetUp makes googletest skip the test body, so no test indexes ids while it is
            // short.
            ASSERT_EQ(SaveTapLayout(&l), 1);
            ids.push_back(l.id);
        }
    }
    // Ids in order of saving: ids[0] is "one", ids[1] is "two" and ids[2] is "three".
    std::vector<uint32_t> ids;
};

TEST_F(LayoutStore, WithoutAnActiveImageNothingIsActiveAndLookupsStillWork) {
    EXPECT_EQ(Walk(), (std::vector<Walked>{{ids[0], 0}, {ids[1], 0}, {ids[2], 0}}));
    EXPECT_EQ(LayoutExistsByName("two"), 1);
    // Names are matched with regard to case.
    EXPECT_EQ(LayoutExistsByName("Two"), 0);
    // 77 is a marker: a failed query has to leave the caller's variable as it was.
    uint32_t id = 77;
    EXPECT_EQ(GetActiveTapLayoutId(&id), 0);
    EXPECT_EQ(id, 77u);
    TapLayout l;
    EXPECT_EQ(LoadActiveTapLayout(&l, nullptr), 0);
    TapLayoutList list;
    memset(&list, 0, sizeof list);
    // The active fields get recognisable values beforehand. With no active image the list load
    // still succeeds and fills count and layouts, but must not touch these two.
    list.activeId = 5;
    strcpy(list.activeName, "as set");
    ASSERT_EQ(LoadTapLayoutList(&list), 1);
    EXPECT_EQ(list.count, 3u);
    EXPECT_EQ(list.activeId, 5u);
    EXPECT_STREQ(list.activeName, "as set");
    EXPECT_STREQ(list.layouts[0].description, "a layout");

    root.writeFile("/var/hwconfig/layouts/__active", "damaged");  // the same as none
    EXPECT_EQ(GetActiveTapLayoutId(&id), 0);
    EXPECT_EQ(Walk(), (std::vector<Walked>{{ids[0], 0}, {ids[1], 0}, {ids[2], 0}}));
}

TEST_F(LayoutStore, TheActiveImageNamesTheActiveLayout) {
    // Both the id and the name go into the image, and the checks below read each of them back
    // through every query: the walk, the id, the name, the full load and the list.
    ASSERT_TRUE(tavixtest::MarkLayoutActive(root, ids[1], "two"));
    EXPECT_EQ(Walk(), (std::vector<Walked>{{ids[0], 0}, {ids[1], 1}, {ids[2], 0}}));
    uint32_t id = 0;
    ASSERT_EQ(GetActiveTapLayoutId(&id), 1);
    EXPECT_EQ(id, ids[1]);
    char name[TAP_NAME_SIZE];
    ASSERT_EQ(GetActiveTapLayoutName(name), 1);
    EXPECT_STREQ(name, "two");
    TapLayout l;
    ASSERT_EQ(LoadActiveTapLayout(&l, nullptr), 1);
    EXPECT_STREQ(l.name, "two");
    TapLayoutList list;
    memset(&list, 0, sizeof list);
    ASSERT_EQ(LoadTapLayoutList(&list), 1);
    EXPECT_EQ(list.activeId, ids[1]);
    EXPECT_STREQ(list.activeName, "two");

    // Saving, even a rename, does not change which layout is active.
    strcpy(l.name, "renamed");
    // l came from the active load and still carries ids[1], so this save rewrites that record
    // under a new name instead of adding a fourth.
    ASSERT_EQ(SaveTapLayout(&l), 1);
    EXPECT_EQ(l.id, ids[1]);
    // The name is still "two" although the record now says "renamed": it is taken from the active
    // image, not looked up through the id.
    ASSERT_EQ(GetActiveTapLayoutName(name), 1);
    EXPECT_STREQ(name, "two");
    EXPECT_EQ(LoadTapLayoutByName("renamed", &l, nullptr), 1);
    EXPECT_EQ(LoadTapLayoutByName("two", &l, nullptr), 0);
}

TEST_F(LayoutStore, ActiveAndPendingImagesAreNotLayouts) {
    ASSERT_TRUE(tavixtest::MarkLayoutActive(root, ids[0], "one"));
    std::string active = root.readFile("/var/hwconfig/layouts/__active");
    // The pending image is a byte copy of a good active image, so the refusals below are due to
    // the name and not to unreadable content.
    root.writeFile("/var/hwconfig/layouts/__pending", active);
    TapLayout l;
    for (const char* name : {"__active", "__pending"}) {
        // The first message does not contain the name, so without clearing the log the second pass
        // could be satisfied by the text of the first.
        log.clear();
        EXPECT_EQ(LoadTapLayoutByName(name, &l, nullptr), 0);
        EXPECT_TRUE(log.waitForText("Trying to load active or pending Lumora 1024 layout directly"));
        EXPECT_EQ(DeleteTapLayoutByName(name), 0);
        EXPECT_TRUE(log.waitForText(std::string("Invalid layout name '") + name + "', cannot delete"));
    }
    // Two images now lie beside the three records, and the walk must pass over both.
    EXPECT_EQ(Walk().size(), 3u);
    EXPECT_TRUE(root.exists("/var/hwconfig/layouts/__pending"));
}

TEST_F(LayoutStore, DeletionByIdAndByName) {
    EXPECT_EQ(DeleteTapLayoutByName("nosuch"), 0);
    EXPECT_TRUE(log.waitForText("Layout 'nosuch' does not exist, cannot delete"));
    ASSERT_EQ(DeleteTapLayoutByName("two"), 1);
    EXPECT_EQ(LayoutExists(ids[1]), 0);
    ASSERT_EQ(DeleteTapLayout(ids[2]), 1);
    // The second deletion of the same id finds no file, which gives the errno=2 (ENOENT) in the
    // message below. The match stops after the comma, so the rest of the message is free to vary.
    EXPECT_EQ(DeleteTapLayout(ids[2]), 0);
    EXPECT_TRUE(log.waitForText("Error deleting layout file '" + root.path(FilePath("layouts", ids[2])) +
                                "' (errno=2, "));
    EXPECT_EQ(DeleteTapLayout(0), 0);
    EXPECT_EQ(Walk(), (std::vector<Walked>{{ids[0], 0}}));
    // This call returns 0 even though "one" exists and "uno" is free, and the layout keeps its
    // name. A rename goes through saving the record with a changed name, as in the test of the
    // active image.
    EXPECT_EQ(RenameTapLayout("one", "uno"), 0);
    EXPECT_EQ(LayoutExistsByName("one"), 1);
}

TEST_F(LayoutStore, LoadsReadTheRecordAsSaved) {
    TapLayout l = MakeLayout("full", "ports and connections");
    l.ports[4].type = TAP_PORT_TOOL;
    l.ports[4].uplink = 1;
    strcpy(l.ports[4].name, "to probe");
    // The 9 comes back below as the low part of processors[0].idWord, next to the enabled bit.
    tavixtest::AddConnection(l, 9, 0, 2, 5);
    strcpy(l.processors[0].name, "web");
    l.dedupIgnoreVlanMpls = 1;
    ASSERT_EQ(SaveTapLayout(&l), 1);
    TapLayout byId, byName;
    ASSERT_EQ(LoadTapLayout(l.id, &byId, nullptr), 1);
    ASSERT_EQ(LoadTapLayoutByName("full", &byName, nullptr), 1);
    // memcmp compares every byte, padding included, so the store has to keep the record as a whole
    // and not field by field. byId starts uninitialised, so equality can only come from the load.
    EXPECT_EQ(memcmp(&byId, &l, sizeof l), 0);
    EXPECT_EQ(memcmp(&byName, &l, sizeof l), 0);
    EXPECT_EQ(LoadTapLayout(999, &byId, nullptr), 0);
    EXPECT_EQ(LoadTapLayoutByName("nosuch", &byId, nullptr), 0);

    // The loads without a capabilities record read the same; the whole bytes
    // are the bit fields as they stand in the record file.
    TapLayout plain;
    ASSERT_EQ(LoadTapLayout(l.id, &plain), 1);
    EXPECT_EQ(memcmp(&plain, &l, sizeof l), 0);
    ASSERT_EQ(LoadTapLayoutByName("full", &plain), 1);
    EXPECT_EQ(memcmp(&plain, &l, sizeof l), 0);
    EXPECT_EQ(plain.ports[4].flags, TAP_PORT_TOOL | TAP_PORT_FLAG_UPLINK);
    EXPECT_EQ(plain.processors[0].idWord, TAP_PROCESSOR_ENABLED | 9u);
    EXPECT_EQ(plain.dedupIgnore, TAP_DEDUP_IGNORE_VLAN_MPLS);
    // Reading through fixed offsets pins the position of fields in the record. Moving a field
    // would leave save and load in agreement with each other, yet fail here.
    const auto* bytes = reinterpret_cast<const uint8_t*>(&plain);
    EXPECT_EQ(bytes[8936], TAP_DEDUP_IGNORE_VLAN_MPLS);
    // Port 4 lies 4 * 40 bytes past offset 1060, so byte 1220 must hold the type and the uplink
    // bit together.
    EXPECT_EQ(bytes[1060 + 4 * 40], TAP_PORT_TOOL | TAP_PORT_FLAG_UPLINK);
    EXPECT_EQ(bytes[2024 + 1], 0x80);
    EXPECT_EQ(LoadActiveTapLayout(&plain), 0);  // none is active
}

}  // namespace
