// The config file: the account key, the deployment settings the environment can also give, the
// inspector's address and named tunnels. TOML:
//
//   api_key = "..."
//   api_host = "api.example.com:443"          # as PRAVELLIX_API_HOST
//   tunnel_host = "tls://tunnel.example.com"  # as PRAVELLIX_TUNNEL_HOST
//   inspect = "127.0.0.1:4040"                # as PRAVELLIX_INSPECT
//
//   [tunnels.web]
//   project = 1                               # signed 32-bit, required
//   local = "127.0.0.1:3000"                  # optional: without it, the local forwarding proxy
//
// Every key is optional except a tunnel's project; any other key, a value of another type or form,
// a tunnel name other than 1 to 32 of A-Z a-z 0-9 - _, or one project in two tunnels is an error.
// The file holds the account key: it must belong to the effective user and grant no permission
// to group or others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace pravellix::config {

struct TunnelEntry {
  std::string name;
  int32_t project = 0;
  std::string local;  // "host:port"; empty: the local forwarding proxy
  int line = 0;       // where the tunnel's name stands in the file
};

// Where something stands in the file's text, as byte offsets: [begin, end).
struct TextRange {
  size_t begin = 0;
  size_t end = 0;
};

struct ConfigFile {
  std::string path;
  std::optional<std::string> api_key, api_host, tunnel_host, inspect;
  std::vector<TunnelEntry> tunnels;  // in the file's order
  // The top-level `api_key = "..."` itself, from the key's first byte to the value's last, so
  // that the key can be replaced without touching any other byte of the file.
  std::optional<TextRange> api_key_setting;
};

// The most the program reads of a config file.
inline constexpr size_t kMaxConfigBytes = size_t{1} << 20;

// Checks `text`, the contents of the file at `path` (which only names it in errors). The error's
// text is the whole one-line message: "PATH:LINE: what is wrong".
std::pair<std::optional<ConfigFile>, Error> ParseConfigText(const std::string& path, std::string_view text);

// Opens the file at `path` (following symbolic links), checks its owner and permissions on the
// opened descriptor, reads at most kMaxConfigBytes and checks the contents. With `missing_ok`, a
// file that does not exist (or an empty `path`: no place for one) gives an empty ConfigFile and no
// error; otherwise that is an error too. The error's text is the whole one-line message:
// "PATH:LINE: what is wrong", or "PATH: what is wrong" where no line applies.
std::pair<std::optional<ConfigFile>, Error> ReadConfigFile(const std::string& path, bool missing_ok);

}  // namespace pravellix::config
