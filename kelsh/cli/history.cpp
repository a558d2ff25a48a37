// history.cpp - the command history: at most 64 lines in memory, walked
// with ^P and ^N, kept per user in "<history dir>/<user>.history".
//
// A history file is only ever named from the user name of a logged-in
// session, and only from a name that is one plain file name (no "/", not
// starting with "."). Files are created 0600 and rewritten atomically by the
// buffered-file layer, which keeps that mode.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "cli.h"
#include "cli_internal.h"
#include "cli_messages.h"
#include "tavix_base.h"

namespace {

constexpr int kPathSize = 256;

bool HistoryPath(PCLIStruct cli, char* path) {
    if (cli->state != CLI_STATE_LOGGED_IN || cli->historyDir == nullptr || cli->userName[0] == '\0') return false;
    return cli::BuildFilePath(path, kPathSize, cli->historyDir, cli->userName, "history");
}

// Appends a copy of length bytes of text; false when memory ran out.
bool Append(PCLIStruct cli, const char* text, size_t length) {
    char* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy == nullptr) return false;
    if (length > 0) std::memcpy(copy, text, length);
    copy[length] = '\0';
    if (cli->historyCount == CLI_HISTORY_MAX) {
        std::free(cli->history[0]);
        std::memmove(cli->history, cli->history + 1, sizeof(char*) * (CLI_HISTORY_MAX - 1));
        cli->historyCount--;
    }
    cli->history[cli->historyCount++] = copy;
    return true;
}

// The file exists with mode 0600 before the locked rewrite, which keeps the
// mode of the file it replaces.
bool PrepareFile(const char* path) {
    int fd = ::open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, 0600) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

extern "C" {

void cliHistoryAdd(PCLIStruct cli, const char* line) {
    if (cli == nullptr || line == nullptr) return;
    if (cli->historyCount > 0 && std::strcmp(cli->history[cli->historyCount - 1], line) == 0) return;
    (void)Append(cli, line, std::strlen(line));
}

void cliHistoryClear(PCLIStruct cli) {
    if (cli == nullptr) return;
    for (int i = 0; i < cli->historyCount; ++i) {
        std::free(cli->history[i]);
        cli->history[i] = nullptr;
    }
    cli->historyCount = 0;
    cli->historyPos = -1;
}

int cliHistoryNavigate(PCLIStruct cli, int older) {
    if (cli == nullptr || cli->historyCount == 0) return -1;
    int position = cli->historyPos;
    if (position == -1)
        position = older ? cli->historyCount - 1 : 0;
    else
        position += older ? -1 : 1;
    if (position < 0) position = cli->historyCount - 1;
    if (position >= cli->historyCount) position = 0;
    cli->historyPos = position;
    return cli->history[position] != nullptr ? position : -1;
}

void cliHistoryList(PCLIStruct cli) {
    if (cli == nullptr) return;
    for (int i = 0; i < cli->historyCount; ++i)
        cliPrintf(cli, cli::msg::kHistoryListLine, i, cli::Escaped(cli->history[i]).c_str());
}

int cliHistoryLoadLine_CallBack(void* user, const char* text, int length) {
    auto* cli = static_cast<PCLIStruct>(user);
    if (cli == nullptr || cli->historyCount >= CLI_HISTORY_MAX) return 0;
    (void)Append(cli, text, length > 0 ? static_cast<size_t>(length) : 0);
    return cli->historyCount < CLI_HISTORY_MAX ? 1 : 0;
}

void cliHistoryLoad(PCLIStruct cli) {
    if (cli == nullptr) return;
    char path[kPathSize];
    if (!HistoryPath(cli, path)) return;
    BufferedFile file{};
    if (!OpenBufferedFile(&file, path, BUFFERED_FILE_READ)) return;
    cliHistoryClear(cli);
    IterateBufferedFileLines(&file, cliHistoryLoadLine_CallBack, cli);
    CloseBufferedFile(&file, 0);
}

void cliHistorySave(PCLIStruct cli) {
    if (cli == nullptr) return;
    char path[kPathSize];
    if (!HistoryPath(cli, path) || !PrepareFile(path)) return;
    BufferedFile file{};
    if (!OpenBufferedFile(&file, path, BUFFERED_FILE_WRITE)) return;
    bool ok = ResizeBufferedFile(&file, 0) != 0;
    for (int i = 0; ok && i < cli->historyCount; ++i) ok = WriteBufferedFileLine(&file, "%s\n", cli->history[i]) != 0;
    CloseBufferedFile(&file, 1);
}

}  // extern "C"
