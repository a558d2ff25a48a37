// traffic_test.cpp - frames through the running layout: which tool ports get
// a copy, load balancing and trimming, tool port queues that overflow, what
// the counts report says, and capture files as the source of frames.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "capture_file.h"
#include "tavix.h"
#include "temp_root.h"
#include "test_frames.h"
#include "traffic.h"

namespace {

using tavixtest::FrameBuilder;

// Builds small layouts in memory, feeds them hand-made frames and checks the port records of the
// counts report. Board keeps the layout, its filter programs and the running traffic state
// together: port and connect describe the layout, feed pushes one frame in, and report reads the
// counts and empties them. Tests therefore read a report once per interval and keep its result.
// Port numbers start at 1 in the helpers, while the returned records are indexed from 0. The last
// test leaves Board aside and reads capture files.
const tavixtest::Mac kDst = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
const tavixtest::Mac kSrc = {0x00, 0x66, 0x77, 0x88, 0x99, 0xaa};
const tavixtest::Ip4 kA = {10, 0, 0, 1}, kB = {10, 0, 0, 2}, kC = {10, 0, 0, 3};

constexpr uint8_t kNetwork = 0, kTool = 1;
// Speed codes as the line rate lookup reads them: 2 is 10 Gbit/s, and 1 has no case of its own
// there and takes the default of 1 Gbit/s.
constexpr uint8_t kSpeed1G = 1, kSpeed10G = 2;
constexpr uint8_t kConnected = 6, kNoLink = 4;
constexpr uint64_t kSecond = 1000000000ull;

// The length is that of the whole frame, so a test can expect it unchanged in the byte counts: 100
// here is 100 bytes on the port.
std::vector<uint8_t> Tcp(const tavixtest::Ip4& from, const tavixtest::Ip4& to, uint16_t sport, uint16_t dport,
                         size_t length = 60) {
    return FrameBuilder().Ether(kDst, kSrc).Type(0x0800).Ipv4(from, to, 6).Tcp(sport, dport).Build(length);
}
std::vector<uint8_t> Udp(uint16_t sport, uint16_t dport, size_t length = 60) {
    return FrameBuilder().Ether(kDst, kSrc).Type(0x0800).Ipv4(kA, kB, 17).Udp(sport, dport).Build(length);
}

// A plain filter array made with the element builders.
std::vector<uint8_t> Program(const std::function<int(HwFltr*)>& build) {
    HwFilterArray* a = HwFilter_AllocFilterArray(HWF_DEFAULT_ARRAY_SIZE, 8, 20);
    HwFltr ctx{nullptr, 0, 0, 1, a};
    // An EXPECT, since a fatal ASSERT can only be used in a function that returns void. A failed
    // build is reported and the bytes are still returned.
    EXPECT_EQ(build(&ctx), 0);
    std::vector<uint8_t> bytes(reinterpret_cast<const uint8_t*>(a), reinterpret_cast<const uint8_t*>(a) + a->size);
    BPFFreeFilter(a);
    return bytes;
}

struct Connection {
    uint16_t id;
    uint16_t program;
    uint32_t in, out;  // port masks, bit 0 = port 1
    // The default 0x11 has neither the load balancing bit 0x04 nor a trim index in bits 5 to 7, so
    // a plain connection sends full copies to all its tool ports.
    uint8_t flags = 0x11, flags2 = 0;
};

// Writes the fields at the offsets where FeedFrame reads them: id at 0, program at 2, flags at 4
// and 5, input mask at 8, output mask at 12. The bytes in between stay zero. A changed offset must
// be changed on both sides.
sb::ProcessorEntry Entry(const Connection& c) {
    sb::ProcessorEntry e{};
    spi::Put16(e.data(), 0, c.id);
    spi::Put16(e.data(), 2, c.program);
    e[4] = c.flags;
    e[5] = c.flags2;
    spi::Put32(e.data(), 8, c.in);
    spi::Put32(e.data(), 12, c.out);
    return e;
}

// Port(1) is 0x01 and Port(5) is 0x10. The number must be from 1 to 32, or the shift is undefined.
constexpr uint32_t Port(int n) { return 1u << (n - 1); }

// A running layout, built port by port and connection by connection.
struct Board {
    sb::Traffic traffic;
    sb::TrafficLayout layout;
    std::vector<sb::ProcessorEntry> processors;
    std::map<uint32_t, std::vector<uint8_t>> programs;

    // Every port starts as a 10 Gbit/s network port without link, so a test describes only the
    // ports it uses and the others neither take nor send frames.
    Board() {
        for (auto& p : layout.ports) p = {kNetwork | (kSpeed10G << 4), kNoLink << 4, 0, 0};
    }
    Board& port(int n, uint8_t type, uint8_t speed = kSpeed10G, uint8_t state = kConnected) {
        layout.ports[static_cast<size_t>(n - 1)] = {static_cast<uint8_t>(type | (speed << 4)),
                                                    static_cast<uint8_t>(state << 4), 0, 0};
        return *this;
    }
    Board& connect(const Connection& c) {
        processors.push_back(Entry(c));
        // Set after each push_back, so that the layout has the entry just added.
        layout.processors = processors;
        layout.programs = &programs;
        return *this;
    }
    // Turns the port number into an index and drops the reason text. With the default time of 0 a
    // tool port's queue never drains between frames, so tests that send a lot of data must pass
    // rising times.
    bool feed(int n, const std::vector<uint8_t>& frame, uint64_t timeNs = 0, uint8_t errors = 0) {
        std::string why;
        return sb::FeedFrame(traffic, layout, static_cast<size_t>(n - 1), {frame, errors, timeNs}, &why);
    }
    // The counts report of the interval, port records only.
    std::vector<PortCountsSample> report(uint64_t intervalNs = kSecond) {
        // The fill value makes a write to the part before the port records visible. The buffer
        // must hold that part plus one record for every port.
        std::vector<uint8_t> bytes(736, 0xEE);
        sb::TakePortCounts(traffic, layout, bytes.data(), intervalNs);
        std::vector<PortCountsSample> ports(spi::kPortCount);
        std::memcpy(ports.data(), bytes.data() + sizeof(SysmonValues), sizeof(PortCountsSample) * spi::kPortCount);
        EXPECT_EQ(bytes[0], 0xEE) << "the system monitor readings are not touched";
        return ports;
    }
};

// kMatchAll gets no entry in the program map, so connections that use it depend on the engine's
// built-in meaning of that reference.
constexpr uint16_t kTcp80 = 7, kUdpProgram = 0x8003, kMatchAll = 0x4000;

Board ThreeConnections() {
    Board b;
    // Ports 3 and 7 are connected tool ports that no connection names, and port 8 is named by
    // connection 2 but has no link. All three must stay silent.
    b.port(1, kNetwork).port(2, kNetwork).port(3, kTool).port(5, kTool).port(6, kTool).port(7, kTool)
        .port(8, kTool, kSpeed10G, kNoLink);
    b.programs[kTcp80] = Program(
        [](HwFltr* c) { return HwFltr_AddPort(c, HWFLTR_PARENT_FREE, 80, HWFLTR_PORT_TCP, HWFLTR_DIR_SRC_OR_DST); });
    b.programs[kUdpProgram] = Program([](HwFltr* c) { return HwFltr_AddIp4Proto(c, 17); });
    b.connect({1, kTcp80, Port(1), Port(5)})
        .connect({2, kMatchAll, Port(1) | Port(2), Port(6) | Port(8)})
        .connect({3, kUdpProgram, Port(2), Port(5), 0x11 | (1 << 5)});  // trim index 1: 64 bytes
    return b;
}

TEST(Traffic, FiltersDecideWhichToolPortsGetACopy) {
    struct Row {
        const char* name;
        int in;
        std::vector<uint8_t> frame;
        uint8_t errors;
        std::map<int, uint64_t> sentBytes;  // tool port -> bytes sent
    } rows[] = {
        {"tcp 80 on port 1: filtered and match-all", 1, Tcp(kA, kB, 1234, 80, 100), 0, {{5, 100}, {6, 100}}},
        {"tcp 22 on port 1: match-all only", 1, Tcp(kA, kB, 1234, 22, 100), 0, {{6, 100}}},
        {"udp on port 2: trimmed copy and match-all", 2, Udp(53, 53, 300), 0, {{5, 64}, {6, 300}}},
        {"tcp 80 on port 2: no tcp filter there", 2, Tcp(kA, kB, 80, 9, 100), 0, {{6, 100}}},
        {"crc error: counted, still filtered", 1, Tcp(kA, kB, 1, 80, 90), 1, {{5, 90}, {6, 90}}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // A new board for each row, so counts and queues of one row cannot reach the next.
        Board b = ThreeConnections();
        ASSERT_TRUE(b.feed(r.in, r.frame, 0, r.errors));
        const auto ports = b.report();
        EXPECT_EQ(ports[static_cast<size_t>(r.in - 1)].packets, 1u);
        EXPECT_EQ(ports[static_cast<size_t>(r.in - 1)].bytes, r.frame.size());
        EXPECT_EQ(ports[static_cast<size_t>(r.in - 1)].counts.network.crcErrors, r.errors ? 1u : 0u);
        for (int q : {3, 5, 6, 7, 8}) {
            SCOPED_TRACE(q);
            // A tool port absent from the row's map is expected to have sent nothing, which also
            // catches copies on ports the row does not mention.
            const auto it = r.sentBytes.find(q);
            EXPECT_EQ(ports[static_cast<size_t>(q - 1)].kind, kTool);
            EXPECT_EQ(ports[static_cast<size_t>(q - 1)].packets, it == r.sentBytes.end() ? 0u : 1u);
            EXPECT_EQ(ports[static_cast<size_t>(q - 1)].bytes, it == r.sentBytes.end() ? 0u : it->second);
            EXPECT_EQ(ports[static_cast<size_t>(q - 1)].counts.tool.dropped, 0u) << "a port without link counts nothing";
        }
    }
}

TEST(Traffic, FramesOnlyEnterNetworkPortsWithLink) {
    Board b = ThreeConnections();
    b.port(4, kNetwork, kSpeed10G, kNoLink);
    EXPECT_FALSE(b.feed(3, Tcp(kA, kB, 1, 80))) << "a tool port";
    EXPECT_FALSE(b.feed(25, Tcp(kA, kB, 1, 80))) << "no such port";
    // The call succeeds because port 4 is a network port; the lost frame shows only in its dropped
    // count, at index 3.
    EXPECT_TRUE(b.feed(4, Tcp(kA, kB, 1, 80)));
    const auto ports = b.report();
    EXPECT_EQ(ports[3].packets, 0u);
    EXPECT_EQ(ports[3].counts.network.dropped, 1u) << "a network port without link takes nothing";
    EXPECT_EQ(ports[2].packets, 0u);
    EXPECT_EQ(ports[4].packets, 0u);
}

TEST(Traffic, ReportStartsANewInterval) {
    Board b = ThreeConnections();
    for (int i = 0; i < 3; ++i) b.feed(1, Tcp(kA, kB, 1, 80, 100), static_cast<uint64_t>(i) * kSecond);
    auto ports = b.report();
    EXPECT_EQ(ports[0].packets, 3u);
    EXPECT_EQ(ports[0].bytes, 300u);
    EXPECT_EQ(ports[4].packets, 3u);
    // The second report finds the counts emptied by the first. The kind is still there because it
    // comes from the layout.
    ports = b.report();
    EXPECT_EQ(ports[0].packets, 0u);
    EXPECT_EQ(ports[4].packets, 0u);
    EXPECT_EQ(ports[0].kind, kNetwork);
}

TEST(Traffic, LoadBalancingSpreadsCopiesOverTheToolPorts) {
    Board b;
    b.port(1, kNetwork).port(5, kTool).port(6, kTool).port(7, kTool);
    // 0x04 turns on load balancing, and with flags2 at 0 the ports take turns. Seven frames pick
    // outputs 0, 1, 2, 0, 1, 2, 0, which gives ports 5, 6 and 7 three, two and two.
    b.connect({9, kMatchAll, Port(1), Port(5) | Port(6) | Port(7), 0x11 | 0x04});
    for (int i = 0; i < 7; ++i) b.feed(1, Tcp(kA, kB, 1000, 80));
    auto ports = b.report();
    EXPECT_EQ(ports[4].packets, 3u) << "by packet, in turn";
    EXPECT_EQ(ports[5].packets, 2u);
    EXPECT_EQ(ports[6].packets, 2u);

    // By conversation (IP addresses and layer-4 ports): both directions of a
    // conversation leave by the same port.
    Board c;
    c.port(1, kNetwork).port(2, kNetwork).port(5, kTool).port(6, kTool).port(7, kTool);
    // 0x02 selects by conversation, 0x04 adds the layer-4 ports and 0x08 the IP addresses to the
    // hash.
    c.connect({9, kMatchAll, Port(1) | Port(2), Port(5) | Port(6) | Port(7), 0x11 | 0x04, 0x02 | 0x04 | 0x08});
    for (uint16_t conv = 0; conv < 20; ++conv) {
        c.feed(1, Tcp(kA, kC, static_cast<uint16_t>(2000 + conv), 443));
        c.feed(2, Tcp(kC, kA, 443, static_cast<uint16_t>(2000 + conv)));
        // Taken once per conversation, so the counts hold just its two frames. A split would show
        // as one packet on each of two ports: the total would still be 2, but leftBy would stay 0.
        ports = c.report();
        int leftBy = 0, total = 0;
        for (int q = 5; q <= 7; ++q) {
            total += static_cast<int>(ports[static_cast<size_t>(q - 1)].packets);
            if (ports[static_cast<size_t>(q - 1)].packets == 2) leftBy = q;
        }
        EXPECT_EQ(total, 2) << "conversation " << conv;
        EXPECT_NE(leftBy, 0) << "conversation " << conv << " split over two ports";
    }
}

TEST(Traffic, ToolPortFasterFedThanItsLineDropsWhatItsBufferCannotHold) {
    struct Row {
        const char* name;
        // A frame takes 1024 bytes on the line, and 1 Gbit/s drains 125 bytes per microsecond. At
        // 1000 ns spacing the queue grows by 899 bytes a frame until it is full; at 10000 ns up to
        // 1250 bytes drain, so it is empty before the next frame.
        uint64_t spacingNs;  // between 1000-byte frames into a 1G tool port
        bool drops;
    } rows[] = {
        {"8 Gbit/s into 1 Gbit/s", 1000, true},
        {"0.8 Gbit/s into 1 Gbit/s", 10000, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Board b;
        b.port(1, kNetwork, kSpeed10G).port(5, kTool, kSpeed1G);
        b.connect({1, kMatchAll, Port(1), Port(5)});
        const uint64_t t0 = 1700000000ull * kSecond;
        constexpr int kFrames = 500;
        for (int i = 0; i < kFrames; ++i) b.feed(1, Udp(1, 2, 1000), t0 + static_cast<uint64_t>(i) * r.spacingNs);
        const auto ports = b.report();
        const PortCountsSample& tool = ports[4];
        // Each frame is either sent or dropped, so the two counts must add up to what was fed.
        EXPECT_EQ(tool.packets + tool.counts.tool.dropped, static_cast<uint32_t>(kFrames));
        EXPECT_EQ(tool.counts.tool.droppedBytes, tool.counts.tool.dropped * 1000u);
        EXPECT_EQ(tool.bytes, tool.packets * 1000ull);
        if (r.drops) {
            EXPECT_GT(tool.counts.tool.dropped, 0u);
            // What the line took: about the buffer plus what drained meanwhile.
            EXPECT_LT(tool.packets, 200u);
        } else {
            EXPECT_EQ(tool.counts.tool.dropped, 0u);
        }
        EXPECT_EQ(ports[0].packets, static_cast<uint32_t>(kFrames)) << "the network port took all";
    }
}

TEST(Traffic, UtilisationIsTheLineShareOfTheInterval) {
    Board b;
    b.port(1, kNetwork, kSpeed1G).port(5, kTool, kSpeed1G);
    b.connect({1, kMatchAll, Port(1), Port(5)});
    // 1000 frames of 1000 bytes (1024 on the line) on a 1 Gbit/s port.
    for (int i = 0; i < 1000; ++i) b.feed(1, Udp(1, 2, 1000), static_cast<uint64_t>(i) * 100000);
    // 1000 times 1024 bytes at 125000000 bytes a second take 8192000 ns, half of this interval.
    // The share depends on the interval passed in, not on the frames' own times, which are spread
    // wider so that the tool port drops nothing.
    auto ports = b.report(16384000);  // twice what the line needs for them
    EXPECT_EQ(ports[0].counts.network.utilPct, 50u);
    EXPECT_EQ(ports[4].counts.tool.utilPct, 50u);
    for (int i = 0; i < 1000; ++i) b.feed(1, Udp(1, 2, 1000), kSecond + static_cast<uint64_t>(i) * 100000);
    ports = b.report(1000);
    EXPECT_EQ(ports[0].counts.network.utilPct, 100u) << "at most 100";
    // An interval of 0 must give 0 and not a division by zero.
    EXPECT_EQ(b.report(0)[0].counts.network.utilPct, 0u);
}

TEST(Traffic, CaptureFilesGiveFramesWithTheirTimes) {
    tavixtest::TempRoot root;
    const std::string path = root.dir() + "/frames.pcap";
    const std::vector<tavixtest::CaptureRecord> written = {
        {Tcp(kA, kB, 1, 80), 1700000000ull * kSecond + 5},
        {Udp(53, 53, 200), 1700000001ull * kSecond + 999999999},
    };
    ASSERT_TRUE(tavixtest::WriteCaptureFile(path, written));
    std::vector<sb::CapturedFrame> frames;
    std::string why;
    ASSERT_TRUE(sb::ReadCaptureFile(path, frames, &why)) << why;
    ASSERT_EQ(frames.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(frames[i].bytes, written[i].bytes);
        EXPECT_EQ(frames[i].timeNs, written[i].timeNs);
    }

    // The file is well formed and only its link type is wrong, so this reaches the link type check
    // and not the open failure that the next two cases test.
    ASSERT_TRUE(tavixtest::WriteCaptureFile(path, written, 101));  // raw IP
    EXPECT_FALSE(sb::ReadCaptureFile(path, frames, &why));
    EXPECT_EQ(why, "not an Ethernet capture");
    EXPECT_FALSE(sb::ReadCaptureFile(root.dir() + "/missing.pcap", frames, &why));
    EXPECT_FALSE(why.empty());
    root.writeFile("/junk.pcap", "this is not a capture file at all");
    EXPECT_FALSE(sb::ReadCaptureFile(root.path("/junk.pcap"), frames, &why));
}

}  // namespace
