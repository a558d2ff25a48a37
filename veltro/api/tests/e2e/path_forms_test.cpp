// path_forms_test.cpp - what a request's path may name, behind the
// appliance's nginx with the real daemon and switch board: an id taken from
// a path is a plain decimal number in its field's range, or the request
// names nothing and touches nothing; and a change whose path has parts the
// route walk did not take reaches no handler.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "app_context.h"
#include "tavix.h"
#include "veltro_root.h"

using namespace tavixtest;

namespace {

class PathFormsTest : public VeltroAppliance {
protected:
    void PrepareRoot() override { root->writeFile("/var/log/oxlog.4", "rotated log\n"); }

    // One record behind every route that takes an id, and the id each
    // route's wildcard stands for.
    void SetUp() override {
        VeltroAppliance::SetUp();
        if (HasFatalFailure()) return;
        ids["filters/${filterId}"] = Created("/api/filters", "{\"name\":\"web\",\"filter\":\"tcp port 80\"}");
        ids["rules/${ruleId}"] = Created("/api/rules", "{\"name\":\"web\",\"filter\":\"tcp port 80\"}");
        TapLayout spare = MakeLayout("spare");
        ASSERT_EQ(SaveTapLayout(&spare), 1);
        ids["layouts/${layoutId}"] = spare.id;
        const uint64_t group = Created("/api/groups", "{\"name\":\"ops\",\"desc\":\"\",\"permissionId\":300}");
        ids["groups/${groupId}"] = group;
        ids["users/${userId}"] =
            Created("/api/users", "{\"username\":\"op\",\"desc\":\"\",\"password\":\"Pw-op-1\",\"setPassword\":true,"
                                  "\"groups\":[" + std::to_string(group) + "]}");
        ASSERT_EQ(WriteAlert(ALERT_SEV_WARNING, "%s", "fan slow"), 1);
        std::smatch m;
        const std::string alerts = Send("GET", "/api/alerts").body;
        ASSERT_TRUE(std::regex_search(alerts, m, std::regex("\"id\":([0-9]+)"))) << alerts;
        ids["alerts/${alertId}"] = std::stoull(m[1].str());
        ASSERT_EQ(Send("POST", "/api/subscriptions", "{\"clientId\":5,\"alerts\":true}").status, 200);
        ids["subscriptions/${clientId}"] = 5;
        ids["longpoll/${clientId}"] = 5;
        ids["counts/live/ports/${id}"] = 3;
        ids["counts/cumulative/ports/${id}"] = 3;
        ids["logs/${idx}"] = 4;
    }
    uint64_t Created(const std::string& path, const std::string& body) {
        HttpResult r = Send("POST", path, body);
        const unsigned id = CreatedId(r);
        EXPECT_NE(id, 0u) << path << " " << r.body;
        return id;
    }
    // The route's path with its wildcard replaced.
    static std::string WithId(const std::string& uri, const std::string& id) {
        const size_t at = uri.find("${");
        return at == std::string::npos ? uri : uri.substr(0, at) + id + uri.substr(uri.find('}', at) + 1);
    }
    // What every stored record looks like: the lists and each record by its id.
    std::string Snapshot() {
        std::string all;
        for (const char* list : {"/api/filters", "/api/rules", "/api/layouts", "/api/groups", "/api/users",
                                 "/api/alerts", "/api/subscriptions", "/api/logs", "/api/settings/general"})
            all += std::string(list) + " " + Send("GET", list).body + "\n";
        for (const auto& [uri, id] : ids)
            if (uri.rfind("longpoll", 0) != 0 && uri.rfind("counts", 0) != 0)
                all += uri + " " + Send("GET", "/api/" + WithId(uri, std::to_string(id))).body + "\n";
        return all;
    }

    std::map<std::string, uint64_t> ids;
};

struct MethodOf {
    const char* name;
    RestHandler RestRoute::*handler;
};
const MethodOf kMethods[] = {{"GET", &RestRoute::getHandler},
                             {"POST", &RestRoute::postHandler},
                             {"PUT", &RestRoute::putHandler},
                             {"DELETE", &RestRoute::deleteHandler}};

// A body that would change the record if the handler took the request.
std::string ChangeBody(const std::string& uri) {
    if (uri.rfind("filters", 0) == 0 || uri.rfind("rules", 0) == 0)
        return "{\"name\":\"changed\",\"filter\":\"udp\"}";
    if (uri.rfind("layouts", 0) == 0) return "{\"name\":\"changed\"}";
    if (uri.rfind("groups", 0) == 0) return "{\"name\":\"changed\",\"desc\":\"\",\"permissionId\":100}";
    if (uri.rfind("users", 0) == 0) return "{\"username\":\"changed\",\"desc\":\"\"}";
    return "{\"alerts\":false,\"status\":true}";
}

// Every way of writing a number that is not the plain decimal form, for
// the id n: each either wrapped or was read up to its first other
// character, and so named record n. Users and groups keep signed ids.
std::vector<std::string> OtherForms(const std::string& uri, uint64_t n) {
    const std::string text = std::to_string(n);
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(n));
    std::vector<std::string> forms;
    if (uri.rfind("users", 0) == 0 || uri.rfind("groups", 0) == 0)
        forms.push_back(std::to_string((1ull << 31) + n));  // past a signed id's range
    forms.insert(forms.end(), {
        "+" + text,
        "-" + text,
        "-" + std::to_string((1ull << 32) - n),  // wraps round to n
        std::to_string((1ull << 32) + n),        // n past 32 bits
        text + "abc",
        text + ".0",
        text + "%20",
        "%20" + text,
        hex,
        std::string(30, '9'),
    });
    return forms;
}

// Every route that takes an id, each of its methods and each other form
// of a stored record's id: 404, and nothing anywhere changes. The plain
// form still reads the record.
TEST_F(PathFormsTest, AnIdOnlyInItsPlainFormNamesARecord) {
    size_t routes = 0;
    for (uint32_t i = 0; i < g_nRestRoutesCount; ++i) {
        const std::string uri = g_RestRoutes[i].uri;
        if (uri.find("${") == std::string::npos || uri.rfind("operations", 0) == 0) continue;
        ASSERT_EQ(ids.count(uri), 1u) << uri << " has no record in this test";
        ++routes;
        if (uri.rfind("longpoll", 0) == 0) continue;  // a good id parks the request
        HttpResult plain = Send("GET", "/api/" + WithId(uri, std::to_string(ids[uri])));
        EXPECT_EQ(plain.status, 200) << uri << "\n" << plain.body;
    }
    EXPECT_EQ(routes, ids.size());

    const std::string before = Snapshot();
    for (uint32_t i = 0; i < g_nRestRoutesCount; ++i) {
        const RestRoute& route = g_RestRoutes[i];
        const std::string uri = route.uri;
        if (!ids.count(uri)) continue;
        for (const MethodOf& method : kMethods) {
            if (!(route.*method.handler)) continue;
            for (const std::string& form : OtherForms(uri, ids[uri])) {
                const std::string path = "/api/" + WithId(uri, form);
                const bool change = std::string(method.name) != "GET";
                HttpResult r = Send(method.name, path, change ? ChangeBody(uri) : "");
                EXPECT_EQ(r.status, 404) << method.name << " " << path << "\n" << r.body;
            }
        }
    }
    EXPECT_EQ(Snapshot(), before);
}

// A change whose path holds an empty or over-long segment would land on a
// parent route (DELETE "alerts//7" cleared every alert): every write method
// of every route, with parts left over, is 404 and runs nothing. A read of
// such a path answers as the parent, and a trailing "/" is still dropped.
TEST_F(PathFormsTest, AChangeWithPartsOfItsPathLeftOverReachesNoHandler) {
    const std::string before = Snapshot();
    size_t rows = 0;
    for (uint32_t i = 0; i < g_nRestRoutesCount; ++i) {
        const RestRoute& route = g_RestRoutes[i];
        const std::string uri = route.uri;
        const std::string path = WithId(uri, std::to_string(ids.count(uri) ? ids[uri] : 1));
        std::vector<std::string> leftovers = {
            path + "//7",
            path + "/" + std::string(64, '7'),
            path + "/" + std::string(70, '9') + "/x",
        };
        // An empty segment inside the path itself.
        if (const size_t slash = path.find('/'); slash != std::string::npos)
            leftovers.push_back(path.substr(0, slash) + "/" + path.substr(slash));
        for (const MethodOf& method : kMethods) {
            if (std::string(method.name) == "GET") continue;
            for (const std::string& leftover : leftovers) {
                HttpResult r = Send(method.name, "/api/" + leftover, "{}");
                EXPECT_EQ(r.status, 404) << method.name << " /api/" << leftover << "\n" << r.body;
                ++rows;
            }
        }
    }
    EXPECT_GT(rows, 100u);
    EXPECT_EQ(Snapshot(), before);
    EXPECT_TRUE(Send("GET", "/api/filters").body.find("\"web\"") != std::string::npos) << "still logged in";

    // Reads keep answering as the route the walk reached.
    EXPECT_EQ(Send("GET", "/api/alerts//7").body, Send("GET", "/api/alerts").body);
    EXPECT_EQ(Send("GET", "/api/counts/cumulative/ports/" + std::string(70, '9')).status, 200);
    // Trailing slashes are dropped before the walk: these are changes of
    // the routes they name.
    EXPECT_EQ(Send("DELETE", "/api/subscriptions/5//").body, "{\"status\":\"ok\"}");
    EXPECT_EQ(Send("GET", "/api/subscriptions/5").status, 404);
    EXPECT_EQ(Send("DELETE", "/api/alerts/").body, "{\"status\":\"ok\"}");
    EXPECT_EQ(Send("GET", "/api/alerts").body, "[]");
}

}  // namespace
