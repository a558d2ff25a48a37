// cmd_time.cpp - the clock and time settings: the time source, setting the
// clock by hand, the NTP server list, the global and per-user time zones, the
// restart of the time service and the two timestamp trailer ids. Each setting
// command reads the whole time settings record, changes one field and writes
// it back; the time service takes the change at its next restart. Typed host
// names and zone names are checked before anything is written: both end up
// in files other programs read (ntpd's configuration, the TZ variable).
#include <cstdio>
#include <cstring>
#include <ctime>

#include "rule_args.h"
#include "kelsh_messages.h"

namespace msg = kelsh::msg;

namespace {

// Counts characters without the terminator, so the host field needs 255 bytes to keep the longest
// accepted name whole.
constexpr int kMaxHostLength = 254;
// Compared with row->id in cmd_sys_trailer_modify. It must equal the id of the group row in the
// command table, or a group number would be checked against the box limit and stored as the box
// id.
constexpr uint16_t kRowGroupId = 199;
// Must equal the table id of the row that adds a pool. With any other value cmd_sys_time_ntp_add
// would store the pool as a plain server.
constexpr uint16_t kRowNtpPool = 73;
// Both limits are inclusive: group 15 is accepted and 16 is refused.
constexpr uint32_t kMaxGroupId = 15;
constexpr uint32_t kMaxBoxId = 31;

// Writes the error text itself on a mismatch, so callers only have to return CLI_ERR_ARGUMENTS.
bool CountIs(int expected, int argc, char** argv, char* errText, int errSize) {
    if (argc == expected) return true;
    cliFormatArgCountError(errText, errSize, expected, argc, argv);
    return false;
}

// Fetches argument index as a plain value, then checks the word count.
bool GetValueThenCount(int argc, char** argv, int index, int expected, const char* parameter, char** value,
                       char* errText, int errSize) {
    // The order matters: the value is fetched first, so a problem with it is reported against the
    // named parameter, and only then are surplus words turned down by the count.
    return cliUtil_GetValueArg(argc, argv, index, value, parameter, errText, errSize) &&
           CountIs(expected, argc, argv, errText, errSize);
}

// Returns the result it was given, so a handler can report and leave in one statement. The text is
// copied as it stands, without formatting, so messages with placeholders must go through snprintf
// instead. Callers pass log as false for failed displays and for mistyped values, which are shown
// to the user but kept out of the log.
int Fail(int result, const char* text, char* errText, int errSize, bool log = true) {
    cliUtil_StrCopy(errText, text, static_cast<size_t>(errSize));
    if (log) OutputLogU(LOG_SEV_ERROR, LOG_CAT_USER, "%s", text);
    return result;
}

// Null and empty text count as not numeric, and so does anything with a sign, a space or a point,
// such as "-1" or "+3".
bool AllDigits(const char* text) {
    if (text == nullptr || *text == '\0') return false;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
    }
    return true;
}

// Decimal digits only, at most max; longer numbers never overflow.
bool ParseDigits(const char* text, uint32_t max, uint32_t* value) {
    if (!AllDigits(text)) return false;
    uint64_t v = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        // The limit is tested after every digit, so v never exceeds max before the next
        // multiplication and 64 bits are ample. With max 15, "123" goes 1, 12, 123 and stops
        // there. Leading zeros are harmless: "007" gives 7. On failure *value is left untouched.
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        if (v > max) return false;
    }
    *value = static_cast<uint32_t>(v);
    return true;
}

// A time-zone value: "clear" empties it; any other text must name a zone.
bool TimeZoneValue(const char* value, char* out, size_t size, char* errText, int errSize) {
    // The clear word is handled before the zone check, because it stands for an empty zone and is
    // not itself a zone name.
    if (std::strcmp(value, msg::kClearWord) == 0) {
        out[0] = '\0';
        return true;
    }
    if (!IsValidTimeZoneText(value)) {
        // The typed word goes through a small buffer so that a very long one cannot crowd the rest
        // of the message out of errText.
        char quoted[128];
        cliUtil_StrCopy(quoted, value, sizeof quoted);
        std::snprintf(errText, static_cast<size_t>(errSize), msg::kBadTimeZone, quoted);
        return false;
    }
    cliUtil_StrCopy(out, value, size);
    return true;
}

// The count comes from a stored record, so it is capped at the array size. Loops and index
// arithmetic on config.ntp use this result, never sourceCount directly, or a larger stored number
// would lead them past the end of the array.
int NtpCount(const OxTimeConfig& config) {
    return config.sourceCount < OXTIME_MAX_NTP_SOURCES ? config.sourceCount : OXTIME_MAX_NTP_SOURCES;
}

}  // namespace

int cmd_show_general_time(PCLIStruct cli, const CmdDef*, int argc, char** argv, char* errText, int errSize) {
    if (!CountIs(0, argc, argv, errText, errSize)) return CLI_ERR_ARGUMENTS;
    OxTimeConfig config{};
    if (!ReadOxTimeConfig(&config)) return Fail(CLI_ERR_COMMAND, msg::kReadTimeError, errText, errSize, false);
    CliUserConfig user;
    cliLoadUserConfig(g_szUserName, &user);
    char now[32];
    const time_t t = time(nullptr);
    struct tm local {};
    // strftime returns 0 when the result does not fit, and the buffer contents are then
    // unspecified, so the text is emptied and the display goes on without a time. The date, the
    // time and the spaces take 20 characters, which leaves 11 for the zone abbreviation.
    if (localtime_r(&t, &local) == nullptr || std::strftime(now, sizeof now, "%m/%d/%Y %H:%M:%S %Z", &local) == 0) {
        now[0] = '\0';
    }
    // One scratch buffer serves the zones and the hosts in turn. This works because each cliPrintf
    // below uses a single escaped text; two in the same call would overwrite each other. It is
    // twice the host field in size because escaping can lengthen a text.
    char text[2 * sizeof config.ntp[0].host];
    cliPrintf(cli, msg::kShowSystemTime, now);
    cliPrintf(cli, msg::kShowGlobalTz, cliEscapeText(config.tz, text, sizeof text));
    cliPrintf(cli, msg::kShowUserTz, cliEscapeText(user.tz, text, sizeof text));
    cliPrintf(cli, msg::kShowTimeSource, IdStrGetText(&gIdStr_TimeSource, config.source));
    cliPrintf(cli, "%s", msg::kShowNtpHead);
    const int count = NtpCount(config);
    for (int i = 0; i < count; ++i) {
        // Entries are numbered from 1, and cmd_sys_time_ntp_delete accepts these same numbers. A
        // nonzero type marks a pool.
        cliPrintf(cli, msg::kShowNtpEntry, i + 1, config.ntp[i].type != 0 ? msg::kNtpPoolWord : msg::kNtpServerWord,
                  cliEscapeText(config.ntp[i].host, text, sizeof text));
    }
    if (count == 0) cliPrintf(cli, "%s", msg::kNoNtpServers);
    return CLI_OK;
}

int cmd_show_general_trailer(PCLIStruct cli, const CmdDef*, int argc, char** argv, char* errText, int errSize) {
    if (!CountIs(0, argc, argv, errText, errSize)) return CLI_ERR_ARGUMENTS;
    OxTimeConfig config{};
    if (!ReadOxTimeConfig(&config)) return Fail(CLI_ERR_COMMAND, msg::kReadTimeError, errText, errSize, false);
    cliPrintf(cli, "%s", msg::kTrailerHead);
    cliPrintf(cli, msg::kTrailerGroup, config.groupId);
    cliPrintf(cli, msg::kTrailerBox, config.boxId);
    return CLI_OK;
}

int cmd_sys_time_source_modify(PCLIStruct cli, const CmdDef*, int argc, char** argv, char* errText, int errSize) {
    char* value = nullptr;
    if (!cliUtil_GetValueArg(argc, argv, 0, &value, msg::kTimeSourceParameter, errText, errSize)) {
        return CLI_ERR_ARGUMENTS;
    }
    // The id is kept in a signed 64-bit variable so that the negative result for an unknown word
    // can be tested before the value is narrowed to the one-byte field.
    const int64_t source = IdStrGetId(&gIdStr_TimeSource, value);
    if (source < 0) {
        char words[128];
        char quoted[128];
        cliUtil_StrCopy(quoted, value, sizeof quoted);
        // The list of accepted words is built from the table used for the lookup, so the message
        // follows any change to that table.
        cliUtil_FormatOptionError(OPTERR_UNSUPPORTED_VALUE_EXPECTING, errText, errSize, quoted, msg::kTimeSourceId,
                                  IdStrJoinTexts(&gIdStr_TimeSource, words, sizeof words, "|"));
        return CLI_ERR_ARGUMENTS;
    }
    if (!CountIs(1, argc, argv, errText, errSize)) return CLI_ERR_ARGUMENTS;
    OxTimeConfig config{};
    if (!ReadOxTimeConfig(&config)) return Fail(CLI_ERR_COMMAND, msg::kReadTimeError, errText, errSize);
    config.source = static_cast<uint8_t>(source);
    if (!WriteOxTimeConfig(&config)) return Fail(CLI_ERR_COMMAND, msg::kWriteTimeError, errText, errSize);
    cliPrintf(cli, msg::kTimeSourceChanged, value);
    OutputLogU(LOG_SEV_INFO, LOG_CAT_USER, msg::kTimeSourceLog, value);
    return CLI_OK;
}

int cmd_sys_time_set(PCLIStruct, const CmdDef*, int argc, char** argv, char* errText, int errSize) {
    char* value = nullptr;
    if (!GetValueThenCount(argc, argv, 0, 1, msg::kTimeParameter, &value, errText, errSize)) {
        return CLI_ERR_ARGUMENTS;
    }
    OxTimeConfig config{};
    if (!ReadOxTimeConfig(&config)) return Fail(CLI_ERR_COMMAND, msg::kReadTimeErrorCap, errText, errSize);
    // The record is only read here, never written. The clock can be set by hand only while no
    // source is selected, and the message names the one in force.
    if (config.source != OXTIME_SOURCE_NONE) {
        std::snprintf(errText, static_cast<size_t>(errSize), msg::kTimeSourceNotNone,
                      IdStrGetText(&gIdStr_TimeSource, config.source));
        return CLI_ERR_ARGUMENTS;
    }
    struct tm typed {};
    // strptime stops where the format ends, so the end pointer must sit on the terminator;
    // otherwise trailing text after a good time would be accepted.
    const char* end = strptime(value, msg::kTimeFormat, &typed);
    if (end == nullptr || *end != '\0') return Fail(CLI_ERR_ARGUMENTS, msg::kBadTimeFormat, errText, errSize, false);
    // mktime normalises its argument in place, so it works on a copy and the typed fields stay
    // available for the comparison below.
    struct tm converted = typed;
    // A negative value makes mktime work out from the zone whether summer time applies. Left at 0,
    // a summer time could come out an hour off.
    converted.tm_isdst = -1;
    const time_t seconds = mktime(&converted);
    // A day the month does not have (02/30) comes back as another date, and
    // the clock takes seconds since 1970 in 32 bits.
    if (seconds == static_cast<time_t>(-1) || seconds < 0 || static_cast<uint64_t>(seconds) > UINT32_MAX ||
        converted.tm_mday != typed.tm_mday || converted.tm_mon != typed.tm_mon || converted.tm_year != typed.tm_year) {
        return Fail(CLI_ERR_ARGUMENTS, msg::kBadTimeFormat, errText, errSize, false);
    }
    // The cast loses nothing, since the checks above have limited seconds to 0 through UINT32_MAX.
    if (!ManuallySetTime(&g_tavix, static_cast<uint32_t>(seconds))) {
        return Fail(CLI_ERR_COMMAND, msg::kSetTimeError, errText, errSize);
    }
    return CLI_OK;
}

int cmd_sys_time_ntp_add(PCLIStruct cli, const CmdDef* row, int argc, char** argv, char* errText, int errSize) {
    char* host = nullptr;
    if (!GetValueThenCount(argc, argv, 0, 1, msg::kHostParameter, &host, errText, errSize)) return CLI_ERR_ARGUMENTS;
    OxTimeConfig config{};
    if (!ReadOxTimeConfig(&config)) return Fail(CLI_ERR_COMMAND, msg::kReadTimeErrorCap, errText, errSize);
    const int count = NtpCount(config);
    char quoted[128];
    cliUtil_StrCopy(quoted, host, sizeof quoted);
    for (int i = 0; i < count; ++i) {
        // The comparison is bounded by the field size, so it cannot run past a stored host that
        // fills its field. The type is not looked at: a host listed as a server cannot be added
        // again as a pool.
        if (std::strncmp(config.ntp[i].host, host, sizeof config.ntp[i].host) == 0) {
            std::snprintf(errText, static_cast<size_t>(errSize), msg::kNtpExists, quoted);
            return CLI_ERR_COMMAND;
        }
    }
    // Tested after the search for duplicates, so a host already present in a full list is reported
    // as existing and not as one too many.
    if (count >= OXTIME_MAX_NTP_SOURCES) {
        std::snprintf(errText, static_cast<size_t>(errSize), msg::kNtpFull, OXTIME_MAX_NTP_SOURCES);
        return CLI_ERR_COMMAND;
    }
    if (std::strlen(host) > static_cast<size_t>(kMaxHostLength)) {
        std::snprintf(errText, static_cast<size_t>(errSize), msg::kNtpTooLong, kMaxHostLength);
        return CLI_ERR_ARGUMENTS;
    }
    if (!IsValidRemoteHostText(host)) {
        std::snprintf(errText, static_cast<size_t>(errSize), msg::kNtpBadHost, quoted);
        return CLI_ERR_ARGUMENTS;
    }
    const bool pool = row->id == kRowNtpPool;
    OxTimeNtpSource& entry = config.ntp[count];
    // Clears the whole slot first, so that no bytes of an earlier, longer host are written back
    // with the record.
    std::memset(&entry, 0, sizeof entry);
    entry.type = pool ? 1 : 0;
    cliUtil_StrCopy(entry.host, host, sizeof entry.host);
    // With two entries stored, count is 2, the new one goes into ntp[2] and the stored count
    // becomes 3.
    config.sourceCount = static_cast<uint8_t>(count + 1);
    if (!WriteOxTimeConfig(&config)) return Fail(CLI_ERR_COMMAND, msg::kWriteTimeErrorCap, errText, errSize);
    cliPrintf(cli, "%s", msg::kRestartTimeHint);
    OutputLogU(LOG_SEV_INFO, LOG_CAT_USER, msg::kNtpAddedLog, pool ? msg::kNtpPoolSuffix : "", host);
    return CLI_OK;
}

int cmd_sys_time_ntp_delete(PCLIStruct cli, const CmdDef*, int argc, char** argv, char* errText, int errSize) {
    char* value = nullptr;
    if (!GetValueThenCount(argc, argv, 0, 1, msg::kHostOrIdParameter, &value, errText, errSize)) {
        return CLI_ERR_ARGUMENTS;
    }
    OxTimeConfig config{};
    if (!ReadOxTimeConfig(&config)) return Fail(CLI_ERR_COMMAND, msg::kReadTimeErrorCap, errText, errSize);
    const int count = NtpCount(config);
    int found = -1;
    // A word made only of digits is taken as a list position, anything else as a host name.
    if (AllDigits(value)) {
        uint32_t number = 0;
        // The entry count serves as the upper limit. With three entries "4" fails inside
        // ParseDigits, while "0" passes it and is caught by the second test. With an empty list
        // every number is refused.
        if (!ParseDigits(value, static_cast<uint32_t>(count), &number) || number < 1) {
            // The number as typed, without its leading zeros.
            const char* digits = value;
            while (digits[0] == '0' && digits[1] != '\0') ++digits;
            char quoted[128];
            cliUtil_StrCopy(quoted, digits, sizeof quoted);
            std::snprintf(errText, static_cast<size_t>(errSize), msg::kNtpIndexRange, quoted);
            return CLI_ERR_ARGUMENTS;
        }
        // Positions shown to the user start at 1, array indexes at 0.
        found = static_cast<int>(number) - 1;
    } else {
        for (int i = 0; i < count && found < 0; ++i) {
            if (std::strncmp(config.ntp[i].host, value, sizeof config.ntp[i].host) == 0) found = i;
        }
    }
    // Only the host search can arrive here without a match, because a bad number has already
    // returned.
    if (found < 0) {
        char quoted[128];
        cliUtil_StrCopy(quoted, value, sizeof quoted);
        std::snprintf(errText, static_cast<size_t>(errSize), msg::kNtpMissing, quoted);
        return CLI_ERR_ARGUMENTS;
    }
    // Must be read before the shift below, which overwrites this slot with the next entry.
    const bool pool = config.ntp[found].type != 0;
    // Closes the gap while keeping the order. Deleting the first of three copies ntp[1] to ntp[0]
    // and ntp[2] to ntp[1]; ntp[2] is then cleared and the count becomes 2.
    for (int i = found; i + 1 < count; ++i) config.ntp[i] = config.ntp[i + 1];
    // A match implies at least one entry, so count - 1 is a valid index here.
    std::memset(&config.ntp[count - 1], 0, sizeof config.ntp[count - 1]);
    config.sourceCount = static_cast<uint8_t>(count - 1);
    if (!WriteOxTimeConfig(&config)) return Fail(CLI_ERR_COMMAND, msg::kWriteTimeErrorCap, errText, errSize);
    cliPrintf(cli, "%s", msg::kRestartTimeHint);
    OutputLogU(LOG_SEV_INFO, LOG_CAT_USER, msg::kNtpRemovedLog, pool ? msg::kNtpPoolSuffix : "", value);
    return CLI_OK;
}

int cmd_sys_time_localtz_global_modify(PCLIStruct, const CmdDef*, int argc, char** argv, char* errText,
                                       int errSize) {
    char* value = nullptr;
    if (!GetValueThenCount(argc, argv, 0, 1, msg::kGlobalTzParameter, &value, errText, errSize)) {
        return CLI_ERR_ARGUMENTS;
    }
    // Sized like the field it will be copied to, so the second copy cannot shorten the zone. The
    // check runs before the record is read, so a bad zone touches no settings.
    char tz[sizeof(OxTimeConfig::tz)];
    if (!TimeZoneValue(value, tz, sizeof tz, errText, errSize)) return CLI_ERR_ARGUMENTS;
    OxTimeConfig config{};
    if (!ReadOxTimeConfig(&config)) return Fail(CLI_ERR_COMMAND, msg::kUnableReadTime, errText, errSize);
    cliUtil_StrCopy(config.tz, tz, sizeof config.tz);
    if (!WriteOxTimeConfig(&config)) return Fail(CLI_ERR_COMMAND, msg::kUnableWriteTime, errText, errSize);
    // Called only once the new zone is stored; a failed write returns before this point.
    cliUtil_SetTimeZone();
    return CLI_OK;
}

int cmd_sys_time_localtz_user_modify(PCLIStruct, const CmdDef*, int argc, char** argv, char* errText, int errSize) {
    char* userWord = nullptr;
    char* value = nullptr;
    // The first word is fetched without a count check; the call for the second word then requires
    // exactly two.
    if (!cliUtil_GetValueArg(argc, argv, 0, &userWord, msg::kUserOrIdParameter, errText, errSize) ||
        !GetValueThenCount(argc, argv, 1, 2, msg::kUserTzParameter, &value, errText, errSize)) {
        return CLI_ERR_ARGUMENTS;
    }
    char tz[CLI_CFG_TZ_SIZE];
    if (!TimeZoneValue(value, tz, sizeof tz, errText, errSize)) return CLI_ERR_ARGUMENTS;
    int32_t userId = 0;
    char name[CLI_USER_NAME_SIZE];
    if (!cliUtil_GetUserArg(userWord, &userId, name, errText, errSize)) return CLI_ERR_ARGUMENTS;
    CliUserConfig cfg;
    // The user's record is loaded first so that saving it back changes the zone and keeps the
    // other settings. The name resolved from the typed user or id selects the record for both
    // calls.
    cliLoadUserConfig(name, &cfg);
    cliUtil_StrCopy(cfg.tz, tz, sizeof cfg.tz);
    if (!cliSaveUserConfig(name, &cfg)) return Fail(CLI_ERR_COMMAND, msg::kSaveUserTzError, errText, errSize);
    cliUtil_SetTimeZone();
    return CLI_OK;
}

int cmd_sys_time_restart(PCLIStruct cli, const CmdDef*, int argc, char** argv, char* errText, int errSize) {
    if (!CountIs(0, argc, argv, errText, errSize)) return CLI_ERR_ARGUMENTS;
    if (!ReloadTimeConfig(&g_tavix)) {
        // Written out instead of calling Fail, which logs under the user category, while both
        // outcomes of a restart are logged under LOG_CAT_NONE.
        cliUtil_StrCopy(errText, msg::kRestartTimeError, static_cast<size_t>(errSize));
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, "%s", msg::kRestartTimeError);
        return CLI_ERR_COMMAND;
    }
    OutputLogU(LOG_SEV_INFO, LOG_CAT_NONE, "%s", msg::kRestartingTime);
    cliPrintf(cli, "%s\n", msg::kRestartingTime);
    return CLI_OK;
}

int cmd_sys_trailer_modify(PCLIStruct, const CmdDef* row, int argc, char** argv, char* errText, int errSize) {
    if (!CountIs(1, argc, argv, errText, errSize)) return CLI_ERR_ARGUMENTS;
    char parameter[64];
    // The parameter name is built from the row, so the error text fits whichever of the two
    // commands was typed.
    std::snprintf(parameter, sizeof parameter, msg::kTrailerParameter, row->name);
    char* value = nullptr;
    if (!cliUtil_GetValueArg(argc, argv, 0, &value, parameter, errText, errSize)) return CLI_ERR_ARGUMENTS;
    OxTimeConfig config{};
    if (!ReadOxTimeConfig(&config)) return Fail(CLI_ERR_COMMAND, msg::kUnableReadTime, errText, errSize);
    const bool group = row->id == kRowGroupId;
    uint32_t number = 0;
    // The same digits can pass for one id and fail for the other: 20 is refused as a group but
    // accepted as a box.
    if (!ParseDigits(value, group ? kMaxGroupId : kMaxBoxId, &number)) {
        return Fail(CLI_ERR_ARGUMENTS, group ? msg::kBadGroupId : msg::kBadBoxId, errText, errSize, false);
    }
    // Only the selected id changes; the other is written back as it was read.
    if (group) config.groupId = static_cast<uint16_t>(number);
    else config.boxId = static_cast<uint16_t>(number);
    if (!WriteOxTimeConfig(&config)) return Fail(CLI_ERR_COMMAND, msg::kUnableWriteTime, errText, errSize);
    return CLI_OK;
}
