// test_main.cpp - the main of every test binary.
//
// ctest runs each case in a process of its own, but a whole binary may also
// run at once (and with --gtest_repeat). Before each case this puts back the
// per-process state of the device library that a case may have changed, so
// that every case starts as it would in a fresh process.
#include <gtest/gtest.h>

// Weak: a binary that does not link the log client or the simulated
// platform has none of their state to put back.
namespace tavix {
void ResetLogClient() __attribute__((weak));
}  // namespace tavix
namespace hw {
void ResetSimPlatform() __attribute__((weak));
}  // namespace hw

namespace {

class FreshProcessState : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override {
        if (tavix::ResetLogClient != nullptr) tavix::ResetLogClient();
        if (hw::ResetSimPlatform != nullptr) hw::ResetSimPlatform();
    }
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshProcessState);
    return RUN_ALL_TESTS();
}
