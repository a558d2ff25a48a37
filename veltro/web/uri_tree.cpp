// uri_tree.cpp - the route tree and the access rules of a route.
#include "uri_tree.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "tavix_base.h"

// Turns a table of REST routes into a tree with one node per path segment, finds the route a
// request path leads to and decides which methods a session may use on it. Building and looking up
// split paths with the same iterator and pick children with the same FindUriChild, so both follow
// one set of matching rules. Nodes point into the caller's route table, which must outlive the
// tree. The access functions read only the route row and the session's permission set, never the
// tree.
int IsWildcardSegment(const char* segment) { return segment && segment[0] == '$'; }

// The empty parentheses zero the node, so its links and route start as null; the list walks rely
// on that to find their end.
UriTreeNode* AllocUriTreeNode() { return new (std::nothrow) UriTreeNode(); }

int AddUriChild(UriTreeNode* parent, UriTreeNode* child) {
    if (!parent || !child) return 0;
    UriTreeNode** link = &parent->firstChild;
    while (*link)
        link = &(*link)->nextSibling;
    *link = child;
    return 1;
}

// An exact name wins over a wildcard wherever the two stand in the list; the first wildcard is
// only the fallback.
UriTreeNode* FindUriChild(UriTreeNode* node, const char* segment) {
    if (!node || !segment) return nullptr;
    UriTreeNode* wildcard = nullptr;
    for (UriTreeNode* child = node->firstChild; child; child = child->nextSibling) {
        if (child->isWildcard) {
            if (!wildcard) wildcard = child;
        } else if (std::strcmp(child->name, segment) == 0) {
            return child;
        }
    }
    return wildcard;
}

void InitUriPathIterator(UriPathIterator* iterator, const char* path) {
    iterator->start = path;
    iterator->position = path;
}

// Returns 1 per segment and 0 once the path ends or a segment is empty or does not fit with its
// terminator. "a/b" gives "a", then "b", then 0, while "/a" gives 0 at once, so paths are written
// without a leading slash.
int NextUriPathSegment(UriPathIterator* iterator, char* destination, uint32_t size) {
    if (!iterator->position || size == 0) {
        iterator->position = nullptr;
        return 0;
    }
    const char* slash = std::strchr(iterator->position, '/');
    size_t length = slash ? static_cast<size_t>(slash - iterator->position) : std::strlen(iterator->position);
    if (length == 0 || length >= size) {
        iterator->position = nullptr;
        return 0;
    }
    std::memcpy(destination, iterator->position, length);
    destination[length] = '\0';
    iterator->position = slash ? slash + 1 : nullptr;
    return 1;
}

void FreeUriTree(UriTreeNode* root) {
    // Iterative: children and siblings are pushed onto a chain through
    // nextSibling once the node is taken.
    UriTreeNode* pending = root;
    while (pending) {
        UriTreeNode* node = pending;
        pending = node->nextSibling;
        if (node->firstChild) {
            UriTreeNode* last = node->firstChild;
            while (last->nextSibling)
                last = last->nextSibling;
            // Puts the children in front of the nodes still waiting: with children B, C and D
            // pending, the chain becomes B, C, D. This needs neither recursion nor extra memory.
            last->nextSibling = pending;
            pending = node->firstChild;
        }
        delete node;
    }
}

// Null means that not even the root could be allocated. If a later node fails, the caller gets the
// tree built so far, without the remaining rows.
UriTreeNode* BuildUriTree(const RestRoute* routes, uint32_t count) {
    UriTreeNode* root = AllocUriTreeNode();
    if (!root) return nullptr;
    for (uint32_t i = 0; routes && i < count; ++i) {
        UriPathIterator iterator;
        InitUriPathIterator(&iterator, routes[i].uri);
        UriTreeNode* node = root;
        char segment[URI_SEGMENT_SIZE];
        while (NextUriPathSegment(&iterator, segment, sizeof segment)) {
            // This lookup also falls back to a wildcard, so row order matters: "a/list" must come
            // before "a/$id" to get a node of its own.
            UriTreeNode* child = FindUriChild(node, segment);
            if (!child) {
                child = AllocUriTreeNode();
                if (!child) {
                    OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, ROUTE_MSG_NO_NODE);
                    return root;
                }
                std::snprintf(child->name, sizeof child->name, "%s", segment);
                child->isWildcard = IsWildcardSegment(segment);
                AddUriChild(node, child);
            }
            node = child;
        }
        // A row without any segment is ignored, so the root never carries a route; a repeated uri
        // replaces the earlier row.
        if (node != root) node->route = &routes[i];
    }
    return root;
}

namespace {

// Walks the path; captures into params when given. The node reached, or
// none when a segment has no child (or a fourth capture).
UriTreeNode* Walk(UriTreeNode* root, const char* path, UriParams* params) {
    if (!root || !path) return nullptr;
    char copy[URI_PATH_SIZE];
    std::snprintf(copy, sizeof copy, "%s", path);
    if (params) std::memcpy(params->path, copy, sizeof copy);
    UriPathIterator iterator;
    InitUriPathIterator(&iterator, copy);
    UriTreeNode* node = root;
    char segment[URI_SEGMENT_SIZE];
    for (;;) {
        // Kept because the iterator clears its position when it stops. For "a//b" the text left is
        // "/b", which sets leftover; for "a/b/" it is empty and does not.
        const char* before = iterator.position;
        if (!NextUriPathSegment(&iterator, segment, sizeof segment)) {
            // Stopped with text left (not at the end or one trailing "/").
            if (params && ((before && *before) || std::strlen(path) >= sizeof copy)) params->leftover = 1;
            break;
        }
        node = FindUriChild(node, segment);
        // There is no backtracking: once an exact child is taken, a wildcard sibling is not tried
        // if the path fails further down.
        if (!node) return nullptr;
        if (node->isWildcard && params) {
            if (params->count >= URI_MAX_PARAMS) {
                OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, ROUTE_MSG_TOO_MANY_PARAMS);
                return nullptr;
            }
            std::memcpy(params->values[params->count++], segment, sizeof segment);
        }
    }
    return node;
}

}  // namespace

const RestRoute* LookupUri(UriTreeNode* root, const char* path, UriParams* params) {
    // Walk appends at params->count and only ever sets leftover to 1, so both must start at zero.
    if (params) std::memset(params, 0, sizeof *params);
    UriTreeNode* node = Walk(root, path, params);
    return node ? node->route : nullptr;
}

UriTreeNode* FindUriNode(UriTreeNode* root, const char* path) { return Walk(root, path, nullptr); }

uint32_t RouteReadMethods(const RestRoute* route) { return route && route->getHandler ? METHOD_GET : 0; }

uint32_t RouteWriteMethods(const RestRoute* route) {
    if (!route) return 0;
    return (route->postHandler ? METHOD_POST : 0) | (route->putHandler ? METHOD_PUT : 0) |
           (route->deleteHandler ? METHOD_DELETE : 0);
}

namespace {

// The read and write bits of a permission set; false for an unknown set.
bool SetBits(uint32_t permissionId, uint32_t* read, uint32_t* write) {
    switch (permissionId) {
        case 100:
            *read = ROUTE_READ_100;
            *write = ROUTE_WRITE_100;
            return true;
        case 300:
            *read = ROUTE_READ_300;
            *write = ROUTE_WRITE_300;
            return true;
        case 500:
            *read = ROUTE_READ_500;
            *write = ROUTE_WRITE_500;
            return true;
        // The outputs stay unset here, so callers must return before reading them.
        default: return false;
    }
}

}  // namespace

uint32_t GetAllowedMethods(uint32_t permissionId, const RestRoute* route) {
    if (!route) return 0;
    uint32_t all = RouteReadMethods(route) | RouteWriteMethods(route);
    if (route->permission == ROUTE_OPEN) return all;
    if (permissionId == 0) return 0;
    if (route->permission == ROUTE_SESSION) return all;
    uint32_t read, write;
    if (!SetBits(permissionId, &read, &write)) return 0;
    // With permission 0x130, set 300 matches only its read bit 0x100 and gets GET; set 100 matches
    // 0x10 and 0x20 and gets the write methods too.
    return ((route->permission & read) ? RouteReadMethods(route) : 0) |
           ((route->permission & write) ? RouteWriteMethods(route) : 0);
}

RestHandler RouteHandlerForMethod(const RestRoute* route, HttpMethod method) {
    if (!route) return nullptr;
    switch (method) {
        case HTTP_GET: return route->getHandler;
        case HTTP_POST: return route->postHandler;
        case HTTP_PUT: return route->putHandler;
        case HTTP_DELETE: return route->deleteHandler;
        default: return nullptr;
    }
}

int IsRouteAccessAllowed(const RestRoute* route, const WebSession* session, HttpMethod method) {
    if (!route) return 0;
    if (route->permission == ROUTE_OPEN) return 1;
    if (!session) return 0;
    if (route->permission == ROUTE_SESSION) return 1;
    uint32_t read, write;
    if (!SetBits(session->permissionId, &read, &write)) return 0;
    // Every method other than GET needs the write bit, OPTIONS and HEAD included. Whether the
    // route has a handler for the method is not checked here.
    return (route->permission & (method == HTTP_GET ? read : write)) != 0;
}
