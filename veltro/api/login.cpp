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

const char g_szSession[] = "session";
const char g_szPassword[] = "password";
const char g_szSetPassword[] = "setPassword";
const char g_szImportIds[] = "importIds";

// ---------------------------------------------------------------------------
// Failed log-ins
// ---------------------------------------------------------------------------

namespace {

using rest::Refuse;

uint32_t MonotonicSeconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint32_t>(now.tv_sec);
}

bool Expired(const LoginFailureLimiter*, const LoginFailureSlot& slot, uint32_t now) {
    return now - slot.windowStart >= LOGIN_FAILURE_WINDOW_SECONDS;
}

void MakeKey(char (&key)[72], char kind, const char* text) {
    std::snprintf(key, sizeof key, "%c:%s", kind, text ? text : "");
}

LoginFailureSlot* FindSlot(LoginFailureLimiter* limiter, const char* key) {
    for (LoginFailureSlot& slot : limiter->slots)
        if (slot.key[0] && std::strcmp(slot.key, key) == 0) return &slot;
    return nullptr;
}

bool LockedOut(LoginFailureLimiter* limiter, const char* key, uint32_t now) {
    LoginFailureSlot* slot = FindSlot(limiter, key);
    if (!slot) return false;
    if (Expired(limiter, *slot, now)) {
        *slot = LoginFailureSlot{};
        return false;
    }
    return slot->failures >= LOGIN_MAX_FAILURES;
}

void CountFailure(LoginFailureLimiter* limiter, const char* key, uint32_t now) {
    LoginFailureSlot* slot = FindSlot(limiter, key);
    if (slot && Expired(limiter, *slot, now)) *slot = LoginFailureSlot{};
    if (!slot || !slot->key[0]) {
        // A free or expired slot, else the oldest that is not held back, so
        // that failures elsewhere cannot free a held-back address or name.
        slot = nullptr;
        for (LoginFailureSlot& candidate : limiter->slots) {
            if (!candidate.key[0] || Expired(limiter, candidate, now)) {
                slot = &candidate;
                break;
            }
            const bool held = candidate.failures >= LOGIN_MAX_FAILURES;
            if (!slot || (slot->failures >= LOGIN_MAX_FAILURES && !held) ||
                ((slot->failures >= LOGIN_MAX_FAILURES) == held && candidate.windowStart < slot->windowStart))
                slot = &candidate;
        }
        *slot = LoginFailureSlot{};
        std::snprintf(slot->key, sizeof slot->key, "%s", key);
        slot->windowStart = now;
    }
    if (slot->failures < LOGIN_MAX_FAILURES) ++slot->failures;
}

}  // namespace

LoginFailureLimiter* GetLoginFailureLimiter() {
    static LoginFailureLimiter limiter = {PTHREAD_MUTEX_INITIALIZER, MonotonicSeconds, {}};
    return &limiter;
}

void InitLoginFailureLimiter(LoginFailureLimiter* limiter, uint32_t (*clock)()) {
    pthread_mutex_init(&limiter->mutex, nullptr);
    limiter->clock = clock ? clock : MonotonicSeconds;
    for (LoginFailureSlot& slot : limiter->slots) slot = LoginFailureSlot{};
}

int IsLoginAllowed(LoginFailureLimiter* limiter, const char* address, const char* name) {
    char addressKey[72], nameKey[72];
    MakeKey(addressKey, 'a', address);
    MakeKey(nameKey, 'u', name);
    pthread_mutex_lock(&limiter->mutex);
    const uint32_t now = limiter->clock();
    const bool locked = LockedOut(limiter, addressKey, now) || LockedOut(limiter, nameKey, now);
    pthread_mutex_unlock(&limiter->mutex);
    return locked ? 0 : 1;
}

void RecordLoginFailure(LoginFailureLimiter* limiter, const char* address, const char* name) {
    char addressKey[72], nameKey[72];
    MakeKey(addressKey, 'a', address);
    MakeKey(nameKey, 'u', name);
    pthread_mutex_lock(&limiter->mutex);
    const uint32_t now = limiter->clock();
    CountFailure(limiter, addressKey, now);
    CountFailure(limiter, nameKey, now);
    pthread_mutex_unlock(&limiter->mutex);
}

void ClearLoginFailures(LoginFailureLimiter* limiter, const char* name) {
    char nameKey[72];
    MakeKey(nameKey, 'u', name);
    pthread_mutex_lock(&limiter->mutex);
    if (LoginFailureSlot* slot = FindSlot(limiter, nameKey)) *slot = LoginFailureSlot{};
    pthread_mutex_unlock(&limiter->mutex);
}

// ---------------------------------------------------------------------------
// The login resource
// ---------------------------------------------------------------------------

namespace {

constexpr uint32_t kMaxLoginBody = 4096;

struct LoginJSONContext {
    char username[64];
    char password[128];
};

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
    OPENSSL_cleanse(body, length);
    std::free(body);
    if (parsed != JSON_OK) {
        OPENSSL_cleanse(login.password, sizeof login.password);
        Refuse(response, 400);
        return;
    }
    LoginFailureLimiter* limiter = GetLoginFailureLimiter();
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
    ClearLoginFailures(limiter, login.username);
    OutputLogUser(LOG_SEV_INFO, LOG_CAT_AUTHENTICATION, login.username, request->remoteAddr, "%s",
                  "User logged in via web interface");
    // The cookie stays out of reach of page scripts and of other sites'
    // requests; over TLS it is never sent in clear.
    char cookie[128];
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

void DeleteLoginHandler(HttpRequest* request, HttpResponse* response, AppContext* context, WebSession* session,
                        UriParams*) {
    if (!IsBodyComplete(request)) {
        Refuse(response, 400);
        return;
    }
    OutputLogUser(LOG_SEV_INFO, LOG_CAT_AUTHENTICATION, session ? session->username : "none", request->remoteAddr, "%s",
                  "User logged out via web interface");
    char id[64];
    if (GetRequestCookie(request, g_szSessionIdCookie, id, sizeof id)) DeleteWebSession(&context->sessions, id);
    ReplyJSONStatus(response, 200, "ok");
}
