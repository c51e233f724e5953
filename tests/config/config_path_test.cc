// Where the file is looked for: PRAVELLIX_CONFIG, then XDG_CONFIG_HOME, then HOME.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/environment.h"
#include "config/config_path.h"
#include "support/scoped_env.h"

namespace pravellix::config {
namespace {

using testing::ScopedEnv;
using Var = std::optional<std::string>;

TEST(ConfigPath, FollowsTheVariablesInTheirOrder) {
  const struct {
    Var config, xdg, home;
    std::string path;
  } cases[] = {
      {"/etc/p.toml", "/x", "/h", "/etc/p.toml"},
      {"relative/p.toml", "/x", "/h", "relative/p.toml"},  // taken as given
      {"", "/x", "/h", "/x/pravellix/config.toml"},        // empty counts as unset
      {std::nullopt, "/x", "/h", "/x/pravellix/config.toml"},
      {std::nullopt, "/x//", "/h", "/x/pravellix/config.toml"},
      {std::nullopt, "/", "/h", "/pravellix/config.toml"},
      {std::nullopt, "relative", "/h", "/h/.config/pravellix/config.toml"},  // not absolute: ignored
      {std::nullopt, "", "/h", "/h/.config/pravellix/config.toml"},
      {std::nullopt, std::nullopt, "/h", "/h/.config/pravellix/config.toml"},
      {std::nullopt, std::nullopt, "/h/", "/h/.config/pravellix/config.toml"},
      {std::nullopt, std::nullopt, "", ""},
      {std::nullopt, std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config.value_or("(unset)") + " " + c.xdg.value_or("(unset)") + " " +
                 c.home.value_or("(unset)"));
    ScopedEnv config(environment::kConfig, c.config);
    ScopedEnv xdg(environment::kXdgConfigHome, c.xdg);
    ScopedEnv home(environment::kHome, c.home);
    EXPECT_EQ(ConfigPath(), c.path);
  }
}

}  // namespace
}  // namespace pravellix::config
