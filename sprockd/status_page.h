// status_page.h - the firmware status page: HTTPS while an update or a
// factory reset runs.
//
// One thread serves one connection at a time over TLS (1.2 or later) on port
// 443: an HTML page that reloads itself, or a JSON object when the request
// names "firmware". Each connection gets a bounded time in all and a bounded
// read, so that a slow or hostile client costs only its own connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tavix.h"

inline constexpr const char* kStatusPageCertificate = "/var/keys/cherokee-sha256.pem";
inline constexpr size_t kStatusReadSize = 512;
inline constexpr size_t kStatusReplySize = 512;
inline constexpr size_t kStatusBodySize = 384;

enum class StatusForm { Html, Json };

const char* GetFirmwarePhaseName(uint32_t code);
const char* GetFirmwareTargetName(uint32_t code);

// The whole reply (headers and body) for the segment's state; its length,
// written into reply (kStatusReplySize bytes). Allocates nothing.
size_t BuildFirmwareStatusReply(const FirmwareTransferShared* status, StatusForm form, char* reply);

// Starts the page for the segment unless one runs or status is none.
void StartFirmwareStatusServer(FirmwareTransferShared* status);
// Whether a page thread exists.
bool FirmwareStatusServerRunning();
// Ends the page thread (shutdown of the daemon); bounded.
void StopFirmwareStatusServer();
