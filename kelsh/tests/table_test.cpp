// The command table and its help files: the engine builds its tree from the
// table, and every command has a short help and a description whose usage
// names the command's words.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "kelsh.h"

namespace {

// A file that cannot be opened gives an empty string and no error, so callers must check for that
// themselves.
std::string Slurp(const char* path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The words of a row, from the top-level word down.
std::string Words(int index) {
    // Rows name their parent by id, not by position, so the climb needs this index. It stops at
    // parent 0, the mark of a top-level word. A parent id without a row makes at() throw, and a
    // loop among parents would never end.
    std::map<uint16_t, int> byId;
    for (int i = 0; i < g_nCmdDefSize; ++i) byId[g_cmdDefArray[i].id] = i;
    std::string path = g_cmdDefArray[index].name;
    for (uint16_t parent = g_cmdDefArray[index].parentId; parent != 0;) {
        const CmdDef& row = g_cmdDefArray[byId.at(parent)];
        path = std::string(row.name) + " " + path;
        parent = row.parentId;
    }
    return path;
}

TEST(CommandTable, IdsAreUniqueAndParentsComeFirst) {
    std::set<uint16_t> seen;
    for (int i = 0; i < g_nCmdDefSize; ++i) {
        const CmdDef& row = g_cmdDefArray[i];
        // insert reports false in second when the id is already there, which is how a duplicate
        // shows.
        EXPECT_TRUE(seen.insert(row.id).second) << row.id;
        if (row.parentId != 0) {
            EXPECT_TRUE(seen.count(row.parentId)) << row.name << " before its parent";
        }
    }
    // The engine must also accept the table as a whole, which checking the rows one by one cannot
    // show.
    PCLIStruct cli = cliCreate(g_cmdDefArray, g_nCmdDefSize, 0, nullptr, "en", nullptr, "", stdin, stdout, stderr);
    ASSERT_NE(cli, nullptr);
    cliDestroy(cli);
}

TEST(CommandTable, EveryCommandHasHelpAndAUsageNamingItsWords) {
    const std::string help = Slurp(KELSH_HELP_DIR "/cmd_help.en");
    const std::string desc = Slurp(KELSH_HELP_DIR "/cmd_desc.en");
    ASSERT_FALSE(help.empty());
    ASSERT_FALSE(desc.empty());
    for (int i = 0; i < g_nCmdDefSize; ++i) {
        const std::string id = std::to_string(g_cmdDefArray[i].id);
        const std::string words = Words(i);
        // The leading newline ties the id to the start of a line, so id 7 does not match inside
        // "117=". It also means that no entry may stand on the very first line of the file.
        EXPECT_NE(help.find("\n" + id + "="), std::string::npos) << "short help of " << words;
        const size_t section = desc.find("\n[" + id + "]\n");
        ASSERT_NE(section, std::string::npos) << "description of " << words;
        // The search starts one past this section's own newline, or it would find the same heading
        // again. The last section has no successor and runs to the end of the file.
        const size_t next = desc.find("\n[", section + 1);
        const std::string body = desc.substr(section, next == std::string::npos ? std::string::npos : next - section);
        const size_t usage = body.find("\nUsage:\n");
        ASSERT_NE(usage, std::string::npos) << words;
        // 8 is the length of "\nUsage:\n", so this takes the single line after the heading.
        const std::string usageLine = body.substr(usage + 8, body.find('\n', usage + 8) - usage - 8);
        // Only the start of the line is compared; the command's options may follow its words.
        EXPECT_EQ(usageLine.compare(0, words.size(), words), 0) << words << " / " << usageLine;
        EXPECT_NE(body.find("\nExamples:\n" + words), std::string::npos) << words;
    }
}

TEST(CommandTable, ModesAndPermissionsOfTheSessionCommands) {
    auto row = [](uint16_t id) -> const CmdDef& {
        for (int i = 0; i < g_nCmdDefSize; ++i)
            if (g_cmdDefArray[i].id == id) return g_cmdDefArray[i];
        // The lambda returns a reference and has no value for "not found", so a missing id fails
        // the test by exception.
        throw std::runtime_error("no row");
    };
    EXPECT_EQ(row(117).modes, CLI_MODE_POWER_OFF) << "system power on exists only in power-off mode";
    EXPECT_EQ(row(4).modes, 0x7) << "help filter is not offered in power-off mode";
    // Permissions are pinned as whole masks, so any change to these rows in the table has to be
    // repeated here.
    EXPECT_EQ(row(10).permissions, 0x1092u);
    EXPECT_EQ(row(115).permissions, 0x8000u);
    EXPECT_EQ(row(6).modes, CLI_MODE_USER);
    EXPECT_EQ(row(7).modes, CLI_MODE_PRIVILEGED);
}

}  // namespace
