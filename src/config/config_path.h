// Where the config file is: PRAVELLIX_CONFIG when it is set and not empty; else
// $XDG_CONFIG_HOME/pravellix/config.toml when XDG_CONFIG_HOME is set, not empty and an absolute
// path; else $HOME/.config/pravellix/config.toml.
#pragma once

#include <string>

namespace pravellix::config {

// The path by the rules above; empty when none of the three variables gives one (no HOME).
std::string ConfigPath();

// The error of a command that needs the file when ConfigPath gives none.
inline constexpr const char* kNoConfigPath = "no config file: neither PRAVELLIX_CONFIG nor HOME is set";

}  // namespace pravellix::config
