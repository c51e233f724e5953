// Request paths in clean form: no doubled slashes, no "." or ".." segments. A request for an
// unclean path is redirected to the clean one instead of being forwarded.
#pragma once

#include <string>
#include <string_view>

namespace pravellix::proxy {

// The clean form of `path`: rooted, "." and ".." segments resolved lexically (never above the
// root), repeated slashes folded, and a trailing slash kept when the path had one.
std::string CleanPath(std::string_view path);

// Splits a request target into its path and query (without the "?"). Targets in absolute form
// ("http://host/p?q") yield their path. Returns false for targets that name no path ("*",
// "example.com:443") and so cannot be served.
bool SplitRequestTarget(std::string_view target, std::string& path, std::string& query);

}  // namespace pravellix::proxy
