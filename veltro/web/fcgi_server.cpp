// fcgi_server.cpp - the FastCGI server: socket, client slots, workers, pool.
//
// The select thread accepts, reads and parses, runs inline handlers and
// moves requests out to the work queue or to a detached copy. Worker
// threads serve queued requests with blocking sockets. Buffers come from a
// bounded pool that is never freed; the mutex guards the pool, the two
// queue masks and the lingering closes.
//
// Nothing sleeps for the pause after END_REQUEST: a client slot keeps its
// connection (out of the read set unless it drains) until the pause is
// over, and a connection answered on another thread is handed to the
// select thread to close. select waits until the earliest such deadline
// or idle limit. While every client slot is taken the listening socket
// leaves the read set, so that further connections wait in the backlog
// for a free slot instead of being refused.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fcgi.h"
#include "http.h"
#include "tavix_base.h"
#include "web_texts.h"

namespace {

constexpr mode_t kSocketMode = 0660;
// How long a worker reads and drops a body its handler did not read.
constexpr uint32_t kDrainTimeoutMs = 5000;
// A detached request's body was complete; only its closing record can be left.
constexpr uint32_t kDetachedDrainTimeoutMs = 1000;

void ClearResponse(HttpResponse* response) {
    std::memset(response, 0, sizeof *response);
    response->fd = -1;
}

void ClearTimers(FCGIClient* client) {
    client->pauseUntilMs = 0;
    client->closeAfterPause = 0;
    client->idleDeadlineMs = 0;
}

void ClearSlot(FCGIServer* server, FCGIClient* client) {
    client->fd = -1;
    InitHttpRequest(server, &client->request);
    ClearResponse(&client->response);
    client->draining = 0;
    ClearTimers(client);
}

// Starts (or moves on) the time in which the connection must deliver a
// whole request. now is in whole milliseconds, so the limit counts from the
// next one and never ends early.
void ArmIdleLimit(const FCGIServer* server, FCGIClient* client, uint64_t now) {
    client->idleDeadlineMs = server->config.idleTimeoutMs ? now + 1 + server->config.idleTimeoutMs : 0;
}

// The response of the slot has ended: the slot keeps the connection until
// the pause after END_REQUEST is over.
void StartPause(FCGIClient* client) {
    client->pauseUntilMs = g_uiFCGIEndRequestPauseMs ? client->response.endedAtMs + g_uiFCGIEndRequestPauseMs : 0;
    client->idleDeadlineMs = 0;
}

bool Pausing(const FCGIClient* client, uint64_t now) {
    return client->pauseUntilMs != 0 && now < client->pauseUntilMs;
}

// Read by select: open, and neither pausing nor waiting to be closed
// (a connection that drains is read during the pause).
bool Watched(const FCGIClient* client, uint64_t now) {
    if (client->fd < 0) return false;
    if (client->draining) return true;
    return !client->closeAfterPause && !Pausing(client, now);
}

void EarliestOf(uint64_t* earliest, uint64_t when) {
    if (when && (*earliest == 0 || when < *earliest)) *earliest = when;
}

bool TableFull(const FCGIServer* server) {
    if (server->clientCount < server->maxClients) return false;
    for (int i = 0; i < server->clientCount; ++i)
        if (server->clients[i].fd < 0) return false;
    return true;
}

// Closes the lingering connections that are due; the earliest time left.
uint64_t CloseDueLingering(FCGIServer* server, uint64_t now) {
    uint64_t earliest = 0;
    pthread_mutex_lock(&server->mutex);
    for (int i = 0; i < server->lingeringCount;) {
        LingeringClose& entry = server->lingering[i];
        if (entry.closeAtMs <= now) {
            close(entry.fd);
            entry = server->lingering[--server->lingeringCount];
        } else {
            EarliestOf(&earliest, entry.closeAtMs);
            ++i;
        }
    }
    pthread_mutex_unlock(&server->mutex);
    return earliest;
}

void DrainWakePipe(FCGIServer* server) {
    char scratch[64];
    while (read(server->wakeFds[0], scratch, sizeof scratch) > 0) {
    }
}

void SetSendTimeout(int fd, uint32_t ms) {
    if (!ms) return;
    timeval limit{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

void LowerClientCount(FCGIServer* server, int slot) {
    if (slot == server->clientCount - 1) --server->clientCount;
}

// Answers 503 and keeps the connection until its STDIN has ended (or the
// peer closes, or the idle limit passes) and the pause is over: closing
// with body bytes unread would reset the connection under the web server
// before it read the reply. Then it is closed, because the web server ends
// the reply only when the connection closes.
void RefuseAndDrain(FCGIServer* server, FCGIClient* client) {
    SendError(&client->response, 503);
    EndHttpResponse(&client->response);
    SetSocketBlocking(client->fd, 0);
    StartPause(client);
    if (client->request.stdinEnded) {
        client->closeAfterPause = 1;
        return;
    }
    client->draining = 1;
    ArmIdleLimit(server, client, FCGIMonotonicMs());
}

void Undo(FCGIServer* server, bool mutex, bool semaphore) {
    if (server->listenFd >= 0) close(server->listenFd);
    server->listenFd = -1;
    for (int& fd : server->wakeFds) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    if (semaphore) sem_destroy(&server->workAvailable);
    if (mutex) pthread_mutex_destroy(&server->mutex);
    delete[] server->clients;
    delete[] server->workQueue;
    server->clients = nullptr;
    server->workQueue = nullptr;
}

}  // namespace

void InitFCGIServerConfig(FCGIServerConfig* config) {
    std::memset(config, 0, sizeof *config);
    config->backlog = 256;
    config->maxClients = 8;
    config->maxBuffers = 32;
    config->workerThreads = 4;
    config->workQueueSlots = 8;
    config->socketGroup = -1;
    config->sendTimeoutMs = 10000;
    config->idleTimeoutMs = 5000;
}

int StartFCGIServer(FCGIServer* server, const FCGIServerConfig* config) {
    if (!server || !config || !config->handler || config->socketPath[0] == '\0') return 0;
    std::memset(server, 0, sizeof *server);
    server->config = *config;
    server->listenFd = -1;
    server->wakeFds[0] = server->wakeFds[1] = -1;
    if (config->maxClients == 0 || config->workQueueSlots == 0 || config->workQueueSlots > MAX_WORK_QUEUE_SLOTS)
        return 0;
    if (config->socketPath[0] != '/' || strnlen(config->socketPath, sizeof config->socketPath) >= sizeof config->socketPath)
        return 0;

    server->maxClients = config->maxClients;
    server->clients = new (std::nothrow) FCGIClient[config->maxClients];
    server->workQueue = new (std::nothrow) FCGIClient[config->workQueueSlots];
    if (!server->clients || !server->workQueue) {
        Undo(server, false, false);
        return 0;
    }
    for (int i = 0; i < config->maxClients; ++i) ClearSlot(server, &server->clients[i]);
    for (int i = 0; i < config->workQueueSlots; ++i) ClearSlot(server, &server->workQueue[i]);

    if (pthread_mutex_init(&server->mutex, nullptr) != 0) {
        OutputLog(LOG_SEV_ERROR, LOG_CAT_NONE, WEB_MSG_NO_MUTEX);
        Undo(server, false, false);
        return 0;
    }
    if (sem_init(&server->workAvailable, 0, 0) != 0) {
        Undo(server, true, false);
        return 0;
    }
    if (pipe2(server->wakeFds, O_NONBLOCK | O_CLOEXEC) != 0 || server->wakeFds[0] >= FD_SETSIZE) {
        Undo(server, true, true);
        return 0;
    }

    // The socket lives under the root prefix; the web server's configuration
    // names the same path.
    char path[sizeof server->address.sun_path];
    if (!TavixRootPath(config->socketPath, path, sizeof path)) {
        Undo(server, true, true);
        return 0;
    }
    server->address.sun_family = AF_UNIX;
    std::memcpy(server->address.sun_path, path, std::strlen(path) + 1);
    unlink(path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    server->listenFd = fd;
    bool ok = fd >= 0 && SetSocketBlocking(fd, 0);
    // Mode 0660 from the start, so that no other local user can connect and
    // forge the client address the web server would pass.
    ok = ok && fchmod(fd, kSocketMode) == 0;
    ok = ok && bind(fd, reinterpret_cast<const sockaddr*>(&server->address), sizeof server->address) == 0;
    ok = ok && chmod(path, kSocketMode) == 0;
    if (ok && config->socketGroup >= 0 && chown(path, static_cast<uid_t>(-1), static_cast<gid_t>(config->socketGroup)) != 0) {
        OutputLog(LOG_SEV_ERROR, LOG_CAT_NONE, WEB_MSG_SOCKET_GROUP, path, config->socketGroup, errno, strerror(errno));
        ok = false;
    }
    ok = ok && listen(fd, config->backlog) == 0;
    if (!ok) {
        if (fd >= 0) unlink(path);
        Undo(server, true, true);
        return 0;
    }

    server->running = 1;
    for (int i = 0; i < config->workerThreads; ++i) {
        pthread_t thread;
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        if (pthread_create(&thread, &attributes, FCGIWorkerThread, server) != 0)
            OutputLog(LOG_SEV_WARN, LOG_CAT_NONE, WEB_MSG_NO_WORKER_THREAD, i + 1);
        pthread_attr_destroy(&attributes);
    }
    return 1;
}

void RunFCGIServer(FCGIServer* server) {
    fd_set watched;
    for (;;) {
        uint64_t now = FCGIMonotonicMs();
        uint64_t earliest = CloseDueLingering(server, now);
        FD_ZERO(&watched);
        FD_SET(server->wakeFds[0], &watched);
        int highest = server->wakeFds[0];
        for (int i = 0; i < server->clientCount; ++i) {
            FCGIClient* client = &server->clients[i];
            if (client->fd < 0) continue;
            if (client->pauseUntilMs && !Pausing(client, now)) {
                client->pauseUntilMs = 0;
                if (!client->closeAfterPause && !client->draining) ArmIdleLimit(server, client, now);  // a kept connection
            }
            if (client->closeAfterPause && !client->pauseUntilMs) {
                CloseFCGIClient(server, client, &watched, i);
                continue;
            }
            if (client->idleDeadlineMs && now >= client->idleDeadlineMs) {
                OutputLog(LOG_SEV_WARN, LOG_CAT_NONE, WEB_MSG_IDLE_CLOSED, server->config.idleTimeoutMs);
                CloseFCGIClient(server, client, &watched, i);
                continue;
            }
            EarliestOf(&earliest, client->pauseUntilMs);
            EarliestOf(&earliest, client->idleDeadlineMs);
            if (!Watched(client, now)) continue;
            FD_SET(client->fd, &watched);
            if (client->fd > highest) highest = client->fd;
        }
        // Without a free slot the listening socket is not read: connections
        // wait in its backlog until a slot frees.
        if (!TableFull(server)) {
            FD_SET(server->listenFd, &watched);
            if (server->listenFd > highest) highest = server->listenFd;
        }
        timeval wait{};
        timeval* limit = nullptr;
        if (earliest) {
            uint64_t ms = earliest > now ? earliest - now : 0;
            wait.tv_sec = static_cast<time_t>(ms / 1000);
            wait.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
            limit = &wait;
        }
        fd_set ready = watched;
        int events = select(highest + 1, &ready, nullptr, nullptr, limit);
        if (events < 0) {
            OutputLog(LOG_SEV_INFO, LOG_CAT_NONE, WEB_MSG_SELECT_FAILED);
            continue;
        }
        if (events == 0) continue;
        int handled = 0;
        if (FD_ISSET(server->wakeFds[0], &ready)) {
            DrainWakePipe(server);
            ++handled;
        }
        if (FD_ISSET(server->listenFd, &ready)) {
            AcceptFCGIClient(server, &watched);
            ++handled;
        }
        now = FCGIMonotonicMs();
        for (int i = 0; i < server->clientCount && handled < events; ++i) {
            FCGIClient* client = &server->clients[i];
            if (client->fd < 0 || !FD_ISSET(client->fd, &ready)) continue;
            ++handled;
            uint32_t bodyBefore = client->request.bodyReceived;
            if (!ReadFCGIClient(server, client)) {
                CloseFCGIClient(server, client, &watched, i);
            } else if (client->draining) {
                if (client->request.stdinEnded) {
                    // Drained: closed as soon as the pause allows.
                    client->draining = 0;
                    client->closeAfterPause = 1;
                    client->idleDeadlineMs = 0;
                    if (!Pausing(client, now)) CloseFCGIClient(server, client, &watched, i);
                } else {
                    ArmIdleLimit(server, client, now);
                }
            } else if (client->request.flags & REQUEST_READY) {
                DispatchFCGIRequest(server, client, &watched, i);
            } else if (client->request.bodyReceived > bodyBefore) {
                ArmIdleLimit(server, client, now);  // the body is on its way
            }
        }
    }
}

int AcceptFCGIClient(FCGIServer* server, fd_set* readSet) {
    int fd = accept4(server->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return 0;
    if (fd >= FD_SETSIZE) {
        OutputLog(LOG_SEV_WARN, LOG_CAT_NONE, WEB_MSG_DESCRIPTOR_TOO_HIGH, fd, FD_SETSIZE);
        close(fd);
        return 0;
    }
    if (!SetSocketBlocking(fd, 0)) {
        close(fd);
        return 0;
    }
    int slot = -1;
    for (int i = 0; i < server->clientCount; ++i) {
        if (server->clients[i].fd == -1) {
            slot = i;
            break;
        }
    }
    if (slot < 0 && server->clientCount < server->maxClients) slot = server->clientCount++;
    if (slot < 0) {
        std::fprintf(stderr, WEB_ERR_MAX_CLIENTS, server->maxClients);
        close(fd);
        return 0;
    }
    SetSendTimeout(fd, server->config.sendTimeoutMs);
    FCGIClient* client = &server->clients[slot];
    client->fd = fd;
    ClearTimers(client);
    ArmIdleLimit(server, client, FCGIMonotonicMs());
    FD_SET(fd, readSet);
    return 1;
}

int ReadFCGIClient(FCGIServer* server, FCGIClient* client) {
    PoolBuffer* buffer = AllocBuffer(server);
    if (!buffer) return 0;
    ssize_t got;
    do {
        got = recv(client->fd, buffer->data, POOL_BUFFER_SIZE, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        FreeBufferChain(server, buffer);
        return 1;
    }
    if (got <= 0) {
        FreeBufferChain(server, buffer);
        return 0;
    }
    buffer->length = static_cast<int32_t>(got);
    if (client->draining) {
        int ok = DrainFCGIStdinBytes(&client->request, buffer->data, buffer->length);
        FreeBufferChain(server, buffer);
        return ok;
    }
    int keep = 0;
    int ok = ParseFCGIRecords(&client->request, buffer, &keep);
    if (!keep) FreeBufferChain(server, buffer);
    return ok;
}

void CloseFCGIClient(FCGIServer* server, FCGIClient* client, fd_set* readSet, int slot) {
    if (client->fd >= 0) {
        FD_CLR(client->fd, readSet);
        close(client->fd);
    }
    client->fd = -1;
    ResetHttpRequest(&client->request);
    ReleaseHttpResponse(&client->response);
    client->draining = 0;
    ClearTimers(client);
    LowerClientCount(server, slot);
}

void DetachFCGIClient(FCGIServer* server, FCGIClient* client, fd_set* readSet, int slot, int clear) {
    if (client->fd >= 0) FD_CLR(client->fd, readSet);
    client->fd = -1;
    ClearTimers(client);
    LowerClientCount(server, slot);
    if (clear) ClearSlot(server, client);
}

void DispatchFCGIRequest(FCGIServer* server, FCGIClient* client, fd_set* readSet, int slot) {
    HttpRequest* request = &client->request;
    client->idleDeadlineMs = 0;
    // A request that waited for a slot while its browser went away: the
    // web server has closed the connection and nobody reads a reply.
    if (FCGIPeerHungUp(client->fd)) {
        OutputLog(LOG_SEV_INFO, LOG_CAT_NONE, WEB_MSG_PEER_GONE);
        CloseFCGIClient(server, client, readSet, slot);
        return;
    }
    request->fd = client->fd;
    if (!InitHttpResponse(&client->response, server, client->fd, request->requestId)) {
        CloseFCGIClient(server, client, readSet, slot);
        return;
    }
    if (!(request->flags & REQUEST_WORKER)) {
        SetSocketBlocking(client->fd, 1);
        server->config.handler(request, &client->response, server->config.handlerContext);
    }

    if (client->response.ended) {
        StartPause(client);
        if (request->flags & REQUEST_KEEP_CONN) {
            // The next request is read once the pause is over.
            ResetHttpRequest(request);
            ReleaseHttpResponse(&client->response);
            SetSocketBlocking(client->fd, 0);
            if (!client->pauseUntilMs) ArmIdleLimit(server, client, FCGIMonotonicMs());
        } else if (request->stdinEnded) {
            if (client->pauseUntilMs)
                client->closeAfterPause = 1;
            else
                CloseFCGIClient(server, client, readSet, slot);
        } else {
            // Closing with the end of STDIN unread would reset the
            // connection, and the web server would lose the reply.
            SetSocketBlocking(client->fd, 0);
            client->draining = 1;
            ArmIdleLimit(server, client, FCGIMonotonicMs());
        }
        return;
    }

    if (request->flags & REQUEST_DETACHED) {
        FCGIClient* copy = new (std::nothrow) FCGIClient(*client);
        if (!copy) {
            OutputLog(LOG_SEV_WARN, LOG_CAT_NONE, WEB_MSG_NO_CLIENT_COPY);
            RefuseAndDrain(server, client);
            return;
        }
        copy->response.owner = copy;
        DetachFCGIClient(server, client, readSet, slot, 1);
        server->config.handler(&copy->request, &copy->response, server->config.handlerContext);
        return;
    }

    if (request->flags & REQUEST_WORKER) {
        int queueSlot = -1;
        pthread_mutex_lock(&server->mutex);
        for (int i = 0; i < server->config.workQueueSlots; ++i) {
            uint32_t bit = 1u << i;
            if (!(server->pendingMask & bit) && !(server->busyMask & bit)) {
                queueSlot = i;
                break;
            }
        }
        if (queueSlot >= 0) {
            server->workQueue[queueSlot] = *client;
            server->pendingMask |= 1u << queueSlot;
        }
        pthread_mutex_unlock(&server->mutex);
        if (queueSlot < 0) {
            OutputLog(LOG_SEV_WARN, LOG_CAT_NONE, WEB_MSG_NO_QUEUE_SLOT);
            RefuseAndDrain(server, client);
            return;
        }
        DetachFCGIClient(server, client, readSet, slot, 1);
        sem_post(&server->workAvailable);
        return;
    }

    OutputLog(LOG_SEV_ERROR, LOG_CAT_NONE, WEB_MSG_NOT_HANDLED);
    CloseFCGIClient(server, client, readSet, slot);
}

void FreeDetachedClient(FCGIClient* copy) {
    if (!copy) return;
    DrainFCGIStdin(&copy->request, kDetachedDrainTimeoutMs);
    if (copy->fd >= 0)
        CloseFCGIConnectionAt(copy->request.server, copy->fd, copy->response.endedAtMs + g_uiFCGIEndRequestPauseMs);
    copy->fd = -1;
    ResetHttpRequest(&copy->request);
    ReleaseHttpResponse(&copy->response);
    delete copy;
}

void* FCGIWorkerThread(void* argument) {
    FCGIServer* server = static_cast<FCGIServer*>(argument);
    while (server->running) {
        if (sem_wait(&server->workAvailable) != 0) continue;
        int slot = -1;
        pthread_mutex_lock(&server->mutex);
        for (int i = 0; i < server->config.workQueueSlots; ++i) {
            uint32_t bit = 1u << i;
            if (server->pendingMask & bit) {
                server->pendingMask &= ~bit;
                server->busyMask |= bit;
                slot = i;
                break;
            }
        }
        pthread_mutex_unlock(&server->mutex);
        if (slot < 0) {
            OutputLog(LOG_SEV_WARN, LOG_CAT_NONE, WEB_MSG_NO_WORK);
            continue;
        }
        FCGIClient* client = &server->workQueue[slot];
        SetSocketBlocking(client->fd, 1);
        while (!client->response.ended)
            server->config.handler(&client->request, &client->response, server->config.handlerContext);
        if (client->request.flags & REQUEST_KEEP_CONN)
            OutputLog(LOG_SEV_ERROR, LOG_CAT_NONE, WEB_MSG_WORKER_KEEP_CONN);
        // What is left of STDIN (a body the handler did not read, or just
        // the record that ends it) is read off first: closing with it unread
        // would reset the connection, and the web server would lose the reply.
        DrainFCGIStdin(&client->request, kDrainTimeoutMs);
        CloseFCGIConnectionAt(server, client->fd, client->response.endedAtMs + g_uiFCGIEndRequestPauseMs);
        client->fd = -1;
        ResetHttpRequest(&client->request);
        ReleaseHttpResponse(&client->response);
        pthread_mutex_lock(&server->mutex);
        server->busyMask &= ~(1u << slot);
        pthread_mutex_unlock(&server->mutex);
    }
    return nullptr;
}

void CloseFCGIConnectionAt(FCGIServer* server, int fd, uint64_t closeAtMs) {
    if (fd < 0) return;
    uint64_t now = FCGIMonotonicMs();
    if (closeAtMs <= now) {
        close(fd);
        return;
    }
    // Without a select loop (a server that was never started) nobody else
    // would close it.
    bool queued = false;
    if (server && server->running) {
        pthread_mutex_lock(&server->mutex);
        queued = server->lingeringCount < MAX_LINGERING_CLOSES;
        if (queued) server->lingering[server->lingeringCount++] = LingeringClose{fd, closeAtMs};
        pthread_mutex_unlock(&server->mutex);
    }
    if (queued) {
        ssize_t ignored = write(server->wakeFds[1], "w", 1);  // a full pipe already wakes select
        (void)ignored;
        return;
    }
    // No room, or no loop: this thread keeps the pause itself.
    SleepMs(static_cast<uint32_t>(closeAtMs - now));
    close(fd);
}

PoolBuffer* AllocBuffer(FCGIServer* server) {
    PoolBuffer* buffer = nullptr;
    pthread_mutex_lock(&server->mutex);
    if (server->freeBuffers) {
        buffer = server->freeBuffers;
        server->freeBuffers = buffer->next;
    } else if (server->buffersAllocated < server->config.maxBuffers) {
        buffer = new (std::nothrow) PoolBuffer;
        if (buffer) ++server->buffersAllocated;
    } else {
        std::fprintf(stderr, WEB_ERR_MAX_BUFFERS, server->config.maxBuffers);
    }
    pthread_mutex_unlock(&server->mutex);
    if (buffer) {
        buffer->next = nullptr;
        buffer->length = 0;
    }
    return buffer;
}

void FreeBufferChain(FCGIServer* server, PoolBuffer* first) {
    if (!first) return;
    pthread_mutex_lock(&server->mutex);
    PoolBuffer* last = first;
    while (last->next) last = last->next;
    last->next = server->freeBuffers;
    server->freeBuffers = first;
    pthread_mutex_unlock(&server->mutex);
}

void InitHttpRequest(FCGIServer* server, HttpRequest* request) {
    std::memset(request, 0, sizeof *request);
    request->fd = -1;
    request->server = server;
    request->method = HTTP_GET;  // as for a request without REQUEST_METHOD
}

void ResetHttpRequest(HttpRequest* request) {
    if (request->paramsBuffer) FreeBufferChain(request->server, request->paramsBuffer);
    std::free(request->body);
    InitHttpRequest(request->server, request);
}

int InitHttpResponse(HttpResponse* response, FCGIServer* server, int fd, uint16_t requestId) {
    PoolBuffer* buffer = AllocBuffer(server);
    if (!buffer) return 0;
    response->buffer = buffer;
    response->fd = fd;
    response->requestId = requestId;
    response->server = server;
    response->ended = 0;
    response->headersDone = 0;
    response->appStatus = 0;
    response->owner = nullptr;
    return 1;
}

void ReleaseHttpResponse(HttpResponse* response) {
    if (response->buffer && response->server) FreeBufferChain(response->server, response->buffer);
    response->buffer = nullptr;
    response->owner = nullptr;
}

int DelegateToWorker(HttpRequest* request) {
    if (request->flags & REQUEST_WORKER) return 1;
    request->flags |= REQUEST_WORKER;
    return 0;
}

int DetachRequest(HttpRequest* request) {
    if (request->flags & REQUEST_DETACHED) return 1;
    request->flags |= REQUEST_DETACHED;
    return 0;
}

int IsBodyComplete(const HttpRequest* request) {
    return request->bodyReceived == request->contentLength;
}
