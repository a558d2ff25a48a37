// Firmware transfer, the library's side: the header check and its rewrite,
// and the ring of segment 'F' as a producer sees it (a handle whose segment
// is a local record and which has no daemon connection).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/firmware.h"
#include "firmware_maker.h"
#include "log_sink.h"
#include "tavix.h"
#include "temp_root.h"
#include "test_keys.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A header as shipped, followed by a few body bytes, protected with the key.
Bytes ShippedHeader(const std::string& privatePem) {
    // The 100 bytes are 32 of header, 40 more that the protected key block will cover, and 28 of
    // body.
    Bytes file(100, 0x11);
    std::memcpy(file.data(), "OXFW", 4);
    file[4] = 1;
    file[5] = 0;
    file[6] = 0x80;  // bits 1-7 pass through
    file[7] = 3;
    // The plain key is the 24 bytes at offsets 8 to 31, with values 0xC0 to 0xD7. They rise by one
    // so that a shifted or partial copy would show in the checks.
    for (int i = 0; i < 24; ++i) file[8 + i] = static_cast<uint8_t>(0xC0 + i);
    return tavixtest::ProtectFirmwareFile(file, privatePem);
}

class FirmwareTransfer : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = std::make_unique<tavixtest::TempRoot>();
        root_->makeDir("/var/hwconfig");
        // The sink has to exist before the log starts, because a later test counts the start line
        // among its records.
        sink_ = std::make_unique<tavixtest::LogSink>();
        ASSERT_EQ(InitializeLog("firmware_test", nullptr), 1);
        // All zero means an empty ring, with both indices at 0, and no upload active. Tests set
        // the flags they need.
        std::memset(&segment_, 0, sizeof segment_);
        handle_.firmwareSegment = &segment_;
    }
    // Waits up to two seconds, so a line that reaches the sink late is still found.
    bool Logged(const std::string& text) { return sink_->waitForText(text, std::chrono::milliseconds(2000)); }

    std::unique_ptr<tavixtest::TempRoot> root_;
    std::unique_ptr<tavixtest::LogSink> sink_;
    FirmwareTransferShared segment_;
    TavixHandle handle_{};
};

TEST_F(FirmwareTransfer, TheHeaderIsCheckedAndTheKeyBlockReplacedByThePlainKey) {
    tavixtest::TestKeyPair keys = tavixtest::InstallTestPublicKey(*root_, tavixtest::kFirmwareKeyBits);
    Bytes shipped = ShippedHeader(keys.privatePem);
    // The check rewrites the buffer in place, so the shipped bytes are kept apart for comparison.
    Bytes header = shipped;
    ASSERT_EQ(tavix::CheckFirmwareHeader(header.data(), header.size()), 1);
    EXPECT_EQ(header[6], 0x81) << "key-decrypted bit set, the others kept";
    for (int i = 0; i < 24; ++i) EXPECT_EQ(header[8 + i], 0xC0 + i);
    // The key block runs from offset 8 to 71, but the plain key fills just the first 24 bytes of
    // it. Offsets 32 to 71 keep their old content, and the body from 72 on is untouched.
    EXPECT_EQ(std::memcmp(header.data() + 32, shipped.data() + 32, 40), 0) << "the rest of the old block stays";
    EXPECT_EQ(std::memcmp(header.data() + 72, shipped.data() + 72, 28), 0);

    // Another key pair's block does not open.
    tavixtest::TestKeyPair other = tavixtest::MakeTestKeyPair(tavixtest::kFirmwareKeyBits);
    // The first pair's public key is still the installed one, so a block made with another private
    // key cannot be opened with it.
    Bytes foreign = ShippedHeader(other.privatePem);
    EXPECT_EQ(tavix::CheckFirmwareHeader(foreign.data(), foreign.size()), 0);
    EXPECT_TRUE(Logged("Unable to decrypt AES key for file!"));
}

TEST_F(FirmwareTransfer, AHeaderThatIsNotOursFailsBeforeAnyKeyIsRead) {
    // No key file is installed: a header refused on its own bytes never reaches it.
    tavixtest::TestKeyPair keys = tavixtest::MakeTestKeyPair(tavixtest::kFirmwareKeyBits);
    using D = tavixtest::FirmwareDamage;
    for (D damage : {D::ShortHeader, D::BadMagic, D::Version2, D::KeyFlagSet, D::MarkZero}) {
        Bytes header = tavixtest::DamageFirmwareFile(ShippedHeader(keys.privatePem), damage);
        Bytes before = header;
        EXPECT_EQ(tavix::CheckFirmwareHeader(header.data(), header.size()), 0) << static_cast<int>(damage);
        // A refused header must come back byte for byte as it went in, with no half-done rewrite.
        EXPECT_EQ(header, before);
    }
    // An undamaged header gets as far as reading the key and fails there with a log line. The
    // damaged ones log nothing, which shows that they were refused earlier.
    Bytes good = ShippedHeader(keys.privatePem);
    EXPECT_EQ(tavix::CheckFirmwareHeader(good.data(), good.size()), 0);
    EXPECT_TRUE(Logged("Unable to read OX Public Key file!"));
    EXPECT_EQ(sink_->records().size(), 2u) << "one line: the log start and the missing key, nothing for the others";
}

TEST_F(FirmwareTransfer, PiecesGoIntoTheRingUntilItIsFull) {
    Bytes piece(FIRMWARE_CHUNK_MAX, 0x42);
    // The flags are still zero, so even a piece of valid size is refused.
    EXPECT_EQ(SendFirmwareUpdateTransfer(&handle_, piece.data(), FIRMWARE_CHUNK_MAX, 0), 0);
    EXPECT_TRUE(Logged("Error upload is no longer active!"));

    segment_.flags0 = FW_FLAGS0_UPLOAD_ACTIVE;
    EXPECT_EQ(SendFirmwareUpdateTransfer(&handle_, piece.data(), FIRMWARE_CHUNK_MAX + 1, 0), 0);
    EXPECT_TRUE(Logged("Invalid data size!"));
    EXPECT_EQ(segment_.flags0, FW_FLAGS0_UPLOAD_ACTIVE) << "a size error leaves the upload active";

    EXPECT_EQ(SendFirmwareUpdateTransfer(&handle_, piece.data(), FIRMWARE_CHUNK_MAX, 0), 1);
    EXPECT_EQ(SendFirmwareUpdateTransfer(&handle_, nullptr, 0, 0), 1) << "an empty piece is queued too";
    EXPECT_EQ(segment_.upload.writeIndex, 2);
    EXPECT_EQ(segment_.slots[0].length, FIRMWARE_CHUNK_MAX);
    EXPECT_EQ(segment_.slots[0].data[FIRMWARE_CHUNK_MAX - 1], 0x42);
    EXPECT_EQ(segment_.slots[1].length, 0u);
    // writeIndex 2, readIndex 0: one slot stays empty, so the ring is full.
    EXPECT_EQ(SendFirmwareUpdateTransfer(&handle_, piece.data(), 10, 0), 0);
    EXPECT_TRUE(Logged("Unable to queue firmware data in time allowed."));
    EXPECT_NE(segment_.flags0 & FW_FLAGS0_UPLOAD_ACTIVE, 0) << "the upload stays active";
    // Stands in for the consumer having taken slot 0. The next piece then goes into slot 2, and
    // the write index wraps from 2 to 0.
    segment_.upload.readIndex = 1;
    EXPECT_EQ(SendFirmwareUpdateTransfer(&handle_, piece.data(), 10, 0), 1);
    EXPECT_EQ(segment_.upload.writeIndex, 0);

    // Indices that are not 0-2 are not used.
    segment_.upload.writeIndex = 7;
    EXPECT_EQ(SendFirmwareUpdateTransfer(&handle_, piece.data(), 10, 0), 0);

    // With a segment but no daemon connection the result is 2, and the end-of-data flag is still
    // set. With no segment at all it is 0.
    EXPECT_EQ(EndFirmwareUpdateTransfer(&handle_), 2);
    EXPECT_NE(segment_.flags0 & FW_FLAGS0_END_OF_DATA, 0);
    TavixHandle none{};
    EXPECT_EQ(EndFirmwareUpdateTransfer(&none), 0);
    EXPECT_EQ(SendFirmwareUpdateTransfer(&none, piece.data(), 10, 0), 0);
    EXPECT_TRUE(Logged("Invalid shared memory pointer"));
}

TEST_F(FirmwareTransfer, AnErrorBitOrABadHeaderCancelsTheUpload) {
    tavixtest::TestKeyPair keys = tavixtest::InstallTestPublicKey(*root_, tavixtest::kFirmwareKeyBits);
    // The error bit is looked at even though the upload is still marked active, so the piece is
    // not queued.
    segment_.flags0 = FW_FLAGS0_UPLOAD_ACTIVE | FW_FLAGS0_UPLOAD_ERROR;
    Bytes piece(100, 1);
    EXPECT_EQ(SendFirmwareUpdateTransfer(&handle_, piece.data(), 100, 0), 0);
    EXPECT_TRUE(Logged("Error receiving firmware update!"));
    // Without a daemon the cancel fails: the user is told to reboot.
    EXPECT_TRUE(Logged("Unable to terminate firmware update"));

    // Assigning the whole value also drops the error bit, so the next send starts clean.
    segment_.flags0 = FW_FLAGS0_UPLOAD_ACTIVE;
    Bytes shipped = ShippedHeader(keys.privatePem);
    Bytes callers = shipped;
    // The last argument, 1, marks the first piece of a file, the one whose header is checked. The
    // rewrite is done on a copy, so the plain key appears in the ring and not in the caller's
    // buffer.
    EXPECT_EQ(SendFirmwareUpdateTransfer(&handle_, callers.data(), static_cast<uint32_t>(callers.size()), 1), 1);
    EXPECT_EQ(callers, shipped) << "the caller's bytes are not changed";
    EXPECT_EQ(segment_.slots[0].data[6], 0x81) << "the ring holds the rewritten header";
    EXPECT_EQ(segment_.slots[0].data[8], 0xC0);

    // The key block ends at offset 71, so a first piece needs at least 72 bytes, and 71 is one too
    // few.
    Bytes shortFirst(71, 0);
    EXPECT_EQ(SendFirmwareUpdateTransfer(&handle_, shortFirst.data(), 71, 1), 0);
    EXPECT_TRUE(Logged("Invalid file header!"));
    EXPECT_EQ(segment_.upload.writeIndex, 1) << "nothing more was queued";
}

}  // namespace
