// SetSocketBlocking: the O_NONBLOCK flag goes both ways, other flags stay.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tavix.h"

namespace {

// Switches one end of a local socket pair between blocking modes and reads the flags back with
// fcntl, then tries a closed descriptor, where the call must return 0.
TEST(SetSocketBlocking, SwitchesOnlyNonBlocking) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // O_APPEND serves as a marker: it would be lost if the flags were overwritten instead of
    // changed bit by bit.
    ASSERT_EQ(fcntl(pair[0], F_SETFL, O_APPEND), 0);
    // Repeated rows check that asking for the present mode also succeeds.
    struct Case {
        int blocking;
        bool wantNonBlocking;
    } cases[] = {{0, true}, {0, true}, {1, false}, {1, false}, {0, true}};
    for (const auto& c : cases) {
        EXPECT_EQ(SetSocketBlocking(pair[0], c.blocking), 1);
        int flags = fcntl(pair[0], F_GETFL);
        EXPECT_EQ((flags & O_NONBLOCK) != 0, c.wantNonBlocking) << c.blocking;
        EXPECT_NE(flags & O_APPEND, 0);
    }
    close(pair[0]);
    close(pair[1]);
}

TEST(SetSocketBlocking, FailsOnAClosedDescriptor) {
    int fd = dup(0);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(SetSocketBlocking(fd, 0), 0);
    EXPECT_EQ(SetSocketBlocking(fd, 1), 0);
}

}  // namespace
