// bpf_fastscan.cpp - hand-written matchers for the library's own token rules.
//
// Each matcher gives the length of the longest text its rule's regular
// expression matches at the position (0 when it does not match), reading
// only ASCII text in the C locale's classes. The scanner tries them in the
// rules' order, so the ordered rules stay the definition of the language;
// the regular expressions remain for texts with bytes from 0x80 up and for
// the plain rule-by-rule scan that checks these matchers.
//
// Most rules are deterministic: every part is followed by a character the
// part itself cannot hold, so reading greedily gives the one match there
// is. The IPv6 address rules are not; they are evaluated as sets of reachable
// end positions (one bit per position), which gives the longest match of the
// expression exactly.
#include <bitset>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>

#include "filter/bpf_int.h"

namespace {

// What \s matches among the ASCII characters: set at parser set-up from the
// compiled white-space rule, since a program's locale may add to the C set.
std::bitset<128> g_spaceClass;

inline bool IsSpace(char c) { return static_cast<unsigned char>(c) < 128 && g_spaceClass.test(static_cast<unsigned char>(c)); }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
inline bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
inline bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// What the regular-expression library's \b counts as a word character.
inline bool IsWord(char c) { return IsAlpha(c) || IsDigit(c) || c == '_'; }
// [-_\.0-9a-zA-Z]: the rest of an accessor's constant name. In a bracket
// expression the backslash is an ordinary character, so it belongs here.
inline bool IsNameChar(char c) {
    return IsAlpha(c) || IsDigit(c) || c == '-' || c == '_' || c == '.' || c == '\\';
}

// A cursor over [p, end); every step returns false without a match and
// leaves the cursor wherever it got to (callers then give up).
struct Cur {
    const char* p;
    const char* end;

    bool Lit(const char* word) {
        size_t n = strlen(word);
        if (static_cast<size_t>(end - p) < n || memcmp(p, word, n) != 0) return false;
        p += n;
        return true;
    }
    bool Char(char c) {
        if (p >= end || *p != c) return false;
        ++p;
        return true;
    }
    // \s* (always true) and \s+.
    void Spaces() {
        while (p < end && IsSpace(*p)) ++p;
    }
    bool Spaces1() {
        const char* start = p;
        Spaces();
        return p > start;
    }
    // Between min and max characters of a class, greedily.
    template <typename Pred>
    bool Run(Pred pred, size_t min, size_t max) {
        size_t n = 0;
        while (n < max && p + n < end && pred(p[n])) ++n;
        if (n < min) return false;
        p += n;
        return true;
    }
    // "0x" and hexadecimal digits, or decimal digits.
    bool Number() {
        if (end - p >= 3 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && IsHex(p[2])) {
            p += 2;
            return Run(IsHex, 1, SIZE_MAX);
        }
        return Run(IsDigit, 1, SIZE_MAX);
    }
    // [0-9]{1,3} followed by '.', count times, then the last [0-9]{1,3}.
    bool Dotted(int parts) {
        for (int i = 0; i < parts; ++i) {
            if (!Run(IsDigit, 1, 3)) return false;
            if (i + 1 < parts && !Char('.')) return false;
        }
        return true;
    }
};

size_t Length(const char* start, const Cur& c) { return static_cast<size_t>(c.p - start); }

// The longest word of a list that stands at p and, with the alternation's
// trailing \b, is not followed by a word character.
size_t LongestWordB(const char* p, const char* end, const char* const* list, int count) {
    size_t best = 0;
    for (int i = 0; i < count; ++i) {
        size_t n = strlen(list[i]);
        if (n <= best || static_cast<size_t>(end - p) < n || memcmp(p, list[i], n) != 0) continue;
        if (p + n < end && IsWord(p[n])) continue;
        best = n;
    }
    return best;
}

// A word of the list followed by a tail matcher; the longest total wins.
template <typename Tail>
size_t WordThen(const char* p, const char* end, const char* const* list, int count, Tail tail) {
    size_t best = 0;
    for (int i = 0; i < count; ++i) {
        size_t n = strlen(list[i]);
        if (static_cast<size_t>(end - p) < n || memcmp(p, list[i], n) != 0) continue;
        if (p + n < end && IsWord(p[n])) continue;
        Cur c{p + n, end};
        if (tail(c) && Length(p, c) > best) best = Length(p, c);
    }
    return best;
}

// The longest of a few literal words (alternations without \b).
size_t LongestLiteral(const char* p, const char* end, std::initializer_list<const char*> words) {
    size_t best = 0;
    for (const char* w : words) {
        Cur c{p, end};
        if (c.Lit(w) && Length(p, c) > best) best = Length(p, c);
    }
    return best;
}

size_t Literal(const char* p, const char* end, const char* word) {
    Cur c{p, end};
    return c.Lit(word) ? Length(p, c) : 0;
}

// word \s+ word2, with an optional backslash after a trailing \s+ when proto.
size_t Phrase(const char* p, const char* end, const char* first, const char* second, bool proto) {
    Cur c{p, end};
    if (!c.Lit(first) || !c.Spaces1() || !c.Lit(second)) return 0;
    if (proto) {
        if (!c.Spaces1()) return 0;
        c.Char('\\');
    }
    return Length(p, c);
}

// ---- The IPv6 address pattern, as sets of end positions -------------------

// Bit i: a match of the part so far may end i characters after the start.
// No match of the address rules reaches 50 characters, so 63 bits suffice.
using Ends = uint64_t;
constexpr int kMaxEnd = 62;

struct V6 {
    int limit;                 // characters available, at most kMaxEnd
    uint8_t hexRun[kMaxEnd + 1];  // hexadecimal digits starting at each position
    Ends colon, dot, slash;    // positions holding ':', '.', '/'
    const char* text;

    V6(const char* p, const char* end) : text(p) {
        limit = static_cast<int>(end - p < kMaxEnd ? end - p : kMaxEnd);
        colon = dot = slash = 0;
        hexRun[limit] = 0;
        for (int i = limit - 1; i >= 0; --i) {
            hexRun[i] = IsHex(p[i]) ? static_cast<uint8_t>(hexRun[i + 1] + 1) : 0;
            if (p[i] == ':') colon |= Ends{1} << i;
            if (p[i] == '.') dot |= Ends{1} << i;
            if (p[i] == '/') slash |= Ends{1} << i;
        }
    }

    static Ends Shift(Ends at) { return at << 1; }
    Ends Colon(Ends s) const { return Shift(s & colon); }

    // [0-9a-fA-F]{min,max}
    Ends Hex(Ends s, int min, int max) const {
        Ends out = 0;
        for (int i = 0; i <= limit; ++i) {
            if (!(s >> i & 1)) continue;
            int run = hexRun[i] < max ? hexRun[i] : max;
            for (int k = min; k <= run; ++k) out |= Ends{1} << (i + k);
        }
        return out;
    }
    Ends ColonH(Ends s) const { return Hex(Colon(s), 1, 4); }  // :H
    Ends HColon(Ends s) const { return Colon(Hex(s, 1, 4)); }  // H:
    template <typename F>
    Ends Repeat(Ends s, int min, int max, F f) const {
        Ends out = min == 0 ? s : 0, cur = s;
        for (int k = 1; k <= max && cur != 0; ++k) {
            cur = f(cur);
            if (k >= min) out |= cur;
        }
        return out;
    }
    Ends ColonHs(Ends s, int min, int max) const {
        return Repeat(s, min, max, [this](Ends x) { return ColonH(x); });
    }

    // (25[0-5]|(2[0-4]|1[0-9]|[1-9])?[0-9])
    Ends Octet(Ends s) const {
        Ends out = 0;
        for (int i = 0; i < limit; ++i) {
            if (!(s >> i & 1)) continue;
            const char* q = text + i;
            int avail = limit - i;
            auto d = [&](int k) { return k < avail && IsDigit(q[k]); };
            if (d(0)) out |= Ends{1} << (i + 1);
            if (d(0) && q[0] != '0' && d(1)) out |= Ends{1} << (i + 2);
            if (avail >= 3 && d(2) &&
                ((q[0] == '2' && q[1] == '5' && q[2] <= '5') || (q[0] == '2' && q[1] >= '0' && q[1] <= '4') ||
                 (q[0] == '1' && d(1))))
                out |= Ends{1} << (i + 3);
        }
        return out;
    }
    Ends Ipv4(Ends s) const {
        Ends x = Octet(s);
        for (int k = 0; k < 3; ++k) x = Octet(Shift(x & dot));
        return x;
    }

    Ends Address(Ends s) const {
        // H:(H:(H:(H:(H:H{0,4}|:H)?|(:H){0,2})|(:H){0,3})|(:H){0,4})|:(:H){0,5}
        auto p5 = [&](Ends x) { return Hex(HColon(x), 0, 4) | ColonH(x); };
        auto p4 = [&](Ends x) {
            Ends t = HColon(x);
            return t | p5(t) | ColonHs(x, 0, 2);
        };
        auto p3 = [&](Ends x) { return p4(HColon(x)) | ColonHs(x, 0, 3); };
        auto p2 = [&](Ends x) { return p3(HColon(x)) | ColonHs(x, 0, 4); };
        auto p1 = [&](Ends x) { return p2(HColon(x)) | ColonHs(Colon(x), 0, 5); };
        // ((:H){2}|:IPv4)
        auto tail = [&](Ends x) { return ColonHs(x, 2, 2) | Ipv4(Colon(x)); };
        Ends first = tail(p1(s));
        // (([0-9a-fA-F]{1,4}:){1,6}|:):[0-9A-Fa-f]{0,4}
        Ends hcolons = Repeat(s, 1, 6, [this](Ends x) { return HColon(x); });
        Ends second = Hex(Colon(hcolons | Colon(s)), 0, 4);
        // ([0-9a-fA-F]{1,4}:){7}:
        Ends third = Colon(Repeat(s, 7, 7, [this](Ends x) { return HColon(x); }));
        return first | second | third;
    }

    // /[0-9]{1,3}
    Ends Prefix(Ends s) const {
        Ends after = Shift(s & slash), out = 0;
        for (int i = 0; i < limit; ++i) {
            if (!(after >> i & 1)) continue;
            for (int k = 1; k <= 3 && i + k <= limit && IsDigit(text[i + k - 1]); ++k) out |= Ends{1} << (i + k);
        }
        return out;
    }

    static size_t Longest(Ends e) {
        e &= ~Ends{1};  // an empty match is no match
        return e == 0 ? 0 : static_cast<size_t>(63 - __builtin_clzll(e));
    }
};

// ---- The rules -------------------------------------------------------------

size_t Space(const char* p, const char* e) {
    Cur c{p, e};
    c.Spaces();
    return Length(p, c);
}
size_t IpProto(const char* p, const char* e) { return Phrase(p, e, "ip", "proto", true); }
size_t Ip6Proto(const char* p, const char* e) { return Phrase(p, e, "ip6", "proto", true); }
size_t EtherProto(const char* p, const char* e) { return Phrase(p, e, "ether", "proto", true); }
size_t Broadcast(const char* p, const char* e) { return Literal(p, e, "broadcast"); }
size_t Multicast(const char* p, const char* e) { return Literal(p, e, "multicast"); }
size_t EtherBroadcast(const char* p, const char* e) { return Phrase(p, e, "ether", "broadcast", false); }
size_t EtherMulticast(const char* p, const char* e) { return Phrase(p, e, "ether", "multicast", false); }
size_t IpBroadcast(const char* p, const char* e) { return Phrase(p, e, "ip", "broadcast", false); }
size_t IpMulticast(const char* p, const char* e) { return Phrase(p, e, "ip", "multicast", false); }
size_t Ip6Multicast(const char* p, const char* e) { return Phrase(p, e, "ip6", "multicast", false); }

size_t AccDot(const char* p, const char* e) {
    return WordThen(p, e, g_pszProtoList, g_nProtoListLen,
                    [](Cur& c) { return c.Char('.') && c.Run(IsAlpha, 1, 1) && c.Run(IsNameChar, 0, SIZE_MAX); });
}
size_t AccBracket(const char* p, const char* e) {
    return WordThen(p, e, g_pszProtoList, g_nProtoListLen, [](Cur& c) {
        c.Spaces();
        if (!c.Char('[')) return false;
        c.Spaces();
        if (!c.Run(IsAlpha, 1, 1) || !c.Run(IsNameChar, 0, SIZE_MAX)) return false;
        c.Spaces();
        return c.Char(']');
    });
}
size_t AccOffset(const char* p, const char* e) {
    return WordThen(p, e, g_pszAccProtoList, g_nAccProtoListLen, [](Cur& c) {
        c.Spaces();
        if (!c.Char('[')) return false;
        c.Spaces();
        if (!c.Number()) return false;
        c.Spaces();
        if (c.Char(':')) {
            c.Spaces();
            if (!c.Number()) return false;
            c.Spaces();
        }
        return c.Char(']');
    });
}
size_t Type(const char* p, const char* e) {
    return LongestLiteral(p, e, {"hostrange", "hostport", "host", "netport", "net", "portrange", "port"});
}
size_t Direction(const char* p, const char* e, const char* first, const char* second) {
    Cur c{p, e};
    if (!c.Lit(first)) return 0;
    size_t base = Length(p, c);
    if (!c.Spaces1() || !(c.Lit("and") || c.Lit("or")) || !c.Spaces1() || !c.Lit(second)) return base;
    return Length(p, c);
}
size_t SrcDir(const char* p, const char* e) { return Direction(p, e, "src", "dst"); }
size_t DstDir(const char* p, const char* e) { return Direction(p, e, "dst", "src"); }
size_t Less(const char* p, const char* e) { return Literal(p, e, "less"); }
size_t Greater(const char* p, const char* e) { return Literal(p, e, "greater"); }
size_t Len(const char* p, const char* e) { return Literal(p, e, "len"); }
size_t Error(const char* p, const char* e) { return Literal(p, e, "error"); }
size_t OrBars(const char* p, const char* e) { return Literal(p, e, "||"); }
size_t OrWord(const char* p, const char* e) { return Literal(p, e, "or"); }
size_t AndAmps(const char* p, const char* e) { return Literal(p, e, "&&"); }
size_t AndWord(const char* p, const char* e) { return Literal(p, e, "and"); }
size_t Amp(const char* p, const char* e) { return Literal(p, e, "&"); }
size_t RelOp(const char* p, const char* e) { return LongestLiteral(p, e, {">=", "<=", "!=", "<", ">", "==", "="}); }
size_t Bang(const char* p, const char* e) { return Literal(p, e, "!"); }
size_t NotWord(const char* p, const char* e) { return Literal(p, e, "not"); }
// [-\(\)]: in a bracket expression the backslash is an ordinary character.
size_t CharRule(const char* p, const char* e) {
    return p < e && (*p == '-' || *p == '\\' || *p == '(' || *p == ')') ? 1 : 0;
}
size_t ErrorKind(const char* p, const char* e) { return LongestWordB(p, e, g_pszErrorList, g_nErrorListLen); }
size_t Proto(const char* p, const char* e) { return LongestWordB(p, e, g_pszProtoList, g_nProtoListLen); }
size_t IpProtoName(const char* p, const char* e) { return LongestWordB(p, e, g_pszIpProtoList, g_nIpProtoListLen); }
size_t EtherName(const char* p, const char* e) { return LongestWordB(p, e, g_pszEthProtoList, g_nEthProtoListLen); }
// Every IPv6 form begins with ':' or with one to four hexadecimal digits and
// a ':'; most tokens (numbers, dotted addresses) are turned away here.
bool MayBeIp6(const char* p, const char* e) {
    const char* q = p;
    while (q < e && q - p < 5 && IsHex(*q)) ++q;
    return q - p < 5 && q < e && *q == ':';
}
size_t Ip6Net(const char* p, const char* e) {
    if (!MayBeIp6(p, e)) return 0;
    V6 v(p, e);
    return V6::Longest(v.Prefix(v.Address(1)));
}
size_t Ip6Addr(const char* p, const char* e) {
    if (!MayBeIp6(p, e)) return 0;
    V6 v(p, e);
    return V6::Longest(v.Address(1));
}
size_t HwAddr(const char* p, const char* e) {
    Cur c{p, e};
    for (int i = 0; i < 6; ++i) {
        if (i > 0 && !c.Char(':')) return 0;
        if (!c.Run(IsHex, 1, 2)) return 0;
    }
    return Length(p, c);
}
size_t DottedSlash(const char* p, const char* e, int parts) {
    Cur c{p, e};
    return c.Dotted(parts) && c.Char('/') && c.Run(IsDigit, 1, 2) ? Length(p, c) : 0;
}
size_t Net4Slash(const char* p, const char* e) { return DottedSlash(p, e, 4); }
size_t Net4Mask(const char* p, const char* e) {
    Cur c{p, e};
    return c.Dotted(4) && c.Spaces1() && c.Lit("mask") && c.Spaces1() && c.Dotted(4) ? Length(p, c) : 0;
}
size_t Net3Slash(const char* p, const char* e) { return DottedSlash(p, e, 3); }
size_t Net2Slash(const char* p, const char* e) { return DottedSlash(p, e, 2); }
size_t Dotted(const char* p, const char* e, int parts) {
    Cur c{p, e};
    return c.Dotted(parts) ? Length(p, c) : 0;
}
size_t Ip4Addr(const char* p, const char* e) { return Dotted(p, e, 4); }
size_t Net3(const char* p, const char* e) { return Dotted(p, e, 3); }
size_t Net2(const char* p, const char* e) { return Dotted(p, e, 2); }
size_t HexNumber(const char* p, const char* e) {
    Cur c{p, e};
    return c.Char('0') && (c.Char('x') || c.Char('X')) && c.Run(IsHex, 1, SIZE_MAX) ? Length(p, c) : 0;
}
size_t DecNumber(const char* p, const char* e) {
    Cur c{p, e};
    return c.Run(IsDigit, 1, SIZE_MAX) ? Length(p, c) : 0;
}
// \$\{\s*[a-zA-Z][-_0-9a-zA-Z <tab>]*\s*\}
size_t FilterVar(const char* p, const char* e) {
    Cur c{p, e};
    if (!c.Lit("${")) return 0;
    c.Spaces();
    if (!c.Run(IsAlpha, 1, 1)) return 0;
    c.Run([](char x) { return IsAlpha(x) || IsDigit(x) || x == '-' || x == '_' || x == ' ' || x == '\t'; }, 0,
          SIZE_MAX);
    c.Spaces();
    return c.Char('}') ? Length(p, c) : 0;
}
size_t Vlan(const char* p, const char* e) { return Literal(p, e, "vlan"); }
size_t Mpls(const char* p, const char* e) { return Literal(p, e, "mpls"); }
// x'\s*HH(\s+HH){0,64}\s*'
size_t ByteArray(const char* p, const char* e) {
    Cur c{p, e};
    if (!c.Lit("x'")) return 0;
    c.Spaces();
    if (!c.Run(IsHex, 2, 2)) return 0;
    for (int pairs = 0; pairs < 64; ++pairs) {
        Cur next = c;
        if (!next.Spaces1() || !next.Run(IsHex, 2, 2)) break;
        // Exactly two digits make a pair: a third would leave no match.
        c = next;
    }
    c.Spaces();
    return c.Char('\'') ? Length(p, c) : 0;
}
// c'(([^'\\"])|(\\')|(\\\\)|(\\"))+'
size_t CharArray(const char* p, const char* e) {
    Cur c{p, e};
    if (!c.Lit("c'")) return 0;
    size_t items = 0;
    while (c.p < c.end && *c.p != '\'') {
        if (*c.p == '"') return 0;
        if (*c.p == '\\') {
            if (c.p + 1 >= c.end || (c.p[1] != '\'' && c.p[1] != '\\' && c.p[1] != '"')) return 0;
            c.p += 2;
        } else {
            ++c.p;
        }
        ++items;
    }
    return items > 0 && c.Char('\'') ? Length(p, c) : 0;
}

// In the order of the rules that BPFParserInit adds.
constexpr FastMatch kMatchers[] = {
    Space,       IpProto,   Ip6Proto,  EtherProto, Broadcast, Multicast, EtherBroadcast, EtherMulticast,
    IpBroadcast, IpMulticast, Ip6Multicast, AccDot, AccBracket, AccOffset, Type,       SrcDir,
    DstDir,      Less,      Greater,   Len,        Error,     OrBars,    OrWord,         AndAmps,
    AndWord,     Amp,       RelOp,     Bang,       NotWord,   CharRule,  ErrorKind,      Proto,
    IpProtoName, EtherName, Ip6Net,    Ip6Addr,    HwAddr,    Net4Slash, Net4Mask,       Net3Slash,
    Net2Slash,   Ip4Addr,   Net3,      Net2,       HexNumber, DecNumber, FilterVar,      Vlan,
    Mpls,        ByteArray, CharArray,
};
static_assert(std::size(kMatchers) == 51, "one matcher per rule");

}  // namespace

namespace tavix {

void SetFastSpaceClass(const std::bitset<128>& space) { g_spaceClass = space; }

FastMatch FastMatcherOfRule(size_t index) { return index < std::size(kMatchers) ? kMatchers[index] : nullptr; }

uint32_t DirFlagOf(const char* text) {
    // The direction pattern is searched for anywhere in the text: the
    // leftmost "src" or "dst", then the longest match there.
    for (const char* p = text; *p != '\0'; ++p) {
        bool src = strncmp(p, "src", 3) == 0;
        if (!src && strncmp(p, "dst", 3) != 0) continue;
        Cur c{p + 3, p + strlen(p)};
        if (!c.Spaces1()) return src ? BPF_DIR_SRC : BPF_DIR_DST;
        bool conj = c.Lit("and");
        if (!conj && !c.Lit("or")) return src ? BPF_DIR_SRC : BPF_DIR_DST;
        if (!c.Spaces1() || !(c.Lit("src") || c.Lit("dst"))) return src ? BPF_DIR_SRC : BPF_DIR_DST;
        return conj ? BPF_DIR_SRC_AND_DST : BPF_DIR_SRC_OR_DST;
    }
    return 0;
}

}  // namespace tavix
