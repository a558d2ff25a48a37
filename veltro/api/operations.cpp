// operations.cpp - the registry of long-running operations behind
// "operations" and "operations/${name}".
#include <cstring>
#include <new>

#include "json.h"
#include "request_support.h"
#include "rest_handlers.h"

namespace {

using rest::Refuse;

// A running operation is refused before canRun is asked, and one without a canRun may start
// whenever it is not running. The options listing and the dispatch both decide by this, so the
// offered "post" and the accepted POST follow one rule.
bool CanPost(RestOperation* operation, AppContext* context) {
    return operation->state != OPERATION_RUNNING && (!operation->canRun || operation->canRun(operation, context));
}

}  // namespace

// The list keeps the caller's array by pointer, so the array must outlive it. Null comes back for
// a null array, a failed allocation or the first init that returns 0; an operation without an init
// counts as set up.
OperationList* CreateOperationList(RestOperation** operations, uint32_t count) {
    if (!operations) return nullptr;
    auto* list = new (std::nothrow) OperationList{operations, count};
    if (!list) return nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        RestOperation* operation = operations[i];
        if (operation->init && !operation->init(operation)) {
            OutputLogU(LOG_SEV_FATAL, LOG_CAT_NONE, OPERATION_MSG_INIT_FAILED, operation->name);
            // Only those before it were set up.
            list->count = i;
            // With count cut to i, cleanup runs for the earlier entries but not for the failed
            // one: if index 2 fails, 0 and 1 are cleaned up.
            DestroyOperationList(list);
            return nullptr;
        }
    }
    return list;
}

// Accepts null. Frees the list object but not the operations or their array, which the list does
// not own.
void DestroyOperationList(OperationList* list) {
    if (!list) return;
    for (uint32_t i = 0; i < list->count; ++i)
        if (list->ops[i]->cleanup) list->ops[i]->cleanup(list->ops[i]);
    delete list;
}

void WriteOperationOptions(OperationList* list, AppContext* context, HttpResponse* response) {
    OutputStream stream;
    BeginJSONResponse(response, &stream);
    JSONBeginObject(&stream);
    for (uint32_t i = 0; i < list->count; ++i) {
        RestOperation* operation = list->ops[i];
        JSONWriteKey(&stream, operation->name);
        JSONBeginObject(&stream);
        JSONWriteKey(&stream, "options");
        JSONBeginArray(&stream);
        JSONWriteString(&stream, "get");
        JSONWriteComma(&stream);
        if (CanPost(operation, context)) {
            JSONWriteString(&stream, "post");
            JSONWriteComma(&stream);
        }
        // Updating and cancelling need a run in progress as well as a callback, so "put" and
        // "delete" never stand beside "post", which needs the opposite state.
        if (operation->state == OPERATION_RUNNING && operation->update) {
            JSONWriteString(&stream, "put");
            JSONWriteComma(&stream);
        }
        if (operation->state == OPERATION_RUNNING && operation->cancel) {
            JSONWriteString(&stream, "delete");
            JSONWriteComma(&stream);
        }
        JSONEndArray(&stream);
        JSONEndObject(&stream);
        JSONWriteComma(&stream);
    }
    JSONEndObject(&stream);
    EndJSONResponse(response, &stream);
}

void DispatchOperation(OperationList* list, HttpRequest* request, HttpResponse* response, AppContext* context,
                       WebSession* session, UriParams* params) {
    if (!list) {
        Refuse(response, 500);
        return;
    }
    if (!params || params->count == 0) {
        WriteOperationOptions(list, context, response);
        return;
    }
    RestOperation* operation = nullptr;
    // The match is exact and case-sensitive, and the search stops at the first hit, so a second
    // entry of the same name would never be reached.
    for (uint32_t i = 0; i < list->count && !operation; ++i)
        if (std::strcmp(list->ops[i]->name, params->values[0]) == 0) operation = list->ops[i];
    if (!operation) {
        Refuse(response, 404);
        return;
    }
    RestOperationFn call = nullptr;
    switch (request->method) {
        case HTTP_GET: call = operation->status; break;
        // The state is tested anew for each request, since it may have changed after the client
        // read its options; a null call becomes the 405 below.
        case HTTP_POST: call = CanPost(operation, context) ? operation->execute : nullptr; break;
        case HTTP_PUT: call = operation->state == OPERATION_RUNNING ? operation->update : nullptr; break;
        case HTTP_DELETE: call = operation->state == OPERATION_RUNNING ? operation->cancel : nullptr; break;
        default: break;
    }
    if (!call) {
        Refuse(response, 405);
        return;
    }
    // From here the callback gives the whole reply; nothing is sent after it returns.
    call(operation, context, request, response, session);
}

void OperationsHandler(HttpRequest* request, HttpResponse* response, AppContext* context, WebSession* session,
                       UriParams* params) {
    DispatchOperation(context->operations, request, response, context, session, params);
}
