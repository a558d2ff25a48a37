// sessions.cpp - the web session table.
#include "sessions.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "tavix_base.h"
#include "tavix_device.h"

namespace {

// Expired (held or not) at this uptime.
bool IsExpired(const SessionManager* manager, const WebSession* session, uint32_t now) {
    uint32_t timeout = manager->timeoutSeconds;
    // now > timeout keeps the subtraction from wrapping shortly after start. With a timeout of 600
    // and an uptime of 1000, a last access at 399 has expired and one at 400 has not. A timeout of
    // 0 turns expiry off.
    return timeout > 0 && now > timeout && session->lastAccess < now - timeout;
}

// FindSessionIndex searches by halves, so the table must be back in CompareSessionIds order before
// the mutex is released after an insertion.
void SortSessions(SessionManager* manager) {
    // Insertion sort: the table holds at most a few dozen entries and is
    // nearly sorted (one record changed).
    for (uint32_t i = 1; i < manager->count; ++i) {
        WebSession* moving = manager->sessions[i];
        uint32_t j = i;
        while (j > 0 && CompareSessionIds(manager->sessions[j - 1]->id, moving->id) > 0) {
            manager->sessions[j] = manager->sessions[j - 1];
            --j;
        }
        manager->sessions[j] = moving;
    }
}

// Wipes the id, user and subscriptions but keeps state and holds, which decide whether the pool
// may hand the record out. Callers set the new state themselves.
void ClearRecord(WebSession* session) {
    uint32_t state = session->state;
    uint32_t holds = session->holds;
    std::memset(session, 0, sizeof *session);
    session->state = state;
    session->holds = holds;
}

// Both tests matter: a deleted record that is still held is not free, and reusing it would change
// the session under the handler that holds it.
WebSession* FreePoolRecord(SessionManager* manager) {
    for (uint32_t i = 0; i < manager->poolSize; ++i)
        if (manager->pool[i].state == SESSION_FREE && manager->pool[i].holds == 0) return &manager->pool[i];
    return nullptr;
}

// The helpers that read or change the table do not lock; they rely on the public functions calling
// this first. A false result means the mutex is not held and must not be unlocked.
bool Lock(SessionManager* manager) { return pthread_mutex_lock(&manager->mutex) == 0; }

// Takes table entry index out (the order stays sorted). A record that a
// handler still holds waits out of the table until it is released.
void RetireAt(SessionManager* manager, uint32_t index) {
    WebSession* session = manager->sessions[index];
    // Closes the gap by moving the pointers behind index; for the last entry the size is 0.
    // Indexes found earlier no longer fit after this.
    std::memmove(&manager->sessions[index], &manager->sessions[index + 1],
                 (manager->count - index - 1) * sizeof(WebSession*));
    --manager->count;
    if (session->holds > 0) {
        // The record keeps its contents for the holder, and ReleaseWebSession frees it when the
        // last hold goes.
        session->state = SESSION_DELETED;
    } else {
        ClearRecord(session);
        session->state = SESSION_FREE;
    }
}

void EndAt(SessionManager* manager, uint32_t index, const char* reason) {
    const WebSession* session = manager->sessions[index];
    char fingerprint[SESSION_FINGERPRINT_SIZE];
    // The log gets a digest of the id, not the id itself, since knowing the id is what finds a
    // session. Logging comes before RetireAt, which may wipe both id and username.
    SessionFingerprint(session->id, fingerprint);
    OutputLogU(LOG_SEV_INFO, LOG_CAT_NONE, SESSION_MSG_ENDED, fingerprint, session->username, reason);
    RetireAt(manager, index);
}

constexpr int kNone = -1;

// The least recently used of the live sessions that match, or kNone;
// matching counts them.
template <typename Match>
int LeastRecentlyUsed(const SessionManager* manager, uint32_t now, Match match, uint32_t* matching = nullptr) {
    int found = kNone;
    uint32_t seen = 0;
    for (uint32_t i = 0; i < manager->count; ++i) {
        const WebSession* s = manager->sessions[i];
        if (IsExpired(manager, s, now) || !match(s)) continue;
        ++seen;
        // Compares lastUse, a counter that rises with each use, and not lastAccess, whose values
        // can be equal for several sessions used at the same uptime. The strict comparison keeps
        // the first entry on a tie.
        if (found == kNone || s->lastUse < manager->sessions[found]->lastUse) found = static_cast<int>(i);
    }
    if (matching) *matching = seen;
    return found;
}

// Makes room for a log-in of the user: false when the table holds only
// live sessions of the same or a higher set.
bool MakeRoom(SessionManager* manager, uint32_t userId, uint32_t permissionId, uint32_t now) {
    // The user's own limit is checked first, even if the table has space. Removing that user's
    // least recently used session also frees a table entry, so nothing else has to go.
    uint32_t held = 0;
    int oldest = LeastRecentlyUsed(
        manager, now, [userId](const WebSession* s) { return s->userId == userId; }, &held);
    if (held >= MAX_SESSIONS_PER_USER) {
        EndAt(manager, static_cast<uint32_t>(oldest), SESSION_END_USER_LIMIT);
        return true;
    }
    for (uint32_t i = 0; i < manager->count; ++i) {
        // One expired session is enough, and it is removed even when the table is not full.
        // Returning at once also matters because RetireAt has shifted the entries this loop walks
        // over.
        if (!IsExpired(manager, manager->sessions[i], now)) continue;
        char fingerprint[SESSION_FINGERPRINT_SIZE];
        SessionFingerprint(manager->sessions[i]->id, fingerprint);
        OutputLogU(LOG_SEV_INFO, LOG_CAT_NONE, SESSION_MSG_EXPIRING, fingerprint);
        RetireAt(manager, i);
        return true;
    }
    if (manager->count < manager->maxSessions) return true;
    // A full table of live sessions gives way only to a larger permissionId. A log-in with 3 can
    // replace a session with 2, but not one with 3.
    int lower = LeastRecentlyUsed(
        manager, now, [permissionId](const WebSession* s) { return s->permissionId < permissionId; });
    if (lower == kNone) return false;
    EndAt(manager, static_cast<uint32_t>(lower), SESSION_END_HIGHER_SET);
    return true;
}

}  // namespace

void SessionFingerprint(const char* id, char out[SESSION_FINGERPRINT_SIZE]) {
    static const char kHex[] = "0123456789abcdef";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // A null id or a failed digest gives eight question marks, so callers can log the result
    // without checking for an error.
    if (!id || EVP_Digest(id, std::strlen(id), digest, &length, EVP_sha256(), nullptr) != 1 || length < 4) {
        std::snprintf(out, SESSION_FINGERPRINT_SIZE, "%s", "????????");
        return;
    }
    // Four digest bytes give eight hex digits, high half first: 0xA3 becomes a3.
    for (int i = 0; i < 4; ++i) {
        out[2 * i] = kHex[digest[i] >> 4];
        out[2 * i + 1] = kHex[digest[i] & 0x0F];
    }
    out[8] = '\0';
}

int CompareSessionIds(const char* a, const char* b) { return std::strcmp(a, b); }

// Hashes eight random bytes and writes the first 11 bytes of the digest as 22 hex digits. An empty
// result reports failure, and the caller has to test for it.
void GenerateSessionId(char out[SESSION_ID_SIZE]) {
    static const char kHex[] = "0123456789abcdef";
    unsigned char seed[8];
    if (RAND_bytes(seed, sizeof seed) != 1) {
        // Without the secure source no id may be made from a guessable one.
        out[0] = '\0';
        return;
    }
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(seed, sizeof seed, digest);
    for (int i = 0; i < 11; ++i) {
        // The low half comes first here, so 0xA3 becomes 3a, the reverse of the order in
        // SessionFingerprint.
        out[2 * i] = kHex[digest[i] & 0x0F];
        out[2 * i + 1] = kHex[digest[i] >> 4];
    }
    out[22] = '\0';
}

int InitSessionManager(SessionManager* manager, uint32_t maxSessions, uint32_t timeoutSeconds) {
    if (!manager || maxSessions == 0) return 0;
    // Clearing first means that a failure below leaves initialised at 0, and the other functions
    // then refuse the manager.
    std::memset(manager, 0, sizeof *manager);
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    if (pthread_mutex_init(&manager->mutex, nullptr) != 0) return 0;
    // Twice the table: records deleted while a handler still holds them wait
    // out of the table without taking a login's place.
    manager->poolSize = 2 * maxSessions;
    manager->sessions = new (std::nothrow) WebSession*[maxSessions]();
    // The parentheses zero the records, so a new pool is usable only as long as SESSION_FREE has
    // the value 0.
    manager->pool = new (std::nothrow) WebSession[manager->poolSize]();
    if (!manager->sessions || !manager->pool) {
        delete[] manager->sessions;
        delete[] manager->pool;
        pthread_mutex_destroy(&manager->mutex);
        std::memset(manager, 0, sizeof *manager);
        return 0;
    }
    manager->maxSessions = maxSessions;
    manager->timeoutSeconds = timeoutSeconds;
    manager->uptime = CurrentUptime;
    // Set last, once the mutex, both arrays and the limits are in place.
    manager->initialised = 1;
    return 1;
}

// Takes no lock, because the mutex itself is destroyed. No other thread may still be using the
// manager or one of its records. Clearing the struct makes a second call return at once.
void DestroySessionManager(SessionManager* manager) {
    if (!manager || !manager->initialised) return;
    delete[] manager->sessions;
    delete[] manager->pool;
    pthread_mutex_destroy(&manager->mutex);
    std::memset(manager, 0, sizeof *manager);
}

// Expiry is worked out from lastAccess at each check, so a new timeout also applies to sessions
// that already exist.
void SetSessionTimeout(SessionManager* manager, uint32_t timeoutSeconds) {
    if (!manager || !manager->initialised || !Lock(manager)) return;
    manager->timeoutSeconds = timeoutSeconds;
    pthread_mutex_unlock(&manager->mutex);
}

// Affects only sessions created afterwards, since the permissions are stored in the record at
// log-in.
void SetSessionPermissionLookup(SessionManager* manager, SessionPermissionsFn lookup) {
    if (!manager || !manager->initialised || !Lock(manager)) return;
    manager->permissionsOf = lookup;
    pthread_mutex_unlock(&manager->mutex);
}

// Binary search that returns the table index, or -1 with out set to null. It does not lock, so the
// caller must hold the mutex for as long as the index is used.
int FindSessionIndex(SessionManager* manager, const char* id, WebSession** out) {
    if (out) *out = nullptr;
    if (!manager || !id) return -1;
    int low = 0;
    // An empty table gives -1, so the loop does not run. This needs a signed type, as does high =
    // middle - 1 when middle is 0.
    int high = static_cast<int>(manager->count) - 1;
    while (low <= high) {
        int middle = low + (high - low) / 2;
        int order = CompareSessionIds(manager->sessions[middle]->id, id);
        if (order == 0) {
            if (out) *out = manager->sessions[middle];
            return middle;
        }
        if (order < 0)
            low = middle + 1;
        else
            high = middle - 1;
    }
    return -1;
}

// Makes room, takes a free record, gives it an unused id and fills it in, all under one lock. The
// returned record carries no hold; null means there was no lock, room, record or id.
WebSession* CreateWebSession(SessionManager* manager, uint32_t userId, const char* username, uint32_t permissionId) {
    if (!manager || !manager->initialised) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, SESSION_MSG_NOT_INITIALISED);
        return nullptr;
    }
    if (!Lock(manager)) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, SESSION_MSG_NO_LOCK);
        return nullptr;
    }
    uint32_t now = manager->uptime();
    WebSession* record = nullptr;
    if (!MakeRoom(manager, userId, permissionId, now) || !(record = FreePoolRecord(manager))) {
        pthread_mutex_unlock(&manager->mutex);
        return nullptr;
    }
    record->state = SESSION_LISTED;
    // MakeRoom has left at least one entry open, so the append stays inside the array. The table
    // is out of order from here until SortSessions, which no lookup can see while the mutex is
    // held.
    manager->sessions[manager->count++] = record;
    ClearRecord(record);
    // Ids are unique within the table: a repeat (or a failed random source)
    // draws again.
    for (int attempt = 0; attempt < 8; ++attempt) {
        GenerateSessionId(record->id);
        if (record->id[0] == '\0') continue;
        int duplicates = 0;
        for (uint32_t i = 0; i < manager->count; ++i)
            if (manager->sessions[i] != record && std::strcmp(manager->sessions[i]->id, record->id) == 0) ++duplicates;
        if (duplicates == 0) break;
        // An empty id marks the attempt as failed, so a duplicate on the eighth try is caught by
        // the test after the loop.
        record->id[0] = '\0';
    }
    if (record->id[0] == '\0') {
        // Take the entry back out of the table: it is still the last.
        RetireAt(manager, manager->count - 1);
        pthread_mutex_unlock(&manager->mutex);
        return nullptr;
    }
    record->userId = userId;
    record->permissionId = permissionId;
    // The lookup runs with the mutex held, so it must not call back into functions that lock this
    // manager. Without a lookup the session gets no permissions.
    record->permissions =
        manager->permissionsOf ? manager->permissionsOf(static_cast<int32_t>(permissionId)) : 0;
    // A longer name is cut to fit and a null one is stored as empty.
    std::snprintf(record->username, sizeof record->username, "%s", username ? username : "");
    record->lastAccess = now;
    record->lastUse = ++manager->uses;
    char fingerprint[SESSION_FINGERPRINT_SIZE];
    SessionFingerprint(record->id, fingerprint);
    OutputLogU(LOG_SEV_INFO, LOG_CAT_NONE, SESSION_MSG_CREATED, fingerprint, record->username);
    SortSessions(manager);
    pthread_mutex_unlock(&manager->mutex);
    return record;
}

namespace {

// Finding, refreshing and holding happen under one lock, so the session cannot be retired between
// being found and being held.
WebSession* Lookup(SessionManager* manager, const char* id, uint32_t refresh, bool hold) {
    if (!manager || !manager->initialised || !id || !Lock(manager)) return nullptr;
    WebSession* found = nullptr;
    FindSessionIndex(manager, id, &found);
    uint32_t now = manager->uptime();
    // Tested before the refresh, so an expired session cannot be revived. It is only hidden here;
    // MakeRoom takes it out of the table later.
    if (found && IsExpired(manager, found, now)) found = nullptr;
    if (found) {
        // With refresh at 0 the session is looked up without extending its life or changing its
        // place in the least recently used order.
        if (refresh) {
            found->lastAccess = now;
            found->lastUse = ++manager->uses;
        }
        if (hold) ++found->holds;
    }
    pthread_mutex_unlock(&manager->mutex);
    return found;
}

}  // namespace

// Takes no hold, so the record may be cleared and reused once another thread ends the session.
WebSession* LookupWebSession(SessionManager* manager, const char* id, uint32_t refresh) {
    return Lookup(manager, id, refresh, false);
}

// Each successful call needs one ReleaseWebSession; until then the record is not cleared or
// reused, even if the session is deleted.
WebSession* AcquireWebSession(SessionManager* manager, const char* id, uint32_t refresh) {
    return Lookup(manager, id, refresh, true);
}

void ReleaseWebSession(SessionManager* manager, WebSession* session) {
    if (!manager || !manager->initialised || !session || !Lock(manager)) return;
    // The test keeps the count from wrapping below zero. A session that is still listed stays in
    // the table after its last release.
    if (session->holds > 0) --session->holds;
    if (session->holds == 0 && session->state == SESSION_DELETED) {
        ClearRecord(session);
        session->state = SESSION_FREE;
    }
    pthread_mutex_unlock(&manager->mutex);
}

// Removes the session without a log entry, whereas EndWebSession records a reason. An unknown id
// changes nothing.
void DeleteWebSession(SessionManager* manager, const char* id) {
    if (!manager || !manager->initialised || !id || !Lock(manager)) return;
    int index = FindSessionIndex(manager, id, nullptr);
    if (index >= 0) RetireAt(manager, static_cast<uint32_t>(index));
    pthread_mutex_unlock(&manager->mutex);
}

void EndWebSession(SessionManager* manager, const char* id, const char* reason) {
    if (!manager || !manager->initialised || !id || !Lock(manager)) return;
    int index = FindSessionIndex(manager, id, nullptr);
    if (index >= 0) EndAt(manager, static_cast<uint32_t>(index), reason ? reason : "");
    pthread_mutex_unlock(&manager->mutex);
}

// Stores a copy in the first entry that has the same client id or, when alive is given, whose
// client is reported gone. Otherwise it appends, and returns 0 if the list is full. No lock is
// taken here.
int AddSubscriptionToSession(WebSession* session, const Subscription* subscription, SubscriptionAliveFn alive,
                             void* context) {
    if (!session || !subscription) return 0;
    for (int32_t i = 0; i < session->subscriptionCount; ++i) {
        Subscription* entry = &session->subscriptions[i];
        if (entry->clientId == subscription->clientId ||
            (alive && !alive(context, entry->sessionId, entry->clientId))) {
            *entry = *subscription;
            return 1;
        }
    }
    if (session->subscriptionCount >= MAX_SESSION_SUBSCRIPTIONS) return 0;
    session->subscriptions[session->subscriptionCount++] = *subscription;
    return 1;
}

// The pointer leads into the session's own array. After a removal the same address may hold the
// following entry or lie past the end of the list.
Subscription* FindSessionSubscription(WebSession* session, uint32_t clientId) {
    if (!session) return nullptr;
    for (int32_t i = 0; i < session->subscriptionCount; ++i)
        if (session->subscriptions[i].clientId == clientId) return &session->subscriptions[i];
    return nullptr;
}

void RemoveSessionSubscription(WebSession* session, uint32_t clientId) {
    if (!session) return;
    for (int32_t i = 0; i < session->subscriptionCount; ++i) {
        if (session->subscriptions[i].clientId != clientId) continue;
        // Moves the later entries down by one so that the list stays dense, as the loops up to
        // subscriptionCount expect. Removing the last entry moves nothing.
        std::memmove(&session->subscriptions[i], &session->subscriptions[i + 1],
                     static_cast<size_t>(session->subscriptionCount - i - 1) * sizeof(Subscription));
        --session->subscriptionCount;
        return;
    }
}
