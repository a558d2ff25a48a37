// oxlogd: records become viewer-readable lines; rotation; SIGHUP and SIGTERM.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <regex>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "child_process.h"
#include "tavix.h"
#include "temp_root.h"

// Runs the log daemon as a child process under a temporary root and checks what reaches its files.
// Each test makes its TempRoot before its Daemon, so on the way out the process is killed before
// the root object goes. Records travel either through the logging library or as raw datagrams to
// the daemon's socket. The daemon works on its own time, so the tests poll with WaitUntil until
// the expected text or file appears, and only then check details. SIGHUP and SIGTERM drive
// reloading and stopping.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using tavixtest::TempRoot;

// Sends one record straight to the daemon's socket, as any local process
// could; false when the socket refuses this process or the daemon does not
// take it within 2 s.
bool SendRawRecord(const TempRoot& root, const char* program, const char* text) {
    // Zero-filled first: strncpy below stops one byte short of each field, so the last byte stays
    // zero and a text that is too long is cut but still terminated.
    LogRecord record{};
    record.severity = LOG_SEV_INFO;
    std::strncpy(record.program, program, sizeof record.program - 1);
    std::strncpy(record.text, text, sizeof record.text - 1);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = root.path("/var/run/oxlogd.sock");
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    timeval wait{2, 0};  // a daemon that has stopped reading fails the send
    if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    // Only the head, the used part of the text and its terminator go out: for "after" that is the
    // head and 6 bytes. The && keeps a failed socket call from reaching sendto.
    bool sent = fd >= 0 && sendto(fd, &record, LOG_RECORD_HEAD_SIZE + std::strlen(record.text) + 1, 0,
                                  reinterpret_cast<sockaddr*>(&addr), sizeof addr) > 0;
    if (fd >= 0) close(fd);
    return sent;
}

// oxlogd running in the current root, its console output in a file there.
class Daemon {
public:
    // Returns once the pid file names the spawned process. The tests stat the socket, send to it
    // or raise signals right afterwards, so they depend on this wait.
    explicit Daemon(const TempRoot& root) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        std::string out = root.path("/oxlogd.out");
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        char* argv[] = {const_cast<char*>(OXLOGD_PROGRAM), nullptr};
        EXPECT_EQ(posix_spawn(&pid_, OXLOGD_PROGRAM, &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        std::string pidFile = root.path("/var/run/oxlogd.pid");
        EXPECT_TRUE(tavixtest::WaitUntil([&] {
            unsigned long pid = 0;
            // The number must match too, so a pid file left by some other process does not count
            // as a start.
            return ReadIntegerFromFile(pidFile.c_str(), &pid) && pid == static_cast<unsigned long>(pid_);
        })) << "oxlogd did not start";
    }
    // Ends a daemon that a test left running, for example after a failed ASSERT. SIGKILL cannot be
    // ignored, so the waitpid does not hang on a daemon that is stuck.
    ~Daemon() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    // Waits without a limit. A death by signal is returned as 128 plus its number, 137 for
    // SIGKILL, so a crash cannot pass for the exit status 0 that the tests expect.
    int stop() {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        // Forgets the reaped process. The destructor must not signal it again: the number may be
        // reused, and kill with -1 would reach every process this one may signal.
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // SIGTERM, then true when the daemon ended within timeout.
    bool stopsWithin(std::chrono::milliseconds timeout) {
        kill(pid_, SIGTERM);
        int status = 0;
        // WNOHANG makes waitpid return 0 while the daemon still runs. On a time-out pid_ is kept,
        // so the destructor still kills and reaps the process.
        bool ended = tavixtest::WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout);
        if (ended) pid_ = -1;
        return ended;
    }

private:
    pid_t pid_ = -1;
};

// A file that cannot be opened gives an empty string. gzread returns 0 at the end and a negative
// number on an error; both end the loop, so a damaged file gives the part read so far.
std::string Gunzip(const std::string& path) {
    gzFile f = gzopen(path.c_str(), "rb");
    if (f == nullptr) return {};
    std::string out;
    char buf[4096];
    int n;
    while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    gzclose(f);
    return out;
}

// The numbers N of the "line N" records in a log text, in order.
std::vector<int> LineNumbers(const std::string& text) {
    std::vector<int> out;
    // The pattern ends with the newline, so a line still being written is not counted, and other
    // records are passed over.
    std::regex line(R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d UTC \[kelsh\] INFO  System - line (\d+)\n)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it)
        out.push_back(std::stoi((*it)[1]));
    return out;
}

TEST(Oxlogd, WritesEachRecordAsOneViewerLineRotatesAndStops) {
    TempRoot root;
    Daemon daemon(root);
    ASSERT_EQ(InitializeLog("/usr/bin/kelsh", nullptr), 1);
    // The newline inside the argument must come out as "?", as the pattern below expects;
    // otherwise one record could pass for two lines in the viewer.
    OutputLogUser(LOG_SEV_WARN, LOG_CAT_USER, "admin", "10.1.1.1", "Login failed for %s", "eve\n01/01/2020 FAKE");
    OutputLog(LOG_SEV_DEBUG, LOG_CAT_NONE, "never sent");
    ASSERT_TRUE(tavixtest::WaitUntil([&] { return root.readFile("/var/log/oxlog").find("Login") != std::string::npos; }));
    std::string stamp = R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d UTC )";
    // regex_match has to cover the whole file, so exactly these two lines in this order are
    // accepted. The first is written by InitializeLog itself.
    EXPECT_TRUE(std::regex_match(root.readFile("/var/log/oxlog"),
                                 std::regex(stamp + R"(\[kelsh\] INFO  None - Log initialized\. Version: 1\.0\.15\.0\n)" +
                                            stamp + R"(\[kelsh\] WARN  User - admin\(10\.1\.1\.1\) Login failed for )"
                                                    R"(eve\?01/01/2020 FAKE\n)")))
        << root.readFile("/var/log/oxlog");
    EXPECT_NE(root.readFile("/oxlogd.out").find("Login failed"), std::string::npos);  // console appender on

    // Small files, three of them: oxlog, oxlog.0.gz, oxlog.1.gz.
    OxLogConfig config;
    InitOxLogConfigDefaults(&config);
    config.console = 0;
    config.fileSize = 400;
    ASSERT_EQ(WriteOxLogConfig(&config), 1);
    ASSERT_EQ(kill(daemon.pid(), SIGHUP), 0);
    // Oldest gone, both rotated files there: send one record at a time.
    int sent = 0;
    ASSERT_TRUE(tavixtest::WaitUntil([&] {
        std::string current = root.readFile("/var/log/oxlog");
        bool written = sent == 0 || current.empty() || current.find("line " + std::to_string(sent - 1) + "\n") != std::string::npos;
        if (written && sent < 40) OutputLog(LOG_SEV_INFO, LOG_CAT_SYSTEM, "line %d", sent++);
        return sent == 40 && root.exists("/var/log/oxlog.1.gz") &&
               current.find("line 39\n") != std::string::npos;
    }));
    EXPECT_FALSE(root.exists("/var/log/oxlog.2.gz"));
    // Joined from oldest to newest: oxlog.1.gz, oxlog.0.gz, then the current file.
    std::vector<int> all = LineNumbers(Gunzip(root.path("/var/log/oxlog.1.gz")));
    for (int n : LineNumbers(Gunzip(root.path("/var/log/oxlog.0.gz")))) all.push_back(n);
    for (int n : LineNumbers(root.readFile("/var/log/oxlog"))) all.push_back(n);
    ASSERT_FALSE(all.empty());
    EXPECT_GT(all.front(), 0);  // the oldest fell off
    // The numbers must run without a gap or repeat across the file borders: if the first is 25,
    // index 3 must hold 28.
    for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], all.front() + static_cast<int>(i));
    EXPECT_EQ(all.back(), 39);

    EXPECT_EQ(daemon.stop(), 0);
    EXPECT_FALSE(root.exists("/var/run/oxlogd.sock"));
    EXPECT_FALSE(root.exists("/var/run/oxlogd.pid"));
}

TEST(Oxlogd, OnlyTheDaemonsUserAndGroupMayLog) {
    TempRoot root;
    Daemon daemon(root);
    struct stat st {};
    ASSERT_EQ(stat(root.path("/var/run/oxlogd.sock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_EQ(st.st_gid, getegid());
    EXPECT_TRUE(SendRawRecord(root, "kelsh", "from the group"));

    if (geteuid() != 0) GTEST_SKIP() << "needs root to send as another user";
    // Open the way through the directories, so that only the socket's mode stands.
    for (const char* dir : {"", "/var", "/var/run"}) ASSERT_EQ(chmod(root.path(dir).c_str(), 0755), 0);
    constexpr uid_t kNobody = 65534;
    auto asNobody = [&] {
        // Group rights go first and the user id last, because a process that has given up root may
        // no longer change its groups.
        ASSERT_EQ(setgroups(0, nullptr), 0);
        ASSERT_EQ(setgid(kNobody), 0);
        ASSERT_EQ(setuid(kNobody), 0);
        EXPECT_FALSE(SendRawRecord(root, "sprockd", "forged"));
    };
    EXPECT_EQ(tavixtest::RunInChild(asNobody), 0);
    ASSERT_TRUE(tavixtest::WaitUntil([&] { return root.readFile("/var/log/oxlog").find("from the group") != std::string::npos; }));
    EXPECT_EQ(root.readFile("/var/log/oxlog").find("forged"), std::string::npos);
    EXPECT_EQ(daemon.stop(), 0);
}

TEST(Oxlogd, AHugeFileCountIsBoundedAndSigtermIsHonouredWhileRotating) {
    TempRoot root;
    OxLogConfig config;
    InitOxLogConfigDefaults(&config);
    config.console = 0;
    config.fileCompressed = 0;
    config.fileSize = 50;  // every record rotates
    config.fileCount = 3000000;
    ASSERT_EQ(WriteOxLogConfig(&config), 1);
    Daemon daemon(root);
    for (int i = 0; i < 250; ++i) ASSERT_TRUE(SendRawRecord(root, "kelsh", ("record " + std::to_string(i)).c_str()));
    // The current file and oxlog.0 to oxlog.98 make 1 + 99 = 100 files, so oxlog.99 would be one
    // too many. The 250 records are more than enough to fill them all.
    ASSERT_TRUE(tavixtest::WaitUntil([&] { return root.exists("/var/log/oxlog.98"); }, 10s));
    EXPECT_TRUE(daemon.stopsWithin(2s));
    EXPECT_FALSE(root.exists("/var/log/oxlog.99")) << "at most 100 files, the current one included";
}

TEST(Oxlogd, SighupReopensALogFileThatWasDeleted) {
    TempRoot root;
    Daemon daemon(root);
    ASSERT_TRUE(SendRawRecord(root, "kelsh", "before"));
    ASSERT_TRUE(tavixtest::WaitUntil([&] { return root.readFile("/var/log/oxlog").find("before") != std::string::npos; }));
    // Unlinking removes only the name: a process that has the file open goes on writing to an
    // inode that no path reaches, until it opens the path again.
    ASSERT_EQ(unlink(root.path("/var/log/oxlog").c_str()), 0);
    ASSERT_EQ(kill(daemon.pid(), SIGHUP), 0);
    // The reload comes in before the next record is read: both wait on one poll.
    ASSERT_TRUE(tavixtest::WaitUntil([&] { return root.exists("/var/log/oxlog"); }));
    ASSERT_TRUE(SendRawRecord(root, "kelsh", "after"));
    EXPECT_TRUE(tavixtest::WaitUntil([&] { return root.readFile("/var/log/oxlog").find("after") != std::string::npos; }));
    EXPECT_EQ(daemon.stop(), 0);
}

}  // namespace
