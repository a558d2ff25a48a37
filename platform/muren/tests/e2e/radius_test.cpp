// radius_test.cpp - the RADIUS scheme against a real freeradius server that
// the test starts on a free loopback port with a configuration of its own,
// and against a server that never answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <vector>

#include "child_process.h"
#include "log_sink.h"
#include "muren_fixture.h"
#include "tavix.h"

using namespace murentest;

namespace {

constexpr const char* kSecret = "t3st-Secret.9";

// The server's binary; "" when it is not installed (the test then fails:
// CI installs it).
std::string FindFreeradius() {
    std::vector<std::string> dirs = {"/usr/sbin", "/usr/local/sbin", "/sbin"};
    if (const char* path = std::getenv("PATH")) {
        std::stringstream parts(path);
        for (std::string dir; std::getline(parts, dir, ':');) dirs.push_back(dir);
    }
    for (const std::string& dir : dirs)
        for (const char* name : {"freeradius", "radiusd"}) {
            std::string candidate = dir + "/" + name;
            if (access(candidate.c_str(), X_OK) == 0) return candidate;
        }
    return "";
}

// A UDP socket bound to a free loopback port; its port.
int BindLoopbackUdp(uint16_t& port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    port = ntohs(addr.sin_port);
    return fd;
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A freeradius process with a minimal configuration directory: one client
// (this host, with the shared secret), one listener on a free loopback port,
// the users file and PAP. No user or group lines: it runs as the test does.
class RadiusServer {
public:
    RadiusServer(const std::string& dir, const std::string& users) : dir_(dir) {
        binary_ = FindFreeradius();
        if (binary_.empty()) return;
        std::ofstream(dir_ + "/users") << users;
        for (int attempt = 0; attempt < 3 && pid_ < 0; ++attempt) start();
    }
    ~RadiusServer() { stop(); }

    bool found() const { return !binary_.empty(); }
    bool running() const { return pid_ > 0; }
    uint16_t port() const { return port_; }
    std::string log() const { return ReadText(dir_ + "/radiusd.out"); }

    void stop() {
        tavixtest::StopChild(pid_);
        pid_ = -1;
    }

private:
    void start() {
        int probe = BindLoopbackUdp(port_);
        if (probe < 0) return;
        close(probe);
        std::ofstream(dir_ + "/radiusd.conf")
            << "prefix = /usr\n"
            << "raddbdir = " << dir_ << "\nconfdir = " << dir_ << "\nlogdir = " << dir_ << "\nrun_dir = " << dir_
            << "\nlibdir = /usr/lib/freeradius\ndictdir = /usr/share/freeradius\n"
            << "pidfile = " << dir_ << "/radiusd.pid\n"
            << "max_request_time = 5\n"
            << "log {\n  destination = stdout\n}\n"
            << "security {\n  allow_core_dumps = no\n}\n"
            << "client tester {\n  ipaddr = 127.0.0.1\n  secret = \"" << kSecret << "\"\n}\n"
            << "modules {\n  files {\n    filename = " << dir_ << "/users\n  }\n  pap {\n  }\n}\n"
            << "server default {\n  listen {\n    type = auth\n    ipaddr = 127.0.0.1\n    port = " << port_
            << "\n  }\n  authorize {\n    files\n    pap\n  }\n  authenticate {\n    pap\n  }\n}\n";
        std::string out = dir_ + "/radiusd.out";
        pid_t pid = fork();
        if (pid == 0) {
            // The server goes with the test, even when the test dies.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 1);
            dup2(fd, 2);
            int null = open("/dev/null", O_RDONLY);
            dup2(null, 0);
            execl(binary_.c_str(), binary_.c_str(), "-f", "-l", "stdout", "-d", dir_.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        if (pid < 0) return;
        bool ready = tavixtest::WaitUntil(
            [&] {
                if (waitpid(pid, nullptr, WNOHANG) == pid) return true;
                return ReadText(out).find("Ready to process requests") != std::string::npos;
            },
            std::chrono::seconds(20));
        if (ready && kill(pid, 0) == 0 && ReadText(out).find("Ready to process requests") != std::string::npos) {
            pid_ = pid;
            return;
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }

    std::string dir_;
    std::string binary_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
};

class RadiusTest : public MurenTest {
protected:
    void SetUp() override {
        MurenTest::SetUp();
        ASSERT_EQ(InitializeLog("muren_test", nullptr), 1);
    }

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
    ASSERT_EQ(Users(0).size(), 1u);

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
    ASSERT_EQ(remote.size(), 2u);
    EXPECT_STREQ(remote[0].name, "bob");
    EXPECT_STREQ(remote[1].name, "alice");
    for (const AuthUser& u : remote) {
        EXPECT_GE(u.id, AUTH_REMOTE_USER_ID_BASE);
        EXPECT_TRUE(u.flags & AUTH_USER_REMOTE);
        ASSERT_EQ(u.groupCount, 1u);
        EXPECT_EQ(u.groupIds[0], ops);
    }
    int32_t set = 0;
    AuthUser found{};
    ASSERT_EQ(LookupUserByName(&api, "alice", &found, &set), 1);
    EXPECT_EQ(found.id, remote[1].id);
    EXPECT_EQ(set, PERMISSION_ID_OPERATOR);

    uint32_t imported = 0;
    int32_t ids[] = {remote[1].id, 4242};
    ASSERT_EQ(ImportRemoteUsers(&api, ids, 2, AUTH_USER_STANDARD | AUTH_USER_REMOTE, &imported), 1);
    EXPECT_EQ(imported, 1u);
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
    EXPECT_EQ(LookupUserById(&api, remote[0].id, nullptr, nullptr), 0);
    EXPECT_EQ(api.remoteUserListing, 0u);

    server.stop();
    for (const tavixtest::LoggedRecord& r : sink.records()) {
        EXPECT_EQ(r.text().find(kSecret), std::string::npos) << r.text();
        EXPECT_EQ(r.text().find("wonderland"), std::string::npos) << r.text();
    }
}

TEST_F(RadiusTest, ServerThatDoesNotAnswerWithinTheTimeOut) {
    uint16_t port = 0;
    int silent = BindLoopbackUdp(port);
    ASSERT_GE(silent, 0);
    int32_t ops = AddGroup("ops", PERMISSION_ID_OPERATOR);
    UseRadius(port, ops, "1");

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(AuthenticateUser(&api, "alice", "wonderland", nullptr, nullptr), 0);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(seconds, 0.9);
    EXPECT_LT(seconds, 3.5);
    // The request did reach the silent port.
    char buffer[4096];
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
