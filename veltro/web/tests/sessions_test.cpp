// sessions_test.cpp - the web session table on a clock of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "log_sink.h"
#include "session_fingerprint.h"
#include "sessions.h"
#include "tavix_base.h"
#include "temp_root.h"
#include "text_format.h"

namespace {

// Uptime in seconds as the table sees it; tests assign it directly, so no test has to wait for a
// time-out.
uint32_t g_now = 0;
uint32_t TestClock() { return g_now; }
// The service registers the authentication library's lookup; the table only
// calls what it was given.
uint64_t TestPermissions(int32_t permissionId) { return 0x10000u + static_cast<uint32_t>(permissionId); }

using tavixtest::SessionFingerprintOf;
using tavixtest::TextFormat;

// Gives each test a fresh table of 16 sessions with a time-out of 900 seconds.
class SessionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(InitializeLog("sessions_test", nullptr), 1);
        // Well above the time-out of 900, so tests are past the opening stretch in which nothing
        // can expire.
        g_now = 5000;
        ASSERT_EQ(InitSessionManager(&manager, 16, 900), 1);
        // Set after InitSessionManager and before the first session. A test that builds the
        // manager again has to set the clock again as well.
        manager.uptime = TestClock;
        SetSessionPermissionLookup(&manager, TestPermissions);
    }
    void TearDown() override { DestroySessionManager(&manager); }

    // A session of a new user each time.
    WebSession* Login(const std::string& name, uint32_t permissionId = 500) {
        // The id is raised before use, so the first user is 101. A different user each time keeps
        // the limit of four sessions per user out of tests that fill the table.
        return CreateWebSession(&manager, ++lastUserId, name.c_str(), permissionId);
    }
    // The table is sorted and every listed record is distinct.
    void ExpectSorted() {
        // Starts at 1, so a table of none or one compares nothing. The strict less-than also rules
        // out one id listed twice.
        for (uint32_t i = 1; i < manager.count; ++i)
            EXPECT_LT(std::strcmp(manager.sessions[i - 1]->id, manager.sessions[i]->id), 0);
    }

    // Members are destroyed in reverse order, so the root outlives the sink and the manager.
    tavixtest::TempRoot root;
    tavixtest::LogSink sink;
    SessionManager manager{};
    uint32_t lastUserId = 100;
};

TEST_F(SessionsTest, IdsAre22LowerCaseHexCharactersAndDiffer) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        char id[SESSION_ID_SIZE];
        GenerateSessionId(id);
        ASSERT_EQ(std::strlen(id), 22u);
        // A run of 22 matching characters over a length of 22 means no other character occurs,
        // upper-case digits included.
        EXPECT_EQ(std::strspn(id, "0123456789abcdef"), 22u) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST_F(SessionsTest, CreateFillsTheRecordAndLogs) {
    // The name of 70 characters is stored as its first 63, and the log line carries the shortened
    // name too.
    WebSession* s = CreateWebSession(&manager, 42, std::string(70, 'u').c_str(), 300);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->userId, 42u);
    EXPECT_EQ(std::string(s->username), std::string(63, 'u'));
    EXPECT_EQ(s->permissionId, 300u);
    // The value comes from the lookup registered in SetUp: 0x10000 + 300 for this set.
    EXPECT_EQ(s->permissions, TestPermissions(300));
    EXPECT_EQ(s->lastAccess, 5000u);
    EXPECT_EQ(LookupWebSession(&manager, s->id, 0), s);
    // Waiting for this line first gives the next check its meaning: by then the log-in has been
    // logged, so the id is missing from real output and not from an empty log.
    EXPECT_TRUE(sink.waitForText(
        TextFormat(SESSION_MSG_CREATED, SessionFingerprintOf(s->id).c_str(), std::string(63, 'u').c_str())));
    EXPECT_FALSE(sink.contains(s->id)) << "no log line carries the id";
}

// Expiry needs lastAccess < now - timeout: a session idle for exactly the
// time-out still answers; nothing expires in the first timeout seconds.
TEST_F(SessionsTest, ExpiryRuleAndRefresh) {
    // With a time-out of 900, a session of 5000 is found at 5900, since 5000 < 5000 is false, and
    // gone at 5901, since 5000 < 5001. At 905 the limit is 5, so one made at 10 lives; at 902 it
    // is 2, so one made at 1 is gone. A time-out of 0 means sessions do not expire.
    struct Case {
        uint32_t createdAt, timeout, lookupAt;
        bool found;
    } cases[] = {
        {5000, 900, 5900, true},  {5000, 900, 5901, false}, {5000, 0, 99999, true},
        {10, 900, 905, true},     {1, 900, 902, false},     {0, 900, 900, true},
    };
    for (const Case& c : cases) {
        // The time-out is fixed at initialisation, so each row builds the manager anew.
        DestroySessionManager(&manager);
        ASSERT_EQ(InitSessionManager(&manager, 16, c.timeout), 1);
        manager.uptime = TestClock;
        g_now = c.createdAt;
        WebSession* s = Login("a");
        ASSERT_NE(s, nullptr);
        // Copied out, because the record may be given up once the session has expired.
        std::string id = s->id;
        g_now = c.lookupAt;
        EXPECT_EQ(LookupWebSession(&manager, id.c_str(), 0) != nullptr, c.found)
            << c.createdAt << " " << c.timeout << " " << c.lookupAt;
    }
}

TEST_F(SessionsTest, OnlyARefreshingLookupKeepsASessionAlive) {
    WebSession* s = Login("a");
    std::string id = s->id;
    g_now = 5800;
    ASSERT_NE(LookupWebSession(&manager, id.c_str(), 0), nullptr);
    EXPECT_EQ(s->lastAccess, 5000u) << "a lookup without refresh leaves lastAccess";
    // The limit is now 5901 - 900 = 5001, above the lastAccess of 5000. The look at 5800 did not
    // count as use.
    g_now = 5901;
    EXPECT_EQ(LookupWebSession(&manager, id.c_str(), 0), nullptr);

    WebSession* t = Login("b");
    std::string other = t->id;
    // The second session was made at 5901, so at 6800 it is 899 seconds old and still there to be
    // refreshed.
    g_now = 6800;
    ASSERT_NE(LookupWebSession(&manager, other.c_str(), 1), nullptr);
    EXPECT_EQ(t->lastAccess, 6800u);
    // The limit is 6700. The refresh at 6800 keeps the session; its creation time of 5901 alone
    // would not.
    g_now = 7600;
    EXPECT_NE(LookupWebSession(&manager, other.c_str(), 0), nullptr);
}

TEST_F(SessionsTest, AFullTableRefusesUntilASessionExpiresThenReusesItsSlot) {
    std::vector<std::string> ids;
    for (int i = 0; i < 16; ++i) {
        // One second apart, so the first session is the oldest by itself and can lapse alone.
        g_now = 5000 + static_cast<uint32_t>(i);
        WebSession* s = Login("user" + std::to_string(i));
        ASSERT_NE(s, nullptr) << i;
        ids.push_back(s->id);
    }
    ExpectSorted();
    // All sessions have the same permission set, so none gives way, and at 5015 none has expired.
    EXPECT_EQ(Login("seventeenth"), nullptr) << "a 17th session while 16 are live";
    EXPECT_EQ(manager.count, 16u);

    // Keep all but the first alive, then let the first one lapse.
    g_now = 5800;
    // The refresh moves these fifteen to 5800; the first stays at 5000.
    for (size_t i = 1; i < ids.size(); ++i) ASSERT_NE(LookupWebSession(&manager, ids[i].c_str(), 1), nullptr);
    // The limit becomes 5001, which just the first session falls below. The log-in takes its place
    // and the count stays at 16.
    g_now = 5901;
    WebSession* reused = Login("late");
    ASSERT_NE(reused, nullptr);
    EXPECT_TRUE(sink.waitForText(TextFormat(SESSION_MSG_EXPIRING, SessionFingerprintOf(ids[0]).c_str())));
    EXPECT_FALSE(sink.contains(ids[0])) << "no log line carries the id";
    EXPECT_EQ(manager.count, 16u);
    EXPECT_EQ(std::string(reused->username), "late");
    EXPECT_EQ(LookupWebSession(&manager, ids[0].c_str(), 0), nullptr);
    for (size_t i = 1; i < ids.size(); ++i) EXPECT_NE(LookupWebSession(&manager, ids[i].c_str(), 0), nullptr) << i;
    ExpectSorted();
}

// Who gives way to a log-in: the user's own least recently used session
// once it holds four, else the least recently used session of a lower set
// when the table is full; a table of the same or higher sets refuses.
TEST_F(SessionsTest, ALogInEndsTheLeastRecentlyUsedSessionItMayDisplace) {
    struct Open {
        // usedAt is never put on the clock. It just sorts the refreshing lookups below, so rows
        // may use any distinct numbers.
        uint32_t userId, permissionId, usedAt;  // usedAt: rank in the order of use
    };
    struct Case {
        const char* what;
        std::vector<Open> table;
        Open login;
        int ended;  // index into table, -1: none
        bool created;
        const char* reason;
    };
    // Builds n sessions of one set for consecutive users, with rising use, so the first entry is
    // the least recently used.
    auto many = [](uint32_t n, uint32_t permissionId, uint32_t firstUser, uint32_t firstUse) {
        std::vector<Open> table;
        for (uint32_t i = 0; i < n; ++i) table.push_back({firstUser + i, permissionId, firstUse + i});
        return table;
    };
    // Indexes 0 to 5 hold set 500 used from 5100, 6 to 10 set 300 from 5000, and 11 to 15 set 100
    // from 5200. A log-in with 300 can displace just set 100 and ends index 11. One with 500 may
    // displace both lower sets and ends index 6, the earliest use among them, although set 100 is
    // lower.
    std::vector<Open> mixed = many(6, 500, 1, 5100);
    for (const Open& o : many(5, 300, 20, 5000)) mixed.push_back(o);
    for (const Open& o : many(5, 100, 40, 5200)) mixed.push_back(o);
    const Case cases[] = {
        {"a fifth session of one user", {{7, 100, 5300}, {7, 100, 5100}, {7, 100, 5400}, {7, 100, 5200}}, {7, 100, 0},
         1, true, SESSION_END_USER_LIMIT},
        {"four of one user are allowed", {{7, 100, 5300}, {7, 100, 5100}, {7, 100, 5400}}, {7, 100, 0}, -1, true,
         nullptr},
        {"another user's sessions do not count", {{7, 100, 5300}, {7, 100, 5100}, {7, 100, 5400}, {7, 100, 5200}},
         {8, 100, 0}, -1, true, nullptr},
        {"a full table of monitors gives way to an operator", many(16, 100, 1, 5000), {99, 300, 0}, 0, true,
         SESSION_END_HIGHER_SET},
        {"a full table of monitors gives way to the administrator", many(16, 100, 1, 5000), {99, 500, 0}, 0, true,
         SESSION_END_HIGHER_SET},
        {"the lowest set's least recently used goes first", mixed, {99, 300, 0}, 11, true, SESSION_END_HIGHER_SET},
        {"the administrator displaces an operator used earlier than any monitor", mixed, {99, 500, 0}, 6, true,
         SESSION_END_HIGHER_SET},
        {"a full table of the same set refuses", many(16, 300, 1, 5000), {99, 300, 0}, -1, false, nullptr},
        {"a full table of higher sets refuses", many(16, 500, 1, 5000), {99, 100, 0}, -1, false, nullptr},
    };
    for (const Case& c : cases) {
        DestroySessionManager(&manager);
        ASSERT_EQ(InitSessionManager(&manager, 16, 900), 1);
        manager.uptime = TestClock;
        // All in one second of uptime: the order of use decides.
        std::vector<std::string> ids;
        for (const Open& o : c.table) {
            // Sessions are made in table order, which differs from the order of use in some rows,
            // so creation order alone would pick the wrong one there.
            WebSession* s = CreateWebSession(&manager, o.userId, ("u" + std::to_string(o.userId)).c_str(), o.permissionId);
            ASSERT_NE(s, nullptr) << c.what;
            ids.push_back(s->id);
        }
        std::vector<size_t> byUse;
        for (size_t i = 0; i < c.table.size(); ++i) byUse.push_back(i);
        std::sort(byUse.begin(), byUse.end(),
                  [&](size_t a, size_t b) { return c.table[a].usedAt < c.table[b].usedAt; });
        // The clock stands still here, so lastAccess is equal for all sessions. The manager has to
        // tell them apart by the order of these lookups, not by their time.
        for (size_t i : byUse) ASSERT_NE(LookupWebSession(&manager, ids[i].c_str(), 1), nullptr);
        WebSession* made = CreateWebSession(&manager, c.login.userId, "newcomer", c.login.permissionId);
        EXPECT_EQ(made != nullptr, c.created) << c.what;
        // These lookups don't refresh, so checking leaves the order of use alone. An ended of -1
        // matches no index, and then each session must still be found.
        for (size_t i = 0; i < ids.size(); ++i)
            EXPECT_EQ(LookupWebSession(&manager, ids[i].c_str(), 0) == nullptr, static_cast<int>(i) == c.ended)
                << c.what << ": session " << i;
        // reason is null in the rows where nothing is ended, so ended is a valid index inside this
        // block.
        if (c.reason) {
            const Open& gone = c.table[static_cast<size_t>(c.ended)];
            EXPECT_TRUE(sink.waitForText(TextFormat(SESSION_MSG_ENDED,
                                                    SessionFingerprintOf(ids[static_cast<size_t>(c.ended)]).c_str(),
                                                    ("u" + std::to_string(gone.userId)).c_str(), c.reason)))
                << c.what;
        }
        EXPECT_LE(manager.count, 16u);
        ExpectSorted();
    }
}

TEST_F(SessionsTest, DeleteKeepsTheTableSortedAndIgnoresUnknownIds) {
    WebSession* only = Login("only");
    std::string id = only->id;
    // An id of the right length that belongs to no session: the delete must leave the count at 1.
    DeleteWebSession(&manager, "0000000000000000000000");
    EXPECT_EQ(manager.count, 1u);
    DeleteWebSession(&manager, id.c_str());
    EXPECT_EQ(manager.count, 0u);
    EXPECT_EQ(LookupWebSession(&manager, id.c_str(), 0), nullptr);

    std::vector<std::string> ids;
    // Ids are copied at once, as later deletes may free the records. They are generated, so the
    // order of creation says nothing about the places in the sorted table.
    for (int i = 0; i < 6; ++i) ids.push_back(Login("u" + std::to_string(i))->id);
    DeleteWebSession(&manager, ids[2].c_str());
    DeleteWebSession(&manager, ids[4].c_str());
    EXPECT_EQ(manager.count, 4u);
    ExpectSorted();
    for (int i : {0, 1, 3, 5}) EXPECT_NE(LookupWebSession(&manager, ids[i].c_str(), 0), nullptr) << i;
}

// A record that a handler holds neither moves nor changes owner: logins
// and deletes around it leave it as it was.
TEST_F(SessionsTest, AHeldRecordNeverMovesOrChangesOwner) {
    // Acquire marks the record as in use, and each hold has to be paired with ReleaseWebSession.
    WebSession* held = AcquireWebSession(&manager, Login("holder", 100)->id, 1);
    ASSERT_NE(held, nullptr);
    std::string id = held->id;
    // Fifteen more log-ins fill the table to 16. Each is sorted in by id, yet the held pointer
    // must stay good, so sorting may move table entries but not records.
    for (int i = 0; i < 15; ++i) Login("other" + std::to_string(i));
    EXPECT_EQ(LookupWebSession(&manager, id.c_str(), 0), held) << "sorting moved no record";

    // Deleted while held: gone from the table, record intact until released.
    DeleteWebSession(&manager, id.c_str());
    EXPECT_EQ(LookupWebSession(&manager, id.c_str(), 0), nullptr);
    // The table was full before the delete. The new session needs another record, since the
    // deleted one is still held.
    EXPECT_NE(Login("newcomer"), nullptr) << "its table entry is free for a login";
    EXPECT_EQ(std::string(held->id), id);
    EXPECT_EQ(std::string(held->username), "holder");
    ReleaseWebSession(&manager, held);
    // The release, not the delete, is what makes the record free for reuse.
    EXPECT_EQ(held->state, SESSION_FREE);

    // Expired while held: a login takes its table entry, not its record.
    DestroySessionManager(&manager);
    ASSERT_EQ(InitSessionManager(&manager, 2, 900), 1);
    manager.uptime = TestClock;
    g_now = 5000;
    WebSession* first = AcquireWebSession(&manager, Login("first")->id, 1);
    Login("second");
    // The limit is 5100, so both sessions of this table of two have lapsed and the log-in finds
    // room.
    g_now = 6000;
    WebSession* fresh = Login("third");
    ASSERT_NE(fresh, nullptr);
    // Reusing the held record would change its owner under the handler, so the new session must
    // live in a different one.
    EXPECT_NE(fresh, first);
    EXPECT_EQ(std::string(first->username), "first");
    ReleaseWebSession(&manager, first);
}

TEST_F(SessionsTest, SubscriptionsReplaceSameClientOrLapsedEntriesAndHoldEight) {
    WebSession* s = Login("subscriber");
    std::set<uint32_t> lapsed;
    // Returns 0 for clients in lapsed and 1 for the others. The set arrives through the context
    // pointer, since the callback captures nothing.
    auto alive = [](void* context, const char*, uint32_t clientId) {
        return static_cast<std::set<uint32_t>*>(context)->count(clientId) ? 0 : 1;
    };
    for (uint32_t client = 1; client <= 8; ++client) {
        Subscription sub{};
        sub.clientId = client;
        EXPECT_EQ(AddSubscriptionToSession(s, &sub, alive, &lapsed), 1);
    }
    // The list is full with eight entries, yet a known client id still succeeds: it overwrites its
    // own entry, so the count stays at 8 and the new mask is found.
    Subscription again{};
    again.clientId = 3;
    again.livePortsMask = 0xF;
    EXPECT_EQ(AddSubscriptionToSession(s, &again, alive, &lapsed), 1) << "same client id replaces";
    EXPECT_EQ(s->subscriptionCount, 8);
    EXPECT_EQ(FindSessionSubscription(s, 3)->livePortsMask, 0xFu);

    Subscription ninth{};
    ninth.clientId = 9;
    // All eight clients are alive, so there is no entry to give up and the result is 0.
    EXPECT_EQ(AddSubscriptionToSession(s, &ninth, alive, &lapsed), 0) << "full";
    // Once client 5 is reported as gone, the same call succeeds and client 9 takes that entry.
    lapsed.insert(5);
    EXPECT_EQ(AddSubscriptionToSession(s, &ninth, alive, &lapsed), 1) << "a lapsed entry is overwritten";
    EXPECT_EQ(FindSessionSubscription(s, 5), nullptr);
    EXPECT_NE(FindSessionSubscription(s, 9), nullptr);

    RemoveSessionSubscription(s, 1);
    EXPECT_EQ(s->subscriptionCount, 7);
    // The later entries close the gap: with client 1 removed, client 2 is first. An unknown id
    // such as 77 changes nothing.
    EXPECT_EQ(s->subscriptions[0].clientId, 2u);
    RemoveSessionSubscription(s, 77);
    EXPECT_EQ(s->subscriptionCount, 7);
}

// A plain TEST, because the fixture would initialise the manager. It sets up its own log to catch
// the message.
TEST(SessionsUninitialised, CreateLogsAndLookupsFailQuietly) {
    tavixtest::TempRoot root;
    tavixtest::LogSink sink;
    ASSERT_EQ(InitializeLog("sessions_test", nullptr), 1);
    SessionManager manager{};
    EXPECT_EQ(CreateWebSession(&manager, 1, "a", 500), nullptr);
    EXPECT_TRUE(sink.waitForText("Session manager not initialized"));
    EXPECT_EQ(LookupWebSession(&manager, "x", 1), nullptr);
    // Nothing to compare here: the check is that the call returns on a manager that was only
    // zeroed.
    DeleteWebSession(&manager, "x");
}

}  // namespace
