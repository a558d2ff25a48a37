// session_trust_test.cpp - what a web session may be trusted with, behind
// the appliance's nginx on the real daemon and authentication files: no log
// line or reply hands out a session id, a session ends with its user's
// rights, the backup is the administrator's, and one user cannot fill the
// session table.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "session_fingerprint.h"
#include "text_format.h"
#include "veltro_root.h"

using namespace tavixtest;

namespace {

// The session id of a cookie header line.
std::string IdOf(const std::string& cookie) { return cookie.substr(cookie.find('=') + 1); }

// The id is cut out first, so the fingerprint is taken over the text after the first "=" and not
// over the cookie's name. Text without a "=" would be used whole, since npos + 1 wraps to 0.
std::string FingerprintOf(const std::string& cookie) { return SessionFingerprintOf(IdOf(cookie)); }

// A log line of the session table, with the session's fingerprint.
std::string Ended(const std::string& cookie, const std::string& user, const char* reason) {
    return TextFormat(SESSION_MSG_ENDED, FingerprintOf(cookie).c_str(), user.c_str(), reason);
}

// Adds to the appliance a second way to its authentication files: the tests can change users
// through the library in this process, while the service under test runs on the same files and has
// to notice the change by itself.
class SessionTrustTest : public VeltroAppliance {
protected:
    // Closes the library only if Library() opened it, and does so before the base class takes down
    // the appliance whose files it works on.
    void TearDown() override {
        if (auth.initialized) DestroyAuthApi(&auth);
        VeltroAppliance::TearDown();
    }
    // The authentication library in this process, as the shell uses it.
    AuthApi* Library() {
        // Opened on first use, so tests that need no library never touch it. The check is an
        // EXPECT because gtest's ASSERT macros return without a value and do not compile in a
        // function that returns one.
        if (!auth.initialized) {
            EXPECT_EQ(InitializeAuthApi(&auth), 1);
        }
        return &auth;
    }
    // Returns 0 for a name that is not stored; the tests use that 0 as proof that no such user was
    // made.
    int32_t UserId(const std::string& name) {
        AuthUser user{};
        return LookupUserByName(Library(), name.c_str(), &user, nullptr) ? user.id : 0;
    }
    // Asks the service itself, so the question is also a use of the session: calling this on
    // several cookies sets the order in which they count as least recently used. The table test
    // below depends on that.
    bool SessionAlive(const std::string& cookie) {
        return Request("GET", "/api/login", cookie).body.find("\"session\":true") != std::string::npos;
    }
    // Has to give the password that SessionOfNewUser set for the same name, for example "Pw-op1"
    // for "op", or the later log-ins of these users fail.
    std::string Password(const std::string& name) { return "Pw-" + name + "1"; }

    // The empty braces zero the struct, so "initialized" is false until Library() has run; both
    // Library() and TearDown() decide by it.
    AuthApi auth{};
};

TEST_F(SessionTrustTest, NoLogLineOrReplyCarriesASessionId) {
    const std::string op = SessionOfNewUser("op", 300);
    const std::string eye = SessionOfNewUser("eye", 100);
    ASSERT_FALSE(op.empty());
    ASSERT_FALSE(eye.empty());
    // Sent as a plain request, not through Login(), because the reply's body is itself examined at
    // the end.
    HttpResult login = Request("POST", "/api/login", {}, "{\"username\":\"op\",\"password\":\"" + Password("op") + "\"}");
    ASSERT_EQ(login.status, 200);
    // The first 32 characters of Set-Cookie must be exactly the cookie's name and id. With a wrong
    // cut, the searches for the id would find nothing and prove nothing; the wait for this
    // session's creation line below would then fail and show it.
    const std::string second = "Cookie: " + HeaderValue(login.headers, "Set-Cookie").substr(0, 32);
    // Gives the subscription replies below an entry that belongs to op's session.
    ASSERT_EQ(Request("POST", "/api/subscriptions", op, "{\"clientId\":5,\"alerts\":true}").status, 200);
    const std::vector<std::string> cookies = {admin, op, eye, second};

    // One session is ended so that the log holds the lines of a log-out as well as those of
    // log-ins.
    EXPECT_EQ(Request("DELETE", "/api/login", second).status, 200);
    // Log lines arrive some time after the reply. The records are gone through only once below, so
    // the test first waits until the ones it cares about are in.
    ASSERT_TRUE(sink->waitForText("User logged out via web interface"));
    // The first pair spells out its type, and the braced ones after it take theirs from it. "op"
    // stands twice because it had two sessions.
    for (const auto& [name, cookie] : {std::pair<std::string, std::string>{"admin", admin}, {"op", op}, {"eye", eye},
                                       {"op", second}})
        EXPECT_TRUE(sink->waitForText(TextFormat(SESSION_MSG_CREATED, FingerprintOf(cookie).c_str(), name.c_str())))
            << name;
    // What the log daemon would have written: every line, read back below
    // by the operator.
    std::string log;
    for (const LoggedRecord& record : sink->records()) {
        log += record.text() + "\n";
        for (const std::string& cookie : cookies)
            EXPECT_EQ(record.text().find(IdOf(cookie)), std::string::npos) << record.text();
    }
    // Must be in place before the requests below, as the current log is one of the replies that
    // are searched.
    root->writeFile("/var/log/oxlog", log);

    struct Case {
        const char* what;
        std::string method, path, cookie;
    } replies[] = {
        {"the session state", "GET", "/api/login", op},
        {"a subscription", "GET", "/api/subscriptions/5", op},
        {"the subscriptions", "GET", "/api/subscriptions", op},
        {"the current log", "GET", "/api/logs/current", op},
    };
    for (const Case& c : replies) {
        HttpResult r = Request(c.method, c.path, c.cookie);
        EXPECT_EQ(r.status, 200) << c.what;
        // An empty body would pass the search for ids without showing anything.
        EXPECT_FALSE(r.body.empty()) << c.what;
        // Searched for the ids of all four sessions, not just the caller's: the log holds lines
        // about other users too.
        for (const std::string& cookie : cookies) EXPECT_EQ(r.body.find(IdOf(cookie)), std::string::npos) << c.what;
    }
    EXPECT_NE(Request("GET", "/api/subscriptions/5", op).body.find("\"sessionId\":\"" + FingerprintOf(op) + "\""),
              std::string::npos)
        << "named by its fingerprint";
    EXPECT_NE(Request("GET", "/api/logs/current", op).body.find(TextFormat(SESSION_MSG_CREATED, FingerprintOf(admin).c_str(), "admin")),
              std::string::npos)
        << "the log read back is the one written";
    // The Set-Cookie header has to carry the id, so only the body is searched.
    EXPECT_EQ(login.body.find(IdOf(second)), std::string::npos) << "the log-in's body";

}

// Each row changes what a user may do, through the service or from another
// process as the shell does; the user's open session ends at its next
// request and its cookie gets no further.
TEST_F(SessionTrustTest, ASessionEndsWhenItsUserLosesOrChangesItsRights) {
    // "set" is the permission set the user starts with, and "change" gets the user's name and the
    // ids of the user and its group as text, ready to be put into a path or a JSON body.
    struct Case {
        const char* name;
        uint32_t set;
        const char* reason;
        std::function<void(const std::string& name, const std::string& userId, const std::string& groupId)> change;
    };
    // Checks the change itself, so that a refused change is reported here and not as a session
    // that failed to end.
    auto send = [this](const std::string& method, const std::string& path, const std::string& body) {
        HttpResult r = Send(method, path, body);
        EXPECT_NE(r.body.find("\"ok\""), std::string::npos) << method << " " << path << " " << body << ": " << r.body;
    };
    // Used by the rows that move a user and by the attempt to create one below. CreatedId gives 0
    // when no group was made.
    const std::string lowGroup = std::to_string(CreatedId(Send("POST", "/api/groups", "{\"name\":\"low\",\"permissionId\":100}")));
    ASSERT_NE(lowGroup, "0");
    const Case cases[] = {
        {"deleted", 300, SESSION_END_USER_DELETED,
         [&](auto&, auto& user, auto&) { send("DELETE", "/api/users/" + user, ""); }},
        {"disabled", 300, SESSION_END_LOGIN_DISABLED,
         [&](auto& name, auto& user, auto& group) {
             // The group stays the same, so the session can end only for the disabled log-in and
             // not for a changed set.
             send("PUT", "/api/users/" + user,
                  "{\"username\":\"" + name + "\",\"typeAndFlags\":32,\"groups\":[" + group + "]}");
         }},
        {"moved", 300, SESSION_END_SET_CHANGED,
         [&](auto& name, auto& user, auto&) {
             // The set falls from 300 to 100 by moving the user; its old group is not changed.
             send("PUT", "/api/users/" + user, "{\"username\":\"" + name + "\",\"groups\":[" + lowGroup + "]}");
         }},
        {"lowered", 300, SESSION_END_SET_CHANGED,
         [&](auto& name, auto&, auto& group) {
             // The same fall from 300 to 100, but in the group: the user's own record is not
             // written at all.
             send("PUT", "/api/groups/" + group, "{\"name\":\"" + name + "s\",\"permissionId\":100}");
         }},
        {"raised", 100, SESSION_END_SET_CHANGED,
         [&](auto& name, auto&, auto& group) {
             // Gaining rights ends the session too, here from 100 to 300; the user has to log in
             // again to use them.
             send("PUT", "/api/groups/" + group, "{\"name\":\"" + name + "s\",\"permissionId\":300}");
         }},
        {"groupoff", 300, SESSION_END_LOGIN_DISABLED,
         [&](auto& name, auto&, auto& group) {
             // The permission set stays at 300 and the user's record is untouched, so the flags of
             // the group alone must end the session.
             send("PUT", "/api/groups/" + group, "{\"name\":\"" + name + "s\",\"typeAndFlags\":16,\"permissionId\":300}");
         }},
        {"shelldel", 300, SESSION_END_USER_DELETED,
         [&](auto&, auto& user, auto&) { EXPECT_EQ(DeleteUser(Library(), std::stoi(user)), 1); }},
        {"shellmove", 300, SESSION_END_SET_CHANGED,
         [&](auto& name, auto&, auto&) {
             // Reads the whole record, changes one group id and writes it back, so the other
             // fields keep their values. A failed ASSERT leaves only this lambda, not the test.
             AuthUser record{};
             ASSERT_EQ(LookupUserByName(Library(), name.c_str(), &record, nullptr), 1);
             record.groupIds[0] = std::stoi(lowGroup);
             EXPECT_EQ(UpdateUser(Library(), &record), 1);
         }},
    };
    for (const Case& c : cases) {
        unsigned group = 0;
        const std::string cookie = SessionOfNewUser(c.name, c.set, &group);
        ASSERT_FALSE(cookie.empty()) << c.name;
        // Looked up before the change, because a deleted user can no longer be found by name.
        const std::string user = std::to_string(UserId(c.name));
        // Without this, a session that never worked would pass the refusals below.
        ASSERT_TRUE(SessionAlive(cookie)) << c.name;
        c.change(c.name, user, std::to_string(group));

        EXPECT_EQ(Request("GET", "/api/filters", cookie).status, 403) << c.name;
        const std::string made = std::string(c.name) + "x";
        EXPECT_EQ(Request("POST", "/api/users", cookie,
                          "{\"username\":\"" + made + "\",\"password\":\"Pw-12345\",\"groups\":[" + lowGroup + "]}")
                      .status,
                  403)
            << c.name;
        // Asked of the stored files through the library, not of the service whose reply is in
        // question.
        EXPECT_EQ(UserId(made), 0) << c.name << ": nothing was stored";
        EXPECT_FALSE(SessionAlive(cookie)) << c.name;
        EXPECT_TRUE(sink->waitForText(Ended(cookie, c.name, c.reason)))
            << c.name;
        EXPECT_EQ(Send("GET", "/api/users").status, 200) << c.name << ": other sessions go on";
    }
}

TEST_F(SessionTrustTest, OnlyTheAdministratorSetDownloadsTheBackup) {
    struct Case {
        const char* who;
        std::string cookie;
        int status;
    } cases[] = {
        {"no session", "", 403},
        {"a monitor", SessionOfNewUser("eye", 100), 403},
        {"an operator", SessionOfNewUser("op", 300), 403},
        {"an administrator", SessionOfNewUser("boss", 500), 200},
        {"the first administrator", admin, 200},
    };
    for (const Case& c : cases) {
        HttpResult r = Request("GET", "/api/backup", c.cookie);
        EXPECT_EQ(r.status, c.status) << c.who;
        // The marker is 20 characters long. The size is tested first because size() - 20 would
        // wrap on a shorter body and substr would throw.
        const bool archive = r.body.size() > 20 && r.body.substr(r.body.size() - 20) == "type:config-file v1 ";
        // Compared both ways: a permitted reply must be an archive, and a refused one must not
        // carry an archive beside its 403.
        EXPECT_EQ(archive, c.status == 200) << c.who;
    }
}

// A user holds at most 4 sessions; a full table gives way to a log-in of a
// higher set and refuses one of the same or a lower set.
TEST_F(SessionTrustTest, OneUserCannotFillTheSessionTable) {
    // Created now, while there is room, and logged out again: the user exists but holds no session
    // when the table is full.
    const std::string late = SessionOfNewUser("late", 100);
    ASSERT_FALSE(late.empty());
    ASSERT_EQ(Request("DELETE", "/api/login", late).status, 200) << "a monitor that logs in later";
    ASSERT_FALSE(SessionOfNewUser("eye", 100).empty());
    std::vector<std::string> eye;
    // Every log-in must succeed, so at the limit a user's oldest session gives way and the new one
    // is not refused.
    for (int i = 0; i < 14; ++i) {
        eye.push_back(Login("eye", Password("eye")));
        ASSERT_FALSE(eye.back().empty()) << "log-in " << i;
    }
    // Of the 14 cookies those at 10 to 13 are left. Asking in this order also makes 10 the least
    // recently used of them.
    for (size_t i = 0; i < eye.size(); ++i) EXPECT_EQ(SessionAlive(eye[i]), i >= eye.size() - 4) << i;
    EXPECT_TRUE(sink->waitForText(Ended(eye[0], "eye", SESSION_END_USER_LIMIT)));
    const std::string admin2 = Login("admin", kAdminPassword);
    EXPECT_FALSE(admin2.empty()) << "the administrator still logs in";

    // Fill the table: the administrator 2, "eye" 4 (10 used first, then 11,
    // then 12 and 13), two more monitors with 4 each, an operator with 2.
    ASSERT_TRUE(SessionAlive(eye[11]));
    ASSERT_TRUE(SessionAlive(eye[12]));
    ASSERT_TRUE(SessionAlive(eye[13]));
    std::vector<std::string> others;
    // Eight sessions here and two of "op" below, with the administrator's 2 and the 4 of "eye",
    // make 16.
    for (const char* name : {"eye2", "eye3"}) {
        others.push_back(SessionOfNewUser(name, 100));
        for (int i = 0; i < 3; ++i) others.push_back(Login(name, Password(name)));
    }
    // "op" stays below its limit of 4, so its next log-in cannot make room by ending a session of
    // its own.
    others.push_back(SessionOfNewUser("op", 300));
    others.push_back(Login("op", Password("op")));
    for (const std::string& cookie : others) ASSERT_FALSE(cookie.empty());

    // The rows build on each other: the second ends eye[10] and takes its place, which leaves the
    // table full and eye[11] the oldest monitor session for the third.
    struct Case {
        const char* what;
        const char* name;
        int status;
        std::string ends;  // the cookie that gives way, "" none
    } cases[] = {
        {"a monitor finds only its own set or higher", "late", 503, ""},
        {"a fifth session of a monitor ends its own least recently used", "eye", 200, eye[10]},
        {"an operator displaces the least recently used monitor", "op", 200, eye[11]},
    };
    for (const Case& c : cases) {
        HttpResult r = Request("POST", "/api/login", {},
                               std::string("{\"username\":\"") + c.name + "\",\"password\":\"" + Password(c.name) + "\"}");
        EXPECT_EQ(r.status, c.status) << c.what;
        // Only the session that should be gone is asked about here; asking about a living one
        // would count as a use and change which gives way next.
        if (!c.ends.empty()) {
            EXPECT_FALSE(SessionAlive(c.ends)) << c.what;
        }
    }
    EXPECT_TRUE(sink->waitForText(Ended(eye[11], "eye", SESSION_END_HIGHER_SET)));
    // admin2 was last used before eye[11] and is still there: the lower set gives way first, and
    // age decides only within it.
    for (const std::string& cookie : {admin, admin2, eye[12], eye[13]}) EXPECT_TRUE(SessionAlive(cookie));
    for (const std::string& cookie : others) EXPECT_TRUE(SessionAlive(cookie));
}

}  // namespace
