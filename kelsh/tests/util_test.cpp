// The shell's vocabularies and argument helpers, as tables of cases.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kelsh.h"

namespace {

// Copies only the first count entries; the rest of the fixed array has no meaning.
std::vector<int> Values(const NumberList& list) { return {list.values, list.values + list.count}; }

TEST(Vocabularies, LookupsByIdAndByText) {
    // An id without a text gives a placeholder and not null, so the result can be printed
    // directly.
    EXPECT_STREQ(IdStrGetText(&gIdStr_CliRunMode, 5), "<undefined>");
    EXPECT_STREQ(IdStrGetText(&gIdStr_TavixFaultTypeDesc, 1024), "Deduplication overrun");
    // Lookup by text is case-sensitive; -1 means not found.
    EXPECT_EQ(IdStrGetId(&gIdStr_EnableDisable, "Enable"), -1);
    EXPECT_EQ(IdStrGetId(&gIdStr_ConversationType, "ip"), 2);
    char joined[16];
    // The 16 bytes hold 15 characters and the terminator, so the joined text is cut in the middle
    // of a word. A null separator, next, gives an empty text.
    EXPECT_STREQ(IdStrJoinTexts(&gIdStr_AcPowerLossSetting, joined, sizeof joined, "|"), "power-off|last-");
    EXPECT_STREQ(IdStrJoinTexts(&gIdStr_AcPowerLossSetting, joined, sizeof joined, nullptr), "");
}

TEST(Vocabularies, BitmaskFromACommaList) {
    uint64_t mask = 0;
    // Empty items between, before and after commas are skipped. An id is a bit number, so Pkts (2)
    // and Bytes (3) give 0x0C.
    EXPECT_EQ(IdStrParseBitmask(&gIdStr_PortCountsFields, ",Pkts,,Bytes,", &mask), 1);
    EXPECT_EQ(mask, 0x0Cu);
    // Blanks are not trimmed: " Bytes" with its blank matches nothing. Bit 3 of the call above is
    // gone, so the mask starts from zero on each call.
    EXPECT_EQ(IdStrParseBitmask(&gIdStr_PortCountsFields, "Pkts, Bytes", &mask), 0);
    EXPECT_EQ(mask, 0x04u) << "the bits before the bad item stay";
}

TEST(Vocabularies, LookupRefusalListsTheChoices) {
    char err[256];
    // Preset to a value that the successful lookup does not return, so the final check proves that
    // it was written.
    uint32_t id = 9;
    EXPECT_EQ(cliUtil_LookupIdStrValue("on", &gIdStr_EnableDisable, &id, "state", err, sizeof err), 0);
    EXPECT_STREQ(err, "unsupported value (on) with parameter (state), expecting (disable|enable)");
    // Without a parameter name the "with parameter" part is left out of the message.
    EXPECT_EQ(cliUtil_LookupIdStrValue("on", &gIdStr_EnableDisable, &id, nullptr, err, sizeof err), 0);
    EXPECT_STREQ(err, "unsupported value (on), expecting (disable|enable)");
    EXPECT_EQ(cliUtil_LookupIdStrValue("enable", &gIdStr_EnableDisable, &id, "state", err, sizeof err), 1);
    EXPECT_EQ(id, 1u);
}

TEST(NumberLists, Parsing) {
    struct Case {
        const char* text;
        int ok;
        std::vector<int> values;
    };
    // 64 values are the most a list accepts; the case "1-65" goes one beyond.
    std::vector<int> all64;
    for (int i = 1; i <= 64; ++i) all64.push_back(i);
    // A falling range is turned round, so "5-3" gives 3, 4, 5, and duplicates are kept. An empty
    // text is a valid empty list, but one of blanks alone is refused, and so is a comma without a
    // number on both sides.
    const std::vector<Case> cases = {
        {"1,3-5", 1, {1, 3, 4, 5}}, {"5-3", 1, {3, 4, 5}},   {" 1 , 2 ", 1, {1, 2}}, {"", 1, {}},
        {"1 2", 0, {}},              {"1,", 0, {}},            {",1", 0, {}},          {"1-", 0, {}},
        {"-1", 0, {}},               {"1-2-3", 0, {}},         {"1,a", 0, {}},         {"   ", 0, {}},
        {"1,,2", 0, {}},             {"1-64", 1, all64},       {"1-65", 0, {}},        {"2,2", 1, {2, 2}},
    };
    for (const auto& c : cases) {
        NumberList list;
        // A wrong count is set first, so the parser has to reset it itself, also on failure, where
        // an empty list is expected.
        list.count = 7;
        EXPECT_EQ(cliUtil_ParseNumberList(c.text, &list), c.ok) << c.text;
        EXPECT_EQ(Values(list), c.values) << c.text;
    }
}

TEST(NumberLists, PortListsBothWays) {
    uint32_t mask = 0;
    // Number 0 is accepted but sets no bit, leaving only bit 1 for port 2.
    EXPECT_EQ(cliUtil_ParsePortMask("0,2", &mask, 24), 1);
    EXPECT_EQ(mask, 0x2u);
    // 25 is above the limit of 24, so the call fails, yet the bit of port 1, read before it, stays
    // in the mask.
    EXPECT_EQ(cliUtil_ParsePortMask("1,25", &mask, 24), 0);
    EXPECT_EQ(mask, 0x1u);
    struct Case {
        uint64_t mask;
        size_t size;
        const char* text;
    };
    // Runs of three or more become a range while a pair stays listed: 0x137 has bits 0, 1, 2, 4, 5
    // and 8, hence "1-3,5,6,9". A list that does not fit ends after a whole number: 0x105 is 1, 3,
    // 9, and with 3 bytes only "1" fits, as ",3" would leave no room for the terminator.
    const std::vector<Case> cases = {
        {0x3, 32, "1,2"}, {0x7, 32, "1-3"}, {0x137, 32, "1-3,5,6,9"}, {0, 32, "none"}, {0x105, 3, "1"}, {0x105, 4, "1,3"},
        {uint64_t{1} << 63, 32, "64"},
    };
    for (const auto& c : cases) {
        char text[32];
        EXPECT_STREQ(cliUtil_FormatPortList(c.mask, text, c.size, "none"), c.text) << c.mask;
    }
    EXPECT_EQ(cliUtil_CountMaskBits(0x137), 6);
}

// The results are 1 for a value alone, 2 for Id and value, and 3 for an unmatched quote.
TEST(Arguments, SplittingIdAndValue) {
    struct Case {
        const char* argument;
        int result;
        const char* id;  // nullptr: no Id
        const char* value;
    };
    // An equals sign inside quotes does not split, and the quotes around a value are removed. A
    // quote after a backslash neither opens nor closes a quoted part, and its backslash stays in
    // the result. For an open quote the value starts at that quote, so an error message can show
    // it.
    const std::vector<Case> cases = {
        {"desc=\"a b\"", 2, "desc", "a b"},
        {"\"a=b\"", 1, nullptr, "a=b"},
        {"desc=\"open", 3, nullptr, "\"open"},
        {"=v", 2, "", "v"},
        {"id=", 2, "id", ""},
        {"a\\\"=b", 2, "a\\\"", "b"},
        {"plain", 1, nullptr, "plain"},
        {"x=\"q\\\"\"", 2, "x", "q\\\""},
    };
    for (const auto& c : cases) {
        char buffer[64];
        // The splitter needs writable text, which a literal is not. A new case must fit the 64
        // bytes with its terminator.
        std::strcpy(buffer, c.argument);
        // Starts as a non-null pointer that must never be followed, so a null afterwards shows
        // that the function set it.
        char* id = reinterpret_cast<char*>(1);
        char* value = nullptr;
        EXPECT_EQ(cliUtil_SplitIdValue(buffer, &id, &value), c.result) << c.argument;
        // A missing Id is a null pointer, unlike the empty Id of "=v", which is an empty string.
        if (c.id == nullptr) {
            EXPECT_EQ(id, nullptr) << c.argument;
        } else {
            EXPECT_STREQ(id, c.id) << c.argument;
        }
        EXPECT_STREQ(value, c.value) << c.argument;
    }
}

TEST(Arguments, FetchesWriteCodedErrors) {
    char a0[] = "name=x";
    char a1[] = "\"open";
    char a2[] = "plain";
    char* argv[] = {a0, a1, a2};
    char err[256];
    char* value = nullptr;
    char* id = nullptr;
    // Index 3 equals the argument count, so it is the first one past the end.
    EXPECT_EQ(cliUtil_GetValueArg(3, argv, 3, &value, "LayoutName", err, sizeof err), 0);
    EXPECT_STREQ(err, "missing option (LayoutName)");
    // A plain value is wanted here, so an Id=Value argument is refused; the Id=Value fetch further
    // down refuses a plain word in the same way.
    EXPECT_EQ(cliUtil_GetValueArg(3, argv, 0, &value, "LayoutName", err, sizeof err), 0);
    EXPECT_STREQ(err, "invalid argument (name=x) for parameter (LayoutName)");
    EXPECT_EQ(cliUtil_GetValueArg(3, argv, 1, &value, "LayoutName", err, sizeof err), 0);
    EXPECT_STREQ(err, "unmatched quote in argument (\"open)");
    EXPECT_EQ(cliUtil_GetIdValueArg(3, argv, 2, &id, &value, "opt", err, sizeof err), 0);
    EXPECT_STREQ(err, "expecting Id=Value format parsing option (plain)");
    // The same argument was refused as Id=Value just before, and that attempt must have left its
    // text whole.
    EXPECT_EQ(cliUtil_GetValueArg(3, argv, 2, &value, "LayoutName", err, sizeof err), 1);
    EXPECT_STREQ(value, "plain");
    // An unknown code still gets a text, and the result is its length: "error (99)" has 10
    // characters.
    EXPECT_EQ(cliUtil_FormatOptionError(99, err, sizeof err), 10);
    EXPECT_STREQ(err, "error (99)");
    // Name and limit are further arguments for this code's message. With 12 bytes the text is cut
    // after 11 characters.
    cliUtil_FormatOptionError(OPTERR_VALUE_TOO_LONG, err, 12, "desc", 128);
    EXPECT_STREQ(err, "value for o");
}

TEST(Texts, NumbersBlanksAndQuotes) {
    struct Case {
        const char* text;
        int number;
        int blank;
    };
    // Blanks around the digits are allowed, but a sign or a blank between digits is not. An empty
    // text counts as blank, not as a number.
    const std::vector<Case> cases = {{" 42 ", 1, 0}, {"+4", 0, 0}, {"4 2", 0, 0}, {"", 0, 1}, {"   ", 0, 1}, {"x", 0, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(cliUtil_IsNumber(c.text), c.number) << '"' << c.text << '"';
        EXPECT_EQ(cliUtil_IsBlank(c.text), c.blank) << '"' << c.text << '"';
    }
    char out[4];
    // The quotes come off first and then the text is cut to three characters. A single quote mark,
    // next, has no partner and is kept.
    EXPECT_STREQ(cliUtil_Unquote("\"abcdef\"", out, sizeof out), "abc");
    EXPECT_STREQ(cliUtil_Unquote("\"", out, sizeof out), "\"");
    char cat[6] = "abc";
    // The size is that of the whole buffer, not the room left: three characters are there, so two
    // more fit before the terminator.
    EXPECT_STREQ(cliUtil_StrCat(cat, "defg", sizeof cat), "abcde");
}

TEST(Addresses, Ipv4AndIpv6) {
    struct Case {
        const char* text;
        int v4;
        int v6;
    };
    // Octets with leading zeros pass as IPv4, so callers that want a stricter form must check for
    // it themselves.
    const std::vector<Case> cases = {
        {"1.2.3.4", 1, 0},  {"010.1.1.1", 1, 0}, {"256.1.1.1", 0, 0}, {"1.2.3", 0, 0}, {"1.2.3.4.", 0, 0},
        {"1..3.4", 0, 0},   {"", 0, 0},          {"2001:db8::1", 0, 1}, {"::", 0, 1},   {"1.2.3.4.5", 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cliUtil_IsIpv4Address(c.text), c.v4) << c.text;
        EXPECT_EQ(cliUtil_IsIpv6Address(c.text), c.v6) << c.text;
    }
}

TEST(Tokens, NextTokenWalksAQuotedList) {
    const char* text = "a,\"b,c\",,d";
    // The position is the only state of the walk: each call continues from it, and setting it to 0
    // starts again.
    int position = 0;
    char out[16];
    std::vector<std::string> tokens;
    int result;
    while ((result = cliUtil_NextToken(text, &position, ',', out, sizeof out)) == 0) tokens.push_back(out);
    // 1 means that the text is used up. Below, 2 reports a token too long for the buffer and 3 a
    // quote that is never closed.
    EXPECT_EQ(result, 1);
    // A comma inside quotes does not separate, and two commas in a row give an empty token instead
    // of being skipped.
    EXPECT_EQ(tokens, (std::vector<std::string>{"a", "b,c", "", "d"}));
    position = 0;
    EXPECT_EQ(cliUtil_NextToken("abcdef", &position, ',', out, 4), 2);
    position = 0;
    EXPECT_EQ(cliUtil_NextToken("\"open", &position, ',', out, sizeof out), 3);
}

TEST(Tokens, ScanAndReplace) {
    int position = 0;
    int start = -1;
    int length = -1;
    EXPECT_TRUE(cliUtil_ScanToken("  ab \"c d\" e", &position, ' ', &start, &length));
    // Leading separators are skipped, and the position stops on the one after the token, where the
    // next call goes on.
    EXPECT_EQ(start, 2);
    EXPECT_EQ(length, 2);
    EXPECT_EQ(position, 4);
    EXPECT_TRUE(cliUtil_ScanToken("  ab \"c d\" e", &position, ' ', &start, &length));
    EXPECT_EQ(length, 5) << "quotes count";
    EXPECT_FALSE(cliUtil_ScanToken("x", &position, '"', &start, &length));

    char text[16] = "a ${f} b";
    int end = 0;
    // The four characters from index 2 are replaced by the text with the given character on both
    // sides. end is the index just after the insertion, 2 + 3 = 5, where a scan can continue.
    EXPECT_EQ(cliUtil_ReplaceSpan(text, sizeof text, 2, 4, 1, '(', "x", &end), 1);
    EXPECT_STREQ(text, "a (x( b");
    EXPECT_EQ(end, 5);
    // The result would need 7 - 1 + 4 characters and a terminator, 11 bytes against 8, so nothing
    // is changed.
    EXPECT_EQ(cliUtil_ReplaceSpan(text, 8, 0, 1, 0, 0, "long", &end), 0);
    EXPECT_STREQ(text, "a (x( b");
}

TEST(Hex, Decoding) {
    char out[8];
    EXPECT_EQ(cliUtil_HexToStr("4142", out, sizeof out), 1);
    EXPECT_STREQ(out, "AB");
    EXPECT_EQ(cliUtil_HexToStr("414", out, sizeof out), 0);
    EXPECT_EQ(cliUtil_HexToStr("41zz", out, sizeof out), 0);
    EXPECT_STREQ(out, "A") << "terminated after what was decoded";
    // Four decoded bytes fill the buffer and leave no place for the terminator, so the call fails.
    EXPECT_EQ(cliUtil_HexToStr("41424344", out, 4), 0);
    EXPECT_EQ(cliUtil_HexToStr("4-", out, sizeof out), 0);
}

TEST(Connections, LookupsInALayout) {
    static TapLayout layout;
    std::memset(&layout, 0, sizeof layout);
    layout.processorCount = 2;
    // The id shares its word with a flag, and the lookup by id must ignore the flag to find 1
    // here.
    layout.processors[0].idWord = 1 | TAP_PROCESSOR_ENABLED;
    std::strcpy(layout.processors[0].name, "web");
    layout.processors[1].idWord = 3;
    // Returns the lowest id not in use: 1 and 3 are taken, so 2. Once the second entry becomes 2
    // the answer is 3.
    EXPECT_EQ(cliUtil_NextConnectionId(&layout), 2);
    EXPECT_EQ(cliUtil_FindConnectionById(&layout, 1), 0);
    // The result is the position in the array, not the id: id 3 sits at index 1.
    EXPECT_EQ(cliUtil_FindConnectionById(&layout, 3), 1);
    EXPECT_EQ(cliUtil_FindConnectionByName(&layout, "web"), 0);
    // The second entry has no name, yet an empty name must not match it.
    EXPECT_EQ(cliUtil_FindConnectionByName(&layout, ""), -1);
    layout.processors[1].idWord = 2;
    EXPECT_EQ(cliUtil_NextConnectionId(&layout), 3);
}

TEST(LayoutPorts, ResetKeepsOrClearsTheHeader) {
    static TapLayout layout;
    // Filled with a nonzero pattern, so every zero or default checked below must have been written
    // by the reset.
    std::memset(&layout, 0xAB, sizeof layout);
    layout.id = 7;
    std::strcpy(layout.name, "lab");
    cliUtil_InitLayoutPorts(&layout, 0);
    EXPECT_EQ(layout.id, 7u);
    EXPECT_STREQ(layout.name, "lab");
    EXPECT_EQ(layout.processorCount, 0);
    EXPECT_EQ(layout.dedupIgnore, 0);
    for (const auto& port : layout.ports) {
        EXPECT_EQ(port.speed, TAP_PORT_SPEED_1G);
        EXPECT_EQ(port.flags, TAP_PORT_FLAG_AUTONEG);
        EXPECT_EQ(port.name[0], '\0');
    }
    // With 1 the id and the name are cleared as well, which the first call with 0 had to leave
    // alone.
    cliUtil_InitLayoutPorts(&layout, 1);
    EXPECT_EQ(layout.id, 0u);
    EXPECT_EQ(layout.name[0], '\0');
}

TEST(TrimLengths, TheLibrarysTable) {
    NumberList list;
    cliUtil_GetTrimLengths(&list);
    // The order is part of the check: the lengths rise, and the default is the smallest.
    EXPECT_EQ(Values(list), (std::vector<int>{64, 128, 192, 256, 384, 512}));
    EXPECT_EQ(cliUtil_GetDefaultTrimLength(), 64);
}

}  // namespace
