// The host update's caching, finalize and flashing against the sim's flash
// partitions (erase sets 0xFF, a write only clears bits, injected faults),
// the version and upgrade reports on segment 'F', and the status page's
// reply for each state.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "firmware_texts.h"
#include "firmware_update.h"
#include "log_sink.h"
#include "socket_server.h"
#include "spi_link.h"
#include "spi_packet.h"
#include "status_page.h"
#include "temp_root.h"
#include "text_format.h"

namespace {

using Bytes = std::vector<uint8_t>;
using tavixtest::TextFormat;

// Drives the update code through direct calls: hand-built packet bytes go in, and partition files,
// segment words, log lines and reply text are checked afterwards. A FirmwareFlash test starts from
// Reset, feeds a header chunk and then data chunks into one update record, and finalizes it; the
// record's status pointer leads to the segment, where flags and progress are read back. The report
// tests instead hand whole packets to a link whose server points at a segment in the harness. The
// status page test fills a segment by hand and compares both reply forms byte for byte.
constexpr size_t kKernelPartition = 128 * 1024, kRootfsPartition = 192 * 1024;

// Reset sets this back to 0, so an expected count of 1 holds for a single run and not for a whole
// table of cases.
std::atomic<int> g_restarts{0};
// Installed as the restart setting, so a failed update can run to its end without rebooting the
// machine that runs the test.
int RecordRestart() {
    ++g_restarts;
    return -1;
}

Bytes Sha1(const Bytes& data) {
    // Sized to SHA-1's 20 bytes beforehand, because EVP_Digest writes through the raw pointer and
    // cannot grow the vector.
    Bytes d(20);
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), d.data(), &n, EVP_sha1(), nullptr);
    return d;
}

Bytes Image(size_t size, uint8_t seed) {
    Bytes b(size);
    // The cast keeps the low 8 bits: seed 1 starts 1, 32, 63. As 31 is odd, 256 neighbouring bytes
    // all differ, so data shifted by a few bytes fails the comparison.
    for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i * 31 + seed);
    return b;
}

// The payload of one host section chunk (from packet byte 148).
Bytes HeaderChunk(uint16_t id, uint32_t size, const Bytes& digest) {
    // Byte 0 is the kind, 1 to 2 the section id, 8 to 11 the image size and 268 to 287 the digest;
    // the rest stays zero. The copy is unchecked, so digest must hold at least 20 bytes.
    Bytes p(288, 0);
    p[0] = 0x01;
    spi::Put16(p.data(), 1, id);
    spi::Put32(p.data(), 8, size);
    std::memcpy(p.data() + 268, digest.data(), 20);
    return p;
}
// Cuts the image into pieces of 3932 bytes, which together with the 8 bytes in front fill a
// payload of 3940. An image of 9000 bytes gives 3932, 3932 and 1136. An empty image gives no chunk
// and so no end mark.
std::vector<Bytes> DataChunks(uint16_t id, const Bytes& image) {
    std::vector<Bytes> out;
    for (size_t at = 0; at < image.size(); at += 3932) {
        size_t n = std::min<size_t>(3932, image.size() - at);
        Bytes p(8 + n, 0);
        // The 0x80 bit marks the last piece. The end offset decides, so an image of exactly 3932
        // bytes has its one chunk marked too.
        p[0] = at + n == image.size() ? 0x82 : 0x02;
        spi::Put16(p.data(), 1, id);
        spi::Put16(p.data(), 3, static_cast<uint16_t>(n));
        std::memcpy(p.data() + 8, image.data() + at, n);
        out.push_back(p);
    }
    return out;
}
Bytes Padded(const Bytes& p) {  // chunks are read from a whole packet payload
    Bytes out(3940, 0);
    // p may be at most 3940 bytes long; a full data chunk reaches that exactly, and a header chunk
    // of 288 leaves zeros behind it.
    std::memcpy(out.data(), p.data(), p.size());
    return out;
}

class FirmwareFlash : public ::testing::Test {
protected:
    // The root comes first because Reset writes the partition files into it, and fw_ must exist
    // before Reset clears it and hangs it on the update record.
    void SetUp() override {
        root_ = std::make_unique<tavixtest::TempRoot>();
        sink_ = std::make_unique<tavixtest::LogSink>();
        ASSERT_EQ(InitializeLog("sprockd", nullptr), 1);
        FirmwareSettings& s = FirmwareSettingsOf();
        // With no wait after a failed finalize or flash, the table of failures runs without
        // pauses.
        s.finalizeFailWaitMs = s.flashFailWaitMs = 0;
        s.restart = RecordRestart;
        fw_ = std::make_unique<FirmwareTransferShared>();
        Reset();
    }
    // Runs before the members are destroyed, so the record is freed while the segment its status
    // points to still exists.
    void TearDown() override { FreeFirmwareUpdate(update_); }

    // Fresh partitions, segment and update record.
    void Reset() {
        // Zeros instead of 0xFF make a skipped erase visible: a write cannot set a bit, so an
        // image written over them would read back as zeros.
        root_->writeFile("/dev/mtd2", std::string(kKernelPartition, '\0'));
        root_->writeFile("/dev/mtd3", std::string(kRootfsPartition, '\0'));
        g_restarts = 0;
        sink_->clear();
        std::memset(fw_.get(), 0, sizeof *fw_);
        // At the first call, from SetUp, update_ is still null; later calls drop the record of the
        // previous case.
        FreeFirmwareUpdate(update_);
        // calloc leaves attempts, buffers and completion marks at zero. The number of needed
        // sections stays 0 as well, so a test has to set it before it finalizes.
        update_ = static_cast<FirmwareUpdate*>(std::calloc(1, sizeof(FirmwareUpdate)));
        update_->active = 1;
        update_->status = fw_.get();
    }

    // The padded copy is a temporary that lives until the call returns. The result is dropped
    // here; a test that needs it calls ReceiveFirmwareSection itself.
    void Feed(const Bytes& chunk) { ReceiveFirmwareSection(update_, Padded(chunk).data()); }
    void FeedSection(uint16_t id, const Bytes& image) {
        Feed(HeaderChunk(id, static_cast<uint32_t>(image.size()), Sha1(image)));
        for (const Bytes& c : DataChunks(id, image)) Feed(c);
    }
    // The status lies at a fixed byte offset inside the segment, hence the casts. What comes back
    // is a reference into live memory, so a later call of the update code shows through it.
    const FirmwareFlashStatus& Status() {
        return *reinterpret_cast<const FirmwareFlashStatus*>(reinterpret_cast<const uint8_t*>(fw_.get()) +
                                                             FIRMWARE_FLASH_STATUS_OFFSET);
    }
    // Waits up to two seconds, since a line may reach the sink after the call that logged it has
    // returned.
    bool Logged(const std::string& text) { return sink_->waitForText(text, std::chrono::milliseconds(2000)); }

    std::unique_ptr<tavixtest::TempRoot> root_;
    std::unique_ptr<tavixtest::LogSink> sink_;
    std::unique_ptr<FirmwareTransferShared> fw_;
    FirmwareUpdate* update_ = nullptr;
};

TEST_F(FirmwareFlash, BothSectionsAreCachedCheckedFlashedAndVerified) {
    Bytes kernel = Image(4097, 1), rootfs = Image(70000, 2);  // 4097: one piece of 4096 and one of 1
    // The number of sections that must be complete. The missing section case below also sets 2,
    // but feeds one.
    update_->needed = 2;
    // Each image counts three times and each partition once: 12291 + 131072 + 210000 + 196608 =
    // 549971. A repeated attempt would push the done count past this.
    uint32_t total = 3 * 4097 + kKernelPartition + 3 * 70000 + kRootfsPartition;
    // Byte 12 of the status is the total, after the three 32-bit words for target, phase and done.
    // It is set before the first chunk, so the count of done bytes runs against it from the start.
    std::memcpy(reinterpret_cast<uint8_t*>(fw_.get()) + FIRMWARE_FLASH_STATUS_OFFSET + 12, &total, 4);
    FeedSection(2, kernel);
    FeedSection(3, rootfs);
    EXPECT_TRUE(update_->kernel.complete && update_->rootfs.complete);
    // Success returns 1 and does not call the restart hook, while the failures in the next test
    // return 0 and call it once.
    EXPECT_EQ(FinalizeFirmwareUpdate(update_, nullptr), 1);
    EXPECT_EQ(g_restarts, 0);
    // CACHING is in the mask to show that it has been cleared by now, and FAILED to show that DONE
    // stands alone.
    EXPECT_EQ(fw_->flags1 & (FW_FLAGS1_DONE | FW_FLAGS1_FAILED | FW_FLAGS1_CACHING), FW_FLAGS1_DONE);
    // One clean pass adds exactly the total.
    EXPECT_EQ(Status().done, Status().total);
    EXPECT_STREQ(Status().text, "OK");
    std::string k = root_->readFile("/dev/mtd2");
    ASSERT_EQ(k.size(), kKernelPartition);
    EXPECT_EQ(std::memcmp(k.data(), kernel.data(), kernel.size()), 0);
    // The 126975 bytes behind the image started as zeros, so 0xFF there proves that the whole
    // partition was erased and not just the part written.
    EXPECT_EQ(k.find_first_not_of('\xFF', kernel.size()), std::string::npos) << "the rest stays erased";
    std::string r = root_->readFile("/dev/mtd3");
    EXPECT_EQ(std::memcmp(r.data(), rootfs.data(), rootfs.size()), 0);
    EXPECT_TRUE(Logged(TextFormat(FW_MSG_FLASH_OK, "/dev/mtd3")));
}

TEST_F(FirmwareFlash, FailuresEndInARestartWithTheirMessage) {
    // The pieces are 4096, 4096 and 808 bytes.
    Bytes kernel = Image(9000, 3);  // three pieces of at most 4096 bytes
    // A row is one run from a fresh state, checked for one logged message. Data before its header
    // has two rows with the same steps because that run logs two messages.
    struct Case {
        const char* name;
        // The counts are chosen to outlast three attempts: nine corruptions cover three pieces in
        // each attempt, while a single erase or read fault is enough to end one, so three of them
        // suffice.
        const char* faults;   // for /dev/mtd2
        int feed;             // 0 whole section, 1 wrong digest, 2 one of two sections, 3 data before header, 4 too big
        const char* message;  // logged
        const char* text;     // the status text
    } cases[] = {
        {"a SHA mismatch", "", 1, "SHA1 Hash failed for section (1)", FW_TEXT_SECTIONS_INVALID},
        {"a missing section", "", 2, FW_MSG_FINALIZE_MISSING, FW_TEXT_SECTIONS_INVALID},
        {"data before its header", "", 3, FW_MSG_SECTION_OVERFLOW, FW_TEXT_SECTIONS_INVALID},
        {"data before its header, then the digest", "", 3, "SHA1 Hash failed for section (1)", FW_TEXT_SECTIONS_INVALID},
        {"a partition too small", "", 4, "Kernel image size is larger than kernel partition", FW_TEXT_SECTIONS_INVALID},
        {"verification failing three times", "corrupt=9\n", 0, FW_MSG_APPLY_FAILED, FW_TEXT_CHECKSUM_ERROR},
        {"erasing failing three times", "erase=3\n", 0, FW_MSG_APPLY_FAILED, FW_TEXT_ERASE_ERROR},
        {"reading back failing three times", "read=3\n", 0, FW_MSG_APPLY_FAILED, FW_TEXT_VERIFY_READ_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Also clears the sink and the restart count, so a message or restart of the previous row
        // cannot satisfy this one.
        Reset();
        // Written for rows without faults too, because Reset leaves this file as it is.
        root_->writeFile("/dev/mtd2.faults", c.faults);
        update_->needed = c.feed == 2 ? 2 : 1;
        switch (c.feed) {
            case 0: FeedSection(2, kernel); break;
            case 1: {
                Bytes wrong = Sha1(kernel);
                // Flipping one bit guarantees a digest that differs, while size and data stay
                // correct, so the digest check alone can reject the section.
                wrong[0] ^= 1;
                Feed(HeaderChunk(2, 9000, wrong));
                for (const Bytes& d : DataChunks(2, kernel)) Feed(d);
                break;
            }
            case 2: FeedSection(2, kernel); break;
            case 3: {  // the first data chunk comes before the header and is lost
                std::vector<Bytes> data = DataChunks(2, kernel);
                // With these 3932 bytes lost, 5068 of the announced 9000 arrive. The last chunk
                // still carries the end mark, so the section ends short and its digest cannot
                // match.
                Feed(data[0]);
                Feed(HeaderChunk(2, 9000, Sha1(kernel)));
                for (size_t i = 1; i < data.size(); ++i) Feed(data[i]);
                break;
            }
            // One byte more than fits, 131073. No data follows, as the header alone must be enough
            // for the refusal.
            case 4: Feed(HeaderChunk(2, kKernelPartition + 1, Sha1(kernel))); break;
        }
        EXPECT_EQ(FinalizeFirmwareUpdate(update_, nullptr), 0);
        EXPECT_TRUE(Logged(c.message)) << c.message;
        EXPECT_EQ(g_restarts, 1);
        // A failure sets DONE as well as FAILED, so DONE by itself says that the update has ended,
        // not that it worked.
        EXPECT_EQ(fw_->flags1 & (FW_FLAGS1_DONE | FW_FLAGS1_FAILED), FW_FLAGS1_DONE | FW_FLAGS1_FAILED);
        EXPECT_STREQ(Status().text, c.text);
        // Rows with feed 0 deliver a valid section, so they get as far as flashing and use up the
        // three attempts.
        if (c.feed == 0) {
            EXPECT_EQ(update_->kernel.attempts, 3u);
        }
        if (c.feed == 4) {
            EXPECT_EQ(update_->kernel.buffer, nullptr) << "nothing allocated for it";
            // An erase would have turned the zeros into 0xFF.
            EXPECT_EQ(root_->readFile("/dev/mtd2"), std::string(kKernelPartition, '\0')) << "nothing erased";
        }
    }
}

TEST_F(FirmwareFlash, AChunkOfAnUnknownSectionChangesNothing) {
    // Sections 2 and 3 are the kernel and the rootfs in these tests; 4 is neither.
    Bytes chunk = HeaderChunk(4, 100, Bytes(20, 0));
    EXPECT_EQ(ReceiveFirmwareSection(update_, Padded(chunk).data()), 0);
    EXPECT_TRUE(Logged(FW_MSG_UNKNOWN_SECTION));
    // The refused header must not mark the update as started.
    EXPECT_EQ(update_->started, 0);
    // Finalizing without an update record is reported and returns 0, but unlike a failed update it
    // causes no restart.
    EXPECT_EQ(FinalizeFirmwareUpdate(nullptr, nullptr), 0);
    EXPECT_TRUE(Logged(FW_MSG_FINALIZE_NONE));
    EXPECT_EQ(g_restarts, 0);
}

/* ---- reports on segment 'F' ---- */

struct ReportHarness {
    SocketServer server;
    SpiLink link;
    FirmwareTransferShared fw{};
    // The report functions are given just the link and get from there to the server and its
    // segment. Both pointers lead into this same object, so a copy of the harness would still work
    // on the original's segment.
    ReportHarness() {
        server.firmwareShm = &fw;
        link.server = &server;
    }
};

// Builds a full-size received packet, zero apart from type and payload. The payload is copied
// unchecked and must fit behind kRxPayload. The tests below use type 3 for versions, 4 for upgrade
// progress and 9 for log lines.
Bytes Packet(uint32_t type, const Bytes& payload) {
    Bytes rx(spi::kPacketSize, 0);
    spi::Put32(rx.data(), spi::kRxType, type);
    std::memcpy(rx.data() + spi::kRxPayload, payload.data(), payload.size());
    return rx;
}

TEST(FirmwareReports, AVersionReportDuringAnUploadLeavesTheUploadWordsAlone) {
    ReportHarness h;
    h.fw.flags0 = FW_FLAGS0_UPLOAD_ACTIVE;
    // An upload in progress: 7864 bytes, two full pieces of 3932, have passed out of 80000. The
    // values are nonzero where they are checked below, so clearing them would show.
    h.fw.upload = FirmwareUploadWords{80000, 7864, 2, 1, 1, 0};
    Bytes report(76, 0);
    report[0] = 0x02;  // verifying
    spi::Put32(report.data(), 68, 5);
    spi::Put32(report.data(), 72, 9);
    // The version's 32-bit words start at byte 4, so its third word is at 12 and arrives as
    // currentVersion[2].
    spi::Put32(report.data(), 4 + 8, 15);  // current 0.0.15.0
    ProcessVersionInfo(&h.link, Packet(3, report).data());
    EXPECT_EQ(h.fw.verifyDone, 5u);
    EXPECT_EQ(h.fw.verifyTotal, 9u);
    EXPECT_EQ(h.fw.currentVersion[2], 15u);
    EXPECT_NE(h.fw.flags0 & FW_FLAGS0_VERIFYING, 0);
    EXPECT_EQ(h.fw.upload.totalSize, 80000u);
    EXPECT_EQ(h.fw.upload.passed, 7864u);
    EXPECT_EQ(h.fw.upload.readIndex, 2);
    EXPECT_EQ(h.fw.upload.writeIndex, 1);
    EXPECT_EQ(h.fw.upload.open, 1);
    // Bytes 68 and 72 still hold 5 and 9. That verifyDone falls to 0 shows the counts are taken
    // over only while the verifying bit is set.
    report[0] = 0;
    ProcessVersionInfo(&h.link, Packet(3, report).data());
    EXPECT_EQ(h.fw.verifyDone, 0u);
    EXPECT_EQ(h.fw.flags0 & FW_FLAGS0_VERIFYING, 0);
}

TEST(FirmwareReports, AnUpgradeReportMapsStageAndStepAndKeepsOffAnActiveRing) {
    ReportHarness h;
    Bytes report(22, 0);
    report[0] = 0x04;
    struct Row {
        uint16_t stage, step;
        uint32_t target, phase;
    } rows[] = {{4, 1, 16, 2}, {5, 2, 32, 3}, {6, 3, 64, 4}, {7, 9, 0, 0}};
    auto* status = reinterpret_cast<FirmwareFlashStatus*>(reinterpret_cast<uint8_t*>(&h.fw) + FIRMWARE_FLASH_STATUS_OFFSET);
    for (const Row& r : rows) {
        spi::Put16(report.data(), 2, r.stage);
        spi::Put16(report.data(), 4, r.step);
        spi::Put32(report.data(), 6, 100);
        spi::Put32(report.data(), 10, 300);
        ProcessSwitchUpgradeStatus(&h.link, Packet(4, report).data());
        EXPECT_EQ(status->target, r.target) << r.stage;
        EXPECT_EQ(status->phase, r.phase) << r.step;
        EXPECT_EQ(status->total, 300u);
    }
    EXPECT_NE(h.fw.flags1 & FW_FLAGS1_SWITCH_UPGRADE, 0);
    // While an upload is active slot 0 is the ring's.
    h.fw.flags0 = FW_FLAGS0_UPLOAD_ACTIVE;
    // The fill pattern and the length serve as marks: the report that was stored a moment ago must
    // now leave both unchanged.
    std::memset(h.fw.slots[0].data, 0xAB, 64);
    h.fw.slots[0].length = 3932;
    ProcessSwitchUpgradeStatus(&h.link, Packet(4, report).data());
    EXPECT_EQ(h.fw.slots[0].length, 3932u);
    EXPECT_EQ(h.fw.slots[0].data[0], 0xAB);
}

TEST(FirmwareReports, VersionsAndLogLinesReachTheLog) {
    tavixtest::TempRoot root;
    tavixtest::LogSink sink;
    ASSERT_EQ(InitializeLog("sprockd", nullptr), 1);
    ReportHarness h;
    Bytes report(76, 0);
    spi::Put32(report.data(), 4, 1);  // current 1.0.15.0, extended part at 24 still 0
    spi::Put32(report.data(), 12, 15);
    ProcessVersionInfo(&h.link, Packet(3, report).data());
    // The extended part is a 16-bit value 24 bytes into the version, so at packet payload byte 28.
    // The first report had 0 there and logs nothing, this one logs the line, and the identical
    // third adds none.
    spi::Put16(report.data(), 4 + 24, 7);
    ProcessVersionInfo(&h.link, Packet(3, report).data());
    ProcessVersionInfo(&h.link, Packet(3, report).data());
    report[0] = 0x08;  // pending 2.0.0.0
    // The pending version starts at byte 36, 32 bytes after the current one.
    spi::Put32(report.data(), 36, 2);
    ProcessVersionInfo(&h.link, Packet(3, report).data());
    ProcessVersionInfo(&h.link, Packet(3, report).data());
    EXPECT_NE(h.fw.flags0 & FW_FLAGS0_PENDING_FIRMWARE, 0);
    EXPECT_EQ(h.fw.pendingVersion[0], 2u);

    Bytes lines;
    // The first character gives the severity and is cut off, even when it is no digit. The third
    // text holds conversion specifiers and must come through unchanged, which it would not if it
    // were used as a format string.
    for (const char* text : {"3board too warm", "xno digit", "5%s%n stays text"}) {
        lines.insert(lines.end(), text, text + std::strlen(text));
        lines.push_back(0);
    }
    // An empty string ends the list.
    lines.push_back(0);
    ProcessMcuLogMessages(&h.link, Packet(9, lines).data());
    Bytes unterminated(3940, 'A');  // runs to the end of the payload area
    unterminated[0] = '1';
    ProcessMcuLogMessages(&h.link, Packet(9, unterminated).data());

    // This was the last message sent, so waiting for it first lets the loop below look at the
    // earlier ones too. 400 is far less than the 3939 letters sent, as the record holds just the
    // beginning.
    ASSERT_TRUE(sink.waitForText(std::string(400, 'A'))) << "cut by the record's size";
    int current = 0, pending = 0;
    // -1 stands for a line that was not seen, which is the expected end for the one without a
    // digit.
    int warnLine = -1, plainLine = -1, formatLine = -1;
    for (const auto& r : sink.records()) {
        std::string t = r.text();
        // Compares the beginning only, since the extended part follows the four numbers.
        if (t.rfind("Current extended version: 1.0.15.0", 0) == 0) ++current;
        if (t.rfind("Pending extended version: 2.0.0.0", 0) == 0) ++pending;
        if (t == "board too warm") warnLine = r.record.severity;
        if (t == "no digit") plainLine = r.record.severity;
        if (t == "%s%n stays text") formatLine = r.record.severity;
    }
    EXPECT_EQ(current, 1) << "logged once, at the first report with an extended part at 24";
    EXPECT_EQ(pending, 1) << "logged when the pending bit comes, not while it stays";
    EXPECT_EQ(warnLine, LOG_SEV_WARN);
    EXPECT_EQ(plainLine, -1) << "severity 0 is DEBUG, which goes nowhere";
    EXPECT_EQ(formatLine, LOG_SEV_FATAL);
}

/* ---- the status page's reply ---- */

TEST(StatusPage, EachStateGivesItsBody) {
    // The rows cover the borders of the reply. 300000000 times 100 does not fit 32 bits yet must
    // give 50%, a total of 0 must give 0% without a division, and unknown codes leave empty words
    // with the space between them. A finished update reports 1 of 1 whatever its counts are and
    // refreshes after 45 seconds instead of 3.
    struct Case {
        const char* name;
        uint8_t flags0, flags1;
        uint32_t target, phase, done, total;
        const char* text;
        const char* html;  // the paragraph
        const char* json;
        int refresh;
    } cases[] = {
        {"idle", 0, 0, 0, 0, 0, 0, "", "<p>Preparing system...</p>", "{\"msg\":\"\",\"d\":0,\"t\":0}", 3},
        {"running", FW_FLAGS0_HOST_UPDATE, 0, 2, 3, 300000000, 600000000, "OK",
         "<p>Upgrading software...</p><meter value=\"300000000\" min=\"0\" max=\"600000000\">50% complete</meter>",
         "{\"msg\":\"Upgrading software\",\"d\":300000000,\"t\":600000000}", 3},
        {"running, total 0", FW_FLAGS0_HOST_UPDATE, 0, 1, 1, 0, 0, "OK",
         "<p>Caching system...</p><meter value=\"0\" min=\"0\" max=\"0\">0% complete</meter>",
         "{\"msg\":\"Caching system\",\"d\":0,\"t\":0}", 3},
        {"unknown codes", FW_FLAGS0_HOST_UPDATE, 0, 3, 9, 1, 2, "OK",
         "<p> ...</p><meter value=\"1\" min=\"0\" max=\"2\">50% complete</meter>", "{\"msg\":\" \",\"d\":1,\"t\":2}", 3},
        {"done", FW_FLAGS0_HOST_UPDATE, FW_FLAGS1_DONE, 0, 0, 0, 0, "OK", "<p>Success. Rebooting...</p>",
         "{\"msg\":\"Success. Rebooting\",\"d\":1,\"t\":1}", 45},
        {"failed", FW_FLAGS0_HOST_UPDATE, FW_FLAGS1_DONE | FW_FLAGS1_FAILED, 1, 4, 0, 0, "Checksum Error",
         "<p>FAILED (Checksum Error)! Rebooting...</p>", "{\"msg\":\"FAILED (Checksum Error)! Rebooting\",\"d\":1,\"t\":1}",
         45},
        {"factory reset erasing", FW_FLAGS0_HOST_UPDATE | FW_FLAGS0_FACTORY_RESET, 0, 4, 2, 65536, 131072, "OK",
         "<p>Preparing user files...</p><meter value=\"65536\" min=\"0\" max=\"131072\">50% complete</meter>",
         "{\"msg\":\"Preparing user files\",\"d\":65536,\"t\":131072}", 3},
        {"the longest words and numbers", FW_FLAGS0_HOST_UPDATE, 0, 32, 3, 4294967295u, 4294967295u, "OK",
         "<p>Upgrading switch (1/2)...</p><meter value=\"4294967295\" min=\"0\" max=\"4294967295\">100% complete</meter>",
         "{\"msg\":\"Upgrading switch (1/2)\",\"d\":4294967295,\"t\":4294967295}", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FirmwareTransferShared fw{};
        fw.flags0 = c.flags0;
        fw.flags1 = c.flags1;
        FirmwareFlashStatus s{c.target, c.phase, c.done, c.total, {}};
        // Cuts a text that is too long and keeps the terminating zero.
        std::snprintf(s.text, sizeof s.text, "%s", c.text);
        std::memcpy(reinterpret_cast<uint8_t*>(&fw) + FIRMWARE_FLASH_STATUS_OFFSET, &s, sizeof s);
        char reply[kStatusReplySize];
        std::string title = (c.flags0 & FW_FLAGS0_FACTORY_RESET) ? "Factory Reset" : "Firmware Upgrade";
        std::string body = "<!DOCTYPE html><html><head><meta http-equiv=\"refresh\" content=\"" +
                           std::to_string(c.refresh) + "\"></head><body style=\"text-align: center\"><h2>" + title +
                           "</h2>" + c.html + "</body></html>";
        // The reply is built while the arguments are evaluated, so the buffer is filled before the
        // string copies it. The returned length sets how much is copied, so a wrong length fails
        // the comparison.
        std::string html(reply, BuildFirmwareStatusReply(&fw, StatusForm::Html, reply));
        EXPECT_EQ(html, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nCache-Control: no-cache\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body);
        // The buffer can be used again because html holds its own copy.
        std::string json(reply, BuildFirmwareStatusReply(&fw, StatusForm::Json, reply));
        EXPECT_EQ(json, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nCache-Control: no-cache\r\n"
                        "Access-Control-Allow-Origin: *\r\nContent-Length: " +
                            std::to_string(std::strlen(c.json)) + "\r\n\r\n" + c.json);
    }
}

}  // namespace
