// filter_table_bench - a handful of everyday expressions compiled whole
// (parse, check, emit, node-filter conversion) for the board's capacity (64
// units of 20 compare words, a 4068-byte array), side by side with libpcap's
// pcap_compile of the same text with and without its optimiser, in one
// process; and parse throughput on one thread against eight.
//
// Compare the rows of one expression: BM_Ours/<n>, BM_PcapOptimised/<n> and
// BM_PcapPlain/<n> compile the same text.
#include <benchmark/benchmark.h>
#include <pcap/pcap.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tavix.h"

namespace {

constexpr int kUnits = 64, kWords = 20, kArrayBytes = 4068;

std::string Join(const char* format, int first, int count, const char* glue) {
    std::string out;
    char one[64];
    for (int i = 0; i < count; ++i) {
        snprintf(one, sizeof one, format, first + i);
        if (i > 0) out += glue;
        out += one;
    }
    return out;
}

struct Row {
    const char* label;
    std::string text;
};

const std::vector<Row>& Rows() {
    static const std::vector<Row> rows = [] {
        std::vector<Row> r = {
            {"host 10.0.0.1", "host 10.0.0.1"},
            {"tcp port 80", "tcp port 80"},
            {"not((a and b) or (c and not d))",
             "not((tcp and port 80) or (udp and not port 53))"},
            {"vlan 100", "vlan 100"},
            {"8 vlans", Join("vlan %d", 100, 8, " or ")},
            {"32 hosts", Join("host 10.0.0.%d", 1, 32, " or ")},
        };
        if (!BPFParserInit(nullptr)) {
            fprintf(stderr, "BPFParserInit failed\n");
            abort();
        }
        for (const Row& row : r) {
            char err[256];
            int code = 0;
            HwFilterArray* a =
                BPFCompileFilter(row.text.c_str(), kArrayBytes, 1, kUnits, kWords, 0, 1, sizeof err, err, &code);
            if (a == nullptr) {
                fprintf(stderr, "%s does not compile: %s\n", row.text.c_str(), err);
                abort();
            }
            BPFFreeFilter(a);
        }
        return r;
    }();
    return rows;
}

void Label(benchmark::State& state) { state.SetLabel(Rows()[static_cast<size_t>(state.range(0))].label); }

void BM_Ours(benchmark::State& state) {
    const std::string& text = Rows()[static_cast<size_t>(state.range(0))].text;
    for (auto _ : state) {
        char err[256];
        int code = 0;
        HwFilterArray* a = BPFCompileFilter(text.c_str(), kArrayBytes, 1, kUnits, kWords, 0, 1, sizeof err, err, &code);
        benchmark::DoNotOptimize(a);
        BPFFreeFilter(a);
    }
    Label(state);
}

void Pcap(benchmark::State& state, int optimise) {
    const std::string& text = Rows()[static_cast<size_t>(state.range(0))].text;
    pcap_t* pcap = pcap_open_dead(DLT_EN10MB, 65535);
    for (auto _ : state) {
        bpf_program prog;
        if (pcap_compile(pcap, &prog, text.c_str(), optimise, PCAP_NETMASK_UNKNOWN) != 0) {
            state.SkipWithError("pcap_compile failed");
            break;
        }
        pcap_freecode(&prog);
    }
    pcap_close(pcap);
    Label(state);
}
void BM_PcapOptimised(benchmark::State& state) { Pcap(state, 1); }
void BM_PcapPlain(benchmark::State& state) { Pcap(state, 0); }

// Parse throughput: items_per_second summed over the threads; compare
// threads:8 with threads:1.
void BM_ParseThroughput(benchmark::State& state) {
    const std::vector<Row>& rows = Rows();
    size_t i = 0;
    for (auto _ : state) {
        char err[256];
        BPFNode* tree = ParseBPF(rows[i % rows.size()].text.c_str(), sizeof err, err);
        benchmark::DoNotOptimize(tree);
        FreeBPFTree(tree);
        ++i;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void AllRows(benchmark::internal::Benchmark* b) {
    for (int i = 0; i < 6; ++i) b->Arg(i);
}

}  // namespace

BENCHMARK(BM_Ours)->Apply(AllRows)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PcapOptimised)->Apply(AllRows)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PcapPlain)->Apply(AllRows)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseThroughput)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
