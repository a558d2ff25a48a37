// The port counters display without a daemon: count and percent texts, the
// cells of the table and the options of "show port".
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kelsh.h"

namespace {

// The buffer starts as "untouched", so a call that writes nothing can be told from one that writes
// an empty text. The size handed on may be smaller than the buffer, to test cutting, but must not
// exceed 80, the real length of text.
std::string Count(uint64_t value, int style, size_t size = 80) {
    char text[80] = "untouched";
    cliFormatCount(value, style, text, size);
    return text;
}

TEST(PortCounts, CountTexts) {
    struct Case {
        uint64_t value;
        int style;
        const char* text;
    };
    // The number of decimals follows the scaled value before rounding: 9999 is 9.999k, below 10,
    // so it keeps two decimals and rounds to 10.00k, while 99999 keeps one and becomes 100.0k.
    // From 100 up the fraction is dropped, not rounded, so 999999 stays 999k instead of turning
    // into 1000k. The last row passes a style that has no format, which must leave the buffer
    // alone.
    const std::vector<Case> cases = {
        {0, CLI_COUNT_SI, "0"},
        {999, CLI_COUNT_SI, "999"},
        {1000, CLI_COUNT_SI, "1.00k"},
        {9999, CLI_COUNT_SI, "10.00k"},
        {12345, CLI_COUNT_SI, "12.3k"},
        {99999, CLI_COUNT_SI, "100.0k"},
        {123456, CLI_COUNT_SI, "123k"},
        {999999, CLI_COUNT_SI, "999k"},
        {1000000, CLI_COUNT_SI, "1.00M"},
        {UINT64_MAX, CLI_COUNT_SI, "18.4E"},
        {1234567, CLI_COUNT_THOUSANDS, "1,234,567"},
        {123, CLI_COUNT_THOUSANDS, "123"},
        {123456, CLI_COUNT_THOUSANDS, "123,456"},
        {UINT64_MAX, CLI_COUNT_THOUSANDS, "18,446,744,073,709,551,615"},
        {UINT64_MAX, CLI_COUNT_PLAIN, "18446744073709551615"},
        {42, 7, "untouched"},
    };
    for (const auto& c : cases) EXPECT_EQ(Count(c.value, c.style), c.text) << c.value << " style " << c.style;
    // Cut to fit, its last three characters "...".
    EXPECT_EQ(Count(1234567, CLI_COUNT_THOUSANDS, 8), "1,23...");
    // A size of 8 holds seven characters and the terminator, so "1,23" and three dots fill it
    // exactly. A size of 3 could not even hold the dots with their terminator.
    EXPECT_EQ(Count(1234567, CLI_COUNT_THOUSANDS, 3), "untouched") << "below 4 bytes nothing is written";

    char text[16] = "untouched";
    // The value is in hundredths of a percent, so 1234 splits into 12 and 34.
    cliFormatPercent(1234, text, sizeof text);
    EXPECT_STREQ(text, "12.34%");
    cliFormatPercent(10000, text, sizeof text);
    EXPECT_STREQ(text, "100.00%");
}

// Both arrays are indexed by port number minus one and go to the formatter together. The test
// framework builds a new fixture for each test, so ports that SetUp leaves out have zero counts
// and a zero state.
class Cells : public ::testing::Test {
protected:
    void SetUp() override {
        // Port 1: network, 1 Gbps fiber, connected. Port 13: tool, 10 Gbps,
        // no SFP. Port 2: codes that have no text.
        states_[0] = {0x10, 0x61, 0, 0};
        counts_[0].kind = 0;
        counts_[0].packets = 1500;
        counts_[0].bytes = 2000000;
        counts_[0].dropped = 7;
        counts_[0].errors = 3;
        counts_[0].utilPct = 1234;
        states_[12] = {0x21, 0x3F, 0, 0};
        counts_[12].kind = 1;
        // This is the one nonzero counter of port 13, so the texts in fields 7 and 8 of its row
        // can come only from here.
        counts_[12].errors = 1000;
        states_[1] = {0x70, 0xAE, 0, 0};
    }
    // A row or column of -1 asks for the headings or the labels. The buffer is not preset, so the
    // formatter must write a terminated text for every cell asked for here.
    std::string cell(int row, int column, int view = CLI_VIEW_ROW) {
        char text[80];
        cliFormatPortCountsCell(row, column, counts_, states_, CLI_COUNT_SI, view, text, sizeof text);
        return text;
    }
    PhyPortCumulative counts_[TAVIX_PORT_COUNT] = {};
    TapPortState states_[TAVIX_PORT_COUNT] = {};
};

TEST_F(Cells, HeadingsLabelsAndValues) {
    EXPECT_EQ(cell(-1, -1), "Port");
    EXPECT_EQ(cell(-1, -1, CLI_VIEW_COLUMN), "Value");
    EXPECT_EQ(cell(-1, 3), "Bytes");
    EXPECT_EQ(cell(0, -1), "P01(N)");
    EXPECT_EQ(cell(12, -1), "P13(T)");
    // In the column view the rows are fields and the columns ports.
    EXPECT_EQ(cell(3, -1, CLI_VIEW_COLUMN), "Bytes");
    EXPECT_EQ(cell(-1, 12, CLI_VIEW_COLUMN), "P13(T)");
    // Field 2 of port 1, the same 1500 packets that the row view shows at row 0, column 2.
    EXPECT_EQ(cell(2, 0, CLI_VIEW_COLUMN), "1.50k");

    // Field 4 is the byte count times eight: 2,000,000 bytes give 16.0M. On a port of kind 0 the
    // errors counter appears in field 9, and fields 7 and 8 do not apply.
    const std::vector<std::string> network = {"1Gbps/Fiber", "Connected", "1.50k", "2.00M", "16.0M",
                                              "12.34%", "7", "---", "---", "3"};
    // On a port of kind 1 the same errors counter moves to field 7 and, times eight, to field 8,
    // so 1000 reads 1.00k and 8.00k, and field 9 shows dashes.
    const std::vector<std::string> tool = {"10Gbps/No SFP", "No SFP", "0", "0", "0",
                                           "0.00%", "0", "1.00k", "8.00k", "---"};
    for (int field = 0; field < 10; ++field) {
        EXPECT_EQ(cell(0, field), network[static_cast<size_t>(field)]) << "field " << field;
        EXPECT_EQ(cell(12, field), tool[static_cast<size_t>(field)]) << "field " << field;
    }
    EXPECT_EQ(cell(1, 0), "<undefined>/<undefined>");
    EXPECT_EQ(cell(1, 1), "<undefined>");
}

// The members after error have defaults, so a refused case can leave them out; they are compared
// only when ok is true.
struct OptionCase {
    std::vector<std::string> args;
    bool ok;
    std::string error;  // exact, when not ok
    uint32_t portMask = 0;
    uint32_t view = 0;
    uint64_t fieldMask = 0;
    uint32_t refresh = 0;
};

TEST(ShowPortOptions, Table) {
    // Without a fields option all 64 bits are set, not just those of the ten existing fields.
    constexpr uint64_t kAll = ~uint64_t{0};
    // The default port mask likewise has all 32 bits set, although the limit passed below is 24
    // ports. Port n is bit n-1, so "13,24" sets bits 12 and 23. When an option is repeated the
    // later one wins, as view=list does after view=column.
    const std::vector<OptionCase> cases = {
        {{}, true, "", 0xFFFFFFFFu, CLI_VIEW_ROW, kAll, 0},
        {{"1-2", "view=list"}, true, "", 0x3, CLI_VIEW_LIST, kAll, 0},
        {{"view=column", "fields=Pkts,Util"}, true, "", 0xFFFFFFFFu, CLI_VIEW_COLUMN, (1u << 2) | (1u << 5), 0},
        {{"13,24", "refresh=5", "view=column", "view=list"}, true, "", (1u << 12) | (1u << 23), CLI_VIEW_LIST, kAll, 5},
        {{"refresh=0"}, true, "", 0xFFFFFFFFu, CLI_VIEW_ROW, kAll, 0},
        {{"refresh=3600"}, true, "", 0xFFFFFFFFu, CLI_VIEW_ROW, kAll, 3600},
        {{"\"1-3\""}, true, "", 0x7, CLI_VIEW_ROW, kAll, 0},
        // Only the first word may be a bare port list.
        {{"view=row", "1-3"}, false, "expecting Id=Value format parsing option (1-3)"},
        {{"25"}, false, "Invalid PortList value (25)"},
        {{"1-x"}, false, "Invalid PortList value (1-x)"},
        {{"refresh=abc"}, false, "unsupported value (abc) with Id (refresh)"},
        {{"refresh=-1"}, false, "unsupported value (-1) with Id (refresh)"},
        {{"refresh=3601"}, false, "unsupported value (3601) with Id (refresh), expecting (0-3600)"},
        {{"refresh=99999999999999999999"}, false,
         "unsupported value (99999999999999999999) with Id (refresh), expecting (0-3600)"},
        {{"fields=Pkts,Nope"}, false, "unsupported value (Pkts,Nope) with Id (fields)"},
        {{"view=grid"}, false, "unsupported value (grid) with parameter (view), expecting (list|column|row)"},
        {{"color=red"}, false, "unsupported Id (color)"},
        {{"view=\"row"}, false, "unmatched quote in argument (view=\"row)"},
    };
    for (const auto& c : cases) {
        // The parser takes writable char pointers and the case is const, so it gets a copy. argv
        // points into words, which must stay unchanged and alive until the call returns.
        std::vector<std::string> words = c.args;
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        ShowPortOptions options{};
        char error[256] = "";
        const int ok = cliParseShowPortOptions(static_cast<int>(argv.size()), argv.data(), 24, &options, error,
                                               sizeof error);
        // Printed from the case and not from words, whose text the parser was free to alter.
        const std::string label = ::testing::PrintToString(c.args);
        // A wrong verdict ends the test, because neither the options nor the error text would then
        // mean anything for this case.
        ASSERT_EQ(ok, c.ok ? 1 : 0) << label << ": " << error;
        if (!c.ok) {
            EXPECT_EQ(std::string(error), c.error) << label;
            continue;
        }
        EXPECT_EQ(options.portMask, c.portMask) << label;
        EXPECT_EQ(options.view, c.view) << label;
        EXPECT_EQ(options.fieldMask, c.fieldMask) << label;
        EXPECT_EQ(options.refreshSeconds, c.refresh) << label;
    }
}

}  // namespace
