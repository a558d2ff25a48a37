// veltro_session.h - the veltro program behind nginx on the real daemon and
// switch board in a fresh root, with the agreement accepted and a logged-in
// session of the administrator "admin".
#pragma once

#include <gtest/gtest.h>

#include <signal.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "log_sink.h"
#include "nginx_process.h"
#include "saved_objects.h"
#include "sprockd_process.h"
#include "switchboard_process.h"
#include "veltro_process.h"
#include "veltro_root.h"

namespace tavixtest {

class VeltroSessionTest : public ::testing::Test {
protected:
    static constexpr char kAdminPassword[] = "Secret-pw1";

    void SetUp() override {
        root = MakeVeltroRoot(kAdminPassword);
        root->writeFile("/var/hwconfig/.eula_accept", "3");
        sink = std::make_unique<LogSink>();
        nginx = std::make_unique<NginxProcess>(*root);
        ASSERT_TRUE(nginx->start()) << nginx->errorLog();
        board = std::make_unique<SwitchboardProcess>(SWITCHBOARD_PROGRAM);
        daemon = std::make_unique<SprockdProcess>(SPROCKD_PROGRAM, *root);
        ASSERT_TRUE(daemon->waitListening()) << daemon->standardError();
        veltro = std::make_unique<VeltroProcess>(VELTRO_PROGRAM, *root);
        ASSERT_TRUE(veltro->waitListening()) << veltro->standardError();
        HttpResult login = Send("POST", "/api/login",
                                std::string("{\"username\":\"admin\",\"password\":\"") + kAdminPassword + "\"}");
        ASSERT_EQ(login.status, 200) << login.headers;
        std::smatch id;
        ASSERT_TRUE(std::regex_search(login.headers, id, std::regex("SessionId=([0-9a-f]+)")));
        cookie = "Cookie: SessionId=" + id[1].str();
    }
    void TearDown() override {
        veltro.reset();
        if (daemon) daemon->stop(SIGTERM);
        RemoveDaemonIpc();
    }
    // One request with the session's cookie and any further header lines.
    HttpResult Send(const std::string& method, const std::string& path, const std::string& body = {},
                    std::vector<std::string> headers = {}) {
        if (!cookie.empty()) headers.push_back(cookie);
        return HttpExchange(nginx->port(), HttpRequestText(method, path, headers, body));
    }
    // The "id" of a successful filter or rule create; 0 otherwise.
    static unsigned CreatedId(const HttpResult& r) {
        std::smatch id;
        if (!std::regex_match(r.body, id, std::regex("\\{\"status\":\"ok\",\"id\":([0-9]+)\\}"))) return 0;
        return static_cast<unsigned>(std::stoul(id[1].str()));
    }

    std::unique_ptr<TempRoot> root;
    std::unique_ptr<LogSink> sink;
    std::unique_ptr<NginxProcess> nginx;
    std::unique_ptr<SwitchboardProcess> board;
    std::unique_ptr<SprockdProcess> daemon;
    std::unique_ptr<VeltroProcess> veltro;
    std::string cookie;
};

}  // namespace tavixtest
