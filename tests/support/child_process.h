// child_process.h - running a test body in a child process, and waiting.
//
// Locks, the log client and other per-process state of the library are best
// tested across processes: RunInChild forks, runs the body in the child and
// reports whether every expectation there held.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

namespace tavixtest {

// A forked child running body; the child exits 0 when body raised no
// GoogleTest failure, 1 otherwise (its failure messages go to the shared
// standard output).
class Child {
public:
    explicit Child(const std::function<void()>& body);
    ~Child();  // kills and reaps a child that was not waited for
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // Waits for the child; its exit code, or 128 + signal number.
    int wait();

private:
    pid_t pid_ = -1;
};

// Forks, runs body in the child and waits: the child's exit code (0 = passed).
int RunInChild(const std::function<void()>& body);

// Ends a child that a helper started: SIGTERM, up to grace for it to exit,
// then SIGKILL; the child is reaped either way.
void StopChild(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(5));

// One byte through a pipe, to step a parent and its children in turn.
struct Signal {
    int fds[2];
    Signal();
    ~Signal();
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;
    void post();
    // Takes one posted byte; false when none came within timeout.
    bool wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Whether a byte waits, without taking it.
    bool posted();
};

// Polls cond every millisecond until it holds; false when the time ran out.
bool WaitUntil(const std::function<bool()>& cond,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Whether some process or thread is blocked waiting for a lock on the file at
// path (a "->" line for its inode in /proc/locks).
bool HasLockWaiter(const std::string& path);

}  // namespace tavixtest
