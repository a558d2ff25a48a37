// sessions.h - web sessions: a small sorted table found by the "SessionId"
// cookie, with each session's long-poll subscriptions.
//
// Records live in a pool and never move: the table that is kept sorted by id
// is an index of pointers into it. A handler holds the record it was given
// (AcquireWebSession ... ReleaseWebSession): a held record is neither reused
// for a new login nor cleared when it is deleted; it returns to the pool
// when its last holder lets it go.
#pragma once

#include <pthread.h>
#include <stdint.h>

constexpr int SESSION_ID_SIZE = 24;        // 22 hex characters and a terminator
constexpr int SESSION_USERNAME_SIZE = 64;  // at most 63 characters
constexpr int MAX_SESSION_SUBSCRIPTIONS = 8;
// A user holds at most this many sessions; a further log-in ends the
// user's least recently used one.
constexpr uint32_t MAX_SESSIONS_PER_USER = 4;
// What logs name a session by: 8 hex digits of a SHA-256 of its id. The
// id itself is a secret that only the log-in's cookie carries.
constexpr int SESSION_FINGERPRINT_SIZE = 9;

// Subscription flag bits.
constexpr uint8_t SUBSCRIBE_STATUS = 0x01;
constexpr uint8_t SUBSCRIBE_ALERTS = 0x02;
constexpr uint8_t SUBSCRIBE_COUNTS = 0x04;
constexpr uint8_t SUBSCRIBE_PORT_STATE = 0x08;
constexpr uint8_t SUBSCRIBE_SYSMON = 0x10;

struct Subscription {
    uint8_t flags;
    char sessionId[SESSION_ID_SIZE];
    uint32_t clientId;
    uint32_t livePortsMask;
    uint32_t accPortsMask;
    uint32_t liveProcsMask;
    uint32_t accProcsMask;
};

// Pool states of a record.
constexpr uint32_t SESSION_FREE = 0;
constexpr uint32_t SESSION_LISTED = 1;   // in the sorted table
constexpr uint32_t SESSION_DELETED = 2;  // out of the table, still held

struct WebSession {
    char id[SESSION_ID_SIZE];
    uint32_t userId;
    char username[SESSION_USERNAME_SIZE];
    uint32_t permissionId;
    uint64_t permissions;
    uint32_t lastAccess;  // uptime seconds at creation or last refresh
    uint64_t lastUse;     // the manager's use count then: orders uses within a second
    int32_t subscriptionCount;
    Subscription subscriptions[MAX_SESSION_SUBSCRIPTIONS];
    // Pool bookkeeping, under the manager's mutex.
    uint32_t state;  // SESSION_*
    uint32_t holds;  // running handlers that use the record
};

typedef uint32_t (*SessionClockFn)();

// The permission bits of a permission set. The authentication library is the
// application's: the service registers its lookup with
// SetSessionPermissionLookup, and the table only calls it.
typedef uint64_t (*SessionPermissionsFn)(int32_t permissionId);

struct SessionManager {
    uint32_t initialised;
    pthread_mutex_t mutex;
    uint32_t maxSessions;
    uint32_t count;           // entries 0 to count - 1 of sessions are in use
    WebSession** sessions;    // maxSessions entries, sorted by id (strcmp)
    uint32_t timeoutSeconds;  // 0 = never
    WebSession* pool;         // records that never move
    uint32_t poolSize;
    SessionClockFn uptime;  // CurrentUptime; tests set their own clock
    uint64_t uses;          // creations and refreshes so far
    SessionPermissionsFn permissionsOf;  // registered by the service; none: 0
};

int InitSessionManager(SessionManager* manager, uint32_t maxSessions, uint32_t timeoutSeconds);
void DestroySessionManager(SessionManager* manager);
void SetSessionTimeout(SessionManager* manager, uint32_t timeoutSeconds);
void SetSessionPermissionLookup(SessionManager* manager, SessionPermissionsFn lookup);

// A new session. When the user already holds MAX_SESSIONS_PER_USER, its
// least recently used one ends; otherwise an expired session's place is
// taken; a full table gives way to the least recently used session of a
// lower permission set. None when the table holds only sessions of the same
// or a higher set.
WebSession* CreateWebSession(SessionManager* manager, uint32_t userId, const char* username, uint32_t permissionId);
WebSession* LookupWebSession(SessionManager* manager, const char* id, uint32_t refresh);
void DeleteWebSession(SessionManager* manager, const char* id);
// DeleteWebSession with a log line naming the session's fingerprint, its
// user and why it ended; nothing when the id is not in the table.
void EndWebSession(SessionManager* manager, const char* id, const char* reason);
// LookupWebSession that also holds the record until ReleaseWebSession.
WebSession* AcquireWebSession(SessionManager* manager, const char* id, uint32_t refresh);
void ReleaseWebSession(SessionManager* manager, WebSession* session);

void GenerateSessionId(char out[SESSION_ID_SIZE]);
void SessionFingerprint(const char* id, char out[SESSION_FINGERPRINT_SIZE]);
// Index in the sorted table, or -1; the caller holds the mutex.
int FindSessionIndex(SessionManager* manager, const char* id, WebSession** out);
int CompareSessionIds(const char* a, const char* b);

// Whether the long-poll side of a subscription is still alive.
typedef int (*SubscriptionAliveFn)(void* context, const char* sessionId, uint32_t clientId);
// Overwrites the first entry with the same client id or a lapsed one, else
// appends while fewer than 8 exist: 1, or 0 when full.
int AddSubscriptionToSession(WebSession* session, const Subscription* subscription, SubscriptionAliveFn alive,
                             void* context);
Subscription* FindSessionSubscription(WebSession* session, uint32_t clientId);
void RemoveSessionSubscription(WebSession* session, uint32_t clientId);

// Log texts.
#define SESSION_MSG_NOT_INITIALISED "Session manager not initialized"
#define SESSION_MSG_NO_LOCK "Unable to lock session manager lock"
// Each %s of a session is its fingerprint, never its id.
#define SESSION_MSG_EXPIRING "Expiring web session: %s"
#define SESSION_MSG_CREATED "Created web session <%s> for user <%s>"
#define SESSION_MSG_ENDED "Ended web session <%s> of user <%s>: %s"
#define SESSION_END_USER_LIMIT "the user's fifth session began"
#define SESSION_END_HIGHER_SET "the table is full and a higher permission set logged in"
#define SESSION_END_USER_DELETED "the user was deleted"
#define SESSION_END_LOGIN_DISABLED "the user's login was disabled"
#define SESSION_END_SET_CHANGED "the user's permission set changed"
