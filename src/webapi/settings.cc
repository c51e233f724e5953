/*
 * Resolves the deployment's host settings, preferring a non-empty environment variable to the
 * compiled-in value. The tunnel setting goes through ParseTunnelServer, which picks the default
 * port by prefix, and then WithDefaultPort, which completes the address. Nothing is cached, so a
 * changed variable takes effect on the next call.
 */
#include "webapi/settings.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "build_settings.h"

namespace pravellix::webapi {
namespace {

std::string FromEnvironment(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::string(value) : std::string(fallback);
}

}  // namespace

std::string ServiceApiHost() {
  return FromEnvironment("PRAVELLIX_API_HOST", build::kServiceApiHost);
}

std::string TunnelServerHost() {
  return FromEnvironment("PRAVELLIX_TUNNEL_HOST", build::kTunnelServerHost);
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
  // One colon means host:port, so "h:81" stays as it is, while "::1" with port 80 becomes
  // "[::1]:80".
  if (colons == 1) return host;
  if (colons > 1) return "[" + host + "]:" + port;  // a bare IPv6 literal
  return host + ":" + port;
}

}  // namespace pravellix::webapi
