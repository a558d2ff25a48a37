// Signal handling: which flags each signal sets, the self-pipe that wakes the
// server loop, and the mask that the daemon's threads inherit.
#include <gtest/gtest.h>

#include <poll.h>
#include <pthread.h>

#include <csignal>
#include <thread>

#include "daemon_signals.h"

namespace {

bool WakeFdReadable() {
    pollfd p = {SignalWakeFd(), POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

TEST(DaemonSignals, EachSignalSetsItsFlags) {
    ASSERT_EQ(InstallSignalHandlers(), 1);
    ASSERT_GE(SignalWakeFd(), 0);
    struct Case {
        int signo;
        uint32_t shutdown, update, watch;
        bool wakes;
    } cases[] = {
        {SIGTERM, 1, 0, 1, true}, {SIGINT, 1, 0, 1, true},  {SIGUSR1, 0, 1, 1, false},
        {SIGHUP, 0, 0, 0, false}, {SIGPIPE, 0, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(strsignal(c.signo));
        g_bSprockShutdown = 0;
        g_bSprockUpdateFirmware = 0;
        g_bWatchShutdown = 0;
        DrainSignalWakeFd();
        ASSERT_EQ(raise(c.signo), 0);  // the ignored ones must not end the process
        EXPECT_EQ(g_bSprockShutdown.load(), c.shutdown);
        EXPECT_EQ(g_bSprockUpdateFirmware.load(), c.update);
        EXPECT_EQ(g_bWatchShutdown.load(), c.watch);
        // The wake-up stays in the pipe until the loop reads it, so a signal
        // that comes before the loop waits is not lost.
        EXPECT_EQ(WakeFdReadable(), c.wakes);
    }
}

bool Blocked(int signo) {
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    return sigismember(&mask, signo) == 1;
}

TEST(DaemonSignals, ThreadsStartedUnderTheGuardBlockShutdownSignals) {
    bool blockedInThread[2] = {};
    {
        ShutdownSignalsBlocked guard;
        std::thread t([&] {
            blockedInThread[0] = Blocked(SIGINT);
            blockedInThread[1] = Blocked(SIGTERM);
        });
        t.join();
    }
    EXPECT_TRUE(blockedInThread[0]);
    EXPECT_TRUE(blockedInThread[1]);
    EXPECT_FALSE(Blocked(SIGINT));
    EXPECT_FALSE(Blocked(SIGTERM));
}

}  // namespace
