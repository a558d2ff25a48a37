// Layouts over the REST API: saving a 192-connection layout, activating it,
// and saving it again while it is active (save and re-activation in one
// request), each through nginx and veltro on the real sprockd and the
// software switch board at the real link's pace. Each round reports the SPI
// exchanges its activation took and what they cost at the real pace (link
// time = exchanges x 11.92 ms), and the ratio of the request's time to that
// link time: the service's own share of an activation. The last benchmark
// exports the layout as a script and imports it back through the build's
// kelsh.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "saved_objects.h"
#include "tavix.h"
#include "veltro_root.h"

namespace {

constexpr uint32_t kRealPaceSlaveDelayUs = 10923;  // 4096 x 8 bits at 3 MHz
constexpr double kRealExchangeMs = 10.923 + 1.0;    // the transfer and the host's pause after it
// 192 connections, 64 filter units of 20 words per port.
constexpr char kBoardCaps[] = "caps 180c0004c00040140002";
constexpr int kConnections = 192;

std::string Expression(int i) {
    char text[160];
    switch (i % 4) {
    case 0: std::snprintf(text, sizeof text, "tcp port %d", 1000 + i); break;
    case 1: std::snprintf(text, sizeof text, "host 10.%d.%d.1 and udp", i / 200, i % 200); break;
    case 2: std::snprintf(text, sizeof text, "net 172.%d.0.0/16 and (tcp port 80 or tcp port 443)", 16 + i % 16); break;
    default: std::snprintf(text, sizeof text, "vlan %d and ip src host 192.168.%d.%d", 1 + i, i / 250, i % 250); break;
    }
    return text;
}

// The layout's JSON body: ports 1-12 network, 13-24 tool; connection i from
// port 1 + i % 12 to port 13 + i % 12 through one of the 96 rules.
std::string LayoutBody(const std::string& name, const std::vector<uint32_t>& rules) {
    std::string s = "{\"name\":\"" + name + "\",\"desc\":\"\",\"ports\":[";
    for (int i = 0; i < TAP_LAYOUT_PORTS; ++i)
        s += std::string(i ? "," : "") + "{\"type\":" + (i < 12 ? "0" : "1") + ",\"autoNegotiate\":1,\"speed\":1}";
    s += "],\"processors\":[";
    for (int i = 0; i < kConnections; ++i) {
        s += std::string(i ? "," : "") + "{\"id\":" + std::to_string(i + 1) + ",\"enabled\":true,\"ruleId\":" +
             std::to_string(rules[static_cast<size_t>(i) % rules.size()]) + ",\"portsSelectIn\":" +
             std::to_string(1u << (i % 12)) + ",\"portsSelectOut\":" + std::to_string(1u << (12 + i % 12)) + "}";
    }
    return s + "]}";
}

// The appliance with the board at the real link's pace and room for 192
// connections, the build's kelsh as the service's shell, and the 96 rules
// saved.
class Appliance : public tavixtest::VeltroStack {
public:
    Appliance() {
        MakeRoot();
        requestTimeout = std::chrono::seconds(60);
        setenv("VELTRO_KELSH", KELSH_PROGRAM, 1);
        if (!Start({"--slave-delay-us", std::to_string(kRealPaceSlaveDelayUs)}, {kBoardCaps}) ||
            !board->waitForCommand("0x81 layout")) {
            std::fprintf(stderr, "%s\n", failure.c_str());
            return;
        }
        for (int i = 0; i < TAP_MAX_RULES; ++i) {
            TapRule rule = tavixtest::MakeRule(("bench rule " + std::to_string(i)).c_str(), Expression(i).c_str());
            if (!SaveTapRule(&rule, nullptr)) return;
            rules_.push_back(rule.id);
        }
        ready_ = true;
    }
    bool ready() const { return ready_; }
    const std::vector<uint32_t>& rules() const { return rules_; }
    uint64_t exchanges() {
        std::string status = board->control("status");
        size_t at = status.find("received=");
        return at == std::string::npos ? 0 : std::stoull(status.substr(at + 9));
    }

private:
    std::vector<uint32_t> rules_;
    bool ready_ = false;
};

Appliance& TheAppliance() {
    static Appliance appliance;
    return appliance;
}

// One timed request per round; `expected` is the reply it must give.
template <class Request>
void TimeRequests(benchmark::State& state, Request request, const std::string& expected, bool activates) {
    Appliance& app = TheAppliance();
    if (!app.ready()) {
        state.SkipWithError("the appliance did not start");
        return;
    }
    uint64_t exchanges = 0;
    double requestMs = 0;
    for (auto _ : state) {
        const uint64_t before = app.exchanges();
        const auto began = std::chrono::steady_clock::now();
        tavixtest::HttpResult reply = request(app);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
        exchanges += app.exchanges() - before;
        if (!std::regex_match(reply.body, std::regex(expected))) {
            state.SkipWithError(reply.body.c_str());
            return;
        }
        requestMs += ms;
        state.SetIterationTime(ms / 1000.0);
    }
    const double rounds = static_cast<double>(state.iterations());
    state.counters["request_ms"] = requestMs / rounds;
    if (activates) {
        const double linkMs = static_cast<double>(exchanges) / rounds * kRealExchangeMs;
        state.counters["link_ms_at_real_pace"] = linkMs;
        state.counters["ratio_to_link"] = requestMs / rounds / linkMs;
    }
}

uint32_t g_layoutId = 0;
std::string g_layoutName;

// POST: the layout validated, test-compiled and stored (no activation).
void BM_SaveLayout(benchmark::State& state) {
    int round = 0;
    TimeRequests(
        state,
        [&round](Appliance& app) {
            const std::string name = "bench" + std::to_string(round++);
            tavixtest::HttpResult r = app.Send("POST", "/api/layouts", LayoutBody(name, app.rules()));
            std::smatch id;
            if (std::regex_search(r.body, id, std::regex("\"id\":([0-9]+)"))) {
                g_layoutId = static_cast<uint32_t>(std::stoul(id[1].str()));
                g_layoutName = name;
            }
            return r;
        },
        "\\{\"status\":\"ok\",\"operation\":\"activating\",\"id\":[0-9]+\\}", false);
}

// PUT layouts/active: load, validate, compile, and the board takes it.
void BM_ActivateLayout(benchmark::State& state) {
    TimeRequests(
        state,
        [](Appliance& app) {
            return app.Send("PUT", "/api/layouts/active", "{\"id\":" + std::to_string(g_layoutId) + "}");
        },
        "\\{\"status\":\"ok\"\\}", true);
}

// PUT of the active layout: saved and re-activated in one request.
void BM_SaveActiveLayout(benchmark::State& state) {
    TimeRequests(
        state,
        [](Appliance& app) {
            return app.Send("PUT", "/api/layouts/" + std::to_string(g_layoutId), LayoutBody(g_layoutName, app.rules()));
        },
        "\\{\"status\":\"ok\",\"operation\":\"activating\"\\}", true);
}

// GET as a script, then POST the script back: two runs of kelsh.
void BM_ExportImportRoundTrip(benchmark::State& state) {
    Appliance& app = TheAppliance();
    if (!app.ready() || g_layoutId == 0) {
        state.SkipWithError("the appliance did not start");
        return;
    }
    const std::string type = "application/x-ox-cli-layout";
    double exportMs = 0, importMs = 0;
    for (auto _ : state) {
        const auto began = std::chrono::steady_clock::now();
        tavixtest::HttpResult script =
            app.Send("GET", "/api/layouts/" + std::to_string(g_layoutId), "", {"Accept: " + type});
        const auto exported = std::chrono::steady_clock::now();
        if (script.status != 200) {
            state.SkipWithError("the export failed (a kelsh without its -exportlayout run mode answers 73)");
            return;
        }
        tavixtest::HttpResult imported = app.Send("POST", "/api/layouts", script.body, {"Content-Type: " + type});
        const auto done = std::chrono::steady_clock::now();
        if (imported.status != 200) {
            state.SkipWithError("the import failed");
            return;
        }
        exportMs += std::chrono::duration<double, std::milli>(exported - began).count();
        importMs += std::chrono::duration<double, std::milli>(done - exported).count();
        state.SetIterationTime(std::chrono::duration<double>(done - began).count());
    }
    state.counters["export_ms"] = exportMs / static_cast<double>(state.iterations());
    state.counters["import_ms"] = importMs / static_cast<double>(state.iterations());
}

}  // namespace

BENCHMARK(BM_SaveLayout)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ActivateLayout)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveActiveLayout)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportImportRoundTrip)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    InitializeLog("layout_api_bench", nullptr);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
