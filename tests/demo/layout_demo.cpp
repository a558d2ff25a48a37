// layout_demo - activates a layout with connections and filters on a running
// appliance (sprockd and the switch board under TAVIX_ROOT) and shows what
// happened: the result, the events the program saw, the layout the switch
// board now runs, and a layout that the library refuses.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "tavix.h"

namespace {

// The position in this table is the event number, so entries can't be reordered. It holds eleven
// names, 0 to 10, and PrintEvent_Callback repeats that upper bound as a literal: a new name needs
// both places changed.
const char* const kEventNames[] = {"layout activated", "capabilities changed", "new alert", "factory reset",
                                   "reboot", "time changed", "firmware status changed", "faults changed",
                                   "layouts changed", "rules changed", "filters changed"};

// Shared between main, which waits on it, and the event callback, which gets it as its user
// pointer. The mutex guards activated.
struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    bool activated = false;
};

void PrintEvent_Callback(void* user, int event, int) {
    auto* seen = static_cast<Seen*>(user);
    const char* name = event >= 0 && event <= 10 ? kEventNames[event] : "?";
    std::printf("  event %d: %s\n", event, name);
    std::lock_guard<std::mutex> lock(seen->mutex);
    // The flag is set here and never cleared, so an activation reported before main starts waiting
    // still counts. The notify below follows every event; main's wait condition sorts out the
    // others.
    if (event == TAVIX_EVENT_LAYOUT_ACTIVATED) seen->activated = true;
    seen->changed.notify_all();
}

// The switch board's answer to one control request ("layout").
std::string AskSwitchBoard(const char* request) {
    // Sized like sun_path itself, so a path that fits here also fits the socket address,
    // terminator included.
    char path[sizeof(sockaddr_un::sun_path)];
    if (!TavixRootPath("/var/run/switchboard.sock", path, sizeof path)) return "";
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path, std::strlen(path) + 1);  // TavixRootPath kept it within the array
    std::string reply;
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        std::string line = std::string(request) + "\n";
        // A short write counts as failure and leaves the reply empty, as does a failed socket or
        // connect.
        if (write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
            char buffer[4096];
            ssize_t n;
            // A reply is complete at a line reading "ok", either after other lines or as the very
            // first one, which has no line break before it. The search covers all text gathered so
            // far, so an end mark split over two reads is still found. End of stream or a read
            // error also stops the loop, and whatever arrived is returned.
            while (reply.find("\nok\n") == std::string::npos && reply.rfind("ok\n", 0) != 0 &&
                   (n = read(fd, buffer, sizeof buffer)) > 0)
                reply.append(buffer, static_cast<size_t>(n));
        }
    }
    if (fd >= 0) close(fd);
    return reply;
}

// The first line of a reply, without its line end.
std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// Works for any plain record with name and expression arrays. Zeroing comes first: strncpy stops
// one byte short of each array, so an overlong text is cut but still ends in a zero byte.
template <class R>
R Named(const char* name, const char* expression) {
    R record;
    std::memset(&record, 0, sizeof record);
    std::strncpy(record.name, name, sizeof record.name - 1);
    std::strncpy(record.expression, expression, sizeof record.expression - 1);
    return record;
}

// Appends one connection. The input port is counted from 1 and turned into a mask here, so port 3
// becomes 1u << 2 = 4; outPorts is already a mask, in which port 13 is bit 12.
void Connect(TapLayout& layout, uint16_t id, uint16_t rule, int in, uint32_t outPorts) {
    TapLayoutProcessor& p = layout.processors[layout.processorCount++];
    p.id = id;
    p.enabled = 1;
    p.ruleId = rule;
    p.portsSelectIn = 1u << (in - 1);
    p.portsSelectOut = outPorts;
}

}  // namespace

int main(int, char** argv) {
    InitializeLog(argv[0], nullptr);
    TavixHandle handle{};
    if (!InitTavix(&handle)) {
        std::fprintf(stderr, "layout_demo: cannot reach sprockd\n");
        return 1;
    }
    Seen seen;
    SetTavixEventCallback(&handle, &seen, PrintEvent_Callback);

    // Until the switch board's first report the daemon knows no capabilities.
    TapCapabilities caps{};
    // A block size of 0 stands for "not known yet". The loop tries up to 100 times with 100 ms
    // between tries, about ten seconds plus the calls, and main goes on even if the value is still
    // 0.
    for (int i = 0; i < 100 && caps.portBlockSize == 0; ++i) {
        if (!UpdateCapabilities(&handle, 1) || !GetTapCapabilities(&handle, &caps) || caps.portBlockSize == 0)
            SleepMs(100);
    }
    std::printf("The switch board has %u ports in blocks of %u, at most %u tool ports and %u connections.\n\n",
                caps.portCount, caps.portBlockSize, caps.maxToolPorts, caps.maxPacketPrc);

    std::printf("Saving a filter, two rules and the layout \"demo\":\n");
    TapFilter web = Named<TapFilter>("web", "tcp port 80 or tcp port 443");
    TapRule webRule = Named<TapRule>("web traffic", "${web}");
    TapRule dnsRule = Named<TapRule>("dns", "udp port 53 and not host 10.0.0.53");
    dnsRule.options.loadBalance = 1;
    dnsRule.options.loadBalanceType = 1;
    dnsRule.options.loadBalanceFlags = TAP_LB_FLAG_IP;
    auto layout = std::make_unique<TapLayout>();
    // Connect relies on processorCount starting at 0.
    std::memset(layout.get(), 0, sizeof *layout);
    std::strcpy(layout->name, "demo");
    std::strcpy(layout->description, "Web traffic of ports 1-2 to port 13, DNS of port 3 balanced over 14 and 15");
    // Indexes count from 0: entries 0 to 11 are network ports 1 to 12, and entry 12, the first
    // tool port, is port 13.
    for (int i = 0; i < TAP_LAYOUT_PORTS; ++i) {
        layout->ports[i].type = i < 12 ? TAP_PORT_NETWORK : TAP_PORT_TOOL;
        layout->ports[i].autoNegotiate = 1;
        layout->ports[i].speed = TAP_PORT_SPEED_1G;
    }
    // The chain stops at the first failure, so nothing is saved unless the transaction began. The
    // filter goes ahead of the rule whose expression refers to it as ${web}.
    bool saved = BeginTavixLayoutTransaction(&handle) && SaveTapFilter(&web, nullptr) &&
                 SaveTapRule(&webRule, nullptr) && SaveTapRule(&dnsRule, nullptr);
    if (saved) {
        // The rule ids are read only now, after the saves, because Named left them 0.
        Connect(*layout, 1, static_cast<uint16_t>(webRule.id), 1, 1u << 12);
        Connect(*layout, 2, static_cast<uint16_t>(webRule.id), 2, 1u << 12);
        // Bits 13 and 14 give the balanced rule two tool ports, 14 and 15, to choose between.
        Connect(*layout, 3, static_cast<uint16_t>(dnsRule.id), 3, (1u << 13) | (1u << 14));
        Connect(*layout, 4, 0, 4, 1u << 15);
        saved = SaveTapLayout(layout.get());
    }
    if (!saved) {
        EndTavixLayoutTransaction(&handle);
        std::fprintf(stderr, "layout_demo: saving the objects failed\n");
        ShutdownTavix(&handle);
        return 1;
    }

    char text[TAP_ACTIVATE_ERROR_SIZE];
    std::printf("\nActivating layout %u \"%s\":\n", layout->id, layout->name);
    const auto began = std::chrono::steady_clock::now();
    // The transaction stays open across the activation and ends before the result is printed. The
    // text is printed only when the result is 0.
    int ok = SetActiveTapLayoutById(&handle, layout->id, text);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    EndTavixLayoutTransaction(&handle);
    std::printf("  result %d%s%s (%lld ms)\n", ok, ok ? "" : ": ", ok ? "" : text, static_cast<long long>(ms.count()));
    {
        std::unique_lock<std::mutex> lock(seen.mutex);
        // Waiting releases the mutex so that the callback can set the flag. After five seconds
        // main carries on without the event.
        seen.changed.wait_for(lock, std::chrono::seconds(5), [&] { return seen.activated; });
    }
    char activeName[TAP_NAME_SIZE] = {};
    uint32_t activeId = 0;
    if (GetActiveTapLayoutInfo(activeName, &activeId)) std::printf("  active layout: %u \"%s\"\n", activeId, activeName);

    const std::string running = AskSwitchBoard("layout");
    std::printf("\nThe switch board runs:\n%s", running.c_str());

    std::printf("\nActivating a layout whose first speed block mixes 1G and 10G:\n");
    // Only the copy in memory changes: port 2 goes to 10G while port 1 stays at 1G. The next call
    // therefore passes the layout itself, not its id.
    layout->ports[1].speed = TAP_PORT_SPEED_10G;
    ok = SetActiveTapLayout(&handle, layout.get(), text);
    std::printf("  result %d: %s\n", ok, text);
    const std::string after = AskSwitchBoard("layout");
    if (after == running)
        std::printf("  the switch board still runs the layout above: %s\n", FirstLine(after).c_str());
    else
        std::printf("  the switch board now runs:\n%s", after.c_str());

    ShutdownTavix(&handle);
    // The exit status depends on the first activation alone; activeId is still 0 if the query
    // failed.
    return activeId == layout->id ? 0 : 1;
}
