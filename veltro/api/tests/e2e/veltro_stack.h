// veltro_stack.h - the service behind nginx on the real daemon and switch
// board in a fresh root, with the first administrator logged in: the set-up
// that the resources' end-to-end tests share.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "log_sink.h"
#include "nginx_process.h"
#include "sprockd_process.h"
#include "switchboard_process.h"
#include "veltro_process.h"
#include "veltro_root.h"

namespace tavixtest {

class VeltroStackTest : public ::testing::Test {
protected:
    static constexpr char kAdminPassword[] = "Secret-pw1";

    void SetUp() override {
        root = MakeVeltroRoot(kAdminPassword);
        root->writeFile("/var/hwconfig/.eula_accept", "3");
        PrepareRoot(*root);
        sink = std::make_unique<LogSink>();
        nginx = std::make_unique<NginxProcess>(*root);
        ASSERT_TRUE(nginx->start()) << nginx->errorLog();
        board = std::make_unique<SwitchboardProcess>(SWITCHBOARD_PROGRAM);
        daemon = std::make_unique<SprockdProcess>(SPROCKD_PROGRAM, *root);
        ASSERT_TRUE(daemon->waitListening()) << daemon->standardError();
        veltro = std::make_unique<VeltroProcess>(VELTRO_PROGRAM, *root);
        ASSERT_TRUE(veltro->waitListening()) << veltro->standardError();
        admin = Login("admin", kAdminPassword);
        ASSERT_FALSE(admin.empty()) << "the first administrator logs in";
    }
    void TearDown() override {
        veltro.reset();
        if (daemon) daemon->stop(SIGTERM);
        RemoveDaemonIpc();
    }

    // Files the root needs before the programs start.
    virtual void PrepareRoot(TempRoot&) {}

    // One request with the cookie header given (none when it is empty).
    HttpResult Request(const std::string& method, const std::string& path, const std::string& cookie,
                       const std::string& body = {}) {
        std::vector<std::string> headers;
        if (!cookie.empty()) headers.push_back(cookie);
        return HttpExchange(nginx->port(), HttpRequestText(method, path, headers, body));
    }
    // One request in the administrator's session.
    HttpResult Send(const std::string& method, const std::string& path, const std::string& body = {}) {
        return Request(method, path, admin, body);
    }
    // The cookie header of a new session; "" when the log-in fails.
    std::string Login(const std::string& name, const std::string& password) {
        HttpResult r = Request("POST", "/api/login", {},
                               "{\"username\":\"" + name + "\",\"password\":\"" + password + "\"}");
        std::smatch cookie;
        if (r.status != 200 || !std::regex_search(r.headers, cookie, std::regex("SessionId=([0-9a-f]{22})")))
            return "";
        return "Cookie: SessionId=" + cookie[1].str();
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

    std::unique_ptr<TempRoot> root;
    std::unique_ptr<LogSink> sink;
    std::unique_ptr<NginxProcess> nginx;
    std::unique_ptr<SwitchboardProcess> board;
    std::unique_ptr<SprockdProcess> daemon;
    std::unique_ptr<VeltroProcess> veltro;
    std::string admin;
};

}  // namespace tavixtest
