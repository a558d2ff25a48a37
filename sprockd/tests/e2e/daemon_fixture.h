// daemon_fixture.h - the real sprockd and the software switch board in a
// fresh root, for the daemon's end-to-end tests with clients of their own.
// Raw connections made through connectRaw are closed at the test's end, and
// the daemon must stop cleanly on SIGTERM.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "core/daemonclient.h"
#include "log_sink.h"
#include "scripted_daemon.h"
#include "sprockd_process.h"
#include "switchboard_process.h"
#include "test_keys.h"

namespace tavixtest {

class RunningDaemonTest : public ::testing::Test {
protected:
    // Starts the board and the daemon. logName is this process's log client;
    // the library's handles made afterwards wait briefly and send a
    // keep-alive every keepAliveMs. boardArgs: the switch board's options.
    void StartDaemon(const char* logName, uint32_t keepAliveMs, const std::vector<std::string>& boardArgs = {}) {
        root_ = MakeIpcFreeRoot();
        board_ = std::make_unique<SwitchboardProcess>(SWITCHBOARD_PROGRAM, boardArgs);
        sink_ = std::make_unique<LogSink>();
        ASSERT_EQ(InitializeLog(logName, nullptr), 1);
        auto& t = tavix::ClientTimings();
        t.connectRetryMs = 10;
        t.requestTimeoutMs = 5000;
        t.keepAliveIntervalMs = keepAliveMs;
        InstallTestPublicKey(*root_, 1024);
        daemon_ = std::make_unique<SprockdProcess>(SPROCKD_PROGRAM, *root_);
        ASSERT_TRUE(daemon_->waitListening()) << daemon_->standardError();
    }
    void TearDown() override {
        for (int fd : raw_) ::close(fd);
        if (daemon_) {
            EXPECT_EQ(daemon_->stop(SIGTERM), 0) << daemon_->standardError();
        }
        RemoveDaemonIpc();
    }

    // A connection to the daemon's socket, closed at the end; -1 when none.
    int connectRaw() {
        int fd = ConnectToDaemon();
        if (fd >= 0) raw_.push_back(fd);
        return fd;
    }

    std::unique_ptr<TempRoot> root_;
    std::unique_ptr<SwitchboardProcess> board_;  // the daemon's SPI peer
    std::unique_ptr<LogSink> sink_;
    std::unique_ptr<SprockdProcess> daemon_;
    std::vector<int> raw_;
};

}  // namespace tavixtest
