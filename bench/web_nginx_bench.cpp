// Measures the web framework behind nginx, with the appliance's own nginx
// configuration, over TLS on loopback:
// - requests per second of a trivial inline route against nginx serving a
//   static file of the same size, with wrk over 8 connections, with the
//   5 ms pause after END_REQUEST as written and without it;
// - 10,000 requests over 8 connections, each reply checked whole, with and
//   without the pause: how many were lost or cut.
// It reports; it gates nothing.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fcgi.h"
#include "http.h"
#include "nginx_process.h"
#include "temp_root.h"
#include "web_fixture.h"

namespace {

const std::string kReply(64, 'p');

struct Rig {
    tavixtest::TempRoot root;
    webtest::TestWebServer web{root};
    tavixtest::NginxProcess nginx{root};
    bool ok = false;

    Rig() {
        root.makeDir("/tmp");
        web.routes["/api/ping"] = [](HttpRequest*, HttpResponse* response) { webtest::ReplyText(response, kReply); };
        root.writeFile("/var/www/ping.txt", kReply);
        ok = web.start() && nginx.start();
    }
};

Rig& TheRig() {
    static Rig* rig = new Rig;  // lives as long as the server's threads
    return *rig;
}

// Runs wrk for a few seconds against url; its requests per second, or -1.
double Wrk(const std::string& url, int seconds, std::string* errors) {
    std::string command = "wrk -t2 -c8 -d" + std::to_string(seconds) + "s " + url + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return -1;
    double rate = -1;
    char line[512];
    while (fgets(line, sizeof line, pipe)) {
        std::sscanf(line, " Requests/sec: %lf", &rate);
        std::string text(line);
        if (text.find("Non-2xx") != std::string::npos || text.find("Socket errors") != std::string::npos) *errors += text;
    }
    pclose(pipe);
    return rate;
}

void BM_WrkStaticFile(benchmark::State& state) {
    Rig& rig = TheRig();
    if (!rig.ok) return state.SkipWithError("nginx or the server did not start");
    for (auto _ : state) {
        std::string errors;
        state.counters["req_per_s"] = Wrk(rig.nginx.url("/ping.txt"), 5, &errors);
        if (!errors.empty()) state.SetLabel(errors);
    }
}

void BM_WrkInlineRoute(benchmark::State& state) {
    Rig& rig = TheRig();
    if (!rig.ok) return state.SkipWithError("nginx or the server did not start");
    g_uiFCGIEndRequestPauseMs = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) {
        std::string errors;
        state.counters["req_per_s"] = Wrk(rig.nginx.url("/api/ping"), 5, &errors);
        if (!errors.empty()) state.SetLabel(errors);
    }
    g_uiFCGIEndRequestPauseMs = 5;
}

void BM_TenThousandRequests(benchmark::State& state) {
    Rig& rig = TheRig();
    if (!rig.ok) return state.SkipWithError("nginx or the server did not start");
    g_uiFCGIEndRequestPauseMs = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) {
        std::atomic<int> good{0}, lost{0}, cut{0};
        auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 1250; ++i) {
                    auto r = tavixtest::HttpExchange(rig.nginx.port(), tavixtest::HttpRequestText("GET", "/api/ping"));
                    if (r.status == 200 && r.complete && r.body == kReply)
                        ++good;
                    else if (r.status == 200)
                        ++cut;
                    else
                        ++lost;
                }
            });
        }
        for (auto& t : threads) t.join();
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.counters["req_per_s"] = 10000 / seconds;
        state.counters["good"] = good.load();
        state.counters["lost"] = lost.load();
        state.counters["cut"] = cut.load();
    }
    g_uiFCGIEndRequestPauseMs = 5;
}

}  // namespace

BENCHMARK(BM_WrkStaticFile)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_WrkInlineRoute)->Arg(5)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_TenThousandRequests)->Arg(5)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_MAIN();
