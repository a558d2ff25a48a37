// filters_test.cpp - the filters and rules resources of the veltro program
// behind nginx, with a real session, on the real daemon and switch board in a
// temporary root: the records' JSON forms both ways, the refusals, and the
// active layout re-activated when a rule it uses changes.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "saved_objects.h"
#include "tavix.h"
#include "veltro_root.h"

using namespace tavixtest;

namespace {

using FiltersTest = VeltroAppliance;

constexpr char kInvalidFilterName[] =
    "{\"status\":\"error\",\"message\":\"Invalid filter name - the name must be < 32 characters in length, begin "
    "with a letter and hold only ASCII characters other than \\\\, /, :, *, ?, <, >, |, \\\", '\"}";
constexpr char kInvalidRuleName[] =
    "{\"status\":\"error\",\"message\":\"Invalid rule name - the name must be < 32 characters in length, begin "
    "with a letter and hold only ASCII characters other than \\\\, /, :, *, ?, <, >, |, \\\", '\"}";

TEST_F(FiltersTest, AFilterIsCreatedListedReadReplacedAndDeleted) {
    // The name sits inside a nested object of another key and still counts.
    HttpResult created = Send("POST", "/api/filters",
                              "{\"x\":{\"name\":\"web\"},\"desc\":\"http\",\"filter\":\"tcp port 80\"}");
    ASSERT_EQ(created.status, 200) << created.body;
    const unsigned id = CreatedId(created);
    ASSERT_NE(id, 0u) << created.body;
    const std::string path = "/api/filters/" + std::to_string(id);

    HttpResult one = Send("GET", path);
    EXPECT_EQ(one.body, "{\"id\":" + std::to_string(id) +
                            ",\"inUse\":0,\"name\":\"web\",\"desc\":\"http\",\"filter\":\"tcp port 80\"}");

    HttpResult replaced = Send("PUT", path, "{\"name\":\"web2\",\"filter\":\"tcp port 8080\"}");
    EXPECT_EQ(replaced.body, "{\"status\":\"ok\"}");
    TapFilter stored{};
    ASSERT_EQ(LoadTapFilter(id, &stored, nullptr), 1);
    EXPECT_STREQ(stored.name, "web2");
    EXPECT_STREQ(stored.description, "");  // a PUT replaces the whole record
    EXPECT_STREQ(stored.expression, "tcp port 8080");

    HttpResult list = Send("GET", "/api/filters");
    EXPECT_EQ(list.body, "[{\"id\":" + std::to_string(id) + ",\"name\":\"web2\",\"desc\":\"\"}]");

    EXPECT_EQ(Send("DELETE", path).body, "{\"status\":\"ok\"}");
    EXPECT_EQ(Send("GET", path).status, 404);
    EXPECT_EQ(Send("DELETE", path).body, "{\"status\":\"error\"}");
}

// A filter whose new value names the filter itself, directly or through the
// filters it names, is refused with the reference that leads back, and the
// stored filter stays. The chains are stored as the library keeps them.
TEST_F(FiltersTest, AFilterCannotNameItself) {
    uint32_t f1 = 0;
    for (auto [name, expression] : {std::pair{"f1", "tcp"}, {"one", "${f1}"}, {"two", "${mid}"}, {"mid", "${f1}"},
                                    {"plain", "udp"}}) {
        TapFilter f = MakeFilter(name, expression);
        ASSERT_EQ(SaveTapFilter(&f, nullptr), 1) << name;
        if (std::string(name) == "f1") f1 = f.id;
    }
    const std::string path = "/api/filters/" + std::to_string(f1);
    auto refusal = [](const char* name, const char* through) {
        return std::string("{\"status\":\"error\",\"message\":\"Error with filter value: filter (") + name +
               ") cannot refer to itself: its value names ${" + through + "}, which leads back to it\"}";
    };
    const struct {
        const char* name;
        const char* method;
        std::string path;
        std::string body;
        std::string reply;
    } cases[] = {
        {"directly", "PUT", path, "{\"name\":\"f1\",\"filter\":\"${f1}\"}", refusal("f1", "f1")},
        {"directly, under a new name", "PUT", path, "{\"name\":\"g1\",\"filter\":\"udp or ${ f1 }\"}",
         refusal("g1", "f1")},
        {"through one other filter", "PUT", path, "{\"name\":\"f1\",\"filter\":\"${plain} or ${one}\"}",
         refusal("f1", "one")},
        {"through two other filters", "PUT", path, "{\"name\":\"f1\",\"filter\":\"${two}\"}",
         refusal("f1", "two")},
        {"a new filter naming itself", "POST", "/api/filters", "{\"name\":\"nf\",\"filter\":\"${nf}\"}",
         refusal("nf", "nf")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpResult r = Send(c.method, c.path, c.body);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, c.reply);
        TapFilter stored{};
        ASSERT_EQ(LoadTapFilter(f1, &stored, nullptr), 1);
        EXPECT_STREQ(stored.name, "f1");
        EXPECT_STREQ(stored.expression, "tcp");
    }
    uint32_t id = 0;
    EXPECT_EQ(FilterNameToID("nf", &id), 0);
    // A value naming other filters only is stored.
    EXPECT_EQ(Send("PUT", path, "{\"name\":\"f1\",\"filter\":\"${plain} or tcp\"}").body, "{\"status\":\"ok\"}");
    TapFilter stored{};
    ASSERT_EQ(LoadTapFilter(f1, &stored, nullptr), 1);
    EXPECT_STREQ(stored.expression, "${plain} or tcp");
}

TEST_F(FiltersTest, BadRequestsAreRefusedAndStoreNothing) {
    struct Case {
        const char* method;
        const char* path;
        const char* body;
        int status;
        const char* reply;  // expected body, or "" when only the status counts
    } cases[] = {
        {"GET", "/api/filters/abc", "", 404, ""},
        {"GET", "/api/filters/0", "", 400, ""},
        {"GET", "/api/filters/42", "", 404, ""},
        {"POST", "/api/filters", "{\"name\":", 400, ""},
        // Names the store does not take: the refusal says why.
        {"POST", "/api/filters", "{\"name\":\"bad/name\",\"filter\":\"tcp\"}", 200, kInvalidFilterName},
        {"POST", "/api/filters", "{\"name\":\"caf\\u00e9\",\"filter\":\"tcp\"}", 200, kInvalidFilterName},
        {"POST", "/api/rules", "{\"name\":\"r\\u00e9\",\"filter\":\"tcp\"}", 200, kInvalidRuleName},
        // Escapes that would cut a name or name no single byte.
        {"POST", "/api/filters", "{\"name\":\"a\\u0000b\",\"filter\":\"tcp\"}", 400, ""},
        {"POST", "/api/filters", "{\"name\":\"ok\\ud800\",\"filter\":\"tcp\"}", 400, ""},
        {"POST", "/api/rules", "{\"name\":\"r\",\"filter\":\"tcp\\u0000 or udp\"}", 400, ""},
        // A load-balance type names packet (0) or conversation (1).
        {"POST", "/api/rules", "{\"name\":\"r\",\"loadBalanceType\":2}", 400, ""},
        {"POST", "/api/rules", "{\"name\":\"r\",\"loadBalanceType\":4294967295}", 400, ""},
        // Texts a layout script could not carry.
        {"POST", "/api/filters", "{\"name\":\"d\",\"desc\":\"a \\\"q\\\"\",\"filter\":\"tcp\"}", 400, ""},
        {"POST", "/api/filters", "{\"name\":\"d\",\"desc\":\"line\\nbreak\",\"filter\":\"tcp\"}", 400, ""},
        {"POST", "/api/filters", "{\"name\":\"d\",\"filter\":\"tcp\\nor udp\"}", 400, ""},
        {"POST", "/api/filters", "{\"name\":\"d\",\"filter\":\"tcp\\tor udp\"}", 400, ""},
        {"POST", "/api/rules", "{\"name\":\"r\",\"desc\":\"cr\\rhere\",\"filter\":\"tcp\"}", 400, ""},
        {"POST", "/api/rules", "{\"name\":\"r\",\"filter\":\"tcp\\nor udp\"}", 400, ""},
        {"POST", "/api/filters", "{\"name\":\"nofilter\",\"filter\":\"  \"}", 200,
         "{\"status\":\"error\",\"message\":\"Filters must contain a BPF filter value\"}"},
        {"POST", "/api/filters", "{\"name\":\"toolong_toolong_toolong_toolong_x\",\"filter\":\"tcp\"}", 400, ""},
        {"GET", "/api/rules/x", "", 404, ""},
        {"GET", "/api/rules/9", "", 404, ""},
        {"PUT", "/api/rules/0", "{\"name\":\"r\"}", 400, ""},
    };
    for (const Case& c : cases) {
        HttpResult r = Send(c.method, c.path, c.body);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body << " -> " << r.body;
        if (c.reply[0]) {
            EXPECT_EQ(r.body, c.reply) << c.body;
        }
    }
    EXPECT_EQ(FilterCount(), 0u);
    EXPECT_EQ(RuleCount(), 0u);
}

// DEL (0x7F) is refused in a name being given, whether a filter or rule is
// created or renamed; nothing is stored.
TEST_F(FiltersTest, ANameWithDeleteIsRefused) {
    for (const char* kind : {"filters", "rules"}) {
        SCOPED_TRACE(kind);
        const std::string base = std::string("/api/") + kind;
        EXPECT_NE(Send("POST", base, "{\"name\":\"del\x7f\",\"filter\":\"tcp\"}").status, 200);
        HttpResult created = Send("POST", base, "{\"name\":\"plain\",\"filter\":\"tcp\"}");
        ASSERT_EQ(created.status, 200) << created.body;
        const std::string path = base + "/" + std::to_string(CreatedId(created));
        const HttpResult renamed = Send("PUT", path, "{\"name\":\"pl\x7f" "ain\",\"filter\":\"tcp\"}");
        EXPECT_TRUE(renamed.status != 200 || renamed.body != "{\"status\":\"ok\"}") << renamed.body;
        EXPECT_NE(Send("GET", path).body.find("\"name\":\"plain\""), std::string::npos);
    }
    EXPECT_EQ(FilterCount(), 1u);
    EXPECT_EQ(RuleCount(), 1u);
}

TEST_F(FiltersTest, AnExpressionThatDoesNotCompileIsNotStored) {
    HttpResult r = Send("POST", "/api/filters", "{\"name\":\"broken\",\"filter\":\"tcp port and and\"}");
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body.rfind("{\"status\":\"error\",\"message\":\"Error with filter value: ", 0) == 0) << r.body;
    r = Send("POST", "/api/rules", "{\"name\":\"broken\",\"filter\":\"${nosuch}\"}");
    EXPECT_TRUE(r.body.rfind("{\"status\":\"error\",\"message\":\"Error with rule filter content: ", 0) == 0)
        << r.body;
    EXPECT_EQ(FilterCount(), 0u);
    EXPECT_EQ(RuleCount(), 0u);
}

TEST_F(FiltersTest, ARuleCarriesItsOptionsBothWays) {
    // Members of the wrong type are ignored; the flags keep their low 6 bits.
    HttpResult created = Send("POST", "/api/rules",
                              "{\"name\":\"lb\",\"filter\":\"udp\",\"deduplicate\":1,\"trimLength\":true,"
                              "\"loadBalance\":true,\"loadBalanceType\":1,\"loadBalanceFlags\":255,"
                              "\"slice\":true,\"sliceOffset\":14,\"sliceLength\":70000,"
                              "\"timestamp\":true,\"timestampType\":true}");
    const unsigned id = CreatedId(created);
    ASSERT_NE(id, 0u) << created.body;
    const std::string ids = std::to_string(id);
    HttpResult one = Send("GET", "/api/rules/" + ids);
    const std::string expected = "{\"id\":" + ids +
                                 ",\"inUse\":0,\"name\":\"lb\",\"desc\":\"\",\"deduplicate\":false,"
                                 "\"loadBalance\":true,\"loadBalanceType\":1,\"loadBalanceFlags\":63,"
                                 "\"trim\":false,\"trimLength\":0,\"slice\":true,\"sliceOffset\":14,"
                                 "\"sliceLength\":4464,\"timestamp\":true,\"timestampType\":true,"
                                 "\"filter\":\"udp\"}";
    EXPECT_EQ(one.body, expected);
    // The single reply goes back as a PUT body unchanged.
    EXPECT_EQ(Send("PUT", "/api/rules/" + ids, one.body).body, "{\"status\":\"ok\"}");
    EXPECT_EQ(Send("GET", "/api/rules/" + ids).body, expected);

    EXPECT_EQ(Send("GET", "/api/rules").body,
              "[{\"id\":" + ids + ",\"name\":\"lb\",\"filter\":\"udp\",\"hint\":60}]");

    // The body's id replaces the route's.
    EXPECT_EQ(Send("PUT", "/api/rules/7", "{\"id\":5,\"name\":\"five\",\"desc\":\"d\"}").body,
              "{\"status\":\"ok\"}");
    EXPECT_EQ(RuleExists(5), 1);
    EXPECT_EQ(RuleExists(7), 0);
    EXPECT_EQ(Send("DELETE", "/api/rules/5").body, "{\"status\":\"ok\"}");
    EXPECT_EQ(RuleExists(5), 0);
}

TEST_F(FiltersTest, AMissingRulesDirectoryAnswers500) {
    ASSERT_EQ(std::system(("rm -rf " + root->path("/var/hwconfig/rules")).c_str()), 0);
    EXPECT_EQ(Send("GET", "/api/rules").status, 500);
}

// A rule of the active layout: a change re-activates the layout before the
// reply; it is not deleted; a filter it refers to is deleted into its text.
TEST_F(FiltersTest, TheActiveLayoutFollowsItsRules) {
    ASSERT_TRUE(board->waitForCommand("0x81 layout"));
    HttpResult filter = Send("POST", "/api/filters", "{\"name\":\"web\",\"filter\":\"tcp port 80\"}");
    const unsigned filterId = CreatedId(filter);
    ASSERT_NE(filterId, 0u) << filter.body;
    HttpResult rule = Send("POST", "/api/rules", "{\"name\":\"r1\",\"filter\":\"${web}\"}");
    const unsigned ruleId = CreatedId(rule);
    ASSERT_NE(ruleId, 0u) << rule.body;

    TapLayout layout = MakeLayout("watch");
    AddConnection(layout, 1, static_cast<uint16_t>(ruleId));
    ASSERT_EQ(SaveTapLayout(&layout), 1);
    TavixHandle handle{};
    ASSERT_EQ(InitTavix(&handle), 1);
    char text[256] = "";
    bool activated = false;
    for (int i = 0; i < 100 && !activated; ++i) {
        activated = SetActiveTapLayoutById(&handle, layout.id, text) == 1;
        if (!activated) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ShutdownTavix(&handle);
    ASSERT_TRUE(activated) << text;

    EXPECT_NE(Send("GET", "/api/rules/" + std::to_string(ruleId)).body.find("\"inUse\":3"), std::string::npos);
    EXPECT_NE(Send("GET", "/api/filters/" + std::to_string(filterId)).body.find("\"inUse\":3"),
              std::string::npos);

    board->control("commands clear");
    EXPECT_EQ(Send("PUT", "/api/filters/" + std::to_string(filterId), "{\"name\":\"web\",\"filter\":\"tcp port 81\"}")
                  .body,
              "{\"status\":\"ok\"}");
    EXPECT_TRUE(board->waitForCommand("0x81 layout")) << "a changed filter re-activates the layout";

    board->control("commands clear");
    EXPECT_EQ(Send("PUT", "/api/rules/" + std::to_string(ruleId), "{\"name\":\"r1\",\"filter\":\"udp\"}").body,
              "{\"status\":\"ok\"}");
    EXPECT_TRUE(board->waitForCommand("0x81 layout")) << "a changed rule re-activates the layout";

    // A saved layout that can no longer be activated: the rule is stored, the
    // reply says the re-activation failed.
    TapLayout broken = layout;
    AddConnection(broken, 2, 999);  // a rule that does not exist
    ASSERT_EQ(SaveTapLayout(&broken), 1);
    HttpResult failed = Send("PUT", "/api/rules/" + std::to_string(ruleId), "{\"name\":\"r1\",\"filter\":\"tcp\"}");
    EXPECT_TRUE(failed.body.rfind("{\"status\":\"error\",\"message\":\"", 0) == 0) << failed.body;
    TapRule changed{};
    ASSERT_EQ(LoadTapRule(ruleId, &changed, nullptr), 1);
    EXPECT_STREQ(changed.expression, "tcp");
    ASSERT_EQ(SaveTapLayout(&layout), 1);

    EXPECT_EQ(Send("DELETE", "/api/rules/" + std::to_string(ruleId)).body,
              "{\"status\":\"error\",\"message\":\"rule (r1) is in use by one or more layouts\"}");
    EXPECT_EQ(RuleExists(ruleId), 1);

    ASSERT_EQ(Send("PUT", "/api/rules/" + std::to_string(ruleId), "{\"name\":\"r1\",\"filter\":\"${web}\"}").body,
              "{\"status\":\"ok\"}");
    EXPECT_EQ(Send("DELETE", "/api/filters/" + std::to_string(filterId)).body, "{\"status\":\"ok\"}");
    TapRule stored{};
    ASSERT_EQ(LoadTapRule(ruleId, &stored, nullptr), 1);
    EXPECT_STREQ(stored.expression, "(tcp port 81)");
}

}  // namespace

// A name another record has, and a create into a full store, are refused
// with their reason and store nothing: the store holds 96 filters and 96
// rules, also when the create comes as a PUT to an id no record has.
TEST_F(FiltersTest, TakenNamesAndFullStoresAreRefusedWithTheirReason) {
    ASSERT_NE(CreatedId(Send("POST", "/api/filters", "{\"name\":\"web\",\"filter\":\"tcp\"}")), 0u);
    ASSERT_NE(CreatedId(Send("POST", "/api/rules", "{\"name\":\"web\",\"filter\":\"tcp\"}")), 0u);
    const unsigned otherFilter = CreatedId(Send("POST", "/api/filters", "{\"name\":\"dns\",\"filter\":\"udp\"}"));
    const unsigned otherRule = CreatedId(Send("POST", "/api/rules", "{\"name\":\"dns\",\"filter\":\"udp\"}"));
    ASSERT_NE(otherFilter, 0u);
    ASSERT_NE(otherRule, 0u);
    const std::string filterTaken = "{\"status\":\"error\",\"message\":\"The filter name \\\"web\\\" is already in use\"}";
    const std::string ruleTaken = "{\"status\":\"error\",\"message\":\"The rule name \\\"web\\\" is already in use\"}";
    struct Case {
        std::string path;
        const char* method;
        std::string reply;
    } taken[] = {
        {"/api/filters", "POST", filterTaken},
        {"/api/filters/" + std::to_string(otherFilter), "PUT", filterTaken},
        {"/api/rules", "POST", ruleTaken},
        {"/api/rules/" + std::to_string(otherRule), "PUT", ruleTaken},
    };
    for (const Case& c : taken) {
        HttpResult r = Send(c.method, c.path, "{\"name\":\"web\",\"filter\":\"tcp\"}");
        EXPECT_EQ(r.status, 200) << c.method << " " << c.path;
        EXPECT_EQ(r.body, c.reply) << c.method << " " << c.path;
    }
    TapFilter dns{};
    ASSERT_EQ(LoadTapFilter(otherFilter, &dns, nullptr), 1);
    EXPECT_STREQ(dns.name, "dns");

    // Filled up to one short of the bound in the store itself; the last
    // place is taken over the service.
    for (uint32_t i = FilterCount(); i + 1 < TAP_MAX_FILTERS; ++i) {
        TapFilter f = MakeFilter(("f" + std::to_string(i)).c_str(), "tcp");
        ASSERT_EQ(SaveTapFilter(&f, nullptr), 1);
    }
    for (uint32_t i = RuleCount(); i + 1 < TAP_MAX_RULES; ++i) {
        TapRule r = MakeRule(("r" + std::to_string(i)).c_str(), "tcp");
        ASSERT_EQ(SaveTapRule(&r, nullptr), 1);
    }
    ASSERT_NE(CreatedId(Send("POST", "/api/filters", "{\"name\":\"last\",\"filter\":\"tcp\"}")), 0u);
    ASSERT_NE(CreatedId(Send("POST", "/api/rules", "{\"name\":\"last\",\"filter\":\"tcp\"}")), 0u);
    ASSERT_EQ(FilterCount(), static_cast<uint32_t>(TAP_MAX_FILTERS));
    ASSERT_EQ(RuleCount(), static_cast<uint32_t>(TAP_MAX_RULES));

    const std::string filtersFull = "{\"status\":\"error\",\"message\":\"Maximum number of saved filters reached (96)\"}";
    const std::string rulesFull = "{\"status\":\"error\",\"message\":\"Maximum number of saved rules reached (96)\"}";
    const Case full[] = {
        {"/api/filters", "POST", filtersFull},
        {"/api/filters/30000", "PUT", filtersFull},
        {"/api/rules", "POST", rulesFull},
        {"/api/rules/30000", "PUT", rulesFull},
    };
    for (const Case& c : full) {
        HttpResult r = Send(c.method, c.path, "{\"name\":\"extra\",\"filter\":\"tcp\"}");
        EXPECT_EQ(r.status, 200) << c.method << " " << c.path;
        EXPECT_EQ(r.body, c.reply) << c.method << " " << c.path;
    }
    EXPECT_EQ(FilterCount(), static_cast<uint32_t>(TAP_MAX_FILTERS));
    EXPECT_EQ(RuleCount(), static_cast<uint32_t>(TAP_MAX_RULES));
    // A change of a stored record is no create and still goes through.
    EXPECT_EQ(Send("PUT", "/api/filters/" + std::to_string(otherFilter), "{\"name\":\"dns2\",\"filter\":\"udp\"}").body,
              "{\"status\":\"ok\"}");
}
