// gzstream.cpp - gzip streams on locked descriptors, for record files and images.
//
// Kept apart so that the record container and the image files read and write
// their streams the same way.
#include "core/gzstream.h"

#include <unistd.h>

#include <array>

namespace tavix {

bool HasGzipMagic(int fd, off_t offset) {
    unsigned char magic[2];
    return pread(fd, magic, sizeof magic, offset) == 2 && magic[0] == 0x1F && magic[1] == 0x8B;
}

bool GzReadExact(gzFile file, void* buffer, size_t length) {
    auto* out = static_cast<unsigned char*>(buffer);
    size_t done = 0;
    while (done < length) {
        int n = gzread(file, out + done, static_cast<unsigned>(length - done));
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool GzFinishRead(gzFile file, size_t maxExcess) {
    std::array<unsigned char, 4096> scratch;
    size_t excess = 0;
    for (;;) {
        int n = gzread(file, scratch.data(), scratch.size());
        if (n < 0) return false;
        if (n == 0) break;
        excess += static_cast<size_t>(n);
        if (excess > maxExcess) return true;
    }
    int err = Z_OK;
    gzerror(file, &err);
    return err == Z_OK;
}

GzStream GzOpenRead(int fd) {
    gzFile file = gzdopen(fd, "r");
    if (file == nullptr) close(fd);
    return GzStream(file);
}

GzStream GzOpenWrite(int fd) {
    gzFile file = gzdopen(fd, "w1");
    if (file == nullptr) close(fd);
    return GzStream(file);
}

bool GzCloseWrite(GzStream& stream) {
    gzFile file = stream.release();
    return file != nullptr && gzclose(file) == Z_OK;
}

}  // namespace tavix
