// control.cpp - the board's control socket language, one line per request.
//
// A test sets the board's faults, ports, run state, identity and clock,
// chooses fault modes, asks for reports, and reads back what the host told the
// board. Every reply ends with "ok" or "error <text>" on a line of its own.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "board.h"

namespace sb {

namespace {

using Words = std::vector<std::string>;

// Accepts text only if the whole of it is a number no larger than max; out is untouched on
// failure. There is no lower bound, so callers that need at least 1 check for zero themselves. In
// base 16 a leading 0x is allowed.
bool ParseNumber(const std::string& text, int base, uint64_t max, uint64_t* out) {
    if (text.empty()) return false;
    // strtoull sets errno on overflow but never clears it, so an old error would otherwise refuse
    // a good number.
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, base);
    // The check for a minus sign is needed because strtoull accepts one and wraps the value: -1
    // would become the largest number.
    if (errno != 0 || *end != '\0' || v > max || text[0] == '-') return false;
    *out = v;
    return true;
}

// The length has to be exact: for count 2, "0aff" gives 0x0a and 0xff, while a shorter or longer
// text is refused before anything is written.
bool ParseHexBytes(const std::string& text, uint8_t* out, size_t count) {
    if (text.size() != count * 2) return false;
    for (size_t i = 0; i < count; ++i) {
        uint64_t v = 0;
        if (!ParseNumber(text.substr(2 * i, 2), 16, 0xFF, &v)) return false;
        out[i] = static_cast<uint8_t>(v);
    }
    return true;
}

// Only the exact words count; anything else leaves out alone, which lets Mode try its other forms.
bool ParseOnOff(const std::string& text, bool* out) {
    if (text == "on") *out = true;
    else if (text == "off") *out = false;
    else return false;
    return true;
}

// A body must end with its own newline, otherwise "ok" would not stand on a line of its own.
std::string Ok(std::string body = {}) { return body + "ok\n"; }
std::string Error(const char* text) { return std::string("error ") + text + "\n"; }

std::string Faults(Board& b, const Words& w) {
    uint64_t v = 0;
    // The request word itself is the first entry, so a size of 2 means one argument; the other
    // handlers count the same way.
    if (w.size() != 2 || !ParseNumber(w[1], 16, 0xFFFF, &v)) return Error("usage: faults <hex>");
    // The given value replaces the whole fault word: bits left out of it are cleared.
    b.faults = static_cast<uint16_t>(v);
    return Ok();
}

// Requests count ports from 1 and the board from 0, so "port 3 sfp 2 state 4" sets physical[2].
// Zero gets past ParseNumber, hence the separate checks on the port and the state.
std::string Port(Board& b, const Words& w) {
    uint64_t n = 0, sfp = 0, state = 0;
    if (w.size() != 6 || !ParseNumber(w[1], 10, spi::kPortCount, &n) || n == 0 || w[2] != "sfp" ||
        !ParseNumber(w[3], 10, 15, &sfp) || w[4] != "state" || !ParseNumber(w[5], 10, 9, &state) || state == 0)
        return Error("usage: port <1-24> sfp <0-15> state <1-9>");
    b.physical[n - 1] = PortPhysical{static_cast<uint8_t>(sfp), static_cast<uint8_t>(state)};
    return Ok();
}

std::string RunState(Board& b, const Words& w) {
    uint64_t v = 0;
    if (w.size() != 2 || !ParseNumber(w[1], 10, 0xFF, &v)) return Error("usage: runstate <n>");
    // The run state is kept as one byte of the capabilities, so a later "caps" request overwrites
    // it, and the reverse.
    b.capabilities[9] = static_cast<uint8_t>(v);
    return Ok();
}

std::string Capabilities(Board& b, const Words& w) {
    // The array's own size decides how many digits are wanted: twenty digits for ten bytes.
    if (w.size() != 2 || !ParseHexBytes(w[1], b.capabilities.data(), b.capabilities.size()))
        return Error("usage: caps <20 hex digits>");
    return Ok();
}

std::string BoardId(Board& b, const Words& w) {
    if (w.size() != 2 || !ParseHexBytes(w[1], b.boardId.data(), b.boardId.size()))
        return Error("usage: boardid <32 hex digits>");
    return Ok();
}

// The forms are tried one after another, and a request that fits none, or has a bad value, falls
// through to the usage error.
std::string Mode(Board& b, const Words& w) {
    uint64_t n = 0;
    if (w.size() == 3 && w[1] == "late" && ParseOnOff(w[2], &b.modes.lateAck)) return Ok();
    if (w.size() == 3 && w[1] == "silent" && ParseOnOff(w[2], &b.modes.silent)) return Ok();
    if (w.size() == 3 && w[1] == "damage" && ParseNumber(w[2], 10, 1000000, &n)) {
        b.modes.damageEvery = static_cast<uint32_t>(n);
        return Ok();
    }
    if (w.size() == 3 && w[1] == "rejecttx" && ParseNumber(w[2], 10, 1000000, &n)) {
        b.modes.rejectTxEvery = static_cast<uint32_t>(n);
        return Ok();
    }
    if (w.size() == 2 && w[1] == "status1") {
        // This one has no off form; the request can only set it.
        b.modes.status1Next = true;
        return Ok();
    }
    return Error("usage: mode late|silent on|off, mode damage|rejecttx <n>, mode status1");
}

// This handler also takes the raw line, because splitting it into words loses the spacing of the
// log text.
std::string Reports(Board& b, const Words& w, std::string_view line) {
    if (w.size() == 2 && w[1] == "factory-reset") {
        QueueReport(b, spi::SPI_RX_FACTORY_RESET, {});
        return Ok();
    }
    uint64_t severity = 0;
    // At least four words means that some text follows the severity, so the start worked out below
    // lies within the line.
    if (w.size() >= 4 && w[1] == "log" && ParseNumber(w[2], 10, 5, &severity)) {
        // The text is the rest of the line after the severity, as typed.
        size_t at = line.find(w[2], line.find("log") + 3) + w[2].size() + 1;
        // For "report log 3 disk  full" the search begins after "log" at 10, finds the severity at
        // 11 and starts the text at 13, so both spaces between the words survive.
        QueueLogLine(b, static_cast<int>(severity), line.substr(at));
        return Ok();
    }
    return Error("usage: report factory-reset, report log <0-5> <text>");
}

std::string Feed(Board& b, const Words& w) {
    uint64_t port = 0;
    if (w.size() != 3 || !ParseNumber(w[1], 10, spi::kPortCount, &port) || port == 0)
        return Error("usage: feed <1-24> <capture file>");
    std::vector<CapturedFrame> frames;
    std::string why;
    // The whole file is read before a frame is fed, so an unreadable capture leaves the traffic
    // counts unchanged.
    if (!ReadCaptureFile(w[2], frames, &why)) return Error(why.c_str());
    // One layout serves all the frames, since nothing in the loop changes the board's ports or
    // programs.
    TrafficLayout layout = BoardTrafficLayout(b);
    for (const CapturedFrame& f : frames) {
        TrafficFrame frame{f.bytes, 0, f.timeNs};
        // Feeding stops at the first frame refused; those before it have already been fed.
        if (!FeedFrame(b.traffic, layout, port - 1, frame, &why)) return Error(why.c_str());
    }
    return Ok("fed " + std::to_string(frames.size()) + "\n");
}

// Listing leaves the recorded commands in place; only "commands clear" empties them.
std::string Commands(Board& b, const Words& w) {
    if (w.size() == 2 && w[1] == "clear") {
        b.commands.clear();
        return Ok();
    }
    if (w.size() != 1) return Error("usage: commands [clear]");
    std::string out;
    for (const std::string& c : b.commands) out += c + "\n";
    return Ok(out);
}

// Moves the board's clock by a signed number of milliseconds, as if it had
// drifted: the pulses keep their rhythm.
std::string Clock(Board& b, const Words& w) {
    // A hundred years of 365 days is about 3.15e12 ms, or 3.15e18 ns, which still fits the signed
    // 64-bit value below.
    constexpr uint64_t kMaxMs = 100ull * 365 * 86400 * 1000;
    uint64_t ms = 0;
    // The sign is taken off here because ParseNumber refuses one: "clock -1500" parses 1500 and
    // moves the clock by -1,500,000,000 ns. A second minus is still refused.
    const bool back = w.size() == 2 && !w[1].empty() && w[1][0] == '-';
    if (w.size() != 2 || !ParseNumber(back ? w[1].substr(1) : w[1], 10, kMaxMs, &ms))
        return Error("usage: clock <milliseconds, may be negative>");
    const int64_t ns = static_cast<int64_t>(ms) * 1000000;
    MoveBoardClock(b, back ? -ns : ns);
    return Ok();
}

std::string Status(Board& b, const Words&) {
    char line[256];
    std::snprintf(line, sizeof line,
                  "expected=%u received=%" PRIu64 " sent=%" PRIu64 " ready=%u answering=%d clock=%" PRIu64
                  " restart=%u restarts=%u\n",
                  b.expected, b.received, b.sent, b.hostReady, BoardIsAnswering(b) ? 1 : 0, b.clockNs, b.restartLeft,
                  b.restarts);
    return Ok(line);
}

// The handler is a plain function pointer, so the lambdas in the table cannot capture anything;
// the board and the request reach them as arguments.
struct ControlRow {
    const char* word;
    std::string (*handler)(Board& b, const Words& w, std::string_view line);
};

// A new request needs a row here and a handler. Reports has the full signature and is listed
// directly; the others are wrapped to drop the arguments they do not use.
const ControlRow kControlTable[] = {
    {"faults", [](Board& b, const Words& w, std::string_view) { return Faults(b, w); }},
    {"port", [](Board& b, const Words& w, std::string_view) { return Port(b, w); }},
    {"runstate", [](Board& b, const Words& w, std::string_view) { return RunState(b, w); }},
    {"caps", [](Board& b, const Words& w, std::string_view) { return Capabilities(b, w); }},
    {"boardid", [](Board& b, const Words& w, std::string_view) { return BoardId(b, w); }},
    {"mode", [](Board& b, const Words& w, std::string_view) { return Mode(b, w); }},
    {"report", Reports},
    {"feed", [](Board& b, const Words& w, std::string_view) { return Feed(b, w); }},
    {"commands", [](Board& b, const Words& w, std::string_view) { return Commands(b, w); }},
    {"layout", [](Board& b, const Words&, std::string_view) { return Ok(DescribeLayout(b)); }},
    {"clock", [](Board& b, const Words& w, std::string_view) { return Clock(b, w); }},
    {"status", [](Board& b, const Words& w, std::string_view) { return Status(b, w); }},
};

}  // namespace

std::string BoardControl(Board& board, std::string_view line) {
    // Splitting at white space means extra blanks between words do not matter, and a line of
    // blanks counts as empty.
    Words words;
    std::istringstream in{std::string(line)};
    for (std::string word; in >> word;) words.push_back(word);
    if (words.empty()) return Error("empty request");
    // The first word must match a row exactly, case included. Checking the remaining words is left
    // to the handler.
    for (const ControlRow& row : kControlTable)
        if (words[0] == row.word) return row.handler(board, words, line);
    return Error("unknown request");
}

}  // namespace sb
