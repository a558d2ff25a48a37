// users_resources.cpp - the users and groups of the authentication library:
// "groups", "groups/${groupId}", "users", "users/remote", "users/${userId}".
//
// A session without the administrator permission set may manage ordinary
// users and groups but may not create, change or delete one that has, or
// would get, administrator rights.
#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "json.h"
#include "json_views.h"
#include "request_support.h"
#include "rest_handlers.h"
#include "users_resources.h"

// A missing session counts as one without the rights, so callers may pass nullptr.
bool IsAdministratorSession(const WebSession* session) {
    return session && session->permissionId == PERMISSION_ID_ADMINISTRATOR;
}

// Id 0 stands for no group and is ruled out before the lookup. A group that cannot be found grants
// nothing, so an unknown id in a request does not by itself make a user an administrator.
bool GroupGrantsAdministrator(AppContext* context, int32_t groupId) {
    AuthGroup group{};
    return groupId != 0 && LookupGroupById(&context->auth, groupId, &group) &&
           group.permissionId == PERMISSION_ID_ADMINISTRATOR;
}

namespace {

using rest::CapturedId;
using rest::CopyField;

// These texts go to the client in the reply's message member. The audit log has its own wording,
// which also names the user or group concerned.
constexpr char kMsgInvalidUsername[] = "Invalid username";
constexpr char kMsgInvalidGroupName[] = "Invalid group name";
constexpr char kMsgNoUser[] = "Unable to find user";
constexpr char kMsgAdminGroup[] = "Insufficient privileges to create or modify an administrator group";
constexpr char kMsgAdminUser[] = "Insufficient privileges to create or modify an administrator user";

// What the parser callbacks collect from one user request. It starts zeroed, so members absent
// from the body read as 0 or empty text. It holds a plain password and has to be wiped before its
// memory is released.
struct UserJSONContext {
    AuthUser user;
    // Matters for a change only: 0 keeps the stored hash, 1 hashes the password below. A create
    // uses the password without looking at this.
    uint32_t setPassword;
    char password[256];
    // Parser state kept between callbacks: set from the start of an array until its end event.
    uint32_t inArray;
    uint32_t tooManyGroups;  // the groups array held more ids than a record has room for
    uint32_t tooLong;        // a text past the library's length for it
};

// The group counterpart of UserJSONContext. It carries no secret and lives on the stack.
struct GroupJSONContext {
    AuthGroup group;
    uint32_t tooLong;
};

// Shared by the calls of one listing. The reply is begun by the first record written, so writer
// may be used only once started is set.
struct AuthListContext {
    uint32_t started;
    HttpResponse* response;
    OutputStream writer;
};

using rest::Actor;
using rest::Refuse;

bool IsAdministrator(const WebSession* session) { return IsAdministratorSession(session); }


// Writes one group as a complete object. Beginning and ending the reply is left to the caller,
// which lets the single-group reply and the list share this. The signed ids are cast because the
// format is %u.
void WriteGroupJSON(OutputStream* stream, const AuthGroup* group) {
    JSONBeginObject(stream);
    JSONWriteKey(stream, g_szName);
    JSONWriteString(stream, group->name);
    JSONWriteComma(stream);
    JSONWriteKey(stream, g_szId);
    JSONWriteFormat(stream, "%u", static_cast<uint32_t>(group->id));
    JSONWriteComma(stream);
    JSONWriteKey(stream, g_szTypeAndFlags);
    JSONWriteFormat(stream, "%u", group->flags);
    JSONWriteComma(stream);
    JSONWriteKey(stream, g_szPermissionId);
    JSONWriteFormat(stream, "%u", static_cast<uint32_t>(group->permissionId));
    JSONWriteComma(stream);
    JSONWriteKey(stream, g_szDesc);
    JSONWriteString(stream, group->desc);
    JSONWriteComma(stream);
    JSONEndObject(stream);
}

// The reply of a create or change: status, the new id after a create, and
// the message of a refusal that has one.
void EndSaveReply(HttpResponse* response, OutputStream* stream, bool ok, uint32_t newId, const char* message) {
    // The caller has already opened the object. This function closes it and ends the response, so
    // a caller must return without writing more.
    JSONWriteKey(stream, g_szStatus);
    JSONWriteString(stream, ok ? "ok" : "error");
    JSONWriteComma(stream);
    // Updates pass 0 as newId, which keeps the id out of their reply.
    if (ok && newId) {
        JSONWriteKey(stream, g_szId);
        JSONWriteFormat(stream, "%u", newId);
        JSONWriteComma(stream);
    }
    // Some failures have no message, for instance when the library refuses to store the record;
    // the client then gets the status alone.
    if (!ok && message) {
        JSONWriteKey(stream, g_szMessage);
        JSONWriteString(stream, message);
        JSONWriteComma(stream);
    }
    JSONEndObject(stream);
    EndJSONResponse(response, stream);
}

// Logs under the acting session's name and the client's address. The format must contain exactly
// one %s, which takes the name; AuditId is the variant for a single %u.
void Audit(uint32_t severity, const WebSession* session, const HttpRequest* request, const char* format,
           const char* name) {
    OutputLogUser(severity, LOG_CAT_USER, Actor(session), request->remoteAddr, format, name);
}

void AuditId(uint32_t severity, const WebSession* session, const HttpRequest* request, const char* format,
             uint32_t id) {
    OutputLogUser(severity, LOG_CAT_USER, Actor(session), request->remoteAddr, format, id);
}

// ---------------------------------------------------------------------------
// Body handlers
// ---------------------------------------------------------------------------

void ParseAuthGroupJSONHandler(void* context, uint32_t event, uint32_t type, const char* key, const void* value) {
    // Called by the JSON parser for each event. Members with an unknown key or an unexpected type
    // are ignored and their fields stay zero. The group id is not read from the body, so the one
    // SaveGroupRequest set beforehand stands.
    auto* body = static_cast<GroupJSONContext*>(context);
    AuthGroup* group = &body->group;
    if (event != JSON_MEMBER || !key) return;
    if (type == JSON_STRING && std::strcmp(key, g_szName) == 0) {
        // A text that does not fit is reported through tooLong. Parsing goes on, and
        // SaveGroupRequest turns the mark into a 400.
        CopyField(group->name, sizeof group->name, value, &body->tooLong);
    } else if (type == JSON_STRING && std::strcmp(key, g_szDesc) == 0) {
        CopyField(group->desc, sizeof group->desc, value, &body->tooLong);
    } else if (type == JSON_INT && std::strcmp(key, g_szTypeAndFlags) == 0) {
        // The parser hands over integers as a pointer to uint32_t, so the value is read through
        // that type and then converted to the field's.
        group->flags = static_cast<uint32_t>(*static_cast<const uint32_t*>(value));
    } else if (type == JSON_INT && std::strcmp(key, g_szPermissionId) == 0) {
        group->permissionId = static_cast<int32_t>(*static_cast<const uint32_t*>(value));
    }
}

// Works like the group callback, but with one state more: group ids arrive as separate element
// events after the event that opens their array.
void ParseAuthUserJSONHandler(void* context, uint32_t event, uint32_t type, const char* key, const void* value) {
    auto* body = static_cast<UserJSONContext*>(context);
    AuthUser& user = body->user;
    // While an array is open, its events are handled here and nowhere else. The return below keeps
    // an element from being taken for a member of the user object.
    if (body->inArray) {
        if (event == JSON_ARRAY_END) {
            body->inArray = 0;
        } else if (event == JSON_ELEMENT && type == JSON_INT) {
            // groupCount stops at the size of groupIds. A further id is only marked, and the whole
            // request is refused later, so a user is not saved with part of the requested groups.
            // Elements that are not integers are passed over.
            if (user.groupCount < AUTH_MAX_USER_GROUPS) {
                user.groupIds[user.groupCount++] = static_cast<int32_t>(*static_cast<const uint32_t*>(value));
            } else {
                body->tooManyGroups = 1;
            }
        }
        return;
    }
    if (event != JSON_MEMBER || !key) return;
    // The key is not compared: an array under any name is read as the list of group ids.
    if (type == JSON_ARRAY) {
        body->inArray = 1;
    } else if (type == JSON_INT && std::strcmp(key, g_szId) == 0) {
        user.id = static_cast<int32_t>(*static_cast<const uint32_t*>(value));
    } else if (type == JSON_INT && std::strcmp(key, g_szTypeAndFlags) == 0) {
        user.flags = static_cast<uint32_t>(*static_cast<const uint32_t*>(value));
    } else if (type == JSON_STRING && std::strcmp(key, g_szUsername) == 0) {
        CopyField(user.name, sizeof user.name, value, &body->tooLong);
    } else if (type == JSON_STRING && std::strcmp(key, g_szDesc) == 0) {
        CopyField(user.desc, sizeof user.desc, value, &body->tooLong);
    } else if (type == JSON_STRING && std::strcmp(key, g_szPassword) == 0) {
        CopyField(body->password, sizeof body->password, value, &body->tooLong);
        // The parser's copy of the password goes at once.
        OPENSSL_cleanse(const_cast<char*>(static_cast<const char*>(value)),
                        std::strlen(static_cast<const char*>(value)));
    } else if (type == JSON_BOOL && std::strcmp(key, g_szSetPassword) == 0) {
        // Stored as exactly 0 or 1, whatever non-zero value the parser uses for true.
        body->setPassword = *static_cast<const uint32_t*>(value) ? 1 : 0;
    }
}

// ---------------------------------------------------------------------------
// Groups
// ---------------------------------------------------------------------------

void SaveGroupRequest(HttpRequest* request, HttpResponse* response, AppContext* context, WebSession* session,
                      uint32_t id) {
    // Serves both create and update: id 0 creates a group, any other id changes that one.
    GroupJSONContext body{};
    body.group.id = static_cast<int32_t>(id);
    // A name or description longer than a record holds is refused, not cut.
    if (!rest::ParseJSONBody(request, ParseAuthGroupJSONHandler, &body) || body.tooLong) {
        Refuse(response, 400);
        return;
    }
    AuthGroup& group = body.group;
    // Stays zeroed on a create. The flag merge below then clears a protected mark sent by the
    // client, since there is no stored mark to keep.
    AuthGroup stored{};
    // The stored permission counts as well as the requested one, otherwise a session without the
    // rights could strip them from an administrator group by sending a lower permission.
    const bool storedAdmin = id && LookupGroupById(&context->auth, group.id, &stored) &&
                             stored.permissionId == PERMISSION_ID_ADMINISTRATOR;
    const bool newAdmin = group.permissionId == PERMISSION_ID_ADMINISTRATOR;
    // The protected mark is the library's: a change never takes it away.
    group.flags = (group.flags & ~static_cast<uint32_t>(AUTH_GROUP_PROTECTED)) | (stored.flags & AUTH_GROUP_PROTECTED);
    // The reply is begun here, so refusals from this point on go out as status "error" inside the
    // JSON object and no longer through Refuse.
    OutputStream stream;
    BeginJSONResponse(response, &stream);
    JSONBeginObject(&stream);
    if (!IsAdministrator(session) && (storedAdmin || newAdmin)) {
        // Picks the log text by what was attempted. The last one is left for a group that has the
        // rights now and would lose them. For example, with storedAdmin true and newAdmin false,
        // the first three conditions fail and "remove administrator" is logged.
        const char* format = !id                     ? "insufficient privileges to create administrator group <%s>"
                             : storedAdmin && newAdmin ? "insufficient privileges to update administrator group <%s>"
                             : newAdmin              ? "insufficient privileges to grant administrator to group <%s>"
                                                     : "insufficient privileges to remove administrator from group <%s>";
        Audit(LOG_SEV_ERROR, session, request, format, group.name);
        EndSaveReply(response, &stream, false, 0, kMsgAdminGroup);
        return;
    }
    // Only an invalid name is refused here; other results of the check go on to the library's
    // create or update, whose own result decides.
    if (ValidateGroupName(&context->auth, group.name) == AUTH_NAME_INVALID) {
        EndSaveReply(response, &stream, false, 0, kMsgInvalidGroupName);
        return;
    }
    bool ok;
    if (id) {
        ok = UpdateGroup(&context->auth, &group) != 0;
        Audit(ok ? LOG_SEV_INFO : LOG_SEV_ERROR, session, request,
              ok ? "updated group <%s>" : "failed to update group <%s>", group.name);
    } else {
        // The record is passed by pointer, and its id is what the reply below reports as the new
        // group's.
        ok = CreateGroup(&context->auth, &group) != 0;
        Audit(ok ? LOG_SEV_INFO : LOG_SEV_ERROR, session, request,
              ok ? "created group <%s>" : "failed to create group <%s>", group.name);
    }
    // An update passes 0 as the new id, so that member appears after a create only.
    EndSaveReply(response, &stream, ok, id ? 0 : static_cast<uint32_t>(group.id), nullptr);
}

// Called once per group by IterateGroups. A record with id 0 is passed over before the reply is
// begun, so a listing of nothing but such records still counts as not started in EndList.
int GetSysAuthGroupsCallbackImpl(void* user, const AuthGroup* group) {
    auto* list = static_cast<AuthListContext*>(user);
    if (group->id == 0) return 1;
    if (!list->started) {
        BeginJSONResponse(list->response, &list->writer);
        JSONBeginArray(&list->writer);
        list->started = 1;
    }
    WriteGroupJSON(&list->writer, group);
    JSONWriteComma(&list->writer);
    return 1;
}

// The user version of the group callback above.
int GetSysAuthUsersCallbackImpl(void* user, const AuthUser* record) {
    auto* list = static_cast<AuthListContext*>(user);
    if (record->id == 0) return 1;
    if (!list->started) {
        BeginJSONResponse(list->response, &list->writer);
        JSONBeginArray(&list->writer);
        list->started = 1;
    }
    // A list does not look up each user's permission and passes 0 in its place; GetUserHandler
    // passes the real one.
    WriteUserJSON(&list->writer, record, 0);
    JSONWriteComma(&list->writer);
    return 1;
}

// Finishes a listing. If no record was written, no reply has been begun, and a 500 is sent instead
// of an empty array. Otherwise the array opened by the callback is closed here.
void EndList(HttpResponse* response, AuthListContext* list) {
    if (!list->started) {
        Refuse(response, 500);
        return;
    }
    JSONEndArray(&list->writer);
    EndJSONResponse(response, &list->writer);
}

void SendGroupList(AppContext* context, HttpRequest*, HttpResponse* response, uint32_t) {
    AuthListContext list{};
    list.response = response;
    // The list context is on this stack frame, so the callbacks must all have run when the
    // iteration returns; EndList then reads the state they left.
    IterateGroups(&context->auth, 1, GetSysAuthGroupsCallback, &list);
    EndList(response, &list);
}

// One routine for both user listings. The flag is turned round for the library: GetUsersHandler's
// 0 becomes 1, and GetRemoteUsersHandler's 1 becomes 0.
void ListUsers(AppContext* context, HttpRequest*, HttpResponse* response, uint32_t remote) {
    AuthListContext list{};
    list.response = response;
    IterateUsers(&context->auth, remote ? 0 : 1, GetSysAuthUsersCallback, &list);
    EndList(response, &list);
}

// ---------------------------------------------------------------------------
// Users
// ---------------------------------------------------------------------------

bool GivesAdministrator(AppContext* context, const AuthUser& user) {
    // Checks the requested groups and stops at the first that grants the rights. The second bound
    // keeps the index inside groupIds whatever groupCount says.
    for (uint32_t i = 0; i < user.groupCount && i < AUTH_MAX_USER_GROUPS; ++i)
        if (GroupGrantsAdministrator(context, user.groupIds[i])) return true;
    return false;
}

// Changes the stored user body->user.id names; the reply is begun.
void ChangeUser(HttpRequest* request, HttpResponse* response, AppContext* context, WebSession* session,
                UserJSONContext* body, bool newAdmin, OutputStream* stream) {
    AuthUser& user = body->user;
    AuthUser stored{};
    int32_t storedPermission = 0;
    // One lookup gives both the stored record and the user's present permission, which is what
    // decides whether the user is an administrator now. A user that does not exist is reported in
    // the reply's message, as the response has already begun.
    if (!LookupUserById(&context->auth, user.id, &stored, &storedPermission)) {
        EndSaveReply(response, stream, false, 0, kMsgNoUser);
        return;
    }
    const bool storedAdmin = storedPermission == PERMISSION_ID_ADMINISTRATOR;
    // Either side is enough to refuse: a session without the rights may neither hand them out nor
    // touch a user who has them, even when the requested groups would leave them in place.
    if (!IsAdministrator(session) && (newAdmin || storedAdmin)) {
        const char* format = newAdmin && storedAdmin ? "has insufficient privileges to update administrator user <%s>"
                             : newAdmin ? "has insufficient privileges to grant administrator to user <%s>"
                                        : "has insufficient privileges to remove administrator from user <%s>";
        Audit(LOG_SEV_ERROR, session, request, format, user.name);
        EndSaveReply(response, stream, false, 0, kMsgAdminUser);
        // The looked-up record contains the password hash, so this early exit has to wipe it just
        // like the normal path further down.
        OPENSSL_cleanse(stored.passwordHash, sizeof stored.passwordHash);
        return;
    }
    // The protected mark is the library's: a change never takes it away.
    user.flags = (user.flags & ~static_cast<uint32_t>(AUTH_USER_PROTECTED)) | (stored.flags & AUTH_USER_PROTECTED);
    bool ok = true;
    if (body->setPassword) {
        // The password of a protected user can be set only from that user's own session; another
        // administrator is refused, and so is a missing session.
        if ((stored.flags & AUTH_USER_PROTECTED) && (!session || session->userId != static_cast<uint32_t>(stored.id))) {
            OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Only %s can set the password for %s", stored.name, stored.name);
            ok = false;
        } else {
            // Puts the hash into the record that UpdateUser receives. The plain password stays in
            // body, which SaveUserFromRequest wipes.
            ok = SetUserHashedPassword(&user, body->password) != 0;
        }
    } else {
        // UpdateUser gets a whole record, and the one built from the request has an all-zero hash.
        // Without this copy, changing a description would hand over that empty hash in place of
        // the user's.
        std::memcpy(user.passwordHash, stored.passwordHash, sizeof user.passwordHash);
    }
    // The stored hash is not needed past this point, so it is wiped before the paths split again.
    OPENSSL_cleanse(stored.passwordHash, sizeof stored.passwordHash);
    // A password that was refused or could not be hashed ends the change as a whole: the other
    // fields are not saved either.
    if (!ok) {
        EndSaveReply(response, stream, false, 0, nullptr);
        return;
    }
    ok = UpdateUser(&context->auth, &user) != 0;
    Audit(ok ? LOG_SEV_INFO : LOG_SEV_ERROR, session, request, ok ? "updated user <%s>" : "failed to update user <%s>",
          user.name);
    EndSaveReply(response, stream, ok, 0, nullptr);
}

// Serves create (id 0) and change. After the allocation there is a single way out, so the wipe and
// the free at the end run for each outcome. Keep new branches inside the if chain rather than
// returning early.
void SaveUserFromRequest(HttpRequest* request, HttpResponse* response, AppContext* context, WebSession* session,
                         uint32_t id) {
    auto* body = static_cast<UserJSONContext*>(std::calloc(1, sizeof(UserJSONContext)));
    if (!body) {
        Refuse(response, 500);
        return;
    }
    body->user.id = static_cast<int32_t>(id);
    const bool parsed = rest::ParseJSONBody(request, ParseAuthUserJSONHandler, body);
    if (!parsed || body->tooManyGroups || body->tooLong) {
        // A record holds 8 groups and texts of the library's lengths; more
        // is refused rather than dropped or cut.
        Refuse(response, 400);
    } else {
        AuthUser& user = body->user;
        OutputStream stream;
        BeginJSONResponse(response, &stream);
        JSONBeginObject(&stream);
        // The name is checked before the privileges here, the reverse of SaveGroupRequest, so an
        // invalid name is reported as such whoever sends it.
        if (ValidateUserName(&context->auth, user.name) == AUTH_NAME_INVALID) {
            EndSaveReply(response, &stream, false, 0, kMsgInvalidUsername);
        } else {
            // Judged from the groups in the request alone. ChangeUser adds the check of what the
            // stored user has at present.
            const bool newAdmin = GivesAdministrator(context, user);
            if (id) {
                // ChangeUser ends the reply on each of its paths, so nothing may be written to the
                // stream after it.
                ChangeUser(request, response, context, session, body, newAdmin, &stream);
            } else if (!IsAdministrator(session) && newAdmin) {
                Audit(LOG_SEV_ERROR, session, request, "has insufficient privileges to create administrator user <%s>",
                      user.name);
                EndSaveReply(response, &stream, false, 0, kMsgAdminUser);
            } else {
                // CreateUser takes the plain password itself, so there is no hashing step here as
                // there is in ChangeUser.
                const bool ok = CreateUser(&context->auth, &user, body->password) != 0;
                Audit(ok ? LOG_SEV_INFO : LOG_SEV_ERROR, session, request,
                      ok ? "created user <%s>" : "failed to create user <%s>", user.name);
                // The id is read back from the record after the create. EndSaveReply writes it
                // only if the create succeeded.
                EndSaveReply(response, &stream, ok, static_cast<uint32_t>(user.id), nullptr);
            }
        }
    }
    // Wipes the plain password and any hash along with the rest, and has to come before the free.
    // OPENSSL_cleanse is used since a compiler may drop a plain memset on memory that is about to
    // be freed.
    OPENSSL_cleanse(body, sizeof *body);
    std::free(body);
}

}  // namespace

// These two give the callbacks external linkage, while the work stays in the unnamed namespace.
// The listing functions above pass them to the library's iterators.
int GetSysAuthGroupsCallback(void* user, const AuthGroup* group) { return GetSysAuthGroupsCallbackImpl(user, group); }
int GetSysAuthUsersCallback(void* user, const AuthUser* record) { return GetSysAuthUsersCallbackImpl(user, record); }

// ---------------------------------------------------------------------------
// Handlers
// ---------------------------------------------------------------------------

void GetGroupsHandler(HttpRequest* request, HttpResponse* response, AppContext* context, WebSession*, UriParams*) {
    if (!IsBodyComplete(request)) return Refuse(response, 400);
    SendGroupList(context, request, response, 0);
}

void PostGroupsHandler(HttpRequest* request, HttpResponse* response, AppContext* context, WebSession* session,
                       UriParams*) {
    if (!IsBodyComplete(request)) return Refuse(response, 400);
    // Id 0 makes SaveGroupRequest create a group.
    SaveGroupRequest(request, response, context, session, 0);
}

void GetGroupHandler(HttpRequest* request, HttpResponse* response, AppContext* context, WebSession*,
                     UriParams* params) {
    uint32_t id = 0;
    // An id that cannot be taken from the path is a 404, and that is decided before the body is
    // looked at. An id of 0 is readable but names no record, so it gets a 400 on the next line.
    if (!CapturedId(params, &id, rest::kMaxAuthId)) return Refuse(response, 404);
    if (!IsBodyComplete(request) || !id) return Refuse(response, 400);
    AuthGroup group{};
    if (!LookupGroupById(&context->auth, static_cast<int32_t>(id), &group)) return Refuse(response, 404);
    OutputStream stream;
    BeginJSONResponse(response, &stream);
    WriteGroupJSON(&stream, &group);
    EndJSONResponse(response, &stream);
}

void PutGroupHandler(HttpRequest* request, HttpResponse* response, AppContext* context, WebSession* session,
                     UriParams* params) {
    uint32_t id = 0;
    if (!CapturedId(params, &id, rest::kMaxAuthId)) return Refuse(response, 404);
    // The test for 0 is essential here: SaveGroupRequest would take it as a request to create a
    // group.
    if (!IsBodyComplete(request) || !id) return Refuse(response, 400);
    SaveGroupRequest(request, response, context, session, id);
}

void DeleteGroupHandler(HttpRequest* request, HttpResponse* response, AppContext* context, WebSession* session,
                        UriParams* params) {
    uint32_t id = 0;
    if (!CapturedId(params, &id, rest::kMaxAuthId)) return Refuse(response, 404);
    if (!IsBodyComplete(request) || !id) return Refuse(response, 400);
    AuthGroup stored{};
    // The result is not tested. stored starts zeroed and serves the privilege check and its log
    // line, while DeleteGroup's own result decides what the client is told.
    LookupGroupById(&context->auth, static_cast<int32_t>(id), &stored);
    if (stored.permissionId == PERMISSION_ID_ADMINISTRATOR && !IsAdministrator(session)) {
        Audit(LOG_SEV_ERROR, session, request, "insufficient privileges to delete administrator group <%s>",
              stored.name);
        // A refusal for lack of privileges is answered as status "error", the same reply as for a
        // failed delete; only the log tells them apart.
        return SendStatusReply(response, "error");
    }
    const bool ok = DeleteGroup(&context->auth, static_cast<int32_t>(id)) != 0;
    AuditId(ok ? LOG_SEV_INFO : LOG_SEV_ERROR, session, request, ok ? "deleted group <%u>" : "failed to delete group <%u>",
            id);
    SendStatusReply(response, ok ? "ok" : "error");
}

void GetUsersHandler(HttpRequest* request, HttpResponse* response, AppContext* context, WebSession*, UriParams*) {
    if (!IsBodyComplete(request)) return Refuse(response, 400);
    ListUsers(context, request, response, 0);
}

void PostUserHandler(HttpRequest* request, HttpResponse* response, AppContext* context, WebSession* session,
                     UriParams*) {
    if (!IsBodyComplete(request)) return Refuse(response, 400);
    SaveUserFromRequest(request, response, context, session, 0);
}

void GetRemoteUsersHandler(HttpRequest* request, HttpResponse* response, AppContext* context, WebSession*,
                           UriParams*) {
    // Must come first: when it returns 0, this call has to leave the request and response alone.
    // The rest runs only in a call where it returns non-zero.
    if (!DelegateToWorker(request)) return;
    if (!IsBodyComplete(request)) return Refuse(response, 400);
    ListUsers(context, request, response, 1);
}

void PostRemoteUsersHandler(HttpRequest* request, HttpResponse* response, AppContext* context, WebSession* session,
                            UriParams*) {
    if (!DelegateToWorker(request)) return;
    if (!IsBodyComplete(request)) return Refuse(response, 400);
    IdArray ids{};
    const uint32_t count = ParseIdArray(request, g_szImportIds, &ids);
    // A count of 0 is refused, so the import is not called with an empty list.
    if (!count) return Refuse(response, 400);
    // The ids are parsed as unsigned, while the library takes signed ones. The two types have the
    // same size and may alias, so the array is passed as it is.
    const bool ok = ImportRemoteUsers(&context->auth, reinterpret_cast<const int32_t*>(ids.ids), count,
                                      AUTH_USER_REMOTE, nullptr) != 0;
    // The id array belongs to this handler and is freed before the result is examined, so both
    // outcomes release it. The log line after it needs the count only.
    std::free(ids.ids);
    AuditId(ok ? LOG_SEV_INFO : LOG_SEV_ERROR, session, request, ok ? "imported <%u> users" : "failed to import <%u> users",
            count);
    if (!ok) return Refuse(response, 500);
    SendStatusReply(response, "ok");
}

void GetUserHandler(HttpRequest* request, HttpResponse* response, AppContext* context, WebSession*,
                    UriParams* params) {
    uint32_t id = 0;
    if (!CapturedId(params, &id, rest::kMaxAuthId)) return Refuse(response, 404);
    if (!IsBodyComplete(request) || !id) return Refuse(response, 400);
    AuthUser user{};
    int32_t permissionId = 0;
    // Unlike the list, the reply for a single user carries the permission found by this lookup.
    if (!LookupUserById(&context->auth, static_cast<int32_t>(id), &user, &permissionId)) return Refuse(response, 404);
    OutputStream stream;
    BeginJSONResponse(response, &stream);
    WriteUserJSON(&stream, &user, static_cast<uint32_t>(permissionId));
    EndJSONResponse(response, &stream);
    // The record was looked up with its password hash, so the local copy is wiped once the reply
    // has been written.
    OPENSSL_cleanse(user.passwordHash, sizeof user.passwordHash);
}

void PutUserHandler(HttpRequest* request, HttpResponse* response, AppContext* context, WebSession* session,
                    UriParams* params) {
    uint32_t id = 0;
    if (!CapturedId(params, &id, rest::kMaxAuthId)) return Refuse(response, 404);
    // As with groups, 0 has to stop here, because SaveUserFromRequest would create a user for it.
    if (!IsBodyComplete(request) || !id) return Refuse(response, 400);
    SaveUserFromRequest(request, response, context, session, id);
}

void DeleteUserHandler(HttpRequest* request, HttpResponse* response, AppContext* context, WebSession* session,
                       UriParams* params) {
    uint32_t id = 0;
    if (!CapturedId(params, &id, rest::kMaxAuthId)) return Refuse(response, 404);
    if (!IsBodyComplete(request) || !id) return Refuse(response, 400);
    AuthUser stored{};
    int32_t storedPermission = 0;
    LookupUserById(&context->auth, static_cast<int32_t>(id), &stored, &storedPermission);
    // Only the permission and the name are needed from here on, so the hash is wiped at once,
    // before the paths divide.
    OPENSSL_cleanse(stored.passwordHash, sizeof stored.passwordHash);
    // The permission comes from the stored user, as a delete carries no requested groups to judge.
    // The log line names the user, while the one after the delete has just the id.
    if (storedPermission == PERMISSION_ID_ADMINISTRATOR && !IsAdministrator(session)) {
        Audit(LOG_SEV_ERROR, session, request, "has insufficient privileges to delete administrator user <%s>",
              stored.name);
        return SendStatusReply(response, "error");
    }
    const bool ok = DeleteUser(&context->auth, static_cast<int32_t>(id)) != 0;
    AuditId(ok ? LOG_SEV_INFO : LOG_SEV_ERROR, session, request, ok ? "deleted user <%u>" : "failed to delete user <%u>",
            id);
    SendStatusReply(response, ok ? "ok" : "error");
}
