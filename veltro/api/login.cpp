// login.cpp - the web session: "login" GET, POST and DELETE, and the
// limiter of failed log-ins.
#include <openssl/crypto.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "json.h"
#include "json_views.h"
#include "request_support.h"
#include "rest_handlers.h"
#include "users_resources.h"

// Turns a name and password into a web session held by a cookie, reports on that session and ends
// it, while holding back repeated wrong guesses. A log-in passes the body checks, the JSON parser
// and the limiter before the password is tested; a failure is then counted, and a success creates
// the session and clears the count of that name. The limiter keeps its counts in one fixed table
// of slots, by address and name and also by address alone. IsLoginAllowed, RecordLoginFailure and
// ClearLoginFailures take its mutex, and the slot helpers expect it to be held.
const char g_szSession[] = "session";
const char g_szPassword[] = "password";
const char g_szSetPassword[] = "setPassword";
const char g_szImportIds[] = "importIds";

// ---------------------------------------------------------------------------
// Failed log-ins
// ---------------------------------------------------------------------------

namespace {

using rest::Refuse;

// The monotonic clock does not follow changes of the wall time, so setting the date neither ends a
// window early nor prolongs it. The cut to 32 bits is harmless as long as the values are compared
// by their difference, as Expired does.
uint32_t MonotonicSeconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint32_t>(now.tv_sec);
}

// The unsigned subtraction gives the right age even when the counter has wrapped: a start of
// 4294967290 and a now of 5 give 11 seconds.
bool Expired(const LoginFailureSlot& slot, uint32_t now) {
    return now - slot.windowStart >= LOGIN_FAILURE_WINDOW_SECONDS;
}

// An address slot adds up the failures of different names tried from one place, so it has a limit
// of its own, apart from that of a single pair.
uint32_t Limit(const LoginFailureSlot& slot) {
    return slot.kind == LOGIN_SLOT_PAIR ? LOGIN_MAX_FAILURES : LOGIN_MAX_ADDRESS_FAILURES;
}

bool Held(const LoginFailureSlot& slot) { return slot.failures >= Limit(slot); }

// The slot of a pair (name given) or of an address (name nullptr); a slot
// whose window has passed is freed on the way.
LoginFailureSlot* FindSlot(LoginFailureLimiter* limiter, const char* address, const char* name, uint32_t now) {
    // The pointer decides the kind, not the text: an empty name still means a pair, and nullptr
    // alone means the address slot.
    const uint32_t kind = name ? LOGIN_SLOT_PAIR : LOGIN_SLOT_ADDRESS;
    for (LoginFailureSlot& slot : limiter->slots) {
        if (slot.kind != kind || std::strcmp(slot.address, address) != 0 || (name && std::strcmp(slot.name, name) != 0))
            continue;
        if (!Expired(slot, now)) return &slot;
        // The search can stop here, because CountFailure fills a new slot only when no match was
        // found, so a key has one slot at most. The caller sees nullptr, as if nothing had been
        // counted.
        slot = LoginFailureSlot{};
        return nullptr;
    }
    return nullptr;
}

bool HeldBack(LoginFailureLimiter* limiter, const char* address, const char* name, uint32_t now) {
    const LoginFailureSlot* slot = FindSlot(limiter, address, name, now);
    return slot && Held(*slot);
}

// A free or lapsed slot, else the one with a single failure whose window is
// oldest: giving it up loses no more than the newcomer brings. nullptr when
// every slot counts more, so that failures elsewhere never free a count that
// is building up or holding back.
LoginFailureSlot* TakeSlot(LoginFailureLimiter* limiter, uint32_t now) {
    LoginFailureSlot* best = nullptr;
    for (LoginFailureSlot& slot : limiter->slots) {
        if (slot.kind == LOGIN_SLOT_FREE || Expired(slot, now)) return &slot;
        // With counts of 3, 1 (start 100) and 1 (start 80), the last one is chosen. The loop runs
        // on after a candidate is found, since a free or lapsed slot further along is still
        // preferred.
        if (slot.failures == 1 && (!best || slot.windowStart < best->windowStart)) best = &slot;
    }
    return best;
}

void CountFailure(LoginFailureLimiter* limiter, const char* address, const char* name, uint32_t now) {
    LoginFailureSlot* slot = FindSlot(limiter, address, name, now);
    if (!slot) {
        slot = TakeSlot(limiter, now);
        // The failure goes uncounted when the table has nothing to give up.
        if (!slot) return;
        *slot = LoginFailureSlot{};
        slot->kind = name ? LOGIN_SLOT_PAIR : LOGIN_SLOT_ADDRESS;
        std::snprintf(slot->address, sizeof slot->address, "%s", address);
        std::snprintf(slot->name, sizeof slot->name, "%s", name ? name : "");
        // The window runs from the first failure and later ones do not move it, so a hold ends a
        // fixed time after that first failure.
        slot->windowStart = now;
    }
    // The count stops at the limit, so it cannot overflow, and attempts made during a hold change
    // nothing.
    if (!Held(*slot)) ++slot->failures;
}

// For a name this matters beyond avoiding a null string: passed on as nullptr it would select the
// address slot instead of a pair with an empty name.
const char* Text(const char* text) { return text ? text : ""; }

}  // namespace

LoginFailureLimiter* GetLoginFailureLimiter() {
    // Initialised on first use and shared by the whole process; the empty braces leave the slots
    // zeroed.
    static LoginFailureLimiter limiter = {PTHREAD_MUTEX_INITIALIZER, MonotonicSeconds, {}};
    return &limiter;
}

// Sets up a limiter owned by the caller, with a clock that can be replaced. It does not take the
// mutex, so no other thread may be using the limiter yet.
void InitLoginFailureLimiter(LoginFailureLimiter* limiter, uint32_t (*clock)()) {
    pthread_mutex_init(&limiter->mutex, nullptr);
    limiter->clock = clock ? clock : MonotonicSeconds;
    for (LoginFailureSlot& slot : limiter->slots) slot = LoginFailureSlot{};
}

// Refuses when either the pair or the address as a whole has reached its limit. Even this query
// needs the mutex, because the lookup frees lapsed slots as it goes.
int IsLoginAllowed(LoginFailureLimiter* limiter, const char* address, const char* name) {
    pthread_mutex_lock(&limiter->mutex);
    const uint32_t now = limiter->clock();
    const bool held = HeldBack(limiter, Text(address), Text(name), now) || HeldBack(limiter, Text(address), nullptr, now);
    pthread_mutex_unlock(&limiter->mutex);
    return held ? 0 : 1;
}

// One failure adds to two slots, with the same time for both, so the pair and the address are
// judged over matching windows.
void RecordLoginFailure(LoginFailureLimiter* limiter, const char* address, const char* name) {
    pthread_mutex_lock(&limiter->mutex);
    const uint32_t now = limiter->clock();
    CountFailure(limiter, Text(address), Text(name), now);
    CountFailure(limiter, Text(address), nullptr, now);
    pthread_mutex_unlock(&limiter->mutex);
}

// Resets the pair alone. The address count stays, otherwise one working account could wipe out the
// failures gathered against other names from the same address.
void ClearLoginFailures(LoginFailureLimiter* limiter, const char* address, const char* name) {
    pthread_mutex_lock(&limiter->mutex);
    if (LoginFailureSlot* slot = FindSlot(limiter, Text(address), Text(name), limiter->clock()))
        *slot = LoginFailureSlot{};
    pthread_mutex_unlock(&limiter->mutex);
}

// ---------------------------------------------------------------------------
// The login resource
// ---------------------------------------------------------------------------

namespace {

constexpr uint32_t kMaxLoginBody = 4096;

// Room for 63 and 127 characters plus the terminator; snprintf cuts longer input to fit.
struct LoginJSONContext {
    char username[64];
    char password[128];
};

// Called for the members as ParseJSON meets them. Other keys and values that are not strings are
// ignored, a repeated key overwrites the earlier value, and a missing one leaves the empty string
// of the zeroed context.
void ParseLoginJSONHandler(void* user, uint32_t event, uint32_t type, const char* key, const void* value) {
    auto* login = static_cast<LoginJSONContext*>(user);
    if (event != JSON_MEMBER || type != JSON_STRING || !key) return;
    const char* text = static_cast<const char*>(value);
    if (std::strcmp(key, g_szUsername) == 0) {
        std::snprintf(login->username, sizeof login->username, "%s", text);
    } else if (std::strcmp(key, g_szPassword) == 0) {
        std::snprintf(login->password, sizeof login->password, "%s", text);
        // The parser's copy of the password goes at once.
        OPENSSL_cleanse(const_cast<char*>(text), std::strlen(text));
    }
}

}  // namespace

void PostLoginHandler(HttpRequest* request, HttpResponse* response, AppContext* context, WebSession*, UriParams*) {
    // On false the handler leaves at once without writing a reply.
    if (!DelegateToWorker(request)) return;
    if (!IsBodyComplete(request)) {
        Refuse(response, 400);
        return;
    }
    if (!IsEULAAccepted()) {
        Refuse(response, 503);
        return;
    }
    uint32_t length = 0;
    uint8_t* body = ReadRequestBodyAlloc(request, &length, kMaxLoginBody);
    if (!body) {
        Refuse(response, 400);
        return;
    }
    LoginJSONContext login{};
    uint32_t parsed = ParseJSON(reinterpret_cast<const char*>(body), length, ParseLoginJSONHandler, &login);
    // OPENSSL_cleanse is used because a plain memset just before free may be optimised away. It
    // has to come before the free, while the length is still that of a live buffer.
    OPENSSL_cleanse(body, length);
    std::free(body);
    if (parsed != JSON_OK) {
        // The parser may have stored the password before it met the error.
        OPENSSL_cleanse(login.password, sizeof login.password);
        Refuse(response, 400);
        return;
    }
    LoginFailureLimiter* limiter = GetLoginFailureLimiter();
    // Asked before the password is tested, so during a hold even the right password gets a 429 and
    // the reply reveals nothing about it.
    if (!IsLoginAllowed(limiter, request->remoteAddr, login.username)) {
        OPENSSL_cleanse(login.password, sizeof login.password);
        OutputLogUser(LOG_SEV_WARN, LOG_CAT_AUTHENTICATION, login.username, request->remoteAddr, "%s",
                      "Authentication via web interface refused: too many failed attempts");
        Refuse(response, 429);
        return;
    }
    AuthUser user{};
    int32_t permissionId = 0;
    int authenticated = AuthenticateUser(&context->auth, login.username, login.password, &user, &permissionId);
    // Wiped before the result is looked at, which covers both the failure and the success path.
    OPENSSL_cleanse(login.password, sizeof login.password);
    if (!authenticated) {
        RecordLoginFailure(limiter, request->remoteAddr, login.username);
        OutputLogUser(LOG_SEV_INFO, LOG_CAT_AUTHENTICATION, login.username, request->remoteAddr, "%s",
                      "Authentication via web interface failed");
        Refuse(response, 401);
        return;
    }
    WebSession* session = CreateWebSession(&context->sessions, static_cast<uint32_t>(user.id), user.name,
                                           static_cast<uint32_t>(permissionId));
    if (!session) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Unable to create a session for user: %s", user.name);
        Refuse(response, 503);
        return;
    }
    // Cleared only once a session exists, so the 503 above leaves the count as it was.
    ClearLoginFailures(limiter, request->remoteAddr, login.username);
    OutputLogUser(LOG_SEV_INFO, LOG_CAT_AUTHENTICATION, login.username, request->remoteAddr, "%s",
                  "User logged in via web interface");
    // The cookie stays out of reach of page scripts and of other sites'
    // requests; over TLS it is never sent in clear.
    char cookie[128];
    // Secure is added for TLS alone, since a browser would not send such a cookie back over plain
    // HTTP.
    std::snprintf(cookie, sizeof cookie, "%s=%s; Path=/; HttpOnly; SameSite=Strict%s", g_szSessionIdCookie, session->id,
                  request->https ? "; Secure" : "");
    AddResponseHeader(response, "Set-Cookie", cookie);
    OutputStream stream;
    BeginJSONResponse(response, &stream);
    JSONBeginObject(&stream);
    JSONWriteKey(&stream, g_szStatus);
    JSONWriteString(&stream, "ok");
    JSONWriteComma(&stream);
    JSONWriteKey(&stream, "user");
    WriteUserJSON(&stream, &user, static_cast<uint32_t>(permissionId));
    JSONEndObject(&stream);
    EndJSONResponse(response, &stream);
    OPENSSL_cleanse(user.passwordHash, sizeof user.passwordHash);
}

// Having no session is a normal answer here, not an error: the reply then says false and leaves
// out the "user" object.
void GetLoginHandler(HttpRequest* request, HttpResponse* response, AppContext*, WebSession* session, UriParams*) {
    if (!IsBodyComplete(request)) {
        Refuse(response, 400);
        return;
    }
    OutputStream stream;
    BeginJSONResponse(response, &stream);
    JSONBeginObject(&stream);
    JSONWriteKey(&stream, g_szSession);
    JSONWriteBool(&stream, session ? 1 : 0);
    JSONWriteComma(&stream);
    WriteEulaAcceptedJSON(&stream);
    if (session) {
        JSONWriteKey(&stream, "user");
        JSONBeginObject(&stream);
        JSONWriteKey(&stream, g_szUsername);
        JSONWriteString(&stream, session->username);
        JSONWriteComma(&stream);
        JSONWriteKey(&stream, g_szId);
        JSONWriteFormat(&stream, "%u", session->userId);
        JSONWriteComma(&stream);
        JSONWriteKey(&stream, g_szPermissionId);
        JSONWriteFormat(&stream, "%u", session->permissionId);
        JSONWriteComma(&stream);
        JSONWriteKey(&stream, g_szPermissions);
        JSONWriteFormat(&stream, "%llu", static_cast<unsigned long long>(session->permissions));
        JSONWriteComma(&stream);
        JSONEndObject(&stream);
    }
    JSONEndObject(&stream);
    EndJSONResponse(response, &stream);
}

// The cookie decides which session is deleted, not the session argument, which may be null. The
// reply is "ok" even when no cookie came, so logging out twice does no harm.
void DeleteLoginHandler(HttpRequest* request, HttpResponse* response, AppContext* context, WebSession* session,
                        UriParams*) {
    if (!IsBodyComplete(request)) {
        Refuse(response, 400);
        return;
    }
    // Logged before the deletion, because the name is read from the session that may be about to
    // go.
    OutputLogUser(LOG_SEV_INFO, LOG_CAT_AUTHENTICATION, session ? session->username : "none", request->remoteAddr, "%s",
                  "User logged out via web interface");
    char id[64];
    if (GetRequestCookie(request, g_szSessionIdCookie, id, sizeof id)) DeleteWebSession(&context->sessions, id);
    SendStatusReply(response, "ok");
}
