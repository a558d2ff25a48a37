// Remote authentication and root access on a terminal: the RADIUS scheme
// configured against a real freeradius on a loopback port, its secret never
// shown, logged or kept in the history in clear, a remote user that logged
// in listed and imported; root access opened twice (the second password
// replaces the first) and closed, the password readable only from the block
// with the maker's private key.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "kelsh.h"
#include "radius_server.h"
#include "shell_fixture.h"
#include "test_keys.h"

namespace {

using kelshtest::kAdmin;
using tavixtest::RunTranscript;
using Step = tavixtest::TranscriptStep;

// The tests search logs, history and screen for this text, so it has to be distinctive enough not
// to turn up there by chance.
constexpr char kSecret[] = "Rad1us-Shared.9";
constexpr char kAuthHint[] = "Restart the remote authentication subsystem to apply changes when finished.";

class RemoteAuth : public kelshtest::ShellTest {
protected:
    // A failed ASSERT in the base SetUp returns only from that function, so the check is needed to
    // keep the rest from running on a half-made root. The key has to be in place before a test
    // starts its shell, and the handle is opened last.
    void SetUp() override {
        kelshtest::ShellTest::SetUp();
        if (HasFatalFailure()) return;
        keys_ = tavixtest::InstallTestPublicKey(*root_, 1024);  // the shell loads the key at its start
        ASSERT_EQ(InitializeAuthApi(&api_), 1);
    }
    // SetUp can stop before the handle is opened, hence the test of initialized. The handle is
    // released before the base class clears up its own part.
    void TearDown() override {
        if (api_.initialized) DestroyAuthApi(&api_);
        kelshtest::ShellTest::TearDown();
    }
    // Opens its own session of 160 columns, where startShell is used elsewhere, so that long
    // messages stay on one line and can be matched whole. The room is used up: the message naming
    // both missing RADIUS settings is exactly 160 characters, so a longer one would wrap and no
    // longer match.
    std::unique_ptr<tavixtest::PtySession> adminShell() {
        auto shell = std::make_unique<tavixtest::PtySession>(
            std::vector<std::string>{KELSH_PROGRAM}, 160, 24,
            std::vector<std::pair<std::string, std::string>>{{"USER", kAdmin}});
        EXPECT_TRUE(RunTranscript(*shell, {{"", "LUMORA>", true}, {"enable\r", "LUMORA#", true}}));
        return shell;
    }
    // Creates the group through the test's own handle, not through the shell. The new id is read
    // back from the record after CreateGroup, since it is not known before.
    int32_t addGroup(const char* name, int32_t set) {
        AuthGroup record{};
        record.flags = AUTH_GROUP_STANDARD;
        std::snprintf(record.name, sizeof record.name, "%s", name);
        record.permissionId = set;
        EXPECT_EQ(CreateGroup(&api_, &record), 1);
        return record.id;
    }
    // Logs a user in through the shell's credential check, as the web login
    // and SSH do: a user the server accepts is remembered.
    int login(const std::string& name, const std::string& password) {
        // The result is the exit code of a separate run of the program, 0 when the login is
        // accepted. Name and password travel as hex, so blanks or special characters in them need
        // no quoting.
        return kelshtest::RunKelsh({"-auth", kelshtest::Hex(name), kelshtest::Hex(password)}).code;
    }
    // Looks only at the records that have arrived so far, so a call means little unless the test
    // has first waited for a line logged after the text could have leaked.
    bool noLogHolds(const std::string& text) {
        const auto records = sink_->records();
        return std::none_of(records.begin(), records.end(),
                            [&](const tavixtest::LoggedRecord& r) { return r.text().find(text) != std::string::npos; });
    }

    // The private half stays with the test, which uses it to read the root password block; the
    // root directory receives the public half.
    tavixtest::TestKeyPair keys_;
    AuthApi api_{};
};

TEST_F(RemoteAuth, RadiusSchemeConfiguredAndRemoteUsersImported) {
    root_->makeDir("/radius");
    // The server gets the same secret that is later typed into the shell; with a different one the
    // logins below could not succeed.
    tavixtest::RadiusServer server(root_->path("/radius"),
                                   "alice Cleartext-Password := \"wonderland\"\n"
                                   "bob Cleartext-Password := \"builder\"\n",
                                   kSecret);
    ASSERT_TRUE(server.found()) << "freeradius is not installed (scripts/install-packages installs it)";
    ASSERT_TRUE(server.running()) << server.log();
    const int32_t ops = addGroup("ops", PERMISSION_ID_OPERATOR);
    const std::string port = std::to_string(server.port());

    auto shell = adminShell();
    // The order matters, because each step relies on the scheme and settings left by those before
    // it. Scheme names are case-sensitive, so "radius" is refused. Choosing RADIUS early stores it
    // without starting it, which is why listing and importing fail until the server and secret are
    // set and the restart has run. The refused port, host and secret follow accepted values,
    // except that the bad secret also shows that an error message masks what was typed.
    ASSERT_TRUE(RunTranscript(*shell, {
        {"show auth settings\r", "Supported authentication schemes: Local, RADIUS"},
        {"system auth modify remote scheme Kerberos\r", "Argument Error: undefined authentication scheme (Kerberos)"},
        {"system auth modify remote scheme radius\r", "Argument Error: undefined authentication scheme (radius)"},
        // Local has no settings.
        {"system auth modify remote setting radiusServer 127.0.0.1\r", "Command Error"},
        // Stored, but it cannot run without a server and a secret.
        {"system auth modify remote scheme RADIUS\r", "Command Error"},
        {"show auth remote-users\r",
         "Command Error: Listing remote users is not supported with authentication scheme (RADIUS)"},
        {"system auth modify remote import users\r",
         "Command Error: Importing remote users is not supported with authentication scheme (RADIUS)"},
        {"system auth modify remote setting radiusServer 127.0.0.1\r", kAuthHint},
        {"system auth modify remote setting radiusPort " + port + "\r", kAuthHint},
        {"system auth modify remote setting radiusPort 70000\r", "Command Error: unable to set (radiusPort=70000)"},
        {"system auth modify remote setting radiusServer \"bad host\"\r",
         "Command Error: unable to set (radiusServer=bad host)"},
        {"system auth modify remote setting colour blue\r", "Command Error: undefined setting (colour)"},
        {"system auth modify remote setting radiusSecret " + std::string(kSecret) + "\r", kAuthHint},
        {"system auth modify remote setting radiusSecret \"has blank\"\r",
         "Command Error: unable to set (radiusSecret=********)"},
        {"system auth modify remote setting radiusTimeout 3\r", kAuthHint},
        {"system auth modify remote default-group nosuch\r", "Argument Error: undefined group name: nosuch"},
        {"system auth modify remote default-group ops\r",
         "Restart the remote authentication subsystem to apply changes."},
        {"system auth restart\r", "Restarting remote authentication subsystem"},
        {"show auth settings\r", "Current authentication scheme: RADIUS"},
        {"", "LUMORA#", true},
    }));
    const std::string settings = shell->screen().text();
    // The port line must still show the accepted port, not the refused 70000, and the server line
    // the address, not "bad host". The mask has a fixed text, so it gives nothing away.
    for (const std::string& line : {"Default group: ops(" + std::to_string(ops) + ")\n",
                                    std::string("Remote authentication settings for RADIUS\n"),
                                    std::string("  radiusServer = \"127.0.0.1\"\n"),
                                    "  radiusPort = \"" + port + "\"\n",
                                    std::string("  radiusSecret = \"********\"\n")}) {
        EXPECT_NE(settings.find(line), std::string::npos) << line << "\n---\n" << settings;
    }
    // Reads the configuration directly, since the display masks the secret and could not show
    // whether the right value was stored.
    AuthCfg cfg;
    ASSERT_EQ(ReadAuthCfgFile(&cfg, nullptr), 1);
    char value[AUTH_CFG_PROPERTY_VALUE_SIZE];
    ASSERT_EQ(GetAuthCfgProperty(&cfg, "radiusSecret", value, sizeof value), 1);
    EXPECT_STREQ(value, kSecret) << "the configuration receives the real value";
    EXPECT_EQ(cfg.defaultUserGroup, ops);
    EXPECT_TRUE(sink_->waitForText("changed remote authentication setting radiusSecret = ********"));

    // alice logs in and is remembered; the shell lists and imports her.
    EXPECT_EQ(login("alice", "wonderland"), 0);
    // The login above ran in another process, so this also shows that the open shell sees users
    // remembered after it started.
    ASSERT_TRUE(RunTranscript(*shell, {
        {"show auth remote-users\r", "User(User ID)        Groups(Group ID)     Description"},
        {"", "LUMORA#", true},
    }));
    char row[128];
    // The first remembered user gets the base id. The name is padded to 20 characters plus a
    // blank, which puts the group under its heading at column 21, and the group is the default one
    // set earlier.
    std::snprintf(row, sizeof row, "%-20s (%d)", ("alice(" + std::to_string(AUTH_REMOTE_USER_ID_BASE) + ")").c_str(),
                  ops);
    EXPECT_NE(shell->screen().text().find(row), std::string::npos) << shell->screen().text();
    const std::string aliceId = std::to_string(AUTH_REMOTE_USER_ID_BASE);
    // A list that does not parse, or a second argument, is refused as a whole. A well-formed list
    // is worked through id by id: alice is imported, 4242 is unknown, so the count is 1 of 2 and
    // the reason is added.
    ASSERT_TRUE(RunTranscript(*shell, {
        {"system auth modify remote import users 1-x\r", "Argument Error: Invalid UseridList format"},
        {"system auth modify remote import users 1 2\r", "Argument Error:"},
        {"system auth modify remote import users " + aliceId + ",4242\r",
         "Imported 1 of 2 remote users\nRemote user may not exist or user name may already exist locally\n"},
    }));
    // The import makes a record with an id below the remote range, yet it keeps the remote flag
    // beside the standard one, and the default group becomes its membership.
    AuthUser alice{};
    ASSERT_EQ(LookupUserByName(&api_, "alice", &alice, nullptr), 1);
    EXPECT_LT(alice.id, AUTH_REMOTE_USER_ID_BASE) << "a local record now";
    EXPECT_EQ(alice.flags, static_cast<uint32_t>(AUTH_USER_STANDARD | AUTH_USER_REMOTE));
    ASSERT_EQ(alice.groupCount, 1u);
    EXPECT_EQ(alice.groupIds[0], ops);
    EXPECT_EQ(login("bob", "builder"), 0);
    // Without a list, the import takes the remembered users that are not yet local. Alice already
    // is, so bob alone counts, and a second run finds none left.
    ASSERT_TRUE(RunTranscript(*shell, {
        {"system auth modify remote import users\r", "Imported 1 remote users"},
        {"system auth modify remote import users\r", "Imported 0 remote users"},
        // Back to Local: remote users are neither listed nor imported.
        {"system auth modify remote scheme Local\r", "scheme Local\n\nLUMORA#"},
        {"show auth remote-users\r", "not supported with authentication scheme (Local)"},
        {"exit\r", "Session terminated"},
    }));
    // The shell has to end before the history is searched, so that the files read below are in
    // their final state.
    EXPECT_EQ(shell->waitExit(), 0);
    EXPECT_TRUE(sink_->waitForText("Authentication system restarted using scheme (Local)"));
    AuthUser bob{};
    EXPECT_EQ(LookupUserByName(&api_, "bob", &bob, nullptr), 1);

    // The secret is in no log line and no history file.
    EXPECT_TRUE(noLogHolds(kSecret));
    EXPECT_TRUE(noLogHolds("wonderland"));
    // The loop would also pass if the directory held no history at all. Requiring one masked
    // command proves that the history was really written and searched.
    bool sawMasked = false;
    for (const auto& entry : std::filesystem::directory_iterator(root_->path("/var/kelsh"))) {
        const std::string text = kelshtest::ReadFile(entry.path());
        EXPECT_EQ(text.find(kSecret), std::string::npos) << entry.path();
        if (text.find("radiusSecret ********") != std::string::npos) sawMasked = true;
    }
    EXPECT_TRUE(sawMasked) << "the history keeps the command with its value masked";
}

// A UDP port on the loopback that takes datagrams and never answers.
class SilentPort {
public:
    // Port 0 in the address lets the system pick a free port, and getsockname then tells which
    // one. A failure leaves port_ at 0, which the test checks for. The socket has to stay open:
    // datagrams to a closed port are typically answered with an error at once, and the case of a
    // server that stays silent would be lost.
    SilentPort() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port_ = ntohs(address.sin_port);
        }
    }
    ~SilentPort() {
        if (fd_ >= 0) close(fd_);
    }
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// A scheme change that cannot run says so: stored, not in use, and which
// settings it lacks; one that can run against a server that never answers
// runs, and the screen says nothing else. Each row's screen matches what
// the configuration and the running scheme then are.
TEST_F(RemoteAuth, SchemeChangeSaysWhetherTheSchemeRuns) {
    SilentPort silent;
    ASSERT_NE(silent.port(), 0);
    auto shell = adminShell();
    // Reads the file again at each call, so every row sees the scheme as its command left it.
    auto configured = [] {
        AuthCfg cfg;
        EXPECT_EQ(ReadAuthCfgFile(&cfg, nullptr), 1);
        return std::string(cfg.scheme);
    };
    struct Case {
        std::string command;
        std::string expect;
        const char* stored;  // the scheme in the configuration afterwards
        int listing;         // the running scheme lists remote users
    };
    // The rows walk the scheme from unusable to running. At first server and secret are missing,
    // then only the secret; the port is not listed as missing, so it is optional. Supplying the
    // last setting does not start the scheme, so listing stays 0. After a change to Local,
    // choosing RADIUS again finds all it needs and listing turns 1.
    const std::vector<Case> cases = {
        {"system auth modify remote scheme RADIUS",
         "Command Error: authentication scheme (RADIUS) saved but not in use, the previous scheme still runs: set "
         "radiusServer, radiusSecret, then run system auth restart",
         "RADIUS", 0},
        {"show auth settings", "Current authentication scheme: RADIUS", "RADIUS", 0},
        {"system auth modify remote setting radiusServer 127.0.0.1", kAuthHint, "RADIUS", 0},
        {"system auth modify remote scheme RADIUS",
         "the previous scheme still runs: set radiusSecret, then run system auth restart", "RADIUS", 0},
        {"system auth modify remote setting radiusPort " + std::to_string(silent.port()), kAuthHint, "RADIUS", 0},
        {"system auth modify remote setting radiusSecret " + std::string(kSecret), kAuthHint, "RADIUS", 0},
        {"system auth modify remote setting radiusTimeout 1", kAuthHint, "RADIUS", 0},
        {"system auth modify remote scheme Local", "scheme Local\n\nLUMORA#", "Local", 0},
        // Nothing answers on the port: the scheme runs all the same (it asks
        // the server at each remote login), and nothing but the prompt shows.
        {"system auth modify remote scheme RADIUS", "scheme RADIUS\n\nLUMORA#", "RADIUS", 1},
        {"show auth settings", "Current authentication scheme: RADIUS", "RADIUS", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        ASSERT_TRUE(RunTranscript(*shell, {{c.command + "\r", c.expect}, {"", "LUMORA#", true}}));
        EXPECT_EQ(configured(), c.stored);
        // The test's own handle follows the running scheme at its next call.
        IterateUsers(&api_, 0, [](void*, const AuthUser*) { return 1; }, nullptr);
        EXPECT_EQ(api_.remoteUserListing, static_cast<uint32_t>(c.listing));
    }
    EXPECT_TRUE(sink_->waitForText("Authentication system restarted using scheme (RADIUS)"));
    // A remote login waits for the silent server and is refused; the local
    // administrator still logs in.
    EXPECT_NE(login("carol", "nobody-answers"), 0);
    EXPECT_EQ(login(kAdmin, kelshtest::kAdminPassword), 0);
}

// The block between the marker lines, as the shell printed it.
std::string BlockFrom(const std::string& raw, size_t from) {
    const size_t begin = raw.find("Root Password Begin", from);
    const size_t end = raw.find("Root Password End", begin == std::string::npos ? from : begin);
    if (begin == std::string::npos || end == std::string::npos) return "";
    const size_t lineStart = raw.rfind('\n', begin);
    const size_t lineEnd = raw.find('\n', end);
    // Takes whole lines including the last newline: with line breaks at 10 and 50 it copies 40
    // characters, 11 to 50. If no newline comes before the block, rfind returns npos, and adding 1
    // wraps to 0, the start of the output. The terminal's carriage returns are then dropped, as
    // they are not part of the block.
    std::string block = raw.substr(lineStart + 1, lineEnd - lineStart);
    block.erase(std::remove(block.begin(), block.end(), '\r'), block.end());
    return block;
}

// Whether password matches the stored root hash "$p1$<iterations>$<salt>$<key>".
bool RootHashMatches(const std::string& file, const std::string& password) {
    const size_t tab = file.find('\t');
    if (file.rfind("root\t", 0) != 0 || tab == std::string::npos) return false;
    std::string hash = file.substr(tab + 1);
    hash.erase(hash.find_last_not_of("\n") + 1);
    // The search starts at 1 to skip the leading "$". In "$p1$1000$..." the separators a and b are
    // at 3 and 8, so the iterations are the four characters from 4.
    const size_t a = hash.find('$', 1);
    const size_t b = hash.find('$', a + 1);
    const size_t c = hash.find('$', b + 1);
    if (hash.rfind("$p1$", 0) != 0 || c == std::string::npos) return false;
    const int iterations = std::stoi(hash.substr(a + 1, b - a - 1));
    const std::string saltText = hash.substr(b + 1, c - b - 1);
    const std::string keyText = hash.substr(c + 1);
    unsigned char salt[64];
    unsigned char key[64];
    // EVP_DecodeBlock counts padding as decoded bytes, so the "=" signs are taken off: "c2FsdA=="
    // decodes to 6 bytes, less 2 gives the 4 of "salt". Input that is not base64 gives a negative
    // length and is refused below.
    const int saltLength = EVP_DecodeBlock(salt, reinterpret_cast<const unsigned char*>(saltText.data()),
                                           static_cast<int>(saltText.size())) -
                           static_cast<int>(std::count(saltText.begin(), saltText.end(), '='));
    const int keyLength = EVP_DecodeBlock(key, reinterpret_cast<const unsigned char*>(keyText.data()),
                                          static_cast<int>(keyText.size())) -
                          static_cast<int>(std::count(keyText.begin(), keyText.end(), '='));
    unsigned char derived[64];
    // The stored key's own length decides how many bytes are derived, so the comparison covers the
    // whole key.
    if (saltLength <= 0 || keyLength <= 0 ||
        PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, saltLength, iterations,
                          EVP_sha256(), keyLength, derived) != 1) {
        return false;
    }
    return std::equal(derived, derived + keyLength, key);
}

TEST_F(RemoteAuth, RootAccessEnabledTwiceAndDisabled) {
    LicenseSecCleanup();
    // The private key is loaded into the test process alone, for LicenseDecryptPassword below;
    // earlier key state is cleared first.
    ASSERT_EQ(LicenseSecInitFromBuffer(keys_.privatePem.data(), keys_.privatePem.size(), 1, 1), 1);
    auto shell = adminShell();
    const char* sendTo = "Send to Ostrel Solutions Inc. to allow root level access to the Lumora 1024.";
    std::string passwords[2];
    for (std::string& password : passwords) {
        // The length of the output so far marks where this round starts. Without it the second
        // round could find the first round's block and decrypt the old password again.
        const size_t from = shell->raw().size();
        ASSERT_TRUE(RunTranscript(*shell, {
            {"system auth root-access enable\r", "Root Password End"},
            {"", "LUMORA#", true},
        }));
        EXPECT_NE(shell->raw().find(std::string("\nEncrypted root access password key.\r\n") + sendTo, from),
                  std::string::npos)
            << shell->raw().substr(from);
        const std::string block = BlockFrom(shell->raw(), from);
        ASSERT_FALSE(block.empty()) << shell->raw().substr(from);
        char decrypted[256] = {};
        int error = 0;
        ASSERT_EQ(LicenseDecryptPassword(block.c_str(), decrypted, sizeof decrypted, &error), 1) << error;
        password = decrypted;
        ASSERT_EQ(password.size(), 16u);
        // Codes 33 to 126 are the printable ASCII characters without the blank, so the password
        // can be typed at a login.
        for (char c : password) EXPECT_TRUE(c >= 33 && c <= 126) << static_cast<int>(c);
        // Ties the two halves together: the password in the block is the one whose hash was stored
        // for root.
        EXPECT_TRUE(RootHashMatches(kelshtest::ReadFile(root_->path("/var/auth/root")), password));
    }
    LicenseSecCleanup();
    EXPECT_NE(passwords[0], passwords[1]);
    EXPECT_FALSE(RootHashMatches(kelshtest::ReadFile(root_->path("/var/auth/root")), passwords[0]))
        << "the second enable replaced the first password";
    // Closing is repeatable: the second disable finds no password file and still reports success.
    // The refused "enable now" comes first, so a file it created would not be noticed here.
    ASSERT_TRUE(RunTranscript(*shell, {
        {"system auth root-access enable now\r", "Argument Error:"},
        {"system auth root-access disable\r", "Disabled root user access"},
        {"system auth root-access disable\r", "Disabled root user access"},
        {"", "LUMORA#", true},
    }));
    EXPECT_NE(access(root_->path("/var/auth/root").c_str(), F_OK), 0);
    EXPECT_TRUE(sink_->waitForText("Disabled root user access"));
    // Runs after the wait for the last log line, so the records of both rounds are in. The raw
    // output is searched because it also holds text that has since left the screen.
    for (const std::string& password : passwords) {
        EXPECT_EQ(shell->raw().find(password), std::string::npos);
        EXPECT_TRUE(noLogHolds(password));
    }
}

}  // namespace
