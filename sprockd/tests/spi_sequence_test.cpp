// spi_sequence_test.cpp - the sequence and repeat rules as a table of exchanges.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "spi_sequence.h"

namespace {

// Drives ApplySpiSequenceRules through scripted exchanges and compares both its verdict and the
// whole state after each one. A case builds its starting state with Make, then feeds its steps in
// order to that same state, so each step begins where the one before ended. Show turns the actual
// and the expected state into text for the comparison. A second test checks OlderSpiBuffer by
// itself, including equal sequences and the wrap from 255 to 0.
constexpr uint8_t A = 0, B = 1;
constexpr auto P = SpiSequenceVerdict::Process;
constexpr auto I = SpiSequenceVerdict::Ignore;

struct Seq {
    // In the exchange table the two sequences are equal or one step apart, counting 255 to 0 as
    // one step.
    uint8_t a, b;        // sequences of buffers A and B
    uint8_t t;           // current buffer
    // Processing a packet moves this on by one, modulo 256. An ack equal to it is not enough by
    // itself: with A=10, B=11, T=A and E=11, an ack of 11 is ignored and just moves T to B.
    uint8_t e;           // expected
    // These defaults also apply to expected states, so a flag or run left out of a row is checked
    // to be false or 0, not skipped.
    bool repA = false, repB = false;
    // Length of the run of acks one away from the current buffer's sequence, in either direction.
    // From a run of 4 with T at 41, an ack of 40 makes it 5 and switches T to the buffer holding
    // 40; the next ack, 41, makes it 6 without switching back. An ack of 0 against 255 resets it
    // to 0.
    uint8_t offByOne = 0;
    bool first = false;
};

SpiSequenceState Make(const Seq& s) {
    SpiSequenceState st{};
    st.seq[0] = s.a;
    st.seq[1] = s.b;
    st.repeat[0] = s.repA;
    st.repeat[1] = s.repB;
    st.current = s.t;
    st.expected = s.e;
    st.firstPacket = s.first;
    st.offByOne = s.offByOne;
    return st;
}

// Prints every field that Make sets. A new state field must be added to both, or a wrong value in
// it would pass unnoticed.
std::string Show(const SpiSequenceState& s) {
    char buf[120];
    std::snprintf(buf, sizeof buf, "A=%u%s B=%u%s T=%c E=%u first=%d run=%u", s.seq[0], s.repeat[0] ? "R" : "",
                  s.seq[1], s.repeat[1] ? "R" : "", s.current == 0 ? 'A' : 'B', s.expected, s.firstPacket,
                  s.offByOne);
    return buf;
}

struct Rx {
    bool accepted;
    uint8_t ack;
    bool mcuRepeat;
};

struct Step {
    Rx rx;
    SpiSequenceVerdict verdict;
    Seq after;
};

struct Case {
    const char* name;
    Seq start;
    std::vector<Step> steps;
};

const Rx Good(uint8_t ack) { return {true, ack, false}; }
// The ack of 0 can equal E, as in the unaccepted first packet row, where the verdict is still
// Ignore because accepted is false.
const Rx Damaged() { return {false, 0, false}; }
// A repeat request outranks a matching ack: with E=12, an ack of 12 carrying the request is
// ignored and the older buffer becomes current.
const Rx McuRepeat(uint8_t ack) { return {true, ack, true}; }

const std::vector<Case>& Cases() {
    static const std::vector<Case> cases = {
        {"first packet in step is processed; the tie goes to B",
         {0, 0, A, 0, false, false, 0, true},
         {{Good(0), P, {0, 1, B, 1}}}},
        {"first packet naming 37 adopts the MCU's numbering",
         {0, 0, A, 0, false, false, 0, true},
         {{Good(37), I, {37, 37, A, 37}}, {Good(37), P, {37, 38, B, 38}}}},
        {"an unaccepted first packet keeps the first-packet flag",
         {0, 0, A, 0, false, false, 0, true},
         {{Damaged(), I, {0, 0, A, 0, true, false, 0, true}}, {Good(9), I, {9, 9, A, 9, true}}}},  // the repeat request stays for rule 5
        {"in step: the older buffer takes the next sequence",
         {10, 11, B, 11},
         {{Good(11), P, {12, 11, A, 12}}, {Good(12), P, {12, 13, B, 13}}}},
        {"255 is followed by 0, and the older of 255 and 0 is 255",
         {254, 255, B, 255},
         {{Good(255), P, {0, 255, A, 0}}, {Good(0), P, {0, 1, B, 1}}}},
        {"a damaged packet after 10: 10 goes again asking for a repeat, then the ack decides",
         {10, 11, B, 11},
         {{Damaged(), I, {10, 11, A, 11, true, false}},
          {Good(12), I, {10, 11, A, 11}},  // rule 5: the repeat request is answered
          {Good(11), I, {10, 11, B, 11, false, false, 1}},  // rule 6: T moves to the buffer the MCU names
          {Good(11), P, {12, 11, A, 12}}}},
        {"the MCU asks for a repeat: the older buffer goes, without a request of its own",
         {12, 11, A, 12, false, true},
         {{McuRepeat(12), I, {12, 11, B, 12}}, {Good(12), I, {12, 11, A, 12, false, false, 1}}}},
        {"rule 6: T not newest and named by the ack moves to the buffer holding E",
         {5, 6, A, 6},
         {{Good(5), I, {5, 6, B, 6}}}},
        {"rule 6: T not newest, the ack names neither buffer: T stays",
         {5, 6, A, 6},
         {{Good(9), I, {5, 6, A, 6}}}},
        {"rule 7: the ack is not yet E",
         {6, 7, B, 7},
         {{Good(6), I, {6, 7, B, 7, false, false, 1}}, {Good(7), P, {8, 7, A, 8}}}},
        {"an MCU that acknowledges one exchange late: every packet twice, the run goes 1 0 1 0",
         {20, 21, B, 21},
         {{Good(20), I, {20, 21, B, 21, false, false, 1}},
          {Good(21), P, {22, 21, A, 22}},
          {Good(21), I, {22, 21, A, 22, false, false, 1}},
          {Good(22), P, {22, 23, B, 23}}}},
        {"five acks of T + 1 in a row switch to that buffer; a sixth does not switch again",
         {30, 31, A, 31},
         {{Good(31), I, {30, 31, B, 31, false, false, 1}},  // rule 6 moves T to 31 at once
          {Good(32), I, {30, 31, B, 31, false, false, 2}},
          {Good(32), I, {30, 31, B, 31, false, false, 3}},
          {Good(32), I, {30, 31, B, 31, false, false, 4}},
          {Good(32), I, {30, 31, B, 31, false, false, 5}},  // the fifth: no buffer holds 32, T stays
          {Good(32), I, {30, 31, B, 31, false, false, 6}},
          {Good(31), P, {32, 31, A, 32}}}},
        {"the fifth off-by-one switches T to the buffer whose sequence is the ack",
         {40, 41, B, 41, false, false, 4},
         {{Good(40), I, {40, 41, A, 41, false, false, 5}}, {Good(41), I, {40, 41, A, 41, false, false, 6}}}},
        {"T + 1 is plain arithmetic: 255 + 1 is not 0",
         {254, 255, B, 255, false, false, 4},
         {{Good(0), I, {254, 255, B, 255}}}},
    };
    return cases;
}

TEST(SpiSequenceRules, Table) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        // Made once per case and never reset between steps, so after one mismatch the later
        // exchanges of that case may fail as a consequence.
        SpiSequenceState st = Make(c.start);
        int n = 0;
        for (const Step& step : c.steps) {
            SCOPED_TRACE("exchange " + std::to_string(++n));
            SpiSequenceVerdict v = ApplySpiSequenceRules(st, step.rx.accepted, step.rx.ack, step.rx.mcuRepeat);
            EXPECT_EQ(v, step.verdict);
            EXPECT_EQ(Show(st), Show(Make(step.after)));
        }
    }
}

TEST(SpiSequenceRules, OlderBuffer) {
    struct Row {
        uint8_t a, b;
        bool tieToB;
        uint8_t older;
    } rows[] = {
        {0, 255, false, B}, {255, 0, false, A}, {3, 4, false, A}, {4, 3, true, B},
        {7, 7, false, A},   {7, 7, true, B},    {1, 255, false, A},
    };
    for (const Row& r : rows) {
        SpiSequenceState st = Make({r.a, r.b, A, 0});
        EXPECT_EQ(OlderSpiBuffer(st, r.tieToB), r.older) << int(r.a) << "/" << int(r.b);
    }
}

}  // namespace
