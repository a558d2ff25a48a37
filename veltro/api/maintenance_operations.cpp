// maintenance_operations.cpp - the operations table: firmware apply,
// factory reset, restart and network restart.
//
// The operations' own callbacks are not built yet: each answers 501 with
// {"status":"not implemented"} and may always start, so that the registry,
// its listing and its dispatch serve the table as it will be.
#include "operations_table.h"

namespace {

constexpr char kNotImplemented[] = "not implemented";

}  // namespace

#define PENDING_OPERATION(name)                                                                 \
    void name(RestOperation*, AppContext*, HttpRequest*, HttpResponse* response, WebSession*) { \
        ReplyJSONStatus(response, 501, kNotImplemented);                                        \
    }

int ApplyFirmwareCanRun(RestOperation*, AppContext*) { return 1; }
int FactoryResetCanRun(RestOperation*, AppContext*) { return 1; }
PENDING_OPERATION(ApplyFirmwareExecute)
PENDING_OPERATION(ApplyFirmwareStatus)
PENDING_OPERATION(FactoryResetExecute)
PENDING_OPERATION(FactoryResetStatus)
PENDING_OPERATION(RestartExecute)
PENDING_OPERATION(RestartStatus)
PENDING_OPERATION(RestartNetworkingExecute)
PENDING_OPERATION(RestartNetworkingStatus)

namespace {

RestOperation g_applyFirmwareOperation = {
    "applyFirmware",     0,       nullptr, nullptr, ApplyFirmwareCanRun, ApplyFirmwareExecute,
    ApplyFirmwareStatus, nullptr, nullptr};
RestOperation g_factoryResetOperation = {
    "factoryReset", 0, nullptr, nullptr, FactoryResetCanRun, FactoryResetExecute, FactoryResetStatus, nullptr, nullptr};
RestOperation g_restartOperation = {"restart",     0,       nullptr, nullptr, nullptr, RestartExecute,
                                    RestartStatus, nullptr, nullptr};
RestOperation g_restartNetworkingOperation = {
    "restartNetworking",     0,       nullptr, nullptr, nullptr, RestartNetworkingExecute,
    RestartNetworkingStatus, nullptr, nullptr};

}  // namespace

RestOperation* g_pRestOperations[] = {&g_applyFirmwareOperation, &g_factoryResetOperation, &g_restartOperation,
                                      &g_restartNetworkingOperation};
const uint32_t g_nRestOperationsCount = sizeof g_pRestOperations / sizeof g_pRestOperations[0];
