// Editing the active 192-connection layout in kelsh, one connection at a
// time, on a terminal, against the real sprockd and the software switch board
// at the real link's pace (about 11.9 ms per 4096-byte exchange). Each sample
// is one command's time from Enter to the next prompt. A port change saves
// and reactivates the layout; it is set against that activation's own link
// time (the exchanges it took at the real pace). A name change saves only.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <unistd.h>
#include <string>
#include <vector>

#include "core/daemonclient.h"
#include "pty_driver.h"
#include "saved_objects.h"
#include "sprockd_process.h"
#include "switchboard_process.h"
#include "tavix.h"
#include "temp_root.h"
#include "test_keys.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kRealPaceSlaveDelayUs = 10923;  // 4096 x 8 bits at 3 MHz
constexpr double kRealExchangeMs = 10.923 + 1.0;    // the transfer and the host's pause after it
// 192 processors, 64 filter units of 20 words per port.
constexpr char kBoardCaps[] = "caps 180c0004c00040140002";
constexpr int kConnections = 192;
constexpr char kAdmin[] = "bench";
constexpr char kPrompt[] = "LUMORA(bench192)#";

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

double Percentile(std::vector<double> samples, double p) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    return samples[static_cast<size_t>(p * static_cast<double>(samples.size() - 1) + 0.5)];
}

// The appliance in a root of its own with the 192-connection layout active,
// and an administrator's kelsh session in configure mode with it loaded.
class Appliance {
public:
    Appliance() {
        root_ = tavixtest::MakeIpcFreeRoot();
        tavixtest::MakeStoreDirs(*root_);
        tavixtest::InstallTestPublicKey(*root_);
        root_->makeDir("/var/kelsh");
        root_->makeDir("/var/auth");
        root_->writeFile("/etc/defaults/EULAVersion.txt", "3\n");
        root_->writeFile("/var/hwconfig/.eula_accept", "3");
        setenv("MUREN_FIRST_ADMIN_USER", kAdmin, 1);
        setenv("MUREN_FIRST_ADMIN_PASSWORD", "Bench-Secret1", 1);
        board_ = std::make_unique<tavixtest::SwitchboardProcess>(
            SWITCHBOARD_PROGRAM, std::vector<std::string>{"--slave-delay-us", std::to_string(kRealPaceSlaveDelayUs)});
        daemon_ = std::make_unique<tavixtest::SprockdProcess>(SPROCKD_PROGRAM, *root_);
        if (!daemon_->waitListening() || !board_->waitForCommand("0x81 layout") || !board_->ok(kBoardCaps)) return;
        tavix::ClientTimings().connectRetryMs = 20;
        tavix::ClientTimings().requestTimeoutMs = 60000;
        if (!InitTavix(&handle_) || !waitForCaps() || !activateLayout()) return;
        shell_ = std::make_unique<tavixtest::PtySession>(std::vector<std::string>{KELSH_PROGRAM}, 132, 24,
                                                         std::vector<std::pair<std::string, std::string>>{
                                                             {"USER", kAdmin}});
        ready_ = shell_->waitForText("LUMORA>") && run("enable", "LUMORA#") >= 0 &&
                 run("configure terminal", kPrompt) >= 0;
    }
    ~Appliance() {
        shell_.reset();
        ShutdownTavix(&handle_);
        if (daemon_) daemon_->stop(SIGTERM);
        tavixtest::RemoveDaemonIpc();
    }
    bool ready() const { return ready_; }
    double activationMs() const { return activationMs_; }
    double activationLinkMs() const { return activationLinkMs_; }

    uint64_t exchanges() {
        std::string status = board_->control("status");
        size_t at = status.find("received=");
        return at == std::string::npos ? 0 : std::stoull(status.substr(at + 9));
    }
    // Types the command, then Enter: milliseconds from Enter to the prompt
    // after it, or -1 when it does not come back (or reports an error).
    double run(const std::string& command, const std::string& prompt) {
        shell_->mark();
        shell_->type(command);
        if (!shell_->waitForText(command)) return -1;
        const auto began = Clock::now();
        shell_->type("\r");
        if (!shell_->waitForText(command + "\n\n" + prompt, std::chrono::seconds(60))) return -1;
        return std::chrono::duration<double, std::milli>(Clock::now() - began).count();
    }
    std::string screen() const { return shell_->sinceMark(); }

private:
    bool waitForCaps() {
        for (int i = 0; i < 200; ++i) {
            TapCapabilities caps{};
            if (UpdateCapabilities(&handle_, 1) && GetTapCapabilities(&handle_, &caps) && caps.maxPacketPrc == 192)
                return true;
            usleep(50000);
        }
        return false;
    }
    // 96 rules (the store's limit), each serving two connections; network
    // ports 1-12 feed tool ports 13-24.
    bool activateLayout() {
        std::vector<uint16_t> ids;
        for (int i = 0; i < TAP_MAX_RULES; ++i) {
            TapRule rule = tavixtest::MakeRule(("bench rule " + std::to_string(i)).c_str(), Expression(i).c_str());
            if (!SaveTapRule(&rule, nullptr)) return false;
            ids.push_back(static_cast<uint16_t>(rule.id));
        }
        auto layout = std::make_unique<TapLayout>(tavixtest::MakeLayout("bench192"));
        for (int i = 0; i < kConnections; ++i)
            tavixtest::AddConnection(*layout, static_cast<uint16_t>(i + 1), ids[static_cast<size_t>(i % TAP_MAX_RULES)],
                                     1 + i % 12, 13 + i % 12);
        if (!SaveTapLayout(layout.get())) return false;
        char text[TAP_ACTIVATE_ERROR_SIZE];
        const uint64_t before = exchanges();
        const auto began = Clock::now();
        if (!SetActiveTapLayoutByName(&handle_, "bench192", text)) return false;
        activationMs_ = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
        activationLinkMs_ = static_cast<double>(exchanges() - before) * kRealExchangeMs;
        return true;
    }

    std::unique_ptr<tavixtest::TempRoot> root_;
    std::unique_ptr<tavixtest::SwitchboardProcess> board_;
    std::unique_ptr<tavixtest::SprockdProcess> daemon_;
    std::unique_ptr<tavixtest::PtySession> shell_;
    TavixHandle handle_{};
    bool ready_ = false;
    double activationMs_ = 0;
    double activationLinkMs_ = 0;
};

void Report(benchmark::State& state, const std::vector<double>& ms) {
    state.counters["median_ms"] = Percentile(ms, 0.5);
    state.counters["worst_ms"] = ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end());
}

// Every connection in turn given the next tool port, one command each: save
// and reactivation of the layout the board runs, which keeps all 192
// connections (about 2.3 s each at the real pace, so the run takes some 8
// minutes).
void BM_PortEditReactivates(benchmark::State& state) {
    Appliance app;
    if (!app.ready()) {
        state.SkipWithError("the appliance or the shell did not start");
        return;
    }
    std::vector<double> ms;
    std::vector<double> linkMs;
    std::vector<double> ratios;
    int connection = 1;
    for (auto _ : state) {
        const std::string command = "modify connection out " + std::to_string(connection) + " " +
                                    std::to_string(13 + connection % 12);
        const uint64_t before = app.exchanges();
        const double took = app.run(command, kPrompt);
        if (took < 0) {
            state.SkipWithError(("no prompt after: " + command + "\n" + app.screen()).c_str());
            return;
        }
        const double link = static_cast<double>(app.exchanges() - before) * kRealExchangeMs;
        state.SetIterationTime(took / 1000);
        ms.push_back(took);
        linkMs.push_back(link);
        ratios.push_back(link > 0 ? took / link : 0);
        ++connection;
    }
    Report(state, ms);
    state.counters["link_median_ms"] = Percentile(linkMs, 0.5);
    state.counters["ratio_median"] = Percentile(ratios, 0.5);
    state.counters["ratio_worst"] = *std::max_element(ratios.begin(), ratios.end());
    state.counters["first_activation_ms"] = app.activationMs();
    state.counters["first_activation_link_ms"] = app.activationLinkMs();
}
BENCHMARK(BM_PortEditReactivates)->Iterations(kConnections)->UseManualTime()->Unit(benchmark::kMillisecond);

// Every connection renamed, one command each: a save without reactivation.
void BM_NameEditSavesOnly(benchmark::State& state) {
    Appliance app;
    if (!app.ready()) {
        state.SkipWithError("the appliance or the shell did not start");
        return;
    }
    std::vector<double> ms;
    int connection = 1;
    for (auto _ : state) {
        const std::string command =
            "modify connection name " + std::to_string(connection) + " edited" + std::to_string(connection);
        const double took = app.run(command, kPrompt);
        if (took < 0) {
            state.SkipWithError(("no prompt after: " + command + "\n" + app.screen()).c_str());
            return;
        }
        state.SetIterationTime(took / 1000);
        ms.push_back(took);
        ++connection;
    }
    Report(state, ms);
    state.counters["activation_link_ms"] = app.activationLinkMs();
    state.counters["ratio_median_to_link"] = Percentile(ms, 0.5) / app.activationLinkMs();
}
BENCHMARK(BM_NameEditSavesOnly)->Iterations(kConnections)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
