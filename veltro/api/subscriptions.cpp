// subscriptions.cpp - the long-poll resource and the session's subscriptions:
// "longpoll/${clientId}", "subscriptions" and "subscriptions/${clientId}".
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "json.h"
#include "json_views.h"
#include "path_number.h"
#include "request_support.h"
#include "rest_handlers.h"

namespace {

using rest::Refuse;

// Manages a session's subscriptions and parks long-poll requests against them. A subscription is
// kept in two places, the session's own list and the hub, and saving or deleting one has to touch
// both. POST and PUT meet in SaveSubscriptionFromRequest, which parses the body into a fresh
// Subscription, settles its client id and stores it in the session before the hub. Long polls and
// single reads look up the session's list by the client id in the path, so a client must subscribe
// before it can poll. This limit caps the body that a POST or PUT may send.
constexpr uint32_t kMaxSubscriptionBody = 4096;

constexpr char kSessionId[] = "sessionId";
constexpr char kClientId[] = "clientId";

// Flag bit n of a subscription and its body/view key.
constexpr const char* kFlagKeys[] = {"status", "alerts", "counts", "portState", "sysmon"};

// Ties a JSON key to the Subscription field it stands for through a member pointer, so reading and
// writing can loop over one table.
struct MaskKey {
    const char* key;
    uint32_t Subscription::*field;
};
// Both WriteSubscriptionJSON and the parser callback walk this table, so a new row here is at once
// accepted in bodies and shown in replies.
constexpr MaskKey kMaskKeys[] = {
    {"livePortsMask", &Subscription::livePortsMask},
    {"accPortsMask", &Subscription::accPortsMask},
    {"liveProcsMask", &Subscription::liveProcsMask},
    {"accProcsMask", &Subscription::accProcsMask},
};

// 400 unless the body is complete and exactly one path value was captured.
bool CheckRequest(HttpRequest* request, HttpResponse* response, const UriParams* params, bool withPath) {
    // The null test comes before the count, and callers without a path value pass withPath as
    // false. Once this returns true for a path resource, values[0] may be read.
    if (!IsBodyComplete(request) || (withPath && (!params || params->count != 1))) {
        Refuse(response, 400);
        return false;
    }
    return true;
}

void WriteSubscriptionJSON(OutputStream* s, const Subscription* subscription) {
    // The session is named by its fingerprint: its id stays in the cookie,
    // out of reach of page scripts.
    char fingerprint[SESSION_FINGERPRINT_SIZE];
    SessionFingerprint(subscription->sessionId, fingerprint);
    JSONBeginObject(s);
    JSONWriteKey(s, kSessionId);
    JSONWriteString(s, fingerprint);
    JSONWriteComma(s);
    JSONWriteKey(s, kClientId);
    JSONWriteFormat(s, "%u", subscription->clientId);
    JSONWriteComma(s);
    // The 5 has to equal the number of entries in kFlagKeys, here and in the parser. Flags of 5,
    // binary 00101, give true for "status" and "counts" and false for the others.
    for (uint32_t bit = 0; bit < 5; ++bit) {
        JSONWriteKey(s, kFlagKeys[bit]);
        JSONWriteBool(s, (subscription->flags >> bit) & 1u);
        JSONWriteComma(s);
    }
    for (const MaskKey& mask : kMaskKeys) {
        JSONWriteKey(s, mask.key);
        JSONWriteFormat(s, "%u", subscription->*mask.field);
        JSONWriteComma(s);
    }
    JSONEndObject(s);
}

// Fills a Subscription member by member. Unknown keys, and known ones with the wrong type, are
// passed over without an error. sessionId has no case here, so a body can't set it.
void ParseSubscriptionJSONHandler(void* user, uint32_t event, uint32_t type, const char* key, const void* value) {
    auto* subscription = static_cast<Subscription*>(user);
    if (event != JSON_MEMBER || !key) return;
    if (type == JSON_BOOL) {
        for (uint32_t bit = 0; bit < 5; ++bit) {
            if (std::strcmp(key, kFlagKeys[bit]) != 0) continue;
            // False clears the bit instead of being skipped, so if a key is reported twice the
            // later value holds.
            if (*static_cast<const uint32_t*>(value))
                subscription->flags = static_cast<uint8_t>(subscription->flags | (1u << bit));
            else
                subscription->flags = static_cast<uint8_t>(subscription->flags & ~(1u << bit));
        }
    } else if (type == JSON_INT) {
        uint32_t number = *static_cast<const uint32_t*>(value);
        if (std::strcmp(key, kClientId) == 0) subscription->clientId = number;
        for (const MaskKey& mask : kMaskKeys)
            if (std::strcmp(key, mask.key) == 0) subscription->*mask.field = number;
    }
}

// Puts 16 random bits above 16 bits of time counted in steps of 64 ms. At 6400 ms the low half is
// 100, or 0x0064, and with random bits 0xABCD the id is 0xABCD0064. The time part repeats after
// about 70 minutes, so uniqueness isn't promised; the caller checks the id against the session.
uint32_t GenerateClientId() {
    uint32_t low = static_cast<uint32_t>(GetTimeMs() >> 6) & 0xFFFF;
    uint32_t high = static_cast<uint32_t>(random()) & 0xFFFF;
    return high << 16 | low;
}

// POST (isPost) or PUT of one subscription; pathClientId is 0 for POST.
void SaveSubscriptionFromRequest(HttpRequest* request, HttpResponse* response, AppContext* context, WebSession* session,
                                 uint32_t pathClientId, bool isPost) {
    // Starts from zero, not from the stored subscription, so a PUT that leaves out a flag or mask
    // saves it as false or 0.
    Subscription subscription{};
    subscription.clientId = pathClientId;
    uint32_t length = 0;
    uint8_t* body = ReadRequestBodyAlloc(request, &length, kMaxSubscriptionBody);
    if (!body) {
        Refuse(response, 400);
        return;
    }
    uint32_t parsed =
        ParseJSON(reinterpret_cast<const char*>(body), length, ParseSubscriptionJSONHandler, &subscription);
    // Freed before the result is judged, so no return below can leak it; the parsed values are
    // already in subscription.
    std::free(body);
    if (parsed != JSON_OK) {
        Refuse(response, 400);
        return;
    }
    // Zero stands for "no id given". A POST then gets a generated one, while a PUT has to name its
    // target.
    if (subscription.clientId == 0) {
        if (!isPost) {
            Refuse(response, 400);
            return;
        }
        subscription.clientId = GenerateClientId();
    }
    // Set after parsing and from the session itself, so the subscription belongs to the session
    // that sent the request.
    std::snprintf(subscription.sessionId, sizeof subscription.sessionId, "%s", session->id);
    // The lookup covers this session only. POST must not meet an existing id and PUT must find
    // one, hence 409 and 404.
    bool exists = FindSessionSubscription(session, subscription.clientId) != nullptr;
    if (isPost && exists) {
        Refuse(response, 409);
        return;
    }
    if (!isPost && !exists) {
        Refuse(response, 404);
        return;
    }
    bool ok = false;
    // The session's list goes first, since it can refuse. If the hub then refuses, the entry is
    // taken out again, and the reply carries "error".
    if (AddSessionSubscription(context, session, &subscription)) {
        ok = SetHubSubscription(&context->hub, &subscription);
        if (!ok) RemoveSessionSubscription(session, subscription.clientId);
    }
    OutputStream stream;
    BeginJSONResponse(response, &stream);
    JSONBeginObject(&stream);
    JSONWriteKey(&stream, g_szStatus);
    JSONWriteString(&stream, ok ? "ok" : "error");
    JSONWriteComma(&stream);
    // Only a POST needs the id sent back, as it may have been generated here.
    if (isPost) {
        JSONWriteKey(&stream, kClientId);
        JSONWriteFormat(&stream, "%u", subscription.clientId);
        JSONWriteComma(&stream);
    }
    JSONEndObject(&stream);
    EndJSONResponse(response, &stream);
}

}  // namespace

void GetLongPollHandler(HttpRequest* request, HttpResponse* response, AppContext* context, WebSession* session,
                        UriParams* params) {
    if (!CheckRequest(request, response, params, true)) return;
    // The first call hands the request over; the second has it as a private
    // copy that lives until its response ends.
    if (!DetachRequest(request)) return;
    uint32_t clientId = 0;
    // A path value that isn't a number and an id the session doesn't hold both give null, and so
    // the same 404.
    Subscription* subscription =
        ReadPathNumber(params->values[0], &clientId) ? FindSessionSubscription(session, clientId) : nullptr;
    if (!subscription) {
        Refuse(response, 404);
        return;
    }
    // The hub is handed a copy on the stack and not the session's own entry, so the pointer is
    // good only during the call.
    Subscription copy = *subscription;
    if (!ParkLongPollRequest(&context->hub, request, response, &copy)) Refuse(response, 503);
}

void GetSubscriptionsHandler(HttpRequest* request, HttpResponse* response, AppContext*, WebSession* session,
                             UriParams*) {
    if (!CheckRequest(request, response, nullptr, false)) return;
    OutputStream stream;
    BeginJSONResponse(response, &stream);
    JSONBeginArray(&stream);
    // The second bound keeps the loop inside the array whatever the count says.
    for (int i = 0; i < session->subscriptionCount && i < MAX_SESSION_SUBSCRIPTIONS; ++i) {
        WriteSubscriptionJSON(&stream, &session->subscriptions[i]);
        JSONWriteComma(&stream);
    }
    JSONEndArray(&stream);
    EndJSONResponse(response, &stream);
}

void PostSubscriptionHandler(HttpRequest* request, HttpResponse* response, AppContext* context, WebSession* session,
                             UriParams*) {
    if (!CheckRequest(request, response, nullptr, false)) return;
    SaveSubscriptionFromRequest(request, response, context, session, 0, true);
}

void GetSubscriptionHandler(HttpRequest* request, HttpResponse* response, AppContext*, WebSession* session,
                            UriParams* params) {
    if (!CheckRequest(request, response, params, true)) return;
    uint32_t clientId = 0;
    const Subscription* subscription =
        ReadPathNumber(params->values[0], &clientId) ? FindSessionSubscription(session, clientId) : nullptr;
    if (!subscription) {
        Refuse(response, 404);
        return;
    }
    OutputStream stream;
    BeginJSONResponse(response, &stream);
    WriteSubscriptionJSON(&stream, subscription);
    EndJSONResponse(response, &stream);
}

void PutSubscriptionHandler(HttpRequest* request, HttpResponse* response, AppContext* context, WebSession* session,
                            UriParams* params) {
    if (!CheckRequest(request, response, params, true)) return;
    uint32_t clientId = 0;
    if (!ReadPathNumber(params->values[0], &clientId)) {
        Refuse(response, 404);
        return;
    }
    // Refused up front because SaveSubscriptionFromRequest takes 0 to mean that no id was given.
    if (clientId == 0) {
        Refuse(response, 400);
        return;
    }
    SaveSubscriptionFromRequest(request, response, context, session, clientId, false);
}

void DeleteSubscriptionHandler(HttpRequest* request, HttpResponse* response, AppContext* context, WebSession* session,
                               UriParams* params) {
    if (!CheckRequest(request, response, params, true)) return;
    uint32_t clientId = 0;
    if (!ReadPathNumber(params->values[0], &clientId)) {
        Refuse(response, 404);
        return;
    }
    // Removed from both places, and neither result is looked at, so deleting an id that isn't
    // there also answers "ok" and a repeated DELETE does no harm.
    RemoveSessionSubscription(session, clientId);
    RemoveHubSubscription(&context->hub, session->id, clientId);
    SendStatusReply(response, "ok");
}
