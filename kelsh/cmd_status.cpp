// cmd_status.cpp - the status commands: the alert and fault listings, the
// port status and cumulative counters table, and clearing alerts and
// counters. The counters are copied out of the daemon's shared segment in one
// short open and close; the table is then printed from the copy, measured in
// a first walk and printed in a second, with nothing allocated.
#include <cstdio>
#include <cstring>

#include "cli_layout.h"
#include "kelsh_status.h"
#include "kelsh_messages.h"

namespace msg = kelsh::msg;

// Index 0 is "k", not an empty prefix, because cliFormatCount takes the entry for the number of
// divisions done and still divides by 1000 once more when it prints.
const char* const g_pszSIUnitsArray[] = {"k", "M", "G", "T", "P", "E", "Z", "Y"};
const int g_nSIUnitsArrayNum = static_cast<int>(sizeof g_pszSIUnitsArray / sizeof g_pszSIUnitsArray[0]);

namespace {

// Must match the number of Field values, since it bounds every walk over the fields in ShapeOf.
constexpr int kFieldCount = 10;
constexpr int kMaxColumns = 40;  // the heading column and at most 39 others
constexpr int kCellSize = 80;
constexpr int kArgCopySize = 80;

// Each value is at once a row or column index, a bit position in fieldMask and the id looked up in
// gIdStr_PortCountsFields. They must stay contiguous from 0, and a new field also needs a higher
// kFieldCount, a name in that table and a case in cliFormatPortCountsCell.
enum Field {
    kFieldType = 0,
    kFieldStatus,
    kFieldPkts,
    kFieldBytes,
    kFieldBits,
    kFieldUtil,
    kFieldDropPkts,
    kFieldDropBytes,
    kFieldDropBits,
    kFieldErrors,
};

bool NoArguments(int argc, char** argv, char* errText, int errSize) {
    if (argc == 0) return true;
    cliFormatArgCountError(errText, errSize, 0, argc, argv);
    return false;
}

// The low three bits of mode mark a tool port when any of them is set; the bits from 4 up hold the
// speed id. A mode of 0x21 is thus a tool port with speed id 2.
bool IsToolState(const TapPortState& state) { return (state.mode & 0x07) != 0; }
// The counters carry their own kind, tested apart from the port state, because it decides how the
// errors member of the same record is to be read.
bool IsToolCounts(const PhyPortCumulative& counts) { return (counts.kind & 0x07) != 0; }

// The decimal digits of value: a refresh count of at most max.
bool ParseBoundedDecimal(const char* text, uint32_t max, uint32_t* value) {
    if (!cliUtil_IsNumber(text)) return false;
    uint64_t v = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') continue;  // the blanks cliUtil_IsNumber lets round the digits
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        // Checking after each digit keeps v at or below the 32-bit max before the next
        // multiplication, so the 64-bit value cannot overflow however long the text is. With max
        // 100, "250" goes 2, 25, 250 and is refused, leaving *value untouched.
        if (v > max) return false;
    }
    *value = static_cast<uint32_t>(v);
    return true;
}

// The one plain-value argument of the clear commands: fetched first, then
// the count checked, as the other one-value commands do.
bool GetSingleValue(int argc, char** argv, const char* parameter, char** value, char* errText, int errSize) {
    // A missing value is reported by the fetch itself, so the count check below only has to catch
    // extra arguments.
    if (!cliUtil_GetValueArg(argc, argv, 0, value, parameter, errText, errSize)) return false;
    if (argc > 1) {
        cliFormatArgCountError(errText, errSize, 1, argc, argv);
        return false;
    }
    return true;
}

// Which rows and columns a view walks: ports or fields.
struct TableShape {
    int rowCount;     // ports or fields
    int columnCount;  // fields or ports
    uint64_t rowMask;
    uint64_t columnMask;
};

// Row and list views walk ports as rows and fields as columns; the column view swaps both the
// counts and the masks. The loops in PrintGrid can then stay the same for either layout.
TableShape ShapeOf(int view, int portCount, uint64_t portMask, uint64_t fieldMask) {
    if (view == CLI_VIEW_COLUMN) return {kFieldCount, portCount, fieldMask, portMask};
    return {portCount, kFieldCount, portMask, fieldMask};
}

// The range test comes before the shift because shifting a 64-bit value by 64 or more, or by a
// negative amount, is undefined. With mask 0x5, indexes 0 and 2 are selected.
bool Selected(uint64_t mask, int index) { return index >= 0 && index < 64 && (mask & (uint64_t{1} << index)); }

void PrintRule(PCLIStruct cli, int width) {
    char rule[kCellSize + 1];
    // The rule is cut to the buffer, leaving its last byte for the terminator.
    const int n = width < kCellSize ? width : kCellSize;
    std::memset(rule, '-', static_cast<size_t>(n));
    rule[n] = '\0';
    cliPrintf(cli, "%s ", rule);
}

// Row and column views: pass 0 measures every column, pass 1 prints.
void PrintGrid(PCLIStruct cli, const PhyPortCumulative* cumulative, const TapPortState* states, int view, int style,
               const TableShape& shape, int* widths) {
    char cell[kCellSize];
    // Both passes format the same cells from the same copied counters, so the widths measured in
    // pass 0 still fit in pass 1. The widths array must be all zero on entry, as it only ever
    // grows.
    for (int pass = 0; pass < 2; ++pass) {
        // Index -1 stands for the heading row here and for the heading column in the inner loop;
        // neither is subject to the masks.
        for (int r = -1; r < shape.rowCount; ++r) {
            if (r >= 0 && !Selected(shape.rowMask, r)) continue;
            for (int c = -1; c < shape.columnCount; ++c) {
                if (c >= 0 && !Selected(shape.columnMask, c)) continue;
                cliFormatPortCountsCell(r, c, cumulative, states, style, view, cell, sizeof cell);
                const int length = static_cast<int>(std::strlen(cell));
                if (pass == 0) {
                    // Widths are stored one place up, so slot 0 belongs to the heading column and
                    // column c uses slot c + 1, even when unselected columns leave gaps.
                    if (length > widths[c + 1]) widths[c + 1] = length;
                } else if (c == -1) {
                    // Headings are aligned left and the other cells right, so that digits line up
                    // by place.
                    cliPrintf(cli, "%-*s ", widths[0], cell);
                } else {
                    cliPrintf(cli, "%*s ", widths[c + 1], cell);
                }
            }
            if (pass == 0) continue;
            cliPrintf(cli, "\n");
            if (r == -1) {
                for (int c = -1; c < shape.columnCount; ++c) {
                    // The columns skipped here must be the same as those skipped above, or the
                    // rules would no longer stand under their headings.
                    if (c == -1 || Selected(shape.columnMask, c)) PrintRule(cli, widths[c + 1]);
                }
                cliPrintf(cli, "\n");
            }
        }
    }
}

// List view: one block per port, its fields as lines.
void PrintList(PCLIStruct cli, const PhyPortCumulative* cumulative, const TapPortState* states, int style,
               const TableShape& shape, int* widths) {
    char label[kCellSize];
    char value[kCellSize];
    // The value column starts at the width of its heading, which is printed directly rather than
    // through the cell formatter and so is not measured in pass 0.
    widths[1] = static_cast<int>(std::strlen(msg::kCornerColumn));
    for (int pass = 0; pass < 2; ++pass) {
        for (int port = 0; port < shape.rowCount; ++port) {
            if (!Selected(shape.rowMask, port)) continue;
            cliFormatPortCountsCell(port, -1, cumulative, states, style, CLI_VIEW_LIST, label, sizeof label);
            if (pass == 0) {
                const int length = static_cast<int>(std::strlen(label));
                if (length > widths[0]) widths[0] = length;
            } else {
                // Only two widths are used in this view, shared by all port blocks: slot 0 covers
                // port labels and field names, slot 1 covers the values.
                cliPrintf(cli, "%-*s %*s\n", widths[0], label, widths[1], msg::kCornerColumn);
                PrintRule(cli, widths[0]);
                PrintRule(cli, widths[1]);
                cliPrintf(cli, "\n");
            }
            for (int field = 0; field < shape.columnCount; ++field) {
                if (!Selected(shape.columnMask, field)) continue;
                // Row -1 asks for the field's name, while the port row in the next call asks for
                // its value.
                cliFormatPortCountsCell(-1, field, cumulative, states, style, CLI_VIEW_LIST, label, sizeof label);
                cliFormatPortCountsCell(port, field, cumulative, states, style, CLI_VIEW_LIST, value, sizeof value);
                if (pass == 0) {
                    const int nameLength = static_cast<int>(std::strlen(label));
                    const int valueLength = static_cast<int>(std::strlen(value));
                    if (nameLength > widths[0]) widths[0] = nameLength;
                    if (valueLength > widths[1]) widths[1] = valueLength;
                } else {
                    cliPrintf(cli, "%-*s %*s\n", widths[0], label, widths[1], value);
                }
            }
            if (pass == 1) cliPrintf(cli, "\n");
        }
    }
}

}  // namespace

// ---- Cell formatting ----

void cliFormatCount(uint64_t value, int style, char* text, size_t size) {
    // Four bytes are the least that can hold the "..." mark and a terminator; with less the text
    // is left untouched.
    if (text == nullptr || size < 4) return;
    if (style == CLI_COUNT_PLAIN) {
        std::snprintf(text, size, "%llu", static_cast<unsigned long long>(value));
    } else if (style == CLI_COUNT_THOUSANDS) {
        char digits[kCellSize];
        std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(value));
        const size_t count = std::strlen(digits);
        char grouped[kCellSize * 2];
        size_t length = 0;
        for (size_t i = 0; i < count; ++i) {
            // A comma goes in wherever the digits still to come are a multiple of three, but never
            // in front. For 1234567 that is at i = 1 and i = 4, which gives 1,234,567.
            if (i > 0 && (count - i) % 3 == 0) grouped[length++] = ',';
            grouped[length++] = digits[i];
        }
        grouped[length] = '\0';
        cliUtil_StrCopy(text, grouped, size);
        // A number that was cut must not pass for a smaller one, so its end is overwritten with
        // dots. With size 8 the dots go to offsets 4 to 6, leaving offset 7 for the terminator.
        if (length + 1 > size) std::memcpy(text + size - 4, "...", 3);
    } else if (style == CLI_COUNT_SI) {
        uint64_t v = value;
        int i = 0;
        // The loop stops at six digits or fewer, not three, so that the digits for the decimals
        // are still in v. 1234567 is divided once, leaving v = 1234 and i = 1, and prints as
        // 1.23M.
        while (v > 999999 && i < g_nSIUnitsArrayNum - 1) {
            v /= 1000;
            ++i;
        }
        const char* prefix = g_pszSIUnitsArray[i];
        // Reached only when the value itself is below 1000, since any division leaves at least
        // 1000; this is why no prefix is printed.
        if (v <= 999) {
            std::snprintf(text, size, "%llu", static_cast<unsigned long long>(v));
        } else if (v <= 9999) {
            // The number of decimals falls as the whole part grows, to keep about three digits:
            // 1234 gives 1.23k, 45678 gives 45.7k and 450000 gives 450k.
            std::snprintf(text, size, "%.2f%s", static_cast<double>(v) / 1000.0, prefix);
        } else if (v <= 99999) {
            std::snprintf(text, size, "%.1f%s", static_cast<double>(v) / 1000.0, prefix);
        } else {
            std::snprintf(text, size, "%llu%s", static_cast<unsigned long long>(v / 1000), prefix);
        }
    }
}

void cliFormatPercent(uint64_t value, char* text, size_t size) {
    if (text == nullptr || size < 4) return;
    // The value is in hundredths of a percent: 1234 prints as 12.34%.
    std::snprintf(text, size, "%0.2f%%", static_cast<double>(value) / 100.0);
}

void cliFormatPortSpeedSfp(const TapPortState* states, int port, char* text, size_t size) {
    if (text == nullptr || size == 0) return;
    // The port is not checked here, so the caller must pass a valid index into states;
    // cliFormatPortCountsCell does its range test first.
    const TapPortState& state = states[port];
    // Two bytes of the state are each split in two: the speed id sits above bit 3 of mode and the
    // SFP type in the low four bits of status. The rest of status is the port state, used by
    // cliFormatPortState.
    std::snprintf(text, size, msg::kSpeedSfp, IdStrGetText(&gIdStr_PortSpeedFields, state.mode >> 4),
                  IdStrGetText(&gIdStr_SfpTypeFields, state.status & 0x0F));
}

void cliFormatPortState(const TapPortState* states, int port, char* text, size_t size) {
    if (text == nullptr || size == 0) return;
    cliUtil_StrCopy(text, IdStrGetText(&gIdStr_PortStateFields, states[port].status >> 4), size);
}

void cliFormatPortCountsCell(int row, int column, const PhyPortCumulative* cumulative, const TapPortState* states,
                             int style, int view, char* text, size_t size) {
    if (text == nullptr || size == 0) return;
    // Cleared first so that a port outside the range gives an empty cell rather than what the
    // buffer held before.
    text[0] = '\0';
    // From here on the code thinks in ports and fields; only this step knows that the column view
    // has them the other way round.
    const int port = view == CLI_VIEW_COLUMN ? column : row;
    const int field = view == CLI_VIEW_COLUMN ? row : column;
    if (port == -1 && field == -1) {
        cliUtil_StrCopy(text, view == CLI_VIEW_COLUMN ? msg::kCornerColumn : msg::kCornerRow, size);
        return;
    }
    if (port == -1) {
        cliUtil_StrCopy(text, IdStrGetText(&gIdStr_PortCountsFields, static_cast<uint32_t>(field)), size);
        return;
    }
    // This test must stand before states and cumulative are indexed. The heading index -1 has been
    // dealt with above.
    if (port < 0 || port >= TAVIX_PORT_COUNT) return;
    if (field == -1) {
        // Ports are counted from 0 inside and from 1 on screen, so index 0 is labelled as port 1.
        std::snprintf(text, size, msg::kPortLabel, static_cast<unsigned>(port + 1), IsToolState(states[port]) ? "T" : "N");
        return;
    }
    const PhyPortCumulative& counts = cumulative[port];
    const bool tool = IsToolCounts(counts);
    switch (field) {
        case kFieldType: cliFormatPortSpeedSfp(states, port, text, size); break;
        case kFieldStatus: cliFormatPortState(states, port, text, size); break;
        case kFieldPkts: cliFormatCount(counts.packets, style, text, size); break;
        case kFieldBytes: cliFormatCount(counts.bytes, style, text, size); break;
        case kFieldBits: cliFormatCount(counts.bytes * 8, style, text, size); break;
        case kFieldUtil: cliFormatPercent(counts.utilPct, text, size); break;
        case kFieldDropPkts: cliFormatCount(counts.dropped, style, text, size); break;
        case kFieldDropBytes:
            // The errors member has two meanings: for a tool port it is shown as dropped bytes,
            // and times eight as dropped bits. For other ports it is the error count, so the drop
            // cells read as not counted, and the errors cell does so for tool ports.
            if (tool) cliFormatCount(counts.errors, style, text, size);
            else cliUtil_StrCopy(text, msg::kNotCounted, size);
            break;
        case kFieldDropBits:
            if (tool) cliFormatCount(counts.errors * 8, style, text, size);
            else cliUtil_StrCopy(text, msg::kNotCounted, size);
            break;
        case kFieldErrors:
            if (!tool) cliFormatCount(counts.errors, style, text, size);
            else cliUtil_StrCopy(text, msg::kNotCounted, size);
            break;
        default: cliUtil_StrCopy(text, IdStrGetText(nullptr, 0), size); break;
    }
}

// ---- The table ----

void cliPrintPortCountsTable(PCLIStruct cli, const PhyPortCumulative* cumulative, const TapPortState* states, int view,
                             int style, uint64_t portMask, uint64_t fieldMask) {
    const int portCount = cliUtil_GetPortCount();
    if (portCount == 0) {
        cliPrintfErr(cli, msg::kNoCapabilitiesLine, KELSH_PRODUCT_NAME);
        return;
    }
    const TableShape shape = ShapeOf(view, portCount, portMask, fieldMask);
    int columns = 0;
    for (int c = 0; c < shape.columnCount; ++c) columns += Selected(shape.columnMask, c) ? 1 : 0;
    // Slot c + 1 of widths is written for column c whether or not its neighbours are selected, so
    // the full column count plus the heading has to fit the array.
    if (columns + 1 > kMaxColumns - 1 || shape.columnCount + 1 > kMaxColumns) return;
    int widths[kMaxColumns] = {};
    if (view == CLI_VIEW_LIST) PrintList(cli, cumulative, states, style, shape, widths);
    else PrintGrid(cli, cumulative, states, view, style, shape, widths);
}

// ---- Counters snapshot ----

int cliGetPhyPortCounts(PhyPortCumulative* cumulative, TapPortState* states) {
    // The handle is held just for the copying, and nothing is printed while it is open, so slow
    // terminal output cannot keep it open.
    HWCountsHandle* counts = OpenCurrentHWCounts(&g_tavix);
    if (counts == nullptr) return 0;
    int copied = 0;
    if (const PhyPortCumulative* totals = CurrentPhyPortCumulative(counts)) {
        // Both caller arrays must have room for TAVIX_PORT_COUNT entries, as the full set is
        // copied whatever number of ports is in use.
        std::memcpy(cumulative, totals, sizeof *totals * TAVIX_PORT_COUNT);
        if (const TapPortState* current = CurrentPortState(counts)) {
            std::memcpy(states, current, sizeof *current * TAVIX_PORT_COUNT);
            // Success needs both copies. When only the port states are unavailable, cumulative has
            // already been overwritten although 0 is returned, so a caller must use neither array
            // then.
            copied = 1;
        }
    }
    // Reached on every path once the open has succeeded, whether or not anything was copied.
    CloseHWCounts(counts);
    return copied;
}

void cliClearPhyPortCounts(uint32_t portMask) {
    HWCountsHandle* counts = OpenCurrentHWCounts(&g_tavix);
    if (counts == nullptr) return;
    ClearPhyPortCumulative(counts, portMask);
    CloseHWCounts(counts);
}

// ---- Options of "show port" ----

int cliParseShowPortOptions(int argc, char** argv, int portCount, ShowPortOptions* options, char* errText,
                            int errSize) {
    // The defaults select every port and field, use the row view and print once. They are set
    // before any parsing, so options that are not given keep them.
    options->portMask = 0xFFFFFFFFu;
    options->view = CLI_VIEW_ROW;
    options->fieldMask = ~uint64_t{0};
    options->refreshSeconds = 0;
    int first = 0;
    if (argc > 0 && argv[0] != nullptr) {
        char copy[kArgCopySize];
        // The split gets a copy because argv[0] may turn out to be an id and value pair, in which
        // case the loop below parses it again from the original.
        cliUtil_StrCopy(copy, argv[0], sizeof copy);
        char* id = nullptr;
        char* value = nullptr;
        // A result of 1 is taken as a bare value with no id, which is allowed only in first place
        // and is read as the port list.
        if (cliUtil_SplitIdValue(copy, &id, &value) == 1) {
            if (!cliUtil_ParsePortMask(value, &options->portMask, portCount)) {
                std::snprintf(errText, static_cast<size_t>(errSize), msg::kInvalidPortList, value);
                return 0;
            }
            // The port list has been used up, so the loop must start after it; otherwise it stays
            // at 0 and the first argument is treated as an option.
            first = 1;
        }
    }
    for (int i = first; i < argc; ++i) {
        char* id = nullptr;
        char* value = nullptr;
        if (!cliUtil_GetIdValueArg(argc, argv, i, &id, &value, msg::kPortListParameter, errText, errSize)) return 0;
        if (std::strcmp(id, msg::kOptionView) == 0) {
            if (!cliUtil_LookupIdStrValue(value, &gIdStr_ReportType, &options->view, id, errText, errSize)) return 0;
        } else if (std::strcmp(id, msg::kOptionFields) == 0) {
            if (!IdStrParseBitmask(&gIdStr_PortCountsFields, value, &options->fieldMask)) {
                cliUtil_FormatOptionError(OPTERR_UNSUPPORTED_VALUE, errText, errSize, value, id);
                return 0;
            }
        } else if (std::strcmp(id, msg::kOptionRefresh) == 0) {
            if (!cliUtil_IsNumber(value)) {
                cliUtil_FormatOptionError(OPTERR_UNSUPPORTED_VALUE, errText, errSize, value, id);
                return 0;
            }
            // A refresh longer than an hour is refused: the wait is counted
            // in milliseconds of an int.
            if (!ParseBoundedDecimal(value, CLI_REFRESH_MAX, &options->refreshSeconds)) {
                cliUtil_FormatOptionError(OPTERR_UNSUPPORTED_VALUE_EXPECTING, errText, errSize, value, id,
                                          msg::kRefreshRange);
                return 0;
            }
        } else {
            cliUtil_FormatOptionError(OPTERR_UNSUPPORTED_ID, errText, errSize, id);
            return 0;
        }
    }
    return 1;
}

// ---- Commands ----

int cmd_show_system_alerts(PCLIStruct cli, const CmdDef*, int argc, char** argv, char* errText, int errSize) {
    if (!NoArguments(argc, argv, errText, errSize)) return CLI_ERR_ARGUMENTS;
    cliShowAlerts(cli, 0, nullptr);
    return CLI_OK;
}

int cmd_show_system_faults(PCLIStruct cli, const CmdDef*, int argc, char** argv, char* errText, int errSize) {
    if (!NoArguments(argc, argv, errText, errSize)) return CLI_ERR_ARGUMENTS;
    cliShowFaults(cli);
    return CLI_OK;
}

int cmd_show_port(PCLIStruct cli, const CmdDef*, int argc, char** argv, char* errText, int errSize) {
    const int portCount = cliUtil_GetPortCount();
    if (portCount == 0) {
        std::snprintf(errText, static_cast<size_t>(errSize), msg::kNoCapabilitiesLine, KELSH_PRODUCT_NAME);
        return CLI_ERR_COMMAND;
    }
    ShowPortOptions options;
    if (!cliParseShowPortOptions(argc, argv, portCount, &options, errText, errSize)) return CLI_ERR_ARGUMENTS;
    for (;;) {
        PhyPortCumulative cumulative[TAVIX_PORT_COUNT];
        TapPortState states[TAVIX_PORT_COUNT];
        // The counters are fetched anew on each round, and a failure ends the command even if
        // earlier rounds were printed.
        if (!cliGetPhyPortCounts(cumulative, states)) {
            cliUtil_StrCopy(errText, msg::kNoCounters, static_cast<size_t>(errSize));
            OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "%s", msg::kNoCounters);
            return CLI_ERR_COMMAND;
        }
        // The screen is cleared only when refreshing, and only after the fetch worked, so a failed
        // round leaves the last table visible.
        if (options.refreshSeconds > 0) cliClearScreen(cli);
        cliPrintf(cli, "%s", msg::kPortCountsHead);
        cliPrintPortCountsTable(cli, cumulative, states, static_cast<int>(options.view), CLI_COUNT_SI,
                                options.portMask, options.fieldMask);
        if (options.refreshSeconds == 0) return CLI_OK;
        cliPrintf(cli, "%s", msg::kPressAnyKey);
        const int waited = cliWaitInput(cli, static_cast<int>(options.refreshSeconds), 0);
        cliPrintf(cli, "\n");
        // Only a result of -3 starts another round; any other result of the wait ends the command
        // normally.
        if (waited != -3) return CLI_OK;
    }
}

int cmd_clear_port(PCLIStruct, const CmdDef*, int argc, char** argv, char* errText, int errSize) {
    char* value = nullptr;
    if (!GetSingleValue(argc, argv, msg::kClearPortParameter, &value, errText, errSize)) return CLI_ERR_ARGUMENTS;
    const int portCount = cliUtil_GetPortCount();
    if (portCount == 0) {
        std::snprintf(errText, static_cast<size_t>(errSize), msg::kNoCapabilities, KELSH_PRODUCT_NAME);
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_USER, "%s", errText);
        return CLI_ERR_COMMAND;
    }
    // All bits set is the mask for the word "all"; the comparison comes first, so that word is
    // never handed to the port list parser.
    uint32_t mask = 0xFFFFFFFFu;
    if (std::strcmp(value, msg::kAll) != 0 && !cliUtil_ParsePortMask(value, &mask, portCount)) {
        cliUtil_StrCopy(errText, msg::kBadPortList, static_cast<size_t>(errSize));
        return CLI_ERR_ARGUMENTS;
    }
    cliClearPhyPortCounts(mask);
    return CLI_OK;
}

int cmd_clear_alert(PCLIStruct, const CmdDef*, int argc, char** argv, char* errText, int errSize) {
    char* value = nullptr;
    if (!GetSingleValue(argc, argv, msg::kClearAlertParameter, &value, errText, errSize)) return CLI_ERR_ARGUMENTS;
    int cleared = 0;
    if (std::strcmp(value, msg::kAll) == 0) {
        cleared = ClearAllAlerts();
    } else {
        NumberList list;
        if (!cliUtil_ParseNumberList(value, &list)) {
            cliUtil_StrCopy(errText, msg::kBadAlertList, static_cast<size_t>(errSize));
            return CLI_ERR_ARGUMENTS;
        }
        uint32_t ids[NUMBER_LIST_MAX];
        // The list holds its numbers in its own type, while ClearAlerts takes 32-bit ids, hence
        // the second array, sized for the longest list.
        for (int i = 0; i < list.count; ++i) ids[i] = static_cast<uint32_t>(list.values[i]);
        cleared = ClearAlerts(static_cast<uint32_t>(list.count), ids);
    }
    // Both ways of clearing report through the same flag, so a 0 from either gives the same
    // message and CLI_ERR_COMMAND, whereas a malformed list has already returned as an argument
    // error.
    if (!cleared) {
        cliUtil_StrCopy(errText, msg::kClearAlertsFailed, static_cast<size_t>(errSize));
        return CLI_ERR_COMMAND;
    }
    return CLI_OK;
}
