// The configuration watch: one notification per change of the saved
// layouts, rules and filters, to every client, and a prompt stop.
#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "child_process.h"
#include "config_watch.h"
#include "saved_objects.h"
#include "server_fixture.h"
#include "text_format.h"
#include "texts.h"

namespace {

using namespace std::chrono_literals;
using tavixtest::Bytes;
using tavixtest::WireNotification;

class ConfigWatchTest : public sprockdtest::ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        tavixtest::MakeStoreDirs(*root_);
        g_bWatchShutdown = 0;
    }
    void TearDown() override {
        StopWatchThread(&watch_);
        ServerTest::TearDown();
    }
    void start() {
        ASSERT_EQ(StartWatchThread(&watch_, &server_), 1);
        // The watches exist once the thread has added them: a change made
        // before that would go unseen.
        ASSERT_TRUE(tavixtest::WaitUntil([] { return InotifyWatches() == 3; }));
    }
    // The inotify watches this process holds, from /proc/self/fdinfo.
    static int InotifyWatches() {
        int n = 0;
        DIR* dir = opendir("/proc/self/fdinfo");
        if (dir == nullptr) return -1;
        while (dirent* e = readdir(dir)) {
            std::ifstream info(std::string("/proc/self/fdinfo/") + e->d_name);
            for (std::string line; std::getline(info, line);) n += line.rfind("inotify wd:", 0) == 0;
        }
        closedir(dir);
        return n;
    }
    // The next message a client receives, or empty after a short wait.
    static Bytes Next(int fd) { return tavixtest::ReadMessage(fd, 5s); }

    // A change of another kind than type, and the notification it gives:
    // what a client receives next after it tells that nothing came between.
    uint8_t Marker(uint8_t type) {
        const bool rules = type != TAVIX_MSG_RULES_CHANGED;
        root_->writeFile(rules ? "/var/hwconfig/rules/marker" : "/var/hwconfig/filters/marker", "x");
        return rules ? TAVIX_MSG_RULES_CHANGED : TAVIX_MSG_FILTERS_CHANGED;
    }

    // Saves a rule through the store; the rule itself does not matter.
    static void SaveSomeRule(const char* name) {
        TapRule r = tavixtest::MakeRule(name, "tcp");
        ASSERT_EQ(SaveTapRule(&r, nullptr), 1);
    }

    WatchContext watch_;
};

TEST_F(ConfigWatchTest, EachKindOfChangeSendsItsNotificationToEveryClient) {
    int a = handshaken(1), b = handshaken(2);
    watch_.pollMs = 20;
    start();

    struct Case {
        const char* what;
        std::function<void()> change;
        uint8_t type;
    } cases[] = {
        {"a new rule", [] { SaveSomeRule("r1"); }, TAVIX_MSG_RULES_CHANGED},
        {"a rule saved again", [] {
             TapRule r;
             ASSERT_EQ(LoadTapRule(1, &r, nullptr), 1);
             strcpy(r.expression, "udp");
             ASSERT_EQ(SaveTapRule(&r, nullptr), 1);
         }, TAVIX_MSG_RULES_CHANGED},
        {"a new filter", [] {
             TapFilter f = tavixtest::MakeFilter("f1", "tcp");
             ASSERT_EQ(SaveTapFilter(&f, nullptr), 1);
         }, TAVIX_MSG_FILTERS_CHANGED},
        {"a deleted filter", [] { ASSERT_EQ(DeleteTapFilter(1), 1); }, TAVIX_MSG_FILTERS_CHANGED},
        {"a new layout", [] {
             TapLayout l = tavixtest::MakeLayout("l1");
             ASSERT_EQ(SaveTapLayout(&l), 1);
         }, TAVIX_MSG_LAYOUTS_CHANGED},
        {"a deleted rule", [] { ASSERT_EQ(DeleteTapRule(1), 1); }, TAVIX_MSG_RULES_CHANGED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        EXPECT_EQ(Next(a), WireNotification(c.type));
        EXPECT_EQ(Next(b), WireNotification(c.type));
        uint8_t marker = Marker(c.type);
        EXPECT_EQ(Next(a), WireNotification(marker)) << "one notification per change";
        EXPECT_EQ(Next(b), WireNotification(marker));
    }
}

// The stores rewrite a record through a temporary file renamed over it: a
// layout saved again is no new layout.
TEST_F(ConfigWatchTest, ALayoutRewrittenInPlaceSendsNothing) {
    auto layout = std::make_unique<TapLayout>(tavixtest::MakeLayout("kept"));
    ASSERT_EQ(SaveTapLayout(layout.get()), 1);
    int fd = handshaken();
    watch_.pollMs = 20;
    start();
    strcpy(layout->description, "changed");
    ASSERT_EQ(SaveTapLayout(layout.get()), 1);
    EXPECT_EQ(Next(fd), WireNotification(Marker(TAVIX_MSG_LAYOUTS_CHANGED)));
    ASSERT_EQ(DeleteTapLayout(layout->id), 1);
    EXPECT_EQ(Next(fd), WireNotification(TAVIX_MSG_LAYOUTS_CHANGED));
}

TEST_F(ConfigWatchTest, StopsOnItsFlagAndOnTheShutdownFlag) {
    watch_.pollMs = 60000;  // only the wake-up can end the wait soon
    start();
    auto began = std::chrono::steady_clock::now();
    StopWatchThread(&watch_);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    EXPECT_EQ(watch_.running.load(), 0u);
    EXPECT_TRUE(sink_->waitForText(SPROCKD_MSG_WATCH_END));

    WatchContext second;
    second.pollMs = 20;
    ASSERT_EQ(StartWatchThread(&second, &server_), 1);
    g_bWatchShutdown = 1;
    EXPECT_TRUE(tavixtest::WaitUntil([&] { return second.running.load() == 0; }));
    StopWatchThread(&second);
}

TEST_F(ConfigWatchTest, AMissingDirectoryEndsTheThreadWithItsMessage) {
    tavixtest::RemoveTree(root_->path("/var/hwconfig/filters"));
    ASSERT_EQ(StartWatchThread(&watch_, &server_), 1);
    EXPECT_TRUE(tavixtest::WaitUntil([&] { return watch_.running.load() == 0; }));
    EXPECT_TRUE(sink_->waitForText("Unable to add watch to /var/hwconfig/filters - 2:"));
    EXPECT_EQ(StartWatchThread(nullptr, &server_), 0);
    EXPECT_EQ(StartWatchThread(&watch_, nullptr), 0);
}

}  // namespace
