// rootpath.h - resolves appliance paths against the root named by TAVIX_ROOT.
//
// Every absolute path of the appliance goes through RootPath, so that tests
// and the demo run the whole system inside a directory of their own.
#pragma once

#include <string>
#include <string_view>

namespace tavix {

// The prefix in effect: the value of TAVIX_ROOT, or "" when unset or empty.
std::string_view RootPrefix();

// "/var/hwconfig/alerts" under the root prefix.
std::string RootPath(std::string_view appliancePath);

}  // namespace tavix
