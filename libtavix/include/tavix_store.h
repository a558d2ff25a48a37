/*
 * tavix_store.h - libtavix: saved filters, rules and layouts, the compiled layout
 * image, layout validation, compiling and activation.
 */
#ifndef TAVIX_STORE_H
#define TAVIX_STORE_H

#include "tavix_base.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ======================================================================
 * Tap record files, filters, rules and layouts stores
 * ====================================================================== */

/* Saved filters, rules and layouts are one file each, named by the record's
 * id in decimal, under "/var/hwconfig/filters", "/var/hwconfig/rules" and
 * "/var/hwconfig/layouts". Every such file is an 8-byte TapFileHeader followed
 * by one gzip stream (level 1) holding the raw record. All records are
 * little-endian, in the layout of the structs below. The stores keep nothing
 * in memory: every call reads the directory and the files afresh. Callers run
 * changes inside a layout transaction. */

/* TapRecordType: the record type word of a record file. */
enum {
    TAP_RECORD_LAYOUT = 1,
    TAP_RECORD_FILTER = 2,
    TAP_RECORD_RULE = 3
};

#define TAP_FILE_MAGIC 0x0F229910u
#define TAP_FILE_VERSION 1u
#define TAP_FILE_VERSION_MASK 0x7FFFu
#define TAP_FILE_WRITER_FLAG 0x8000u /* set by the writer, ignored by readers */

/* TapFileHeader, at file offset 0, little-endian:
 *
 *   offset  size  field
 *        0     4  magic       0x0F229910 (bytes 10 99 22 0F)
 *        4     2  version     bits 0-14 format version (1); bit 15 writer flag
 *        6     2  recordType  TAP_RECORD_*
 *        8     -  one gzip stream whose content is the raw record
 */
typedef struct TapFileHeader {
    uint32_t magic;
    uint16_t version;
    uint16_t recordType;
} TapFileHeader;

/* I/O callback: moves up to length bytes between stream and buffer; returns
 * the count moved, negative on error. The gzip pair takes a gzFile, the plain
 * pair a pointer to an int descriptor. */
typedef int (*TapFileIOFn)(void *stream, void *buffer, uint32_t length);
TAVIX_API int FileIOGzRead(void *stream, void *buffer, uint32_t length);
TAVIX_API int FileIOGzWrite(void *stream, void *buffer, uint32_t length);
TAVIX_API int FileIORead(void *stream, void *buffer, uint32_t length);
TAVIX_API int FileIOWrite(void *stream, void *buffer, uint32_t length);

/* Record function: one call of io with the record buffer and the record's
 * (or its info part's) fixed length; 1 when exactly that many bytes moved. */
typedef int (*TapRecordFn)(void *stream, TapFileIOFn io, void *record);
TAVIX_API int ReadTapLayoutV1(void *stream, TapFileIOFn io, void *record);
TAVIX_API int ReadTapLayoutInfoV1(void *stream, TapFileIOFn io, void *record);
TAVIX_API int WriteTapLayoutV1(void *stream, TapFileIOFn io, void *record);
TAVIX_API int ReadTapFilterV1(void *stream, TapFileIOFn io, void *record);
TAVIX_API int ReadTapFilterInfoV1(void *stream, TapFileIOFn io, void *record);
TAVIX_API int WriteTapFilterV1(void *stream, TapFileIOFn io, void *record);
TAVIX_API int ReadTapRuleV1(void *stream, TapFileIOFn io, void *record);
TAVIX_API int ReadTapRuleInfoV1(void *stream, TapFileIOFn io, void *record);
TAVIX_API int WriteTapRuleV1(void *stream, TapFileIOFn io, void *record);

/* One row of the version table: the functions of a (version, record type). */
typedef struct TapFileVersion {
    uint16_t version;
    uint16_t recordType;
    TapRecordFn read;     /* whole record; may be absent */
    TapRecordFn readInfo; /* leading info part; may be absent */
    TapRecordFn write;    /* whole record; may be absent */
} TapFileVersion;

/* (1, layout), (1, filter), (1, rule); g_nTapFileVersions is 3. */
TAVIX_API extern const TapFileVersion g_tapFileVersions[];
TAVIX_API extern const uint32_t g_nTapFileVersions;

/* The first row for (recordType, version), or NULL. Note the order. */
TAVIX_API const TapFileVersion *GetFileIOVersion(uint32_t recordType, uint32_t version);
/* Writes one record file. The new content replaces the old one only once it
 * is complete: on any failure the previous file is left as it was. */
TAVIX_API int FileIoWriteData(const char *path, uint32_t version, uint32_t recordType, void *record);
/* Reads a whole record of recordType into the caller's buffer (its record
 * size); a file of another type fails. The buffer is undefined on failure. */
TAVIX_API int FileIoReadData(const char *path, uint32_t recordType, void *record);
/* Reads the info part of a file of recordType into the caller's buffer (that
 * type's info size). A file of another type fails, so that a layout file met
 * among filters never writes its 1060 bytes of info into a 164-byte slot. */
TAVIX_API int FileIoReadInfo(const char *path, uint32_t recordType, void *info);

#define TAP_NAME_SIZE 32
#define TAP_DESCRIPTION_SIZE 128
#define TAP_EXPRESSION_SIZE 512
#define TAP_LAYOUT_DESCRIPTION_SIZE 1024
#define TAP_PROCESSOR_NAME_SIZE 24
#define TAP_MAX_FILTERS 96
#define TAP_MAX_RULES 96
#define TAP_MAX_LAYOUTS 16
#define TAP_LAYOUT_PORTS 24
#define TAP_LAYOUT_MAX_PROCESSORS 192
/* Largest ids that the compiled layout image can name: a rule id is a program
 * reference below 0x4000, a filter id is carried as 0x8000 | id. */
#define TAP_MAX_RULE_ID 0x3FFFu
#define TAP_MAX_FILTER_ID 0x7FFFu

/* TapFilterInfo, 164 bytes: the leading part of a TapFilter, listed.
 * TapFilter, 676 bytes, record type 2:
 *
 *   offset  size  field
 *        0    32  name         1-31 characters, IsValidTapFilterName, unique
 *       32   128  description  0-127 characters: 0x20-0x7F except " & ' < >
 *      160     4  id           0 until saved; then 1 up
 *      164   512  expression   filter text, at most 511 characters; may hold
 *                              ${name} references to other saved filters
 */
typedef struct TapFilterInfo {
    char name[TAP_NAME_SIZE];
    char description[TAP_DESCRIPTION_SIZE];
    uint32_t id;
} TapFilterInfo;

typedef struct TapFilter {
    char name[TAP_NAME_SIZE];
    char description[TAP_DESCRIPTION_SIZE];
    uint32_t id;
    char expression[TAP_EXPRESSION_SIZE];
} TapFilter;

/* TapFilterList, 15748 bytes: count (0-96), then the infos in directory order. */
typedef struct TapFilterList {
    int32_t count;
    TapFilterInfo filters[TAP_MAX_FILTERS];
} TapFilterList;

/* Filter-in-use flags. */
#define FILTER_IN_USE_SAVED 0x1u  /* a saved rule or filter refers to it */
#define FILTER_IN_USE_ACTIVE 0x2u /* such a rule is used by the active layout */

/* TapRuleOptions, 12 bytes (offsets within the block):
 *
 *   offset  size  field
 *        0     1  bit 0 deduplicate; bits 1-2 dedupOptions (stored, passed
 *                 on by the compiler); bit 3 trim; bit 4 slice; bit 5
 *                 loadBalance; bit 6 timestamp; bit 7 zero
 *        1     1  timestampType   0 uplink form, 1 plain form
 *        2     1  bits 0-1 loadBalanceType (0 packet, 1 conversation);
 *                 bits 2-7 loadBalanceFlags (1 L4 port, 2 IP, 4 VLAN, 8 MAC)
 *        3     1  zero
 *        4     2  trimLength      one of GetRuleTrimOffsets
 *        6     2  sliceOffset     stored only
 *        8     2  sliceLength     stored only
 *       10     2  zero
 */
typedef struct TapRuleOptions {
    union {
        uint8_t flags;             /* byte 0 whole: TAP_RULE_OPTION_* */
        struct {
            uint8_t deduplicate : 1;
            uint8_t dedupOptions : 2;
            uint8_t trim : 1;
            uint8_t slice : 1;
            uint8_t loadBalance : 1;
            uint8_t timestamp : 1;
            uint8_t : 1;
        };
    };
    uint8_t timestampType;
    union {
        uint8_t loadBalanceByte;   /* byte 2 whole */
        struct {
            uint8_t loadBalanceType : 2;
            uint8_t loadBalanceFlags : 6;
        };
    };
    uint8_t reserved0;
    uint16_t trimLength;
    uint16_t sliceOffset;
    uint16_t sliceLength;
    uint16_t reserved1;
} TapRuleOptions;

/* Bits of TapRuleOptions.flags. */
#define TAP_RULE_OPTION_DEDUPLICATE 0x01u
#define TAP_RULE_OPTION_DEDUP_OPTIONS 0x06u
#define TAP_RULE_OPTION_TRIM 0x08u
#define TAP_RULE_OPTION_SLICE 0x10u
#define TAP_RULE_OPTION_LOAD_BALANCE 0x20u
#define TAP_RULE_OPTION_TIMESTAMP 0x40u

#define TAP_LB_FLAG_L4PORT 0x1u
#define TAP_LB_FLAG_IP 0x2u
#define TAP_LB_FLAG_VLAN 0x4u
#define TAP_LB_FLAG_MAC 0x8u

/* TapRuleInfo, 164 bytes: the leading part of a TapRule, listed.
 * TapRule, 688 bytes, record type 3:
 *
 *   offset  size  field
 *        0    32  name         1-31 characters, IsValidTapRuleName, unique
 *       32   128  description  as a filter's
 *      160     4  id           0 until saved; then 1 up; 0 names the empty rule
 *      164    12  options      TapRuleOptions
 *      176   512  expression   as a filter's; empty means no filtering
 */
typedef struct TapRuleInfo {
    char name[TAP_NAME_SIZE];
    char description[TAP_DESCRIPTION_SIZE];
    uint32_t id;
} TapRuleInfo;

typedef struct TapRule {
    char name[TAP_NAME_SIZE];
    char description[TAP_DESCRIPTION_SIZE];
    uint32_t id;
    TapRuleOptions options;
    char expression[TAP_EXPRESSION_SIZE];
} TapRule;

/* TapRuleList, 15748 bytes: count (0-96), then the infos in directory order. */
typedef struct TapRuleList {
    int32_t count;
    TapRuleInfo rules[TAP_MAX_RULES];
} TapRuleList;

/* Rule-in-use flags. */
#define RULE_IN_USE_SAVED 0x1u  /* a connection of a saved layout uses it */
#define RULE_IN_USE_ACTIVE 0x2u /* a connection of the active layout uses it */

/* TapLayoutPort, 40 bytes:
 *
 *   offset  size  field
 *        0     1  bits 0-1 type (0 network, 1 tool); bit 2 autoNegotiate;
 *                 bit 3 uplink (shown as "timestamped"); bits 4-7 zero
 *        1     1  speed      1 = 1G, 2 = 10G
 *        2     6  zero
 *        8    32  name       optional, at most 31 characters
 */
typedef struct TapLayoutPort {
    union {
        uint8_t flags;             /* byte 0 whole: TAP_PORT_FLAG_* */
        struct {
            uint8_t type : 2;
            uint8_t autoNegotiate : 1;
            uint8_t uplink : 1;
            uint8_t : 4;
        };
    };
    uint8_t speed;
    uint8_t reserved[6];
    char name[TAP_NAME_SIZE];
} TapLayoutPort;

#define TAP_PORT_NETWORK 0
#define TAP_PORT_TOOL 1
#define TAP_PORT_SPEED_1G 1
#define TAP_PORT_SPEED_10G 2
/* Bits of TapLayoutPort.flags. */
#define TAP_PORT_FLAG_TYPE_MASK 0x03u
#define TAP_PORT_FLAG_AUTONEG 0x04u
#define TAP_PORT_FLAG_UPLINK 0x08u

/* TapLayoutProcessor, 36 bytes, one connection:
 *
 *   offset  size  field
 *        0     2  bits 0-14 id (the compiler refuses 0); bit 15 enabled
 *        2    24  name            optional, IsValidTapProcessorName
 *       26     2  ruleId          0: the empty rule (pass-through)
 *       28     4  portsSelectIn   bit i: front port i + 1 feeds it
 *       32     4  portsSelectOut  bit i: it delivers to front port i + 1
 */
typedef struct TapLayoutProcessor {
    union {
        uint16_t idWord;           /* bytes 0-1 whole: id | TAP_PROCESSOR_ENABLED */
        struct {
            uint16_t id : 15;
            uint16_t enabled : 1;
        };
    };
    char name[TAP_PROCESSOR_NAME_SIZE];
    uint16_t ruleId;
    uint32_t portsSelectIn;
    uint32_t portsSelectOut;
} TapLayoutProcessor;

#define TAP_PROCESSOR_ID_MASK 0x7FFFu
#define TAP_PROCESSOR_ENABLED 0x8000u

/* TapLayoutInfo, 1060 bytes: the leading part of a TapLayout, listed.
 * TapLayout, 8940 bytes, record type 1:
 *
 *   offset  size  field
 *        0     4  id              0 until saved; then 1 up
 *        4    32  name            1-31 characters, IsValidTapLayoutName, unique
 *       36  1024  description     0-1023 characters, as a filter's
 *     1060   960  ports           24 TapLayoutPort; entry i is front port i + 1
 *     2020     2  processorCount  valid entries of processors, 0-192
 *     2022     2  zero
 *     2024  6912  processors      192 TapLayoutProcessor
 *     8936     1  dedup ignore bits: 0 TTL, 1 Seq, 2 Mac, 3 VlanMpls,
 *                 4 TosTc, 5 Ip; bits 6-7 zero
 *     8937     3  zero
 */
typedef struct TapLayoutInfo {
    uint32_t id;
    char name[TAP_NAME_SIZE];
    char description[TAP_LAYOUT_DESCRIPTION_SIZE];
} TapLayoutInfo;

typedef struct TapLayout {
    uint32_t id;
    char name[TAP_NAME_SIZE];
    char description[TAP_LAYOUT_DESCRIPTION_SIZE];
    TapLayoutPort ports[TAP_LAYOUT_PORTS];
    uint16_t processorCount;
    uint16_t reserved0;
    TapLayoutProcessor processors[TAP_LAYOUT_MAX_PROCESSORS];
    union {
        uint8_t dedupIgnore;       /* byte 8936 whole: TAP_DEDUP_IGNORE_* */
        struct {
            uint8_t dedupIgnoreTTL : 1;
            uint8_t dedupIgnoreSeq : 1;
            uint8_t dedupIgnoreMac : 1;
            uint8_t dedupIgnoreVlanMpls : 1;
            uint8_t dedupIgnoreTosTc : 1;
            uint8_t dedupIgnoreIp : 1;
            uint8_t : 2;
        };
    };
    uint8_t reserved1[3];
} TapLayout;

#define TAP_DEDUP_IGNORE_TTL 0x01u
#define TAP_DEDUP_IGNORE_SEQ 0x02u
#define TAP_DEDUP_IGNORE_MAC 0x04u
#define TAP_DEDUP_IGNORE_VLAN_MPLS 0x08u
#define TAP_DEDUP_IGNORE_TOS_TC 0x10u
#define TAP_DEDUP_IGNORE_IP 0x20u

/* TapLayoutList, 17000 bytes: count (0-16), the active layout's id and name
 * (left as the caller set them when no layout is active), then the infos. */
typedef struct TapLayoutList {
    int32_t count;
    uint32_t activeId;
    char activeName[TAP_NAME_SIZE];
    TapLayoutInfo layouts[TAP_MAX_LAYOUTS];
} TapLayoutList;

struct TapCapabilities;
struct BPFNode;

/* Enumeration callbacks: a zero result stops the walk. The record is valid
 * only during the call. */
typedef int (*TapFilterEnumFn)(void *user, const TapFilter *filter);
/* The rule walk passes the record twice, (user, rule, rule). */
typedef int (*TapRuleEnumFn)(void *user, const TapRule *rule, const TapRule *sameRule);
typedef int (*TapLayoutEnumFn)(void *user, const TapLayout *layout, int isActive);

/* Names and descriptions. A name is 1 to 31 characters (processor names 0 to
 * 23), begins with an ASCII letter and holds only bytes 0x20-0x7F other than
 * < / : * > ? \ | " and '. */
TAVIX_API int IsValidTapFilterName(const char *name);
TAVIX_API int IsValidTapRuleName(const char *name);
TAVIX_API int IsValidTapLayoutName(const char *name);
TAVIX_API int IsValidTapProcessorName(const char *name);

/* Saved filters. SaveTapFilter gives a new record (id 0) the smallest free
 * id; renaming a filter rewrites the ${old} references of saved filters and
 * rules; inUseOut receives the flags of the previously saved version. */
TAVIX_API int SaveTapFilter(TapFilter *filter, uint32_t *inUseOut);
TAVIX_API int LoadTapFilter(uint32_t id, TapFilter *filter, uint32_t *inUseOut);
TAVIX_API int LoadTapFilterList(TapFilterList *list);
/* Rewrites every reference to the filter into its parenthesised expression
 * first; when that cannot be done for some filter or rule, nothing is deleted. */
TAVIX_API int DeleteTapFilter(uint32_t id);
TAVIX_API int FilterNameToID(const char *name, uint32_t *idOut);
TAVIX_API uint32_t CreateUniqueFilterID(void);
TAVIX_API int FilterExists(uint32_t id);
TAVIX_API uint32_t FilterCount(void);
TAVIX_API int EnumerateTapFilters(TapFilterEnumFn callback, void *user);
/* Reads only the record's name. */
TAVIX_API uint32_t FilterInUseByName(const TapFilter *filter);
TAVIX_API uint32_t FilterInUse(uint32_t id);
TAVIX_API int CompareFilterContent(const TapFilter *a, const TapFilter *b);

/* Context of the filter-in-use walks. */
typedef struct FilterInUseContext {
    const char *name;
    uint32_t flags;
    int haveActive;   /* active holds the active layout */
    TapLayout active;
} FilterInUseContext;
TAVIX_API int FilterInUseByRuleCallback(void *context, const TapRule *rule);
TAVIX_API int FilterInUseByFilterCallback(void *context, const TapFilter *filter);

/* Filter variables: "$", later "{", then the next "}"; the name between the
 * braces, trimmed of white space and cut to 31 characters. */
TAVIX_API int HasFilterVariable(const char *text);
TAVIX_API int GetFilterVarName(const char *text, uint32_t start, int32_t maxLength, char *nameOut,
                               uint32_t *positionOut, uint32_t *lengthOut);
TAVIX_API uint32_t GetFilterVarId(const char *text);
/* 1 when expression, stored as the filter of that name (and, when id is not
 * 0, of that saved id), would refer to that filter: directly or through the
 * saved filters it names, however deep. referenceOut (32 bytes, may be null)
 * then holds the expression's own reference that leads back. References to
 * filters that do not exist are passed over. */
TAVIX_API int FindFilterSelfReference(uint32_t id, const char *name, const char *expression, char *referenceOut);
/* Expands the references of source into destination (512 bytes), maxDepth
 * levels deep. A result that would not fit in 511 characters fails. */
TAVIX_API int ResolveFilterVarNames(const char *source, char *destination, uint32_t maxDepth,
                                    uint32_t errorSize, char *errorText);
/* The same on a parsed tree: each filter-variable leaf becomes a GROUP node
 * holding the referenced filter's parsed expression. */
TAVIX_API int ResolveFilterVarNodes(struct BPFNode **treeSlot, uint32_t maxDepth, uint32_t errorSize,
                                    char *errorText);
/* Rewrites every saved filter and rule referring to oldName: each reference
 * becomes "${text}" (isRename) or "(text)". 0 when some item could not be
 * rewritten (it would grow past 511 characters, or its save failed); the
 * others are rewritten all the same. A new name that no reference can spell
 * (one holding "}" or ending in white space) rewrites nothing and gives 0, and
 * SaveTapFilter refuses to give it to a filter that is referred to. */
TAVIX_API int ReplaceFilterVarInFiltersAndRules(const char *oldName, const char *text, int isRename);

/* Context of the reference-rewriting walks. */
typedef struct FilterVarReplaceContext {
    const char *oldName;
    char replacement[TAP_EXPRESSION_SIZE + 3];
    int isRename;
    int dryRun;   /* only find out whether every rewrite fits */
    int failed;   /* some item could not be rewritten */
} FilterVarReplaceContext;
TAVIX_API int FilterVarReplaceCallback(void *context, const TapFilter *filter);
TAVIX_API int RuleVarReplaceCallback(void *context, const TapRule *rule);

/* Saved rules. SaveTapRule gives a new record the smallest free id; for an
 * existing id inUseOut receives RuleInUse, computed before anything is written. */
TAVIX_API int SaveTapRule(TapRule *rule, uint32_t *inUseOut);
TAVIX_API int LoadTapRule(uint32_t id, TapRule *rule, uint32_t *inUseOut);
TAVIX_API int LoadTapRuleList(TapRuleList *list);
/* Sets the rule id of every connection of the saved layouts that uses the
 * rule to 0 first; when some layout cannot be rewritten, nothing is deleted. */
TAVIX_API int DeleteTapRule(uint32_t id);
TAVIX_API int RuleNameToID(const char *name, uint32_t *idOut);
TAVIX_API uint32_t CreateUniqueRuleID(void);
TAVIX_API int RuleExists(uint32_t id);
TAVIX_API uint32_t RuleCount(void);
TAVIX_API int EnumerateTapRules(TapRuleEnumFn callback, void *user);
TAVIX_API uint32_t RuleInUse(uint32_t id);
typedef struct RuleInUseContext {
    uint32_t id;
    uint32_t flags;
} RuleInUseContext;
TAVIX_API int RuleInUseCallback(void *context, const TapLayout *layout, int isActive);
/* The trim lengths {64, 128, 192, 256, 384, 512}; *countOut = 6. */
TAVIX_API const uint16_t *GetRuleTrimOffsets(uint32_t *countOut);
/* 1-based position of length in the trim table, or -1. */
TAVIX_API int GetRuleTrimOffsetIndex(uint32_t length);
/* The empty rule: "Empty Rule", "Passthrough Rule", id 0, no options. */
TAVIX_API void GetEmptyTapRule(TapRule *rule);
TAVIX_API int CompareRuleContent(const TapRule *a, const TapRule *b);

/* Saved layouts. SaveTapLayout gives a new record the largest listed id plus
 * 1. C++ callers may also pass the loads a capabilities record, which does not
 * change what is loaded. */
TAVIX_API int SaveTapLayout(TapLayout *layout);
TAVIX_API int LoadTapLayout(uint32_t id, TapLayout *layout);
TAVIX_API int LoadTapLayoutByName(const char *name, TapLayout *layout);
TAVIX_API int LoadActiveTapLayout(TapLayout *layout);
TAVIX_API int LoadTapLayoutList(TapLayoutList *list);
TAVIX_API int EnumerateTapLayouts(TapLayoutEnumFn callback, void *user);
typedef struct LayoutByNameContext {
    const char *name;
    uint32_t id; /* 0 until found */
} LayoutByNameContext;
TAVIX_API int GetLayoutIdByNameCallback(void *context, const TapLayout *layout, int isActive);
TAVIX_API int LayoutExists(uint32_t id);
TAVIX_API int LayoutExistsByName(const char *name);
TAVIX_API int DeleteTapLayout(uint32_t id);
TAVIX_API int DeleteTapLayoutByName(const char *name);
TAVIX_API uint32_t CreateUniqueLayoutId(const TapLayoutList *list);
/* The active layout's name (32 bytes) and id, from the head of
 * "/var/hwconfig/layouts/__active"; 0 when no layout is active. */
TAVIX_API int GetActiveTapLayoutInfo(char *nameOut, uint32_t *idOut);
TAVIX_API int GetActiveTapLayoutName(char *nameOut);
TAVIX_API int GetActiveTapLayoutId(uint32_t *idOut);
/* Does nothing and returns 0: a layout is renamed by saving it under its id. */
TAVIX_API int RenameTapLayout(const char *oldName, const char *newName);

/* ======================================================================
 * Compiled layout image
 * ====================================================================== */

/* The compiled layout image is the byte string in which a layout reaches the
 * switch board: header, 24 port entries, one entry per enabled connection and
 * one hardware filter program per distinct program reference. It is stored as
 * a plain gzip file (no TapFileHeader), "/var/hwconfig/layouts/__pending" and
 * "/var/hwconfig/layouts/__active". All numbers are little-endian. */

#define COMPILED_LAYOUT_MAX_SIZE 131072u
#define COMPILED_LAYOUT_HEADER_SIZE 58u
#define COMPILED_LAYOUT_TAIL_SIZE 2u
#define COMPILED_LAYOUT_VERSION 1u
#define COMPILED_LAYOUT_PORT_ENTRIES 24u
#define COMPILED_LAYOUT_PORT_ENTRY_SIZE 4u
#define COMPILED_LAYOUT_PROCESSOR_SECTION 96u /* 24 port entries of 4 bytes */
#define COMPILED_LAYOUT_PROCESSOR_SIZE 16u
#define COMPILED_PROGRAM_HEAD_SIZE 4u
#define COMPILED_PROGRAM_PAD_SIZE 20u
/* Program references: the match-all program, a saved filter's program
 * (0x8000 | filter id), else the rule id. */
#define COMPILED_PROGRAM_MATCH_ALL 0x4000u
#define COMPILED_PROGRAM_FILTER 0x8000u

/* CompiledTapLayoutInfo, 44 bytes: the head of an image, read to tell the
 * active layout.
 * CompiledTapLayout, the image, at most 131072 bytes:
 *
 *   offset  size  field
 *        0     4  size                total length: 58 + data + 2
 *        4     2  version             1
 *        6     2  reserved            0
 *        8     4  layoutId
 *       12    32  layoutName          NUL-padded
 *       44     1  dedupIgnore         bit 0 Seq, 1 TTL, 2 zero, 3 Mac,
 *                                     4 VlanMpls, 5 TosTc, 6 Ip, 7 zero
 *       45     1  tenGigBlockMask     bit b: the first port of speed block b is 10G
 *       46     1  portEntryCount      24
 *       47     1  reserved            0
 *       48     2  portSectionOffset   0
 *       50     1  portEntrySize       4
 *       51     1  processorCount      enabled connections compiled
 *       52     2  processorSectionOffset  96
 *       54     1  programCount        filter program records
 *       55     1  reserved            0
 *       56     2  programSectionOffset    96 + 16 * processorCount
 *       58     n  data                ports, processors, programs back to back;
 *                                     section offsets count from byte 58
 *   58 + n     2  tail                zero
 */
typedef struct CompiledTapLayoutInfo {
    uint32_t size;
    uint16_t version;
    uint16_t reserved0;
    uint32_t layoutId;
    char layoutName[TAP_NAME_SIZE];
} CompiledTapLayoutInfo;

typedef struct __attribute__((packed)) CompiledTapLayout {
    uint32_t size;
    uint16_t version;
    uint16_t reserved0;
    uint32_t layoutId;
    char layoutName[TAP_NAME_SIZE];
    uint8_t dedupIgnore;
    uint8_t tenGigBlockMask;
    uint8_t portEntryCount;
    uint8_t reserved1;
    uint16_t portSectionOffset;
    uint8_t portEntrySize;
    uint8_t processorCount;
    uint16_t processorSectionOffset;
    uint8_t programCount;
    uint8_t reserved2;
    uint16_t programSectionOffset;
    uint8_t data[];
} CompiledTapLayout;

#define COMPILED_DEDUP_IGNORE_SEQ 0x01u
#define COMPILED_DEDUP_IGNORE_TTL 0x02u
#define COMPILED_DEDUP_IGNORE_MAC 0x08u
#define COMPILED_DEDUP_IGNORE_VLAN_MPLS 0x10u
#define COMPILED_DEDUP_IGNORE_TOS_TC 0x20u
#define COMPILED_DEDUP_IGNORE_IP 0x40u

/* Port entries: 24 TapPortState records (declared with the counters memory,
 * which carries the same entry). In the image, byte 0 holds the layout port's
 * type (bits 0-2), auto-negotiation (bit 3) and speed code (bits 4-7: 2 for
 * 10G, else 1); byte 1 the state in bits 4-7 (2 configured); byte 2 bit 0 the
 * uplink. An unused entry has speed code 15, state 1 and nothing else. */

#define COMPILED_PORT_SPEED_1G 1u
#define COMPILED_PORT_SPEED_10G 2u
#define COMPILED_PORT_SPEED_UNUSED 15u
#define COMPILED_PORT_STATE_UNUSED 1u
#define COMPILED_PORT_STATE_CONFIGURED 2u

/* CompiledTapProcessor, 16 bytes, one per enabled connection:
 *
 *   byte  bits  field
 *      0  u16   id                  connection id, bit 15 zero
 *      2  u16   programRef          program reference
 *      4     0  fixedBit0           1
 *      4     1  deduplicate
 *      4     2  loadBalance
 *      4     3  timestamp
 *      4     4  fixedBit4           1
 *    4-5   5-8  trimIndex           1-6, 0 without trim (bits 5-7 of byte 4
 *                                   and bit 0 of byte 5)
 *      5     1  conversation        balancing by conversation
 *      5   2-5  conversationFields  1 L4 port, 2 IP, 4 VLAN, 8 MAC
 *      5   6-7  dedupOptions        rule option bits 1-2 with deduplicate
 *      6   0-1  timestampCode       with the trailer: type 0 -> 1, 1 -> 0
 *      7     -  zero
 *      8  u32   portsSelectIn
 *     12  u32   portsSelectOut
 */
typedef struct CompiledTapProcessor {
    uint16_t id;
    uint16_t programRef;
    uint16_t fixedBit0 : 1;
    uint16_t deduplicate : 1;
    uint16_t loadBalance : 1;
    uint16_t timestamp : 1;
    uint16_t fixedBit4 : 1;
    uint16_t trimIndex : 4;
    uint16_t conversation : 1;
    uint16_t conversationFields : 4;
    uint16_t dedupOptions : 2;
    uint8_t timestampCode : 2;
    uint8_t : 6;
    uint8_t reserved;
    uint32_t portsSelectIn;
    uint32_t portsSelectOut;
} CompiledTapProcessor;

/* CompiledFilterProgram, one per distinct program reference, in the order
 * first met; the next record starts recordLength bytes after this one:
 *
 *   offset  size  field
 *        0     2  recordLength  used bytes of the filter array + 24
 *        2     2  programRef
 *        4  used  the hardware filter array, header included
 * 4 + used    20  zero
 */
typedef struct __attribute__((packed)) CompiledFilterProgram {
    uint16_t recordLength;
    uint16_t programRef;
    uint8_t array[];
} CompiledFilterProgram;

/* Reads the 44-byte head of an image file; 1 or 0. */
TAVIX_API int ReadCompiledTapLayoutInfo(const char *path, CompiledTapLayoutInfo *head);
/* A newly allocated image read from the file (release it with
 * FreeCompiledTapLayout), or NULL for a missing, damaged, too short or
 * oversize file. */
TAVIX_API CompiledTapLayout *ReadCompiledTapLayout(const char *path);
/* Writes an image file of image->size bytes. The new file replaces the old
 * one only once it is complete. */
TAVIX_API int WriteCompiledTapLayout(const char *path, const CompiledTapLayout *image);
/* Releases an image of the compiler or of ReadCompiledTapLayout (malloc'd);
 * NULL does nothing. */
TAVIX_API void FreeCompiledTapLayout(CompiledTapLayout *image);
/* Makes image, which the switch board has taken, the active one. When the
 * pending file still holds exactly that image it is renamed to the active
 * file (1); when a newer activation has replaced it meanwhile, the image is
 * written to the active file and the pending file left alone (2). 0 with
 * errno set when neither could be done. */
TAVIX_API int CommitCompiledTapLayout(const char *pendingPath, const char *activePath,
                                      const CompiledTapLayout *image);

/* ======================================================================
 * Layout validation, compiler and activation
 * ====================================================================== */

/* A layout reaches the switch board in three steps: ValidateTapLayout checks
 * it against the hardware capabilities, CompileTapLayout builds the compiled
 * image (one filter program per distinct program reference, compiled as node
 * filters), and an activation writes the image as
 * "/var/hwconfig/layouts/__pending" and asks the daemon to load it. */

/* The image files: written by an activation, renamed by the daemon when the
 * switch board has taken the image. Appliance paths (under the root prefix). */
#define TAP_PENDING_LAYOUT_PATH "/var/hwconfig/layouts/__pending"
#define TAP_ACTIVE_LAYOUT_PATH "/var/hwconfig/layouts/__active"

#define TAP_COMPILE_ERROR_SIZE 256
#define TAP_ACTIVATE_ERROR_SIZE 256
/* Most speed blocks a board can have: the image's 10G block mask is 8 bits. */
#define TAP_MAX_SPEED_BLOCKS 8

/* One compiled connection: its program reference and the ports that feed it. */
typedef struct TapLayoutCompileEntry {
    uint16_t programRef;
    uint32_t portsSelectIn;
} TapLayoutCompileEntry;

/* Caller-owned state of one compile, zeroed by every compile entry point.
 * Callers read only result and errorText. */
typedef struct TapLayoutCompileContext {
    CompiledTapLayout *result;                  /* set only on success; FreeCompiledTapLayout */
    char errorText[TAP_COMPILE_ERROR_SIZE];     /* the reason of a failure */
    uint16_t referenceCount;
    uint16_t references[TAP_LAYOUT_MAX_PROCESSORS];  /* distinct references, first met first */
    uint16_t entryCount;
    TapLayoutCompileEntry entries[TAP_LAYOUT_MAX_PROCESSORS];
    uint16_t portUsage[TAP_LAYOUT_PORTS];       /* filter units charged to each port */
    uint16_t unitsPerPort;                      /* filterUnitsPerPort */
    uint16_t wordsPerUnit;                      /* filterWordsPerUnit */
} TapLayoutCompileContext;

/* Capabilities that no layout can be checked or compiled against: a port
 * block size of 0, more than 24 ports, ports that are not whole blocks, more
 * than 8 speed blocks, more than 192 connections. 1 when usable, else 0 with
 * a message (errorText may be NULL). */
TAVIX_API int CheckTapCapabilities(const struct TapCapabilities *capabilities, char *errorText, size_t errorSize);
/* 1 when the layout fits the hardware, else 0 with the reason in errorText
 * (at most errorSize - 1 characters; nothing written for NULL or size 0). */
TAVIX_API int ValidateTapLayout(const struct TapCapabilities *capabilities, const TapLayout *layout,
                                char *errorText, size_t errorSize);
/* Compiles without validating. 1 with context->result set (the caller frees
 * it), or 0 with context->errorText set and no image left behind. Rules and
 * filters are read from their stores. */
TAVIX_API int CompileTapLayout(const TapLayout *layout, const struct TapCapabilities *capabilities,
                               TapLayoutCompileContext *context);
TAVIX_API int CompileTapLayoutById(uint32_t id, const struct TapCapabilities *capabilities,
                                   TapLayoutCompileContext *context);
TAVIX_API int CompileTapLayoutByName(const char *name, const struct TapCapabilities *capabilities,
                                     TapLayoutCompileContext *context);
/* Structural check of an image read from a file, before it goes to the
 * switch board: size word, header constants, section offsets, and every
 * program record's length against its filter array. 1 when sound, else 0
 * with the first fault in errorText. */
TAVIX_API int CheckCompiledTapLayout(const CompiledTapLayout *image, char *errorText, size_t errorSize);

/* Activation. errorText, when given, is a buffer of TAP_ACTIVATE_ERROR_SIZE
 * bytes that receives the reason of a failure. Each returns 1 once the daemon
 * has committed the image as the active layout. Callers hold a layout
 * transaction around the activation and the saves before it. */
struct TavixHandle;
TAVIX_API int InternalActivateTapLayout(struct TavixHandle *handle, const TapLayout *layout, char *errorText);
TAVIX_API int SetActiveTapLayout(struct TavixHandle *handle, const TapLayout *layout, char *errorText);
TAVIX_API int SetActiveTapLayoutByName(struct TavixHandle *handle, const char *name, char *errorText);
TAVIX_API int SetActiveTapLayoutById(struct TavixHandle *handle, uint32_t id, char *errorText);
TAVIX_API int ReactivateTapLayout(struct TavixHandle *handle, char *errorText);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(TapFileHeader) == 8, "TapFileHeader is 8 bytes");
static_assert(sizeof(TapFilterInfo) == 164, "TapFilterInfo is 164 bytes");
static_assert(sizeof(TapFilter) == 676, "TapFilter is 676 bytes");
static_assert(offsetof(TapFilter, id) == 160 && offsetof(TapFilter, expression) == 164, "TapFilter layout");
static_assert(sizeof(TapFilterList) == 15748, "TapFilterList is 15748 bytes");
static_assert(sizeof(TapRuleOptions) == 12, "TapRuleOptions is 12 bytes");
static_assert(sizeof(TapRuleInfo) == 164, "TapRuleInfo is 164 bytes");
static_assert(sizeof(TapRule) == 688, "TapRule is 688 bytes");
static_assert(offsetof(TapRule, options) == 164 && offsetof(TapRule, expression) == 176, "TapRule layout");
static_assert(sizeof(TapRuleList) == 15748, "TapRuleList is 15748 bytes");
static_assert(sizeof(TapLayoutPort) == 40, "TapLayoutPort is 40 bytes");
static_assert(sizeof(TapLayoutProcessor) == 36, "TapLayoutProcessor is 36 bytes");
static_assert(offsetof(TapLayoutProcessor, ruleId) == 26 && offsetof(TapLayoutProcessor, portsSelectIn) == 28,
              "TapLayoutProcessor layout");
static_assert(sizeof(TapLayoutInfo) == 1060, "TapLayoutInfo is 1060 bytes");
static_assert(sizeof(TapLayout) == 8940, "TapLayout is 8940 bytes");
static_assert(offsetof(TapLayout, ports) == 1060 && offsetof(TapLayout, processorCount) == 2020 &&
                  offsetof(TapLayout, processors) == 2024 && offsetof(TapLayout, reserved1) == 8937,
              "TapLayout layout");
static_assert(sizeof(TapLayoutList) == 17000, "TapLayoutList is 17000 bytes");
static_assert(sizeof(CompiledTapLayoutInfo) == 44, "CompiledTapLayoutInfo is 44 bytes");
static_assert(sizeof(CompiledTapLayout) == COMPILED_LAYOUT_HEADER_SIZE, "the image header is 58 bytes");
static_assert(offsetof(CompiledTapLayout, dedupIgnore) == 44 && offsetof(CompiledTapLayout, portSectionOffset) == 48 &&
                  offsetof(CompiledTapLayout, processorSectionOffset) == 52 &&
                  offsetof(CompiledTapLayout, programSectionOffset) == 56,
              "CompiledTapLayout layout");
static_assert(sizeof(CompiledTapProcessor) == COMPILED_LAYOUT_PROCESSOR_SIZE, "CompiledTapProcessor is 16 bytes");
static_assert(sizeof(CompiledFilterProgram) == COMPILED_PROGRAM_HEAD_SIZE, "a program record's head is 4 bytes");

/* The layout loads with a capabilities record, which changes nothing. */
inline int LoadTapLayout(uint32_t id, TapLayout *layout, const struct TapCapabilities *) {
    return LoadTapLayout(id, layout);
}
inline int LoadTapLayoutByName(const char *name, TapLayout *layout, const struct TapCapabilities *) {
    return LoadTapLayoutByName(name, layout);
}
inline int LoadActiveTapLayout(TapLayout *layout, const struct TapCapabilities *) { return LoadActiveTapLayout(layout); }

/* The rule walk with a callback of (user, rule). */
inline int EnumerateTapRules(int (*callback)(void *user, const TapRule *rule), void *user) {
    struct Forward {
        int (*callback)(void *, const TapRule *);
        void *user;
    } forward{callback, user};
    if (callback == nullptr) return EnumerateTapRules(static_cast<TapRuleEnumFn>(nullptr), user);
    return EnumerateTapRules(
        [](void *f, const TapRule *rule, const TapRule *) {
            const Forward *to = static_cast<const Forward *>(f);
            return to->callback(to->user, rule);
        },
        &forward);
}
#endif

#endif /* TAVIX_STORE_H */
