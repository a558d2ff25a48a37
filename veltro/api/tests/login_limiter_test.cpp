// login_limiter_test.cpp - failed log-ins held back per pair of address and
// name and per address, on a clock the test moves.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "users_resources.h"

namespace {

uint32_t g_now = 1000;
uint32_t TestClock() { return g_now; }

class LoginLimiterTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_now = 1000;
        InitLoginFailureLimiter(&limiter, TestClock);
    }
    void Fail(const char* address, const char* name, uint32_t times) {
        for (uint32_t i = 0; i < times; ++i) RecordLoginFailure(&limiter, address, name);
    }
    bool Allowed(const char* address, const char* name) { return IsLoginAllowed(&limiter, address, name) == 1; }
    static std::string Numbered(const char* prefix, uint32_t i) {
        char text[32];
        std::snprintf(text, sizeof text, "%s%u.%u", prefix, i / 256, i % 256);
        return text;
    }
    LoginFailureLimiter limiter{};
};

// Each story runs on a fresh limiter: its steps fail, clear, move the
// clock, or check whether a log-in would be let through.
enum Op { FAIL, CLEAR, WAIT, ALLOWED, REFUSED };
struct Step {
    Op op;
    const char* address;
    const char* name;
    uint32_t count;  // FAIL: failures; WAIT: seconds
};
struct Story {
    const char* what;
    std::vector<Step> steps;
};

TEST_F(LoginLimiterTest, PairsAndAddressesAreHeldBackForTheWindowOfTheirFirstFailure) {
    const uint32_t pairLimit = LOGIN_MAX_FAILURES;
    const uint32_t window = LOGIN_FAILURE_WINDOW_SECONDS;
    const Story stories[] = {
        {"a pair at its limit",
         {{FAIL, "10.0.0.1", "alice", pairLimit - 1},
          {ALLOWED, "10.0.0.1", "alice", 0},
          {FAIL, "10.0.0.1", "alice", 1},
          {REFUSED, "10.0.0.1", "alice", 0},
          {ALLOWED, "10.0.0.1", "bob", 0},
          {ALLOWED, "10.0.0.2", "alice", 0},
          {WAIT, nullptr, nullptr, window - 1},
          {REFUSED, "10.0.0.1", "alice", 0},
          {WAIT, nullptr, nullptr, 1},
          {ALLOWED, "10.0.0.1", "alice", 0},
          {FAIL, "10.0.0.1", "alice", pairLimit - 1},
          {ALLOWED, "10.0.0.1", "alice", 0}}},
        {"the window counts from the first failure, not the last",
         {{FAIL, "10.0.0.1", "alice", 1},
          {WAIT, nullptr, nullptr, window - 10},
          {FAIL, "10.0.0.1", "alice", pairLimit - 1},
          {REFUSED, "10.0.0.1", "alice", 0},
          {WAIT, nullptr, nullptr, 10},
          {ALLOWED, "10.0.0.1", "alice", 0}}},
        {"a right password elsewhere is never refused for a name under attack",
         {{FAIL, "10.0.1.1", "admin", pairLimit},
          {FAIL, "10.0.1.2", "admin", pairLimit},
          {FAIL, "10.0.1.3", "admin", pairLimit},
          {FAIL, "10.0.1.4", "admin", pairLimit},
          {REFUSED, "10.0.1.4", "admin", 0},
          {ALLOWED, "10.0.2.1", "admin", 0},
          {ALLOWED, "10.0.1.4", "other", 0}}},
        {"a success clears its pair and keeps the address's count",
         {{FAIL, "10.0.0.1", "alice", pairLimit - 1},
          {CLEAR, "10.0.0.1", "alice", 0},
          {FAIL, "10.0.0.1", "alice", pairLimit - 1},
          {ALLOWED, "10.0.0.1", "alice", 0},
          {FAIL, "10.0.0.1", "bob", pairLimit - 1},
          {FAIL, "10.0.0.1", "carol", pairLimit - 1},
          {FAIL, "10.0.0.1", "dave", pairLimit - 2},
          {CLEAR, "10.0.0.1", "bob", 0},
          {ALLOWED, "10.0.0.1", "frank", 0},
          {FAIL, "10.0.0.1", "erin", 1},
          {REFUSED, "10.0.0.1", "frank", 0},
          {ALLOWED, "10.0.0.2", "frank", 0}}},
        {"a success for one pair frees no other",
         {{FAIL, "10.0.0.1", "alice", pairLimit},
          {CLEAR, "10.0.0.1", "bob", 0},
          {CLEAR, "10.0.0.2", "alice", 0},
          {REFUSED, "10.0.0.1", "alice", 0}}},
    };
    for (const Story& story : stories) {
        SetUp();
        for (size_t i = 0; i < story.steps.size(); ++i) {
            const Step& step = story.steps[i];
            switch (step.op) {
                case FAIL: Fail(step.address, step.name, step.count); break;
                case CLEAR: ClearLoginFailures(&limiter, step.address, step.name); break;
                case WAIT: g_now += step.count; break;
                case ALLOWED:
                case REFUSED:
                    EXPECT_EQ(Allowed(step.address, step.name), step.op == ALLOWED)
                        << story.what << ", step " << i << ": " << step.address << " " << step.name;
                    break;
            }
        }
    }
}

// One address failing for many names is held back as a whole once the
// failures reach the address limit, however few each name has.
TEST_F(LoginLimiterTest, AnAddressThatFailsForManyNamesIsHeldBackAsAWhole) {
    for (uint32_t i = 0; i + 1 < LOGIN_MAX_ADDRESS_FAILURES; ++i) Fail("10.0.0.9", Numbered("user", i).c_str(), 1);
    EXPECT_TRUE(Allowed("10.0.0.9", "zed")) << "one failure short";
    Fail("10.0.0.9", "last", 1);
    EXPECT_FALSE(Allowed("10.0.0.9", "zed"));
    EXPECT_FALSE(Allowed("10.0.0.9", "user0"));
    EXPECT_TRUE(Allowed("10.0.0.8", "user0")) << "the names themselves are not held back";
    g_now += LOGIN_FAILURE_WINDOW_SECONDS;
    EXPECT_TRUE(Allowed("10.0.0.9", "zed"));
}

// Failures from many other addresses fill the table: the count of a pair
// under attack survives them, whether they are few per address or enough
// to hold each of them back.
TEST_F(LoginLimiterTest, FillingTheTableKeepsTheCountOfAPairUnderAttack) {
    struct Case {
        const char* what;
        uint32_t attackFailures;  // before the table fills
        uint32_t fillerFailures;  // per filling address and name
    } cases[] = {
        {"one failure short, fillers with one each", LOGIN_MAX_FAILURES - 1, 1},
        {"one failure short, fillers one short too", LOGIN_MAX_FAILURES - 1, LOGIN_MAX_FAILURES - 1},
        {"held back, fillers held back too", LOGIN_MAX_FAILURES, LOGIN_MAX_FAILURES},
    };
    for (const Case& c : cases) {
        SetUp();
        Fail("10.0.0.1", "admin", c.attackFailures);
        for (uint32_t i = 0; i < 2 * LOGIN_FAILURE_SLOTS; ++i) {
            // Twice the table's worth of fillers, all within the attack's window.
            if (i % 4 == 0) g_now += 1;
            Fail(Numbered("10.1.", i).c_str(), "admin", c.fillerFailures);
        }
        if (c.attackFailures < LOGIN_MAX_FAILURES) {
            EXPECT_TRUE(Allowed("10.0.0.1", "admin")) << c.what;
            Fail("10.0.0.1", "admin", 1);
        }
        EXPECT_FALSE(Allowed("10.0.0.1", "admin")) << c.what;
        EXPECT_TRUE(Allowed("10.0.0.2", "admin")) << c.what << ": another address";
    }
}

}  // namespace
