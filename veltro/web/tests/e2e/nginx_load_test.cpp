// nginx_load_test.cpp - the framework behind a real nginx with the
// appliance's own configuration when more requests arrive than it has
// client slots, when a reply's pause runs and when connections stay idle.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "nginx_process.h"
#include "web_fixture.h"

using namespace tavixtest;
using namespace webtest;

namespace {

const std::string kPong = "pong";

class NginxLoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        root.makeDir("/tmp");
        web.routes["/api/ping"] = [](HttpRequest*, HttpResponse* response) { ReplyText(response, kPong); };
        web.routes["/api/abandoned"] = [this](HttpRequest*, HttpResponse* response) {
            ++abandonedCalls;
            ReplyText(response, "nobody reads this");
        };
    }

    void start() {
        ASSERT_TRUE(web.start());
        ASSERT_TRUE(nginx.start()) << nginx.errorLog();
    }

    HttpResult ping() { return HttpExchange(nginx.port(), HttpRequestText("GET", "/api/ping")); }

    TempRoot root;
    TestWebServer web{root};
    NginxProcess nginx{root};
    std::atomic<int> abandonedCalls{0};
};

// Runs body(i) on n threads that all start at once.
void RunTogether(int n, const std::function<void(int)>& body) {
    std::mutex mutex;
    std::condition_variable go;
    bool open = false;
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
        threads.emplace_back([&, i] {
            {
                std::unique_lock lock(mutex);
                go.wait(lock, [&] { return open; });
            }
            body(i);
        });
    }
    {
        std::lock_guard lock(mutex);
        open = true;
    }
    go.notify_all();
    for (auto& t : threads) t.join();
}

TEST_F(NginxLoadTest, SixtyFourConcurrentRequestsAreAllAnswered) {
    ASSERT_NO_FATAL_FAILURE(start());
    constexpr int kClients = 64;
    std::vector<HttpResult> results(kClients);
    RunTogether(kClients, [&](int i) { results[i] = ping(); });
    for (int i = 0; i < kClients; ++i) {
        EXPECT_EQ(results[i].status, 200) << i << " " << results[i].headers << nginx.errorLog();
        EXPECT_EQ(results[i].body, kPong) << i;
    }
}

TEST_F(NginxLoadTest, RequestsBeyondAFullWorkQueueAreRefusedAtOnce) {
    // A long idle limit: no reply may wait for it.
    web.config.idleTimeoutMs = 60000;
    // The workers hold the queue full until the first refusal has arrived.
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    auto release = [&] {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    };
    web.routes["/api/work"] = [&](HttpRequest* request, HttpResponse* response) {
        if (!DelegateToWorker(request)) return;
        {
            std::unique_lock lock(mutex);
            changed.wait_for(lock, std::chrono::seconds(30), [&] { return open; });
        }
        ReplyText(response, kPong);
    };
    ASSERT_NO_FATAL_FAILURE(start());
    constexpr int kClients = 64;
    std::vector<HttpResult> results(kClients);
    RunTogether(kClients, [&](int i) {
        results[i] = HttpExchange(nginx.port(), HttpRequestText("GET", "/api/work"), std::chrono::seconds(20));
        if (results[i].status == 503) release();
    });
    release();
    int refused = 0;
    for (int i = 0; i < kClients; ++i) {
        const HttpResult& r = results[i];
        EXPECT_TRUE(r.complete) << i;
        if (r.status == 503) {
            ++refused;
            continue;
        }
        EXPECT_EQ(r.status, 200) << i << " " << r.headers << nginx.errorLog();
        EXPECT_EQ(r.body, kPong) << i;
    }
    // The queue holds 8; four workers take from it.
    EXPECT_GT(refused, 0);
    EXPECT_LE(refused, kClients - 8);
}

TEST_F(NginxLoadTest, OneRepliesPauseDoesNotDelayAnother) {
    // nginx ends a reply when veltro closes the connection, so each reply
    // takes at least the pause; a long pause shows whether a reply also
    // waits for the pauses of the others.
    constexpr auto kPause = std::chrono::milliseconds(400);
    PauseFor pause(kPause.count());
    ASSERT_NO_FATAL_FAILURE(start());
    constexpr int kClients = 4;
    std::vector<std::chrono::milliseconds> took(kClients);
    std::vector<HttpResult> results(kClients);
    RunTogether(kClients, [&](int i) {
        auto start = Clock::now();
        results[i] = ping();
        took[i] = Since(start);
    });
    for (int i = 0; i < kClients; ++i) {
        EXPECT_EQ(results[i].status, 200) << nginx.errorLog();
        EXPECT_EQ(results[i].body, kPong);
        EXPECT_GE(took[i], kPause) << i;
        EXPECT_LT(took[i], kPause * 3 / 2) << i;
    }
}

TEST_F(NginxLoadTest, BrowserThatLeavesWhileItsRequestWaitsCostsNothing) {
    web.config.idleTimeoutMs = 0;
    nginx.errorLogLevel = "info";  // nginx tells when a browser left
    ASSERT_NO_FATAL_FAILURE(start());
    auto held = TakeEverySlot(web);
    int browser = HttpSend(nginx.port(), HttpRequestText("GET", "/api/abandoned"));
    ASSERT_GE(browser, 0);
    close(browser);
    ASSERT_TRUE(WaitUntil([&] { return nginx.errorLog().find("client prematurely closed") != std::string::npos; }))
        << nginx.errorLog();
    held.clear();
    // The abandoned connection was ahead of this one in the backlog: once
    // this is answered and the table is empty, it has been dealt with.
    HttpResult r = ping();
    EXPECT_EQ(r.status, 200) << nginx.errorLog();
    EXPECT_TRUE(WaitUntil([&] { return SlotsInUse(web.server) == 0; }));
    EXPECT_EQ(abandonedCalls.load(), 0);
}

TEST_F(NginxLoadTest, EightIdleConnectionsAreClosedAndRequestsAreAnsweredAgain) {
    constexpr auto kLimit = std::chrono::milliseconds(500);
    web.config.idleTimeoutMs = kLimit.count();
    ASSERT_NO_FATAL_FAILURE(start());
    auto idle = TakeEverySlot(web);
    // The request waits for a slot, which the idle limit frees.
    auto start = Clock::now();
    HttpResult r = ping();
    EXPECT_EQ(r.status, 200) << nginx.errorLog();
    EXPECT_EQ(r.body, kPong);
    EXPECT_LT(Since(start), kLimit * 10);
    for (auto& c : idle) EXPECT_TRUE(c->waitClosed());
}

}  // namespace
