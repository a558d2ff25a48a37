// store_fixture.h - a fresh root with the three store directories and a log
// sink, for the tests of the stores of saved objects.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "file_size_limit.h"
#include "log_sink.h"
#include "saved_objects.h"
#include "tavix.h"
#include "temp_root.h"

namespace storetest {

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        tavixtest::MakeStoreDirs(root);
        InitializeLog("store_test", nullptr);
    }

    static std::string FilePath(const char* store, uint32_t id) {
        return std::string("/var/hwconfig/") + store + "/" + std::to_string(id);
    }
    // The inode of a saved file: a rewrite replaces the file, so a changed
    // inode tells that the store wrote it.
    ino_t Inode(const char* store, uint32_t id) const {
        struct stat st;
        return stat(root.path(FilePath(store, id)).c_str(), &st) == 0 ? st.st_ino : 0;
    }
    // From here on to the end of the case no file of this process may grow
    // past a few bytes: every save fails once its content is written, as on
    // a full disk.
    void FailEverySave() {
        fullDisk_.emplace(8);
        ASSERT_TRUE(fullDisk_->set());
    }

    uint32_t SaveFilter(const char* name, const char* expression) {
        TapFilter f = tavixtest::MakeFilter(name, expression);
        EXPECT_EQ(SaveTapFilter(&f, nullptr), 1) << name;
        return f.id;
    }
    uint32_t SaveRule(const char* name, const char* expression) {
        TapRule r = tavixtest::MakeRule(name, expression);
        EXPECT_EQ(SaveTapRule(&r, nullptr), 1) << name;
        return r.id;
    }
    std::string FilterExpression(uint32_t id) {
        TapFilter f;
        return LoadTapFilter(id, &f, nullptr) ? f.expression : "<missing>";
    }
    std::string RuleExpression(uint32_t id) {
        TapRule r;
        return LoadTapRule(id, &r, nullptr) ? r.expression : "<missing>";
    }

    // The live alerts, oldest first, as (severity, message).
    static std::vector<std::pair<int, std::string>> Alerts() {
        std::vector<std::pair<int, std::string>> out;
        EnumerateAlerts(&out, [](void* v, const AlertEntry* e) {
            static_cast<std::vector<std::pair<int, std::string>>*>(v)->emplace_back(
                e->flags & ALERT_FLAG_SEVERITY_MASK, e->message);
            return 1;
        });
        return out;
    }
    using AlertList = std::vector<std::pair<int, std::string>>;

    tavixtest::TempRoot root;
    tavixtest::LogSink log;
    std::optional<tavixtest::ScopedFileSizeLimit> fullDisk_;  // set by FailEverySave
};

}  // namespace storetest
