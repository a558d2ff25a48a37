// routes.cpp - the route table under "/api/". Every literal segment comes
// before a wildcard sibling, so that the tree routes it as a literal.
#include "rest_handlers.h"

namespace {

// Access values by who may read (GET) and write (POST, PUT, DELETE).
constexpr uint32_t kAllSetsReadWrite = ROUTE_READ_100 | ROUTE_WRITE_100 | ROUTE_READ_300 | ROUTE_WRITE_300 | ROUTE_READ_500 | ROUTE_WRITE_500;  // every set reads and writes
// Without ROUTE_WRITE_100, a session of set 100 can GET "time" but its PUT is refused with 403,
// while sets 300 and 500 may do both.
constexpr uint32_t kAllReadOperatorsWrite = ROUTE_READ_100 | ROUTE_READ_300 | ROUTE_WRITE_300 | ROUTE_READ_500 | ROUTE_WRITE_500;  // every set reads; operators and administrators write
// One bit narrower than the value above: ROUTE_WRITE_300 is missing too, so a session of set 300
// can list "filters", "layouts" and "rules" but cannot create, change or delete one. Only set 500
// passes for those methods.
constexpr uint32_t kAllReadAdministratorsWrite = ROUTE_READ_100 | ROUTE_READ_300 | ROUTE_READ_500 | ROUTE_WRITE_500;  // every set reads; administrators write
// Used for routes that have a GET handler and nothing else. A PUT to "limits" is answered 405,
// because the dispatcher looks for a handler before it checks access; a write handler added to
// such a route would get 403 for every set until a write bit is added as well.
constexpr uint32_t kAllRead = ROUTE_READ_100 | ROUTE_READ_300 | ROUTE_READ_500;  // every set reads, none writes
// Set 100 has neither bit here, so even a GET of "users" or "logs" is refused for it. Use this
// value where reading alone already shows more than that set may see.
constexpr uint32_t kOperatorsReadWrite = ROUTE_READ_300 | ROUTE_WRITE_300 | ROUTE_READ_500 | ROUTE_WRITE_500;  // operators and administrators read and write

}  // namespace

// Columns are the path after "/api/", the GET, POST, PUT and DELETE handlers, the access value and
// the flags. A null handler makes that method a 405. "users/remote" must stay above
// "users/${userId}", or "remote" would be taken as an id; the same holds for "layouts/active",
// "logs/all" and "logs/current". Write bits matter only where a write handler exists: the live
// counts share their access value with the cumulative ones, but only the latter have a DELETE.
// ROUTE_NO_REFRESH keeps repeated long polls from prolonging a session while a configured time-out
// applies.
const RestRoute g_RestRoutes[] = {
    {"alerts", GetAlertsHandler, nullptr, nullptr, DeleteAlertsHandler, kOperatorsReadWrite, 0},
    {"alerts/${alertId}", GetAlertHandler, nullptr, nullptr, DeleteAlertHandler, kOperatorsReadWrite, 0},
    {"backup", GetBackupHandler, PostBackupHandler, nullptr, nullptr, kOperatorsReadWrite, 0},
    {"bpfConstants", GetBpfConstantsHandler, nullptr, nullptr, nullptr, ROUTE_OPEN, 0},
    {"bpfParser", nullptr, nullptr, PutBpfParserHandler, nullptr, ROUTE_SESSION, 0},
    {"bpfSerializer", nullptr, nullptr, PutBpfSerializerHandler, nullptr, ROUTE_SESSION, 0},
    {"counts/live/ports", GetLivePortCountsHandler, nullptr, nullptr, nullptr, kAllSetsReadWrite, 0},
    {"counts/live/ports/${id}", GetLivePortCountHandler, nullptr, nullptr, nullptr, kAllSetsReadWrite, 0},
    {"counts/live/sysmon", GetLiveSysmonCountsHandler, nullptr, nullptr, nullptr, kAllSetsReadWrite, 0},
    {"counts/cumulative/ports", GetCumulativePortCountsHandler, nullptr, nullptr, DeleteCumulativePortCountsHandler,
     kAllSetsReadWrite, 0},
    {"counts/cumulative/ports/${id}", GetCumulativePortCountHandler, nullptr, nullptr, DeleteCumulativePortCountHandler,
     kAllSetsReadWrite, 0},
    {"eula", GetEulaHandler, nullptr, PutEulaHandler, nullptr, ROUTE_OPEN, 0},
    {"factoryClean", nullptr, PostFactoryCleanHandler, nullptr, nullptr, kOperatorsReadWrite, 0},
    {"filters", GetFiltersHandler, PostFiltersHandler, nullptr, nullptr, kAllReadAdministratorsWrite, 0},
    {"filters/${filterId}", GetFilterHandler, nullptr, PutFilterHandler, DeleteFilterHandler, kAllReadAdministratorsWrite, 0},
    {"firmware", GetFirmwareHandler, PostFirmwareHandler, nullptr, nullptr, kOperatorsReadWrite, 0},
    {"groups", GetGroupsHandler, PostGroupsHandler, nullptr, nullptr, kOperatorsReadWrite, 0},
    {"groups/${groupId}", GetGroupHandler, nullptr, PutGroupHandler, DeleteGroupHandler, kOperatorsReadWrite, 0},
    {"layouts", GetLayoutsHandler, PostLayoutsHandler, nullptr, nullptr, kAllReadAdministratorsWrite, 0},
    {"layouts/active", GetActiveLayoutHandler, nullptr, PutActiveLayoutHandler, nullptr, kAllReadAdministratorsWrite, 0},
    {"layouts/${layoutId}", GetLayoutHandler, nullptr, PutLayoutHandler, DeleteLayoutHandler, kAllReadAdministratorsWrite, 0},
    {"limits", GetLimitsHandler, nullptr, nullptr, nullptr, kAllRead, 0},
    {"logs", GetLogsHandler, nullptr, nullptr, nullptr, kOperatorsReadWrite, 0},
    {"logs/all", GetAllLogsHandler, nullptr, nullptr, nullptr, kOperatorsReadWrite, 0},
    {"logs/current", GetCurrentLogHandler, nullptr, nullptr, nullptr, kOperatorsReadWrite, 0},
    {"logs/${idx}", GetLogHandler, nullptr, nullptr, nullptr, kOperatorsReadWrite, 0},
    {"login", GetLoginHandler, PostLoginHandler, nullptr, DeleteLoginHandler, ROUTE_OPEN, 0},
    {"longpoll/${clientId}", GetLongPollHandler, nullptr, nullptr, nullptr, ROUTE_SESSION, ROUTE_NO_REFRESH},
    {"networkInfo", GetNetworkInfoHandler, nullptr, nullptr, nullptr, kAllRead, 0},
    {"oxmsKey", GetOxmsKeyHandler, UploadOxmsKeyHandler, UploadOxmsKeyHandler, nullptr, kOperatorsReadWrite, 0},
    {"operations", OperationsHandler, nullptr, nullptr, nullptr, kOperatorsReadWrite, 0},
    {"operations/${name}", OperationsHandler, OperationsHandler, OperationsHandler, OperationsHandler, kOperatorsReadWrite, 0},
    {"permissionSets", GetPermissionSetsHandler, nullptr, nullptr, nullptr, ROUTE_SESSION, 0},
    {"power", GetPowerHandler, nullptr, PutPowerHandler, nullptr, kOperatorsReadWrite, 0},
    {"rules", GetRulesHandler, PostRuleHandler, nullptr, nullptr, kAllReadAdministratorsWrite, 0},
    {"rules/${ruleId}", GetRuleHandler, nullptr, PutRuleHandler, DeleteRuleHandler, kAllReadAdministratorsWrite, 0},
    {"settings", GetSettingsHandler, nullptr, nullptr, nullptr, kOperatorsReadWrite, 0},
    {"settings/authentication", GetAuthSettingsHandler, nullptr, PutAuthSettingsHandler, nullptr, kOperatorsReadWrite, 0},
    {"settings/general", GetGeneralSettingsHandler, nullptr, PutGeneralSettingsHandler, nullptr, kOperatorsReadWrite, 0},
    {"settings/log", GetLogSettingsHandler, nullptr, PutLogSettingsHandler, nullptr, kOperatorsReadWrite, 0},
    {"settings/network", GetNetworkSettingsHandler, nullptr, PutNetworkSettingsHandler, nullptr, kOperatorsReadWrite, 0},
    {"snapshot", GetSnapshotHandler, nullptr, nullptr, nullptr, kAllRead, 0},
    {"subscriptions", GetSubscriptionsHandler, PostSubscriptionHandler, nullptr, nullptr, ROUTE_SESSION, 0},
    {"subscriptions/${clientId}", GetSubscriptionHandler, nullptr, PutSubscriptionHandler, DeleteSubscriptionHandler,
     ROUTE_SESSION, 0},
    {"time", GetTimeHandler, nullptr, PutTimeHandler, nullptr, kAllReadOperatorsWrite, 0},
    {"users", GetUsersHandler, PostUserHandler, nullptr, nullptr, kOperatorsReadWrite, 0},
    {"users/remote", GetRemoteUsersHandler, PostRemoteUsersHandler, nullptr, nullptr, kOperatorsReadWrite, 0},
    {"users/${userId}", GetUserHandler, nullptr, PutUserHandler, DeleteUserHandler, kOperatorsReadWrite, 0},
};

// Derived from the array, so a new row needs no other edit. It has to be computed in this file,
// where the array's full size is known. A namespace-scope const is local to its file unless
// declared extern beforehand, so the included header's declarations are what let the service's
// start-up pass both to BuildUriTree.
const uint32_t g_nRestRoutesCount = sizeof g_RestRoutes / sizeof g_RestRoutes[0];
