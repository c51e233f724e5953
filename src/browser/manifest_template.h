// Rendering of the host manifest template: its one kind of action, {{.Path}}, is replaced by the
// executable's path escaped for HTML text.
#pragma once

#include <string>
#include <string_view>

namespace pravellix::browser {

struct ManifestData {
  std::string Path;  // absolute path of the executable
};

// HTML text escaping: NUL becomes U+FFFD, " &#34;, & &amp;, ' &#39;, + &#43;, < &lt;, > &gt;;
// every other byte (backslash included) is copied.
std::string EscapeHtmlText(std::string_view text);

// Copies `text`, replacing each {{.Path}} action (blanks inside the braces allowed) with the
// escaped path. Other actions render as nothing.
std::string RenderManifest(std::string_view text, const ManifestData& data);

}  // namespace pravellix::browser
