// users_resources.h - the keys of the login, users and groups resources and
// the limiter of failed log-ins.
#pragma once

#include <pthread.h>
#include <stdint.h>

extern const char g_szSession[];     // "session"
extern const char g_szPassword[];    // "password"
extern const char g_szSetPassword[]; // "setPassword"
extern const char g_szImportIds[];   // "importIds"

// Failed log-ins are counted per client address and per user name; once
// either has LOGIN_MAX_FAILURES inside LOGIN_FAILURE_WINDOW_SECONDS, further
// attempts for it are refused (429) until the window that began with its
// first failure has passed. A success clears the name's count only, so that a
// valid account does not reset an address that guesses other names.
constexpr uint32_t LOGIN_MAX_FAILURES = 5;
constexpr uint32_t LOGIN_FAILURE_WINDOW_SECONDS = 300;
constexpr uint32_t LOGIN_FAILURE_SLOTS = 64;

struct LoginFailureSlot {
    char key[72];          // "a:" address or "u:" name; "" unused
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
// 1 when neither the address nor the name is locked out.
int IsLoginAllowed(LoginFailureLimiter* limiter, const char* address, const char* name);
void RecordLoginFailure(LoginFailureLimiter* limiter, const char* address, const char* name);
void ClearLoginFailures(LoginFailureLimiter* limiter, const char* name);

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
