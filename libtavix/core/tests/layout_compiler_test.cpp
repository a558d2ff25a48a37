// Layout validation and the layout compiler: the checks and their messages,
// the image's header, port and processor bytes, program sharing and the
// per-port filter-unit accounting, and the structural check of an image.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "board_caps.h"
#include "core/layout_messages.h"
#include "hex_text.h"
#include "log_sink.h"
#include "saved_objects.h"
#include "tavix.h"
#include "temp_root.h"
#include "text_format.h"

namespace {

using tavixtest::AddConnection;
using tavixtest::MakeLayout;
using tavixtest::MakeRule;

TapCapabilities BoardCaps() { return tavixtest::MakeBoardCapabilities(); }

std::string Hex(const void* data, size_t size) { return tavixtest::SpacedHex(data, size); }

// Lets unique_ptr return an image through the library's own release function, also when an
// assertion leaves the test early. unique_ptr does not call it for a null pointer, so a failed
// compile needs no special handling.
struct ImageDeleter {
    void operator()(CompiledTapLayout* image) const { FreeCompiledTapLayout(image); }
};
using Image = std::unique_ptr<CompiledTapLayout, ImageDeleter>;

// Each test has its own store under root. The helpers save rules and filters there, compile a
// layout that refers to them by id, and take the image apart by its offsets. The validation tests
// do without this fixture, since ValidateTapLayout is given all it checks as arguments.
class LayoutCompilerTest : public ::testing::Test {
protected:
    void SetUp() override {
        tavixtest::MakeStoreDirs(root);
        InitializeLog("layout_compiler_test", nullptr);
        // The filter parser is initialized before a test saves or compiles an expression.
        ASSERT_EQ(BPFParserInit(nullptr), 1);
    }

    uint16_t SaveRule(const char* name, const char* expression, std::function<void(TapRuleOptions&)> options = {}) {
        TapRule r = MakeRule(name, expression);
        // The options are edited before the save, because the layout compiler loads the rule from
        // the store and sees the saved record, not this local one.
        if (options) options(r.options);
        EXPECT_EQ(SaveTapRule(&r, nullptr), 1) << name;
        // The cast loses nothing for an id up to 0x3FFF, the largest the validation accepts.
        return static_cast<uint16_t>(r.id);
    }
    uint32_t SaveFilter(const char* name, const char* expression) {
        TapFilter f = tavixtest::MakeFilter(name, expression);
        EXPECT_EQ(SaveTapFilter(&f, nullptr), 1) << name;
        return f.id;
    }

    // Compiles and returns the image, or none with the error in error.
    Image Compile(const TapLayout& layout, TapCapabilities caps = BoardCaps()) {
        auto ctx = std::make_unique<TapLayoutCompileContext>();
        int ok = CompileTapLayout(&layout, &caps, ctx.get());
        // Copied before ctx goes away, so that tests can compare the message after the call
        // returns.
        error = ctx->errorText;
        // Success and a non-null result must go together: a failed compile may not hand out a
        // partly built image.
        EXPECT_EQ(ok == 1, ctx->result != nullptr);
        // The image outlives the context, and from here the returned Image owns it.
        return Image(ctx->result);
    }

    // Section offsets in the header count from data, which begins 58 bytes into the image, and not
    // from the image's first byte.
    static const uint8_t* Data(const CompiledTapLayout* image) { return image->data; }
    // A copy: processor entries are not aligned in the image.
    static CompiledTapProcessor Processor(const CompiledTapLayout* image, int i) {
        CompiledTapProcessor p;
        // With the section at offset 96, entry 0 starts at byte 58 + 96 = 154 of the image, which
        // is not a multiple of 4.
        std::memcpy(&p, image->data + image->processorSectionOffset + 16 * i, sizeof p);
        return p;
    }
    // The program records, in order.
    static std::vector<const CompiledFilterProgram*> Programs(const CompiledTapLayout* image) {
        std::vector<const CompiledFilterProgram*> out;
        // Records vary in length, so the next one is found by adding the length of the current
        // one. Nothing is checked against the image's size here, so this is for images that came
        // straight from the compiler.
        const uint8_t* p = image->data + image->programSectionOffset;
        for (unsigned i = 0; i < image->programCount; ++i) {
            out.push_back(reinterpret_cast<const CompiledFilterProgram*>(p));
            p += out.back()->recordLength;
        }
        return out;
    }
    // What the filter compiler gives for this text, as the layout compiler asks for it.
    static std::string ExpectedArray(const char* text, const TapCapabilities& caps = BoardCaps()) {
        int code = -1;
        char err[256] = {};
        // The unit and word limits come from the capabilities, so a caller that compiles a layout
        // with changed capabilities must pass the same ones here for the bytes to agree.
        HwFilterArray* a = BPFCompileFilter(text, HWF_DEFAULT_ARRAY_SIZE, 1, caps.filterUnitsPerPort,
                                            caps.filterWordsPerUnit, 0, 1, sizeof err, err, &code);
        // A failed compile comes back as readable text, so the comparison in the test fails and
        // shows the reason instead of reading a null array.
        if (a == nullptr) return std::string("compile failed: ") + err;
        // Just the used bytes are compared, because the array may have been allocated larger.
        std::string hex = Hex(a, a->usedBytes);
        BPFFreeFilter(a);
        return hex;
    }

    tavixtest::TempRoot root;
    tavixtest::LogSink log;
    std::string error;
};

// ---- Validation ---------------------------------------------------------

TEST(LayoutValidation, EachCheckHasItsMessage) {
    // Each row spoils a valid pair of capabilities and layout in one respect. Blocks hold 4 ports
    // and are numbered from 1, so ports[2] gives block 2 / 4 + 1 = 1 and ports[11] gives 11 / 4 +
    // 1 = 3. In the capability rows, 22 ports do not divide by 4, and 24 ports in blocks of 2 make
    // 12 blocks where 8 are allowed.
    struct Case {
        const char* what;
        std::function<void(TapCapabilities&, TapLayout&)> change;
        std::string message;  // "" for a layout that passes
    } cases[] = {
        {"a well-formed layout", [](TapCapabilities&, TapLayout& l) { AddConnection(l, 1, 0); }, ""},
        {"speeds 1, 1, 2, 1 in the first block",
         [](TapCapabilities&, TapLayout& l) { l.ports[2].speed = TAP_PORT_SPEED_10G; },
         tavixtest::TextFormat(LAYOUT_MSG_SPEED_BLOCK, 1)},
        {"a 10G port alone in the third block",
         [](TapCapabilities&, TapLayout& l) { l.ports[11].speed = TAP_PORT_SPEED_10G; },
         tavixtest::TextFormat(LAYOUT_MSG_SPEED_BLOCK, 3)},
        {"a whole 10G block", [](TapCapabilities&, TapLayout& l) {
             // Indexes 4 to 7 are exactly the second block, so its speeds agree and the layout
             // passes.
             for (int i = 4; i < 8; ++i) l.ports[i].speed = TAP_PORT_SPEED_10G;
         }, ""},
        {"ports beyond the board's count are not looked at",
         [](TapCapabilities& c, TapLayout& l) {
             // With 24 ports, the 10G speed at index 17 would make block 17 / 4 + 1 = 5 a mixed
             // one. A count of 16 ends the check after index 15.
             c.portCount = 16;
             l.ports[17].speed = TAP_PORT_SPEED_10G;
             l.ports[20].type = TAP_PORT_TOOL;
         },
         ""},
        {"one tool port too many",
         [](TapCapabilities&, TapLayout& l) { l.ports[0].type = TAP_PORT_TOOL; },
         tavixtest::TextFormat(LAYOUT_MSG_TOOL_PORTS, 13, static_cast<unsigned char>(12))},
        {"more connections than processors",
         [](TapCapabilities& c, TapLayout& l) {
             c.maxPacketPrc = 2;
             for (int i = 1; i <= 3; ++i) AddConnection(l, i, 0);
         },
         tavixtest::TextFormat(LAYOUT_MSG_RULES, static_cast<unsigned short>(3), static_cast<unsigned char>(2))},
        {"connection id 0 at index 0",
         [](TapCapabilities&, TapLayout& l) { AddConnection(l, 0, 0); },
         tavixtest::TextFormat(LAYOUT_MSG_PROCESSOR_ID, 0)},
        {"a disabled connection is checked too",
         [](TapCapabilities&, TapLayout& l) {
             AddConnection(l, 1, 0);
             // The id check gives the index counted from 0, so the second connection is reported
             // as 1. Being disabled does not exempt it.
             AddConnection(l, 0, 0).enabled = 0;
         },
         tavixtest::TextFormat(LAYOUT_MSG_PROCESSOR_ID, 1)},
        {"output bit 24 at index 2",
         [](TapCapabilities&, TapLayout& l) {
             AddConnection(l, 1, 0);
             AddConnection(l, 2, 0);
             // Bits 0 to 23 stand for ports 1 to 24, so bit 24 is the first without a port. The
             // message says 3 for index 2, unlike the id check, which counts from 0.
             AddConnection(l, 3, 0).portsSelectOut |= 1u << 24;
         },
         tavixtest::TextFormat(LAYOUT_MSG_PORTS_UNAVAILABLE, 3)},
        {"an input port beyond a 16-port board",
         [](TapCapabilities& c, TapLayout& l) {
             c.portCount = 16;
             // Port 17 is bit 16, while a board with 16 ports has bits 0 to 15. The output, port
             // 2, is within range, so the input mask alone is at fault.
             AddConnection(l, 1, 0, 17, 2);
         },
         tavixtest::TextFormat(LAYOUT_MSG_PORTS_UNAVAILABLE, 1)},
        {"an enabled connection naming rule id 0x4000, the match-all reference",
         [](TapCapabilities&, TapLayout& l) {
             AddConnection(l, 1, 0);
             // Rule ids share a 16-bit field with the match-all and filter references. An id above
             // 0x3FFF would be read as one of those, so validation refuses it.
             AddConnection(l, 2, 0x4000);
         },
         tavixtest::TextFormat(LAYOUT_MSG_RULE_ID, 2, 0x4000u, 0x3FFFu)},
        {"an enabled connection naming rule id 0x8001, a filter reference",
         [](TapCapabilities&, TapLayout& l) { AddConnection(l, 1, 0x8001); },
         tavixtest::TextFormat(LAYOUT_MSG_RULE_ID, 1, 0x8001u, 0x3FFFu)},
        {"the largest rule id, and a large one on a disabled connection",
         [](TapCapabilities&, TapLayout& l) {
             // 0x3FFF itself is accepted. The 0x8001 on the disabled connection passes because the
             // rule-id check, unlike the check for id 0, looks at enabled connections alone.
             AddConnection(l, 1, TAP_MAX_RULE_ID);
             AddConnection(l, 2, 0x8001).enabled = 0;
         },
         ""},
        {"capabilities with a block size of 0",
         [](TapCapabilities& c, TapLayout&) { c.portBlockSize = 0; }, LAYOUT_MSG_CAPS_NO_BLOCK},
        {"capabilities with 25 ports",
         [](TapCapabilities& c, TapLayout&) {
             c.portCount = 25;
             // 25 ports in blocks of 5 make 5 whole blocks, so the port count above 24 is the one
             // thing wrong.
             c.portBlockSize = 5;
         },
         tavixtest::TextFormat(LAYOUT_MSG_CAPS_PORTS, 25u, 24u)},
        {"capabilities whose ports are not whole blocks",
         [](TapCapabilities& c, TapLayout&) { c.portCount = 22; },
         tavixtest::TextFormat(LAYOUT_MSG_CAPS_PARTIAL_BLOCK, 22u, 4u)},
        {"capabilities with 12 speed blocks",
         [](TapCapabilities& c, TapLayout&) { c.portBlockSize = 2; },
         tavixtest::TextFormat(LAYOUT_MSG_CAPS_BLOCKS, 12u, 8u)},
        {"capabilities with 193 processors",
         [](TapCapabilities& c, TapLayout&) { c.maxPacketPrc = 193; },
         tavixtest::TextFormat(LAYOUT_MSG_CAPS_PROCESSORS, 193u, 192u)},
        {"a layout record claiming 193 connections",
         [](TapCapabilities&, TapLayout& l) { l.processorCount = 193; },
         tavixtest::TextFormat(LAYOUT_MSG_TOO_MANY_PROCESSORS, 193u, 192u)},
    };
    for (const Case& c : cases) {
        // Capabilities and layout are built anew for each row, so one change cannot carry over to
        // the next.
        TapCapabilities caps = BoardCaps();
        auto layout = std::make_unique<TapLayout>(MakeLayout("v"));
        c.change(caps, *layout);
        char text[256];
        // The fill leaves no terminator, so a failing check that wrote nothing could not match its
        // message.
        memset(text, 'x', sizeof text);
        int ok = ValidateTapLayout(&caps, layout.get(), text, sizeof text);
        EXPECT_EQ(ok, c.message.empty() ? 1 : 0) << c.what;
        // For a layout that passes, the text is not compared; just the return value counts there.
        if (!c.message.empty()) {
            EXPECT_EQ(std::string(text), c.message) << c.what;
        }
    }
}

TEST(LayoutValidation, MessagesStayInsideTheBuffer) {
    TapCapabilities caps = BoardCaps();
    auto layout = std::make_unique<TapLayout>(MakeLayout("v"));
    layout->ports[1].speed = TAP_PORT_SPEED_10G;
    char text[12];
    memset(text, 'x', sizeof text);
    // snprintf is given errorSize - 1 bytes and byte errorSize - 1 is then
    // cleared: a buffer of 8 holds 6 characters of the message.
    EXPECT_EQ(ValidateTapLayout(&caps, layout.get(), text, 8), 0);
    // The raw format string can serve as the expected text as long as its first six characters
    // contain no conversion.
    EXPECT_EQ(std::string(text), std::string(LAYOUT_MSG_SPEED_BLOCK).substr(0, 6));
    EXPECT_EQ(text[7], '\0');
    // The byte just past the size passed in must keep its fill.
    EXPECT_EQ(text[8], 'x');
    memset(text, 'x', sizeof text);
    // With a size of 1, snprintf is given 0 bytes and writes nothing, and the clearing of byte 0
    // is what terminates the text.
    EXPECT_EQ(ValidateTapLayout(&caps, layout.get(), text, 1), 0);
    EXPECT_EQ(text[0], '\0');
    EXPECT_EQ(text[1], 'x');
    // A null buffer with size 0 is accepted, and the result still reports the mixed speeds.
    EXPECT_EQ(ValidateTapLayout(&caps, layout.get(), nullptr, 0), 0);
    char invalid[64];
    EXPECT_EQ(ValidateTapLayout(nullptr, layout.get(), invalid, sizeof invalid), 0);
    EXPECT_STREQ(invalid, LAYOUT_MSG_INVALID_PARAMETER);
}

// ---- The image ----------------------------------------------------------

TEST_F(LayoutCompilerTest, ALayoutWithoutConnectionsIs156Bytes) {
    // The smallest image is 58 bytes of header, 24 port entries of 4 bytes and 2 closing bytes: 58
    // + 96 + 2 = 156. The layout also holds settings that must leave no trace, namely speeds past
    // the board's last port and a disabled connection whose rule does not exist.
    auto layout = std::make_unique<TapLayout>(MakeLayout("empty one"));
    layout->id = 7;
    layout->ports[0] = {};
    layout->ports[0].type = TAP_PORT_TOOL;
    layout->ports[0].autoNegotiate = 1;
    layout->ports[0].uplink = 1;
    for (int i = 4; i < 8; ++i) layout->ports[i].speed = TAP_PORT_SPEED_10G;
    for (int i = 20; i < 24; ++i) layout->ports[i].speed = TAP_PORT_SPEED_10G;  // beyond a 16-port board
    layout->dedupIgnoreTTL = 1;  // image bit 1
    layout->dedupIgnoreIp = 1;   // image bit 6
    AddConnection(*layout, 1, 55).enabled = 0;  // disabled: its missing rule is never loaded
    TapCapabilities caps = BoardCaps();
    caps.portCount = 16;

    Image image = Compile(*layout, caps);
    ASSERT_TRUE(image) << error;
    ASSERT_EQ(image->size, 156u);
    const auto* bytes = reinterpret_cast<const uint8_t*>(image.get());
    // Words are stored low byte first: 0x9c is the size 156, followed by version 1 and layout id
    // 7.
    EXPECT_EQ(Hex(bytes, 12), "9c 00 00 00 01 00 00 00 07 00 00 00");
    EXPECT_EQ(std::string(image->layoutName), "empty one");
    // 0x42 is 2 + 64, the two dedup bits 1 and 6 set above. The port entries are 4 bytes long, and
    // 0x60 is 96 = 24 x 4, the end of the port entries. It appears twice because without processor
    // entries the processor and program sections start at the same offset.
    EXPECT_EQ(Hex(bytes + 44, 14), "42 02 18 00 00 00 04 00 60 00 00 00 60 00");
    const uint8_t* ports = Data(image.get());
    // The first byte adds up from the entries below: 0x10 for 1G, 0x01 for a tool port and 0x08
    // for auto-negotiation make 0x19. The uplink flag goes into the third byte.
    EXPECT_EQ(Hex(ports, 4), "19 20 01 00") << "tool, auto-negotiation, 1G, configured, uplink";
    EXPECT_EQ(Hex(ports + 4, 4), "10 20 00 00");
    EXPECT_EQ(Hex(ports + 16, 4), "20 20 00 00") << "10G";
    EXPECT_EQ(Hex(ports + 15 * 4, 4), "11 20 00 00") << "tool";
    // A 16-port board still gets 24 entries, so later offsets do not depend on the port count.
    // Ports 21 to 24 were set to 10G, yet their entries hold the same fixed bytes as the other
    // unused ones.
    for (int i = 16; i < 24; ++i) EXPECT_EQ(Hex(ports + 4 * i, 4), "f0 10 00 00") << "unused entry " << i;
    EXPECT_EQ(Hex(bytes + 154, 2), "00 00");
    EXPECT_EQ(CheckCompiledTapLayout(image.get(), nullptr, 0), 1);
}

TEST_F(LayoutCompilerTest, ProcessorEntriesCarryTheRuleOptions) {
    // Byte 4 starts at 0x11; deduplication adds 0x02, balancing 0x04 and the trailer 0x08. The
    // trim index sits in the top three bits: index 3 adds 3 x 32 = 0x60 and gives 0x71, index 6
    // adds 0xC0 and gives 0xd1. Dedup options 3 become 3 x 64 = 0xC0 in byte 5. Rows whose main
    // option is off show that its details are then ignored.
    struct Case {
        const char* what;
        std::function<void(TapRuleOptions&)> options;
        const char* bytes4to7;
    } cases[] = {
        {"no options", nullptr, "11 00 00 00"},
        {"trim 192 is index 3", [](TapRuleOptions& o) { o.trim = 1; o.trimLength = 192; }, "71 00 00 00"},
        {"trim 512 is index 6", [](TapRuleOptions& o) { o.trim = 1; o.trimLength = 512; }, "d1 00 00 00"},
        {"trim 100 is not in the table", [](TapRuleOptions& o) { o.trim = 1; o.trimLength = 100; }, "11 00 00 00"},
        {"trim length without trim", [](TapRuleOptions& o) { o.trimLength = 192; }, "11 00 00 00"},
        {"dedup with its options", [](TapRuleOptions& o) { o.deduplicate = 1; o.dedupOptions = 3; }, "13 c0 00 00"},
        {"dedup options without dedup", [](TapRuleOptions& o) { o.dedupOptions = 3; }, "11 00 00 00"},
        {"balance by packet", [](TapRuleOptions& o) { o.loadBalance = 1; o.loadBalanceFlags = 0xF; }, "15 00 00 00"},
        {"balance by conversation on port and MAC",
         [](TapRuleOptions& o) {
             // Type 1 makes the flags count. In the packet row the type is left alone, and flags
             // of 0xF leave byte 5 at 0.
             o.loadBalance = 1;
             o.loadBalanceType = 1;
             o.loadBalanceFlags = TAP_LB_FLAG_L4PORT | TAP_LB_FLAG_MAC;
         },
         "15 26 00 00"},
        {"conversation type without balancing", [](TapRuleOptions& o) { o.loadBalanceType = 1; o.loadBalanceFlags = 2; },
         "11 00 00 00"},
        {"trailer in the uplink form", [](TapRuleOptions& o) { o.timestamp = 1; o.timestampType = 0; }, "19 00 01 00"},
        {"trailer in the plain form", [](TapRuleOptions& o) { o.timestamp = 1; o.timestampType = 1; }, "19 00 00 00"},
        {"trailer of an unknown form", [](TapRuleOptions& o) { o.timestamp = 1; o.timestampType = 5; }, "19 00 00 00"},
    };
    auto layout = std::make_unique<TapLayout>(MakeLayout("options"));
    int n = 0;
    for (const Case& c : cases) {
        // An empty expression gives all these rules the match-all program, so the entries differ
        // in their options, id and ports and not in their filter.
        uint16_t rule = SaveRule(("rule " + std::to_string(n)).c_str(), "", c.options);
        // The ports wrap after 12 rows, so the row with n = 12 uses ports 1 and 13 again.
        // Connection ids run on from 100 and stay unique.
        AddConnection(*layout, static_cast<uint16_t>(100 + n), rule, 1 + n % 12, 13 + n % 12);
        ++n;
    }
    Image image = Compile(*layout);
    ASSERT_TRUE(image) << error;
    ASSERT_EQ(image->processorCount, n);
    for (int i = 0; i < n; ++i) {
        const CompiledTapProcessor p = Processor(image.get(), i);
        // Read as raw bytes, so the test pins the layout in the image and does not depend on how
        // the structure names its bits.
        const auto* b = reinterpret_cast<const uint8_t*>(&p);
        EXPECT_EQ(p.id, 100 + i) << cases[i].what;
        EXPECT_EQ(p.programRef, COMPILED_PROGRAM_MATCH_ALL) << cases[i].what;
        EXPECT_EQ(Hex(b + 4, 4), cases[i].bytes4to7) << cases[i].what;
        EXPECT_EQ(p.portsSelectIn, 1u << (i % 12)) << cases[i].what;
        EXPECT_EQ(p.portsSelectOut, 1u << (12 + i % 12)) << cases[i].what;
    }
    // An unknown trailer type does not fail the compile. It is encoded like the plain form and
    // leaves this line in the log.
    EXPECT_TRUE(log.waitForText(tavixtest::TextFormat(LAYOUT_MSG_TIMESTAMP_TYPE, static_cast<unsigned char>(5))));
    EXPECT_EQ(image->programCount, 1) << "every empty rule shares the match-all program";
}

TEST_F(LayoutCompilerTest, ProgramsAreSharedByReference) {
    uint32_t web = SaveFilter("web", "tcp port 80");
    std::string var = "${web}";
    uint16_t a = SaveRule("a", var.c_str());
    // Blanks around a lone variable do not matter: this rule gets the same filter reference as
    // rule a.
    uint16_t b = SaveRule("b", ("  " + var + " ").c_str());
    // With more text after the variable the expression is no longer that filter alone, so it is
    // compiled under the rule's own id.
    uint16_t c = SaveRule("c", (var + " and vlan").c_str());
    uint16_t d = SaveRule("d", "udp");
    auto layout = std::make_unique<TapLayout>(MakeLayout("sharing"));
    AddConnection(*layout, 1, d, 1, 13);
    AddConnection(*layout, 2, a, 2, 14);
    AddConnection(*layout, 3, 0, 3, 15);
    AddConnection(*layout, 4, b, 4, 16);
    AddConnection(*layout, 5, c, 5, 17);
    AddConnection(*layout, 6, d, 6, 18);
    // Disabled, so its missing rule 99 is never loaded, and the image has 6 entries for 7
    // connections.
    AddConnection(*layout, 7, 99, 7, 19).enabled = 0;

    Image image = Compile(*layout);
    ASSERT_TRUE(image) << error;
    ASSERT_EQ(image->processorCount, 6);
    // A program taken straight from a filter is referred to by the filter's id with a marker bit,
    // which keeps it apart from a rule with the same number.
    const uint16_t filterRef = static_cast<uint16_t>(COMPILED_PROGRAM_FILTER | web);
    const uint16_t refs[] = {d, filterRef, COMPILED_PROGRAM_MATCH_ALL, filterRef, c, d};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(Processor(image.get(), i).programRef, refs[i]) << i;

    // The programs follow the 96 bytes of port entries and six processor entries of 16 bytes, so
    // they start at 192.
    EXPECT_EQ(image->programSectionOffset, 96 + 16 * 6);
    auto programs = Programs(image.get());
    ASSERT_EQ(programs.size(), 4u);
    // Programs appear in the order in which the connections first use them: d, the filter,
    // match-all, then c. The second uses by connections 4 and 6 add no record.
    struct Expected {
        uint16_t ref;
        const char* text;
    } expected[] = {{d, "udp"}, {filterRef, "tcp port 80"}, {COMPILED_PROGRAM_MATCH_ALL, ""},
                    {c, "tcp port 80 and vlan"}};
    uint32_t end = image->programSectionOffset;
    for (size_t i = 0; i < programs.size(); ++i) {
        const CompiledFilterProgram* p = programs[i];
        const auto* array = reinterpret_cast<const HwFilterArray*>(p->array);
        EXPECT_EQ(p->programRef, expected[i].ref) << i;
        // A record is 4 bytes of length and reference, then the array, then 20 zero bytes, which
        // together add 24 to the array's used bytes.
        EXPECT_EQ(p->recordLength, array->usedBytes + 24) << i;
        EXPECT_EQ(Hex(array, array->usedBytes), ExpectedArray(expected[i].text)) << expected[i].text;
        EXPECT_EQ(Hex(p->array + array->usedBytes, 20), Hex(std::string(20, '\0').data(), 20)) << i;
        end += p->recordLength;
    }
    // end counts from data, so the full size adds the 58 header bytes and the 2 closing bytes.
    EXPECT_EQ(image->size, end + 60);
    EXPECT_EQ(CheckCompiledTapLayout(image.get(), nullptr, 0), 1);
}

// The cost of a program is its node count, charged once per connection to
// every port that feeds that connection.
TEST_F(LayoutCompilerTest, FilterUnitsAreChargedPerConnection) {
    TapCapabilities caps = BoardCaps();
    // All three connections share one match-all program of a single unit. Ports 3 and 7 feed two
    // connections each and need 2 units, while port 5 feeds one and fits. Sharing the program in
    // the image does not lower the charge.
    caps.filterUnitsPerPort = 1;
    auto layout = std::make_unique<TapLayout>(MakeLayout("capacity"));
    AddConnection(*layout, 1, 0, 3, 13).portsSelectIn |= 1u << 6;  // ports 3 and 7
    AddConnection(*layout, 2, 0, 3, 14).portsSelectIn |= 1u << 6;
    AddConnection(*layout, 3, 0, 5, 15);
    EXPECT_FALSE(Compile(*layout, caps));
    // The first port over the limit opens the message and later ones are appended in port order.
    EXPECT_EQ(error, tavixtest::TextFormat(LAYOUT_MSG_CAPACITY_FIRST, 3) + tavixtest::TextFormat(LAYOUT_MSG_CAPACITY_NEXT, 7));

    // With 2 units, ports 3 and 7 are exactly full, which is still allowed.
    caps.filterUnitsPerPort = 2;
    EXPECT_TRUE(Compile(*layout, caps)) << error;
}

TEST_F(LayoutCompilerTest, EveryPortOverCapacityIsListed) {
    TapCapabilities caps = BoardCaps();
    caps.filterUnitsPerPort = 1;
    auto layout = std::make_unique<TapLayout>(MakeLayout("all ports"));
    // Bits 0 to 23 select all 24 ports as inputs, so two connections put 2 units on every port
    // against a limit of 1.
    AddConnection(*layout, 1, 0).portsSelectIn = 0x00FFFFFF;
    AddConnection(*layout, 2, 0).portsSelectIn = 0x00FFFFFF;
    EXPECT_FALSE(Compile(*layout, caps));
    std::string all = tavixtest::TextFormat(LAYOUT_MSG_CAPACITY_FIRST, 1);
    for (int port = 2; port <= 24; ++port) all += tavixtest::TextFormat(LAYOUT_MSG_CAPACITY_NEXT, port);
    // The context's error buffer must have room for all 24 port numbers, since a shortened list
    // would not match.
    EXPECT_EQ(error, all);
}

TEST_F(LayoutCompilerTest, FailuresNameWhatIsMissing) {
    // The save accepts a variable that names no filter; the gap shows up when the layout is
    // compiled.
    uint16_t undefinedVar = SaveRule("dangling", "${nobody} or tcp");
    // A filter that is listed by name but whose whole record does not load
    // (its expression is not terminated): the expansion fails without a
    // message of its own.
    uint32_t broken = SaveFilter("broken", "udp");
    {
        TapFilter damaged = tavixtest::MakeFilter("broken", "udp");
        // Keeping the id and name of the good filter makes the file written below replace it, and
        // the variable still resolves to this id.
        damaged.id = broken;
        memset(damaged.expression, 'u', sizeof damaged.expression);
        std::string path = root.path("/var/hwconfig/filters/" + std::to_string(broken));
        // Written with the file routine directly, not through SaveTapFilter, so the damaged record
        // reaches the store as it is.
        ASSERT_EQ(FileIoWriteData(path.c_str(), TAP_FILE_VERSION, TAP_RECORD_FILTER, &damaged), 1);
        uint32_t id = 0;
        // These two checks establish the state the last row needs: the name is still found, but
        // the record behind it does not load.
        ASSERT_EQ(FilterNameToID("broken", &id), 1);
        ASSERT_EQ(LoadTapFilter(id, &damaged, nullptr), 0);
    }
    uint16_t unloadable = SaveRule("unloadable", "${broken} or tcp");
    struct Case {
        const char* what;
        uint16_t ruleId;
        std::string message;
    } cases[] = {
        {"a rule that is not saved", 42, tavixtest::TextFormat(LAYOUT_MSG_LOAD_RULE, static_cast<unsigned short>(42))},
        {"a filter variable without its filter", undefinedVar, "filter name (nobody) is not defined"},
        {"a filter variable whose filter does not load", unloadable,
         tavixtest::TextFormat(LAYOUT_MSG_PROGRAM_FAILED, static_cast<unsigned>(unloadable))},
    };
    for (const Case& c : cases) {
        auto layout = std::make_unique<TapLayout>(MakeLayout("missing"));
        // The first connection compiles without trouble, so the failure comes when part of the
        // work is done, and Compile checks that no image is returned even then.
        AddConnection(*layout, 1, 0);
        AddConnection(*layout, 2, c.ruleId);
        EXPECT_FALSE(Compile(*layout)) << c.what;
        EXPECT_EQ(error, c.message) << c.what;
    }
}

// A rule file put there by hand under an id that no save gives: it is not
// loaded, listed or compiled (its id would be read as the match-all program
// or as a filter's program).
TEST_F(LayoutCompilerTest, RuleIdsBeyondTheImagesReachAreNotLoaded) {
    for (uint32_t id : {0x4000u, 0x8005u}) {
        TapRule rule = MakeRule("handmade", "tcp port 80");
        // The id is set by hand and the file is named after it, as no call to SaveTapRule is
        // involved.
        rule.id = id;
        std::string path = root.path("/var/hwconfig/rules/" + std::to_string(id));
        ASSERT_EQ(FileIoWriteData(path.c_str(), TAP_FILE_VERSION, TAP_RECORD_RULE, &rule), 1);
        TapRule loaded;
        EXPECT_EQ(LoadTapRule(id, &loaded, nullptr), 0) << id;
        auto list = std::make_unique<TapRuleList>();
        ASSERT_EQ(LoadTapRuleList(list.get()), 1);
        // The store holds no other rule, so a count of 0 means that the file was passed over in
        // the listing.
        EXPECT_EQ(list->count, 0) << id;
        auto layout = std::make_unique<TapLayout>(MakeLayout("handmade"));
        AddConnection(*layout, 1, static_cast<uint16_t>(id));
        EXPECT_FALSE(Compile(*layout)) << id;
        // The compiler reports that the rule does not load; the rule-id message of
        // ValidateTapLayout does not appear here.
        EXPECT_EQ(error, tavixtest::TextFormat(LAYOUT_MSG_LOAD_RULE, static_cast<unsigned short>(id))) << id;
        // Removed so that the next id again starts from a store without rules.
        ASSERT_EQ(unlink(path.c_str()), 0);
    }
}

TEST_F(LayoutCompilerTest, EntryPointsRefuseWhatTheyCannotCompile) {
    TapCapabilities caps = BoardCaps();
    auto ctx = std::make_unique<TapLayoutCompileContext>();
    auto layout = std::make_unique<TapLayout>(MakeLayout("saved"));
    ASSERT_EQ(SaveTapLayout(layout.get()), 1);

    struct Case {
        const char* what;
        std::function<int()> call;
        std::string message;
    } cases[] = {
        {"no layout", [&] { return CompileTapLayout(nullptr, &caps, ctx.get()); }, LAYOUT_MSG_INVALID_LAYOUT},
        {"no capabilities", [&] { return CompileTapLayout(layout.get(), nullptr, ctx.get()); },
         LAYOUT_MSG_INVALID_PARAMETER},
        {"capabilities with no block size",
         [&] {
             // A copy is damaged because the rows that follow still use caps.
             TapCapabilities bad = caps;
             bad.portBlockSize = 0;
             return CompileTapLayout(layout.get(), &bad, ctx.get());
         },
         LAYOUT_MSG_CAPS_NO_BLOCK},
        {"id 0", [&] { return CompileTapLayoutById(0, &caps, ctx.get()); }, LAYOUT_MSG_INVALID_LAYOUT_ID},
        {"an id not saved", [&] { return CompileTapLayoutById(5, &caps, ctx.get()); },
         tavixtest::TextFormat(LAYOUT_MSG_LOAD_LAYOUT_ID, 5u)},
        {"no name", [&] { return CompileTapLayoutByName(nullptr, &caps, ctx.get()); }, LAYOUT_MSG_INVALID_LAYOUT_NAME},
        {"an empty name", [&] { return CompileTapLayoutByName("", &caps, ctx.get()); }, LAYOUT_MSG_INVALID_LAYOUT_NAME},
        {"a name not saved", [&] { return CompileTapLayoutByName("nope", &caps, ctx.get()); },
         tavixtest::TextFormat(LAYOUT_MSG_LOAD_LAYOUT_NAME, "nope")},
    };
    for (const Case& c : cases) {
        // Fills the result pointer and the text with rubbish, so each entry point has to clear the
        // one and write the other itself. It also means that an entry point may not free whatever
        // result it finds in the context.
        memset(ctx.get(), 0x5A, sizeof *ctx);
        EXPECT_EQ(c.call(), 0) << c.what;
        EXPECT_EQ(ctx->result, nullptr) << c.what;
        EXPECT_EQ(std::string(ctx->errorText), c.message) << c.what;
    }
    // Without a context there is nowhere to put a message or an image, so the return value is all
    // the caller gets.
    EXPECT_EQ(CompileTapLayout(layout.get(), &caps, nullptr), 0);

    EXPECT_EQ(CompileTapLayoutById(layout->id, &caps, ctx.get()), 1);
    EXPECT_EQ(ctx->result->layoutId, layout->id);
    // Freed before the context is used again, because the next compile overwrites the pointer.
    FreeCompiledTapLayout(ctx->result);
    EXPECT_EQ(CompileTapLayoutByName("saved", &caps, ctx.get()), 1);
    EXPECT_STREQ(ctx->result->layoutName, "saved");
    FreeCompiledTapLayout(ctx->result);
}

// ---- The structural check of an image from a file -----------------------

TEST_F(LayoutCompilerTest, DamagedImagesAreRefused) {
    uint16_t r1 = SaveRule("one", "tcp");
    uint16_t r2 = SaveRule("two", "udp");
    auto layout = std::make_unique<TapLayout>(MakeLayout("checked"));
    AddConnection(*layout, 1, r1);
    AddConnection(*layout, 2, r2);
    Image good = Compile(*layout);
    ASSERT_TRUE(good) << error;
    // The rows that change the program count to 1 or 3 rely on there being exactly two records.
    ASSERT_EQ(good->programCount, 2);
    const uint32_t size = good->size;
    // The header's 58 bytes come first, then the offset into data: with two connections the offset
    // is 96 + 2 x 16 = 128, so the first record starts at byte 186.
    const uint32_t firstRecord = 58 + good->programSectionOffset;

    // Each row changes one field of a good image. 155 is one byte below the smallest image of 156.
    // The bytes 0xFF and 0x7F, low byte first, give a record length of 32767, and the last row
    // raises the array's own byte count while the record's length stays the same.
    struct Case {
        const char* what;
        std::function<void(uint8_t*, CompiledTapLayout*)> damage;
    } cases[] = {
        {"size word below header and ports", [](uint8_t*, CompiledTapLayout* i) { i->size = 155; }},
        {"size word beyond the largest image", [](uint8_t*, CompiledTapLayout* i) { i->size = 131073; }},
        {"size word short of the programs", [](uint8_t*, CompiledTapLayout* i) { i->size -= 4; }},
        {"size word past the programs", [](uint8_t*, CompiledTapLayout* i) { i->size += 4; }},
        {"version 2", [](uint8_t*, CompiledTapLayout* i) { i->version = 2; }},
        {"port entries of 8 bytes", [](uint8_t*, CompiledTapLayout* i) { i->portEntrySize = 8; }},
        {"processor section moved", [](uint8_t*, CompiledTapLayout* i) { i->processorSectionOffset = 100; }},
        {"processor count without its entries", [](uint8_t*, CompiledTapLayout* i) { i->processorCount = 3; }},
        {"program count beyond the records", [](uint8_t*, CompiledTapLayout* i) { i->programCount = 3; }},
        {"program count short of the records", [](uint8_t*, CompiledTapLayout* i) { i->programCount = 1; }},
        {"record length 0", [=](uint8_t* b, CompiledTapLayout*) { b[firstRecord] = b[firstRecord + 1] = 0; }},
        {"record length past the end",
         [=](uint8_t* b, CompiledTapLayout*) { b[firstRecord] = 0xFF; b[firstRecord + 1] = 0x7F; }},
        {"array longer than its record", [=](uint8_t* b, CompiledTapLayout*) { b[firstRecord + 4 + 4] += 2; }},
    };
    for (const Case& c : cases) {
        // A new copy for each row, with 8 spare bytes, so that the row which adds 4 to the size
        // word still describes memory inside the buffer.
        std::vector<uint8_t> bytes(size + 8, 0);
        memcpy(bytes.data(), good.get(), size);
        auto* image = reinterpret_cast<CompiledTapLayout*>(bytes.data());
        c.damage(bytes.data(), image);
        char text[256] = {};
        EXPECT_EQ(CheckCompiledTapLayout(image, text, sizeof text), 0) << c.what;
        // Any text will do: the test asks for a reason without fixing its wording.
        EXPECT_NE(text[0], '\0') << c.what;
    }
}

}  // namespace
