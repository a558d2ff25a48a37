// veltro_root.h - what the veltro end-to-end tests share, behind the
// appliance's nginx (over TLS, see nginx_process.h):
//   VeltroStack      the whole appliance in a fresh root: the real switch
//                    board, sprockd and veltro programs, the platform's
//                    scripts as recording stubs, "admin" logged in; also
//                    what the REST benchmarks start;
//   VeltroAppliance  the test fixture over it: hooks for the root and the
//                    board, users of other permission sets, the daemon's
//                    library, and the logs and board commands of a test that
//                    failed;
//   VeltroInProcess  the service's routes, sessions and (optionally) its
//                    long-poll hub in the test process, sessions made
//                    directly in the table.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app_context.h"
#include "child_process.h"
#include "firmware_maker.h"
#include "log_sink.h"
#include "nginx_process.h"
#include "platform_stubs.h"
#include "saved_objects.h"
#include "sprockd_process.h"
#include "switchboard_process.h"
#include "test_keys.h"
#include "veltro_process.h"

namespace tavixtest {

// One request through nginx, with the cookie header line when there is one.
inline HttpResult SendThrough(const NginxProcess& nginx, const std::string& method, const std::string& path,
                              const std::string& cookie, const std::string& body = {},
                              std::vector<std::string> headers = {},
                              std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    if (!cookie.empty()) headers.push_back(cookie);
    return HttpExchange(nginx.port(), HttpRequestText(method, path, headers, body), timeout);
}

// Opens a long-poll request for clientId and returns its connection.
inline int OpenPoll(const NginxProcess& nginx, const std::string& cookie, uint32_t clientId) {
    return HttpSend(nginx.port(), HttpRequestText("GET", "/api/longpoll/" + std::to_string(clientId), {cookie}, {}));
}

// The appliance's programs in a temporary root. MakeRoot, then Start (or
// its steps one by one); each step returns false with `failure` saying what
// did not start. The programs stop in Stop or with the object.
class VeltroStack {
public:
    static constexpr const char* kAdminPassword = "Secret-pw1";

    VeltroStack() = default;
    VeltroStack(const VeltroStack&) = delete;
    VeltroStack& operator=(const VeltroStack&) = delete;
    virtual ~VeltroStack() { Stop(); }

    // A fresh root: the daemon's store, the firmware key, the service's
    // directories, agreement version 3 (accepted unless told otherwise), the
    // first administrator "admin" seeded from the environment, and the
    // platform's scripts as recording stubs.
    void MakeRoot(bool agreementAccepted = true) {
        root = MakeIpcFreeRoot();
        MakeStoreDirs(*root);
        keys = InstallTestPublicKey(*root, kFirmwareKeyBits);
        for (const char* dir : {"/tmp", "/var/auth", "/var/veltro", "/etc/defaults"}) root->makeDir(dir);
        root->writeFile("/etc/defaults/EULAVersion.txt", "3\n");
        if (agreementAccepted) root->writeFile("/var/hwconfig/.eula_accept", "3");
        setenv("MUREN_FIRST_ADMIN_USER", "admin", 1);
        setenv("MUREN_FIRST_ADMIN_PASSWORD", kAdminPassword, 1);
        InstallPlatformStubs(*root);
    }
    // The log daemon's stand-in and nginx.
    bool StartWebServer() {
        sink = std::make_unique<LogSink>();
        nginx = std::make_unique<NginxProcess>(*root);
        return nginx->start() || Fail("nginx did not start:\n" + nginx->errorLog());
    }
    // The switch board with its options and the control lines it takes
    // before the daemon starts, then sprockd.
    bool StartDaemon(const std::vector<std::string>& boardArgs = {}, const std::vector<std::string>& boardLines = {}) {
        board = std::make_unique<SwitchboardProcess>(SWITCHBOARD_PROGRAM, boardArgs);
        for (const std::string& line : boardLines)
            if (!board->ok(line)) return Fail("the switch board refused \"" + line + "\"");
        daemon = std::make_unique<SprockdProcess>(SPROCKD_PROGRAM, *root);
        return daemon->waitListening() || Fail("sprockd did not start:\n" + daemon->standardError());
    }
    bool StartService() {
        veltro = std::make_unique<VeltroProcess>(VELTRO_PROGRAM, *root);
        return veltro->waitListening() || Fail("veltro did not start:\n" + veltro->standardError());
    }
    // Every program, then "admin" logged in (the cookie in `admin`).
    bool Start(const std::vector<std::string>& boardArgs = {}, const std::vector<std::string>& boardLines = {}) {
        if (!StartWebServer() || !StartDaemon(boardArgs, boardLines) || !StartService()) return false;
        admin = Login("admin", kAdminPassword);
        return !admin.empty() || Fail("the first administrator could not log in");
    }
    void Stop() {
        veltro.reset();
        if (daemon) daemon->stop(SIGTERM);
        daemon.reset();
        if (root) RemoveDaemonIpc();
    }

    // One request in the session of the cookie header line (none when it is
    // empty), with any further header lines.
    HttpResult Request(const std::string& method, const std::string& path, const std::string& cookie,
                       const std::string& body = {}, std::vector<std::string> headers = {}) {
        return SendThrough(*nginx, method, path, cookie, body, std::move(headers), requestTimeout);
    }
    // One request in the administrator's session.
    HttpResult Send(const std::string& method, const std::string& path, const std::string& body = {},
                    std::vector<std::string> headers = {}) {
        return Request(method, path, admin, body, std::move(headers));
    }
    // The session cookie header line, or "" when the login failed.
    std::string Login(const std::string& name, const std::string& password) {
        HttpResult r = Request("POST", "/api/login", {}, "{\"username\":\"" + name + "\",\"password\":\"" + password + "\"}");
        std::smatch cookie;
        if (r.status != 200 || !std::regex_search(r.headers, cookie, std::regex("SessionId=([0-9a-f]{22})")))
            return "";
        return "Cookie: SessionId=" + cookie[1].str();
    }

    std::unique_ptr<TempRoot> root;
    TestKeyPair keys;
    std::unique_ptr<LogSink> sink;
    std::unique_ptr<NginxProcess> nginx;
    std::unique_ptr<SwitchboardProcess> board;
    std::unique_ptr<SprockdProcess> daemon;
    std::unique_ptr<VeltroProcess> veltro;
    std::string admin;
    std::string failure;
    std::chrono::milliseconds requestTimeout = std::chrono::seconds(15);

private:
    bool Fail(const std::string& why) {
        failure = why;
        return false;
    }
};

// The whole appliance for each test, "admin" logged in. A test class adds
// files to the root before the programs start by overriding PrepareRoot,
// and gives the board options with BoardArgs.
class VeltroAppliance : public ::testing::Test, public VeltroStack {
protected:
    virtual void PrepareRoot() {}
    virtual std::vector<std::string> BoardArgs() { return {}; }

    void SetUp() override {
        MakeRoot();
        PrepareRoot();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(Start(BoardArgs())) << failure;
    }
    void TearDown() override {
        if (HasFailure() && sink)
            for (const auto& record : sink->records()) std::printf("log: %s\n", record.text().c_str());
        if (HasFailure() && board) {
            std::vector<std::string> commands = board->commands();
            for (size_t i = commands.size() > 12 ? commands.size() - 12 : 0; i < commands.size(); ++i)
                std::printf("board: %s\n", commands[i].c_str());
        }
        if (library) ShutdownTavix(library.get());
        Stop();
    }

    // A user "name" in a new group "<name>s" of the permission set; its
    // session cookie, "" when a step failed. groupId gets the group's id.
    std::string SessionOfNewUser(const std::string& name, uint32_t permissionSet, unsigned* groupId = nullptr) {
        HttpResult group = Send("POST", "/api/groups",
                                "{\"name\":\"" + name + "s\",\"desc\":\"\",\"permissionId\":" +
                                    std::to_string(permissionSet) + "}");
        const unsigned id = CreatedId(group);
        EXPECT_NE(id, 0u) << group.body;
        if (id == 0) return "";
        if (groupId) *groupId = id;
        const std::string password = "Pw-" + name + "1";
        HttpResult user = Send("POST", "/api/users",
                               "{\"username\":\"" + name + "\",\"desc\":\"\",\"password\":\"" + password +
                                   "\",\"setPassword\":true,\"groups\":[" + std::to_string(id) + "]}");
        EXPECT_NE(user.body.find("\"ok\""), std::string::npos) << user.body;
        return Login(name, password);
    }
    // The "id" of a successful create; 0 otherwise.
    static unsigned CreatedId(const HttpResult& r) {
        std::smatch id;
        if (!std::regex_match(r.body, id, std::regex("\\{\"status\":\"ok\",\"id\":([0-9]+)\\}"))) return 0;
        return static_cast<unsigned>(std::stoul(id[1].str()));
    }
    // The body of an administrator's GET once it matches pattern (or equals
    // expected), or the last body after 10 s.
    std::string WaitFor(const std::string& path, const std::regex& pattern) {
        return WaitUntilBody(path, [&](const std::string& body) { return std::regex_match(body, pattern); });
    }
    std::string WaitFor(const std::string& path, const std::string& expected) {
        return WaitUntilBody(path, [&](const std::string& body) { return body == expected; });
    }
    template <typename Predicate>
    std::string WaitUntilBody(const std::string& path, Predicate done) {
        std::string body;
        for (int i = 0; i < 100; ++i) {
            body = Send("GET", path).body;
            if (done(body)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return body;
    }
    int Poll(const std::string& cookie, uint32_t clientId) { return OpenPoll(*nginx, cookie, clientId); }
    // A device library client of the daemon in this process.
    TavixHandle* Library() {
        if (!library) {
            library = std::make_unique<TavixHandle>();
            if (!InitTavix(library.get())) library.reset();
        }
        return library.get();
    }
    // Waits until the daemon holds the board's first capabilities report:
    // until then it answers a record of zeros, which a layout activation
    // refuses.
    bool WaitForBoardCapabilities() {
        return WaitUntil(
            [&] {
                TapCapabilities caps{};
                return Library() && UpdateCapabilities(Library(), 1) && GetTapCapabilities(Library(), &caps) &&
                       caps.portBlockSize != 0;
            },
            std::chrono::seconds(10));
    }

    std::unique_ptr<TavixHandle> library;
};

// The service in this process behind nginx, without a daemon: counters,
// capabilities and the stores are missing unless a test provides them.
class VeltroInProcess : public ::testing::Test {
protected:
    // Whether SetUp starts the long-poll hub on the context's handle.
    virtual bool WithHub() { return true; }
    // Changes to the context before the server starts.
    virtual void PrepareContext() {}

    void SetUp() override {
        root.makeDir("/tmp");
        ASSERT_EQ(InitializeLog("veltro_in_process", nullptr), 1);
        // Lives as long as the server's and the hub's threads: to the end
        // of the process.
        context = new AppContext{};
        context->uriTree = BuildUriTree(g_RestRoutes, g_nRestRoutesCount);
        ASSERT_EQ(InitSessionManager(&context->sessions, WEB_MAX_SESSIONS, WEB_DEFAULT_SESSION_SECONDS), 1);
        SetSessionPermissionLookup(&context->sessions, LookupPermissionSet);
        context->operations = CreateOperationList(g_pRestOperations, g_nRestOperationsCount);
        context->auth.cfgFlags = AUTH_CFG_SESSION_TIMEOUT;
        PrepareContext();
        if (WithHub()) {
            ASSERT_EQ(StartLongPollHub(&context->hub, &context->tavixHandle), 1);
        }
        FCGIServerConfig config;
        InitFCGIServerConfig(&config);
        std::snprintf(config.socketPath, sizeof config.socketPath, "%s", VELTRO_SOCKET_PATH);
        config.handler = DoRestService;
        config.handlerContext = context;
        auto* server = new FCGIServer;
        ASSERT_EQ(StartFCGIServer(server, &config), 1);
        std::thread([server] { RunFCGIServer(server); }).detach();
        ASSERT_TRUE(nginx.start()) << nginx.errorLog();
    }

    // A new session of the permission set; its cookie header line.
    std::string Session(uint32_t permissionSet, const char* user = "web") {
        WebSession* session = CreateWebSession(&context->sessions, 3, user, permissionSet);
        return session ? "Cookie: SessionId=" + std::string(session->id) : "";
    }
    // One request in the session of the cookie header line (none when it is
    // empty), with any further header lines.
    HttpResult Request(const std::string& method, const std::string& path, const std::string& cookie,
                       const std::string& body = {}, std::vector<std::string> headers = {}) {
        return SendThrough(nginx, method, path, cookie, body, std::move(headers));
    }
    int Poll(const std::string& cookie, uint32_t clientId) { return OpenPoll(nginx, cookie, clientId); }

    TempRoot root;
    LogSink sink;
    NginxProcess nginx{root};
    AppContext* context = nullptr;
};

}  // namespace tavixtest
