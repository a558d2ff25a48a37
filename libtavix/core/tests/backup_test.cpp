// Backup and restore: a round trip gives back every file byte for byte with
// its mode; refused streams and damaged archives leave the configuration as
// it was; hostile members are refused with nothing written outside the
// staging directory; older tar dialects restore.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "gzip_bytes.h"
#include "log_sink.h"
#include "tar_bytes.h"
#include "tavix.h"
#include "temp_root.h"

namespace {

using tavixtest::BackupOf;
using tavixtest::LogSink;
using tavixtest::TarMember;
using tavixtest::TarMemberBytes;
using tavixtest::TempRoot;

using Snapshot = std::map<std::string, std::string>;

// Every entry below dir, links not followed: type, permission bits and
// content (or link target).
void Walk(const std::string& dir, const std::string& prefix, Snapshot* out) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    std::vector<std::string> names;
    while (dirent* e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.emplace_back(e->d_name);
    closedir(d);
    for (const std::string& n : names) {
        std::string path = dir + "/" + n, key = prefix + "/" + n;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        char mode[16];
        std::snprintf(mode, sizeof mode, "%04o ", static_cast<unsigned>(st.st_mode & 07777));
        if (S_ISDIR(st.st_mode)) {
            (*out)[key] = std::string("dir ") + mode;
            Walk(path, key, out);
        } else if (S_ISLNK(st.st_mode)) {
            char target[512] = {};
            ssize_t len = readlink(path.c_str(), target, sizeof target - 1);
            (*out)[key] = "link " + std::string(target, len > 0 ? static_cast<size_t>(len) : 0);
        } else if (S_ISREG(st.st_mode)) {
            FILE* f = std::fopen(path.c_str(), "rb");
            std::string content;
            char buf[4096];
            size_t got;
            while (f && (got = std::fread(buf, 1, sizeof buf, f)) > 0) content.append(buf, got);
            if (f) std::fclose(f);
            (*out)[key] = std::string("file ") + mode + content;
        } else {
            (*out)[key] = std::string("other ") + mode;
        }
    }
}

class BackupTest : public ::testing::Test {
protected:
    void SetUp() override {
        sink = std::make_unique<LogSink>();
        InitializeLog("backup_test", nullptr);
    }
    Snapshot snapshot(const std::string& under = "") const {
        Snapshot s;
        Walk(root.path(under), under, &s);
        return s;
    }
    // The configuration directories only.
    Snapshot config() const {
        Snapshot s;
        for (const char* dir : {"/var/auth", "/var/hwconfig", "/var/kelsh", "/var/veltro"}) Walk(root.path(dir), dir, &s);
        return s;
    }
    void put(const std::string& path, const std::string& content, mode_t mode) {
        root.writeFile(path, content);
        chmod(root.path(path).c_str(), mode);
    }
    void populate() {
        std::string binary;
        for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
        put("/var/auth/users", "admin:$pbkdf2$...\n", 0600);
        put("/var/auth/remote/radius.cfg", "server=192.0.2.5\n", 0640);
        put("/var/hwconfig/network", "dhcp=on\nipv6=off\nipv6dhcp=off\n", 0660);
        put("/var/hwconfig/hostname", "tap-7", 0660);
        put("/var/hwconfig/filters/1", binary, 0660);
        put("/var/hwconfig/rules/2", binary + binary, 0660);
        put("/var/hwconfig/layouts/__active", std::string(70000, 'L'), 0644);
        put("/var/hwconfig/empty", "", 0600);
        put("/var/hwconfig/tool.sh", "#!/bin/sh\n", 0755);
        put("/var/hwconfig/" + std::string(120, 'n'), "long name", 0640);  // beyond ustar's 100 bytes
        put("/var/kelsh/admin.cfg", "pager=off\n", 0600);
        put("/var/kelsh/history/admin", "show port\n", 0600);
        put("/var/veltro/general.cfg", "timeout=30\n", 0644);
        ASSERT_EQ(symlink("filters/1", root.path("/var/hwconfig/current").c_str()), 0);
        chmod(root.path("/var/kelsh/history").c_str(), 0700);
    }
    std::string backup(std::vector<int>* pieces = nullptr) {
        struct Sink {
            std::string bytes;
            std::vector<int>* pieces;
        } out{{}, pieces};
        EXPECT_EQ(CreateBackupFile(
                      [](void* user, const void* data, int length) {
                          auto* s = static_cast<Sink*>(user);
                          s->bytes.append(static_cast<const char*>(data), static_cast<size_t>(length));
                          if (s->pieces) s->pieces->push_back(length);
                          return 1;
                      },
                      &out),
                  1);
        return out.bytes;
    }
    // A chunked restore: the first chunk of first bytes, then pieces of step.
    int restore(const std::string& bytes, size_t first = 100, size_t step = 777) {
        RestoreBackupState state;
        if (!BeginRestoreBackupFile(&state)) return -1;
        size_t at = 0;
        bool ok = true;
        while (ok && at < bytes.size()) {
            size_t n = std::min(at == 0 ? first : step, bytes.size() - at);
            ok = RestoreBackupFileBytes(&state, bytes.data() + at, static_cast<int>(n)) == 1;
            at += n;
        }
        int result = EndRestoreBackupFile(&state);
        EXPECT_EQ(state.fd, -1);
        return ok ? result : 0;
    }
    bool restoreFilesLeft() const {
        DIR* d = opendir(root.path("/tmp").c_str());
        bool found = false;
        while (dirent* e = d ? readdir(d) : nullptr)
            if (std::string(e->d_name).rfind("restore", 0) == 0) found = true;
        if (d) closedir(d);
        return found;
    }

    TempRoot root;
    std::unique_ptr<LogSink> sink;
};

TEST_F(BackupTest, ARoundTripGivesBackEveryFileWithItsMode) {
    populate();
    std::vector<int> pieces;
    const std::string bytes = backup(&pieces);
    const Snapshot original = config();
    ASSERT_GE(pieces.size(), 2u);
    EXPECT_EQ(pieces.back(), 20);
    EXPECT_EQ(bytes.substr(bytes.size() - 20), "type:config-file v1 ");
    for (size_t i = 0; i + 1 < pieces.size(); ++i) EXPECT_LE(pieces[i], 512);
    EXPECT_TRUE(tavixtest::Gunzip(bytes.substr(0, bytes.size() - 20)).has_value()) << "one whole gzip stream";

    // Changes after the backup: the emptied directories lose what the backup
    // does not hold; elsewhere the backup is laid over what is there.
    put("/var/hwconfig/network", "dhcp=off\n", 0600);
    put("/var/hwconfig/filters/99", "new filter", 0660);
    put("/var/kelsh/other.cfg", "x", 0600);
    put("/var/auth/added", "kept", 0600);
    unlink(root.path("/var/hwconfig/layouts/__active").c_str());
    unlink(root.path("/var/hwconfig/current").c_str());
    chmod(root.path("/var/hwconfig/tool.sh").c_str(), 0600);

    ASSERT_EQ(restore(bytes, 100, 1), 1) << "a byte at a time after the first chunk";
    Snapshot expected = original;
    expected["/var/auth/added"] = "file 0600 kept";
    EXPECT_EQ(config(), expected);
    EXPECT_FALSE(restoreFilesLeft());
}

TEST_F(BackupTest, AnEmptyConfigurationStillEndsWithTheTrailer) {
    const std::string bytes = backup();
    ASSERT_GT(bytes.size(), 22u);
    EXPECT_EQ(bytes.substr(0, 2), "\x1f\x8b");
    EXPECT_EQ(bytes.substr(bytes.size() - 20), "type:config-file v1 ");
    EXPECT_TRUE(tavixtest::Gunzip(bytes.substr(0, bytes.size() - 20)).has_value());
    EXPECT_EQ(CreateBackupFile(nullptr, nullptr), 0);
}

// Streams that are not a sound backup are refused and change nothing.
TEST_F(BackupTest, RefusedStreamsLeaveTheConfigurationAsItWas) {
    populate();
    const std::string good = backup();
    const std::string gzip = good.substr(0, good.size() - 20);
    const std::string damaged = [&] {
        std::string d = gzip;
        d[d.size() / 2] = static_cast<char>(d[d.size() / 2] ^ 0x40);
        return d + "type:config-file v1 ";
    }();
    // A sound gzip stream of a tar that stops inside a member.
    const std::string cutTar = tavixtest::Gzip(TarMemberBytes({"var/hwconfig/network", '0', 0644, "dhcp=on\n"})
                                                   .substr(0, 600)) +
                               "type:config-file v1 ";
    put("/var/hwconfig/layouts/9", "saved layout", 0660);
    const Snapshot before = snapshot();
    const struct {
        const char* what;
        std::string bytes;
        size_t first;
    } cases[] = {
        {"a first chunk of one byte", good, 1},
        {"no gzip mark", "PK\x03\x04" + good, 100},
        {"trailer without its last space", good.substr(0, good.size() - 1), 100},
        {"no trailer", gzip, 100},
        {"damaged gzip stream", damaged, 100},
        {"gzip stream cut short", gzip.substr(0, gzip.size() - 30) + "type:config-file v1 ", 100},
        {"tar cut short inside", cutTar, 100},
        {"bytes between the stream and the trailer", gzip + "xx" + "type:config-file v1 ", 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sink->clear();
        EXPECT_EQ(restore(c.bytes, c.first), 0);
        EXPECT_TRUE(sink->waitForText("Invalid backup file"));
        EXPECT_EQ(snapshot(), before);
        EXPECT_FALSE(restoreFilesLeft());
    }

    RestoreBackupState state;
    ASSERT_EQ(BeginRestoreBackupFile(&state), 1);
    EXPECT_EQ(RestoreBackupFileBytes(&state, "\x1f", 1), 0);
    EXPECT_EQ(RestoreBackupFileBytes(&state, good.data(), 100), 0) << "a failed state fails every later chunk";
    EXPECT_EQ(EndRestoreBackupFile(&state), 0);
    EXPECT_EQ(RestoreBackupFileBytes(nullptr, good.data(), 1), 0);
    EXPECT_TRUE(sink->waitForText("Invalid argument to RestoreBackupFileBytes"));
    ASSERT_EQ(BeginRestoreBackupFile(&state), 1);
    EXPECT_EQ(RestoreBackupFileBytes(&state, good.data(), 0), 1) << "an empty chunk changes nothing";
    EXPECT_EQ(RestoreBackupFileBytes(&state, good.data(), 100), 1);
    CancelRestoreBackupFile(&state);
    EXPECT_EQ(state.fd, -1);
    EXPECT_FALSE(restoreFilesLeft());
    EXPECT_EQ(EndRestoreBackupFile(&state), 0);
}

// Each hostile member refuses the whole archive: the good member before it
// is not applied either, and nothing appears outside the staging directory.
TEST_F(BackupTest, HostileMembersAreRefused) {
    populate();
    const std::string outside = "tvhostile" + std::to_string(getpid());
    const std::string outsideHost = "/tmp/" + outside;  // beside the root, which is /tmp/tvXXXXXX
    const TarMember good{"var/hwconfig/network", '0', 0660, "dhcp=off\n"};
    const struct {
        const char* what;
        std::vector<TarMember> members;
    } cases[] = {
        {"absolute path", {{"/var/hwconfig/evil", '0', 0644, "x"}}},
        {"absolute path outside", {{outsideHost, '0', 0644, "x"}}},
        {"'..' out of the root", {{"var/hwconfig/../../../" + outside, '0', 0644, "x"}}},
        {"'..' at the start", {{"../" + outside, '0', 0644, "x"}}},
        {"link out, then a file through it",
         {{"var/hwconfig/out", '2', 0777, "", "/tmp"}, {"var/hwconfig/out/" + outside, '0', 0644, "x"}}},
        {"link out by '..'", {{"var/hwconfig/up", '2', 0777, "", "../../../" + outside}}},
        {"link inside, then a file through it",
         {{"var/hwconfig/in", '2', 0777, "", "filters"}, {"var/hwconfig/in/5", '0', 0644, "x"}}},
        {"a backed-up directory as a link", {{"var/veltro", '2', 0777, "", "auth"}}},
        {"an emptied directory as a link", {{"var/hwconfig/filters", '2', 0777, "", "../auth"}}},
        {"an emptied directory as a file", {{"var/hwconfig/layouts", '0', 0644, "x"}}},
        {"hard link out", {{"var/hwconfig/hl", '1', 0644, "", "etc/passwd"}}},
        {"hard link, absolute", {{"var/hwconfig/hl", '1', 0644, "", "/etc/passwd"}}},
        {"hard link by '..'", {{"var/hwconfig/hl", '1', 0644, "", "var/hwconfig/../../../" + outside}}},
        {"character device", {{"var/hwconfig/tty", '3', 0666, ""}}},
        {"fifo", {{"var/hwconfig/pipe", '6', 0666, ""}}},
        {"setuid file", {{"var/hwconfig/tool", '0', 04755, "#!/bin/sh\n"}}},
        {"setgid file", {{"var/hwconfig/tool", '0', 02755, "#!/bin/sh\n"}}},
        {"2 GiB size claim", {{"var/hwconfig/huge", '0', 0644, "", "", 2ull << 30}}},
    };
    const Snapshot before = snapshot();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string tar = TarMemberBytes(good);
        for (const TarMember& m : c.members) tar += TarMemberBytes(m);
        sink->clear();
        EXPECT_EQ(restore(BackupOf(tar)), 0);
        EXPECT_TRUE(sink->waitForText("Backup archive refused: "));
        EXPECT_EQ(snapshot(), before);
        EXPECT_NE(access(outsideHost.c_str(), F_OK), 0) << "nothing beside the root";
        EXPECT_FALSE(restoreFilesLeft());
    }
}

// GNU long names and pax path records (older backups), links that stay
// inside, a setgid directory; a member under "etc" is not written.
TEST_F(BackupTest, OlderDialectsLinksAndMembersElsewhere) {
    const std::string longName = "var/hwconfig/layouts/" + std::string(150, 'g');
    const std::string paxName = "var/kelsh/" + std::string(130, 'p');
    std::string tar = TarMemberBytes({"var/hwconfig", '5', 02770, ""}) +
                      TarMemberBytes({"var/hwconfig/filters/1", '0', 0640, "filter one"}) +
                      tavixtest::TarGnuLongName({longName, '0', 0600, "gnu"}) +
                      tavixtest::TarPaxPath({paxName, '0', 0604, "pax"}) +
                      TarMemberBytes({"var/hwconfig/copy", '1', 0644, "", "var/hwconfig/filters/1"}) +
                      TarMemberBytes({"var/hwconfig/current", '2', 0777, "", "filters/1"}) +
                      TarMemberBytes({"var/auth/abs", '2', 0777, "", "/var/hwconfig/network"}) +
                      TarMemberBytes({"etc/passwd", '0', 0644, "root::0:0::/:/bin/sh\n"}) +
                      TarMemberBytes({"var/log/oxlog", '0', 0644, "not configuration"});
    ASSERT_EQ(restore(BackupOf(tar)), 1);
    Snapshot s = config();
    struct stat st;
    ASSERT_EQ(stat(root.path("/var/hwconfig").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 02770u) << "a setgid directory keeps the bit";
    EXPECT_EQ(s["/var/hwconfig/filters/1"], "file 0640 filter one");
    EXPECT_EQ(s["/" + longName], "file 0600 gnu");
    EXPECT_EQ(s["/" + paxName], "file 0604 pax");
    EXPECT_EQ(s["/var/hwconfig/copy"], "file 0640 filter one");
    EXPECT_EQ(s["/var/hwconfig/current"], "link filters/1");
    EXPECT_EQ(s["/var/auth/abs"], "link /var/hwconfig/network");
    EXPECT_FALSE(root.exists("/etc/passwd"));
    EXPECT_FALSE(root.exists("/var/log/oxlog"));
}

TEST_F(BackupTest, AWholeBackupInMemoryRestores) {
    populate();
    const std::string bytes = backup();
    const Snapshot original = config();
    put("/var/hwconfig/rules/7", "extra", 0660);
    ASSERT_EQ(RestoreBackupFile(bytes.data(), bytes.size()), 1);
    EXPECT_EQ(config(), original);
    EXPECT_TRUE(sink->waitForText("Configuration backup restored"));
    EXPECT_EQ(RestoreBackupFile(bytes.data(), bytes.size() - 1), 0);
    EXPECT_FALSE(restoreFilesLeft());
}

TEST_F(BackupTest, TheTemporaryFileIsPrivate) {
    RestoreBackupState state;
    ASSERT_EQ(BeginRestoreBackupFile(&state), 1);
    struct stat st;
    ASSERT_EQ(fstat(state.fd, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(std::string(state.path).rfind(root.path("/tmp/restore"), 0), 0u);
    CancelRestoreBackupFile(&state);
    EXPECT_FALSE(restoreFilesLeft());
}

}  // namespace
