// Every example of the description file is a line its command accepts: each
// one is typed into the shell on a terminal, in the mode its command is
// offered in, against the real daemon and switch board, and none may end in
// an argument error or a word the shell does not know. Questions it asks are
// answered "no" (a paste is cancelled), so that nothing is rebooted or reset.
#include <csignal>
#include <cstdio>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kelsh.h"
#include "shell_fixture.h"

namespace {

using namespace std::chrono_literals;
using kelshtest::kAdmin;
using tavixtest::RunTranscript;

struct Example {
    uint16_t id;  // the section's command id
    std::string line;
};

// The example lines of every section of the description file.
std::vector<Example> ReadExamples(const std::string& path) {
    std::ifstream in(path);
    std::vector<Example> examples;
    std::string line;
    uint16_t id = 0;
    bool inExamples = false;
    while (std::getline(in, line)) {
        if (line.size() >= 3 && line.front() == '[' && line.back() == ']') {
            id = static_cast<uint16_t>(std::stoi(line.substr(1, line.size() - 2)));
            inExamples = false;
        } else if (line.rfind("Examples:", 0) == 0) {
            inExamples = true;
        } else if (line.rfind("Usage:", 0) == 0 || line.rfind("Parameters:", 0) == 0) {
            inExamples = false;
        } else if (inExamples && !line.empty() && line[0] != '#') {
            examples.push_back({id, line});
        }
    }
    return examples;
}

const CmdDef* Row(uint16_t id) {
    for (int i = 0; i < g_nCmdDefSize; ++i) {
        if (g_cmdDefArray[i].id == id) return &g_cmdDefArray[i];
    }
    return nullptr;
}

// The prompt alone on the cursor line: the command has finished.
bool AtPrompt(const std::string& line, const std::string& host) {
    return line.rfind(host, 0) == 0 && !line.empty() &&
           (line.back() == '#' || line.back() == '>' || line.back() == '!');
}

// The modes a row is offered in: its own and those of the words above it.
uint16_t OfferedModes(const CmdDef* row) {
    uint16_t modes = row->modes;
    while (row != nullptr && row->parentId != 0) {
        row = Row(row->parentId);
        if (row != nullptr) modes &= row->modes;
    }
    return modes;
}

class HelpExamples : public kelshtest::ShellTest {
protected:
    // Types a line and waits for the prompt again, answering the questions it
    // asks: for an example so that nothing happens, for the set-up so that
    // it goes ahead.
    void RunLine(tavixtest::PtySession& shell, const std::string& line, bool example) {
        const int startRow = shell.screen().cursorRow();
        shell.mark();
        shell.type(line + "\r");
        int answers = 0;
        int answeredRow = -1;  // a question is answered once
        EXPECT_TRUE(shell.waitUntil([&] {
            const std::string cursor = shell.cursorLine();
            if (shell.screen().cursorRow() > startRow &&
                (AtPrompt(cursor, host_) || shell.sinceMark().find("Session terminated") != std::string::npos))
                return true;
            if (answers > 2 || shell.screen().cursorRow() <= answeredRow) return false;
            const std::string since = shell.sinceMark();
            if (cursor.find("(y/n):") != std::string::npos) shell.type(example ? "n\r" : "y\r");
            else if (cursor.find("password:") != std::string::npos) shell.type("Lab-Pa55word\r");
            else if (since.find("Paste layout configuration now") != std::string::npos) shell.type("\x18");
            else if (cursor.find("quit(q)") != std::string::npos) shell.type("q");
            else return false;
            ++answers;
            answeredRow = shell.screen().cursorRow();
            return false;
        }, 20s)) << line << "\n" << shell.screen().text();
    }
    std::unique_ptr<tavixtest::PtySession> ShellIn(uint16_t modes) {
        auto shell = startShell(kAdmin);
        EXPECT_TRUE(RunTranscript(*shell, {{"", host_ + ">", true}}));
        if (!(modes & CLI_MODE_USER)) {
            EXPECT_TRUE(RunTranscript(*shell, {{"enable\r", host_ + "#", true}}));
        }
        if (!(modes & (CLI_MODE_USER | CLI_MODE_PRIVILEGED))) {
            EXPECT_TRUE(RunTranscript(*shell, {{"configure terminal\r", ")#"}}));
        }
        return shell;
    }
    static void End(tavixtest::PtySession& shell) {
        kill(shell.pid(), SIGHUP);
        EXPECT_NE(shell.waitExit(5s), -1);
    }
    // The objects the examples name, as an administrator would have them;
    // lines for objects already there fail harmlessly.
    void Seed() {
        auto shell = ShellIn(CLI_MODE_PRIVILEGED);
        for (const char* line : {"system auth modify remote scheme Local", "system auth create group admins Administrator",
                                 "system auth create group operators Operator", "system auth create user alice admins"}) {
            RunLine(*shell, line, false);
        }
        RunLine(*shell, "configure terminal", false);
        for (const char* line : {"layout load default", "create filter web \"tcp port 80\"",
                                 "create rule webrule value=\"${web}\"", "create connection web 1-2 13 webrule",
                                 "layout save", "layout save lab"}) {
            RunLine(*shell, line, false);
        }
        End(*shell);
    }

    std::string host_ = "LUMORA";  // an example changes the host name in the prompt
};

TEST_F(HelpExamples, EveryExampleIsAcceptedByItsCommand) {
    const std::vector<Example> examples = ReadExamples(root_->path("/usr/share/kelsh/cmd_desc.en"));
    ASSERT_GT(examples.size(), 100u);
    Seed();
    for (const Example& example : examples) {
        SCOPED_TRACE("[" + std::to_string(example.id) + "] " + example.line);
        const CmdDef* row = Row(example.id);
        ASSERT_NE(row, nullptr);
        const uint16_t modes = OfferedModes(row);
        // A command offered only while the power is off.
        const bool powerOff = modes == CLI_MODE_POWER_OFF;
        OxTimeConfig time;
        InitOxTimeConfigDefaults(&time);  // time source NONE, two NTP servers
        time.sourceCount = 2;
        std::snprintf(time.ntp[0].host, sizeof time.ntp[0].host, "192.0.2.123");
        std::snprintf(time.ntp[1].host, sizeof time.ntp[1].host, "192.0.2.124");
        ASSERT_EQ(WriteOxTimeConfig(&time), 1);
        auto shell = ShellIn(powerOff ? CLI_MODE_PRIVILEGED : modes);
        if (powerOff) {
            ASSERT_TRUE(RunTranscript(*shell, {{"system power off\r", host_ + "(power off)!", true}}, 20s));
        }
        RunLine(*shell, example.line, true);
        const std::string output = shell->sinceMark();
        for (const char* refusal : {"Argument Error", "Undefined command", "Incomplete command", "Ambiguous",
                                    "undefined setting", "unsupported value"}) {
            EXPECT_EQ(output.find(refusal), std::string::npos) << output;
        }
        // The next example starts with the board's power on.
        if (powerOff || example.line.find("system power off") != std::string::npos) {
            EXPECT_TRUE(RunTranscript(*shell, {{"", host_ + "(power off)!", true},
                                               {"system power on\r", host_ + "#", true}}, 20s));
        }
        End(*shell);
        const std::string hostCommand = "system network hostname ";
        if (example.line.rfind(hostCommand, 0) == 0) host_ = example.line.substr(hostCommand.size());
        // What an example renamed or deleted is there again for the next.
        for (const char* word : {" delete ", " name ", " rename ", " clear"}) {
            if ((example.line + " ").find(word) != std::string::npos) {
                Seed();
                break;
            }
        }
    }
}

}  // namespace
