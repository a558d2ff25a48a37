// server.cpp - the switchboard program's sockets, timers and event loop.
//
// One thread: poll over the listening sockets and the connections, with the
// board's next second as the time-out. The board's core does the rest.
#include "server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "board.h"
#include "sim_clock.h"
#include "tavix.h"

namespace sb {

namespace {

volatile sig_atomic_t g_bStop = 0;

void StopHandler(int) { g_bStop = 1; }

// Monotonic, so that setting the system clock does not stretch or skip the board's seconds.
uint64_t NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// The host's time now on the simulated wall clock that the daemon's sim
// platform reads too, in nanoseconds since 2000.
uint64_t WallNsSince2000() {
    // 946684800 is the number of seconds from 1970 to the start of 2000. The sum is done signed,
    // so a clock before 2000 goes negative and is cut to 0 instead of wrapping to a huge value.
    const int64_t ns = hw::SimSharedRealtimeNs() - 946684800ll * static_cast<int64_t>(kSecondNs);
    return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

std::string Under(const char* path) {
    char full[PATH_MAX];
    return TavixRootPath(path, full, sizeof full) ? std::string(full) : std::string();
}

// Makes the parent directories: for "/a/b/c" it makes "/a" and "/a/b", the search from index 1
// passing over the leading slash. Errors are ignored, since an existing directory is normal and a
// real failure shows up at bind.
void MakeDirs(const std::string& file) {
    for (size_t pos = 1; (pos = file.find('/', pos)) != std::string::npos; ++pos)
        ::mkdir(file.substr(0, pos).c_str(), 0755);
}

int Listen(const char* appliancePath, std::string* hostPath) {
    *hostPath = Under(appliancePath);
    sockaddr_un addr{};
    // sun_path needs room for the closing zero too, hence >=: a path as long as the array is
    // refused. The copy of size + 1 bytes below relies on it.
    if (hostPath->empty() || hostPath->size() >= sizeof addr.sun_path) {
        std::fprintf(stderr, "switchboard: path too long for %s\n", appliancePath);
        return -1;
    }
    // bind needs the directory to exist and refuses a name that is already there, so a socket left
    // by an earlier run is removed first.
    MakeDirs(*hostPath);
    ::unlink(hostPath->c_str());
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, hostPath->c_str(), hostPath->size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
        // Printed before close, which could change errno.
        std::fprintf(stderr, "switchboard: cannot listen on %s: %s\n", hostPath->c_str(), std::strerror(errno));
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

bool SendAll(int fd, const uint8_t* data, size_t length) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::send(fd, data + done, length - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // The sockets are non-blocking, so a full buffer gives EAGAIN. One wait lasts at most a
        // second, because the loop's single thread stands still meanwhile.
        if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 1000) <= 0) return false;
            continue;
        }
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// One byte to every reader of a line; a reader that does not drain is dropped.
void Pulse(std::vector<int>& readers, char c) {
    // No ++i after an erase: the next reader slides into the same place.
    for (size_t i = 0; i < readers.size();) {
        ssize_t n = ::send(readers[i], &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        // A reader whose buffer is full misses this byte but stays in the list; another error
        // closes and removes it.
        if (n == 1 || (n < 0 && errno == EAGAIN)) {
            ++i;
            continue;
        }
        ::close(readers[i]);
        readers.erase(readers.begin() + static_cast<long>(i));
    }
}

struct ControlClient {
    int fd;
    std::string input;
};

// The handlers for control and ready connections only set *closed; run() closes the descriptor and
// drops it from its list, so neither list changes while it is walked. The SPI connection is a
// single descriptor, closed where its error is seen, with -1 for none.
class Server {
public:
    explicit Server(const ServerOptions& options) : options_(options) {}
    int run();

private:
    bool open();
    void close();
    void acceptInto(int listener, std::vector<int>& into);
    void onSpi();
    void onControl(ControlClient& c, bool* closed);
    void onReady(int fd, bool* closed);
    void noteAnswering();

    ServerOptions options_;
    Board board_;
    int spiListen_ = -1, slaveListen_ = -1, readyListen_ = -1, ppsListen_ = -1, controlListen_ = -1;
    std::vector<std::string> paths_;
    int spi_ = -1;
    std::vector<uint8_t> spiInput_;
    std::vector<int> slaves_, pps_, ready_;
    std::vector<ControlClient> controls_;
    bool answering_ = true;
};

bool Server::open() {
    struct {
        const char* path;
        int* fd;
    } listeners[] = {{"/dev/spidev1.0", &spiListen_},
                     {"/dev/gpio/ws_slave", &slaveListen_},
                     {"/dev/gpio/ws_ready", &readyListen_},
                     {"/dev/gpio/ws_pps", &ppsListen_},
                     {kControlSocketPath, &controlListen_}};
    for (auto& l : listeners) {
        std::string host;
        *l.fd = Listen(l.path, &host);
        if (*l.fd < 0) return false;
        // Noted only after Listen succeeded, so close() does not unlink a path this process never
        // got.
        paths_.push_back(host);
    }
    return true;
}

// Also called after open() failed halfway; listeners not reached are still -1 and are passed over.
void Server::close() {
    for (int fd : {spiListen_, slaveListen_, readyListen_, ppsListen_, controlListen_, spi_})
        if (fd >= 0) ::close(fd);
    for (auto* list : {&slaves_, &pps_, &ready_})
        for (int fd : *list) ::close(fd);
    for (auto& c : controls_) ::close(c.fd);
    for (const std::string& p : paths_) ::unlink(p.c_str());
}

void Server::acceptInto(int listener, std::vector<int>& into) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) into.push_back(fd);
}

void Server::onSpi() {
    uint8_t buf[spi::kPacketSize];
    // Asks only for what completes the current packet: with 1000 bytes held it asks for 3096. So
    // the buffer never holds more than one packet, and later bytes wait in the socket for the next
    // round.
    size_t want = spi::kPacketSize - spiInput_.size();
    ssize_t n = ::recv(spi_, buf, want, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        ::close(spi_);
        spi_ = -1;
        spiInput_.clear();
        return;
    }
    if (n < 0) return;
    spiInput_.insert(spiInput_.end(), buf, buf + n);
    if (spiInput_.size() < spi::kPacketSize) return;
    Packet out{};
    ExchangeBoard(board_, spiInput_.data(), out.data());
    spiInput_.clear();
    if (!SendAll(spi_, out.data(), out.size())) {
        ::close(spi_);
        spi_ = -1;
        return;
    }
    // The answer goes out before the pulse, which tells the host that the exchange is over. A
    // silent board still returns its 4096 bytes but gives no pulse.
    if (BoardIsAnswering(board_)) {
        if (options_.slaveDelayUs > 0) ::usleep(options_.slaveDelayUs);
        Pulse(slaves_, 'E');
    }
}

void Server::onControl(ControlClient& c, bool* closed) {
    char buf[1024];
    ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        *closed = true;
        return;
    }
    if (n < 0) return;
    c.input.append(buf, static_cast<size_t>(n));
    size_t nl;
    // One read may bring several requests or part of one; whole lines are run in order and the
    // rest stays in input.
    while ((nl = c.input.find('\n')) != std::string::npos) {
        std::string line = c.input.substr(0, nl);
        c.input.erase(0, nl + 1);
        std::string reply = BoardControl(board_, line);
        if (!SendAll(c.fd, reinterpret_cast<const uint8_t*>(reply.data()), reply.size())) {
            *closed = true;
            return;
        }
    }
    if (c.input.size() > 65536) *closed = true;
}

// A board that answers again after silence or a restart is ready for the
// next exchange, which a host waiting on WS_SLAVE learns from the line.
void Server::noteAnswering() {
    bool now = BoardIsAnswering(board_);
    if (now && !answering_) Pulse(slaves_, 'E');
    answering_ = now;
}

void Server::onReady(int fd, bool* closed) {
    char buf[64];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        *closed = true;
        return;
    }
    // Bytes are taken in order, so the last valid one wins: "01" leaves 1. When recv had nothing
    // to give, n is -1 and the loop does not run.
    for (ssize_t i = 0; i < n; ++i)
        if (buf[i] == '0' || buf[i] == '1') board_.hostReady = static_cast<uint8_t>(buf[i] - '0');
}

int Server::run() {
    board_.restartSeconds = options_.restartSeconds;
    InitBoard(board_, WallNsSince2000());
    if (!open()) {
        close();
        return 1;
    }
    uint64_t nextSecond = NowMs() + options_.secondMs;
    bool halfDone = false;  // the half-second of the running second has passed
    while (!g_bStop) {
        std::vector<pollfd> fds;
        for (int l : {spiListen_, slaveListen_, readyListen_, ppsListen_, controlListen_}) fds.push_back({l, POLLIN, 0});
        if (spi_ >= 0) fds.push_back({spi_, POLLIN, 0});
        for (int fd : ready_) fds.push_back({fd, POLLIN, 0});
        for (auto& c : controls_) fds.push_back({c.fd, POLLIN, 0});
        // Readers of the interrupt lines are watched only for hang-ups.
        for (auto* list : {&slaves_, &pps_})
            for (int fd : *list) fds.push_back({fd, POLLIN, 0});

        uint64_t now = NowMs();
        // With a 1000 ms second ending at 5000, the half falls due at 4500, and after it the end
        // at 5000. An overdue event gives a timeout of 0.
        const uint64_t nextEvent = halfDone ? nextSecond : nextSecond - options_.secondMs / 2;
        int timeout = now >= nextEvent ? 0 : static_cast<int>(nextEvent - now);
        int r = ::poll(fds.data(), fds.size(), timeout);
        // An interrupted poll goes on, so that due seconds still run; the r <= 0 test below then
        // leads back to the stop flag.
        if (r < 0 && errno != EINTR) break;
        now = NowMs();
        if (!halfDone && now >= nextSecond - options_.secondMs / 2) {
            halfDone = true;
            BoardHalfSecond(board_);
        }
        if (now >= nextSecond) {
            // Stepping from the planned time, not from now, keeps lateness from adding up. A loop
            // that is several seconds behind runs one second per pass, the half before the end,
            // until it has caught up.
            nextSecond += options_.secondMs;
            halfDone = false;
            BoardSecond(board_);
            if (BoardIsAnswering(board_)) Pulse(pps_, 'P');
            noteAnswering();
        }
        if (r <= 0) continue;

        auto events = [&fds](int fd) -> short {
            for (const pollfd& p : fds)
                if (p.fd == fd) return p.revents;
            return 0;
        };
        // poll reports hang-ups and errors unasked. They count as readable here so that recv finds
        // the end or the error and the connection can be closed.
        constexpr short kReadable = POLLIN | POLLHUP | POLLERR;
        if (events(spiListen_) & POLLIN) {
            int fd = ::accept4(spiListen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                // A new host replaces the old one, as a restarted daemon does.
                if (spi_ >= 0) ::close(spi_);
                spi_ = fd;
                spiInput_.clear();
            }
        }
        if (events(slaveListen_) & POLLIN) acceptInto(slaveListen_, slaves_);
        if (events(readyListen_) & POLLIN) acceptInto(readyListen_, ready_);
        if (events(ppsListen_) & POLLIN) acceptInto(ppsListen_, pps_);
        if (events(controlListen_) & POLLIN) {
            int fd = ::accept4(controlListen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) controls_.push_back(ControlClient{fd, {}});
        }
        if (spi_ >= 0 && (events(spi_) & kReadable)) onSpi();
        std::vector<int> keepReady;
        for (int fd : ready_) {
            bool closed = false;
            if (events(fd) & kReadable) onReady(fd, &closed);
            if (closed) ::close(fd);
            else keepReady.push_back(fd);
        }
        ready_.swap(keepReady);
        std::vector<ControlClient> keepControls;
        for (auto& c : controls_) {
            bool closed = false;
            if (events(c.fd) & kReadable) onControl(c, &closed);
            if (closed) ::close(c.fd);
            else keepControls.push_back(std::move(c));
        }
        controls_.swap(keepControls);
        noteAnswering();
        for (auto* list : {&slaves_, &pps_}) {
            std::vector<int> keep;
            for (int fd : *list) {
                char c;
                // A recv of 0 means the reader hung up; bytes it sends are read one per round and
                // dropped.
                bool gone = (events(fd) & kReadable) && ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
                if (gone) ::close(fd);
                else keep.push_back(fd);
            }
            list->swap(keep);
        }
    }
    close();
    return 0;
}

}  // namespace

int RunSwitchboard(const ServerOptions& options) {
    // Installed before the sockets open, so that a signal during that time still ends in a normal
    // close with the socket paths removed.
    struct sigaction sa {};
    sa.sa_handler = StopHandler;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    Server server(options);
    return server.run();
}

}  // namespace sb
