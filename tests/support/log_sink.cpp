// log_sink.cpp - a stand-in log daemon for tests.
#include "log_sink.h"

#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tavixtest {

// Receives log datagrams on a Unix socket and keeps them for a test to query. The constructor
// starts the thread last, when the socket and the stop pipe are ready for run(). That loop appends
// each record under the mutex and then wakes waiters, while the query methods take the same mutex.
// Destruction goes through the pipe, which ends the loop.
LogSink::LogSink(std::string socketPath) : path_(std::move(socketPath)) {
    if (path_.empty()) {
        const char* root = std::getenv("TAVIX_ROOT");
        path_ = std::string(root ? root : "") + "/var/run/oxlogd.sock";
    }
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Equal length is refused too, because the copy below includes the terminating NUL.
    if (path_.size() >= sizeof addr.sun_path) throw std::runtime_error("log sink path too long");
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    ::unlink(path_.c_str());
    // bind fails when the path already exists, hence the unlink of a leftover socket file just
    // before.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error("bind " + path_ + ": " + std::strerror(errno));
    if (::pipe(stopPipe_) != 0) throw std::runtime_error("pipe");
    thread_ = std::thread([this] { run(); });
}

LogSink::~LogSink() {
    char c = 'x';
    (void)!::write(stopPipe_[1], &c, 1);
    // The join comes before the closes because run() still polls these descriptors until it sees
    // the byte.
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    ::close(stopPipe_[0]);
    ::close(stopPipe_[1]);
    ::unlink(path_.c_str());
}

void LogSink::run() {
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Stopping wins over a waiting datagram, which is then dropped.
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        LoggedRecord r{};
        char buf[sizeof(LogRecord) + 1] = {};
        // A longer datagram is cut to the record's size, so datagramSize never exceeds
        // sizeof(LogRecord).
        ssize_t n = ::recv(fd_, buf, sizeof(LogRecord), 0);
        if (n < 0) continue;
        std::memcpy(&r.record, buf, static_cast<size_t>(n));
        r.datagramSize = static_cast<size_t>(n);
        // A datagram no longer than the head counts as empty text; one with 5 bytes after it gets
        // its NUL at text[5].
        size_t textLen = n > LOG_RECORD_HEAD_SIZE ? static_cast<size_t>(n) - LOG_RECORD_HEAD_SIZE : 0;
        if (textLen < LOG_RECORD_TEXT_SIZE) r.record.text[textLen] = '\0';
        r.record.text[LOG_RECORD_TEXT_SIZE - 1] = '\0';
        {
            std::lock_guard<std::mutex> lock(mutex_);
            records_.push_back(r);
        }
        cond_.notify_all();
    }
}

std::vector<LoggedRecord> LogSink::records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
}

bool LogSink::contains(const std::string& needle) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& r : records_)
        if (std::strstr(r.record.text, needle.c_str()) != nullptr) return true;
    return false;
}

bool LogSink::waitForText(const std::string& needle, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate runs before the first wait, so a record that arrived earlier counts, unless
    // clear() removed it.
    return cond_.wait_for(lock, timeout, [&] {
        for (const auto& r : records_)
            if (std::strstr(r.record.text, needle.c_str()) != nullptr) return true;
        return false;
    });
}

void LogSink::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.clear();
}

}  // namespace tavixtest
