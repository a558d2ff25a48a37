// The socket server inside the test process, spoken to byte by byte: framing,
// the handshake, client slots, broadcasts, muted notifications and clients
// that stop reading.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "child_process.h"
#include "daemon_signals.h"
#include "log_sink.h"
#include "scripted_daemon.h"
#include "server_fixture.h"
#include "socket_server.h"
#include "sprockd_process.h"
#include "text_format.h"
#include "texts.h"

namespace {

using tavixtest::TextFormat;
using tavixtest::Bytes;
using tavixtest::ReadMessage;
using tavixtest::SendBytes;
using tavixtest::WaitForHangUp;
using tavixtest::WaitUntil;
using tavixtest::WireCapabilitiesReply;
using tavixtest::WireForwardedEvent;
using tavixtest::WireHandshakeReply;
using tavixtest::WireHeader;
using tavixtest::WireNotification;
using tavixtest::WireResponse;

// Joins messages into one buffer, so that a single send can carry several messages, or a header
// with its body.
Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

using SocketServerTest = sprockdtest::ServerTest;

// Each case gets a fresh connection. Wrong versions and types are answered with a result code
// before the connection closes, while a bad length or an incomplete header closes it without any
// answer. The lengths 0 and 7 lie below the 8-byte header.
TEST_F(SocketServerTest, FramesEachMessageOrClosesTheClient) {
    struct Case {
        const char* name;
        Bytes send;
        Bytes reply;  // the bytes expected before the connection closes or the next check
        bool closes;
    } cases[] = {
        {"handshake", WireHeader(TAVIX_MSG_HANDSHAKE, 7, 8), WireHandshakeReply(7), false},
        {"handshake with a high id", WireHeader(TAVIX_MSG_HANDSHAKE, 0xFFFF, 8),
         WireHandshakeReply(0xFFFF), false},
        {"capabilities", WireHeader(TAVIX_MSG_GET_CAPABILITIES, 5, 8),
         WireCapabilitiesReply(5, Bytes(168, 0)), false},
        {"keep-alive is not answered",
         Concat({WireNotification(TAVIX_MSG_KEEP_ALIVE), WireHeader(TAVIX_MSG_HANDSHAKE, 2, 8)}),
         WireHandshakeReply(2), false},
        {"version 2", WireHeader(TAVIX_MSG_HANDSHAKE, 9, 8, 2),
         WireResponse(TAVIX_MSG_RESULT, 9, TAVIX_RESULT_BAD_VERSION), true},
        {"version 0", WireHeader(TAVIX_MSG_HANDSHAKE, 9, 8, 0),
         WireResponse(TAVIX_MSG_RESULT, 9, TAVIX_RESULT_BAD_VERSION), true},
        {"length 7", WireHeader(TAVIX_MSG_HANDSHAKE, 3, 7), {}, true},
        {"length 0", WireHeader(TAVIX_MSG_HANDSHAKE, 3, 0), {}, true},
        {"length 8193", WireHeader(TAVIX_MSG_HANDSHAKE, 3, 8193), {}, true},
        {"half a header", Bytes{1, 1, 0, 3}, {}, true},
        {"type 0", WireHeader(0, 4, 8), WireResponse(TAVIX_MSG_RESULT, 4, TAVIX_RESULT_BAD_TYPE),
         true},
        {"reply type 64", WireHeader(TAVIX_MSG_RESULT, 4, 8),
         WireResponse(TAVIX_MSG_RESULT, 4, TAVIX_RESULT_BAD_TYPE), true},
        {"notification 130 from a client", WireNotification(TAVIX_MSG_LAYOUT_ACTIVATED),
         WireResponse(TAVIX_MSG_RESULT, 0, TAVIX_RESULT_BAD_TYPE), true},
        {"type 200", WireHeader(200, 6, 8), WireResponse(TAVIX_MSG_RESULT, 6, TAVIX_RESULT_BAD_TYPE),
         true},
        {"unknown type with a body", Concat({WireHeader(99, 6, 12), Bytes(4, 0xAA)}),
         WireResponse(TAVIX_MSG_RESULT, 6, TAVIX_RESULT_BAD_TYPE), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = connectClient();
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(SendBytes(fd, c.send));
        if (c.closes) {
            Bytes got;
            // Collects everything that arrives up to the hang-up, so the comparison also fails on
            // bytes sent in addition to the expected reply. An empty reply means the daemon closed
            // without a word.
            EXPECT_TRUE(WaitForHangUp(fd, std::chrono::seconds(5), &got));
            EXPECT_EQ(got, c.reply);
        } else {
            EXPECT_EQ(ReadMessage(fd), c.reply);
            // The connection stays: it is answered again.
            ASSERT_TRUE(SendBytes(fd, WireHeader(TAVIX_MSG_HANDSHAKE, 11, 8)));
            EXPECT_EQ(ReadMessage(fd), WireHandshakeReply(11));
        }
        // Gives the slot back, so the cases do not pile up as open clients.
        closeClient(fd);
    }
    // The log lines carry the offending value itself: version 2, length 8193 and type 200 come
    // from the rows above.
    EXPECT_TRUE(sink_->waitForText(TextFormat(SPROCKD_MSG_BAD_VERSION, static_cast<unsigned char>(2))));
    EXPECT_TRUE(sink_->waitForText(TextFormat(SPROCKD_MSG_BAD_LENGTH, static_cast<unsigned short>(8193))));
    EXPECT_TRUE(sink_->waitForText(TextFormat(SPROCKD_MSG_BAD_TYPE, static_cast<unsigned char>(200))));
}

TEST_F(SocketServerTest, DispatchesABodyThatArrivesInPiecesOnce) {
    int fd = handshaken();
    // The message is 16 bytes long: the 8-byte outer header and the 8-byte header of the event
    // inside it.
    Bytes message = WireForwardedEvent(TAVIX_MSG_NEW_ALERT);
    // The only client of a fresh server sits in slot 0. Its received count starts again with each
    // message, so the handshake's bytes are not part of it.
    auto receivedSoFar = [&] { return withServer([](SocketServer& s) { return s.clients[0].received; }); };
    size_t sent = 0;
    // The pieces add up to 8 + 3 + 4 + 1 = 16. The first is a whole header because a connection
    // that sends only half a header is closed, as the framing cases show.
    for (size_t piece : {8u, 3u, 4u, 1u}) {
        ASSERT_TRUE(SendBytes(fd, Bytes(message.begin() + sent, message.begin() + sent + piece)));
        sent += piece;
        if (sent < message.size()) {
            // Waits until the server has taken this piece; otherwise the kernel could hand it
            // several pieces in one read and the test would not exercise partial bodies. There is
            // no wait after the last piece, as the complete message is dispatched and its count
            // does not stay at 16.
            ASSERT_TRUE(WaitUntil([&] { return receivedSoFar() == sent; }));
        }
    }
    EXPECT_EQ(ReadMessage(fd), WireNotification(TAVIX_MSG_NEW_ALERT));
    // Dispatched once: the next message is the answer to the next request.
    ASSERT_TRUE(SendBytes(fd, WireHeader(TAVIX_MSG_HANDSHAKE, 3, 8)));
    EXPECT_EQ(ReadMessage(fd), WireHandshakeReply(3));
}

TEST_F(SocketServerTest, RefusesTheSeventeenthClientAndReusesAFreedSlot) {
    std::vector<int> clients;
    // Fills every slot, with the request ids 1 to 16. Each handshake is answered before the next
    // client connects, so the clients take their slots one by one.
    for (int i = 0; i < TAVIX_MAX_CLIENTS; ++i) clients.push_back(handshaken(static_cast<uint16_t>(i + 1)));
    int extra = connectClient();
    ASSERT_GE(extra, 0);  // the kernel accepts it, the daemon closes it
    // The result is ignored on purpose: the daemon may have closed the connection already, and
    // then the send may fail.
    SendBytes(extra, WireHeader(TAVIX_MSG_HANDSHAKE, 40, 8));
    Bytes got;
    EXPECT_TRUE(WaitForHangUp(extra, std::chrono::seconds(5), &got));
    // The refused client gets no reply at all, not even an error result.
    EXPECT_TRUE(got.empty());
    EXPECT_TRUE(sink_->waitForText(TextFormat(SPROCKD_MSG_MAX_CLIENTS, TAVIX_MAX_CLIENTS)));

    // The clients already there are not affected.
    ASSERT_TRUE(SendBytes(clients[0], WireHeader(TAVIX_MSG_HANDSHAKE, 50, 8)));
    EXPECT_EQ(ReadMessage(clients[0]), WireHandshakeReply(50));

    // A client in the middle leaves; the next one gets its slot.
    closeClient(clients[5]);
    // The daemon learns of the closed connection only when its loop sees it. Without this wait the
    // next client could meet a table that is still full and be refused.
    ASSERT_TRUE(WaitUntil([&] { return usedSlots() == TAVIX_MAX_CLIENTS - 1; }));
    handshaken(60);
    EXPECT_EQ(usedSlots(), TAVIX_MAX_CLIENTS);
    // The separate client count has to agree with the number of open slots after one client has
    // left and another has joined.
    EXPECT_EQ(withServer([](SocketServer& s) { return s.clientCount; }), TAVIX_MAX_CLIENTS);
}

TEST_F(SocketServerTest, BroadcastReachesEveryClientAndLogsOneThatHasGone) {
    int a = handshaken(1), b = handshaken(2), c = handshaken(3);
    ASSERT_TRUE(WaitUntil([&] { return usedSlots() == 3; }));
    // Drops the earlier lines, so the count at the end sees only what this broadcast logged.
    sink_->clear();
    // Inside the lock the broadcast finds b's slot still open although its peer is gone, which is
    // the failed send this test is about.
    withServer([&](SocketServer& s) {
        // Held, the mutex keeps the server loop from closing b's slot first.
        closeClient(b);
        NotifyFaultEvent(s);
        return 0;
    });
    EXPECT_EQ(ReadMessage(a), WireNotification(TAVIX_MSG_FAULTS_CHANGED));
    EXPECT_EQ(ReadMessage(c), WireNotification(TAVIX_MSG_FAULTS_CHANGED));
    ASSERT_TRUE(sink_->waitForText(SPROCKD_MSG_NOTIFY_FAULT));
    ASSERT_TRUE(WaitUntil([&] { return usedSlots() == 2; }));
    size_t failures = 0;
    // The line looked for is the one for a failed send: the clients a and c must not produce it,
    // and b must do so exactly once.
    for (const auto& r : sink_->records()) failures += r.text() == SPROCKD_MSG_NOTIFY_FAULT;
    EXPECT_EQ(failures, 1u);
}

// Every notification type is broadcast twice, first with the update flag at 0 to show that it
// normally arrives, then with the flag at 1. Only three of the eleven types get through the second
// time.
TEST_F(SocketServerTest, FirmwareUpdateMutesAllButLayoutRebootResetAndForwards) {
    int fd = handshaken();
    struct Case {
        uint8_t type;
        bool reaches;
    } cases[] = {
        {TAVIX_MSG_LAYOUT_ACTIVATED, true},       {TAVIX_MSG_REBOOT, true},
        {TAVIX_MSG_FACTORY_RESET, true},          {TAVIX_MSG_CAPABILITIES_CHANGED, false},
        {TAVIX_MSG_NEW_ALERT, false},             {TAVIX_MSG_TIME_CHANGED, false},
        {TAVIX_MSG_FIRMWARE_STATUS_CHANGED, false}, {TAVIX_MSG_FAULTS_CHANGED, false},
        {TAVIX_MSG_LAYOUTS_CHANGED, false},       {TAVIX_MSG_RULES_CHANGED, false},
        {TAVIX_MSG_FILTERS_CHANGED, false},
    };
    uint16_t id = 10;
    for (uint32_t updating : {0u, 1u}) {
        // The flag is still 1 after the last round, so the forwarded event at the end is also sent
        // during an update. SetUp puts it back to 0 for the next test.
        g_bSprockUpdateFirmware = updating;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.type) + (updating ? " during an update" : ""));
            BroadcastNotification(server_, c.type);
            // What comes first tells whether the notification went out.
            ASSERT_TRUE(SendBytes(fd, WireHeader(TAVIX_MSG_HANDSHAKE, ++id, 8)));
            // A muted notification leaves nothing to read, so the handshake reply is then the
            // first message. Reading for it here would take that reply instead.
            if (!updating || c.reaches) {
                EXPECT_EQ(ReadMessage(fd), WireNotification(c.type));
            }
            EXPECT_EQ(ReadMessage(fd), WireHandshakeReply(id));
        }
    }
    // Forwarded events go out during an update too.
    ASSERT_TRUE(SendBytes(fd, WireForwardedEvent(TAVIX_MSG_NEW_ALERT)));
    EXPECT_EQ(ReadMessage(fd), WireNotification(TAVIX_MSG_NEW_ALERT));
}

// A forwarded event reaches every client, its sender included, without the outer header. An event
// that may not be forwarded, or whose inner length is wrong, is dropped silently and the sender
// stays connected. The bad lengths are 9 with only 8 bytes carried, 7, and an inner header cut to
// 4 bytes.
TEST_F(SocketServerTest, ForwardsOnlyTheEventsClientsForward) {
    int sender = handshaken(1), other = handshaken(2);
    struct Case {
        Bytes message;
        bool forwarded;
    } cases[] = {
        {WireForwardedEvent(TAVIX_MSG_LAYOUT_ACTIVATED), true},
        {WireForwardedEvent(TAVIX_MSG_CAPABILITIES_CHANGED), true},
        {WireForwardedEvent(TAVIX_MSG_NEW_ALERT), true},
        {WireForwardedEvent(TAVIX_MSG_FACTORY_RESET), false},
        {WireForwardedEvent(TAVIX_MSG_REBOOT), false},
        {WireForwardedEvent(TAVIX_MSG_HANDSHAKE_REPLY), false},
        // An inner length beyond what the message carries, or below a header.
        {Concat({WireHeader(TAVIX_MSG_FORWARD_EVENT, 0, 16), WireHeader(TAVIX_MSG_NEW_ALERT, 0, 9)}),
         false},
        {Concat({WireHeader(TAVIX_MSG_FORWARD_EVENT, 0, 16), WireHeader(TAVIX_MSG_NEW_ALERT, 0, 7)}),
         false},
        {Concat({WireHeader(TAVIX_MSG_FORWARD_EVENT, 0, 12), Bytes{1, TAVIX_MSG_NEW_ALERT, 0, 0}}), false},
    };
    uint16_t id = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.message));
        ASSERT_TRUE(SendBytes(sender, c.message));
        // This handshake marks the end of the case: for a dropped event its reply is the next
        // thing the sender reads.
        ASSERT_TRUE(SendBytes(sender, WireHeader(TAVIX_MSG_HANDSHAKE, ++id, 8)));
        if (c.forwarded) {
            // Byte 9 is the inner message's type: 8 bytes of outer header, then the inner version
            // byte at 8.
            Bytes inner = WireNotification(c.message[9]);
            EXPECT_EQ(ReadMessage(sender), inner);
            EXPECT_EQ(ReadMessage(other), inner);
        }
        EXPECT_EQ(ReadMessage(sender), WireHandshakeReply(id));
    }
    // Nothing else reached the other client.
    ASSERT_TRUE(SendBytes(other, WireHeader(TAVIX_MSG_HANDSHAKE, 99, 8)));
    // Its last unread message is this reply, so none of the dropped events was queued for it in
    // any case above.
    EXPECT_EQ(ReadMessage(other), WireHandshakeReply(99));
}

TEST_F(SocketServerTest, DropsAClientThatStopsReadingAndServesTheOthers) {
    // Connects first and so gets slot 0, the one the check below looks at. From here on the test
    // reads nothing from it until the daemon has dropped it.
    int stalled = handshaken(1);
    int busy = handshaken(2);
    auto stalledSlotOpen = [&] { return withServer([](SocketServer& s) { return s.clients[0].socket >= 0; }); };
    // Forwarded events that differ are not merged: they fill the stalled
    // client's socket and then its queue, which stays full.
    const auto start = std::chrono::steady_clock::now();
    uint32_t round = 0;
    // The time limit only keeps a failing test from running forever; the check after the loop
    // tells which of the two conditions ended it.
    while (stalledSlotOpen() && std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
        Bytes body(1024, 0);
        // The round number in the first four bytes makes each body different from the one before,
        // which keeps the server from merging the events.
        std::memcpy(body.data(), &round, sizeof round);
        // Each round trip proves the server did not wait on the stalled client.
        ASSERT_TRUE(SendBytes(busy, WireForwardedEvent(TAVIX_MSG_NEW_ALERT, body)));
        Bytes inner = WireHeader(TAVIX_MSG_NEW_ALERT, 0, 8 + 1024);
        inner.insert(inner.end(), body.begin(), body.end());
        // Reading the event back in each round also keeps the busy client's own queue empty, so
        // only the stalled client falls behind.
        ASSERT_EQ(ReadMessage(busy), inner) << "round " << round;
        ++round;
    }
    EXPECT_FALSE(stalledSlotOpen());
    // Not before its queue had stayed full for the deadline.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kClientQueueDeadlineMs));
    EXPECT_TRUE(sink_->waitForText(SPROCKD_MSG_CLIENT_STALLED));
    // The bytes already in the socket are still delivered to the stalled client; the hang-up comes
    // after them.
    EXPECT_TRUE(WaitForHangUp(stalled, std::chrono::seconds(5)));
    ASSERT_TRUE(SendBytes(busy, WireHeader(TAVIX_MSG_HANDSHAKE, 3, 8)));
    EXPECT_EQ(ReadMessage(busy), WireHandshakeReply(3));
}

// With the policy's user 1000 and group 100, a peer is trusted as user 0, as user 1000, or with
// 100 as its main or one of its further groups. The row {7, 100} shows that the search goes past
// the first group. Group 0 alone gives nothing, nor do the neighbouring ids 1001 and 101.
TEST(PeerPolicy, TrustsRootTheDaemonsUserAndItsGroup) {
    const PeerPolicy policy{1000, 100};
    struct Case {
        uid_t uid;
        gid_t gid;
        std::vector<gid_t> groups;
        bool trusted;
    } cases[] = {
        {0, 5, {}, true},          {1000, 5, {}, true},    {2000, 100, {}, true},
        {2000, 5, {7, 100}, true}, {2000, 5, {7}, false},  {2000, 5, {}, false},
        {1001, 101, {0}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PeerIsTrusted(policy, c.uid, c.gid, c.groups.data(), c.groups.size()), c.trusted)
            << "uid " << c.uid << " gid " << c.gid;
    }
}

}  // namespace
