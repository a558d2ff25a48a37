// longpoll.cpp - the long-poll hub: start-up, event posts, the hub's
// subscription table and its thread.
#include "longpoll.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "app_context.h"

namespace {

// Library event code -> hub bit.
constexpr uint32_t kEventBits[] = {
    HUB_EVENT_ACTIVE_LAYOUT,  // TAVIX_EVENT_LAYOUT_ACTIVATED
    HUB_EVENT_CAPABILITIES,   // TAVIX_EVENT_CAPABILITIES_CHANGED
    HUB_EVENT_ALERT,          // TAVIX_EVENT_NEW_ALERT
    HUB_EVENT_FACTORY_RESET,  // TAVIX_EVENT_FACTORY_RESET
    HUB_EVENT_REBOOT,         // TAVIX_EVENT_REBOOT
    HUB_EVENT_TIME,           // TAVIX_EVENT_TIME_CHANGED
    HUB_EVENT_FIRMWARE,       // TAVIX_EVENT_FIRMWARE_STATUS_CHANGED
    HUB_EVENT_FAULTS,         // TAVIX_EVENT_FAULTS_CHANGED
    HUB_EVENT_LAYOUTS,        // TAVIX_EVENT_LAYOUTS_CHANGED
    HUB_EVENT_RULES,          // TAVIX_EVENT_RULES_CHANGED
    HUB_EVENT_FILTERS,        // TAVIX_EVENT_FILTERS_CHANGED
};

bool Lock(LongPollHub* hub) {
    if (pthread_mutex_lock(&hub->lock) == 0) return true;
    OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, HUB_MSG_NO_LOCK);
    return false;
}

// The in-use slot of (sessionId, clientId), or -1; under the lock.
int FindHubSubscription(const LongPollHub* hub, const char* sessionId, uint32_t clientId) {
    for (int i = 0; i < HUB_SUBSCRIPTION_SLOTS; ++i) {
        if (!(hub->subscriptionMask & (1u << i))) continue;
        const HubSubscription& s = hub->subscriptions[i];
        if (s.clientId == clientId && std::strcmp(s.sessionId, sessionId) == 0) return i;
    }
    return -1;
}

}  // namespace

uint32_t SubscriptionFlagsToEventMask(const Subscription* subscription) {
    if (!subscription) return 0;
    uint32_t mask = 0;
    if (subscription->flags & SUBSCRIBE_STATUS) mask |= 0x7FE;
    if (subscription->flags & SUBSCRIBE_ALERTS) mask |= HUB_EVENT_ALERT;
    if (subscription->flags & SUBSCRIBE_COUNTS) mask |= HUB_EVENT_COUNTS;
    if (subscription->flags & SUBSCRIBE_PORT_STATE) mask |= HUB_EVENT_PORT_STATE;
    return mask;
}

int StartLongPollHub(LongPollHub* hub, TavixHandle* tavix) {
    if (!hub || !tavix) return 0;
    std::memset(hub, 0, sizeof *hub);
    hub->tavix = tavix;
    if (pthread_mutex_init(&hub->lock, nullptr) != 0) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, HUB_MSG_NO_MUTEX);
        return 0;
    }
    if (sem_init(&hub->wake, 0, 0) != 0) {
        pthread_mutex_destroy(&hub->lock);
        return 0;
    }
    hub->running = 1;
    if (pthread_create(&hub->thread, nullptr, LongPollThreadFunc, hub) != 0) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, HUB_MSG_NO_THREAD);
        hub->running = 0;
        sem_destroy(&hub->wake);
        pthread_mutex_destroy(&hub->lock);
        return 0;
    }
    return 1;
}

void PostLongPollEvents(LongPollHub* hub, uint32_t bits) {
    if (!hub || !Lock(hub)) return;
    hub->postedEvents |= bits;
    pthread_mutex_unlock(&hub->lock);
    sem_post(&hub->wake);
}

void TavixEventCallback(void* user, int event, int) {
    auto* context = static_cast<AppContext*>(user);
    if (event < 0 || event >= static_cast<int>(sizeof kEventBits / sizeof kEventBits[0])) {
        OutputLogU(LOG_SEV_INFO, LOG_CAT_NONE, HUB_MSG_UNHANDLED_EVENT, static_cast<unsigned>(event));
        return;
    }
    if (context) PostLongPollEvents(&context->hub, kEventBits[event]);
}

int SetHubSubscription(LongPollHub* hub, const Subscription* subscription) {
    if (!hub || !subscription || !Lock(hub)) return 0;
    uint64_t now = GetTimeMs();
    uint32_t mask = SubscriptionFlagsToEventMask(subscription);
    int ok = 0;
    int slot = FindHubSubscription(hub, subscription->sessionId, subscription->clientId);
    if (slot >= 0) {
        HubSubscription& s = hub->subscriptions[slot];
        s.eventMask = mask;
        s.pending |= mask & HUB_EVENT_PORT_STATE;
        s.lastPolledMs = now;
        ok = 1;
    } else {
        for (int i = 0; i < HUB_SUBSCRIPTION_SLOTS; ++i) {
            if (hub->subscriptionMask & (1u << i)) continue;
            HubSubscription& s = hub->subscriptions[i];
            std::memset(&s, 0, sizeof s);
            s.clientId = subscription->clientId;
            s.eventMask = mask;
            s.pending = mask & HUB_EVENT_PORT_STATE;
            std::memcpy(s.sessionId, subscription->sessionId, sizeof s.sessionId);
            s.sessionId[SESSION_ID_SIZE - 1] = '\0';
            s.lastDeliveredMs = s.lastPolledMs = now;
            hub->subscriptionMask |= 1u << i;
            ok = 1;
            break;
        }
    }
    pthread_mutex_unlock(&hub->lock);
    return ok;
}

void RemoveHubSubscription(LongPollHub* hub, const char* sessionId, uint32_t clientId) {
    if (!hub || !sessionId || !Lock(hub)) return;
    int slot = FindHubSubscription(hub, sessionId, clientId);
    if (slot >= 0) hub->subscriptionMask &= ~(1u << slot);
    pthread_mutex_unlock(&hub->lock);
}

int IsHubSubscriptionAlive(LongPollHub* hub, const char* sessionId, uint32_t clientId) {
    if (!hub || !sessionId || !Lock(hub)) return 0;
    int slot = FindHubSubscription(hub, sessionId, clientId);
    int alive = slot >= 0 && GetTimeMs() - hub->subscriptions[slot].lastPolledMs < HUB_SUBSCRIPTION_LIFETIME_MS;
    pthread_mutex_unlock(&hub->lock);
    return alive;
}

uint32_t LongPollCycle(LongPollHub* hub, uint32_t events, uint32_t, const WaitingPoll*) {
    // Events go to the hub subscriptions that want them; subscriptions not
    // polled for 15 s are freed. Answering parked requests is the long-poll
    // resource's part and joins here with it.
    uint64_t now = GetTimeMs();
    if (now > hub->lastCountsMs + 1000) {
        events |= HUB_EVENT_COUNTS;
        hub->lastCountsMs = now;
    }
    if (!Lock(hub)) return 0;
    uint32_t posted = events & ~HUB_EVENT_COUNTS;
    for (int i = 0; i < HUB_SUBSCRIPTION_SLOTS; ++i) {
        if (!(hub->subscriptionMask & (1u << i))) continue;
        HubSubscription& s = hub->subscriptions[i];
        if (now > s.lastPolledMs + HUB_SUBSCRIPTION_LIFETIME_MS)
            hub->subscriptionMask &= ~(1u << i);
        else
            s.pending = (s.pending | posted) & s.eventMask;
    }
    pthread_mutex_unlock(&hub->lock);
    return 0;
}

void* LongPollThreadFunc(void* argument) {
    auto* hub = static_cast<LongPollHub*>(argument);
    while (hub->running) {
        timespec deadline;
        if (clock_gettime(CLOCK_REALTIME, &deadline) != 0) {
            OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, HUB_MSG_NO_CLOCK);
            break;
        }
        AddMsToTimespec(4000, &deadline);
        while (sem_timedwait(&hub->wake, &deadline) != 0 && errno == EINTR) {
        }
        if (!hub->running) break;
        if (pthread_mutex_lock(&hub->lock) != 0) {
            OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, HUB_MSG_LOCK_ABORT);
            break;
        }
        uint32_t waitingMask = hub->waitingMask;
        WaitingPoll waiting[HUB_WAITING_SLOTS];
        std::memcpy(waiting, hub->waiting, sizeof waiting);
        uint32_t events = hub->postedEvents;
        hub->postedEvents = 0;
        pthread_mutex_unlock(&hub->lock);

        uint32_t finished = LongPollCycle(hub, events, waitingMask, waiting);

        if (pthread_mutex_lock(&hub->lock) != 0) {
            OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, HUB_MSG_LOCK_ABORT);
            break;
        }
        hub->waitingMask &= ~finished;
        pthread_mutex_unlock(&hub->lock);
    }
    return nullptr;
}
