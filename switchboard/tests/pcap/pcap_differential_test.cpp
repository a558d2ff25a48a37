// Differential test against libpcap: expressions that mean the same in both
// languages, compiled with pcap_compile and run by pcap's BPF interpreter on
// one side, compiled into a node filter and run by the filter engine on the
// other, must give the same verdict on every generated frame.
//
// Where the languages differ the pcap side is written out: an IPv4 host or
// net here tests IPv4 only (pcap "ip host"), a port means TCP or UDP only, a
// multicast destination is never broadcast, ip multicast is 224/4 only, and a
// vlan does not shift the offsets of what follows it, so vlan expressions run
// alone, on untagged and on single-tagged frames.
#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <random>
#include <string>
#include <vector>

#include "filter_engine.h"
#include "random_frames.h"
#include "tavix.h"

using namespace tavixtest;

namespace {

struct Pair {
    const char *ours;
    const char *pcap;
};

const Pair kAtoms[] = {
    {"ip", "ip"},
    {"ip6", "ip6"},
    {"arp", "arp"},
    {"rarp", "rarp"},
    {"tcp", "tcp"},
    {"udp", "udp"},
    {"sctp", "sctp"},
    {"icmp", "icmp"},
    {"host 10.0.0.1", "ip host 10.0.0.1"},
    {"src host 10.0.0.2", "ip src host 10.0.0.2"},
    {"dst host 10.1.2.3", "ip dst host 10.1.2.3"},
    {"src and dst host 10.0.0.1", "ip src host 10.0.0.1 and ip dst host 10.0.0.1"},
    {"host 2001:db8::1", "ip6 host 2001:db8::1"},
    {"dst host ff02::1", "ip6 dst host ff02::1"},
    {"ether host 00:11:22:33:44:55", "ether host 00:11:22:33:44:55"},
    {"ether src host 00:66:77:88:99:aa", "ether src host 00:66:77:88:99:aa"},
    {"net 10.0.0.0/8", "ip net 10.0.0.0/8"},
    {"src net 192.168.1.0/24", "ip src net 192.168.1.0/24"},
    {"dst net 10.0.0.0 mask 255.255.255.252", "ip dst net 10.0.0.0 mask 255.255.255.252"},
    {"net 2001:db8::/32", "ip6 net 2001:db8::/32"},
    {"port 80", "(tcp port 80 or udp port 80)"},
    {"tcp dst port 443", "tcp dst port 443"},
    {"udp src port 1000", "udp src port 1000"},
    {"sctp port 2", "sctp port 2"},
    {"portrange 1-100", "(tcp portrange 1-100 or udp portrange 1-100)"},
    {"tcp src portrange 80-443", "tcp src portrange 80-443"},
    {"less 80", "less 80"},
    {"greater 100", "greater 100"},
    {"len >= 64", "len >= 64"},
    {"len != 60", "len != 60"},
    {"ether broadcast", "ether broadcast"},
    {"ether multicast", "ether multicast and not ether broadcast"},
    {"ip multicast", "ip and ip[16] & 0xf0 = 0xe0"},
    {"ip6 multicast", "ip6 multicast"},
    {"ip proto 47", "ip proto 47"},
    {"ip proto 6", "ip proto 6"},
    {"ip6 proto 58", "ip6 proto 58"},
    {"ether proto 0x0806", "ether proto 0x0806"},
    {"ether proto 0x86dd", "ether proto 0x86dd"},
    {"arp host 10.0.0.1", "arp host 10.0.0.1"},
    {"rarp src host 10.1.2.3", "rarp src host 10.1.2.3"},
    {"ip and tcp[13] & 2 != 0", "ip and tcp[13] & 2 != 0"},
    {"ip and tcp[13] != 0", "ip and tcp[13] != 0"},
    {"ip and udp[0:2] <= 80", "ip and udp[0:2] <= 80"},
    {"ip and tcp[2:2] >= 443", "ip and tcp[2:2] >= 443"},
    {"icmp[0] = 8", "icmp[0] = 8"},
    {"icmp[0] != 0", "icmp[0] != 0"},
    {"ip[8] > 63", "ip[8] > 63"},
    {"ip[0] & 0x0f > 5", "ip[0] & 0x0f > 5"},
    {"ip6[7] <= 64", "ip6[7] <= 64"},
    {"ether[12:2] = 0x0800", "ether[12:2] = 0x0800"},
    {"ip and tcp.flags.syn = 1", "ip and tcp[13] & 2 = 2"},
    {"ip and udp.dstport = 1000", "ip and udp[2:2] = 1000"},
    {"hostport 10.0.0.1 80",
     "(ip src host 10.0.0.1 and (tcp src port 80 or udp src port 80)) or "
     "(ip dst host 10.0.0.1 and (tcp dst port 80 or udp dst port 80))"},
    {"netport 10 80",
     "(ip src net 10.0.0.0/8 and (tcp src port 80 or udp src port 80)) or "
     "(ip dst net 10.0.0.0/8 and (tcp dst port 80 or udp dst port 80))"},
    {"src hostrange 10.0.0.1-10.0.0.9", "ip and ip[12:4] >= 0x0a000001 and ip[12:4] <= 0x0a000009"},
    {"src and dst hostrange 10.0.0.1-10.1.2.3",
     "ip and ip[12:4] >= 0x0a000001 and ip[12:4] <= 0x0a010203 and ip[16:4] >= 0x0a000001 and "
     "ip[16:4] <= 0x0a010203"},
};

const Pair kVlanAtoms[] = {
    {"vlan", "vlan"},
    {"not vlan", "not vlan"},
    {"vlan 100", "vlan 100"},
    {"vlan and ip", "vlan and ip"},
    {"vlan 100 and tcp port 80", "vlan 100 and tcp port 80"},
    {"vlan 200 and host 10.0.0.1", "vlan 200 and ip host 10.0.0.1"},
    {"vlan 1 and ip6 and udp", "vlan 1 and ip6 and udp"},
};

class PcapDifferential : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(BPFParserInit(nullptr), 1);
        dead_ = pcap_open_dead(DLT_EN10MB, 65535);
        ASSERT_NE(dead_, nullptr);
        std::mt19937 rng(5150);
        RandomFrameOptions clean;
        clean.vlan = clean.mpls = clean.fragments = clean.truncate = clean.errors = false;
        for (int i = 0; i < 400; i++) {
            untagged_.push_back(RandomFrame(rng, clean));
        }
        // The same frames behind one 802.1Q tag.
        for (const TestFrame &f : untagged_) {
            TestFrame t = f;
            const uint16_t tci = kFrameVlans[rng() % 3];
            const uint8_t tag[4] = {0x81, 0x00, static_cast<uint8_t>(tci >> 8), static_cast<uint8_t>(tci)};
            t.bytes.insert(t.bytes.begin() + 12, tag, tag + 4);
            t.what = "vlan " + std::to_string(tci) + " " + f.what;
            tagged_.push_back(t);
        }
    }
    void TearDown() override {
        pcap_close(dead_);
        BPFParserCleanup();
    }

    // Compiles both sides and compares them on every frame; returns the
    // number of frames that matched.
    int Compare(const std::string &ours, const std::string &theirs, const std::vector<TestFrame> &frames, int optimize) {
        bpf_program prog{};
        // pcap's optimizer refuses an expression that can never match; the
        // unoptimized program then says so on every frame.
        if (pcap_compile(dead_, &prog, theirs.c_str(), optimize, PCAP_NETMASK_UNKNOWN) != 0 &&
            pcap_compile(dead_, &prog, theirs.c_str(), 0, PCAP_NETMASK_UNKNOWN) != 0) {
            ADD_FAILURE() << "pcap refuses " << theirs << ": " << pcap_geterr(dead_);
            return 0;
        }
        char err[256] = "";
        int code = -1;
        HwFilterArray *a = BPFCompileFilter(ours.c_str(), HWF_DEFAULT_ARRAY_SIZE, 1, 8, 20, 0, 1, sizeof err, err, &code);
        if (a == nullptr) {
            ADD_FAILURE() << "we refuse " << ours << ": " << code << " " << err;
            pcap_freecode(&prog);
            return 0;
        }
        int matches = 0;
        for (const TestFrame &f : frames) {
            pcap_pkthdr hdr{};
            hdr.caplen = hdr.len = static_cast<bpf_u_int32>(f.bytes.size());
            const bool expected = pcap_offline_filter(&prog, &hdr, f.bytes.data()) != 0;
            const auto verdict = switchboard::RunFilter({reinterpret_cast<const uint8_t *>(a), a->size}, {f.bytes, 0});
            EXPECT_EQ(verdict == switchboard::FilterVerdict::Match, expected)
                << "ours: " << ours << "\npcap: " << theirs << "\nframe: " << f.what;
            if (verdict == switchboard::FilterVerdict::Match) {
                matches++;
            }
        }
        BPFFreeFilter(a);
        pcap_freecode(&prog);
        return matches;
    }

    pcap_t *dead_ = nullptr;
    std::vector<TestFrame> untagged_, tagged_;
};

TEST_F(PcapDifferential, EachPrimitive) {
    int someMatch = 0;
    for (const Pair &p : kAtoms) {
        const int matches = Compare(p.ours, p.pcap, untagged_, 1);
        someMatch += matches > 0 && matches < static_cast<int>(untagged_.size());
    }
    // Nearly every atom must split the frames, or the comparison says little.
    EXPECT_GT(someMatch, static_cast<int>(std::size(kAtoms)) - 5);
}

TEST_F(PcapDifferential, VlanOnUntaggedAndTaggedFrames) {
    for (const Pair &p : kVlanAtoms) {
        Compare(p.ours, p.pcap, untagged_, 1);
        const int matches = Compare(p.ours, p.pcap, tagged_, 1);
        if (std::string(p.ours) != "not vlan") {
            EXPECT_GT(matches, 0) << p.ours;
        }
    }
}

// Random combinations with not, and, or and groups; every atom in brackets
// so that both languages read the same structure.
TEST_F(PcapDifferential, Combinations) {
    std::mt19937 rng(99);
    auto pick = [&] { return kAtoms[rng() % std::size(kAtoms)]; };
    for (int i = 0; i < 300; i++) {
        std::string ours, theirs;
        const int terms = 2 + static_cast<int>(rng() % 4);
        for (int t = 0; t < terms; t++) {
            const Pair a = pick();
            const bool negate = rng() % 4 == 0;
            const char *op = rng() % 2 ? " and " : " or ";
            if (t > 0) {
                ours += op;
                theirs += op;
            }
            const bool group = t > 0 && rng() % 3 == 0;
            const Pair b = pick();
            std::string o = "(" + std::string(a.ours) + ")", p = "(" + std::string(a.pcap) + ")";
            if (group) {
                o = "(" + o + " or (" + b.ours + "))";
                p = "(" + p + " or (" + b.pcap + "))";
            }
            ours += (negate ? "not " : "") + o;
            theirs += (negate ? "not " : "") + p;
        }
        Compare(ours, theirs, untagged_, i % 2);
    }
}

}  // namespace
