// veltro_test.cpp - the veltro program behind nginx, on the real daemon and
// switch board in a temporary root: start-up, login, the session cookie,
// logout, and start-up failures.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <memory>
#include <regex>
#include <string>

#include "app_context.h"
#include "child_process.h"
#include "veltro_root.h"

using namespace tavixtest;

namespace {

// Runs the veltro program as a real process behind nginx and checks its replies, session cookie,
// log records and exit code. Every test begins with a root, a log sink and the web server, then
// brings up the daemon and the service itself, because the order matters: without the daemon the
// service ends with 255 and makes no socket. The process handles and the sink belong to the
// fixture, so a test changes the set-up by replacing or resetting them.
constexpr char kLogin[] = "{\"username\":\"admin\",\"password\":\"Secret-pw1\"}";

// Only nginx runs at the start, the agreement not yet accepted; each test
// starts the daemon and the service itself.
class VeltroTest : public VeltroAppliance {
protected:
    void SetUp() override {
        MakeRoot(false);
        ASSERT_TRUE(StartWebServer()) << failure;
    }
    // Here each request gives all its header lines.
    HttpResult Send(const std::string& method, const std::string& path, std::vector<std::string> headers = {},
                    const std::string& body = {}) {
        // Headers come before the body here, so a call with a body but no header lines passes {}
        // between them. The session cookie also travels in this list; without it /api/users
        // answers 403.
        return Request(method, path, {}, body, std::move(headers));
    }
};

TEST_F(VeltroTest, LoginGivesAStrictCookieThatWorksUntilLogout) {
    ASSERT_TRUE(StartDaemon()) << failure;
    ASSERT_TRUE(StartService()) << failure;
    // The line follows the socket's start.
    EXPECT_TRUE(WaitUntil([&] { return !veltro->standardOutput().empty(); }));
    EXPECT_EQ(veltro->standardOutput(), "Listening on /tmp/veltro.sock\n");
    EXPECT_TRUE(sink->waitForText("Error reading general config file")) << "no general.cfg: defaults";

    // The password is the right one, so the refusal can come only from the agreement.
    EXPECT_EQ(Send("POST", "/api/login", {}, kLogin).status, 503) << "the agreement is not accepted";
    // The service is already running when the file appears, and the next log-in gets 401 instead
    // of 503, so acceptance takes effect without a restart.
    root->writeFile("/var/hwconfig/.eula_accept", "3");

    EXPECT_EQ(Send("POST", "/api/login", {}, "{\"username\":\"admin\",\"password\":\"wrong\"}").status, 401);
    EXPECT_TRUE(sink->waitForText("admin(127.0.0.1) Authentication via web interface failed"));
    EXPECT_EQ(Send("POST", "/api/login", {}, "{\"username\":").status, 400);
    // Both refused origins come with the correct password, so 403 is due to the Origin line alone;
    // the https origin further down succeeds with the same body.
    EXPECT_EQ(Send("POST", "/api/login", {"Origin: https://evil.example"}, kLogin).status, 403);
    EXPECT_EQ(Send("POST", "/api/login", {"Origin: http://localhost"}, kLogin).status, 403) << "over TLS";

    // Plain HTTP only redirects: the password goes no further than nginx.
    HttpResult plain = PlainHttpExchange(nginx->httpPort(), HttpRequestText("POST", "/api/login", {}, kLogin));
    EXPECT_EQ(plain.status, 301) << plain.headers;
    EXPECT_EQ(HeaderValue(plain.headers, "Location"), "https://localhost:" + std::to_string(nginx->port()) + "/api/login");
    EXPECT_EQ(plain.headers.find("Set-Cookie"), std::string::npos) << plain.headers;

    HttpResult login = Send("POST", "/api/login", {"Origin: https://localhost"}, kLogin);
    ASSERT_EQ(login.status, 200) << login.headers;
    // The permission mask is looked up from set 500 instead of being written out, so a change to
    // that set does not break the comparison.
    EXPECT_EQ(login.body,
              "{\"status\":\"ok\",\"user\":{\"username\":\"admin\",\"desc\":\"Administrator\",\"id\":1,"
              "\"typeAndFlags\":5,\"permissionId\":500,\"permissions\":" +
                  std::to_string(LookupPermissionSet(500)) + ",\"groups\":[1]}}");
    std::smatch cookie;
    // The leading line break ties the match to the start of a header, and the closing group lets
    // no attribute follow Secure.
    ASSERT_TRUE(std::regex_search(login.headers, cookie,
                                  std::regex("\r\nSet-Cookie: SessionId=([0-9a-f]{22}); Path=/; HttpOnly; "
                                             "SameSite=Strict; Secure(\r|$)")))
        << login.headers;
    EXPECT_TRUE(sink->waitForText("admin(127.0.0.1) User logged in via web interface"));
    // Each matching record adds 1. The refused attempts and the redirected request must add
    // nothing, which leaves the 1 of the successful log-in.
    size_t sessions = 0;
    for (const auto& record : sink->records()) sessions += record.text().find("Created web session") != std::string::npos;
    EXPECT_EQ(sessions, 1u) << "the plain request made a session";
    std::string header = "Cookie: SessionId=" + cookie[1].str();

    EXPECT_EQ(Send("GET", "/api/users", {header}).status, 200) << "an administrator reaches the users resource";
    EXPECT_EQ(Send("GET", "/api/users").status, 403);
    EXPECT_EQ(Send("DELETE", "/api/login", {header}).body, "{\"status\":\"ok\"}");
    EXPECT_TRUE(sink->waitForText("admin(127.0.0.1) User logged out via web interface"));
    // The header is the one that got 200 before the logout, so the session itself must have ended
    // on the server.
    EXPECT_EQ(Send("GET", "/api/users", {header}).status, 403) << "the session is gone";
}

TEST_F(VeltroTest, ServesOnThePathGivenAndSurvivesSIGUSR2) {
    ASSERT_TRUE(StartDaemon()) << failure;
    veltro = std::make_unique<VeltroProcess>(VELTRO_PROGRAM, *root, std::vector<std::string>{"/tmp/other.sock"});
    ASSERT_TRUE(veltro->waitListening("/tmp/other.sock")) << veltro->standardError();
    EXPECT_TRUE(WaitUntil([&] { return !veltro->standardOutput().empty(); }));
    EXPECT_EQ(veltro->standardOutput(), "Listening on /tmp/other.sock\n");
    // A path on the command line replaces the default socket; it does not add a second one.
    EXPECT_FALSE(root->exists("/tmp/veltro.sock"));
    // The default action of SIGUSR2 and of SIGPIPE ends a process, so still listening and running
    // afterwards shows that the program does not leave them at their defaults.
    kill(veltro->pid(), SIGUSR2);
    kill(veltro->pid(), SIGPIPE);
    EXPECT_TRUE(veltro->waitListening("/tmp/other.sock", std::chrono::seconds(1)));
    EXPECT_TRUE(veltro->running());
}

TEST_F(VeltroTest, WithoutTheDaemonStartUpFailsWith255AndNoSocket) {
    veltro = std::make_unique<VeltroProcess>(VELTRO_PROGRAM, *root);
    EXPECT_EQ(veltro->wait(std::chrono::seconds(30)), 255);
    EXPECT_TRUE(sink->waitForText("Error initializing hardware api"));
    EXPECT_FALSE(root->exists("/tmp/veltro.sock"));
}

// With no log daemon to take it, the reason of a failed start goes to
// standard error.
TEST_F(VeltroTest, WithoutALogDaemonAFailedStartSaysWhyOnStandardError) {
    // The sink must be gone before the service starts, or the reason would go to the log as in the
    // test above.
    sink.reset();
    veltro = std::make_unique<VeltroProcess>(VELTRO_PROGRAM, *root);
    EXPECT_EQ(veltro->wait(std::chrono::seconds(30)), 255);
    EXPECT_NE(veltro->standardError().find("Error initializing hardware api"), std::string::npos)
        << veltro->standardError();
}

}  // namespace
