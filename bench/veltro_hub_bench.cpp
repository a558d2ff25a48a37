// The REST service's long-poll hub and firmware upload behind nginx, on the
// real sprockd, switch board and veltro programs in a temporary root.
//
// Event latency: a layout activation through the device library in this
// process; the daemon's event reaches this process's library client and,
// through veltro's hub, a parked browser request. Both are timed from the
// activation's start; "ratio_median" and "ratio_p99" are the browser's
// figures over the library client's, "hub_added_ms_median" the difference.
//
// Parked requests: the rate of a cheap GET (the firmware state, answered on
// the select thread) from four clients, first with nothing parked, then
// with 16 requests parked (four sessions of four, whose subscriptions have
// no event bits, so nothing answers them); "ratio" is the second rate over
// the first.
//
// Firmware upload: one file posted to "/api/firmware" through nginx against
// the same file handed to the library's transfer block in this process,
// each timed until the board has received the whole file; "ratio" is the
// HTTP rate over the library's (target at least 0.9).
//
// Every benchmark reports veltro's resident set ("veltro_rss_kB", and its
// peak "veltro_hwm_kB") after its load; the target is below 16 MB.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "core/daemonclient.h"
#include "firmware_file.h"
#include "firmware_maker.h"
#include "nginx_process.h"
#include "saved_objects.h"
#include "sprockd_process.h"
#include "switchboard_process.h"
#include "tavix.h"
#include "test_keys.h"
#include "veltro_process.h"
#include "veltro_root.h"
#include "wrk_run.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t at = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

// The appliance in a root of its own (the tests' VeltroStack), with a
// library handle in this process.
class Stack : public tavixtest::VeltroStack {
public:
    Stack() {
        MakeRoot();
        if (!StartWebServer() || !StartDaemon() || !VeltroStack::board->waitForCommand("0x80 time") ||
            !StartService()) {
            std::fprintf(stderr, "%s\n", failure.c_str());
            return;
        }
        tavix::ClientTimings().connectRetryMs = 20;
        if (InitTavix(&handle_) != 1) return;
        handleReady_ = true;
        // The board's first capabilities report has reached the daemon.
        ready_ = tavixtest::WaitUntil(
            [&] {
                TapCapabilities caps{};
                return UpdateCapabilities(&handle_, 1) && GetTapCapabilities(&handle_, &caps) && caps.portBlockSize;
            },
            10s);
    }
    ~Stack() override {
        if (handleReady_) ShutdownTavix(&handle_);
    }
    bool ready() const { return ready_; }
    TavixHandle* handle() { return &handle_; }
    tavixtest::SwitchboardProcess& board() { return *VeltroStack::board; }
    const tavixtest::TestKeyPair& keys() const { return VeltroStack::keys; }

    tavixtest::HttpResult Send(const std::string& method, const std::string& path, const std::string& cookie,
                               const std::string& body = {}) {
        return Request(method, path, cookie, body);
    }
    std::string Login() { return VeltroStack::Login("admin", kAdminPassword); }
    int Poll(const std::string& cookie, uint32_t clientId) {
        return tavixtest::HttpSend(nginx->port(), tavixtest::HttpRequestText(
                                                      "GET", "/api/longpoll/" + std::to_string(clientId), {cookie}, {}));
    }
    std::string url(const std::string& path) const { return nginx->url(path); }
    void WriteFile(const std::string& path, const std::string& text) { root->writeFile(path, text); }
    void ReportMemory(benchmark::State& state) {
        std::ifstream status("/proc/" + std::to_string(veltro->pid()) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("VmRSS:", 0) == 0) state.counters["veltro_rss_kB"] = std::stod(line.substr(6));
            if (line.rfind("VmHWM:", 0) == 0) state.counters["veltro_hwm_kB"] = std::stod(line.substr(6));
        }
    }

private:
    TavixHandle handle_{};
    bool handleReady_ = false;
    bool ready_ = false;
};

std::atomic<int64_t> g_activatedAtNs{0};

void RecordActivation(void*, int event, int) {
    if (event == TAVIX_EVENT_LAYOUT_ACTIVATED)
        g_activatedAtNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

void BM_EventLatency(benchmark::State& state) {
    Stack stack;
    std::string cookie = stack.ready() ? stack.Login() : "";
    TapLayout layouts[2] = {tavixtest::MakeLayout("bench a"), tavixtest::MakeLayout("bench b")};
    if (cookie.empty() || stack.Send("POST", "/api/subscriptions", cookie, "{\"clientId\":1,\"status\":true}").status != 200 ||
        !SaveTapLayout(&layouts[0]) || !SaveTapLayout(&layouts[1])) {
        state.SkipWithError("the appliance did not start");
        return;
    }
    SetTavixEventCallback(stack.handle(), nullptr, RecordActivation);
    std::vector<double> library, browser;
    int n = 0;
    for (auto _ : state) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            int fd = stack.Poll(cookie, 1);
            std::this_thread::sleep_for(150ms);  // parked, and taken by a cycle
            g_activatedAtNs.store(0);
            char text[TAP_ACTIVATE_ERROR_SIZE] = {};
            auto began = Clock::now();
            if (!SetActiveTapLayout(stack.handle(), &layouts[n++ % 2], text)) {
                state.SkipWithError(text);
                tavixtest::HttpClose(fd);
                return;
            }
            tavixtest::HttpResult reply = tavixtest::HttpReadReply(fd, 10s);
            auto answered = Clock::now();
            int64_t at = g_activatedAtNs.load();
            // Another event (counters, capabilities) may have answered it.
            if (reply.body.find("activeLayoutChange") == std::string::npos || at == 0) continue;
            double lib = (static_cast<double>(at) -
                          static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                  began.time_since_epoch())
                                                  .count())) /
                         1e6;
            library.push_back(lib);
            browser.push_back(Ms(answered - began));
            state.SetIterationTime(Ms(answered - began) / 1000);
            break;
        }
    }
    if (library.empty()) return;
    std::vector<double> added;
    for (size_t i = 0; i < library.size(); ++i) added.push_back(browser[i] - library[i]);
    state.counters["library_ms_median"] = Percentile(library, 0.5);
    state.counters["library_ms_p99"] = Percentile(library, 0.99);
    state.counters["browser_ms_median"] = Percentile(browser, 0.5);
    state.counters["browser_ms_p99"] = Percentile(browser, 0.99);
    state.counters["ratio_median"] = Percentile(browser, 0.5) / Percentile(library, 0.5);
    state.counters["ratio_p99"] = Percentile(browser, 0.99) / Percentile(library, 0.99);
    state.counters["hub_added_ms_median"] = Percentile(added, 0.5);
    state.counters["hub_added_ms_p99"] = Percentile(added, 0.99);
    stack.ReportMemory(state);
}
BENCHMARK(BM_EventLatency)->Iterations(40)->UseManualTime()->Unit(benchmark::kMillisecond);

// Requests per second of GET "/api/firmware" from four clients.
double CheapGetRate(Stack& stack, const std::string& cookie, int perClient) {
    std::atomic<int> failed{0};
    std::atomic<int> lastStatus{0};
    auto began = Clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c)
        clients.emplace_back([&] {
            for (int i = 0; i < perClient; ++i)
                if (int status = stack.Send("GET", "/api/firmware", cookie).status; status != 200) {
                    ++failed;
                    lastStatus = status;
                }
        });
    for (auto& t : clients) t.join();
    double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    if (failed) std::fprintf(stderr, "%d of the GETs failed, the last with %d\n", failed.load(), lastStatus.load());
    return failed ? 0 : 4.0 * perClient / seconds;
}

void BM_CheapGetsWhile16Parked(benchmark::State& state) {
    Stack stack;
    std::vector<std::string> sessions;
    for (int s = 0; stack.ready() && s < 4; ++s) sessions.push_back(stack.Login());
    if (sessions.size() != 4 || sessions.back().empty()) {
        state.SkipWithError("the appliance did not start");
        return;
    }
    std::vector<int> parked;
    for (auto _ : state) {
        double idle = CheapGetRate(stack, sessions[0], 150);
        for (int s = 0; s < 4; ++s)
            for (uint32_t id = 1; id <= 4; ++id) {
                stack.Send("POST", "/api/subscriptions", sessions[s],
                           "{\"clientId\":" + std::to_string(id) + ",\"sysmon\":true}");
                parked.push_back(stack.Poll(sessions[s], id));
            }
        std::this_thread::sleep_for(500ms);
        int answered = 0;
        for (int fd : parked)
            if (tavixtest::HttpReplyArrived(fd)) ++answered;
        double busy = CheapGetRate(stack, sessions[0], 150);
        for (int fd : parked)
            if (tavixtest::HttpReplyArrived(fd)) ++answered;
        state.counters["gets_per_s_idle"] = idle;
        state.counters["gets_per_s_16_parked"] = busy;
        state.counters["ratio"] = idle > 0 ? busy / idle : 0;
        state.counters["parked_answered_early"] = answered;
        stack.ReportMemory(state);
        for (int fd : parked) tavixtest::HttpClose(fd);
        parked.clear();
    }
}
BENCHMARK(BM_CheapGetsWhile16Parked)->Iterations(1)->Unit(benchmark::kMillisecond);

// wrk at one number of connections, interleaved, on the real service:
// "eula" (open to all, answered inline), "layouts/active" (a logged-in GET,
// answered inline) and nginx serving a static file of the EULA reply's
// size; the rates, the share of 502 replies and the machine's load. The
// service's pause after END_REQUEST is as built (5 ms).
void BM_WrkAppliance(benchmark::State& state) {
    const int connections = static_cast<int>(state.range(0));
    Stack stack;
    std::string cookie = stack.ready() ? stack.Login() : "";
    TapLayout layout = tavixtest::MakeLayout("bench a");
    char text[TAP_ACTIVATE_ERROR_SIZE] = {};
    if (cookie.empty() || !SaveTapLayout(&layout) || !SetActiveTapLayout(stack.handle(), &layout, text) ||
        stack.Send("GET", "/api/layouts/active", cookie).status != 200) {
        state.SkipWithError("the appliance did not start");
        return;
    }
    tavixtest::HttpResult eula = stack.Send("GET", "/api/eula", {});
    stack.WriteFile("/var/www/eula.txt", eula.body);
    for (auto _ : state) {
        double load = benchwrk::LoadAverage();
        benchwrk::WrkResult file = benchwrk::Wrk(stack.url("/eula.txt"), connections, 4);
        benchwrk::WrkResult cheap = benchwrk::Wrk(stack.url("/api/eula"), connections, 4);
        benchwrk::WrkResult active = benchwrk::Wrk(stack.url("/api/layouts/active"), connections, 4, {cookie});
        benchwrk::Report(state, "static_", file, load);
        benchwrk::Report(state, "eula_", cheap, load);
        benchwrk::Report(state, "active_", active, load);
        state.counters["eula_over_static"] = file.rate > 0 ? cheap.rate / file.rate : 0;
        state.counters["active_over_static"] = file.rate > 0 ? active.rate / file.rate : 0;
    }
    stack.ReportMemory(state);
}
BENCHMARK(BM_WrkAppliance)->Arg(1)->Arg(8)->Arg(16)->Arg(64)->Iterations(1)->Unit(benchmark::kSecond);

void BM_FirmwareUpload(benchmark::State& state) {
    const size_t rootfsSize = static_cast<size_t>(state.range(0));
    Stack stack;
    std::string cookie = stack.ready() ? stack.Login() : "";
    if (cookie.empty()) {
        state.SkipWithError("the appliance did not start");
        return;
    }
    sb::FirmwareImage image;
    image.version = sb::MakeVersionRecord(1, 0, 16, 0, {1, 0, 16, 0, 2});
    image.rootfs.assign(rootfsSize, 0x5A);
    std::array<uint8_t, 24> key{};
    std::vector<uint8_t> file = tavixtest::ProtectFirmwareFile(sb::BuildFirmwareFile(key, image), stack.keys().privatePem);
    const std::string body(file.begin(), file.end());
    auto boardHasIt = [&](size_t ends) {
        return tavixtest::WaitUntil([&] { return stack.board().countCommands("0x83 firmware end") > ends; }, 120s);
    };
    // A verified upload leaves the board idle again before the next begins.
    auto settle = [&] {
        FirmwareTransferShared* fw = stack.handle()->firmwareSegment;
        tavixtest::WaitUntil(
            [&] { return fw && !(std::atomic_ref<uint8_t>(fw->flags0).load() & (FW_FLAGS0_VERIFYING | FW_FLAGS0_UPLOAD_ACTIVE)); },
            30s);
    };
    std::vector<double> httpRates, libraryRates;
    for (auto _ : state) {
        settle();
        size_t ends = stack.board().countCommands("0x83 firmware end");
        auto began = Clock::now();
        bool ok = true;
        ok = BeginFirmwareUpdateTransfer(stack.handle(), static_cast<uint32_t>(file.size())) == 1;
        for (size_t at = 0; ok && at < file.size(); at += FIRMWARE_CHUNK_MAX) {
            uint32_t n = static_cast<uint32_t>(std::min<size_t>(FIRMWARE_CHUNK_MAX, file.size() - at));
            ok = SendFirmwareUpdateTransfer(stack.handle(), file.data() + at, n, at == 0) == 1;
        }
        ok = ok && EndFirmwareUpdateTransfer(stack.handle()) == 2 && boardHasIt(ends);
        double librarySeconds = std::chrono::duration<double>(Clock::now() - began).count();

        settle();
        ends = stack.board().countCommands("0x83 firmware end");
        began = Clock::now();
        ok = ok && stack.Send("POST", "/api/firmware", cookie, body).status == 200 && boardHasIt(ends);
        double httpSeconds = std::chrono::duration<double>(Clock::now() - began).count();
        if (!ok) {
            state.SkipWithError("an upload failed");
            return;
        }
        state.SetIterationTime(httpSeconds);
        libraryRates.push_back(static_cast<double>(file.size()) / librarySeconds / 1000);
        httpRates.push_back(static_cast<double>(file.size()) / httpSeconds / 1000);
    }
    double http = Percentile(httpRates, 0.5), library = Percentile(libraryRates, 0.5);
    state.counters["http_kB_per_s"] = http;
    state.counters["library_kB_per_s"] = library;
    state.counters["ratio"] = http / library;
    stack.ReportMemory(state);
}
BENCHMARK(BM_FirmwareUpload)->Arg(4 << 20)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
