// spi_builder_test.cpp - the bytes of every packet the builder writes, and the
// completion of commands, driven without the SPI thread.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>

#include <array>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "log_sink.h"
#include "spi_link.h"
#include "spi_link_internal.h"
#include "spi_test_util.h"
#include "temp_root.h"

namespace {

using Packet = std::array<uint8_t, spi::kPacketSize>;
using spitest::LayoutImage;
using spitest::LinkHarness;

// What the completion callback saw: how often it ran, and the status of its last call.
struct Completion {
    int calls = 0;
    uint16_t status = 0;
};
// The callback is a plain function without captures, so its findings go into a global. Tests that
// look at it set it back to empty first.
Completion g_completion;

void RecordCompletion(uint16_t status, SpiCommand *) {
    ++g_completion.calls;
    g_completion.status = status;
}

// Builds a command whose payload is a heap copy flagged for release by the link, so an item with a
// payload must be queued exactly once. Without a payload the pointer stays null, the length 0 and
// the flag unset.
SpiCommand Item(uint16_t type, const std::vector<uint8_t> &payload = {}) {
    SpiCommand c{};
    c.type = type;
    c.callback = RecordCompletion;
    if (!payload.empty()) {
        c.flags = SPI_COMMAND_FREE_PAYLOAD;
        c.length = static_cast<uint32_t>(payload.size());
        c.payload = spitest::OwnedCopy(payload);
    }
    return c;
}

// An in-sequence answer from the MCU with the given type and status.
Packet Answer(uint32_t type, uint16_t status) {
    // Starts from an all-zero packet, so any further field an answer needs, such as the block from
    // byte 148, is filled in by the test itself.
    Packet rx{};
    spi::Put32(rx.data(), spi::kRxType, type);
    spi::Put16(rx.data(), spi::kRxStatus, status);
    return rx;
}

Packet Prepare(LinkHarness &h, uint8_t sequence = 9) {
    Packet tx;
    // The filler exposes bytes the builder forgets to write: where a test expects 0, a skipped
    // byte would read 0xCC.
    tx.fill(0xCC);  // a buffer reused packet after packet
    PrepareNextSpiPacket(&h.link, tx.data(), sequence);
    return tx;
}

uint32_t Command(const Packet &tx) { return spi::Get32(tx.data(), spi::kTxCommand); }

TEST(SpiBuilder, IdlePacket) {
    LinkHarness h;
    Packet tx = Prepare(h, 5);
    // The sequence number passed in, 5, is expected at byte 10, and the command word stays 0
    // because nothing is queued.
    const uint8_t head[12] = {0x02, 0x00, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 5, 0};
    EXPECT_EQ(std::memcmp(tx.data(), head, sizeof head), 0);
    // The builder leaves the checksum to its caller, so it has to be set before the packet can
    // validate.
    SetSpiPacketCrc(tx.data());
    EXPECT_EQ(ValidateSpiTxPacket(tx.data()), 1) << "the CRC covers all 4092 bytes";
}

TEST(SpiBuilder, PendingTimeAndOffsetGoFirstAbsoluteBeforeOffset) {
    LinkHarness h;
    SpiCommand reboot = Item(SPI_ITEM_REBOOT);
    // The reboot is queued before either time is set and must still wait for both of them.
    ASSERT_TRUE(QueueSpiCommand(&h.link, &reboot, 0));
    SetSpiTime(&h.link, SPI_TIME_SEND_ABSOLUTE, 0x0102030405060708ull, 0);
    SetSpiTime(&h.link, SPI_TIME_SEND_OFFSET, 0, -1000);
    Packet first = Prepare(h);
    EXPECT_EQ(Command(first), 0xE0u);
    EXPECT_EQ(first[20], 0x02);
    EXPECT_EQ(spi::Get64(first.data(), 28), 0x0102030405060708ull);
    EXPECT_EQ(spi::Get32(first.data(), 24), 0u) << "bytes 20-35 are cleared";
    Packet second = Prepare(h);
    EXPECT_EQ(Command(second), 0xE0u);
    EXPECT_EQ(second[20], 0x01);
    // The offset is signed: -1000 travels as its 32-bit two's complement and is cast back for the
    // comparison.
    EXPECT_EQ(static_cast<int32_t>(spi::Get32(second.data(), 24)), -1000);
    EXPECT_EQ(Command(Prepare(h)), 0x89u) << "then the command in progress";
}

// Both kinds of configuration share command 0x80; byte 20 tells which parts are present and the
// fields are packed into the bytes after it.
TEST(SpiBuilder, ConfigurationPackets) {
    struct Row {
        const char *name;
        uint16_t type;
        std::vector<uint8_t> payload;
        std::array<uint8_t, 6> bytes20to25;
    };
    // The word at byte 22 is boxId x 128 + groupId x 8 + a source code. Here that is 9 x 128 + 5 x
    // 8 + 3 = 0x04AB, sent low byte first as AB 04.
    OxTimeConfig time{};
    time.source = 1;  // IEEE-1588
    time.groupId = 5;
    time.boxId = 9;
    std::vector<uint8_t> timeBytes(reinterpret_cast<uint8_t *>(&time), reinterpret_cast<uint8_t *>(&time) + sizeof time);
    OxTimeConfig ntp = time;
    ntp.source = 3;
    // Both ids are wider than their fields and are cut to 15 and 31: 31 x 128 + 15 x 8 + 1 =
    // 0x0FF9. Uncut, the group id would spill into the box id's bits.
    ntp.groupId = 0x1F;  // only the low 4 bits go out
    ntp.boxId = 0x3F;    // only the low 5 bits
    std::vector<uint8_t> ntpBytes(reinterpret_cast<uint8_t *>(&ntp), reinterpret_cast<uint8_t *>(&ntp) + sizeof ntp);
    // For tap options byte 20 is the first payload byte doubled. The second and third bytes are
    // packed from byte 23 on, at bits 4 and 6: 2 x 16 + 3 x 64 = 0xE0. With both at 0xFF only bits
    // 4 to 8 are set, which gives 0x1F0.
    const Row rows[] = {
        {"time config IEEE-1588 5/9", SPI_ITEM_TIME_CONFIG, timeBytes, {0x01, 0, 0xAB, 0x04, 0, 0}},
        {"time config NTP, ids cut", SPI_ITEM_TIME_CONFIG, ntpBytes, {0x01, 0, 0xF9, 0x0F, 0, 0}},
        {"tap options 3/2/3", SPI_ITEM_TAP_OPTIONS, {3, 2, 3, 0}, {0x06, 0, 0, 0xE0, 0x00, 0}},
        {"tap options power-loss only", SPI_ITEM_TAP_OPTIONS, {1, 1, 0, 0}, {0x02, 0, 0, 0x10, 0, 0}},
        {"tap options fields masked", SPI_ITEM_TAP_OPTIONS, {2, 0xFF, 0xFF, 0}, {0x04, 0, 0, 0xF0, 0x01, 0}},
    };
    for (const Row &r : rows) {
        // A new link for each row, since the command before it is still waiting for its answer and
        // would hold back the next one.
        LinkHarness h;
        SpiCommand c = Item(r.type, r.payload);
        ASSERT_TRUE(QueueSpiCommand(&h.link, &c, 0));
        Packet tx = Prepare(h);
        EXPECT_EQ(Command(tx), 0x80u) << r.name;
        std::array<uint8_t, 6> got;
        std::memcpy(got.data(), tx.data() + 20, 6);
        EXPECT_EQ(got, r.bytes20to25) << r.name;
        EXPECT_EQ(h.link.awaitingAnswer, 1) << r.name;
    }
}

const char *g_release = "";
// Stands in for the reader of the kernel release. A null g_release makes it report failure with 0,
// which is how a test gets an unreadable version.
int FakeRelease(char *out, size_t size) {
    if (g_release == nullptr) return 0;
    std::snprintf(out, size, "%s", g_release);
    return 1;
}

// The build number is the run of digits after "-OX-": "123abc" gives 123, and a release without
// that mark gives 0. Only 16 bits are sent, so 70000 becomes 70000 - 65536 = 4464.
TEST(SpiBuilder, HostVersionPacket) {
    struct Row {
        const char *release;
        uint16_t build;
    } rows[] = {{"4.9.0-OX-123abc", 123}, {"5.10.0-OX-70000", static_cast<uint16_t>(70000)}, {"6.1.0-amd64", 0}, {"", 0}};
    for (const Row &r : rows) {
        LinkHarness h;
        h.link.settings.readRelease = FakeRelease;
        g_release = r.release;
        SpiCommand c = Item(SPI_ITEM_HOST_VERSION);
        QueueSpiCommand(&h.link, &c, 0);
        Packet tx = Prepare(h);
        EXPECT_EQ(Command(tx), 0x8Bu);
        EXPECT_EQ(spi::Get16(tx.data(), 20), r.build) << r.release;
        EXPECT_EQ(spi::Get16(tx.data(), 22), 42);
        EXPECT_EQ(spi::Get32(tx.data(), 24), 0u);
    }
}

// These commands consist of their code alone. No answer is given here, so the second packet must
// be idle.
TEST(SpiBuilder, NoArgumentCommands) {
    const std::pair<uint16_t, uint32_t> rows[] = {{SPI_ITEM_CANCEL_UPLOAD, 0x84}, {SPI_ITEM_APPLY_FIRMWARE, 0x8A},
                                                  {SPI_ITEM_SWITCH_UPGRADE, 0x85}, {SPI_ITEM_REBOOT, 0x89},
                                                  {SPI_ITEM_FACTORY_RESET, 0x8D}};
    for (auto [type, code] : rows) {
        LinkHarness h;
        SpiCommand c = Item(type);
        QueueSpiCommand(&h.link, &c, 0);
        EXPECT_EQ(Command(Prepare(h)), code);
        EXPECT_EQ(Command(Prepare(h)), 0u) << "idle while the answer is awaited";
    }
}

// Commands whose packet cannot be built are dropped with one message, their
// payload freed, the callback not called, and the next item taken.
TEST(SpiBuilder, UnbuildableCommandsAreDropped) {
    struct Row {
        const char *name;
        SpiCommand command;
    };
    // Makes the host version row fail; the other rows do not read the release.
    g_release = nullptr;
    const Row rows[] = {
        {"unknown type", Item(10)},
        {"tap options of 5 bytes", Item(SPI_ITEM_TAP_OPTIONS, {1, 2, 3, 4, 5})},
        {"time config of the wrong size", Item(SPI_ITEM_TIME_CONFIG, std::vector<uint8_t>(600, 0))},
        {"host version unreadable", Item(SPI_ITEM_HOST_VERSION)},
        {"layout with 5-byte port entries", Item(SPI_ITEM_LAYOUT, LayoutImage({}, {}, 5))},
        {"layout whose program runs past its end",
         Item(SPI_ITEM_LAYOUT, [] {
             auto image = LayoutImage({0x4000}, {0x4000});
             // Claims 32767 bytes for the program, far more than the image holds, while the image
             // itself is otherwise left as built.
             spi::Put16(image.data(), 58 + 96 + 16, 0x7FFF);  // the record's length
             return image;
         }())},
        {"layout with 193 processors", Item(SPI_ITEM_LAYOUT, [] {
             auto image = LayoutImage({}, {});
             // Byte 51 holds the number of processors. 193 is one more than the 192 that fill the
             // layout packet's block in the LayoutBlock test.
             image[51] = 193;
             return image;
         }())},
        {"layout whose size word is larger than the payload", Item(SPI_ITEM_LAYOUT, [] {
             auto image = LayoutImage({}, {});
             // The image begins with its own size. It has to be checked against the payload's real
             // length, or reading would run past the allocation.
             spi::Put32(image.data(), 0, 100000);
             return image;
         }())},
    };
    tavixtest::TempRoot root;
    tavixtest::LogSink sink;
    InitializeLog("spi_builder_test", nullptr);
    for (const Row &r : rows) {
        sink.clear();
        LinkHarness h;
        h.link.settings.readRelease = FakeRelease;
        g_completion = {};
        // A valid command behind the bad one shows that the queue moves on after the drop.
        SpiCommand after = Item(SPI_ITEM_REBOOT);
        ASSERT_TRUE(QueueSpiCommand(&h.link, &r.command, 0));
        ASSERT_TRUE(QueueSpiCommand(&h.link, &after, 0));
        Packet tx = Prepare(h);
        // The drop uses up this packet, which goes out idle; the next command is taken only for
        // the packet after it.
        EXPECT_EQ(Command(tx), 0u) << r.name << ": nothing of it goes out";
        EXPECT_TRUE(sink.waitForText("Unable to send queued SPI packet!")) << r.name;
        EXPECT_EQ(g_completion.calls, 0) << r.name;
        // The head has moved from 0 to 1, so the bad item has left the queue and will not be tried
        // again.
        EXPECT_EQ(h.link.head, 1) << r.name;
        EXPECT_EQ(Command(Prepare(h)), 0x89u) << r.name << ": the next item follows";
    }
}

// Sends a layout command and answers each of its packets; returns the commands seen.
std::vector<uint32_t> RunLayout(LinkHarness &h, const std::vector<uint8_t> &image, std::vector<Packet> *packets = nullptr) {
    // Plays the MCU's side: each packet is answered with its own command code, which lets the
    // builder go on to the next part. The packets are kept in the order sent, so the layout itself
    // is the last one.
    SpiCommand c = Item(SPI_ITEM_LAYOUT, image);
    QueueSpiCommand(&h.link, &c, 0);
    std::vector<uint32_t> seen;
    g_completion = {};
    // The completion callback ends the loop. The limit of 10 packets stops a builder that never
    // completes.
    for (int i = 0; i < 10 && g_completion.calls == 0; ++i) {
        Packet tx = Prepare(h);
        seen.push_back(Command(tx));
        if (packets != nullptr) packets->push_back(tx);
        EXPECT_EQ(Command(Prepare(h)), 0u) << "nothing more until the answer";
        // Programs are answered with 3, a failure, and the layout with 2, so the completed status
        // shows which answer was used.
        Packet rx = Answer(Command(tx), Command(tx) == 0x81 ? 2 : 3);
        HandleMcuResponse(&h.link, rx.data());
    }
    return seen;
}

TEST(SpiBuilder, LayoutGoesOutAsItsProgramsThenTheLayout) {
    {
        LinkHarness h;
        std::vector<Packet> packets;
        // Three programs give three 0x82 packets before the 0x81; an image without programs, as
        // below, goes straight to 0x81.
        EXPECT_EQ(RunLayout(h, LayoutImage({0x4000, 0x8001, 0x0005}, {0x4000, 0x8001, 0x0005}), &packets),
                  (std::vector<uint32_t>{0x82, 0x82, 0x82, 0x81}));
        EXPECT_EQ(g_completion.status, 2) << "the status of the 0x81 answer; the programs' failures are not kept";
        // A program packet carries the program's id at byte 20 and its filter from byte 24.
        EXPECT_EQ(spi::Get32(packets[1].data(), 20), 0x8001u);
        std::vector<uint8_t> filter = spitest::EmptyFilter();
        EXPECT_EQ(std::memcmp(packets[2].data() + 24, filter.data(), filter.size()), 0);
    }
    {
        LinkHarness h;
        EXPECT_EQ(RunLayout(h, LayoutImage({}, {})), (std::vector<uint32_t>{0x81}));
    }
}

// The port states take 4 bytes each from byte 22 to 117, and the 16-byte processor records follow
// from byte 118. A port's entry mixes values from the layout with values the MCU last reported.
TEST(SpiBuilder, LayoutBlock) {
    LinkHarness h;
    // The MCU last reported port 1 with SFP type 4, state 6, reserved bits set.
    uint8_t *reported = reinterpret_cast<uint8_t *>(&h.s.counts->portStates[0]);
    reported[0] = 0x03;
    reported[1] = 0x64;
    reported[2] = 0xFE;
    reported[3] = 0x77;
    // All 192 processors refer to the same program, so a single program packet precedes the
    // layout.
    std::vector<uint16_t> refs(192, 0x4000);
    std::vector<Packet> packets;
    RunLayout(h, LayoutImage(refs, {0x4000}), &packets);
    const Packet &tx = packets.back();
    EXPECT_EQ(Command(tx), 0x81u);
    EXPECT_EQ(tx[20], 0x41);
    EXPECT_EQ(tx[21], 0x02);
    // Port 1: byte 0 and the state from the layout, SFP type and the rest as reported.
    EXPECT_EQ(tx[22], 0x10);
    // The low half, 4, is the reported SFP type. The high half is the layout's state 2, which
    // replaces the reported 6: 0x64 becomes 0x24.
    EXPECT_EQ(tx[23], 0x24);
    EXPECT_EQ(tx[24], 0xFE);
    EXPECT_EQ(tx[25], 0x77);
    EXPECT_EQ(tx[26 + 2], 0x01) << "port 2's uplink";
    EXPECT_EQ(spi::Get16(tx.data(), 118), 1) << "the first processor";
    // The last record starts at 118 + 191 x 16 = 3174 and ends before byte 3190.
    EXPECT_EQ(spi::Get16(tx.data(), 118 + 191 * 16), 192) << "192 processors reach byte 3189";
    EXPECT_EQ(spi::Get32(tx.data(), 3190 - 4), 2u);
    // Still the filler from Prepare, which shows that the block ends where the 192nd processor
    // does.
    EXPECT_EQ(tx[3190], 0xCC) << "nothing past the block is written";
}

TEST(SpiBuilder, LayoutWaitsForTheCountersMemory) {
    LinkHarness h;
    // The port states come from this memory. While it is missing and no kept copy exists, the
    // layout can be neither built nor dropped.
    h.s.server.countsShm = nullptr;
    SpiCommand c = Item(SPI_ITEM_LAYOUT, LayoutImage({}, {}));
    QueueSpiCommand(&h.link, &c, 0);
    EXPECT_EQ(Command(Prepare(h)), 0u);
    // The command keeps its place as the current one, so a later packet tries it again without its
    // being queued anew.
    EXPECT_EQ(h.link.currentCommand, 0) << "still in progress";
    h.s.server.countsShm = h.s.counts.get();
    EXPECT_EQ(Command(Prepare(h)), 0x81u);
}

// An update or reset detaches the counters memory for good: a layout still
// queued goes out with the port states it held then, and what waits behind
// the layout follows.
TEST(SpiBuilder, LayoutAfterTheCountersMemoryWasDetachedUsesTheStatesKept) {
    LinkHarness h;
    h.s.server.countsShm = nullptr;
    // The same four bytes as in the LayoutBlock test, so the same merged result is expected from
    // the kept copy.
    h.s.server.detachedPortStates[0] = TapPortState{0x03, 0x64, 0xFE, 0x77};
    // This flag separates memory that is gone for good from memory not attached yet; without it
    // the layout would wait, and the reset behind it too.
    h.s.server.portStatesKept = true;
    SpiCommand layout = Item(SPI_ITEM_LAYOUT, LayoutImage({}, {}));
    SpiCommand reset = Item(SPI_ITEM_FACTORY_RESET);
    ASSERT_TRUE(QueueSpiCommand(&h.link, &layout, 0));
    ASSERT_TRUE(QueueSpiCommand(&h.link, &reset, 0));
    Packet tx = Prepare(h);
    ASSERT_EQ(Command(tx), 0x81u);
    EXPECT_EQ(tx[22], 0x10) << "port 1's byte 0 from the layout";
    EXPECT_EQ(tx[23], 0x24) << "the SFP type as reported, the state from the layout";
    EXPECT_EQ(tx[25], 0x77);
    // The layout has no programs, so this one answer completes it and frees the link for the
    // reset.
    HandleMcuResponse(&h.link, Answer(0x81, 2).data());
    EXPECT_EQ(Command(Prepare(h)), 0x8Du);
}

// The upload ring is followed from the first piece to the end marker. Pieces go out in successive
// packets without waiting for answers, unlike queued commands. Each packet takes the slot at the
// read index and advances it; equal indexes mean the ring is empty.
TEST(SpiBuilder, FirmwareRelay) {
    LinkHarness h;
    FirmwareTransferShared &fw = *h.s.firmware;
    fw.flags0 = FW_FLAGS0_UPLOAD_ACTIVE;
    // 3932 bytes is the largest piece the relay takes, as the refusal test shows with 3933. The
    // data starts at byte 28 of the packet.
    fw.slots[0].length = 3932;
    std::memset(fw.slots[0].data, 0xAB, 3932);
    fw.slots[1].length = 3;
    fw.upload.writeIndex = 2;
    Packet tx = Prepare(h);
    EXPECT_EQ(Command(tx), 0x83u);
    EXPECT_EQ(tx[20], 0x02);
    EXPECT_EQ(spi::Get16(tx.data(), 21), 1);
    EXPECT_EQ(spi::Get16(tx.data(), 23), 3932);
    EXPECT_EQ(tx[28 + 3931], 0xAB);
    EXPECT_EQ(fw.upload.readIndex, 1u);
    EXPECT_EQ(fw.slots[0].data[0], 0) << "a slot on its way is wiped";
    EXPECT_EQ(spi::Get16(Prepare(h).data(), 23), 3);
    EXPECT_EQ(fw.upload.readIndex, 2u);
    EXPECT_EQ(Command(Prepare(h)), 0u) << "the ring is empty and more is to come";
    // The end mark counts only once the ring is empty. It then produces one closing packet with
    // length 0 and 0x80 in byte 20.
    fw.flags0 |= FW_FLAGS0_END_OF_DATA;
    tx = Prepare(h);
    EXPECT_EQ(Command(tx), 0x83u);
    EXPECT_EQ(tx[20], 0x80);
    EXPECT_EQ(spi::Get16(tx.data(), 23), 0);
    EXPECT_EQ(fw.flags0 & FW_FLAGS0_UPLOAD_ACTIVE, 0) << "the relay has ended";
    EXPECT_EQ(Command(Prepare(h)), 0u);
}

// Each row breaks one value in the shared memory: a length one byte above 3932, or an index
// outside the ring. The builder must check them before it copies, because another process can
// write them.
TEST(SpiBuilder, FirmwareRelayRefusesWhatDoesNotFit) {
    struct Row {
        const char *name;
        uint32_t length;
        uint8_t readIndex, writeIndex;
    } rows[] = {{"a slot of 3933 bytes", 3933, 0, 1}, {"a read index of 3", 1, 3, 0}, {"a write index of 7", 1, 0, 7}};
    for (const Row &r : rows) {
        LinkHarness h;
        FirmwareTransferShared &fw = *h.s.firmware;
        fw.flags0 = FW_FLAGS0_UPLOAD_ACTIVE;
        fw.slots[0].length = r.length;
        fw.upload.readIndex = r.readIndex;
        fw.upload.writeIndex = r.writeIndex;
        EXPECT_EQ(Command(Prepare(h)), 0u) << r.name;
        EXPECT_NE(fw.flags0 & FW_FLAGS0_UPLOAD_ERROR, 0) << r.name;
        // The read index stays where it was, so the refused slot does not count as sent.
        EXPECT_EQ(fw.upload.readIndex, r.readIndex) << r.name;
        EXPECT_EQ(Command(Prepare(h)), 0u) << r.name << ": the relay stops at the error";
    }
}

// Reckoned with the 8-byte head and 14-byte entries of the answer test below, 290 entries starting
// at byte 20 end at 20 + 8 + 4060 = 4088. With 291 the end would be 4102, past the 4092 bytes the
// CRC covers.
TEST(SpiBuilder, McuRequestIsBoundedByThePacket) {
    struct Row {
        uint16_t count;
        uint32_t command;
    } rows[] = {{2, 0x8C}, {290, 0x8C}, {291, 0}, {0xFFFF, 0}};
    for (const Row &r : rows) {
        LinkHarness h;
        FirmwareTransferShared &fw = *h.s.firmware;
        uint8_t *bytes = reinterpret_cast<uint8_t *>(&fw);
        fw.flags1 = FW_FLAGS1_MCU_REQUEST | FW_FLAGS1_MCU_REQUEST_PENDING;
        // The request block lies at byte 36 of the shared memory with its entry count two bytes
        // in, and goes to byte 20 of the packet.
        spi::Put16(bytes, 38, r.count);
        bytes[36] = 0x5A;
        Packet tx = Prepare(h);
        EXPECT_EQ(Command(tx), r.command) << r.count;
        // This holds for the refused counts as well: clearing the pending bit keeps a bad request
        // from being tried again with every packet.
        EXPECT_EQ(fw.flags1, FW_FLAGS1_MCU_REQUEST) << "bit 7 is cleared, bit 6 stays";
        if (r.command == 0x8C) {
            EXPECT_EQ(tx[20], 0x5A);
            EXPECT_EQ(spi::Get16(tx.data(), 22), r.count);
        }
        EXPECT_EQ(Command(Prepare(h)), 0u) << "sent once";
    }
}

// Handles answers while no command is current, so they can only belong to relayed packets. Status
// 2 stands for success and 3 for a refusal.
TEST(SpiCompletion, AnswersWithoutACommandInProgress) {
    LinkHarness h;
    FirmwareTransferShared &fw = *h.s.firmware;
    uint8_t *bytes = reinterpret_cast<uint8_t *>(&fw);
    // The MCU refuses a piece of firmware: the upload error bit.
    HandleMcuResponse(&h.link, Answer(0x83, 2).data());
    EXPECT_EQ(fw.flags0, 0);
    HandleMcuResponse(&h.link, Answer(0x83, 3).data());
    EXPECT_EQ(fw.flags0, FW_FLAGS0_UPLOAD_ERROR);

    // An answer block that fits is copied to byte 36; one that does not is not.
    int sem = semget(IPC_PRIVATE, 1, 0600);
    ASSERT_GE(sem, 0);
    ASSERT_EQ(semctl(sem, 0, SETVAL, 1), 0);
    // Gives the link a real semaphore at 1, so any operation on it while the answer is handled
    // would show in its value.
    h.s.server.layoutSemId = sem;
    Packet rx = Answer(0x8C, 2);
    // One entry makes a block of 8 + 14 = 22 bytes, so offset 21 is the last byte that has to be
    // copied.
    spi::Put16(rx.data(), 150, 1);
    rx[148] = 0x11;
    rx[148 + 21] = 0x22;
    HandleMcuResponse(&h.link, rx.data());
    EXPECT_EQ(bytes[36], 0x11);
    EXPECT_EQ(bytes[36 + 21], 0x22);
    EXPECT_EQ(semctl(sem, 0, GETVAL), 1) << "the layout-transaction semaphore is left alone";
    Packet huge = Answer(0x8C, 2);
    spi::Put16(huge.data(), 150, 282);  // 282 x 14 + 8 = 3956 bytes: past the packet's payload
    huge[148] = 0x99;
    HandleMcuResponse(&h.link, huge.data());
    EXPECT_EQ(bytes[36], 0x11) << "nothing copied";
    // System V semaphores outlive the process, so this one is removed by hand.
    semctl(sem, 0, IPC_RMID);
}

// The answer to a relayed firmware piece or an MCU request may arrive after a
// queued command has been taken (the packet before the command's own was the
// relayed one). It is that packet's answer, never the command's.
TEST(SpiCompletion, AnswersToRelayedPacketsDoNotCompleteACommand) {
    struct Row {
        const char *name;
        uint32_t sent;       // what the packet before the command carried
        uint16_t status;     // the status of its answer
        uint8_t uploadError; // FW_FLAGS0_UPLOAD_ERROR expected afterwards
    } rows[] = {
        {"firmware piece taken", 0x83, 2, 0},
        {"firmware piece refused", 0x83, 3, FW_FLAGS0_UPLOAD_ERROR},
        {"MCU request answered", 0x8C, 2, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        LinkHarness h;
        FirmwareTransferShared &fw = *h.s.firmware;
        uint8_t *bytes = reinterpret_cast<uint8_t *>(&fw);
        if (r.sent == 0x83) {
            fw.flags0 = FW_FLAGS0_UPLOAD_ACTIVE;
            fw.slots[0].length = 10;
            fw.upload.writeIndex = 1;
        } else {
            fw.flags1 = FW_FLAGS1_MCU_REQUEST | FW_FLAGS1_MCU_REQUEST_PENDING;
            spi::Put16(bytes, 38, 1);
        }
        // Sends the relayed packet first, while the queue is still empty.
        ASSERT_EQ(Command(Prepare(h, 5)), r.sent);
        g_completion = {};
        SpiCommand c = Item(SPI_ITEM_TAP_OPTIONS, {1, 2, 0, 0});
        ASSERT_TRUE(QueueSpiCommand(&h.link, &c, 0));
        // The command is taken before the relayed packet's answer has come in, so two answers are
        // now outstanding.
        ASSERT_EQ(Command(Prepare(h, 6)), 0x80u);

        Packet answer = Answer(r.sent, r.status);
        if (r.sent == 0x8C) {
            spi::Put16(answer.data(), 150, 1);
            answer[148] = 0x33;
        }
        HandleMcuResponse(&h.link, answer.data());
        // The answer is matched by its type: 0x83 or 0x8C does not fit the command's 0x80, so the
        // command stays in progress.
        EXPECT_EQ(g_completion.calls, 0) << "the command's own answer is still to come";
        EXPECT_EQ(h.link.currentCommand, 0);
        EXPECT_EQ(fw.flags0 & FW_FLAGS0_UPLOAD_ERROR, r.uploadError);
        if (r.sent == 0x8C) {
            EXPECT_EQ(bytes[36], 0x33) << "the answer block is copied";
        }

        // Status 3 differs from the 2 in the first and last rows, so a status wrongly kept from
        // the relayed answer would show there.
        HandleMcuResponse(&h.link, Answer(0x80, 3).data());
        EXPECT_EQ(g_completion.calls, 1);
        EXPECT_EQ(g_completion.status, 3) << "the command's own answer decides";
        EXPECT_EQ(h.link.currentCommand, -1);
    }
}

// A reported time may overwrite the stored one only while no absolute time is waiting to be sent;
// otherwise the time someone has just set would be lost.
TEST(SpiCompletion, McuTimeIsKeptUnlessAnAbsoluteTimeIsPending) {
    LinkHarness h;
    Packet report = Answer(0xE0, 0);
    // The value 0x02 at byte 148 marks an absolute time, whose 64 bits follow at byte 156.
    report[148] = 0x02;
    spi::Put64(report.data(), 156, 777);
    SetSpiTime(&h.link, SPI_TIME_SEND_ABSOLUTE, 5, 0);
    ProcessSpiPacket(&h.link, report.data());
    EXPECT_EQ(h.link.timeValue, 5u) << "the pending absolute time stays";
    EXPECT_EQ(h.link.timeFlags, SPI_TIME_SEND_ABSOLUTE);
    // Sending takes the absolute time off the pending list, so the same report is accepted the
    // second time.
    Prepare(h);  // the absolute time goes out
    ProcessSpiPacket(&h.link, report.data());
    EXPECT_EQ(h.link.timeValue, 777u);
    EXPECT_EQ(h.link.timeFlags, SPI_TIME_RECEIVED);
    report[148] = 0;  // no time in the report
    spi::Put64(report.data(), 156, 999);
    ProcessSpiPacket(&h.link, report.data());
    EXPECT_EQ(h.link.timeValue, 777u);
}

int g_begins = 0;
int g_alerts = 0;
// Accepts the update only when the first section word is 7, which lets a row choose refusal by
// sending 8. The words are read from the answer packet itself.
int BeginUpdate(SpiLink *, const uint8_t *rx) {
    ++g_begins;
    return spi::Get32(rx, 148) == 7 ? 1 : 0;
}
void NewAlert(SpiLink *) { ++g_alerts; }

// What follows an accepted upload depends on the answer. With both section words 0, the switch
// upgrade is queued at once; with host sections, the host update is begun first and no upgrade is
// queued here. A refusal by the MCU begins nothing and raises an alert.
TEST(SpiCompletion, ApplyFirmware) {
    struct Row {
        const char *name;
        uint16_t status;
        uint32_t kernel, rootfs;
        int begins, alerts;
        bool upgradeQueued;
        const char *log;
    } rows[] = {
        {"no host sections", 2, 0, 0, 0, 0, true,
         "No user interface sections in firmware upgrade, starting switch firmware upgrade."},
        {"host sections", 2, 7, 9, 1, 0, false, nullptr},
        {"host update refused", 2, 8, 0, 1, 0, false, "FATAL ERROR! Unable to start firmware upgrade"},
        {"MCU refuses", 3, 0, 0, 0, 1, false, nullptr},
    };
    tavixtest::TempRoot root;
    tavixtest::LogSink sink;
    InitializeLog("spi_builder_test", nullptr);
    for (const Row &r : rows) {
        sink.clear();
        LinkHarness h;
        h.link.handlers.beginFirmwareUpdate = BeginUpdate;
        h.link.handlers.newAlert = NewAlert;
        g_begins = g_alerts = 0;
        g_completion = {};
        SpiCommand c = Item(SPI_ITEM_APPLY_FIRMWARE);
        QueueSpiCommand(&h.link, &c, 0);
        EXPECT_EQ(Command(Prepare(h)), 0x8Au);
        Packet rx = Answer(0x8A, r.status);
        spi::Put32(rx.data(), 148, r.kernel);
        spi::Put32(rx.data(), 152, r.rootfs);
        HandleMcuResponse(&h.link, rx.data());
        EXPECT_EQ(g_completion.calls, 1) << r.name;
        // The callback gets the MCU's own status even when the host update could not be started,
        // as in the third row.
        EXPECT_EQ(g_completion.status, r.status) << r.name;
        EXPECT_EQ(g_begins, r.begins) << r.name;
        EXPECT_EQ(g_alerts, r.alerts) << r.name;
        if (r.log != nullptr) {
            EXPECT_TRUE(sink.waitForText(r.log)) << r.name;
        }
        // The next packet shows whether the upgrade was queued: 0x85 if so, otherwise an idle one.
        EXPECT_EQ(Command(Prepare(h)), r.upgradeQueued ? 0x85u : 0u) << r.name;
    }
    // The root is shared by all rows, so the alerts file is read once after the last of them.
    EXPECT_NE(root.readFile("/var/hwconfig/alerts").find("Failed to start firmware upgrade"), std::string::npos);
}

// While the start's commands fill the queue, a caller waits for room without
// counting its retries; once the window has passed it gives up after them,
// and the item it could not queue is named in the log.
TEST(SpiQueue, TheStartWindowWaitsForRoomAndAFullQueueIsLogged) {
    tavixtest::TempRoot root;
    tavixtest::LogSink sink;
    InitializeLog("spi_builder_test", nullptr);
    LinkHarness h;
    h.link.settings.queueRetryMs = 2;
    SpiCommand c = Item(SPI_ITEM_REBOOT);
    // Three commands fill the queue, so the next caller has to wait or give up.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(QueueSpiCommand(&h.link, &c, 0), 1);
    h.link.startWindowEndMs = SpiMonotonicMs() + 10000;
    h.link.startWindowOpen = true;
    // Acts as the SPI thread and the MCU: it takes the first command and completes it, which frees
    // one place.
    std::thread board([&] {
        SleepMs(200);  // far more than 1 + 1 tries
        Prepare(h);
        HandleMcuResponse(&h.link, Answer(0x89, 2).data());
    });
    EXPECT_EQ(QueueSpiCommand(&h.link, &c, 1), 1) << "queued once the first command was done";
    board.join();
    EXPECT_FALSE(sink.contains("SPI command queue full: item type 7 not queued"));

    // The command just accepted has filled the queue again, and nothing completes one from here
    // on.
    h.link.startWindowEndMs = SpiMonotonicMs() + 50;  // the window ends though the queue stays full
    const uint64_t before = SpiMonotonicMs();
    EXPECT_EQ(QueueSpiCommand(&h.link, &c, 1), 0);
    // One retry at 2 ms would give up after a few milliseconds; lasting 50 ms shows that retries
    // are not counted inside the window.
    EXPECT_GE(SpiMonotonicMs() - before, 50u);
    EXPECT_TRUE(sink.waitForText("SPI command queue full: item type 7 not queued"));

    // The SPI thread closes the window once it finds nothing left to take.
    h.link.startWindowEndMs = SpiMonotonicMs() + 10000;
    for (int i = 0; i < 3; ++i) {
        Prepare(h);
        HandleMcuResponse(&h.link, Answer(0x89, 2).data());
    }
    // Completing the last command does not close the window. Only the next attempt to take one
    // finds the queue empty and does so, long before the 10 seconds are over.
    EXPECT_TRUE(SpiLinkStarting(&h.link));
    Prepare(h);
    EXPECT_FALSE(SpiLinkStarting(&h.link));
}

TEST(SpiQueue, HoldsThreeAndRetries) {
    LinkHarness h;
    SpiCommand c = Item(SPI_ITEM_REBOOT);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(QueueSpiCommand(&h.link, &c, 0), 1);
    h.link.settings.queueRetryMs = 2;
    // 10 retries mean 11 attempts, one of them made at once.
    EXPECT_EQ(QueueSpiCommand(&h.link, &c, 10), 0) << "full after 11 attempts";
    // A command completing meanwhile makes room for the waiting one.
    Prepare(h);
    std::thread complete([&] {
        SleepMs(5);
        HandleMcuResponse(&h.link, Answer(0x89, 2).data());
    });
    // 10 retries of 5 ms give the waiting caller about 50 ms, well beyond the 5 ms after which the
    // thread frees a place.
    h.link.settings.queueRetryMs = 5;
    EXPECT_EQ(QueueSpiCommand(&h.link, &c, 10), 1);
    complete.join();
    int value = 0;
    sem_getvalue(&h.link.wakeSem, &value);
    // Three commands and the one that waited make 4; the attempt that gave up did not post the
    // semaphore.
    EXPECT_EQ(value, 4) << "each queued command wakes the SPI thread";
}

}  // namespace
