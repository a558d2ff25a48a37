// Fuzzes the readers of the files other processes write: the log and time
// settings files and the alerts file (walk, find, compaction on append).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "tavix.h"

namespace {

// Filled in before the exit handler is registered, so that handler runs while this string still
// exists.
std::string g_root;

// Truncation keeps a longer earlier input from leaving its tail behind a shorter one; an
// incomplete write aborts rather than testing the wrong bytes.
void Put(const char* appliancePath, const uint8_t* data, size_t size) {
    std::string path = g_root + appliancePath;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) abort();
    if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) abort();
    close(fd);
}

// The search stops at size, so an unterminated field is caught without reading beyond it: the
// 80-byte tz needs its NUL by index 79.
void MustBeTerminated(const char* text, size_t size) {
    if (strnlen(text, size) >= size) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char dir[] = "/tmp/tvfzXXXXXX";
    // mkdtemp fills in the template in place, so dir holds the real name for g_root and TAVIX_ROOT
    // below.
    if (mkdtemp(dir) == nullptr) abort();
    g_root = dir;
    mkdir((g_root + "/var").c_str(), 0755);
    mkdir((g_root + "/var/hwconfig").c_str(), 0755);
    setenv("TAVIX_ROOT", dir, 1);
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(g_root, ignored);
    });
    InitializeLog("fuzz", nullptr);  // messages go to a socket nobody reads
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Put("/var/hwconfig/oxlogd.cfg", data, size);
    Put("/var/hwconfig/oxtime.cfg", data, size);
    Put("/var/hwconfig/alerts", data, size);

    OxLogConfig log;
    ReadOxLogConfig(&log);
    MustBeTerminated(log.syslogHost, sizeof log.syslogHost);
    MustBeTerminated(log.snmpHost, sizeof log.snmpHost);
    MustBeTerminated(log.snmpCommunity, sizeof log.snmpCommunity);
    OxTimeConfig time;
    ReadOxTimeConfig(&time);
    MustBeTerminated(time.tz, sizeof time.tz);
    // Checks both entries whatever sourceCount says.
    for (const auto& source : time.ntp) MustBeTerminated(source.host, sizeof source.host);

    EnumerateAlerts(nullptr, [](void*, const AlertEntry* e) {
        MustBeTerminated(e->message, sizeof e->message);
        // Nonzero continues the walk to later alerts.
        return 1;
    });
    AlertEntry found;
    FindAlert(1, &found);
    // The changing calls come last, so the walk and the lookup above see the input's own bytes.
    ClearAlert(2);
    WriteAlert(ALERT_SEV_INFO, "fuzz");
    return 0;
}
