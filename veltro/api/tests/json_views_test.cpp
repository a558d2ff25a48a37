// json_views_test.cpp - the JSON text of every device object view, from
// records the device library and the authentication library made or read;
// the status reply and the id-array collector.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "board_caps.h"
#include "counters_segment.h"
#include "fcgi_client.h"
#include "json_views.h"
#include "request_pool.h"
#include "saved_objects.h"
#include "scripted_daemon.h"
#include "temp_root.h"
#include "test_keys.h"

namespace {

using tavixtest::CountersSegment;
using tavixtest::TempRoot;

// What a writer sends through an OutputStream, as text.
std::string Json(const std::function<void(OutputStream*)>& write) {
    // The stream hands its bytes to the callback, which appends them to this string through the
    // context pointer, so the string must outlive the stream's last write.
    std::string text;
    OutputStream stream;
    InitOutputStream(
        &stream,
        [](void* context, const void* data, uint32_t length) -> int32_t {
            static_cast<std::string*>(context)->append(static_cast<const char*>(data), length);
            // Returning the full length reports that every byte was taken.
            return static_cast<int32_t>(length);
        },
        &text);
    write(&stream);
    // Text still held in the stream's buffer reaches the string here; without the flush the result
    // could be short or empty.
    FlushOutputStream(&stream);
    return text;
}

// ---------------------------------------------------------------------------
// Counters: port states, system monitor, live and cumulative counters, faults
// as the library's counters reader hands them out.
// ---------------------------------------------------------------------------

class CountersViews : public ::testing::Test {
protected:
    // The handle is tied to the test's own counters segment, so the library's readers see what a
    // test writes there.
    void SetUp() override { seg.attach(handle); }
    void TearDown() override {
        // The pointer is null in a test that did not get as far as opening the counters. The
        // handle's mutex is destroyed after the close, while nothing uses the handle any more.
        if (counts) CloseHWCounts(counts);
        pthread_mutex_destroy(&handle.apiMutex);
    }
    HWCountsSample& slot0() { return seg.shm()->samples[0]; }
    // Tests fill the segment first and call this afterwards. It returns void because ASSERT_NE can
    // be used only in a function without a result.
    void open() {
        seg.setRing(0, 1);
        counts = OpenCurrentHWCounts(&handle);
        ASSERT_NE(counts, nullptr);
    }

    CountersSegment seg;
    TavixHandle handle{};
    HWCountsHandle* counts = nullptr;
};

// The speed is the high half of the mode byte; the status byte holds the SFP type in its low half
// and the state in its high half. Mode 0x41 with status 0x95 thus gives speed 4, type 5 and state
// 9. The low half of the mode byte and the flags byte do not reach the JSON.
TEST_F(CountersViews, PortStateTakesSfpTypeSpeedAndStateFromTheirBits) {
    struct Case {
        uint8_t mode, status, flags;
        const char* json;
    } cases[] = {
        {0x10, 0x61, 0x00, R"({"sfpType":1,"speed":1,"state":6})"},
        {0x2D, 0x3F, 0x01, R"({"sfpType":15,"speed":2,"state":3})"},  // tool, autoneg, uplink: not shown
        {0x41, 0x95, 0x00, R"({"sfpType":5,"speed":4,"state":9})"},
        {0x00, 0x00, 0x00, R"({"sfpType":0,"speed":0,"state":0})"},
        {0xF7, 0xFF, 0xFF, R"({"sfpType":15,"speed":15,"state":15})"},
    };
    // Each case takes the port of its own index, so one opening of the counters serves all of
    // them.
    for (size_t i = 0; i < std::size(cases); ++i)
        seg.shm()->portStates[i] = TapPortState{cases[i].mode, cases[i].status, cases[i].flags, 0};
    open();
    const TapPortState* states = CurrentPortState(counts);
    ASSERT_NE(states, nullptr);
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(Json([&](OutputStream* s) { WritePortStateJSON(s, &states[i]); }), cases[i].json) << i;
}

TEST_F(CountersViews, SysmonPutsMemoryFirstFreeBeforeUsed) {
    slot0().timestamp = 1700000000000ull;
    // All values differ, so two members swapped in the output would show. 65535 is the largest
    // 16-bit value, and the free memory below is the largest 32-bit one; both must print unsigned.
    slot0().sysmon = SysmonValues{451, 1002, 1803, 12004, 305, 3306, 2507, 65535};
    slot0().memused = 123456789;
    slot0().memfree = 4294967295u;
    open();
    const HWCountsSample* sample = CurrentHWCounts(counts);
    ASSERT_NE(sample, nullptr);
    EXPECT_EQ(Json([&](OutputStream* s) { WriteSysmonJSON(s, sample); }),
              R"({"memfree":4294967295,"memused":123456789,"temp":451,"vcc":1002,"vccax":1803,)"
              R"("v12":12004,"a12":305,"v3_3":3306,"v2_5":2507,"v1_5":65535})");
}

// The low three bits of the kind byte choose the member names: 0 gives dropped, crcErrors and
// utilPct, 1 gives utilPct, dropped and droppedBytes, and the other kinds tried show the id alone.
// Kind 0x09 is binary 1001, whose low three bits are 1, so it prints like kind 1.
TEST_F(CountersViews, LivePortCountersFollowThePortKind) {
    struct Case {
        uint8_t kind;
        uint32_t packets;
        uint64_t bytes;
        uint32_t c1, c2, c3, spare;
        const char* json;
    } cases[] = {
        {0, 10, 6400, 1, 2, 3, 99, R"({"id":0,"packets":10,"bytes":6400,"dropped":1,"crcErrors":2,"utilPct":3})"},
        {1, 20, 5000000000ull, 40, 5, 700, 99,
         R"({"id":1,"packets":20,"bytes":5000000000,"utilPct":40,"dropped":5,"droppedBytes":700})"},
        // Bits 3-7 of the kind byte are not part of the kind.
        {0x09, 4294967295u, 18446744073709551615ull, 0, 0, 0, 0,
         R"({"id":2,"packets":4294967295,"bytes":18446744073709551615,"utilPct":0,"dropped":0,"droppedBytes":0})"},
        {2, 1, 1, 1, 1, 1, 1, R"({"id":3})"},
        {7, 1, 1, 1, 1, 1, 1, R"({"id":4})"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        PortCountsSample& p = slot0().ports[i];
        p.kind = cases[i].kind;
        p.packets = cases[i].packets;
        p.bytes = cases[i].bytes;
        // The three words are stored through the network view whatever the kind. For kind 1 the
        // writer reads the same words under other names, so c1 = 40 comes out as utilPct. The
        // spare word, 99 in two cases, must not appear.
        p.counts.network.dropped = cases[i].c1;
        p.counts.network.crcErrors = cases[i].c2;
        p.counts.network.utilPct = cases[i].c3;
        p.counts.network.reserved = cases[i].spare;
    }
    open();
    const HWCountsSample* sample = CurrentHWCounts(counts);
    ASSERT_NE(sample, nullptr);
    for (uint32_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(Json([&](OutputStream* s) { WriteLivePortCountsJSON(s, &sample->ports[i], i); }), cases[i].json);
    // The index is the caller's, not taken from the sample.
    EXPECT_EQ(Json([&](OutputStream* s) { WriteLivePortCountsJSON(s, &sample->ports[3], 23); }), R"({"id":23})");
}

TEST_F(CountersViews, CumulativeCountersListTheMaskedPortsInOrder) {
    PhyPortCumulative* totals = seg.shm()->cumulative;
    // Every value is derived from the port's index, so an object that took its numbers from
    // another port would not match.
    for (int i = 0; i < TAVIX_PORT_COUNT; ++i) {
        totals[i].kind = 0;
        totals[i].sinceMs = 1700000000000ull;
        totals[i].packets = 100 + i;
        totals[i].bytes = 10000000000ull + i;
        totals[i].dropped = i;
        totals[i].errors = 1000 + i;
        totals[i].utilPct = 5000 + i;
    }
    // Kind 1 renames the errors total to droppedBytes, so port 5 shows 1005 under that name. Kind
    // 3 leaves port 7 with its id only.
    totals[5].kind = 1;
    totals[7].kind = 3;
    seg.shm()->valid = 1;
    open();
    const PhyPortCumulative* read = CurrentPhyPortCumulative(counts);
    ASSERT_NE(read, nullptr);

    const std::string port0 =
        R"({"id":0,"packets":100,"bytes":10000000000,"dropped":0,"crcErrors":1000,"utilPct":5000})";
    const std::string port5 =
        R"({"id":5,"packets":105,"bytes":10000000005,"dropped":5,"droppedBytes":1005,"utilPct":5005})";
    const std::string port23 =
        R"({"id":23,"packets":123,"bytes":10000000023,"dropped":23,"crcErrors":1023,"utilPct":5023})";
    // Bit n of the mask selects port n: 0x800021 has bits 0, 5 and 23. Bits 24 to 31 lie beyond
    // the last port and are ignored, so 0xFF000000 gives an empty array and 0x81000080 gives port
    // 7 alone.
    struct Case {
        uint32_t mask;
        std::string json;
    } cases[] = {
        {0, "[]"},
        {0xFF000000u, "[]"},
        {0x1, "[" + port0 + "]"},
        {0x800021u, "[" + port0 + "," + port5 + "," + port23 + "]"},
        {0x80u, R"([{"id":7}])"},
        {0x81000080u, R"([{"id":7}])"},
    };
    for (const Case& k : cases)
        EXPECT_EQ(Json([&](OutputStream* s) { WriteCumulativePortCountsJSON(s, read, k.mask); }), k.json) << k.mask;

    std::string all = Json([&](OutputStream* s) { WriteCumulativePortCountsJSON(s, read, 0xFFFFFFFFu); });
    EXPECT_EQ(all.rfind("[" + port0 + ",", 0), 0u);
    // The tail is the object of port 23 plus one comma and one bracket, hence the 2; equality
    // means that nothing follows it.
    EXPECT_EQ(all.size() - all.rfind("," + port23 + "]"), port23.size() + 2);
    size_t objects = 0;
    // Each search starts one character past the last hit, so no object is counted twice.
    for (size_t at = all.find("{\"id\":"); at != std::string::npos; at = all.find("{\"id\":", at + 1)) ++objects;
    EXPECT_EQ(objects, 24u);
}

// A fault's id is its bit moved up by 16: 0x1 becomes 65536 and 0x8000 becomes 2147483648, which
// still fits an unsigned 32-bit number. Bits without a name of their own, such as 0x10, read
// "Unknown", and the severity is 2 for all the cases.
TEST_F(CountersViews, FaultsAreAlertShapedWithTheirOwnIdsAndNames) {
    struct Case {
        uint32_t bit;
        const char* json;
    } cases[] = {
        {0x1, R"({"id":65536,"timestamp":1700000000001,"severity":2,"message":"Power"})"},
        {0x2, R"({"id":131072,"timestamp":1700000000002,"severity":2,"message":"Temperature"})"},
        {0x4, R"({"id":262144,"timestamp":1700000000003,"severity":2,"message":"Configuration file"})"},
        {0x8, R"({"id":524288,"timestamp":1700000000004,"severity":2,"message":"System fan"})"},
        {0x10, R"({"id":1048576,"timestamp":1700000000005,"severity":2,"message":"Unknown"})"},
        {0x100, R"({"id":16777216,"timestamp":1700000000009,"severity":2,"message":"Rule overrun"})"},
        {0x200, R"({"id":33554432,"timestamp":1700000000010,"severity":2,"message":"Load balancing overrun"})"},
        {0x400, R"({"id":67108864,"timestamp":1700000000011,"severity":2,"message":"Deduplication overrun"})"},
        {0x800, R"({"id":134217728,"timestamp":1700000000012,"severity":2,"message":"Tool port overrun"})"},
        {0x8000, R"({"id":2147483648,"timestamp":1700000000016,"severity":2,"message":"Unknown"})"},
    };
    // All the cases' bits are raised together, so one read of the segment covers every row.
    uint16_t bits = 0;
    for (const Case& k : cases) bits = static_cast<uint16_t>(bits | k.bit);
    seg.shm()->faults = bits;
    // The raise times are stored by bit number, each 1 ms after the one before, so an object with
    // the wrong time can be told apart.
    for (int n = 0; n < TAVIX_FAULT_BITS; ++n) seg.shm()->raiseTimes[n] = 1700000000001ull + n;
    open();
    uint16_t got = 0;
    // The reader returns the array of raise times and delivers the fault bits through its second
    // argument.
    const uint64_t* times = CurrentFaults(counts, &got);
    ASSERT_NE(times, nullptr);
    ASSERT_EQ(got, bits);
    for (const Case& k : cases) {
        // The number of trailing zeros turns a bit into its index: 0x400 gives 10, whose time ends
        // in 011. The builtin is undefined for 0, so every case must have a bit set.
        int n = __builtin_ctz(k.bit);
        EXPECT_EQ(Json([&](OutputStream* s) { WriteFaultJSON(s, k.bit, times[n]); }), k.json) << k.bit;
    }
}

// ---------------------------------------------------------------------------
// Alerts from the alerts store.
// ---------------------------------------------------------------------------

std::string AlertText(uint32_t id, int severity, const std::string& messageJson) {
    // The store stamps the time when an alert is written, so the expected text takes it from the
    // stored entry. EXPECT is used because ASSERT cannot stand in a function that returns a value.
    AlertEntry entry;
    EXPECT_EQ(FindAlert(id, &entry), 1) << id;
    return "{\"id\":" + std::to_string(id) + ",\"timestamp\":" + std::to_string(entry.timeMs) +
           ",\"severity\":" + std::to_string(severity) + ",\"message\":" + messageJson + "}";
}

TEST(AlertViews, ListShowsTheLiveAlertsOldestFirst) {
    TempRoot root;
    root.makeDir("/var/hwconfig");
    EXPECT_EQ(Json([](OutputStream* s) { WriteAlertListJSON(s); }), "[]") << "no alerts file";

    // Ids follow the order of writing, from 1 in a new store; the lookups and the clearing below
    // rely on that.
    ASSERT_EQ(WriteAlert(ALERT_SEV_INFO, "%s", "Firmware update transfer canceled."), 1);
    // The message holds a quote, a backslash and a tab, each of which needs its own escape in
    // JSON.
    ASSERT_EQ(WriteAlert(ALERT_SEV_WARNING, "%s", "Unable to activate layout \"a\\b\" - \tbad"), 1);
    ASSERT_EQ(WriteAlert(ALERT_SEV_ERROR, "%s", "to be cleared"), 1);
    // The store keeps 255 characters of a message, so 45 of these 300 are dropped.
    ASSERT_EQ(WriteAlert(ALERT_SEV_ERROR, "%s", std::string(300, 'x').c_str()), 1);
    const std::string first = AlertText(1, 0, R"("Firmware update transfer canceled.")");
    const std::string second = AlertText(2, 1, R"("Unable to activate layout \"a\\b\" - \tbad")");
    const std::string fourth = AlertText(4, 2, "\"" + std::string(255, 'x') + "\"");
    // Clearing the third alert leaves a gap: the fourth keeps its id 4 and follows 2 in the list.
    ASSERT_EQ(ClearAlert(3), 1);

    EXPECT_EQ(Json([](OutputStream* s) { WriteAlertListJSON(s); }), "[" + first + "," + second + "," + fourth + "]");

    AlertEntry entry;
    ASSERT_EQ(FindAlert(2, &entry), 1);
    // An alert written alone has the same text as inside the list.
    EXPECT_EQ(Json([&](OutputStream* s) { WriteAlertJSON(s, &entry); }), second);
    // The enumeration callback writes the object and a comma, and goes on.
    std::string withComma;
    withComma = Json([&](OutputStream* s) { EXPECT_EQ(WriteAlertCallback(s, &entry), 1); });
    EXPECT_EQ(withComma, second + ",");

    // Clearing everything leaves a list that reads the same as one without a store file.
    ASSERT_EQ(ClearAllAlerts(), 1);
    EXPECT_EQ(Json([](OutputStream* s) { WriteAlertListJSON(s); }), "[]");
}

// ---------------------------------------------------------------------------
// Capabilities and firmware status through a handle on a daemon.
// ---------------------------------------------------------------------------

class HandleViews : public ::testing::Test {
protected:
    // The key and the capabilities are put in place before InitTavixEx, so the handle meets a
    // fully prepared daemon.
    void SetUp() override {
        tavixtest::InstallTestPublicKey(daemon.root());
        TapCapabilities caps = tavixtest::MakeBoardCapabilities();
        caps.maxFilterCommands = 4000;
        caps.runState = TAP_RUN_STATE_POWERED_ON;
        // This member is set although the JSON leaves it out; the exact comparison in the
        // capabilities test would fail if it appeared.
        caps.acPowerLossSetting = 1;
        daemon.setCapabilities(tavixtest::CapabilityBytes(caps));
        ASSERT_EQ(InitTavixEx(&handle, 0), 1);
    }
    // The daemon is a member and is destroyed after TearDown, so it still exists while the handle
    // shuts down.
    void TearDown() override { ShutdownTavix(&handle); }

    tavixtest::ScriptedDaemon daemon;
    TavixHandle handle{};
};

TEST_F(HandleViews, CapabilitiesShowSevenMembersToolPortsFirst) {
    TapCapabilities caps;
    ASSERT_EQ(GetTapCapabilities(&handle, &caps), 1);
    EXPECT_EQ(Json([&](OutputStream* s) { WriteCapabilitiesJSON(s, &caps); }),
              R"({"portCount":24,"portBlockSize":4,"maxToolPorts":12,"maxNetworkPorts":24,)"
              R"("maxPacketPrc":192,"maxFilterCommands":4000,"runState":2})");
}

// The pending flag adds the fwUpgrade member, and the switch-upgrade flag adds time and
// fpgaUpgrade; the other flags add nothing. With every bit set, all three members appear in that
// order.
TEST_F(HandleViews, FirmwareStatusFollowsThePendingAndUpgradeFlags) {
    // The test writes to the handle's shared segment directly, so each flag combination can be set
    // without running a firmware transfer.
    FirmwareTransferShared* fw = handle.firmwareSegment;
    ASSERT_NE(fw, nullptr);
    fw->pendingVersion[0] = 2;
    fw->pendingVersion[1] = 1;
    fw->pendingVersion[2] = 16;
    // As a signed 32-bit number 3000000000 is 3000000000 - 4294967296 = -1294967296, the last part
    // of the expected version.
    fw->pendingVersion[3] = 3000000000u;  // shown as a signed number
    // The running version is given a 9 so that using it in place of the pending one would show.
    fw->currentVersion[0] = 9;
    const uint32_t start = 1766000000;
    // The start time is reached by a byte offset into the segment, and memcpy writes it without
    // any demand on alignment.
    std::memcpy(reinterpret_cast<uint8_t*>(fw) + FIRMWARE_SWITCH_UPGRADE_START_OFFSET, &start, sizeof start);

    struct Case {
        uint8_t flags0, flags1;
        bool pending, upgrade;
    } cases[] = {
        {0, 0, false, false},
        {FW_FLAGS0_UPLOAD_ACTIVE | FW_FLAGS0_VERIFYING | FW_FLAGS0_VALID_FIRMWARE, FW_FLAGS1_DONE | FW_FLAGS1_CACHING,
         false, false},
        {FW_FLAGS0_PENDING_FIRMWARE, 0, true, false},
        {0, FW_FLAGS1_SWITCH_UPGRADE, false, true},
        {0xFF, 0xFF, true, true},
    };
    for (const Case& k : cases) {
        fw->flags0 = k.flags0;
        fw->flags1 = k.flags1;
        const uint32_t before = static_cast<uint32_t>(std::time(nullptr));
        std::string text = Json([&](OutputStream* s) { WriteFirmwareStatusJSON(s, fw); });
        const uint32_t after = static_cast<uint32_t>(std::time(nullptr));
        std::string expected = "{";
        // Each part added to the expected text ends with a comma, so the parts can be joined in
        // any combination.
        if (k.pending) expected += R"("fwUpgrade":"2.1.16.-1294967296",)";
        if (k.upgrade) {
            // The current time lies between the two readings around the call.
            unsigned now = 0;
            size_t at = text.find("\"time\":");
            // The writer reads the clock itself, so the time is taken from its output, checked
            // against the two readings and then put into the expected text.
            ASSERT_NE(at, std::string::npos) << text;
            ASSERT_EQ(std::sscanf(text.c_str() + at, "\"time\":%u", &now), 1);
            EXPECT_GE(now, before);
            EXPECT_LE(now, after);
            expected += "\"time\":" + std::to_string(now) + ",\"fpgaUpgrade\":1766000000,";
        }
        // The last comma is removed before the closing brace. A length of 1 means that only the
        // opening brace is there, and it must stay.
        if (expected.size() > 1) expected.pop_back();
        expected += "}";
        EXPECT_EQ(text, expected) << int(k.flags0) << " " << int(k.flags1);
    }
    // A null segment gives an empty object instead of a crash.
    EXPECT_EQ(Json([](OutputStream* s) { WriteFirmwareStatusJSON(s, nullptr); }), "{}");
}

// ---------------------------------------------------------------------------
// Layouts from the layout store.
// ---------------------------------------------------------------------------

struct PortCase {
    int port;  // 1-24
    uint8_t flags, speed;
    const char* name;
    const char* json;
};

// Ports 1 and 2 are network ports and 13 and 14 tool ports, which shows as type 0 and 1. The
// timestamped member follows the uplink flag, and an empty name leaves the name member out.
const PortCase kPortCases[] = {
    {1, 0x00, TAP_PORT_SPEED_1G, "", R"({"type":0,"autoNegotiate":0,"speed":1,"timestamped":0})"},
    {2, TAP_PORT_FLAG_AUTONEG, TAP_PORT_SPEED_10G, "uplink in",
     R"({"type":0,"autoNegotiate":1,"speed":2,"timestamped":0,"name":"uplink in"})"},
    {13, TAP_PORT_TOOL | TAP_PORT_FLAG_UPLINK, TAP_PORT_SPEED_1G, "probe",
     R"({"type":1,"autoNegotiate":0,"speed":1,"timestamped":1,"name":"probe"})"},
    {14, TAP_PORT_TOOL | TAP_PORT_FLAG_AUTONEG | TAP_PORT_FLAG_UPLINK, TAP_PORT_SPEED_10G, "",
     R"({"type":1,"autoNegotiate":1,"speed":2,"timestamped":1})"},
};

// One connection of a layout with its expected JSON. The port masks are written in hexadecimal
// here and come out in decimal, so out = 0xC000 becomes 49152.
struct ProcessorCase {
    uint16_t id;
    bool enabled;
    uint16_t ruleId;
    uint32_t in, out;
    const char* name;
    const char* json;
};

// The second case has no name and no rule: the name member disappears, while ruleId stays as 0.
// The third uses large ids and masks that cover ports 1 to 12 and 13 to 24.
const ProcessorCase kProcessorCases[] = {
    {1, true, 3, 0x1, 0x1000, "web",
     R"({"id":1,"name":"web","portsSelectIn":1,"portsSelectOut":4096,"enabled":true,"ruleId":3})"},
    {2, false, 0, 0x6, 0xC000, "", R"({"id":2,"portsSelectIn":6,"portsSelectOut":49152,"enabled":false,"ruleId":0})"},
    {32767, true, 16383, 0xFFF, 0xFFF000, "all",
     R"({"id":32767,"name":"all","portsSelectIn":4095,"portsSelectOut":16773120,"enabled":true,"ruleId":16383})"},
};

TEST(LayoutViews, SavedLayoutReadsBackAsItsJSON) {
    TempRoot root;
    tavixtest::MakeStoreDirs(root);
    TapLayout layout = tavixtest::MakeLayout("Lab layout", "two links, one probe");
    for (const PortCase& k : kPortCases) {
        // Cases count ports from 1, the array from 0.
        TapLayoutPort& p = layout.ports[k.port - 1];
        p.flags = k.flags;
        p.speed = k.speed;
        std::snprintf(p.name, sizeof p.name, "%s", k.name);
    }
    for (const ProcessorCase& k : kProcessorCases) {
        // AddConnection returns the entry inside the layout, so the assignments below change the
        // layout itself. The JSON lists the connections in the order they are added here.
        TapLayoutProcessor& p = tavixtest::AddConnection(layout, k.id, k.ruleId);
        p.enabled = k.enabled;
        p.portsSelectIn = k.in;
        p.portsSelectOut = k.out;
        std::snprintf(p.name, sizeof p.name, "%s", k.name);
    }
    // Three of the six bits are set, so the expected config alternates between false and true and
    // a shifted bit would show.
    layout.dedupIgnore = TAP_DEDUP_IGNORE_SEQ | TAP_DEDUP_IGNORE_VLAN_MPLS | TAP_DEDUP_IGNORE_IP;
    ASSERT_EQ(SaveTapLayout(&layout), 1);
    TapLayout loaded;
    ASSERT_EQ(LoadTapLayout(layout.id, &loaded), 1);

    // The expected array starts from a new layout's defaults, 12 network ports followed by tool
    // ports, and the cases then replace their own entries. The ports not named in a case are
    // thereby checked too.
    std::vector<std::string> ports(TAP_LAYOUT_PORTS);
    for (int i = 0; i < TAP_LAYOUT_PORTS; ++i)
        ports[i] = i < 12 ? R"({"type":0,"autoNegotiate":0,"speed":1,"timestamped":0})"
                          : R"({"type":1,"autoNegotiate":0,"speed":1,"timestamped":0})";
    for (const PortCase& k : kPortCases) {
        ports[k.port - 1] = k.json;
        EXPECT_EQ(Json([&](OutputStream* s) { WriteLayoutPortJSON(s, &loaded.ports[k.port - 1]); }), k.json) << k.port;
    }
    std::string processors;
    for (size_t i = 0; i < std::size(kProcessorCases); ++i) {
        EXPECT_EQ(Json([&](OutputStream* s) { WriteProcessorJSON(s, &loaded.processors[i]); }),
                  kProcessorCases[i].json)
            << i;
        // The separator is made a std::string first, because two character pointers cannot be
        // added.
        processors += std::string(i ? "," : "") + kProcessorCases[i].json;
    }
    std::string portArray;
    for (size_t i = 0; i < ports.size(); ++i) portArray += (i ? "," : "") + ports[i];

    EXPECT_EQ(Json([&](OutputStream* s) { WriteLayoutJSON(s, &loaded); }),
              "{\"id\":" + std::to_string(layout.id) +
                  R"(,"name":"Lab layout","desc":"two links, one probe","ports":[)" + portArray +
                  R"(],"processors":[)" + processors +
                  R"(],"config":{"dedupIgnoreTTL":false,"dedupIgnoreSeq":true,"dedupIgnoreMac":false,)"
                  R"("dedupIgnoreVlanMpls":true,"dedupIgnoreTosTc":false,"dedupIgnoreIp":true}})");

    // No connections and every dedup bit.
    TapLayout bare = tavixtest::MakeLayout("Bare");
    // 0x3F sets the low six bits, one for each member of the config object.
    bare.dedupIgnore = 0x3F;
    ASSERT_EQ(SaveTapLayout(&bare), 1);
    // The record still holds the first layout with its three connections, so the empty processors
    // array also shows that loading replaces the old content. The empty description is written as
    // "", unlike an empty port name, which is left out.
    ASSERT_EQ(LoadTapLayout(bare.id, &loaded), 1);
    std::string text = Json([&](OutputStream* s) { WriteLayoutJSON(s, &loaded); });
    EXPECT_NE(text.find(R"("name":"Bare","desc":"","ports":[{)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"(}],"processors":[],"config":{"dedupIgnoreTTL":true,"dedupIgnoreSeq":true,)"
                        R"("dedupIgnoreMac":true,"dedupIgnoreVlanMpls":true,"dedupIgnoreTosTc":true,)"
                        R"("dedupIgnoreIp":true}})"),
              std::string::npos)
        << text;
}

// ---------------------------------------------------------------------------
// Users from the authentication library.
// ---------------------------------------------------------------------------

class UserViews : public ::testing::Test {
protected:
    void SetUp() override {
        // The variable must be set before the library is initialised. TearDown removes it again,
        // since the environment is shared by all tests of the process.
        setenv("MUREN_FIRST_ADMIN_PASSWORD", "views-admin-pw", 1);
        ASSERT_EQ(InitializeAuthApi(&api), 1);
    }
    void TearDown() override {
        // TearDown also runs after a failed SetUp, so the library is shut down only if it came up.
        if (api.initialized) DestroyAuthApi(&api);
        unsetenv("MUREN_FIRST_ADMIN_PASSWORD");
    }
    int32_t addGroup(const char* name, int32_t permissionId) {
        AuthGroup group{};
        group.flags = AUTH_GROUP_STANDARD;
        std::snprintf(group.name, sizeof group.name, "%s", name);
        group.permissionId = permissionId;
        // CreateGroup fills in the id of the new group. A failure gives 0, which the tests take as
        // no group.
        return CreateGroup(&api, &group) ? group.id : 0;
    }
    int32_t addUser(const char* name, const char* desc, std::vector<int32_t> groups) {
        AuthUser user{};
        user.flags = AUTH_USER_STANDARD;
        std::snprintf(user.name, sizeof user.name, "%s", name);
        std::snprintf(user.desc, sizeof user.desc, "%s", desc);
        // Group ids are stored in the order given, and the JSON shows them in that order. The list
        // must fit the record's array.
        for (int32_t g : groups) user.groupIds[user.groupCount++] = g;
        return CreateUser(&api, &user, "user-pw") ? user.id : 0;
    }

    // Members are destroyed in reverse order, so the root outlives the library's record.
    TempRoot root;
    AuthApi api{};
};

TEST_F(UserViews, UserShowsPermissionsOnlyWithAPermissionSet) {
    const int32_t watchers = addGroup("watchers", PERMISSION_ID_MONITOR);
    const int32_t operators = addGroup("operators", PERMISSION_ID_OPERATOR);
    ASSERT_NE(watchers, 0);
    ASSERT_NE(operators, 0);
    // The operators group comes second, so finding its permission set shows that the lookup does
    // not simply take the first group's.
    const int32_t ops = addUser("ops.team", "night \"shift\"", {watchers, operators});
    const int32_t lonely = addUser("lonely", "", {});
    ASSERT_NE(ops, 0);
    ASSERT_NE(lonely, 0);

    AuthUser user;
    // -1 is not a result expected from either lookup, so the value compared below must have been
    // written by the first one.
    int32_t permissionId = -1;
    ASSERT_EQ(LookupUserById(&api, ops, &user, &permissionId), 1);
    ASSERT_EQ(permissionId, PERMISSION_ID_OPERATOR);
    const std::string mask = std::to_string(LookupPermissionSet(PERMISSION_ID_OPERATOR));
    // A mask of 0 could hide a missing permission set, so the comparison below starts from one
    // known to be non-zero.
    ASSERT_NE(mask, "0");
    const std::string head = "{\"username\":\"ops.team\",\"desc\":\"night \\\"shift\\\"\",\"id\":" + std::to_string(ops) +
                             ",\"typeAndFlags\":1,";
    const std::string groups = "\"groups\":[" + std::to_string(watchers) + "," + std::to_string(operators) + "]}";
    EXPECT_EQ(Json([&](OutputStream* s) { WriteUserJSON(s, &user, static_cast<uint32_t>(permissionId)); }),
              head + "\"permissionId\":300,\"permissions\":" + mask + "," + groups);
    // The writer goes by its argument, not by the user's groups: with 0 both permission members
    // disappear, though this user has a set.
    EXPECT_EQ(Json([&](OutputStream* s) { WriteUserJSON(s, &user, 0); }), head + groups);

    ASSERT_EQ(LookupUserById(&api, lonely, &user, &permissionId), 1);
    // A user without groups gets 0, which also replaces the operator set left in the variable by
    // the first lookup.
    EXPECT_EQ(permissionId, 0);
    EXPECT_EQ(Json([&](OutputStream* s) { WriteUserJSON(s, &user, 0); }),
              "{\"username\":\"lonely\",\"desc\":\"\",\"id\":" + std::to_string(lonely) +
                  ",\"typeAndFlags\":1,\"groups\":[]}");
}

// ---------------------------------------------------------------------------
// Status, agreement and tooltip members.
// ---------------------------------------------------------------------------

TEST(StatusViews, StatusObjectEscapesTheText) {
    struct Case {
        const char* text;
        const char* json;
    } cases[] = {
        {"ok", R"({"status":"ok"})"},
        {"error", R"({"status":"error"})"},
        {"", R"({"status":""})"},
        {"a \"b\"\n\xE9", R"({"status":"a \"b\"\n\u00e9"})"},
    };
    for (const Case& k : cases) EXPECT_EQ(Json([&](OutputStream* s) { WriteStatusJSON(s, k.text); }), k.json);
}

TEST(StatusViews, SendStatusReplyIsAWholeJSONReply) {
    webtest::Pool pool;
    webtest::Pair pair;
    // The reader gets a duplicate descriptor, so it and the pair each have one of their own to
    // close.
    tavixtest::FcgiConnection reader(dup(pair.fds[1]));
    // The pause before the end of a request is set to 0, so the test does not wait for it.
    g_uiFCGIEndRequestPauseMs = 0;
    HttpResponse response{};
    ASSERT_EQ(InitHttpResponse(&response, &pool.server, pair.fds[0], 7), 1);
    SendStatusReply(&response, "ok");
    // The reply is read before the response is released, so the end of the request must come from
    // SendStatusReply itself. The limit of 2 s keeps a missing end from hanging the test.
    tavixtest::FcgiReply reply = reader.readReply(std::chrono::seconds(2));
    ReleaseHttpResponse(&response);
    EXPECT_TRUE(reply.ended);
    EXPECT_EQ(reply.appStatus, 0u);
    EXPECT_EQ(reply.out, "Content-Type: application/json\r\nCache-Control: no-cache\r\n\r\n{\"status\":\"ok\"}");
}

TEST(StatusViews, AgreementAndTooltipMembersCarryTheirCommas) {
    // The agreement counts as accepted when both files exist and hold the same version: 3 with 3
    // passes, 3 with 2 does not, and neither does a missing file. Any non-zero tooltip switch is
    // shown as true, so 7 reads like 1.
    struct Case {
        const char* version;   // "/etc/defaults/EULAVersion.txt", none when empty
        const char* accepted;  // "/var/hwconfig/.eula_accept", none when empty
        GeneralSettings settings;
        const char* json;
    } cases[] = {
        {"3", "3", {1, 500}, R"({"eulaAccepted":true,"showTooltipHelp":true,"tooltipHelpDelay":500})"},
        {"3", "2", {0, 0}, R"({"eulaAccepted":false,"showTooltipHelp":false,"tooltipHelpDelay":0})"},
        {"4", "", {7, 4294967295u}, R"({"eulaAccepted":false,"showTooltipHelp":true,"tooltipHelpDelay":4294967295})"},
        {"", "", {1, 750}, R"({"eulaAccepted":false,"showTooltipHelp":true,"tooltipHelpDelay":750})"},
    };
    for (const Case& k : cases) {
        // A new root for each case keeps the files of the case before from counting.
        TempRoot root;
        if (*k.version) root.writeFile(TAVIX_EULA_VERSION_FILE, k.version);
        if (*k.accepted) root.writeFile(TAVIX_EULA_ACCEPT_FILE, k.accepted);
        EXPECT_EQ(Json([&](OutputStream* s) {
                      // The two writers give members without braces, so the caller must open and
                      // close the object. No comma may remain before the closing brace.
                      JSONBeginObject(s);
                      WriteEulaAcceptedJSON(s);
                      WriteTooltipSettingsJSON(s, &k.settings);
                      JSONEndObject(s);
                  }),
                  k.json);
    }
}

// ---------------------------------------------------------------------------
// Id-array collector over request bodies.
// ---------------------------------------------------------------------------

std::unique_ptr<webtest::Pool> BodyRequest(const std::string& body) {
    // The request lives inside the pool, so the pool is handed back on the heap and must be kept
    // for as long as the request is used.
    auto pool = std::make_unique<webtest::Pool>();
    tavixtest::FcgiParamList params = {{"REQUEST_METHOD", "POST"}, {"CONTENT_TYPE", "application/json"}};
    // An empty body is sent without a content length, as a request that carries no body at all.
    if (!body.empty()) params.push_back({"CONTENT_LENGTH", std::to_string(body.size())});
    EXPECT_TRUE(pool->feed(tavixtest::FcgiRequest(1, params, body)));
    return pool;
}

std::string IdList(uint32_t from, uint32_t count) {
    std::string text;
    // The comma goes before every number but the first; from 5 with a count of 3 this gives 5,6,7.
    for (uint32_t i = 0; i < count; ++i) text += (i ? "," : "") + std::to_string(from + i);
    return text;
}

TEST(IdArrayCollector, TakesTheIntegerElementsOfTheNamedArray) {
    // 512 ids is the largest list taken. One more makes the collector answer 0 and keep none, as
    // the last case shows.
    std::vector<uint32_t> many(512);
    for (uint32_t i = 0; i < 512; ++i) many[i] = 1000 + i;
    // The name must match in case and may lie at any depth, and arrays of the same name are
    // joined. Strings, fractions, literals and nested objects are skipped, and -1 wraps to
    // 4294967295. A body cut off inside the array yields nothing, even though 1 and 2 were already
    // complete.
    struct Case {
        std::string body;
        std::vector<uint32_t> ids;  // empty: the collector answers 0
    } cases[] = {
        {R"({"importIds":[1000001,1000002,7]})", {1000001, 1000002, 7}},
        {R"({"importIds":["a",7,true,null,1.5,{"x":1},8]})", {7, 8}},
        {R"({"outer":{"importIds":[4]}})", {4}},
        {R"({"importIds":[1],"other":[2],"x":3})", {1}},
        {R"({"first":[9],"importIds":[5],"importIds":[6]})", {5, 6}},
        {R"({"importIds":[-1]})", {4294967295u}},
        {R"({"importIds":[)" + IdList(1000, 512) + "]}", many},
        {R"({"importIds":[]})", {}},
        {R"({"importIds":5})", {}},
        {R"({"importIds":"1,2"})", {}},
        {R"({"importids":[1]})", {}},
        {R"({"other":[1,2]})", {}},
        {R"({"importIds":["1","2"]})", {}},
        {R"({"importIds":[1,2)", {}},
        {R"({"importIds":[1,2]} x)", {1, 2}},  // text after the document is not examined
        {R"(["importIds",1])", {}},
        {"", {}},
        {R"({"importIds":[)" + IdList(1000, 513) + "]}", {}},
    };
    for (const Case& k : cases) {
        auto pool = BodyRequest(k.body);
        IdArray array;
        // The record is filled with a non-zero pattern, so a null pointer found after an empty
        // result was set by the collector and not left over.
        std::memset(&array, 0xA5, sizeof array);
        const uint32_t count = ParseIdArray(&pool->request, "importIds", &array);
        const std::string label = k.body.substr(0, 60);
        // A wrong count ends the test here, before the array is read by that count.
        ASSERT_EQ(count, k.ids.size()) << label;
        if (count == 0) {
            EXPECT_EQ(array.ids, nullptr) << label;
            continue;
        }
        EXPECT_EQ(array.count, count) << label;
        EXPECT_LE(array.count, array.capacity) << label;
        EXPECT_EQ(std::vector<uint32_t>(array.ids, array.ids + array.count), k.ids) << label;
        // A non-empty result belongs to the caller, who releases it with free; an empty one has
        // nothing to release.
        std::free(array.ids);
    }
}

TEST(IdArrayCollector, MissingRequestOrRecordCollectsNothing) {
    auto pool = BodyRequest(R"({"importIds":[1]})");
    // The record starts with a null pointer, and the final check shows that none of the three
    // refused calls gave it an array.
    IdArray array{};
    EXPECT_EQ(ParseIdArray(nullptr, "importIds", &array), 0u);
    EXPECT_EQ(ParseIdArray(&pool->request, "importIds", nullptr), 0u);
    EXPECT_EQ(ParseIdArray(&pool->request, nullptr, &array), 0u);
    EXPECT_EQ(array.ids, nullptr);
}

}  // namespace
