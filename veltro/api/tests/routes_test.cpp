// routes_test.cpp - the route table row by row, routing through the tree,
// and which methods each permission set may use.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "rest_handlers.h"

namespace {

// Every handler the table may name, by name.
const std::map<RestHandler, std::string>& HandlerNames() {
    // The map is built on the first call and shared afterwards. NAMED stringizes the identifier it
    // registers, so a handler and its printed name cannot drift apart. A handler newly used in the
    // route table has to be added here too, or Name reports it as unknown.
    static const std::map<RestHandler, std::string> names = {
#define NAMED(h) {h, #h}
        NAMED(GetAlertsHandler), NAMED(DeleteAlertsHandler), NAMED(GetAlertHandler),
        NAMED(DeleteAlertHandler), NAMED(GetBackupHandler), NAMED(PostBackupHandler),
        NAMED(GetBpfConstantsHandler), NAMED(PutBpfParserHandler), NAMED(PutBpfSerializerHandler),
        NAMED(GetLivePortCountsHandler), NAMED(GetLivePortCountHandler), NAMED(GetLiveSysmonCountsHandler),
        NAMED(GetCumulativePortCountsHandler), NAMED(DeleteCumulativePortCountsHandler), NAMED(GetCumulativePortCountHandler),
        NAMED(DeleteCumulativePortCountHandler), NAMED(GetEulaHandler), NAMED(PutEulaHandler),
        NAMED(PostFactoryCleanHandler), NAMED(GetFiltersHandler), NAMED(PostFiltersHandler),
        NAMED(GetFilterHandler), NAMED(PutFilterHandler), NAMED(DeleteFilterHandler),
        NAMED(GetFirmwareHandler), NAMED(PostFirmwareHandler), NAMED(GetGroupsHandler),
        NAMED(PostGroupsHandler), NAMED(GetGroupHandler), NAMED(PutGroupHandler),
        NAMED(DeleteGroupHandler), NAMED(GetLayoutsHandler), NAMED(PostLayoutsHandler),
        NAMED(GetActiveLayoutHandler), NAMED(PutActiveLayoutHandler), NAMED(GetLayoutHandler),
        NAMED(PutLayoutHandler), NAMED(DeleteLayoutHandler), NAMED(GetLimitsHandler),
        NAMED(GetLogsHandler), NAMED(GetAllLogsHandler), NAMED(GetCurrentLogHandler),
        NAMED(GetLogHandler), NAMED(GetLoginHandler), NAMED(PostLoginHandler),
        NAMED(DeleteLoginHandler), NAMED(GetLongPollHandler), NAMED(GetNetworkInfoHandler),
        NAMED(GetOxmsKeyHandler), NAMED(UploadOxmsKeyHandler), NAMED(OperationsHandler),
        NAMED(GetPermissionSetsHandler), NAMED(GetPowerHandler), NAMED(PutPowerHandler),
        NAMED(GetRulesHandler), NAMED(PostRuleHandler), NAMED(GetRuleHandler),
        NAMED(PutRuleHandler), NAMED(DeleteRuleHandler), NAMED(GetSettingsHandler),
        NAMED(GetAuthSettingsHandler), NAMED(PutAuthSettingsHandler), NAMED(GetGeneralSettingsHandler),
        NAMED(PutGeneralSettingsHandler), NAMED(GetLogSettingsHandler), NAMED(PutLogSettingsHandler),
        NAMED(GetNetworkSettingsHandler), NAMED(PutNetworkSettingsHandler), NAMED(GetSnapshotHandler),
        NAMED(GetSubscriptionsHandler), NAMED(PostSubscriptionHandler), NAMED(GetSubscriptionHandler),
        NAMED(PutSubscriptionHandler), NAMED(DeleteSubscriptionHandler), NAMED(GetTimeHandler),
        NAMED(PutTimeHandler), NAMED(GetUsersHandler), NAMED(PostUserHandler),
        NAMED(GetRemoteUsersHandler), NAMED(PostRemoteUsersHandler), NAMED(GetUserHandler),
        NAMED(PutUserHandler), NAMED(DeleteUserHandler),
#undef NAMED
    };
    return names;
}

// Turns a table cell into the text used in kExpected. A null handler gives "-", the mark for a
// method the route does not serve. A handler missing from the map gives "?", which matches no
// expected cell, so the row fails instead of passing unnoticed.
std::string Name(RestHandler h) {
    if (!h) return "-";
    auto it = HandlerNames().find(h);
    return it == HandlerNames().end() ? "?" : it->second;
}

// One expected row of the route table. Handlers are held as text rather than pointers, so a
// mismatch prints two readable names.
struct ExpectedRoute {
    const char* uri;
    const char* get;
    const char* post;
    const char* put;
    const char* del;
    // 0 opens the route to callers without a session and 1 to any session. Other values hold one
    // hex digit per permission set, with bit 1 for reading and bit 2 for writing: bits 4-7 for set
    // 100, 8-11 for set 300, 12-15 for set 500. So 0x3110 lets 100 and 300 read, and 500 read and
    // write.
    uint32_t access;
    // 1 in the longpoll row and 0 in the others.
    uint32_t flags;
};

// The route table as the service must have it: path, handler per method,
// access value, flags, in table order.
const ExpectedRoute kExpected[] = {
    {"alerts", "GetAlertsHandler", "-", "-", "DeleteAlertsHandler", 0x3300, 0},
    {"alerts/${alertId}", "GetAlertHandler", "-", "-", "DeleteAlertHandler", 0x3300, 0},
    {"backup", "GetBackupHandler", "PostBackupHandler", "-", "-", 0x3300, 0},
    {"bpfConstants", "GetBpfConstantsHandler", "-", "-", "-", 0, 0},
    {"bpfParser", "-", "-", "PutBpfParserHandler", "-", 1, 0},
    {"bpfSerializer", "-", "-", "PutBpfSerializerHandler", "-", 1, 0},
    {"counts/live/ports", "GetLivePortCountsHandler", "-", "-", "-", 0x3330, 0},
    {"counts/live/ports/${id}", "GetLivePortCountHandler", "-", "-", "-", 0x3330, 0},
    {"counts/live/sysmon", "GetLiveSysmonCountsHandler", "-", "-", "-", 0x3330, 0},
    {"counts/cumulative/ports", "GetCumulativePortCountsHandler", "-", "-", "DeleteCumulativePortCountsHandler", 0x3330, 0},
    {"counts/cumulative/ports/${id}", "GetCumulativePortCountHandler", "-", "-", "DeleteCumulativePortCountHandler", 0x3330, 0},
    {"eula", "GetEulaHandler", "-", "PutEulaHandler", "-", 0, 0},
    {"factoryClean", "-", "PostFactoryCleanHandler", "-", "-", 0x3300, 0},
    {"filters", "GetFiltersHandler", "PostFiltersHandler", "-", "-", 0x3110, 0},
    {"filters/${filterId}", "GetFilterHandler", "-", "PutFilterHandler", "DeleteFilterHandler", 0x3110, 0},
    {"firmware", "GetFirmwareHandler", "PostFirmwareHandler", "-", "-", 0x3300, 0},
    {"groups", "GetGroupsHandler", "PostGroupsHandler", "-", "-", 0x3300, 0},
    {"groups/${groupId}", "GetGroupHandler", "-", "PutGroupHandler", "DeleteGroupHandler", 0x3300, 0},
    {"layouts", "GetLayoutsHandler", "PostLayoutsHandler", "-", "-", 0x3110, 0},
    {"layouts/active", "GetActiveLayoutHandler", "-", "PutActiveLayoutHandler", "-", 0x3110, 0},
    {"layouts/${layoutId}", "GetLayoutHandler", "-", "PutLayoutHandler", "DeleteLayoutHandler", 0x3110, 0},
    {"limits", "GetLimitsHandler", "-", "-", "-", 0x1110, 0},
    {"logs", "GetLogsHandler", "-", "-", "-", 0x3300, 0},
    {"logs/all", "GetAllLogsHandler", "-", "-", "-", 0x3300, 0},
    {"logs/current", "GetCurrentLogHandler", "-", "-", "-", 0x3300, 0},
    {"logs/${idx}", "GetLogHandler", "-", "-", "-", 0x3300, 0},
    {"login", "GetLoginHandler", "PostLoginHandler", "-", "DeleteLoginHandler", 0, 0},
    {"longpoll/${clientId}", "GetLongPollHandler", "-", "-", "-", 1, 1},
    {"networkInfo", "GetNetworkInfoHandler", "-", "-", "-", 0x1110, 0},
    {"oxmsKey", "GetOxmsKeyHandler", "UploadOxmsKeyHandler", "UploadOxmsKeyHandler", "-", 0x3300, 0},
    {"operations", "OperationsHandler", "-", "-", "-", 0x3300, 0},
    {"operations/${name}", "OperationsHandler", "OperationsHandler", "OperationsHandler", "OperationsHandler", 0x3300, 0},
    {"permissionSets", "GetPermissionSetsHandler", "-", "-", "-", 1, 0},
    {"power", "GetPowerHandler", "-", "PutPowerHandler", "-", 0x3300, 0},
    {"rules", "GetRulesHandler", "PostRuleHandler", "-", "-", 0x3110, 0},
    {"rules/${ruleId}", "GetRuleHandler", "-", "PutRuleHandler", "DeleteRuleHandler", 0x3110, 0},
    {"settings", "GetSettingsHandler", "-", "-", "-", 0x3300, 0},
    {"settings/authentication", "GetAuthSettingsHandler", "-", "PutAuthSettingsHandler", "-", 0x3300, 0},
    {"settings/general", "GetGeneralSettingsHandler", "-", "PutGeneralSettingsHandler", "-", 0x3300, 0},
    {"settings/log", "GetLogSettingsHandler", "-", "PutLogSettingsHandler", "-", 0x3300, 0},
    {"settings/network", "GetNetworkSettingsHandler", "-", "PutNetworkSettingsHandler", "-", 0x3300, 0},
    {"snapshot", "GetSnapshotHandler", "-", "-", "-", 0x1110, 0},
    {"subscriptions", "GetSubscriptionsHandler", "PostSubscriptionHandler", "-", "-", 1, 0},
    {"subscriptions/${clientId}", "GetSubscriptionHandler", "-", "PutSubscriptionHandler", "DeleteSubscriptionHandler", 1, 0},
    {"time", "GetTimeHandler", "-", "PutTimeHandler", "-", 0x3310, 0},
    {"users", "GetUsersHandler", "PostUserHandler", "-", "-", 0x3300, 0},
    {"users/remote", "GetRemoteUsersHandler", "PostRemoteUsersHandler", "-", "-", 0x3300, 0},
    {"users/${userId}", "GetUserHandler", "-", "PutUserHandler", "DeleteUserHandler", 0x3300, 0},
};

// Compares by position, so a row that moved fails as surely as one that changed. Adding a route
// means adding its row to kExpected at the same index.
TEST(RouteTable, EveryRowAsSpecifiedInOrder) {
    // This has to stop the test on a mismatch: the loop is bounded by the table's own count and
    // would index past the end of kExpected if the table were longer.
    ASSERT_EQ(g_nRestRoutesCount, sizeof kExpected / sizeof kExpected[0]);
    for (uint32_t i = 0; i < g_nRestRoutesCount; ++i) {
        const RestRoute& r = g_RestRoutes[i];
        const ExpectedRoute& e = kExpected[i];
        // Puts the expected path into each failure message of this pass, as the checks below print
        // only the differing values.
        SCOPED_TRACE(e.uri);
        EXPECT_STREQ(r.uri, e.uri);
        EXPECT_EQ(Name(r.getHandler), e.get);
        EXPECT_EQ(Name(r.postHandler), e.post);
        EXPECT_EQ(Name(r.putHandler), e.put);
        EXPECT_EQ(Name(r.deleteHandler), e.del);
        EXPECT_EQ(r.permission, e.access);
        EXPECT_EQ(r.flags, e.flags);
    }
}

// Gives each test a fresh tree built from the real route table and frees it afterwards. The rows a
// lookup returns are the table's own, so tests can compare their addresses and the tree need not
// outlive the result.
class RoutingTest : public ::testing::Test {
protected:
    void SetUp() override { tree = BuildUriTree(g_RestRoutes, g_nRestRoutesCount); }
    void TearDown() override { FreeUriTree(tree); }
    UriTreeNode* tree = nullptr;
};

// Every row's own path reaches that row; a wildcard segment captures
// whatever stands in its place.
TEST_F(RoutingTest, EveryRowIsReachedByItsPath) {
    ASSERT_NE(tree, nullptr);
    // Builds a concrete path from each row's template and looks it up. Literal segments stay and
    // wildcards become v1, v2 and so on, so "counts/live/ports/${id}" is requested as
    // "counts/live/ports/v1" with one capture expected.
    for (uint32_t i = 0; i < g_nRestRoutesCount; ++i) {
        std::string path = g_RestRoutes[i].uri;
        std::string concrete;
        int wildcards = 0;
        for (size_t at = 0; at <= path.size();) {
            size_t slash = path.find('/', at);
            std::string segment = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
            if (!concrete.empty()) concrete += "/";
            // An empty segment would still be fine to test here, since index 0 of an empty
            // std::string reads as the terminating null character.
            if (segment[0] == '$') {
                concrete += "v" + std::to_string(++wildcards);
            } else {
                concrete += segment;
            }
            // The last segment has no slash after it, and this is where the loop ends.
            if (slash == std::string::npos) break;
            at = slash + 1;
        }
        UriParams params;
        // Comparing addresses proves that this very row was reached. Equal handlers would not, as
        // "operations" and "operations/${name}" share one for GET.
        EXPECT_EQ(LookupUri(tree, concrete.c_str(), &params), &g_RestRoutes[i]) << concrete;
        EXPECT_EQ(params.count, static_cast<uint32_t>(wildcards)) << concrete;
        // The rows have at most one wildcard, so checking the first capture covers them.
        if (wildcards) {
            EXPECT_STREQ(params.values[0], "v1");
        }
    }
}

// A walk that stops at an empty or over-long segment with path left over
// is marked, so a change is never handed to a parent of what it names; the
// end of the path and one trailing "/" are no leftover.
TEST_F(RoutingTest, AWalkThatStopsEarlyIsMarked) {
    // The cases sit on both sides of the segment limit: 63 characters are captured, while 64 end
    // the walk at the parent. The parent's route is still returned then, and only leftover tells
    // "alerts//7" from a plain "alerts". A single trailing slash leaves it 0, but a second one, as
    // in "filters/3//", sets it to 1.
    struct Case {
        std::string path;
        // With nullptr the returned route is not checked, only the leftover mark.
        const char* uri;
        uint32_t leftover;
    } cases[] = {
        {"alerts", "alerts", 0},
        {"alerts/", "alerts", 0},
        {"alerts/" + std::string(63, '7'), "alerts/${alertId}", 0},
        {"alerts//7", "alerts", 1},
        {"alerts/" + std::string(64, '7'), "alerts", 1},
        {"counts/cumulative/ports/" + std::string(70, '9'), "counts/cumulative/ports", 1},
        {"settings//general", "settings", 1},
        {"filters/3//", "filters/${filterId}", 1},
        {std::string(300, 'a'), nullptr, 1},
    };
    for (const Case& c : cases) {
        // Declared inside the loop so that a mark or capture from one case cannot carry over into
        // the next.
        UriParams params;
        const RestRoute* route = LookupUri(tree, c.path.c_str(), &params);
        if (c.uri) {
            ASSERT_NE(route, nullptr) << c.path;
            EXPECT_STREQ(route->uri, c.uri) << c.path;
        }
        EXPECT_EQ(params.leftover, c.leftover) << c.path;
    }
}

// A literal segment wins over a wildcard at the same level: "layouts/active" has its own row,
// while "layouts/7" is captured. Matching is case-sensitive, and a path that merely leads to other
// routes, such as "counts/live", has none itself. Going deeper than the tree, as "alerts/1/2"
// does, finds nothing, whereas the empty segment in "alerts//x" ends the walk at "alerts".
TEST_F(RoutingTest, PathsToRoutesAndCaptures) {
    struct Case {
        const char* path;
        const char* uri;  // nullptr: no route
        // The expected first capture; nullptr means that nothing may be captured.
        const char* capture;
    } cases[] = {
        {"layouts/active", "layouts/active", nullptr},
        {"layouts/7", "layouts/${layoutId}", "7"},
        {"users/remote", "users/remote", nullptr},
        {"users/12", "users/${userId}", "12"},
        {"logs/current", "logs/current", nullptr},
        {"logs/3", "logs/${idx}", "3"},
        {"counts/live", nullptr, nullptr},
        {"counts", nullptr, nullptr},
        {"counts/live/ports/5", "counts/live/ports/${id}", "5"},
        {"alerts//x", "alerts", nullptr},
        {"alerts/1/2", nullptr, nullptr},
        {"Alerts", nullptr, nullptr},
        {"nothing", nullptr, nullptr},
        {"operations/restart", "operations/${name}", "restart"},
    };
    for (const Case& c : cases) {
        UriParams params;
        const RestRoute* route = LookupUri(tree, c.path, &params);
        // A case without a route ends here, before the checks that read the route.
        if (!c.uri) {
            EXPECT_EQ(route, nullptr) << c.path;
            continue;
        }
        ASSERT_NE(route, nullptr) << c.path;
        EXPECT_STREQ(route->uri, c.uri) << c.path;
        // The exact count matters: a literal match must not leave behind a capture from a wildcard
        // beside it.
        EXPECT_EQ(params.count, c.capture ? 1u : 0u) << c.path;
        if (c.capture) {
            EXPECT_STREQ(params.values[0], c.capture) << c.path;
        }
    }
}

// The same length limit seen through the route alone: 64 characters fall back to "alerts", and
// dropping one with substr(1) makes the segment fit the wildcard.
TEST_F(RoutingTest, SegmentsOfSixtyFourCharactersEndTheWalk) {
    std::string longSegment(64, 'x');
    UriParams params;
    EXPECT_STREQ(LookupUri(tree, ("alerts/" + longSegment).c_str(), &params)->uri, "alerts");
    EXPECT_STREQ(LookupUri(tree, ("alerts/" + longSegment.substr(1)).c_str(), &params)->uri, "alerts/${alertId}");
    // The node exists because longer routes pass through it, but it has no row of its own.
    // "settings" on the next line is both a row and the parent of others.
    EXPECT_EQ(FindUriNode(tree, "counts/live")->route, nullptr);
    EXPECT_NE(FindUriNode(tree, "settings"), nullptr);
}

// Three captures are the limit. Both templates share their first three wildcards, so "a/1/2/3"
// must still reach the second row although the longer one was added first, and the fourth segment
// must give no route rather than fall back to the shorter row. The handler is there only to fill
// the GET cell and is not called.
TEST(RouteTree, AFourthCaptureIsRefused) {
    static const RestRoute deep[] = {{"a/${b}/${c}/${d}/${e}", PostLoginHandler, nullptr, nullptr, nullptr, 0, 0},
                                     {"a/${b}/${c}/${d}", PostLoginHandler, nullptr, nullptr, nullptr, 0, 0}};
    UriTreeNode* tree = BuildUriTree(deep, 2);
    UriParams params;
    EXPECT_EQ(LookupUri(tree, "a/1/2/3", &params), &deep[1]);
    EXPECT_EQ(LookupUri(tree, "a/1/2/3/4", &params), nullptr);
    FreeUriTree(tree);
}

// Finds a row by its template text, not by a request path, so wildcards are spelled out as in
// "operations/${name}". It does not go through the tree. Returns nullptr when no row has that
// text.
const RestRoute* Route(const char* uri) {
    for (uint32_t i = 0; i < g_nRestRoutesCount; ++i)
        if (std::strcmp(g_RestRoutes[i].uri, uri) == 0) return &g_RestRoutes[i];
    return nullptr;
}

// Methods allowed per permission set (0 = no session): OPTIONS answers.
TEST(RouteAccess, AllowedMethodsPerPermissionSet) {
    // The answer combines the row's handlers with its access value. Set 500 may write "filters",
    // but gets no PUT or DELETE there because the row has no handler for them. Set 200 has no
    // digit in the access value, so it gets nothing on "filters", yet GET and POST on
    // "subscriptions", whose value 1 asks only for a session.
    struct Case {
        const char* uri;
        uint32_t set;
        uint32_t allowed;
    } cases[] = {
        {"filters", 100, METHOD_GET},
        {"filters", 300, METHOD_GET},
        {"filters", 500, METHOD_GET | METHOD_POST},
        {"filters", 0, 0},
        {"filters", 200, 0},
        {"alerts", 100, 0},
        {"alerts", 300, METHOD_GET | METHOD_DELETE},
        {"time", 100, METHOD_GET},
        {"time", 300, METHOD_GET | METHOD_PUT},
        {"login", 0, METHOD_GET | METHOD_POST | METHOD_DELETE},
        {"subscriptions", 0, 0},
        {"subscriptions", 200, METHOD_GET | METHOD_POST},
        {"counts/live/ports", 100, METHOD_GET},
        {"operations/${name}", 500, METHOD_GET | METHOD_POST | METHOD_PUT | METHOD_DELETE},
        {"limits", 500, METHOD_GET},
    };
    for (const Case& c : cases) {
        const RestRoute* route = Route(c.uri);
        ASSERT_NE(route, nullptr) << c.uri;
        EXPECT_EQ(GetAllowedMethods(c.set, route), c.allowed) << c.uri << " set " << c.set;
    }
}

// The dispatch's check: GET reads, POST, PUT and DELETE write.
TEST(RouteAccess, EveryRouteAndMethodAgainstEverySet) {
    // Works out the expected answer from the access value alone and compares it with the check for
    // each route, set and method. Methods the row has no handler for are included, since
    // permission is decided apart from that.
    for (uint32_t i = 0; i < g_nRestRoutesCount; ++i) {
        const RestRoute* route = &g_RestRoutes[i];
        for (uint32_t set : {0u, 100u, 200u, 300u, 500u}) {
            WebSession session{};
            session.permissionId = set;
            // Set 0 stands for a caller without a session, passed as a null pointer rather than as
            // a session with permission 0.
            const WebSession* who = set ? &session : nullptr;
            for (HttpMethod m : {HTTP_GET, HTTP_POST, HTTP_PUT, HTTP_DELETE}) {
                bool expected;
                // The order of these branches matters. An open route must pass before the session
                // is looked at, and the value 1 must be handled before the bit test, which would
                // find none of the sets' bits in it and refuse.
                if (route->permission == 0) {
                    expected = true;
                } else if (!who) {
                    expected = false;
                } else if (route->permission == 1) {
                    expected = true;
                } else {
                    // 32 marks a set that has no digit, here 200. It is turned into an empty bit
                    // on the next line instead of being shifted by, as shifting a 32-bit value by
                    // 32 is undefined.
                    uint32_t shift = set == 100 ? 4 : set == 300 ? 8 : set == 500 ? 12 : 32;
                    // For set 300 and PUT this gives 2 << 8 = 0x200. An access value of 0x3300
                    // contains that bit and allows the change; 0x3110 does not, and leaves the set
                    // with reading only.
                    uint32_t bit = shift == 32 ? 0 : (m == HTTP_GET ? 1u : 2u) << shift;
                    expected = (route->permission & bit) != 0;
                }
                EXPECT_EQ(IsRouteAccessAllowed(route, who, m) != 0, expected)
                    << route->uri << " set " << set << " method " << m;
            }
        }
    }
}

}  // namespace
