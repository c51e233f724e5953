// The tunnel server's side of a new connection: the CONNECT request with the client's identifier,
// the "200 Connected to Tunnel" answer, the multiplexer session in the server role, the control
// stream and its greeting. A connection that passes all of it becomes the project's tunnel.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "common/tunnel_protocol.h"
#include "mux/api.h"
#include "server/project_directory.h"
#include "server/tunnel_registry.h"

namespace pravellix::server {

namespace net = boost::asio;

using tunnel_protocol::kControlGreeting;
using tunnel_protocol::kControlPath;
using tunnel_protocol::kControlReply;
using tunnel_protocol::kIdentifierHeader;
// The whole answer that accepts a tunnel.
inline const std::string kConnectedResponse =
    "HTTP/1.1 " + std::string(tunnel_protocol::kConnectedStatus) + "\r\n\r\n";

struct TunnelServerContext {
  const ProjectDirectory* projects = nullptr;
  TunnelRegistry* registry = nullptr;
  mux::MuxConfig mux_config;
  // Set: every connection starts with a TLS handshake (the service's certificate), and the
  // CONNECT request and the multiplexer run inside it.
  std::shared_ptr<net::ssl::context> tls;
};

// Runs the handshake on one accepted connection; on success the tunnel lives on in the registry.
// `remote` is the connection's peer, as accepted.
net::awaitable<void> ServeTunnelConnection(net::ip::tcp::socket socket, const net::ip::tcp::endpoint& remote,
                                           TunnelServerContext& context);

}  // namespace pravellix::server
