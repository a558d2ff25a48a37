// radius_test.cpp - the RADIUS scheme against a real freeradius server that
// the test starts on a free loopback port with a configuration of its own,
// and against a server that never answers.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "log_sink.h"
#include "muren_fixture.h"
#include "radius_server.h"
#include "tavix.h"

using namespace murentest;

namespace {

// The same text goes into the server's configuration, through RadiusServer, and into the
// radiusSecret property in UseRadius; a mismatch would break the accepted logins. The tests also
// search the log for it, so it has to be a text that would not turn up in a record by chance.
constexpr const char* kSecret = "t3st-Secret.9";

using tavixtest::BindLoopbackUdp;

// freeradius with the test's shared secret.
class RadiusServer : public tavixtest::RadiusServer {
public:
    RadiusServer(const std::string& dir, const std::string& users) : tavixtest::RadiusServer(dir, users, kSecret) {}
};

// Adds a log sink to the fresh root and handle of MurenTest. The sink is a member, so it exists
// before SetUp runs and before the first login is tried.
class RadiusTest : public MurenTest {
protected:
    void SetUp() override {
        MurenTest::SetUp();
        ASSERT_EQ(InitializeLog("muren_test", nullptr), 1);
    }

    // Points the handle at a RADIUS server on loopback. The settings go into the configuration
    // file first because ReloadAuthApiConfig takes no configuration argument and applies what was
    // written there. A defaultGroup of 0 means no default group; timeout is in seconds, passed as
    // text like the other properties.
    void UseRadius(uint16_t port, int32_t defaultGroup, const char* timeout = "3") {
        AuthCfg cfg;
        InitAuthCfgDefaults(&cfg);
        ASSERT_EQ(SetAuthCfgProperty(&cfg, "scheme", "RADIUS"), 1);
        ASSERT_EQ(SetAuthCfgProperty(&cfg, "radiusServer", "127.0.0.1"), 1);
        ASSERT_EQ(SetAuthCfgProperty(&cfg, "radiusPort", std::to_string(port).c_str()), 1);
        ASSERT_EQ(SetAuthCfgProperty(&cfg, "radiusSecret", kSecret), 1);
        ASSERT_EQ(SetAuthCfgProperty(&cfg, "radiusTimeout", timeout), 1);
        cfg.defaultUserGroup = defaultGroup;
        ASSERT_EQ(WriteAuthCfgFile(&cfg, nullptr), 1);
        ASSERT_EQ(ReloadAuthApiConfig(&api), 1);
    }

    // Collects copies of the listed users, local ones for 1 and remote ones for 0. The callback
    // captures nothing so that it converts to a plain function pointer; the vector travels through
    // ctx, and returning 1 keeps the iteration going.
    std::vector<AuthUser> Users(int local) {
        std::vector<AuthUser> users;
        EXPECT_EQ(IterateUsers(&api, local, [](void* ctx, const AuthUser* u) {
            static_cast<std::vector<AuthUser>*>(ctx)->push_back(*u);
            return 1;
        }, &users), 1);
        return users;
    }

    tavixtest::LogSink sink;
};

TEST_F(RadiusTest, LoginAcceptedAndRefusedRememberedUsersImported) {
    root.makeDir("/radius");
    RadiusServer server(root.path("/radius"),
                        "alice Cleartext-Password := \"wonderland\"\n"
                        "bob Cleartext-Password := \"builder\"\n"
                        "carol Cleartext-Password := \"carol-on-server\"\n");
    ASSERT_TRUE(server.found()) << "freeradius is not installed (scripts/install-packages installs it)";
    ASSERT_TRUE(server.running()) << server.log();
    int32_t ops = AddGroup("ops", PERMISSION_ID_OPERATOR);
    ASSERT_NE(ops, 0);
    // A local user marked remote is checked by the server, never locally.
    AuthUser carol = MakeUser("carol", {ops}, AUTH_USER_STANDARD | AUTH_USER_REMOTE);
    ASSERT_EQ(CreateUser(&api, &carol, ""), 1);

    // Without a default group a user the server accepts has no rights: the
    // login is refused, but the user is remembered.
    UseRadius(server.port(), 0);
    EXPECT_EQ(AuthenticateUser(&api, "bob", "builder", nullptr, nullptr), 0);
    // The refused login still left one record in the remote list. It is bob, which is why he comes
    // before alice in the list further down.
    ASSERT_EQ(Users(0).size(), 1u);

    // The same server again, now with ops as default group. Accepted users who are not local get
    // their rights from this group, so bob's login in the last case succeeds where it failed
    // above.
    UseRadius(server.port(), ops);
    struct Case {
        const char* name;
        const char* password;
        int result;
        int32_t set;
    } cases[] = {
        {"alice", "wonderland", 1, PERMISSION_ID_OPERATOR},
        {"alice", "wonderlanD", 0, 0},
        {"nobody", "wonderland", 0, 0},
        {"carol", "carol-on-server", 1, PERMISSION_ID_OPERATOR},
        {"carol", "pw-of-user", 0, 0},
        {kAdminName, kAdminPassword, 1, PERMISSION_ID_ADMINISTRATOR},  // protected: always local
        {kAdminName, "wonderland", 0, 0},
        {"bob", "builder", 1, PERMISSION_ID_OPERATOR},
    };
    // The permission set and the record are compared only after an accepted login. Carol's two
    // cases show where her password is checked: the server's text is accepted although her local
    // record was created with an empty one.
    for (const Case& c : cases) {
        AuthUser user{};
        int32_t set = 0;
        EXPECT_EQ(AuthenticateUser(&api, c.name, c.password, &user, &set), c.result) << c.name << "/" << c.password;
        if (c.result) {
            EXPECT_EQ(set, c.set) << c.name;
            EXPECT_STREQ(user.name, c.name);
        }
    }

    // The server cannot list its users: those it accepted are the remote list.
    EXPECT_EQ(api.remoteUserListing, 1u);
    std::vector<AuthUser> remote = Users(0);
    // Two users, not three: carol logged in through the server as well, but she has a local record
    // and so does not join the remote list. The order is that of first acceptance, bob before
    // alice.
    ASSERT_EQ(remote.size(), 2u);
    EXPECT_STREQ(remote[0].name, "bob");
    EXPECT_STREQ(remote[1].name, "alice");
    for (const AuthUser& u : remote) {
        EXPECT_GE(u.id, AUTH_REMOTE_USER_ID_BASE);
        EXPECT_TRUE(u.flags & AUTH_USER_REMOTE);
        ASSERT_EQ(u.groupCount, 1u);
        // Bob was first remembered while there was no default group, yet he is listed with ops
        // now.
        EXPECT_EQ(u.groupIds[0], ops);
    }
    int32_t set = 0;
    AuthUser found{};
    ASSERT_EQ(LookupUserByName(&api, "alice", &found, &set), 1);
    EXPECT_EQ(found.id, remote[1].id);
    EXPECT_EQ(set, PERMISSION_ID_OPERATOR);

    uint32_t imported = 0;
    // One known id and one that nobody has. The unknown id is passed over without failing the
    // call, so the count is 1 and not 2.
    int32_t ids[] = {remote[1].id, 4242};
    ASSERT_EQ(ImportRemoteUsers(&api, ids, 2, AUTH_USER_STANDARD | AUTH_USER_REMOTE, &imported), 1);
    EXPECT_EQ(imported, 1u);
    // A null list with count 0 asks for the remaining remote users. The protected flag is passed
    // on purpose: bob's flags are compared below and hold only AUTH_USER_REMOTE, so an import
    // cannot protect a user.
    ASSERT_EQ(ImportRemoteUsers(&api, nullptr, 0, AUTH_USER_REMOTE | AUTH_USER_PROTECTED, &imported), 1);
    EXPECT_EQ(imported, 1u) << "alice is local now; bob is left";
    ASSERT_EQ(ImportRemoteUsers(&api, nullptr, 0, AUTH_USER_REMOTE, &imported), 1);
    EXPECT_EQ(imported, 0u);
    AuthUser alice{}, bob{};
    ASSERT_EQ(LookupUserByName(&api, "alice", &alice, nullptr), 1);
    ASSERT_EQ(LookupUserByName(&api, "bob", &bob, nullptr), 1);
    EXPECT_LT(alice.id, AUTH_REMOTE_USER_ID_BASE);
    EXPECT_EQ(alice.flags, static_cast<uint32_t>(AUTH_USER_STANDARD | AUTH_USER_REMOTE));
    EXPECT_EQ(bob.flags, static_cast<uint32_t>(AUTH_USER_REMOTE));
    // The import brings no password along. Alice keeps the remote flag, so her next login still
    // goes to the server, but it now returns the id of her local record.
    EXPECT_EQ(alice.passwordHash[0], '\0');
    AuthUser user{};
    ASSERT_EQ(AuthenticateUser(&api, "alice", "wonderland", &user, nullptr), 1);
    EXPECT_EQ(user.id, alice.id);

    // Back to Local: remote users cannot log in and are not listed.
    AuthCfg cfg;
    ASSERT_EQ(ReadAuthCfgFile(&cfg, nullptr), 1);
    ASSERT_EQ(SetAuthCfgProperty(&cfg, "scheme", "Local"), 1);
    ASSERT_EQ(WriteAuthCfgFile(&cfg, nullptr), 1);
    ASSERT_EQ(ReloadAuthApiConfig(&api), 1);
    EXPECT_EQ(AuthenticateUser(&api, "alice", "wonderland", nullptr, nullptr), 0);
    // This is the id bob had in the remote list, not that of his imported record, and it stops
    // resolving once the scheme is Local.
    EXPECT_EQ(LookupUserById(&api, remote[0].id, nullptr, nullptr), 0);
    EXPECT_EQ(api.remoteUserListing, 0u);

    server.stop();
    // Neither the shared secret nor the password of an accepted login may show up in a log record,
    // whatever the outcome of the logins above.
    for (const tavixtest::LoggedRecord& r : sink.records()) {
        EXPECT_EQ(r.text().find(kSecret), std::string::npos) << r.text();
        EXPECT_EQ(r.text().find("wonderland"), std::string::npos) << r.text();
    }
}

TEST_F(RadiusTest, ServerThatDoesNotAnswerWithinTheTimeOut) {
    uint16_t port = 0;
    // A bound socket that nobody reads: the request is queued there and no reply comes back. The
    // call also fills in port, which UseRadius needs.
    int silent = BindLoopbackUdp(port);
    ASSERT_GE(silent, 0);
    int32_t ops = AddGroup("ops", PERMISSION_ID_OPERATOR);
    UseRadius(port, ops, "1");

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(AuthenticateUser(&api, "alice", "wonderland", nullptr, nullptr), 0);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The lower bound shows that the login waited for about the configured second instead of
    // failing at once; the upper bound leaves room for a slow machine but not for an open-ended
    // wait.
    EXPECT_GE(seconds, 0.9);
    EXPECT_LT(seconds, 3.5);
    // The request did reach the silent port.
    char buffer[4096];
    // MSG_DONTWAIT makes recv return -1 when no datagram is queued, so a request that was not sent
    // fails the check instead of hanging the test.
    EXPECT_GT(recv(silent, buffer, sizeof buffer, MSG_DONTWAIT), 0);
    close(silent);

    EXPECT_TRUE(sink.waitForText("did not answer"));
    EXPECT_EQ(Users(0).size(), 0u) << "nobody was accepted";
    // Local accounts still work while the server is away.
    EXPECT_EQ(AuthenticateUser(&api, kAdminName, kAdminPassword, nullptr, nullptr), 1);
    for (const tavixtest::LoggedRecord& r : sink.records())
        EXPECT_EQ(r.text().find(kSecret), std::string::npos) << r.text();
}

}  // namespace
