// cmd_layout_export.cpp - the layout script writer: a saved layout, the rules
// its connections use and the filters those rules reference, written as the
// shell commands that recreate them. The run mode -exportlayout writes it to
// a file of its own, `layout export` to the session.
//
// Texts stand between double quotes exactly as stored. A text that the
// script cannot carry that way (a double quote that is not escaped, a
// control character, a trailing backslash) refuses the export before
// anything is written, since its line would read back as another command;
// so does a connection name that two connections share, since the lines
// that address it would reach only the first.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>

#include "rule_args.h"
#include "cmd_helpers.h"
#include "kelsh_messages.h"
#include "layout_script.h"

namespace msg = kelsh::msg;

namespace {

// Every port list buffer in this file has this size and is handed to cliUtil_FormatPortList with
// its own sizeof, so a change here reaches the formatter as well.
constexpr int kPortListSize = 128;

// A stored fixed-size text up to its terminator or its end.
template <size_t N>
std::string_view Field(const char (&text)[N]) {
    // strnlen stops at N, so a text that fills its array without a terminator still gives a view
    // of N characters instead of reading on into the next field. The view points into the record
    // and is valid only as long as the record is.
    return std::string_view(text, strnlen(text, N));
}

// The quoted form of a field for "%c%.*s%c".
#define QUOTED(view) '"', static_cast<int>((view).size()), (view).data(), '"'

// Why the last export was refused, for the command's report.
char g_szRefusal[CLI_ERROR_TEXT_SIZE] = "";

// The two record sets, on the heap and zeroed.
struct ExportSets {
    // The counts tell how many leading entries of the two arrays are filled. Entries beyond them
    // stay zeroed or hold the rest of a load that failed, so readers must stop at the count.
    int ruleCount;
    int filterCount;
    TapRule rules[LAYOUT_SCRIPT_MAX_RULES];
    TapFilter filters[LAYOUT_SCRIPT_MAX_FILTERS];
};

// The sets come from calloc, so they go back through free. No constructor or destructor runs for
// them, which a member that owns memory would not survive.
struct FreeSets {
    void operator()(ExportSets* sets) const { std::free(sets); }
};

// Linear search by name among the first count filters. The comparison ends at the width of the
// stored name field, so a name that fills the field needs no terminator.
bool FilterInSet(const char* name, int count, const TapFilter* filters) {
    for (int i = 0; i < count; ++i) {
        if (std::strncmp(filters[i].name, name, sizeof filters[i].name) == 0) return true;
    }
    return false;
}

// The first text of the export that the script cannot carry: its kind and
// the record's name in kind/name, or false when every text is carried.
struct Refusal {
    // Null means nothing was refused, and ExportInTransaction tests exactly this after both
    // checks. It points at a string literal of the caller and is not freed.
    const char* kind = nullptr;
    char name[TAP_NAME_SIZE] = "";
};

// Takes the field as an array so that its real size goes along and an unterminated text is not
// read past its end.
template <size_t N>
bool Carried(const char (&text)[N]) {
    return cliExportTextIsCarried(text, N) != 0;
}

// Fills in the refusal and returns true in every case, so that a check can return the call itself
// as its own "found" result.
template <size_t N>
bool Refuse(Refusal* refusal, const char* kind, const char (&name)[N]) {
    refusal->kind = kind;
    const std::string_view view = Field(name);
    size_t n = 0;
    // The name shown in the log keeps only printable characters.
    for (char c : view) {
        // Stops one byte short of the array, which leaves room for the terminator written after
        // the loop.
        if (n + 1 >= sizeof refusal->name) break;
        // A double quote, a control character or a byte above 126 becomes a question mark: a"b is
        // shown as a?b. Bytes from 128 up fail one of the two range tests whether char is signed
        // or not.
        refusal->name[n++] = (c >= 32 && c < 127 && c != '"') ? c : '?';
    }
    refusal->name[n] = '\0';
    return true;
}

// Checks the texts in a fixed order and stops at the first one that cannot be written. It must
// cover each stored text that the Write functions put into the script, with the same limits on
// ports and connections, so a new text in the output needs a check here. For an expression or
// description the refusal carries the name of the record, and the kind tells which of its texts is
// meant.
bool FindUncarried(const TapLayout& layout, int portCount, const ExportSets& sets, Refusal* refusal) {
    // The layout name is also written without quotes in a comment line of the header. A newline in
    // it would end that comment and start a line of its own, which the refusal of control
    // characters rules out.
    if (!Carried(layout.name)) return Refuse(refusal, "layout name", layout.name);
    if (!Carried(layout.description)) return Refuse(refusal, "description of layout", layout.name);
    for (int i = 0; i < sets.filterCount; ++i) {
        const TapFilter& f = sets.filters[i];
        if (!Carried(f.name)) return Refuse(refusal, "filter name", f.name);
        if (!Carried(f.expression)) return Refuse(refusal, "expression of filter", f.name);
        if (!Carried(f.description)) return Refuse(refusal, "description of filter", f.name);
    }
    for (int i = 0; i < sets.ruleCount; ++i) {
        const TapRule& r = sets.rules[i];
        if (!Carried(r.name)) return Refuse(refusal, "rule name", r.name);
        if (!Carried(r.expression)) return Refuse(refusal, "expression of rule", r.name);
        if (!Carried(r.description)) return Refuse(refusal, "description of rule", r.name);
    }
    for (int port = 0; port < portCount; ++port) {
        if (!Carried(layout.ports[port].name)) return Refuse(refusal, "port name", layout.ports[port].name);
    }
    // The stored count may be larger than the array of connections, so it is cut to the array
    // before it is used as a loop bound. The other loops over connections do the same and must
    // agree with this one.
    const int count = layout.processorCount > TAP_LAYOUT_MAX_PROCESSORS ? TAP_LAYOUT_MAX_PROCESSORS
                                                                        : layout.processorCount;
    for (int i = 0; i < count; ++i) {
        if (!Carried(layout.processors[i].name)) return Refuse(refusal, "connection name", layout.processors[i].name);
    }
    return false;
}

// A connection name that more than one connection has: the script's lines
// address connections by name, and the import refuses a second connection
// of a name. Unnamed connections are addressed by number.
bool FindDuplicateConnection(const TapLayout& layout, Refusal* refusal) {
    const int count = layout.processorCount > TAP_LAYOUT_MAX_PROCESSORS ? TAP_LAYOUT_MAX_PROCESSORS
                                                                        : layout.processorCount;
    // Compares each pair once, starting j after i. With the names a, b, a the pair of the first
    // and third connection is found at i = 0, j = 2, and the refusal names a.
    for (int i = 0; i < count; ++i) {
        const std::string_view name = Field(layout.processors[i].name);
        // Without this skip, two unnamed connections would count as sharing a name and refuse the
        // export.
        if (name.empty()) continue;
        for (int j = i + 1; j < count; ++j) {
            if (Field(layout.processors[j].name) == name)
                return Refuse(refusal, "connection name", layout.processors[i].name);
        }
    }
    return false;
}

// The formats used here start their lines with a hash sign, which cliImportAddLine skips, so the
// header has no effect when the script is read back.
void WriteHeader(FILE* out, const TapLayout& layout) {
    char date[80] = "";
    const time_t now = std::time(nullptr);
    struct tm local {};
    // If the time cannot be converted, date stays empty and the export goes on with a blank date.
    if (localtime_r(&now, &local) != nullptr) std::strftime(date, sizeof date, msg::kScriptDateFormat, &local);
    const std::string_view name = Field(layout.name);
    std::fputs(msg::kScriptHeader, out);
    std::fprintf(out, "# %s\n", msg::kScriptMaker);
    std::fprintf(out, "# Product Name: %s\n", KELSH_PRODUCT_NAME);
    std::fprintf(out, "# System Version: %s\n", g_szTapVersion);
    std::fprintf(out, "# CLI Command Version: %s\n", msg::kScriptCliVersion);
    std::fprintf(out, "# Layout: %.*s\n", static_cast<int>(name.size()), name.data());
    std::fprintf(out, "# Export date: %s\n#\n", date);
}

// The create line has to come first: the modify lines after it name no layout and act on the one
// that was just created.
void WriteLayoutLines(FILE* out, const TapLayout& layout) {
    // QUOTED gives four arguments, one for each %c and two for %.*s, and evaluates its operand
    // twice. Field only measures the text, so the repetition has no side effect.
    std::fprintf(out, "layout create %c%.*s%c\n", QUOTED(Field(layout.name)));
    const std::string_view description = Field(layout.description);
    if (!description.empty()) std::fprintf(out, "modify layout desc %c%.*s%c\n", QUOTED(description));
    static const struct {
        uint8_t bit;
        const char* word;
    } kDedup[] = {{TAP_DEDUP_IGNORE_TTL, "ignore-ttl"},
                  {TAP_DEDUP_IGNORE_MAC, "ignore-mac"},
                  {TAP_DEDUP_IGNORE_VLAN_MPLS, "ignore-vlan"},
                  {TAP_DEDUP_IGNORE_TOS_TC, "ignore-tos"},
                  {TAP_DEDUP_IGNORE_IP, "ignore-ip"}};
    // Only set bits get a line. A clear bit leaves no trace, so the script counts on a new layout
    // starting with it clear. A further bit needs a row in the table and its command in
    // cliImportIsScriptCommand.
    for (const auto& d : kDedup) {
        if (layout.dedupIgnore & d.bit) std::fprintf(out, "modify layout dedup %s %s\n", d.word, "enable");
    }
}

// The arguments go by position: the name is word 3 of the line and the expression word 4, and
// cliImportRenameFilterLine finds them by these numbers. The description comes last, so leaving it
// out when empty moves nothing else.
void WriteFilterLine(FILE* out, const TapFilter& filter) {
    std::fprintf(out, "create filter %c%.*s%c %c%.*s%c ", QUOTED(Field(filter.name)), QUOTED(Field(filter.expression)));
    const std::string_view description = Field(filter.description);
    if (!description.empty()) std::fprintf(out, "%c%.*s%c ", QUOTED(description));
    std::fputs("\n", out);
}

// Past the name the arguments are key=value pairs. The import relies on the name being word 3 and
// on the expression standing behind "value=". Flags that are off are left out, so the parser's
// defaults must mean off for them.
void WriteRuleLine(FILE* out, const TapRule& rule) {
    const TapRuleOptions& o = rule.options;
    std::fprintf(out, "create rule %c%.*s%c value=%c%.*s%c ", QUOTED(Field(rule.name)), QUOTED(Field(rule.expression)));
    const std::string_view description = Field(rule.description);
    if (!description.empty()) std::fprintf(out, "desc=%c%.*s%c ", QUOTED(description));
    if (o.flags & TAP_RULE_OPTION_LOAD_BALANCE) std::fprintf(out, "%s=%s ", "balance", "enable");
    // The low two bits of loadBalanceByte are the balance type, the upper six the conversation
    // types. A byte of 0x0D gives type 1 (0x0D & 3) and conversation bits 3 (0x0D >> 2).
    std::fprintf(out, "%s=%s ", "balance-type", IdStrGetText(&gIdStr_LoadBalanceType, o.loadBalanceByte & 0x03u));
    const uint8_t conversations = static_cast<uint8_t>(o.loadBalanceByte >> 2);
    // An empty set of conversation types gets no argument at all. SameScriptRuleContent in the
    // import allows for that when it compares a saved rule with its line.
    if (conversations != 0) {
        char names[64];
        cliUtil_FormatConversationTypes(conversations, names, sizeof names);
        std::fprintf(out, "%s=%s ", "conversation-type", names);
    }
    if (o.flags & TAP_RULE_OPTION_TIMESTAMP) std::fprintf(out, "%s=%s ", "trailer", "enable");
    // Written in both states and whether or not the timestamp flag is set, with type 0 as enable
    // and any other value as disable.
    std::fprintf(out, "trailer-uplink=%s ", o.timestampType == 0 ? "enable" : "disable");
    if (o.flags & TAP_RULE_OPTION_DEDUPLICATE) std::fputs("dedup=enable ", out);
    if (o.flags & TAP_RULE_OPTION_TRIM) std::fprintf(out, "%s=%s ", "trim", "enable");
    // The length does not depend on the trim flag, so a rule with trimming off still carries its
    // stored length.
    if (o.trimLength != 0) std::fprintf(out, "trimlen=%u ", static_cast<unsigned>(o.trimLength));
    std::fputs("\n", out);
}

// Names take one line per port, numbered from 1. The other settings are grouped: one line for each
// value, with the list of the ports that have it.
void WritePortLines(FILE* out, const TapLayout& layout, int portCount, int blockSize) {
    for (int port = 0; port < portCount; ++port) {
        const std::string_view name = Field(layout.ports[port].name);
        if (!name.empty()) std::fprintf(out, "modify port name %d %c%.*s%c\n", port + 1, QUOTED(name));
    }
    // Bit n of the mask stands for ports[n]. The 64-bit one is needed because shifting a plain int
    // fails for the higher ports, and portCount must not exceed 64.
    auto maskOf = [&](auto test) {
        uint64_t mask = 0;
        for (int port = 0; port < portCount; ++port) {
            if (test(layout.ports[port])) mask |= uint64_t{1} << port;
        }
        return mask;
    };
    auto writeList = [out](uint64_t mask, const char* format) {
        // A value that no port has gets no line, since a command with an empty port list would be
        // malformed.
        if (mask == 0) return;
        char list[kPortListSize];
        cliUtil_FormatPortList(mask, list, sizeof list, "");
        // The format is a parameter, so each one passed in must hold exactly one %s and nothing
        // else to fill.
        std::fprintf(out, format, list);
    };
    // Both states are written rather than only the set one, so the script does not depend on what
    // a new layout starts with. With four ports and the flag on the first and third, the masks are
    // 0x5 for enable and 0xA for disable.
    writeList(maskOf([](const TapLayoutPort& p) { return (p.flags & TAP_PORT_FLAG_AUTONEG) != 0; }),
              "modify port auto-negotiate %s enable\n");
    writeList(maskOf([](const TapLayoutPort& p) { return (p.flags & TAP_PORT_FLAG_AUTONEG) == 0; }),
              "modify port auto-negotiate %s disable\n");
    writeList(maskOf([](const TapLayoutPort& p) { return (p.flags & TAP_PORT_FLAG_UPLINK) != 0; }),
              "modify port uplink %s yes\n");
    writeList(maskOf([](const TapLayoutPort& p) { return (p.flags & TAP_PORT_FLAG_UPLINK) == 0; }),
              "modify port uplink %s no\n");
    // Zero in the type bits means network, and any other value is written as tool.
    writeList(maskOf([](const TapLayoutPort& p) { return (p.flags & TAP_PORT_FLAG_TYPE_MASK) == 0; }),
              "modify port type %s network\n");
    writeList(maskOf([](const TapLayoutPort& p) { return (p.flags & TAP_PORT_FLAG_TYPE_MASK) != 0; }),
              "modify port type %s tool\n");
    // This loop does not use writeList, because the mask is changed between the empty test and the
    // formatting and the line needs the speed text as a second argument. The empty test comes
    // first, so a speed that no port has gets no line.
    for (uint8_t speed = 0; speed <= 3; ++speed) {
        uint64_t mask = maskOf([speed](const TapLayoutPort& p) { return p.speed == speed; });
        if (mask == 0) continue;
        cliUtil_ExpandToPortBlocks(blockSize, &mask);
        char list[kPortListSize];
        cliUtil_FormatPortList(mask, list, sizeof list, "");
        std::fprintf(out, "modify port speed %s %s\n", list, IdStrGetText(&gIdStr_LayoutPortSpeed, speed));
    }
}

// 0, or 4 when a connection's rule is not in the set (the lines before it
// are written).
int WriteConnectionLines(FILE* out, const TapLayout& layout, const ExportSets& sets) {
    const int count = layout.processorCount > TAP_LAYOUT_MAX_PROCESSORS ? TAP_LAYOUT_MAX_PROCESSORS
                                                                        : layout.processorCount;
    for (int i = 0; i < count; ++i) {
        const TapLayoutProcessor& p = layout.processors[i];
        char in[kPortListSize];
        char outList[kPortListSize];
        cliUtil_FormatPortList(p.portsSelectIn, in, sizeof in, "0");
        cliUtil_FormatPortList(p.portsSelectOut, outList, sizeof outList, "0");
        // A connection without a rule keeps the 0 here. The rule is word 6 of the create line,
        // where cliImportRenameConnectionRule looks for it, so the place must be filled.
        char rule[42] = "0";
        if (p.ruleId != 0) {
            int found = -1;
            for (int r = 0; r < sets.ruleCount && found < 0; ++r) {
                if (sets.rules[r].id == p.ruleId) found = r;
            }
            // cliExportCollectRules walks the same connections and has already stopped the export
            // for a rule it could not load, so this guards against a set that does not belong to
            // the layout.
            if (found < 0) return LAYOUT_SCRIPT_MISSING_RECORD;
            std::snprintf(rule, sizeof rule, "%c%.*s%c", QUOTED(Field(sets.rules[found].name)));
        }
        const std::string_view name = Field(p.name);
        std::fprintf(out, "create connection %c%.*s%c %s %s %s\n", QUOTED(name), in, outList, rule);
        // The create line has no argument for the state, so a disabled connection needs a second
        // line. An enabled one gets none and relies on connections being created enabled.
        if ((p.idWord & TAP_PROCESSOR_ENABLED) == 0) {
            // An unnamed connection is addressed by its place, counted from 1: the third one (i =
            // 2) gives "state 3". This matches only because the create lines are written in the
            // stored order.
            if (!name.empty())
                std::fprintf(out, "modify connection state %c%.*s%c %s\n", QUOTED(name), "disable");
            else
                std::fprintf(out, "modify connection state %u %s\n", static_cast<unsigned>(i + 1), "disable");
        }
    }
    return LAYOUT_SCRIPT_OK;
}

// A text that begins with a digit is read as an id, anything else as a name.
bool LoadExportedLayout(const char* text, TapLayout* layout) {
    if (text[0] >= '0' && text[0] <= '9') {
        char* end = nullptr;
        const unsigned long id = std::strtoul(text, &end, 10);
        // Where unsigned long has 64 bits, the cast below would drop the upper half and load
        // another layout: 4294967297 would become id 1.
        if (id > UINT32_MAX) return false;
        return LoadTapLayout(static_cast<uint32_t>(id), layout) != 0;
    }
    return LoadTapLayoutByName(text, layout) != 0;
}

// Collects all records first, then checks them, and writes only after that, so a missing record or
// a refused text leaves the output untouched. The caller must hold the layout transaction open
// while this runs.
int ExportInTransaction(const char* text, FILE* out, const TapCapabilities& caps) {
    auto layout = std::make_unique<TapLayout>();
    std::memset(layout.get(), 0, sizeof *layout);
    if (!LoadExportedLayout(text, layout.get())) return LAYOUT_SCRIPT_NO_LAYOUT;
    // calloc gives both counts their zero start, and the unique_ptr releases the sets on each of
    // the early returns below.
    std::unique_ptr<ExportSets, FreeSets> sets(static_cast<ExportSets*>(std::calloc(1, sizeof(ExportSets))));
    if (!sets) return LAYOUT_SCRIPT_RESOURCES;
    int result = cliExportCollectRules(layout.get(), &sets->ruleCount, sets->rules);
    if (result != LAYOUT_SCRIPT_OK) return result;
    result = cliExportCollectFilters(sets->ruleCount, sets->rules, &sets->filterCount, sets->filters);
    if (result != LAYOUT_SCRIPT_OK) return result;
    const int portCount = caps.portCount > TAP_LAYOUT_PORTS ? TAP_LAYOUT_PORTS : caps.portCount;
    Refusal refusal;
    if (FindUncarried(*layout, portCount, *sets, &refusal))
        std::snprintf(g_szRefusal, sizeof g_szRefusal, msg::kExportNotCarried, refusal.kind, refusal.name);
    else if (FindDuplicateConnection(*layout, &refusal))
        std::snprintf(g_szRefusal, sizeof g_szRefusal, msg::kExportDuplicateConnection, refusal.name);
    if (refusal.kind != nullptr) {
        // The text goes through "%s" because a stored name may contain a percent sign, which
        // Refuse leaves in.
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "%s", g_szRefusal);
        return LAYOUT_SCRIPT_SYNTAX;
    }

    WriteHeader(out, *layout);
    WriteLayoutLines(out, *layout);
    // A filter has to exist before a line that references it. The collection holds them the other
    // way round, the referencing filter first: if f1 references f2 the set is f1, f2, and the
    // passes write f2 and then f1.
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < sets->filterCount; ++i) {
            const bool nested = HasFilterVariable(sets->filters[i].expression) != 0;
            if (nested == (pass == 1)) WriteFilterLine(out, sets->filters[i]);
        }
    }
    // Rules come after the filters their expressions name and before the connections that name the
    // rules.
    for (int i = 0; i < sets->ruleCount; ++i) WriteRuleLine(out, sets->rules[i]);
    WritePortLines(out, *layout, portCount, caps.portBlockSize);
    result = WriteConnectionLines(out, *layout, *sets);
    if (result != LAYOUT_SCRIPT_OK) return result;
    // The earlier prints are not checked one by one. The stream remembers a failed write, so
    // ferror after the flush catches them here. The save line is last, so a script that stops
    // earlier does not save its layout.
    if (std::fputs("layout save\n", out) < 0 || std::fflush(out) != 0 || std::ferror(out)) return LAYOUT_SCRIPT_IO_ERROR;
    return LAYOUT_SCRIPT_OK;
}

}  // namespace

// Returns 1 when the text can stand between double quotes in one script line. In a\"b the
// backslash sets escaped and the quote passes; in a\\"b the second backslash clears it again and
// the quote refuses the text. A null text counts as carried.
int cliExportTextIsCarried(const char* text, size_t size) {
    if (text == nullptr) return 1;
    const size_t length = strnlen(text, size);
    // The same reading as the shell's tokenizer: a double quote after an odd
    // run of backslashes is escaped and stays part of the text.
    bool escaped = false;
    for (size_t i = 0; i < length; ++i) {
        // Read as unsigned so that bytes from 128 up are not negative and taken for control
        // characters.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 32 || c == 127) return 0;
        if (c == '"') {
            if (!escaped) return 0;
            escaped = false;
        } else {
            escaped = c == '\\' && !escaped;
        }
    }
    // A backslash before the closing quote would escape it.
    return length == 0 || text[length - 1] != '\\';
}

// Gathers each rule once, in the order of first use: connections with the rules 5, 7, 0, 5 give 5
// and 7. The rules array must have room for LAYOUT_SCRIPT_MAX_RULES entries.
int cliExportCollectRules(const TapLayout* layout, int* ruleCount, TapRule* rules) {
    if (layout == nullptr || ruleCount == nullptr || rules == nullptr) return LAYOUT_SCRIPT_USAGE;
    *ruleCount = 0;
    const int count = layout->processorCount > TAP_LAYOUT_MAX_PROCESSORS ? TAP_LAYOUT_MAX_PROCESSORS
                                                                         : layout->processorCount;
    for (int i = 0; i < count; ++i) {
        const uint16_t id = layout->processors[i].ruleId;
        if (id == 0) continue;
        bool known = false;
        for (int r = 0; r < *ruleCount && !known; ++r) known = rules[r].id == id;
        if (known) continue;
        // Tested before the load, which writes straight into the next slot. The count goes up only
        // after the load succeeded, so a failed one is not counted.
        if (*ruleCount >= LAYOUT_SCRIPT_MAX_RULES) return LAYOUT_SCRIPT_TOO_MANY_RULES;
        if (!LoadTapRule(id, &rules[*ruleCount], nullptr)) return LAYOUT_SCRIPT_MISSING_RECORD;
        ++*ruleCount;
    }
    return LAYOUT_SCRIPT_OK;
}

// Adds the filters that one expression references to the set, skipping those already in it. With
// firstLevel set, a newly added filter may hold references of its own; without it such a filter
// ends the export.
int cliExportCollectFilterRefs(const char* expression, int* filterCount, TapFilter* filters, int firstLevel) {
    if (expression == nullptr || filterCount == nullptr || filters == nullptr) return LAYOUT_SCRIPT_USAGE;
    uint32_t start = 0;
    char name[TAP_NAME_SIZE];
    uint32_t position = 0;
    uint32_t length = 0;
    while (GetFilterVarName(expression, start, -1, name, &position, &length)) {
        // The search goes on behind the reference just found. Without this step the loop would
        // find the same one forever.
        start = position + length;
        if (FilterInSet(name, *filterCount, filters)) continue;
        if (*filterCount >= LAYOUT_SCRIPT_MAX_FILTERS) return LAYOUT_SCRIPT_TOO_MANY_FILTERS;
        uint32_t id = 0;
        TapFilter& slot = filters[*filterCount];
        if (!FilterNameToID(name, &id) || !LoadTapFilter(id, &slot, nullptr)) return LAYOUT_SCRIPT_MISSING_RECORD;
        ++*filterCount;
        // References nest at most two filters deep.
        if (!firstLevel && HasFilterVariable(slot.expression)) return LAYOUT_SCRIPT_MISSING_RECORD;
    }
    return LAYOUT_SCRIPT_OK;
}

// Works in two rounds: first the filters named by the rules, then those named by the filters of
// the first round.
int cliExportCollectFilters(int ruleCount, const TapRule* rules, int* filterCount, TapFilter* filters) {
    if (rules == nullptr || filterCount == nullptr || filters == nullptr) return LAYOUT_SCRIPT_USAGE;
    *filterCount = 0;
    for (int i = 0; i < ruleCount; ++i) {
        const int result = cliExportCollectFilterRefs(rules[i].expression, filterCount, filters, 1);
        if (result != LAYOUT_SCRIPT_OK) return result;
    }
    // The second round appends to the array it walks, so its bound is fixed beforehand and the
    // filters it adds are not expanded in turn.
    const int firstLevel = *filterCount;
    for (int i = 0; i < firstLevel; ++i) {
        char expression[TAP_EXPRESSION_SIZE];
        cliUtil_StrCopy(expression, filters[i].expression, sizeof expression);
        const int result = cliExportCollectFilterRefs(expression, filterCount, filters, 0);
        if (result != LAYOUT_SCRIPT_OK) return result;
    }
    return LAYOUT_SCRIPT_OK;
}

// The layout may be given by id or by name. The stream stays the caller's to close, and on an
// error it may already hold part of the script when a connection line failed.
int cliExportLayout(const char* layout, FILE* out) {
    if (layout == nullptr || out == nullptr) return LAYOUT_SCRIPT_USAGE;
    TapCapabilities caps;
    if (!GetTapCapabilities(&g_tavix, &caps)) return LAYOUT_SCRIPT_RESOURCES;
    kelsh::LayoutTransaction transaction;
    if (!transaction.open()) return LAYOUT_SCRIPT_RESOURCES;
    return ExportInTransaction(layout, out, caps);
}

int cliExportLayoutToFile(const char* layout, const char* fileName) {
    if (layout == nullptr || fileName == nullptr || fileName[0] == '\0') return LAYOUT_SCRIPT_USAGE;
    // A file of our own: never an existing file, never through a symbolic
    // link planted at the path, readable by its owner alone.
    const int fd = open(fileName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        // errno is saved at once, because the calls that follow may change it.
        const int error = errno;
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, msg::kExportFileOpen, fileName, error, std::strerror(error));
        return LAYOUT_SCRIPT_FILE_ERROR;
    }
    FILE* out = fdopen(fd, "w");
    if (out == nullptr) {
        // fdopen takes over the descriptor only when it succeeds, so here it still has to be
        // closed, and the empty file just created is removed.
        close(fd);
        unlink(fileName);
        return LAYOUT_SCRIPT_FILE_ERROR;
    }
    int result = cliExportLayout(layout, out);
    // Closing writes out what is still buffered and can fail, for example on a full disk. An
    // earlier error is kept, since it tells more about the cause.
    if (std::fclose(out) != 0 && result == LAYOUT_SCRIPT_OK) result = LAYOUT_SCRIPT_IO_ERROR;
    // No partial script stays behind. The file was created by this call, which O_EXCL ensures, so
    // an older file is not what gets removed.
    if (result != LAYOUT_SCRIPT_OK) unlink(fileName);
    return result;
}

int cmd_layout_export(PCLIStruct cli, const CmdDef*, int argc, char** argv, char* errText, int errSize) {
    if (argc >= 2) {
        cliFormatArgCountError(errText, errSize, 1, argc, argv);
        return CLI_ERR_ARGUMENTS;
    }
    char name[TAP_NAME_SIZE];
    if (argc == 1) {
        char* value = nullptr;
        if (!cliUtil_GetValueArg(argc, argv, 0, &value, "LayoutName", errText, errSize)) return CLI_ERR_ARGUMENTS;
        cliUtil_StrCopy(name, value, sizeof name);
    } else {
        // The export reads the saved layout, so with unsaved changes the script would differ from
        // what the session shows. A layout given by name is exported as saved without this test.
        if (g_bLayoutModified) {
            std::snprintf(errText, static_cast<size_t>(errSize), "%s", msg::kExportNotSaved);
            return CLI_ERR_ARGUMENTS;
        }
        cliUtil_StrCopy(name, g_ActiveLayout.name, sizeof name);
    }
    if (name[0] == '\0') return CLI_ERR_ARGUMENTS;
    // Saved layout names start with a letter: from here a number is a name.
    if (!LayoutExistsByName(name)) {
        std::snprintf(errText, static_cast<size_t>(errSize), msg::kExportNoLayout, name);
        return CLI_ERR_ARGUMENTS;
    }
    const int result = cliExportLayout(name, cli->out);
    // Flushed on failure too, since lines may have been written before the error.
    std::fflush(cli->out);
    if (result != LAYOUT_SCRIPT_OK) {
        // Only this result comes with a fresh text in g_szRefusal. After any other error it could
        // still hold the reason of an earlier export.
        if (result == LAYOUT_SCRIPT_SYNTAX) cliPrintfErr(cli, "%s\n", g_szRefusal);
        std::snprintf(errText, static_cast<size_t>(errSize), msg::kExportError, name);
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_USER, "%s", errText);
        return CLI_ERR_COMMAND;
    }
    return CLI_OK;
}
