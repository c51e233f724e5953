// Proxy settings from the environment, chosen per request URL the way a standard HTTP client does:
// https URLs use HTTPS_PROXY (or https_proxy), falling back to HTTP_PROXY (or http_proxy); http URLs
// use HTTP_PROXY (or http_proxy); NO_PROXY (or no_proxy) lists hosts reached directly. Upper-case
// names win over lower-case ones; empty values count as unset. Loopback hosts are never proxied.
#pragma once

#include <string>
#include <string_view>

namespace pravellix::webapi {

struct ProxyChoice {
  std::string proxy;     // empty: connect directly
  std::string no_proxy;  // host list for CURLOPT_NOPROXY
};

// Reads the environment now, so each request sees the current values.
ProxyChoice ProxyFromEnvironment(std::string_view scheme, std::string_view host);

}  // namespace pravellix::webapi
