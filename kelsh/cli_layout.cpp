// cli_layout.cpp - the loaded layout: the one TapLayout the shell edits, its
// modified flag, and the port-count helpers that many handlers use.
#include <cstdio>
#include <cstring>

#include "cmd_helpers.h"
#include "kelsh_messages.h"

namespace msg = kelsh::msg;

// Holds the layout being edited and carries it through checks, save and reactivation.
// cliUtil_SaveLayout marks the layout modified, opens a transaction, lets
// cliUtil_ValidateLayoutPorts bring the port types in line with the connections, and clears the
// mark once the record is stored. The begin and end functions share a depth counter and must be
// paired. The port helpers ask for the device capabilities on each call and give 0 as a count when
// these cannot be read.
TapLayout g_ActiveLayout;
int g_bLayoutModified = 0;

// Clears the connections and sets each port to 1G with autonegotiation. With clearHeader 0 the id,
// name and description survive, by way of a copy taken before the memset.
void cliUtil_InitLayoutPorts(TapLayout* layout, int clearHeader) {
    if (layout == nullptr) return;
    TapLayoutInfo header{};
    if (!clearHeader) {
        header.id = layout->id;
        std::memcpy(header.name, layout->name, sizeof header.name);
        std::memcpy(header.description, layout->description, sizeof header.description);
    }
    std::memset(layout, 0, sizeof *layout);
    layout->id = header.id;
    std::memcpy(layout->name, header.name, sizeof layout->name);
    std::memcpy(layout->description, header.description, sizeof layout->description);
    for (auto& port : layout->ports) {
        port.speed = TAP_PORT_SPEED_1G;
        port.flags = TAP_PORT_FLAG_AUTONEG;
    }
}

int cliUtil_GetPortCount(void) {
    TapCapabilities caps;
    if (!GetTapCapabilities(&g_tavix, &caps)) return 0;
    // Capped at the array size, so callers can index layout->ports with any number below the
    // result.
    return caps.portCount > TAP_LAYOUT_PORTS ? TAP_LAYOUT_PORTS : caps.portCount;
}

int cliUtil_GetPortBlockSize(void) {
    TapCapabilities caps;
    if (!GetTapCapabilities(&g_tavix, &caps)) return 0;
    return caps.portBlockSize;
}

void cliUtil_ExpandToPortBlocks(int blockSize, uint64_t* mask) {
    if (mask == nullptr || blockSize < 2 || blockSize > 64) return;
    // The groups are four ports wide whatever the block size.
    for (int first = 0; first < 64; first += 4) {
        // With mask 0x21, bit 0 fills the group 0x0F and bit 5 the group 0xF0, which gives 0xFF.
        const uint64_t group = uint64_t{0xF} << first;
        if (*mask & group) *mask |= group;
    }
}

// Mask bits at or above the port count are ignored, so a mask with no bit below it gives 1. The
// type must be 0 or 1, as other non-zero type bits are folded to 1.
int cliUtil_PortsHaveType(const TapLayout* layout, uint32_t mask, int type) {
    if (layout == nullptr) return 0;
    const int ports = cliUtil_GetPortCount();
    for (int port = 0; port < ports && port < 32; ++port) {
        if (!(mask & (uint32_t{1} << port))) continue;
        const int portType = (layout->ports[port].flags & 0x03) == 0 ? 0 : 1;
        if (portType != type) return 0;
    }
    return 1;
}

// ---- Nested layout transactions ----
//
// Only the step from depth 0 to 1 and back reaches the device library, so a
// command can open a transaction and call the save road, which opens its own,
// without a second library call. Session thread only.

int g_nLayoutTransactionDepth = 0;
// When 0, cliPromptReactivateLayout prints a hint and leaves the active layout alone.
int g_bAutoActivateLayout = 1;

int cliUtil_BEGIN_LAYOUT_TRANSACTION(TavixHandle* handle) {
    // The depth is raised before the test, so a refused first begin has to put it back to 0;
    // otherwise the next begin would look nested and skip the library.
    if (++g_nLayoutTransactionDepth == 1 && !BeginTavixLayoutTransaction(handle)) {
        g_nLayoutTransactionDepth = 0;
        return 0;
    }
    return 1;
}

void cliUtil_END_LAYOUT_TRANSACTION(TavixHandle* handle) {
    if (g_nLayoutTransactionDepth <= 0) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "%s", msg::kTransactionUnderflow);
        g_nLayoutTransactionDepth = 0;
        return;
    }
    if (--g_nLayoutTransactionDepth == 0) EndTavixLayoutTransaction(handle);
}

// ---- The save road ----

int cliUtil_ValidateLayoutPorts(TapLayout* layout, char* errText, int errSize) {
    TapCapabilities caps;
    if (!GetTapCapabilities(&g_tavix, &caps)) {
        std::snprintf(errText, static_cast<size_t>(errSize), "%s", msg::kNoLayoutCapabilities);
        return 0;
    }
    const int ports = caps.portCount > TAP_LAYOUT_PORTS ? TAP_LAYOUT_PORTS : caps.portCount;
    uint32_t input = 0;
    uint32_t output = 0;
    const int count = layout->processorCount > TAP_LAYOUT_MAX_PROCESSORS ? TAP_LAYOUT_MAX_PROCESSORS : layout->processorCount;
    for (int i = 0; i < count; ++i) {
        input |= layout->processors[i].portsSelectIn;
        output |= layout->processors[i].portsSelectOut;
    }
    // A port cannot be both input and output: input 0x03 with output 0x06 leaves 0x02, and that
    // port is named in the message.
    if ((input & output) != 0) {
        char list[80];
        cliUtil_FormatPortList(input & output, list, sizeof list, "");
        std::snprintf(errText, static_cast<size_t>(errSize), msg::kPortsBothKinds, list);
        return 0;
    }
    const int outputCount = cliUtil_CountMaskBits(output);
    if (outputCount > caps.maxToolPorts) {
        std::snprintf(errText, static_cast<size_t>(errSize), msg::kTooManyToolPorts, outputCount, caps.maxToolPorts);
        return 0;
    }
    // The refusals above come before the first change to the ports, so a refused layout keeps its
    // types. Only the type bits are replaced; speed and the other flags stay.
    auto setType = [layout](int port, uint8_t type) {
        layout->ports[port].flags = static_cast<uint8_t>((layout->ports[port].flags & ~TAP_PORT_FLAG_TYPE_MASK) | type);
    };
    auto isTool = [layout](int port) { return (layout->ports[port].flags & TAP_PORT_FLAG_TYPE_MASK) != 0; };
    int tools = 0;
    for (int port = 0; port < ports; ++port) {
        const uint32_t bit = uint32_t{1} << port;
        if (input & bit)
            setType(port, 0);
        else if (output & bit)
            setType(port, 1);
        if (isTool(port)) ++tools;
    }
    // Tool ports that no connection uses give way first when there are too many.
    for (int port = 0; port < ports && tools > caps.maxToolPorts; ++port) {
        const uint32_t bit = uint32_t{1} << port;
        // Ports used as outputs were already found to be within the limit, so dropping unused ones
        // is enough. With a limit of 4, two used and three unused tool ports, the lowest unused
        // one is changed.
        if (isTool(port) && !((input | output) & bit)) {
            setType(port, 0);
            --tools;
        }
    }
    return 1;
}

int cliUtil_SaveLayout(TapLayout* layout, char* errText, int errSize, int reactivate) {
    // Set before the first step that can fail, so an unsuccessful save leaves the layout marked as
    // modified.
    g_bLayoutModified = 1;
    kelsh::LayoutTransaction transaction;
    if (!transaction.open()) {
        std::snprintf(errText, static_cast<size_t>(errSize), "%s", msg::kNoTransaction);
        return 0;
    }
    int result = 0;
    if (cliUtil_ValidateLayoutPorts(layout, errText, errSize)) {
        // An id that is no longer stored is reset before the save, with a warning in the log.
        if (layout->id != 0 && !LayoutExists(layout->id)) {
            layout->id = 0;
            OutputLogU(LOG_SEV_WARN, LOG_CAT_NONE, msg::kLayoutIdNotFound, layout->name);
        }
        if (!SaveTapLayout(layout)) {
            std::snprintf(errText, static_cast<size_t>(errSize), msg::kUnableToSaveLayout, layout->name);
        } else {
            g_bLayoutModified = 0;
            result = 1;
            uint32_t activeId = 0;
            // A failed reactivation gives 0 although the record is stored and the modified flag is
            // already clear; the message tells the two cases apart.
            if (reactivate && GetActiveTapLayoutId(&activeId) && activeId == layout->id &&
                !ReactivateTapLayout(&g_tavix, nullptr)) {
                std::snprintf(errText, static_cast<size_t>(errSize), "%s", msg::kSavedNotActivated);
                result = 0;
            }
        }
    }
    return result;
}

// Gives 0 only when the reactivation itself was tried and failed.
int cliPromptReactivateLayout(PCLIStruct cli) {
    if (!g_bAutoActivateLayout) {
        cliPrintf(cli, "%s", msg::kReactivateHint);
        return 1;
    }
    kelsh::LayoutTransaction transaction;
    if (!transaction.open()) return 1;
    const int ok = ReactivateTapLayout(&g_tavix, nullptr);
    if (!ok) cliPrintfErr(cli, "%s", msg::kErrorActivatingLayout);
    return ok ? 1 : 0;
}
