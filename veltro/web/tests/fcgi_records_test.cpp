// fcgi_records_test.cpp - byte tables for the FastCGI record layer.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "fcgi.h"
#include "fcgi_client.h"
#include "http.h"
#include "request_pool.h"
#include "sprockd_process.h"

using namespace tavixtest;
using webtest::Pool;
using webtest::Pair;

namespace {

// Feeds hand-built FastCGI bytes to the request parser and checks the request that results, then
// checks the records written in the other direction. Pool takes the bytes as a connection's reads
// would deliver them, optionally split at given offsets, and its feed reports whether the input
// was accepted. Pair is a connected socket pair, for the tests that need a real descriptor to
// write to or to stream a body from.
TEST(FcgiRecords, ParametersFillTheirFields) {
    struct Case {
        FcgiParamList params;
        std::string field;
        std::string expected;
    } cases[] = {
        {{{"REQUEST_URI", "/api/layouts?x=1&y=2"}}, "uri", "/api/layouts"},
        {{{"REQUEST_URI", "/api/layouts?x=1&y=2"}}, "query", "x=1&y=2"},
        {{{"REQUEST_URI", "/api/layouts"}}, "query", ""},
        {{{"REQUEST_URI", "/api/layouts?"}}, "query", ""},
        {{{"REQUEST_URI", "/api/layouts?"}}, "uri", "/api/layouts"},
        {{{"CONTENT_TYPE", "application/json"}}, "contentType", "application/json"},
        {{{"HTTP_COOKIE", "SessionId=abc"}}, "cookie", "SessionId=abc"},
        {{{"HTTP_ACCEPT", "text/html"}}, "accept", "text/html"},
        {{{"HTTP_USER_AGENT", std::string(200, 'u')}}, "userAgent", std::string(200, 'u')},  // 4-byte length
        {{{"CONTENT_LENGTH", "12"}}, "contentLength", "12"},
        {{{"CONTENT_LENGTH", "000000000000000012"}}, "contentLength", "0"},  // 18 characters: ignored
        {{{"CONTENT_LENGTH", "4294967296"}}, "contentLength", "0"},          // does not fit 32 bits
        {{{"CONTENT_LENGTH", "x"}}, "contentLength", "0"},
        {{{"REMOTE_ADDR", std::string(45, '1')}}, "remoteAddr", std::string(45, '1')},
        {{{"REMOTE_ADDR", std::string(46, '1')}}, "remoteAddr", ""},
        {{{"SERVER_ADDR", "192.0.2.1"}}, "serverAddr", "192.0.2.1"},
        {{{"SERVER_PORT", "8443"}}, "serverPort", "8443"},
        {{{"SERVER_PORT", "12345678"}}, "serverPort", "0"},
        {{{"HTTPS", "on"}}, "https", "1"},
        {{{"HTTPS", "off"}}, "https", "0"},
        {{{"HTTP_CONNECTION", "keep-alive, Upgrade"}}, "clientKeepAlive", "1"},
        {{{"HTTP_CONNECTION", "close"}}, "clientKeepAlive", "0"},
        {{{"REQUEST_METHODX", "POST"}}, "method", "1"},                      // names compare whole
        // An empty value does not stop the parameters that follow it.
        {{{"HTTP_ACCEPT", ""}, {"REQUEST_URI", "/after"}}, "uri", "/after"},
    };
    for (const Case& k : cases) {
        Pool pool;
        ASSERT_TRUE(pool.feed(FcgiRequest(1, k.params)));
        HttpRequest& r = pool.request;
        // The field name picks one of the branches below. A new name needs its own branch: without
        // one got stays empty, and a case that expects an empty text would pass without checking
        // anything.
        std::string got;
        if (k.field == "uri") got = pool.ref(r.uri);
        if (k.field == "query") got = pool.ref(r.query);
        if (k.field == "contentType") got = pool.ref(r.contentType);
        if (k.field == "cookie") got = pool.ref(r.cookie);
        if (k.field == "accept") got = pool.ref(r.accept);
        if (k.field == "userAgent") got = pool.ref(r.userAgent);
        if (k.field == "contentLength") got = std::to_string(r.contentLength);
        if (k.field == "remoteAddr") got = r.remoteAddr;
        if (k.field == "serverAddr") got = r.serverAddr;
        if (k.field == "serverPort") got = std::to_string(r.serverPort);
        if (k.field == "https") got = std::to_string(r.https);
        if (k.field == "clientKeepAlive") got = std::to_string(r.clientKeepAlive);
        if (k.field == "method") got = std::to_string(r.method);
        EXPECT_EQ(got, k.expected) << k.field << " from " << k.params.front().first << "=" << k.params.front().second;
    }
}

// Names match whole and in upper case: "PO" and "post" both fall back to GET, as does an unknown
// name. PATCH is treated as PUT.
TEST(FcgiRecords, MethodNames) {
    struct Case {
        const char* text;
        HttpMethod method;
    } cases[] = {{"GET", HTTP_GET},         {"POST", HTTP_POST},       {"PUT", HTTP_PUT},
                 {"PATCH", HTTP_PUT},       {"DELETE", HTTP_DELETE},   {"HEAD", HTTP_HEAD},
                 {"OPTIONS", HTTP_OPTIONS}, {"TRACE", HTTP_TRACE},     {"CONNECT", HTTP_CONNECT},
                 {"PO", HTTP_GET},          {"post", HTTP_GET},        {"XYZ", HTTP_GET}};
    for (const Case& k : cases)
        EXPECT_EQ(ParseRequestMethod(k.text, static_cast<uint32_t>(std::strlen(k.text))), k.method) << k.text;
    EXPECT_EQ(ParseRequestMethod(nullptr, 0), HTTP_GET);
}

// A first byte below 0x80 is the length itself. Otherwise four bytes hold it, high byte first,
// with the top bit cleared: 80 00 00 80 gives 128. When bytes are missing the result is -1 and
// nothing is consumed, so the three-byte case still has 3 left.
TEST(FcgiRecords, NameValueLengths) {
    struct Case {
        Bytes bytes;
        int32_t length;
        uint32_t left;
    } cases[] = {{{0x05}, 5, 0}, {{0x7F, 0xAA}, 127, 1}, {{0x80, 0x00, 0x00, 0x80}, 128, 0},
                 {{0xFF, 0xFF, 0xFF, 0xFF}, 0x7FFFFFFF, 0}, {{0x80, 0x00, 0x01}, -1, 3}, {{}, -1, 0}};
    for (const Case& k : cases) {
        const uint8_t* cursor = k.bytes.data();
        uint32_t remaining = static_cast<uint32_t>(k.bytes.size());
        EXPECT_EQ(ReadFCGINameValueLength(&cursor, &remaining), k.length);
        EXPECT_EQ(remaining, k.left);
    }
}

TEST(FcgiRecords, RequestBecomesReadyOnlyWhenParametersAndBodyAreIn) {
    const FcgiParamList params = {{"REQUEST_URI", "/x"}, {"CONTENT_LENGTH", "5"}};
    Bytes begin = FcgiBeginRequest(9, 1, 1);
    Bytes pairs = FcgiRecord(4, 9, FcgiPairs(params));
    Bytes endParams = FcgiRecord(4, 9, {});
    Bytes body = FcgiStdin(9, "hello", 3, true);

    Pool pool;
    ASSERT_TRUE(pool.feed(begin));
    EXPECT_EQ(pool.request.flags, REQUEST_BEGUN | REQUEST_KEEP_CONN);
    EXPECT_EQ(pool.request.requestId, 9);
    // The empty PARAMS record completes the parameters, but five body bytes are still due, so
    // READY must not be set yet.
    ASSERT_TRUE(pool.feed(Concat({pairs, endParams})));
    EXPECT_EQ(pool.request.flags & (REQUEST_PARAMS_DONE | REQUEST_READY), REQUEST_PARAMS_DONE);
    // Each cut of the body's records, padding and headers included.
    for (size_t cut = 1; cut < body.size(); ++cut) {
        Pool p;
        // The first read ends cut bytes into the body's records. As cut runs from 1 to size - 1,
        // both reads carry some of them, and a split inside a header, the data or the padding must
        // give the same request.
        ASSERT_TRUE(p.feed(Concat({begin, pairs, endParams, body}), {begin.size() + pairs.size() + endParams.size() + cut}));
        EXPECT_TRUE(p.request.flags & REQUEST_READY) << cut;
        ASSERT_EQ(p.request.bodyReceived, 5u);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(p.request.body), 5), "hello") << cut;
        // The five bytes alone are not enough here: the empty record that closes STDIN must have
        // been consumed as well.
        EXPECT_TRUE(p.request.stdinEnded) << cut;
    }
}

TEST(FcgiRecords, ZeroBodyIsReadyAtTheEmptyParamsAndLargeBodiesStream) {
    Pool none;
    // With no CONTENT_LENGTH the body length is 0, so there is no STDIN to wait for.
    ASSERT_TRUE(none.feed(Concat({FcgiBeginRequest(1), FcgiParams(1, {{"REQUEST_URI", "/"}})})));
    EXPECT_EQ(none.request.flags & (REQUEST_READY | REQUEST_WORKER), REQUEST_READY);

    Pool large;
    // 8192 is the smallest length that goes to a worker. The request is ready before a single body
    // byte has arrived, since the worker reads the body itself.
    ASSERT_TRUE(large.feed(Concat({FcgiBeginRequest(1), FcgiParams(1, {{"CONTENT_LENGTH", "8192"}})})));
    EXPECT_EQ(large.request.flags & (REQUEST_READY | REQUEST_WORKER), REQUEST_READY | REQUEST_WORKER);
    EXPECT_EQ(large.request.bodyCapacity, 8192u);
}

TEST(FcgiRecords, StdinBeyondTheAnnouncedLengthIsNotStored) {
    Pool pool;
    // The surplus "efgh" is dropped without failing the request; storing it would run past the
    // capacity of 4.
    ASSERT_TRUE(pool.feed(Concat({FcgiBeginRequest(1), FcgiParams(1, {{"CONTENT_LENGTH", "4"}}), FcgiStdin(1, "abcdefgh")})));
    EXPECT_EQ(pool.request.bodyReceived, 4u);
    EXPECT_EQ(pool.request.bodyCapacity, 4u);
}

TEST(FcgiRecords, RefusedRecordSequences) {
    const Bytes params = FcgiParams(1, {{"CONTENT_LENGTH", "3"}});
    // 16 bytes, a header of 8 and a body of 8; the case that keeps 12 of them cuts the body in
    // half.
    const Bytes begin = FcgiBeginRequest(1);
    struct Case {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"role 2", FcgiBeginRequest(1, 2)},
        {"not a BEGIN_REQUEST", FcgiParams(1, {})},
        {"short header", Bytes{1, 1, 0}},
        {"BEGIN_REQUEST cut", Bytes(begin.begin(), begin.begin() + 12)},
        {"unknown type in the body", Concat({FcgiBeginRequest(1), params, FcgiRecord(8, 1, {1, 2, 3})})},
        {"body without a length", Concat({FcgiBeginRequest(1), FcgiParams(1, {}), FcgiRecord(5, 1, {1})})},
        {"params record cut by the read", Concat({FcgiBeginRequest(1), FcgiRecord(4, 1, FcgiPairs({{"A", std::string(2100, 'v')}}))})},
    };
    // feed has to report each refusal. The 2100-byte value makes a PARAMS record too long for one
    // read, and such a record is refused, not pieced together.
    for (const Case& k : cases) {
        Pool pool;
        EXPECT_FALSE(pool.feed(k.bytes)) << k.what;
    }
}

TEST(FcgiRecords, LeftoverStdinOfAKeptConnectionIsSkipped) {
    Pool pool;
    // The empty STDIN record belongs to request 1, which is over. Other records ahead of
    // BEGIN_REQUEST are refused, as the table above shows for PARAMS; this one must be passed over
    // to reach request 2.
    ASSERT_TRUE(pool.feed(Concat({FcgiRecord(5, 1, {}), FcgiRequest(2, {{"REQUEST_URI", "/n"}})})));
    EXPECT_EQ(pool.request.requestId, 2);
    EXPECT_TRUE(pool.request.flags & REQUEST_READY);
}

TEST(FcgiRecords, WrittenRecordsAreExactBytes) {
    g_uiFCGIEndRequestPauseMs = 0;
    Pair pair;
    WriteFCGIEndRequest(pair.fds[0], 0x1234, 0x01020304);
    // Numbers go out high byte first: id 0x1234 as 12 34, a content length of 8, then the status
    // 01 02 03 04. The protocol status and reserved bytes are 0.
    EXPECT_EQ(ReadBytes(pair.fds[1], 16), (Bytes{1, 3, 0x12, 0x34, 0, 8, 0, 0, 1, 2, 3, 4, 0, 0, 0, 0}));
    EXPECT_EQ(WriteFCGIStdout(pair.fds[0], 7, "ab", 2), 2);
    EXPECT_EQ(ReadBytes(pair.fds[1], 10), (Bytes{1, 6, 0, 7, 0, 2, 0, 0, 'a', 'b'}));
    // The result counts content only, so it is 0 although the 8 header bytes are written.
    EXPECT_EQ(WriteFCGIStderr(pair.fds[0], 7, nullptr, 0), 0);
    EXPECT_EQ(ReadBytes(pair.fds[1], 8), (Bytes{1, 7, 0, 7, 0, 0, 0, 0}));
    // The length field has 16 bits, so 65535 is the most a record can carry. The refusal must come
    // before the data is touched, as "x" is far shorter than the length given.
    EXPECT_EQ(WriteFCGIRecord(6, pair.fds[0], 1, "x", 65536), -1);
    close(pair.fds[1]);
    pair.fds[1] = socket(AF_UNIX, SOCK_STREAM, 0);
    // A write to a closed peer raises SIGPIPE by default, so getting -1 back also shows that the
    // signal did not end the process.
    EXPECT_EQ(WriteFCGIStdout(pair.fds[0], 7, "ab", 2), -1);  // peer gone
}

TEST(FcgiRecords, StreamedBodyIsReadWithoutItsPadding) {
    Pair pair;
    Pool pool;
    std::string body(20000, 'q');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('0' + i % 10);
    Bytes all = Concat({FcgiBeginRequest(1), FcgiParams(1, {{"CONTENT_LENGTH", std::to_string(body.size())}}),
                        FcgiStdin(1, body, 777, true)});
    // The first read holds the parameters and the start of the body.
    ASSERT_TRUE(pool.feed(Bytes(all.begin(), all.begin() + 2048)));
    ASSERT_TRUE(pool.request.flags & REQUEST_WORKER);
    Bytes rest(all.begin() + 2048, all.end());
    // The rest, about 18 KB, is sent before the loop below reads any of it, so it has to fit in
    // the socket buffers.
    ASSERT_TRUE(SendBytes(pair.fds[0], rest));
    // The body now comes from two places: the part that feed already took in, then the records
    // waiting on this descriptor. A gap or overlap where they meet would break the digit pattern.
    pool.request.fd = pair.fds[1];
    std::string got;
    uint8_t piece[1000];
    int32_t r;
    while ((r = ReadRequestBody(&pool.request, piece, sizeof piece)) > 0) got.append(reinterpret_cast<char*>(piece), r);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(got, body);
    // The descriptor belongs to pair, so the request lets go of it before both are destroyed.
    pool.request.fd = -1;
}

}  // namespace
