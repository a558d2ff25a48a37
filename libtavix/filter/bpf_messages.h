// bpf_messages.h - every message of the filter language's front half.
//
// Scanner, parser, converters and checker write their messages from here,
// and the tests format the same entries; no message is typed twice.
#pragma once

namespace tavix::bpfmsg {

// Scanner.
inline constexpr char kSymbolTooLarge[] = "Symbol larger than MAX_SYMBOL: (%u bytes)";
// Takes the text of the offending token. The parser gives it for a token that cannot begin an
// operand and for an accessor it cannot split.
inline constexpr char kUnexpectedToken[] = "Unexpected token: %s";
// Takes a token id, not a text. FailQuiet uses it when the scanner has left no message.
inline constexpr char kExpectedSymbol[] = "Syntax error, expected symbol: %d";

// Parser.
inline constexpr char kCreateScanner[] = "Error creating input scanner";
inline constexpr char kAllocNode[] = "Unable to allocate node of type: %d";
// Given when StrToUInt32 refuses the digits of a value or of a range's upper end, such as
// 4294967296.
inline constexpr char kInvalidNumber[] = "Invalid number: %s";
// The parser gives this only for numbers above 32 bits. kProtoNumber takes the number already
// converted.
inline constexpr char kProtoNumberRange[] = "Protocol number (%s) is out of range";
inline constexpr char kInvalidLength[] = "Invalid length: %s";
// Given for a range such as an IPv4 address, a dash and an IPv6 address.
inline constexpr char kHostportMixed[] = "hostport network addresses are not the same type";
// This one takes the text as written, for a number that does not fit 32 bits. The port value and
// port range messages further down take converted numbers.
inline constexpr char kPortNumberRange[] = "port number (%s) is out of range";
// Takes the keyword, vlan or mpls, and then the limit.
inline constexpr char kTooManyLevels[] = "%s exceeded maximum number of levels (%d)";
// Takes the keyword and the number as written. The parser's bound here is 2147483647, since levels
// are stored signed.
inline constexpr char kLevelTooLarge[] = "%s level (%s) exceeds maximum size";
inline constexpr char kAccOffset[] = "Invalid data accessor offset (%s)";
// Used both for a length that is no number and for a number other than 1, 2 or 4, such as 3.
inline constexpr char kAccLength[] = "Invalid data accessor length (%s), must be 1|2|4";
inline constexpr char kMaskMissing[] = "Missing numeric literal with bit-wise & operator";
// The mask is passed as text, because a value above 0xFFFFFFFF has no 32-bit form to print.
inline constexpr char kMaskTooLarge[] = "Bit-wise mask (%s) exceeds maximum size (0xFFFFFFFF)";
inline constexpr char kRelOpMissing[] = "Missing or invalid relational operator on data accessor";
inline constexpr char kValueTooLarge[] = "Comparison value (%s) exceeds maximum size";
inline constexpr char kRValueMissing[] = "Missing numeric r-value with data accessor";
inline constexpr char kArrayWithMask[] = "Mask not allowed with byte or character arrays";
// Applies to any written length, even ":1", which equals the default.
inline constexpr char kArrayWithLength[] = "Length is not allowed with byte or character arrays";
inline constexpr char kArrayWithConst[] = "Byte array is not valid with constant type (dotted field) data accessors";
// The limit here is on the text in the expression, quotes included if the token has them, while
// kArrayTooLong counts bytes.
inline constexpr char kArrayTooLarge[] = "Data accessor byte array exceeds maximum size";
// An and, or or not (as written) with no operand after it.
inline constexpr char kEndsAfter[] = "Syntax error: expression ends after \"%s\"";
// Nesting deeper than the parser follows (each "(" and each not counts).
inline constexpr char kTooDeep[] = "Expression nesting exceeds maximum depth (%d)";

// Converters.
inline constexpr char kArrayNoStartQuote[] = "byte array missing start quote";
inline constexpr char kArrayTooLong[] = "byte array exceeds %d bytes";
inline constexpr char kArrayNoEndQuote[] = "byte array missing end quote or no data";

// Checker.
inline constexpr char kBadTree[] = "internal error: invalid tree format";
inline constexpr char kBadNodeType[] = "internal error: invalid tree tree node type";
inline constexpr char kUndefinedQualifier[] = "undefined type qualifier";
// The space at the end is part of the text, so a comparison with this message must include it.
inline constexpr char kProtoIncompatible[] = "protocol (%s) is not compatible with %s ";
inline constexpr char kMissingId[] = "missing %s id";
inline constexpr char kInvalidIdType[] = "invalid %s id type (%s)";
inline constexpr char kIdTypeWithProto[] = "id type (%s) incompatible with protocol (%s)";
inline constexpr char kIdTypeWithKind[] = "id type (%s) incompatible with %s";
// hostrange given a net with no protocol written: it spans whole addresses.
inline constexpr char kHostrangeNet[] = "hostrange needs whole addresses (a-b), not a net (%s)";
inline constexpr char kPairId[] = "incompatible id (%s) used with %s";
inline constexpr char kPairPortType[] = "incompatible port type (%s) used with %s";
inline constexpr char kPairHostType[] = "invalid host address type (%s) used with %s";
inline constexpr char kPairNetType[] = "invalid net type (%s) used with %s";
inline constexpr char kNetNumber[] = "net number (%u) must be between (1 and 255)";
inline constexpr char kPortRangeStart[] = "port range start (%u) exceeds maximum size";
inline constexpr char kPortRangeEnd[] = "port range end (%u) exceeds maximum size";
inline constexpr char kPortValue[] = "port value (%u) exceeds maximum size";
// Takes a name, the value and the limit, in that order.
inline constexpr char kLengthValue[] = "%s value %u exceeds maximum size of %u";
inline constexpr char kFilterUndefined[] = "filter name (%s) is not defined";
inline constexpr char kNotLastLevel[] = "!%s can only be used at the last level";
// Takes only the limit, unlike kPortValue, which takes the refused value.
inline constexpr char kVlanValue[] = "VLAN value exceeds maximum of %u";
inline constexpr char kMplsValue[] = "MPLS value exceeds maximum of %u";
inline constexpr char kContainsId[] = "%s contains an id (%s)";
inline constexpr char kProtoNumber[] = "%s protocol number (%u) is out of range";
inline constexpr char kProtoName[] = "invalid %s protocol name (%s)";
// The parser shares this entry for a field name too long for its node. Both users must pass the
// field first and the protocol second.
inline constexpr char kAccConstUnknown[] = "unrecognized or incompatible data accessor constant (%s) with %s";
// Takes two unsigned numbers before the constant's name, one printed in hexadecimal and one in
// decimal.
inline constexpr char kAccConstValue[] =
    "comparison value 0x%X (%u) with data accessor constant (%s) is out of range";
inline constexpr char kAccConstMask[] = "mask value 0x%X is incompatible with the data accessor (%s) mask (0x%X)";
inline constexpr char kAccByteLength[] = "byte length (%u) invalid with data accessors";
// Takes three unsigned numbers: the hexadecimal and decimal places for the mask, then the byte
// length.
inline constexpr char kAccMaskWidth[] = "data accessor mask (0x%X, %u) can't be used with a byte length of %u";
inline constexpr char kAccValueWidth[] =
    "data accessor comparison value (0x%X, %u) can't be used with the current data length and/or user mask ";
inline constexpr char kInvalidIpNet[] = "invalid ip net";
inline constexpr char kIp4Prefix[] = "net number (%u) must be between (1 and 32)";
inline constexpr char kIp4ZeroMask[] = "net mask (0.0.0.0) is not allowed";
inline constexpr char kIp6Prefix[] = "net number (%u) must be between (1 and 128)";
// A byte array in a tree from outside that does not convert and gave no
// reason of its own.
inline constexpr char kInvalidArray[] = "invalid byte array (%s)";
// The walk could not get memory for its stack.
inline constexpr char kNoMemory[] = "internal error: out of memory";

}  // namespace tavix::bpfmsg
