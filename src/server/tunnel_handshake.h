// The tunnel server's side of a new connection: the CONNECT request with the client's identifier,
// the "200 Connected to Tunnel" answer, the multiplexer session in the server role, the control
// stream and its greeting. A connection that passes all of it becomes the project's tunnel.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "mux/api.h"
#include "server/project_directory.h"
#include "server/tunnel_registry.h"

namespace pravellix::server {

namespace net = boost::asio;

inline constexpr std::string_view kControlPath = "/_controlPath/";
inline constexpr std::string_view kIdentifierHeader = "X-DEvired-Identifier";
inline constexpr std::string_view kConnectedResponse = "HTTP/1.1 200 Connected to Tunnel\r\n\r\n";
inline constexpr std::string_view kClientGreeting = "controlHandshake";
inline constexpr std::string_view kServerGreeting = "controlOk";

struct TunnelServerContext {
  const ProjectDirectory* projects = nullptr;
  TunnelRegistry* registry = nullptr;
  mux::MuxConfig mux_config;
};

// Runs the handshake on one accepted connection; on success the tunnel lives on in the registry.
net::awaitable<void> ServeTunnelConnection(net::ip::tcp::socket socket, TunnelServerContext& context);

}  // namespace pravellix::server
