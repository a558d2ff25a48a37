// rest_dispatch.cpp - routing, session look-up and the permission check of
// every request under "/api/".
#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>

#include "app_context.h"
#include "json.h"
#include "request_support.h"

const char g_szSessionIdCookie[] = "SessionId";

namespace {

using rest::Refuse;

constexpr char kApiPrefix[] = "/api/";
constexpr size_t kApiPrefixLength = sizeof kApiPrefix - 1;
constexpr size_t kMaxRoutedPath = 256;

bool IsWrite(HttpMethod method) { return method == HTTP_POST || method == HTTP_PUT || method == HTTP_DELETE; }

// Why the session's user may no longer use it, or nullptr. The library is
// asked on every request (its records are cached and re-read only when a
// file changed), so changes made here and in the shell count at once. An
// id that now names another user counts as the user deleted.
const char* SessionUserGone(AppContext* context, const WebSession* session) {
    AuthUser user{};
    int32_t set = 0;
    const char* reason = nullptr;
    if (!LookupUserById(&context->auth, static_cast<int32_t>(session->userId), &user, &set) ||
        std::strcmp(user.name, session->username) != 0)
        reason = SESSION_END_USER_DELETED;
    else if ((user.flags & AUTH_USER_LOGIN_DISABLED) || set <= 0)
        reason = SESSION_END_LOGIN_DISABLED;
    else if (static_cast<uint32_t>(set) != session->permissionId)
        reason = SESSION_END_SET_CHANGED;
    OPENSSL_cleanse(user.passwordHash, sizeof user.passwordHash);
    return reason;
}

}  // namespace

WebSession* GetRequestSession(AppContext* context, HttpRequest* request, uint32_t refresh) {
    char id[64];
    if (!context || !GetRequestCookie(request, g_szSessionIdCookie, id, sizeof id)) return nullptr;
    WebSession* session = AcquireWebSession(&context->sessions, id, refresh);
    // Without the authentication library (a service in a test process) no
    // log-in made the session and there is no user to compare it with.
    if (!session || !context->auth.initialized) return session;
    // A session ends rather than taking over a changed permission set: the
    // user logs in again and gets the new one.
    if (const char* reason = SessionUserGone(context, session)) {
        EndWebSession(&context->sessions, id, reason);
        ReleaseWebSession(&context->sessions, session);
        return nullptr;
    }
    return session;
}

void SendAllowedMethods(HttpRequest*, HttpResponse* response, WebSession* session, const RestRoute* route) {
    uint32_t allowed = GetAllowedMethods(session ? session->permissionId : 0, route);
    if (allowed == 0) {
        Refuse(response, session ? 403 : 401);
        return;
    }
    static const struct {
        uint32_t bit;
        const char* name;
    } kNames[] = {{METHOD_GET, "GET"}, {METHOD_POST, "POST"}, {METHOD_PUT, "PUT"}, {METHOD_DELETE, "DELETE"}};
    char text[32] = "";
    for (const auto& n : kNames) {
        if (!(allowed & n.bit)) continue;
        if (text[0]) std::strcat(text, ", ");
        std::strcat(text, n.name);
    }
    SendOptionsAllow(response, text);
    EndHttpResponse(response);
}

int IsSameOriginRequest(const HttpRequest* request) {
    const char* origin = GetRequestUri(request, &request->origin);
    if (!origin) return 1;
    const char* host = GetRequestUri(request, &request->host);
    if (!host) return 0;
    const char* scheme = request->https ? "https://" : "http://";
    size_t schemeLength = std::strlen(scheme);
    size_t originLength = request->origin.length;
    return originLength == schemeLength + request->host.length && std::strncmp(origin, scheme, schemeLength) == 0 &&
           std::strncmp(origin + schemeLength, host, request->host.length) == 0;
}

void DoRestService(HttpRequest* request, HttpResponse* response, void* contextPointer) {
    auto* context = static_cast<AppContext*>(contextPointer);
    const char* uri = GetRequestUri(request, &request->uri);
    if (!uri || !context) {
        Refuse(response, 500);
        return;
    }
    size_t length = request->uri.length;
    if (length < kApiPrefixLength || std::strncmp(uri, kApiPrefix, kApiPrefixLength) != 0) {
        Refuse(response, 404);
        return;
    }
    const char* rest = uri + kApiPrefixLength;
    size_t restLength = length - kApiPrefixLength;
    while (restLength > 0 && rest[restLength - 1] == '/')
        --restLength;
    if (restLength == 0 || restLength > kMaxRoutedPath) {
        Refuse(response, 404);
        return;
    }
    char path[kMaxRoutedPath + 1];
    std::memcpy(path, rest, restLength);
    path[restLength] = '\0';

    UriParams params;
    const RestRoute* route = LookupUri(context->uriTree, path, &params);
    // A change must reach exactly the resource its path names: with parts of
    // the path left over ("alerts//7") the route found is only a parent.
    if (!route || (IsWrite(request->method) && params.leftover)) {
        Refuse(response, 404);
        return;
    }
    uint32_t refresh = !(route->flags & ROUTE_NO_REFRESH) || !(context->auth.cfgFlags & AUTH_CFG_SESSION_TIMEOUT);
    WebSession* session = GetRequestSession(context, request, refresh);

    if (request->method == HTTP_OPTIONS) {
        SendAllowedMethods(request, response, session, route);
    } else if (RestHandler handler = RouteHandlerForMethod(route, request->method); !handler) {
        Refuse(response, 405);
    } else if (!IsRouteAccessAllowed(route, session, request->method)) {
        Refuse(response, 403);
    } else if (IsWrite(request->method) && !IsSameOriginRequest(request)) {
        // A page of another site must not drive the API with the browser's
        // cookie.
        Refuse(response, 403);
    } else {
        handler(request, response, context, session, &params);
    }
    ReleaseWebSession(&context->sessions, session);
}
