// board.h - the switch board's MCU in software: its state and its core.
//
// The core is a pure function from one received exchange to the next answer
// (ExchangeBoard): no I/O, no clock. The program around it (main.cpp) moves
// bytes between the sockets and the core, calls BoardSecond once a second of
// the board's own clock, and runs the control socket through BoardControl.
// What the board chooses where the host leaves a behaviour open is written
// down in README.md.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "firmware_file.h"
#include "spi_packet.h"
#include "traffic.h"

namespace sb {

using Packet = std::array<uint8_t, spi::kPacketSize>;
using PortState = std::array<uint8_t, spi::kPortStateSize>;

inline constexpr uint64_t kSecondNs = 1000000000ull;
inline constexpr size_t kCountsReportSize = 736;
inline constexpr size_t kPortCountsSize = 30;
inline constexpr size_t kSysmonSize = 16;
inline constexpr size_t kSectionChunkMax = 3932;
inline constexpr size_t kUploadLimit = 64u << 20;  // the board's store for an uploaded file

// Checks one filter program (its used bytes, size field set to them) before
// the board accepts it; true when the filter engine can run it.
using FilterProgramCheck = bool (*)(const uint8_t* array, size_t length, std::string* why);
bool CheckFilterProgram(const uint8_t* array, size_t length, std::string* why);

// What a port looks like physically; the layout decides the rest.
struct PortPhysical {
    uint8_t sfpType = 1;    // fiber
    uint8_t linkState = 6;  // connected
};

struct InstalledLayout {
    bool present = false;
    uint8_t dedup = 0;
    uint8_t blockMask = 0;
    std::array<PortState, spi::kPortCount> ports{};
    std::vector<std::array<uint8_t, spi::kProcessorSize>> processors;
    // Filter arrays by program reference: the used bytes, size field set to them.
    std::map<uint32_t, std::vector<uint8_t>> programs;
};

// One report waiting to go out in a packet that answers nothing.
struct Report {
    uint32_t type;
    std::vector<uint8_t> payload;  // from byte 148
};

// The answer to one command: what the packet that answers it carries.
struct Answer {
    uint32_t type = 0;
    uint16_t status = spi::kStatusNone;
    std::vector<uint8_t> payload;  // from byte 148
    bool unchecked = false;        // sent with status 1 and broken checks
    bool restartAfter = false;     // the appliance restarts once this has gone out
};
struct FaultModes {
    bool lateAck = false;        // every answer goes out one exchange late
    uint32_t damageEvery = 0;    // every Nth packet sent has a broken CRC (0: never)
    uint32_t rejectTxEvery = 0;  // every Nth packet received counts as damaged (0: never)
    bool silent = false;         // no answers (the bus reads zeros) and no WS_SLAVE
    bool status1Next = false;    // the next command's answer: status 1, sync and CRC broken
};

struct Board {
    // Reported in every packet.
    std::array<uint8_t, spi::kRxBoardIdSize> boardId{};
    std::array<uint8_t, spi::kRxCapabilitiesSize> capabilities{};
    uint16_t faults = 0;
    std::array<PortPhysical, spi::kPortCount> physical{};

    // The link: the sequence number the board expects next and its answers to
    // the last packets it took, by sequence number (slot = sequence & 3).
    uint8_t expected = 0;
    struct Cached {
        bool valid = false;
        uint8_t sequence = 0;
        Answer answer;
    } answers[4];
    bool repeatNext = false;     // the last packet taken was damaged
    bool lastValid = false;      // lastSequence holds the previous packet's sequence
    uint8_t lastSequence = 0;
    uint64_t received = 0;  // exchanges that brought a TX packet
    uint64_t sent = 0;      // packets sent
    FaultModes modes;
    uint8_t hostReady = 0;  // the WS_READY line

    // Configuration received.
    uint8_t timeSource = 0;  // code as sent: 0 none, 1 NTP, 2 GPS, 3 IEEE-1588
    uint8_t groupId = 0;
    uint8_t boxId = 0;
    uint8_t powerState = 2;
    uint16_t hostBuild = 0;
    InstalledLayout layout;
    std::map<uint32_t, std::vector<uint8_t>> pendingPrograms;  // 0x82 since the last 0x81
    FilterProgramCheck programCheck = CheckFilterProgram;

    // The board's own clock: nanoseconds since 2000-01-01 00:00:00 UTC at its
    // last pulse. An absolute time from the host is the time of the next
    // pulse: it waits here until then.
    uint64_t clockNs = 0;
    bool clockPending = false;
    uint64_t pendingClockNs = 0;

    // Firmware.
    VersionRecord current{};
    std::vector<uint8_t> upload;
    bool uploading = false;
    uint32_t verifySecondsLeft = 0;  // verification still running
    bool verifiedCorrupt = false;
    bool pendingValid = false;
    FirmwareImage pending;
    struct SectionStream {
        bool active = false;
        int section = 0;  // 0 kernel, 1 root file system, 2 all sent
        bool headerSent = false;
        size_t offset = 0;
    } stream;
    struct Upgrade {
        bool running = false;
        uint32_t secondsDone = 0;
        uint64_t startNs = 0;
    } upgrade;

    // A reboot, factory reset or finished upgrade restarts the appliance: the
    // board is silent for restartSeconds and then starts afresh.
    uint32_t restartSeconds = 5;
    uint32_t restartLeft = 0;        // seconds of silence still to come
    uint32_t restarts = 0;           // restarts begun since the board started
    bool restartWhenDrained = false; // restart once every queued report has gone out
    bool restartClearsStore = false; // a factory reset forgets the stored firmware

    // Frames fed to the network ports and what the ports counted of them.
    Traffic traffic;
    uint64_t countsSinceNs = 0;  // the board's clock when the last counts report was taken

    // Reports waiting; the counts and clock reports are kept one deep. When
    // both wait, the one that fell due first goes first: a board whose
    // seconds pass faster than the host takes packets sends both in turn.
    std::deque<Report> reports;
    bool countsDue = false;
    bool clockDue = false;
    uint64_t countsDueOrder = 0;  // when each fell due, in dueEvents
    uint64_t clockDueOrder = 0;
    uint64_t dueEvents = 0;

    // What the host told the board, one decoded line per command.
    std::vector<std::string> commands;
};

// A board at power-on with its clock at clockNs.
void InitBoard(Board& board, uint64_t clockNs);

// One exchange: rx gets what the board sends (zeros while it is silent or
// restarting), then the board takes tx. As on the real bus, the host's header
// arrives before the board's ack byte goes out, so the ack and the answer in
// rx follow the sequence number of tx.
void ExchangeBoard(Board& board, const uint8_t* tx, uint8_t* rx);

// Whether the board raises WS_SLAVE after an exchange and pulses WS_PPS.
bool BoardIsAnswering(const Board& board);

// One second of the board's own clock, at its pulse: the clock moves on (or
// takes the absolute time the host sent), the counts report falls due,
// verification, upgrade and restart advance.
void BoardSecond(Board& board);
// Half-way through the board's second: the clock report falls due, naming
// the time of the next pulse. Taken then, it names a time the host sent at
// the last pulse, and it reaches the host before the pulse it names.
void BoardHalfSecond(Board& board);
// Moves the board's clock (and a pending absolute time) by ns.
void MoveBoardClock(Board& board, int64_t ns);

// One line of the control socket; returns the reply, ending in "ok\n" or
// "error <text>\n".
std::string BoardControl(Board& board, std::string_view line);

// Internal steps shared by the core's files.
void TakeHostPacket(Board& board, const uint8_t* tx);
void QueueReport(Board& board, uint32_t type, std::vector<uint8_t> payload);
// Takes the report that goes out next, if any: queued reports first, then the
// clock and counts reports, then the host sections after an apply.
bool NextReport(Board& board, Report* report);
void QueueVersionReport(Board& board);
void QueueLogLine(Board& board, int severity, std::string_view text);
PortState ReportedPortState(const Board& board, size_t port);
std::string DescribeLayout(const Board& board);
// The running layout as the frame path sees it.
TrafficLayout BoardTrafficLayout(const Board& board);

// Carries out one command packet (the handler table) and says how to answer.
Answer RunHostCommand(Board& board, const uint8_t* tx);

}  // namespace sb
