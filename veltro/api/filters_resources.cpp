// filters_resources.cpp - the saved filters and rules: "filters",
// "filters/${filterId}", "rules" and "rules/${ruleId}".
//
// Every change runs inside one layout transaction; when the changed record is
// used by the active layout, the active layout is re-activated before the
// transaction ends so that the change reaches the switch board. An expression
// is test-compiled before it is stored, so nothing the board cannot run is
// saved.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "filter_compile.h"
#include "json.h"
#include "json_views.h"
#include "request_support.h"
#include "tavix_transaction.h"
#include "rest_handlers.h"

namespace {

using rest::Refuse;
using rest::CapturedId;
using rest::TakeRecordId;
using rest::CopyField;

// One limit for filter and rule bodies alike; ParseBody hands it to ReadRequestBodyAlloc. A longer
// name, description or expression field in the records may need this raised too.
constexpr uint32_t kMaxRecordBody = 8192;
// This size is part of the type of the err parameters below, which take a reference to an array of
// exactly this length. A caller with a buffer of another size does not compile, so sizeof err
// stays right inside the helpers.
constexpr uint32_t kErrorTextSize = 256;
// A filter may name other filters one level deep, and a rule one level more, because a rule can
// name a filter that itself names another. With rule text ${a} and a holding ${b}, expanding the
// rule takes two levels. Raising this one without the other breaks that relation.
constexpr uint32_t kFilterVarDepth = 1;
constexpr uint32_t kRuleVarDepth = 2;

// Apart from inUse and hint, which are only written, these keys serve both the body handlers and
// the views, so a changed spelling changes requests and replies together.
constexpr char kKeyFilter[] = "filter";
constexpr char kKeyInUse[] = "inUse";
constexpr char kKeyHint[] = "hint";
constexpr char kKeyDeduplicate[] = "deduplicate";
constexpr char kKeyLoadBalance[] = "loadBalance";
constexpr char kKeyLoadBalanceType[] = "loadBalanceType";
constexpr char kKeyLoadBalanceFlags[] = "loadBalanceFlags";
constexpr char kKeyTrim[] = "trim";
constexpr char kKeyTrimLength[] = "trimLength";
constexpr char kKeySlice[] = "slice";
constexpr char kKeySliceOffset[] = "sliceOffset";
constexpr char kKeySliceLength[] = "sliceLength";
// Carried as a JSON boolean in both directions, although the record keeps it as a number; an
// integer under this key is ignored.
constexpr char kKeyTimestampType[] = "timestampType";

constexpr char kMsgEmptyFilter[] = "Filters must contain a BPF filter value";
constexpr char kMsgRuleInUseFmt[] = "rule (%s) is in use by one or more layouts";
// The first and second %s take the saved filter's name, then the name in its value through which
// the loop returns.
constexpr char kMsgSelfReferenceFmt[] =
    "Error with filter value: filter (%s) cannot refer to itself: its value names ${%s}, which leads back to it";

// Rule summary bits of the list's "hint".
constexpr uint32_t kHintDeduplicate = 0x01;
// These bits are the reply's own numbering and are mapped one by one from the TAP_RULE_OPTION_
// flags in RuleHint, so a change to the stored flags does not reach clients by itself.
constexpr uint32_t kHintTrim = 0x02;
constexpr uint32_t kHintSlice = 0x04;
constexpr uint32_t kHintLoadBalance = 0x08;
constexpr uint32_t kHintTimestamp = 0x10;
constexpr uint32_t kHintExpression = 0x20;

// The parser's context for one filter save. The handler returns nothing and so cannot stop the
// parse; it records a problem in tooLong, and SaveFilterRequest reads that once the parse is over.
struct FilterBody {
    TapFilter filter;
    uint32_t tooLong;  // a text did not fit its field
};

// The rule counterpart of FilterBody: the record under construction, with the problems found on
// the way kept beside it until the parse ends.
struct RuleBody {
    TapRule rule;
    uint32_t tooLong;
    uint32_t unlisted;  // a load-balance type that names no type
};

// Load-balance types: 0 per packet, 1 per conversation.
constexpr uint32_t kLoadBalancePacket = 0;
constexpr uint32_t kLoadBalanceConversation = 1;

// Reads the whole body, then parses it into context through handler. The body is freed before
// returning, so a handler must copy what it keeps and never store the value pointer. A failed read
// and malformed JSON both give false, and the callers answer either with 400.
bool ParseBody(HttpRequest* request, JSONHandler handler, void* context) {
    uint32_t length = 0;
    uint8_t* body = ReadRequestBodyAlloc(request, &length, kMaxRecordBody);
    if (!body) return false;
    uint32_t parsed = ParseJSON(reinterpret_cast<const char*>(body), length, handler, context);
    std::free(body);
    return parsed == JSON_OK;
}

// {"status":"ok"} (with the new id after a create) or {"status":"error",
// "message":...}.
void SendFilterSaveReply(HttpResponse* response, bool ok, uint32_t newId, const char* message) {
    // The id goes into the reply only when the save succeeded and newId is not 0, so an update
    // passes 0 to leave it out.
    SendSaveReply(response, ok, nullptr, ok && newId, newId, message);
}

// The checks of an expression before it is stored: 0 when it may be saved,
// otherwise err holds the refusal.
bool CheckExpression(AppContext* context, const char* expression, uint32_t depth, const char* format,
                     char (&err)[kErrorTextSize]) {
    // The compiler's message gets its own buffer because it becomes an argument of the snprintf
    // into err, and source and target of that call must not overlap.
    char compileError[kErrorTextSize] = "";
    if (TestCompileFilterText(expression, depth, &context->tavixHandle, sizeof compileError, compileError) == 0) {
        return true;
    }
    // The format must hold exactly one %s. The prefix takes room from the message, so a long
    // compiler text is cut at the end of err; on success err is left as it was.
    std::snprintf(err, sizeof err, format, compileError);
    return false;
}

// True for an empty text and for one of only spaces and tabs. Other control characters need no
// case here, because both saves have already run TextsFitAScript when they call this.
bool IsBlank(const char* text) {
    for (; *text; ++text) {
        if (*text != ' ' && *text != '\t') return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Body handlers
// ---------------------------------------------------------------------------

void ParseFilterJSONHandler(void* context, uint32_t event, uint32_t type, const char* key, const void* value) {
    // Unknown keys and values that are not strings are passed over without an error. A member
    // missing from the body leaves its field empty, since the record starts zeroed and the stored
    // one is not loaded first: a PUT without a description saves an empty description.
    auto* body = static_cast<FilterBody*>(context);
    if (event != JSON_MEMBER || type != JSON_STRING || !key) return;
    TapFilter* filter = &body->filter;
    if (std::strcmp(key, g_szName) == 0) {
        CopyField(filter->name, sizeof filter->name, value, &body->tooLong);
    } else if (std::strcmp(key, g_szDesc) == 0) {
        CopyField(filter->description, sizeof filter->description, value, &body->tooLong);
    } else if (std::strcmp(key, kKeyFilter) == 0) {
        CopyField(filter->expression, sizeof filter->expression, value, &body->tooLong);
    }
}

// Any non-zero on sets the bit, 0 clears it, and the other bits stay. Clearing 0x02 in 0x06 gives
// 0x04. The casts are there because the bit operations are done in int and the result goes back
// into a byte.
void SetRuleFlag(TapRule* rule, uint8_t flag, uint32_t on) {
    if (on) {
        rule->options.flags = static_cast<uint8_t>(rule->options.flags | flag);
    } else {
        rule->options.flags = static_cast<uint8_t>(rule->options.flags & ~flag);
    }
}

// Sorts by JSON type first and by key second, so a known key with the wrong type changes nothing:
// "trim": 1 is an integer and leaves the flag alone, while "trim": true sets it. As with filters,
// absent members keep the zeros of the fresh record.
void ParseRuleJSONHandler(void* context, uint32_t event, uint32_t type, const char* key, const void* value) {
    auto* body = static_cast<RuleBody*>(context);
    if (event != JSON_MEMBER || !key) return;
    TapRule* rule = &body->rule;
    if (type == JSON_STRING) {
        if (std::strcmp(key, g_szName) == 0) {
            CopyField(rule->name, sizeof rule->name, value, &body->tooLong);
        } else if (std::strcmp(key, g_szDesc) == 0) {
            CopyField(rule->description, sizeof rule->description, value, &body->tooLong);
        } else if (std::strcmp(key, kKeyFilter) == 0) {
            CopyField(rule->expression, sizeof rule->expression, value, &body->tooLong);
        }
        return;
    }
    // This test must stay ahead of the read below, which takes value as a pointer to a 32-bit
    // number; that holds for integers and booleans, not for the other event types.
    if (type != JSON_INT && type != JSON_BOOL) return;
    const uint32_t number = *static_cast<const uint32_t*>(value);
    if (type == JSON_INT) {
        if (std::strcmp(key, g_szId) == 0) {
            rule->id = number;
        } else if (std::strcmp(key, kKeyTrimLength) == 0) {
            rule->options.trimLength = static_cast<uint16_t>(number);
        } else if (std::strcmp(key, kKeySliceOffset) == 0) {
            rule->options.sliceOffset = static_cast<uint16_t>(number);
        } else if (std::strcmp(key, kKeySliceLength) == 0) {
            rule->options.sliceLength = static_cast<uint16_t>(number);
        } else if (std::strcmp(key, kKeyLoadBalanceType) == 0) {
            // The check has to see the full number, before the mask in the next statement. A type
            // of 4 would be masked to 0 and pass for per packet; here it sets unlisted, and the
            // save is refused with 400.
            if (!rest::IsListedValue(number, {kLoadBalancePacket, kLoadBalanceConversation})) body->unlisted = 1;
            rule->options.loadBalanceType = static_cast<uint8_t>(number & 3u);
        } else if (std::strcmp(key, kKeyLoadBalanceFlags) == 0) {
            // Only the low six bits are kept and nothing is reported for the rest: 0x41 is stored
            // as 0x01.
            rule->options.loadBalanceFlags = static_cast<uint8_t>(number & 0x3Fu);
        }
        return;
    }
    if (std::strcmp(key, kKeyDeduplicate) == 0) {
        SetRuleFlag(rule, TAP_RULE_OPTION_DEDUPLICATE, number);
    } else if (std::strcmp(key, kKeyTrim) == 0) {
        SetRuleFlag(rule, TAP_RULE_OPTION_TRIM, number);
    } else if (std::strcmp(key, kKeySlice) == 0) {
        SetRuleFlag(rule, TAP_RULE_OPTION_SLICE, number);
    } else if (std::strcmp(key, kKeyLoadBalance) == 0) {
        SetRuleFlag(rule, TAP_RULE_OPTION_LOAD_BALANCE, number);
    } else if (std::strcmp(key, g_szTimestamp) == 0) {
        SetRuleFlag(rule, TAP_RULE_OPTION_TIMESTAMP, number);
    } else if (std::strcmp(key, kKeyTimestampType) == 0) {
        // Stored as exactly 0 or 1, which WriteRuleJSON turns back into a boolean.
        rule->options.timestampType = number ? 1 : 0;
    }
}

// ---------------------------------------------------------------------------
// Saves
// ---------------------------------------------------------------------------

// After a stored change that the active layout uses: re-activates it; false
// with the reason in err when that fails.
bool ReactivateAfterSave(AppContext* context, uint32_t inUse, char (&err)[kErrorTextSize]) {
    // Only the active bit matters here. A record used solely by layouts that are not active has
    // nothing to refresh on the board, so the save counts as complete.
    if (!(inUse & FILTER_IN_USE_ACTIVE)) return true;
    // Emptied first so that the test after the call can tell whether a reason was written; text
    // from an earlier step would otherwise be reported as the cause.
    err[0] = '\0';
    if (ReactivateTapLayout(&context->tavixHandle, err)) return true;
    if (!err[0]) std::snprintf(err, sizeof err, "%s", "Unable to reactivate the active layout");
    return false;
}

// The refusals of a save that the store would give without a reason: a
// name it does not take, a name another record has, a create past the
// store's bound. Checked inside the transaction; false with err set.
// A save under an id that holds no record creates one, so it counts too.
bool CheckStoreAccepts(const char* word, const char* name, bool validName, uint32_t namedId, uint32_t id,
                       bool creates, const char* plural, uint32_t count, uint32_t max, char (&err)[kErrorTextSize]) {
    // The tests run from the name's form to its owner to the store's room, and the first failure
    // alone fills err.
    if (!validName) {
        std::snprintf(err, sizeof err,
                      "Invalid %s name - the name must be < %d characters in length, begin with a letter and hold "
                      "only ASCII characters other than \\, /, :, *, ?, <, >, |, \", '",
                      word, TAP_NAME_SIZE);
        return false;
    }
    // namedId is the record that already has this name, 0 for none. Saving record 7 under its own
    // name gives 7 and passes; if record 3 has the name, the save is refused. For a create id is
    // 0, so any holder of the name refuses it.
    if (namedId && namedId != id) {
        std::snprintf(err, sizeof err, "The %s name \"%s\" is already in use", word, name);
        return false;
    }
    // An update skips the room check, so existing records can still be changed when the store is
    // full.
    return !creates || rest::HasRoomForNew(plural, count, max, err, sizeof err);
}

// Names and descriptions go between double quotes in a layout script, so a
// quote or a control character is refused in them; an expression may hold
// an escaped quote (the compiler checks it) but no control character.
bool TextsFitAScript(const char* name, const char* description, const char* expression) {
    return rest::ScriptCanCarry(name) && rest::ScriptCanCarry(description) && IsPrintableText(expression);
}

// Creates a filter when id is 0, otherwise saves under id. Unusable input ends in 400 and trouble
// with the transaction or the store in 500, while a refusal the user can correct is a normal reply
// with status "error" and a message. Each return after the allocation must free body first.
void SaveFilterRequest(AppContext* context, HttpRequest* request, HttpResponse* response, uint32_t id) {
    // The zeroed memory is relied on: texts missing from the request read as empty strings, and
    // tooLong starts at 0.
    auto* body = static_cast<FilterBody*>(std::calloc(1, sizeof(FilterBody)));
    if (!body) return Refuse(response, 503);
    body->filter.id = id;
    // The parse comes first because the later tests read what it filled in.
    if (!ParseBody(request, ParseFilterJSONHandler, body) || body->tooLong ||
        !TextsFitAScript(body->filter.name, body->filter.description, body->filter.expression)) {
        std::free(body);
        return Refuse(response, 400);
    }
    TapFilter* filter = &body->filter;
    char err[kErrorTextSize] = "";
    // A filter needs a value, whereas a rule may be blank. The test needs nothing from the store,
    // so it is done before a transaction is opened.
    if (IsBlank(filter->expression)) {
        std::free(body);
        return SendFilterSaveReply(response, false, 0, kMsgEmptyFilter);
    }
    // The name lookup, the checks, the save and the re-activation all share this transaction.
    // Moving a check above it would let another change slip in between the check and the save.
    tavix::ScopedLayoutTransaction<> transaction(&context->tavixHandle);
    if (!transaction.open()) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Error saving filter: %s - Unable to begin transaction", filter->name);
        std::free(body);
        return Refuse(response, 500);
    }
    // Starts at 0, which CheckStoreAccepts reads as a name nobody holds.
    uint32_t namedId = 0;
    FilterNameToID(filter->name, &namedId);
    // Compiled inside the transaction, so the ${name} references it resolves
    // cannot change before the save. A value that leads back to the filter
    // itself could never be expanded.
    char through[TAP_NAME_SIZE];
    bool refused = !CheckStoreAccepts("filter", filter->name, IsValidTapFilterName(filter->name) != 0, namedId, id,
                                      id == 0 || !FilterExists(id), "filters", FilterCount(), TAP_MAX_FILTERS, err);
    // Comes before the compile so that a loop is reported by name. If a is saved as ${b} and b
    // holds ${a}, through receives b. The test of refused keeps the first refusal's text in err
    // from being overwritten.
    if (!refused && FindFilterSelfReference(id, filter->name, filter->expression, through) != 0) {
        std::snprintf(err, sizeof err, kMsgSelfReferenceFmt, filter->name, through);
        refused = true;
    }
    // The compile comes last, once the cheaper checks have passed, and it too leaves an earlier
    // refusal in place.
    if (!refused)
        refused = !CheckExpression(context, filter->expression, kFilterVarDepth, "Error with filter value: %s", err);
    if (refused) {
        std::free(body);
        return SendFilterSaveReply(response, false, 0, err);
    }
    // Filled by the save with the record's use by layouts, which then decides whether the active
    // layout is re-activated.
    uint32_t inUse = 0;
    const bool saved = SaveTapFilter(filter, &inUse) != 0;
    // A failed re-activation does not lead to the 500 below, since the record was stored; the
    // reply has status "error" with the reason in err.
    const bool reactivated = saved && ReactivateAfterSave(context, inUse, err);
    // Must follow the re-activation, which belongs to the same transaction. The reply is sent only
    // after this.
    transaction.end();
    if (!saved) {
        // filter points into body, so the name has to be logged before the free.
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Error saving filter: %s", filter->name);
        std::free(body);
        return Refuse(response, 500);
    }
    // Read before body is freed. The save puts the new id into the record on a create; with an id
    // from the path newId stays 0, even if that id held no record before.
    const uint32_t newId = id == 0 ? filter->id : 0;
    std::free(body);
    SendFilterSaveReply(response, reactivated, newId, err);
}

// Follows the same course as SaveFilterRequest, with three differences: an unlisted load-balance
// type is also a 400, a blank expression is accepted, and the compile goes one reference level
// deeper. There is no self-reference check, because ${name} refers to filters and not to rules.
void SaveRuleFromRequest(AppContext* context, HttpRequest* request, HttpResponse* response, uint32_t id) {
    auto* body = static_cast<RuleBody*>(std::calloc(1, sizeof(RuleBody)));
    if (!body) return Refuse(response, 503);
    body->rule.id = id;
    if (!ParseBody(request, ParseRuleJSONHandler, body) || body->tooLong || body->unlisted ||
        !TextsFitAScript(body->rule.name, body->rule.description, body->rule.expression)) {
        std::free(body);
        return Refuse(response, 400);
    }
    TapRule* rule = &body->rule;
    char err[kErrorTextSize] = "";
    tavix::ScopedLayoutTransaction<> transaction(&context->tavixHandle);
    if (!transaction.open()) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Error saving rule: %s - Unable to begin transaction", rule->name);
        std::free(body);
        return Refuse(response, 500);
    }
    uint32_t namedId = 0;
    RuleNameToID(rule->name, &namedId);
    // An empty expression passes all traffic and needs no compile.
    if (!CheckStoreAccepts("rule", rule->name, IsValidTapRuleName(rule->name) != 0, namedId, id,
                           id == 0 || !RuleExists(id), "rules", RuleCount(), TAP_MAX_RULES, err) ||
        (!IsBlank(rule->expression) &&
         !CheckExpression(context, rule->expression, kRuleVarDepth, "Error with rule filter content: %s", err))) {
        std::free(body);
        return SendFilterSaveReply(response, false, 0, err);
    }
    uint32_t inUse = 0;
    const bool saved = SaveTapRule(rule, &inUse) != 0;
    const bool reactivated = saved && ReactivateAfterSave(context, inUse, err);
    transaction.end();
    // Taken from the record before the free, as in the filter save.
    const uint32_t newId = id == 0 ? rule->id : 0;
    std::free(body);
    if (!saved) return Refuse(response, 500);
    SendFilterSaveReply(response, reactivated, newId, err);
}

// ---------------------------------------------------------------------------
// Views
// ---------------------------------------------------------------------------

uint32_t RuleHint(const TapRule* rule) {
    // Condenses the options into one number for the list, so a client can show what a rule does
    // without loading it. Trim, slice and an expression give 0x02 + 0x04 + 0x20 = 0x26, sent as
    // 38. The expression bit looks only at the first character, so a text of spaces sets it as
    // well.
    const uint8_t flags = rule->options.flags;
    uint32_t hint = 0;
    if (flags & TAP_RULE_OPTION_DEDUPLICATE) hint |= kHintDeduplicate;
    if (flags & TAP_RULE_OPTION_TRIM) hint |= kHintTrim;
    if (flags & TAP_RULE_OPTION_SLICE) hint |= kHintSlice;
    if (flags & TAP_RULE_OPTION_LOAD_BALANCE) hint |= kHintLoadBalance;
    if (flags & TAP_RULE_OPTION_TIMESTAMP) hint |= kHintTimestamp;
    if (rule->expression[0]) hint |= kHintExpression;
    return hint;
}

// Writes one list entry per call, with user as the open stream; returning 1 keeps the enumeration
// going. The description is left out when empty, so a client must treat it as optional here,
// unlike in the single-rule view.
int WriteRuleInfoCallback(void* user, const TapRule* rule, const TapRule*) {
    auto* stream = static_cast<OutputStream*>(user);
    JSONBeginObject(stream);
    WriteUIntMember(stream, g_szId, rule->id);
    WriteStringMember(stream, g_szName, rule->name);
    if (rule->description[0]) WriteStringMember(stream, g_szDesc, rule->description);
    WriteStringMember(stream, kKeyFilter, rule->expression);
    WriteUIntMember(stream, kKeyHint, RuleHint(rule));
    JSONEndObject(stream);
    JSONWriteComma(stream);
    return 1;
}

// Returning 0 ends the enumeration at the first rule, which makes it a cheap probe: the caller
// wants only the enumeration's own result.
int StopAtFirstRule(void*, const TapRule*, const TapRule*) { return 0; }

// Keys and JSON types match what ParseRuleJSONHandler reads, so a client can change a fetched rule
// and send it back. inUse is the exception; the handler ignores it. A new option has to be added
// in both places.
void WriteRuleJSON(OutputStream* stream, const TapRule* rule, uint32_t inUse) {
    const TapRuleOptions& options = rule->options;
    JSONBeginObject(stream);
    WriteUIntMember(stream, g_szId, rule->id);
    WriteUIntMember(stream, kKeyInUse, inUse);
    WriteStringMember(stream, g_szName, rule->name);
    WriteStringMember(stream, g_szDesc, rule->description);
    // The masked value is the flag's own bit rather than 1, so it is passed as zero or non-zero.
    WriteBoolMember(stream, kKeyDeduplicate, options.flags & TAP_RULE_OPTION_DEDUPLICATE);
    WriteBoolMember(stream, kKeyLoadBalance, options.flags & TAP_RULE_OPTION_LOAD_BALANCE);
    WriteUIntMember(stream, kKeyLoadBalanceType, options.loadBalanceType);
    WriteUIntMember(stream, kKeyLoadBalanceFlags, options.loadBalanceFlags);
    WriteBoolMember(stream, kKeyTrim, options.flags & TAP_RULE_OPTION_TRIM);
    WriteUIntMember(stream, kKeyTrimLength, options.trimLength);
    WriteBoolMember(stream, kKeySlice, options.flags & TAP_RULE_OPTION_SLICE);
    WriteUIntMember(stream, kKeySliceOffset, options.sliceOffset);
    WriteUIntMember(stream, kKeySliceLength, options.sliceLength);
    WriteBoolMember(stream, g_szTimestamp, options.flags & TAP_RULE_OPTION_TIMESTAMP);
    WriteBoolMember(stream, kKeyTimestampType, options.timestampType != 0);
    WriteStringMember(stream, kKeyFilter, rule->expression);
    JSONEndObject(stream);
}

}  // namespace

// ---------------------------------------------------------------------------
// Filters
// ---------------------------------------------------------------------------

void GetFiltersHandler(HttpRequest* request, HttpResponse* response, AppContext*, WebSession*, UriParams*) {
    // On false the handler leaves at once and must not touch the response. The list and change
    // handlers start with this step, before any work on the store.
    if (!DelegateToWorker(request)) return;
    auto* list = static_cast<TapFilterList*>(std::calloc(1, sizeof(TapFilterList)));
    if (!list) return Refuse(response, 503);
    // The whole list is loaded before the JSON reply begins, while a failure can still be answered
    // with 500.
    if (!LoadTapFilterList(list)) {
        std::free(list);
        return Refuse(response, 500);
    }
    OutputStream stream;
    BeginJSONResponse(response, &stream);
    JSONBeginArray(&stream);
    // Bounded by the constant as well as by the stored count, so a count above TAP_MAX_FILTERS
    // does not carry the loop further; a negative count gives an empty array.
    for (int32_t i = 0; i < list->count && i < TAP_MAX_FILTERS; ++i) {
        const TapFilterInfo& info = list->filters[i];
        JSONBeginObject(&stream);
        WriteUIntMember(&stream, g_szId, info.id);
        WriteStringMember(&stream, g_szName, info.name);
        WriteStringMember(&stream, g_szDesc, info.description);
        JSONEndObject(&stream);
        JSONWriteComma(&stream);
    }
    std::free(list);
    JSONEndArray(&stream);
    EndJSONResponse(response, &stream);
}

void PostFiltersHandler(HttpRequest* request, HttpResponse* response, AppContext* context, WebSession*,
                        UriParams*) {
    if (!DelegateToWorker(request)) return;
    if (!IsBodyComplete(request)) return Refuse(response, 400);
    // Id 0 stands for a create throughout the save path.
    SaveFilterRequest(context, request, response, 0);
}

void GetFilterHandler(HttpRequest* request, HttpResponse* response, AppContext*, WebSession*, UriParams* params) {
    uint32_t id = 0;
    // Receives the response along with the parameters; on false the handler returns without
    // writing a reply of its own.
    if (!TakeRecordId(request, response, params, &id)) return;
    TapFilter filter{};
    uint32_t inUse = 0;
    // Any failed load is answered as 404, and the check precedes the start of the JSON reply,
    // after which no other status could be sent.
    if (!LoadTapFilter(id, &filter, &inUse)) return Refuse(response, 404);
    OutputStream stream;
    BeginJSONResponse(response, &stream);
    JSONBeginObject(&stream);
    WriteUIntMember(&stream, g_szId, filter.id);
    WriteUIntMember(&stream, kKeyInUse, inUse);
    WriteStringMember(&stream, g_szName, filter.name);
    WriteStringMember(&stream, g_szDesc, filter.description);
    WriteStringMember(&stream, kKeyFilter, filter.expression);
    JSONEndObject(&stream);
    EndJSONResponse(response, &stream);
}

void PutFilterHandler(HttpRequest* request, HttpResponse* response, AppContext* context, WebSession*,
                      UriParams* params) {
    if (!DelegateToWorker(request)) return;
    uint32_t id = 0;
    if (!TakeRecordId(request, response, params, &id)) return;
    SaveFilterRequest(context, request, response, id);
}

// A delete that the store turns down is a normal reply with status "error"; 500 is kept for a
// transaction that cannot be opened.
void DeleteFilterHandler(HttpRequest* request, HttpResponse* response, AppContext* context, WebSession*,
                         UriParams* params) {
    if (!DelegateToWorker(request)) return;
    uint32_t id = 0;
    if (!TakeRecordId(request, response, params, &id)) return;
    tavix::ScopedLayoutTransaction<> transaction(&context->tavixHandle);
    if (!transaction.open()) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Error deleting filter: %u - Unable to begin transaction", id);
        return Refuse(response, 500);
    }
    const bool deleted = DeleteTapFilter(id) != 0;
    transaction.end();
    SendStatusReply(response, deleted ? "ok" : "error");
}

// ---------------------------------------------------------------------------
// Rules
// ---------------------------------------------------------------------------

void GetRulesHandler(HttpRequest* request, HttpResponse* response, AppContext*, WebSession*, UriParams*) {
    if (!DelegateToWorker(request)) return;
    // The reply's head is written once the JSON reply begins, so whether the
    // rules directory can be read is found out first.
    if (!EnumerateTapRules(StopAtFirstRule, nullptr)) return Refuse(response, 500);
    OutputStream stream;
    BeginJSONResponse(response, &stream);
    JSONBeginArray(&stream);
    // The second pass does the writing. Its result is not used, because the reply has already
    // begun and can no longer turn into an error status.
    EnumerateTapRules(WriteRuleInfoCallback, &stream);
    JSONEndArray(&stream);
    EndJSONResponse(response, &stream);
}

void PostRuleHandler(HttpRequest* request, HttpResponse* response, AppContext* context, WebSession*, UriParams*) {
    if (!DelegateToWorker(request)) return;
    if (!IsBodyComplete(request)) return Refuse(response, 400);
    SaveRuleFromRequest(context, request, response, 0);
}

void GetRuleHandler(HttpRequest* request, HttpResponse* response, AppContext*, WebSession*, UriParams* params) {
    uint32_t id = 0;
    if (!TakeRecordId(request, response, params, &id)) return;
    TapRule rule{};
    uint32_t inUse = 0;
    if (!LoadTapRule(id, &rule, &inUse)) return Refuse(response, 404);
    OutputStream stream;
    BeginJSONResponse(response, &stream);
    WriteRuleJSON(&stream, &rule, inUse);
    EndJSONResponse(response, &stream);
}

void PutRuleHandler(HttpRequest* request, HttpResponse* response, AppContext* context, WebSession*,
                    UriParams* params) {
    if (!DelegateToWorker(request)) return;
    uint32_t id = 0;
    if (!TakeRecordId(request, response, params, &id)) return;
    SaveRuleFromRequest(context, request, response, id);
}

// A rule that a layout uses is not deleted: removing it would leave those
// connections on the empty rule, which passes all traffic.
void DeleteRuleHandler(HttpRequest* request, HttpResponse* response, AppContext* context, WebSession*,
                       UriParams* params) {
    if (!DelegateToWorker(request)) return;
    uint32_t id = 0;
    if (!TakeRecordId(request, response, params, &id)) return;
    tavix::ScopedLayoutTransaction<> transaction(&context->tavixHandle);
    if (!transaction.open()) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Error deleting rule: %u - Unable to begin transaction", id);
        return Refuse(response, 500);
    }
    // Loaded inside the transaction, so the answer about use still holds when the delete runs.
    TapRule rule{};
    uint32_t inUse = 0;
    // Use by any layout blocks the delete, active or not, whereas a save looks only at the active
    // bit. If the rule cannot be loaded, the test is false and DeleteTapRule decides the reply.
    if (LoadTapRule(id, &rule, &inUse) && inUse) {
        char message[kErrorTextSize];
        std::snprintf(message, sizeof message, kMsgRuleInUseFmt, rule.name);
        return SendFilterSaveReply(response, false, 0, message);
    }
    const bool deleted = DeleteTapRule(id) != 0;
    transaction.end();
    SendStatusReply(response, deleted ? "ok" : "error");
}
