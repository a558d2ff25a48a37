// cmd_ports.cpp - the port and connection commands of the loaded layout
// (create, delete and modify connection, modify port) and show layout. Every
// edit changes g_ActiveLayout and saves it at once through the save road,
// which puts the port types right and reactivates the active layout.
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "cmd_ids.h"
#include "rule_args.h"
#include "cmd_helpers.h"
#include "kelsh_messages.h"

namespace msg = kelsh::msg;
using kelsh::SetText;

namespace {

// FormatName writes up to this many bytes without being told the size of its target, so a buffer
// passed to it must be declared with this constant.
constexpr int kScratchSize = 120;
constexpr int kPortListSize = 80;
// Room for one block of text. The layout listing uses a single buffer of this size for connection
// and rule blocks in turn.
constexpr int kBlockTextSize = 10240;
constexpr int kRuleBlockMargin = 7;
constexpr int kFilterBlockMargin = 9;
constexpr uint32_t kRuleDepth = 2;
constexpr int kCompileErrorSize = 256;
constexpr int kConnectionContinuation = 7;
constexpr int kConnectionHanging = 5;
constexpr int kConnectionMargin = 0;
constexpr int kDedupRuleLength = 60;
// The number gIdStr_EnableDisable gives for the enable word; the state row of modify connection
// compares against it.
constexpr uint32_t kEnable = 1;

// Sets the message and returns the code in one step, so a handler can leave with a single return
// statement.
int NoCapabilities(char* errText, int errSize) {
    SetText(errText, errSize, msg::kNoCapabilities, KELSH_PRODUCT_NAME);
    return CLI_ERR_COMMAND;
}

// The result bounds port numbers and the loop over g_ActiveLayout.ports, so a device that reports
// more ports than a layout holds is cut to TAP_LAYOUT_PORTS.
int UsablePorts(const TapCapabilities& caps) {
    return caps.portCount > TAP_LAYOUT_PORTS ? TAP_LAYOUT_PORTS : caps.portCount;
}

// Code that walks or extends the processors array uses this instead of the raw processorCount, so
// that an oversized count in a stored layout cannot lead past the end of the array.
int ConnectionCount(const TapLayout& layout) {
    return layout.processorCount > TAP_LAYOUT_MAX_PROCESSORS ? TAP_LAYOUT_MAX_PROCESSORS : layout.processorCount;
}

// A text from a stored record as it may be printed: control characters in
// caret form.
struct Shown {
    // Caret form turns one control character into two, for example byte 1 into ^A, so the buffer
    // is twice the size of a description.
    char text[2 * TAP_LAYOUT_DESCRIPTION_SIZE];
    // A null pointer becomes an empty text, so callers need no check of their own.
    explicit Shown(const char* from) { cliEscapeText(from != nullptr ? from : "", text, sizeof text); }
};

// The argument at index, present or option error 4 with the parameter name.
bool Present(int argc, int index, const char* parameter, char* errText, int errSize) {
    if (index < argc) return true;
    cliUtil_FormatOptionError(OPTERR_MISSING_OPTION, errText, errSize, parameter);
    return false;
}

// The library's rule for connection names, and no DEL, which it lets
// through but which a layout script cannot carry.
bool ValidConnectionName(const char* name) { return IsValidTapProcessorName(name) && IsPrintableText(name); }

// Asks whether port types may be reassigned when the connection's ports do
// not have their roles yet; true to go on.
bool PortRolesAccepted(PCLIStruct cli, bool networkOk, bool toolOk) {
    // No question is asked when the ports already have the right roles. A caller that changes one
    // direction passes true for the other.
    if (networkOk && toolOk) return true;
    // Names the side that needs reassigning: both false gives the combined word, only networkOk
    // false the network word, otherwise the tool word.
    const char* word = !networkOk && !toolOk ? msg::kNetworkAndToolWord : !networkOk ? msg::kNetworkWord : msg::kToolWord;
    cliPrintfErr(cli, msg::kPortRoleNotice, word, word);
    // Choice 0 is "y". On any other answer the callers return CLI_OK with the layout unchanged.
    return cliAskChoice(cli, msg::kPortRoleQuestion, "y", "n", nullptr) == 0;
}

// Saves the rule that create-rule= completed under the smallest free id,
// once its expression compiles with the filters this command saved.
int SaveNewRule(TapRule* rule, char* errText, int errSize) {
    char compileError[kCompileErrorSize];
    // The expression can refer to filters created by the same command, so those must be saved
    // before this check runs. A failure here has saved no rule, and the caller then deletes the
    // new filters.
    if (!cliUtil_ValidateFilterValue(rule->expression, kRuleDepth, sizeof compileError, compileError)) {
        SetText(errText, errSize, msg::kRuleContentError, compileError);
        return CLI_ERR_COMMAND;
    }
    // Replaces the CLI_NEW_RULE_ID marker and must happen before the save. The caller reads the id
    // from the rule afterwards to link the connection to it.
    rule->id = CreateUniqueRuleID();
    if (!SaveTapRule(rule, nullptr)) {
        SetText(errText, errSize, msg::kRuleSaveFailed, rule->name);
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_USER, "%s", errText);
        return CLI_ERR_COMMAND;
    }
    OutputLogU(LOG_SEV_INFO, LOG_CAT_USER, msg::kCreatedRule, rule->name);
    return CLI_OK;
}

// A name as the blocks show it: quoted when it holds a blank.
void FormatName(char* out, const char* name) {
    Shown shown(name);
    // The blank is looked for in the original name, while the text printed between the quotes is
    // the escaped one.
    if (cliUtil_HasBlank(name)) SetText(out, kScratchSize, msg::kQuotedName, shown.text);
    else cliUtil_StrCopy(out, shown.text, kScratchSize);
}

}  // namespace

// ---- Connection lookup ----

int cliUtil_GetConnectionArg(const char* argument, int* index, char* errText, int errSize) {
    // Turns a connection argument into a position in g_ActiveLayout.processors, returning 1 when
    // found and 0 otherwise. The index is set to -1 before anything can fail, so a caller does not
    // see an old position after an error.
    if (index == nullptr) return 0;
    *index = -1;
    // The argument is const, so the split works on this local copy; value must not be used after
    // the function returns.
    char copy[CLI_LINE_SIZE];
    char* value = nullptr;
    if (!cliUtil_SplitRecordArg(argument, copy, sizeof copy, &value, msg::kConnectionIdValueParameter, errText,
                                errSize))
        return 0;
    // Digits are taken as an id and not tried as a name. A connection named "12" is therefore
    // reached through its id, and the argument 12 means the connection with id 12.
    if (cliUtil_IsNumber(value)) {
        errno = 0;
        const long number = std::strtol(value, nullptr, 10);
        // Where long has 64 bits, a number can pass strtol without an error and still not fit an
        // int; 4294967297 would be cut to 1 and find the wrong connection.
        const bool fits = errno == 0 && number <= INT_MAX;
        const int found = fits ? cliUtil_FindConnectionById(&g_ActiveLayout, static_cast<int>(number)) : -1;
        if (found < 0) {
            // A number that does not fit an int is reported as typed, since it has no usable int
            // value for the other message.
            if (fits) SetText(errText, errSize, msg::kUndefinedConnectionId, static_cast<int>(number));
            else SetText(errText, errSize, msg::kUndefinedConnectionIdText, value);
            return 0;
        }
        *index = found;
        return 1;
    }
    const int found = cliUtil_FindConnectionByName(&g_ActiveLayout, value);
    if (found < 0) {
        SetText(errText, errSize, msg::kUndefinedConnectionName, value);
        return 0;
    }
    *index = found;
    return 1;
}

// ---- Create, delete and modify connection ----

int cmd_connection_create(PCLIStruct cli, const CmdDef*, int argc, char** argv, char* errText, int errSize) {
    // Arguments are name, network ports, tool ports and rule, followed by options. Everything that
    // can be refused by looking alone is checked first; after that the transaction saves filters,
    // then the rule, then the layout.
    TapCapabilities caps;
    if (!GetTapCapabilities(&g_tavix, &caps)) return NoCapabilities(errText, errSize);
    const int ports = UsablePorts(caps);

    // The empty braces zero both records, so fields that no argument or option sets are stored as
    // zero.
    TapLayoutProcessor connection{};
    TapRule rule{};
    // The nothrow form returns null when memory is short, which the next line tests. The
    // parentheses after the array size give the filters defined starting values.
    std::unique_ptr<TapFilter[]> filters(new (std::nothrow) TapFilter[CLI_MAX_CREATE_FILTERS]());
    if (!filters) return CLI_ERR_COMMAND;
    int filterCount = 0;
    NumberList options{};

    char* name = nullptr;
    if (!cliUtil_GetValueArg(argc, argv, 0, &name, msg::kConnectionNameParameter, errText, errSize))
        return CLI_ERR_ARGUMENTS;
    if (!ValidConnectionName(name)) {
        SetText(errText, errSize, g_pszInvalidFileNameFmt, msg::kConnectionWord, TAP_PROCESSOR_NAME_SIZE);
        return CLI_ERR_ARGUMENTS;
    }
    cliUtil_StrCopy(connection.name, name, sizeof connection.name);
    // Searches with the name as it sits in the record's fixed-size field, which is the form that
    // would clash.
    if (cliUtil_FindConnectionByName(&g_ActiveLayout, connection.name) >= 0) {
        SetText(errText, errSize, msg::kConnectionNameInUse, connection.name);
        return CLI_ERR_COMMAND;
    }

    char* list = nullptr;
    if (!cliUtil_GetValueArg(argc, argv, 1, &list, msg::kNetworkPortsParameter, errText, errSize))
        return CLI_ERR_ARGUMENTS;
    if (!cliUtil_ParsePortMask(list, &connection.portsSelectIn, ports)) {
        SetText(errText, errSize, "%s", msg::kBadNetworkPorts);
        return CLI_ERR_ARGUMENTS;
    }
    if (!cliUtil_GetValueArg(argc, argv, 2, &list, msg::kToolPortsParameter, errText, errSize))
        return CLI_ERR_ARGUMENTS;
    if (!cliUtil_ParsePortMask(list, &connection.portsSelectOut, ports)) {
        SetText(errText, errSize, "%s", msg::kBadToolPorts);
        return CLI_ERR_ARGUMENTS;
    }

    char* ruleArg = nullptr;
    if (!cliUtil_GetValueArg(argc, argv, 3, &ruleArg, msg::kRuleArgParameter, errText, errSize))
        return CLI_ERR_ARGUMENTS;
    // Kept in case the argument turns out to name a rule that does not exist yet; an existing rule
    // is linked by its id alone.
    cliUtil_StrCopy(rule.name, ruleArg, sizeof rule.name);
    uint16_t ruleId = 0;
    if (cliUtil_IsNumber(ruleArg)) {
        // A number beyond the 16-bit field is refused, never cut onto
        // another rule.
        errno = 0;
        // The field is 16 bits wide: 70000 would be cut to 4464 and could link an unrelated rule.
        // The errno test catches numbers too large even for unsigned long.
        const unsigned long number = std::strtoul(ruleArg, nullptr, 10);
        if (errno != 0 || number > UINT16_MAX) {
            SetText(errText, errSize, msg::kRuleNumberNotDefined, ruleArg);
            return CLI_ERR_COMMAND;
        }
        ruleId = static_cast<uint16_t>(number);
        // 0 means a connection without a rule, so it skips the existence check.
        if (ruleId != 0 && !RuleExists(ruleId)) {
            SetText(errText, errSize, msg::kRuleNotDefined, ruleId);
            return CLI_ERR_COMMAND;
        }
    } else {
        // A known name yields its id. An unknown one marks the rule as new, and that marker
        // decides further down whether a rule is created.
        uint32_t id = 0;
        if (RuleNameToID(ruleArg, &id)) ruleId = static_cast<uint16_t>(id);
        else rule.id = CLI_NEW_RULE_ID;
    }

    const bool networkOk = cliUtil_PortsHaveType(&g_ActiveLayout, connection.portsSelectIn, TAP_PORT_NETWORK);
    const bool toolOk = cliUtil_PortsHaveType(&g_ActiveLayout, connection.portsSelectOut, TAP_PORT_TOOL);
    // Asked while nothing has been changed, so declining can simply return.
    if (!PortRolesAccepted(cli, networkOk, toolOk)) return CLI_OK;

    // With six arguments there are two options starting at argv[4]. With four there are none, and
    // the pointer passed on is argv + argc, which is not read because the count is 0.
    const int optionCount = argc > 4 ? argc - 4 : 0;
    if (!cliUtil_ParseRuleOptions(optionCount, argv + (argc > 4 ? 4 : argc), &connection, &rule, filters.get(),
                                  &filterCount, &options, errText, errSize))
        return CLI_ERR_ARGUMENTS;
    // Read after the options have been parsed, because the parser is handed the rule and fills it
    // in.
    const bool createRule = rule.id == CLI_NEW_RULE_ID;
    // Filters given here belong to the expression of a new rule; an existing rule, or none, has no
    // place for them.
    if (filterCount > 0 && !createRule) {
        SetText(errText, errSize, "%s", msg::kFiltersWithoutRule);
        return CLI_ERR_ARGUMENTS;
    }
    // The smaller of the device limit and the array size applies. The check also guarantees that
    // the slot written below exists.
    const int limit = caps.maxPacketPrc < TAP_LAYOUT_MAX_PROCESSORS ? caps.maxPacketPrc : TAP_LAYOUT_MAX_PROCESSORS;
    if (ConnectionCount(g_ActiveLayout) >= limit) {
        SetText(errText, errSize, msg::kConnectionLimit, limit);
        return CLI_ERR_COMMAND;
    }

    kelsh::LayoutTransaction transaction;
    if (!transaction.open()) return CLI_ERR_COMMAND;
    // From here failures are collected in result instead of returned, so that every path runs
    // through transaction.end().
    int result = CLI_OK;
    if (createRule) {
        // The chain stops at the first failure. Filters are saved before the rule because the
        // rule's expression is compiled against them.
        if (!cliUtil_CheckNewRule(cli, &rule, filters.get(), filterCount, errText, errSize))
            result = CLI_ERR_COMMAND;
        else if (!cliUtil_SaveNewFilters(filters.get(), filterCount, msg::kUnableToCreateFilter, errText, errSize))
            result = CLI_ERR_COMMAND;
        else
            result = SaveNewRule(&rule, errText, errSize);
        // The filters this command saved go again; the layout is untouched.
        if (result != CLI_OK) cliUtil_DeleteNewFilters(filters.get(), filterCount);
        else ruleId = static_cast<uint16_t>(rule.id);
    }
    if (result == CLI_OK) {
        connection.ruleId = ruleId;
        // One 16-bit word holds both the enabled flag and the id, so a new connection starts
        // enabled. cliUtil_PrintConnection takes them apart again with TAP_PROCESSOR_ID_MASK and
        // the flag.
        connection.idWord = static_cast<uint16_t>(TAP_PROCESSOR_ENABLED | cliUtil_NextConnectionId(&g_ActiveLayout));
        // Appends behind the last connection: with three present, slot 3 is filled and the count
        // becomes 4. The slot must be written before the count, since the count gives its
        // position.
        g_ActiveLayout.processors[ConnectionCount(g_ActiveLayout)] = connection;
        g_ActiveLayout.processorCount = static_cast<uint16_t>(ConnectionCount(g_ActiveLayout) + 1);
        // The last argument asks for reactivation, because a new connection changes what the
        // active layout does.
        if (!cliUtil_SaveLayout(&g_ActiveLayout, errText, errSize, 1)) result = CLI_ERR_COMMAND;
    }
    transaction.end();
    // The warning concerns a newly created rule, so it waits until both rule and layout have been
    // saved.
    if (result == CLI_OK && createRule) cliUtil_WarnIneffectiveOptions(cli, &rule, &options);
    return result;
}

// Takes the connection out of the active layout and closes the gap, keeping the order of the rest.
// The rule it used is not deleted.
int cmd_connection_delete(PCLIStruct, const CmdDef*, int argc, char** argv, char* errText, int errSize) {
    if (argc != 1) {
        cliFormatArgCountError(errText, errSize, 1, argc, argv);
        return CLI_ERR_ARGUMENTS;
    }
    int index = -1;
    if (!cliUtil_GetConnectionArg(argv[0], &index, errText, errSize)) return CLI_ERR_ARGUMENTS;
    const int count = ConnectionCount(g_ActiveLayout);
    // With four connections and index 1, slots 2 and 3 move down to 1 and 2; slot 3 is then
    // cleared and the count becomes 3. Deleting the last one moves nothing.
    for (int i = index; i + 1 < count; ++i) g_ActiveLayout.processors[i] = g_ActiveLayout.processors[i + 1];
    // The last slot still holds a copy of the moved record, so it is zeroed to leave nothing
    // behind the new count.
    std::memset(&g_ActiveLayout.processors[count - 1], 0, sizeof g_ActiveLayout.processors[0]);
    g_ActiveLayout.processorCount = static_cast<uint16_t>(count - 1);
    return cliUtil_SaveLayout(&g_ActiveLayout, errText, errSize, 1) ? CLI_OK : CLI_ERR_COMMAND;
}

int cmd_connection_modify(PCLIStruct cli, const CmdDef* row, int argc, char** argv, char* errText, int errSize) {
    if (argc > 2) {
        cliFormatArgCountError(errText, errSize, 2, argc, argv);
        return CLI_ERR_ARGUMENTS;
    }
    const int ports = cliUtil_GetPortCount();
    // A port count of 0 means the device's capabilities could not be had, and without them no port
    // list can be checked.
    if (ports == 0) return NoCapabilities(errText, errSize);
    if (!Present(argc, 0, msg::kConnectionArgParameter, errText, errSize) ||
        !Present(argc, 1, msg::kConnectionValueParameter, errText, errSize))
        return CLI_ERR_ARGUMENTS;
    int index = -1;
    if (!cliUtil_GetConnectionArg(argv[0], &index, errText, errSize)) return CLI_ERR_ARGUMENTS;
    // This is a reference into the active layout, so an assignment changes it at once. Each case
    // therefore has to finish its checks before it assigns.
    TapLayoutProcessor& connection = g_ActiveLayout.processors[index];
    int reactivate = 1;
    if (row->id == CMD_ID_MODIFY_CONNECTION_RULE) {
        // The rule lookup reads the argument word itself.
        uint32_t ruleId = 0;
        if (!cliUtil_GetRuleArg(argv[1], &ruleId, 1, errText, errSize)) return CLI_ERR_ARGUMENTS;
        connection.ruleId = static_cast<uint16_t>(ruleId);
    } else {
        char* value = nullptr;
        if (!cliUtil_GetValueArg(argc, argv, 1, &value, msg::kConnectionValueParameter, errText, errSize))
            return CLI_ERR_ARGUMENTS;
        switch (row->id) {
            case CMD_ID_MODIFY_CONNECTION_NAME:
                if (!ValidConnectionName(value)) {
                    SetText(errText, errSize, g_pszInvalidFileNameFmt, msg::kConnectionWord, TAP_PROCESSOR_NAME_SIZE);
                    return CLI_ERR_ARGUMENTS;
                }
                cliUtil_StrCopy(connection.name, value, sizeof connection.name);
                // A new name alone does not alter the ports, rule or state, so the layout is saved
                // without being reactivated.
                reactivate = 0;
                break;
            case CMD_ID_MODIFY_CONNECTION_IN:
            case CMD_ID_MODIFY_CONNECTION_OUT: {
                uint32_t mask = 0;
                if (!cliUtil_ParsePortMask(value, &mask, ports)) {
                    SetText(errText, errSize, "%s", msg::kBadPortListFormat);
                    return CLI_ERR_ARGUMENTS;
                }
                const bool in = row->id == CMD_ID_MODIFY_CONNECTION_IN;
                // The roles are tested on the new mask, before it replaces the old one: network
                // for the in side, tool for the out side.
                const bool ok = cliUtil_PortsHaveType(&g_ActiveLayout, mask, in ? TAP_PORT_NETWORK : TAP_PORT_TOOL);
                // The side that is not being changed is passed as true. For an in change the call
                // gets (ok, true), for an out change (true, ok), so the question names just the
                // side concerned.
                if (!PortRolesAccepted(cli, ok || !in, ok || in)) return CLI_OK;
                (in ? connection.portsSelectIn : connection.portsSelectOut) = mask;
                break;
            }
            case CMD_ID_MODIFY_CONNECTION_STATE: {
                uint32_t state = 0;
                if (!cliUtil_LookupIdStrValue(value, &gIdStr_EnableDisable, &state, nullptr, errText, errSize))
                    return CLI_ERR_ARGUMENTS;
                // Sets or clears the enabled bit alone; the id shares this word and must survive.
                if (state == kEnable) connection.idWord = static_cast<uint16_t>(connection.idWord | TAP_PROCESSOR_ENABLED);
                else connection.idWord = static_cast<uint16_t>(connection.idWord & ~TAP_PROCESSOR_ENABLED);
                break;
            }
            default: return CLI_ERR_ARGUMENTS;
        }
    }
    return cliUtil_SaveLayout(&g_ActiveLayout, errText, errSize, reactivate) ? CLI_OK : CLI_ERR_COMMAND;
}

// ---- Modify port ----

int cmd_port_modify(PCLIStruct, const CmdDef* row, int argc, char** argv, char* errText, int errSize) {
    // Collects the listed ports in a bit mask, checks the value once, then applies it to each port
    // in the mask. All refusals come before the first assignment, so a bad port number or value
    // changes no port.
    if (argc > 2) {
        cliFormatArgCountError(errText, errSize, 2, argc, argv);
        return CLI_ERR_ARGUMENTS;
    }
    TapCapabilities caps;
    if (!GetTapCapabilities(&g_tavix, &caps)) return NoCapabilities(errText, errSize);
    const int ports = UsablePorts(caps);
    char* list = nullptr;
    char* value = nullptr;
    // The list is fetched first, so when both arguments are missing the error names the list.
    if (!cliUtil_GetValueArg(argc, argv, 0, &list, msg::kPortListParameter, errText, errSize) ||
        !cliUtil_GetValueArg(argc, argv, 1, &value, msg::kPortValueParameter, errText, errSize))
        return CLI_ERR_ARGUMENTS;
    NumberList numbers;
    if (!cliUtil_ParseNumberList(list, &numbers)) {
        SetText(errText, errSize, "%s", msg::kBadPortListFormat);
        return CLI_ERR_ARGUMENTS;
    }
    uint64_t mask = 0;
    for (int i = 0; i < numbers.count; ++i) {
        const int port = numbers.values[i];
        if (port < 1 || port > ports) {
            SetText(errText, errSize, msg::kBadPortNumber, port);
            return CLI_ERR_ARGUMENTS;
        }
        // Ports are counted from 1 and bits from 0, so port 3 sets bit 2. A port listed twice sets
        // the same bit again. The 64-bit constant keeps the shift defined for ports above 32.
        mask |= uint64_t{1} << (port - 1);
    }

    uint32_t id = 0;
    // Rows with a fixed set of words choose a table here and share the lookup below. For the port
    // name it stays null, as the name is free text.
    const IdStrTable* table = nullptr;
    switch (row->id) {
        case CMD_ID_MODIFY_PORT_AUTO_NEGOTIATE: table = &gIdStr_EnableDisable; break;
        case CMD_ID_MODIFY_PORT_TYPE: table = &gIdStr_DigiPortTypeFields; break;
        case CMD_ID_MODIFY_PORT_UPLINK: table = &gIdStr_YesNo; break;
        case CMD_ID_MODIFY_PORT_SPEED: table = &gIdStr_LayoutPortSpeed; break;
        case CMD_ID_MODIFY_PORT_NAME:
            // A name as long as the field would leave no room for the terminator, so the longest
            // allowed is TAP_NAME_SIZE - 1 characters.
            if (std::strlen(value) >= TAP_NAME_SIZE) {
                SetText(errText, errSize, msg::kPortNameTooLong, TAP_NAME_SIZE - 1);
                return CLI_ERR_ARGUMENTS;
            }
            // What a layout script cannot carry is refused.
            if (!IsPrintableText(value) || std::strchr(value, '"') != nullptr) {
                SetText(errText, errSize, "%s", msg::kPortNameText);
                return CLI_ERR_ARGUMENTS;
            }
            break;
        default: return CLI_ERR_ARGUMENTS;
    }
    if (table != nullptr && !cliUtil_LookupIdStrValue(value, table, &id, nullptr, errText, errSize))
        return CLI_ERR_ARGUMENTS;
    // Speed is set for whole port blocks, so the mask can grow to ports the user did not list.
    // This has to follow the range check and precede the loop.
    if (row->id == CMD_ID_MODIFY_PORT_SPEED) cliUtil_ExpandToPortBlocks(caps.portBlockSize, &mask);

    for (int port = 0; port < ports; ++port) {
        // The loop ends at the usable port count, so bits above it have no effect.
        if (!(mask & (uint64_t{1} << port))) continue;
        TapLayoutPort& p = g_ActiveLayout.ports[port];
        // Changes one flag and keeps the others. The cast is needed because the bit operators work
        // on int.
        auto setFlag = [&p](uint8_t flag, bool on) {
            p.flags = static_cast<uint8_t>(on ? (p.flags | flag) : (p.flags & ~flag));
        };
        switch (row->id) {
            case CMD_ID_MODIFY_PORT_AUTO_NEGOTIATE: setFlag(TAP_PORT_FLAG_AUTONEG, id != 0); break;
            case CMD_ID_MODIFY_PORT_TYPE:
                // The type shares the flags byte with auto-negotiation and uplink. Its bits are
                // cleared first, and the new value is masked so that it cannot spill into the
                // other flags.
                p.flags = static_cast<uint8_t>((p.flags & ~TAP_PORT_FLAG_TYPE_MASK) | (id & TAP_PORT_FLAG_TYPE_MASK));
                break;
            case CMD_ID_MODIFY_PORT_UPLINK: setFlag(TAP_PORT_FLAG_UPLINK, id != 0); break;
            case CMD_ID_MODIFY_PORT_SPEED: p.speed = static_cast<uint8_t>(id); break;
            // By now this can only be the name row, because the first switch has already turned
            // unknown ids away.
            default: cliUtil_StrCopy(p.name, value, sizeof p.name); break;
        }
    }
    const int reactivate = row->id == CMD_ID_MODIFY_PORT_NAME ? 0 : 1;
    return cliUtil_SaveLayout(&g_ActiveLayout, errText, errSize, reactivate) ? CLI_OK : CLI_ERR_COMMAND;
}

// ---- Show layout ----

void cliUtil_PrintConnection(PCLIStruct cli, const TapLayoutProcessor* connection, char* text, int size) {
    // Builds the block in the caller's buffer and prints nothing itself; the caller sends the text
    // out. On a null or empty argument the buffer is left as it was.
    if (connection == nullptr || text == nullptr || size <= 0) return;
    WrapWriter w;
    cliUtil_WrapInit(&w, text, size, cliGetTerminalWidth(cli), kConnectionContinuation, kConnectionHanging,
                     kConnectionMargin);
    const uint16_t id = connection->idWord & TAP_PROCESSOR_ID_MASK;
    char scratch[kScratchSize];
    std::snprintf(scratch, sizeof scratch, msg::kConnectionIdCell, id);
    cliUtil_WrapAppend(&w, scratch, 0);
    cliUtil_WrapAppend(&w, msg::kConnectionNameLabel, 0);
    // A connection without a name is shown through its id, so that every block can be told apart.
    if (connection->name[0] == '\0') std::snprintf(scratch, sizeof scratch, msg::kUnnamedConnection, id);
    else FormatName(scratch, connection->name);
    cliUtil_WrapAppend(&w, scratch, 0);
    cliUtil_WrapNewline(&w);

    cliUtil_WrapAppend(&w, msg::kStateLabel, 1);
    std::snprintf(scratch, sizeof scratch, msg::kStateValue,
                  IdStrGetText(&gIdStr_EnableDisable, (connection->idWord & TAP_PROCESSOR_ENABLED) ? 1 : 0));
    cliUtil_WrapAppend(&w, scratch, 0);
    cliUtil_WrapNewline(&w);

    cliUtil_WrapAppend(&w, msg::kPortsLabel, 1);
    char in[kPortListSize];
    char out[kPortListSize];
    cliUtil_FormatPortList(connection->portsSelectIn, in, sizeof in, msg::kUndefinedPorts);
    cliUtil_FormatPortList(connection->portsSelectOut, out, sizeof out, msg::kUndefinedPorts);
    // Holds both lists and eight more bytes for the text around them; snprintf cuts whatever does
    // not fit.
    char ports[2 * kPortListSize + 8];
    std::snprintf(ports, sizeof ports, msg::kPortsValue, in, out);
    cliUtil_WrapAppend(&w, ports, 0);
    cliUtil_WrapNewline(&w);

    cliUtil_WrapAppend(&w, msg::kRuleLabel, 1);
    TapRule rule;
    // Three cases: id 0 shows the text for no rule, a rule that loads shows its name, and an id
    // whose rule cannot be loaded is shown as invalid with its number.
    if (connection->ruleId == 0) cliUtil_StrCopy(scratch, msg::kNoRule, sizeof scratch);
    else if (LoadTapRule(connection->ruleId, &rule, nullptr)) FormatName(scratch, rule.name);
    else std::snprintf(scratch, sizeof scratch, msg::kInvalidRule, connection->ruleId);
    cliUtil_WrapAppend(&w, scratch, 0);
    cliUtil_WrapNewline(&w);
}

void cliShowLayoutPorts(PCLIStruct cli, const TapLayout* layout) {
    const int count = cliUtil_GetPortCount();
    if (count == 0) {
        cliPrintfErr(cli, msg::kNoCapabilitiesLine, KELSH_PRODUCT_NAME);
        return;
    }
    const int block = cliUtil_GetPortBlockSize();
    cliPrintf(cli, "%s", msg::kPortsHead);
    for (int i = 0; i < count; ++i) {
        // Puts a blank line between port blocks: with a block size of 4, before ports 5 and 9. The
        // test for 0 comes first because the remainder by 0 is undefined.
        if (block != 0 && i >= 1 && i % block == 0) cliPrintf(cli, "\n");
        const TapLayoutPort& port = layout->ports[i];
        // A tool port gets a fixed text in the uplink column instead of its flag.
        const bool tool = (port.flags & TAP_PORT_FLAG_TYPE_MASK) == TAP_PORT_TOOL;
        // The temporary Shown lives until the end of this statement, so the pointer to its text is
        // valid throughout the call.
        cliPrintf(cli, msg::kPortRow, static_cast<unsigned>(i + 1),
                  IdStrGetText(&gIdStr_PortType, port.flags & TAP_PORT_FLAG_TYPE_MASK),
                  IdStrGetText(&gIdStr_YesNo, (port.flags & TAP_PORT_FLAG_AUTONEG) ? 1 : 0),
                  IdStrGetText(&gIdStr_LayoutPortSpeed, port.speed),
                  tool ? msg::kToolUplink : IdStrGetText(&gIdStr_YesNo, (port.flags & TAP_PORT_FLAG_UPLINK) ? 1 : 0),
                  Shown(port.name).text);
    }
}

void cliShowLayoutConnections(PCLIStruct cli, const TapLayout* layout) {
    const int count = ConnectionCount(*layout);
    // Without connections the listing stops here, ahead of the global section as well.
    if (count == 0) {
        cliPrintf(cli, "%s", msg::kNoConnections);
        return;
    }
    std::unique_ptr<char[]> text(new (std::nothrow) char[kBlockTextSize]);
    if (!text) return;
    cliPrintf(cli, "%s", msg::kConnectionsHead);
    for (int i = 0; i < count; ++i) {
        const TapLayoutProcessor& connection = layout->processors[i];
        // The same buffer later takes the rule block, so the connection text has to be printed
        // before the rule is formatted.
        cliUtil_PrintConnection(cli, &connection, text.get(), kBlockTextSize);
        cliPrintf(cli, "%s", text.get());
        TapRule rule;
        if (connection.ruleId == 0) {
            cliPrintf(cli, "\n");
        } else if (LoadTapRule(connection.ruleId, &rule, nullptr)) {
            cliPrintf(cli, "\n");
            // The connection block gives just the rule's name; here the rule itself follows, and
            // after it the filters its expression refers to.
            cliUtil_PrintRule(cli, &rule, text.get(), kBlockTextSize, 1, 0, 0, kRuleBlockMargin);
            cliPrintf(cli, "%s", text.get());
            cliUtil_PrintReferencedFilters(cli, rule.expression, 1, 0, kFilterBlockMargin);
            cliPrintf(cli, "\n");
        }
    }
    cliPrintf(cli, "%s", msg::kGlobalHead);
    char rule[kDedupRuleLength + 1];
    std::memset(rule, '-', kDedupRuleLength);
    rule[kDedupRuleLength] = '\0';
    cliPrintf(cli, "%s\n%s", rule, msg::kDedupIgnores);
    struct Named {
        uint8_t bit;
        const char* text;
    };
    // The order of this table is the order of printing. A new ignore bit appears in the listing
    // once it has an entry here.
    static const Named kIgnored[] = {{TAP_DEDUP_IGNORE_TTL, "TTL"},
                                     {TAP_DEDUP_IGNORE_MAC, "MAC Addresses"},
                                     {TAP_DEDUP_IGNORE_VLAN_MPLS, "Ethertype VLAN/MPLS"},
                                     {TAP_DEDUP_IGNORE_TOS_TC, "TOS/TC"},
                                     {TAP_DEDUP_IGNORE_IP, "IP Addresses"}};
    // Serves both as the switch for the comma and as the sign that something was printed. With the
    // TTL and IP bits set the result is "TTL, IP Addresses"; with no known bit set the text for
    // nothing is printed.
    bool named = false;
    for (const Named& n : kIgnored) {
        if (!(layout->dedupIgnore & n.bit)) continue;
        cliPrintf(cli, "%s%s", named ? ", " : "", n.text);
        named = true;
    }
    cliPrintf(cli, "%s\n", named ? "" : msg::kDedupNothing);
}

int cmd_show_layout(PCLIStruct cli, const CmdDef*, int argc, char** argv, char* errText, int errSize) {
    if (argc > 1) {
        cliFormatArgCountError(errText, errSize, 1, argc, argv);
        return CLI_ERR_ARGUMENTS;
    }
    // Queried before any output, so a device without capabilities gives an error and no
    // half-printed layout.
    TapCapabilities caps;
    if (!GetTapCapabilities(&g_tavix, &caps)) return NoCapabilities(errText, errSize);
    const TapLayout* layout = &g_ActiveLayout;
    // Owns a layout loaded by name. It is declared outside the if block because layout points into
    // it until the end of the function; without an argument it stays empty and the active layout
    // is shown.
    std::unique_ptr<TapLayout> loaded;
    if (argc == 1) {
        char* name = nullptr;
        if (!cliUtil_GetValueArg(argc, argv, 0, &name, msg::kLayoutParameter, errText, errSize))
            return CLI_ERR_ARGUMENTS;
        loaded = std::make_unique<TapLayout>();
        // The named layout is loaded into its own memory, so showing it leaves g_ActiveLayout as
        // it is.
        if (!LoadTapLayoutByName(name, loaded.get())) {
            SetText(errText, errSize, msg::kUnableToLoadLayout, name);
            return CLI_ERR_COMMAND;
        }
        layout = loaded.get();
    }
    if (layout->description[0] != '\0')
        cliPrintf(cli, msg::kShowLayoutHead, Shown(layout->name).text, Shown(layout->description).text);
    else
        cliPrintf(cli, msg::kShowLayoutHeadBare, Shown(layout->name).text);
    cliShowLayoutPorts(cli, layout);
    cliPrintf(cli, "\n");
    cliShowLayoutConnections(cli, layout);
    return CLI_OK;
}
