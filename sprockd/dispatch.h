// dispatch.h - the request dispatcher: one table row per message type.
//
// The server hands every complete message here. A row names the type, the
// shortest message the handler can read and the handler; every handler has
// the same shape and returns 1 to keep the connection, 0 to close it. A type
// without a row is answered with result 2 and the connection closed.
#pragma once

#include <cstdint>

struct SocketServer;
struct ClientSlot;
struct SpiLink;

struct DispatchRequest {
    SocketServer& server;
    ClientSlot& slot;
    SpiLink* link;            // the SPI link; none while the daemon runs without one
    const uint8_t* message;   // the whole message, header first
    uint16_t length;          // its total length, 8 to 8192
    uint16_t requestId;       // from the header, echoed in the reply
};

using RequestHandler = int (*)(const DispatchRequest& request);

struct DispatchRow {
    uint8_t type;
    // A shorter message is answered with result -1 (failed) and the
    // connection kept.
    uint16_t minLength;
    RequestHandler handler;
};

// The row for a type, or none.
const DispatchRow* FindDispatchRow(uint8_t type);

int DispatchMessage(SocketServer& server, ClientSlot& slot, SpiLink* link, const uint8_t* message, uint16_t length);
