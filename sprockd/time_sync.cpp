// time_sync.cpp - the time-sync thread, the time settings and request 6.
#include "time_sync.h"

#include <arpa/inet.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "daemon_signals.h"
#include "hw_platform.h"
#include "spi_link.h"
#include "spi_link_internal.h"
#include "texts.h"

// StartTimeSyncThread clears this and StopTimeSyncThread sets it. The thread looks at it between
// waits for a pulse, so a stop can take up to one wait to be noticed.
std::atomic<uint32_t> g_bTimeThreadShutdown{0};

namespace {

constexpr int64_t kNsPerSecond = 1000000000;

// The running sync thread, if any; only the main thread starts and stops it.
pthread_t g_ThreadId;
// True from a successful pthread_create until the join. It says that a thread is still to be
// joined, even if its loop has already ended after a pin error.
bool g_bTimeThreadRunning = false;

// Subtracts the low 32 bits modulo 2^32 and reads the result as signed, which is right while the
// true difference fits an int32_t, about 2.1 s either way. Host 4294967300 and value 4294967290
// have low words 4 and 4294967290, and the result is 10.
int32_t LowDifference(int64_t host, uint64_t value) {
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(host)) - static_cast<uint32_t>(value));
}

// With these sources the host clock is set from the MCU's time; with the others TimeSyncStep
// corrects the MCU from the host.
bool FollowsMcu(uint8_t source) { return source == OXTIME_SOURCE_NONE || source == OXTIME_SOURCE_GPS; }

}  // namespace

// Zero doubles as "no usable host time": TimeSyncStep tests for it, and TakePulse uses it when the
// clock cannot be read.
int64_t HostNsSince2000(const timespec &realtime) {
    if (realtime.tv_sec <= kTimeEpoch2000) return 0;
    return (static_cast<int64_t>(realtime.tv_sec) - kTimeEpoch2000) * kNsPerSecond + realtime.tv_nsec;
}

// The inverse of HostNsSince2000 for times past that epoch: 1500000000 ns gives the epoch plus 1 s
// and 500000000 ns.
timespec RealtimeOfNsSince2000(uint64_t ns) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / kNsPerSecond + kTimeEpoch2000);
    ts.tv_nsec = static_cast<long>(ns % kNsPerSecond);
    return ts;
}

// Decides what one pulse calls for, changing just state and fields. Setting a clock or waking the
// SPI thread is left to TakePulse, which acts on the returned value.
TimeSyncAction TimeSyncStep(TimeSyncState &state, uint8_t source, int64_t host, TimeSyncFields &fields) {
    // Skipped pulses leave the flags alone, so a report that arrived meanwhile is still marked as
    // received afterwards.
    if (state.startupSkip > 0) {
        --state.startupSkip;
        return TimeSyncAction::Skipped;
    }
    const bool fresh = (fields.flags & SPI_TIME_RECEIVED) != 0;
    // Positive when the host is ahead. It means something only with a fresh report, which both
    // branches check before using it.
    const int64_t difference = host - static_cast<int64_t>(fields.value);
    if (FollowsMcu(source)) {
        // Restarting the count here means that a later change to a source led by the host begins
        // with a full set of samples.
        state.countdown = kTimeSamples;
        if (!fresh) return TimeSyncAction::Waiting;
        fields.flags &= static_cast<uint8_t>(~SPI_TIME_RECEIVED);
        // A host time of 0 forces the step whatever the difference. A difference of exactly the
        // threshold still counts as following.
        if (host == 0 || difference > kHostStepThresholdNs || difference < -kHostStepThresholdNs)
            return TimeSyncAction::SetHostClock;
        return TimeSyncAction::Followed;
    }
    // A pulse without a fresh report does not count down, so a set may span more pulses than it
    // has samples.
    if (host == 0 || !fresh) return TimeSyncAction::Waiting;
    // The count drops before it is used as an index, so slots fill from the top down. With a set
    // of four, counts 3, 2 and 1 fill those slots and the fourth report goes on below to slot 0.
    if (--state.countdown != 0) {
        state.samples[state.countdown] = LowDifference(host, fields.value);
        fields.flags &= static_cast<uint8_t>(~SPI_TIME_RECEIVED);
        return TimeSyncAction::Sampled;
    }
    state.countdown = kTimeSamples;
    // The size of the error is judged on the last report of the set alone; a large one discards
    // the samples in favour of an absolute time.
    if (difference > kMcuStepThresholdNs || difference < -kMcuStepThresholdNs) {
        // The report stays marked: the next pulse compares with the time sent.
        fields.value = static_cast<uint64_t>(host + kMcuStepThresholdNs);
        fields.flags |= SPI_TIME_SEND_ABSOLUTE;
        return TimeSyncAction::SendAbsolute;
    }
    state.samples[0] = LowDifference(host, fields.value);
    // The sum is 64 bits wide because a few int32_t samples near their limit would overflow 32
    // bits; their average fits again.
    int64_t sum = 0;
    for (int32_t sample : state.samples) sum += sample;
    fields.offset = static_cast<int32_t>(sum / kTimeSamples);
    fields.flags |= SPI_TIME_SEND_OFFSET;
    fields.flags &= static_cast<uint8_t>(~SPI_TIME_RECEIVED);
    return TimeSyncAction::SendOffset;
}

/* ---- the thread ---- */

int OpenPpsPin() { return OpenInterruptLine(hw::kPpsPath, "WS_PPS"); }

namespace {

// One pulse: the host clock is read first, the link's fields are held only
// for the step, and the host clock is set or the SPI thread woken after.
void TakePulse(SpiLink *link, TimeSyncState &state) {
    timespec now{};
    const int64_t host = hw::ClockGetTime(CLOCK_REALTIME, &now) == 0 ? HostNsSince2000(now) : 0;
    TimeSyncFields fields;
    TimeSyncAction action;
    {
        // Copying in, stepping and writing back happen under one hold of the lock. If it were
        // released in between, a flag set by another thread would be overwritten by the older
        // copy.
        SpiQueueLock lock(link);
        fields = TimeSyncFields{link->timeFlags, link->timeOffset, link->timeValue};
        action = TimeSyncStep(state, g_bTimeSource.load(), host, fields);
        link->timeFlags = fields.flags;
        link->timeOffset = fields.offset;
        link->timeValue = fields.value;
    }
    if (action == TimeSyncAction::SetHostClock) {
        // Works on the local copy, since the link's value may change once the lock is released.
        const timespec target = RealtimeOfNsSince2000(fields.value);
        if (hw::ClockSetRealtime(&target) != 0) {
            int e = errno;
            OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, SPROCKD_MSG_HOST_CLOCK, e, std::strerror(e));
        }
    } else if (action == TimeSyncAction::SendAbsolute || action == TimeSyncAction::SendOffset) {
        // The MCU takes an absolute time at its next pulse: it must not wait
        // for the link's idle time-out.
        sem_post(&link->wakeSem);
    }
}

}  // namespace

// The argument is the SpiLink given to StartTimeSyncThread, which must stay alive until
// StopTimeSyncThread has joined the thread.
void *TimeSyncThread(void *arg) {
    SpiLink *link = static_cast<SpiLink *>(arg);
    const int pps = OpenPpsPin();
    if (pps < 0) return nullptr;
    if (hw::SetRealtimePriority() != 0) {
        int e = errno;
        OutputLogU(LOG_SEV_WARN, LOG_CAT_NONE, SPROCKD_MSG_TIME_PRIORITY, e, std::strerror(e));
    }
    // Local to the thread, so each start begins again with the initial skip and an unused sample
    // set.
    TimeSyncState state;
    while (!g_bSprockShutdown.load() && !g_bTimeThreadShutdown.load()) {
        const int edge = hw::GpioWaitEdge(pps, kPpsWaitMs);
        // A time-out is normal when no pulse comes; going round again is what lets the shutdown
        // flags be seen.
        if (edge == 0) continue;
        if (edge < 0) {
            int e = errno;
            OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, SPROCKD_MSG_PPS_READ, e, std::strerror(e));
            // Leaves the loop rather than returning, so that the pin is still closed.
            break;
        }
        TakePulse(link, state);
    }
    hw::GpioClose(pps);
    return nullptr;
}

// Returns 1 if the thread was started or had been started before, and 0 if it could not be
// created.
int StartTimeSyncThread(SpiLink *link) {
    if (g_bTimeThreadRunning) return 1;
    // Must come before pthread_create: a 1 left by an earlier stop would end the new thread at
    // once.
    g_bTimeThreadShutdown.store(0);
    ShutdownSignalsBlocked blocked;  // SIGINT and SIGTERM stay with the main thread
    if (pthread_create(&g_ThreadId, nullptr, TimeSyncThread, link) != 0) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, SPROCKD_MSG_NO_TIME_THREAD);
        return 0;
    }
    g_bTimeThreadRunning = true;
    return 1;
}

// The flag is set before the join, which would otherwise wait on a loop that has no reason to end.
// A second call does nothing, as a thread may be joined only once.
void StopTimeSyncThread() {
    if (!g_bTimeThreadRunning) return;
    g_bTimeThreadShutdown.store(1);
    pthread_join(g_ThreadId, nullptr);
    g_bTimeThreadRunning = false;
}

/* ---- settings ---- */

namespace {

// Runs "<script> <argument>" through the shell and waits; the status is not
// looked at. The script's path lies under the root prefix, so it is quoted.
void RunInitScript(const char *script, const char *argument) {
    const std::string path = TavixRootedPath(script);
    // Within single quotes the shell takes everything literally except a single quote, which would
    // end the quoting early.
    if (path.empty() || path.find('\'') != std::string::npos) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, SPROCKD_MSG_SCRIPT_REFUSED, script);
        return;
    }
    // For a rooted path /r/etc/init.d/S70ntpd.sh and "stop" the command is
    // '/r/etc/init.d/S70ntpd.sh' stop. The argument is not quoted, so pass plain words.
    const std::string command = "'" + path + "' " + argument;
    int status = std::system(command.c_str());
    (void)status;
}

void RemoveRooted(const char *appliancePath) {
    const std::string path = TavixRootedPath(appliancePath);
    // The result is ignored, so a file that does not exist is no error.
    if (!path.empty()) ::unlink(path.c_str());
}

bool IsHostLabel(const char *begin, size_t length) {
    // The length is tested first, so an empty label is refused without reading a character. "a-b"
    // passes, "-ab" and "ab-" do not.
    if (length == 0 || length > 63 || begin[0] == '-' || begin[length - 1] == '-') return false;
    for (size_t i = 0; i < length; ++i)
        if (!std::isalnum(static_cast<unsigned char>(begin[i])) && begin[i] != '-') return false;
    return true;
}

// Writes the lines that fill (file) into path; the file is replaced only when
// every line was written.
template <typename FillFn>
int WriteConfFile(const char *appliancePath, const char *openMessage, FillFn fill) {
    const std::string path = TavixRootedPath(appliancePath);
    BufferedFile file{};
    if (path.empty() || !OpenBufferedFile(&file, path.c_str(), BUFFERED_FILE_WRITE)) {
        // An empty path means that no open was tried, so errno would be stale and a fixed code is
        // reported instead.
        int e = path.empty() ? ENAMETOOLONG : errno;
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, openMessage, path.c_str(), e, std::strerror(e));
        return 0;
    }
    // Emptying the file first keeps the tail of a longer old text from surviving; fill is not
    // called if that fails.
    bool written = ResizeBufferedFile(&file, 0) == 1 && fill(file);
    // The close runs after a failed write too, to release the file, and its second argument says
    // whether to keep the result. Success needs both steps.
    return CloseBufferedFile(&file, written ? 1 : 0) == 1 && written ? 1 : 0;
}

// Limits the stored count to the array's size, so the loops cannot run past settings->ntp.
int NtpEntries(const OxTimeConfig *settings) {
    return settings->sourceCount < OXTIME_MAX_NTP_SOURCES ? settings->sourceCount : OXTIME_MAX_NTP_SOURCES;
}

}  // namespace

bool IsNtpHostText(const char *host) {
    const size_t length = strnlen(host, sizeof(OxTimeNtpSource::host));
    // A length equal to the array's size means that no terminator was found, and inet_pton needs
    // one.
    if (length == 0 || length == sizeof(OxTimeNtpSource::host)) return false;
    unsigned char address[16];
    if (inet_pton(AF_INET, host, address) == 1 || inet_pton(AF_INET6, host, address) == 1) return true;
    // A name: dot-separated labels, at most 253 characters, one final dot allowed.
    size_t end = host[length - 1] == '.' ? length - 1 : length;
    // A lone "." leaves end at 0 and is refused.
    if (end == 0 || end > 253) return false;
    size_t start = 0;
    // The <= makes an empty last label count. For "a.." end is 2: after "a" the start is 2, the
    // label there has length 0, and the name is refused. For "a." end is 1 and the loop stops
    // after "a".
    while (start <= end) {
        const char *dot = static_cast<const char *>(std::memchr(host + start, '.', end - start));
        size_t labelEnd = dot != nullptr ? static_cast<size_t>(dot - host) : end;
        if (!IsHostLabel(host + start, labelEnd - start)) return false;
        start = labelEnd + 1;
    }
    return true;
}

int WriteNtpdConf(const OxTimeConfig *settings) {
    return WriteConfFile(SPROCKD_NTPD_CONF_PATH, SPROCKD_MSG_NTPD_OPEN, [settings](BufferedFile &file) {
        for (int i = 0; i < NtpEntries(settings); ++i) {
            const OxTimeNtpSource &entry = settings->ntp[i];
            if (!WriteBufferedFileLine(&file, "%s %s\n", entry.type == 0 ? "server" : "servers", entry.host))
                return false;
        }
        return true;
    });
}

int WritePtpdConf() {
    return WriteConfFile(SPROCKD_PTPD_CONF_PATH, SPROCKD_MSG_PTPD_OPEN, [](BufferedFile &file) {
        return WriteBufferedFileLine(&file, "%s\n", SPROCKD_PTPD_ARGUMENTS) == 1;
    });
}

void ApplyTimeConfig(SpiLink *link) {
    OxTimeConfig settings{};
    if (!ReadOxTimeConfig(&settings)) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, SPROCKD_MSG_TIME_UNREADABLE);
        return;
    }
    // A host text goes into ntpd's configuration as it is: one that is not a
    // name or an address could add lines of its own.
    if (settings.source == OXTIME_SOURCE_NTP) {
        for (int i = 0; i < NtpEntries(&settings); ++i) {
            // Guarantees a terminator for the check and for the later %s, at the cost of the last
            // character of a text that fills the array.
            settings.ntp[i].host[sizeof settings.ntp[i].host - 1] = '\0';
            if (!IsNtpHostText(settings.ntp[i].host)) {
                OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, SPROCKD_MSG_NTP_HOST_REFUSED, i + 1);
                return;
            }
        }
    }
    // Both daemons are stopped and both files removed whatever the old source was, so two of them
    // do not steer the clock together.
    RunInitScript(SPROCKD_NTPD_SCRIPT, "stop");
    RemoveRooted(SPROCKD_NTPD_CONF_PATH);
    RunInitScript(SPROCKD_PTPD_SCRIPT, "stop");
    RemoveRooted(SPROCKD_PTPD_CONF_PATH);
    if (settings.source == OXTIME_SOURCE_NTP) {
        if (!WriteNtpdConf(&settings)) {
            OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, SPROCKD_MSG_NTPD_NOT_WRITTEN);
            return;
        }
        RunInitScript(SPROCKD_NTPD_SCRIPT, "start");
    } else if (settings.source == OXTIME_SOURCE_IEEE1588) {
        if (!WritePtpdConf()) {
            OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, SPROCKD_MSG_PTPD_NOT_WRITTEN);
            return;
        }
        RunInitScript(SPROCKD_PTPD_SCRIPT, "start");
    }
    // Stored only after the steps above succeed; the early returns leave the sync thread on the
    // previous source.
    g_bTimeSource.store(settings.source);
    if (link != nullptr) QueueTimeConfig(link, &settings);
}

// Unlike ApplyTimeConfig, this needs a link that is not null.
int SetManualTime(SpiLink *link, uint32_t seconds) {
    if (seconds <= kTimeEpoch2000) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, SPROCKD_MSG_TIME_BEFORE_2000);
        return 0;
    }
    {
        SpiQueueLock lock(link);
        // timeValue carries both reports and times to send. Without clearing this flag,
        // TimeSyncStep could take the manual time for a report from the MCU.
        link->timeFlags &= static_cast<uint8_t>(~SPI_TIME_RECEIVED);
        // Gives one second more than has passed since the epoch: kTimeEpoch2000 + 10 becomes 11 s.
        // The cast comes before the multiplication because 11000000000 does not fit in 32 bits.
        link->timeValue = static_cast<uint64_t>(seconds - (kTimeEpoch2000 - 1)) * static_cast<uint64_t>(kNsPerSecond);
        link->timeFlags |= SPI_TIME_SEND_ABSOLUTE;
    }
    // Posted after the lock is released, so the woken thread does not have to wait for this one.
    sem_post(&link->wakeSem);
    return 1;
}
