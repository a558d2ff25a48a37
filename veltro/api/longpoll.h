// longpoll.h - the long-poll hub: parked long-poll requests, the hub's own
// subscriptions and the event bits that wake it.
#pragma once

#include <pthread.h>
#include <semaphore.h>
#include <stdint.h>

#include "fcgi.h"
#include "http.h"
#include "sessions.h"
#include "tavix.h"

constexpr int HUB_WAITING_SLOTS = 16;
constexpr int HUB_SUBSCRIPTION_SLOTS = 16;
constexpr uint64_t HUB_SUBSCRIPTION_LIFETIME_MS = 15000;
// Without an event the hub thread runs a cycle this often.
constexpr int HUB_IDLE_CYCLE_MS = 4000;

// Event bits: 0x1-0x400 from the device library's events, the others the
// hub's own.
constexpr uint32_t HUB_EVENT_ALERT = 0x1;
constexpr uint32_t HUB_EVENT_CAPABILITIES = 0x2;
constexpr uint32_t HUB_EVENT_ACTIVE_LAYOUT = 0x4;
constexpr uint32_t HUB_EVENT_FACTORY_RESET = 0x8;
constexpr uint32_t HUB_EVENT_REBOOT = 0x10;
constexpr uint32_t HUB_EVENT_TIME = 0x20;
constexpr uint32_t HUB_EVENT_FIRMWARE = 0x40;
constexpr uint32_t HUB_EVENT_FAULTS = 0x80;
constexpr uint32_t HUB_EVENT_LAYOUTS = 0x100;
constexpr uint32_t HUB_EVENT_RULES = 0x200;
constexpr uint32_t HUB_EVENT_FILTERS = 0x400;
constexpr uint32_t HUB_EVENT_COUNTS = 0x1000;
constexpr uint32_t HUB_EVENT_PORT_STATE = 0x2000;
constexpr uint32_t HUB_EVENT_TIMED_OUT = 0x4000;
constexpr uint32_t HUB_EVENT_NO_SUBSCRIPTION = 0x8000;

struct WaitingPoll {
    HttpRequest* request;
    HttpResponse* response;
    Subscription subscription;
    uint32_t parkedAt;
};

struct PollReply {
    uint32_t eventsToSend;
    uint64_t sinceMs;
    OutputStream stream;
};

struct HubSubscription {
    char sessionId[SESSION_ID_SIZE];
    uint32_t clientId;
    uint32_t eventMask;
    uint32_t pending;
    uint64_t lastDeliveredMs;
    uint64_t lastPolledMs;
};

struct LongPollHub {
    uint32_t running;
    TavixHandle* tavix;
    pthread_t thread;
    pthread_mutex_t lock;
    sem_t wake;
    uint32_t waitingMask;
    WaitingPoll waiting[HUB_WAITING_SLOTS];
    PollReply replies[HUB_WAITING_SLOTS];
    uint32_t subscriptionMask;
    HubSubscription subscriptions[HUB_SUBSCRIPTION_SLOTS];
    uint32_t postedEvents;
    uint64_t lastCountsMs;
    TapPortState portState[TAVIX_PORT_COUNT];
};

int StartLongPollHub(LongPollHub* hub, TavixHandle* tavix);
void PostLongPollEvents(LongPollHub* hub, uint32_t bits);
int SetHubSubscription(LongPollHub* hub, const Subscription* subscription);
void RemoveHubSubscription(LongPollHub* hub, const char* sessionId, uint32_t clientId);
int IsHubSubscriptionAlive(LongPollHub* hub, const char* sessionId, uint32_t clientId);
uint32_t SubscriptionFlagsToEventMask(const Subscription* subscription);
// Parks a detached request for the hub subscription of the record: 1, or 0
// when that subscription is gone or all waiting slots are taken.
int ParkLongPollRequest(LongPollHub* hub, HttpRequest* request, HttpResponse* response,
                        const Subscription* subscription);
// The parked requests one session may hold at once, so that no client takes
// every waiting slot.
constexpr int HUB_WAITING_PER_SESSION = 4;
// The device library's event callback; user is the AppContext.
void TavixEventCallback(void* user, int event, int unused);

void* LongPollThreadFunc(void* hub);
// One cycle over the events taken; the mask of waiting slots it finished.
uint32_t LongPollCycle(LongPollHub* hub, uint32_t events, uint32_t waitingMask, const WaitingPoll* waiting);

#define HUB_MSG_NO_MUTEX "Error creating mutex"
#define HUB_MSG_NO_THREAD "Error creating LongPollThread"
#define HUB_MSG_NO_LOCK "Unable to lock mutex"
#define HUB_MSG_NO_CLOCK "Unable to get clock time - aborting LongPollThread"
#define HUB_MSG_LOCK_ABORT "Unable to lock mutex - aborting LongPollThread"
#define HUB_MSG_UNHANDLED_EVENT "Unhandled Tavix event: 0x%x"
#define HUB_MSG_NO_COUNTS "LongPollThread unable to open counts object!"
#define HUB_MSG_NO_CAPABILITIES "Unable to publish capabilities"
#define HUB_MSG_NO_LAYOUT "Unable to load the active %s layout"
