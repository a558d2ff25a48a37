// json_views.h - the JSON form of every device object the REST resources
// show, the JSON key constants, the status reply and the id-array collector.
//
// Every resource writes a port state, a counter set, an alert, a layout or a
// user through these writers, so an object has the same keys in the same
// order wherever it appears. A writer of an object or array writes the whole
// value and no comma after it; the caller writes the comma (the JSON writer
// takes back the last one at the closing bracket). The two member writers
// (WriteEulaAcceptedJSON, WriteTooltipSettingsJSON) and WriteAlertCallback
// write their own trailing commas. Writers have no failure of their own: the
// records come from the caller, already read; a missing record is written as
// null.
#pragma once

#include <stdint.h>

#include "http.h"
#include "json.h"
#include "muren.h"
#include "tavix.h"

// ---------------------------------------------------------------------------
// JSON keys. Resources use these constants; nothing retypes a key.
// ---------------------------------------------------------------------------

// Shared by many objects.
extern const char g_szId[];               // "id"
extern const char g_szName[];             // "name"
extern const char g_szDesc[];             // "desc"
extern const char g_szType[];             // "type"
extern const char g_szStatus[];           // "status"
extern const char g_szTimestamp[];        // "timestamp"
extern const char g_szSeverity[];         // "severity"
extern const char g_szOperation[];        // "operation"
extern const char g_szMessage[];          // "message"
extern const char g_szTime[];             // "time"

// Port counters.
extern const char g_szPackets[];          // "packets"
extern const char g_szBytes[];            // "bytes"
extern const char g_szDropped[];          // "dropped"
extern const char g_szCrcErrors[];        // "crcErrors"
extern const char g_szUtilization[];      // "utilPct"
extern const char g_szDroppedBytes[];     // "droppedBytes"

// Capabilities.
extern const char g_szPortCount[];        // "portCount"
extern const char g_szPortBlockSize[];    // "portBlockSize"
extern const char g_szMaxToolPorts[];     // "maxToolPorts"
extern const char g_szMaxNetworkPorts[];  // "maxNetworkPorts"
extern const char g_szMaxPacketPrc[];     // "maxPacketPrc"
extern const char g_szMaxCommands[];      // "maxFilterCommands"
extern const char g_szRunState[];         // "runState"

// Layouts: ports, processors (connections) and the layout-wide settings.
extern const char g_szAutoNegotiate[];    // "autoNegotiate"
extern const char g_szSpeed[];            // "speed"
extern const char g_szTimestamped[];      // "timestamped"
extern const char g_szPortSelectIn[];     // "portsSelectIn"
extern const char g_szPortSelectOut[];    // "portsSelectOut"
extern const char g_szEnabled[];          // "enabled"
extern const char g_szRuleId[];           // "ruleId"
extern const char g_szPorts[];            // "ports"
extern const char g_szProcessors[];       // "processors"
extern const char g_szConfig[];           // "config"
extern const char g_szDeduplicateIgnoreTTL[];       // "dedupIgnoreTTL"
extern const char g_szDeduplicateIgnoreSeq[];       // "dedupIgnoreSeq"
extern const char g_szDeduplicateIgnoreMac[];       // "dedupIgnoreMac"
extern const char g_szDeduplicateIgnoreVlanMpls[];  // "dedupIgnoreVlanMpls"
extern const char g_szDeduplicateIgnoreTosTc[];     // "dedupIgnoreTosTc"
extern const char g_szDeduplicateIgnoreIp[];        // "dedupIgnoreIp"

// Firmware status.
extern const char g_szFwUpgrade[];        // "fwUpgrade"
extern const char g_szFpgaUpgrade[];      // "fpgaUpgrade"

// Users.
extern const char g_szUsername[];         // "username"
extern const char g_szDescription[];      // "desc"
extern const char g_szTypeAndFlags[];     // "typeAndFlags"
extern const char g_szPermissionId[];     // "permissionId"
extern const char g_szPermissions[];      // "permissions"
extern const char g_szGroups[];           // "groups"

// Members of replies the service writes around the views; the two tooltip
// keys are also the keys of the general settings file.
extern const char g_szEulaAccepted[];     // "eulaAccepted"
extern const char g_szShowTooltipHelp[];  // "showTooltipHelp"
extern const char g_szTooltipHelpDelay[]; // "tooltipHelpDelay"

// Resource and operation listings: {"options": ["get", "put", "post", "delete"]}.
extern const char g_szOptions[];          // "options"
extern const char g_szGet[];              // "get"
extern const char g_szPut[];              // "put"
extern const char g_szPost[];             // "post"
extern const char g_szDelete[];           // "delete"

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

// The web interface settings ("/var/veltro/general.cfg"): the tooltip help
// switch (0 or 1, default 1) and its delay in milliseconds (default 500).
struct GeneralSettings {
    uint32_t showTooltipHelp;
    uint32_t tooltipHelpDelay;
};

// The ids collected from one array member of a request body.
constexpr uint32_t ID_ARRAY_INITIAL_CAPACITY = 32;
constexpr uint32_t ID_ARRAY_MAX_IDS = 512;

struct IdArray {
    uint32_t capacity;   // slots allocated: 32, doubled up to 512
    uint32_t count;      // ids collected
    uint32_t* ids;       // body order; the caller frees it after a collection that returned nonzero
};

// The collector's parse context.
struct IdArrayParseState {
    uint32_t error;      // nonzero: collecting has stopped (too many ids, no memory)
    uint32_t inArray;    // 1 while inside the named array
    const char* name;    // the array member's name, matched exactly
    IdArray* array;
};

// ---------------------------------------------------------------------------
// Views
// ---------------------------------------------------------------------------

// {"sfpType","speed","state"} of one port.
// One "key":value member and its comma, as every record writer lays them
// out.
void WriteStringMember(OutputStream* stream, const char* key, const char* text);
void WriteUIntMember(OutputStream* stream, const char* key, uint32_t value);
void WriteIntMember(OutputStream* stream, const char* key, int32_t value);
void WriteBoolMember(OutputStream* stream, const char* key, uint32_t value);

void WritePortStateJSON(OutputStream* stream, const TapPortState* state);
// {"memfree","memused","temp","vcc","vccax","v12","a12","v3_3","v2_5","v1_5"}.
void WriteSysmonJSON(OutputStream* stream, const HWCountsSample* sample);
// A network port {"id","packets","bytes","dropped","crcErrors","utilPct"}, a
// tool port {"id","packets","bytes","utilPct","dropped","droppedBytes"},
// any other kind {"id"}. portIndex is 0-23.
void WriteLivePortCountsJSON(OutputStream* stream, const PortCountsSample* sample, uint32_t portIndex);
// An array of one totals object per port 0-23 whose bit is set in portMask
// (bit 0 = port index 0), ascending; totals holds the 24 ports.
void WriteCumulativePortCountsJSON(OutputStream* stream, const PhyPortCumulative* totals, uint32_t portMask);
// {"id","timestamp","severity","message"}.
void WriteAlertJSON(OutputStream* stream, const AlertEntry* entry);
// An alert-shaped fault: {"id": faultBit << 16, "timestamp", "severity": 2,
// "message": the fault's name, "Unknown" for a bit without one}.
void WriteFaultJSON(OutputStream* stream, uint32_t faultBit, uint64_t raiseTimeMs);
void WriteCapabilitiesJSON(OutputStream* stream, const TapCapabilities* capabilities);
void WriteLayoutPortJSON(OutputStream* stream, const TapLayoutPort* port);
void WriteProcessorJSON(OutputStream* stream, const TapLayoutProcessor* processor);
void WriteLayoutJSON(OutputStream* stream, const TapLayout* layout);
// {"fwUpgrade"} while a firmware version is pending, {"time","fpgaUpgrade"}
// while a switch-board upgrade runs; {} with neither. The block is the
// handle's attached firmware-transfer segment; none is written as {}.
void WriteFirmwareStatusJSON(OutputStream* stream, const FirmwareTransferShared* block);
// The alert enumeration callback: the alert object and a comma onto the
// stream that user points to; 1 so that the walk goes on.
int WriteAlertCallback(void* user, const AlertEntry* entry);
// The live alerts, oldest first; a failing walk ends the array early.
void WriteAlertListJSON(OutputStream* stream);
// {"status": text}.
void WriteStatusJSON(OutputStream* stream, const char* text);
// The whole reply {"status": text}, ended.
void SendStatusReply(HttpResponse* response, const char* text);
// The whole reply of a save: {"status":"ok"|"error"[,"operation"][,"id"]
// [,"message"]}, with operation when it is not null, the id when withId, and
// the message only for a failure that has a text.
void SendSaveReply(HttpResponse* response, bool ok, const char* operation, bool withId, uint32_t id,
                   const char* message);
// {"username","desc","id","typeAndFlags"[,"permissionId","permissions"],"groups"};
// the two permission members only for a permission id other than 0.
void WriteUserJSON(OutputStream* stream, const AuthUser* user, uint32_t permissionId);
// The member "eulaAccepted": bool and a comma.
void WriteEulaAcceptedJSON(OutputStream* stream);
// The members "showTooltipHelp": bool and "tooltipHelpDelay": number, each
// with a comma.
void WriteTooltipSettingsJSON(OutputStream* stream, const GeneralSettings* settings);

struct AppContext;
struct UriParams;
// The whole reply listing the child routes of the request's matched path:
// {"<segment>":{"options":["get","put","post","delete"]},...}, each array
// naming the methods that have a handler, whatever the caller may use;
// children without a route row (inner segments) are left out. 404 when the
// path has no node in the service's route tree.
void WriteResourceOptions(AppContext* context, HttpResponse* response, const UriParams* params);

// ---------------------------------------------------------------------------
// Id-array collector
// ---------------------------------------------------------------------------

// Collects the integer elements of the array member `name` of the request's
// buffered body (1 to 512 ids; elements of other types are skipped). Returns
// the count, and the caller frees array->ids; 0 for a missing request or
// record, a body that does not parse, no ids, more than 512 or no memory,
// with nothing left allocated.
uint32_t ParseIdArray(HttpRequest* request, const char* name, IdArray* array);
// The JSONHandler behind ParseIdArray; context is an IdArrayParseState.
void ParseIdArrayJSONHandler(void* context, uint32_t event, uint32_t type, const char* key, const void* value);
