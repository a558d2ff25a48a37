// config_watch.h - the configuration watch: notifications 139, 140 and 141
// when saved layouts, rules or filters change, whichever program changed them.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

struct SocketServer;

struct WatchContext {
    std::atomic<uint32_t> running{0};  // 1 while the watch thread should run
    SocketServer* server = nullptr;
    std::thread thread;
    int wakeFd = -1;  // an eventfd that cuts the thread's wait short
    uint32_t pollMs = 250;  // the longest wait before the stop flags are looked at again
};

// Starts the watch thread on server; 1, or 0 when an argument is missing or
// the thread cannot be started.
int StartWatchThread(WatchContext* context, SocketServer* server);
// Clears running and returns once the thread no longer uses the server.
void StopWatchThread(WatchContext* context);

// The gateway ping monitor never runs; its start and stop do nothing.
void StartPingThread();
void StopPingThread();
