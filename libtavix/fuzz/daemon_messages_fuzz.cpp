// daemon_messages_fuzz.cpp - what a daemon might send, through the client's
// checks: the input as a handshake reply, then as a stream of messages framed
// and handled the way the receive thread does, against four claimed slots
// (one of them abandoned).
#include <cstdlib>
#include <cstring>
#include <semaphore.h>

#include "core/daemonclient.h"
#include "tavix.h"

namespace {

void Ignore_Callback(void*, int, int) {}

TavixHandle* Setup() {
    setenv("TAVIX_ROOT", "/nonexistent-fuzz-root", 1);
    InitializeLog("daemon_messages_fuzz", nullptr);  // records go nowhere
    static TavixHandle h;
    pthread_mutex_init(&h.apiMutex, nullptr);
    pthread_mutex_init(&h.socketClient.queueMutex, nullptr);
    pthread_cond_init(&h.socketClient.waitersDone, nullptr);
    h.socketClient.queueMutexReady = 1;
    h.socketClient.socket = -1;
    for (auto& slot : h.socketClient.slots) sem_init(&slot.semaphore, 0, 1);
    h.socketClient.semaphoreReadyMask = 0xFFFF;
    h.eventCallback = Ignore_Callback;
    return &h;
}

// A request id as its two bytes stand in a header.
uint16_t RawId(uint16_t id) {
    uint8_t bytes[2];
    TavixPutBE16(bytes, id);
    uint16_t raw;
    std::memcpy(&raw, bytes, 2);
    return raw;
}

void ClaimSlots(TavixHandle* h) {
    for (uint16_t id = 1; id <= 4; ++id) {
        QueuedRequest* slot = tavix::GetFreeRequestFromQueue(&h->socketClient, RawId(id));
        if (slot == nullptr) continue;
        sem_trywait(&slot->semaphore);
        if (id == 3) slot->abandoned = 1;
    }
}

void ReleaseSlots(TavixHandle* h) {
    for (auto& slot : h->socketClient.slots) {
        while (sem_trywait(&slot.semaphore) == 0) {
        }
        sem_post(&slot.semaphore);
        tavix::RemoveRequestFromQueue(&h->socketClient, &slot);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static TavixHandle* h = Setup();
    static uint8_t buffer[TAVIX_MESSAGE_BUFFER_SIZE];

    if (size == TAVIX_HANDSHAKE_REPLY_SIZE) {
        TavixHandshakeReply reply;
        tavix::CheckHandshakeReply(data, static_cast<uint16_t>(size), RawId(1), &reply);
    }

    ClaimSlots(h);
    size_t pos = 0;
    while (pos + sizeof(TavixMessageHeader) <= size) {
        const uint16_t length = tavix::CheckMessageHeader(data + pos, sizeof buffer);
        if (length == 0 || pos + length > size) break;
        std::memcpy(buffer, data + pos, length);
        tavix::HandleMessage(h, buffer, length);
        pos += length;
    }
    ReleaseSlots(h);
    return 0;
}
