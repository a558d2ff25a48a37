// longpoll_daemon_test.cpp - the veltro program's long-poll hub on the real
// daemon and switch board in a temporary root, behind nginx: events that
// the daemon forwards, the counters it writes and the alerts file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "app_context.h"
#include "child_process.h"
#include "log_sink.h"
#include "nginx_process.h"
#include "saved_objects.h"
#include "sprockd_process.h"
#include "switchboard_process.h"
#include "test_keys.h"
#include "veltro_process.h"

using namespace tavixtest;
using namespace std::chrono_literals;

namespace {

constexpr char kLogin[] = "{\"username\":\"admin\",\"password\":\"Secret-pw1\"}";

class LongPollDaemonTest : public ::testing::Test {
public:
    void SetUp() override {
        root = MakeIpcFreeRoot();
        MakeStoreDirs(*root);
        InstallTestPublicKey(*root);
        for (const char* dir : {"/tmp", "/var/auth", "/var/veltro", "/etc/defaults"}) root->makeDir(dir);
        root->writeFile("/etc/defaults/EULAVersion.txt", "3\n");
        root->writeFile("/var/hwconfig/.eula_accept", "3");
        setenv("MUREN_FIRST_ADMIN_USER", "admin", 1);
        setenv("MUREN_FIRST_ADMIN_PASSWORD", "Secret-pw1", 1);
        sink = std::make_unique<LogSink>();
        nginx = std::make_unique<NginxProcess>(*root);
        ASSERT_TRUE(nginx->start()) << nginx->errorLog();
        board = std::make_unique<SwitchboardProcess>(SWITCHBOARD_PROGRAM);
        daemon = std::make_unique<SprockdProcess>(SPROCKD_PROGRAM, *root);
        ASSERT_TRUE(daemon->waitListening()) << daemon->standardError();
        veltro = std::make_unique<VeltroProcess>(VELTRO_PROGRAM, *root);
        ASSERT_TRUE(veltro->waitListening()) << veltro->standardError();
        HttpResult login = Send("POST", "/api/login", kLogin);
        ASSERT_EQ(login.status, 200) << login.headers;
        std::smatch id;
        ASSERT_TRUE(std::regex_search(login.headers, id, std::regex("SessionId=([0-9a-f]{22})")));
        cookie = "Cookie: SessionId=" + id[1].str();
    }
    void TearDown() override {
        if (library) ShutdownTavix(library.get());
        veltro.reset();
        if (daemon) daemon->stop(SIGTERM);
        RemoveDaemonIpc();
    }
    HttpResult Send(const std::string& method, const std::string& path, const std::string& body = {}) {
        std::vector<std::string> headers;
        if (!cookie.empty()) headers.push_back(cookie);
        return HttpExchange(nginx->port(), HttpRequestText(method, path, headers, body));
    }
    int Poll(uint32_t clientId) {
        return HttpSend(nginx->port(),
                        HttpRequestText("GET", "/api/longpoll/" + std::to_string(clientId), {cookie}, {}));
    }
    // A library client of the daemon in this process, which forwards events.
    TavixHandle* Library() {
        if (!library) {
            library = std::make_unique<TavixHandle>();
            if (!InitTavix(library.get())) library.reset();
        }
        return library.get();
    }

    std::unique_ptr<TempRoot> root;
    std::unique_ptr<LogSink> sink;
    std::unique_ptr<NginxProcess> nginx;
    std::unique_ptr<SwitchboardProcess> board;
    std::unique_ptr<SprockdProcess> daemon;
    std::unique_ptr<VeltroProcess> veltro;
    std::unique_ptr<TavixHandle> library;
    std::string cookie;
};

// Polls clientId after triggering once until a reply holds the pattern; the
// switch board's own capabilities event may answer a poll before it.
std::string PollFor(LongPollDaemonTest* test, uint32_t clientId, const std::function<void()>& trigger,
                    const std::regex& pattern) {
    std::string bodies;
    for (int attempt = 0; attempt < 4; ++attempt) {
        int fd = test->Poll(clientId);
        std::this_thread::sleep_for(300ms);
        if (attempt == 0) trigger();
        HttpResult r = HttpReadReply(fd, 10s);
        if (std::regex_search(r.body, pattern)) return "";
        bodies += r.body + "\n";
    }
    return bodies;
}

TEST_F(LongPollDaemonTest, ForwardedEventsAndAlertsReachTheParkedRequest) {
    ASSERT_EQ(Send("POST", "/api/subscriptions", "{\"clientId\":3,\"status\":true,\"alerts\":true}").body,
              "{\"status\":\"ok\",\"clientId\":3}");
    ASSERT_NE(Library(), nullptr);

    EXPECT_EQ(PollFor(
                  this, 3, [&] { EXPECT_EQ(SendForwardedEvent(Library(), 0), 1); },
                  std::regex("\"events\":\\[\\{\"type\":\"activeLayoutChange\",\"layout\":.*\\}\\],\"time\":[0-9]+\\}$")),
              "");
    ASSERT_EQ(WriteAlert(ALERT_SEV_WARNING, "%s", "fan slow"), 1);
    EXPECT_EQ(PollFor(
                  this, 3, [&] { EXPECT_EQ(SendForwardedEvent(Library(), 2), 1); },
                  std::regex("\"alerts\":\\[\\{\"id\":[0-9]+,\"timestamp\":[0-9]+,\"severity\":[0-9]+,"
                             "\"message\":\"fan slow\"\\}\\],\"time\":[0-9]+\\}$")),
              "");
}

// A counts subscriber gets the daemon's samples with the ports it asked for,
// and its first reply carries the port states.
TEST_F(LongPollDaemonTest, CountsSubscriberGetsSamples) {
    ASSERT_EQ(Send("POST", "/api/subscriptions",
                   "{\"clientId\":4,\"counts\":true,\"portState\":true,\"sysmon\":true,\"livePortsMask\":2}")
                  .status,
              200);
    std::string body;
    // Samples come once the daemon has written some; each reply has those
    // newer than the previous one.
    ASSERT_TRUE(WaitUntil(
        [&] {
            int fd = Poll(4);
            body = HttpReadReply(fd, 10s).body;
            return body.find("\"counts\":[{") != std::string::npos;
        },
        30s))
        << body;
    EXPECT_TRUE(std::regex_search(body, std::regex("\\{\"timestamp\":[0-9]+,\"livePorts\":\\[\\{\"id\":[0-9]+[^\\]]*"
                                                   "\\],\"sysmon\":\\{\"memfree\"")))
        << body;
    EXPECT_EQ(body.find("\"accPorts\""), std::string::npos) << body;
}

}  // namespace
