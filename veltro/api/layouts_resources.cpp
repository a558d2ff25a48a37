// layouts_resources.cpp - the saved layouts: "layouts", "layouts/active" and
// "layouts/${layoutId}", as JSON or as a command script.
//
// Saves, activations and deletes run inside one layout transaction. A layout
// is validated against the switch board's capabilities and test-compiled
// before it is stored, so a layout the board cannot run is refused with the
// reason instead of saved; saving the active layout re-activates it before
// the transaction ends. The command-script form is written and read by the
// command shell, started for the request with the script in a private
// temporary file.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "json.h"
#include "json_views.h"
#include "kelsh_runner.h"
#include "request_support.h"
#include "tavix_transaction.h"
#include "rest_handlers.h"

namespace {

using rest::Refuse;
using rest::CapturedId;
using rest::TakeRecordId;
using rest::Actor;
using rest::CopyField;

// Answers the requests that list, read, save, activate, delete, export and import layouts. A JSON
// body is turned into a TapLayout by event callbacks that keep their place in a LayoutJSONContext;
// SaveLayoutRequest then checks, stores and, for the active layout, re-activates it under one
// transaction. Scripts take another path: ExportLayoutScript and ImportLayoutScript exchange a
// temporary file with a child process run by RunLayoutScriptShell. The handlers call
// DelegateToWorker before anything else and stop when it returns false. Within a transaction, work
// that succeeds ends it explicitly, while early returns leave it to the scope object.
constexpr uint32_t kMaxLayoutBody = 0x80000;
// The web server's own limit for script uploads on this route.
constexpr uint32_t kMaxImportBody = 0x100000;
// One minute. RunKelsh waits on the calling thread, so an export or import can hold its worker
// that long.
constexpr uint32_t kKelshTimeoutMs = 60000;
// The helpers take their error buffer by reference to an array of exactly this size, the size the
// activation calls are handed as well.
constexpr uint32_t kErrorTextSize = TAP_ACTIVATE_ERROR_SIZE;
// One type serves three uses: in Accept it selects the export, in Content-Type the import, and the
// exported reply is labelled with it.
constexpr char kScriptMediaType[] = "application/x-ox-cli-layout";

constexpr char kKeyOldName[] = "oldName";
constexpr char kKeyActiveId[] = "activeId";
constexpr char kKeyActiveName[] = "activeName";
constexpr char kKeyLayouts[] = "layouts";
constexpr char kOpSaving[] = "saving";
constexpr char kOpActivating[] = "activating";

constexpr char kMsgActiveNotDeleted[] = "Layout (%s) is the active layout and cannot be deleted";
constexpr char kMsgPortsBothKinds[] = "port/s %s are used as both network and tool ports";
constexpr char kMsgNoCapabilities[] = "Could not get current capabilities";

// Where the body parser stands.
constexpr uint16_t kInPorts = 0x01;
// An entry flag is added to the flag of its array: inside a port the section is 0x01 | 0x02 =
// 0x03, between two ports it is 0x01 again. Tests with == therefore mean "in the array but not in
// an entry".
constexpr uint16_t kInPort = 0x02;
constexpr uint16_t kInProcessors = 0x04;
constexpr uint16_t kInProcessor = 0x08;
constexpr uint16_t kInConfig = 0x10;

// State of one body parse. It must start zeroed, since section 0 means the top level of the
// document and fields missing from the body keep their zero. error stops the handler at once,
// while tooLong lets the parse go on; either one gets the body refused with 400.
struct LayoutJSONContext {
    TapLayout layout;
    char oldName[TAP_NAME_SIZE];
    // The slot in ports or processors that the current entry fills; one counter serves both arrays
    // because each resets it when it begins.
    int32_t index;
    uint16_t section;
    uint32_t error;
    uint32_t haveOldName;
    uint32_t tooLong;  // a text did not fit its field
};

// State of one script upload. ImportLayoutScript opens and closes file; the callback only writes
// to it. ended separates a complete upload from one that broke off, and bytesWritten never exceeds
// kMaxImportBody.
struct ImportLayoutContext {
    uint32_t failed;
    uint32_t ended;
    FILE* file;
    uint32_t bytesWritten;
};

struct DedupKey {
    const char* key;
    uint8_t bit;
};

// Ties each boolean of the "config" object to its bit in dedupIgnore; a further flag needs only a
// row here for ParseConfigMember to read it.
const DedupKey kDedupKeys[] = {
    {g_szDeduplicateIgnoreTTL, TAP_DEDUP_IGNORE_TTL},
    {g_szDeduplicateIgnoreSeq, TAP_DEDUP_IGNORE_SEQ},
    {g_szDeduplicateIgnoreMac, TAP_DEDUP_IGNORE_MAC},
    {g_szDeduplicateIgnoreVlanMpls, TAP_DEDUP_IGNORE_VLAN_MPLS},
    {g_szDeduplicateIgnoreTosTc, TAP_DEDUP_IGNORE_TOS_TC},
    {g_szDeduplicateIgnoreIp, TAP_DEDUP_IGNORE_IP},
};

// Tests the layout's free texts: its name and description, the port names, and the names of the
// processors in use. Ports without an entry in the body have an empty name and are tested too.
bool LayoutTextsFit(const TapLayout& layout) {
    if (!rest::ScriptCanCarry(layout.name) || !rest::ScriptCanCarry(layout.description)) return false;
    for (const TapLayoutPort& port : layout.ports)
        if (!rest::ScriptCanCarry(port.name)) return false;
    // The second bound keeps the loop inside the array whatever processorCount says.
    for (uint32_t i = 0; i < layout.processorCount && i < TAP_LAYOUT_MAX_PROCESSORS; ++i)
        if (!rest::ScriptCanCarry(layout.processors[i].name)) return false;
    return true;
}

// {"status"[, "message"]}.
void SendResultReply(HttpResponse* response, bool ok, const char* message) {
    SendSaveReply(response, ok, nullptr, false, 0, message);
}

// ---------------------------------------------------------------------------
// Body parsers
// ---------------------------------------------------------------------------

void ParsePortMember(LayoutJSONContext* c, uint32_t type, const char* key, const void* value) {
    // In range, because the element event checks index against TAP_LAYOUT_PORTS before it sets
    // kInPort.
    TapLayoutPort& port = c->layout.ports[c->index];
    if (type == JSON_STRING) {
        if (std::strcmp(key, g_szName) == 0) CopyField(port.name, sizeof port.name, value, &c->tooLong);
        return;
    }
    if (type != JSON_INT) return;
    const uint32_t number = *static_cast<const uint32_t*>(value);
    // A port is a network or a tool port at 1G or 10G (0: none given, as a
    // layout stored without it is written back): any other number is
    // refused, never stored as its low bits.
    if (std::strcmp(key, g_szType) == 0) {
        // Setting error does not leave the function: the masked number is still stored, but the
        // whole layout is then refused, so it goes no further.
        if (!rest::IsListedValue(number, {TAP_PORT_NETWORK, TAP_PORT_TOOL})) c->error = 1;
        port.type = number & 3u;
    } else if (std::strcmp(key, g_szAutoNegotiate) == 0) {
        // Only the lowest bit counts: 1 switches it on, 0 and 2 both leave it off.
        port.autoNegotiate = number & 1u;
    } else if (std::strcmp(key, g_szSpeed) == 0) {
        if (!rest::IsListedValue(number, {0, TAP_PORT_SPEED_1G, TAP_PORT_SPEED_10G})) c->error = 1;
        port.speed = static_cast<uint8_t>(number & 0xFFu);
    } else if (std::strcmp(key, g_szTimestamped) == 0) {
        // The member named by g_szTimestamped is kept in the field uplink; the two names stand for
        // one value here.
        port.uplink = number & 1u;
    }
}

// Fills the processor at index, which the element event has checked against
// TAP_LAYOUT_MAX_PROCESSORS. A key is accepted only with its own JSON type, so "enabled" given as
// a number is passed over, not refused.
void ParseProcessorMember(LayoutJSONContext* c, uint32_t type, const char* key, const void* value) {
    TapLayoutProcessor& processor = c->layout.processors[c->index];
    if (type == JSON_STRING) {
        if (std::strcmp(key, g_szName) == 0) CopyField(processor.name, sizeof processor.name, value, &c->tooLong);
        return;
    }
    if (type == JSON_BOOL) {
        if (std::strcmp(key, g_szEnabled) == 0) processor.enabled = *static_cast<const uint32_t*>(value) ? 1 : 0;
        return;
    }
    if (type != JSON_INT) return;
    const uint32_t number = *static_cast<const uint32_t*>(value);
    if (std::strcmp(key, g_szId) == 0) {
        processor.id = number & TAP_PROCESSOR_ID_MASK;
    } else if (std::strcmp(key, g_szRuleId) == 0) {
        processor.ruleId = static_cast<uint16_t>(number);
    } else if (std::strcmp(key, g_szPortSelectIn) == 0) {
        // A bit mask of ports, bit 0 being port 1, as the numbering in CheckLayoutBeforeSave
        // shows.
        processor.portsSelectIn = number;
    } else if (std::strcmp(key, g_szPortSelectOut) == 0) {
        processor.portsSelectOut = number;
    }
}

// Sets or clears one bit per member and leaves the others as they are. Since the context starts
// zeroed, a flag missing from the body ends up off, also when an existing layout is replaced; of a
// repeated key the last one wins.
void ParseConfigMember(LayoutJSONContext* c, uint32_t type, const char* key, const void* value) {
    if (type != JSON_BOOL) return;
    const bool on = *static_cast<const uint32_t*>(value) != 0;
    for (const DedupKey& entry : kDedupKeys) {
        if (std::strcmp(key, entry.key) != 0) continue;
        c->layout.dedupIgnore = static_cast<uint8_t>(on ? c->layout.dedupIgnore | entry.bit
                                                        : c->layout.dedupIgnore & ~entry.bit);
    }
}

void ParseDocumentMember(LayoutJSONContext* c, uint32_t type, const char* key, const void* value) {
    TapLayout& layout = c->layout;
    if (type == JSON_STRING) {
        if (std::strcmp(key, g_szName) == 0) {
            CopyField(layout.name, sizeof layout.name, value, &c->tooLong);
        } else if (std::strcmp(key, g_szDesc) == 0) {
            CopyField(layout.description, sizeof layout.description, value, &c->tooLong);
        } else if (std::strcmp(key, kKeyOldName) == 0) {
            // A too long oldName is reported into this local instead of c->tooLong, so it does not
            // get the body refused.
            uint32_t ignored = 0;
            CopyField(c->oldName, sizeof c->oldName, value, &ignored);
            c->haveOldName = 1;
        }
    } else if (type == JSON_ARRAY && std::strcmp(key, g_szPorts) == 0) {
        // The section changes only when the value has the expected type; "ports" given as a string
        // is ignored. A second "ports" array starts again at slot 0 and writes over the first.
        c->section = kInPorts;
        c->index = 0;
    } else if (type == JSON_ARRAY && std::strcmp(key, g_szProcessors) == 0) {
        c->section = kInProcessors;
        c->index = 0;
    } else if (type == JSON_OBJECT && std::strcmp(key, g_szConfig) == 0) {
        c->section = kInConfig;
    }
}

// Members of nested objects the parser does not know count as members of
// the section they appear in; the end of such an object ends the enclosing
// port or processor entry.
void ParseLayoutJSONHandler(void* context, uint32_t event, uint32_t type, const char* key, const void* value) {
    auto* c = static_cast<LayoutJSONContext*>(context);
    // After an error the remaining events are dropped, so section and index are no longer kept up;
    // the caller must look at error before it uses the layout.
    if (c->error) return;
    switch (event) {
    case JSON_MEMBER:
        if (!key) return;
        // The entry flags are tested before the rest, since inside an entry the flag of the array
        // is set as well. With only an array flag set no branch applies and the member is dropped.
        if (c->section & kInPort) {
            ParsePortMember(c, type, key, value);
        } else if (c->section & kInProcessor) {
            ParseProcessorMember(c, type, key, value);
        } else if (c->section & kInConfig) {
            ParseConfigMember(c, type, key, value);
        } else if (c->section == 0) {
            ParseDocumentMember(c, type, key, value);
        }
        return;
    case JSON_ELEMENT:
        // An element that is not an object takes no slot: in [5, {...}] the object becomes entry
        // 0.
        if (type != JSON_OBJECT) return;
        if (c->section == kInPorts) {
            // Checked before the entry flag is set, so the member parsers never see an index past
            // the array.
            if (c->index >= TAP_LAYOUT_PORTS) {
                c->error = 1;
                return;
            }
            c->section |= kInPort;
        } else if (c->section == kInProcessors) {
            if (c->index >= TAP_LAYOUT_MAX_PROCESSORS) {
                c->error = 1;
                return;
            }
            c->section |= kInProcessor;
        }
        return;
    case JSON_OBJECT_END:
        if (c->section & (kInPort | kInProcessor)) {
            // Closing an entry returns the section from 0x03 to 0x01 and moves on to the next
            // slot, even when the entry was empty.
            c->section &= static_cast<uint16_t>(~(kInPort | kInProcessor));
            ++c->index;
        } else if (c->section == kInConfig) {
            c->section = 0;
        }
        return;
    case JSON_ARRAY_END:
        // Needs the bare array flag, so the end of an array nested inside an entry changes
        // nothing.
        if (c->section == kInPorts) {
            c->section = 0;
        } else if (c->section == kInProcessors) {
            // By now index is the number of entries closed: two processors leave it at 2. The
            // ports need no count, as their array has a fixed size and unused slots stay zero.
            c->layout.processorCount = static_cast<uint16_t>(c->index);
            c->section = 0;
        }
        return;
    default:
        return;
    }
}

// The context is the caller's id, which stays 0 unless an integer "id" turns up. Nesting is not
// tracked, so an "id" at any depth counts and the last one wins.
void ParseActiveLayoutJSONHandler(void* context, uint32_t event, uint32_t type, const char* key, const void* value) {
    if (event == JSON_MEMBER && type == JSON_INT && key && std::strcmp(key, g_szId) == 0)
        *static_cast<uint32_t*>(context) = *static_cast<const uint32_t*>(value);
}

// ---------------------------------------------------------------------------
// Save
// ---------------------------------------------------------------------------

// The checks of a layout before it is stored: no port both feeds and is fed
// by connections, the board can run it, and it compiles with the saved rules
// and filters. false with the reason in err.
bool CheckLayoutBeforeSave(AppContext* context, const TapLayout& layout, char (&err)[kErrorTextSize]) {
    // The masks are joined over all processors, so a port that one processor reads and another
    // writes is refused too. With inputs 0x5 and outputs 0x4 the overlap is 0x4, bit 2, and the
    // text names port 3.
    uint32_t input = 0, output = 0;
    for (uint32_t i = 0; i < layout.processorCount; ++i) {
        input |= layout.processors[i].portsSelectIn;
        output |= layout.processors[i].portsSelectOut;
    }
    if (const uint32_t both = input & output; both != 0) {
        char list[80] = "";
        size_t used = 0;
        // All 32 ports would need 86 characters. snprintf returns the length it wanted even when
        // it cuts the text, so used can pass the size of list; the loop test then stops before
        // list + used is formed again.
        for (int port = 0; port < 32 && used < sizeof list; ++port) {
            if (!(both & (1u << port))) continue;
            const int n = std::snprintf(list + used, sizeof list - used, used ? ",%d" : "%d", port + 1);
            if (n < 0) break;
            used += static_cast<size_t>(n);
        }
        std::snprintf(err, sizeof err, kMsgPortsBothKinds, list);
        return false;
    }
    TapCapabilities caps{};
    if (!GetTapCapabilities(&context->tavixHandle, &caps)) {
        std::snprintf(err, sizeof err, "%s", kMsgNoCapabilities);
        return false;
    }
    if (!ValidateTapLayout(&caps, &layout, err, sizeof err)) return false;
    // The context lives on the heap, and a failed allocation becomes a reason in err like the
    // other failures.
    auto compile = std::unique_ptr<TapLayoutCompileContext>(new (std::nothrow) TapLayoutCompileContext);
    if (!compile) {
        std::snprintf(err, sizeof err, "%s", "Out of memory");
        return false;
    }
    if (!CompileTapLayout(&layout, &caps, compile.get())) {
        std::snprintf(err, sizeof err, "%s", compile->errorText);
        return false;
    }
    // Only the verdict of the compilation matters here, so the result is released at once.
    FreeCompiledTapLayout(compile->result);
    return true;
}

// A new layout needs room in the store: the list shows at most 16, and a
// seventeenth would push another (the default among them) out of it.
bool HasRoomForLayout(char (&err)[kErrorTextSize]) {
    // A list that cannot be loaded counts as no room: the save is refused rather than made on an
    // unknown count.
    auto list = std::unique_ptr<TapLayoutList>(new (std::nothrow) TapLayoutList());
    if (!list || !LoadTapLayoutList(list.get())) {
        std::snprintf(err, sizeof err, "%s", "Unable to load the layout list");
        return false;
    }
    return rest::HasRoomForNew("layouts", static_cast<uint32_t>(list->count), TAP_MAX_LAYOUTS, err, sizeof err);
}

// Stores the JSON body as a new layout when id is 0, else in place of layout id. Bodies that
// cannot be read or parsed, an unknown id and a transaction that does not open are refused with a
// status code; failures from the checks onwards are answered through SendSaveReply, with the
// reason where there is one.
void SaveLayoutRequest(AppContext* context, HttpRequest* request, HttpResponse* response, WebSession* session,
                       uint32_t id) {
    const char* body = reinterpret_cast<const char*>(request->body);
    uint32_t length = request->bodyReceived;
    // Stays null when the request already holds the whole body, which makes the free calls below
    // do nothing in that case.
    uint8_t* allocated = nullptr;
    if (!IsBodyComplete(request)) {
        // The declared length is tested first, so an oversized body is refused before anything is
        // allocated or read for it.
        if (request->contentLength > kMaxLayoutBody ||
            !(allocated = ReadRequestBodyAlloc(request, &length, kMaxLayoutBody)))
            return Refuse(response, 500);
        body = reinterpret_cast<const char*>(allocated);
    }
    // The parentheses zero the whole context, which the parser depends on for its section, index
    // and flags.
    auto parse = std::unique_ptr<LayoutJSONContext>(new (std::nothrow) LayoutJSONContext());
    if (!parse) {
        std::free(allocated);
        return Refuse(response, 503);
    }
    // The id comes from the caller alone: the parser has no case for a top-level "id", so a body
    // cannot redirect the save to another layout.
    parse->layout.id = id;
    const uint32_t parsed = ParseJSON(body, length, ParseLayoutJSONHandler, parse.get());
    // The parsed texts sit in arrays inside the context, so the body can go before the result is
    // judged, and one call covers good and bad input.
    std::free(allocated);
    TapLayout& layout = parse->layout;
    if (parsed != JSON_OK || parse->error || parse->tooLong || !LayoutTextsFit(layout)) return Refuse(response, 400);

    const bool isPost = id == 0;
    TavixHandle* handle = &context->tavixHandle;
    tavix::ScopedLayoutTransaction<> transaction(handle);
    if (!transaction.open()) {
        OutputLogUser(LOG_SEV_ERROR, LOG_CAT_USER, Actor(session), request->remoteAddr,
                      "Error saving layout: %s - could not begin transaction", layout.name);
        return Refuse(response, 500);
    }
    // Looked up inside the transaction, so that the layout cannot disappear between this test and
    // the save.
    if (!isPost && !LayoutExists(id)) {
        return Refuse(response, 404);
    }
    char err[kErrorTextSize] = "";
    // Checked inside the transaction, so the rules and filters it compiles
    // with (and the count of layouts) cannot change before the save.
    if ((isPost && !HasRoomForLayout(err)) || !CheckLayoutBeforeSave(context, layout, err)) {
        OutputLogUser(LOG_SEV_ERROR, LOG_CAT_USER, Actor(session), request->remoteAddr, "Error saving layout: %s - %s",
                      layout.name, err);
        return SendSaveReply(response, false, kOpSaving, isPost, layout.id, err);
    }
    if (!SaveTapLayout(&layout)) {
        OutputLogUser(LOG_SEV_ERROR, LOG_CAT_USER, Actor(session), request->remoteAddr, "Error saving layout: %s",
                      layout.name);
        return SendSaveReply(response, false, kOpSaving, isPost, layout.id, nullptr);
    }
    OutputLogUser(LOG_SEV_INFO, LOG_CAT_USER, Actor(session), request->remoteAddr, "User saved layout: %s",
                  layout.name);
    // A new layout cannot be the active one yet, so only a replacement has to look at the active
    // id and ok stays true for a new one.
    bool ok = true;
    if (!isPost) {
        uint32_t activeId = 0;
        if (!GetActiveTapLayoutId(&activeId)) {
            OutputLogUser(LOG_SEV_WARN, LOG_CAT_USER, Actor(session), request->remoteAddr,
                          "Could not get active layout id");
            // id is not 0 in this branch, so an activeId of 0 cannot match. When the active id
            // cannot be read, the save still counts and only the re-activation is left out.
            activeId = 0;
        }
        if (activeId == id) {
            // Clears anything the checks before the save may have left, so that the log and the
            // reply carry only text from the activation.
            err[0] = '\0';
            // The layout is already stored at this point. A failed activation does not take that
            // back; it is reported as a failed "activating" step.
            ok = SetActiveTapLayout(handle, &layout, err) != 0;
            if (ok) {
                OutputLogUser(LOG_SEV_INFO, LOG_CAT_USER, Actor(session), request->remoteAddr,
                              "User activated layout: %s", layout.name);
            } else {
                OutputLogUser(LOG_SEV_ERROR, LOG_CAT_USER, Actor(session), request->remoteAddr,
                              "Error activating layout: %s - %s", layout.name, err);
            }
        }
    }
    // Reached whether or not the activation worked, and before the reply is written.
    transaction.end();
    SendSaveReply(response, ok, kOpActivating, isPost, layout.id, err);
}

// ---------------------------------------------------------------------------
// Command scripts
// ---------------------------------------------------------------------------

// Runs the shell for the request's user; true on a normal exit with status 0.
bool RunLayoutScriptShell(HttpRequest* request, WebSession* session, const char* const* args, const char* what) {
    // The session is used unchecked here, so callers must first refuse requests without one, as
    // the export and the import both do.
    KelshCommand command{KelshProgram(), args, session->username, request->remoteAddr, kKelshTimeoutMs};
    const KelshOutcome outcome = RunKelsh(&command);
    if (KelshSucceeded(outcome)) return true;
    char text[64];
    DescribeKelshOutcome(outcome, text, sizeof text);
    OutputLogUser(LOG_SEV_ERROR, LOG_CAT_USER, Actor(session), request->remoteAddr, "Layout %s failed: %s (%s)", what,
                  text, KelshProgram());
    return false;
}

// Has the shell write layout id to a temporary file and sends that file as a download. The user
// name is required because it becomes the shell's USER.
void ExportLayoutScript(HttpRequest* request, HttpResponse* response, WebSession* session, uint32_t id) {
    if (!session || !session->username[0]) return Refuse(response, 403);
    // Loaded here only to answer 404 before a process is started and to name the download after
    // the layout.
    auto layout = std::unique_ptr<TapLayout>(new (std::nothrow) TapLayout());
    if (!layout) return Refuse(response, 503);
    if (!LoadTapLayout(id, layout.get())) return Refuse(response, 404);
    ScriptFile file;
    if (!CreateScriptFile(&file, "export-layout")) {
        // Kept before the logging call, which may change errno.
        const int error = errno;
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Error creating a temporary file for layout export: %d - %s", error,
                   std::strerror(error));
        return Refuse(response, 500);
    }
    // The shell creates the export file itself and refuses a path that
    // exists, so only the private directory is left for it.
    CloseScriptFile(&file);
    // file.path stays filled in although the file is gone, so RemoveScriptFile still removes
    // whatever the shell puts there.
    unlink(file.path);
    // The largest 32-bit id has 10 digits, so it fits with its end mark.
    char idText[16];
    std::snprintf(idText, sizeof idText, "%u", id);
    const char* args[] = {"-exportlayout", idText, file.path, nullptr};
    // The shell also ends with 0 when it could not start its session; a
    // script always has its header, so an empty file is a failure too.
    struct stat written {};
    // The order matters: the file is looked at only after a successful run, and st_size only after
    // a successful stat.
    if (!RunLayoutScriptShell(request, session, args, "export") || stat(file.path, &written) != 0 ||
        written.st_size == 0) {
        RemoveScriptFile(&file);
        return Refuse(response, 500);
    }
    char disposition[128];
    std::snprintf(disposition, sizeof disposition, "attachment; filename=\"%s.cli\"", layout->name);
    AddResponseHeader(response, "Content-Type", kScriptMediaType);
    AddResponseHeader(response, "Content-Disposition", disposition);
    SendFileResponse(response, file.path);
    // The temporary file is removed only after the send call has returned, because that call is
    // given its path and not its content.
    RemoveScriptFile(&file);
}

// Takes the upload event by event and appends its data to the script file. Once failed or ended is
// set, further data is dropped; the function has no return value, so ImportLayoutScript must read
// both flags afterwards.
void ReadImportLayoutCallback(void* context, const UploadEvent* event) {
    auto* c = static_cast<ImportLayoutContext*>(context);
    if (c->failed) return;
    if (event->type == UPLOAD_END) {
        c->ended = 1;
        return;
    }
    if (event->type != UPLOAD_DATA || c->ended) return;
    // Compared with the room left, since adding the two lengths could wrap. After 1048000 bytes
    // 576 are left: a piece of 576 is still taken, one of 577 fails the upload.
    if (event->length > kMaxImportBody - c->bytesWritten) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Layout script upload exceeds %u bytes", kMaxImportBody);
        c->failed = 1;
        return;
    }
    if (std::fwrite(event->data, 1, event->length, c->file) != event->length) {
        const int error = errno;
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Error writing to file: %d - %s", error, std::strerror(error));
        c->failed = 1;
        return;
    }
    c->bytesWritten += event->length;
}

// Stores the uploaded script in a temporary file and has the shell import it. The file must be
// complete and closed before the shell starts, and it is removed on success and failure alike.
void ImportLayoutScript(HttpRequest* request, HttpResponse* response, WebSession* session) {
    if (!session || !session->username[0]) return Refuse(response, 403);
    // Looks only at the declared length; the callback applies the same limit to the bytes that
    // really arrive.
    if (request->contentLength > kMaxImportBody) return Refuse(response, 413);
    ScriptFile file;
    if (!CreateScriptFile(&file, "import-layout")) {
        const int error = errno;
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Error opening file %s for writing: %d - %s", file.path, error,
                   std::strerror(error));
        return Refuse(response, 500);
    }
    ImportLayoutContext upload{};
    upload.file = fdopen(file.fd, "w");
    // When no stream could be made the descriptor still belongs to file, so RemoveScriptFile
    // closes it along with the cleanup.
    if (!upload.file) {
        RemoveScriptFile(&file);
        return Refuse(response, 500);
    }
    // Without this RemoveScriptFile would close the number a second time after fclose, and by then
    // it could belong to another request.
    file.fd = -1;  // the stream owns it now
    const int read = ReadRequestUpload(request, &upload, ReadImportLayoutCallback);
    // fclose writes out what the stream still buffers, so a full disk may show only here. It runs
    // before the tests below, so that the stream is closed on the failure path too.
    const bool closed = std::fclose(upload.file) == 0;
    // ended is required so that an upload that broke off is never imported in part; a script of no
    // bytes is refused as well.
    if (!read || !closed || upload.failed || !upload.ended || upload.bytesWritten == 0) {
        RemoveScriptFile(&file);
        return Refuse(response, 500);
    }
    const char* args[] = {"-importlayout", file.path, nullptr};
    const bool imported = RunLayoutScriptShell(request, session, args, "import");
    RemoveScriptFile(&file);
    if (!imported) return Refuse(response, 500);
    SendStatus(response, 200, "OK");
    EndHttpResponse(response);
}

// Finds the type anywhere in the Accept header, so a list with other types in it also selects the
// script. A header that cannot be fetched means JSON.
bool WantsScript(const HttpRequest* request) {
    char accept[1024];
    return GetRequestAccept(request, accept, sizeof accept) && std::strstr(accept, kScriptMediaType);
}

void SendLayoutJSON(HttpResponse* response, const TapLayout* layout) {
    OutputStream stream;
    BeginJSONResponse(response, &stream);
    WriteLayoutJSON(&stream, layout);
    EndJSONResponse(response, &stream);
}

// Shared by the handlers for the active layout and for a given id. The script form is chosen
// before anything is loaded, because ExportLayoutScript loads the layout itself.
void SendLayout(HttpRequest* request, HttpResponse* response, WebSession* session, uint32_t id) {
    if (WantsScript(request)) return ExportLayoutScript(request, response, session, id);
    auto layout = std::unique_ptr<TapLayout>(new (std::nothrow) TapLayout());
    if (!layout) return Refuse(response, 503);
    if (!LoadTapLayout(id, layout.get())) return Refuse(response, 404);
    SendLayoutJSON(response, layout.get());
}

}  // namespace

// ---------------------------------------------------------------------------
// Handlers
// ---------------------------------------------------------------------------

void GetLayoutsHandler(HttpRequest* request, HttpResponse* response, AppContext*, WebSession*, UriParams*) {
    if (!DelegateToWorker(request)) return;
    if (!IsBodyComplete(request)) return Refuse(response, 400);
    auto list = std::unique_ptr<TapLayoutList>(new (std::nothrow) TapLayoutList());
    if (!list) return Refuse(response, 503);
    if (!LoadTapLayoutList(list.get())) return Refuse(response, 500);
    OutputStream stream;
    BeginJSONResponse(response, &stream);
    JSONBeginObject(&stream);
    // Without an active layout name both members are left out, instead of being sent as 0 and an
    // empty text.
    if (list->activeName[0]) {
        WriteUIntMember(&stream, kKeyActiveId, list->activeId);
        WriteStringMember(&stream, kKeyActiveName, list->activeName);
    }
    JSONWriteKey(&stream, kKeyLayouts);
    JSONBeginArray(&stream);
    // Bounded by the array as well as by count, so a larger count cannot read past the list.
    for (int32_t i = 0; i < list->count && i < TAP_MAX_LAYOUTS; ++i) {
        const TapLayoutInfo& info = list->layouts[i];
        JSONBeginObject(&stream);
        WriteUIntMember(&stream, g_szId, info.id);
        WriteStringMember(&stream, g_szName, info.name);
        WriteStringMember(&stream, g_szDesc, info.description);
        JSONEndObject(&stream);
        JSONWriteComma(&stream);
    }
    JSONEndArray(&stream);
    JSONEndObject(&stream);
    EndJSONResponse(response, &stream);
}

void PostLayoutsHandler(HttpRequest* request, HttpResponse* response, AppContext* context, WebSession* session,
                        UriParams*) {
    if (!DelegateToWorker(request)) return;
    char contentType[128];
    // The type must match exactly; any other content type, or none, is read as a JSON layout.
    if (GetRequestContentType(request, contentType, sizeof contentType) &&
        std::strcmp(contentType, kScriptMediaType) == 0)
        return ImportLayoutScript(request, response, session);
    // Id 0 tells SaveLayoutRequest to create a layout.
    SaveLayoutRequest(context, request, response, session, 0);
}

void GetActiveLayoutHandler(HttpRequest* request, HttpResponse* response, AppContext*, WebSession* session,
                            UriParams*) {
    if (!DelegateToWorker(request)) return;
    if (!IsBodyComplete(request)) return Refuse(response, 400);
    uint32_t id = 0;
    // An id that cannot be read and an id of 0, meaning no active layout, are answered alike.
    if (!GetActiveTapLayoutId(&id) || id == 0) return Refuse(response, 404);
    SendLayout(request, response, session, id);
}

void PutActiveLayoutHandler(HttpRequest* request, HttpResponse* response, AppContext* context, WebSession* session,
                            UriParams*) {
    if (!DelegateToWorker(request)) return;
    if (!IsBodyComplete(request)) return Refuse(response, 400);
    uint32_t id = 0;
    // The id starts at 0 and the parser changes it only for an integer "id", so valid JSON without
    // one is refused together with broken JSON.
    if (ParseJSON(reinterpret_cast<const char*>(request->body), request->bodyReceived, ParseActiveLayoutJSONHandler,
                  &id) != JSON_OK ||
        id == 0)
        return Refuse(response, 400);
    TavixHandle* handle = &context->tavixHandle;
    tavix::ScopedLayoutTransaction<> transaction(handle);
    if (!transaction.open()) {
        OutputLogUser(LOG_SEV_ERROR, LOG_CAT_USER, Actor(session), request->remoteAddr,
                      "Error activating layout: %u - could not begin transaction", id);
        return Refuse(response, 500);
    }
    char err[kErrorTextSize] = "";
    const bool ok = SetActiveTapLayoutById(handle, id, err) != 0;
    if (ok) {
        OutputLogUser(LOG_SEV_INFO, LOG_CAT_USER, Actor(session), request->remoteAddr, "User activated layout: %u", id);
    } else {
        OutputLogUser(LOG_SEV_ERROR, LOG_CAT_USER, Actor(session), request->remoteAddr,
                      "Error activating layout: %u - %s", id, err);
    }
    // Ended after a failed activation too; the failure is reported through err in the reply.
    transaction.end();
    SendResultReply(response, ok, err);
}

void GetLayoutHandler(HttpRequest* request, HttpResponse* response, AppContext*, WebSession* session,
                      UriParams* params) {
    if (!DelegateToWorker(request)) return;
    uint32_t id = 0;
    // A false return ends the handler without a reply of its own, since TakeRecordId is given the
    // response to answer with.
    if (!TakeRecordId(request, response, params, &id)) return;
    SendLayout(request, response, session, id);
}

void PutLayoutHandler(HttpRequest* request, HttpResponse* response, AppContext* context, WebSession* session,
                      UriParams* params) {
    if (!DelegateToWorker(request)) return;
    uint32_t id = 0;
    if (!CapturedId(params, &id)) return Refuse(response, 404);
    // An id of 0 must stop here: SaveLayoutRequest would take it as a request for a new layout.
    if (!id) return Refuse(response, 400);
    SaveLayoutRequest(context, request, response, session, id);
}

// The active layout is not deleted: every later re-activation would fail
// to load it.
void DeleteLayoutHandler(HttpRequest* request, HttpResponse* response, AppContext* context, WebSession*,
                         UriParams* params) {
    if (!DelegateToWorker(request)) return;
    uint32_t id = 0;
    if (!TakeRecordId(request, response, params, &id)) return;
    TavixHandle* handle = &context->tavixHandle;
    tavix::ScopedLayoutTransaction<> transaction(handle);
    if (!transaction.open()) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Error deleting layout: %u - Unable to begin transaction", id);
        return Refuse(response, 500);
    }
    // Read inside the transaction, so that the layout cannot become the active one between this
    // check and the delete.
    uint32_t activeId = 0;
    char activeName[TAP_NAME_SIZE] = "";
    if (GetActiveTapLayoutInfo(activeName, &activeId) && activeId == id) {
        char message[kErrorTextSize];
        std::snprintf(message, sizeof message, kMsgActiveNotDeleted, activeName);
        return SendResultReply(response, false, message);
    }
    // The result is kept so that the transaction ends before the reply goes out, whether or not
    // the delete worked.
    const bool deleted = DeleteTapLayout(id) != 0;
    transaction.end();
    SendStatusReply(response, deleted ? "ok" : "error");
}
