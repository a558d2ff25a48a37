// spi_packet_test.cpp - acceptance and location of received SPI packets.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <vector>

#include "spi_packet.h"

namespace {

using Buffer = std::array<uint8_t, spi::kPacketSize>;

// A well-formed RX packet at the start of a buffer.
Buffer GoodRx(uint16_t status = spi::kStatusSuccess) {
    // The CRC is set last, after all the other fields, so that it matches the finished contents; a
    // test that changes the buffer afterwards must set it again or expect a rejection.
    Buffer b{};
    for (int i = 0; i < 4; ++i) b[i] = spi::kRxSync[i];
    spi::Put16(b.data(), spi::kRxVersion1, 1);
    spi::Put16(b.data(), spi::kRxVersion2, 1);
    spi::Put32(b.data(), spi::kRxType, spi::SPI_RX_COUNTS);
    spi::Put16(b.data(), spi::kRxStatus, status);
    b[spi::kRxAck] = 7;
    b[1000] = 0x42;
    SetSpiRxPacketCrc(b.data());
    return b;
}

TEST(SpiPacket, Acceptance) {
    // Recomputing the CRC after a header change leaves the changed field as the only possible
    // cause of a rejection. The two damage rows keep the old CRC instead, so there the mismatch
    // itself is under test.
    struct Row {
        const char* name;
        std::function<void(Buffer&)> change;
        bool crcAfter;  // recompute the CRC after the change
        int accepted;
    };
    const Row rows[] = {
        {"well formed", [](Buffer&) {}, false, 1},
        {"byte 0 is not checked", [](Buffer& b) { b[0] = 0x00; }, true, 1},
        {"sync byte 1 wrong", [](Buffer& b) { b[1] = 0x54; }, true, 0},
        {"sync byte 3 wrong", [](Buffer& b) { b[3] = 0x00; }, true, 0},
        {"version 1 is 2", [](Buffer& b) { spi::Put16(b.data(), spi::kRxVersion1, 2); }, true, 0},
        {"version 2 is 0", [](Buffer& b) { spi::Put16(b.data(), spi::kRxVersion2, 0); }, true, 0},
        {"a payload byte damaged", [](Buffer& b) { b[2000] ^= 1; }, false, 0},
        {"the CRC damaged", [](Buffer& b) { b[spi::kRxCrc] ^= 0x80; }, false, 0},
        {"bytes past the CRC do not count", [](Buffer& b) { b[4092] = 0xFF; }, false, 1},
        {"status 1 with a wrong CRC and no sync",
         [](Buffer& b) {
             // With this status the packet is accepted although its sync bytes are gone and its
             // CRC no longer matches, so the status has to be looked at before either check can
             // reject.
             spi::Put16(b.data(), spi::kRxStatus, spi::kStatusUnchecked);
             b[1] = b[2] = b[3] = 0;
             b[3000] ^= 0xFF;
         },
         false, 1},
    };
    // Each row starts from a fresh packet, so changes do not add up from row to row.
    for (const Row& r : rows) {
        Buffer b = GoodRx();
        r.change(b);
        if (r.crcAfter) SetSpiRxPacketCrc(b.data());
        EXPECT_EQ(ValidateSpiPacket(b.data()), r.accepted) << r.name;
    }
}

TEST(SpiPacket, LocateAppliesTheOneByteShift) {
    struct Row {
        const char* name;
        std::vector<uint8_t> head;
        int offset;  // -1: no packet
    } rows[] = {
        {"packet at byte 0", {0xAA, 0x55, 0xAA, 0x55}, 0},
        {"one byte late", {0x00, 0xAA, 0x55, 0xAA, 0x55}, 1},
        {"byte 0 is AA: no shift even when byte 1 is AA too", {0xAA, 0xAA, 0x55, 0xAA}, 0},
        {"eight zero bytes: no packet", {0, 0, 0, 0, 0, 0, 0, 0}, -1},
        {"zeros but byte 7 set", {0, 0, 0, 0, 0, 0, 0, 1}, 0},
        {"shifted and then eight zeros", {0x01, 0xAA}, 1},
        {"shifted zero packet", {0x55, 0xAA, 0, 0, 0, 0, 0, 0, 0}, 1},
    };
    for (const auto& r : rows) {
        // The zero fill matters: heads shorter than eight bytes are continued by zeros, so {0x01,
        // 0xAA} really is a shifted packet followed by zeros.
        Buffer b{};
        std::copy(r.head.begin(), r.head.end(), b.begin());
        const uint8_t* p = LocateSpiRxPacket(b.data());
        if (r.offset < 0)
            EXPECT_EQ(p, nullptr) << r.name;
        else
            EXPECT_EQ(p, b.data() + r.offset) << r.name;
    }
}

TEST(SpiPacket, OneByteLatePacketValidatesInPlace) {
    Buffer good = GoodRx();
    Buffer late{};
    // Only kRxUsed bytes are copied, because a full kPacketSize copy that starts at byte 1 would
    // end one byte past the buffer.
    std::copy(good.begin(), good.begin() + spi::kRxUsed, late.begin() + 1);
    late[0] = 0x00;
    const uint8_t* p = LocateSpiRxPacket(late.data());
    ASSERT_EQ(p, late.data() + 1);
    EXPECT_EQ(ValidateSpiPacket(p), 1);
    EXPECT_EQ(p[spi::kRxAck], 7);
}

TEST(SpiPacket, TxCheckOfTheBoardSide) {
    Buffer tx{};
    spi::Put16(tx.data(), spi::kTxMarker, 2);
    spi::Put16(tx.data(), spi::kTxVersion, 1);
    SetSpiPacketCrc(tx.data());
    EXPECT_EQ(ValidateSpiTxPacket(tx.data()), 1);
    // Byte 100 is changed without a new CRC and the packet fails, then passes once the CRC is set
    // again. Marker 3 fails even with a fresh CRC, which shows that the marker is checked on its
    // own.
    tx[100] = 1;
    EXPECT_EQ(ValidateSpiTxPacket(tx.data()), 0);
    SetSpiPacketCrc(tx.data());
    EXPECT_EQ(ValidateSpiTxPacket(tx.data()), 1);
    spi::Put16(tx.data(), spi::kTxMarker, 3);
    SetSpiPacketCrc(tx.data());
    EXPECT_EQ(ValidateSpiTxPacket(tx.data()), 0);
}

}  // namespace
