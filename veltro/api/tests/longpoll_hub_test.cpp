// longpoll_hub_test.cpp - the hub's entry points: event bits from the device
// library's events, the subscription flags' event masks, and the hub's own
// subscription table.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <vector>

#include "app_context.h"
#include "log_sink.h"
#include "temp_root.h"
#include "web_fixture.h"

namespace {

TEST(LongPollHub, SubscriptionFlagsToEventMask) {
    struct Case {
        uint8_t flags;
        uint32_t mask;
    } cases[] = {
        {0, 0},
        {SUBSCRIBE_STATUS, 0x7FE},
        {SUBSCRIBE_ALERTS, 0x1},
        {SUBSCRIBE_STATUS | SUBSCRIBE_ALERTS, 0x7FF},
        {SUBSCRIBE_COUNTS, 0x1000},
        {SUBSCRIBE_PORT_STATE, 0x2000},
        {SUBSCRIBE_SYSMON, 0},
        {0x1F, 0x37FF},
    };
    for (const Case& c : cases) {
        Subscription s{};
        s.flags = c.flags;
        EXPECT_EQ(SubscriptionFlagsToEventMask(&s), c.mask) << int(c.flags);
    }
    EXPECT_EQ(SubscriptionFlagsToEventMask(nullptr), 0u);
}

class HubTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(InitializeLog("hub_test", nullptr), 1);
        context = new AppContext{};  // the hub thread runs to the end of the process
        ASSERT_EQ(StartLongPollHub(&context->hub, &context->tavixHandle), 1);
    }
    tavixtest::TempRoot root;
    tavixtest::LogSink sink;
    AppContext* context = nullptr;
};

TEST_F(HubTest, SubscriptionsAreAliveWhileRegisteredAndMatchOnBothIds) {
    Subscription s{};
    s.flags = SUBSCRIBE_STATUS | SUBSCRIBE_PORT_STATE;
    s.clientId = 77;
    std::strcpy(s.sessionId, "00112233445566778899aa");
    EXPECT_EQ(IsHubSubscriptionAlive(&context->hub, s.sessionId, 77), 0);
    ASSERT_EQ(SetHubSubscription(&context->hub, &s), 1);
    EXPECT_EQ(IsHubSubscriptionAlive(&context->hub, s.sessionId, 77), 1);
    EXPECT_EQ(IsHubSubscriptionAlive(&context->hub, s.sessionId, 78), 0);
    EXPECT_EQ(IsHubSubscriptionAlive(&context->hub, "00112233445566778899ab", 77), 0);
    int slot = 0;
    EXPECT_EQ(context->hub.subscriptions[slot].pending, 0x2000u) << "port states go out in the first reply";
    EXPECT_EQ(context->hub.subscriptions[slot].eventMask, 0x27FEu);

    // An update keeps the one slot; after 16 distinct ones the hub is full.
    ASSERT_EQ(SetHubSubscription(&context->hub, &s), 1);
    for (uint32_t id = 1; id < 16; ++id) {
        s.clientId = id;
        ASSERT_EQ(SetHubSubscription(&context->hub, &s), 1) << id;
    }
    s.clientId = 99;
    EXPECT_EQ(SetHubSubscription(&context->hub, &s), 0);
    RemoveHubSubscription(&context->hub, s.sessionId, 77);
    EXPECT_EQ(IsHubSubscriptionAlive(&context->hub, s.sessionId, 77), 0);
    EXPECT_EQ(SetHubSubscription(&context->hub, &s), 1) << "the removed slot is free again";

    // Not polled for 15 s: dead to the session's reuse rule.
    for (auto& entry : context->hub.subscriptions) entry.lastPolledMs -= 15000;
    EXPECT_EQ(IsHubSubscriptionAlive(&context->hub, s.sessionId, 99), 0);
}

// A hub without its thread keeps what is posted, so one post's bits can be
// read.
TEST(HubEvents, DeviceEventsBecomeHubBitsAndOthersAreLogged) {
    tavixtest::TempRoot root;
    tavixtest::LogSink sink;
    ASSERT_EQ(InitializeLog("hub_test", nullptr), 1);
    auto* context = new AppContext{};
    ASSERT_EQ(pthread_mutex_init(&context->hub.lock, nullptr), 0);
    ASSERT_EQ(sem_init(&context->hub.wake, 0, 0), 0);
    const uint32_t expected[] = {0x4, 0x2, 0x1, 0x8, 0x10, 0x20, 0x40, 0x80, 0x100, 0x200, 0x400};
    for (int event = 0; event <= 10; ++event) {
        context->hub.postedEvents = 0;
        TavixEventCallback(context, event, 0);
        EXPECT_EQ(context->hub.postedEvents, expected[event]) << event;
    }
    int wakes = 0;
    sem_getvalue(&context->hub.wake, &wakes);
    EXPECT_EQ(wakes, 11) << "every post wakes the hub";
    context->hub.postedEvents = 0;
    TavixEventCallback(context, 11, 0);
    EXPECT_EQ(context->hub.postedEvents, 0u);
    EXPECT_TRUE(sink.waitForText("Unhandled Tavix event: 0xb"));
    delete context;
}

// One cycle answers every parked request without waiting for the pause
// after each END_REQUEST; each connection still closes only after it.
TEST(HubCycle, EndsEveryParkedRequestWithoutWaitingForThePauses) {
    tavixtest::TempRoot root;
    root.makeDir("/tmp");
    webtest::TestWebServer web{root};  // closes the connections at their deadlines
    ASSERT_TRUE(web.start());
    constexpr auto kPause = std::chrono::milliseconds(500);
    webtest::PauseFor pause(kPause.count());

    auto owned = std::make_unique<LongPollHub>();  // no thread: the test runs the cycle
    LongPollHub* hub = owned.get();
    ASSERT_EQ(pthread_mutex_init(&hub->lock, nullptr), 0);
    hub->lastCountsMs = GetTimeMs() + 60000;  // no counters due
    WaitingPoll waiting[HUB_WAITING_SLOTS]{};
    std::vector<std::unique_ptr<tavixtest::FcgiConnection>> browsers;
    for (int i = 0; i < HUB_WAITING_SLOTS; ++i) {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        browsers.push_back(std::make_unique<tavixtest::FcgiConnection>(pair[1]));
        auto* copy = new FCGIClient{};  // freed when its response ends
        copy->fd = pair[0];
        InitHttpRequest(web.server, &copy->request);
        copy->request.fd = pair[0];
        copy->request.stdinEnded = 1;
        ASSERT_EQ(InitHttpResponse(&copy->response, web.server, pair[0], static_cast<uint16_t>(i + 1)), 1);
        copy->response.owner = copy;
        waiting[i].request = &copy->request;
        waiting[i].response = &copy->response;
        std::snprintf(waiting[i].subscription.sessionId, SESSION_ID_SIZE, "gone%d", i);  // no hub subscription
        waiting[i].parkedAt = CurrentUptime();
    }
    auto start = webtest::Clock::now();
    uint32_t finished = LongPollCycle(hub, 0, (1u << HUB_WAITING_SLOTS) - 1, waiting);
    EXPECT_LT(webtest::Since(start), kPause);
    EXPECT_EQ(finished, (1u << HUB_WAITING_SLOTS) - 1);
    for (auto& browser : browsers) {
        tavixtest::FcgiReply reply = browser->readReply();
        EXPECT_TRUE(reply.ended);
        EXPECT_NE(reply.out.find("{\"time\":"), std::string::npos) << reply.out;
        EXPECT_TRUE(browser->waitClosed());
    }
    EXPECT_GE(webtest::Since(start), kPause);
    pthread_mutex_destroy(&hub->lock);
}

}  // namespace
