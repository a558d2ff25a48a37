// compiled_layout.cpp - reading and writing compiled layout image files.
//
// An image file ("__pending", "__active") is one gzip stream holding the image
// as the switch board takes it, with no record header. Readers refuse what
// the daemon must not hand on: images shorter than their header and tail,
// longer than 131072 bytes, cut short or damaged.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/gzstream.h"
#include "core/lockedfile.h"
#include "tavix.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the image is little-endian, as the struct lays it out");

namespace {

constexpr uint32_t kMinImageSize = COMPILED_LAYOUT_HEADER_SIZE + COMPILED_LAYOUT_TAIL_SIZE;
// Content tolerated behind an image before the checksum test is given up.
constexpr size_t kMaxImageExcess = 64 * 1024;

bool ImageSizeFits(uint32_t size) { return size >= kMinImageSize && size <= COMPILED_LAYOUT_MAX_SIZE; }

// A gzip reader on the image file under a shared lock, or none.
tavix::GzStream OpenImage(const char* path) {
    tavix::UniqueFd fd = tavix::OpenLockedOrWarn(path, O_RDONLY, tavix::LockKind::Shared);
    if (!fd || !tavix::HasGzipMagic(fd.get(), 0)) return {};
    return tavix::GzOpenRead(fd.release());
}

// The whole image from a gzip reader at its start, or none.
CompiledTapLayout* ReadImage(tavix::GzStream gz, const char* path) {
    uint32_t size = 0;
    if (!gz || !tavix::GzReadExact(gz.get(), &size, sizeof size) || !ImageSizeFits(size)) return nullptr;
    if (gzrewind(gz.get()) != 0) return nullptr;
    auto* image = static_cast<CompiledTapLayout*>(malloc(size));
    if (image == nullptr) return nullptr;
    if (!tavix::GzReadExact(gz.get(), image, size) || !tavix::GzFinishRead(gz.get(), kMaxImageExcess)) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Compiled layout '%s' is cut short or damaged", path);
        free(image);
        return nullptr;
    }
    return image;
}

// True when the image file open on fd holds exactly image.
bool HoldsImage(int fd, const char* path, const CompiledTapLayout* image) {
    int copy = dup(fd);
    if (copy < 0 || !tavix::HasGzipMagic(copy, 0)) {
        if (copy >= 0) close(copy);
        return false;
    }
    CompiledTapLayout* held = ReadImage(tavix::GzOpenRead(copy), path);
    bool same = held != nullptr && held->size == image->size && memcmp(held, image, image->size) == 0;
    free(held);
    return same;
}

}  // namespace

extern "C" {

int ReadCompiledTapLayoutInfo(const char* path, CompiledTapLayoutInfo* head) {
    if (path == nullptr || head == nullptr) return 0;
    tavix::GzStream gz = OpenImage(path);
    if (!gz || !tavix::GzReadExact(gz.get(), head, sizeof *head)) return 0;
    return head->size >= kMinImageSize ? 1 : 0;
}

CompiledTapLayout* ReadCompiledTapLayout(const char* path) {
    if (path == nullptr) return nullptr;
    return ReadImage(OpenImage(path), path);
}

int WriteCompiledTapLayout(const char* path, const CompiledTapLayout* image) {
    if (path == nullptr || image == nullptr) return 0;
    uint32_t size = image->size;
    if (!ImageSizeFits(size)) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Compiled layout of %u bytes not written to '%s'", size, path);
        return 0;
    }
    tavix::UniqueFd fd = tavix::OpenLockedOrWarn(path, O_RDWR | O_CREAT, tavix::LockKind::Exclusive);
    if (!fd) {
        int err = errno;
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Unable to open compiled layout '%s': %d:%s", path, err, strerror(err));
        return 0;
    }
    bool saved = tavix::ReplaceLockedFile(fd.get(), path, [&](int tempFd) {
        tavix::GzStream gz = tavix::GzOpenWrite(tempFd);
        if (!gz) return false;
        bool written = gzwrite(gz.get(), image, size) == static_cast<int>(size);
        // zlib reports a failed write of its last buffer only when closing.
        return tavix::GzCloseWrite(gz) && written;
    });
    if (!saved) {
        int err = errno;
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Unable to write compiled layout '%s': %d:%s", path, err, strerror(err));
    }
    return saved ? 1 : 0;
}

void FreeCompiledTapLayout(CompiledTapLayout* image) { free(image); }

int CommitCompiledTapLayout(const char* pendingPath, const char* activePath, const CompiledTapLayout* image) {
    if (pendingPath == nullptr || activePath == nullptr || image == nullptr) {
        errno = EINVAL;
        return 0;
    }
    // Held while comparing and renaming: a writer of a newer pending image
    // waits, then finds the path renamed and creates a new file.
    tavix::UniqueFd fd = tavix::OpenLocked(pendingPath, O_RDWR, tavix::LockKind::Exclusive);
    if (fd && HoldsImage(fd.get(), pendingPath, image)) return rename(pendingPath, activePath) == 0 ? 1 : 0;
    fd.reset();
    return WriteCompiledTapLayout(activePath, image) ? 2 : 0;
}

}  // extern "C"
