// Backup and restore: a round trip gives back every file byte for byte with
// its mode; refused streams and damaged archives leave the configuration as
// it was; hostile members are refused with nothing written outside the
// staging directory; older tar dialects restore.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

// ---- Links followed through the archive, inflate bombs, a failed apply ----

// "../" count times: from a link's directory that many levels up.
std::string Up(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += "../";
    return out;
}

// The directories d1/.../dcount below base.
std::string Dirs(const std::string& base, int count) {
    std::string out = base;
    for (int i = 1; i <= count; ++i) out += "/d" + std::to_string(i);
    return out;
}

// Members making a link "alerts" in var/hwconfig whose text stays there but
// which goes through the link y, count directories down, which leads back up
// to var/hwconfig: followed, alerts goes as many levels above var/hwconfig as
// its text goes below it, out of the configuration (and of the root, for a
// deep enough chain) to /tmp/<outside>/victim.
std::vector<TarMember> LinkChain(int count, const std::string& outside) {
    const std::string y = Dirs("d", count - 1) + "/y";
    return {{"var/hwconfig/" + y, '2', 0777, "", Up(count)},
            {"var/hwconfig/alerts", '2', 0777, "", y + "/" + Up(count + 1) + "tmp/" + outside + "/victim"}};
}

// Every link in the configuration, followed by the kernel, stays in it (or
// leads nowhere).
void ExpectLinksStayInside(const TempRoot& root) {
    std::vector<std::string> tops;
    for (const char* dir : {"/var/auth", "/var/hwconfig", "/var/kelsh", "/var/veltro"}) {
        char* real = realpath(root.path(dir).c_str(), nullptr);
        if (real) tops.emplace_back(real);
        std::free(real);
    }
    Snapshot all;
    for (const char* dir : {"/var/auth", "/var/hwconfig", "/var/kelsh", "/var/veltro"}) Walk(root.path(dir), dir, &all);
    for (const auto& [path, what] : all) {
        if (what.rfind("link ", 0) != 0) continue;
        char* real = realpath(root.path(path).c_str(), nullptr);
        if (real == nullptr) continue;
        std::string where = real;
        std::free(real);
        bool inside = std::any_of(tops.begin(), tops.end(),
                                  [&](const std::string& t) { return where == t || where.rfind(t + "/", 0) == 0; });
        EXPECT_TRUE(inside) << path << " leads to " << where;
    }
}

// A link is judged by where it leads once every link on its way (from the
// same archive or already in the configuration) is followed, after the whole
// archive is read.
TEST_F(BackupTest, LinksAreFollowedThroughTheArchiveBeforeAnythingIsApplied) {
    populate();
    const std::string outside = "tvchain" + std::to_string(getpid());
    const std::string outsideDir = "/tmp/" + outside;
    tavixtest::RemoveTree(outsideDir);
    ASSERT_EQ(mkdir(outsideDir.c_str(), 0700), 0);
    {
        FILE* f = std::fopen((outsideDir + "/victim").c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("victim", f);
        std::fclose(f);
    }
    root.makeDir("/var/auth/d1/d2");
    ASSERT_EQ(symlink("../..", root.path("/var/auth/d1/d2/up").c_str()), 0) << "a live link the archive reuses";
    auto outsideEntries = [&] {
        Snapshot s;
        Walk(outsideDir, "", &s);
        return s;
    };
    const Snapshot outsideBefore = outsideEntries();
    auto with = [](std::vector<TarMember> a, const std::vector<TarMember>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const TarMember file{"var/hwconfig/d/y", '0', 0644, "a file now"};
    const struct {
        const char* what;
        std::vector<TarMember> members;
        bool accepted;
    } cases[] = {
        {"a chain one directory deep", LinkChain(1, outside), false},
        {"a chain three directories deep", LinkChain(3, outside), false},
        {"a chain seven directories deep, out of the root", LinkChain(7, outside), false},
        {"the chain's link given after the one through it",
         {LinkChain(7, outside)[1], LinkChain(7, outside)[0]}, false},
        {"a link to a link that leads up",
         {{"var/hwconfig/d1/d2/y", '2', 0777, "", "../.."},
          {"var/hwconfig/d1/d2/z", '2', 0777, "", "y"},
          {"var/hwconfig/network", '2', 0777, "", "d1/d2/z/" + Up(3) + "tmp/" + outside + "/victim"}},
         false},
        {"a chain through a directory link",
         {{"var/kelsh/d1/d2/d3/up", '2', 0777, "", "../../.."},
          {"var/kelsh/via", '2', 0777, "", "d1/d2"},
          {"var/kelsh/admin.cfg", '2', 0777, "", "via/d3/up/" + Up(4) + "tmp/" + outside + "/victim"}},
         false},
        {"a chain through a link already in the configuration",
         {{"var/auth/users", '2', 0777, "", "d1/d2/up/" + Up(3) + "tmp/" + outside + "/victim"}}, false},
        {"a harmless file replaced later by the leading-up link",
         with({{"var/hwconfig/d/y", '0', 0644, "first a file"}}, LinkChain(1, outside)), false},
        {"a link that loops", {{"var/hwconfig/a", '2', 0777, "", "b"}, {"var/hwconfig/b", '2', 0777, "", "a"}}, false},
        // Links that stay inside restore as they are.
        {"a link to a link inside",
         {{"var/auth/l1", '2', 0777, "", "l2"}, {"var/auth/l2", '2', 0777, "", "../hwconfig/network"}}, true},
        {"a link through a directory link inside",
         {{"var/hwconfig/f", '2', 0777, "", "filters"}, {"var/hwconfig/g", '2', 0777, "", "f/1"}}, true},
        {"the leading-up link replaced later by a file", with(LinkChain(1, outside), {file}), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string tar;
        for (const TarMember& m : c.members) tar += TarMemberBytes(m);
        const Snapshot before = snapshot();
        sink->clear();
        EXPECT_EQ(restore(BackupOf(tar)), c.accepted ? 1 : 0);
        if (!c.accepted) {
            EXPECT_TRUE(sink->waitForText("Backup archive refused: "));
            EXPECT_EQ(snapshot(), before);
        }
        ExpectLinksStayInside(root);
        // What the daemon and the shell then write and read stays inside.
        WriteAlert(ALERT_SEV_WARNING, "after the restore");
        char name[64];
        GetHostname(name, sizeof name);
        EXPECT_EQ(outsideEntries(), outsideBefore);
        EXPECT_FALSE(restoreFilesLeft());
    }
    tavixtest::RemoveTree(outsideDir);
}

// A stream that inflates to far more than a configuration holds is refused
// once it passes the archive's limit or a tar record's padding behind the
// archive's end, long before it is inflated whole; genuine padding restores.
TEST_F(BackupTest, InflateBombsAreRefusedBeforeTheyAreInflatedWhole) {
    populate();
    using tavixtest::GzipPiece;
    const std::string members = TarMemberBytes({"var/hwconfig/network", '0', 0660, "dhcp=off\n"});
    // The end block; behind it at most a record of 20 blocks (tar fills the
    // last record, 19 blocks at the most).
    const std::string end(512, '\0');
    auto bigMember = [](int i) {
        return tavixtest::TarHeader("var/hwconfig/big" + std::to_string(i), '0', 0644, 60ull << 20, "");
    };
    std::vector<GzipPiece> manyBig;
    for (int i = 0; i < 5; ++i) manyBig.push_back({bigMember(i), 60ull << 20});
    manyBig.push_back({end, 512});
    const struct {
        const char* what;
        std::vector<GzipPiece> pieces;
        const char* refusal;  // nullptr: restored
    } cases[] = {
        {"4 GiB of zeros behind the archive's end", {{members + end, 4ull << 30}}, "behind the archive's end"},
        {"a byte beyond a record's padding", {{members + end, 10240 + 1}}, "behind the archive's end"},
        {"five members of 60 MiB", manyBig, "inflates to more than"},
        {"a record's padding (tar's default blocking)", {{members + end, 10240 - 512}}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string bytes = tavixtest::GzipOfPieces(c.pieces) + "type:config-file v1 ";
        ASSERT_LT(bytes.size(), 16u << 20) << "within what the REST service takes";
        const Snapshot before = config();
        sink->clear();
        const auto start = std::chrono::steady_clock::now();
        const int result = restore(bytes, 100, 65536);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        std::printf("%s: %zu bytes uploaded, answered in %lld ms\n", c.what, bytes.size(),
                    static_cast<long long>(took.count()));
        if (c.refusal == nullptr) {
            EXPECT_EQ(result, 1);
            EXPECT_EQ(config()["/var/hwconfig/network"], "file 0660 dhcp=off\n");
            continue;
        }
        EXPECT_EQ(result, 0);
        EXPECT_TRUE(sink->waitForText(std::string("Backup archive refused: ")));
        EXPECT_TRUE(sink->contains(c.refusal));
        EXPECT_EQ(config(), before);
        // Inflating the whole of it takes many seconds; the refusal is
        // bounded by the limit, a fraction of that even on a busy machine.
        EXPECT_LT(took.count(), 5000);
        EXPECT_FALSE(restoreFilesLeft());
    }
}

// Sets or clears the immutable attribute; false where the file system or the
// process's rights do not allow it.
bool SetImmutable(const std::string& path, bool on) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    close(fd);
    return ok;
}

// An apply that fails part way (a live entry that cannot be replaced, one
// whose mode cannot be set after every file is in place) leaves the
// configuration as it was before the restore, removed files included, and
// says which entry failed.
TEST_F(BackupTest, AFailedApplyPutsThePreviousConfigurationBack) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a file immutable";
    populate();
    root.makeDir("/var/veltro/locked");
    const std::string bytes = backup();
    // Changes after the backup, each of which the restore undoes.
    put("/var/hwconfig/network", "dhcp=off\n", 0600);
    put("/var/hwconfig/filters/99", "new filter", 0660);
    put("/var/kelsh/history/other", "x", 0600);
    unlink(root.path("/var/hwconfig/layouts/__active").c_str());
    unlink(root.path("/var/hwconfig/current").c_str());
    ASSERT_EQ(symlink("rules/2", root.path("/var/hwconfig/current").c_str()), 0);
    tavixtest::RemoveTree(root.path("/var/kelsh/history"));
    put("/var/kelsh/history", "a file where a directory was", 0600);
    chmod(root.path("/var/hwconfig/tool.sh").c_str(), 0600);
    const struct {
        const char* what;
        const char* immutable;  // appliance path
    } cases[] = {
        {"a file that cannot be replaced, after others were", "/var/veltro/general.cfg"},
        {"a directory whose mode cannot be set, after every file and removal", "/var/veltro/locked"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string host = root.path(c.immutable);
        if (!SetImmutable(host, true)) GTEST_SKIP() << "the file system has no immutable files";
        const Snapshot before = snapshot();
        sink->clear();
        EXPECT_EQ(restore(bytes), 0);
        EXPECT_TRUE(SetImmutable(host, false));
        EXPECT_TRUE(sink->waitForText("Unable to apply backup: "));
        EXPECT_TRUE(sink->contains(host)) << "the entry that failed is named";
        EXPECT_TRUE(sink->contains("The previous configuration was put back"));
        EXPECT_EQ(snapshot(), before);
        EXPECT_FALSE(restoreFilesLeft());
    }
    // Nothing in the way: the same backup restores.
    EXPECT_EQ(restore(bytes), 1);
    EXPECT_EQ(config()["/var/hwconfig/network"], "file 0660 dhcp=on\nipv6=off\nipv6dhcp=off\n");
    EXPECT_FALSE(config().count("/var/hwconfig/filters/99"));
}
