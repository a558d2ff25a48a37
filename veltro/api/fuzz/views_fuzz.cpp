// Fuzzes the id-array collector with the input as a request body, then
// writes the input's bytes as a layout, an alert and a user record, as a
// damaged record would reach the views (texts without terminators, counts
// beyond their arrays).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "json_views.h"

namespace {

int32_t Discard(void*, const void*, uint32_t length) { return static_cast<int32_t>(length); }

template <class Record>
Record FromBytes(const uint8_t* data, size_t size) {
    Record record;
    std::memset(&record, 0, sizeof record);
    std::memcpy(&record, data, size < sizeof record ? size : sizeof record);
    return record;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    HttpRequest request;
    std::memset(&request, 0, sizeof request);
    request.fd = -1;
    request.body = const_cast<uint8_t*>(data);
    request.bodyReceived = static_cast<uint32_t>(size);
    request.contentLength = static_cast<uint32_t>(size);
    IdArray array;
    uint32_t count = ParseIdArray(&request, "importIds", &array);
    if (count) {
        if (count > ID_ARRAY_MAX_IDS || array.count != count || !array.ids) std::abort();
        std::free(array.ids);
    } else if (array.ids) {
        std::abort();
    }

    OutputStream stream;
    InitOutputStream(&stream, Discard, nullptr);
    TapLayout layout = FromBytes<TapLayout>(data, size);
    WriteLayoutJSON(&stream, &layout);
    AlertEntry alert = FromBytes<AlertEntry>(data, size);
    WriteAlertJSON(&stream, &alert);
    AuthUser user = FromBytes<AuthUser>(data, size);
    WriteUserJSON(&stream, &user, size ? data[0] : 0);
    FlushOutputStream(&stream);
    return 0;
}
