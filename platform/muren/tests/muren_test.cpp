// muren_test.cpp - users, groups, permission sets, configuration, first start,
// hashes, the root account and changes from several handles and processes.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "child_process.h"
#include "internal.h"
#include "muren_fixture.h"

using namespace murentest;

namespace {

// Masks the file type out of st_mode, leaving the permission and set-id bits. A file that is
// missing gives 0, so a comparison with 0600 fails for it too.
mode_t ModeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Copies the records out, because the callback only gets a pointer to one at a time. A failed
// iteration is reported as a test failure and whatever was collected is returned.
std::vector<AuthUser> LocalUsers(AuthApi* api) {
    std::vector<AuthUser> users;
    EXPECT_EQ(IterateUsers(api, 1, [](void* ctx, const AuthUser* u) {
        static_cast<std::vector<AuthUser>*>(ctx)->push_back(*u);
        return 1;
    }, &users), 1);
    return users;
}

}  // namespace

// ---- first start ----

TEST_F(MurenTest, FirstStartSeedsProtectedAdministratorFromTheEnvironment) {
    // SetUp has already done the first start, so the login only has to find the seeded account.
    // The user's first group is then followed by id to show that the group is protected as well
    // and carries the administrator set.
    AuthUser user{};
    int32_t set = 0;
    ASSERT_EQ(AuthenticateUser(&api, kAdminName, kAdminPassword, &user, &set), 1);
    EXPECT_EQ(set, PERMISSION_ID_ADMINISTRATOR);
    EXPECT_TRUE(user.flags & AUTH_USER_PROTECTED);
    AuthGroup group{};
    ASSERT_EQ(LookupGroupById(&api, user.groupIds[0], &group), 1);
    EXPECT_TRUE(group.flags & AUTH_GROUP_PROTECTED);
    EXPECT_EQ(group.permissionId, PERMISSION_ID_ADMINISTRATOR);
    EXPECT_EQ(AuthenticateUser(&api, kAdminName, "wrong", nullptr, nullptr), 0);

    for (const char* file : {"/var/auth/users", "/var/auth/groups", "/var/auth/tapid", "/var/auth/auth.applied"})
        EXPECT_EQ(ModeOf(root.path(file)), 0600u) << file;
    // The stored hash is the only trace of the password.
    EXPECT_EQ(root.readFile("/var/auth/users").find(kAdminPassword), std::string::npos);

    // The appliance id is made once and kept.
    EXPECT_NE(api.tapId, 0u);
    // A second handle on the same root reads the stored id instead of making another one, so both
    // values must agree.
    AuthApi second{};
    ASSERT_EQ(InitializeAuthApi(&second), 1);
    EXPECT_EQ(second.tapId, api.tapId);
    DestroyAuthApi(&second);
}

// Uses TEST and its own root instead of the fixture, whose SetUp would start the library before
// the seed file could be written. With both sources present the file wins.
TEST(MurenFirstStart, SeedFileIsUsedAndRemoved) {
    tavixtest::TempRoot root;
    root.writeFile("/var/auth/firstadmin", "user=keeper\npassword=from-the-file\n");
    setenv("MUREN_FIRST_ADMIN_PASSWORD", "from-the-environment", 1);
    AuthApi api{};
    ASSERT_EQ(InitializeAuthApi(&api), 1);
    EXPECT_EQ(AuthenticateUser(&api, "keeper", "from-the-file", nullptr, nullptr), 1);
    EXPECT_FALSE(root.exists("/var/auth/firstadmin"));
    // No user name is set in the environment here, so a seed from it would have been called admin,
    // as the next test shows. The refused login proves that the environment password created no
    // such account.
    EXPECT_EQ(AuthenticateUser(&api, "admin", "from-the-environment", nullptr, nullptr), 0);
    DestroyAuthApi(&api);
    unsetenv("MUREN_FIRST_ADMIN_PASSWORD");
}

// Goes through three starts on one root: no seed, a seed, and a different seed. The missing
// administrator is made up for at the second start even though the groups file already exists;
// after that the password in the environment has no effect.
TEST(MurenFirstStart, WithoutASeedNoAdministratorUntilOneIsGiven) {
    tavixtest::TempRoot root;
    AuthApi api{};
    ASSERT_EQ(InitializeAuthApi(&api), 1);
    EXPECT_TRUE(LocalUsers(&api).empty());
    AuthGroup group{};
    // The administrator group is made even when there is nobody to put into it.
    EXPECT_EQ(LookupGroupByName(&api, "admin", &group), 1);
    DestroyAuthApi(&api);

    setenv("MUREN_FIRST_ADMIN_PASSWORD", "given-later", 1);
    ASSERT_EQ(InitializeAuthApi(&api), 1);
    int32_t set = 0;
    EXPECT_EQ(AuthenticateUser(&api, "admin", "given-later", nullptr, &set), 1);
    EXPECT_EQ(set, PERMISSION_ID_ADMINISTRATOR);
    DestroyAuthApi(&api);
    // A second start does not seed again with a new password.
    setenv("MUREN_FIRST_ADMIN_PASSWORD", "another", 1);
    ASSERT_EQ(InitializeAuthApi(&api), 1);
    EXPECT_EQ(AuthenticateUser(&api, "admin", "another", nullptr, nullptr), 0);
    // Still one user: the third start neither changed the password nor added a second
    // administrator.
    EXPECT_EQ(LocalUsers(&api).size(), 1u);
    DestroyAuthApi(&api);
    unsetenv("MUREN_FIRST_ADMIN_PASSWORD");
}

// The handle is closed, the groups file deleted and the handle opened again, with users still on
// disk. If the library took the missing file for a first start, it would create an administrator
// group anew, and users listing its id would gain those rights.
TEST_F(MurenTest, LostGroupsFileIsNotAFirstStart) {
    int32_t ops = AddGroup("ops", PERMISSION_ID_OPERATOR);
    ASSERT_NE(AddUser("olga", {ops}), 0);
    DestroyAuthApi(&api);
    ASSERT_EQ(unlink(root.path("/var/auth/groups").c_str()), 0);
    ASSERT_EQ(InitializeAuthApi(&api), 1);
    // No new administrator group appears under an id that users still list.
    AuthGroup group{};
    EXPECT_EQ(LookupGroupById(&api, 1, &group), 0);
    // Starting at -1 shows that the lookup really wrote the 0. Olga still exists, but the group
    // she lists does not, so she has no rights.
    int32_t set = -1;
    ASSERT_EQ(LookupUserByName(&api, "olga", nullptr, &set), 1);
    EXPECT_EQ(set, 0);
}

// The hash field of the only user line does not hold a well-formed hash. Initialisation has to
// fail as a whole and leave the file byte for byte as it was; starting with an empty list instead
// would put the stored accounts at risk at the next write.
TEST(MurenFirstStart, DamagedUsersFileFailsInitialisationAndIsKept) {
    tavixtest::TempRoot root;
    const std::string damaged = "muren-users 1\nnext\t3\n1\t5\tadmin\tnot-a-hash\t1\t\n";
    root.writeFile("/var/auth/users", damaged);
    AuthApi api{};
    EXPECT_EQ(InitializeAuthApi(&api), 0);
    // No handle was opened, so there is nothing to destroy at the end of this test.
    EXPECT_EQ(api.initialized, 0u);
    EXPECT_EQ(root.readFile("/var/auth/users"), damaged);
}

// ---- names ----

TEST_F(MurenTest, NameRules) {
    ASSERT_NE(AddGroup("ops", PERMISSION_ID_OPERATOR), 0);
    struct Case {
        std::string name;
        int user, group;
    } cases[] = {
        {"alice", AUTH_NAME_FREE, AUTH_NAME_FREE},
        {"a", AUTH_NAME_FREE, AUTH_NAME_FREE},
        {"_svc.backup-2", AUTH_NAME_FREE, AUTH_NAME_FREE},
        {std::string(63, 'x'), AUTH_NAME_FREE, AUTH_NAME_FREE},
        {std::string(64, 'x'), AUTH_NAME_INVALID, AUTH_NAME_INVALID},
        {"", AUTH_NAME_INVALID, AUTH_NAME_INVALID},
        {"-dash", AUTH_NAME_INVALID, AUTH_NAME_INVALID},
        {".hidden", AUTH_NAME_INVALID, AUTH_NAME_INVALID},
        {"..", AUTH_NAME_INVALID, AUTH_NAME_INVALID},
        {"a/b", AUTH_NAME_INVALID, AUTH_NAME_INVALID},
        {"a b", AUTH_NAME_INVALID, AUTH_NAME_INVALID},
        {"tab\there", AUTH_NAME_INVALID, AUTH_NAME_INVALID},
        {"line\nbreak", AUTH_NAME_INVALID, AUTH_NAME_INVALID},
        {"quote\"", AUTH_NAME_INVALID, AUTH_NAME_INVALID},
        {"caf\xc3\xa9", AUTH_NAME_INVALID, AUTH_NAME_INVALID},
        {"user@realm", AUTH_NAME_FREE, AUTH_NAME_INVALID},
        {"root", AUTH_NAME_INVALID, AUTH_NAME_FREE},
        {kAdminName, AUTH_NAME_IN_USE, AUTH_NAME_FREE},
        {"BOSS", AUTH_NAME_IN_USE, AUTH_NAME_FREE},
        {"admin", AUTH_NAME_FREE, AUTH_NAME_IN_USE},
        {"OPS", AUTH_NAME_FREE, AUTH_NAME_IN_USE},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ValidateUserName(&api, c.name.c_str()), c.user) << c.name;
        EXPECT_EQ(ValidateGroupName(&api, c.name.c_str()), c.group) << c.name;
    }
    // A null name is answered as invalid, like an empty one.
    EXPECT_EQ(ValidateUserName(&api, nullptr), AUTH_NAME_INVALID);
}

// ---- create and look up ----

TEST_F(MurenTest, CreateUserRefusals) {
    int32_t ops = AddGroup("ops", PERMISSION_ID_OPERATOR);
    int32_t mon = AddGroup("mon", PERMISSION_ID_MONITOR);
    ASSERT_NE(ops, 0);
    ASSERT_NE(mon, 0);
    const std::string longest(AUTH_MAX_PASSWORD_LENGTH, 'p');
    const std::string tooLong(AUTH_MAX_PASSWORD_LENGTH + 1, 'p');
    struct Case {
        const char* what;
        AuthUser user;
        std::string password;
        int result;
    } cases[] = {
        {"plain", MakeUser("u1", {ops}), "pw", 1},
        {"two groups", MakeUser("u2", {ops, mon}), "pw", 1},
        {"no groups", MakeUser("u3", {}), "pw", 1},
        {"longest password", MakeUser("u4", {mon}), longest, 1},
        {"remote without password", MakeUser("u5", {mon}, AUTH_USER_STANDARD | AUTH_USER_REMOTE), "", 1},
        {"password too long", MakeUser("u6", {mon}), tooLong, 0},
        {"local without password", MakeUser("u7", {mon}), "", 0},
        {"name taken", MakeUser(kAdminName, {mon}), "pw", 0},
        {"name taken in other case", MakeUser("U1", {mon}), "pw", 0},
        {"invalid name", MakeUser("bad name", {mon}), "pw", 0},
        {"unknown group", MakeUser("u8", {999}), "pw", 0},
        {"group twice", MakeUser("u9", {ops, ops}), "pw", 0},
        {"nine groups", MakeUser("u10", {ops, mon, 3, 4, 5, 6, 7, 8, 9}), "pw", 0},
    };
    // The reference is not const because CreateUser writes the new id into the record. A refused
    // call must leave the id as it was, and an accepted one gives an id above 0 and below
    // AUTH_REMOTE_USER_ID_BASE, the range that remote users start at.
    for (Case& c : cases) {
        int32_t before = c.user.id;
        EXPECT_EQ(CreateUser(&api, &c.user, c.password.c_str()), c.result) << c.what;
        if (c.result) {
            EXPECT_GT(c.user.id, 0) << c.what;
            EXPECT_LT(c.user.id, AUTH_REMOTE_USER_ID_BASE) << c.what;
        } else {
            EXPECT_EQ(c.user.id, before) << c.what;
        }
    }
    // The longest password works at login; one character more never does.
    EXPECT_EQ(AuthenticateUser(&api, "u4", longest.c_str(), nullptr, nullptr), 1);
    EXPECT_EQ(AuthenticateUser(&api, "u4", tooLong.c_str(), nullptr, nullptr), 0);
    // A remote user has no local password to log in with.
    EXPECT_EQ(AuthenticateUser(&api, "u5", "", nullptr, nullptr), 0);
}

TEST_F(MurenTest, CreateAndLookUp) {
    int32_t ops = AddGroup("ops", PERMISSION_ID_OPERATOR);
    // The description holds a tab, which also separates the fields of the users file, and a
    // percent sign. Both must come back unchanged from the stored line.
    AuthUser user = MakeUser("carol", {ops}, AUTH_USER_STANDARD | AUTH_USER_PROTECTED, "tab\there 100% sure");
    ASSERT_EQ(CreateUser(&api, &user, "carol-pw"), 1);

    AuthUser byId{}, byName{};
    int32_t setById = -1, setByName = -1;
    ASSERT_EQ(LookupUserById(&api, user.id, &byId, &setById), 1);
    ASSERT_EQ(LookupUserByName(&api, "carol", &byName, &setByName), 1);
    // Compares the whole records, including the unused ends of the text fields and of the group
    // list. Both start zeroed, so any byte that one lookup fills differently from the other shows
    // up.
    EXPECT_EQ(std::memcmp(&byId, &byName, sizeof byId), 0);
    EXPECT_EQ(setById, PERMISSION_ID_OPERATOR);
    EXPECT_EQ(setByName, PERMISSION_ID_OPERATOR);
    EXPECT_STREQ(byId.desc, "tab\there 100% sure");
    EXPECT_EQ(byId.flags, static_cast<uint32_t>(AUTH_USER_STANDARD)) << "the protected flag is the library's";
    EXPECT_TRUE(muren::IsWellFormedHash(byId.passwordHash));

    int32_t set = -1;
    // Lookups differ here from the check for names in use, which ignores case: Carol could not be
    // created next to carol, but she is not found either. The set is written as 0 when the user is
    // not found.
    EXPECT_EQ(LookupUserByName(&api, "Carol", &byName, &set), 0) << "lookups are exact";
    EXPECT_EQ(set, 0);
    EXPECT_EQ(LookupUserById(&api, 4242, &byName, nullptr), 0);

    AuthGroup group{};
    ASSERT_EQ(LookupGroupByName(&api, "ops", &group), 1);
    EXPECT_EQ(group.id, ops);
    EXPECT_EQ(LookupGroupById(&api, ops + 100, &group), 0);

    // A deleted id is never handed out again.
    ASSERT_EQ(DeleteUser(&api, user.id), 1);
    // Carol had the highest user id so far. Taking the highest id in use plus one would give dave
    // the same id after her deletion, and anything that still refers to her by id would then mean
    // him.
    EXPECT_GT(AddUser("dave", {ops}), user.id);
}

// ---- hashes ----

TEST_F(MurenTest, HashesAreSaltedPerUserAndVerify) {
    int32_t ops = AddGroup("ops", PERMISSION_ID_OPERATOR);
    ASSERT_NE(AddUser("h1", {ops}, "same-password"), 0);
    ASSERT_NE(AddUser("h2", {ops}, "same-password"), 0);
    AuthUser a{}, b{};
    ASSERT_EQ(LookupUserByName(&api, "h1", &a, nullptr), 1);
    ASSERT_EQ(LookupUserByName(&api, "h2", &b, nullptr), 1);
    EXPECT_STRNE(a.passwordHash, b.passwordHash);
    // Strictly less, since the array also has to hold the terminating zero.
    EXPECT_LT(std::strlen(a.passwordHash), static_cast<size_t>(AUTH_PASSWORD_HASH_SIZE));
    EXPECT_EQ(std::string(a.passwordHash).substr(0, 4), "$p1$");
    EXPECT_TRUE(muren::VerifyPasswordHash(a.passwordHash, "same-password"));
    EXPECT_FALSE(muren::VerifyPasswordHash(a.passwordHash, "same-passwore"));
    EXPECT_FALSE(muren::VerifyPasswordHash(a.passwordHash, ""));

    // A hash with one changed character of its key no longer verifies.
    std::string tampered = a.passwordHash;
    // Picks B when the last character is already A, and A otherwise, so the text is certain to
    // differ from the stored one.
    tampered.back() = tampered.back() == 'A' ? 'B' : 'A';
    EXPECT_FALSE(muren::VerifyPasswordHash(tampered, "same-password"));
    // The right prefix alone is not enough: a hash must be complete and have the expected layout
    // to count as well formed.
    for (const char* bad : {"", "$p1$", "$p1$10$AAAAAAAAAAAAAAAA$AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "plain-text"})
        EXPECT_FALSE(muren::IsWellFormedHash(bad)) << bad;

    AuthUser user{};
    // This call only fills in the record and needs no handle. It keeps to the same limits as
    // CreateUser for local users, refusing an empty password and one character over the maximum.
    EXPECT_EQ(SetUserHashedPassword(&user, ""), 0);
    EXPECT_EQ(SetUserHashedPassword(&user, std::string(AUTH_MAX_PASSWORD_LENGTH + 1, 'x').c_str()), 0);
    ASSERT_EQ(SetUserHashedPassword(&user, "x"), 1);
    EXPECT_TRUE(muren::VerifyPasswordHash(user.passwordHash, "x"));
}

// ---- update ----

TEST_F(MurenTest, UpdateUserGroupRules) {
    int32_t ops = AddGroup("ops", PERMISSION_ID_OPERATOR);
    int32_t mon = AddGroup("mon", PERMISSION_ID_MONITOR);
    int32_t gone = AddGroup("gone", PERMISSION_ID_MONITOR);
    int32_t id = AddUser("erin", {ops, gone});
    ASSERT_NE(id, 0);
    ASSERT_NE(AddUser("frank", {mon}), 0);
    // The group vanishes while the user still lists it (as after a failed
    // rewrite of the users): a stale id.
    std::string groups = root.readFile("/var/auth/groups");
    size_t line = groups.find("\tgone\t");
    ASSERT_NE(line, std::string::npos);
    // Cuts the whole line out. With the newline before it at 40 and its own at 58, start is 41 and
    // 58 + 1 - 41 = 18 characters go, the closing newline included. If it were the first line,
    // rfind would return npos and adding 1 would wrap start to 0.
    size_t start = groups.rfind('\n', line) + 1;
    groups.erase(start, groups.find('\n', line) + 1 - start);
    root.writeFile("/var/auth/groups", groups);
    AuthGroup group{};
    // The handle was open while the file was rewritten, so this also relies on it noticing the
    // change.
    ASSERT_EQ(LookupGroupById(&api, gone, &group), 0);

    // The order matters. The stale id is kept and then dropped, and after that the same list that
    // was accepted at the start is refused, because the stored record no longer contains the id.
    struct Case {
        const char* what;
        std::initializer_list<int32_t> groups;
        const char* name;
        int result;
    } cases[] = {
        {"keep the stale id", {ops, gone}, "erin", 1},
        {"add existing", {ops, gone, mon}, "erin", 1},
        {"add unknown", {ops, gone, 777}, "erin", 0},
        {"group twice", {ops, ops}, "erin", 0},
        {"rename to taken", {ops, gone}, "FRANK", 0},
        {"rename invalid", {ops, gone}, "er in", 0},
        {"drop the stale id", {ops}, "erin", 1},
        {"stale id back", {ops, gone}, "erin", 0},
        {"rename", {ops}, "erin2", 1},
    };
    for (const Case& c : cases) {
        // Reads the record anew by id in each round, so the current hash and flags are carried
        // over and only the groups and the name change. Reading by id also keeps working once the
        // user has been renamed.
        AuthUser record{};
        ASSERT_EQ(LookupUserById(&api, id, &record, nullptr), 1);
        record.groupCount = 0;
        for (int32_t g : c.groups) record.groupIds[record.groupCount++] = g;
        std::snprintf(record.name, sizeof record.name, "%s", c.name);
        EXPECT_EQ(UpdateUser(&api, &record), c.result) << c.what;
    }
    AuthUser other{};
    ASSERT_EQ(LookupUserByName(&api, "frank", &other, nullptr), 1);
    // Frank's stored list has only mon. That erin once held the stale id does not help him.
    other.groupIds[other.groupCount++] = gone;
    EXPECT_EQ(UpdateUser(&api, &other), 0) << "a stale id of another user is not one to add";

    AuthUser record{};
    ASSERT_EQ(LookupUserById(&api, id, &record, nullptr), 1);
    AuthUser unknown = record;
    // An update finds its user by id. A record with an id nobody has is refused instead of being
    // added as a new user.
    unknown.id = 5555;
    EXPECT_EQ(UpdateUser(&api, &unknown), 0);
    // UpdateUser stores the hash that is in the record, so a text that is not a well-formed hash
    // must be refused; otherwise the users file would end up with a line like the one that makes
    // initialisation fail.
    std::snprintf(record.passwordHash, sizeof record.passwordHash, "plain");
    EXPECT_EQ(UpdateUser(&api, &record), 0);
}

// The record from the lookup carries the old hash, so writing it back with a new description keeps
// the password. A new password takes two steps: SetUserHashedPassword changes only the copy in
// memory, and UpdateUser stores it.
TEST_F(MurenTest, UpdatePasswordAndKeepIt) {
    int32_t ops = AddGroup("ops", PERMISSION_ID_OPERATOR);
    int32_t id = AddUser("gina", {ops}, "old-pw");
    AuthUser user{};
    ASSERT_EQ(LookupUserById(&api, id, &user, nullptr), 1);
    std::snprintf(user.desc, sizeof user.desc, "changed");
    ASSERT_EQ(UpdateUser(&api, &user), 1);
    EXPECT_EQ(AuthenticateUser(&api, "gina", "old-pw", nullptr, nullptr), 1);
    ASSERT_EQ(SetUserHashedPassword(&user, "new-pw"), 1);
    ASSERT_EQ(UpdateUser(&api, &user), 1);
    EXPECT_EQ(AuthenticateUser(&api, "gina", "old-pw", nullptr, nullptr), 0);
    EXPECT_EQ(AuthenticateUser(&api, "gina", "new-pw", nullptr, nullptr), 1);
    // With the login disabled even the right password is refused. The hash itself is untouched.
    user.flags |= AUTH_USER_LOGIN_DISABLED;
    ASSERT_EQ(UpdateUser(&api, &user), 1);
    EXPECT_EQ(AuthenticateUser(&api, "gina", "new-pw", nullptr, nullptr), 0);
}

// Each change starts from the stored record, and the accepted ones add up: the description and
// password set by the first two cases are still there at the end. The lambdas capture nothing so
// that they fit a plain function pointer; the group id is passed in for the one that needs it.
TEST_F(MurenTest, ProtectedUserKeepsGroupsLoginAndLocalPassword) {
    AuthUser admin{};
    ASSERT_EQ(LookupUserByName(&api, kAdminName, &admin, nullptr), 1);
    int32_t ops = AddGroup("ops", PERMISSION_ID_OPERATOR);
    struct Case {
        const char* what;
        void (*change)(AuthUser&, int32_t);
        int result;
    } cases[] = {
        {"description", [](AuthUser& u, int32_t) { std::snprintf(u.desc, sizeof u.desc, "chief"); }, 1},
        {"own password", [](AuthUser& u, int32_t) { SetUserHashedPassword(&u, "renewed"); }, 1},
        {"flags cleared", [](AuthUser& u, int32_t) { u.flags = 0; }, 1},
        {"add group", [](AuthUser& u, int32_t g) { u.groupIds[u.groupCount++] = g; }, 0},
        {"remove group", [](AuthUser& u, int32_t) { u.groupCount = 0; }, 0},
        {"disable login", [](AuthUser& u, int32_t) { u.flags |= AUTH_USER_LOGIN_DISABLED; }, 0},
        {"make remote", [](AuthUser& u, int32_t) { u.flags |= AUTH_USER_REMOTE; }, 0},
    };
    for (const Case& c : cases) {
        AuthUser record{};
        ASSERT_EQ(LookupUserByName(&api, kAdminName, &record, nullptr), 1);
        c.change(record, ops);
        EXPECT_EQ(UpdateUser(&api, &record), c.result) << c.what;
    }
    AuthUser after{};
    ASSERT_EQ(LookupUserByName(&api, kAdminName, &after, nullptr), 1);
    // The case that set the flags to 0 was accepted, yet the protected flag is still there. The
    // library keeps its own value for this flag instead of taking the caller's or refusing the
    // update.
    EXPECT_TRUE(after.flags & AUTH_USER_PROTECTED);
    EXPECT_STREQ(after.desc, "chief");
    EXPECT_EQ(AuthenticateUser(&api, kAdminName, "renewed", nullptr, nullptr), 1);
    EXPECT_EQ(DeleteUser(&api, admin.id), 0);
}

// A protected group may be renamed and may go down to set 300, but not to 100, and its login
// cannot be turned off. The cases build on each other: the group is put back to 500 before the
// next ones, and ADMINS is taken only because the protected group was renamed to admins two steps
// into the plain ones' way.
TEST_F(MurenTest, GroupUpdateAndProtectedGroup) {
    int32_t adminGroup = AdminGroupId();
    ASSERT_NE(adminGroup, 0);
    int32_t ops = AddGroup("ops", PERMISSION_ID_OPERATOR);
    struct Case {
        const char* what;
        int32_t id;
        const char* name;
        int32_t set;
        uint32_t flags;
        int result;
    } cases[] = {
        {"protected to 300", adminGroup, "admin", PERMISSION_ID_OPERATOR, AUTH_GROUP_STANDARD, 1},
        {"protected back to 500", adminGroup, "admin", PERMISSION_ID_ADMINISTRATOR, AUTH_GROUP_STANDARD, 1},
        {"protected to 100", adminGroup, "admin", PERMISSION_ID_MONITOR, AUTH_GROUP_STANDARD, 0},
        {"protected login off", adminGroup, "admin", PERMISSION_ID_ADMINISTRATOR, AUTH_GROUP_LOGIN_DISABLED, 0},
        {"protected rename", adminGroup, "admins", PERMISSION_ID_ADMINISTRATOR, AUTH_GROUP_STANDARD, 1},
        {"plain to 100", ops, "ops", PERMISSION_ID_MONITOR, AUTH_GROUP_STANDARD, 1},
        {"plain login off", ops, "ops", PERMISSION_ID_MONITOR, AUTH_GROUP_LOGIN_DISABLED, 1},
        {"plain to unknown set", ops, "ops", 200, AUTH_GROUP_STANDARD, 0},
        {"plain takes protected flag", ops, "ops", PERMISSION_ID_MONITOR, AUTH_GROUP_PROTECTED, 1},
        {"rename to taken", ops, "ADMINS", PERMISSION_ID_MONITOR, AUTH_GROUP_STANDARD, 0},
        {"unknown id", 999, "x", PERMISSION_ID_MONITOR, AUTH_GROUP_STANDARD, 0},
    };
    for (const Case& c : cases) {
        // MakeGroup starts from an empty record, so unlike the user tests nothing is carried over
        // from the stored group except the id given here.
        AuthGroup group = MakeGroup(c.name, c.set, c.flags);
        group.id = c.id;
        EXPECT_EQ(UpdateGroup(&api, &group), c.result) << c.what;
    }
    AuthGroup group{};
    ASSERT_EQ(LookupGroupById(&api, adminGroup, &group), 1);
    EXPECT_TRUE(group.flags & AUTH_GROUP_PROTECTED);
    ASSERT_EQ(LookupGroupById(&api, ops, &group), 1);
    // The case that passed the protected flag returned 1, but the flag was dropped. Success of the
    // call alone would not show that.
    EXPECT_FALSE(group.flags & AUTH_GROUP_PROTECTED);

    // The set must exist when a group is created, just as when it is updated.
    AuthGroup bad = MakeGroup("newset", 123);
    EXPECT_EQ(CreateGroup(&api, &bad), 0);
    AuthGroup fake = MakeGroup("fake", PERMISSION_ID_MONITOR, AUTH_GROUP_PROTECTED);
    ASSERT_EQ(CreateGroup(&api, &fake), 1);
    EXPECT_EQ(DeleteGroup(&api, fake.id), 1) << "a caller cannot make a group protected";
}

// ---- delete ----

TEST_F(MurenTest, DeleteProtectedAndUnprotected) {
    int32_t ops = AddGroup("ops", PERMISSION_ID_OPERATOR);
    int32_t mon = AddGroup("mon", PERMISSION_ID_MONITOR);
    int32_t u1 = AddUser("hank", {ops, mon});
    int32_t u2 = AddUser("ivy", {mon});
    AuthUser admin{};
    ASSERT_EQ(LookupUserByName(&api, kAdminName, &admin, nullptr), 1);
    struct Case {
        const char* what;
        int (*call)(AuthApi*, int32_t);
        int32_t id;
        int result;
    } cases[] = {
        {"protected user", DeleteUser, admin.id, 0},
        {"protected group", DeleteGroup, AdminGroupId(), 0},
        {"unknown user", DeleteUser, 4040, 0},
        {"unknown group", DeleteGroup, 4040, 0},
        {"group with members", DeleteGroup, mon, 1},
        {"user", DeleteUser, u2, 1},
        {"user again", DeleteUser, u2, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(c.call(&api, c.id), c.result) << c.what;

    AuthUser user{};
    int32_t set = 0;
    ASSERT_EQ(LookupUserById(&api, u1, &user, &set), 1);
    // Deleting mon also took its id out of hank's list, which shrank from ops and mon to ops
    // alone. His rights come from what is left.
    ASSERT_EQ(user.groupCount, 1u);
    EXPECT_EQ(user.groupIds[0], ops);
    EXPECT_EQ(set, PERMISSION_ID_OPERATOR);
    // Both output pointers may be null, which makes the lookup a plain check that the user exists.
    // The refused delete left the administrator in place.
    EXPECT_EQ(LookupUserById(&api, admin.id, nullptr, nullptr), 1);
}

// ---- permission sets and iteration ----

TEST(MurenPermissionSets, ListAndLookups) {
    const PermissionSetList* list = GetPermissionSetList();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count, 3u);
    struct Case {
        int32_t id;
        const char* name;
        uint64_t bits;
    } cases[] = {
        {PERMISSION_ID_MONITOR, "Monitor", 0x1096},
        {PERMISSION_ID_OPERATOR, "Operator", 0x989F},
        {PERMISSION_ID_ADMINISTRATOR, "Administrator", 0xFFFF},
    };
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(list->sets[i].id, cases[i].id);
        EXPECT_STREQ(list->sets[i].name, cases[i].name);
        EXPECT_EQ(LookupPermissionSet(cases[i].id), cases[i].bits);
        PermissionSet set{};
        ASSERT_EQ(LookupPermissionSetStruct(cases[i].id, &set), 1);
        EXPECT_EQ(set.permissions, cases[i].bits);
    }
    // Every lower set's rights are part of the higher ones.
    EXPECT_EQ(LookupPermissionSet(100) & ~LookupPermissionSet(300), 0u);
    EXPECT_EQ(LookupPermissionSet(300) & ~LookupPermissionSet(500), 0u);
    PermissionSet set{};
    // An unknown id gives 0, which is the same as no rights, so a caller that skips the check
    // grants nothing. The struct variant reports the failure through its result.
    for (int32_t id : {0, 200, 999, -500}) {
        EXPECT_EQ(LookupPermissionSet(id), 0u) << id;
        EXPECT_EQ(LookupPermissionSetStruct(id, &set), 0) << id;
    }
}

// A user's set is the highest one among the groups that allow login, whatever their order. In m4
// the disabled group has the administrator set but adds nothing, so monitor remains; in m5 it is
// the only group and the result is 0.
TEST_F(MurenTest, EffectivePermissionSet) {
    int32_t ops = AddGroup("ops", PERMISSION_ID_OPERATOR);
    int32_t mon = AddGroup("mon", PERMISSION_ID_MONITOR);
    int32_t off = AddGroup("off", PERMISSION_ID_ADMINISTRATOR);
    AuthGroup group{};
    // AddGroup makes groups that allow login, so this one is switched off afterwards through a
    // lookup and an update.
    ASSERT_EQ(LookupGroupById(&api, off, &group), 1);
    group.flags |= AUTH_GROUP_LOGIN_DISABLED;
    ASSERT_EQ(UpdateGroup(&api, &group), 1);
    struct Case {
        const char* name;
        std::initializer_list<int32_t> groups;
        int32_t set;
    } cases[] = {
        {"m1", {mon}, PERMISSION_ID_MONITOR},
        {"m2", {mon, ops}, PERMISSION_ID_OPERATOR},
        {"m3", {ops, mon}, PERMISSION_ID_OPERATOR},
        {"m4", {mon, off}, PERMISSION_ID_MONITOR},
        {"m5", {off}, 0},
        {"m6", {}, 0},
    };
    for (const Case& c : cases) {
        ASSERT_NE(AddUser(c.name, c.groups, "pw"), 0) << c.name;
        int32_t set = -1;
        ASSERT_EQ(LookupUserByName(&api, c.name, nullptr, &set), 1) << c.name;
        EXPECT_EQ(set, c.set) << c.name;
        set = -1;
        // Without a login-enabled group there is nothing to log in with.
        EXPECT_EQ(AuthenticateUser(&api, c.name, "pw", nullptr, &set), c.set ? 1 : 0) << c.name;
        // The set is compared only after an accepted login. For m5 and m6 the password is right
        // and the refusal comes from having no rights.
        if (c.set) {
            EXPECT_EQ(set, c.set) << c.name;
        }
    }
}

// The callback uses the handle that is iterating. Were a plain lock held across the callback, the
// lookup inside it would block for good, so this test would hang instead of failing.
TEST_F(MurenTest, IterationOrderStopAndCallbacksThatCallBack) {
    int32_t ops = AddGroup("ops", PERMISSION_ID_OPERATOR);
    for (const char* name : {"n1", "n2", "n3"}) ASSERT_NE(AddUser(name, {ops}), 0);
    struct Seen {
        AuthApi* api;
        std::vector<std::string> names;
        int groupsFound = 0;
        // The default is higher than the number of users, so the first pass runs to the end.
        size_t stopAfter = 100;
    } seen{&api, {}};
    auto collect = [](void* ctx, const AuthUser* user) {
        auto* s = static_cast<Seen*>(ctx);
        s->names.push_back(user->name);
        AuthGroup group{};
        // The shell's listing looks groups up from inside its callback.
        if (user->groupCount && LookupGroupById(s->api, user->groupIds[0], &group)) ++s->groupsFound;
        return s->names.size() < s->stopAfter ? 1 : 0;
    };
    ASSERT_EQ(IterateUsers(&api, 1, collect, &seen), 1);
    EXPECT_EQ(seen.names, (std::vector<std::string>{kAdminName, "n1", "n2", "n3"}));
    // One for the administrator's own group and three times ops.
    EXPECT_EQ(seen.groupsFound, 4);
    seen.names.clear();
    // After the first name 1 < 2 returns 1 and goes on; after the second 2 < 2 is false, so the
    // callback returns 0 and the iteration ends. Stopping early is not a failure: IterateUsers
    // still returns 1.
    seen.stopAfter = 2;
    ASSERT_EQ(IterateUsers(&api, 1, collect, &seen), 1);
    EXPECT_EQ(seen.names.size(), 2u);

    std::vector<std::string> groups;
    ASSERT_EQ(IterateGroups(&api, 1, [](void* ctx, const AuthGroup* g) {
        static_cast<std::vector<std::string>*>(ctx)->push_back(g->name);
        return 1;
    }, &groups), 1);
    EXPECT_EQ(groups, (std::vector<std::string>{"admin", "ops"}));
    EXPECT_EQ(IterateGroups(&api, 0, [](void*, const AuthGroup*) { return 1; }, nullptr), 0);
    // With the Local scheme there are no remote users to list or import.
    EXPECT_EQ(api.remoteUserListing, 0u);
    EXPECT_EQ(IterateUsers(&api, 0, collect, &seen), 0);
    // A value other than 0, to show that the count is reset even though the import is refused.
    uint32_t imported = 7;
    EXPECT_EQ(ImportRemoteUsers(&api, nullptr, 0, AUTH_USER_REMOTE, &imported), 0);
    EXPECT_EQ(imported, 0u);
}

// ---- configuration ----

TEST(MurenConfig, DefaultsPropertiesAndFile) {
    tavixtest::TempRoot root;
    AuthCfg cfg;
    InitAuthCfgDefaults(&cfg);
    char value[AUTH_CFG_PROPERTY_VALUE_SIZE];
    struct Get {
        const char* name;
        const char* value;  // nullptr: no value
    } defaults[] = {
        {"scheme", "Local"}, {"defaultUserGroup", "0"}, {"enableSessionTimeout", "1"},
        {"sessionTimeoutMinutes", "15"}, {"radiusPort", "1812"}, {"RADIUSTIMEOUT", "5"},
        {"radiusServer", nullptr}, {"radiusSecret", nullptr}, {"noSuchThing", nullptr},
    };
    for (const Get& g : defaults) {
        // Property names are matched without regard to case, as RADIUSTIMEOUT shows. A known
        // property that has no value and an unknown one both return 0.
        int found = GetAuthCfgProperty(&cfg, g.name, value, sizeof value);
        EXPECT_EQ(found, g.value ? 1 : 0) << g.name;
        if (g.value) {
            EXPECT_STREQ(value, g.value) << g.name;
        }
    }
    // Local has five letters and needs a sixth byte for the terminating zero. The value is
    // refused, not cut short.
    EXPECT_EQ(GetAuthCfgProperty(&cfg, "scheme", value, 5), 0) << "too small a buffer";

    const std::string longSecret(65, 's');
    // Accepted and refused values are mixed so that both ends of a range are covered: 0 and 1441
    // minutes are out, as are ports 0 and 65536. The server value with a line break matters
    // because the file has one property per line; written out, its second half would be read as
    // another property.
    struct Set {
        const char* name;
        const char* value;
        int result;
    } sets[] = {
        {"scheme", "RADIUS", 1}, {"scheme", "radius", 0}, {"scheme", "Kerberos", 0},
        {"defaultUserGroup", "7", 1}, {"defaultUserGroup", "-1", 0}, {"defaultUserGroup", "x", 0},
        {"enableSessionTimeout", "0", 1}, {"enableSessionTimeout", "2", 0},
        {"sessionTimeoutMinutes", "30", 1}, {"sessionTimeoutMinutes", "0", 0}, {"sessionTimeoutMinutes", "1441", 0},
        {"radiusServer", "127.0.0.1", 1}, {"radiusServer", "bad host", 0}, {"radiusServer", "h\nsecret=x", 0},
        {"radiusPort", "1645", 1}, {"radiusPort", "0", 0}, {"radiusPort", "65536", 0},
        {"radiusSecret", "s3cr.et!", 1}, {"radiusSecret", "with space", 0}, {"radiusSecret", "a:b", 0},
        {"radiusSecret", longSecret.c_str(), 0},
        {"radiusTimeout", "60", 1}, {"radiusTimeout", "61", 0}, {"unknownKey", "1", 0},
    };
    for (const Set& s : sets) EXPECT_EQ(SetAuthCfgProperty(&cfg, s.name, s.value), s.result) << s.name << "=" << s.value;
    // The value 0 switched the session timeout off, and the refused 2 after it did not switch it
    // back on.
    EXPECT_EQ(cfg.flags & AUTH_CFG_SESSION_TIMEOUT, 0u);

    ASSERT_EQ(WriteAuthCfgFile(&cfg, nullptr), 1);
    // The file holds the shared secret, so only its owner may read it.
    EXPECT_EQ(ModeOf(root.path("/var/auth/auth.cfg")), 0600u);
    AuthCfg back;
    ASSERT_EQ(ReadAuthCfgFile(&back, nullptr), 1);
    // Compares the two configurations as text, property by property. That covers the values kept
    // in fields of their own as well as those in the properties array.
    for (const char* name : {"scheme", "defaultUserGroup", "enableSessionTimeout", "sessionTimeoutMinutes",
                             "radiusServer", "radiusPort", "radiusSecret", "radiusTimeout"}) {
        char a[AUTH_CFG_PROPERTY_VALUE_SIZE], b[AUTH_CFG_PROPERTY_VALUE_SIZE];
        ASSERT_EQ(GetAuthCfgProperty(&cfg, name, a, sizeof a), 1) << name;
        ASSERT_EQ(GetAuthCfgProperty(&back, name, b, sizeof b), 1) << name;
        EXPECT_STREQ(a, b) << name;
    }
    // An empty text unsets a property.
    ASSERT_EQ(SetAuthCfgProperty(&back, "radiusSecret", ""), 1);
    EXPECT_EQ(GetAuthCfgProperty(&back, "radiusSecret", value, sizeof value), 0);
    // One with a default returns to it, as a file without it would read.
    ASSERT_EQ(SetAuthCfgProperty(&back, "radiusPort", ""), 1);
    ASSERT_EQ(GetAuthCfgProperty(&back, "radiusPort", value, sizeof value), 1);
    EXPECT_STREQ(value, "1812");

    // A hand-edited file: bad lines are skipped, good ones kept.
    root.writeFile("/var/auth/auth.cfg", "scheme=Nope\nsessionTimeoutMinutes=45\n# note\ngarbage\nradiusPort=99999\n");
    ASSERT_EQ(ReadAuthCfgFile(&back, nullptr), 1);
    EXPECT_STREQ(back.scheme, "Local");
    EXPECT_EQ(back.sessionTimeoutMinutes, 45u);
    ASSERT_EQ(GetAuthCfgProperty(&back, "radiusPort", value, sizeof value), 1);
    EXPECT_STREQ(value, "1812");

    // Writes to the fields directly, past the checks of SetAuthCfgProperty. WriteAuthCfgFile has
    // to check again, since a value with a line break would otherwise add a line of its own to the
    // file.
    AuthCfg bad = cfg;
    std::snprintf(bad.scheme, sizeof bad.scheme, "Nope");
    EXPECT_EQ(WriteAuthCfgFile(&bad, nullptr), 0);
    bad = cfg;
    std::snprintf(bad.properties[0].value, sizeof bad.properties[0].value, "x\ny=1");
    EXPECT_EQ(WriteAuthCfgFile(&bad, nullptr), 0);
}

// Scheme names are matched exactly, whereas the field names of a description ignore case. Local
// has nothing to configure, so it gives null just like a scheme that does not exist; callers who
// need to tell them apart have to use FindAuthScheme.
TEST(MurenConfig, SchemesAndDescriptions) {
    const AuthScheme* const* schemes = GetAuthSchemes();
    ASSERT_NE(schemes, nullptr);
    std::vector<std::string> names;
    // The array has no count and ends with a null pointer.
    for (; *schemes; ++schemes) names.push_back((*schemes)->name);
    EXPECT_EQ(names, (std::vector<std::string>{"Local", "RADIUS"}));
    EXPECT_NE(FindAuthScheme("RADIUS"), nullptr);
    EXPECT_EQ(FindAuthScheme("radius"), nullptr);
    EXPECT_EQ(GetAuthSchemeConfigDescription("Local"), nullptr);
    EXPECT_EQ(GetAuthSchemeConfigDescription("Nope"), nullptr);
    const ConfigDesc* desc = GetAuthSchemeConfigDescription("RADIUS");
    ASSERT_NE(desc, nullptr);
    std::vector<std::pair<std::string, int>> fields;
    // Flattens the sections into one list of field names and secret marks, in order. Only
    // radiusSecret carries the mark.
    for (uint32_t s = 0; s < desc->sectionCount; ++s)
        for (uint32_t f = 0; f < desc->sections[s].fieldCount; ++f)
            fields.emplace_back(desc->sections[s].fields[f].name, desc->sections[s].fields[f].secret);
    EXPECT_EQ(fields, (std::vector<std::pair<std::string, int>>{
                          {"radiusServer", 0}, {"radiusPort", 0}, {"radiusSecret", 1}, {"radiusTimeout", 0}}));
    const ConfigDescField* field = FindConfigDescField(desc, "RadiusSecret");
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->secret, 1);
    EXPECT_EQ(FindConfigDescField(desc, "scheme"), nullptr);
}

// Writing the file and applying it are separate steps. Reload is where completeness is checked, so
// an incomplete RADIUS configuration can be written but not applied.
TEST_F(MurenTest, ReloadAppliesToEveryHandleAndRefusesIncompleteRadius) {
    AuthApi other{};
    ASSERT_EQ(InitializeAuthApi(&other), 1);
    AuthCfg cfg;
    ASSERT_EQ(ReadAuthCfgFile(&cfg, nullptr), 1);
    ASSERT_EQ(SetAuthCfgProperty(&cfg, "scheme", "RADIUS"), 1);
    ASSERT_EQ(SetAuthCfgProperty(&cfg, "sessionTimeoutMinutes", "42"), 1);
    ASSERT_EQ(WriteAuthCfgFile(&cfg, nullptr), 1);
    // RADIUS without a server and secret cannot run: Local stays applied.
    EXPECT_EQ(ReloadAuthApiConfig(&api), 0);
    EXPECT_EQ(api.remoteUserListing, 0u);
    // The new session timeout was valid in itself, but it is not taken over either: a refused
    // reload applies nothing of the file.
    EXPECT_EQ(api.sessionTimeoutMinutes, 15u);

    ASSERT_EQ(SetAuthCfgProperty(&cfg, "radiusServer", "127.0.0.1"), 1);
    ASSERT_EQ(SetAuthCfgProperty(&cfg, "radiusSecret", "testing"), 1);
    ASSERT_EQ(WriteAuthCfgFile(&cfg, nullptr), 1);
    // A written but not yet reloaded configuration is not applied.
    EXPECT_EQ(IterateUsers(&other, 0, [](void*, const AuthUser*) { return 1; }, nullptr), 0);
    ASSERT_EQ(ReloadAuthApiConfig(&api), 1);
    EXPECT_EQ(api.remoteUserListing, 1u);
    EXPECT_EQ(api.sessionTimeoutMinutes, 42u);
    // The other handle follows at its next call.
    EXPECT_EQ(IterateUsers(&other, 0, [](void*, const AuthUser*) { return 1; }, nullptr), 1);
    // The fields of the second handle are current only after a call on it has picked up the
    // change, so they are read after the iteration.
    EXPECT_EQ(other.remoteUserListing, 1u);
    EXPECT_EQ(other.sessionTimeoutMinutes, 42u);
    DestroyAuthApi(&other);
}

// ---- several handles, threads and processes ----

TEST_F(MurenTest, ChangesOfAnotherHandleAreSeen) {
    AuthApi other{};
    ASSERT_EQ(InitializeAuthApi(&other), 1);
    int32_t ops = AddGroup("ops", PERMISSION_ID_OPERATOR);
    ASSERT_NE(AddUser("jack", {ops}, "jack-pw"), 0);
    EXPECT_EQ(AuthenticateUser(&other, "jack", "jack-pw", nullptr, nullptr), 1);
    AuthGroup group{};
    ASSERT_EQ(LookupGroupById(&other, ops, &group), 1);
    ASSERT_EQ(DeleteGroup(&other, ops), 1);
    EXPECT_EQ(LookupGroupById(&api, ops, &group), 0);
    AuthUser jack{};
    ASSERT_EQ(LookupUserByName(&api, "jack", &jack, nullptr), 1);
    EXPECT_EQ(jack.groupCount, 0u);
    DestroyAuthApi(&other);
}

// Creating a user means reading the file, adding to it and writing it back. If two processes did
// so without excluding each other, one would overwrite the other's user or both would take the
// same next id. The group updates do the same to the groups file at the same time.
TEST_F(MurenTest, TwoProcessesChangingUsersLoseNothing) {
    int32_t ops = AddGroup("ops", PERMISSION_ID_OPERATOR);
    constexpr int kPerProcess = 12;
    auto work = [ops](const char* prefix) {
        // Opened inside the child, so each process has a handle of its own instead of a copy of
        // the fixture's.
        AuthApi own{};
        ASSERT_EQ(InitializeAuthApi(&own), 1);
        for (int i = 0; i < kPerProcess; ++i) {
            std::string name = std::string(prefix) + std::to_string(i);
            AuthUser user = MakeUser(name.c_str(), {ops});
            ASSERT_EQ(CreateUser(&own, &user, "pw"), 1) << name;
            // Each process also edits the shared group while the other writes.
            AuthGroup group{};
            ASSERT_EQ(LookupGroupById(&own, ops, &group), 1);
            std::snprintf(group.desc, sizeof group.desc, "%s", name.c_str());
            ASSERT_EQ(UpdateGroup(&own, &group), 1);
        }
        DestroyAuthApi(&own);
    };
    tavixtest::Child a([&] { work("pa"); });
    tavixtest::Child b([&] { work("pb"); });
    EXPECT_EQ(a.wait(), 0);
    EXPECT_EQ(b.wait(), 0);

    std::vector<AuthUser> users = LocalUsers(&api);
    // The administrator plus twelve users from each process, 25 in all. Lost users would lower
    // this number; ids handed out twice would make the set of ids smaller than the list.
    EXPECT_EQ(users.size(), 1u + 2 * kPerProcess);
    std::set<int32_t> ids;
    std::set<std::string> names;
    for (const AuthUser& u : users) {
        ids.insert(u.id);
        names.insert(u.name);
    }
    EXPECT_EQ(ids.size(), users.size());
    for (int i = 0; i < kPerProcess; ++i) {
        EXPECT_TRUE(names.count("pa" + std::to_string(i)));
        EXPECT_TRUE(names.count("pb" + std::to_string(i)));
    }
}

// Here the threads use one handle, so its own locking is tested and not only that of the files.
// Failures are counted in an atomic and checked once the threads have been joined.
TEST_F(MurenTest, ThreadsShareOneHandle) {
    int32_t ops = AddGroup("ops", PERMISSION_ID_OPERATOR);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The thread number is copied, since the loop changes t while the thread is still running;
        // the rest outlives the threads and can be taken by reference.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 4; ++i) {
                std::string name = "t" + std::to_string(t) + "u" + std::to_string(i);
                AuthUser user = MakeUser(name.c_str(), {ops});
                if (!CreateUser(&api, &user, "pw")) ++failures;
                if (!LookupUserByName(&api, name.c_str(), nullptr, nullptr)) ++failures;
                if (!IterateUsers(&api, 1, [](void*, const AuthUser*) { return 1; }, nullptr)) ++failures;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    // Four threads with four users each, and the administrator.
    EXPECT_EQ(LocalUsers(&api).size(), 17u);
}

// Makes the write fail halfway by limiting the file size. The old file must survive complete, so a
// new version may not be written over it in place.
TEST_F(MurenTest, FailedWriteKeepsTheOldFile) {
    int32_t ops = AddGroup("ops", PERMISSION_ID_OPERATOR);
    ASSERT_NE(AddUser("kim", {ops}), 0);
    const std::string before = root.readFile("/var/auth/users");
    int code = tavixtest::RunInChild([&] {
        // Going over the limit raises SIGXFSZ, which would end the process by default. With the
        // signal ignored, the write fails with an error that the library can handle. The limit is
        // set in a child so that it does not hold for the tests that follow.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {static_cast<rlim_t>(before.size() + 8), static_cast<rlim_t>(before.size() + 8)};
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
        // The new line needs more than 200 characters for the description alone, while the limit
        // leaves room for just 8 beyond the present size.
        AuthUser user = MakeUser("lou", {ops}, AUTH_USER_STANDARD, std::string(200, 'd').c_str());
        EXPECT_EQ(CreateUser(&api, &user, "pw"), 0);
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(root.readFile("/var/auth/users"), before);
    // The user must be missing from the parent's view too, and kim, who was stored before, must
    // still be found.
    EXPECT_EQ(LookupUserByName(&api, "lou", nullptr, nullptr), 0);
    EXPECT_EQ(LookupUserByName(&api, "kim", nullptr, nullptr), 1);
}

// ---- root account ----

TEST_F(MurenTest, RootAccountLivesInItsOwnFile) {
    const std::string rootFile = root.path("/var/auth/root");
    EXPECT_EQ(DeleteRootUser(&api), 1) << "none to delete is fine";
    ASSERT_EQ(CreateRootUser(&api, "first-root-pw"), 1);
    ASSERT_EQ(CreateRootUser(&api, "second-root-pw"), 1);
    EXPECT_EQ(ModeOf(rootFile), 0600u);
    std::string text = root.readFile("/var/auth/root");
    ASSERT_EQ(text.substr(0, 5), "root\t");
    // Drops the five characters of the name and tab in front and the newline at the end: from a
    // text of 100 characters, 94 are left.
    std::string hash = text.substr(5, text.size() - 6);
    EXPECT_TRUE(muren::VerifyPasswordHash(hash, "second-root-pw"));
    EXPECT_FALSE(muren::VerifyPasswordHash(hash, "first-root-pw"));
    // The support account is not one of the users and cannot log in here.
    EXPECT_EQ(LocalUsers(&api).size(), 1u);
    EXPECT_EQ(AuthenticateUser(&api, "root", "second-root-pw", nullptr, nullptr), 0);
    // The limits are those for users: not empty, and not one character over the maximum.
    EXPECT_EQ(CreateRootUser(&api, ""), 0);
    EXPECT_EQ(CreateRootUser(&api, std::string(AUTH_MAX_PASSWORD_LENGTH + 1, 'r').c_str()), 0);
    ASSERT_EQ(DeleteRootUser(&api), 1);
    EXPECT_FALSE(root.exists("/var/auth/root"));
}

// A zeroed handle counts as not initialised, and calls on it return 0 instead of using its null
// state.
TEST(MurenHandle, CallsOnAnUninitialisedHandleFail) {
    tavixtest::TempRoot root;
    AuthApi api{};
    EXPECT_EQ(LookupUserById(&api, 1, nullptr, nullptr), 0);
    EXPECT_EQ(IterateUsers(&api, 1, [](void*, const AuthUser*) { return 1; }, nullptr), 0);
    EXPECT_EQ(DeleteRootUser(&api), 0);
    EXPECT_EQ(AuthenticateUser(&api, "x", "y", nullptr, nullptr), 0);
    ASSERT_EQ(InitializeAuthApiEx(&api, 1), 1);
    // Starting an open handle again is refused, as it would replace the state that the handle
    // holds. After DestroyAuthApi the same handle can be started once more, because initialized
    // and state are reset.
    EXPECT_EQ(InitializeAuthApi(&api), 0) << "already initialised";
    DestroyAuthApi(&api);
    EXPECT_EQ(api.initialized, 0u);
    EXPECT_EQ(api.state, nullptr);
}
