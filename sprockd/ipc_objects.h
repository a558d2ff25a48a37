// ipc_objects.h - creation and removal of the daemon's System V IPC objects.
//
// All four are keyed ftok(root-prefixed "/var/hwconfig", project id): 'S' the
// counters semaphore (16 units), 'L' the layout-transaction semaphore (1
// unit), 'M' the counters segment and 'F' the firmware-transfer segment.
// They are created exclusively, for the daemon's user and group only (0660).
#pragma once

#include <cstddef>
#include <string>

#include "tavix.h"

struct SocketServer;

inline constexpr int kLayoutSemUnits = 1;
// Read and write for the daemon's user and group only.
inline constexpr int kIpcMode = 0660;

// The host path given to ftok: "/var/hwconfig" under the root prefix.
std::string IpcKeyPath();

// Creates 'S', 'L', 'M', 'F' in this order and attaches both segments ('M'
// with its head zeroed and capacity 1200, 'F' all zero). Returns 1, or 0 with
// the failure logged and every earlier object removed again.
int CreateIpcObjects(SocketServer& server);

// Detaches 'M' and removes it (at shutdown, and when a firmware update or
// factory reset begins). Nothing happens when it is not attached.
void DetachCountsMemory(SocketServer& server);

// Removes what is left in the order 'M', 'F', 'L', 'S'.
void RemoveIpcObjects(SocketServer& server);

// Remove whatever object the key names; 1 when one was removed.
int RemoveSemaphore(const char* keyPath, int projectId);
int RemoveSharedMemory(const char* keyPath, int projectId);

// Removes objects that a daemon which died left behind, before the second
// start attempt. Objects whose creator still runs (not a zombie) and is
// attached to a segment (another daemon on the same key) are left alone, and
// 0 is returned; otherwise 1.
int RemoveStaleIpc();
