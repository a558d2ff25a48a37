// The saved-object stores used by several programs at once, and after a
// program died in the middle of a save: concurrent saves of new objects
// each keep their record, a failed first save leaves nothing behind, and
// the temporary files of an interrupted rewrite are removed at the next
// start (the real sprockd) or first use of the store.
#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "child_process.h"
#include "log_sink.h"
#include "saved_objects.h"
#include "sprockd_process.h"
#include "switchboard_process.h"
#include "tavix.h"

namespace {

using namespace std::chrono_literals;
using tavixtest::Child;

// One store, reached through its exported functions.
struct Store {
    const char* name;
    const char* directory;  // appliance path
    int perProcess;         // new objects each of the concurrent savers adds
    // Saves a new object of that name; its id, or 0 when the save failed.
    std::function<uint32_t(const std::string&)> saveNew;
    // Saves an object under an id that no file has yet.
    std::function<bool(uint32_t, const std::string&)> saveAs;
    std::function<bool(uint32_t, std::string&)> load;  // the name of the record of id
};

std::vector<Store> Stores() {
    return {
        {"filters", "/var/hwconfig/filters", 10,
         [](const std::string& n) {
             TapFilter f = tavixtest::MakeFilter(n.c_str(), "tcp");
             return SaveTapFilter(&f, nullptr) == 1 ? f.id : 0u;
         },
         [](uint32_t id, const std::string& n) {
             TapFilter f = tavixtest::MakeFilter(n.c_str(), "tcp");
             f.id = id;
             return SaveTapFilter(&f, nullptr) == 1;
         },
         [](uint32_t id, std::string& n) {
             TapFilter f;
             if (LoadTapFilter(id, &f, nullptr) != 1) return false;
             n = f.name;
             return true;
         }},
        {"rules", "/var/hwconfig/rules", 10,
         [](const std::string& n) {
             TapRule r = tavixtest::MakeRule(n.c_str(), "udp");
             return SaveTapRule(&r, nullptr) == 1 ? r.id : 0u;
         },
         [](uint32_t id, const std::string& n) {
             TapRule r = tavixtest::MakeRule(n.c_str(), "udp");
             r.id = id;
             return SaveTapRule(&r, nullptr) == 1;
         },
         [](uint32_t id, std::string& n) {
             TapRule r;
             if (LoadTapRule(id, &r, nullptr) != 1) return false;
             n = r.name;
             return true;
         }},
        {"layouts", "/var/hwconfig/layouts", TAP_MAX_LAYOUTS / 8,
         [](const std::string& n) {
             TapLayout l = tavixtest::MakeLayout(n.c_str());
             return SaveTapLayout(&l) == 1 ? l.id : 0u;
         },
         [](uint32_t id, const std::string& n) {
             TapLayout l = tavixtest::MakeLayout(n.c_str());
             l.id = id;
             return SaveTapLayout(&l) == 1;
         },
         [](uint32_t id, std::string& n) {
             TapLayout l;
             if (LoadTapLayout(id, &l, nullptr) != 1) return false;
             n = l.name;
             return true;
         }},
    };
}

// Every entry of a directory but "." and "..".
std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.emplace_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

class StoresEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = tavixtest::MakeIpcFreeRoot();  // the daemon runs in some of them
        tavixtest::MakeStoreDirs(*root_);
        sink_ = std::make_unique<tavixtest::LogSink>();
        ASSERT_EQ(InitializeLog("stores_e2e", nullptr), 1);
    }

    std::unique_ptr<tavixtest::TempRoot> root_;
    std::unique_ptr<tavixtest::LogSink> sink_;
};

TEST_F(StoresEndToEnd, ConcurrentSavesOfNewObjectsEachKeepTheirRecord) {
    constexpr int kSavers = 8;
    for (const Store& store : Stores()) {
        SCOPED_TRACE(store.name);
        int go[2];
        ASSERT_EQ(pipe(go), 0);
        std::vector<std::unique_ptr<Child>> savers;
        for (int p = 0; p < kSavers; ++p) {
            savers.push_back(std::make_unique<Child>([&, p] {
                close(go[1]);
                char c;
                ASSERT_EQ(read(go[0], &c, 1), 0);  // all start when the pipe closes
                for (int i = 0; i < store.perProcess; ++i) {
                    const std::string name = "p" + std::to_string(p) + "n" + std::to_string(i);
                    EXPECT_NE(store.saveNew(name), 0u) << name;
                }
            }));
        }
        close(go[0]);
        close(go[1]);
        for (auto& s : savers) EXPECT_EQ(s->wait(), 0);

        // Each save that reported success kept its record, under an id of its own.
        std::set<std::string> names;
        for (const std::string& entry : Entries(root_->path(store.directory))) {
            std::string name;
            uint32_t id = static_cast<uint32_t>(std::stoul(entry));
            ASSERT_TRUE(store.load(id, name)) << entry;
            names.insert(name);
        }
        EXPECT_EQ(names.size(), static_cast<size_t>(kSavers * store.perProcess));
    }
}

TEST_F(StoresEndToEnd, AFailedFirstSaveLeavesNoFileAndTakesNoId) {
    for (const Store& store : Stores()) {
        SCOPED_TRACE(store.name);
        const std::string dir = root_->path(store.directory);
        // A full disk, as the saver sees it: no file may grow.
        auto saveOnAFullDisk = [&] {
            signal(SIGXFSZ, SIG_IGN);
            rlimit limit{0, 0};
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
            EXPECT_EQ(store.saveNew("first"), 0u);
            EXPECT_FALSE(store.saveAs(7, "seventh"));
        };
        EXPECT_EQ(tavixtest::RunInChild(saveOnAFullDisk), 0);
        EXPECT_EQ(Entries(dir), std::vector<std::string>{});
        EXPECT_EQ(store.saveNew("first"), 1u) << "the failed save took no id";
    }
}

TEST_F(StoresEndToEnd, StaleTemporaryFilesOfAnInterruptedRewriteAreRemoved) {
    struct Case {
        const char* path;
        bool old;
        bool removed;
        bool empty = false;  // a record file claimed by a save that never wrote it
    } cases[] = {
        {"/var/hwconfig/layouts/.__active.Ab12Cd", true, true},
        {"/var/hwconfig/layouts/.__pending.xyZ789", true, true},
        {"/var/hwconfig/layouts/.3.QWErty", true, true},
        {"/var/hwconfig/layouts/.4.fresh1", false, false},   // a rewrite that may be under way
        {"/var/hwconfig/layouts/.notes", true, false},       // a name no rewrite makes
        {"/var/hwconfig/layouts/.x.Ab12Cd", true, false},
        {"/var/hwconfig/filters/.2.abcdef", true, true},
        {"/var/hwconfig/filters/.__active.Ab12Cd", true, false},  // images live among layouts only
        {"/var/hwconfig/rules/.11.ZZZZZZ", true, true},
        {"/var/hwconfig/filters/7", true, true, true},
        {"/var/hwconfig/rules/3", true, true, true},
        {"/var/hwconfig/layouts/5", true, true, true},
        {"/var/hwconfig/filters/8", false, false, true},  // a save that may be under way
    };
    const time_t hourAgo = time(nullptr) - 3600;
    for (const Case& c : cases) {
        root_->writeFile(c.path, c.empty ? "" : "partial");
        if (c.old) {
            timespec times[2] = {{hourAgo, 0}, {hourAgo, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, root_->path(c.path).c_str(), times, 0), 0);
        }
    }
    // The daemon's start looks at the layouts; any program's first use of a
    // store looks at that store.
    tavixtest::SwitchboardProcess board(SWITCHBOARD_PROGRAM);
    {
        tavixtest::SprockdProcess daemon(SPROCKD_PROGRAM, *root_);
        ASSERT_TRUE(daemon.waitListening()) << daemon.standardError();
        EXPECT_EQ(daemon.stop(SIGTERM), 0);
    }
    tavixtest::RemoveDaemonIpc();
    auto useTheStores = [] {
        TapFilterList filters;
        TapRuleList rules;
        EXPECT_EQ(LoadTapFilterList(&filters), 1);
        EXPECT_EQ(LoadTapRuleList(&rules), 1);
        OutputLog(LOG_SEV_INFO, LOG_CAT_NONE, "stores listed");
    };
    EXPECT_EQ(tavixtest::RunInChild(useTheStores), 0);
    for (const Case& c : cases) EXPECT_EQ(root_->exists(c.path), !c.removed) << c.path;
    // Every line of the first listing has arrived (the fresh empty record
    // it read logs an error) before the sink is cleared for the second.
    ASSERT_TRUE(sink_->waitForText("stores listed"));
    EXPECT_TRUE(sink_->contains("Removed empty record file '" + root_->path("/var/hwconfig/filters") + "/7'"));

    // The next listing (a fresh process) reads no old empty record; the one
    // a save may still be writing is left alone and read.
    unlink(root_->path("/var/hwconfig/filters/8").c_str());
    sink_->clear();
    EXPECT_EQ(tavixtest::RunInChild(useTheStores), 0);
    ASSERT_TRUE(sink_->waitForText("stores listed"));
    EXPECT_FALSE(sink_->contains("Error reading header"));
}

}  // namespace
