// server_fixture.h - the daemon's socket server running in the test process
// on a fresh root, with raw clients that speak the wire protocol byte by byte.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

#include "daemon_signals.h"
#include "log_sink.h"
#include "scripted_daemon.h"
#include "socket_server.h"
#include "sprockd_process.h"
#include "temp_root.h"

namespace sprockdtest {

using tavixtest::ReadMessage;
using tavixtest::SendBytes;
using tavixtest::WireHandshakeReply;
using tavixtest::WireHeader;

// Runs the server loop on a thread of its own while the test body plays the clients. Slot state is
// read through withServer, since the loop changes it at the same time.
class ServerTest : public ::testing::Test {
protected:
    // The SPI link the dispatcher is given; none by default.
    virtual SpiLink* link() { return nullptr; }

    void SetUp() override {
        root_ = tavixtest::MakeIpcFreeRoot();
        sink_ = std::make_unique<tavixtest::LogSink>();
        ASSERT_EQ(InitializeLog("sprockd", nullptr), 1);
        ASSERT_EQ(InstallSignalHandlers(), 1);
        // The flags are globals of the process: a test that ends with the firmware flag at 1 would
        // otherwise mute the next test's notifications.
        g_bSprockShutdown = 0;
        g_bSprockUpdateFirmware = 0;
        // Discards a wake-up left by an earlier test's shutdown before the new loop can see it.
        DrainSignalWakeFd();
        ASSERT_EQ(InitSocketServer(server_, TAVIX_SOCKET_PATH), 1);
        loop_ = std::thread([this] { RunSocketServer(server_, link()); });
    }

    void TearDown() override {
        for (int fd : fds_) close(fd);
        // The handler is called directly, without raising a signal; it ends the loop, without
        // which the join below would block.
        sig_shutdown_handler(SIGTERM);
        // The thread is not joinable when SetUp stopped at a failed assertion before starting it.
        // The loop must be gone before the server it uses is shut down.
        if (loop_.joinable()) loop_.join();
        ShutdownSocketServer(server_);
    }

    int connectClient() {
        int fd = tavixtest::ConnectToDaemon();
        if (fd >= 0) fds_.push_back(fd);
        return fd;
    }

    // A connected client whose handshake was answered.
    int handshaken(uint16_t requestId = 1) {
        int fd = connectClient();
        EXPECT_GE(fd, 0);
        EXPECT_TRUE(SendBytes(fd, WireHeader(TAVIX_MSG_HANDSHAKE, requestId, 8)));
        EXPECT_EQ(ReadMessage(fd), WireHandshakeReply(requestId));
        return fd;
    }

    void closeClient(int fd) {
        close(fd);
        // Forgetting the descriptor keeps TearDown from closing the number again after it may have
        // been given to something else.
        std::erase(fds_, fd);
    }

    template <typename F>
    auto withServer(F f) {
        // The mutex is recursive, so f may call server functions that lock it again on this
        // thread.
        std::lock_guard<std::recursive_mutex> lock(server_.mutex);
        return f(server_);
    }

    int usedSlots() {
        return withServer([](SocketServer& s) {
            int n = 0;
            // A negative socket marks a free slot; the comparison adds 0 or 1.
            for (int i = 0; i < TAVIX_MAX_CLIENTS; ++i) n += s.clients[i].socket >= 0;
            return n;
        });
    }

    std::unique_ptr<tavixtest::TempRoot> root_;
    std::unique_ptr<tavixtest::LogSink> sink_;
    SocketServer server_;
    std::thread loop_;
    std::vector<int> fds_;
};

}  // namespace sprockdtest
