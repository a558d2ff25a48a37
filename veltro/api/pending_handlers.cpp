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

