// The page's files, embedded in the executable at build time (gzip streams, unpacked on request).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pravellix::inspect {

struct PageAsset {
  std::string content_type;
  std::string bytes;
};

// "/", "/app.js" or "/app.css"; nothing for any other path.
std::optional<PageAsset> FindPageAsset(std::string_view path);

}  // namespace pravellix::inspect
