// Deployment settings: the host names of the service's web API and of its tunnel server. The values
// compiled in (CMake cache variables) can be overridden at run time, which lets tests and staging
// deployments point the program elsewhere:
//   PRAVELLIX_API_HOST     host or host:port of the web API (the scheme stays https)
//   PRAVELLIX_TUNNEL_HOST  host or host:port of the tunnel server
#pragma once

#include <string>

namespace pravellix::service {

// host[:port] of the web API.
std::string ServiceApiHost();

// host[:port] of the tunnel server, as configured.
std::string TunnelServerHost();

// The address the tunnel client dials: TunnelServerHost() with ":80" appended when it names no
// port. A bracketed IPv6 literal ("[::1]") is a host without a port; a bare one ("::1") is
// bracketed first.
std::string TunnelServerAddress();

// The dial address for `host` by the rule above (exposed for tests).
std::string WithDefaultPort(const std::string& host, const std::string& port);

}  // namespace pravellix::service
