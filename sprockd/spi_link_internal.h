// spi_link_internal.h - helpers shared by the SPI link's files.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "spi_link.h"
#include "spi_sequence.h"

// Holds the link's queue mutex for a scope. A failure to lock or unlock is
// logged at WARN, as everywhere the link takes its mutex.
class SpiQueueLock {
public:
    explicit SpiQueueLock(SpiLink *link);
    ~SpiQueueLock();
    SpiQueueLock(const SpiQueueLock &) = delete;
    SpiQueueLock &operator=(const SpiQueueLock &) = delete;

private:
    SpiLink *link_;
    bool locked_;
};

// Clears the progress of the command in progress.
void ClearSpiProgress(SpiLink *link);

// Sets or clears one bit of a flag byte of the firmware-transfer memory with
// one atomic operation, so that no other writer's bit is lost.
void ChangeFirmwareFlag(uint8_t &byte, uint8_t bit, bool set);

// The running kernel's release text (uname, or the settings' seam); 0 when it
// cannot be read.
int ReadSpiHostRelease(SpiLink *link, char *release, size_t size);

// CurrentUptime unless the settings give another clock.
uint32_t SpiUptime(const SpiLink *link);

// CLOCK_MONOTONIC in milliseconds.
uint64_t SpiMonotonicMs();

// Sleeps ms in short steps; returns early once g_bSpiShutdown is set.
void SpiSleepUnlessStopped(uint32_t ms);


// The SPI thread's exchange state: the sequence rules' state and the two TX
// buffers. One exchange is NextSpiTxPacket, the transfer, TakeSpiRxPacket.
struct SpiExchangeState {
    SpiSequenceState seq;
    uint8_t tx[2][spi::kPacketSize];
};
// Zeroes the state and builds the first packet into buffer A.
void BeginSpiExchanges(SpiLink *link, SpiExchangeState &state);
// The buffer to send next, its sequence, repeat flag and CRC written.
uint8_t *NextSpiTxPacket(SpiExchangeState &state);
// Locates the received packet in the 4096-byte buffer and applies the
// sequence rules; an in-sequence packet feeds the watchdog, is dispatched and
// the next packet is built.
void TakeSpiRxPacket(SpiLink *link, SpiExchangeState &state, const uint8_t *received);
