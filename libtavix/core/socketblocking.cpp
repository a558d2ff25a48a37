// socketblocking.cpp - switches a descriptor between blocking and non-blocking.
//
// One helper for the hardware daemon's socket server and the REST service's
// FastCGI server, so that both change file status flags the same way.
#include <fcntl.h>

#include "tavix.h"

extern "C" int SetSocketBlocking(int fd, int blocking) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags == -1) return 0;
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return fcntl(fd, F_SETFL, flags) == -1 ? 0 : 1;
}
