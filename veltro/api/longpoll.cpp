// longpoll.cpp - the long-poll hub: start-up, event posts, the hub's
// subscription table and its thread.
#include "longpoll.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>

#include "app_context.h"
#include "json.h"
#include "json_views.h"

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

// Takes the lock that guards the subscription table, the parked polls and the posted events. On
// failure it logs, and callers then return without touching the hub.
bool Lock(LongPollHub* hub) {
    if (pthread_mutex_lock(&hub->lock) == 0) return true;
    OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, HUB_MSG_NO_LOCK);
    return false;
}

// The in-use slot of (sessionId, clientId), or -1; under the lock.
int FindHubSubscription(const LongPollHub* hub, const char* sessionId, uint32_t clientId) {
    // The mask alone says which slots are in use; a removed subscription leaves its old contents
    // behind, so a slot must not be compared before its bit is checked.
    for (int i = 0; i < HUB_SUBSCRIPTION_SLOTS; ++i) {
        if (!(hub->subscriptionMask & (1u << i))) continue;
        const HubSubscription& s = hub->subscriptions[i];
        if (s.clientId == clientId && std::strcmp(s.sessionId, sessionId) == 0) return i;
    }
    return -1;
}

}  // namespace

// The flags add up, so one subscription may ask for several groups. SUBSCRIBE_SYSMON is not looked
// at here: it brings no event of its own and only adds a part to the samples that PublishCounts
// writes.
uint32_t SubscriptionFlagsToEventMask(const Subscription* subscription) {
    if (!subscription) return 0;
    uint32_t mask = 0;
    if (subscription->flags & SUBSCRIBE_STATUS) mask |= 0x7FE;
    if (subscription->flags & SUBSCRIBE_ALERTS) mask |= HUB_EVENT_ALERT;
    if (subscription->flags & SUBSCRIBE_COUNTS) mask |= HUB_EVENT_COUNTS;
    if (subscription->flags & SUBSCRIBE_PORT_STATE) mask |= HUB_EVENT_PORT_STATE;
    return mask;
}

// Clears the hub, so it must not be called on one that is already running. Each failing step
// undoes the earlier ones in reverse order, which leaves nothing to clean up after a 0.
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
    // Set before the thread starts, because the thread's loop tests it first and would otherwise
    // end at once.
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

// Posts made before the thread's next pass are merged by the OR: two alerts posted together set a
// single bit. The thread is woken after the unlock, so it does not wake straight into a held lock.
void PostLongPollEvents(LongPollHub* hub, uint32_t bits) {
    if (!hub || !Lock(hub)) return;
    hub->postedEvents |= bits;
    pthread_mutex_unlock(&hub->lock);
    sem_post(&hub->wake);
}

void TavixEventCallback(void* user, int event, int) {
    auto* context = static_cast<AppContext*>(user);
    // The code indexes kEventBits, so one outside the table, negative ones included, is logged and
    // dropped.
    if (event < 0 || event >= static_cast<int>(sizeof kEventBits / sizeof kEventBits[0])) {
        OutputLogU(LOG_SEV_INFO, LOG_CAT_NONE, HUB_MSG_UNHANDLED_EVENT, static_cast<unsigned>(event));
        return;
    }
    if (context) PostLongPollEvents(&context->hub, kEventBits[event]);
}

// Creates or updates the subscription of a session and client. It returns 0 when the table is
// full; lapsed entries are not reclaimed here but in MatchWaitingPolls, during a cycle.
int SetHubSubscription(LongPollHub* hub, const Subscription* subscription) {
    if (!hub || !subscription || !Lock(hub)) return 0;
    uint64_t now = GetTimeMs();
    uint32_t mask = SubscriptionFlagsToEventMask(subscription);
    int ok = 0;
    int slot = FindHubSubscription(hub, subscription->sessionId, subscription->clientId);
    if (slot >= 0) {
        HubSubscription& s = hub->subscriptions[slot];
        s.eventMask = mask;
        // Marks the port state as pending so that the next poll gets the current state without
        // waiting for a change. Older pending bits outside the new mask are removed when they are
        // next matched.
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
            // Ensures a terminator, since FindHubSubscription compares with strcmp.
            s.sessionId[SESSION_ID_SIZE - 1] = '\0';
            // Starting at now keeps alerts and samples from before the subscription out of its
            // first reply. The update branch leaves lastDeliveredMs alone, so a changed mask loses
            // no time span.
            s.lastDeliveredMs = s.lastPolledMs = now;
            hub->subscriptionMask |= 1u << i;
            ok = 1;
            break;
        }
    }
    pthread_mutex_unlock(&hub->lock);
    return ok;
}

// A poll still parked for this subscription is not touched here; the next cycle finds no
// subscription for it and answers it.
void RemoveHubSubscription(LongPollHub* hub, const char* sessionId, uint32_t clientId) {
    if (!hub || !sessionId || !Lock(hub)) return;
    int slot = FindHubSubscription(hub, sessionId, clientId);
    if (slot >= 0) hub->subscriptionMask &= ~(1u << slot);
    pthread_mutex_unlock(&hub->lock);
}

// Asks without counting as a sign of life: lastPolledMs is moved by SetHubSubscription and by
// matching a parked poll, not by this check.
int IsHubSubscriptionAlive(LongPollHub* hub, const char* sessionId, uint32_t clientId) {
    if (!hub || !sessionId || !Lock(hub)) return 0;
    int slot = FindHubSubscription(hub, sessionId, clientId);
    int alive = slot >= 0 && GetTimeMs() - hub->subscriptions[slot].lastPolledMs < HUB_SUBSCRIPTION_LIFETIME_MS;
    pthread_mutex_unlock(&hub->lock);
    return alive;
}

// Hands the request and response over to the hub's thread, which ends the response later. A 0
// means nothing was stored: no such subscription, no free slot, or too many polls of this session.
// The subscription is copied, so the caller's may go away.
int ParkLongPollRequest(LongPollHub* hub, HttpRequest* request, HttpResponse* response,
                        const Subscription* subscription) {
    if (!hub || !request || !response || !subscription || !Lock(hub)) return 0;
    int parked = 0;
    if (FindHubSubscription(hub, subscription->sessionId, subscription->clientId) >= 0) {
        int sameSession = 0, slot = -1;
        // The loop does not stop at the first free slot, because the polls of the same session
        // have to be counted over the whole table.
        for (int i = 0; i < HUB_WAITING_SLOTS; ++i) {
            if (hub->waitingMask & (1u << i)) {
                if (std::strcmp(hub->waiting[i].subscription.sessionId, subscription->sessionId) == 0) ++sameSession;
            } else if (slot < 0) {
                slot = i;
            }
        }
        if (slot >= 0 && sameSession < HUB_WAITING_PER_SESSION) {
            WaitingPoll& w = hub->waiting[slot];
            w.request = request;
            w.response = response;
            w.subscription = *subscription;
            w.parkedAt = CurrentUptime();
            hub->waitingMask |= 1u << slot;
            parked = 1;
        }
    }
    pthread_mutex_unlock(&hub->lock);
    return parked;
}

namespace {

constexpr uint32_t kWaitSeconds = 60;
constexpr uint32_t kEventEntryBits = 0x7FC;
constexpr char kCounts[] = "counts";
constexpr char kLivePorts[] = "livePorts";
constexpr char kSysmon[] = "sysmon";
constexpr char kAccPorts[] = "accPorts";
constexpr char kFaults[] = "faults";
constexpr char kPortState[] = "portState";
constexpr char kCapabilities[] = "capabilities";
constexpr char kAlerts[] = "alerts";
constexpr char kEvents[] = "events";
constexpr char kLayout[] = "layout";
constexpr char kFirmware[] = "firmware";

// Event bits that carry an "events" entry, in the order they are written.
constexpr struct {
    uint32_t bit;
    const char* type;
} kEventEntries[] = {
    {HUB_EVENT_ACTIVE_LAYOUT, "activeLayoutChange"},
    {HUB_EVENT_FACTORY_RESET, "factoryReset"},
    {HUB_EVENT_REBOOT, "reboot"},
    {HUB_EVENT_LAYOUTS, "layoutsChanged"},
    {HUB_EVENT_RULES, "rulesChanged"},
    {HUB_EVENT_FILTERS, "filtersChanged"},
    {HUB_EVENT_FIRMWARE, "firmwareChange"},
};

// Compares only the upper four bits of the two fields: modes 0x31 and 0x35 count as equal, 0x31
// and 0x41 do not. A change in the lower half alone is thus not announced.
bool PortStateEqual(const TapPortState* a, const TapPortState* b) {
    for (int i = 0; i < TAVIX_PORT_COUNT; ++i) {
        if ((a[i].mode & 0xF0) != (b[i].mode & 0xF0)) return false;
        if ((a[i].status & 0xF0) != (b[i].status & 0xF0)) return false;
    }
    return true;
}

// The bits to deliver to the hub subscription of (sessionId, clientId) now;
// under the lock.
uint32_t TakeSubscriptionEvents(LongPollHub* hub, const char* sessionId, uint32_t clientId, uint32_t countsBit,
                                uint64_t now, uint64_t* sinceMs) {
    int slot = FindHubSubscription(hub, sessionId, clientId);
    // A result other than 0, so the poll is answered instead of waiting for events that can no
    // longer arrive.
    if (slot < 0) return HUB_EVENT_NO_SUBSCRIPTION;
    HubSubscription& s = hub->subscriptions[slot];
    s.lastPolledMs = now;
    // With ALERT and COUNTS in the mask, ALERT pending and a counts tick, both bits are delivered.
    // On a tick alone, just COUNTS.
    uint32_t deliver = s.eventMask & (s.pending | countsBit);
    // Leaves lastDeliveredMs as it is, so the span the next reply has to cover goes on growing.
    if (!deliver) return 0;
    *sinceMs = s.lastDeliveredMs;
    s.lastDeliveredMs = now;
    // When two polls are parked on one subscription, the lower slot takes the pending bits and the
    // other finds them gone.
    s.pending &= ~deliver;
    return deliver;
}

// Fills replies, opens the reply objects and probes the idle connections.
// *finished gets the slots ended without a reply; the result is the OR of
// the replies' bits, or 0 with *none set when nothing is parked.
uint32_t MatchWaitingPolls(LongPollHub* hub, uint32_t events, uint32_t waitingMask, const WaitingPoll* waiting,
                           uint64_t now, uint32_t* finished, bool* none) {
    *none = true;
    // A failed lock leaves *none set, so the cycle ends without writing to the parked responses.
    if (!Lock(hub)) return 0;
    // Counts are not kept as pending. They come round again with the next tick, and the sample
    // timestamps tell what a client still lacks.
    uint32_t posted = events & ~HUB_EVENT_COUNTS;
    for (int i = 0; i < HUB_SUBSCRIPTION_SLOTS; ++i) {
        if (!(hub->subscriptionMask & (1u << i))) continue;
        HubSubscription& s = hub->subscriptions[i];
        // Lapsed subscriptions are dropped before the polls are matched. A parked poll renews
        // lastPolledMs on each matching pass, so a client that is waiting does not lapse.
        if (now > s.lastPolledMs + HUB_SUBSCRIPTION_LIFETIME_MS)
            hub->subscriptionMask &= ~(1u << i);
        else
            s.pending = (s.pending | posted) & s.eventMask;
    }
    uint32_t all = 0;
    if (waitingMask) {
        *none = false;
        uint32_t uptime = CurrentUptime();
        for (int i = 0; i < HUB_WAITING_SLOTS; ++i) {
            if (!(waitingMask & (1u << i))) continue;
            const WaitingPoll& w = waiting[i];
            PollReply& reply = hub->replies[i];
            uint64_t since = 0;
            uint32_t result = TakeSubscriptionEvents(hub, w.subscription.sessionId, w.subscription.clientId,
                                                     events & HUB_EVENT_COUNTS, now, &since);
            // With parkedAt at 100 the poll times out when the uptime reaches 161. Real events
            // take precedence, as this applies only to an empty result.
            if (!result && uptime > w.parkedAt + kWaitSeconds) result = HUB_EVENT_TIMED_OUT;
            // Written even when it is 0, since ForReplies goes by this field and would otherwise
            // act on the bits of an earlier poll in the same slot.
            reply.eventsToSend = result;
            if (result) {
                reply.sinceMs = since;
                // Opens a response that stays open until FinishPollReplies closes it; the
                // publishers in between only add members.
                BeginJSONResponse(w.response, &reply.stream);
                JSONBeginObject(&reply.stream);
                all |= result;
            } else if (!SendEmptyStdout(w.response)) {
                EndHttpResponse(w.response);
                *finished |= 1u << i;
            }
        }
    }
    pthread_mutex_unlock(&hub->lock);
    return all;
}

// Replies whose bits hold any of bits, over the parked slots.
template <typename F>
void ForReplies(LongPollHub* hub, uint32_t waitingMask, uint32_t bits, F&& write) {
    // The shared filter of the publishers: it skips slots that were not parked and replies without
    // one of the wanted bits. The callback gets the slot number as well, to reach the matching
    // entry of waiting.
    for (int i = 0; i < HUB_WAITING_SLOTS; ++i) {
        if ((waitingMask & (1u << i)) && (hub->replies[i].eventsToSend & bits)) write(i, hub->replies[i]);
    }
}

// Walks the samples once and writes each into the replies that still need it, so the arrays of
// several clients grow side by side. The slot masks remember who wants counts, whose array is open
// and who got a sample after the first.
void PublishCounts(LongPollHub* hub, HWCountsHandle* counts, uint32_t waitingMask, const WaitingPoll* waiting) {
    uint32_t wanting = 0, opened = 0, pastOldest = 0;
    ForReplies(hub, waitingMask, HUB_EVENT_COUNTS, [&](int i, PollReply&) { wanting |= 1u << i; });
    if (!wanting) return;
    ResetIterateHWCounts(counts);
    bool first = true;
    for (const HWCountsSample* sample = IterateHWCounts(counts); sample; sample = IterateHWCounts(counts)) {
        ForReplies(hub, wanting, HUB_EVENT_COUNTS, [&](int i, PollReply& reply) {
            OutputStream* s = &reply.stream;
            // The array is opened at the first sample, even one too old to be written. A reply can
            // thus hold an empty "counts", and with no samples at all the key is absent.
            if (!(opened & (1u << i))) {
                JSONWriteKey(s, kCounts);
                JSONBeginArray(s);
                opened |= 1u << i;
            }
            // Leaves the callback for this reply only; the other replies still get the sample.
            // With samples at 1000, 2000 and 3000 and a sinceMs of 2000, just the last one is
            // written.
            if (sample->timestamp <= reply.sinceMs) return;
            // Noted for the totals below, which go out only to a reply that received a sample
            // other than the first of the walk.
            if (!first) pastOldest |= 1u << i;
            const Subscription& sub = waiting[i].subscription;
            JSONBeginObject(s);
            JSONWriteKey(s, g_szTimestamp);
            JSONWriteFormat(s, "%llu", static_cast<unsigned long long>(sample->timestamp));
            JSONWriteComma(s);
            if (sub.livePortsMask) {
                JSONWriteKey(s, kLivePorts);
                JSONBeginArray(s);
                for (uint32_t port = 0; port < TAVIX_PORT_COUNT; ++port) {
                    if (!(sub.livePortsMask & (1u << port))) continue;
                    WriteLivePortCountsJSON(s, &sample->ports[port], port);
                    JSONWriteComma(s);
                }
                JSONEndArray(s);
                JSONWriteComma(s);
            }
            if (sub.flags & SUBSCRIBE_SYSMON) {
                JSONWriteKey(s, kSysmon);
                WriteSysmonJSON(s, sample);
                JSONWriteComma(s);
            }
            JSONEndObject(s);
            // Commas follow the last element too, here and in the other publishers, so valid
            // output depends on how the closing call treats a trailing comma.
            JSONWriteComma(s);
        });
        first = false;
    }
    const PhyPortCumulative* totals = CurrentPhyPortCumulative(counts);
    // Goes by opened, not wanting, so that only arrays that were begun are closed.
    ForReplies(hub, opened, HUB_EVENT_COUNTS, [&](int i, PollReply& reply) {
        OutputStream* s = &reply.stream;
        JSONEndArray(s);
        JSONWriteComma(s);
        const Subscription& sub = waiting[i].subscription;
        if ((sub.accPortsMask || sub.accProcsMask) && (pastOldest & (1u << i)) && totals) {
            JSONWriteKey(s, kAccPorts);
            WriteCumulativePortCountsJSON(s, totals, sub.accPortsMask);
            JSONWriteComma(s);
        }
    });
}

// Sends the whole set of raised faults, not just changes. Without counts the array is still
// written but empty.
void PublishFaults(LongPollHub* hub, HWCountsHandle* counts, uint32_t waitingMask) {
    uint16_t bits = 0;
    const uint64_t* raised = counts ? CurrentFaults(counts, &bits) : nullptr;
    ForReplies(hub, waitingMask, HUB_EVENT_FAULTS, [&](int, PollReply& reply) {
        OutputStream* s = &reply.stream;
        JSONWriteKey(s, kFaults);
        JSONBeginArray(s);
        for (uint32_t bit = 0; raised && bit < 16; ++bit) {
            // A zero entry means the fault is not raised; other values are passed on to the writer
            // together with the bit number.
            if (!raised[bit]) continue;
            WriteFaultJSON(s, bit, raised[bit]);
            JSONWriteComma(s);
        }
        JSONEndArray(s);
        JSONWriteComma(s);
    });
}

// Sends the state of all ports, not only the changed ones, so a client can replace what it has.
// The copy in the hub was refreshed earlier in the same cycle if counts could be opened; otherwise
// it is the last known state.
void PublishPortState(LongPollHub* hub, uint32_t waitingMask) {
    ForReplies(hub, waitingMask, HUB_EVENT_PORT_STATE, [&](int, PollReply& reply) {
        OutputStream* s = &reply.stream;
        JSONWriteKey(s, kPortState);
        JSONBeginArray(s);
        for (const TapPortState& state : hub->portState) {
            WritePortStateJSON(s, &state);
            JSONWriteComma(s);
        }
        JSONEndArray(s);
        JSONWriteComma(s);
    });
}

void PublishCapabilities(LongPollHub* hub, uint32_t waitingMask) {
    TapCapabilities capabilities{};
    // Fetched once for all replies. On failure the key is left out, but the replies are still
    // completed by FinishPollReplies.
    if (!GetTapCapabilities(hub->tavix, &capabilities)) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, HUB_MSG_NO_CAPABILITIES);
        return;
    }
    ForReplies(hub, waitingMask, HUB_EVENT_CAPABILITIES, [&](int, PollReply& reply) {
        JSONWriteKey(&reply.stream, kCapabilities);
        WriteCapabilitiesJSON(&reply.stream, &capabilities);
        JSONWriteComma(&reply.stream);
    });
}

struct AlertWalk {
    PollReply* reply;
};

int PublishAlertCallback(void* user, const AlertEntry* entry) {
    auto* walk = static_cast<AlertWalk*>(user);
    // Compares with the reply's own sinceMs, so two clients may get different alerts from the same
    // log. Older entries are skipped with the same return value as written ones.
    if (entry->timeMs > walk->reply->sinceMs) {
        WriteAlertJSON(&walk->reply->stream, entry);
        JSONWriteComma(&walk->reply->stream);
    }
    return 1;
}

void PublishAlerts(LongPollHub* hub, uint32_t waitingMask) {
    ForReplies(hub, waitingMask, HUB_EVENT_ALERT, [&](int, PollReply& reply) {
        JSONWriteKey(&reply.stream, kAlerts);
        JSONBeginArray(&reply.stream);
        AlertWalk walk{&reply};
        EnumerateAlerts(&walk, PublishAlertCallback);
        JSONEndArray(&reply.stream);
        JSONWriteComma(&reply.stream);
    });
}

// Writes the "events" array, one object for each bit of the reply that kEventEntries knows. The
// layout is loaded once, before the replies are visited, and only if one of them asks for it.
void PublishEvents(LongPollHub* hub, uint32_t waitingMask, uint32_t events) {
    TapLayout* layout = nullptr;
    bool layoutLoaded = false;
    if (events & HUB_EVENT_ACTIVE_LAYOUT) {
        // Taken from the heap without exceptions. If memory or loading fails, the event is still
        // reported, with null as its layout.
        layout = new (std::nothrow) TapLayout{};
        layoutLoaded = layout && LoadActiveTapLayout(layout);
        if (!layoutLoaded) OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, HUB_MSG_NO_LAYOUT, "Lumora 1024");
    }
    // HUB_EVENT_TIME has no entry in the table, so a reply with that bit alone gets an empty array
    // here and learns the time from the member that FinishPollReplies adds.
    ForReplies(hub, waitingMask, kEventEntryBits | HUB_EVENT_TIME, [&](int, PollReply& reply) {
        OutputStream* s = &reply.stream;
        JSONWriteKey(s, kEvents);
        JSONBeginArray(s);
        for (const auto& entry : kEventEntries) {
            if (!(reply.eventsToSend & entry.bit)) continue;
            JSONBeginObject(s);
            JSONWriteKey(s, g_szType);
            JSONWriteString(s, entry.type);
            JSONWriteComma(s);
            if (entry.bit == HUB_EVENT_ACTIVE_LAYOUT) {
                JSONWriteKey(s, kLayout);
                if (layoutLoaded)
                    WriteLayoutJSON(s, layout);
                else
                    JSONWriteNull(s);
                JSONWriteComma(s);
            } else if (entry.bit == HUB_EVENT_FIRMWARE) {
                JSONWriteKey(s, kFirmware);
                WriteFirmwareStatusJSON(s, hub->tavix->firmwareSegment);
                JSONWriteComma(s);
            }
            JSONEndObject(s);
            JSONWriteComma(s);
        }
        JSONEndArray(s);
        JSONWriteComma(s);
    });
    // Deleting a null pointer is fine, which covers the case where no layout was needed.
    delete layout;
}

// Closes the replies that MatchWaitingPolls opened and returns their slots. The full mask matches
// any bit at all, so timed-out polls and those without a subscription are completed too, with the
// time as their content.
uint32_t FinishPollReplies(LongPollHub* hub, uint32_t waitingMask, const WaitingPoll* waiting) {
    uint32_t finished = 0;
    ForReplies(hub, waitingMask, ~0u, [&](int i, PollReply& reply) {
        OutputStream* s = &reply.stream;
        JSONWriteKey(s, g_szTime);
        JSONWriteFormat(s, "%llu", static_cast<unsigned long long>(GetTimeMs()));
        JSONWriteComma(s);
        JSONEndObject(s);
        EndJSONResponse(waiting[i].response, s);
        finished |= 1u << i;
    });
    return finished;
}

}  // namespace

// One pass of the hub: decide which events are due, match them to the parked polls, write the
// replies and return the slots that are done. It works on the caller's copy of the polls and must
// be entered without the lock, because MatchWaitingPolls takes it.
uint32_t LongPollCycle(LongPollHub* hub, uint32_t events, uint32_t waitingMask, const WaitingPoll* waiting) {
    uint64_t now = GetTimeMs();
    // Counts are due when more than a second has passed: after 5000 not yet at 6000, but at 6001.
    // The time moves on even if opening the counts then fails, so the next try comes a second
    // later.
    if (now > hub->lastCountsMs + 1000) {
        events |= HUB_EVENT_COUNTS;
        hub->lastCountsMs = now;
    }
    HWCountsHandle* counts = nullptr;
    if (events & (HUB_EVENT_COUNTS | HUB_EVENT_FAULTS)) {
        counts = OpenCurrentHWCounts(hub->tavix);
        if (!counts) {
            OutputLogU(LOG_SEV_WARN, LOG_CAT_NONE, HUB_MSG_NO_COUNTS);
            // Without a handle there are no samples to send, but a faults event stays in and is
            // answered with an empty list.
            events &= ~HUB_EVENT_COUNTS;
        } else if (const TapPortState* states = CurrentPortState(counts);
                   states && !PortStateEqual(states, hub->portState)) {
            // Changes of the port state are found here by comparison, since no library event
            // reports them. The new state is stored first, so the same change is not announced
            // twice.
            std::memcpy(hub->portState, states, sizeof hub->portState);
            events |= HUB_EVENT_PORT_STATE;
        }
    }
    uint32_t finished = 0;
    bool none = true;
    // From here on events means something else: no longer what happened, but the bits that at
    // least one reply is going to carry. The tests below skip publishers nobody needs.
    events = MatchWaitingPolls(hub, events, waitingMask, waiting, now, &finished, &none);
    if (none) {
        CloseHWCounts(counts);
        return finished;
    }
    // Responses that were already ended by the connection test must not be written to again.
    uint32_t answering = waitingMask & ~finished;
    if (counts && (events & HUB_EVENT_COUNTS)) PublishCounts(hub, counts, answering, waiting);
    if (events & HUB_EVENT_FAULTS) PublishFaults(hub, counts, answering);
    // Has to wait until PublishFaults is done, which still reads from the handle.
    CloseHWCounts(counts);
    if (events & HUB_EVENT_PORT_STATE) PublishPortState(hub, answering);
    if (events & HUB_EVENT_CAPABILITIES) PublishCapabilities(hub, answering);
    if (events & HUB_EVENT_ALERT) PublishAlerts(hub, answering);
    if (events & (kEventEntryBits | HUB_EVENT_TIME)) PublishEvents(hub, answering, events);
    return finished | FinishPollReplies(hub, answering, waiting);
}

void* LongPollThreadFunc(void* argument) {
    auto* hub = static_cast<LongPollHub*>(argument);
    while (hub->running) {
        timespec deadline;
        // sem_timedwait measures its deadline against the realtime clock, so the deadline must be
        // built from the same one.
        if (clock_gettime(CLOCK_REALTIME, &deadline) != 0) {
            OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, HUB_MSG_NO_CLOCK);
            break;
        }
        AddMsToTimespec(HUB_IDLE_CYCLE_MS, &deadline);
        // A signal restarts the wait with the same absolute deadline, so interruptions do not
        // lengthen it. A timeout also leaves the loop and leads to a cycle, which drives the
        // counts, the poll timeouts and the connection tests.
        while (sem_timedwait(&hub->wake, &deadline) != 0 && errno == EINTR) {
        }
        // Looks again after the wait, so a stop requested meanwhile does not cost another cycle.
        if (!hub->running) break;
        if (pthread_mutex_lock(&hub->lock) != 0) {
            OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, HUB_MSG_LOCK_ABORT);
            break;
        }
        uint32_t waitingMask = hub->waitingMask;
        WaitingPoll waiting[HUB_WAITING_SLOTS];
        // The polls are copied so that the cycle can write to slow clients without holding the
        // lock for the whole time.
        std::memcpy(waiting, hub->waiting, sizeof waiting);
        uint32_t events = hub->postedEvents;
        // Read and cleared under one lock, so a post that arrives during the cycle is kept for the
        // next pass instead of being lost.
        hub->postedEvents = 0;
        pthread_mutex_unlock(&hub->lock);

        uint32_t finished = LongPollCycle(hub, events, waitingMask, waiting);

        if (pthread_mutex_lock(&hub->lock) != 0) {
            OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, HUB_MSG_LOCK_ABORT);
            break;
        }
        // The slots are released only now. Until this point their bits stayed set, so
        // ParkLongPollRequest could not reuse them during the cycle, and polls parked meanwhile
        // sit in other slots that finished does not name.
        hub->waitingMask &= ~finished;
        pthread_mutex_unlock(&hub->lock);
    }
    return nullptr;
}
