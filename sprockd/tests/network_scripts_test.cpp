// Requests 10 and 11 against the platform's recording stubs: the script that
// runs, the reply, the log lines; a failing script; a script path that the
// shell must not read as command text.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "network_scripts.h"
#include "server_fixture.h"
#include "text_format.h"
#include "texts.h"

namespace {

using tavixtest::ReadMessage;
using tavixtest::SendBytes;
using tavixtest::TextFormat;
using tavixtest::WireHeader;
using tavixtest::WireResponse;

// The stubs installer of the platform stand-ins, beside this source tree.
std::string StubsInstaller() {
    std::string here = __FILE__;
    // Cuts at the last "/sprockd/" in the path, so /src/sprockd/tests/x.cpp leads to
    // /src/platform/scripts/install-stubs. The tests must therefore be compiled with a source path
    // that has a directory in front of sprockd.
    return here.substr(0, here.rfind("/sprockd/")) + "/platform/scripts/install-stubs";
}

class NetworkScriptsTest : public sprockdtest::ServerTest {
protected:
    void SetUp() override {
        // The base set-up has to come first: it creates root_, whose directory the installer is
        // given.
        ServerTest::SetUp();
        // The single quotes keep blanks in either path from splitting the command, so neither path
        // may contain a single quote itself.
        std::string command = "'" + StubsInstaller() + "' '" + root_->dir() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    std::string calls() const { return root_->readFile("/var/log/platform-calls"); }
};

TEST_F(NetworkScriptsTest, RequestsRunTheirScriptAndAnswer) {
    int fd = handshaken();
    const struct {
        uint8_t type;
        const char* script;
        const char* announced;
        const char* done;
        const char* failed;
    } rows[] = {
        {TAVIX_MSG_RESET_NETWORK, SPROCKD_SCRIPT_LOAD_NETWORK_DEFAULTS, SPROCKD_MSG_RESET_NETWORK,
         SPROCKD_MSG_NETWORK_RESET_DONE, SPROCKD_MSG_NETWORK_RESET_FAILED},
        {TAVIX_MSG_RESTART_NETWORK, SPROCKD_SCRIPT_UPDATE_NETWORK_SETTINGS, SPROCKD_MSG_RESTART_NETWORK,
         SPROCKD_MSG_NETWORK_APPLIED, SPROCKD_MSG_NETWORK_APPLY_FAILED},
    };
    uint16_t id = 20;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.script);
        // The call log keeps growing across the rows, so each row compares it with what it held
        // just before the request.
        std::string before = calls();
        ASSERT_TRUE(SendBytes(fd, WireHeader(r.type, ++id, 8)));
        EXPECT_EQ(ReadMessage(fd), WireResponse(TAVIX_MSG_RESULT, id, TAVIX_RESULT_OK));
        // A log entry is the script's path, a blank, the arguments and a newline; with no
        // arguments the blank is left at the end.
        EXPECT_EQ(calls(), before + r.script + " \n") << "the stub ran once, without arguments";
        EXPECT_TRUE(sink_->waitForText(r.announced));
        EXPECT_TRUE(sink_->waitForText(r.done));

        // A script that fails: -1 and the error line with its path.
        root_->writeFile(r.script, "#!/bin/sh\nexit 3\n");
        // The stub has just been overwritten under the same path, so the same request now meets
        // exit status 3 and must answer with the failure result.
        ASSERT_TRUE(SendBytes(fd, WireHeader(r.type, ++id, 8)));
        EXPECT_EQ(ReadMessage(fd), WireResponse(TAVIX_MSG_RESULT, id, TAVIX_RESULT_FAILED));
        EXPECT_TRUE(sink_->waitForText(TextFormat(r.failed, r.script)));
    }
    // The connection is still served.
    ASSERT_TRUE(SendBytes(fd, WireHeader(TAVIX_MSG_HANDSHAKE, 99, 8)));
    EXPECT_EQ(ReadMessage(fd), tavixtest::WireHandshakeReply(99));
}

TEST_F(NetworkScriptsTest, TheScriptPathIsNeverShellText) {
    // The blank, the command substitution and the semicolon would each change the command if a
    // shell parsed this path.
    const char* odd = "/scripts/odd $(touch pwned);name.sh";
    root_->writeFile(odd, "#!/bin/sh\nexit 0\n");
    chmod(root_->path(odd).c_str(), 0755);
    EXPECT_EQ(RunPlatformScript(odd), 0);
    // Had the substitution run, touch would have left its file in the working directory; both
    // likely ones are looked at.
    EXPECT_FALSE(root_->exists("/pwned"));
    EXPECT_FALSE(root_->exists("/scripts/pwned"));
    root_->writeFile("/scripts/status.sh", "#!/bin/sh\nexit 7\n");
    chmod(root_->path("/scripts/status.sh").c_str(), 0755);
    // The result is the script's exit status itself, 7, and not the raw wait status, which would
    // be 7 x 256 = 1792.
    EXPECT_EQ(RunPlatformScript("/scripts/status.sh"), 7);
    EXPECT_NE(RunPlatformScript("/scripts/missing.sh"), 0);
}

}  // namespace
