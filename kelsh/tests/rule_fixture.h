// rule_fixture.h - saved filters, rules and layouts in a temporary root and a
// session whose output and error streams are kept in memory, for the tests
// of the rule and filter arguments and printers.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kelsh.h"
#include "memory_stream.h"
#include "saved_objects.h"
#include "temp_root.h"

namespace kelshtest {

using MemoryStream = tavixtest::MemoryStream;

// Words of a command line as a handler gets them: writable, quotes kept.
class Words {
public:
    explicit Words(const std::vector<std::string>& words) {
        for (const auto& w : words) {
            storage_.emplace_back(w.begin(), w.end());
            storage_.back().push_back('\0');
        }
        for (auto& s : storage_) pointers_.push_back(s.data());
    }
    int argc() const { return static_cast<int>(pointers_.size()); }
    char** argv() { return pointers_.data(); }

private:
    std::vector<std::vector<char>> storage_;
    std::vector<char*> pointers_;
};

class RuleStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        tavixtest::MakeStoreDirs(root_);
        ASSERT_EQ(BPFParserInit(nullptr), 1);
        cli_ = cliCreate(g_cmdDefArray, g_nCmdDefSize, 0, nullptr, "en", nullptr, "", stdin, out_.file(), err_.file());
        ASSERT_NE(cli_, nullptr);
    }
    void TearDown() override {
        cliDestroy(cli_);
        BPFParserCleanup();
    }

    uint32_t SaveFilter(const char* name, const char* expression) {
        TapFilter filter = tavixtest::MakeFilter(name, expression);
        EXPECT_EQ(SaveTapFilter(&filter, nullptr), 1) << name;
        return filter.id;
    }
    uint32_t SaveRule(const char* name, const char* expression) {
        TapRule rule = tavixtest::MakeRule(name, expression);
        EXPECT_EQ(SaveTapRule(&rule, nullptr), 1) << name;
        return rule.id;
    }

    tavixtest::TempRoot root_;
    MemoryStream out_;
    MemoryStream err_;
    PCLIStruct cli_ = nullptr;
};

}  // namespace kelshtest
