// cmd_system.cpp - commands that act on the appliance as a whole: reboot,
// factory reset, switch-board power and the AC power-loss behaviour, applying
// an uploaded firmware file; and the two texts that describe the firmware
// state, which the banner, the version display and the event notices print.
#include <cstdio>
#include <cstring>

#include "cmd_ids.h"
#include "kelsh_util.h"
#include "kelsh_messages.h"

namespace msg = kelsh::msg;

namespace {

// Guards the commands that take no arguments: an extra word puts the count error (0 expected, argc
// given) in errText and returns false, which the handlers turn into CLI_ERR_ARGUMENTS before they
// change anything.
bool NoArguments(int argc, char** argv, char* errText, int errSize) {
    if (argc == 0) return true;
    cliFormatArgCountError(errText, errSize, 0, argc, argv);
    return false;
}

// The status block is shared with the daemon: each byte is read once.
uint32_t ReadWord(const volatile uint8_t* p) {
    // Assembles a little-endian word, so the bytes 01 02 00 00 give 513. Each byte is widened to
    // 32 unsigned bits before its shift; a plain int shifted by 24 could reach the sign bit.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// The result can be null, so each caller tests it before reading a flag or a version.
const volatile uint8_t* StatusBlock() {
    return reinterpret_cast<const volatile uint8_t*>(g_tavix.firmwareSegment);
}

// Byte offsets in the status block. A version is four 32-bit words, so the pending one fills bytes
// 4 to 19 and the current one bytes 20 to 35; bytes 0 and 1 hold the flags tested below.
constexpr int kPendingVersionOffset = 4;
constexpr int kCurrentVersionOffset = 20;

}  // namespace

// Returns its own text argument, so the call can stand directly in a print call, as in
// cmd_sys_firmware_flash. Without a status block the text is left empty.
char* cliGetFirmwareVersionText(char* text, size_t size) {
    if (text == nullptr || size == 0) return text;
    text[0] = '\0';
    const volatile uint8_t* block = StatusBlock();
    if (block == nullptr) return text;
    // Component i lies 4 * i bytes past the offset: component 2 of the current version is read at
    // byte 20 + 8 = 28.
    auto version = [&](int offset, int i) { return static_cast<int>(ReadWord(block + offset + 4 * i)); };
    std::snprintf(text, size, msg::kCurrentVersion, version(kCurrentVersionOffset, 0), version(kCurrentVersionOffset, 1),
                  version(kCurrentVersionOffset, 2), version(kCurrentVersionOffset, 3));
    // The pending words are used only while this flag is set. Their text is appended to the
    // current version; size is the whole buffer, not the space left.
    if (block[0] & FW_FLAGS0_PENDING_FIRMWARE) {
        char pending[128];
        std::snprintf(pending, sizeof pending, msg::kPendingVersion, version(kPendingVersionOffset, 0),
                      version(kPendingVersionOffset, 1), version(kPendingVersionOffset, 2),
                      version(kPendingVersionOffset, 3));
        cliUtil_StrCat(text, pending, size);
    }
    return text;
}

// Returns 1 when there is a state to report, and 0 with an empty text when there is none. withHint
// affects only the state where firmware is waiting to be applied.
int cliGetFirmwareFlashStatusText(char* text, size_t size, uint32_t withHint) {
    if (text == nullptr || size == 0) return 0;
    text[0] = '\0';
    const volatile uint8_t* block = StatusBlock();
    if (block == nullptr) return 0;
    // Tested first, so a running switch upgrade wins when both flags are set, and no hint is added
    // then.
    if (block[1] & FW_FLAGS1_SWITCH_UPGRADE) {
        cliUtil_StrCopy(text, msg::kFlashActive, size);
        return 1;
    }
    if (block[0] & FW_FLAGS0_PENDING_FIRMWARE) {
        cliUtil_StrCopy(text, msg::kFlashReady, size);
        if (withHint) cliUtil_StrCat(text, msg::kFlashHint, size);
        return 1;
    }
    return 0;
}

int cmd_sys_reboot(PCLIStruct cli, const CmdDef*, int argc, char** argv, char* errText, int errSize) {
    if (!NoArguments(argc, argv, errText, errSize)) return CLI_ERR_ARGUMENTS;
    // Only answer 0 goes on. Any other answer ends in CLI_OK, since declining is not a failed
    // command.
    if (cliAskChoice(cli, msg::kRebootQuestion, "y", "n", nullptr) != 0) return CLI_OK;
    // Logged ahead of the call, so the entry does not depend on the process outliving the reboot.
    OutputLogU(1, 2, "%s", msg::kRebootLog);
    if (!RebootDevice(&g_tavix)) {
        cliUtil_StrCopy(errText, msg::kRebootError, static_cast<size_t>(errSize));
        return CLI_ERR_COMMAND;
    }
    return CLI_OK;
}

int cmd_sys_factory_reset(PCLIStruct cli, const CmdDef*, int argc, char** argv, char* errText, int errSize) {
    if (!NoArguments(argc, argv, errText, errSize)) return CLI_ERR_ARGUMENTS;
    cliPrintf(cli, "%s", msg::kFactoryWarning);
    if (cliAskChoice(cli, msg::kFactoryQuestion, "y", "n", nullptr) != 0) return CLI_OK;
    OutputLogU(1, 2, "%s", msg::kFactoryLog);
    // A failed reset is logged here as well as returned in errText; a failed reboot is only
    // returned.
    if (!FactoryReset(&g_tavix)) {
        OutputLogU(4, 2, "%s", msg::kFactoryError);
        cliUtil_StrCopy(errText, msg::kFactoryError, static_cast<size_t>(errSize));
        return CLI_ERR_COMMAND;
    }
    return CLI_OK;
}

// Serves the three rows on, off and power-loss, told apart by row->id. The capabilities are read
// first because a request is compared with the present state; options.validMask collects only what
// has to change.
int cmd_sys_power_modify(PCLIStruct, const CmdDef* row, int argc, char** argv, char* errText, int errSize) {
    TapCapabilities caps;
    if (!GetTapCapabilities(&g_tavix, &caps)) {
        std::snprintf(errText, static_cast<size_t>(errSize), msg::kNoCapabilities, KELSH_PRODUCT_NAME);
        OutputLogU(4, 2, "%s", errText);
        return CLI_ERR_COMMAND;
    }
    TapOptions options{};
    if (row->id == CMD_ID_SYSTEM_POWER_OFF || row->id == CMD_ID_SYSTEM_POWER_ON) {
        if (!NoArguments(argc, argv, errText, errSize)) return CLI_ERR_ARGUMENTS;
        const bool off = row->id == CMD_ID_SYSTEM_POWER_OFF;
        // Power is switched only from the exact opposite state. "off" on a board that is already
        // off leaves validMask at 0 and still returns CLI_OK.
        if (off && caps.runState == TAP_RUN_STATE_POWERED_ON) {
            options.validMask |= TAP_OPTION_POWER_STATE;
            options.powerState = TAP_RUN_STATE_POWERED_OFF;
            OutputLogU(1, 0, msg::kPowerOffLog, KELSH_PRODUCT_NAME);
        } else if (!off && caps.runState == TAP_RUN_STATE_POWERED_OFF) {
            options.validMask |= TAP_OPTION_POWER_STATE;
            options.powerState = TAP_RUN_STATE_POWERED_ON;
            OutputLogU(1, 0, msg::kPowerOnLog, KELSH_PRODUCT_NAME);
        }
    } else {
        if (argc != 1) {
            cliFormatArgCountError(errText, errSize, 1, argc, argv);
            return CLI_ERR_ARGUMENTS;
        }
        char* value = nullptr;
        uint32_t setting = 0;
        // The order matters: value is null until the first call has set it, and the short circuit
        // keeps the lookup from running when that call fails. Both write their own error text.
        if (!cliUtil_GetValueArg(argc, argv, 0, &value, "power-loss", errText, errSize) ||
            !cliUtil_LookupIdStrValue(value, &gIdStr_AcPowerLossSetting, &setting, "power-loss", errText, errSize)) {
            return CLI_ERR_ARGUMENTS;
        }
        if (setting != caps.acPowerLossSetting) {
            options.validMask |= TAP_OPTION_AC_POWER_LOSS;
            options.acPowerLossSetting = static_cast<uint8_t>(setting);
            OutputLogU(1, 0, msg::kPowerLossLog, KELSH_PRODUCT_NAME, value);
        }
    }
    // With an empty mask nothing is sent, so repeating the present setting succeeds without
    // touching the device.
    if (options.validMask != 0 && !SetTapOptions(&g_tavix, options)) {
        std::snprintf(errText, static_cast<size_t>(errSize), msg::kPowerError, KELSH_PRODUCT_NAME);
        OutputLogU(4, 2, "%s", errText);
        return CLI_ERR_COMMAND;
    }
    return CLI_OK;
}

int cmd_show_power(PCLIStruct cli, const CmdDef*, int argc, char** argv, char* errText, int errSize) {
    if (!NoArguments(argc, argv, errText, errSize)) return CLI_ERR_ARGUMENTS;
    TapCapabilities caps;
    if (!GetTapCapabilities(&g_tavix, &caps)) {
        std::snprintf(errText, static_cast<size_t>(errSize), msg::kNoCapabilities, KELSH_PRODUCT_NAME);
        OutputLogU(4, 2, "%s", errText);
        return CLI_ERR_COMMAND;
    }
    cliPrintf(cli, msg::kShowPowerLoss, IdStrGetText(&gIdStr_AcPowerLossSetting, caps.acPowerLossSetting));
    return CLI_OK;
}

int cmd_sys_firmware_flash(PCLIStruct cli, const CmdDef*, int argc, char** argv, char* errText, int errSize) {
    if (!NoArguments(argc, argv, errText, errSize)) return CLI_ERR_ARGUMENTS;
    const volatile uint8_t* block = StatusBlock();
    if (block == nullptr) return CLI_ERR_COMMAND;
    char version[256];
    cliPrintf(cli, "\n%s\n", cliGetFirmwareVersionText(version, sizeof version));
    // Flashing needs a pending image and no upgrade in progress. The refusal is printed here, so
    // the handler returns CLI_OK and leaves errText alone.
    if ((block[1] & FW_FLAGS1_SWITCH_UPGRADE) || !(block[0] & FW_FLAGS0_PENDING_FIRMWARE)) {
        cliPrintfErr(cli, "%s", msg::kNoFlashFirmware);
        return CLI_OK;
    }
    const int answer = cliAskChoice(cli, msg::kFlashQuestion, "y", "n", nullptr);
    // Printed before the answer is tested, so each outcome below starts on a fresh line.
    cliPrintf(cli, "\n");
    if (answer != 0) {
        cliPrintf(cli, "%s", msg::kFlashCanceled);
        return CLI_OK;
    }
    if (ApplyFirmwareUpdate(&g_tavix)) cliPrintf(cli, "%s", msg::kFlashStarted);
    else cliPrintfErr(cli, "%s", msg::kFlashFailed);
    return CLI_OK;
}
