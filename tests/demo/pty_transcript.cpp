// pty_transcript.cpp - runs a terminal program on a pseudo-terminal, types
// the lines of its standard input into it one by one, each once the program
// waits for input again, and prints the screen as a person would have seen
// it. scripts/demo shows its kelsh session this way.
// Usage: pty_transcript PROGRAM [ARGUMENTS...] < LINES
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "pty_driver.h"

namespace {

using namespace std::chrono_literals;

// A prompt or a question is waiting: the cursor line ends with one of the
// shell's prompt marks.
bool Waiting(const tavixtest::PtySession& session) {
    const std::string line = session.cursorLine();
    for (const char* end : {">", "#", "!", ":", ")"}) {
        const std::string mark(end);
        if (line.size() >= mark.size() && line.compare(line.size() - mark.size(), mark.size(), mark) == 0) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: pty_transcript PROGRAM [ARGUMENTS...] < LINES\n");
        return 64;
    }
    std::vector<std::string> command(argv + 1, argv + argc);
    tavixtest::PtySession session(command, 100, 40);
    std::string line;
    while (std::getline(std::cin, line)) {
        if (!session.waitUntil([&] { return Waiting(session); }, 10s)) break;
        session.pump(100ms);
        session.type(line + "\r");
        session.pump(200ms);
    }
    const int status = session.waitExit(10s);
    std::cout << session.screen().text() << "\n";
    return status < 0 ? 1 : status;
}
