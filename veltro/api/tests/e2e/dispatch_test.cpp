// dispatch_test.cpp - the REST dispatch behind the appliance's nginx: the
// service's route tree, session table and operations registry in the test
// process, reached over HTTP with sessions made directly in the table.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app_context.h"
#include "veltro_root.h"

using namespace tavixtest;

namespace {

uint32_t g_now = 5000;
uint32_t TestClock() { return g_now; }

// Without the long-poll hub, on the test's clock.
class DispatchTest : public VeltroInProcess {
protected:
    bool WithHub() override { return false; }
    // Each test starts at the same time, also when one process runs them
    // again.
    void PrepareContext() override {
        g_now = 5000;
        context->sessions.uptime = TestClock;
    }
    void SetUp() override {
        g_now = 5000;  // every case's sessions are made at the same time
        VeltroInProcess::SetUp();
        if (HasFatalFailure()) return;
        for (uint32_t set : {100u, 200u, 300u, 500u}) {
            cookies[set] = Session(set);
            ASSERT_FALSE(cookies[set].empty());
        }
    }

    // Here each request gives all its header lines.
    HttpResult Send(const std::string& method, const std::string& path, std::vector<std::string> headers = {},
                    const std::string& body = {}) {
        return Request(method, path, {}, body, std::move(headers));
    }
    std::string Cookie(uint32_t set) { return cookies[set]; }

    std::map<uint32_t, std::string> cookies;
};

// The value of a header line of the reply; "" when it is missing.
std::string HeaderLine(const std::string& headers, const std::string& name) {
    size_t at = headers.find("\n" + name + ": ");
    if (at == std::string::npos) return "";
    at += name.size() + 3;
    size_t end = headers.find_first_of("\r\n", at);
    return headers.substr(at, end == std::string::npos ? std::string::npos : end - at);
}


// Each row: method, path, who asks (0 no cookie, 1 a bad cookie, else the
// permission set), status, and the body when it matters.
TEST_F(DispatchTest, RoutesSessionsAndPermissions) {
    struct Case {
        const char* method;
        const char* path;
        uint32_t who;
        int status;
        const char* body;
    } cases[] = {
        {"GET", "/api/", 0, 404, ""},
        // nginx sends "/api" to "/api/" (its location has the slash), and
        // veltro answers that 404.
        {"GET", "/api", 0, 301, nullptr},
        {"GET", "/api/nothing", 500, 404, ""},
        {"GET", "/api/counts/live", 500, 404, ""},
        {"GET", "/api/alerts", 0, 403, ""},
        {"GET", "/api/alerts", 1, 403, ""},
        {"GET", "/api/alerts", 100, 403, ""},
        {"GET", "/api/alerts", 300, 200, "[]"},
        {"GET", "/api/alerts/", 300, 200, "[]"},
        {"GET", "/api/alerts//x", 300, 200, "[]"},
        {"DELETE", "/api/alerts/4", 300, 200, nullptr},
        // The filters handlers are built: an id that is not a number and an
        // empty body are theirs to refuse.
        {"GET", "/api/filters/x", 100, 404, ""},
        {"POST", "/api/filters", 100, 403, ""},
        {"POST", "/api/filters", 300, 403, ""},
        {"POST", "/api/filters", 500, 400, ""},
        {"GET", "/api/filters", 200, 403, ""},
        {"GET", "/api/subscriptions", 200, 200, "[]"},
        {"GET", "/api/subscriptions", 0, 403, ""},
        {"GET", "/api/permissionSets", 200, 200, nullptr},
        {"PUT", "/api/time", 100, 403, ""},
        // The time handler is built: an empty body is its to refuse.
        {"PUT", "/api/time", 300, 400, ""},
        {"GET", "/api/bpfConstants", 0, 200, nullptr},
        {"GET", "/api/bpfParser", 500, 405, ""},
        {"POST", "/api/alerts", 500, 405, ""},
        {"HEAD", "/api/alerts", 500, 405, nullptr},
        // The layouts handlers are built: read access reaches them, and this
        // root has no active layout.
        {"GET", "/api/layouts/active", 100, 404, nullptr},
        // Built too: this process has no device handle to ask.
        {"GET", "/api/power", 300, 404, ""},
        {"DELETE", "/api/login", 0, 200, "{\"status\":\"ok\"}"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> headers;
        if (c.who == 1) headers.push_back("Cookie: SessionId=0123456789abcdef012345");
        if (c.who >= 100) headers.push_back(Cookie(c.who));
        HttpResult r = Send(c.method, c.path, headers);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " as " << c.who << "\n" << r.headers;
        if (c.body) {
            EXPECT_EQ(r.body, c.body) << c.method << " " << c.path << " as " << c.who;
        }
    }
}

TEST_F(DispatchTest, OptionsAnswersTheAllowedMethods) {
    struct Case {
        const char* path;
        uint32_t who;
        int status;
        const char* allow;
    } cases[] = {
        {"/api/filters", 100, 200, "GET"},
        {"/api/filters", 500, 200, "GET, POST"},
        {"/api/alerts", 0, 401, nullptr},
        {"/api/alerts", 100, 403, nullptr},
        {"/api/alerts", 300, 200, "GET, DELETE"},
        {"/api/login", 0, 200, "GET, POST, DELETE"},
        {"/api/subscriptions", 0, 401, nullptr},
        {"/api/operations/restart", 500, 200, "GET, POST, PUT, DELETE"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> headers;
        if (c.who) headers.push_back(Cookie(c.who));
        HttpResult r = Send("OPTIONS", c.path, headers);
        EXPECT_EQ(r.status, c.status) << c.path << " as " << c.who << "\n" << r.headers;
        if (c.allow) {
            EXPECT_EQ(HeaderLine(r.headers, "Allow"), c.allow) << c.path << "\n" << r.headers;
        }
    }
}

TEST_F(DispatchTest, AnExpiredSessionIsRefused) {
    g_now = 5000 + WEB_DEFAULT_SESSION_SECONDS;
    EXPECT_EQ(Send("GET", "/api/limits", {Cookie(100)}).status, 200) << "idle for exactly the time-out";
    g_now = 5000 + 2 * WEB_DEFAULT_SESSION_SECONDS + 1;
    EXPECT_EQ(Send("GET", "/api/limits", {Cookie(100)}).status, 403);
    EXPECT_EQ(Send("GET", "/api/permissionSets", {Cookie(100)}).status, 403);
    EXPECT_EQ(Send("OPTIONS", "/api/limits", {Cookie(100)}).status, 401) << "as without a session";
}

// With the time-out switch on, polling alone does not keep a session.
TEST_F(DispatchTest, ALongPollRefreshesTheSessionOnlyWithTheTimeoutSwitchOff) {
    std::string id = Cookie(200).substr(std::strlen("Cookie: SessionId="));
    WebSession* session = LookupWebSession(&context->sessions, id.c_str(), 0);
    ASSERT_NE(session, nullptr);
    g_now = 5100;
    EXPECT_EQ(Send("GET", "/api/longpoll/5", {Cookie(200)}).status, 404);
    EXPECT_EQ(session->lastAccess, 5000u);
    EXPECT_EQ(Send("GET", "/api/subscriptions", {Cookie(200)}).status, 200);
    EXPECT_EQ(session->lastAccess, 5100u);
    context->auth.cfgFlags = 0;
    g_now = 5200;
    EXPECT_EQ(Send("GET", "/api/longpoll/5", {Cookie(200)}).status, 404);
    EXPECT_EQ(session->lastAccess, 5200u);
}

TEST_F(DispatchTest, AStateChangeFromAnotherOriginIsRefused) {
    struct Case {
        const char* method;
        const char* origin;  // nullptr: no Origin header
        int status;
    } cases[] = {
        // Requests arrive over TLS: the page's origin is the https one.
        {"POST", nullptr, 400},
        {"POST", "Origin: https://localhost", 400},
        {"POST", "Origin: http://localhost", 403},
        {"POST", "Origin: https://evil.example", 403},
        {"POST", "Origin: http://evil.example", 403},
        {"POST", "Origin: http://localhost.evil.example", 403},
        {"POST", "Origin: null", 403},
        {"DELETE", "Origin: http://evil.example", 403},
        {"GET", "Origin: http://evil.example", 404},
    };
    for (const Case& c : cases) {
        std::vector<std::string> headers = {Cookie(500)};
        if (c.origin) headers.push_back(c.origin);
        const char* path = std::strcmp(c.method, "GET") == 0 ? "/api/filters/x" : "/api/filters/3";
        if (std::strcmp(c.method, "POST") == 0) path = "/api/filters";
        EXPECT_EQ(Send(c.method, path, headers).status, c.status) << c.method << " " << (c.origin ? c.origin : "-");
    }
}

TEST_F(DispatchTest, OperationsRegistry) {
    HttpResult list = Send("GET", "/api/operations", {Cookie(300)});
    EXPECT_EQ(list.status, 200);
    EXPECT_EQ(list.body,
              "{\"applyFirmware\":{\"options\":[\"get\"]},\"factoryReset\":{\"options\":[\"get\",\"post\"]},"
              "\"restart\":{\"options\":[\"get\",\"post\"]},\"restartNetworking\":{\"options\":[\"get\",\"post\"]}}");
    EXPECT_EQ(Send("GET", "/api/operations", {Cookie(100)}).status, 403);
    EXPECT_EQ(Send("GET", "/api/operations/restart", {Cookie(500)}).body, "{\"name\":\"restart\",\"state\":0}")
        << "through RestartStatus";
    EXPECT_EQ(Send("POST", "/api/operations/foo", {Cookie(500)}).status, 404);
    for (const char* name : {"applyFirmware", "factoryReset", "restart", "restartNetworking"})
        EXPECT_EQ(Send("PUT", std::string("/api/operations/") + name, {Cookie(500)}).status, 405) << name;

    g_pRestOperations[0]->state = OPERATION_RUNNING;
    list = Send("GET", "/api/operations", {Cookie(500)});
    EXPECT_EQ(list.body.substr(0, 40), "{\"applyFirmware\":{\"options\":[\"get\"]},\"fa");
    EXPECT_EQ(Send("POST", "/api/operations/applyFirmware", {Cookie(500)}).status, 405);
    EXPECT_EQ(Send("DELETE", "/api/operations/applyFirmware", {Cookie(500)}).status, 405) << "no cancel";
    g_pRestOperations[0]->state = 0;
    EXPECT_EQ(Send("POST", "/api/operations/applyFirmware", {Cookie(500)}).status, 405) << "no firmware pending";
}

}  // namespace
