// operations_table.h - the callbacks of the operations table.
#pragma once

#include "app_context.h"

// A check of this shape fits canRun: nonzero lets a POST through, 0 turns it into a 405.
int ApplyFirmwareCanRun(RestOperation* operation, AppContext* context);
int FactoryResetCanRun(RestOperation* operation, AppContext* context);

// Matches the calls made through RestOperationFn. The operation and context come before the
// request here, unlike in route handlers, which take the request first.
#define REST_OPERATION_CALLBACK(name)                                                                      \
    void name(RestOperation* operation, AppContext* context, HttpRequest* request, HttpResponse* response, \
              WebSession* session)
REST_OPERATION_CALLBACK(ApplyFirmwareExecute);
REST_OPERATION_CALLBACK(ApplyFirmwareStatus);
REST_OPERATION_CALLBACK(FactoryResetExecute);
REST_OPERATION_CALLBACK(FactoryResetStatus);
REST_OPERATION_CALLBACK(RestartExecute);
REST_OPERATION_CALLBACK(RestartStatus);
REST_OPERATION_CALLBACK(RestartNetworkingExecute);
REST_OPERATION_CALLBACK(RestartNetworkingStatus);
