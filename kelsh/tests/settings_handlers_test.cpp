// Handler paths that a terminal cannot reach: root access when the support
// block cannot be made or the root account cannot be removed, and the
// active network display over a status record of the test's own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "kelsh.h"
#include "temp_root.h"

namespace {

// Reads from the beginning each time, so the result is everything written to the stream so far and
// not just what is new since the last call.
std::string Contents(FILE* file) {
    std::fflush(file);
    std::rewind(file);
    std::string text;
    char buffer[4096];
    // Appends by count, so a null byte in the output would be kept. The loop ends when fread
    // delivers nothing, at the end of the file or on an error.
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
    return text;
}

// A session writing to temporary files, over the shell's command table.
class HandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A tmpfile has no name to clean up; it disappears when TearDown closes it.
        out_ = std::tmpfile();
        err_ = std::tmpfile();
        cli_ = cliCreate(g_cmdDefArray, g_nCmdDefSize, 0, nullptr, "en", nullptr, "", stdin, out_, err_);
        ASSERT_NE(cli_, nullptr);
    }
    void TearDown() override {
        // TearDown also runs after a failed SetUp, when there may be no session. The session goes
        // before the streams because it was created over them.
        if (cli_ != nullptr) cliDestroy(cli_);
        std::fclose(out_);
        std::fclose(err_);
    }
    tavixtest::TempRoot root_;
    PCLIStruct cli_ = nullptr;
    FILE* out_ = nullptr;
    FILE* err_ = nullptr;
    // Starts empty, so a test can tell that a handler returned without giving a text.
    char errText[256] = {};
};

class RootAccess : public HandlerTest {
protected:
    void SetUp() override {
        HandlerTest::SetUp();
        root_.makeDir("/var/auth");
        // The last argument makes setenv replace a value that the environment already has, so the
        // test does not depend on the caller's settings.
        setenv("MUREN_FIRST_ADMIN_USER", "admin", 1);
        setenv("MUREN_FIRST_ADMIN_PASSWORD", "first-admin-pw", 1);
        ASSERT_EQ(InitializeAuthApi(&g_authApi), 1);
        LicenseSecCleanup();  // no maker's key: the support block cannot be made
    }
    void TearDown() override {
        // Taken down in the reverse order of SetUp: first the authentication interface, then the
        // session and its streams.
        DestroyAuthApi(&g_authApi);
        HandlerTest::TearDown();
    }
    // True for whatever stands at the path, a directory as well as an account file.
    bool rootExists() {
        struct stat st {};
        return ::stat(root_.path("/var/auth/root").c_str(), &st) == 0;
    }
};

TEST_F(RootAccess, NoRootAccountIsLeftWhenTheBlockCannotBeMade) {
    // An account from before is needed here: the failed enable has to remove it as well, and
    // without it the final check would only cover the new one.
    ASSERT_EQ(CreateRootUser(&g_authApi, "earlier-password"), 1);
    ASSERT_TRUE(rootExists());
    EXPECT_EQ(cmd_sys_auth_root_access_enable(cli_, &g_cmdDefArray[0], 0, nullptr, errText, sizeof errText),
              CLI_ERR_COMMAND);
    EXPECT_STREQ(errText, "Error creating encrypted root access password key");
    EXPECT_FALSE(rootExists()) << "neither the earlier nor a new root account remains";
    // The heading and the sending instructions belong to a finished key block, so neither may
    // appear when the block could not be made.
    const std::string shown = Contents(out_);
    EXPECT_EQ(shown.find("Encrypted root access password key."), std::string::npos) << shown;
    EXPECT_EQ(shown.find("Send to"), std::string::npos) << shown;
}

// The entry inside it keeps the directory from being empty, so removing it as a directory fails
// too.
TEST_F(RootAccess, RootAccountThatCannotBeRemoved) {
    // A directory in the account file's place cannot be unlinked.
    root_.makeDir("/var/auth/root/held");
    EXPECT_EQ(cmd_sys_auth_root_access_enable(cli_, &g_cmdDefArray[0], 0, nullptr, errText, sizeof errText),
              CLI_ERR_COMMAND);
    EXPECT_STREQ(errText, "") << "enable stops at once, with no text";
    // The buffer is still empty from the call before, so the text checked next comes from disable.
    EXPECT_EQ(cmd_sys_auth_root_access_disable(cli_, &g_cmdDefArray[0], 0, nullptr, errText, sizeof errText),
              CLI_ERR_COMMAND);
    EXPECT_STREQ(errText, "Unable to disable root access");
    // The stream has collected the output of both calls, so an exact match also shows that enable
    // wrote nothing there.
    EXPECT_EQ(Contents(err_), "Unable to disable root access\n");
    EXPECT_EQ(Contents(out_), "");
}

// Family 2 adds the netmask text and family 10 the prefix length, and an empty mask or a zero
// prefix leaves the bare address. Another family, 17 here, gives an empty text even though an
// address is set.
TEST(NetworkDisplay, AddressTextsByFamily) {
    struct Case {
        uint32_t family;
        const char* address;
        const char* netmask;
        uint32_t prefix;
        const char* text;
    } cases[] = {
        {2, "10.1.2.3", "255.255.0.0", 0, "10.1.2.3 mask 255.255.0.0"},
        {2, "10.1.2.3", "", 0, "10.1.2.3"},
        {10, "2001:db8::7", "", 64, "2001:db8::7/64"},
        {10, "2001:db8::7", "", 0, "2001:db8::7"},
        {17, "aa:bb", "", 0, ""},
    };
    for (const Case& c : cases) {
        NetworkAddress entry{};
        entry.family = c.family;
        std::snprintf(entry.address, sizeof entry.address, "%s", c.address);
        std::snprintf(entry.netmask, sizeof entry.netmask, "%s", c.netmask);
        entry.prefixLength = c.prefix;
        char text[80];
        cliUtil_FormatAddressMask(&entry, text, sizeof text);
        EXPECT_STREQ(text, c.text) << c.address;
    }
}

// The IPv6 address comes first in the record and the IPv4 one second, yet the IPv4 section is
// printed first. The order of the output therefore comes from the family and not from the
// position.
TEST_F(HandlerTest, ActiveNetworkSplitsOneStatusRecordByFamily) {
    NetworkInfo info{};
    std::snprintf(info.hostname, sizeof info.hostname, "tap-7");
    // Serves addresses and DNS servers alike, as both are NetworkAddress entries. DNS entries
    // leave the mask and the prefix empty.
    auto address = [](NetworkAddress& a, uint32_t family, const char* text, const char* mask, uint32_t prefix) {
        a.family = family;
        std::snprintf(a.address, sizeof a.address, "%s", text);
        std::snprintf(a.netmask, sizeof a.netmask, "%s", mask);
        a.prefixLength = prefix;
    };
    address(info.addresses[0], 10, "2001:db8::7", "", 64);
    address(info.addresses[1], 2, "10.1.2.3", "255.255.255.0", 0);
    // The count has to match the entries filled in above.
    info.addressCount = 2;
    address(info.dnsServers[0], 2, "10.1.2.1", "", 0);
    address(info.dnsServers[1], 10, "2001:db8::53", "", 0);
    info.dnsCount = 2;
    // Only the IPv4 gateway is set. The IPv6 one stays empty from the initialization of the record
    // and is shown as "undefined".
    std::snprintf(info.ipv4Gateway, sizeof info.ipv4Gateway, "10.1.2.254");
    cliShowActiveNetwork(cli_, &info);
    EXPECT_EQ(Contents(out_),
              "Hostname:               tap-7\n"
              "IPv4 Settings\n"
              "  Address:              10.1.2.3 mask 255.255.255.0\n"
              "  IPv4 Gateway:         10.1.2.254\n"
              "  DNS Server:           10.1.2.1\n"
              "IPv6 Settings\n"
              "  Address:              2001:db8::7/64\n"
              "  IPv6 Gateway:         undefined\n"
              "  DNS Server:           2001:db8::53\n");
}

}  // namespace
