// api.cpp - the handle and the calls on users, groups, remote users and the
// root account.
//
// Each handle caches the parsed files and rereads one whenever its identity
// (inode, size, modification time) changed, so a change made by another
// process is seen by the next call. Calls on one handle are serialised by the
// handle's mutex; changes also hold the change lock file, so two processes
// never both rewrite from stale content. Slow work (password hashing, RADIUS
// exchanges) and caller callbacks run without the mutex.
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "internal.h"
#include "tavix.h"

namespace muren {

// Serves the account calls from cached copies of the files, kept in the MurenState behind each
// AuthApi. A call checks its arguments, takes the mutex, refreshes the stores it needs and reads
// them. A change also takes the ChangeLock before refreshing, edits a copy of the store and passes
// it to a Store function, which replaces the cache only after the file is written; a refused
// change therefore leaves the cache alone. The configuration in force has its own file, which
// Apply writes and RefreshApplied follows. InitializeAuthApiEx must succeed first, since the other
// calls test Usable.
template <typename T>
struct Cached {
    T data;
    FileStamp stamp;
    bool loaded = false;
};

}  // namespace muren

// The paths are set once during initialization. The caches and the applied configuration change
// later, and once the handle is in use they may be touched only with the mutex held.
struct MurenState {
    std::mutex mutex;
    std::string usersPath, groupsPath, remotePath, configPath, appliedPath, rootPath, tapIdPath, firstAdminPath;
    muren::Cached<muren::UserStore> users;
    muren::Cached<muren::GroupStore> groups;
    muren::Cached<muren::RemoteStore> remote;
    // The configuration in force. It can differ from the file at configPath, whose edits count
    // only after ReloadAuthApiConfig.
    AuthCfg applied{};
    muren::FileStamp appliedStamp;
    // False until an applied file has been accepted or written; initialization uses it to see
    // whether a configuration still has to be applied.
    bool appliedLoaded = false;
};

namespace muren {
namespace {

using Lock = std::lock_guard<std::mutex>;

// Brings one cache up to date with its file. On false the old data stays in the cache, but callers
// give up instead of answering from it. The caller holds the mutex, or, during initialization, a
// handle that is not yet in use.
template <typename T, typename Parser>
bool Refresh(Cached<T>& cache, const std::string& path, Parser parse) {
    if (cache.loaded && StampOf(path) == cache.stamp) return true;
    std::string text;
    FileStamp stamp;
    switch (ReadWholeFile(path, text, &stamp)) {
    case ReadResult::Missing:
        // A missing file is a valid empty store, not an error, so deleting the file also drops the
        // records that were cached from it.
        cache.data = T{};
        cache.stamp = FileStamp{};
        cache.loaded = true;
        return true;
    case ReadResult::Failed:
        OutputLog(LOG_SEV_ERROR, LOG_CAT_AUTHENTICATION, "Unable to read authentication file %s: %s", path.c_str(),
                  std::strerror(errno));
        return false;
    case ReadResult::Ok:
        break;
    }
    // Parsed into a separate object, so a damaged file cannot leave a half-filled cache. The stamp
    // stays old as well, so the next call tries the file again.
    T data;
    if (!parse(text, data)) {
        OutputLog(LOG_SEV_ERROR, LOG_CAT_AUTHENTICATION, "Authentication file %s is damaged", path.c_str());
        return false;
    }
    cache.data = std::move(data);
    cache.stamp = stamp;
    cache.loaded = true;
    return true;
}

bool RefreshUsers(MurenState& s) { return Refresh(s.users, s.usersPath, ParseUsers); }
bool RefreshGroups(MurenState& s) { return Refresh(s.groups, s.groupsPath, ParseGroups); }
bool RefreshRemote(MurenState& s) { return Refresh(s.remote, s.remotePath, ParseRemoteUsers); }

// Writes first and replaces the cache only on success. The caller must hold the change lock from
// its refresh up to this point, or it could overwrite another process's change. Pointers that
// FindUser, FindGroup or FindRemote gave into this cache must not be used afterwards.
template <typename T, typename Formatter>
bool Store(Cached<T>& cache, const std::string& path, const T& data, Formatter format) {
    if (!WriteWholeFile(path, format(data))) {
        OutputLog(LOG_SEV_ERROR, LOG_CAT_AUTHENTICATION, "Unable to write authentication file %s: %s", path.c_str(),
                  std::strerror(errno));
        return false;
    }
    cache.data = data;
    // Records the stamp of our own write, so the next Refresh does not read the same content back.
    cache.stamp = StampOf(path);
    cache.loaded = true;
    return true;
}

bool StoreUsers(MurenState& s, const UserStore& d) { return Store(s.users, s.usersPath, d, FormatUsers); }
bool StoreGroups(MurenState& s, const GroupStore& d) { return Store(s.groups, s.groupsPath, d, FormatGroups); }
bool StoreRemote(MurenState& s, const RemoteStore& d) { return Store(s.remote, s.remotePath, d, FormatRemoteUsers); }

// Copies the settings into the handle's public fields, which callers read directly. It must follow
// each change of the applied configuration, or those fields would disagree with it.
void PublishApplied(AuthApi* api, const AuthCfg& cfg) {
    api->cfgFlags = cfg.flags;
    api->sessionTimeoutMinutes = cfg.sessionTimeoutMinutes;
    api->remoteUserListing = SchemeListsRemoteUsers(cfg.scheme) ? 1 : 0;
}

// The applied configuration is the copy that the last successful reload (in
// any process) wrote; a handle follows it when it changes.
void RefreshApplied(AuthApi* api) {
    MurenState& s = *api->state;
    FileStamp stamp = StampOf(s.appliedPath);
    if (s.appliedLoaded && stamp == s.appliedStamp) return;
    std::string text;
    // With no readable applied file the handle keeps the configuration it has; during
    // initialization appliedLoaded then stays false.
    if (ReadWholeFile(s.appliedPath, text, &stamp) != ReadResult::Ok) return;
    AuthCfg cfg;
    InitAuthCfgDefaults(&cfg);
    ParseAuthCfg(text, cfg);
    // The stamp is taken over even when CanApply refuses the content below. A handle that already
    // has a configuration then keeps it and does not parse the refused file again until it
    // changes.
    s.appliedStamp = stamp;
    if (!CanApply(cfg)) return;
    s.applied = cfg;
    s.appliedLoaded = true;
    PublishApplied(api, cfg);
}

// Applies cfg and records it for every process; the caller holds the mutex.
bool Apply(AuthApi* api, const AuthCfg& cfg) {
    MurenState& s = *api->state;
    if (!CanApply(cfg)) return false;
    ChangeLock lock;
    // The file is written before the handle changes, so on any failure this process and the others
    // stay on the previous configuration.
    if (!lock.held() || !WriteWholeFile(s.appliedPath, FormatAuthCfg(cfg))) return false;
    s.applied = cfg;
    s.appliedStamp = StampOf(s.appliedPath);
    s.appliedLoaded = true;
    PublishApplied(api, cfg);
    return true;
}

bool RemoteApplied(const MurenState& s) { return SchemeIsRemote(s.applied.scheme); }

// The result points into the store's vector and is good only until that store is changed or
// replaced.
const AuthGroup* FindGroup(const GroupStore& store, int32_t id) {
    for (const AuthGroup& g : store.groups)
        if (g.id == id) return &g;
    return nullptr;
}

const AuthUser* FindUser(const UserStore& store, int32_t id) {
    for (const AuthUser& u : store.users)
        if (u.id == id) return &u;
    return nullptr;
}

// Matches the exact spelling, unlike UserNameTaken: with "admin" stored, "Admin" finds nobody here
// but still counts as taken.
const AuthUser* FindUserByName(const UserStore& store, const char* name) {
    for (const AuthUser& u : store.users)
        if (std::strncmp(u.name, name, AUTH_NAME_SIZE) == 0) return &u;
    return nullptr;
}

// exceptId lets an update keep the record's own name. Callers that add a user pass 0, which
// excludes nobody because CreateUser hands out ids from 1 up.
bool UserNameTaken(const UserStore& store, const char* name, int32_t exceptId) {
    for (const AuthUser& u : store.users)
        if (u.id != exceptId && SameName(u.name, name)) return true;
    return false;
}

bool GroupNameTaken(const GroupStore& store, const char* name, int32_t exceptId) {
    for (const AuthGroup& g : store.groups)
        if (g.id != exceptId && SameName(g.name, name)) return true;
    return false;
}

// Searches by name when one is given and ignores id then; only a null name makes it search by id.
const RemoteUser* FindRemote(const RemoteStore& store, int32_t id, const char* name) {
    for (const RemoteUser& u : store.users)
        if ((name == nullptr && u.id == id) || (name != nullptr && u.name == name)) return &u;
    return nullptr;
}

// The highest permission set among the user's existing, login-enabled groups.
int32_t EffectiveSet(const GroupStore& groups, const AuthUser& user) {
    int32_t best = 0;
    // Bounded by the array size as well as by groupCount, so a count that is too large cannot lead
    // past the eight slots.
    for (uint32_t i = 0; i < user.groupCount && i < AUTH_MAX_USER_GROUPS; ++i) {
        const AuthGroup* g = FindGroup(groups, user.groupIds[i]);
        // A stale id finds no group and is skipped. A user in a Monitor group (100) and a
        // login-disabled Administrator group (500) gets 100; with no usable group the result stays
        // 0, which AuthenticateUser refuses.
        if (g && !(g->flags & AUTH_GROUP_LOGIN_DISABLED) && PermissionRank(g->permissionId) > PermissionRank(best))
            best = g->permissionId;
    }
    return best;
}

// A remembered remote user as a record: remote, no password, the default group.
AuthUser RemoteRecord(const MurenState& s, const RemoteUser& remote) {
    AuthUser user{};
    user.id = remote.id;
    user.flags = AUTH_USER_STANDARD | AUTH_USER_REMOTE;
    std::snprintf(user.name, sizeof user.name, "%s", remote.name.c_str());
    // The group store must have been refreshed by the caller. If the default group does not exist
    // the record has no groups, so its permission set is 0 and such a user cannot log in.
    if (FindGroup(s.groups.data, s.applied.defaultUserGroup)) {
        user.groupIds[0] = s.applied.defaultUserGroup;
        user.groupCount = 1;
    }
    return user;
}

// Record checks shared by create and update: names terminated, groups.
bool GroupsOk(const GroupStore& groups, const AuthUser& user, const AuthUser* stored) {
    // Tested before the loop, which would otherwise index past the array.
    if (user.groupCount > AUTH_MAX_USER_GROUPS) return false;
    for (uint32_t i = 0; i < user.groupCount; ++i) {
        int32_t id = user.groupIds[i];
        for (uint32_t j = 0; j < i; ++j)
            if (user.groupIds[j] == id) return false;
        // An id that the stored record already had may stay even though its group is gone. If
        // group 7 no longer exists, a user already listing 7 can still be updated, but a new user
        // listing 7 is refused.
        bool had = false;
        if (stored)
            for (uint32_t j = 0; j < stored->groupCount; ++j) had = had || stored->groupIds[j] == id;
        if (!had && FindGroup(groups, id) == nullptr) return false;
    }
    return true;
}

// Sorted so that order does not matter when memberships are compared: 3, 1 and 1, 3 count as the
// same groups.
std::vector<int32_t> SortedGroups(const AuthUser& user) {
    std::vector<int32_t> ids(user.groupIds, user.groupIds + std::min<uint32_t>(user.groupCount, AUTH_MAX_USER_GROUPS));
    std::sort(ids.begin(), ids.end());
    return ids;
}

// A copy of the caller's record with every text terminated and unused group
// slots cleared.
AuthUser Clean(const AuthUser& in) {
    AuthUser user = in;
    user.name[AUTH_NAME_SIZE - 1] = '\0';
    user.passwordHash[AUTH_PASSWORD_HASH_SIZE - 1] = '\0';
    user.desc[AUTH_DESC_SIZE - 1] = '\0';
    // A groupCount above eight is left as it is here, clearing nothing; GroupsOk refuses it later.
    for (uint32_t i = std::min<uint32_t>(user.groupCount, AUTH_MAX_USER_GROUPS); i < AUTH_MAX_USER_GROUPS; ++i)
        user.groupIds[i] = 0;
    return user;
}

AuthGroup Clean(const AuthGroup& in) {
    AuthGroup group = in;
    group.name[AUTH_NAME_SIZE - 1] = '\0';
    group.desc[AUTH_DESC_SIZE - 1] = '\0';
    return group;
}

// strnlen reads at most 64 bytes, so a record whose name field lacks a terminator is not read past
// its end. 63 characters fit, 64 do not.
bool NameFits(const char* name) { return name != nullptr && strnlen(name, AUTH_NAME_SIZE) < AUTH_NAME_SIZE; }

// Initialization sets the initialized field last, so a handle that is zeroed or still being set up
// is refused.
bool Usable(AuthApi* api) { return api != nullptr && api->initialized && api->state != nullptr; }

// ---- first start ----

struct Seed {
    std::string name = kDefaultAdminName;
    std::string password;
    bool fromFile = false;
    // Wipes the clear password on every way out of SeedFirstStart, early returns included.
    ~Seed() { OPENSSL_cleanse(password.data(), password.size()); }
};

// The file takes precedence over the environment. A file that can be read but gives no password
// ends the search with false; the environment is consulted only when the file cannot be read.
bool ReadSeed(const MurenState& s, Seed& seed) {
    std::string text;
    if (ReadWholeFile(s.firstAdminPath, text) == ReadResult::Ok) {
        std::string_view rest = text;
        while (!rest.empty()) {
            size_t end = rest.find('\n');
            std::string_view line = rest.substr(0, end);
            // A last line without a newline gives npos: substr has then taken the whole rest, and
            // the whole rest is removed, which ends the loop.
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
            // The value is everything behind the "=": "user=eve" gives "eve". It is copied because
            // line only points into text, which is wiped below. When a key is repeated the last
            // one counts.
            if (line.substr(0, 5) == "user=") seed.name = std::string(line.substr(5));
            if (line.substr(0, 9) == "password=") seed.password = std::string(line.substr(9));
        }
        OPENSSL_cleanse(text.data(), text.size());
        seed.fromFile = true;
        return !seed.password.empty();
    }
    const char* password = std::getenv(kFirstAdminPasswordEnv);
    if (password == nullptr || password[0] == '\0') return false;
    seed.password = password;
    const char* name = std::getenv(kFirstAdminUserEnv);
    if (name != nullptr && name[0] != '\0') seed.name = name;
    return true;
}

// At the first start the protected administrator group is made; whenever no
// protected user exists and the platform gives a first administrator, that
// user is made in the first protected group. Runs under the change lock.
bool SeedFirstStart(MurenState& s) {
    // Only a root with neither file is a first start: a new group in a lost
    // groups file would take ids that users still list.
    bool firstStart = !StampOf(s.groupsPath).exists && !StampOf(s.usersPath).exists;
    if (!RefreshUsers(s) || !RefreshGroups(s)) return false;
    if (firstStart) {
        GroupStore groups = s.groups.data;
        AuthGroup admin{};
        // The counter moves on in the same copy that StoreGroups writes, so the id and the next
        // free id reach the disk together.
        admin.id = groups.nextId++;
        admin.flags = AUTH_GROUP_STANDARD | AUTH_GROUP_PROTECTED;
        std::snprintf(admin.name, sizeof admin.name, "%s", kAdminGroupName);
        std::snprintf(admin.desc, sizeof admin.desc, "Administrators");
        admin.permissionId = PERMISSION_ID_ADMINISTRATOR;
        groups.groups.push_back(admin);
        if (!StoreGroups(s, groups)) return false;
    }
    // One protected user is enough to end the seeding; the first administrator settings are then
    // not even read.
    for (const AuthUser& u : s.users.data.users)
        if (u.flags & AUTH_USER_PROTECTED) return true;

    Seed seed;
    if (!ReadSeed(s, seed)) {
        OutputLog(LOG_SEV_WARN, LOG_CAT_AUTHENTICATION,
                  "No administrator account exists and no first administrator is configured");
        // Reported as success on purpose: the library still starts without an administrator. Only
        // failures to read, hash or store make initialization fail.
        return true;
    }
    // The first protected group in store order. Right after a first start that is the
    // administrator group made above.
    const AuthGroup* group = nullptr;
    for (const AuthGroup& g : s.groups.data.groups)
        if ((g.flags & AUTH_GROUP_PROTECTED) && !group) group = &g;
    if (!IsValidUserName(seed.name.c_str()) || UserNameTaken(s.users.data, seed.name.c_str(), 0) ||
        !PasswordLengthOk(seed.password.c_str()) || group == nullptr) {
        OutputLog(LOG_SEV_ERROR, LOG_CAT_AUTHENTICATION, "The first administrator account cannot be created");
        return true;
    }
    UserStore users = s.users.data;
    AuthUser admin{};
    admin.id = users.nextId++;
    admin.flags = AUTH_USER_STANDARD | AUTH_USER_PROTECTED;
    std::snprintf(admin.name, sizeof admin.name, "%s", seed.name.c_str());
    std::snprintf(admin.desc, sizeof admin.desc, "Administrator");
    admin.groupIds[0] = group->id;
    admin.groupCount = 1;
    if (!MakePasswordHash(seed.password, admin.passwordHash)) return false;
    users.users.push_back(admin);
    // Must succeed before the seed file is unlinked, so that after a failed write the next start
    // can still read the password and try again.
    if (!StoreUsers(s, users)) return false;
    // The clear password has done its work; do not leave it on disk.
    if (seed.fromFile) unlink(s.firstAdminPath.c_str());
    OutputLog(LOG_SEV_INFO, LOG_CAT_AUTHENTICATION, "Created the first administrator %s", admin.name);
    return true;
}

// The appliance id: a random nonzero word made once.
bool LoadTapId(MurenState& s, uint32_t& out) {
    std::string text;
    auto parse = [&]() {
        char* end = nullptr;
        unsigned long value = std::strtoul(text.c_str(), &end, 16);
        // Refuses text without hex digits, zero and anything beyond 32 bits. strtoul stops at the
        // trailing newline, so "0000002A" with its newline gives 42.
        if (end == text.c_str() || value == 0 || value > 0xFFFFFFFFul) return false;
        out = static_cast<uint32_t>(value);
        return true;
    };
    if (ReadWholeFile(s.tapIdPath, text) == ReadResult::Ok && parse()) return true;
    ChangeLock lock;
    if (!lock.held()) return false;
    // Read once more under the lock: another process may have made the id between the first read
    // and the moment the lock was obtained, and both must end up with the same one.
    if (ReadWholeFile(s.tapIdPath, text) == ReadResult::Ok && parse()) return true;
    uint32_t id = 0;
    // Zero is drawn again because parse refuses it, so a stored zero would never be accepted as an
    // id.
    while (id == 0)
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id) != 1) return false;
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08X\n", id);
    if (!WriteWholeFile(s.tapIdPath, hex)) return false;
    out = id;
    return true;
}

enum class Verdict { Refused, Accepted };

// A RADIUS exchange for name, made without the handle's mutex.
Verdict AskRadius(const AuthCfg& applied, const char* name, const char* password) {
    // Works on the caller's own copy of the configuration, since another thread may replace the
    // handle's copy during the exchange. A plain rejection is not logged; a silent server or a
    // failed request is, and both count as refused.
    std::optional<RadiusSettings> settings = RadiusSettingsOf(applied);
    if (!settings) return Verdict::Refused;
    switch (RadiusAuthenticate(*settings, name, password)) {
    case RadiusResult::Accepted:
        return Verdict::Accepted;
    case RadiusResult::Rejected:
        return Verdict::Refused;
    case RadiusResult::NoAnswer:
        OutputLog(LOG_SEV_WARN, LOG_CAT_AUTHENTICATION, "RADIUS server %s port %u did not answer within %u s",
                  settings->server.c_str(), settings->port, settings->timeoutSeconds);
        return Verdict::Refused;
    case RadiusResult::Failed:
        OutputLog(LOG_SEV_ERROR, LOG_CAT_AUTHENTICATION, "RADIUS request to %s port %u failed",
                  settings->server.c_str(), settings->port);
        return Verdict::Refused;
    }
    return Verdict::Refused;
}

}  // namespace
}  // namespace muren

using namespace muren;

extern "C" {

int InitializeAuthApiEx(AuthApi* api, int /*threaded*/) {
    // Refuses a handle in use, whose state the memset below would otherwise lose. This field is
    // read before anything is cleared, hence the rule that the caller zero-fills the handle.
    if (api == nullptr || api->initialized) return 0;
    auto* s = new (std::nothrow) MurenState;
    if (s == nullptr) return 0;
    s->usersPath = HostPath(kUsersFile);
    s->groupsPath = HostPath(kGroupsFile);
    s->remotePath = HostPath(kRemoteUsersFile);
    s->configPath = HostPath(kConfigFile);
    s->appliedPath = HostPath(kAppliedConfigFile);
    s->rootPath = HostPath(kRootFile);
    s->tapIdPath = HostPath(kTapIdFile);
    s->firstAdminPath = HostPath(kFirstAdminFile);
    std::memset(api, 0, sizeof *api);
    api->state = s;
    // The defaults give the handle valid settings until an applied or stored configuration takes
    // their place.
    InitAuthCfgDefaults(&s->applied);
    PublishApplied(api, s->applied);

    bool ok = !s->usersPath.empty() && !s->firstAdminPath.empty() && EnsureAuthDir();
    uint32_t tapId = 0;
    if (ok) {
        // Held only for this block: LoadTapId and Apply each take the change lock for themselves
        // further down.
        ChangeLock lock;
        ok = lock.held() && SeedFirstStart(*s) && RefreshRemote(*s);
    }
    ok = ok && LoadTapId(*s, tapId);
    if (ok) {
        RefreshApplied(api);
        if (!s->appliedLoaded) {
            // No configuration applied yet: apply the stored one, or the
            // defaults when it cannot be applied.
            AuthCfg cfg;
            if (!ReadAuthCfgFile(&cfg, s->configPath.c_str()) || !CanApply(cfg)) InitAuthCfgDefaults(&cfg);
            ok = Apply(api, cfg);
        }
    }
    // Any failure frees the state and zeroes the handle, so the caller can simply try again.
    if (!ok) {
        delete s;
        std::memset(api, 0, sizeof *api);
        return 0;
    }
    api->tapId = tapId;
    // Set last, since it is what makes Usable accept the handle.
    api->initialized = 1;
    return 1;
}

int InitializeAuthApi(AuthApi* api) { return InitializeAuthApiEx(api, 0); }

// Also accepts NULL and a zeroed handle, so a second call after the first does nothing.
void DestroyAuthApi(AuthApi* api) {
    if (api == nullptr) return;
    delete api->state;
    std::memset(api, 0, sizeof *api);
}

int ReloadAuthApiConfig(AuthApi* api) {
    if (!Usable(api)) return 0;
    // Held across the read and Apply, so two reloads on one handle cannot mix their steps. Apply
    // takes the change lock after the mutex, the same order as in the other calls.
    Lock lock(api->state->mutex);
    AuthCfg cfg;
    if (!ReadAuthCfgFile(&cfg, api->state->configPath.c_str())) return 0;
    return Apply(api, cfg) ? 1 : 0;
}

// Works in three steps: copy the user and configuration under the mutex, check the password
// without it, then lock again to remember a remote user and work out the permission set. The
// outputs are written only on success.
int AuthenticateUser(AuthApi* api, const char* name, const char* password, AuthUser* userOut, int32_t* setOut) {
    if (!Usable(api) || !IsValidUserName(name) || !PasswordLengthOk(password)) return 0;
    MurenState& s = *api->state;
    AuthUser user{};
    AuthCfg applied;
    bool local = false, remote = false;
    {
        Lock lock(s.mutex);
        RefreshApplied(api);
        if (!RefreshUsers(s) || !RefreshGroups(s)) return 0;
        applied = s.applied;
        if (const AuthUser* found = FindUserByName(s.users.data, name)) {
            user = *found;
            local = true;
            // A protected user is checked against the local hash even if its record carries the
            // remote flag, so it does not depend on a server.
            remote = (user.flags & AUTH_USER_REMOTE) && !(user.flags & AUTH_USER_PROTECTED);
        } else {
            // A name that is not stored locally is tried at the server only when the applied
            // scheme is remote; under "Local" it is refused below.
            remote = SchemeIsRemote(applied.scheme);
        }
    }
    bool accepted = false;
    if (local && !remote) {
        // Without a stored hash there is nothing to verify and the login fails; the call stands in
        // for the check, so the missing hash does not show as a quicker answer.
        if (user.passwordHash[0] == '\0') SpendVerificationTime(password);
        accepted = user.passwordHash[0] != '\0' && VerifyPasswordHash(user.passwordHash, password);
    } else if (remote && SchemeIsRemote(applied.scheme)) {
        accepted = AskRadius(applied, name, password) == Verdict::Accepted;
    } else {
        // Reached for a name unknown under a local scheme, and for a user marked remote while no
        // remote scheme is applied.
        SpendVerificationTime(password);
    }
    // Tested after the password check, so a disabled account takes the same path as an enabled
    // one. For a name that is not local the record is still empty here and has no flags.
    if (!accepted || (user.flags & AUTH_USER_LOGIN_DISABLED)) return 0;

    Lock lock(s.mutex);
    if (!local) {
        // Remember a remote user that the server accepted.
        ChangeLock change;
        // The remote store is read again under the change lock, so when two processes accept the
        // same new user at once, the second finds the entry of the first and does not add another.
        // RemoteRecord needs the groups.
        if (!change.held() || !RefreshRemote(s) || !RefreshGroups(s)) return 0;
        const RemoteUser* known = FindRemote(s.remote.data, 0, name);
        if (known == nullptr) {
            RemoteStore store = s.remote.data;
            RemoteUser added;
            added.id = store.nextId++;
            added.name = name;
            added.firstSeen = static_cast<int64_t>(std::time(nullptr));
            store.users.push_back(added);
            if (!StoreRemote(s, store)) return 0;
            // StoreRemote has replaced the cache, so the pointer is taken from the new list, where
            // the added user is the last entry.
            known = &s.remote.data.users.back();
        }
        user = RemoteRecord(s, *known);
    }
    // A local user's groups may have changed while the password was checked without the mutex, so
    // the permission set is worked out from fresh data.
    if (!RefreshGroups(s)) return 0;
    int32_t set = EffectiveSet(s.groups.data, user);
    if (set == 0) return 0;
    if (userOut) *userOut = user;
    if (setOut) *setOut = set;
    return 1;
}

// A non-null name selects the search by name, otherwise id counts. Local users come first;
// remembered ones are tried only while a remote scheme is applied. On failure userOut is left
// alone.
static int LookupUser(AuthApi* api, int32_t id, const char* name, AuthUser* userOut, int32_t* setOut) {
    if (setOut) *setOut = 0;
    if (!Usable(api)) return 0;
    MurenState& s = *api->state;
    Lock lock(s.mutex);
    RefreshApplied(api);
    if (!RefreshUsers(s) || !RefreshGroups(s)) return 0;
    AuthUser user{};
    const AuthUser* found = name ? FindUserByName(s.users.data, name) : FindUser(s.users.data, id);
    if (found) {
        user = *found;
    } else {
        if (!RemoteApplied(s) || !RefreshRemote(s)) return 0;
        const RemoteUser* remote = FindRemote(s.remote.data, id, name);
        if (remote == nullptr) return 0;
        user = RemoteRecord(s, *remote);
    }
    if (userOut) *userOut = user;
    if (setOut) *setOut = EffectiveSet(s.groups.data, user);
    return 1;
}

int LookupUserById(AuthApi* api, int32_t id, AuthUser* user, int32_t* set) {
    return LookupUser(api, id, nullptr, user, set);
}

int LookupUserByName(AuthApi* api, const char* name, AuthUser* user, int32_t* set) {
    // NULL has to stop here: LookupUser would take it as a search by id and look for id 0.
    if (!NameFits(name)) return 0;
    return LookupUser(api, 0, name, user, set);
}

// Like LookupUser, it searches by name when one is given and by id otherwise. out may be null when
// only the existence of the group matters.
static int LookupGroup(AuthApi* api, int32_t id, const char* name, AuthGroup* out) {
    if (!Usable(api)) return 0;
    MurenState& s = *api->state;
    Lock lock(s.mutex);
    if (!RefreshGroups(s)) return 0;
    for (const AuthGroup& g : s.groups.data.groups) {
        if (name ? std::strncmp(g.name, name, AUTH_NAME_SIZE) == 0 : g.id == id) {
            if (out) *out = g;
            return 1;
        }
    }
    return 0;
}

int LookupGroupById(AuthApi* api, int32_t id, AuthGroup* group) { return LookupGroup(api, id, nullptr, group); }

int LookupGroupByName(AuthApi* api, const char* name, AuthGroup* group) {
    if (!NameFits(name)) return 0;
    return LookupGroup(api, 0, name, group);
}

int IterateUsers(AuthApi* api, int local, AuthUserIterateFn callback, void* context) {
    if (!Usable(api) || callback == nullptr) return 0;
    MurenState& s = *api->state;
    // The callbacks get a snapshot. A user that a callback deletes or changes is still passed on
    // later as it was when the iteration began.
    std::vector<AuthUser> users;
    {
        Lock lock(s.mutex);
        RefreshApplied(api);
        if (local) {
            if (!RefreshUsers(s)) return 0;
            users = s.users.data.users;
        } else {
            // The groups are needed as well, because RemoteRecord looks up the default group in
            // them.
            if (!SchemeListsRemoteUsers(s.applied.scheme) || !RefreshRemote(s) || !RefreshGroups(s)) return 0;
            for (const RemoteUser& r : s.remote.data.users) users.push_back(RemoteRecord(s, r));
        }
    }
    // Callbacks run unlocked: they may call the library again.
    for (const AuthUser& user : users)
        if (!callback(context, &user)) break;
    return 1;
}

int IterateGroups(AuthApi* api, int local, AuthGroupIterateFn callback, void* context) {
    if (!Usable(api) || callback == nullptr || !local) return 0;
    MurenState& s = *api->state;
    std::vector<AuthGroup> groups;
    {
        Lock lock(s.mutex);
        if (!RefreshGroups(s)) return 0;
        groups = s.groups.data.groups;
    }
    for (const AuthGroup& group : groups)
        if (!callback(context, &group)) break;
    return 1;
}

int ValidateUserName(AuthApi* api, const char* name) {
    if (!IsValidUserName(name)) return AUTH_NAME_INVALID;
    if (!Usable(api)) return AUTH_NAME_INVALID;
    Lock lock(api->state->mutex);
    // A store that cannot be read is reported as an invalid name, so a failure never looks like a
    // free one. A free name is not reserved either: CreateUser checks again under the change lock.
    if (!RefreshUsers(*api->state)) return AUTH_NAME_INVALID;
    return UserNameTaken(api->state->users.data, name, 0) ? AUTH_NAME_IN_USE : AUTH_NAME_FREE;
}

int ValidateGroupName(AuthApi* api, const char* name) {
    if (!IsValidGroupName(name)) return AUTH_NAME_INVALID;
    if (!Usable(api)) return AUTH_NAME_INVALID;
    Lock lock(api->state->mutex);
    if (!RefreshGroups(*api->state)) return AUTH_NAME_INVALID;
    return GroupNameTaken(api->state->groups.data, name, 0) ? AUTH_NAME_IN_USE : AUTH_NAME_FREE;
}

int SetUserHashedPassword(AuthUser* user, const char* password) {
    if (user == nullptr || !PasswordLengthOk(password)) return 0;
    // Hashed into a local buffer, so a failure leaves the hash already in the record untouched.
    char hash[AUTH_PASSWORD_HASH_SIZE];
    if (!MakePasswordHash(password, hash)) return 0;
    std::memcpy(user->passwordHash, hash, sizeof hash);
    return 1;
}

int CreateUser(AuthApi* api, AuthUser* user, const char* password) {
    if (!Usable(api) || user == nullptr || !NameFits(user->name) || !IsValidUserName(user->name)) return 0;
    // All work is done on a copy; the caller's record gets nothing but its new id, and that only
    // after the store was written.
    AuthUser record = Clean(*user);
    record.flags &= ~AUTH_USER_PROTECTED;
    // A hash supplied by the caller is dropped: a local user's hash comes only from the password
    // given here, and a remote user has none.
    std::memset(record.passwordHash, 0, sizeof record.passwordHash);
    if (!(record.flags & AUTH_USER_REMOTE) && !SetUserHashedPassword(&record, password)) return 0;

    MurenState& s = *api->state;
    Lock lock(s.mutex);
    // Taken after the mutex and before the refresh: the name check and the new id must rest on
    // what is on disk while no other process can change it.
    ChangeLock change;
    if (!change.held() || !RefreshUsers(s) || !RefreshGroups(s)) return 0;
    if (UserNameTaken(s.users.data, record.name, 0) || !GroupsOk(s.groups.data, record, nullptr)) return 0;
    UserStore store = s.users.data;
    // Local ids run from 1 to 999999. Going further would collide with remembered remote users,
    // who start at 1000000 and share the id lookups.
    if (store.nextId < 1 || store.nextId >= AUTH_REMOTE_USER_ID_BASE) return 0;
    record.id = store.nextId++;
    store.users.push_back(record);
    if (!StoreUsers(s, store)) return 0;
    user->id = record.id;
    return 1;
}

int UpdateUser(AuthApi* api, const AuthUser* user) {
    if (!Usable(api) || user == nullptr || !NameFits(user->name) || !IsValidUserName(user->name)) return 0;
    AuthUser record = Clean(*user);
    // An empty hash is allowed and leaves the user without a local password; anything else must
    // have the form that MakePasswordHash produces.
    if (record.passwordHash[0] && !IsWellFormedHash(record.passwordHash)) return 0;

    MurenState& s = *api->state;
    Lock lock(s.mutex);
    ChangeLock change;
    if (!change.held() || !RefreshUsers(s) || !RefreshGroups(s)) return 0;
    const AuthUser* stored = FindUser(s.users.data, record.id);
    // The record's own id is excepted from the name check, so a user can be saved under an
    // unchanged name or one that differs only in case.
    if (stored == nullptr || UserNameTaken(s.users.data, record.name, record.id) ||
        !GroupsOk(s.groups.data, record, stored))
        return 0;
    if (stored->flags & AUTH_USER_PROTECTED) {
        // A built-in account keeps its groups, its login and its password
        // being checked here.
        if ((record.flags & (AUTH_USER_LOGIN_DISABLED | AUTH_USER_REMOTE)) || SortedGroups(record) != SortedGroups(*stored))
            return 0;
        // The flag follows the stored record, not the caller: it can be neither dropped here nor,
        // in the other branch, acquired.
        record.flags |= AUTH_USER_PROTECTED;
    } else {
        record.flags &= ~AUTH_USER_PROTECTED;
    }
    UserStore store = s.users.data;
    for (AuthUser& u : store.users)
        if (u.id == record.id) u = record;
    return StoreUsers(s, store) ? 1 : 0;
}

int DeleteUser(AuthApi* api, int32_t id) {
    if (!Usable(api)) return 0;
    MurenState& s = *api->state;
    Lock lock(s.mutex);
    ChangeLock change;
    if (!change.held() || !RefreshUsers(s)) return 0;
    // Local users are searched first; only an id not found there is looked for among the
    // remembered remote users.
    if (const AuthUser* stored = FindUser(s.users.data, id)) {
        if (stored->flags & AUTH_USER_PROTECTED) return 0;
        UserStore store = s.users.data;
        std::erase_if(store.users, [id](const AuthUser& u) { return u.id == id; });
        return StoreUsers(s, store) ? 1 : 0;
    }
    if (!RefreshRemote(s) || FindRemote(s.remote.data, id, nullptr) == nullptr) return 0;
    RemoteStore store = s.remote.data;
    std::erase_if(store.users, [id](const RemoteUser& u) { return u.id == id; });
    return StoreRemote(s, store) ? 1 : 0;
}

int CreateGroup(AuthApi* api, AuthGroup* group) {
    if (!Usable(api) || group == nullptr || !NameFits(group->name) || !IsValidGroupName(group->name)) return 0;
    AuthGroup record = Clean(*group);
    record.flags &= ~AUTH_GROUP_PROTECTED;
    if (PermissionRank(record.permissionId) == 0) return 0;
    MurenState& s = *api->state;
    Lock lock(s.mutex);
    ChangeLock change;
    if (!change.held() || !RefreshGroups(s) || GroupNameTaken(s.groups.data, record.name, 0)) return 0;
    GroupStore store = s.groups.data;
    // Stops before the increment below could overflow the signed id.
    if (store.nextId < 1 || store.nextId == INT32_MAX) return 0;
    record.id = store.nextId++;
    store.groups.push_back(record);
    if (!StoreGroups(s, store)) return 0;
    group->id = record.id;
    return 1;
}

int UpdateGroup(AuthApi* api, const AuthGroup* group) {
    if (!Usable(api) || group == nullptr || !NameFits(group->name) || !IsValidGroupName(group->name)) return 0;
    AuthGroup record = Clean(*group);
    // A permission set without a rank is refused before any lock is taken.
    if (PermissionRank(record.permissionId) == 0) return 0;
    MurenState& s = *api->state;
    Lock lock(s.mutex);
    ChangeLock change;
    if (!change.held() || !RefreshGroups(s)) return 0;
    const AuthGroup* stored = FindGroup(s.groups.data, record.id);
    if (stored == nullptr || GroupNameTaken(s.groups.data, record.name, record.id)) return 0;
    // Built-in groups must go on granting login with at least the Operator set, so a change to
    // Monitor (100) is refused.
    if (stored->flags & AUTH_GROUP_PROTECTED) {
        if ((record.flags & AUTH_GROUP_LOGIN_DISABLED) ||
            (record.permissionId != PERMISSION_ID_OPERATOR && record.permissionId != PERMISSION_ID_ADMINISTRATOR))
            return 0;
        record.flags |= AUTH_GROUP_PROTECTED;
    } else {
        record.flags &= ~AUTH_GROUP_PROTECTED;
    }
    GroupStore store = s.groups.data;
    for (AuthGroup& g : store.groups)
        if (g.id == record.id) g = record;
    return StoreGroups(s, store) ? 1 : 0;
}

int DeleteGroup(AuthApi* api, int32_t id) {
    if (!Usable(api)) return 0;
    MurenState& s = *api->state;
    Lock lock(s.mutex);
    ChangeLock change;
    // Both files are read before anything is written, so an unreadable users file stops the
    // deletion while the group still exists.
    if (!change.held() || !RefreshGroups(s) || !RefreshUsers(s)) return 0;
    const AuthGroup* stored = FindGroup(s.groups.data, id);
    if (stored == nullptr || (stored->flags & AUTH_GROUP_PROTECTED)) return 0;
    GroupStore groups = s.groups.data;
    std::erase_if(groups.groups, [id](const AuthGroup& g) { return g.id == id; });
    // The group goes first: should the users' rewrite fail, they keep a stale
    // id that names nothing (ids are never handed out twice).
    if (!StoreGroups(s, groups)) return 0;
    UserStore users = s.users.data;
    bool changed = false;
    for (AuthUser& u : users.users) {
        // Closes the gap in place: removing 9 from 4, 9, 7 leaves 4, 7 with a count of 2 and zeros
        // behind. kept never runs ahead of i, so no id is overwritten before it was read.
        uint32_t kept = 0;
        for (uint32_t i = 0; i < u.groupCount && i < AUTH_MAX_USER_GROUPS; ++i)
            if (u.groupIds[i] != id) u.groupIds[kept++] = u.groupIds[i];
        changed = changed || kept != u.groupCount;
        for (uint32_t i = kept; i < AUTH_MAX_USER_GROUPS; ++i) u.groupIds[i] = 0;
        u.groupCount = kept;
    }
    // The users file is rewritten only when some user was in the group. If that write fails the
    // result is 0, although the group is already gone.
    return !changed || StoreUsers(s, users) ? 1 : 0;
}

int ImportRemoteUsers(AuthApi* api, const int32_t* ids, uint32_t count, uint32_t flags, uint32_t* imported) {
    if (imported) *imported = 0;
    if (!Usable(api)) return 0;
    MurenState& s = *api->state;
    Lock lock(s.mutex);
    RefreshApplied(api);
    if (!SchemeListsRemoteUsers(s.applied.scheme)) return 0;
    ChangeLock change;
    if (!change.held() || !RefreshUsers(s) || !RefreshGroups(s) || !RefreshRemote(s)) return 0;
    // New users collect in this copy and are stored with one write at the end, so an early return
    // imports nobody.
    UserStore store = s.users.data;
    uint32_t made = 0;
    for (const RemoteUser& remote : s.remote.data.users) {
        // A null ids takes everyone, while a non-null list with count 0 takes no one.
        if (ids != nullptr && std::find(ids, ids + count, remote.id) == ids + count) continue;
        // Checked against the growing copy, so of two remembered names that differ only in case,
        // such as "Eve" and "eve", just the first is imported.
        if (UserNameTaken(store, remote.name.c_str(), 0)) continue;
        if (store.nextId < 1 || store.nextId >= AUTH_REMOTE_USER_ID_BASE) return 0;
        AuthUser user = RemoteRecord(s, remote);
        user.id = store.nextId++;
        // Replaces the flags that RemoteRecord set, so the new user stays marked remote only if
        // the caller passes AUTH_USER_REMOTE.
        user.flags = flags & ~AUTH_USER_PROTECTED;
        store.users.push_back(user);
        ++made;
    }
    if (made && !StoreUsers(s, store)) return 0;
    if (imported) *imported = made;
    return 1;
}

int CreateRootUser(AuthApi* api, const char* password) {
    if (!Usable(api) || !PasswordLengthOk(password)) return 0;
    char hash[AUTH_PASSWORD_HASH_SIZE];
    // Hashed before the mutex is taken, so other threads' calls do not wait for this slow step.
    if (!MakePasswordHash(password, hash)) return 0;
    MurenState& s = *api->state;
    Lock lock(s.mutex);
    ChangeLock change;
    return change.held() && WriteWholeFile(s.rootPath, std::string("root\t") + hash + "\n") ? 1 : 0;
}

int DeleteRootUser(AuthApi* api) {
    if (!Usable(api)) return 0;
    MurenState& s = *api->state;
    Lock lock(s.mutex);
    ChangeLock change;
    if (!change.held()) return 0;
    // A file that is already absent counts as success, so the call can be repeated.
    return unlink(s.rootPath.c_str()) == 0 || errno == ENOENT ? 1 : 0;
}

}  // extern "C"
