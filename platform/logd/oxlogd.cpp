// oxlogd.cpp - stand-in for the appliance's log daemon.
//
// Receives the programs' LogRecord datagrams on "/var/run/oxlogd.sock",
// renders each as the logging client does (time in UTC) and appends it as one
// line to "/var/log/oxlog", which it rotates into "oxlog.N.gz" (N = 0 newest)
// by the size and file count of "/var/hwconfig/oxlogd.cfg". On SIGHUP rereads
// that file and reopens "/var/log/oxlog" (which may have been moved or
// deleted); ends on SIGTERM or SIGINT. The socket is open to the daemon's
// user and group only: a line's program name is the sender's word, so only
// the appliance's programs may send. Remote syslog and SNMP are not sent.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <zlib.h>

#include "tavix.h"

namespace {

constexpr const char kSocketPath[] = "/var/run/oxlogd.sock";
constexpr const char kPidPath[] = "/var/run/oxlogd.pid";
constexpr const char kConfigPath[] = "/var/hwconfig/oxlogd.cfg";
constexpr const char kLogPath[] = "/var/log/oxlog";
constexpr mode_t kLogMode = 0640;
// The appliance's programs share the daemon's group; nobody else may log.
constexpr mode_t kSocketMode = 0660;
// Kept files, the current one included; a larger setting is taken as this.
constexpr unsigned kMaxLogFiles = 100;
// Records taken per wake-up, so that signals are seen during a flood.
constexpr int kRecordsPerPass = 256;

volatile sig_atomic_t g_bReload = 0;
volatile sig_atomic_t g_bStop = 0;

void Fail(const char* what, const std::string& path) {
    std::fprintf(stderr, "oxlogd: %s %s: %s\n", what, path.c_str(), std::strerror(errno));
}

class LogDaemon {
public:
    bool start();
    void run();
    void stop();
    void setWaitMask(const sigset_t& mask) { waitMask_ = mask; }

private:
    void loadConfig();
    bool openLog();
    void handle(LogRecord& record, size_t size);
    void appendLine(const std::string& line);
    void rotate();
    void rotateFiles();
    bool compress(const std::string& from, const std::string& to);
    std::string rotated(unsigned n) const {
        return logPath_ + "." + std::to_string(n) + (config_.fileCompressed ? ".gz" : "");
    }

    OxLogConfig config_{};
    sigset_t waitMask_{};  // the signal mask under which the signals come in
    int socket_ = -1;
    int log_ = -1;
    off_t logSize_ = 0;
    std::string socketPath_ = TavixRootedPath(kSocketPath);
    std::string pidPath_ = TavixRootedPath(kPidPath);
    std::string logPath_ = TavixRootedPath(kLogPath);
};

void LogDaemon::loadConfig() {
    // A missing file means the defaults; the reader would zero everything.
    struct stat st;
    if (stat(TavixRootedPath(kConfigPath).c_str(), &st) != 0 || !ReadOxLogConfig(&config_)) InitOxLogConfigDefaults(&config_);
    if (config_.fileCount > kMaxLogFiles) config_.fileCount = kMaxLogFiles;
}

bool LogDaemon::start() {
    loadConfig();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socketPath_.empty() || socketPath_.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        Fail("cannot bind", socketPath_);
        return false;
    }
    std::memcpy(addr.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
    socket_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (socket_ < 0) {
        Fail("cannot create socket for", socketPath_);
        return false;
    }
    unlink(socketPath_.c_str());  // a stale socket of an earlier run
    // The socket's mode before bind is the new file's: never open to others.
    if (fchmod(socket_, kSocketMode) != 0 ||
        bind(socket_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        chmod(socketPath_.c_str(), kSocketMode) != 0) {
        Fail("cannot bind", socketPath_);
        return false;
    }
    if (!openLog()) return false;
    std::string pid = std::to_string(getpid()) + "\n";
    if (!WriteBufferToFile(pidPath_.c_str(), pid.data(), pid.size(), 1)) {
        Fail("cannot write", pidPath_);
        return false;
    }
    return true;
}

bool LogDaemon::openLog() {
    if (log_ >= 0) close(log_);
    log_ = open(logPath_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kLogMode);
    struct stat st;
    if (log_ < 0 || fstat(log_, &st) != 0) {
        Fail("cannot open", logPath_);
        return false;
    }
    logSize_ = st.st_size;
    return true;
}

void LogDaemon::run() {
    while (!g_bStop) {
        pollfd p{socket_, POLLIN, 0};
        int n = ppoll(&p, 1, nullptr, &waitMask_);  // signals arrive here and during rotation
        if (g_bReload) {
            g_bReload = 0;
            loadConfig();
            openLog();
        }
        if (n <= 0) continue;
        for (int taken = 0; taken < kRecordsPerPass && !g_bStop; ++taken) {
            LogRecord record;
            ssize_t got = recv(socket_, &record, sizeof record, 0);
            if (got < 0) break;
            handle(record, static_cast<size_t>(got));
        }
    }
}

void LogDaemon::stop() {
    if (socket_ >= 0) close(socket_);
    if (log_ >= 0) close(log_);
    unlink(socketPath_.c_str());
    unlink(pidPath_.c_str());
}

void LogDaemon::handle(LogRecord& record, size_t size) {
    if (size < LOG_RECORD_HEAD_SIZE) return;
    size_t textLength = size - LOG_RECORD_HEAD_SIZE;
    record.text[textLength < LOG_RECORD_TEXT_SIZE ? textLength : LOG_RECORD_TEXT_SIZE - 1] = '\0';
    record.program[sizeof record.program - 1] = '\0';
    char rendered[1024];
    int n = FormatLogMessage(rendered, sizeof rendered, &record, nullptr, nullptr, -1);
    std::string line(rendered, static_cast<size_t>(n));
    // One record is one line: no sender can start a line of its own.
    for (char& c : line)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    line += '\n';
    if (config_.console) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }
    if (config_.file) appendLine(line);
}

void LogDaemon::appendLine(const std::string& line) {
    if (log_ < 0 && !openLog()) return;
    ssize_t n = write(log_, line.data(), line.size());
    if (n > 0) logSize_ += n;
    if (config_.fileSize > 0 && logSize_ >= static_cast<off_t>(config_.fileSize)) rotate();
}

bool LogDaemon::compress(const std::string& from, const std::string& to) {
    std::string temp = logPath_.substr(0, logPath_.rfind('/') + 1) + ".oxlog.gz.tmp";
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    gzFile out = gzopen(temp.c_str(), "wb");
    bool ok = in >= 0 && out != nullptr;
    char buf[8192];
    ssize_t n;
    while (ok && (n = read(in, buf, sizeof buf)) > 0) ok = gzwrite(out, buf, static_cast<unsigned>(n)) == n;
    if (in >= 0) close(in);
    if (out != nullptr && gzclose(out) != Z_OK) ok = false;
    ok = ok && rename(temp.c_str(), to.c_str()) == 0;
    if (!ok) {
        Fail("cannot compress into", to);
        unlink(temp.c_str());
    }
    return ok;
}

// oxlog becomes oxlog.0[.gz], oxlog.N becomes oxlog.N+1; of the files
// config_.fileCount are kept, the current one included.
void LogDaemon::rotate() {
    // Renaming up to a hundred files takes a while on a slow flash: a stop
    // or reload asked meanwhile is taken now and acted on after this one.
    sigset_t blocked;
    sigprocmask(SIG_SETMASK, &waitMask_, &blocked);
    rotateFiles();
    sigprocmask(SIG_SETMASK, &blocked, nullptr);
}

void LogDaemon::rotateFiles() {
    unsigned keep = config_.fileCount > 1 ? config_.fileCount - 1 : 0;
    if (keep == 0) {
        if (ftruncate(log_, 0) == 0) logSize_ = 0;
        return;
    }
    unlink(rotated(keep - 1).c_str());
    for (unsigned n = keep - 1; n > 0; --n) rename(rotated(n - 1).c_str(), rotated(n).c_str());
    if (!config_.fileCompressed) {
        rename(logPath_.c_str(), rotated(0).c_str());
    } else {
        std::string full = logPath_.substr(0, logPath_.rfind('/') + 1) + ".oxlog.rotating";
        if (rename(logPath_.c_str(), full.c_str()) == 0) {
            compress(full, rotated(0));
            unlink(full.c_str());
        }
    }
    openLog();
}

extern "C" void OnSignal(int signal) {
    if (signal == SIGHUP)
        g_bReload = 1;
    else
        g_bStop = 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        std::fprintf(stderr, "usage: %s\n  Serves %s under $TAVIX_ROOT until SIGTERM; SIGHUP rereads %s.\n", argv[0],
                     kSocketPath, kConfigPath);
        return 2;
    }
    // Lines carry UTC time stamps, the form the event-log viewer reads.
    setenv("TZ", "UTC", 1);
    tzset();
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGHUP);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    sigprocmask(SIG_BLOCK, &blocked, nullptr);
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    for (int s : {SIGHUP, SIGTERM, SIGINT}) sigaction(s, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    LogDaemon daemon;
    sigset_t waitMask;
    sigprocmask(SIG_SETMASK, nullptr, &waitMask);
    for (int s : {SIGHUP, SIGTERM, SIGINT}) sigdelset(&waitMask, s);
    daemon.setWaitMask(waitMask);
    bool ok = daemon.start();
    if (ok) daemon.run();
    daemon.stop();
    return ok ? 0 : 1;
}
