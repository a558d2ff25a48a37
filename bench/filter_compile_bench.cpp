// filter_compile_bench - cost of a whole filter compile as the system runs it
// (parse, check, emit, node-filter conversion: optimise 0, convert 1), against
// libpcap's pcap_compile of the same texts with optimisation off and on, in
// the same process; and a layout-sized run: 192 distinct long expressions
// compiled one after the other, as a layout with that many connections is.
//
// The corpus holds short (about 20 characters), medium (about 100) and long
// (about 500) expressions from a fixed seed, each accepted by both compilers
// and fitting the compare-word capacity used here. Each iteration compiles one
// expression (BM_LayoutRun: all 192).
#include <benchmark/benchmark.h>
#include <pcap/pcap.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "filter_corpus.h"
#include "tavix.h"

namespace {

// Capacity of the compiles: enough units and words for a long expression.
constexpr int kUnits = 64, kWords = 64;

bool OursCompiles(const std::string &e) {
    char err[256];
    int code = 0;
    HwFilterArray *a = BPFCompileFilter(e.c_str(), HWF_DEFAULT_ARRAY_SIZE, 1, kUnits, kWords, 0, 1, sizeof err, err, &code);
    BPFFreeFilter(a);
    return a != nullptr;
}

// count expressions of about `target` characters.
std::vector<std::string> MakeCorpus(std::mt19937 &rng, size_t target, size_t count) {
    std::vector<std::string> out;
    pcap_t *pcap = pcap_open_dead(DLT_EN10MB, 65535);
    while (out.size() < count) {
        const std::string e = Expression(rng, target);
        bpf_program prog;
        const bool pcapOk = pcap_compile(pcap, &prog, e.c_str(), 1, PCAP_NETMASK_UNKNOWN) == 0;
        if (pcapOk) {
            pcap_freecode(&prog);
        }
        bool distinct = true;
        for (const auto &seen : out) {
            distinct = distinct && seen != e;
        }
        if (pcapOk && distinct && OursCompiles(e)) {
            out.push_back(e);
        }
    }
    pcap_close(pcap);
    return out;
}

const std::vector<std::string> &Corpus(int sizeClass) {
    static const std::vector<std::string> *corpora = [] {
        if (!BPFParserInit(nullptr)) {
            std::fprintf(stderr, "BPFParserInit failed\n");
            std::abort();
        }
        auto *all = new std::vector<std::string>[4];
        std::mt19937 rng(1024);
        all[0] = MakeCorpus(rng, 20, 64);
        all[1] = MakeCorpus(rng, 100, 64);
        all[2] = MakeCorpus(rng, 500, 64);
        all[3] = MakeCorpus(rng, 500, 192);  // the layout run
        return all;
    }();
    return corpora[sizeClass];
}

void Label(benchmark::State &state, const std::vector<std::string> &corpus) {
    size_t chars = 0;
    for (const auto &e : corpus) {
        chars += e.size();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("avg " + std::to_string(chars / corpus.size()) + " chars");
}

void BM_BPFCompileFilter(benchmark::State &state) {
    const auto &corpus = Corpus(static_cast<int>(state.range(0)));
    size_t i = 0;
    char err[256];
    int code = 0;
    for (auto _ : state) {
        HwFilterArray *a = BPFCompileFilter(corpus[i++ % corpus.size()].c_str(), HWF_DEFAULT_ARRAY_SIZE, 1, kUnits,
                                            kWords, 0, 1, sizeof err, err, &code);
        benchmark::DoNotOptimize(a);
        BPFFreeFilter(a);
    }
    Label(state, corpus);
}

void BM_PcapCompile(benchmark::State &state) {
    const auto &corpus = Corpus(static_cast<int>(state.range(0)));
    const int optimize = static_cast<int>(state.range(1));
    pcap_t *pcap = pcap_open_dead(DLT_EN10MB, 65535);
    size_t i = 0;
    for (auto _ : state) {
        bpf_program prog;
        if (pcap_compile(pcap, &prog, corpus[i++ % corpus.size()].c_str(), optimize, PCAP_NETMASK_UNKNOWN) == 0) {
            pcap_freecode(&prog);
        }
    }
    pcap_close(pcap);
    Label(state, corpus);
}

// 192 distinct long expressions, compiled one after the other.
void BM_LayoutRun(benchmark::State &state) {
    const auto &corpus = Corpus(3);
    char err[256];
    int code = 0;
    for (auto _ : state) {
        for (const auto &e : corpus) {
            HwFilterArray *a = BPFCompileFilter(e.c_str(), HWF_DEFAULT_ARRAY_SIZE, 1, kUnits, kWords, 0, 1, sizeof err,
                                                err, &code);
            benchmark::DoNotOptimize(a);
            BPFFreeFilter(a);
        }
    }
    Label(state, corpus);
}

BENCHMARK(BM_BPFCompileFilter)->ArgName("size")->DenseRange(0, 2);
BENCHMARK(BM_PcapCompile)->ArgNames({"size", "optimize"})->ArgsProduct({{0, 1, 2}, {0, 1}});
BENCHMARK(BM_LayoutRun)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
