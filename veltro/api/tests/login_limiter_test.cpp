// login_limiter_test.cpp - failed log-ins held back per address and per name,
// on a clock the test moves.
#include <gtest/gtest.h>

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
    LoginFailureLimiter limiter{};
};

TEST_F(LoginLimiterTest, AnAddressIsHeldBackForTheWindowOfItsFirstFailure) {
    Fail("10.0.0.1", "alice", LOGIN_MAX_FAILURES - 1);
    EXPECT_EQ(IsLoginAllowed(&limiter, "10.0.0.1", "bob"), 1) << "one failure short";
    RecordLoginFailure(&limiter, "10.0.0.1", "bob");
    EXPECT_EQ(IsLoginAllowed(&limiter, "10.0.0.1", "carol"), 0) << "any name from that address";
    EXPECT_EQ(IsLoginAllowed(&limiter, "10.0.0.2", "carol"), 1) << "another address";
    g_now += LOGIN_FAILURE_WINDOW_SECONDS - 1;
    EXPECT_EQ(IsLoginAllowed(&limiter, "10.0.0.1", "carol"), 0);
    g_now += 1;
    EXPECT_EQ(IsLoginAllowed(&limiter, "10.0.0.1", "carol"), 1) << "the window has passed";
    RecordLoginFailure(&limiter, "10.0.0.1", "carol");
    EXPECT_EQ(IsLoginAllowed(&limiter, "10.0.0.1", "carol"), 1) << "a new window counts from one";
}

TEST_F(LoginLimiterTest, ANameIsHeldBackFromEveryAddressAndASuccessClearsOnlyTheName) {
    for (uint32_t i = 0; i < LOGIN_MAX_FAILURES; ++i) {
        char address[16];
        std::snprintf(address, sizeof address, "10.0.1.%u", i);
        RecordLoginFailure(&limiter, address, "alice");
    }
    EXPECT_EQ(IsLoginAllowed(&limiter, "10.0.2.1", "alice"), 0);
    EXPECT_EQ(IsLoginAllowed(&limiter, "10.0.2.1", "bob"), 1);
    ClearLoginFailures(&limiter, "alice");
    EXPECT_EQ(IsLoginAllowed(&limiter, "10.0.2.1", "alice"), 1);

    Fail("10.0.3.1", "bob", LOGIN_MAX_FAILURES);
    ClearLoginFailures(&limiter, "bob");
    EXPECT_EQ(IsLoginAllowed(&limiter, "10.0.3.1", "bob"), 0) << "the address stays held back";
}

// A full table gives way to the oldest window that is not held back, so
// failures from many other addresses cannot free a held-back one.
TEST_F(LoginLimiterTest, AFullTableKeepsWhatIsHeldBack) {
    Fail("10.0.0.1", "alice", LOGIN_MAX_FAILURES);
    char address[16], name[16];
    for (uint32_t i = 0; i < 2 * LOGIN_FAILURE_SLOTS; ++i) {
        g_now += 1;
        std::snprintf(address, sizeof address, "10.1.%u.%u", i / 256, i % 256);
        std::snprintf(name, sizeof name, "user%u", i);
        Fail(address, name, LOGIN_MAX_FAILURES - 1);
    }
    EXPECT_EQ(IsLoginAllowed(&limiter, "10.0.0.1", "zed"), 0);
    EXPECT_EQ(IsLoginAllowed(&limiter, "10.0.0.2", "alice"), 0);
    RecordLoginFailure(&limiter, address, name);
    EXPECT_EQ(IsLoginAllowed(&limiter, address, "zed"), 0) << "the newest is counted";
}

}  // namespace
