// bpf_parse_bench - cost of turning a filter expression into a checked tree
// (scan, parse, check), against libpcap's pcap_compile of the same text.
//
// The corpus is generated from a fixed seed: short (about 20 characters),
// medium (about 100) and long (about 500) expressions built from primitives
// that both languages read the same way. Each iteration handles one
// expression, so the time reported is the time per expression; run with one
// thread and with four (items_per_second is the sum over the threads).
#include <benchmark/benchmark.h>
#include <pcap/pcap.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "filter/bpf_int.h"
#include "filter_corpus.h"
#include "tavix.h"

namespace {

// 64 expressions of each size class, every one accepted by both parsers.
const std::vector<std::string>& Corpus(int sizeClass) {
    static const std::vector<std::string>* corpora = [] {
        auto* all = new std::vector<std::string>[3];
        std::mt19937 rng(20240611);
        const size_t targets[] = {20, 100, 500};
        pcap_t* pcap = pcap_open_dead(DLT_EN10MB, 65535);
        for (int c = 0; c < 3; ++c) {
            while (all[c].size() < 64) {
                std::string e = Expression(rng, targets[c]);
                char err[256];
                BPFNode* tree = ParseBPF(e.c_str(), sizeof err, err);
                bpf_program prog;
                bool pcapOk = pcap_compile(pcap, &prog, e.c_str(), 1, PCAP_NETMASK_UNKNOWN) == 0;
                if (pcapOk) pcap_freecode(&prog);
                if (tree != nullptr && pcapOk) all[c].push_back(e);
                FreeBPFTree(tree);
            }
        }
        pcap_close(pcap);
        return all;
    }();
    return corpora[sizeClass];
}

void Setup() {
    static const bool ready = [] {
        if (!BPFParserInit(nullptr)) {
            fprintf(stderr, "BPFParserInit failed\n");
            abort();
        }
        for (int c = 0; c < 3; ++c) Corpus(c);
        return true;
    }();
    (void)ready;
}

void Label(benchmark::State& state, const std::vector<std::string>& corpus) {
    size_t chars = 0;
    for (const auto& e : corpus) chars += e.size();
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("avg " + std::to_string(chars / corpus.size()) + " chars");
}

// ParseBPF: scan, parse and check.
void BM_ParseBPF(benchmark::State& state) {
    Setup();
    const auto& corpus = Corpus(static_cast<int>(state.range(0)));
    size_t i = static_cast<size_t>(state.thread_index()) * 7;
    char err[256];
    for (auto _ : state) {
        BPFNode* tree = ParseBPF(corpus[i++ % corpus.size()].c_str(), sizeof err, err);
        benchmark::DoNotOptimize(tree);
        FreeBPFTree(tree);
    }
    Label(state, corpus);
}

// The scanner alone, with and without skipping rules by the first character.
void BM_Scan(benchmark::State& state) {
    Setup();
    const auto& corpus = Corpus(static_cast<int>(state.range(0)));
    bool plain = state.range(1) != 0;
    size_t i = 0;
    for (auto _ : state) {
        Scanner* s = SymbolSetCreateScanner(tavix::CurrentSymbols(), corpus[i++ % corpus.size()].c_str());
        ScannerToken t;
        while (tavix::ScanToken(s, &t, plain) > BPF_TOK_END) {
        }
        ScannerFree(s);
    }
    Label(state, corpus);
}

// pcap_compile of the same texts (optimised, as tcpdump does).
void BM_PcapCompile(benchmark::State& state) {
    Setup();
    const auto& corpus = Corpus(static_cast<int>(state.range(0)));
    pcap_t* pcap = pcap_open_dead(DLT_EN10MB, 65535);
    size_t i = static_cast<size_t>(state.thread_index()) * 7;
    for (auto _ : state) {
        bpf_program prog;
        if (pcap_compile(pcap, &prog, corpus[i++ % corpus.size()].c_str(), 1, PCAP_NETMASK_UNKNOWN) == 0)
            pcap_freecode(&prog);
    }
    pcap_close(pcap);
    Label(state, corpus);
}

BENCHMARK(BM_ParseBPF)->ArgName("size")->DenseRange(0, 2)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_PcapCompile)->ArgName("size")->DenseRange(0, 2)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_Scan)->ArgNames({"size", "plain"})->ArgsProduct({{0, 1, 2}, {0, 1}});

}  // namespace

BENCHMARK_MAIN();
