// What the config file adds to the command line: the account key when the user gave none, and the
// deployment settings that the environment leaves unset.
#pragma once

#include <string>

#include "cli/options.h"
#include "config/config_file.h"

namespace pravellix::cli {

// The key to run with, in this order: -api-key, PRAVELLIX_API_KEY (both in `options`, which
// marks them as the user's), the file's api_key, the built-in default (`options` otherwise).
std::string EffectiveApiKey(const Options& options, const config::ConfigFile& file);

// The file's api_host, tunnel_host and inspect stand in for PRAVELLIX_API_HOST,
// PRAVELLIX_TUNNEL_HOST and PRAVELLIX_INSPECT where those are unset or empty (the environment
// wins). Replaces what an earlier file set.
void UseFileSettings(const config::ConfigFile& file);

}  // namespace pravellix::cli
