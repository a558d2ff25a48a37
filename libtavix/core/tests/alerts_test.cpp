// Alerts store: appending, ids and their wrap, clearing, compaction, locking.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "child_process.h"
#include "core/alerts.h"
#include "core/lockedfile.h"
#include "tavix.h"
#include "temp_root.h"

namespace {

using tavixtest::TempRoot;

// Exercises the alert store through its exported functions on a file below a temporary root,
// checking both what a walk delivers and the bytes on disk. Tests either let WriteAlert build the
// file or lay one down by hand from Header and Entry, then read it back through Live, Ids and
// Sequence. The number in the file header drives the ids: a write raises it by one and derives the
// new entry's id from it. The last tests cover locking, within one process and between processes.
constexpr const char kPath[] = "/var/hwconfig/alerts";

// Owns its text, so entries gathered in one walk can be compared with those of a later one.
// Equality covers time and flags too, which lets a test prove that compaction left an entry
// unchanged.
struct Alert {
    uint64_t timeMs;
    uint32_t id;
    uint16_t flags;
    std::string message;
    bool operator==(const Alert&) const = default;
};

// The result of the walk is dropped, so a damaged file yields the entries before the damage; tests
// that care about the result call EnumerateAlerts themselves.
std::vector<Alert> Live() {
    std::vector<Alert> out;
    EnumerateAlerts(&out, [](void* user, const AlertEntry* e) {
        static_cast<std::vector<Alert>*>(user)->push_back({e->timeMs, e->id, e->flags, e->message});
        return 1;
    });
    return out;
}

std::vector<uint32_t> Ids(const std::vector<Alert>& alerts) {
    std::vector<uint32_t> ids;
    for (const auto& a : alerts) ids.push_back(a.id);
    return ids;
}

// sequence is the last number given out, not the next: after Header(3) the next write gets id 4.
std::string Header(uint32_t sequence) {
    AlertsFileHeader h{1, 0, sequence};
    return std::string(reinterpret_cast<const char*>(&h), sizeof h);
}

// One entry as it lies on disk; message holds its NUL when the test wants one.
std::string Entry(uint32_t id, uint16_t flags, const std::string& message) {
    // The length inside flags is not checked against message, so a test can build an entry that
    // claims more bytes than follow it.
    tavix::AlertHead head{1000, id, flags, 0};
    return std::string(reinterpret_cast<const char*>(&head), sizeof head) + message;
}

// Severity takes the low three bits and the length, terminating NUL included, the bits above. A
// length of 23 adds 23 << 3 = 184 to the severity.
uint16_t Flags(uint32_t severity, size_t length) { return static_cast<uint16_t>(severity | (length << 3)); }

// Needs a file holding at least the complete 8-byte header.
uint32_t Sequence(const TempRoot& root) {
    std::string file = root.readFile(kPath);
    AlertsFileHeader h{};
    std::memcpy(&h, file.data(), sizeof h);
    return h.sequence;
}

TEST(Alerts, AppendedEntriesHaveTheFileLayout) {
    TempRoot root;
    uint64_t before = GetTimeMs();
    ASSERT_EQ(WriteAlert(ALERT_SEV_WARNING, "Port %d dropped packets", 7), 1);
    ASSERT_EQ(WriteAlert(ALERT_SEV_ERROR, "%s", std::string(300, 'm').c_str()), 1);
    std::string file = root.readFile(kPath);
    // The header, then a 16-byte head before each text. "Port 7 dropped packets" is 22 characters
    // plus its NUL; the 300 characters are cut to 255 plus a NUL.
    ASSERT_EQ(file.size(), 8u + 16 + 23 + 16 + 256);
    EXPECT_EQ(file.substr(0, 8), Header(2));
    tavix::AlertHead head;
    std::memcpy(&head, file.data() + 8, sizeof head);
    EXPECT_GE(head.timeMs, before);
    EXPECT_EQ(head.id, 1u);
    EXPECT_EQ(head.flags, Flags(ALERT_SEV_WARNING, 23));
    EXPECT_EQ(head.reserved, 0);
    EXPECT_EQ(file.substr(24, 23), std::string("Port 7 dropped packets\0", 23));
    auto alerts = Live();
    ASSERT_EQ(alerts.size(), 2u);
    EXPECT_EQ(alerts[1].id, 2u);
    EXPECT_EQ(alerts[1].flags, Flags(ALERT_SEV_ERROR, 256));
    EXPECT_EQ(alerts[1].message, std::string(255, 'm'));
}

TEST(Alerts, IdsWrapAfter65534) {
    TempRoot root;
    root.writeFile(kPath, Header(65533));
    for (int i = 0; i < 3; ++i) ASSERT_EQ(WriteAlert(ALERT_SEV_INFO, "a%d", i), 1);
    // The id is the sequence modulo 65535: 65534 stays, 65535 gives 0 and 65536 gives 1. The
    // stored sequence itself does not wrap here.
    EXPECT_EQ(Ids(Live()), (std::vector<uint32_t>{65534, 0, 1}));
    EXPECT_EQ(Sequence(root), 65536u);
    ASSERT_EQ(ClearAllAlerts(), 1);
    // Clearing everything also resets the sequence, so numbering starts at 1 again.
    EXPECT_EQ(root.readFile(kPath), Header(0));
    ASSERT_EQ(WriteAlert(ALERT_SEV_INFO, "fresh"), 1);
    EXPECT_EQ(Ids(Live()), std::vector<uint32_t>{1});
}

TEST(Alerts, ClearedAlertsVanishAtOnceAndAreSqueezedOutByTheNextWrite) {
    TempRoot root;
    for (int i = 1; i <= 6; ++i) ASSERT_EQ(WriteAlert(ALERT_SEV_INFO, "alert number %d", i), 1);
    auto all = Live();
    size_t sizeBefore = root.readFile(kPath).size();
    uint32_t ids[] = {2, 5, 999};  // far apart, and one that matches nothing
    ASSERT_EQ(ClearAlerts(3, ids), 1);
    EXPECT_EQ(Ids(Live()), (std::vector<uint32_t>{1, 3, 4, 6}));
    AlertEntry found;
    EXPECT_EQ(FindAlert(5, &found), 0);
    ASSERT_EQ(FindAlert(4, &found), 1);
    EXPECT_STREQ(found.message, "alert number 4");
    EXPECT_EQ(root.readFile(kPath).size(), sizeBefore);  // only marked so far

    ASSERT_EQ(WriteAlert(ALERT_SEV_ERROR, "seventh"), 1);
    auto after = Live();
    ASSERT_EQ(after.size(), 5u);
    std::vector<Alert> kept = {all[0], all[2], all[3], all[5]};
    EXPECT_EQ(std::vector<Alert>(after.begin(), after.begin() + 4), kept);  // unchanged, time included
    // Clearing single alerts does not rewind the sequence, so the new entry follows 6 even though
    // ids 2 and 5 are free.
    EXPECT_EQ(after[4].id, 7u);
    std::string file = root.readFile(kPath);
    // Each kept text is 14 characters plus a NUL, and "seventh" takes 8 bytes: 156 in all, against
    // 194 before the two cleared entries were dropped.
    EXPECT_EQ(file.size(), 8u + 4 * (16 + 15) + 16 + 8);
    EXPECT_EQ(file.find("alert number 2"), std::string::npos);
}

TEST(Alerts, ClearAlertClearsOnlyTheFirstOfTwoSharingAnId) {
    TempRoot root;
    ASSERT_EQ(WriteAlert(ALERT_SEV_INFO, "older"), 1);
    std::string file = root.readFile(kPath);
    // The next sequence is 65536, which wraps to id 1 while the older entry with that id is still
    // live.
    root.writeFile(kPath, Header(65535) + file.substr(8));  // the next id is 1 again
    ASSERT_EQ(WriteAlert(ALERT_SEV_INFO, "newer"), 1);
    ASSERT_EQ(Ids(Live()), (std::vector<uint32_t>{1, 1}));
    ASSERT_EQ(ClearAlert(1), 1);
    AlertEntry found;
    ASSERT_EQ(FindAlert(1, &found), 1);
    EXPECT_STREQ(found.message, "newer");
    ASSERT_EQ(ClearAlert(1), 1);  // now the second one
    EXPECT_EQ(Live().size(), 0u);
    EXPECT_EQ(ClearAlert(42), 1);  // walked, nothing matched
}

TEST(Alerts, MissingEmptyAndDamagedFiles) {
    TempRoot root;
    int calls = 0;
    auto count = [](void* user, const AlertEntry*) { return ++*static_cast<int*>(user); };
    EXPECT_EQ(EnumerateAlerts(&calls, count), 0);  // missing
    EXPECT_EQ(calls, 0);
    AlertEntry found;
    EXPECT_EQ(FindAlert(1, &found), 0);
    EXPECT_EQ(ClearAlert(1), 0);  // creates an empty file: no complete header
    EXPECT_EQ(EnumerateAlerts(&calls, count), 0);
    ASSERT_EQ(WriteAlert(ALERT_SEV_INFO, "into an empty file"), 1);
    EXPECT_EQ(Ids(Live()), std::vector<uint32_t>{1});

    // An entry of length 0 is delivered with an empty, terminated text; one
    // whose length is above 256 ends the walk with 0 after the entries before.
    root.writeFile(kPath, Header(3) + Entry(1, Flags(0, 0), "") + Entry(2, Flags(1, 3), std::string("ok\0", 3)) +
                              Entry(3, Flags(0, 300), std::string(300, 'd')));
    std::vector<Alert> seen;
    EXPECT_EQ(EnumerateAlerts(&seen,
                              [](void* user, const AlertEntry* e) {
                                  // strnlen returns the full size when it finds no NUL, so a
                                  // smaller result proves that the text is terminated inside its
                                  // array.
                                  EXPECT_LT(strnlen(e->message, sizeof e->message), sizeof e->message);
                                  static_cast<std::vector<Alert>*>(user)->push_back(
                                      {e->timeMs, e->id, e->flags, e->message});
                                  return 1;
                              }),
              0);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].message, "");
    EXPECT_EQ(seen[1].message, "ok");
    // The next write cuts the damaged tail off, so its alert can be seen.
    ASSERT_EQ(WriteAlert(ALERT_SEV_INFO, "after damage"), 1);
    // The new id comes from the header's sequence, 3, and not from the last intact entry, which
    // would have given 3 again.
    EXPECT_EQ(Ids(Live()), (std::vector<uint32_t>{1, 2, 4}));
    // A message cut short by the end of the file is damage as well.
    std::string file = root.readFile(kPath);
    // The head promises 20 bytes but only 5 follow. Its id of 5 does not count: the header still
    // says 4, so the next write takes 5 itself.
    root.writeFile(kPath, file + Entry(5, Flags(0, 20), "short"));
    EXPECT_EQ(EnumerateAlerts(&calls, count), 0);
    ASSERT_EQ(WriteAlert(ALERT_SEV_INFO, "again"), 1);
    EXPECT_EQ(Ids(Live()), (std::vector<uint32_t>{1, 2, 4, 5}));
}

TEST(Alerts, TheHookRunsAfterEachWrittenAlertWhileTheFileIsLocked) {
    TempRoot root;
    struct Seen {
        int calls = 0;
        bool locked = false;
        std::string path;
    } seen;
    seen.path = root.path(kPath);
    SetOnNewAlertCallback(&seen, [](void* context) {
        auto* s = static_cast<Seen*>(context);
        ++s->calls;
        // Another open file description cannot take the lock now.
        tavix::UniqueFd fd(open(s->path.c_str(), O_RDONLY));
        // Zeroed start and length cover the whole file, and an open file description lock requires
        // l_pid to be 0.
        struct flock fl {};
        fl.l_type = F_RDLCK;
        fl.l_whence = SEEK_SET;
        // Only a write lock refuses a read lock, so EAGAIN shows that the writer holds the file
        // exclusively. Any other error leaves locked false and fails the test.
        s->locked = fcntl(fd.get(), F_OFD_SETLK, &fl) != 0 && errno == EAGAIN;
    });
    ASSERT_EQ(WriteAlert(ALERT_SEV_INFO, "one"), 1);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_TRUE(seen.locked);
    // The registered context points at a local of this test, so the hook must be removed before
    // seen goes out of scope.
    SetOnNewAlertCallback(nullptr, nullptr);
    ASSERT_EQ(WriteAlert(ALERT_SEV_INFO, "two"), 1);
    EXPECT_EQ(seen.calls, 1);
}

TEST(Alerts, TwoProcessesAppendingAtOnceLoseNothing) {
    TempRoot root;
    constexpr int kEach = 150;
    auto writer = [](char name) {
        // The name is captured by value because the closure outlives the call that made it.
        return [name] {
            for (int i = 0; i < kEach; ++i) ASSERT_EQ(WriteAlert(ALERT_SEV_INFO, "%c %d", name, i), 1);
        };
    };
    tavixtest::Child a(writer('a'));
    tavixtest::Child b(writer('b'));
    EXPECT_EQ(a.wait(), 0);
    EXPECT_EQ(b.wait(), 0);
    auto alerts = Live();
    ASSERT_EQ(alerts.size(), 2u * kEach);
    EXPECT_EQ(Sequence(root), 2u * kEach);
    // The writers may interleave freely, but each one's own messages must appear in counting
    // order, so each has its own counter.
    int next[2] = {0, 0};
    for (size_t i = 0; i < alerts.size(); ++i) {
        EXPECT_EQ(alerts[i].id, i + 1);
        char name = alerts[i].message[0];
        int& expected = next[name == 'b'];
        EXPECT_EQ(alerts[i].message, std::string(1, name) + " " + std::to_string(expected));
        ++expected;
    }
}

TEST(Alerts, AWriterThatWaitedWhileTheFileWasReplacedWritesIntoTheNewFile) {
    TempRoot root;
    ASSERT_EQ(WriteAlert(ALERT_SEV_INFO, "before"), 1);
    std::string path = root.path(kPath);
    tavix::UniqueFd held = tavix::OpenLocked(path.c_str(), O_RDWR, tavix::LockKind::Exclusive);
    ASSERT_TRUE(held.valid());
    tavixtest::Child child([&] {
        // The child inherits the descriptor and with it a share of the parent's lock. Unless it
        // closes its copy, the lock would outlast the parent's release and the child would wait on
        // itself.
        held.reset();
        EXPECT_EQ(WriteAlert(ALERT_SEV_INFO, "waited"), 1);
    });
    // The replacement must come only once the child is blocked on the old file; earlier, the child
    // could simply open the new one and the case would go untested.
    ASSERT_TRUE(tavixtest::WaitUntil([&] { return tavixtest::HasLockWaiter(path); }));
    std::string fresh = Header(0);
    ASSERT_TRUE(tavix::ReplaceLockedFile(held.get(), path.c_str(), std::span<const char>(fresh)));
    held.reset();
    EXPECT_EQ(child.wait(), 0);
    auto alerts = Live();
    // "before" went with the old file. Had the child written there after getting its lock, this
    // walk of the new file would find nothing.
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].id, 1u);
    EXPECT_EQ(alerts[0].message, "waited");
}

}  // namespace
