// board_tx_fuzz.cpp - what a host might send the switch board: the input is cut
// into 4096-byte TX packets; a leading flag byte says which of them get a
// correct marker, version, the sequence the board expects and a CRC, so that
// the fuzzer's commands reach the board's handlers. Between packets the
// board's clock moves on, so that its reports and streams run too.
#include <cstring>

#include "board.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 16 * spi::kPacketSize + 1) return 0;
    uint8_t flags = data[0];
    ++data;
    --size;
    sb::Board board;
    sb::InitBoard(board, 0);
    board.restartSeconds = 1;
    uint8_t tx[spi::kPacketSize];
    uint8_t rx[spi::kPacketSize];
    for (size_t at = 0, i = 0; at < size; at += spi::kPacketSize, ++i) {
        std::memset(tx, 0, sizeof tx);
        std::memcpy(tx, data + at, std::min(spi::kPacketSize, size - at));
        if (flags & (1u << (i % 8))) {
            spi::Put16(tx, spi::kTxMarker, 2);
            spi::Put16(tx, spi::kTxVersion, 1);
            tx[spi::kTxSequence] = board.expected;
            SetSpiPacketCrc(tx);
        }
        sb::ExchangeBoard(board, tx, rx);
        sb::BoardSecond(board);
    }
    return 0;
}
