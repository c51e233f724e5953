/*
 * Chains the opening, the bounded reading and the parsing of a config file, and stops at the first
 * error.
 */
#include "config/config_file.h"
#include "config/config_path.h"

#include "config/private_file.h"

namespace pravellix::config {

std::pair<std::optional<ConfigFile>, Error> ReadConfigFile(const std::string& path, bool missing_ok) {
  if (path.empty()) {
    if (missing_ok) return {ConfigFile{}, Error{}};
    return {std::nullopt, Error(kNoConfigPath)};
  }
  auto [file, open_error] = OpenPrivateFile(path);
  if (open_error) {
    // Only a missing file is forgiven; any other failure to open is returned even with missing_ok.
    if (missing_ok && IsMissingFile(open_error)) {
      ConfigFile none;
      // The path is kept so that the caller still knows which file was looked for.
      none.path = path;
      return {std::move(none), Error{}};
    }
    return {std::nullopt, std::move(open_error)};
  }
  auto [text, read_error] = ReadAtMost(file.fd.Get(), path, kMaxConfigBytes);
  if (read_error) return {std::nullopt, std::move(read_error)};
  return ParseConfigText(path, text);
}

}  // namespace pravellix::config
