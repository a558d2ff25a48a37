// cmd_layout.cpp - the layout commands: list, clear, create, load, save,
// delete, rename and activate, and the layout's description and
// deduplication settings. Every change to a saved layout runs inside a layout
// transaction; edits of the loaded layout are saved at once through the save
// road (cli_layout.cpp).
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "cmd_ids.h"
#include "cmd_helpers.h"
#include "kelsh_messages.h"

namespace msg = kelsh::msg;
using kelsh::Confirmed;
using kelsh::LayoutTransaction;
using kelsh::SetText;

namespace {

// The session works on one loaded layout, g_ActiveLayout, with g_bLayoutModified telling whether
// it has unsaved edits. Create, load and save prepare a separate copy on the heap and assign it to
// g_ActiveLayout only once the library has accepted it, so a failure leaves the loaded layout as
// it was. Clear, description and deduplication edit g_ActiveLayout in place and pass it to
// cliUtil_SaveLayout. Questions are asked before a LayoutTransaction is opened, so none is held
// while waiting for an answer, and the object's destructor ends it on every return. The prompt is
// refreshed when the loaded layout or its name is replaced.
constexpr size_t kQuestionSize = 120;   // questions are cut to 119 characters
// Passed to the row format for the heading and for the entries alike, which keeps the two aligned.
constexpr int kLayoutNameColumn = 32;
// Any other looked-up value counts as enable.
constexpr uint32_t kDisable = 0;

// A text from a stored record as it may be printed: control characters in
// caret form.
struct Shown {
    // Caret form turns one control character into two. A description of N bytes holds at most N -
    // 1 characters, which need at most 2 * (N - 1) + 1 bytes, so twice the size is enough.
    char text[2 * TAP_LAYOUT_DESCRIPTION_SIZE];
    explicit Shown(const char* from) { cliEscapeText(from != nullptr ? from : "", text, sizeof text); }
};

// Fills errText itself, so callers only have to return CLI_ERR_ARGUMENTS.
bool CountIs(int argc, char** argv, int expected, char* errText, int errSize) {
    if (argc == expected) return true;
    cliFormatArgCountError(errText, errSize, expected, argc, argv);
    return false;
}

// Sets an upper bound only. A missing word is left to cliUtil_GetValueArg, or means the loaded
// layout where the command allows that.
bool CountAtMost(int argc, char** argv, int most, char* errText, int errSize) {
    if (argc <= most) return true;
    cliFormatArgCountError(errText, errSize, most, argc, argv);
    return false;
}

// The library's name rule, and no DEL, which it lets through but which a
// layout script cannot carry.
bool ValidLayoutName(const char* name) { return IsValidTapLayoutName(name) && IsPrintableText(name); }

// Returns the error code so that callers can set the message and leave in one statement.
int InvalidName(char* errText, int errSize) {
    SetText(errText, errSize, g_pszInvalidFileNameFmt, msg::kLayoutWord, TAP_NAME_SIZE);
    return CLI_ERR_ARGUMENTS;
}

// "y" of a yes/no question (a non-interactive session answers it at once).
bool ConfirmDiscard(PCLIStruct cli) { return !g_bLayoutModified || Confirmed(cli, msg::kDiscardQuestion); }

// An exact comparison that respects case and looks at no more than TAP_NAME_SIZE characters.
bool IsLoadedName(const char* name) { return std::strncmp(name, g_ActiveLayout.name, TAP_NAME_SIZE) == 0; }

}  // namespace

// Shows each saved layout with its status. A list that cannot be loaded prints a notice and still
// returns CLI_OK, and an empty one prints the notice followed by the heading and legend without
// rows.
int cmd_layout_list(PCLIStruct cli, const CmdDef*, int argc, char** argv, char* errText, int errSize) {
    if (!CountIs(argc, argv, 0, errText, errSize)) return CLI_ERR_ARGUMENTS;
    auto list = std::make_unique<TapLayoutList>();
    std::memset(list.get(), 0, sizeof *list);
    if (!LoadTapLayoutList(list.get())) {
        cliPrintf(cli, "%s", msg::kNoLayoutList);
        return CLI_OK;
    }
    if (list->count == 0) cliPrintf(cli, "%s", msg::kNoSavedLayouts);
    cliPrintf(cli, msg::kLayoutListRow, msg::kLayoutListStatus, kLayoutNameColumn, msg::kLayoutListName,
              msg::kLayoutListDescription);
    cliPrintf(cli, "%s", msg::kLayoutListRule);
    // An empty activeName means that no layout is active. activeId is then ignored, so a layout
    // that happens to carry the same number is not marked.
    const bool haveActive = list->activeName[0] != '\0';
    // The second bound keeps the index inside the array even if the stored count is larger.
    for (int i = 0; i < list->count && i < TAP_MAX_LAYOUTS; ++i) {
        const TapLayoutInfo& info = list->layouts[i];
        // The active layout is known by its id: renaming it leaves the old
        // name in the active image until it is activated again.
        const bool active = haveActive && info.id == list->activeId;
        // Built from up to three marks: an active, loaded and modified layout gives "A L M", a
        // loaded and modified one that is not active gives "L M". The longest takes 5 characters
        // and a terminator, which fits in 8.
        char status[8] = "";
        if (active) cliUtil_StrCat(status, "A", sizeof status);
        if (IsLoadedName(info.name)) {
            cliUtil_StrCat(status, active ? " L" : "L", sizeof status);
            if (g_bLayoutModified) cliUtil_StrCat(status, " M", sizeof status);
        }
        // The Shown temporaries live until the call has returned, so their text may be passed as
        // pointers.
        cliPrintf(cli, msg::kLayoutListRow, status, kLayoutNameColumn, Shown(info.name).text,
                  Shown(info.description).text);
    }
    cliPrintf(cli, "%s", msg::kLayoutListLegend);
    return CLI_OK;
}

// Answering no leaves the layout untouched and returns CLI_OK: declining is not an error. The same
// holds for the other questions in these commands.
int cmd_layout_clear(PCLIStruct cli, const CmdDef*, int argc, char** argv, char* errText, int errSize) {
    if (!CountIs(argc, argv, 0, errText, errSize)) return CLI_ERR_ARGUMENTS;
    char question[kQuestionSize];
    SetText(question, sizeof question, msg::kClearQuestion, Shown(g_ActiveLayout.name).text);
    if (!Confirmed(cli, question)) return CLI_OK;
    cliUtil_InitLayoutPorts(&g_ActiveLayout, 0);
    return cliUtil_SaveLayout(&g_ActiveLayout, errText, errSize, 1) ? CLI_OK : CLI_ERR_COMMAND;
}

// Stores an empty layout under the new name and makes it the loaded one. Name and pending edits
// are dealt with first, so a bad name is refused before the user is asked to discard anything.
int cmd_layout_create(PCLIStruct cli, const CmdDef*, int argc, char** argv, char* errText, int errSize) {
    char* name = nullptr;
    if (!cliUtil_GetValueArg(argc, argv, 0, &name, msg::kLayoutParameter, errText, errSize)) return CLI_ERR_ARGUMENTS;
    if (!CountIs(argc, argv, 1, errText, errSize)) return CLI_ERR_ARGUMENTS;
    if (!ValidLayoutName(name)) return InvalidName(errText, errSize);
    if (!ConfirmDiscard(cli)) return CLI_OK;
    LayoutTransaction transaction;
    if (!transaction.open()) return CLI_ERR_COMMAND;
    // Looked up inside the transaction, so the check and the save that relies on it belong
    // together.
    if (LayoutExistsByName(name)) {
        SetText(errText, errSize, msg::kLayoutAlreadyDefined, name);
        return CLI_ERR_COMMAND;
    }
    auto layout = std::make_unique<TapLayout>();
    cliUtil_InitLayoutPorts(layout.get(), 1);
    cliUtil_StrCopy(layout->name, name, sizeof layout->name);
    if (!cliUtil_SaveLayout(layout.get(), errText, errSize, 0)) return CLI_ERR_COMMAND;
    // Reached only after the save succeeded; until then the previous layout is still loaded.
    g_ActiveLayout = *layout;
    cliUtil_UpdatePrompt(cli);
    return CLI_OK;
}

int cmd_layout_load(PCLIStruct cli, const CmdDef*, int argc, char** argv, char* errText, int errSize) {
    if (!CountAtMost(argc, argv, 1, errText, errSize)) return CLI_ERR_ARGUMENTS;
    char* name = nullptr;
    if (!cliUtil_GetValueArg(argc, argv, 0, &name, msg::kLayoutParameter, errText, errSize)) return CLI_ERR_ARGUMENTS;
    if (!ConfirmDiscard(cli)) return CLI_OK;
    // Loading straight into g_ActiveLayout could leave it half filled on failure, so the record
    // goes through a buffer of its own.
    auto layout = std::make_unique<TapLayout>();
    if (!LoadTapLayoutByName(name, layout.get())) {
        SetText(errText, errSize, msg::kUnableToLoadLayout, name);
        return CLI_ERR_COMMAND;
    }
    g_ActiveLayout = *layout;
    // Memory and store now agree. Without this reset the discarded edits would still count as
    // pending for the next question.
    g_bLayoutModified = 0;
    cliUtil_UpdatePrompt(cli);
    return CLI_OK;
}

// Without an argument, or with the loaded layout's own name, this stores the loaded layout in its
// place. Any other name makes a new layout: with "a" loaded, saving as "b" leaves the stored "a"
// alone and "b" becomes the loaded one.
int cmd_layout_save(PCLIStruct cli, const CmdDef*, int argc, char** argv, char* errText, int errSize) {
    if (!CountAtMost(argc, argv, 1, errText, errSize)) return CLI_ERR_ARGUMENTS;
    char* name = nullptr;
    if (argc == 1) {
        if (!cliUtil_GetValueArg(argc, argv, 0, &name, msg::kLayoutParameter, errText, errSize))
            return CLI_ERR_ARGUMENTS;
        if (!ValidLayoutName(name)) return InvalidName(errText, errSize);
    } else if (!ValidLayoutName(g_ActiveLayout.name)) {
        return InvalidName(errText, errSize);
    }
    LayoutTransaction transaction;
    if (!transaction.open()) return CLI_ERR_COMMAND;
    auto copy = std::make_unique<TapLayout>(g_ActiveLayout);
    // The loaded layout's own name skips the existence check, which would otherwise refuse every
    // ordinary save given by name.
    if (name != nullptr && !IsLoadedName(name)) {
        if (LayoutExistsByName(name)) {
            SetText(errText, errSize, msg::kLayoutNameExists, name);
            return CLI_ERR_ARGUMENTS;
        }
        // Saved as a new layout; the loaded one stays as it was stored.
        cliUtil_StrCopy(copy->name, name, sizeof copy->name);
        // The copy still carries the id of the loaded layout. It is reset so that the save does
        // not address that layout's record.
        copy->id = 0;
    }
    if (!cliUtil_SaveLayout(copy.get(), errText, errSize, 1)) return CLI_ERR_COMMAND;
    g_ActiveLayout = *copy;
    cliUtil_UpdatePrompt(cli);
    return CLI_OK;
}

// Activation goes by name and so takes the layout as stored, not as edited in memory. That is why
// pending edits are saved first when no argument is given. With an argument, g_bLayoutModified is
// not consulted.
int cmd_layout_activate(PCLIStruct cli, const CmdDef*, int argc, char** argv, char* errText, int errSize) {
    if (!CountAtMost(argc, argv, 1, errText, errSize)) return CLI_ERR_ARGUMENTS;
    const char* name = g_ActiveLayout.name;
    if (argc == 1) {
        char* value = nullptr;
        if (!cliUtil_GetValueArg(argc, argv, 0, &value, msg::kLayoutParameter, errText, errSize))
            return CLI_ERR_ARGUMENTS;
        name = value;
    } else if (g_bLayoutModified) {
        if (!Confirmed(cli, msg::kSaveAndActivateQuestion)) return CLI_OK;
        // The ports are validated before the save, so a layout that fails the check is neither
        // stored nor activated.
        if (!cliUtil_ValidateLayoutPorts(&g_ActiveLayout, errText, errSize)) return CLI_ERR_COMMAND;
        if (!SaveTapLayout(&g_ActiveLayout)) {
            SetText(errText, errSize, msg::kUnableToSaveLayout, name);
            OutputLogU(LOG_SEV_ERROR, LOG_CAT_USER, "%s", errText);
            return CLI_ERR_COMMAND;
        }
        OutputLogU(LOG_SEV_INFO, LOG_CAT_USER, msg::kSavedLayoutLog, name);
        // The save is complete whatever happens next; if the activation fails, the edits are
        // stored and no longer pending.
        g_bLayoutModified = 0;
    }
    LayoutTransaction transaction;
    if (!transaction.open()) return CLI_ERR_COMMAND;
    char reason[TAP_ACTIVATE_ERROR_SIZE] = "";
    if (!SetActiveTapLayoutByName(&g_tavix, name, reason)) {
        SetText(errText, errSize, msg::kUnableToActivate, name);
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_USER, "%s", errText);
        return CLI_ERR_COMMAND;
    }
    OutputLogU(LOG_SEV_INFO, LOG_CAT_USER, msg::kActivatedLayoutLog, name);
    return CLI_OK;
}

// Removes a saved layout unless it is the active one. The name serves to find the record; the
// comparison with the active layout and the deletion itself go by id.
int cmd_layout_delete(PCLIStruct cli, const CmdDef*, int argc, char** argv, char* errText, int errSize) {
    if (!CountAtMost(argc, argv, 1, errText, errSize)) return CLI_ERR_ARGUMENTS;
    char* name = nullptr;
    if (!cliUtil_GetValueArg(argc, argv, 0, &name, msg::kLayoutParameter, errText, errSize)) return CLI_ERR_ARGUMENTS;
    // Kept in a variable because it is needed twice: for the question now and for replacing the
    // loaded layout after the deletion.
    const bool loaded = IsLoadedName(name);
    if (loaded && !Confirmed(cli, msg::kDeleteLoadedQuestion)) return CLI_OK;
    LayoutTransaction transaction;
    if (!transaction.open()) return CLI_ERR_COMMAND;
    auto layout = std::make_unique<TapLayout>();
    if (!LoadTapLayoutByName(name, layout.get())) {
        SetText(errText, errSize, msg::kLayoutNotOnSystem, name);
        return CLI_ERR_COMMAND;
    }
    uint32_t activeId = 0;
    // The refusal needs both a known active id and a match. If no active id can be obtained, the
    // deletion goes on.
    if (GetActiveTapLayoutId(&activeId) && activeId == layout->id) {
        SetText(errText, errSize, msg::kDeleteActiveRefused, name);
        return CLI_ERR_COMMAND;
    }
    if (!DeleteTapLayout(layout->id)) {
        SetText(errText, errSize, msg::kUnableToDelete, name);
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_USER, "%s", errText);
        return CLI_ERR_COMMAND;
    }
    OutputLogU(LOG_SEV_INFO, LOG_CAT_USER, msg::kDeletedLayoutLog, layout->name);
    if (loaded) {
        // The loaded layout no longer exists in the store, so the session falls back to the active
        // one, or to an initialised layout if that cannot be loaded.
        if (!LoadActiveTapLayout(&g_ActiveLayout)) cliUtil_InitLayoutPorts(&g_ActiveLayout, 1);
        g_bLayoutModified = 0;
        cliUtil_UpdatePrompt(cli);
    }
    return CLI_OK;
}

// Loads the stored record, changes its name and saves it with the same id, so it remains the same
// layout and an active one is still recognised by cmd_layout_list.
int cmd_layout_rename(PCLIStruct cli, const CmdDef*, int argc, char** argv, char* errText, int errSize) {
    if (!CountAtMost(argc, argv, 2, errText, errSize)) return CLI_ERR_ARGUMENTS;
    char* oldName = nullptr;
    char* newName = nullptr;
    if (!cliUtil_GetValueArg(argc, argv, 0, &oldName, msg::kLayoutParameter, errText, errSize) ||
        !cliUtil_GetValueArg(argc, argv, 1, &newName, msg::kNewLayoutParameter, errText, errSize))
        return CLI_ERR_ARGUMENTS;
    if (!ValidLayoutName(newName)) return InvalidName(errText, errSize);
    LayoutTransaction transaction;
    if (!transaction.open()) return CLI_ERR_COMMAND;
    auto layout = std::make_unique<TapLayout>();
    if (!LoadTapLayoutByName(oldName, layout.get())) {
        SetText(errText, errSize, msg::kLayoutNotOnSystem, oldName);
        return CLI_ERR_COMMAND;
    }
    // The old name is still stored at this point, so renaming a layout to its own name is refused
    // here as well.
    if (LayoutExistsByName(newName)) {
        SetText(errText, errSize, msg::kLayoutExists, newName);
        return CLI_ERR_COMMAND;
    }
    cliUtil_StrCopy(layout->name, newName, sizeof layout->name);
    if (!SaveTapLayout(layout.get())) {
        SetText(errText, errSize, msg::kUnableToRename, oldName, newName);
        return CLI_ERR_COMMAND;
    }
    // Room for both names and the format with its terminator. The text is built once so that
    // screen and log carry the same words.
    char text[2 * TAP_NAME_SIZE + sizeof msg::kRenamed];
    std::snprintf(text, sizeof text, msg::kRenamed, oldName, layout->name);
    cliPrintf(cli, "%s", text);
    OutputLogU(LOG_SEV_INFO, LOG_CAT_NONE, "%s", text);
    if (IsLoadedName(oldName)) {
        // Only the name is taken over. Copying the whole record would overwrite edits of the
        // loaded layout that are not saved yet.
        cliUtil_StrCopy(g_ActiveLayout.name, layout->name, sizeof g_ActiveLayout.name);
        cliUtil_UpdatePrompt(cli);
    }
    return CLI_OK;
}

int cmd_layout_desc_modify(PCLIStruct, const CmdDef*, int argc, char** argv, char* errText, int errSize) {
    if (!CountIs(argc, argv, 1, errText, errSize)) return CLI_ERR_ARGUMENTS;
    char* text = nullptr;
    if (!cliUtil_GetValueArg(argc, argv, 0, &text, msg::kDescriptionParameter, errText, errSize))
        return CLI_ERR_ARGUMENTS;
    // Characters 32 to 126 (DEL is a control character), none of " & ' < >.
    for (const char* p = text; *p != '\0'; ++p) {
        // The cast makes bytes above 127 positive where char is signed, so 0xE9 is compared as 233
        // and refused by the upper bound.
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 32 || c > 126 || std::strchr("\"&'<>", c) != nullptr) {
            SetText(errText, errSize, g_pszInvalidDescriptionFmt, msg::kLayoutWord, TAP_LAYOUT_DESCRIPTION_SIZE);
            return CLI_ERR_ARGUMENTS;
        }
    }
    cliUtil_StrCopy(g_ActiveLayout.description, text, sizeof g_ActiveLayout.description);
    return cliUtil_SaveLayout(&g_ActiveLayout, errText, errSize, 0) ? CLI_OK : CLI_ERR_COMMAND;
}

// One handler serves five commands; the id of the command row selects the bit to change. An
// unknown id returns before the layout is touched.
int cmd_layout_dedup_modify(PCLIStruct, const CmdDef* row, int argc, char** argv, char* errText, int errSize) {
    if (!CountIs(argc, argv, 1, errText, errSize)) return CLI_ERR_ARGUMENTS;
    char* word = nullptr;
    if (!cliUtil_GetValueArg(argc, argv, 0, &word, msg::kEnableDisableParameter, errText, errSize))
        return CLI_ERR_ARGUMENTS;
    uint32_t on = kDisable;
    if (!cliUtil_LookupIdStrValue(word, &gIdStr_EnableDisable, &on, nullptr, errText, errSize))
        return CLI_ERR_ARGUMENTS;
    uint8_t bit = 0;
    switch (row->id) {
        case CMD_ID_MODIFY_LAYOUT_DEDUP_IGNORE_TTL: bit = TAP_DEDUP_IGNORE_TTL; break;
        case CMD_ID_MODIFY_LAYOUT_DEDUP_IGNORE_MAC: bit = TAP_DEDUP_IGNORE_MAC; break;
        case CMD_ID_MODIFY_LAYOUT_DEDUP_IGNORE_VLAN: bit = TAP_DEDUP_IGNORE_VLAN_MPLS; break;
        case CMD_ID_MODIFY_LAYOUT_DEDUP_IGNORE_TOS: bit = TAP_DEDUP_IGNORE_TOS_TC; break;
        case CMD_ID_MODIFY_LAYOUT_DEDUP_IGNORE_IP: bit = TAP_DEDUP_IGNORE_IP; break;
        default: return CLI_ERR_ARGUMENTS;
    }
    // Only the selected bit changes. With a mask of 0x05 and bit 0x04, enable leaves 0x05 and
    // disable gives 0x01. The operators work on int, so the result is cast back to the field's 8
    // bits.
    if (on != kDisable) g_ActiveLayout.dedupIgnore = static_cast<uint8_t>(g_ActiveLayout.dedupIgnore | bit);
    else g_ActiveLayout.dedupIgnore = static_cast<uint8_t>(g_ActiveLayout.dedupIgnore & ~bit);
    return cliUtil_SaveLayout(&g_ActiveLayout, errText, errSize, 1) ? CLI_OK : CLI_ERR_COMMAND;
}
