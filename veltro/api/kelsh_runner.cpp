// kelsh_runner.cpp - the command shell as a child process of a request.
#include "kelsh_runner.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tavix.h"

namespace {

// Starts a program with posix_spawn, polls for its end until a deadline, and looks after the
// private directory and file that a script travels in. RunKelsh resolves the program, prepares
// arguments, environment, descriptors and signal state, then starts the child and loops on
// waitpid. Its return paths all hand back a KelshOutcome, which DescribeKelshOutcome turns into
// text. The script functions work on a ScriptFile owned by the caller: CreateScriptFile fills it,
// and RemoveScriptFile undoes whatever its fields still name.
constexpr char kDefaultProgram[] = "kelsh";
constexpr char kNullDevice[] = "/dev/null";
constexpr uint32_t kFirstPollMs = 1;
constexpr uint32_t kLongestPollMs = 20;

// The monotonic clock does not jump when the system time is set, so a deadline built from it
// holds.
uint64_t MonotonicMs() {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

// The program's path: as given when it holds a "/", else the first
// executable of that name in the fixed search path.
std::string ResolveProgram(const char* program) {
    if (!program || !*program) return {};
    // A path with a "/" is returned unchecked; a missing file shows only when the program is
    // started.
    if (std::strchr(program, '/')) return program;
    std::string dirs = KELSH_SEARCH_PATH;
    size_t start = 0;
    // For the last entry end becomes dirs.size() and start one more, which ends the loop. For
    // "kelsh" the first candidate is "/usr/sbin/kelsh", the last "/bin/kelsh".
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return {};
}

// Closes every inherited descriptor above standard error in the child, so
// that the shell holds none of the service's sockets or files.
bool AddCloseActions(posix_spawn_file_actions_t* actions) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    return posix_spawn_file_actions_addclosefrom_np(actions, 3) == 0;
#else
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return false;
    // The listing itself holds a descriptor that closedir releases before the spawn, so no close
    // action is added for it.
    const int own = dirfd(dir);
    bool ok = true;
    while (struct dirent* entry = readdir(dir)) {
        char* end = nullptr;
        long fd = std::strtol(entry->d_name, &end, 10);
        // "." and ".." do not parse as numbers and are passed over here, as are descriptors 0 to
        // 2.
        if (end == entry->d_name || *end || fd < 3 || fd == own) continue;
        if (posix_spawn_file_actions_addclose(actions, static_cast<int>(fd)) != 0) ok = false;
    }
    closedir(dir);
    return ok;
#endif
}

// Kills the child's process group (and the child, should it not lead one
// yet) and reaps it.
void KillAndReap(pid_t pid) {
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    int status = 0;
    // Retries when a signal interrupts the wait; without the reaping the killed child would stay
    // behind as a zombie.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

// An empty variable counts as unset. The result points into the environment or at a constant, so
// the caller must not free it.
const char* KelshProgram() {
    const char* program = getenv(KELSH_PROGRAM_VARIABLE);
    return program && *program ? program : kDefaultProgram;
}

KelshOutcome RunKelsh(const KelshCommand* command) {
    // The early returns below hand this back unchanged: not started, pid 0.
    KelshOutcome outcome{KELSH_NOT_STARTED, 0, 0, 0};
    if (!command) return outcome;
    const std::string program = ResolveProgram(command->program);
    if (program.empty()) return outcome;

    // The entries point into program and the caller's strings, which must outlive the spawn. A
    // null args list means no arguments.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const char* const* arg = command->args; arg && *arg; ++arg) argv.push_back(const_cast<char*>(*arg));
    argv.push_back(nullptr);

    // The shell's own environment, nothing of the service's beyond the root.
    std::vector<std::string> variables;
    variables.push_back(std::string("USER=") + (command->user ? command->user : ""));
    variables.push_back(std::string("SSH_CONNECTION=") + (command->clientAddress ? command->clientAddress : "") + " 0");
    variables.push_back("PATH=" KELSH_SEARCH_PATH);
    if (const char* root = getenv("TAVIX_ROOT"); root && *root) variables.push_back(std::string("TAVIX_ROOT=") + root);
    std::vector<char*> envp;
    // Pointers are taken only once variables is complete: a later push_back could move the strings
    // and leave envp dangling.
    for (std::string& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0) return outcome;
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return outcome;
    }
    // No terminal input, no output into the service's; errors stay on its
    // standard error.
    bool prepared = posix_spawn_file_actions_addopen(&actions, 0, kNullDevice, O_RDONLY, 0) == 0 &&
                    posix_spawn_file_actions_addopen(&actions, 1, kNullDevice, O_WRONLY, 0) == 0 &&
                    AddCloseActions(&actions);
    // A process group of its own, so that a time-out kills whatever it
    // started; default signal handling (the service ignores SIGPIPE) and no
    // blocked signals.
    sigset_t defaults, none;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int signo : {SIGPIPE, SIGHUP, SIGINT, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, signo);
    // Group 0 makes the child the leader of a group numbered like its pid, which is what lets
    // KillAndReap address it as -pid.
    prepared = prepared &&
               posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                                         POSIX_SPAWN_SETSIGMASK) == 0 &&
               posix_spawnattr_setpgroup(&attributes, 0) == 0 &&
               posix_spawnattr_setsigdefault(&attributes, &defaults) == 0 &&
               posix_spawnattr_setsigmask(&attributes, &none) == 0;
    pid_t pid = 0;
    const int spawned = prepared ? posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data())
                                 : EINVAL;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
        // posix_spawn returns its error instead of setting errno, so it is put there for the
        // caller after the cleanup.
        errno = spawned;
        return outcome;
    }
    outcome.pid = pid;

    // The sum is 64 bits wide, so the largest timeoutMs cannot wrap it. A timeoutMs of 0 still
    // allows one look at the child before it is killed.
    const uint64_t deadline = MonotonicMs() + command->timeoutMs;
    uint32_t pollMs = kFirstPollMs;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            if (WIFEXITED(status)) {
                outcome.result = KELSH_EXITED;
                outcome.exitCode = WEXITSTATUS(status);
            } else {
                outcome.result = KELSH_SIGNALLED;
                outcome.termSignal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
            }
            return outcome;
        }
        // An interrupted waitpid is no verdict on the child; it falls through to the deadline
        // check and the next poll.
        if (done < 0 && errno != EINTR) {
            // Reaped elsewhere or not ours: the result is unknown, so failure.
            outcome.result = KELSH_SIGNALLED;
            return outcome;
        }
        const uint64_t now = MonotonicMs();
        if (now >= deadline) {
            KillAndReap(pid);
            outcome.result = KELSH_TIMED_OUT;
            return outcome;
        }
        const uint64_t left = deadline - now;
        // Sleeps no longer than the time left: with 5 ms to go and a wait of 16 ms it sleeps 5.
        SleepMs(static_cast<uint32_t>(left < pollMs ? left : pollMs));
        // The waits run 1, 2, 4, 8, 16, 32 ms and then stay at 32, so a short run is noticed
        // quickly and a long one costs few wake-ups.
        if (pollMs < kLongestPollMs) pollMs *= 2;
    }
}

void DescribeKelshOutcome(const KelshOutcome& outcome, char* text, uint32_t size) {
    if (!text || size == 0) return;
    switch (outcome.result) {
    case KELSH_EXITED: std::snprintf(text, size, "exit code %d", outcome.exitCode); break;
    case KELSH_TIMED_OUT: std::snprintf(text, size, "%s", "time-out"); break;
    case KELSH_SIGNALLED: std::snprintf(text, size, "signal %d", outcome.termSignal); break;
    default: std::snprintf(text, size, "%s", "start failure"); break;
    }
}

bool CreateScriptFile(ScriptFile* file, const char* prefix) {
    if (!file || !prefix || std::strchr(prefix, '/')) {
        errno = EINVAL;
        return false;
    }
    std::memset(file, 0, sizeof *file);
    file->fd = -1;
    // mkdtemp replaces the X's in file->dir itself. On failure dir is emptied, so that
    // RemoveScriptFile has no directory to remove.
    if (!TavixRootPath("/tmp/veltro-XXXXXX", file->dir, sizeof file->dir) || !mkdtemp(file->dir)) {
        file->dir[0] = '\0';
        return false;
    }
    const int n = std::snprintf(file->path, sizeof file->path, "%s/%s.cli", file->dir, prefix);
    if (n > 0 && static_cast<size_t>(n) < sizeof file->path) {
        file->fd = open(file->path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (file->fd >= 0) return true;
    } else {
        errno = ENAMETOOLONG;
    }
    // rmdir may change errno, so the cause of the failure is saved across the cleanup.
    const int error = errno;
    rmdir(file->dir);
    std::memset(file, 0, sizeof *file);
    file->fd = -1;
    errno = error;
    return false;
}

int CloseScriptFile(ScriptFile* file) {
    if (!file || file->fd < 0) return 1;
    const int closed = close(file->fd);
    // Forgotten even when close failed, so that a second call cannot close a number that has since
    // been given to another file.
    file->fd = -1;
    return closed == 0 ? 1 : 0;
}

void RemoveScriptFile(ScriptFile* file) {
    if (!file) return;
    CloseScriptFile(file);
    // The file goes first because rmdir removes only an empty directory. Emptying both names
    // afterwards makes a second call do nothing.
    if (file->path[0]) unlink(file->path);
    if (file->dir[0]) rmdir(file->dir);
    file->path[0] = '\0';
    file->dir[0] = '\0';
}
