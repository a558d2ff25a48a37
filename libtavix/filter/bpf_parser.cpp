// bpf_parser.cpp - the filter expression parser: tokens to a checked tree.
//
// Recursive descent with one function per grammar element over the tokens
// of the scanner. All working state is in the call's ParseContext (the
// scanner and the nesting depth); partial trees are owned by unique_ptrs,
// so a failure anywhere leaves no node behind.
#include <climits>
#include <cstdarg>
#include <cstring>
#include <memory>

#include "filter/bpf_int.h"
#include "filter/bpf_messages.h"
#include "tavix.h"

namespace {

using namespace tavix;

// Each "(" and each not that makes a NOT node nests one level deeper. The
// functions that do not recurse stay out of line, so that a level costs
// only the few tokens of Expr, Unary and Primary on the stack.
constexpr int kMaxNesting = 100;

// Lets a NodePtr free a node together with what has been linked below it. A child must be released
// from its own NodePtr when it is linked, or two owners would free it.
struct TreeDeleter {
    void operator()(BPFNode* node) const { FreeBPFTree(node); }
};
using NodePtr = std::unique_ptr<BPFNode, TreeDeleter>;

// Passed by reference through every grammar function. It does not own the scanner, which ParseBPF
// creates and frees.
struct ParseContext {
    Scanner* scanner;
    // Levels open at this moment. It is lowered only when a level closes well, because a failure
    // ends the whole parse.
    int depth;
};

bool Fail(ParseContext& ctx, const char* format, ...) TAVIX_PRINTF(2, 3);
// Returns false in every case, so that a caller can report and leave in one statement. Unlike
// FailQuiet it does not look for a message that is already there.
bool Fail(ParseContext& ctx, const char* format, ...) {
    va_list args;
    va_start(args, format);
    ScannerSetErrorV(ctx.scanner, format, args);
    va_end(args);
    return false;
}

// A refusal for which the grammar has no message of its own: the scanner's
// message stands when it has one, otherwise this one is given, so that no
// failure goes without a reason.
bool FailQuiet(ParseContext& ctx, const char* format, ...) TAVIX_PRINTF(2, 3);
bool FailQuiet(ParseContext& ctx, const char* format, ...) {
    if (ScannerError(ctx.scanner) != nullptr) return false;
    va_list args;
    va_start(args, format);
    ScannerSetErrorV(ctx.scanner, format, args);
    va_end(args);
    return false;
}

// An operator, a not or "(" after which no operand was found: the text ends
// there, or the next token cannot begin one. A scanner message stands.
bool FailMissingOperand(ParseContext& ctx, const ScannerToken& op) {
    ScannerToken next;
    // The peek comes before the error test because reading the next token can itself fail and
    // leave a message.
    int id = ScannerPeek(ctx.scanner, &next);
    if (ScannerError(ctx.scanner) != nullptr) return false;
    // "tcp and" ends here with the operator named, while "tcp and )" goes on to name the ")" as
    // unexpected.
    if (id == BPF_TOK_END || id == BPF_TOK_NONE) return Fail(ctx, bpfmsg::kEndsAfter, op.text);
    return Fail(ctx, bpfmsg::kUnexpectedToken, next.text);
}

// A null result already has its message, so callers only need to return false.
NodePtr NewNode(ParseContext& ctx, int32_t type) {
    NodePtr node(AllocBPFNode(type));
    if (!node) Fail(ctx, bpfmsg::kAllocNode, type);
    return node;
}

// The value itself is left to the caller, who must fill the member that valueType names.
NodePtr NewLeaf(ParseContext& ctx, int32_t primType, uint32_t flags, int32_t valueType) {
    NodePtr leaf = NewNode(ctx, BPF_NODE_PRIMITIVE);
    if (leaf) {
        leaf->primType = primType;
        leaf->flags = flags;
        leaf->valueType = valueType;
    }
    return leaf;
}

// Texts copied into nodes are cut at 63 characters.
void CopyText(char (&field)[BPF_TEXT_SIZE], const char* text) {
    // Stopping one short of the field leaves room for the terminator. The reference to an array of
    // BPF_TEXT_SIZE makes the compiler refuse fields of another size.
    size_t n = strnlen(text, BPF_TEXT_SIZE - 1);
    memcpy(field, text, n);
    field[n] = '\0';
}

bool Enter(ParseContext& ctx) {
    // Counts first and tests after, so 100 open levels pass and the 101st fails.
    if (++ctx.depth > kMaxNesting) return Fail(ctx, bpfmsg::kTooDeep, kMaxNesting);
    return true;
}

// Callers try one alternative after another with this, so a token that does not match has to stay
// next in line. tok has meaning only after a true result.
bool Accept(ParseContext& ctx, ScannerToken& tok, int32_t id) { return ScannerAccept(ctx.scanner, &tok, id) != 0; }
int Peek(ParseContext& ctx, ScannerToken& tok) { return ScannerPeek(ctx.scanner, &tok); }

// Declared ahead because the grammar is circular: an expression holds unaries, a unary holds a
// primary, and a primary in parentheses holds an expression again.
bool ParseBPFExpr(ParseContext& ctx, NodePtr& out);

// Fills a leaf's value from a value token; the caller has taken the token.
[[gnu::noinline]] bool MakeBPFLeaf(ParseContext& ctx, int32_t primType, uint32_t flags, const ScannerToken* tok, bool ranges,
                 NodePtr& out) {
    // The leaf starts with no value, which is how it stays when no value token was given.
    NodePtr leaf = NewLeaf(ctx, primType, flags, BPF_VAL_NULL);
    if (!leaf) return false;
    BPFValue& v = leaf->value;
    // A null token is the caller's way to ask for a leaf made of qualifiers alone. It takes the
    // default case below.
    int32_t id = tok != nullptr ? tok->id : BPF_TOK_NONE;
    switch (id) {
        case BPF_TOK_NUMBER: {
            if (!StrToUInt32(tok->text, &v.number)) return Fail(ctx, bpfmsg::kInvalidNumber, tok->text);
            leaf->valueType = BPF_VAL_NUMBER;
            ScannerToken dash;
            // Without ranges a dash is left unread for whoever reads next. With them 80-90 becomes
            // low 80 and high 90.
            if (ranges && Accept(ctx, dash, BPF_TOK_DASH)) {
                ScannerToken high;
                if (!ScannerExpect(ctx.scanner, &high, BPF_TOK_NUMBER)) return false;
                // The low end is kept aside before v.range is written, so the result does not
                // depend on how number and range lie in the value.
                uint32_t low = v.number;
                if (!StrToUInt32(high.text, &v.range.high)) return Fail(ctx, bpfmsg::kInvalidNumber, high.text);
                v.range.low = low;
                leaf->valueType = BPF_VAL_NUMBER_RANGE;
            }
            break;
        }
        case BPF_TOK_IPADDR:
        case BPF_TOK_IP6ADDR: {
            bool v4 = id == BPF_TOK_IPADDR;
            ScannerToken dash;
            if (ranges && Accept(ctx, dash, BPF_TOK_DASH)) {
                ScannerToken last;
                // Expecting the first address's own token id makes both ends the same family.
                if (!ScannerExpect(ctx.scanner, &last, id)) return false;
                // A range fills the two slots of texts, a single address only text. valueType must
                // be set to match, as it tells readers which one to use.
                CopyText(v.texts[0], tok->text);
                CopyText(v.texts[1], last.text);
                leaf->valueType = v4 ? BPF_VAL_IPADDR_RANGE : BPF_VAL_IP6ADDR_RANGE;
            } else {
                CopyText(v.text, tok->text);
                leaf->valueType = v4 ? BPF_VAL_IPADDR : BPF_VAL_IP6ADDR;
            }
            break;
        }
        case BPF_TOK_IPNET:
        case BPF_TOK_IP6NET:
        case BPF_TOK_HWADDR:
            CopyText(v.text, tok->text);
            leaf->valueType = MapBPFValueType(id);
            break;
        case BPF_TOK_FILTERVAR: {
            // The name between the braces, without the spaces at either end.
            // A token cut at MAX_SYMBOL may have lost its closing brace.
            const char* open = strchr(tok->text, '{');
            char name[SCANNER_MAX_SYMBOL + 1] = "";
            if (open != nullptr) {
                // The search runs from the last brace backwards, so a brace inside the name stays
                // part of it.
                const char* close = strrchr(open, '}');
                // Both braces are left out of the count. For "{ web }" the braces are at 0 and 6,
                // so 5 characters are copied and trimming leaves "web".
                size_t n = close != nullptr ? static_cast<size_t>(close - open - 1) : strlen(open + 1);
                memcpy(name, open + 1, n);
                name[n] = '\0';
            }
            CopyText(v.text, TrimSpace(name));
            leaf->valueType = BPF_VAL_FILTER_VAR;
            break;
        }
        case BPF_TOK_ETHER_PROTO:
        case BPF_TOK_IP_PROTO:
        case BPF_TOK_IP6_PROTO: {
            // The token passed in is only the introducing keyword. The protocol's number or name
            // is still to be read from the scanner.
            ScannerToken next;
            // Ethernet protocol names are a token kind of their own, while the IP and IPv6 forms
            // share one list of names.
            int32_t name = id == BPF_TOK_ETHER_PROTO ? BPF_TOK_ETHER_NAME : BPF_TOK_IPPROTO_NAME;
            if (Accept(ctx, next, BPF_TOK_NUMBER)) {
                if (!StrToUInt32(next.text, &v.number)) return Fail(ctx, bpfmsg::kProtoNumberRange, next.text);
                leaf->valueType = BPF_VAL_NUMBER;
            } else if (ScannerAcceptN(ctx.scanner, &next, 2, BPF_TOK_PROTO, name)) {
                CopyText(v.text, next.text);
                leaf->valueType = BPF_VAL_PROTO_NAME;
            } else {
                return FailQuiet(ctx, bpfmsg::kExpectedSymbol, BPF_TOK_NUMBER);
            }
            break;
        }
        // With no value token the leaf keeps BPF_VAL_NULL: "tcp" alone becomes a leaf that has
        // only its protocol flag.
        default:
            if (primType == BPF_PRIM_ERROR) {
                v.number = BPF_ERROR_ALL;
                leaf->valueType = BPF_VAL_NUMBER;
            }
            break;
    }
    // Set only on success. On every return above the local pointer frees the leaf, and out stays
    // as the caller passed it.
    out = std::move(leaf);
    return true;
}

// hostport ADDR[-ADDR] PORT[-PORT] and netport NET PORT[-PORT].
[[gnu::noinline]] bool ParseBPFHostPort(ParseContext& ctx, int32_t primType, uint32_t flags, NodePtr& out) {
    NodePtr leaf = NewLeaf(ctx, primType, flags, BPF_VAL_PAIR);
    if (!leaf) return false;
    BPFPair& pair = leaf->value.pair;
    ScannerToken a;
    if (primType == BPF_PRIM_HOSTPORT) {
        if (!ScannerAcceptN(ctx.scanner, &a, 2, BPF_TOK_IPADDR, BPF_TOK_IP6ADDR))
            return FailQuiet(ctx, bpfmsg::kExpectedSymbol, BPF_TOK_IPADDR);
        // Provisional: a dash after the address replaces it with the matching range kind.
        pair.addrType = a.id == BPF_TOK_IPADDR ? BPF_VAL_IPADDR : BPF_VAL_IP6ADDR;
        CopyText(pair.addrs[0], a.text);
        ScannerToken dash, b;
        if (Accept(ctx, dash, BPF_TOK_DASH)) {
            // Either family is accepted here, so that a mixed range gets its own message below and
            // not one about a missing symbol.
            if (!ScannerAcceptN(ctx.scanner, &b, 2, BPF_TOK_IPADDR, BPF_TOK_IP6ADDR))
                return FailQuiet(ctx, bpfmsg::kExpectedSymbol, BPF_TOK_IPADDR);
            CopyText(pair.addrs[1], b.text);
            pair.addrType = b.id == BPF_TOK_IPADDR ? BPF_VAL_IPADDR_RANGE : BPF_VAL_IP6ADDR_RANGE;
            // The type assigned just above does not matter when this fails, since the leaf is
            // freed with it.
            if (a.id != b.id) return Fail(ctx, bpfmsg::kHostportMixed);
        }
    } else {
        // A bare number is also a net: "netport 10 80" stores the text "10" as the net and 80 as
        // the port.
        if (!ScannerAcceptN(ctx.scanner, &a, 3, BPF_TOK_IPNET, BPF_TOK_IP6NET, BPF_TOK_NUMBER))
            return FailQuiet(ctx, bpfmsg::kExpectedSymbol, BPF_TOK_IPNET);
        // Everything but an IPv6 net, the bare number included, is marked as an IPv4 net.
        pair.addrType = a.id == BPF_TOK_IP6NET ? BPF_VAL_IP6NET : BPF_VAL_IPNET;
        CopyText(pair.addrs[0], a.text);
    }
    ScannerToken port;
    if (!Accept(ctx, port, BPF_TOK_NUMBER)) return FailQuiet(ctx, bpfmsg::kExpectedSymbol, BPF_TOK_NUMBER);
    // Only the 32-bit bound is tested here, so 70000 passes this point.
    if (!StrToUInt32(port.text, &pair.ports[0])) return Fail(ctx, bpfmsg::kPortNumberRange, port.text);
    pair.portType = 1;
    ScannerToken dash;
    if (Accept(ctx, dash, BPF_TOK_DASH)) {
        if (!Accept(ctx, port, BPF_TOK_NUMBER)) return FailQuiet(ctx, bpfmsg::kExpectedSymbol, BPF_TOK_NUMBER);
        if (!StrToUInt32(port.text, &pair.ports[1])) return Fail(ctx, bpfmsg::kPortNumberRange, port.text);
        pair.portType = 2;
    }
    out = std::move(leaf);
    return true;
}

// [not] vlan [NUM] {and [not] vlan [NUM]}, likewise mpls.
[[gnu::noinline]] bool ParseBPFLevels(ParseContext& ctx, int32_t keyword, NodePtr& out) {
    const char* name = keyword == BPF_TOK_VLAN ? "vlan" : "mpls";
    BPFLevels levels{};
    // For "vlan 10 and not vlan 20 and tcp" two rounds store 10 and a negated 20. The third takes
    // the "and", finds no vlan and puts it back, so that ParseBPFExpr joins tcp.
    for (;;) {
        ScannerToken andTok, notTok, kw;
        // The first level has no "and" before it. andTok is filled only from the second round on,
        // which is why the push below tests the count too.
        if (levels.count > 0 && !ScannerAcceptN(ctx.scanner, &andTok, 1, BPF_TOK_AND)) break;
        bool negated = Accept(ctx, notTok, BPF_TOK_NOT);
        if (!Accept(ctx, kw, keyword)) {
            // Not a level: what was read is put back, the not first.
            if (negated) ScannerPush(ctx.scanner, &notTok);
            // Pushed last, the "and" is on top of the stack and is read first again, in the order
            // of the text.
            if (levels.count > 0) ScannerPush(ctx.scanner, &andTok);
            break;
        }
        // Tested only once another keyword has been read, so a full run of levels may still be
        // followed by "and" and something else. It also has to come before the arrays are written.
        if (levels.count == BPF_MAX_LEVELS) return Fail(ctx, bpfmsg::kTooManyLevels, name, BPF_MAX_LEVELS);
        // A keyword without a number keeps -1, which means any level.
        int32_t value = -1;
        ScannerToken num;
        if (Accept(ctx, num, BPF_TOK_NUMBER)) {
            // Read as u32 but kept as i32: what does not fit would turn
            // into -1 (any level) or a negative tag.
            uint32_t n;
            if (!StrToUInt32(num.text, &n) || n > INT32_MAX) return Fail(ctx, bpfmsg::kLevelTooLarge, name, num.text);
            value = static_cast<int32_t>(n);
        }
        levels.level[levels.count] = value;
        levels.negated[levels.count] = negated ? 1 : 0;
        ++levels.count;
    }
    // Finding no level is not a failure: out stays null and the caller goes on to the next
    // alternative.
    if (levels.count == 0) return true;
    NodePtr leaf = NewLeaf(ctx, keyword == BPF_TOK_VLAN ? BPF_PRIM_VLAN : BPF_PRIM_MPLS, 0, BPF_VAL_MPLS_VLAN);
    if (!leaf) return false;
    leaf->value.levels = levels;
    out = std::move(leaf);
    return true;
}

// proto[offset:length], proto.field or proto[field], an optional & mask,
// a relational operator and a number or array.
[[gnu::noinline]] bool ParseBPFDataAccessor(ParseContext& ctx, const ScannerToken& tok, NodePtr& out) {
    BPFAccessor acc{};
    // The accessor arrives as one token, and the cursor walks over its text. The scanner is used
    // again only for what follows it.
    const char* cursor = tok.text;
    char word[BPF_TEXT_SIZE];
    char found = '\0';
    // For "tcp[12:2]" this gives the word "tcp", the delimiter '[' and a cursor standing on "12".
    if (!GetDelimitedToken(&cursor, ".[ ", word, sizeof word, &found, 0))
        return FailQuiet(ctx, bpfmsg::kUnexpectedToken, tok.text);
    uint32_t flags = GetProtoFlag(word);
    // Only needed to name the protocol in messages about an unknown field.
    const char* proto = BPFGetProtocol(flags);
    bool explicitLength = false;
    // With a space before the bracket, the word ended at that space. The cursor is then moved
    // behind the '[', where the cases below expect it.
    if (tok.id != BPF_TOK_ACC_DOT && found != '[') {
        const char* open = strchr(cursor, '[');
        if (open == nullptr) return FailQuiet(ctx, bpfmsg::kUnexpectedToken, tok.text);
        cursor = open + 1;
    }
    // A word too long for its field is named, cut, in the message.
    auto tooLong = [&](const char* format) {
        // Works on a copy of the cursor and reads with kDelimCut, because the word has already
        // proved too long to be read whole.
        const char* c = cursor;
        GetDelimitedToken(&c, "]: ", word, sizeof word, nullptr, kDelimEndOk | kDelimCut);
        // The offset and length messages have one placeholder, the field message has two. The
        // token kind decides which arguments are passed.
        return tok.id == BPF_TOK_ACC_OFFSET ? FailQuiet(ctx, format, word) : FailQuiet(ctx, format, word, proto);
    };
    switch (tok.id) {
        case BPF_TOK_ACC_DOT:
            // Checked before copying, since CopyText would silently cut the name and could turn it
            // into another field.
            if (strlen(cursor) >= BPF_TEXT_SIZE) return tooLong(bpfmsg::kAccConstUnknown);
            CopyText(acc.accConst, cursor);
            acc.accType = BPF_ACC_CONST;
            break;
        case BPF_TOK_ACC_BRACKET:
            if (!GetDelimitedToken(&cursor, "] ", acc.accConst, sizeof acc.accConst, nullptr, 0))
                return tooLong(bpfmsg::kAccConstUnknown);
            acc.accType = BPF_ACC_CONST;
            break;
        default: {
            if (!GetDelimitedToken(&cursor, "]: ", word, sizeof word, &found, 0)) return tooLong(bpfmsg::kAccOffset);
            if (!StrToUInt32(word, &acc.offset)) return Fail(ctx, bpfmsg::kAccOffset, word);
            // The length when no colon follows: "tcp[13]" reads one byte.
            acc.length = 1;
            // GetDelimitedToken leaves the cursor behind the delimiter, so a colon that ended the
            // word is one back. If a space ended it, as in "tcp[13 : 1]", the colon is looked for
            // further on.
            const char* colon = found == ':' ? cursor - 1 : strchr(cursor, ':');
            if (colon != nullptr) {
                cursor = colon + 1;
                if (!GetDelimitedToken(&cursor, "]", word, sizeof word, nullptr, 0)) return tooLong(bpfmsg::kAccLength);
                if (!StrToUInt32(word, &acc.length) || (acc.length != 1 && acc.length != 2 && acc.length != 4))
                    return Fail(ctx, bpfmsg::kAccLength, word);
                // Remembered because "[0]" and "[0:1]" both end with length 1, yet only the first
                // may be compared with an array.
                explicitLength = true;
            }
            acc.accType = BPF_ACC_OFFSET;
            break;
        }
    }
    ScannerToken t;
    // Kept apart from acc.mask, which is 0 both without a mask and with "& 0".
    bool masked = false;
    if (Accept(ctx, t, BPF_TOK_MASK)) {
        if (!Accept(ctx, t, BPF_TOK_NUMBER)) return Fail(ctx, bpfmsg::kMaskMissing);
        if (!StrToUInt32(t.text, &acc.mask)) return Fail(ctx, bpfmsg::kMaskTooLarge, t.text);
        masked = true;
    }
    if (!Accept(ctx, t, BPF_TOK_RELOP)) return Fail(ctx, bpfmsg::kRelOpMissing);
    // "tcp[13] & 2 != 0" has offset 13, length 1 and mask 2 by now. The operator becomes
    // BPF_RELOP_NE and the number read next is 0.
    acc.relOp = GetRelOp(t.text);
    if (Accept(ctx, t, BPF_TOK_NUMBER)) {
        if (!StrToUInt32(t.text, &acc.rValue)) return Fail(ctx, bpfmsg::kValueTooLarge, t.text);
    } else if (ScannerAcceptN(ctx.scanner, &t, 2, BPF_TOK_BYTE_ARRAY, BPF_TOK_CHAR_ARRAY)) {
        if (masked) return Fail(ctx, bpfmsg::kArrayWithMask);
        if (explicitLength) return Fail(ctx, bpfmsg::kArrayWithLength);
        if (acc.accType == BPF_ACC_CONST) return Fail(ctx, bpfmsg::kArrayWithConst);
        // The size is checked first because a cut array would lose its end and compare fewer
        // bytes.
        if (strlen(t.text) >= BPF_TEXT_SIZE) return Fail(ctx, bpfmsg::kArrayTooLarge);
        CopyText(acc.arrayText, t.text);
        // Replaces BPF_ACC_OFFSET, the only kind that gets this far. The offset read before stays
        // in acc.
        acc.accType = BPF_ACC_ARRAY;
    } else {
        return Fail(ctx, bpfmsg::kRValueMissing);
    }
    NodePtr leaf = NewLeaf(ctx, BPF_PRIM_ACCESSOR, flags, BPF_VAL_ACC);
    if (!leaf) return false;
    leaf->value.acc = acc;
    out = std::move(leaf);
    return true;
}

// error [KIND] {or error [KIND]}: a run of error primitives is one leaf.
[[gnu::noinline]] bool ParseBPFError(ParseContext& ctx, bool negated, NodePtr& out) {
    ScannerToken kind;
    // "error" without a kind stands for all of them.
    uint32_t bits = Accept(ctx, kind, BPF_TOK_ERROR_KIND) ? GetErrorFlag(kind.text) : BPF_ERROR_ALL;
    // After a not only one error is read. Otherwise "not error crc or error toobig" would put both
    // kinds under the not, although it belongs to the first alone.
    while (!negated) {
        ScannerToken orTok, err;
        if (!Accept(ctx, orTok, BPF_TOK_OR)) break;
        if (!Accept(ctx, err, BPF_TOK_ERROR)) {
            // The "or" belongs to the expression around this one, as in "error crc or tcp", so it
            // goes back for ParseBPFExpr to read.
            ScannerPush(ctx.scanner, &orTok);
            break;
        }
        // Kinds gather in one mask: "error crc or error toobig" ends with both bits set in a
        // single leaf.
        bits |= Accept(ctx, kind, BPF_TOK_ERROR_KIND) ? GetErrorFlag(kind.text) : BPF_ERROR_ALL;
    }
    NodePtr leaf = NewLeaf(ctx, BPF_PRIM_ERROR, 0, BPF_VAL_NUMBER);
    if (!leaf) return false;
    leaf->value.number = bits;
    out = std::move(leaf);
    return true;
}

// The keyword primitives in the order they are tried; done tells whether
// one of them was found.
[[gnu::noinline]] bool ParseBPFKeyword(ParseContext& ctx, bool negated, NodePtr& out, bool& done) {
    // Set at the start so that every case can simply return. Only falling through to the end
    // clears it.
    done = true;
    ScannerToken t;
    switch (Peek(ctx, t)) {
        case BPF_TOK_LESS:
        case BPF_TOK_GREATER: {
            // The peek has already copied the token into t, so the pop throws its copy away.
            ScannerPop(ctx.scanner, nullptr);
            ScannerToken num;
            if (!ScannerExpect(ctx.scanner, &num, BPF_TOK_NUMBER)) return false;
            // No ranges here: a length limit is a single number.
            return MakeBPFLeaf(ctx, t.id == BPF_TOK_LESS ? BPF_PRIM_LESS : BPF_PRIM_GREATER, 0, &num, false, out);
        }
        case BPF_TOK_LEN: {
            ScannerPop(ctx.scanner, nullptr);
            ScannerToken op, num;
            if (!ScannerExpect(ctx.scanner, &op, BPF_TOK_RELOP)) return false;
            if (!ScannerExpect(ctx.scanner, &num, BPF_TOK_NUMBER)) return false;
            NodePtr leaf = NewLeaf(ctx, BPF_PRIM_LEN, 0, BPF_VAL_LEN);
            if (!leaf) return false;
            leaf->value.len.relOp = GetRelOp(op.text);
            // Read straight into the leaf. When it fails, the leaf is freed with the value
            // unfinished.
            if (!StrToUInt32(num.text, &leaf->value.len.len)) return Fail(ctx, bpfmsg::kInvalidLength, num.text);
            out = std::move(leaf);
            return true;
        }
        case BPF_TOK_ERROR:
            ScannerPop(ctx.scanner, nullptr);
            return ParseBPFError(ctx, negated, out);
        case BPF_TOK_BROADCAST:
        case BPF_TOK_MULTICAST:
        case BPF_TOK_ETHER_BROADCAST:
        case BPF_TOK_ETHER_MULTICAST:
        case BPF_TOK_IP_BROADCAST:
        case BPF_TOK_IP_MULTICAST:
        case BPF_TOK_IP6_MULTICAST: {
            ScannerPop(ctx.scanner, nullptr);
            static constexpr struct {
                int32_t primType;
                uint32_t flags;
            } kCast[] = {{BPF_PRIM_BROADCAST, 0},
                         {BPF_PRIM_MULTICAST, 0},
                         {BPF_PRIM_BROADCAST, BPF_PROTO_ETHER},
                         {BPF_PRIM_MULTICAST, BPF_PROTO_ETHER},
                         {BPF_PRIM_BROADCAST, BPF_PROTO_IP},
                         {BPF_PRIM_MULTICAST, BPF_PROTO_IP},
                         {BPF_PRIM_MULTICAST, BPF_PROTO_IP6}};
            // The token id is the index, so the seven ids must follow one another from
            // BPF_TOK_BROADCAST in the order of the rows. A new id among them needs its row at the
            // same place.
            const auto& c = kCast[t.id - BPF_TOK_BROADCAST];
            out = NewLeaf(ctx, c.primType, c.flags, BPF_VAL_NULL);
            return out != nullptr;
        }
        case BPF_TOK_FILTERVAR:
            ScannerPop(ctx.scanner, nullptr);
            return MakeBPFLeaf(ctx, BPF_PRIM_FILTERVAR, 0, &t, false, out);
        case BPF_TOK_ETHER_PROTO:
        case BPF_TOK_IP_PROTO:
        case BPF_TOK_IP6_PROTO: {
            ScannerPop(ctx.scanner, nullptr);
            uint32_t flags = t.id == BPF_TOK_ETHER_PROTO ? BPF_PROTO_ETHER
                             : t.id == BPF_TOK_IP_PROTO  ? BPF_PROTO_IP
                                                         : BPF_PROTO_IP6;
            // t is the keyword itself. MakeBPFLeaf sees its kind and reads the number or name that
            // follows.
            return MakeBPFLeaf(ctx, BPF_PRIM_PROTOCOL, flags, &t, false, out);
        }
        default:
            break;
    }
    // vlan and mpls (each perhaps behind a not) find nothing when the keyword
    // is missing, and leave the tokens as they were.
    for (int32_t keyword : {BPF_TOK_VLAN, BPF_TOK_MPLS}) {
        // True covers both a leaf and nothing found, so out has to be tested as well.
        if (!ParseBPFLevels(ctx, keyword, out)) return false;
        if (out) return true;
    }
    // Nothing was consumed on this path, so the caller can try accessors and qualified values on
    // the same tokens.
    done = false;
    return true;
}

// An optional protocol, direction and type qualifier, then a value.
[[gnu::noinline]] bool ParseBPFQualifiedValue(ParseContext& ctx, NodePtr& out) {
    ScannerToken t;
    uint32_t flags = 0;
    int32_t primType = 0;
    // Kept apart from flags and primType because a lookup may give 0 for a word that was read.
    // Such a word must still not count as an empty expression.
    bool qualified = false;
    // Each qualifier is optional but the order is fixed. "tcp src port 80" sets the protocol and
    // direction flags, then the type, and leaves 80 as the value.
    if (Accept(ctx, t, BPF_TOK_PROTO)) {
        flags |= GetProtoFlag(t.text);
        qualified = true;
    }
    if (Accept(ctx, t, BPF_TOK_DIR)) {
        flags |= GetDirFlag(t.text);
        qualified = true;
    }
    if (Accept(ctx, t, BPF_TOK_TYPE)) {
        primType = GetBPFType(t.text);
        qualified = true;
    }
    // These two types take an address or net and then a port, which the single-value path below
    // cannot hold.
    if (primType == BPF_PRIM_HOSTPORT || primType == BPF_PRIM_NETPORT)
        return ParseBPFHostPort(ctx, primType, flags, out);
    switch (Peek(ctx, t)) {
        case BPF_TOK_IPNET:
        case BPF_TOK_IPADDR:
        case BPF_TOK_IP6NET:
        case BPF_TOK_IP6ADDR:
        case BPF_TOK_HWADDR:
        case BPF_TOK_NUMBER:
            ScannerPop(ctx.scanner, nullptr);
            return MakeBPFLeaf(ctx, primType, flags, &t, true, out);
        default:
            // Qualifiers without a value: a leaf the checker judges.
            return !qualified || MakeBPFLeaf(ctx, primType, flags, nullptr, true, out);
    }
}

// Tries the alternatives in turn: parentheses, keywords, accessors, then qualified values. negated
// is passed down only so that ParseBPFError knows whether it may gather a run. A true result with
// a null out means that no primary begins here.
bool ParseBPFPrimary(ParseContext& ctx, bool negated, NodePtr& out) {
    ScannerToken t;
    if (Accept(ctx, t, BPF_TOK_LPAREN)) {
        if (!Enter(ctx)) return false;
        NodePtr inner;
        if (!ParseBPFExpr(ctx, inner)) return false;
        // t still holds the "(" at this point. For "()" the message names the ")" as unexpected.
        if (!inner) return FailMissingOperand(ctx, t);
        if (!ScannerExpect(ctx.scanner, &t, BPF_TOK_RPAREN)) return false;
        // Lowered once the ")" is read, so groups side by side do not add up and only nesting
        // counts.
        --ctx.depth;
        NodePtr group = NewNode(ctx, BPF_NODE_GROUP);
        if (!group) return false;
        // The group takes over the child here, after its own allocation has succeeded. Before
        // that, inner would still free the subtree.
        group->child = inner.release();
        out = std::move(group);
        return true;
    }
    bool done = false;
    if (!ParseBPFKeyword(ctx, negated, out, done)) return false;
    if (done) return true;
    if (ScannerAcceptN(ctx.scanner, &t, 3, BPF_TOK_ACC_DOT, BPF_TOK_ACC_BRACKET, BPF_TOK_ACC_OFFSET))
        return ParseBPFDataAccessor(ctx, t, out);
    return ParseBPFQualifiedValue(ctx, out);
}

bool ParseBPFUnary(ParseContext& ctx, NodePtr& out) {
    ScannerToken notTok, next;
    if (!Accept(ctx, notTok, BPF_TOK_NOT)) return ParseBPFPrimary(ctx, false, out);
    int id = Peek(ctx, next);
    if (id == BPF_TOK_VLAN || id == BPF_TOK_MPLS) {
        // The levels rule reads the not itself: it negates that level only.
        ScannerPush(ctx.scanner, &notTok);
        return ParseBPFPrimary(ctx, false, out);
    }
    if (!Enter(ctx)) return false;
    NodePtr child;
    // The operand is a primary, not another unary. In "not not tcp" the second not is therefore
    // reported as an unexpected token.
    if (!ParseBPFPrimary(ctx, true, child)) return false;
    if (!child) return FailMissingOperand(ctx, notTok);
    --ctx.depth;
    NodePtr node = NewNode(ctx, BPF_NODE_NOT);
    if (!node) return false;
    node->child = child.release();
    out = std::move(node);
    return true;
}

// unary {(and | or) unary}, all on one level, joined from the left.
bool ParseBPFExpr(ParseContext& ctx, NodePtr& out) {
    NodePtr tree;
    if (!ParseBPFUnary(ctx, tree)) return false;
    ScannerToken op;
    // An empty result goes up as true with no tree. Inside parentheses it becomes a missing
    // operand, and at the top ParseBPF reports it.
    if (!tree) {
        // Nothing here; an operator with no left operand is out of place.
        int id = ScannerPeek(ctx.scanner, &op);
        if (ScannerError(ctx.scanner) == nullptr && (id == BPF_TOK_AND || id == BPF_TOK_OR))
            return Fail(ctx, bpfmsg::kUnexpectedToken, op.text);
        return true;
    }
    // And and or have equal rank here: "a or b and c" is built as AND(OR(a, b), c), so any other
    // grouping needs parentheses.
    while (ScannerAcceptN(ctx.scanner, &op, 2, BPF_TOK_AND, BPF_TOK_OR)) {
        NodePtr right;
        if (!ParseBPFUnary(ctx, right)) return false;
        if (!right) return FailMissingOperand(ctx, op);
        // Made while tree and right still own their parts, so a failed allocation frees both
        // sides.
        NodePtr join = NewNode(ctx, op.id == BPF_TOK_AND ? BPF_NODE_AND : BPF_NODE_OR);
        if (!join) return false;
        join->left = tree.release();
        join->right = right.release();
        // The joined node becomes the left side of the next one. A long chain therefore deepens
        // the tree to the left, but not this function's recursion.
        tree = std::move(join);
    }
    out = std::move(tree);
    return true;
}

// Cuts the message to errsize - 1 characters and always terminates it. With a null buffer or size
// zero it writes nothing.
void CopyMessage(const char* message, uint32_t errsize, char* errbuf) {
    if (errbuf == nullptr || errsize == 0) return;
    size_t n = strnlen(message, errsize - 1);
    memcpy(errbuf, message, n);
    errbuf[n] = '\0';
}

}  // namespace

extern "C" {

// Returns a tree that the caller owns and must free, or null. It needs BPFParserInit to have run.
// The reason for a failure goes to errbuf if one is given.
TAVIX_API BPFNode* ParseBPF(const char* text, uint32_t errsize, char* errbuf) {
    const SymbolSet* symbols = CurrentSymbols();
    // Without the parser's tables it returns null and leaves errbuf untouched.
    if (symbols == nullptr) return nullptr;
    Scanner* scanner = SymbolSetCreateScanner(symbols, text);
    if (scanner == nullptr) {
        CopyMessage(bpfmsg::kCreateScanner, errsize, errbuf);
        return nullptr;
    }
    ParseContext ctx{scanner, 0};
    NodePtr tree;
    ScannerToken end;
    // The end of the text must follow the expression. Without this, "tcp )" would pass as "tcp"
    // with the rest ignored.
    bool ok = ParseBPFExpr(ctx, tree) && ScannerExpect(scanner, &end, BPF_TOK_END);
    if (ok && !tree) {
        // Nothing but blanks: the missing expression is a missing node.
        if (errbuf != nullptr && errsize > 0)
            BPFSnprintf(errbuf, static_cast<int>(errsize > INT_MAX ? INT_MAX : errsize), "%s", bpfmsg::kBadTree);
        ok = false;
    } else if (ok) {
        // The normalizing step gets errbuf itself, so its message does not pass through the
        // scanner.
        ok = BPFNormalizeTree(tree.get(), errsize, errbuf) != 0;
    }
    if (!ok) {
        // Frees the tree and makes the release at the end return null.
        tree.reset();
        // A scanner message replaces what is in errbuf. If the scanner has none, the text written
        // by the blank check or by BPFNormalizeTree stands.
        if (const char* message = ScannerError(scanner)) CopyMessage(message, errsize, errbuf);
    }
    // Freed only after the message is copied, because the message is stored in the scanner.
    ScannerFree(scanner);
    return tree.release();
}

}  // extern "C"
