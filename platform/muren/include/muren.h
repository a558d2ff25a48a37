/*
 * muren.h - the public interface of libmuren, the appliance's authentication
 * library.
 *
 * libmuren keeps the local users and groups, the permission sets, the
 * authentication schemes ("Local" and "RADIUS") with their settings, the users
 * that a remote scheme has authenticated, and the support root account. The
 * shell and the REST service each own one zero-filled AuthApi for the life of
 * the process and pass it to every call.
 *
 * Conventions:
 *   - Calls return nonzero for success and 0 for failure unless noted; they
 *     never print, and they log only their own troubles (an unreadable file,
 *     a RADIUS server that does not answer), never a password or a secret.
 *   - Records pass by value into buffers the caller owns. The lists that
 *     GetPermissionSetList, GetAuthSchemes and GetAuthSchemeConfigDescription
 *     return stay the library's and live as long as the process.
 *   - One AuthApi may be used from several threads at once without a lock of
 *     the caller's own; changes are serialised across processes by a lock
 *     file, and every call sees what another process wrote before it.
 *   - Files live under "/var/auth" below the root prefix (TAVIX_ROOT), mode
 *     0600, each rewritten whole and atomically: a failed write keeps the old
 *     file.
 */
#ifndef MUREN_H
#define MUREN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MUREN_API __attribute__((visibility("default")))

/* ----------------------------------------------------------------------
 * Limits and flag bits
 * ---------------------------------------------------------------------- */

#define AUTH_NAME_SIZE 64            /* user and group names: 1 to 63 characters */
#define AUTH_DESC_SIZE 256           /* descriptions: at most 255 characters */
#define AUTH_PASSWORD_HASH_SIZE 64   /* the encoded hash and its terminator */
#define AUTH_MAX_USER_GROUPS 8       /* group ids per user */
/* The longest password the library accepts anywhere (create, change, log in,
 * root account): what the web login keeps. The shell asks for 2 to 63. */
#define AUTH_MAX_PASSWORD_LENGTH 127

#define AUTH_USER_STANDARD 0x01
#define AUTH_USER_PROTECTED 0x04       /* built-in; set and kept by the library only */
#define AUTH_USER_REMOTE 0x10          /* authenticated by the active remote scheme */
#define AUTH_USER_LOGIN_DISABLED 0x20

#define AUTH_GROUP_STANDARD 0x01
#define AUTH_GROUP_PROTECTED 0x04      /* built-in; set and kept by the library only */
#define AUTH_GROUP_LOGIN_DISABLED 0x10 /* membership grants no login */

/* Ids of remembered remote users start here; local user ids stay below. */
#define AUTH_REMOTE_USER_ID_BASE 1000000

/* Results of ValidateUserName and ValidateGroupName. */
#define AUTH_NAME_FREE 0
#define AUTH_NAME_INVALID 1
#define AUTH_NAME_IN_USE 2

/* Permission sets. */
#define PERMISSION_ID_MONITOR 100
#define PERMISSION_ID_OPERATOR 300
#define PERMISSION_ID_ADMINISTRATOR 500

/* AuthCfg.flags and AuthApi.cfgFlags: the web session time-out is on. */
#define AUTH_CFG_SESSION_TIMEOUT 0x02

#define AUTH_SCHEME_LOCAL "Local"
#define AUTH_SCHEME_RADIUS "RADIUS"

#define AUTH_CFG_SCHEME_SIZE 24
#define AUTH_CFG_MAX_PROPERTIES 16
#define AUTH_CFG_PROPERTY_NAME_SIZE 32
#define AUTH_CFG_PROPERTY_VALUE_SIZE 512 /* values: at most 511 characters */

/* ----------------------------------------------------------------------
 * Records
 * ---------------------------------------------------------------------- */

/* The library's handle. Zero-fill it before InitializeAuthApi. Callers read
 * the fields above `state`; the library updates them when the applied
 * configuration changes (ReloadAuthApiConfig here or in another process). */
struct MurenState;
typedef struct AuthApi {
    uint32_t initialized;            /* 1 between InitializeAuthApi and DestroyAuthApi */
    uint32_t cfgFlags;               /* flags of the applied AuthCfg (AUTH_CFG_SESSION_TIMEOUT) */
    uint32_t sessionTimeoutMinutes;  /* web session time-out of the applied AuthCfg */
    uint32_t remoteUserListing;      /* 1: the applied scheme lists remote users */
    struct MurenState *state;        /* the library's own */
    uint32_t reserved;
    uint32_t tapId;                  /* this appliance's id, made once and kept in "/var/auth/tapid" */
} AuthApi;

typedef struct AuthUser {
    int32_t id;
    uint32_t flags;                          /* AUTH_USER_* */
    char name[AUTH_NAME_SIZE];
    char passwordHash[AUTH_PASSWORD_HASH_SIZE]; /* "" for remote users; filled by SetUserHashedPassword */
    char desc[AUTH_DESC_SIZE];
    uint32_t groupCount;                     /* 0 to 8 */
    int32_t groupIds[AUTH_MAX_USER_GROUPS];
} AuthUser;

typedef struct AuthGroup {
    int32_t id;
    uint32_t flags;                          /* AUTH_GROUP_* */
    char name[AUTH_NAME_SIZE];
    char desc[AUTH_DESC_SIZE];
    int32_t permissionId;                    /* 100, 300 or 500 */
} AuthGroup;

typedef struct PermissionSet {
    int32_t id;
    char name[32];
    char desc[128];
    uint64_t permissions;                    /* the shell's command permission bits */
} PermissionSet;

typedef struct PermissionSetList {
    uint32_t count;
    const PermissionSet *sets;
} PermissionSetList;

typedef struct AuthCfgProperty {
    char name[AUTH_CFG_PROPERTY_NAME_SIZE];
    char value[AUTH_CFG_PROPERTY_VALUE_SIZE];
} AuthCfgProperty;

/* The authentication configuration "/var/auth/auth.cfg". Scheme properties
 * are reached by name through GetAuthCfgProperty and SetAuthCfgProperty. */
typedef struct AuthCfg {
    char scheme[AUTH_CFG_SCHEME_SIZE];       /* "Local": local authentication only */
    int32_t defaultUserGroup;                /* group of remotely authenticated users; 0 none */
    uint32_t flags;                          /* AUTH_CFG_SESSION_TIMEOUT */
    uint32_t sessionTimeoutMinutes;          /* 1 to 1440 */
    uint32_t propertyCount;
    AuthCfgProperty properties[AUTH_CFG_MAX_PROPERTIES];
} AuthCfg;

typedef struct AuthScheme {
    const char *name;
} AuthScheme;

typedef struct ConfigDescField {
    const char *name;
    const char *help;
    int32_t secret;                          /* 1: never shown in clear */
} ConfigDescField;

typedef struct ConfigDescSection {
    const char *name;
    uint32_t fieldCount;
    const ConfigDescField *fields;
} ConfigDescSection;

typedef struct ConfigDesc {
    uint32_t sectionCount;
    const ConfigDescSection *sections;
} ConfigDesc;

/* Iteration callbacks: return 1 to go on, 0 to stop (the iteration still
 * succeeds). The record is valid only during the call. */
typedef int (*AuthUserIterateFn)(void *context, const AuthUser *user);
typedef int (*AuthGroupIterateFn)(void *context, const AuthGroup *group);

/* ----------------------------------------------------------------------
 * Handle
 * ---------------------------------------------------------------------- */

/* Opens the handle: reads the files, applies the configuration and, when no
 * protected user exists yet, seeds the first administrator (see README). 0
 * when the files cannot be read or the handle is already initialised. */
MUREN_API int InitializeAuthApi(AuthApi *api);
/* The same; `threaded` is accepted for callers that share the handle between
 * threads, which every handle allows. */
MUREN_API int InitializeAuthApiEx(AuthApi *api, int threaded);
/* Frees the handle; no call may be running on it. The record is zeroed. */
MUREN_API void DestroyAuthApi(AuthApi *api);
/* Rereads "/var/auth/auth.cfg" and applies it (to every process's handle).
 * 0, with the previous configuration still applied, when the file cannot be
 * read, names an unknown scheme, or a RADIUS configuration lacks its server
 * or secret. */
MUREN_API int ReloadAuthApiConfig(AuthApi *api);

/* ----------------------------------------------------------------------
 * Users and groups
 * ---------------------------------------------------------------------- */

/* Checks a name and password. Local users are checked against their hash,
 * users marked remote (and, with a remote scheme applied, names that are not
 * local) against the remote scheme; a remote user that the scheme accepts is
 * remembered. Refused: an invalid name, an empty password or one longer than
 * AUTH_MAX_PASSWORD_LENGTH, login disabled, or no login-enabled group with a
 * permission set. On success user (may be NULL) gets the record (a remembered
 * remote user gets the default group) and permissionId (may be NULL) the
 * user's permission set. */
MUREN_API int AuthenticateUser(AuthApi *api, const char *name, const char *password, AuthUser *user,
                               int32_t *permissionId);

/* A user by id or by exact name; with a remote scheme applied, remembered
 * remote users are found too. permissionId (may be NULL) gets the user's
 * permission set: the highest of its existing, login-enabled groups (500 over
 * 300 over 100), 0 with none. */
MUREN_API int LookupUserById(AuthApi *api, int32_t id, AuthUser *user, int32_t *permissionId);
MUREN_API int LookupUserByName(AuthApi *api, const char *name, AuthUser *user, int32_t *permissionId);
MUREN_API int LookupGroupById(AuthApi *api, int32_t id, AuthGroup *group);
MUREN_API int LookupGroupByName(AuthApi *api, const char *name, AuthGroup *group);

/* local 1: the local users in id order; local 0: the remembered remote users
 * (0 when the applied scheme does not list remote users). */
MUREN_API int IterateUsers(AuthApi *api, int local, AuthUserIterateFn callback, void *context);
/* local 1: the groups in id order; there are no remote groups (0). */
MUREN_API int IterateGroups(AuthApi *api, int local, AuthGroupIterateFn callback, void *context);

/* AUTH_NAME_FREE, AUTH_NAME_INVALID or AUTH_NAME_IN_USE. A valid name is 1 to
 * 63 characters of letters, digits, "_", ".", "-" and (users only) "@",
 * beginning with a letter, a digit or "_"; "root" is not a user name. Names
 * are unique without regard to case. */
MUREN_API int ValidateUserName(AuthApi *api, const char *name);
MUREN_API int ValidateGroupName(AuthApi *api, const char *name);

/* Stores a new user and sets user->id. Refused: a name that is not free, more
 * than 8 groups, a group id that does not exist or is listed twice, and a
 * local user without a password (1 to AUTH_MAX_PASSWORD_LENGTH characters; a
 * remote user's password is ignored). AUTH_USER_PROTECTED is cleared. */
MUREN_API int CreateUser(AuthApi *api, AuthUser *user, const char *password);
/* Stores a new group and sets group->id; the name must be free and the
 * permission set exist. AUTH_GROUP_PROTECTED is cleared. */
MUREN_API int CreateGroup(AuthApi *api, AuthGroup *group);
/* Stores the record whole under its id. The name must be valid and not used
 * by another user; group ids must exist or be ids the stored record already
 * had (a stale id may stay until it is removed); at most 8, none twice;
 * passwordHash must be "" or a hash of SetUserHashedPassword. A protected
 * user keeps its flag, its groups, its login and local authentication. */
MUREN_API int UpdateUser(AuthApi *api, const AuthUser *user);
/* Stores the record whole under its id. A protected group keeps its flag and
 * its login, and holds only permission set 300 or 500. */
MUREN_API int UpdateGroup(AuthApi *api, const AuthGroup *group);
/* Fills user->passwordHash with a new salted hash of password (1 to
 * AUTH_MAX_PASSWORD_LENGTH characters). */
MUREN_API int SetUserHashedPassword(AuthUser *user, const char *password);
/* Deletes a local user (a protected one is refused) or forgets a remembered
 * remote user. */
MUREN_API int DeleteUser(AuthApi *api, int32_t id);
/* Deletes a group that is not protected and removes it from every user. */
MUREN_API int DeleteGroup(AuthApi *api, int32_t id);

/* Makes local users of remembered remote users: those of ids (count of
 * them), or all when ids is NULL. Each new record gets flags (without
 * AUTH_USER_PROTECTED), the default group when it exists, and no password; a
 * name already used locally or an unknown id is skipped. imported (may be
 * NULL) gets the number made. 0 when the applied scheme does not list remote
 * users or the users cannot be stored. */
MUREN_API int ImportRemoteUsers(AuthApi *api, const int32_t *ids, uint32_t count, uint32_t flags,
                                uint32_t *imported);

/* ----------------------------------------------------------------------
 * Permission sets
 * ---------------------------------------------------------------------- */

/* 100 "Monitor", 300 "Operator", 500 "Administrator" (every command bit). */
MUREN_API const PermissionSetList *GetPermissionSetList(void);
/* The permission bits of a set; 0 for an unknown id. */
MUREN_API uint64_t LookupPermissionSet(int32_t id);
MUREN_API int LookupPermissionSetStruct(int32_t id, PermissionSet *set);

/* ----------------------------------------------------------------------
 * Configuration and schemes
 * ---------------------------------------------------------------------- */

/* path NULL (or 0) is "/var/auth/auth.cfg". A missing file gives the
 * defaults; unknown keys and refused values in the file are skipped. */
MUREN_API int ReadAuthCfgFile(AuthCfg *cfg, const char *path);
/* Refuses a record with an unknown scheme or property. */
MUREN_API int WriteAuthCfgFile(const AuthCfg *cfg, const char *path);
/* "Local", no default group, time-out on with 15 minutes, RADIUS port 1812
 * and time-out 5 seconds. */
MUREN_API void InitAuthCfgDefaults(AuthCfg *cfg);
/* The text of a field ("scheme", "defaultUserGroup", "enableSessionTimeout",
 * "sessionTimeoutMinutes") or scheme property (names matched without regard
 * to case). 0 when the name is unknown, the property has no value, or the
 * value does not fit size. */
MUREN_API int GetAuthCfgProperty(const AuthCfg *cfg, const char *name, char *out, size_t size);
/* Sets a field or property from text; 0 (nothing changed) for an unknown
 * name or a value out of its range. An empty text unsets a property
 * (radiusPort and radiusTimeout return to their defaults). */
MUREN_API int SetAuthCfgProperty(AuthCfg *cfg, const char *name, const char *text);

/* NULL-terminated list: "Local", "RADIUS". */
MUREN_API const AuthScheme *const *GetAuthSchemes(void);
/* Exact name; NULL when unknown. */
MUREN_API const AuthScheme *FindAuthScheme(const char *name);
/* The property description of a scheme; NULL for one without properties
 * ("Local") or an unknown name. */
MUREN_API const ConfigDesc *GetAuthSchemeConfigDescription(const char *scheme);
/* A field by name (without regard to case); NULL when absent. */
MUREN_API const ConfigDescField *FindConfigDescField(const ConfigDesc *desc, const char *name);

/* ----------------------------------------------------------------------
 * Support root account ("/var/auth/root")
 * ---------------------------------------------------------------------- */

/* Creates or replaces the root account with a salted hash of password. */
MUREN_API int CreateRootUser(AuthApi *api, const char *password);
/* Removes the root account; succeeds also when none exists. */
MUREN_API int DeleteRootUser(AuthApi *api);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <cstddef>
static_assert(sizeof(AuthUser) == 428, "AuthUser is 428 bytes");
static_assert(sizeof(AuthGroup) == 332, "AuthGroup is 332 bytes");
static_assert(offsetof(AuthApi, tapId) + sizeof(uint32_t) == sizeof(AuthApi), "tapId is the handle's last word");
#endif

#endif /* MUREN_H */
