// bpf_tools_test.cpp - the filter editor's expression tools through nginx,
// on the veltro program with the real daemon and switch board in a
// temporary root and a session from a real login.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "veltro_root.h"

using namespace tavixtest;

namespace {

// Put goes out through the fixture's Send and carries the login session, while Anonymous calls
// Request directly with nothing in the cookie's place. Comparing the two shows which resources ask
// for a session.
class BpfToolsTest : public VeltroAppliance {
protected:
    // A request without the session's cookie.
    HttpResult Anonymous(const std::string& method, const std::string& path, const std::string& body = {}) {
        return Request(method, path, {}, body);
    }
    HttpResult Put(const std::string& path, const std::string& body) { return Send("PUT", path, body); }
};

// The object or array that starts at text[at], braces counted outside strings.
std::string Balanced(const std::string& text, size_t at) {
    // text[at] must be the opening brace or bracket, because the depth has to rise from 0 before a
    // closer can bring it back there. Both kinds share the counter, which is enough for
    // well-formed JSON: {"a":[1]} goes 1, 2, 1, 0.
    int depth = 0;
    bool inString = false;
    for (size_t i = at; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            // Steps over the escaped character, so that an escaped quote does not end the string
            // and expose the braces after it to the count.
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
            return text.substr(at, i - at + 1);
        }
    }
    // Reached when the text ends before the value closes; callers see it as a missing member.
    return "";
}

// Takes the first place where the quoted key is followed directly by a colon, at whatever depth,
// and works only for values that are objects or arrays.
std::string Member(const std::string& body, const std::string& key) {
    size_t at = body.find("\"" + key + "\":");
    if (at == std::string::npos) return "";
    // The 3 covers the two quotes and the colon: for "tree" the value starts 7 characters after
    // the match.
    return Balanced(body, at + key.size() + 3);
}

// The search resumes one character after each match, so overlapping matches count too.
size_t Count(const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

TEST_F(BpfToolsTest, ConstantsNeedNoSession) {
    HttpResult r = Anonymous("GET", "/api/bpfConstants");
    ASSERT_EQ(r.status, 200) << r.headers;
    // Each constant is counted by the opening of its object, which relies on "proto" being its
    // first member.
    EXPECT_EQ(Count(r.body, "{\"proto\":"), 49u) << r.body;
    EXPECT_NE(r.body.find("{\"proto\":4096,\"accConst\":\"tcp.srcport\"}"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.front(), '[');
}

TEST_F(BpfToolsTest, ParserGivesTheTreeAndATestCompile) {
    HttpResult r = Put("/api/bpfParser", "tcp port 80");
    ASSERT_EQ(r.status, 200) << r.headers;
    // rfind with position 0 can match only at the start, so this is a prefix test. The numbers are
    // those of a primitive (4), a port (6) and a number value (1).
    EXPECT_EQ(r.body.rfind("{\"status\":\"ok\",\"tree\":{\"nodeType\":4,\"primType\":6,\"valueType\":1,", 0), 0u)
        << r.body;
    // The program's size is not pinned; length and commands just have to be nonzero and end the
    // reply.
    EXPECT_TRUE(std::regex_search(r.body, std::regex("\"compile\":\\{\"success\":true,\"length\":[1-9][0-9]*,"
                                                     "\"commands\":[1-9][0-9]*\\}\\}$")))
        << r.body;

    r = Put("/api/bpfParser", "tcp port");
    EXPECT_EQ(r.status, 200);
    // regex_match covers the whole body, so an error reply may hold neither a tree nor a compile
    // result.
    EXPECT_TRUE(std::regex_match(r.body, std::regex("\\{\"status\":\"error\",\"message\":\"[^\"]+\"\\}"))) << r.body;

    // "tcp port 80 or " has 15 characters and "udp" 3, so 1005 blanks make 1023 bytes and 1006
    // make 1024.
    EXPECT_EQ(Put("/api/bpfParser", "tcp port 80 or " + std::string(1005, ' ') + "udp").status, 200)
        << "1023 bytes fit";
    EXPECT_EQ(Put("/api/bpfParser", "tcp port 80 or " + std::string(1006, ' ') + "udp").status, 400)
        << "a longer expression is refused, not cut";
    EXPECT_EQ(Anonymous("PUT", "/api/bpfParser", "tcp").status, 403) << "a session is needed";
}

TEST_F(BpfToolsTest, TestCompileResolvesSavedFiltersToTheDepthOfItsKind) {
    // The text ${outer} needs two steps to resolve: outer names inner, and inner holds the plain
    // expression. That is one step too many for a filter but allowed for a rule.
    TapFilter inner = MakeFilter("inner", "tcp port 80");
    TapFilter outer = MakeFilter("outer", "${inner} or udp");
    ASSERT_EQ(SaveTapFilter(&inner, nullptr), 1);
    ASSERT_EQ(SaveTapFilter(&outer, nullptr), 1);

    HttpResult filter = Put("/api/bpfParser", "${outer}");
    ASSERT_EQ(filter.status, 200);
    // The parse itself succeeds and the tree is returned; only the test compile reports the depth.
    EXPECT_EQ(Member(filter.body, "tree").empty(), false) << filter.body;
    EXPECT_TRUE(std::regex_search(filter.body, std::regex("\"compile\":\\{\"success\":false,\"status\":5,"
                                                          "\"message\":\"[^\"]+\"\\}")))
        << filter.body;
    // The parameter's name is matched without regard to case, its value is read as a number with
    // leading zeros allowed, and it need not come first in the query.
    for (const char* query : {"?rule=1", "?RULE=007", "?x=1&Rule=1"}) {
        HttpResult rule = Put(std::string("/api/bpfParser") + query, "${outer}");
        EXPECT_NE(rule.body.find("\"compile\":{\"success\":true,"), std::string::npos) << query << rule.body;
    }
    // A zero counts like a missing parameter, so the filter's depth applies again.
    EXPECT_NE(Put("/api/bpfParser?rule=0", "${outer}").body.find("\"status\":5"), std::string::npos);

    // The parser itself knows the saved filters.
    EXPECT_EQ(Put("/api/bpfParser?rule=1", "${nosuch} and tcp").body,
              "{\"status\":\"error\",\"message\":\"filter name (nosuch) is not defined\"}");
}

// Each text goes to the parser; its tree, sent unchanged to the serializer,
// prints as the checked text (defaults written out) and parses back to the
// same tree.
TEST_F(BpfToolsTest, ParsedTreesPrintBackAndParseToTheSameTree) {
    struct Case {
        const char* text;
        const char* printed;
    };
    const Case cases[] = {
        {"tcp port 80", "tcp src or dst port 80"},
        {"!tcp port 80", "!tcp src or dst port 80"},
        {"(host 10.0.0.1 or host 10.0.0.2) and udp", "(ip src or dst host 10.0.0.1 or ip src or dst host 10.0.0.2) and udp"},
        {"ip src host 10.0.0.1", "ip src host 10.0.0.1"},
        {"tcp dst portrange 1000-2000", "tcp dst portrange 1000-2000"},
        {"tcp[13] & 0x12 = 0x2", "tcp[13] & 0x12 = 0x2"},
        {"vlan 100 and !vlan", "vlan 100 and !vlan"},
        {"mpls 20", "mpls 20"},
        {"error toobig or error crc", "error toobig or error crc"},
        {"len > 100", "len > 100"},
        {"ether host 00:11:22:33:44:55", "ether src or dst host 00:11:22:33:44:55"},
        {"ip6 host 2001:db8::1", "ip6 src or dst host 2001:db8::1"},
        {"net 10.1.0.0/16", "ip src or dst net 10.1.0.0/16"},
        {"ip proto \\tcp", "ip proto \\tcp"},
        {"tcp[srcport] = 0x50", "tcp[srcport] = 0x50"},
        {"tcp[20] = x'00 50'", "tcp[20] = x'00 50'"},
        {"tcp[20] = c'abcdefgh'", "tcp[20] = c'abcdefgh'"},
    };
    for (const Case& c : cases) {
        const char* text = c.text;
        HttpResult parsed = Put("/api/bpfParser", text);
        std::string tree = Member(parsed.body, "tree");
        ASSERT_FALSE(tree.empty()) << text << ": " << parsed.body;
        HttpResult printed = Put("/api/bpfSerializer", tree);
        ASSERT_EQ(printed.status, 200) << text << ": " << tree;
        std::smatch result;
        // The pattern is tied to the end of the body, so result must be the last member; the
        // greedy group then takes in quotes inside the text as well.
        ASSERT_TRUE(std::regex_search(printed.body, result, std::regex("\"status\":\"ok\",\"result\":\"(.*)\"\\}$")))
            << text << ": " << printed.body;
        // This is still the JSON form, in which the backslash of \tcp is doubled. It has to be
        // undone before the comparison and before the text goes back to the parser as plain text.
        std::string again = result[1].str();
        // The one escape these texts hold.
        for (size_t at = again.find("\\\\"); at != std::string::npos; at = again.find("\\\\", at + 1)) again.erase(at, 1);
        EXPECT_EQ(again, c.printed) << tree;
        EXPECT_NE(printed.body.find("\"compile\":{\"success\":true,"), std::string::npos) << text << printed.body;
        // The trees are compared as raw JSON, so the order of the members has to agree as well as
        // their values.
        EXPECT_EQ(Member(Put("/api/bpfParser", again).body, "tree"), tree) << text;
    }
}

TEST_F(BpfToolsTest, SerializerBuildsTreesFromJsonAndRefusesMalformedOnes) {
    // The flags hold just the TCP bit, 4096. The "src or dst" in the expected replies is the
    // default direction, written out by the service.
    const std::string port80 = "{\"nodeType\":4,\"primType\":6,\"valueType\":1,\"flags\":4096,\"value\":80}";
    // The count of 8 is acceptable by itself, so this body tests the length of the list: the loop
    // adds nine entries, 0 to 8. A later case does the reverse, with a count of 9 and an empty
    // list.
    std::string levels9 = "{\"nodeType\":4,\"primType\":13,\"valueType\":13,\"flags\":0,\"value\":{\"count\":8,"
                          "\"levels\":[";
    for (int i = 0; i < 9; ++i) levels9 += std::string(i ? "," : "") + "{\"level\":" + std::to_string(i) + ",\"not\":false}";
    levels9 += "]}}";
    struct Case {
        const char* name;
        std::string body;
        int status;
        const char* reply;  // a piece of the reply when 200
    };
    // Two kinds of refusal are kept apart. A body that does not form a tree gets 400, while a
    // well-formed tree with a wrong meaning, such as a port holding an address, gets 200 with an
    // error status.
    Case cases[] = {
        {"a primitive", port80, 200, "\"status\":\"ok\",\"result\":\"tcp src or dst port 80\"}"},
        {"members in any order",
         "{\"value\":[1,2],\"flags\":4096,\"valueType\":2,\"primType\":7,\"nodeType\":4}", 200,
         "\"result\":\"tcp src or dst portrange 1-2\""},
        {"a not", "{\"nodeType\":0,\"child\":" + port80 + "}", 200, "\"result\":\"!tcp src or dst port 80\""},
        {"an or", "{\"nodeType\":2,\"left\":" + port80 + ",\"right\":" + port80 + "}", 200,
         "\"result\":\"tcp src or dst port 80 or tcp src or dst port 80\""},
        {"a null value", "{\"nodeType\":4,\"primType\":0,\"valueType\":1,\"flags\":8192,\"value\":null}", 200,
         "\"result\":\"udp\""},
        {"a tree that does not check",
         "{\"nodeType\":4,\"primType\":6,\"valueType\":3,\"flags\":4096,\"value\":\"10.0.0.1\"}", 200,
         "\"status\":\"error\""},
        {"a tree that neither checks nor prints",
         "{\"nodeType\":4,\"primType\":6,\"valueType\":33,\"flags\":4096,\"value\":1}", 200,
         "{\"message\":\"invalid port id type (<undefined>)\",\"status\":\"error\"}"},
        {"an unknown key", "{\"nodeType\":4,\"primType\":6,\"valueType\":1,\"flags\":4096,\"value\":80,\"colour\":1}",
         400, ""},
        {"an and without right", "{\"nodeType\":1,\"left\":" + port80 + "}", 400, ""},
        {"a not with two children", "{\"nodeType\":0,\"left\":" + port80 + ",\"right\":" + port80 + "}", 400, ""},
        {"a child twice", "{\"nodeType\":0,\"child\":" + port80 + ",\"child\":" + port80 + "}", 400, ""},
        {"a primitive with a child", "{\"nodeType\":4,\"primType\":6,\"child\":" + port80 + "}", 400, ""},
        {"an unknown node type", "{\"nodeType\":5,\"child\":" + port80 + "}", 400, ""},
        {"no node type", "{\"primType\":6,\"valueType\":1,\"flags\":4096,\"value\":80}", 400, ""},
        {"a third array element", "{\"nodeType\":4,\"primType\":7,\"valueType\":2,\"flags\":4096,\"value\":[1,2,3]}",
         400, ""},
        {"nine levels", levels9, 400, ""},
        {"a count above eight",
         "{\"nodeType\":4,\"primType\":13,\"valueType\":13,\"flags\":0,\"value\":{\"count\":9,\"levels\":[]}}", 400,
         ""},
        {"not JSON", "{\"nodeType\":4,", 400, ""},
        {"an array document", "[" + port80 + "]", 400, ""},
        {"a child that is not an object", "{\"nodeType\":0,\"child\":[1]}", 400, ""},
        {"an unknown object in a value",
         "{\"nodeType\":4,\"primType\":6,\"valueType\":1,\"flags\":4096,\"value\":{\"x\":{\"nodeType\":1}}}", 400, ""},
    };
    for (const Case& c : cases) {
        HttpResult r = Put("/api/bpfSerializer", c.body);
        // A wrong status ends the test here, since the checks on the body only make sense for the
        // expected kind of reply.
        ASSERT_EQ(r.status, c.status) << c.name << ": " << r.body;
        if (c.status == 200) {
            // The two conditions after this are compared as booleans, so a reply must hold either
            // a compile result or an error status, never both and never neither.
            EXPECT_NE(r.body.find(c.reply), std::string::npos) << c.name << ": " << r.body;
            // Only a tree that passed the check reaches the compiler.
            EXPECT_EQ(r.body.find("\"compile\":") == std::string::npos,
                      r.body.find("\"status\":\"error\"") != std::string::npos)
                << c.name << ": " << r.body;
        }
    }
}

}  // namespace
