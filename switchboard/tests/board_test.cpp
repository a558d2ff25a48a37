// board_test.cpp - the board's core: answers, repeats, commands, reports, faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "board.h"
#include "capture_file.h"
#include "firmware_file.h"
#include "tavix.h"
#include "temp_root.h"

namespace {

using sb::Board;
using sb::Packet;

// A whole number of seconds, so that clock values after pulses and offsets can be compared
// exactly.
constexpr uint64_t kClock = 700000000ull * sb::kSecondNs;

// A host that numbers its packets and builds them the way sprockd does.
struct Host {
    uint8_t sequence = 0;

    // fill runs before the sequence and the CRC are written, so a test can set payload bytes and
    // still get a packet the board accepts; a test for damage changes a byte after Build. The
    // sequence is not advanced here, so building twice gives the same number, which the repeat
    // tests need.
    Packet Build(uint32_t command, const std::function<void(uint8_t*)>& fill = {}) {
        Packet tx{};
        spi::Put16(tx.data(), spi::kTxMarker, 2);
        spi::Put16(tx.data(), spi::kTxVersion, 1);
        spi::Put32(tx.data(), spi::kTxCommand, command);
        if (fill) fill(tx.data());
        tx[spi::kTxSequence] = sequence;
        SetSpiPacketCrc(tx.data());
        return tx;
    }
    // Sends one packet and returns what came back in the same exchange.
    Packet Exchange(Board& b, const Packet& tx) {
        Packet rx{};
        sb::ExchangeBoard(b, tx.data(), rx.data());
        return rx;
    }
    // Sends a command, then an idle packet; returns the packet that answers the command.
    Packet Transact(Board& b, uint32_t command, const std::function<void(uint8_t*)>& fill = {}) {
        // The board answers a packet in the exchange after it, so the reply to the command itself
        // is dropped here; what is returned came with the idle packet. Both sequence numbers are
        // used up.
        Exchange(b, Build(command, fill));
        ++sequence;
        Packet answer = Exchange(b, Build(spi::SPI_CMD_IDLE));
        ++sequence;
        return answer;
    }
    // Idle packets until one carries a report of the given type.
    bool AwaitReport(Board& b, uint32_t type, Packet* out, int tries = 20) {
        // Packets with other reports, or with none, are thrown away on the way, so a later wait
        // cannot find a report that was passed over here.
        for (int i = 0; i < tries; ++i) {
            Packet rx = Exchange(b, Build(spi::SPI_CMD_IDLE));
            ++sequence;
            if (spi::Get32(rx.data(), spi::kRxType) == type) {
                if (out != nullptr) *out = rx;
                return true;
            }
        }
        return false;
    }
};

Board NewBoard() {
    Board b;
    sb::InitBoard(b, kClock);
    return b;
}

uint16_t Status(const Packet& p) { return spi::Get16(p.data(), spi::kRxStatus); }
uint32_t Type(const Packet& p) { return spi::Get32(p.data(), spi::kRxType); }

// The match-all node filter that the compiler makes for an empty expression.
std::vector<uint8_t> FilterArray() {
    HwFilterArray* a = HwFilter_CreateEmptyFilter(HWF_DEFAULT_ARRAY_SIZE, 8, 20, 1);
    std::vector<uint8_t> bytes(reinterpret_cast<const uint8_t*>(a), reinterpret_cast<const uint8_t*>(a) + a->usedBytes);
    BPFFreeFilter(a);
    return bytes;
}

std::function<void(uint8_t*)> Program(uint32_t reference, const std::vector<uint8_t>& array) {
    // Captured by value: callers pass temporary arrays, and the copy lives as long as the returned
    // function.
    return [=](uint8_t* tx) {
        spi::Put32(tx, spi::kProgramReference, reference);
        std::memcpy(tx + spi::kProgramArray, array.data(), array.size());
    };
}

std::function<void(uint8_t*)> Layout(const std::vector<uint16_t>& references) {
    return [=](uint8_t* tx) {
        // Ports 1 and 2 are set up as in use and the others as unused; the layout test below reads
        // them back as connected and disabled.
        for (size_t p = 0; p < spi::kPortCount; ++p) {
            tx[spi::kLayoutPorts + 4 * p] = p < 2 ? 0x10 : 0xF0;
            tx[spi::kLayoutPorts + 4 * p + 1] = p < 2 ? 0x20 : 0x10;
        }
        for (size_t i = 0; i < references.size(); ++i) {
            uint8_t* e = tx + spi::kLayoutProcessors + i * spi::kProcessorSize;
            // Ids count from 1 in list order. Offsets 8 and 12 hold port masks with bit 0 for port
            // 1, so 0x1 in and 0x2 out sends the frames of port 1 to port 2.
            spi::Put16(e, 0, static_cast<uint16_t>(i + 1));
            spi::Put16(e, 2, references[i]);
            e[4] = 0x11;
            spi::Put32(e, 8, 0x1);
            spi::Put32(e, 12, 0x2);
        }
    };
}

// The two exchanges show the shift by one: the first reply acks packet 0 but has no result to
// give, the second acks packet 1 and carries the result of packet 0.
TEST(BoardLink, AckNamesTheArrivingPacketAndTheAnswerFollowsWithTheNext) {
    Board b = NewBoard();
    Host h;
    Packet first = h.Exchange(b, h.Build(spi::SPI_CMD_HOST_VERSION, [](uint8_t* tx) { spi::Put16(tx, 20, 15); }));
    EXPECT_EQ(ValidateSpiPacket(first.data()), 1);
    EXPECT_EQ(first[spi::kRxAck], 0);
    EXPECT_EQ(Status(first), spi::kStatusNone) << "nothing came before";
    h.sequence = 1;
    Packet answer = h.Exchange(b, h.Build(spi::SPI_CMD_IDLE));
    EXPECT_EQ(answer[spi::kRxAck], 1);
    EXPECT_EQ(Status(answer), spi::kStatusSuccess);
    EXPECT_EQ(Type(answer), spi::SPI_CMD_HOST_VERSION);
    EXPECT_EQ(b.hostBuild, 15);
}

TEST(BoardLink, PacketsAlreadyTakenAreAnsweredAgainNotRunAgain) {
    Board b = NewBoard();
    Host h;
    Packet cmd = h.Build(spi::SPI_CMD_FILTER_PROGRAM, Program(0x4000, FilterArray()));
    h.Exchange(b, cmd);
    // The board has taken packet 0 and expects 1, so it only acks the copy. Packet 1 is then sent
    // three times: the first makes the board expect 2, and the other two must get the same answer
    // back, not an empty one.
    Packet again = h.Exchange(b, cmd);  // the host sends it once more
    EXPECT_EQ(again[spi::kRxAck], 0);
    EXPECT_EQ(Status(again), spi::kStatusNone) << "the answer to packet 0 goes with packet 1";
    h.sequence = 1;
    Packet idle = h.Build(spi::SPI_CMD_IDLE);
    for (int i = 0; i < 3; ++i) {
        Packet answer = h.Exchange(b, idle);  // the host missed the answer and sends 1 again
        EXPECT_EQ(answer[spi::kRxAck], 1);
        EXPECT_EQ(Status(answer), spi::kStatusSuccess);
        EXPECT_EQ(Type(answer), spi::SPI_CMD_FILTER_PROGRAM);
    }
    EXPECT_EQ(b.commands.size(), 1u) << "the command ran once";
    EXPECT_EQ(b.expected, 2);
}

TEST(BoardLink, DamagedAndStrangePacketsCarryNothing) {
    Board b = NewBoard();
    Host h;
    Packet bad = h.Build(spi::SPI_CMD_REBOOT);
    bad[100] ^= 1;  // damaged on the way
    h.Exchange(b, bad);
    Packet rx = h.Exchange(b, h.Build(spi::SPI_CMD_IDLE));
    // The repeat flag comes with the exchange after the damaged packet. Ack 0 here is for the idle
    // packet, which uses number 0 again because the damaged one was not taken.
    EXPECT_EQ(rx[spi::kRxFlags] & spi::kFlagRepeat, spi::kFlagRepeat);
    EXPECT_EQ(rx[spi::kRxAck], 0);
    EXPECT_EQ(Status(rx), spi::kStatusNone);
    EXPECT_TRUE(b.commands.empty());

    // A number the board does not know: the ack names the one it expects
    // (the idle packet 0 was taken in between), and nothing runs.
    h.sequence = 37;
    rx = h.Exchange(b, h.Build(spi::SPI_CMD_REBOOT));
    EXPECT_EQ(rx[spi::kRxAck], 1);
    // No repeat flag this time: the packet is whole and only its number is wrong. The second try
    // shows that the first moved nothing on, as the ack is still 1.
    EXPECT_EQ(rx[spi::kRxFlags] & spi::kFlagRepeat, 0);
    rx = h.Exchange(b, h.Build(spi::SPI_CMD_REBOOT));
    EXPECT_EQ(rx[spi::kRxAck], 1);
    EXPECT_TRUE(b.commands.empty());
    EXPECT_TRUE(sb::BoardIsAnswering(b));
}

TEST(BoardLink, OneAheadIsAskedForTheExpectedPacket) {
    Board b = NewBoard();
    Host h;
    h.sequence = 1;  // the host's packet 0 never arrived
    Packet rx = h.Exchange(b, h.Build(spi::SPI_CMD_HOST_VERSION));
    EXPECT_EQ(rx[spi::kRxAck], 0) << "the board names the packet it wants";
    EXPECT_TRUE(b.commands.empty());
}

TEST(BoardCommands, LayoutInstallsWholeOnlyWithEveryProgram) {
    Board b = NewBoard();
    Host h;
    EXPECT_EQ(Status(h.Transact(b, spi::SPI_CMD_FILTER_PROGRAM, Program(0x4000, FilterArray()))), 2);
    EXPECT_EQ(Status(h.Transact(b, spi::SPI_CMD_FILTER_PROGRAM, Program(0x8001, FilterArray()))), 2);
    // Three processors name two different references, so the installed layout holds three entries
    // but only two programs.
    Packet answer = h.Transact(b, spi::SPI_CMD_LAYOUT, Layout({0x4000, 0x8001, 0x4000}));
    EXPECT_EQ(Type(answer), spi::SPI_CMD_LAYOUT);
    EXPECT_EQ(Status(answer), 2);
    ASSERT_TRUE(b.layout.present);
    EXPECT_EQ(b.layout.processors.size(), 3u);
    EXPECT_EQ(b.layout.programs.size(), 2u);
    EXPECT_EQ(b.layout.programs.at(0x8001).size(), FilterArray().size());
    EXPECT_EQ(sb::ReportedPortState(b, 0)[1] >> 4, 6) << "a configured port with link reads connected";
    EXPECT_EQ(sb::ReportedPortState(b, 5)[1] >> 4, 1) << "an unused port stays disabled";

    // A layout naming a program that was not sent in this round fails and
    // leaves the installed one in place.
    EXPECT_EQ(Status(h.Transact(b, spi::SPI_CMD_FILTER_PROGRAM, Program(0x4000, FilterArray()))), 2);
    // 0x8001 still belongs to the installed layout, yet that does not count: a layout draws on the
    // programs sent since the last one, and a refused layout clears those too.
    answer = h.Transact(b, spi::SPI_CMD_LAYOUT, Layout({0x4000, 0x8001}));
    EXPECT_EQ(Status(answer), 3);
    EXPECT_EQ(b.layout.processors.size(), 3u);
    EXPECT_TRUE(b.pendingPrograms.empty());
    EXPECT_NE(b.commands.back().find("program 0x8001 was not sent"), std::string::npos);
    Packet log;
    ASSERT_TRUE(h.AwaitReport(b, spi::SPI_RX_LOG, &log));
    // The payload starts with one digit ahead of the text, here 4; in the control test, "report
    // log 3" gives a payload that starts with 3 in the same way.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(log.data() + spi::kRxPayload)),
              "4Layout refused: program 0x8001 was not sent");
}

TEST(BoardCommands, ProgramsTheFilterEngineCannotRunAreRefused) {
    struct Row {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> change;
        uint16_t status;
    };
    // The rows after the first change one thing in an array that is otherwise accepted, and the
    // first proves that the untouched array passes. The length 19 is one less than the 20 bytes of
    // the header.
    const Row rows[] = {
        {"as compiled", [](std::vector<uint8_t>&) {}, 2},
        {"not an array", [](std::vector<uint8_t>& a) { a[0] = 7; }, 3},
        {"used length runs past the packet", [](std::vector<uint8_t>& a) { spi::Put16(a.data(), 4, 4069); }, 3},
        {"used length under the header", [](std::vector<uint8_t>& a) { spi::Put16(a.data(), 4, 19); }, 3},
        {"an element count that does not add up", [](std::vector<uint8_t>& a) { a[10] += 1; }, 3},
    };
    for (const Row& r : rows) {
        Board b = NewBoard();
        Host h;
        std::vector<uint8_t> array = FilterArray();
        r.change(array);
        EXPECT_EQ(Status(h.Transact(b, spi::SPI_CMD_FILTER_PROGRAM, Program(0x4000, array))), r.status) << r.name;
        EXPECT_EQ(b.pendingPrograms.size(), r.status == 2 ? 1u : 0u) << r.name;
    }
}

TEST(BoardCommands, ConfigurationBits) {
    // The first row packs three values into bytes 22 and 23: 0x04AB is 3 + 5 * 8 + 9 * 128, so
    // source 3, group 5 and box 9, with the box number crossing into the second byte. In the
    // second row, 0xE0 holds 2 in bits 4-5 and 3 in bits 6-7.
    struct Row {
        // valid says which values count: 0x01 for source, group and box, 0x02 for power loss, 0x04
        // for the run state. Where a bit is clear, the expected value is the one a new board
        // starts with, such as run state 2.
        uint8_t valid, b22, b23, b24;
        uint8_t source, group, box, powerLoss, runState;
        uint16_t status;
    } rows[] = {
        {0x01, 0xAB, 0x04, 0x00, 3, 5, 9, 0, 2, 2},  // IEEE-1588, group 5, box 9
        {0x06, 0x00, 0xE0, 0x00, 0, 0, 0, 2, 3, 2},  // power-loss 2, power off
        {0x02, 0x00, 0x10, 0x00, 0, 0, 0, 1, 2, 2},  // power-loss only
        {0x04, 0x00, 0x40, 0x00, 0, 0, 0, 0, 0, 3},  // power state 1 is no state
    };
    for (const Row& r : rows) {
        Board b = NewBoard();
        Host h;
        Packet answer = h.Transact(b, spi::SPI_CMD_CONFIG, [&](uint8_t* tx) {
            tx[20] = r.valid;
            tx[22] = r.b22;
            tx[23] = r.b23;
            tx[24] = r.b24;
        });
        EXPECT_EQ(Status(answer), r.status) << int(r.valid);
        if (r.status != 2) continue;
        EXPECT_EQ(b.timeSource, r.source);
        EXPECT_EQ(b.groupId, r.group);
        EXPECT_EQ(b.boxId, r.box);
        EXPECT_EQ(b.capabilities[8], r.powerLoss);
        EXPECT_EQ(b.capabilities[9], r.runState);
    }
}

// An absolute time is the time of the next pulse: the clock takes it there,
// and a clock report taken before names it. An offset moves the clock at once.
TEST(BoardCommands, TimeSetsTheNextPulseOrCorrectsTheClockAndCompletesNothing) {
    Board b = NewBoard();
    Host h;
    Packet answer = h.Transact(b, spi::SPI_CMD_TIME, [](uint8_t* tx) {
        tx[20] = spi::kTimeValidAbsolute;
        spi::Put64(tx, 28, 123 * sb::kSecondNs);
    });
    EXPECT_EQ(Status(answer), spi::kStatusNone);
    EXPECT_EQ(b.clockNs, kClock) << "not before the next pulse";
    sb::BoardHalfSecond(b);
    Packet clock;
    ASSERT_TRUE(h.AwaitReport(b, spi::SPI_RX_TIME, &clock));
    EXPECT_EQ(spi::Get64(clock.data(), spi::kRxTimeValue), 123 * sb::kSecondNs) << "the time the host sent";
    sb::BoardSecond(b);
    // The pulse takes the sent time as it is: 123 s and not 124, because the host named the time
    // of this very pulse.
    EXPECT_EQ(b.clockNs, 123 * sb::kSecondNs);
    h.Transact(b, spi::SPI_CMD_TIME, [](uint8_t* tx) {
        tx[20] = spi::kTimeValidOffset;
        // -500 travels as a 32-bit two's complement number. The clock moves back 500 ns at once,
        // and the next pulse adds one full second without undoing the shift.
        spi::Put32(tx, 24, static_cast<uint32_t>(-500));
    });
    EXPECT_EQ(b.clockNs, 123 * sb::kSecondNs - 500);
    sb::BoardSecond(b);
    EXPECT_EQ(b.clockNs, 124 * sb::kSecondNs - 500);
}

TEST(BoardCommands, McuRequestIsEchoed) {
    Board b = NewBoard();
    Host h;
    Packet answer = h.Transact(b, spi::SPI_CMD_MCU_REQUEST, [](uint8_t* tx) {
        spi::Put16(tx, 22, 2);
        tx[20] = 0x77;
        // The request starts at byte 20 and its echo at 148, so byte 20 + 35 = 55 comes back at
        // 183. Index 35 is 8 + 2 * 14 - 1: two 14-byte entries after 8 leading bytes.
        tx[20 + 8 + 27] = 0x99;  // last byte of the second entry
    });
    EXPECT_EQ(Type(answer), spi::SPI_RX_MCU_REQUEST_ANSWER);
    EXPECT_EQ(Status(answer), 2);
    EXPECT_EQ(spi::Get16(answer.data(), 150), 2);
    EXPECT_EQ(answer[148], 0x77);
    EXPECT_EQ(answer[148 + 35], 0x99);
}

// Uploads a file in pieces as the daemon's relay does.
void Upload(Board& b, Host& h, const std::vector<uint8_t>& file) {
    for (size_t at = 0; at < file.size(); at += spi::kRelayMax) {
        size_t n = std::min(spi::kRelayMax, file.size() - at);
        Packet answer = h.Transact(b, spi::SPI_CMD_FIRMWARE_DATA, [&](uint8_t* tx) {
            tx[20] = spi::kRelayKindPiece;
            spi::Put16(tx, 21, 1);
            spi::Put16(tx, 23, static_cast<uint16_t>(n));
            std::memcpy(tx + 28, file.data() + at, n);
        });
        // A failed ASSERT leaves only this helper, which must return void for it; the calling test
        // runs on.
        ASSERT_EQ(Status(answer), 2);
    }
    Packet answer = h.Transact(b, spi::SPI_CMD_FIRMWARE_DATA, [](uint8_t* tx) {
        tx[20] = spi::kRelayKindEnd;
        spi::Put16(tx, 21, 1);
    });
    ASSERT_EQ(Status(answer), 2);
}

sb::FirmwareImage Image(size_t kernel, size_t rootfs) {
    sb::FirmwareImage image;
    image.version = sb::MakeVersionRecord(1, 0, 16, 2, {1, 0, 16, 2, 7});
    // The cast keeps the low 8 bits, so the pattern repeats after 256 bytes. The second kernel
    // chunk starts at 3932, which is no multiple of 256, so a chunk that began the image again
    // would not compare equal.
    for (size_t i = 0; i < kernel; ++i) image.kernel.push_back(static_cast<uint8_t>(i * 7));
    for (size_t i = 0; i < rootfs; ++i) image.rootfs.push_back(static_cast<uint8_t>(i * 13));
    image.switchImage.assign(100, 0x5A);
    return image;
}

const std::array<uint8_t, 24> kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};

// The version report after the board's three seconds of verification.
Packet VerifiedReport(Board& b, Host& h) {
    Packet report{};
    // Bit 0x02 marks a report as still verifying, and such reports are passed over. Forty idle
    // exchanges leave room for other reports to go out first. If none fits, the zeroed packet is
    // returned and the test goes on, since ADD_FAILURE is not fatal.
    for (int s = 0; s < 3; ++s) sb::BoardSecond(b);
    for (int i = 0; i < 40; ++i) {
        Packet rx = h.Exchange(b, h.Build(spi::SPI_CMD_IDLE));
        ++h.sequence;
        if (Type(rx) == spi::SPI_RX_VERSIONS && (rx[148] & 0x02) == 0) return rx;
    }
    ADD_FAILURE() << "no final version report";
    return report;
}

TEST(BoardFirmware, UploadVerifyApplyAndSections) {
    Board b = NewBoard();
    Host h;
    std::vector<uint8_t> file = sb::BuildFirmwareFile(kKey, Image(5000, 10));
    Upload(b, h, file);
    Packet progress;
    ASSERT_TRUE(h.AwaitReport(b, spi::SPI_RX_VERSIONS, &progress));
    EXPECT_EQ(progress[148] & 0x02, 0x02) << "verifying";
    // The size is rounded up to whole KiB: 72 + 4 + 40 + 5008 + 18 + 108 + 32 = 5282 bytes, which
    // gives 6.
    EXPECT_EQ(spi::Get32(progress.data(), 148 + 72), (file.size() + 1023) / 1024);

    Packet done = VerifiedReport(b, h);
    EXPECT_EQ(done[148] & 0x0F, 0x09) << "valid firmware, pending present";
    EXPECT_EQ(spi::Get32(done.data(), 148 + 36 + 8), 16u) << "pending version part c";

    Packet answer = h.Transact(b, spi::SPI_CMD_APPLY_FIRMWARE);
    ASSERT_EQ(Status(answer), 2);
    EXPECT_EQ(spi::Get32(answer.data(), spi::kApplyKernelSize), 5000u);
    EXPECT_EQ(spi::Get32(answer.data(), spi::kApplyRootfsSize), 10u);

    // Kernel: header, 3932 + 1068 bytes; root file system: header, 10 bytes; then type 6.
    struct Chunk {
        uint8_t flags;
        // A chunk with flag 0x01 opens a section and has no data of its own; the kernel's gives
        // the full size at byte 156. Data chunks have 0x02, and the last of a section adds 0x80.
        // The 100-byte switch image is not among the chunks, as it is not for the host.
        uint16_t section, length;
    } expected[] = {{0x01, 2, 0}, {0x02, 2, 3932}, {0x82, 2, 1068}, {0x01, 3, 0}, {0x82, 3, 10}};
    std::vector<uint8_t> kernel;
    for (const Chunk& c : expected) {
        Packet rx;
        ASSERT_TRUE(h.AwaitReport(b, spi::SPI_RX_HOST_SECTION, &rx));
        EXPECT_EQ(rx[148], c.flags);
        EXPECT_EQ(spi::Get16(rx.data(), 149), c.section);
        EXPECT_EQ(spi::Get16(rx.data(), 151), c.length);
        if (c.flags == 0x01 && c.section == 2) {
            EXPECT_EQ(spi::Get32(rx.data(), 156), 5000u);
        }
        if (c.section == 2) kernel.insert(kernel.end(), rx.begin() + 156, rx.begin() + 156 + c.length);
    }
    EXPECT_EQ(kernel, Image(5000, 10).kernel);
    EXPECT_TRUE(h.AwaitReport(b, spi::SPI_RX_HOST_SECTIONS_DONE, nullptr));
}

TEST(BoardFirmware, CorruptFileIsReportedOnceAndCannotBeApplied) {
    Board b = NewBoard();
    Host h;
    std::vector<uint8_t> file = sb::BuildFirmwareFile(kKey, Image(100, 0));
    // Byte 200 lies in the kernel data, which runs from 124 to 223 in this file. The header and
    // the section lengths stay whole, so it is the digest that gives the damage away.
    file[200] ^= 1;
    Upload(b, h, file);
    Packet done = VerifiedReport(b, h);
    EXPECT_EQ(done[148] & 0x0D, 0x04) << "corrupt, nothing pending";
    h.Transact(b, spi::SPI_CMD_HOST_VERSION);  // asks for another version report
    Packet next;
    ASSERT_TRUE(h.AwaitReport(b, spi::SPI_RX_VERSIONS, &next));
    EXPECT_EQ(next[148] & 0x04, 0) << "the corrupt file is reported once";
    EXPECT_EQ(Status(h.Transact(b, spi::SPI_CMD_APPLY_FIRMWARE)), 3);
    EXPECT_EQ(Status(h.Transact(b, spi::SPI_CMD_SWITCH_UPGRADE)), 3);
}

TEST(BoardFirmware, FileChecks) {
    std::vector<uint8_t> good = sb::BuildFirmwareFile(kKey, Image(10, 10));
    // The rows also touch the order of the checks. A cut to 80 bytes is below the minimum of 108
    // and fails before the header is looked at. Changing f[9], the key's second byte, leaves the
    // body alone but changes the digest worked out from it.
    struct Row {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> change;
        const char* why;  // nullptr: accepted
    } rows[] = {
        {"as built", [](std::vector<uint8_t>&) {}, nullptr},
        {"key still encrypted", [](std::vector<uint8_t>& f) { f[6] = 0; }, "file key not decrypted"},
        {"mark zero", [](std::vector<uint8_t>& f) { f[7] = 0; }, "bad header"},
        {"another key", [](std::vector<uint8_t>& f) { f[9] ^= 1; }, "digest mismatch"},
        {"cut short", [](std::vector<uint8_t>& f) { f.resize(80); }, "file too short"},
    };
    for (const Row& r : rows) {
        std::vector<uint8_t> f = good;
        r.change(f);
        std::string why;
        sb::FirmwareImage image;
        bool ok = sb::ParseFirmwareFile(f, &image, &why);
        EXPECT_EQ(ok, r.why == nullptr) << r.name;
        if (r.why != nullptr) {
            EXPECT_EQ(why, r.why) << r.name;
        }
    }
}

TEST(BoardFirmware, SwitchUpgradeReportsProgressThenRestarts) {
    Board b = NewBoard();
    b.restartSeconds = 2;
    Host h;
    // With both host images empty the builder leaves their sections out, so applying reports a
    // kernel size of 0, while the version record and the switch image remain for the upgrade.
    Upload(b, h, sb::BuildFirmwareFile(kKey, Image(0, 0)));
    VerifiedReport(b, h);
    EXPECT_EQ(spi::Get32(h.Transact(b, spi::SPI_CMD_APPLY_FIRMWARE).data(), spi::kApplyKernelSize), 0u);
    ASSERT_EQ(Status(h.Transact(b, spi::SPI_CMD_SWITCH_UPGRADE)), 2);
    std::vector<std::pair<uint16_t, uint16_t>> steps;
    bool complete = false;
    // Step reports are drained after each second; four idle exchanges without one end the inner
    // loop. Bit 0x01 marks the closing report, which is not counted as a step.
    for (int s = 0; s < 12 && !complete; ++s) {
        sb::BoardSecond(b);
        Packet rx;
        while (!complete && h.AwaitReport(b, spi::SPI_RX_UPGRADE, &rx, 4)) {
            if (rx[148] & 0x01) complete = true;
            else steps.emplace_back(spi::Get16(rx.data(), 150), spi::Get16(rx.data(), 152));
        }
    }
    ASSERT_TRUE(complete);
    ASSERT_EQ(steps.size(), 9u);
    EXPECT_EQ(steps.front(), std::make_pair(uint16_t{4}, uint16_t{1}));
    EXPECT_EQ(steps.back(), std::make_pair(uint16_t{6}, uint16_t{3}));
    EXPECT_EQ(spi::Get32(b.current.data(), 8), 16u) << "the new firmware runs";
    for (int i = 0; i < 10 && sb::BoardIsAnswering(b); ++i, ++h.sequence) h.Exchange(b, h.Build(spi::SPI_CMD_IDLE));
    EXPECT_FALSE(sb::BoardIsAnswering(b)) << "the appliance restarts";
}

TEST(BoardRestart, RebootAnswersThenGoesSilentThenStartsAfresh) {
    Board b = NewBoard();
    b.restartSeconds = 2;
    Host h;
    h.Transact(b, spi::SPI_CMD_FILTER_PROGRAM, Program(0x4000, FilterArray()));
    h.Transact(b, spi::SPI_CMD_LAYOUT, Layout({0x4000}));
    ASSERT_TRUE(b.layout.present);
    h.Exchange(b, h.Build(spi::SPI_CMD_REBOOT));
    ++h.sequence;
    Packet answer = h.Exchange(b, h.Build(spi::SPI_CMD_IDLE));
    EXPECT_EQ(Status(answer), 2);
    EXPECT_EQ(Type(answer), spi::SPI_CMD_REBOOT);
    EXPECT_FALSE(sb::BoardIsAnswering(b));
    Packet rx = h.Exchange(b, h.Build(spi::SPI_CMD_IDLE));
    EXPECT_EQ(LocateSpiRxPacket(rx.data()), nullptr) << "the bus reads zeros";
    // Two seconds match restartSeconds. Afterwards the layout is gone and the board expects number
    // 0 again, although the host's own count stands at 5.
    sb::BoardSecond(b);
    sb::BoardSecond(b);
    EXPECT_TRUE(sb::BoardIsAnswering(b));
    EXPECT_FALSE(b.layout.present);
    EXPECT_EQ(b.expected, 0);
}

TEST(BoardReports, CountsFallDueEachSecondAndTheClockEachHalfSecond) {
    Board b = NewBoard();
    Host h;
    sb::BoardSecond(b);
    Packet clock, counts;
    ASSERT_TRUE(h.AwaitReport(b, spi::SPI_RX_COUNTS, &counts));
    EXPECT_EQ(spi::Get16(counts.data(), 148), 45) << "temperature";
    // The tries count exchanges, not time: the board's clock moves only through BoardSecond and
    // BoardHalfSecond, so idling longer would not make another report due.
    EXPECT_FALSE(h.AwaitReport(b, spi::SPI_RX_COUNTS, nullptr, 3)) << "one report per second";
    EXPECT_FALSE(h.AwaitReport(b, spi::SPI_RX_TIME, nullptr, 3)) << "the clock report waits for the half second";
    sb::BoardHalfSecond(b);
    ASSERT_TRUE(h.AwaitReport(b, spi::SPI_RX_TIME, &clock));
    EXPECT_EQ(clock[spi::kRxTimeFlags], spi::kRxTimePresent);
    // One pulse has passed, so the clock stands at kClock plus 1 s; the report names the pulse
    // after that, hence 2.
    EXPECT_EQ(spi::Get64(clock.data(), spi::kRxTimeValue), kClock + 2 * sb::kSecondNs) << "the next pulse's time";
}

// Seconds that pass faster than the host takes packets: several halves and
// seconds between two exchanges. The report waiting longest goes first, so
// neither the counts nor the clock is starved by the other.
TEST(BoardReports, CountsAndClockGoOutInTurnWhenSecondsPassBetweenExchanges) {
    Board b = NewBoard();
    Host h;
    std::vector<uint32_t> types;
    for (int exchange = 0; exchange < 9; ++exchange) {
        // Two and a half seconds of the board per exchange, as a 100 ms
        // second against a host that idles 250 ms.
        for (int half = 0; half < 5; ++half) {
            // Five half steps per exchange is an odd number, so one exchange begins with a half
            // second and the next with a full one. The running index keeps the two calls strictly
            // in turn across exchanges, as the real loop does.
            if ((exchange * 5 + half) % 2 == 0) sb::BoardHalfSecond(b);
            else sb::BoardSecond(b);
        }
        types.push_back(Type(h.Exchange(b, h.Build(spi::SPI_CMD_IDLE))));
        ++h.sequence;
    }
    types.erase(types.begin());  // a packet carries what the board chose at the exchange before
    EXPECT_EQ(std::count(types.begin(), types.end(), spi::SPI_RX_COUNTS), 4) << ::testing::PrintToString(types);
    EXPECT_EQ(std::count(types.begin(), types.end(), spi::SPI_RX_TIME), 4) << ::testing::PrintToString(types);
}

TEST(BoardReports, FramesFedThroughTheControlSocketAreCounted) {
    tavixtest::TempRoot root;
    Board b = NewBoard();
    Host h;
    h.Transact(b, spi::SPI_CMD_FILTER_PROGRAM, Program(0x4000, FilterArray()));
    h.Transact(b, spi::SPI_CMD_LAYOUT, [](uint8_t* tx) {
        Layout({0x4000})(tx);
        // Port lines are 4 bytes long, so this is the first byte of the second one, changed from
        // the 0x10 that Layout wrote.
        tx[spi::kLayoutPorts + 4] = 0x11;  // port 2: tool port, 1 Gbps
    });
    ASSERT_TRUE(b.layout.present);
    std::vector<tavixtest::CaptureRecord> frames(3);
    for (size_t i = 0; i < frames.size(); ++i) {
        frames[i].bytes.assign(100, 0);
        frames[i].bytes[12] = 0x08;  // IPv4
        frames[i].timeNs = 1000000 * i;
    }
    std::string path = root.path("/frames.pcap");
    ASSERT_TRUE(tavixtest::WriteCaptureFile(path, frames));
    EXPECT_EQ(sb::BoardControl(b, "feed 1 " + path), "fed 3\nok\n");
    EXPECT_EQ(sb::BoardControl(b, "feed 2 " + path).rfind("error not a network port", 0), 0u);
    EXPECT_EQ(sb::BoardControl(b, "feed 1 " + root.path("/missing.pcap")).rfind("error ", 0), 0u);
    sb::BoardSecond(b);
    Packet counts;
    ASSERT_TRUE(h.AwaitReport(b, spi::SPI_RX_COUNTS, &counts));
    // The payload at 148 has 16 general bytes, then 30 bytes per port. In a port's entry the low 3
    // bits of byte 0 give its kind, offset 2 the frame count and offset 6 the byte count: 3 frames
    // of 100 bytes make 300.
    const uint8_t* port1 = counts.data() + 148 + 16;
    const uint8_t* port2 = port1 + 30;
    EXPECT_EQ(spi::Get32(port1, 2), 3u) << "received on port 1";
    EXPECT_EQ(port2[0] & 7, 1) << "port 2 reports as a tool port";
    EXPECT_EQ(spi::Get32(port2, 2), 3u) << "sent on port 2";
    EXPECT_EQ(spi::Get64(port2, 6), 300u);
}

TEST(BoardFaults, DamageEveryNthAndStatusOne) {
    Board b = NewBoard();
    Host h;
    b.modes.damageEvery = 3;
    std::vector<int> accepted;
    for (int i = 0; i < 6; ++i) {
        Packet rx = h.Exchange(b, h.Build(spi::SPI_CMD_IDLE));
        // The host counts on after a damaged reply too, because the damage is on the way back only
        // and the board did take the packet. With damageEvery at 3, replies 3 and 6 fail.
        ++h.sequence;
        accepted.push_back(ValidateSpiPacket(rx.data()));
    }
    EXPECT_EQ(accepted, (std::vector<int>{1, 1, 0, 1, 1, 0}));

    b.modes.damageEvery = 0;
    b.modes.status1Next = true;
    Packet idle = h.Transact(b, spi::SPI_CMD_IDLE);
    EXPECT_EQ(Status(idle), spi::kStatusNone) << "status 1 waits for a command";
    Packet answer = h.Transact(b, spi::SPI_CMD_HOST_VERSION);
    EXPECT_EQ(Status(answer), spi::kStatusUnchecked);
    EXPECT_NE(answer[1], 0x55) << "broken sync";
    EXPECT_EQ(ValidateSpiPacket(answer.data()), 1) << "yet accepted";
}

TEST(BoardFaults, LateAcknowledgementNamesThePreviousExchangesPacket) {
    Board b = NewBoard();
    b.modes.lateAck = true;
    Host h;
    h.Exchange(b, h.Build(spi::SPI_CMD_HOST_VERSION));
    h.sequence = 1;
    // In this mode a reply names the packet of the exchange before, so the host cannot tell from
    // the first reply that packet 1 arrived. Sending it again brings both the ack for 1 and the
    // answer to packet 0.
    Packet early = h.Exchange(b, h.Build(spi::SPI_CMD_IDLE));
    EXPECT_EQ(early[spi::kRxAck], 0);
    EXPECT_EQ(Status(early), spi::kStatusNone);
    Packet late = h.Exchange(b, h.Build(spi::SPI_CMD_IDLE));  // packet 1 again
    EXPECT_EQ(late[spi::kRxAck], 1);
    EXPECT_EQ(Status(late), 2);
}

TEST(BoardControl, Requests) {
    // The rows run in order on one board, and the checks after the loop read what they add up to.
    // So their order matters, as with caps after runstate, and refused lines must leave no trace.
    struct Row {
        const char* line;
        const char* replyStart;
    } rows[] = {
        {"faults 0102", "ok"},
        {"faults 10000", "error usage: faults"},
        {"port 3 sfp 15 state 4", "ok"},
        {"port 25 sfp 1 state 4", "error usage: port"},
        {"runstate 3", "ok"},
        {"boardid 000102030405060708090a0b0c0d0e0f", "ok"},
        {"boardid 0001", "error usage: boardid"},
        {"caps 180c0004780008140002", "ok"},
        {"mode late on", "ok"},
        {"mode late maybe", "error usage: mode"},
        {"mode damage 7", "ok"},
        {"mode status1", "ok"},
        {"report factory-reset", "ok"},
        {"report log 3 fan  slow", "ok"},
        {"report log 9 x", "error usage: report"},
        {"layout", "layout none\nok"},
        {"clock -2500", "ok"},
        {"clock 500", "ok"},
        {"clock 1.5", "error usage: clock"},
        {"status", "expected=0 "},
        {"frobnicate", "error unknown request"},
        {"", "error empty request"},
    };
    Board b = NewBoard();
    for (const Row& r : rows) {
        std::string reply = sb::BoardControl(b, r.line);
        EXPECT_EQ(reply.rfind(r.replyStart, 0), 0u) << r.line << " -> " << reply;
    }
    EXPECT_EQ(b.faults, 0x0102);
    EXPECT_EQ(sb::ReportedPortState(b, 2)[1], 0x1F) << "no layout: disabled, SFP type 15";
    // The caps text is ten bytes in hex, and its last one, 02, is index 9.
    EXPECT_EQ(b.capabilities[9], 2) << "caps replaced the run state set before";
    EXPECT_EQ(b.boardId[15], 0x0f);
    EXPECT_TRUE(b.modes.lateAck);
    EXPECT_EQ(b.modes.damageEvery, 7u);
    EXPECT_EQ(b.clockNs, kClock - 2 * sb::kSecondNs) << "moved back 2.5 s, then on 0.5 s";
    // The refused line with level 9 queued nothing, and the double space in the accepted text is
    // kept.
    ASSERT_EQ(b.reports.size(), 2u);
    EXPECT_EQ(b.reports[0].type, spi::SPI_RX_FACTORY_RESET);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.reports[1].payload.data())), "3fan  slow");
}

}  // namespace
