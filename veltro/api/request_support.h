// request_support.h - small steps that the resource handlers share: bare
// error replies, the acting user of audit lines, the whole-body check and
// the parse of a buffered JSON body.
#pragma once

#include <openssl/crypto.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "app_context.h"
#include "json.h"
#include "path_number.h"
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

// The id a route captured ("filters/${filterId}"), read strictly with
// ReadPathNumber up to max: false when there is none or it is anything but
// a number in range. Such a path names no record, so the handler answers
// 404 and touches nothing.
inline bool CapturedId(const UriParams* params, uint32_t* id, uint32_t max = UINT32_MAX) {
    return params && params->count == 1 && ReadPathNumber(params->values[0], id, max);
}

// The record id of a request's path: false once the reply is given, 404
// for a path that names no record, 400 for id 0 or a body not yet whole.
inline bool TakeRecordId(HttpRequest* request, HttpResponse* response, const UriParams* params, uint32_t* id) {
    if (!CapturedId(params, id)) {
        Refuse(response, 404);
        return false;
    }
    if (!IsBodyComplete(request) || *id == 0) {
        Refuse(response, 400);
        return false;
    }
    return true;
}

// The largest id of an authentication library record (users and groups
// keep signed 32-bit ids).
constexpr uint32_t kMaxAuthId = INT32_MAX;

// Whether a number member that selects one of a few values (a time source,
// a power state) names one of them. Anything else is refused, never stored
// as its low bits.
inline bool IsListedValue(uint32_t number, std::initializer_list<uint32_t> values) {
    for (uint32_t value : values)
        if (number == value) return true;
    return false;
}

// A create into a store that already holds its most records (16 layouts,
// 96 filters, 96 rules) is refused with the shell's text; false with err
// set when count has reached max.
inline bool HasRoomForNew(const char* what, uint32_t count, uint32_t max, char* err, size_t size) {
    if (count < max) return true;
    std::snprintf(err, size, "Maximum number of saved %s reached (%u)", what, max);
    return false;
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
