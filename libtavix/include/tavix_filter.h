/*
 * tavix_filter.h - libtavix: the filter language (expression tree, scanner, parser,
 * checker) and the hardware filter compiler.
 */
#ifndef TAVIX_FILTER_H
#define TAVIX_FILTER_H

#include "tavix_base.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ======================================================================
 * Filter language: expression tree, scanner, parser, checker
 * ====================================================================== */

/* A filter expression lives in memory as a tree of BPFNode records. Every
 * node comes from AllocBPFNode, which allocates only the bytes of its kind
 * (BPFNodeSize): never copy a node by struct assignment, use CopyBPFTree.
 * The owner of the root releases the whole tree with FreeBPFTree. */

/* BPFNodeType: the first field of every node. */
enum {
    BPF_NODE_NOT = 0,       /* child */
    BPF_NODE_AND = 1,       /* left, right */
    BPF_NODE_OR = 2,        /* left, right */
    BPF_NODE_GROUP = 3,     /* child: a parenthesised subexpression */
    BPF_NODE_PRIMITIVE = 4  /* primType, valueType, flags, value */
};

/* BPFDirection: bits 0-3 of a primitive's flags, at most one of them. */
#define BPF_DIR_SRC 0x1u
#define BPF_DIR_DST 0x2u
#define BPF_DIR_SRC_AND_DST 0x4u
#define BPF_DIR_SRC_OR_DST 0x8u
#define BPF_DIR_MASK 0xFu

/* BPFProtoFlag: bits 8-19 of a primitive's flags, one per protocol word. */
#define BPF_PROTO_ETHER 0x100u
#define BPF_PROTO_IP 0x200u
#define BPF_PROTO_IP6 0x400u
#define BPF_PROTO_ARP 0x800u
#define BPF_PROTO_TCP 0x1000u
#define BPF_PROTO_UDP 0x2000u
#define BPF_PROTO_SCTP 0x4000u
#define BPF_PROTO_ICMP 0x8000u
#define BPF_PROTO_RARP 0x10000u
#define BPF_PROTO_TCPDATA 0x20000u /* payload after the transport header */
#define BPF_PROTO_UDPDATA 0x40000u
#define BPF_PROTO_SCTPDATA 0x80000u
#define BPF_PROTO_MASK 0xFFF00u

/* Bits 30 and 31 of flags: marks of the filter tree optimizer's private copy. */
#define BPF_FLAG_OPT_MARK1 0x40000000u
#define BPF_FLAG_OPT_MARK2 0x80000000u

/* BPFErrorFlag: the error kinds of an error primitive (its NUMBER value). */
#define BPF_ERROR_TOOBIG 1u
#define BPF_ERROR_TOOSMALL 2u
#define BPF_ERROR_CRC 4u
#define BPF_ERROR_ALL 7u

/* BPFRelOp. */
enum {
    BPF_RELOP_EQ = 0,
    BPF_RELOP_NE = 1,
    BPF_RELOP_LT = 2,
    BPF_RELOP_GT = 3,
    BPF_RELOP_LE = 4,
    BPF_RELOP_GE = 5
};

/* BPFPrimitiveType. */
enum {
    BPF_PRIM_PROTO = 0,      /* a bare protocol word */
    BPF_PRIM_HOST = 1,
    BPF_PRIM_HOSTRANGE = 2,
    BPF_PRIM_HOSTPORT = 3,
    BPF_PRIM_NET = 4,
    BPF_PRIM_NETPORT = 5,
    BPF_PRIM_PORT = 6,
    BPF_PRIM_PORTRANGE = 7,
    BPF_PRIM_LESS = 8,
    BPF_PRIM_GREATER = 9,
    BPF_PRIM_ERROR = 10,
    BPF_PRIM_ACCESSOR = 11,  /* a protocol header field compared with a value */
    BPF_PRIM_FILTERVAR = 12, /* ${name} */
    BPF_PRIM_VLAN = 13,
    BPF_PRIM_MPLS = 14,
    BPF_PRIM_BROADCAST = 15,
    BPF_PRIM_MULTICAST = 16,
    BPF_PRIM_PROTOCOL = 17,  /* ether proto, ip proto, ip6 proto */
    BPF_PRIM_LEN = 18
};

/* BPFValueType: which member of BPFValue a primitive holds. */
enum {
    BPF_VAL_NULL = 0,
    BPF_VAL_NUMBER = 1,        /* number */
    BPF_VAL_NUMBER_RANGE = 2,  /* range */
    BPF_VAL_IPADDR = 3,        /* text */
    BPF_VAL_IPADDR_RANGE = 4,  /* texts[0], texts[1] */
    BPF_VAL_IPNET = 5,         /* text */
    BPF_VAL_HWADDR = 6,        /* text */
    BPF_VAL_IP6ADDR = 7,       /* text */
    BPF_VAL_IP6ADDR_RANGE = 8, /* texts[0], texts[1] */
    BPF_VAL_IP6NET = 9,        /* text: address "/" prefix length */
    BPF_VAL_PROTO_NAME = 10,   /* text */
    BPF_VAL_ACC = 11,          /* acc */
    BPF_VAL_STRING = 12,       /* text; no written form produces it */
    BPF_VAL_MPLS_VLAN = 13,    /* levels */
    BPF_VAL_PAIR = 14,         /* pair */
    BPF_VAL_FILTER_VAR = 15,   /* text: the referenced filter's name */
    BPF_VAL_LEN = 16           /* len */
};

#define BPF_TEXT_SIZE 64   /* every text value: at most 63 characters and a NUL */
#define BPF_MAX_LEVELS 8

/* BPFAccessor: a data accessor. accType 0 offset form (proto[offset:length]),
 * 1 constant form (tcp.srcport), 2 array form (compared with x'..' or c'..').
 * In the array form the literal's text overlays mask, rValue and the start
 * of accConst (value byte 16); offset and length keep the offset form's. */
enum { BPF_ACC_OFFSET = 0, BPF_ACC_CONST = 1, BPF_ACC_ARRAY = 2 };

typedef struct BPFAccessor {
    int32_t accType;
    int32_t relOp;
    uint32_t offset;
    uint32_t length; /* 1, 2 or 4 */
    union {
        struct {
            uint32_t mask; /* 0 when none was written */
            uint32_t rValue;
            char accConst[BPF_TEXT_SIZE]; /* "srcport", "flags.syn" */
        };
        char arrayText[BPF_TEXT_SIZE]; /* x'01 02' or c'ab', quotes included */
    };
} BPFAccessor;

/* BPFLevels: vlan or mpls levels from the outermost. */
typedef struct BPFLevels {
    int32_t count;                   /* 1 to 8 */
    int32_t level[BPF_MAX_LEVELS];   /* tag or label, -1 = any */
    int32_t negated[BPF_MAX_LEVELS]; /* non-zero: that level is negated ("not") */
} BPFLevels;

/* BPFPair: hostport or netport. */
typedef struct BPFPair {
    int32_t addrType; /* BPF_VAL_IPADDR, _IPADDR_RANGE, _IP6ADDR, _IP6ADDR_RANGE, _IPNET, _IP6NET */
    int32_t portType; /* 1 a single port, 2 a port range */
    uint32_t ports[2];
    char addrs[2][BPF_TEXT_SIZE]; /* the address or net, and the last address of a range */
} BPFPair;

/* BPFLenValue: len RELOP NUM. */
typedef struct BPFLenValue {
    int32_t relOp;
    uint32_t len;
} BPFLenValue;

typedef struct BPFNumberRange {
    uint32_t low;
    uint32_t high;
} BPFNumberRange;

typedef union BPFValue {
    uint32_t number;
    BPFNumberRange range;
    char text[BPF_TEXT_SIZE];
    char texts[2][BPF_TEXT_SIZE];
    BPFAccessor acc;
    BPFLevels levels;
    BPFPair pair;
    BPFLenValue len;
} BPFValue;

typedef struct BPFNode BPFNode;
struct BPFNode {
    int32_t nodeType;
    union {
        BPFNode *child; /* NOT, GROUP */
        struct {        /* AND, OR */
            BPFNode *left;
            BPFNode *right;
        };
        struct {        /* PRIMITIVE */
            int32_t primType;
            int32_t valueType;
            uint32_t flags; /* direction bits 0-3, protocol bits 8-19 */
            BPFValue value;
        };
    };
};

/* The record size of a node kind; 0 for a kind outside 0 to 4. */
TAVIX_API size_t BPFNodeSize(int32_t type);
/* A zero-filled node of that kind with nodeType set; NULL for another kind
 * or when memory is short. */
TAVIX_API BPFNode *AllocBPFNode(int32_t type);
/* Releases a tree, children first; NULL does nothing. */
TAVIX_API void FreeBPFTree(BPFNode *tree);
/* A deep copy, or NULL (NULL tree, a node kind outside 0 to 4, no memory);
 * a failed copy leaves nothing allocated. */
TAVIX_API BPFNode *CopyBPFTree(const BPFNode *tree);

/* Names of codes. Every getter returns a constant text, never NULL. */
TAVIX_API const char *BPFGetProtocol(uint32_t flags);    /* the single protocol bit, else "" */
TAVIX_API int BPFHaveSingleProtocol(uint32_t flags);
TAVIX_API const char *BPFGetDirection(uint32_t flags);   /* "src", "dst", "src and dst", "src or dst", "" */
TAVIX_API const char *BPFGetPrimitiveType(int32_t type); /* "" for 0, 11 and unknown */
TAVIX_API const char *BPFGetErrorType(uint32_t bit);     /* one bit: "toobig", "toosmall", "crc", else "" */
TAVIX_API const char *BPFGetRelOpString(int32_t op);     /* "=" for unknown */
TAVIX_API const char *BPFGetValueType(int32_t type);     /* "<undefined>" for 16 and unknown */

/* Bounded vsnprintf: nothing and 0 without a buffer or with size < 1;
 * otherwise always terminated, returning the length of the whole text
 * (above size - 1 when cut), or size when formatting fails. */
TAVIX_API int BPFSnprintf(char *buf, int size, const char *format, ...) TAVIX_PRINTF(3, 4);
TAVIX_API int BPFSnprintfV(char *buf, int size, const char *format, va_list args) TAVIX_PRINTF(3, 0);

/* ---- Scanner: token rules, symbol sets, keyword lists ---- */

/* Token ids. "(", ")" and "-" (and any other character a rule of kind
 * BPF_TOK_RULE_CHAR matches) carry their character code. */
enum {
    BPF_TOK_RULE_CHAR = -4, /* rule marker: the first character's code is the id */
    BPF_TOK_RULE_SPACE = -3, /* rule marker: white space, skipped */
    BPF_TOK_END = -2,
    BPF_TOK_NONE = -1,
    BPF_TOK_LPAREN = 40,
    BPF_TOK_RPAREN = 41,
    BPF_TOK_DASH = 45,
    BPF_TOK_TYPE = 1000,       /* host, net, port and their kin */
    BPF_TOK_DIR = 1001,
    BPF_TOK_PROTO = 1002,
    BPF_TOK_NUMBER = 1003,
    BPF_TOK_OR = 1004,
    BPF_TOK_AND = 1005,
    BPF_TOK_NOT = 1006,
    BPF_TOK_HWADDR = 1007,
    BPF_TOK_IPADDR = 1008,
    BPF_TOK_IP6ADDR = 1009,
    BPF_TOK_IPNET = 1010,
    BPF_TOK_IP6NET = 1011,
    BPF_TOK_ETHER_PROTO = 1013,
    BPF_TOK_IP_PROTO = 1014,
    BPF_TOK_IP6_PROTO = 1015,
    BPF_TOK_ETHER_NAME = 1016,
    BPF_TOK_IPPROTO_NAME = 1017,
    BPF_TOK_BROADCAST = 1018,
    BPF_TOK_MULTICAST = 1019,
    BPF_TOK_ETHER_BROADCAST = 1020,
    BPF_TOK_ETHER_MULTICAST = 1021,
    BPF_TOK_IP_BROADCAST = 1022,
    BPF_TOK_IP_MULTICAST = 1023,
    BPF_TOK_IP6_MULTICAST = 1024,
    BPF_TOK_LESS = 1025,
    BPF_TOK_GREATER = 1026,
    BPF_TOK_ERROR = 1027,
    BPF_TOK_ERROR_KIND = 1028,
    BPF_TOK_RELOP = 1029,
    BPF_TOK_ACC_DOT = 1030,     /* tcp.srcport */
    BPF_TOK_ACC_BRACKET = 1031, /* tcp[srcport] */
    BPF_TOK_ACC_OFFSET = 1032,  /* tcp[13:1] */
    BPF_TOK_MASK = 1033,        /* & */
    BPF_TOK_FILTERVAR = 1034,   /* ${name} */
    BPF_TOK_VLAN = 1035,
    BPF_TOK_MPLS = 1036,
    BPF_TOK_LEN = 1039,
    BPF_TOK_BYTE_ARRAY = 1040,  /* x'..' */
    BPF_TOK_CHAR_ARRAY = 1041   /* c'..' */
};

#define SCANNER_MAX_SYMBOL 256
#define SCANNER_STACK_SIZE 10
#define SCANNER_ERROR_SIZE 256
#define SYMBOL_MAX_PATTERN 1399 /* a pattern this long or longer is refused */

typedef struct ScannerToken {
    int32_t id;
    char text[260]; /* at most SCANNER_MAX_SYMBOL characters */
} ScannerToken;

typedef struct SymbolSet SymbolSet; /* an ordered list of rules; SymbolSetGetSize bytes */
typedef struct Scanner Scanner;     /* one scan of one text */

/* The handler table a program gives to BPFParserInit; kept by reference.
 * filterExists returns non-zero when a saved filter of that name exists. A
 * NULL table or slot takes every name as defined. */
typedef struct BPFHandlers {
    int (*filterExists)(const char *name);
} BPFHandlers;

/* Builds the token rules on the first call (reference counted); returns 1
 * when they exist after the call. BPFParserCleanup balances one call; the
 * last one releases the rules (FreeSymbols). */
TAVIX_API int BPFParserInit(const BPFHandlers *handlers);
TAVIX_API void BPFParserCleanup(void);
TAVIX_API void FreeSymbols(void);

TAVIX_API size_t SymbolSetGetSize(void);
TAVIX_API int SymbolSetInit(SymbolSet *set);
/* Adds a rule matched only at the scan position ("^" is prefixed), POSIX
 * extended syntax; 0 for a pattern that is too long or does not compile. */
TAVIX_API int SymbolSetAddRule(SymbolSet *set, int32_t id, const char *pattern);
TAVIX_API void SymbolSetDestroy(SymbolSet *set);

/* A scanner over text, which must outlive it; NULL when memory is short. */
TAVIX_API Scanner *SymbolSetCreateScanner(const SymbolSet *set, const char *text);
TAVIX_API void ScannerFree(Scanner *scanner);
/* Each of these returns the id of the token it produced or looked at
 * (BPF_TOK_NONE for a missing argument). */
TAVIX_API int ScannerNext(Scanner *scanner, ScannerToken *token);
TAVIX_API int ScannerPeek(Scanner *scanner, ScannerToken *token);
TAVIX_API int ScannerPop(Scanner *scanner, ScannerToken *token);
/* Puts a token back on top; 0 when the stack is full. */
TAVIX_API int ScannerPush(Scanner *scanner, const ScannerToken *token);
/* 1 and the token removed when the next token has that id (one of the ids);
 * otherwise 0, token reset, the next token left in place. */
TAVIX_API int ScannerAccept(Scanner *scanner, ScannerToken *token, int32_t id);
TAVIX_API int ScannerAcceptN(Scanner *scanner, ScannerToken *token, int count, ...);
/* ScannerAccept that records a syntax error on refusal. */
TAVIX_API int ScannerExpect(Scanner *scanner, ScannerToken *token, int32_t id);
TAVIX_API const char *ScannerError(const Scanner *scanner); /* NULL when none */
TAVIX_API void ScannerSetError(Scanner *scanner, const char *format, ...) TAVIX_PRINTF(2, 3);
TAVIX_API void ScannerSetErrorV(Scanner *scanner, const char *format, va_list args) TAVIX_PRINTF(2, 0);

/* Keyword lists; BPFParserInit sorts them longest word first. */
TAVIX_API extern const char *g_pszProtoList[];
TAVIX_API extern const int g_nProtoListLen;
TAVIX_API extern const char *g_pszAccProtoList[];
TAVIX_API extern const int g_nAccProtoListLen;
TAVIX_API extern const char *g_pszIpProtoList[];
TAVIX_API extern const int g_nIpProtoListLen;
TAVIX_API extern const char *g_pszEthProtoList[];
TAVIX_API extern const int g_nEthProtoListLen;
TAVIX_API extern const char *g_pszErrorList[];
TAVIX_API extern const int g_nErrorListLen;

TAVIX_API uint32_t GetProtoFlag(const char *word);
TAVIX_API uint32_t GetErrorFlag(const char *word);
TAVIX_API int32_t GetBPFType(const char *word);
TAVIX_API int32_t GetRelOp(const char *word);
TAVIX_API uint32_t GetDirFlag(const char *text);
TAVIX_API int32_t MapBPFValueType(int32_t tokenId);
TAVIX_API int StringInList(const char *word, const char *const *list, int count);
TAVIX_API int IsProtoName(const char *word);
TAVIX_API int IsIpProtoName(const char *word);
TAVIX_API int IsEtherProtoName(const char *word);
/* The list order: longer words first, equal lengths in ascending byte order. */
TAVIX_API int ReverseStrCmp(const char *a, const char *b);
/* Sorts the list with ReverseStrCmp and writes "(w1|w2|...)\b"; 0 when it
 * does not fit. */
TAVIX_API int RegexFromList(char *buffer, int size, const char **list, int count);

/* ---- Parser and value converters ---- */

/* Parses and checks a filter expression. Returns the checked tree, which
 * the caller releases with FreeBPFTree, or NULL with the reason in errbuf.
 * Before BPFParserInit it returns NULL and leaves errbuf alone. */
TAVIX_API BPFNode *ParseBPF(const char *text, uint32_t errsize, char *errbuf);

#define BPF_MAX_ARRAY_BYTES 16
/* The bytes of an x'..' or c'..' literal into bytes[16]; 1, or 0 with a
 * message in errbuf (when given). */
TAVIX_API int ConvertAccByteArrayStringToBinary(const char *text, uint8_t *bytes, uint32_t *length,
                                                uint32_t errsize, char *errbuf);
/* Complete addresses in inet_pton's sense, bytes in network order. */
TAVIX_API int Ip4StrToByteArray(const char *text, uint8_t bytes[4]);
TAVIX_API int Ip6StrToByteArray(const char *text, uint8_t bytes[16]);
/* A dotted address of one to four parts; parts receives how many. */
TAVIX_API int Ip4AddrStrToByteArray(const char *text, uint8_t bytes[4], int *parts);
/* The written forms of a net: a.b.c.d/n, a.b.c.d mask m.m.m.m, a, a.b, a.b.c
 * (prefix -1 without "/"); IPv6 needs "/". */
TAVIX_API int Ip4NetStrToByteArray(const char *text, uint8_t address[4], uint8_t mask[4], int *prefix);
TAVIX_API int Ip6NetStrToByteArray(const char *text, uint8_t address[16], uint8_t mask[16], int *prefix);
/* Removes spaces (not tabs) at both ends in place; returns text. */
TAVIX_API char *TrimSpace(char *text);

/* ---- Checker and data-accessor constants ---- */

/* Fills in defaults and checks every primitive, in place; 1, or 0 with the
 * reason in errbuf. 0 at once, writing nothing, without tree, errbuf or size. */
TAVIX_API int BPFNormalizeTree(BPFNode *tree, uint32_t errsize, char *errbuf);

/* One named header field, such as "tcp.srcport". */
typedef struct AccConstDef {
    uint32_t protocol; /* its BPF_PROTO_ bit */
    const char *name;  /* protocol word, a dot and the field */
    uint32_t offset;   /* from the start of that protocol's header */
    uint32_t length;   /* 1, 2 or 4 bytes, read big-endian */
    uint32_t mask;     /* the bits of that number that make up the field */
    uint32_t shift;    /* zero bits below the mask */
} AccConstDef;

/* The 49 rows; sorted by name once, before the first lookup or enumeration. */
TAVIX_API extern AccConstDef g_AccConstDefArray[];
TAVIX_API extern const int g_nAccConstDefArraySize;
TAVIX_API extern int g_bAccConstDefArraySorted;

TAVIX_API const AccConstDef *BPFGetAccConst(const char *name);
TAVIX_API const AccConstDef *BPFGetAccConstWithProto(const char *field, uint32_t flags);
TAVIX_API int BPFAccConstVerifyRhsValue(const AccConstDef *row, uint32_t value);
TAVIX_API int BPFAccConstVerifyMaskValue(const AccConstDef *row, uint32_t mask);
/* Calls callback (user, row, row) for every row in name order; returns the
 * last callback's result, 0 without a callback. */
typedef int (*BPFAccConstEnumFn)(void *user, const AccConstDef *row, const AccConstDef *item);
TAVIX_API int BPFAccConstEnumerate(BPFAccConstEnumFn callback, void *user);

/* ======================================================================
 * Filter language: hardware filter array, compiler, node filters
 * ====================================================================== */

/* Compile error codes shared by the compiler, the element builders and the
 * node-filter conversion; 0 is success. Each failure code has one fixed text
 * that a failed compile writes into an error buffer that is still empty. */
enum BPFCompileError {
    BPF_COMPILE_OK = 0,
    BPF_COMPILE_CAPACITY = 1,
    BPF_COMPILE_BUFFER_SIZE = 2,
    BPF_COMPILE_INVALID_ARGUMENT = 3,
    BPF_COMPILE_INTERNAL = 4,
    BPF_COMPILE_PARSE = 5,
    BPF_COMPILE_OPTIMIZE = 6,
    BPF_COMPILE_NODE_CAPACITY = 7,
    BPF_COMPILE_GROUP_CAPACITY = 8,
    BPF_COMPILE_GROUP_DEPTH = 9,
    BPF_COMPILE_GROUP_MATCH = 10,
    BPF_COMPILE_GROUP_MIXED = 11,
    BPF_COMPILE_GROUP_NO_OPERATOR = 12
};

/* The hardware filter array: one packed byte string that the switch board's
 * filter engine runs. Every number of its own structure is little-endian;
 * test values and masks are byte strings in packet (network) order.
 *
 *   offset  size  field
 *        0     4  magic              1, 0, 2, 0
 *        4     2  usedBytes          header included (20 in a new array)
 *        6     2  size               allocation size, 20..65535
 *        8     2  nodeElementCount   0 in a plain array; node-part elements of a node filter
 *       10     2  elementCount       every element of a plain array; filter-part elements
 *       12     2  cwUsed             compare words used
 *       14     2  cwCapacity         units x words per unit, low 16 bits
 *       16     1  units              filter units available
 *       17     1  wordsPerUnit       compare words of one unit
 *       18     1  nodeCount          0 in a plain array; nodes of a node filter
 *       19     1  reserved           0
 *       20     -  elements           back to back up to usedBytes
 *
 * Every element starts with a 4-byte head: u8 type (HwFltrElementType), u8 0,
 * u16 element size in bytes, head included. Logic elements (1-5) are the head
 * alone. A node element (7, 8 bytes): head, u16 node id, u8 element count,
 * u8 0. A filter element (6), one test:
 *
 *   offset  size  field
 *        0     4  head               6, 0, u16 size = 12 + (3L rounded up to 4)
 *        4     1  flags              bit 0 as the caller gives it
 *        5     1  L                  stored test length, even, 0..16
 *        6     2  element id
 *        8     1  anchor             HwFltrAnchor
 *        9     1  compare op         HwFltrCompareOp
 *       10     2  offset             i16, from the anchor in 16-bit words
 *       12     L  value
 *     12+L     L  second value       zero when the test has none
 *    12+2L     L  mask
 *    12+3L   0/2  zero padding
 *
 * A test at an odd byte offset is stored from the even byte before it: the
 * three slots then start with one zero lead byte, and a zero tail byte makes
 * the stored length even. */
typedef struct __attribute__((packed)) HwFilterArray {
    uint8_t magic[4];
    uint16_t usedBytes;
    uint16_t size;
    uint16_t nodeElementCount;
    uint16_t elementCount;
    uint16_t cwUsed;
    uint16_t cwCapacity;
    uint8_t units;
    uint8_t wordsPerUnit;
    uint8_t nodeCount;
    uint8_t reserved;
    uint8_t elements[];
} HwFilterArray;

/* Field offsets inside an element, the one definition that the library and
 * the switch board's filter engine read elements with. */
#define HWF_ELEM_TYPE 0
#define HWF_ELEM_SIZE 2
#define HWF_NODE_ID 4
#define HWF_NODE_COUNT 6
#define HWF_TEST_FLAGS 4
#define HWF_TEST_LENGTH 5
#define HWF_TEST_ID 6
#define HWF_TEST_ANCHOR 8
#define HWF_TEST_OP 9
#define HWF_TEST_OFFSET 10
#define HWF_TEST_VALUE 12

#define HWF_HEADER_SIZE 20
#define HWF_ELEMENT_HEAD_SIZE 4
#define HWF_NODE_ELEMENT_SIZE 8
#define HWF_FILTER_ELEMENT_MIN_SIZE 12
#define HWF_FILTER_ELEMENT_MAX_SIZE 60
#define HWF_MAX_TEST_LENGTH 16
#define HWF_MAX_BYTE_OFFSET 512
#define HWF_MAX_PACKET_LENGTH 16383
#define HWF_DEFAULT_ARRAY_SIZE 4068

enum HwFltrElementType {
    HWFLTR_AND = 1,
    HWFLTR_OR = 2,
    HWFLTR_NOT = 3,
    HWFLTR_OPEN = 4,
    HWFLTR_CLOSE = 5,
    HWFLTR_FILTER = 6,
    HWFLTR_NODE = 7
};

/* Where in the frame a test's offset counts from. */
enum HwFltrAnchor {
    HWFLTR_ANCHOR_PACKET = 0,
    HWFLTR_ANCHOR_ETHER = 1,
    HWFLTR_ANCHOR_L3 = 2,
    HWFLTR_ANCHOR_IP6 = 3,
    HWFLTR_ANCHOR_TCP = 4,
    HWFLTR_ANCHOR_UDP = 5,
    HWFLTR_ANCHOR_SCTP = 6,
    HWFLTR_ANCHOR_TCP_DATA = 7,
    HWFLTR_ANCHOR_UDP_DATA = 8,
    HWFLTR_ANCHOR_SCTP_DATA = 9,
    HWFLTR_ANCHOR_ICMP = 10,
    HWFLTR_ANCHOR_ARP = 11
};

enum HwFltrCompareOp {
    HWFLTR_OP_EQUAL = 1,        /* masked bytes equal the value */
    HWFLTR_OP_LESS = 2,         /* masked bytes below the value */
    HWFLTR_OP_GREATER = 3,      /* masked bytes above the value */
    HWFLTR_OP_RANGE = 4,        /* value <= masked bytes <= second value */
    HWFLTR_OP_EITHER = 5,       /* masked bytes equal the value or the second value */
    HWFLTR_OP_LEN_INSIDE = 6,   /* packet length in value .. second value */
    HWFLTR_OP_LEN_OUTSIDE = 7,  /* packet length outside that range */
    HWFLTR_OP_ERROR = 8         /* packet shows one of the error bits of the value */
};

/* Hardware error bits of an op 8 test. */
#define HWFLTR_ERR_CRC 1
#define HWFLTR_ERR_TOOSMALL 2
#define HWFLTR_ERR_TOOBIG 4

/* Where a builder's output stands in the expression; 2 and 3 also name the
 * operator with which a builder joins its own pieces. */
enum HwFltrParentRel {
    HWFLTR_PARENT_NOT = 0,
    HWFLTR_PARENT_FREE = 1,
    HWFLTR_PARENT_OR = 2,
    HWFLTR_PARENT_AND = 3
};

enum HwFltrDirection {
    HWFLTR_DIR_SRC = 0,
    HWFLTR_DIR_DST = 1,
    HWFLTR_DIR_SRC_OR_DST = 2,
    HWFLTR_DIR_SRC_AND_DST = 3
};

enum HwFltrAddrKind { HWFLTR_ADDR_IP4 = 1, HWFLTR_ADDR_ARP = 2, HWFLTR_ADDR_RARP = 3 };
enum HwFltrPortProto { HWFLTR_PORT_TCP = 1, HWFLTR_PORT_UDP = 2, HWFLTR_PORT_SCTP = 3, HWFLTR_PORT_TCP_UDP = 4 };
enum HwFltrFamily { HWFLTR_FAMILY_IP4 = 1, HWFLTR_FAMILY_IP6 = 2 };

enum HwFltrLenCompare {
    HWFLTR_LEN_GREATER = 0,
    HWFLTR_LEN_LESS = 1,
    HWFLTR_LEN_AT_LEAST = 2,
    HWFLTR_LEN_AT_MOST = 3,
    HWFLTR_LEN_EQUAL = 4,
    HWFLTR_LEN_NOT_EQUAL = 5
};

/* The compile context that every builder takes first; the caller owns it. */
typedef struct HwFltr {
    char *errText;          /* may be NULL */
    int errTextSize;
    int reserved;           /* 0 */
    int nextElementId;      /* 1 at the start of a compile */
    HwFilterArray *array;
} HwFltr;

/* Arrays and elements. Builders return a BPFCompileError code: 0, 1 (compare
 * words would pass the capacity), 2 (no room left), 3 (invalid argument). A
 * failing builder leaves what it appended before the failure; the caller
 * discards the array. */
TAVIX_API HwFilterArray *HwFilter_AllocFilterArray(int size, int units, int wordsPerUnit);
TAVIX_API HwFilterArray *HwFilter_CreateEmptyFilter(int size, int units, int wordsPerUnit, int nodeId);
/* Frees an array returned by an allocation, a compile or the conversion; NULL is allowed. */
TAVIX_API void BPFFreeFilter(HwFilterArray *array);

/* The filter compiler. BPFCompileFilter parses the expression (a blank one
 * gives the match-all node filter) and compiles its tree; BPFCompileFilterTree
 * compiles a checked tree, which it only reads. size is the array's size in
 * bytes, units and wordsPerUnit its compare-word capacity, firstNodeId the
 * first node id of a node filter; optimize runs the program's BPFOptimizeTree
 * first, convert makes the result a node filter. Returns the array (freed with
 * BPFFreeFilter) or NULL with *code a BPFCompileError and a text in errText. */
TAVIX_API HwFilterArray *BPFCompileFilter(const char *expression, int size, int firstNodeId, int units,
                                          int wordsPerUnit, int optimize, int convert, int errTextSize,
                                          char *errText, int *code);
TAVIX_API HwFilterArray *BPFCompileFilterTree(const BPFNode *tree, int size, int firstNodeId, int units,
                                              int wordsPerUnit, int optimize, int convert, int errTextSize,
                                              char *errText, int *code);

/* The filter tree optimizer. Not part of the library: every program that
 * links it defines and exports this function (bpfopt), and the compiler finds
 * it at run time. Returns a new tree that the caller frees, or NULL. */
BPFNode *BPFOptimizeTree(const BPFNode *tree, uint32_t errTextSize, char *errText);
TAVIX_API uint8_t *HwFltr_GetNewLogicElement(HwFilterArray *array, int type, int *code);
TAVIX_API int HwFltr_AddLogicElement(HwFilterArray *array, int type);
TAVIX_API uint8_t *HwFltr_GetNewNodeElement(HwFilterArray *array, int *code);
TAVIX_API int HwFltr_AddNodeElement(HwFilterArray *array, int nodeId);
TAVIX_API uint8_t *HwFltr_GetNewFilterElement(HwFltr *ctx, int op, int length, int *code);
TAVIX_API int HwFltr_AddFilterElement(HwFltr *ctx, int flag, int anchor, int op, int16_t offset,
                                      const uint8_t *value, const uint8_t *second, const uint8_t *mask,
                                      int length);
TAVIX_API int HwFltr_AddFilterElementCopy(HwFilterArray *array, const uint8_t *element, int mode,
                                          int wordsPerUnit);
TAVIX_API int HwFltr_GetElementCW(const uint8_t *element, int mode, int wordsPerUnit);
TAVIX_API void HwFltr_MakeNetMask(uint8_t *mask, int size, int bits);

/* Builders. Ports are host numbers; addresses are byte arrays in network
 * order (4 bytes IPv4, 16 bytes IPv6, 6 bytes MAC). */
TAVIX_API int HwFltr_AddPort(HwFltr *ctx, int parentRel, uint16_t port, int portProto, int direction);
TAVIX_API int HwFltr_AddPortRange(HwFltr *ctx, int parentRel, uint16_t low, uint16_t high, int portProto,
                                  int direction);
TAVIX_API int HwFltr_AddIp4Host(HwFltr *ctx, int parentRel, int addrKind, const uint8_t *addr, int direction);
TAVIX_API int HwFltr_AddIp6Host(HwFltr *ctx, int parentRel, const uint8_t *addr, int direction);
TAVIX_API int HwFltr_AddEtherHost(HwFltr *ctx, int parentRel, const uint8_t *mac, int direction);
TAVIX_API int HwFltr_AddIp4NetMask(HwFltr *ctx, int parentRel, int addrKind, const uint8_t *addr,
                                   const uint8_t *mask, int direction);
TAVIX_API int HwFltr_AddIp4Net(HwFltr *ctx, int parentRel, int addrKind, const uint8_t *addr,
                               unsigned prefixLength, int direction);
TAVIX_API int HwFltr_AddIp6NetMask(HwFltr *ctx, int parentRel, const uint8_t *addr, const uint8_t *mask,
                                   int direction);
TAVIX_API int HwFltr_AddIp6Net(HwFltr *ctx, int parentRel, const uint8_t *addr, unsigned prefixLength,
                               int direction);
TAVIX_API int HwFltr_AddIp4HostRange(HwFltr *ctx, int parentRel, int addrKind, const uint8_t *low,
                                     const uint8_t *high, int direction);
TAVIX_API int HwFltr_AddIp6HostRange(HwFltr *ctx, int parentRel, const uint8_t *low, const uint8_t *high,
                                     int direction);
TAVIX_API int HwFltr_AddIpHostRangePortRange(HwFltr *ctx, int parentRel, int family, int portProto,
                                             int hostIsRange, int portIsRange, int direction,
                                             const uint8_t *addr, const uint8_t *addr2, uint16_t port,
                                             uint16_t port2);
TAVIX_API int HwFltr_AddIpNetPortRange(HwFltr *ctx, int parentRel, int family, int portProto, int portIsRange,
                                       int direction, const uint8_t *addr, const uint8_t *mask, uint16_t port,
                                       uint16_t port2);
TAVIX_API int HwFltr_AddIp4Proto(HwFltr *ctx, uint8_t protocol);
TAVIX_API int HwFltr_AddIpProto(HwFltr *ctx, uint8_t protocol);
TAVIX_API int HwFltr_AddIp6Proto(HwFltr *ctx, uint8_t nextHeader);
TAVIX_API int HwFltr_AddEtherProto(HwFltr *ctx, uint16_t ethertype);
TAVIX_API int HwFltr_AddEtherBroadcast(HwFltr *ctx);
TAVIX_API int HwFltr_AddEtherMulticast(HwFltr *ctx, int parentRel);
TAVIX_API int HwFltr_AddIp4Broadcast(HwFltr *ctx);
TAVIX_API int HwFltr_AddIp4Multicast(HwFltr *ctx);
TAVIX_API int HwFltr_AddIp6Multicast(HwFltr *ctx);
TAVIX_API int HwFltr_AddVlanTag(HwFltr *ctx, int parentRel, int count, const int32_t *vlanIds,
                                const int32_t *negated);
TAVIX_API int HwFltr_AddMplsLabel(HwFltr *ctx, int parentRel, int count, const int32_t *labels,
                                  const int32_t *negated);
TAVIX_API int HwFltr_AddPacketError(HwFltr *ctx, uint8_t hwErrorBits);
TAVIX_API int HwFltr_AddPacketLen(HwFltr *ctx, int lenCompare, uint16_t length);

/* The filter-array parser reads a plain array back into a tree of
 * HwfTreeNode: NOT (0), AND (1), OR (2), GROUP (3) as in BPFNodeType, and
 * leaves (4) that carry a byte copy of one filter element. Negations end up
 * on single tests, AND and OR meet only through GROUP nodes, chains of one
 * operator share one group. A sequence that does not parse (or an element
 * whose size does not fit) gives NULL without a message; running out of
 * memory gives NULL with one. The caller frees the tree with FreeHWFTree. */
#define HWF_TREE_LEAF 4
typedef struct HwfTreeNode HwfTreeNode;
struct HwfTreeNode {
    int32_t nodeType;
    union {
        HwfTreeNode *child; /* NOT, GROUP */
        struct {            /* AND, OR */
            HwfTreeNode *left;
            HwfTreeNode *right;
        };
    };
    uint8_t element[HWF_FILTER_ELEMENT_MAX_SIZE]; /* leaf */
};
TAVIX_API HwfTreeNode *ParseHWF(const HwFilterArray *array, int errTextSize, char *errText);
TAVIX_API void FreeHWFTree(HwfTreeNode *root);
/* The De Morgan pass alone. *rootVar is written only when the top node is
 * replaced; returns 1, or 0 (no memory, a missing node, an unknown kind). */
TAVIX_API int DemorganTree(HwfTreeNode *root, HwfTreeNode **rootVar);

/* Regroups a plain array into a node filter: a node part that combines node
 * elements with AND, OR and groups, and a filter part with each node's own
 * sequence. Returns the new array (freed with BPFFreeFilter) with *code 0, or
 * NULL with *code set. The input array is only read. */
TAVIX_API HwFilterArray *HWFConvertToNodeFilter(const HwFilterArray *array, int size, int firstNodeId, int units,
                                                int wordsPerUnit, int errTextSize, char *errText, int *code);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(BPFAccessor) == 88, "BPFAccessor is 88 bytes");
static_assert(offsetof(BPFAccessor, arrayText) == 16, "the array text overlays mask, rValue and accConst");
static_assert(sizeof(BPFLevels) == 68, "BPFLevels is 68 bytes");
static_assert(sizeof(BPFPair) == 144, "BPFPair is 144 bytes");
static_assert(sizeof(BPFValue) == 144, "the value union is as large as BPFPair");
static_assert(sizeof(HwFilterArray) == HWF_HEADER_SIZE, "HwFilterArray header is 20 bytes");
#endif

#endif /* TAVIX_FILTER_H */
