// filter_corpus.h - random filter expressions for the filter benchmarks:
// primitives that this language and libpcap both read, joined by and, or and
// not, grown to a target length. Deterministic for a given generator.
#ifndef TAVIX_BENCH_FILTER_CORPUS_H
#define TAVIX_BENCH_FILTER_CORPUS_H

#include <iterator>
#include <random>
#include <string>

namespace {

const char* const kAtoms[] = {
    "tcp",
    "udp",
    "icmp",
    "arp",
    "host 10.0.0.1",
    "src host 192.168.1.20",
    "dst host 172.16.5.4",
    "host 10.1.2.3 or 10.1.2.4",
    "net 10.0.0.0/8",
    "dst net 192.168.0.0/16",
    "tcp port 80",
    "udp dst port 53",
    "port 443",
    "src port 1024",
    "portrange 6000-6010",
    "tcp portrange 1-1023",
    "ether host 00:11:22:33:44:55",
    "ether src 00:1b:21:3a:4f:60",
    "ip6 host fe80::1",
    "ip6 net 2001:db8::/32",
    "less 128",
    "greater 1000",
    "tcp[13] & 2 != 0",
    "ip proto \\udp",
    "ether proto \\arp",
    "ip broadcast",
    "ether multicast",
};

std::string Expression(std::mt19937& rng, size_t target) {
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    std::string e = kAtoms[pick(std::size(kAtoms))];
    while (e.size() < target) {
        e += pick(2) ? " and " : " or ";
        if (pick(5) == 0) e += "not ";
        if (pick(6) == 0) {
            e += std::string("(") + kAtoms[pick(std::size(kAtoms))] + " or " + kAtoms[pick(std::size(kAtoms))] + ")";
        } else {
            e += kAtoms[pick(std::size(kAtoms))];
        }
    }
    return e;
}

}  // namespace

#endif
