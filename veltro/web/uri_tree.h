// uri_tree.h - REST routes: the route row, the tree built from the route
// table, captured path segments and the access rules of a route.
#pragma once

#include <stdint.h>

#include "fcgi.h"
#include "sessions.h"

struct AppContext;

constexpr int URI_PATH_SIZE = 256;    // the routed path, at most 255 characters
constexpr int URI_SEGMENT_SIZE = 64;  // a segment, at most 63 characters
constexpr int URI_MAX_PARAMS = 3;

struct UriParams {
    char path[URI_PATH_SIZE];
    uint32_t count;
    char values[URI_MAX_PARAMS][URI_SEGMENT_SIZE];
    // The walk stopped at an empty or over-long segment (or a path cut at
    // 255 characters) with part of the path not taken: the route found is
    // a parent of what the path names.
    uint32_t leftover;
};

typedef void (*RestHandler)(HttpRequest* request, HttpResponse* response, AppContext* context, WebSession* session,
                            UriParams* params);

// Access values of a route: 0 open, 1 any session, else read and write bits
// per permission set.
constexpr uint32_t ROUTE_OPEN = 0;
constexpr uint32_t ROUTE_SESSION = 1;
constexpr uint32_t ROUTE_READ_100 = 0x10, ROUTE_WRITE_100 = 0x20;
constexpr uint32_t ROUTE_READ_300 = 0x100, ROUTE_WRITE_300 = 0x200;
constexpr uint32_t ROUTE_READ_500 = 0x1000, ROUTE_WRITE_500 = 0x2000;
// Route flags: a request on the route does not refresh the session.
constexpr uint32_t ROUTE_NO_REFRESH = 0x1;

struct RestRoute {
    const char* uri;
    RestHandler getHandler;
    RestHandler postHandler;
    RestHandler putHandler;
    RestHandler deleteHandler;
    uint32_t permission;
    uint32_t flags;
};

// Method bits of OPTIONS answers and of the permission check.
constexpr uint32_t METHOD_GET = 0x01;
constexpr uint32_t METHOD_POST = 0x04;
constexpr uint32_t METHOD_PUT = 0x08;
constexpr uint32_t METHOD_DELETE = 0x10;

struct UriTreeNode {
    uint32_t isWildcard;
    char name[URI_SEGMENT_SIZE];
    UriTreeNode* nextSibling;
    UriTreeNode* firstChild;
    const RestRoute* route;
};

struct UriPathIterator {
    const char* start;
    const char* position;  // none = exhausted
};

UriTreeNode* BuildUriTree(const RestRoute* routes, uint32_t count);
void FreeUriTree(UriTreeNode* root);
const RestRoute* LookupUri(UriTreeNode* root, const char* path, UriParams* params);
UriTreeNode* FindUriNode(UriTreeNode* root, const char* path);
UriTreeNode* AllocUriTreeNode();
UriTreeNode* FindUriChild(UriTreeNode* node, const char* segment);
int AddUriChild(UriTreeNode* parent, UriTreeNode* child);
void InitUriPathIterator(UriPathIterator* iterator, const char* path);
int NextUriPathSegment(UriPathIterator* iterator, char* destination, uint32_t size);
int IsWildcardSegment(const char* segment);

uint32_t RouteReadMethods(const RestRoute* route);
uint32_t RouteWriteMethods(const RestRoute* route);
// The methods a session of the permission set (0 without a session) may use.
uint32_t GetAllowedMethods(uint32_t permissionId, const RestRoute* route);
// The handler of the method, or none (also for OPTIONS, HEAD, TRACE, CONNECT).
RestHandler RouteHandlerForMethod(const RestRoute* route, HttpMethod method);
// Whether a request of the method may reach the route's handler: the
// route's access value against the session (none: 0).
int IsRouteAccessAllowed(const RestRoute* route, const WebSession* session, HttpMethod method);

#define ROUTE_MSG_NO_NODE "Unable to allocate UriTreeNode"
#define ROUTE_MSG_TOO_MANY_PARAMS "Too many wildcard URI parameters"
