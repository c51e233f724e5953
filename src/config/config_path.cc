#include "config/config_path.h"

#include "common/environment.h"

namespace pravellix::config {
namespace {

constexpr const char* kBelowConfigHome = "pravellix/config.toml";

// A set, non-empty variable; nothing otherwise.
std::string NonEmpty(const char* name) {
  return environment::Value(name).value_or("");
}

// `folder` and `rest` joined by one slash, whatever slashes `folder` ends with.
std::string Below(std::string folder, const std::string& rest) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (folder != "/") folder += '/';
  return folder + rest;
}

}  // namespace

std::string ConfigPath() {
  if (std::string path = NonEmpty(environment::kConfig); !path.empty()) return path;
  // The base directory rules take a relative XDG_CONFIG_HOME as invalid, to be ignored.
  if (std::string xdg = NonEmpty(environment::kXdgConfigHome); !xdg.empty() && xdg.front() == '/') {
    return Below(xdg, kBelowConfigHome);
  }
  if (std::string home = NonEmpty(environment::kHome); !home.empty()) {
    return Below(home, std::string(".config/") + kBelowConfigHome);
  }
  return {};
}

}  // namespace pravellix::config
