// log_sink.h - a stand-in log daemon for tests.
//
// LogSink binds "/var/run/oxlogd.sock" inside the current TempRoot and
// collects every LogRecord that arrives, so that a test can assert what the
// code under test logged.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tavix.h"

namespace tavixtest {

struct LoggedRecord {
    LogRecord record;   // text is NUL-terminated here
    size_t datagramSize;
    std::string text() const { return record.text; }
};

class LogSink {
public:
    // socketPath: host path to bind; empty means the root's oxlogd socket.
    explicit LogSink(std::string socketPath = {});
    ~LogSink();
    LogSink(const LogSink&) = delete;
    LogSink& operator=(const LogSink&) = delete;

    std::vector<LoggedRecord> records() const;
    // Waits until some record's text contains needle; true when one did.
    bool waitForText(const std::string& needle,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    bool contains(const std::string& needle) const;
    void clear();

private:
    void run();

    std::string path_;
    int fd_ = -1;
    int stopPipe_[2] = {-1, -1};
    mutable std::mutex mutex_;
    mutable std::condition_variable cond_;
    std::vector<LoggedRecord> records_;
    std::thread thread_;
};

}  // namespace tavixtest
