// Layouts from end to end: the device library in this process, the real
// sprockd and the software switch board in a temporary root. A layout saved
// and activated through the library reaches the switch board, becomes the
// active one and is announced to every client; one that fails validation,
// that the switch board refuses or that takes too long changes nothing on the
// board.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "child_process.h"
#include "core/daemonclient.h"
#include "core/layout_messages.h"
#include "log_sink.h"
#include "saved_objects.h"
#include "sprockd_process.h"
#include "switchboard_process.h"
#include "tavix.h"
#include "test_keys.h"
#include "text_format.h"

namespace {

using namespace std::chrono_literals;
using tavixtest::AddConnection;
using tavixtest::MakeLayout;
using tavixtest::TextFormat;
using tavixtest::WaitUntil;

// What a client's event callback has seen.
struct Events {
    // Guards codes, which the library's callback appends to while a test reads it, so count and
    // waitFor take it as well.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> codes;

    // Static, because the library takes a plain function and hands back the Events pointer given
    // at registration as user. Codes pile up and are not cleared, so repeated events stay
    // countable.
    static void Collect_Callback(void* user, int event, int) {
        auto* e = static_cast<Events*>(user);
        std::lock_guard<std::mutex> lock(e->mutex);
        e->codes.push_back(event);
        e->changed.notify_all();
    }
    size_t count(int code) {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<size_t>(std::count(codes.begin(), codes.end(), code));
    }
    // Waits until code has been seen n times in all since registration, not n more times. An event
    // that came before the call therefore counts, and a test that expects a second one must pass
    // 2. Returns false when the timeout runs out first.
    bool waitFor(int code, size_t n = 1, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, [&] {
            return static_cast<size_t>(std::count(codes.begin(), codes.end(), code)) >= n;
        });
    }
};

// Every test gets its own board, daemon, client and root, so saved objects, ids and counted events
// start afresh: the default layout is 1, and a test's own objects come on top.
class LayoutsEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        // The root, its store directories and the public key must be in place before the daemon
        // starts on them, and the sink before the log lines the tests look for.
        root_ = tavixtest::MakeIpcFreeRoot();
        tavixtest::MakeStoreDirs(*root_);
        tavixtest::InstallTestPublicKey(*root_);
        sink_ = std::make_unique<tavixtest::LogSink>();
        board_ = std::make_unique<tavixtest::SwitchboardProcess>(SWITCHBOARD_PROGRAM,
                                                                 std::vector<std::string>{"--second-ms", "100"});
        daemon_ = std::make_unique<tavixtest::SprockdProcess>(SPROCKD_PROGRAM, *root_);
        ASSERT_TRUE(daemon_->waitListening()) << daemon_->standardError();
        // The daemon loads "__active" (the default layout) first of all.
        ASSERT_TRUE(board_->waitForCommand("0x81 layout")) << "the active layout reaches the board";
        ASSERT_EQ(InitializeLog("layouts_e2e", nullptr), 1);
        tavix::ClientTimings().connectRetryMs = 20;
        ASSERT_EQ(InitTavix(&h_), 1);
        SetTavixEventCallback(&h_, &events_, Events::Collect_Callback);
        // Before the board's first report the daemon's capabilities are empty.
        ASSERT_TRUE(WaitUntil([&] {
            TapCapabilities caps{};
            return UpdateCapabilities(&h_, 1) && GetTapCapabilities(&h_, &caps) && caps.portBlockSize != 0;
        })) << "the board reports its capabilities";
    }
    // Runs even when SetUp stopped at a failed assertion, hence the check of daemon_. The client
    // goes before the daemon it is connected to, and the IPC objects are removed once the daemon
    // has ended. A status other than 0 on SIGTERM fails the test.
    void TearDown() override {
        ShutdownTavix(&h_);
        if (daemon_) {
            EXPECT_EQ(daemon_->stop(SIGTERM), 0) << daemon_->standardError();
        }
        tavixtest::RemoveDaemonIpc();
    }

    uint16_t SaveRule(const char* name, const char* expression) {
        TapRule rule = tavixtest::MakeRule(name, expression);
        EXPECT_EQ(SaveTapRule(&rule, nullptr), 1) << name;
        // The save fills in the id. It is narrowed because connections name their rule by a 16-bit
        // number.
        return static_cast<uint16_t>(rule.id);
    }
    // Network ports 1-4, tool ports 13-16 (MakeLayout's split), three
    // connections: two filters through rules and one pass-through.
    std::unique_ptr<TapLayout> SaveWatchLayout(const char* name) {
        // The rule below refers to this filter by name as ${web}; the board later shows the
        // filter's id in the first connection's reference.
        TapFilter web = tavixtest::MakeFilter("web", "tcp port 80 or tcp port 443");
        EXPECT_EQ(SaveTapFilter(&web, nullptr), 1);
        uint16_t webRule = SaveRule("web traffic", "${web}");
        uint16_t dnsRule = SaveRule("dns", "udp port 53 and host 10.0.0.53");
        auto layout = std::make_unique<TapLayout>(MakeLayout(name));
        AddConnection(*layout, 1, webRule, 1, 13);
        AddConnection(*layout, 2, dnsRule, 2, 14);
        // Rule 0 means no rule, which makes this the pass-through. Port n is bit n-1 of the masks:
        // tool port 15 gives 0x4000, and the added bit 15 is port 16, together 0xc000.
        AddConnection(*layout, 3, 0, 3, 15).portsSelectOut |= 1u << 15;
        EXPECT_EQ(SaveTapLayout(layout.get()), 1);
        return layout;
    }
    uint32_t ActiveId() {
        uint32_t id = 0;
        // A failed call gives 0, which matches neither the default layout's id nor that of a saved
        // one.
        return GetActiveTapLayoutId(&id) ? id : 0;
    }
    std::string BoardLayoutHead() {
        std::string all = board_->control("layout");
        // The first line sums up the layout; without a newline find gives npos and the whole
        // answer is returned.
        return all.substr(0, all.find('\n'));
    }

    std::unique_ptr<tavixtest::TempRoot> root_;
    std::unique_ptr<tavixtest::LogSink> sink_;
    std::unique_ptr<tavixtest::SwitchboardProcess> board_;
    std::unique_ptr<tavixtest::SprockdProcess> daemon_;
    TavixHandle h_{};
    // The library keeps a pointer to this, so the client has to be shut down in TearDown, before
    // the members are destroyed.
    Events events_;
    char text_[TAP_ACTIVATE_ERROR_SIZE] = {};
};

TEST_F(LayoutsEndToEnd, TheDefaultLayoutIsActiveAtFirstStart) {
    EXPECT_EQ(ActiveId(), 1u);
    auto saved = std::make_unique<TapLayout>();
    // The library in this process reads the same stores as the daemon, so it finds the layout the
    // daemon created in the empty root.
    ASSERT_EQ(LoadTapLayout(1, saved.get(), nullptr), 1);
    EXPECT_STREQ(saved->name, "default");
    EXPECT_EQ(saved->processorCount, 0);
    EXPECT_TRUE(sink_->contains("Created default layout"));
    std::string layout = board_->control("layout");
    EXPECT_EQ(layout.substr(0, layout.find('\n')), "layout dedup=0x00 blockmask=0x00 processors=0 programs=0");
    // The closing space keeps 18 from matching the start of a longer number such as 180.
    EXPECT_NE(layout.find("port 1 18 "), std::string::npos) << layout;
    EXPECT_NE(layout.find("port 24 18 "), std::string::npos) << layout;
}

// At start the MCU hears the host version, then the active layout, then the
// time settings (none without a settings file); a restart with settings
// sends those.
TEST_F(LayoutsEndToEnd, TheMcuGetsTheTimeSettingsAtStart) {
    // The time command is the last of the three, so once it is there the list already holds the
    // other two. The exact count below also catches one sent twice.
    ASSERT_TRUE(board_->waitForCommand("0x80 time"));
    std::vector<std::string> order;
    for (const std::string& c : board_->commands())
        if (c.rfind("0x8B", 0) == 0 || c.rfind("0x81", 0) == 0 || c.rfind("0x80 time", 0) == 0) order.push_back(c);
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order[0].substr(0, 4), "0x8B");
    EXPECT_EQ(order[1].substr(0, 4), "0x81");
    EXPECT_EQ(order[2], "0x80 time source=0 group=0 box=0");

    ShutdownTavix(&h_);
    // The old daemon must be gone before the settings are written and the new one is made:
    // assigning to daemon_ constructs the new process before it destroys the old object.
    ASSERT_EQ(daemon_->stop(SIGTERM), 0);
    OxTimeConfig time;
    InitOxTimeConfigDefaults(&time);
    time.source = OXTIME_SOURCE_IEEE1588;
    time.groupId = 5;
    time.boxId = 9;
    ASSERT_EQ(WriteOxTimeConfig(&time), 1);
    // Drops what the first daemon sent, so the final wait can only be met by the restarted one.
    board_->control("commands clear");
    daemon_ = std::make_unique<tavixtest::SprockdProcess>(SPROCKD_PROGRAM, *root_);
    ASSERT_TRUE(daemon_->waitListening()) << daemon_->standardError();
    EXPECT_TRUE(board_->waitForCommand("0x80 time source=3 group=5 box=9"));
}

TEST_F(LayoutsEndToEnd, AnActivatedLayoutRunsOnTheSwitchBoard) {
    auto layout = SaveWatchLayout("watch");
    // Without this the 0x81 sent at start would head the list compared below.
    board_->control("commands clear");
    ASSERT_EQ(SetActiveTapLayoutById(&h_, layout->id, text_), 1) << text_;

    EXPECT_EQ(ActiveId(), layout->id);
    // A committed layout leaves no pending image behind, whereas a refused one does.
    EXPECT_FALSE(root_->exists(TAP_PENDING_LAYOUT_PATH));
    EXPECT_TRUE(events_.waitFor(TAVIX_EVENT_LAYOUT_ACTIVATED));
    // The programs go first, one packet each, the layout packet last.
    std::vector<std::string> commands;
    for (const std::string& c : board_->commands())
        if (c.rfind("0x82", 0) == 0 || c.rfind("0x81", 0) == 0) commands.push_back(c.substr(0, 4));
    EXPECT_EQ(commands, (std::vector<std::string>{"0x82", "0x82", "0x82", "0x81"}));

    const std::string running = board_->control("layout");
    EXPECT_EQ(running.substr(0, running.find('\n')), "layout dedup=0x00 blockmask=0x00 processors=3 programs=3");
    uint32_t webFilter = 0;
    ASSERT_EQ(FilterNameToID("web", &webFilter), 1);
    // The rule consists of the filter alone, so the board's reference carries the filter's id with
    // the top bit set: filter 1 would show as 0x8001.
    EXPECT_NE(running.find(TextFormat("processor 0 id=1 ref=0x%04x", 0x8000u | webFilter)), std::string::npos)
        << running;
    // Input port 3 is bit 2, hence 0x4; outputs 15 and 16 are bits 14 and 15, hence 0xc000.
    EXPECT_NE(running.find("processor 2 id=3 ref=0x4000 options=110000 in=0x00000004 out=0x0000c000"),
              std::string::npos)
        << running;
    EXPECT_NE(running.find("port 13 11 "), std::string::npos) << "a tool port: " << running;
}

// Every client hears of the new layout, each from its own daemon connection.
TEST_F(LayoutsEndToEnd, EveryClientSeesTheLayoutActivated) {
    auto layout = SaveWatchLayout("shared");
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    tavixtest::Child other([&] {
        ShutdownTavix(&h_);  // the parent's handle is not this process's
        TavixHandle mine{};
        Events seen;
        ASSERT_EQ(InitTavix(&mine), 1);
        SetTavixEventCallback(&mine, &seen, Events::Collect_Callback);
        // Sent only after the callback is registered; otherwise the parent could activate the
        // layout before this client listens, and the event would be missed.
        ASSERT_EQ(write(ready[1], "r", 1), 1);
        EXPECT_TRUE(seen.waitFor(TAVIX_EVENT_LAYOUT_ACTIVATED));
        ShutdownTavix(&mine);
    });
    char c = 0;
    pollfd p{ready[0], POLLIN, 0};
    // Bounds the wait to ten seconds. This process holds the write end open too, so a plain read
    // would block forever if the child failed before writing.
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(SetActiveTapLayout(&h_, layout.get(), text_), 1) << text_;
    EXPECT_TRUE(events_.waitFor(TAVIX_EVENT_LAYOUT_ACTIVATED));
    EXPECT_EQ(other.wait(), 0);
    for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

TEST_F(LayoutsEndToEnd, ALayoutThatFailsValidationChangesNothing) {
    struct Case {
        const char* what;
        // Applied to a fresh copy of the valid layout, so each case has just its own error; text
        // is the exact message expected for it.
        std::function<void(TapLayout&)> change;
        std::string text;
    } cases[] = {
        {"speeds that differ within a block", [](TapLayout& l) { l.ports[9].speed = TAP_PORT_SPEED_10G; },
         TextFormat(LAYOUT_MSG_SPEED_BLOCK, 3)},
        {"a connection with id 0", [](TapLayout& l) { l.processors[1].id = 0; }, TextFormat(LAYOUT_MSG_PROCESSOR_ID, 1)},
        {"a port the board does not have", [](TapLayout& l) { l.processors[2].portsSelectOut |= 1u << 27; },
         TextFormat(LAYOUT_MSG_PORTS_UNAVAILABLE, 3)},
        {"more filter units than a port has",
         [](TapLayout& l) {
             // The new ids run from 50 to 89, clear of 1 to 3, and all forty share input port 4,
             // so capacity is what fails.
             for (int i = 0; i < 40; ++i) AddConnection(l, static_cast<uint16_t>(50 + i), 0, 4, 16);
         },
         TextFormat(LAYOUT_MSG_CAPACITY_FIRST, 4)},
    };
    auto layout = SaveWatchLayout("base");
    const std::string before = board_->control("layout");
    // The count of layout packets so far; it must not move, which shows that these layouts are
    // stopped before they reach the board.
    const size_t loads = board_->countCommands("0x81");
    TapCapabilities caps{};
    ASSERT_EQ(GetTapCapabilities(&h_, &caps), 1);
    std::string toolPorts = TextFormat(LAYOUT_MSG_TOOL_PORTS, caps.maxToolPorts + 1, caps.maxToolPorts);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto changed = std::make_unique<TapLayout>(*layout);
        c.change(*changed);
        EXPECT_EQ(SetActiveTapLayout(&h_, changed.get(), text_), 0);
        EXPECT_EQ(std::string(text_), c.text);
    }
    // One tool port more than the board allows.
    auto tools = std::make_unique<TapLayout>(*layout);
    int toolCount = 0;
    for (const TapLayoutPort& port : tools->ports) toolCount += port.type == TAP_PORT_TOOL;
    for (TapLayoutPort& port : tools->ports) {
        // Stops at exactly one over the limit: with a limit of 12 and 12 tool ports, one network
        // port is turned and the count ends at 13, as the expected message says.
        if (toolCount > caps.maxToolPorts) break;
        if (port.type == TAP_PORT_NETWORK) {
            port.type = TAP_PORT_TOOL;
            ++toolCount;
        }
    }
    EXPECT_EQ(SetActiveTapLayout(&h_, tools.get(), text_), 0);
    EXPECT_EQ(std::string(text_), toolPorts);
    EXPECT_EQ(board_->countCommands("0x81"), loads);
    EXPECT_EQ(board_->control("layout"), before);
    EXPECT_EQ(ActiveId(), 1u);
    EXPECT_EQ(events_.count(TAVIX_EVENT_LAYOUT_ACTIVATED), 0u);
}

// The board refuses a layout whose connection names a program that did not
// come with it: the running layout and "__active" stay, no event goes out.
TEST_F(LayoutsEndToEnd, ALayoutTheSwitchBoardRefusesChangesNothing) {
    // The image is built by hand and written straight to the pending path, which bypasses the
    // library's layout validation and leaves the decision to the board.
    std::vector<uint8_t> bytes = tavixtest::MakeMinimalImage(7, "refused");
    const size_t processor = COMPILED_LAYOUT_HEADER_SIZE + COMPILED_LAYOUT_PROCESSOR_SECTION;
    // Opens a zeroed gap for one connection record and moves what follows up. This may reallocate
    // the vector, so pointers into it are taken only afterwards.
    bytes.insert(bytes.begin() + processor, COMPILED_LAYOUT_PROCESSOR_SIZE, 0);
    auto* image = reinterpret_cast<CompiledTapLayout*>(bytes.data());
    image->size = static_cast<uint32_t>(bytes.size());
    image->processorCount = 1;
    // Section offsets count from the end of the header, unlike the index processor, which includes
    // it. The programs now start behind the one inserted record.
    image->programSectionOffset = COMPILED_LAYOUT_PROCESSOR_SECTION + COMPILED_LAYOUT_PROCESSOR_SIZE;
    auto* entry = reinterpret_cast<CompiledTapProcessor*>(bytes.data() + processor);
    entry->id = 1;
    entry->programRef = COMPILED_PROGRAM_MATCH_ALL;  // no such program record
    entry->fixedBit0 = entry->fixedBit4 = 1;
    entry->portsSelectIn = 1;
    entry->portsSelectOut = 1u << 12;
    ASSERT_EQ(WriteCompiledTapLayout(root_->path(TAP_PENDING_LAYOUT_PATH).c_str(), image), 1);

    const std::string before = board_->control("layout");
    const size_t loads = board_->countCommands("0x81");
    QueuedRequest* slot = TavixSendRequest(&h_, TAVIX_MSG_ACTIVATE_LAYOUT, 8, nullptr);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(TavixWaitForResponse(&h_, slot, nullptr, 0), 0);
    EXPECT_EQ(board_->countCommands("0x81"), loads + 1) << "the board had the layout and refused it";
    EXPECT_EQ(ActiveId(), 1u);
    CompiledTapLayoutInfo pending{};
    ASSERT_EQ(ReadCompiledTapLayoutInfo(root_->path(TAP_PENDING_LAYOUT_PATH).c_str(), &pending), 1);
    // The refused image stays in the pending file, still with id 7.
    EXPECT_EQ(pending.layoutId, 7u);
    EXPECT_EQ(board_->control("layout"), before);
    EXPECT_EQ(events_.count(TAVIX_EVENT_LAYOUT_ACTIVATED), 0u);
}

// A board that does not answer in time: the activation fails for the caller,
// and the daemon still commits the layout once the board has taken it.
TEST_F(LayoutsEndToEnd, AnActivationThatTimesOutFails) {
    auto layout = SaveWatchLayout("slow");
    // Shortens the wait for an answer that will not come while the board is silent.
    tavix::ClientTimings().requestTimeoutMs = 1500;
    ASSERT_TRUE(board_->ok("mode silent on"));
    EXPECT_EQ(SetActiveTapLayout(&h_, layout.get(), text_), 0);
    EXPECT_STREQ(text_, LAYOUT_MSG_COMMIT);
    EXPECT_TRUE(sink_->waitForText(LAYOUT_MSG_COMMIT_LOG));
    // Must be read while the board is still silent, since the daemon commits the layout soon after
    // it answers again.
    EXPECT_EQ(ActiveId(), 1u);

    ASSERT_TRUE(board_->ok("mode silent off"));
    // The event marks the late commit, so the active id is read only after it.
    EXPECT_TRUE(events_.waitFor(TAVIX_EVENT_LAYOUT_ACTIVATED));
    EXPECT_EQ(ActiveId(), layout->id);
}

TEST_F(LayoutsEndToEnd, SavedObjectsThatChangeAreAnnounced) {
    SaveRule("announced", "tcp");
    EXPECT_TRUE(events_.waitFor(TAVIX_EVENT_RULES_CHANGED));
    TapFilter filter = tavixtest::MakeFilter("announced", "udp");
    ASSERT_EQ(SaveTapFilter(&filter, nullptr), 1);
    EXPECT_TRUE(events_.waitFor(TAVIX_EVENT_FILTERS_CHANGED));
    auto layout = std::make_unique<TapLayout>(MakeLayout("announced"));
    ASSERT_EQ(SaveTapLayout(layout.get()), 1);
    EXPECT_TRUE(events_.waitFor(TAVIX_EVENT_LAYOUTS_CHANGED));
    ASSERT_EQ(DeleteTapFilter(filter.id), 1);
    // The save above already produced one such event, so the deletion is proved only by a second.
    EXPECT_TRUE(events_.waitFor(TAVIX_EVENT_FILTERS_CHANGED, 2));
}

}  // namespace
