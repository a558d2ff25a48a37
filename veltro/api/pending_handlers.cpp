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

// Layouts.
PENDING_HANDLER(GetLayoutsHandler)
PENDING_HANDLER(PostLayoutsHandler)
PENDING_HANDLER(GetActiveLayoutHandler)
PENDING_HANDLER(PutActiveLayoutHandler)
PENDING_HANDLER(GetLayoutHandler)
PENDING_HANDLER(PutLayoutHandler)
PENDING_HANDLER(DeleteLayoutHandler)

