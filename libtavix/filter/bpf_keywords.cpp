// bpf_keywords.cpp - keyword lists, token-text lookups and the number reader.
//
// The lists are exported: the REST service prints protocol names back with
// IsProtoName. BPFParserInit sorts them, longest word first, once per
// process; after that they are only read.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <regex.h>

#include "filter/bpf_int.h"
#include "tavix.h"

extern "C" {

// RegexFromList reorders this array in place, so nothing may rely on a word's position. Longest
// first and then by byte value it reads ether, icmp, rarp, sctp, arp, ip6, tcp, udp, ip.
TAVIX_API const char* g_pszProtoList[] = {"ether", "ip6", "ip", "arp", "rarp", "tcp", "udp", "sctp", "icmp"};
// The counts are kept by hand beside the lists. A count below the real length hides the last words
// from lookup and sorting, and one above it reads past the array.
const int g_nProtoListLen = 9;
// The words of g_pszProtoList plus three payload names. All twelve have a row in kProtoFlags, so
// GetProtoFlag knows each of them.
TAVIX_API const char* g_pszAccProtoList[] = {"ether", "ip6",  "ip",   "arp",     "rarp",    "tcp",
                                             "udp",   "sctp", "icmp", "tcpdata", "udpdata", "sctpdata"};
const int g_nAccProtoListLen = 12;
TAVIX_API const char* g_pszIpProtoList[] = {"icmp6", "icmp", "igmp", "igrp", "pim", "ah",
                                            "esp",   "vrrp", "udp",  "tcp",  "sctp"};
const int g_nIpProtoListLen = 11;
TAVIX_API const char* g_pszEthProtoList[] = {"ip6", "ip", "arp", "rarp"};
const int g_nEthProtoListLen = 4;
TAVIX_API const char* g_pszErrorList[] = {"toobig", "toosmall", "crc"};
const int g_nErrorListLen = 3;

}  // extern "C"

namespace {

// One row of a lookup table. Lookup returns 0 for a miss, so a row with code 0 could not be told
// from an absent word.
struct WordCode {
    const char* word;
    int32_t code;
};

// Row order does not matter, because words are compared whole: "ip" never matches the row of
// "ip6".
constexpr WordCode kProtoFlags[] = {
    {"ether", BPF_PROTO_ETHER}, {"ip", BPF_PROTO_IP},     {"ip6", BPF_PROTO_IP6},         {"arp", BPF_PROTO_ARP},
    {"tcp", BPF_PROTO_TCP},     {"udp", BPF_PROTO_UDP},   {"sctp", BPF_PROTO_SCTP},       {"icmp", BPF_PROTO_ICMP},
    {"rarp", BPF_PROTO_RARP},   {"tcpdata", BPF_PROTO_TCPDATA}, {"udpdata", BPF_PROTO_UDPDATA},
    {"sctpdata", BPF_PROTO_SCTPDATA},
};
constexpr WordCode kErrorFlags[] = {
    {"toobig", BPF_ERROR_TOOBIG}, {"toosmall", BPF_ERROR_TOOSMALL}, {"crc", BPF_ERROR_CRC}};
constexpr WordCode kTypes[] = {
    {"host", BPF_PRIM_HOST}, {"hostrange", BPF_PRIM_HOSTRANGE}, {"hostport", BPF_PRIM_HOSTPORT},
    {"net", BPF_PRIM_NET},   {"netport", BPF_PRIM_NETPORT},     {"port", BPF_PRIM_PORT},
    {"portrange", BPF_PRIM_PORTRANGE},
};
// "=" and "==" give the same code, so later stages see one equality operator.
constexpr WordCode kRelOps[] = {{"=", BPF_RELOP_EQ}, {"==", BPF_RELOP_EQ}, {"!=", BPF_RELOP_NE},
                                {"<", BPF_RELOP_LT}, {">", BPF_RELOP_GT},  {"<=", BPF_RELOP_LE},
                                {">=", BPF_RELOP_GE}};

// N is deduced from the table, so a new row needs no count to be updated. The comparison is exact
// and case-sensitive.
template <size_t N>
int32_t Lookup(const WordCode (&table)[N], const char* word) {
    // A null word counts as unknown rather than reaching strcmp.
    if (word == nullptr) return 0;
    for (const auto& row : table)
        if (strcmp(row.word, word) == 0) return row.code;
    return 0;
}

}  // namespace

extern "C" {

// The parser ORs this result with the direction bits from GetDirFlag into a leaf's flags. An
// unknown word adds no bits.
TAVIX_API uint32_t GetProtoFlag(const char* word) { return static_cast<uint32_t>(Lookup(kProtoFlags, word)); }
TAVIX_API uint32_t GetErrorFlag(const char* word) { return static_cast<uint32_t>(Lookup(kErrorFlags, word)); }
TAVIX_API int32_t GetBPFType(const char* word) { return Lookup(kTypes, word); }
TAVIX_API int32_t GetRelOp(const char* word) { return Lookup(kRelOps, word); }

TAVIX_API uint32_t GetDirFlag(const char* text) {
    // The direction pattern exists while the parser is set up; it is read
    // by hand, so that parsing threads share no regular expression.
    if (text == nullptr || tavix::CurrentDirRegex() == nullptr) return 0;
    return tavix::DirFlagOf(text);
}

// MakeBPFLeaf uses this for nets and hardware addresses. It sets the kinds of ranges itself, since
// one token id cannot tell a range from a single value.
TAVIX_API int32_t MapBPFValueType(int32_t tokenId) {
    switch (tokenId) {
        case BPF_TOK_PROTO:
        case BPF_TOK_ETHER_NAME:
        case BPF_TOK_IPPROTO_NAME: return BPF_VAL_PROTO_NAME;
        case BPF_TOK_HWADDR: return BPF_VAL_HWADDR;
        case BPF_TOK_IPADDR: return BPF_VAL_IPADDR;
        case BPF_TOK_IP6ADDR: return BPF_VAL_IP6ADDR;
        case BPF_TOK_IPNET: return BPF_VAL_IPNET;
        case BPF_TOK_IP6NET: return BPF_VAL_IP6NET;
        case BPF_TOK_FILTERVAR: return BPF_VAL_FILTER_VAR;
        // Every token id without a case above is taken for a number, so a new token that carries
        // text needs its own case.
        default: return BPF_VAL_NUMBER;
    }
}

// Answers 1 or 0 by linear search, which works on a list before and after sorting. Null entries
// are skipped, and a count of zero or less finds nothing.
TAVIX_API int StringInList(const char* word, const char* const* list, int count) {
    if (word == nullptr || list == nullptr) return 0;
    for (int i = 0; i < count; ++i)
        if (list[i] != nullptr && strcmp(list[i], word) == 0) return 1;
    return 0;
}

TAVIX_API int IsProtoName(const char* word) { return StringInList(word, g_pszProtoList, g_nProtoListLen); }
TAVIX_API int IsIpProtoName(const char* word) { return StringInList(word, g_pszIpProtoList, g_nIpProtoListLen); }
TAVIX_API int IsEtherProtoName(const char* word) {
    return StringInList(word, g_pszEthProtoList, g_nEthProtoListLen);
}

// Orders longer words first and equal lengths by strcmp, so only equal strings compare as 0 and a
// sorted list has one possible order. Both arguments must be non-null.
TAVIX_API int ReverseStrCmp(const char* a, const char* b) {
    size_t la = strlen(a), lb = strlen(b);
    if (la != lb) return la > lb ? -1 : 1;
    return strcmp(a, b);
}

// Builds one alternation closed by a word boundary. The four Ethernet names give
// (rarp|arp|ip6|ip)\b. Words go in unescaped, so they must not hold characters special to regular
// expressions. It returns 0 on bad arguments or when the buffer is too small.
TAVIX_API int RegexFromList(char* buffer, int size, const char** list, int count) {
    if (buffer == nullptr || size < 1 || list == nullptr || count < 1) return 0;
    auto less = [](const char* a, const char* b) { return ReverseStrCmp(a, b) < 0; };
    // Sorted lists are left untouched, so that a second build never writes
    // to lists other threads may be reading.
    if (!std::is_sorted(list, list + count, less)) std::sort(list, list + count, less);
    int used = BPFSnprintf(buffer, size, "(");
    // The test on used keeps size - used positive for the next write.
    for (int i = 0; i < count && used < size; ++i)
        used += BPFSnprintf(buffer + used, size - used, "%s%s", i > 0 ? "|" : "", list[i]);
    if (used < size) used += BPFSnprintf(buffer + used, size - used, ")\\b");
    // Reaching size means there was no room for the closing zero, so the pattern is not usable.
    return used < size ? 1 : 0;
}

}  // extern "C"

namespace tavix {

bool StrToUInt32(const char* text, uint32_t* out) {
    if (text == nullptr || out == nullptr) return false;
    const char* p = text;
    while (isspace(static_cast<unsigned char>(*p))) ++p;
    unsigned base = 10;
    // Looking at p[1] is within the text, because p[0] is then a '0' and not the terminator.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    }
    // Digits are read here rather than with strtoul, whose unsigned long is
    // 64 bits wide: 4294967376 must fail, not wrap to 80.
    uint64_t value = 0;
    // Counted apart from the value, so that "0" passes while "0x" and an empty text fail.
    int digits = 0;
    for (;; ++p, ++digits) {
        unsigned d;
        if (*p >= '0' && *p <= '9') d = static_cast<unsigned>(*p - '0');
        else if (base == 16 && *p >= 'a' && *p <= 'f') d = static_cast<unsigned>(*p - 'a' + 10);
        else if (base == 16 && *p >= 'A' && *p <= 'F') d = static_cast<unsigned>(*p - 'A' + 10);
        else break;
        // Before this step the value fits 32 bits, so multiplying by 16 and adding 15 cannot
        // overflow 64 bits. For 4294967296 the last step computes 429496729 * 10 + 6, which the
        // next test refuses.
        value = value * base + d;
        if (value > 0xFFFFFFFFu) return false;
    }
    if (digits == 0) return false;
    *out = static_cast<uint32_t>(value);
    // Reading stopped at the first character that is no digit, and what follows is not looked at:
    // "80-90" gives 80. On failure *out keeps its old value.
    return true;
}

}  // namespace tavix
