// rule_printers.cpp - the labelled blocks of saved rules and filters that
// show rules, show filters and show layout print: a word-wrap writer that
// builds a block in a caller's buffer at the terminal width, the rule and
// filter blocks, the filters a rule references, and the layouts that use a
// rule. Texts read from stored records are written with their control
// characters escaped, so a hand-made record file cannot drive the terminal.
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include <string.h>

#include "rule_args.h"
#include "kelsh_messages.h"

namespace msg = kelsh::msg;

// ---- Wrap writer ----
//
// The writer keeps one byte for the terminator: length stays below size.

namespace {

// A size of 0 gives -1, so users of this value either test size first or clamp the result.
int Room(const WrapWriter* w) { return w->size - 1 - w->length; }

// Each writer call that changes the text ends here, so the buffer holds a complete string between
// calls and can be printed at any point.
void Terminate(WrapWriter* w) {
    if (w->buffer != nullptr && w->size > 0) w->buffer[w->length] = '\0';
}

// Column is set, not advanced, so this is right only at the start of a line. The count is cut to
// the free room, and column then reflects the blanks really written.
void Blanks(WrapWriter* w, int count) {
    if (count > Room(w)) count = Room(w);
    if (count < 0) count = 0;
    std::memset(w->buffer + w->length, ' ', static_cast<size_t>(count));
    w->length += count;
    w->column = count;
}

}  // namespace

// A null buffer or a size of 0 or less is stored as size 0, which makes every later append and
// newline return at once. Negative indents and margins become 0 because they are later added up as
// blank counts.
void cliUtil_WrapInit(WrapWriter* writer, char* buffer, int size, int width, int contIndent, int hangIndent,
                      int margin) {
    if (writer == nullptr) return;
    writer->buffer = buffer;
    writer->size = buffer != nullptr && size > 0 ? size : 0;
    writer->length = 0;
    // At least one column, so that a line always has room for a character before it counts as
    // full.
    writer->width = width > 0 ? width : 1;
    writer->column = 0;
    writer->contIndent = contIndent > 0 ? contIndent : 0;
    writer->hangIndent = hangIndent > 0 ? hangIndent : 0;
    writer->margin = margin > 0 ? margin : 0;
    Terminate(writer);
}

void cliUtil_WrapNewline(WrapWriter* w) {
    if (w == nullptr || w->size == 0) return;
    // In a full buffer the last character gives way to the line end, so a cut block still ends its
    // line. With size 8 and 7 characters written, the seventh becomes the newline and length stays
    // 7.
    if (Room(w) > 0)
        w->buffer[w->length++] = '\n';
    else if (w->length > 0)
        w->buffer[w->length - 1] = '\n';
    w->column = 0;
    Terminate(w);
}

// Writes text piece by piece, each piece bounded by the rest of the terminal line, the rest of the
// text and the rest of the buffer. What does not fit the buffer is dropped. Example with width 10,
// margin 0 and continuation indent 2: "alpha beta gamma" becomes "alpha ", then "  beta ", then "
// gamma"; the blank at each break stays at the end of its line.
void cliUtil_WrapAppend(WrapWriter* w, const char* text, int indent) {
    if (w == nullptr || w->size == 0 || text == nullptr || Room(w) <= 0) return;
    // The margin is written by the first append to a line, not by the newline before it, so the
    // indent flag has an effect only on that first append.
    if (w->column == 0) Blanks(w, w->margin + (indent ? w->hangIndent : 0));
    // A terminal narrower than the continuation indentation gets the rest of
    // the text unwrapped instead of endless empty continuation lines.
    const bool canWrap = w->margin + w->contIndent < w->width;
    int left = static_cast<int>(std::strlen(text));
    while (left > 0 && Room(w) > 0) {
        // The wrap waits until there is more text to write. Text that ends exactly in the last
        // column therefore adds no empty line; the next append wraps instead.
        if (w->column >= w->width && canWrap) {
            cliUtil_WrapNewline(w);
            Blanks(w, w->margin + w->contIndent);
        }
        // Past the width without wrapping, the room counts as all that is left, so the rest goes
        // out in one piece.
        const int lineRoom = w->column < w->width ? w->width - w->column : left;
        int chunk = lineRoom < left ? lineRoom : left;
        if (chunk > Room(w)) chunk = Room(w);
        bool full = false;
        // Only a piece that fills the terminal line with more text to follow is shortened, back to
        // just after its last blank. A piece without a blank is cut hard at the width.
        if (chunk == lineRoom && chunk < left && w->column < w->width) {
            for (int i = chunk - 1; i >= 0; --i) {
                if (text[i] == ' ') {
                    chunk = i + 1;
                    full = true;
                    break;
                }
            }
        }
        std::memcpy(w->buffer + w->length, text, static_cast<size_t>(chunk));
        w->length += chunk;
        w->column += chunk;
        // The shortened line has free columns left; marking it full makes the next round wrap
        // instead of filling them with the start of the next word.
        if (full) w->column = w->width;
        text += chunk;
        left -= chunk;
    }
    Terminate(w);
}

// ---- Rule and filter blocks ----

namespace {

constexpr int kScratchSize = 120;
// Escaping can turn one stored byte into two characters, as ESC becomes ^[, hence the doubled
// sizes here and below. The extra bytes hold the two quotes and the terminator.
constexpr int kNameScratchSize = 2 * TAP_NAME_SIZE + 3;
constexpr int kEscapedExpressionSize = 2 * TAP_EXPRESSION_SIZE;
constexpr int kEscapedDescriptionSize = 2 * TAP_DESCRIPTION_SIZE;
constexpr int kConversationTextSize = 80;
constexpr int kUsedBySize = 120;
constexpr int kIdColumnWidth = 5;
// The label widths are the columns before a value, so that wrapped text continues under the value:
// "Rule Name:" padded to 13, "Filter Name:" padded to 14. Changing a label's padding means
// changing these too.
constexpr int kRuleLabelWidth = 13;
constexpr int kFilterLabelWidth = 14;
constexpr int kBlockBufferSize = 10240;
constexpr int kReferenceMarginStep = 2;

// The name as a block shows it: "<undefined> ID=n" when empty, in double
// quotes when it holds a blank, escaped.
void FormatName(const char* name, size_t nameSize, uint32_t id, char* out, size_t size) {
    char stored[TAP_NAME_SIZE];
    // The limit leaves a byte for the terminator even when the stored name fills its whole field.
    const size_t length = strnlen(name, nameSize < sizeof stored ? nameSize : sizeof stored - 1);
    std::memcpy(stored, name, length);
    stored[length] = '\0';
    if (stored[0] == '\0') {
        std::snprintf(out, size, msg::kUndefinedRecordName, id);
        return;
    }
    char escaped[2 * TAP_NAME_SIZE];
    cliEscapeText(stored, escaped, sizeof escaped);
    // The test looks at the stored name, before escaping.
    if (cliUtil_HasBlank(stored))
        std::snprintf(out, size, "\"%s\"", escaped);
    else
        cliUtil_StrCopy(out, escaped, size);
}

// A stored text field, escaped; a field is read only up to its size even
// when a record from outside left it unterminated.
template <size_t N>
const char* Escaped(const char* field, size_t fieldSize, char (&out)[N]) {
    char copy[TAP_EXPRESSION_SIZE + 1];
    const size_t length = strnlen(field, fieldSize < TAP_EXPRESSION_SIZE ? fieldSize : TAP_EXPRESSION_SIZE);
    std::memcpy(copy, field, length);
    copy[length] = '\0';
    return cliEscapeText(copy, out, N);
}

// Appended without the indent flag, so the id sits at the margin, in the columns that the hanging
// indent leaves blank on the lines below.
void IdColumn(WrapWriter* w, uint32_t id) {
    char scratch[kScratchSize];
    std::snprintf(scratch, sizeof scratch, msg::kRuleIdColumn, id);
    cliUtil_WrapAppend(w, scratch, 0);
}

// One "Settings:" item, separated from the one before by ", ".
void SettingsItem(WrapWriter* w, bool* first, const char* item) {
    if (!*first) cliUtil_WrapAppend(w, ", ", 1);
    cliUtil_WrapAppend(w, item, 1);
    *first = false;
}

// The first line: the optional id column, the name label and the name.
template <class Record>
void NameLine(WrapWriter* w, const Record& record, bool showId, const char* label) {
    // The name field must be an array in the record type, since its sizeof bounds the read; the
    // same holds for the description and expression helpers.
    char name[kNameScratchSize];
    if (showId) IdColumn(w, record.id);
    cliUtil_WrapAppend(w, label, 0);
    FormatName(record.name, sizeof record.name, record.id, name, sizeof name);
    cliUtil_WrapAppend(w, name, 0);
    cliUtil_WrapNewline(w);
}

// An empty description prints no line at all, even when descriptions are asked for.
template <class Record>
void DescriptionLine(WrapWriter* w, const Record& record, bool show, const char* label) {
    char description[kEscapedDescriptionSize];
    Escaped(record.description, sizeof record.description, description);
    if (!show || description[0] == '\0') return;
    cliUtil_WrapAppend(w, label, 1);
    cliUtil_WrapAppend(w, description, 1);
    cliUtil_WrapNewline(w);
}

// The last line: the expression between double quotes (the label holds the
// opening one).
template <class Record>
void ExpressionLine(WrapWriter* w, const Record& record, const char* label) {
    char expression[kEscapedExpressionSize];
    cliUtil_WrapAppend(w, label, 1);
    cliUtil_WrapAppend(w, Escaped(record.expression, sizeof record.expression, expression), 1);
    cliUtil_WrapAppend(w, "\"", 1);
    cliUtil_WrapNewline(w);
}

}  // namespace

// Only fills the buffer; printing it is the caller's job. Wrapped lines start at margin + hang +
// 13: with margin 7 that is column 20 without the id column and 25 with it.
void cliUtil_PrintRule(PCLIStruct cli, const TapRule* rule, char* buffer, int size, int showDescription, int showId,
                       int showUsedBy, int margin) {
    if (rule == nullptr || buffer == nullptr || size <= 0) return;
    const int hang = showId ? kIdColumnWidth : 0;
    WrapWriter w;
    cliUtil_WrapInit(&w, buffer, size, cliGetTerminalWidth(cli), hang + kRuleLabelWidth, hang, margin);
    NameLine(&w, *rule, showId, msg::kRuleNameLabel);
    DescriptionLine(&w, *rule, showDescription, msg::kRuleDescLabel);

    char scratch[kScratchSize];
    const TapRuleOptions& o = rule->options;
    if (o.loadBalance || o.deduplicate || o.slice || o.trim || o.timestamp) {
        cliUtil_WrapAppend(&w, msg::kRuleSettingsLabel, 1);
        bool first = true;
        if (o.loadBalance) {
            const char* type = IdStrGetText(&gIdStr_LoadBalanceType, o.loadBalanceType);
            // Type 1 is the conversation type, the one whose text also lists the conversation
            // flags, as in "conversation:mac,ip".
            if (o.loadBalanceType == 1) {
                char conversations[kConversationTextSize];
                cliUtil_FormatConversationTypes(o.loadBalanceFlags, conversations, sizeof conversations);
                std::snprintf(scratch, sizeof scratch, msg::kLoadBalancedConversation, type, conversations);
            } else {
                std::snprintf(scratch, sizeof scratch, msg::kLoadBalanced, type);
            }
            SettingsItem(&w, &first, scratch);
        }
        if (o.deduplicate) SettingsItem(&w, &first, msg::kDedup);
        if (o.trim) {
            std::snprintf(scratch, sizeof scratch, msg::kTrimLen, static_cast<unsigned>(o.trimLength));
            SettingsItem(&w, &first, scratch);
        }
        if (o.timestamp) {
            // A nonzero type means the trailer leaves out uplink ports; trailer-uplink=disable
            // stores 1.
            std::snprintf(scratch, sizeof scratch, msg::kAppendTrailer,
                          o.timestampType != 0 ? msg::kExcludesUplink : msg::kIncludesUplink);
            SettingsItem(&w, &first, scratch);
        }
        cliUtil_WrapNewline(&w);
    }

    if (showUsedBy) {
        char usedBy[kUsedBySize];
        cliUtil_WrapAppend(&w, msg::kRuleUsedByLabel, 1);
        // The condition runs first and fills usedBy before it is chosen as the text.
        cliUtil_WrapAppend(&w, cliUtil_RuleUsedBy(rule->id, usedBy, sizeof usedBy) ? usedBy : msg::kNotUsed, 1);
        cliUtil_WrapNewline(&w);
    }

    ExpressionLine(&w, *rule, msg::kRuleFilterLabel);
}

// Same layout as a rule block without settings and users, with the value column one further right.
void cliUtil_PrintFilter(PCLIStruct cli, const TapFilter* filter, char* buffer, int size, int showDescription,
                         int showId, int margin) {
    if (filter == nullptr || buffer == nullptr || size <= 0) return;
    const int hang = showId ? kIdColumnWidth : 0;
    WrapWriter w;
    cliUtil_WrapInit(&w, buffer, size, cliGetTerminalWidth(cli), hang + kFilterLabelWidth, hang, margin);
    NameLine(&w, *filter, showId, msg::kFilterNameLabel);
    DescriptionLine(&w, *filter, showDescription, msg::kFilterDescLabel);
    ExpressionLine(&w, *filter, msg::kFilterValueLabel);
}

namespace {

// Prints the block of every saved filter that expression references; with
// nested, also those that each of them references, 2 columns further in.
void PrintReferences(PCLIStruct cli, const char* expression, int showDescription, int showId, int margin,
                     bool nested, char* buffer) {
    char name[TAP_NAME_SIZE];
    uint32_t position = 0;
    // Position moves past each reference found, which ends the loop. A name referenced twice is
    // printed twice.
    while (cliUtil_NextFilterReference(expression, &position, name)) {
        uint32_t id = 0;
        TapFilter filter;
        // A reference to a filter that is not saved or cannot be loaded is passed over without a
        // message.
        if (!FilterNameToID(name, &id) || !LoadTapFilter(id, &filter, nullptr)) continue;
        cliPrintf(cli, "\n");
        cliUtil_PrintFilter(cli, &filter, buffer, kBlockBufferSize, showDescription, showId, margin);
        // The block has to be printed before the nested call, which builds its own blocks in the
        // same buffer.
        cliPrintf(cli, "%s", buffer);
        // The nested call passes false, so the depth stops at two levels even when filters
        // reference each other in a circle.
        if (nested)
            PrintReferences(cli, filter.expression, showDescription, showId, margin + kReferenceMarginStep, false,
                            buffer);
    }
}

}  // namespace

void cliUtil_PrintReferencedFilters(PCLIStruct cli, const char* expression, int showDescription, int showId,
                                    int margin) {
    if (expression == nullptr) return;
    // One buffer serves both levels. If it cannot be allocated, nothing is printed.
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kBlockBufferSize]);
    if (!buffer) return;
    PrintReferences(cli, expression, showDescription, showId, margin, true, buffer.get());
}

// Loads every listed layout from the store on each call, so the answer reflects saved layouts, not
// unsaved edits of a loaded one. A failed list load gives 0, the same as a rule that is not used.
int cliUtil_RuleUsedBy(uint32_t ruleId, char* text, size_t size) {
    if (text == nullptr || size == 0) return 0;
    text[0] = '\0';
    auto list = std::make_unique<TapLayoutList>();
    std::memset(list.get(), 0, sizeof *list);
    if (!LoadTapLayoutList(list.get())) return 0;
    auto layout = std::make_unique<TapLayout>();
    // Both counts come from stored records and are capped at their array sizes before they bound a
    // loop.
    const int count = list->count < TAP_MAX_LAYOUTS ? list->count : TAP_MAX_LAYOUTS;
    for (int i = 0; i < count; ++i) {
        if (!LoadTapLayoutByName(list->layouts[i].name, layout.get())) continue;
        const int processors =
            layout->processorCount < TAP_LAYOUT_MAX_PROCESSORS ? layout->processorCount : TAP_LAYOUT_MAX_PROCESSORS;
        bool uses = false;
        // Stops at the first match, so a layout is named once however many of its connections use
        // the rule.
        for (int p = 0; p < processors && !uses; ++p) uses = layout->processors[p].ruleId == ruleId;
        if (!uses) continue;
        char name[kNameScratchSize];
        Escaped(layout->name, sizeof layout->name, name);
        if (text[0] != '\0') cliUtil_StrCat(text, ", ", size);
        cliUtil_StrCat(text, name, size);
    }
    return text[0] != '\0';
}
