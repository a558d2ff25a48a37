// spi_test_util.h - shared pieces of the SPI link's tests: compiled layout
// images, filter programs, and a link that is set up without its thread.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "socket_server.h"
#include "spi_link.h"
#include "tavix.h"

namespace spitest {

// The match-all node filter the compiler makes for an empty expression: its used bytes.
inline std::vector<uint8_t> EmptyFilter() {
    HwFilterArray *a = HwFilter_CreateEmptyFilter(HWF_DEFAULT_ARRAY_SIZE, 8, 20, 1);
    std::vector<uint8_t> bytes(reinterpret_cast<const uint8_t *>(a), reinterpret_cast<const uint8_t *>(a) + a->usedBytes);
    BPFFreeFilter(a);
    return bytes;
}

// A compiled layout image: ports 1-2 in use, one processor per entry of
// processorRefs, one program record per entry of programRefs.
inline std::vector<uint8_t> LayoutImage(const std::vector<uint16_t> &processorRefs,
                                        const std::vector<uint16_t> &programRefs, uint8_t portEntrySize = 4) {
    std::vector<uint8_t> data;
    for (size_t p = 0; p < spi::kPortCount; ++p) {
        bool used = p < 2;
        data.push_back(used ? static_cast<uint8_t>(0x10 | (p == 1 ? 1 : 0)) : 0xF0);  // port 2 is a tool port
        data.push_back(used ? 0x20 : 0x10);
        data.push_back(p == 1 ? 1 : 0);
        data.push_back(0);
    }
    for (size_t i = 0; i < processorRefs.size(); ++i) {
        uint8_t e[16] = {};
        spi::Put16(e, 0, static_cast<uint16_t>(i + 1));
        spi::Put16(e, 2, processorRefs[i]);
        e[4] = 0x11;
        spi::Put32(e, 8, 0x1);
        spi::Put32(e, 12, 0x2);
        data.insert(data.end(), e, e + 16);
    }
    size_t programOffset = data.size();
    std::vector<uint8_t> filter = EmptyFilter();
    for (uint16_t ref : programRefs) {
        size_t at = data.size();
        data.resize(at + 4 + filter.size() + 20, 0);
        spi::Put16(data.data(), at, static_cast<uint16_t>(filter.size() + 24));
        spi::Put16(data.data(), at + 2, ref);
        std::memcpy(data.data() + at + 4, filter.data(), filter.size());
    }
    std::vector<uint8_t> image(58 + data.size() + 2, 0);
    spi::Put32(image.data(), 0, static_cast<uint32_t>(58 + data.size() + 2));
    spi::Put16(image.data(), 4, 1);
    spi::Put32(image.data(), 8, 7);
    std::memcpy(image.data() + 12, "test", 4);
    image[44] = 0x41;
    image[45] = 0x02;
    image[46] = 24;
    image[50] = portEntrySize;
    image[51] = static_cast<uint8_t>(processorRefs.size());
    spi::Put16(image.data(), 52, 96);
    image[54] = static_cast<uint8_t>(programRefs.size());
    spi::Put16(image.data(), 56, static_cast<uint16_t>(programOffset));
    if (!data.empty()) std::memcpy(image.data() + 58, data.data(), data.size());
    return image;
}

// A heap copy of bytes that a queue item owns (freed by the link).
inline void *OwnedCopy(const std::vector<uint8_t> &bytes) {
    void *p = std::malloc(bytes.size());
    std::memcpy(p, bytes.data(), bytes.size());
    return p;
}

// Waits of a link that talks to a switch board whose second is short: no
// start delay, short idle and WS_SLAVE waits, no pause after a transfer.
inline void UseTestPacing(SpiLinkSettings &s) {
    s.startDelayMs = 0;
    s.idleWaitMs = 5;
    s.queueRetryMs = 2;
    s.transferDelayUs = 0;
    s.slaveWaitMs = 20;
}

// A daemon server record with heap stand-ins for the two shared segments.
struct ServerHarness {
    SocketServer server;
    std::unique_ptr<HWCountsShared> counts{new HWCountsShared{}};
    std::unique_ptr<FirmwareTransferShared> firmware{new FirmwareTransferShared{}};
    ServerHarness() {
        server.countsShm = counts.get();
        server.firmwareShm = firmware.get();
    }
};

// A link whose mutex and semaphore exist but whose thread does not run:
// the builder and the completion are driven by the test.
struct LinkHarness {
    ServerHarness s;
    SpiLink link;
    LinkHarness() {
        pthread_mutex_init(&link.queueMutex, nullptr);
        sem_init(&link.wakeSem, 0, 0);
        link.server = &s.server;
        link.settings.queueRetryMs = 1;
    }
    ~LinkHarness() {
        for (SpiCommand &c : link.queue)
            if ((c.flags & SPI_COMMAND_FREE_PAYLOAD) && c.payload != nullptr) std::free(c.payload);
        sem_destroy(&link.wakeSem);
        pthread_mutex_destroy(&link.queueMutex);
    }
};

}  // namespace spitest
