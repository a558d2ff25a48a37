// cli_bench.cpp - the CLI engine: a command line's dispatch over a tree of
// 200 commands, the time from a keystroke to its echo on a real terminal,
// the time from a 4,000-character paste to its echo, and the time from
// starting a session to its login prompt.
//
// The terminal figures come from the engine's test program (the test
// command table) under a pseudo-terminal; each sample is one keystroke or
// one start, and the median and 99th percentile are reported as counters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "cli.h"
#include "pty_driver.h"
#include "temp_root.h"

namespace {

using Clock = std::chrono::steady_clock;

int Nothing(PCLIStruct, const CmdDef*, int, char**, char*, int) { return 0; }

// 10 top-level words with 19 words each below them: 200 rows.
struct Tree {
    std::vector<std::string> names;
    std::vector<CmdDef> rows;
    Tree() {
        names.reserve(200);
        for (int top = 0; top < 10; ++top) {
            names.push_back("command" + std::to_string(top));
            rows.push_back({nullptr, static_cast<uint16_t>(top * 20 + 1), 0, CLI_MODE_USER, CLI_ALL_PERMISSIONS,
                            nullptr, nullptr});
            for (int sub = 0; sub < 19; ++sub) {
                names.push_back("option" + std::to_string(sub));
                rows.push_back({nullptr, static_cast<uint16_t>(top * 20 + 2 + sub),
                                static_cast<uint16_t>(top * 20 + 1), CLI_MODE_USER, CLI_ALL_PERMISSIONS, Nothing,
                                nullptr});
            }
        }
        for (size_t i = 0; i < rows.size(); ++i) rows[i].name = names[i].c_str();
    }
};

double Percentile(std::vector<double> samples, double p) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    size_t index = static_cast<size_t>(p * static_cast<double>(samples.size() - 1) + 0.5);
    return samples[index];
}

void Report(benchmark::State& state, const std::vector<double>& micros) {
    state.counters["median_us"] = Percentile(micros, 0.5);
    state.counters["p99_us"] = Percentile(micros, 0.99);
}

void BM_DispatchOver200Commands(benchmark::State& state) {
    Tree tree;
    FILE* sink = std::fopen("/dev/null", "w");
    PCLIStruct cli = cliCreate(tree.rows.data(), static_cast<int>(tree.rows.size()), 0, nullptr, "en", nullptr, "",
                               stdin, sink, sink);
    cliSetPermissions(cli, 1);
    cliSetSessionState(cli, CLI_STATE_LOGGED_IN);
    // The last word of the last list, abbreviated, with arguments; two lines
    // in turn, so that each one also makes a history entry.
    const char* lines[] = {"command9 option18 first second third", "comm9 opt17 first second"};
    size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(cliExecuteLine(cli, lines[i++ & 1]));
    cliDestroy(cli);
    std::fclose(sink);
}
BENCHMARK(BM_DispatchOver200Commands);

void BM_KeystrokeToEcho(benchmark::State& state) {
    tavixtest::TempRoot root;
    tavixtest::PtySession pty({CLI_SESSION_PROGRAM, "--logged-in", "--user", "bench"}, 80, 24);
    if (!pty.waitForText("CLI>")) {
        state.SkipWithError("no prompt");
        return;
    }
    std::vector<double> micros;
    for (auto _ : state) {
        // Time until the typed character stands on the screen after the
        // prompt; then take it back (untimed).
        const auto start = Clock::now();
        pty.type("a");
        if (!pty.waitUntil([&] { return pty.cursorLine() == "CLI> a" && pty.screen().cursorColumn() == 6; })) {
            state.SkipWithError("no echo");
            return;
        }
        const std::chrono::duration<double> took = Clock::now() - start;
        state.SetIterationTime(took.count());
        micros.push_back(took.count() * 1e6);
        pty.type("\x7f");
        pty.waitUntil([&] { return pty.cursorLine() == "CLI>" && pty.screen().cursorColumn() == 5; });
    }
    Report(state, micros);
}
BENCHMARK(BM_KeystrokeToEcho)->UseManualTime()->Iterations(2000);

// A 4,000-character command pasted in one write: the time until the whole
// line stands on the screen, and the bytes written for it.
void BM_PasteToEcho(benchmark::State& state) {
    tavixtest::TempRoot root;
    // Tall enough that the cursor reaches back to the line's start.
    tavixtest::PtySession pty({CLI_SESSION_PROGRAM, "--logged-in", "--user", "bench"}, 80, 60);
    if (!pty.waitForText("CLI>")) {
        state.SkipWithError("no prompt");
        return;
    }
    const std::string pasted = "show ports " + std::string(4000 - 11, 'p');
    const int row = pty.screen().cursorRow();
    // "CLI> " and 4,000 characters end on column 45 of the 51st row.
    const int endRow = row + (5 + 4000) / 80;
    const int endColumn = (5 + 4000) % 80;
    std::vector<double> micros;
    double bytes = 0;
    for (auto _ : state) {
        pty.mark();
        const auto start = Clock::now();
        pty.type(pasted);
        if (!pty.waitUntil(
                [&] { return pty.screen().cursorRow() == endRow && pty.screen().cursorColumn() == endColumn; },
                std::chrono::seconds(60))) {
            state.SkipWithError("no echo");
            return;
        }
        const std::chrono::duration<double> took = Clock::now() - start;
        state.SetIterationTime(took.count());
        micros.push_back(took.count() * 1e6);
        bytes += static_cast<double>(pty.rawSinceMark().size());
        // ^U clears the line (untimed).
        pty.type("\x15");
        pty.waitUntil([&] { return pty.screen().cursorRow() == row && pty.screen().cursorColumn() == 5; });
    }
    Report(state, micros);
    state.counters["bytes_written"] = bytes / static_cast<double>(micros.size());
}
BENCHMARK(BM_PasteToEcho)->UseManualTime()->Iterations(50);

void BM_StartToLoginPrompt(benchmark::State& state) {
    tavixtest::TempRoot root;
    std::vector<double> micros;
    for (auto _ : state) {
        const auto start = Clock::now();
        tavixtest::PtySession pty({CLI_SESSION_PROGRAM}, 80, 24);
        if (!pty.waitForText("Username:")) {
            state.SkipWithError("no login prompt");
            return;
        }
        const std::chrono::duration<double> took = Clock::now() - start;
        state.SetIterationTime(took.count());
        micros.push_back(took.count() * 1e6);
    }
    Report(state, micros);
}
BENCHMARK(BM_StartToLoginPrompt)->UseManualTime()->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
