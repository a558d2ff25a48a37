// nginx_test.cpp - the framework behind a real nginx with the appliance's
// own configuration, reached over TLS on a loopback port; its plain HTTP
// port only redirects.
#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "child_process.h"
#include "loopback.h"
#include "nginx_process.h"
#include "web_fixture.h"

using namespace tavixtest;
using namespace webtest;

namespace {

// Sends requests through a real nginx to a web server in the test process and checks both what the
// handlers receive and what the client gets back. The fixture's routes report their input as text,
// so a test can compare one reply string. The long-poll route instead detaches its request and
// leaves the response in a slot under the mutex, from which the test thread takes it to probe,
// answer or end it.
std::string Ref(const HttpRequest* r, const HeaderRef& ref) {
    const char* text = GetRequestUri(r, &ref);
    return text ? std::string(text, ref.length) : "-";
}

class NginxTest : public ::testing::Test {
protected:
    void SetUp() override {
        root.makeDir("/tmp");
        web.routes["/api/echo"] = [this](HttpRequest* request, HttpResponse* response) {
            ++echoes;
            std::string body;
            uint8_t piece[4096];
            // Signed, because a negative result has to end the loop just as 0 does; a body that
            // broke off then shows as got smaller than len.
            int32_t r;
            while ((r = ReadRequestBody(request, piece, sizeof piece)) > 0) body.append(reinterpret_cast<char*>(piece), r);
            unsigned sum = 0;
            for (unsigned char c : body) sum = sum * 31 + c;
            char cookie[64] = "-";
            GetRequestCookie(request, "SessionId", cookie, sizeof cookie);
            char text[512];
            std::snprintf(text, sizeof text,
                          "method=%u query=%s cookie=%s type=%s addr=%s len=%u got=%zu sum=%u worker=%d https=%u",
                          request->method, Ref(request, request->query).c_str(), cookie,
                          Ref(request, request->contentType).c_str(), request->remoteAddr, request->contentLength,
                          body.size(), sum, (request->flags & REQUEST_WORKER) ? 1 : 0, request->https);
            ReplyText(response, text);
        };
        // A copy of the echo handler, so its calls count in echoes too. Only the path differs, and
        // with it the size limit: 3 MiB pass here, while 70000 bytes to /api/echo get 413.
        web.routes["/api/firmware"] = web.routes["/api/echo"];
        web.routes["/api/upload"] = [](HttpRequest* request, HttpResponse* response) {
            struct Got {
                std::string name, data;
                int ends = 0;
            } got;
            // The lambda captures nothing, so it can serve as a plain callback; what it collects
            // goes through the context pointer into got, on this handler's stack.
            auto callback = [](void* context, const UploadEvent* event) {
                auto* g = static_cast<Got*>(context);
                if (event->type == UPLOAD_BEGIN) g->name = event->filename;
                if (event->type == UPLOAD_DATA) g->data.append(reinterpret_cast<const char*>(event->data), event->length);
                if (event->type == UPLOAD_END) ++g->ends;
            };
            int ok = ReadRequestUpload(request, &got, callback);
            ReplyText(response, "ok=" + std::to_string(ok) + " file=" + got.name + " data=" + got.data +
                                    " ends=" + std::to_string(got.ends));
        };
        web.routes["/api/json"] = [](HttpRequest*, HttpResponse* response) {
            OutputStream stream;
            BeginJSONResponse(response, &stream);
            OutputStreamWrite(&stream, "{\"status\":\"ok\"}", 15);
            EndJSONResponse(response, &stream);
        };
        web.routes["/api/longpoll/7"] = [this](HttpRequest* request, HttpResponse* response) {
            // Once detached, the request outlives this handler: nothing is replied here, and the
            // test that takes the response has to finish it with ReplyText or EndHttpResponse.
            if (!DetachRequest(request)) return;
            std::lock_guard lock(mutex);
            parked = response;
        };
        // What the liveness probe once did: a zero-length STDOUT record.
        web.routes["/api/empty"] = [](HttpRequest*, HttpResponse* response) {
            WriteFCGIRecord(FCGI_STDOUT, response->fd, response->requestId, nullptr, 0);
            ReplyText(response, "after the probe");
        };
        ASSERT_TRUE(web.start());
        ASSERT_TRUE(nginx.start()) << nginx.errorLog();
    }

    // Empties the slot as it reads it, so a response is handed out once. Null means that none is
    // parked yet, which suits polling with WaitUntil.
    HttpResponse* takeParked() {
        std::lock_guard lock(mutex);
        HttpResponse* r = parked;
        parked = nullptr;
        return r;
    }

    TempRoot root;
    TestWebServer web{root};
    NginxProcess nginx{root};
    std::mutex mutex;
    // One slot, guarded by mutex: the handler fills it and the test thread empties it. A second
    // parked request would overwrite the first, so take one before sending the next.
    HttpResponse* parked = nullptr;
    std::atomic<int> echoes{0};
};

TEST_F(NginxTest, RequestsArriveWithTheirParameters) {
    HttpResult r = HttpExchange(nginx.port(), HttpRequestText("GET", "/api/echo?portMask=7&x=a%20b",
                                                              {"Cookie: a=1; SessionId=s3ss10n", "Accept: */*"}));
    ASSERT_EQ(r.status, 200) << r.headers << nginx.errorLog();
    EXPECT_EQ(r.body,
              "method=1 query=portMask=7&x=a%20b cookie=s3ss10n type=- addr=127.0.0.1 len=0 got=0 sum=0 worker=0 https=1");
    EXPECT_NE(r.headers.find("Content-Type: text/plain"), std::string::npos);
    EXPECT_TRUE(r.complete) << "the reply ends with the close of the TLS session";

    HttpResult json = HttpExchange(nginx.port(), HttpRequestText("GET", "/api/json"));
    EXPECT_EQ(json.status, 200);
    EXPECT_EQ(json.body, "{\"status\":\"ok\"}");
    EXPECT_NE(json.headers.find("Cache-Control: no-cache"), std::string::npos);

    HttpResult missing = HttpExchange(nginx.port(), HttpRequestText("DELETE", "/api/nothing"));
    EXPECT_EQ(missing.status, 404);
    EXPECT_TRUE(missing.body.empty());
}

// Lengths on both sides of two limits: 8191 bytes are handled without a worker and 8192 with one;
// 60000 bytes pass on the echo path, while 70000 exceed its 64 KiB (65536).
TEST_F(NginxTest, BodiesAroundTheStreamingThreshold) {
    struct Case {
        const char* path;
        size_t length;
        int status;
        int worker;
    } cases[] = {{"/api/echo", 100, 200, 0}, {"/api/echo", 8191, 200, 0}, {"/api/echo", 8192, 200, 1},
                 {"/api/echo", 60000, 200, 1}, {"/api/echo", 70000, 413, 0}, {"/api/firmware", 3 << 20, 200, 1}};
    for (const Case& k : cases) {
        std::string body(k.length, 'b');
        // The pattern repeats after 53 bytes, which divides no power of two. If a 4096-byte piece
        // were lost, the rest would be out of step by 15 (4096 = 77 * 53 + 15) and show in the
        // sum.
        for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('A' + i % 53);
        unsigned sum = 0;
        // Must stay the same recurrence as in the echo handler; both wrap as unsigned, so long
        // bodies compare too.
        for (unsigned char c : body) sum = sum * 31 + c;
        HttpResult r = HttpExchange(nginx.port(), HttpRequestText("PUT", k.path, {"Content-Type: application/octet-stream"}, body));
        ASSERT_EQ(r.status, k.status) << k.length << " " << nginx.errorLog();
        if (k.status != 200) continue;
        char want[256];
        std::snprintf(want, sizeof want,
                      "method=4 query=- cookie=- type=application/octet-stream addr=127.0.0.1 len=%zu got=%zu sum=%u "
                      "worker=%d https=1",
                      k.length, k.length, sum, k.worker);
        EXPECT_EQ(r.body, want) << r.headers << nginx.errorLog();
    }
}

TEST_F(NginxTest, MultipartUploadDeliversTheFile) {
    std::string file(20000, 'f');
    // A CR LF every 100 bytes looks like the start of a boundary line, so the parser has to
    // deliver it as data when no boundary follows. The last pair is at 19900 and 19901, inside the
    // 20000 bytes.
    for (size_t i = 0; i < file.size(); i += 100) file[i] = '\r', file[i + 1] = '\n';
    // The first part has no filename; its text must not turn up in data, nor its end in ends.
    std::string body = "--7MA4YWxk\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nskip me\r\n"
                       "--7MA4YWxk\r\nContent-Disposition: form-data; name=\"file\"; filename=\"fw.bin\"\r\n"
                       "Content-Type: application/octet-stream\r\n\r\n" + file + "\r\n--7MA4YWxk--\r\n";
    HttpResult r = HttpExchange(nginx.port(), HttpRequestText("POST", "/api/upload",
                                                              {"Content-Type: multipart/form-data; boundary=7MA4YWxk"}, body));
    // 64 KiB is the API's limit, so the body fits.
    ASSERT_EQ(r.status, 200) << nginx.errorLog();
    EXPECT_EQ(r.body, "ok=1 file=fw.bin data=" + file + " ends=1");
}

TEST_F(NginxTest, ParkedRequestIsProbedWithoutCuttingTheReply) {
    int fd = HttpSend(nginx.port(), HttpRequestText("GET", "/api/longpoll/7"));
    ASSERT_GE(fd, 0);
    HttpResponse* response = nullptr;
    ASSERT_TRUE(WaitUntil([&] { return (response = takeParked()) != nullptr; }));
    // The hub probes every cycle in which it has nothing to send.
    for (int i = 0; i < 5; ++i) {
        // 1 means the connection still stands. The five probes spread over about 100 ms, time for
        // nginx to react had one of them written anything; the reply below must still arrive
        // whole.
        EXPECT_EQ(SendEmptyStdout(response), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ReplyText(response, "{\"time\":1}");
    HttpResult r = HttpReadReply(fd);
    EXPECT_EQ(r.status, 200) << nginx.errorLog();
    EXPECT_EQ(r.body, "{\"time\":1}");

    // A browser that goes away: nginx closes its connection and the probe
    // sees it.
    fd = HttpSend(nginx.port(), HttpRequestText("GET", "/api/longpoll/7"));
    // The lambda assigns on each poll, so the pointer to the finished first response gives way to
    // null until the second request is parked.
    ASSERT_TRUE(WaitUntil([&] { return (response = takeParked()) != nullptr; }));
    HttpClose(fd);
    EXPECT_TRUE(WaitUntil([&] { return SendEmptyStdout(response) == 0; }));
    EndHttpResponse(response);
}

TEST_F(NginxTest, AnEmptyStdoutRecordBeforeTheHeadersEndsTheReply) {
    // Why the liveness probe must write nothing: nginx takes a zero-length
    // STDOUT record for the end of the reply.
    HttpResult r = HttpExchange(nginx.port(), HttpRequestText("GET", "/api/empty"));
    // The empty record ended the reply before any header was sent, so nginx answers 502 and the
    // text that follows comes too late. The log line ties the 502 to this cause and not to a
    // failed connection.
    EXPECT_EQ(r.status, 502);
    EXPECT_NE(nginx.errorLog().find("upstream prematurely closed FastCGI stdout"), std::string::npos);
}

TEST_F(NginxTest, StaticPagesAreServedByNginx) {
    root.writeFile("/var/www/index.html", "<html>ui</html>");
    HttpResult r = HttpExchange(nginx.port(), HttpRequestText("GET", "/index.html"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "<html>ui</html>");
}

TEST_F(NginxTest, OnlyTlsOneTwoAndOneThreeAreSpoken) {
    struct Case {
        int maxVersion;
        bool served;
    } cases[] = {{TLS1_VERSION, false}, {TLS1_1_VERSION, false}, {TLS1_2_VERSION, true}, {TLS1_3_VERSION, true}};
    for (const Case& c : cases) {
        std::string reply = FetchOverTls(nginx.port(), HttpRequestText("GET", "/api/json"), c.maxVersion);
        // rfind with position 0 matches only at the very start, so an empty reply or an error text
        // counts as not served.
        EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0) == 0, c.served) << std::hex << c.maxVersion << "\n" << reply;
    }
    // Plain HTTP on the TLS port reaches nothing.
    HttpResult plain = PlainHttpExchange(nginx.port(), HttpRequestText("GET", "/api/json"));
    EXPECT_EQ(plain.status, 400) << plain.headers;
    EXPECT_EQ(plain.body.find("\"status\""), std::string::npos) << plain.body;
}

// The plain port answers every request with a redirect to the same address
// on the TLS port, and never passes one to the application.
TEST_F(NginxTest, PlainHttpOnlyRedirectsToTls) {
    // The expected Location is this prefix plus the path as sent, so the query portMask=7 has to
    // survive the redirect.
    const std::string tls = "https://localhost:" + std::to_string(nginx.port());
    struct Case {
        const char* method;
        const char* path;
        const char* body;
    } cases[] = {{"GET", "/index.html", ""},
                 {"GET", "/api/echo?portMask=7", ""},
                 {"POST", "/api/echo", "{\"password\":\"x\"}"},
                 {"PUT", "/api/firmware", "firmware"}};
    for (const Case& c : cases) {
        HttpResult r = PlainHttpExchange(nginx.httpPort(), HttpRequestText(c.method, c.path, {"Cookie: SessionId=s3ss10n"}, c.body));
        EXPECT_EQ(r.status, 301) << c.method << " " << c.path << "\n" << r.headers;
        EXPECT_EQ(HeaderValue(r.headers, "Location"), tls + c.path) << r.headers;
        EXPECT_EQ(r.headers.find("Set-Cookie"), std::string::npos) << r.headers;
        // The echo handler's text starts with "method="; finding it would mean that the
        // application had answered.
        EXPECT_EQ(r.body.find("method="), std::string::npos) << r.body;
    }
    EXPECT_EQ(echoes.load(), 0) << "a plain request reached the application";
}

}  // namespace
