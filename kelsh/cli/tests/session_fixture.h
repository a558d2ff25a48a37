// session_fixture.h - a session over the test table whose output and error
// streams are kept in memory, for the engine's in-process tests.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli.h"
#include "test_table.h"

namespace clitest {

class MemoryStream {
public:
    MemoryStream() : file_(open_memstream(&data_, &size_)) {}
    ~MemoryStream() {
        std::fclose(file_);
        std::free(data_);
    }
    MemoryStream(const MemoryStream&) = delete;
    MemoryStream& operator=(const MemoryStream&) = delete;
    FILE* file() const { return file_; }
    // Everything written since the last take().
    std::string take() {
        std::fflush(file_);
        std::string all(data_ != nullptr ? data_ : "", size_);
        std::string out = all.substr(taken_);
        taken_ = all.size();
        return out;
    }

private:
    char* data_ = nullptr;
    size_t size_ = 0;
    size_t taken_ = 0;
    FILE* file_;
};

// A logged-in session in user mode with the user permission bit, no help
// files and no history directory unless given.
class Session {
public:
    explicit Session(const char* descDir = nullptr, const char* historyDir = nullptr, const char* user = "tester",
                     FILE* in = stdin)
        : cli_(cliCreate(g_testTable, g_testTableSize, 0, descDir, "en", historyDir, user, in, out_.file(),
                         err_.file())) {
        if (cli_ != nullptr) {
            cliSetPermissions(cli_, kUserPermission);
            cliSetSessionState(cli_, CLI_STATE_LOGGED_IN);
        }
    }
    ~Session() { cliDestroy(cli_); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    PCLIStruct get() const { return cli_; }
    PCLIStruct operator->() const { return cli_; }
    std::string out() { return out_.take(); }
    std::string err() { return err_.take(); }

private:
    MemoryStream out_;
    MemoryStream err_;
    PCLIStruct cli_;
};

}  // namespace clitest
