// The dispatcher's firmware rows, spoken to byte by byte on a daemon
// without a link to the switch board: begin (4) opens the ring of 'F' once,
// cancel (5) and apply (9) answer -1 when there is nothing to act on or the
// command cannot be queued, a begin during a host update is refused, factory
// clean (142) is answered before its script runs and factory reset (132)
// without a link closes the connection.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include <sys/stat.h>

#include "child_process.h"
#include "firmware_texts.h"
#include "firmware_update.h"
#include "server_fixture.h"

namespace {

using tavixtest::Bytes;
using tavixtest::ReadMessage;
using tavixtest::SendBytes;
using tavixtest::WireHeader;
using tavixtest::WireResponse;

// Sends raw request headers over a client connection and checks three things: the answer on the
// wire, the log, and the segment, which the test reads and changes directly in the server's
// memory. The number given to a firmware request comes back in its reply, which ties the two
// together. Later steps in a test build on the flags left by earlier ones, so their order matters.
class FirmwareRequests : public sprockdtest::ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        // Without this wait the notifications come at once and do not slow the tests.
        FirmwareSettingsOf().notifyWaitMs = 0;
    }
    FirmwareTransferShared& Segment() { return *server_.firmwareShm; }
    // Loaded atomically because the daemon may change this byte while the test looks at it.
    uint8_t Flags0() { return std::atomic_ref<uint8_t>(Segment().flags0).load(); }
};

TEST_F(FirmwareRequests, BeginOpensTheRingOnceAndCancelAndApplyNeedSomethingToActOn) {
    int fd = handshaken();
    FirmwareTransferShared& fw = Segment();
    // Leftovers of an earlier transfer, planted so that the begin has something to clear. No
    // request is under way yet, so plain writes will do.
    fw.verifyDone = 5;
    fw.slots[2].length = 99;
    fw.flags0 = FW_FLAGS0_UPLOAD_ERROR | FW_FLAGS0_END_OF_DATA | FW_FLAGS0_PENDING_FIRMWARE;
    ASSERT_TRUE(SendBytes(fd, WireHeader(TAVIX_MSG_BEGIN_FIRMWARE_TRANSFER, 3, 8)));
    EXPECT_EQ(ReadMessage(fd), WireResponse(TAVIX_MSG_FIRMWARE_REPLY, 3, TAVIX_RESULT_OK));
    EXPECT_EQ(ReadMessage(fd), tavixtest::WireNotification(TAVIX_MSG_FIRMWARE_STATUS_CHANGED)) << "pending cleared";
    // Compares the whole byte: the error, end and pending bits must be gone, not just the active
    // bit set.
    EXPECT_EQ(Flags0(), FW_FLAGS0_UPLOAD_ACTIVE);
    EXPECT_EQ(fw.verifyDone, 0u);
    EXPECT_EQ(fw.slots[2].length, 0u) << "everything from byte 36 is zeroed";

    // A mark that a second begin would wipe if it cleared the ring before checking for a running
    // upload.
    fw.slots[0].length = 7;
    ASSERT_TRUE(SendBytes(fd, WireHeader(TAVIX_MSG_BEGIN_FIRMWARE_TRANSFER, 4, 8)));
    EXPECT_EQ(ReadMessage(fd), WireResponse(TAVIX_MSG_FIRMWARE_REPLY, 4, TAVIX_RESULT_NO_RESOURCE));
    EXPECT_TRUE(sink_->waitForText(FW_MSG_UPLOAD_ACTIVE));
    EXPECT_EQ(fw.slots[0].length, 7u) << "the running upload's ring is left alone";

    // Cancel clears the upload; without a link the cancel command is not queued.
    ASSERT_TRUE(SendBytes(fd, WireHeader(TAVIX_MSG_CANCEL_FIRMWARE_TRANSFER, 5, 8)));
    EXPECT_EQ(ReadMessage(fd), WireResponse(TAVIX_MSG_FIRMWARE_REPLY, 5, TAVIX_RESULT_FAILED));
    // The upload is given up even though the answer was a failure.
    EXPECT_EQ(Flags0() & FW_FLAGS0_UPLOAD_ACTIVE, 0);
    ASSERT_TRUE(SendBytes(fd, WireHeader(TAVIX_MSG_CANCEL_FIRMWARE_TRANSFER, 6, 8)));
    // The same answer as before but for another reason, as no upload is active now; the log line
    // tells the two apart.
    EXPECT_EQ(ReadMessage(fd), WireResponse(TAVIX_MSG_FIRMWARE_REPLY, 6, TAVIX_RESULT_FAILED));
    EXPECT_TRUE(sink_->waitForText(FW_MSG_NO_UPLOAD));

    ASSERT_TRUE(SendBytes(fd, WireHeader(TAVIX_MSG_APPLY_FIRMWARE, 7, 8)));
    EXPECT_EQ(ReadMessage(fd), WireResponse(TAVIX_MSG_FIRMWARE_REPLY, 7, TAVIX_RESULT_FAILED));
    EXPECT_TRUE(sink_->waitForText(FW_MSG_NO_VALID_FIRMWARE));
    // A refused apply must leave this at 1; the factory clean further down brings it to 0.
    EXPECT_EQ(server_.keepAliveWatch.load(), 1u);
    // Gets the next apply past the check for valid firmware, so that it fails at queueing instead.
    // The atomic OR keeps the other bits.
    std::atomic_ref<uint8_t>(fw.flags0).fetch_or(FW_FLAGS0_VALID_FIRMWARE);
    ASSERT_TRUE(SendBytes(fd, WireHeader(TAVIX_MSG_APPLY_FIRMWARE, 8, 8)));
    EXPECT_EQ(ReadMessage(fd), WireResponse(TAVIX_MSG_FIRMWARE_REPLY, 8, TAVIX_RESULT_FAILED)) << "no link to queue on";
    EXPECT_EQ(server_.keepAliveWatch.load(), 1u);
}

TEST_F(FirmwareRequests, NoUploadBeginsWhileAnUpdateUsesTheRing) {
    int fd = handshaken();
    // The first number picks the flag byte and the second the bit in it, so either kind of update
    // is shown to block the upload by itself.
    for (auto [byte, bit] : {std::pair{0, FW_FLAGS0_HOST_UPDATE}, std::pair{1, FW_FLAGS1_SWITCH_UPGRADE}}) {
        FirmwareTransferShared& fw = Segment();
        // Clears the bit of the previous round, which would otherwise cause the refusal in this
        // one.
        fw.flags0 = fw.flags1 = 0;
        (byte == 0 ? fw.flags0 : fw.flags1) = static_cast<uint8_t>(bit);
        fw.slots[0].length = 47;  // the progress words
        ASSERT_TRUE(SendBytes(fd, WireHeader(TAVIX_MSG_BEGIN_FIRMWARE_TRANSFER, 9, 8)));
        EXPECT_EQ(ReadMessage(fd), WireResponse(TAVIX_MSG_FIRMWARE_REPLY, 9, TAVIX_RESULT_NO_RESOURCE));
        EXPECT_EQ(fw.slots[0].length, 47u);
        EXPECT_EQ(Flags0() & FW_FLAGS0_UPLOAD_ACTIVE, 0);
    }
    EXPECT_TRUE(sink_->waitForText(FW_MSG_UPLOAD_DURING_UPDATE));
}

TEST_F(FirmwareRequests, FactoryCleanIsAnsweredThenRunsItsScriptAndFactoryResetNeedsTheLink) {
    // The script leaves its mark in its own directory, found through $0, so the file lands inside
    // the temp root.
    root_->writeFile(kFactoryCleanScript, "#!/bin/sh\necho ran > \"$(dirname \"$0\")/clean.ran\"\n");
    // Without the execute bit the script could not be started by its path.
    ASSERT_EQ(chmod(root_->path(kFactoryCleanScript).c_str(), 0755), 0);
    int fd = handshaken();
    ASSERT_TRUE(SendBytes(fd, WireHeader(TAVIX_MSG_FACTORY_CLEAN, 0, 8)));
    EXPECT_EQ(ReadMessage(fd), WireResponse(TAVIX_MSG_RESULT, 0, TAVIX_RESULT_OK));
    // Polled, because the reply arrives before the script has run.
    EXPECT_TRUE(tavixtest::WaitUntil([&] { return root_->exists("/scripts/clean.ran"); }));
    EXPECT_EQ(server_.keepAliveWatch.load(), 0u);

    // A second client is needed to see the notification, as the requester's own connection gets
    // closed.
    int other = handshaken(2);
    ASSERT_TRUE(SendBytes(fd, WireHeader(TAVIX_MSG_FACTORY_RESET, 0, 8)));
    EXPECT_EQ(ReadMessage(other), tavixtest::WireNotification(TAVIX_MSG_FACTORY_RESET));
    EXPECT_TRUE(tavixtest::WaitForHangUp(fd)) << "no reset thread without a link: the requester is closed";
}

}  // namespace
