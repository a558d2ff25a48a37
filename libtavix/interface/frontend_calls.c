/*
 * frontend_calls.c - every library service that the command shell and the
 * REST service use, called the way those programs call it, with the records
 * read the way they read them. Compiled as C here and as C++ by
 * frontend_calls.cpp, and linked against the shared library: when a
 * declaration moves away from its callers, or a service is not exported,
 * the build fails. Nothing here is run.
 *
 * The network, backup and firmware services come with headers of their own;
 * their calls are compiled once those headers are there.
 */
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <time.h>

#include "tavix.h"

#ifndef FRONTEND_CALLS
/* A build that defines FRONTEND_CALLS beforehand picks its own function name and gets no main.
   That lets the C and the C++ object be linked into one program without two definitions of either
   symbol. */
#define FRONTEND_CALLS FrontendCallsC
#define FRONTEND_MAIN 1
#endif
#ifdef __cplusplus
/* The calls below use NONE both as a plain argument and in casts such as (TapLayout *)NONE, so one
   source text has to mean a null pointer in either language. */
#define NONE nullptr
#define STATIC_ASSERT static_assert
#else
#define NONE NULL
#define STATIC_ASSERT _Static_assert
#endif

/* The records that are read by whole bytes keep their file layout in both
 * languages. */
STATIC_ASSERT(sizeof(TapRuleOptions) == 12 && offsetof(TapRuleOptions, timestampType) == 1 &&
                  offsetof(TapRuleOptions, trimLength) == 4,
              "TapRuleOptions");
STATIC_ASSERT(sizeof(TapLayoutPort) == 40 && offsetof(TapLayoutPort, speed) == 1, "TapLayoutPort");
/* ruleId sits at byte 26, which is not a multiple of four, so a reordered field or a change of
   packing shows up here even where the total of 36 stays the same. */
STATIC_ASSERT(sizeof(TapLayoutProcessor) == 36 && offsetof(TapLayoutProcessor, ruleId) == 26, "TapLayoutProcessor");
/* dedupIgnore begins four bytes before the end of the 8940, so checking its offset along with the
   size also catches two changes earlier in the record that cancel out in the total. */
STATIC_ASSERT(sizeof(TapLayout) == 8940 && offsetof(TapLayout, dedupIgnore) == 8936, "TapLayout");
STATIC_ASSERT(sizeof(TapFilterList) == 15748 && sizeof(TapRuleList) == 15748 && sizeof(TapLayoutList) == 17000,
              "the lists");

static void OnEvent(void *user, int event, int unused) {
    (void)user;
    (void)event;
    (void)unused;
}

/* The test on user holds because Rules() passes the address of its sum; the callback reads nothing
   through that pointer. The casts to void keep unused parameters from raising warnings. */
static int OnRule(void *user, const TapRule *rule, const TapRule *same) {
    (void)same;
    return user != NONE && rule->id != 0;
}

static int OnAlert(void *user, const AlertEntry *entry) {
    (void)user;
    return entry->flags != 0 && entry->message[0] != '\0' && entry->timeMs != 0 && entry->id != 0;
}

static int OnLine(void *user, const char *line, int length) {
    (void)user;
    return line != NONE && length >= 0;
}

/* The value comes with a length, which is passed on rather than relying on a terminating zero.
   valueLength is signed and is cast to size_t, so it must not be negative: -1 would become the
   largest size_t. A value that parses to 0 makes the result 0, as does an empty key. */
static int OnProperty(void *user, const char *key, int keyLength, const char *value, int valueLength) {
    const char *end = NONE;
    uint32_t number = (uint32_t)ParseCountedUInt(value, (size_t)valueLength, &end, 10);
    (void)user;
    return key != NONE && keyLength > 0 && number != 0 && end != NONE;
}

static int OnAccConst(void *user, const AccConstDef *row, const AccConstDef *same) {
    (void)user;
    (void)same;
    return row != NONE;
}

#if __has_include("tavix_backup.h")
/* This has the same header test as its one use in Settings(), so the function is never left
   defined but unused. The test only looks for the header and does not include it; the declarations
   have to arrive through tavix.h. */
static int OnBackupPiece(void *user, const void *data, int length) {
    (void)user;
    return data != NONE && length > 0;
}
#endif

/* The handle, events, logging and the small shared routines. */
static uint32_t HandleAndLogging(TavixHandle *h) {
    /* Each group adds its results into an unsigned sum, as the later functions do too. Unsigned
       addition wraps, so negative return codes and large values cannot overflow, and no result is
       left unused. The total itself has no meaning. */
    uint32_t sum = 0;
    struct timespec deadline;
    sum += (uint32_t)InitTavix(h);
    sum += (uint32_t)InitTavixEx(h, 1u);
    SetTavixEventCallback(h, h, OnEvent);
    ClearTavixEventCallback(h);
    sum += (uint32_t)InitializeLog("/usr/bin/kelsh", 0);
    SetLogUserInfo("admin", "10.0.0.1");
    OutputLogU(1, 2, "%s", "saved");
    OutputLogUser(4, 2, "admin", "10.0.0.1", "%s", "failed");
    sum += (uint32_t)strlen(SeverityString(3)) + SeverityEnum("WARN");
    sum += (uint32_t)strlen(CategoryString(2)) + CategoryEnum("User");
    /* The next call gets only the address of the structure, so both fields are set first;
       otherwise it would be handed indeterminate values. */
    deadline.tv_sec = 0;
    deadline.tv_nsec = 0;
    AddMsToTimespec(250u, &deadline);
    /* The division comes before the cast. A count of 1700000000000 does not fit in 32 bits and
       would lose its upper part, while 1700000000 does fit. */
    sum += (uint32_t)(GetTimeMs() / 1000u) + CurrentUptime();
    sum += (uint32_t)strlen(g_szTapVersion);
    ShutdownTavix(h);
    return sum;
}

/* Buffered and locked files. */
static uint32_t Files(void) {
    BufferedFile file;
    /* MakeTempFileName is given this array without its size, so the compiler cannot tell when the
       array is too short for the name. */
    char path[252];
    uint32_t sum = 0;
    memset(&file, 0, sizeof file);
    /* Everything that uses the open file, including the close, stays inside this branch, so a file
       that failed to open is not closed. The iterations can pass NONE as user because OnLine and
       OnProperty ignore it. */
    if (OpenBufferedFile(&file, "/var/kelsh/admin.cfg", 2)) {
        IterateBufferedFileLines(&file, OnLine, NONE);
        IterateBufferedFileProperties(&file, OnProperty, NONE);
        sum += (uint32_t)ResizeBufferedFile(&file, 0);
        sum += (uint32_t)WriteBufferedFileLine(&file, "%s=%d\n", "timeout", 30);
        sum += (uint32_t)CloseBufferedFile(&file, 1);
    }
    sum += (uint32_t)WriteBufferToFile("/var/kelsh/admin.hist", "x", 1u, 1);
    sum += (uint32_t)MakeTempFileName(path, "layout", "cli");
    return sum;
}

/* Device commands and layout transactions. */
static uint32_t DeviceCommands(TavixHandle *h) {
    TapCapabilities caps;
    TapHardwareCapabilities hw;
    TapOptions options;
    uint32_t sum = 0;
    /* Both forms of the call are compiled, with a record and with NONE. The fields added below are
       read from the record of the first form. */
    sum += (uint32_t)GetTapCapabilities(h, &caps) + (uint32_t)GetTapCapabilities(h, NONE);
    sum += caps.portCount + caps.portBlockSize + caps.maxNetworkPorts + caps.maxToolPorts + caps.maxPacketPrc;
    sum += caps.filterUnitsPerPort + caps.maxFilterCommands + caps.filterWordsPerUnit;
    sum += caps.acPowerLossSetting + caps.runState;
    sum += (uint32_t)GetHardwareCapabilities(h, &hw) + hw.portCount + hw.maxFilterCommands + hw.filterWordsPerUnit;
    /* The structure is passed by value, so its size and layout are part of the call. It is cleared
       first so that fields not set here are not copied with indeterminate contents, and validMask
       has one flag for each of the two settings that follow. */
    memset(&options, 0, sizeof options);
    options.validMask = TAP_OPTION_AC_POWER_LOSS | TAP_OPTION_POWER_STATE;
    options.acPowerLossSetting = 1;
    options.powerState = 2;
    sum += (uint32_t)SetTapOptions(h, options);
    sum += (uint32_t)ManuallySetTime(h, 1700000000u);
    sum += (uint32_t)RebootDevice(h) + (uint32_t)FactoryReset(h) + (uint32_t)FactoryClean(h);
    sum += (uint32_t)ReloadLogConfig(h) + (uint32_t)ReloadTimeConfig(h);
    /* End is called only after Begin returned nonzero, the same pairing that
       ScopedLayoutTransaction keeps through open_. */
    if (BeginTavixLayoutTransaction(h)) EndTavixLayoutTransaction(h);
    sum += (uint32_t)IsEULAAccepted();
    AcceptEULA();
#if __has_include("tavix_network.h")
    sum += (uint32_t)RestartNetworking(h, 0u);
#endif
    return sum;
}

/* Saved filters and filter variables. */
static uint32_t Filters(void) {
    TapFilter filter, other;
    /* The list alone takes 15748 bytes, so only a null pointer of its type is kept on the stack.
       The guarded loop further down is checked by the compiler, but its body cannot run. */
    TapFilterList *list = (TapFilterList *)NONE;
    BPFNode *tree = ParseBPF("${web} and tcp", 256u, (char *)NONE);
    char name[32], expanded[512], error[256];
    uint32_t inUse = 0, id = 0, position = 0, length = 0, sum = 0;
    int i;
    memset(&filter, 0, sizeof filter);
    strcpy(filter.name, "web");
    strcpy(filter.description, "web traffic");
    strcpy(filter.expression, "tcp port 80");
    sum += (uint32_t)IsValidTapFilterName(filter.name);
    sum += (uint32_t)SaveTapFilter(&filter, &inUse) + (uint32_t)SaveTapFilter(&filter, NONE) + filter.id;
    sum += (uint32_t)LoadTapFilter(filter.id, &other, &inUse) + (uint32_t)LoadTapFilter(1u, &other, NONE);
    if (list != NONE && LoadTapFilterList(list))
        for (i = 0; i < list->count; i++) sum += list->filters[i].id + (uint32_t)strlen(list->filters[i].name);
    sum += (uint32_t)DeleteTapFilter(filter.id) + FilterCount() + (uint32_t)FilterExists(2u);
    sum += (uint32_t)FilterNameToID("web", &id) + id;
    sum += FilterInUseByName(&filter) + FilterInUse(id);
    sum += (uint32_t)GetFilterVarName("${web}", 0u, -1, name, &position, &length) + position + length;
    sum += (uint32_t)HasFilterVariable(filter.expression);
    /* sizeof error measures the message buffer that comes after it. The 512 bytes of expanded are
       not passed, so that array has to be kept large enough by hand. */
    sum += (uint32_t)ResolveFilterVarNames(filter.expression, expanded, 8u, (uint32_t)sizeof error, error);
    /* The address of the tree pointer is passed, so the call is able to replace the root. Whatever
       tree holds afterwards is what must be freed, not a copy of the pointer taken earlier. */
    sum += (uint32_t)ResolveFilterVarNodes(&tree, 8u, (uint32_t)sizeof error, error);
    sum += (uint32_t)CompareFilterContent(&filter, &other);
    FreeBPFTree(tree);
    return sum;
}

/* Saved rules. */
static uint32_t Rules(void) {
    TapRule rule, other;
    TapRuleList *list = (TapRuleList *)NONE;
    const uint16_t *trims;
    uint32_t inUse = 0, id = 0, count = 0, sum = 0;
    int i;
    memset(&rule, 0, sizeof rule);
    strcpy(rule.name, "balance");
    rule.options.flags = 0x01 | 0x08 | 0x20 | 0x40;
    rule.options.timestampType = 1;
    /* The low two bits hold 1 and the mask starts at bit 2: 8 | 2 is 10, shifted by two it is 40,
       and with the 1 the byte becomes 41 (0x29). Only six bits remain for the mask, since the cast
       drops anything above bit 7. */
    rule.options.loadBalanceByte = (uint8_t)(1 | ((8 | 2) << 2));
    rule.options.trimLength = 128;
    rule.options.sliceOffset = 0;
    rule.options.sliceLength = 0;
    sum += (uint32_t)IsValidTapRuleName(rule.name);
    sum += (uint32_t)SaveTapRule(&rule, &inUse) + (uint32_t)SaveTapRule(&rule, NONE);
    sum += (uint32_t)LoadTapRule(rule.id, &other, &inUse) + (uint32_t)LoadTapRule(1u, &other, NONE);
    if (list != NONE && LoadTapRuleList(list))
        for (i = 0; i < list->count; i++) sum += list->rules[i].id;
    sum += (uint32_t)DeleteTapRule(rule.id) + CreateUniqueRuleID() + (uint32_t)RuleNameToID("balance", &id);
    sum += (uint32_t)RuleExists(id) + RuleCount() + RuleInUse(id);
    sum += (uint32_t)EnumerateTapRules(OnRule, &sum);
    trims = GetRuleTrimOffsets(&count);
    /* The index needs a count of at least 1: with 0, the unsigned subtraction would wrap to
       4294967295. The pointer is to const data and is not freed here. */
    sum += trims[count - 1] + (uint32_t)(GetRuleTrimOffsets(NONE) != NONE);
    sum += (uint32_t)CompareRuleContent(&rule, &other);
    sum += (uint32_t)(other.options.flags & 0x01) + other.options.loadBalanceByte;
    return sum;
}

/* Saved layouts and activation. */
static uint32_t Layouts(TavixHandle *h) {
    TapLayout *layout = (TapLayout *)NONE;
    TapLayoutList *list = (TapLayoutList *)NONE;
    char error[256];
    uint32_t id = 0, sum = 0;
    int i;
    sum += (uint32_t)IsValidTapLayoutName("default") + (uint32_t)IsValidTapProcessorName("");
    /* Both pointers are null, so the function returns here. The rest serves to check field names,
       types and signatures without putting a layout of 8940 bytes and a list of 17000 on the
       stack. */
    if (layout == NONE || list == NONE) return sum;
    layout->ports[0].flags = 0x01 | 0x04 | 0x08;
    layout->ports[0].speed = 2;
    /* The top bit is set together with the number 7 in the low bits, giving 0x8007. The constants
       are wider than the field, hence the cast to 16 bits. */
    layout->processors[0].idWord = (uint16_t)(0x8000u | 7u);
    layout->processors[0].ruleId = 0;
    layout->processors[0].portsSelectIn = 1u;
    layout->processors[0].portsSelectOut = 1u << 12;
    layout->processorCount = 1;
    layout->dedupIgnore = 0x01 | 0x20;
    sum += (uint32_t)SaveTapLayout(layout) + layout->id;
    sum += (uint32_t)LoadTapLayout(1u, layout) + (uint32_t)LoadTapLayoutByName("default", layout);
    sum += (uint32_t)LoadActiveTapLayout(layout);
    /* activeId is added below even when the load reports failure, so the list is cleared first and
       does not start out with indeterminate contents. */
    memset(list, 0, sizeof *list);
    if (LoadTapLayoutList(list))
        for (i = 0; i < list->count; i++) sum += list->layouts[i].id + (uint32_t)strlen(list->activeName);
    sum += list->activeId;
    sum += (uint32_t)LayoutExists(1u) + (uint32_t)LayoutExistsByName("default");
    sum += (uint32_t)DeleteTapLayout(2u) + (uint32_t)DeleteTapLayoutByName("old");
    sum += (uint32_t)GetActiveTapLayoutId(&id);
    sum += (uint32_t)SetActiveTapLayout(h, layout, error) + (uint32_t)SetActiveTapLayout(h, layout, NONE);
    sum += (uint32_t)SetActiveTapLayoutById(h, id, error) + (uint32_t)SetActiveTapLayoutByName(h, "default", error);
    sum += (uint32_t)ReactivateTapLayout(h, error) + (uint32_t)ReactivateTapLayout(h, NONE);
    sum += (uint32_t)(layout->ports[0].flags & 0x03) + layout->processors[0].idWord + layout->dedupIgnore;
    return sum;
}

/* Counters, alerts and the firmware-transfer block. */
static uint32_t CountersAndAlerts(TavixHandle *h) {
    HWCountsHandle *counts = OpenCurrentHWCounts(h);
    const HWCountsSample *sample;
    const TapPortState *states;
    const PhyPortCumulative *totals;
    const uint64_t *raised;
    /* This reads a field of the handle itself, whereas the other groups only pass the handle on,
       so h must not be null here even if counters are unavailable. */
    const FirmwareTransferShared *firmware = h->firmwareSegment;
    AlertEntry entry;
    uint32_t ids[2] = {1u, 2u};
    uint16_t faults = 0;
    uint32_t sum = 0;
    if (counts != NONE) {
        sample = CurrentHWCounts(counts);
        sample = MaxIterateHWCounts(counts, (uint16_t)60);
        /* The loop ends at the first null sample. sample is null from then on, so the code after
           the loop uses the other pointers and never this one. */
        while ((sample = IterateHWCounts(counts)) != NONE) {
            sum += (uint32_t)sample->timestamp + sample->sysmon.temp + sample->sysmon.v1_5 + sample->memused +
                   sample->memfree;
            sum += (uint32_t)(sample->ports[0].kind & 7) + sample->ports[0].packets + (uint32_t)sample->ports[0].bytes;
            sum += sample->ports[1].counts.network.crcErrors + sample->ports[1].counts.tool.droppedBytes;
        }
        states = CurrentPortState(counts);
        /* The shift takes the part of mode above its low four bits, while the masks keep the low
           four bits of status and the lowest bit of flags. A mode of 0x21 would add 2. */
        sum += (uint32_t)(states[0].mode >> 4) + (uint32_t)(states[0].status & 15) + (uint32_t)(states[0].flags & 1);
        raised = CurrentFaults(counts, &faults);
        if (raised != NONE) sum += (uint32_t)raised[0] + faults;
        totals = CurrentPhyPortCumulative(counts);
        if (totals != NONE)
            sum += (uint32_t)totals[0].kind + (uint32_t)totals[0].sinceMs + (uint32_t)totals[0].packets +
                   (uint32_t)totals[0].errors + totals[0].utilPct;
        ClearPhyPortCumulative(counts, 0x00FFFFFFu);
        /* The handle is closed after the last read through states, raised and totals, which were
           all obtained from it. New reads of them belong above this line. */
        CloseHWCounts(counts);
    }
    /* This stands outside the null check on purpose of its arguments: both are null, and the
       result is only compared, never read through. */
    sum += (uint32_t)(CurrentFaults(NONE, NONE) != NONE);
    sum += (uint32_t)WriteAlert(1, "%s", "Fan speed low");
    sum += (uint32_t)EnumerateAlerts(&sum, OnAlert);
    sum += (uint32_t)FindAlert(3u, &entry) + (uint32_t)ClearAlert(3u) + (uint32_t)ClearAlerts(2u, ids);
    sum += (uint32_t)ClearAllAlerts();
    if (firmware != NONE) {
        const uint8_t *bytes = (const uint8_t *)firmware;
        uint32_t total;
        /* Bytes 44 to 47 are copied rather than read through a cast pointer, which avoids
           alignment and aliasing trouble; the number is taken in the machine's own byte order. No
           assertion above covers this record, so a shifted field would still compile and the
           offsets 36 and 44 must be kept in step by hand. */
        memcpy(&total, bytes + 44, sizeof total);
        sum += firmware->flags0 + firmware->flags1 + firmware->pendingVersion[0] + firmware->currentVersion[3];
        sum += bytes[36] + total;
    }
#if __has_include("tavix_firmware.h")
    {
        uint8_t piece[16] = {0};
        sum += (uint32_t)BeginFirmwareUpdateTransfer(h, 1000u);
        sum += (uint32_t)SendFirmwareUpdateTransfer(h, piece, (uint32_t)sizeof piece, 1u);
        sum += (uint32_t)EndFirmwareUpdateTransfer(h);
        CancelFirmwareUpdateTransfer(h);
        sum += (uint32_t)ApplyFirmwareUpdate(h);
    }
#endif
    return sum;
}

/* Host configuration files, backup and restore, root access. */
static uint32_t Settings(void) {
    OxLogConfig log;
    OxTimeConfig timeConfig;
    /* The password array is one byte longer than the 16 passed to CreateRandomPassword, leaving
       room for a terminating zero before the same array is handed on as the password to encrypt. */
    char password[17], block[1024];
    uint32_t sum = 0;
    sum += (uint32_t)ReadOxLogConfig(&log) + log.console + log.syslog + log.syslogPort + (uint32_t)log.syslogThreshold;
    sum += (uint32_t)strlen(log.syslogHost) + log.snmp + (uint32_t)strlen(log.snmpCommunity);
    sum += (uint32_t)WriteOxLogConfig(&log);
    sum += (uint32_t)ReadOxTimeConfig(&timeConfig) + timeConfig.source + timeConfig.sourceCount;
    sum += (uint32_t)timeConfig.ntp[0].type + (uint32_t)strlen(timeConfig.ntp[1].host) + (uint32_t)strlen(timeConfig.tz);
    sum += timeConfig.groupId + timeConfig.boxId;
    sum += (uint32_t)WriteOxTimeConfig(&timeConfig);
    sum += (uint32_t)CreateRandomPassword(password, 16u);
    sum += (uint32_t)CreateEncryptedPasswordBuffer(password, block, (uint32_t)sizeof block);
#if __has_include("tavix_network.h")
    {
        NetworkCfg network;
        NetworkInfo info;
        /* The longest name that IsValidHostNameText accepts has 253 characters and needs 254 bytes
           with its terminator, so it fits. */
        char host[256];
        sum += (uint32_t)ReadNetworkCfg(&network) + (uint32_t)WriteNetworkCfg(&network);
        sum += (uint32_t)QueryNetworkInfo(&info);
        sum += (uint32_t)GetHostname(host, (int)sizeof host) + (uint32_t)SetHostname("lumora");
    }
#endif
#if __has_include("tavix_backup.h")
    {
        RestoreBackupState state;
        /* One state record is carried through the begin, bytes, end and cancel calls, and it is
           cleared before the first of them. The count 2 in the bytes call leaves out the literal's
           terminating zero. */
        memset(&state, 0, sizeof state);
        sum += (uint32_t)CreateBackupFile(OnBackupPiece, NONE);
        sum += (uint32_t)BeginRestoreBackupFile(&state);
        sum += (uint32_t)RestoreBackupFileBytes(&state, "\x1f\x8b", 2);
        sum += (uint32_t)EndRestoreBackupFile(&state);
        CancelRestoreBackupFile(&state);
    }
#endif
    return sum;
}

/* The filter language as the rule and filter commands and the filter tools use it. */
static uint32_t FilterLanguage(void) {
    char error[256];
    int status = 0;
    uint32_t sum = 0;
    BPFNode *tree = ParseBPF("tcp port 80", (uint32_t)sizeof error, error);
    /* Normalizing is done on the copy, so that call is not handed the tree which is compiled
       afterwards. */
    BPFNode *copy = CopyBPFTree(tree);
    BPFNode *node = AllocBPFNode(BPF_NODE_NOT);
    HwFilterArray *array;
    sum += (uint32_t)BPFNormalizeTree(copy, (uint32_t)sizeof error, error);
    array = BPFCompileFilterTree(tree, 4068u, 1u, 8u, 20u, 0u, 1u, (uint32_t)sizeof error, error, &status);
    if (array != NONE) sum += array->usedBytes;
    /* array is reused for the next result, so the first one has to be released before the
       assignment or its pointer would be lost. */
    BPFFreeFilter(array);
    array = BPFCompileFilter("udp", 4068u, 1u, 8u, 20u, 0u, 1u, (uint32_t)sizeof error, error, &status);
    BPFFreeFilter(array);
    sum += (uint32_t)BPFAccConstEnumerate(OnAccConst, NONE);
    sum += (uint32_t)IsProtoName("tcp") + (uint32_t)BPFHaveSingleProtocol(0x1000u);
    sum += (uint32_t)strlen(BPFGetProtocol(0x1000u)) + (uint32_t)strlen(BPFGetDirection(1u));
    sum += (uint32_t)strlen(BPFGetPrimitiveType(1u)) + (uint32_t)strlen(BPFGetErrorType(4u));
    sum += (uint32_t)strlen(BPFGetRelOpString(2u));
    sum += (uint32_t)BPFSnprintf(error, (int)sizeof error, "%s", "text");
    /* node was never attached to a tree and is freed by itself. Freeing copy and tree separately
       relies on the two sharing no nodes. */
    FreeBPFTree(node);
    FreeBPFTree(copy);
    FreeBPFTree(tree);
    return sum + (uint32_t)status;
}

#ifdef __cplusplus
/* The definition takes its linkage from this earlier declaration. Without it, the C++ build would
   export a mangled name that the C main could not link to. */
extern "C"
#endif
uint32_t FRONTEND_CALLS(TavixHandle *h);

uint32_t FRONTEND_CALLS(TavixHandle *h) {
    /* The language does not fix the order in which these operands are evaluated, so no group may
       depend on another having run before it. */
    return HandleAndLogging(h) + Files() + DeviceCommands(h) + Filters() + Rules() + Layouts(h) +
           CountersAndAlerts(h) + Settings() + FilterLanguage();
}

#ifdef FRONTEND_MAIN
uint32_t FrontendCallsCxx(TavixHandle *h);

/* Built to be linked, not run for its calls: they need a running daemon. */
int main(int argc, char **argv) {
    (void)argv;
    /* The condition depends on argc, so the compiler cannot discard the calls as it could with a
       constant 0, and both symbols must be resolved at link time. An ordinary start, with argc at
       1, goes straight to the return of 0. */
    if (argc > 1000) return (int)(FrontendCallsC((TavixHandle *)NONE) + FrontendCallsCxx((TavixHandle *)NONE));
    return 0;
}
#endif
