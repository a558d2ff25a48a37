// child_process.cpp - running a test body in a child process, and waiting.
#include "child_process.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tavixtest {

// Runs test code in forked processes and lets parent and child wait for each other within a time
// limit. Child forks in its constructor and keeps the pid until wait() has reaped it; the
// destructor kills a child still held. Signal passes single bytes through a pipe, which both sides
// share when it is made before the fork. The timed loops measure on the steady clock, so moving
// the wall clock does not stretch them.
Child::Child(const std::function<void()>& body) {
    // Output still buffered here would be copied by the fork and printed twice.
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        body();
        // _exit does not flush stdio, so the child's messages would be lost without this.
        std::fflush(nullptr);
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
}

Child::~Child() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

int Child::wait() {
    int status = 0;
    pid_t got;
    do {
        got = ::waitpid(pid_, &status, 0);
    } while (got < 0 && errno == EINTR);
    // Cleared so that the destructor does not signal a pid the kernel may have given to another
    // process.
    pid_ = -1;
    if (got < 0) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

int RunInChild(const std::function<void()>& body) {
    Child child(body);
    return child.wait();
}

void StopChild(pid_t pid, std::chrono::milliseconds grace) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

Signal::Signal() { EXPECT_EQ(::pipe(fds), 0); }

Signal::~Signal() {
    ::close(fds[0]);
    ::close(fds[1]);
}

void Signal::post() { EXPECT_EQ(::write(fds[1], "x", 1), 1); }

bool Signal::wait(std::chrono::milliseconds timeout) {
    pollfd p = {fds[0], POLLIN, 0};
    char c;
    return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1 && ::read(fds[0], &c, 1) == 1;
}

bool Signal::posted() {
    pollfd p = {fds[0], POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (cond()) return true;
        // Tested after cond, so even a zero timeout evaluates cond once.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool HasLockWaiter(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return false;
    // Lines read "N: -> OFDLCK ADVISORY READ PID MAJ:MIN:INODE START END".
    std::string inode = ":" + std::to_string(static_cast<unsigned long long>(st.st_ino)) + " ";
    std::ifstream locks("/proc/locks");
    std::string line;
    // The colon and the space around the inode keep 12 from matching 112 or 123.
    while (std::getline(locks, line))
        if (line.find(" -> ") != std::string::npos && line.find(inode) != std::string::npos) return true;
    return false;
}

}  // namespace tavixtest
