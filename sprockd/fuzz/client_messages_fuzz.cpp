// client_messages_fuzz.cpp - what a client might send, through the server's
// framing and dispatch: the input arrives on one client's connection (the
// stream then ends), is read the way the server loop reads it and handed to
// the dispatch table until the server closes the connection.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "socket_server.h"

namespace {

SocketServer* Setup() {
    setenv("TAVIX_ROOT", "/nonexistent-fuzz-root", 1);
    InitializeLog("client_messages_fuzz", nullptr);  // records go nowhere
    static SocketServer server;
    server.clients.reset(new ClientSlot[TAVIX_MAX_CLIENTS]);
    server.sendBuffer.reset(new uint8_t[TAVIX_MESSAGE_BUFFER_SIZE]);
    server.sendBufferSize = TAVIX_MESSAGE_BUFFER_SIZE;
    server.clientCount = 1;
    return &server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static SocketServer* server = Setup();
    if (size > 65536) return 0;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair) != 0) return 0;
    int sndbuf = 1 << 20;
    setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    if (size > 0 && send(pair[1], data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) {
        close(pair[0]);
        close(pair[1]);
        return 0;
    }
    shutdown(pair[1], SHUT_WR);

    ClientSlot& slot = server->clients[0];
    slot.socket = pair[0];
    slot.received = 0;
    slot.dropped = false;
    // Every call takes at least one byte or ends the connection, so this ends.
    while (HandleClientRequest(*server, 0, nullptr)) {
        uint8_t replies[8192];
        while (recv(pair[1], replies, sizeof replies, 0) > 0) {
        }
    }
    CloseClient(*server, 0);
    server->clientCount = 1;
    close(pair[1]);
    return 0;
}
