// Fuzzes the JSON parser with a handler that reads every value it is given,
// then writes the strings it saw back through the escaping writer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "json.h"

namespace {

struct Seen {
    std::string strings;
    uint64_t sum = 0;
};

void Handler(void* context, uint32_t, uint32_t type, const char* key, const void* value) {
    auto* seen = static_cast<Seen*>(context);
    if (key) seen->sum += std::strlen(key);
    if (type == JSON_STRING) seen->strings += static_cast<const char*>(value);
    if (type == JSON_INT || type == JSON_BOOL) seen->sum += *static_cast<const uint32_t*>(value);
    if (type == JSON_REAL) seen->sum += static_cast<uint64_t>(*static_cast<const float*>(value) != 0);
}

int32_t Discard(void*, const void*, uint32_t length) { return static_cast<int32_t>(length); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Seen seen;
    ParseJSON(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size), Handler, &seen);
    OutputStream stream;
    InitOutputStream(&stream, Discard, nullptr);
    JSONBeginArray(&stream);
    JSONWriteString(&stream, seen.strings.c_str());
    JSONWriteComma(&stream);
    JSONEndArray(&stream);
    FlushOutputStream(&stream);
    return 0;
}
