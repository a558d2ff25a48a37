// kelsh_probe.cpp - a stand-in for the command shell in the tests of how the
// service starts it.
//
// Run modes by the first argument:
//   report <file> [words...]   writes what it was given to <file>, exits 0
//   exit <n>                   exits with status n
//   signal <n>                 raises signal n
//   sleep <ms>                 starts a child in its process group; both
//                              sleep, then write "<root>/woke.<pid>"
//   -exportlayout <id> <file>  the shell's export run mode: records the call
//   -importlayout <file>       the shell's import run mode: records the call
//                              and copies the script
// The two shell run modes append a report to "<root>/probe-calls" and do what
// "<root>/probe-action" says: "ok" (the default; the export writes a script
// naming the id), "exit <n>", "sleep <ms>" or "nothing" (exit 0 without
// touching the file).
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

extern char** environ;

namespace {

std::string Root() {
    const char* root = getenv("TAVIX_ROOT");
    return root ? root : "";
}

// Every argument, variable and open descriptor, one per line.
std::string Report(int argc, char** argv) {
    std::ostringstream out;
    for (int i = 1; i < argc; ++i) out << "arg=" << argv[i] << "\n";
    for (char** variable = environ; *variable; ++variable) out << "env=" << *variable << "\n";
    if (DIR* dir = opendir("/proc/self/fd")) {
        const int own = dirfd(dir);
        while (struct dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) continue;
            out << "fd=" << entry->d_name << "\n";
        }
        closedir(dir);
    }
    struct sigaction pipe {};
    sigaction(SIGPIPE, nullptr, &pipe);
    out << "sigpipe=" << (pipe.sa_handler == SIG_IGN ? "ignored" : "default") << "\n";
    out << "own-group=" << (getpgrp() == getpid() ? 1 : 0) << "\n";
    char byte;
    out << "stdin-empty=" << (read(0, &byte, 1) == 0 ? 1 : 0) << "\n";
    return out.str();
}

void Append(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::app);
    out << text;
}

void SleepThenWake(int ms) {
    usleep(static_cast<useconds_t>(ms) * 1000u);
    Append(Root() + "/woke." + std::to_string(getpid()), "woke\n");
}

int Sleep(int ms) {
    if (fork() == 0) {
        SleepThenWake(ms);
        _exit(0);
    }
    SleepThenWake(ms);
    return 0;
}

std::string Action() {
    std::ifstream in(Root() + "/probe-action");
    std::string action;
    std::getline(in, action);
    return action.empty() ? "ok" : action;
}

// The shell's run modes: 0 when the action is "ok" and work() succeeded.
int ShellMode(int argc, char** argv, bool (*work)(char** argv)) {
    Append(Root() + "/probe-calls", Report(argc, argv) + "--\n");
    const std::string action = Action();
    if (action.rfind("exit ", 0) == 0) return std::atoi(action.c_str() + 5);
    if (action.rfind("sleep ", 0) == 0) return Sleep(std::atoi(action.c_str() + 6));
    if (action == "nothing") return 0;  // as the shell when its session cannot start
    return work(argv) ? 0 : 70;
}

bool WriteScript(char** argv) {
    std::ofstream out(argv[3], std::ios::trunc);
    out << "# layout script of layout " << argv[2] << "\nlayout save\n";
    return static_cast<bool>(out);
}

// Copies the script and the modes of its file and directory.
bool CopyScript(char** argv) {
    std::ifstream in(argv[2], std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    Append(Root() + "/probe-imported", content.str());
    struct stat file {}, dir {};
    std::string path = argv[2];
    if (stat(path.c_str(), &file) != 0 || stat(path.substr(0, path.rfind('/')).c_str(), &dir) != 0) return false;
    char modes[64];
    std::snprintf(modes, sizeof modes, "file=%o dir=%o\n", file.st_mode & 07777u, dir.st_mode & 07777u);
    Append(Root() + "/probe-modes", modes);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 64;
    const std::string mode = argv[1];
    if (mode == "report" && argc >= 3) {
        const std::string report = Report(argc, argv);  // before its own file is open
        std::ofstream out(argv[2]);
        out << report;
        return 0;
    }
    if (mode == "exit" && argc == 3) return std::atoi(argv[2]);
    if (mode == "signal" && argc == 3) {
        signal(std::atoi(argv[2]), SIG_DFL);
        raise(std::atoi(argv[2]));
        return 0;
    }
    if (mode == "sleep" && argc == 3) return Sleep(std::atoi(argv[2]));
    if (mode == "-exportlayout" && argc == 4) return ShellMode(argc, argv, WriteScript);
    if (mode == "-importlayout" && argc == 3) return ShellMode(argc, argv, CopyScript);
    return 64;
}
