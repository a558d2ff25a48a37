// dispatch.cpp - the dispatch table and the handlers of the server's own
// requests: handshake, capabilities, forwarded events and keep-alive. The
// other rows' handlers are in requests.cpp.
#include "dispatch.h"

#include <algorithm>
#include <cstring>

#include "requests.h"
#include "socket_server.h"
#include "texts.h"

namespace {

// Routes each complete message through one table: DispatchMessage finds the row for the type,
// checks the length against the row's minimum and calls the handler with everything it needs in a
// DispatchRequest. The handler's result travels back to the server as keep (1) or close (0).
// Replies and forwarded events are built in the server's single send buffer, so each one has to be
// sent before the next is built.
constexpr uint16_t kHeaderSize = sizeof(TavixMessageHeader);

int HandleHandshake(const DispatchRequest& request) {
    SocketServer& server = request.server;
    InitHandshakeReply(server.sendBuffer.get(), request.requestId);
    return SendToClient(server, request.slot, server.sendBuffer.get(), TAVIX_HANDSHAKE_REPLY_SIZE);
}

int HandleGetCapabilities(const DispatchRequest& request) {
    SocketServer& server = request.server;
    auto* reply = reinterpret_cast<TavixCapabilitiesReply*>(server.sendBuffer.get());
    // Held from the copy through the send, so a client cannot receive a record that is half old
    // and half new.
    std::lock_guard<std::recursive_mutex> lock(server.mutex);  // the SPI thread writes the record
    InitResponse(&reply->response, TAVIX_MSG_CAPABILITIES_REPLY, request.requestId, sizeof *reply, TAVIX_RESULT_OK);
    std::memcpy(&reply->capabilities, &server.capabilities, sizeof reply->capabilities);
    return SendToClient(server, request.slot, reply, sizeof *reply);
}

// The inner message of a 135 goes to every client, the sender included, also
// during a firmware update. Only the events that clients forward (layout
// activated, capabilities changed, new alert) pass: any other inner type
// would let one client fake a reboot or factory reset to all the others.
int HandleForwardEvent(const DispatchRequest& request) {
    // Malformed events are dropped without a reply and the connection stays open.
    if (request.length < sizeof(TavixForwardedEvent)) return 1;
    const uint8_t* inner = request.message + kHeaderSize;
    const auto* innerHeader = reinterpret_cast<const TavixMessageHeader*>(inner);
    uint16_t innerLength = TavixGetBE16(innerHeader->length);
    // The inner length is the sender's claim and is held against the bytes that really came. With
    // an 8-byte header, a request of 24 bytes can carry an inner message of 8 to 16 bytes; a claim
    // of 17 would make the copy below read past the request.
    if (innerLength < kHeaderSize || innerLength > request.length - kHeaderSize) return 1;
    uint8_t type = innerHeader->type;
    if (type != TAVIX_MSG_LAYOUT_ACTIVATED && type != TAVIX_MSG_CAPABILITIES_CHANGED && type != TAVIX_MSG_NEW_ALERT) {
        OutputLogU(LOG_SEV_WARN, LOG_CAT_NONE, SPROCKD_MSG_FORWARD_REFUSED, type);
        return 1;
    }
    uint8_t* out = request.server.sendBuffer.get();
    std::memcpy(out, inner, innerLength);
    auto* outHeader = reinterpret_cast<TavixMessageHeader*>(out);
    // The request is read-only, so the header is changed in the copy. The daemon's own version and
    // request id 0 replace what the sender put there, since no receiver asked for this message.
    outHeader->version = TAVIX_PROTOCOL_VERSION;
    TavixPutBE16(outHeader->requestId, 0);
    BroadcastToClients(request.server, out, innerLength, SPROCKD_MSG_NOTIFY_FORWARD);
    return 1;
}

int HandleKeepAlive(const DispatchRequest& request) {
    request.server.lastKeepAlive = CurrentUptime();
    return 1;
}

constexpr uint16_t kWithWord = kHeaderSize + 4;  // requests 6 and 7 carry 4 bytes

constexpr DispatchRow g_DispatchTable[] = {
    {TAVIX_MSG_HANDSHAKE, kHeaderSize, HandleHandshake},
    {TAVIX_MSG_ACTIVATE_LAYOUT, kHeaderSize, HandleActivateLayout},
    {TAVIX_MSG_GET_CAPABILITIES, kHeaderSize, HandleGetCapabilities},
    {TAVIX_MSG_BEGIN_FIRMWARE_TRANSFER, kHeaderSize, HandleBeginFirmwareTransfer},
    {TAVIX_MSG_CANCEL_FIRMWARE_TRANSFER, kHeaderSize, HandleCancelFirmwareTransfer},
    {TAVIX_MSG_SET_TIME, kWithWord, HandleSetTime},
    {TAVIX_MSG_SET_TAP_OPTIONS, kWithWord, HandleSetTapOptions},
    {TAVIX_MSG_APPLY_FIRMWARE, kHeaderSize, HandleApplyFirmware},
    {TAVIX_MSG_RESET_NETWORK, kHeaderSize, HandleResetNetwork},
    {TAVIX_MSG_RESTART_NETWORK, kHeaderSize, HandleRestartNetwork},
    {TAVIX_MSG_RELOAD_LOG_CONFIG, kHeaderSize, HandleReloadLogConfig},
    {TAVIX_MSG_RELOAD_TIME_CONFIG, kHeaderSize, HandleReloadTimeConfig},
    {TAVIX_MSG_REBOOT, kHeaderSize, HandleReboot},
    {TAVIX_MSG_FACTORY_RESET, kHeaderSize, HandleFactoryReset},
    {TAVIX_MSG_FORWARD_EVENT, kHeaderSize, HandleForwardEvent},
    {TAVIX_MSG_FACTORY_CLEAN, kHeaderSize, HandleFactoryClean},
    {TAVIX_MSG_KEEP_ALIVE, kHeaderSize, HandleKeepAlive},
};

// A row added out of order or twice stops the build. The lookup itself scans from the start and
// would not notice a second row for a type.
static_assert(std::adjacent_find(std::begin(g_DispatchTable), std::end(g_DispatchTable),
                                 [](const DispatchRow& a, const DispatchRow& b) { return a.type >= b.type; }) ==
                  std::end(g_DispatchTable),
              "dispatch rows are in strictly ascending type order: one row per type");

}  // namespace

const DispatchRow* FindDispatchRow(uint8_t type) {
    for (const DispatchRow& row : g_DispatchTable)
        if (row.type == type) return &row;
    return nullptr;
}

int DispatchMessage(SocketServer& server, ClientSlot& slot, SpiLink* link, const uint8_t* message, uint16_t length) {
    const auto* header = reinterpret_cast<const TavixMessageHeader*>(message);
    uint16_t requestId = TavixGetBE16(header->requestId);
    const DispatchRow* row = FindDispatchRow(header->type);
    if (row == nullptr) {
        OutputLogU(LOG_SEV_WARN, LOG_CAT_NONE, SPROCKD_MSG_BAD_TYPE, header->type);
        // The connection closes whether or not this answer could be sent.
        SendErrorResponse(server, slot, requestId, TAVIX_RESULT_BAD_TYPE);
        return 0;
    }
    // Handlers read their fixed fields relying on this check. With an 8-byte header, types 6 and 7
    // need 12 bytes; a message of 10 is answered here and never reaches them.
    if (length < row->minLength) {
        OutputLogU(LOG_SEV_WARN, LOG_CAT_NONE, SPROCKD_MSG_TOO_SHORT, header->type, length);
        return SendErrorResponse(server, slot, requestId, TAVIX_RESULT_FAILED);
    }
    return row->handler(DispatchRequest{server, slot, link, message, length, requestId});
}
