// wire_test.cpp - the byte layout of the library-daemon wire records.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "tavix.h"

namespace {

// Pins the exact bytes of message headers and of two sizes in the handshake reply, so that a
// changed field order, padding or byte order fails here. Each table row pairs the arguments of
// TavixFillMessageHeader with the eight bytes expected in memory; the filled struct is compared as
// raw bytes and then read back through TavixGetBE16. The second test puts the 32-bit helpers to
// the same proof at unaligned places.
struct HeaderCase {
    uint8_t type;
    uint16_t requestId;
    uint16_t length;
    std::array<uint8_t, 8> bytes;
};

TEST(WireFormat, HeaderBytesAreVersionTypeBigEndianIdReservedBigEndianLength) {
    const HeaderCase cases[] = {
        {TAVIX_MSG_HANDSHAKE, 1, 8, {1, 1, 0x00, 0x01, 0, 0, 0x00, 0x08}},
        {TAVIX_MSG_CAPABILITIES_REPLY, 0x1234, 184, {1, 67, 0x12, 0x34, 0, 0, 0x00, 0xB8}},
        {TAVIX_MSG_HANDSHAKE_REPLY, 65535, TAVIX_HANDSHAKE_REPLY_SIZE, {1, 65, 0xFF, 0xFF, 0, 0, 0x01, 0x1B}},
        {TAVIX_MSG_KEEP_ALIVE, 0, 8, {1, 143, 0, 0, 0, 0, 0, 8}},
        {TAVIX_MSG_RESULT, 0x0100, TAVIX_MESSAGE_BUFFER_SIZE, {1, 64, 0x01, 0x00, 0, 0, 0x20, 0x00}},
    };
    for (const auto& c : cases) {
        TavixMessageHeader h;
        // A byte that TavixFillMessageHeader leaves unwritten keeps 0xAA and shows as a mismatch,
        // which is how the two reserved zeros are tested.
        std::memset(&h, 0xAA, sizeof h);
        TavixFillMessageHeader(&h, c.type, c.requestId, c.length);
        std::array<uint8_t, 8> got;
        std::memcpy(got.data(), &h, 8);
        EXPECT_EQ(got, c.bytes) << "type " << int(c.type);
        EXPECT_EQ(TavixGetBE16(h.requestId), c.requestId);
        EXPECT_EQ(TavixGetBE16(h.length), c.length);
    }
}

TEST(WireFormat, BigEndianHelpersRoundTripAtOddOffsets) {
    // The handshake's segment sizes stand at odd offsets 19 and 23.
    TavixHandshakeReply reply;
    std::memset(&reply, 0, sizeof reply);
    TavixPutBE32(reply.countersSegmentSize, TAVIX_COUNTERS_SEGMENT_SIZE);
    TavixPutBE32(reply.firmwareSegmentSize, TAVIX_FIRMWARE_SEGMENT_SIZE);
    const auto* raw = reinterpret_cast<const uint8_t*>(&reply);
    const uint8_t counters[4] = {0x00, 0x0D, 0xCB, 0x30};  // 903984
    const uint8_t firmware[4] = {0x00, 0x00, 0x2E, 0x64};  // 11876
    // Literal offsets test the struct layout too: padding ahead of either field would move it away
    // from 19 or 23.
    EXPECT_EQ(std::memcmp(raw + 19, counters, 4), 0);
    EXPECT_EQ(std::memcmp(raw + 23, firmware, 4), 0);
    EXPECT_EQ(TavixGetBE32(raw + 19), 903984u);
    EXPECT_EQ(TavixGetBE32(raw + 23), 11876u);
    uint8_t failed[4];
    TavixPutBE32(failed, TAVIX_RESULT_FAILED);
    EXPECT_EQ(TavixGetBE32(failed), 0xFFFFFFFFu);
}

}  // namespace
