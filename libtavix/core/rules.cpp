// rules.cpp - the store of saved rules under "/var/hwconfig/rules".
//
// One record file per rule, named by its id. Connections of layouts name a
// rule by id, so deleting a rule first points every connection that uses it
// at the empty rule (id 0): a freed id is reused by the next new rule.
#include <cstring>

#include "core/storecommon.h"
#include "tavix.h"

namespace {

using tavix::kRuleStore;

// Keeps rules as numbered record files through the shared store helpers and ties them to the
// layouts that name them. Saving checks the texts and the name against the loaded list, claims an
// id if the rule has none, then writes the record. Usage is not stored anywhere: RuleInUse works
// it out by walking the layouts. Deleting relies on that walk and rewrites the layouts before it
// unlinks the rule's file.
constexpr uint16_t kTrimLengths[] = {64, 128, 192, 256, 384, 512};

// Id 0 is never a record file, so this rule exists only here and is handed out by GetEmptyTapRule.
const TapRule kEmptyRule = {"Empty Rule", "Passthrough Rule", 0, {}, ""};

bool LoadRuleList(TapRuleList& list) { return tavix::LoadInfoList<TapRuleInfo>(kRuleStore, list.rules, list.count); }

// The span only points into the list, which must outlive it.
std::span<const TapRuleInfo> Listed(const TapRuleList& list) { return {list.rules, static_cast<size_t>(list.count)}; }

// Some valid connection of the layout, enabled or not, uses the rule.
bool LayoutUsesRule(const TapLayout& layout, uint32_t id) {
    // The second bound stops a count larger than the array from reading past its end.
    for (uint32_t i = 0; i < layout.processorCount && i < TAP_LAYOUT_MAX_PROCESSORS; ++i) {
        if (layout.processors[i].ruleId == id) return true;
    }
    return false;
}

// Carries the id into the enumeration and its outcome back; once set, failed stays set.
struct RemoveRuleContext {
    uint32_t id;
    bool failed;
};

// Returns 1 even after a failed save, so one layout that cannot be written does not stop the
// others from being handled.
int RemoveRuleFromLayoutCallback(void* context, const TapLayout* layout, int) {
    auto& ctx = *static_cast<RemoveRuleContext*>(context);
    if (!LayoutUsesRule(*layout, ctx.id)) return 1;
    // The layout arrives const, so the change is made in a copy and saved from there.
    TapLayout copy = *layout;
    for (uint32_t i = 0; i < copy.processorCount; ++i) {
        if (copy.processors[i].ruleId == ctx.id) copy.processors[i].ruleId = 0;
    }
    if (SaveTapLayout(&copy)) {
        WriteAlert(ALERT_SEV_INFO, "Removed a rule that was deleted from layout: %s", layout->name);
    } else {
        ctx.failed = true;
        WriteAlert(ALERT_SEV_WARNING, "Unable to remove a rule that was deleted from layout: %s", layout->name);
        OutputLogU(LOG_SEV_WARN, LOG_CAT_NONE, "Unable to remove rule references from layout: %s", layout->name);
    }
    return 1;
}

// False when some layout that uses the rule could not be rewritten.
bool RemoveRuleFromLayouts(uint32_t id) {
    RemoveRuleContext ctx{id, false};
    // An enumeration that fails counts as a failure too, since some layout may not have been
    // looked at.
    if (!EnumerateTapLayouts(RemoveRuleFromLayoutCallback, &ctx)) return false;
    return !ctx.failed;
}

}  // namespace

extern "C" {

// Stricter than the first check in SaveTapRule: a name containing 0x7F is refused here, but
// IsValidObjectName accepts it.
int IsValidTapRuleName(const char* name) { return tavix::IsValidNewObjectName(name, TAP_NAME_SIZE - 1) ? 1 : 0; }

// An id of 0 asks for a new rule, any other id writes that record. The caller's rule changes only
// on success, when it receives the id.
int SaveTapRule(TapRule* rule, uint32_t* inUseOut) {
    if (rule == nullptr) return 0;
    // Filled before any check, so the caller learns of the use even when the save is refused. For
    // a new rule the output is left untouched.
    if (inUseOut != nullptr && rule->id != 0) *inUseOut = RuleInUse(rule->id);
    if (!tavix::IsValidObjectName(rule->name, TAP_NAME_SIZE - 1) ||
        !tavix::IsValidDescription(rule->description, TAP_DESCRIPTION_SIZE) ||
        !tavix::IsTerminated(rule->expression, TAP_EXPRESSION_SIZE))
        return 0;
    TapRuleList list;
    if (!LoadRuleList(list)) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Unable to load rule list");
        return 0;
    }
    TapRule record = *rule;
    const bool isNew = record.id == 0;
    if (record.id > kRuleStore.maxId) {
        // The compiled image names a rule's program by its id, below 0x4000.
        OutputLogU(LOG_SEV_WARN, LOG_CAT_NONE, "Rule id %u is above %u and cannot be compiled: %s", record.id,
                   kRuleStore.maxId, record.name);
        return 0;
    }
    // Both name checks work on the list loaded above, before any file is created.
    if (!tavix::NameMayBeSaved(Listed(list), record.name, record.id, TAP_NAME_SIZE - 1)) return 0;
    if (tavix::NameTaken(Listed(list), record.name, record.id)) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "The rule name \"%s\" is already in use", record.name);
        return 0;
    }
    // The new id is claimed last, once nothing else can refuse the save.
    if (isNew && (record.id = tavix::ClaimNewRecordId(kRuleStore, false)) == 0) {
        OutputLogU(LOG_SEV_WARN, LOG_CAT_NONE, "Unable to generate a unique ID for rule: %s", record.name);
        return 0;
    }
    // isNew tells the writer that the id's file was already claimed, so a failed write removes
    // that empty file again.
    if (!tavix::WriteStoredRecord(kRuleStore, record.id, &record, isNew)) return 0;
    rule->id = record.id;
    return 1;
}

int LoadTapRule(uint32_t id, TapRule* rule, uint32_t* inUseOut) {
    if (rule == nullptr || !tavix::LoadStoredRecord(kRuleStore, id, *rule)) return 0;
    // Set only after the record has loaded; on failure the caller's value stays as it was.
    if (inUseOut != nullptr) *inUseOut = RuleInUse(id);
    return 1;
}

int LoadTapRuleList(TapRuleList* list) {
    if (list == nullptr) return 0;
    return LoadRuleList(*list) ? 1 : 0;
}

int DeleteTapRule(uint32_t id) {
    std::string path = tavix::RecordFilePath(kRuleStore, id);
    // Id 0 ends here as well, so the empty rule cannot be deleted.
    if (!tavix::RecordFileExists(kRuleStore, id)) {
        OutputLogU(LOG_SEV_WARN, LOG_CAT_NONE, "Rule file does not exist '%s', cannot delete", path.c_str());
        return 0;
    }
    uint32_t inUse = RuleInUse(id);
    // A rule that no layout names skips the rewriting. Use by the active layout only adds a
    // warning and does not prevent the deletion.
    if ((inUse & RULE_IN_USE_SAVED) != 0) {
        if ((inUse & RULE_IN_USE_ACTIVE) != 0)
            OutputLogU(LOG_SEV_WARN, LOG_CAT_NONE, "Warning: Deleting rule (%u) that is in use by active layout!", id);
        // A connection left naming the id would run the next new rule, which
        // takes the freed id: the rule stays until no layout names it.
        if (!RemoveRuleFromLayouts(id)) {
            OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "Rule (%u) is still used by a layout and was not deleted", id);
            return 0;
        }
    }
    return tavix::RemoveRecordFile(kRuleStore, id, "Error deleting rule file '%s' (errno=%d, %s)") ? 1 : 0;
}

int RuleNameToID(const char* name, uint32_t* idOut) {
    // Cleared first, so each failure after this point leaves 0, which is no rule's id.
    if (idOut != nullptr) *idOut = 0;
    if (name == nullptr || idOut == nullptr) return 0;
    TapRuleList list;
    if (!LoadRuleList(list)) return 0;
    *idOut = tavix::IdOfName(Listed(list), name);
    return *idOut != 0 ? 1 : 0;
}

// Only proposes an id and reserves nothing: another save may take it first. SaveTapRule claims its
// own id instead.
uint32_t CreateUniqueRuleID(void) { return tavix::SmallestFreeRecordId(kRuleStore); }

int RuleExists(uint32_t id) { return tavix::RecordFileExists(kRuleStore, id) ? 1 : 0; }

// Counts file names without opening them, so a damaged record is included. A directory that cannot
// be opened gives 0.
uint32_t RuleCount(void) { return tavix::CountRecordFiles(kRuleStore); }

int EnumerateTapRules(TapRuleEnumFn callback, void* user) {
    if (callback == nullptr) return 0;
    // The same record serves as both the second and third argument of the callback.
    return tavix::ForEachStoredRecord<TapRule>(kRuleStore, "Unable to read rule at: %s",
                                               [&](const TapRule& r) { return callback(user, &r, &r) != 0; })
               ? 1
               : 0;
}

uint32_t RuleInUse(uint32_t id) {
    RuleInUseContext ctx{id, 0};
    EnumerateTapLayouts(RuleInUseCallback, &ctx);
    return ctx.flags;
}

int RuleInUseCallback(void* context, const TapLayout* layout, int isActive) {
    auto& ctx = *static_cast<RuleInUseContext*>(context);
    if (!LayoutUsesRule(*layout, ctx.id)) return 1;
    ctx.flags |= RULE_IN_USE_SAVED;
    if (!isActive) return 1;
    ctx.flags |= RULE_IN_USE_ACTIVE;
    // Both flags are set and nothing more can be learned, so 0 ends the walk. A layout that is not
    // active returns 1, as the active one may still follow.
    return 0;
}

// The pointer is to the static table, which the caller must not free; the count may be left out by
// passing null.
const uint16_t* GetRuleTrimOffsets(uint32_t* countOut) {
    if (countOut != nullptr) *countOut = sizeof kTrimLengths / sizeof kTrimLengths[0];
    return kTrimLengths;
}

int GetRuleTrimOffsetIndex(uint32_t length) {
    for (size_t i = 0; i < sizeof kTrimLengths / sizeof kTrimLengths[0]; ++i) {
        // The result counts from 1: 192 gives 3, and 100, which is not in the table, gives -1.
        if (kTrimLengths[i] == length) return static_cast<int>(i + 1);
    }
    return -1;
}

void GetEmptyTapRule(TapRule* rule) {
    if (rule != nullptr) memcpy(rule, &kEmptyRule, sizeof *rule);
}

// Name, description and id play no part, so two differently named rules can be equal. Options are
// compared byte for byte, the expression up to its terminator. A null on either side gives 0, even
// when both are null.
int CompareRuleContent(const TapRule* a, const TapRule* b) {
    if (a == nullptr || b == nullptr) return 0;
    return memcmp(&a->options, &b->options, sizeof a->options) == 0 &&
                   strncmp(a->expression, b->expression, TAP_EXPRESSION_SIZE) == 0
               ? 1
               : 0;
}

}  // extern "C"
