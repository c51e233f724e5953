#include "webapi/proxy_environment.h"

#include <arpa/inet.h>

#include <initializer_list>

#include "common/environment.h"

namespace pravellix::webapi {
namespace {

// The value of the first of `names` that is set to something.
std::string FirstSet(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    std::string value = environment::Value(name).value_or("");
    if (!value.empty()) return value;
  }
  return {};
}

bool IsLoopbackHost(std::string_view host) {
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
  using namespace environment;
  choice.no_proxy = FirstSet({kNoProxy, kNoProxyLower});
  if (IsLoopbackHost(host)) return choice;
  if (scheme == "https") {
    choice.proxy = FirstSet({kHttpsProxy, kHttpsProxyLower, kHttpProxy, kHttpProxyLower});
  } else if (scheme == "http") {
    choice.proxy = FirstSet({kHttpProxy, kHttpProxyLower});
  }
  return choice;
}

}  // namespace pravellix::webapi
