// compile_messages.h - the texts of the filter compiler, the element builders
// and the node-filter conversion, kept in one place so that code and tests use
// the same entry.
#ifndef TAVIX_FILTER_COMPILE_MESSAGES_H
#define TAVIX_FILTER_COMPILE_MESSAGES_H

namespace tavix::filter {

// Element builders.
inline constexpr char kMsgTestTooLong[] = "Test byte array exceeds maximum filter length (%d > %d)";
// The offset may come from a 32-bit accessor offset, hence the wide argument;
// the text is the same as with an int.
inline constexpr char kMsgOffsetTooLarge[] = "Offset reference exceeds maximum supported byte offset (%lld > %d)";
inline constexpr char kMsgPacketLenTooLarge[] = "Packet length exceeds maximum size (%d)";

// Emitters of the compiler.
inline constexpr char kMsgBadIp4Address[] = "Invalid IPv4 address format: %s";
inline constexpr char kMsgBadIp6Address[] = "Invalid IPv6 address format: %s";
inline constexpr char kMsgBadMacAddress[] = "Invalid hardware address format: %s";
inline constexpr char kMsgBadIp4Net[] = "Invalid IPv4 net: %s";
inline constexpr char kMsgBadIp6Net[] = "Invalid IPv6 net: %s";
inline constexpr char kMsgBadIp4Range[] = "Invalid IPv4 host range: %s-%s";
inline constexpr char kMsgBadIp6Range[] = "Invalid IPv6 host range: %s-%s";
inline constexpr char kMsgBadHostPortIp4[] = "Invalid IPv4 address used with hostport: %s";
inline constexpr char kMsgBadHostPortIp4Range[] = "Invalid IPv4 address host range used with hostport: %s-%s";
inline constexpr char kMsgBadHostPortIp6[] = "Invalid IPv6 address used with hostport: %s";
inline constexpr char kMsgBadHostPortIp6Range[] = "Invalid IPv6 address host range used with hostport: %s-%s";
inline constexpr char kMsgBadNetPortIp4[] = "Invalid IPv4 net used with netport: %s";
inline constexpr char kMsgBadNetPortIp6[] = "Invalid IPv6 net used with netport: %s";
inline constexpr char kMsgUnknownIp4Proto[] = "Unrecognized IPv4 protocol name: %s";
inline constexpr char kMsgUnknownIp6Proto[] = "Unrecognized IPv6 protocol name: %s";
inline constexpr char kMsgUnknownEtherType[] = "Unrecognized Ethertype name: %s";
inline constexpr char kMsgByteArrayTooLong[] = "Byte array exceeds maximum length";
inline constexpr char kMsgAccessorProto[] = "Unrecognized protocol used with data accessor: ID=%d";
inline constexpr char kMsgBadTree[] = "internal error: invalid BPF tree format";
inline constexpr char kMsgBadTreeNodeType[] = "internal error: invalid BPF tree node type";
inline constexpr char kMsgOptimizeFailed[] = "internal error encountered while optimizing filter";

// Filter-array parser.
inline constexpr char kMsgHwfAllocFailed[] = "HWF Parser - memory allocation error for node type: %d";

// The fixed text of each compile error code; "" for 0 and codes outside 1-12.
const char *BPFCompileErrorText(int code);

}  // namespace tavix::filter

#endif
