// Layout activation: validation and compilation alone, and activation through
// the real sprockd and the software switch board, with the board answering at
// once or at the real link's pace (4096 bytes at 3 MHz plus the host's 1 ms
// pause: about 11.9 ms per exchange). Each activation reports the exchanges it
// took and what they cost at the real pace, so that the daemon's own share can
// be read off; the last benchmark reports sprockd's resident memory outside
// its shared segments.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "board_caps.h"
#include "core/daemonclient.h"
#include "saved_objects.h"
#include "sprockd_process.h"
#include "switchboard_process.h"
#include "tavix.h"
#include "temp_root.h"
#include "test_keys.h"

namespace {

constexpr uint32_t kRealPaceSlaveDelayUs = 10923;  // 4096 x 8 bits at 3 MHz
constexpr double kRealExchangeMs = 10.923 + 1.0;    // the transfer and the host's pause after it
// The board as the benchmark sets it: 192 connections, 64 filter units of
// 20 words per port (capability bytes: ports, tools, -, block, commands
// low/high, units, words, power loss, run state).
constexpr char kBoardCaps[] = "caps 180c0004c00040140002";

TapCapabilities BenchCaps() {
    TapCapabilities c = tavixtest::MakeBoardCapabilities();
    c.filterUnitsPerPort = 64;
    return c;
}

// The filter expression of rule i: a mix of the primitives layouts use.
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

// A layout of n connections with filters: network ports 1-12 feed tool ports
// 13-24; up to 96 rules (the store's limit), each serving two connections
// when there are more connections than rules.
std::unique_ptr<TapLayout> SaveLayout(int n, const char* name) {
    const int rules = n <= TAP_MAX_RULES ? n : TAP_MAX_RULES;
    std::vector<uint16_t> ids;
    for (int i = 0; i < rules; ++i) {
        TapRule rule = tavixtest::MakeRule(("bench rule " + std::to_string(i)).c_str(), Expression(i).c_str());
        if (!SaveTapRule(&rule, nullptr)) return nullptr;
        ids.push_back(static_cast<uint16_t>(rule.id));
    }
    auto layout = std::make_unique<TapLayout>(tavixtest::MakeLayout(name));
    for (int i = 0; i < n; ++i)
        tavixtest::AddConnection(*layout, static_cast<uint16_t>(i + 1), ids[static_cast<size_t>(i % rules)],
                                 1 + i % 12, 13 + i % 12);
    if (!SaveTapLayout(layout.get())) return nullptr;
    return layout;
}

// sprockd and the switch board in a root of their own, and this process's
// handle on them.
class Appliance {
public:
    explicit Appliance(uint32_t slaveDelayUs) {
        root_ = tavixtest::MakeIpcFreeRoot();
        tavixtest::MakeStoreDirs(*root_);
        tavixtest::InstallTestPublicKey(*root_);
        board_ = std::make_unique<tavixtest::SwitchboardProcess>(
            SWITCHBOARD_PROGRAM, std::vector<std::string>{"--slave-delay-us", std::to_string(slaveDelayUs)});
        daemon_ = std::make_unique<tavixtest::SprockdProcess>(SPROCKD_PROGRAM, *root_);
        if (!daemon_->waitListening() || !board_->waitForCommand("0x81 layout") || !board_->ok(kBoardCaps)) return;
        tavix::ClientTimings().connectRetryMs = 20;
        tavix::ClientTimings().requestTimeoutMs = 60000;
        if (!InitTavix(&handle_)) return;
        for (int i = 0; i < 200; ++i) {
            TapCapabilities caps{};
            if (UpdateCapabilities(&handle_, 1) && GetTapCapabilities(&handle_, &caps) && caps.maxPacketPrc == 192 &&
                caps.filterUnitsPerPort == 64) {
                ready_ = true;
                return;
            }
            SleepMs(50);
        }
    }
    ~Appliance() {
        ShutdownTavix(&handle_);
        if (daemon_) daemon_->stop(SIGTERM);
        tavixtest::RemoveDaemonIpc();
    }
    bool ready() const { return ready_; }
    TavixHandle* handle() { return &handle_; }
    pid_t daemonPid() const { return daemon_->pid(); }
    std::string pendingPath() const { return root_->path(TAP_PENDING_LAYOUT_PATH); }
    // Exchanges the board has received so far.
    uint64_t exchanges() {
        std::string status = board_->control("status");
        size_t at = status.find("received=");
        return at == std::string::npos ? 0 : std::stoull(status.substr(at + 9));
    }

private:
    std::unique_ptr<tavixtest::TempRoot> root_;
    std::unique_ptr<tavixtest::SwitchboardProcess> board_;
    std::unique_ptr<tavixtest::SprockdProcess> daemon_;
    TavixHandle handle_{};
    bool ready_ = false;
};

// Reads VmRSS and RssShmem of a process in kB.
void ReadRss(pid_t pid, long& rss, long& shm) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) rss = std::stol(line.substr(6));
        if (line.rfind("RssShmem:", 0) == 0) shm = std::stol(line.substr(9));
    }
}

void ReportExchanges(benchmark::State& state, uint64_t exchanges, double validateCompileMs) {
    const double perActivation = static_cast<double>(exchanges) / static_cast<double>(state.iterations());
    state.counters["exchanges"] = perActivation;
    state.counters["link_ms_at_real_pace"] = perActivation * kRealExchangeMs;
    if (validateCompileMs >= 0) state.counters["validate_compile_ms"] = validateCompileMs;
}

double ValidateAndCompileMs(const TapLayout& layout, const TapCapabilities& caps) {
    auto ctx = std::make_unique<TapLayoutCompileContext>();
    const auto began = std::chrono::steady_clock::now();
    char text[256];
    bool ok = ValidateTapLayout(&caps, &layout, text, sizeof text) && CompileTapLayout(&layout, &caps, ctx.get());
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
    FreeCompiledTapLayout(ctx->result);
    return ok ? ms : -1;
}

// Request 2 sent to reply 66: the daemon's and the link's part alone. The
// pending image is written again before each round.
void BM_ActivationRequest(benchmark::State& state) {
    const int connections = static_cast<int>(state.range(0));
    const bool realPace = state.range(1) != 0;
    Appliance app(realPace ? kRealPaceSlaveDelayUs : 0);
    std::unique_ptr<TapLayout> layout = app.ready() ? SaveLayout(connections, "bench") : nullptr;
    TapCapabilities caps = BenchCaps();
    auto ctx = std::make_unique<TapLayoutCompileContext>();
    if (!layout || !CompileTapLayout(layout.get(), &caps, ctx.get())) {
        state.SkipWithError(app.ready() ? ctx->errorText : "the appliance did not start");
        return;
    }
    const uint64_t before = app.exchanges();
    for (auto _ : state) {
        if (!WriteCompiledTapLayout(app.pendingPath().c_str(), ctx->result)) {
            state.SkipWithError("cannot write the pending image");
            break;
        }
        const auto began = std::chrono::steady_clock::now();
        QueuedRequest* slot = TavixSendRequest(app.handle(), TAVIX_MSG_ACTIVATE_LAYOUT, 8, nullptr);
        if (slot == nullptr || !TavixWaitForResponse(app.handle(), slot, nullptr, 0)) {
            state.SkipWithError("the activation failed");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    }
    ReportExchanges(state, app.exchanges() - before, -1);
    FreeCompiledTapLayout(ctx->result);
    long rssKb = -1, shmKb = 0;
    ReadRss(app.daemonPid(), rssKb, shmKb);
    state.counters["sprockd_rss_outside_shm_kB"] = static_cast<double>(rssKb - shmKb);
}

// The whole activation as a program calls it: validation, compilation, the
// pending image, request 2 and its reply.
void BM_SetActiveTapLayout(benchmark::State& state) {
    const int connections = static_cast<int>(state.range(0));
    const bool realPace = state.range(1) != 0;
    Appliance app(realPace ? kRealPaceSlaveDelayUs : 0);
    std::unique_ptr<TapLayout> layout = app.ready() ? SaveLayout(connections, "bench") : nullptr;
    if (!layout) {
        state.SkipWithError("the appliance did not start");
        return;
    }
    const double compileMs = ValidateAndCompileMs(*layout, BenchCaps());
    const uint64_t before = app.exchanges();
    char text[TAP_ACTIVATE_ERROR_SIZE];
    for (auto _ : state) {
        const auto began = std::chrono::steady_clock::now();
        if (!SetActiveTapLayout(app.handle(), layout.get(), text)) {
            state.SkipWithError(text);
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    }
    ReportExchanges(state, app.exchanges() - before, compileMs);
}

// Validation and compilation alone, with the rules read from their store.
void BM_ValidateAndCompile(benchmark::State& state) {
    tavixtest::TempRoot root;
    tavixtest::MakeStoreDirs(root);
    BPFParserInit(nullptr);
    std::unique_ptr<TapLayout> layout = SaveLayout(static_cast<int>(state.range(0)), "bench");
    TapCapabilities caps = BenchCaps();
    auto ctx = std::make_unique<TapLayoutCompileContext>();
    char text[256];
    for (auto _ : state) {
        if (!layout || !ValidateTapLayout(&caps, layout.get(), text, sizeof text) ||
            !CompileTapLayout(layout.get(), &caps, ctx.get())) {
            state.SkipWithError(layout ? ctx->errorText : "the layout was not saved");
            break;
        }
        state.counters["image_bytes"] = ctx->result->size;
        state.counters["programs"] = ctx->result->programCount;
        FreeCompiledTapLayout(ctx->result);
    }
    BPFParserCleanup();
}

}  // namespace

BENCHMARK(BM_ValidateAndCompile)->ArgName("connections")->Arg(0)->Arg(16)->Arg(192)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ActivationRequest)
    ->ArgNames({"connections", "real_pace"})
    ->ArgsProduct({{0, 16, 192}, {0, 1}})
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetActiveTapLayout)
    ->ArgNames({"connections", "real_pace"})
    ->ArgsProduct({{0, 16, 192}, {0, 1}})
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    InitializeLog("layout_activation_bench", nullptr);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
