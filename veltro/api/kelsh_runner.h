// kelsh_runner.h - starting the command shell in one of its non-interactive
// run modes (layout script export and import) and the private temporary file
// that carries the script.
//
// The shell is started directly (no command interpreter), each argument a
// word of its own, with an environment of its own: USER, SSH_CONNECTION,
// PATH and TAVIX_ROOT when the service has one. A shell that does not end in
// time is killed with its process group and the run fails.
#pragma once

#include <cstdint>

// The fixed search path given to the shell and used to find a program named
// without a "/".
#define KELSH_SEARCH_PATH "/usr/sbin:/usr/bin:/sbin:/bin"
// The environment variable that names another shell program (tests point it
// at the build's kelsh); unset, "kelsh" is looked up in the search path.
#define KELSH_PROGRAM_VARIABLE "VELTRO_KELSH"

struct KelshCommand {
    const char* program;          // a path, or a name looked up in KELSH_SEARCH_PATH
    const char* const* args;      // the arguments after the program name, ended by nullptr
    const char* user;             // USER
    const char* clientAddress;    // SSH_CONNECTION is this address, a blank and "0"
    uint32_t timeoutMs;           // then the shell is killed
};

enum KelshResult : int32_t {
    KELSH_EXITED = 0,        // exitCode holds its exit status
    KELSH_NOT_STARTED = 1,   // no such program, or the start failed
    KELSH_TIMED_OUT = 2,     // killed after timeoutMs
    KELSH_SIGNALLED = 3,     // ended by signal termSignal
};

struct KelshOutcome {
    int32_t result;          // KelshResult
    int32_t exitCode;        // KELSH_EXITED
    int32_t termSignal;      // KELSH_SIGNALLED
    int32_t pid;             // the child's process id, 0 when none was started
};

// Starts the program and waits for it on the calling thread.
KelshOutcome RunKelsh(const KelshCommand* command);
// A normal exit with status 0.
inline bool KelshSucceeded(const KelshOutcome& outcome) {
    return outcome.result == KELSH_EXITED && outcome.exitCode == 0;
}
// A short text for log lines: "exit code 7", "signal 9", "time-out", "start failure".
void DescribeKelshOutcome(const KelshOutcome& outcome, char* text, uint32_t size);
// The shell program veltro starts: $VELTRO_KELSH, else "kelsh".
const char* KelshProgram();

// A script file alone in a directory of its own under the root's "/tmp":
// the directory 0700 (mkdtemp), the file created exclusively, 0600.
struct ScriptFile {
    char dir[256];
    char path[320];
    int fd;                  // open for writing until CloseScriptFile; -1 after
};

// Makes the directory and the file "<prefix>.cli" in it; false with nothing
// left behind (errno set) when either cannot be made.
bool CreateScriptFile(ScriptFile* file, const char* prefix);
// Closes the descriptor (when still open); 0 when the close failed.
int CloseScriptFile(ScriptFile* file);
// Closes, removes the file and its directory; safe on every path and twice.
void RemoveScriptFile(ScriptFile* file);
