// longpoll_daemon_test.cpp - the veltro program's long-poll hub on the real
// daemon and switch board in a temporary root, behind nginx: a layout
// activation, alerts, counters after frames were fed, faults and port
// states reach parked requests, and a browser that went away gives its
// waiting slot back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "capture_file.h"
#include "child_process.h"
#include "test_frames.h"
#include "veltro_root.h"

using namespace tavixtest;
using namespace std::chrono_literals;

namespace {

class LongPollDaemonTest : public VeltroAppliance {
protected:
    HttpResult Subscribe(const std::string& body) { return Send("POST", "/api/subscriptions", body); }

    // Polls clientId, triggering once after the first request is parked,
    // until a reply matches pattern: "" then, else every body seen. Other
    // events of the appliance (the board's capabilities, counter samples)
    // may answer a poll before the one looked for.
    std::string PollFor(uint32_t clientId, const std::function<void()>& trigger, const std::regex& pattern,
                        int attempts = 6) {
        std::string bodies;
        for (int attempt = 0; attempt < attempts; ++attempt) {
            int fd = Poll(admin, clientId);
            std::this_thread::sleep_for(300ms);
            if (attempt == 0 && trigger) trigger();
            HttpResult r = HttpReadReply(fd, 10s);
            if (std::regex_search(r.body, pattern)) return "";
            bodies += r.body + "\n";
        }
        return bodies;
    }
};

TEST_F(LongPollDaemonTest, LayoutActivationAndAlertReachTheParkedRequest) {
    ASSERT_EQ(Subscribe("{\"clientId\":3,\"status\":true,\"alerts\":true}").body, "{\"status\":\"ok\",\"clientId\":3}");
    ASSERT_TRUE(WaitForBoardCapabilities());
    TapLayout layout = MakeLayout("hub layout");
    ASSERT_EQ(SaveTapLayout(&layout), 1);

    char text[TAP_ACTIVATE_ERROR_SIZE] = {};
    EXPECT_EQ(PollFor(
                  3, [&] { EXPECT_EQ(SetActiveTapLayout(Library(), &layout, text), 1) << text; },
                  std::regex("\"events\":\\[\\{\"type\":\"activeLayoutChange\",\"layout\":\\{\"id\":[0-9]+,"
                             "\"name\":\"hub layout\",.*\\}\\],\"time\":[0-9]+\\}$")),
              "");
    EXPECT_EQ(PollFor(
                  3,
                  [&] {
                      EXPECT_EQ(WriteAlert(ALERT_SEV_WARNING, "%s", "fan slow"), 1);
                      EXPECT_EQ(SendForwardedEvent(Library(), TAVIX_EVENT_NEW_ALERT), 1);
                  },
                  std::regex("\"alerts\":\\[\\{\"id\":[0-9]+,\"timestamp\":[0-9]+,\"severity\":[0-9]+,"
                             "\"message\":\"fan slow\"\\}\\],\"time\":[0-9]+\\}$")),
              "");
}

// 300 frames of 200 bytes fed into port 1 (a network port of the default
// layout) show in the cumulative "accPorts" of a counts subscriber, after
// its live samples; a subscription naming processors only gets an empty
// "accPorts".
TEST_F(LongPollDaemonTest, CountersAfterFramesAreFed) {
    ASSERT_EQ(Subscribe("{\"clientId\":4,\"counts\":true,\"sysmon\":true,\"livePortsMask\":1,\"accPortsMask\":1}").status,
              200);
    ASSERT_EQ(Subscribe("{\"clientId\":5,\"counts\":true,\"accProcsMask\":1}").status, 200);
    const std::vector<uint8_t> frame = FrameBuilder()
                                           .Ether({0, 0x11, 0x22, 0x33, 0x44, 0x55}, {0, 0x66, 0x77, 0x88, 0x99, 0xaa})
                                           .Type(0x0800)
                                           .Ipv4({10, 0, 0, 1}, {10, 0, 0, 2}, 17)
                                           .Udp(5000, 53)
                                           .Build(200);
    std::vector<CaptureRecord> frames;
    for (uint64_t i = 0; i < 300; ++i) frames.push_back({frame, 1700000000ull * 1000000000ull + i * 1000});
    const std::string capture = root->dir() + "/frames.pcap";
    ASSERT_TRUE(WriteCaptureFile(capture, frames));
    ASSERT_TRUE(board->waitForCommand("0x81 layout")) << "frames fed before the default layout are dropped";
    ASSERT_EQ(board->control("feed 1 " + capture), "fed 300\nok\n");

    std::string body;
    const std::regex totals("\"accPorts\":\\[\\{\"id\":0,\"packets\":300,\"bytes\":60000,\"dropped\":0,[^\\]]*\\}\\],\"time\"");
    ASSERT_TRUE(WaitUntil(
        [&] {
            body = HttpReadReply(Poll(admin, 4), 10s).body;
            return std::regex_search(body, totals);
        },
        30s))
        << body;
    EXPECT_TRUE(std::regex_search(body, std::regex("\\{\"timestamp\":[0-9]+,\"livePorts\":\\[\\{\"id\":0,[^\\]]*"
                                                   "\\],\"sysmon\":\\{\"memfree\"")))
        << body;
    // The second subscriber's first reply may hold one sample alone (no
    // "accPorts" then); a later one holds more.
    ASSERT_TRUE(WaitUntil(
        [&] {
            body = HttpReadReply(Poll(admin, 5), 10s).body;
            return body.find("\"accPorts\"") != std::string::npos;
        },
        30s))
        << body;
    EXPECT_TRUE(std::regex_search(body, std::regex("^\\{\"counts\":\\[(\\{\"timestamp\":[0-9]+\\},?)+\\],"
                                                   "\"accPorts\":\\[\\],\"time\":[0-9]+\\}$")))
        << body;
}

// A port-state subscriber gets the 24 states in its first reply and again
// when the board reports a change; a status subscriber gets the raised
// faults, and an empty array once they are cleared.
TEST_F(LongPollDaemonTest, PortStateAndFaultsSections) {
    ASSERT_EQ(Subscribe("{\"clientId\":6,\"portState\":true}").status, 200);
    const std::string state = "\\{\"sfpType\":[0-9]+,\"speed\":[0-9]+,\"state\":[0-9]+\\}";
    std::string all = state;
    for (int i = 1; i < 24; ++i) all += "," + state;
    HttpResult first = HttpReadReply(Poll(admin, 6), 10s);
    EXPECT_TRUE(std::regex_match(first.body, std::regex("\\{\"portState\":\\[" + all + "\\],\"time\":[0-9]+\\}")))
        << first.body;

    std::string changed = state + "," + state + "," + state + "," + state + ",\\{\"sfpType\":0,\"speed\":[0-9]+,\"state\":5\\}";
    EXPECT_EQ(PollFor(6, [&] { EXPECT_TRUE(board->ok("port 5 sfp 0 state 5")); },
                      std::regex("^\\{\"portState\":\\[" + changed + ",")),
              "");

    // Made now: a subscription not polled for 15 s is dropped.
    ASSERT_EQ(Subscribe("{\"clientId\":7,\"status\":true}").status, 200);
    const std::string fault = "\\{\"id\":[0-9]+,\"timestamp\":[0-9]+,\"severity\":[0-9]+,\"message\":\"[^\"]+\"\\}";
    EXPECT_EQ(PollFor(7, [&] { EXPECT_TRUE(board->ok("faults 5")); },
                      std::regex("\"faults\":\\[" + fault + "," + fault + "\\]")),
              "");
    EXPECT_EQ(PollFor(7, [&] { EXPECT_TRUE(board->ok("faults 0")); }, std::regex("\"faults\":\\[\\]")), "");
}

// One session parks at most four requests. When the browser of one goes
// away, nginx closes its connection to the service, the hub's next probe
// finds it within the hub's 4-second period, and the slot takes a new
// request. Subscriptions of the system monitor alone have no event bits, so
// nothing answers their requests early.
TEST_F(LongPollDaemonTest, ABrowserThatWentAwayGivesItsSlotBack) {
    for (uint32_t id = 1; id <= 5; ++id)
        ASSERT_EQ(Subscribe("{\"clientId\":" + std::to_string(id) + ",\"sysmon\":true}").status, 200);
    // A request is parked when no answer comes within half a second; else
    // the answer's status.
    auto tryPark = [&](uint32_t id, int* status) {
        int fd = Poll(admin, id);
        if (!HttpReplyArrived(fd, 500ms)) return fd;
        *status = HttpReadReply(fd, 2s).status;
        return -1;
    };
    std::vector<int> parked;
    int status = 0;
    for (uint32_t id = 1; id <= 4; ++id) {
        parked.push_back(tryPark(id, &status));
        ASSERT_GE(parked.back(), 0) << "request " << id << " answered " << status;
    }
    EXPECT_EQ(tryPark(5, &status), -1) << "a fifth request of the session was parked";
    EXPECT_EQ(status, 503);

    HttpClose(parked.back());
    parked.pop_back();
    auto closedAt = std::chrono::steady_clock::now();
    int fd = -1;
    while (fd < 0 && std::chrono::steady_clock::now() - closedAt < 8s) fd = tryPark(5, &status);
    auto took = std::chrono::steady_clock::now() - closedAt;
    ASSERT_GE(fd, 0) << "the slot of the closed request never came back";
    // The hub's period, the half second each try waits, and a margin.
    EXPECT_LT(took, 5500ms);
    parked.push_back(fd);
    for (int p : parked) HttpClose(p);
}

// The hub's whole waiting table, 16 requests of four sessions, is parked
// while other requests are still served. (Each parked request holds two of
// the server's buffers; the default pool of 32 would have been used up.)
TEST_F(LongPollDaemonTest, SixteenParkedRequestsLeaveRoomForOthers) {
    std::vector<int> parked;
    for (int s = 0; s < 4; ++s) {
        std::string cookie = s == 0 ? admin : Login("admin", kAdminPassword);
        ASSERT_FALSE(cookie.empty());
        for (uint32_t id = 1; id <= 4; ++id) {
            ASSERT_EQ(Request("POST", "/api/subscriptions", cookie, "{\"clientId\":" + std::to_string(id) + ",\"sysmon\":true}")
                          .status,
                      200);
            parked.push_back(Poll(cookie, id));
        }
    }
    std::this_thread::sleep_for(1s);
    for (int i = 0; i < 20; ++i) {
        HttpResult r = Send("GET", "/api/firmware");
        ASSERT_EQ(r.status, 200) << i << "\n" << r.headers;
    }
    for (int fd : parked) {
        EXPECT_FALSE(HttpReplyArrived(fd)) << "a parked request was answered";
        HttpClose(fd);
    }
}

}  // namespace
