// shared_library_test.cpp - a program linked with libmuren.so, as the shell
// and the REST service are: every call of the header resolves and works.
#include <gtest/gtest.h>

#include <cstdlib>

#include "muren.h"
#include "temp_root.h"

// Creates a group, then a user in it, and logs in as that user and as the first administrator.
// CreateGroup comes first because the user's groupIds entry is taken from group.id.
TEST(MurenSharedLibrary, ProgramLinkedWithTheLibrary) {
    tavixtest::TempRoot root;
    // Set before initialization; the admin login below expects this same password.
    setenv("MUREN_FIRST_ADMIN_PASSWORD", "shared-lib-pw", 1);
    AuthApi api{};
    ASSERT_EQ(InitializeAuthApiEx(&api, 1), 1);
    AuthGroup group{};
    group.flags = AUTH_GROUP_STANDARD;
    std::snprintf(group.name, sizeof group.name, "viewers");
    group.permissionId = PERMISSION_ID_MONITOR;
    ASSERT_EQ(CreateGroup(&api, &group), 1);
    AuthUser user{};
    user.flags = AUTH_USER_STANDARD;
    std::snprintf(user.name, sizeof user.name, "watcher");
    user.groupIds[0] = group.id;
    user.groupCount = 1;
    ASSERT_EQ(CreateUser(&api, &user, "watch-pw"), 1);
    int32_t set = 0;
    ASSERT_EQ(AuthenticateUser(&api, "watcher", "watch-pw", nullptr, &set), 1);
    // Compares what the two ids look up to, so set may differ from PERMISSION_ID_MONITOR itself.
    EXPECT_EQ(LookupPermissionSet(set), LookupPermissionSet(PERMISSION_ID_MONITOR));
    ASSERT_EQ(AuthenticateUser(&api, "admin", "shared-lib-pw", nullptr, &set), 1);
    EXPECT_EQ(set, PERMISSION_ID_ADMINISTRATOR);
    EXPECT_NE(api.tapId, 0u);
    DestroyAuthApi(&api);
    unsetenv("MUREN_FIRST_ADMIN_PASSWORD");
}
