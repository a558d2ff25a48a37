// json_test.cpp - JSON writer golden texts and parser tables.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "json.h"

namespace {

// A stream that collects what it is given.
struct Sink {
    // The stream gets the address of text as its context, so a Sink has to stay where it was
    // built: a copied Sink would carry a stream still tied to the first one's text.
    Sink() { InitOutputStream(&stream, Write, &text); }
    // Returning the full length tells the stream that all bytes were taken; short writes are not
    // played here.
    static int32_t Write(void* context, const void* data, uint32_t length) {
        static_cast<std::string*>(context)->append(static_cast<const char*>(data), length);
        return static_cast<int32_t>(length);
    }
    // The stream may still hold bytes in its own buffer, so the flush has to come before text is
    // read.
    std::string done() {
        FlushOutputStream(&stream);
        return text;
    }
    std::string text;
    OutputStream stream;
};

TEST(JSONWriter, GoldenTexts) {
    struct Case {
        std::function<void(OutputStream*)> write;
        std::string expected;
    } cases[] = {
        {[](OutputStream* s) { JSONBeginObject(s); JSONEndObject(s); }, "{}"},
        {[](OutputStream* s) { JSONBeginArray(s); JSONEndArray(s); }, "[]"},
        {[](OutputStream* s) {
             JSONBeginObject(s);
             // A comma follows each value, the last one included. The closing call takes back a
             // trailing comma, so a caller need not know which member is last.
             JSONWriteKey(s, "a"); JSONWriteFormat(s, "%u", 1u); JSONWriteComma(s);
             JSONWriteKey(s, "b"); JSONBeginArray(s);
             // The argument is a truth value: 7 is written as true, not as a number.
             JSONWriteBool(s, 7); JSONWriteComma(s); JSONWriteNull(s); JSONWriteComma(s);
             JSONWriteBool(s, 0); JSONWriteComma(s);
             JSONEndArray(s); JSONWriteComma(s);
             JSONWriteKey(s, "t"); JSONWriteFormat(s, "%llu", 1734567890123ull); JSONWriteComma(s);
             JSONEndObject(s);
         },
         "{\"a\":1,\"b\":[true,null,false],\"t\":1734567890123}"},
        {[](OutputStream* s) { JSONWriteString(s, "\x09\x22\xC3\xA9"); }, "\"\\t\\\"\\u00c3\\u00a9\""},
        {[](OutputStream* s) { JSONWriteString(s, "\x08\x0C\x0A\x0D\\/\x01\x7F"); }, "\"\\b\\f\\n\\r\\\\/\\u0001\\u007f\""},
        {[](OutputStream* s) { JSONWriteRawString(s, "10.0.0.1"); }, "\"10.0.0.1\""},
        {[](OutputStream* s) {
             // The groups 2001 and 0db8 lose their leading zeros and the run of zero groups
             // shrinks to "::", which gives 2001:db8::1.
             uint8_t address[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
             JSONWriteIPv6(s, address);
         },
         "\"2001:db8::1\""},
        {[](OutputStream* s) { JSONWriteFormat(s, "%s", std::string(2000, 'n').c_str()); }, std::string(1023, 'n')},
    };
    for (const Case& k : cases) {
        Sink sink;
        k.write(&sink.stream);
        EXPECT_EQ(sink.done(), k.expected);
    }
}

// A string of 3000 characters also passes the 1023 limit of formatted output uncut. The comma
// after it must still be held back when the array closes; once handed to Write it could not be
// removed.
TEST(JSONWriter, LongStringsStillTakeBackTheComma) {
    Sink sink;
    std::string text(3000, 'x');
    JSONBeginArray(&sink.stream);
    JSONWriteString(&sink.stream, text.c_str());
    JSONWriteComma(&sink.stream);
    JSONEndArray(&sink.stream);
    EXPECT_EQ(sink.done(), "[\"" + text + "\"]");
}

TEST(JSONWriter, FormDescription) {
    // The last number of a field becomes "required": 1 gives true, 0 gives false. An empty
    // description is written as "" and not left out.
    const JSONFormField fields[] = {{"host", "Host", "Server \"name\"", 1}, {"port", "Port", "", 0}};
    // The 2 is the number of entries in fields and has to be kept in step with that array, as the
    // 1 in form has to match sections.
    const JSONFormSection sections[] = {{"srv", "Server", 2, fields}};
    const JSONForm form = {"radius", 1, sections};
    Sink sink;
    EXPECT_EQ(JSONWriteFormDescription(&sink.stream, &form), 1);
    EXPECT_EQ(sink.done(),
              "{\"name\":\"radius\",\"sections\":[{\"shortName\":\"srv\",\"name\":\"Server\",\"fields\":["
              "{\"name\":\"host\",\"label\":\"Host\",\"desc\":\"Server \\\"name\\\"\",\"required\":true},"
              "{\"name\":\"port\",\"label\":\"Port\",\"desc\":\"\",\"required\":false}]}]}");
}

TEST(JSONWriter, ParseIPv6) {
    uint8_t address[16];
    EXPECT_EQ(ParseIPv6("fe80::1", address), 1);
    // The address is filled from the most significant byte on, so fe80::1 puts fe at index 0 and 1
    // at index 15. Dotted IPv4 text is refused with 0.
    EXPECT_EQ(address[0], 0xfe);
    EXPECT_EQ(address[15], 1);
    EXPECT_EQ(ParseIPv6("10.0.0.1", address), 0);
}

// The events of a parse as one line of text.
struct Trace {
    std::string text;
    static void Handler(void* context, uint32_t event, uint32_t type, const char* key, const void* value) {
        std::string& t = static_cast<Trace*>(context)->text;
        // Indexed by the event number, so the order must match the parser's event constants. DO
        // and DA mark the outermost object or array; a nested one is announced by its own M or E
        // entry without a value, as M(b) for "b":[.
        static const char* kEvents[] = {"M", "DO", "OE", "DA", "E", "AE"};
        t += kEvents[event];
        // Array elements come without a key.
        if (key) t += std::string("(") + key + ")";
        switch (type) {
        // The type decides what value points to, so each case must cast to the matching C type: a
        // 32-bit word for booleans and integers, a float for reals, terminated text for strings.
        case JSON_BOOL: t += " b" + std::to_string(*static_cast<const uint32_t*>(value)); break;
        case JSON_INT: t += " i" + std::to_string(*static_cast<const uint32_t*>(value)); break;
        case JSON_REAL: t += " r" + std::to_string(*static_cast<const float*>(value)); break;
        case JSON_STRING: t += " s" + std::string(static_cast<const char*>(value)); break;
        case JSON_NULL: t += " null"; break;
        default: break;
        }
        t += ";";
    }
};

TEST(JSONParser, Table) {
    // The trace holds the events sent before the result, on failure too. Integers arrive as 32
    // unsigned bits: -1 shows as 4294967295, 4294967296 stops at 4294967295, and -4294967295 wraps
    // to 1. A number is reported once the character after it is seen, so a text that ends right
    // after 1 yields no M event.
    struct Case {
        std::string text;
        uint32_t result;
        std::string trace;
    } cases[] = {
        {"{\"a\":1,\"b\":[true,null,\"x\"]}", JSON_OK, "DO;M(a) i1;M(b);E b1;E null;E sx;AE;OE;"},
        {"{\"n\":-1}", JSON_OK, "DO;M(n) i4294967295;OE;"},
        {"{\"n\":1.5}", JSON_OK, "DO;M(n) r1.500000;OE;"},
        {"{\"n\":1e3}", JSON_OK, "DO;M(n) i1;OE;"},
        {"{\"n\":4294967296}", JSON_OK, "DO;M(n) i4294967295;OE;"},
        {"{\"n\":-4294967295}", JSON_OK, "DO;M(n) i1;OE;"},
        {"{\"a\":}", JSON_OK, "DO;OE;"},
        {"{\"a\":1,}", JSON_OK, "DO;M(a) i1;OE;"},
        {"[1,]", JSON_OK, "DA;E i1;AE;"},
        {" \t\n[ {\"k\" : \"v\" } ] trailing", JSON_OK, "DA;E;M(k) sv;OE;AE;"},
        {"{\"s\":\"\\u00e9\\u20ac\\n\\/\"}", JSON_OK, "DO;M(s) s\xE9\xAC\n/;OE;"},
        {"", JSON_SYNTAX_ERROR, ""},
        {"   ", JSON_SYNTAX_ERROR, ""},
        {"1", JSON_SYNTAX_ERROR, ""},
        {"{a:1}", JSON_SYNTAX_ERROR, "DO;"},
        {"{\"a\" 1}", JSON_SYNTAX_ERROR, "DO;"},
        {"{\"a\":1 \"b\":2}", JSON_SYNTAX_ERROR, "DO;M(a) i1;"},
        {"{\"a\":tru}", JSON_SYNTAX_ERROR, "DO;"},
        {"{\"a\":1x}", JSON_SYNTAX_ERROR, "DO;"},
        {"{\"a\":\"\\q\"}", JSON_SYNTAX_ERROR, "DO;"},
        {"{\"a\":\"\\u00g0\"}", JSON_SYNTAX_ERROR, "DO;"},
        // Escapes that would cut a text or name no single byte.
        {"{\"a\":\"a\\u0000b\"}", JSON_SYNTAX_ERROR, "DO;"},
        {"{\"a\":\"a\\u0100b\"}", JSON_SYNTAX_ERROR, "DO;"},
        {"{\"a\":\"ok\\ud800\"}", JSON_SYNTAX_ERROR, "DO;"},
        {"{\"a\":\"ok\\udfff\"}", JSON_SYNTAX_ERROR, "DO;"},
        {"{\"a\":\"\\ud83d\\ude00\"}", JSON_SYNTAX_ERROR, "DO;"},
        {"{\"a\\u0000\":1}", JSON_SYNTAX_ERROR, "DO;"},
        {"{\"a\":" + std::string(70, '1') + "}", JSON_SYNTAX_ERROR, "DO;"},
        {"{\"a\":1", JSON_UNTERMINATED, "DO;"},
        {"{\"a\":\"x", JSON_UNTERMINATED, "DO;"},
        {"[1,2", JSON_UNTERMINATED, "DA;E i1;"},
        {"{\"a\":[", JSON_UNTERMINATED, "DO;M(a);"},
    };
    for (const Case& k : cases) {
        Trace trace;
        EXPECT_EQ(ParseJSON(k.text.data(), static_cast<uint32_t>(k.text.size()), Trace::Handler, &trace), k.result) << k.text;
        EXPECT_EQ(trace.text, k.trace) << k.text;
    }
    // A null handler has a result code of its own, even for well-formed text.
    EXPECT_EQ(ParseJSON("{}", 2, nullptr, nullptr), static_cast<uint32_t>(JSON_NO_HANDLER));
}

TEST(JSONParser, LengthAndDepthBounds) {
    // The rows sit on both sides of each limit: 511 characters for a string value, 31 for a key,
    // 16 open levels. An overlong text gives JSON_UNTERMINATED, not a code of its own. The 100000
    // brackets would exhaust the stack of a parser that recursed without a bound.
    struct Case {
        std::string text;
        uint32_t result;
    } cases[] = {
        {"{\"s\":\"" + std::string(511, 'v') + "\"}", JSON_OK},
        {"{\"s\":\"" + std::string(512, 'v') + "\"}", JSON_UNTERMINATED},
        {"{\"" + std::string(31, 'k') + "\":1}", JSON_OK},
        {"{\"" + std::string(32, 'k') + "\":1}", JSON_UNTERMINATED},
        {std::string(16, '[') + std::string(16, ']'), JSON_OK},
        {std::string(17, '[') + std::string(17, ']'), JSON_TOO_DEEP},
        {"{\"a\":{\"a\":{\"a\":{\"a\":{\"a\":{\"a\":{\"a\":{\"a\":{\"a\":{\"a\":{\"a\":{\"a\":{\"a\":{\"a\":{\"a\":{\"a\":{}}}}}}}}}}}}}}}}}}", JSON_TOO_DEEP},
        {std::string(100000, '['), JSON_TOO_DEEP},
    };
    for (const Case& k : cases) {
        Trace trace;
        EXPECT_EQ(ParseJSON(k.text.data(), static_cast<uint32_t>(k.text.size()), Trace::Handler, &trace), k.result)
            << k.text.substr(0, 40);
    }
    // Text past the given length is not read.
    Trace trace;
    // Six bytes end just before the closing brace, so the object counts as unterminated although
    // the brace follows in memory.
    EXPECT_EQ(ParseJSON("{\"a\":1}", 6, Trace::Handler, &trace), static_cast<uint32_t>(JSON_UNTERMINATED));
}

}  // namespace
