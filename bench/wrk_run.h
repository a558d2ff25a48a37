// wrk_run.h - runs wrk against a loopback URL and reads back its rate,
// every reply's status and its socket errors, with the machine's load.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace benchwrk {

// Counts the replies of every wrk thread by status and prints the totals.
constexpr const char kStatusScript[] = R"(local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) statuses = {} end
function response(status, headers, body) statuses[status] = (statuses[status] or 0) + 1 end
function done(summary, latency, requests)
  local total = {}
  for _, t in ipairs(threads) do
    for k, v in pairs(t:get("statuses")) do total[k] = (total[k] or 0) + v end
  end
  for k, v in pairs(total) do io.write(string.format("status %d %d\n", k, v)) end
end
)";

struct WrkResult {
    double rate = -1;                 // requests per second
    std::map<int, long> statuses;     // replies by status
    long socketErrors = 0;            // connect, read, write and time-out errors
    long replies() const {
        long n = 0;
        for (const auto& [status, count] : statuses) n += count;
        return n;
    }
};

// The one-minute load average.
inline double LoadAverage() {
    std::ifstream in("/proc/loadavg");
    double load = -1;
    in >> load;
    return load;
}

// wrk against url over the given connections for some seconds, with extra
// header lines.
inline WrkResult Wrk(const std::string& url, int connections, int seconds,
                     const std::vector<std::string>& headers = {}) {
    static const std::string script = [] {
        char name[] = "/tmp/wrk_status_XXXXXX.lua";
        int fd = mkstemps(name, 4);
        if (fd >= 0) {
            ssize_t ignored = write(fd, kStatusScript, sizeof kStatusScript - 1);
            (void)ignored;
            close(fd);
        }
        return std::string(name);
    }();
    std::string command = "wrk -t" + std::to_string(std::min(connections, 2)) + " -c" + std::to_string(connections) +
                          " -d" + std::to_string(seconds) + "s -s " + script;
    for (const std::string& h : headers) command += " -H '" + h + "'";
    command += " " + url + " 2>&1";
    WrkResult result;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return result;
    char line[512];
    while (fgets(line, sizeof line, pipe)) {
        int status;
        long count, a, b, c, d;
        if (std::sscanf(line, " Requests/sec: %lf", &result.rate) == 1) continue;
        if (std::sscanf(line, "status %d %ld", &status, &count) == 2) result.statuses[status] += count;
        if (std::sscanf(line, " Socket errors: connect %ld, read %ld, write %ld, timeout %ld", &a, &b, &c, &d) == 4)
            result.socketErrors = a + b + c + d;
    }
    pclose(pipe);
    return result;
}

// The rate, the share of 502 replies, the 503 replies, the socket errors
// and the load as counters of the state, with a prefix.
inline void Report(benchmark::State& state, const std::string& prefix, const WrkResult& r, double load) {
    long replies = r.replies();
    auto count = [&](int status) {
        auto it = r.statuses.find(status);
        return it == r.statuses.end() ? 0L : it->second;
    };
    state.counters[prefix + "req_per_s"] = r.rate;
    state.counters[prefix + "pct_502"] = replies ? 100.0 * static_cast<double>(count(502)) / static_cast<double>(replies) : 0;
    state.counters[prefix + "n_503"] = static_cast<double>(count(503));
    state.counters[prefix + "n_other"] =
        static_cast<double>(replies - count(200) - count(502) - count(503));
    state.counters[prefix + "socket_errors"] = static_cast<double>(r.socketErrors);
    state.counters["load_1min"] = load;
}

}  // namespace benchwrk
