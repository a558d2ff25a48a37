// counters_bench.cpp - the counters path: one counts update (and its worst
// case, a clear of the whole ring), a reader's open, newest sample and close,
// and how long the writer keeps the SPI exchange waiting while reader
// processes open and close the counters in a loop.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <vector>

#include "counters.h"
#include "counters_segment.h"
#include "socket_server.h"
#include "tavix.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kT0 = 1700000000000ull;

// An RX packet of type 1 in which every port reports kind `kind`.
std::array<uint8_t, spi::kPacketSize> Report(uint8_t kind) {
    std::array<uint8_t, spi::kPacketSize> rx{};
    for (size_t port = 0; port < spi::kPortCount; ++port) {
        rx[spi::kRxPortStates + spi::kPortStateSize * port] = kind;
        rx[spi::kRxPortStates + spi::kPortStateSize * port + 1] = 6 << 4;
        uint8_t* p = &rx[spi::kRxPayload + sizeof(SysmonValues) + sizeof(PortCountsSample) * port];
        p[0] = kind;
        spi::Put32(p, 2, 1000 + static_cast<uint32_t>(port));
        spi::Put64(p, 6, 1500000);
    }
    return rx;
}

// A ring that holds 1199 samples, the most it can.
void FillRing(tavixtest::CountersSegment& seg, TmpCounts& held, uint64_t& now) {
    const auto rx = Report(0);
    for (int i = 0; i < 3 * TAVIX_COUNTERS_RING_CAPACITY; ++i) {
        CountsEffects fx;
        ApplyCountsReport(*seg.shm(), held, rx.data(), now += 333, fx);
    }
}

// One update as the SPI thread runs it: the server mutex, all units of 'S',
// the report, the units back.
struct Writer {
    SocketServer server;
    TmpCounts held;
    explicit Writer(tavixtest::CountersSegment& seg) {
        server.countsShm = seg.shm();
        server.countsSemId = seg.semId();
    }
    bool update(const uint8_t* rx, uint64_t now) {
        CountsEffects fx;
        bool returned = false;
        return RunCountsUpdate(server, held, rx, now, fx, returned);
    }
};

void BM_CountsUpdate(benchmark::State& state) {
    tavixtest::CountersSegment seg;
    Writer writer(seg);
    uint64_t now = kT0;
    FillRing(seg, writer.held, now);
    const auto rx = Report(0);
    for (auto _ : state) writer.update(rx.data(), now += 333);
    state.SetLabel("every report, one in three writes a slot, full ring");
}
BENCHMARK(BM_CountsUpdate)->Unit(benchmark::kMicrosecond);

void BM_CountsUpdateFullClear(benchmark::State& state) {
    tavixtest::CountersSegment seg;
    Writer writer(seg);
    TmpCounts& held = writer.held;
    uint64_t now = kT0;
    FillRing(seg, held, now);
    const std::array<std::array<uint8_t, spi::kPacketSize>, 2> rx = {Report(0), Report(1)};
    int kind = 0;
    for (auto _ : state) {
        // Every port changes kind in the slot that the third report writes:
        // each port's record is cleared in all 1199 older slots.
        state.PauseTiming();
        kind ^= 1;
        while (held.count < 2) {
            CountsEffects fx;
            ApplyCountsReport(*seg.shm(), held, rx[kind].data(), now += 333, fx);
        }
        state.ResumeTiming();
        writer.update(rx[kind].data(), now += 333);
    }
    state.SetLabel("slot write with all 24 ports changing kind, full ring");
}
BENCHMARK(BM_CountsUpdateFullClear)->Unit(benchmark::kMicrosecond);

struct Reader {
    tavixtest::CountersSegment seg;
    TavixHandle handle{};
    Reader() {
        seg.attach(handle);
        TmpCounts held;
        uint64_t now = kT0;
        FillRing(seg, held, now);
    }
};

void BM_ReaderOpenNewestClose(benchmark::State& state) {
    Reader r;
    for (auto _ : state) {
        HWCountsHandle* counts = OpenCurrentHWCounts(&r.handle);
        benchmark::DoNotOptimize(CurrentHWCounts(counts));
        CloseHWCounts(counts);
    }
}
BENCHMARK(BM_ReaderOpenNewestClose)->Unit(benchmark::kMicrosecond);

void BM_ReaderOpenWalkClose(benchmark::State& state) {
    Reader r;
    const auto max = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) {
        HWCountsHandle* counts = OpenCurrentHWCounts(&r.handle);
        for (const HWCountsSample* s = MaxIterateHWCounts(counts, max); s != nullptr; s = IterateHWCounts(counts))
            benchmark::DoNotOptimize(s);
        CloseHWCounts(counts);
    }
    state.SetLabel("open, walk the newest N, close");
}
BENCHMARK(BM_ReaderOpenWalkClose)->Arg(60)->Arg(1199)->Unit(benchmark::kMicrosecond);

// The writer's hold-up of the SPI exchange with N reader processes that open
// the counters, read the newest sample and close them, as fast as they can.
void BM_ExchangeGapWithBusyReaders(benchmark::State& state) {
    Reader r;
    const int readers = static_cast<int>(state.range(0));
    std::vector<pid_t> children;
    for (int i = 0; i < readers; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            for (;;) {
                HWCountsHandle* counts = OpenCurrentHWCounts(&r.handle);
                benchmark::DoNotOptimize(CurrentHWCounts(counts));
                CloseHWCounts(counts);
            }
        }
        children.push_back(pid);
    }
    Writer writer(r.seg);
    uint64_t now = kT0 + 3600000;
    const auto rx = Report(0);
    std::vector<double> times;
    times.reserve(static_cast<size_t>(state.max_iterations));
    int64_t dropped = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        if (!writer.update(rx.data(), now += 333)) ++dropped;
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    for (pid_t pid : children) kill(pid, SIGKILL);
    for (pid_t pid : children) waitpid(pid, nullptr, 0);
    std::sort(times.begin(), times.end());
    if (!times.empty()) {
        state.counters["median_us"] = times[times.size() / 2];
        state.counters["p99_us"] = times[times.size() * 99 / 100];
        state.counters["p999_us"] = times[times.size() * 999 / 1000];
        state.counters["worst_us"] = times.back();
    }
    state.counters["dropped"] = static_cast<double>(dropped);
}
BENCHMARK(BM_ExchangeGapWithBusyReaders)
    ->Arg(0)->Arg(1)->Arg(2)->Arg(4)->Arg(8)
    ->Iterations(20000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
