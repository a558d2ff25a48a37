// json_views.cpp - writes device records as JSON and collects id arrays.
//
// Numbers go out as plain decimal text in the width of their source field;
// strings are escaped by the JSON writer, keys are the constants below.
#include "json_views.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "app_context.h"

// ---------------------------------------------------------------------------
// JSON keys
// ---------------------------------------------------------------------------

const char g_szId[] = "id";
const char g_szName[] = "name";
const char g_szDesc[] = "desc";
const char g_szType[] = "type";
const char g_szStatus[] = "status";
const char g_szTimestamp[] = "timestamp";
const char g_szSeverity[] = "severity";
const char g_szOperation[] = "operation";
const char g_szMessage[] = "message";
const char g_szTime[] = "time";

const char g_szPackets[] = "packets";
const char g_szBytes[] = "bytes";
const char g_szDropped[] = "dropped";
const char g_szCrcErrors[] = "crcErrors";
const char g_szUtilization[] = "utilPct";
const char g_szDroppedBytes[] = "droppedBytes";

const char g_szPortCount[] = "portCount";
const char g_szPortBlockSize[] = "portBlockSize";
const char g_szMaxToolPorts[] = "maxToolPorts";
const char g_szMaxNetworkPorts[] = "maxNetworkPorts";
const char g_szMaxPacketPrc[] = "maxPacketPrc";
const char g_szMaxCommands[] = "maxFilterCommands";
const char g_szRunState[] = "runState";

const char g_szAutoNegotiate[] = "autoNegotiate";
const char g_szSpeed[] = "speed";
const char g_szTimestamped[] = "timestamped";
const char g_szPortSelectIn[] = "portsSelectIn";
const char g_szPortSelectOut[] = "portsSelectOut";
const char g_szEnabled[] = "enabled";
const char g_szRuleId[] = "ruleId";
const char g_szPorts[] = "ports";
const char g_szProcessors[] = "processors";
const char g_szConfig[] = "config";
const char g_szDeduplicateIgnoreTTL[] = "dedupIgnoreTTL";
const char g_szDeduplicateIgnoreSeq[] = "dedupIgnoreSeq";
const char g_szDeduplicateIgnoreMac[] = "dedupIgnoreMac";
const char g_szDeduplicateIgnoreVlanMpls[] = "dedupIgnoreVlanMpls";
const char g_szDeduplicateIgnoreTosTc[] = "dedupIgnoreTosTc";
const char g_szDeduplicateIgnoreIp[] = "dedupIgnoreIp";

const char g_szFwUpgrade[] = "fwUpgrade";
const char g_szFpgaUpgrade[] = "fpgaUpgrade";

const char g_szUsername[] = "username";
// Holds the same text as g_szDesc. User records are written with this constant and layouts with
// the other, so a change to one does not rename the key in the other.
const char g_szDescription[] = "desc";
const char g_szTypeAndFlags[] = "typeAndFlags";
const char g_szPermissionId[] = "permissionId";
const char g_szPermissions[] = "permissions";
const char g_szGroups[] = "groups";

const char g_szEulaAccepted[] = "eulaAccepted";
const char g_szShowTooltipHelp[] = "showTooltipHelp";
const char g_szTooltipHelpDelay[] = "tooltipHelpDelay";

const char g_szOptions[] = "options";
// The four method names go out as elements of the options array, not as member keys.
const char g_szGet[] = "get";
const char g_szPut[] = "put";
const char g_szPost[] = "post";
const char g_szDelete[] = "delete";

namespace {

// The fixed name of each fault bit.
struct FaultName {
    // A single bit, compared for equality, so a value with two fault bits set matches no row.
    uint32_t bit;
    const char* text;
};

constexpr FaultName kFaultNames[] = {
    {TAP_FAULT_SYSTEM_POWER, "Power"},
    {TAP_FAULT_OVER_TEMPERATURE, "Temperature"},
    {TAP_FAULT_CONFIGURATION_FILE, "Configuration file"},
    {TAP_FAULT_SYSTEM_FAN, "System fan"},
    {TAP_FAULT_RULE_OVERRUN, "Rule overrun"},
    {TAP_FAULT_LOAD_BALANCE_OVERRUN, "Load balancing overrun"},
    {TAP_FAULT_DEDUP_OVERRUN, "Deduplication overrun"},
    {TAP_FAULT_TOOL_PORT_OVERRUN, "Tool port overrun"},
};

constexpr const char* kUnknownFault = "Unknown";
// Faults share the alerts' list; their ids sit above every alert id.
constexpr uint32_t kFaultIdShift = 16;
// A fault record carries no severity of its own here, so each one is shown at the level of an
// error alert.
constexpr int kFaultSeverity = ALERT_SEV_ERROR;

// Looks the bit up in kFaultNames and falls back to kUnknownFault. The result points to constant
// text, so it is never null and nobody frees it.
const char* FaultText(uint32_t bit) {
    for (const FaultName& f : kFaultNames)
        if (f.bit == bit) return f.text;
    return kUnknownFault;
}

// The counters samples are packed little-endian records: read them byte by
// byte, whatever the host's alignment rules.
uint32_t ReadLE32(const uint8_t* p) {
    // Each byte is widened to unsigned before its shift, because a uint8_t is promoted to signed
    // int and a top byte of 0x80 or more would be shifted into the sign bit. Bytes 78 56 34 12
    // (hex) give 0x12345678.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// The low word comes first. The high word is widened before the shift, since shifting a 32-bit
// value by 32 is undefined.
uint64_t ReadLE64(const uint8_t* p) { return ReadLE32(p) | static_cast<uint64_t>(ReadLE32(p + 4)) << 32; }

uint16_t ReadLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// The casts in these four helpers make the argument fit its format whatever type the platform uses
// for the fixed-width integers. On 64-bit Linux, for example, an unsigned long is wider than a
// uint32_t.
void WriteUnsignedLong(OutputStream* stream, const char* key, uint32_t value) {
    JSONWriteKey(stream, key);
    JSONWriteFormat(stream, "%lu", static_cast<unsigned long>(value));
    JSONWriteComma(stream);
}

void WriteShort(OutputStream* stream, const char* key, uint16_t value) {
    JSONWriteKey(stream, key);
    JSONWriteFormat(stream, "%hu", static_cast<unsigned short>(value));
    JSONWriteComma(stream);
}

// The hh length makes printf print the byte as a number, so 65 goes out as 65 and not as the
// letter A.
void WriteByte(OutputStream* stream, const char* key, uint8_t value) {
    JSONWriteKey(stream, key);
    JSONWriteFormat(stream, "%hhu", static_cast<unsigned char>(value));
    JSONWriteComma(stream);
}

void WriteLongLong(OutputStream* stream, const char* key, uint64_t value) {
    JSONWriteKey(stream, key);
    JSONWriteFormat(stream, "%llu", static_cast<unsigned long long>(value));
    JSONWriteComma(stream);
}

// A fixed-size text field of a record, which may lack its terminator.
void WriteFieldMember(OutputStream* stream, const char* key, const char* field, size_t size) {
    char text[TAP_LAYOUT_DESCRIPTION_SIZE + 1];
    // The length is bounded twice: strnlen never looks past the field itself, and a field of
    // sizeof text bytes or more is cut so that the terminator still fits. A field of exactly
    // TAP_LAYOUT_DESCRIPTION_SIZE bytes without a terminator is copied whole.
    size_t n = strnlen(field, size < sizeof text ? size : sizeof text - 1);
    std::memcpy(text, field, n);
    text[n] = '\0';
    WriteStringMember(stream, key, text);
}

// Takes the field size from the array type, so a caller cannot pass a wrong one. It accepts real
// arrays only; a plain pointer needs the four-argument form.
template <size_t N>
void WriteFieldMember(OutputStream* stream, const char* key, const char (&field)[N]) {
    WriteFieldMember(stream, key, field, N);
}

template <size_t N>
bool FieldEmpty(const char (&field)[N]) {
    return field[0] == '\0';
}

// The acquire order keeps this thread's later reads of the block from moving ahead of the flag
// load. WriteFirmwareStatusJSON relies on that when it tests a flag first and copies the words it
// announces afterwards.
uint8_t LoadFlags(const uint8_t* byte) { return __atomic_load_n(byte, __ATOMIC_ACQUIRE); }

}  // namespace

void WriteUIntMember(OutputStream* stream, const char* key, uint32_t value) {
    JSONWriteKey(stream, key);
    JSONWriteFormat(stream, "%u", value);
    JSONWriteComma(stream);
}

void WriteIntMember(OutputStream* stream, const char* key, int32_t value) {
    JSONWriteKey(stream, key);
    JSONWriteFormat(stream, "%d", value);
    JSONWriteComma(stream);
}

// Callers may pass a masked bit instead of 0 or 1. The value is handed on as it is, so any nonzero
// number has to count as true.
void WriteBoolMember(OutputStream* stream, const char* key, uint32_t value) {
    JSONWriteKey(stream, key);
    JSONWriteBool(stream, value);
    JSONWriteComma(stream);
}

void WriteStringMember(OutputStream* stream, const char* key, const char* text) {
    JSONWriteKey(stream, key);
    JSONWriteString(stream, text);
    JSONWriteComma(stream);
}

// ---------------------------------------------------------------------------
// Views
// ---------------------------------------------------------------------------

void WritePortStateJSON(OutputStream* stream, const TapPortState* state) {
    if (!state) {
        JSONWriteNull(stream);
        return;
    }
    JSONBeginObject(stream);
    // One status value packs two fields: the low four bits are the SFP type and the bits above
    // them the state. A status of 0x35 gives sfpType 5 and state 3.
    WriteShort(stream, "sfpType", state->status & 0x0F);
    // Only the bits above the low four are the speed, so a mode of 0x21 gives 2 and the low part
    // is not shown.
    WriteShort(stream, "speed", state->mode >> 4);
    WriteShort(stream, "state", state->status >> 4);
    JSONEndObject(stream);
}

void WriteSysmonJSON(OutputStream* stream, const HWCountsSample* sample) {
    if (!sample) {
        JSONWriteNull(stream);
        return;
    }
    // The record is addressed as bytes plus offsetof, so no multi-byte member is ever loaded
    // directly from an address that may be unaligned.
    const auto* bytes = reinterpret_cast<const uint8_t*>(sample);
    const uint8_t* sysmon = bytes + offsetof(HWCountsSample, sysmon);
    JSONBeginObject(stream);
    WriteUnsignedLong(stream, "memfree", ReadLE32(bytes + offsetof(HWCountsSample, memfree)));
    WriteUnsignedLong(stream, "memused", ReadLE32(bytes + offsetof(HWCountsSample, memused)));
    static constexpr const char* kReadings[] = {"temp", "vcc", "vccax", "v12", "a12", "v3_3", "v2_5", "v1_5"};
    // Ties the number of names to the number of 16-bit readings. It checks the count only: the
    // names must also stand in the order of the fields in SysmonValues, or readings go out under
    // the wrong keys.
    static_assert(sizeof kReadings / sizeof kReadings[0] == sizeof(SysmonValues) / sizeof(uint16_t));
    // Reading i sits at byte 2 * i of the block; "v12" is index 3 and comes from bytes 6 and 7.
    for (size_t i = 0; i < sizeof kReadings / sizeof kReadings[0]; ++i)
        WriteShort(stream, kReadings[i], ReadLE16(sysmon + 2 * i));
    JSONEndObject(stream);
}

void WriteLivePortCountsJSON(OutputStream* stream, const PortCountsSample* sample, uint32_t portIndex) {
    if (!sample) {
        JSONWriteNull(stream);
        return;
    }
    const auto* p = reinterpret_cast<const uint8_t*>(sample);
    const uint8_t* words = p + offsetof(PortCountsSample, counts);
    // Three general-purpose words whose meaning depends on the port kind, so they are named only
    // in the switch below.
    const uint32_t counter1 = ReadLE32(words), counter2 = ReadLE32(words + 4), counter3 = ReadLE32(words + 8);
    JSONBeginObject(stream);
    WriteUnsignedLong(stream, g_szId, portIndex);
    // The kind is in the low three bits of the first byte; the other bits are masked off so that
    // they cannot change the case chosen.
    switch (p[0] & 0x07) {
    case TAP_PORT_NETWORK:
        WriteUnsignedLong(stream, g_szPackets, ReadLE32(p + offsetof(PortCountsSample, packets)));
        WriteLongLong(stream, g_szBytes, ReadLE64(p + offsetof(PortCountsSample, bytes)));
        WriteUnsignedLong(stream, g_szDropped, counter1);
        WriteUnsignedLong(stream, g_szCrcErrors, counter2);
        WriteUnsignedLong(stream, g_szUtilization, counter3);
        break;
    // A tool port orders the three words differently. Words 7, 2, 90 are dropped 7, crcErrors 2,
    // utilPct 90 on a network port, but utilPct 7, dropped 2, droppedBytes 90 here.
    case TAP_PORT_TOOL:
        WriteUnsignedLong(stream, g_szPackets, ReadLE32(p + offsetof(PortCountsSample, packets)));
        WriteLongLong(stream, g_szBytes, ReadLE64(p + offsetof(PortCountsSample, bytes)));
        WriteUnsignedLong(stream, g_szUtilization, counter1);
        WriteUnsignedLong(stream, g_szDropped, counter2);
        WriteUnsignedLong(stream, g_szDroppedBytes, counter3);
        break;
    default:
        break;
    }
    JSONEndObject(stream);
}

// Unlike the live samples, the totals are read as ordinary struct members, and their packet and
// drop counts go out in 64 bits.
void WriteCumulativePortCountsJSON(OutputStream* stream, const PhyPortCumulative* totals, uint32_t portMask) {
    if (!totals) {
        JSONWriteNull(stream);
        return;
    }
    JSONBeginArray(stream);
    for (uint32_t port = 0; port < TAVIX_PORT_COUNT; ++port) {
        // A mask of 0x5 selects ports 0 and 2, and a mask of 0 gives an empty array. Bits at or
        // above TAVIX_PORT_COUNT are never tested.
        if (!(portMask & (1u << port))) continue;
        // Indexed by port number, not by position in the output, so totals must hold an entry for
        // each port even when the mask selects few.
        const PhyPortCumulative& t = totals[port];
        const uint32_t kind = t.kind & 0x07;
        JSONBeginObject(stream);
        WriteUnsignedLong(stream, g_szId, port);
        if (kind == TAP_PORT_NETWORK || kind == TAP_PORT_TOOL) {
            WriteLongLong(stream, g_szPackets, t.packets);
            WriteLongLong(stream, g_szBytes, t.bytes);
            WriteLongLong(stream, g_szDropped, t.dropped);
            // One field serves both kinds: it holds CRC errors for a network port and dropped
            // bytes for a tool port, so only the key changes.
            WriteLongLong(stream, kind == TAP_PORT_NETWORK ? g_szCrcErrors : g_szDroppedBytes, t.errors);
            WriteUnsignedLong(stream, g_szUtilization, t.utilPct);
        }
        JSONEndObject(stream);
        JSONWriteComma(stream);
    }
    JSONEndArray(stream);
}

void WriteAlertJSON(OutputStream* stream, const AlertEntry* entry) {
    if (!entry) {
        JSONWriteNull(stream);
        return;
    }
    JSONBeginObject(stream);
    WriteUIntMember(stream, g_szId, entry->id);
    WriteLongLong(stream, g_szTimestamp, entry->timeMs);
    // The severity shares its word with other flag bits, which are masked off here and do not
    // reach the client.
    WriteIntMember(stream, g_szSeverity, entry->flags & ALERT_FLAG_SEVERITY_MASK);
    WriteFieldMember(stream, g_szMessage, entry->message);
    JSONEndObject(stream);
}

void WriteFaultJSON(OutputStream* stream, uint32_t faultBit, uint64_t raiseTimeMs) {
    JSONBeginObject(stream);
    // Fault bit 0x2 becomes id 131072. The shift is 32 bits wide, so only the low 16 fault bits
    // can give distinct nonzero ids.
    WriteUIntMember(stream, g_szId, faultBit << kFaultIdShift);
    WriteLongLong(stream, g_szTimestamp, raiseTimeMs);
    WriteIntMember(stream, g_szSeverity, kFaultSeverity);
    WriteStringMember(stream, g_szMessage, FaultText(faultBit));
    JSONEndObject(stream);
}

void WriteCapabilitiesJSON(OutputStream* stream, const TapCapabilities* capabilities) {
    if (!capabilities) {
        JSONWriteNull(stream);
        return;
    }
    JSONBeginObject(stream);
    WriteByte(stream, g_szPortCount, capabilities->portCount);
    WriteByte(stream, g_szPortBlockSize, capabilities->portBlockSize);
    WriteByte(stream, g_szMaxToolPorts, capabilities->maxToolPorts);
    WriteByte(stream, g_szMaxNetworkPorts, capabilities->maxNetworkPorts);
    WriteByte(stream, g_szMaxPacketPrc, capabilities->maxPacketPrc);
    // The one 16-bit member among byte-wide ones, hence the different writer; WriteByte would cut
    // it to its low eight bits.
    WriteShort(stream, g_szMaxCommands, capabilities->maxFilterCommands);
    WriteByte(stream, g_szRunState, capabilities->runState);
    JSONEndObject(stream);
}

void WriteLayoutPortJSON(OutputStream* stream, const TapLayoutPort* port) {
    if (!port) {
        JSONWriteNull(stream);
        return;
    }
    JSONBeginObject(stream);
    WriteByte(stream, g_szType, port->flags & TAP_PORT_FLAG_TYPE_MASK);
    // Reduced to 1 or 0 before the call, because the parameter is a byte and the value is printed
    // as a number. Clients therefore get 0 or 1 here, not false or true.
    WriteByte(stream, g_szAutoNegotiate, (port->flags & TAP_PORT_FLAG_AUTONEG) ? 1 : 0);
    WriteByte(stream, g_szSpeed, port->speed);
    WriteByte(stream, g_szTimestamped, (port->flags & TAP_PORT_FLAG_UPLINK) ? 1 : 0);
    // An unnamed port has no name member at all, so a client must treat the key as optional.
    if (!FieldEmpty(port->name)) WriteFieldMember(stream, g_szName, port->name);
    JSONEndObject(stream);
}

void WriteProcessorJSON(OutputStream* stream, const TapLayoutProcessor* processor) {
    if (!processor) {
        JSONWriteNull(stream);
        return;
    }
    JSONBeginObject(stream);
    // The id and the enabled switch share idWord. The mask keeps the switch out of the id, and the
    // bit is written on its own further down.
    WriteShort(stream, g_szId, processor->idWord & TAP_PROCESSOR_ID_MASK);
    if (!FieldEmpty(processor->name)) WriteFieldMember(stream, g_szName, processor->name);
    WriteUIntMember(stream, g_szPortSelectIn, processor->portsSelectIn);
    WriteUIntMember(stream, g_szPortSelectOut, processor->portsSelectOut);
    WriteBoolMember(stream, g_szEnabled, processor->idWord & TAP_PROCESSOR_ENABLED);
    WriteShort(stream, g_szRuleId, processor->ruleId);
    JSONEndObject(stream);
}

void WriteLayoutJSON(OutputStream* stream, const TapLayout* layout) {
    if (!layout) {
        JSONWriteNull(stream);
        return;
    }
    JSONBeginObject(stream);
    WriteUIntMember(stream, g_szId, layout->id);
    // Name and description are written even when empty, unlike the names of ports and processors.
    WriteFieldMember(stream, g_szName, layout->name);
    WriteFieldMember(stream, g_szDesc, layout->description);

    JSONWriteKey(stream, g_szPorts);
    JSONBeginArray(stream);
    // Port objects carry no id, so the position in this array is what identifies a port. No entry
    // may be skipped or reordered.
    for (const TapLayoutPort& port : layout->ports) {
        WriteLayoutPortJSON(stream, &port);
        JSONWriteComma(stream);
    }
    JSONEndArray(stream);
    JSONWriteComma(stream);

    // A damaged count is bounded by the record's own array.
    const uint32_t count =
        layout->processorCount < TAP_LAYOUT_MAX_PROCESSORS ? layout->processorCount : TAP_LAYOUT_MAX_PROCESSORS;
    JSONWriteKey(stream, g_szProcessors);
    JSONBeginArray(stream);
    for (uint32_t i = 0; i < count; ++i) {
        WriteProcessorJSON(stream, &layout->processors[i]);
        JSONWriteComma(stream);
    }
    JSONEndArray(stream);
    JSONWriteComma(stream);

    const uint8_t ignore = layout->dedupIgnore;
    JSONWriteKey(stream, g_szConfig);
    JSONBeginObject(stream);
    WriteBoolMember(stream, g_szDeduplicateIgnoreTTL, ignore & TAP_DEDUP_IGNORE_TTL);
    WriteBoolMember(stream, g_szDeduplicateIgnoreSeq, ignore & TAP_DEDUP_IGNORE_SEQ);
    WriteBoolMember(stream, g_szDeduplicateIgnoreMac, ignore & TAP_DEDUP_IGNORE_MAC);
    WriteBoolMember(stream, g_szDeduplicateIgnoreVlanMpls, ignore & TAP_DEDUP_IGNORE_VLAN_MPLS);
    WriteBoolMember(stream, g_szDeduplicateIgnoreTosTc, ignore & TAP_DEDUP_IGNORE_TOS_TC);
    WriteBoolMember(stream, g_szDeduplicateIgnoreIp, ignore & TAP_DEDUP_IGNORE_IP);
    // Closes the config object; the next call closes the layout. No comma is needed between them
    // because config is the last member.
    JSONEndObject(stream);
    JSONEndObject(stream);
}

void WriteFirmwareStatusJSON(OutputStream* stream, const FirmwareTransferShared* block) {
    JSONBeginObject(stream);
    if (block) {
        // The segment is shared with the daemon: flags are read atomically,
        // the words copied out (host byte order).
        const auto* bytes = reinterpret_cast<const uint8_t*>(block);
        // The two flags are tested independently, so the object can hold either group of members,
        // both or none.
        if (LoadFlags(&block->flags0) & FW_FLAGS0_PENDING_FIRMWARE) {
            uint32_t version[4];
            std::memcpy(version, bytes + offsetof(FirmwareTransferShared, pendingVersion), sizeof version);
            JSONWriteKey(stream, g_szFwUpgrade);
            // Room for the longest possible text: four numbers of up to 11 characters
            // ("-2147483648"), three dots and the terminator make exactly 48.
            char text[48];
            std::snprintf(text, sizeof text, "%d.%d.%d.%d", static_cast<int>(version[0]), static_cast<int>(version[1]),
                          static_cast<int>(version[2]), static_cast<int>(version[3]));
            JSONWriteString(stream, text);
            JSONWriteComma(stream);
        }
        if (LoadFlags(&block->flags1) & FW_FLAGS1_SWITCH_UPGRADE) {
            uint32_t start;
            // The word is found by a fixed byte offset and not by a member name, so the offset
            // constant has to follow any change of the segment's layout.
            std::memcpy(&start, bytes + FIRMWARE_SWITCH_UPGRADE_START_OFFSET, sizeof start);
            // The service's own clock at the moment of writing, sent beside the stored start
            // value. An unsigned 32-bit count of seconds lasts until 2106.
            WriteUIntMember(stream, g_szTime, static_cast<uint32_t>(std::time(nullptr)));
            WriteUIntMember(stream, g_szFpgaUpgrade, start);
        }
    }
    JSONEndObject(stream);
}

int WriteAlertCallback(void* user, const AlertEntry* entry) {
    // The user pointer must be the stream itself, as WriteAlertListJSON passes it; the cast cannot
    // check that.
    auto* stream = static_cast<OutputStream*>(user);
    WriteAlertJSON(stream, entry);
    JSONWriteComma(stream);
    return 1;
}

void WriteAlertListJSON(OutputStream* stream) {
    JSONBeginArray(stream);
    // The brackets are written outside the walk, so the array is closed properly even when no
    // alert is delivered.
    EnumerateAlerts(stream, WriteAlertCallback);
    JSONEndArray(stream);
}

void WriteStatusJSON(OutputStream* stream, const char* text) {
    JSONBeginObject(stream);
    WriteStringMember(stream, g_szStatus, text);
    JSONEndObject(stream);
}

void SendStatusReply(HttpResponse* response, const char* text) {
    // The stream is local and is used only between the begin and end calls. The end call also
    // finishes the response, so the caller must not write to it or end it again.
    OutputStream stream;
    BeginJSONResponse(response, &stream);
    WriteStatusJSON(&stream, text);
    EndJSONResponse(response, &stream);
}

void SendSaveReply(HttpResponse* response, bool ok, const char* operation, bool withId, uint32_t id,
                   const char* message) {
    OutputStream stream;
    BeginJSONResponse(response, &stream);
    JSONBeginObject(&stream);
    WriteStringMember(&stream, g_szStatus, ok ? "ok" : "error");
    if (operation) WriteStringMember(&stream, g_szOperation, operation);
    // A separate flag decides about the id, so that 0 can be sent as a real id.
    if (withId) WriteUIntMember(&stream, g_szId, id);
    // The pointer is tested before its first character is read, so a null message is allowed. A
    // text passed along with a success is ignored.
    if (!ok && message && message[0]) WriteStringMember(&stream, g_szMessage, message);
    JSONEndObject(&stream);
    EndJSONResponse(response, &stream);
}

void WriteUserJSON(OutputStream* stream, const AuthUser* user, uint32_t permissionId) {
    if (!user) {
        JSONWriteNull(stream);
        return;
    }
    JSONBeginObject(stream);
    WriteFieldMember(stream, g_szUsername, user->name);
    WriteFieldMember(stream, g_szDescription, user->desc);
    WriteUIntMember(stream, g_szId, static_cast<uint32_t>(user->id));
    WriteIntMember(stream, g_szTypeAndFlags, static_cast<int32_t>(user->flags));
    // Id 0 stands for no permission, so neither the lookup nor its two members take place. Other
    // ids are resolved through LookupPermissionSet at the time of writing.
    if (permissionId != 0) {
        WriteUIntMember(stream, g_szPermissionId, permissionId);
        WriteLongLong(stream, g_szPermissions, LookupPermissionSet(static_cast<int32_t>(permissionId)));
    }
    // A damaged count is bounded by the record's own array.
    const uint32_t count = user->groupCount < AUTH_MAX_USER_GROUPS ? user->groupCount : AUTH_MAX_USER_GROUPS;
    JSONWriteKey(stream, g_szGroups);
    JSONBeginArray(stream);
    for (uint32_t i = 0; i < count; ++i) {
        // The group ids are bare numbers without keys; a user in no group gets an empty array.
        JSONWriteFormat(stream, "%u", static_cast<uint32_t>(user->groupIds[i]));
        JSONWriteComma(stream);
    }
    JSONEndArray(stream);
    JSONEndObject(stream);
}

void WriteResourceOptions(AppContext* context, HttpResponse* response, const UriParams* params) {
    // A missing context or params gives a null node too, and so ends in the same 404 as an unknown
    // path.
    UriTreeNode* node = context && params ? FindUriNode(context->uriTree, params->path) : nullptr;
    if (!node) {
        // The error is sent and the response ended before any JSON is begun, so the two kinds of
        // reply never mix.
        SendError(response, 404);
        EndHttpResponse(response);
        return;
    }
    OutputStream stream;
    BeginJSONResponse(response, &stream);
    JSONBeginObject(&stream);
    // Walks the direct children only. Deeper routes show up when their own parent is asked, and a
    // node without children gives an empty object.
    for (const UriTreeNode* child = node->firstChild; child; child = child->nextSibling) {
        const RestRoute* route = child->route;
        if (!route) continue;
        JSONWriteKey(&stream, child->name);
        JSONBeginObject(&stream);
        JSONWriteKey(&stream, g_szOptions);
        JSONBeginArray(&stream);
        // The order of this table is the order of the output. A route with only a get and a delete
        // handler gives ["get","delete"].
        const struct {
            RestHandler handler;
            const char* name;
        } methods[] = {{route->getHandler, g_szGet},
                       {route->putHandler, g_szPut},
                       {route->postHandler, g_szPost},
                       {route->deleteHandler, g_szDelete}};
        for (const auto& method : methods) {
            if (!method.handler) continue;
            // The names are constants made of plain letters, so they contain nothing to escape.
            JSONWriteRawString(&stream, method.name);
            JSONWriteComma(&stream);
        }
        JSONEndArray(&stream);
        JSONWriteComma(&stream);
        JSONEndObject(&stream);
        JSONWriteComma(&stream);
    }
    JSONEndObject(&stream);
    EndJSONResponse(response, &stream);
}

void WriteEulaAcceptedJSON(OutputStream* stream) { WriteBoolMember(stream, g_szEulaAccepted, IsEULAAccepted()); }

void WriteTooltipSettingsJSON(OutputStream* stream, const GeneralSettings* settings) {
    // Writes nothing instead of a null, because the caller is in the middle of an object, where a
    // value without a key would break the JSON.
    if (!settings) return;
    WriteBoolMember(stream, g_szShowTooltipHelp, settings->showTooltipHelp != 0);
    WriteUIntMember(stream, g_szTooltipHelpDelay, settings->tooltipHelpDelay);
}

// ---------------------------------------------------------------------------
// Id-array collector
// ---------------------------------------------------------------------------

namespace {

// Adds one id, doubling the storage when it is full. Failure is reported only through
// state->error, which makes the handler ignore the rest of the body.
void AppendId(IdArrayParseState* state, uint32_t id) {
    IdArray* array = state->array;
    if (array->count == array->capacity) {
        // Capacity runs 32, 64, 128, 256, 512. The 33rd id causes the first growth; the 513th
        // would need 1024 slots and stops the collection. The start value must not be 0, since
        // doubling would leave it there.
        const uint32_t capacity = array->capacity * 2;
        if (capacity > ID_ARRAY_MAX_IDS) {
            state->error = 1;
            return;
        }
        // The result goes into a separate pointer because a failed realloc leaves the old block
        // allocated. array->ids still points to it, and ParseIdArray frees it.
        void* grown = std::realloc(array->ids, capacity * sizeof(uint32_t));
        if (!grown) {
            state->error = 1;
            return;
        }
        array->ids = static_cast<uint32_t*>(grown);
        array->capacity = capacity;
    }
    array->ids[array->count++] = id;
}

}  // namespace

// A two-state machine driven by the parser's events: outside the array it waits for the named
// member, inside it takes integers until the array ends.
void ParseIdArrayJSONHandler(void* context, uint32_t event, uint32_t type, const char* key, const void* value) {
    auto* state = static_cast<IdArrayParseState*>(context);
    // The handler has no return value to stop the parser with, so after an error it lets the
    // remaining events pass unused.
    if (!state || state->error) return;
    if (!state->inArray) {
        // The member must be an array, so the same name with a number or string is passed over. If
        // the array occurs twice, the second one's ids are added after the first one's.
        if (event == JSON_MEMBER && type == JSON_ARRAY && key && state->name && std::strcmp(key, state->name) == 0)
            state->inArray = 1;
        return;
    }
    if (event == JSON_ELEMENT && type == JSON_INT && value) {
        AppendId(state, *static_cast<const uint32_t*>(value));
    } else if (event == JSON_ARRAY_END) {
        state->inArray = 0;
    }
}

uint32_t ParseIdArray(HttpRequest* request, const char* name, IdArray* array) {
    // Returns before the record is cleared, so the caller has to go by the returned 0 and not by
    // the fields.
    if (!request || !array) return 0;
    // Cleared first so that ids is null and count 0 should the allocation below fail.
    std::memset(array, 0, sizeof *array);
    IdArrayParseState state{};
    state.name = name;
    state.array = array;
    // Allocated before parsing because AppendId can only double an existing capacity.
    array->ids = static_cast<uint32_t*>(std::malloc(ID_ARRAY_INITIAL_CAPACITY * sizeof(uint32_t)));
    if (!array->ids) return 0;
    array->capacity = ID_ARRAY_INITIAL_CAPACITY;

    const uint32_t result = ParseJSON(reinterpret_cast<const char*>(request->body), request->bodyReceived,
                                      ParseIdArrayJSONHandler, &state);
    // All three conditions must hold, so there are no partial results: ids collected before a
    // syntax error or before the limit was reached are discarded. An empty array parses well but
    // counts as no ids.
    if (result == JSON_OK && !state.error && array->count > 0) return array->count;
    std::free(array->ids);
    // Nulled after the free so that a caller who frees the pointer anyway does no harm.
    array->ids = nullptr;
    array->count = 0;
    return 0;
}
