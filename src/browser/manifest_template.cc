/*
 * Fills in the manifest template in one pass from left to right, copying the text between actions
 * unchanged and escaping the inserted path.
 */
#include "browser/manifest_template.h"

namespace pravellix::browser {

std::string EscapeHtmlText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Each input byte is looked at once, so the & of an inserted entity is not escaped again.
  for (char c : text) {
    switch (c) {
      case '\0':
        out.append("\xef\xbf\xbd");
        break;
      case '"':
        out.append("&#34;");
        break;
      case '&':
        out.append("&amp;");
        break;
      case '\'':
        out.append("&#39;");
        break;
      case '+':
        out.append("&#43;");
        break;
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string RenderManifest(std::string_view text, const ManifestData& data) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find("{{", i);
    if (open == std::string_view::npos) break;
    size_t close = text.find("}}", open + 2);
    // An action that is never closed is not an error: the loop ends and the rest, braces included,
    // is copied below.
    if (close == std::string_view::npos) break;
    out.append(text.substr(i, open - i));
    std::string_view action = text.substr(open + 2, close - open - 2);
    while (!action.empty() && action.front() == ' ') action.remove_prefix(1);
    while (!action.empty() && action.back() == ' ') action.remove_suffix(1);
    if (action == ".Path") out.append(EscapeHtmlText(data.Path));
    // For "a{{.Path}}b", open is 1 and close is 8, so i becomes 10, the index of b.
    i = close + 2;
  }
  out.append(text.substr(i));
  return out;
}

}  // namespace pravellix::browser
