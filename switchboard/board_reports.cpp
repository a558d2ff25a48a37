// board_reports.cpp - the reports the board sends and what its own clock drives.
//
// Reports go out in packets that answer nothing. Discrete reports (versions,
// upgrade progress, log lines, the factory-reset request) wait in a queue;
// the counts and clock reports are kept one deep, the newest replacing one
// not yet sent; host sections after an apply are cut into chunks as they go.
#include <openssl/evp.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "board.h"

namespace sb {

namespace {

// QueueReport holds the queue to this many entries by dropping the oldest, so a burst loses its
// earliest reports and not its latest.
constexpr size_t kReportQueueLimit = 64;
// The last field is a 4-byte count at offset 72, which makes 76.
constexpr size_t kVersionReportSize = 76;
// The last field is the 8-byte start time at offset 14, which makes 22.
constexpr size_t kUpgradeReportSize = 22;
// A section's header chunk ends with its 20-byte digest at this offset, so that chunk is 288 bytes
// long.
constexpr size_t kSectionHeaderDigest = 268;
// QueueVersionReport subtracts verifySecondsLeft from this in unsigned arithmetic, so a
// verification must not start with more seconds than this.
constexpr uint32_t kVerifySeconds = 3;
// Three stages of three steps give nine one-second progress reports; the tenth second completes
// the upgrade.
constexpr uint32_t kUpgradeStages = 3, kUpgradeSteps = 3;

// System monitor readings of a healthy board: degrees Celsius, millivolts and
// milliamperes.
constexpr uint16_t kSysmon[8] = {45, 1000, 1800, 12000, 1500, 3300, 2500, 1500};

// The counts of the interval since the last report; they start again at zero.
std::vector<uint8_t> CountsReport(Board& b) {
    std::vector<uint8_t> p(kCountsReportSize, 0);
    // The eight readings fill the first 16 bytes of the payload, two bytes each.
    for (size_t i = 0; i < 8; ++i) spi::Put16(p.data(), 2 * i, kSysmon[i]);
    // The clock can be moved back past the start of the interval; one second then stands in, so
    // the interval is never zero or wrapped.
    uint64_t interval = b.clockNs > b.countsSinceNs ? b.clockNs - b.countsSinceNs : kSecondNs;
    TakePortCounts(b.traffic, BoardTrafficLayout(b), p.data(), interval);
    // The interval restarts when a report is built, not when it falls due. If one report waits
    // through two seconds, the next one taken covers both.
    b.countsSinceNs = b.clockNs;
    return p;
}

// The clock report names the board's time at its next WS_PPS pulse.
std::vector<uint8_t> ClockReport(const Board& b) {
    // The spi offsets count from the start of the packet, so kRxPayload is taken off each; the
    // payload ends right after the 8-byte time.
    std::vector<uint8_t> p(spi::kRxTimeValue + 8 - spi::kRxPayload, 0);
    p[spi::kRxTimeFlags - spi::kRxPayload] = spi::kRxTimePresent;
    // This has to be the same choice BoardSecond makes at the pulse, or the host would be told a
    // time the board never takes.
    const uint64_t next = b.clockPending ? b.pendingClockNs : b.clockNs + kSecondNs;
    spi::Put64(p.data(), spi::kRxTimeValue - spi::kRxPayload, next);
    return p;
}

std::array<uint8_t, 20> Sha1(const std::vector<uint8_t>& data) {
    std::array<uint8_t, 20> d{};
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), d.data(), &n, EVP_sha1(), nullptr);
    return d;
}

// The next chunk of the host sections: for each present section a header
// chunk, then data chunks, the last one marked; type 6 when all are sent.
bool NextSectionChunk(Board& b, Report* out) {
    // Each call yields one chunk and records in b.stream where to go on. An image of
    // kSectionChunkMax + 1 bytes takes three calls: the header, a full 0x02 chunk, then a 0x82
    // chunk with the last byte. The images are read from b.pending on each call, so the offset
    // holds only for the image that is there now.
    Board::SectionStream& s = b.stream;
    while (s.section < 2) {
        const std::vector<uint8_t>& image = s.section == 0 ? b.pending.kernel : b.pending.rootfs;
        uint16_t sectionId = s.section == 0 ? 2 : 3;
        // An empty image gets no header at all. The move to the next section also clears
        // headerSent and offset, so that section starts with its own header.
        if (image.empty() || (s.headerSent && s.offset >= image.size())) {
            s = Board::SectionStream{true, s.section + 1, false, 0};
            continue;
        }
        // Both kinds of chunk share this 8-byte start: the kind, the section id at 1 and the data
        // length at 3. The length stays zero in a header chunk, which carries the whole image size
        // at 8 instead.
        std::vector<uint8_t> p(8, 0);
        spi::Put16(p.data(), 1, sectionId);
        if (!s.headerSent) {
            p.resize(kSectionHeaderDigest + 20, 0);
            p[0] = 0x01;
            spi::Put32(p.data(), 8, static_cast<uint32_t>(image.size()));
            std::array<uint8_t, 20> digest = Sha1(image);
            std::memcpy(p.data() + kSectionHeaderDigest, digest.data(), digest.size());
            s.headerSent = true;
        } else {
            size_t n = std::min(kSectionChunkMax, image.size() - s.offset);
            bool last = s.offset + n == image.size();
            p[0] = last ? 0x82 : 0x02;
            spi::Put16(p.data(), 3, static_cast<uint16_t>(n));
            p.insert(p.end(), image.begin() + static_cast<long>(s.offset),
                     image.begin() + static_cast<long>(s.offset + n));
            s.offset += n;
        }
        *out = Report{spi::SPI_RX_HOST_SECTION, std::move(p)};
        return true;
    }
    // Cleared before the closing report goes out, so that report is sent once. With both images
    // empty it is the first and only report of the stream.
    s.active = false;
    *out = Report{spi::SPI_RX_HOST_SECTIONS_DONE, {}};
    return true;
}

// Bytes done are worked out within one stage, so the figure starts over with each stage: for an
// image of 1000 bytes, steps 1, 2 and 3 report 333, 666 and 1000.
void QueueUpgradeReport(Board& b, uint8_t flags, uint16_t stage, uint16_t step) {
    std::vector<uint8_t> p(kUpgradeReportSize, 0);
    // An empty switch image counts as one byte, so the total is never zero.
    uint32_t total = static_cast<uint32_t>(std::max<size_t>(b.pending.switchImage.size(), 1));
    p[0] = flags;
    spi::Put16(p.data(), 2, stage);
    spi::Put16(p.data(), 4, step);
    // The product is taken in 64 bits because the total times the step can exceed 32.
    spi::Put32(p.data(), 6, static_cast<uint32_t>(static_cast<uint64_t>(total) * step / kUpgradeSteps));
    spi::Put32(p.data(), 10, total);
    spi::Put64(p.data(), 14, b.upgrade.startNs);
    QueueReport(b, spi::SPI_RX_UPGRADE, std::move(p));
}

// Runs once per board second. Starting from 3 seconds left, the first two calls report progress
// and the third parses the upload and reports the outcome.
void AdvanceVerification(Board& b) {
    if (b.verifySecondsLeft == 0) return;
    if (--b.verifySecondsLeft > 0) {
        QueueVersionReport(b);
        return;
    }
    std::string why;
    FirmwareImage image;
    // The file is parsed into a local image, so a refused upload leaves an earlier pending image
    // and its valid flag as they were.
    if (ParseFirmwareFile(b.upload, &image, &why)) {
        b.pending = std::move(image);
        b.pendingValid = true;
    } else {
        b.verifiedCorrupt = true;
        QueueLogLine(b, 4, "Uploaded firmware file refused: " + why);
    }
    b.upload.clear();
    // The report is built from the board's flags at this moment, so verifiedCorrupt has to be set
    // before this call and cleared only after it.
    QueueVersionReport(b);
    b.verifiedCorrupt = false;  // reported once
}

void AdvanceUpgrade(Board& b) {
    if (!b.upgrade.running) return;
    // n is the count before this second. For n = 4 the report says stage 5, step 2; n = 8 gives
    // stage 6, step 3, and n = 9 falls through to completion.
    uint32_t n = b.upgrade.secondsDone++;
    if (n < kUpgradeStages * kUpgradeSteps) {
        QueueUpgradeReport(b, 0x04, static_cast<uint16_t>(4 + n / kUpgradeSteps),
                           static_cast<uint16_t>(1 + n % kUpgradeSteps));
        return;
    }
    // Done: the new firmware runs from now on, and the appliance restarts.
    QueueUpgradeReport(b, 0x01, 6, kUpgradeSteps);
    // The final report is queued before the pending image is dropped, because its total comes from
    // that image's size.
    b.upgrade.running = false;
    b.current = b.pending.version;
    b.pending = FirmwareImage{};
    b.pendingValid = false;
    // Queued after the swap, so it names the new version as current and nothing as pending.
    QueueVersionReport(b);
    QueueLogLine(b, 1, "Switch board firmware upgraded");
    b.restartWhenDrained = true;  // the reports above go out first
}

// Sets the board up afresh but carries over the clock, the running version and, unless
// restartClearsStore is set, the pending firmware. These are taken out before InitBoard and put
// back after it.
void RestartBoard(Board& b) {
    VersionRecord current = b.current;
    bool keepStore = !b.restartClearsStore;
    FirmwareImage pending = keepStore ? std::move(b.pending) : FirmwareImage{};
    bool pendingValid = keepStore && b.pendingValid;
    InitBoard(b, b.clockNs);
    b.current = current;
    b.pending = std::move(pending);
    b.pendingValid = pendingValid;
}

}  // namespace

void QueueReport(Board& b, uint32_t type, std::vector<uint8_t> payload) {
    // With 64 reports waiting, the first is dropped and the new one takes the last place.
    if (b.reports.size() >= kReportQueueLimit) b.reports.pop_front();
    b.reports.push_back(Report{type, std::move(payload)});
}

// The first byte gathers the state: 0x09 for a valid pending image, 0x02 while verifying, 0x04 for
// a refused file. A pending image during a new verification gives 0x0B.
void QueueVersionReport(Board& b) {
    std::vector<uint8_t> p(kVersionReportSize, 0);
    bool verifying = b.verifySecondsLeft > 0;
    p[0] = static_cast<uint8_t>((b.pendingValid ? 0x09 : 0) | (verifying ? 0x02 : 0) | (b.verifiedCorrupt ? 0x04 : 0));
    p[2] = 1;  // board revision
    // The running version starts at 4, the pending one at 36 and the progress at 68, so a version
    // record has at most 32 bytes of room.
    std::memcpy(p.data() + 4, b.current.data(), b.current.size());
    if (b.pendingValid) std::memcpy(p.data() + 36, b.pending.version.data(), kVersionRecordSize);
    if (verifying) {
        // Units: KiB of the uploaded file.
        uint32_t total = static_cast<uint32_t>((b.upload.size() + 1023) / 1024);
        // An upload of 3000 bytes rounds up to 3 KiB; with two seconds left this reports 1 of 3,
        // with one second left 2 of 3.
        spi::Put32(p.data(), 68, total * (kVerifySeconds - b.verifySecondsLeft) / kVerifySeconds);
        spi::Put32(p.data(), 72, total);
    }
    QueueReport(b, spi::SPI_RX_VERSIONS, std::move(p));
}

void QueueLogLine(Board& b, int severity, std::string_view text) {
    std::vector<uint8_t> p;
    // A severity outside 0 to 5 is sent as '0'.
    p.push_back(static_cast<uint8_t>('0' + (severity < 0 || severity > 5 ? 0 : severity)));
    // Three bytes are held back for the severity digit and the two closing zeros; longer text is
    // cut to fit.
    size_t room = spi::kRxCrc - spi::kRxPayload - 3;
    p.insert(p.end(), text.begin(), text.begin() + static_cast<long>(std::min(text.size(), room)));
    p.push_back(0);
    p.push_back(0);  // the empty string that ends the run
    QueueReport(b, spi::SPI_RX_LOG, std::move(p));
}

// Queued reports go first, then the clock or counts report, then section chunks, which therefore
// move only when nothing else waits. When nothing is due, out is left untouched.
bool NextReport(Board& b, Report* out) {
    if (!b.reports.empty()) {
        *out = std::move(b.reports.front());
        b.reports.pop_front();
        return true;
    }
    // The order numbers come from one counter, so the report that fell due first wins. Its
    // contents are built only now and so are current when it leaves.
    if (b.clockDue && (!b.countsDue || b.clockDueOrder < b.countsDueOrder)) {
        b.clockDue = false;
        *out = Report{spi::SPI_RX_TIME, ClockReport(b)};
        return true;
    }
    if (b.countsDue) {
        b.countsDue = false;
        *out = Report{spi::SPI_RX_COUNTS, CountsReport(b)};
        return true;
    }
    if (b.stream.active) return NextSectionChunk(b, out);
    return false;
}

void BoardSecond(Board& b) {
    // A pending clock replaces the usual step of one second and is used up by this pulse.
    b.clockNs = b.clockPending ? b.pendingClockNs : b.clockNs + kSecondNs;
    b.clockPending = false;
    // While the board restarts only its clock runs: no counts fall due, and verification and
    // upgrade stand still.
    if (b.restartLeft > 0) {
        if (--b.restartLeft == 0) RestartBoard(b);
        return;
    }
    // A report still waiting keeps its earlier number, so it does not lose its turn to the clock
    // report.
    if (!b.countsDue) b.countsDueOrder = ++b.dueEvents;
    b.countsDue = true;
    AdvanceVerification(b);
    AdvanceUpgrade(b);
}

void BoardHalfSecond(Board& b) {
    if (b.restartLeft != 0) return;
    // Takes its number from the same counter as BoardSecond, which is what lets NextReport compare
    // the two.
    if (!b.clockDue) b.clockDueOrder = ++b.dueEvents;
    b.clockDue = true;
}

void MoveBoardClock(Board& b, int64_t ns) {
    b.clockNs = static_cast<uint64_t>(static_cast<int64_t>(b.clockNs) + ns);
    // A pending time is shifted too, otherwise the next pulse would undo the move.
    if (b.clockPending) b.pendingClockNs = static_cast<uint64_t>(static_cast<int64_t>(b.pendingClockNs) + ns);
}

// Port is a zero-based index. The second byte carries the state in its high half and the SFP type
// in its low half: type 2 with link state 4 gives 0x42. The fourth byte stays zero.
PortState ReportedPortState(const Board& b, size_t port) {
    const PortPhysical& phys = b.physical[port];
    PortState s{};
    uint8_t state = 1;  // disabled until a layout configures the port
    if (b.layout.present) {
        const PortState& l = b.layout.ports[port];
        s[0] = l[0];
        s[2] = l[2] & 0x01;
        // A port the layout holds at state 1 stays disabled whatever its link does. Otherwise SFP
        // type 15 overrides the link state with 3.
        if ((l[1] >> 4) != 1) state = phys.sfpType == 15 ? 3 : phys.linkState;
    } else {
        s[0] = 0x10;  // network port, 1 Gbps
    }
    s[1] = static_cast<uint8_t>((phys.sfpType & 0x0F) | (state << 4));
    return s;
}

// The result points at the board's own programs, so it must be used before the board's layout
// changes or goes away.
TrafficLayout BoardTrafficLayout(const Board& b) {
    TrafficLayout l;
    for (size_t i = 0; i < spi::kPortCount; ++i) l.ports[i] = ReportedPortState(b, i);
    l.processors = b.layout.processors;
    l.programs = &b.layout.programs;
    return l;
}

// Ports are numbered from 1 as in the control requests, processors from 0 as they are indexed.
std::string DescribeLayout(const Board& b) {
    const InstalledLayout& l = b.layout;
    if (!l.present) return "layout none\n";
    std::string out;
    char line[160];
    std::snprintf(line, sizeof line, "layout dedup=0x%02x blockmask=0x%02x processors=%zu programs=%zu\n", l.dedup,
                  l.blockMask, l.processors.size(), l.programs.size());
    out += line;
    for (size_t i = 0; i < spi::kPortCount; ++i) {
        const PortState& p = l.ports[i];
        std::snprintf(line, sizeof line, "port %zu %02x %02x %02x %02x\n", i + 1, p[0], p[1], p[2], p[3]);
        out += line;
    }
    for (size_t i = 0; i < l.processors.size(); ++i) {
        const auto& p = l.processors[i];
        std::snprintf(line, sizeof line, "processor %zu id=%u ref=0x%04x options=%02x%02x%02x in=0x%08" PRIx32
                      " out=0x%08" PRIx32 "\n",
                      i, spi::Get16(p.data(), 0), spi::Get16(p.data(), 2), p[4], p[5], p[6], spi::Get32(p.data(), 8),
                      spi::Get32(p.data(), 12));
        out += line;
    }
    for (const auto& [reference, array] : l.programs) {
        std::snprintf(line, sizeof line, "program 0x%04" PRIx32 " length=%zu\n", reference, array.size());
        out += line;
    }
    return out;
}

}  // namespace sb
