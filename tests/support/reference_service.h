// pravellix-server as a child process for end-to-end tests: started with its addresses on loopback,
// its certificate written for the client to trust, and the addresses it printed once listening.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace pravellix::testing {

// "127.0.0.1:PORT" as an endpoint.
boost::asio::ip::tcp::endpoint EndpointOf(const std::string& host_port);

struct ReferenceService {
  std::unique_ptr<ChildProcess> process;
  std::string api, tunnel, public_entry;  // "127.0.0.1:PORT", as the service printed them
  // Further options for every start (e.g. "--tunnel-tls", "--cert", FILE, "--key", FILE).
  std::vector<std::string> extra_args;
  // Not 0: the service's limit on open descriptors (soft and hard), set before it starts.
  unsigned descriptor_limit = 0;

  // Starts `server_binary` (replacing a process started before) with its built-in demo project
  // forwarding to `target` (none: the projects come from `extra_args`), and waits until it prints its three addresses. False when they do not
  // appear; the process's standard error then says why. The listen addresses reuse earlier ports
  // when given, for a restart on the same addresses.
  bool Start(const std::string& server_binary, const std::string& cert_out, const std::string& target,
             const std::string& api_listen = "127.0.0.1:0", const std::string& tunnel_listen = "127.0.0.1:0",
             const std::string& public_listen = "127.0.0.1:0");

  // The Host the public entry routes to the demo project: "demo.localhost:PORT".
  std::string PublicHost() const;
};

}  // namespace pravellix::testing
