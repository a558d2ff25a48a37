// saved_objects.h - saved filters, rules and layouts for tests.
//
// Builders of records with sensible defaults, the store directories in a
// TempRoot, and a minimal compiled image that marks a layout active, so that
// tests of any component can lay out the saved objects they need.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "tavix.h"
#include "temp_root.h"

namespace tavixtest {

inline void MakeStoreDirs(const TempRoot& root) {
    root.makeDir("/var/hwconfig/filters");
    root.makeDir("/var/hwconfig/rules");
    root.makeDir("/var/hwconfig/layouts");
}

// A filter or rule with everything else zero.
template <class R>
R MakeNamed(const char* name, const char* expression, const char* description) {
    R record;
    memset(&record, 0, sizeof record);
    strncpy(record.name, name, sizeof record.name - 1);
    strncpy(record.description, description, sizeof record.description - 1);
    strncpy(record.expression, expression, sizeof record.expression - 1);
    return record;
}

inline TapFilter MakeFilter(const char* name, const char* expression, const char* description = "") {
    return MakeNamed<TapFilter>(name, expression, description);
}

inline TapRule MakeRule(const char* name, const char* expression, const char* description = "") {
    return MakeNamed<TapRule>(name, expression, description);
}

// Ports 1-12 network, 13-24 tool, all 1G, no connections.
inline TapLayout MakeLayout(const char* name, const char* description = "") {
    TapLayout l;
    memset(&l, 0, sizeof l);
    strncpy(l.name, name, sizeof l.name - 1);
    strncpy(l.description, description, sizeof l.description - 1);
    for (int i = 0; i < TAP_LAYOUT_PORTS; ++i) {
        l.ports[i].type = i < 12 ? TAP_PORT_NETWORK : TAP_PORT_TOOL;
        l.ports[i].speed = TAP_PORT_SPEED_1G;
    }
    return l;
}

// Appends an enabled connection from port in to port out (1-based).
inline TapLayoutProcessor& AddConnection(TapLayout& l, uint16_t id, uint16_t ruleId, int in = 1, int out = 13) {
    TapLayoutProcessor& p = l.processors[l.processorCount++];
    memset(&p, 0, sizeof p);
    p.id = id & 0x7FFF;
    p.enabled = 1;
    p.ruleId = ruleId;
    p.portsSelectIn = 1u << (in - 1);
    p.portsSelectOut = 1u << (out - 1);
    return p;
}

// The smallest well-formed image (24 unused ports, no connections) naming a
// layout; enough for the stores to tell the active layout.
inline std::vector<uint8_t> MakeMinimalImage(uint32_t layoutId, const char* layoutName) {
    std::vector<uint8_t> bytes(COMPILED_LAYOUT_HEADER_SIZE + COMPILED_LAYOUT_PROCESSOR_SECTION +
                               COMPILED_LAYOUT_TAIL_SIZE);
    auto* image = reinterpret_cast<CompiledTapLayout*>(bytes.data());
    image->size = static_cast<uint32_t>(bytes.size());
    image->version = COMPILED_LAYOUT_VERSION;
    image->layoutId = layoutId;
    strncpy(image->layoutName, layoutName, sizeof image->layoutName - 1);
    image->portEntryCount = COMPILED_LAYOUT_PORT_ENTRIES;
    image->portEntrySize = COMPILED_LAYOUT_PORT_ENTRY_SIZE;
    image->processorSectionOffset = COMPILED_LAYOUT_PROCESSOR_SECTION;
    image->programSectionOffset = COMPILED_LAYOUT_PROCESSOR_SECTION;
    auto* ports = reinterpret_cast<TapPortState*>(image->data);
    for (unsigned i = 0; i < COMPILED_LAYOUT_PORT_ENTRIES; ++i) {
        ports[i].mode = COMPILED_PORT_SPEED_UNUSED << 4;
        ports[i].status = COMPILED_PORT_STATE_UNUSED << 4;
    }
    return bytes;
}

// Marks a layout active by writing "/var/hwconfig/layouts/__active".
inline bool MarkLayoutActive(const TempRoot& root, uint32_t layoutId, const char* layoutName) {
    std::vector<uint8_t> image = MakeMinimalImage(layoutId, layoutName);
    std::string path = root.path("/var/hwconfig/layouts/__active");
    return WriteCompiledTapLayout(path.c_str(), reinterpret_cast<const CompiledTapLayout*>(image.data())) == 1;
}

}  // namespace tavixtest
