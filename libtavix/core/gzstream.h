// gzstream.h - gzip streams on locked descriptors, for record files and images.
//
// Record files and compiled images are one gzip stream each. Reading checks
// that the stream really is gzip (zlib would otherwise copy plain bytes
// through) and, for whole reads, that it ends cleanly with a good checksum.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <memory>

namespace tavix {

struct GzCloser {
    void operator()(gzFile file) const { gzclose(file); }
};
// Owns a gzip stream; closing it closes its descriptor.
using GzStream = std::unique_ptr<std::remove_pointer_t<gzFile>, GzCloser>;

// True when the bytes at offset of fd begin a gzip stream (1F 8B).
bool HasGzipMagic(int fd, off_t offset);

// Reads exactly length bytes; false on a short read or an error.
bool GzReadExact(gzFile file, void* buffer, size_t length);

// Reads on to the end of the stream so that zlib checks its length and
// checksum; false when the stream is cut short or damaged. Content beyond
// what the caller read is ignored; after maxExcess such bytes the check is
// given up and the stream accepted, so a stream that inflates to a huge size
// costs no more than that.
bool GzFinishRead(gzFile file, size_t maxExcess);

// Opens a gzip reader on fd, taking the descriptor over (closed on failure).
GzStream GzOpenRead(int fd);
// Opens a level-1 gzip writer on fd, taking the descriptor over.
GzStream GzOpenWrite(int fd);

// Closes a writer and reports whether everything written reached the file:
// zlib only reports a failed write of its last buffer here.
bool GzCloseWrite(GzStream& stream);

}  // namespace tavix
