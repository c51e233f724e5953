// "host:port" texts as the server's options and configuration write them.
#pragma once

#include <string>
#include <utility>

#include "common/error.h"
#include "common/host_port.h"

namespace pravellix::server {

struct HostPort {
  std::string host;  // without brackets, also for IPv6 literals
  int port = 0;      // 0..65535
};

// Splits "host:port" or "[v6]:port". The port is required (0 allowed: any free port).
std::pair<HostPort, Error> ParseHostPort(const std::string& text);

// Splits "scheme://host:port" (the port defaults to 80 for http and 443 for https); only http and
// https are accepted.
struct UrlTarget {
  std::string scheme;
  std::string host;
  int port = 0;
};
std::pair<UrlTarget, Error> ParseTargetUrl(const std::string& text);

}  // namespace pravellix::server
