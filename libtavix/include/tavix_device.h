/*
 * tavix_device.h - libtavix: the wire protocol to the hardware daemon, the device
 * handle and its commands, the key context and the layouts of the
 * daemon's shared memory segments.
 */
#ifndef TAVIX_DEVICE_H
#define TAVIX_DEVICE_H

#include "tavix_base.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ======================================================================
 * Daemon client, wire protocol and device handle
 * ====================================================================== */

/* The library and the hardware daemon talk over one unix stream connection
 * per client on TAVIX_SOCKET_PATH (under the root prefix). A message is an
 * 8-byte TavixMessageHeader and its payload, sent with one send call and at
 * most TAVIX_MESSAGE_BUFFER_SIZE bytes long. Header fields and results are
 * big-endian and are kept here as byte arrays, read and written only through
 * the TavixGetBE / TavixPutBE helpers. Records carried as payload
 * (TapCapabilities, TapOptions) travel in the host's own layout, and the
 * seconds of TAVIX_MSG_SET_TIME little-endian: both ends run on one host. */

#define TAVIX_SOCKET_PATH "/tmp/sprock.sock"
#define TAVIX_PROTOCOL_VERSION 1
#define TAVIX_MESSAGE_BUFFER_SIZE 8192
#define TAVIX_REQUEST_QUEUE_SIZE 16
#define TAVIX_REQUEST_TIMEOUT_MS 30000
#define TAVIX_KEEP_ALIVE_INTERVAL_MS 2000
#define TAVIX_CONNECT_ATTEMPTS 21
#define TAVIX_CONNECT_RETRY_MS 250
#define TAVIX_RECEIVE_POLL_MS 100

/* The daemon's four System V IPC objects, all keyed ftok(TAVIX_IPC_KEY_PATH,
 * project id) under the root prefix; the handshake reply names them. */
#define TAVIX_IPC_KEY_PATH "/var/hwconfig"
#define TAVIX_IPC_KEY_PATH_SIZE 252
#define TAVIX_COUNTERS_SEM_PROJECT_ID 'S'
#define TAVIX_LAYOUT_SEM_PROJECT_ID 'L'
#define TAVIX_COUNTERS_SEG_PROJECT_ID 'M'
#define TAVIX_FIRMWARE_SEG_PROJECT_ID 'F'
#define TAVIX_COUNTERS_SEM_UNITS 16
#define TAVIX_COUNTERS_SEGMENT_SIZE 903984u  /* 1584 + 1200 x 752 */
#define TAVIX_FIRMWARE_SEGMENT_SIZE 11876u   /* 56 + 3 x 3940 */

/* Message types. 1-63 requests (answered by exactly one reply that echoes the
 * requestId), 64-127 replies, 128 and above notifications (requestId 0, never
 * answered). */
enum TavixMessageType {
    /* requests, library to daemon               payload           total  reply */
    TAVIX_MSG_HANDSHAKE = 1,                  /* none              8      65 */
    TAVIX_MSG_ACTIVATE_LAYOUT = 2,            /* none              8      66 */
    TAVIX_MSG_GET_CAPABILITIES = 3,           /* none              8      67 */
    TAVIX_MSG_BEGIN_FIRMWARE_TRANSFER = 4,    /* none              8      68 */
    TAVIX_MSG_CANCEL_FIRMWARE_TRANSFER = 5,   /* none              8      68 */
    TAVIX_MSG_SET_TIME = 6,                   /* u32 seconds, LE   12     64 */
    TAVIX_MSG_SET_TAP_OPTIONS = 7,            /* TapOptions        12     64 */
    TAVIX_MSG_APPLY_FIRMWARE = 9,             /* none              8      68 */
    TAVIX_MSG_RESET_NETWORK = 10,             /* none              8      64 */
    TAVIX_MSG_RESTART_NETWORK = 11,           /* none              8      64 */

    /* replies, daemon to library */
    TAVIX_MSG_RESULT = 64,                    /* TavixResponse; also the answer to a bad version or type */
    TAVIX_MSG_HANDSHAKE_REPLY = 65,           /* TavixHandshakeReply */
    TAVIX_MSG_ACTIVATE_LAYOUT_REPLY = 66,     /* TavixResponse */
    TAVIX_MSG_CAPABILITIES_REPLY = 67,        /* TavixCapabilitiesReply */
    TAVIX_MSG_FIRMWARE_REPLY = 68,            /* TavixResponse */

    /* notifications; 8 bytes unless noted */
    TAVIX_MSG_RELOAD_LOG_CONFIG = 128,        /* library to daemon */
    TAVIX_MSG_RELOAD_TIME_CONFIG = 129,       /* library to daemon */
    TAVIX_MSG_LAYOUT_ACTIVATED = 130,         /* daemon to all; inner type of 135 */
    TAVIX_MSG_REBOOT = 131,                   /* both ways */
    TAVIX_MSG_FACTORY_RESET = 132,            /* both ways */
    TAVIX_MSG_CAPABILITIES_CHANGED = 133,     /* daemon to all; inner type of 135 */
    TAVIX_MSG_NEW_ALERT = 134,                /* daemon to all; inner type of 135 */
    TAVIX_MSG_FORWARD_EVENT = 135,            /* library to daemon, TavixForwardedEvent, 16 bytes */
    TAVIX_MSG_TIME_CHANGED = 136,             /* daemon to all */
    TAVIX_MSG_FIRMWARE_STATUS_CHANGED = 137,  /* daemon to all */
    TAVIX_MSG_FAULTS_CHANGED = 138,           /* daemon to all */
    TAVIX_MSG_LAYOUTS_CHANGED = 139,          /* daemon to all */
    TAVIX_MSG_RULES_CHANGED = 140,            /* daemon to all */
    TAVIX_MSG_FILTERS_CHANGED = 141,          /* daemon to all */
    TAVIX_MSG_FACTORY_CLEAN = 142,            /* library to daemon; answered by a 64 with requestId 0 */
    TAVIX_MSG_KEEP_ALIVE = 143                /* library to daemon, from a keep-alive handle */
};

#define TAVIX_MSG_FIRST_NOTIFICATION 128

/* Results of a reply, u32 big-endian at bytes 8-11. The library treats every
 * non-zero result alike: the request failed. */
#define TAVIX_RESULT_OK 0u
#define TAVIX_RESULT_BAD_VERSION 1u
#define TAVIX_RESULT_BAD_TYPE 2u
#define TAVIX_RESULT_HARDWARE_ERROR 10u
#define TAVIX_RESULT_NO_RESOURCE 11u
#define TAVIX_RESULT_FAILED 0xFFFFFFFFu

/* Big-endian fields of the wire records. */
static inline uint16_t TavixGetBE16(const uint8_t *p) {
    return (uint16_t)(((unsigned)p[0] << 8) | (unsigned)p[1]);
}
static inline uint32_t TavixGetBE32(const uint8_t *p) {
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}
static inline void TavixPutBE16(uint8_t *p, uint16_t v) {
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}
static inline void TavixPutBE32(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

/* TavixMessageHeader, 8 bytes, in front of every message:
 *
 *   offset  size  field
 *        0     1  version    always TAVIX_PROTOCOL_VERSION; a receiver refuses anything else
 *        1     1  type       enum TavixMessageType
 *        2     2  requestId  BE; a request's id (1..65535), echoed in its reply; 0 in notifications
 *        4     2  reserved   read by no receiver; senders write 0
 *        6     2  length     BE; total length of the message, header included (8 for a bare header)
 */
typedef struct TavixMessageHeader {
    uint8_t version;
    uint8_t type;
    uint8_t requestId[2];
    uint8_t reserved[2];
    uint8_t length[2];
} TavixMessageHeader;

/* TavixResponse, 16 bytes: replies 64, 66 and 68.
 *
 *   offset  size  field
 *        0     8  header     length 16, requestId of the request answered
 *        8     4  result     BE, TAVIX_RESULT_*
 *       12     4  unused     0
 */
typedef struct TavixResponse {
    TavixMessageHeader header;
    uint8_t result[4];
    uint8_t unused[4];
} TavixResponse;

/* TavixHandshakeReply, exactly 283 bytes: reply 65 to TAVIX_MSG_HANDSHAKE.
 * The two sizes stand at odd offsets and are read byte by byte.
 *
 *   offset  size  field
 *        0     8  header                length 283
 *        8     4  result                BE, 0
 *       12     7  unused                0
 *       19     4  countersSegmentSize   BE, size of segment 'M' (903984)
 *       23     4  firmwareSegmentSize   BE, size of segment 'F' (11876)
 *       27   252  ipcKeyPath            NUL-terminated path given to ftok ("/var/hwconfig")
 *      279     1  countersSemProjectId  'S'
 *      280     1  countersSegProjectId  'M'
 *      281     1  layoutSemProjectId    'L'
 *      282     1  firmwareSegProjectId  'F'
 */
typedef struct TavixHandshakeReply {
    TavixMessageHeader header;
    uint8_t result[4];
    uint8_t unused[7];
    uint8_t countersSegmentSize[4];
    uint8_t firmwareSegmentSize[4];
    char ipcKeyPath[TAVIX_IPC_KEY_PATH_SIZE];
    uint8_t countersSemProjectId;
    uint8_t countersSegProjectId;
    uint8_t layoutSemProjectId;
    uint8_t firmwareSegProjectId;
} TavixHandshakeReply;

#define TAVIX_HANDSHAKE_REPLY_SIZE 283

/* TapCapabilities, 168 bytes, host byte order: the daemon keeps it and sends
 * it in reply 67; a handle caches it until notification 133.
 *
 *   offset  size  field
 *        0     1  portCount            front ports
 *        1     1  portBlockSize        ports per speed block (one speed per block)
 *        2     1  maxNetworkPorts      most ports that may be network ports
 *        3     1  maxToolPorts         most ports that may be tool ports
 *        4     1  maxPacketPrc         most packet processors (connections) in a layout
 *        5     1  filterUnitsPerPort   hardware filter units per port
 *        6     2  maxFilterCommands    host order; passed through to the switch board
 *        8     1  filterWordsPerUnit   16-bit compare words per filter unit
 *        9   136  reserved             0
 *      145     1  acPowerLossSetting   0 power-off, 1 last-state, 2 always-on
 *      146     1  runState             2 on, 3 off, 4 firmware update in progress
 *      147     5  reserved             0
 *      152    16  boardId              raw bytes identifying the switch board
 */
typedef struct TapCapabilities {
    uint8_t portCount;
    uint8_t portBlockSize;
    uint8_t maxNetworkPorts;
    uint8_t maxToolPorts;
    uint8_t maxPacketPrc;
    uint8_t filterUnitsPerPort;
    uint16_t maxFilterCommands;
    uint8_t filterWordsPerUnit;
    uint8_t reserved1[136];
    uint8_t acPowerLossSetting;
    uint8_t runState;
    uint8_t reserved2[5];
    uint8_t boardId[16];
} TapCapabilities;

#define TAP_RUN_STATE_POWERED_ON 2
#define TAP_RUN_STATE_POWERED_OFF 3
#define TAP_RUN_STATE_FIRMWARE_UPDATE 4

/* TapHardwareCapabilities, 12 bytes: bytes 0-11 of TapCapabilities, what the
 * filter compiler needs. */
typedef struct TapHardwareCapabilities {
    uint8_t portCount;
    uint8_t portBlockSize;
    uint8_t maxNetworkPorts;
    uint8_t maxToolPorts;
    uint8_t maxPacketPrc;
    uint8_t filterUnitsPerPort;
    uint16_t maxFilterCommands;
    uint8_t filterWordsPerUnit;
    uint8_t reserved[3];
} TapHardwareCapabilities;

/* TavixCapabilitiesReply, 184 bytes: reply 67, a TavixResponse (result 0)
 * followed by the 168-byte TapCapabilities at bytes 16-183. */
typedef struct TavixCapabilitiesReply {
    TavixResponse response;
    TapCapabilities capabilities;
} TavixCapabilitiesReply;

/* TapOptions, 4 bytes, payload of request 7. Callers zero it and set only
 * what changes.
 *
 *   offset  size  field
 *        0     1  validMask            bit 0: apply byte 1; bit 1: apply byte 2
 *        1     1  acPowerLossSetting   0 power-off, 1 last-state, 2 always-on
 *        2     1  powerState           2 power the switch board on, 3 off
 *        3     1  unused               0
 */
typedef struct TapOptions {
    uint8_t validMask;
    uint8_t acPowerLossSetting;
    uint8_t powerState;
    uint8_t unused;
} TapOptions;

#define TAP_OPTION_AC_POWER_LOSS 0x01
#define TAP_OPTION_POWER_STATE 0x02

/* TavixSetTimeRequest, 12 bytes: request 6; seconds since 1970, u32
 * little-endian. The daemon refuses a time before 946684801. */
typedef struct TavixSetTimeRequest {
    TavixMessageHeader header;
    uint8_t seconds[4];
} TavixSetTimeRequest;

#define TAVIX_EARLIEST_SETTABLE_TIME 946684801u

/* TavixSetTapOptionsRequest, 12 bytes: request 7. */
typedef struct TavixSetTapOptionsRequest {
    TavixMessageHeader header;
    TapOptions options;
} TavixSetTapOptionsRequest;

/* TavixForwardedEvent, 16 bytes: notification 135, an outer header (type
 * 135, requestId 0, length 16) and an inner one (type 130, 133 or 134,
 * requestId 0, length 8) that the daemon sends on to every client, the
 * sender included. */
typedef struct TavixForwardedEvent {
    TavixMessageHeader outer;
    TavixMessageHeader inner;
} TavixForwardedEvent;

/* Writes a header: version 1, type, requestId and total length. */
static inline void TavixFillMessageHeader(TavixMessageHeader *h, uint8_t type, uint16_t requestId, uint16_t length) {
    h->version = TAVIX_PROTOCOL_VERSION;
    h->type = type;
    TavixPutBE16(h->requestId, requestId);
    h->reserved[0] = 0;
    h->reserved[1] = 0;
    TavixPutBE16(h->length, length);
}

/* ---- The device handle --------------------------------------------------
 * A TavixHandle is a program's hold on the hardware: its connection to the
 * daemon, the daemon's IPC objects, the event callback and the capabilities
 * cache. Caller-owned storage, set up by InitTavixEx; at most one connected
 * handle per process (the receive thread's stop flag is process-wide).
 * Lock order: apiMutex before queueMutex; waiting for a reply holds neither. */

/* One request slot. */
typedef struct QueuedRequest {
    uint16_t requestId;   /* the two id bytes as they stand in the request's header */
    sem_t semaphore;      /* process-private; 1 while the slot is idle */
    uint32_t result;      /* the reply's result, host order */
    uint32_t abandoned;   /* 1 once the caller stopped waiting; the reply frees the slot */
    uint8_t *data;        /* heap copy of the 168 capability bytes of a reply 67, else none */
} QueuedRequest;

/* The connection part of a TavixHandle. */
typedef struct SocketClient {
    struct sockaddr_un address;   /* TAVIX_SOCKET_PATH under the root prefix */
    int socket;                   /* -1 while there is none */
    uint32_t connected;           /* 1 from a completed connect to the disconnect */
    uint8_t *sendBuffer;          /* TAVIX_MESSAGE_BUFFER_SIZE bytes, guarded by the API mutex */
    uint32_t sendBufferSize;
    uint8_t *recvBuffer;          /* TAVIX_MESSAGE_BUFFER_SIZE bytes, the receive thread's */
    uint32_t recvBufferSize;
    uint16_t nextRequestId;       /* 1 on a fresh client, never 0 */
    pthread_mutex_t queueMutex;   /* guards busyMask, the slots and waiters */
    uint16_t busyMask;            /* bit i set while slot i is in use */
    QueuedRequest slots[TAVIX_REQUEST_QUEUE_SIZE];
    pthread_t recvThread;
    /* bookkeeping of what exists, so that a disconnect undoes only that */
    uint32_t queueMutexReady;
    uint16_t semaphoreReadyMask;  /* bit i set while slot i's semaphore is initialised */
    uint32_t recvThreadStarted;
    uint32_t waiters;             /* callers blocked on a slot semaphore */
    pthread_cond_t waitersDone;   /* signalled when waiters drops to 0 */
} SocketClient;

/* Event codes passed to the program's callback, and the notification each
 * comes from. */
enum TavixEventType {
    TAVIX_EVENT_LAYOUT_ACTIVATED = 0,           /* 130 */
    TAVIX_EVENT_CAPABILITIES_CHANGED = 1,       /* 133; the capabilities cache is dropped first */
    TAVIX_EVENT_NEW_ALERT = 2,                  /* 134 */
    TAVIX_EVENT_FACTORY_RESET = 3,              /* 132 */
    TAVIX_EVENT_REBOOT = 4,                     /* 131 */
    TAVIX_EVENT_TIME_CHANGED = 5,               /* 136 */
    TAVIX_EVENT_FIRMWARE_STATUS_CHANGED = 6,    /* 137 */
    TAVIX_EVENT_FAULTS_CHANGED = 7,             /* 138 */
    TAVIX_EVENT_LAYOUTS_CHANGED = 8,            /* 139 */
    TAVIX_EVENT_RULES_CHANGED = 9,              /* 140 */
    TAVIX_EVENT_FILTERS_CHANGED = 10            /* 141 */
};

/* Called from the receive thread with no lock held, as (userData, event
 * code, 0). It must not call ShutdownTavix, which joins that thread. */
typedef void (*TavixEventCallbackFn)(void *userData, int event, int unused);

struct FirmwareTransferShared;

typedef struct TavixHandle {
    uint32_t initialized;            /* 1 after InitTavixEx returned 1 */
    uint32_t keepAlive;              /* 1: the receive thread sends keep-alive 143 */
    SocketClient socketClient;
    pthread_mutex_t apiMutex;        /* send buffer, callback fields, capabilities cache */
    int countersSemId;               /* 'S'; -1 when none */
    void *countersSegment;           /* attached 'M'; none when it could not be opened */
    int layoutSemId;                 /* 'L'; -1 after a disconnect */
    struct FirmwareTransferShared *firmwareSegment;  /* attached 'F'; none when not attached */
    void *eventUserData;
    TavixEventCallbackFn eventCallback;
    TapCapabilities capabilities;    /* the last capabilities reply */
    uint64_t capabilitiesValid;      /* 1 while the cache holds a reply */
    uint32_t capabilitiesGeneration; /* counts capabilities events; a fetch that saw one is not valid */
    uint32_t apiMutexReady;
} TavixHandle;

/* Lifecycle. InitTavixEx loads the key context, connects to the daemon
 * (TAVIX_CONNECT_ATTEMPTS attempts), exchanges the handshake, attaches the
 * IPC objects, starts the receive thread and initialises the filter parser;
 * on 0 nothing is left behind. ShutdownTavix undoes it; no other thread may
 * use the handle once it has begun. */
TAVIX_API int InitTavix(TavixHandle *handle);
TAVIX_API int InitTavixEx(TavixHandle *handle, uint32_t keepAlive);
TAVIX_API void ShutdownTavix(TavixHandle *handle);

/* Events. kind 0, 1, 2: layout activated, capabilities changed, new alert,
 * sent through the daemon to every client. */
TAVIX_API void SetTavixEventCallback(TavixHandle *handle, void *userData, TavixEventCallbackFn callback);
TAVIX_API void ClearTavixEventCallback(TavixHandle *handle);
TAVIX_API int SendForwardedEvent(TavixHandle *handle, int kind);
TAVIX_API void ForwardNewAlertEvent(TavixHandle *handle);

/* Layout transactions: one unit of semaphore 'L' across all processes,
 * taken and given back with SEM_UNDO. Begin blocks until the unit is free. */
TAVIX_API int BeginTavixLayoutTransaction(TavixHandle *handle);
TAVIX_API void EndTavixLayoutTransaction(TavixHandle *handle);

/* Capabilities, cached in the handle until notification 133. */
TAVIX_API int UpdateCapabilities(TavixHandle *handle, int force);
TAVIX_API int GetTapCapabilities(TavixHandle *handle, TapCapabilities *destination);
TAVIX_API int GetHardwareCapabilities(TavixHandle *handle, TapHardwareCapabilities *destination);
/* text: at least 40 bytes ("xxxx-xxxx-...-xxxx", 39 characters). */
TAVIX_API int GetHardwareBoardId(TavixHandle *handle, char *text);
TAVIX_API void FormatBoardId(char *text, const uint8_t *id);

/* Device commands. */
TAVIX_API int ReloadLogConfig(TavixHandle *handle);
TAVIX_API int ReloadTimeConfig(TavixHandle *handle);
TAVIX_API int RebootDevice(TavixHandle *handle);
TAVIX_API int FactoryReset(TavixHandle *handle);
TAVIX_API int FactoryClean(TavixHandle *handle);
TAVIX_API int ManuallySetTime(TavixHandle *handle, uint32_t seconds);
TAVIX_API int SetTapOptions(TavixHandle *handle, TapOptions options);

/* Requests and notifications, for the library's own commands. A request is
 * TavixSendRequest (or TavixGetSendBuffer, payload from byte 8, then
 * TavixSendFilledRequest) followed by TavixWaitForResponse on the slot it
 * returned; each returns the slot or none. TavixGetSendBuffer returns with
 * the API mutex held, TavixSendFilledRequest releases it. */
TAVIX_API QueuedRequest *TavixSendRequest(TavixHandle *handle, uint8_t type, uint16_t length, const void *payload);
TAVIX_API uint8_t *TavixGetSendBuffer(TavixHandle *handle);
TAVIX_API QueuedRequest *TavixSendFilledRequest(TavixHandle *handle, uint8_t type, uint16_t length);
/* 1 when the reply came with result 0; copies size (<= 168) bytes of reply
 * data into destination when both are given. */
TAVIX_API int TavixWaitForResponse(TavixHandle *handle, QueuedRequest *slot, void *destination, size_t size);
/* From then on every wait for a reply of this process gives up within
 * TAVIX_RECEIVE_POLL_MS (failing as on a time-out): for a program that is
 * told to end. Async-signal-safe. */
TAVIX_API void TavixCancelWaits(void);
TAVIX_API int TavixSendNotification(TavixHandle *handle, uint8_t type);

/* End-user agreement, uptime and the parser's filter-existence handler. */
#define TAVIX_EULA_VERSION_FILE "/etc/defaults/EULAVersion.txt"
#define TAVIX_EULA_ACCEPT_FILE "/var/hwconfig/.eula_accept"
TAVIX_API int IsEULAAccepted(void);
TAVIX_API void AcceptEULA(void);
TAVIX_API uint32_t ReadVersionNumberFile(const char *path);
TAVIX_API uint32_t CurrentUptime(void);
TAVIX_API int TavixFilterExists(const char *name);

/* ======================================================================
 * Root-access password and key context
 * ====================================================================== */

/* A process-wide RSA key context (loaded by InitTavixEx from
 * LICENSE_PUBLIC_KEY_FILE under the root prefix), the random root password
 * and the root password block: the password RSA-encrypted (PKCS#1 v1.5)
 * with the context's key, base64 with a newline after every 64 characters
 * and at the end, between two 64-character marker lines. A block takes
 * LICENSE_BLOCK_OVERHEAD bytes plus its base64 text, NUL included. */
#define LICENSE_PUBLIC_KEY_FILE "/usr/share/ox_key/public.pem"
#define LICENSE_BLOCK_OVERHEAD 131

/* Error codes of the block functions, stored when they return 0. */
#define LICENSE_ERROR_ARGUMENT 1   /* missing argument, password too long for the key, markers missing, result too long */
#define LICENSE_ERROR_NO_KEY 3     /* no key context */
#define LICENSE_ERROR_DECRYPT 5    /* nothing decoded, or the RSA step failed */
#define LICENSE_ERROR_MEMORY 6     /* memory or stream set-up; for encryption also a buffer smaller than the block */

/* Loads a key: a PEM private key (isPrivate 1) or PEM public key when the
 * path contains ".pem" or ".PEM", else a DER public key. Fails while a
 * context exists. On 0 no context is left. */
TAVIX_API int LicenseSecInit(const char *path, uint32_t isPrivate);
TAVIX_API int LicenseSecInitFromBuffer(const void *data, size_t length, uint32_t isPrivate, uint32_t isPem);
/* Releases the key context, if any; process-wide OpenSSL state is left alone. */
TAVIX_API void LicenseSecCleanup(void);
/* length random characters "!".."~" and a NUL; buffer holds length + 1 bytes. */
TAVIX_API int CreateRandomPassword(char *buffer, size_t length);
TAVIX_API int CreateEncryptedPasswordBuffer(const char *password, char *buffer, size_t size);
TAVIX_API int LicenseEncryptPassword(const char *password, char *buffer, size_t size, int *error);
TAVIX_API int LicenseDecryptPassword(const char *block, char *buffer, size_t size, int *error);

/* ======================================================================
 * Daemon shared memory: counters and firmware transfer segments
 * ====================================================================== */

/* The daemon creates both segments zeroed (the counters ring capacity set to
 * 1200) and removes them at shutdown; their sizes, TAVIX_COUNTERS_SEGMENT_SIZE
 * and TAVIX_FIRMWARE_SEGMENT_SIZE, stand with the wire protocol above. */
#define TAVIX_COUNTERS_RING_CAPACITY 1200
#define TAVIX_COUNTERS_HEAD_SIZE 1584u        /* everything ahead of the ring */
#define TAVIX_PORT_COUNT 24
#define TAVIX_FAULT_BITS 16

/* TapPortState, one front port, 4 bytes (also the port entry of a compiled
 * layout and of the layout packet to the switch board):
 *
 *   byte  bits  field
 *      0   0-2  type: 0 network, 1 tool
 *      0     3  auto-negotiation
 *      0   4-7  speed: 0 100 Mbps, 1 1 Gbps, 2 10 Gbps, 3 40 Gbps, 4 100 Gbps
 *      1   0-3  SFP type: 0 copper, 1 fiber, 2 fiber ER, 3 copper+, 4 fiber+,
 *               5 fiber+ ER, 15 no SFP
 *      1   4-7  state: 1 disabled, 2 configured, 3 no SFP, 4 no link,
 *               5 link lost, 6 connected, 7 error, 8 block error,
 *               9 over-subscribed (set by the daemon)
 *      2     0  uplink; bits 1-7 reserved
 *      3        reserved
 */
typedef struct TapPortState {
    uint8_t mode;     /* type, auto-negotiation, speed */
    uint8_t status;   /* SFP type, state */
    uint8_t flags;    /* uplink */
    uint8_t reserved;
} TapPortState;

/* SysmonValues: eight system monitor readings in the MCU's units. */
typedef struct SysmonValues {
    uint16_t temp;
    uint16_t vcc;
    uint16_t vccax;
    uint16_t v12;
    uint16_t a12;
    uint16_t v3_3;
    uint16_t v2_5;
    uint16_t v1_5;
} SysmonValues;

/* PortCountsSample, one port of a counts report, 30 bytes, packed; the u32
 * words from offset 14 mean different things for network and tool ports:
 *
 *   offset  width  network port (kind 0)  tool port (kind 1)
 *        0     u8  bits 0-2 kind, bit 3 a flag of the report, 4-7 reserved
 *        1     u8  reserved
 *        2    u32  packets                packets
 *        6    u64  bytes                  bytes
 *       14    u32  dropped                utilPct
 *       18    u32  crcErrors              dropped
 *       22    u32  utilPct                droppedBytes
 *       26    u32  reserved               reserved
 */
typedef struct __attribute__((packed)) PortCountsSample {
    uint8_t kind;
    uint8_t reserved;
    uint32_t packets;
    uint64_t bytes;
    union __attribute__((packed)) {
        struct __attribute__((packed)) {
            uint32_t dropped;
            uint32_t crcErrors;
            uint32_t utilPct;
            uint32_t reserved;
        } network;
        struct __attribute__((packed)) {
            uint32_t utilPct;
            uint32_t dropped;
            uint32_t droppedBytes;
            uint32_t reserved;
        } tool;
    } counts;
} PortCountsSample;

/* HWCountsSample, one ring slot, 752 bytes:
 *
 *   offset  width  field
 *        0    u64  timestamp, ms since 1970, when the slot was written
 *        8     16  sysmon
 *       24  24x30  ports, port 1 first
 *      744    u32  memused: bytes of host memory in use
 *      748    u32  memfree: bytes of host memory free or used as buffers
 *
 * Bytes 8-743 are the MCU's 736-byte counts report, averaged over three. */
typedef struct __attribute__((packed)) HWCountsSample {
    uint64_t timestamp;
    SysmonValues sysmon;
    PortCountsSample ports[TAVIX_PORT_COUNT];
    uint32_t memused;
    uint32_t memfree;
} HWCountsSample;

/* PhyPortCumulative, the running totals of one port, 56 bytes. */
typedef struct PhyPortCumulative {
    uint8_t kind;         /* bits 0-2: 0 network, 1 tool; fixed when started */
    uint8_t reserved[7];
    uint64_t sinceMs;     /* ms since 1970 when the totals started; 0 = not started */
    uint64_t packets;
    uint64_t bytes;
    uint64_t dropped;
    uint64_t errors;      /* crcErrors (network) or droppedBytes (tool) */
    uint32_t utilPct;     /* the last report's value, not a total */
    uint8_t reserved2[4];
} PhyPortCumulative;

/* HWCountsShared, the counters segment 'M', 903984 bytes, little-endian:
 *
 *   offset  width      field
 *        0  u16        capacity: ring slots, 1200
 *        2  u16        oldest: index of the oldest sample
 *        4  u16        next: slot the next sample fills (empty when == oldest)
 *        6  u16        faults: TapFaults bits as last reported
 *        8  u8         valid: 1 once a counts report has been stored
 *     9-15             reserved
 *       16  u64[16]    raiseTimes: ms since 1970 per fault bit, 0 while clear
 *      144  4 x 24     portStates, port 1 first
 *      240  56 x 24    cumulative, port 1 first
 *     1584  752 x 1200 samples
 */
typedef struct HWCountsShared {
    uint16_t capacity;
    uint16_t oldest;
    uint16_t next;
    uint16_t faults;
    uint8_t valid;
    uint8_t reserved[7];
    uint64_t raiseTimes[TAVIX_FAULT_BITS];
    TapPortState portStates[TAVIX_PORT_COUNT];
    PhyPortCumulative cumulative[TAVIX_PORT_COUNT];
    HWCountsSample samples[TAVIX_COUNTERS_RING_CAPACITY];
} HWCountsShared;

/* FirmwareTransferShared, the firmware-transfer segment 'F', 11876 bytes.
 * Multi-byte fields are in host byte order (the segment never leaves the
 * host; the ring indices are read and written atomically as native words).
 * It has no lock: every field has one writer at a time, and no two writers
 * share a byte range at the same time:
 *
 *   bytes      field                 writer
 *       0      flags0 (FW_FLAGS0_*)  bit by bit, atomically, by several
 *       1      flags1 (FW_FLAGS1_*)  bit by bit, atomically, by several
 *       2      pageFlags: bit 0 the status page is listening (status page)
 *       3      unused
 *    4-19      pendingVersion: u32[4] a.b.c.d held but not applied (version reports)
 *   20-35      currentVersion: u32[4] a.b.c.d running (version reports)
 *   36-39      verifyDone            version reports, at every stage
 *   40-43      verifyTotal           version reports, at every stage
 *   44-47      upload.totalSize      the library (BeginFirmwareUpdateTransfer)
 *   48-51      upload.passed         the uploading program: bytes it handed on
 *      52      upload.readIndex      u8 0-2, the daemon's relay
 *      53      upload.writeIndex     u8 0-2, the library
 *      54      upload.open           the uploading program's own flag
 *      55      reserved
 *   56-11875   three ring slots of 3940 bytes: u32 length (<= 3932),
 *              4 unused bytes, 3932 data bytes (the library fills, the relay
 *              empties)
 *
 * While no upload runs, slot 0 carries the progress of a host update,
 * factory reset or switch-board upgrade (the daemon refuses an upload while
 * one of them runs, and writes no progress while an upload is active):
 *   56-102     FirmwareFlashStatus
 *  116-119     switchUpgradeStart: u32 seconds since 1970
 *
 * The MCU request exchange (flags1 bits 6 and 7, which nothing in this
 * system sets) uses the bytes from 36: a u16 count at 38 gives the length
 * sent from 36 (count x 14 + 8). */
#define FW_FLAGS0_UPLOAD_ACTIVE 0x01u
#define FW_FLAGS0_UPLOAD_ERROR 0x02u
#define FW_FLAGS0_END_OF_DATA 0x04u
#define FW_FLAGS0_VERIFYING 0x08u
#define FW_FLAGS0_VALID_FIRMWARE 0x10u
#define FW_FLAGS0_PENDING_FIRMWARE 0x20u
#define FW_FLAGS0_FACTORY_RESET 0x40u
#define FW_FLAGS0_HOST_UPDATE 0x80u
#define FW_FLAGS1_DONE 0x01u
#define FW_FLAGS1_FAILED 0x02u
#define FW_FLAGS1_CACHING 0x04u
#define FW_FLAGS1_SWITCH_UPGRADE 0x08u
#define FW_FLAGS1_MCU_REQUEST 0x40u
#define FW_FLAGS1_MCU_REQUEST_PENDING 0x80u
#define FW_PAGE_LISTENING 0x01u

#define FIRMWARE_SLOT_COUNT 3
#define FIRMWARE_SLOT_DATA_SIZE 3932
#define FIRMWARE_STAGE_OFFSET 36
#define FIRMWARE_STAGE_AREA_SIZE 11840u        /* from byte 36 to the end */
#define FIRMWARE_FLASH_STATUS_OFFSET 56
#define FIRMWARE_SWITCH_UPGRADE_START_OFFSET 116
#define FIRMWARE_STATUS_TEXT_SIZE 31

typedef struct FirmwareTransferSlot {
    uint32_t length;
    uint32_t unused;
    uint8_t data[FIRMWARE_SLOT_DATA_SIZE];
} FirmwareTransferSlot;

typedef struct FirmwareUploadWords {
    uint32_t totalSize;
    uint32_t passed;
    uint8_t readIndex;
    uint8_t writeIndex;
    uint8_t open;
    uint8_t reserved;
} FirmwareUploadWords;

typedef struct FirmwareTransferShared {
    uint8_t flags0;
    uint8_t flags1;
    uint8_t pageFlags;
    uint8_t unused;
    uint32_t pendingVersion[4];
    uint32_t currentVersion[4];
    uint32_t verifyDone;
    uint32_t verifyTotal;
    FirmwareUploadWords upload;
    FirmwareTransferSlot slots[FIRMWARE_SLOT_COUNT];
} FirmwareTransferShared;

/* FirmwareFlashStatus, bytes 56-102 of the segment during a host update, a
 * factory reset or a switch-board upgrade; read and written with memcpy at
 * FIRMWARE_FLASH_STATUS_OFFSET. Target codes: 0 operation, 1 system (kernel),
 * 2 software (root file system), 4 user files, 16 controller, 32 switch (1/2),
 * 64 switch (2/2). Phase codes: 0 preparing (unknown MCU step), 1 caching,
 * 2 preparing (erasing), 3 upgrading (writing), 4 verifying. */
typedef struct __attribute__((packed)) FirmwareFlashStatus {
    uint32_t target;
    uint32_t phase;
    uint32_t done;
    uint32_t total;
    char text[FIRMWARE_STATUS_TEXT_SIZE];  /* "OK" or an error text, NUL-terminated */
} FirmwareFlashStatus;

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(TavixMessageHeader) == 8, "TavixMessageHeader is 8 bytes");
static_assert(sizeof(TavixResponse) == 16, "TavixResponse is 16 bytes");
static_assert(sizeof(TavixHandshakeReply) == TAVIX_HANDSHAKE_REPLY_SIZE, "TavixHandshakeReply is 283 bytes");
static_assert(offsetof(TavixHandshakeReply, countersSegmentSize) == 19, "countersSegmentSize at 19");
static_assert(offsetof(TavixHandshakeReply, firmwareSegmentSize) == 23, "firmwareSegmentSize at 23");
static_assert(offsetof(TavixHandshakeReply, ipcKeyPath) == 27, "ipcKeyPath at 27");
static_assert(offsetof(TavixHandshakeReply, countersSemProjectId) == 279, "project ids at 279");
static_assert(sizeof(TapCapabilities) == 168, "TapCapabilities is 168 bytes");
static_assert(offsetof(TapCapabilities, maxFilterCommands) == 6, "maxFilterCommands at 6");
static_assert(offsetof(TapCapabilities, acPowerLossSetting) == 145, "acPowerLossSetting at 145");
static_assert(offsetof(TapCapabilities, runState) == 146, "runState at 146");
static_assert(offsetof(TapCapabilities, boardId) == 152, "boardId at 152");
static_assert(sizeof(TapHardwareCapabilities) == 12, "TapHardwareCapabilities is 12 bytes");
static_assert(sizeof(TavixCapabilitiesReply) == 184, "TavixCapabilitiesReply is 184 bytes");
static_assert(offsetof(TavixCapabilitiesReply, capabilities) == 16, "capabilities at 16");
static_assert(sizeof(TapOptions) == 4, "TapOptions is 4 bytes");
static_assert(sizeof(TavixSetTimeRequest) == 12, "TavixSetTimeRequest is 12 bytes");
static_assert(sizeof(TavixSetTapOptionsRequest) == 12, "TavixSetTapOptionsRequest is 12 bytes");
static_assert(sizeof(TavixForwardedEvent) == 16, "TavixForwardedEvent is 16 bytes");

static_assert(sizeof(TapPortState) == 4, "TapPortState is 4 bytes");
static_assert(sizeof(SysmonValues) == 16, "SysmonValues is 16 bytes");
static_assert(sizeof(PortCountsSample) == 30, "PortCountsSample is 30 bytes");
static_assert(offsetof(PortCountsSample, counts) == 14, "PortCountsSample words start at 14");
static_assert(sizeof(HWCountsSample) == 752, "HWCountsSample is 752 bytes");
static_assert(offsetof(HWCountsSample, memused) == 744, "HWCountsSample memused at 744");
static_assert(sizeof(PhyPortCumulative) == 56, "PhyPortCumulative is 56 bytes");
static_assert(offsetof(HWCountsShared, raiseTimes) == 16, "raiseTimes at 16");
static_assert(offsetof(HWCountsShared, portStates) == 144, "portStates at 144");
static_assert(offsetof(HWCountsShared, cumulative) == 240, "cumulative at 240");
static_assert(offsetof(HWCountsShared, samples) == TAVIX_COUNTERS_HEAD_SIZE, "samples at 1584");
static_assert(sizeof(HWCountsShared) == TAVIX_COUNTERS_SEGMENT_SIZE, "'M' is 903984 bytes");
static_assert(sizeof(FirmwareTransferSlot) == 3940, "a firmware slot is 3940 bytes");
static_assert(offsetof(FirmwareTransferShared, verifyDone) == FIRMWARE_STAGE_OFFSET, "verify words at 36");
static_assert(offsetof(FirmwareTransferShared, upload) == 44 && sizeof(FirmwareUploadWords) == 12,
              "upload words at 44-55");
static_assert(offsetof(FirmwareTransferShared, slots) == 56, "firmware slots at 56");
static_assert(sizeof(FirmwareTransferShared) == TAVIX_FIRMWARE_SEGMENT_SIZE, "'F' is 11876 bytes");
static_assert(sizeof(FirmwareTransferShared) - FIRMWARE_STAGE_OFFSET == FIRMWARE_STAGE_AREA_SIZE,
              "the transfer and flashing area runs from 36 to the end");
static_assert(FIRMWARE_FLASH_STATUS_OFFSET + sizeof(FirmwareFlashStatus) == 103, "flash status is bytes 56-102");
#endif

#endif /* TAVIX_DEVICE_H */
