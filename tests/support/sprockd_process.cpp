// sprockd_process.cpp - the real hardware daemon in a temporary root.
#include "sprockd_process.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child_process.h"
#include "tavix.h"

namespace tavixtest {

namespace {

// Runs a daemon program as a child process and talks to its unix socket with raw bytes. The IPC
// lookups and the connect derive their names from the current root at the moment of the call, so a
// change of root between two calls changes what they reach. A test makes a root, starts the
// process in it, waits until a connect succeeds, then exchanges messages through the descriptor
// helpers, which share one deadline per call. Signals and exit codes go through running(), which
// reaps the child and stores its status.
std::string HostPath(const char* appliancePath) {
    char out[256];
    if (!TavixRootPath(appliancePath, out, sizeof out)) return {};
    return out;
}

// Without IPC_CREAT, semget just looks up an existing set, so a lookup never creates the object it
// asks about. Both a failed ftok and an absent set come back as -1.
int SemaphoreFor(const std::string& keyPath, char projectId) {
    key_t key = ftok(keyPath.c_str(), projectId);
    return key == -1 ? -1 : semget(key, 0, 0);
}

int SegmentFor(const std::string& keyPath, char projectId) {
    key_t key = ftok(keyPath.c_str(), projectId);
    return key == -1 ? -1 : shmget(key, 0, 0);
}

// Follows the shell's convention: exit(3) gives 3, an end by SIGKILL (9) gives 137.
int ExitCode(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

std::unique_ptr<TempRoot> MakeIpcFreeRoot() {
    for (int attempt = 0; attempt < 100; ++attempt) {
        // A rejected root is destroyed at the end of its iteration, before the next candidate is
        // made.
        auto root = std::make_unique<TempRoot>();
        if (FindDaemonIpc().none()) return root;
    }
    throw std::runtime_error("no root with free IPC keys");
}

DaemonIpc FindDaemonIpc() {
    std::string keyPath = HostPath(TAVIX_IPC_KEY_PATH);
    DaemonIpc ipc;
    ipc.countsSem = SemaphoreFor(keyPath, TAVIX_COUNTERS_SEM_PROJECT_ID);
    ipc.layoutSem = SemaphoreFor(keyPath, TAVIX_LAYOUT_SEM_PROJECT_ID);
    ipc.countsShm = SegmentFor(keyPath, TAVIX_COUNTERS_SEG_PROJECT_ID);
    ipc.firmwareShm = SegmentFor(keyPath, TAVIX_FIRMWARE_SEG_PROJECT_ID);
    return ipc;
}

void RemoveDaemonIpc() {
    DaemonIpc ipc = FindDaemonIpc();
    // Identifiers start at 0, hence >= 0. A semaphore set vanishes at once, while a shared memory
    // segment lives on until its last user detaches.
    if (ipc.countsSem >= 0) semctl(ipc.countsSem, 0, IPC_RMID);
    if (ipc.layoutSem >= 0) semctl(ipc.layoutSem, 0, IPC_RMID);
    if (ipc.countsShm >= 0) shmctl(ipc.countsShm, IPC_RMID, nullptr);
    if (ipc.firmwareShm >= 0) shmctl(ipc.firmwareShm, IPC_RMID, nullptr);
}

SprockdProcess::SprockdProcess(const std::string& program, const TempRoot& root) : root_(root) {
    std::string out = root.path("/sprockd.out");
    std::string err = root.path("/sprockd.err");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        // O_APPEND keeps the output of earlier runs when a second daemon is started in the same
        // root.
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (o >= 0) dup2(o, 1);
        if (e >= 0) dup2(e, 2);
        execl(program.c_str(), "sprockd", static_cast<char*>(nullptr));
        // Reached when execl fails; wait() then reports 127. _exit skips the exit handlers and
        // stdio buffers copied from the test process.
        _exit(127);
    }
}

SprockdProcess::~SprockdProcess() {
    if (running()) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
    }
}

bool SprockdProcess::running() {
    // A status_ other than -1 means the child has been reaped. Its pid may then belong to another
    // process, so callers check running() before they send a signal, and waitpid is not asked
    // again.
    if (pid_ <= 0 || status_ != -1) return false;
    int status;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        status_ = status;
        return false;
    }
    return true;
}

bool SprockdProcess::waitListening(std::chrono::milliseconds timeout) {
    bool ok = WaitUntil(
        [&] {
            // A dead daemon also ends the wait, rather than using up the timeout; the running()
            // check after the loop turns that case into false.
            if (!running()) return true;
            int fd = ConnectToDaemon();
            if (fd < 0) return false;
            close(fd);
            return true;
        },
        timeout);
    return ok && running();
}

int SprockdProcess::stop(int signo, std::chrono::milliseconds timeout) {
    // A daemon that has already ended gets no signal, and wait() returns the code of that earlier
    // end.
    if (running()) kill(pid_, signo);
    return wait(timeout);
}

int SprockdProcess::wait(std::chrono::milliseconds timeout) {
    if (!WaitUntil([&] { return !running(); }, timeout)) return -1;
    return ExitCode(status_);
}

std::string SprockdProcess::standardError() const { return root_.readFile("/sprockd.err"); }

int ConnectToDaemon() {
    std::string path = HostPath(TAVIX_SOCKET_PATH);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for its NUL, which the memcpy below copies too.
    if (path.empty() || path.size() >= sizeof address.sun_path) return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool SendBytes(int fd, const Bytes& bytes) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with false instead of killing the test with
    // SIGPIPE.
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

namespace {

// Waits for the descriptor to become readable before the deadline.
bool Readable(int fd, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // Worked out anew on each pass, so an interrupted poll doesn't extend the deadline. The
        // cast truncates towards zero: with less than a millisecond left the count is 0 and poll
        // still looks once, which lets a zero timeout pick up bytes that have already arrived.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) return false;
        pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return false;
    }
}

}  // namespace

Bytes ReadBytes(int fd, size_t n, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    Bytes out;
    while (out.size() < n && Readable(fd, deadline)) {
        uint8_t buffer[8192];
        // Never asks for more than is missing, so bytes of a following message stay in the socket.
        size_t want = std::min(n - out.size(), sizeof buffer);
        ssize_t r = recv(fd, buffer, want, 0);
        if (r <= 0) break;
        out.insert(out.end(), buffer, buffer + r);
    }
    return out;
}

Bytes ReadMessage(int fd, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    Bytes header = ReadBytes(fd, 8, timeout);
    if (header.size() != 8) return {};
    size_t length = (static_cast<size_t>(header[6]) << 8) | header[7];
    // Guards the unsigned length - 8 below against wrapping. Length bytes 0x01 0x1B give 283, so
    // 275 more are read; a length of 8 reads nothing more and returns the header alone.
    if (length < 8) return {};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    Bytes rest = ReadBytes(fd, length - 8, std::max(left, std::chrono::milliseconds(0)));
    if (rest.size() != length - 8) return {};
    header.insert(header.end(), rest.begin(), rest.end());
    return header;
}

bool WaitForHangUp(int fd, std::chrono::milliseconds timeout, Bytes* received) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Readable(fd, deadline)) {
        uint8_t buffer[8192];
        ssize_t r = recv(fd, buffer, sizeof buffer, 0);
        if (r > 0 && received != nullptr) received->insert(received->end(), buffer, buffer + r);
        // End of stream shows up after the pending bytes have been read, so the loop drains them
        // first. An error such as a connection reset counts as a hang-up too; an interrupted or
        // empty read goes round again.
        if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) return true;
    }
    return false;
}

}  // namespace tavixtest
