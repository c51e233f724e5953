// Textual path handling for the manifest installer: nothing here touches the file system.
#pragma once

#include <string>
#include <string_view>

namespace pravellix::browser {

// The shortest path naming the same file by lexical rules only: repeated slashes become one, "."
// components go, "dir/.." pairs go, ".." at the root of an absolute path goes, no trailing slash
// (but "/" stays). An empty result becomes ".".
std::string CleanPath(std::string_view path);

// `a` and `b` joined by one slash and cleaned; an empty part is left out.
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace pravellix::browser
