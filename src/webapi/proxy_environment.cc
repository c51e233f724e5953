/*
 * Picks the proxy and the bypass list for one request from the process environment. A loopback
 * host returns before the scheme is looked at, so its choice has an empty proxy but still carries
 * the bypass list. A scheme other than "http" and "https" ends the same way.
 */
#include "webapi/proxy_environment.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <initializer_list>

namespace pravellix::webapi {
namespace {

std::string FirstSet(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value && *value) return value;
  }
  return {};
}

bool IsLoopbackHost(std::string_view host) {
  // inet_pton takes the bare address, so "[::1]" must become "::1" first.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host == "localhost") return true;
  std::string text(host);
  in_addr v4;
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // An IPv4-mapped loopback address (::ffff:127.x.y.z) is loopback too.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace

ProxyChoice ProxyFromEnvironment(std::string_view scheme, std::string_view host) {
  ProxyChoice choice;
  choice.no_proxy = FirstSet({"NO_PROXY", "no_proxy"});
  if (IsLoopbackHost(host)) return choice;
  if (scheme == "https") {
    choice.proxy = FirstSet({"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"});
  } else if (scheme == "http") {
    choice.proxy = FirstSet({"HTTP_PROXY", "http_proxy"});
  }
  return choice;
}

}  // namespace pravellix::webapi
