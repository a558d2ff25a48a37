// Whole-file OFD locks, re-check after locking, atomic rewrites.
#include <gtest/gtest.h>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <atomic>
#include <thread>
#include <unistd.h>

#include <sys/wait.h>

#include <cstdio>
#include <functional>
#include <span>
#include <vector>

#include "child_process.h"
#include "log_sink.h"
#include "core/lockedfile.h"
#include "tavix.h"
#include "temp_root.h"

namespace {

using tavix::LockKind;
using tavixtest::TempRoot;

// Reads through the descriptor and not by path, so the result shows which file was actually
// opened, even after the path has been given to another one. The rewind makes it independent of
// the current offset.
std::string ReadFd(int fd) {
    std::string out;
    char buf[256];
    ssize_t n;
    lseek(fd, 0, SEEK_SET);
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
}

// Names in dir other than . and ..
std::vector<std::string> DirEntries(const std::string& dir) {
    // A directory that cannot be opened gives an empty list, the same as an empty directory.
    // Callers compare with a list that has an entry, so that case still fails their check.
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    return names;
}

// A timeout of 0 makes this a look without waiting. poll also reports a pipe whose writers are all
// gone, so the caller has to keep its own write end open while it asks, as the lock test does.
bool PipeHasData(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

TEST(FileLocks, AHeldLockBlocksAnotherProcessUntilReleased) {
    TempRoot root;
    std::string path = root.path("/var/hwconfig/shared");
    root.writeFile("/var/hwconfig/shared", "content");
    // The full table of held and wanted kinds. Only two shared locks can be held together.
    struct Case {
        LockKind held;
        LockKind wanted;
        bool blocks;
    } cases[] = {
        {LockKind::Exclusive, LockKind::Shared, true},
        {LockKind::Exclusive, LockKind::Exclusive, true},
        {LockKind::Shared, LockKind::Exclusive, true},
        {LockKind::Shared, LockKind::Shared, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "held " << int(c.held) << " wanted " << int(c.wanted));
        // Taken before the fork, so the child starts with a copy of this descriptor.
        tavix::UniqueFd held = tavix::OpenLocked(path.c_str(), O_RDWR, c.held);
        ASSERT_TRUE(held.valid());
        int done[2];
        ASSERT_EQ(pipe(done), 0);
        // The lambda runs in the forked process, so resetting held there closes only the child's
        // copy, and the parent's lock stays in force. The byte written to the pipe marks the
        // moment the child got its lock.
        tavixtest::Child child([&] {
            held.reset();  // the inherited descriptor would share the parent's lock
            tavix::UniqueFd fd = tavix::OpenLocked(path.c_str(), O_RDWR, c.wanted);
            EXPECT_TRUE(fd.valid());
            EXPECT_EQ(write(done[1], "x", 1), 1);
        });
        if (c.blocks) {
            // Seeing the child queued for the lock comes first. Without this, an empty pipe could
            // merely mean that the child had not reached the open yet.
            ASSERT_TRUE(tavixtest::WaitUntil([&] { return tavixtest::HasLockWaiter(path); }));
            EXPECT_FALSE(PipeHasData(done[0]));
            // Only the blocking cases release here. For two shared locks the parent keeps its own
            // until the end of the pass, so the child's success below proves that both were held
            // at once.
            held.reset();
        }
        EXPECT_EQ(child.wait(), 0);
        EXPECT_TRUE(PipeHasData(done[0]));
        close(done[0]);
        close(done[1]);
    }
}

// An OFD lock belongs to the open file description and not to the process, so two separate opens
// conflict even between threads of one program.
TEST(FileLocks, ThreadsOfOneProcessExcludeEachOther) {
    TempRoot root;
    std::string path = root.path("/var/hwconfig/alerts");
    // The file does not exist yet: the write lock creates it. The second argument 0 asks for no
    // truncation.
    int writer = OpenFileWriteLock(path.c_str(), 0);
    ASSERT_GE(writer, 0);
    // Closing another descriptor of the same file keeps the lock (it would
    // drop a POSIX record lock).
    close(open(path.c_str(), O_RDONLY));
    // Atomic because the reader thread sets it while this thread reads it.
    std::atomic<bool> gotIt{false};
    std::thread reader([&] {
        int fd = OpenFileReadLock(path.c_str());
        gotIt = fd >= 0;
        close(fd);
    });
    ASSERT_TRUE(tavixtest::WaitUntil([&] { return tavixtest::HasLockWaiter(path); }));
    // Checked only after the waiter has been seen, so false means blocked and not merely late.
    EXPECT_FALSE(gotIt);
    // Closing the only descriptor of this open drops the lock. It has to come before join, or the
    // reader would wait for ever and join with it.
    close(writer);
    reader.join();
    EXPECT_TRUE(gotIt);
}

TEST(FileLocks, AWaiterOnAReplacedFileReopensAndSeesTheNewContent) {
    TempRoot root;
    std::string path = root.path("/var/hwconfig/filters/3");
    root.writeFile("/var/hwconfig/filters/3", "old");
    for (LockKind wanted : {LockKind::Shared, LockKind::Exclusive}) {
        // Written again for each kind, because the previous pass left "new" behind.
        root.writeFile("/var/hwconfig/filters/3", "old");
        tavix::UniqueFd held = tavix::OpenLocked(path.c_str(), O_RDWR, LockKind::Exclusive);
        ASSERT_TRUE(held.valid());
        tavixtest::Child child([&] {
            held.reset();
            tavix::UniqueFd fd = tavix::OpenLocked(path.c_str(), O_RDWR, wanted);
            ASSERT_TRUE(fd.valid());
            // Finding "new" through the locked descriptor shows that OpenLocked compared its file
            // with the path after getting the lock and opened again. Had it kept the first
            // descriptor, the text would be "old", from an inode the path no longer names.
            EXPECT_EQ(ReadFd(fd.get()), "new");
        });
        // The child must already be waiting on the old file. If it opened only after the
        // replacement, it would read "new" without ever meeting the case under test.
        ASSERT_TRUE(tavixtest::WaitUntil([&] { return tavixtest::HasLockWaiter(path); }));
        std::string content = "new";
        // Puts a new file under the path while held still locks the old one, so the waiting child
        // stays blocked until the reset below.
        ASSERT_TRUE(tavix::ReplaceLockedFile(held.get(), path.c_str(), std::span<const char>(content)));
        held.reset();  // the child now holds the old inode's lock, then reopens
        EXPECT_EQ(child.wait(), 0);
    }
}

TEST(FileLocks, CreatedFilesAreNotWorldWritable) {
    TempRoot root;
    // With the umask cleared, the mode comes from the library alone; a usual umask could hide a
    // request for too wide a mode. The old value is put back before any assertion can leave the
    // test.
    mode_t old = umask(0);
    std::string path = root.path("/var/hwconfig/network");
    int fd = OpenFileWriteLock(path.c_str(), 1);
    umask(old);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    // 07777 strips the file type and keeps the permission, set-id and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    close(fd);
    // A missing file is not created for reading, and O_TRUNC is refused.
    EXPECT_EQ(OpenFileReadLock(root.path("/var/hwconfig/missing").c_str()), -1);
    // The file exists here, so it is the flag that is refused. O_TRUNC acts during the open,
    // before any lock is held, and would empty a file that others are still reading.
    EXPECT_FALSE(tavix::OpenLocked(path.c_str(), O_RDWR | O_TRUNC, LockKind::Exclusive).valid());
}

TEST(FileLocks, TruncatingWriteLockEmptiesOnlyOnceLocked) {
    TempRoot root;
    std::string path = root.path("/var/hwconfig/oxtime.cfg");
    root.writeFile("/var/hwconfig/oxtime.cfg", "tz=UTC\n");
    tavix::UniqueFd reader(OpenFileReadLock(path.c_str()));
    ASSERT_TRUE(reader.valid());
    tavixtest::Child child([&] {
        reader.reset();
        // The 1 asks for truncation, which may take place only once the lock is granted.
        tavix::UniqueFd fd(OpenFileWriteLock(path.c_str(), 1));
        EXPECT_TRUE(fd.valid());
    });
    ASSERT_TRUE(tavixtest::WaitUntil([&] { return tavixtest::HasLockWaiter(path); }));
    // The child is already waiting for its exclusive lock, and the content is still whole. It is
    // emptied only after the reader lets go.
    EXPECT_EQ(root.readFile("/var/hwconfig/oxtime.cfg"), "tz=UTC\n");
    reader.reset();
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(root.readFile("/var/hwconfig/oxtime.cfg"), "");
}

TEST(ReplaceLockedFile, FailureLeavesTheOldContentAndNoTemporaryFile) {
    TempRoot root;
    std::string dir = root.path("/var/hwconfig/rules");
    std::string path = dir + "/7";
    struct Case {
        const char* what;
        // The writer receives the descriptor of the new content and owns it: each of the three
        // closes it whatever the outcome, two through UniqueFd and one directly.
        tavix::ContentWriter writer;
        bool ok;
    } cases[] = {
        {"writes all", [](int fd) { tavix::UniqueFd own(fd); return tavix::WriteAll(fd, "fresh", 5) && own.close(); },
         true},
        {"writes, then fails", [](int fd) { tavix::UniqueFd own(fd); (void)!write(fd, "half", 4); errno = ENOSPC; return false; },
         false},
        {"fails at once", [](int fd) { close(fd); return false; }, false},
    };
    for (const auto& c : cases) {
        root.writeFile("/var/hwconfig/rules/7", "previous content");
        // 0640 differs from the 0660 that newly created files get, so the mode check at the end
        // shows that the replacement took over the old file's mode.
        chmod(path.c_str(), 0640);
        tavix::UniqueFd held = tavix::OpenLocked(path.c_str(), O_RDWR, LockKind::Exclusive);
        ASSERT_TRUE(held.valid());
        EXPECT_EQ(tavix::ReplaceLockedFile(held.get(), path.c_str(), c.writer), c.ok) << c.what;
        if (!c.ok) {
            // The writer that fails at once sets no errno itself, yet the caller must still find a
            // nonzero value.
            EXPECT_NE(errno, 0) << c.what;
        }
        held.reset();
        EXPECT_EQ(root.readFile("/var/hwconfig/rules/7"), c.ok ? "fresh" : "previous content") << c.what;
        // The file must be the only name left in its directory, so a temporary file left there by
        // a failed rewrite would show up.
        EXPECT_EQ(DirEntries(dir), std::vector<std::string>{"7"}) << c.what;
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u) << c.what;
    }
}

}  // namespace

// The appliance's programs share their files through a common group. A
// rewrite by a program that does not own the file must keep the file's group,
// or the other programs of the group lose access to the new file.
TEST(ReplaceLockedFile, ARewriteByAnotherMemberOfTheGroupKeepsTheGroup) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
    // Plain numbers do: chown, setgid and setuid do not need an entry in the user or group
    // database.
    constexpr gid_t kShared = 4242;
    constexpr uid_t kOther = 4243;
    TempRoot root;
    std::string path = root.path("/var/hwconfig/network");
    root.writeFile("/var/hwconfig/network", "old\n");
    // The other user needs search permission on each directory above the file, or the rewrite
    // would fail before groups came into play.
    ASSERT_EQ(chmod(root.dir().c_str(), 0755), 0);
    ASSERT_EQ(chmod(root.path("/var").c_str(), 0755), 0);
    ASSERT_EQ(chown(root.path("/var/hwconfig").c_str(), 0, kShared), 0);
    // Replacing a file means creating one and renaming it, which needs write permission on the
    // directory. The other user has that only through the shared group.
    ASSERT_EQ(chmod(root.path("/var/hwconfig").c_str(), 0770), 0);
    ASSERT_EQ(chown(path.c_str(), 0, kShared), 0);
    ASSERT_EQ(chmod(path.c_str(), 0660), 0);
    // Giving up root cannot be undone, so it happens in a child. The parent stays root for the
    // checks and for removing the tree.
    EXPECT_EQ(tavixtest::RunInChild([&] {
                  gid_t groups[] = {kShared};
                  // The order is fixed: groups and gid must change while the process is still
                  // root, since after setuid it may no longer change them. The shared group is
                  // only a supplementary one and the primary gid is 4243, so a new file would
                  // normally get group 4243. Keeping 4242 takes a deliberate change of group,
                  // which an owner may make to a group it belongs to.
                  ASSERT_EQ(setgroups(1, groups), 0);
                  ASSERT_EQ(setgid(kOther), 0);
                  ASSERT_EQ(setuid(kOther), 0);
                  EXPECT_EQ(WriteBufferToFile(path.c_str(), "new\n", 4, 1), 1);
              }),
              0);
    EXPECT_EQ(root.readFile("/var/hwconfig/network"), "new\n");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The group is still 4242 although the file under this path is now one written by user 4243.
    EXPECT_EQ(st.st_gid, kShared);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
}

namespace {

// A directory beside the root (which is /tmp/tvXXXXXX), gone at the end.
struct OutsideDir {
    // The process id keeps parallel runs apart, and the removal clears what an earlier process
    // with the same id may have left. The file holds six bytes without a newline, which is what
    // the test counts later.
    OutsideDir() : path("/tmp/tvout" + std::to_string(getpid())) {
        tavixtest::RemoveTree(path);
        mkdir(path.c_str(), 0700);
        FILE* f = std::fopen((path + "/victim").c_str(), "w");
        if (f) {
            std::fputs("victim", f);
            std::fclose(f);
        }
    }
    ~OutsideDir() { tavixtest::RemoveTree(path); }
    std::string path;
};

}  // namespace

// The stores' writers and readers go through links that stay inside the
// configuration directories and refuse, at once and with a message, those
// that lead outside: nothing outside is written, created or read.
TEST(StoreFiles, ALinkLeadingOutsideTheConfigurationIsRefused) {
    TempRoot root;
    tavixtest::LogSink sink;
    InitializeLog("lockedfile_test", nullptr);
    OutsideDir outside;
    for (const char* dir : {"/var/auth", "/var/hwconfig/inner", "/var/kelsh", "/var/veltro"}) root.makeDir(dir);
    // Plausible settings, so that a failed write is due to the link and not to the values.
    NetworkCfg cfg{};
    std::snprintf(cfg.ipaddr, sizeof cfg.ipaddr, "192.0.2.10");
    std::snprintf(cfg.netmask, sizeof cfg.netmask, "255.255.255.0");
    // run returns true when the call succeeded. Every writer is tried with every link, so one that
    // opens its file in its own way would stand out.
    const struct Writer {
        const char* what;
        const char* path;  // appliance path
        std::function<bool()> run;
    } writers[] = {
        {"the alerts store", "/var/hwconfig/alerts", [] { return WriteAlert(ALERT_SEV_ERROR, "alert %d", 1) == 1; }},
        {"the network settings", "/var/hwconfig/network", [&] { return WriteNetworkCfg(&cfg) == 1; }},
        {"the host name", "/var/hwconfig/hostname", [] { return SetHostname("tap-9") == 1; }},
        {"reading the host name", "/var/hwconfig/hostname",
         [] {
             char name[64];
             return GetHostname(name, sizeof name) == 1;
         }},
        {"a whole-file append", "/var/veltro/general.cfg",
         [&] { return WriteBufferToFile(root.path("/var/veltro/general.cfg").c_str(), "x=1\n", 4, 0) == 1; }},
        {"a whole-file rewrite", "/var/kelsh/admin.cfg",
         [&] { return tavix::ReplaceFile(root.path("/var/kelsh/admin.cfg").c_str(), std::span<const char>("p=1", 3)); }},
    };
    // Relative targets resolve from the link's own directory. Each writer's path lies two levels
    // below the root, so "../auth/hop" and "../kelsh/via/real" work for all of them. The row with
    // '..' climbs more levels than there are, which is harmless because '..' at the top stays at
    // the top.
    const struct Link {
        const char* what;
        std::string target;
        bool inside;
    } links[] = {
        {"to a file outside", outside.path + "/victim", false},
        {"to a name outside, not there yet", outside.path + "/made", false},
        {"by '..' out of the root", "../../../../../../.." + outside.path + "/victim", false},
        {"to a link that leads outside", "../auth/hop", false},
        {"inside, through a directory link", "../kelsh/via/real", true},
    };
    // hop lies inside the root but points outside, so checking only the first link would miss it.
    // via is a directory link that stays inside, and through it "../kelsh/via/real" ends at
    // /var/hwconfig/inner/real.
    ASSERT_EQ(symlink((outside.path + "/victim").c_str(), root.path("/var/auth/hop").c_str()), 0);
    ASSERT_EQ(symlink("../hwconfig/inner", root.path("/var/kelsh/via").c_str()), 0);
    for (const Writer& w : writers) {
        for (const Link& l : links) {
            SCOPED_TRACE(std::string(w.what) + ", a link " + l.what);
            const std::string host = root.path(w.path);
            // unlink removes the link itself and not what it points to, which clears the way for
            // the next symlink. On a writer's first pass there may be nothing to remove, so the
            // result is not checked.
            unlink(host.c_str());
            // Restored before each pass because the writers change it through the inside link. It
            // also gives GetHostname a name to read.
            root.writeFile("/var/hwconfig/inner/real", "tap-1");
            ASSERT_EQ(symlink(l.target.c_str(), host.c_str()), 0);
            sink.clear();
            EXPECT_EQ(w.run(), l.inside);
            if (!l.inside) {
                EXPECT_TRUE(sink.waitForText("Refused to open " + host));
            }
            std::vector<std::string> names = DirEntries(outside.path);
            // A refused write must not create "made" or leave a temporary file beside the victim.
            EXPECT_EQ(names, std::vector<std::string>{"victim"});
            std::FILE* f = std::fopen((outside.path + "/victim").c_str(), "r");
            // Zero-filled and read one byte short of its size, so the content is always terminated
            // for the comparison.
            char content[16] = {};
            if (f) {
                EXPECT_EQ(std::fread(content, 1, sizeof content - 1, f), 6u);
                std::fclose(f);
            }
            EXPECT_STREQ(content, "victim");
        }
    }
}

// A directory, a FIFO or a device where a shared file belongs is refused by
// every locked open at once; none waits (an open of a FIFO would wait for
// the other end for ever).
TEST(FileLocks, WhatIsNotARegularFileIsRefusedAtOnce) {
    TempRoot root;
    tavixtest::LogSink sink;
    InitializeLog("lockedfile_test", nullptr);
    root.makeDir("/var/hwconfig/layouts/dir");
    ASSERT_EQ(mkfifo(root.path("/var/hwconfig/layouts/fifo").c_str(), 0660), 0);
    ASSERT_EQ(symlink("/dev/null", root.path("/tmp/device").c_str()), 0);
    // error is the errno each open must leave. A plain read-only open of a directory succeeds, so
    // EISDIR for the read lock has to come from a check of the file type.
    const struct {
        const char* what;
        std::string path;
        int error;
    } cases[] = {
        {"a directory", root.path("/var/hwconfig/layouts/dir"), EISDIR},
        {"a FIFO", root.path("/var/hwconfig/layouts/fifo"), EINVAL},
        {"a character device", root.path("/tmp/device"), EINVAL},
    };
    // The four public ways to open with a lock, brought to one signature so that each meets each
    // kind of file.
    const struct {
        const char* what;
        std::function<int(const char*)> open;
    } opens[] = {
        {"read lock", [](const char* p) { return OpenFileReadLock(p); }},
        {"appending write lock", [](const char* p) { return OpenFileWriteLock(p, 0); }},
        {"truncating write lock", [](const char* p) { return OpenFileWriteLock(p, 1); }},
        {"read-write lock", [](const char* p) { return OpenFileReadWriteLock(p); }},
    };
    for (const auto& c : cases) {
        for (const auto& o : opens) {
            SCOPED_TRACE(std::string(c.what) + ", " + o.what);
            sink.clear();
            // In a child, so that an open that waits fails the test instead
            // of holding it.
            tavixtest::Child child([&] {
                errno = 0;
                int fd = o.open(c.path.c_str());
                // Saved at once, because the checks that follow may change errno.
                int err = errno;
                EXPECT_EQ(fd, -1);
                EXPECT_EQ(err, c.error);
            });
            // Its end, left to be reaped; an open that waits is killed
            // with the child.
            bool ended = false;
            // At most 1000 looks 10 ms apart, so about ten seconds before the open counts as
            // waiting.
            for (int i = 0; i < 1000 && !ended; ++i) {
                siginfo_t info{};
                // WNOHANG returns 0 also when the child is still running and leaves si_pid at 0,
                // so the pid has to be compared. WNOWAIT leaves the exit status in place for
                // child.wait() below.
                ended = waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                        info.si_pid == child.pid();
                if (!ended) usleep(10000);
            }
            ASSERT_TRUE(ended) << "the open waited";
            EXPECT_EQ(child.wait(), 0);
            EXPECT_TRUE(sink.waitForText("Refused to open " + c.path + ": not a regular file"));
        }
    }
    struct stat st;
    EXPECT_EQ(stat("/dev/null", &st), 0);
    // A truncating open that replaced the path with a new file would leave a regular file here, so
    // the type is checked and not just the presence.
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the device is left alone";
}
