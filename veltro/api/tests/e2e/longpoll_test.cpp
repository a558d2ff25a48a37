// longpoll_test.cpp - subscriptions and parked long-poll requests behind the
// appliance's nginx: the service's routes, sessions and long-poll hub run in
// the test process, events are posted through the device library's callback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "session_fingerprint.h"
#include "veltro_root.h"

using namespace tavixtest;
using namespace std::chrono_literals;

namespace {

class LongPollTest : public VeltroInProcess {
protected:
    void SetUp() override {
        VeltroInProcess::SetUp();
        if (HasFatalFailure()) return;
        for (int i = 0; i < 2; ++i) cookies.push_back(Session(300));
    }

    HttpResult Send(const std::string& method, const std::string& path, const std::string& body = {},
                    int who = 0) {
        return Request(method, path, cookies[who], body);
    }
    // Opens a long-poll request and returns its connection.
    int Poll(uint32_t clientId, int who = 0) { return VeltroInProcess::Poll(cookies[who], clientId); }
    uint32_t Parked() {
        pthread_mutex_lock(&context->hub.lock);
        uint32_t mask = context->hub.waitingMask;
        pthread_mutex_unlock(&context->hub.lock);
        return __builtin_popcount(mask);
    }
    // Waits until count requests are parked, or the timeout.
    bool WaitParked(uint32_t count, std::chrono::milliseconds timeout = 3s) {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (Parked() != count) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    std::vector<std::string> cookies;
};

// The reply's body with the value of "time" replaced by T.
std::string WithoutTime(std::string body) {
    size_t at = body.find("\"time\":");
    if (at == std::string::npos) return body;
    at += 7;
    size_t end = body.find_first_not_of("0123456789", at);
    if (end == at) return body;
    return body.replace(at, end - at, "T");
}

TEST_F(LongPollTest, SubscriptionResources) {
    struct Case {
        const char* method;
        const char* path;
        const char* body;
        int status;
        const char* reply;
    } cases[] = {
        {"POST", "/api/subscriptions", "{\"clientId\":5,\"status\":true,\"counts\":true,\"livePortsMask\":3}", 200,
         "{\"status\":\"ok\",\"clientId\":5}"},
        {"POST", "/api/subscriptions", "{\"clientId\":5}", 409, nullptr},
        {"POST", "/api/subscriptions", "{\"clientId\":", 400, nullptr},
        {"GET", "/api/subscriptions/5", "", 200, nullptr},
        {"PUT", "/api/subscriptions/5", "{\"alerts\":true,\"status\":\"yes\",\"accProcsMask\":9}", 200,
         "{\"status\":\"ok\"}"},
        {"PUT", "/api/subscriptions/0", "{}", 400, nullptr},
        {"PUT", "/api/subscriptions/x", "{}", 404, nullptr},
        {"PUT", "/api/subscriptions/77", "{}", 404, nullptr},
        {"GET", "/api/subscriptions/77", "", 404, nullptr},
        {"GET", "/api/longpoll/77", "", 404, nullptr},
        {"DELETE", "/api/subscriptions/77", "", 200, "{\"status\":\"ok\"}"},
    };
    for (const Case& c : cases) {
        HttpResult r = Send(c.method, c.path, c.body);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body << "\n" << r.headers;
        if (c.reply) {
            EXPECT_EQ(r.body, c.reply) << c.method << " " << c.path << " " << c.body;
        }
    }
    // The PUT replaced the record: absent members went back to false and 0.
    // The session is named by its fingerprint, never by its id.
    EXPECT_EQ(Send("GET", "/api/subscriptions/5").body,
              "{\"sessionId\":\"" + SessionFingerprintOf(cookies[0].substr(18)) +
                  "\",\"clientId\":5,\"status\":false,\"alerts\":true,\"counts\":false,\"portState\":false,"
                  "\"sysmon\":false,\"livePortsMask\":0,\"accPortsMask\":0,\"liveProcsMask\":0,\"accProcsMask\":9}");

    // Without a clientId the service picks one.
    HttpResult made = Send("POST", "/api/subscriptions", "{\"sysmon\":true}");
    ASSERT_EQ(made.status, 200);
    ASSERT_EQ(made.body.rfind("{\"status\":\"ok\",\"clientId\":", 0), 0u) << made.body;
    uint32_t generated = std::stoul(made.body.substr(26));
    EXPECT_NE(generated, 0u);
    EXPECT_EQ(Send("GET", "/api/subscriptions/" + std::to_string(generated)).status, 200);
    HttpResult list = Send("GET", "/api/subscriptions");
    EXPECT_NE(list.body.find("\"clientId\":5,"), std::string::npos) << list.body;
    EXPECT_NE(list.body.find("\"clientId\":" + std::to_string(generated) + ","), std::string::npos) << list.body;
    // Another session sees none of them.
    EXPECT_EQ(Send("GET", "/api/subscriptions", "", 1).body, "[]");
    EXPECT_EQ(Send("GET", "/api/subscriptions/5", "", 1).status, 404);

    EXPECT_EQ(Send("DELETE", "/api/subscriptions/5").body, "{\"status\":\"ok\"}");
    EXPECT_EQ(Send("GET", "/api/subscriptions/5").status, 404);
    EXPECT_EQ(IsHubSubscriptionAlive(&context->hub, cookies[0].substr(18).c_str(), 5), 0);
}

// A full hub refuses a 17th subscription and the session keeps none for it.
TEST_F(LongPollTest, FullHubRefusesASubscription) {
    for (uint32_t id = 1; id <= 16; ++id) {
        std::string body = "{\"clientId\":" + std::to_string(id) + ",\"status\":true}";
        int who = id <= 8 ? 0 : 1;
        EXPECT_EQ(Send("POST", "/api/subscriptions", body, who).body,
                  "{\"status\":\"ok\",\"clientId\":" + std::to_string(id) + "}");
    }
    // A session holds 8 at most.
    EXPECT_EQ(Send("POST", "/api/subscriptions", "{\"clientId\":40}", 0).body,
              "{\"status\":\"error\",\"clientId\":40}");
    cookies.push_back(Session(300, "more"));
    EXPECT_EQ(Send("POST", "/api/subscriptions", "{\"clientId\":17}", 2).body,
              "{\"status\":\"error\",\"clientId\":17}");
    EXPECT_EQ(Send("GET", "/api/subscriptions", "", 2).body, "[]");
}

// Each event posted through the library's callback reaches the parked
// request of a subscription that asked for it, at once.
TEST_F(LongPollTest, EventsAnswerParkedRequests) {
    ASSERT_EQ(Send("POST", "/api/subscriptions", "{\"clientId\":7,\"status\":true}").status, 200);
    ASSERT_EQ(Send("POST", "/api/subscriptions", "{\"clientId\":8,\"alerts\":true}", 1).status, 200);
    struct Case {
        int event;
        const char* body;
    } cases[] = {
        {TAVIX_EVENT_LAYOUT_ACTIVATED, "{\"events\":[{\"type\":\"activeLayoutChange\",\"layout\":null}],\"time\":T}"},
        {TAVIX_EVENT_REBOOT, "{\"events\":[{\"type\":\"reboot\"}],\"time\":T}"},
        {TAVIX_EVENT_RULES_CHANGED, "{\"events\":[{\"type\":\"rulesChanged\"}],\"time\":T}"},
        {TAVIX_EVENT_TIME_CHANGED, "{\"events\":[],\"time\":T}"},
        {TAVIX_EVENT_FIRMWARE_STATUS_CHANGED, "{\"events\":[{\"type\":\"firmwareChange\",\"firmware\":{}}],\"time\":T}"},
    };
    for (const Case& c : cases) {
        int fd = Poll(7);
        int other = Poll(8, 1);
        ASSERT_TRUE(WaitParked(2));
        // Let a cycle take both, so that the event below is what wakes one.
        std::this_thread::sleep_for(100ms);
        auto start = std::chrono::steady_clock::now();
        TavixEventCallback(context, c.event, 0);
        HttpResult r = HttpReadReply(fd, 5s);
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(r.status, 200) << c.event;
        EXPECT_EQ(WithoutTime(r.body), c.body) << c.event;
        // The event wakes the hub: the reply does not wait for its idle cycle.
        EXPECT_LT(took, std::chrono::milliseconds(HUB_IDLE_CYCLE_MS / 2)) << c.event;
        // The alerts subscriber got nothing of it and is still parked.
        EXPECT_TRUE(WaitParked(1));
        TavixEventCallback(context, TAVIX_EVENT_NEW_ALERT, 0);
        EXPECT_EQ(WithoutTime(HttpReadReply(other, 5s).body), "{\"alerts\":[],\"time\":T}") << c.event;
        ASSERT_TRUE(WaitParked(0));
    }
}

// An event that comes while no request is parked waits in the subscription
// and is delivered to its next poll once.
TEST_F(LongPollTest, EventWaitsForTheNextPoll) {
    ASSERT_EQ(Send("POST", "/api/subscriptions", "{\"clientId\":7,\"status\":true}").status, 200);
    TavixEventCallback(context, TAVIX_EVENT_FILTERS_CHANGED, 0);
    // The hub has taken the event into the subscription before the poll.
    ASSERT_TRUE(WaitUntil([&] {
        pthread_mutex_lock(&context->hub.lock);
        const uint32_t posted = context->hub.postedEvents;
        pthread_mutex_unlock(&context->hub.lock);
        return posted == 0;
    }));
    int fd = Poll(7);
    EXPECT_EQ(WithoutTime(HttpReadReply(fd, 8s).body), "{\"events\":[{\"type\":\"filtersChanged\"}],\"time\":T}");
    fd = Poll(7);
    ASSERT_TRUE(WaitParked(1));
    TavixEventCallback(context, TAVIX_EVENT_LAYOUTS_CHANGED, 0);
    EXPECT_EQ(WithoutTime(HttpReadReply(fd, 5s).body), "{\"events\":[{\"type\":\"layoutsChanged\"}],\"time\":T}");
}

// One session holds at most four parked requests; the others of the hub
// stay free for other clients.
TEST_F(LongPollTest, OneSessionCannotTakeEveryWaitingSlot) {
    std::vector<int> fds;
    for (uint32_t id = 1; id <= HUB_WAITING_PER_SESSION + 1; ++id) {
        std::string body = "{\"clientId\":" + std::to_string(id) + ",\"status\":true}";
        ASSERT_EQ(Send("POST", "/api/subscriptions", body).status, 200);
        if (id <= HUB_WAITING_PER_SESSION) fds.push_back(Poll(id));
    }
    ASSERT_EQ(Send("POST", "/api/subscriptions", "{\"clientId\":8,\"status\":true}", 1).status, 200);
    ASSERT_TRUE(WaitParked(HUB_WAITING_PER_SESSION));
    EXPECT_EQ(Send("GET", "/api/longpoll/" + std::to_string(HUB_WAITING_PER_SESSION + 1)).status, 503);
    int other = Poll(8, 1);
    EXPECT_TRUE(WaitParked(HUB_WAITING_PER_SESSION + 1));
    TavixEventCallback(context, TAVIX_EVENT_REBOOT, 0);
    for (int fd : fds) {
        EXPECT_EQ(WithoutTime(HttpReadReply(fd, 5s).body), "{\"events\":[{\"type\":\"reboot\"}],\"time\":T}");
    }
    EXPECT_EQ(WithoutTime(HttpReadReply(other, 5s).body), "{\"events\":[{\"type\":\"reboot\"}],\"time\":T}");
}

// A browser that goes away is found by the next cycle's probe, within the
// hub's 4-second period, and its slot is free again.
TEST_F(LongPollTest, ClientThatWentAwayIsDropped) {
    ASSERT_EQ(Send("POST", "/api/subscriptions", "{\"clientId\":7,\"status\":true}").status, 200);
    int fd = Poll(7);
    ASSERT_TRUE(WaitParked(1));
    HttpClose(fd);
    EXPECT_TRUE(WaitParked(0, 5s)) << "a closed request stayed parked";
    // The subscription lives on and takes new requests.
    fd = Poll(7);
    ASSERT_TRUE(WaitParked(1));
    TavixEventCallback(context, TAVIX_EVENT_REBOOT, 0);
    EXPECT_EQ(HttpReadReply(fd, 5s).status, 200);
}

// Deleting a subscription answers its parked request with the time alone.
TEST_F(LongPollTest, DeletedSubscriptionEndsItsParkedRequest) {
    ASSERT_EQ(Send("POST", "/api/subscriptions", "{\"clientId\":7,\"status\":true}").status, 200);
    int fd = Poll(7);
    ASSERT_TRUE(WaitParked(1));
    EXPECT_EQ(Send("DELETE", "/api/subscriptions/7").body, "{\"status\":\"ok\"}");
    EXPECT_EQ(WithoutTime(HttpReadReply(fd, 6s).body), "{\"time\":T}");
    EXPECT_EQ(Send("GET", "/api/longpoll/7").status, 404);
}

}  // namespace
