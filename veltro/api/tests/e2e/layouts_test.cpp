// layouts_test.cpp - the layouts resources of the veltro program behind
// nginx, with a real session, on the real daemon and switch board in a
// temporary root: a layout built over the API, activated and read back from
// the switch board; the refusals; the command-script forms through a
// stand-in for the shell (what the service hands it and takes back) and
// through the real shell.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fcgi_client.h"
#include "saved_objects.h"
#include "tavix.h"
#include "veltro_root.h"

using namespace tavixtest;

namespace {

constexpr char kScriptType[] = "application/x-ox-cli-layout";

struct Connection {
    unsigned id;
    const char* name;
    unsigned in;
    unsigned out;
    bool enabled;
    unsigned ruleId;
};

// A layout object as the service writes it (and takes it back): ports 1-12
// network, 13-24 tool, all 1G with auto-negotiation; port 1 named.
std::string LayoutJSON(unsigned id, const std::string& name, const std::string& desc,
                       const std::vector<Connection>& connections, bool ignoreTtl = false, bool ignoreIp = false) {
    std::string s = "{\"id\":" + std::to_string(id) + ",\"name\":\"" + name + "\",\"desc\":\"" + desc + "\",\"ports\":[";
    for (int i = 0; i < 24; ++i) {
        if (i) s += ",";
        s += std::string("{\"type\":") + (i < 12 ? "0" : "1") + ",\"autoNegotiate\":1,\"speed\":1,\"timestamped\":0";
        if (i == 0) s += ",\"name\":\"uplink a\"";
        s += "}";
    }
    s += "],\"processors\":[";
    for (size_t i = 0; i < connections.size(); ++i) {
        const Connection& c = connections[i];
        if (i) s += ",";
        s += "{\"id\":" + std::to_string(c.id);
        if (c.name[0]) s += std::string(",\"name\":\"") + c.name + "\"";
        s += ",\"portsSelectIn\":" + std::to_string(c.in) + ",\"portsSelectOut\":" + std::to_string(c.out) +
             ",\"enabled\":" + (c.enabled ? "true" : "false") + ",\"ruleId\":" + std::to_string(c.ruleId) + "}";
    }
    s += std::string("],\"config\":{\"dedupIgnoreTTL\":") + (ignoreTtl ? "true" : "false") +
         ",\"dedupIgnoreSeq\":false,\"dedupIgnoreMac\":false,\"dedupIgnoreVlanMpls\":false,"
         "\"dedupIgnoreTosTc\":false,\"dedupIgnoreIp\":" +
         (ignoreIp ? "true" : "false") + "}}";
    return s;
}

unsigned SavedId(const HttpResult& r) {
    std::smatch id;
    if (!std::regex_match(r.body, id, std::regex("\\{\"status\":\"ok\",\"operation\":\"activating\",\"id\":([0-9]+)\\}")))
        return 0;
    return static_cast<unsigned>(std::stoul(id[1].str()));
}

int32_t LayoutCount() {
    auto list = std::make_unique<TapLayoutList>();
    return LoadTapLayoutList(list.get()) ? list->count : -1;
}

// The service's script directories in the root's "/tmp": they live only
// while a request runs.
std::vector<std::string> TempEntries(const TempRoot& root) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(root.path("/tmp").c_str())) {
        while (struct dirent* entry = readdir(dir))
            if (std::string(entry->d_name).rfind("veltro-", 0) == 0) names.push_back(entry->d_name);
        closedir(dir);
    }
    return names;
}

std::string Header(const HttpResult& r, const std::string& name) {
    std::smatch m;
    if (!std::regex_search(r.headers, m, std::regex("\r\n" + name + ": ([^\r\n]*)", std::regex::icase))) return {};
    return m[1].str();
}

// The service on the real daemon, with `shell` as the command shell it starts.
class LayoutsTestBase : public VeltroAppliance {
protected:
    explicit LayoutsTestBase(const char* shell) : shell_(shell) {}
    void SetUp() override {
        setenv("VELTRO_KELSH", shell_, 1);
        VeltroAppliance::SetUp();
        unsetenv("VELTRO_KELSH");
        if (HasFatalFailure()) return;
        ASSERT_TRUE(board->waitForCommand("0x81 layout")) << "the default layout reaches the board";
    }
    unsigned SaveRule(const char* name, const char* expression) {
        HttpResult r = Send("POST", "/api/rules",
                            std::string("{\"name\":\"") + name + "\",\"filter\":\"" + expression + "\"}");
        return CreatedId(r);
    }
    std::string BoardLayout() { return board->control("layout"); }

    const char* shell_;
};

class LayoutsTest : public LayoutsTestBase {
protected:
    LayoutsTest() : LayoutsTestBase(KELSH_PROGRAM) {}
};

class LayoutScriptTest : public LayoutsTestBase {
protected:
    LayoutScriptTest() : LayoutsTestBase(KELSH_PROBE_PROGRAM) {}
    // The calls the stand-in recorded, one report each.
    std::vector<std::string> Calls() {
        std::vector<std::string> calls;
        const std::string all = root->readFile("/probe-calls");
        size_t start = 0;
        for (size_t end; (end = all.find("--\n", start)) != std::string::npos; start = end + 3)
            calls.push_back(all.substr(start, end - start));
        return calls;
    }
};

// Built over the API, activated, running on the switch board, changed while
// active, and kept from deletion while it runs.
TEST_F(LayoutsTest, ALayoutBuiltOverTheApiRunsOnTheSwitchBoard) {
    const unsigned web = SaveRule("web", "tcp port 80");
    ASSERT_NE(web, 0u);
    const std::vector<Connection> connections = {
        {1, "to tools", 0x3, 0x1000, true, web},        // ports 1,2 -> 13
        {2, "", 0x4, 0x6000, true, 0},                  // port 3 -> 14,15, no rule
        {3, "spare", 0x8, 0x8000, false, web},          // disabled
    };
    const std::string body = LayoutJSON(0, "watch", "three connections", connections, true, true);
    HttpResult created = Send("POST", "/api/layouts", body);
    const unsigned id = SavedId(created);
    ASSERT_NE(id, 0u) << created.body;
    EXPECT_TRUE(sink->waitForText("User saved layout: watch"));

    // The stored record reads back as it was sent, under its new id.
    const std::string expected = LayoutJSON(id, "watch", "three connections", connections, true, true);
    EXPECT_EQ(Send("GET", "/api/layouts/" + std::to_string(id)).body, expected);
    const std::string list = Send("GET", "/api/layouts").body;
    EXPECT_EQ(list.rfind("{\"activeId\":1,\"activeName\":\"default\",\"layouts\":[{", 0), 0u) << list;
    EXPECT_NE(list.find("{\"id\":" + std::to_string(id) + ",\"name\":\"watch\",\"desc\":\"three connections\"}"),
              std::string::npos)
        << list;
    EXPECT_NE(list.find("{\"id\":1,\"name\":\"default\",\"desc\":\""), std::string::npos) << list;

    board->control("commands clear");
    EXPECT_EQ(Send("PUT", "/api/layouts/active", "{\"id\":" + std::to_string(id) + "}").body, "{\"status\":\"ok\"}");
    EXPECT_TRUE(sink->waitForText("User activated layout: " + std::to_string(id)));
    const std::string running = BoardLayout();
    EXPECT_EQ(running.substr(0, running.find('\n')), "layout dedup=0x42 blockmask=0x00 processors=2 programs=2")
        << running;
    EXPECT_NE(running.find("in=0x00000003 out=0x00001000"), std::string::npos) << running;
    EXPECT_NE(running.find("processor 1 id=2 ref=0x4000 options=110000 in=0x00000004 out=0x00006000"),
              std::string::npos)
        << running;
    EXPECT_EQ(running.find("in=0x00000008"), std::string::npos) << "a disabled connection is not loaded";
    EXPECT_EQ(Send("GET", "/api/layouts/active").body, expected);

    // The reply of a GET goes back as a PUT; saving the active layout loads
    // it again before the reply.
    board->control("commands clear");
    std::string changed = expected;
    changed.replace(changed.find("\"to tools\""), 10, "\"to tool 16\"");
    changed.replace(changed.find("\"portsSelectOut\":4096"), 21, "\"portsSelectOut\":32768");
    changed.replace(changed.find("\"portsSelectIn\":8,\"portsSelectOut\":32768"), 40,
                    "\"portsSelectIn\":8,\"portsSelectOut\":16384");  // the disabled one moves off port 16
    HttpResult put = Send("PUT", "/api/layouts/" + std::to_string(id), changed);
    EXPECT_EQ(put.body, "{\"status\":\"ok\",\"operation\":\"activating\"}");
    EXPECT_TRUE(board->waitForCommand("0x81 layout"));
    EXPECT_NE(BoardLayout().find("in=0x00000003 out=0x00008000"), std::string::npos);
    EXPECT_EQ(Send("GET", "/api/layouts/" + std::to_string(id)).body, changed);

    // The running layout stays; another one goes.
    HttpResult refused = Send("DELETE", "/api/layouts/" + std::to_string(id));
    EXPECT_EQ(refused.body,
              "{\"status\":\"error\",\"message\":\"Layout (watch) is the active layout and cannot be deleted\"}");
    EXPECT_EQ(LayoutExists(id), 1);
    EXPECT_EQ(Send("DELETE", "/api/layouts/1").body, "{\"status\":\"ok\"}");
    EXPECT_EQ(LayoutExists(1), 0);
    EXPECT_EQ(Send("DELETE", "/api/layouts/1").body, "{\"status\":\"error\"}");
}

// A save of the active layout that stores but cannot be loaded into the
// board answers the failure; the record holds the new content.
TEST_F(LayoutsTest, AFailedReactivationAfterASaveIsAFailure) {
    const std::vector<Connection> one = {{1, "c", 0x1, 0x1000, true, 0}};
    const unsigned id = SavedId(Send("POST", "/api/layouts", LayoutJSON(0, "live", "", one)));
    ASSERT_NE(id, 0u);
    ASSERT_EQ(Send("PUT", "/api/layouts/active", "{\"id\":" + std::to_string(id) + "}").body, "{\"status\":\"ok\"}");

    // The compiled image cannot be written: the activation fails after the
    // record is stored.
    root->makeDir(TAP_PENDING_LAYOUT_PATH);
    const std::vector<Connection> two = {{1, "c", 0x1, 0x1000, true, 0}, {2, "d", 0x2, 0x2000, true, 0}};
    HttpResult put = Send("PUT", "/api/layouts/" + std::to_string(id), LayoutJSON(id, "live", "second", two));
    EXPECT_EQ(put.body,
              "{\"status\":\"error\",\"operation\":\"activating\",\"message\":\"Unable to save pending layout\"}");
    EXPECT_TRUE(sink->waitForText("Error activating layout: live - Unable to save pending layout"));
    auto stored = std::make_unique<TapLayout>();
    ASSERT_EQ(LoadTapLayout(id, stored.get()), 1);
    EXPECT_EQ(stored->processorCount, 2);
    EXPECT_STREQ(stored->description, "second");
}

TEST_F(LayoutsTest, BadLayoutsAreRefusedAndStoreNothing) {
    std::string ports25 = "{\"name\":\"p\",\"ports\":[";
    for (int i = 0; i < 25; ++i) ports25 += std::string(i ? "," : "") + "{\"type\":0,\"speed\":1}";
    ports25 += "]}";
    std::string processors193 = "{\"name\":\"p\",\"processors\":[";
    for (int i = 0; i < 193; ++i) processors193 += std::string(i ? "," : "") + "{\"id\":" + std::to_string(i + 1) + "}";
    processors193 += "]}";
    const std::string quoted = LayoutJSON(0, "q", "", {{1, "a \\\"b\\\"", 0x1, 0x1000, true, 0}});
    std::string portNamed = LayoutJSON(0, "q", "", {});
    portNamed.replace(portNamed.find("uplink a"), 8, "line\\nend");
    // A port member that selects one of a few values, given one it lacks.
    auto portValue = [](const std::string& from, const std::string& to) {
        std::string body = LayoutJSON(0, "q", "", {});
        return body.replace(body.find(from), from.size(), to);
    };
    struct Case {
        const char* method;
        std::string path;
        std::string body;
        int status;
        std::string reply;  // expected body, or "" when only the status counts
    } cases[] = {
        {"GET", "/api/layouts/abc", "", 404, ""},
        {"GET", "/api/layouts/0", "", 400, ""},
        {"GET", "/api/layouts/42", "", 404, ""},
        {"PUT", "/api/layouts/42", LayoutJSON(42, "x", "", {}), 404, ""},
        {"DELETE", "/api/layouts/x", "", 404, ""},
        {"POST", "/api/layouts", "{\"name\":", 400, ""},
        {"POST", "/api/layouts", ports25, 400, ""},
        {"POST", "/api/layouts", processors193, 400, ""},
        {"POST", "/api/layouts", "{\"name\":\"toolong_toolong_toolong_toolong_x\"}", 400, ""},
        // Texts a layout script cannot carry between its quotes.
        {"POST", "/api/layouts", quoted, 400, ""},
        {"POST", "/api/layouts", portNamed, 400, ""},
        // Port types are network (0) and tool (1), speeds 1G (1) and 10G (2).
        {"POST", "/api/layouts", portValue("\"type\":0", "\"type\":2"), 400, ""},
        {"POST", "/api/layouts", portValue("\"type\":1", "\"type\":5"), 400, ""},
        {"POST", "/api/layouts", portValue("\"speed\":1", "\"speed\":3"), 400, ""},
        {"POST", "/api/layouts", portValue("\"speed\":1", "\"speed\":257"), 400, ""},
        {"POST", "/api/layouts", "{\"name\":\"d\",\"desc\":\"cr\\rhere\"}", 400, ""},
        {"POST", "/api/layouts", "{\"name\":\"d\",\"desc\":\"tab\\there\"}", 400, ""},
        // Refused by the store: the name is taken, or not a name.
        {"POST", "/api/layouts", LayoutJSON(0, "default", "", {}), 200,
         "{\"status\":\"error\",\"operation\":\"saving\",\"id\":0}"},
        {"POST", "/api/layouts", LayoutJSON(0, "9lives", "", {}), 200,
         "{\"status\":\"error\",\"operation\":\"saving\",\"id\":0}"},
        // Refused before the save: what the board could not run.
        {"POST", "/api/layouts", LayoutJSON(0, "norule", "", {{1, "c", 0x1, 0x1000, true, 999}}), 200,
         "{\"status\":\"error\",\"operation\":\"saving\",\"id\":0,\"message\":\"Unable to load rule id: 999\"}"},
        {"POST", "/api/layouts", LayoutJSON(0, "loop", "", {{1, "c", 0x1, 0x1000, true, 0}, {2, "d", 0x1000, 0x2000, true, 0}}),
         200,
         "{\"status\":\"error\",\"operation\":\"saving\",\"id\":0,\"message\":\"port/s 13 are used as both network "
         "and tool ports\"}"},
        {"POST", "/api/layouts", LayoutJSON(0, "zero", "", {{0, "c", 0x1, 0x1000, true, 0}}), 200,
         "{\"status\":\"error\",\"operation\":\"saving\",\"id\":0,\"message\":\"Processor 0 has an invalid ID of 0\"}"},
        {"PUT", "/api/layouts/active", "{\"id\":0}", 400, ""},
        {"PUT", "/api/layouts/active", "{\"id\":\"1\"}", 400, ""},
        {"PUT", "/api/layouts/active", "{\"id\":99}", 200, "{\"status\":\"error\"}"},
    };
    for (const Case& c : cases) {
        HttpResult r = Send(c.method, c.path, c.body);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body.substr(0, 120) << " -> " << r.body;
        if (!c.reply.empty()) {
            EXPECT_EQ(r.body, c.reply) << c.body.substr(0, 120);
        }
    }
    EXPECT_EQ(LayoutCount(), 1) << "only the default layout";
}

// Members of the wrong type are ignored; a save replaces the whole record.
// The store holds 16 layouts, and the list shows 16: a seventeenth would
// push one of them (the default among them) out of it. The last place is
// taken over the service; a create past it is refused and stores nothing.
TEST_F(LayoutsTest, ACreatePastSixteenLayoutsIsRefused) {
    for (int32_t i = LayoutCount(); i + 1 < TAP_MAX_LAYOUTS; ++i) {
        TapLayout layout = MakeLayout(("spare" + std::to_string(i)).c_str());
        ASSERT_EQ(SaveTapLayout(&layout), 1);
    }
    HttpResult last = Send("POST", "/api/layouts", LayoutJSON(0, "last", "", {}));
    EXPECT_NE(SavedId(last), 0u) << last.body;
    ASSERT_EQ(LayoutCount(), TAP_MAX_LAYOUTS);
    for (int attempt = 0; attempt < 2; ++attempt) {
        HttpResult extra = Send("POST", "/api/layouts", LayoutJSON(0, "extra" + std::to_string(attempt), "", {}));
        EXPECT_EQ(extra.status, 200);
        EXPECT_EQ(extra.body,
                  "{\"status\":\"error\",\"operation\":\"saving\",\"id\":0,\"message\":\"Maximum number of saved "
                  "layouts reached (16)\"}");
    }
    size_t files = 0;
    if (DIR* dir = opendir(root->path("/var/hwconfig/layouts").c_str())) {
        while (struct dirent* entry = readdir(dir))
            files += std::string(entry->d_name).find_first_not_of("0123456789") == std::string::npos;
        closedir(dir);
    }
    EXPECT_EQ(files, static_cast<size_t>(TAP_MAX_LAYOUTS));
    const std::string list = Send("GET", "/api/layouts").body;
    EXPECT_NE(list.find("\"name\":\"default\""), std::string::npos) << list;
    EXPECT_EQ(list.find("extra"), std::string::npos) << list;
}

TEST_F(LayoutsTest, TheBodyIsTakenAsItsTypesSay) {
    // Port 1 with a boolean auto-negotiation, port 2 with numbers, ports 3
    // and 4 fill the speed block; the rest stay zero.
    const std::string body =
        "{\"name\":\"typed\",\"ports\":[{\"autoNegotiate\":true,\"speed\":1},"
        "{\"autoNegotiate\":1,\"speed\":1,\"timestamped\":3,\"type\":0},{\"speed\":1},{\"speed\":1}],"
        "\"processors\":[{\"id\":32769,\"enabled\":1,\"portsSelectIn\":1,\"portsSelectOut\":0}],"
        "\"config\":{\"dedupIgnoreSeq\":1,\"dedupIgnoreMac\":true}}";
    HttpResult created = Send("POST", "/api/layouts", body);
    const unsigned id = SavedId(created);
    ASSERT_NE(id, 0u) << created.body;
    auto stored = std::make_unique<TapLayout>();
    ASSERT_EQ(LoadTapLayout(id, stored.get()), 1);
    EXPECT_EQ(stored->ports[0].flags, 0);
    EXPECT_EQ(stored->ports[1].flags, TAP_PORT_FLAG_AUTONEG | TAP_PORT_FLAG_UPLINK);  // type 0 is network
    EXPECT_EQ(stored->ports[4].speed, 0) << "ports not given stay zero";
    ASSERT_EQ(stored->processorCount, 1);
    EXPECT_EQ(stored->processors[0].idWord, 1) << "the id keeps 15 bits; enabled is a boolean";
    EXPECT_EQ(stored->dedupIgnore, TAP_DEDUP_IGNORE_MAC);
    // A PUT without processors saves none.
    EXPECT_EQ(Send("PUT", "/api/layouts/" + std::to_string(id), "{\"name\":\"typed\",\"desc\":\"empty\"}").body,
              "{\"status\":\"ok\",\"operation\":\"activating\"}");
    ASSERT_EQ(LoadTapLayout(id, stored.get()), 1);
    EXPECT_EQ(stored->processorCount, 0);
    EXPECT_EQ(stored->ports[1].flags, 0);
    EXPECT_FALSE(sink->contains("User activated layout: typed")) << "it is not the active layout";
}

// ---------------------------------------------------------------------------
// The script forms, with the stand-in as the shell
// ---------------------------------------------------------------------------

TEST_F(LayoutScriptTest, AnExportRunsTheShellAndSendsItsFile) {
    struct Case {
        const char* path;
        std::vector<std::string> headers;
    } cases[] = {
        {"/api/layouts/1", {"Accept: text/html, application/x-ox-cli-layout;q=0.9"}},
        {"/api/layouts/active?_Accept=application%2Fx-ox-cli-layout", {}},
    };
    for (const Case& c : cases) {
        HttpResult r = Send("GET", c.path, "", c.headers);
        EXPECT_EQ(r.status, 200) << c.path << r.headers;
        EXPECT_EQ(Header(r, "Content-Type"), kScriptType);
        EXPECT_EQ(Header(r, "Content-Disposition"), "attachment; filename=\"default.cli\"");
        EXPECT_EQ(r.body, "# layout script of layout 1\nlayout save\n");
    }
    const std::vector<std::string> calls = Calls();
    ASSERT_EQ(calls.size(), 2u);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(calls[0], m,
                                  std::regex("^arg=-exportlayout\narg=1\narg=(" + root->path("/tmp/veltro-") +
                                             "[^/\n]+/export-layout\\.cli)\n")))
        << calls[0];
    EXPECT_NE(calls[0].find("env=USER=admin\n"), std::string::npos);
    EXPECT_NE(calls[0].find("env=SSH_CONNECTION=127.0.0.1 0\n"), std::string::npos) << calls[0];
    EXPECT_EQ(calls[0].find("env=MUREN_FIRST_ADMIN_PASSWORD"), std::string::npos) << "the service's own environment stays";
    EXPECT_EQ(TempEntries(*root), std::vector<std::string>{});

    // Without the script type the layout is JSON.
    HttpResult json = Send("GET", "/api/layouts/1", "", {"Accept: application/json"});
    EXPECT_EQ(json.body.rfind("{\"id\":1,\"name\":\"default\",", 0), 0u) << json.body;
    EXPECT_EQ(Calls().size(), 2u);
}

TEST_F(LayoutScriptTest, AFailedExportAnswers500AndLeavesNoFile) {
    // An exit status other than 0, or 0 without a script.
    for (const char* action : {"exit 7", "exit 73", "nothing"}) {
        root->writeFile("/probe-action", action);
        EXPECT_EQ(Send("GET", "/api/layouts/1", "", {std::string("Accept: ") + kScriptType}).status, 500) << action;
        EXPECT_TRUE(TempEntries(*root).empty()) << action;
    }
    EXPECT_TRUE(sink->waitForText("Layout export failed: exit code 73"));
    EXPECT_EQ(Send("GET", "/api/layouts/77", "", {std::string("Accept: ") + kScriptType}).status, 404);
    EXPECT_EQ(Calls().size(), 3u) << "no shell for a layout that does not exist";
}

TEST_F(LayoutScriptTest, AnImportHandsTheShellTheScriptInAPrivateFile) {
    std::string script = "# exported\nlayout create \"imported\"\n";
    script += std::string(20000, '#') + "\nlayout save\n";  // several upload pieces
    HttpResult r = Send("POST", "/api/layouts", script, {std::string("Content-Type: ") + kScriptType});
    EXPECT_EQ(r.status, 200) << r.headers;
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(root->readFile("/probe-imported"), script);
    EXPECT_EQ(root->readFile("/probe-modes"), "file=600 dir=700\n");
    const std::vector<std::string> calls = Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(std::regex_search(calls[0], std::regex("^arg=-importlayout\narg=" + root->path("/tmp/veltro-") +
                                                       "[^/\n]+/import-layout\\.cli\nenv=")))
        << calls[0];
    EXPECT_TRUE(TempEntries(*root).empty());

    struct Case {
        const char* action;
        std::string body;
        std::string contentType;
        int status;
        size_t calls;  // the shell's calls after the request
    } cases[] = {
        {"ok", "", kScriptType, 500, 1},                                   // empty: no shell
        {"exit 6", "bogus line\n", kScriptType, 500, 2},                    // the shell refused it
        {"sleep 50", "layout save\n", kScriptType, 200, 3},
        {"ok", "layout save\n", std::string(kScriptType) + "; charset=utf-8", 400, 3},  // a JSON create
        {"ok", "layout save\n", "?_Content-Type=" + std::string("application%2Fx-ox-cli-layout"), 200, 4},
    };
    for (const Case& c : cases) {
        root->writeFile("/probe-action", c.action);
        const bool query = c.contentType[0] == '?';
        HttpResult result = Send("POST", query ? "/api/layouts" + c.contentType : std::string("/api/layouts"), c.body,
                                 query ? std::vector<std::string>{} : std::vector<std::string>{"Content-Type: " + c.contentType});
        EXPECT_EQ(result.status, c.status) << c.action << " " << c.contentType;
        EXPECT_EQ(Calls().size(), c.calls) << c.action << " " << c.contentType;
        EXPECT_TRUE(TempEntries(*root).empty());
    }
    EXPECT_EQ(LayoutCount(), 1);
}

// The service keeps its own cap on script uploads (the web server's is the
// same), also for a request that reaches its socket directly.
TEST_F(LayoutScriptTest, AnImportPastItsCapIsRefusedUnread) {
    FcgiConnection connection(root->path("/tmp/veltro.sock"));
    ASSERT_TRUE(connection.ok());
    const std::string body(0x100001, '#');
    ASSERT_TRUE(connection.send(FcgiRequest(1, {{"REQUEST_METHOD", "POST"},
                                                {"REQUEST_URI", "/api/layouts"},
                                                {"REMOTE_ADDR", "127.0.0.1"},
                                                {"CONTENT_TYPE", kScriptType},
                                                {"CONTENT_LENGTH", std::to_string(body.size())},
                                                {"HTTP_COOKIE", admin.substr(std::string("Cookie: ").size())}},
                                            body)));
    FcgiReply reply = connection.readReply();
    EXPECT_TRUE(reply.ended);
    EXPECT_EQ(reply.out.rfind("Status: 413", 0), 0u) << reply.out.substr(0, 200);
    EXPECT_TRUE(Calls().empty());
    EXPECT_TRUE(TempEntries(*root).empty());
}

// ---------------------------------------------------------------------------
// The script forms through the real shell
// ---------------------------------------------------------------------------

// Exported over the API and imported back under a new name: the same layout.
TEST_F(LayoutsTest, AnExportedLayoutImportsBackUnderANewName) {
    const unsigned rule = SaveRule("dns", "udp port 53");
    ASSERT_NE(rule, 0u);
    const std::vector<Connection> connections = {{1, "resolver", 0x3, 0x1000, true, rule},
                                                 {2, "rest", 0x4, 0x2000, false, 0}};
    const unsigned id = SavedId(Send("POST", "/api/layouts", LayoutJSON(0, "roundtrip", "via script", connections)));
    ASSERT_NE(id, 0u);
    HttpResult script = Send("GET", "/api/layouts/" + std::to_string(id), "", {std::string("Accept: ") + kScriptType});
    ASSERT_EQ(script.status, 200) << script.headers;
    EXPECT_EQ(Header(script, "Content-Disposition"), "attachment; filename=\"roundtrip.cli\"");
    EXPECT_NE(script.body.find("layout create \"roundtrip\""), std::string::npos) << script.body;
    EXPECT_TRUE(TempEntries(*root).empty());

    HttpResult imported = Send("POST", "/api/layouts", script.body, {std::string("Content-Type: ") + kScriptType});
    ASSERT_EQ(imported.status, 200) << imported.headers;
    EXPECT_TRUE(TempEntries(*root).empty());

    // The layout comes back as "roundtrip_01", reusing the rule.
    const std::string list = Send("GET", "/api/layouts").body;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(list, m, std::regex("\\{\"id\":([0-9]+),\"name\":\"roundtrip_01\"")) ) << list;
    const unsigned copy = static_cast<unsigned>(std::stoul(m[1].str()));
    EXPECT_EQ(Send("GET", "/api/layouts/" + std::to_string(copy)).body,
              LayoutJSON(copy, "roundtrip_01", "via script", connections));
    EXPECT_EQ(RuleCount(), 1u) << script.body;
}

// Scripts the shell refuses change nothing.
TEST_F(LayoutsTest, HostileImportsAreRefusedWithNothingChanged) {
    const std::string bodies[] = {
        "layout create \"evil\"\nrm -rf /\nlayout save\n",
        "layout create \"a\"\nlayout create \"b\"\n",
        "create connection \"x\" 1 13 \"no such rule\"\n",
        std::string("layout create \"nul\0byte\"\n", 25),
        "layout create \"x\"\n" + std::string(5000, 'A') + "\n",
    };
    for (const std::string& body : bodies) {
        HttpResult r = Send("POST", "/api/layouts", body, {std::string("Content-Type: ") + kScriptType});
        EXPECT_EQ(r.status, 500) << body.substr(0, 60);
        EXPECT_EQ(LayoutCount(), 1) << body.substr(0, 60);
        EXPECT_EQ(RuleCount(), 0u);
        EXPECT_EQ(FilterCount(), 0u);
        EXPECT_TRUE(TempEntries(*root).empty());
    }
}

// A script whose later line is no command of a layout script: the shell
// refuses it before its first line runs, and every saved object, user and
// group is as it was.
TEST_F(LayoutsTest, ScriptsWithCommandsOutsideALayoutScriptChangeNothing) {
    ASSERT_NE(SaveRule("kept", "udp"), 0u);
    ASSERT_NE(CreatedId(Send("POST", "/api/filters", "{\"name\":\"shared\",\"filter\":\"tcp\"}")), 0u);
    ASSERT_NE(SessionOfNewUser("victim", 300), "");
    ASSERT_NE(SavedId(Send("POST", "/api/layouts", LayoutJSON(0, "Other", "kept", {}))), 0u);
    auto state = [this] {
        std::string all;
        for (const char* path : {"/api/layouts", "/api/rules", "/api/filters", "/api/users", "/api/groups"})
            all += std::string(path) + " " + Send("GET", path).body + "\n";
        return all;
    };
    const std::string before = state();
    const char* lines[] = {
        "system reboot",
        "system factory-reset",
        "system auth create user intruder victims authenticate=remote",
        "system auth delete user victim",
        "layout delete Other",
        "modify filter value shared \"icmp\"",
        "delete rule kept",
    };
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        const std::string body =
            std::string("layout create \"Lz\"\ncreate filter zf \"tcp\"\n") + line + "\nlayout save\n";
        HttpResult r = Send("POST", "/api/layouts", body, {std::string("Content-Type: ") + kScriptType});
        EXPECT_EQ(r.status, 500);
        EXPECT_TRUE(sink->waitForText(std::string("Layout import syntax error with line (3): '") + line + "'"));
        EXPECT_EQ(state(), before);
        EXPECT_TRUE(TempEntries(*root).empty());
    }
    EXPECT_FALSE(sink->contains("System reboot requested"));
    EXPECT_FALSE(sink->contains("Factory reset requested"));
}

}  // namespace
