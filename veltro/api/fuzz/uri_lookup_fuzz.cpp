// uri_lookup_fuzz.cpp - request paths through the service's route tree:
// the walk, the captures and the access answer must hold for any path.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "app_context.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static UriTreeNode* tree = BuildUriTree(g_RestRoutes, g_nRestRoutesCount);
    std::string path(reinterpret_cast<const char*>(data), size);
    path = path.substr(0, std::strlen(path.c_str()));
    UriParams params;
    const RestRoute* route = LookupUri(tree, path.c_str(), &params);
    if (params.count > URI_MAX_PARAMS) __builtin_trap();
    for (uint32_t i = 0; i < params.count; ++i)
        if (std::strlen(params.values[i]) >= URI_SEGMENT_SIZE) __builtin_trap();
    if (route) {
        for (uint32_t set : {0u, 100u, 300u, 500u}) {
            uint32_t allowed = GetAllowedMethods(set, route);
            if (allowed & ~(METHOD_GET | METHOD_POST | METHOD_PUT | METHOD_DELETE)) __builtin_trap();
        }
    }
    FindUriNode(tree, path.c_str());
    return 0;
}
