// The reference service as a whole: the web API (HTTPS), the tunnel server and the public HTTP
// entry point, all on the caller's event loop.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <optional>
#include <string>

#include "server/api_handler.h"
#include "server/project_directory.h"
#include "server/public_entry.h"
#include "server/server_settings.h"
#include "server/tunnel_handshake.h"
#include "server/tunnel_registry.h"

namespace pravellix::server {

namespace net = boost::asio;

struct BoundAddresses {
  std::string api;
  std::string tunnel;
  std::string public_entry;
};

class Server {
 public:
  // `descriptors`: how many descriptors the process may have open; the listeners' connection caps
  // are shares of it (see PlanConnectionCaps).
  Server(net::any_io_executor executor, ServerSettings settings, size_t descriptors = 1024);
  ~Server();

  // Loads or makes the certificate (writing the made one to settings.cert_out), binds the three
  // listeners, refuses forwarding targets that point back at the public entry, and starts
  // accepting. Nothing is printed.
  Error Start();

  const BoundAddresses& addresses() const { return addresses_; }
  // The PEM of the web API's certificate (as written to cert_out when made at start).
  const std::string& certificate_pem() const { return certificate_pem_; }

  // Stops accepting and closes every tunnel. Connections in flight end with the event loop.
  void Stop();

 private:
  Error SetUpTls();
  Error CheckForwardingLoops(const net::ip::tcp::endpoint& public_endpoint) const;

  net::any_io_executor executor_;
  ServerSettings settings_;
  size_t descriptors_;
  std::unique_ptr<ProjectDirectory> projects_;
  std::shared_ptr<net::ssl::context> tls_;  // the web API's, and the tunnel listener's with tunnel_tls
  std::string certificate_pem_;
  TunnelRegistry registry_;
  std::unique_ptr<ApiHandler> api_handler_;
  TunnelServerContext tunnel_context_;
  PublicEntryContext public_context_;
  std::optional<net::ip::tcp::acceptor> api_acceptor_, tunnel_acceptor_, public_acceptor_;
  BoundAddresses addresses_;
};

}  // namespace pravellix::server
