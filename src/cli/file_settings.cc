/*
 * Merges the config file into a run: the key comes back as a return value, while the other
 * settings become process-wide fallbacks behind the environment.
 */
#include "cli/file_settings.h"

#include <map>

#include "common/environment.h"

namespace pravellix::cli {

std::string EffectiveApiKey(const Options& options, const config::ConfigFile& file) {
  // The built-in default survives only when the file has no key.
  if (options.api_key_from_user || !file.api_key) return options.api_key;
  return *file.api_key;
}

void UseFileSettings(const config::ConfigFile& file) {
  std::map<std::string, std::string> fallbacks;
  if (file.api_host) fallbacks[environment::kApiHost] = *file.api_host;
  if (file.tunnel_host) fallbacks[environment::kTunnelHost] = *file.tunnel_host;
  if (file.inspect) fallbacks[environment::kInspect] = *file.inspect;
  environment::SetFallbacks(std::move(fallbacks));
}

}  // namespace pravellix::cli
