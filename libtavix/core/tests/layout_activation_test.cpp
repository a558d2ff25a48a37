// Layout activation against a scripted daemon: every result and text of the
// four entry points, the pending image they leave, the log lines and the
// alerts.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "board_caps.h"
#include "core/daemonclient.h"
#include "core/layout_messages.h"
#include "log_sink.h"
#include "saved_objects.h"
#include "scripted_daemon.h"
#include "tavix.h"
#include "test_keys.h"
#include "text_format.h"

namespace {

using namespace std::chrono_literals;
using tavixtest::AddConnection;
using tavixtest::MakeLayout;
using tavixtest::ScriptedDaemon;
using tavixtest::ScriptedReply;
using tavixtest::TextFormat;

// At most 16 connections, so that a layout can pass the limit.
TapCapabilities BoardCaps() {
    TapCapabilities c = tavixtest::MakeBoardCapabilities();
    // SavedLayout makes one connection, so a test case that adds 16 more reaches 17 and passes
    // this limit by exactly one.
    c.maxPacketPrc = 16;
    return c;
}

tavixtest::Bytes CapsBytes(const TapCapabilities& caps) { return tavixtest::CapabilityBytes(caps); }

using AlertList = std::vector<std::pair<int, std::string>>;

// Runs the client library against a scripted daemon that has its own root directory. A test
// activates a layout through h and then compares what the call left behind: the returned text, the
// pending file under the daemon's root, the lines caught by sink, the alert list and the requests
// the daemon counted.
class LayoutActivationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Set again before every test, because the failure table lowers the request timeout to 300
        // ms for its unanswered request.
        tavix::ClientTimings().requestTimeoutMs = 2000;
        tavix::ClientTimings().connectRetryMs = 1;
        // The daemon is created first because the store directories and the public key below are
        // placed under its root.
        daemon = std::make_unique<ScriptedDaemon>();
        tavixtest::MakeStoreDirs(daemon->root());
        sink = std::make_unique<tavixtest::LogSink>();
        ASSERT_EQ(InitializeLog("layout_activation_test", nullptr), 1);
        tavixtest::InstallTestPublicKey(daemon->root());
        daemon->setCapabilities(CapsBytes(BoardCaps()));
        // The handle is opened last, when the key file and the capability bytes are already in
        // place.
        ASSERT_EQ(InitTavix(&h), 1);
    }
    // Runs before the fixture's members are destroyed, so the handle is closed while the daemon
    // still exists.
    void TearDown() override { ShutdownTavix(&h); }

    std::string Path(const char* appliancePath) const { return daemon->root().path(appliancePath); }
    bool PendingExists() const { return daemon->root().exists(TAP_PENDING_LAYOUT_PATH); }
    // Counts activation requests received since the daemon was created, so tests compare it with
    // an earlier value or with the total they expect.
    size_t ActivateRequests() const { return daemon->count(TAVIX_MSG_ACTIVATE_LAYOUT); }

    static AlertList Alerts() {
        AlertList out;
        // The lambda captures nothing, so the output list travels through the void pointer.
        // Masking the flags keeps just the severity, and other flag bits cannot upset a
        // comparison.
        EnumerateAlerts(&out, [](void* v, const AlertEntry* e) {
            static_cast<AlertList*>(v)->emplace_back(e->flags & ALERT_FLAG_SEVERITY_MASK, e->message);
            return 1;
        });
        return out;
    }
    // Comparing the whole list with this one also fails on a second alert or on another severity.
    static AlertList OneAlert(const std::string& text) { return {{ALERT_SEV_WARNING, text}}; }

    // A saved layout with one connection from port 1 to port 13 through a rule.
    std::unique_ptr<TapLayout> SavedLayout(const char* name, const char* expression = "tcp port 80") {
        // The rule is saved before the layout because the connection refers to it by id, which is
        // read from the record after the save. Building the rule's name from the layout's name
        // keeps rule names distinct when a test saves several layouts.
        TapRule rule = tavixtest::MakeRule((std::string(name) + " rule").c_str(), expression);
        EXPECT_EQ(SaveTapRule(&rule, nullptr), 1);
        auto layout = std::make_unique<TapLayout>(MakeLayout(name));
        AddConnection(*layout, 1, static_cast<uint16_t>(rule.id));
        EXPECT_EQ(SaveTapLayout(layout.get()), 1);
        return layout;
    }

    std::unique_ptr<ScriptedDaemon> daemon;
    std::unique_ptr<tavixtest::LogSink> sink;
    TavixHandle h{};
    char text[TAP_ACTIVATE_ERROR_SIZE] = {};
};

TEST_F(LayoutActivationTest, AnAcceptedLayoutLeavesItsImagePending) {
    auto layout = SavedLayout("web");
    ASSERT_EQ(SetActiveTapLayout(&h, layout.get(), text), 1) << text;
    EXPECT_STREQ(text, "");
    ASSERT_EQ(ActivateRequests(), 1u);
    // The message equals a bare header, so the image is not carried in the request; it is found in
    // the pending file below. The request id is taken from the received message itself and is
    // therefore not checked here.
    EXPECT_EQ(daemon->received().back().bytes, tavixtest::WireHeader(TAVIX_MSG_ACTIVATE_LAYOUT,
                                                                     daemon->received().back().requestId, 8));

    CompiledTapLayout* pending = ReadCompiledTapLayout(Path(TAP_PENDING_LAYOUT_PATH).c_str());
    ASSERT_NE(pending, nullptr);
    // The same layout is compiled here with the capabilities the daemon was given, and the pending
    // file must match that image byte for byte. Sizes are compared first, with an assertion that
    // ends the test, so memcmp stays within both images.
    TapCapabilities caps = BoardCaps();
    auto ctx = std::make_unique<TapLayoutCompileContext>();
    ASSERT_EQ(CompileTapLayout(layout.get(), &caps, ctx.get()), 1);
    ASSERT_EQ(pending->size, ctx->result->size);
    EXPECT_EQ(memcmp(pending, ctx->result, pending->size), 0);
    // Both images belong to the test, the one the compiler made and the one read from the file,
    // and both go back through the same function.
    FreeCompiledTapLayout(ctx->result);
    FreeCompiledTapLayout(pending);
    EXPECT_TRUE(Alerts().empty());
}

TEST_F(LayoutActivationTest, EachFailureHasItsTextLogLineAndAlert) {
    // One row per way to fail. The first rows fail validation, the next two fail in the compiler,
    // and the last two fail at the daemon. Numbers follow from the layout: ports[5] lies in block
    // 5 / 4 + 1 = 2, and turning two more ports into tool ports raises 12 to 14.
    struct Case {
        const char* what;
        // Applied to the layout in memory after it was saved, so the saved record stays well
        // formed and the failure comes from the structure passed to the call.
        std::function<void(TapLayout&)> change;
        std::function<void()> script;
        std::string text;
        std::string log;
        // Also tells whether a request went out: validation and compile failures stop before the
        // file is written, while a refusal or a timeout leaves the file behind.
        bool pendingWritten;
    } cases[] = {
        {"a block of mixed speeds", [](TapLayout& l) { l.ports[5].speed = TAP_PORT_SPEED_10G; }, nullptr,
         TextFormat(LAYOUT_MSG_SPEED_BLOCK, 2), TextFormat(LAYOUT_MSG_NOT_VALID_LOG, "Lumora 1024"), false},
        {"too many tool ports", [](TapLayout& l) { l.ports[0].type = l.ports[1].type = TAP_PORT_TOOL; }, nullptr,
         TextFormat(LAYOUT_MSG_TOOL_PORTS, 14, static_cast<unsigned char>(12)),
         TextFormat(LAYOUT_MSG_NOT_VALID_LOG, "Lumora 1024"), false},
        {"too many connections",
         [](TapLayout& l) {
             for (int i = 0; i < 16; ++i) AddConnection(l, static_cast<uint16_t>(100 + i), 0);
         },
         nullptr, TextFormat(LAYOUT_MSG_RULES, static_cast<unsigned short>(17), static_cast<unsigned char>(16)),
         TextFormat(LAYOUT_MSG_NOT_VALID_LOG, "Lumora 1024"), false},
        {"a connection with id 0", [](TapLayout& l) { AddConnection(l, 0, 0); }, nullptr,
         TextFormat(LAYOUT_MSG_PROCESSOR_ID, 1), TextFormat(LAYOUT_MSG_NOT_VALID_LOG, "Lumora 1024"), false},
        {"a port the board does not have", [](TapLayout& l) { l.processors[0].portsSelectIn |= 1u << 30; }, nullptr,
         TextFormat(LAYOUT_MSG_PORTS_UNAVAILABLE, 1), TextFormat(LAYOUT_MSG_NOT_VALID_LOG, "Lumora 1024"), false},
        {"a rule that is not saved", [](TapLayout& l) { AddConnection(l, 9, 77); }, nullptr,
         TextFormat(LAYOUT_MSG_LOAD_RULE, static_cast<unsigned short>(77)),
         TextFormat(LAYOUT_MSG_COMPILE_LOG, "Lumora 1024",
                    TextFormat(LAYOUT_MSG_LOAD_RULE, static_cast<unsigned short>(77)).c_str()),
         false},
        {"more filter units than a port has",
         [](TapLayout& l) {
             // Ids 10 to 18 are all fed by port 3. With the saved connection the layout has 10,
             // under the limit of 16, so validation passes and the compiler's unit count is what
             // fails.
             for (int i = 0; i < 9; ++i) AddConnection(l, static_cast<uint16_t>(10 + i), 0, 3, 14);
         },
         nullptr, TextFormat(LAYOUT_MSG_CAPACITY_FIRST, 3),
         TextFormat(LAYOUT_MSG_COMPILE_LOG, "Lumora 1024", TextFormat(LAYOUT_MSG_CAPACITY_FIRST, 3).c_str()),
         false},
        {"the switch board refuses it", nullptr,
         [this] { daemon->scriptOnce(TAVIX_MSG_ACTIVATE_LAYOUT, ScriptedReply::Result(TAVIX_RESULT_HARDWARE_ERROR)); },
         LAYOUT_MSG_COMMIT, LAYOUT_MSG_COMMIT_LOG, true},
        {"no answer in time", nullptr,
         [this] { daemon->scriptOnce(TAVIX_MSG_ACTIVATE_LAYOUT, ScriptedReply::Silent()); }, LAYOUT_MSG_COMMIT,
         LAYOUT_MSG_COMMIT_LOG, true},
    };
    // Lowered after the handle was opened, so that the row without an answer ends soon.
    tavix::ClientTimings().requestTimeoutMs = 300;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Alerts, pending file and log are all cleared, so that whatever is found after the call
        // was produced by this row.
        ASSERT_EQ(ClearAllAlerts(), 1);
        unlink(Path(TAP_PENDING_LAYOUT_PATH).c_str());
        sink->clear();
        auto layout = SavedLayout(("layout " + std::to_string(++n)).c_str());
        if (c.change) c.change(*layout);
        if (c.script) c.script();
        size_t requests = ActivateRequests();
        // Without the fill, text left by the row before could match by chance. The buffer now has
        // no terminator, so the call has to write one.
        memset(text, 'x', sizeof text);
        EXPECT_EQ(SetActiveTapLayout(&h, layout.get(), text), 0);
        EXPECT_EQ(std::string(text), c.text);
        EXPECT_TRUE(sink->waitForText(c.log));
        // The alert repeats the text returned to the caller, with the layout's name added.
        EXPECT_EQ(Alerts(), OneAlert(TextFormat(LAYOUT_MSG_ALERT, layout->name, c.text.c_str())));
        EXPECT_EQ(PendingExists(), c.pendingWritten);
        EXPECT_EQ(ActivateRequests(), requests + (c.pendingWritten ? 1 : 0)) << "nothing reached the daemon";
    }
}

// The alert takes its reason from the caller's buffer, so a null buffer yields the unknown-error
// text even though the mixed speed block is the real cause.
TEST_F(LayoutActivationTest, WithoutATextBufferTheAlertSaysUnknownError) {
    auto layout = SavedLayout("nobuffer");
    layout->ports[1].speed = TAP_PORT_SPEED_10G;
    EXPECT_EQ(SetActiveTapLayout(&h, layout.get(), nullptr), 0);
    EXPECT_EQ(Alerts(), OneAlert(TextFormat(LAYOUT_MSG_ALERT, "nobuffer", LAYOUT_MSG_UNKNOWN)));
    EXPECT_EQ(SetActiveTapLayout(&h, nullptr, text), 0);
    EXPECT_EQ(SetActiveTapLayout(nullptr, layout.get(), text), 0);
    // The calls with a null layout and a null handle failed without raising an alert, so the list
    // still holds the one from the first call.
    EXPECT_EQ(Alerts().size(), 1u);
}

TEST_F(LayoutActivationTest, CapabilitiesComeFromTheDaemonAndAreChecked) {
    auto layout = SavedLayout("caps");
    TapCapabilities caps = BoardCaps();
    caps.portBlockSize = 0;
    // Changed after InitTavix has run, yet the activation below sees the block size of 0: opening
    // the handle does not fix the capabilities.
    daemon->setCapabilities(CapsBytes(caps));
    EXPECT_EQ(InternalActivateTapLayout(&h, layout.get(), text), 0);
    EXPECT_STREQ(text, LAYOUT_MSG_CAPS_NO_BLOCK);

    // A fresh handle holds nothing from the earlier capability answer, so the library has to ask
    // the daemon again.
    ShutdownTavix(&h);
    memset(&h, 0, sizeof h);
    daemon->setCapabilities(CapsBytes(BoardCaps()));
    // The capability bytes are valid again, so the scripted result alone causes the failure. It is
    // set with script rather than scriptOnce because the direct call and the call by id below must
    // both meet it.
    daemon->script(TAVIX_MSG_GET_CAPABILITIES, ScriptedReply::Result(TAVIX_RESULT_FAILED));
    ASSERT_EQ(InitTavix(&h), 1);
    EXPECT_EQ(InternalActivateTapLayout(&h, layout.get(), text), 0);
    EXPECT_STREQ(text, LAYOUT_MSG_NO_CAPS);
    EXPECT_TRUE(sink->waitForText(LAYOUT_MSG_NO_CAPS_LOG));
    EXPECT_EQ(SetActiveTapLayoutById(&h, layout->id, text), 0);
    EXPECT_TRUE(sink->waitForText(LAYOUT_MSG_NO_CAPS_ACTIVATE_LOG));
    EXPECT_EQ(ActivateRequests(), 0u);

    // A zeroed handle that InitTavix never opened gives the not-connected text, not the one for
    // missing capabilities.
    TavixHandle idle{};
    EXPECT_EQ(InternalActivateTapLayout(&idle, layout.get(), text), 0);
    EXPECT_STREQ(text, LAYOUT_MSG_NOT_CONNECTED);
    EXPECT_TRUE(sink->waitForText(LAYOUT_MSG_NOT_CONNECTED_LOG));
}

TEST_F(LayoutActivationTest, ByIdAndByNameLoadTheSavedLayout) {
    auto layout = SavedLayout("saved one");
    EXPECT_EQ(SetActiveTapLayoutById(&h, layout->id, text), 1) << text;
    EXPECT_EQ(SetActiveTapLayoutByName(&h, "saved one", text), 1) << text;
    EXPECT_EQ(ActivateRequests(), 2u);

    // An id without a file: nothing at all.
    sink->clear();
    EXPECT_EQ(SetActiveTapLayoutById(&h, 99, text), 0);
    EXPECT_EQ(SetActiveTapLayoutById(nullptr, layout->id, text), 0);
    // A name that does not load: an ERROR line, no alert.
    EXPECT_EQ(SetActiveTapLayoutByName(&h, "nope", text), 0);
    EXPECT_TRUE(sink->waitForText("Unable to load layout 'nope': "));
    // Still the two from the successful calls: neither the unknown id nor the unknown name got as
    // far as a request.
    EXPECT_EQ(ActivateRequests(), 2u);
    EXPECT_TRUE(Alerts().empty());

    // A failure after loading names the layout as it was asked for.
    daemon->script(TAVIX_MSG_ACTIVATE_LAYOUT, ScriptedReply::Result(TAVIX_RESULT_HARDWARE_ERROR));
    EXPECT_EQ(SetActiveTapLayoutById(&h, layout->id, text), 0);
    EXPECT_EQ(SetActiveTapLayoutByName(&h, "saved one", nullptr), 0);
    // The call by id puts the number in its alert and the call by name puts the name. The second
    // passed no buffer, so its reason is the unknown-error text although both met the same daemon
    // result.
    EXPECT_EQ(Alerts(), (AlertList{{ALERT_SEV_WARNING, TextFormat(LAYOUT_MSG_ALERT_ID, layout->id, LAYOUT_MSG_COMMIT)},
                                   {ALERT_SEV_WARNING, TextFormat(LAYOUT_MSG_ALERT, "saved one", LAYOUT_MSG_UNKNOWN)}}));
}

TEST_F(LayoutActivationTest, ReactivationLoadsTheActiveLayoutAgain) {
    // Nothing has been marked active yet, so there is no layout to load and the alert has no name
    // to give.
    EXPECT_EQ(ReactivateTapLayout(&h, text), 0);
    EXPECT_STREQ(text, LAYOUT_MSG_LOAD_ACTIVE);
    EXPECT_EQ(Alerts(), OneAlert(LAYOUT_MSG_ALERT_REACTIVATE_LOAD));

    auto layout = SavedLayout("running");
    // The marker is made from an id and a name, with no connections passed in. A count of 1 in the
    // pending image below therefore has to come from the saved layout.
    ASSERT_TRUE(tavixtest::MarkLayoutActive(daemon->root(), layout->id, "running"));
    EXPECT_EQ(ReactivateTapLayout(&h, text), 1) << text;
    CompiledTapLayout* pending = ReadCompiledTapLayout(Path(TAP_PENDING_LAYOUT_PATH).c_str());
    ASSERT_NE(pending, nullptr);
    EXPECT_EQ(pending->processorCount, 1) << "the saved record, not the image marking it active";
    FreeCompiledTapLayout(pending);

    // Drops the alert raised by the first call of this test, so that the single-alert comparison
    // at the end holds.
    ASSERT_EQ(ClearAllAlerts(), 1);
    // A different daemon result from the one in the failure table, yet the caller gets the same
    // commit text.
    daemon->script(TAVIX_MSG_ACTIVATE_LAYOUT, ScriptedReply::Result(TAVIX_RESULT_NO_RESOURCE));
    EXPECT_EQ(ReactivateTapLayout(&h, text), 0);
    EXPECT_EQ(Alerts(), OneAlert(TextFormat(LAYOUT_MSG_ALERT_REACTIVATE, "running", LAYOUT_MSG_COMMIT)));
}

}  // namespace
