// fcgi_server_test.cpp - the FastCGI server through the raw client.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "child_process.h"
#include "fcgi_client.h"
#include "log_sink.h"
#include "sprockd_process.h"
#include "tavix_base.h"
#include "web_fixture.h"
#include "web_texts.h"

using namespace tavixtest;
using namespace webtest;

namespace {

// Runs a FastCGI server on a Unix socket and drives it with hand-built records, checking replies,
// close timing and limits. A test changes the fixture's config and routes, starts the server, then
// opens client connections that send bytes and read back records until the request ends. Handlers
// run on server threads, so results reach the test through the reply, atomics or a mutex. Most
// timing checks take a start time before the first send, which makes the measured span a lower
// bound. Limits such as 8 connection slots and 4 workers are built into the loops and expected
// counts.
FcgiParamList Params(const std::string& method, const std::string& uri, size_t bodyLength = 0) {
    FcgiParamList p = {{"REQUEST_METHOD", method}, {"REQUEST_URI", uri}, {"REMOTE_ADDR", "10.0.0.9"}};
    if (bodyLength) p.push_back({"CONTENT_LENGTH", std::to_string(bodyLength)});
    return p;
}

// The step of 7 shares no factor with 26, so the text runs a, h, o, v, c and repeats after 26
// bytes. Records of 3001 bytes shift the pattern by 11 places, so a lost or swapped record changes
// the comparison, which a body of one repeated letter would hide.
std::string Body(size_t n) {
    std::string body(n, '\0');
    for (size_t i = 0; i < n; ++i) body[i] = static_cast<char>('a' + (i * 7) % 26);
    return body;
}

// Reads the whole body, buffered or streamed.
std::string ReadAll(HttpRequest* request) {
    std::string body;
    uint8_t piece[3000];
    // placeholder
    int32_t r;
    while ((r = ReadRequestBody(request, piece, sizeof piece)) > 0) body.append(reinterpret_cast<char*>(piece), r);
    // A read error ends the loop just as the end of the body does, so the caller gets a short
    // string and has to compare its size with the announced length.
    return body;
}

// Captures what the server prints on standard error.
class StderrCapture {
public:
    // Redirects descriptor 2 itself rather than the stdio stream, so direct writes to the
    // descriptor land in the file too. The old target is duplicated first, because dup2 closes
    // whatever descriptor 2 referred to.
    explicit StderrCapture(const std::string& path) : path_(path) {
        saved_ = dup(2);
        int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        dup2(fd, 2);
        close(fd);
    }
    // Putting the saved descriptor back also drops the last reference that descriptor 2 held on
    // the file.
    ~StderrCapture() {
        dup2(saved_, 2);
        close(saved_);
    }
    // Opens the file by path for each call, so it can be read while the capture is still in place.
    // A file that cannot be opened gives an empty string.
    std::string text() const {
        FILE* f = fopen(path_.c_str(), "r");
        std::string out;
        char buffer[512];
        size_t n;
        while (f && (n = fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
        if (f) fclose(f);
        return out;
    }

private:
    std::string path_;
    int saved_;
};

// A gate that handlers wait at until the test opens it.
struct Gate {
    std::mutex mutex;
    std::condition_variable cond;
    bool open = false;
    // Counts arrivals and is not lowered when a handler leaves. It is atomic so that a test can
    // poll it without taking the mutex.
    std::atomic<int> waiting{0};
    void wait() {
        std::unique_lock lock(mutex);
        ++waiting;
        // The predicate lets a handler that arrives after the release pass at once, and it guards
        // against spurious wakeups.
        cond.wait(lock, [this] { return open; });
    }
    // Nothing sets the flag back, so a second release changes nothing and the gate stays open for
    // the rest of the test.
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        cond.notify_all();
    }
};

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        root.makeDir("/tmp");
        // The reply text repeats what the server parsed, so tests can check method, length, thread
        // and address from the client side. The address comes last, which lets a test match the
        // end of the text to prove that it is empty.
        web.routes["/echo"] = [this](HttpRequest* request, HttpResponse* response) {
            ++echoCalls;
            std::string body = ReadAll(request);
            char text[256];
            std::snprintf(text, sizeof text, "method=%u uri=%s len=%u got=%zu worker=%d addr=%s",
                          request->method, TestWebServer::Uri(request).c_str(), request->contentLength, body.size(),
                          (request->flags & REQUEST_WORKER) ? 1 : 0, request->remoteAddr);
            // Stored before the reply goes out, so a test that has read the reply can compare the
            // body. There is no lock, so tests that look at it send one body at a time.
            lastBody = body;
            ReplyText(response, text);
        };
    }

    TempRoot root;
    // Built from the root, which therefore has to be declared first.
    TestWebServer web{root};
    std::atomic<int> echoCalls{0};
    std::string lastBody;
};

TEST_F(ServerTest, SocketIsGroupOnlyWithTheConfiguredGroup) {
    // A process may give its files to its own effective group without privileges, so this works
    // for an ordinary user.
    web.config.socketGroup = static_cast<long>(getegid());
    ASSERT_TRUE(web.start());
    struct stat st {};
    ASSERT_EQ(stat(web.socketPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // Owner and group may read and write, which connecting needs, and others get no access.
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_EQ(st.st_gid, getegid());
}

TEST_F(ServerTest, SocketGroupThatCannotBeSetFailsTheStart) {
    // The two branches test opposite outcomes, since root's change of group succeeds where an
    // ordinary user's is refused.
    if (geteuid() == 0) {
        // root may give any group: the group lands on the socket.
        web.config.socketGroup = 65534;
        ASSERT_TRUE(web.start());
        struct stat st {};
        ASSERT_EQ(stat(web.socketPath().c_str(), &st), 0);
        EXPECT_EQ(st.st_gid, 65534u);
        return;
    }
    // A group this user is not in.
    gid_t groups[256];
    int count = getgroups(256, groups);
    long foreign = 1;
    // Looks for the lowest group id from 1 up that is neither the effective group nor a
    // supplementary one. A user in groups 1 and 2 with effective group 3 ends up with 4.
    for (; foreign < 60000; ++foreign) {
        bool member = static_cast<gid_t>(foreign) == getegid();
        for (int i = 0; i < count; ++i) member = member || groups[i] == static_cast<gid_t>(foreign);
        if (!member) break;
    }
    web.config.socketGroup = foreign;
    EXPECT_FALSE(web.start());
}

TEST_F(ServerTest, KeptConnectionServesTwoRequestsWithoutCarryOver) {
    ASSERT_TRUE(web.start());
    FcgiConnection c(web.socketPath());
    ASSERT_TRUE(c.ok());
    // The first request sets a method, a body, an address and a cookie, so that there is something
    // to leak into the second one. The final 1 in the send below is the flag that keeps the
    // connection.
    FcgiParamList first = Params("POST", "/echo", 3);
    first.push_back({"HTTP_COOKIE", "SessionId=abc"});
    ASSERT_TRUE(c.send(FcgiRequest(1, first, "xyz", 1)));
    FcgiReply a = c.readReply();
    ASSERT_TRUE(a.ended);
    EXPECT_NE(a.out.find("method=3 uri=/echo len=3 got=3"), std::string::npos) << a.out;

    // Sends just the URI, so any other value in the reply would have to come from the request
    // before or from a default.
    ASSERT_TRUE(c.send(FcgiRequest(2, {{"REQUEST_URI", "/echo"}}, "", 1)));
    FcgiReply b = c.readReply();
    ASSERT_TRUE(b.ended);
    // The reply has to carry the id of the second request, not the 1 used before on the same
    // connection.
    EXPECT_EQ(b.records.back().id, 2);
    // Nothing of the first request: method defaults to GET, no body, no address.
    const std::string fresh = "method=1 uri=/echo len=0 got=0 worker=0 addr=";
    EXPECT_EQ(b.out.substr(b.out.size() - std::min(b.out.size(), fresh.size())), fresh) << b.out;
}

TEST_F(ServerTest, BodiesBelowTheThresholdRunInlineAndLargerOnesStreamOnAWorker) {
    ASSERT_TRUE(web.start());
    struct Case {
        // The pair 8191 and 8192 pins the boundary: the first length is still served inline, the
        // second goes to a worker. For length 0 the helper leaves CONTENT_LENGTH out altogether.
        size_t length;
        int worker;
    } cases[] = {{0, 0}, {1, 0}, {8191, 0}, {8192, 1}, {100000, 1}};
    for (const Case& k : cases) {
        // Reset per case, so that the count of 1 below shows the handler's echo part ran once for
        // this request, on whichever thread it was.
        echoCalls = 0;
        FcgiConnection c(web.socketPath());
        std::string body = Body(k.length);
        // Records of odd sizes with padding, as web servers send them.
        ASSERT_TRUE(c.send(Concat({FcgiBeginRequest(1), FcgiParams(1, Params("PUT", "/echo", k.length)),
                                   FcgiStdin(1, body, 3001, true)})));
        FcgiReply reply = c.readReply();
        ASSERT_TRUE(reply.ended) << k.length;
        char want[128];
        std::snprintf(want, sizeof want, "len=%zu got=%zu worker=%d", k.length, k.length, k.worker);
        EXPECT_NE(reply.out.find(want), std::string::npos) << reply.out;
        EXPECT_EQ(lastBody, body) << k.length;
        EXPECT_EQ(echoCalls.load(), 1) << k.length;
        EXPECT_TRUE(c.waitClosed());
    }
}

TEST_F(ServerTest, ConnectionBeyondTheClientTableWaitsForAFreeSlot) {
    // The held connections send no complete request, so an idle limit could free a slot by itself
    // and spoil the test.
    web.config.idleTimeoutMs = 0;
    ASSERT_TRUE(web.start());
    auto held = TakeEverySlot(web);
    ASSERT_EQ(SlotsInUse(web.server), 8);
    FcgiConnection ninth(web.socketPath());
    // The send succeeds although the server has not accepted the connection: the kernel completes
    // the connect in the listen backlog and buffers the bytes.
    ASSERT_TRUE(ninth.send(FcgiRequest(1, Params("GET", "/echo"))));
    // Neither refused nor served while every slot is taken.
    EXPECT_FALSE(ninth.waitClosed(std::chrono::milliseconds(300)));
    EXPECT_EQ(echoCalls.load(), 0);

    // A freed slot serves the waiting request.
    held[3]->close();
    FcgiReply reply = ninth.readReply();
    ASSERT_TRUE(reply.ended);
    EXPECT_NE(reply.out.find("uri=/echo"), std::string::npos) << reply.out;
}

TEST_F(ServerTest, RequestWhosePeerLeftWhileItWaitedIsNotRun) {
    web.config.idleTimeoutMs = 0;
    std::atomic<int> abandonedCalls{0};
    // This counter has to stay at zero, which is why the route is separate from the echo route
    // used to find out when the server has caught up.
    web.routes["/abandoned"] = [&](HttpRequest*, HttpResponse* response) {
        ++abandonedCalls;
        ReplyText(response, "nobody reads this");
    };
    ASSERT_TRUE(web.start());
    auto held = TakeEverySlot(web);
    {
        FcgiConnection gone(web.socketPath());
        ASSERT_TRUE(gone.send(FcgiRequest(1, Params("GET", "/abandoned"))));
    }
    // Slots are freed after the inner scope has ended, so the server meets the first connection
    // when its peer is already gone.
    held.clear();
    // The abandoned connection was ahead of this one in the backlog: once
    // this is answered and the table is empty, it has been dealt with.
    FcgiConnection next(web.socketPath());
    ASSERT_TRUE(next.send(FcgiRequest(1, Params("GET", "/echo"))));
    EXPECT_TRUE(next.readReply().ended);
    next.close();
    // An answer to the later request alone would not show that the earlier connection is finished
    // with; an empty table does.
    EXPECT_TRUE(WaitUntil([&] { return SlotsInUse(web.server) == 0; }));
    EXPECT_EQ(abandonedCalls.load(), 0);
}

TEST_F(ServerTest, ConnectionWithoutAWholeRequestIsClosedAfterTheIdleLimit) {
    // Long enough to be measured, and short enough that five rounds stay quick.
    constexpr auto kLimit = std::chrono::milliseconds(300);
    web.config.idleTimeoutMs = kLimit.count();
    ASSERT_TRUE(web.start());
    struct Case {
        const char* name;
        Bytes bytes;
        // When set, the reply is read before the wait, so the case covers the idle time between
        // two requests on a kept connection.
        bool answered;  // a whole kept request first
    } cases[] = {
        {"nothing", {}, false},
        {"begin only", FcgiBeginRequest(1), false},
        {"parameters without their end",
         Concat({FcgiBeginRequest(1), FcgiRecord(4, 1, FcgiPairs(Params("GET", "/echo")))}), false},
        {"body cut short", Concat({FcgiBeginRequest(1), FcgiParams(1, Params("POST", "/echo", 10)), FcgiRecord(5, 1, {'a'})}),
         false},
        {"kept connection after its request", FcgiRequest(1, Params("GET", "/echo"), "", 1), true},
    };
    for (const Case& k : cases) {
        std::vector<std::unique_ptr<FcgiConnection>> idle;
        auto start = Clock::now();
        // Eight connections fill the whole table, so the request after the loop is answered only
        // if the timeouts gave slots back.
        for (int i = 0; i < 8; ++i) {
            idle.push_back(std::make_unique<FcgiConnection>(web.socketPath()));
            if (!k.bytes.empty()) {
                ASSERT_TRUE(idle.back()->send(k.bytes)) << k.name;
            }
            if (k.answered) {
                ASSERT_TRUE(idle.back()->readReply().ended) << k.name;
            }
        }
        for (auto& c : idle) EXPECT_TRUE(c->waitClosed()) << k.name;
        // The clock started before the first connect, so even the earliest close has to lie at
        // least 300 ms after it.
        EXPECT_GE(Since(start), kLimit) << k.name;
        FcgiConnection again(web.socketPath());
        ASSERT_TRUE(again.send(FcgiRequest(1, Params("GET", "/echo"))));
        EXPECT_TRUE(again.readReply().ended) << k.name;
    }
}

TEST_F(ServerTest, BodyThatKeepsArrivingOutlastsTheIdleLimit) {
    // At 250 ms per piece the limit of 1000 ms is four times the longest planned gap, which leaves
    // room for a slow machine. Were it counted from the start of the request, the connection would
    // be cut at about the fourth piece.
    web.config.idleTimeoutMs = 1000;
    ASSERT_TRUE(web.start());
    // 6000 bytes stay below the 8192 at which bodies are streamed, so the server itself has to
    // gather them before the handler runs.
    const std::string body = Body(6000);
    FcgiConnection c(web.socketPath());
    ASSERT_TRUE(c.send(Concat({FcgiBeginRequest(1), FcgiParams(1, Params("PUT", "/echo", body.size()))})));
    // Six pieces over about 1.5 s: longer than the limit, never idle that long.
    for (size_t at = 0; at < body.size(); at += 1000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        ASSERT_TRUE(c.send(FcgiRecord(5, 1, Bytes(body.begin() + at, body.begin() + at + 1000))));
    }
    // The empty STDIN record marks the end of the body stream.
    ASSERT_TRUE(c.send(FcgiRecord(5, 1, {})));
    FcgiReply reply = c.readReply();
    ASSERT_TRUE(reply.ended);
    EXPECT_NE(reply.out.find("len=6000 got=6000"), std::string::npos) << reply.out;
    EXPECT_EQ(lastBody, body);
}

TEST_F(ServerTest, PauseAfterEndRequestHoldsOnlyItsOwnConnection) {
    constexpr auto kPause = std::chrono::milliseconds(1000);
    PauseFor pause(kPause.count());
    // The first three cases end a request from different threads: the inline handler, a worker,
    // and a thread of the handler's own. The pause has to hold for each way.
    web.routes["/work"] = [](HttpRequest* request, HttpResponse* response) {
        // On a zero result this call must leave without replying.
        if (!DelegateToWorker(request)) return;
        ReplyText(response, "worked");
    };
    web.routes["/later"] = [](HttpRequest* request, HttpResponse* response) {
        // Detaching comes first because the reply is written by another thread after this handler
        // has returned.
        if (!DetachRequest(request)) return;
        std::thread([response] { ReplyText(response, "later"); }).detach();
    };
    ASSERT_TRUE(web.start());
    struct Case {
        const char* uri;
        uint8_t flags;
    } cases[] = {{"/echo", 0}, {"/work", 0}, {"/later", 0}, {"/echo", FCGI_KEEP_CONN}};
    for (const Case& k : cases) {
        FcgiConnection first(web.socketPath());
        auto start = Clock::now();
        ASSERT_TRUE(first.send(FcgiRequest(1, Params("GET", k.uri), "", k.flags)));
        // The reply is complete before the pause starts, so the read returns at once and the delay
        // shows only in what follows on this connection.
        ASSERT_TRUE(first.readReply().ended) << k.uri;

        // Another connection is served during the pause.
        auto other = Clock::now();
        FcgiConnection second(web.socketPath());
        ASSERT_TRUE(second.send(FcgiRequest(1, Params("GET", "/echo"))));
        EXPECT_TRUE(second.readReply().ended) << k.uri;
        // If the pause blocked the serving thread, this answer would take up to 1000 ms. The
        // second connection's own pause follows its END_REQUEST and so is not part of the time
        // measured here.
        EXPECT_LT(Since(other), kPause / 2) << k.uri;

        if (k.flags & FCGI_KEEP_CONN) {
            // The kept connection's next request is read after the pause.
            ASSERT_TRUE(first.send(FcgiRequest(2, Params("GET", "/echo"), "", k.flags)));
            EXPECT_TRUE(first.readReply().ended);
        } else {
            EXPECT_TRUE(first.waitClosed()) << k.uri;
        }
        // The start was taken before the first request, so a close or a second reply that skipped
        // the pause would come in well under 1000 ms.
        EXPECT_GE(Since(start), kPause) << k.uri;
    }
}

TEST_F(ServerTest, ExhaustedPoolClosesTheConnectionBeingRead) {
    StderrCapture capture(root.path("/stderr.txt"));
    web.config.maxBuffers = 2;
    ASSERT_TRUE(web.start());
    // Two requests whose parameters are not done each keep a buffer.
    FcgiConnection a(web.socketPath()), b(web.socketPath()), c(web.socketPath());
    ASSERT_TRUE(a.send(Concat({FcgiBeginRequest(1), FcgiRecord(4, 1, FcgiPairs({{"REQUEST_URI", "/echo"}}))})));
    // Waiting for the count fixes the order: both buffers are taken before the third connection
    // sends anything.
    ASSERT_TRUE(WaitUntil([&] { return web.server->buffersAllocated == 1; }));
    ASSERT_TRUE(b.send(Concat({FcgiBeginRequest(1), FcgiRecord(4, 1, FcgiPairs({{"REQUEST_URI", "/echo"}}))})));
    ASSERT_TRUE(WaitUntil([&] { return web.server->buffersAllocated == 2; }));
    // This request is complete and well formed, so the missing third buffer is what gets it
    // closed.
    ASSERT_TRUE(c.send(FcgiRequest(1, Params("GET", "/echo"))));
    EXPECT_TRUE(c.waitClosed());
    char line[64];
    // Builds the expected line from the server's own format text, with 2 as the configured
    // maximum.
    std::snprintf(line, sizeof line, WEB_ERR_MAX_BUFFERS, 2);
    EXPECT_NE(capture.text().find(line), std::string::npos);
}

TEST_F(ServerTest, FullWorkQueueAnswers503AndQueuedRequestsStillRun) {
    // A queue slot stays taken while a worker serves it: with 8 slots and 4
    // workers, 4 requests run and 4 wait, and the ninth is refused.
    Gate gate;
    // A failed ASSERT returns from the test early. The gate would then stay shut and leave workers
    // blocked in their handlers, so the destructor opens it. Declared after the gate, it runs
    // while the gate still exists.
    struct Opener {
        Gate& g;
        ~Opener() { g.release(); }
    } opener{gate};
    web.routes["/slow"] = [&](HttpRequest* request, HttpResponse* response) {
        if (!DelegateToWorker(request)) return;
        gate.wait();
        ReplyText(response, "done");
    };
    ASSERT_TRUE(web.start());
    std::vector<std::unique_ptr<FcgiConnection>> held;
    for (int i = 0; i < 8; ++i) {
        held.push_back(std::make_unique<FcgiConnection>(web.socketPath()));
        ASSERT_TRUE(held.back()->send(FcgiRequest(1, Params("GET", "/slow"))));
        // Waits until each request is queued before sending the next. The union of the masks
        // counts a request once whether it is waiting or running, and the server's mutex gives a
        // consistent view of both.
        ASSERT_TRUE(WaitUntil([&] {
            pthread_mutex_lock(&web.server->mutex);
            int n = __builtin_popcount(web.server->pendingMask | web.server->busyMask);
            pthread_mutex_unlock(&web.server->mutex);
            return n == i + 1;
        }));
    }
    // With four handlers at the gate, every worker is busy and the other four requests cannot
    // start.
    ASSERT_TRUE(WaitUntil([&] { return gate.waiting.load() == 4; }));
    FcgiConnection extra(web.socketPath());
    ASSERT_TRUE(extra.send(FcgiRequest(1, Params("GET", "/slow"))));
    FcgiReply refused = extra.readReply();
    ASSERT_TRUE(refused.ended);
    EXPECT_EQ(refused.out, "Status: 503 Service Not Available\r\nContent-type: text/html\r\n\r\n");
    // END_REQUEST carries the same status as the text, so both have to say 503.
    EXPECT_EQ(refused.appStatus, 503u);
    // The refused request's STDIN had ended: the connection is closed, so
    // that the web server, which ends a reply at the close, delivers it.
    EXPECT_TRUE(extra.waitClosed());

    gate.release();
    // All eight must finish, which shows that the refusal did not disturb the four that were still
    // queued.
    for (auto& c : held) {
        FcgiReply reply = c->readReply();
        EXPECT_TRUE(reply.ended);
        EXPECT_NE(reply.out.find("done"), std::string::npos);
    }
}

TEST_F(ServerTest, ClientThatStopsReadingDoesNotStallOthers) {
    web.config.sendTimeoutMs = 300;
    web.routes["/big"] = [](HttpRequest*, HttpResponse* response) {
        // 8 MiB is far more than socket buffers usually hold, so the write runs into a client that
        // reads nothing. The handler does not delegate, so the thread that serves inline requests
        // is the one held up.
        std::string big(8 << 20, 'x');
        WriteResponseBody(response, big.data(), static_cast<uint32_t>(big.size()));
        EndHttpResponse(response);
    };
    ASSERT_TRUE(web.start());
    FcgiConnection stalled(web.socketPath());
    ASSERT_TRUE(stalled.send(FcgiRequest(1, Params("GET", "/big"))));
    FcgiConnection other(web.socketPath());
    ASSERT_TRUE(other.send(FcgiRequest(1, Params("GET", "/echo"))));
    // Ten seconds leave ample room for the 300 ms send timeout to release the first connection
    // before this one is served.
    FcgiReply reply = other.readReply(std::chrono::seconds(10));
    EXPECT_TRUE(reply.ended);
    EXPECT_NE(reply.out.find("uri=/echo"), std::string::npos);
}

TEST_F(ServerTest, StreamedBodyRefusedUnreadIsDrainedBeforeTheClose) {
    // Replies without reading any of the body, so draining what still arrives is left to the
    // server.
    web.routes["/refuse"] = [](HttpRequest*, HttpResponse* response) {
        SendError(response, 400);
        EndHttpResponse(response);
    };
    ASSERT_TRUE(web.start());
    FcgiConnection c(web.socketPath());
    // 2 MiB is above the streaming threshold and too much to sit in socket buffers, so the sender
    // depends on the server reading on. The 65535 below is the largest content a FastCGI record
    // can hold.
    const size_t length = 2 << 20;
    Bytes request = Concat({FcgiBeginRequest(1), FcgiParams(1, Params("POST", "/refuse", length)),
                            FcgiStdin(1, Body(length), 65535)});
    // The whole request must go out while the reply comes back: a close
    // with body bytes unread would reset the connection under the sender.
    std::atomic<bool> sent{false};
    std::thread sender([&] { sent = c.send(request); });
    FcgiReply reply = c.readReply();
    // Joined before the next ASSERT, because leaving the test with a joinable thread would
    // terminate the process.
    sender.join();
    EXPECT_TRUE(sent.load());
    ASSERT_TRUE(reply.ended);
    EXPECT_EQ(reply.out, "Status: 400 Bad Request\r\nContent-type: text/html\r\n\r\n");
    EXPECT_TRUE(c.waitClosed());
}

TEST_F(ServerTest, ConnectionStaysUntilTheRecordThatEndsStdin) {
    ASSERT_TRUE(web.start());
    FcgiConnection c(web.socketPath());
    // The body is complete, its closing empty record comes later.
    ASSERT_TRUE(c.send(Concat({FcgiBeginRequest(1), FcgiParams(1, Params("POST", "/echo", 3)),
                               FcgiRecord(5, 1, {'a', 'b', 'c'})})));
    FcgiReply reply = c.readReply();
    ASSERT_TRUE(reply.ended);
    EXPECT_NE(reply.out.find("got=3"), std::string::npos);
    // Closing now, with the record unread, would reset the connection.
    EXPECT_FALSE(c.waitClosed(std::chrono::milliseconds(200)));
    // The missing end of the stream is what the server was waiting for, so the close follows now.
    ASSERT_TRUE(c.send(FcgiRecord(5, 1, {})));
    EXPECT_TRUE(c.waitClosed());
}

TEST_F(ServerTest, AbortAndBrokenRecordsCloseWithoutReplyAndTheServerGoesOn) {
    ASSERT_TRUE(web.start());
    const Bytes cases[] = {
        // An abort record in the middle of the body.
        Concat({FcgiBeginRequest(1), FcgiParams(1, Params("POST", "/echo", 10)), FcgiRecord(5, 1, {'a', 'b'}),
                FcgiRecord(2, 1, {})}),
        FcgiBeginRequest(1, 2),                                     // another role
        FcgiParams(1, Params("GET", "/echo")),                      // no BEGIN_REQUEST first
        Concat({FcgiBeginRequest(1), FcgiParams(1, Params("GET", "/echo")), FcgiRecord(5, 1, {'x'})}),  // body without length
    };
    for (const Bytes& bytes : cases) {
        FcgiConnection c(web.socketPath());
        ASSERT_TRUE(c.send(bytes));
        Bytes got;
        // Collects whatever arrives before the hang-up, so the empty result proves that not even
        // an END_REQUEST was sent.
        EXPECT_TRUE(WaitForHangUp(c.fd(), std::chrono::seconds(5), &got));
        EXPECT_TRUE(got.empty());
    }
    // A client that goes away half-way frees its slot.
    for (int i = 0; i < 10; ++i) {
        FcgiConnection c(web.socketPath());
        ASSERT_TRUE(c.send(FcgiBeginRequest(1)));
    }
    FcgiConnection c(web.socketPath());
    ASSERT_TRUE(c.send(FcgiRequest(1, Params("GET", "/echo"))));
    EXPECT_TRUE(c.readReply().ended);
}

TEST_F(ServerTest, DetachedRequestIsProbedWithoutWritingAndAnsweredLater) {
    std::mutex mutex;
    HttpResponse* parked = nullptr;
    web.routes["/park"] = [&](HttpRequest* request, HttpResponse* response) {
        if (!DetachRequest(request)) return;
        std::lock_guard lock(mutex);
        // The handler returns without replying and hands the response to the test thread, under
        // the lock that the test takes to fetch it.
        parked = response;
    };
    ASSERT_TRUE(web.start());
    // Takes the pointer and clears it, so the second wait below cannot pick up the response of the
    // first request.
    auto take = [&] {
        std::lock_guard lock(mutex);
        HttpResponse* r = parked;
        parked = nullptr;
        return r;
    };

    FcgiConnection c(web.socketPath());
    ASSERT_TRUE(c.send(FcgiRequest(1, Params("GET", "/park"))));
    HttpResponse* response = nullptr;
    ASSERT_TRUE(WaitUntil([&] { return (response = take()) != nullptr; }));
    // 1 means the peer is still there. Asking twice shows that the probe does not use the response
    // up.
    EXPECT_EQ(SendEmptyStdout(response), 1);
    EXPECT_EQ(SendEmptyStdout(response), 1);
    // The probe wrote nothing.
    EXPECT_TRUE(ReadBytes(c.fd(), 1, std::chrono::milliseconds(100)).empty());
    ReplyText(response, "late");
    FcgiReply reply = c.readReply();
    ASSERT_TRUE(reply.ended);
    // Type 6 is STDOUT, so the late reply starts with its own data.
    EXPECT_EQ(reply.records.front().type, 6);
    EXPECT_NE(reply.out.find("late"), std::string::npos);
    EXPECT_TRUE(c.waitClosed());

    // A peer that went away is found by the probe.
    FcgiConnection gone(web.socketPath());
    ASSERT_TRUE(gone.send(FcgiRequest(1, Params("GET", "/park"))));
    ASSERT_TRUE(WaitUntil([&] { return (response = take()) != nullptr; }));
    gone.close();
    // Polled because the result turns to 0 once the close is noticed. After that the response
    // still belongs to the test and has to be ended.
    EXPECT_TRUE(WaitUntil([&] { return SendEmptyStdout(response) == 0; }));
    EndHttpResponse(response);  // frees the detached copy
}

TEST_F(ServerTest, HandlerThatNeitherEndsNorDelegatesIsLoggedAndClosed) {
    LogSink sink;
    ASSERT_EQ(InitializeLog("web_test", nullptr), 1);
    // An empty handler neither replies, delegates nor detaches, so nothing else would ever finish
    // this request.
    web.routes["/nothing"] = [](HttpRequest*, HttpResponse*) {};
    ASSERT_TRUE(web.start());
    FcgiConnection c(web.socketPath());
    ASSERT_TRUE(c.send(FcgiRequest(1, Params("GET", "/nothing"))));
    EXPECT_TRUE(c.waitClosed());
    // Waits for the text, since the log line may arrive after the close has been seen.
    EXPECT_TRUE(sink.waitForText(WEB_MSG_NOT_HANDLED));
}

}  // namespace
