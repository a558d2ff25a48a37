// Fuzzes the readers of compiled layout image files.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "memfd_path.h"
#include "tavix.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = (DisableConsoleLogging(), true);
    (void)quiet;
    MemFile file(data, size);
    if (!file.ok()) return 0;
    CompiledTapLayoutInfo head;
    ReadCompiledTapLayoutInfo(file.path(), &head);
    if (CompiledTapLayout* image = ReadCompiledTapLayout(file.path())) {
        // Every byte the size word promises must be there (the copy reads them all).
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(image);
        std::vector<uint8_t> copy(bytes, bytes + image->size);
        FreeCompiledTapLayout(image);
    }
    return 0;
}
