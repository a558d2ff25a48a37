// layouts.cpp - the store of saved layouts under "/var/hwconfig/layouts".
//
// One record file per layout, named by its id; the same directory holds the
// compiled images "__active" and "__pending", which the store skips. The
// active layout is the one whose compiled image is committed as "__active".
#include <cstring>

#include "core/rootpath.h"
#include "core/storecommon.h"
#include "tavix.h"

namespace {

using tavix::kLayoutStore;

// Fills only the layouts and their count. The active name and id of the list stay as they were,
// which is why LoadTapLayoutList sets them itself.
bool LoadLayoutInfos(TapLayoutList& list) {
    return tavix::LoadInfoList<TapLayoutInfo>(kLayoutStore, list.layouts, list.count);
}

// The id of the first saved layout named name, or 0.
uint32_t FindLayoutByName(const char* name) {
    // The id starts at 0, so a walk that meets no match reports "not found" without further work.
    LayoutByNameContext ctx{name, 0};
    // A failed walk also gives 0, so callers can't tell an unreadable store from a missing name.
    // The null test comes first because the callback compares the name with strcmp.
    if (name == nullptr || !EnumerateTapLayouts(GetLayoutIdByNameCallback, &ctx)) return 0;
    return ctx.id;
}

// A layout name by the rule stored names are read by.
bool StoredLayoutName(const char* name) {
    // The length limit keeps one byte of TAP_NAME_SIZE for the NUL.
    return tavix::IsValidObjectName(name, TAP_NAME_SIZE - 1) && strcmp(name, tavix::kActiveImageName) != 0;
}

}  // namespace

extern "C" {

int IsValidTapLayoutName(const char* name) {
    return tavix::IsValidNewObjectName(name, TAP_NAME_SIZE - 1) && strcmp(name, tavix::kActiveImageName) != 0 ? 1 : 0;
}

// An empty name is accepted, so a connection may stay unnamed; null is refused first because
// name[0] is read.
int IsValidTapProcessorName(const char* name) {
    if (name == nullptr) return 0;
    return name[0] == '\0' || tavix::IsValidNewObjectName(name, TAP_PROCESSOR_NAME_SIZE - 1) ? 1 : 0;
}

// An id of 0 asks for a new record, any other id for a save under that id. The work is done on a
// copy, and the caller's layout changes only by receiving its id after a successful write.
int SaveTapLayout(TapLayout* layout) {
    if (layout == nullptr) return 0;
    if (!StoredLayoutName(layout->name) ||
        !tavix::IsValidDescription(layout->description, TAP_LAYOUT_DESCRIPTION_SIZE))
        return 0;
    // What could not be read back is not written.
    if (!tavix::RecordIsSound(*layout)) {
        OutputLogU(LOG_SEV_WARN, LOG_CAT_NONE, "Layout '%s' has an unterminated name or too many connections",
                   layout->name);
        return 0;
    }
    TapLayoutList list;
    auto used = tavix::UsedRecordIds(kLayoutStore);
    // Without a complete list a name clash could go unnoticed, so a failed read ends the save
    // before anything is claimed or written.
    if (!used || !LoadLayoutInfos(list)) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Unable to load layout list");
        return 0;
    }
    TapLayout record = *layout;
    // Must be taken before the claim below gives the record its id; the write still needs to know
    // that the record is new.
    const bool isNew = record.id == 0;
    const std::span<const TapLayoutInfo> listed(list.layouts, static_cast<size_t>(list.count));
    if (!tavix::NameMayBeSaved(listed, record.name, record.id, TAP_NAME_SIZE - 1)) return 0;
    if (tavix::NameTaken(listed, record.name, record.id)) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "The layout name \"%s\" is already in use", record.name);
        return 0;
    }
    // The new id is claimed last, once nothing else can refuse the save.
    if (isNew && (record.id = tavix::ClaimNewRecordId(kLayoutStore, true)) == 0) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Unable to generate unique ID for layout '%s'", record.name);
        return 0;
    }
    if (!tavix::WriteStoredRecord(kLayoutStore, record.id, &record, isNew)) return 0;
    // Set only now, so a new layout whose save failed keeps id 0 and still counts as new on the
    // next try.
    layout->id = record.id;
    return 1;
}

int LoadTapLayout(uint32_t id, TapLayout* layout) {
    return layout != nullptr && tavix::LoadStoredRecord(kLayoutStore, id, *layout) ? 1 : 0;
}

int LoadTapLayoutByName(const char* name, TapLayout* layout) {
    if (name == nullptr || layout == nullptr) return 0;
    // These names belong to compiled images, which are not layout records, so they are turned away
    // before the search.
    if (strcmp(name, tavix::kActiveImageName) == 0 || strcmp(name, tavix::kPendingImageName) == 0) {
        OutputLogU(LOG_SEV_WARN, LOG_CAT_NONE, "Trying to load active or pending %s layout directly", tavix::kProductName);
        return 0;
    }
    uint32_t id = FindLayoutByName(name);
    return id != 0 && LoadTapLayout(id, layout) ? 1 : 0;
}

// Takes the id from the compiled image but the content from the saved record. The result can
// therefore differ from what was activated if the layout was saved again since, and the call fails
// if the record was deleted.
int LoadActiveTapLayout(TapLayout* layout) {
    uint32_t id = 0;
    return layout != nullptr && GetActiveTapLayoutId(&id) && LoadTapLayout(id, layout) ? 1 : 0;
}

int LoadTapLayoutList(TapLayoutList* list) {
    if (list == nullptr) return 0;
    // The result is ignored on purpose of listing: with no readable active image both fields keep
    // the caller's values and the layouts still load.
    GetActiveTapLayoutInfo(list->activeName, &list->activeId);
    return LoadLayoutInfos(*list) ? 1 : 0;
}

int EnumerateTapLayouts(TapLayoutEnumFn callback, void* user) {
    if (callback == nullptr) return 0;
    uint32_t activeId = 0;
    // Read once before the walk, not for each layout. The flag keeps a leftover activeId of 0 from
    // counting as a match when nothing is active.
    bool haveActive = GetActiveTapLayoutId(&activeId) == 1;
    return tavix::ForEachStoredRecord<TapLayout>(kLayoutStore, "Unable to read layout at: %s",
                                                 [&](const TapLayout& layout) {
                                                     int isActive = haveActive && layout.id == activeId ? 1 : 0;
                                                     return callback(user, &layout, isActive) != 0;
                                                 })
               ? 1
               : 0;
}

int GetLayoutIdByNameCallback(void* context, const TapLayout* layout, int) {
    auto& ctx = *static_cast<LayoutByNameContext*>(context);
    // Returning 1 goes on to the next layout and 0 ends the walk, so the first match wins. The
    // comparison is case-sensitive.
    if (strcmp(layout->name, ctx.name) != 0) return 1;
    ctx.id = layout->id;
    return 0;
}

int LayoutExists(uint32_t id) { return tavix::RecordFileExists(kLayoutStore, id) ? 1 : 0; }

int LayoutExistsByName(const char* name) { return FindLayoutByName(name) != 0 ? 1 : 0; }

// Leaves the "__active" image alone: after deleting the active layout, GetActiveTapLayoutId can
// still report its id.
int DeleteTapLayout(uint32_t id) {
    if (id == 0) return 0;
    return tavix::RemoveRecordFile(kLayoutStore, id, "Error deleting layout file '%s' (errno=%d, %s)") ? 1 : 0;
}

int DeleteTapLayoutByName(const char* name) {
    // Applies the same rule as SaveTapLayout, so a name that could be saved can also be deleted.
    if (!StoredLayoutName(name)) {
        OutputLogU(LOG_SEV_WARN, LOG_CAT_NONE, "Invalid layout name '%s', cannot delete", name ? name : "");
        return 0;
    }
    uint32_t id = FindLayoutByName(name);
    if (id == 0) {
        OutputLogU(LOG_SEV_WARN, LOG_CAT_NONE, "Layout '%s' does not exist, cannot delete", name);
        return 0;
    }
    return DeleteTapLayout(id);
}

// Works on the given list alone and claims nothing in the store. Ids 1, 2 and 7 give 8, gaps are
// not reused, and an empty list gives 1.
uint32_t CreateUniqueLayoutId(const TapLayoutList* list) {
    if (list == nullptr) return 0;
    uint32_t largest = 0;
    // The second bound keeps a count that is too large from reading past TAP_MAX_LAYOUTS entries;
    // a negative count reads none.
    for (int32_t i = 0; i < list->count && i < TAP_MAX_LAYOUTS; ++i) {
        if (list->layouts[i].id > largest) largest = list->layouts[i].id;
    }
    // After the largest 32-bit id the sum would wrap to 0, so 0 is returned openly as "no id".
    return largest == UINT32_MAX ? 0 : largest + 1;
}

// Either output may be null when it isn't wanted. On failure neither is written.
int GetActiveTapLayoutInfo(char* nameOut, uint32_t* idOut) {
    std::string path = tavix::RecordFilePath(kLayoutStore, tavix::kActiveImageName);
    CompiledTapLayoutInfo head;
    if (!ReadCompiledTapLayoutInfo(path.c_str(), &head)) return 0;
    if (nameOut != nullptr) {
        // Copies the whole field, so nameOut needs room for TAP_NAME_SIZE bytes; the last one is
        // then forced to NUL in case the image held none.
        memcpy(nameOut, head.layoutName, TAP_NAME_SIZE);
        nameOut[TAP_NAME_SIZE - 1] = '\0';
    }
    if (idOut != nullptr) *idOut = head.layoutId;
    return 1;
}

// Null is refused here because GetActiveTapLayoutInfo would take it as "not wanted" and report
// success.
int GetActiveTapLayoutName(char* nameOut) { return nameOut != nullptr && GetActiveTapLayoutInfo(nameOut, nullptr); }

int GetActiveTapLayoutId(uint32_t* idOut) { return idOut != nullptr && GetActiveTapLayoutInfo(nullptr, idOut); }

int RenameTapLayout(const char*, const char*) { return 0; }

}  // extern "C"
