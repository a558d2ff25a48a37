// muren_fixture.h - a fresh root with an initialised handle, and record
// builders, for the libmuren tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "muren.h"
#include "temp_root.h"

namespace murentest {

// The first administrator's password comes from the platform's environment
// variable, as on an appliance's first start.
inline constexpr const char* kAdminName = "boss";
inline constexpr const char* kAdminPassword = "first-admin-pw";

// Builds a zeroed record in memory; nothing is stored until CreateUser gets it. Names and
// descriptions that do not fit are cut by snprintf.
inline AuthUser MakeUser(const char* name, std::initializer_list<int32_t> groups,
                         uint32_t flags = AUTH_USER_STANDARD, const char* desc = "") {
    AuthUser user{};
    user.flags = flags;
    std::snprintf(user.name, sizeof user.name, "%s", name);
    std::snprintf(user.desc, sizeof user.desc, "%s", desc);
    for (int32_t id : groups) {
        // Ids beyond the array are counted but not stored. With one id too many, groupCount ends
        // at AUTH_MAX_USER_GROUPS + 1, which lets a test hand the library an oversized list
        // without writing past groupIds.
        if (user.groupCount < AUTH_MAX_USER_GROUPS) user.groupIds[user.groupCount] = id;
        ++user.groupCount;
    }
    return user;
}

inline AuthGroup MakeGroup(const char* name, int32_t permissionId, uint32_t flags = AUTH_GROUP_STANDARD) {
    AuthGroup group{};
    group.flags = flags;
    std::snprintf(group.name, sizeof group.name, "%s", name);
    group.permissionId = permissionId;
    return group;
}

class MurenTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The variables must be set before InitializeAuthApi, which seeds the first administrator
        // from them on a fresh root.
        setenv("MUREN_FIRST_ADMIN_USER", kAdminName, 1);
        setenv("MUREN_FIRST_ADMIN_PASSWORD", kAdminPassword, 1);
        ASSERT_EQ(InitializeAuthApi(&api), 1);
    }
    void TearDown() override {
        // A test may close the handle itself, and a failed start leaves none open. Clearing the
        // variables afterwards matters to tests in the same process that expect a start without a
        // seed.
        if (api.initialized) DestroyAuthApi(&api);
        unsetenv("MUREN_FIRST_ADMIN_USER");
        unsetenv("MUREN_FIRST_ADMIN_PASSWORD");
    }

    // Creates a group and returns its id (0 on failure).
    int32_t AddGroup(const char* name, int32_t permissionId) {
        AuthGroup group = MakeGroup(name, permissionId);
        // CreateGroup writes the new id into the record it is given.
        return CreateGroup(&api, &group) ? group.id : 0;
    }
    int32_t AddUser(const char* name, std::initializer_list<int32_t> groups, const char* password = "pw-of-user") {
        AuthUser user = MakeUser(name, groups);
        return CreateUser(&api, &user, password) ? user.id : 0;
    }
    int32_t AdminGroupId() {
        AuthGroup group{};
        return LookupGroupByName(&api, "admin", &group) ? group.id : 0;
    }

    // Declared before api so that the root exists when SetUp opens the handle, and outlives it.
    tavixtest::TempRoot root;
    AuthApi api{};
};

}  // namespace murentest
