// session_fixture.h - a session over the test table whose output and error
// streams are kept in memory, for the engine's in-process tests.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli.h"
#include "memory_stream.h"
#include "test_table.h"

namespace clitest {

using MemoryStream = tavixtest::MemoryStream;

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
