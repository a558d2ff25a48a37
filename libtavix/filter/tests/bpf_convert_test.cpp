// Value converters: array literals, addresses, nets, prefix masks and the
// word helpers, including the texts that reach them from JSON.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "bpf_test_util.h"
#include "filter/bpf_messages.h"

namespace {

using namespace tavix::bpfmsg;
using bpftest::Format;

// Renders n bytes as two-digit uppercase hex with single spaces between them, so the tables below
// can hold expected bytes as plain text: {0x0A, 0x01} gives "0A 01", and n = 0 gives an empty
// string.
std::string Hex(const uint8_t* bytes, size_t n) {
    std::string out;
    // Exactly enough for the longest piece: a space, two digits and the terminator.
    char piece[4];
    for (size_t i = 0; i < n; ++i) {
        snprintf(piece, sizeof piece, i ? " %02X" : "%02X", bytes[i]);
        out += piece;
    }
    return out;
}

// Each row's outcome is folded into one string, hex on success or "ERR " plus the message on
// refusal, so a single comparison covers both. In a c literal a backslash takes the next character
// as it is: c'a\'b' gives 61 27 62. Sixteen bytes pass and a seventeenth is refused. An empty
// literal gets the same message as one whose end quote is missing.
TEST(Convert, ArrayLiterals) {
    struct Case {
        const char* text;
        std::string want;  // bytes, or "ERR " and the message ("ERR " alone: refused silently)
    } cases[] = {
        {"c'a\\'b'", "61 27 62"},
        {"c'\\\\\\\"'", "5C 22"},
        {"c'abcdefghijklmnop'", "61 62 63 64 65 66 67 68 69 6A 6B 6C 6D 6E 6F 70"},
        {"x'01 02'", "01 02"},
        {"  x'ff'", "FF"},
        {"x' 0a\t0B  '", "0A 0B"},
        {"x'00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f'", "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F"},
        {"c'abcdefghijklmnopq'", "ERR " + Format(kArrayTooLong, 16)},
        {"x'00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10'", "ERR " + Format(kArrayTooLong, 16)},
        {"x''", std::string("ERR ") + kArrayNoEndQuote},
        {"c''", std::string("ERR ") + kArrayNoEndQuote},
        {"c'ab", std::string("ERR ") + kArrayNoEndQuote},
        {"x'01", std::string("ERR ") + kArrayNoEndQuote},
        // A final backslash escapes nothing: the read stops at the end.
        {"c'ab\\", std::string("ERR ") + kArrayNoEndQuote},
        {"c'ab'x", std::string("ERR ") + kArrayNoEndQuote},
        {"c", std::string("ERR ") + kArrayNoStartQuote},
        {"xab", std::string("ERR ") + kArrayNoStartQuote},
        {"q'ab'", "ERR "},
        {"x'100'", "ERR "},
        {"x'zz'", "ERR "},  // nothing converts: refused rather than read as zeros
        {"x'-1'", "ERR "},
        {"", "ERR "},
    };
    for (const auto& c : cases) {
        uint8_t bytes[BPF_MAX_ARRAY_BYTES + 8] = {};
        uint32_t length = 99;
        // Must start empty: a refusal that writes no message then yields "ERR " alone, which is
        // what rows such as q'ab' and x'zz' expect.
        char err[128] = "";
        std::string got = ConvertAccByteArrayStringToBinary(c.text, bytes, &length, sizeof err, err)
                              ? Hex(bytes, length)
                              : std::string("ERR ") + err;
        EXPECT_EQ(got, c.want) << c.text;
    }
    uint8_t bytes[16];
    uint32_t length;
    // With a size of 0 and no buffer, the return value is the sole sign of success, and refusals
    // must not write a message.
    EXPECT_EQ(ConvertAccByteArrayStringToBinary(nullptr, bytes, &length, 0, nullptr), 0);
    EXPECT_EQ(ConvertAccByteArrayStringToBinary("c'a'", bytes, &length, 0, nullptr), 1);
    EXPECT_EQ(ConvertAccByteArrayStringToBinary("c'", bytes, &length, 0, nullptr), 0);  // no buffer, no message
}

// Without a prefix the mask covers the octets that were written, so 10.1 gives FF FF 00 00 and the
// prefix is reported as -1. With /20 it is two full bytes and the top four bits of the third, F0.
// A prefix of 40 is passed back unchanged beside a full mask, leaving the range check to the
// caller; the parser tests expect that refusal.
TEST(Convert, Ip4Nets) {
    struct Case {
        const char* text;
        int ok;
        const char* address;
        const char* mask;
        int prefix;
    } cases[] = {
        {"10.1", 1, "0A 01 00 00", "FF FF 00 00", -1},
        {"10", 1, "0A 00 00 00", "FF 00 00 00", -1},
        {"10.1.2", 1, "0A 01 02 00", "FF FF FF 00", -1},
        {"10.0.0.0/8", 1, "0A 00 00 00", "FF 00 00 00", 8},
        {" 10.1/20", 1, "0A 01 00 00", "FF FF F0 00", 20},
        {"10.0.0.0/40", 1, "0A 00 00 00", "FF FF FF FF", 40},
        {"10.0.0.0/0", 1, "0A 00 00 00", "00 00 00 00", 0},
        {"10.0.0.0 mask 255.0.0.0", 1, "0A 00 00 00", "FF 00 00 00", -1},
        {"10.1.2.3", 0, "", "", -1},
        {"10.0.0.0/2147483648", 0, "", "", -1},
        {"10.0.0.0/-1", 0, "", "", -1},
        {"10.0.0.0/", 0, "", "", -1},
        {"256.0/8", 0, "", "", -1},
        {"10.0.0 mask 255.0.0.0", 0, "", "", -1},
        {"10.0.0.0\tmask\t255.0.0.0", 0, "", "", -1},  // only spaces are trimmed
        {"", 0, "", "", -1},
    };
    for (const auto& c : cases) {
        uint8_t a[4], m[4];
        // No row expects 77, so the check below also proves that the converter sets the prefix on
        // a refusal, to -1.
        int prefix = 77;
        ASSERT_EQ(Ip4NetStrToByteArray(c.text, a, m, &prefix), c.ok) << c.text;
        EXPECT_EQ(prefix, c.prefix) << c.text;
        // The byte arrays start uninitialised and are compared just for accepted texts.
        if (c.ok) {
            EXPECT_EQ(Hex(a, 4), c.address) << c.text;
            EXPECT_EQ(Hex(m, 4), c.mask) << c.text;
        }
    }
    // A text longer than the working copy is no net.
    uint8_t a[4], m[4];
    int prefix;
    // Leading spaces are accepted in " 10.1/20", so it is the length that gets this text refused.
    EXPECT_EQ(Ip4NetStrToByteArray((std::string(200, ' ') + "10/8").c_str(), a, m, &prefix), 0);
}

// Here a net needs its prefix: fe80:: alone is refused. A /10 mask is one full byte and the top
// two bits of the next, FF C0.
TEST(Convert, Ip6NetsAndAddresses) {
    uint8_t a[16], m[16];
    int prefix;
    ASSERT_EQ(Ip6NetStrToByteArray("fe80:: /10", a, m, &prefix), 1);
    EXPECT_EQ(prefix, 10);
    EXPECT_EQ(Hex(m, 3), "FF C0 00");
    // As with IPv4, a prefix past the address width comes back as written, with a mask of all
    // ones.
    ASSERT_EQ(Ip6NetStrToByteArray("2001:db8::/200", a, m, &prefix), 1);
    EXPECT_EQ(prefix, 200);
    EXPECT_EQ(Hex(m + 14, 2), "FF FF");
    EXPECT_EQ(Ip6NetStrToByteArray("fe80::", a, m, &prefix), 0);
    EXPECT_EQ(Ip6NetStrToByteArray("10.0.0.0/8", a, m, &prefix), 0);
    EXPECT_EQ(Ip6NetStrToByteArray("fe80::/4294967295", a, m, &prefix), 0);

    EXPECT_EQ(Ip4StrToByteArray("10.0.0.1", a), 1);
    EXPECT_EQ(Hex(a, 4), "0A 00 00 01");
    EXPECT_EQ(Ip4StrToByteArray("999.1.1.1", a), 0);
    // The whole-address converter wants four octets. Ip4AddrStrToByteArray, further down, takes
    // the same "10.1" and reports how many parts it read.
    EXPECT_EQ(Ip4StrToByteArray("10.1", a), 0);
    EXPECT_EQ(Ip6StrToByteArray("::ffff:10.1.2.3", a), 1);
    EXPECT_EQ(Hex(a + 10, 6), "FF FF 0A 01 02 03");
    EXPECT_EQ(Ip6StrToByteArray("fe80::1::2", a), 0);

    int parts = 0;
    EXPECT_EQ(Ip4AddrStrToByteArray("10.1", a, &parts), 1);
    EXPECT_EQ(parts, 2);
    EXPECT_EQ(Ip4AddrStrToByteArray("1.2.3.4", a, &parts), 1);
    EXPECT_EQ(parts, 4);
    EXPECT_EQ(Ip4AddrStrToByteArray("1.2.3.4.5", a, &parts), 0);
    EXPECT_EQ(Ip4AddrStrToByteArray("256", a, &parts), 0);
    EXPECT_EQ(Ip4AddrStrToByteArray("", a, &parts), 0);
}

// Bits below 0 count as 0 and bits above size * 8 as all of them. For size 2 and 9 bits the result
// is one full byte and the top bit of the next, FF 80. The INT_MIN and INT_MAX rows catch
// arithmetic on the bit count that would overflow before it is clamped.
TEST(Convert, PrefixMasksAreClamped) {
    struct Case {
        int size;
        int bits;
        const char* want;
    } cases[] = {
        {4, 20, "FF FF F0 00"}, {4, 0, "00 00 00 00"},  {4, 40, "FF FF FF FF"},  {4, 32, "FF FF FF FF"},
        {4, 7, "FE 00 00 00"},  {4, -5, "00 00 00 00"}, {4, INT_MIN, "00 00 00 00"}, {4, INT_MAX, "FF FF FF FF"},
        {2, 9, "FF 80"},
    };
    for (const auto& c : cases) {
        uint8_t bytes[8];
        // The 0xAA fill shows up any byte inside size that is left unwritten, zeros included, and
        // any write past it.
        memset(bytes, 0xAA, sizeof bytes);
        tavix::FillPrefixMask(bytes, c.size, c.bits);
        EXPECT_EQ(Hex(bytes, static_cast<size_t>(c.size)), c.want) << c.bits;
        EXPECT_EQ(bytes[c.size], 0xAA) << c.bits;  // nothing beyond size
    }
}

TEST(Convert, WordHelpers) {
    char text[] = "  a\tb\t  ";
    EXPECT_STREQ(TrimSpace(text), "a\tb\t");
    char empty[] = "   ";
    EXPECT_STREQ(TrimSpace(empty), "");
    EXPECT_STREQ(tavix::SkipSpaces("  x "), "x ");

    // The word ends at the first delimiter, which is consumed: " 13 : 1]" gives "13", found ' '
    // and the rest ": 1]". Reaching the end of the text fails unless kDelimEndOk is set. A size of
    // 4 holds three characters, so "abcdef" fails, or with kDelimCut becomes "abc" while the
    // cursor still moves past the whole word.
    struct Case {
        const char* text;
        const char* delimiters;
        size_t size;
        int options;
        int ok;
        const char* word;
        char found;
        const char* rest;
    } cases[] = {
        {" 13 : 1]", "]: ", 64, 0, 1, "13", ' ', ": 1]"},
        {"13]", "]: ", 64, 0, 1, "13", ']', ""},
        {"13", "]", 64, 0, 0, "", 0, ""},
        {"13", "]", 64, tavix::kDelimEndOk, 1, "13", '\0', ""},
        {"abcdef]", "]", 4, 0, 0, "", 0, ""},
        {"abcdef]", "]", 4, tavix::kDelimCut, 1, "abc", ']', ""},
    };
    for (const auto& c : cases) {
        const char* cursor = c.text;
        char word[64] = "";
        char found = 'z';
        EXPECT_EQ(tavix::GetDelimitedToken(&cursor, c.delimiters, word, c.size, &found, c.options), c.ok) << c.text;
        if (c.ok) {
            EXPECT_STREQ(word, c.word) << c.text;
            EXPECT_EQ(found, c.found) << c.text;
            EXPECT_STREQ(cursor, c.rest) << c.text;
        } else {
            // gtest compares these as pointers, not as text: after a failure the cursor must still
            // be at the start of the input.
            EXPECT_EQ(cursor, c.text) << c.text;
        }
    }
}

}  // namespace
