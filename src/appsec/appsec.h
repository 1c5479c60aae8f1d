// The web runtime the companion app loads: the machine-wide WebView2 runtime, accepted only in a
// version folder under Program Files that only the system, Administrators and the Windows
// installer service can change, since the app may run with the person's administrator rights.
//   if (auto dir = appsec::ResolveRuntime(); !dir) ...  // the app is not to be started
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/secdesc.h"

namespace veq::appsec {

// The text every failure of the place checks wraps; callers test for it.
inline constexpr std::string_view kUntrustedPlace = "WebView2 runtime is not in a trusted place";

// An environment without the variables that steer the web runtime: names of more than 8
// characters beginning "WEBVIEW2_" in any case. Order is kept in both lists.
struct Scrubbed {
  std::vector<std::string> kept;     // whole "NAME=value" entries
  std::vector<std::string> removed;  // names only
};
Scrubbed ScrubWebView2Env(const std::vector<std::string>& env);

// The runtime folder from the EdgeUpdate client key, checked for its place and who may change it.
Result<std::string> ResolveRuntime();
// The folder is a version folder under one of the Program Files roots.
Status ValidateRuntimeDir(std::string_view folder, const std::vector<std::string>& roots);
// Only trusted accounts may change the file or folder, and it is no link.
Status CheckAdminOnly(std::string_view path);
// Who else than the trusted accounts may change an object with that owner and access list.
std::vector<std::string> UntrustedWriters(const platform::Sid& owner, const std::vector<platform::Ace>& entries);
// Nothing when the path is a plain absolute drive path, else why not.
std::string cleanWinPath(std::string_view path);

}  // namespace veq::appsec
