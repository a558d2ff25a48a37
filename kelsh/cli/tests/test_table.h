// test_table.h - the command table of the engine's own tests, and the help
// and description files that go with it.
#pragma once

#include <string>

#include "cli.h"

namespace clitest {

// Command ids of the rows that tests name.
enum : uint16_t {
    kShow = 1,
    kShowPorts = 2,
    kShowLayouts = 3,
    kShowVersion = 4,
    kShutdown = 5,
    kTrim = 6,
    kTrimlen = 7,
    kHistory = 8,
    kConfigure = 9,
    kEnable = 10,
    kExit = 11,
    kSet = 12,
    kFail = 13,
    kAsk = 14,
    kPaste = 15,
    kSecret = 16,
    kName = 17,
    kAdmin = 18,
    kKey = 19,
    kLayout = 20,
    kSystem = 21,
    kSystemShow = 22,
    kSystemShutdown = 23,
    kPassword = 24,
    kShowAlerts = 30,  // the further children of "show", 30 to 41
};

// The rows, and their number.
extern const CmdDef g_testTable[];
extern const int g_testTableSize;

// The permission bit that only "admin" needs.
inline constexpr uint64_t kAdminPermission = 0x2;
inline constexpr uint64_t kUserPermission = 0x1;

// The text of "fail x": it holds an escape sequence, as a stored name might.
extern const char g_failText[];

// "cmd_help.en" and "cmd_desc.en" for the table.
extern const char g_testHelpFile[];
extern const char g_testDescFile[];
// Writes both files into dir (which must exist).
void WriteHelpFiles(const std::string& dir);

}  // namespace clitest
