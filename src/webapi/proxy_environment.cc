#include "webapi/proxy_environment.h"

#include <initializer_list>

#include "common/environment.h"
#include "common/loopback.h"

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
