// memory_stream.h - a FILE* whose output stays in memory, for tests that
// hand a stream to the code under test and read back what it wrote.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tavixtest {

class MemoryStream {
public:
    MemoryStream() : file_(open_memstream(&data_, &size_)) {}
    ~MemoryStream() {
        std::fclose(file_);
        std::free(data_);
    }
    MemoryStream(const MemoryStream&) = delete;
    MemoryStream& operator=(const MemoryStream&) = delete;
    FILE* file() const { return file_; }
    // Everything written since the last take().
    std::string take() {
        std::fflush(file_);
        std::string all(data_ != nullptr ? data_ : "", size_);
        std::string out = all.substr(taken_);
        taken_ = all.size();
        return out;
    }

private:
    char* data_ = nullptr;
    size_t size_ = 0;
    size_t taken_ = 0;
    FILE* file_;
};

}  // namespace tavixtest
