// The forms the file's string settings must have: the same forms the program takes from the
// environment variables (and the command line) they stand in for. Each check returns why a value
// is refused (the text after "key = value: "), or an empty Error.
#pragma once

#include <string_view>

#include "common/error.h"

namespace pravellix::config {

// A tunnel's `local`: "host:port" with a port from 1 to 65535 (an IPv6 literal in brackets).
Error CheckLocalAddress(std::string_view text);

// `api_host`: "host" or "host:port", as PRAVELLIX_API_HOST (an IPv6 literal in brackets).
Error CheckApiHost(std::string_view text);

// `tunnel_host`: "host", "host:port", "tls://host" or "tls://host:port", as PRAVELLIX_TUNNEL_HOST.
Error CheckTunnelHost(std::string_view text);

// `inspect`: a loopback "host:port", as PRAVELLIX_INSPECT.
Error CheckInspectAddress(std::string_view text);

}  // namespace pravellix::config
