// spi_rx_fuzz.cpp - what the switch board might send, through the SPI thread's
// exchange steps: sequence rules, dispatch and completion, with a layout
// command, an upload and an MCU request under way so that every answer finds
// something to act on. The input is cut into 4096-byte packets; a leading
// flag byte says which of them get a correct sync, versions and CRC.
#include <cstdlib>
#include <cstring>

#include "socket_server.h"
#include "spi_link.h"
#include "spi_link_internal.h"

namespace {

struct Fixture {
    SocketServer server;
    HWCountsShared *counts = new HWCountsShared{};
    FirmwareTransferShared *firmware = new FirmwareTransferShared{};
    SpiLink link;
    Fixture() {
        setenv("TAVIX_ROOT", "/nonexistent-fuzz-root", 1);
        InitializeLog("spi_rx_fuzz", nullptr);  // records go nowhere
        server.countsShm = counts;
        server.firmwareShm = firmware;
        link.server = &server;
        link.settings.queueRetryMs = 0;
        pthread_mutex_init(&link.queueMutex, nullptr);
        sem_init(&link.wakeSem, 0, 0);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Fixture *f = new Fixture;
    if (size < 1 || size > 8 * spi::kPacketSize + 1) return 0;
    uint8_t flags = data[0];
    ++data;
    --size;

    SpiLink &link = f->link;
    std::memset(f->firmware, 0, sizeof *f->firmware);
    f->firmware->flags0 = FW_FLAGS0_UPLOAD_ACTIVE;
    f->firmware->flags1 = FW_FLAGS1_MCU_REQUEST;
    SpiCommand c{};
    c.type = static_cast<uint16_t>(1 + flags % 9);
    QueueSpiCommand(&link, &c, 0);

    SpiExchangeState state;
    BeginSpiExchanges(&link, state);
    uint8_t rx[spi::kPacketSize];
    for (size_t at = 0, i = 0; at < size; at += spi::kPacketSize, ++i) {
        std::memset(rx, 0, sizeof rx);
        std::memcpy(rx, data + at, std::min(spi::kPacketSize, size - at));
        if (flags & (1u << (i % 8))) {
            // Accepted, in sequence: the fuzzer's bytes reach the dispatch.
            rx[0] = 0xAA;
            rx[1] = 0x55;
            rx[2] = 0xAA;
            rx[3] = 0x55;
            spi::Put16(rx, spi::kRxVersion1, 1);
            spi::Put16(rx, spi::kRxVersion2, 1);
            rx[spi::kRxAck] = state.seq.expected;
            rx[spi::kRxFlags] = 0;
            SetSpiRxPacketCrc(rx);
        }
        NextSpiTxPacket(state);
        TakeSpiRxPacket(&link, state, rx);
    }
    // Drop whatever is still queued.
    for (SpiCommand &q : link.queue) q = SpiCommand{};
    link.head = link.tail = 0;
    link.currentCommand = -1;
    ClearSpiProgress(&link);
    return 0;
}
