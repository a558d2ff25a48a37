// status_resources.h - the keys of the status resources' own replies and
// query parameters.
#pragma once

extern const char g_szPortMask[];         // "portMask"
extern const char g_szCurrent[];          // "current"
extern const char g_szGraphPoints[];      // "graphPoints"
extern const char g_szSysmon[];           // "sysmon"
extern const char g_szLivePorts[];        // "livePorts"
extern const char g_szRuleTrimOffsets[];  // "ruleTrimOffsets"
extern const char g_szStartSetting[];     // "startSetting"
extern const char g_szAlerts[];           // "alerts"
extern const char g_szGeneralSettings[];  // "generalSettings"
extern const char g_szCapabilities[];     // "capabilities"
extern const char g_szFirmware[];         // "firmware"
extern const char g_szVersion[];          // "version"
extern const char g_szFaults[];           // "faults"
extern const char g_szPortState[];        // "portState"
extern const char g_szTapId[];            // "tapId"
