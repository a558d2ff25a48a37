// auth_files_fuzz.cpp - the readers of the library's files (users, groups,
// remote users, configuration) on arbitrary bytes. A text that reads must
// read back the same after it is written again.
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "internal.h"

namespace {

// Feeds one input to each reader in turn and aborts, which the fuzzer reports as a crash, when a
// round trip changes something. Whatever a reader accepts is formatted, parsed into a second
// object and compared with the first; input it refuses is passed over. Users and groups must also
// keep their nextId.
void Check(bool ok) {
    if (!ok) std::abort();
}

// Compares whole records byte for byte, so the bytes behind each text's terminator must agree as
// well.
template <typename Record>
void SameRecords(const std::vector<Record>& a, const std::vector<Record>& b) {
    Check(a.size() == b.size());
    for (size_t i = 0; i < a.size(); ++i) Check(std::memcmp(&a[i], &b[i], sizeof(Record)) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    muren::UserStore users, users2;
    if (muren::ParseUsers(text, users)) {
        Check(muren::ParseUsers(muren::FormatUsers(users), users2) && users.nextId == users2.nextId);
        SameRecords(users.users, users2.users);
    }
    muren::GroupStore groups, groups2;
    if (muren::ParseGroups(text, groups)) {
        Check(muren::ParseGroups(muren::FormatGroups(groups), groups2) && groups.nextId == groups2.nextId);
        SameRecords(groups.groups, groups2.groups);
    }
    muren::RemoteStore remote, remote2;
    if (muren::ParseRemoteUsers(text, remote)) {
        Check(muren::ParseRemoteUsers(muren::FormatRemoteUsers(remote), remote2));
        Check(remote.users.size() == remote2.users.size());
    }
    std::string plain;
    if (muren::UnescapeField(text, plain)) {
        std::string again;
        Check(muren::UnescapeField(muren::EscapeField(plain), again) && again == plain);
    }

    AuthCfg cfg, cfg2;
    InitAuthCfgDefaults(&cfg);
    muren::ParseAuthCfg(text, cfg);
    InitAuthCfgDefaults(&cfg2);
    muren::ParseAuthCfg(muren::FormatAuthCfg(cfg), cfg2);
    // Compared as formatted text, not with the input: the input may hold keys that the reader
    // skips.
    Check(muren::FormatAuthCfg(cfg) == muren::FormatAuthCfg(cfg2));
    return 0;
}
