// users_test.cpp - the login, users and groups resources of the veltro
// program behind nginx, on the real daemon and authentication files in a
// temporary root: the session resource, failed log-ins held back, and the
// users and groups that an administrator and an operator may manage.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <regex>
#include <string>

#include "app_context.h"
#include "veltro_root.h"

using namespace tavixtest;

namespace {

// Exercises log-in, users and groups over HTTP, with the session cookie passed to each request so
// that one test can act as nobody, as the administrator or as an operator. Tests create a group
// first, because a user record refers to group ids, and then mostly walk a table of requests in
// order against the same records, so earlier rows can affect later checks. Afterwards they read
// the records back and look for audit lines in the log sink. This helper puts both texts into the
// JSON unescaped, so a quote or backslash in them would break the body; it serves tests that need
// the log-in status, where Login gives only a cookie.
std::string LoginBody(const std::string& name, const std::string& password) {
    return "{\"username\":\"" + name + "\",\"password\":\"" + password + "\"}";
}

// Send hides the base class's Send, whose third argument is the body; here it is the cookie. Both
// are strings, so a mixed-up call still compiles. Base helpers such as SessionOfNewUser keep
// calling their own Send and act as the administrator.
class UsersTest : public VeltroAppliance {
protected:
    // Here every request names its session.
    HttpResult Send(const std::string& method, const std::string& path, const std::string& cookie = {},
                    const std::string& body = {}) {
        return Request(method, path, cookie, body);
    }
};

// Set 500 is the administrator's. Its value comes from the library, so the expected replies follow
// a change of the permission table.
const std::string kAdminPermissions = std::to_string(LookupPermissionSet(500));

TEST_F(UsersTest, TheLoginResourceReportsTheSessionUntilLogout) {
    // Without a cookie the resource still answers and reports that there is no session, instead of
    // refusing the request.
    EXPECT_EQ(Send("GET", "/api/login").body, "{\"session\":false,\"eulaAccepted\":true}");
    EXPECT_EQ(Send("GET", "/api/login", admin).body,
              "{\"session\":true,\"eulaAccepted\":true,\"user\":{\"username\":\"admin\",\"id\":1,"
              "\"permissionId\":500,\"permissions\":" +
                  kAdminPermissions + "}}");
    EXPECT_EQ(Send("DELETE", "/api/login", admin).body, "{\"status\":\"ok\"}");
    // The same cookie is sent again, which shows that the session ended on the server and was not
    // merely dropped by the client.
    EXPECT_EQ(Send("GET", "/api/login", admin).body, "{\"session\":false,\"eulaAccepted\":true}");
    EXPECT_EQ(Send("DELETE", "/api/login").body, "{\"status\":\"ok\"}") << "also without a cookie";
}

// Failures count per address and name: five wrong passwords for "admin"
// hold back "admin" from this address and nobody else.
TEST_F(UsersTest, RepeatedFailedLoginsAreHeldBackWithoutLoggingThePassword) {
    // Creates the group "watchers" and the user with the password "Pw-watcher1", which the table
    // below relies on. It runs in the administrator's open session, so no new "admin" log-in is
    // needed.
    const std::string watcher = SessionOfNewUser("watcher", 100);
    ASSERT_FALSE(watcher.empty());
    // The fifth failure is itself still answered with 401; the hold shows from the next attempt
    // on.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(Send("POST", "/api/login", {}, LoginBody("admin", "Guess-" + std::to_string(i))).status, 401) << i;
    // The rows run in order. The right password gets 429 as well, so a reply during the hold does
    // not tell whether a guess was correct. The last row shows that the successful log-in of
    // "watcher" in between did not release "admin".
    struct Case {
        const char* what;
        std::string name, password;
        int status;
    } cases[] = {
        {"the right password for the held-back pair", "admin", kAdminPassword, 429},
        {"another name from the same address", "watcher", "Pw-watcher1", 200},
        {"a wrong password for another name", "watcher", "Guess-x", 401},
        {"the held-back pair again", "admin", kAdminPassword, 429},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Send("POST", "/api/login", {}, LoginBody(c.name, c.password)).status, c.status) << c.what;
    EXPECT_TRUE(sink->waitForText("admin(127.0.0.1) Authentication via web interface refused"));
    // The five guesses and the later "Guess-x" share this prefix, so one search covers them all.
    // It comes after the wait for the refusal line, when the sink has received that attempt's
    // record.
    EXPECT_FALSE(sink->contains("Guess-"));
    EXPECT_FALSE(sink->contains(kAdminPassword));
    EXPECT_FALSE(sink->contains("Pw-watcher1"));
    // This session was opened in SetUp, before the failures; the hold applies to new log-ins only.
    EXPECT_EQ(Send("GET", "/api/users", admin).status, 200) << "an open session is not affected";
}

TEST_F(UsersTest, AnAdministratorManagesGroupsAndUsers) {
    HttpResult group = Send("POST", "/api/groups", admin, "{\"name\":\"ops\",\"desc\":\"Operators\",\"permissionId\":300}");
    // CreatedId gives 0 unless the body is exactly a success with an id. The test stops in that
    // case, because the paths and bodies below are built from this number.
    const unsigned ops = CreatedId(group);
    ASSERT_NE(ops, 0u) << group.body;
    const std::string opsText = std::to_string(ops);
    // The request named no typeAndFlags, and the record shows 0 for it.
    EXPECT_EQ(Send("GET", "/api/groups/" + opsText, admin).body,
              "{\"name\":\"ops\",\"id\":" + opsText + ",\"typeAndFlags\":0,\"permissionId\":300,\"desc\":\"Operators\"}");
    EXPECT_EQ(Send("GET", "/api/groups", admin).body,
              "[{\"name\":\"admin\",\"id\":1,\"typeAndFlags\":5,\"permissionId\":500,\"desc\":\"Administrators\"},"
              "{\"name\":\"ops\",\"id\":" + opsText + ",\"typeAndFlags\":0,\"permissionId\":300,\"desc\":\"Operators\"}]");

    // A new user gets its password without setPassword; a change needs that member, as the steps
    // after the table show.
    HttpResult user = Send("POST", "/api/users", admin,
                           "{\"username\":\"op\",\"desc\":\"On duty\",\"typeAndFlags\":1,\"password\":\"Op-pw-1\","
                           "\"groups\":[" + opsText + "]}");
    const unsigned op = CreatedId(user);
    ASSERT_NE(op, 0u) << user.body;
    const std::string opPath = "/api/users/" + std::to_string(op);
    // The request gave no permission set. The 300 comes from the group "ops", and permissions is
    // the library's value for that set.
    EXPECT_EQ(Send("GET", opPath, admin).body,
              "{\"username\":\"op\",\"desc\":\"On duty\",\"id\":" + std::to_string(op) +
                  ",\"typeAndFlags\":1,\"permissionId\":300,\"permissions\":" +
                  std::to_string(LookupPermissionSet(300)) + ",\"groups\":[" + opsText + "]}");
    HttpResult list = Send("GET", "/api/users", admin);
    EXPECT_NE(list.body.find("{\"username\":\"op\",\"desc\":\"On duty\",\"id\":" + std::to_string(op) +
                             ",\"typeAndFlags\":1,\"groups\":[" + opsText + "]}"),
              std::string::npos)
        << "lists carry no permission members: " << list.body;

    // The rows share one user, and the checks after the loop depend on what they leave behind. A
    // body that is malformed or too long gives 400, a change refused for its content gives 200
    // with an error status, and reading an unknown id gives 404. So user 99 is a 404 for GET but a
    // 200 with a message for PUT. The row with too many groups names nine: "ops" and 1 to 8.
    struct Case {
        const char* what;
        std::string method, path, body;
        int status;
        std::string reply;  // "" when only the status matters
    } cases[] = {
        {"a change without setPassword keeps the password; no flags means 0", "PUT", opPath,
         "{\"username\":\"op\",\"desc\":\"Night\",\"groups\":[" + opsText + "]}", 200, "{\"status\":\"ok\"}"},
        {"more groups than a record holds", "PUT", opPath,
         "{\"username\":\"op\",\"groups\":[" + opsText + ",1,2,3,4,5,6,7,8]}", 400, ""},
        // Texts past the library's lengths are refused, never cut to fit.
        {"a user name of 64 characters", "POST", "/api/users",
         "{\"username\":\"" + std::string(64, 'u') + "\",\"password\":\"Pw-long-1\",\"groups\":[" + opsText + "]}",
         400, ""},
        {"a user description of 256 characters", "PUT", opPath,
         "{\"username\":\"op\",\"desc\":\"" + std::string(256, 'd') + "\",\"groups\":[" + opsText + "]}", 400, ""},
        {"a group name of 64 characters", "POST", "/api/groups",
         "{\"name\":\"" + std::string(64, 'g') + "\",\"permissionId\":100}", 400, ""},
        {"a group description of 256 characters", "POST", "/api/groups",
         "{\"name\":\"wide\",\"desc\":\"" + std::string(256, 'd') + "\",\"permissionId\":100}", 400, ""},
        {"a group that does not exist", "PUT", opPath, "{\"username\":\"op\",\"groups\":[" + opsText + ",77]}", 200,
         "{\"status\":\"error\"}"},
        {"an invalid name", "PUT", opPath, "{\"username\":\"bad name\"}", 200,
         "{\"status\":\"error\",\"message\":\"Invalid username\"}"},
        {"an unknown user", "PUT", "/api/users/99", "{\"username\":\"ghost\"}", 200,
         "{\"status\":\"error\",\"message\":\"Unable to find user\"}"},
        {"the protected flag cannot be cleared", "PUT", "/api/users/1",
         "{\"username\":\"admin\",\"desc\":\"Chief\",\"typeAndFlags\":1,\"groups\":[1]}", 200, "{\"status\":\"ok\"}"},
        {"a protected user is not deleted", "DELETE", "/api/users/1", "", 200, "{\"status\":\"error\"}"},
        {"a protected group is not deleted", "DELETE", "/api/groups/1", "", 200, "{\"status\":\"error\"}"},
        {"an invalid group name", "POST", "/api/groups", "{\"name\":\"a b\",\"permissionId\":100}", 200,
         "{\"status\":\"error\",\"message\":\"Invalid group name\"}"},
        {"an id that is not a number", "GET", "/api/users/abc", "", 404, ""},
        {"id 0", "DELETE", "/api/groups/0", "", 400, ""},
        {"an unknown group", "GET", "/api/groups/99", "", 404, ""},
        {"an unknown user", "GET", "/api/users/99", "", 404, ""},
        {"a body that is not JSON", "POST", "/api/users", "{\"username\":", 400, ""},
    };
    for (const Case& c : cases) {
        HttpResult r = Send(c.method, c.path, admin, c.body);
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.body;
        if (!c.reply.empty()) {
            EXPECT_EQ(r.body, c.reply) << c.what;
        }
    }
    const std::string users = Send("GET", "/api/users", admin).body, groups = Send("GET", "/api/groups", admin).body;
    // The refused name had 64 characters. Searching for 63 also finds a copy that was shortened by
    // one to fit.
    EXPECT_EQ(users.find(std::string(63, 'u')), std::string::npos) << users;
    EXPECT_EQ(groups.find(std::string(63, 'g')), std::string::npos) << groups;
    EXPECT_EQ(groups.find("wide"), std::string::npos) << groups;
    // Only the first row may have changed this user: the description is "Night", the flags fell
    // from 1 to 0, and the refused rows added no group and no long text.
    EXPECT_EQ(Send("GET", opPath, admin).body,
              "{\"username\":\"op\",\"desc\":\"Night\",\"id\":" + std::to_string(op) +
                  ",\"typeAndFlags\":0,\"permissionId\":300,\"permissions\":" +
                  std::to_string(LookupPermissionSet(300)) + ",\"groups\":[" + opsText + "]}");
    // The request sent flags of 1, yet the record still shows 5, which is 4 + 1: the bit of value
    // 4 survived while the new description was stored.
    EXPECT_NE(Send("GET", "/api/users/1", admin).body.find("\"desc\":\"Chief\",\"id\":1,\"typeAndFlags\":5,"),
              std::string::npos);
    EXPECT_FALSE(Login("op", "Op-pw-1").empty()) << "the password stayed";

    // With setPassword true the password is replaced, so the old one must fail and the new one
    // must work.
    EXPECT_EQ(Send("PUT", opPath, admin, "{\"username\":\"op\",\"setPassword\":true,\"password\":\"New-pw-2\",\"groups\":[" +
                                             opsText + "]}")
                  .body,
              "{\"status\":\"ok\"}");
    EXPECT_TRUE(Login("op", "Op-pw-1").empty());
    EXPECT_FALSE(Login("op", "New-pw-2").empty());
    EXPECT_TRUE(sink->waitForText("admin(127.0.0.1) updated user <op>"));

    // The user is deleted before its group, so the group has no member left from this test when
    // its turn comes.
    EXPECT_EQ(Send("DELETE", opPath, admin).body, "{\"status\":\"ok\"}");
    EXPECT_EQ(Send("GET", opPath, admin).status, 404);
    EXPECT_EQ(Send("DELETE", "/api/groups/" + opsText, admin).body, "{\"status\":\"ok\"}");
    // The audit line for a deleted group carries its id, unlike the update line above, which
    // carries the user's name.
    EXPECT_TRUE(sink->waitForText("admin(127.0.0.1) deleted group <" + opsText + ">"));
}

// An operator manages ordinary users and groups, but nothing that has or
// would get the administrator set, itself included.
TEST_F(UsersTest, AnOperatorCannotReachTheAdministratorSet) {
    const std::string ops =
        std::to_string(CreatedId(Send("POST", "/api/groups", admin, "{\"name\":\"ops\",\"permissionId\":300}")));
    const std::string op = std::to_string(CreatedId(Send(
        "POST", "/api/users", admin, "{\"username\":\"op\",\"password\":\"Op-pw-1\",\"groups\":[" + ops + "]}")));
    // CreatedId turns a failed create into 0, so the text "0" marks a failure.
    ASSERT_NE(op, "0");
    // The rows below run in this session, while the checks after them use the administrator's.
    const std::string operatorCookie = Login("op", "Op-pw-1");
    ASSERT_FALSE(operatorCookie.empty());

    const std::string groupRefused =
        "{\"status\":\"error\",\"message\":\"Insufficient privileges to create or modify an administrator group\"}";
    const std::string userRefused =
        "{\"status\":\"error\",\"message\":\"Insufficient privileges to create or modify an administrator user\"}";
    // The rows cover both directions: gaining the administrator set and taking it from those who
    // have it. One row sends id 1 in the body to the operator's own path, so a body cannot
    // redirect a change to another record. The last two rows show that ordinary groups and users
    // can still be created, so the refusals are not a general ban.
    struct Case {
        const char* what;
        std::string method, path, body, reply;
        const char* audit;  // nullptr: no audit line checked
    } cases[] = {
        {"create an administrator group", "POST", "/api/groups", "{\"name\":\"root2\",\"permissionId\":500}",
         groupRefused, "insufficient privileges to create administrator group <root2>"},
        {"raise its own group", "PUT", "/api/groups/" + ops, "{\"name\":\"ops\",\"permissionId\":500}", groupRefused,
         "insufficient privileges to grant administrator to group <ops>"},
        {"lower the administrator group", "PUT", "/api/groups/1", "{\"name\":\"admin\",\"permissionId\":300}",
         groupRefused, "insufficient privileges to remove administrator from group <admin>"},
        {"delete the administrator group", "DELETE", "/api/groups/1", "", "{\"status\":\"error\"}",
         "insufficient privileges to delete administrator group <admin>"},
        {"create an administrator", "POST", "/api/users", "{\"username\":\"boss\",\"password\":\"Pw-12\",\"groups\":[1]}",
         userRefused, "has insufficient privileges to create administrator user <boss>"},
        {"join the administrator group", "PUT", "/api/users/" + op, "{\"username\":\"op\",\"groups\":[" + ops + ",1]}",
         userRefused, "has insufficient privileges to grant administrator to user <op>"},
        {"join it through the body's id", "PUT", "/api/users/" + op, "{\"id\":1,\"username\":\"admin\",\"groups\":[1]}",
         userRefused, "has insufficient privileges to update administrator user <admin>"},
        {"take the administrator's rights", "PUT", "/api/users/1", "{\"username\":\"admin\",\"groups\":[" + ops + "]}",
         userRefused, "has insufficient privileges to remove administrator from user <admin>"},
        {"delete the administrator", "DELETE", "/api/users/1", "", "{\"status\":\"error\"}",
         "has insufficient privileges to delete administrator user <admin>"},
        {"an ordinary group", "POST", "/api/groups", "{\"name\":\"watch\",\"permissionId\":100}", "", nullptr},
        {"an ordinary user", "POST", "/api/users", "{\"username\":\"eye\",\"password\":\"Pw-12\",\"groups\":[" + ops + "]}",
         "", nullptr},
    };
    for (const Case& c : cases) {
        HttpResult r = Send(c.method, c.path, operatorCookie, c.body);
        // A refusal also arrives with status 200; only the body tells it from a success.
        EXPECT_EQ(r.status, 200) << c.what;
        // An empty reply marks a create that must succeed. Its id is not known in advance, so the
        // test asks only for one that is not 0.
        if (c.reply.empty()) {
            EXPECT_NE(CreatedId(r), 0u) << c.what << ": " << r.body;
        } else {
            EXPECT_EQ(r.body, c.reply) << c.what;
        }
        if (c.audit) {
            // The prefix ties the line to the operator and its address, so a record of the
            // administrator's own requests cannot satisfy the check.
            EXPECT_TRUE(sink->waitForText(std::string("op(127.0.0.1) ") + c.audit)) << c.what;
        }
    }
    // Reads the targets back, because a refusal message alone does not prove that nothing was
    // stored. The administrator group still has set 500, and the operator and its group have not
    // gained it.
    EXPECT_EQ(Send("GET", "/api/groups/1", admin).body,
              "{\"name\":\"admin\",\"id\":1,\"typeAndFlags\":5,\"permissionId\":500,\"desc\":\"Administrators\"}");
    EXPECT_NE(Send("GET", "/api/users/" + op, admin).body.find("\"permissionId\":300,"), std::string::npos);
    EXPECT_EQ(Send("GET", "/api/groups/" + ops, admin).body.find("\"permissionId\":500"), std::string::npos);
}

// An empty or missing importIds list is refused with 400 before any import is tried. A well-formed
// list gets as far as the import and fails with 500, as the plain listing does.
TEST_F(UsersTest, RemoteUsersNeedASchemeThatListsThem) {
    struct Case {
        std::string method, body;
        int status;
    } cases[] = {
        {"GET", "", 500},
        {"POST", "{\"importIds\":[]}", 400},
        {"POST", "{\"other\":[1000001]}", 400},
        {"POST", "{\"importIds\":[1000001]}", 500},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Send(c.method, "/api/users/remote", admin, c.body).status, c.status) << c.method << " " << c.body;
    // The number in the log line matches the single id in the last row; the rows refused with 400
    // had no id to count.
    EXPECT_TRUE(sink->waitForText("admin(127.0.0.1) failed to import <1> users"));
}

}  // namespace
