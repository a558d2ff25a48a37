// filters.cpp - the store of saved filters under "/var/hwconfig/filters".
//
// One record file per filter, named by its id. A filter's name is how other
// expressions refer to it (${name}), so renaming or deleting a filter first
// rewrites the saved filters and rules that name it.
#include <cstring>

#include "core/filtervars.h"
#include "core/storecommon.h"
#include "tavix.h"

namespace {

using tavix::kFilterStore;

bool LoadFilterList(TapFilterList& list) {
    return tavix::LoadInfoList<TapFilterInfo>(kFilterStore, list.filters, list.count);
}

// The span points into the list's own array and covers just its first count entries, so the list
// must outlive it.
std::span<const TapFilterInfo> Listed(const TapFilterList& list) { return {list.filters, static_cast<size_t>(list.count)}; }

}  // namespace

extern "C" {

int IsValidTapFilterName(const char* name) { return tavix::IsValidNewObjectName(name, TAP_NAME_SIZE - 1) ? 1 : 0; }

// The checks all run before the record is written, on a copy, so a refused save leaves the
// caller's id as it was. An id of 0 asks for a new record. In a rename the record is written first
// and the references follow.
int SaveTapFilter(TapFilter* filter, uint32_t* inUseOut) {
    if (filter == nullptr) return 0;
    if (!tavix::IsValidObjectName(filter->name, TAP_NAME_SIZE - 1) ||
        !tavix::IsValidDescription(filter->description, TAP_DESCRIPTION_SIZE) ||
        !tavix::IsTerminated(filter->expression, TAP_EXPRESSION_SIZE))
        return 0;
    if (inUseOut != nullptr) *inUseOut = 0;
    TapFilterList list;
    if (!LoadFilterList(list)) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Unable to load filter list");
        return 0;
    }
    TapFilter record = *filter;
    const bool isNew = record.id == 0;
    if (record.id > kFilterStore.maxId) {
        // A connection names a saved filter's program by 0x8000 | id.
        OutputLogU(LOG_SEV_WARN, LOG_CAT_NONE, "Filter id %u is above %u and cannot be compiled: %s", record.id,
                   kFilterStore.maxId, record.name);
        return 0;
    }
    if (!tavix::NameMayBeSaved(Listed(list), record.name, record.id, TAP_NAME_SIZE - 1)) return 0;
    if (tavix::NameTaken(Listed(list), record.name, record.id)) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "The filter name \"%s\" is already in use", record.name);
        return 0;
    }

    TapFilter saved;
    uint32_t savedInUse = 0;
    // The stored record still holds the old name, so it is loaded before the write replaces it.
    // The id test comes first and keeps a new filter away from the load; savedInUse then stays 0.
    // Saving "web" as "www" counts as a rename here only when the flag shows that something saved
    // uses it.
    bool renamed = filter->id != 0 && LoadTapFilter(record.id, &saved, &savedInUse) &&
                   (savedInUse & FILTER_IN_USE_SAVED) != 0 && strcmp(saved.name, record.name) != 0;
    // A rename that some reference could not follow would leave that
    // reference naming a filter that no longer exists: refuse it whole.
    if (renamed && !tavix::FilterReferencesCanBeRewritten(saved.name, record.name, true)) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Error replacing filter references '%s' -> '%s' in saved filters and rules",
                   saved.name, record.name);
        return 0;
    }
    // The new id is claimed last, once nothing else can refuse the save.
    if (isNew && (record.id = tavix::ClaimNewRecordId(kFilterStore, false)) == 0) {
        OutputLogU(LOG_SEV_WARN, LOG_CAT_NONE, "Unable to generate a unique ID for filter: %s", record.name);
        return 0;
    }
    if (!tavix::WriteStoredRecord(kFilterStore, record.id, &record, isNew)) return 0;
    filter->id = record.id;
    if (inUseOut != nullptr) *inUseOut = savedInUse;
    // The references follow only once the renamed filter is saved.
    if (renamed && !ReplaceFilterVarInFiltersAndRules(saved.name, record.name, 1)) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Error replacing filter references '%s' -> '%s' in saved filters and rules",
                   saved.name, record.name);
    }
    // A failed rewrite is logged but still answers 1, because the filter itself is already stored
    // under its new name.
    return 1;
}

int LoadTapFilter(uint32_t id, TapFilter* filter, uint32_t* inUseOut) {
    if (filter == nullptr || !tavix::LoadStoredRecord(kFilterStore, id, *filter)) return 0;
    // The in-use search walks the saved rules and filters, so it runs only on request. The search
    // itself loads filters with a null inUseOut; otherwise each load would start another search.
    if (inUseOut != nullptr) *inUseOut = FilterInUseByName(filter);
    return 1;
}

int LoadTapFilterList(TapFilterList* list) {
    if (list == nullptr) return 0;
    return LoadFilterList(*list) ? 1 : 0;
}

int DeleteTapFilter(uint32_t id) {
    std::string path = tavix::RecordFilePath(kFilterStore, id);
    if (!tavix::RecordFileExists(kFilterStore, id)) {
        OutputLogU(LOG_SEV_WARN, LOG_CAT_NONE, "Filter file does not exist '%s', cannot delete", path.c_str());
        return 0;
    }
    TapFilter filter;
    uint32_t inUse = 0;
    // A filter that cannot be loaded, or that nothing saved uses, goes straight to the removal.
    // Otherwise the dry run comes first, so that an expression too long to inline stops the delete
    // before any item is changed. With "web" holding "port 80", "${web} and udp" becomes "(port
    // 80) and udp".
    if (LoadTapFilter(id, &filter, &inUse) && (inUse & FILTER_IN_USE_SAVED) != 0) {
        // A reference left behind would bind to the next filter given this
        // name: the delete goes ahead only once every reference is inlined.
        if (!tavix::FilterReferencesCanBeRewritten(filter.name, filter.expression, false) ||
            !ReplaceFilterVarInFiltersAndRules(filter.name, filter.expression, 0)) {
            OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Error replacing filter references with filter value for filter '%s'",
                       filter.name);
            return 0;
        }
    }
    return tavix::RemoveRecordFile(kFilterStore, id, "Error deleting filter file '%s' (errno=%d, %s)") ? 1 : 0;
}

// Id 0 means that no filter has this name, the same value that marks an unsaved filter in
// SaveTapFilter. A list that cannot be loaded gives the same answer as an unknown name.
int FilterNameToID(const char* name, uint32_t* idOut) {
    if (idOut != nullptr) *idOut = 0;
    if (name == nullptr || idOut == nullptr) return 0;
    TapFilterList list;
    if (!LoadFilterList(list)) return 0;
    *idOut = tavix::IdOfName(Listed(list), name);
    return *idOut != 0 ? 1 : 0;
}

uint32_t CreateUniqueFilterID(void) { return tavix::SmallestFreeRecordId(kFilterStore); }

int FilterExists(uint32_t id) { return tavix::RecordFileExists(kFilterStore, id) ? 1 : 0; }

uint32_t FilterCount(void) { return tavix::CountRecordFiles(kFilterStore); }

int EnumerateTapFilters(TapFilterEnumFn callback, void* user) {
    return tavix::EnumerateStore<TapFilter>(kFilterStore, "Unable to read filter at: %s", callback, user);
}

uint32_t FilterInUseByName(const TapFilter* filter) {
    if (filter == nullptr) return 0;
    FilterInUseContext ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.name = filter->name;
    // The active layout is loaded once, ahead of the walk, and each matching rule is looked up in
    // it. With haveActive at 0 the result can hold FILTER_IN_USE_SAVED at most.
    ctx.haveActive = LoadActiveTapLayout(&ctx.active);
    EnumerateTapRules(FilterInUseByRuleCallback, &ctx);
    EnumerateTapFilters(FilterInUseByFilterCallback, &ctx);
    return ctx.flags;
}

uint32_t FilterInUse(uint32_t id) {
    TapFilter filter;
    if (!tavix::LoadStoredRecord(kFilterStore, id, filter)) return 0;
    return FilterInUseByName(&filter);
}

int FilterInUseByRuleCallback(void* context, const TapRule* rule) {
    auto& ctx = *static_cast<FilterInUseContext*>(context);
    // Depth 1 also follows the filters the rule names: a rule with "${b}" counts as using a when
    // b's expression holds "${a}".
    if (!tavix::ExpressionReferencesFilter(ctx.name, rule->expression, 1)) return 1;
    ctx.flags |= FILTER_IN_USE_SAVED;
    if (!ctx.haveActive) return 1;
    uint32_t count = ctx.active.processorCount;
    for (uint32_t i = 0; i < count && i < TAP_LAYOUT_MAX_PROCESSORS; ++i) {
        if (ctx.active.processors[i].ruleId == rule->id) {
            ctx.flags |= FILTER_IN_USE_ACTIVE;
            // Both flags are set now and no later rule could add to them, so the walk may end.
            return 0;
        }
    }
    return 1;
}

int FilterInUseByFilterCallback(void* context, const TapFilter* filter) {
    auto& ctx = *static_cast<FilterInUseContext*>(context);
    if (!tavix::ExpressionReferencesFilter(ctx.name, filter->expression, 1)) return 1;
    ctx.flags |= FILTER_IN_USE_SAVED;
    // A filter can add only the saved flag, so one match is enough; FILTER_IN_USE_ACTIVE comes
    // from the rule walk alone.
    return 0;
}

int CompareFilterContent(const TapFilter* a, const TapFilter* b) {
    if (a == nullptr || b == nullptr) return 0;
    // Only the expressions count, compared as text, so "tcp" and " tcp" differ. A null argument
    // also answers 0.
    return strncmp(a->expression, b->expression, TAP_EXPRESSION_SIZE) == 0 ? 1 : 0;
}

}  // extern "C"
