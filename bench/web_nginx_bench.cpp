// Measures the web framework behind nginx, with the appliance's own nginx
// configuration, over TLS on loopback:
// - requests per second of a trivial inline route against nginx serving a
//   static file of the same size, with wrk over 1, 8, 16 and 64
//   connections, with the 5 ms pause after END_REQUEST as written and
//   without it, and how many replies were 502;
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
#include "wrk_run.h"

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

// At one number of connections, interleaved: nginx's static file, then the
// inline route with the pause after END_REQUEST as written (5 ms) and
// without it; the rates, the share of 502 replies and the machine's load.
void BM_WrkLoad(benchmark::State& state) {
    Rig& rig = TheRig();
    if (!rig.ok) return state.SkipWithError("nginx or the server did not start");
    const int connections = static_cast<int>(state.range(0));
    for (auto _ : state) {
        double load = benchwrk::LoadAverage();
        benchwrk::WrkResult file = benchwrk::Wrk(rig.nginx.url("/ping.txt"), connections, 4);
        g_uiFCGIEndRequestPauseMs = 5;
        benchwrk::WrkResult paused = benchwrk::Wrk(rig.nginx.url("/api/ping"), connections, 4);
        g_uiFCGIEndRequestPauseMs = 0;
        benchwrk::WrkResult unpaused = benchwrk::Wrk(rig.nginx.url("/api/ping"), connections, 4);
        g_uiFCGIEndRequestPauseMs = 5;
        benchwrk::Report(state, "static_", file, load);
        benchwrk::Report(state, "inline_", paused, load);
        benchwrk::Report(state, "inline_pause0_", unpaused, load);
        state.counters["inline_over_static"] = file.rate > 0 ? paused.rate / file.rate : 0;
    }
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

BENCHMARK(BM_WrkLoad)->Arg(1)->Arg(8)->Arg(16)->Arg(64)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_TenThousandRequests)->Arg(5)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_MAIN();
