// users_resources.h - the keys of the login, users and groups resources and
// the limiter of failed log-ins.
#pragma once

#include <pthread.h>
#include <stdint.h>

extern const char g_szSession[];     // "session"
extern const char g_szPassword[];    // "password"
extern const char g_szSetPassword[]; // "setPassword"
extern const char g_szImportIds[];   // "importIds"

// Failed log-ins are counted per pair of client address and user name, and
// per address. A pair with LOGIN_MAX_FAILURES inside
// LOGIN_FAILURE_WINDOW_SECONDS, or an address with
// LOGIN_MAX_ADDRESS_FAILURES (for any names), is refused (429) until the
// window that began with its first failure has passed. A name alone is never
// held back: failures for it elsewhere cannot keep its owner out. A success
// clears its pair only, so that a valid account does not reset an address
// that guesses other names.
constexpr uint32_t LOGIN_MAX_FAILURES = 5;
constexpr uint32_t LOGIN_MAX_ADDRESS_FAILURES = 20;
constexpr uint32_t LOGIN_FAILURE_WINDOW_SECONDS = 300;
// When every slot is in use, a new count takes the place of the oldest one
// with a single failure; with none such the failure goes uncounted, so that
// filling the table never resets a count that is building up.
constexpr uint32_t LOGIN_FAILURE_SLOTS = 256;

constexpr uint32_t LOGIN_SLOT_FREE = 0;
constexpr uint32_t LOGIN_SLOT_PAIR = 1;     // address and name
constexpr uint32_t LOGIN_SLOT_ADDRESS = 2;  // address, any name

struct LoginFailureSlot {
    uint32_t kind;         // LOGIN_SLOT_*
    char address[46];
    char name[64];         // "" for an address slot
    uint32_t failures;
    uint32_t windowStart;  // clock seconds of the first failure
};

struct LoginFailureLimiter {
    pthread_mutex_t mutex;
    uint32_t (*clock)();   // monotonic seconds
    LoginFailureSlot slots[LOGIN_FAILURE_SLOTS];
};

// The service's limiter; its clock is the monotonic clock.
LoginFailureLimiter* GetLoginFailureLimiter();
void InitLoginFailureLimiter(LoginFailureLimiter* limiter, uint32_t (*clock)());
// 1 when neither the pair nor the address is held back.
int IsLoginAllowed(LoginFailureLimiter* limiter, const char* address, const char* name);
void RecordLoginFailure(LoginFailureLimiter* limiter, const char* address, const char* name);
// After a successful log-in: the pair's count goes, the address's stays.
void ClearLoginFailures(LoginFailureLimiter* limiter, const char* address, const char* name);

struct AppContext;
struct AuthGroup;
struct AuthUser;
struct WebSession;

// Permission set 500 is needed to give anyone administrator rights: these
// are the checks of that rule, shared by the users, groups and
// authentication settings resources.
bool IsAdministratorSession(const WebSession* session);
// Whether the group exists and holds the administrator permission set.
bool GroupGrantsAdministrator(AppContext* context, int32_t groupId);
// The IterateGroups and IterateUsers callbacks of the list replies: each
// record but id 0 written into the reply, which the first one begins.
int GetSysAuthGroupsCallback(void* user, const AuthGroup* group);
int GetSysAuthUsersCallback(void* user, const AuthUser* record);
