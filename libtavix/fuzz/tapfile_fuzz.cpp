// Fuzzes the reader of saved record files: header, version table, gzip body,
// whole records and info parts of every record type, and the soundness check
// the stores apply before using a record.
#include <cstddef>
#include <cstdint>

#include "core/storecommon.h"
#include "memfd_path.h"
#include "tavix.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = (DisableConsoleLogging(), true);
    (void)quiet;
    MemFile file(data, size);
    if (!file.ok()) return 0;
    alignas(8) unsigned char buffer[sizeof(TapLayout)];
    if (FileIoReadData(file.path(), TAP_RECORD_FILTER, buffer)) tavix::RecordIsSound(*reinterpret_cast<TapFilter*>(buffer));
    if (FileIoReadData(file.path(), TAP_RECORD_RULE, buffer)) tavix::RecordIsSound(*reinterpret_cast<TapRule*>(buffer));
    if (FileIoReadData(file.path(), TAP_RECORD_LAYOUT, buffer)) tavix::RecordIsSound(*reinterpret_cast<TapLayout*>(buffer));
    TapFilterInfo filterInfo;
    if (FileIoReadInfo(file.path(), TAP_RECORD_FILTER, &filterInfo)) tavix::RecordIsSound(filterInfo);
    TapRuleInfo ruleInfo;
    if (FileIoReadInfo(file.path(), TAP_RECORD_RULE, &ruleInfo)) tavix::RecordIsSound(ruleInfo);
    TapLayoutInfo layoutInfo;
    if (FileIoReadInfo(file.path(), TAP_RECORD_LAYOUT, &layoutInfo)) tavix::RecordIsSound(layoutInfo);
    return 0;
}
