// layout_compiler.cpp - layout validation and the layout compiler.
//
// ValidateTapLayout checks a layout record against the hardware capabilities;
// CompileTapLayout turns it into the compiled image the switch board runs:
// the port section, one processor entry per enabled connection and one node
// filter program per distinct program reference, with the filter units each
// program costs charged to the ports that feed it. CheckCompiledTapLayout is
// the structural check of an image that comes back from a file.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <memory>
#include <new>

#include "core/layout_messages.h"
#include "tavix.h"

// Validates layouts, compiles them into one contiguous image and checks the structure of finished
// images. A compile appends to an ImageBuilder in a fixed order: ports, then processor entries,
// then filter programs. The processor pass records in the context which programs are needed and
// which ports feed them; the program pass reads those lists and adds up the cost per port, and the
// capacity check comes last. Sizes and offsets are stored through plain struct fields, while the
// structural check reads program records byte by byte as little-endian, so both agree only on a
// little-endian machine.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the image is little-endian, as its structs lay it out");

namespace {

constexpr uint32_t kImageOverhead = COMPILED_LAYOUT_HEADER_SIZE + COMPILED_LAYOUT_TAIL_SIZE;
// The most bytes the data area can take once header and tail have their room in the largest image.
// The fits test compares against this, so a compile that succeeds always has space left for the
// tail.
constexpr uint32_t kMaxData = COMPILED_LAYOUT_MAX_SIZE - kImageOverhead;
constexpr int kFilterArraySize = HWF_DEFAULT_ARRAY_SIZE;
constexpr int kFirstNodeId = 1;
constexpr uint32_t kFilterVarDepth = 2;
// The largest filter array one SPI packet carries (bytes 24 to 4091).
constexpr uint32_t kMaxProgramArray = HWF_DEFAULT_ARRAY_SIZE;

void FormatInto(char* text, size_t size, const char* format, va_list args) TAVIX_PRINTF(3, 0);
void FormatInto(char* text, size_t size, const char* format, va_list args) {
    if (text == nullptr || size == 0) return;
    vsnprintf(text, size, format, args);
    text[size - 1] = '\0';
}

// The checks' convention: snprintf is given size - 1 bytes and byte size - 1
// is then cleared, so a message holds at most size - 2 characters.
void SetText(char* text, size_t size, const char* format, ...) TAVIX_PRINTF(3, 4);
// A NULL buffer or size 0 is accepted and drops the message, which lets the checks run for callers
// that want only the verdict. With size 1 the result is an empty string.
void SetText(char* text, size_t size, const char* format, ...) {
    if (text == nullptr || size == 0) return;
    va_list args;
    va_start(args, format);
    vsnprintf(text, size - 1, format, args);
    va_end(args);
    text[size - 1] = '\0';
}

// At most 254 characters, always terminated.
void SetCompileError(TapLayoutCompileContext& ctx, const char* format, ...) TAVIX_PRINTF(2, 3);
void SetCompileError(TapLayoutCompileContext& ctx, const char* format, ...) {
    va_list args;
    va_start(args, format);
    FormatInto(ctx.errorText, sizeof ctx.errorText - 1, format, args);
    va_end(args);
}

// Must pass before anything walks layout.processors, because processorCount comes from the record
// and bounds those loops. The count includes disabled processors.
bool CheckLayoutSize(const TapLayout& layout, char* text, size_t size) {
    if (layout.processorCount <= TAP_LAYOUT_MAX_PROCESSORS) return true;
    SetText(text, size, LAYOUT_MSG_TOO_MANY_PROCESSORS, static_cast<unsigned>(layout.processorCount),
            static_cast<unsigned>(TAP_LAYOUT_MAX_PROCESSORS));
    return false;
}

// The image under construction: the 131072-byte buffer and its data length.
struct ImageBuilder {
    CompiledTapLayout* image = nullptr;
    uint32_t dataLength = 0;

    // Frees the image on each early return of a failed compile; release clears the pointer, so a
    // finished image survives. Pass the builder by reference, since a copy would free the same
    // buffer a second time.
    ~ImageBuilder() { free(image); }
    uint8_t* at(uint32_t offset) { return image->data + offset; }
    // Call this before writing at dataLength. Nothing in the builder stops a write past the end.
    bool fits(uint32_t bytes) const { return dataLength + bytes <= kMaxData; }
    CompiledTapLayout* release() {
        CompiledTapLayout* out = image;
        image = nullptr;
        return out;
    }
};

uint8_t CompiledDedupBits(const TapLayout& layout) {
    uint8_t bits = 0;
    if (layout.dedupIgnoreSeq) bits |= COMPILED_DEDUP_IGNORE_SEQ;
    if (layout.dedupIgnoreTTL) bits |= COMPILED_DEDUP_IGNORE_TTL;
    if (layout.dedupIgnoreMac) bits |= COMPILED_DEDUP_IGNORE_MAC;
    if (layout.dedupIgnoreVlanMpls) bits |= COMPILED_DEDUP_IGNORE_VLAN_MPLS;
    if (layout.dedupIgnoreTosTc) bits |= COMPILED_DEDUP_IGNORE_TOS_TC;
    if (layout.dedupIgnoreIp) bits |= COMPILED_DEDUP_IGNORE_IP;
    return bits;
}

void FillHeader(ImageBuilder& b, const TapLayout& layout, const TapCapabilities& caps) {
    CompiledTapLayout& h = *b.image;
    h.version = COMPILED_LAYOUT_VERSION;
    h.layoutId = layout.id;
    // Copies the name without its terminator and relies on the buffer being zeroed by calloc. An
    // unterminated name is cut to one character less than its field.
    memcpy(h.layoutName, layout.name, strnlen(layout.name, sizeof layout.name - 1));
    h.dedupIgnore = CompiledDedupBits(layout);
    // Only the first port of each block is looked at, which relies on all ports of a block sharing
    // one speed, as ValidateTapLayout demands. With 16 ports in blocks of 4, a 10G port at index 8
    // opens block 2 and sets mask bit 0x04. A block size of 0 would never end this loop;
    // CheckTapCapabilities has ruled it out.
    for (unsigned block = 0; block * caps.portBlockSize < caps.portCount; ++block) {
        if (layout.ports[block * caps.portBlockSize].speed == TAP_PORT_SPEED_10G)
            h.tenGigBlockMask |= static_cast<uint8_t>(1u << block);
    }
}

void CompileLayoutPorts(ImageBuilder& b, const TapLayout& layout, const TapCapabilities& caps) {
    CompiledTapLayout& h = *b.image;
    h.portSectionOffset = 0;
    h.portEntrySize = COMPILED_LAYOUT_PORT_ENTRY_SIZE;
    h.portEntryCount = COMPILED_LAYOUT_PORT_ENTRIES;
    auto* entries = reinterpret_cast<TapPortState*>(b.at(0));
    // The section has a fixed number of entries whatever the hardware offers, so the processor
    // section starts at the same offset in each image. Entries from portCount on are marked unused
    // rather than left out.
    for (unsigned i = 0; i < COMPILED_LAYOUT_PORT_ENTRIES; ++i) {
        TapPortState& e = entries[i];
        if (i < caps.portCount) {
            const TapLayoutPort& port = layout.ports[i];
            const unsigned speed = port.speed == TAP_PORT_SPEED_10G ? COMPILED_PORT_SPEED_10G : COMPILED_PORT_SPEED_1G;
            // Packs three values into one byte: the type in the lowest bits, autoNegotiate from
            // bit 3 and the speed code from bit 4. Type 1 with autoNegotiate 1 gives 1 | 8 = 9
            // before the speed is added.
            e.mode = static_cast<uint8_t>(port.type | (port.autoNegotiate << 3) | (speed << 4));
            e.status = COMPILED_PORT_STATE_CONFIGURED << 4;
            e.flags = port.uplink;
        } else {
            e.mode = COMPILED_PORT_SPEED_UNUSED << 4;
            e.status = COMPILED_PORT_STATE_UNUSED << 4;
        }
    }
    b.dataLength = COMPILED_LAYOUT_PORT_ENTRIES * COMPILED_LAYOUT_PORT_ENTRY_SIZE;
}

// The program that a connection runs: the match-all program for an empty
// expression, a saved filter's shared program when the whole expression is
// one filter variable, else the rule's own.
uint16_t ProgramReference(const TapRule& rule, uint16_t ruleId) {
    if (rule.expression[0] == '\0') return COMPILED_PROGRAM_MATCH_ALL;
    uint32_t filterId = GetFilterVarId(rule.expression);
    if (filterId != 0 && filterId <= TAP_MAX_FILTER_ID)
        return static_cast<uint16_t>(COMPILED_PROGRAM_FILTER | filterId);
    return ruleId;
}

// Rules are read once per compile: a connection's entry and its program both
// need the rule, and connections may share one.
class RuleCache {
public:
    // The saved rule with this id, or NULL when it does not load (or memory
    // for the cache is short).
    const TapRule* Get(uint16_t id) {
        // Returned pointers stay valid for the life of the cache, because the row array is
        // allocated once at full size and never moves.
        for (uint16_t i = 0; i < count_; ++i)
            if (rows_[i].id == id) return &rows_[i].rule;
        if (!rows_) rows_.reset(new (std::nothrow) Row[TAP_LAYOUT_MAX_PROCESSORS]);
        // The rule is loaded into the next free row, but the row counts only after success. A
        // failed load leaves no entry behind, and a later Get for the same id tries again.
        if (!rows_ || count_ >= TAP_LAYOUT_MAX_PROCESSORS || !LoadTapRule(id, &rows_[count_].rule, nullptr))
            return nullptr;
        Row& row = rows_[count_++];
        row.id = id;
        row.rule.expression[sizeof row.rule.expression - 1] = '\0';
        return &row.rule;
    }

private:
    struct Row {
        uint16_t id;
        TapRule rule;
    };
    std::unique_ptr<Row[]> rows_;
    uint16_t count_ = 0;
};

// Keeps the references distinct and in order of first use, which becomes the order of the programs
// in the image. Each compiled processor adds at most one, so the count cannot pass
// TAP_LAYOUT_MAX_PROCESSORS. There is no bounds test here; CheckLayoutSize has to come first.
void AddFilterReference(TapLayoutCompileContext& ctx, uint16_t reference) {
    for (uint16_t i = 0; i < ctx.referenceCount; ++i)
        if (ctx.references[i] == reference) return;
    ctx.references[ctx.referenceCount++] = reference;
}

// Expects a zeroed entry and leaves the fields of switched-off options at zero, so leftover
// settings of a disabled option do not reach the image.
void FillProcessorEntry(CompiledTapProcessor& e, const TapLayoutProcessor& p, const TapRuleOptions& o,
                        uint16_t reference) {
    e.id = p.id;
    e.programRef = reference;
    e.fixedBit0 = 1;
    e.fixedBit4 = 1;
    e.deduplicate = o.deduplicate;
    e.loadBalance = o.loadBalance;
    e.timestamp = o.timestamp;
    if (o.trim) {
        int index = GetRuleTrimOffsetIndex(o.trimLength);
        // An index of zero or below, which a trim length without a match may give, is stored as 0.
        e.trimIndex = index > 0 ? static_cast<uint16_t>(index) : 0;
    }
    if (o.loadBalance && o.loadBalanceType != 0) {
        e.conversation = 1;
        // Only the low four flag bits are kept: 0x13 becomes 0x3.
        e.conversationFields = o.loadBalanceFlags & 0xF;
    }
    if (o.deduplicate) e.dedupOptions = o.dedupOptions;
    if (o.timestamp) {
        // The stored code is the reverse of the rule's type: type 0 gives code 1 and type 1 gives
        // code 0. Another type is logged and does not fail the compile; its code stays 0, the same
        // as for type 1.
        if (o.timestampType == 0)
            e.timestampCode = 1;
        else if (o.timestampType == 1)
            e.timestampCode = 0;
        else
            OutputLogU(LOG_SEV_WARN, LOG_CAT_NONE, LAYOUT_MSG_TIMESTAMP_TYPE, o.timestampType);
    }
    e.portsSelectIn = p.portsSelectIn;
    e.portsSelectOut = p.portsSelectOut;
}

// Adds one entry to the image and, in step with it, one to ctx.entries, which later tells which
// input ports pay for the program. Rule id 0 stands for no saved rule and takes the options and
// expression of the empty rule.
bool CompileLayoutProcessor(TapLayoutCompileContext& ctx, ImageBuilder& b, const TapLayoutProcessor& p,
                            RuleCache& rules) {
    if (!b.fits(COMPILED_LAYOUT_PROCESSOR_SIZE)) {
        SetCompileError(ctx, LAYOUT_MSG_OUT_OF_BUFFER);
        return false;
    }
    TapRule empty;
    const TapRule* saved = &empty;
    if (p.ruleId == 0) {
        GetEmptyTapRule(&empty);
    } else if ((saved = rules.Get(p.ruleId)) == nullptr) {
        SetCompileError(ctx, LAYOUT_MSG_LOAD_RULE, p.ruleId);
        return false;
    }
    const TapRule& rule = *saved;
    uint16_t reference = ProgramReference(rule, p.ruleId);
    // Processor entries follow the 58-byte header unaligned: fill a local
    // record and copy its bytes in.
    CompiledTapProcessor entry{};
    FillProcessorEntry(entry, p, rule.options, reference);
    memcpy(b.at(b.dataLength), &entry, sizeof entry);
    AddFilterReference(ctx, reference);
    ctx.entries[ctx.entryCount++] = TapLayoutCompileEntry{reference, p.portsSelectIn};
    ++b.image->processorCount;
    b.dataLength += COMPILED_LAYOUT_PROCESSOR_SIZE;
    return true;
}

bool CompileLayoutProcessors(TapLayoutCompileContext& ctx, ImageBuilder& b, const TapLayout& layout,
                             RuleCache& rules) {
    // The count in the image grows only with enabled processors. A layout of five with two
    // disabled yields three adjacent entries and processorCount 3, without gaps.
    b.image->processorSectionOffset = static_cast<uint16_t>(b.dataLength);
    for (uint16_t i = 0; i < layout.processorCount; ++i) {
        const TapLayoutProcessor& p = layout.processors[i];
        if (!p.enabled) continue;
        if (!CompileLayoutProcessor(ctx, b, p, rules)) return false;
    }
    return true;
}

void AddPortFilterUsage(TapLayoutCompileContext& ctx, uint32_t ports, uint16_t cost) {
    for (unsigned port = 0; port < TAP_LAYOUT_PORTS; ++port)
        if ((ports >> port) & 1u) ctx.portUsage[port] = static_cast<uint16_t>(ctx.portUsage[port] + cost);
}

// Charges the cost once per entry that runs the program, though the program is stored once. If two
// entries share a program of cost 5 and both take input from port index 3, that port is charged
// 10.
void AddFilterUsageForReference(TapLayoutCompileContext& ctx, uint16_t reference, uint16_t cost) {
    for (uint16_t i = 0; i < ctx.entryCount; ++i)
        if (ctx.entries[i].programRef == reference) AddPortFilterUsage(ctx, ctx.entries[i].portsSelectIn, cost);
}

// The expression of a program reference, into text (512 bytes).
bool ProgramExpression(TapLayoutCompileContext& ctx, uint16_t reference, char* text, RuleCache& rules) {
    text[0] = '\0';
    if (reference == COMPILED_PROGRAM_MATCH_ALL) return true;
    if ((reference & COMPILED_PROGRAM_FILTER) != 0) {
        uint16_t id = reference & TAP_MAX_FILTER_ID;
        TapFilter filter;
        if (!LoadTapFilter(id, &filter, nullptr)) {
            SetCompileError(ctx, LAYOUT_MSG_LOAD_FILTER, id);
            return false;
        }
        memcpy(text, filter.expression, TAP_EXPRESSION_SIZE);
    } else {
        const TapRule* rule = rules.Get(reference);
        if (rule == nullptr) {
            SetCompileError(ctx, LAYOUT_MSG_LOAD_RULE, reference);
            return false;
        }
        memcpy(text, rule->expression, TAP_EXPRESSION_SIZE);
    }
    // Saved text is copied at full field size, so a terminator is forced in case the field was
    // filled to its last byte.
    text[TAP_EXPRESSION_SIZE - 1] = '\0';
    return true;
}

// Expands filter variables, compiles the text and appends the result as one record. The test for
// an empty ctx.errorText works because CompileTapLayout cleared the context and any error ends the
// compile, so text found there belongs to this program.
bool CompileFilterProgram(TapLayoutCompileContext& ctx, ImageBuilder& b, uint16_t reference, const char* text) {
    if (!b.fits(COMPILED_PROGRAM_HEAD_SIZE)) {
        SetCompileError(ctx, LAYOUT_MSG_OUT_OF_BUFFER);
        return false;
    }
    char expanded[TAP_EXPRESSION_SIZE];
    if (!ResolveFilterVarNames(text, expanded, kFilterVarDepth, sizeof ctx.errorText, ctx.errorText)) {
        // A referenced filter that does not load fails the expansion without
        // a message; the compile still says which program failed.
        if (ctx.errorText[0] == '\0') SetCompileError(ctx, LAYOUT_MSG_PROGRAM_FAILED, reference);
        return false;
    }
    int code = 0;
    HwFilterArray* array = BPFCompileFilter(expanded, kFilterArraySize, kFirstNodeId, ctx.unitsPerPort,
                                            ctx.wordsPerUnit, 0, 1, sizeof ctx.errorText, ctx.errorText, &code);
    if (array == nullptr) {
        if (ctx.errorText[0] == '\0') SetCompileError(ctx, LAYOUT_MSG_PROGRAM_FAILED, reference);
        return false;
    }
    uint32_t used = array->usedBytes;
    uint32_t recordLength = used + COMPILED_PROGRAM_HEAD_SIZE + COMPILED_PROGRAM_PAD_SIZE;
    // Three limits are tested before the copy: an array shorter than its own header is malformed,
    // a longer one than kMaxProgramArray does not fit one SPI packet, and the record with head and
    // padding must fit the image. The array is freed on this path as well.
    if (used < HWF_HEADER_SIZE || used > kMaxProgramArray || !b.fits(recordLength)) {
        BPFFreeFilter(array);
        SetCompileError(ctx, LAYOUT_MSG_OUT_OF_BUFFER);
        return false;
    }
    auto* record = reinterpret_cast<CompiledFilterProgram*>(b.at(b.dataLength));
    record->recordLength = static_cast<uint16_t>(recordLength);
    record->programRef = reference;
    memcpy(record->array, array, used);  // the 20 bytes behind it are still zero
    // The node count must be read before BPFFreeFilter releases the array; it is the number of
    // filter units charged to the ports.
    uint16_t cost = array->nodeCount;
    BPFFreeFilter(array);
    b.dataLength += recordLength;
    ++b.image->programCount;
    AddFilterUsageForReference(ctx, reference, cost);
    return true;
}

bool CompileLayoutFilters(TapLayoutCompileContext& ctx, ImageBuilder& b, RuleCache& rules) {
    // The programs start right behind the last processor entry, so this pass can run only after
    // all entries are written. CheckCompiledTapLayout insists on exactly that offset.
    b.image->programSectionOffset = static_cast<uint16_t>(b.dataLength);
    char text[TAP_EXPRESSION_SIZE];
    for (uint16_t i = 0; i < ctx.referenceCount; ++i) {
        uint16_t reference = ctx.references[i];
        if (!ProgramExpression(ctx, reference, text, rules) || !CompileFilterProgram(ctx, b, reference, text))
            return false;
    }
    return true;
}

// Lists all overloaded ports in one message instead of stopping at the first. If port indices 0
// and 3 are over the limit, the first format is filled with 1 and the next one, appended behind
// it, with 4. A usage equal to unitsPerPort still fits.
bool CheckPortFilterCapacity(TapLayoutCompileContext& ctx) {
    size_t length = 0;
    for (unsigned port = 0; port < TAP_LAYOUT_PORTS; ++port) {
        if (ctx.portUsage[port] <= ctx.unitsPerPort) continue;
        const char* format = length == 0 ? LAYOUT_MSG_CAPACITY_FIRST : LAYOUT_MSG_CAPACITY_NEXT;
        int n = snprintf(ctx.errorText + length, sizeof ctx.errorText - length, format, static_cast<int>(port + 1));
        // snprintf returns the length it wanted, not what it wrote. Clamping to the last byte
        // keeps the offset inside the buffer and leaves a size of 1 for later calls, which then
        // add nothing.
        length = n < 0 ? length : std::min(length + static_cast<size_t>(n), sizeof ctx.errorText - 1);
    }
    return length == 0;
}

int CompileTapLayoutInternal(const TapLayout& layout, const TapCapabilities& caps, TapLayoutCompileContext& ctx) {
    if (!CheckTapCapabilities(&caps, ctx.errorText, sizeof ctx.errorText) ||
        !CheckLayoutSize(layout, ctx.errorText, sizeof ctx.errorText))
        return 0;
    ImageBuilder b;
    // The zeroed buffer is part of the format: padding behind programs, the tail and fields not
    // set anywhere stay zero because nothing writes them.
    b.image = static_cast<CompiledTapLayout*>(calloc(1, COMPILED_LAYOUT_MAX_SIZE));
    if (b.image == nullptr) {
        SetCompileError(ctx, LAYOUT_MSG_NO_MEMORY);
        return 0;
    }
    // Set before the passes run: BPFCompileFilter compiles to these limits and the capacity check
    // compares against unitsPerPort.
    ctx.unitsPerPort = caps.filterUnitsPerPort;
    ctx.wordsPerUnit = caps.filterWordsPerUnit;
    FillHeader(b, layout, caps);
    CompileLayoutPorts(b, layout, caps);
    RuleCache rules;
    if (!CompileLayoutProcessors(ctx, b, layout, rules) || !CompileLayoutFilters(ctx, b, rules) ||
        !CheckPortFilterCapacity(ctx))
        return 0;
    // The size covers header, data and tail. It is set only once all sections are in place, and it
    // is also the length to which the buffer is shrunk.
    b.image->size = b.dataLength + kImageOverhead;
    CompiledTapLayout* image = b.release();
    // Hand back only what the image uses; on failure the whole buffer serves.
    if (auto* smaller = static_cast<CompiledTapLayout*>(realloc(image, image->size))) image = smaller;
    ctx.result = image;
    return 1;
}

// Loads a saved layout with load and compiles it; notFound sets the message
// of a layout that does not load.
template <class Load, class NotFound>
int CompileSavedLayout(TapLayoutCompileContext& ctx, const TapCapabilities* caps, Load load, NotFound notFound) {
    std::unique_ptr<TapLayout> layout(new (std::nothrow) TapLayout);
    if (!layout || !load(*layout)) {
        notFound();
        return 0;
    }
    return CompileTapLayout(layout.get(), caps, &ctx);
}

// Reads the little-endian u16 at p.
uint16_t GetLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

extern "C" {

// These checks protect later arithmetic, so their order matters: a block size of 0 is refused
// before the divisions. For example, 24 ports in blocks of 5 fail as a partial block, since 24 % 5
// is 4.
int CheckTapCapabilities(const TapCapabilities* caps, char* errorText, size_t errorSize) {
    if (caps == nullptr) {
        SetText(errorText, errorSize, LAYOUT_MSG_INVALID_PARAMETER);
        return 0;
    }
    const unsigned ports = caps->portCount, block = caps->portBlockSize;
    if (block == 0) {
        SetText(errorText, errorSize, LAYOUT_MSG_CAPS_NO_BLOCK);
        return 0;
    }
    if (ports > TAP_LAYOUT_PORTS) {
        SetText(errorText, errorSize, LAYOUT_MSG_CAPS_PORTS, ports, static_cast<unsigned>(TAP_LAYOUT_PORTS));
        return 0;
    }
    if (ports % block != 0) {
        SetText(errorText, errorSize, LAYOUT_MSG_CAPS_PARTIAL_BLOCK, ports, block);
        return 0;
    }
    // FillHeader gives each speed block one bit of an 8-bit value, so the number of blocks has to
    // be bounded.
    if (ports / block > TAP_MAX_SPEED_BLOCKS) {
        SetText(errorText, errorSize, LAYOUT_MSG_CAPS_BLOCKS, ports / block, static_cast<unsigned>(TAP_MAX_SPEED_BLOCKS));
        return 0;
    }
    if (caps->maxPacketPrc > TAP_LAYOUT_MAX_PROCESSORS) {
        SetText(errorText, errorSize, LAYOUT_MSG_CAPS_PROCESSORS, static_cast<unsigned>(caps->maxPacketPrc),
                static_cast<unsigned>(TAP_LAYOUT_MAX_PROCESSORS));
        return 0;
    }
    return 1;
}

// Stops at the first violation and reports only that one. The capability and size checks come
// first because the loops below trust portCount, portBlockSize and processorCount as bounds.
int ValidateTapLayout(const TapCapabilities* caps, const TapLayout* layout, char* errorText, size_t errorSize) {
    if (caps == nullptr || layout == nullptr) {
        SetText(errorText, errorSize, LAYOUT_MSG_INVALID_PARAMETER);
        return 0;
    }
    if (!CheckTapCapabilities(caps, errorText, errorSize) || !CheckLayoutSize(*layout, errorText, errorSize))
        return 0;
    const int ports = caps->portCount, block = caps->portBlockSize;
    int toolPorts = 0;
    for (int i = 0; i < ports; ++i) {
        if (layout->ports[i].type == TAP_PORT_TOOL) ++toolPorts;
        if (i % block != 0) continue;
        // Compares the rest of a block with its first port. With blocks of 4 and i = 4, ports 5 to
        // 7 must match port 4, and a mismatch is reported as block 2. The index stays in range
        // because portCount is a multiple of the block size.
        for (int j = i + 1; j < i + block; ++j) {
            if (layout->ports[j].speed != layout->ports[i].speed) {
                SetText(errorText, errorSize, LAYOUT_MSG_SPEED_BLOCK, i / block + 1);
                return 0;
            }
        }
    }
    if (toolPorts > caps->maxToolPorts) {
        SetText(errorText, errorSize, LAYOUT_MSG_TOOL_PORTS, toolPorts, caps->maxToolPorts);
        return 0;
    }
    if (layout->processorCount > caps->maxPacketPrc) {
        SetText(errorText, errorSize, LAYOUT_MSG_RULES, layout->processorCount, caps->maxPacketPrc);
        return 0;
    }
    // Has a bit set for each port the hardware lacks: 24 ports give 0xFF000000. The case of 32
    // ports is separate because shifting a 32-bit value by 32 is undefined.
    const uint32_t unavailable = ports >= 32 ? 0u : ~((1u << ports) - 1u);
    for (int i = 0; i < layout->processorCount; ++i) {
        const TapLayoutProcessor& p = layout->processors[i];
        if (p.id == 0) {
            SetText(errorText, errorSize, LAYOUT_MSG_PROCESSOR_ID, i);
            return 0;
        }
        // Input and output masks are checked for disabled processors too, whereas the rule id
        // below matters only for enabled ones.
        if (((p.portsSelectIn | p.portsSelectOut) & unavailable) != 0) {
            SetText(errorText, errorSize, LAYOUT_MSG_PORTS_UNAVAILABLE, i + 1);
            return 0;
        }
        // The image carries a rule id as the program reference itself, below
        // the match-all and filter references; a larger id would name them.
        if (p.enabled && p.ruleId > TAP_MAX_RULE_ID) {
            SetText(errorText, errorSize, LAYOUT_MSG_RULE_ID, i + 1, static_cast<unsigned>(p.ruleId),
                    static_cast<unsigned>(TAP_MAX_RULE_ID));
            return 0;
        }
    }
    return 1;
}

// Clears the context without freeing anything, so an image from an earlier compile must be
// released with FreeCompiledTapLayout before the context is used again. On success context->result
// belongs to the caller; on failure it is NULL and errorText has the reason. ValidateTapLayout is
// not called here: port speeds, port masks and rule ids are taken as they come, so validate first.
int CompileTapLayout(const TapLayout* layout, const TapCapabilities* caps, TapLayoutCompileContext* context) {
    if (context == nullptr) return 0;
    memset(context, 0, sizeof *context);
    if (layout == nullptr) {
        SetCompileError(*context, LAYOUT_MSG_INVALID_LAYOUT);
        return 0;
    }
    if (caps == nullptr) {
        SetCompileError(*context, LAYOUT_MSG_INVALID_PARAMETER);
        return 0;
    }
    return CompileTapLayoutInternal(*layout, *caps, *context);
}

int CompileTapLayoutById(uint32_t id, const TapCapabilities* caps, TapLayoutCompileContext* context) {
    if (context == nullptr) return 0;
    // Cleared here as well as in CompileTapLayout, because the errors for a bad id or a failed
    // load are written before that call is reached.
    memset(context, 0, sizeof *context);
    if (id == 0) {
        SetCompileError(*context, LAYOUT_MSG_INVALID_LAYOUT_ID);
        return 0;
    }
    return CompileSavedLayout(*context, caps, [&](TapLayout& layout) { return LoadTapLayout(id, &layout, caps); },
                              [&] { SetCompileError(*context, LAYOUT_MSG_LOAD_LAYOUT_ID, id); });
}

int CompileTapLayoutByName(const char* name, const TapCapabilities* caps, TapLayoutCompileContext* context) {
    if (context == nullptr) return 0;
    memset(context, 0, sizeof *context);
    if (name == nullptr || name[0] == '\0') {
        SetCompileError(*context, LAYOUT_MSG_INVALID_LAYOUT_NAME);
        return 0;
    }
    return CompileSavedLayout(*context, caps,
                              [&](TapLayout& layout) { return LoadTapLayoutByName(name, &layout, caps); },
                              [&] { SetCompileError(*context, LAYOUT_MSG_LOAD_LAYOUT_NAME, name); });
}

// Checks that the sections follow each other without gap or overlap and that each record stays
// inside the data. It sees only the size the image claims, so the caller must make sure that many
// bytes, and at least the header, are really in memory. Port settings, processor contents and
// filter code are not examined.
int CheckCompiledTapLayout(const CompiledTapLayout* image, char* errorText, size_t errorSize) {
    if (image == nullptr) {
        SetText(errorText, errorSize, LAYOUT_MSG_INVALID_PARAMETER);
        return 0;
    }
    const uint32_t size = image->size;
    // The smallest valid image has the port section but no processors and no programs. This bound
    // also keeps the subtraction for dataLength below from wrapping.
    const uint32_t minSize = kImageOverhead + COMPILED_LAYOUT_PROCESSOR_SECTION;
    if (size < minSize || size > COMPILED_LAYOUT_MAX_SIZE) {
        SetText(errorText, errorSize, LAYOUT_MSG_IMAGE_SIZE, size, minSize, COMPILED_LAYOUT_MAX_SIZE);
        return 0;
    }
    if (image->version != COMPILED_LAYOUT_VERSION || image->portEntryCount != COMPILED_LAYOUT_PORT_ENTRIES ||
        image->portEntrySize != COMPILED_LAYOUT_PORT_ENTRY_SIZE || image->portSectionOffset != 0) {
        SetText(errorText, errorSize, LAYOUT_MSG_IMAGE_HEADER);
        return 0;
    }
    const uint32_t dataLength = size - kImageOverhead;
    if (image->processorSectionOffset != COMPILED_LAYOUT_PROCESSOR_SECTION ||
        image->processorCount > TAP_LAYOUT_MAX_PROCESSORS) {
        SetText(errorText, errorSize, LAYOUT_MSG_IMAGE_PROCESSORS, static_cast<unsigned>(image->processorCount),
                static_cast<unsigned>(image->processorSectionOffset));
        return 0;
    }
    // With the processor count bounded above, the end of the processor entries can be computed,
    // and the programs must begin exactly there.
    const uint32_t programs = COMPILED_LAYOUT_PROCESSOR_SECTION + COMPILED_LAYOUT_PROCESSOR_SIZE * image->processorCount;
    if (image->programSectionOffset != programs || programs > dataLength) {
        SetText(errorText, errorSize, LAYOUT_MSG_IMAGE_PROGRAMS, static_cast<unsigned>(image->programSectionOffset),
                dataLength);
        return 0;
    }
    uint32_t offset = programs;
    for (unsigned i = 0; i < image->programCount; ++i) {
        const uint8_t* record = image->data + offset;
        // The offset never passes dataLength, so the subtraction cannot wrap. This test ensures
        // that a smallest record fits before its length field is read; the message then shows
        // length 0, as none was read.
        if (dataLength - offset < COMPILED_PROGRAM_HEAD_SIZE + HWF_HEADER_SIZE + COMPILED_PROGRAM_PAD_SIZE) {
            SetText(errorText, errorSize, LAYOUT_MSG_IMAGE_RECORD, i + 1, 0u);
            return 0;
        }
        const uint32_t length = GetLE16(record);
        // The lower bound also guarantees progress, since a record of length 0 would leave the
        // offset where it is. The upper bound keeps the next offset inside the data.
        if (length < COMPILED_PROGRAM_HEAD_SIZE + HWF_HEADER_SIZE + COMPILED_PROGRAM_PAD_SIZE ||
            length > dataLength - offset) {
            SetText(errorText, errorSize, LAYOUT_MSG_IMAGE_RECORD, i + 1, length);
            return 0;
        }
        // The array's own used length is what goes to the switch board.
        const uint32_t used = GetLE16(record + COMPILED_PROGRAM_HEAD_SIZE + offsetof(HwFilterArray, usedBytes));
        // The record length and the array's used length describe the same bytes and must agree. A
        // used length of 100 needs a record of 100 bytes plus head and padding, just as
        // CompileFilterProgram builds it.
        if (used != length - COMPILED_PROGRAM_HEAD_SIZE - COMPILED_PROGRAM_PAD_SIZE || used > kMaxProgramArray) {
            SetText(errorText, errorSize, LAYOUT_MSG_IMAGE_ARRAY, i + 1);
            return 0;
        }
        offset += length;
    }
    // Bytes left over after the last counted program mean that programCount and the size disagree,
    // so the image is refused even though each record was valid.
    if (offset != dataLength) {
        SetText(errorText, errorSize, LAYOUT_MSG_IMAGE_TAIL, offset, dataLength);
        return 0;
    }
    return 1;
}

}  // extern "C"
