// storecommon.h - what the stores of saved filters, rules and layouts share.
//
// Each store is a directory of record files named by id in decimal. Listing,
// lookup, enumeration, id allocation and the name rules are the same for all
// three, so they live here once. A record file whose embedded id differs from
// its name is never used: saving that record would overwrite another object.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tavix.h"

namespace tavix {

inline constexpr char kProductName[] = "Lumora 1024";
inline constexpr char kActiveImageName[] = "__active";
inline constexpr char kPendingImageName[] = "__pending";

struct StoreKind {
    const char* directory;  // appliance path
    uint32_t recordType;
    uint32_t maxId;         // the largest id a save gives and a read accepts
    bool holdsImages;       // the directory also holds "__active" and "__pending"
};

inline constexpr StoreKind kFilterStore{"/var/hwconfig/filters", TAP_RECORD_FILTER, TAP_MAX_FILTER_ID, false};
inline constexpr StoreKind kRuleStore{"/var/hwconfig/rules", TAP_RECORD_RULE, TAP_MAX_RULE_ID, false};
inline constexpr StoreKind kLayoutStore{"/var/hwconfig/layouts", TAP_RECORD_LAYOUT, UINT32_MAX, true};

std::string StoreDirectory(const StoreKind& kind);
std::string RecordFilePath(const StoreKind& kind, uint32_t id);
std::string RecordFilePath(const StoreKind& kind, std::string_view name);

// A directory entry that counts as a record file: 1 to 31 characters, not
// beginning with ".", and not one of the compiled images.
bool IsRecordFileName(const StoreKind& kind, std::string_view name);
// The id that a file name spells in canonical decimal ("7", not "07"), or 0.
uint32_t RecordFileId(std::string_view name);

// The record file names of the directory, in directory order (the whole
// directory is read before anything is done with it, so rewriting files
// during a walk cannot make it visit a file twice); none when the directory
// cannot be opened.
std::optional<std::vector<std::string>> ListRecordFiles(const StoreKind& kind);
bool RecordFileExists(const StoreKind& kind, uint32_t id);
// The ids that the directory's file names spell, readable or not, so that a
// new id never lands on a file that could not be read.
std::optional<std::vector<uint32_t>> UsedRecordIds(const StoreKind& kind);
// The smallest positive id not in used, or 0 when none up to maxId is free.
uint32_t SmallestFreeId(std::span<const uint32_t> used, uint32_t maxId);
// The largest id in used plus 1 (1 when empty), or 0 when that passes maxId.
uint32_t NextIdAfterLargest(std::span<const uint32_t> used, uint32_t maxId);

// Unlinks the record file of id; logs errorFormat (path, errno, its text) at
// ERROR when that fails.
bool RemoveRecordFile(const StoreKind& kind, uint32_t id, const char* errorFormat);

// The shared name rule: first byte an ASCII letter, bytes 0x20-0x7F other
// than < / : * > ? \ | " and ', at most maxLength characters. Stored names
// are read by this rule.
bool IsValidObjectName(const char* name, size_t maxLength);
// A name being given: the shared rule without DEL (0x7F), which older
// stores let through and which is never written again.
bool IsValidNewObjectName(const char* name, size_t maxLength);
// Terminated within size bytes; bytes 0x20-0x7F other than " & ' < >.
bool IsValidDescription(const char* text, size_t size);
bool IsTerminated(const char* text, size_t size);

// The record type of a record or info struct, and whether it is the info part.
template <class R>
constexpr uint32_t RecordTypeOf() {
    if constexpr (std::is_same_v<R, TapFilter> || std::is_same_v<R, TapFilterInfo>)
        return TAP_RECORD_FILTER;
    else if constexpr (std::is_same_v<R, TapRule> || std::is_same_v<R, TapRuleInfo>)
        return TAP_RECORD_RULE;
    else
        return TAP_RECORD_LAYOUT;
}
template <class R>
constexpr bool IsInfoPart() {
    return std::is_same_v<R, TapFilterInfo> || std::is_same_v<R, TapRuleInfo> || std::is_same_v<R, TapLayoutInfo>;
}

// A record is used (and saved) only when its texts are terminated within
// their fields and its connection count fits, so that no reader runs off the
// end of a damaged record.
bool RecordIsSound(const TapFilter& r);
bool RecordIsSound(const TapRule& r);
bool RecordIsSound(const TapLayout& r);
bool RecordIsSound(const TapFilterInfo& r);
bool RecordIsSound(const TapRuleInfo& r);
bool RecordIsSound(const TapLayoutInfo& r);

// Logs and refuses a read record whose id differs from its file name's or
// that is not sound.
bool CheckReadRecord(const StoreKind& kind, const std::string& path, std::string_view name, uint32_t id, bool sound);

// Reads the record file name (whole record or info, by R) and checks it.
template <class R>
bool ReadStoredRecord(const StoreKind& kind, std::string_view name, R& out) {
    std::string path = RecordFilePath(kind, name);
    int ok = IsInfoPart<R>() ? FileIoReadInfo(path.c_str(), RecordTypeOf<R>(), &out)
                             : FileIoReadData(path.c_str(), RecordTypeOf<R>(), &out);
    return ok == 1 && CheckReadRecord(kind, path, name, out.id, RecordIsSound(out));
}

template <class R>
bool LoadStoredRecord(const StoreKind& kind, uint32_t id, R& out) {
    return id != 0 && ReadStoredRecord(kind, std::to_string(id), out);
}

// Fills slots with the infos of the readable record files, directory order,
// at most slots.size(); false when the directory cannot be opened.
template <class Info>
bool LoadInfoList(const StoreKind& kind, std::span<Info> slots, int32_t& count) {
    count = 0;
    auto names = ListRecordFiles(kind);
    if (!names) return false;
    for (const std::string& name : *names) {
        if (static_cast<size_t>(count) >= slots.size()) break;
        if (ReadStoredRecord(kind, name, slots[count])) ++count;
    }
    return true;
}

// Calls fn(record) for each readable record file until fn returns false; an
// unreadable file logs unreadableFormat (path) at WARN and is skipped. False
// when the directory cannot be opened.
template <class R, class Fn>
bool ForEachStoredRecord(const StoreKind& kind, const char* unreadableFormat, Fn&& fn) {
    auto names = ListRecordFiles(kind);
    if (!names) return false;
    R record;
    for (const std::string& name : *names) {
        if (!ReadStoredRecord(kind, name, record)) {
            OutputLogU(LOG_SEV_WARN, LOG_CAT_NONE, unreadableFormat, RecordFilePath(kind, name).c_str());
            continue;
        }
        if (!fn(static_cast<const R&>(record))) break;
    }
    return true;
}

// Another listed entry (a different id) has this name.
template <class Info>
bool NameTaken(std::span<const Info> listed, const char* name, uint32_t id) {
    for (const Info& info : listed) {
        if (info.id != id && strcmp(info.name, name) == 0) return true;
    }
    return false;
}

// A record about to be saved may carry its name: a stored record keeping
// its stored name by the shared rule, a new or renamed one by the new-name rule.
template <class Info>
bool NameMayBeSaved(std::span<const Info> listed, const char* name, uint32_t id, size_t maxLength) {
    for (const Info& info : listed) {
        if (id != 0 && info.id == id && strcmp(info.name, name) == 0) return IsValidObjectName(name, maxLength);
    }
    return IsValidNewObjectName(name, maxLength);
}

// The id of the first listed entry named name exactly, or 0.
template <class Info>
uint32_t IdOfName(std::span<const Info> listed, const char* name) {
    for (const Info& info : listed) {
        if (strcmp(info.name, name) == 0) return info.id;
    }
    return 0;
}

// The number of record files, unread and uncapped; 0 without a directory.
uint32_t CountRecordFiles(const StoreKind& kind);
// The smallest id of the store that no file name spells; 0 when none is
// free or the directory cannot be read.
uint32_t SmallestFreeRecordId(const StoreKind& kind);
// Claims an id for a new record by creating its file exclusively (empty), so
// that no two saves, in one process or in several, take the same id; the
// save then writes the file. afterLargest: the largest id plus 1, else the
// smallest free id. 0 when no id is free or the directory cannot be read.
uint32_t ClaimNewRecordId(const StoreKind& kind, bool afterLargest);
// Writes record (of the store's type, format version 1) as the file of id.
// claimed: the id came from ClaimNewRecordId. A save that fails removes the
// file when this save created it, so that no empty record is left.
bool WriteStoredRecord(const StoreKind& kind, uint32_t id, void* record, bool claimed = false);

// Removes the temporary files that an interrupted rewrite left in the
// store's directory (".<record or image name>.XXXXXX", older than a minute)
// and the empty record files of saves that claimed an id and never wrote
// it (older than a minute as well).
// Runs once per process and directory, on the store's first use.
void RemoveStaleTempFiles(const StoreKind& kind, const std::string& directory);

// The exported enumeration over a store: callback(user, record) per sound
// record until it returns 0; 0 when the directory cannot be opened.
template <class R, class Callback>
int EnumerateStore(const StoreKind& kind, const char* unreadableFormat, Callback callback, void* user) {
    if (callback == nullptr) return 0;
    return ForEachStoredRecord<R>(kind, unreadableFormat, [&](const R& r) { return callback(user, &r) != 0; }) ? 1
                                                                                                               : 0;
}

}  // namespace tavix
