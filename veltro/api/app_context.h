// app_context.h - veltro's service context, its start-up, the web
// interface's general settings, the operations registry and the REST
// dispatch that every request goes through.
#pragma once

#include <stdint.h>

#include "fcgi.h"
#include "http.h"
#include "json_views.h"
#include "longpoll.h"
#include "muren.h"
#include "sessions.h"
#include "tavix.h"
#include "uri_tree.h"

// ---------------------------------------------------------------------------
// General settings ("/var/veltro/general.cfg")
// ---------------------------------------------------------------------------

#define GENERAL_SETTINGS_FILE "/var/veltro/general.cfg"
extern const char g_szShowTooltipHelp[];
extern const char g_szTooltipHelpDelay[];

// GeneralSettings (tooltip switch 0/1, default 1; delay, default 500) is
// the views' record, so that handlers may use both headers.

void InitGeneralSettings(GeneralSettings* settings);
// No path: the default file. 1 read, 0 no file (defaults in place).
int ReadGeneralSettings(GeneralSettings* settings, const char* path);
int WriteGeneralSettings(const GeneralSettings* settings, const char* path);
int GeneralSettingsPropertyCallback(void* settings, const char* key, int keyLength, const char* value, int valueLength);

// ---------------------------------------------------------------------------
// Operations registry
// ---------------------------------------------------------------------------

struct AppContext;
struct RestOperation;

typedef int (*RestOperationInitFn)(RestOperation* operation);
typedef void (*RestOperationCleanupFn)(RestOperation* operation);
typedef int (*RestOperationCanRunFn)(RestOperation* operation, AppContext* context);
typedef void (*RestOperationFn)(RestOperation* operation, AppContext* context, HttpRequest* request,
                                HttpResponse* response, WebSession* session);

constexpr int32_t OPERATION_RUNNING = 1;

struct RestOperation {
    char name[32];
    int32_t state;
    RestOperationInitFn init;
    RestOperationCleanupFn cleanup;
    RestOperationCanRunFn canRun;
    RestOperationFn execute;
    RestOperationFn status;
    RestOperationFn update;
    RestOperationFn cancel;
};

struct OperationList {
    RestOperation** ops;
    uint32_t count;
};

extern RestOperation* g_pRestOperations[];
extern const uint32_t g_nRestOperationsCount;

OperationList* CreateOperationList(RestOperation** operations, uint32_t count);
void DestroyOperationList(OperationList* list);
void WriteOperationOptions(OperationList* list, AppContext* context, HttpResponse* response);
void DispatchOperation(OperationList* list, HttpRequest* request, HttpResponse* response, AppContext* context,
                       WebSession* session, UriParams* params);

#define OPERATION_MSG_INIT_FAILED "Unable to initialize operation: %s"

// ---------------------------------------------------------------------------
// The service context and start-up
// ---------------------------------------------------------------------------

struct AppContext {
    GeneralSettings generalSettings;
    TavixHandle tavixHandle;
    AuthApi auth;
    UriTreeNode* uriTree;
    OperationList* operations;
    SessionManager sessions;
    LongPollHub hub;
};

constexpr uint32_t WEB_MAX_SESSIONS = 16;
constexpr uint32_t WEB_DEFAULT_SESSION_SECONDS = 900;
#define VELTRO_SOCKET_PATH "/tmp/veltro.sock"

int InitRestService(AppContext* context);
void sig_user2_handler(int signo);
// Session time-out from the authentication settings: minutes times 60 with
// the time-out switch on, else 600 s.
void UpdateSessionTimeout(AppContext* context);
int ReloadAuthConfig(AppContext* context);
int AddSessionSubscription(AppContext* context, WebSession* session, const Subscription* subscription);

#define SERVICE_MSG_NO_GENERAL_CONFIG "Error reading general config file"
#define SERVICE_MSG_NO_URI_TREE "Error initializing URI Tree"
#define SERVICE_MSG_NO_SESSIONS "Error initializing Session Manager"
#define SERVICE_MSG_NO_OPERATIONS "Error initializing operation list"
#define SERVICE_MSG_NO_HARDWARE "Error initializing hardware api"
#define SERVICE_MSG_LISTENING "Listening on %s\n"
#define SERVICE_MSG_SERVER_FAILED "Error initializing server"

// ---------------------------------------------------------------------------
// REST dispatch
// ---------------------------------------------------------------------------

extern const char g_szSessionIdCookie[];
extern const RestRoute g_RestRoutes[];
extern const uint32_t g_nRestRoutesCount;

// The FastCGI server's RequestHandler; context is the AppContext.
void DoRestService(HttpRequest* request, HttpResponse* response, void* context);
// The session of the request's cookie, held until ReleaseWebSession.
WebSession* GetRequestSession(AppContext* context, HttpRequest* request, uint32_t refresh);
void SendAllowedMethods(HttpRequest* request, HttpResponse* response, WebSession* session, const RestRoute* route);
// Whether a state-changing request may go on: it carries no Origin header,
// or one naming the request's own scheme and host.
int IsSameOriginRequest(const HttpRequest* request);

