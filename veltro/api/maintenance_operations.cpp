// maintenance_operations.cpp - the operations table: firmware apply,
// factory reset, restart and network restart.
#include <unistd.h>

#include <atomic>

#include "json.h"
#include "json_views.h"
#include "operations_table.h"
#include "request_support.h"

namespace {

using rest::Actor;

// 300,000 microseconds, or 0.3 seconds: the pause between the reply and an action that may take
// the service down, so that the client can still receive its answer.
constexpr useconds_t kReplyGraceMicros = 300 * 1000;

// The flag bytes lie in memory that other processes change, so each call makes a fresh atomic load
// instead of trusting an earlier value.
uint8_t FlagsByte(const uint8_t& byte) { return std::atomic_ref<const uint8_t>(byte).load(); }

// A null block counts as no upgrade. This flag is in flags1, while the pending and factory reset
// flags are in flags0.
bool SwitchUpgradeRunning(AppContext* context) {
    const FirmwareTransferShared* block = context->tavixHandle.firmwareSegment;
    return block && (FlagsByte(block->flags1) & FW_FLAGS1_SWITCH_UPGRADE);
}

bool FirmwarePending(AppContext* context) {
    const FirmwareTransferShared* block = context->tavixHandle.firmwareSegment;
    return block && (FlagsByte(block->flags0) & FW_FLAGS0_PENDING_FIRMWARE);
}

bool FactoryResetRunning(AppContext* context) {
    const FirmwareTransferShared* block = context->tavixHandle.firmwareSegment;
    return block && (FlagsByte(block->flags0) & FW_FLAGS0_FACTORY_RESET);
}

// 201 "Created" with {"status":"ok"}, given before the operation's action.
void AnswerStarted(HttpResponse* response) {
    SendStatus(response, 201, "Created");
    SendStatusReply(response, "ok");
}

// Reports the state as a number and leaves it unchanged; callers with a hardware flag to consult
// refresh it first.
void ReplyOperationStatus(RestOperation* operation, HttpResponse* response) {
    OutputStream stream;
    BeginJSONResponse(response, &stream);
    JSONBeginObject(&stream);
    JSONWriteKey(&stream, g_szName);
    JSONWriteString(&stream, operation->name);
    JSONWriteComma(&stream);
    JSONWriteKey(&stream, "state");
    JSONWriteFormat(&stream, "%d", operation->state);
    JSONWriteComma(&stream);
    JSONEndObject(&stream);
    EndJSONResponse(response, &stream);
}

}  // namespace

// Also refreshes the state, even when it refuses. With the upgrade flag set, the state becomes 1
// and the result is 0; with neither flag set, both are 0; only pending firmware without a running
// upgrade gives 1.
int ApplyFirmwareCanRun(RestOperation* operation, AppContext* context) {
    bool upgrading = SwitchUpgradeRunning(context);
    operation->state = upgrading ? 1 : 0;
    return !upgrading && FirmwarePending(context);
}

// Without the shared block no reset counts as running, so this allows the operation, whereas
// ApplyFirmwareCanRun refuses in that case.
int FactoryResetCanRun(RestOperation* operation, AppContext* context) {
    bool running = FactoryResetRunning(context);
    operation->state = running ? 1 : 0;
    return !running;
}

// The 201 is written before the library is asked, so a failure can no longer reach the client: it
// is only logged, and the state keeps its previous value.
REST_OPERATION_CALLBACK(ApplyFirmwareExecute) {
    OutputLogUser(LOG_SEV_INFO, LOG_CAT_USER, Actor(session), request->remoteAddr, "Apply firmware update requested");
    AnswerStarted(response);
    usleep(kReplyGraceMicros);
    if (ApplyFirmwareUpdate(&context->tavixHandle))
        operation->state = 1;
    else
        OutputLogUser(LOG_SEV_ERROR, LOG_CAT_USER, Actor(session), request->remoteAddr,
                      "Error sending apply firmware request");
}

// The flag overrides whatever ApplyFirmwareExecute stored, so the state falls back to 0 once the
// upgrade flag clears.
REST_OPERATION_CALLBACK(ApplyFirmwareStatus) {
    (void)request;
    (void)session;
    operation->state = SwitchUpgradeRunning(context) ? 1 : 0;
    ReplyOperationStatus(operation, response);
}

// The state follows the library's result here, but the next status or can-run call replaces it
// with the shared flag.
REST_OPERATION_CALLBACK(FactoryResetExecute) {
    OutputLogUser(LOG_SEV_INFO, LOG_CAT_USER, Actor(session), request->remoteAddr, "Starting factory reset!");
    AnswerStarted(response);
    operation->state = FactoryReset(&context->tavixHandle) ? 1 : 0;
}

REST_OPERATION_CALLBACK(FactoryResetStatus) {
    (void)request;
    (void)session;
    operation->state = FactoryResetRunning(context) ? 1 : 0;
    ReplyOperationStatus(operation, response);
}

REST_OPERATION_CALLBACK(RestartExecute) {
    OutputLogUser(LOG_SEV_INFO, LOG_CAT_USER, Actor(session), request->remoteAddr, "System reboot requested");
    AnswerStarted(response);
    usleep(kReplyGraceMicros);
    if (RebootDevice(&context->tavixHandle)) operation->state = 1;
}

// No shared flag is read for a restart, so this shows what RestartExecute last stored: 0 until a
// reboot request succeeds, then 1.
REST_OPERATION_CALLBACK(RestartStatus) {
    (void)context;
    (void)request;
    (void)session;
    ReplyOperationStatus(operation, response);
}

// The reply is completed before the restart because the client's connection may not survive it.
REST_OPERATION_CALLBACK(RestartNetworkingExecute) {
    OutputLogUser(LOG_SEV_INFO, LOG_CAT_USER, Actor(session), request->remoteAddr, "Restarting networking");
    SendStatus(response, 201, "Created");
    NetworkCfg cfg;
    OutputStream stream;
    BeginJSONResponse(response, &stream);
    JSONBeginObject(&stream);
    // An unreadable configuration only drops the address from the reply; the restart still goes
    // ahead.
    if (ReadNetworkCfg(&cfg)) {
        JSONWriteKey(&stream, "ipaddr");
        JSONWriteString(&stream, cfg.ipaddr);
        JSONWriteComma(&stream);
    }
    JSONEndObject(&stream);
    EndJSONResponse(response, &stream);
    // State 1 covers the time inside the restart call and 2 means it has returned, whatever its
    // result; 2 then stays until the next run.
    operation->state = 1;
    RestartNetworking(&context->tavixHandle, 1);
    operation->state = 2;
}

REST_OPERATION_CALLBACK(RestartNetworkingStatus) {
    (void)context;
    (void)request;
    (void)session;
    ReplyOperationStatus(operation, response);
}

namespace {

RestOperation g_applyFirmwareOperation = {
    "applyFirmware",     0,       nullptr, nullptr, ApplyFirmwareCanRun, ApplyFirmwareExecute,
    ApplyFirmwareStatus, nullptr, nullptr};
RestOperation g_factoryResetOperation = {
    "factoryReset", 0, nullptr, nullptr, FactoryResetCanRun, FactoryResetExecute, FactoryResetStatus, nullptr, nullptr};
// The null before RestartExecute is the can-run slot, so this operation has no check of its own.
RestOperation g_restartOperation = {"restart",     0,       nullptr, nullptr, nullptr, RestartExecute,
                                    RestartStatus, nullptr, nullptr};
RestOperation g_restartNetworkingOperation = {
    "restartNetworking",     0,       nullptr, nullptr, nullptr, RestartNetworkingExecute,
    RestartNetworkingStatus, nullptr, nullptr};

}  // namespace

// The table holds pointers, so a state change made through an entry is seen by every later status
// call.
RestOperation* g_pRestOperations[] = {&g_applyFirmwareOperation, &g_factoryResetOperation, &g_restartOperation,
                                      &g_restartNetworkingOperation};
// Derived from the array, currently 4, so a new entry needs no change here.
const uint32_t g_nRestOperationsCount = sizeof g_pRestOperations / sizeof g_pRestOperations[0];
