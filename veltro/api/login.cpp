// login.cpp - opening and closing a web session: "login" POST and DELETE.
#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "json.h"
#include "rest_handlers.h"

namespace {

constexpr uint32_t kMaxLoginBody = 4096;

struct LoginJSONContext {
    char username[64];
    char password[128];
};

void Refuse(HttpResponse* response, uint32_t code) {
    SendError(response, code);
    EndHttpResponse(response);
}

void ParseLoginJSONHandler(void* user, uint32_t event, uint32_t type, const char* key, const void* value) {
    auto* login = static_cast<LoginJSONContext*>(user);
    if (event != JSON_MEMBER || type != JSON_STRING || !key) return;
    const char* text = static_cast<const char*>(value);
    if (std::strcmp(key, "username") == 0) {
        std::snprintf(login->username, sizeof login->username, "%s", text);
    } else if (std::strcmp(key, "password") == 0) {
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
    AuthUser user{};
    int32_t permissionId = 0;
    int authenticated = AuthenticateUser(&context->auth, login.username, login.password, &user, &permissionId);
    OPENSSL_cleanse(login.password, sizeof login.password);
    if (!authenticated) {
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
    OutputLogUser(LOG_SEV_INFO, LOG_CAT_AUTHENTICATION, login.username, request->remoteAddr, "%s",
                  "User logged in via web interface");
    // The cookie stays out of reach of page scripts and of other sites'
    // requests; over TLS it is never sent in clear.
    char cookie[128];
    std::snprintf(cookie, sizeof cookie, "%s=%s; Path=/; HttpOnly; SameSite=Strict%s", g_szSessionIdCookie, session->id,
                  request->https ? "; Secure" : "");
    AddResponseHeader(response, "Set-Cookie", cookie);
    ReplyJSONStatus(response, 200, "ok");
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
