// spi_protocol_test.cpp - the daemon's exchange steps against the board's core,
// in one process, with packets damaged on the way in either direction.
//
// Every command must complete exactly once with the board's status, every
// report must be handed on exactly once, and the link must keep moving.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "board.h"
#include "spi_link_internal.h"
#include "spi_test_util.h"

namespace {

int g_completed[64];
uint16_t g_statuses[64];
int g_counts = 0;

void Completed(uint16_t status, SpiCommand *command) {
    int i = static_cast<int>(reinterpret_cast<intptr_t>(command->context));
    ++g_completed[i];
    g_statuses[i] = status;
}
void Counts(SpiLink *, const uint8_t *) { ++g_counts; }

// A small deterministic generator, so that a failing row can be rerun.
struct Lcg {
    uint32_t state;
    bool Chance(uint32_t percent) {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) % 100 < percent;
    }
};

struct Row {
    const char *name;
    uint32_t rxDamagePercent;  // received packets damaged on the way
    uint32_t txDamagePercent;  // sent packets damaged on the way
    bool late;
    uint32_t damageEvery, rejectEvery;  // the board's own periodic modes
    uint32_t seed;
};

TEST(SpiProtocol, CommandsAndReportsSurviveDamage) {
    const Row rows[] = {
        {"clean", 0, 0, false, 0, 0, 1},
        {"received packets damaged", 20, 0, false, 0, 0, 2},
        {"sent packets damaged", 0, 20, false, 0, 0, 3},
        {"both ways", 15, 15, false, 0, 0, 4},
        {"late acknowledgement", 0, 0, true, 0, 0, 5},
        {"late and damaged", 10, 10, true, 0, 0, 6},
        {"board damages every 5th, refuses every 7th", 0, 0, false, 5, 7, 7},
        {"heavy damage", 35, 35, false, 0, 0, 8},
    };
    constexpr int kCommands = 24;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        std::memset(g_completed, 0, sizeof g_completed);
        g_counts = 0;
        spitest::LinkHarness h;
        h.link.handlers.counts = Counts;
        sb::Board board;
        sb::InitBoard(board, 0);
        board.modes.lateAck = r.late;
        board.modes.damageEvery = r.damageEvery;
        board.modes.rejectTxEvery = r.rejectEvery;
        Lcg rng{r.seed};

        SpiExchangeState state;
        BeginSpiExchanges(&h.link, state);
        int queued = 0, seconds = 0;
        uint8_t rx[spi::kPacketSize];
        uint8_t wire[spi::kPacketSize];
        for (int exchange = 0; exchange < 20000; ++exchange) {
            if (queued < kCommands) {
                SpiCommand c{};
                c.callback = Completed;
                c.context = reinterpret_cast<void *>(static_cast<intptr_t>(queued));
                if (queued % 3 == 2) {
                    c.type = SPI_ITEM_LAYOUT;
                    c.flags = SPI_COMMAND_FREE_PAYLOAD;
                    std::vector<uint8_t> image = spitest::LayoutImage({0x4000, 0x8001}, {0x4000, 0x8001});
                    c.length = static_cast<uint32_t>(image.size());
                    c.payload = spitest::OwnedCopy(image);
                } else {
                    c.type = SPI_ITEM_TAP_OPTIONS;
                    c.flags = SPI_COMMAND_FREE_PAYLOAD;
                    c.length = 4;
                    c.payload = spitest::OwnedCopy({1, static_cast<uint8_t>(queued % 3), 0, 0});
                }
                if (QueueSpiCommand(&h.link, &c, 0)) ++queued;
                else std::free(c.payload);
            }
            // A new second only once the last counts report is on its way, so
            // that none is replaced and each must arrive exactly once.
            if (exchange % 25 == 0 && seconds < 100 && !board.countsDue) {
                sb::BoardSecond(board);
                ++seconds;
            }
            std::memcpy(wire, NextSpiTxPacket(state), spi::kPacketSize);
            if (rng.Chance(r.txDamagePercent)) wire[1000] ^= 0x01;
            sb::ExchangeBoard(board, wire, rx);
            if (rng.Chance(r.rxDamagePercent)) rx[2000] ^= 0x10;
            TakeSpiRxPacket(&h.link, state, rx);
            bool done = queued == kCommands && seconds == 100 && board.reports.empty() && !board.countsDue &&
                        h.link.currentCommand < 0 && h.link.head == h.link.tail;
            if (done && g_counts == seconds) break;
        }
        EXPECT_EQ(queued, kCommands);
        for (int i = 0; i < kCommands; ++i) {
            EXPECT_EQ(g_completed[i], 1) << "command " << i;
            EXPECT_EQ(g_statuses[i], 2) << "command " << i;
        }
        int ran = 0;
        for (const std::string &c : board.commands)
            if (c.rfind("0x80 options", 0) == 0 || c.rfind("0x81 layout", 0) == 0) ++ran;
        EXPECT_EQ(ran, kCommands) << "each command ran once on the board";
        EXPECT_EQ(g_counts, seconds) << "each counts report handed on once";
        EXPECT_TRUE(board.layout.present);
    }
}

}  // namespace
