// file_size_limit.h - a file size limit for the length of a scope.
//
// Within the scope no file of this process may grow past the limit, as on a
// full disk: a write past it fails with EFBIG (SIGXFSZ is ignored). The
// soft limit and the signal's disposition are put back at the end, so the
// cases that run after it in the same process write as before.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

namespace tavixtest {

class ScopedFileSizeLimit {
public:
    explicit ScopedFileSizeLimit(rlim_t bytes) {
        EXPECT_EQ(getrlimit(RLIMIT_FSIZE, &saved_), 0);
        savedSignal_ = signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        set_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
        EXPECT_TRUE(set_) << "setrlimit(RLIMIT_FSIZE)";
    }
    ~ScopedFileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, savedSignal_);
    }
    ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
    ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

    bool set() const { return set_; }

private:
    rlimit saved_{};
    sighandler_t savedSignal_ = SIG_DFL;
    bool set_ = false;
};

}  // namespace tavixtest
