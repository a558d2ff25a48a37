// bpf_scanner.cpp - the ordered token rules, symbol sets and the scanner.
//
// A filter text is cut into tokens by an ordered list of POSIX extended
// regular expressions (with the GNU \s and \b): at each position the first
// rule that matches there gives the next token, whatever later rules would
// match. BPFParserInit builds the list once per process; every scan keeps
// its own state in its Scanner, so many threads may scan at once.
#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "filter/block_cache.h"
#include "filter/bpf_int.h"
#include "filter/bpf_messages.h"
#include "tavix.h"

namespace {

using tavix::FirstChars;

// Where a rule's pattern starts: a keyword-list alternation or nothing.
enum class Alt { kNone, kProto, kAccProto, kError, kIpProto, kEthProto };

struct RuleDef {
    int32_t id;
    Alt alt;              // alternation written in front of body
    const char* body;     // the rest of the pattern, exactly as compiled
    const char* first;    // characters a match can begin with ("" = take the alternation's)
};

constexpr char kSpace[] = " \t\n\v\f\r";  // what \s matches in the C locale
constexpr char kDigits[] = "0-9";
constexpr char kHex[] = "0-9a-fA-F";
constexpr char kHexColon[] = "0-9a-fA-F:";

#define IPV6_PATTERN                                                                                              \
    R"re((([0-9a-fA-F]{1,4}:([0-9a-fA-F]{1,4}:([0-9a-fA-F]{1,4}:([0-9a-fA-F]{1,4}:([0-9a-fA-F]{1,4}:[0-9A-Fa-f]{0,4}|:[0-9a-fA-F]{1,4})?|(:[0-9a-fA-F]{1,4}){0,2})|(:[0-9a-fA-F]{1,4}){0,3})|(:[0-9a-fA-F]{1,4}){0,4})|:(:[0-9a-fA-F]{1,4}){0,5})((:[0-9a-fA-F]{1,4}){2}|:(25[0-5]|(2[0-4]|1[0-9]|[1-9])?[0-9])(\.(25[0-5]|(2[0-4]|1[0-9]|[1-9])?[0-9])){3})|(([0-9a-fA-F]{1,4}:){1,6}|:):[0-9A-Fa-f]{0,4}|([0-9a-fA-F]{1,4}:){7}:))re"

// The rules in their order; the order decides every overlap.
const RuleDef kRules[] = {
    {BPF_TOK_RULE_SPACE, Alt::kNone, R"re(\s+)re", kSpace},
    {BPF_TOK_IP_PROTO, Alt::kNone, R"re(ip\s+proto\s+\\?)re", "i"},
    {BPF_TOK_IP6_PROTO, Alt::kNone, R"re(ip6\s+proto\s+\\?)re", "i"},
    {BPF_TOK_ETHER_PROTO, Alt::kNone, R"re(ether\s+proto\s+\\?)re", "e"},
    {BPF_TOK_BROADCAST, Alt::kNone, R"re(broadcast)re", "b"},
    {BPF_TOK_MULTICAST, Alt::kNone, R"re(multicast)re", "m"},
    {BPF_TOK_ETHER_BROADCAST, Alt::kNone, R"re(ether\s+broadcast)re", "e"},
    {BPF_TOK_ETHER_MULTICAST, Alt::kNone, R"re(ether\s+multicast)re", "e"},
    {BPF_TOK_IP_BROADCAST, Alt::kNone, R"re(ip\s+broadcast)re", "i"},
    {BPF_TOK_IP_MULTICAST, Alt::kNone, R"re(ip\s+multicast)re", "i"},
    {BPF_TOK_IP6_MULTICAST, Alt::kNone, R"re(ip6\s+multicast)re", "i"},
    {BPF_TOK_ACC_DOT, Alt::kProto, R"re(\.[a-zA-Z]{1}[-_\.0-9a-zA-Z]*)re", ""},
    {BPF_TOK_ACC_BRACKET, Alt::kProto, R"re(\s*\[\s*[a-zA-Z]{1}[-_\.0-9a-zA-Z]*\s*\])re", ""},
    {BPF_TOK_ACC_OFFSET, Alt::kAccProto,
     R"re(\s*\[\s*(0(x|X)[0-9a-fA-F]+|[0-9]+)\s*(:\s*(0(x|X)[0-9a-fA-F]+|[0-9]+)\s*)?\])re", ""},
    {BPF_TOK_TYPE, Alt::kNone, R"re((hostrange|hostport|host|netport|net|portrange|port))re", "hnp"},
    {BPF_TOK_DIR, Alt::kNone, R"re(src(\s+(and|or)\s+dst)?)re", "s"},
    {BPF_TOK_DIR, Alt::kNone, R"re(dst(\s+(and|or)\s+src)?)re", "d"},
    {BPF_TOK_LESS, Alt::kNone, R"re(less)re", "l"},
    {BPF_TOK_GREATER, Alt::kNone, R"re(greater)re", "g"},
    {BPF_TOK_LEN, Alt::kNone, R"re(len)re", "l"},
    {BPF_TOK_ERROR, Alt::kNone, R"re(error)re", "e"},
    {BPF_TOK_OR, Alt::kNone, R"re(\|\|)re", "|"},
    {BPF_TOK_OR, Alt::kNone, R"re(or)re", "o"},
    {BPF_TOK_AND, Alt::kNone, R"re(&&)re", "&"},
    {BPF_TOK_AND, Alt::kNone, R"re(and)re", "a"},
    {BPF_TOK_MASK, Alt::kNone, R"re(&)re", "&"},
    {BPF_TOK_RELOP, Alt::kNone, R"re((>=|<=|!=|<|>|==|=))re", "<>!="},
    {BPF_TOK_NOT, Alt::kNone, R"re(!)re", "!"},
    {BPF_TOK_NOT, Alt::kNone, R"re(not)re", "n"},
    // In a bracket expression the backslash is an ordinary character.
    {BPF_TOK_RULE_CHAR, Alt::kNone, R"re([-\(\)])re", "-\\()"},
    {BPF_TOK_ERROR_KIND, Alt::kError, "", ""},
    {BPF_TOK_PROTO, Alt::kProto, "", ""},
    {BPF_TOK_IPPROTO_NAME, Alt::kIpProto, "", ""},
    {BPF_TOK_ETHER_NAME, Alt::kEthProto, "", ""},
    {BPF_TOK_IP6NET, Alt::kNone, IPV6_PATTERN R"re(/[0-9]{1,3})re", kHexColon},
    {BPF_TOK_IP6ADDR, Alt::kNone, IPV6_PATTERN, kHexColon},
    {BPF_TOK_HWADDR, Alt::kNone,
     R"re([0-9a-fA-F]{1,2}:[0-9a-fA-F]{1,2}:[0-9a-fA-F]{1,2}:[0-9a-fA-F]{1,2}:[0-9a-fA-F]{1,2}:[0-9a-fA-F]{1,2})re", kHex},
    {BPF_TOK_IPNET, Alt::kNone, R"re([0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}/[0-9]{1,2})re", kDigits},
    {BPF_TOK_IPNET, Alt::kNone,
     R"re([0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\s+mask\s+[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3})re",
     kDigits},
    {BPF_TOK_IPNET, Alt::kNone, R"re([0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}/[0-9]{1,2})re", kDigits},
    {BPF_TOK_IPNET, Alt::kNone, R"re([0-9]{1,3}\.[0-9]{1,3}/[0-9]{1,2})re", kDigits},
    {BPF_TOK_IPADDR, Alt::kNone, R"re([0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3})re", kDigits},
    {BPF_TOK_IPNET, Alt::kNone, R"re([0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3})re", kDigits},
    {BPF_TOK_IPNET, Alt::kNone, R"re([0-9]{1,3}\.[0-9]{1,3})re", kDigits},
    {BPF_TOK_NUMBER, Alt::kNone, R"re(0(x|X)[0-9a-fA-F]+)re", "0"},
    {BPF_TOK_NUMBER, Alt::kNone, R"re([0-9]+)re", kDigits},
    // The bracket expression holds a space and a real horizontal tab.
    {BPF_TOK_FILTERVAR, Alt::kNone, R"re(\$\{\s*[a-zA-Z]{1}[-_0-9a-zA-Z )re" "\t" R"re(]*\s*\})re", "$"},
    {BPF_TOK_VLAN, Alt::kNone, R"re(vlan)re", "v"},
    {BPF_TOK_MPLS, Alt::kNone, R"re(mpls)re", "m"},
    {BPF_TOK_BYTE_ARRAY, Alt::kNone, R"re(x'\s*[0-9a-fA-F]{2}(\s+[0-9a-fA-F]{2}){0,64}\s*')re", "x"},
    {BPF_TOK_CHAR_ARRAY, Alt::kNone, R"re(c'(([^'\\"])|(\\')|(\\\\)|(\\"))+')re", "c"},
};
static_assert(std::size(kRules) == 51, "the scanner has 51 rules");

constexpr char kDirPattern[] = R"re((src|dst)(\s+(and|or)\s+(src|dst))?)re";

// Process-wide parser state: built by the first BPFParserInit, only read
// until the last BPFParserCleanup.
std::mutex g_initMutex;
int g_nBPFParserRefCount = 0;
std::atomic<SymbolSet*> g_bpfSymbols{nullptr};
std::atomic<const BPFHandlers*> g_pHandlers{nullptr};
std::atomic<regex_t*> g_pDirRegex{nullptr};

FirstChars FirstOfWords(const char* const* list, int count) {
    FirstChars first;
    for (int i = 0; i < count; ++i) first.set(static_cast<unsigned char>(list[i][0]));
    return first;
}

// "a-z0-9:" style character lists.
FirstChars FirstOfClass(const char* spec) {
    FirstChars first;
    for (const char* p = spec; *p != '\0'; ++p) {
        if (p[1] == '-' && p[2] != '\0') {
            for (int c = static_cast<unsigned char>(p[0]); c <= static_cast<unsigned char>(p[2]); ++c) first.set(c);
            p += 2;
        } else {
            first.set(static_cast<unsigned char>(*p));
        }
    }
    return first;
}

bool BuildRules(SymbolSet* set) {
    struct AltText {
        const char** list;
        int count;
        char text[1024];
    } alts[] = {
        {nullptr, 0, {}},
        {g_pszProtoList, g_nProtoListLen, {}},
        {g_pszAccProtoList, g_nAccProtoListLen, {}},
        {g_pszErrorList, g_nErrorListLen, {}},
        {g_pszIpProtoList, g_nIpProtoListLen, {}},
        {g_pszEthProtoList, g_nEthProtoListLen, {}},
    };
    for (auto& a : alts) {
        // The protocol alternations fit in 128 bytes, the others in 1024.
        int size = (&a == &alts[1] || &a == &alts[2]) ? 128 : static_cast<int>(sizeof a.text);
        if (a.list != nullptr && !RegexFromList(a.text, size, a.list, a.count)) return false;
    }
    // Bytes from 0x80 up may begin a multibyte character that a program's
    // locale lets a class match: every rule is tried for them.
    FirstChars high;
    for (int c = 0x80; c < 0x100; ++c) high.set(c);
    size_t index = 0;
    for (const RuleDef& r : kRules) {
        const AltText& a = alts[static_cast<int>(r.alt)];
        // Patterns are put together without allocating: a failed allocation
        // must end the set-up with 0, never with an exception.
        char pattern[SYMBOL_MAX_PATTERN + 1];
        if (BPFSnprintf(pattern, sizeof pattern, "%s%s", a.text, r.body) >= static_cast<int>(sizeof pattern))
            return false;
        FirstChars first = r.first[0] != '\0' ? FirstOfClass(r.first) : FirstOfWords(a.list, a.count);
        if (!tavix::SymbolSetAddRuleFirst(set, r.id, pattern, first | high)) return false;
        set->last->fast = tavix::FastMatcherOfRule(index);
        set->rules[index++] = set->last;
        if (r.id == BPF_TOK_RULE_SPACE) {
            // What \s matches depends on the locale: ask the compiled rule.
            SymbolRule* rule = set->last;
            std::bitset<128> space;
            for (int c = 1; c < 0x80; ++c) {
                char one[2] = {static_cast<char>(c), '\0'};
                if (regexec(&rule->regex, one, 0, nullptr, 0) == 0) {
                    rule->first.set(c);
                    space.set(c);
                }
            }
            tavix::SetFastSpaceClass(space);
        }
    }
    for (int c = 0; c < 128; ++c) {
        set->byFirst[c] = 0;
        for (size_t i = 0; i < index; ++i)
            if (set->rules[i]->first.test(static_cast<size_t>(c))) set->byFirst[c] |= uint64_t{1} << i;
    }
    set->indexed = true;
    return true;
}

// One parse uses one scanner at a time.
thread_local tavix::BlockCache<1> t_scanners;

void SetUnexpected(Scanner* s, const char* text) {
    while (*text == ' ') ++text;
    size_t n = 0;
    while (text[n] != '\0' && text[n] != ' ' && n < 79) ++n;
    char word[80];
    memcpy(word, text, n);
    word[n] = '\0';
    ScannerSetError(s, tavix::bpfmsg::kUnexpectedToken, word);
}

void ResetToken(ScannerToken* t) {
    t->id = BPF_TOK_NONE;
    t->text[0] = '\0';
}

// A token's id and its text up to the terminating NUL; the rest of the
// 260-byte text is never read.
void CopyToken(ScannerToken* to, const ScannerToken& from) {
    to->id = from.id;
    size_t n = strnlen(from.text, SCANNER_MAX_SYMBOL);
    memcpy(to->text, from.text, n);
    to->text[n] = '\0';
}

}  // namespace

namespace tavix {

const SymbolSet* CurrentSymbols() { return g_bpfSymbols.load(std::memory_order_acquire); }
const BPFHandlers* CurrentHandlers() { return g_pHandlers.load(std::memory_order_acquire); }
const regex_t* CurrentDirRegex() { return g_pDirRegex.load(std::memory_order_acquire); }

int SymbolSetAddRuleFirst(SymbolSet* set, int32_t id, const char* pattern, const FirstChars& first) {
    if (set == nullptr || pattern == nullptr || strlen(pattern) >= SYMBOL_MAX_PATTERN) return 0;
    auto* rule = new (std::nothrow) SymbolRule{};
    if (rule == nullptr) return 0;
    char anchored[SYMBOL_MAX_PATTERN + 1];
    BPFSnprintf(anchored, sizeof anchored, "^%s", pattern);
    if (regcomp(&rule->regex, anchored, REG_EXTENDED) != 0) {
        delete rule;
        return 0;
    }
    rule->id = id;
    rule->first = first;
    if (set->last != nullptr) set->last->next = rule;
    else set->first = rule;
    set->last = rule;
    return 1;
}

int ScanToken(Scanner* s, ScannerToken* token, bool plain) {
    for (;;) {
        if (s->pos >= s->end) {
            token->id = BPF_TOK_END;
            token->text[0] = '\0';
            return token->id;
        }
        auto c = static_cast<unsigned char>(*s->pos);
        const SymbolRule* hit = nullptr;
        regoff_t length = 0;
        const bool indexed = !plain && s->ascii && s->set->indexed;
        if (indexed) {
            // The library's own rules on ASCII text: only the rules that can
            // begin with this character, in order, each through its
            // hand-written matcher (no regular expression, no lock shared
            // with other threads).
            for (uint64_t m = s->set->byFirst[c]; m != 0 && hit == nullptr; m &= m - 1) {
                const SymbolRule* r = s->set->rules[__builtin_ctzll(m)];
                if (size_t n = r->fast(s->pos, s->end); n > 0) {
                    hit = r;
                    length = static_cast<regoff_t>(n);
                }
            }
        }
        for (const SymbolRule* r = indexed ? nullptr : s->set->first; r != nullptr; r = r->next) {
            if (!plain && !r->first.test(c)) continue;
            // REG_STARTEND bounds the match without a strlen of the rest on
            // every try; "^" anchors it at the scan position.
            s->match[0].rm_so = 0;
            s->match[0].rm_eo = static_cast<regoff_t>(s->end - s->pos);
            if (regexec(&r->regex, s->pos, 1, s->match, REG_STARTEND) == 0 && s->match[0].rm_so == 0 &&
                s->match[0].rm_eo > 0) {
                hit = r;
                length = s->match[0].rm_eo;
                break;
            }
        }
        if (hit == nullptr) {
            SetUnexpected(s, s->pos);
            ResetToken(token);
            return token->id;
        }
        if (hit->id == BPF_TOK_RULE_SPACE) {
            s->pos += length;
            continue;
        }
        size_t keep = static_cast<size_t>(length);
        if (keep > SCANNER_MAX_SYMBOL) {
            ScannerSetError(s, bpfmsg::kSymbolTooLarge, static_cast<unsigned>(length));
            keep = SCANNER_MAX_SYMBOL;
        }
        memcpy(token->text, s->pos, keep);
        token->text[keep] = '\0';
        token->id = hit->id == BPF_TOK_RULE_CHAR ? c : hit->id;
        s->pos += length;
        return token->id;
    }
}

}  // namespace tavix

extern "C" {

TAVIX_API size_t SymbolSetGetSize(void) { return sizeof(SymbolSet); }

TAVIX_API int SymbolSetInit(SymbolSet* set) {
    if (set == nullptr) return 0;
    set->first = set->last = nullptr;
    set->indexed = false;
    return 1;
}

TAVIX_API int SymbolSetAddRule(SymbolSet* set, int32_t id, const char* pattern) {
    tavix::FirstChars any;
    any.set();
    return tavix::SymbolSetAddRuleFirst(set, id, pattern, any);
}

TAVIX_API void SymbolSetDestroy(SymbolSet* set) {
    if (set == nullptr) return;
    for (SymbolRule* r = set->first; r != nullptr;) {
        SymbolRule* next = r->next;
        regfree(&r->regex);
        delete r;
        r = next;
    }
    set->first = set->last = nullptr;
    set->indexed = false;
}

TAVIX_API Scanner* SymbolSetCreateScanner(const SymbolSet* set, const char* text) {
    if (set == nullptr || text == nullptr) return nullptr;
    // Only the fields a scan reads before writing are set: the stack and
    // error are most of the record and need no more than their first bytes.
    auto* s = static_cast<Scanner*>(t_scanners.Take(sizeof(Scanner)));
    if (s == nullptr) return nullptr;
    s->set = set;
    s->depth = 0;
    s->error[0] = '\0';
    s->plain = false;
    s->start = s->pos = text;
    const char* p = text;
    while (*p != '\0' && static_cast<unsigned char>(*p) < 0x80) ++p;
    s->ascii = *p == '\0';
    while (*p != '\0') ++p;
    s->end = p;
    for (auto& t : s->stack) ResetToken(&t);
    return s;
}

TAVIX_API void ScannerFree(Scanner* scanner) { t_scanners.Give(scanner); }

TAVIX_API int ScannerNext(Scanner* scanner, ScannerToken* token) {
    if (scanner == nullptr || token == nullptr) return BPF_TOK_NONE;
    return tavix::ScanToken(scanner, token, scanner->plain);
}

TAVIX_API int ScannerPeek(Scanner* scanner, ScannerToken* token) {
    if (scanner == nullptr) return BPF_TOK_NONE;
    if (scanner->depth == 0) {
        ScannerNext(scanner, &scanner->stack[0]);
        scanner->depth = 1;
    }
    const ScannerToken& top = scanner->stack[scanner->depth - 1];
    if (token != nullptr) CopyToken(token, top);
    return top.id;
}

TAVIX_API int ScannerPop(Scanner* scanner, ScannerToken* token) {
    int id = ScannerPeek(scanner, token);
    if (scanner != nullptr) ResetToken(&scanner->stack[--scanner->depth]);
    return id;
}

TAVIX_API int ScannerPush(Scanner* scanner, const ScannerToken* token) {
    if (scanner == nullptr || token == nullptr || scanner->depth >= SCANNER_STACK_SIZE) return 0;
    CopyToken(&scanner->stack[scanner->depth++], *token);
    return 1;
}

TAVIX_API int ScannerAccept(Scanner* scanner, ScannerToken* token, int32_t id) {
    return ScannerAcceptN(scanner, token, 1, id);
}

TAVIX_API int ScannerAcceptN(Scanner* scanner, ScannerToken* token, int count, ...) {
    ScannerToken local;
    ScannerToken* t = token != nullptr ? token : &local;
    if (scanner == nullptr) {
        ResetToken(t);
        return 0;
    }
    int next = ScannerPeek(scanner, t);
    va_list args;
    va_start(args, count);
    bool hit = false;
    for (int i = 0; i < count && !hit; ++i) hit = va_arg(args, int32_t) == next;
    va_end(args);
    if (hit) {
        ScannerPop(scanner, nullptr);
        return 1;
    }
    ResetToken(t);
    return 0;
}

TAVIX_API int ScannerExpect(Scanner* scanner, ScannerToken* token, int32_t id) {
    if (ScannerAccept(scanner, token, id)) return 1;
    if (scanner == nullptr) return 0;
    if (id == BPF_TOK_END) {
        ScannerToken offending;
        ScannerPeek(scanner, &offending);
        // Text that no rule matches is named from the scan position.
        SetUnexpected(scanner, offending.id == BPF_TOK_NONE ? scanner->pos : offending.text);
    } else {
        ScannerSetError(scanner, tavix::bpfmsg::kExpectedSymbol, id);
    }
    return 0;
}

TAVIX_API const char* ScannerError(const Scanner* scanner) {
    if (scanner == nullptr || scanner->error[0] == '\0') return nullptr;
    return scanner->error;
}

TAVIX_API void ScannerSetErrorV(Scanner* scanner, const char* format, va_list args) {
    if (scanner == nullptr || format == nullptr) return;
    BPFSnprintfV(scanner->error, sizeof scanner->error, format, args);
}

TAVIX_API void ScannerSetError(Scanner* scanner, const char* format, ...) {
    va_list args;
    va_start(args, format);
    ScannerSetErrorV(scanner, format, args);
    va_end(args);
}

TAVIX_API void FreeSymbols(void) {
    SymbolSet* set = g_bpfSymbols.exchange(nullptr);
    if (set != nullptr) {
        SymbolSetDestroy(set);
        delete set;
    }
    regex_t* dir = g_pDirRegex.exchange(nullptr);
    if (dir != nullptr) {
        regfree(dir);
        delete dir;
    }
}

TAVIX_API int BPFParserInit(const BPFHandlers* handlers) {
    std::lock_guard<std::mutex> lock(g_initMutex);
    if (g_nBPFParserRefCount++ != 0) return g_bpfSymbols.load() != nullptr ? 1 : 0;
    g_pHandlers.store(handlers);
    tavix::EnsureAccConstTableSorted();
    auto* set = new (std::nothrow) SymbolSet{};
    auto* dir = new (std::nothrow) regex_t;
    bool ok = set != nullptr && dir != nullptr && SymbolSetInit(set) && BuildRules(set);
    if (ok && regcomp(dir, kDirPattern, REG_EXTENDED) != 0) ok = false;
    else if (ok) g_pDirRegex.store(dir);
    if (!ok) {
        if (set != nullptr) SymbolSetDestroy(set);
        delete set;
        if (g_pDirRegex.load() != dir) delete dir;
        FreeSymbols();
        return 0;
    }
    g_bpfSymbols.store(set, std::memory_order_release);
    return 1;
}

TAVIX_API void BPFParserCleanup(void) {
    std::lock_guard<std::mutex> lock(g_initMutex);
    if (g_nBPFParserRefCount <= 0) return;
    if (--g_nBPFParserRefCount == 0) {
        FreeSymbols();
        g_pHandlers.store(nullptr);
    }
}

}  // extern "C"
