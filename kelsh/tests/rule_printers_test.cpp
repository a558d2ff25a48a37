// The word-wrap writer and the rule and filter blocks: wrapping at the last
// blank, hard cuts, narrow terminals, full buffers, the block texts, the
// "Used By" line over saved layouts and the referenced filters.
#include "rule_fixture.h"

namespace {

using tavixtest::MakeFilter;
using tavixtest::MakeLayout;
using tavixtest::MakeRule;

// Runs one writer over the parts and returns the buffer. A part that is exactly a newline goes to
// cliUtil_WrapNewline and its number is ignored; other parts are appended with their own indent
// argument.
std::string Wrapped(int width, int cont, int hang, int margin, const std::vector<std::pair<std::string, int>>& parts,
                    int size = 1024) {
    // Filled with '#' and not with zeros, so a terminator found later must have been put there by
    // the writer.
    std::vector<char> buffer(static_cast<size_t>(size), '#');
    WrapWriter w;
    cliUtil_WrapInit(&w, buffer.data(), size, width, cont, hang, margin);
    for (const auto& [text, indent] : parts) {
        if (text == "\n")
            cliUtil_WrapNewline(&w);
        else
            cliUtil_WrapAppend(&w, text.c_str(), indent);
    }
    // The length leaves out the terminator, so it has to stay below the size, and it must agree
    // with strlen even when text was dropped.
    EXPECT_LT(w.length, size);
    EXPECT_EQ(std::strlen(buffer.data()), static_cast<size_t>(w.length));
    return buffer.data();
}

// In the first case the label takes 13 columns and "tcp port 80 and host " takes 21, which makes
// 34. The 8 characters of the address would reach 42, past the width of 40, so the line breaks
// after the blank, which stays at its end. The next line starts at the continuation indent of 13.
TEST(WrapWriter, Wrapping) {
    // A 60-character value with blanks: cut after the last blank that fits.
    const std::string value = "tcp port 80 and host 10.1.2.3 or udp port 53 and not vlan 7";
    ASSERT_EQ(value.size(), 59u);
    struct Case {
        const char* what;
        int width, cont, hang, margin;
        std::vector<std::pair<std::string, int>> parts;
        std::string expect;
    };
    const std::vector<Case> cases = {
        {"wraps at the last blank", 40, 13, 0, 0, {{"Rule Filter: ", 1}, {value, 1}, {"\n", 0}},
         "Rule Filter: tcp port 80 and host \n"
         "             10.1.2.3 or udp port 53 \n"
         "             and not vlan 7\n"},
        {"a word without blanks is cut at the width", 20, 4, 0, 0,
         {{"Name: ", 0}, {"abcdefghijklmnopqrstuvwxyz", 0}, {"\n", 0}},
         "Name: abcdefghijklmn\n    opqrstuvwxyz\n"},
        {"margin and hanging indent", 30, 5, 3, 2,
         {{"first", 0}, {"\n", 0}, {"second", 1}, {" is a rather long line here", 1}, {"\n", 0}},
         "  first\n     second is a rather long \n       line here\n"},
        {"a text that ends at the width opens no empty line", 10, 2, 0, 0, {{"0123456789", 0}, {"\n", 0}},
         "0123456789\n"},
        {"a terminal narrower than the indentation", 8, 10, 0, 0, {{"abcdefghijklmnop", 0}, {"\n", 0}},
         "abcdefghijklmnop\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Wrapped(c.width, c.cont, c.hang, c.margin, c.parts), c.expect);
    }
}

// Whatever the wrapping adds, a full buffer holds size - 1 characters and the terminator, so size
// 1 gives an empty text. In the last check 6 bytes have room for "abcde", and the newline then
// replaces the "e".
TEST(WrapWriter, NeverWritesPastTheBuffer) {
    const std::string longText(200, 'x');
    for (int size : {1, 2, 7, 16}) {
        SCOPED_TRACE(size);
        const std::string text = Wrapped(10, 3, 2, 1, {{longText, 1}, {"\n", 0}, {longText, 1}}, size);
        EXPECT_EQ(text.size(), static_cast<size_t>(size - 1));
    }
    // When full, the line end takes the last byte.
    EXPECT_EQ(Wrapped(80, 0, 0, 0, {{"abcdefgh", 0}, {"\n", 0}}, 6), "abcd\n");
}

class RulePrinters : public kelshtest::RuleStoreTest {
protected:
    // By default the "Used By" line is left out, as it depends on the saved layouts and not on the
    // rule alone. Returning a std::string copies the text out of the local buffer.
    std::string RuleBlock(const TapRule& rule, int showDescription = 1, int showId = 1, int showUsedBy = 0) {
        char buffer[10240];
        cliUtil_PrintRule(cli_, &rule, buffer, sizeof buffer, showDescription, showId, showUsedBy, 0);
        return buffer;
    }
    std::string FilterBlock(const TapFilter& filter, int showId = 1, int margin = 0) {
        char buffer[10240];
        cliUtil_PrintFilter(cli_, &filter, buffer, sizeof buffer, 1, showId, margin);
        return buffer;
    }
};

TEST_F(RulePrinters, RuleBlocks) {
    struct Case {
        const char* what;
        TapRule rule;
        std::string expect;
    };
    // Builds a rule with ID 7, the filter "tcp" and no description, so the blocks of these cases
    // differ only in the name and the settings line.
    auto withOptions = [](const char* name, uint8_t flags, uint8_t balanceByte, uint16_t trim, uint8_t tsType) {
        TapRule r = MakeRule(name, "tcp", "");
        r.id = 7;
        r.options.flags = flags;
        r.options.loadBalanceByte = balanceByte;
        r.options.trimLength = trim;
        r.options.timestampType = tsType;
        return r;
    };
    TapRule plain = MakeRule("web traffic", "tcp port 80", "the web");
    plain.id = 3;
    TapRule unnamed = MakeRule("", "", "");
    unnamed.id = 12;
    // The low bits of the balance byte choose the type, 1 for conversation and 0 for packet, and
    // the address flags start at bit 2. With type packet the IP flag is set but not printed.
    // Timestamp type 1 excludes the uplink ports and 0 includes them. IDs are padded to two
    // columns, and a name is quoted when it contains a blank.
    const std::vector<Case> cases = {
        {"a name with a blank, a description", plain,
         "[ 3] Rule Name:   \"web traffic\"\n"
         "     Description: the web\n"
         "     Rule Filter: \"tcp port 80\"\n"},
        {"an empty name", unnamed, "[12] Rule Name:   <undefined> ID=12\n     Rule Filter: \"\"\n"},
        {"load balanced by conversation over mac and ip",
         withOptions("lb", TAP_RULE_OPTION_LOAD_BALANCE, 1 | ((TAP_LB_FLAG_MAC | TAP_LB_FLAG_IP) << 2), 0, 0),
         "[ 7] Rule Name:   lb\n"
         "     Settings:    Load Balanced (Type=conversation:mac,ip)\n"
         "     Rule Filter: \"tcp\"\n"},
        {"balance, dedup, trim and trailer",
         withOptions("all",
                     TAP_RULE_OPTION_LOAD_BALANCE | TAP_RULE_OPTION_DEDUPLICATE | TAP_RULE_OPTION_TRIM |
                         TAP_RULE_OPTION_TIMESTAMP,
                     TAP_LB_FLAG_IP << 2, 128, 1),
         "[ 7] Rule Name:   all\n"
         "     Settings:    Load Balanced (Type=packet), Dedup, Trim (Len=128), Append Trailer (Excludes uplink "
         "ports)\n"
         "     Rule Filter: \"tcp\"\n"},
        {"slicing alone: an empty settings line", withOptions("sl", TAP_RULE_OPTION_SLICE, 0, 0, 0),
         "[ 7] Rule Name:   sl\n     Settings:    \n     Rule Filter: \"tcp\"\n"},
        {"trailer including uplink ports", withOptions("ts", TAP_RULE_OPTION_TIMESTAMP, 0, 0, 0),
         "[ 7] Rule Name:   ts\n     Settings:    Append Trailer (Includes uplink ports)\n     Rule Filter: \"tcp\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(RuleBlock(c.rule), c.expect);
    }
    // Without the ID the following lines lose their indent of five columns too, and the
    // description is left out although this rule has one.
    EXPECT_EQ(RuleBlock(plain, 0, 0), "Rule Name:   \"web traffic\"\nRule Filter: \"tcp port 80\"\n");
}

// Stored texts that would drive the terminal are shown escaped.
TEST_F(RulePrinters, ControlCharactersAreEscaped) {
    // Control characters appear in caret notation, the code with bit 0x40 flipped: 0x1b becomes
    // 0x5b, "[", and 0x7f becomes 0x3f, "?". This also keeps a stored newline from breaking the
    // block into extra lines.
    TapRule rule = MakeRule("r\x1b[2J", "tcp\nport 80", "two\rlines");
    rule.id = 1;
    EXPECT_EQ(RuleBlock(rule),
              "[ 1] Rule Name:   r^[[2J\n"
              "     Description: two^Mlines\n"
              "     Rule Filter: \"tcp^Jport 80\"\n");
    TapFilter filter = MakeFilter("f", "udp\x07", "bell\x7f");
    filter.id = 2;
    EXPECT_EQ(FilterBlock(filter),
              "[ 2] Filter Name:  f\n"
              "     Description:  bell^?\n"
              "     Filter Value: \"udp^G\"\n");
    // A record from outside whose texts fill their fields without a terminator.
    TapFilter full;
    // The fill covers the ID as well, so the ID is set afterwards.
    std::memset(&full, 'a', sizeof full);
    full.id = 4;
    const std::string block = FilterBlock(full, 0);
    // The newline right after 31 letters shows that the name is cut there and does not run on into
    // the next field.
    EXPECT_NE(block.find("Filter Name:  " + std::string(31, 'a') + "\n"), std::string::npos) << block;
}

// Layouts a and b each get a connection that uses the rule, while c has none and must not be
// listed.
TEST_F(RulePrinters, UsedByListsSavedLayoutsInListOrder) {
    const uint32_t used = SaveRule("used", "tcp");
    const uint32_t unused = SaveRule("unused", "udp");
    for (const char* name : {"a", "b", "c"}) {
        TapLayout layout = MakeLayout(name);
        if (std::strcmp(name, "c") != 0) tavixtest::AddConnection(layout, 1, static_cast<uint16_t>(used));
        ASSERT_EQ(SaveTapLayout(&layout), 1) << name;
    }
    // The store lists layouts in directory order.
    auto list = std::make_unique<TapLayoutList>();
    // The expected text is built from the store's own listing, since directory order need not be
    // alphabetical: both "a, b" and "b, a" are possible.
    ASSERT_EQ(LoadTapLayoutList(list.get()), 1);
    std::string expected;
    for (int i = 0; i < list->count; ++i) {
        const std::string name = list->layouts[i].name;
        if (name == "c") continue;
        expected += (expected.empty() ? "" : ", ") + name;
    }
    // Two one-letter names and ", " make 4 characters. A listing that lacked a or b would
    // otherwise lead to a wrong expectation.
    ASSERT_EQ(expected.size(), 4u);
    char text[120];
    EXPECT_EQ(cliUtil_RuleUsedBy(used, text, sizeof text), 1);
    EXPECT_EQ(text, expected);
    EXPECT_EQ(cliUtil_RuleUsedBy(unused, text, sizeof text), 0);
    // The buffer still held the list of the used rule, so an unused rule has to clear it.
    EXPECT_STREQ(text, "");
    TapRule rule{};
    ASSERT_EQ(LoadTapRule(unused, &rule, nullptr), 1);
    // Only this line is searched for, with its leading newline and indent, as the rest of the
    // block is covered by the other tests.
    EXPECT_NE(RuleBlock(rule, 1, 1, 1).find("\n     Used By:     <not used>\n"), std::string::npos);
    ASSERT_EQ(LoadTapRule(used, &rule, nullptr), 1);
    EXPECT_NE(RuleBlock(rule, 1, 1, 1).find("\n     Used By:     " + expected + "\n"), std::string::npos);
}

// The expression names f1, and f1 in turn names f2, so f1 is printed at column 7 and f2 at column
// 9, each after an empty line. The references to nosuch and gone match no saved filter and are
// passed over without output.
TEST_F(RulePrinters, ReferencedFiltersOneLevelFurtherIn) {
    SaveFilter("f2", "udp");
    SaveFilter("f1", "${f2} or ${gone}");
    cliUtil_PrintReferencedFilters(cli_, "${f1} and ${nosuch}", 1, 0, 7);
    EXPECT_EQ(out_.take(),
              "\n"
              "       Filter Name:  f1\n"
              "       Filter Value: \"${f2} or ${gone}\"\n"
              "\n"
              "         Filter Name:  f2\n"
              "         Filter Value: \"udp\"\n");
}

}  // namespace
