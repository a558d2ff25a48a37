// http_test.cpp - the HTTP request and response layer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "fcgi_client.h"
#include "http.h"
#include "request_pool.h"
#include "temp_root.h"

using namespace tavixtest;
using webtest::Pair;
using webtest::Pool;

namespace {

// Checks request parsing, response writing and the buffered output stream without running a
// server. Requests are encoded as FastCGI bytes and fed to a pool, whose parsed request the tests
// then query. Responses are written to one end of a socket pair and read back as records from the
// other, so record boundaries and order can be checked as well as text. The stream tests replace
// the socket with small write functions. The pool owns the request, so it has to stay alive as
// long as the request is used.
std::unique_ptr<Pool> Request(const FcgiParamList& params, const std::string& body = {}) {
    auto pool = std::make_unique<Pool>();
    FcgiParamList all = params;
    if (!body.empty()) all.push_back({"CONTENT_LENGTH", std::to_string(body.size())});
    EXPECT_TRUE(pool->feed(FcgiRequest(1, all, body)));
    return pool;
}

TEST(HttpRequest, Cookies) {
    struct Case {
        std::string header;
        std::string name;
        // Size of the destination including the terminating zero: abc does not fit in 3 bytes but
        // does in 4.
        uint32_t size;
        int found;
        std::string value;
    } cases[] = {
        {"SessionId=abc; x=1", "SessionId", 64, 1, "abc"},
        {"SessionId=abc; x=1", "x", 64, 1, "1"},
        {"sessionid=abc", "SessionId", 64, 0, ""},
        {"SessionId=", "SessionId", 64, 1, ""},
        {"SessionId=abc", "SessionId", 3, 0, ""},           // as long as the destination
        {"SessionId=abc", "SessionId", 4, 1, "abc"},
        {"a=1;   SessionId=z", "SessionId", 64, 1, "z"},
        {"Session=1; SessionId=2", "SessionId", 64, 1, "2"},
        {"flag; SessionId=2", "SessionId", 64, 1, "2"},
        {"x=" + std::string(100, 'v'), "x", 64, 0, ""},
    };
    // The cases also show that names match exactly, including case, that a longer name is not
    // mistaken for its prefix, and that an empty value still counts as found.
    for (const Case& k : cases) {
        auto pool = Request({{"HTTP_COOKIE", k.header}});
        char value[128] = "unchanged";
        EXPECT_EQ(GetRequestCookie(&pool->request, k.name.c_str(), value, k.size), k.found) << k.header;
        // The value is compared on success only, so these cases say nothing about what a failed
        // lookup leaves in the buffer.
        if (k.found) {
            EXPECT_EQ(std::string(value), k.value) << k.header;
        }
    }
    auto none = Request({});
    char value[64];
    EXPECT_EQ(GetRequestCookie(&none->request, "SessionId", value, sizeof value), 0);
}

TEST(HttpRequest, QueryParameters) {
    auto pool = Request({{"REQUEST_URI", "/api/counts?portMask=7&current=true&n=a+b%21&z=%00&bad=%zz&cut=%4&flag&x=1&empty="}});
    HttpRequest* r = &pool->request;
    uint32_t number = 0;
    // Query names match regardless of case, unlike cookie names.
    EXPECT_EQ(GetQueryParamUInt(r, "PORTMASK", &number), 1);
    EXPECT_EQ(number, 7u);
    EXPECT_EQ(GetQueryParamBool(r, "current", &number), 1);
    EXPECT_EQ(number, 1u);
    // A value that is not a true word, here 7, still counts as found and gives 0. The 1 left by
    // the call before shows that the result is really written.
    EXPECT_EQ(GetQueryParamBool(r, "portMask", &number), 1);
    EXPECT_EQ(number, 0u);

    // Values are decoded on the way out, so a broken escape such as %zz or %4, or an encoded zero
    // byte, makes the lookup fail. An empty value also counts as not found here, in contrast to
    // cookies.
    struct Case {
        const char* name;
        int found;
        const char* value;
    } cases[] = {{"n", 1, "a b!"}, {"z", 0, ""}, {"bad", 0, ""}, {"cut", 0, ""},
                 {"x", 0, ""},                // written after "flag", which has no "="
                 {"flag&x", 1, "1"}, {"empty", 0, ""}, {"missing", 0, ""}};
    for (const Case& k : cases) {
        char value[64] = "";
        EXPECT_EQ(GetQueryParam(r, k.name, value, sizeof value), k.found) << k.name;
        if (k.found) {
            EXPECT_STREQ(value, k.value) << k.name;
        }
    }

    auto big = Request({{"REQUEST_URI", "/x?n=99999999999999999999"}});
    EXPECT_EQ(GetQueryParamUInt(&big->request, "n", &number), 1);
    // A number too large for 32 bits is held at the maximum and does not wrap around.
    EXPECT_EQ(number, UINT32_MAX);
}

TEST(HttpRequest, QueryIteration) {
    auto pool = Request({{"REQUEST_URI", "/x?a=1&b=&c=3"}});
    QueryIterator it;
    ASSERT_EQ(InitQueryIterator(&pool->request, &it), 1);
    CountedString name, value;
    ASSERT_EQ(NextQueryName(&it, &name), 1);
    // Names and values are compared through their length, since the text of a counted string need
    // not end in a zero.
    EXPECT_EQ(std::string(name.text, name.length), "a");
    // The value of a is not read: the next name skips it.
    ASSERT_EQ(NextQueryName(&it, &name), 1);
    EXPECT_EQ(std::string(name.text, name.length), "b");
    // An empty value is a success with length 0 here, while the lookup by name reports it as
    // missing.
    ASSERT_EQ(NextQueryValue(&it, &value), 1);
    EXPECT_EQ(std::string(value.text, value.length), "");
    ASSERT_EQ(NextQueryName(&it, &name), 1);
    EXPECT_EQ(std::string(name.text, name.length), "c");
    ASSERT_EQ(NextQueryValue(&it, &value), 1);
    EXPECT_EQ(std::string(value.text, value.length), "3");
    EXPECT_EQ(NextQueryName(&it, &name), 0);

    auto none = Request({{"REQUEST_URI", "/x"}});
    // Without a question mark there is nothing to iterate, and the start itself reports that.
    EXPECT_EQ(InitQueryIterator(&none->request, &it), 0);
}

TEST(HttpRequest, UrlDecoding) {
    struct Case {
        const char* source;
        // -1 means that the source runs to its terminating zero; any other value is the number of
        // bytes to decode, so abcdef with 2 gives ab.
        int32_t length;
        uint32_t size;
        int ok;
        const char* out;
    } cases[] = {{"a+b%21", -1, 64, 1, "a b!"}, {"%41%62", -1, 64, 1, "Ab"}, {"abcdef", -1, 4, 1, "abc"},
                 {"abcdef", 2, 64, 1, "ab"},     {"%4", -1, 64, 0, ""},       {"x%4", 3, 64, 0, "x"},
                 {"%00", -1, 64, 0, ""},          {"%g1", -1, 64, 0, ""},      {"", -1, 64, 1, ""}};
    for (const Case& k : cases) {
        char out[64];
        EXPECT_EQ(UrlDecode(out, k.size, k.source, k.length), k.ok) << k.source;
        // The output is compared after failures too, so it has to be terminated even then: x%4
        // fails but leaves x. A destination that is too small is no failure, as abcdef into 4
        // bytes gives abc.
        EXPECT_STREQ(out, k.out) << k.source;
    }
    EXPECT_EQ(HexDigitValue('f'), 15);
    EXPECT_EQ(HexDigitValue('G'), -1);
    // Both cases of the digit count as 15, so the result is 15 * 16 + 15 = 255.
    EXPECT_EQ(ParseHexDigits("fF", 2), 0xFFu);
}

TEST(HttpRequest, HeaderOrQueryParameter) {
    auto pool = Request({{"REQUEST_URI", "/x?_Accept=text%2Fcsv"}, {"HTTP_ACCEPT", "application/json"},
                         {"CONTENT_TYPE", "text/plain"}});
    char value[64];
    // The query parameter _Accept takes precedence over the header and is decoded, so %2F becomes
    // a slash. The content type has no such parameter and comes from the header.
    EXPECT_EQ(GetRequestAccept(&pool->request, value, sizeof value), 1);
    EXPECT_STREQ(value, "text/csv");
    EXPECT_EQ(GetRequestContentType(&pool->request, value, sizeof value), 1);
    EXPECT_STREQ(value, "text/plain");
    // text/plain has 10 characters, so 11 bytes are enough with the terminating zero and 10 are
    // refused.
    EXPECT_EQ(CopyRequestString(&pool->request, &pool->request.contentType, value, 11), 1);
    EXPECT_EQ(CopyRequestString(&pool->request, &pool->request.contentType, value, 10), 0);
}

TEST(HttpRequest, BodyReaders) {
    auto pool = Request({}, "0123456789");
    HttpRequest* r = &pool->request;
    uint32_t length = 0;
    // The limit of 9 is below the 10 bytes of the body. The refusal consumes nothing, as the next
    // call with a limit of 10 still gets the whole body.
    EXPECT_EQ(ReadRequestBodyAlloc(r, &length, 9), nullptr);
    uint8_t* body = ReadRequestBodyAlloc(r, &length, 10);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(body), length), "0123456789");
    // The buffer belongs to the caller and is released with free.
    free(body);
    // Everything was handed out.
    uint8_t more[4];
    EXPECT_EQ(ReadRequestBody(r, more, sizeof more), 0);
    // At the end of the body the plain read reports 0, while the full read fails because it cannot
    // fill the 4 bytes asked for.
    EXPECT_EQ(ReadRequestBodyFull(r, more, sizeof more), -1);
}

struct Collected {
    std::vector<UploadEvent> events;
    std::string data;
    // A static function, so that it can serve as a plain callback; the context pointer leads back
    // to the object.
    static void Callback(void* context, const UploadEvent* event) {
        auto* self = static_cast<Collected*>(context);
        self->events.push_back(*event);
        // The bytes are copied during the callback, so tests do not depend on an event's data
        // pointer later on.
        if (event->type == UPLOAD_DATA) self->data.append(reinterpret_cast<const char*>(event->data), event->length);
    }
};

TEST(HttpRequest, RawUploadComesInPiecesOfAtMost3932Bytes) {
    // Two pieces of 3932 bytes make 7864, so 8000 bytes need at least a third one.
    std::string body(8000, 'r');
    auto pool = Request({{"CONTENT_TYPE", "application/octet-stream"}}, body);
    Collected got;
    EXPECT_EQ(ReadRequestUpload(&pool->request, &got, Collected::Callback), 1);
    ASSERT_GE(got.events.size(), 3u);
    EXPECT_EQ(got.events.front().type, UPLOAD_BEGIN);
    EXPECT_STREQ(got.events.front().contentType, "application/octet-stream");
    EXPECT_EQ(got.events.back().type, UPLOAD_END);
    // Checks what lies between the begin and end events. Writing the bound as i + 1 avoids
    // subtracting from an unsigned size.
    for (size_t i = 1; i + 1 < got.events.size(); ++i) {
        EXPECT_EQ(got.events[i].type, UPLOAD_DATA);
        EXPECT_LE(got.events[i].length, UPLOAD_PIECE_SIZE);
    }
    EXPECT_EQ(got.data, body);
}

// A raw body sent without a content type (the empty header value is copied
// as nothing) is a raw upload all the same.
TEST(HttpRequest, RawUploadWithoutAContentType) {
    auto pool = Request({}, "key bytes");
    Collected got;
    EXPECT_EQ(ReadRequestUpload(&pool->request, &got, Collected::Callback), 1);
    ASSERT_FALSE(got.events.empty());
    EXPECT_STREQ(got.events.front().contentType, "");
    EXPECT_EQ(got.data, "key bytes");
}

TEST(HttpRequest, MultipartUploadDeliversTheFirstFileOnly) {
    // The first part has no filename and is passed over as a plain field, the second is delivered,
    // and the third is left out although it is a file too.
    std::string body =
        "--XyZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n"
        "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"fw.bin\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\nFIRST\r\nFILE\r\n"
        "--XyZ\r\nContent-Disposition: form-data; name=\"other\"; filename=\"b.bin\"\r\n"
        "Content-Type: text/plain\r\n\r\nSECOND\r\n--XyZ--\r\n";
    auto pool = Request({{"CONTENT_TYPE", "multipart/form-data; boundary=XyZ"}}, body);
    Collected got;
    EXPECT_EQ(ReadRequestUpload(&pool->request, &got, Collected::Callback), 1);
    ASSERT_GE(got.events.size(), 3u);
    EXPECT_EQ(got.events.front().type, UPLOAD_BEGIN);
    EXPECT_STREQ(got.events.front().name, "file");
    EXPECT_STREQ(got.events.front().filename, "fw.bin");
    EXPECT_EQ(got.events.back().type, UPLOAD_END);
    // The line break inside the content is data and is kept; the one in front of the boundary
    // belongs to the delimiter and is not.
    EXPECT_EQ(got.data, "FIRST\r\nFILE");

    // The same body is refused when the type names no boundary and when the type is empty.
    struct Refused {
        const char* type;
    } refused[] = {{"multipart/form-data"}, {""}};
    for (const Refused& k : refused) {
        auto p = Request({{"CONTENT_TYPE", k.type}}, body);
        Collected none;
        EXPECT_EQ(ParseMultipartRequest(&p->request, &none, nullptr), 0) << k.type;
    }
}

// A response on one end of a socket pair, read back as records.
struct ResponseRig {
    // The reader gets a duplicate of the descriptor, so it can be closed independently of the
    // pair. The pause after END_REQUEST is set to 0 to keep these tests from waiting.
    ResponseRig() : reader(dup(pair.fds[1])) {
        g_uiFCGIEndRequestPauseMs = 0;
        InitHttpResponse(&response, &pool.server, pair.fds[0], 3);
    }
    ~ResponseRig() { ReleaseHttpResponse(&response); }
    // Ends the response first, which flushes what is buffered and adds the END_REQUEST that the
    // reader waits for. Nothing can be written to the response afterwards.
    std::vector<FcgiRecordIn> records() {
        EndHttpResponse(&response);
        return reader.readReply(std::chrono::seconds(2)).records;
    }
    static std::string Text(const FcgiRecordIn& r) { return std::string(r.content.begin(), r.content.end()); }

    Pool pool;
    // Members are built in this order, and the reader's constructor already uses the pair.
    Pair pair;
    FcgiConnection reader;
    HttpResponse response{};
};

TEST(HttpResponse, LargeBodyGoesOutAsItsOwnRecordAfterTheHeaders) {
    ResponseRig rig;
    ASSERT_EQ(AddResponseHeader(&rig.response, "Content-Type", "application/octet-stream"), 1);
    std::string big(3000, 'b');
    // The first body write closes the headers with an empty line and sends them. The 3000 bytes
    // then follow as one record instead of being split or joined to the headers.
    EXPECT_EQ(WriteResponseBody(&rig.response, big.data(), 3000), 3000u);
    auto records = rig.records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(ResponseRig::Text(records[0]), "Content-Type: application/octet-stream\r\n\r\n");
    EXPECT_EQ(ResponseRig::Text(records[1]), big);
    // Type 3 is END_REQUEST.
    EXPECT_EQ(records[2].type, 3);
}

TEST(HttpResponse, StatusAfterBufferedHeadersComesFirst) {
    ResponseRig rig;
    OutputStream stream;
    ASSERT_EQ(BeginJSONResponse(&rig.response, &stream), 1);
    // The JSON headers are still buffered at this point. The status block is sent ahead of them
    // and already ends with an empty line, so they arrive after it as a record of their own.
    ASSERT_EQ(SendError(&rig.response, 403), 1);
    // Once a status has been sent, further headers and a second status are refused.
    EXPECT_EQ(AddResponseHeader(&rig.response, "X", "y"), 0);
    EXPECT_EQ(SendStatus(&rig.response, 200, "OK"), 0);
    auto records = rig.records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(ResponseRig::Text(records[0]), "Status: 403 Forbidden\r\nContent-type: text/html\r\n\r\n");
    EXPECT_EQ(ResponseRig::Text(records[1]), "Content-Type: application/json\r\nCache-Control: no-cache\r\n");
    // The application status is stored with its high byte first. 403 is 0x193, so the last byte is
    // 0x93.
    EXPECT_EQ(records[2].content[3], 403 & 0xFF);
}

TEST(HttpResponse, StatusBlocksAndRefusals) {
    // The cases cover reason texts, including the fallback for a code without its own text such as
    // 418, and refusals. A line break in a value would start a new header line. A value of 1020
    // characters makes a line of 1025 bytes with its name, separator and line end.
    struct Case {
        std::function<int(HttpResponse*)> send;
        int result;
        std::string text;
        uint32_t status;
    } cases[] = {
        {[](HttpResponse* r) { return SendError(r, 418); }, 1, "Status: 418 Internal Server Error\r\nContent-type: text/html\r\n\r\n", 418},
        {[](HttpResponse* r) { return SendError(r, 503); }, 1, "Status: 503 Service Not Available\r\nContent-type: text/html\r\n\r\n", 503},
        {[](HttpResponse* r) { return SendOptionsAllow(r, "GET, PUT"); }, 1, "Status: 200 OK\r\nAllow: GET, PUT\r\n\r\n", 200},
        {[](HttpResponse* r) { return SendRedirect(r, "/index.html"); }, 1, "Status: 302 Found\r\nLocation: /index.html\r\n\r\n", 302},
        {[](HttpResponse* r) { return SendXSendfile(r, "/var/log/x"); }, 1, "X-Sendfile: /var/log/x\r\n\r\n", 0},
        {[](HttpResponse* r) { return SendRedirect(r, "/a\r\nSet-Cookie: x=1"); }, 0, "", 0},
        {[](HttpResponse* r) { return AddResponseHeader(r, "X", "a\nb"); }, 0, "", 0},
        {[](HttpResponse* r) { return AddResponseHeader(r, "X", std::string(1020, 'v').c_str()); }, 0, "", 0},
    };
    for (const Case& k : cases) {
        // A fresh response per case, because a status can be sent once only.
        ResponseRig rig;
        EXPECT_EQ(k.send(&rig.response), k.result) << k.text;
        auto records = rig.records();
        // Even a refused call leaves a response that can be ended, so there is at least the
        // END_REQUEST record, with status 0 and no output before it.
        ASSERT_FALSE(records.empty());
        std::string out;
        for (auto& r : records)
            if (r.type == 6) out += ResponseRig::Text(r);
        EXPECT_EQ(out, k.text);
        const Bytes& end = records.back().content;
        // Joins the two low bytes of the status: 503 arrives as 1 and 247, and 1 * 256 + 247 =
        // 503.
        EXPECT_EQ(static_cast<uint32_t>(end[2] << 8 | end[3]), k.status) << k.text;
    }
}

TEST(HttpResponse, EndedResponseRefusesEverything) {
    ResponseRig rig;
    EndHttpResponse(&rig.response);
    EXPECT_EQ(WriteResponseBody(&rig.response, "x", 1), 0u);
    EXPECT_EQ(AddResponseHeader(&rig.response, "X", "y"), 0);
    EXPECT_EQ(SendError(&rig.response, 400), 0);
    EXPECT_EQ(SendEmptyStdout(&rig.response), 0);
    auto reply = rig.reader.readReply(std::chrono::seconds(1));
    EXPECT_EQ(reply.records.size(), 1u);  // END_REQUEST only, once
}

TEST(OutputStream, KeepsTheLastByteBuffered) {
    std::string sink;
    // Takes everything it is offered and reports that count, which tells the stream that nothing
    // is left over.
    auto write = [](void* context, const void* data, uint32_t length) -> int32_t {
        static_cast<std::string*>(context)->append(static_cast<const char*>(data), length);
        return static_cast<int32_t>(length);
    };
    OutputStream stream;
    InitOutputStream(&stream, write, &sink);
    std::string big(1500, 'z');
    big.back() = '!';
    ASSERT_EQ(OutputStreamWrite(&stream, big.data(), 1500), 1);
    // Of the 1500 bytes 1499 go out at once and the last stays behind, so a later flush still has
    // something to send.
    EXPECT_EQ(stream.length, 1);
    EXPECT_EQ(stream.buffer[0], '!');
    EXPECT_EQ(sink.size(), 1499u);
    ASSERT_EQ(OutputStreamWrite(&stream, std::string(1024, 'y').data(), 1024), 1);
    // The one byte held plus 1024 new ones exceed the buffer of 1024, so the old byte goes out,
    // bringing the sink to 1500, and the new data fills the buffer exactly.
    EXPECT_EQ(stream.length, 1024);
    EXPECT_EQ(sink.size(), 1500u);
    // Writing nothing reports 0 and leaves the buffer as it is; the flush below still sends 1024
    // bytes, which makes 2524.
    EXPECT_EQ(OutputStreamWrite(&stream, "", 0), 0);
    EXPECT_EQ(FlushOutputStream(&stream), 1);
    EXPECT_EQ(sink.size(), 2524u);

    // A write function that takes only part: the rest moves to the front.
    auto half = [](void*, const void*, uint32_t length) -> int32_t { return static_cast<int32_t>(length / 2); };
    InitOutputStream(&stream, half, nullptr);
    ASSERT_EQ(OutputStreamWrite(&stream, "abcd", 4), 1);
    // Two of the four bytes are taken, so the flush reports 0 and keeps cd for another attempt.
    EXPECT_EQ(FlushOutputStream(&stream), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(stream.buffer), stream.length), "cd");
}

TEST(HttpResponse, FileResponse) {
    TempRoot root;
    root.writeFile("/www/page.txt", std::string(1300, 'p'));
    {
        ResponseRig rig;
        // The call ends the response itself, so the reply is read without ending it here.
        SendFileResponse(&rig.response, root.path("/www/page.txt").c_str());
        auto reply = rig.reader.readReply(std::chrono::seconds(2));
        ASSERT_TRUE(reply.ended);
        // No header is set, so the output starts with the empty line that closes the header block.
        // 1300 bytes are more than the stream's buffer of 1024, so the file does not fit in a
        // single fill.
        EXPECT_EQ(reply.out, "\r\n" + std::string(1300, 'p'));
    }
    ResponseRig rig;
    SendFileResponse(&rig.response, root.path("/www/missing").c_str());
    auto reply = rig.reader.readReply(std::chrono::seconds(2));
    ASSERT_TRUE(reply.ended);
    // A missing file still gives a complete reply, with 404 as its status.
    EXPECT_EQ(reply.appStatus, 404u);
}

}  // namespace
