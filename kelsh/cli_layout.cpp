// cli_layout.cpp - the loaded layout: the one TapLayout the shell edits, its
// modified flag, and the port-count helpers that many handlers use.
#include <cstring>

#include "kelsh.h"

TapLayout g_ActiveLayout;
int g_bLayoutModified = 0;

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
    return caps.portCount > TAP_LAYOUT_PORTS ? TAP_LAYOUT_PORTS : caps.portCount;
}

int cliUtil_GetPortBlockSize(void) {
    TapCapabilities caps;
    if (!GetTapCapabilities(&g_tavix, &caps)) return 0;
    return caps.portBlockSize;
}
