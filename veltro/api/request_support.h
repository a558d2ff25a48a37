// request_support.h - small steps that the resource handlers share: bare
// error replies, the acting user of audit lines, the whole-body check and
// the parse of a buffered JSON body.
#pragma once

#include <openssl/crypto.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app_context.h"
#include "json.h"
#include "tavix_validate.h"

namespace rest {

constexpr uint32_t kMaxJSONBody = 8192;

// Whether a layout script can carry the text between its double quotes on
// one line: no quote, no line end, no other control character. Names and
// descriptions that the shell's export would refuse are refused when stored.
inline bool ScriptCanCarry(const char* text) { return IsPrintableText(text) && !std::strchr(text, '"'); }

// A bare status reply with no body, ended.
inline void Refuse(HttpResponse* response, uint32_t code) {
    SendError(response, code);
    EndHttpResponse(response);
}

// The user that audit lines name: the session's, "none" without one.
inline const char* Actor(const WebSession* session) {
    return session && session->username[0] ? session->username : "none";
}

// The id a route captured ("filters/${filterId}"): 0 when there is none or
// it is not a number.
inline uint32_t CapturedId(const UriParams* params) {
    if (!params || params->count != 1) return 0;
    return static_cast<uint32_t>(std::strtoul(params->values[0], nullptr, 10));
}

// Copies a JSON text member into its field. A text that does not fit is
// flagged instead of cut, so a shortened name or expression is never stored
// in place of the one sent.
inline void CopyField(char* destination, size_t size, const void* value, uint32_t* tooLong) {
    const char* text = static_cast<const char*>(value);
    if (std::strlen(text) >= size) *tooLong = 1;
    std::snprintf(destination, size, "%s", text);
}

// False (and the 400 sent) when the body has not all arrived.
inline bool RequireCompleteBody(const HttpRequest* request, HttpResponse* response) {
    if (IsBodyComplete(request)) return true;
    Refuse(response, 400);
    return false;
}

// Parses the buffered body with handler; false for a body that is missing,
// too large or not JSON. The copy is wiped afterwards, as bodies may hold a
// password or a shared secret.
inline bool ParseJSONBody(HttpRequest* request, JSONHandler handler, void* context) {
    uint32_t length = 0;
    uint8_t* body = ReadRequestBodyAlloc(request, &length, kMaxJSONBody);
    if (!body) return false;
    uint32_t parsed = ParseJSON(reinterpret_cast<const char*>(body), length, handler, context);
    OPENSSL_cleanse(body, length);
    std::free(body);
    return parsed == JSON_OK;
}

}  // namespace rest
