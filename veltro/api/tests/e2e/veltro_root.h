// veltro_root.h - what the veltro end-to-end tests share: a fresh root for
// the veltro program (the daemon's store, the firmware key, the service's
// directories, an agreement version and the first administrator "admin"
// seeded from the environment), and two fixtures behind the appliance's
// nginx:
//   VeltroAppliance  the real switch board, sprockd and veltro programs,
//                    with "admin" logged in;
//   VeltroInProcess  the service's routes, sessions and (optionally) its
//                    long-poll hub in the test process, sessions made
//                    directly in the table.
#pragma once

#include <gtest/gtest.h>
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

inline std::unique_ptr<TempRoot> MakeVeltroRoot(const char* adminPassword) {
    std::unique_ptr<TempRoot> root = MakeIpcFreeRoot();
    MakeStoreDirs(*root);
    InstallTestPublicKey(*root);
    for (const char* dir : {"/tmp", "/var/auth", "/var/veltro", "/etc/defaults"}) root->makeDir(dir);
    root->writeFile("/etc/defaults/EULAVersion.txt", "3\n");
    setenv("MUREN_FIRST_ADMIN_USER", "admin", 1);
    setenv("MUREN_FIRST_ADMIN_PASSWORD", adminPassword, 1);
    return root;
}

// One request through nginx, with the cookie header line when there is one.
inline HttpResult SendThrough(const NginxProcess& nginx, const std::string& method, const std::string& path,
                              const std::string& cookie, const std::string& body = {}) {
    std::vector<std::string> headers;
    if (!cookie.empty()) headers.push_back(cookie);
    return HttpExchange(nginx.port(), HttpRequestText(method, path, headers, body));
}

// Opens a long-poll request for clientId and returns its connection.
inline int OpenPoll(const NginxProcess& nginx, const std::string& cookie, uint32_t clientId) {
    return HttpSend(nginx.port(), HttpRequestText("GET", "/api/longpoll/" + std::to_string(clientId), {cookie}, {}));
}

// The value of a header line of a reply, or "".
inline std::string HeaderValue(const std::string& headers, const std::string& name) {
    std::smatch m;
    if (!std::regex_search(headers, m, std::regex("\r\n" + name + ": ([^\r]*)"))) return "";
    return m[1].str();
}

// The whole appliance in a temporary root, the platform's scripts as
// recording stubs. A test class adds files to the root before the programs
// start by overriding PrepareRoot, and gives the board options with
// BoardArgs.
class VeltroAppliance : public ::testing::Test {
protected:
    static constexpr const char* kAdminPassword = "Secret-pw1";

    virtual void PrepareRoot() {}
    virtual std::vector<std::string> BoardArgs() { return {}; }

    void SetUp() override {
        root = MakeVeltroRoot(kAdminPassword);
        keys = InstallTestPublicKey(*root, kFirmwareKeyBits);
        root->writeFile("/var/hwconfig/.eula_accept", "3");
        InstallPlatformStubs(*root);
        PrepareRoot();
        sink = std::make_unique<LogSink>();
        nginx = std::make_unique<NginxProcess>(*root);
        ASSERT_TRUE(nginx->start()) << nginx->errorLog();
        board = std::make_unique<SwitchboardProcess>(SWITCHBOARD_PROGRAM, BoardArgs());
        daemon = std::make_unique<SprockdProcess>(SPROCKD_PROGRAM, *root);
        ASSERT_TRUE(daemon->waitListening()) << daemon->standardError();
        // The commands of the daemon's start have left its queue: a
        // request that queues a board command right after the start can
        // see it lost or delayed.
        ASSERT_TRUE(board->waitForCommand("0x80 time"));
        veltro = std::make_unique<VeltroProcess>(VELTRO_PROGRAM, *root);
        ASSERT_TRUE(veltro->waitListening()) << veltro->standardError();
        admin = Login("admin", kAdminPassword);
        ASSERT_FALSE(admin.empty());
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
        veltro.reset();
        if (daemon) daemon->stop(SIGTERM);
        RemoveDaemonIpc();
    }

    HttpResult Send(const std::string& method, const std::string& path, const std::string& cookie,
                    const std::string& body = {}) {
        return SendThrough(*nginx, method, path, cookie, body);
    }
    // The session cookie header line, or "" when the login failed.
    std::string Login(const std::string& name, const std::string& password) {
        HttpResult r = Send("POST", "/api/login", {}, "{\"username\":\"" + name + "\",\"password\":\"" + password + "\"}");
        std::smatch cookie;
        if (r.status != 200 || !std::regex_search(r.headers, cookie, std::regex("SessionId=([0-9a-f]{22})")))
            return "";
        return "Cookie: SessionId=" + cookie[1].str();
    }
    // A user of a new group with the permission set; its cookie or "".
    std::string LoginWithSet(const std::string& name, uint32_t permissionSet) {
        HttpResult group = Send("POST", "/api/groups", admin,
                                "{\"name\":\"" + name + "s\",\"permissionId\":" + std::to_string(permissionSet) + "}");
        std::smatch id;
        if (!std::regex_match(group.body, id, std::regex("\\{\"status\":\"ok\",\"id\":([0-9]+)\\}"))) return "";
        const std::string password = "Pw-" + name + "-1";
        HttpResult user = Send("POST", "/api/users", admin,
                               "{\"username\":\"" + name + "\",\"password\":\"" + password + "\",\"groups\":[" +
                                   id[1].str() + "]}");
        if (user.status != 200) return "";
        return Login(name, password);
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

    std::unique_ptr<TempRoot> root;
    TestKeyPair keys;
    std::unique_ptr<LogSink> sink;
    std::unique_ptr<NginxProcess> nginx;
    std::unique_ptr<SwitchboardProcess> board;
    std::unique_ptr<SprockdProcess> daemon;
    std::unique_ptr<VeltroProcess> veltro;
    std::unique_ptr<TavixHandle> library;
    std::string admin;
};

// The service in this process behind nginx, without a daemon: counters,
// capabilities and the stores are missing unless a test provides them.
class VeltroInProcess : public ::testing::Test {
protected:
    // Whether SetUp starts the long-poll hub on the context's handle.
    virtual bool WithHub() { return true; }

    void SetUp() override {
        root.makeDir("/tmp");
        ASSERT_EQ(InitializeLog("veltro_in_process", nullptr), 1);
        // Lives as long as the server's and the hub's threads: to the end
        // of the process.
        context = new AppContext{};
        context->uriTree = BuildUriTree(g_RestRoutes, g_nRestRoutesCount);
        ASSERT_EQ(InitSessionManager(&context->sessions, WEB_MAX_SESSIONS, WEB_DEFAULT_SESSION_SECONDS), 1);
        context->operations = CreateOperationList(g_pRestOperations, g_nRestOperationsCount);
        context->auth.cfgFlags = AUTH_CFG_SESSION_TIMEOUT;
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
    HttpResult Send(const std::string& method, const std::string& path, const std::string& cookie,
                    const std::string& body = {}) {
        return SendThrough(nginx, method, path, cookie, body);
    }
    int Poll(const std::string& cookie, uint32_t clientId) { return OpenPoll(nginx, cookie, clientId); }

    TempRoot root;
    LogSink sink;
    NginxProcess nginx{root};
    AppContext* context = nullptr;
};

}  // namespace tavixtest
