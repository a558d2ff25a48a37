// Token rules, the scanner's stack and messages, keyword lookups, the number
// reader and the parser's reference-counted set-up.
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <string>

#include "bpf_test_util.h"
#include "filter/bpf_messages.h"
#include "tavix.h"

namespace {

using tavix::bpfmsg::kExpectedSymbol;
using tavix::bpfmsg::kSymbolTooLarge;
using tavix::bpfmsg::kUnexpectedToken;

using bpftest::Format;

// Runs expression texts through the scanner and compares token ids, texts and messages with
// expected strings, then checks a hand-made symbol set, the keyword lookups, the number reader and
// the parser's set-up count. Scan drives tavix::ScanToken to the end or the first failure and
// folds the result into one string, so a whole scan is a single comparison. The fixture pairs
// BPFParserInit with BPFParserCleanup, and its scanners live inside that pair. Tests outside it
// that need the parser make the pair themselves and must bring the count back to zero, because
// others check behaviour before any set-up.
class ScannerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(BPFParserInit(nullptr), 1); }
    void TearDown() override { BPFParserCleanup(); }

    // Every token of text as "id[text]", then the scanner's error if any.
    static std::string Scan(const char* text, bool plain = false) {
        Scanner* s = SymbolSetCreateScanner(tavix::CurrentSymbols(), text);
        std::string out;
        ScannerToken t;
        for (;;) {
            // With plain set the scanner takes no shortcut and matches by the regular expressions;
            // otherwise the first-character skipping and the hand-written matchers are in use.
            int id = tavix::ScanToken(s, &t, plain);
            if (id == BPF_TOK_END) break;
            if (!out.empty()) out += ' ';
            out += std::to_string(id) + "[" + t.text + "]";
            // A failed token is appended before the loop stops: "hostname" gives "1000[host]
            // -1[]", and the message for the rest, "name", follows the slash.
            if (id == BPF_TOK_NONE) break;
        }
        // Read even after a scan that reached the end, because a token that was too long is both
        // returned and reported.
        if (const char* e = ScannerError(s)) out += std::string(" / ") + e;
        ScannerFree(s);
        return out;
    }
};

TEST_F(ScannerTest, OrderedRulesCutTheseTokens) {
    struct Case {
        const char* text;
        const char* tokens;
    } cases[] = {
        // Phrases keep their trailing white space; the word boundary of the
        // protocol alternation keeps icmp out of icmp6.
        {"ip6 proto icmp6", "1015[ip6 proto ] 1017[icmp6]"},
        {"ip proto \\tcp", "1014[ip proto \\] 1002[tcp]"},
        {"ether  proto\t0x0806", "1013[ether  proto\t] 1003[0x0806]"},
        {"ip proto igmp", "1014[ip proto ] 1017[igmp]"},
        {"tcp[13] & 0x02 != 0", "1032[tcp[13]] 1033[&] 1003[0x02] 1029[!=] 1003[0]"},
        {"tcp [ 13 : 1 ]", "1032[tcp [ 13 : 1 ]]"},
        {"udpdata[0x10:4]", "1032[udpdata[0x10:4]]"},
        {"tcp.flags.syn=1", "1030[tcp.flags.syn] 1029[=] 1003[1]"},
        {"tcp[flags]", "1031[tcp[flags]]"},
        {"ip.proto", "1030[ip.proto]"},
        // A bracket expression holds the backslash as an ordinary character.
        {"ip.a\\b tcp[ a\\b ]", "1030[ip.a\\b] 1031[tcp[ a\\b ]]"},
        {"1:2:3:4:5:6:7:: ::1.2.3.4 1::2:3.4.5.6/64", "1009[1:2:3:4:5:6:7::] 1009[::1.2.3.4] 1011[1::2:3.4.5.6/64]"},
        {"ip proto 6", "1014[ip proto ] 1003[6]"},
        {"00:11:22:33:44:55", "1007[00:11:22:33:44:55]"},
        {"fe80::1", "1009[fe80::1]"},
        {"2001:db8::/32", "1011[2001:db8::/32]"},
        {"::ffff:10.1.2.3", "1009[::ffff:10.1.2.3]"},
        {"10.0.0.0 mask 255.0.0.0", "1010[10.0.0.0 mask 255.0.0.0]"},
        {"10.0.0.0/8 10.1/16 10.1.2/24", "1010[10.0.0.0/8] 1010[10.1/16] 1010[10.1.2/24]"},
        {"10.1 10.1.2 10.1.2.3", "1010[10.1] 1010[10.1.2] 1008[10.1.2.3]"},
        {"src or dst", "1001[src or dst]"},
        {"dst and src", "1001[dst and src]"},
        {"src  and dst", "1001[src  and dst]"},
        {"src and host", "1001[src] 1005[and] 1000[host]"},
        {"portrange 1-1024", "1000[portrange] 1003[1] 45[-] 1003[1024]"},
        {"hostrange 10.0.0.1-10.0.0.9", "1000[hostrange] 1008[10.0.0.1] 45[-] 1008[10.0.0.9]"},
        {"hostname", "1000[host] -1[] / Unexpected token: name"},
        {"HOST", "-1[] / Unexpected token: HOST"},
        {"(a)", "40[(] -1[] / Unexpected token: a)"},
        {"\\", "92[\\]"},
        {"|| or && and & ! not", "1004[||] 1004[or] 1005[&&] 1005[and] 1033[&] 1006[!] 1006[not]"},
        {">= <= != < > == =", "1029[>=] 1029[<=] 1029[!=] 1029[<] 1029[>] 1029[==] 1029[=]"},
        {"less greater len error", "1025[less] 1026[greater] 1039[len] 1027[error]"},
        {"error toosmall crc", "1027[error] 1028[toosmall] 1028[crc]"},
        {"broadcast multicast", "1018[broadcast] 1019[multicast]"},
        {"ether broadcast ip multicast ip6 multicast ether multicast ip broadcast",
         "1020[ether broadcast] 1023[ip multicast] 1024[ip6 multicast] 1021[ether multicast] 1022[ip broadcast]"},
        {"vlan mpls", "1035[vlan] 1036[mpls]"},
        {"${ web servers }", "1034[${ web servers }]"},
        {"${a\tb}", "1034[${a\tb}]"},
        {"${1a}", "-1[] / Unexpected token: ${1a}"},
        {"x'00 50' c'a\\'b'", "1040[x'00 50'] 1041[c'a\\'b']"},
        {"x'0050'", "-1[] / Unexpected token: x'0050'"},
        {"c''", "-1[] / Unexpected token: c''"},
        {"arp rarp ether sctp icmp udp", "1002[arp] 1002[rarp] 1002[ether] 1002[sctp] 1002[icmp] 1002[udp]"},
        {"tcpdata", "-1[] / Unexpected token: tcpdata"},
        {"0x1F 077", "1003[0x1F] 1003[077]"},
        {"   \t\n ", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(Scan(c.text), c.tokens) << c.text;
}

// All 300 digits form one match. The token keeps its id and its first 256 characters, and the
// message gives the full length. The scanner still moves past the whole match: had it moved 256
// characters, a second token of 44 sevens would appear in the result.
TEST_F(ScannerTest, LongTokensAreCutAndReported) {
    std::string digits(300, '7');
    std::string want = "1003[" + std::string(256, '7') + "] / " + Format(kSymbolTooLarge, 300u);
    EXPECT_EQ(Scan(digits.c_str()), want);
}

TEST_F(ScannerTest, FirstCharacterSkippingCutsTheSameTokens) {
    // The fuzz target checks this on arbitrary input; here a fixed sample of
    // every kind of token and every first character.
    std::string all;
    // Starts at 1 because a zero byte would end the text. The tail "x1:2" gives the first
    // character a letter, digits and a colon to run on into.
    for (int c = 1; c < 256; ++c) {
        char text[8] = {static_cast<char>(c), 'x', '1', ':', '2', '\0'};
        EXPECT_EQ(Scan(text, true), Scan(text, false)) << c;
        all += text;
        all += ' ';
    }
    const char* samples[] = {"ip6 proto icmp6 and tcp[13:1] & 0x02 != 0 or ${ a b } and not vlan 10",
                             "fe80::1 00:11:22:33:44:55 10.0.0.0 mask 255.0.0.0 x'01 02' c'a\\'b'",
                             "src or dst hostport 10.0.0.1-10.0.0.2 80-90 ether multicast error crc"};
    for (const char* s : samples) EXPECT_EQ(Scan(s, true), Scan(s, false)) << s;
}

TEST_F(ScannerTest, HandMatchersAgreeWithTheRulesOnRandomText) {
    // The hand-written matchers against the regular expressions, on texts
    // drawn from the characters where the rules overlap most: addresses and
    // nets of both families, numbers, arrays, accessors and keywords.
    const char* pieces[] = {"0", "1", "9", "25", "255", "256", "a", "f", "F", "g", "x", ":", "::", ".", "/", " ",
                            "\t", "\\", "'", "\"", "c'", "x'", "${", "}", "[", "]", "mask", "tcp", "ip", "ip6",
                            "icmp6", "src", "and", "or", "dst", "proto", "data", "_", "-", "ffff", "db8"};
    uint32_t seed = 1024;
    // A linear congruential generator with a fixed seed, so a failure can be repeated. Unsigned
    // arithmetic wraps at 32 bits, the comma operator stores the new seed first, and the result is
    // bits 16 to 30, a value from 0 to 32767. The low bits of such a generator repeat in short
    // cycles and are dropped.
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
    for (int n = 0; n < 20000; ++n) {
        std::string text;
        // Joins 1 to 12 pieces with no separator, so neighbours can merge into new tokens: "ip",
        // "." and "proto" become the accessor "ip.proto".
        for (int k = static_cast<int>(next() % 12) + 1; k > 0; --k) text += pieces[next() % std::size(pieces)];
        ASSERT_EQ(Scan(text.c_str(), true), Scan(text.c_str(), false)) << text;
    }
}

TEST_F(ScannerTest, StackPeeksPushesAndPops) {
    Scanner* s = SymbolSetCreateScanner(tavix::CurrentSymbols(), "host 10.0.0.1");
    ScannerToken t, host;
    EXPECT_EQ(ScannerPeek(s, &t), BPF_TOK_TYPE);
    EXPECT_EQ(ScannerPeek(s, nullptr), BPF_TOK_TYPE);
    // A refused token is left for the next call, and t is overwritten with an empty BPF_TOK_NONE
    // token instead of keeping the peeked "host".
    EXPECT_EQ(ScannerAccept(s, &t, BPF_TOK_NUMBER), 0);
    EXPECT_EQ(t.id, BPF_TOK_NONE);
    EXPECT_STREQ(t.text, "");
    EXPECT_EQ(ScannerAcceptN(s, &host, 2, BPF_TOK_NUMBER, BPF_TOK_TYPE), 1);
    EXPECT_STREQ(host.text, "host");
    EXPECT_EQ(ScannerPop(s, &t), BPF_TOK_IPADDR);
    EXPECT_EQ(ScannerPush(s, &t), 1);
    // The address went in first and host second, so host comes out first and the order of the text
    // is restored.
    EXPECT_EQ(ScannerPush(s, &host), 1);
    EXPECT_EQ(ScannerPop(s, &t), BPF_TOK_TYPE);
    EXPECT_EQ(ScannerPop(s, &t), BPF_TOK_IPADDR);
    // Both earlier pushes have been popped, so the stack is empty and takes exactly
    // SCANNER_STACK_SIZE tokens.
    for (int i = 0; i < SCANNER_STACK_SIZE; ++i) EXPECT_EQ(ScannerPush(s, &host), 1);
    ScannerToken other = {BPF_TOK_NUMBER, "1"};
    EXPECT_EQ(ScannerPush(s, &other), 0);  // an eleventh push changes nothing
    EXPECT_EQ(ScannerPeek(s, &t), BPF_TOK_TYPE);
    EXPECT_EQ(ScannerPush(nullptr, &other), 0);
    EXPECT_EQ(ScannerPush(s, nullptr), 0);
    ScannerFree(s);
}

// ScannerExpect words its message by what was expected: for BPF_TOK_END it quotes the text found,
// for the other ids here it names the id wanted, such as 41 for ")". The quoted text is the word
// up to the white space and not the token: "ip proto tcp" reports "ip", although the token there
// would be "ip proto ".
TEST_F(ScannerTest, ExpectRecordsItsMessages) {
    struct Case {
        const char* text;
        int32_t first;   // accepted first
        int32_t expect;  // then expected
        std::string message;
    } cases[] = {
        {"host 1.2.3.4 )", BPF_TOK_TYPE, BPF_TOK_IPADDR, ""},
        {"( host", BPF_TOK_LPAREN, BPF_TOK_RPAREN, Format(kExpectedSymbol, 41)},
        // The scanner's "Unexpected token" is replaced by the newer message.
        {"less x", BPF_TOK_LESS, BPF_TOK_NUMBER, Format(kExpectedSymbol, 1003)},
        {"less", BPF_TOK_LESS, BPF_TOK_NUMBER, Format(kExpectedSymbol, 1003)},
        {") and more", BPF_TOK_NONE, BPF_TOK_END, Format(kUnexpectedToken, ")")},
        {"ip proto tcp", BPF_TOK_NONE, BPF_TOK_END, Format(kUnexpectedToken, "ip")},
        {"%% foo", BPF_TOK_NONE, BPF_TOK_END, Format(kUnexpectedToken, "%%")},
    };
    for (const auto& c : cases) {
        Scanner* s = SymbolSetCreateScanner(tavix::CurrentSymbols(), c.text);
        ScannerToken t;
        if (c.first != BPF_TOK_NONE) {
            ASSERT_EQ(ScannerAccept(s, &t, c.first), 1) << c.text;
        }
        ScannerExpect(s, &t, c.expect);
        EXPECT_EQ(ScannerError(s) ? ScannerError(s) : "", c.message) << c.text;
        ScannerFree(s);
    }
    // The unexpected word is at most 79 characters long.
    std::string junk(100, '%');
    Scanner* s = SymbolSetCreateScanner(tavix::CurrentSymbols(), junk.c_str());
    ScannerToken t;
    EXPECT_EQ(ScannerNext(s, &t), BPF_TOK_NONE);
    EXPECT_EQ(ScannerError(s), Format(kUnexpectedToken, std::string(79, '%').c_str()));
    // Passed through "%s" because the second argument is a format. The 400 characters are cut to
    // 255, or 256 bytes with the terminating zero.
    ScannerSetError(s, "%s", std::string(400, 'e').c_str());
    EXPECT_EQ(strlen(ScannerError(s)), 255u);
    ScannerFree(s);
}

TEST(SymbolSet, RulesAreAnchoredOrderedAndRefusedWhenBad) {
    // The caller owns the block: SymbolSetInit sets it up in place, and SymbolSetDestroy leaves
    // the block itself to free(). The scanner is freed before the set it was created from.
    auto* set = static_cast<SymbolSet*>(malloc(SymbolSetGetSize()));
    ASSERT_EQ(SymbolSetInit(set), 1);
    EXPECT_EQ(SymbolSetAddRule(set, 7, "[a-z]+"), 1);
    EXPECT_EQ(SymbolSetAddRule(set, 8, "abc"), 1);  // never wins: rule 7 comes first
    EXPECT_EQ(SymbolSetAddRule(set, BPF_TOK_RULE_SPACE, "\\s+"), 1);
    // A pattern that does not compile is refused, as is one of SYMBOL_MAX_PATTERN characters,
    // while one character less is accepted. The refusals leave the set usable.
    EXPECT_EQ(SymbolSetAddRule(set, 9, "(unclosed"), 0);
    EXPECT_EQ(SymbolSetAddRule(set, 9, std::string(SYMBOL_MAX_PATTERN, 'a').c_str()), 0);
    EXPECT_EQ(SymbolSetAddRule(set, 9, std::string(SYMBOL_MAX_PATTERN - 1, 'a').c_str()), 1);
    EXPECT_EQ(SymbolSetAddRule(nullptr, 9, "a"), 0);
    Scanner* s = SymbolSetCreateScanner(set, "abc 12");
    ScannerToken t;
    EXPECT_EQ(ScannerNext(s, &t), 7);
    EXPECT_STREQ(t.text, "abc");
    EXPECT_EQ(ScannerNext(s, &t), BPF_TOK_NONE);  // "12": "^" keeps [a-z]+ from matching later on
    ScannerFree(s);
    SymbolSetDestroy(set);
    SymbolSetDestroy(nullptr);
    free(set);
}

// The lookups answer 0 for an unknown word and compare case, so "TCP" is not found. They are
// called here without BPFParserInit, which GetDirFlag would need.
TEST(Keywords, LookupsAndOrdering) {
    EXPECT_EQ(GetProtoFlag("sctpdata"), BPF_PROTO_SCTPDATA);
    EXPECT_EQ(GetProtoFlag("TCP"), 0u);
    EXPECT_EQ(GetErrorFlag("toosmall"), BPF_ERROR_TOOSMALL);
    EXPECT_EQ(GetErrorFlag("error"), 0u);
    EXPECT_EQ(GetBPFType("netport"), BPF_PRIM_NETPORT);
    EXPECT_EQ(GetBPFType("less"), 0);
    EXPECT_EQ(GetRelOp("=="), BPF_RELOP_EQ);
    EXPECT_EQ(GetRelOp(">="), BPF_RELOP_GE);
    EXPECT_EQ(GetRelOp("=>"), 0);
    EXPECT_EQ(MapBPFValueType(BPF_TOK_IPPROTO_NAME), BPF_VAL_PROTO_NAME);
    EXPECT_EQ(MapBPFValueType(BPF_TOK_IP6NET), BPF_VAL_IP6NET);
    EXPECT_EQ(MapBPFValueType(BPF_TOK_FILTERVAR), BPF_VAL_FILTER_VAR);
    EXPECT_EQ(MapBPFValueType(BPF_TOK_TYPE), BPF_VAL_NUMBER);
    EXPECT_EQ(IsProtoName("rarp"), 1);
    EXPECT_EQ(IsProtoName("tcpdata"), 0);
    EXPECT_EQ(IsIpProtoName("vrrp"), 1);
    EXPECT_EQ(IsEtherProtoName("tcp"), 0);
    // Longer strings sort first, and equal lengths sort alphabetically: "ether" goes before "icmp"
    // by length, "arp" before "ip6" by letter.
    EXPECT_LT(ReverseStrCmp("ether", "icmp"), 0);
    EXPECT_LT(ReverseStrCmp("arp", "ip6"), 0);
    EXPECT_GT(ReverseStrCmp("ip", "tcp"), 0);
    EXPECT_EQ(ReverseStrCmp("ip", "ip"), 0);

    const char* words[] = {"b", "ccc", "a", "dd"};
    char buf[64];
    EXPECT_EQ(RegexFromList(buf, sizeof buf, words, 4), 1);
    EXPECT_STREQ(buf, "(ccc|dd|a|b)\\b");
    // The pattern above has 14 characters and needs 15 bytes with its zero, so a buffer of 8 is
    // refused.
    EXPECT_EQ(RegexFromList(buf, 8, words, 4), 0);
}

TEST(Keywords, ParserInitSortsTheListsLongestFirst) {
    ASSERT_EQ(BPFParserInit(nullptr), 1);
    auto join = [](const char** list, int count) {
        std::string out;
        for (int i = 0; i < count; ++i) out += std::string(i ? " " : "") + list[i];
        return out;
    };
    EXPECT_EQ(join(g_pszProtoList, g_nProtoListLen), "ether icmp rarp sctp arp ip6 tcp udp ip");
    EXPECT_EQ(join(g_pszAccProtoList, g_nAccProtoListLen),
              "sctpdata tcpdata udpdata ether icmp rarp sctp arp ip6 tcp udp ip");
    EXPECT_EQ(join(g_pszErrorList, g_nErrorListLen), "toosmall toobig crc");
    EXPECT_EQ(join(g_pszIpProtoList, g_nIpProtoListLen), "icmp6 icmp igmp igrp sctp vrrp esp pim tcp udp ah");
    EXPECT_EQ(join(g_pszEthProtoList, g_nEthProtoListLen), "rarp arp ip6 ip");
    BPFParserCleanup();
}

TEST(Keywords, DirectionsNeedTheParser) {
    // Zero here means that the parser is not set up, not that the word is unknown; the same call
    // succeeds after BPFParserInit. The check needs earlier tests to have undone their own set-up.
    EXPECT_EQ(GetDirFlag("src"), 0u);
    ASSERT_EQ(BPFParserInit(nullptr), 1);
    EXPECT_EQ(GetDirFlag("src"), BPF_DIR_SRC);
    EXPECT_EQ(GetDirFlag("dst"), BPF_DIR_DST);
    EXPECT_EQ(GetDirFlag("src and dst"), BPF_DIR_SRC_AND_DST);
    EXPECT_EQ(GetDirFlag("dst and src"), BPF_DIR_SRC_AND_DST);
    EXPECT_EQ(GetDirFlag("src or dst"), BPF_DIR_SRC_OR_DST);
    EXPECT_EQ(GetDirFlag("dst or src"), BPF_DIR_SRC_OR_DST);
    EXPECT_EQ(GetDirFlag("host"), 0u);
    BPFParserCleanup();
}

TEST(StrToUInt32, ReadsDecimalAndHexWithin32Bits) {
    struct Case {
        const char* text;
        bool ok;
        uint32_t value;
    } cases[] = {
        {"80", true, 80},
        {"0x1F", true, 31},
        {"0X1f", true, 31},
        {"4294967295", true, 4294967295u},
        {"0xFFFFFFFF", true, 4294967295u},
        {"4294967296", false, 0},
        {"4294967376", false, 0},  // not 80: a 64-bit strtoul never reports this
        {"0x100000000", false, 0},
        {"99999999999999999999999", false, 0},
        {"007", true, 7},
        {"1 ", true, 1},
        {"", false, 0},
        {"0x", false, 0},
        {"-1", false, 0},
    };
    for (const auto& c : cases) {
        uint32_t v = 12345;
        EXPECT_EQ(tavix::StrToUInt32(c.text, &v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

// The count goes from 0 to 2, down to 1 and 0, and then to 1 and 0 again: parsing works while it
// is above zero.
TEST(ParserInit, IsReferenceCounted) {
    char err[64] = "untouched";
    EXPECT_EQ(ParseBPF("tcp", sizeof err, err), nullptr);
    EXPECT_STREQ(err, "untouched");
    BPFParserCleanup();  // below zero: nothing
    ASSERT_EQ(BPFParserInit(nullptr), 1);
    ASSERT_EQ(BPFParserInit(nullptr), 1);
    BPFParserCleanup();
    BPFNode* tree = ParseBPF("tcp", sizeof err, err);
    EXPECT_NE(tree, nullptr);
    FreeBPFTree(tree);
    BPFParserCleanup();
    strcpy(err, "untouched");
    EXPECT_EQ(ParseBPF("tcp", sizeof err, err), nullptr);
    EXPECT_STREQ(err, "untouched");
    // A cleanup at zero must not take the count below it, or the next BPFParserInit would only
    // bring it back to zero.
    BPFParserCleanup();
    ASSERT_EQ(BPFParserInit(nullptr), 1);  // builds again after the last cleanup
    tree = ParseBPF("tcp", sizeof err, err);
    EXPECT_NE(tree, nullptr);
    FreeBPFTree(tree);
    BPFParserCleanup();
}

}  // namespace

namespace {

// A program may run in a UTF-8 locale, where \s and the bracket expressions
// can match more than in the C locale; the shortcut must still agree.
TEST(ScannerLocale, ShortcutAgreesInAUtf8Locale) {
    if (setlocale(LC_ALL, "C.UTF-8") == nullptr) GTEST_SKIP() << "no C.UTF-8 locale";
    // Comes after setlocale so that whatever the set-up builds is built under the UTF-8 locale.
    ASSERT_EQ(BPFParserInit(nullptr), 1);
    // The second literal is split after \xa0 because a hex escape takes in every hex digit that
    // follows, and "10" would become part of it.
    const char* texts[] = {"tcp\xe3\x80\x80port 80", "host\xc2\xa0" "10.0.0.1", "\x1c\x1d tcp", "c'\xc3\xa9' x",
                           "${ caf\xc3\xa9 }", "\xe2\x80\x83or"};
    for (const char* text : texts) {
        Scanner* fast = SymbolSetCreateScanner(tavix::CurrentSymbols(), text);
        Scanner* plain = SymbolSetCreateScanner(tavix::CurrentSymbols(), text);
        for (;;) {
            ScannerToken a, b;
            int ia = tavix::ScanToken(fast, &a, false);
            int ib = tavix::ScanToken(plain, &b, true);
            ASSERT_EQ(ia, ib) << text;
            ASSERT_STREQ(a.text, b.text) << text;
            if (ia == BPF_TOK_END || ia == BPF_TOK_NONE) break;
        }
        ScannerFree(fast);
        ScannerFree(plain);
    }
    BPFParserCleanup();
    // The locale belongs to the whole process, so it is put back to the one a C program starts
    // with before other tests run.
    setlocale(LC_ALL, "C");
}

}  // namespace
