// Deployment settings: the host names of the service's web API and of its tunnel server. The values
// compiled in (CMake cache variables) can be overridden at run time, which lets tests and staging
// deployments point the program elsewhere:
//   PRAVELLIX_API_HOST     host or host:port of the web API (the scheme stays https)
//   PRAVELLIX_TUNNEL_HOST  host or host:port of the tunnel server (plain TCP, port 80 by default),
//                          or tls://host[:port] for TLS (port 443 by default)
#pragma once

#include <string>
#include <string_view>

namespace pravellix::webapi {

// host[:port] of the web API.
std::string ServiceApiHost();

// [tls://]host[:port] of the tunnel server, as configured.
std::string TunnelServerHost();

// Where and how the tunnel client connects.
struct TunnelServer {
  std::string address;  // "host:port"
  bool tls = false;     // the setting began with "tls://"
};

inline constexpr std::string_view kTlsScheme = "tls://";

// A setting in the form above: without "tls://" the address gets ":80" when it names no port, with
// it ":443". A bracketed IPv6 literal ("[::1]") is a host without a port; a bare one ("::1") is
// bracketed first.
TunnelServer ParseTunnelServer(const std::string& setting);

// ParseTunnelServer(TunnelServerHost()).
TunnelServer TunnelServerSetting();

// The address the tunnel client dials: TunnelServerSetting().address.
std::string TunnelServerAddress();

// The dial address for `host` by the rule above (exposed for tests).
std::string WithDefaultPort(const std::string& host, const std::string& port);

}  // namespace pravellix::webapi
