// bpf_accconst.cpp - the data-accessor constant table: named header fields
// such as tcp.srcport, their lookup and enumeration.
//
// The table is shared by every thread of a process. It is sorted by name and
// its shifts computed exactly once (std::call_once), before any lookup or
// enumeration can read it.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "filter/bpf_int.h"
#include "tavix.h"

extern "C" {

// Keeps a table of header fields, each with a byte offset, a width and a mask under a dotted name,
// and answers lookups and value checks from it. The rows are written grouped by protocol; the
// first call that needs them sorts them by name and derives each shift from its mask, once per
// process. Lookup is then a binary search that returns a pointer into the table itself, and the
// verify functions use the row's mask and shift to tell whether a value fits the field.
TAVIX_API AccConstDef g_AccConstDefArray[] = {
    {BPF_PROTO_TCP, "tcp.srcport", 0, 2, 0xFFFF, 0},
    {BPF_PROTO_TCP, "tcp.dstport", 2, 2, 0xFFFF, 0},
    {BPF_PROTO_TCP, "tcp.seq", 4, 4, 0xFFFFFFFF, 0},
    {BPF_PROTO_TCP, "tcp.ack", 8, 4, 0xFFFFFFFF, 0},
    {BPF_PROTO_TCP, "tcp.data_offset", 12, 1, 0xF0, 0},
    {BPF_PROTO_TCP, "tcp.window_size", 14, 2, 0xFFFF, 0},
    {BPF_PROTO_TCP, "tcp.checksum", 16, 2, 0xFFFF, 0},
    {BPF_PROTO_TCP, "tcp.urgent_pointer", 18, 2, 0xFFFF, 0},
    {BPF_PROTO_TCP, "tcp.tcpflags", 12, 2, 0xFFF, 0},
    {BPF_PROTO_TCP, "tcp.flags", 12, 2, 0xFFF, 0},
    {BPF_PROTO_TCP, "tcp.flags.fin", 13, 1, 0x1, 0},
    {BPF_PROTO_TCP, "tcp.flags.syn", 13, 1, 0x2, 0},
    {BPF_PROTO_TCP, "tcp.flags.reset", 13, 1, 0x4, 0},
    {BPF_PROTO_TCP, "tcp.flags.push", 13, 1, 0x8, 0},
    {BPF_PROTO_TCP, "tcp.flags.ack", 13, 1, 0x10, 0},
    {BPF_PROTO_TCP, "tcp.flags.urg", 13, 1, 0x20, 0},
    {BPF_PROTO_TCP, "tcp.flags.ecn", 13, 1, 0x40, 0},
    {BPF_PROTO_TCP, "tcp.flags.cwr", 13, 1, 0x80, 0},
    {BPF_PROTO_TCP, "tcp.flags.ns", 12, 1, 0x1, 0},
    {BPF_PROTO_TCP, "tcp.flags.res", 12, 1, 0xE, 0},
    {BPF_PROTO_UDP, "udp.srcport", 0, 2, 0xFFFF, 0},
    {BPF_PROTO_UDP, "udp.dstport", 2, 2, 0xFFFF, 0},
    {BPF_PROTO_UDP, "udp.length", 4, 2, 0xFFFF, 0},
    {BPF_PROTO_UDP, "udp.checksum", 6, 2, 0xFFFF, 0},
    {BPF_PROTO_SCTP, "sctp.srcport", 0, 2, 0xFFFF, 0},
    {BPF_PROTO_SCTP, "sctp.dstport", 2, 2, 0xFFFF, 0},
    {BPF_PROTO_SCTP, "sctp.verification_tag", 4, 4, 0xFFFFFFFF, 0},
    {BPF_PROTO_SCTP, "sctp.checksum", 8, 4, 0xFFFFFFFF, 0},
    {BPF_PROTO_SCTP, "sctp.chunk_type", 12, 1, 0xFF, 0},
    {BPF_PROTO_SCTP, "sctp.chunk_flags", 13, 1, 0xFF, 0},
    {BPF_PROTO_SCTP, "sctp.chunk_length", 14, 2, 0xFFFF, 0},
    {BPF_PROTO_ICMP, "icmp.icmptype", 0, 1, 0xFF, 0},
    {BPF_PROTO_ICMP, "icmp.icmpcode", 1, 1, 0xFF, 0},
    {BPF_PROTO_IP, "ip.version", 0, 1, 0xF0, 0},
    {BPF_PROTO_IP, "ip.len", 2, 2, 0xFFFF, 0},
    {BPF_PROTO_IP, "ip.id", 4, 2, 0xFFFF, 0},
    {BPF_PROTO_IP, "ip.flags", 6, 1, 0xE0, 0},
    {BPF_PROTO_IP, "ip.frag_offset", 6, 2, 0x1FFF, 0},
    {BPF_PROTO_IP, "ip.ttl", 8, 1, 0xFF, 0},
    {BPF_PROTO_IP, "ip.proto", 9, 1, 0xFF, 0},
    {BPF_PROTO_IP, "ip.dsfield", 1, 1, 0xFF, 0},
    {BPF_PROTO_IP, "ip.dsfield.dscp", 1, 1, 0xFC, 0},
    {BPF_PROTO_IP, "ip.dsfield.ecn", 1, 1, 0x3, 0},
    {BPF_PROTO_IP6, "ip6.version", 0, 1, 0xF0, 0},
    {BPF_PROTO_IP6, "ip6.class", 0, 2, 0xFF0, 0},
    {BPF_PROTO_IP6, "ip6.flow", 1, 4, 0xFFFFF00, 0},
    {BPF_PROTO_IP6, "ip6.plen", 4, 2, 0xFFFF, 0},
    {BPF_PROTO_IP6, "ip6.nxt", 6, 1, 0xFF, 0},
    {BPF_PROTO_IP6, "ip6.hop_limit", 7, 1, 0xFF, 0},
};
const int g_nAccConstDefArraySize = 49;
TAVIX_API int g_bAccConstDefArraySorted = 0;

}  // extern "C"

// The same 49 stands in g_nAccConstDefArraySize, which bounds the binary search, so a new row
// needs both numbers changed.
static_assert(std::size(g_AccConstDefArray) == 49, "49 named fields");

namespace tavix {

namespace {

std::once_flag g_sortOnce;

// The order must stay that of strcmp, because BPFGetAccConst steers its search with strcmp on the
// same names.
bool CompareAccConstDef(const AccConstDef& a, const AccConstDef& b) { return strcmp(a.name, b.name) < 0; }

void ComputeAccConstShifts() {
    for (AccConstDef& row : g_AccConstDefArray) {
        uint32_t shift = 0;
        // A zero mask has no set bit and would keep the loop running for ever. Otherwise the shift
        // is the number of zero bits below the field: 0xF0 gives 4, 0xFC gives 2.
        if (row.mask != 0)
            while (((row.mask >> shift) & 1u) == 0) ++shift;
        row.shift = shift;
    }
}

void SortAccConstDefArray() {
    std::sort(std::begin(g_AccConstDefArray), std::end(g_AccConstDefArray), CompareAccConstDef);
    // Readers wait on call_once rather than on this flag, which is set before the shifts are
    // ready.
    g_bAccConstDefArraySorted = 1;
    ComputeAccConstShifts();
}

}  // namespace

// Threads that arrive during the first call block until the sort and the shifts are finished.
void EnsureAccConstTableSorted() { std::call_once(g_sortOnce, SortAccConstDefArray); }

}  // namespace tavix

extern "C" {

TAVIX_API const AccConstDef* BPFGetAccConst(const char* name) {
    if (name == nullptr) return nullptr;
    tavix::EnsureAccConstTableSorted();
    // Signed bounds: a name before the first row ends the search at high -1
    // instead of wrapping round.
    int low = 0, high = g_nAccConstDefArraySize - 1;
    while (low <= high) {
        int middle = low + (high - low) / 2;
        int order = strcmp(g_AccConstDefArray[middle].name, name);
        if (order == 0) return &g_AccConstDefArray[middle];
        if (order < 0) low = middle + 1;
        else high = middle - 1;
    }
    return nullptr;
}

TAVIX_API const AccConstDef* BPFGetAccConstWithProto(const char* field, uint32_t flags) {
    // The protocol supplies the first half of the name, so exactly one must be set: "srcport" with
    // TCP becomes "tcp.srcport".
    if (field == nullptr || !BPFHaveSingleProtocol(flags)) return nullptr;
    char name[80];
    // A name that does not fit is refused rather than looked up in a shortened form.
    if (BPFSnprintf(name, sizeof name, "%s.%s", BPFGetProtocol(flags), field) >= static_cast<int>(sizeof name))
        return nullptr;
    return BPFGetAccConst(name);
}

TAVIX_API int BPFAccConstVerifyRhsValue(const AccConstDef* row, uint32_t value) {
    // Shifting a 32-bit value by 32 or more is undefined in C++.
    if (row == nullptr || row->shift > 31) return 0;
    tavix::EnsureAccConstTableSorted();
    // The value must survive the trip into the field and back. For ip.dsfield.dscp, mask 0xFC and
    // shift 2, 63 becomes 252 and returns as 63, while 64 becomes 256, is masked to 0 and is
    // refused.
    return value == (((value << row->shift) & row->mask) >> row->shift) ? 1 : 0;
}

TAVIX_API int BPFAccConstVerifyMaskValue(const AccConstDef* row, uint32_t mask) {
    if (row == nullptr || row->shift > 31) return 0;
    tavix::EnsureAccConstTableSorted();
    // The mask counts from the field's own lowest bit. For tcp.data_offset, 0xF0 >> 4 leaves 0xF,
    // so 0x3 passes and 0x1F does not; 0 passes for any row.
    return (mask & ~(row->mask >> row->shift)) == 0 ? 1 : 0;
}

TAVIX_API int BPFAccConstEnumerate(BPFAccConstEnumFn callback, void* user) {
    if (callback == nullptr) return 0;
    tavix::EnsureAccConstTableSorted();
    int result = 0;
    // Rows come in name order. The callback's result does not stop the loop, and the value for the
    // last row is the one returned.
    for (const AccConstDef& row : g_AccConstDefArray) result = callback(user, &row, &row);
    return result;
}

}  // extern "C"
