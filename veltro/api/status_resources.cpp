// status_resources.cpp - the appliance's state: "alerts", "counts/...",
// "eula", "factoryClean", "limits", "permissionSets", "power", "snapshot".
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "json.h"
#include "json_views.h"
#include "request_support.h"
#include "rest_handlers.h"
#include "status_resources.h"

// Serves the appliance's state over the REST API: handlers check that the request body is complete
// where they need to, read an id or query parameters, fetch or change state through the tap
// handle, and stream a JSON reply. The counter handlers differ only in how they choose a port
// mask; SendLiveCounts, SendCumulativeCounts and ClearCumulativeCounts do the rest. PUT bodies go
// through small parser callbacks that fill a caller-owned value, which the handler judges once
// parsing is over. Whatever can fail with an error status is tried before BeginJSONResponse; the
// snapshot, which starts its reply at once, leaves out the parts it can't get.
const char g_szPortMask[] = "portMask";
const char g_szCurrent[] = "current";
const char g_szGraphPoints[] = "graphPoints";
const char g_szSysmon[] = "sysmon";
const char g_szLivePorts[] = "livePorts";
const char g_szRuleTrimOffsets[] = "ruleTrimOffsets";
const char g_szStartSetting[] = "startSetting";
const char g_szAlerts[] = "alerts";
const char g_szGeneralSettings[] = "generalSettings";
const char g_szCapabilities[] = "capabilities";
const char g_szFirmware[] = "firmware";
const char g_szVersion[] = "version";
const char g_szFaults[] = "faults";
const char g_szPortState[] = "portState";
const char g_szTapId[] = "tapId";

namespace {

// Starting value of the port mask, with bits 0 to 31 all set, so a request that names no mask
// covers each port the mask can express.
constexpr uint32_t kAllPorts = 0xFFFFFFFFu;
constexpr uint32_t kDefaultGraphPoints = 200;
// Number of fault counters the snapshot reads, so the array CurrentFaults returns must hold at
// least 16 elements.
constexpr uint32_t kFaultBits = 16;
// Both messages go to the user log only; the client sees just the 500.
constexpr char kMsgFactoryCleanFailed[] = "Unable to send Factory Clean request";
constexpr char kMsgPowerFailed[] = "Unable to set power options";

// Picks which member follows the timestamp in a sample. The port mask counts only for LivePorts.
enum class Selection { Sysmon, LivePorts };

using rest::Actor;
using rest::Refuse;
using rest::RequireCompleteBody;

// The one captured id, read strictly; false (and the 404 sent) for none or
// anything but a 32-bit decimal number.
bool CapturedId(const UriParams* params, HttpResponse* response, uint32_t* id) {
    // The qualified name reaches the parser in rest; this wrapper adds only the 404. After false
    // the reply is already decided, so callers must simply return.
    if (rest::CapturedId(params, id)) return true;
    Refuse(response, 404);
    return false;
}

// Bit id for ports 0-31; ids beyond the mask's width select nothing.
uint32_t OnePortMask(uint32_t id) { return id < 32 ? 1u << id : 0u; }

// Writes one sample as an object holding its timestamp and either the sysmon values or an array of
// the selected ports. SendLiveCounts calls it for a single current sample and for each step of a
// history, so both replies have elements of the same shape.
void WriteCountsSampleJSON(OutputStream* stream, const HWCountsSample* sample, Selection selection, uint32_t mask) {
    JSONBeginObject(stream);
    JSONWriteKey(stream, g_szTimestamp);
    // The cast makes the argument match %llu whatever 64-bit type the timestamp has; a mismatch in
    // a variable argument list would be undefined.
    JSONWriteFormat(stream, "%llu", static_cast<unsigned long long>(sample->timestamp));
    JSONWriteComma(stream);
    if (selection == Selection::Sysmon) {
        JSONWriteKey(stream, g_szSysmon);
        WriteSysmonJSON(stream, sample);
        JSONWriteComma(stream);
    } else {
        JSONWriteKey(stream, g_szLivePorts);
        JSONBeginArray(stream);
        for (uint32_t port = 0; port < TAVIX_PORT_COUNT; ++port) {
            // Ports outside the mask are left out, not written as zeros: mask 0x5 gives entries
            // for ports 0 and 2 only, and mask 0 gives an empty array. The port number is passed
            // along because position in the array doesn't tell it.
            if (!(mask & (1u << port))) continue;
            WriteLivePortCountsJSON(stream, &sample->ports[port], port);
            JSONWriteComma(stream);
        }
        JSONEndArray(stream);
        JSONWriteComma(stream);
    }
    JSONEndObject(stream);
}

// The daemon's counters for one reply, closed when it is done; none once
// the reply is a 500.
struct CountsReader {
    // Null when opening failed. The constructor has then sent the 500 already, so whoever holds
    // the reader must return without writing a reply.
    HWCountsHandle* counts;
    CountsReader(AppContext* context, HttpResponse* response) : counts(OpenCurrentHWCounts(&context->tavixHandle)) {
        if (!counts) Refuse(response, 500);
    }
    ~CountsReader() {
        if (counts) CloseHWCounts(counts);
    }
    // Two copies would each close the same handle on destruction, so copying is ruled out.
    CountsReader(const CountsReader&) = delete;
    CountsReader& operator=(const CountsReader&) = delete;
};

// Sends an array of samples, either the current one alone or a history of up to graphPoints. It is
// an array in both cases, so a client reads one element or many in the same way.
void SendLiveCounts(AppContext* context, HttpResponse* response, Selection selection, uint32_t mask, uint32_t current,
                    uint32_t graphPoints) {
    // Opened before the reply begins, because a 500 can't be sent once JSON is under way. The
    // destructor closes the handle on each way out, after EndJSONResponse on the normal path.
    CountsReader reader(context, response);
    HWCountsHandle* counts = reader.counts;
    if (!counts) return;
    OutputStream stream;
    BeginJSONResponse(response, &stream);
    JSONBeginArray(&stream);
    if (current) {
        // With no current sample the reply is an empty array, not an error.
        if (const HWCountsSample* sample = CurrentHWCounts(counts)) {
            WriteCountsSampleJSON(&stream, sample, selection, mask);
            JSONWriteComma(&stream);
        }
    } else {
        // The first call sets the limit and yields the first sample, and IterateHWCounts continues
        // on the same handle until null. The remainder keeps the limit within 16 bits: 200 stays
        // 200, 65535 stays 65535, and 70000 becomes 4464.
        for (const HWCountsSample* sample = MaxIterateHWCounts(counts, graphPoints % 65536); sample;
             sample = IterateHWCounts(counts)) {
            WriteCountsSampleJSON(&stream, sample, selection, mask);
            JSONWriteComma(&stream);
        }
    }
    JSONEndArray(&stream);
    EndJSONResponse(response, &stream);
}

// The "current" and "graphPoints" query parameters with their defaults.
void HistoryQuery(const HttpRequest* request, uint32_t* current, uint32_t* graphPoints) {
    *current = 1;
    *graphPoints = kDefaultGraphPoints;
    // The defaults are already in place and the results of both calls are ignored, so a parameter
    // that stores nothing keeps its default: the current sample alone, or 200 points when current
    // is off.
    GetQueryParamBool(request, g_szCurrent, current);
    GetQueryParamUInt(request, g_szGraphPoints, graphPoints);
}

// Mask for the resources that cover a list of ports. A request may narrow it: portMask=6 selects
// ports 1 and 2.
uint32_t PortMaskQuery(const HttpRequest* request) {
    uint32_t mask = kAllPorts;
    GetQueryParamUInt(request, g_szPortMask, &mask);
    return mask;
}

// Shared by the list and the single-port resource, which differ only in the mask they pass. Like
// SendLiveCounts it opens the counters first, so that a failure can still be answered with 500.
void SendCumulativeCounts(AppContext* context, HttpResponse* response, uint32_t mask) {
    CountsReader reader(context, response);
    HWCountsHandle* counts = reader.counts;
    if (!counts) return;
    OutputStream stream;
    BeginJSONResponse(response, &stream);
    if (const PhyPortCumulative* totals = CurrentPhyPortCumulative(counts)) {
        WriteCumulativePortCountsJSON(&stream, totals, mask);
    } else {
        // When there are no totals yet to show, the client still gets valid JSON, an empty array.
        JSONBeginArray(&stream);
        JSONEndArray(&stream);
    }
    EndJSONResponse(response, &stream);
}

// Resets the totals of the masked ports. An empty mask is refused here, unlike in the reading
// calls, where it merely selects nothing. That also catches single-port deletes with an id of 32
// or more, since OnePortMask(32) is 0.
void ClearCumulativeCounts(AppContext* context, HttpResponse* response, uint32_t mask) {
    if (mask == 0) {
        Refuse(response, 400);
        return;
    }
    HWCountsHandle* counts = OpenCurrentHWCounts(&context->tavixHandle);
    if (!counts) {
        Refuse(response, 500);
        return;
    }
    ClearPhyPortCumulative(counts, mask);
    CloseHWCounts(counts);
    SendStatusReply(response, "ok");
}

void ParseEulaJSONHandler(void* context, uint32_t event, uint32_t type, const char* key, const void* value) {
    // The type has to be tested before value is read, because the cast below is right only for a
    // boolean. Other keys, and the same key with another type, are skipped without failing the
    // parse.
    if (event != JSON_MEMBER || type != JSON_BOOL || !key || std::strcmp(key, g_szEulaAccepted) != 0) return;
    *static_cast<uint32_t*>(context) = *static_cast<const uint32_t*>(value) ? 1 : 0;
}

// Collects what the parser callback finds, so that PutPowerHandler can decide on the whole body at
// once. It must start zeroed: validMask gathers bits with |=, and refused is only ever set, not
// cleared.
struct PowerBody {
    TapOptions options;
    uint32_t refused;  // a value that names no power state or setting
};

// "runState" and "startSetting" become the power state and the power-loss
// setting of the options, each marked valid. Only the states the board
// takes (2 on, 3 off) and the settings it knows (0 power-off, 1 last-state,
// 2 always-on) pass.
void ParsePowerJSONHandler(void* context, uint32_t event, uint32_t type, const char* key, const void* value) {
    // Members that aren't integers, such as a runState of true, are ignored and leave their valid
    // bit unset.
    if (event != JSON_MEMBER || type != JSON_INT || !key) return;
    auto* body = static_cast<PowerBody*>(context);
    TapOptions* options = &body->options;
    // The full 32-bit number is kept for the checks below, and the narrowed one is only for
    // storing. For 258, low is 2, which would pass as "on", but the check sees 258 and refuses it.
    const uint32_t number = *static_cast<const uint32_t*>(value);
    const auto low = static_cast<uint8_t>(number);
    if (std::strcmp(key, g_szRunState) == 0) {
        // A bad value only sets the flag; parsing goes on and the narrowed value is still stored.
        // The options must therefore not be used until refused has been tested.
        if (!rest::IsListedValue(number, {2, 3})) body->refused = 1;
        options->powerState = low;
        options->validMask |= TAP_OPTION_POWER_STATE;
    } else if (std::strcmp(key, g_szStartSetting) == 0) {
        // Same order as above: 256 would narrow to 0, a listed setting, so the test uses the
        // number before narrowing.
        if (!rest::IsListedValue(number, {0, 1, 2})) body->refused = 1;
        options->acPowerLossSetting = low;
        options->validMask |= TAP_OPTION_AC_POWER_LOSS;
    }
}

}  // namespace

void GetAlertsHandler(HttpRequest* request, HttpResponse* response, AppContext*, WebSession*, UriParams*) {
    if (!RequireCompleteBody(request, response)) return;
    OutputStream stream;
    BeginJSONResponse(response, &stream);
    WriteAlertListJSON(&stream);
    EndJSONResponse(response, &stream);
}

void DeleteAlertsHandler(HttpRequest* request, HttpResponse* response, AppContext*, WebSession*, UriParams*) {
    if (!RequireCompleteBody(request, response)) return;
    // A failed clear is told in the status text of a normal reply, not through Refuse.
    SendStatusReply(response, ClearAllAlerts() ? "ok" : "error");
}

void GetAlertHandler(HttpRequest* request, HttpResponse* response, AppContext*, WebSession*, UriParams* params) {
    uint32_t id = 0;
    // The checks run left to right and stop at the first failure, so the id is not looked at until
    // the body is known to be complete, and at most one refusal comes from this line.
    if (!RequireCompleteBody(request, response) || !CapturedId(params, response, &id)) return;
    AlertEntry entry;
    // Fills a local entry, so the reply is written from that and not from the alert list. An id
    // that parses but matches no alert gets the same 404 as one that doesn't parse.
    if (!FindAlert(id, &entry)) {
        Refuse(response, 404);
        return;
    }
    OutputStream stream;
    BeginJSONResponse(response, &stream);
    WriteAlertJSON(&stream, &entry);
    EndJSONResponse(response, &stream);
}

void DeleteAlertHandler(HttpRequest* request, HttpResponse* response, AppContext*, WebSession*, UriParams* params) {
    uint32_t id = 0;
    if (!RequireCompleteBody(request, response) || !CapturedId(params, response, &id)) return;
    // Unlike GetAlertHandler, a well-formed id that can't be cleared is not a 404 but a status of
    // "error".
    SendStatusReply(response, ClearAlert(id) ? "ok" : "error");
}

void GetLivePortCountsHandler(HttpRequest* request, HttpResponse* response, AppContext* context, WebSession*,
                              UriParams*) {
    if (!RequireCompleteBody(request, response)) return;
    uint32_t current = 0, graphPoints = 0;
    HistoryQuery(request, &current, &graphPoints);
    // The mask comes from the query here, while the single-port handler below derives it from the
    // path and doesn't read portMask.
    SendLiveCounts(context, response, Selection::LivePorts, PortMaskQuery(request), current, graphPoints);
}

void GetLivePortCountHandler(HttpRequest* request, HttpResponse* response, AppContext* context, WebSession*,
                             UriParams* params) {
    uint32_t id = 0;
    if (!RequireCompleteBody(request, response) || !CapturedId(params, response, &id)) return;
    uint32_t current = 0, graphPoints = 0;
    HistoryQuery(request, &current, &graphPoints);
    // An id past the mask, say 40, gives mask 0. The reply then still has its samples, each with
    // an empty livePorts array, and isn't a 404.
    SendLiveCounts(context, response, Selection::LivePorts, OnePortMask(id), current, graphPoints);
}

void GetLiveSysmonCountsHandler(HttpRequest* request, HttpResponse* response, AppContext* context, WebSession*,
                                UriParams*) {
    if (!RequireCompleteBody(request, response)) return;
    uint32_t current = 0, graphPoints = 0;
    HistoryQuery(request, &current, &graphPoints);
    // The 0 is a filler: the sysmon branch of WriteCountsSampleJSON doesn't consult the mask.
    SendLiveCounts(context, response, Selection::Sysmon, 0, current, graphPoints);
}

void GetCumulativePortCountsHandler(HttpRequest* request, HttpResponse* response, AppContext* context, WebSession*,
                                    UriParams*) {
    if (!RequireCompleteBody(request, response)) return;
    SendCumulativeCounts(context, response, PortMaskQuery(request));
}

void DeleteCumulativePortCountsHandler(HttpRequest* request, HttpResponse* response, AppContext* context,
                                       WebSession*, UriParams*) {
    if (!RequireCompleteBody(request, response)) return;
    // Without a portMask this clears the totals of all ports; an explicit portMask=0 is answered
    // with 400.
    ClearCumulativeCounts(context, response, PortMaskQuery(request));
}

void GetCumulativePortCountHandler(HttpRequest* request, HttpResponse* response, AppContext* context, WebSession*,
                                   UriParams* params) {
    uint32_t id = 0;
    if (!RequireCompleteBody(request, response) || !CapturedId(params, response, &id)) return;
    SendCumulativeCounts(context, response, OnePortMask(id));
}

void DeleteCumulativePortCountHandler(HttpRequest* request, HttpResponse* response, AppContext* context,
                                      WebSession*, UriParams* params) {
    uint32_t id = 0;
    if (!RequireCompleteBody(request, response) || !CapturedId(params, response, &id)) return;
    ClearCumulativeCounts(context, response, OnePortMask(id));
}

void GetEulaHandler(HttpRequest* request, HttpResponse* response, AppContext*, WebSession*, UriParams*) {
    if (!RequireCompleteBody(request, response)) return;
    OutputStream stream;
    BeginJSONResponse(response, &stream);
    // WriteEulaAcceptedJSON is called between the braces, so it has to supply a member and not a
    // whole object.
    JSONBeginObject(&stream);
    WriteEulaAcceptedJSON(&stream);
    JSONEndObject(&stream);
    EndJSONResponse(response, &stream);
}

// Acceptance only; nothing revokes it, and a failing record still answers ok.
void PutEulaHandler(HttpRequest* request, HttpResponse* response, AppContext*, WebSession*, UriParams*) {
    if (!RequireCompleteBody(request, response)) return;
    // Starts as not accepted, so a valid body that lacks the key, or has it false, records nothing
    // and still gets "ok".
    uint32_t accepted = 0;
    if (!rest::ParseJSONBody(request, ParseEulaJSONHandler, &accepted)) {
        Refuse(response, 400);
        return;
    }
    if (accepted) AcceptEULA();
    SendStatusReply(response, "ok");
}

void PostFactoryCleanHandler(HttpRequest* request, HttpResponse* response, AppContext* context, WebSession* session,
                             UriParams*) {
    if (!RequireCompleteBody(request, response)) return;
    // The "ok" below means that the request was taken, as the log text speaks of sending it. A
    // failure is logged with the acting user and the remote address before the 500.
    if (!FactoryClean(&context->tavixHandle)) {
        OutputLogUser(LOG_SEV_ERROR, LOG_CAT_USER, Actor(session), request->remoteAddr, "%s", kMsgFactoryCleanFailed);
        Refuse(response, 500);
        return;
    }
    SendStatusReply(response, "ok");
}

void GetLimitsHandler(HttpRequest*, HttpResponse* response, AppContext*, WebSession*, UriParams*) {
    OutputStream stream;
    BeginJSONResponse(response, &stream);
    JSONBeginObject(&stream);
    // These numbers are only reported to clients here, not enforced. A change to a limit elsewhere
    // has to be repeated in this list by hand.
    WriteUIntMember(&stream, "MAX_FILTER_NAME", 32);
    WriteUIntMember(&stream, "MAX_FILTER_DESCRIPTION", 128);
    WriteUIntMember(&stream, "MAX_FILTER_RULE", 512);
    WriteUIntMember(&stream, "MAX_FILTERS", 96);
    WriteUIntMember(&stream, "MAX_RULE_NAME", 32);
    WriteUIntMember(&stream, "MAX_RULE_DESCRIPTION", 128);
    WriteUIntMember(&stream, "MAX_RULES", 96);
    WriteUIntMember(&stream, "MAX_PORT_NAME", 32);
    WriteUIntMember(&stream, "MAX_PROCESSOR_NAME", 24);
    WriteUIntMember(&stream, "MAX_LAYOUT_NAME", 32);
    WriteUIntMember(&stream, "MAX_LAYOUT_DESCRIPTION", 1024);
    WriteUIntMember(&stream, "MAX_LAYOUTS", 16);
    JSONWriteKey(&stream, g_szRuleTrimOffsets);
    JSONBeginArray(&stream);
    uint32_t count = 0;
    const uint16_t* offsets = GetRuleTrimOffsets(&count);
    // The null test sits in the loop condition, so missing offsets give an empty array and the key
    // is present either way.
    for (uint32_t i = 0; offsets && i < count; ++i) {
        JSONWriteFormat(&stream, "%hu", offsets[i]);
        JSONWriteComma(&stream);
    }
    JSONEndArray(&stream);
    JSONWriteComma(&stream);
    JSONEndObject(&stream);
    EndJSONResponse(response, &stream);
}

void GetPermissionSetsHandler(HttpRequest*, HttpResponse* response, AppContext*, WebSession*, UriParams*) {
    OutputStream stream;
    BeginJSONResponse(response, &stream);
    JSONBeginArray(&stream);
    // A missing list, or one whose sets pointer is null, is answered with an empty array.
    if (const PermissionSetList* list = GetPermissionSetList()) {
        for (uint32_t i = 0; list->sets && i < list->count; ++i) {
            const PermissionSet& set = list->sets[i];
            JSONBeginObject(&stream);
            JSONWriteKey(&stream, g_szId);
            JSONWriteFormat(&stream, "%u", static_cast<uint32_t>(set.id));
            JSONWriteComma(&stream);
            JSONWriteKey(&stream, g_szName);
            JSONWriteString(&stream, set.name);
            JSONWriteComma(&stream);
            JSONWriteKey(&stream, g_szDesc);
            JSONWriteString(&stream, set.desc);
            JSONWriteComma(&stream);
            JSONWriteKey(&stream, g_szPermissions);
            // The permissions go out as one decimal number made from a 64-bit value; a client must
            // read it without losing the high bits.
            JSONWriteFormat(&stream, "%llu", static_cast<unsigned long long>(set.permissions));
            JSONWriteComma(&stream);
            JSONEndObject(&stream);
            JSONWriteComma(&stream);
        }
    }
    JSONEndArray(&stream);
    EndJSONResponse(response, &stream);
}

void GetPowerHandler(HttpRequest* request, HttpResponse* response, AppContext* context, WebSession*, UriParams*) {
    if (!RequireCompleteBody(request, response)) return;
    TapCapabilities capabilities;
    // Read before the reply begins, so that unavailable capabilities can be answered with 404.
    if (!GetTapCapabilities(&context->tavixHandle, &capabilities)) {
        Refuse(response, 404);
        return;
    }
    OutputStream stream;
    BeginJSONResponse(response, &stream);
    JSONBeginObject(&stream);
    JSONWriteKey(&stream, g_szRunState);
    JSONWriteFormat(&stream, "%hhu", capabilities.runState);
    JSONWriteComma(&stream);
    JSONWriteKey(&stream, g_szStartSetting);
    JSONWriteFormat(&stream, "%hhu", capabilities.acPowerLossSetting);
    JSONWriteComma(&stream);
    JSONEndObject(&stream);
    EndJSONResponse(response, &stream);
}

void PutPowerHandler(HttpRequest* request, HttpResponse* response, AppContext* context, WebSession* session,
                     UriParams*) {
    if (!RequireCompleteBody(request, response)) return;
    // The braces zero the options and the flag, so only members found in the body end up marked
    // valid.
    PowerBody body{};
    // Broken JSON and a listed key with an unlisted value both end in 400, and neither reaches
    // SetTapOptions. One bad member rejects the whole body, even if the other is fine.
    if (!rest::ParseJSONBody(request, ParsePowerJSONHandler, &body) || body.refused) {
        Refuse(response, 400);
        return;
    }
    if (!SetTapOptions(&context->tavixHandle, body.options)) {
        OutputLogUser(LOG_SEV_ERROR, LOG_CAT_USER, Actor(session), request->remoteAddr, "%s", kMsgPowerFailed);
        Refuse(response, 500);
        return;
    }
    SendStatusReply(response, "ok");
}

// Gathers several sources into one object so a client can load the state in one request. The reply
// has begun before the sources are read, so one that is unavailable leaves its key out and the
// rest is still sent.
void GetSnapshotHandler(HttpRequest*, HttpResponse* response, AppContext* context, WebSession*, UriParams*) {
    OutputStream stream;
    BeginJSONResponse(response, &stream);
    JSONBeginObject(&stream);
    JSONWriteKey(&stream, g_szAlerts);
    WriteAlertListJSON(&stream);
    JSONWriteComma(&stream);
    JSONWriteKey(&stream, g_szGeneralSettings);
    JSONBeginObject(&stream);
    // Written inside an object opened here, so the function must add members only.
    WriteTooltipSettingsJSON(&stream, &context->generalSettings);
    JSONEndObject(&stream);
    JSONWriteComma(&stream);

    TapCapabilities capabilities;
    if (GetTapCapabilities(&context->tavixHandle, &capabilities)) {
        JSONWriteKey(&stream, g_szCapabilities);
        WriteCapabilitiesJSON(&stream, &capabilities);
        JSONWriteComma(&stream);
    }
    // The firmware status and the version come from the same shared block; without it both keys
    // are absent.
    if (const FirmwareTransferShared* block = context->tavixHandle.firmwareSegment) {
        JSONWriteKey(&stream, g_szFirmware);
        WriteFirmwareStatusJSON(&stream, block);
        JSONWriteComma(&stream);
        JSONWriteKey(&stream, g_szVersion);
        // Room for the longest case: four 32-bit ints of up to 11 characters, three dots and the
        // terminator make 48.
        char version[48];
        std::snprintf(version, sizeof version, "%d.%d.%d.%d", static_cast<int>(block->currentVersion[0]),
                      static_cast<int>(block->currentVersion[1]), static_cast<int>(block->currentVersion[2]),
                      static_cast<int>(block->currentVersion[3]));
        JSONWriteString(&stream, version);
        JSONWriteComma(&stream);
    }
    // Faults and port states share this one handle. If it can't be opened, both keys are left out.
    if (HWCountsHandle* counts = OpenCurrentHWCounts(&context->tavixHandle)) {
        JSONWriteKey(&stream, g_szFaults);
        JSONBeginArray(&stream);
        uint16_t faults = 0;
        if (const uint64_t* raised = CurrentFaults(counts, &faults)) {
            for (uint32_t bit = 0; bit < kFaultBits; ++bit) {
                // Only faults with a nonzero value are listed, and each entry is given its bit
                // number, since its place in the array doesn't show it. Nonzero values at 0 and 3
                // give two entries.
                if (raised[bit] == 0) continue;
                WriteFaultJSON(&stream, bit, raised[bit]);
                JSONWriteComma(&stream);
            }
        }
        JSONEndArray(&stream);
        JSONWriteComma(&stream);
        // Without port states the key is missing altogether, whereas "faults" is there as an empty
        // array when nothing was raised.
        if (const TapPortState* states = CurrentPortState(counts)) {
            JSONWriteKey(&stream, g_szPortState);
            JSONBeginArray(&stream);
            for (uint32_t port = 0; port < TAVIX_PORT_COUNT; ++port) {
                WritePortStateJSON(&stream, &states[port]);
                JSONWriteComma(&stream);
            }
            JSONEndArray(&stream);
            JSONWriteComma(&stream);
        }
        // Closed only after the last use of raised and states, which were both obtained through
        // this handle.
        CloseHWCounts(counts);
    }
    JSONWriteKey(&stream, g_szTapId);
    char tapId[16];
    uint32_t lastWord = 0;
    // Takes the last four bytes of the auth block in the machine's byte order. Copying them avoids
    // reading through a pointer that may not be aligned for a uint32_t.
    std::memcpy(&lastWord, reinterpret_cast<const char*>(&context->auth) + sizeof context->auth - sizeof lastWord,
                sizeof lastWord);
    // Upper-case hex without padding, so the length varies: 0x00AB12CD becomes "AB12CD". Eight
    // digits at most fit easily.
    std::snprintf(tapId, sizeof tapId, "%X", lastWord);
    JSONWriteString(&stream, tapId);
    JSONWriteComma(&stream);
    JSONWriteKey(&stream, g_szTime);
    JSONWriteFormat(&stream, "%llu", static_cast<unsigned long long>(GetTimeMs()));
    JSONWriteComma(&stream);
    JSONEndObject(&stream);
    EndJSONResponse(response, &stream);
}
