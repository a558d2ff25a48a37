// The layout, port and connection commands typed on a terminal against the
// real daemon and switch board in a temporary root: a layout built from
// scratch and activated reaches the board; the save road's port checks reach
// the user and leave the loaded layout marked modified; the layout list's
// marks follow rename, save-as, load and delete; edits of the active layout
// reactivate it, names do not; create connection makes the rule and filters
// its options define, or none of them.
#include <memory>
#include <string>

#include "kelsh.h"
#include "kelsh_messages.h"
#include "shell_fixture.h"
#include "text_format.h"

namespace {

using namespace std::chrono_literals;
using kelshtest::kAdmin;
using tavixtest::RunTranscript;
using tavixtest::TextFormat;
using Step = tavixtest::TranscriptStep;
namespace msg = kelsh::msg;

// A command that succeeds: its line, then the prompt again.
Step Ok(const std::string& command, const std::string& prompt) { return {command + "\r", command + "\n\n" + prompt}; }

std::string Command(const char* text) { return TextFormat("Command Error: %s", text); }
std::string Argument(const std::string& text) { return "Argument Error: " + text; }

// A row as the screen shows it: without its line end and trailing blanks.
std::string Trimmed(std::string row) {
    while (!row.empty() && (row.back() == ' ' || row.back() == '\n')) row.pop_back();
    return row;
}

// A port row of show layout as the shell formats it.
std::string PortRow(unsigned port, const char* type, const char* autoNeg, const char* speed, const char* uplink,
                    const char* name) {
    return Trimmed(TextFormat(msg::kPortRow, port, type, autoNeg, speed, uplink, name));
}

// A row of layout list without its description.
std::string ListRow(const char* status, const char* name) {
    return Trimmed(TextFormat(msg::kLayoutListRow, status, 32, name, ""));
}

class LayoutCommands : public kelshtest::ShellTest {
protected:
    // A logged-in administrator in configure mode with the default layout
    // loaded, on a terminal wide enough for the longest notices.
    std::unique_ptr<tavixtest::PtySession> configure(int columns = 132) {
        auto shell = std::make_unique<tavixtest::PtySession>(std::vector<std::string>{KELSH_PROGRAM}, columns, 24,
                                                             std::vector<std::pair<std::string, std::string>>{
                                                                 {"USER", kAdmin}});
        EXPECT_TRUE(RunTranscript(*shell, {
            Ok("enable", "LUMORA#"),
            Ok("configure terminal", "LUMORA(default)#"),
        }));
        return shell;
    }
    // The line of the board's running layout that begins with prefix.
    std::string boardLine(const std::string& prefix) {
        const std::string all = board_->control("layout");
        const size_t at = all.find(prefix);
        if (at == std::string::npos) return "";
        return all.substr(at, all.find('\n', at) - at);
    }
};

TEST_F(LayoutCommands, LayoutBuiltFromScratchRunsOnTheBoard) {
    auto shell = configure();
    EXPECT_TRUE(RunTranscript(*shell, {
        Ok("layout create tapA", "LUMORA(tapA)#"),
        Ok("modify port type 13-16 tool", "LUMORA(tapA)#"),
        Ok("modify port name 1 \"uplink east\"", "LUMORA(tapA)#"),
        // 10G on one port of a speed block gives the whole block 10G.
        Ok("modify port speed 6 10G", "LUMORA(tapA)#"),
        Ok("modify port uplink 2 yes", "LUMORA(tapA)#"),
        Ok("modify port auto-negotiate 3 disable", "LUMORA(tapA)#"),
        Ok("create connection c1 1-4 13 0", "LUMORA(tapA)#"),
        Ok("create connection \"c 2\" 5 14,15 0", "LUMORA(tapA)#"),
        Ok("create connection \"\" 6 16 0", "LUMORA(tapA)#"),
        Ok("modify layout desc \"Lab tap\"", "LUMORA(tapA)#"),
        Ok("modify layout dedup ignore-ttl enable", "LUMORA(tapA)#"),
        Ok("modify layout dedup ignore-ip enable", "LUMORA(tapA)#"),
        {"show layout\r", "Packet deduplication ignores: TTL, IP Addresses"},
    })) << shell->screen().text();
    const std::string screen = shell->screen().text();
    for (const std::string& expected : {
             TextFormat(msg::kShowLayoutHead, "tapA", "Lab tap"),
             PortRow(1, "Network", "yes", "1G", "no", "uplink east"),
             PortRow(2, "Network", "yes", "1G", "yes", ""),
             PortRow(3, "Network", "no", "1G", "no", ""),
             PortRow(5, "Network", "yes", "10G", "no", ""),
             PortRow(8, "Network", "yes", "10G", "no", ""),
             PortRow(9, "Network", "yes", "1G", "no", ""),
             PortRow(13, "Tool", "yes", "1G", "---", ""),
             std::string("[ 1] Name:  c1\n     State: enabled\n     Ports: 1-4 -> 13\n     Rule:  <undefined>\n"),
             std::string("[ 2] Name:  \"c 2\"\n     State: enabled\n     Ports: 5 -> 14,15\n"),
             std::string("[ 3] Name:  <undefined> ID=3\n"),
             // A blank line between speed blocks.
             PortRow(4, "Network", "yes", "1G", "no", "") + "\n\n" + PortRow(5, "Network", "yes", "10G", "no", ""),
         }) {
        EXPECT_NE(screen.find(expected), std::string::npos) << expected << "\n---\n" << screen;
    }

    // Not yet active: the board still runs the default layout.
    const size_t loads = board_->countCommands("0x81");
    EXPECT_TRUE(RunTranscript(*shell, {
        Ok("layout activate", "LUMORA(tapA)#"),
        {"layout list\r", "A=Active, L=Loaded for editing, M=Modified"},
    }));
    EXPECT_TRUE(board_->waitForCommand("0x81 layout"));
    EXPECT_TRUE(tavixtest::WaitUntil([&] { return board_->countCommands("0x81") > loads; }));
    EXPECT_EQ(boardLine("layout ").find("layout dedup=0x42 blockmask=0x02 processors=3 "), 0u) << board_->control("layout");
    EXPECT_NE(boardLine("processor 0 ").find("in=0x0000000f out=0x00001000"), std::string::npos) << boardLine("processor 0");
    EXPECT_NE(boardLine("processor 1 ").find("in=0x00000010 out=0x00006000"), std::string::npos) << boardLine("processor 1");
    // Mode byte: type, auto-negotiation bit 3, speed code from bit 4.
    EXPECT_EQ(boardLine("port 6 ").substr(0, 9), "port 6 28");
    EXPECT_EQ(boardLine("port 3 ").substr(0, 9), "port 3 10");
    EXPECT_EQ(boardLine("port 13 ").substr(0, 10), "port 13 19");
    EXPECT_NE(shell->screen().text().find(Trimmed(TextFormat(msg::kLayoutListRow, "A L", 32, "tapA", "Lab tap"))),
              std::string::npos) << shell->screen().text();
    EXPECT_TRUE(sink_->waitForText("activated layout (tapA)"));

    // An edit of the active layout reaches the board; a port name does not.
    EXPECT_TRUE(RunTranscript(*shell, {Ok("modify connection state \"c 2\" disable", "LUMORA(tapA)#")}));
    EXPECT_TRUE(tavixtest::WaitUntil([&] { return boardLine("layout ").find("processors=2 ") != std::string::npos; }))
        << board_->control("layout");
    const size_t afterState = board_->countCommands("0x81");
    EXPECT_TRUE(RunTranscript(*shell, {
        Ok("modify port name 2 spare", "LUMORA(tapA)#"),
        Ok("modify connection name c1 first", "LUMORA(tapA)#"),
        {"show layout\r", "     State: disabled"},
    }));
    shell->pump(300ms);
    EXPECT_EQ(board_->countCommands("0x81"), afterState);
    EXPECT_NE(shell->screen().text().find("[ 1] Name:  first"), std::string::npos);
}

// Each refusal reaches the user with its own message; a refused save leaves
// the change in the loaded layout, marked modified.
TEST_F(LayoutCommands, RefusalsReachTheUser) {
    auto shell = configure();
    const std::string both = Command(TextFormat(msg::kPortsBothKinds, "5").c_str());
    const std::string tooMany = Command(TextFormat(msg::kTooManyToolPorts, 13, 12).c_str());
    EXPECT_TRUE(RunTranscript(*shell, {
        Ok("layout create lab", "LUMORA(lab)#"),
        // Port 5 as input of one connection and output of another; the
        // question about port roles is answered.
        {"create connection a 5 13 0\r", "Continue and automatically reassign port types when layout is saved? (y/n)"},
        {"y\r", "LUMORA(lab)#", true},
        {"create connection b 1 5 0\r", TextFormat(msg::kPortRoleNotice, "tool", "tool")},
        {"y\r", both},
        {"layout list\r", ListRow("L M", "lab")},
        // The unsaved change is asked about on the way out, before a load,
        // and before activating; saving it again fails the same way.
        {"exit\r", msg::kExitQuestion},
        {"n\r", "LUMORA(lab)#", true},
        {"layout load default\r", msg::kDiscardQuestion},
        {"n\r", "LUMORA(lab)#", true},
        {"layout activate\r", msg::kSaveAndActivateQuestion},
        {"y\r", both},
        {"layout save\r", both},
        Ok("delete connection b", "LUMORA(lab)#"),
        {"layout list\r", ListRow("L", "lab") + "\n"},
        // Roles wrong on both sides; declining changes nothing.
        {"create connection c 13 2 0\r", TextFormat(msg::kPortRoleNotice, "network and tool", "network and tool")},
        {"n\r", "LUMORA(lab)#", true},
        // 13 tool ports where the board has 12.
        {"create connection big 1 2-4,6-15 0\r", "(y/n)"},
        {"y\r", tooMany},
        Ok("delete connection big", "LUMORA(lab)#"),
        {"modify port type 0 tool\r", Argument(TextFormat(msg::kBadPortNumber, 0))},
        {"modify port type 25 tool\r", Argument(TextFormat(msg::kBadPortNumber, 25))},
        {"modify port type 1-65 tool\r", Argument(msg::kBadPortListFormat)},
        {"modify port type 99999999999 tool\r", Argument(msg::kBadPortListFormat)},
        {"modify port type 1 sideways\r", Argument("unsupported value (sideways), expecting (network|tool)")},
        {"modify port name 1 abcdefghijklmnopqrstuvwxyz0123456\r", Argument(TextFormat(msg::kPortNameTooLong, 31))},
        {"modify port name 1 \"x\\\"y\"\r", Argument(msg::kPortNameText)},
        {"modify layout dedup ignore-ttl on\r", Argument("unsupported value (on), expecting (disable|enable)")},
        {"modify layout desc \"it's mine\"\r", Argument("Invalid layout description - the description must be < 1024")},
        Ok("modify layout desc \"\"", "LUMORA(lab)#"),
        {"create connection a 1 13 0\r", Command(TextFormat(msg::kConnectionNameInUse, "a").c_str())},
        {"create connection 9x 1 13 0\r", Argument("Invalid connection name - the name must be < 24")},
        {"create connection d 1-30 13 0\r", Argument(msg::kBadNetworkPorts)},
        {"create connection d 1 13,x 0\r", Argument(msg::kBadToolPorts)},
        {"create connection d 1 13 65537\r", Command(TextFormat(msg::kRuleNumberNotDefined, "65537").c_str())},
        {"create connection d 1 13 77\r", Command(TextFormat(msg::kRuleNotDefined, static_cast<unsigned short>(77)).c_str())},
        {"create connection d 1 13 nosuch\r", Argument(TextFormat(msg::kCreateRuleRequired, "nosuch"))},
        {"create connection d 1 13\r", Argument(TextFormat("missing option (%s)", msg::kRuleArgParameter))},
        // A connection naming a defined rule (or none) takes no rule options.
        {"create connection d 1 13 0 balance=enable\r", Argument("unsupported Id (balance)")},
        {"create connection d 1 13 0 extra\r", Argument("expecting Id=Value format parsing option (extra)")},
        {"modify connection rule a nosuch\r", Argument(TextFormat(msg::kUndefinedRuleName, "nosuch"))},
        {"modify connection state 7 enable\r", Argument(TextFormat(msg::kUndefinedConnectionId, 7))},
        {"modify connection state zz enable\r", Argument(TextFormat(msg::kUndefinedConnectionName, "zz"))},
        {"modify connection in a 1-30\r", Argument(msg::kBadPortListFormat)},
        {"modify connection state a on\r", Argument("unsupported value (on), expecting (disable|enable)")},
        {"delete connection a b\r", "Argument Error"},
        {"layout create 1lab\r", Argument("Invalid layout name - the name must be < 32")},
        {"layout create lab\r", Command(TextFormat(msg::kLayoutAlreadyDefined, "lab").c_str())},
        {"layout load nothing\r", Command(TextFormat(msg::kUnableToLoadLayout, "nothing").c_str())},
        {"show layout nothing\r", Command(TextFormat(msg::kUnableToLoadLayout, "nothing").c_str())},
        {"layout delete nothing\r", Command(TextFormat(msg::kLayoutNotOnSystem, "nothing").c_str())},
        {"layout rename lab default\r", Command(TextFormat(msg::kLayoutExists, "default").c_str())},
        {"layout save default\r", Argument(TextFormat(msg::kLayoutNameExists, "default"))},
        {"show layout default\r", msg::kNoConnections},
    })) << shell->screen().text();
    // Without connections there is no global section.
    const std::string screen = shell->screen().text();
    EXPECT_EQ(screen.substr(screen.rfind("show layout default")).find("Global Layout Configuration"), std::string::npos);
}

// The 12 tool ports the board allows are all used; two more tool ports that
// no connection uses become network ports again and the save succeeds.
TEST_F(LayoutCommands, UnusedToolPortsGiveWayToTheLimit) {
    auto shell = configure();
    EXPECT_TRUE(RunTranscript(*shell, {
        Ok("layout create lab", "LUMORA(lab)#"),
        Ok("modify port type 13-24 tool", "LUMORA(lab)#"),
        Ok("create connection all 1 13-24 0", "LUMORA(lab)#"),
        Ok("modify port type 2,3 tool", "LUMORA(lab)#"),
        {"show layout\r", "Packet deduplication ignores: <nothing>"},
    })) << shell->screen().text();
    const std::string screen = shell->screen().text();
    EXPECT_NE(screen.find(PortRow(2, "Network", "yes", "1G", "no", "")), std::string::npos) << screen;
    EXPECT_NE(screen.find(PortRow(3, "Network", "yes", "1G", "no", "")), std::string::npos) << screen;
}

// The list's marks follow the loaded and the active layout through rename,
// save under a new name, load and delete; the active layout cannot go.
TEST_F(LayoutCommands, ListMarksFollowRenameSaveLoadAndDelete) {
    auto shell = configure();
    EXPECT_TRUE(RunTranscript(*shell, {
        {"layout list\r", ListRow("A L", "default")},
        {"layout rename default main\r", TextFormat(msg::kRenamed, "default", "main")},
        {"", "LUMORA(main)#"},
        {"layout list\r", ListRow("A L", "main")},
        Ok("layout save copy", "LUMORA(copy)#"),
        {"layout list\r", ListRow("A", "main")},
        {"layout list\r", ListRow("L", "copy")},
        Ok("layout load main", "LUMORA(main)#"),
        {"layout list\r", ListRow("A L", "main")},
        {"layout delete main\r", "Delete the currently loaded layout? (y/n)"},
        {"y\r", Command(TextFormat(msg::kDeleteActiveRefused, "main").c_str())},
        Ok("layout load copy", "LUMORA(copy)#"),
        {"layout delete copy\r", "(y/n)"},
        {"y\r", "LUMORA(main)#", true},
        {"layout list\r", ListRow("A L", "main")},
        Ok("layout activate main", "LUMORA(main)#"),
    })) << shell->screen().text();
    const std::string screen = shell->screen().text();
    EXPECT_EQ(screen.substr(screen.rfind("layout delete copy")).find(" copy "), std::string::npos) << screen;
    EXPECT_TRUE(sink_->waitForText("deleted layout (copy)"));
    EXPECT_TRUE(sink_->waitForText("Layout 'default' was renamed to 'main'"));
    EXPECT_TRUE(tavixtest::WaitUntil([&] { return boardLine("layout ").find("processors=0") != std::string::npos; }));
}

// Names and descriptions from stored records are shown with control
// characters escaped.
TEST_F(LayoutCommands, StoredNamesAreShownEscaped) {
    auto layout = std::make_unique<TapLayout>(tavixtest::MakeLayout("stored"));
    std::strcpy(layout->ports[0].name, "bad\x1b[2Jname");
    ASSERT_EQ(SaveTapLayout(layout.get()), 1);
    auto shell = configure();
    EXPECT_TRUE(RunTranscript(*shell, {{"show layout stored\r", msg::kNoConnections}}));
    EXPECT_EQ(shell->raw().find("\x1b[2J"), std::string::npos);
    EXPECT_NE(shell->screen().text().find("bad^[[2Jname"), std::string::npos) << shell->screen().text();
}

}  // namespace

namespace {

// A save under the active layout's own name reactivates it; a reactivation
// that fails after a good save is reported, and the save stands.
TEST_F(LayoutCommands, ReactivationAfterSavesAndItsFailure) {
    TapRule web = tavixtest::MakeRule("web", "tcp port 80");
    ASSERT_EQ(SaveTapRule(&web, nullptr), 1);
    auto shell = configure();
    EXPECT_TRUE(RunTranscript(*shell, {
        Ok("layout create lab", "LUMORA(lab)#"),
        {"create connection w 1 13 web\r", "(y/n)"},
        {"y\r", "LUMORA(lab)#", true},
        Ok("layout activate", "LUMORA(lab)#"),
    })) << shell->screen().text();
    ASSERT_TRUE(tavixtest::WaitUntil([&] { return boardLine("layout ").find("processors=1 ") != std::string::npos; }));
    const size_t loads = board_->countCommands("0x81");
    EXPECT_TRUE(RunTranscript(*shell, {Ok("layout save lab", "LUMORA(lab)#")}));
    EXPECT_TRUE(tavixtest::WaitUntil([&] { return board_->countCommands("0x81") == loads + 1; }));

    // The rule's file goes behind the shell's back: the next compile fails.
    ASSERT_EQ(std::remove(root_->path("/var/hwconfig/rules/" + std::to_string(web.id)).c_str()), 0);
    EXPECT_TRUE(RunTranscript(*shell, {
        {"modify port uplink 2 yes\r", Command(msg::kSavedNotActivated)},
        {"layout list\r", Trimmed(TextFormat(msg::kLayoutListRow, "A L", 32, "lab", "")) + "\n"},
        {"show layout\r", TextFormat(msg::kInvalidRule, static_cast<unsigned short>(web.id))},
    })) << shell->screen().text();
    auto saved = std::make_unique<TapLayout>();
    ASSERT_EQ(LoadTapLayoutByName("lab", saved.get()), 1);
    EXPECT_TRUE(saved->ports[1].flags & TAP_PORT_FLAG_UPLINK) << "the save stands";
    EXPECT_EQ(board_->countCommands("0x81"), loads + 1);
}

// A loaded layout whose file another process deleted is saved again under a
// new id, with a warning.
TEST_F(LayoutCommands, LoadedLayoutDeletedElsewhereIsSavedAgain) {
    auto shell = configure();
    EXPECT_TRUE(RunTranscript(*shell, {Ok("layout create lab", "LUMORA(lab)#")}));
    ASSERT_EQ(DeleteTapLayoutByName("lab"), 1);
    ASSERT_EQ(LayoutExistsByName("lab"), 0);
    EXPECT_TRUE(RunTranscript(*shell, {Ok("modify port name 1 east", "LUMORA(lab)#")}));
    EXPECT_EQ(LayoutExistsByName("lab"), 1) << shell->screen().text();
    EXPECT_TRUE(sink_->waitForText(TextFormat(msg::kLayoutIdNotFound, "lab")));
}

// Connection ids: the smallest free one is reused; duplicate names are
// allowed by modify, and delete by name takes the first.
TEST_F(LayoutCommands, ConnectionIdsAndNames) {
    auto shell = configure();
    EXPECT_TRUE(RunTranscript(*shell, {
        Ok("layout create lab", "LUMORA(lab)#"),
        Ok("modify port type 13-15 tool", "LUMORA(lab)#"),
        Ok("create connection a 1 13 0", "LUMORA(lab)#"),
        Ok("create connection b 2 14 0", "LUMORA(lab)#"),
        Ok("create connection c 3 15 0", "LUMORA(lab)#"),
        Ok("delete connection 2", "LUMORA(lab)#"),
        Ok("create connection d 2 14 0", "LUMORA(lab)#"),
        Ok("modify connection name d a", "LUMORA(lab)#"),
        Ok("delete connection a", "LUMORA(lab)#"),
        {"show layout\r", "Packet deduplication ignores: <nothing>"},
        {"layout clear\r", TextFormat(msg::kClearQuestion, "lab")},
        {"y\r", "LUMORA(lab)#", true},
        {"show layout lab\r", msg::kNoConnections},
    })) << shell->screen().text();
    const std::string screen = shell->screen().text();
    const std::string shown =
        screen.substr(screen.rfind("Connection Configuration"), screen.rfind("layout clear") - screen.rfind("Connection Configuration"));
    EXPECT_NE(shown.find("[ 3] Name:  c\n     State: enabled\n     Ports: 3 -> 15\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("[ 2] Name:  a\n     State: enabled\n     Ports: 2 -> 14\n"), std::string::npos) << shown;
    EXPECT_LT(shown.find("[ 3] Name:"), shown.find("[ 2] Name:")) << "created connections go last";
    EXPECT_EQ(shown.find("[ 1] Name:"), std::string::npos) << shown;
}

// A layout holding as many connections as the board takes refuses one more.
TEST_F(LayoutCommands, ConnectionLimitOfTheBoard) {
    TavixHandle handle{};
    ASSERT_EQ(InitTavix(&handle), 1);
    TapCapabilities caps{};
    ASSERT_EQ(GetTapCapabilities(&handle, &caps), 1);
    ShutdownTavix(&handle);
    const int limit = caps.maxPacketPrc < TAP_LAYOUT_MAX_PROCESSORS ? caps.maxPacketPrc : TAP_LAYOUT_MAX_PROCESSORS;
    ASSERT_GT(limit, 0);
    auto full = std::make_unique<TapLayout>(tavixtest::MakeLayout("full"));
    for (int i = 0; i < limit; ++i) tavixtest::AddConnection(*full, static_cast<uint16_t>(i + 1), 0, 1, 13);
    ASSERT_EQ(SaveTapLayout(full.get()), 1);
    auto shell = configure();
    EXPECT_TRUE(RunTranscript(*shell, {
        Ok("layout load full", "LUMORA(full)#"),
        {"create connection more 2 14 0\r", Command(TextFormat(msg::kConnectionLimit, limit).c_str())},
        Ok("delete connection 1", "LUMORA(full)#"),
        Ok("create connection more 2 14 0", "LUMORA(full)#"),
    })) << shell->screen().text();
}

}  // namespace

namespace {

// On a narrow terminal a connection's long port list wraps at a blank and
// continues under the value column.
TEST_F(LayoutCommands, ConnectionBlockWrapsToTheTerminal) {
    auto layout = std::make_unique<TapLayout>(tavixtest::MakeLayout("w"));
    TapLayoutProcessor& c = tavixtest::AddConnection(*layout, 4, 0, 1, 13);
    c.portsSelectIn = 0x555;      // 1,3,5,7,9,11
    c.portsSelectOut = 0x555000;  // 13,15,...,23
    ASSERT_EQ(SaveTapLayout(layout.get()), 1);
    auto shell = std::make_unique<tavixtest::PtySession>(std::vector<std::string>{KELSH_PROGRAM}, 30, 24,
                                                         std::vector<std::pair<std::string, std::string>>{
                                                             {"USER", kAdmin}});
    EXPECT_TRUE(RunTranscript(*shell, {
        {"enable\r", "LUMORA#", true},
        {"show layout w\r", "Packet deduplication ignores"},
    }));
    EXPECT_NE(shell->screen().text().find("     Ports: 1,3,5,7,9,11 ->\n       13,15,17,19,21,23\n"), std::string::npos)
        << shell->screen().text();
}

}  // namespace

namespace {

// What a captured stream of the session received.
std::string ReadBack(FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string text;
    char piece[256];
    for (size_t n; (n = std::fread(piece, 1, sizeof piece, f)) > 0;) text.append(piece, n);
    return text;
}

// The reactivation that follows rule and filter changes, on this process's
// own handle: a failure is reported and the lock is given back; with
// automatic activation off only the hint is printed.
TEST_F(LayoutCommands, ReactivationPromptReportsAFailureAndReleasesTheLock) {
    ASSERT_EQ(InitTavix(&g_tavix), 1);
    TapRule rule = tavixtest::MakeRule("web", "tcp port 80");
    ASSERT_EQ(SaveTapRule(&rule, nullptr), 1);
    auto layout = std::make_unique<TapLayout>(tavixtest::MakeLayout("lab"));
    tavixtest::AddConnection(*layout, 1, static_cast<uint16_t>(rule.id), 1, 13);
    ASSERT_EQ(SaveTapLayout(layout.get()), 1);
    char text[TAP_ACTIVATE_ERROR_SIZE];
    ASSERT_EQ(SetActiveTapLayoutByName(&g_tavix, "lab", text), 1) << text;

    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    PCLIStruct cli = cliCreate(g_cmdDefArray, g_nCmdDefSize, 0, nullptr, "en", nullptr, "", stdin, out, err);
    ASSERT_NE(cli, nullptr);
    EXPECT_EQ(cliPromptReactivateLayout(cli), 1);
    ASSERT_EQ(std::remove(root_->path("/var/hwconfig/rules/" + std::to_string(rule.id)).c_str()), 0);
    EXPECT_EQ(cliPromptReactivateLayout(cli), 0);
    EXPECT_EQ(ReadBack(err), msg::kErrorActivatingLayout);
    EXPECT_EQ(g_nLayoutTransactionDepth, 0);
    // The lock is free again: this handle takes it at once.
    ASSERT_EQ(BeginTavixLayoutTransaction(&g_tavix), 1);
    EndTavixLayoutTransaction(&g_tavix);
    g_bAutoActivateLayout = 0;
    EXPECT_EQ(cliPromptReactivateLayout(cli), 1);
    g_bAutoActivateLayout = 1;
    EXPECT_EQ(ReadBack(out), msg::kReactivateHint);
    cliDestroy(cli);
    std::fclose(out);
    std::fclose(err);
    ShutdownTavix(&g_tavix);
}

}  // namespace

namespace {

uint32_t FilterId(const char* name) {
    uint32_t id = 0;
    return FilterNameToID(name, &id) ? id : 0;
}

uint32_t RuleId(const char* name) {
    uint32_t id = 0;
    return RuleNameToID(name, &id) ? id : 0;
}

// The lines of a terminal wide enough that neither a long create connection
// line nor a rule block wraps.
constexpr int kWide = 320;

// create connection defines a new rule with all its settings and two new
// filters: they are saved, the connection runs the rule on the board, the
// option warnings follow, and show layout prints the rule block and the
// filters it references.
TEST_F(LayoutCommands, ConnectionCreatesItsRuleAndFilters) {
    auto shell = configure(kWide);
    const std::string web =
        "create connection web 1-2 13 r1 value=\"${f1} or ${f2}\" create-filter=f1,\"tcp port 80\" "
        "create-filter=f2,\"tcp port 443\",\"secure web\" create-rule=r1,\"web traffic\" balance=enable "
        "balance-type=conversation conversation-type=mac,ip trim=enable trimlen=128 dedup=enable trailer=enable "
        "trailer-uplink=disable";
    const std::string dns = "create connection dns 3 14 r2 create-rule=r2 value=${f1} trimlen=192 balance-type=packet "
                            "trailer-uplink=enable";
    EXPECT_TRUE(RunTranscript(*shell, {
        Ok("layout create lab", "LUMORA(lab)#"),
        Ok("modify port type 13-16 tool", "LUMORA(lab)#"),
        Ok(web, "LUMORA(lab)#"),
        // Options that only matter with another one: a warning each.
        {dns + "\r", dns + "\n" + TextFormat(msg::kWarnTrim, "trimlen") + TextFormat(msg::kWarnBalance, "balance-type") +
                         TextFormat(msg::kWarnTrailer, "trailer-uplink") + "\nLUMORA(lab)#"},
    })) << shell->screen().text();

    TapFilter f1{};
    TapFilter f2{};
    ASSERT_EQ(LoadTapFilter(FilterId("f1"), &f1, nullptr), 1);
    ASSERT_EQ(LoadTapFilter(FilterId("f2"), &f2, nullptr), 1);
    EXPECT_STREQ(f1.expression, "tcp port 80");
    EXPECT_STREQ(f1.description, "");
    EXPECT_STREQ(f2.expression, "tcp port 443");
    EXPECT_STREQ(f2.description, "secure web");
    TapRule r1{};
    TapRule r2{};
    ASSERT_EQ(LoadTapRule(RuleId("r1"), &r1, nullptr), 1);
    ASSERT_EQ(LoadTapRule(RuleId("r2"), &r2, nullptr), 1);
    EXPECT_STREQ(r1.description, "web traffic");
    EXPECT_STREQ(r1.expression, "${f1} or ${f2}");
    EXPECT_EQ(r1.options.loadBalance, 1);
    EXPECT_EQ(r1.options.loadBalanceType, 1);
    EXPECT_EQ(r1.options.loadBalanceFlags, TAP_LB_FLAG_MAC | TAP_LB_FLAG_IP);
    EXPECT_EQ(r1.options.trim, 1);
    EXPECT_EQ(r1.options.trimLength, 128);
    EXPECT_EQ(r1.options.deduplicate, 1);
    EXPECT_EQ(r1.options.timestamp, 1);
    EXPECT_EQ(r1.options.timestampType, 1);
    // The settings given without the option they depend on, and the
    // default conversation type.
    EXPECT_STREQ(r2.description, "");
    EXPECT_EQ(r2.options.flags, 0);
    EXPECT_EQ(r2.options.trimLength, 192);
    EXPECT_EQ(r2.options.loadBalanceType, 0);
    EXPECT_EQ(r2.options.loadBalanceFlags, TAP_LB_FLAG_IP);
    EXPECT_EQ(r2.options.timestampType, 0);
    auto saved = std::make_unique<TapLayout>();
    ASSERT_EQ(LoadTapLayoutByName("lab", saved.get()), 1);
    ASSERT_EQ(saved->processorCount, 2);
    EXPECT_EQ(saved->processors[0].ruleId, r1.id);
    EXPECT_EQ(saved->processors[1].ruleId, r2.id);
    EXPECT_TRUE(sink_->waitForText("created filter (f2)"));
    EXPECT_TRUE(sink_->contains("created filter (f1)"));
    EXPECT_TRUE(sink_->waitForText("created rule (r2)"));
    EXPECT_TRUE(sink_->contains("created rule (r1)"));

    shell->mark();
    EXPECT_TRUE(RunTranscript(*shell, {{"show layout\r", "Packet deduplication ignores: <nothing>"}}));
    const std::string shown = shell->sinceMark();
    const std::string connections =
        "Connection Configuration\n"
        "CID  Connection Settings\n"
        "---- -------------------------------------------------------\n"
        "[ 1] Name:  web\n"
        "     State: enabled\n"
        "     Ports: 1,2 -> 13\n"
        "     Rule:  r1\n"
        "\n"
        "       Rule Name:   r1\n"
        "       Description: web traffic\n"
        "       Settings:    Load Balanced (Type=conversation:mac,ip), Dedup, Trim (Len=128), "
        "Append Trailer (Excludes uplink ports)\n"
        "       Rule Filter: \"${f1} or ${f2}\"\n"
        "\n"
        "         Filter Name:  f1\n"
        "         Filter Value: \"tcp port 80\"\n"
        "\n"
        "         Filter Name:  f2\n"
        "         Description:  secure web\n"
        "         Filter Value: \"tcp port 443\"\n"
        "\n"
        "[ 2] Name:  dns\n"
        "     State: enabled\n"
        "     Ports: 3 -> 14\n"
        "     Rule:  r2\n"
        "\n"
        "       Rule Name:   r2\n"
        "       Rule Filter: \"${f1}\"\n"
        "\n"
        "         Filter Name:  f1\n"
        "         Filter Value: \"tcp port 80\"\n"
        "\n"
        "\n"
        "Global Layout Configuration\n";
    EXPECT_NE(shown.find(connections), std::string::npos) << shown;

    EXPECT_TRUE(RunTranscript(*shell, {Ok("layout activate", "LUMORA(lab)#")}));
    EXPECT_TRUE(tavixtest::WaitUntil([&] { return boardLine("layout ").find("processors=2 ") != std::string::npos; }))
        << board_->control("layout");
    EXPECT_EQ(boardLine("layout ").find("layout dedup=0x00 blockmask=0x00 processors=2 programs=2"), 0u)
        << board_->control("layout");
    EXPECT_EQ(boardLine("processor 0 ").find(TextFormat("processor 0 id=1 ref=0x%04x ", r1.id)), 0u) << boardLine("processor 0 ");
    EXPECT_NE(boardLine("processor 0 ").find("in=0x00000003 out=0x00001000"), std::string::npos);
    EXPECT_EQ(boardLine("processor 1 ").find(TextFormat("processor 1 id=2 ref=0x%04x ", 0x8000u | f1.id)), 0u)
        << boardLine("processor 1 ");
}

// The rule options of create connection refused with their messages; none
// of the refused commands leaves a filter, a rule or a connection behind.
TEST_F(LayoutCommands, ConnectionRuleOptionErrors) {
    TapRule defined = tavixtest::MakeRule("web", "tcp port 80");
    ASSERT_EQ(SaveTapRule(&defined, nullptr), 1);
    auto shell = configure(kWide);
    EXPECT_TRUE(RunTranscript(*shell, {
        Ok("layout create lab", "LUMORA(lab)#"),
        Ok("modify port type 13 tool", "LUMORA(lab)#"),
    }));
    const std::string desc128(128, 'd');
    struct Case {
        std::string options;   // after "create connection d 1 13 "
        std::string expected;  // the screen after the command line
    };
    const Case cases[] = {
        {"r9 create-rule=r9 create-rule=r9", Argument("Id (create-rule) cannot be defined more than once\n")},
        {"r9 create-rule=rX",
         Argument("invalid value (rX) with option (create-rule): create-rule name (rX) differs from referenced rule (r9)\n")},
        {"web create-rule=web",
         Argument("invalid value (web) with option (create-rule): create connection already references a defined rule "
                  "(web)\n")},
        {"0 create-rule=r9",
         Argument("invalid value (r9) with option (create-rule): create connection already references a defined rule (0)\n")},
        {"r9 create-rule=r9," + desc128,
         Argument("invalid value (r9," + desc128 + ") with option (create-rule): RuleDesc exceeds maximum length (127)\n")},
        {"web create-filter=f3,udp", Argument(std::string(msg::kFiltersWithoutRule) + "\n")},
        {"web balance=enable", Argument("unsupported Id (balance)\n")},
        {"r9 create-rule=r9 desc=text", Argument("unsupported Id (desc)\n")},
        {"r9 create-rule=r9 dedup=on",
         Argument("unsupported value (on) with parameter (dedup), expecting (disable|enable)\n")},
        {"r9 create-rule=r9 trimlen=100", Argument("invalid trim length value: 100\n")},
        {"r9 create-rule=r9 trim", Argument("expecting Id=Value format parsing option (trim)\n")},
        // The message's own line end is not shown as ^J.
        {"r9 create-rule=r9 create-filter=f3",
         Argument("invalid value 'f3' with option 'create-filter': missing Filter Content\n")},
        {"r9 create-rule=r9 create-filter=a,1 create-filter=b,1 create-filter=c,1 create-filter=d,1 create-filter=e,1 "
         "create-filter=f,1",
         Argument("invalid value 'f,1' with option 'create-filter': reached maximum number of create filters\n")},
        // A new filter the rule does not reference: the check's own message
        // on the error stream, a command error without text.
        {"r9 create-rule=r9 value=${f3} create-filter=f4,udp",
         TextFormat(msg::kFilterNotReferenced, "f4") + "Command Error\n"},
    };
    const uint32_t filters = FilterCount();
    const uint32_t rules = RuleCount();
    for (const Case& c : cases) {
        const std::string line = "create connection d 1 13 " + c.options;
        EXPECT_TRUE(RunTranscript(*shell, {{line + "\r", line + "\n" + c.expected}})) << line;
    }
    EXPECT_EQ(shell->screen().text().find("^J"), std::string::npos) << shell->screen().text();
    EXPECT_EQ(FilterCount(), filters);
    EXPECT_EQ(RuleCount(), rules);
    EXPECT_EQ(RuleId("r9"), 0u);
    auto saved = std::make_unique<TapLayout>();
    ASSERT_EQ(LoadTapLayoutByName("lab", saved.get()), 1);
    EXPECT_EQ(saved->processorCount, 0);
}

// A failure after some of the new filters were saved - a filter or the rule
// that the store refuses, a rule expression that does not compile - deletes
// those filters again and adds no rule and no connection.
TEST_F(LayoutCommands, FailedConnectionCreateLeavesNoNewFilters) {
    auto shell = configure(kWide);
    EXPECT_TRUE(RunTranscript(*shell, {
        Ok("layout create lab", "LUMORA(lab)#"),
        Ok("modify port type 13 tool", "LUMORA(lab)#"),
    }));
    const std::string two = "r9 value=\"${f1} or ${f2}\" create-filter=f1,udp,fine ";
    struct Case {
        std::string options;
        std::string expected;
    };
    const Case cases[] = {
        // The library refuses the second filter's description.
        {two + "create-filter=f2,tcp,\"a<b\" create-rule=r9", Command(TextFormat(msg::kUnableToCreateFilter, "f2").c_str())},
        // ... and the rule's.
        {two + "create-filter=f2,tcp create-rule=r9,\"a&b\"",
         Command("Unable to create rule: error saving rule r9")},
        {"r9 value=\"${f1} and nonsense(\" create-filter=f1,udp create-rule=r9", "Command Error: Error with rule filter content: "},
    };
    const uint32_t filters = FilterCount();
    for (const Case& c : cases) {
        const std::string line = "create connection d 1 13 " + c.options;
        EXPECT_TRUE(RunTranscript(*shell, {{line + "\r", line + "\n" + c.expected}})) << line;
        EXPECT_EQ(FilterId("f1"), 0u) << line;
        EXPECT_EQ(FilterId("f2"), 0u) << line;
        EXPECT_EQ(FilterCount(), filters) << line;
        EXPECT_EQ(RuleId("r9"), 0u) << line;
    }
    EXPECT_TRUE(sink_->waitForText(TextFormat(msg::kUnableToCreateFilter, "f2")));
    EXPECT_TRUE(sink_->waitForText("Unable to create rule: error saving rule r9"));
    auto saved = std::make_unique<TapLayout>();
    ASSERT_EQ(LoadTapLayoutByName("lab", saved.get()), 1);
    EXPECT_EQ(saved->processorCount, 0);
    // The same command with good parts goes through.
    EXPECT_TRUE(RunTranscript(*shell, {Ok("create connection d 1 13 " + two + "create-filter=f2,tcp create-rule=r9",
                                          "LUMORA(lab)#")}));
    EXPECT_NE(FilterId("f1"), 0u);
    EXPECT_NE(FilterId("f2"), 0u);
    EXPECT_NE(RuleId("r9"), 0u);
}

}  // namespace
