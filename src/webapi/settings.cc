#include "webapi/settings.h"

#include <algorithm>
#include <cctype>

#include "build_settings.h"
#include "common/environment.h"

namespace pravellix::webapi {
namespace {

// A variable set to nothing counts as unset.
std::string FromEnvironment(const char* name, const char* fallback) {
  std::string value = environment::Value(name).value_or("");
  return value.empty() ? std::string(fallback) : value;
}

}  // namespace

std::string ServiceApiHost() {
  return FromEnvironment(environment::kApiHost, build::kServiceApiHost);
}

std::string TunnelServerHost() {
  return FromEnvironment(environment::kTunnelHost, build::kTunnelServerHost);
}

TunnelServer ParseTunnelServer(const std::string& setting) {
  std::string scheme = setting.substr(0, kTlsScheme.size());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme == kTlsScheme) {
    return TunnelServer{WithDefaultPort(setting.substr(kTlsScheme.size()), "443"), true};
  }
  return TunnelServer{WithDefaultPort(setting, "80"), false};
}

TunnelServer TunnelServerSetting() {
  return ParseTunnelServer(TunnelServerHost());
}

std::string TunnelServerAddress() {
  return TunnelServerSetting().address;
}

std::string WithDefaultPort(const std::string& host, const std::string& port) {
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    bool has_port = close != std::string::npos && close + 1 < host.size() && host[close + 1] == ':';
    return has_port ? host : host + ":" + port;
  }
  auto colons = std::count(host.begin(), host.end(), ':');
  if (colons == 1) return host;
  if (colons > 1) return "[" + host + "]:" + port;  // a bare IPv6 literal
  return host + ":" + port;
}

}  // namespace pravellix::webapi
