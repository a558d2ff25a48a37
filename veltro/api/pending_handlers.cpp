// pending_handlers.cpp - route handlers whose resources are not built yet.
//
// Each answers 501 with {"status":"not implemented"}; a resource that is built
// takes its handlers out of here into its own file.
#include "rest_handlers.h"

namespace {

constexpr char kNotImplemented[] = "not implemented";

}  // namespace

#define PENDING_HANDLER(name)                                                               \
    void name(HttpRequest*, HttpResponse* response, AppContext*, WebSession*, UriParams*) { \
        ReplyJSONStatus(response, 501, kNotImplemented);                                    \
    }

// Status resources.
PENDING_HANDLER(GetAlertsHandler)
PENDING_HANDLER(DeleteAlertsHandler)
PENDING_HANDLER(GetAlertHandler)
PENDING_HANDLER(DeleteAlertHandler)
PENDING_HANDLER(GetLivePortCountsHandler)
PENDING_HANDLER(GetLivePortCountHandler)
PENDING_HANDLER(GetLiveSysmonCountsHandler)
PENDING_HANDLER(GetCumulativePortCountsHandler)
PENDING_HANDLER(DeleteCumulativePortCountsHandler)
PENDING_HANDLER(GetCumulativePortCountHandler)
PENDING_HANDLER(DeleteCumulativePortCountHandler)
PENDING_HANDLER(GetEulaHandler)
PENDING_HANDLER(PutEulaHandler)
PENDING_HANDLER(PostFactoryCleanHandler)
PENDING_HANDLER(GetLimitsHandler)
PENDING_HANDLER(GetPermissionSetsHandler)
PENDING_HANDLER(GetPowerHandler)
PENDING_HANDLER(PutPowerHandler)
PENDING_HANDLER(GetSnapshotHandler)

// Settings resources.
PENDING_HANDLER(GetNetworkInfoHandler)
PENDING_HANDLER(GetOxmsKeyHandler)
PENDING_HANDLER(UploadOxmsKeyHandler)
PENDING_HANDLER(GetSettingsHandler)
PENDING_HANDLER(GetAuthSettingsHandler)
PENDING_HANDLER(PutAuthSettingsHandler)
PENDING_HANDLER(GetGeneralSettingsHandler)
PENDING_HANDLER(PutGeneralSettingsHandler)
PENDING_HANDLER(GetLogSettingsHandler)
PENDING_HANDLER(PutLogSettingsHandler)
PENDING_HANDLER(GetNetworkSettingsHandler)
PENDING_HANDLER(PutNetworkSettingsHandler)
PENDING_HANDLER(GetTimeHandler)
PENDING_HANDLER(PutTimeHandler)

// Layouts.
PENDING_HANDLER(GetLayoutsHandler)
PENDING_HANDLER(PostLayoutsHandler)
PENDING_HANDLER(GetActiveLayoutHandler)
PENDING_HANDLER(PutActiveLayoutHandler)
PENDING_HANDLER(GetLayoutHandler)
PENDING_HANDLER(PutLayoutHandler)
PENDING_HANDLER(DeleteLayoutHandler)

